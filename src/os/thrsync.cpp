// Thread layer: plain and tagged critical sections, events, the counting
// semaphore and the reader/writer lock.
//
// Events are auto-reset (a wait consumes the signal) and answer at once while
// MT is off. The semaphore and the reader/writer lock guard their fields with
// their own section, entered only with MT.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "os/osint.h"
#include "os/thr.h"
#include "os/thrint.h"

// The event state: signalled is read and written only under mutex, and a wait clears it, which
// makes the event auto-reset.
struct ThrEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signalled;
};

namespace {

// Serialises setting up and tearing down tagged sections, so a lazy init in ThrCSLock and
// ThrCSInit cannot both set up one section; created by ThrInit.
THR_CRIT_SECTION gInitLock;

// Lock and unlock only with MT, for the semaphore, the reader/writer lock and the init lock.
void enter(THR_CRIT_SECTION* cs) {
  if (thrint::IsMT()) pthread_mutex_lock(&cs->mutex);
}
void leave(THR_CRIT_SECTION* cs) {
  if (thrint::IsMT()) pthread_mutex_unlock(&cs->mutex);
}

// Reports more unlocks than locks with the section's tag and aborts the process.
[[noreturn]] void unlockPanic(const ORV_UTF16* tag) {
  std::string t = tag ? osint::ToUtf8(tag) : std::string("not set");
  fprintf(stderr, "ThrCSUnlock: PANIC: #unlock > #lock, tag: \"%s\"\n", t.c_str());
  fflush(stderr);
  abort();
}

// Waits for the event: 0 signalled (and consumed), THR_RC_TIMEOUT, or
// THR_RC_SYSTEM.
int waitEvent(ThrEvent* e, int32_t timeoutMs) {
  struct timespec deadline;
  // A negative time-out waits without limit. Otherwise the deadline is absolute on the monotonic
  // clock: 1500 ms from 10 s plus 700000000 ns gives 11 s plus 1200000000 ns, carried to 12 s plus
  // 200000000 ns.
  if (timeoutMs >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  pthread_mutex_lock(&e->mutex);
  int rc = 0;
  // The loop covers spurious wake-ups and ends on the signal or on any wait error.
  while (!e->signalled && rc == 0)
    rc = timeoutMs < 0 ? pthread_cond_wait(&e->cond, &e->mutex)
                       : pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
  int result;
  // A signal wins over a time-out that arrived with it.
  if (e->signalled) {
    e->signalled = 0;
    result = THR_RC_OK;
  } else {
    result = rc == ETIMEDOUT ? THR_RC_TIMEOUT : THR_RC_SYSTEM;
  }
  pthread_mutex_unlock(&e->mutex);
  return result;
}

void signalEvent(ThrEvent* e) {
  pthread_mutex_lock(&e->mutex);
  e->signalled = 1;
  // Wakes at most one waiter; the flag stays set until some wait consumes it.
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

}  // namespace

void thrint::InitInitLock() { thrint::InitSection(&gInitLock); }
void thrint::DeleteInitLock() { thrint::DeleteSection(&gInitLock); }

// --- plain critical sections ------------------------------------------------------

int ThrCritInit(THR_CRIT_SECTION* cs, const void* /*attributes*/) {
  // attributes are ignored; the section is always recursive.
  thrint::InitSection(cs);
  return THR_RC_OK;
}

int ThrCritEnter(THR_CRIT_SECTION* cs) {
  if (thrint::IsMT()) pthread_mutex_lock(&cs->mutex);
  return THR_RC_OK;
}

int ThrCritLeave(THR_CRIT_SECTION* cs) {
  if (thrint::IsMT()) pthread_mutex_unlock(&cs->mutex);
  return THR_RC_OK;
}

int ThrCritDelete(THR_CRIT_SECTION* cs) {
  // Refused before the layer is initialised, unlike enter and leave.
  if (!thrint::IsInitialised()) return THR_RC_NOT_MT;
  thrint::DeleteSection(cs);
  return THR_RC_OK;
}

// --- tagged sections -----------------------------------------------------------------

int ThrCSInit(THR_CS* cs, const ORV_UTF16* tag) {
  // Initialises the layer on demand. Initialising a section already marked answers THR_RC_EXISTS
  // and keeps its mutex, count and tag.
  if (!thrint::IsInitialised()) {
    int rc = ThrInit();
    if (rc != THR_RC_OK) return rc;
  }
  enter(&gInitLock);
  int rc = THR_RC_OK;
  if (cs->mark == THR_CS_MARK) {
    rc = THR_RC_EXISTS;
  } else {
    thrint::InitSection(&cs->section);
    cs->mark = THR_CS_MARK;
    cs->owner = 0xFFFFFFFFu;
    cs->count = 0;
    cs->tag = tag ? strdupU16(tag) : nullptr;
  }
  leave(&gInitLock);
  return rc;
}

int ThrCSLock(THR_CS* cs) {
  // Without MT neither locks nor counts, which matches ThrCSUnlock returning at once without MT.
  if (!thrint::IsMT()) return THR_RC_OK;
  // A section never initialised is set up on first lock, untagged; the mark is checked again under
  // the init lock so two threads do not both set it up.
  if (cs->mark != THR_CS_MARK) {
    enter(&gInitLock);
    if (cs->mark != THR_CS_MARK) {
      thrint::InitSection(&cs->section);
      cs->mark = THR_CS_MARK;
      cs->owner = 0xFFFFFFFFu;
      cs->count = 0;
      cs->tag = nullptr;
    }
    leave(&gInitLock);
    if (cs->mark != THR_CS_MARK) return THR_RC_NOT_INIT;
  }
  pthread_mutex_lock(&cs->section.mutex);
  // count changes only while the mutex is held and counts nested entries.
  ++cs->count;
  return THR_RC_OK;
}

int ThrCSUnlock(THR_CS* cs) {
  if (!thrint::IsMT()) return THR_RC_OK;
  if (!thrint::IsInitialised() || cs->mark != THR_CS_MARK) return THR_RC_NOT_MT;
  if (--cs->count < 0) unlockPanic(cs->tag);
  pthread_mutex_unlock(&cs->section.mutex);
  return THR_RC_OK;
}

int ThrCSDestroy(THR_CS* cs) {
  // Without MT nothing is released; the mark is cleared under the init lock, so a later lock sets
  // the section up afresh.
  if (!thrint::IsMT()) return THR_RC_OK;
  if (!thrint::IsInitialised()) return THR_RC_NOT_MT;
  enter(&gInitLock);
  int rc = THR_RC_NOT_MT;
  if (cs->mark == THR_CS_MARK) {
    cs->mark = 0;
    free(cs->tag);
    cs->tag = nullptr;
    thrint::DeleteSection(&cs->section);
    rc = THR_RC_OK;
  }
  leave(&gInitLock);
  return rc;
}

int ThrCSInitPlain(THR_CS_PLAIN* cs, const ORV_UTF16* tag) {
  thrint::InitSection(&cs->section);
  cs->owner = 0xFFFFFFFFu;
  cs->count = 0;
  cs->tag = tag ? strdupU16(tag) : nullptr;
  return THR_RC_OK;
}

int ThrCSLockPlain(THR_CS_PLAIN* cs) {
  // The plain variants lock regardless of MT and never initialise lazily: ThrCSInitPlain must come
  // first.
  pthread_mutex_lock(&cs->section.mutex);
  ++cs->count;
  return THR_RC_OK;
}

int ThrCSUnlockPlain(THR_CS_PLAIN* cs) {
  if (--cs->count < 0) unlockPanic(cs->tag);
  pthread_mutex_unlock(&cs->section.mutex);
  return THR_RC_OK;
}

int ThrCSDestroyPlain(THR_CS_PLAIN* cs) {
  free(cs->tag);
  cs->tag = nullptr;
  thrint::DeleteSection(&cs->section);
  return THR_RC_OK;
}

// --- events ----------------------------------------------------------------------------

int ThrEvtCreate(THR_EVT* event) {
  ThrEvent* e = new (std::nothrow) ThrEvent;
  if (!e) return THR_RC_SYSTEM;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The clock must match the monotonic one waitEvent reads for its deadline, so wall-clock changes
  // do not stretch or cut waits.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_mutex_init(&e->mutex, nullptr) != 0 || pthread_cond_init(&e->cond, &attr) != 0) {
    pthread_condattr_destroy(&attr);
    delete e;
    return THR_RC_SYSTEM;
  }
  pthread_condattr_destroy(&attr);
  e->signalled = 0;
  *event = e;
  return THR_RC_OK;
}

int ThrEvtSet(THR_EVT* event) {
  if (!thrint::IsMT()) return THR_RC_OK;
  signalEvent(*event);
  return THR_RC_OK;
}

int ThrEvtWait(THR_EVT* event, int32_t timeoutMs) {
  // Without MT a wait returns at once as if signalled, and ThrEvtSet does nothing.
  if (!thrint::IsMT()) return THR_RC_OK;
  return waitEvent(*event, timeoutMs);
}

int ThrEvtWaitKeep(THR_EVT* event, int32_t timeoutMs) {
  if (!thrint::IsMT()) return THR_RC_OK;
  int rc = waitEvent(*event, timeoutMs);
  // Set again, so that the next waiter passes as well.
  if (rc == THR_RC_OK) signalEvent(*event);
  return rc;
}

int ThrEvtReset(THR_EVT* event) {
  if (!thrint::IsMT()) return THR_RC_OK;
  ThrEvent* e = *event;
  pthread_mutex_lock(&e->mutex);
  e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
  return THR_RC_OK;
}

int ThrEvtDelete(THR_EVT* event) {
  if (!thrint::IsInitialised()) return THR_RC_NOT_MT;
  ThrEvent* e = *event;
  // A null event answers THR_RC_SYSTEM; *event is cleared after release.
  if (!e) return THR_RC_SYSTEM;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
  *event = nullptr;
  return THR_RC_OK;
}

// --- counting semaphore ----------------------------------------------------------------

int ThrSemInit(THR_SEM* sem, uint32_t count) {
  thrint::InitSection(&sem->section);
  sem->count = count;
  return ThrEvtCreate(&sem->event);
}

int ThrSemPost(THR_SEM* sem, uint32_t n) {
  enter(&sem->section);
  // The event is signalled once per post whatever n is; woken waiters pass the wake-up on
  // themselves.
  sem->count += n;
  if (thrint::IsMT()) signalEvent(sem->event);
  leave(&sem->section);
  return THR_RC_OK;
}

int ThrSemWait(THR_SEM* sem, uint32_t n) {
  // Only one unit can be taken per call.
  if (n != 1) return THR_RC_INVALID;
  for (;;) {
    enter(&sem->section);
    if (sem->count > 0) {
      --sem->count;
      leave(&sem->section);
      return THR_RC_OK;
    }
    leave(&sem->section);
    // Without MT nobody could post while we wait.
    if (!thrint::IsMT()) return THR_RC_NOT_MT;
    if (waitEvent(sem->event, -1) != THR_RC_OK) return THR_RC_SYSTEM;
    enter(&sem->section);
    // Each signal wakes one waiter, so with two or more units left the woken thread signals again:
    // a post of 3 with three waiters wakes one, which sees 3 and signals before taking its unit.
    if (sem->count >= 2) signalEvent(sem->event);
    leave(&sem->section);
  }
}

int ThrSemDelete(THR_SEM* sem) {
  if (!thrint::IsInitialised()) return THR_RC_NOT_MT;
  ThrEvtDelete(&sem->event);
  thrint::DeleteSection(&sem->section);
  return THR_RC_OK;
}

// --- reader/writer lock -------------------------------------------------------------------

int ThrRwInit(THR_RW* rw) {
  thrint::InitSection(&rw->section);
  rw->state = 0;
  rw->waitingWriters = 0;
  if (ThrEvtCreate(&rw->readEvent) != THR_RC_OK) return THR_RC_SYSTEM;
  if (ThrEvtCreate(&rw->writeEvent) != THR_RC_OK) return THR_RC_SYSTEM;
  return THR_RC_OK;
}

int ThrRwReadLock(THR_RW* rw, int32_t timeoutMs) {
  for (int round = 0;; ++round) {
    enter(&rw->section);
    if (round > 0 && thrint::IsMT()) signalEvent(rw->readEvent);  // pass the wake-up on
    // New readers are held off while a writer holds the lock (state -1) or any writer waits, which
    // gives writers precedence.
    bool ok = rw->state >= 0 && rw->waitingWriters == 0;
    if (ok) ++rw->state;
    leave(&rw->section);
    if (ok) return THR_RC_OK;
    // Without MT nobody could wake us.
    if (timeoutMs == 0 || !thrint::IsMT()) return THR_RC_TIMEOUT;
    int rc = waitEvent(rw->readEvent, timeoutMs);
    if (rc != THR_RC_OK) return rc == THR_RC_TIMEOUT ? THR_RC_TIMEOUT : THR_RC_SYSTEM;
  }
}

int ThrRwWriteLock(THR_RW* rw, int32_t timeoutMs) {
  enter(&rw->section);
  // Counting itself as waiting before the first check already stops new readers.
  ++rw->waitingWriters;
  leave(&rw->section);
  bool usedUp = timeoutMs == 0 || !thrint::IsMT();
  int remembered = THR_RC_TIMEOUT;
  for (;;) {
    enter(&rw->section);
    bool ok = rw->state == 0;
    if (ok) {
      rw->state = -1;
      --rw->waitingWriters;
    } else if (usedUp) {
      --rw->waitingWriters;
    }
    leave(&rw->section);
    if (ok) return THR_RC_OK;
    if (usedUp) return remembered;
    int rc = waitEvent(rw->writeEvent, timeoutMs);
    if (rc != THR_RC_OK) {
      remembered = rc == THR_RC_TIMEOUT ? THR_RC_TIMEOUT : THR_RC_SYSTEM;
      usedUp = true;  // one last round without waiting
    }
  }
}

int ThrRwUnlock(THR_RW* rw) {
  enter(&rw->section);
  // A writer's -1 goes back to 0; a reader count drops by one.
  if (rw->state >= 0) --rw->state;
  else rw->state = 0;
  bool writers = rw->waitingWriters > 0;
  bool free = rw->state == 0;
  leave(&rw->section);
  if (!thrint::IsMT()) return THR_RC_OK;
  // A writer is woken only once the lock is free; with readers still inside, the last reader's
  // unlock does it. Without waiting writers one reader is woken and the rest follow through
  // ThrRwReadLock's chain.
  if (writers && free) signalEvent(rw->writeEvent);
  else if (!writers) signalEvent(rw->readEvent);
  return THR_RC_OK;
}

int ThrRwDelete(THR_RW* rw) {
  // Requires the initialised layer; both events and the section are released.
  if (!thrint::IsInitialised()) return THR_RC_NOT_MT;
  ThrEvtDelete(&rw->readEvent);
  ThrEvtDelete(&rw->writeEvent);
  thrint::DeleteSection(&rw->section);
  return THR_RC_OK;
}
