// Services of the enqueue client that the lock table calls: the table event
// hook, the enqueue-id operations on the table's and the request's id, and
// the request-done hook of the client.
#pragma once

#include <cstdint>

#include "enq/request.h"
#include "text/orvtypes.h"

// Monitoring hook of table events (kind 1 no table, 2 after an operation,
// 3 after a failed one; flag; owner, argument and entry fill percentages).
ORV_API int EnqTableEventHook(int kind, int flag, int users, int args, int entries);

// Makes a new EnqId and request order for a table: 0.
ORV_API int EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(::EnqId* id, ::ReqOrd* ord);
// Sets a request's EnqId and request order to the initial value (-999): 0.
ORV_API int EnqId_EN_ObjReq_Init(::EnqId* id, ::ReqOrd* ord);

// The hook the client calls after each server-side request with its server
// time in microseconds.
typedef int (*EnqRequestDoneFn)(uint32_t usec);
ORV_API void EnqSetRequestDoneHook(EnqRequestDoneFn fn);
