package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * 'J' renews the local table's enqueue id; the client's next lock request finds
 * the new id in its answer and goes through the enqueue-id check's reset path.
 */
class ReadoutEnqIdTest {
    static int after(String trace, String what, int from) {
        int at = trace.indexOf(what, from);
        assertTrue(at >= 0, "\"" + what + "\" not traced after " + from);
        return at;
    }

    @Test
    void newEnqIdThenLockResetsAllTransactions() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            c.run(ReadoutChild.class, "", "enqid", pf, "tr=1");
            assertEquals(0, c.exitCode, c.stderr);
            assertEquals("0", c.value("lock1"));
            // Without an area for the id the client answers 8 after the table made it.
            assertEquals("8", c.value("setid"));
            assertEquals("0", c.value("lock2"));
            String trace = c.file("dev_eq_java");
            int at = after(trace, "EnqId inscribed into initial ObjShMem", 0);
            at = after(trace, "EnqId: ********  NEW ENQID  CREATED IN ENQTAB !!!  ********:", at);
            at = after(trace, "*** WARNING: EnqId_EN_ObjShMem_Check: incoming EnqId checked NON-identical", at);
            at = after(trace, "auth Id non-identical to ObjShMem", at);
            at = after(trace, "***LOG GHA=>", at);
            at = after(trace, "EnqId change, transaction resets expected !", at);
            at = after(trace, "*** WARNING: EnqId_EN_ResetHandler: Call_ResetAllTransactions", at);
        }
    }
}
