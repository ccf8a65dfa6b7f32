// stand-in: the real selection walks the local lock table and hands every
// matching entry to the line callback. This one refuses with 8 and an error
// trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"

int EnqInfoMem(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*) {
  DPTRC_ERRA(TrcFileEnq, "EnqInfoMem: the listing of the local table is not there yet");
  return ENQ_ERROR;
}
