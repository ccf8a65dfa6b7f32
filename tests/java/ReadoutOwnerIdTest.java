package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.util.List;
import org.junit.jupiter.api.Test;

/** jEnquLocktableGetOwnerId with the flags 0, 1, 2 and 3: what is renewed and what is sent. */
class ReadoutOwnerIdTest {
    @Test
    void flagsRenewTheKeysAndBothKeysAndTheLayoutAreSent() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = DUMMY\n");
            c.run(ReadoutChild.class, "", "owner", pf);
            assertEquals(0, c.exitCode, c.stderr);
            List<String[]> calls = c.stdout.lines().filter(l -> l.startsWith("owner ")).map(l -> l.substring(6).split("\\|"))
                    .toList();
            assertEquals(5, calls.size(), c.stdout);
            for (String[] f : calls) {
                assertEquals("0", f[1], "result");
                assertEquals(58, f[2].length(), "dialog key " + f[2]);
                assertEquals(58, f[3].length(), "update key " + f[3]);
                assertEquals("[0, 22, 22, 2, 24, 2, 26, 32]", f[4]);
                assertNotEquals(f[2], f[3]);
            }
            String[] a = calls.get(0), b = calls.get(1), one = calls.get(2), two = calls.get(3), three = calls.get(4);
            // 0 renews nothing.
            assertEquals(a[2], b[2]);
            assertEquals(a[3], b[3]);
            // 1 renews both keys.
            assertNotEquals(b[2], one[2]);
            assertNotEquals(b[3], one[3]);
            // 2 renews the update key only.
            assertEquals(one[2], two[2]);
            assertNotEquals(one[3], two[3]);
            // 3 renews both.
            assertNotEquals(two[2], three[2]);
            assertNotEquals(two[3], three[3]);
            // The layout's parts: the system number at units 24-25.
            assertEquals(String.format("%02d", c.sysnr), three[2].substring(24, 26));
        }
    }
}
