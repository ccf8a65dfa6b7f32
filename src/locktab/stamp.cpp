// Stamps of the lock table (making a new one in the header, handing one out)
// and the start-up and shutdown actions of a process that owns the local
// table.
//
// Map:
//   clock and sleep        UTC seconds and whole-second sleeps (system-call table)
//   making a stamp         EnqMemMakeNewStamp, InitEnqStamp
//   handing one out        EnqMemGetStamp, EnqMemGetNewStamp
//   start-up and shutdown  EnqMemStartup, EnqMemStartupAction, EnqMemShutdownAction
#include "locktab/stamp.h"

#include <atomic>
#include <ctime>

#include "locktab/admfuncs.h"
#include "locktab/frame.h"
#include "diag/param.h"
#include "locktab/intreq.h"
#include "locktab/lkint.h"
#include "locktab/table.h"
#include "locktab/stat.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "text/u16.h"

namespace {

// ---- clock and sleep ------------------------------------------------------------------

// Both go through the system-call table, which tests replace (time, nanosleep).
int64_t utcNow() { return int64_t(OsSys()->time(nullptr)); }

void sleepSeconds(int s) { NtSleep(uint32_t(s)); }

// The UTC seconds, read until two readings agree.
int64_t utcAgreed() {
  int64_t a = utcNow();
  for (;;) {
    int64_t b = utcNow();
    if (a == b) return a;
    a = b;
  }
}

// The last UTC reading of this process, and the clock second of the last
// report of a table stamp ahead of the clock.
int64_t lastUtc = 0;
int64_t lastAheadReport = -1;

constexpr uint32_t kGiga = 1000000000u;
constexpr uint32_t kStep = 1000u;

// ---- handing out ---------------------------------------------------------------------

// The frame of the two stamp operations: a stamp made by the frame and a
// second one for the caller, copied to `out` when given. 0, or 8.
int stampInFrame(const ORV_UTF16* name, uint32_t* out) {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), name);
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  EnqMemMakeNewStamp();
  if (out != nullptr)
    for (int i = 0; i < 3; i++) out[i] = EnqAdm->EnqStamp[i];
  return frame.end();
}

// ---- start-up and shutdown -----------------------------------------------------------

// The key of the table segment as the installation chooses it.
int tableShmKey() {
  if (EnqMemInstalled()) return EnqShmKey;
  return orvparam_switch(cU("enque/sysnr_99"), "TRUE") ? SHM_ENQ_TABLE_KEY_GLOBAL : SHM_ENQ_TABLE_KEY;
}

// Removes the table segment from this process. The process's view of the
// table goes with it, so that the next operation installs the table anew
// instead of working on a segment that is gone.
void removeTableSegment() {
  int key = tableShmKey();
  bool attached = EnqMemInstalled() && EnqAdm != nullptr;
  // This process may be the last to leave: the journal is used while it exists.
  if (attached) EnqMemSettleOpenTransaction();
  ShmCleanup(key);
  if (attached) EnqMemForget();
}

void suppressBackup() {
  EnqAdm->BackupDisabled = 1;
  EnqAdmFn.EnqMemSuppressBackupFileWriting();
}

}  // namespace

void EnqStampForgetLastUtc() {
  lastUtc = 0;
  lastAheadReport = -1;
}

// ---- making a stamp --------------------------------------------------------------------

int EnqMemMakeNewStamp() {
  const ORV_UTF16* name = cU("EnqMemMakeNewStamp");
  int64_t utc = utcAgreed();
  DPTRC(TrcFileEnq, 2, cU("%s: Utc: %lu LastUtc: %lu\n"), name, uint32_t(utc), uint32_t(lastUtc));
  if (utc < lastUtc)
    DPTRC_ERR(TrcFileEnq, cU("%s: negative local time progress: Utc = %ld, LastUtc = %ld, Diff: %ld"), name, int32_t(utc),
            int32_t(lastUtc), int32_t(utc - lastUtc));
  lastUtc = utc;
  uint32_t g = uint32_t(utc / kGiga), s = uint32_t(utc % kGiga);
  DPTRC(TrcFileEnq, 2, cU("UtcGigaSec: %d UtcSec: %d\n"), int32_t(g), int32_t(s));
  if (EnqAdm == nullptr) return 0;

  uint32_t* st = EnqAdm->EnqStamp;
  DPTRC(TrcFileEnq, 3, cU("%s: old stamp: %d %d %d\n"), name, int32_t(st[0]), int32_t(st[1]), int32_t(st[2]));
  if (st[0] < g || (st[0] == g && st[1] < s)) {
    st[0] = g;
    st[1] = s;
    st[2] = 0;
  } else {
    // The table's stamp is not behind the clock: another process's clock, a
    // step back, or seconds that a busy table used up ahead of time. The
    // stamp keeps its second and counts on; the report comes once per clock
    // second, so that a table running ahead does not flood the trace.
    if ((st[0] > g || st[1] > s) && utc != lastAheadReport) {
      lastAheadReport = utc;
      DPTRC_ERR(TrcFileEnq, cU("%s: negative time progress: shared %d %d %d local %d %d"), name, int32_t(st[0]),
              int32_t(st[1]), int32_t(st[2]), int32_t(g), int32_t(s));
      DPTRC(TrcFileEnq, 1, cU("%s: try to compensate internally\n"), name);
    }
    st[2] += kStep;
    if (st[2] >= kGiga) {
      // The second's sequence is used up: the stamp takes the next second at
      // once instead of waiting for the clock under the table semaphore. It
      // may run ahead of the clock; a later second that is not ahead of it
      // continues its sequence above.
      DPTRC(TrcFileEnq, 1, cU("%s: UtcNanoSec overrun, continue in the next second\n"), name);
      if (++st[1] >= kGiga) {
        st[1] = 0;
        st[0] += 1;
      }
      st[2] = 0;
    }
  }
  DPTRC(TrcFileEnq, 2, cU("%s: new stamp: %d %d %d\n"), name, int32_t(st[0]), int32_t(st[1]), int32_t(st[2]));
  return 0;
}

void InitEnqStamp(uint32_t utcSeconds) {
  if (EnqAdm == nullptr) {
    DPTRC_ERR(TrcFileEnq, cU("%s(%d) not yet initialized"), cU("InitEnqStamp"), int32_t(utcSeconds));
    return;
  }
  EnqAdm->EnqInitialStamp[0] = utcSeconds / kGiga;
  EnqAdm->EnqInitialStamp[1] = utcSeconds % kGiga;
  EnqAdm->EnqInitialStamp[2] = 0;
  for (int i = 0; i < 3; i++) EnqAdm->EnqStamp[i] = EnqAdm->EnqInitialStamp[i];
}

// ---- handing out -------------------------------------------------------------------------

int EnqMemGetStamp(EnqGlobalRequest* req) {
  EnqResetRequestCounters();
  if (stampInFrame(cU("EnqMemGetStamp"), req->Stamp) != 0) return ENQ_ERROR;
  // Counted after the release: other processes count at the same time.
  EnqStatCount(&EnqAdmin::CntStamp);
  EnqCountRequest();
  std::atomic_ref<uint32_t>(EnqAdm->ChangeCount).fetch_add(1);
  return 0;
}

int EnqMemGetNewStamp(uint32_t* stamp) { return stampInFrame(cU("EnqMemGetNewStamp"), stamp); }

// ---- start-up and shutdown ---------------------------------------------------------------

int EnqMemStartup() {
  EnqMemStartupAction();
  return 0;
}

int EnqMemStartupAction() {
  const ORV_UTF16* name = cU("EnqMemStartupAction");
  DPTRC(TrcFileEnq, 1, cU("Enqueue: %s Utc=%ld\n"), name, int32_t(utcNow()));
  // The flag readers write "EnqIsEnserver %d" and "EnqIsEnserverWithReplication
  // %d" themselves (level 2): here at the start and again after the
  // installation, the second only in the enqueue server.
  if (!EnqIsEnserver()) {
    DPTRC(TrcFileEnq, 1, cU("Enqueue: ShmCleanup( SHM_ENQ_TABLE_KEY )\n"));
    removeTableSegment();
  }
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;

  const ORV_UTF16* ha = orvparam_value(cU("ENHA_Identifier"));
  if (orvparam_has_text(ha) && strstrU16(ha, cU("HPSOM")) != nullptr) {
    DPTRC(TrcFileEnq, 1, cU("HPSOM: ENHA_Identifier = %s\n"), ha);
    DPTRC(TrcFileEnq, 1, cU("enque/backup_file disabled in HPSOM environment\n"));
    suppressBackup();
  }
  if (EnqIsEnserver() && EnqIsEnserverWithReplication()) {
    DPTRC(TrcFileEnq, 1, cU("enque/backup_file disabled in enserver environment\n"));
    suppressBackup();
  }
  sleepSeconds(1);
  DPTRC(TrcFileEnq, 3, cU("%s done Utc=%ld\n"), name, int32_t(utcNow()));
  return 0;
}

int EnqMemShutdownAction() {
  const ORV_UTF16* name = cU("EnqMemShutdownAction");
  DPTRC(TrcFileEnq, 1, cU("Enqueue: %s Utc=%ld\n"), name, int32_t(utcNow()));
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  // (A table without the semaphore knows its frame by the open transaction.)
  if (EnqFrameHeld() || (EnqAdm->NoSemaphore != 0 && EnqFrameOpenInProcess())) {
    // Inside a frame its writes would go into the caller's open operation
    // without undo, and the command would run with the table semaphore held.
    DPTRC_ERR(TrcFileEnq, cU("%s: called inside an operation of the table: refused"), name);
    return ENQ_ERROR;
  }
  // An operation that died inside the table is settled first, so that the
  // entries written below are a table's, not half of an operation.
  EnqMemSettleOpenTransaction();

  // The records (and, through the flush, the undo file) are written under
  // the table semaphore, as every writer of the file writes: beside another
  // process's operation, this one would write records that operation is
  // changing and the head of its undo.
  // A table the frame refuses (its header damaged) is not written from.
  // Leaving (LEAVING, admin/undo.h): the records go without undo, each the
  // table's own state, and
  // what stays due (a write or removal whose undo could not be saved) is
  // written without undo by the flush rather than lost with the table.
  // A change under the table still unanswered: the file is waited for
  // before the frame (at most three seconds, without the semaphore), and
  // the frame rewrites it without waiting.
  EnqAdmFn.EnqBackupBeforeLeaving();
  EnqFrame frame;
  EnqAdmFn.EnqBackupLeaving(true);
  // At most MaxEntries steps: a damaged used list must not keep the process
  // from shutting down.
  uint32_t steps = 0;
  for (int32_t e = int32_t(EnqAdm->EntryFirstUsed); !frame.failed() && e > 0 && steps < EnqAdm->MaxEntries; steps++) {
    EnqEntry* ent = EnqEntryAt(uint32_t(e));
    if (ent->ArgIdx != 0 && ent->UsVBIdx != 0 && (ent->BackupType == u'N' || ent->BackupType == u'B')) {
      DPTRC(TrcFileEnq, 3, cU("%s: save Entry %d\n"), name, e);
      EnqAdmFn.LstBackup(uint32_t(e));
    }
    e = int32_t(ent->NextUsed);
  }
  if (frame.begun()) frame.end();
  EnqAdmFn.EnqBackupLeaving(false);

  DPTRC(TrcFileEnq, 3, cU("%s: ShmCleanup( SHM_ENQ_TABLE_KEY )\n"), name);
  removeTableSegment();
  int status = 0;
  EnqAdmFn.EnqFileClose(*EnqAdmFn.EnqBackupHdl, &status);

  const ORV_UTF16* cmd = orvparam_value(cU("ENHA_SHUTDOWN_ACTION"));
  if (orvparam_has_text(cmd)) {
    DPTRC(TrcFileEnq, 1, cU("%s: call %s\n"), name, cmd);
    int rc = EnqAdmFn.EnqCallExternalProgram(cmd, 0);
    if (rc != 0) DPTRC_ERR(TrcFileEnq, cU("%s: .. rtc = %d"), name, rc);
  }
  return 0;
}
