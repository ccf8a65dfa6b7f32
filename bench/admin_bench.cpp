// Permanent locks and the backup file, side by side in one run on the shared
// table of the LOCAL location (a system number of the benchmarks' range,
// see bench/README.md; ORVSYSTEM overrides):
//   - the plain pair: lock + release through the client call ('1', '2');
//   - the permanent pair: lock, make permanent, release ('1', 'P', '2'),
//     with the backup file in the descriptor form, in the mapped form (both
//     write by positioned writes), and with backup switched off (the lock
//     only marked).
// The objects the run made and the backup file are removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "admin/admin.h"
#include "road_setup.h"

namespace {

using roadsetup::RoadOwner;


std::string dir;

// The process on the shared table of the bench's system, installed once, with
// the backup file in a folder of this run.
bool roadReady() {
  if (dir.empty()) {
    char tmpl[] = "/tmp/lkbenchbckXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    roadsetup::setParam(u"enque/backup_file", dir + "/ENQBCK");
  }
  return roadsetup::roadReady();
}

// Opens the backup file anew in the given form ("" descriptor, "memory" mapped).
void useForm(const char* type) {
  EnqBackupTestReset();
  roadsetup::setParam(u"enque/backup_type", type);
  EnqBackupFileInit();
}

// The owner of the permanent locks: the update owner alone.
RoadOwner owner() { return RoadOwner("BENCH", "KEY-BENCH", false); }

void BM_PlainPair(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  RoadOwner o = owner();
  for (auto _ : state)
    if (o.op(u'1') != 0 || o.op(u'2') != 0) return state.SkipWithError("pair failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPair);

// The permanent pair with the backup file in `type` form, or switched off.
void permPair(benchmark::State& state, const char* type, bool disabled) {
  if (!roadReady()) return state.SkipWithError("no table");
  useForm(type);
  EnqAdm->BackupDisabled = disabled ? 1 : 0;
  uint32_t writes = EnqAdm->CntWrite;
  RoadOwner o = owner();
  for (auto _ : state)
    if (o.op(u'1') != 0 || o.op(u'P') != 0 || o.op(u'2') != 0) return state.SkipWithError("pair failed");
  EnqAdm->BackupDisabled = 0;
  state.counters["records"] = double(EnqAdm->CntWrite - writes) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_PermPairBackupFile(benchmark::State& state) { permPair(state, "", false); }
void BM_PermPairBackupMapped(benchmark::State& state) { permPair(state, "memory", false); }
void BM_PermPairBackupOff(benchmark::State& state) { permPair(state, "", true); }
BENCHMARK(BM_PermPairBackupFile);
BENCHMARK(BM_PermPairBackupMapped);
BENCHMARK(BM_PermPairBackupOff);

}  // namespace

int main(int argc, char** argv) {
  return roadsetup::Main(argc, argv, [] {
    if (dir.empty()) return;
    EnqBackupTestReset();
    unlink((dir + "/ENQBCK").c_str());
    rmdir(dir.c_str());
  });
}
