// The kernel trace on the lock road, side by side in one run:
//   - the client's LOCAL lock + unlock pair (EnCcEnque2 '1' then '2') with the
//     trace compiled in and off (the static all-off switch block);
//   - the same pair with a real switch block attached in the SCSA, all off;
//   - the trace's own share of a pair: the four gates (record and timed record
//     of both requests) alone, so pair / (pair - gates) is the cost ratio.
// The objects by key belong to a system number of the benchmarks' range (see
// bench/README.md; ORVSYSTEM overrides) and are removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "diag/rstr.h"
#include "diag/scsa.h"
#include "enq/ktrace.h"
#include "road_setup.h"

namespace {


bool roadReady() { return roadsetup::roadReady(); }

void pairs(benchmark::State& state) { roadsetup::Pairs(state, "KT"); }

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
    RstrEnqRecord(*r, &id);
    RstrEnqRecordTimed(*r, 0, 0, 0, id);
    RstrEnqRecord(*r, &id);
    RstrEnqRecordTimed(*r, 0, 0, 0, id);
    benchmark::DoNotOptimize(id);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatesOfOnePair)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return roadsetup::Main(argc, argv, ScsaDelete); }
