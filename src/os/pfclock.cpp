// The performance clock: PfClock, PfStatClock and the run-time clock, each a
// slot that holds its source (time of day or the high-resolution counter),
// chosen from the environment on its first read; the calibration that
// measures what one read costs; and the statistics stubs.
//
// Stamps are unsigned 32-bit microseconds that wrap; PfClockMax is the
// largest stamp. It holds 0xFFFFFFFF from the start, so that a duration
// across the wrap is exact even before the first calibration.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "os/ntport.h"
#include "os/osint.h"

uint32_t PfClockMax = 0xFFFFFFFFu;
int32_t PfStatActive = 0;

namespace {

PfClockFunc gMainSlot = nullptr;
// True while the main slot holds the high-resolution source and the counter
// runs at 10 MHz: PfClock may then read CLOCK_MONOTONIC straight away. Set by
// a read on the slot road, cleared whenever the main slot changes.
std::atomic<bool> gMainDirect{false};
PfClockFunc gStatSlot = nullptr;
PfClockFunc gRunSlot = nullptr;

// Calibration record.
int32_t gCalibrated = 0;
uint32_t gResolution = 10;   // tenths of a microsecond
uint32_t gOverhead = 0;      // tenths of a microsecond
uint32_t gDivisor = 1;
uint32_t gOverheadUs = 0;

// High-resolution source: 1 untouched, 0 once the first read has begun.
std::atomic<int32_t> gHiResFirst{1};
// frequency / 1000, 0 until the first read has read the frequency.
std::atomic<int64_t> gFreqK{0};
uint32_t gHiResWrap = 0;

uint32_t gLastRuntime = 0;

struct PfStatRecordData {
  uint8_t bytes[256];
} gStatRecord;

const uint32_t kTimeOfDayWrap = 4294;

// The first high-resolution read: frequency first, so that no conversion
// divides by an unknown frequency; then the calibration, whose own reads take
// the plain path. Concurrent first readers wait for the frequency.
int64_t hiResFirstRead() {
  int32_t expected = 1;
  if (gHiResFirst.compare_exchange_strong(expected, 0)) {
    int64_t freq = 0;
    NTQueryPerfFreq(&freq);
    int64_t k = freq / 1000;
    gFreqK.store(k > 0 ? k : 1, std::memory_order_release);
    if (!gCalibrated) PfClockInit();
    gDivisor = 1;
    gOverheadUs = 0;
    gHiResWrap = kTimeOfDayWrap;
  }
  int64_t k;
  while ((k = gFreqK.load(std::memory_order_acquire)) == 0) sched_yield();
  return k;
}

PfClockFunc sourceOf(int32_t type) {
  if (type == PF_CLOCK_GETTIMEOFDAY) return PfGetTimeOfDay;
  if (type == PF_CLOCK_HIRES) return PfHiResClock;
  return nullptr;
}

PfClockFunc chooseSlot(PfClockFunc* slot, const char16_t* envName) {
  PfClockFunc f = PfClockFromEnv(envName);
  *slot = f;
  return f;
}

}  // namespace

PfClockFunc PfClockFromEnv(const ORV_UTF16* envName) {
  std::string name = osint::ToUtf8(envName);
  const char* value = getenv(name.c_str());
  if (!value) return PfHiResClock;
  std::u16string v = osint::FromUtf8(value);
  if (osint::U16Equal(v.c_str(), u"gettimeofday")) return PfGetTimeOfDay;
  if (osint::U16Equal(v.c_str(), u"orv_clock")) return PfHiResClock;
  fprintf(stderr, "*** ERROR => bad %s variable >%s<\n", name.c_str(), value);
  fflush(stderr);
  return PfHiResClock;
}

namespace {

// The high-resolution source. On the usual road (counter on CLOCK_MONOTONIC
// at 10 MHz, real system calls) the stamp comes straight from the clock:
// counter * 1000 / 10000 is the counter / 10, i.e. whole microseconds.
inline uint32_t hiResNow() {
  int64_t k = gFreqK.load(std::memory_order_acquire);
  if (__builtin_expect(k == 0, 0)) k = hiResFirstRead();
  uint32_t us;
  if (__builtin_expect(k == 10000, 1) && osint::QpcMicros(&us)) return us;
  int64_t count = 0;
  NTReadHiResClock(&count);
  return static_cast<uint32_t>(count * 1000 / k);
}

}  // namespace

namespace {

// The main clock through its slot (first read, other sources, a test's reader
// or system-call table); notes whether the next reads may go the direct road.
__attribute__((noinline)) uint32_t mainClockBySlot() {
  PfClockFunc f = gMainSlot;
  if (__builtin_expect(!f, 0)) f = chooseSlot(&gMainSlot, u"PFCLOCK");
  if (f != PfHiResClock) return f();
  uint32_t us = hiResNow();
  gMainDirect.store(gMainSlot == PfHiResClock && gFreqK.load(std::memory_order_acquire) == 10000,
                    std::memory_order_relaxed);
  return us;
}

}  // namespace

// The usual road is a flag, the two checks of QpcMicros and the clock read:
// every lock operation reads this clock a dozen times.
uint32_t PfClock(void) {
  uint32_t us;
  if (__builtin_expect(gMainDirect.load(std::memory_order_relaxed), 1) && osint::QpcMicros(&us)) return us;
  return mainClockBySlot();
}

uint32_t PfStatClock(void) {
  PfClockFunc f = gStatSlot;
  if (!f) f = chooseSlot(&gStatSlot, u"PFSTATCLOCK");
  return f();
}

uint32_t PfRuntimeClock(int32_t selector) {
  if (!gRunSlot) chooseSlot(&gRunSlot, u"PFCLOCK");
  switch (selector) {
    case 0: return gRunSlot();
    case 1: return PfGetTimeOfDay();
    case 2: return PfHiResClock();
    default: return 0;
  }
}

uint32_t PfGetTimeOfDay(void) {
  NtTimeval tv;
  NtGettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_sec) * 1000000u + static_cast<uint32_t>(tv.tv_usec);
}

uint32_t PfHiResClock(void) { return hiResNow(); }

uint32_t PfGetTimeval(uint32_t* sec, uint32_t* usec) {
  NtTimeval tv;
  NtGettimeofday(&tv, nullptr);
  if (sec) *sec = static_cast<uint32_t>(tv.tv_sec);
  if (usec) *usec = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_usec);
}

uint64_t PfHiResClockNs(void) { return static_cast<uint64_t>(PfHiResClock()) * 1000; }

uint32_t PfClockDiff(uint32_t a, uint32_t b) { return b >= a ? b - a : PfClockMax - a + b + 1; }

int PfRuntimeClockDelta(int32_t selector, uint32_t* last, uint32_t* result) {
  uint32_t* lastStamp = last ? last : &gLastRuntime;
  uint32_t now = PfRuntimeClock(selector);
  uint32_t d = (*lastStamp == 0) ? 0 : PfClockDiff(*lastStamp, now);
  if (result) *result = d;
  *lastStamp = now;
  return 0;
}

int PfRuntimeClockLap(int32_t selector, uint32_t* result) {
  return PfRuntimeClockDelta(selector, nullptr, result);
}

uint32_t PfTimevalDiff(const PfTimeval* a, const PfTimeval* b) {
  uint32_t sec = b->sec - a->sec;
  uint32_t usec;
  if (a->usec > b->usec) {
    sec -= 1;
    usec = b->usec + 1000000u - a->usec;
  } else {
    usec = b->usec - a->usec;
  }
  return sec * 1000000u + usec;
}

uint32_t PfBusyWait(uint32_t us) {
  PfTimeval start, now;
  PfGetTimeval(&start.sec, &start.usec);
  for (;;) {
    PfGetTimeval(&now.sec, &now.usec);
    uint32_t d = PfTimevalDiff(&start, &now);
    if (d > us) return d;
  }
}

int PfSetClock(int32_t type) {
  if (PfClockFunc f = sourceOf(type)) {
    gMainDirect.store(false, std::memory_order_relaxed);
    gMainSlot = f;
  }
  return 0;
}

int PfSetStatisticClock(int32_t type) {
  if (PfClockFunc f = sourceOf(type)) gStatSlot = f;
  return 0;
}

int PfSetRuntimeClock(int32_t type) {
  if (PfClockFunc f = sourceOf(type == 0 ? PF_CLOCK_HIRES : type)) gRunSlot = f;
  return 0;
}

int PfGetStatisticClockType(void) { return gStatSlot == PfHiResClock ? 2 : 1; }
int PfGetRuntimeClockType(void) { return gRunSlot == PfHiResClock ? 2 : 1; }
PfClockFunc PfGetHiResClockFunction(void) { return PfHiResClock; }

uint32_t PfClockCalibrate(void) {
  uint32_t best = 0x80000000u;
  for (int pass = 0; pass < 200; ++pass) {
    uint32_t first = PfClock();
    for (int i = 0; i < 19; ++i) (void)PfClock();
    uint32_t last = PfClock();
    uint32_t d = PfClockDiff(first, last);
    if (d < 160 && d < best) best = d;
  }
  return best <= 160 ? best / 2 : 0;
}

int PfClockInit(void) {
  gResolution = 10;
  gCalibrated = 1;
  gOverhead = PfClockCalibrate();
  PfClockMax = 0xFFFFFFFFu / gDivisor;
  uint32_t div = (gResolution + 5) / 10;
  gDivisor = div ? div : 1;
  gOverheadUs = (gOverhead + 5) / 10;
  return 0;
}

int PfCalibrateClock(uint32_t* resolution, uint32_t* overhead) {
  gCalibrated = 1;
  if (resolution) *resolution = 10;
  uint32_t o = PfClockCalibrate();
  if (overhead) *overhead = o;
  PfClockMax = 0xFFFFFFFFu / gDivisor;
  return 0;
}

int PfGetClockParams(uint32_t* resolution, uint32_t* overhead) {
  if (resolution) *resolution = gResolution;
  if (overhead) *overhead = gOverhead;
  return 0;
}

int PfSetClockParams(uint32_t resolution, uint32_t overhead) {
  gResolution = resolution;
  gOverhead = overhead;
  gCalibrated = 1;
  uint32_t div = (resolution + 5) / 10;
  gDivisor = div ? div : 1;
  gOverheadUs = (overhead + 5) / 10;
  return 0;
}

static void ensureCalibrated() {
  if (!gCalibrated) PfClockInit();
}

uint32_t PfGetClockResolution(void) {
  ensureCalibrated();
  return gResolution;
}
uint32_t PfGetClockResolutionUs(void) {
  ensureCalibrated();
  return (gResolution + 5) / 10;
}
uint32_t PfGetClockOverhead(void) {
  ensureCalibrated();
  return gOverhead;
}
uint32_t PfGetClockOverheadUs(void) {
  ensureCalibrated();
  return (gOverhead + 5) / 10;
}
int PfGetClockInfoUs(uint32_t* resolution, uint32_t* overhead) {
  ensureCalibrated();
  if (resolution) *resolution = (gResolution + 5) / 10;
  if (overhead) *overhead = (gOverhead + 5) / 10;
  return 0;
}

uint32_t PfGetDefaultResolution(void) { return 10; }
uint32_t PfClockTicksPerMs(void) {
  return static_cast<uint32_t>(1.0 / static_cast<double>(gDivisor) * 1000.0);
}
uint32_t PfTimeOfDayWrapSeconds(void) { return kTimeOfDayWrap; }
uint32_t PfHiResClockWrapSeconds(void) {
  (void)PfHiResClock();
  return gHiResWrap;
}
uint32_t PfGetHiResClockWrapSeconds(void) { return PfHiResClockWrapSeconds(); }
uint32_t PfClockWrapSeconds(int32_t type) {
  if (type == PF_CLOCK_GETTIMEOFDAY) return kTimeOfDayWrap;
  if (type == PF_CLOCK_HIRES) return PfHiResClockWrapSeconds();
  return 0;
}
int PfClockStub(void) { return 0; }

void PfStatStubBegin(void) {}
void PfStatStubEnd(void) {}
int PfStatStubInt(...) { return 0; }
bool PfStatStubBool(...) { return false; }
int PfStatStubNeg(...) { return -1; }
void PfStatStubVoid(...) {}
void* PfStatRecord(void) { return &gStatRecord; }
