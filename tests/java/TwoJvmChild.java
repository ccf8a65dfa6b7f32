package com.orv.kx.krn.enqu;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * One process of the two-JVM test (run by {@link TwoJvmTest}): start-up with
 * the arguments, prints "owner &lt;update owner id&gt;", then one command per
 * input line, each answered by one line:
 *
 * <pre>
 * lock T K     'E' lock of argument K in table T  -> "rc &lt;n&gt;"
 * unlock T K   release of it                        -> "rc &lt;n&gt;"
 * list T K     listing of the granule                -> "holders &lt;update owners, comma-separated&gt;"
 * </pre>
 */
public final class TwoJvmChild {
    public static void main(String[] args) throws Exception {
        EnquLocktable t = new EnquLocktable();
        t.orvargv(args);
        t.getOwnerId(0);
        System.out.println("owner " + t.updateOwnerId);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            String[] f = line.split(" ");
            switch (f[0]) {
                case "lock", "unlock" -> {
                    EnquLocktableGranule[] g = {new EnquLocktableGranule("E", f[1], f[2])};
                    int rc = t.op(f[0].equals("lock") ? '1' : '2', 0, 1, t.dialogOwnerId, t.updateOwnerId, '2',
                                  "001", "TWOJVM", "TX-TWOJVM", "OBJ-TWOJVM", g);
                    System.out.println("rc " + rc);
                }
                case "list" -> {
                    int rc = t.list("", "", f[1], f[2]);
                    String[] holders = t.lines.stream().map(l -> l.userVB.trim()).toArray(String[]::new);
                    System.out.println("holders " + String.join(",", holders) + (rc == 0 ? "" : " rc " + rc));
                }
                default -> System.out.println("unknown " + Arrays.toString(f));
            }
            System.out.flush();
        }
    }
}
