// Owner-level operations on the table: CleanupUser removes every lock of the
// owners matching a (possibly generic) owner key; EnqPermMem makes an update
// owner permanent so that its locks go to the backup file.
#include <atomic>
#include <cstddef>

#include "locktab/admfuncs.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/lst.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/stat.h"

// Takes owner u out of every entry of its chain, each entry recorded as
// changed. With keepPermanent, entries that u holds as permanent update owner
// (backup type 'B') keep it.
void EnqLeaveOwnerChain(uint32_t u, bool keepPermanent) {
  uint32_t e = EnqUserAt(u)->Head, steps = 0;
  while (e != 0 && EnqWalkStep(&steps)) {
    const EnqEntry* ent = EnqEntryAt(e);
    // The successor first: leaving may free the entry and the owner record.
    uint32_t next;
    if (ent->UserIdx == u) {
      next = ent->NextUser;
      LstUnlinkUser(e);
      EnqRecordChangedEntry(e);
    } else if (ent->UsVBIdx == u) {
      next = ent->NextUsVB;
      if (!keepPermanent || ent->BackupType != u'B') {
        LstUnlinkUsVB(e);
        EnqRecordChangedEntry(e);
      }
    } else {
      break;  // not u's chain any more
    }
    e = next;
  }
}

int CleanupUser(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  if (EnqMemPrologue(req, &EnqAdmin::CntClnUp, cU("CleanupUser")) != 0) return ENQ_ERROR;
  // The owner pattern: every '*' of the key is the index wildcard unit.
  ORV_UTF16 pattern[ENQ_KEY_LN + 1];
  const ORV_UTF16* user = EnqInternalReq.User();
  for (int i = 0; i < int(ENQ_KEY_LN); i++) pattern[i] = user[i] == u'*' ? ORV_UTF16(ENQ_WILDCARD_UNIT) : user[i];
  pattern[ENQ_KEY_LN] = 0;
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  EnqFrameReleases();
  for (uint32_t u = SearchGenUser(pattern, 1); u != 0; u = SearchGenUser(pattern, 0)) EnqLeaveOwnerChain(u, true);
  EnqAdm->ChangeCount += 1;
  if (frame.end() != 0) return ENQ_ERROR;
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  EnqReportFillLevelNow();
  return 0;
}

namespace {

// Writes the backup records of update owner u's locks (only those still due
// with onlyDue): 0, or 8 when one cannot be written (its entry stays 'N').
int writeOwnerRecords(uint32_t u, bool onlyDue) {
  int rc = 0;
  uint32_t e = EnqUserAt(u)->Head;
  if (e == 0 || EnqEntryAt(e)->UsVBIdx != u) return 0;
  for (uint32_t steps = 0; e != 0 && EnqWalkStep(&steps); e = EnqEntryAt(e)->NextUsVB) {
    if (onlyDue && (EnqEntryAt(e)->BackupType != u'N' || EnqAdm->BackupDisabled == 1)) continue;
    // The backup file's record is written into the entry: saved first.
    EnqEntry* ent = EnqEntryW(e);
    const ORV_UTF16 was = ent->BackupType;
    if (EnqAdm->BackupDisabled == 1) ent->BackupType = u'N';
    else if (EnqAdmFn.LstBackup(e) != 0) rc = ENQ_ERROR;
    if (onlyDue && ent->BackupType == was) continue;  // still due: nothing changed
    EnqRecordChangedEntry(e);
    EnqAdm->ChangeCount += 1;
  }
  return rc;
}

}  // namespace

int EnqPermMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  EnqResetRequestCounters();
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  Global_Req_To_Internal(req);
  const EnqInternalRequest& r = EnqInternalReq;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqPermMem"));
  DPTRC(TrcFileEnq, 2, cU("UsVB: %.*s\n"), int(ENQ_KEY_LN), r.UsVB());
  EnqAdmFn.EnqLogRequest();
  // Nor is a lock made permanent while another host's table holds the file.
  if (EnqAdmFn.EnqBackupHeldElsewhere() != 0) return ENQ_ERROR;

  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  int rc = 0;
  uint32_t u = SearchUser(r.UsVB());
  if (u != 0 && EnqUserAt(u)->Perm == 0) {
    EnqUserRec* rec = EnqUserW(u);
    rec->Perm = 1;
    EnqAdm->ActUsVB += 1;
    if (EnqAdm->ActUsVB > EnqAdm->PeakUsVB) EnqAdm->PeakUsVB = EnqAdm->ActUsVB;
    EnqStatCount(&EnqAdmin::CntPerm);
    EnqCountRequest();
    rc = writeOwnerRecords(u, false);
  } else if (u != 0) {
    // The owner is permanent already, but an earlier 'P' may have answered 8
    // with records left due: the retry answers 0 only once they are written.
    rc = writeOwnerRecords(u, true);
  }
  // A passing failure is repaired by the retry of what is due; a lasting one
  // leaves the entries 'N' and the caller hears that the file lacks them.
  if (rc != 0 && EnqAdmFn.EnqBackupRetryDue() == 0) rc = 0;
  if (frame.end() != 0) return ENQ_ERROR;
  std::atomic_ref<uint32_t>(EnqAdm->ChangeCount).fetch_add(1);
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  return rc;
}
