// The lock road of the LOCAL location, side by side in one run:
//   - one-granule lock + unlock pair through the client call (EnCcEnque2 '1'
//     then '2') on the shared table, next to an fcntl(F_SETLK) lock + unlock
//     pair on a file;
//   - the collision check of one granule with 10^3 and 10^5 other entries in
//     the table (a table in process memory, check only);
//   - four processes on distinct granules: aggregate pairs per second.
// The shared table belongs to a system number of the benchmarks' range (see
// bench/README.md; ORVSYSTEM overrides); the objects the run made are removed
// at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/locktab.h"
#include "os/shm.h"
#include "road_setup.h"
#include "support/heap_table.h"

namespace {

void fillRequest(EnqGlobalRequest* r, const std::string& user, const std::string& arg);

using roadsetup::RoadOwner;

bool roadReady() { return roadsetup::roadReady(); }

void BM_ClientPairLocal(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  RoadOwner o("SOLO", "KEY-SOLO");
  for (auto _ : state) {
    if (o.op(u'1') != 0 || o.op(u'2') != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPairLocal);

// The same pair with the statistics report held back (the process's event
// count set back after every pair): beside BM_ClientPairLocal, which writes
// "ENQSTAT" every 5000 pairs, it shows what the report costs a pair.
void BM_ClientPairLocalReportHeldBack(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  RoadOwner o("SOLO", "KEY-SOLO");
  for (auto _ : state) {
    if (o.op(u'1') != 0 || o.op(u'2') != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
    EnqClearRequestCounter();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPairLocalReportHeldBack);

// One statistics report alone: the figures under the semaphore, the file written.
void BM_StatisticsReport(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  for (auto _ : state) EnqStatistics(nullptr);
}
BENCHMARK(BM_StatisticsReport);

// The table's share of the pair: EnqueMem and DequeMem on the shared table,
// without the client call and the dispatcher.
void BM_TablePairLocal(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  EnqGlobalRequest enq, deq;
  fillRequest(&enq, "TABLEPAIR", "KEY-TABLE");
  deq = enq;
  deq.OpCode[0] = u'2';
  for (auto _ : state) {
    if (EnqueMem(&enq, nullptr) != 0 || DequeMem(&deq, nullptr) != 0) {
      state.SkipWithError("table pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TablePairLocal);

void BM_FcntlPair(benchmark::State& state) { roadsetup::FcntlPair(state); }
BENCHMARK(BM_FcntlPair);

// ---- the collision check on a large table in process memory -------------------------

using lktest::HeapTable;

void fillRequest(EnqGlobalRequest* r, const std::string& user, const std::string& arg) {
  memset(r, 0, sizeof *r);
  auto put = [](ORV_UTF16* dst, const std::string& s, size_t n) { lktest::PutField(dst, lktest::U16(s), n); };
  r->OpCode[0] = u'1';
  r->UsTp[0] = u'1';
  r->WildcardChar[0] = u'@';
  put(r->User, user, 58);
  put(r->UsVB, user + "V", 58);
  put(r->Obj, "OBJ", 16);
  put(r->Client, "001", 3);
  put(r->Uname, "U", 12);
  put(r->Tcode, "T", 20);
  r->ActGranules = 1;
  r->Granule[0].Mode[0] = u'E';
  put(r->Granule[0].Name, "TABLE", 30);
  put(r->Granule[0].Arg, arg, 150);
}

// state.range(0): entries of other owners in the table; range(1): 0 the
// checked key is free, 1 it is held by another owner.
void BM_CheckOneGranule(benchmark::State& state) {
  const int64_t entries = state.range(0);
  // One table size for every count: the same memory layout for both.
  HeapTable table(110 * 1024 * 1024);
  if (!table.ok()) {
    state.SkipWithError("no table");
    return;
  }
  EnqGlobalRequest req;
  for (int64_t i = 0; i < entries; i++) {
    fillRequest(&req, "OTHER" + std::to_string(i % 50), "KEY" + std::to_string(i * 7919 % 1000003));
    if (EnqueMem(&req, nullptr) != 0) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  fillRequest(&req, "ME", state.range(1) != 0 ? "KEY" + std::to_string(7919) : "FREE-KEY");
  Global_Req_To_Internal(&req);
  EnqInternalReq.OwnerPartMask = 1;
  EnqInternalReq.OwnUserIdx = SearchUser(EnqInternalReq.User());
  int expected = state.range(1) != 0 ? ENQ_FAIL : 0;
  for (auto _ : state) {
    EqClearOptLists();
    if (EqCheckCluster(0, 0) != expected) state.SkipWithError("unexpected check result");
  }
  state.counters["entries"] = double(EnqAdm->ActEntry);
}

// ---- four processes on distinct granules --------------------------------------------

void BM_FourProcessesDistinct(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  const int pairs = 20000;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < 4; p++) {
      pid_t pid = fork();
      if (pid == 0) {
        RoadOwner o("P" + std::to_string(p), "KEY-P" + std::to_string(p));
        int bad = 0;
        for (int i = 0; i < pairs; i++) bad += (o.op(u'1') != 0) + (o.op(u'2') != 0);
        _exit(bad != 0 ? 1 : 0);
      }
      kids.push_back(pid);
    }
    bool ok = true;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("a process failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 4 * pairs);
}
BENCHMARK(BM_FourProcessesDistinct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// After the shared-table runs: it takes the process over for a table in memory.
BENCHMARK(BM_CheckOneGranule)->Args({1000, 0})->Args({100000, 0})->Args({1000, 1})->Args({100000, 1});

}  // namespace

int main(int argc, char** argv) { return roadsetup::Main(argc, argv); }
