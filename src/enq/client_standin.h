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

// Dispatcher: executes the request standing in EnqGlobalReq by process location.
ORV_API int EnqExecReq();

// Request wrappers: set opcode and wait mode of the filled record, then dispatch.
ORV_API int Enque();
ORV_API int Deque(ORV_UTF16 opcode);
ORV_API int DequeAll();
ORV_API int EnquePerm(const ORV_UTF16* updateOwner);
// Copies the stamp of the last request (three words); 0.
ORV_API int EnqGetStamp(uint32_t* stamp);
// Terminates the collision buffers after their widths and returns their addresses.
ORV_API int EnCcGetCollisionInfo2(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner, ORV_UTF16** tcode);

// Statistics report to standard output; 0.
ORV_API int EnqPrintStatisticsReport();

