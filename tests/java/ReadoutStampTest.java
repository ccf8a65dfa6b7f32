package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * jEnquLocktableGetStamp on the local lock table of a system of its own, and
 * from a standalone enqueue server.
 */
class ReadoutStampTest {
    static long[] parse(String s) {
        String[] f = s.replaceAll("[\\[\\],]", "").trim().split("\\s+");
        long[] v = new long[f.length];
        for (int i = 0; i < f.length; i++) v[i] = Long.parseLong(f[i]);
        return v;
    }

    static int compare(long[] a, long[] b, int from) {
        for (int i = from; i < a.length; i++)
            if (a[i] != b[i]) return Long.compare(a[i], b[i]);
        return 0;
    }

    @Test
    void stampsGrowAndANewSecondStartsAtItsFirstStep() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            long before = System.currentTimeMillis() / 1000;
            c.run(ReadoutChild.class, "", "stamp", pf, "tr=1");
            assertEquals(0, c.exitCode, c.stderr);
            long[] s1 = parse(c.value("stamp1")), s2 = parse(c.value("stamp2")), s3 = parse(c.value("newsecond"));
            assertEquals(0, s1[0], "result of the first call");
            assertEquals(0, s2[0], "result of the second call");
            // The seconds of the stamp are the UTC time.
            long secs = s1[1] * 1000000000L + s1[2];
            assertTrue(secs >= before && secs <= before + 60, secs + " vs " + before);
            assertTrue(compare(s1, s2, 1) < 0, c.value("stamp1") + " then " + c.value("stamp2"));
            if (s1[2] == s2[2]) assertEquals(s1[3] + 2000, s2[3], "two stamps in one second");
            // The first stamp of a new second: the frame made step 0, the stamp 1000.
            assertEquals(0, s3[0]);
            assertEquals(1000, s3[3], c.value("newsecond"));
            assertTrue(compare(s2, s3, 1) < 0);
        }
    }

    /**
     * Over REMOTESA the stamps come from the server, and its answers, which
     * have no room for the statistics block the request did not carry, write
     * no error line into the server's trace.
     */
    @Test
    void remoteStampsLeaveNoErrorLineInTheServersTrace() throws Exception {
        try (ChildJvm c = new ChildJvm(); EnqueueServer srv = new EnqueueServer(c, "enque/table_size = 600\n")) {
            String pf = "pf=" + c.profile(srv.clientProfile() + "ORVSYSTEMNAME = TST\n");
            c.run(ReadoutChild.class, "", "stamp", pf, "tr=1");
            assertEquals(0, c.exitCode, c.stderr);
            long[] s1 = parse(c.value("stamp1")), s2 = parse(c.value("stamp2")), s3 = parse(c.value("newsecond"));
            assertEquals(0, s1[0] + s2[0] + s3[0], "results of the three calls");
            assertTrue(compare(s1, s2, 1) < 0 && compare(s2, s3, 1) < 0, c.stdout);
            List<String> errors = srv.trace().lines().filter(l -> l.contains("ERROR")).toList();
            assertEquals(List.of(), errors);
        }
    }
}
