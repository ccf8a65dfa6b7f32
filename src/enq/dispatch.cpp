// The dispatcher by process location.
//
// LOCAL runs the table operation in this thread (the lock table takes its
// semaphore per operation); the locations that travel in external form go
// through the external-form road, which converts, sends and reads back.
#include "enq/dispatch.h"

#include "diag/trace.h"
#include "enqdef/extform.h"
#include "enq/ktrace.h"
#include "enqdef/opcodes.h"
#include "enq/param.h"
#include "locktab/locktab.h"
#include "os/clock.h"

namespace {

uint32_t elapsedSince(uint32_t start) {
  uint32_t now = EnqRequestClock();
  return now >= start ? now - start : now + (PfClockMax - start) + 1;
}

// The per-request fields of the statistics record. The two unnamed time words
// of the administrative and permanent-owner operations are not reset: they
// add up over all requests of the process.
void initRequestStatistics() {
  EnqGlobalStatistics& s = EnqGlobalStat;
  s.FetchOp = 60;
  s.FetchRec = 20;
  s.InsertRec = s.UpdateRec = s.DeleteRec = 0;
  s.T_Remote = s.T_Server_Call = s.T_Request = s.T_Enque = 0;
  s.T_Deque = s.T_DequeAll = s.T_EnqueInfo = 0;
  s.T_Convert = s.T_Check = s.T_CheckScan = s.T_Set = s.T_Remove = s.T_Backup = 0;
  s.T_Insert = 0;
}

// The table operation of the opcode's row, timed into its statistics word.
int runLocal(EnqGlobalRequest& req) {
  EnqGlobalStatistics& s = EnqGlobalStat;
  const EnqOpcodeRow& row = EnqOpcode(req.OpCode[0]);
  if (row.Table == EnqTableOp::None) return ORV_O_K;
  const uint32_t start = EnqRequestClock();
  int rc = ORV_O_K;
  switch (row.Table) {
    case EnqTableOp::Enque: rc = EnqueMem(&req, &s); break;
    case EnqTableOp::Deque: rc = DequeMem(&req, &s); break;
    case EnqTableOp::DequeAll: rc = DequeAllMem(&req, &s); break;
    case EnqTableOp::Perm: rc = EnqPermMem(&req, &s); break;
    case EnqTableOp::Admin: rc = EnqueOpMem(&req, &s); break;
    case EnqTableOp::None: break;
  }
  s.*row.Time += elapsedSince(start);
  return rc;
}

}  // namespace

int EnqExecReq() {
  EnqGlobalRequest& r = EnqGlobalReq;
  initRequestStatistics();
  uint32_t recordId = 0;
  RstrEnqRecord(r, &recordId);
  r.ReturnCode = ORV_O_K;
  auto done = [&](int rc) {
    r.ReturnCode = rc;
    RstrEnqRecordTimed(r, rc, EnqGlobalStat.T_Remote, EnqGlobalStat.T_Request, recordId);
    return rc;
  };
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      return done(ORV_O_K);
    case ENQ_COM_LOCAL:
      return done(runLocal(r));
    case ENQ_COM_REMOTE_TASKHANDLER:
    case ENQ_COM_REMOTESATH:
      return done(ENQ_ERROR);
    default: {
      bool answerRefused = false;
      int rc = EnqExecExternal(&answerRefused);
      // An answer of another format ends the request without its record.
      if (answerRefused) return rc;
      return done(rc);
    }
  }
}
