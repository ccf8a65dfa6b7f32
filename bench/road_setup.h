// The process on the shared lock table of a benchmark's system, for the
// benchmarks on the lock road: the system number (lktest::BenchSystemNumber:
// ORVSYSTEM, else a free one of the benchmarks' range), the table's
// parameters (4000 KB; the statistics report into a file of this run; more
// that a benchmark sets), the installation once, an owner with one granule
// that sets and releases its lock through the client call (EnCcEnque2), and
// the main of such a benchmark, which removes the objects the run made at the end.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/locktab.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/owner.h"
#include "support/profile.h"

namespace roadsetup {

// The statistics report of the counted events goes to one file of this run
// (its helper processes included).
inline const std::string kStatFile = "/tmp/lk_bench_ENQSTAT_" + std::to_string(getpid());

// A profile value of the benchmark beside the table's own (through the
// profile's seam); read the next time the code reads the parameter.
inline void setParam(const std::u16string& name, const std::string& value) {
  lktest::TestProfile::Values()[name] = std::u16string(value.begin(), value.end());
}

// The benchmark's system number.
inline int sysnr() { return lktest::BenchSystemNumber(); }

// Installs this process on the shared table of the system, `tableKb` KB
// large, with the trace off and the statistics report into kStatFile (the
// parameters a benchmark set before stay): whether the table is there.
inline bool installLocal(const char* tableKb) {
  TrcFileEnq = TrcFileDefault = fopen("/dev/null", "w");
  TrcLevel = 0;
  setParam(u"enque/table_size", tableKb);
  setParam(u"enque/statistics_file", kStatFile);
  lktest::TestProfile::HideTableBuiltIns();
  lktest::TestProfile::Use();
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
  return EnqMemInitOnce() == 0;
}

// This process on the shared table of the system, installed once.
inline bool roadReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  if (sysnr() < 0) return false;
  ready = installLocal("4000") ? 1 : 0;
  return ready == 1;
}

// The objects that the run (this process and its helpers) made and the report
// file go at the end of the run; another program's objects stay.
inline void roadCleanUp() {
  lktest::RemoveOwnObjects(sysnr());
  unlink(kStatFile.c_str());
}

// Without a dialog owner the owner is the update owner alone (the owner of
// permanent locks). Its owner block and granule are made once (not copied:
// the block points into the owner's texts).
struct RoadOwner : lktest::TestOwner {
  EnqGranule g;
  EnqOwnerBlock b;
  explicit RoadOwner(const std::string& name, const std::string& arg, bool dialogOwner = true)
      : TestOwner(lktest::U16(dialogOwner ? "OWNER-" + name : ""), lktest::U16("UPDATE-" + name), u'2', u"BENCH",
                  u"TX", u"OBJ", u"001"),
        g(lktest::Granule(u'E', "TABLE", arg)), b(Block()) {}
  RoadOwner(const RoadOwner&) = delete;
  RoadOwner& operator=(const RoadOwner&) = delete;
  // An operation on the granule ('P' takes none: it makes the owner's locks permanent).
  int op(ORV_UTF16 opcode) {
    bool granule = opcode != u'P';
    return EnCcEnque2(opcode, 0, 1, &b, granule ? 1 : 0, granule ? &g : nullptr, nullptr);
  }
  int pair() { return op(u'1') | op(u'2'); }
};

// Lock + release pairs of owner `name` on its own granule, one pair per iteration.
inline void Pairs(benchmark::State& state, const std::string& name) {
  RoadOwner o(name, "KEY-" + name);
  for (auto _ : state) {
    if (o.pair() != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The yardstick of the kernel's own record locks: an fcntl(F_SETLK) lock and
// unlock of byte `at` of fd. False when the kernel refused either.
inline bool fcntlPair(int fd, off_t at) {
  struct flock lk{};
  lk.l_whence = SEEK_SET;
  lk.l_start = at;
  lk.l_len = 1;
  lk.l_type = F_WRLCK;
  if (fcntl(fd, F_SETLK, &lk) != 0) return false;
  lk.l_type = F_UNLCK;
  return fcntl(fd, F_SETLK, &lk) == 0;
}

// fcntl pairs on one byte of a file of this run, one pair per iteration.
inline void FcntlPair(benchmark::State& state) {
  char path[] = "/tmp/lkbenchXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  for (auto _ : state)
    if (!fcntlPair(fd, 0)) state.SkipWithError("fcntl pair");
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The main of a benchmark on the road: the benchmarks, then `cleanUp` (what
// the benchmark made beside the table), the run's objects and the report file
// removed.
inline int Main(int argc, char** argv, const std::function<void()>& cleanUp = {}) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cleanUp) cleanUp();
  roadCleanUp();
  return 0;
}

}  // namespace roadsetup
