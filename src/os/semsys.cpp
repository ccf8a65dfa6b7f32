// How the semaphore and shared-memory services meet the host: object names and
// their SysV keys and POSIX names, the wrappers of the system calls (EINTR is
// handled here and nowhere else), process identity from /proc, and
// the parameter and trace sites of these services.
#include "os/semsys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/ntport.h"
#include "os/osseam.h"
#include "os/security.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "text/codepage.h"
#include "text/u16.h"

// ---------------------------------------------------------------- names ---

void SemSysName(ORV_UTF16* buf, size_t units, const char* prefix, int sysnr, int key) {
  char tmp[128];
  snprintf(tmp, sizeof tmp, "%s_%d_%d", prefix, sysnr, key);
  RscpA7ToU16Cut(buf, units, tmp);
}

void SemSysGlobalName(ORV_UTF16* buf, size_t units, const ORV_UTF16* name) {
  // NTGlobalObjName answers in a static buffer: copied at once.
  const ORV_UTF16* g = NTGlobalObjName(name);
  size_t n = 0;
  for (; g[n] && n + 1 < units; ++n) buf[n] = g[n];
  if (units) buf[n] = 0;
}

int SemSysSystemNumber(const ORV_UTF16* caller) {
  long nr = orvparam_number(u"ORVSYSTEM", 0, ORVPARAM_IF_NO_NUMBER);
  if (nr >= 0 && nr <= SEMSYS_MAX_SYSNR) return static_cast<int>(nr);
  SEMTRC_ERR(u"%s: ORV system number %d out of range 0..%d (the keys of shared memory and semaphores hold it "
             u"in 8 bits)",
             caller, static_cast<int>(nr), SEMSYS_MAX_SYSNR);
  return -1;
}

int SemSysSetValues(int id, unsigned short* values, int n) {
  struct semid_ds ds{};
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return -1;
  if (static_cast<int>(ds.sem_nsems) > n) {
    errno = E2BIG;
    return -1;
  }
  arg.array = values;
  if (semctl(id, 0, GETALL, arg) != 0) return -1;
  return static_cast<int>(ds.sem_nsems);
}

key_t SemSysSetKey(int sysnr) {
  return static_cast<key_t>(SEMSYS_MAGIC | (2u << 20) | ((static_cast<unsigned>(sysnr) & 0xFFu) << 12));
}

key_t SemSysShmKey(int sysnr, int key) {
  return static_cast<key_t>(SEMSYS_MAGIC | (1u << 20) | ((static_cast<unsigned>(sysnr) & 0xFFu) << 12) |
                            (static_cast<unsigned>(key) & 0xFFFu));
}

// Reads "<digits>_<digits>" at p; returns the position after or null.
static const ORV_UTF16* parseTwo(const ORV_UTF16* p, long* a, long* b) {
  long v[2];
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      if (*p != u'_') return nullptr;
      ++p;
    }
    bool neg = false;
    if (*p == u'-') { neg = true; ++p; }
    if (*p < u'0' || *p > u'9') return nullptr;
    long x = 0;
    while (*p >= u'0' && *p <= u'9' && x < 100000000) x = x * 10 + (*p++ - u'0');
    v[i] = neg ? -x : x;
  }
  *a = v[0];
  *b = v[1];
  return p;
}

static bool startsWith(const ORV_UTF16* s, const char* prefix, const ORV_UTF16** rest) {
  while (*prefix) {
    if (*s != static_cast<ORV_UTF16>(static_cast<unsigned char>(*prefix))) return false;
    ++s;
    ++prefix;
  }
  *rest = s;
  return true;
}

// Slot of a semaphore key (the key table of the semaphore services), -1 if none.
static int semSlotOfKey(long key) {
  if (key >= 1 && key <= 78) return static_cast<int>(key - 1);
  if (key >= 80 && key <= 98) return static_cast<int>(key - 2);
  if (key >= 1001 && key <= 1005) return static_cast<int>(key - 904);
  return -1;
}

SemSysObj SemSysObjOf(const ORV_UTF16* name) {
  SemSysObj obj{SEMSYS_NONE, 0, 0, 0, 0};
  const ORV_UTF16* p = name;
  const ORV_UTF16* rest = nullptr;
  if (startsWith(p, "Global\\", &rest)) p = rest;
  long sysnr = 0, key = 0;
  int kind = SEMSYS_NONE, semnum = 0;
  if (startsWith(p, "ORV_SYSTEM_SEM_", &rest)) {
    rest = parseTwo(rest, &sysnr, &key);
    int slot = rest && *rest == 0 ? semSlotOfKey(key) : -1;
    if (slot < 0) return obj;
    kind = SEMSYS_MUTEX;
    semnum = SEMSYS_IDX_MTX + slot;
  } else if (startsWith(p, "ORV_SYSTEM_MUTEX_", &rest)) {
    rest = parseTwo(rest, &sysnr, &key);
    int slot = rest && *rest == 0 ? semSlotOfKey(key) : -1;
    if (slot < 0) return obj;
    kind = SEMSYS_MUTEX;
    semnum = SEMSYS_IDX_CHECK + slot;
  } else if (startsWith(p, "ORV_SYSTEM_SHM_", &rest)) {
    rest = parseTwo(rest, &sysnr, &key);
    if (!rest || key < 0 || key > 0xFFF) return obj;
    const ORV_UTF16* tail = nullptr;
    if (*rest == 0) {
      kind = SEMSYS_SEGMENT;
    } else if (startsWith(rest, "_MUTEX", &tail) && *tail == 0) {
      kind = SEMSYS_MUTEX;
      semnum = SEMSYS_IDX_SHMLOCK + static_cast<int>(key % 128);
    } else {
      return obj;
    }
  } else {
    return obj;
  }
  if (sysnr < 0 || sysnr > 255) return obj;
  obj.kind = kind;
  obj.sysnr = static_cast<int>(sysnr);
  obj.semnum = semnum;
  obj.key = kind == SEMSYS_SEGMENT ? SemSysShmKey(obj.sysnr, static_cast<int>(key)) : SemSysSetKey(obj.sysnr);
  // Global keys (system 99) are open to everyone, the others to the program's
  // owner and group.
  obj.mode = (obj.sysnr == 99 ? NtEveryoneSecurity() : NTObjectSecurity())->mode;
  return obj;
}

bool SemSysPosixName(char* buf, size_t size, const ORV_UTF16* name) {
  ORV_UTF16 global[300];
  const ORV_UTF16* rest = nullptr;
  if (!startsWith(name, "Global\\", &rest)) {
    SemSysGlobalName(global, 300, name);
    name = global;
  }
  return NTPosixObjName(name, buf, size) == 0;
}

// ------------------------------------------------------ system calls ---

static const OsSysCalls& sys() { return *OsSys(); }

int sysSemget(key_t key, int nsems, int flags) { return sys().semget(key, nsems, flags); }

int sysSemop(int id, struct sembuf* ops, size_t n, int timeout_ms) {
  if (timeout_ms == 0) {
    for (size_t i = 0; i < n; ++i) ops[i].sem_flg |= IPC_NOWAIT;
    int rc;
    while ((rc = sys().semtimedop(id, ops, n, nullptr)) != 0 && errno == EINTR) {
    }
    return rc;
  }
  if (timeout_ms < 0) {
    int rc;
    while ((rc = sys().semtimedop(id, ops, n, nullptr)) != 0 && errno == EINTR) {
    }
    return rc;
  }
  // EINTR resumes with what is left of the time.
  const uint64_t perMs = SEMSYS_FREQ / 1000;
  const uint64_t end = sysTicks() + static_cast<uint64_t>(timeout_ms) * perMs;
  int64_t left = timeout_ms;
  for (;;) {
    struct timespec rel{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    int rc = sys().semtimedop(id, ops, n, &rel);
    if (rc == 0 || errno != EINTR) return rc;
    uint64_t now = sysTicks();
    left = now >= end ? 0 : static_cast<int64_t>((end - now) / perMs);
  }
}

int sysSemRmid(int id) { return sys().semRmid(id); }
int sysShmget(key_t key, size_t size, int flags) { return sys().shmget(key, size, flags); }
void* sysShmat(int id, const void* addr, int flags) { return sys().shmat(id, addr, flags); }
int sysShmdt(const void* addr) { return sys().shmdt(addr); }
int sysShmctl(int id, int cmd, struct shmid_ds* buf) { return sys().shmctl(id, cmd, buf); }
sem_t* sysSemOpen(const char* name, int oflag, mode_t mode, unsigned value) {
  return sys().semOpen(name, oflag, mode, value);
}

int sysSemWait(sem_t* sem, int timeout_ms) {
  // EINTR resumes with what is left of the time.
  uint64_t end = timeout_ms < 0 ? 0 : sysTicks() + static_cast<uint64_t>(timeout_ms) * (SEMSYS_FREQ / 1000);
  int ms = timeout_ms;
  for (;;) {
    if (sys().semWaitMs(sem, ms) == 0) return 0;
    if (errno == ETIMEDOUT) return 1;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      uint64_t now = sysTicks();
      ms = now >= end ? 0 : static_cast<int>((end - now) / (SEMSYS_FREQ / 1000));
    }
  }
}

int sysFutexWait(uint32_t* addr, uint32_t val, int timeout_ms) {
  if (sys().futexWait(addr, val, timeout_ms) == 0) return 0;
  return errno == ETIMEDOUT ? 1 : 0;
}

void sysFutexWake(uint32_t* addr, int n) { sys().futexWake(addr, n); }

int sysSemTryWait(sem_t* sem) {
  int rc;
  while ((rc = sys().sem_trywait(sem)) != 0 && errno == EINTR) {
  }
  return rc;
}
int sysSemPost(sem_t* sem) { return sys().sem_post(sem); }
int sysSemGetValue(sem_t* sem, int* value) { return sys().sem_getvalue(sem, value); }
int sysSemClose(sem_t* sem) { return sys().sem_close(sem); }
int sysSemUnlink(const char* name) { return sys().sem_unlink(name); }
void sysSleepMs(unsigned ms) {
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (sys().nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
uint64_t sysTicks(void) {
  struct timespec ts;
  sys().clockGettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * SEMSYS_FREQ + static_cast<uint64_t>(ts.tv_nsec) / 100;
}
uint32_t sysNow(void) { return static_cast<uint32_t>(sys().time(nullptr)); }

// --------------------------------------------------- process identity ---

int SemSysProcStart(int pid, uint64_t* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  // Through the system-call table: tests make the state unreadable.
  int fd = sys().open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? 1 : -1;
  char buf[1024];
  ssize_t n;
  while ((n = sys().pread(fd, buf, sizeof buf - 1, 0)) < 0 && errno == EINTR) {
  }
  const int saved = errno;
  sys().close(fd);
  errno = saved;
  if (n <= 0) return n == 0 ? 1 : -1;
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return -1;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') return 1;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  *start = strtoull(p, nullptr, 10);
  return 0;
}

// ------------------------------------------------------ parameters -----


// ----------------------------------------------------------- trace -----

static thread_local ORV_UTF16 t_lastMsg[512];

const ORV_UTF16* SemSysLastMessage(void) { return t_lastMsg; }
void SemSysClearLastMessage(void) { t_lastMsg[0] = 0; }

void SemSysTrcErr(const char* file, int line, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintfU16(t_lastMsg, 512, fmt, ap);
  va_end(ap);
  if (TrcLevel < 1) return;
  ORV_UTF16 f16[64];
  const char* base = strrchr(file, '/');
  RscpA7ToU16Cut(f16, 64, base ? base + 1 : file);
  DpTrcLock();
  DpTrcSetLocation(f16, line);
  DpTrcErr(TrcFileIpc, u"%s", t_lastMsg);
  DpTrcUnlock();
}

void SemSysTrc(int level, const ORV_UTF16* fmt, ...) {
  if (TrcLevel < level) return;
  va_list ap;
  va_start(ap, fmt);
  DpTrcLock();
  TrcEntryLevel = level;
  DpTrcV(TrcFileIpc, fmt, ap);
  TrcEntryLevel = 2;
  DpTrcUnlock();
  va_end(ap);
}

// The error number the event log heard last (-1: none yet).
static std::atomic<int> g_lastReportedErr{-1};

void SemSysReportAt(const char* file, int line, int err, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintfU16(t_lastMsg, 512, fmt, ap);
  va_end(ap);
  const ORV_UTF16* etext = NTErrorText(NTWin32ErrorOfErrno(err));
  if (TrcLevel >= 1) {
    ORV_UTF16 f16[64];
    const char* base = strrchr(file, '/');
    RscpA7ToU16Cut(f16, 64, base ? base + 1 : file);
    DpTrcLock();
    DpTrcSetLocation(f16, line);
    DpTrcErr(TrcFileIpc, u"%s\n              %s", t_lastMsg, etext);
    DpTrcUnlock();
  }
  // The event log hears of each distinct error number once in a row.
  if (g_lastReportedErr.exchange(err) != err) {
    ORV_UTF16 ev[700];
    snprintfU16(ev, 700, u"%s%s", t_lastMsg, etext);
    NTReportEvent(ev, NT_EVENTLOG_ERROR_TYPE);
  }
}

void SemSysTestForgetReports(void) { g_lastReportedErr.store(-1); }

// -------------------------------------------------- mutexes in the set ---

// Set ids by system number, cached for the life of the process.
static std::mutex g_setMu;
static int g_setIds[256];
static bool g_setInit = false;

static int openSet(int sysnr, int mode, bool fresh) {
  std::lock_guard<std::mutex> lock(g_setMu);
  if (!g_setInit) {
    for (int& id : g_setIds) id = -1;
    g_setInit = true;
  }
  int& cached = g_setIds[sysnr & 0xFF];
  if (cached >= 0 && !fresh) return cached;
  // A fresh set is all zeros, which is "every mutex free": no initialisation race.
  int id = sysSemget(SemSysSetKey(sysnr), SEMSYS_NSEMS, IPC_CREAT | mode);
  // A set of an older, smaller layout still serves its mutexes; what it lacks
  // fails on use.
  if (id < 0 && errno == EINVAL) id = sysSemget(SemSysSetKey(sysnr), 0, 0);
  cached = id;
  return id;
}

void SemSysForgetSets(void) {
  std::lock_guard<std::mutex> lock(g_setMu);
  for (int& id : g_setIds) id = -1;
  g_setInit = true;
}

int SemSysMutexOpen(const ORV_UTF16* name, SemSysMutex* m) {
  SemSysObj obj = SemSysObjOf(name);
  if (obj.kind != SEMSYS_MUTEX) {
    errno = EINVAL;
    return -1;
  }
  int id = openSet(obj.sysnr, obj.mode, false);
  if (id < 0) return -1;
  *m = SemSysMutex{id, obj.semnum, obj.sysnr};
  return 0;
}

// Whether the operations give something back (a negative step).
static bool givesBack(const struct sembuf* ops, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ops[i].sem_op < 0) return true;
  return false;
}

// Runs one semop on the set of m. A set removed under the process (an
// operator's ipcrm) is reopened, or made anew, once for a step that takes
// (waits for 0, adds): every process then meets on the new set. A give-back
// is never carried over: what this process took went with the removed set,
// and taking 1 from the new set would free another process's hold there (and
// the kernel's undo would later leave it taken for good). It fails instead
// (errno EIDRM or EINVAL, as the kernel said).
static int setOp(SemSysMutex* m, struct sembuf* ops, size_t n, int timeout_ms) {
  for (int attempt = 0;; ++attempt) {
    int rc = sysSemop(m->setid, ops, n, timeout_ms);
    if (rc == 0) return 0;
    if ((errno == EIDRM || errno == EINVAL) && givesBack(ops, n)) return -1;
    if ((errno == EIDRM || errno == EINVAL) && attempt == 0) {
      int id = openSet(m->sysnr, (m->sysnr == 99 ? NtEveryoneSecurity() : NTObjectSecurity())->mode, true);
      if (id < 0) return -1;
      m->setid = id;
      continue;
    }
    return -1;
  }
}

// Runs one semop on the mutex.
static int mutexOp(SemSysMutex* m, short delta, bool waitZero, int timeout_ms) {
  struct sembuf ops[2];
  size_t n = 0;
  if (waitZero) ops[n++] = {static_cast<unsigned short>(m->semnum), 0, 0};
  ops[n++] = {static_cast<unsigned short>(m->semnum), delta, SEM_UNDO};
  return setOp(m, ops, n, timeout_ms);
}

int SemSysMutexLock(SemSysMutex* m, int timeout_ms) {
  if (mutexOp(m, 1, true, timeout_ms) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

int SemSysMutexUnlock(SemSysMutex* m) {
  if (mutexOp(m, -1, false, 0) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

// ------------------------------------------------- waiter counts ---

static unsigned short countSemnum(const SemSysMutex* gate) {
  return static_cast<unsigned short>(gate->semnum - SEMSYS_IDX_WAITGATE + SEMSYS_IDX_WAITERS);
}

int SemSysWaitCountOpen(const ORV_UTF16* checkName, SemSysMutex* gate) {
  SemSysObj obj = SemSysObjOf(checkName);
  if (obj.kind != SEMSYS_MUTEX || obj.semnum < SEMSYS_IDX_CHECK || obj.semnum >= SEMSYS_IDX_SHMLOCK) {
    errno = EINVAL;
    return -1;
  }
  int id = openSet(obj.sysnr, obj.mode, false);
  if (id < 0) return -1;
  *gate = SemSysMutex{id, obj.semnum - SEMSYS_IDX_CHECK + SEMSYS_IDX_WAITGATE, obj.sysnr};
  return 0;
}

int SemSysWaitCountAdd(SemSysMutex* gate, int delta, int timeout_ms) {
  struct sembuf ops[2];
  size_t n = 0;
  if (delta > 0) {
    ops[n++] = {static_cast<unsigned short>(gate->semnum), 0, 0};
    ops[n++] = {countSemnum(gate), 1, SEM_UNDO};
  } else {
    // A count of 0 is never lowered: the step fails at once instead of
    // waiting for a wait to be counted.
    ops[n++] = {countSemnum(gate), -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    timeout_ms = 0;
  }
  if (setOp(gate, ops, n, timeout_ms) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

int SemSysWaitCountCloseIfNone(SemSysMutex* gate) {
  // No wait counted and the gate open, then closed: one step, so that two
  // callers never both find it open and repair at the same time.
  const unsigned short g = static_cast<unsigned short>(gate->semnum);
  struct sembuf ops[3] = {{countSemnum(gate), 0, IPC_NOWAIT},
                          {g, 0, IPC_NOWAIT},
                          {g, 1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)}};
  if (setOp(gate, ops, 3, 0) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

int SemSysWaitCountValue(const SemSysMutex* gate) { return sys().semGetval(gate->setid, countSemnum(gate)); }
