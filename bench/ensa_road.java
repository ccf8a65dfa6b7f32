// The REMOTESA road from Java: jEnquLocktableOp with one granule against
// lktabsrv, alternately lock and release (one request round trip per call),
// wall and CPU time of the calling thread per call. Run by bench/ensa_road.sh
// (which starts the server and gives the program a profile naming it).
import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

final class EnsaRoad {
    static volatile int sink;

    public static void main(String[] args) {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(args);
        String user = "U".repeat(58), usvb = "V".repeat(58);
        EnquLocktableGranule[] one = {new EnquLocktableGranule("E", "TABLE1", "KEY0000001")};
        int rc = t.op('1', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
        if (rc != 0) throw new IllegalStateException("jEnquLocktableOp answered " + rc + ": is lktabsrv running?");
        rc = t.op('2', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        int calls = 20_000;
        double bestWall = Double.MAX_VALUE, bestCpu = Double.MAX_VALUE;
        for (int round = 0; round < 6; round++) {  // the first round warms up
            long w0 = System.nanoTime(), c0 = mx.getCurrentThreadCpuTime();
            for (int i = 0; i < calls; i++)
                sink += t.op((i & 1) == 0 ? '1' : '2', 0, 1, user, usvb, '2', "100", "MILLER", "TX01", "EOBJ", one);
            double wall = (System.nanoTime() - w0) / (double) calls, cpu = (mx.getCurrentThreadCpuTime() - c0) / (double) calls;
            if (round > 0) {
                bestWall = Math.min(bestWall, wall);
                bestCpu = Math.min(bestCpu, cpu);
            }
        }
        if (sink != 0) throw new IllegalStateException("a request was refused");
        System.out.printf("Java jEnquLocktableOp, REMOTESA, 1 granule: %8.0f ns/call wall, %8.0f ns/call CPU%n", bestWall,
                          bestCpu);
    }
}
