package com.orv.kx.krn.enqu;

import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Application code that enters the monitor of an application's own class
 * (EnquLocktable.class) beside its natives, run in a child JVM whose class
 * path holds only that class (compiled with the oldest JDK the project takes:
 * virtual threads are made by reflection).
 * <pre>
 * helper A ...          start-up, a lock, then a listing whose line sink hands
 *                       the work to a helper thread that enters
 *                       synchronized (EnquLocktable.class) and waits for it.
 *                       Prints "HELPER ANSWERED" (or "HELPER BLOCKED" with
 *                       the sink holding the class's monitor, or after the
 *                       stall bound) and "LIST rc lines"
 * sleepers H C R A ...  start-up; H virtual threads each hold
 *                       synchronized (EnquLocktable.class) around R rounds of
 *                       lock, a sleep of 20 ms and unlock, beside C virtual
 *                       threads that lock and unlock R times (run with one
 *                       carrier: -Djdk.virtualThreadScheduler.parallelism=1).
 *                       Prints "DONE n OF m" (threads that ended within the
 *                       stall bound, every answer 0)
 * </pre>
 * A: the start-up arguments.
 */
public final class OwnClassMonitor {
    /** A wait bound that only a hung program reaches (then the output says so). */
    static final long STALL_NS = 60_000_000_000L;

    public static void main(String[] args) throws Exception {
        String[] start = java.util.Arrays.copyOfRange(args, args[0].equals("helper") ? 1 : 4, args.length);
        switch (args[0]) {
            case "helper" -> helper(start);
            case "sleepers" -> sleepers(Integer.parseInt(args[1]), Integer.parseInt(args[2]),
                    Integer.parseInt(args[3]), start);
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
        // Threads a hung library left behind (the stall bound passed) do not keep the program.
        System.exit(0);
    }

    static int op(EnquLocktable t, char code, String owner, String key) {
        // The dialog and the update owner: two keys of 58 characters.
        String user = (owner + "D".repeat(58)).substring(0, 58), updater = (owner + "U".repeat(58)).substring(0, 58);
        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "OWNMON", key)};
        return t.jEnquLocktableOp(code, 0, 1, user, updater, '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    // ---- an initialiser whose thread calls the natives with a call-back (OwnLateLock, OwnHook) ----

    /** The start-up arguments, for an initialiser that calls the start-up native. */
    static volatile String[] startArgs = new String[0];
    static volatile Thread callbackThread;
    static volatile String callbackSteps = "not ended";
    static volatile EnquLocktable callbackTable;

    /**
     * Ends the program, saying "HUNG", after -Dlk.ownlate.stall seconds (60
     * when not given): a hung run fails within that bound.
     */
    static void watchdog() {
        Thread w = new Thread(() -> {
            try {
                Thread.sleep(stallMs());
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("HUNG");
            System.out.flush();
            Runtime.getRuntime().halt(3);
        });
        w.setDaemon(true);
        w.start();
    }

    /** The watchdog's bound in milliseconds: -Dlk.ownlate.stall seconds, 60 when not given. */
    static long stallMs() {
        return Long.getLong("lk.ownlate.stall", STALL_NS / 1_000_000_000L) * 1000;
    }

    /**
     * Starts a daemon thread that runs `call`, and returns it once it has
     * stopped (not runnable after it began), ended, or after 5 s. (Not a
     * lambda of EnquLocktable's initialiser: that would be a static method of
     * the class, which the thread could call only after the initialisation.)
     */
    static Thread startAndWaitStopped(Runnable call) {
        java.util.concurrent.atomic.AtomicBoolean calling = new java.util.concurrent.atomic.AtomicBoolean();
        Thread t = new Thread(() -> {
            calling.set(true);
            call.run();
        });
        t.setDaemon(true);
        t.start();
        long end = System.nanoTime() + 5_000_000_000L;
        try {
            while (t.isAlive() && System.nanoTime() - end < 0
                   && !(calling.get() && t.getState() != Thread.State.RUNNABLE)) {
                Thread.sleep(5);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return t;
    }

    /** Every native with a call-back, on one instance: their names and codes. */
    static String callBackNatives(EnquLocktable t) {
        StringBuilder b = new StringBuilder();
        b.append("OWNERID ").append(t.jEnquLocktableGetOwnerId(0));
        b.append(" PROPERTIES ").append(t.jEnquLocktableProperties());
        b.append(" CONFIG ").append(t.jEnquLocktableGetConfig(0, ""));
        b.append(" STAMP ").append(t.jEnquLocktableGetStamp());
        b.append(" LOCK ").append(op(t, '1', "CALLBACK", "K1"));
        b.append(" LIST ").append(t.jEnquLocktableList("", "", "OWNMON", ""));
        b.append(" RELEASE ").append(op(t, '2', "CALLBACK", "K1"));
        return b.toString();
    }

    /**
     * Called by EnquLocktable's initialiser: makes an instance, calls the
     * start-up native on it ("INIT rc"), starts a thread that calls every
     * native with a call-back on it, waits until that thread has stopped or
     * ended (or 5 s), and then, with `shape` "join", waits for the thread to
     * end ("JOINED YES"; a hung thread ends the run at the watchdog, so a
     * loaded host only makes the wait longer), and calls a native itself
     * ("AGAIN rc").
     */
    static void initialiserCallsBack(String shape) {
        EnquLocktable t = new EnquLocktable();
        callbackTable = t;
        System.out.println("INIT " + t.jEnquLocktableOrvargv(startArgs));
        System.out.flush();
        Thread th = startAndWaitStopped(() -> callbackSteps = callBackNatives(t));
        callbackThread = th;
        if (shape.equals("join")) {
            try {
                th.join(stallMs());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            System.out.println("JOINED " + (th.isAlive() ? "NO" : "YES"));
            System.out.flush();
        }
        System.out.println("AGAIN " + t.jEnquLocktableNativeInfo(0));
    }

    /**
     * After the initialisation: "THREAD" with each native's name and rc, and
     * "RECEIVED" with the kinds of call-back in their order.
     */
    static void printCallBack() throws InterruptedException {
        callbackThread.join(STALL_NS / 1_000_000);
        System.out.println("THREAD " + callbackSteps);
        StringBuilder kinds = new StringBuilder("RECEIVED");
        String last = "";
        for (String r : callbackTable.received) {
            String kind = r.split(" ")[0].toUpperCase(java.util.Locale.ROOT);
            if (!kind.equals(last)) kinds.append(' ').append(kind);
            last = kind;
        }
        System.out.println(kinds);
    }

    /** A sink that hands work to a helper which enters the class's monitor, and waits for its answer. */
    static final class HelperSink extends EnquLocktable {
        String outcome = "no line";

        @Override
        protected void add(String name, String mode, String arg, String user, String userVB, String object,
                           String client, String userName, String tcode, int useCount, int useCountVB,
                           String backupType) {
            super.add(name, mode, arg, user, userVB, object, client, userName, tcode, useCount, useCountVB,
                      backupType);
            if (!outcome.equals("no line")) return;
            boolean[] answered = {false};
            Thread helper = new Thread(() -> {
                synchronized (EnquLocktable.class) { answered[0] = true; }
            });
            helper.setDaemon(true);
            helper.start();
            long end = System.nanoTime() + STALL_NS;
            try {
                while (helper.isAlive() && System.nanoTime() - end < 0) {
                    // Blocked on a monitor this thread holds: it cannot get on until the sink returns.
                    if (helper.getState() == Thread.State.BLOCKED && Thread.holdsLock(EnquLocktable.class)) break;
                    helper.join(10);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            outcome = !helper.isAlive() && answered[0] ? "ANSWERED"
                    : "BLOCKED" + (Thread.holdsLock(EnquLocktable.class) ? " (the sink holds the class's monitor)"
                                                                         : " (stall bound)");
        }
    }

    static void helper(String[] start) {
        HelperSink t = new HelperSink();
        t.jEnquLocktableOrvargv(start);
        System.out.println("LOCK " + op(t, '1', "HELPER", "K1"));
        int rc = t.jEnquLocktableList("", "", "OWNMON", "");
        System.out.println("HELPER " + t.outcome);
        System.out.println("LIST " + rc + " " + t.received.stream().filter(s -> s.startsWith("line ")).count());
        System.out.println("RELEASE " + op(t, '2', "HELPER", "K1"));
    }

    static void sleepers(int holders, int callers, int rounds, String[] start) throws Exception {
        new EnquLocktable().jEnquLocktableOrvargv(start);
        AtomicInteger done = new AtomicInteger();
        Thread[] th = new Thread[holders + callers];
        for (int k = 0; k < th.length; k++) {
            boolean holds = k < holders;
            String owner = "SLEEPER" + k, key = "K" + k;
            Runnable r = () -> {
                EnquLocktable own = new EnquLocktable();
                boolean ok = true;
                try {
                    for (int i = 0; i < rounds; i++) {
                        if (holds) {
                            synchronized (EnquLocktable.class) {
                                ok &= op(own, '1', owner, key) == 0;
                                Thread.sleep(20);
                                ok &= op(own, '2', owner, key) == 0;
                            }
                        } else {
                            ok &= op(own, '1', owner, key) == 0;
                            ok &= op(own, '2', owner, key) == 0;
                        }
                    }
                } catch (InterruptedException e) {
                    ok = false;
                }
                if (ok) done.incrementAndGet();
            };
            Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
            th[k] = (Thread) Class.forName("java.lang.Thread$Builder").getMethod("unstarted", Runnable.class)
                    .invoke(builder, r);
        }
        for (Thread x : th) x.start();
        long end = System.nanoTime() + STALL_NS;
        for (Thread x : th) x.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime())));
        System.out.println("DONE " + done.get() + " OF " + th.length);
    }
}
