// Cost of trace statements: a line whose level is off (one compare at the
// call site), an enabled error line to a trace file, and the same line as a
// plain narrow fprintf for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/diag.h"

namespace {

std::string TempName(const char* tag) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/lk_trace_bench_" + tag + "_" + std::to_string(getpid());
}

void BM_DisabledLine(benchmark::State& state) {
  DpTrcSetLevel(1);
  int hdl = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hdl);
    DPTRC(TrcFileDefault, 2, u"%s: hdl %d read %d bytes\n", u"NiIRead", hdl, 4096);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLine);

void BM_ErrorLineToFile(benchmark::State& state) {
  std::string path = TempName("err");
  std::u16string name(path.begin(), path.end());
  FILE* f = DpTrcOpenFile(name.c_str(), 1, 1);
  DpTrcSetLevel(1);
  int hdl = 7;
  for (auto _ : state) {
    DPTRC_ERR(f, u"%s: invalid hdl %d (rc=%d)", u"NiICheckHandle", hdl, -8);
  }
  fclose(f);
  remove(path.c_str());
}
BENCHMARK(BM_ErrorLineToFile);

void BM_NarrowFprintf(benchmark::State& state) {
  std::string path = TempName("fprintf");
  FILE* f = fopen(path.c_str(), "w");
  int hdl = 7;
  for (auto _ : state) {
    fprintf(f, "*** ERROR => %s: invalid hdl %d (rc=%d) [%-12.12s %.5s]\n", "NiICheckHandle", hdl, -8,
            "trace_bench.", "43");
    fflush(f);
  }
  fclose(f);
  remove(path.c_str());
}
BENCHMARK(BM_NarrowFprintf);

}  // namespace

BENCHMARK_MAIN();
