package com.orv.kx.krn.enqu;

import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicIntegerArray;

/**
 * The child program of the tests of the class's one lock (run by {@link ChildJvm}).
 *
 * <pre>
 * sinkwait HA HB A B ... start-up, 20 locks on T1; thread A lists T1 and its sink
 *                       waits on EnquLocktable.LOCK from the first line until
 *                       thread B is queued for its turn, inside its own listing,
 *                       or done; B lists T1 as well, and its sink waits from its
 *                       first line until A's listing returned. Each lists by its
 *                       turn (HA, HB "turn") or holding LOCK itself ("held").
 *                       Prints "A RC n LINES n", "B RC n LINES n", "B LISTED
 *                       AFTER A yes|no|none", then "AFTER lockrc=n lines=n" (a
 *                       lock on T9, then a listing of everything)
 * fair N A B ...        start-up, N locks on T1; two threads list T1 in a loop
 *                       while a third locks and unlocks a granule of T9 100 times.
 *                       Each listing counts, at its first line, whether that
 *                       thread's call waits for the lock meanwhile. Prints
 *                       "LOCKED n", "CALLS n RC0 n", "MOST n" (the most listings
 *                       served while one call waited) and "WAITED n" (calls that
 *                       waited behind a listing)
 * </pre>
 */
public final class LockTurnChild {
    /** A wait bound that only a hung program reaches (then the output says so). */
    static final long STALL_NS = 120_000_000_000L;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "sinkwait" -> sinkWait(args[1].equals("held"), args[2].equals("held"),
                    Arrays.copyOfRange(args, 3, args.length));
            case "fair" -> fair(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    static final class Flags {
        volatile boolean bCalling, bInSink, bDone, aDone, stalled;
        volatile int aRc = -1, bRc = -1, aLines, bLines;
        volatile boolean bFirstAfterA = true;
    }

    /** Waits on LOCK until the condition holds (false after the stall bound). */
    static boolean waitOnLock(java.util.function.BooleanSupplier until) throws InterruptedException {
        long end = System.nanoTime() + STALL_NS;
        synchronized (EnquLocktable.LOCK) {
            while (!until.getAsBoolean()) {
                if (System.nanoTime() - end > 0) return false;
                EnquLocktable.LOCK.wait(10);
            }
        }
        return true;
    }

    static void notifyLock() {
        synchronized (EnquLocktable.LOCK) { EnquLocktable.LOCK.notifyAll(); }
    }

    /** The listing of T1, holding LOCK around it or by its turn. */
    static int listT1(EnquLocktable t, boolean held) {
        if (!held) return t.list("", "", "T1", "");
        synchronized (EnquLocktable.LOCK) { return t.list("", "", "T1", ""); }
    }

    static void sinkWait(boolean aHeld, boolean bHeld, String[] start) throws Exception {
        EnquLocktable a = new EnquLocktable(), b = new EnquLocktable();
        a.orvargv(start);
        System.out.println("LOCKED " + ListingChild.lockMany(a, "T1", 20));
        Flags f = new Flags();
        CountDownLatch aWaits = new CountDownLatch(1);
        Thread bThread = new Thread(() -> {
            try {
                aWaits.await();
                b.setLineSink(l -> {
                    if (f.bLines++ != 0) return;
                    // After A's listing: A has had all of its lines.
                    f.bFirstAfterA = f.aLines == 20;
                    f.bInSink = true;
                    notifyLock();
                    try {
                        if (!waitOnLock(() -> f.aDone)) f.stalled = true;
                    } catch (InterruptedException e) {
                        f.stalled = true;
                    }
                });
                f.bCalling = true;
                f.bRc = listT1(b, bHeld);
            } catch (InterruptedException e) {
                f.stalled = true;
            }
            f.bDone = true;
            notifyLock();
        });
        bThread.start();
        a.setLineSink(l -> {
            if (f.aLines++ != 0) return;
            aWaits.countDown();
            try {
                // Parked in the queue of turns (WAITING), inside its own listing, or done.
                boolean ok = waitOnLock(() -> f.bInSink || f.bDone
                        || (f.bCalling && bThread.getState() == Thread.State.WAITING));
                if (!ok) f.stalled = true;
            } catch (InterruptedException e) {
                f.stalled = true;
            }
        });
        f.aRc = listT1(a, aHeld);
        f.aDone = true;
        notifyLock();
        bThread.join();
        System.out.println("A RC " + f.aRc + " LINES " + f.aLines);
        System.out.println("B RC " + f.bRc + " LINES " + f.bLines);
        System.out.println("B LISTED AFTER A " + (f.bLines == 0 ? "none" : f.bFirstAfterA ? "yes" : "no"));
        if (f.stalled) System.out.println("STALLED");
        int lockrc = ListingChild.lock(a, new EnquLocktableGranule("E", "T9", "K9"));
        a.setLineSink(null);
        a.list("", "", "", "");
        System.out.println("AFTER lockrc=" + lockrc + " lines=" + a.lines.size());
    }

    static void fair(int n, String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(start);
        System.out.println("LOCKED " + ListingChild.lockMany(t, "T1", n));
        final int calls = 200;
        AtomicIntegerArray servedWhileWaiting = new AtomicIntegerArray(calls);
        // The locker's call under way (-1: none): set before it asks for its turn.
        AtomicInteger current = new AtomicInteger(-1);
        boolean[] done = {false};
        // The locker starts once both listers are in their loops.
        CountDownLatch listing = new CountDownLatch(2);
        Thread locker = new Thread(() -> {
            EnquLocktable own = new EnquLocktable();
            EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "T9", "K9")};
            // A first call outside the count: what a first call loads is loaded then.
            own.op('2', 0, 1, ListingChild.USER, ListingChild.USVB, '3', "100", "MILLER", "TX01", "EOBJ", g);
            try {
                listing.await();
            } catch (InterruptedException e) {
                return;
            }
            int ok = 0;
            for (int c = 0; c < calls; c++) {
                current.set(c);
                if (own.op(c % 2 == 0 ? '1' : '2', 0, 1, ListingChild.USER, ListingChild.USVB, '3', "100",
                        "MILLER", "TX01", "EOBJ", g) == 0) ok++;
                current.set(-1);
            }
            System.out.println("CALLS " + calls + " RC0 " + ok);
            synchronized (done) { done[0] = true; }
        });
        Runnable lister = () -> {
            EnquLocktable own = new EnquLocktable();
            boolean[] first = {true};
            own.setLineSink(l -> {
                if (!first[0]) return;
                first[0] = false;
                // Served while the locker's call waits for the lock (blocked or parked, not
                // running): a listing served before a call that asked earlier than it.
                int c = current.get();
                Thread.State st = locker.getState();
                if (c >= 0 && (st == Thread.State.BLOCKED || st == Thread.State.WAITING)) {
                    servedWhileWaiting.incrementAndGet(c);
                }
            });
            // A starved locker would wait for ever: the listings stop after a bound.
            for (int i = 0; i < 5000; i++) {
                synchronized (done) {
                    if (done[0]) return;
                }
                first[0] = true;
                own.list("", "", "T1", "");
                if (i == 0) listing.countDown();
            }
        };
        Thread l1 = new Thread(lister), l2 = new Thread(lister);
        l1.start();
        l2.start();
        locker.start();
        locker.join();
        l1.join();
        l2.join();
        int most = 0, waited = 0;
        for (int c = 0; c < calls; c++) {
            most = Math.max(most, servedWhileWaiting.get(c));
            if (servedWhileWaiting.get(c) > 0) waited++;
        }
        System.out.println("MOST " + most);
        System.out.println("WAITED " + waited);
    }
}
