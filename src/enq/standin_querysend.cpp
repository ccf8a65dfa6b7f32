// stand-in: the real query twin of the dispatcher sends a query form to the
// standalone server or through the HA layer and hands out the answer; the real
// cancel writes its banner. This send refuses with 8 and an error trace line.
#include "diag/trace.h"
#include "enq/query.h"
#include "enq/request.h"

int EnqExecReq2(uint8_t*, uint8_t** response, int32_t) {
  *response = nullptr;
  DPTRC_ERRA(TrcFileEnq, "EnqExecReq2: process location %s: the road is not there yet",
             EnqLocationName(ProcessLocation));
  return ENQ_ERROR;
}

int EnqueQueryCancel(const void*, const void*, const void*, const void*) {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"EnqueQueryCancel");
  return 0;
}
