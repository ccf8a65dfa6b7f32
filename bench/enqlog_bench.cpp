// The enqueue log on the lock road: the client's LOCAL lock + unlock pair
// (EnCcEnque2 '1' then '2') side by side in one run
//   - without a log file (the yardstick),
//   - with the log file open and the logging switch off,
//   - with logging on (every granule written and flushed), for scale.
// The objects by key belong to system number 86 (ORVSYSTEM overrides) and are
// removed at the end; the log goes to a file in /tmp that is removed too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/admin.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/locktab.h"
#include "os/shm.h"

namespace {

std::u16string field(const std::string& s, size_t n) {
  std::u16string f(s.begin(), s.end());
  f.resize(n, u' ');
  return f;
}

std::u16string logPath;

const ORV_UTF16* benchParam(const ORV_UTF16* name) {
  if (std::u16string(u"enque/table_size") == name) return u"4000";
  if (std::u16string(u"enque/log_file") == name) return logPath.c_str();
  return nullptr;
}

int sysnr() {
  const char* v = getenv("ORVSYSTEM");
  return v != nullptr ? atoi(v) : 86;
}

bool roadReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  if (getenv("ORVSYSTEM") == nullptr) setenv("ORVSYSTEM", "86", 1);
  ShmSemRemoveSystem(sysnr());
  TrcFileEnq = TrcFileDefault = fopen("/dev/null", "w");
  TrcLevel = 0;
  EnqSetParamFn(benchParam);
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
  ready = EnqMemInitOnce() == 0 ? 1 : 0;
  atexit([] { ShmSemRemoveSystem(sysnr()); });
  return ready == 1;
}

// Opens the log on `path` ("" for none) with the logging switch as given.
void useLog(const std::string& path, int logging) {
  logPath.assign(path.begin(), path.end());
  EnqAdm->Logging = uint8_t(logging);
  EnqAdm->LogMode = logging != 0 ? 1 : 0;
  EnqLogFileOpen(1);
}

void pairs(benchmark::State& state) {
  std::u16string user = field("OWNER-LG", 58), usvb = field("UPDATE-LG", 58), client = u"001",
                 uname = field("BENCH", 12), tcode = field("TX", 20), obj = field("OBJ", 16);
  EnqGranule g{};
  g.Mode[0] = u'E';
  std::u16string n = field("TABLE", 30), a = field("KEY-LG", 150);
  memcpy(g.Name, n.data(), 60);
  memcpy(g.Arg, a.data(), 300);
  EnqOwnerBlock b{};
  b.User = user.c_str();
  b.UsVB = usvb.c_str();
  b.UsTp = u'2';
  b.Client = client.c_str();
  b.Uname = uname.c_str();
  b.Tcode = tcode.c_str();
  b.Obj = obj.c_str();
  for (auto _ : state) {
    if (EnCcEnque2(u'1', 0, 1, &b, 1, &g, nullptr) != 0 || EnCcEnque2(u'2', 0, 1, &b, 1, &g, nullptr) != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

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

BENCHMARK_MAIN();
