package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * A permanent-lock operation ('P' on 26 locks) dies in a JVM of its own between
 * two writes of the backup file, with part of its records written. Another JVM
 * of the system stays attached until then and is the last process to leave; then
 * a fresh JVM builds the table from "ENQBCK" alone and lists it: the table holds
 * none of the operation (it died before it completed in the table).
 *
 * Ends of the last JVM that run the C library's exit settle the open operation
 * themselves: the backup file holds none of it and the undo is closed as soon
 * as the JVM is gone. SIGKILL cannot: the half-written file and its undo stay
 * as they were, and the fresh JVM's installation puts the records back.
 */
class JvmEndSettlesTest {
    static final int LOCKS = 26;
    static final String USER = "ENDUSER".repeat(9).substring(0, 58);
    static final String USVB = "ENDUPDT".repeat(9).substring(0, 58);
    // The operation dies before this write of the undo file: ten records
    // have their image, their count and their write in the backup file.
    static final int KILL_AT_UNDO_WRITE = 21;

    /** How the last JVM ends, its exit code, and whether its end settles the table. */
    enum End {
        RETURN(0, true), EXIT(0, true), HALT(0, true), SIGTERM(143, true), SIGKILL(137, false);

        final int exitCode;
        final boolean settles;

        End(int exitCode, boolean settles) {
            this.exitCode = exitCode;
            this.settles = settles;
        }
    }

    /** The 'B' records of the backup file and the count of its undo file's head. */
    record FileState(int permanent, int undoCount) {
        static FileState of(Path dir) throws Exception {
            byte[] bck = Files.readAllBytes(dir.resolve("ENQBCK"));
            int n = 0;
            for (int at = 32; at + 596 <= bck.length; at += 596)
                if (bck[at] == 'B' && bck[at + 1] == 0) n++;
            Path undo = dir.resolve("ENQBCK.undo");
            int count = 0;
            if (Files.exists(undo)) {
                byte[] u = Files.readAllBytes(undo);
                if (u.length >= 8) count = ByteBuffer.wrap(u, 4, 4).order(ByteOrder.LITTLE_ENDIAN).getInt();
            }
            return new FileState(n, count);
        }
    }

    // A line of NativeChild "ops": owner and update owner (type 3), or the update owner alone (type 2).
    static String opLine(char opcode, boolean withOwner, String granules) {
        return String.join("\t", String.valueOf(opcode), "0", "1", withOwner ? USER : "<null>", USVB,
                withOwner ? "3" : "2", "100", "MILLER", "TX01", "EOBJ", granules) + "\n";
    }

    static Path preload() {
        return Path.of(System.getProperty("lk.libdir")).getParent().resolve("tests").resolve("java")
                .resolve("liblkkillatwrite.so");
    }

    @ParameterizedTest
    @EnumSource(End.class)
    void anOperationLeftOpenIsAllOrNoneAfterTheLastJvmEnds(End end) throws Exception {
        try (ChildJvm sys = new ChildJvm()) {
            String pf = "pf=" + sys.profile("enque/process_location = LOCAL\nenque/table_size = 600\n"
                    + "enque/backup_file = " + sys.dir.resolve("ENQBCK") + "\n");
            // The JVM that stays attached while the operation dies.
            Process last = sys.start(sys.builder(sys.command(JvmEndChild.class, List.of(), pf))
                    .redirectErrorStream(true));
            BufferedReader lastOut = new BufferedReader(new InputStreamReader(last.getInputStream(),
                    StandardCharsets.UTF_8));
            String line;
            while ((line = lastOut.readLine()) != null && !line.startsWith("attached ")) { }
            assertEquals("attached rc=0", line);

            // The JVM whose 'P' dies between two writes of the undo file.
            ProcessBuilder pb = sys.builder(sys.command(NativeChild.class, List.of(), "ops", pf));
            pb.environment().put("LD_PRELOAD", preload().toString());
            pb.environment().put("LK_KILL_SUFFIX", "/ENQBCK.undo");
            pb.environment().put("LK_KILL_AT_WRITE", String.valueOf(KILL_AT_UNDO_WRITE));
            Process dying = sys.start(pb.redirectErrorStream(true));
            try (OutputStream in = dying.getOutputStream()) {
                in.write((opLine('1', true, "<many:" + LOCKS + ">") + opLine('P', false, "<null>"))
                        .getBytes(StandardCharsets.UTF_8));
            }
            String said = new String(dying.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(dying.waitFor(60, TimeUnit.SECONDS));
            assertEquals(137, dying.exitValue(), "the operation was not killed: " + said);
            FileState half = FileState.of(sys.dir);
            assertTrue(half.permanent() > 0 && half.permanent() < LOCKS, "not half-written: " + half);
            assertTrue(half.undoCount() > 0, "no undo: " + half);

            switch (end) {
                case SIGTERM -> last.destroy();
                case SIGKILL -> last.destroyForcibly();
                default -> {
                    try (OutputStream lastIn = last.getOutputStream()) {
                        lastIn.write((end.name().toLowerCase() + "\n").getBytes(StandardCharsets.UTF_8));
                    }
                }
            }
            assertTrue(last.waitFor(60, TimeUnit.SECONDS));
            // A process ended by destroy() has its streams closed.
            boolean signalled = end == End.SIGTERM || end == End.SIGKILL;
            String rest = signalled ? "" : String.join("\n", lastOut.lines().toList());
            assertEquals(end.exitCode, last.exitValue(), rest);
            // The kernel may finish the detach of a killed process's segments
            // just after its parent saw it end.
            for (int i = 0; i < 100 && sys.attachedToSegments() != 0; i++) Thread.sleep(20);
            assertEquals(0, sys.attachedToSegments(), "a process of the system is still attached");

            FileState left = FileState.of(sys.dir);
            if (end.settles) assertEquals(new FileState(0, 0), left, "the end of the JVM did not settle");
            else assertEquals(half, left, "the files changed after SIGKILL");

            // A fresh JVM builds the table from the files alone: no lock of the
            // operation, and the file agrees with that table again.
            sys.run(ListingChild.class, "", "diag", pf);
            assertEquals(0, sys.exitCode, sys.stderr);
            long ours = sys.stdout.lines().filter(l -> l.startsWith("LINE TAB")).count();
            assertEquals(0, ours, sys.stdout);
            assertEquals(new FileState(0, 0), FileState.of(sys.dir));
        }
    }
}
