// The operation frame of the lock table (LOCK_ENQUEUE_TABLE ... DO_REPLICATION
// and release): the table semaphore, the transaction mark with the restore of
// an operation that died inside the table, the new stamp, the hand-over to
// replication, the wait and lock times, the backup flush.
//
// Process state: whether this process holds the semaphore, whether it opened
// the transaction, the start of the lock time, and the table geometry the
// installation checked (every frame compares the header with it).
#include "locktab/frame.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "locktab/admfuncs.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/stamp.h"
#include "locktab/stat.h"
#include "locktab/table.h"
#include "diag/param.h"
#include "os/sem.h"
#include "os/shm.h"
#include "text/codepage.h"

namespace {

// Whether a thread of this process holds the table semaphore, and which one.
// Its ownership is per thread: a frame asked for on another thread (the exit
// handler's, while a thread of a JVM is still inside a call) waits for the
// holder rather than taking itself for nested in the holder's frame. Written
// only by the holding thread.
std::atomic<bool> semHeld{false};
std::atomic<pthread_t> semHolder{};

void setSemHeld(bool held) {
  if (held) semHolder.store(pthread_self(), std::memory_order_relaxed);
  semHeld.store(held, std::memory_order_release);
}
bool transactionOwner = false;
bool releasing = false;  // the running frame's operation releases locks (EnqFrameReleases)
bool mustTakeBack = false;  // the running frame's operation goes back at its end (EnqFrameTakeBack)
bool lockStartTaken = false;
uint32_t lockStart = 0;
uint32_t lockTime = 0;
uint32_t waitStart = 0;
uint32_t waitAccum = 0;
bool headerDamageReported = false;

// The header fields every frame compares with what the installation checked:
// the table's geometry must not change under a process.
struct Geometry {
  uint32_t admSize2, maxArgs, maxUsers, maxEntries, userOfs, entryOfs, hashOfs, hashSize, journalOfs;
};
Geometry geometry{};

Geometry geometryOf(const EnqAdmin* a) {
  return {a->AdmSize2, a->MaxArgs,  a->MaxUsers, a->MaxEntries, a->UserIdxOfs,
          a->EntryOfs, a->HashOfs, a->HashSize, a->JournalOfs};
}

bool geometryIntact() {
  Geometry now = geometryOf(EnqAdm);
  const char* field = nullptr;
  const bool header = memcmp(&now, &geometry, sizeof now) == 0;
  if (header && EnqJournalIntact(&field)) return true;
  if (!headerDamageReported) {
    DPTRC_LOG(cU("GEG"), cU(""));
    if (header) {
      ORV_UTF16 what[24];
      RscpUtf8ToU16Z(what, 24, nullptr, field != nullptr ? field : "");
      DPTRC_ERR(TrcFileEnq, cU("Enqueue: the journal head's %s changed under this process: the table is damaged"), what);
    } else {
      DPTRC_ERR(TrcFileEnq, cU("Enqueue: the table header's layout changed under this process: the table is damaged"));
    }
  }
  headerDamageReported = true;
  return false;
}

// A table that the check after a restore rejects is refused, with the fault.
void reportRejected(const char* why) {
  ORV_UTF16 what[160];
  RscpUtf8ToU16Z(what, 160, nullptr, why);
  DPTRC_LOG(cU("GEG"), cU(""));
  DPTRC_ERR(TrcFileEnq, cU("Enqueue tables damaged: %s: every request is refused"), what);
}
uint32_t lockElapsed(uint32_t start) {
  return EnqClockElapsed(start, EnqLockClock.now(), EnqLockClock.max);
}

// ---- objects removed under the process ----------------------------------------------
//
// An operator's ipcrm of a running system removes the table's segment or the
// object that holds its semaphore while processes use them. The kernel keeps
// a removed segment for those attached, but the key no longer names it: a
// process that comes later makes a table (or a semaphore) of its own, and two
// tables would grant the same lock. A process that finds its table's objects
// removed therefore refuses every request from then on (8), and says once
// what was removed; a new process makes no second table while this one still
// has the removed one attached (SHM_FLAG_ONE_COPY, install.cpp). Taking up a
// new table instead would drop the locks this process's owners were granted.
//
// Whether a request of an "MTX" key met a removed set costs nothing to ask;
// the kernel is asked (one call for the segment, one for the semaphore's
// object) at most once per look period, so that a lock pair pays nothing
// for it: a request within the period after a removal is still answered from
// the table, as one a moment before the removal would have been.
bool watchObjects = false;   // the installed table is a segment
int removedObject = ENQ_REMOVED_NONE;
bool looked = false;
uint32_t lastLook = 0;
uint32_t lookPeriodUs = 1000;

int removedNow(uint32_t now) {
  const int sem = SemKeyRemoved(EnqSemKey, 0);
  if (sem > 0) return sem == SEM_REMOVED_SET ? ENQ_REMOVED_SET : ENQ_REMOVED_ADMIN;
  if (looked && EnqClockElapsed(lastLook, now, EnqLockClock.max) < lookPeriodUs) return ENQ_REMOVED_NONE;
  looked = true;
  lastLook = now;
  if (ShmAttachedRemoved(EnqShmKey) == 1) return ENQ_REMOVED_SEGMENT;
  switch (SemKeyRemoved(EnqSemKey, 1)) {
    case SEM_REMOVED_SET: return ENQ_REMOVED_SET;
    case SEM_REMOVED_ADMIN: return ENQ_REMOVED_ADMIN;
    default: return ENQ_REMOVED_NONE;
  }
}

}  // namespace

// Who holds the removed segment: "held by process 12, 34" (saying so where
// the numbers are not this PID namespace's), or, where only attaches of
// processes this one cannot see hold it (another user's, whose maps may not
// be read, or processes of another PID namespace, which its /proc does not
// list), how to find them.
static std::string holdersText(const ShmRemovedCopy& copy) {
  const int n = copy.holders;
  if (n == 0)
    return "held by processes this process cannot see (another user's, or in another PID namespace): their "
           "/proc/<pid>/maps show it as /SYSV of inode " +
           std::to_string(copy.id);
  std::string text = n == 1 ? "held by process" : "held by processes";
  for (int i = 0; i < n && i < SHM_HOLDERS_NAMED; i++) text += (i == 0 ? " " : ", ") + std::to_string(copy.pids[i]);
  if (n > SHM_HOLDERS_NAMED) text += " and " + std::to_string(n - SHM_HOLDERS_NAMED) + " more";
  // Named as /proc names them, which in a PID namespace without a /proc of
  // its own is by the numbers of the namespace whose /proc it is: the host's
  // or a container's, which this process cannot tell.
  if (ShmProcNumbersAreOwn() == 0)
    text += " (the process numbers of the PID namespace whose /proc was read, not this one's: this PID namespace "
            "has no /proc of its own)";
  return text;
}

void EnqReportRemoved(int object, const ShmRemovedCopy* inUse) {
  char what[96];
  switch (object) {
    case ENQ_REMOVED_SEGMENT:
      snprintf(what, sizeof what, "the lock table's segment (key %d)", EnqShmKey);
      break;
    case ENQ_REMOVED_SET:
      snprintf(what, sizeof what, "the semaphore set of the table semaphore (key %d)", EnqSemKey);
      break;
    default:
      snprintf(what, sizeof what, "the semaphore admin table (key %d) of the table semaphore (key %d)",
               SHM_SEM_ADM_KEY, EnqSemKey);
      break;
  }
  const int sysnr = EnqShmKey == SHM_ENQ_TABLE_KEY_GLOBAL ? 99 : int(orvparam_number(u"ORVSYSTEM", 0));
  char line[600];
  if (inUse != nullptr)
    snprintf(line, sizeof line,
             "Enqueue: %s of system %d was removed while processes still use it (segment id %d, %s; ipcs -m -i %d "
             "shows it): no second one is made, every request is refused until they end",
             what, sysnr, inUse->id, holdersText(*inUse).c_str(), inUse->id);
  else
    snprintf(line, sizeof line,
             "Enqueue: %s of system %d was removed under this process: its table is no longer the one other "
             "processes find, every request of this process is refused",
             what, sysnr);
  ORV_UTF16 line16[600];
  RscpUtf8ToU16Z(line16, 600, nullptr, line);
  DPTRC_LOG(cU("GEG"), cU(""));
  DPTRC_ERR(TrcFileEnq, cU("%s"), line16);
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

void EnqFrameWatchObjects() {
  watchObjects = true;
  removedObject = ENQ_REMOVED_NONE;
  looked = false;
}

void EnqFrameSetLookPeriod(uint32_t us) { lookPeriodUs = us; }

bool EnqFrameHeld() {
  return semHeld.load(std::memory_order_acquire) && pthread_equal(semHolder.load(std::memory_order_relaxed), pthread_self());
}
bool EnqFrameHeldInProcess() { return semHeld.load(std::memory_order_acquire); }
bool EnqFrameOpenInProcess() { return transactionOwner; }
uint32_t EnqFrameLockStart() { return lockStart; }

void EnqFrameKeepGeometry(const EnqAdmin* adm) {
  geometry = geometryOf(adm);
  headerDamageReported = false;
}

void EnqFrameForget() {
  setSemHeld(false);
  transactionOwner = lockStartTaken = false;
  watchObjects = looked = false;
  removedObject = ENQ_REMOVED_NONE;
}

// Ends a frame that may not touch the table: the semaphore goes back. 8.
static int refuse() {
  if (semHeld.load(std::memory_order_relaxed)) {
    setSemHeld(false);
    SemRel(EnqSemKey, 1);
  }
  return ENQ_ERROR;
}

// The frame's two halves, held only through the guard EnqFrame: 0, or 8.
static int EnqFrameBegin() {
  if (EnqAdm == nullptr || EnqAdm->NoSemaphore == 0) {
    DPTRC(TrcFileEnq, 2, cU("SemRq( SEM_ENQ_TABLE_KEY, 1, INFINITE_WAIT)\n"));
    waitStart = EnqLockClock.now();
    waitAccum = 0;
    int rc = SemRq(EnqSemKey, 1, SEM_INFINITE);
    if (rc != 0) {
      DPTRC_LOG(cU("GEA"), cU("SemRq( %d, 1, INFINITE_WAIT) rtc=%d"), EnqSemKey, rc);
      return ENQ_ERROR;
    }
    setSemHeld(true);
    EnqJournalWarm();
    // One reading ends the wait and starts the lock time.
    lockStart = EnqLockClock.now();
    if (EnqAdm != nullptr) {
      waitAccum += EnqClockElapsed(waitStart, lockStart, EnqLockClock.max);
      // Short waits are not counted.
      if (waitAccum > 200) EnqStatAddTime(ENQ_STAT_T_WAITLOCK, waitAccum);
    }
  }
  if (EnqAdm != nullptr) {
    if (watchObjects) {
      if (removedObject == ENQ_REMOVED_NONE) {
        removedObject = removedNow(semHeld.load(std::memory_order_relaxed) ? lockStart : EnqLockClock.now());
        if (removedObject != ENQ_REMOVED_NONE) EnqReportRemoved(removedObject, nullptr);
      }
      if (removedObject != ENQ_REMOVED_NONE) return refuse();
    }
    if (EnqMemInstalled() && !geometryIntact()) return refuse();
    lockTime = 0;
    if (!semHeld.load(std::memory_order_relaxed)) lockStart = EnqLockClock.now();
    lockStartTaken = true;
    EnqLinkDamaged = false;
    if (EnqAdm->TransactionOpen != 0) {
      // A frame died inside the table: the backup file's RESTORE start (the
      // crash protocol's states: admin/undo.h).
      EnqAdmFn.EnqRepCheckAbortedTrans();
      char why[160] = "";
      int n = EnqJournalRestore(true, why, sizeof why);
      // What the restore's own walks met is the check's to judge.
      EnqLinkDamaged = false;
      if (n == ENQ_JNL_REJECTED) {
        // The transaction mark stays set: the next frame finds it and refuses.
        lockStartTaken = false;
        reportRejected(why);
        return refuse();
      }
      if (n > 0)
        DPTRC_ERR(TrcFileEnq, cU("Enqueue tables restored: %d records of the aborted transaction put back, indexes rebuilt"), n);
      else if (n == 0)
        DPTRC_ERR(TrcFileEnq, cU("Enqueue tables restored: the aborted transaction had changed no record; header counts put back, indexes rebuilt"));
      else if (n == ENQ_JNL_NONE_OPEN)
        DPTRC_ERR(TrcFileEnq, cU("Enqueue tables consistent: the aborted transaction had completed its changes"));
      else
        DPTRC_ERR(TrcFileEnq, cU("Enqueue tables not restored: the table has no journal"));
    }
    transactionOwner = true;
    releasing = false;
    mustTakeBack = false;
    EnqClearChangedEntries();
    EnqJournalBegin();  // IDLE -> TXN_OPEN
    std::atomic_ref<uint32_t>(EnqAdm->TransactionOpen).store(1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Inside the transaction: a death after this leaves the replica's mark open.
    if (EnqAdm->Replicated != 1) EnqAdmFn.EnqRepBeginTrans();
    EnqMemMakeNewStamp();
  }
  return 0;
}

static int EnqFrameEnd() {
  bool takenBack = false;
  if (EnqAdm != nullptr) {
    DPTRC(TrcFileEnq, 2, cU("DO_REPLICATION called\n"));
    if (transactionOwner) {
      auto takeBack = [&takenBack] {
        EnqJournalRestore();
        EnqClearChangedEntries();
        takenBack = true;
      };
      // The operation met a link out of range, or a release whose backup
      // record could not be blanked (it would come back at the next start):
      // its changes go back, the locks stay.
      if (EnqLinkDamaged || mustTakeBack) takeBack();
      EnqLinkDamaged = false;
      mustTakeBack = false;
      // A copy of the table that will miss the operation's changes is marked
      // stale in the backup file before the operation is answered; a mark
      // that cannot be set takes the operation back, as a failed write.
      if (!takenBack && !EnqAdmFn.EnqRepMarkMissedCopies()) takeBack();
      // (WRITTEN(n) -> UNDO_ENDED ->) COMPLETE in the journal; an undo that
      // cannot be ended takes the operation back.
      if (!EnqJournalEnd()) {
        EnqClearChangedEntries();
        takenBack = true;
      }
      transactionOwner = false;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::atomic_ref<uint32_t>(EnqAdm->TransactionOpen).store(0, std::memory_order_release);
    }
    if (EnqAdm->Replicated == 1) EnqAdmFn.EnqRepReplicate();
    else EnqAdmFn.EnqRepInsertList();
    if (lockStartTaken) lockTime += lockElapsed(lockStart);
  }
  const bool addLockTime = lockStartTaken;
  lockStartTaken = false;
  // COMPLETE -> IDLE, through REPAIR when records are due (LEAVING for a
  // leaving thread whose repair cannot keep its undo).
  EnqAdmFn.EnqBackupFileFlush();
  int relRc = 0;
  if (semHeld.load(std::memory_order_relaxed)) {
    DPTRC(TrcFileEnq, 2, cU("SemRel( SEM_ENQ_TABLE_KEY, 1)\n"));
    setSemHeld(false);
    relRc = SemRel(EnqSemKey, 1);
  }
  // Into this process's share once the semaphore is free.
  if (addLockTime) EnqStatAddTime(ENQ_STAT_T_LOCK, lockTime);
  if (relRc != 0) {
    DPTRC_LOG(cU("GEA"), cU("SemRel( %d, 1, INFINITE_WAIT) rtc=%d"), EnqSemKey, relRc);
    return ENQ_ERROR;
  }
  EnqAdmFn.EnqStatisticsAfterFrame();  // a report prepared inside the frame
  return takenBack ? 8 : 0;
}

EnqFrame::EnqFrame(bool take) {
  if (!take) return;
  open_ = EnqFrameBegin() == 0;
  failed_ = !open_;
}

void EnqFrameReleases() { releasing = true; }

bool EnqFrameReleasing() { return releasing; }

void EnqFrameTakeBack() { mustTakeBack = true; }

int EnqFrame::end() {
  if (!open_) return 0;
  open_ = false;
  return EnqFrameEnd();
}
