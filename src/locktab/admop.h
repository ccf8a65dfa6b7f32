// The administrative operations of the memory-resident lock table: statistics,
// verification, dumps, state transfer, clean-up of one owner, the table's
// enqueue id, the stamp, and the switches for backup, logging and
// replication logging that live in the table header and so act for every
// process attached to the table.
#pragma once

#include "enqdef/request.h"
#include "text/orvtypes.h"

struct EnqGlobalStatistics;

// Carries out the administrative operation named by the request's OpCode on
// the local table (the process-location dispatcher's LOCAL road):
//   every opcode whose EnqAdminWork in the opcode table (enqdef/opcodes.h) is
//   not None: statistics report and reset, clean-up of one owner, backup
//   on/off, dump, get and set the enqueue id, stamp, state transfer, verify,
//   enqueue log switches, replication log level up/off.
// Returns the case's result, 4 for an OpCode without a case (logged), 8 when
// the table cannot be installed or the table semaphore cannot be requested or
// released. The request's EnqId and request order are set to their initial
// value first; OPCODE_GET_ENQID and OPCODE_SET_ENQID fill them. `stat` may be null; otherwise it
// receives the header's counters at the end of every operation that gets that
// far.
ORV_API int EnqueOpMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
