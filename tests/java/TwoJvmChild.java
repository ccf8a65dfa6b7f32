package com.orv.kx.krn.enqu;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;

/**
 * One process of the two-JVM tests ({@link TwoJvmTest}, {@link RemoteServerTest}):
 * start-up with the arguments, prints "owner &lt;update owner id&gt;", then one
 * command per input line, each answered by one line:
 *
 * <pre>
 * lock T K     'E' lock of argument K in table T  -> "rc &lt;n&gt;"
 * unlock T K   release of it                        -> "rc &lt;n&gt;"
 * list T K     listing of the granule                -> "holders &lt;update owners, comma-separated&gt;"
 * fill T N     locks of the arguments R0 .. R(N-1) in table T, 30 granules a
 *              request                               -> "rc &lt;first non-zero result, else 0&gt;"
 * count T      listing of table T                    -> "rows &lt;lines&gt; distinct &lt;arguments&gt; rc &lt;n&gt;"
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
                case "fill" -> {
                    int n = Integer.parseInt(f[2]), rc = 0;
                    for (int from = 0; from < n && rc == 0; from += 30) {
                        List<EnquLocktableGranule> g = new ArrayList<>();
                        for (int i = from; i < Math.min(n, from + 30); i++)
                            g.add(new EnquLocktableGranule("E", f[1], "R" + i));
                        rc = t.op('1', 0, 1, t.dialogOwnerId, t.updateOwnerId, '2', "001", "TWOJVM", "TX-TWOJVM",
                                  "OBJ-TWOJVM", g.toArray(new EnquLocktableGranule[0]));
                    }
                    System.out.println("rc " + rc);
                }
                case "count" -> {
                    int rc = t.list("", "", f[1], "");
                    long distinct = new HashSet<>(t.lines.stream().map(l -> l.arg.trim()).toList()).size();
                    System.out.println("rows " + t.lines.size() + " distinct " + distinct + " rc " + rc);
                }
                default -> System.out.println("unknown " + Arrays.toString(f));
            }
            System.out.flush();
        }
    }
}
