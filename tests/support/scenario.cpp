// The script runner of the multi-process scenarios (see scenario.h).
#include "support/scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace lktest {

namespace {

// The descriptors of the ready and go pipes in a script's process.
constexpr int kReadyFd = 200, kGoFd = 201;

// Function-local static, so steps registered from other files' static initializers find the map
// already built; it holds the three built-in steps.
std::map<std::string, StepFn>& steps() {
  static std::map<std::string, StepFn> s = {
      {"ready",
       [](const std::vector<std::string>&) {
         char c = 1;
         return write(kReadyFd, &c, 1) == 1 ? 0 : -1;
       }},
      {"wait",
       [](const std::vector<std::string>&) {
         char c;
         ssize_t n;
         // Reads until end of file, which comes once the parent closes its write end in Go (or the
         // parent ends), retrying after EINTR; any other read error also ends the wait.
         while ((n = read(kGoFd, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
         }
         return 0;
       }},
      {"hang",
       [](const std::vector<std::string>&) {
         for (;;) pause();
         return 0;
       }},
  };
  return s;
}

// Without a script argument the helper exits with 2.
int scriptRole(const HelperArgs& args) { return args.empty() ? 2 : RunScript(args[0]); }
bool registered = RegisterHelper("script", scriptRole);

}  // namespace

bool RegisterStep(const std::string& op, StepFn fn) {
  steps()[op] = std::move(fn);
  return true;
}

int RunScript(const std::string& script) {
  std::stringstream ss(script);
  std::string step;
  int n = 0;
  // Steps are numbered from 1, empty steps included. Example: "rq 26 =-1; ready" gives step 1 op
  // "rq", args {"26"}, expectation -1.
  while (std::getline(ss, step, ';')) {
    ++n;
    std::stringstream st(step);
    std::string op, a;
    std::vector<std::string> args;
    int expect = 0;
    st >> op;
    while (st >> a) {
      if (a[0] == '=') expect = atoi(a.c_str() + 1);
      else args.push_back(a);
    }
    if (op.empty()) continue;
    auto it = steps().find(op);
    // An operation with no registered step gives -1.
    int rc = it == steps().end() ? -1 : it->second(args);
    if (rc != expect) {
      fprintf(stderr, "helper step %d (%s): %d, expected %d\n", n, step.c_str(), rc, expect);
      return 100 + n;
    }
  }
  return 0;
}

ScriptProc::ScriptProc(const std::string& script, const std::string& role, const std::vector<std::string>& args) {
  int rp[2], gp[2];
  // If either pipe cannot be made, no helper starts: pid_, ready_ and go_ stay -1.
  if (pipe2(rp, O_CLOEXEC) != 0) return;
  if (pipe2(gp, O_CLOEXEC) != 0) {
    close(rp[0]);
    close(rp[1]);
    return;
  }
  HelperOptions opt;
  opt.readLines = false;
  opt.args = {script};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  opt.fds = {{rp[1], kReadyFd}, {gp[0], kGoFd}};
  proc_ = StartHelper(role, opt);
  pid_ = proc_.pid;
  // Closing the parent's copies of the child's ends lets WaitReady see end of file when the helper
  // exits, and lets the helper's wait see it after Go.
  close(rp[1]);
  close(gp[0]);
  ready_ = rp[0];
  go_ = gp[1];
}

ScriptProc::~ScriptProc() {
  if (pid_ > 0 && !joined_) {
    Kill();
    Join();
  }
  if (ready_ >= 0) close(ready_);
  if (go_ >= 0) close(go_);
}

bool ScriptProc::WaitReady() {
  char c;
  ssize_t n;
  while ((n = read(ready_, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void ScriptProc::Go() {
  // Every later "wait" step in the script then returns at once.
  if (go_ >= 0) close(go_);
  go_ = -1;
}

void ScriptProc::Kill() { proc_.Kill(); }

int ScriptProc::Join() {
  if (joined_) return code_;
  int rc = proc_.Wait();
  joined_ = true;
  code_ = proc_.signal != 0 ? 1000 + proc_.signal : rc;
  return code_;
}

}  // namespace lktest
