// The helper-process launcher and the role table (see helper.h).
#include "support/helper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/support.h"

extern char** environ;

namespace lktest {

namespace {

// A function-local static, so that roles registered from namespace-scope initializers in any
// translation unit find the map already built.
std::map<std::string, HelperFn>& roles() {
  static std::map<std::string, HelperFn> r;
  return r;
}

// The parent's environment with the changes applied (of two changes of one
// name the later holds).
std::vector<std::string> helperEnv(const std::vector<std::string>& changes) {
  // The text before the first '='; a bare name such as "B" is its own name.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::map<std::string, std::string> changed;
  for (auto& c : changes) changed[nameOf(c)] = c;
  std::vector<std::string> envs;
  // Copies the parent's entries whose names are not changed. With a parent of A=0, B=2, C=3 and
  // the changes "A=1", "B", the result is C=3, A=1.
  for (char** e = environ; *e != nullptr; e++)
    if (changed.count(nameOf(*e)) == 0) envs.push_back(*e);
  // Entries with '=' are added; bare names are left out, which removes those variables.
  for (auto& [name, c] : changed)
    if (c.find('=') != std::string::npos) envs.push_back(c);
  return envs;
}

}  // namespace

bool RegisterHelper(const std::string& role, HelperFn fn) {
  roles()[role] = std::move(fn);
  return true;
}

bool RegisterHelper(const std::string& role, int (*fn)()) {
  return RegisterHelper(role, [fn](const HelperArgs&) { return fn(); });
}

void RunHelperRole(int argc, char** argv) {
  if (argc < 2 || strncmp(argv[1], "--helper=", 9) != 0) return;
  auto it = roles().find(argv[1] + 9);
  HelperArgs args(argv + 2, argv + argc);
  // A role nobody registered ends the process with 99.
  int rc = it == roles().end() ? 99 : it->second(args);
  // _exit skips the C library's flushing of stdio buffers, so the role's buffered output is
  // written here first.
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}

HelperProc StartHelper(const std::string& role, const HelperOptions& opt) {
  HelperProc h;
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the executed helper; its standard output still reaches
  // the pipe because dup2 clears close-on-exec on descriptor 1.
  if (opt.readLines && pipe2(fds, O_CLOEXEC) != 0) return h;
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls.
  std::string exe = SelfExe();
  std::vector<std::string> argvs = {exe, "--helper=" + role};
  argvs.insert(argvs.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = helperEnv(opt.env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (opt.readLines) {
      // 126 reports a failed redirection or chdir, and 127 a failed execve; the parent gets these
      // codes from Wait.
      if (dup2(fds[1], 1) < 0) _exit(126);
    } else if (!opt.outFile.empty()) {
      int o = open(opt.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || dup2(o, 1) < 0) _exit(126);
    }
    if (!opt.errFile.empty()) {
      int e = open(opt.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || dup2(e, 2) < 0) _exit(126);
    }
    for (auto& [from, to] : opt.fds)
      if (dup2(from, to) < 0) _exit(126);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write end so that ReadLine sees end of file once the helper's side
  // closes.
  if (fds[1] >= 0) close(fds[1]);
  if (pid < 0) {
    if (fds[0] >= 0) close(fds[0]);
    return h;
  }
  h.pid = pid;
  h.out = fds[0];
  return h;
}

int RunHelper(const std::string& role, const HelperOptions& opt) {
  HelperOptions o = opt;
  // Without a pipe nobody would read, a helper writing much output cannot block on a full pipe.
  o.readLines = false;
  HelperProc h = StartHelper(role, o);
  if (h.pid < 0) return -1;
  return h.Wait();
}

std::string HelperProc::ReadLine() {
  // Lines of the role start with "@@"; anything else on the pipe is skipped.
  for (;;) {
    std::string line;
    char c;
    bool eof = true;
    for (;;) {
      ssize_t n = read(out, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) break;
      eof = false;
      if (c == '\n') break;
      line += c;
    }
    // With a pipe carrying "[ RUN ] x\n@@ready\n", the first line is skipped and "ready" is
    // returned. A last line without a newline still counts.
    if (line.rfind("@@", 0) == 0) return line.substr(2);
    if (eof) return "";
  }
}

int HelperProc::Wait() {
  int st = 0;
  if (pid > 0)
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  if (out >= 0) close(out);
  pid = out = -1;
  signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // For example, SIGKILL (9) gives 137. With no process, the status stays 0 and 0 is returned.
  return signal != 0 ? 128 + signal : WEXITSTATUS(st);
}

void HelperProc::Kill() {
  if (pid > 0) kill(pid, SIGKILL);
}

void Say(const std::string& line) {
  std::string l = "@@" + line + "\n";
  // Output that printf has buffered goes out before the marked line. The line is written in one
  // call, so it is not split by stdio buffering.
  fflush(stdout);
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

std::string ArgValue(const HelperArgs& args, const std::string& name) {
  for (const std::string& a : args)
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=')
      return a.substr(name.size() + 1);
  return "";
}

}  // namespace lktest
