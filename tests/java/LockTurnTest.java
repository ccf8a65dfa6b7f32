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
     * No Java thread can hang the library for the JVM: a caller stopped
     * (Thread.stop) while it waits for its turn, and one of three callers
     * stopped at a random moment in each of 40 rounds, leave the next call to
     * come back within 5 s. Thread.stop throws from JDK 20 on, where no
     * thread can be stopped so.
     */
    @Test
    void noStoppedCallerHangsTheLibrary() throws Exception {
        Assumptions.assumeTrue(Runtime.version().feature() < 20, "Thread.stop throws on this JDK");
        record Case(List<String> args, List<String> expected) {}
        for (Case k : List.of(new Case(List.of("stopwait"), List.of("LISTED 20\n", "NEXT lockrc=0 unlockrc=0\n")),
                new Case(List.of("stoprandom", "40"), List.of("ROUNDS 40 STALLED 0\n")))) {
            ChildJvm c = runLocal(k.args());
            for (String e : k.expected()) assertTrue(c.stdout.contains(e), k.args() + ": " + c.stdout + c.stderr);
        }
    }

    /**
     * Eight threads calling the private natives by reflection for 10 s, each
     * on keys of its own, get every answer a lone caller gets (no crash),
     * each at least through one round of its calls, and leave no lock behind.
     */
    @Test
    void noReflectiveCallerBreaksTheLibrary() throws Exception {
        ChildJvm c = runLocal(List.of("reflect", "8", "10"));
        String what = c.stdout + c.stderr;
        String[] calls = c.value("CALLS").split(" ");
        assertTrue(Long.parseLong(calls[0]) >= 8 * 12 && calls[1].equals("WRONG") && calls[2].equals("0"), what);
        assertTrue(c.stdout.contains("LEFT 0\n"), what);
    }

    /** Runs LockTurnChild on a local table with the arguments; the child ended with 0 and could set locks. */
    static ChildJvm runLocal(List<String> args) throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            List<String> a = new java.util.ArrayList<>(args);
            a.add("pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 2000\n"));
            a.add("tr=0");
            c.run(LockTurnChild.class, List.of(), "", a.toArray(new String[0]));
            assertEquals(0, c.exitCode, args + ": " + c.stdout + c.stderr);
            Assumptions.assumeFalse(c.stdout.contains("LOCKED 0\n"), "locks cannot be set yet: " + c.stdout);
            return c;
        }
    }

    /**
     * A thousand platform threads that each lock, list and unlock once, all
     * at once, are all served, and a hand-over of the turn wakes only the
     * thread whose turn comes: the threads wait (park or Object.wait) at most
     * ten times a call in all, where threads woken at every hand-over wait
     * some 800 times a call.
     */
    @Test
    void aThousandThreadsAreServedWithoutWakingAllAtEachTurn() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 20000\n");
            c.run(LockTurnChild.class, List.of(), "", "many", "1000", "platform", "1", pf, "tr=0");
            assertEquals(0, c.exitCode, c.stdout + c.stderr);
            assertTrue(c.stdout.contains("SERVED 1000 OF 1000\n"), c.stdout);
            assertTrue(Long.parseLong(c.value("WAITS")) <= 10 * 3 * 1000, c.stdout);
        }
    }

    /**
     * Virtual threads, on the newest JDK of the host that has them (skipped
     * where none has): a thousand that each make five rounds of lock, listing
     * and unlock are all served; and with one carrier, two that sleep inside
     * synchronized (LOCK) around their calls beside eight that call by their
     * turns all end: a caller waits for LOCK as Java code, which leaves the
     * carrier to the sleeping holder.
     */
    @Test
    void virtualThreadsAreServedAndNeverPinTheCarrier() throws Exception {
        java.nio.file.Path jdk = ChildJvm.newestJava(21);
        Assumptions.assumeTrue(jdk != null, "no JDK with virtual threads on this host");
        record Case(List<String> options, List<String> args, String expected) {}
        for (Case k : List.of(new Case(List.of(), List.of("many", "1000", "virtual", "5"), "SERVED 1000 OF 1000\n"),
                new Case(List.of("-Djdk.virtualThreadScheduler.parallelism=1"), List.of("pinned", "2", "8", "5"),
                         "DONE 10 OF 10\n"))) {
            try (ChildJvm c = new ChildJvm()) {
                List<String> a = new java.util.ArrayList<>(k.args());
                a.add("pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 20000\n"));
                a.add("tr=0");
                c.run(c.command(jdk, LockTurnChild.class.getName(), System.getProperty("lk.classpath"), k.options(),
                                a.toArray(new String[0])), "");
                String what = jdk + " " + k.args() + ": " + c.stdout + c.stderr;
                assertEquals(0, c.exitCode, what);
                assertTrue(c.stdout.contains(k.expected()), what);
            }
        }
    }
}
