// stand-in: the real dispatcher runs the request on the local lock table, sends
// it in external form to a server or through the in-process shortcut. This one
// answers the DUMMY location, hands the locations that travel in external form
// (REMOTEHA, REMOTESA, SHORTCUT_FOR_TEST, and the unresolved ones, which that
// road refuses) to the external-form road, and refuses LOCAL, REMOTE_TASKHANDLER
// and REMOTESATH with 8 and an error trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"
#include "enq/extform.h"

int EnqExecReq() {
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      EnqGlobalReq.ReturnCode = ORV_O_K;
      return ORV_O_K;
    case ENQ_COM_LOCAL:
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
