package com.orv.kx.krn.enqu;

import java.util.List;

/**
 * The road of OwnClassTest through an application's own class (run in a child
 * JVM whose class path holds only that class): start-up, a lock, a listing,
 * the release, a listing again and the readouts. Prints one line a step in
 * the form OwnClassTest's road through the project's class prints.
 * Arguments: the start-up arguments.
 */
public final class OwnClassRoad {
    static final String USER = "OWNCLASSUSER".repeat(5).substring(0, 58);
    static final String USVB = "OWNCLASSUPDT".repeat(5).substring(0, 58);

    static int op(EnquLocktable t, char code) {
        EnquLocktableGranule[] g = {new EnquLocktableGranule("E", "OWNTAB", "OWNKEY")};
        return t.jEnquLocktableOp(code, 0, 1, USER, USVB, '3', "100", "MILLER", "TX01", "EOBJ", g);
    }

    static void print(String step, int rc, List<String> received) {
        System.out.println(step + " " + rc + (received.isEmpty() ? "" : " " + String.join(" | ", received)));
        received.clear();
    }

    public static void main(String[] args) {
        EnquLocktable t = new EnquLocktable();
        print("START", t.jEnquLocktableOrvargv(args), t.received);
        print("LOCK", op(t, '1'), t.received);
        print("LIST", t.jEnquLocktableList("", "", "OWNTAB", ""), t.received);
        print("RELEASE", op(t, '2'), t.received);
        print("LIST", t.jEnquLocktableList("", "", "OWNTAB", ""), t.received);
        print("STAMP", t.jEnquLocktableGetStamp(), t.received);
        print("OWNERID", t.jEnquLocktableGetOwnerId(0), t.received);
        print("PROPERTIES", t.jEnquLocktableProperties(), t.received);
        print("INFO", t.jEnquLocktableNativeInfo(0), t.received);
    }
}
