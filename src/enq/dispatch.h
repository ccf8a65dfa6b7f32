// The dispatcher: executes the request standing in EnqGlobalReq wherever the
// process location says the lock table is: on the table in this host's shared
// memory (LOCAL), or through the external form (REMOTESA, REMOTEHA, and the
// in-process server side of SHORTCUT_FOR_TEST). It keeps the per-request
// times of the statistics record and writes the kernel-trace records.
//
// Not re-entrant: one request at a time per process.
#pragma once

#include "enqdef/request.h"

// Returns the request's return code (also left in EnqGlobalReq.ReturnCode):
//   DUMMY                               0, nothing done
//   LOCAL                               the table operation's code; 0 for an
//                                       opcode the table has no operation for
//   REMOTE_TASKHANDLER, REMOTESATH      8
//   REMOTESA, REMOTEHA, SHORTCUT_FOR_TEST  the answer's code, the transport's
//                                       code, 8 without a buffer, 4 for an
//                                       answer of another format
//   INVALID, OPTIMIZE, REMOTENI         8 (error trace), nothing sent
ORV_API int EnqExecReq();
