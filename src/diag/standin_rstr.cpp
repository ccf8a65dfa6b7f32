// stand-in: the real enqueue records of the kernel trace write one record per
// enqueue request (request fields, result, times) when the enqueue trace is
// on. The kernel trace is not built: it is never on, so these record nothing.
#include "diag/rstr.h"

void RstrEnqRecord(const EnqGlobalRequest*, uint32_t* id) {
  if (id != nullptr) *id = 0;
}

void RstrEnqRecordTimed(const EnqGlobalRequest*, int, uint32_t, uint32_t, uint32_t) {}
