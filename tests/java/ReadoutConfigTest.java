package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.Test;

/** jEnquLocktableGetConfig in a JVM of its own, and jEnquLocktableProperties. */
class ReadoutConfigTest {
    @Test
    void fifteenPairsInOrderThenTheWorkingDirectory() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = DUMMY\nenque/delay_max = 17\n");
            c.run(ReadoutChild.class, "", "config", pf, "tr=1");
            assertEquals(0, c.exitCode, c.stderr);
            assertEquals("0", c.value("rc"));
            List<String[]> pairs = c.stdout.lines().filter(l -> l.startsWith("pair "))
                    .map(l -> l.substring(5).split("\t", -1)).toList();
            String[] names = pairs.stream().map(p -> p[0]).toArray(String[]::new);
            assertArrayEquals(new String[] {"ORVSYSTEM", "ORVSYSTEMNAME", "ORVPROFILE", "ORVPROFILE_IN_EFFECT",
                    "ORVLOCALHOST", "ORVLOCALHOSTFULL", "ORVLOCALHOST", "DIR_HOME", "DIR_PROFILE", "rdisp/TRACE",
                    "enque/process_location", "enque/delay_max", "enque/deque_wait_answer", "enque/serverhost",
                    "enque/serverinst", "current_working_directory"}, names, c.stdout);
            assertEquals(String.format("%02d", c.sysnr), pairs.get(0)[1]);
            assertEquals(pf.substring(3), pairs.get(2)[1]);
            assertEquals(pairs.get(4)[1], pairs.get(6)[1]);
            assertEquals("1", pairs.get(9)[1]);
            assertEquals("DUMMY", pairs.get(10)[1]);
            assertEquals("17", pairs.get(11)[1]);
            // A parameter without a value is sent with an empty one.
            assertEquals("", pairs.get(13)[1]);
            assertEquals(c.dir.toRealPath().toString(), pairs.get(15)[1]);
        }
    }

    @Test
    void propertiesSendTheGranuleCapacityAndSevenZeros() {
        EnquLocktable t = new EnquLocktable();
        assertEquals(0, t.properties());
        assertArrayEquals(new int[] {40, 0, 0, 0, 0, 0, 0, 0}, t.properties);
    }
}
