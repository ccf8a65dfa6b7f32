// Enqueue parameters: the client's settings, read once per process from the
// profile, and the process location that decides where lock requests go.
//
// EnqParams reads every parameter and decides the location; the users call it
// lazily through EnqParamsOnce. Nothing here stops the process: a bad value is
// logged and the built-in value stays (or the minimum is set).
#pragma once
#include <cstdint>

#include "enqdef/request.h"

// ---- settings (process globals; built-in values in the comments) -----------
extern ORV_API int32_t EnqConfiguredLocation;  // LOCAL; the location the profile chose
extern ORV_API int32_t EnqTraceLevel;          // 3; gates the request printouts
extern ORV_API uint8_t EnqDequeWaitAnswer;     // 0; release requests wait for the answer
extern ORV_API int32_t EnqAsyncReqMax;         // 20; asynchronous request limit
extern ORV_API int32_t delay_max;              // 5
extern ORV_API int32_t delay_max_refine;       // 1
extern ORV_API int32_t delay_jitter;           // 400
extern ORV_API int32_t delay_log_time;         // 300
extern ORV_API int32_t delay_log_level;        // 1
extern ORV_API int32_t ComBufferSize;          // 102400 bytes; at least ENQ_COM_BUFFER_MIN
extern ORV_API int32_t EnqSnapTimeout;         // 10 seconds; at least 2
extern ORV_API int32_t EnqSnapPckIdMax;        // 10000
extern ORV_API int32_t EnqSnapPckSize;         // 51200 bytes
extern ORV_API int32_t EnqSnapDump;            // 0; snapshot dump switch
extern ORV_API int32_t EnqQueryCondense;       // 16; row condensing
extern ORV_API int32_t EnqSaveKeyAlways;       // 1
extern ORV_API int32_t EnqTransStatistics;     // 1; cleared by EnqSetLocationLocal
extern ORV_API ORV_UTF16 EnqWildcardChar;      // '@'; copied into every request

#define ENQ_COM_BUFFER_MIN 25540      // smallest communication buffer, bytes
#define ENQ_COM_BUFFER_MAX (64 * 1024 * 1024)  // largest one this client allocates
#define ENQ_SNAP_TIMEOUT_MIN 2
#define ENQ_SNAP_PCK_SIZE_MIN 51200

// The clock that times requests: PfClock, or the time of day with
// enque/use_pfclock2.
typedef uint32_t (*EnqClockFn)(void);
extern ORV_API EnqClockFn EnqRequestClock;

// Reads every parameter and decides the location; always answers 1.
ORV_API int EnqParams(void);
// EnqParams once per process: the first caller runs it, later callers skip it.
ORV_API int EnqParamsOnce(void);
// Forgets that the parameters were read (tests and the start-up action).
ORV_API void EnqParamsForget(void);

// The current location becomes LOCAL; transaction statistics off.
ORV_API int EnqSetLocationLocal(void);
// The current location becomes the configured one again.
ORV_API int EnqRestoreLocation(void);
// The kind of enqueue: 1 in the work process, 2 standalone, 0 none.
ORV_API int EnqCheckProcessLocation(int readParams);
// "ENQUEUE IN WP", "ENQUEUE STANDALONE" or "NO_ENQUEUE SERVER".
ORV_API const ORV_UTF16* EnqKindName(int kind);
