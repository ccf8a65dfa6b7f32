// Permanent locks and the backup file, side by side in one run on the shared
// table of the LOCAL location (system number 87; ORVSYSTEM overrides):
//   - the plain pair: lock + release through the client call ('1', '2');
//   - the permanent pair: lock, make permanent, release ('1', 'P', '2'),
//     with the backup file written by positioned writes, written into its
//     mapping, and with backup switched off (the lock only marked).
// The table's objects and the backup file are removed at the end.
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

std::u16string backupFile;
std::u16string backupType;

const ORV_UTF16* benchParam(const ORV_UTF16* name) {
  static const std::u16string tableSize = u"enque/table_size", file = u"enque/backup_file",
                              type = u"enque/backup_type";
  if (tableSize == name) return u"4000";
  if (file == name) return backupFile.c_str();
  if (type == name && !backupType.empty()) return backupType.c_str();
  return nullptr;
}

int sysnr() {
  const char* v = getenv("ORVSYSTEM");
  return v != nullptr ? atoi(v) : 87;
}

std::string dir;

// The process on the shared table of the bench's system, installed once.
bool roadReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  if (getenv("ORVSYSTEM") == nullptr) setenv("ORVSYSTEM", "87", 1);
  ShmSemRemoveSystem(sysnr());
  char tmpl[] = "/tmp/lkbenchbckXXXXXX";
  dir = mkdtemp(tmpl);
  std::string path = dir + "/ENQBCK";
  backupFile.assign(path.begin(), path.end());
  TrcFileEnq = TrcFileDefault = fopen("/dev/null", "w");
  TrcLevel = 0;
  EnqSetParamFn(benchParam);
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
  ready = EnqMemInitOnce() == 0 ? 1 : 0;
  return ready == 1;
}

// Opens the backup file anew in the given form ("" descriptor, "memory" mapped).
void useForm(const char* type) {
  EnqBackupTestReset();
  backupType.assign(type, type + strlen(type));
  EnqBackupFileInit();
}

struct Owner {
  std::u16string user = field("", 58), usvb = field("UPDATE-BENCH", 58), client = u"001",
                 uname = field("BENCH", 12), tcode = field("TX", 20), obj = field("OBJ", 16);
  EnqGranule g{};
  Owner() {
    g.Mode[0] = u'E';
    std::u16string n = field("TABLE", 30), a = field("KEY-BENCH", 150);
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
    bool granule = opcode != u'P';
    return EnCcEnque2(opcode, 0, 1, &b, granule ? 1 : 0, granule ? &g : nullptr, nullptr);
  }
};

void BM_PlainPair(benchmark::State& state) {
  if (!roadReady()) return state.SkipWithError("no table");
  Owner o;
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
  Owner o;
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dir.empty()) {
    EnqBackupTestReset();
    unlink((dir + "/ENQBCK").c_str());
    rmdir(dir.c_str());
  }
  ShmSemRemoveSystem(sysnr());
  return 0;
}
