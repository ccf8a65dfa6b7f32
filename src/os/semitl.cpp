// Semaphores by key: the "ITL" family. The owner word in the key's admin
// entry taken by compare-and-swap, a spin with its runs before a waiter
// sleeps on the key's named semaphore, the kernel's count of the waits, and
// the dead-owner check.
//
// Divisions: the waiter count; create and the check mutex; the signal of a
// release and the dead-owner check; the spin and its runs; request, release
// and close.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/security.h"
#include "os/semkey.h"

namespace semk {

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

// ------------------------------------------------ signal, dead owner ---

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
// alive, and the key waits for that thread (for thread ids 0 and 1, whose
// word holds bit 31 in place of the start time's bit 9, one started 5.12 s
// apart passes too).
int holderState(uint32_t ow, int* pidOut) {
  *pidOut = ownerTid(ow);
  uint64_t start = 0;
  int r = SemSysProcStart(ownerTid(ow), &start);
  if (r != 0) return r;
  return ownerWordOf(ow, start) ? 0 : 2;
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

// ----------------------------------------------------- spin and runs ---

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

// The moving averages of a slot (the attempts of spins, the re-take gaps of
// holders) take each new sample with weight 1/8: they follow a change of the
// holders' habits within about 8 spins (a sample's weight halves after 5),
// while one spin that went astray (a holder preempted, a waiter woken late)
// moves them by an eighth of its difference only.
constexpr int64_t kAvgWeight = 8;

// One more spin into the moving average of a slot: the attempts it waited
// for a change (capped: the spin limit ends a spin long before).
constexpr uint64_t kSpinAvgCap = 1u << 20;
inline void learnSpin(Slot* s, uint32_t& avg, uint64_t n) {
  if (n > kSpinAvgCap) n = kSpinAvgCap;
  avg = static_cast<uint32_t>(static_cast<int64_t>(avg) + (static_cast<int64_t>(n) - avg) / kAvgWeight);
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
// change. Why runs of 40 us, 20 us of quiet and the cap of 320 us, with the
// figures that chose them: src/os/README.md, "Spinning on "ITL" keys".
constexpr uint64_t kTicksPerUs = SEMSYS_FREQ / 1000000;
constexpr uint64_t kRunTicks = 40 * kTicksPerUs;
constexpr uint64_t kQuietTicks = 20 * kTicksPerUs;
constexpr uint64_t kGraceMin = 1 * kTicksPerUs;
constexpr uint64_t kGraceMax = 3 * kTicksPerUs;
constexpr uint64_t kRetakeGapWorth = 15 * kTicksPerUs / 10;
constexpr uint64_t kPollGapTicks = 3;  // 0.3 us
// 8 runs (320 us): with up to eight processes taking turns in runs (eight
// on eight processors, the most bench_procs puts on one table) the other
// seven's runs (280 us) end before the cap, so it does not cut the turns
// short; a waiter passed over for longer takes the key at first sight.
constexpr uint64_t kGraceWaitCap = 8 * kRunTicks;
// One grace that runs out is a holder that lost its processor or worked
// longer once; 4 in a row are holders that do not come back at once, and
// they have left the key idle for 4 x 3 us = 12 us at most, under a third
// of a run.
constexpr uint32_t kGraceMissesOff = 4;
// While graces are off, one spin in 32 grants them again: holders that come
// back at once again are found within 32 spins, and the probes cost at most
// one grace (3 us) per 32 spins, under 0.1 us a spin.
constexpr uint32_t kGraceProbeEvery = 32;
// The re-take gaps are kept in ticks x 16: gaps of 0.7-3 us are only 7-30
// ticks, and in whole ticks the average would stop moving anywhere within 7
// ticks (0.7 us, half the range that decides) of the gaps it learns, since
// an eighth of a smaller difference rounds to 0; x16 leaves 7/16 tick (44 ns).
// The gaps learnt are capped (2 x kRetakeGapWorth), so the word never fills.
constexpr uint32_t kGapScale = 16;
constexpr uint32_t kRetakeGapFirst = 7 * kTicksPerUs * kGapScale / 10;  // 0.7 us

inline uint32_t retakeGapOf(Slot* s) {
  const uint32_t avg = s->retakeGap.load(std::memory_order_relaxed);
  return avg == 0 ? kRetakeGapFirst : avg;
}

// Whether a spin of this process grants graces.
inline bool gracesOn(Slot* s) {
  if (s->graceMisses.load(std::memory_order_relaxed) < kGraceMissesOff && retakeGapOf(s) <= kRetakeGapWorth * kGapScale)
    return true;
  return s->graceProbe.fetch_add(1, std::memory_order_relaxed) % kGraceProbeEvery == 0;
}

inline uint64_t graceOf(Slot* s) {
  const uint64_t g = 3ull * retakeGapOf(s) / kGapScale;
  return g < kGraceMin ? kGraceMin : g > kGraceMax ? kGraceMax : g;
}

// A holder took the key again `gap` ticks after a waiter saw it freed.
inline void learnRetake(Slot* s, uint64_t gap) {
  if (gap > 2 * kRetakeGapWorth) gap = 2 * kRetakeGapWorth;
  uint32_t avg = retakeGapOf(s);
  avg = static_cast<uint32_t>(static_cast<int64_t>(avg) + (static_cast<int64_t>(gap * kGapScale) - avg) / kAvgWeight);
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
      if (retakeGapOf(s) > kRetakeGapWorth * kGapScale) {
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

// -------------------------------------------------- request, release ---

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

}  // namespace semk
