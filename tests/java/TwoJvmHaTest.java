package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Two JVMs on the REMOTEHA location lock against each other through the
 * high-availability vendor library stand-in (peers/havendor, found beside the
 * library folder), whose server side works on the table of their system.
 */
class TwoJvmHaTest {
    /** A child JVM that answers one line per command (see {@link TwoJvmChild}). */
    static final class Peer implements AutoCloseable {
        final Process p;
        final BufferedReader out;
        final Writer in;

        Peer(ChildJvm system, String profile) throws Exception {
            ProcessBuilder pb = system.builder(system.command(TwoJvmChild.class, List.of(), "pf=" + profile))
                    .redirectErrorStream(true);
            Path vendor = Path.of(System.getProperty("lk.libdir")).getParent().resolve("peers").resolve("havendor");
            pb.environment().put("HPSOM_HOME", vendor.toString());
            pb.environment().put("HPSOM_ARGS", "enque/table_size=600");
            p = pb.start();
            out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            in = new OutputStreamWriter(p.getOutputStream(), StandardCharsets.UTF_8);
        }

        String line() throws Exception {
            for (String l; (l = out.readLine()) != null; ) {
                if (l.startsWith("owner ") || l.startsWith("rc ") || l.startsWith("holders ")) return l;
                if (l.startsWith("unknown") || l.contains("WARNING in native method")) throw new AssertionError(l);
            }
            throw new AssertionError("child ended");
        }

        String ask(String command) throws Exception {
            in.write(command + "\n");
            in.flush();
            return line();
        }

        @Override
        public void close() throws java.io.IOException {
            in.close();
            try {
                if (!p.waitFor(60, TimeUnit.SECONDS)) p.destroyForcibly();
            } catch (InterruptedException e) {
                p.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    @Test
    void twoProcessesCollideThroughTheVendorLibrary() throws Exception {
        try (ChildJvm system = new ChildJvm()) {
            String pf = system.profile("enque/process_location = REMOTEHA\nORVSYSTEMNAME = TST\n").toString();
            try (Peer a = new Peer(system, pf); Peer b = new Peer(system, pf)) {
                String ownerA = a.line().substring("owner ".length()).trim();
                String ownerB = b.line().substring("owner ".length()).trim();
                assertNotEquals(ownerA, ownerB);
                assertEquals("rc 0", a.ask("lock T1 K1"));
                assertEquals("rc 2", b.ask("lock T1 K1"));
                assertEquals("holders " + ownerA, b.ask("list T1 K1"));
                assertEquals("rc 0", b.ask("lock T1 K2"));
                assertEquals("rc 0", a.ask("unlock T1 K1"));
                assertEquals("rc 0", b.ask("lock T1 K1"));
                assertEquals("rc 2", a.ask("lock T1 K1"));
                assertEquals("holders " + ownerB, a.ask("list T1 K1"));
            }
        }
    }
}
