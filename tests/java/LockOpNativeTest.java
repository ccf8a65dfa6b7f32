package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The lock-operation native and the client's validation, run in a JVM of its
 * own on the DUMMY location with the developer trace at level 2.
 */
class LockOpNativeTest {
    static final String USER = "U".repeat(58);
    static final String USVB = "V".repeat(58);
    static final String GRA = "E^TAB1^KEY1";

    /** One case: the fields of an operation line, its return code, its trace line. */
    record Case(String what, String line, int rc, String traced) {}

    static String line(String opcode, String user, String usvb, String ustp, String client, String uname, String tcode,
                       String obj, String granules) {
        return String.join("\t", opcode, "0", "1", user, usvb, ustp, client, uname, tcode, obj, granules);
    }

    static String lock(String granules) {
        return line("1", USER, USVB, "2", "100", "MILLER", "TX01", "EOBJ", granules);
    }

    /** Runs the lines in one child; answers the trace, checks the codes in order. */
    static String run(List<Case> cases) throws Exception {
        StringBuilder in = new StringBuilder();
        for (Case c : cases) in.append(c.line()).append('\n');
        try (ChildJvm child = new ChildJvm()) {
            String pf = "pf=" + child.profile("enque/process_location = DUMMY\n");
            child.run(in.toString(), "ops", pf, "tr=2");
            assertEquals(0, child.exitCode, child.stderr);
            assertFalse(child.stderr.contains("WARNING in native method"), child.stderr);
            String[] rcs = child.stdout.lines().filter(l -> l.startsWith("rc=")).toArray(String[]::new);
            assertEquals(cases.size(), rcs.length, child.stdout);
            String trace = child.file("dev_eq_java");
            // Each case's line appears after the previous case's line.
            int at = 0;
            for (int i = 0; i < cases.size(); i++) {
                Case c = cases.get(i);
                assertEquals("rc=" + c.rc(), rcs[i], c.what());
                int found = trace.indexOf(c.traced(), at);
                assertTrue(found >= 0, c.what() + ": \"" + c.traced() + "\" not in the trace after " + at
                        + "\n" + trace.substring(at, Math.min(trace.length(), at + 3000)));
                at = found + c.traced().length();
            }
            return trace;
        }
    }

    @Test
    void refusalsOfTheClient() throws Exception {
        String key57 = "K".repeat(57);
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("a 57-unit owner key", line("1", key57 + "\\u0000", USVB, "2", "100", "MILLER", "TX01",
                "EOBJ", GRA), 8, "*** ERROR => Invalid parameter length: User = " + key57 + " [enxxhead"));
        cases.add(new Case("a 57-unit update key", line("2", USER, key57 + "\\u0000", "2", "100", "MILLER", "TX01",
                "EOBJ", GRA), 8, "*** ERROR => Invalid parameter length: UserVB = " + key57 + " [enxxhead"));
        cases.add(new Case("missing owner", line("1", "<null>", USVB, "2", "100", "MILLER", "TX01", "EOBJ", GRA), 4,
                "***LOG GE1=> 1 USER [enxxhead"));
        cases.add(new Case("missing update owner", line("2", USER, "<null>", "2", "100", "MILLER", "TX01", "EOBJ",
                GRA), 4, "***LOG GE1=> 2 USVB [enxxhead"));
        cases.add(new Case("release-all without owner", line("3", "<null>", USVB, "2", "<null>", "<null>", "<null>",
                "<null>", "<null>"), 4, "***LOG GE1=> 3 USER [enxxhead"));
        cases.add(new Case("bad granule mode", lock("Q^TAB1^KEY1"), 8,
                "*** ERROR => Invalid parameter value: Gra[0].Mode = Q [enxxhead"));
        cases.add(new Case("unknown opcode", line("K", USER, USVB, "2", "100", "MILLER", "TX01", "EOBJ", GRA), 4,
                "***LOG GE6=> K [enxxhead"));
        cases.add(new Case("a non-ASCII opcode", line("\\u0131", USER, USVB, "2", "100", "MILLER", "TX01", "EOBJ",
                GRA), 4, "***LOG GE6=> \uFFFD [enxxhead"));
        cases.add(new Case("'1' without transaction code", line("1", USER, USVB, "2", "100", "MILLER", "<null>",
                "EOBJ", GRA), 8, "*** ERROR => Missing parameter: Tcode [enxxhead"));
        cases.add(new Case("'1' without client", line("1", USER, USVB, "2", "<null>", "MILLER", "TX01", "EOBJ", GRA),
                8, "*** ERROR => Missing parameter: Client [enxxhead"));
        cases.add(new Case("'1' without user name", line("1", USER, USVB, "2", "100", "<null>", "TX01", "EOBJ",
                GRA), 8, "*** ERROR => Missing parameter: Uname [enxxhead"));
        cases.add(new Case("client cut by a NUL", line("1", USER, USVB, "2", "1\\u0000", "MILLER", "TX01", "EOBJ",
                GRA), 8, "*** ERROR => Invalid parameter length: Client = 1 [enxxhead"));
        cases.add(new Case("user name cut by a NUL", line("1", USER, USVB, "2", "100", "MIL\\u0000LER", "TX01", "EOBJ",
                GRA), 8, "*** ERROR => Invalid parameter length: Uname = MIL [enxxhead"));
        cases.add(new Case("transaction code ending in a NUL", line("1", USER, USVB, "2", "100", "MILLER",
                "T".repeat(19) + "\\u0000", "EOBJ", GRA), 8,
                "*** ERROR => Invalid parameter length: Tcode = " + "T".repeat(19) + " [enxxhead"));
        cases.add(new Case("object cut by a NUL", line("2", USER, USVB, "2", "100", "MILLER", "TX01", "EO\\u0000BJ",
                GRA), 8, "*** ERROR => Invalid parameter length: Objname = EO [enxxhead"));
        cases.add(new Case("granule name cut by a NUL", lock("E^TA\\u0000B1^KEY1"), 8,
                "*** ERROR => Invalid parameter length: Name = TA [enxxhead"));
        cases.add(new Case("granule argument with a NUL after nine units", lock("E^TAB1^KEY1KEY1K\\u0000EY"), 8,
                "*** ERROR => Invalid parameter length: Arg = KEY1KEY1K [enxxhead"));
        cases.add(new Case("granule argument starting with a NUL", lock("E^TAB1^\\u0000KEY1"), 8,
                "*** ERROR => Missing parameter: Arg [enxxhead"));
        cases.add(new Case("'1' without object", line("1", USER, USVB, "2", "100", "MILLER", "TX01", "<null>", GRA),
                8, "*** ERROR => Missing parameter: Objname [enxxhead"));
        cases.add(new Case("bad user type", line("1", USER, USVB, "4", "100", "MILLER", "TX01", "EOBJ", GRA), 8,
                "*** ERROR => Invalid parameter value: UserType = 4 [enxxhead"));
        cases.add(new Case("granule without name", lock("E^<null>^KEY1"), 8,
                "*** ERROR => Missing parameter: Name [enxxhead"));
        cases.add(new Case("granule without argument", lock("E^TAB1^<null>"), 8,
                "*** ERROR => Missing parameter: Arg [enxxhead"));
        cases.add(new Case("null granule array", lock("<null>"), 8,
                "*** ERROR => Invalid parameter values: GraArrayLength = 0, GraArray = "));
        cases.add(new Case("only null granules", lock("<null>|<null>"), 8,
                "*** ERROR => Invalid parameter values: GraArrayLength = 0, GraArray = "));
        cases.add(new Case("listing with two granules", line("Q", USER, USVB, "2", "100", "MILLER", "TX01", "EOBJ",
                GRA + "|" + GRA), 4, "QEOBJ"));
        cases.add(new Case("40 granules", lock("<many:40>"), 4,
                "*** ERROR => jEnquILocktableOp: too many java granules 40. max jgra_nr = 40"));
        run(cases);
    }

    @Test
    void granulesReachTheClient() throws Exception {
        String lock = "\uD83D\uDD12";
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("39 granules", lock("<many:39>"), 0, "...Granule 38: TAB38"));
        cases.add(new Case("39 granules counted", lock("<many:39>"), 0, ", 39, "));
        cases.add(new Case("null elements packed", lock("<null>|E^TAB1^KEY1|<null>|X^TAB2^KEY2"), 0,
                "...Granule 1: TAB2" + " ".repeat(26) + " X, KEY2"));
        cases.add(new Case("a supplementary character as its pair", lock("E^TAB1^x" + "\\uD83D\\uDD12" + "y"), 0,
                "...Granule 0: TAB1" + " ".repeat(26) + " E, x" + lock + "y" + " ".repeat(146) + "\n"));
        cases.add(new Case("a pair that does not fit is cut whole", lock("E^TAB1^" + "a".repeat(149)
                + "\\uD83D\\uDD12"), 0, " E, " + "a".repeat(149) + " \n"));
        cases.add(new Case("a longer owner key is cut to 58", line("1", USER + "XYZ", USVB, "2", "100", "MILLER",
                "TX01", "EOBJ", GRA), 0, "...User = " + USER + "\n"));
        cases.add(new Case("short fields are blank-padded", line("1", USER, USVB, " ", "1", "M", "T", "O", GRA), 0,
                "Uname: M" + " ".repeat(11) + " Mand: 1   Tcode: T" + " ".repeat(19) + "\n"));
        cases.add(new Case("a NUL cut off with the units past the width", line("1", USER, USVB, " ", "100\\u0000",
                "MILLER", "TX01", "EOBJ", GRA), 0, "Uname: MILLER" + " ".repeat(6) + " Mand: 100 Tcode: TX01"));
        cases.add(new Case("release-all reads no granules", line("3", USER, USVB, "2", "<null>", "<null>", "<null>",
                "<null>", "<null>"), 0, "EnCcEnque3(3, 0, "));
        run(cases);
    }
}
