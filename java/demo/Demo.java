import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The demo: two Java programs in separate JVMs of this host lock against each
 * other in one lock table: the shared table of the LOCAL process location, or
 * the table of a standalone enqueue server (REMOTESA).
 *
 * Run without arguments (or with "LOCAL") it starts two worker JVMs ("A" and
 * "B") with the same system number and a profile that says
 * enque/process_location = LOCAL, sends them lock, release and listing
 * commands in turn and prints what happens. With "REMOTESA" it first starts
 * the standalone enqueue server lktabsrv (found beside the library) on a port
 * the kernel picks, gives the workers a profile that points them at it over
 * loopback, tells the same story and stops the server at the end (also when
 * the story fails). The system number is one of 0 to 9 that no program on
 * this host uses (the first free one from lk.demo.sysnr, 09 by default), held
 * by a lock file while the demo runs; at the end the demo removes the
 * shared-memory segments that its workers or its server made, and then, when
 * no other segment of the number is left, the number's semaphores.
 */
public class Demo {
    static int SYSNR = -1;
    // The demo's processes (workers and server): the makers of its objects.
    static final Set<Long> PIDS = new HashSet<>();

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("worker")) {
            if (args.length != 3) throw new IllegalArgumentException("usage: Demo worker <name> <profile file>");
            worker(args[1], args[2]);
            return;
        }
        String location = args.length > 0 ? args[0] : "LOCAL";
        if (!location.equals("LOCAL") && !location.equals("REMOTESA"))
            throw new IllegalArgumentException("usage: Demo [LOCAL|REMOTESA]");
        Path dir = Path.of(".").toAbsolutePath().normalize();
        Path profile = dir.resolve("DEMO.PFL");
        FileChannel reservation = reserveFreeSystemNumber(Integer.getInteger("lk.demo.sysnr", 9));
        System.out.println("lktabnat demo: two JVMs, process location " + location + ", system number "
                + String.format("%02d", SYSNR));
        Server server = null;
        try {
            if (location.equals("REMOTESA")) {
                server = new Server(dir.resolve("server"));
                Files.writeString(profile, "enque/process_location = REMOTESA\nORVSYSTEMNAME = DEM\n"
                        + "enque/encni/hostname = 127.0.0.1\nenque/encni/port = " + server.port + "\n");
            } else {
                Files.writeString(profile, "enque/process_location = LOCAL\nenque/table_size = 600\n");
            }
            story(profile);
        } finally {
            if (server != null) server.close();
            removeIpc();
            reservation.close();
        }
        System.out.println("demo finished");
    }

    static void story(Path profile) throws IOException {
        try (Worker a = new Worker("A", profile); Worker b = new Worker("B", profile)) {
            a.say("lock TABLE1 KEY1");
            b.say("lock TABLE1 KEY1");
            b.say("list TABLE1 KEY1");
            b.say("lock TABLE1 KEY2");
            a.say("unlock TABLE1 KEY1");
            b.say("lock TABLE1 KEY1");
            a.say("lock TABLE1 KEY1");
            a.say("list TABLE1 KEY1");
            b.say("unlock TABLE1 KEY1");
            b.say("unlock TABLE1 KEY2");
            a.say("lock TABLE1 KEY1");
            a.say("unlock TABLE1 KEY1");
        }
    }

    // ---- the standalone enqueue server of the REMOTESA run ---------------------------

    static final class Server implements AutoCloseable {
        final Process p;
        final int port;

        // Starts lktabsrv with the demo's system number in its own folder on a
        // port the kernel picks, and waits until it takes connections.
        Server(Path dir) throws IOException {
            Files.createDirectories(dir);
            Path pf = dir.resolve("SRV.PFL");
            Files.writeString(pf, "enque/encni/port = 0\nenque/table_size = 600\nORVSYSTEMNAME = DEM\n");
            Path program = Path.of(System.getProperty("java.library.path"), "lktabsrv");
            ProcessBuilder pb = new ProcessBuilder(List.of(program.toString(), "pf=" + pf,
                    "NR=" + String.format("%02d", SYSNR), "TR=1")).directory(dir.toFile())
                    .redirectError(ProcessBuilder.Redirect.INHERIT);
            pb.environment().put("NODNSZEVURUROZOZE", "1");
            p = pb.start();
            PIDS.add(p.pid());
            BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            String prefix = "lktabsrv: listening on port ";
            for (String l; (l = out.readLine()) != null; ) {
                if (l.startsWith(prefix)) {
                    port = Integer.parseInt(l.substring(prefix.length()).trim());
                    System.out.println("[server] lktabsrv pid " + p.pid() + " listening on 127.0.0.1:" + port);
                    return;
                }
            }
            throw new IOException("lktabsrv did not start");
        }

        // SIGTERM: the server closes its connections and removes the objects
        // of the system number it made.
        @Override
        public void close() {
            p.destroy();
            try {
                if (!p.waitFor(30, TimeUnit.SECONDS)) p.destroyForcibly().waitFor();
                System.out.println("[server] stopped (exit " + p.exitValue() + ")");
            } catch (InterruptedException e) {
                p.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    // ---- the worker: one JVM, one owner -------------------------------------------

    // The worker's commands, one a line on its standard input; each gets one
    // answer line, a line that is none of them the usage.
    static final String WORKER_USAGE = "usage: lock <name> <argument> | unlock <name> <argument>"
            + " | list <name> <argument>";

    static void worker(String name, String profile) throws IOException {
        EnquLocktable t = new EnquLocktable();
        // The start-up native echoes its arguments: the answers carry a marker.
        t.orvargv(new String[] {"pf=" + profile});
        t.getOwnerId(0);
        answer("pid " + ProcessHandle.current().pid() + ", update owner " + t.updateOwnerId.trim());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            String[] f = line.trim().split("\\s+");
            if (f.length != 3 || !List.of("lock", "unlock", "list").contains(f[0])) {
                answer("unknown command \"" + line + "\"; " + WORKER_USAGE);
                continue;
            }
            EnquLocktableGranule[] g = {new EnquLocktableGranule("E", f[1], f[2])};
            switch (f[0]) {
                case "lock" -> {
                    int rc = t.op('1', 0, 1, t.dialogOwnerId, t.updateOwnerId, '2', "001", "DEMO" + name,
                                  "DEMO", "DEMOOBJ", g);
                    answer("lock E " + f[1] + "/" + f[2] + " -> " + rc + " " + meaning(rc));
                }
                case "unlock" -> {
                    int rc = t.op('2', 0, 1, t.dialogOwnerId, t.updateOwnerId, '2', "001", "DEMO" + name,
                                  "DEMO", "DEMOOBJ", g);
                    answer("release " + f[1] + "/" + f[2] + " -> " + rc);
                }
                case "list" -> {
                    int rc = t.list("", "", f[1], f[2]);
                    StringBuilder s = new StringBuilder("list " + f[1] + "/" + f[2] + " -> " + rc + ":");
                    for (EnquLocktable.Line l : t.lines) {
                        s.append(" [").append(l.mode).append(" held by ").append(l.userVB.trim())
                         .append(" (user ").append(l.userName.trim()).append("), uses ")
                         .append(l.useCountVB).append("]");
                    }
                    if (t.lines.isEmpty()) s.append(" nothing held");
                    answer(s.toString());
                }
            }
        }
    }

    static String meaning(int rc) {
        return switch (rc) {
            case 0 -> "(granted)";
            case 1 -> "(collides with a lock of the same owner)";
            case 2 -> "(collides with a lock of another owner)";
            default -> "(refused)";
        };
    }

    static void answer(String text) {
        System.out.println("@@ " + text);
        System.out.flush();
    }

    // ---- the driver's side of a worker -----------------------------------------------

    static final class Worker implements AutoCloseable {
        final String name;
        final Process p;
        final BufferedReader out;
        final Writer in;

        Worker(String name, Path profile) throws IOException {
            this.name = name;
            String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
            ProcessBuilder pb = new ProcessBuilder(List.of(java,
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-cp", System.getProperty("java.class.path"), "Demo", "worker", name, profile.toString()))
                    .redirectErrorStream(true);
            pb.environment().put("ORVSYSTEM", String.format("%02d", SYSNR));
            pb.environment().put("NODNSZEVURUROZOZE", "1");
            p = pb.start();
            PIDS.add(p.pid());
            out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            in = new OutputStreamWriter(p.getOutputStream(), StandardCharsets.UTF_8);
            System.out.println("[" + name + "] started: " + next());
        }

        String next() throws IOException {
            for (String l; (l = out.readLine()) != null; ) {
                if (l.startsWith("@@ ")) return l.substring(3);
            }
            throw new IOException("worker " + name + " ended");
        }

        void say(String command) throws IOException {
            in.write(command + "\n");
            in.flush();
            System.out.println("[" + name + "] " + next());
        }

        @Override
        public void close() throws IOException {
            in.close();
            try {
                if (!p.waitFor(60, TimeUnit.SECONDS)) p.destroyForcibly();
            } catch (InterruptedException e) {
                p.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    // ---- the objects of the demo's system number ---------------------------------------

    // Keys of the library's objects: magic 0x4C, kind (1 segment, 2 semaphore
    // set) in bits 20-23, the system number in bits 12-19.
    static boolean ofSystem(long key, int kind, int sysnr) {
        return ((key >>> 24) & 0xFF) == 0x4C && ((key >>> 20) & 0xF) == kind && ((key >>> 12) & 0xFF) == sysnr;
    }

    // The rows of /proc/sysvipc/shm (kind 1) or /proc/sysvipc/sem (kind 2) of a
    // system number: {key, id, attach count, creator pid, creator uid} (attach
    // count and creator pid 0 for semaphore sets).
    static List<long[]> objectsOf(int kind, int sysnr) throws IOException {
        List<long[]> rows = new ArrayList<>();
        Path table = Path.of(kind == 1 ? "/proc/sysvipc/shm" : "/proc/sysvipc/sem");
        if (!Files.exists(table)) return rows;
        for (String line : Files.readAllLines(table)) {
            String[] f = line.trim().split("\\s+");
            if (f.length < 7 || !f[0].matches("-?\\d+")) continue;
            long key = Long.parseLong(f[0]) & 0xFFFFFFFFL;
            if (!ofSystem(key, kind, sysnr)) continue;
            // shm: key shmid perms size cpid lpid nattch uid gid cuid ...; sem: key semid perms nsems uid gid cuid ...
            if (kind == 1)
                rows.add(new long[] {key, Long.parseLong(f[1]), Long.parseLong(f[6]), Long.parseLong(f[4]),
                        Long.parseLong(f[9])});
            else
                rows.add(new long[] {key, Long.parseLong(f[1]), 0, 0, Long.parseLong(f[6])});
        }
        return rows;
    }

    static List<Path> namedSemaphoresOf(int sysnr) throws IOException {
        String infix = "ORV_SYSTEM_SEM_" + sysnr + "_";
        try (Stream<Path> s = Files.list(Path.of("/dev/shm"))) {
            return s.filter(p -> p.getFileName().toString().contains(infix)).toList();
        }
    }

    // Takes `first` or else the first system number from 0 to 9 (the tests and
    // benchmarks of this project take 10 to 98, 99 belongs to the global
    // objects) that has no object on this host and no other demo holding it.
    static FileChannel reserveFreeSystemNumber(int first) throws IOException {
        for (int i = 0; i < 10; i++) {
            int nr = i == 0 ? first : i <= first ? i - 1 : i;
            Path lockFile = Path.of(System.getProperty("java.io.tmpdir"), "lk_demo_sysnr_" + nr + ".lock");
            FileChannel ch = FileChannel.open(lockFile, StandardOpenOption.CREATE, StandardOpenOption.WRITE);
            FileLock lock = ch.tryLock();
            if (lock != null && objectsOf(1, nr).isEmpty() && objectsOf(2, nr).isEmpty()
                    && namedSemaphoresOf(nr).isEmpty()) {
                SYSNR = nr;
                return ch;
            }
            ch.close();
        }
        throw new IOException("no free system number on this host");
    }

    // The demo's system number was free when it began. Its segments go when a
    // process of the demo made them and none is attached; the semaphore set and
    // the named semaphores carry no creator: they go when they are this user's
    // and no segment of the number is left.
    static void removeIpc() throws IOException, InterruptedException {
        List<long[]> segments = objectsOf(1, SYSNR);
        for (long[] s : segments) {
            if (s[2] > 0 || !PIDS.contains(s[3])) {
                System.out.println("system " + SYSNR + " has a segment still attached or not the demo's: its objects"
                        + " are left in place");
                return;
            }
        }
        for (long[] s : segments) new ProcessBuilder("ipcrm", "-m", Long.toString(s[1])).inheritIO().start().waitFor();
        long uid = ((Number) Files.getAttribute(Path.of("/proc/self"), "unix:uid")).longValue();
        for (long[] s : objectsOf(2, SYSNR))
            if (s[4] == uid) new ProcessBuilder("ipcrm", "-s", Long.toString(s[1])).inheritIO().start().waitFor();
        for (Path p : namedSemaphoresOf(SYSNR))
            if (((Number) Files.getAttribute(p, "unix:uid")).longValue() == uid) Files.deleteIfExists(p);
    }
}
