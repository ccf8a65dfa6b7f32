// A null LOCK's road: a native's cost while the class's initialiser runs
// with EnquLocktable.LOCK null (the library asks the JVM's tool interface
// for the class's status at each such native) and after it (the monitor
// fixed), in one JVM: an application's own class of the library's name
// whose initialiser calls fromInitialiser. Run by bench/null_lock_road.sh.
package com.orv.kx.krn.enqu;

final class NullLockRoad {
    static final int CALLS = Integer.getInteger("lk.calls", 2000);

    static volatile int sink;
    static double inInitialiser;

    /** The best of three rounds after one of warm-up, in ns per call. */
    static double measure(EnquLocktable t, int calls) {
        for (int i = 0; i < calls; i++) sink += t.jEnquLocktableNativeInfo(0);
        double best = Double.MAX_VALUE;
        for (int round = 0; round < 3; round++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < calls; i++) sink += t.jEnquLocktableNativeInfo(0);
            best = Math.min(best, (System.nanoTime() - t0) / (double) calls);
        }
        return best;
    }

    /** Called by EnquLocktable's static initialiser, LOCK still null. */
    static void fromInitialiser() {
        inInitialiser = measure(new EnquLocktable(), CALLS);
    }

    public static void main(String[] args) {
        EnquLocktable t = new EnquLocktable();
        double after = measure(t, CALLS);
        System.out.printf("jEnquLocktableNativeInfo(0), in the initialiser, LOCK null: %10.1f ns/call%n", inInitialiser);
        System.out.printf("jEnquLocktableNativeInfo(0), after it:                     %10.1f ns/call%n", after);
        System.out.printf("difference:                                                %10.1f ns/call%n",
                          inInitialiser - after);
    }
}
