// What the client call uses of enqueue parts that are not built yet: the
// enqueue parameters, the dispatcher, the request wrappers, the statistics
// printout, the enqueue-id check, owner-key renewal and the listing roads.
// Each is defined by a stand-in file (src/<component>/standin_*.cpp); this
// header goes away when their own headers arrive.
#pragma once
#include <cstdint>

#include "enq/enqid.h"
#include "enq/ownerkey.h"
#include "enq/param.h"
#include "enq/request.h"
#include "enq/dispatch.h"
#include "enq/wrappers.h"

// Statistics report to standard output; 0.
ORV_API int EnqPrintStatisticsReport();

