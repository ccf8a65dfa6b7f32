// Private to the semaphore services of sem.cpp and semitl.cpp: this
// process's identity in owner words, the process-local slot of a key with its
// ownership, the operations of an implementation, and the record of an
// operation in the key's admin entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/semint.h"
#include "os/semsys.h"

// Hidden: the names are the library's own, so that its code reaches the
// globals and thread ids directly instead of through the symbol table (one
// instruction less on every access: in an anonymous namespace they were so
// before the "ITL" family moved to a file of its own).
namespace semk __attribute__((visibility("hidden"))) {

// ----------------------------------------------------------- identity ---

struct Identity {
  int pid = 0;
  uint64_t start = 0;       // start time of this process (clock ticks since boot)
  uint32_t ownerId = 0;     // this process in the owner word
};

extern Identity g_id;

uint32_t makeOwnerId(int pid, uint64_t start);

inline thread_local uint32_t t_tid = 0;
inline thread_local uint32_t t_ownerId = 0;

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

// The thread an owner word names.
inline int ownerTid(uint32_t ow) { return static_cast<int>(ow & 0x3FFFFFu); }
// Whether owner word ow is the word of its thread (ownerTid) started at
// `start`: compared as a whole with the word that thread writes, never by
// its start-time bits alone, as the words of ids 0 and 1 carry bit 31 (to
// stay apart from the free word 1) among those bits.
inline bool ownerWordOf(uint32_t ow, uint64_t start) { return makeOwnerId(ownerTid(ow), start) == ow; }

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
  int mtxSet0 = -1;              // "MTX": the set the key was opened on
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
bool takeWait(Own& o);

struct ImplOps {
  const char* name;
  int code;
  int (*create)(Slot* s, int key, int units, int flags);
  int (*close)(Slot* s);
  int (*request)(Slot* s, int units, int timeout_ms);
  int (*release)(Slot* s, int units, bool onBehalf);
};

extern Slot g_slots[SEM_SLOTS];
extern Own g_own[SEM_SLOTS];
extern std::atomic<uint8_t*> g_adm;     // start of the entry array
extern bool g_statistics;

inline SEM_ADM_ENTRY* entryOf(int slot) {
  return reinterpret_cast<SEM_ADM_ENTRY*>(g_adm.load(std::memory_order_acquire)) + slot;
}

inline std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

bool isGlobalKey(int key);
void objName(ORV_UTF16* buf, size_t units, const char* prefix, int key);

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

inline void resetStats(SEM_ADM_ENTRY* e) {
  e->direct = e->spinning = e->semRequests = 0;
  e->avgSpin = e->avgSpinN = e->avgWait = e->avgWaitN = 0;
}

// kind 1 spinning, 2 semaphore; `counter` is the request counter just raised.
inline void countRequest(SEM_ADM_ENTRY* e, uint32_t* counter, int kind, uint64_t t0, uint64_t t1) {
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

// The two implementations (sem.cpp "MTX", semitl.cpp "ITL").
extern const ImplOps kMtxOps;
extern const ImplOps kItlOps;

// The "ITL" family's services to the rest (semitl.cpp).
bool changeWaits(Slot* s, SEM_ADM_ENTRY* e, int delta, int timeout_ms);
void repairWaits(Slot* s, SEM_ADM_ENTRY* e);
bool posixName(char* buf, size_t size, int key);
bool heldBySelf(Slot* s);
// The state of the holder owner word ow names: 0 alive, 1 gone (ended, a
// zombie), 2 its thread id now names another thread, -1 unreadable; the
// thread id into *pidOut.
int holderState(uint32_t ow, int* pidOut);

}  // namespace semk
