// Multi-process scenarios written as data: every helper process runs a script
// of steps, each step an operation, its arguments and the code it must give:
//
//   "rq 26 -1 =0; ready; wait; rel 26 =0"
//
// A test suite registers its operations by name (RegisterStep); the runner
// calls them in turn and compares each code with the expected one ("=E", 0
// when absent). Three steps are built in:
//   ready   tells the parent (ScriptProc::WaitReady)
//   wait    waits until the parent says go (ScriptProc::Go)
//   hang    waits until killed
// A process running a script exits 0 when every step gave its code, else
// 100 + the number of the first step that did not (and says which on stderr).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/helper.h"

namespace lktest {

// An operation: its arguments (without the expectation) -> the code it gave.
using StepFn = std::function<int(const std::vector<std::string>& args)>;
bool RegisterStep(const std::string& op, StepFn fn);

// Runs a script in this process: 0, or 100 + the first step that failed.
int RunScript(const std::string& script);

// A helper process running a script. `role` is a helper role that sets the
// process up from the arguments after the script and then calls RunScript
// (the plain role "script" does nothing else).
class ScriptProc {
 public:
  explicit ScriptProc(const std::string& script, const std::string& role = "script",
                      const std::vector<std::string>& args = {});
  ~ScriptProc();
  ScriptProc(const ScriptProc&) = delete;
  ScriptProc& operator=(const ScriptProc&) = delete;
  // Waits for the "ready" step: true, or false when the helper ended first.
  bool WaitReady();
  void Go();
  void Kill();
  // Waits for the end: the exit code, or 1000 + signal.
  int Join();
  int pid() const { return pid_; }  // also after Join

 private:
  HelperProc proc_;
  int pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
  bool joined_ = false;
  int code_ = -1;
};

}  // namespace lktest
