package com.orv.kx.krn.enqu;

import java.util.Arrays;

/**
 * The child program of the listing tests (run by {@link ChildJvm}).
 *
 * <pre>
 * three A B ...      start-up, three locks (one of them on an argument of
 *                    wildcards), a listing of everything; prints "lockrc=n"
 *                    per lock, "LINE f1|f2|..." per listed line, "COUNT n"
 * diag A B ...       start-up, a listing; prints the lines and "COUNT n"
 * many N A B ...     start-up, N locks in operations of 39 granules, a listing
 *                    counted by a sink that keeps nothing; prints "LOCKED n",
 *                    "COUNT n" and "DISTINCT n" (arguments seen once each)
 * paused A B ...     start-up, one lock, a listing whose first line waits for
 *                    another process ("lockone") to set a lock on the same
 *                    table; prints "OTHER lockrc=n" or "OTHER STALLED", then
 *                    the lines and "COUNT n"
 * lockone A B ...    start-up and one lock of another owner; prints "lockrc=n"
 * nested A B ...     start-up, 100 locks on T1 and 40 on T2, a listing of T1
 *                    whose sink lists T2 on the same object from its first
 *                    line; prints "LOCKED n", "INNER RC n", "RC n",
 *                    "OUTER n DISTINCT n" (T1 lines, arguments seen) and
 *                    "INNER n" (T2 lines)
 * sinkop N A B ...   start-up, N locks on T1 (a multiple of 20), a listing of T1 whose sink
 *                    calls from its first line a lock of another owner on 39
 *                    granules of T3,
 *                    the stamp, the owner ids (renewed), the properties and
 *                    the native info; prints "LOCKED n", "SINK op=n stamp=n
 *                    ownerid=n properties=n info=n", "RC n", "OUTER n DISTINCT
 *                    n FIELDS n" (T1 lines, arguments seen, lines with the
 *                    owner's fields) and "T3 n" (lines of T3 afterwards)
 * throwat K N A B ...  start-up, N locks on T1 (a multiple of 20), a listing
 *                    whose sink throws at its line K (from 0); prints
 *                    "LOCKED n", "THROWN message" (what reached the caller)
 *                    and "AFTER n" (the lines of a listing after it)
 * </pre>
 */
public final class ListingChild {
    static final String USER = "LISTINGUSER".repeat(6).substring(0, 58);
    static final String USVB = "LISTINGUPDT".repeat(6).substring(0, 58);

    public static void main(String[] args) throws Exception {
        EnquLocktable t = new EnquLocktable();
        switch (args[0]) {
            case "three" -> {
                t.orvargv(Arrays.copyOfRange(args, 1, args.length));
                System.out.println("lockrc=" + lock(t, new EnquLocktableGranule("E", "T1", "K1")));
                System.out.println("lockrc=" + lock(t, new EnquLocktableGranule("X", "T2", "K2")));
                System.out.println("lockrc=" + lock(t, new EnquLocktableGranule("E", "T3", "@".repeat(150))));
                print(t, t.list("", "", "", ""));
            }
            case "diag" -> {
                t.orvargv(Arrays.copyOfRange(args, 1, args.length));
                print(t, t.list("", "", "", ""));
            }
            case "many" -> {
                int n = Integer.parseInt(args[1]);
                t.orvargv(Arrays.copyOfRange(args, 2, args.length));
                int locked = 0;
                for (int i = 0; i < n; i += 39) {
                    int k = Math.min(39, n - i);
                    EnquLocktableGranule[] g = new EnquLocktableGranule[k];
                    for (int j = 0; j < k; j++) g[j] = new EnquLocktableGranule("E", "TAB" + ((i + j) % 10), "KEY" + (i + j));
                    if (lock(t, g) == 0) locked += k;
                }
                System.out.println("LOCKED " + locked);
                long[] count = {0};
                java.util.BitSet seen = new java.util.BitSet(n);
                long[] twice = {0};
                t.setLineSink(l -> {
                    count[0]++;
                    int key = Integer.parseInt(l.arg.trim().substring(3));
                    if (seen.get(key)) twice[0]++;
                    seen.set(key);
                });
                int rc = t.list("", "", "", "");
                System.out.println("RC " + rc);
                System.out.println("COUNT " + count[0]);
                System.out.println("DISTINCT " + seen.cardinality() + " TWICE " + twice[0]);
            }
            case "paused" -> {
                String[] rest = Arrays.copyOfRange(args, 1, args.length);
                t.orvargv(rest);
                System.out.println("lockrc=" + lock(t, new EnquLocktableGranule("E", "T1", "K1")));
                boolean[] asked = {false};
                t.setLineSink(l -> {
                    t.lines.add(l);
                    if (!asked[0]) {
                        asked[0] = true;
                        System.out.println("OTHER " + lockInAnotherProcess(rest));
                    }
                });
                print(t, t.list("", "", "", ""));
            }
            case "lockone" -> {
                t.orvargv(Arrays.copyOfRange(args, 1, args.length));
                String other = "OTHERUSER".repeat(7).substring(0, 58);
                System.out.println("lockrc=" + t.op('1', 0, 1, other, other.replace('O', 'P'), '3', "100", "OTHER",
                        "TX02", "EOBJ", new EnquLocktableGranule[] {new EnquLocktableGranule("E", "T9", "K9")}));
            }
            case "nested" -> {
                t.orvargv(Arrays.copyOfRange(args, 1, args.length));
                int locked = 0;
                for (String name : new String[] {"T1", "T2"}) {
                    int n = name.equals("T1") ? 100 : 40;
                    for (int i = 0; i < n; i += 20) {
                        EnquLocktableGranule[] g = new EnquLocktableGranule[20];
                        for (int j = 0; j < 20; j++) g[j] = new EnquLocktableGranule("E", name, "KEY" + (i + j));
                        if (lock(t, g) == 0) locked += 20;
                    }
                }
                System.out.println("LOCKED " + locked);
                int[] outer = {0}, inner = {0};
                java.util.Set<String> seen = new java.util.HashSet<>();
                t.setLineSink(l -> {
                    if (l.name.trim().equals("T2")) {
                        inner[0]++;
                        return;
                    }
                    if (l.name.trim().equals("T1")) seen.add(l.arg.trim());
                    if (++outer[0] == 1) System.out.println("INNER RC " + t.list("", "", "T2", ""));
                });
                System.out.println("RC " + t.list("", "", "T1", ""));
                System.out.println("OUTER " + outer[0] + " DISTINCT " + seen.size());
                System.out.println("INNER " + inner[0]);
            }
            case "sinkop" -> {
                int n = Integer.parseInt(args[1]);
                t.orvargv(Arrays.copyOfRange(args, 2, args.length));
                int locked = 0;
                for (int i = 0; i < n; i += 20) {
                    EnquLocktableGranule[] g = new EnquLocktableGranule[20];
                    for (int j = 0; j < 20; j++) g[j] = new EnquLocktableGranule("E", "T1", "KEY" + (i + j));
                    if (lock(t, g) == 0) locked += 20;
                }
                System.out.println("LOCKED " + locked);
                int[] outer = {0}, fields = {0};
                java.util.Set<String> seen = new java.util.HashSet<>();
                String other = "SINKOWNER".repeat(7).substring(0, 58);
                t.setLineSink(l -> {
                    if (!l.name.trim().equals("T1")) return;
                    seen.add(l.arg.trim());
                    if (l.user.equals(USER) && l.client.equals("100") && l.userName.trim().equals("MILLER")
                            && l.tcode.trim().equals("TX01")) fields[0]++;
                    if (++outer[0] != 1) return;
                    // The most granules a request takes: its form is larger than an answer's header and rows.
                    EnquLocktableGranule[] g = new EnquLocktableGranule[39];
                    for (int j = 0; j < 39; j++) g[j] = new EnquLocktableGranule("E", "T3", "K" + j);
                    int op = t.op('1', 0, 1, other, other.replace('S', 'U'), '3', "300", "SINKUSER", "TX03", "SOBJ", g);
                    System.out.println("SINK op=" + op + " stamp=" + t.getStamp() + " ownerid=" + t.getOwnerId(3)
                            + " properties=" + t.properties() + " info=" + t.nativeInfo(0));
                });
                System.out.println("RC " + t.list("", "", "T1", ""));
                System.out.println("OUTER " + outer[0] + " DISTINCT " + seen.size() + " FIELDS " + fields[0]);
                t.setLineSink(null);
                t.list("", "", "T3", "");
                System.out.println("T3 " + t.lines.size());
            }
            case "throwat" -> {
                int k = Integer.parseInt(args[1]);
                int n = Integer.parseInt(args[2]);
                t.orvargv(Arrays.copyOfRange(args, 3, args.length));
                System.out.println("LOCKED " + lockMany(t, "T1", n));
                int[] seen = {0};
                t.setLineSink(l -> {
                    if (seen[0]++ == k) throw new IllegalStateException("sink gave up");
                });
                try {
                    System.out.println("RC " + t.list("", "", "T1", ""));
                } catch (IllegalStateException e) {
                    System.out.println("THROWN " + e.getMessage());
                }
                t.setLineSink(null);
                t.list("", "", "T1", "");
                System.out.println("AFTER " + t.lines.size());
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    /** Runs "lockone" in a JVM of its own on the same table; its answer, or "STALLED" after 60 s. */
    static String lockInAnotherProcess(String[] startArgs) {
        try {
            java.util.List<String> cmd = new java.util.ArrayList<>(java.util.List.of(
                    java.nio.file.Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-cp", System.getProperty("java.class.path"), ListingChild.class.getName(), "lockone"));
            cmd.addAll(Arrays.asList(startArgs));
            Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
            if (!p.waitFor(60, java.util.concurrent.TimeUnit.SECONDS)) {
                p.destroyForcibly();
                return "STALLED";
            }
            return new String(p.getInputStream().readAllBytes()).lines()
                    .filter(s -> s.startsWith("lockrc=")).findFirst().orElse("none");
        } catch (Exception e) {
            return "failed " + e;
        }
    }

    /** n locks (a multiple of 20) on the table name in requests of 20; how many were set. */
    static int lockMany(EnquLocktable t, String name, int n) {
        int locked = 0;
        for (int i = 0; i < n; i += 20) {
            EnquLocktableGranule[] g = new EnquLocktableGranule[20];
            for (int j = 0; j < 20; j++) g[j] = new EnquLocktableGranule("E", name, "KEY" + (i + j));
            if (lock(t, g) == 0) locked += 20;
        }
        return locked;
    }

    static int lock(EnquLocktable t, EnquLocktableGranule... g) {
        return t.op('1', 0, 1, USER, USVB, '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    static String esc(String s) {
        StringBuilder b = new StringBuilder();
        for (char c : s.toCharArray()) {
            if (c >= 0x20 && c < 0x7F && c != '|' && c != '\\') b.append(c);
            else b.append(String.format("\\u%04X", (int) c));
        }
        return b.toString();
    }

    static void print(EnquLocktable t, int rc) {
        System.out.println("RC " + rc);
        for (EnquLocktable.Line l : t.lines) {
            System.out.println("LINE " + String.join("|", esc(l.name), esc(l.mode), esc(l.arg), esc(l.user),
                    esc(l.userVB), esc(l.object), esc(l.client), esc(l.userName), esc(l.tcode),
                    String.valueOf(l.useCount), String.valueOf(l.useCountVB), esc(l.backupType)));
        }
        System.out.println("COUNT " + t.lines.size());
    }
}
