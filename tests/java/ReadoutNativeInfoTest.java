package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** jEnquLocktableNativeInfo for every index, before and after start-up, in a JVM of its own. */
class ReadoutNativeInfoTest {
    @Test
    void everyIndexBeforeAndAfterStartup() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = DUMMY\n");
            c.run(ReadoutChild.class, "", "info", pf);
            assertEquals(0, c.exitCode, c.stderr);
            String[] values = c.value("before").split(" ");
            // Index 7 before start-up is the time of this very call.
            long t0 = Long.parseLong(c.value("t0")), t1 = Long.parseLong(c.value("t1"));
            long first = Integer.toUnsignedLong(Integer.parseInt(values[8].substring(2)));
            assertTrue(t0 <= first && first <= t1, first + " not in " + t0 + ".." + t1);
            String expected = "-1=-1 0=5 1=562 2=64 3=1 4=20021125 5=7000 6=1 7=" + values[8].substring(2)
                    + " 8=0 9=-1";
            assertEquals(expected, c.value("before"));
            // Start-up keeps the first-call time and reads the system number.
            assertEquals(values[8].substring(2), c.value("after7"));
            assertEquals(String.valueOf(c.sysnr), c.value("after8"));
        }
    }
}
