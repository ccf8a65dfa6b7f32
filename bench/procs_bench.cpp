// Several processes on one lock table, beside the kernel's record locks, in
// one program and run (bench_procs). In every round, for 1, 2, 4 and 8
// processes, each pinned to its own vCPU (taskset-style, sched_setaffinity):
//   - the table: each process runs lock + release pairs (EnCcEnque2 '1', '2')
//     of its own owner on its own granule of the shared table of the LOCAL
//     location;
//   - fcntl: the same processes on the same vCPUs run fcntl(F_SETLK) lock +
//     unlock pairs on their own byte of one file.
// The figure is pairs per second of all processes together (wall time from
// the start signal to the last process's end; each process has made its
// owner and run a few pairs before). Which vCPUs a round uses
// rotates over the rounds, and the round records the placement: the
// ping-pong time between its pinned vCPUs (a cache line bounced between two
// processes, the median of the round trips of each pair, then the mean and
// the largest over the pairs), because whether two vCPUs share a cache moves
// the multi-process figures severalfold.
//
//   bench_procs [-r rounds] [-n pairs per process] [-p 1,2,4,8] [-c 4-7] [-s slices] [-j file.json]
//                    -c: the pool of vCPUs the rounds place the processes on
//                    (a list of numbers and ranges; default: all online)
//   bench_procs -l   the cache lines of the table segment one lock pair writes
//                    (under the table semaphore), by area
//
// The report: one line per round and process count (vCPUs, ping-pong, table
// and fcntl pairs/s, the ratios to one process of the same round and to
// fcntl with as many processes, the processes' voluntary waits per 1000
// pairs), then per process count and placement the medians. The shared table
// belongs to a system number of the benchmarks' range (see bench/README.md;
// ORVSYSTEM overrides); the objects the run made are removed at the end.
//
// With -s k the rounds measure each process count above one in k slices, a
// slice of one process alone before the first and after each (see
// measureSliced): the host's speed drifts within seconds, and the ratio to
// one process alone is then taken between neighbours in time. The slices
// show on stderr; a row's figures are the medians of its slices.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "locktab/journal.h"
#include "road_setup.h"

namespace {

double nowSec() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A page shared with the children of this process.
template <typename T>
T* sharedPage() {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  return new (p) T();
}

cpu_set_t g_all;  // the vCPUs this program may use, taken back after a ping-pong

// ---- placement: the ping-pong time between two vCPUs ----------------------------------------

struct alignas(64) PingLine {
  std::atomic<uint32_t> turn{0};
};

// Median nanoseconds of a round trip of one cache line between processes
// pinned to vCPUs a and b (batches of 100 round trips; a batch that a
// preemption stretched does not move the median). A busy machine ends the
// measure after 300 ms with the batches it has.
double pingPong(int a, int b) {
  constexpr int kBatches = 25, kTrips = 100;
  constexpr uint32_t kStop = ~0u;
  auto* line = sharedPage<PingLine>();
  pid_t kid = fork();
  if (kid == 0) {
    pin(b);
    for (uint32_t i = 0;; i++) {
      uint32_t v;
      while ((v = line->turn.load(std::memory_order_acquire)) != 2 * i + 1 && v != kStop) __builtin_ia32_pause();
      if (v == kStop) _exit(0);
      line->turn.store(2 * i + 2, std::memory_order_release);
    }
  }
  pin(a);
  std::vector<double> t;
  uint32_t v = 0;
  const double end = nowSec() + 0.3;
  for (int k = 0; k < kBatches && (k < 3 || nowSec() < end); k++) {
    double t0 = nowSec();
    for (int i = 0; i < kTrips; i++) {
      line->turn.store(++v, std::memory_order_release);
      ++v;
      while (line->turn.load(std::memory_order_acquire) != v) __builtin_ia32_pause();
    }
    t.push_back((nowSec() - t0) * 1e9 / kTrips);
  }
  line->turn.store(kStop, std::memory_order_release);
  waitpid(kid, nullptr, 0);
  munmap(line, 4096);
  sched_setaffinity(0, sizeof g_all, &g_all);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Placement {
  double mean = 0, max = 0;  // ns, over the pairs of the vCPUs
};

// Processes that share a vCPU take turns on it, so only distinct vCPUs are
// timed against each other.
Placement placementOf(std::vector<int> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  Placement p;
  int n = 0;
  for (size_t i = 0; i < cpus.size(); i++)
    for (size_t j = i + 1; j < cpus.size(); j++) {
      double t = pingPong(cpus[i], cpus[j]);
      p.mean += t;
      p.max = std::max(p.max, t);
      ++n;
    }
  if (n > 0) p.mean /= n;
  return p;
}

// The vCPUs of n processes in round r, taken from the pool: the placements
// rotate so that the rounds meet neighbouring and distant vCPUs alike.
std::vector<int> cpusOf(int n, int round, const std::vector<int>& pool) {
  const int ncpu = int(pool.size());
  std::vector<int> c;
  if (n >= ncpu) {
    for (int i = 0; i < n; i++) c.push_back(pool[i % ncpu]);
    return c;
  }
  const int stride = (round % 2 == 0 || n * 2 > ncpu) ? 1 : ncpu / n;
  const int base = (round / 2) * n % ncpu;
  for (int i = 0; i < n; i++) c.push_back(pool[(base + i * stride) % ncpu]);
  return c;
}

// A vCPU list such as "4-7" or "0,2,4-5": the numbers, or empty when the
// text is not such a list.
std::vector<int> cpuList(const char* s) {
  std::vector<int> c;
  while (*s != 0) {
    char* e = nullptr;
    const long lo = strtol(s, &e, 10);
    long hi = lo;
    if (e == s || lo < 0) return {};
    if (*e == '-') {
      s = e + 1;
      hi = strtol(s, &e, 10);
      if (e == s || hi < lo) return {};
    }
    for (long k = lo; k <= hi && k < CPU_SETSIZE; k++) c.push_back(int(k));
    if (*e == ',') ++e;
    else if (*e != 0) return {};
    s = e;
  }
  return c;
}

// ---- n pinned processes at once ---------------------------------------------------------------

struct Start {
  std::atomic<int> ready{0};
  std::atomic<int> go{0};
  double t0 = 0;
  double end[64] = {};
};

struct Result {
  double pairsPerSec = 0;
  double waitsPer1k = 0;  // voluntary switches of the processes
  bool ok = false;
};

// Runs n processes, process p pinned to cpus[p]: each makes its work with
// make(p) and runs a few pairs of it before all start at one signal, so
// that the timed part holds neither the process's set-up nor its first
// touches of its pages. Pairs per second of all together.
template <typename Make>
Result runPinned(const std::vector<int>& cpus, long pairs, Make make) {
  constexpr long kWarmPairs = 100;
  auto* st = sharedPage<Start>();
  const int n = int(cpus.size());
  std::vector<pid_t> kids;
  for (int p = 0; p < n; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = pin(cpus[p]);
      auto work = make(p);
      ok = work(kWarmPairs) && ok;
      st->ready.fetch_add(1);
      while (st->go.load(std::memory_order_acquire) == 0) sched_yield();
      ok = work(pairs) && ok;
      st->end[p] = nowSec();
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  while (st->ready.load() < n) usleep(100);
  st->t0 = nowSec();
  st->go.store(1, std::memory_order_release);
  Result r;
  r.ok = true;
  long nvcsw = 0;
  for (pid_t k : kids) {
    int s = 0;
    rusage u{};
    wait4(k, &s, 0, &u);
    r.ok = r.ok && WIFEXITED(s) && WEXITSTATUS(s) == 0;
    nvcsw += u.ru_nvcsw;
  }
  double last = 0;
  for (int p = 0; p < n; p++) last = std::max(last, st->end[p]);
  r.pairsPerSec = double(n) * double(pairs) / (last - st->t0);
  r.waitsPer1k = double(nvcsw) * 1000 / (double(n) * double(pairs));
  munmap(st, 4096);
  return r;
}

Result tableRun(const std::vector<int>& cpus, long pairs) {
  return runPinned(cpus, pairs, [](int p) {
    const std::string k = std::to_string(p);
    auto o = std::make_shared<roadsetup::RoadOwner>(std::string("PROC").append(k), std::string("KEY-PROC").append(k));
    return [o](long n) {
      for (long i = 0; i < n; i++)
        if (o->pair() != 0) return false;
      return true;
    };
  });
}

Result fcntlRun(const std::vector<int>& cpus, long pairs, int fd) {
  return runPinned(cpus, pairs, [fd](int p) {
    return [fd, p](long n) {
      for (long i = 0; i < n; i++)
        if (!roadsetup::fcntlPair(fd, p)) return false;
      return true;
    };
  });
}

// ---- the shared lines a lock pair writes ------------------------------------------------------
// The segment is made read-only; every store into it faults once, its line
// is noted, and the store is let through by single-stepping it (the way the
// crash tests stop a process at each store). A line counts once however
// often the pair writes it.

constexpr int kMaxLines = 4096;
uintptr_t segLo = 0, segHi = 0;
uintptr_t storedLine[kMaxLines];
int storedLines = 0, stores = 0;
uintptr_t openPage = 0;

void onStore(int, siginfo_t* si, void* ctx) {
  auto a = reinterpret_cast<uintptr_t>(si->si_addr);
  if (a < segLo || a >= segHi) {
    signal(SIGSEGV, SIG_DFL);  // a real fault
    return;
  }
  ++stores;
  bool seen = false;
  for (int i = 0; i < storedLines && !seen; i++) seen = storedLine[i] == (a >> 6);
  if (!seen && storedLines < kMaxLines) storedLine[storedLines++] = a >> 6;
  openPage = a & ~uintptr_t(4095);
  mprotect(reinterpret_cast<void*>(openPage), 4096, PROT_READ | PROT_WRITE);
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after this store
}

void onStep(int, siginfo_t*, void* ctx) {
  mprotect(reinterpret_cast<void*>(openPage), 4096, PROT_READ);
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
}

// The area of the segment a line lies in.
const char* areaOf(uintptr_t line) {
  const uintptr_t a = line << 6, base = reinterpret_cast<uintptr_t>(EnqAdm);
  auto in = [a](const void* lo, size_t len) {
    return a >= reinterpret_cast<uintptr_t>(lo) && a < reinterpret_cast<uintptr_t>(lo) + len;
  };
  if (in(EnqAdm, sizeof(EnqAdmin))) return "header";
  if (in(ArgTable, size_t(EnqMaxArgs) * ENQ_ARG_IDX_SIZE)) return "argument records";
  if (in(UserTable, size_t(EnqMaxUsers) * ENQ_USER_REC_STRIDE)) return "owner records";
  if (in(EntryTable, size_t(EnqMaxEntries) * ENQ_ENTRY_STRIDE)) return "entries";
  if (EnqAdm->JournalOfs != 0 && a >= base + EnqAdm->JournalOfs) {
    const auto* head = reinterpret_cast<const EnqJournalHead*>(base + EnqAdm->JournalOfs);
    const uintptr_t logs = base + EnqAdm->JournalOfs + head->LogOfs;
    const uintptr_t shares = base + EnqAdm->JournalOfs + head->StatOfs + offsetof(EnqStatBase, Share);
    // The logs and the statistics shares are the processes' own: each
    // writes its own lines there.
    if (a >= logs && a < logs + ENQ_JNL_LOGS * sizeof(EnqJournalLog)) return "journal: own log";
    if (a >= shares && a < shares + sizeof(EnqStatBase::Share)) return "statistics: own share";
    return "journal: head, images";
  }
  if (HashBase != nullptr && a >= reinterpret_cast<uintptr_t>(HashBase)) return "index (FI area)";
  return "other";
}

// Counts the lines of the segment that one lock pair (after a first one)
// stores into, by area; a second owner's lock on another granule stays in
// the table meanwhile, as in the multi-process runs.
int countLines() {
  if (!roadsetup::roadReady()) return 1;
  roadsetup::RoadOwner other("OTHER", "KEY-OTHER"), o("LINES", "KEY-LINES");
  if (other.op(u'1') != 0 || o.pair() != 0) return 1;
  segLo = reinterpret_cast<uintptr_t>(EnqAdm) & ~uintptr_t(4095);
  size_t len = EnqAdm->TableSize;
  if (EnqAdm->JournalOfs != 0) len = std::max<size_t>(len, size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize);
  segHi = (reinterpret_cast<uintptr_t>(EnqAdm) + len + 4095) & ~uintptr_t(4095);
  struct sigaction sa {}, oldSegv{}, oldTrap{};
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = onStore;
  sigaction(SIGSEGV, &sa, &oldSegv);
  sa.sa_sigaction = onStep;
  sigaction(SIGTRAP, &sa, &oldTrap);
  int rc[2];
  mprotect(reinterpret_cast<void*>(segLo), segHi - segLo, PROT_READ);
  rc[0] = o.op(u'1');
  const int lockLines = storedLines, lockStores = stores;
  rc[1] = o.op(u'2');
  mprotect(reinterpret_cast<void*>(segLo), segHi - segLo, PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &oldSegv, nullptr);
  sigaction(SIGTRAP, &oldTrap, nullptr);
  other.op(u'2');
  std::map<std::string, int> byArea;
  for (int i = 0; i < storedLines; i++) byArea[areaOf(storedLine[i])]++;
  printf("one lock pair (lock %d, release %d): %d lines of the table segment written (%d stores); "
         "the lock alone: %d lines (%d stores)\n",
         rc[0], rc[1], storedLines, stores, lockLines, lockStores);
  for (const auto& [area, n] : byArea) printf("  %-18s %d\n", area.c_str(), n);
  // Which lines of the header and of the index area: their byte offsets
  // from the start of each.
  auto offsetsOf = [&](const char* area, const char* label, uintptr_t base) {
    std::vector<intptr_t> at;
    for (int i = 0; i < storedLines; i++)
      if (std::string(areaOf(storedLine[i])) == area) at.push_back(intptr_t((storedLine[i] << 6) - base));
    std::sort(at.begin(), at.end());
    printf("  %s lines at offsets:", label);
    for (intptr_t o : at) printf(" %zd", ssize_t(o));
    printf("\n");
  };
  offsetsOf("header", "header", reinterpret_cast<uintptr_t>(EnqAdm));
  offsetsOf("index (FI area)", "index", reinterpret_cast<uintptr_t>(HashBase));
  roadsetup::roadCleanUp();
  return rc[0] == 0 && rc[1] == 0 ? 0 : 1;
}

// ---- the report ---------------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Row {
  int round, n;
  std::vector<int> cpus;
  Placement place;
  Result table, fcntl;
  double alone = 0;  // table pairs/s of one process in this round
  double vsAlone = 0, vsFcntl = 0;  // the ratios of the table figure to its yardsticks
  int slices = 0;                   // 0: measured whole (see measureSliced)
};

// The figures of process count n on the row's vCPUs in k slices (k >= 1) of
// `pairs` / k pairs per process, one process alone on the first of the vCPUs
// before the first and after every slice: alone, table and fcntl together,
// alone, ..., alone. A slice's ratio to one process alone is taken against
// the mean of its two neighbouring alone slices, so that a host whose speed
// drifts within the round moves figure and yardstick alike; the row's
// figures are the medians over the slices.
void measureSliced(Row& r, int k, long pairs, int fd) {
  const long each = std::max(1L, pairs / k);
  const std::vector<int> first{r.cpus[0]};
  Result a = tableRun(first, each);
  std::vector<double> alone{a.pairsPerSec}, table, fcntl, vsAlone, vsFcntl;
  r.table.ok = a.ok;
  r.fcntl.ok = true;
  for (int i = 0; i < k; i++) {
    Result t, f;
    if ((r.round + i) % 2) {
      t = tableRun(r.cpus, each);
      f = fcntlRun(r.cpus, each, fd);
    } else {
      f = fcntlRun(r.cpus, each, fd);
      t = tableRun(r.cpus, each);
    }
    a = tableRun(first, each);
    alone.push_back(a.pairsPerSec);
    r.table.ok = r.table.ok && t.ok && a.ok;
    r.fcntl.ok = r.fcntl.ok && f.ok;
    r.table.waitsPer1k += t.waitsPer1k / k;
    table.push_back(t.pairsPerSec);
    fcntl.push_back(f.pairsPerSec);
    vsAlone.push_back(t.pairsPerSec * 2 / (alone[i] + alone[i + 1]));
    vsFcntl.push_back(t.pairsPerSec / f.pairsPerSec);
    fprintf(stderr, "  %d processes, slice %d: alone %.0f / %.0f, table %.0f, fcntl %.0f: /alone %.2f /fcntl %.2f\n",
            r.n, i + 1, alone[i], alone[i + 1], t.pairsPerSec, f.pairsPerSec, vsAlone.back(), vsFcntl.back());
  }
  r.table.pairsPerSec = median(table);
  r.fcntl.pairsPerSec = median(fcntl);
  r.alone = median(alone);
  r.vsAlone = median(vsAlone);
  r.vsFcntl = median(vsFcntl);
  r.slices = k;
}

std::string cpuText(const std::vector<int>& c) {
  std::string s;
  for (int x : c) s.append(s.empty() ? "" : ",").append(std::to_string(x));
  return s;
}

// A placement class by its mean ping-pong time, in steps of 50 ns, so that
// rounds on vCPUs of one kind fall together.
std::string classOf(const Row& r) {
  if (r.n == 1) return "-";
  int lo = int(r.place.mean / 50) * 50;
  return std::to_string(lo) + "-" + std::to_string(lo + 50) + " ns";
}

void report(const std::vector<Row>& rows, FILE* json) {
  printf("\n%-5s %-3s %-16s %-13s %12s %12s %8s %8s %8s\n", "round", "n", "vCPUs", "ping-pong ns", "table p/s",
         "fcntl p/s", "/alone", "/fcntl", "waits/1k");
  for (const Row& r : rows)
    printf("%-5d %-3d %-16s %5.0f / %5.0f %12.0f %12.0f %8.2f %8.2f %8.1f\n", r.round, r.n, cpuText(r.cpus).c_str(),
           r.place.mean, r.place.max, r.table.pairsPerSec, r.fcntl.pairsPerSec, r.vsAlone, r.vsFcntl,
           r.table.waitsPer1k);
  // Medians per process count and placement class.
  std::map<std::pair<int, std::string>, std::vector<const Row*>> groups;
  for (const Row& r : rows) groups[{r.n, classOf(r)}].push_back(&r);
  printf("\nmedians per process count and placement (mean ping-pong between the pinned vCPUs)\n");
  printf("%-3s %-14s %6s %12s %12s %8s %8s   targets: n>1 /alone >= 0.7, n=4 /fcntl >= 0.6\n", "n", "placement",
         "rounds", "table p/s", "fcntl p/s", "/alone", "/fcntl");
  for (const auto& [key, g] : groups) {
    std::vector<double> t, f, a, q;
    for (const Row* r : g) {
      t.push_back(r->table.pairsPerSec);
      f.push_back(r->fcntl.pairsPerSec);
      a.push_back(r->vsAlone);
      q.push_back(r->vsFcntl);
    }
    printf("%-3d %-14s %6zu %12.0f %12.0f %8.2f %8.2f\n", key.first, key.second.c_str(), g.size(), median(t),
           median(f), median(a), median(q));
  }
  if (json == nullptr) return;
  fprintf(json, "{\"rows\": [\n");
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    fprintf(json,
            "  {\"round\": %d, \"n\": %d, \"cpus\": \"%s\", \"pingpong_mean_ns\": %.1f, \"pingpong_max_ns\": %.1f, "
            "\"table_pairs_per_s\": %.0f, \"fcntl_pairs_per_s\": %.0f, \"alone_pairs_per_s\": %.0f, "
            "\"table_waits_per_1k\": %.2f, \"vs_alone\": %.3f, \"vs_fcntl\": %.3f, \"slices\": %d, \"ok\": %s}%s\n",
            r.round, r.n, cpuText(r.cpus).c_str(), r.place.mean, r.place.max, r.table.pairsPerSec,
            r.fcntl.pairsPerSec, r.alone, r.table.waitsPer1k, r.vsAlone, r.vsFcntl, r.slices,
            r.table.ok && r.fcntl.ok ? "true" : "false",
            i + 1 < rows.size() ? "," : "");
  }
  fprintf(json, "]}\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, slices = 0;
  long pairs = 100000;
  std::vector<int> counts{1, 2, 4, 8};
  const char* jsonPath = nullptr;
  std::vector<int> pool;
  for (int opt; (opt = getopt(argc, argv, "r:n:p:c:j:s:l")) != -1;) {
    switch (opt) {
      case 'l': return countLines();
      case 'r': rounds = atoi(optarg); break;
      case 'n': pairs = atol(optarg); break;
      case 'p':
        counts.clear();
        for (char* s = optarg; *s != 0;) {
          counts.push_back(int(strtol(s, &s, 10)));
          if (*s == ',') ++s;
        }
        break;
      case 'c':
        pool = cpuList(optarg);
        if (pool.empty()) {
          fprintf(stderr, "bad vCPU list: %s\n", optarg);
          return 2;
        }
        break;
      case 'j': jsonPath = optarg; break;
      case 's': slices = atoi(optarg); break;
      default:
        fprintf(stderr, "usage: %s [-r rounds] [-n pairs] [-p 1,2,4,8] [-c 4-7] [-s slices] [-j file.json] | -l\n", argv[0]);
        return 2;
    }
  }
  if (!roadsetup::roadReady()) {
    fprintf(stderr, "no table\n");
    return 1;
  }
  if (pool.empty())
    for (int k = 0; k < int(sysconf(_SC_NPROCESSORS_ONLN)); k++) pool.push_back(k);
  sched_getaffinity(0, sizeof g_all, &g_all);
  char path[] = "/tmp/lkprocsXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  std::vector<Row> rows;
  bool ok = true;
  for (int round = 1; round <= rounds; round++) {
    double load[3] = {};
    getloadavg(load, 3);
    fprintf(stderr, "round %d (load %.2f %.2f %.2f)\n", round, load[0], load[1], load[2]);
    double alone = 0;
    for (int n : counts) {
      Row r{round, n, cpusOf(n, round - 1, pool), {}, {}, {}};
      r.place = placementOf(r.cpus);
      if (slices > 0 && n > 1) {
        measureSliced(r, slices, pairs, fd);
        ok = ok && r.table.ok && r.fcntl.ok;
        rows.push_back(r);
        continue;
      }
      // The two kinds alternate which goes first, so neither always meets a
      // machine warmed (or heated) by the other.
      if (round % 2) {
        r.table = tableRun(r.cpus, pairs);
        r.fcntl = fcntlRun(r.cpus, pairs, fd);
      } else {
        r.fcntl = fcntlRun(r.cpus, pairs, fd);
        r.table = tableRun(r.cpus, pairs);
      }
      if (n == 1) alone = r.table.pairsPerSec;
      r.alone = alone > 0 ? alone : r.table.pairsPerSec;
      r.vsAlone = r.table.pairsPerSec / r.alone;
      r.vsFcntl = r.table.pairsPerSec / r.fcntl.pairsPerSec;
      ok = ok && r.table.ok && r.fcntl.ok;
      rows.push_back(r);
    }
  }
  close(fd);
  FILE* json = jsonPath != nullptr ? fopen(jsonPath, "w") : nullptr;
  report(rows, json);
  if (json != nullptr) fclose(json);
  roadsetup::roadCleanUp();
  if (!ok) fprintf(stderr, "a process failed\n");
  return ok ? 0 : 1;
}
