package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** jEnquLocktableSetTrace changes what the developer trace writes. */
class ReadoutTraceTest {
    static int count(String text, String what) {
        int n = 0;
        for (int at = text.indexOf(what); at >= 0; at = text.indexOf(what, at + 1)) n++;
        return n;
    }

    @Test
    void levelTwoThenOne() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = DUMMY\n");
            c.run(ReadoutChild.class, "", "trace", pf, "tr=1");
            assertEquals(0, c.exitCode, c.stderr);
            assertEquals("0", c.value("set2"));
            assertEquals("0", c.value("set1"));
            String trace = c.file("dev_eq_java");
            // At level 1 the announcement of level 2 is not written; its return line is.
            assertFalse(trace.contains("New Trace Level: 2"), trace);
            assertEquals(1, count(trace, "jEnquLocktableSetTrace: return\n"), trace);
            // Level 2 traces the first owner-id call; level 1 not the second.
            assertTrue(trace.contains("New Trace Level: 1\n"), trace);
            assertEquals(1, count(trace, "jEnquLocktableGetOwnerId: entering\n"), trace);
            assertTrue(trace.indexOf("jEnquLocktableGetOwnerId: entering") < trace.indexOf("New Trace Level: 1"));
        }
    }
}
