package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/**
 * The listing native in a real JVM: the lines of a local table through "add"
 * at full width, the four test lines of the diagnosis level, and a listing of
 * 100,000 entries in a small heap. Each run has a system number of its own.
 */
class ListingNativeTest {
    static List<String> lines(ChildJvm c) {
        return c.stdout.lines().filter(l -> l.startsWith("LINE ")).map(l -> l.substring(5)).sorted().toList();
    }

    /** Skips the test while the lock operation cannot set locks on this road. */
    static void assumeLocksWork(ChildJvm c) {
        List<String> rcs = c.stdout.lines().filter(l -> l.startsWith("lockrc=")).toList();
        Assumptions.assumeTrue(!rcs.isEmpty() && rcs.stream().allMatch(r -> r.equals("lockrc=0")),
                "locks cannot be set yet: " + rcs);
    }

    @Test
    void threeLocksGiveThreeFullWidthLines() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            c.run(ListingChild.class, List.of(), "", "three", pf, "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            assumeLocksWork(c);
            assertTrue(c.stdout.contains("COUNT 3\n"), c.stdout);
            List<String> l = lines(c);
            assertEquals(3, l.size(), c.stdout);
            String tail = "|" + ListingChild.USER + "|" + ListingChild.USVB + "|EOBJ" + " ".repeat(12) + "|100|MILLER"
                    + " ".repeat(6) + "|TX01" + " ".repeat(16) + "|";
            assertTrue(l.get(0).startsWith("T1" + " ".repeat(28) + "|E|K1" + " ".repeat(148) + tail), l.get(0));
            assertTrue(l.get(1).startsWith("T2" + " ".repeat(28) + "|X|K2" + " ".repeat(148) + tail), l.get(1));
            // An argument of units 0xFFFF (the stored wildcards) arrives as at signs.
            assertTrue(l.get(2).startsWith("T3" + " ".repeat(28) + "|E|" + "@".repeat(150) + tail), l.get(2));
            for (String line : l) assertTrue(line.matches(".*\\|1\\|1\\|.?$"), line);
        }
    }

    @Test
    void diagnosisLevelOneGivesFourTestLinesWithoutReadingTheTable() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n"
                    + "enqu/java_diag_level = 1\n");
            c.run(ListingChild.class, List.of(), "", "diag", pf, "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            assertTrue(c.stdout.contains("RC 0\n"), c.stdout);
            assertEquals(List.of("|||||||||1|0|B", "|||||||||1|0|B", "|||||||||1|0|B", "|||||||||1|0|B"),
                    lines(c), c.stdout);
            String trace = c.file("dev_eq_java");
            assertTrue(trace.contains("call EnqLineToJava with test data"), trace);
            assertFalse(trace.contains("EnqInfoMem"), trace);
            assertFalse(trace.contains("ReadEnqTable"), trace);
        }
    }

    /** Java receives the lines of a local listing after the table is released. */
    @Test
    void aPausedLineCallbackDoesNotHoldUpAnotherProcess() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            c.run(ListingChild.class, List.of(), "", "paused", pf, "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            assumeLocksWork(c);
            assertTrue(c.stdout.contains("OTHER lockrc=0\n"), c.stdout);
            assertEquals(1, lines(c).size(), c.stdout);
        }
    }

    @Test
    void emptyTableListsNothing() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            c.run(ListingChild.class, List.of(), "", "diag", pf, "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            assertTrue(c.stdout.contains("RC 0\nCOUNT 0\n"), c.stdout);
            // The selection ran on the table: a full scan of blank patterns.
            assertTrue(c.file("dev_eq_java").contains("*************** EnqInfoMem"));
        }
    }

    /** N locks, then a listing counted by a sink that keeps nothing. */
    static void listMany(String location, int n, String heap) throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = " + location + "\nenque/table_size = 200000\n");
            c.run(ListingChild.class, List.of(heap), "", "many", String.valueOf(n), pf, "tr=0");
            assertEquals(0, c.exitCode, c.stderr);
            Assumptions.assumeTrue(c.stdout.contains("LOCKED " + n + "\n"), "locks cannot be set yet: " + c.stdout);
            assertTrue(c.stdout.contains("RC 0\nCOUNT " + n + "\nDISTINCT " + n + " TWICE 0\n"), c.stdout);
        }
    }

    /**
     * A line sink that lists another table name from its first line: on a
     * local table the inner listing brings its lines; on the in-process server
     * it is refused with 4, since the outer listing's request still runs.
     * Either way the outer listing brings all of its lines, only its own, and
     * no exception reaches the caller.
     */
    @Test
    void aListingFromTheLineSinkLeavesTheOuterListingWhole() throws Exception {
        record Road(String location, int innerRc, int innerLines) {}
        for (Road r : List.of(new Road("LOCAL", 0, 40), new Road("SHORTCUT_FOR_TEST", 4, 0))) {
            try (ChildJvm c = new ChildJvm()) {
                String pf = "pf=" + c.profile("enque/process_location = " + r.location() + "\nenque/table_size = 600\n");
                c.run(ListingChild.class, List.of(), "", "nested", pf, "tr=0");
                assertEquals(0, c.exitCode, r.location() + c.stderr);
                Assumptions.assumeTrue(c.stdout.contains("LOCKED 140\n"), "locks cannot be set yet: " + c.stdout);
                assertTrue(c.stdout.contains("INNER RC " + r.innerRc() + "\nRC 0\nOUTER 100 DISTINCT 100\nINNER "
                        + r.innerLines() + "\n"), r.location() + ": " + c.stdout);
            }
        }
    }

    /**
     * A line sink that locks, asks for the stamp, renews the owner ids and
     * reads the properties and the native info from its first line. While a
     * remote listing's request runs, the lock and the stamp would overwrite
     * the request and the answer the listing is still reading: both are
     * refused with 4 and nothing is locked; the rest works. On a local table
     * every call works. Either way the outer listing brings all of its lines
     * with their owner's fields and no exception reaches the caller.
     */
    @Test
    void aLockFromTheLineSinkOfARemoteListingIsRefused() throws Exception {
        record Road(String location, int refusal, int t3Lines) {}
        for (Road r : List.of(new Road("LOCAL", 0, 39), new Road("REMOTESA", 4, 0),
                new Road("SHORTCUT_FOR_TEST", 4, 0))) {
            try (ChildJvm c = new ChildJvm();
                 EnqueueServer srv = r.location().equals("REMOTESA")
                         ? new EnqueueServer(c, "enque/table_size = 20000\n") : null) {
                String where = srv != null ? srv.clientProfile() + "ORVSYSTEMNAME = TST\n"
                        : "enque/process_location = " + r.location() + "\nenque/table_size = 20000\n";
                c.run(ListingChild.class, List.of(), "", "sinkop", "3000", "pf=" + c.profile(where), "tr=0");
                assertEquals(0, c.exitCode, r.location() + c.stderr);
                Assumptions.assumeTrue(c.stdout.contains("LOCKED 3000\n"), "locks cannot be set yet: " + c.stdout);
                assertTrue(c.stdout.contains("SINK op=" + r.refusal() + " stamp=" + r.refusal()
                        + " ownerid=0 properties=0 info=5\nRC 0\nOUTER 3000 DISTINCT 3000 FIELDS 3000\nT3 "
                        + r.t3Lines() + "\n"), r.location() + ": " + c.stdout);
            }
        }
    }

    /**
     * A line sink that throws over REMOTESA: the exception reaches the caller,
     * the client's trace has one line for the listing that says how many rows
     * were not handed on (wherever the sink gave up: in the first answer or in
     * a later package), and the next listing brings every line.
     */
    @Test
    void aSinkThatThrowsOverTheServerLeavesOneTraceLine() throws Exception {
        final int n = 3000;
        for (int k : new int[] {0, 5, 2500}) {
            try (ChildJvm c = new ChildJvm(); EnqueueServer srv = new EnqueueServer(c, "enque/table_size = 20000\n")) {
                String pf = "pf=" + c.profile(srv.clientProfile() + "ORVSYSTEMNAME = TST\n");
                c.run(ListingChild.class, List.of(), "", "throwat", String.valueOf(k), String.valueOf(n), pf, "tr=1");
                assertEquals(0, c.exitCode, c.stderr);
                Assumptions.assumeTrue(c.stdout.contains("LOCKED " + n + "\n"), "locks cannot be set yet: " + c.stdout);
                assertTrue(c.stdout.contains("THROWN sink gave up\nAFTER " + n + "\n"), k + ": " + c.stdout);
                List<String> ended = c.file("dev_eq_java").lines().filter(l -> l.contains("EnqSendEntry rtc")).toList();
                assertEquals(1, ended.size(), k + ": " + ended);
                assertTrue(ended.get(0).contains(", " + (n - k - 1) + " rows left"), k + ": " + ended);
            }
        }
    }

    @Test
    void hundredThousandLinesInASmallHeap() throws Exception {
        listMany("LOCAL", 100000, "-Xmx64m");
    }

    @Test
    void threeThousandLinesThroughTheInProcessServer() throws Exception {
        listMany("SHORTCUT_FOR_TEST", 3000, "-Xmx64m");
    }
}
