package com.orv.kx.krn.enqu;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.locks.LockSupport;
import java.util.function.IntSupplier;
import java.util.function.LongSupplier;

/**
 * Java face of the native lock-table library "lktabnat".
 *
 * The natives share one process-global request record, so every native call is
 * routed through one lock ({@link #LOCK}): any number of Java threads may use
 * any number of instances. Results that the library hands back through
 * callbacks land in the fields of the instance that made the call.
 *
 * Threads take their turns at the lock in the order they asked for them: a
 * thread waits only for the calls of the threads that asked before it, never
 * for threads that keep calling again (a listing in a loop). A thread that
 * holds {@link #LOCK} itself (several calls in one block, or a line sink,
 * which runs inside its listing's call) calls on at once.
 */
public class EnquLocktable {
    /**
     * The one lock every native call of this JVM runs under. A caller may hold
     * it around several calls to keep other threads' calls out between them;
     * its calls then skip the queue of turns. A line sink that waits on it
     * releases it to such callers (and, when the sink's listing skipped the
     * queue, to the next thread in turn): a listing one of them starts
     * meanwhile answers 4; their other calls work as from the sink. A line
     * sink must not wait for another thread's call, which waits for the
     * sink's turn. The natives enter it themselves as well, so a caller that
     * reaches them another way (reflection) waits for it too.
     */
    public static final Object LOCK = new Object();

    /**
     * The queue of turns in front of {@link #LOCK}: fair, so a thread that
     * leaves the library and asks again queues behind those already waiting.
     * No caller can hold it or release it, and a thread that dies while it
     * waits or holds its turn blocks no other.
     */
    private static final Turns TURNS = new Turns();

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
    // Each takes its turn (unless its thread holds LOCK already), then LOCK in Java; its native
    // enters LOCK again. A thread that waits for LOCK here, not inside the native, waits as Java
    // code: a virtual thread leaves its carrier meanwhile.

    private static int inTurn(IntSupplier call) {
        if (Thread.holdsLock(LOCK)) return call.getAsInt();
        Thread me = Thread.currentThread();
        try {
            TURNS.take(me);
            synchronized (LOCK) { return call.getAsInt(); }
        } finally {
            TURNS.give(me);
        }
    }

    private static long inTurnLong(LongSupplier call) {
        if (Thread.holdsLock(LOCK)) return call.getAsLong();
        Thread me = Thread.currentThread();
        try {
            TURNS.take(me);
            synchronized (LOCK) { return call.getAsLong(); }
        } finally {
            TURNS.give(me);
        }
    }

    /**
     * The turn and the threads that wait for it. A thread takes the turn at
     * once when it is free and no thread waits; otherwise it queues, and the
     * threads get it in the order they queued: a thread that gives the turn
     * hands it to the first of the queue and wakes that thread alone. The
     * first thread looks for its turn a little before it parks, as a call is
     * short. It watches the holder too: it takes a turn whose holder died.
     * A waiter among the first {@link #WATCHERS} of the queue parks for at
     * most {@link #WATCH_NS} at a time, one further back for at most
     * {@link #FAR_NS}, so that the first one watches without a wake of its
     * own. A dead thread in front of the queue is dropped by the one behind
     * it, and a thread that leaves the queue by an exception (a stop) takes
     * itself out: a thread stopped while it waits or holds its turn, also in
     * the finally that gives it, blocks no other. A turn a thread left behind
     * alive (an error thrown before it could give it) is its own when it asks
     * again: a thread that asks holds no turn, as a thread inside a call holds
     * LOCK and asks for none. An interrupt does not end a wait; the flag stays
     * for the caller.
     *
     * A stop may cut any step short. The turn changes by one compare-and-set;
     * the queue keeps its order at every point: an entry is counted only after
     * it is written, and a removal moves the entries behind it forward one at
     * a time, so a cut leaves at most an entry twice, behind its first place
     * (every entry of a thread goes when it leaves), never one lost. A wake
     * that a cut skips is made up by the watch of the first thread.
     */
    private static final class Turns {
        static final long WATCH_NS = 50_000_000L;
        static final long FAR_NS = 1_000_000_000L;
        static final int WATCHERS = 4;
        static final int SPINS = 1000;
        private static final VarHandle HOLDER;

        static {
            try {
                HOLDER = MethodHandles.lookup().findVarHandle(Turns.class, "holder", Thread.class);
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        /** The thread whose turn it is, or null. */
        private volatile Thread holder;
        /** The entries of the queue, read without its monitor. */
        private volatile int waiting;
        private Thread[] queue = new Thread[16];
        private int size;

        /** Returns in the thread's turn; the caller gives it in a finally, also when this throws. */
        void take(Thread me) {
            if (waiting == 0 && HOLDER.compareAndSet(this, null, me)) return;
            if (holder != me) await(me);
        }

        /** Gives the thread's turn (or its place in the queue) to the first thread of the queue. */
        void give(Thread me) {
            if (waiting == 0) {
                HOLDER.compareAndSet(this, me, null);
                // A thread that queued meanwhile saw the turn free, or is seen here.
                if (waiting == 0) return;
            }
            handOn(me);
        }

        /**
         * Takes the thread's entries out and hands its turn, or a turn that
         * is free, to the first thread of the queue, which it wakes.
         */
        private void handOn(Thread me) {
            Thread next = null;
            synchronized (this) {
                drop(me);
                Thread f = first();
                Thread h = holder;
                if (f == null) {
                    HOLDER.compareAndSet(this, me, null);
                } else if ((h == me || h == null) && HOLDER.compareAndSet(this, h, f)) {
                    next = f;
                    drop(f);
                }
            }
            if (next != null) LockSupport.unpark(next);
        }

        private void await(Thread me) {
            boolean interrupted = false, queued = false, front;
            long parkNs;
            try {
                for (;;) {
                    synchronized (this) {
                        if (holder == me) return;  // handed over: the giver took the entry out
                        if (!queued) {
                            drop(me);
                            if (size == queue.length) queue = Arrays.copyOf(queue, 2 * size);
                            queue[size] = me;
                            size = size + 1;
                            waiting = size;
                            queued = true;
                        }
                        front = first() == me;
                        if (front) {
                            Thread h = holder;
                            if (h != null && !h.isAlive()) HOLDER.compareAndSet(this, h, null);
                            if (HOLDER.compareAndSet(this, null, me)) {
                                drop(me);
                                return;
                            }
                        }
                        parkNs = indexOf(me) < WATCHERS ? WATCH_NS : FAR_NS;
                    }
                    for (int i = 0; front && i < SPINS && holder != me; i++) Thread.onSpinWait();
                    if (holder == me) return;
                    LockSupport.parkNanos(this, parkNs);
                    interrupted |= Thread.interrupted();
                    if (holder == me) return;
                }
            } finally {
                if (holder != me) handOn(me);
                if (interrupted) me.interrupt();
            }
        }

        /** The first entry after dropping the dead threads in front. */
        private Thread first() {
            for (;;) {
                Thread t = queue[0];
                if (size == 0 || t == null || t == Thread.currentThread() || t.isAlive()) return t;
                drop(t);
            }
        }

        /** The place of a thread's first entry in the queue (its size when it has none). */
        private int indexOf(Thread t) {
            int i = 0;
            while (i < size && queue[i] != t) i++;
            return i;
        }

        /** Takes every entry of the thread out, the others keeping their order. */
        private void drop(Thread t) {
            int kept = 0, was = size;
            for (int i = 0; i < was; i++) {
                Thread x = queue[i];
                if (x != t && x != null) queue[kept++] = x;
            }
            size = kept;
            waiting = kept;
            for (int i = kept; i < was; i++) queue[i] = null;
        }
    }

    public int nativeInfo(int index) { return inTurn(() -> jEnquLocktableNativeInfo(index)); }

    public int orvargv(String[] args) { return inTurn(() -> jEnquLocktableOrvargv(args)); }

    public int op(char opcode, int mode, int synchron, String user, String updateUser, char userType,
                  String client, String userName, String tcode, String object, EnquLocktableGranule[] granules) {
        return inTurn(() -> jEnquLocktableOp(opcode, mode, synchron, user, updateUser, userType, client, userName,
                                             tcode, object, granules));
    }

    public int getOwnerId(int flags) { return inTurn(() -> jEnquLocktableGetOwnerId(flags)); }

    public int setTrace(int level) { return inTurn(() -> jEnquLocktableSetTrace(level)); }

    public int properties() { return inTurn(this::jEnquLocktableProperties); }

    public int getStamp() { return inTurn(this::jEnquLocktableGetStamp); }

    public int getConfig(int type, String name) {
        return inTurn(() -> { config.clear(); return jEnquLocktableGetConfig(type, name); });
    }

    public int list(String client, String userName, String name, String arg) {
        return inTurn(() -> { lines.clear(); return jEnquLocktableList(client, userName, name, arg); });
    }

    public int perfInit() { return inTurn(this::jPerfTimesinit); }
    public long perfStampUs() { return inTurnLong(this::jPerfTimesgetStampUs); }
    public long perfDeltaUs(long stamp) { return inTurnLong(() -> jPerfTimesgetDeltaUs(stamp)); }
    public long perfDelta2Us(long from, long to) { return inTurnLong(() -> jPerfTimesgetDelta2Us(from, to)); }
    public long perfElapsed() { return inTurnLong(this::jPerfTimeselapsed); }
    public long perfLastCall() { return inTurnLong(this::jPerfTimeslastCall); }
    public long perfLastUpCall() { return inTurnLong(this::jPerfTimeslastUpCall); }
    public long perfLastEnq() { return inTurnLong(this::jPerfTimeslastEnq); }
}
