// The enqueue records of the kernel trace: one record per enqueue request,
// opened before the request runs and completed with its result and times.
// Both calls return at once unless the enqueue trace is on.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

struct EnqGlobalRequest;

// Opens the record of a request; *id receives the record id.
ORV_API void RstrEnqRecord(const EnqGlobalRequest* req, uint32_t* id);
// Completes the record: the return code is taken from the request record;
// first and second time are the request's remote and total times.
ORV_API void RstrEnqRecordTimed(const EnqGlobalRequest* req, int rc, uint32_t firstTime, uint32_t secondTime,
                                uint32_t id);
