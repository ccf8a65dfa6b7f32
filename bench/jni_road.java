// The JNI road from Java: jEnquLocktableOp with one granule on the DUMMY
// location, next to a trivial native with one String argument, in one JVM.
// Run by bench/jni_road.sh (which gives it a working directory and a profile).
import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

final class JniRoad {
    static { System.loadLibrary("jnibench"); }

    static native int trivial(String s);

    static volatile int sink;

    interface Call { int run(); }

    /** The best of several rounds, in ns per call. */
    static double measure(Call c, int calls) {
        for (int i = 0; i < calls; i++) sink += c.run();  // warm-up
        double best = Double.MAX_VALUE;
        for (int round = 0; round < 5; round++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < calls; i++) sink += c.run();
            best = Math.min(best, (System.nanoTime() - t0) / (double) calls);
        }
        return best;
    }

    public static void main(String[] args) {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(args);
        String user = "U".repeat(58), usvb = "V".repeat(58);
        EnquLocktableGranule[] one = {new EnquLocktableGranule("E", "TABLE1", "KEY0000001")};
        int rc = t.op('1', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
        if (rc != 0) throw new IllegalStateException("jEnquLocktableOp answered " + rc + ": is the location DUMMY?");
        int calls = 1_000_000;
        double triv = measure(() -> trivial(user), calls);
        double op = measure(() -> t.op('1', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one), calls);
        System.out.printf("trivial native, one String:          %8.1f ns/call%n", triv);
        System.out.printf("jEnquLocktableOp, 1 granule, DUMMY:  %8.1f ns/call%n", op);
        System.out.printf("ratio:                               %8.1f%n", op / triv);
    }
}
