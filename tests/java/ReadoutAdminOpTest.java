package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The administrative opcodes through jEnquLocktableOp on the local lock table
 * of a system of its own: one table of cases, opcode, result and a trace line
 * that shows the operation ran.
 */
class ReadoutAdminOpTest {
    static final String USER = "U".repeat(58);
    static final String USVB = "V".repeat(58);

    record Case(char opcode, int rc, String traced) {}

    static String line(char opcode) {
        return String.join("\t", String.valueOf(opcode), "0", "1", USER, USVB, "2", "100", "MILLER", "TX01", "EOBJ",
                "<null>");
    }

    @Test
    void everyAdministrativeOpcodeAnswersItsCode() throws Exception {
        List<Case> cases = List.of(
                new Case('-', 0, "Reset Enqueue Statistics"),
                new Case('0', 0, "OpCode:  0\n"),
                new Case('4', 0, "User: " + USER),
                new Case('B', 0, "OpCode:  B\n"),
                new Case('D', 0, "EnqDumpTables"),
                new Case('E', 0, "OpCode:  E\n"),
                // Without an area for the id the client answers 8 after the operation ran.
                new Case('G', 8, "OpCode:  G\n"),
                new Case('J', 8, "EnqId: ********  NEW ENQID  CREATED IN ENQTAB !!!  ********:"),
                new Case('N', 0, "EnqMemGetStamp"),
                new Case('O', 0, "PrepareEntriesForStatetransfer"),
                new Case('V', 0, "EnqVerify"),
                new Case('X', 0, "OpCode:  X\n"),
                new Case('x', 0, "OpCode:  x\n"),
                new Case('Y', 0, "OpCode:  Y\n"),
                new Case('y', 0, "OpCode:  y\n"),
                new Case('Z', 0, "*** Enqueue Replication Log Level = 1\n"),
                new Case('z', 0, "*** Enqueue Replication Log Level = 0\n"),
                new Case('A', 4, "***LOG GZZ=> EnqueOpMem(); Illegal OpCode A [admop"),
                new Case('C', 4, "***LOG GZZ=> EnqueOpMem(); Illegal OpCode C [admop"));
        StringBuilder in = new StringBuilder();
        for (Case c : cases) in.append(line(c.opcode())).append('\n');
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            c.run(NativeChild.class, in.toString(), "ops", pf, "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            List<String> rcs = new ArrayList<>(c.stdout.lines().filter(l -> l.startsWith("rc=")).toList());
            assertEquals(cases.size(), rcs.size(), c.stdout);
            String trace = c.file("dev_eq_java");
            int at = 0;
            for (int i = 0; i < cases.size(); i++) {
                Case k = cases.get(i);
                assertEquals("rc=" + k.rc(), rcs.get(i), "opcode " + k.opcode());
                int op = trace.indexOf("OpCode:  " + k.opcode() + "\n", at);
                assertTrue(op >= 0, "opcode " + k.opcode() + " did not reach the table");
                int found = trace.indexOf(k.traced(), op);
                assertTrue(found >= 0, "opcode " + k.opcode() + ": \"" + k.traced() + "\" not traced after its banner");
                at = op + 1;
            }
            // 'D' wrote the raw segment and one framed text dump into the working directory.
            assertTrue(java.nio.file.Files.size(c.dir.resolve("D34.SHM")) > 0, "no raw segment dump");
            String dump = c.file("ENQDUMP");
            assertTrue(dump != null && dump.startsWith("Start of Enqueue Table Dump at ")
                    && dump.contains("End of Enqueue Table Dump at "), String.valueOf(dump));
        }
    }
}
