// Permanent locks and the backup file, side by side in one run on the shared
// table of the LOCAL location (a system number of the benchmarks' range,
// see bench/README.md; ORVSYSTEM overrides):
//   - the plain pair: lock + release through the client call ('1', '2');
//   - the permanent pair: lock, make permanent, release ('1', 'P', '2'),
//     with the backup file in the descriptor form, in the sized form (both
//     write by positioned writes), and with backup switched off (the lock
//     only marked);
//   - the look at the file where an operation's undo begins: a statx of the
//     file at its name, as the check that the file is still the one the
//     table wrote makes it once an operation.
// The objects the run made and the backup file are removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "admin/admin.h"
#include "admin/enqadmops.h"
#include "os/osseam.h"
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

// Opens the backup file anew in the given form ("" descriptor, "memory" sized).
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
void BM_PermPairBackupSized(benchmark::State& state) { permPair(state, "memory", false); }
void BM_PermPairBackupOff(benchmark::State& state) { permPair(state, "", true); }
BENCHMARK(BM_PermPairBackupFile);
BENCHMARK(BM_PermPairBackupSized);
BENCHMARK(BM_PermPairBackupOff);

// The file's look at an undo's begin: a statx of the name (the descriptor's
// is made once after each open).
void BM_FileLookAtUndoBegin(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  useForm("");
  const std::string path = dir + "/ENQBCK";
  struct statx named {};
  for (auto _ : state) {
    if (OsSys()->statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                       STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MTIME | STATX_CTIME, &named) != 0)
      return state.SkipWithError("statx failed");
    benchmark::DoNotOptimize(named.stx_ino);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLookAtUndoBegin);

}  // namespace

int main(int argc, char** argv) {
  return roadsetup::Main(argc, argv, [] {
    if (dir.empty()) return;
    EnqBackupTestReset();
    unlink((dir + "/ENQBCK").c_str());
    rmdir(dir.c_str());
  });
}
