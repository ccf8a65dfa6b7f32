package com.orv.kx.krn.enqu;

import java.util.ArrayList;
import java.util.List;

/**
 * An application's own class of the library's name, compiled apart from the
 * project's class: it declares the 17 natives and the methods they call back,
 * nothing more (no LOCK field, no turns, no wrappers). What the call-backs
 * bring is kept in {@link #received}, one text a call.
 */
public class EnquLocktable {
    static {
        System.loadLibrary("lktabnat");
    }

    public native int jEnquLocktableNativeInfo(int index);
    public native int jEnquLocktableOrvargv(String[] args);
    public native int jEnquLocktableOp(char opcode, int mode, int synchron, String user, String updateUser,
                                       char userType, String client, String userName, String tcode, String object,
                                       EnquLocktableGranule[] granules);
    public native int jEnquLocktableGetOwnerId(int flags);
    public native int jEnquLocktableSetTrace(int level);
    public native int jEnquLocktableProperties();
    public native int jEnquLocktableGetStamp();
    public native int jEnquLocktableGetConfig(int type, String name);
    public native int jPerfTimesinit();
    public native long jPerfTimesgetStampUs();
    public native long jPerfTimesgetDeltaUs(long stamp);
    public native long jPerfTimesgetDelta2Us(long from, long to);
    public native long jPerfTimeselapsed();
    public native long jPerfTimeslastCall();
    public native long jPerfTimeslastUpCall();
    public native long jPerfTimeslastEnq();
    public native int jEnquLocktableList(String client, String userName, String name, String arg);

    public final List<String> received = new ArrayList<>();

    protected void sendOwnerIDs(String dialog, String update) {
        received.add("owner ids " + dialog.length() + " " + update.length());
    }

    protected void sendOwnerIDsStruct(int a, int b, int c, int d, int e, int f, int g, int h) {
        received.add("owner layout " + a + " " + b + " " + c + " " + d + " " + e + " " + f + " " + g + " " + h);
    }

    protected void sendStamp(int a, int b, int c) {
        received.add("stamp");
    }

    protected void sendProperties(int a, int b, int c, int d, int e, int f, int g, int h) {
        received.add("properties " + a + " " + b + " " + c + " " + d + " " + e + " " + f + " " + g + " " + h);
    }

    protected void sendTypeAndStringPair(int type, String name, String value) {
        received.add("pair " + type + " " + name);
    }

    protected void add(String name, String mode, String arg, String user, String userVB, String object,
                       String client, String userName, String tcode, int useCount, int useCountVB,
                       String backupType) {
        received.add("line " + name.trim() + " " + mode + " " + arg.trim() + " " + user.trim() + " "
                     + client + " " + userName.trim() + " " + tcode.trim() + " " + useCount + " " + useCountVB);
    }
}
