// Private helpers of the external form: big-endian field access, the trace
// statements of the enqueue code, the elapsed-time rule of the request clock,
// and the 16-bit location names.
#pragma once
#include <cstdint>
#include <cstring>

#include "diag/trace.h"
#include "enc/ensa.h"
#include "enq/param.h"
#include "enq/wrappers.h"
#include "enqdef/query.h"
#include "enqdef/services.h"
#include "enqdef/extform.h"
#include "os/clock.h"
#include "text/byteorder.h"
#include "text/orvtypes.h"

// The request clock (PfClock, or the time of day with enque/use_pfclock2).
inline uint32_t extClock() { return EnqRequestClock(); }

// n units of host-order text into big-endian bytes, and back.
inline void extPutText(uint8_t* p, const ORV_UTF16* s, int n) { OrvBe16Run(p, s, n); }
inline void extGetText(ORV_UTF16* s, const uint8_t* p, int n) { OrvBe16Run(s, p, n); }

// The name of a location as 16-bit text (the names of EnqLocationTable).
inline const ORV_UTF16* extLocName(int location) {
  static const ORV_UTF16* const kNames[] = {
      cU("INVALID"),  cU("DUMMY"),    cU("LOCAL"),    cU("REMOTE_TASKHANDLER"), cU("OPTIMIZE"),
      cU("REMOTENI"), cU("REMOTEHA"), cU("REMOTESA"), cU("SHORTCUT_FOR_TEST"),  cU("REMOTESATH")};
  return location >= 0 && location <= 9 ? kNames[location] : kNames[0];
}

// Elapsed request-clock units from s to n across the clock's wrap.
inline uint32_t extElapsed(uint32_t s, uint32_t n) { return n >= s ? n - s : n + (PfClockMax - s) + 1; }

// From_External and Stat_From_External of a form that EnqCheckExternal has
// already passed: the dispatcher's road checks its answer once, not once
// for each reader. ORV_O_K.
int EnqFromExternalChecked(const ORV_RAW* form);
int EnqStatFromExternalChecked(const ORV_RAW* form);

// Whether Stat_To_External finds room for the statistics block in a form of
// bufferSize bytes (at its offset, or appended to the form), without tracing.
bool EnqStatBlockFits(const ORV_RAW* form, int32_t bufferSize);
