// Clock reads of the OS services: the performance clock, the high-resolution
// counter and wall clock, beside the plain vDSO clock read they stand on; the
// look at the holders of a removed segment beside many processes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "os/clock.h"
#include "os/ntport.h"
#include "os/shm.h"
#include "os/shmint.h"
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

// The look at who holds a removed segment (ShmSegmentHolders, what a refused
// process runs once per removed segment): every process's maps read, beside
// range(0) other processes (copies of this one, asleep) and one holder. The
// segment is the benchmark's own (private key), removed by it.
void BM_RemovedSegmentHoldersLook(benchmark::State& state) {
  std::vector<pid_t> sleepers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  const int id = shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600);
  const pid_t holder = id >= 0 ? fork() : -1;
  if (holder == 0) {
    shmat(id, nullptr, 0);
    for (;;) pause();
  }
  int pids[SHM_HOLDERS_NAMED];
  while (holder > 0 && ShmSegmentHolders(id, pids, SHM_HOLDERS_NAMED) == 0) usleep(1000);  // the holder attached
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  int found = 0;
  for (auto _ : state) found = ShmSegmentHolders(id, pids, SHM_HOLDERS_NAMED);
  state.counters["holders"] = found;
  if (holder > 0) sleepers.push_back(holder);
  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RemovedSegmentHoldersLook)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
