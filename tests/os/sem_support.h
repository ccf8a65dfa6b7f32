// Helpers of the semaphore, shared-memory and mutex tests: a system number of
// the test's own, profile parameters set in the process, helper processes that
// run a script of steps with expected codes, and fake clocks and waits.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/scenario.h"

#include "os/osseam.h"
#include "os/semsys.h"
#include "support/text16.h"

namespace semtest {

// The profile of this process while the test runs: only these values
// (ORVSYSTEM among them), every other parameter reads as unknown.
void SetParams(const std::map<std::string, std::string>& params);
void SetParam(const std::string& name, const std::string& value);

// The test process's own system number (lktest::OwnSystemNumber: from the
// tests' numbers 10..79, one without any object on the host); removes the
// objects the run made under it at the start and at the end.
class System {
 public:
  System();
  ~System();
  int nr() const { return nr_; }
  // Forgets the process's state and removes the system's objects (and those of
  // global system 99 when `global`).
  void Cleanup(bool global = false);

 private:
  int nr_;
};

// The global keys (system 99) are one set on the host: tests that use them
// hold this exclusive file lock, so that tests running in parallel do not
// share them, and run only while no other program has objects there (Free),
// so that the objects the test removes afterwards are all its own.
class GlobalKeys {
 public:
  GlobalKeys();
  ~GlobalKeys();
  bool Free() const { return free_; }
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

 private:
  int fd_;
  bool free_ = false;
};

// The first statement of a test that uses the global keys.
#define SKIP_UNLESS_GLOBAL_KEYS_FREE(global)                                                        \
  if (!(global).Free())                                                                             \
  GTEST_SKIP() << "the host's global keys (system 99) hold another program's objects; this test " \
                  "would share them"

// A helper process running a script of steps (support/scenario.h) with the
// profile parameters given. The steps of these tests:
//   rq K T =E       SemRq(K, 1, T) must give E
//   rel K =E        SemRel(K, 1) must give E
//   init K =E       SemInit(K, -1) must give E
//   shm K S F =E    ShmCreateOut(K, S, F) must give E
//   fill K B        fill the user area of K with byte B
//   check K B       every byte of K's user area must be B
//   size K N        ShmInfo size of K must be N
//   del K =E        ShmDelete(K) must give E
//   count N         N increments of the first word of segment 34 under key 26
//   grab K          take the owner word of K without recording the acquisition
//   unrecord K      record a release of K while the owner word still holds it
//   fastwaits       semaphore waits return at once as if their time had passed
//   unwritten K S H a removed segment of S bytes whose header is not written
//                   yet, holding K's create mutex when H is 1 (a creator
//                   stopped inside its create)
//   header K W      writes that header as K's creator does (W "this": with
//                   K's SysV key, else another's)
//   release K       gives K's create mutex back
// with the built-in ready, wait and hang.
class Helper : public lktest::ScriptProc {
 public:
  Helper(const std::string& script, const std::map<std::string, std::string>& params);
};

// Clocks and waits of the system-call table made fake for the life of the
// object: time passes only in waits and sleeps (and a little with each read of
// the monotonic clock), every wait is recorded (ms) and ends by time-out at once.
class FakeTime {
 public:
  FakeTime();
  static std::vector<int>& Waits();
  static void Advance(uint64_t ms);

 private:
  OsSysOverride sys_{"fake time"};
};

using lktest::A;

}  // namespace semtest
