// Semaphores by key.
//
// Divisions: process state and identity; the local lock of a key; the admin
// table; management initialisation; choice of implementation; the "MTX"
// family; the waiter count of "ITL" keys; the "ITL" family with its
// dead-owner check; SemInit, SemRq, SemRel and the remaining key operations;
// clean-up; the statistics prints.
//
// Ownership is per thread. In front of the inter-process object of every key
// stands a process-local lock word holding the holding thread's id, so a
// second thread of the holding process waits like another process would,
// and only the holding thread may release. Between processes the "ITL"
// families identify a process by its owner id, made from its pid and its start
// time so that a reused pid never passes for a holder that died.
//
// Process-global state: the slot table, the ownership table and the admin
// table's address. Management initialisation runs under a process mutex; the
// tables are changed only by the thread that holds the key's local lock (or
// initialises the slot, which callers do before using a key from threads).
#include "os/sem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag/param.h"
#include "os/security.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "text/codepage.h"
#include "text/u16.h"

namespace {

// ----------------------------------------------------------- identity ---

struct Identity {
  int pid = 0;
  uint64_t start = 0;       // start time of this process (clock ticks since boot)
  uint32_t ownerId = 0;     // this process in the owner word
};

Identity g_id;

uint32_t makeOwnerId(int pid, uint64_t start) {
  // pid (below 2^22) and the low bits of the start time: a pid that comes back
  // for a new process yields another owner id.
  uint32_t id = (static_cast<uint32_t>(pid) & 0x3FFFFFu) | (static_cast<uint32_t>(start & 0x3FFu) << 22);
  return id <= 1 ? id | 0x80000000u : id;
}

thread_local uint32_t t_tid = 0;
thread_local uint32_t t_ownerId = 0;

inline uint32_t selfTid() {
  if (__builtin_expect(t_tid == 0, 0)) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_tid;
}

// The calling thread in the owner word of "ITL" keys: its thread id (unique
// on the host while it lives) with the low bits of the thread's own start
// time, so that the word alone names a live thread: the dead-owner check reads
// /proc/<tid>/stat (for the main thread the process start time).
inline uint32_t selfOwnerId() {
  if (__builtin_expect(t_ownerId == 0, 0)) {
    const int tid = static_cast<int>(selfTid());
    uint64_t start = g_id.start;
    if (tid != g_id.pid) SemSysProcStart(tid, &start);
    t_ownerId = makeOwnerId(tid, start);
  }
  return t_ownerId;
}

// The thread an owner word names, and the start-time bits it carries.
inline int ownerTid(uint32_t ow) { return static_cast<int>(ow & 0x3FFFFFu); }
inline uint32_t ownerStartBits(uint32_t ow) { return (ow >> 22) & 0x3FFu; }

// ------------------------------------------------------------- slots ---

struct ImplOps;

// The local lock of a key: the holding thread's id, and the number of
// threads of this process waiting for it.
struct LocalLock {
  std::atomic<uint32_t> holder{0};
  std::atomic<uint32_t> waiters{0};
};

struct Slot {
  int key = 0;
  uint32_t index = 0;
  std::atomic<bool> ready{false}; // the key's objects are open (the "handle")
  const ImplOps* ops = nullptr;
  SemSysMutex mtx{-1, 0, 0};     // "MTX": the kernel mutex
  sem_t* wsem = nullptr;         // "ITL": named semaphore of the waiters
  SemSysMutex chk{-1, 0, 0};     // "ITL": the dead-owner check mutex
  bool chkOpen = false;
  SemSysMutex wcount{-1, 0, 0};  // "ITL": the gate of the kernel's count of waits
  bool wcountOpen = false;       // the count exists (opened with the key)
  std::atomic<uint64_t> repairAt{0};  // clock before which no release repairs the count
  uint32_t units = 1;
  uint64_t spinLimit = 0;        // spin limit in clock ticks
  std::atomic<uint32_t> spinAvg{0};  // attempts that won spins took lately
  std::atomic<uint32_t> retakeGap{0};  // holders' re-take gaps lately, ticks x 16
  std::atomic<uint32_t> graceMisses{0};  // graces in a row that ran out
  std::atomic<uint32_t> graceProbe{0};   // spins since the graces were switched off
  LocalLock local;
};

// Ownership of a key by this process.
struct Own {
  std::atomic<uint32_t> owned{0};    // 1 while a thread of this process holds the key
  std::atomic<uint32_t> state{0};    // 0 idle, 1 held, 2 released, 3 waiting
  uint32_t ownerId = 0;
  // Waits of this process counted by the kernel and not yet taken back.
  // Whoever takes one back (the waiter at the end of its wait, or SemCleanup
  // undoing it) lowers the count, so it is lowered once.
  std::atomic<uint32_t> waits{0};
};

// Takes back one of the process's counted waits: whether there was one.
bool takeWait(Own& o) {
  uint32_t n = o.waits.load();
  while (n > 0 && !o.waits.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

struct ImplOps {
  const char* name;
  int code;
  int (*create)(Slot* s, int key, int units, int flags);
  int (*close)(Slot* s);
  int (*request)(Slot* s, int units, int timeout_ms);
  int (*release)(Slot* s, int units, bool onBehalf);
};

Slot g_slots[SEM_SLOTS];
Own g_own[SEM_SLOTS];
bool g_ownReady = false;
uint32_t g_regTid = 0;                  // the registered thread
uint32_t g_regOwnerId = 0;              // its owner id in "ITL" owner words

std::recursive_mutex g_mgtMu;
std::atomic<uint8_t*> g_adm{nullptr};   // start of the entry array
uint8_t* g_admUser = nullptr;
bool g_ended = false;                   // SemCloseAll ran
bool g_onceDone = false;
int g_P = 78, g_V = 19, g_G = 5;
int g_sysnr = 0;
bool g_statistics = false;
int g_monRec = 100;
int g_cpuCount = 0;                     // tests: processors seen by the spin rule

SEM_CALLBACK g_cbTry = nullptr, g_cbLocked = nullptr, g_cbReleased = nullptr, g_cbError = nullptr;

inline SEM_ADM_ENTRY* entryOf(int slot) {
  return reinterpret_cast<SEM_ADM_ENTRY*>(g_adm.load(std::memory_order_acquire)) + slot;
}

inline std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

inline int slotOfKey(int key) {
  if (key >= 1 && key <= g_P) return key - 1;
  if (key >= 80 && key <= 79 + g_V) return key - 2;
  if (key >= 1001 && key <= 1000 + g_G) return key - 904;
  return -1;
}

int keyOfSlot(int slot) {
  if (slot < 78) return slot + 1;
  if (slot < 97) return slot + 2;
  return slot + 904;
}

bool isGlobalKey(int key) { return key >= 1001; }

void objName(ORV_UTF16* buf, size_t units, const char* prefix, int key) {
  ORV_UTF16 plain[64];
  SemSysName(plain, 64, prefix, isGlobalKey(key) ? 99 : g_sysnr, key);
  SemSysGlobalName(buf, units, plain);
}

// --------------------------------------------------------- local lock ---

// Takes the key's local lock for the calling thread: 0, or 11 after the
// time-out (0: try once). *spentMs receives the time waited.
int localAcquire(LocalLock* l, int timeout_ms, uint64_t* spentTicks) {
  uint32_t me = selfTid();
  uint32_t expected = 0;
  *spentTicks = 0;
  if (l->holder.compare_exchange_strong(expected, me, std::memory_order_acquire)) return 0;
  if (timeout_ms == 0) return SEM_TIMEOUT;
  uint64_t start = sysTicks();
  uint64_t end = timeout_ms < 0 ? UINT64_MAX : start + static_cast<uint64_t>(timeout_ms) * (SEMSYS_FREQ / 1000);
  for (;;) {
    l->waiters.fetch_add(1);
    expected = 0;
    bool got = l->holder.compare_exchange_strong(expected, me, std::memory_order_acquire);
    if (!got) {
      int ms = -1;
      if (timeout_ms >= 0) {
        uint64_t now = sysTicks();
        ms = now >= end ? 0 : static_cast<int>((end - now + 9999) / (SEMSYS_FREQ / 1000));
      }
      if (ms != 0) sysFutexWait(reinterpret_cast<uint32_t*>(&l->holder), expected, ms);
      expected = 0;
      got = l->holder.compare_exchange_strong(expected, me, std::memory_order_acquire);
    }
    l->waiters.fetch_sub(1);
    if (got) {
      *spentTicks = sysTicks() - start;
      return 0;
    }
    if (timeout_ms >= 0 && sysTicks() >= end) return SEM_TIMEOUT;
  }
}

void localRelease(LocalLock* l) {
  l->holder.store(0, std::memory_order_release);
  if (l->waiters.load() > 0) sysFutexWake(reinterpret_cast<uint32_t*>(&l->holder), 1);
}

// Remaining time-out after the local lock took `spent`.
int remainingMs(int timeout_ms, uint64_t spent) {
  if (timeout_ms <= 0) return timeout_ms;
  uint64_t spentMs = spent / (SEMSYS_FREQ / 1000);
  return spentMs >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spentMs);
}

// ---------------------------------------------------------- recording ---

// Records an acquisition (1) or release (2) in the entry and the ownership
// table. Fields that already hold the value are not written again: a release
// by the holder changes only the operation (and the time when a second
// passed), which keeps the holder's cache lines quiet.
inline void recordOp(int slot, uint32_t op, uint32_t ownerId) {
  SEM_ADM_ENTRY* e = entryOf(slot);
  const uint32_t pid = static_cast<uint32_t>(g_id.pid);
  const uint32_t now = sysNow();
  if (e->lastPid != pid) e->lastPid = pid;
  if (e->lastOwner != ownerId) e->lastOwner = ownerId;
  if (e->lastTime != now) e->lastTime = now;
  const uint32_t lo = static_cast<uint32_t>(g_id.start), hi = static_cast<uint32_t>(g_id.start >> 32);
  if (e->lastStart[0] != lo || e->lastStart[1] != hi) {
    e->lastStart[0] = lo;
    e->lastStart[1] = hi;
  }
  word(e->lastOp).store(op, std::memory_order_release);
  Own& o = g_own[slot];
  o.state.store(op == 1 ? 1 : 2, std::memory_order_relaxed);
  o.owned.store(op == 1 ? 1 : 0, std::memory_order_relaxed);
}

void resetStats(SEM_ADM_ENTRY* e) {
  e->direct = e->spinning = e->semRequests = 0;
  e->avgSpin = e->avgSpinN = e->avgWait = e->avgWaitN = 0;
}

// kind 1 spinning, 2 semaphore; `counter` is the request counter just raised.
void countRequest(SEM_ADM_ENTRY* e, uint32_t* counter, int kind, uint64_t t0, uint64_t t1) {
  if (!g_statistics) return;
  uint32_t n = ++*counter;
  if (n == 0) {
    resetStats(e);
    return;
  }
  if (kind == 0 || n % 100 != 0) return;
  uint64_t d = (t1 - t0) * 1000000ull / SEMSYS_FREQ;
  uint32_t& avg = kind == 1 ? e->avgSpin : e->avgWait;
  uint32_t& cnt = kind == 1 ? e->avgSpinN : e->avgWaitN;
  avg = static_cast<uint32_t>((static_cast<uint64_t>(avg) * cnt + d) / (cnt + 1ull));
  ++cnt;
}

// ------------------------------------------------------------ "MTX" ---

int MTX_CrtOsSem(Slot* s, int key, int units, int flags) {
  if (units != 1 && units != -1) {
    SEMTRC_ERR(u"Invalid arguments (Key:%d/Units:%d)", key, units);
    return SEM_INVALID;
  }
  ORV_UTF16 name[96];
  objName(name, 96, "ORV_SYSTEM_SEM", key);
  if ((flags & 3) == 0) {
    SEMREPORT(0, u"Unknown status of create/open mutex (Key:%d/Name:%s)", key, name);
    SEMTRC(1, u"MTX_CrtOsSem: Unknown status of create/open mutex (Key:%d/Name:%s)\n", key, name);
    return SEM_ERROR;
  }
  // The system's semaphore set is opened, or created when missing, in one step.
  if (SemSysMutexOpen(name, &s->mtx) != 0) {
    SEMREPORT(errno, u"Can't create semaphore (Key:%d/Name:%s)", key, name);
    return SEM_ERROR;
  }
  return SEM_OK;
}

int MTX_ClsOsSem(Slot* s);
int MTX_RlOsSem(Slot* s, int units, bool onBehalf);

int MTX_RqOsSem(Slot* s, int units, int timeout_ms) {
  if (units != 1 && units != -1) {
    SEMTRC_ERR(u"RqOsSem: ill. units requested");
    return SEM_INVALID;
  }
  if (s->local.holder.load(std::memory_order_relaxed) == selfTid()) {
    SEMTRC(1, u"MTX_RqOsSem: Thread is already owner\n");
    return SEM_OK;
  }
  uint64_t spent;
  if (localAcquire(&s->local, timeout_ms, &spent) != 0) return SEM_TIMEOUT;
  int rc = SemSysMutexLock(&s->mtx, remainingMs(timeout_ms, spent));
  if (rc == 0) {
    recordOp(static_cast<int>(s->index), 1, g_id.ownerId);
    return SEM_OK;
  }
  localRelease(&s->local);
  if (rc == 1) return SEM_TIMEOUT;
  SEMREPORT(errno, u"MTX_RqOsSem: Invalid wait on mutex (0x%p)", reinterpret_cast<void*>(static_cast<intptr_t>(s->mtx.setid)));
  return SEM_ERROR;
}

int MTX_RlOsSem(Slot* s, int units, bool onBehalf) {
  if (units != 1 && units != -1) SEMTRC_ERR(u"MTX_RlOsSem: ill. units requested");
  uint32_t holder = s->local.holder.load(std::memory_order_relaxed);
  if (holder == 0 || (!onBehalf && holder != selfTid())) return SEM_INVALID;
  // Recorded before the mutex is given back, so a new holder's record is never
  // overwritten by ours.
  recordOp(static_cast<int>(s->index), 2, g_id.ownerId);
  int rc = SemSysMutexUnlock(&s->mtx);
  localRelease(&s->local);
  if (rc == 0) return SEM_OK;
  if (rc == 1) return SEM_INVALID;
  SEMREPORT(errno, u"MTX_RlOsSem: ReleaseMutex failed (0x%p)", reinterpret_cast<void*>(static_cast<intptr_t>(s->mtx.setid)));
  return SEM_ERROR;
}

int MTX_ClsOsSem(Slot* s) {
  int rc = SEM_OK;
  if (s->local.holder.load() != 0) rc = MTX_RlOsSem(s, 1, true);
  // The set stays for the other processes; nothing to close per key.
  s->mtx = SemSysMutex{-1, 0, 0};
  return rc == SEM_INVALID ? SEM_INVALID : SEM_OK;
}

const ImplOps kMtxOps = {"MTX", SEM_IMPL_MTX, MTX_CrtOsSem, MTX_ClsOsSem, MTX_RqOsSem, MTX_RlOsSem};

// ---------------------------------------------------- waiter count ---
//
// The entry's waiter count follows the kernel's count of the key's waits
// (os/semsys.h): a wait adds 1 there with SEM_UNDO, so the kernel takes out the
// waits of a process that dies, even one killed inside its wait. A waiter
// counts itself in the kernel first and then in the entry, and takes itself
// out of the entry first and then of the kernel, so the entry never shows
// fewer waits than live processes have counted. It shows more only after a
// waiter died inside its wait: a release signals only when the kernel counts
// a wait, and when the kernel counts none it repairs the entry to 0 behind the
// closed gate, which holds new waits back meanwhile.

void openWaitCount(Slot* s, int key) {
  ORV_UTF16 name[96];
  objName(name, 96, "ORV_SYSTEM_MUTEX", key);
  s->wcountOpen = SemSysWaitCountOpen(name, &s->wcount) == 0;
  // Without the count the key still works: its waiters find it at the end of
  // each wait chunk.
  if (!s->wcountOpen)
    SEMTRC(1, u"ITL_CrtOsSem: Can't open the waiter count (Key:%d/Name:%s, errno %d)\n", key, name, errno);
}

// Counts a wait of this process (delta 1, waiting up to timeout_ms for the
// gate) or takes one back (delta -1): whether the count changed. A wait that
// is not counted is never signalled: it finds the key by itself at the end of
// its wait chunk.
bool changeWaits(Slot* s, SEM_ADM_ENTRY* e, int delta, int timeout_ms) {
  if (!s->wcountOpen) return false;
  if (delta > 0) {
    int rc = SemSysWaitCountAdd(&s->wcount, 1, timeout_ms);
    if (rc != 0) {
      SEMREPORT(rc < 0 ? errno : ETIMEDOUT, u"ITL_RqOsSem: Can't count the wait (Key:%d)", s->key);
      return false;
    }
    word(e->waiters).fetch_add(1);
    return true;
  }
  // Our own count in the entry keeps it above 0 until the kernel's is taken back.
  uint32_t n = word(e->waiters).load();
  while (n > 0 && !word(e->waiters).compare_exchange_weak(n, n - 1)) {
  }
  return SemSysWaitCountAdd(&s->wcount, -1, 0) == 0;
}

// A release's repair of the entry after waiters died: with no wait counted
// by the kernel (and the gate closed on that, so no wait is counted
// meanwhile), the entry's count becomes 0 and the signals that nobody will
// take are taken. Skipped while waits are counted or another process repairs.
void repairWaits(Slot* s, SEM_ADM_ENTRY* e) {
  if (!s->wcountOpen || SemSysWaitCountCloseIfNone(&s->wcount) != 0) return;
  word(e->waiters).store(0);
  while (sysSemTryWait(s->wsem) == 0) {
  }
  SemSysMutexUnlock(&s->wcount);
}

// How long a release with a signal pending leaves the entry's count alone (a
// signal taken by nobody keeps it up until a repair).
constexpr uint64_t kRepairPeriodTicks = SEMSYS_FREQ;

// ------------------------------------------------------------ "ITL" ---

bool posixName(char* buf, size_t size, int key) {
  ORV_UTF16 name[96];
  objName(name, 96, "ORV_SYSTEM_SEM", key);
  return SemSysPosixName(buf, size, name);
}

int ITL_CrtOsSem(Slot* s, int key, int units, int flags) {
  if (units != 1 && units != -1) {
    SEMTRC_ERR(u"Invalid arguments (Key:%d/Units:%d)", key, units);
    return SEM_INVALID;
  }
  ORV_UTF16 name[96];
  objName(name, 96, "ORV_SYSTEM_SEM", key);
  char px[128];
  if (!posixName(px, sizeof px, key)) {
    SEMREPORT(ENAMETOOLONG, u"Can't create semaphore (Key:%d/Name:%s)", key, name);
    return SEM_ERROR;
  }
  if ((flags & 3) == 0) {
    SEMTRC_ERR(u"Unknown status of create/open semaphore (Key:%d/Name:%s) (RC=%d)", key, name, 0);
    SEMTRC(1, u"ITL_CrtOsSem: Unknown status of create/open semaphore (Key:%d/Name:%s)\n", key, name);
    return SEM_ERROR;
  }
  if (flags & 2) {
    sem_t* h = sysSemOpen(px, 0, 0, 0);
    if (h != SEM_FAILED) {
      s->wsem = h;
      openWaitCount(s, key);
      return SEM_OK;
    }
    if (errno != ENOENT) {
      SEMREPORT(errno, u"Unknown error at open semaphore (Key:%d/Name:%s)", key, name);
      return SEM_ERROR;
    }
    if (!(flags & 1)) {
      SEMREPORT(errno, u"Can't open semaphore (Key:%d/Name:%s)", key, name);
      return SEM_ERROR;
    }
  }
  const int mode = (isGlobalKey(key) ? NtEveryoneSecurity() : NTObjectSecurity())->mode;
  sem_t* h = sysSemOpen(px, O_CREAT | O_EXCL, static_cast<mode_t>(mode), 0);
  if (h != SEM_FAILED) {
    // The creation mode passed the umask: set it as meant.
    char path[160];
    snprintf(path, sizeof path, "/dev/shm/sem.%s", px + 1);
    chmod(path, static_cast<mode_t>(mode));
  } else if (errno == EEXIST) {
    SEMTRC(1, u"ITL_CrtOsSem: create semaphore and RC=[already exists] (Key:%d/Name:%s/Hdl:%d)\n", key, name, 0);
    h = sysSemOpen(px, 0, 0, 0);
  }
  if (h == SEM_FAILED) {
    SEMREPORT(errno, u"Can't create semaphore (Key:%d/Name:%s)", key, name);
    return SEM_ERROR;
  }
  s->wsem = h;
  openWaitCount(s, key);
  return SEM_OK;
}

// Opens the check mutex of a key on first use: 0, or 1.
int CrtChkOsSem(Slot* s) {
  if (s->chkOpen) return SEM_OK;
  ORV_UTF16 name[96];
  objName(name, 96, "ORV_SYSTEM_MUTEX", s->key);
  if (SemSysMutexOpen(name, &s->chk) != 0) {
    SEMREPORT(errno, u"Can't create semaphore (Key:%d/Name:%s)", s->key, name);
    return SEM_ERROR;
  }
  s->chkOpen = true;
  return SEM_OK;
}

// Signals the waiters' semaphore after the owner word was freed: only when a
// wait is counted and no earlier signal is still pending. A pending signal
// wakes (or has woken) a waiter that tries the swap after this release;
// should another process take the key first, its release signals again. So
// waiters get one wake-up per release at most, and a releaser makes the
// system call only when a sleeper needs it. The entry's count of waits
// decides without a system call; when it shows waits, the kernel's count
// decides, so that a waiter that died is never signalled. 0, or -1 with errno.
int wakeWaiter(Slot* s, SEM_ADM_ENTRY* e) {
  if (word(e->waiters).load() == 0) return 0;
  // The pending count lies in the mapped semaphore: reading it is no system call.
  int pending = 0;
  if (sysSemGetValue(s->wsem, &pending) == 0 && pending > 0) {
    const uint64_t now = sysTicks();
    if (now >= s->repairAt.load(std::memory_order_relaxed)) {
      s->repairAt.store(now + kRepairPeriodTicks, std::memory_order_relaxed);
      repairWaits(s, e);
    }
    return 0;
  }
  const int counted = s->wcountOpen ? SemSysWaitCountValue(&s->wcount) : -1;
  if (counted == 0) {
    repairWaits(s, e);
    return 0;
  }
  return sysSemPost(s->wsem);
}

// Releases the key on behalf of a holder that died: only when the owner word
// still holds the dead owner's id, so a live holder is never freed.
int releaseForDead(Slot* s, SEM_ADM_ENTRY* e, uint32_t deadOwner) {
  uint32_t expected = deadOwner;
  if (!word(e->owner).compare_exchange_strong(expected, 1u)) return SEM_OK;
  if (wakeWaiter(s, e) != 0) {
    SEMREPORT(errno, u"ITL_ChkOsSem: ReleaseSemaphore failed (0x%p)", static_cast<void*>(s->wsem));
    return SEM_ERROR;
  }
  return SEM_OK;
}

// The state of the holder an owner word names: 0 alive, 1 gone (ended, a
// zombie), 2 its thread id now belongs to a newer thread, -1 unreadable.
// The owner word alone decides: one atomic read names the holding thread and
// the low bits of its start time, and /proc/<tid>/stat is read in one piece.
// A holder killed between its compare-and-swap and the record of the
// acquisition (or between the record of a release and the swap back) shows
// in the word all the same. The entry's record of the last operation is no
// evidence: its fields are written one after the other by whoever took the
// key last, so a read of them can mix two holders (a new holder's pid beside
// the old holder's start time), and any process can write there; a live
// holder's key freed on such a read would give the key to two processes.
// The price: a dead holder's thread id that comes back for a thread started
// within the same 10.24 s of the start-time bits (1 in 1024, after the host
// went through its thread ids while nobody asked for the key) passes for
// alive, and the key waits for that thread.
int holderState(uint32_t ow, int* pidOut) {
  *pidOut = ownerTid(ow);
  uint64_t start = 0;
  int r = SemSysProcStart(ownerTid(ow), &start);
  if (r != 0) return r;
  return (start & 0x3FFu) == ownerStartBits(ow) ? 0 : 2;
}

// The dead-owner check, run by waiters: when the thread the owner word names
// has ended (or is a zombie, or its id now names a newer thread), the key is
// released on its behalf. One process at a time checks a key (the check
// mutex); the check mutex is given back on every path.
int ITL_ChkOsSem(Slot* s) {
  int slot = static_cast<int>(s->index);
  SEM_ADM_ENTRY* e = entryOf(slot);
  uint32_t ow = word(e->owner).load();
  if (ow == 1 || ow == selfOwnerId()) return SEM_OK;
  if (CrtChkOsSem(s) != SEM_OK) return SEM_OK;
  int lk = SemSysMutexLock(&s->chk, 0);
  if (lk == 1) return SEM_OK;
  if (lk < 0) {
    SEMREPORT(errno, u"ITL_ChkOsSem: Invalid wait on Mutex (0x%p) (rc=%d", reinterpret_cast<void*>(static_cast<intptr_t>(s->chk.setid)), errno);
    return SEM_OK;
  }
  int rc = SEM_OK;
  ow = word(e->owner).load();
  if (ow != 1) {
    SEMTRC(3, u"ITL_ChkOsSem: Check semaphore process (Key:%d Slot:%d)\n", s->key, slot);
    int pid = 0;
    int state = holderState(ow, &pid);
    if (state == 2) {
      SEMREPORT(0, u"New Process with the same PID (%d, Aktion: %d", pid, 1);
      rc = releaseForDead(s, e, ow);
    } else if (state < 0) {
      SEMREPORT(errno, u"ITL_ChkOsSem: GetExitCodeProcess failed (%p)", reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
      rc = SEM_ERROR;
    } else if (state == 1) {
      SEMREPORT(ESRCH, u"OpenProcess PID %d failed for checking semaphore %d", pid, slot + 1);
      rc = releaseForDead(s, e, ow);
    }
  }
  if (SemSysMutexUnlock(&s->chk) != 0)
    SEMREPORT(errno, u"ITL_ChkOsSem: Release Mutex failed (0x%p)", reinterpret_cast<void*>(static_cast<intptr_t>(s->chk.setid)));
  return rc;
}

// A waiter sleeps this long at most before it checks the holder again: a
// killed holder is replaced within about this time. The check reads one /proc
// file, so a waiter behind a live holder costs next to nothing.
constexpr int kCheckChunkMs = 50;

inline bool trySwap(SEM_ADM_ENTRY* e, uint32_t me) {
  uint32_t expected = 1;
  return word(e->owner).compare_exchange_strong(expected, me, std::memory_order_acquire);
}

// A spin makes at least this many attempts (one pause takes 20-30 ns on
// current processors, so 1.3-2 us): longer than the critical stretches the
// keys guard.
constexpr uint32_t kSpinFloor = 64;
constexpr int kWakesBeforeBoost = 2;

// One more spin into the moving average of a slot: the attempts it waited
// for a change (capped: the spin limit ends a spin long before).
constexpr uint64_t kSpinAvgCap = 1u << 20;
inline void learnSpin(Slot* s, uint32_t& avg, uint64_t n) {
  if (n > kSpinAvgCap) n = kSpinAvgCap;
  avg = static_cast<uint32_t>(static_cast<int64_t>(avg) + (static_cast<int64_t>(n) - avg) / 8);
  s->spinAvg.store(avg, std::memory_order_relaxed);
}

// Bounded barging. A holder that gives the key back and asks again at once
// finds the lines of the guarded data in its own cache; a waiter that takes
// the key instead has them all moved over, one miss after another, so a key
// handed over at every release runs at a fraction of the speed of one
// process. A spinning waiter therefore lets the holder it watches keep the
// key for a run of up to kRunTicks, counted from when this waiter first saw
// that holder hold it:
//  - When it sees the key freed within the run, it grants the holder a grace
//    to take the key again: 3 times the gaps between a release and the same
//    holder's re-take that spins of this process saw lately, within
//    kGraceMin..kGraceMax. It takes the key itself when the grace runs out.
//    The grace counts only while the waiter looks: after a gap of more than
//    kPollGapTicks between two of its looks (it lost its processor) it starts
//    the grace again; the run's bound stays.
//  - A holder that took the key again within its grace is left alone for
//    kQuietTicks (within the run): the waiter does not read the owner word,
//    whose line would otherwise move to the waiter and back at every request
//    and release of the holder.
//  - Once the run is older than kRunTicks, or the grace ran out, the waiter
//    takes the key whenever it sees it free, until another holder comes; each
//    new holder starts a new run, so that with several waiters the key goes
//    round in runs.
//  - Woken sleepers and boosted spins take the key at once, and so does a
//    waiter whose request has waited kGraceWaitCap. A slot whose spin limit
//    is shorter than a run grants no graces.
//  - Graces pay only for holders that come back at once: while the holder
//    is away the key is idle, and other waiters could use it. They are
//    switched off for the spins of this process while the learnt re-take gap
//    is longer than kRetakeGapWorth (about what the moves of a hand-over
//    cost), and after kGraceMissesOff graces in a row ran out (holders that
//    do not come back); one spin in kGraceProbeEvery tries them again. A
//    spin whose re-take takes the learnt gap above kRetakeGapWorth ends the
//    run it watches.
// The request that finds the key free takes it: the uncontended path does not
// change.
constexpr uint64_t kTicksPerUs = SEMSYS_FREQ / 1000000;
constexpr uint64_t kRunTicks = 40 * kTicksPerUs;
constexpr uint64_t kQuietTicks = 20 * kTicksPerUs;
constexpr uint64_t kGraceMin = 1 * kTicksPerUs;
constexpr uint64_t kGraceMax = 3 * kTicksPerUs;
constexpr uint64_t kRetakeGapWorth = 15 * kTicksPerUs / 10;
constexpr uint64_t kPollGapTicks = 3;  // 0.3 us
constexpr uint64_t kGraceWaitCap = 8 * kRunTicks;
constexpr uint32_t kGraceMissesOff = 4;
constexpr uint32_t kGraceProbeEvery = 32;
constexpr uint32_t kRetakeGapFirst = 7 * kTicksPerUs * 16 / 10;  // 0.7 us, x16

inline uint32_t retakeGapOf(Slot* s) {
  const uint32_t avg = s->retakeGap.load(std::memory_order_relaxed);
  return avg == 0 ? kRetakeGapFirst : avg;
}

// Whether a spin of this process grants graces.
inline bool gracesOn(Slot* s) {
  if (s->graceMisses.load(std::memory_order_relaxed) < kGraceMissesOff && retakeGapOf(s) <= kRetakeGapWorth * 16)
    return true;
  return s->graceProbe.fetch_add(1, std::memory_order_relaxed) % kGraceProbeEvery == 0;
}

inline uint64_t graceOf(Slot* s) {
  const uint64_t g = 3ull * retakeGapOf(s) / 16;
  return g < kGraceMin ? kGraceMin : g > kGraceMax ? kGraceMax : g;
}

// A holder took the key again `gap` ticks after a waiter saw it freed.
inline void learnRetake(Slot* s, uint64_t gap) {
  if (gap > 2 * kRetakeGapWorth) gap = 2 * kRetakeGapWorth;
  uint32_t avg = retakeGapOf(s);
  avg = static_cast<uint32_t>(static_cast<int64_t>(avg) + (static_cast<int64_t>(gap * 16) - avg) / 8);
  // Stored only when changed: other threads of the process read the slot.
  if (s->retakeGap.load(std::memory_order_relaxed) != avg) s->retakeGap.store(avg, std::memory_order_relaxed);
  if (s->graceMisses.load(std::memory_order_relaxed) != 0) s->graceMisses.store(0, std::memory_order_relaxed);
}

// What a spinning waiter saw of the run of the holder it watches.
struct RunView {
  bool grants;             // this spin grants graces
  uint64_t grace;          // their length in ticks
  uint32_t holder;         // owner word of the holder it watches (1: none)
  uint64_t runAt;          // when it first saw that holder hold the key
  bool eager;              // takes the key when free until another holder comes
  uint64_t freeAt = 0;     // since when it sees the key freed (0: held)
  uint64_t lookedAt = 0;   // its last look at the freed key
  uint64_t quietUntil = 0; // it does not look before this (0: it looks)

  RunView(Slot* s, int wakes, uint32_t seen, uint64_t start)
      : grants(wakes == 0 && s->spinLimit >= kRunTicks && gracesOn(s)),
        grace(grants ? graceOf(s) : 0),
        holder(seen),
        runAt(start),
        eager(!grants || seen == 1) {}

  // Whether the waiter keeps off the owner word for now.
  bool quiet() {
    if (quietUntil == 0) return false;
    const uint64_t now = sysTicks();
    if (now < quietUntil && now - runAt < kRunTicks) return true;
    quietUntil = 0;
    return false;
  }

  // The key is free: whether to leave it to the holder for now. `start`:
  // when the request began.
  bool holdsOff(Slot* s, uint64_t start) {
    if (eager) return false;
    const uint64_t now = sysTicks();
    if (freeAt == 0 || now - lookedAt > kPollGapTicks) freeAt = now;
    lookedAt = now;
    if (now - runAt >= kRunTicks || now - start >= kGraceWaitCap) {
      eager = true;
    } else if (now - freeAt >= grace) {
      eager = true;
      s->graceMisses.fetch_add(1, std::memory_order_relaxed);
    }
    return !eager;
  }

  // The key is held by owner word `ow`.
  void heldBy(Slot* s, uint32_t ow) {
    if (ow != holder) {
      holder = ow;
      runAt = sysTicks();
      eager = !grants;
    } else if (freeAt != 0) {
      const uint64_t now = sysTicks();
      learnRetake(s, now - freeAt);
      if (retakeGapOf(s) > kRetakeGapWorth * 16) {
        eager = true;
      } else if (!eager) {
        quietUntil = now + kQuietTicks;
      }
    }
    freeAt = 0;
  }
};

// Spins on the owner word: true when acquired. A waiter does not go to sleep
// while the key keeps changing hands: every change of the owner word (a
// release, a new holder) shows holders that run and give the key back. Until
// the spin has seen a change, its budget adapts to how long the key is held:
// at most twice the attempts that spins waited lately (moving average, per
// process and key) plus kSpinFloor. The average learns from every spin: the
// attempts until the release a spin won, the attempts between changes it
// saw, and, from a spin whose budget ran out without a change, the budget
// itself, so that a key held longer than the budget lengthens the next spins
// instead of sending every waiter to sleep (a waiter wins the release it
// waits for, and learning only from changes between other holders left the
// budget at its floor). Once it has seen a change, it goes on as long as the
// next change comes within the slot's spin limit. Either way it never
// spins longer than the spin limit without a change (the clock read every 64
// attempts). A holder that runs gives the key back within that; one that was
// preempted while holding it keeps it for a time slice, and then the waiter
// is better asleep than burning the processor time that its own work needs.
// A waiter woken more than kWakesBeforeBoost times in this request without
// getting the key spins twice as long after each further wake-up, up to the
// spin limit, so that a waiter that sleeps does not lose every race against
// those that spin (those spins leave the average alone). `deadline` (clock
// ticks, 0: none) ends the spin for a time-out. A free key is left to the
// holder for the bounded runs above (RunView); the holder's re-takes that the
// waiter sees are changes like any other.
bool spin(Slot* s, SEM_ADM_ENTRY* e, uint64_t start, uint32_t me, int wakes = 0, uint64_t deadline = 0) {
  uint32_t avg = s->spinAvg.load(std::memory_order_relaxed);
  const int boost = wakes <= kWakesBeforeBoost ? 0 : wakes - kWakesBeforeBoost;
  const uint64_t budget = (2ull * avg + kSpinFloor) << (boost < 12 ? boost : 12);
  bool changed = false;
  uint64_t changedAt = start;
  uint32_t seen = word(e->owner).load(std::memory_order_relaxed);
  RunView run(s, wakes, seen, start);
  for (uint32_t n = 1, total = 1;; ++n, ++total) {
    if (run.quiet()) {
      __builtin_ia32_pause();
      continue;
    }
    const uint32_t ow = word(e->owner).load(std::memory_order_relaxed);
    if (ow == 1 && !run.holdsOff(s, start) && trySwap(e, me)) {
      if (boost == 0) learnSpin(s, avg, n);
      return true;
    }
    if (ow != seen) {
      // The key changed hands: its holders run. The attempts since the last
      // change measure how long it was held.
      if (changed && boost == 0) learnSpin(s, avg, n);
      seen = ow;
      changed = true;
      n = 0;
      changedAt = 0;  // read at the next clock check
      if (ow != 1) run.heldBy(s, ow);
    }
    if (!changed && n >= budget) {
      if (boost == 0) learnSpin(s, avg, budget);
      return false;
    }
    __builtin_ia32_pause();
    if (total % 64 == 0) {
      const uint64_t now = sysTicks();
      if (changedAt == 0) changedAt = now;
      if (now - changedAt > s->spinLimit || (deadline != 0 && now >= deadline)) return false;
    }
  }
}

// The owner word holds the requesting thread's owner id: another thread of
// this process waits as another process would, and only the holding thread
// may release. The uncontended path is one compare-and-swap.
int ITL_RqOsSem(Slot* s, int units, int timeout_ms) {
  if (units != 1 && units != -1) {
    SEMTRC_ERR(u"ITL_RqOsSem: ill. units requested");
    return SEM_INVALID;
  }
  const uint32_t me = selfOwnerId();
  int slot = static_cast<int>(s->index);
  SEM_ADM_ENTRY* e = entryOf(slot);
  if (word(e->owner).load(std::memory_order_relaxed) == me) {
    SEMTRC_ERR(u"ITL_RqOsSem: Thread is already owner");
    return SEM_ERROR;
  }
  if (trySwap(e, me)) {
    recordOp(slot, 1, me);
    countRequest(e, &e->direct, 0, 0, 0);
    return SEM_OK;
  }
  if (timeout_ms == 0) {
    uint32_t last = e->lastTime, now = sysNow();
    if (last != 0 && now - last >= 5) {
      ITL_ChkOsSem(s);
      if (trySwap(e, me)) {
        recordOp(slot, 1, me);
        countRequest(e, &e->direct, 0, 0, 0);
        return SEM_OK;
      }
    }
    return SEM_TIMEOUT;
  }
  uint64_t t0 = sysTicks();
  const bool spins = word(e->spinActive).load(std::memory_order_relaxed) > 0;
  const bool infinite = timeout_ms < 0;
  const uint64_t end = infinite ? 0 : t0 + static_cast<uint64_t>(timeout_ms) * (SEMSYS_FREQ / 1000);
  if (spins && spin(s, e, t0, me, 0, end)) {
    recordOp(slot, 1, me);
    countRequest(e, &e->spinning, 1, t0, sysTicks());
    return SEM_OK;
  }
  // Blocking: wait in chunks of at most kCheckChunkMs. A chunk that ends
  // without a signal runs the dead-owner check (a killed holder wakes
  // nobody); a signal means a release, so a live process gave the key back
  // and the check would only cost its system calls. A wait that times out uses
  // up its chunk; after a signal the time left comes from the clock, so early
  // wake-ups do not shorten the time-out.
  int64_t remaining = timeout_ms;
  bool acquired = false;
  int last = 0;  // 0 signalled, 1 time-out, -1 error
  int wakes = 0;  // signals that did not bring the key
  Own& o = g_own[slot];
  while (!acquired) {
    const bool counted = changeWaits(s, e, 1, kCheckChunkMs);
    if (counted) o.waits.fetch_add(1);
    o.state.store(3);
    for (;;) {
      int chunk = infinite || remaining > kCheckChunkMs ? kCheckChunkMs : static_cast<int>(remaining);
      if (trySwap(e, me)) {
        acquired = true;
        break;
      }
      last = chunk > 0 ? sysSemWait(s->wsem, chunk) : 1;
      if (last != 1) break;
      ITL_ChkOsSem(s);
      if (trySwap(e, me)) {
        acquired = true;
        break;
      }
      if (!infinite) {
        if (remaining <= chunk) break;
        remaining -= chunk;
      }
    }
    if (counted && takeWait(o)) changeWaits(s, e, -1, 0);
    o.state.store(0);
    if (acquired) break;
    if (last == 1) return SEM_TIMEOUT;
    if (last < 0) {
      SEMREPORT(errno, u"SEM_RqOsSem: Invalid wait on semaphore (0x%p)", static_cast<void*>(s->wsem));
      return SEM_ERROR;
    }
    // Woken by a release: the key is free, or was taken by a process that
    // runs now and gives it back soon, so a spin is worth it again.
    ++wakes;
    if (trySwap(e, me) || (spins && spin(s, e, sysTicks(), me, wakes, end))) {
      acquired = true;
    } else if (!infinite) {
      uint64_t now = sysTicks();
      remaining = now >= end ? 0 : static_cast<int64_t>((end - now) / (SEMSYS_FREQ / 1000));
      if (remaining == 0) return SEM_TIMEOUT;
    }
  }
  recordOp(slot, 1, me);
  countRequest(e, &e->semRequests, 2, t0, sysTicks());
  return SEM_OK;
}

// Releases the key. On behalf of this process (clean-up, close) the holder is
// whichever thread of this process the entry shows.
int ITL_RlOsSem(Slot* s, int units, bool onBehalf) {
  if (units != 1 && units != -1) SEMTRC_ERR(u"ITL_RlOsSem: ill. units requested");
  int slot = static_cast<int>(s->index);
  SEM_ADM_ENTRY* e = entryOf(slot);
  uint32_t id = selfOwnerId();
  if (onBehalf) {
    if (e->lastPid != static_cast<uint32_t>(g_id.pid) || word(e->lastOp).load() != 1) return SEM_INVALID;
    id = e->lastOwner;
  }
  if (word(e->owner).load() != id) return SEM_INVALID;
  // Recorded while still held: a new holder's record is never overwritten.
  recordOp(slot, 2, id);
  uint32_t expected = id;
  if (!word(e->owner).compare_exchange_strong(expected, 1u)) return SEM_INVALID;
  if (wakeWaiter(s, e) != 0) {
    SEMREPORT(errno, u"ITL_RlOsSem: ReleaseSemaphore failed (0x%p)", static_cast<void*>(s->wsem));
    return SEM_ERROR;
  }
  return SEM_OK;
}

// Whether the calling thread holds the key.
bool heldBySelf(Slot* s) {
  if (s->ops == &kMtxOps) return s->local.holder.load(std::memory_order_relaxed) == selfTid();
  return word(entryOf(static_cast<int>(s->index))->owner).load(std::memory_order_relaxed) == selfOwnerId();
}

int ITL_ClsOsSem(Slot* s) {
  int rc = SEM_OK;
  ITL_RlOsSem(s, 1, true);
  s->chkOpen = false;
  s->chk = SemSysMutex{-1, 0, 0};
  s->wcountOpen = false;
  s->wcount = SemSysMutex{-1, 0, 0};
  if (s->wsem && sysSemClose(s->wsem) != 0) {
    SEMREPORT(errno, u"Semaphore: CloseHandle(0x%p) failed (rc=%d)", static_cast<void*>(s->wsem), errno);
    rc = SEM_ERROR;
  }
  s->wsem = nullptr;
  return rc;
}

const ImplOps kItlOps = {"ITL", SEM_IMPL_ITL, ITL_CrtOsSem, ITL_ClsOsSem, ITL_RqOsSem, ITL_RlOsSem};

const ImplOps* opsOf(uint32_t code) { return code == SEM_IMPL_MTX ? &kMtxOps : code == SEM_IMPL_ITL ? &kItlOps : nullptr; }

// ------------------------------------------------------- admin table ---

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Creates or attaches shared-memory key 37 and lays the entries out one page
// after the page of the user area; the creator frees every owner word and
// initialisation lock. Guard pages before and after are made read-only.
int CrtOsSemAdm() {
  size_t pg = pageSize();
  uint64_t size = 2 * pg + SEM_ADM_USER_EXTRA;
  void* user = nullptr;
  int rc = ShmCreateOut(SHM_SEM_ADM_KEY, size, SHM_FLAG_CREATE, &user);
  bool creator = rc == SHM_OK;
  if (rc == SHM_EXISTS) rc = ShmCreateOut(SHM_SEM_ADM_KEY, size, SHM_FLAG_ATTACH, &user);
  if (rc != SHM_OK) {
    SEMTRC_ERR(u"CrtOsSemAdm: Semaphore Admin. Table not created");
    return SEM_ERROR;
  }
  uintptr_t page = reinterpret_cast<uintptr_t>(user) & ~(pg - 1);
  uint8_t* entries = reinterpret_cast<uint8_t*>(page + pg);
  if (creator) {
    memset(entries, 0, SEM_ADM_ENTRIES * sizeof(SEM_ADM_ENTRY));
    for (int i = 0; i < SEM_ADM_ENTRIES; ++i) {
      SEM_ADM_ENTRY* e = reinterpret_cast<SEM_ADM_ENTRY*>(entries) + i;
      e->owner = 1;
      e->initLock = 1;
    }
  }
  if (mprotect(reinterpret_cast<void*>(page), pg, PROT_READ) != 0)
    SemSysTrc(1, u"CrtOsSemAdm: Can't protect begin page (Ptr=%p,RC=%d)\n", reinterpret_cast<void*>(page), errno);
  uint8_t* area = entries + SEM_ADM_ENTRIES * sizeof(SEM_ADM_ENTRY) + 32;
  uintptr_t endPage = (reinterpret_cast<uintptr_t>(area) + pg + SEM_ADM_AREA_SIZE) & ~(pg - 1);
  if (mprotect(reinterpret_cast<void*>(endPage), pg, PROT_READ) != 0)
    SemSysTrc(1, u"CrtOsSemAdm: Can't protect end page (Ptr=%p,RC=%d)\n", reinterpret_cast<void*>(endPage), errno);
  g_admUser = static_cast<uint8_t*>(user);
  g_adm.store(entries, std::memory_order_release);
  return SEM_OK;
}

void resetSlots() {
  for (int i = 0; i < SEM_SLOTS; ++i) {
    Slot& s = g_slots[i];
    s.key = 0;
    s.index = 0;
    s.ready = false;
    s.ops = nullptr;
    s.wsem = nullptr;
    s.chkOpen = false;
    s.wcountOpen = false;
    s.wcount = SemSysMutex{-1, 0, 0};
    s.repairAt.store(0);
    s.units = 1;
    s.spinLimit = 0;
    s.spinAvg.store(0);
    s.retakeGap.store(0);
    s.graceMisses.store(0);
    s.graceProbe.store(0);
    s.local.holder.store(0);
    s.local.waiters.store(0);
  }
}

int cpuCount() { return g_cpuCount > 0 ? g_cpuCount : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Spin time of a key in microseconds.
uint32_t spinTimeOf(int key) {
  long t = cpuCount() < 3 ? 0 : static_cast<long>(SEMSYS_FREQ / 2000000);
  if (cpuCount() >= 3 && t < 50) t = 50;
  t = orvparam_number(u"ipc/sem_spin_time", t, ORVPARAM_IF_NO_NUMBER);
  char n[48];
  ORV_UTF16 n16[48];
  snprintf(n, sizeof n, "ipc/sem_%d_spin_time", key);
  RscpA7ToU16Cut(n16, 48, n);
  t = orvparam_number(n16, t, ORVPARAM_IF_NO_NUMBER);
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

void afterFork() {
  // A child is a process of its own: new identity, nothing held, no waits.
  g_id.pid = static_cast<int>(getpid());
  uint64_t st = 0;
  SemSysProcStart(g_id.pid, &st);
  g_id.start = st;
  g_id.ownerId = makeOwnerId(g_id.pid, st);
  t_tid = 0;
  t_ownerId = 0;
  for (int i = 0; i < SEM_SLOTS; ++i) {
    g_slots[i].local.holder.store(0);
    g_slots[i].local.waiters.store(0);
    g_own[i].owned.store(0);
    g_own[i].state.store(0);
    g_own[i].ownerId = g_id.ownerId;
    g_own[i].waits.store(0);
  }
  g_regTid = 0;
  g_regOwnerId = 0;
}

}  // namespace

// -------------------------------------------------------- management ---

SEM_ADM_ENTRY* SemAdmEntry(int slot) {
  return g_adm.load() && slot >= 0 && slot < SEM_ADM_ENTRIES ? entryOf(slot) : nullptr;
}

uint8_t* SemAdmArea(void) {
  uint8_t* a = g_adm.load();
  return a ? a + SEM_ADM_ENTRIES * sizeof(SEM_ADM_ENTRY) + 32 : nullptr;
}

int SemSlotOfKey(int key) { return slotOfKey(key); }
int SemOwnPid(void) { return g_id.pid; }
uint32_t SemOwnOwnerId(void) { return g_id.ownerId; }

int SemInMgt(void) {
  if (g_adm.load(std::memory_order_acquire)) return SEM_OK;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mgtMu);
    if (g_ended) return SEM_ERROR;
    if (!g_onceDone) {
      g_id.pid = static_cast<int>(getpid());
      uint64_t st = 0;
      SemSysProcStart(g_id.pid, &st);
      g_id.start = st;
      g_id.ownerId = makeOwnerId(g_id.pid, st);
      g_monRec = static_cast<int>(orvparam_number(u"ipc/sem_mon_rec", 100, ORVPARAM_IF_NO_NUMBER));
      g_P = static_cast<int>(orvparam_number(u"ipc/sem_pr_count", 78, ORVPARAM_IF_NO_NUMBER));
      g_V = static_cast<int>(orvparam_number(u"ipc/sem_vr_count", 19, ORVPARAM_IF_NO_NUMBER));
      g_G = static_cast<int>(orvparam_number(u"ipc/sem_gl_count", 5, ORVPARAM_IF_NO_NUMBER));
      if (g_P > 78 || g_P < 0) g_P = g_P > 78 ? 78 : 0;
      if (g_V > 19 || g_V < 0) g_V = g_V > 19 ? 19 : 0;
      if (g_G > 5 || g_G < 0) g_G = g_G > 5 ? 5 : 0;
      g_sysnr = SemSysSystemNumber(u"SemInMgt");
      if (g_sysnr < 0) {
        g_sysnr = 0;
        return SEM_ERROR;
      }
      resetSlots();
      static bool atfork = false;
      if (!atfork) {
        pthread_atfork(nullptr, nullptr, afterFork);
        atfork = true;
      }
      g_onceDone = true;
    }
    if (!g_adm.load() && CrtOsSemAdm() != SEM_OK) {
      SEMTRC_ERR(u"SemInMgt: Create Global Admin.Table failed");
      g_onceDone = false;
      return SEM_ERROR;
    }
    // Opening this process to the dead-owner checks of others needs nothing
    // here: /proc/<pid>/stat is readable by every process.
  }
  SemMonIn(g_monRec);
  if (orvparam_switch(u"ipc/sem_internal_statistic", "on", ORVPARAM_ANY_CASE)) g_statistics = true;
  if (!g_ownReady) {
    uint32_t me = selfTid();
    for (Own& o : g_own) {
      o.owned.store(0);
      o.state.store(0);
      o.ownerId = g_id.ownerId;
    }
    g_regTid = me;
    g_regOwnerId = selfOwnerId();
    g_ownReady = true;
  }
  return SEM_OK;
}

static bool haveAdm(const char16_t* op, int key) {
  if (g_adm.load(std::memory_order_acquire) || SemInMgt() == SEM_OK) return true;
  SEMTRC_ERR(u"%s: Semaphore Admin. Table not initialized (Key=%d)", op, key);
  return false;
}

// Takes a slot's initialisation lock (1 -> own id); after 1000 failed
// attempts goes on without it. Returns whether it was taken.
static bool takeInitLock(SEM_ADM_ENTRY* e, int key) {
  for (int i = 0; i < 1000; ++i) {
    uint32_t expected = 1;
    if (word(e->initLock).compare_exchange_strong(expected, g_id.ownerId) || expected == g_id.ownerId) return true;
    sysSleepMs(1);
  }
  SEMTRC_ERR(u"SemInit: Can't get protect initialization. Key=%d", key);
  return false;
}

static void giveInitLock(SEM_ADM_ENTRY* e) {
  uint32_t expected = g_id.ownerId;
  word(e->initLock).compare_exchange_strong(expected, 1u);
}

// The implementation of a key by configuration.
static uint32_t configuredImpl(int key) {
  if (isGlobalKey(key)) return SEM_IMPL_MTX;
  uint32_t code = orvparam_switch(u"ipc/sem_used_api", "MTX", ORVPARAM_ANY_CASE) ? SEM_IMPL_MTX : SEM_IMPL_ITL;
  char n[48];
  ORV_UTF16 n16[48];
  snprintf(n, sizeof n, "ipc/sem_%d_used_api", key);
  RscpA7ToU16Cut(n16, 48, n);
  const ORV_UTF16* v = orvparam_value(n16);
  if (orvparam_is(v, "MTX", ORVPARAM_ANY_CASE)) code = SEM_IMPL_MTX;
  if (orvparam_is(v, "ITL", ORVPARAM_ANY_CASE)) code = SEM_IMPL_ITL;
  return code;
}

// Decides the implementation of a slot when undecided, and takes its operations.
static void chooseImpl(Slot* s, SEM_ADM_ENTRY* e, int key, bool lookForObjects) {
  if (e->impl == SEM_IMPL_UNDECIDED) {
    uint32_t code = 0;
    char px[128];
    if (lookForObjects && posixName(px, sizeof px, key)) {
      // A named semaphore of the key left by processes that still run it as "ITL".
      sem_t* h = sysSemOpen(px, 0, 0, 0);
      if (h != SEM_FAILED) {
        sysSemClose(h);
        code = SEM_IMPL_ITL;
      }
    }
    if (code == 0) {
      code = configuredImpl(key);
      e->key = static_cast<uint32_t>(key);
    }
    uint32_t spinT = code == SEM_IMPL_ITL ? spinTimeOf(key) : 0;
    e->spinInit = spinT;
    e->spinActive = spinT;
    word(e->impl).store(code);
  }
  s->ops = opsOf(e->impl);
  if (e->impl == SEM_IMPL_ITL) s->spinLimit = static_cast<uint64_t>(e->spinActive) * SEMSYS_FREQ / 1000000;
}

int SemInit(int key, int units) {
  if (!haveAdm(u"SemInit", key)) return SEM_INVALID;
  int slot = slotOfKey(key);
  if (slot < 0) {
    SEMTRC_ERR(u"SemInit: Ill. Key %d", key);
    return SEM_INVALID;
  }
  Slot* s = &g_slots[slot];
  if (s->ready) return SEM_OK;
  if (units != 1 && units != -1) {
    SEMTRC_ERR(u"SemInit: Ill. Units. Key=%d", key);
    return SEM_INVALID;
  }
  std::lock_guard<std::recursive_mutex> lock(g_mgtMu);
  if (s->ready) return SEM_OK;
  SEM_ADM_ENTRY* e = entryOf(slot);
  bool locked = takeInitLock(e, key);
  chooseImpl(s, e, key, true);
  int rc = s->ops ? s->ops->create(s, key, units, 3) : SEM_ERROR;
  word(e->initCount).fetch_add(1);
  if (locked) giveInitLock(e);
  if (rc == SEM_OK) {
    s->key = key;
    s->index = static_cast<uint32_t>(slot);
    s->ready = true;
    return SEM_OK;
  }
  if (rc == SEM_INVALID) {
    SEMTRC_ERR(u"SemInit: Ill. Units. Key=%d", key);
  } else {
    SEMTRC_ERR(u"SemInit: Ill. PrvKey. Key=%d", key);
  }
  return rc;
}

// ---------------------------------------------------- request, release ---

// The monitor's hooks inside one request or release. With the monitor off
// (Mon false) they vanish: the call pays one test of the switch for them.
template <bool Mon>
struct MonHooks {
  SemMonCall c;
  void start(int key) {
    if constexpr (Mon) SemMonPrologue(&c, key);
  }
  void point(int step) {
    if constexpr (Mon) {
      if (c.points) SemMonPoint(&c, step);
    }
  }
  bool stats() const {
    if constexpr (Mon) return c.stats != 0;
    return false;
  }
};

template <bool Mon>
static int semRq(int key, int units, int timeout_ms) {
  MonHooks<Mon> mon;
  mon.start(key);
  mon.point(1);
  if (!haveAdm(u"SemRq", key)) {
    SemMonError(key, 99, 1, SEM_INVALID);
    return SEM_INVALID;
  }
  int slot = slotOfKey(key);
  if (slot < 0) {
    SEMTRC_ERR(u"SemRq: Ill. Sema Key %d", key);
    SemMonError(key, 99, 1, SEM_INVALID);
    return SEM_INVALID;
  }
  Slot* s = &g_slots[slot];
  if (!s->ready) {
    mon.point(34);
    if (SemInit(key, -1) != SEM_OK) {
      SEMTRC_ERR(u"SemRq: Implicit SemInit failed. Key=%d", key);
      SemMonError(key, 99, 3, SEM_ERROR);
      return SEM_ERROR;
    }
    if (!s->ready) {
      SEMTRC_ERR(u"SemRq: Ill. internal Handle. Key=%d", key);
      return SEM_ERROR;
    }
  }
  mon.point(2);
  if (g_cbTry) g_cbTry(key);
  mon.point(3);
  int rc = s->ops->request(s, units, timeout_ms);
  mon.point(4);
  if (rc != SEM_OK) {
    if (g_cbError) g_cbError(key);
  } else if (g_cbLocked) {
    g_cbLocked(key);
  }
  mon.point(5);
  if (mon.stats()) SemMonRequest(&mon.c, units);
  mon.point(6);
  return rc;
}

template <bool Mon>
static int semRel(int key, int units) {
  MonHooks<Mon> mon;
  mon.start(key);
  mon.point(1);
  if (!haveAdm(u"SemRel", key)) {
    SemMonError(key, 99, 1, SEM_INVALID);
    return SEM_INVALID;
  }
  int slot = slotOfKey(key);
  if (slot < 0) {
    SEMTRC_ERR(u"SemRel: Ill. Sema Key %d", key);
    SemMonError(key, 99, 1, SEM_INVALID);
    return SEM_INVALID;
  }
  Slot* s = &g_slots[slot];
  if (!s->ready) {
    SEMTRC_ERR(u"SemRel: Ill. internal Handle. Key=%d", key);
    return SEM_ERROR;
  }
  // The release statistics count the hold up to here, and only for the holder.
  if (mon.stats() && heldBySelf(s)) SemMonRelease(&mon.c, units);
  mon.point(2);
  int rc = s->ops->release(s, units, false);
  mon.point(3);
  if (g_cbReleased) g_cbReleased(key);
  mon.point(4);
  return rc;
}

int SemRq(int key, int units, int timeout_ms) {
  // Management first, so the monitor it starts sees the very first call.
  if (__builtin_expect(!g_adm.load(std::memory_order_acquire), 0)) SemInMgt();
  return __builtin_expect(SemMonOn(), 0) ? semRq<true>(key, units, timeout_ms) : semRq<false>(key, units, timeout_ms);
}

int SemRel(int key, int units) {
  // Management first, so the monitor it starts sees the very first call.
  if (__builtin_expect(!g_adm.load(std::memory_order_acquire), 0)) SemInMgt();
  return __builtin_expect(SemMonOn(), 0) ? semRel<true>(key, units) : semRel<false>(key, units);
}

// ------------------------------------------------------ other key ops ---

int SemCreate(int* key) {
  if (!haveAdm(u"SemCreate", 0)) return SEM_INVALID;
  std::lock_guard<std::recursive_mutex> lock(g_mgtMu);
  for (int k = 79 + g_V; k >= 80; --k) {
    int slot = slotOfKey(k);
    Slot* s = &g_slots[slot];
    if (s->ready) continue;
    SEM_ADM_ENTRY* e = entryOf(slot);
    chooseImpl(s, e, k, false);
    if (!s->ops || s->ops->create(s, k, 1, 1) != SEM_OK) continue;
    s->key = k;
    s->index = static_cast<uint32_t>(slot);
    s->ready = true;
    *key = k;
    return SEM_OK;
  }
  SEMTRC_ERR(u"SemCreate: Variable Semaphore Keys exhausted");
  return SEM_ERROR;
}

int SemClose(int key) {
  if (!haveAdm(u"SemClose", key)) return SEM_INVALID;
  int slot = slotOfKey(key);
  if (slot < 0) {
    SEMTRC_ERR(u"SemClose: Invalid Semaphore Key %d", key);
    SemMonError(key, 98, 1, SEM_INVALID);
    return SEM_INVALID;
  }
  Slot* s = &g_slots[slot];
  if (!s->ready) return SEM_OK;
  if (s->ops->close(s) != SEM_OK) SEMTRC_ERR(u"SemClose failed Key: %d ", key);
  s->key = 0;
  s->index = 0;
  s->ready = false;
  s->ops = nullptr;
  s->units = 0;
  return SEM_OK;
}

int SemStat(int key, uint32_t* owned) {
  if (!haveAdm(u"SemStat", key)) return SEM_INVALID;
  int slot = slotOfKey(key);
  if (slot < 0) return SEM_INVALID;
  *owned = g_own[slot].owned.load();
  return SEM_OK;
}

int SemInfo(int key, int* found, ORV_UTF16* name, intptr_t* handle, int* reserved1, int* units, uint32_t* owned,
            uint32_t* owned2, int64_t* lastPid, int* reserved2) {
  if (found) *found = 0;
  if (!haveAdm(u"SemInfo", key)) return SEM_INVALID;
  if (reserved1) *reserved1 = 0;
  if (reserved2) *reserved2 = 0;
  const int ranges[3][2] = {{1, g_P}, {80, 79 + g_V}, {1001, 1000 + g_G}};
  for (const auto& r : ranges) {
    for (int k = r[0] > key ? r[0] : key; k <= r[1]; ++k) {
      int slot = slotOfKey(k);
      if (slot < 0 || !g_slots[slot].ready) continue;
      const Slot& s = g_slots[slot];
      if (found) *found = k;
      if (name) {
        char a[16];
        snprintf(a, sizeof a, "%010d", slot);
        RscpA7ToU16Cut(name, 11, a);
      }
      if (handle) *handle = s.ops == &kMtxOps ? s.mtx.setid : reinterpret_cast<intptr_t>(s.wsem);
      if (units) *units = static_cast<int>(s.units);
      if (owned) *owned = g_own[slot].owned.load();
      if (owned2) *owned2 = g_own[slot].owned.load();
      if (lastPid) *lastPid = entryOf(slot)->lastPid;
      return SEM_OK;
    }
  }
  return SEM_INVALID;
}

int SemSetCb(SEM_CALLBACK tryLockCb, SEM_CALLBACK lockedCb, SEM_CALLBACK releasedCb, SEM_CALLBACK tryErrorCb) {
  g_cbTry = tryLockCb;
  g_cbLocked = lockedCb;
  g_cbReleased = releasedCb;
  g_cbError = tryErrorCb;
  SEMTRC(2, u"SemSetCb: set callbacks (tryLockCb/lockedCb/releasedCb/tryErrorCb=%p/%p/%p/%p)\n",
         reinterpret_cast<void*>(tryLockCb), reinterpret_cast<void*>(lockedCb), reinterpret_cast<void*>(releasedCb),
         reinterpret_cast<void*>(tryErrorCb));
  return SEM_OK;
}

// ----------------------------------------------------------- clean-up ---

int SemCleanup(void) {
  if (!g_adm.load()) return SEM_OK;
  // The registered thread cannot be suspended here; a key it holds is
  // released on its behalf. A wait it is in goes on, but no longer counts:
  // the wait is taken back here, so that the waiter neither lowers the count
  // again nor is signalled; it finds the key at the end of its wait chunk. A
  // signal pending stays while waits of other processes are counted: signals
  // are not addressed, it may be the one a release sent to one of them, and
  // taking it would leave that waiter asleep up to the end of its chunk. With
  // no wait counted any more the pending signals are nobody's, and the repair
  // behind the closed gate takes them.
  for (int i = 0; i < SEM_SLOTS; ++i) {
    Slot* s = &g_slots[i];
    if (!s->ready) continue;
    uint32_t state = g_own[i].state.load();
    bool regHolds = s->ops == &kMtxOps
                        ? s->local.holder.load() == g_regTid
                        : word(entryOf(i)->owner).load() == g_regOwnerId;
    if (state == 1 && g_regTid != 0 && regHolds) {
      SEMTRC(1, u"SemCleanup: Reset blocking on semaphore (Key:%d/Slot:%d)\n", s->key, i);
      SemMonCall mon;
      SemMonPrologue(&mon, s->key);
      SemMonRelease(&mon, 0xFFFF);
      s->ops->release(s, 1, true);
      if (g_cbReleased) g_cbReleased(s->key);
    } else if (state == 3) {
      SEMTRC(1, u"SemCleanup: Reset waiting on semaphore (Key:%d/Slot:%d)\n", s->key, i);
      if (s->ops != &kMtxOps && s->wsem != nullptr && takeWait(g_own[i])) {
        changeWaits(s, entryOf(i), -1, 0);
        repairWaits(s, entryOf(i));
      }
    }
  }
  return SEM_OK;
}

int ClsOsSemAdm(void) {
  if (!g_adm.load()) return SEM_OK;
  // The guard pages were made read-only by us; ShmDelete detaches the whole view.
  if (ShmDelete(SHM_SEM_ADM_KEY) != SHM_OK) {
    SEMTRC_ERR(u"ClsOsSemAdm: Semaphore Admin. Table not deleted");
    return SEM_ERROR;
  }
  g_adm.store(nullptr);
  g_admUser = nullptr;
  return SEM_OK;
}

int SemCloseAll(void) {
  SemCleanup();
  for (int i = 0; i < SEM_SLOTS; ++i) {
    if (g_slots[i].ready) SemClose(g_slots[i].key);
  }
  std::lock_guard<std::recursive_mutex> lock(g_mgtMu);
  if (ClsOsSemAdm() != SEM_OK) SEMTRC_ERR(u"ClsOsSemAdm: Semaphore Admin. Table not deleted");
  g_ended = true;
  return SEM_OK;
}

// --------------------------------------------------------------- prints ---

static void out(FILE* f, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintfU16(f, fmt, ap);
  va_end(ap);
}

int SemStatInfo(FILE* stream) {
  if (!g_adm.load() && SemInMgt() != SEM_OK) {
    SEMTRC_ERR(u"%s: Semaphore Admin. Table not initialized (Key=%d)", u"SemStatInfo", 0);
    return SEM_INVALID;
  }
  out(stream, u"|Key|Direct   |Spinning |Semaphore|Average    |Average    |Last|Last|Last  |Act. |Old  |\n");
  out(stream, u"|   |Request  |Request  |Request  |Spin.-Time |Sem.-Time  |Op. |PID |TID   |Spin.|Spin.|\n");
  out(stream, u"|---|---------|---------|---------|-----------|-----------|----|----|------|-----|-----|\n");
  for (int i = 0; i < SEM_ADM_ENTRIES; ++i) {
    const SEM_ADM_ENTRY* e = entryOf(i);
    if (e->impl == 0) continue;
    out(stream, u"|%3d|%9u|%9u|%9u|%6d usec|%6d usec|", keyOfSlot(i), e->direct, e->spinning, e->semRequests,
        static_cast<int>(e->avgSpin), static_cast<int>(e->avgWait));
    static const char16_t* const ops[] = {u"Noop|", u"Hold|", u"Rel.|", u"Wait|"};
    out(stream, e->lastOp < 4 ? ops[e->lastOp] : u"****|");
    out(stream, u"%4d|%6d|%5d|%5d|", static_cast<int>(e->lastPid), static_cast<int>(e->lastOwner),
        static_cast<int>(e->spinActive), static_cast<int>(e->spinPrev));
    out(stream, u"\n");
  }
  out(stream, u"\n\n");
  return SEM_OK;
}

int SemPrintCpuUsage(FILE* stream) {
  uint8_t* area = SemAdmArea();
  if (!area) return SEM_OK;
  out(stream, u"|Num        |CPU Usage|Queue Len| ST CPU  | ST Queue| LT CPU  | LT Queue|\n");
  out(stream, u"|-----------|---------|---------|---------|---------|---------|---------|\n");
  uint32_t count;
  memcpy(&count, area + SEM_ADM_AREA_COUNT, 4);
  uint32_t from = count > SEM_CPU_RECORDS ? count - SEM_CPU_RECORDS : 0;
  for (uint32_t n = from; n < count; ++n) {
    const SEM_CPU_RECORD* r = reinterpret_cast<const SEM_CPU_RECORD*>(area) + n % SEM_CPU_RECORDS;
    if (r->number != n) continue;
    out(stream, u"| %9d ", static_cast<int>(r->number));
    out(stream, u"| %5d %% ", static_cast<int>(r->cpu));
    out(stream, u"| %7d ", static_cast<int>(r->queue));
    out(stream, u"| %5d %% ", static_cast<int>(r->stCpu));
    out(stream, u"| %7d ", static_cast<int>(r->stQueue));
    out(stream, u"| %5d %% ", static_cast<int>(r->ltCpu));
    out(stream, u"| %7d |\n", static_cast<int>(r->ltQueue));
  }
  out(stream, u"\n");
  return SEM_OK;
}

// ---------------------------------------------------------------- tests ---

void SemTestReset(void) {
  std::lock_guard<std::recursive_mutex> lock(g_mgtMu);
  for (int i = 0; i < SEM_SLOTS; ++i) {
    Slot* s = &g_slots[i];
    if (s->wsem) sysSemClose(s->wsem);
  }
  resetSlots();
  if (g_adm.load()) ShmDelete(SHM_SEM_ADM_KEY);
  g_adm.store(nullptr);
  g_admUser = nullptr;
  g_ended = false;
  g_onceDone = false;
  g_ownReady = false;
  g_statistics = false;
  g_cbTry = g_cbLocked = g_cbReleased = g_cbError = nullptr;
  SemMonTestReset();
}

void SemTestSetCpuCount(int n) { g_cpuCount = n; }

int SemTestCountWaits(int key, int n) {
  int slot = slotOfKey(key);
  if (slot < 0 || !g_slots[slot].ready || g_slots[slot].ops != &kItlOps) return 0;
  int done = 0;
  for (; done < (n < 0 ? -n : n); ++done)
    if (!changeWaits(&g_slots[slot], entryOf(slot), n < 0 ? -1 : 1, 1000)) break;
  return done;
}
