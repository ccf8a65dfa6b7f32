// Traced allocation of the enqueue code: with enqueue trace level 4 and the
// developer trace at 3 or more every block is written as it is allocated and
// freed (see services.h).
#include <cstdlib>
#include <ctime>

#include "diag/diag.h"
#include "enq/param.h"
#include "enqdef/services.h"
#include "text/text.h"

namespace {

bool allocTraced() { return EnqTraceLevel >= 4 && TrcLevel >= 3; }

}  // namespace

void* EnqMalloc(size_t size) {
  void* p = malloc(size);
  if (allocTraced())
    DPTRC(TrcFileEnq, 3, u"EnqMalloc.: %p, %ld, %lu raw\n", p, static_cast<long>(time(nullptr)),
          static_cast<unsigned long>(size));
  return p;
}

ORV_UTF16* EnqMallocChars(size_t units) {
  void* p = malloc(units * sizeof(ORV_UTF16));
  if (allocTraced())
    DPTRC(TrcFileEnq, 3, u"EnqMalloc.: %p, %ld, %lu raw, %lu char\n", p, static_cast<long>(time(nullptr)),
          static_cast<unsigned long>(units * sizeof(ORV_UTF16)), static_cast<unsigned long>(units));
  return static_cast<ORV_UTF16*>(p);
}

void EnFree(void* block) {
  if (allocTraced()) DPTRC(TrcFileEnq, 3, u"EnFree.....: %p, %ld\n", block, static_cast<long>(time(nullptr)));
  free(block);
}
