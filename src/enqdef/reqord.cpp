// The lock table's identity and request order (see enqid.h): the table-side
// operations, which the lock table runs inside its frame on every request.
// They stand here, below the lock table, and need nothing of the client head:
// the clock, the process id and the trace.
#include <unistd.h>

#include "diag/diag.h"
#include "enqdef/enqid.h"
#include "os/os.h"
#include "os/osseam.h"

namespace {

// The clock goes through the OS layer's system-call table.
int32_t now() { return static_cast<int32_t>(OsSys()->time(nullptr)); }

}  // namespace

// ---- operations on the table's and the request's identity ---------------------------------

int EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(::EnqId* id, ::ReqOrd* ord) {
  int32_t t = now();
  id->EnqTabCreaTime = t;
  id->RandomNumber = static_cast<int32_t>(getpid());
  ord->TimeInSecs = t;
  ord->ReqNumberThisSec = 1;
  return 0;
}

int EnqId_ENI_ObjReq_GetEnqIdReqOrd(::EnqId* tabId, ::ReqOrd* tabOrd, ::EnqId* reqId, ::ReqOrd* reqOrd) {
  return EnqId_ENI_ObjReq_GetEnqIdReqOrdAt(tabId, tabOrd, reqId, reqOrd, PfClock());
}

int EnqId_ENI_ObjReq_GetEnqIdReqOrdAt(::EnqId* tabId, ::ReqOrd* tabOrd, ::EnqId* reqId, ::ReqOrd* reqOrd,
                                      uint32_t clk) {
  ObjEnqTab_ReqOrd_UpdateAt(tabId, tabOrd, clk);
  *reqId = *tabId;
  *reqOrd = *tabOrd;
  return 0;
}

int EnqId_EN_ObjReq_Init(::EnqId* id, ::ReqOrd* ord) {
  id->EnqTabCreaTime = id->RandomNumber = ENQID_API_INITIAL_VALUE;
  ord->TimeInSecs = ord->ReqNumberThisSec = ENQID_API_INITIAL_VALUE;
  return 0;
}

int ObjEnqTab_ReqOrd_Update(::EnqId* id, ::ReqOrd* ord) { return ObjEnqTab_ReqOrd_UpdateAt(id, ord, PfClock()); }

int ObjEnqTab_ReqOrd_UpdateAt(::EnqId*, ::ReqOrd* ord, uint32_t clk) {
  // Seconds from a per-process cache, refreshed only when the performance
  // clock has moved more than 0.3 s (or went backwards).
  static bool first = true;
  static uint32_t clockAtLast = 0;
  static int32_t cachedSecs = 0;
  const uint32_t limit = 300000;
  DPTRC(TrcFileEnq, 3, u"\n******************** ObjEnqTab_ReqOrd_Update ****************** \n");
  if (first) {
    first = false;
    clockAtLast = clk;
    cachedSecs = now();
  } else {
    DPTRC(TrcFileEnq, 3, u"clock_now          = %u\n", clk);
    DPTRC(TrcFileEnq, 3, u"clock_at_last_time = %u\n", clockAtLast);
    if (clk > clockAtLast) {
      uint32_t diff = clk - clockAtLast;
      DPTRC(TrcFileEnq, 3, u"   clock_diff         = %u\n", diff);
      DPTRC(TrcFileEnq, 3, u"   clock_diff_limit   = %u\n", limit);
      if (diff <= limit) {
        DPTRC(TrcFileEnq, 3, u"WITHIN limits, using old time value\n");
      } else {
        DPTRC(TrcFileEnq, 3, u"limit exceeded, calling time():\n");
        clockAtLast = clk;
        cachedSecs = now();
      }
    } else {
      DPTRC(TrcFileEnq, 3, u"overflow case, calling time()\n");
      clockAtLast = clk;
      cachedSecs = now();
    }
  }
  DPTRC(TrcFileEnq, 3, u"Process's Now.TimeInSecs = %d\n", cachedSecs);
  DPTRC(TrcFileEnq, 3, u"ShMem's       TimeInSecs = %d\n", ord->TimeInSecs);
  if (cachedSecs <= ord->TimeInSecs) {
    DPTRC(TrcFileEnq, 3, u">>>Old time, only increment ReqNumberThisSec\n");
    ++ord->ReqNumberThisSec;
  } else {
    DPTRC(TrcFileEnq, 3, u">>>New second, init ReqNumberThisSec\n");
    ord->TimeInSecs = cachedSecs;
    ord->ReqNumberThisSec = 1;
  }
  return 0;
}
