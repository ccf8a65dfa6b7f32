// The scenario runner of the text tests (see text_child.h).
#include "text/text_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.h"

namespace texttest {

std::map<std::string, std::function<int()>>& Scenarios() {
  static std::map<std::string, std::function<int()>> table;
  return table;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> ParseLines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

ChildResult RunScenario(const std::string& name, const Env& env, const std::string& cwd) {
  ChildResult r;
  std::string dir = lktest::MakeTempDir("textchild");
  std::string outPath = dir + "/out", errPath = dir + "/err";
  std::string exe = lktest::SelfExe();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    setenv("LK_TEXT_SCENARIO", name.c_str(), 1);
    // A scenario that ends through exit must end with its own status.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    for (const auto& [k, v] : env) {
      if (v == "\x01") unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=TextChild.Run", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.pid = pid;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  lktest::RemoveTree(dir);
  return r;
}

}  // namespace texttest

// The role of a child: runs the scenario named in LK_TEXT_SCENARIO and ends
// the process with its code, before the test framework writes anything.
TEST(TextChild, Run) {
  const char* name = getenv("LK_TEXT_SCENARIO");
  if (!name) GTEST_SKIP() << "only in a child process";
  auto it = texttest::Scenarios().find(name);
  int code = it == texttest::Scenarios().end() ? 99 : it->second();
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}
