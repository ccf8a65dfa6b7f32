package com.orv.kx.krn.enqu;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * Runs {@link NativeChild} in a JVM of its own whose working directory is a
 * fresh temporary folder: the start-up native works once per process and writes
 * "lktabnat.log" and "dev_eq_java" into the working directory.
 */
final class ChildJvm implements AutoCloseable {
    final Path dir;
    String stdout = "";
    String stderr = "";
    int exitCode = -1;

    ChildJvm() throws IOException {
        dir = Files.createTempDirectory("lkjni");
    }

    /** Runs the child with the given arguments, feeding it the input text. */
    ChildJvm run(String input, String... args) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> cmd = new ArrayList<>(List.of(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("lk.libdir"),
                "-cp", System.getProperty("lk.classpath"), NativeChild.class.getName()));
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(dir.toFile());
        // No transport-host lookup: nothing waits for a name server.
        pb.environment().put("NODNSZEVURUROZOZE", "1");
        Process p = pb.start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread to = pump(p.getInputStream(), out);
        Thread te = pump(p.getErrorStream(), err);
        try (OutputStream in = p.getOutputStream()) {
            in.write(input.getBytes(StandardCharsets.UTF_8));
        }
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new AssertionError("child JVM did not finish");
        }
        to.join();
        te.join();
        exitCode = p.exitValue();
        stdout = out.toString(StandardCharsets.UTF_8);
        stderr = err.toString(StandardCharsets.UTF_8);
        return this;
    }

    private static Thread pump(InputStream in, ByteArrayOutputStream to) {
        Thread t = new Thread(() -> {
            try {
                in.transferTo(to);
            } catch (IOException e) {
                // the child ended
            }
        });
        t.start();
        return t;
    }

    /** A file of the child's working directory as UTF-8 text, or null when absent. */
    String file(String name) throws IOException {
        Path f = dir.resolve(name);
        return Files.exists(f) ? Files.readString(f, StandardCharsets.UTF_8) : null;
    }

    /** Writes a profile into the working directory and answers its path. */
    Path profile(String text) throws IOException {
        Path f = dir.resolve("TST.PFL");
        Files.writeString(f, text, StandardCharsets.UTF_8);
        return f;
    }

    @Override
    public void close() throws IOException {
        try (Stream<Path> s = Files.walk(dir)) {
            s.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        }
    }
}
