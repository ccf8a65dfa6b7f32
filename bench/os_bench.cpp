// Clock reads of the OS services: the performance clock, the high-resolution
// counter and wall clock, beside the plain vDSO clock read they stand on; the
// look at the holders of a removed segment beside many processes, a refused
// request's looks beside another refused process, and one ask of the
// removed-table guard beside many lasting looks of the removed table.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// What one run of BM_RemovedTableAskBesideLastingLooks found, written by
// its measuring process to the benchmark's.
constexpr int kLookingAsks = 5;
struct LookingAskRun {
  int status = -1;                    // 0 measured, 77 no IPC namespace, else where set-up failed
  int answers[kLookingAsks] = {};     // ShmRemovedInUse of each ask (0: served)
  double askMs[kLookingAsks] = {};    // the processor time of each ask
  double mapsMs[kLookingAsks] = {};   // and of the yardstick read right after it
  int processes = 0;                  // the maps files the yardstick read
};

// Detaches this process's mappings of every SysV segment (those attached
// before, perhaps another IPC namespace's, whose ids may be the new one's).
void detachSysV() {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return;
  std::vector<unsigned long> starts;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0)
    if (strstr(line, " /SYSV") != nullptr) starts.push_back(strtoul(line, nullptr, 16));
  free(line);
  fclose(f);
  for (const unsigned long a : starts) shmdt(reinterpret_cast<void*>(a));
}

// The yardstick: one plain read of every process's maps file, whole lines
// (what a walk of the guard reads at least): its processor time in ms, the
// files read in *files.
double readEveryMaps(int* files) {
  const double start = threadCpuMs();
  *files = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  char* line = nullptr;
  size_t cap = 0;
  while (const struct dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != 0 || pid <= 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/maps", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    size_t n = 0;
    while (getline(&line, &cap, f) > 0) n += line[0] != 0;
    benchmark::DoNotOptimize(n);
    fclose(f);
    ++*files;
  }
  free(line);
  closedir(proc);
  return threadCpuMs() - start;
}

// The measuring process, in an IPC namespace of its own: the table's segment
// made and held by a process of its own, `looks` processes that attach it
// read-only and stay (another system's look at every removed segment, as it
// lasts), the segment removed and its holder ended; then five asks, each
// as a new process's first (its verdicts forgotten), each followed by the
// yardstick, so that both meet the host as it is then.
LookingAskRun measureLookingAsk(int nr, int looks) {
  LookingAskRun run;
  if (unshare(CLONE_NEWIPC) != 0) {
    run.status = 77;
    return run;
  }
  detachSysV();
  ShmTestReset();
  ShmGuardTestReset();
  int up[2];
  if (pipe(up) != 0) return run;
  const pid_t holder = fork();
  if (holder == 0) {
    SHM_ADM_ENTRY table{};
    const int id = ShmCreateForSystem(nr, SHM_ENQ_TABLE_KEY, 1 << 16, SHM_FLAG_CREATE, &table) == SHM_OK
                       ? static_cast<int>(table.mapping)
                       : -1;
    if (write(up[1], &id, sizeof id) != sizeof id) _exit(1);
    for (;;) pause();
  }
  int id = -1;
  if (holder < 0 || read(up[0], &id, sizeof id) != sizeof id || id < 0) {
    run.status = 2;
    if (holder > 0) endSleepers({holder});
    return run;
  }
  std::vector<pid_t> lookers;
  for (int i = 0; i < looks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char c = shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1) ? 'x' : 'r';
      if (write(up[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    if (pid < 0) break;
    lookers.push_back(pid);
  }
  int attached = 0;
  for (char c = 0; attached < static_cast<int>(lookers.size()) && read(up[0], &c, 1) == 1 && c == 'r';) ++attached;
  close(up[0]);
  close(up[1]);
  shmctl(id, IPC_RMID, nullptr);
  endSleepers({holder});
  if (attached != looks) {
    run.status = 3;
  } else {
    for (int i = 0; i < kLookingAsks; ++i) {
      ShmGuardTestReset();
      ShmRemovedCopy copy{};
      const double start = threadCpuMs();
      run.answers[i] = ShmRemovedInUse(SHM_ENQ_TABLE_KEY, &copy);
      run.askMs[i] = threadCpuMs() - start;
      run.mapsMs[i] = readEveryMaps(&run.processes);
    }
    run.status = 0;
  }
  endSleepers(lookers);
  return run;
}

// One ask of the removed-table guard (ShmRemovedInUse, a new process's
// first) beside range(0) lasting read-only looks of the removed table whose
// holder ended, in an IPC namespace of its own (nothing else attaches or
// detaches the segment, so the first quiet round counts): the walk reads
// every process's maps and counts each look's memory once. Counters: the
// processor time of an ask (the median of five, also the time reported;
// the least and the most), the asks refused (0: each served, as it must be
// once the holder ended), and the ratio of an ask to the yardstick, one
// plain read of every process's maps file beside the same processes right
// after it (the median of the five ratios; a walk also reads each looker's
// smaps as far as the segment, so it costs two or three of them at least).
void BM_RemovedTableAskBesideLastingLooks(benchmark::State& state) {
  const int nr = lktest::BenchSystemNumber();
  if (nr < 0) {
    state.SkipWithError("no system number of the benchmarks' range is free");
    return;
  }
  int down[2];
  if (pipe(down) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t measurer = fork();
  if (measurer == 0) {
    close(down[0]);
    const LookingAskRun run = measureLookingAsk(nr, static_cast<int>(state.range(0)));
    _exit(write(down[1], &run, sizeof run) == sizeof run ? 0 : 1);
  }
  close(down[1]);
  LookingAskRun run;
  if (measurer < 0 || read(down[0], &run, sizeof run) != sizeof run) run.status = -1;
  close(down[0]);
  if (measurer > 0) waitpid(measurer, nullptr, 0);
  const auto median = [](const double* v) {
    double sorted[kLookingAsks];
    std::copy(v, v + kLookingAsks, sorted);
    std::sort(sorted, sorted + kLookingAsks);
    return sorted[kLookingAsks / 2];
  };
  double ratios[kLookingAsks] = {};
  int refused = 0;
  for (int i = 0; i < kLookingAsks; ++i) {
    ratios[i] = run.mapsMs[i] > 0 ? run.askMs[i] / run.mapsMs[i] : 0;
    refused += run.answers[i];
  }
  const double askMs = median(run.askMs);
  for (auto _ : state) state.SetIterationTime(askMs / 1e3);
  state.counters["ask_ms"] = askMs;
  state.counters["ask_ms_min"] = *std::min_element(run.askMs, run.askMs + kLookingAsks);
  state.counters["ask_ms_max"] = *std::max_element(run.askMs, run.askMs + kLookingAsks);
  state.counters["asks_refused"] = refused;
  state.counters["maps_read_ms"] = median(run.mapsMs);
  state.counters["processes"] = run.processes;
  state.counters["ratio_to_maps_read"] = median(ratios);
  if (run.status == 77) state.SkipWithError("no IPC namespace can be made here");
  else if (run.status != 0) state.SkipWithError(("not set up (" + std::to_string(run.status) + ")").c_str());
  lktest::RemoveOwnObjects(nr);
}
BENCHMARK(BM_RemovedTableAskBesideLastingLooks)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
