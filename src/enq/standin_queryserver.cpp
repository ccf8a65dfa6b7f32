// stand-in: the real query server selects the matching lock entries, answers
// with condensed rows and keeps the rest in a snapshot for follow-up requests.
// This one answers 8 with an error trace line and no rows.
#include "diag/trace.h"
#include "enq/extform_int.h"

int EnqueQueryServer(ORV_RAW*, ORV_RAW*, int32_t, int32_t* rspSize) {
  if (rspSize != nullptr) *rspSize = 0;
  DPTRC_ERRA(TrcFileEnq, "EnqueQueryServer: the query server is not there yet");
  return ENQ_ERROR;
}
