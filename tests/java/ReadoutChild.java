package com.orv.kx.krn.enqu;

import java.util.Arrays;

/**
 * The child program of the readout tests (run by {@link ChildJvm}). The first
 * argument names the scenario; the rest go to the start-up native. Every
 * result is printed as one line "key value".
 *
 * <pre>
 * info A ...      native info -1..9 before start-up (with the seconds before and
 *                 after), then start-up and indices 7 and 8 again
 * owner A ...     start-up; owner ids with the flags 0, 0, 1, 2, 3
 * stamp A ...     start-up; two stamps, then one in the next second
 * config A ...    start-up; the configuration pairs
 * trace A ...     start-up; trace level changes around owner-id calls
 * enqid A ...     start-up; a lock, in the next second a new enqueue id ('J'),
 *                 then another lock of the same owner
 * </pre>
 */
public final class ReadoutChild {
    public static void main(String[] args) throws Exception {
        EnquLocktable t = new EnquLocktable();
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        switch (args[0]) {
            case "info" -> {
                long t0 = System.currentTimeMillis() / 1000;
                StringBuilder b = new StringBuilder();
                for (int i = -1; i <= 9; i++) b.append(i).append('=').append(t.nativeInfo(i)).append(' ');
                long t1 = System.currentTimeMillis() / 1000;
                say("before", b.toString().trim());
                say("t0", t0);
                say("t1", t1);
                t.orvargv(rest);
                say("after7", t.nativeInfo(7));
                say("after8", t.nativeInfo(8));
            }
            case "owner" -> {
                t.orvargv(rest);
                for (int flags : new int[] {0, 0, 1, 2, 3}) {
                    int rc = t.getOwnerId(flags);
                    say("owner", flags + "|" + rc + "|" + t.dialogOwnerId + "|" + t.updateOwnerId + "|"
                            + Arrays.toString(t.ownerIdStruct));
                }
            }
            case "stamp" -> {
                t.orvargv(rest);
                say("stamp1", stamp(t));
                say("stamp2", stamp(t));
                // Calling in a loop would use up the stamps of the second (two per
                // call) long before it ends; so wait for the next second of the
                // clock, and a little beyond, without a call.
                long second = System.currentTimeMillis() / 1000;
                while (System.currentTimeMillis() < (second + 1) * 1000 + 50) Thread.onSpinWait();
                say("newsecond", stamp(t));
            }
            case "config" -> {
                t.orvargv(rest);
                int rc = t.getConfig(0, null);
                say("rc", rc);
                for (String[] p : t.config) say("pair", p[0] + "\t" + p[1]);
            }
            case "trace" -> {
                t.orvargv(rest);
                say("set2", t.setTrace(2));
                t.getOwnerId(0);
                say("set1", t.setTrace(1));
                t.getOwnerId(0);
            }
            case "enqid" -> {
                t.orvargv(rest);
                say("lock1", lock(t, "KEY1"));
                // The table's id is (creation second, process id): a new one
                // differs from the table's first only in a later second.
                long second = System.currentTimeMillis() / 1000;
                while (System.currentTimeMillis() < (second + 1) * 1000 + 50) Thread.onSpinWait();
                say("setid", t.op('J', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", null));
                say("lock2", lock(t, "KEY2"));
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    static final String USER = "U".repeat(58);
    static final String USVB = "V".repeat(58);

    private static int lock(EnquLocktable t, String key) {
        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "TAB1", key)};
        return t.op('1', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", g);
    }

    private static String stamp(EnquLocktable t) {
        int rc = t.getStamp();
        return rc + " " + Arrays.toString(t.stamp);
    }

    private static void say(String key, Object value) {
        System.out.println(key + " " + value);
    }
}
