// stand-in: the real stamps read the UTC time until two readings agree, trace
// negative time progress and wait a second when the sub-second count runs
// over. Until they are built a new stamp is the current second, or the last
// stamp plus 1000 within the same second.
#include <ctime>

#include "locktab/stamp.h"
#include "locktab/table.h"

int EnqMemMakeNewStamp() {
  if (EnqAdm == nullptr) return 0;
  uint32_t* st = EnqAdm->EnqStamp;
  uint64_t now = uint64_t(time(nullptr));
  uint32_t hi = uint32_t(now / 1000000000u), lo = uint32_t(now % 1000000000u);
  if (hi > st[0] || (hi == st[0] && lo > st[1])) {
    st[0] = hi;
    st[1] = lo;
    st[2] = 0;
  } else {
    st[2] += 1000;
  }
  return 0;
}

void InitEnqStamp(uint32_t utcSeconds) {
  if (EnqAdm == nullptr) return;
  EnqAdm->EnqInitialStamp[0] = utcSeconds / 1000000000u;
  EnqAdm->EnqInitialStamp[1] = utcSeconds % 1000000000u;
  EnqAdm->EnqInitialStamp[2] = 0;
  for (int i = 0; i < 3; i++) EnqAdm->EnqStamp[i] = EnqAdm->EnqInitialStamp[i];
}
