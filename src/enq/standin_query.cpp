// stand-in: the real query client sends a listing to a server and fetches its
// snapshot packages. This one refuses with 8 and an error trace line.
#include "diag/trace.h"
#include "enq/client_standin.h"

int EnqueQueryRemote(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*) {
  DPTRC_ERRA(TrcFileEnq, "EnqueQueryRemote: process location %s: the road is not there yet",
             EnqLocationName(ProcessLocation));
  return ENQ_ERROR;
}
