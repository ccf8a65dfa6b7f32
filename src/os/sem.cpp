// Semaphores by key: management, the "MTX" family and the operations on
// keys. The "ITL" family (owner word, spin, waiter count, dead-owner check)
// is in semitl.cpp; the identity, slots and records both use in semkey.h.
//
// Divisions: the process's identity; the ownership of a slot; the local lock
// of a key; the "MTX" family; the admin table, the spin time of a key and
// the state after a fork; management initialisation, the choice of
// implementation and SemInit; SemRq and SemRel; the remaining key
// operations; clean-up; the statistics prints; the test seams.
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
#include "os/semkey.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "text/codepage.h"
#include "text/u16.h"

namespace semk {

// ----------------------------------------------------------- identity ---

Identity g_id;

uint32_t makeOwnerId(int pid, uint64_t start) {
  // pid (below 2^22) and the low bits of the start time: a pid that comes back
  // for a new process yields another owner id.
  uint32_t id = (static_cast<uint32_t>(pid) & 0x3FFFFFu) | (static_cast<uint32_t>(start & 0x3FFu) << 22);
  return id <= 1 ? id | 0x80000000u : id;
}

// ------------------------------------------------------------- slots ---

bool takeWait(Own& o) {
  uint32_t n = o.waits.load();
  while (n > 0 && !o.waits.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

Slot g_slots[SEM_SLOTS];
Own g_own[SEM_SLOTS];
bool g_ownReady = false;
uint32_t g_regTid = 0;                  // the registered thread
uint32_t g_regOwnerId = 0;              // its owner id in "ITL" owner words

std::recursive_mutex g_mgtMu;
std::atomic<uint8_t*> g_adm{nullptr};
uint8_t* g_admUser = nullptr;
bool g_ended = false;                   // SemCloseAll ran
bool g_onceDone = false;
int g_P = 78, g_V = 19, g_G = 5;
int g_sysnr = 0;
bool g_statistics = false;
int g_monRec = 100;
int g_cpuCount = 0;                     // tests: processors seen by the spin rule

SEM_CALLBACK g_cbTry = nullptr, g_cbLocked = nullptr, g_cbReleased = nullptr, g_cbError = nullptr;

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
  s->mtxSet0 = s->mtx.setid;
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
  s->mtxSet0 = -1;
  return rc == SEM_INVALID ? SEM_INVALID : SEM_OK;
}

const ImplOps kMtxOps = {"MTX", SEM_IMPL_MTX, MTX_CrtOsSem, MTX_ClsOsSem, MTX_RqOsSem, MTX_RlOsSem};


const ImplOps* opsOf(uint32_t code) { return code == SEM_IMPL_MTX ? &kMtxOps : code == SEM_IMPL_ITL ? &kItlOps : nullptr; }

// ------------------------------------------------------- admin table ---

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Creates or attaches shared-memory key 37 and lays the entries out one page
// after the page of the user area; the creator frees every owner word and
// initialisation lock. Guard pages before and after are made read-only. No
// new table is made while processes still use one that was removed under
// them and a segment of the system still lives: its owner words would be
// free here while they hold the keys there, over the same memory. Once the
// system's segments are gone too (a server that removed its objects at its
// stop while a client of the host still has the old table), what the old
// owner words guard is gone with them, and a new table is made.
int CrtOsSemAdm() {
  size_t pg = pageSize();
  uint64_t size = 2 * pg + SEM_ADM_USER_EXTRA;
  void* user = nullptr;
  bool creator = false;
  int rc = ShmCreateOrAttach(SHM_SEM_ADM_KEY, size, SHM_FLAG_ONE_COPY_SHARED, &user, &creator);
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
    s.mtx = SemSysMutex{-1, 0, 0};
    s.mtxSet0 = -1;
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

}  // namespace semk

using namespace semk;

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

// The start of SemRq and SemRel (`op`): the monitor's prologue and first
// timing point, then the admin table and the key. The key's slot, or null
// for SEM_INVALID (no admin table, invalid key; traced, and recorded as a
// monitor error). Inlined on purpose: left to itself the compiler made it
// one call shared by both, 21 instructions more per operation on the
// uncontended path (bench_sem, BM_SemRqRelItl, counted under callgrind).
template <bool Mon>
__attribute__((always_inline)) static inline Slot* slotOfCall(MonHooks<Mon>& mon, const char16_t* op, int key) {
  mon.start(key);
  mon.point(1);
  if (!haveAdm(op, key)) {
    SemMonError(key, 99, 1, SEM_INVALID);
    return nullptr;
  }
  int slot = slotOfKey(key);
  if (slot < 0) {
    SEMTRC_ERR(u"%s: Ill. Sema Key %d", op, key);
    SemMonError(key, 99, 1, SEM_INVALID);
    return nullptr;
  }
  return &g_slots[slot];
}

template <bool Mon>
static int semRq(int key, int units, int timeout_ms) {
  MonHooks<Mon> mon;
  Slot* s = slotOfCall(mon, u"SemRq", key);
  if (!s) return SEM_INVALID;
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
  Slot* s = slotOfCall(mon, u"SemRel", key);
  if (!s) return SEM_INVALID;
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

int SemKeyRemoved(int key, int look) {
  int slot = slotOfKey(key);
  if (!g_adm.load(std::memory_order_acquire) || slot < 0 || !g_slots[slot].ready) return -1;
  const Slot& s = g_slots[slot];
  if (s.ops == &kMtxOps) {
    // A request that found the set removed has made or opened the new one.
    if (s.mtx.setid != s.mtxSet0) return SEM_REMOVED_SET;
    if (look && sysSemget(SemSysSetKey(s.mtx.sysnr), 0, 0) != s.mtxSet0) return SEM_REMOVED_SET;
    return 0;
  }
  // "ITL": the owner words lie in the admin table; the set holds only the
  // dead-owner check and the count of waits, which every process meets again
  // on a new set.
  if (look && ShmAttachedRemoved(SHM_SEM_ADM_KEY) == 1) return SEM_REMOVED_ADMIN;
  return 0;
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
