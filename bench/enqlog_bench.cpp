// The enqueue log on the lock road: the client's LOCAL lock + unlock pair
// (EnCcEnque2 '1' then '2') side by side in one run
//   - without a log file (the yardstick),
//   - with the log file open and the logging switch off,
//   - with logging on (every granule written and flushed), for scale.
// The objects by key belong to a system number of the benchmarks' range (see
// bench/README.md; ORVSYSTEM overrides) and are removed at the end; the log goes to a file in /tmp that is removed too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "admin/admin.h"
#include "road_setup.h"

namespace {


bool roadReady() { return roadsetup::roadReady(); }

// Opens the log on `path` ("" for none) with the logging switch as given.
void useLog(const std::string& path, int logging) {
  roadsetup::setParam(u"enque/log_file", path);
  EnqAdm->Logging = uint8_t(logging);
  EnqAdm->LogMode = logging != 0 ? 1 : 0;
  EnqLogFileOpen(1);
}

void pairs(benchmark::State& state) { roadsetup::Pairs(state, "LG"); }

std::string tmpLog() { return "/tmp/lk_enqlog_bench_" + std::to_string(getpid()) + ".log"; }

void BM_PairNoLogFile(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  useLog("", 0);
  pairs(state);
}
BENCHMARK(BM_PairNoLogFile)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PairLogFileLoggingOff(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  useLog(tmpLog(), 0);
  pairs(state);
  useLog("", 0);
  unlink(tmpLog().c_str());
}
BENCHMARK(BM_PairLogFileLoggingOff)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PairLoggingOn(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  useLog(tmpLog(), 1);
  pairs(state);
  useLog("", 0);
  unlink(tmpLog().c_str());
}
BENCHMARK(BM_PairLoggingOn)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return roadsetup::Main(argc, argv); }
