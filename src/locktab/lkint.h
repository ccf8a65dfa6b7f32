// Private helpers of the lock table code: the ***LOG entry of the
// installation, and the clock-wrap and carry rules of the time counters.
// Trace lines are written with the DPTRC statements of diag/trace.h to the
// enqueue trace handle TrcFileEnq, as everywhere in the enqueue code.
#pragma once

#include <cstdint>

#include "diag/trace.h"
#include "text/orvtypes.h"

// A log entry of the installation: the id line with an empty text, then one
// GZZ line per text, each text written as "%32.32s".
#define ENQ_LOG_GZZ(id, text)                         \
  do {                                                \
    DPTRC_LOG(id, cU(""));                            \
    DPTRC_LOG(cU("GZZ"), cU("%32.32s"), text);        \
  } while (0)

// Takes owner record u out of every entry of its chain (entries recorded as
// changed); with keepPermanent, entries it holds as permanent update owner
// (backup type 'B') keep it. Release-all and owner clean-up.
void EnqLeaveOwnerChain(uint32_t u, bool keepPermanent);

// Elapsed clock units from s to n across the clock's wrap at max.
inline uint32_t EnqClockElapsed(uint32_t s, uint32_t n, uint32_t max) {
  return n >= s ? n - s : n + (max - s) + 1;
}

// Adds microseconds to a time pair (microseconds below 10^9, count of 10^9).
inline void EnqAddTimePair(uint32_t& us, uint32_t& giga, uint64_t add) {
  uint64_t v = uint64_t(us) + add;
  if (v >= 1000000000u) {
    giga += uint32_t(v / 1000000000u);
    v %= 1000000000u;
  }
  us = uint32_t(v);
}
