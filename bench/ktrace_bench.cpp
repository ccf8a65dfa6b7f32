// The kernel trace on the lock road, side by side in one run:
//   - the client's LOCAL lock + unlock pair (EnCcEnque2 '1' then '2') with the
//     trace compiled in and off (the static all-off switch block);
//   - the same pair with a real switch block attached in the SCSA, all off;
//   - the trace's own share of a pair: the four gates (record and timed record
//     of both requests) alone, so pair / (pair - gates) is the cost ratio.
// The objects by key belong to system number 87 (ORVSYSTEM overrides) and are
// removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/rstr.h"
#include "diag/scsa.h"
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

const ORV_UTF16* benchParam(const ORV_UTF16* name) {
  static const std::u16string tableSize = u"enque/table_size";
  if (tableSize == name) return u"4000";
  return nullptr;
}

int sysnr() {
  const char* v = getenv("ORVSYSTEM");
  return v != nullptr ? atoi(v) : 87;
}

bool roadReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  if (getenv("ORVSYSTEM") == nullptr) setenv("ORVSYSTEM", "87", 1);
  ShmSemRemoveSystem(sysnr());
  TrcFileEnq = TrcFileDefault = fopen("/dev/null", "w");
  TrcLevel = 0;
  EnqSetParamFn(benchParam);
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
  ready = EnqMemInitOnce() == 0 ? 1 : 0;
  return ready == 1;
}

struct Owner {
  std::u16string user = field("OWNER-KT", 58), usvb = field("UPDATE-KT", 58), client = u"001",
                 uname = field("BENCH", 12), tcode = field("TX", 20), obj = field("OBJ", 16);
  EnqGranule g{};
  Owner() {
    g.Mode[0] = u'E';
    std::u16string n = field("TABLE", 30), a = field("KEY-KT", 150);
    memcpy(g.Name, n.data(), 60);
    memcpy(g.Arg, a.data(), 300);
  }
  int op(ORV_UTF16 opcode) {
    EnqOwnerBlock b{};
    b.User = user.c_str();
    b.UsVB = usvb.c_str();
    b.UsTp = u'2';
    b.Client = client.c_str();
    b.Uname = uname.c_str();
    b.Tcode = tcode.c_str();
    b.Obj = obj.c_str();
    return EnCcEnque2(opcode, 0, 1, &b, 1, &g, nullptr);
  }
};

void pairs(benchmark::State& state) {
  Owner o;
  for (auto _ : state) {
    if (o.op(u'1') != 0 || o.op(u'2') != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PairTraceOff(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  RstrUseStaticBlock();
  pairs(state);
}
BENCHMARK(BM_PairTraceOff)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PairTraceOffSwbAttached(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  if (ScsaAttach() == nullptr) return state.SkipWithError("no SCSA");
  fflush(stderr);
  rstrascsa(0);
  if (!RstrSwb->version) return state.SkipWithError("no switch block");
  pairs(state);
  RstrUseStaticBlock();
}
BENCHMARK(BM_PairTraceOffSwbAttached)->Repetitions(3)->ReportAggregatesOnly(true);

// The four gates of one pair, nothing else.
void BM_GatesOfOnePair(benchmark::State& state) {
  RstrUseStaticBlock();
  EnqGlobalRequest* r = &EnqGlobalReq;
  for (auto _ : state) {
    uint32_t id = 0;
    RstrEnqRecord(r, &id);
    RstrEnqRecordTimed(r, 0, 0, 0, id);
    RstrEnqRecord(r, &id);
    RstrEnqRecordTimed(r, 0, 0, 0, id);
    benchmark::DoNotOptimize(id);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatesOfOnePair)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ScsaDelete();
  ShmSemRemoveSystem(sysnr());
  return 0;
}
