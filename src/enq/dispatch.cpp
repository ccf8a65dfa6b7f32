// The dispatcher by process location.
//
// LOCAL runs the table operation in this thread (the lock table takes its
// semaphore per operation); the locations that travel in external form go
// through the external-form road, which converts, sends and reads back.
#include "enq/dispatch.h"

#include "diag/rstr.h"
#include "diag/trace.h"
#include "enq/extform.h"
#include "enq/param.h"
#include "locktab/locktab.h"
#include "os/clock.h"

namespace {

EnqGlobalRequest& R() { return EnqGlobalReq; }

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

bool isAdminOpcode(ORV_UTF16 op) {
  switch (op) {
    case u'-': case u'0': case u'4': case u'A': case u'B': case u'C': case u'D': case u'E': case u'G':
    case u'J': case u'N': case u'O': case u'V': case u'X': case u'Y': case u'Z': case u'x': case u'y':
    case u'z':
      return true;
    default:
      return false;
  }
}

// The table operation of an opcode, timed into its statistics field.
int runLocal() {
  EnqGlobalStatistics& s = EnqGlobalStat;
  EnqGlobalRequest* req = &R();
  const ORV_UTF16 op = req->OpCode[0];
  const uint32_t start = EnqRequestClock();
  int rc;
  uint32_t* time;
  switch (op) {
    case u'1':
      rc = EnqueMem(req, &s);
      time = &s.T_Enque;
      break;
    case u'2': case u'5': case u'R':
      rc = DequeMem(req, &s);
      time = &s.T_Deque;
      break;
    case u'3':
      rc = DequeAllMem(req, &s);
      time = &s.T_DequeAll;
      break;
    case u'P':
      rc = EnqPermMem(req, &s);
      time = &s.Unnamed2;
      break;
    default:
      if (!isAdminOpcode(op)) return ORV_O_K;
      rc = EnqueOpMem(req, &s);
      time = &s.Unnamed1;
      break;
  }
  *time += elapsedSince(start);
  return rc;
}

}  // namespace

int EnqExecReq() {
  EnqGlobalRequest& r = R();
  initRequestStatistics();
  uint32_t recordId = 0;
  RstrEnqRecord(&r, &recordId);
  r.ReturnCode = ORV_O_K;
  auto done = [&](int rc) {
    r.ReturnCode = rc;
    RstrEnqRecordTimed(&r, rc, EnqGlobalStat.T_Remote, EnqGlobalStat.T_Request, recordId);
    return rc;
  };
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      return done(ORV_O_K);
    case ENQ_COM_LOCAL:
      return done(runLocal());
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
