// Printouts of the enqueue client's data: the request record and the
// statistics record go into the developer trace around every conversion to
// and from the external form, the query form around every query exchange, and
// the statistics report to standard output on demand.
//
// The trace printouts are gated by the enqueue trace level (enque/TRACE) and
// the trace level; they only read.
#pragma once
#include <cstdint>

#include "text/orvtypes.h"

// EnqGlobalReq into the trace (enqueue trace level >= 3 and trace level >= 2).
ORV_API void EnqPrintGlobalRequest();
// The non-zero named fields of EnqGlobalStat into the trace (enqueue trace
// level > 2 and trace level >= 3).
ORV_API void EnqPrintGlobalStatistics();
// A query form of `length` bytes into the trace (enqueue trace level > 2 and
// trace level >= 2). A form shorter than its 1096-byte header is not printed.
ORV_API void EnqPrintQueryForm(const ORV_RAW* form, int32_t length);
// The statistics report of EnqGlobalStat to standard output, flushed after
// every line: 0.
ORV_API int EnqPrintStatisticsReport();
