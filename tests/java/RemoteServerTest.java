package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Two JVMs and one standalone enqueue server (lktabsrv) over loopback, reached
 * directly (REMOTESA) or through the forwarding vendor library stand-in
 * (REMOTEHA-forward): a listing longer than one answer, and a server that dies
 * under the running JVMs and comes back.
 */
class RemoteServerTest {
    static final String SETTINGS = "enque/table_size = 8192\n";

    /** A test run once for each location that reaches the server. */
    @Target(ElementType.METHOD)
    @Retention(RetentionPolicy.RUNTIME)
    @ParameterizedTest
    @ValueSource(strings = {"REMOTESA", "REMOTEHA-forward"})
    @interface ServerLocations {}

    @ServerLocations
    void listingOfThousandsOfEntriesArrivesInPackagesEveryRowOnce(String where) throws Exception {
        TwoJvmTest.withTwoJvms(where, SETTINGS, (loc, a, b) -> {
            assertEquals("rc 0", a.ask("fill MANY 3000"));
            assertEquals("rc 0", b.ask("lock OTHER K1"));
            // Only the table asked for, each of its rows once.
            assertEquals("rows 3000 distinct 3000 rc 0", b.ask("count MANY"));
            assertEquals("rows 1 distinct 1 rc 0", a.ask("count OTHER"));
            // The first answer held part of the rows; the rest came as snapshot packages.
            long packages = loc.server().trace().lines().filter(l -> l.contains("GetSnapshotPck returning with 0"))
                    .count();
            assertTrue(packages >= 2, "snapshot packages handed out: " + packages);
        });
    }

    @ServerLocations
    void clientsGetEightWhileTheServerIsDownAndWorkAfterItIsBack(String where) throws Exception {
        TwoJvmTest.withTwoJvms(where, SETTINGS, (loc, a, b) -> {
            assertEquals("rc 0", a.ask("lock T1 K1"));
            assertEquals("rc 2", b.ask("lock T1 K1"));
            loc.server().kill();
            assertEquals("rc 8", a.ask("lock T1 K2"));
            assertEquals("rc 8", b.ask("unlock T1 K1"));
            // The listing native does not report a failed request: no lines.
            assertEquals("holders ", b.ask("list T1 K1"));
            // Still down: the next request fails again rather than waits.
            assertEquals("rc 8", a.ask("lock T1 K2"));
            loc.server().restart();
            assertEquals("rc 0", a.ask("lock T1 K3"));
            assertEquals("rc 2", b.ask("lock T1 K3"));
            assertEquals("holders " + a.owner, b.ask("list T1 K3"));
            assertEquals("rc 0", a.ask("unlock T1 K3"));
            assertEquals("rc 0", b.ask("lock T1 K3"));
        });
    }
}
