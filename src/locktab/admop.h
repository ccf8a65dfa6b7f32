// The administrative operations of the memory-resident lock table: statistics,
// verification, dumps, state transfer, clean-up of one owner, the table's
// enqueue id, the stamp, and the switches for backup, logging and
// replication logging that live in the table header and so act for every
// process attached to the table.
#pragma once

#include "enq/request.h"
#include "text/orvtypes.h"

struct EnqGlobalStatistics;

// Carries out the administrative operation named by the request's OpCode on
// the local table (the process-location dispatcher's LOCAL road):
//   '-' reset statistics, '0' statistics report, '4' clean-up of one owner,
//   'B'/'E' backup on/off, 'D' dump, 'G' get and 'J' set the enqueue id,
//   'N' stamp, 'O' state transfer, 'V' verify, 'X'/'x'/'Y'/'y' log switches,
//   'Z'/'z' replication log level up/off.
// Returns the case's result, 4 for an OpCode without a case (logged), 8 when
// the table cannot be installed or the table semaphore cannot be requested or
// released. The request's EnqId and request order are set to their initial
// value first; 'G' and 'J' fill them. `stat` may be null; otherwise it
// receives the header's counters at the end of every operation that gets that
// far.
ORV_API int EnqueOpMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
