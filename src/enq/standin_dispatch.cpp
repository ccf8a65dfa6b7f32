// stand-in: the real dispatcher runs the request on the local lock table, sends
// it in external form to a server or through the in-process shortcut. This one
// answers the DUMMY location and refuses every other location with 8 and an
// error trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"

int EnqExecReq() {
  if (ProcessLocation == ENQ_COM_DUMMY) {
    EnqGlobalReq.ReturnCode = ORV_O_K;
    return ORV_O_K;
  }
  DPTRC_ERRA(TrcFileEnq, "EnqExecReq: process location %s: the road is not there yet", EnqLocationName(ProcessLocation));
  EnqGlobalReq.ReturnCode = ENQ_ERROR;
  return ENQ_ERROR;
}
