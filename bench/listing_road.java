import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

/**
 * The JNI road of a listing through the shared library on the local lock
 * table: N locks (operations of 39 granules), then listings of all of them to
 * a sink that only counts, timed per line. Arguments: N, then the start-up
 * arguments (a profile that sets enque/process_location = LOCAL).
 */
final class ListingRoad {
    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        EnquLocktable t = new EnquLocktable();
        t.orvargv(java.util.Arrays.copyOfRange(args, 1, args.length));
        String user = "BENCHUSER".repeat(7).substring(0, 58);
        for (int i = 0; i < n; i += 39) {
            int k = Math.min(39, n - i);
            EnquLocktableGranule[] g = new EnquLocktableGranule[k];
            for (int j = 0; j < k; j++) g[j] = new EnquLocktableGranule("E", "TAB" + ((i + j) % 10), "KEY" + (i + j));
            t.op('1', 0, 1, user, "U" + user.substring(1), '3', "100", "MILLER", "TX01", "EOBJ", g);
        }
        long[] count = {0};
        t.setLineSink(l -> count[0]++);
        for (int round = 0; round < 8; round++) {
            count[0] = 0;
            long start = System.nanoTime();
            t.list("", "", "", "");
            long ns = System.nanoTime() - start;
            if (round >= 3)
                System.out.printf("listing to Java: %d lines, %.3f us per line%n", count[0], ns / 1000.0 / count[0]);
        }
    }
}
