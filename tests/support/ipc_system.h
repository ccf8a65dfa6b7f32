// A system number of the test's own for the objects by key (segments, the
// semaphore set, named semaphores): tests running in parallel under ctest never
// share a table or a semaphore, and nothing of the test stays on the host.
// Only for test binaries linked with the run-time layer (src/os, src/diag).
#pragma once

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "diag/param.h"
#include "os/semint.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "os/semsys.h"
#include "support/support.h"

namespace lktest {

// The test's own system number: one that has no object on the host.
inline int OwnSystemNumber() { return UniqueSystemNumber(ShmSemSystemState); }

// Removes the objects of system `nr` that this run made (IsRunProcess) and
// leaves every other: a segment goes when one of the run's processes created
// it (even while the run still has it attached). The semaphore set and the
// named semaphores carry no creator: they go only when no other segment of
// the number is left (another program of the system has its segments there),
// they belong to this user, and no living process outside the run holds a
// semaphore of the set. Answers how many objects of the number are left.
inline int RemoveOwnObjects(int nr) {
  if (nr < 0 || nr > SEMSYS_MAX_SYSNR) return 0;
  int left = 0;
  for (int k = 0; k <= 0xFFF; ++k) {
    int id = shmget(SemSysShmKey(nr, k), 0, 0);
    if (id < 0) continue;
    struct shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0 && IsRunProcess(ds.shm_cpid)) shmctl(id, IPC_RMID, nullptr);
    else ++left;
  }
  const bool othersSegments = left > 0;
  if (int set = semget(SemSysSetKey(nr), 0, 0); set >= 0) {
    struct semid_ds ds{};
    union {
      int val;
      struct semid_ds* buf;
      unsigned short* array;
    } arg{};
    arg.buf = &ds;
    bool foreign = othersSegments || semctl(set, 0, IPC_STAT, arg) != 0 || ds.sem_perm.cuid != geteuid();
    unsigned short v[SEMSYS_NSEMS];
    int n = foreign ? 0 : SemSysSetValues(set, v, SEMSYS_NSEMS);
    for (int i = 0; i < n && !foreign; ++i) {
      if (v[i] == 0) continue;
      int pid = semctl(set, i, GETPID);  // the holder took it last
      foreign = pid > 0 && !IsRunProcess(pid) && (kill(pid, 0) == 0 || errno == EPERM);
    }
    if (foreign) ++left;
    else semctl(set, 0, IPC_RMID);
  }
  std::error_code ec;
  const std::string infix = "ORV_SYSTEM_SEM_" + std::to_string(nr) + "_";
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string f = e.path().filename().string();
    size_t at = f.find(infix);
    if (f.rfind("sem.", 0) != 0 || at == std::string::npos) continue;
    // The name the key services give the key, exactly.
    ORV_UTF16 n16[64];
    char px[96];
    SemSysName(n16, 64, "ORV_SYSTEM_SEM", nr, atoi(f.c_str() + at + infix.size()));
    if (!SemSysPosixName(px, sizeof px, n16) || f != std::string("sem.") + (px + 1)) continue;
    struct stat st{};
    if (!othersSegments && stat(e.path().c_str(), &st) == 0 && st.st_uid == geteuid()) sem_unlink(px);
    else ++left;
  }
  return left;
}

// Removes the objects of the test's own system number: those the run made
// (RemoveOwnObjects), also while the test process has some of them attached.
inline void RemoveOwnSystem(int nr) {
  if (nr >= 0) RemoveOwnObjects(nr);
}

// The system number of a benchmark: ORVSYSTEM when it is set (by a script
// that reserved the number, or by the user), else a free number of the
// benchmarks' range, reserved like the tests' and put into the environment
// for the benchmark's helper processes. -1 when none is free.
inline int BenchSystemNumber() {
  static const int nr = [] {
    if (const char* v = getenv("ORVSYSTEM"); v != nullptr && *v != 0) return atoi(v);
    int n = UniqueSystemNumber(ShmSemSystemState, kBenchSystemFirst, kBenchSystemCount);
    if (n >= 0) setenv("ORVSYSTEM", std::to_string(n).c_str(), 1);
    return n;
  }();
  return nr;
}

// While it lives, ORVSYSTEM (profile and environment, for helper processes too)
// is lktest::OwnSystemNumber() and the key services of this process start
// afresh under it; at the end every object of that system that the run made
// is removed and the profile and environment are as before.
class IpcSystem {
 public:
  IpcSystem() : nr_(OwnSystemNumber()), text_(std::to_string(nr_)) {
    const char* env = getenv("ORVSYSTEM");
    hadEnv_ = env != nullptr;
    if (hadEnv_) oldEnv_ = env;
    setenv("ORVSYSTEM", text_.c_str(), 1);
    text16_.assign(text_.begin(), text_.end());
    entry_ = orvparam_entry(u"ORVSYSTEM");
    if (entry_) {
      old_ = entry_->value;
      entry_->value = text16_.c_str();
    }
    SemTestReset();
    ShmTestReset();
  }
  ~IpcSystem() {
    SemTestReset();
    RemoveOwnSystem(nr_);
    ShmTestReset();
    if (entry_) entry_->value = old_;
    if (hadEnv_) setenv("ORVSYSTEM", oldEnv_.c_str(), 1);
    else unsetenv("ORVSYSTEM");
  }
  IpcSystem(const IpcSystem&) = delete;
  IpcSystem& operator=(const IpcSystem&) = delete;

  int nr() const { return nr_; }

 private:
  int nr_;
  std::string text_, oldEnv_;
  std::u16string text16_;
  bool hadEnv_ = false;
  ProfileEntry* entry_ = nullptr;
  const ORV_UTF16* old_ = nullptr;
};

}  // namespace lktest
