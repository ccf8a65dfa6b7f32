package com.orv.kx.krn.enqu;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * The child program of the JVM-end tests (run by {@link ChildJvm}): a JVM that
 * attaches to the lock table with one lock of its own, prints "attached rc=n",
 * then waits for one input line and ends the way the line says:
 *
 * <pre>
 * return   main returns (the JVM ends when its last thread has)
 * exit     System.exit(0)
 * halt     Runtime.halt(0): no shutdown hooks
 * </pre>
 *
 * While it waits it enters no frame of the table, so whatever settles the
 * table when it ends is its end, not an operation of its own. A signal sent
 * while it waits ends it as the signal does.
 */
public final class JvmEndChild {
    public static void main(String[] args) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(args);
        String own = "ENDCHILD".repeat(8).substring(0, 58), ownVb = own.replace('C', 'V');
        int rc = t.op('1', 0, 1, own, ownVb, '3', "100", "ENDCHILD", "TX01", "EOBJ",
                new EnquLocktableGranule[] {new EnquLocktableGranule("E", "T0", "K0")});
        System.out.println("attached rc=" + rc);
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String how = in.readLine();
        // The end of the input: a signal is on its way (destroy() closes the input too).
        if (how == null) Thread.sleep(Long.MAX_VALUE);
        if ("exit".equals(how)) System.exit(0);
        if ("halt".equals(how)) Runtime.getRuntime().halt(0);
        if (!"return".equals(how)) throw new IllegalArgumentException(String.valueOf(how));
    }
}
