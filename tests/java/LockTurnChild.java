package com.orv.kx.krn.enqu;

import java.lang.reflect.Method;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;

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
 * stopwait A B ...      start-up, 20 locks on T1; a thread lists T1 and holds
 *                       its turn in its sink while a second thread waits for
 *                       its turn and is stopped there (Thread.stop); then the
 *                       listing ends. Prints "LOCKED n", "LISTED n" and "NEXT
 *                       lockrc=n unlockrc=n" (a lock and unlock of a thread
 *                       after them) or "NEXT STALLED" when that thread has
 *                       not come back within 5 s
 * stoprandom R A B ...  start-up, 20 locks on T1; R rounds of three threads
 *                       that lock, list T1 and unlock in a loop, one of them
 *                       stopped at a random moment; after the others have
 *                       ended, a thread locks and unlocks. Prints "ROUNDS n
 *                       STALLED n" (rounds where that thread or one of the
 *                       others had not come back within 5 s) and, for the
 *                       first such round, "STALLED AT n"
 * reflect N S A B ...   start-up; N threads call the private natives by
 *                       reflection for S seconds, each on keys of its own:
 *                       lock, listing of its keys, unlock, the stamp, owner
 *                       ids, properties, configuration, native info and the
 *                       clocks. Prints "CALLS n WRONG n" (answers other than
 *                       those of a lone caller), the first wrong one as
 *                       "FIRST what", and "LEFT n" (lines of those keys
 *                       listed afterwards)
 * many N KIND R A B ... start-up; N threads (KIND "platform" or "virtual")
 *                       each make R rounds of lock, listing and unlock on a
 *                       key of their own, all started at once. Prints
 *                       "SERVED n OF N" (threads whose every call answered 0
 *                       and whose listing brought its line, within the stall
 *                       bound), "WAITS n" (how often the platform threads
 *                       waited, parked or in Object.wait, from their first
 *                       call to their last) and "SECONDS s"
 * pinned H C R A B ...  start-up; H virtual threads each hold LOCK around R
 *                       rounds of lock, a sleep of 20 ms and unlock, beside C
 *                       virtual threads that lock and unlock by their turns R
 *                       times (run with one carrier:
 *                       -Djdk.virtualThreadScheduler.parallelism=1). Prints
 *                       "DONE n OF m" (threads that ended within the stall
 *                       bound, every answer 0)
 * </pre>
 * A wait bound passed (a hung library) prints "STALL what:" and the JVM's
 * thread dump, once, while the threads still hang.
 */
public final class LockTurnChild {
    /** A wait bound that only a hung program reaches (then the output says so). */
    static final long STALL_NS = 120_000_000_000L;

    private static final AtomicBoolean dumped = new AtomicBoolean();

    /**
     * At the first wait bound passed: a line "STALL what:" and this JVM's
     * thread dump (ChildJvm.threadDump) on standard output, taken while the
     * threads still hang, so that the output tells the cause.
     */
    static void stallDump(String what) {
        if (!dumped.compareAndSet(false, true)) return;
        System.out.println("STALL " + what + ": " + ChildJvm.threadDump(
                java.nio.file.Path.of(System.getProperty("java.home")), ProcessHandle.current().pid()));
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "sinkwait" -> sinkWait(args[1].equals("held"), args[2].equals("held"),
                    Arrays.copyOfRange(args, 3, args.length));
            case "fair" -> fair(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
            case "stopwait" -> stopWait(Arrays.copyOfRange(args, 1, args.length));
            case "stoprandom" -> stopRandom(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
            case "reflect" -> reflect(Integer.parseInt(args[1]), Integer.parseInt(args[2]),
                    Arrays.copyOfRange(args, 3, args.length));
            case "many" -> many(Integer.parseInt(args[1]), args[2].equals("virtual"), Integer.parseInt(args[3]),
                    Arrays.copyOfRange(args, 4, args.length));
            case "pinned" -> pinned(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]),
                    Arrays.copyOfRange(args, 4, args.length));
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
        // Threads a hung library left behind (the stall bound passed) do not keep the program.
        System.exit(0);
    }

    static final class Flags {
        volatile boolean bCalling, bInSink, bDone, aDone, stalled;
        volatile int aRc = -1, bRc = -1, aLines, bLines;
        volatile boolean bFirstAfterA = true;
    }

    /** Whether a thread that asked for its turn waits for it (it watches the queue at times). */
    static boolean queued(Thread t) {
        Thread.State st = t.getState();
        return st == Thread.State.WAITING || st == Thread.State.TIMED_WAITING;
    }

    /** Waits on LOCK until the condition holds (false after the stall bound). */
    static boolean waitOnLock(java.util.function.BooleanSupplier until) throws InterruptedException {
        long end = System.nanoTime() + STALL_NS;
        synchronized (EnquLocktable.LOCK) {
            while (!until.getAsBoolean()) {
                if (System.nanoTime() - end > 0) {
                    stallDump("a wait on LOCK");
                    return false;
                }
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
                // Queued for its turn, inside its own listing, or done.
                boolean ok = waitOnLock(() -> f.bInSink || f.bDone
                        || (f.bCalling && queued(bThread)));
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
                if (c >= 0 && (st == Thread.State.BLOCKED || st == Thread.State.WAITING
                        || st == Thread.State.TIMED_WAITING)) {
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
    /** How long a call may take after a stop before the program says it stalled. */
    static final long NEXT_MS = 5000;

    /** The owner key of an owner in a role ("D" dialog, "U" update): 58 units. */
    static String key(String owner, String role) {
        return (owner + role + " ").repeat(58).substring(0, 58);
    }

    static int op(EnquLocktable t, char code, String owner, EnquLocktableGranule... g) {
        return t.op(code, 0, 1, key(owner, "D"), key(owner, "U"), '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    /**
     * A lock and unlock of granule T9/key by a thread of its own: "lockrc=n
     * unlockrc=n", or "STALLED" when it has not come back within NEXT_MS (it
     * is left behind as a daemon).
     */
    static String nextCall(String key) throws InterruptedException {
        AtomicReference<String> r = new AtomicReference<>("STALLED");
        Thread t = new Thread(() -> {
            EnquLocktable own = new EnquLocktable();
            EnquLocktableGranule g = new EnquLocktableGranule("E", "T9", key);
            int l = op(own, '1', "NEXT", g);
            r.set("lockrc=" + l + " unlockrc=" + op(own, '2', "NEXT", g));
        });
        t.setDaemon(true);
        t.start();
        t.join(NEXT_MS);
        if (t.isAlive()) stallDump("the next call");
        return r.get();
    }

    /** Waits until the thread is queued (false after the stall bound). */
    static boolean untilQueued(Thread t) throws InterruptedException {
        long end = System.nanoTime() + STALL_NS;
        while (!queued(t)) {
            if (System.nanoTime() - end > 0) {
                stallDump("a wait for a queued thread");
                return false;
            }
            Thread.sleep(1);
        }
        return true;
    }

    @SuppressWarnings("deprecation")
    static void stopWait(String[] start) throws Exception {
        EnquLocktable a = new EnquLocktable();
        a.orvargv(start);
        System.out.println("LOCKED " + ListingChild.lockMany(a, "T1", 20));
        CountDownLatch inSink = new CountDownLatch(1), release = new CountDownLatch(1);
        AtomicInteger lines = new AtomicInteger();
        a.setLineSink(l -> {
            if (lines.getAndIncrement() != 0) return;
            inSink.countDown();
            try {
                release.await();  // holds its turn and LOCK meanwhile
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        Thread holder = new Thread(() -> a.list("", "", "T1", ""));
        holder.start();
        inSink.await();
        Thread waiter = new Thread(() -> new EnquLocktable().nativeInfo(0));
        waiter.start();
        if (!untilQueued(waiter)) System.out.println("STALLED");
        waiter.stop();
        waiter.join();
        release.countDown();
        holder.join();
        System.out.println("LISTED " + lines.get());
        System.out.println("NEXT " + nextCall("STOPWAIT"));
    }

    @SuppressWarnings("deprecation")
    static void stopRandom(int rounds, String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(start);
        System.out.println("LOCKED " + ListingChild.lockMany(t, "T1", 20));
        int stalled = 0;
        for (int r = 0; r < rounds; r++) {
            boolean[] stop = {false};
            Thread[] callers = new Thread[3];
            for (int k = 0; k < callers.length; k++) {
                String owner = "ROUND" + r + "CALLER" + k;
                EnquLocktableGranule g = new EnquLocktableGranule("E", "T8", "R" + r + "K" + k);
                callers[k] = new Thread(() -> {
                    EnquLocktable own = new EnquLocktable();
                    own.setLineSink(l -> { });
                    for (;;) {
                        synchronized (stop) {
                            if (stop[0]) return;
                        }
                        op(own, '1', owner, g);
                        own.list("", "", "T1", "");
                        op(own, '2', owner, g);
                    }
                });
                callers[k].setDaemon(true);  // a caller that hangs does not keep the program alive
                callers[k].start();
            }
            TimeUnit.MICROSECONDS.sleep(ThreadLocalRandom.current().nextInt(200, 8000));
            callers[r % callers.length].stop();
            synchronized (stop) { stop[0] = true; }
            boolean ended = true;
            long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(NEXT_MS);
            for (Thread c : callers) {
                c.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime())));
                ended &= !c.isAlive();
            }
            if (!ended) stallDump("a stopped caller's round");
            String next = ended ? nextCall("ROUND" + r) : "STALLED";
            if (!next.equals("lockrc=0 unlockrc=0") && stalled++ == 0) {
                System.out.println("STALLED AT " + r + " " + next);
                break;  // the library is stuck for this JVM: the rounds after it would only wait
            }
        }
        System.out.println("ROUNDS " + rounds + " STALLED " + stalled);
    }

    static void reflect(int threads, int seconds, String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(start);
        Class<EnquLocktable> c = EnquLocktable.class;
        Method op = c.getDeclaredMethod("jEnquLocktableOp", char.class, int.class, int.class, String.class,
                String.class, char.class, String.class, String.class, String.class, String.class,
                EnquLocktableGranule[].class);
        Method list = c.getDeclaredMethod("jEnquLocktableList", String.class, String.class, String.class,
                String.class);
        Method stamp = c.getDeclaredMethod("jEnquLocktableGetStamp");
        Method ownerId = c.getDeclaredMethod("jEnquLocktableGetOwnerId", int.class);
        Method properties = c.getDeclaredMethod("jEnquLocktableProperties");
        Method config = c.getDeclaredMethod("jEnquLocktableGetConfig", int.class, String.class);
        Method info = c.getDeclaredMethod("jEnquLocktableNativeInfo", int.class);
        Method[] clocks = {c.getDeclaredMethod("jPerfTimesinit"), c.getDeclaredMethod("jPerfTimesgetStampUs"),
                c.getDeclaredMethod("jPerfTimeselapsed"), c.getDeclaredMethod("jPerfTimeslastCall"),
                c.getDeclaredMethod("jPerfTimeslastUpCall"), c.getDeclaredMethod("jPerfTimeslastEnq")};
        for (Method m : List.of(op, list, stamp, ownerId, properties, config, info)) m.setAccessible(true);
        for (Method m : clocks) m.setAccessible(true);
        AtomicLong calls = new AtomicLong(), wrong = new AtomicLong();
        AtomicReference<String> first = new AtomicReference<>();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        Thread[] th = new Thread[threads];
        for (int k = 0; k < threads; k++) {
            String name = "R" + k, user = key("REFLECT" + k, "D"), usvb = key("REFLECT" + k, "U");
            th[k] = new Thread(() -> {
                EnquLocktable own = new EnquLocktable();
                try {
                    for (int i = 0; System.nanoTime() - end < 0; i++) {
                        String key = "K" + i;
                        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", name, key)};
                        own.lines.clear();
                        own.config.clear();
                        Object[][] answers = {
                            {"lock", op.invoke(own, '1', 0, 1, user, usvb, '3', "100", "MILLER", "TX01", "EOBJ", g),
                             0},
                            {"list", list.invoke(own, "", "", name, ""), 0},
                            {"lines", own.lines.size() == 1 && own.lines.get(0).arg.trim().equals(key)
                                    && own.lines.get(0).user.equals(user), true},
                            {"unlock", op.invoke(own, '2', 0, 1, user, usvb, '3', "100", "MILLER", "TX01", "EOBJ",
                                                 g), 0},
                            {"stamp", stamp.invoke(own), 0},
                            {"ownerid", ownerId.invoke(own, 0), 0},
                            {"ownerid struct", own.ownerIdStruct[1], 22},
                            {"properties", properties.invoke(own), 0},
                            {"properties[0]", own.properties[0] > 0, true},
                            {"config", config.invoke(own, 0, ""), 0},
                            {"config pairs", own.config.isEmpty(), false},
                            {"info", info.invoke(own, 0), 5},
                        };
                        for (Method m : clocks) m.invoke(own);
                        for (Object[] a : answers) {
                            calls.incrementAndGet();
                            if (!a[1].equals(a[2]) && wrong.getAndIncrement() == 0) {
                                first.set(name + " " + a[0] + "=" + a[1]);
                            }
                        }
                    }
                } catch (ReflectiveOperationException e) {
                    if (wrong.getAndIncrement() == 0) first.set(name + " " + e.getCause());
                }
            });
            th[k].start();
        }
        for (Thread x : th) x.join();
        System.out.println("CALLS " + calls.get() + " WRONG " + wrong.get());
        if (first.get() != null) System.out.println("FIRST " + first.get());
        t.list("", "", "", "");
        System.out.println("LEFT " + t.lines.stream().filter(l -> l.name.startsWith("R")).count());
    }

    /** An unstarted thread running r: a virtual one through the API of JDK 21 and later. */
    static Thread thread(boolean virtual, Runnable r) throws ReflectiveOperationException {
        if (!virtual) {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        }
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        return (Thread) Class.forName("java.lang.Thread$Builder").getMethod("unstarted", Runnable.class)
                .invoke(builder, r);
    }

    /**
     * How long the threads of "many" and "pinned" may take: some 20 times what
     * they take when served in turns without a waste of wakes, on a loaded host.
     */
    static final long MANY_NS = 60_000_000_000L;

    /** Joins the threads until the bound of "many"; answers how many ended. */
    static int joinAll(Thread[] th) throws InterruptedException {
        long end = System.nanoTime() + MANY_NS;
        int ended = 0;
        for (Thread x : th) {
            x.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime())));
            if (!x.isAlive()) ended++;
        }
        if (ended < th.length) stallDump((th.length - ended) + " of " + th.length + " threads");
        return ended;
    }

    static void many(int n, boolean virtual, int rounds, String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(start);
        java.lang.management.ThreadMXBean mx = java.lang.management.ManagementFactory.getThreadMXBean();
        AtomicInteger served = new AtomicInteger();
        AtomicLong waits = new AtomicLong();
        CountDownLatch go = new CountDownLatch(1);
        Thread[] th = new Thread[n];
        for (int k = 0; k < n; k++) {
            String owner = "MANY" + k, key = "K" + k;
            EnquLocktableGranule g = new EnquLocktableGranule("E", "TM", key);
            th[k] = thread(virtual, () -> {
                EnquLocktable own = new EnquLocktable();
                try {
                    go.await();
                } catch (InterruptedException e) {
                    return;
                }
                long id = Thread.currentThread().getId();
                long before = virtual ? 0 : mx.getThreadInfo(id).getWaitedCount();
                boolean ok = true;
                for (int r = 0; r < rounds; r++) {
                    ok &= op(own, '1', owner, g) == 0;
                    ok &= own.list("", "", "TM", key) == 0 && own.lines.size() == 1;
                    ok &= op(own, '2', owner, g) == 0;
                }
                if (!virtual) {
                    waits.addAndGet(mx.getThreadInfo(id).getWaitedCount() - before);
                }
                if (ok) served.incrementAndGet();
            });
            th[k].start();
        }
        long t0 = System.nanoTime();
        go.countDown();
        joinAll(th);
        System.out.println("SERVED " + served.get() + " OF " + n);
        System.out.println("WAITS " + waits.get());
        System.out.printf("SECONDS %.2f%n", (System.nanoTime() - t0) / 1e9);
    }

    static void pinned(int holders, int callers, int rounds, String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(start);
        AtomicInteger done = new AtomicInteger();
        Thread[] th = new Thread[holders + callers];
        for (int k = 0; k < th.length; k++) {
            boolean holds = k < holders;
            String owner = "PINNED" + k;
            EnquLocktableGranule g = new EnquLocktableGranule("E", "TP", "K" + k);
            th[k] = thread(true, () -> {
                EnquLocktable own = new EnquLocktable();
                boolean ok = true;
                try {
                    for (int r = 0; r < rounds; r++) {
                        if (holds) {
                            synchronized (EnquLocktable.LOCK) {
                                ok &= op(own, '1', owner, g) == 0;
                                Thread.sleep(20);
                                ok &= op(own, '2', owner, g) == 0;
                            }
                        } else {
                            ok &= op(own, '1', owner, g) == 0;
                            ok &= op(own, '2', owner, g) == 0;
                        }
                    }
                } catch (InterruptedException e) {
                    ok = false;
                }
                if (ok) done.incrementAndGet();
            });
        }
        for (Thread x : th) x.start();
        joinAll(th);
        System.out.println("DONE " + done.get() + " OF " + th.length);
    }
}
