// stand-in: the real enqueue-id check keeps the table's identity and request
// order and compares them with the ones each answer carries. Until it is built
// the table's id is made from the time and the process id.
#include <ctime>
#include <unistd.h>

#include "locktab/lkext.h"

int EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(::EnqId* id, ::ReqOrd* ord) {
  int32_t now = int32_t(time(nullptr));
  id->EnqTabCreaTime = now;
  id->RandomNumber = int32_t(getpid());
  ord->TimeInSecs = now;
  ord->ReqNumberThisSec = 1;
  return 0;
}
