// Clocks: the performance clock (PfClock, a wrapping 32-bit microsecond
// stamp), the statistics stubs, the high-resolution counter (a 10 MHz counter
// on CLOCK_MONOTONIC) and the high-resolution wall clock with a time base that
// can be shared by all processes of one system (HrClockNow).
//
// A stamp has no epoch; only the duration between two stamps of one clock
// means anything: b - a when b >= a, else PfClockMax - a + b + 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// ---------------------------------------------------------------------------
// Performance clock
// ---------------------------------------------------------------------------

// A clock source: returns a microsecond stamp.
typedef uint32_t (*PfClockFunc)(void);

// Clock types of PfSetClock and friends.
#define PF_CLOCK_GETTIMEOFDAY 1
#define PF_CLOCK_HIRES 2

// The largest stamp before a wrap; 0 until calibration, then 0xFFFFFFFF.
// Callers that compute durations inline read it directly.
extern ORV_API uint32_t PfClockMax;
// Nonzero asks for the statistics interval calls; nothing sets it.
extern ORV_API int32_t PfStatActive;

// The main clock (chosen by PFCLOCK on first use: "gettimeofday",
// "orv_clock" or unset; anything else is reported and taken as "orv_clock").
ORV_API uint32_t PfClock(void);
// The statistics clock (PFSTATCLOCK).
ORV_API uint32_t PfStatClock(void);
// 0: the run-time clock (PFCLOCK), 1: time of day, 2: high resolution, other 0.
ORV_API uint32_t PfRuntimeClock(int32_t selector);
// Time-of-day source: seconds * 1000000 + microseconds, 32-bit arithmetic.
ORV_API uint32_t PfGetTimeOfDay(void);
// High-resolution source: counter * 1000 / (frequency / 1000).
ORV_API uint32_t PfHiResClock(void);
// Stores the time of day; returns the microseconds.
ORV_API uint32_t PfGetTimeval(uint32_t* sec, uint32_t* usec);
// The low 32 bits of a high-resolution read, times 1000.
ORV_API uint64_t PfHiResClockNs(void);

// Microseconds from stamp a to stamp b across the wrap.
ORV_API uint32_t PfClockDiff(uint32_t a, uint32_t b);
// Reads the run-time clock; *result := 0 when *last is 0, else the duration
// since *last; then *last := the new stamp. `last` null: the shared last
// run-time stamp. Returns 0.
ORV_API int PfRuntimeClockDelta(int32_t selector, uint32_t* last, uint32_t* result);
ORV_API int PfRuntimeClockLap(int32_t selector, uint32_t* result);

// A time of day as two unsigned words.
struct PfTimeval {
  uint32_t sec;
  uint32_t usec;
};
// Microseconds from *a to *b (32-bit arithmetic).
ORV_API uint32_t PfTimevalDiff(const PfTimeval* a, const PfTimeval* b);
// Reads the time of day until more than `us` microseconds passed; returns the
// last difference.
ORV_API uint32_t PfBusyWait(uint32_t us);

// Choosing sources: 1 time of day, 2 high resolution (PfSetRuntimeClock: 0
// also high resolution); other values change nothing. Return 0.
ORV_API int PfSetClock(int32_t type);
ORV_API int PfSetStatisticClock(int32_t type);
ORV_API int PfSetRuntimeClock(int32_t type);
// 2 when the slot holds the high-resolution source, else 1.
ORV_API int PfGetStatisticClockType(void);
ORV_API int PfGetRuntimeClockType(void);
// The source that the environment variable names (not stored anywhere).
ORV_API PfClockFunc PfClockFromEnv(const ORV_UTF16* envName);
ORV_API PfClockFunc PfGetHiResClockFunction(void);

// Calibration: cost of one main-clock read in tenths of a microsecond (0 when
// no measurement was usable).
ORV_API uint32_t PfClockCalibrate(void);
ORV_API int PfClockInit(void);
ORV_API int PfCalibrateClock(uint32_t* resolution, uint32_t* overhead);
ORV_API int PfGetClockParams(uint32_t* resolution, uint32_t* overhead);
ORV_API int PfSetClockParams(uint32_t resolution, uint32_t overhead);
ORV_API uint32_t PfGetClockResolution(void);
ORV_API uint32_t PfGetClockResolutionUs(void);
ORV_API uint32_t PfGetClockOverhead(void);
ORV_API uint32_t PfGetClockOverheadUs(void);
ORV_API int PfGetClockInfoUs(uint32_t* resolution, uint32_t* overhead);
ORV_API uint32_t PfGetDefaultResolution(void);
ORV_API uint32_t PfClockTicksPerMs(void);
ORV_API uint32_t PfTimeOfDayWrapSeconds(void);
ORV_API uint32_t PfHiResClockWrapSeconds(void);
ORV_API uint32_t PfGetHiResClockWrapSeconds(void);
ORV_API uint32_t PfClockWrapSeconds(int32_t type);
ORV_API int PfClockStub(void);

// Statistics-record interface: every entry takes its arguments and does
// nothing. Begin/End frame a timed request (only while PfStatActive).
ORV_API void PfStatStubBegin(void);
ORV_API void PfStatStubEnd(void);
// Entries answering 0, false, -1 and nothing.
ORV_API int PfStatStubInt(...);
ORV_API bool PfStatStubBool(...);
ORV_API int PfStatStubNeg(...);
ORV_API void PfStatStubVoid(...);
// The address of the (zero-filled, unused) statistics record.
ORV_API void* PfStatRecord(void);

// ---------------------------------------------------------------------------
// High-resolution counter
// ---------------------------------------------------------------------------

// A counter reader: stores the count, nonzero on success.
typedef int (*NTHiResReader)(int64_t* count);

// Counter frequency: 10,000,000 counts per second. Returns 1.
ORV_API int NTQueryPerfFreq(int64_t* freq);
// Reads the counter through the reader slot (chosen on the first call:
// ORV_USE_WIN_TIMER set -> NTReadQpc, else NTReadTsc when it passes the
// monotonic and rate tests, else NTReadQpc).
ORV_API int NTReadHiResClock(int64_t* count);
// CLOCK_MONOTONIC in 100-ns units. Returns 1.
ORV_API int NTReadQpc(int64_t* count);
// The processor's time-stamp counter. Returns 1.
ORV_API int NTReadTsc(int64_t* count);
// 1 when the counter (0: time-stamp counter, else NTReadQpc) advances across
// all processors and, for the time-stamp counter, counts at the rate of
// NTReadQpc.
ORV_API int NTTscMonotonic(int kind);
ORV_API int NTTscQpcRatioOk(void);
// Puts a reader into the slot (tests; null chooses again on the next read);
// returns the previous one.
ORV_API NTHiResReader NTSetHiResReader(NTHiResReader reader);

// ---------------------------------------------------------------------------
// High-resolution wall clock with a (shared) time base
// ---------------------------------------------------------------------------

// The 72-byte time-base record; in shared mode one record lives in named
// shared memory "ORV_HIGH_RES_TIME_<name>_<nr>" for all processes of a system.
struct HrClockRecord {
  int32_t lock;         // 0 fresh; 1 free; else pid of the writing process
  uint32_t generation;  // incremented at the end of every synchronisation
  int32_t minutesWest;  // zone at the last synchronisation
  int32_t daylight;     // daylight bias at the last synchronisation
  int32_t baseSec;      // system time of the last synchronisation: seconds
  int32_t baseUsec;     // ... and microseconds
  int64_t baseCounter;  // counter read at the last synchronisation
  int64_t frequency;    // counts per second at the last synchronisation
  int64_t baseTime;     // baseSec * 1000000 + baseUsec
  int64_t hold;         // least elapsed time (us) HrClockNow adds to baseTime
  int32_t interval;     // seconds between synchronisations (3600 when made)
  int32_t reserved;     // 0
  int64_t nextSync;     // seconds since 1970 after which a reader synchronises
};
static_assert(sizeof(HrClockRecord) == 72, "HrClockRecord is 72 bytes");
static_assert(offsetof(HrClockRecord, baseCounter) == 24, "baseCounter at 24");
static_assert(offsetof(HrClockRecord, hold) == 48, "hold at 48");
static_assert(offsetof(HrClockRecord, nextSync) == 64, "nextSync at 64");

struct HrTimeval {
  int32_t sec;
  int32_t usec;
};
struct HrTimezone {
  int32_t minutesWest;
  int32_t daylight;
};

// Shared mode with the given system name and number (null keeps "XXX"/"00");
// runs HrClockInit. Returns 0. Must come before the first HrClock call.
ORV_API int HrClockSetShared(const ORV_UTF16* sysName, const ORV_UTF16* sysNr);
ORV_API int HrClockInit(void);
// The current time; never runs backwards. Returns 0.
ORV_API int HrClockNow(HrTimeval* tv, HrTimezone* tz);
ORV_API int HrClockSync(int first, uint32_t generation);
ORV_API int HrClockSetInterval(int32_t seconds);
// Copies the time base; 1 when there is no record.
ORV_API int HrClockGetBase(int64_t* baseTime, int64_t* frequency, int64_t* baseCounter,
                           int64_t* nextSync, int64_t* hold);
ORV_API void HrClockDump(FILE* stream);
// Waits at least `us` by the counter; returns the microseconds that passed.
ORV_API uint64_t HrDelayUs(uint64_t us);
ORV_API int HrClockTryLock(void);
ORV_API int HrClockUnlock(void);
// 1: record read-only, 0: writable.
ORV_API void HrClockProtect(int readOnly);
// The record in use (tests and dumps); null before HrClockInit.
ORV_API const HrClockRecord* HrClockGetRecord(void);
