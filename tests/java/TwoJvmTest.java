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
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Two JVMs of one system lock against each other wherever the process location
 * puts the lock table: A locks, B collides and learns who holds the granule, A
 * releases, B gets it. The location comes from the environment variable
 * LK_TWOJVM_LOCATION (one ctest entry per location):
 *
 * <pre>
 * LOCAL             the one table in this host's shared memory
 * REMOTEHA          the high-availability vendor library stand-in
 *                   (peers/havendor, found beside the library folder), whose
 *                   server side works on the table of their system
 * REMOTEHA-forward  the same stand-in forwarding every request to one
 *                   standalone enqueue server (lktabsrv)
 * REMOTESA          one standalone enqueue server over loopback
 * </pre>
 */
class TwoJvmTest {
    /** What the two JVMs are given for one process location, and the server it needs. */
    record Location(String profile, Map<String, String> env, EnqueueServer server) implements AutoCloseable {
        static Location of(String name, ChildJvm system) throws Exception {
            String remote = "ORVSYSTEMNAME = TST\n";
            return switch (name) {
                case "LOCAL" -> new Location("enque/process_location = LOCAL\nenque/table_size = 600\n", Map.of(),
                        null);
                case "REMOTEHA" -> new Location("enque/process_location = REMOTEHA\n" + remote,
                        Map.of("HPSOM_HOME", vendorDir().toString(), "HPSOM_ARGS", "enque/table_size=600"), null);
                case "REMOTEHA-forward" -> {
                    EnqueueServer srv = new EnqueueServer(system.sysnr, "enque/table_size = 600\n");
                    yield new Location("enque/process_location = REMOTEHA\n" + remote,
                            Map.of("HPSOM_HOME", vendorDir().toString(), "HPSOM_ARGS", "ORVSYSTEMNAME=TST",
                                   "HPSOM_FORWARD", "127.0.0.1:" + srv.port), srv);
                }
                case "REMOTESA" -> {
                    EnqueueServer srv = new EnqueueServer(system.sysnr, "enque/table_size = 600\n");
                    yield new Location(srv.clientProfile() + remote, Map.of(), srv);
                }
                default -> throw new IllegalArgumentException("LK_TWOJVM_LOCATION " + name);
            };
        }

        static Path vendorDir() {
            return Path.of(System.getProperty("lk.libdir")).getParent().resolve("peers").resolve("havendor");
        }

        @Override
        public void close() throws java.io.IOException {
            if (server != null) server.close();
        }
    }

    /** A child JVM that answers one line per command (see {@link TwoJvmChild}). */
    static final class Peer implements AutoCloseable {
        final Process p;
        final BufferedReader out;
        final Writer in;

        Peer(ChildJvm system, String profile, Map<String, String> env) throws Exception {
            ProcessBuilder pb = system.builder(system.command(TwoJvmChild.class, List.of(), "pf=" + profile))
                    .redirectErrorStream(true);
            pb.environment().putAll(env);
            p = pb.start();
            out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            in = new OutputStreamWriter(p.getOutputStream(), StandardCharsets.UTF_8);
        }

        /** The next answer of the child (start-up writes its arguments to standard output too). */
        String line() throws Exception {
            for (String l; (l = out.readLine()) != null; ) {
                if (l.startsWith("owner ") || l.startsWith("rc ") || l.startsWith("holders ") || l.startsWith("rows "))
                    return l;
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

    static String locationName() {
        String name = System.getenv("LK_TWOJVM_LOCATION");
        return name == null || name.isEmpty() ? "LOCAL" : name;
    }

    @Test
    void twoProcessesLockAgainstEachOther() throws Exception {
        try (ChildJvm system = new ChildJvm(); Location loc = Location.of(locationName(), system)) {
            String pf = system.profile(loc.profile()).toString();
            try (Peer a = new Peer(system, pf, loc.env()); Peer b = new Peer(system, pf, loc.env())) {
                String ownerA = a.line().substring("owner ".length()).trim();
                String ownerB = b.line().substring("owner ".length()).trim();
                assertNotEquals(ownerA, ownerB);
                assertEquals("rc 0", a.ask("lock T1 K1"));
                assertEquals("rc 2", b.ask("lock T1 K1"));
                // B learns who holds the granule.
                assertEquals("holders " + ownerA, b.ask("list T1 K1"));
                // A's own lock again cumulates; another granule is free for B.
                assertEquals("rc 0", a.ask("lock T1 K1"));
                assertEquals("rc 0", b.ask("lock T1 K2"));
                assertEquals("rc 0", a.ask("unlock T1 K1"));
                assertEquals("rc 2", b.ask("lock T1 K1"));
                assertEquals("rc 0", a.ask("unlock T1 K1"));
                assertEquals("rc 0", b.ask("lock T1 K1"));
                assertEquals("holders " + ownerB, a.ask("list T1 K1"));
                assertEquals("rc 2", a.ask("lock T1 K1"));
            }
        }
    }
}
