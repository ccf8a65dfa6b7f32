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
 * releases, B gets it. The location comes from the system property
 * lk.twojvm.location (one ctest entry per location; none: LOCAL):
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
        /**
         * The location `name`; a standalone server it needs is started with the
         * profile lines `serverSettings`. A client of a server gives up a
         * connect after one short attempt, so that a server that is down makes
         * requests fail rather than wait.
         */
        static Location of(String name, ChildJvm system, String serverSettings) throws Exception {
            String remote = "ORVSYSTEMNAME = TST\n";
            String connect = "enque/con_timeout = 1000\nenque/con_retries = 1\n";
            return switch (name) {
                case "LOCAL" -> new Location("enque/process_location = LOCAL\nenque/table_size = 600\n", Map.of(),
                        null);
                case "REMOTEHA" -> new Location("enque/process_location = REMOTEHA\n" + remote,
                        Map.of("HPSOM_HOME", vendorDir().toString(), "HPSOM_ARGS", "enque/table_size=600"), null);
                case "REMOTEHA-forward" -> {
                    EnqueueServer srv = new EnqueueServer(system, serverSettings);
                    yield new Location("enque/process_location = REMOTEHA\n" + remote,
                            Map.of("HPSOM_HOME", vendorDir().toString(),
                                   "HPSOM_ARGS", ("ORVSYSTEMNAME=TST\n" + connect).replace(" ", "").replace('\n', ' '),
                                   "HPSOM_FORWARD", "127.0.0.1:" + srv.port), srv);
                }
                case "REMOTESA" -> {
                    EnqueueServer srv = new EnqueueServer(system, serverSettings);
                    yield new Location(srv.clientProfile() + remote + connect, Map.of(), srv);
                }
                default -> throw new IllegalArgumentException("lk.twojvm.location " + name);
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
        final String owner;  // the update owner id

        Peer(ChildJvm system, String profile, Map<String, String> env) throws Exception {
            ProcessBuilder pb = system.builder(system.command(TwoJvmChild.class, List.of(), "pf=" + profile))
                    .redirectErrorStream(true);
            pb.environment().putAll(env);
            p = system.start(pb);
            out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            in = new OutputStreamWriter(p.getOutputStream(), StandardCharsets.UTF_8);
            owner = line().substring("owner ".length()).trim();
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

    /** The commands of a story told by two JVMs at one location. */
    interface Story {
        void run(Location loc, Peer a, Peer b) throws Exception;
    }

    /**
     * Tells `story` with two JVMs A and B of one system at location `where`; a
     * server the location needs is started with `serverSettings` and stopped
     * afterwards, also when the story fails.
     */
    static void withTwoJvms(String where, String serverSettings, Story story) throws Exception {
        try (ChildJvm system = new ChildJvm(); Location loc = Location.of(where, system, serverSettings)) {
            String pf = system.profile(loc.profile()).toString();
            try (Peer a = new Peer(system, pf, loc.env()); Peer b = new Peer(system, pf, loc.env())) {
                story.run(loc, a, b);
            }
        }
    }

    static String locationName() {
        String name = System.getProperty("lk.twojvm.location", "");
        return name.isEmpty() ? "LOCAL" : name;
    }

    @Test
    void twoProcessesLockAgainstEachOther() throws Exception {
        withTwoJvms(locationName(), "enque/table_size = 600\n", (loc, a, b) -> {
            assertNotEquals(a.owner, b.owner);
            assertEquals("rc 0", a.ask("lock T1 K1"));
            assertEquals("rc 2", b.ask("lock T1 K1"));
            // B learns who holds the granule.
            assertEquals("holders " + a.owner, b.ask("list T1 K1"));
            // A's own lock again cumulates; another granule is free for B.
            assertEquals("rc 0", a.ask("lock T1 K1"));
            assertEquals("rc 0", b.ask("lock T1 K2"));
            assertEquals("rc 0", a.ask("unlock T1 K1"));
            assertEquals("rc 2", b.ask("lock T1 K1"));
            assertEquals("rc 0", a.ask("unlock T1 K1"));
            assertEquals("rc 0", b.ask("lock T1 K1"));
            assertEquals("holders " + b.owner, a.ask("list T1 K1"));
            assertEquals("rc 2", a.ask("lock T1 K1"));
            // Through a server, each JVM reached it on one connection of its own.
            if (loc.server() != null)
                assertEquals(2, loc.server().trace().lines().filter(l -> l.contains(": accepted hdl ")).count());
        });
    }
}
