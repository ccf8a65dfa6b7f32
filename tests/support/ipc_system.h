// A system number of the test's own for the objects by key (segments, the
// semaphore set, named semaphores): tests running in parallel under ctest never
// share a table or a semaphore, and nothing of the test stays on the host.
// Only for test binaries linked with the run-time layer (src/os, src/diag).
#pragma once

#include <stdlib.h>

#include <string>

#include "diag/param.h"
#include "os/semint.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/support.h"

namespace lktest {

// The test's own system number: one that no other program uses on the host.
inline int OwnSystemNumber() { return UniqueSystemNumber(ShmSemSystemState); }

// Removes the objects of the test's own system number. They are all the run's
// own (the number had no live objects when it was taken), so the removal is
// forced: the test process may still have some of them attached.
inline void RemoveOwnSystem(int nr) {
  if (nr >= 0) ShmSemRemoveSystem(nr, 1);
}

// While it lives, ORVSYSTEM (profile and environment, for helper processes too)
// is lktest::OwnSystemNumber() and the key services of this process start
// afresh under it; at the end every object of that system (all made by the
// test) is removed and the
// profile and environment are as before.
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
