// The Java loops of the lock road benchmarks (bench_lockroad, bench_listing,
// bench_jni_floor): each runs n items and answers the sum of their codes, so
// the C side checks them. The natives opFloor and listFloor are bound by the
// benchmark program (bench/jni_floor.h); the library's natives by the program
// too, so that Java and C work on the same process state.
import com.orv.kx.krn.enqu.EnquLocktable;
import com.orv.kx.krn.enqu.EnquLocktableGranule;

final class LockRoad {
    static native int opFloor(char opcode, int operand, int sync, String user, String userVb, char userType,
                              String client, String uname, String tcode, String obj, EnquLocktableGranule[] g);

    static native int listFloor(EnquLocktable target, int lines);

    static final EnquLocktable T = new EnquLocktable();
    static final String USER = pad("OWNER-JAVA", 58), USVB = pad("UPDATE-JAVA", 58);
    static final EnquLocktableGranule[] ONE = {new EnquLocktableGranule("E", "TABLE", "KEY-JAVA")};
    /** Lines of one listing, for listLoop's check. */
    static int expectedLines;

    static String pad(String s, int n) { return s + " ".repeat(n - s.length()); }

    /** The JNI floor of one jEnquLocktableOp call, under the class's lock as op runs. */
    static int floorLoop(int n) {
        int s = 0;
        for (int i = 0; i < n; i++)
            synchronized (EnquLocktable.LOCK) {
                s += opFloor('1', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", ONE);
            }
        return s;
    }

    /** One jEnquLocktableOp lock request per item (the DUMMY location). */
    static int opLoop(int n) {
        int s = 0;
        for (int i = 0; i < n; i++) s += T.op('1', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", ONE);
        return s;
    }

    /** One lock + unlock pair through jEnquLocktableOp per item. */
    static int pairLoop(int n) {
        int s = 0;
        for (int i = 0; i < n; i++) {
            s += T.op('1', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", ONE);
            s += T.op('2', 0, 1, USER, USVB, '2', "100", "MILLER", "TX01", "EOBJ", ONE);
        }
        return s;
    }

    /** The listing floor: n lines through "add" of the table object. */
    static int listFloorLoop(int n) {
        int s;
        synchronized (EnquLocktable.LOCK) {
            T.lines.clear();
            s = listFloor(T, n);
        }
        return s + (T.lines.size() == n ? 0 : 1);
    }

    /** n listings of the whole table; 0 when each brought expectedLines lines. */
    static int listLoop(int n) {
        int bad = 0;
        for (int i = 0; i < n; i++) {
            T.list("", "", "", "");
            if (T.lines.size() != expectedLines) bad++;
        }
        return bad;
    }
}
