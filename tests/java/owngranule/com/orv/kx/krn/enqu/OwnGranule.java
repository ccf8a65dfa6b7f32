package com.orv.kx.krn.enqu;

/**
 * An application's own granule class whose initialiser calls
 * {@link #fromInitialiser} (java/CMakeLists.txt makes it of
 * tests/java/ownclass's granule class), beside tests/java/ownclass's table
 * class, run in a child JVM whose class path holds only these classes.
 * <pre>
 * native A ... start-up, then the granule class's initialiser makes a
 *              granule, starts a thread that locks it, waits until that
 *              thread has stopped or ended (or 5 s) and calls a native
 *              itself ("AGAIN rc"). Prints "START rc", "AGAIN rc", then
 *              "THREAD rc" of the thread's lock and "RELEASE rc" of its
 *              release
 * first A ...  the same, but the initialiser locks a granule of its own
 *              first ("OWN rc") and waits for the thread to end ("JOINED
 *              YES") before it calls the native
 * </pre>
 * A: the start-up arguments. With -Dlk.ownlate.stall=S the watchdog ends a
 * hung run after S seconds (else 60).
 */
public final class OwnGranule {
    static volatile String shape = "";
    static volatile EnquLocktable table;
    static volatile Thread thread;
    static volatile int threadRc = Integer.MIN_VALUE;
    static volatile EnquLocktableGranule[] threadGranules;

    /** A lock operation of `owner` on `g` (the granules made before: not in another thread's initialiser). */
    static int op(char code, String owner, EnquLocktableGranule[] g) {
        String user = (owner + "D".repeat(58)).substring(0, 58), updater = (owner + "U".repeat(58)).substring(0, 58);
        return table.jEnquLocktableOp(code, 0, 1, user, updater, '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    /** Called by EnquLocktableGranule's static initialiser. */
    static void fromInitialiser() {
        if (shape.isEmpty()) return;
        if (shape.equals("first")) {
            System.out.println("OWN " + op('1', "OWN", new EnquLocktableGranule[] {
                    new EnquLocktableGranule("E", "OWNGRA", "K0")}));
        }
        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "OWNGRA", "K1")};
        threadGranules = g;
        thread = OwnClassMonitor.startAndWaitStopped(() -> threadRc = op('1', "THREAD", g));
        if (shape.equals("first")) {
            try {
                thread.join(OwnClassMonitor.stallMs());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            System.out.println("JOINED " + (thread.isAlive() ? "NO" : "YES"));
        }
        System.out.println("AGAIN " + table.jEnquLocktableNativeInfo(0));
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        OwnClassMonitor.watchdog();
        table = new EnquLocktable();
        System.out.println("START " + table.jEnquLocktableOrvargv(java.util.Arrays.copyOfRange(args, 1, args.length)));
        shape = args[0];
        new EnquLocktableGranule("E", "OWNGRA", "MAIN");  // runs the initialiser
        thread.join(OwnClassMonitor.stallMs());
        System.out.println("THREAD " + threadRc);
        System.out.println("RELEASE " + op('2', "THREAD", threadGranules));
        System.out.flush();
        System.exit(0);
    }
}
