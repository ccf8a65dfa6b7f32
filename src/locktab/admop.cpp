// The administrative operation dispatcher of the local lock table.
//
// Every operation runs the same prologue (lazy installation, the internal
// request, the banner, the request's EnqId and request order set to their
// initial value) and, unless a frame case lost the semaphore, the same
// epilogue (the header's counters into the statistics record, the fill levels
// to the table event hook). Three kinds of cases:
//   frame cases    EnqAdminWork::Frame (statistics and their reset, dump,
//                  enqueue id, state transfer, verify): the work runs inside
//                  the operation frame (table semaphore, new stamp, hand-off
//                  to replication and the backup file)
//   own-frame      OPCODE_CLEANUP (CleanupUser) and OPCODE_STAMP
//                  (EnqMemGetStamp) take the semaphore inside the routine
//                  they call
//   switches       backup, enqueue log and replication log switches: plain
//                  stores into the shared header, without the semaphore, and
//                  a line in the enqueue log when it is open
#include "locktab/admop.h"

#include <ctime>

#include "locktab/admfuncs.h"
#include "locktab/intreq.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/stamp.h"
#include "locktab/table.h"
#include "enqdef/opcodes.h"

namespace {

// ---- frame cases ---------------------------------------------------------------------

// Copies the table's EnqId and the next request order into the request.
int copyEnqId(EnqGlobalRequest* req) {
  int rc = EnqId_ENI_ObjReq_GetEnqIdReqOrd(&EnqAdm->TabEnqId, &EnqAdm->TabReqOrd, &req->EnqId, &req->ReqOrd);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, cU("EnqId_ENI_ObjReq_GetEnqIdReqOrd failed ! rtc = %d\n"), rc);
    return ENQ_ERROR;
  }
  return 0;
}

int getEnqId(EnqGlobalRequest* req) {
  DPTRC(TrcFileEnq, 3, cU("EnqId: Handle case OPCODE_GET_ENQID in EnqueOpMem (under lock):\n"));
  return copyEnqId(req);
}

int setEnqId(EnqGlobalRequest* req) {
  DPTRC(TrcFileEnq, 1, cU("EnqId: Handle case OPCODE_SET_ENQID in EnqueOpMem (under lock):\n"));
  int rc = EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(&EnqAdm->TabEnqId, &EnqAdm->TabReqOrd);
  // The old id stays in force; the caller still gets the table's id.
  if (rc != 0) DPTRC_ERR(TrcFileEnq, cU("EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd failed ! rtc = %d\n"), rc);
  if (copyEnqId(req) != 0) return ENQ_ERROR;
  for (int i = 0; i < 3; i++) DPTRC(TrcFileEnq, 1, cU("EnqId: ********  NEW ENQID  CREATED IN ENQTAB !!!  ********:\n"));
  return 0;
}

int stateTransfer(const EnqGlobalRequest* req) {
  uint32_t stamp[3] = {req->Stamp[0], req->Stamp[1], req->Stamp[2]};
  EnqAdmFn.PrepareEntriesForStatetransfer(stamp);
  int rc = EnqAdmFn.EnqRepStateTransfer();
  if (rc != 0) DPTRC_LOG(cU("GZZ"), cU("StateTransfer(); rtc=%d"), rc);
  return rc;
}

// The work of a frame case.
int frameWork(ORV_UTF16 op, EnqGlobalRequest* req) {
  switch (op) {
    case OPCODE_RESET_STAT: return EnqAdmFn.EnqResetStatistics();
    case OPCODE_STATISTICS: return EnqAdmFn.EnqStatistics(0);
    case OPCODE_DUMP: return EnqAdmFn.EnqDumpTables();
    case OPCODE_GET_ENQID: return getEnqId(req);
    case OPCODE_SET_ENQID: return setEnqId(req);
    case OPCODE_STATE_TRANSFER: return stateTransfer(req);
    case OPCODE_VERIFY: return EnqAdmFn.EnqVerify();
  }
  return ENQ_INVALID_REQUEST;
}

// ---- switches ------------------------------------------------------------------------

void setLogUname(const ORV_UTF16* uname) {
  for (int i = 0; i < int(ENQ_UNAME_LN); i++) EnqAdm->LogUname[i] = uname != nullptr ? uname[i] : u' ';
  EnqAdm->LogUname[ENQ_UNAME_LN] = 0;
}

void logSwitch(uint8_t on, uint32_t mode, const ORV_UTF16* uname) {
  EnqAdm->Logging = on;
  EnqAdm->LogMode = mode;
  setLogUname(uname);
}

// OPCODE_LOG_OFF_TRUNC with the log open: the truncation time in the header tells every other
// process that its own open file is stale.
void truncateLog() {
  EnqAdm->LogTruncTime = int64_t(time(nullptr));
  EnqAdmFn.EnqLogFileOpen(1);
  *EnqAdmFn.EnqLogTruncTimeSeen = EnqAdm->LogTruncTime;
  if (EnqAdmFn.EnqLogFileIsOpen())
    EnqAdmFn.EnqLogFileWrite(cU("%s **** Enqueue Log Truncated at %s %s ****\n"), EnqAdmFn.EnqLogTimeStr(), EnqAdmFn.EnqTimeStr(),
                    EnqAdmFn.EnqDateStr());
}

void replicationLogLevel(uint32_t level) {
  EnqAdm->RepLogLevel = level;
  DPTRC(TrcFileEnq, 1, cU("*** Enqueue Replication Log Level = %d\n"), int32_t(level));
}

// A switch case: false when the OpCode is none.
bool switchCase(ORV_UTF16 op, const EnqGlobalRequest* req) {
  bool open = EnqAdmFn.EnqLogFileIsOpen();
  switch (op) {
    case OPCODE_BACKUP_ON:
      EnqAdm->BackupDisabled = 0;
      if (open) EnqAdmFn.EnqLogFileWrite(cU("**** Enqueue Backup Enabled at %s %s *\n"), EnqAdmFn.EnqTimeStr(), EnqAdmFn.EnqDateStr());
      return true;
    case OPCODE_BACKUP_OFF:
      EnqAdm->BackupDisabled = 1;
      if (open) EnqAdmFn.EnqLogFileWrite(cU("**** Enqueue Backup Disabled at %s %s *\n"), EnqAdmFn.EnqTimeStr(), EnqAdmFn.EnqDateStr());
      return true;
    case OPCODE_LOG_ON:
      logSwitch(1, 1, nullptr);
      if (open)
        EnqAdmFn.EnqLogFileWrite(cU("%s **** Enqueue Log Enabled at %s %s ****\n"), EnqAdmFn.EnqLogTimeStr(), EnqAdmFn.EnqTimeStr(),
                        EnqAdmFn.EnqDateStr());
      return true;
    case OPCODE_LOG_ON_USER:
      logSwitch(1, 2, req->Uname);
      if (open)
        EnqAdmFn.EnqLogFileWrite(cU("%s **** Enqueue Log Enabled for Username %.*s at %s %s ****\n"), EnqAdmFn.EnqLogTimeStr(),
                        int(ENQ_UNAME_LN), EnqAdm->LogUname, EnqAdmFn.EnqTimeStr(), EnqAdmFn.EnqDateStr());
      return true;
    case OPCODE_LOG_OFF:
    case OPCODE_LOG_OFF_TRUNC:
      logSwitch(0, 0, nullptr);
      if (!open) return true;
      if (op == OPCODE_LOG_OFF_TRUNC) truncateLog();
      if (EnqAdmFn.EnqLogFileIsOpen())
        EnqAdmFn.EnqLogFileWrite(cU("%s **** Enqueue Log Disabled at %s %s ****\n"), EnqAdmFn.EnqLogTimeStr(), EnqAdmFn.EnqTimeStr(),
                        EnqAdmFn.EnqDateStr());
      return true;
    case OPCODE_REPLOG_UP:
      replicationLogLevel(EnqAdm->RepLogLevel + 1);
      return true;
    case OPCODE_REPLOG_OFF:
      replicationLogLevel(0);
      return true;
  }
  return false;
}

}  // namespace

int EnqueOpMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  Global_Req_To_Internal(req);
  ORV_UTF16 op = req->OpCode[0];
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqueOpMem"));
  DPTRC(TrcFileEnq, 2, cU("OpCode:  %c\n"), op);
  DPTRC(TrcFileEnq, 3, cU("EnqId_EN_ObjReq_Init (EnqueOpMem):\n"));
  EnqId_EN_ObjReq_Init(&req->EnqId, &req->ReqOrd);

  int rc = 0;
  const EnqAdminWork work = EnqOpcode(op).Admin;
  if (work == EnqAdminWork::Frame) {
    EnqFrame frame;
    if (!frame.begun()) return ENQ_ERROR;
    rc = frameWork(op, req);
    // A lost semaphore ends the operation here: no counters, no fill levels.
    if (frame.end() != 0) return ENQ_ERROR;
  } else if (work == EnqAdminWork::Cleanup) {
    DPTRC(TrcFileEnq, 2, cU("User: %.*s\n"), int(ENQ_KEY_LN), req->User);
    rc = CleanupUser(req, stat);
    if (rc != 0) DPTRC_LOG(cU("GZZ"), cU("CleanupUser(); rtc=%d"), rc);
  } else if (work == EnqAdminWork::Stamp) {
    rc = EnqMemGetStamp(req);
  } else if (work != EnqAdminWork::Switch || !switchCase(op, req)) {
    DPTRC_LOG(cU("GZZ"), cU("EnqueOpMem(); Illegal OpCode %c"), op);
    rc = 4;
  }

  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  EnqReportFillLevelNow();
  return rc;
}
