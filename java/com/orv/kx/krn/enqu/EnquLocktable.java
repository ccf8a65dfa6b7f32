package com.orv.kx.krn.enqu;

import java.util.ArrayList;
import java.util.List;

/**
 * Java face of the native lock-table library "lktabnat".
 *
 * The natives share one process-global request record, so every native call is
 * routed through one lock ({@link #LOCK}): any number of Java threads may use
 * any number of instances. Results that the library hands back through
 * callbacks land in the fields of the instance that made the call.
 */
public class EnquLocktable {
    /** The one lock every native call of this JVM runs under. */
    public static final Object LOCK = new Object();

    static {
        System.loadLibrary("lktabnat");
    }

    // ---- the 17 natives -------------------------------------------------
    private native int jEnquLocktableNativeInfo(int index);
    private native int jEnquLocktableOrvargv(String[] args);
    private native int jEnquLocktableOp(char opcode, int mode, int synchron, String user, String updateUser,
                                        char userType, String client, String userName, String tcode,
                                        String object, EnquLocktableGranule[] granules);
    private native int jEnquLocktableGetOwnerId(int flags);
    private native int jEnquLocktableSetTrace(int level);
    private native int jEnquLocktableProperties();
    private native int jEnquLocktableGetStamp();
    private native int jEnquLocktableGetConfig(int type, String name);
    private native int jPerfTimesinit();
    private native long jPerfTimesgetStampUs();
    private native long jPerfTimesgetDeltaUs(long stamp);
    private native long jPerfTimesgetDelta2Us(long from, long to);
    private native long jPerfTimeselapsed();
    private native long jPerfTimeslastCall();
    private native long jPerfTimeslastUpCall();
    private native long jPerfTimeslastEnq();
    private native int jEnquLocktableList(String client, String userName, String name, String arg);

    // ---- results delivered by callbacks ---------------------------------
    public String dialogOwnerId;
    public String updateOwnerId;
    public final int[] ownerIdStruct = new int[8];
    public final int[] stamp = new int[3];
    public final int[] properties = new int[8];
    /** Name/value pairs of the last getConfig, in the order they arrived. */
    public final List<String[]> config = new ArrayList<>();

    /** One line of a listing. */
    public static final class Line {
        public final String name, mode, arg, user, userVB, object, client, userName, tcode, backupType;
        public final int useCount, useCountVB;

        Line(String name, String mode, String arg, String user, String userVB, String object, String client,
             String userName, String tcode, int useCount, int useCountVB, String backupType) {
            this.name = name; this.mode = mode; this.arg = arg; this.user = user; this.userVB = userVB;
            this.object = object; this.client = client; this.userName = userName; this.tcode = tcode;
            this.useCount = useCount; this.useCountVB = useCountVB; this.backupType = backupType;
        }
    }

    /** Receives the lines of a listing; the default keeps them in {@link #lines}. */
    public interface LineSink {
        void line(Line l);
    }

    public final List<Line> lines = new ArrayList<>();
    private LineSink sink;

    public void setLineSink(LineSink s) { sink = s; }

    protected void sendOwnerIDs(String dialog, String update) {
        dialogOwnerId = dialog;
        updateOwnerId = update;
    }

    protected void sendOwnerIDsStruct(int a, int b, int c, int d, int e, int f, int g, int h) {
        int[] v = {a, b, c, d, e, f, g, h};
        System.arraycopy(v, 0, ownerIdStruct, 0, 8);
    }

    protected void sendStamp(int a, int b, int c) {
        stamp[0] = a; stamp[1] = b; stamp[2] = c;
    }

    protected void sendProperties(int a, int b, int c, int d, int e, int f, int g, int h) {
        int[] v = {a, b, c, d, e, f, g, h};
        System.arraycopy(v, 0, properties, 0, 8);
    }

    protected void sendTypeAndStringPair(int type, String name, String value) {
        config.add(new String[] {name, value});
    }

    protected void add(String name, String mode, String arg, String user, String userVB, String object,
                       String client, String userName, String tcode, int useCount, int useCountVB,
                       String backupType) {
        Line l = new Line(name, mode, arg, user, userVB, object, client, userName, tcode, useCount, useCountVB,
                          backupType);
        if (sink != null) sink.line(l); else lines.add(l);
    }

    // ---- the public calls: one lock for the whole JVM --------------------
    public int nativeInfo(int index) { synchronized (LOCK) { return jEnquLocktableNativeInfo(index); } }

    public int orvargv(String[] args) { synchronized (LOCK) { return jEnquLocktableOrvargv(args); } }

    public int op(char opcode, int mode, int synchron, String user, String updateUser, char userType,
                  String client, String userName, String tcode, String object, EnquLocktableGranule[] granules) {
        synchronized (LOCK) {
            return jEnquLocktableOp(opcode, mode, synchron, user, updateUser, userType, client, userName, tcode,
                                    object, granules);
        }
    }

    public int getOwnerId(int flags) { synchronized (LOCK) { return jEnquLocktableGetOwnerId(flags); } }

    public int setTrace(int level) { synchronized (LOCK) { return jEnquLocktableSetTrace(level); } }

    public int properties() { synchronized (LOCK) { return jEnquLocktableProperties(); } }

    public int getStamp() { synchronized (LOCK) { return jEnquLocktableGetStamp(); } }

    public int getConfig(int type, String name) {
        synchronized (LOCK) { config.clear(); return jEnquLocktableGetConfig(type, name); }
    }

    public int list(String client, String userName, String name, String arg) {
        synchronized (LOCK) { lines.clear(); return jEnquLocktableList(client, userName, name, arg); }
    }

    public int perfInit() { synchronized (LOCK) { return jPerfTimesinit(); } }
    public long perfStampUs() { synchronized (LOCK) { return jPerfTimesgetStampUs(); } }
    public long perfDeltaUs(long stamp) { synchronized (LOCK) { return jPerfTimesgetDeltaUs(stamp); } }
    public long perfDelta2Us(long from, long to) { synchronized (LOCK) { return jPerfTimesgetDelta2Us(from, to); } }
    public long perfElapsed() { synchronized (LOCK) { return jPerfTimeselapsed(); } }
    public long perfLastCall() { synchronized (LOCK) { return jPerfTimeslastCall(); } }
    public long perfLastUpCall() { synchronized (LOCK) { return jPerfTimeslastUpCall(); } }
    public long perfLastEnq() { synchronized (LOCK) { return jPerfTimeslastEnq(); } }
}
