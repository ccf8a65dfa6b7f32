package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/**
 * The library serves an application's own class of its name, which declares
 * only the natives and their call-backs (tests/java/ownclass, compiled apart
 * from the project's class and alone on its child JVM's class path), as it
 * serves the project's class: the same answers and call-backs on the road of
 * start-up, lock, listing, release and readouts; the trace names the monitor
 * the natives run under, which is not the class object (OwnClassMonitor).
 */
class OwnClassTest {
    /** The road of OwnClassRoad (tests/java/ownclass) through the project's class, its call-backs recorded alike. */
    public static final class ProjectRoad extends EnquLocktable {
        final List<String> received = new ArrayList<>();

        @Override
        protected void sendOwnerIDs(String dialog, String update) {
            received.add("owner ids " + dialog.length() + " " + update.length());
        }

        @Override
        protected void sendOwnerIDsStruct(int a, int b, int c, int d, int e, int f, int g, int h) {
            received.add("owner layout " + a + " " + b + " " + c + " " + d + " " + e + " " + f + " " + g + " " + h);
        }

        @Override
        protected void sendStamp(int a, int b, int c) {
            received.add("stamp");
        }

        @Override
        protected void sendProperties(int a, int b, int c, int d, int e, int f, int g, int h) {
            received.add("properties " + a + " " + b + " " + c + " " + d + " " + e + " " + f + " " + g + " " + h);
        }

        @Override
        protected void sendTypeAndStringPair(int type, String name, String value) {
            received.add("pair " + type + " " + name);
        }

        @Override
        protected void add(String name, String mode, String arg, String user, String userVB, String object,
                           String client, String userName, String tcode, int useCount, int useCountVB,
                           String backupType) {
            received.add("line " + name.trim() + " " + mode + " " + arg.trim() + " " + user.trim() + " "
                         + client + " " + userName.trim() + " " + tcode.trim() + " " + useCount + " " + useCountVB);
        }

        // The owner of OwnClassRoad, which is compiled apart and not on this class path.
        static final String USER = "OWNCLASSUSER".repeat(5).substring(0, 58);
        static final String USVB = "OWNCLASSUPDT".repeat(5).substring(0, 58);

        int op(char code) {
            EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "OWNTAB", "OWNKEY")};
            return op(code, 0, 1, USER, USVB, '3', "100", "MILLER", "TX01", "EOBJ", g);
        }

        void print(String step, int rc) {
            System.out.println(step + " " + rc + (received.isEmpty() ? "" : " " + String.join(" | ", received)));
            received.clear();
        }

        public static void main(String[] args) {
            ProjectRoad t = new ProjectRoad();
            t.print("START", t.orvargv(args));
            t.print("LOCK", t.op('1'));
            t.print("LIST", t.list("", "", "OWNTAB", ""));
            t.print("RELEASE", t.op('2'));
            t.print("LIST", t.list("", "", "OWNTAB", ""));
            t.print("STAMP", t.getStamp());
            t.print("OWNERID", t.getOwnerId(0));
            t.print("PROPERTIES", t.properties());
            t.print("INFO", t.nativeInfo(0));
        }
    }

    /** The road's lines of a child's output and the trace line on the monitor. */
    record Road(String steps, String monitor) {}

    static Road run(String main, String classPath) throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 2000\n");
            c.run(c.command(main, classPath, List.of(), pf, "tr=1"), "");
            assertEquals(0, c.exitCode, main + ": " + c.stdout + c.stderr);
            String trace = c.file("dev_eq_java");
            return new Road(c.stdout.lines().filter(l -> l.matches("[A-Z]+ -?\\d+.*"))
                                    .collect(Collectors.joining("\n", "", "\n")),
                            trace == null ? "" : trace.lines().filter(l -> l.contains("EqClassLock"))
                                    .collect(Collectors.joining("\n")));
        }
    }

    @Test
    void anOwnClassOfTheNameGetsTheAnswersOfTheProjectsClass() throws Exception {
        Road own = run("com.orv.kx.krn.enqu.OwnClassRoad", System.getProperty("lk.ownclasspath"));
        Road project = run(ProjectRoad.class.getName(), System.getProperty("lk.classpath"));
        assertTrue(project.steps().startsWith("START 0\nLOCK 0\nLIST 0 line OWNTAB E OWNKEY OWNCLASSUSER")
                   && project.steps().contains("\nRELEASE 0\nLIST 0\nSTAMP 0 stamp\n"), project.steps());
        assertEquals(project.steps(), own.steps());
        assertTrue(project.monitor().contains("the natives run under EnquLocktable.LOCK"), project.monitor());
        assertTrue(own.monitor().contains("the natives run under a monitor of the library's own"), own.monitor());
    }

    /**
     * The natives of an own class run under a monitor no application code can
     * enter, so the class's own monitor stays the application's: a line sink
     * whose helper enters synchronized (EnquLocktable.class) gets its answer;
     * and with one carrier, two virtual threads that sleep inside that monitor
     * around their calls beside eight callers all end (on the newest JDK of
     * the host with virtual threads; skipped where none has), where a caller
     * waiting for the class's monitor inside a native would keep the only
     * carrier from the sleeping holder.
     */
    @Test
    void anOwnClassKeepsItsClassMonitorToTheApplication() throws Exception {
        record Case(java.nio.file.Path jdk, List<String> options, List<String> args, String expected) {}
        java.nio.file.Path here = java.nio.file.Path.of(System.getProperty("java.home"));
        java.nio.file.Path virtual = ChildJvm.newestJava(21);
        List<Case> cases = new ArrayList<>(List.of(new Case(here, List.of(), List.of("helper"),
                "LOCK 0\nHELPER ANSWERED\nLIST 0 1\nRELEASE 0\n")));
        if (virtual != null)
            cases.add(new Case(virtual, List.of("-Djdk.virtualThreadScheduler.parallelism=1"),
                               List.of("sleepers", "2", "8", "5"), "DONE 10 OF 10\n"));
        for (Case k : cases) {
            try (ChildJvm c = new ChildJvm()) {
                List<String> a = new ArrayList<>(k.args());
                a.add("pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 2000\n"));
                a.add("tr=1");
                c.run(c.command(k.jdk(), "com.orv.kx.krn.enqu.OwnClassMonitor", System.getProperty("lk.ownclasspath"),
                                k.options(), a.toArray(new String[0])), "");
                String what = k.jdk() + " " + k.args() + ": " + c.stdout + c.stderr;
                assertEquals(0, c.exitCode, what);
                assertTrue(c.stdout.contains(k.expected()), what);
            }
        }
        Assumptions.assumeTrue(virtual != null, "no JDK with virtual threads on this host");
    }
    /**
     * An own class whose static field LOCK is null at the first native after
     * its initialisation (tests/java/ownlate): the natives keep the library's
     * monitor for good, so a lock called by thread B after the application
     * set LOCK, while thread A's owner keys are inside their call-back,
     * waits for A rather than entering beside it under LOCK; the trace says
     * LOCK was null and is not taken later. And an initialiser that starts a thread
     * calling a native, then calls one itself and sets LOCK, gets on: the
     * thread waits for the initialisation to end outside any lock of the
     * library's, and then both run under LOCK. A LOCK already set at the
     * initialiser's first native is taken then, for good: the trace names
     * that object (not the one LOCK holds later), and a native of another
     * thread waits while main holds it. A class whose initialiser called a
     * native and then failed runs its natives under the library's own
     * monitor, and the trace says why (not that the class has no field LOCK);
     * one that set LOCK before that native keeps that object as the monitor
     * after the failure: the trace names it, and a native of another thread
     * waits while main holds it. One that failed before any native has every
     * native refused, and, with no trace open yet, standard error says so
     * once.
     */
    @Test
    void aLateLockNeverLetsTwoNativesInAndAnInitialisersThreadGetsOn() throws Exception {
        String first = "the natives run under EnquLocktable.LOCK as it was at the native that fixed their monitor "
                       + "(the first that found LOCK set or the class initialised), the object of identity hash ";
        runLate(List.of(
                new LateCase("late", List.of(), "LATE WAITED\nOWNERID 0\nB 0\n",
                             "a monitor of the library's own (EnquLocktable.LOCK was null at the first native after "
                             + "the class's initialisation; a LOCK set later is not taken)"),
                new LateCase("init", List.of("-Dlk.ownlate.init=1"), "INIT 5\nTHREAD 5\nSTART 0\n",
                             "the natives run under EnquLocktable.LOCK"),
                new LateCase("set", List.of("-Dlk.ownlate.set=1"), "SET 5\nSTART 0\nHELD WAITED\nB 5\n", first),
                new LateCase("failed", List.of("-Dlk.ownlate.fail=1"), "INIT 5\nINITIALISER FAILED\nSTART 0\n",
                             "a monitor of the library's own (the class's initialisation failed: its LOCK cannot be "
                             + "read)"),
                new LateCase("failset", List.of("-Dlk.ownlate.failset=1"),
                             "INIT 5\nINITIALISER FAILED\nSTART 0\nHELD WAITED\nB 5\n", first),
                new LateCase("early", List.of("-Dlk.ownlate.early=1"), "", "")));
    }

    /**
     * A thread the initialiser started, waiting in the class's lookup while
     * the initialiser called a native and then failed, carries on with the
     * class that native found: served under the library's own monitor, and
     * nothing on standard error, whose line is for a class no native found
     * (the early failure above keeps it).
     */
    @Test
    void anInitialisersWaitingThreadIsServedAfterTheInitialiserFailed() throws Exception {
        runLate(List.of(new LateCase("waiting", List.of("-Dlk.ownlate.waiting=1", "-Dlk.ownlate.stall=20"),
                                     "INIT 5\nINITIALISER FAILED\nTHREAD 5\nSTART 0\n",
                                     "a monitor of the library's own (the class's initialisation failed: its LOCK "
                                     + "cannot be read)")));
    }

    /** What the initialiser's thread of mode callback prints: every native with a call-back served. */
    static final String CALLED_BACK = "THREAD OWNERID 0 PROPERTIES 0 CONFIG 0 STAMP 0 LOCK 0 LIST 0 RELEASE 0\n"
                                      + "RECEIVED OWNER PROPERTIES PAIR STAMP LINE\n";

    /**
     * With LOCK set and the initialiser's own native first, a thread calling
     * every native with a call-back on an instance the initialiser made is
     * served during the initialisation, inside no wait for it: the
     * initialiser that then calls a native gets on, and so does one that
     * joins the thread first. So is it for a class without a field LOCK
     * (tests/java/ownhook), whose monitor the initialiser's first native
     * fixes as well. A hung run ends at its watchdog, in seconds.
     */
    @Test
    void aCallBackNativeOfAnInitialisersThreadCompletes() throws Exception {
        String own = "a monitor of the library's own (no static Object field LOCK)";
        runLate(List.of(
                new LateCase("callback", List.of("-Dlk.ownlate.callback=native", "-Dlk.ownlate.stall=20"),
                             "INIT 0\nAGAIN 5\n" + CALLED_BACK, "the natives run under EnquLocktable.LOCK"),
                new LateCase("callback", List.of("-Dlk.ownlate.callback=join", "-Dlk.ownlate.stall=20"),
                             "INIT 0\nJOINED YES\nAGAIN 5\n" + CALLED_BACK,
                             "the natives run under EnquLocktable.LOCK"),
                new LateCase("OwnHook", "lk.ownhookpath", "callback",
                             List.of("-Dlk.ownhook.callback=native", "-Dlk.ownlate.stall=20"),
                             "INIT 0\nAGAIN 5\n" + CALLED_BACK, own),
                new LateCase("OwnHook", "lk.ownhookpath", "callback",
                             List.of("-Dlk.ownhook.callback=join", "-Dlk.ownlate.stall=20"),
                             "INIT 0\nJOINED YES\nAGAIN 5\n" + CALLED_BACK, own)));
    }

    /**
     * A granule class whose initialiser starts a thread that locks a granule
     * it made (tests/java/owngranule): the thread's native looks the granule
     * class up before it enters the natives' monitor, so it waits for the
     * initialisation there holding nothing, and the initialiser that then
     * calls a native gets on; so does one that locks a granule itself first
     * and then joins the thread, which then has nothing to look up. A hung
     * run ends at its watchdog, in seconds.
     */
    @Test
    void aGranuleClassWhoseInitialiserStartsALockingThreadGetsOn() throws Exception {
        String own = "a monitor of the library's own (no static Object field LOCK)";
        List<String> options = List.of("-Dlk.ownlate.stall=20");
        runLate(List.of(
                new LateCase("OwnGranule", "lk.owngranulepath", "native", options,
                             "START 0\nAGAIN 5\nTHREAD 0\nRELEASE 0\n", own),
                new LateCase("OwnGranule", "lk.owngranulepath", "first", options,
                             "START 0\nOWN 0\nJOINED YES\nAGAIN 5\nTHREAD 0\nRELEASE 0\n", own)));
    }

    /**
     * A mode of a driver (OwnLateLock, OwnHook or OwnGranule, on the class path the
     * property names), its JVM options, the steps it prints and the trace's
     * monitor.
     */
    record LateCase(String driver, String path, String mode, List<String> options, String expected,
                    String monitor) {
        LateCase(String mode, List<String> options, String expected, String monitor) {
            this("OwnLateLock", "lk.ownlatepath", mode, options, expected, monitor);
        }
    }

    static void runLate(List<LateCase> cases) throws Exception {
        for (LateCase k : cases) {
            try (ChildJvm c = new ChildJvm()) {
                String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 2000\n");
                c.run(c.command("com.orv.kx.krn.enqu." + k.driver(), System.getProperty(k.path()),
                                k.options(), k.mode(), pf, "tr=1"), "");
                if (k.mode().equals("early")) {
                    String what = c.stdout + c.stderr;
                    assertEquals(0, c.exitCode, what);
                    assertTrue(c.stdout.contains("INITIALISER FAILED\nINFO -1\nSTART 8\nSTAMP 0\nINFO -1\n"), what);
                    String said = "lktabnat: the class com.orv.kx.krn.enqu.EnquLocktable cannot be had (its "
                                  + "initialiser failed before any native ran): every native is refused";
                    assertEquals(1, c.stderr.split(java.util.regex.Pattern.quote(said), -1).length - 1, what);
                    continue;
                }
                String what = k.driver() + " " + k.mode() + " " + k.options() + ": " + c.stdout + c.stderr;
                assertEquals(0, c.exitCode, what);
                assertFalse(c.stderr.contains("cannot be had"), what);
                String steps = c.stdout.lines().filter(l -> l.matches("[A-Z]+ (-?\\d+|[A-Z]+)( .*)?"))
                        .collect(Collectors.joining("\n", "", "\n"));
                assertEquals(k.expected(), steps, what);
                String trace = c.file("dev_eq_java");
                // The object taken, by its identity hash where the driver printed it.
                String id = c.stdout.lines().filter(l -> l.startsWith("ID=")).map(l -> l.substring(3))
                        .findFirst().orElse("");
                assertTrue(trace != null && trace.contains("EqClassLock: the natives run under ")
                           && trace.contains(k.monitor() + id), what + "\n" + trace);
            }
        }
    }
}
