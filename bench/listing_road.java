import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;

/**
 * The JNI road of a listing through the shared library on the local lock
 * table, beside its floor, in one JVM. The table is filled like a real one:
 * N locks in operations of 39 granules, each lock held by a dialog owner and
 * an update owner (keys of 58 units) with client, user name and transaction
 * code, the object on each lock, lock names of 100 arguments each, arguments
 * of 40 units; up to 1,000 owner pairs, taking turns. Listed: the whole table
 * (N lines) and one lock name (100 lines), to a sink that only counts.
 *
 * The floor (native listFloor of the library "listingfloor", bench/listing_floor.cpp)
 * makes only the JNI calls of as many lines into the same "add", under the
 * same lock with the lines cleared the same way, each line the ten strings of
 * the listing's own first line. The two take turns (which goes first
 * alternates), timed by this thread's CPU time; the figure is the median of
 * the rounds' ratios listing / floor. Arguments: N, then the start-up
 * arguments (a profile that sets enque/process_location = LOCAL).
 */
final class ListingRoad {
    static { System.loadLibrary("listingfloor"); }

    static native boolean takeFloorLine(String[] line);

    static native int listFloor(EnquLocktable target, int lines);

    static final ThreadMXBean CPU = ManagementFactory.getThreadMXBean();
    static final int OWNERS = 1000, ROUNDS = 9;

    /** An owner key as a real table's look: time stamp, sequence, work process, system, host, process id. */
    static String ownerKey(int i, char role) {
        String k = String.format("20261213%06d%06d%02d9908APPHOST%c%02d..............%06d..", 90000 + i,
                                 i * 37 % 1000000, i % 100, role, i % 100, 4000 + i);
        return k.substring(0, 58);
    }

    static void fill(EnquLocktable t, int n) {
        for (int i = 0, op = 0; i < n; i += 39, op++) {
            int k = Math.min(39, n - i), o = op % OWNERS;
            EnquLocktableGranule[] g = new EnquLocktableGranule[k];
            for (int j = 0; j < k; j++) {
                int l = i + j;
                g[j] = new EnquLocktableGranule("E", String.format("LKOR%04d", l / 100),
                                                String.format("100%010d%06d%021d", 4711000 + l, 10 * (l % 100 + 1), l));
            }
            int rc = t.op('1', 0, 1, ownerKey(o, 'D'), ownerKey(o, 'U'), '3', "100", "MILLER" + o, "LK02", "ELKORDE", g);
            if (rc != 0) throw new IllegalStateException("lock operation answered " + rc);
        }
    }

    static long[] count = {0};
    static EnquLocktable.Line first;

    /** CPU ns of `times` listings of one selection; each must bring `lines` lines. */
    static long listings(EnquLocktable t, String name, int lines, int times) {
        long t0 = CPU.getCurrentThreadCpuTime();
        for (int i = 0; i < times; i++) {
            count[0] = 0;
            t.list("", "", name, "");
            if (count[0] != lines) throw new IllegalStateException("listed " + count[0] + " of " + lines + " lines");
        }
        return CPU.getCurrentThreadCpuTime() - t0;
    }

    /** CPU ns of `times` floors of `lines` lines. */
    static long floors(EnquLocktable t, int lines, int times) {
        long t0 = CPU.getCurrentThreadCpuTime();
        for (int i = 0; i < times; i++) {
            count[0] = 0;
            int rc;
            synchronized (EnquLocktable.LOCK) {
                t.lines.clear();
                rc = listFloor(t, lines);
            }
            if (rc != 0 || count[0] != lines) throw new IllegalStateException("floor failed");
        }
        return CPU.getCurrentThreadCpuTime() - t0;
    }

    static void measure(EnquLocktable t, String name, int lines) {
        first = null;
        count[0] = 0;
        t.list("", "", name, "");
        EnquLocktable.Line f = first;
        if (f == null || !takeFloorLine(new String[] {f.name, f.mode, f.arg, f.user, f.userVB, f.object, f.client,
                                                      f.userName, f.tcode, f.backupType}))
            throw new IllegalStateException("no first line");
        int times = Math.max(1, 200_000 / lines);
        for (int w = 0; w < 20; w++) {  // the JIT compiles "add" and the loops
            listings(t, name, lines, Math.max(1, times / 10));
            floors(t, lines, Math.max(1, times / 10));
        }
        double[] list = new double[ROUNDS], floor = new double[ROUNDS], ratio = new double[ROUNDS];
        for (int r = 0; r < ROUNDS; r++) {
            double per = (double) lines * times;
            if (r % 2 == 0) {
                list[r] = listings(t, name, lines, times) / per;
                floor[r] = floors(t, lines, times) / per;
            } else {
                floor[r] = floors(t, lines, times) / per;
                list[r] = listings(t, name, lines, times) / per;
            }
            ratio[r] = list[r] / floor[r];
        }
        System.out.printf("%,d lines: listing %.0f ns a line, floor %.0f ns, ratio %.2f [%.2f-%.2f] (median of %d rounds)%n",
                          lines, median(list), median(floor), median(ratio), min(ratio), max(ratio), ROUNDS);
    }

    static double median(double[] x) {
        double[] s = x.clone();
        Arrays.sort(s);
        return s[s.length / 2];
    }

    static double min(double[] x) { return Arrays.stream(x).min().getAsDouble(); }

    static double max(double[] x) { return Arrays.stream(x).max().getAsDouble(); }

    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        EnquLocktable t = new EnquLocktable();
        t.orvargv(Arrays.copyOfRange(args, 1, args.length));
        fill(t, n);
        t.setLineSink(l -> {
            if (count[0]++ == 0 && first == null) first = l;
        });
        EnquLocktable.Line f;
        measure(t, "", n);
        f = first;
        System.out.printf("  first line: %s|%s|%s|%s|%s|%s|%s|%s|%s|%s%n", f.name, f.mode, f.arg, f.user, f.userVB,
                          f.object, f.client, f.userName, f.tcode, f.backupType);
        if (n >= 1000) measure(t, "LKOR0007", 100);
    }
}
