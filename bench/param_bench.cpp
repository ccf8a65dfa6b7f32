// Profile parameters: completing the table (built-in defaults, a 500-line
// "DEFAULT.PFL" and a 500-line instance profile) and reading one parameter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/param_int.h"

namespace {

// Copies the host name into buf, at most units - 1 units; "benchhost" matches the suffix of the
// instance profile file that Files writes.
int host(ORV_UTF16* buf, size_t units) {
  strncpy_sU16(buf, units, u"benchhost", units - 1);
  return 0;
}
int no_transport(ORV_UTF16*, const ORV_UTF16*) { return 0; }
long mem() { return 8192; }
int cpus() { return 8; }

// Builds a temporary profile tree for one process and removes it in the destructor. Each
// bench/default_i line refers to bench/inst_i through $(...), so completing the table has 500
// references to resolve across the two files.
struct Files {
  std::string root, instance;
  Files() {
    // The process id keeps concurrent runs from sharing a directory.
    root = std::filesystem::temp_directory_path().string() + "/lk_param_bench_" + std::to_string(getpid());
    std::string prof = root + "/orvmnt/BEN/SYS/profile";
    std::filesystem::create_directories(prof);
    std::ofstream d(prof + "/DEFAULT.PFL");
    for (int i = 0; i < 500; i++) {
      if (i % 50 == 0) d << "# section " << i << "\n";
      d << "bench/default_" << i << " = value $(bench/inst_" << i << ") of " << i << "\n";
    }
    instance = root + "/BEN_D00_benchhost";
    std::ofstream p(instance);
    for (int i = 0; i < 500; i++) p << "bench/inst_" << i << " = " << i << " $(ORVSYSTEMNAME)\n";
  }
  ~Files() { std::filesystem::remove_all(root); }
};

// Resets the table and installs the seams before orvargv, so every timed iteration starts from the
// same empty state.
void Start(const Files& f) {
  orvparam::reset_for_test();
  orvparam::g_seams = {host, no_transport, mem, cpus};
  orvparam_quiet();
  std::u16string a0 = u"bench", gh, nm = u"SYSNAME=BEN", pf;
  // substr(1) drops the root's leading slash, e.g. "/tmp/lk_param_bench_42" becomes
  // "tmp/lk_param_bench_42".
  std::string g = "ORVGLOBALHOST=" + f.root.substr(1), p = "pf=" + f.instance;
  // Widens each byte to one UTF-16 unit.
  gh.assign(g.begin(), g.end());
  pf.assign(p.begin(), p.end());
  ORV_UTF16* argv[] = {a0.data(), gh.data(), nm.data(), pf.data(), nullptr};
  orvargv(4, argv);
}

void BM_CompleteProfile(benchmark::State& state) {
  Files files;
  setenv("NODNSZEVURUROZOZE", "1", 1);
  // Messages of the checks go to standard error; keep them out of the figures.
  FILE* saved = freopen("/dev/null", "w", stderr);
  for (auto _ : state) {
    // Setup is paused out of the timing, so only orvparam_complete is measured.
    state.PauseTiming();
    Start(files);
    state.ResumeTiming();
    orvparam_complete();
  }
  (void)saved;
  // The last parameter of each file being found shows both files were read to the end.
  if (!orvparam_value(u"bench/default_499") || !orvparam_value(u"bench/inst_499"))
    state.SkipWithError("profile files not read");
  state.counters["params"] = orvparam_count();
  orvparam::reset_for_test();
}
BENCHMARK(BM_CompleteProfile)->Unit(benchmark::kMillisecond);

void BM_ValueOfExistingName(benchmark::State& state) {
  Files files;
  setenv("NODNSZEVURUROZOZE", "1", 1);
  FILE* saved = freopen("/dev/null", "w", stderr);
  (void)saved;
  Start(files);
  orvparam_complete();
  const ORV_UTF16* names[] = {u"rdisp/TRACE", u"enque/process_location", u"bench/inst_250",
                              u"enque/table_size", u"DIR_PROFILE"};
  size_t i = 0;
  for (auto _ : state) {
    // i++ % 5 cycles through the five names in turn.
    benchmark::DoNotOptimize(orvparam_value(names[i++ % 5]));
  }
  orvparam::reset_for_test();
}
BENCHMARK(BM_ValueOfExistingName);

}  // namespace

BENCHMARK_MAIN();
