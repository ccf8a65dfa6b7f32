// Start-up operations of the enqueue client and the state-transfer request.
//
// EnqCcInitialOperation and EnqCcInitialize make the local lock table exist
// before the first real request; each runs once per process and does nothing
// unless the profile says the lock table is local to this server.
// EnqStateTransfer sends the administrative operation OPCODE_STATE_TRANSFER. Nothing in the
// library calls them; they belong to the client's interface.
#pragma once

#include <cstdint>

#include "enqdef/request.h"

// One lock request with mode 'S' (enque/initial_op_post beginning with '1')
// or the check-only 'W' on a granule of its own, for two fresh owner keys.
// 0, or the request's code (error trace). Later calls: 0 at once.
ORV_API int EnqCcInitialOperation(void);
// A stamp request that brings the local table up (LOCAL only), then
// EnqId_Initialize. Its code. Later calls: 0 at once.
ORV_API int EnqCcInitialize(void);
// The state transfer: OPCODE_STATE_TRANSFER with the given stamp and owner; 8 for a
// malformed owner field, 4 for another opcode or a missing owner key, else
// EnqueOp's code (no wait). `context` is not read.
ORV_API int EnqStateTransfer(ORV_UTF16 opcode, const uint32_t* stamp, const EnqOwnerBlock* owner, void* context);

// Whether the profile says the lock table is local to this server:
// enque/process_location is "LOCAL", or rdisp/myname (more than two units)
// equals rdisp/enqname, or rdisp/wp_no_enq is at least 1. Each value is
// traced at level 2 under `name`; withServer also traces enque/enq_host and
// enque/enq_serv.
ORV_API bool EnqTableIsLocal(const ORV_UTF16* name, bool withServer);

// Forgets that the start-up operations ran (tests).
ORV_API void EnqInitOpsForget(void);
