// stand-in: the real enqueue-id check keeps the lock table's identity in a
// per-host object and compares every answer with it. These accept every answer
// and only note that sharing is off.
#include "enq/client_standin.h"

int EnqId_EN_ObjShMem_Check(const ::EnqId*, const ::ReqOrd*, int) { return 0; }
int EnqId_SuppressIpc() { return 0; }

int EnqId_EN_ObjReq_Init(::EnqId* id, ::ReqOrd* ord) {
  id->EnqTabCreaTime = id->RandomNumber = ENQID_API_INITIAL_VALUE;
  ord->TimeInSecs = ord->ReqNumberThisSec = ENQID_API_INITIAL_VALUE;
  return 0;
}
