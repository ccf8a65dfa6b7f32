package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import org.junit.jupiter.api.Test;

/** The library loads into a real JVM through the class's static initialiser. */
class LoadLibraryTest {
    @Test
    void classLoadsTheNativeLibrary() {
        EnquLocktable t = new EnquLocktable();
        assertNotNull(t);
    }
}
