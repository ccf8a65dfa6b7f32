// The lock road from Java on the LOCAL location: a jEnquLocktableOp lock +
// unlock pair of one granule, next to a trivial native with one String
// argument, in one JVM. Run by bench/locktab_road.sh (working directory,
// profile and system number).
import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

final class LocktabRoad {
    static { System.loadLibrary("locktabroadbench"); }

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
        t.getOwnerId(0);
        String user = t.dialogOwnerId, usvb = t.updateOwnerId;
        EnquLocktableGranule[] one = {new EnquLocktableGranule("E", "TABLE1", "KEY0000001")};
        Call pair = () -> {
            int a = t.op('1', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
            int b = t.op('2', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
            if (a != 0 || b != 0) throw new IllegalStateException("lock pair answered " + a + ", " + b);
            return a + b;
        };
        int calls = 200_000;
        double triv = measure(() -> trivial(user), calls);
        double op = measure(pair, calls);
        System.out.printf("trivial native, one String:            %8.1f ns/call%n", triv);
        System.out.printf("jEnquLocktableOp lock+unlock, LOCAL:   %8.1f ns/pair%n", op);
        System.out.printf("ratio pair / trivial call:             %8.1f%n", op / triv);
        System.out.printf("ratio pair / two trivial calls:        %8.1f%n", op / (2 * triv));
    }
}
