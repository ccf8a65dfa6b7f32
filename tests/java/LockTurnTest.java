package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/**
 * The class's one lock with several Java threads in a real JVM (under
 * -Xcheck:jni): a line sink that waits on EnquLocktable.LOCK lets no other
 * thread's listing run inside its own, and threads are served in the order
 * they asked, so a lock call never waits behind listings that asked after it.
 */
class LockTurnTest {
    /**
     * Thread A's sink waits on LOCK (which releases it) while thread B lists.
     * When both list by their turns, B waits until A's listing has returned
     * and then brings its lines; when either holds LOCK itself, B gets in and
     * its listing is refused with 4. Either way A's listing is whole and the
     * library works afterwards: a lock answers 0 and a listing brings every
     * line.
     */
    @Test
    void aSinkWaitingOnTheLockLeavesTheLibraryWhole() throws Exception {
        record Case(String location, String a, String how, String b, String order) {}
        for (Case k : List.of(new Case("LOCAL", "turn", "turn", "B RC 0 LINES 20", "yes"),
                new Case("LOCAL", "turn", "held", "B RC 4 LINES 0", "none"),
                new Case("LOCAL", "held", "turn", "B RC 4 LINES 0", "none"),
                new Case("LOCAL", "held", "held", "B RC 4 LINES 0", "none"),
                new Case("REMOTESA", "turn", "turn", "B RC 0 LINES 20", "yes"),
                new Case("REMOTESA", "turn", "held", "B RC 4 LINES 0", "none"))) {
            try (ChildJvm c = new ChildJvm();
                 EnqueueServer srv = k.location().equals("REMOTESA")
                         ? new EnqueueServer(c, "enque/table_size = 2000\n") : null) {
                String where = srv != null ? srv.clientProfile() + "ORVSYSTEMNAME = TST\n"
                        : "enque/process_location = LOCAL\nenque/table_size = 2000\n";
                c.run(LockTurnChild.class, List.of(), "", "sinkwait", k.a(), k.how(), "pf=" + c.profile(where),
                      "tr=1");
                String what = k.location() + " " + k.a() + "/" + k.how() + ": " + c.stdout + c.stderr;
                assertEquals(0, c.exitCode, what);
                Assumptions.assumeTrue(c.stdout.contains("LOCKED 20\n"), "locks cannot be set yet: " + c.stdout);
                assertTrue(c.stdout.contains("A RC 0 LINES 20\n" + k.b() + "\nB LISTED AFTER A " + k.order()
                        + "\nAFTER lockrc=0 lines=21\n"), what);
            }
        }
    }

    /**
     * Two threads list 3000 lines in a loop beside a thread that locks and
     * unlocks 200 times. A call is served after the calls that asked before
     * it: while it waits, at most the listing that runs and the one queued
     * ahead of it are served, never a listing that asked again after it.
     */
    @Test
    void aLockCallWaitsOnlyForTheListingsThatAskedBeforeIt() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 20000\n");
            c.run(LockTurnChild.class, List.of(), "", "fair", "3000", pf, "tr=0");
            assertEquals(0, c.exitCode, c.stderr);
            Assumptions.assumeTrue(c.stdout.contains("LOCKED 3000\n"), "locks cannot be set yet: " + c.stdout);
            assertTrue(c.stdout.contains("CALLS 200 RC0 200\n"), c.stdout);
            int most = Integer.parseInt(c.value("MOST"));
            assertTrue(most <= 2, "listings served while one call waited: " + c.stdout);
            Assumptions.assumeTrue(Integer.parseInt(c.value("WAITED")) > 0, "no call met a listing: " + c.stdout);
        }
    }

    /**
     * No Java thread can hang the library for the JVM or break it: a caller
     * stopped (Thread.stop) while it waits for its turn, and one of three
     * callers stopped at a random moment in each of 40 rounds, leave the next
     * call to come back within 5 s; eight threads calling the private natives
     * by reflection for 10 s, each on keys of its own, get every answer a lone
     * caller gets (no crash) and leave no lock behind.
     */
    @Test
    void noStoppedOrReflectiveCallerHangsOrBreaksTheLibrary() throws Exception {
        record Case(List<String> args, List<String> expected) {}
        for (Case k : List.of(new Case(List.of("stopwait"), List.of("LISTED 20\n", "NEXT lockrc=0 unlockrc=0\n")),
                new Case(List.of("stoprandom", "40"), List.of("ROUNDS 40 STALLED 0\n")),
                new Case(List.of("reflect", "8", "10"), List.of(" WRONG 0\n", "LEFT 0\n")))) {
            try (ChildJvm c = new ChildJvm()) {
                List<String> args = new java.util.ArrayList<>(k.args());
                args.add("pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 2000\n"));
                args.add("tr=0");
                c.run(LockTurnChild.class, List.of(), "", args.toArray(new String[0]));
                String what = k.args() + ": " + c.stdout + c.stderr;
                assertEquals(0, c.exitCode, what);
                Assumptions.assumeFalse(c.stdout.contains("LOCKED 0\n"), "locks cannot be set yet: " + c.stdout);
                for (String e : k.expected()) assertTrue(c.stdout.contains(e), what);
            }
        }
    }
}
