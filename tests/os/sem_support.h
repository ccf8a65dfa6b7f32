// Helpers of the semaphore, shared-memory and mutex tests: a system number of
// the test's own, profile parameters set in the process, helper processes that
// run a script of steps with expected codes, and fake clocks and waits.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "os/semsys.h"

namespace semtest {

// Profile parameters seen by the services in this process (the seam replaces
// the profile); ORVSYSTEM among them.
void SetParams(const std::map<std::string, std::string>& params);
void SetParam(const std::string& name, const std::string& value);

// A system number nobody else on the host uses now (100..249, reserved by
// creating its semaphore set exclusively); removes everything of it at the end.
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

// The global keys (system 99) are one set on the host: tests that use them and
// remove system 99's objects afterwards hold this exclusive file lock, so
// that tests running in parallel do not remove each other's objects.
class GlobalKeys {
 public:
  GlobalKeys();
  ~GlobalKeys();
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

 private:
  int fd_;
};

// A helper process: the test binary re-run with a script of steps.
// Steps (separated by ';'):
//   rq K T =E       SemRq(K, 1, T) must give E
//   rel K =E        SemRel(K, 1) must give E
//   init K =E       SemInit(K, -1) must give E
//   shm K S F =E    ShmCreateOut(K, S, F) must give E
//   fill K B        fill the user area of K with byte B
//   check K B       every byte of K's user area must be B
//   size K N        ShmInfo size of K must be N
//   del K =E        ShmDelete(K) must give E
//   count N         N increments of the first word of segment 34 under key 26
//   ready           tell the parent
//   wait            wait until the parent says go
//   hang            wait until killed
//   fastwaits       semaphore waits return at once as if their time had passed
// The process exits 0 when every step met its expectation, else 100 + the step.
class Helper {
 public:
  Helper(const std::string& script, const std::map<std::string, std::string>& params);
  ~Helper();
  // Waits for the "ready" step: true, or false when the helper ended first.
  bool WaitReady();
  void Go();
  void Kill();
  // Waits for the end: the exit code, or 1000 + signal.
  int Join();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
  bool joined_ = false;
};

// A call table whose clock and waits are fake: time passes only in waits,
// every wait is recorded (ms) and ends by time-out at once.
struct FakeTime {
  FakeTime();
  ~FakeTime();
  static std::vector<int>& Waits();
  static void Advance(uint64_t ms);
};

// Text of a 16-bit string (ASCII).
std::string A(const ORV_UTF16* s);

}  // namespace semtest
