// Clock reads of the OS services: the performance clock, the high-resolution
// counter and wall clock, beside the plain vDSO clock read they stand on; the
// look at the holders of a removed segment beside many processes, and a
// refused request's looks beside another refused process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "os/thr.h"
#include "support/ipc_system.h"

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

// n processes that sleep until they are killed (endSleepers), copies of this
// one: the other processes of a busy host, whose maps a look reads.
std::vector<pid_t> forkSleepers(int64_t n) {
  std::vector<pid_t> pids;
  for (int64_t i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

// Kills and reaps the processes forked for a benchmark.
void endSleepers(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// The look at who holds a removed segment (ShmSegmentHolders, what a refused
// process runs once per removed segment): every process's maps read, beside
// range(0) other processes (copies of this one, asleep) and one holder. The
// segment is the benchmark's own (private key), removed by it.
void BM_RemovedSegmentHoldersLook(benchmark::State& state) {
  std::vector<pid_t> sleepers = forkSleepers(state.range(0));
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
  endSleepers(sleepers);
}
BENCHMARK(BM_RemovedSegmentHoldersLook)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A refused request's looks at who uses the removed table (what a process
// asks at each request while the table's segment and its admin table were
// removed under a holder: ShmRemovedInUse of both keys, the table's first)
// beside another
// refused process asking the same, and range(0) other processes (asleep),
// a request every 20 ms each. The holder's maps may not be read (another
// user's process, as the seam makes it), so only counts tell its use.
// Counters: the looks of a request that found the segments in use (2 of
// 2: a look that answers 0 lets a second table be made beside the holder);
// for the first request, which reads every process's maps once
// per segment, and for the later ones measured, the maps files opened per
// request (a look that must read them all again at every request shows as
// about twice range(0)) and the processor time of a request in ms; its
// ratio to the yardstick, one read of every process's maps
// (ShmSegmentHolders), measured in the same run. The segments are the
// benchmark's own, on its system number, removed by it.
pid_t hiddenHolder = 0;
int mapsOpens = 0;
int openHidingTheHolder(const char* path, int flags, mode_t mode) {
  if (strncmp(path, "/proc/", 6) == 0 && strstr(path, "maps") != nullptr && strncmp(path, "/proc/self/", 11) != 0) {
    ++mapsOpens;
    if (atol(path + 6) == static_cast<long>(hiddenHolder)) {
      errno = EACCES;
      return -1;
    }
  }
  return OsSysReal()->open(path, flags, mode);
}

double threadCpuMs() {
  struct timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The looks of one request, the table's first (its create), then the admin
// table's: how many of the two found the removed segment in use (2: the
// request is refused as it must be).
int refusedRequest() {
  ShmRemovedCopy copy{};
  const int table = ShmRemovedInUse(SHM_ENQ_TABLE_KEY, &copy);
  return table + ShmRemovedInUse(SHM_SEM_ADM_KEY, &copy);
}

void BM_RefusedRequestBesideAnotherRefused(benchmark::State& state) {
  const int nr = lktest::BenchSystemNumber();
  if (nr < 0) {
    state.SkipWithError("no system number of the benchmarks' range is free");
    return;
  }
  std::vector<pid_t> others = forkSleepers(state.range(0));
  // The table's segment and its admin table, held by a process of their
  // own, then removed.
  SHM_ADM_ENTRY table{}, admin{};
  const bool made = ShmCreateForSystem(nr, SHM_ENQ_TABLE_KEY, 1 << 16, SHM_FLAG_CREATE, &table) == SHM_OK &&
                    ShmCreateForSystem(nr, SHM_SEM_ADM_KEY, 1 << 12, SHM_FLAG_CREATE, &admin) == SHM_OK;
  hiddenHolder = made ? fork() : -1;
  if (hiddenHolder == 0) {
    for (;;) pause();
  }
  std::vector<int> ids;
  for (const SHM_ADM_ENTRY* e : {&table, &admin}) ids.push_back(static_cast<int>(e->mapping));
  if (made) {
    ShmDeleteEntry(&table);
    ShmDeleteEntry(&admin);
  }
  for (const int id : ids)
    if (made) shmctl(id, IPC_RMID, nullptr);
  OsSysOverride calls("the holder's maps hidden");
  calls->open = openHidingTheHolder;
  const pid_t neighbour = made ? fork() : -1;
  // Requests come now and then, as a process's do: a look that must read
  // every process's maps again makes a request last longer than the gap.
  constexpr useconds_t kGapUs = 20000;
  if (neighbour == 0) {
    for (;;) {
      refusedRequest();
      usleep(kGapUs);
    }
  }
  const double walkStart = threadCpuMs();
  int pids[SHM_HOLDERS_NAMED];
  for (int i = 0; i < 3 && made; ++i) ShmSegmentHolders(ids[0], pids, SHM_HOLDERS_NAMED);
  const double walkMs = (threadCpuMs() - walkStart) / 3;
  // The first request reads every process's maps (once per segment): said
  // apart; the requests measured are the later ones.
  mapsOpens = 0;
  const double firstStart = threadCpuMs();
  refusedRequest();
  state.counters["first_request_ms"] = threadCpuMs() - firstStart;
  state.counters["first_request_opens"] = mapsOpens;
  usleep(kGapUs);
  mapsOpens = 0;
  const double start = threadCpuMs();
  int64_t requests = 0, inUse = 0;
  for (auto _ : state) {
    inUse += refusedRequest();
    ++requests;
    state.PauseTiming();
    usleep(kGapUs);
    state.ResumeTiming();
  }
  const double requestMs = requests > 0 ? (threadCpuMs() - start) / static_cast<double>(requests) : 0;
  state.counters["opens_per_request"] = requests > 0 ? static_cast<double>(mapsOpens) / requests : 0;
  state.counters["request_ms"] = requestMs;
  state.counters["in_use_per_request"] = requests > 0 ? static_cast<double>(inUse) / requests : 0;
  state.counters["walk_ms"] = walkMs;
  state.counters["ratio_to_walk"] = walkMs > 0 ? requestMs / walkMs : 0;
  if (!made) state.SkipWithError("the segments could not be made");
  for (const pid_t pid : {neighbour, hiddenHolder})
    if (pid > 0) others.push_back(pid);
  endSleepers(others);
  lktest::RemoveOwnObjects(nr);
}
BENCHMARK(BM_RefusedRequestBesideAnotherRefused)->Arg(50)->Arg(2000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
