package com.orv.kx.krn.enqu;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * Runs a child program of the Java tests in a JVM of its own (JVM options of
 * its own, such as a small heap), in a fresh temporary working directory (the
 * start-up native works once per process and writes "lktabnat.log" and
 * "dev_eq_java" there) and with a system number of its own (90 to 98, reserved
 * by a file lock among the Java tests; the C++ tests and the benchmarks use
 * 10 to 89), so that tests running in parallel never share a lock table. On close the working
 * directory goes, and so do the objects of that system number that its child
 * JVMs made: the shared-memory segments they created, and the semaphore set and
 * named semaphores once no other program's segment of the number is left and
 * no living process outside them holds a semaphore of the set.
 */
final class ChildJvm implements AutoCloseable {
    final Path dir;
    final int sysnr;
    private final RandomAccessFile lockFile;
    private final FileLock lock;
    // Every process this object started: the creators of its objects.
    private final Set<Long> children = new HashSet<>();
    String stdout = "";
    String stderr = "";
    int exitCode = -1;

    ChildJvm() throws IOException {
        dir = Files.createTempDirectory("lkjvm");
        RandomAccessFile f = null;
        FileLock l = null;
        int n = -1;
        for (int i = 0; i < 9 && l == null; i++) {
            int cand = 90 + (int) ((ProcessHandle.current().pid() + i) % 9);
            f = new RandomAccessFile(System.getProperty("java.io.tmpdir") + "/lk_jsysnr_" + cand + ".lock", "rw");
            try {
                l = f.getChannel().tryLock();
            } catch (OverlappingFileLockException e) {
                l = null;  // held by another helper of this JVM
            }
            // A number that another program on this host uses is passed over.
            if (l != null && !objectsFree(cand)) {
                l.release();
                l = null;
            }
            if (l == null) f.close();
            else n = cand;
        }
        if (l == null) throw new IOException("no free system number for the Java tests");
        lockFile = f;
        lock = l;
        sysnr = n;
    }

    /** The command line of a child JVM running main class `main` with the arguments. */
    List<String> command(Class<?> main, List<String> jvmOptions, String... args) {
        return command(main.getName(), System.getProperty("lk.classpath"), jvmOptions, args);
    }

    /** The same for the main class named `main`, found on the class path `classPath`. */
    List<String> command(String main, String classPath, List<String> jvmOptions, String... args) {
        return command(Path.of(System.getProperty("java.home")), main, classPath, jvmOptions, args);
    }

    /** The same run by the JDK or JRE in folder `javaHome`. */
    List<String> command(Path javaHome, String main, String classPath, List<String> jvmOptions, String... args) {
        String java = javaHome.resolve("bin").resolve("java").toString();
        List<String> cmd = new ArrayList<>(List.of(java, "-Xcheck:jni"));
        cmd.addAll(jvmOptions);
        cmd.addAll(List.of("-Djava.library.path=" + System.getProperty("lk.libdir"), "-cp", classPath, main));
        cmd.addAll(List.of(args));
        return cmd;
    }

    /**
     * The Java installation of the highest feature release on this host, at
     * least `feature`, or null: this JVM's own, the one JAVA_HOME names and
     * those in /usr/lib/jvm, each known by the JAVA_VERSION of its "release"
     * file and a runnable bin/java.
     */
    static Path newestJava(int feature) {
        List<Path> homes = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"))));
        String env = System.getenv("JAVA_HOME");
        if (env != null && !env.isEmpty()) homes.add(Path.of(env));
        try (Stream<Path> s = Files.list(Path.of("/usr/lib/jvm"))) {
            s.forEach(homes::add);
        } catch (IOException e) {
            // no such folder: the others only
        }
        Path best = null;
        int bestFeature = feature - 1;
        for (Path h : homes) {
            int f = javaFeature(h);
            if (f > bestFeature) {
                best = h;
                bestFeature = f;
            }
        }
        return best;
    }

    // The feature release in the "release" file of a Java installation, or -1.
    private static int javaFeature(Path home) {
        try {
            if (!Files.isExecutable(home.resolve("bin").resolve("java"))) return -1;
            for (String line : Files.readAllLines(home.resolve("release"), StandardCharsets.UTF_8)) {
                if (!line.startsWith("JAVA_VERSION=")) continue;
                String v = line.substring("JAVA_VERSION=".length()).replace("\"", "");
                return Integer.parseInt(v.split("[.+-]")[0]);
            }
        } catch (IOException | RuntimeException e) {
            // not an installation that says its version
        }
        return -1;
    }

    /** A process builder for the command in the working directory, with this system number. */
    ProcessBuilder builder(List<String> cmd) {
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(dir.toFile());
        // No transport-host lookup: nothing waits for a name server.
        pb.environment().put("NODNSZEVURUROZOZE", "1");
        pb.environment().put("ORVSYSTEM", String.format("%02d", sysnr));
        return pb;
    }

    /** Runs {@link NativeChild} with the arguments, feeding it the input text. */
    ChildJvm run(String input, String... args) throws Exception {
        return run(NativeChild.class, List.of(), input, args);
    }

    /** Runs main class `main` with the arguments, feeding it the input text. */
    ChildJvm run(Class<?> main, String input, String... args) throws Exception {
        return run(main, List.of(), input, args);
    }

    /** Starts a process of this system (a child JVM, a server): its objects are this test's own. */
    Process start(ProcessBuilder pb) throws IOException {
        Process p = pb.start();
        children.add(p.pid());
        return p;
    }

    /** Runs main class `main` with JVM options and the arguments, feeding it the input text. */
    ChildJvm run(Class<?> main, List<String> jvmOptions, String input, String... args) throws Exception {
        return run(command(main, jvmOptions, args), input);
    }

    /** Runs the command line `cmd` (of {@link #command}), feeding it the input text. */
    ChildJvm run(List<String> cmd, String input) throws Exception {
        Process p = start(builder(cmd));
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread to = pump(p.getInputStream(), out);
        Thread te = pump(p.getErrorStream(), err);
        try (OutputStream in = p.getOutputStream()) {
            in.write(input.getBytes(StandardCharsets.UTF_8));
        }
        if (!p.waitFor(300, TimeUnit.SECONDS)) {
            // What its threads were doing, before it goes: the cause of the hang.
            String dump = threadDump(Path.of(cmd.get(0)).getParent().getParent(), p.pid());
            p.destroyForcibly();
            p.waitFor();
            to.join();
            te.join();
            throw new AssertionError("child JVM did not finish in 300 s: " + String.join(" ", cmd)
                    + "\nits standard output:\n" + out.toString(StandardCharsets.UTF_8)
                    + "\nits standard error:\n" + err.toString(StandardCharsets.UTF_8) + "\n" + dump);
        }
        to.join();
        te.join();
        exitCode = p.exitValue();
        stdout = out.toString(StandardCharsets.UTF_8);
        stderr = err.toString(StandardCharsets.UTF_8);
        // -Xcheck:jni reports a misuse of the interface as a warning only.
        if (stderr.contains("WARNING in native method")) throw new AssertionError(stderr);
        return this;
    }

    /**
     * The thread dump of the running JVM of process `pid`, taken by the jcmd
     * of its Java installation `javaHome`: the platform threads with the
     * monitors they hold and wait for (Thread.print; a carrier shows the
     * virtual thread it carries), and where the JVM has virtual threads every
     * thread, the virtual ones too (Thread.dump_to_file). Each command is
     * given 60 s; a dump that cannot be had says why.
     */
    static String threadDump(Path javaHome, long pid) {
        Path jcmd = javaHome.resolve("bin").resolve("jcmd");
        if (!Files.isExecutable(jcmd)) return "no thread dump: no " + jcmd;
        StringBuilder b = new StringBuilder("thread dump of process " + pid + " (" + jcmd + "):\n");
        Path tmp = null;
        try {
            tmp = Files.createTempDirectory("lkdump");
            b.append(jcmdOutput(tmp, List.of(jcmd.toString(), Long.toString(pid), "Thread.print")));
            if (javaFeature(javaHome) >= 21) {
                Path all = tmp.resolve("threads.txt");
                b.append(jcmdOutput(tmp, List.of(jcmd.toString(), Long.toString(pid), "Thread.dump_to_file",
                                                 "-format=text", all.toString())));
                if (Files.exists(all)) b.append(new String(Files.readAllBytes(all), StandardCharsets.UTF_8));
            }
        } catch (IOException | InterruptedException e) {
            b.append("no thread dump: ").append(e);
        } finally {
            if (tmp != null) {
                try (Stream<Path> s = Files.walk(tmp)) {
                    s.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
                } catch (IOException e) {
                    // a temporary folder left
                }
            }
        }
        return b.toString();
    }

    // The output of a jcmd command (through a file: a hung attach cannot block the reader).
    private static String jcmdOutput(Path tmp, List<String> cmd) throws IOException, InterruptedException {
        Path o = Files.createTempFile(tmp, "jcmd", ".txt");
        Process j = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(o.toFile()).start();
        if (!j.waitFor(60, TimeUnit.SECONDS)) {
            j.destroyForcibly();
            return String.join(" ", cmd) + ": no answer in 60 s\n" + new String(Files.readAllBytes(o), StandardCharsets.UTF_8);
        }
        return new String(Files.readAllBytes(o), StandardCharsets.UTF_8);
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

    /** The value after "key " on the child's first line that starts with it, or null. */
    String value(String key) {
        return stdout.lines().filter(l -> l.startsWith(key + " ")).map(l -> l.substring(key.length() + 1))
                .findFirst().orElse(null);
    }

    /** A file of the working directory as UTF-8 text, or null when absent. */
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

    /** How many processes are attached to this system's shared-memory segments (0: the last one left). */
    long attachedToSegments() throws IOException {
        long n = 0;
        for (String[] f : rows("/proc/sysvipc/shm"))
            if (f.length >= 7 && ours(key(f), 1)) n += Long.parseLong(f[6]);
        return n;
    }

    // Keys of this system's objects: magic 0x4C, kind (1 segment, 2 semaphore
    // set) in bits 20-23, the system number in bits 12-19.
    private boolean ours(long key, int kind) {
        return ((key >>> 24) & 0xFF) == 0x4C && ((key >>> 20) & 0xF) == kind && ((key >>> 12) & 0xFF) == sysnr;
    }

    // Whether the host holds no segment, semaphore set or named semaphore of
    // system number nr.
    private static boolean objectsFree(int nr) throws IOException {
        for (String t : new String[] {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
            for (String[] f : rows(t)) {
                long key = key(f);
                if (((key >>> 24) & 0xFF) == 0x4C && ((key >>> 12) & 0xFF) == nr) return false;
            }
        }
        try (Stream<Path> s = Files.list(Path.of("/dev/shm"))) {
            return s.noneMatch(p -> p.getFileName().toString().contains("ORV_SYSTEM_SEM_" + nr + "_"));
        } catch (IOException e) {
            return true;
        }
    }

    // Removes the objects of this system number that the child JVMs made and
    // leaves every other. A segment carries its creator: it goes when a child
    // created it. The semaphore set and the named semaphores carry none: they
    // go only when no other segment of the number is left (another program of
    // the system has its segments there), they belong to this user, and no
    // living process other than the children holds a semaphore of the set.
    private void removeIpc() throws IOException {
        long uid = ((Number) Files.getAttribute(dir, "unix:uid")).longValue();
        boolean othersSegments = false;
        for (String[] f : rows("/proc/sysvipc/shm")) {
            if (f.length < 7 || !ours(key(f), 1)) continue;
            if (children.contains(Long.parseLong(f[4]))) ipcrm("-m", f[1]);
            else othersSegments = true;
        }
        if (othersSegments || children.isEmpty()) return;
        for (String[] f : rows("/proc/sysvipc/sem")) {
            if (f.length < 8 || !ours(key(f), 2)) continue;
            if (Long.parseLong(f[6]) == uid && !heldByOthers(f[1])) ipcrm("-s", f[1]);
        }
        String prefix = "sem.Global.ORV_SYSTEM_SEM_" + sysnr + "_";
        try (Stream<Path> s = Files.list(Path.of("/dev/shm"))) {
            for (Path p : (Iterable<Path>) s::iterator) {
                if (!p.getFileName().toString().startsWith(prefix)) continue;
                if (((Number) Files.getAttribute(p, "unix:uid")).longValue() == uid) Files.deleteIfExists(p);
            }
        } catch (IOException e) {
            // no named semaphores here
        }
    }

    // The rows of a table of /proc/sysvipc, split at blanks (the heading skipped).
    private static List<String[]> rows(String table) throws IOException {
        List<String[]> out = new ArrayList<>();
        Path t = Path.of(table);
        if (!Files.exists(t)) return out;
        for (String line : Files.readAllLines(t)) {
            String[] f = line.trim().split("\\s+");
            if (f.length >= 2 && f[0].matches("-?\\d+")) out.add(f);
        }
        return out;
    }

    private static long key(String[] row) {
        return Long.parseLong(row[0]) & 0xFFFFFFFFL;
    }

    // Whether a semaphore of the set has a value and was last taken by a living
    // process other than the children (the per-semaphore table of `ipcs -s -i`).
    private boolean heldByOthers(String semid) throws IOException {
        ProcessBuilder pb = new ProcessBuilder("ipcs", "-s", "-i", semid).redirectErrorStream(true);
        pb.environment().put("LC_ALL", "C");
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        try {
            p.waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        boolean table = false;
        for (String line : out.split("\n")) {
            String[] f = line.trim().split("\\s+");
            if (f.length >= 1 && f[0].equals("semnum")) {
                table = true;
                continue;
            }
            if (!table || f.length < 5 || !f[0].matches("\\d+")) continue;
            long value = Long.parseLong(f[1]);
            long pid = Long.parseLong(f[4]);
            if (value == 0 || pid <= 0 || children.contains(pid)) continue;
            if (ProcessHandle.of(pid).map(ProcessHandle::isAlive).orElse(false)) return true;
        }
        // A set whose table cannot be read is not known to be free.
        return !table;
    }

    private static void ipcrm(String kind, String id) throws IOException {
        try {
            new ProcessBuilder("ipcrm", kind, id).inheritIO().start().waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    @Override
    public void close() throws IOException {
        removeIpc();
        try (Stream<Path> s = Files.walk(dir)) {
            s.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        }
        lock.release();
        lockFile.close();
    }
}
