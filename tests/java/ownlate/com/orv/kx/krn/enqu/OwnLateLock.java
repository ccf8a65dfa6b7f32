package com.orv.kx.krn.enqu;

/**
 * An application's own class with a static field LOCK that is null when the
 * class is loaded (java/CMakeLists.txt makes it of tests/java/ownclass's
 * class, adding the field and an initialiser that calls
 * {@link #fromInitialiser}), run in a child JVM whose class path holds only
 * these classes.
 * <pre>
 * late A ...   start-up with LOCK null; then the owner keys on thread A, whose
 *              call-back, once the application has set LOCK, waits until
 *              thread B, which calls a lock, is blocked in it or has got its
 *              answer. Prints "LATE WAITED" (B blocked while A was inside)
 *              or "LATE BESIDE" (B got in beside A; or "LATE STALLED" after
 *              the stall bound), "OWNERID rc" and "B rc"
 * init A ...   run with -Dlk.ownlate.init=1: the class's initialiser starts a
 *              thread that calls a native, waits until that thread stops in
 *              it (or a bound of 5 s), calls a native itself, then sets LOCK.
 *              Prints "INIT rc", then "THREAD rc" and "START rc"; a watchdog
 *              prints "HUNG" and ends the JVM after the stall bound
 * set A ...    run with -Dlk.ownlate.set=1: the initialiser sets LOCK to an
 *              object of FirstLock, calls a native, then sets LOCK to another
 *              object. Prints "SET rc", "ID=<identity hash of the first
 *              object in hex>", "START rc", then, while main holds the first
 *              object, whether another thread's native waited for it ("HELD
 *              WAITED", or "HELD BESIDE") and "B rc"
 * failed A ... run with -Dlk.ownlate.fail=1: the initialiser makes an
 *              instance, calls a native on it ("INIT rc") and fails. Prints
 *              "INITIALISER FAILED" and "START rc" of the start-up on that
 *              instance
 * early A ...  run with -Dlk.ownlate.early=1: the initialiser makes an
 *              instance and fails before any native. Prints "INITIALISER
 *              FAILED", then of natives on that instance "INFO rc",
 *              "START rc", "STAMP us" (a native that returns a long) and
 *              "INFO rc" again
 * waiting A ... run with -Dlk.ownlate.waiting=1: the initialiser makes an
 *              instance, starts a thread that calls a native on it, waits
 *              until that thread stops in it (or a bound of 5 s), calls a
 *              native itself ("INIT rc") and fails. Prints "INITIALISER
 *              FAILED", "THREAD rc" of the thread's native and "START rc"
 * callback A ... run with -Dlk.ownlate.callback=native or =join: the
 *              initialiser sets LOCK, calls the start-up native ("INIT rc"),
 *              starts a thread that calls every native with a call-back on
 *              the same instance (owner ids, properties, configuration,
 *              stamp, a lock, a listing, its release), waits until that
 *              thread has stopped or ended (or 5 s), and then either calls a
 *              native itself at once ("AGAIN rc") or first waits for the
 *              thread to end ("JOINED YES", then "AGAIN rc"; the watchdog
 *              ends a hung run). Prints "THREAD" with each native's name
 *              and rc, and "RECEIVED" with the kinds of call-back in their
 *              order
 * failset A ... run with -Dlk.ownlate.failset=1: the initialiser sets LOCK
 *              to an object of FirstLock, makes an instance, calls a native
 *              on it ("INIT rc") and fails. Prints "INITIALISER FAILED",
 *              then as mode set does "ID=...", "START rc", "HELD ..." and
 *              "B rc"
 * </pre>
 * A: the start-up arguments. With -Dlk.ownlate.stall=S the watchdog ends a
 * hung run after S seconds (else 60). Mode callback is
 * OwnClassMonitor.initialiserCallsBack after LOCK is set.
 */
public final class OwnLateLock {
    /** A wait bound that only a hung program reaches (then the output says so). */
    static final long STALL_NS = OwnClassMonitor.STALL_NS;

    static volatile Thread initThread;
    static volatile int initThreadRc = Integer.MIN_VALUE;

    /** The object LOCK holds at the initialiser's first native in mode set. */
    static final class FirstLock {}

    static volatile Object firstLock;
    static volatile int setRc = Integer.MIN_VALUE;
    static volatile EnquLocktable failedEarly;

    /** Called by EnquLocktable's static initialiser, after it loaded the library. */
    static void fromInitialiser() {
        if (System.getProperty("lk.ownlate.waiting") != null) {
            EnquLocktable t = new EnquLocktable();
            failedEarly = t;
            initThread = OwnClassMonitor.startAndWaitStopped(() -> initThreadRc = t.jEnquLocktableNativeInfo(0));
            System.out.println("INIT " + t.jEnquLocktableNativeInfo(0));
            throw new IllegalStateException("the initialiser fails after a native");
        }
        String back = System.getProperty("lk.ownlate.callback");
        if (back != null) {
            EnquLocktable.LOCK = new Object();
            OwnClassMonitor.initialiserCallsBack(back);
            return;
        }
        if (System.getProperty("lk.ownlate.set") != null) {
            firstLock = new FirstLock();
            EnquLocktable.LOCK = firstLock;
            setRc = new EnquLocktable().jEnquLocktableNativeInfo(0);
            EnquLocktable.LOCK = new Object();
            return;
        }
        if (System.getProperty("lk.ownlate.early") != null) {
            failedEarly = new EnquLocktable();
            throw new IllegalStateException("the initialiser fails before any native");
        }
        if (System.getProperty("lk.ownlate.failset") != null) {
            firstLock = new FirstLock();
            EnquLocktable.LOCK = firstLock;
            failedEarly = new EnquLocktable();
            System.out.println("INIT " + failedEarly.jEnquLocktableNativeInfo(0));
            throw new IllegalStateException("the initialiser fails after a native under LOCK");
        }
        if (System.getProperty("lk.ownlate.fail") != null) {
            failedEarly = new EnquLocktable();
            System.out.println("INIT " + failedEarly.jEnquLocktableNativeInfo(0));
            throw new IllegalStateException("the initialiser fails");
        }
        if (System.getProperty("lk.ownlate.init") == null) return;
        EnquLocktable early = new EnquLocktable();
        java.util.concurrent.atomic.AtomicBoolean calling = new java.util.concurrent.atomic.AtomicBoolean();
        Thread t = new Thread(() -> {
            calling.set(true);
            initThreadRc = early.jEnquLocktableNativeInfo(0);
        });
        t.setDaemon(true);
        initThread = t;
        t.start();
        // Until the thread is stopped in the native, waiting for this initialisation.
        long end = System.nanoTime() + 5_000_000_000L;
        try {
            while (t.isAlive() && System.nanoTime() - end < 0
                   && !(calling.get() && t.getState() != Thread.State.RUNNABLE)) {
                Thread.sleep(5);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        System.out.println("INIT " + early.jEnquLocktableNativeInfo(0));
        System.out.flush();
        EnquLocktable.LOCK = new Object();
    }

    public static void main(String[] args) throws Exception {
        OwnClassMonitor.watchdog();
        String[] start = java.util.Arrays.copyOfRange(args, 1, args.length);
        OwnClassMonitor.startArgs = start;
        switch (args[0]) {
            case "late" -> late(start);
            case "init" -> init(start);
            case "set" -> set(start);
            case "failed" -> failed(start);
            case "failset" -> {
                initialise();
                held(failedEarly, start);
            }
            case "early" -> early(start);
            case "waiting" -> waiting(start);
            case "callback" -> {
                new EnquLocktable();  // runs the initialiser
                OwnClassMonitor.printCallBack();
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
        System.exit(0);
    }

    /** A call-back that, at its first call, has the application set LOCK and waits for thread B's lock. */
    static final class LateSink extends EnquLocktable {
        String outcome = "no call";
        final int[] bRc = {Integer.MIN_VALUE};
        Thread b;

        @Override
        protected void sendOwnerIDs(String dialog, String update) {
            if (!outcome.equals("no call")) return;
            EnquLocktable.LOCK = new Object();
            java.util.concurrent.atomic.AtomicBoolean calling = new java.util.concurrent.atomic.AtomicBoolean();
            EnquLocktable other = new EnquLocktable();
            b = new Thread(() -> {
                calling.set(true);
                bRc[0] = OwnClassMonitor.op(other, '1', "LATEB", "K2");
            });
            b.setDaemon(true);
            b.start();
            long end = System.nanoTime() + STALL_NS;
            try {
                while (b.isAlive() && System.nanoTime() - end < 0) {
                    // Blocked on the natives' monitor, which this native holds.
                    if (calling.get() && b.getState() == Thread.State.BLOCKED) break;
                    b.join(5);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            outcome = !b.isAlive() ? "BESIDE" : b.getState() == Thread.State.BLOCKED ? "WAITED" : "STALLED";
        }
    }

    static void late(String[] start) throws Exception {
        LateSink a = new LateSink();
        a.jEnquLocktableOrvargv(start);
        int[] rc = {Integer.MIN_VALUE};
        Thread ta = new Thread(() -> rc[0] = a.jEnquLocktableGetOwnerId(0));
        ta.start();
        ta.join();
        System.out.println("LATE " + a.outcome);
        System.out.println("OWNERID " + rc[0]);
        if (a.b != null) a.b.join(STALL_NS / 1_000_000);
        System.out.println("B " + a.bRc[0]);
    }

    static void init(String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();  // runs the initialiser
        initThread.join(STALL_NS / 1_000_000);
        System.out.println("THREAD " + initThreadRc);
        System.out.println("START " + t.jEnquLocktableOrvargv(start));
    }

    static void set(String[] start) throws Exception {
        EnquLocktable t = new EnquLocktable();  // runs the initialiser
        System.out.println("SET " + setRc);
        held(t, start);
    }

    /**
     * The object of FirstLock's identity hash, the start-up on `t`, and
     * whether another thread's native on `t` waits while main holds that
     * object.
     */
    static void held(EnquLocktable t, String[] start) throws Exception {
        System.out.println("ID=" + Integer.toHexString(System.identityHashCode(firstLock)));
        System.out.println("START " + t.jEnquLocktableOrvargv(start));
        java.util.concurrent.atomic.AtomicBoolean calling = new java.util.concurrent.atomic.AtomicBoolean();
        int[] bRc = {Integer.MIN_VALUE};
        Thread b = new Thread(() -> {
            calling.set(true);
            bRc[0] = t.jEnquLocktableNativeInfo(0);
        });
        b.setDaemon(true);
        synchronized (firstLock) {
            b.start();
            long end = System.nanoTime() + STALL_NS;
            while (b.isAlive() && System.nanoTime() - end < 0
                   && !(calling.get() && b.getState() == Thread.State.BLOCKED)) {
                b.join(5);
            }
            System.out.println("HELD " + (b.isAlive() && b.getState() == Thread.State.BLOCKED ? "WAITED" : "BESIDE"));
        }
        b.join(STALL_NS / 1_000_000);
        System.out.println("B " + bRc[0]);
    }

    // Runs the class's initialiser (set to fail), saying how it ended.
    static void initialise() {
        try {
            new EnquLocktable();
            System.out.println("INITIALISER RAN");
        } catch (ExceptionInInitializerError e) {
            System.out.println("INITIALISER FAILED");
        }
    }

    static void early(String[] start) {
        initialise();
        System.out.println("INFO " + failedEarly.jEnquLocktableNativeInfo(0));
        System.out.println("START " + failedEarly.jEnquLocktableOrvargv(start));
        System.out.println("STAMP " + failedEarly.jPerfTimesgetStampUs());
        System.out.println("INFO " + failedEarly.jEnquLocktableNativeInfo(0));
    }

    static void waiting(String[] start) throws Exception {
        initialise();
        initThread.join(STALL_NS / 1_000_000);
        System.out.println("THREAD " + initThreadRc);
        System.out.println("START " + failedEarly.jEnquLocktableOrvargv(start));
    }

    static void failed(String[] start) {
        initialise();
        System.out.println("START " + failedEarly.jEnquLocktableOrvargv(start));
    }
}
