// stand-in: the real dispatcher runs the request on the local lock table, sends
// it in external form to a server or through the in-process shortcut. This one
// answers the DUMMY location, hands the locations that travel in external form
// (REMOTEHA, REMOTESA, SHORTCUT_FOR_TEST, and the unresolved ones, which that
// road refuses) to the external-form road, runs the administrative opcodes of
// LOCAL on the table (EnqueOpMem), and refuses the other LOCAL opcodes,
// REMOTE_TASKHANDLER and REMOTESATH with 8 and an error trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"
#include "enq/extform.h"
#include "locktab/admop.h"

int EnqExecReq() {
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      EnqGlobalReq.ReturnCode = ORV_O_K;
      return ORV_O_K;
    case ENQ_COM_LOCAL:
      switch (EnqGlobalReq.OpCode[0]) {
        case u'-': case u'0': case u'4': case u'A': case u'B': case u'C': case u'D': case u'E': case u'G':
        case u'J': case u'N': case u'O': case u'V': case u'X': case u'Y': case u'Z': case u'x': case u'y':
        case u'z':
          EnqGlobalReq.ReturnCode = EnqueOpMem(&EnqGlobalReq, &EnqGlobalStat);
          return EnqGlobalReq.ReturnCode;
      }
      break;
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
