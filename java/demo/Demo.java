import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The demo: two Java programs in separate JVMs of this host lock against each
 * other in the one shared lock table of the LOCAL process location.
 *
 * Run without arguments it starts two worker JVMs ("A" and "B") with the same
 * system number and a profile that says enque/process_location = LOCAL, sends
 * them lock, release and listing commands in turn and prints what happens.
 * At the end it removes the shared-memory segments and semaphores of that
 * system number.
 */
public class Demo {
    static final int SYSNR = Integer.getInteger("lk.demo.sysnr", 9);

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("worker")) {
            worker(args[1], args[2]);
            return;
        }
        Path dir = Path.of(".").toAbsolutePath().normalize();
        Path profile = dir.resolve("DEMO.PFL");
        Files.writeString(profile, "enque/process_location = LOCAL\nenque/table_size = 600\n");
        removeIpc();
        System.out.println("lktabnat demo: two JVMs, process location LOCAL, system number "
                + String.format("%02d", SYSNR));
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
        } finally {
            removeIpc();
        }
        System.out.println("demo finished");
    }

    // ---- the worker: one JVM, one owner -------------------------------------------

    static void worker(String name, String profile) throws IOException {
        EnquLocktable t = new EnquLocktable();
        // The start-up native echoes its arguments: the answers carry a marker.
        t.orvargv(new String[] {"pf=" + profile});
        t.getOwnerId(0);
        answer("pid " + ProcessHandle.current().pid() + ", update owner " + t.updateOwnerId.trim());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            String[] f = line.split(" ");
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
                default -> answer("unknown command " + line);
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
    static void removeIpc() throws IOException, InterruptedException {
        for (String[] t : new String[][] {{"/proc/sysvipc/shm", "-m", "1"}, {"/proc/sysvipc/sem", "-s", "2"}}) {
            Path table = Path.of(t[0]);
            if (!Files.exists(table)) continue;
            for (String line : Files.readAllLines(table)) {
                String[] f = line.trim().split("\\s+");
                if (f.length < 2 || !f[0].matches("-?\\d+")) continue;
                long key = Long.parseLong(f[0]) & 0xFFFFFFFFL;
                if (((key >>> 24) & 0xFF) != 0x4C || ((key >>> 20) & 0xF) != Integer.parseInt(t[2])
                        || ((key >>> 12) & 0xFF) != SYSNR) continue;
                new ProcessBuilder("ipcrm", t[1], f[1]).inheritIO().start().waitFor();
            }
        }
        String prefix = "ORV_SYSTEM_SEM_" + SYSNR + "_";
        try (Stream<Path> s = Files.list(Path.of("/dev/shm"))) {
            s.filter(p -> p.getFileName().toString().contains(prefix)).forEach(p -> p.toFile().delete());
        }
    }
}
