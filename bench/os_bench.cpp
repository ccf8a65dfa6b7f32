// Clock reads of the OS services: the performance clock, the high-resolution
// counter and wall clock, beside the plain vDSO clock read they stand on.
#include <benchmark/benchmark.h>
#include <time.h>

#include "os/clock.h"
#include "os/ntport.h"
#include "os/thr.h"

namespace {

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  struct timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_PfClock(benchmark::State& state) {
  (void)PfClock();  // source choice and calibration happen here
  for (auto _ : state) benchmark::DoNotOptimize(PfClock());
}
BENCHMARK(BM_PfClock);

void BM_PfHiResClock(benchmark::State& state) {
  (void)PfHiResClock();
  for (auto _ : state) benchmark::DoNotOptimize(PfHiResClock());
}
BENCHMARK(BM_PfHiResClock);

void BM_NTReadHiResClock(benchmark::State& state) {
  int64_t c = 0;
  NTReadHiResClock(&c);
  for (auto _ : state) {
    NTReadHiResClock(&c);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_NTReadHiResClock);

void BM_HrClockNow(benchmark::State& state) {
  HrTimeval tv;
  HrClockNow(&tv, nullptr);
  for (auto _ : state) {
    HrClockNow(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}
BENCHMARK(BM_HrClockNow);

void BM_PfGetTimeOfDay(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PfGetTimeOfDay());
}
BENCHMARK(BM_PfGetTimeOfDay);

void BM_ThrAtomicIncr(benchmark::State& state) {
  uint32_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ThrAtomicIncr(&counter));
}
BENCHMARK(BM_ThrAtomicIncr);

void BM_NtLocaltime(benchmark::State& state) {
  time_t t = time(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(NtLocaltime(&t));
}
BENCHMARK(BM_NtLocaltime);

}  // namespace

BENCHMARK_MAIN();
