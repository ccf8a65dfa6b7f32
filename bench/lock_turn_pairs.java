import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

import java.lang.management.ManagementFactory;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;

/**
 * What the turns of the class's one lock cost threads that lock and unlock,
 * on the local lock table in one JVM (run by bench/lock_turn_ab.sh). Each
 * thread sets and releases a granule of a key of its own (a pair) P times.
 * Arguments: T, P, then the start-up arguments (a profile that sets
 * enque/process_location = LOCAL).
 *   T threads started together, P pairs each, after a warm-up of the same
 *   with one thread. Prints "T threads: W us a pair, C us CPU a pair, longest
 *   call L ms, all S s": the wall time of all pairs over their number, the
 *   process's CPU time over the same, the longest single call (the longest
 *   wait for a turn) and the time from the start to the last thread's end.
 */
final class LockTurnPairs {
    static int op(EnquLocktable t, char code, String user, EnquLocktableGranule g) {
        return t.op(code, 0, 1, user, user.replace('D', 'U'), '3', "100", "MILLER", "TX01", "EOBJ",
                    new EnquLocktableGranule[] {g});
    }

    /** The longest call of `pairs` pairs of one thread on its own key, in ns. */
    static long pairs(EnquLocktable t, int id, int pairs) {
        String user = ("PAIRS" + id + "D").repeat(58).substring(0, 58);
        EnquLocktableGranule g = new EnquLocktableGranule("E", "PAIRS", "K" + id);
        long longest = 0;
        for (int p = 0; p < 2 * pairs; p++) {
            long t0 = System.nanoTime();
            int rc = op(t, p % 2 == 0 ? '1' : '2', user, g);
            longest = Math.max(longest, System.nanoTime() - t0);
            if (rc != 0) throw new IllegalStateException("lock call answered " + rc);
        }
        return longest;
    }

    static long cpuNs() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
            .getProcessCpuTime();
    }

    public static void main(String[] args) throws InterruptedException {
        int threads = Integer.parseInt(args[0]), pairs = Integer.parseInt(args[1]);
        EnquLocktable first = new EnquLocktable();
        first.orvargv(Arrays.copyOfRange(args, 2, args.length));
        pairs(first, -1, Math.max(pairs, 20000));  // warm-up: the calls compiled
        long[] longest = new long[threads];
        CountDownLatch go = new CountDownLatch(1);
        Thread[] th = new Thread[threads];
        for (int k = 0; k < threads; k++) {
            final int id = k;
            th[k] = new Thread(() -> {
                EnquLocktable own = new EnquLocktable();
                try {
                    go.await();
                } catch (InterruptedException e) {
                    return;
                }
                longest[id] = pairs(own, id, pairs);
            });
            th[k].start();
        }
        long c0 = cpuNs(), t0 = System.nanoTime();
        go.countDown();
        for (Thread x : th) x.join();
        long wall = System.nanoTime() - t0, cpu = cpuNs() - c0;
        double n = (double) threads * pairs;
        System.out.printf("%d threads: %.2f us a pair, %.2f us CPU a pair, longest call %.2f ms, all %.3f s%n",
                          threads, wall / n / 1e3, cpu / n / 1e3, Arrays.stream(longest).max().orElse(0) / 1e6,
                          wall / 1e9);
    }
}
