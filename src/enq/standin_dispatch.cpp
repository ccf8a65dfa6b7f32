// stand-in: the real dispatcher runs the request on the local lock table, sends
// it in external form to a server or through the in-process shortcut, and
// keeps the request times and the kernel-trace records. This one answers the
// DUMMY location, hands the locations that travel in external form (REMOTEHA,
// REMOTESA, SHORTCUT_FOR_TEST, and the unresolved ones, which that road
// refuses) to the external-form road, runs the LOCAL opcodes on the table
// (EnqueMem, DequeMem, DequeAllMem, EnqPermMem, EnqueOpMem) without timing
// them, and refuses REMOTE_TASKHANDLER and REMOTESATH with 8 and an error
// trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"
#include "enq/extform.h"
#include "locktab/admop.h"
#include "locktab/enqdeq.h"
#include "locktab/intreq.h"

namespace {
// The table operation of a LOCAL opcode; 0 for an opcode the table has none for.
int runLocal(EnqGlobalRequest* r) {
  switch (r->OpCode[0]) {
    case u'1': return EnqueMem(r, &EnqGlobalStat);
    case u'2': case u'5': case u'R': return DequeMem(r, &EnqGlobalStat);
    case u'3': return DequeAllMem(r, &EnqGlobalStat);
    case u'P': return EnqPermMem(r, &EnqGlobalStat);
    case u'-': case u'0': case u'4': case u'A': case u'B': case u'C': case u'D': case u'E': case u'G':
    case u'J': case u'N': case u'O': case u'V': case u'X': case u'Y': case u'Z': case u'x': case u'y':
    case u'z':
      return EnqueOpMem(r, &EnqGlobalStat);
    default:
      return ORV_O_K;
  }
}
}  // namespace

int EnqExecReq() {
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      EnqGlobalReq.ReturnCode = ORV_O_K;
      return ORV_O_K;
    case ENQ_COM_LOCAL:
      EnqGlobalReq.ReturnCode = 0;
      EnqGlobalReq.ReturnCode = runLocal(&EnqGlobalReq);
      return EnqGlobalReq.ReturnCode;
    case ENQ_COM_REMOTE_TASKHANDLER:
    case ENQ_COM_REMOTESATH:
      break;
    default:
      return EnqExecExternal(nullptr);
  }
  DPTRC_ERRA(TrcFileEnq, "EnqExecReq: process location %s: the road is not there yet", EnqLocationName(ProcessLocation));
  EnqGlobalReq.ReturnCode = ENQ_ERROR;
  return ENQ_ERROR;
}
