package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipalLookupService;

import org.junit.jupiter.api.Test;

/** The start-up native in a JVM of its own, in a temporary working directory. */
class StartupNativeTest {
    private static String block(String... args) {
        StringBuilder b = new StringBuilder("*** lktabnat initialization jEnquLocktableOrvargv(...) ***\n");
        b.append("argv[0] =  \n");
        for (int i = 0; i < args.length; i++) b.append("argv[").append(i + 1).append("] = ").append(args[i]).append('\n');
        return b.append("find more traces in dev_eq_java\n").toString();
    }

    @Test
    void argumentsGoToTheLogAndStandardOutputOnce() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            String pf = "pf=" + c.profile("enque/process_location = DUMMY\n");
            // "é=1" is four bytes of UTF-8: three units and one blank; U+1F512 is
            // six bytes of modified UTF-8: its pair and four blanks.
            c.run("", "orvargv", pf, "tr=1", "\u00e9=1", "k=\uD83D\uDD12");
            assertEquals(0, c.exitCode, c.stderr);
            String expected = block(pf, "tr=1", "\u00e9=1 ", "k=\uD83D\uDD12    ");
            assertEquals(expected, c.file("lktabnat.log"));
            assertTrue(c.stdout.contains(expected), c.stdout);
            // The second call returns 0 and changes nothing: one block only.
            assertTrue(c.stdout.endsWith("RESULT 0 0\n"), c.stdout);
            assertEquals(c.stdout.indexOf("*** lktabnat"), c.stdout.lastIndexOf("*** lktabnat"));
            assertFalse(c.stdout.contains("tr=3"));
            String trace = c.file("dev_eq_java");
            assertNotNull(trace, "the developer trace is opened in the working directory");
            assertFalse(c.stderr.contains("WARNING in native method"), c.stderr);
        }
    }

    @Test
    void traceOpensBeforeTheOwnerKeysAreMade() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            c.run("", "orvargv", "tr=3");
            assertEquals(0, c.exitCode, c.stderr);
            String trace = c.file("dev_eq_java");
            assertNotNull(trace);
            int free = trace.indexOf("jEnquLocktableOrvargv: free array\n");
            int dia = trace.indexOf("New Enq-Owner (dia): ");
            int upd = trace.indexOf("New Enq-Owner (upd): ", dia);
            int ret = trace.indexOf("jEnquLocktableOrvargv: return\n");
            assertTrue(free >= 0 && dia > free && upd > dia && ret > upd, trace);
            String key = trace.substring(dia + 21, trace.indexOf('\n', dia));
            assertEquals(58, key.length(), key);
        }
    }

    @Test
    void emptyArrayStillWritesTheLog() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            c.run("", "orvargv");
            assertEquals(0, c.exitCode, c.stderr);
            assertEquals(block(), c.file("lktabnat.log"));
            assertTrue(c.stdout.endsWith("RESULT 0 0\n"), c.stdout);
        }
    }

    @Test
    void nullArraySkipsTheCommandLineButReadsTheProfile() throws Exception {
        try (ChildJvm c = new ChildJvm()) {
            c.run("", "orvargv-null", "tr=2");
            assertEquals(0, c.exitCode, c.stderr);
            assertEquals("RESULT 0 0\n", c.stdout);
            assertNull(c.file("lktabnat.log"));
            assertNull(c.file("dev_eq_java"));
            // Reading ORVSYSTEM completed the profile without a command line.
            assertTrue(c.stderr.contains("orvparam: orvargv( argc, argv) has not been called."), c.stderr);
        }
    }

    /**
     * The log and the developer trace hold the process's arguments and the
     * keys and owners it traces: a file others may write at their names, or
     * (as root) one of a user outside the process's group, is left as it is,
     * and standard error names it.
     */
    @Test
    void anotherUsersFileAtTheLogsNamesIsLeftAsItIs() throws Exception {
        boolean root = "root".equals(System.getProperty("user.name"));
        for (String kind : root ? new String[] {"o+w", "nobody"} : new String[] {"o+w"}) {
            try (ChildJvm c = new ChildJvm()) {
                for (String name : new String[] {"lktabnat.log", "dev_eq_java"}) {
                    Path f = c.dir.resolve(name);
                    Files.writeString(f, "precious");
                    if (kind.equals("nobody")) {
                        UserPrincipalLookupService users = f.getFileSystem().getUserPrincipalLookupService();
                        Files.setOwner(f, users.lookupPrincipalByName("nobody"));
                        Files.getFileAttributeView(f, java.nio.file.attribute.PosixFileAttributeView.class)
                                .setGroup(users.lookupPrincipalByGroupName("nogroup"));
                        Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rw-------"));
                    } else {
                        Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rw-rw-rw-"));
                    }
                }
                c.run("", "orvargv", "tr=3");
                assertEquals(0, c.exitCode, c.stderr);
                assertEquals("precious", c.file("lktabnat.log"), kind);
                assertEquals("precious", c.file("dev_eq_java"), kind);
                String why = kind.equals("nobody") ? "a file of a user outside the process's group"
                                                   : "a file others may write";
                assertTrue(c.stderr.contains("lktabnat.log not written: " + why), c.stderr);
                assertTrue(c.stderr.contains("CTrcOpen: fopen dev_eq_java (" + why + ")"), c.stderr);
            }
        }
    }
}
