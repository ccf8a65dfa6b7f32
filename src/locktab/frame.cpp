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
#include <cstring>

#include "locktab/admfuncs.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/stamp.h"
#include "locktab/stat.h"
#include "locktab/table.h"
#include "os/sem.h"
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

}  // namespace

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
      if (EnqLinkDamaged) {
        // The operation met a link out of range: its changes go back.
        EnqJournalRestore();
        EnqClearChangedEntries();
        takenBack = true;
        EnqLinkDamaged = false;
      }
      // A copy of the table that will miss the operation's changes is marked
      // stale in the backup file before the operation is answered; a mark
      // that cannot be set takes the operation back, as a failed write.
      if (!takenBack && !EnqAdmFn.EnqRepMarkMissedCopies()) {
        EnqJournalRestore();
        EnqClearChangedEntries();
        takenBack = true;
      }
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

int EnqFrame::end() {
  if (!open_) return 0;
  open_ = false;
  return EnqFrameEnd();
}
