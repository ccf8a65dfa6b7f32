package com.orv.kx.krn.enqu;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The standalone enqueue server `lktabsrv` (beside the library) for a test: run
 * in a working directory of its own with the test's system number, on a port
 * outside the kernel's range for outgoing connections that a bind proved free
 * (so parallel tests never collide, and a restart finds it free), trace level 2 into its
 * "dev_lktabsrv". {@link #kill} stops it with SIGKILL, {@link #restart} starts it
 * again on the same port; {@link #close} stops it with SIGTERM (SIGKILL when it
 * does not end), also when the test failed, and removes its directory.
 */
final class EnqueueServer implements AutoCloseable {
    final Path dir;
    final int sysnr;
    int port;
    private final String settings;
    private final ChildJvm system;
    private Process p;

    /** Starts the server; `settings` are further profile lines (table size, ...). */
    EnqueueServer(ChildJvm system, String settings) throws IOException {
        this.dir = Files.createTempDirectory("lksrv");
        this.system = system;
        this.sysnr = system.sysnr;
        this.settings = settings;
        try {
            startOnAFreePort();
        } catch (IOException | RuntimeException e) {
            close();
            throw e;
        }
    }

    /**
     * Starts it on a port of {@link #freePort}; on another when the server still
     * finds the port in use (taken meanwhile), five tries in all.
     */
    private void startOnAFreePort() throws IOException {
        for (int attempt = 1; ; attempt++) {
            try {
                start(freePort());
                return;
            } catch (IOException e) {
                if (attempt == 5 || !String.valueOf(e.getMessage()).contains("is in use")) throw e;
            }
        }
    }

    /**
     * A port outside the kernel's range for outgoing connections, free on every
     * address as a bind shows (0, the kernel's choice, on a host whose range
     * leaves none). A restart takes the port again after the server was killed:
     * a port of that range may meanwhile be held by any program's outgoing
     * connection, even a client's own attempt to reach the port, which can
     * connect to itself there.
     */
    static int freePort() {
        int lo = 32768, hi = 60999;
        try {
            String[] r = Files.readString(Path.of("/proc/sys/net/ipv4/ip_local_port_range")).trim().split("\\s+");
            lo = Integer.parseInt(r[0]);
            hi = Integer.parseInt(r[1]);
        } catch (IOException | RuntimeException e) {
            // the usual range
        }
        int below = Math.max(0, lo - 10000), above = Math.max(0, 65535 - hi);
        Random rnd = new Random();
        for (int i = 0; i < 200 && below + above > 0; i++) {
            int n = rnd.nextInt(below + above);
            int port = n < below ? 10000 + n : hi + 1 + n - below;
            try (ServerSocket s = new ServerSocket()) {
                s.setReuseAddress(false);
                s.bind(new InetSocketAddress(port));
                return port;
            } catch (IOException taken) {
                // another one
            }
        }
        return 0;
    }

    static Path program() {
        return Path.of(System.getProperty("lk.libdir"), "lktabsrv");
    }

    /** The profile lines that point a client at this server over loopback. */
    String clientProfile() {
        return "enque/process_location = REMOTESA\nenque/encni/hostname = 127.0.0.1\nenque/encni/port = " + port
                + "\n";
    }

    private void start(int onPort) throws IOException {
        Path pf = dir.resolve("SRV.PFL");
        Files.writeString(pf, "enque/encni/port = " + onPort + "\nORVSYSTEMNAME = TST\n" + settings,
                StandardCharsets.UTF_8);
        ProcessBuilder pb = new ProcessBuilder(List.of(program().toString(), "pf=" + pf, "NR=" + sysnr, "TR=2"))
                .directory(dir.toFile())
                .redirectError(dir.resolve("stderr.txt").toFile());
        pb.environment().put("NODNSZEVURUROZOZE", "1");
        // Started through the test's system, which removes the table it makes.
        p = system.start(pb);
        BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
        String prefix = "lktabsrv: listening on port ";
        for (String l; (l = out.readLine()) != null; ) {
            if (l.startsWith(prefix)) {
                port = Integer.parseInt(l.substring(prefix.length()).trim());
                return;
            }
        }
        throw new IOException("lktabsrv did not start: " + Files.readString(dir.resolve("stderr.txt")));
    }

    /** SIGKILL: no clean-up of any kind. */
    void kill() throws InterruptedException {
        p.destroyForcibly();
        p.waitFor();
    }

    /** Starts it again on the port it had. */
    void restart() throws IOException {
        start(port);
    }

    /** The server's trace so far. */
    String trace() throws IOException {
        Path f = dir.resolve("dev_lktabsrv");
        return Files.exists(f) ? Files.readString(f, StandardCharsets.ISO_8859_1) : "";
    }

    @Override
    public void close() throws IOException {
        if (p != null && p.isAlive()) {
            p.destroy();
            try {
                if (!p.waitFor(30, TimeUnit.SECONDS)) {
                    p.destroyForcibly();
                    p.waitFor();
                }
            } catch (InterruptedException e) {
                p.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
        try (Stream<Path> s = Files.walk(dir)) {
            s.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        }
    }
}
