package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** The eight clock natives in this JVM. */
class ReadoutClockTest {
    final EnquLocktable t = new EnquLocktable();

    @Test
    void stampsAndDifferencesAcrossTheWrap() {
        assertEquals(0, t.perfInit());
        long s = t.perfStampUs();
        assertTrue(s >= 0 && s <= 0xFFFFFFFFL, "a zero-extended 32-bit stamp: " + s);
        long d = t.perfDeltaUs(s);
        assertTrue(d >= 0 && d < 60_000_000L, "delta " + d);
        // Only the low 32 bits of a stamp count; the difference wraps at 2^32.
        long[][] cases = {{0xFFFFFFF0L, 0x10L, 32}, {0x1_FFFFFFF0L, 0x10L, 32}, {5, 5, 0}, {0, 0xFFFFFFFFL, 0xFFFFFFFFL},
                {0x10L, 0xFFFFFFF0L, 0xFFFFFFE0L}, {1, 0, 0xFFFFFFFFL}};
        for (long[] c : cases) assertEquals(c[2], t.perfDelta2Us(c[0], c[1]), c[0] + " -> " + c[1]);
    }

    @Test
    void elapsedIsTheTimeOfDayInMicroseconds() {
        long before = System.currentTimeMillis() * 1000;
        long e = t.perfElapsed();
        long after = System.currentTimeMillis() * 1000;
        // Far beyond 32 bits: seconds times a million.
        assertTrue(e >= before - 2000 && e <= after + 2000, before + " <= " + e + " <= " + after);
    }

    @Test
    void timingsOfTheLastNative() {
        t.getOwnerId(0);
        long call = t.perfLastCall(), up = t.perfLastUpCall(), enq = t.perfLastEnq();
        assertTrue(up >= 0 && call >= up, "call " + call + ", upcalls " + up);
        assertEquals(0, enq, "no lock request in the owner-id native");
    }
}
