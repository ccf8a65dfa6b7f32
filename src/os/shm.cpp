// Shared memory by key: SysV segments named from the system number and the key.
//
// Divisions: key table and names; the create mutex; header and trailer;
// mapping a view (wished address, reservation, guards); ShmCreate (a one-copy
// key asks the removed-table guard of shmguard.cpp first); ShmDelete and its
// relatives; protection, dump, reservation and the info iterator.
//
// Process-global state: one SHM_ADM_ENTRY per slot (92) and the system number,
// unguarded as the callers enter from one thread at a time. Between processes
// the create mutex of a segment serialises its creation, attachment and the
// removal of its last use.
#include "os/shm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "diag/param.h"
#include "os/ntmem.h"
#include "os/osfile.h"
#include "os/osseam.h"
#include "os/security.h"
#include "os/semsys.h"
#include "os/semtext.h"
#include "os/shmint.h"
#include "os/sysinfo.h"
#include "text/codepage.h"

namespace {

constexpr int kSlots = 92;
constexpr uint64_t kHeader = 80;
constexpr uint64_t kTrailer = 80;
constexpr int kLockTimeoutMs = 10000;
constexpr int kAttachWaitMs = 5000;

using ShmHeader = ShmSegmentHeader;
static_assert(sizeof(ShmHeader) == kHeader && sizeof(ShmHeader) == kTrailer, "segment header");

SHM_ADM_ENTRY g_adm[kSlots];
bool g_admInit = false;
int g_sysnr = -1;               // unknown until the first key 1..82
size_t g_gran = 0;              // allocation granularity (page size)

void initAdm() {
  if (g_admInit) return;
  for (SHM_ADM_ENTRY& e : g_adm) {
    memset(&e, 0, sizeof e);
    e.mapping = -1;
    e.file = -1;
    e.mutex = -1;
  }
  g_gran = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  g_admInit = true;
}

int slotOf(int key) {
  if (key >= 1 && key <= 82) return key - 1;
  if (key >= 1001 && key <= 1010) return key - 919;
  return -1;
}

bool isGlobal(int key) { return key >= 1001; }

uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t(15); }
uint64_t roundGran(uint64_t n) { return (n + g_gran - 1) & ~uint64_t(g_gran - 1); }

int sysnrOf(int key) { return isGlobal(key) ? 99 : g_sysnr; }

// Segment name "ORV_SYSTEM_SHM_<sys>_<key+modifier>".
void segName(ORV_UTF16* buf, size_t units, int key) {
  SemSysName(buf, units, "ORV_SYSTEM_SHM", sysnrOf(key), key + ShmGetKeyModifier(key));
}

bool guardOf(int key) {
  char name[64];
  ORV_UTF16 n16[64];
  snprintf(name, sizeof name, "ipc/shm_guard_protection_%d", key);
  RscpA7ToU16Cut(n16, 64, name);
  const ORV_UTF16* v = orvparam_value(n16);
  if (orvparam_is(v, "on", ORVPARAM_ANY_CASE)) return true;
  if (orvparam_is(v, "off", ORVPARAM_ANY_CASE)) return false;
  return orvparam_switch(u"ipc/shm_guard_protection", "on", ORVPARAM_ANY_CASE);
}

// ------------------------------------------------------------ create lock ---

struct CreateLock {
  SemSysMutex m{-1, 0, 0};
  bool held = false;
  ORV_UTF16 name[96] = {};  // the mutex's global name
};

// The global name of the create mutex of `key` into lk->name.
void createMutexName(int key, CreateLock* lk) {
  ORV_UTF16 seg[64], name[80];
  segName(seg, 64, key);
  char a[80];
  semAFromU16(a, sizeof a, seg);
  strncat(a, "_MUTEX", sizeof a - strlen(a) - 1);
  RscpA7ToU16Cut(name, 80, a);
  SemSysGlobalName(lk->name, 96, name);
}

// Opens the create mutex of `key`: 0, else -1 (traced).
int openCreate(int key, CreateLock* lk) {
  createMutexName(key, lk);
  if (SemSysMutexOpen(lk->name, &lk->m) != 0) {
    SemSysTrc(1, u"[ShmCreate-Lock]: Can't create Mutex (Key=%d,err=%d)\n", key, errno);
    return -1;
  }
  return 0;
}

void lockCreate(int key, CreateLock* lk) {
  if (openCreate(key, lk) != 0) return;
  int rc = SemSysMutexLock(&lk->m, kLockTimeoutMs);
  if (rc == 0) {
    lk->held = true;
  } else if (rc == 1) {
    SemSysTrc(1, u"[ShmCreate-Lock]: 10 sec lock timeout (Key=%d)\n", key);
  } else {
    SemSysTrc(1, u"[ShmCreate-Lock] Unknown error at open mutex (Key:%d/Name:%s)\n", key, lk->name);
  }
}

void unlockCreate(int key, CreateLock* lk) {
  if (!lk->held) return;
  if (SemSysMutexUnlock(&lk->m) != 0) SemSysTrc(1, u"[ShmCreate-Unlock]: release mutex (Key=%d,err=%d)\n", key, errno);
  lk->held = false;
}

// ---------------------------------------------------------------- views ---

void writeMarks(uint8_t* base, int key, key_t skey, uint64_t size, uint64_t user) {
  for (uint8_t* p : {base, base + kHeader + size}) {
    ShmHeader* h = reinterpret_cast<ShmHeader*>(p);
    memcpy(h->eye1, "SHM_EYE_", 8);
    memcpy(h->eye2, "CATCHER", 8);
    h->skey = static_cast<uint32_t>(skey);
    h->key = static_cast<uint32_t>(key);
    h->addr = user;
    h->size = size;
  }
  // Last, so that a reader that finds the mark finds the rest (the guard
  // takes a header without it for one not written yet).
  __atomic_store_n(&reinterpret_cast<ShmHeader*>(base)->mark, SHM_LAYOUT_MARK, __ATOMIC_RELEASE);
}

// Maps the object at addr (null: anywhere): a SysV segment (id) or, for a
// file-backed key, the file (fd >= 0). `replace` maps over our own
// reservation. Returns the view or null with errno.
void* attachAt(int id, int fd, uint64_t total, void* addr, bool replace) {
  if (fd >= 0) {
    int flags = MAP_SHARED | (addr ? (replace ? MAP_FIXED : MAP_FIXED_NOREPLACE) : 0);
    void* v = mmap(addr, total, PROT_READ | PROT_WRITE, flags, fd, 0);
    return v == MAP_FAILED ? nullptr : v;
  }
  void* v = sysShmat(id, addr, replace ? SHM_REMAP : 0);
  return v == reinterpret_cast<void*>(-1) ? nullptr : v;
}

// Maps the segment. With guards the view lies one granule into a region
// reserved without access, so both neighbours of the view fault. A wished
// address that cannot be had falls back to any address.
void* mapView(SHM_ADM_ENTRY* e, int id, int fd, uint64_t total, void* wish, bool guard) {
  uint64_t region = roundGran(total) + (guard ? 2 * g_gran : 0);
  uint8_t* base = static_cast<uint8_t*>(wish);
  if (base && e->reserved && base == reinterpret_cast<uint8_t*>(e->reserved)) {
    // Map into our own reservation.
    void* v = attachAt(id, fd, total, base + (guard ? g_gran : 0), true);
    if (v) {
      e->region = e->reserved;
      e->guard = guard;
      e->reserved = 0;
      e->reservedSize = 0;
      return v;
    }
    munmap(reinterpret_cast<void*>(e->reserved), e->reservedSize);
    e->reserved = 0;
    e->reservedSize = 0;
  } else if (base) {
    void* v = attachAt(id, fd, total, base + (guard ? g_gran : 0), false);
    if (v) {
      e->region = reinterpret_cast<uint64_t>(base);
      e->guard = guard;
      if (guard) {
        // Guards only where the neighbours are free.
        mmap(base, g_gran, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        mmap(base + g_gran + roundGran(total), g_gran, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      }
      return v;
    }
  }
  if (guard) {
    void* r = mmap(nullptr, region, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) {
      SEMREPORT(errno, u"[MapOsShm] Can't find free space for Shared Memory (Size=%d KB)",
                static_cast<int>(region / 1024));
      return nullptr;
    }
    void* v = attachAt(id, fd, total, static_cast<uint8_t*>(r) + g_gran, true);
    if (!v) {
      int err = errno;
      munmap(r, region);
      errno = err;
      return nullptr;
    }
    e->region = reinterpret_cast<uint64_t>(r);
    e->guard = 1;
    return v;
  }
  void* v = attachAt(id, fd, total, nullptr, false);
  if (!v) return nullptr;
  e->region = reinterpret_cast<uint64_t>(v);
  e->guard = 0;
  return v;
}

void unmapView(SHM_ADM_ENTRY* e, uint64_t total) {
  if (e->view) {
    if (e->file >= 0) {
      munmap(reinterpret_cast<void*>(e->view), total);
    } else {
      sysShmdt(reinterpret_cast<void*>(e->view));
    }
  }
  if (e->guard && e->region) {
    munmap(reinterpret_cast<void*>(e->region), g_gran);
    munmap(reinterpret_cast<void*>(e->region + g_gran + roundGran(total)), g_gran);
  }
}

// A segment that no process has attached counts as gone (its last user ended):
// it is removed, so the next create starts fresh. Runs under the create mutex.
int lookupLive(key_t skey) {
  int id = sysShmget(skey, 0, 0);
  if (id < 0) return -1;
  struct shmid_ds ds;
  if (sysShmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
    sysShmctl(id, IPC_RMID, nullptr);
    errno = ENOENT;
    return -1;
  }
  return id;
}

// The refusals of creates for a removed segment still in use, per slot:
// what the caller's report says (ShmRefusedRemoved).
struct Refusal {
  bool made = false;
  ShmRemovedCopy copy{};
};
Refusal g_refusals[kSlots];

// Whether a segment of system `sysnr` other than the one of `except` is
// still named by its key and attached: what a removed copy of `except` may
// guard (the semaphore admin table's owner words guard the table segment).
bool otherSegmentLive(int sysnr, key_t except) {
  for (int k = 0; k <= 0xFFF; ++k) {
    const key_t skey = SemSysShmKey(sysnr, k);
    if (skey == except) continue;
    const int id = sysShmget(skey, 0, 0);
    if (id < 0) continue;
    struct shmid_ds ds{};
    if (sysShmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch > 0) return true;
  }
  return false;
}

// Waits for a parallel creator to fill the header (creators that did not get
// the create mutex), at most 5 s.
void waitHeader(volatile ShmHeader* h, int key, uint64_t size) {
  int waited = 0;
  while (h->key == 0 && h->size == 0) {
    if (waited >= kAttachWaitMs) {
      SemSysTrc(1, u"ShmCreate: attach waiting %d msec for parallel create (Key:%d,Size:%I64u)\n", waited, key,
                static_cast<unsigned long long>(size));
      return;
    }
    sysSleepMs(100);
    waited += 100;
  }
}

// The backing file of a file-backed key: "<dir>/<segment name>" with the
// directory from DIR_LOGGING (keys 1..82) or DIR_PERF (1001..1010).
bool backingPath(int key, char* path, size_t size) {
  const ORV_UTF16* d = orvparam_value(isGlobal(key) ? u"DIR_PERF" : u"DIR_LOGGING");
  if (!d) return false;
  ORV_UTF16 dir[1024];
  size_t n = 0;
  for (; d[n] && n + 1 < 1024; ++n) dir[n] = d[n];
  if (d[n] != 0) return false;  // cut, it would name another folder
  dir[n] = 0;
  NtUncToLocalPath(dir);
  ORV_UTF16 seg[64];
  segName(seg, 64, key);
  char d8[1024], s8[64];
  if (!semAFromU16(d8, sizeof d8, dir) || !semAFromU16(s8, sizeof s8, seg)) return false;
  return static_cast<size_t>(snprintf(path, size, "%s/%s", d8, s8)) < size;
}

// Opens a file-backed segment. The mapping counts as existing while some
// process has it mapped; each user holds a shared lock on the file for that.
// Returns a result code, or -1 with *fd, *view and *created set.
int openFileBacked(SHM_ADM_ENTRY* e, int key, uint64_t size, int flag, void* wish, bool guard, int* fdOut,
                   uint8_t** viewOut, bool* created) {
  char path[1200];
  ORV_UTF16 p16[1200];
  const uint64_t total = size + kHeader + kTrailer;
  if (!backingPath(key, path, sizeof path)) {
    SEMTRC_ERR(u"ShmCreate: Create (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
    return SHM_ERROR;
  }
  RscpA7ToU16Cut(p16, 1200, path);
  // The backing file lies by a configured name where others may place one:
  // no link followed, never blocking, a regular file with one link.
  int fd = OsOpenNamed(path, O_RDWR, 0, OS_NAMED_ONE_LINK, nullptr, 0);
  const int openErr = fd < 0 ? errno : 0;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool live = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  struct flock shared{};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  if (live) {
    if (!(flag & SHM_FLAG_ATTACH)) {
      close(fd);
      return SHM_EXISTS;
    }
    struct stat st;
    uint8_t* v = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kHeader + kTrailer
                     ? static_cast<uint8_t*>(mapView(e, -1, fd, static_cast<uint64_t>(st.st_size), wish, guard))
                     : nullptr;
    if (!v) {
      SEMREPORT(errno, u"[AttachOsShm] MapViewOfFile(Key=%d,Handle=0x%p) failed with Err=%d ", key,
                reinterpret_cast<void*>(static_cast<intptr_t>(fd)), errno);
      SEMTRC_ERR(u"ShmCreate: Attach (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
      close(fd);
      return SHM_ERROR;
    }
    fcntl(fd, F_SETLK, &shared);
    *fdOut = fd;
    *viewOut = v;
    *created = false;
    return -1;
  }
  if (!(flag & SHM_FLAG_CREATE)) {
    if (fd >= 0) close(fd);
    return SHM_NOT_EXIST;
  }
  const NT_SECURITY_DESC* sd = isGlobal(key) ? NtEveryoneSecurity() : NTObjectSecurity();
  // Only a missing file is created; anything refused at the name stays refused.
  errno = openErr;
  if (fd < 0 && openErr == ENOENT) fd = OsOpenNamed(path, O_RDWR | O_CREAT, sd->mode, OS_NAMED_ONE_LINK, nullptr, 0);
  if (fd < 0) {
    SEMREPORT(errno, u"GetOsMapFile: CreateFile (%s,%I64u) failed with Err=%d ", p16,
              static_cast<unsigned long long>(total), errno);
    return SHM_ERROR;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != total) {
    // A file of another size starts anew, zero-filled in blocks of 1024.
    static const char zeros[1024] = {};
    bool ok = ftruncate(fd, 0) == 0;
    for (uint64_t done = 0; ok && done < total;) {
      size_t n = total - done < sizeof zeros ? static_cast<size_t>(total - done) : sizeof zeros;
      ssize_t w = pwrite(fd, zeros, n, static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += ok ? static_cast<uint64_t>(w) : 0;
    }
    if (!ok || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != total) {
      SEMREPORT(errno, u"GetOsMapFile: Invalid file size (%s,%d KB,%d KB)", p16,
                static_cast<int>(st.st_size / 1024), static_cast<int>(total / 1024));
      close(fd);
      unlink(path);
      return SHM_ERROR;
    }
  }
  uint8_t* v = static_cast<uint8_t*>(mapView(e, -1, fd, total, wish, guard));
  if (!v) {
    SEMREPORT(errno, u"[CreateOsShm] MapViewOfFile(Key=%d,Handle=0x%p) failed with Err=%d ", key,
              reinterpret_cast<void*>(static_cast<intptr_t>(fd)), errno);
    SEMTRC_ERR(u"ShmCreate: Create (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
    close(fd);
    return SHM_ERROR;
  }
  fcntl(fd, F_SETLK, &shared);
  *fdOut = fd;
  *viewOut = v;
  *created = true;
  return -1;
}

void clearEntry(SHM_ADM_ENTRY* e) {
  uint64_t reserved = e->reserved, reservedSize = e->reservedSize;
  memset(e, 0, sizeof *e);
  e->mapping = -1;
  e->file = -1;
  e->mutex = -1;
  e->reserved = reserved;
  e->reservedSize = reservedSize;
}

}  // namespace

// ------------------------------------------------------------- ShmCreate ---

int ShmIsValidKey(int key) { return slotOf(key) >= 0 ? 1 : 0; }

int ShmGetKeyModifier(int key) {
  if (slotOf(key) < 0) {
    SEMTRC_ERR(u"%s: Invalid Key=%ld.", u"ShmGetKeyModifier", key);
    return 0;
  }
  char name[32];
  ORV_UTF16 n16[32];
  snprintf(name, sizeof name, "ipc/shm_offset_%02d", key);
  RscpA7ToU16Cut(n16, 32, name);
  return static_cast<int>(orvparam_number(n16, 0, ORVPARAM_IF_NO_NUMBER));
}

namespace {

// The system number, which the low keys (1 to 82) need: read once per
// process. SHM_INVALID without one, else -1 to go on.
int shmSystemNumber(int key) {
  if (key >= 1 && key <= 82 && g_sysnr < 0) {
    const ORV_UTF16* v = orvparam_value(u"ORVSYSTEM");
    if (!v) {
      SEMTRC_ERR(u"ShmCreate: No ORV system number");
      return SHM_INVALID;
    }
    int nr = SemSysSystemNumber(u"ShmCreate");
    if (nr < 0) return SHM_INVALID;
    g_sysnr = nr;
  }
  return -1;
}

// The checks before the create mutex: the flags and size, the key's slot, the
// wished address against the reserved and the attached one. A code to return,
// or -1 to go on with *slot and *wish; a key this process has attached
// already answers SHM_OK with its address.
int shmCheckRequest(int key, uint64_t size, int flag, void** addr, int* slot, void** wish) {
  *wish = *addr;
  *addr = reinterpret_cast<void*>(~uintptr_t(0));
  if ((flag & (SHM_FLAG_CREATE | SHM_FLAG_ATTACH)) == 0 || ((flag & SHM_FLAG_CREATE) && size == 0)) {
    SEMTRC_ERR(u"ShmCreate: Invalid Key=%d, Size=%I64u, Flag=%d, Ptr=0x%p", key,
               static_cast<unsigned long long>(size), flag, *wish);
    return SHM_INVALID;
  }
  *slot = slotOf(key);
  if (*slot < 0) {
    SEMTRC_ERR(u"Illegal ShmAdm Slot. Key=%d.", key);
    return SHM_INVALID;
  }
  SHM_ADM_ENTRY* e = &g_adm[*slot];
  if (*wish && e->reserved && reinterpret_cast<uint64_t>(*wish) != e->reserved) {
    SEMTRC_ERR(u"ShmCreate: Wish address %p different from reserved address %p (Key=%d)", *wish,
               reinterpret_cast<void*>(e->reserved), key);
    return SHM_INVALID;
  }
  if (*wish && e->user && reinterpret_cast<uint64_t>(*wish) != e->user) {
    SEMTRC_ERR(u"ShmCreate: Wish address %p different from attached address %p (Key=%d)", *wish,
               reinterpret_cast<void*>(e->user), key);
    return SHM_INVALID;
  }
  if (!*wish && e->reserved) *wish = reinterpret_cast<void*>(e->reserved);
  if (e->key == static_cast<uint32_t>(key) && e->user) {
    *addr = reinterpret_cast<void*>(e->user);
    return SHM_OK;
  }
  return -1;
}

// The attach of a live segment of the key (flag SHM_FLAG_ATTACH): *id and
// *view when there is one; nothing when there is none and the flags allow a
// create. A code to return, or -1 to go on.
int shmAttachLive(SHM_ADM_ENTRY* e, int key, uint64_t size, int flag, key_t skey, void* wish, bool guard,
                  int* id, uint8_t** view) {
  *id = lookupLive(skey);
  if (*id >= 0) {
    *view = static_cast<uint8_t*>(mapView(e, *id, -1, size + kHeader + kTrailer, wish, guard));
    if (!*view) {
      SEMREPORT(errno, u"[AttachOsShm] MapViewOfFile(Key=%d,Handle=0x%p) failed with Err=%d ", key,
                   reinterpret_cast<void*>(static_cast<intptr_t>(*id)), errno);
      SEMTRC_ERR(u"ShmCreate: Attach (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
      return SHM_ERROR;
    }
  } else if (errno != ENOENT) {
    SEMREPORT(errno, u"[AttachOsShm] OpenFileMapping(%d) failed with Err=%d ", key, errno);
    SEMTRC_ERR(u"ShmCreate: Attach (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
    return SHM_ERROR;
  } else if (!(flag & SHM_FLAG_CREATE)) {
    return SHM_NOT_EXIST;
  }
  return -1;
}

// The create of the segment, atomic by name also when the create mutex was
// not had; with SHM_FLAG_ATTACH a segment made meanwhile by another process
// is attached instead. *id, *view and *created, or a code to return; -1 to go on.
int shmCreateNew(SHM_ADM_ENTRY* e, int key, uint64_t size, int flag, key_t skey, void* wish, bool guard, int* id,
                 uint8_t** view, bool* created) {
  const NT_SECURITY_DESC* sd = isGlobal(key) ? NtEveryoneSecurity() : NTObjectSecurity();
  if (!(flag & SHM_FLAG_ATTACH)) {
    *id = lookupLive(skey);
    if (*id >= 0) return SHM_EXISTS;
  }
  ShmRemovedCopy copy{};
  const bool oneCopy = (flag & SHM_FLAG_ONE_COPY) ||
                       ((flag & SHM_FLAG_ONE_COPY_SHARED) && otherSegmentLive(sysnrOf(key), skey));
  if (oneCopy && ShmFindRemovedInUse(key, skey, &copy) == 1) {
    g_refusals[slotOf(key)] = Refusal{true, copy};
    SEMTRC_ERR(u"ShmCreate: Key=%d was removed while processes still use it (segment id %d, created by pid %d): "
               u"not made anew while they do",
               key, copy.id, copy.cpid);
    return SHM_ERROR;
  }
  *id = sysShmget(skey, size + kHeader + kTrailer, IPC_CREAT | IPC_EXCL | sd->mode);
  if (*id < 0 && errno == EEXIST) {
    if (!(flag & SHM_FLAG_ATTACH)) return SHM_EXISTS;
    *id = sysShmget(skey, 0, 0);
    *view = *id >= 0 ? static_cast<uint8_t*>(mapView(e, *id, -1, size + kHeader + kTrailer, wish, guard)) : nullptr;
    if (!*view) {
      SEMTRC_ERR(u"ShmCreate: Attach (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
      return SHM_ERROR;
    }
  } else if (*id < 0) {
    SEMREPORT(errno, u"[CreateOsShm] CreateFileMapping(%d,%d KB) failed with Err=%d ", key,
                 static_cast<int>((size + kHeader + kTrailer) / 1024), errno);
    SEMTRC_ERR(u"ShmCreate: Create (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
    return SHM_ERROR;
  } else {
    *created = true;
    *view = static_cast<uint8_t*>(mapView(e, *id, -1, size + kHeader + kTrailer, wish, guard));
    if (!*view) {
      SEMREPORT(errno, u"[CreateOsShm] MapViewOfFile(Key=%d,Handle=0x%p) failed with Err=%d ", key,
                   reinterpret_cast<void*>(static_cast<intptr_t>(*id)), errno);
      sysShmctl(*id, IPC_RMID, nullptr);
      SEMTRC_ERR(u"ShmCreate: Create (%d,%I64u,%d) failed", key, static_cast<unsigned long long>(size), flag);
      return SHM_ERROR;
    }
  }
  return -1;
}

// An attached segment is taken only when it carries our eye-catcher and holds
// at least the size asked for (the old layout without the mark: its user area
// at 68). *user and *userSize, or a code to return after the view is given
// back and the entry cleared; -1 to go on.
int shmCheckAttached(SHM_ADM_ENTRY* e, int key, uint64_t size, uint8_t* view, int fd, int id, uint8_t** user,
                     uint64_t* userSize) {
  volatile ShmHeader* h = reinterpret_cast<volatile ShmHeader*>(view);
  waitHeader(h, key, size);
  struct shmid_ds ds;
  struct stat st;
  uint64_t segBytes = fd >= 0 ? (fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0)
                              : (sysShmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0);
  uint64_t stored = h->mark == SHM_LAYOUT_MARK ? h->size : static_cast<uint64_t>(*reinterpret_cast<volatile int32_t*>(view + 56));
  if (h->mark != SHM_LAYOUT_MARK) *user = view + 68;
  bool ours = memcmp(const_cast<const char*>(h->eye1), "SHM_EYE_", 8) == 0 &&
              stored + kHeader + kTrailer <= segBytes + (h->mark == SHM_LAYOUT_MARK ? 0 : 12);
  if (!ours || stored < size) {
    if (ours) {
      SEMTRC_ERR(u"ShmCreate: Key=%d Inv.Size: req.=%I64u, alloc.=%I64u", key,
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(stored));
    } else {
      SEMTRC_ERR(u"ShmCreate: Key=%d segment without eye-catcher or of wrong size", key);
    }
    e->view = reinterpret_cast<uint64_t>(view);
    e->file = fd;
    unmapView(e, fd >= 0 ? segBytes : size + kHeader + kTrailer);
    if (fd >= 0) close(fd);
    clearEntry(e);
    return ours ? SHM_INVALID : SHM_ERROR;
  }
  *userSize = stored;
  return -1;
}

// The process's record of the mapped key, read-write, registered as a memory
// block of the key.
void shmRecordMapping(SHM_ADM_ENTRY* e, int key, int id, int fd, uint8_t* view, uint8_t* user, uint64_t userSize) {
  e->key = static_cast<uint32_t>(key);
  e->size = userSize;
  e->mapping = id;
  e->file = fd;
  e->view = reinterpret_cast<uint64_t>(view);
  e->user = reinterpret_cast<uint64_t>(user);
  e->trailer = reinterpret_cast<uint64_t>(user + userSize);
  e->guardEnd = e->guard ? e->region + g_gran + roundGran(userSize + kHeader + kTrailer) : e->view;
  e->protection = 3;
}

}  // namespace

// Steps: the system number (shmSystemNumber); the checks of the request
// (shmCheckRequest); under the create mutex, a file-backed segment
// (openFileBacked), or the attach of a live segment (shmAttachLive) and else
// its create (shmCreateNew); the marks of a new segment or the check of an
// attached one (shmCheckAttached); the process's record (shmRecordMapping),
// the protection and the memory block.
int ShmCreate(int key, uint64_t size, int flag, void** addr) {
  initAdm();
  int rc = shmSystemNumber(key);
  if (rc >= 0) return rc;
  bool guard = guardOf(key);
  int slot = -1;
  void* wish = nullptr;
  rc = shmCheckRequest(key, size, flag, addr, &slot, &wish);
  if (rc >= 0) return rc;
  size = round16(size);
  SHM_ADM_ENTRY* e = &g_adm[slot];

  CreateLock lk;
  lockCreate(key, &lk);
  key_t skey = SemSysShmKey(sysnrOf(key), key + ShmGetKeyModifier(key));
  int id = -1;
  int fd = -1;
  bool created = false;
  uint8_t* view = nullptr;
  if (flag & SHM_FLAG_FILE) {
    rc = openFileBacked(e, key, size, flag, wish, guard, &fd, &view, &created);
  } else if (flag & SHM_FLAG_ATTACH) {
    rc = shmAttachLive(e, key, size, flag, skey, wish, guard, &id, &view);
  }
  if (rc < 0 && !view) rc = shmCreateNew(e, key, size, flag, skey, wish, guard, &id, &view, &created);
  if (rc >= 0) {
    unlockCreate(key, &lk);
    return rc;
  }

  uint64_t userSize = size;
  uint8_t* user = view + kHeader;
  if (created) {
    writeMarks(view, key, skey, size, reinterpret_cast<uint64_t>(user));
  } else if ((rc = shmCheckAttached(e, key, size, view, fd, id, &user, &userSize)) >= 0) {
    unlockCreate(key, &lk);
    return rc;
  }
  shmRecordMapping(e, key, id, fd, view, user, userSize);
  g_refusals[slot] = Refusal{};
  *addr = user;
  ShmProtect(key, 3);
  NTMemBlockAdd(reinterpret_cast<void*>(e->region),
                roundGran(userSize + kHeader + kTrailer) + (e->guard ? 2 * g_gran : 0), NT_MEMBLOCK_SHM, key);
  unlockCreate(key, &lk);
  return SHM_OK;
}

int ShmCreateOut(int key, uint64_t size, int flag, void** addr) {
  *addr = nullptr;
  return ShmCreate(key, size, flag, addr);
}

namespace {
ShmFoundHookFn foundHook = nullptr;

// Where a create of a one-copy key is ahead (no segment of it lives under its
// key), the look at who still uses a removed one runs now, before the create
// mutex and, for the table, before its semaphore: the create then takes what
// it found. Two system calls where the key's segment lives.
void lookAhead(int key, int createFlags) {
  initAdm();
  if (slotOf(key) < 0 || shmSystemNumber(key) >= 0 || (createFlags & (SHM_FLAG_ONE_COPY | SHM_FLAG_ONE_COPY_SHARED)) == 0)
    return;
  const key_t skey = SemSysShmKey(sysnrOf(key), key + ShmGetKeyModifier(key));
  const int id = sysShmget(skey, 0, 0);
  struct shmid_ds ds{};
  if (id >= 0 && sysShmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) return;
  if ((createFlags & SHM_FLAG_ONE_COPY) == 0 && !otherSegmentLive(sysnrOf(key), skey)) return;
  ShmRemovedCopy copy{};
  ShmFindRemovedInUse(key, skey, &copy);
}
}  // namespace

void ShmRemovedLookAhead(int key) { lookAhead(key, SHM_FLAG_ONE_COPY); }

void ShmSetFoundHook(ShmFoundHookFn fn) { foundHook = fn; }

int ShmCreateOrAttach(int key, uint64_t size, int createFlags, void** addr, bool* created) {
  *created = false;
  // Each round needs the segment's last process to end inside it: the
  // bound only keeps a fault from looping.
  constexpr int kRounds = 3;
  lookAhead(key, createFlags);
  int rc = SHM_ERROR;
  for (int round = 0; round < kRounds; ++round) {
    rc = ShmCreateOut(key, size, createFlags | SHM_FLAG_CREATE, addr);
    if (rc != SHM_EXISTS) {
      *created = rc == SHM_OK;
      return rc;
    }
    if (foundHook != nullptr) foundHook(key);
    rc = ShmCreateOut(key, size, SHM_FLAG_ATTACH, addr);
    // The segment's last process left after the create found it: nobody
    // uses it any more, so it is gone (lookupLive), and it is made anew as
    // by a process that came a moment later.
    if (rc != SHM_NOT_EXIST) return rc;
    if (round + 1 < kRounds) {
      SemSysTrc(1, u"ShmCreate: Key=%d: its last user left between the create and the attach: tried again (round %d of "
                   u"%d)\n",
                key, round + 2, kRounds);
    }
  }
  // Every round lost: nothing was made or attached. Said whole, where an
  // operator reads it too (the refusal's log line keeps 32 characters).
  SEMTRC_ERR(u"ShmCreate: Key=%d: in each of %d rounds the create found the segment and the attach found none: "
             u"nothing made or attached, rtc=%d",
             key, kRounds, rc);
  char line[512];
  if (semAFromU16(line, sizeof line, SemSysLastMessage())) {
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
  }
  return rc;
}

int ShmCreateForSystem(int sysnr, int key, uint64_t size, int flag, SHM_ADM_ENTRY* entry) {
  initAdm();
  // A system number of two decimal digits (00 to 99, the form of the profile's
  // system number), though the keys would hold up to SEMSYS_MAX_SYSNR.
  if (!entry || sysnr < 0 || sysnr > 99) return SHM_INVALID;
  int slot = slotOf(key);
  if (slot < 0) {
    SEMTRC_ERR(u"Illegal ShmAdm Slot. Key=%d.", key);
    return SHM_INVALID;
  }
  g_sysnr = sysnr;
  g_adm[slot] = *entry;
  g_adm[slot].mapping = -1;
  g_adm[slot].file = -1;
  g_adm[slot].mutex = -1;
  g_adm[slot].view = g_adm[slot].user = g_adm[slot].trailer = g_adm[slot].region = 0;
  void* a = reinterpret_cast<void*>(entry->user);
  int rc = ShmCreate(key, size, flag, &a);
  if (rc == SHM_OK) *entry = g_adm[slot];
  return rc;
}

int ShmRemovedInUse(int key, ShmRemovedCopy* copy) {
  initAdm();
  if (slotOf(key) < 0 || shmSystemNumber(key) >= 0) return -1;
  return ShmFindRemovedInUse(key, SemSysShmKey(sysnrOf(key), key + ShmGetKeyModifier(key)), copy);
}

long ShmCreateMutexHolder(int key) {
  if (slotOf(key) < 0) return -1;
  CreateLock lk;
  createMutexName(key, &lk);
  const SemSysObj obj = SemSysObjOf(lk.name);
  if (obj.kind != SEMSYS_MUTEX) return -1;
  // The set its key names now (a set removed and made anew since this
  // process opened it has another id); none: nobody holds anything.
  const int set = OsSys()->semget(SemSysSetKey(obj.sysnr), 0, 0);
  if (set < 0) return errno == ENOENT ? 0 : -1;
  // Taken (above 0, with the kernel's undo): the last step on it was its
  // holder's, for a step that fails or still waits changes nothing.
  const int value = OsSys()->semGetval(set, obj.semnum);
  if (value == 0) return 0;
  const int pid = value > 0 ? OsSys()->semGetpid(set, obj.semnum) : -1;
  return pid > 0 ? pid : -1;
}

int ShmTestHoldCreateMutex(int key, bool hold) {
  static CreateLock held;
  initAdm();
  if (slotOf(key) < 0 || shmSystemNumber(key) >= 0) return -1;
  if (!hold) {
    unlockCreate(key, &held);
    return 0;
  }
  lockCreate(key, &held);
  return held.held ? 0 : -1;
}

int ShmRefusedRemoved(int key, ShmRemovedCopy* copy) {
  const int slot = slotOf(key);
  if (slot < 0 || !g_refusals[slot].made) return 0;
  *copy = g_refusals[slot].copy;
  g_refusals[slot] = Refusal{};
  return 1;
}

int ShmAttachedRemoved(int key) {
  initAdm();
  const int slot = slotOf(key);
  if (slot < 0) return -1;
  const SHM_ADM_ENTRY* e = &g_adm[slot];
  if (e->key != static_cast<uint32_t>(key) || !e->view) return -1;
  if (e->file >= 0) return 0;  // file-backed: the file is what the name finds
  struct shmid_ds ds{};
  if (sysShmctl(static_cast<int>(e->mapping), IPC_STAT, &ds) != 0) return errno == EIDRM || errno == EINVAL ? 1 : -1;
  // The key its creator wrote into the header (the profile's key offset is
  // not read again at every look); one of an older layout has none.
  const volatile ShmHeader* h = reinterpret_cast<const volatile ShmHeader*>(e->view);
  const key_t skey = h->mark == SHM_LAYOUT_MARK && h->skey != 0 ? static_cast<key_t>(h->skey)
                                                                 : SemSysShmKey(sysnrOf(key), key + ShmGetKeyModifier(key));
  return (ds.shm_perm.mode & SHM_DEST) != 0 || ds.shm_perm.__key != skey ? 1 : 0;
}

// -------------------------------------------------------------- ShmDelete ---

// Unmaps an entry's view; the last process to leave removes the segment, as a
// mapping dies with its last handle. Removal runs under the create mutex so
// that no attach slips in between the count and the removal.
static int deleteEntry(SHM_ADM_ENTRY* e, int key) {
  uint64_t total = e->size + kHeader + kTrailer;
  NTMemBlockRemove(reinterpret_cast<void*>(e->region));
  if (e->file >= 0) {
    // File-backed: the file keeps the contents; closing drops our share of it.
    if (munmap(reinterpret_cast<void*>(e->view), total) != 0) {
      SEMREPORT(errno, u"[FreeOsShm] Unmap shared memory failed (Ptr=0x%p)", reinterpret_cast<void*>(e->view));
      SEMTRC_ERR(u"ShmDelete: FreeOsShm failed for Key:%d.", key);
      return SHM_ERROR;
    }
    e->view = 0;
    unmapView(e, total);
    close(static_cast<int>(e->file));
    clearEntry(e);
    return SHM_OK;
  }
  if (sysShmdt(reinterpret_cast<void*>(e->view)) != 0) {
    SEMREPORT(errno, u"[FreeOsShm] Unmap shared memory failed (Ptr=0x%p)", reinterpret_cast<void*>(e->view));
    SEMTRC_ERR(u"ShmDelete: FreeOsShm failed for Key:%d.", key);
    return SHM_ERROR;
  }
  e->view = 0;
  unmapView(e, total);
  int id = static_cast<int>(e->mapping);
  if (slotOf(key) >= 0 && (isGlobal(key) || g_sysnr >= 0)) {
    CreateLock lk;
    lockCreate(key, &lk);
    struct shmid_ds ds;
    if (lk.held && sysShmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) sysShmctl(id, IPC_RMID, nullptr);
    unlockCreate(key, &lk);
  }
  clearEntry(e);
  return SHM_OK;
}

int ShmDelete(int key) {
  initAdm();
  int slot = slotOf(key);
  if (slot < 0) {
    SEMTRC_ERR(u"ShmDelete: Invalid Key=%d.", key);
    return SHM_INVALID;
  }
  SHM_ADM_ENTRY* e = &g_adm[slot];
  if (e->key != static_cast<uint32_t>(key) || !e->view) {
    SEMTRC_ERR(u"ShmDelete: Invalid shared memory Key=%d.", key);
    return SHM_INVALID;
  }
  return deleteEntry(e, key);
}

int ShmDeleteEntry(SHM_ADM_ENTRY* entry) {
  initAdm();
  if (!entry || !entry->view) {
    SEMTRC_ERR(u"ShmDelete: Invalid shared memory Key=%d.", entry ? static_cast<int>(entry->key) : 0);
    return SHM_INVALID;
  }
  return deleteEntry(entry, static_cast<int>(entry->key));
}

int ShmCleanup(int key) {
  if (ShmDelete(key) != SHM_OK) {
    SEMTRC_ERR(u"ShmCleanup: ShmDelete failed for Key:%d.", key);
    return SHM_ERROR;
  }
  return SHM_OK;
}

// ------------------------------------------------- protection and the rest ---

int ShmProtect(int key, int mode) {
  initAdm();
  static int disabled = -1;
  if (disabled < 0) {
    // Only "TRUE" and "true" switch the protection off.
    disabled = orvparam_switch(u"ipc/shm_protect_disabled", "TRUE", ORVPARAM_UPPER_OR_LOWER) ? 1 : 0;
  }
  if (disabled) return SHM_OK;
  SemSysTrc(2, u"ShmProtect( %d, %d )\n", key, mode);
  int slot = slotOf(key);
  if (slot < 0) {
    SEMTRC_ERR(u"ShmProtect: Invalid Key=%ld.", key);
    return SHM_INVALID;
  }
  SHM_ADM_ENTRY* e = &g_adm[slot];
  if (!e->view) {
    SemSysTrc(2, u"ShmProtect: Key=%d not attached\n", key);
    return SHM_INVALID;
  }
  uint32_t state = mode == 3 ? 3 : 1;
  if (state == e->protection) return SHM_OK;
  // Pages are the unit of protection: the pages that hold the user area.
  uint64_t from = e->user & ~uint64_t(g_gran - 1);
  uint64_t to = roundGran(e->user + e->size);
  if (mprotect(reinterpret_cast<void*>(from), to - from, state == 3 ? PROT_READ | PROT_WRITE : PROT_READ) != 0) {
    SEMTRC_ERR(u"ShmProtect(%d,%d) VirtualProtect failed (0x%p, %I64u, %d ) (rc=%d)", key, mode,
               reinterpret_cast<void*>(e->user), static_cast<unsigned long long>(e->size), mode, errno);
    return SHM_ERROR;
  }
  e->protection = state;
  return SHM_OK;
}

int ShmFlush(int key) {
  initAdm();
  int slot = slotOf(key);
  if (slot < 0 || !g_adm[slot].view) {
    SEMTRC_ERR(u"ShmFlush: Inv. Key=%d.", key);
    return SHM_INVALID;
  }
  const SHM_ADM_ENTRY* e = &g_adm[slot];
  if (e->file < 0) return SHM_OK;  // nothing to write for a segment without file
  if (msync(reinterpret_cast<void*>(e->view), e->size + kHeader + kTrailer, MS_SYNC) != 0) {
    SEMREPORT(errno, u"ShmFlush: FlushViewOfFile failed (Key=%d)", key);
    return SHM_ERROR;
  }
  return SHM_OK;
}

int ShmSetPermissionWrite(int key) {
  if (slotOf(key) < 0) {
    SEMTRC_ERR(u"ShmSetPermissionWrite: Invalid Key=%ld.", key);
    return SHM_INVALID;
  }
  return SHM_OK;
}

static uint64_t usedLength(const SHM_ADM_ENTRY* e) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(e->user);
  uint64_t n = e->size;
  while (n > 0 && p[n - 1] == 0) --n;
  return n ? n : 1;
}

int ShmDump(int key) {
  initAdm();
  int slot = slotOf(key);
  if (slot < 0 || !g_adm[slot].view) {
    SEMTRC_ERR(u"ShmDump: Inv. Key=%d.", key);
    return SHM_INVALID;
  }
  const SHM_ADM_ENTRY* e = &g_adm[slot];
  char file[32];
  snprintf(file, sizeof file, "D%02ld.SHM", static_cast<long>(key));
  ORV_UTF16 f16[32];
  RscpA7ToU16Cut(f16, 32, file);
  // The whole segment: only a file of this user with one link is written,
  // readable by the user and the group alone, like the backup file.
  char why[96];
  FILE* fp = OsFopenNamed(file, "wb", 0660, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, sizeof why);
  if (!fp) {
    ORV_UTF16 why16[96];
    RscpA7ToU16Cut(why16, 96, why);
    SEMTRC_ERR(u"ShmDump: Unable to Open Dump File %s: %s", f16, why16);
    return SHM_ERROR;
  }
  int32_t k = key;
  uint64_t size = e->size, used = usedLength(e);
  bool ok = fwrite(&k, 4, 1, fp) == 1 && fwrite(&size, 8, 1, fp) == 1 && fwrite(&used, 8, 1, fp) == 1 &&
            fwrite(reinterpret_cast<const void*>(e->user), 1, used, fp) == used;
  if (!ok) {
    SEMTRC_ERR(u"ShmDump: Write to Dump File %s failed.", f16);
    fclose(fp);
    return SHM_ERROR;
  }
  if (fclose(fp) != 0) {
    SEMTRC_ERR(u"ShmDump: Close to Dump File %s failed.", f16);
    return SHM_ERROR;
  }
  return SHM_OK;
}

int ShmReserve(int key, uint64_t size) {
  initAdm();
  int slot = slotOf(key);
  if (slot < 0) {
    SEMTRC_ERR(u"Illegal ShmAdm Slot. Key=%d.", key);
    return SHM_INVALID;
  }
  SHM_ADM_ENTRY* e = &g_adm[slot];
  if (e->view) return SHM_OK;
  if (e->reserved) {
    munmap(reinterpret_cast<void*>(e->reserved), e->reservedSize);
    e->reserved = e->reservedSize = 0;
  }
  uint64_t region = roundGran(round16(size) + kHeader + kTrailer) + (guardOf(key) ? 2 * g_gran : 0);
  void* r = mmap(nullptr, region, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) {
    SEMREPORT(errno, u"[RAllocOsShm] Can't reserve address space for Shared Memory (Size=%d KB)",
                 static_cast<int>(region / 1024));
    return SHM_ERROR;
  }
  e->reserved = reinterpret_cast<uint64_t>(r);
  e->reservedSize = region;
  return SHM_OK;
}

static int nextAttached(int key) {
  for (int k = key < 1 ? 1 : key; k <= 1010; ++k) {
    if (k == 83) k = 1001;
    int slot = slotOf(k);
    if (slot >= 0 && g_adm[slot].view) return slot;
  }
  return -1;
}

int ShmInfo(int key, int* found, uint64_t* size, void** addr, uint64_t* used, ORV_UTF16* picture, int* entryKey,
            intptr_t* handle, int* reserved) {
  initAdm();
  int slot = nextAttached(key);
  if (reserved) *reserved = 0;
  if (slot < 0) {
    if (found) *found = 0;
    return SHM_NOT_EXIST;
  }
  const SHM_ADM_ENTRY* e = &g_adm[slot];
  if (found) *found = static_cast<int>(e->key);
  if (size) *size = e->size;
  if (addr) *addr = reinterpret_cast<void*>(e->user);
  if (used) *used = usedLength(e);
  if (picture) {
    // One mark per tenth of the user area counted in 32-bit words.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(e->user);
    uint64_t words = e->size / 4, tenth = words / 10;
    for (int t = 0; t < 10; ++t) {
      uint64_t from = t * tenth, to = t == 9 ? words : from + tenth;
      bool any = false;
      for (uint64_t i = from; i < to && !any; ++i) any = w[i] != 0;
      picture[t] = any ? u'#' : u'_';
    }
    picture[10] = 0;
  }
  if (entryKey) *entryKey = static_cast<int>(e->key);
  if (handle) *handle = e->mapping;
  return SHM_OK;
}

int ShmInfo32(int key, int* found, int32_t* size, void** addr, int32_t* used, ORV_UTF16* picture, int* entryKey,
              intptr_t* handle, int* reserved) {
  uint64_t s = 0, u = 0;
  int rc = ShmInfo(key, found, &s, addr, &u, picture, entryKey, handle, reserved);
  if (size) *size = static_cast<int32_t>(s > 0x7FFFFFFF ? 0x7FFFFFFF : s);
  if (used) *used = static_cast<int32_t>(u > 0x7FFFFFFF ? 0x7FFFFFFF : u);
  return rc;
}

// ------------------------------------------------------------- clean-up ---

// Calls fn with the POSIX name of every named semaphore of the system.
template <typename Fn>
static void forEachNamedSem(int sysnr, Fn fn) {
  // Named semaphores of the system: "ORV_SYSTEM_SEM_<sys>_<key>".
  static const int ranges[][2] = {{1, 78}, {80, 98}, {1001, 1005}};
  for (const auto& r : ranges) {
    for (int k = r[0]; k <= r[1]; ++k) {
      ORV_UTF16 n16[64];
      char px[96];
      SemSysName(n16, 64, "ORV_SYSTEM_SEM", sysnr, k);
      if (SemSysPosixName(px, sizeof px, n16)) fn(px);
    }
  }
}

int ShmSemSystemState(int sysnr) {
  if (sysnr < 0 || sysnr > SEMSYS_MAX_SYSNR) return SHM_SYSTEM_FREE;
  bool any = false, live = false;
  for (int k = 0; k <= 0xFFF && !live; ++k) {
    int id = sysShmget(SemSysShmKey(sysnr, k), 0, 0);
    if (id < 0) continue;
    any = true;
    struct shmid_ds ds{};
    // A segment that can't be looked at counts as in use.
    if (sysShmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch > 0) live = true;
  }
  int set = sysSemget(SemSysSetKey(sysnr), 0, 0);
  if (set >= 0 && !live) {
    any = true;
    // The mutexes are taken with SEM_UNDO: a value above 0 is a living holder.
    unsigned short v[SEMSYS_NSEMS];
    int n = SemSysSetValues(set, v, SEMSYS_NSEMS);
    if (n < 0) live = true;
    for (int i = 0; i < n && !live; ++i) live = v[i] != 0;
  }
  if (!any) {
    forEachNamedSem(sysnr, [&](const char* px) {
      if (any) return;
      sem_t* s = sysSemOpen(px, 0, 0, 0);
      if (s == SEM_FAILED) return;
      any = true;
      sysSemClose(s);
    });
  }
  return live ? SHM_SYSTEM_LIVE : any ? SHM_SYSTEM_LEFT : SHM_SYSTEM_FREE;
}

int ShmSemRemoveSystem(int sysnr, int force) {
  if (sysnr < 0 || sysnr > SEMSYS_MAX_SYSNR) return SHM_INVALID;
  if (!force && ShmSemSystemState(sysnr) == SHM_SYSTEM_LIVE) {
    SEMTRC_ERR(u"ShmSemRemoveSystem: system %d is in use (a segment attached or a semaphore held), nothing "
               u"removed",
               sysnr);
    return SHM_ERROR;
  }
  for (int k = 0; k <= 0xFFF; ++k) {
    int id = sysShmget(SemSysShmKey(sysnr, k), 0, 0);
    if (id >= 0) sysShmctl(id, IPC_RMID, nullptr);
  }
  int set = sysSemget(SemSysSetKey(sysnr), 0, 0);
  if (set >= 0) sysSemRmid(set);
  SemSysForgetSets();
  forEachNamedSem(sysnr, [](const char* px) { sysSemUnlink(px); });
  return SHM_OK;
}

void ShmSemListSystem(int sysnr, ShmSystemObjectFn fn, void* ctx) {
  if (sysnr < 0 || sysnr > SEMSYS_MAX_SYSNR) return;
  for (int k = 0; k <= 0xFFF; ++k)
    if (sysShmget(SemSysShmKey(sysnr, k), 0, 0) >= 0) fn(ctx, SHM_OBJ_SEGMENT, long(SemSysShmKey(sysnr, k)), nullptr);
  if (sysSemget(SemSysSetKey(sysnr), 0, 0) >= 0) fn(ctx, SHM_OBJ_SEMSET, long(SemSysSetKey(sysnr)), nullptr);
  forEachNamedSem(sysnr, [&](const char* px) {
    sem_t* s = sysSemOpen(px, 0, 0, 0);
    if (s == SEM_FAILED) return;
    sysSemClose(s);
    // The POSIX name "/<name>" lies in /dev/shm as "sem.<name>".
    const std::string file = std::string("/dev/shm/sem.") + (px + 1);
    fn(ctx, SHM_OBJ_NAMEDSEM, 0, file.c_str());
  });
}

void ShmWriteMarks(uint8_t* base, int key, key_t skey, uint64_t size, uint64_t user) {
  writeMarks(base, key, skey, size, user);
}

// Tests: forgets the process's entries and system number (after a fork or
// between scenarios in one process).
void ShmTestReset(void) {
  ShmGuardTestReset();
  for (Refusal& r : g_refusals) r = Refusal{};
  g_admInit = false;
  g_sysnr = -1;
  initAdm();
}
