// The mutex layer: "XTMX" records taken through a lock word (implementations
// 0 and 2), through semaphore key 37 (implementation 3) or held by a single
// owner through the lock word itself (implementation 4).
//
// Divisions: layer state; lock word; the lock-word implementation; the
// semaphore implementation; the single-owner implementation; reader/writer
// records; the operation tables and the public wrappers.
//
// The lock word is the only atomic field; every other field changes while the
// lock word (or semaphore key 37) is held, except the requests counter, which
// the lock operations raise before taking it. Waiting never blocks in the
// kernel: it spins, yields and sleeps (the sleeps go through the services'
// sleep seam).
#include "os/mtx.h"

#include <atomic>
#include <cstring>
#include <new>
#include <sched.h>

#include "diag/param.h"
#include "diag/trace.h"
#include "os/sem.h"
#include "os/semsys.h"
#include "text/u16.h"

namespace {

// ------------------------------------------------------------ state ---

constexpr uint32_t kNoId = 0xFFFFFFFEu;         // own id before MtxInit
// The statistics threshold doubles up to this cap. Once it reaches the cap, no more MTXSTAT lines
// are written for that record.
constexpr uint32_t kMaxThreshold = 1000000000u;
constexpr uint64_t kDeadlockMs = 900000;        // 900 s of sleeping

struct Ops;

// Process-wide state of the layer. The six counter and name pointers start at this object's own
// fields, and MtxSetCounters can redirect them to memory the caller provides.
struct Layer {
  uint32_t ownId = kNoId;
  const Ops* ops = nullptr;
  bool statistics = false;
  bool recursion = true;
  uint32_t spinCount = 100;
  uint32_t yieldCount = 10;
  TrcHandle trace = nullptr;
  int exclOwn = 0, rwExclOwn = 0, sharedOwn = 0;
  // Eight name units plus a terminator, filled by countUp with the name of the record most
  // recently taken.
  ORV_UTF16 exclNameOwn[9] = {}, rwExclNameOwn[9] = {}, sharedNameOwn[9] = {};
  int* excl = &exclOwn;
  ORV_UTF16* exclName = exclNameOwn;
  int* rwExcl = &rwExclOwn;
  ORV_UTF16* rwExclName = rwExclNameOwn;
  int* shared = &sharedOwn;
  ORV_UTF16* sharedName = sharedNameOwn;
  bool semReady = false;
};

Layer g;

// Gives an atomic view of the plain uint32_t field, so the record keeps a plain layout while it is
// shared between processes.
inline std::atomic_ref<uint32_t> lockWord(MTX_REC* r) { return std::atomic_ref<uint32_t>(r->lock); }
// A relaxed atomic increment, used for requests and sleeps, which change without the lock word
// being held.
inline void bump(uint32_t& field) { std::atomic_ref<uint32_t>(field).fetch_add(1, std::memory_order_relaxed); }

bool eyeOk(MTX_REC* r) {
  if (memcmp(r->eye, "XTMX", 4) == 0) return true;
  uint32_t eye;
  memcpy(&eye, r->eye, 4);
  SEMTRC_ERR(u"invalid eyecatcher %lx for mtx=%p", eye, static_cast<void*>(r));
  return false;
}

// The record's name as terminated text.
void nameOf(const MTX_REC* r, ORV_UTF16 out[9]) {
  memcpy(out, r->name, sizeof r->name);
  out[8] = 0;
}

// Raises the held-lock counter and copies the record's name into the slot. The slot always ends
// with a terminator after the eight units.
void countUp(int* counter, ORV_UTF16* slot, const MTX_REC* r) {
  ++*counter;
  memcpy(slot, r->name, sizeof r->name);
  slot[8] = 0;
}

// Clamps at zero, so an unlock with no matching lock cannot drive the counter negative.
void countDown(int* counter) {
  if (*counter > 0) --*counter;
}

void traceLine(const ORV_UTF16* fmt, ...) {
  // Below trace level 1 nothing is formatted and the trace lock is not taken. Without a handle
  // from MtxSetTrace, lines go to TrcFileIpc.
  if (TrcLevel < 1) return;
  va_list ap;
  va_start(ap, fmt);
  DpTrcLock();
  DpTrcV(g.trace ? g.trace : TrcFileIpc, fmt, ap);
  DpTrcUnlock();
  va_end(ap);
}

// ----------------------------------------------------------- lock word ---

void takeWord(MTX_REC* r) {
  while (lockWord(r).exchange(1, std::memory_order_acquire) != 0) sched_yield();
}

// The release store pairs with the acquire exchange in takeWord, so field changes made under the
// word are visible to its next taker.
void giveWord(MTX_REC* r) { lockWord(r).store(0, std::memory_order_release); }

// One try: 0 taken, 2 taken by another, 6 a strange value.
int tryWord(MTX_REC* r) {
  // A single exchange with no waiting. Any value other than 0 or 1 is traced and reported as
  // MTX_BAD_LOCKWORD.
  uint32_t old = lockWord(r).exchange(1, std::memory_order_acquire);
  if (old == 0) return MTX_OK;
  if (old == 1) return MTX_BUSY;
  SEMTRC_ERR(u"unexpected lock value *%p=%d", static_cast<void*>(&r->lock), static_cast<int>(old));
  return MTX_BAD_LOCKWORD;
}

// Copies at most eight units of the name, stops at a terminator or a null name, and blank-pads the
// rest. Example: "ABC" is stored as "ABC" followed by five blanks.
void fillRecord(MTX_REC* r, const ORV_UTF16* name) {
  r->owner = MTX_NO_OWNER;
  r->recursion = 0;
  memcpy(r->eye, "XTMX", 4);
  for (ORV_UTF16& c : r->name) c = u' ';
  for (int i = 0; name && i < 8 && name[i]; ++i) r->name[i] = name[i];
  r->requests = 0;
  r->threshold = 1000;
  r->collisions = 0;
  r->sleeps = 0;
  r->shared = 0;
  r->writers = 0;
}

// The eye-catcher read as bytes, so a misaligned record can be examined.
bool eyePresent(const MTX_REC* r) { return memcmp(reinterpret_cast<const void*>(r), "XTMX", 4) == 0; }

int createWord(MTX_REC* r, const ORV_UTF16* name) {
  // A record whose first four bytes already read "XTMX" is refused. Destroy clears these bytes, so
  // a destroyed record can be created again.
  if (eyePresent(r)) return MTX_EXISTS;
  if (reinterpret_cast<uintptr_t>(r) % 4 != 0) return MTX_NOT_ALIGNED;
  // The word is zeroed and then taken, so fillRecord runs with the word held, and giving it back
  // leaves the record free.
  lockWord(r).store(0);
  takeWord(r);
  fillRecord(r, name);
  giveWord(r);
  return MTX_OK;
}

// The record may be taken when it has no owner, or, with recursion enabled, when the owner is this
// process's id and MtxInit has set that id.
bool mayTake(const MTX_REC* r) {
  uint32_t owner = r->owner;
  return owner == MTX_NO_OWNER || (owner == g.ownId && g.recursion && g.ownId != kNoId);
}

// Runs with the record held. It reports only when statistics are on and requests have reached the
// threshold, and each report doubles the threshold.
void statistics(MTX_REC* r) {
  if (!g.statistics || r->requests < r->threshold || r->threshold >= kMaxThreshold) return;
  // Example: threshold 1000 and 1000 requests give a line and a threshold of 2000, so the next
  // line comes at 2000 requests. Any threshold above 500000000 jumps straight to the cap.
  r->threshold = r->threshold > kMaxThreshold / 2 ? kMaxThreshold : r->threshold * 2;
  ORV_UTF16 name[9];
  nameOf(r, name);
  // The percentage is computed in 64 bits so that collisions * 100 cannot wrap. A zero request
  // count gives 0.
  uint32_t pct = r->requests ? static_cast<uint32_t>(static_cast<uint64_t>(r->collisions) * 100 / r->requests) : 0;
  traceLine(u"MTXSTAT %8s %p %d %d %d %d%%\n", name, static_cast<void*>(r), static_cast<int>(r->requests),
            static_cast<int>(r->collisions), static_cast<int>(r->sleeps), static_cast<int>(pct));
}

// Yield and back-off between spin phases. Returns false when a finite
// time-out is used up. `slept` sums the sleeps; an infinite wait warns each
// time it passes 900 s.
struct Backoff {
  // Time-out in ms, or MTX_WAIT_INFINITE.
  uint32_t timeout;
  uint32_t rounds = 0;
  uint32_t t = 2000;        // microseconds
  uint64_t slept = 0;       // ms
  const char16_t* warning;

  // The first yieldCount rounds only yield and do not count toward the time-out. After that, each
  // round sleeps t/1000 ms and t grows by half, capped at 700000 µs. Example: sleeps of 2, 3, 4, 6
  // ms and so on.
  bool step(MTX_REC* r) {
    bump(r->sleeps);
    if (rounds++ < g.yieldCount) {
      sched_yield();
      return true;
    }
    sysSleepMs(t / 1000);
    slept += t / 1000;
    t = t * 3 / 2 > 700000 ? 700000 : t * 3 / 2;
    if (timeout == MTX_WAIT_INFINITE) {
      if (slept > kDeadlockMs) {
        ORV_UTF16 name[9];
        nameOf(r, name);
        traceLine(warning, static_cast<void*>(r), name, static_cast<int>(r->owner));
        slept = 0;
      }
      return true;
    }
    // Example: with a time-out of 5, the sleeps of 2 and then 3 ms bring slept to 5, and step
    // returns false.
    return slept < timeout;
  }
};

// ------------------------------------------------- lock-word (0 and 2) ---

void takeAsOwner(MTX_REC* r) {
  // Called with the word held. Ownership and recursion are set before the word is given back, and
  // the process-wide counter is raised outside the word.
  r->owner = g.ownId;
  ++r->recursion;
  giveWord(r);
  countUp(g.excl, g.exclName, r);
}

// Tries once under the word. A collision is counted once, and a time-out of 0 returns MTX_TIMEOUT
// immediately. Otherwise it spins on an unlocked read of the owner, takes the word only when the
// record looks free, and checks again under the word before owning it.
int lockWordLock(MTX_REC* r, uint32_t timeout) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  takeWord(r);
  if (mayTake(r)) {
    takeAsOwner(r);
    return MTX_OK;
  }
  giveWord(r);
  ++r->collisions;
  if (timeout == 0) return MTX_TIMEOUT;
  Backoff b{timeout, 0, 2000, 0, u"WARNING: MtxLock %p %8.8s %d deadlock ?\n"};
  for (;;) {
    for (uint32_t i = 0; i < g.spinCount; ++i) {
      if (!mayTake(r)) continue;
      takeWord(r);
      if (mayTake(r)) {
        takeAsOwner(r);
        return MTX_OK;
      }
      giveWord(r);
    }
    if (!b.step(r)) return MTX_TIMEOUT;
  }
}

// Peeks at the owner without the word first, so a busy record costs no exchange. A free-looking
// record is checked again under the word.
int lockWordTry(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  if (!mayTake(r)) {
    ++r->collisions;
    return MTX_BUSY;
  }
  takeWord(r);
  if (mayTake(r)) {
    takeAsOwner(r);
    return MTX_OK;
  }
  giveWord(r);
  ++r->collisions;
  return MTX_BUSY;
}

// Does not compare the owner with the caller's id. The owner is cleared only when recursion drops
// to zero, and a record with recursion 0 gives MTX_NOT_LOCKED.
int lockWordUnlock(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  bool locked = r->recursion > 0;
  if (locked && --r->recursion == 0) r->owner = MTX_NO_OWNER;
  statistics(r);
  giveWord(r);
  countDown(g.excl);
  return locked ? MTX_OK : MTX_NOT_LOCKED;
}

// State 0 frees the record, state 1 gives it to owner with recursion 1. Any other state leaves the
// fields untouched and returns MTX_INVALID.
int forceFields(MTX_REC* r, int state, uint32_t owner) {
  if (state == 0) {
    r->owner = MTX_NO_OWNER;
    r->recursion = 0;
  } else if (state == 1) {
    r->owner = owner;
    r->recursion = 1;
  } else {
    return MTX_INVALID;
  }
  return MTX_OK;
}

int lockWordForce(MTX_REC* r, int state, uint32_t owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  int rc = forceFields(r, state, owner);
  giveWord(r);
  return rc;
}

int lockWordGetOwner(MTX_REC* r, int* locked, uint32_t* owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  *owner = r->owner;
  *locked = r->owner != MTX_NO_OWNER;
  giveWord(r);
  return MTX_OK;
}

// With skipChecks the eye-catcher is not checked and the word is not taken, but the word is still
// stored as 0 at the end.
int lockWordDestroy(MTX_REC* r, int skipChecks) {
  if (!skipChecks) {
    if (!eyeOk(r)) return MTX_INVALID;
    takeWord(r);
  }
  memset(r->eye, 0, 4);
  r->recursion = 0;
  r->owner = MTX_NO_OWNER;
  giveWord(r);
  return MTX_OK;
}

// ----------------------------------------------------- semaphore (3) ---

int semRq() { return SemRq(SEM_MTX_KEY, 1, SEM_INFINITE) == SEM_OK ? MTX_OK : MTX_SEM_FAILED; }
int semRel() { return SemRel(SEM_MTX_KEY, 1) == SEM_OK ? MTX_OK : MTX_SEM_FAILED; }

// The first create in a process initialises key 37 and sets semReady. A failing SemInit is
// reported as MTX_BAD_LOCKWORD.
int semCreate(MTX_REC* r, const ORV_UTF16* name) {
  if (eyePresent(r)) return MTX_EXISTS;
  if (!g.semReady) {
    if (SemInit(SEM_MTX_KEY, -1) != SEM_OK) return MTX_BAD_LOCKWORD;
    g.semReady = true;
  }
  if (semRq() != MTX_OK) return MTX_SEM_FAILED;
  lockWord(r).store(0);
  fillRecord(r, name);
  return semRel();
}

// Unlike mayTake, this ignores the recursion flag and the unset id: it only compares the owner
// with ownId.
bool semMayTake(const MTX_REC* r) { return r->owner == MTX_NO_OWNER || r->owner == g.ownId; }

// The time-out argument is ignored, and the loop runs until the record is taken or the semaphore
// fails. It peeks without the semaphore, checks again under it, and otherwise sleeps 2, 3, 4, 6 ms
// and so on, capped at 700 ms.
int semLock(MTX_REC* r, uint32_t) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  uint32_t t = 0;
  for (;;) {
    if (semMayTake(r)) {
      if (semRq() != MTX_OK) return MTX_SEM_FAILED;
      bool took = semMayTake(r);
      if (took) {
        r->owner = g.ownId;
        ++r->recursion;
      }
      if (semRel() != MTX_OK) return MTX_SEM_FAILED;
      if (took) {
        countUp(g.excl, g.exclName, r);
        return MTX_OK;
      }
    }
    // t of 0 marks the first miss, so a call counts at most one collision.
    if (t == 0) {
      ++r->collisions;
      t = 2000;
    }
    bump(r->sleeps);
    sysSleepMs(t / 1000);
    t = t * 3 / 2 > 700000 ? 700000 : t * 3 / 2;
  }
}

int semTry(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  if (semRq() != MTX_OK) return MTX_SEM_FAILED;
  int rc = MTX_OK;
  if (semMayTake(r)) {
    r->owner = g.ownId;
    ++r->recursion;
  } else {
    ++r->collisions;
    rc = MTX_BUSY;
  }
  if (semRel() != MTX_OK) return MTX_SEM_FAILED;
  if (rc == MTX_OK) countUp(g.excl, g.exclName, r);
  return rc;
}

int semUnlock(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  if (semRq() != MTX_OK) return MTX_SEM_FAILED;
  bool locked = r->recursion > 0;
  if (locked && --r->recursion == 0) r->owner = MTX_NO_OWNER;
  statistics(r);
  if (semRel() != MTX_OK) return MTX_SEM_FAILED;
  countDown(g.excl);
  return locked ? MTX_OK : MTX_NOT_LOCKED;
}

int semForce(MTX_REC* r, int state, uint32_t owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  if (semRq() != MTX_OK) return MTX_SEM_FAILED;
  int rc = forceFields(r, state, owner);
  return semRel() != MTX_OK ? MTX_SEM_FAILED : rc;
}

// Reads owner without taking key 37.
int semGetOwner(MTX_REC* r, int* locked, uint32_t* owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  *owner = r->owner;
  *locked = r->owner != MTX_NO_OWNER;
  return MTX_OK;
}

int semDestroy(MTX_REC* r, int skipChecks) {
  if (!skipChecks && !eyeOk(r)) return MTX_INVALID;
  if (semRq() != MTX_OK) return MTX_SEM_FAILED;
  memset(r->eye, 0, 4);
  r->recursion = 0;
  r->owner = MTX_NO_OWNER;
  return semRel();
}

// -------------------------------------------------- single owner (4) ---

int soleCreate(MTX_REC* r, const ORV_UTF16* name) {
  if (eyePresent(r)) return MTX_EXISTS;
  if (reinterpret_cast<uintptr_t>(r) % 4 != 0) return MTX_NOT_ALIGNED;
  lockWord(r).store(0);
  fillRecord(r, name);
  return MTX_OK;
}

int soleDestroy(MTX_REC* r, int skipChecks) {
  if (!skipChecks && !eyeOk(r)) return MTX_INVALID;
  memset(r->eye, 0, 4);
  return MTX_OK;
}

// Re-entry by the owning id only raises recursion, whatever the recursion flag. Other callers wait
// in takeWord until the holder's final unlock stores 0, then set the owner with recursion 1.
int soleLock(MTX_REC* r, uint32_t) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  if (r->owner == g.ownId) {
    ++r->recursion;
    return MTX_OK;
  }
  if (r->owner != MTX_NO_OWNER) ++r->collisions;
  takeWord(r);
  r->owner = g.ownId;
  r->recursion = 1;
  countUp(g.excl, g.exclName, r);
  return MTX_OK;
}

// A record that is owned gives MTX_BUSY without touching the word. Otherwise a single exchange
// decides, and its failure code is passed back unchanged.
int soleTry(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  if (r->owner == g.ownId) {
    ++r->recursion;
    return MTX_OK;
  }
  if (r->owner != MTX_NO_OWNER) {
    ++r->collisions;
    return MTX_BUSY;
  }
  int rc = tryWord(r);
  if (rc != MTX_OK) return rc;
  r->owner = g.ownId;
  r->recursion = 1;
  countUp(g.excl, g.exclName, r);
  return MTX_OK;
}

// Only the owning id may unlock. The word is given back only when recursion reaches zero, so inner
// unlocks keep the record held.
int soleUnlock(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  if (r->owner != g.ownId) return MTX_NOT_OWNER;
  if (r->recursion > 0) --r->recursion;
  if (r->recursion == 0) {
    r->owner = MTX_NO_OWNER;
    statistics(r);
    giveWord(r);
    countDown(g.excl);
  }
  return MTX_OK;
}

// Accepts state 0 only, ignores owner, and stores 0 into the word, whichever process held it.
int soleForce(MTX_REC* r, int state, uint32_t owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  if (state != 0) {
    SEMTRC_ERR(u"MtxForce() invalid state %d.", state);
    return MTX_INVALID;
  }
  (void)owner;
  r->owner = MTX_NO_OWNER;
  r->recursion = 0;
  giveWord(r);
  return MTX_OK;
}

int soleGetOwner(MTX_REC* r, int* locked, uint32_t* owner) {
  if (!eyeOk(r)) return MTX_INVALID;
  *owner = r->owner;
  *locked = r->owner != MTX_NO_OWNER;
  return MTX_OK;
}

// ------------------------------------------------------ the tables ---

struct Ops {
  const char* name;
  int (*create)(MTX_REC*, const ORV_UTF16*);
  int (*destroy)(MTX_REC*, int);
  int (*lock)(MTX_REC*, uint32_t);
  int (*trylock)(MTX_REC*);
  int (*unlock)(MTX_REC*);
  int (*force)(MTX_REC*, int, uint32_t);
  int (*getOwner)(MTX_REC*, int*, uint32_t*);
};

// One table per implementation. The public wrappers call through the table that MtxInit selected.
const Ops kLockWord = {"lock word", createWord, lockWordDestroy, lockWordLock, lockWordTry,
                       lockWordUnlock, lockWordForce, lockWordGetOwner};
const Ops kSemaphore = {"semaphore 37", semCreate, semDestroy, semLock, semTry, semUnlock, semForce, semGetOwner};
const Ops kSingleOwner = {"single owner", soleCreate, soleDestroy, soleLock, soleTry, soleUnlock, soleForce,
                          soleGetOwner};

// Before MtxInit, or after MtxInit rejects the implementation, the lock-word table is used.
const Ops* ops() { return g.ops ? g.ops : &kLockWord; }

// ------------------------------------------------ reader/writer records ---

void withdrawWriter(MTX_REC* r, bool* registered) {
  // Removes only the registration that this call made, and never drives writers below zero.
  if (!*registered) return;
  takeWord(r);
  if (r->writers > 0) --r->writers;
  giveWord(r);
  *registered = false;
}

// The exclusive lock and its forcing twin.
int rwExclusive(MTX_REC* r, uint32_t timeout, bool forcing) {
  // On the first miss a waiting writer is registered, which makes MtxRwLockShared hold back new
  // shared holders until the writer gets through or withdraws. Ownership needs no owner and no
  // shared holders, and it sets no recursion count.
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  bool registered = false, collided = false;
  Backoff b{timeout, 0, 2000, 0,
            forcing ? u"WARNING: MtxRwForceShared %p %8.8s %d deadlock ?\n" : u"WARNING: MtxLock %p %8.8s %d deadlock ?\n"};
  for (;;) {
    for (uint32_t i = 0; i < g.spinCount; ++i) {
      if (r->owner == MTX_NO_OWNER && r->shared == 0) {
        takeWord(r);
        if (r->owner == MTX_NO_OWNER && r->shared == 0) {
          r->owner = g.ownId;
          if (registered && r->writers > 0) --r->writers;
          giveWord(r);
          if (!forcing) countUp(g.rwExcl, g.rwExclName, r);
          return MTX_OK;
        }
        giveWord(r);
      }
      if (!collided) {
        collided = true;
        ++r->collisions;
        // A time-out of 0 returns before any writer is registered.
        if (timeout == 0) return MTX_TIMEOUT;
        takeWord(r);
        ++r->writers;
        giveWord(r);
        registered = true;
      }
    }
    // On time-out the registration is withdrawn. MtxRwForceShared then sets the shared count to 0
    // and returns MTX_OK without setting an owner.
    if (!b.step(r)) {
      withdrawWriter(r, &registered);
      if (!forcing) return MTX_TIMEOUT;
      takeWord(r);
      r->shared = 0;
      giveWord(r);
      return MTX_OK;
    }
  }
}

}  // namespace

// ------------------------------------------------------------ public ---

int MtxInit(uint32_t ownId, int impl, int flags) {
  SemSysTrc(2, u"MtxInit: %d %d %x\n", static_cast<int>(ownId), impl, static_cast<unsigned>(flags));
  // Statistics are on with flag bit 0 or when the parameter has any value. These flags are applied
  // even if the implementation code is then rejected.
  g.statistics = (flags & 1) || orvparam_value(u"ipc/mtx_statistics") != nullptr;
  g.recursion = !(flags & 2);
  g.spinCount = static_cast<uint32_t>(orvparam_number(u"ipc/mtx_spin_count", 100, ORVPARAM_IF_NO_NUMBER));
  g.yieldCount = static_cast<uint32_t>(orvparam_number(u"ipc/mtx_yield_count", 10, ORVPARAM_IF_NO_NUMBER));
  // Codes 1 and unknown codes return before ops and ownId change.
  switch (impl) {
    case 0:
    case 2:
      g.ops = &kLockWord;
      break;
    case 3:
      g.ops = &kSemaphore;
      break;
    case 4:
      g.ops = &kSingleOwner;
      break;
    case 1:
      return MTX_NOT_AVAIL;
    default:
      SEMTRC_ERR(u"unexpected implementation code %d", impl);
      return MTX_INVALID;
  }
  // Set last, so a rejected call leaves the id at kNoId, and recursion through mayTake stays off.
  g.ownId = ownId;
  return MTX_OK;
}

int MtxUSleep(uint32_t usec) {
  // Whole milliseconds only. Example: 1500 µs sleeps 1 ms, and anything below 1000 µs sleeps 0.
  sysSleepMs(usec / 1000);
  return 0;
}

void MtxSetTrace(void* hdl) { g.trace = hdl; }

void MtxSetCounters(int* exclCount, ORV_UTF16* exclName, int* rwExclCount, ORV_UTF16* rwExclName, int* sharedCount,
                    ORV_UTF16* sharedName) {
  // Each null argument keeps the current pointer.
  if (exclCount) g.excl = exclCount;
  if (exclName) g.exclName = exclName;
  if (rwExclCount) g.rwExcl = rwExclCount;
  if (rwExclName) g.rwExclName = rwExclName;
  if (sharedCount) g.shared = sharedCount;
  if (sharedName) g.sharedName = sharedName;
}

int MtxCreate(MTX_REC* rec, const ORV_UTF16* name) { return ops()->create(rec, name); }
int MtxDestroy(MTX_REC* rec, int skipChecks) { return ops()->destroy(rec, skipChecks); }
int MtxLock(MTX_REC* rec, uint32_t timeout_ms) { return ops()->lock(rec, timeout_ms); }
int MtxTryLock(MTX_REC* rec) { return ops()->trylock(rec); }
int MtxUnlock(MTX_REC* rec) { return ops()->unlock(rec); }
int MtxForce(MTX_REC* rec, int state, uint32_t owner) { return ops()->force(rec, state, owner); }
int MtxGetOwner(MTX_REC* rec, int* locked, uint32_t* owner) { return ops()->getOwner(rec, locked, owner); }
int MtxSemRq(void) { return semRq(); }
int MtxSemRel(void) { return semRel(); }

// Reader/writer records always use the lock word, whichever implementation MtxInit selected.
int MtxRwCreate(MTX_REC* rec, const ORV_UTF16* name) { return createWord(rec, name); }
int MtxRwLockExcl(MTX_REC* rec, uint32_t timeout_ms) { return rwExclusive(rec, timeout_ms, false); }
int MtxRwForceShared(MTX_REC* rec, uint32_t timeout_ms) { return rwExclusive(rec, timeout_ms, true); }

// Waits while the record has an owner or writers are registered, which gives waiting writers
// priority. A shared holder only raises the shared count, and a collision is counted once per
// call.
int MtxRwLockShared(MTX_REC* r, uint32_t timeout) {
  if (!eyeOk(r)) return MTX_INVALID;
  bump(r->requests);
  bool collided = false;
  Backoff b{timeout, 0, 2000, 0, u"WARNING: MtxLock %p %8.8s %d deadlock ?\n"};
  for (;;) {
    for (uint32_t i = 0; i < g.spinCount; ++i) {
      if (r->owner != MTX_NO_OWNER || r->writers != 0) continue;
      takeWord(r);
      if (r->owner == MTX_NO_OWNER && r->writers == 0) {
        ++r->shared;
        giveWord(r);
        countUp(g.shared, g.sharedName, r);
        return MTX_OK;
      }
      giveWord(r);
    }
    if (!collided) {
      collided = true;
      ++r->collisions;
      if (timeout == 0) return MTX_TIMEOUT;
    }
    if (!b.step(r)) return MTX_TIMEOUT;
  }
}

// Clears the owner without checking the caller's id or any recursion count.
int MtxRwUnlockExcl(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  r->owner = MTX_NO_OWNER;
  statistics(r);
  giveWord(r);
  countDown(g.rwExcl);
  return MTX_OK;
}

// When there is no shared holder, it returns 1 and leaves the counter untouched.
int MtxRwUnlockShared(MTX_REC* r) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  bool released = r->shared > 0;
  if (released) --r->shared;
  statistics(r);
  giveWord(r);
  if (!released) return 1;
  countDown(g.shared);
  return MTX_OK;
}

// The lock-word force: state 1 sets owner and recursion 1, and the shared count is not touched.
int MtxRwForce(MTX_REC* rec, int state, uint32_t owner) { return lockWordForce(rec, state, owner); }

// The sum is formed in 64 bits and clamped at 0. Example: shared 2 with delta -5 gives -3, which
// is stored as 0.
int MtxRwAdjust(MTX_REC* r, uint32_t owner, int setOwner, int sharedDelta) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  if (setOwner) r->owner = owner;
  int64_t n = static_cast<int64_t>(r->shared) + sharedDelta;
  r->shared = n < 0 ? 0 : static_cast<uint32_t>(n);
  giveWord(r);
  return MTX_OK;
}

int MtxRwGetOwner(MTX_REC* r, int* locked, uint32_t* owner, uint32_t* shared) {
  if (!eyeOk(r)) return MTX_INVALID;
  takeWord(r);
  *owner = r->owner;
  *locked = r->owner != MTX_NO_OWNER;
  *shared = r->shared;
  giveWord(r);
  return MTX_OK;
}

// Tests: the layer as before MtxInit.
void MtxTestReset(void) {
  // Built in place: the counter pointers point into the layer itself.
  g.~Layer();
  // Also returns ownId to kNoId, ops to null (so the lock-word table is used) and semReady to
  // false.
  new (&g) Layer();
}
