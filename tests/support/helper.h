// Helper processes of the multi-process tests: the test binary re-run in a
// role. A role is registered by name at start-up; the shared test main runs
// it when the binary is started with --helper=<role> (before any test, and
// none of the tests), so a role is never a test of its own.
//
// A role reads what it needs from its arguments and environment, writes lines
// for the parent with Say ("@@<line>", read back with HelperProc::ReadLine)
// and returns the process's exit code.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lktest {

using HelperArgs = std::vector<std::string>;
using HelperFn = std::function<int(const HelperArgs& args)>;

// Registers a role (at start-up: `bool r = RegisterHelper(...)` at namespace scope).
bool RegisterHelper(const std::string& role, HelperFn fn);
bool RegisterHelper(const std::string& role, int (*fn)());

// Called by the test main: when argv names a role (--helper=<role> [args...])
// runs it and ends the process with its code (99 for a role nobody
// registered); otherwise returns.
void RunHelperRole(int argc, char** argv);

// How a helper is started.
struct HelperOptions {
  std::vector<std::string> args;  // after --helper=<role>
  std::vector<std::string> env;   // NAME=VALUE sets, a bare NAME removes
  std::string cwd;                // "" stays in the parent's folder
  // Standard output into a pipe that HelperProc::ReadLine reads; false: into
  // outFile, or the parent's without one.
  bool readLines = true;
  // Standard output (without readLines) and error into these files ("" keeps
  // the parent's).
  std::string outFile, errFile;
  // Descriptors handed over: (descriptor of the parent, number in the helper).
  std::vector<std::pair<int, int>> fds;
};

// A started helper.
struct HelperProc {
  int pid = -1;
  int out = -1;     // the helper's standard output (with readLines)
  int signal = 0;   // after Wait: the signal that ended it, 0 when it exited
  // Reads the next line the helper wrote with Say ("" at end of file); the
  // test framework's own output is skipped.
  std::string ReadLine();
  // Waits for the exit code: 128 + the signal when killed.
  int Wait();
  void Kill();
};

// Starts this test binary in a role.
HelperProc StartHelper(const std::string& role, const HelperOptions& opt = {});
// Starts it (its standard output the parent's, without readLines) and waits
// for its exit code (128 + signal when killed, -1 when it could not start).
int RunHelper(const std::string& role, const HelperOptions& opt = {});

// In a role: writes a line for the parent.
void Say(const std::string& line);
// In a role: the value of an environment variable, "" when absent.
std::string Env(const char* name);
// In a role: the value of the argument "<name>=<value>", "" when absent.
std::string ArgValue(const HelperArgs& args, const std::string& name);

}  // namespace lktest
