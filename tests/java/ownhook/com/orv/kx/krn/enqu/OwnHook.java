package com.orv.kx.krn.enqu;

/**
 * An application's own class without a field LOCK whose initialiser calls
 * {@link #fromInitialiser} (java/CMakeLists.txt makes it of
 * tests/java/ownclass's class), run in a child JVM whose class path holds
 * only these classes. The natives' monitor, the library's own object, is
 * fixed at the initialiser's first native.
 * <pre>
 * callback A ... run with -Dlk.ownhook.callback=native or =join: the
 *                initialiser runs OwnClassMonitor.initialiserCallsBack,
 *                then main prints what its thread did (printCallBack)
 * </pre>
 * A: the start-up arguments. With -Dlk.ownlate.stall=S the watchdog ends a
 * hung run after S seconds (else 60).
 */
public final class OwnHook {
    /** Called by EnquLocktable's static initialiser, after it loaded the library. */
    static void fromInitialiser() {
        String shape = System.getProperty("lk.ownhook.callback");
        if (shape != null) OwnClassMonitor.initialiserCallsBack(shape);
    }

    public static void main(String[] args) throws Exception {
        OwnClassMonitor.watchdog();
        OwnClassMonitor.startArgs = java.util.Arrays.copyOfRange(args, 1, args.length);
        if (!args[0].equals("callback")) throw new IllegalArgumentException(args[0]);
        new EnquLocktable();  // runs the initialiser
        OwnClassMonitor.printCallBack();
        System.out.flush();
        System.exit(0);
    }
}
