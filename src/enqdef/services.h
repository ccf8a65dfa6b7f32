// Services the enqueue client and the lock table share: traced allocation
// (alloc.cpp); local time and date texts, the UTC time (replaceable), request
// stamps and the request-done hook (times.cpp); a thin layer over a registered
// time-out service (timeout.cpp); the reading of decimal profile values
// (param.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

ORV_API void* EnqMalloc(size_t size);
ORV_API ORV_UTF16* EnqMallocChars(size_t units);
ORV_API void EnFree(void* block);

// Local time "%H:%M:%S" and date "%Y/%m/%d", each in its own process-wide
// 80-unit buffer that the next call overwrites.
ORV_API const ORV_UTF16* EnqTimeString(void);
ORV_API const ORV_UTF16* EnqDateString(void);

// The request-done hook: called with the server time of a request (µs).
typedef int (*EnqRequestDoneFn)(uint32_t usec);
ORV_API void EnqSetRequestDoneHook(EnqRequestDoneFn fn);
ORV_API int EnqCallRequestDoneHook(uint32_t usec, uint32_t a2, uint32_t a3, uint32_t a4);

// Current UTC seconds: the registered time function's answer (called with 0),
// else the C library's; also stored through `out` when given.
typedef int64_t (*EnqTimeFn)(int64_t* out);
ORV_API void EnqSetTimeFunction(EnqTimeFn fn);
ORV_API int64_t EnqGetUtcTime(int64_t* out);

// Request stamps: {seconds / 10^9, seconds mod 10^9, sequence in the second}.
ORV_API int EnqNewStamp(uint32_t* stamp, uint32_t* second);
ORV_API int EnqClearStamp(uint32_t* stamp, uint32_t* second);
ORV_API bool EnqStampIsSet(const uint32_t* stamp);
ORV_API bool EnqStampEqual(const uint32_t* a, const uint32_t* b);
// Forgets the last stamp (tests).
ORV_API void EnqStampForget(void);

// Time-out layer: every operation calls the registered function with its code
// (1 create .. 7 clear); 4 when none is registered, 8 when it fails.
typedef int (*EnqRepTimeoutFn)(int op, int32_t id, void* value1, void* value2);
ORV_API int EnqRepTimeoutInit(EnqRepTimeoutFn fn, int32_t* out1, int32_t* out2);
ORV_API int EnqRepTimeoutCreate(int32_t id);
ORV_API int EnqRepTimeoutSet(int32_t id, int32_t seconds);
ORV_API int EnqRepTimeoutCancel(int32_t id);
ORV_API int EnqRepTimeoutDestroy(int32_t id);
ORV_API int EnqRepTimeoutSetData(int32_t id, void* data, int64_t size);
ORV_API int EnqRepTimeoutGetData(int32_t id, void* data, int64_t* size);
ORV_API int EnqRepTimeoutClear(int32_t id);
ORV_API int EnqRepTimeoutExpired(int32_t id, const void* data, size_t size);

