package com.orv.kx.krn.enqu;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The child program of the native tests (run by {@link ChildJvm}).
 *
 * <pre>
 * orvargv A B ...        start-up with the arguments, then again with {"tr=3"}
 * orvargv-null A B ...   start-up with a null array, then with the arguments
 * ops A B ...            start-up with the arguments, then one lock operation per
 *                        input line; prints "rc=&lt;n&gt;" per line
 * </pre>
 *
 * An operation line holds tab-separated fields: opcode, operand, sync, user,
 * update user, user type, client, user name, transaction code, object, granules.
 * "&lt;null&gt;" is a null string; "\\uXXXX" escapes a unit. Granules: "&lt;null&gt;" for
 * a null array, "&lt;many:N&gt;" for N distinct granules, else elements separated by
 * "|", each "&lt;null&gt;" or mode^name^arg.
 */
public final class NativeChild {
    public static void main(String[] args) throws Exception {
        EnquLocktable t = new EnquLocktable();
        String[] rest = java.util.Arrays.copyOfRange(args, 1, args.length);
        switch (args[0]) {
            case "orvargv" -> {
                int rc1 = t.orvargv(rest);
                int rc2 = t.orvargv(new String[] {"tr=3"});
                System.out.println("RESULT " + rc1 + " " + rc2);
            }
            case "orvargv-null" -> {
                int rc1 = t.orvargv(null);
                int rc2 = t.orvargv(rest);
                System.out.println("RESULT " + rc1 + " " + rc2);
            }
            case "ops" -> {
                t.orvargv(rest);
                BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
                for (String line; (line = in.readLine()) != null; ) {
                    if (!line.isEmpty()) System.out.println("rc=" + op(t, line.split("\t", -1)));
                }
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    static String str(String s) {
        if (s.equals("<null>")) return null;
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            if (s.startsWith("\\u", i) && i + 6 <= s.length()) {
                b.append((char) Integer.parseInt(s.substring(i + 2, i + 6), 16));
                i += 5;
            } else {
                b.append(s.charAt(i));
            }
        }
        return b.toString();
    }

    static EnquLocktableGranule[] granules(String s) {
        if (s.equals("<null>")) return null;
        if (s.startsWith("<many:")) {
            int n = Integer.parseInt(s.substring(6, s.length() - 1));
            EnquLocktableGranule[] g = new EnquLocktableGranule[n];
            for (int i = 0; i < n; i++) g[i] = new EnquLocktableGranule("E", "TAB" + i, "KEY" + i);
            return g;
        }
        List<EnquLocktableGranule> list = new ArrayList<>();
        for (String e : s.split("\\|", -1)) {
            if (e.equals("<null>")) {
                list.add(null);
                continue;
            }
            String[] f = e.split("\\^", -1);
            list.add(new EnquLocktableGranule(str(f[0]), str(f[1]), str(f[2])));
        }
        return list.toArray(new EnquLocktableGranule[0]);
    }

    static int op(EnquLocktable t, String[] f) {
        return t.op(str(f[0]).charAt(0), Integer.parseInt(f[1]), Integer.parseInt(f[2]), str(f[3]), str(f[4]),
                str(f[5]).charAt(0), str(f[6]), str(f[7]), str(f[8]), str(f[9]), granules(f[10]));
    }
}
