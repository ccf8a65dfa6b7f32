import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

import java.util.Arrays;
import java.util.concurrent.CountDownLatch;

/**
 * How long a lock call waits for its turn beside threads that list in a loop,
 * on the local lock table in one JVM: N locks on one lock name, then L
 * threads listing all of them without pause while this thread locks and
 * releases one granule of another name C times, once they have all listed
 * once (and first as many calls with no listing thread, for the figure of a
 * call alone). Prints the calls' wall
 * times: median, 99th percentile and the longest. With turns in order a
 * call waits for at most one listing of each listing thread. Arguments: N, L,
 * C, then the start-up arguments (a profile that sets
 * enque/process_location = LOCAL).
 */
final class LockTurn {
    static final String USER = pad("OWNER-TURN", 58), USVB = pad("UPDATE-TURN", 58);

    static String pad(String s, int n) { return s + " ".repeat(n - s.length()); }

    static int op(EnquLocktable t, char code, EnquLocktableGranule... g) {
        return t.op(code, 0, 1, USER, USVB, '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    /** Wall ns of each of `calls` lock or release calls, in their order. */
    static long[] calls(EnquLocktable t, int calls) {
        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "TURN", "K1")};
        long[] ns = new long[calls];
        for (int c = 0; c < calls; c++) {
            long t0 = System.nanoTime();
            int rc = op(t, c % 2 == 0 ? '1' : '2', g);
            ns[c] = System.nanoTime() - t0;
            if (rc != 0) throw new IllegalStateException("lock call answered " + rc);
        }
        return ns;
    }

    static void print(String what, long[] ns) {
        long[] s = ns.clone();
        Arrays.sort(s);
        System.out.printf("%s: %,d calls, median %.3f ms, 99%% %.3f ms, longest %.3f ms%n", what, s.length,
                          s[s.length / 2] / 1e6, s[s.length * 99 / 100] / 1e6, s[s.length - 1] / 1e6);
    }

    public static void main(String[] args) throws InterruptedException {
        int n = Integer.parseInt(args[0]), listers = Integer.parseInt(args[1]), c = Integer.parseInt(args[2]);
        EnquLocktable t = new EnquLocktable();
        t.orvargv(Arrays.copyOfRange(args, 3, args.length));
        for (int i = 0; i < n; i += 39) {
            EnquLocktableGranule[] g = new EnquLocktableGranule[Math.min(39, n - i)];
            for (int j = 0; j < g.length; j++) g[j] = new EnquLocktableGranule("E", "LISTED", "KEY" + (i + j));
            if (op(t, '1', g) != 0) throw new IllegalStateException("filling the table failed");
        }
        print("alone", calls(t, c));
        boolean[] stop = {false};
        // The calls start once every listing thread has listed once (warm).
        CountDownLatch going = new CountDownLatch(listers);
        long[] listings = new long[listers];
        Thread[] th = new Thread[listers];
        for (int k = 0; k < listers; k++) {
            final int id = k;
            th[k] = new Thread(() -> {
                EnquLocktable own = new EnquLocktable();
                own.setLineSink(l -> { });
                for (;;) {
                    synchronized (stop) {
                        if (stop[0]) return;
                    }
                    own.list("", "", "LISTED", "");
                    if (listings[id]++ == 0) going.countDown();
                }
            });
            th[k].start();
        }
        going.await();
        long[] beside = calls(t, c);
        synchronized (stop) { stop[0] = true; }
        for (Thread x : th) x.join();
        print("beside " + listers + " listing threads (" + Arrays.stream(listings).sum() + " listings of " + n
              + " lines)", beside);
    }
}
