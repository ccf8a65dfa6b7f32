// The lock operations on the memory-resident table (process location LOCAL):
// EnqueMem locks the granules of the request in clusters, each granted or
// refused as a whole; DequeMem releases granules; DequeAllMem releases all
// locks of an owner.
//
// Each takes the table semaphore per cluster (EnqueMem) or once (the others),
// never across its return. Process globals, not re-entrant.
#pragma once

#include "enqdef/request.h"
#include "text/orvtypes.h"

struct EnqGlobalStatistics;

// OPCODE_ENQUE. 0 granted; 1, 2 or 64 refused by a collision (collision fields of
// the request filled); 4 no granules, a bad cluster number, an invalid mode, an
// owner key given for both roles or in the other role, or one key asked for
// in an ambiguous mix of modes; 8 installation, semaphore or internal failure;
// 16 the table is full (the cluster left the table as it was). The request
// always leaves with a fresh request order once its clusters ran.
ORV_API int EnqueMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
// Checks and sets cluster c of the internal request: the cluster's result.
ORV_API int EnqueCluster(int c);
// OPCODE_DEQUE (one use), OPCODE_REMOVE_GENERIC (all uses, wildcards
// matched generically) and OPCODE_REMOVE (all uses). 0; 4 no granules or an invalid mode; 8 installation or
// semaphore failure.
ORV_API int DequeMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
// OPCODE_DEQUE_ALL: every lock of the owner and of the update owner. 0; 8.
ORV_API int DequeAllMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
