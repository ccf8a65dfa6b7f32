// The enqueue log file's helpers that callers and tests use beside the entry
// points of enqadm.h and enqadmops.h: operation names, the trimming rule of
// the granule line and the file-name rule.
#pragma once

#include <cstddef>

#include "text/orvtypes.h"

// The six-character name of a request's operation code ("??????" for codes
// without a name).
ORV_API const ORV_UTF16* EnqOpName(ORV_UTF16 code);

// The length of text[0..n) after removing trailing units equal to c1 or c2,
// never below m + 1 and never above n.
ORV_API int EnqLogTrimLen(const ORV_UTF16* text, int n, int m, ORV_UTF16 c1, ORV_UTF16 c2);

// The log file's name for the parameter's value: the first "++" becomes the
// work-process number as two digits when that number is below 100. Cut to
// `units` - 1 units: false when it was cut (a name that does not fit).
ORV_API bool EnqLogFileName(const ORV_UTF16* value, int wpNo, ORV_UTF16* out, size_t units);
