package com.orv.kx.krn.enqu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The demo's worker (java/demo/Demo.java), which the READMEs also run by
 * hand: one answer a line of its standard input, a line that is no command
 * (empty, blank, too few or too many words, an unknown word) its usage, and
 * it goes on with the next line.
 */
class DemoWorkerTest {
    @Test
    void answersEveryLineAndAWrongOneWithItsUsage() throws Exception {
        String[] wrong = {"", "   ", "lock", "list TABLE1", "unlock TABLE1 KEY1 KEY2", "take TABLE1 KEY1"};
        String input = String.join("\n", wrong) + "\nlock TABLE1 KEY1\n  unlock  TABLE1 KEY1\n";
        try (ChildJvm jvm = new ChildJvm()) {
            Path profile = jvm.profile("enque/process_location = LOCAL\nenque/table_size = 600\n");
            // The library's classes and, beside them, the demo's.
            String libJar = System.getProperty("lk.classpath").split(":")[0];
            String cp = libJar + ":" + Path.of(libJar).resolveSibling("lktabnat_demo.jar");
            jvm.run(jvm.command("Demo", cp, List.of(), "worker", "A", profile.toString()), input);
            assertEquals(0, jvm.exitCode, jvm.stdout + jvm.stderr);
            List<String> answers = jvm.stdout.lines().filter(l -> l.startsWith("@@ ")).toList();
            assertEquals(1 + wrong.length + 2, answers.size(), jvm.stdout);  // the first names the owner
            for (int i = 0; i < wrong.length; i++) {
                String a = answers.get(1 + i);
                assertTrue(a.startsWith("@@ unknown command \"" + wrong[i] + "\"; usage: lock <name> <argument>"), a);
            }
            assertEquals("@@ lock E TABLE1/KEY1 -> 0 (granted)", answers.get(1 + wrong.length));
            assertEquals("@@ release TABLE1/KEY1 -> 0", answers.get(2 + wrong.length));
        }
    }
}
