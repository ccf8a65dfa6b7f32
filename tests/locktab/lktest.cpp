// Helpers of the lock table tests.
#include "lktest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/support.h"

extern char** environ;

namespace lttest {

namespace {

std::map<std::u16string, std::u16string>& paramMap() {
  static std::map<std::u16string, std::u16string> m;
  return m;
}

const ORV_UTF16* testParam(const ORV_UTF16* name) {
  auto it = paramMap().find(std::u16string(name));
  return it == paramMap().end() ? nullptr : it->second.c_str();
}

std::map<std::string, RoleFn>& roles() {
  static std::map<std::string, RoleFn> r;
  return r;
}

}  // namespace

void SetParams(const std::map<std::string, std::string>& params) {
  paramMap().clear();
  for (auto& [k, v] : params) paramMap()[U16(k)] = U16(v);
  EnqSetParamFn(testParam);
}

void ClearParams() {
  paramMap().clear();
  EnqSetParamFn(nullptr);
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Field(const std::string& s, size_t n) {
  std::u16string f = U16(s.substr(0, n));
  f.resize(n, u' ');
  return f;
}

void ExpectConsistent(const char* where) {
  char msg[256];
  EXPECT_EQ(EnqCheckTables(msg, sizeof msg), 0) << where << ": " << msg;
}

void FillRequest(EnqGlobalRequest* req, ORV_UTF16 op, ORV_UTF16 ustp, const std::string& user,
                 const std::string& usvb, const std::vector<Gran>& grans) {
  memset(req, 0, sizeof *req);
  auto put = [](ORV_UTF16* dst, const std::string& s, size_t n) {
    std::u16string f = Field(s, n);
    memcpy(dst, f.data(), n * 2);
    dst[n] = 0;
  };
  req->OpCode[0] = op;
  req->UsTp[0] = ustp;
  req->WildcardChar[0] = u'@';
  put(req->User, user, ENQ_KEY_LN);
  put(req->UsVB, usvb, ENQ_KEY_LN);
  put(req->Obj, "OBJ", ENQ_OBJ_LN);
  put(req->Client, "001", ENQ_CLIENT_LN);
  put(req->Uname, "USER", ENQ_UNAME_LN);
  put(req->Tcode, "TCODE", ENQ_TCODE_LN);
  req->ActGranules = int32_t(grans.size());
  for (size_t g = 0; g < grans.size(); g++) {
    req->Granule[g].Mode[0] = grans[g].mode;
    put(req->Granule[g].Name, grans[g].name, ENQ_NAME_LN);
    put(req->Granule[g].Arg, grans[g].arg, ENQ_ARG_LN);
  }
}

bool RegisterRole(const std::string& name, RoleFn fn) {
  roles()[name] = std::move(fn);
  return true;
}

std::string Child::ReadLine() {
  // Lines of the role start with "@@"; the test framework's own output is skipped.
  for (;;) {
    std::string line;
    char c;
    bool eof = true;
    while (read(out, &c, 1) == 1) {
      eof = false;
      if (c == '\n') break;
      line += c;
    }
    if (line.rfind("@@", 0) == 0) return line.substr(2);
    if (eof) return "";
  }
}

int Child::Wait() {
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  if (out >= 0) close(out);
  pid = out = -1;
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

void Child::Kill() {
  if (pid > 0) kill(pid, SIGKILL);
}

Child StartRole(const std::string& role, const std::vector<std::string>& env) {
  int fds[2];
  Child c;
  if (pipe(fds) != 0) return c;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++)
    if (strncmp(*e, "LK_LT_", 6) != 0) envs.push_back(*e);
  envs.push_back("LK_LT_ROLE=" + role);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = lktest::SelfExe();
  std::string filter = "--gtest_filter=LtRole.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) == 0) c.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

void ProcTest::SetUp() {
  sysnr_ = lktest::OwnSystemNumber();
  ASSERT_GE(sysnr_, 0) << "no system number free of other programs' objects";
  dir_ = lktest::MakeTempDir(tag_);
  // Objects an earlier test of this process left (nobody uses them).
  lktest::RemoveOwnSystem(sysnr_);
}

void ProcTest::TearDown() {
  for (auto& c : children_) {
    c.Kill();
    c.Wait();
  }
  lktest::RemoveOwnSystem(sysnr_);
  lktest::RemoveTree(dir_);
}

Child& ProcTest::StartWith(const std::string& role, std::vector<std::string> env) {
  env.push_back("ORVSYSTEM=" + std::to_string(sysnr_));
  children_.push_back(StartRole(role, env));
  return children_.back();
}

void Say(const std::string& line) {
  std::string l = "@@" + line + "\n";
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace lttest

// The entry of helper processes: this binary re-run with LK_LT_ROLE set runs
// the named role and ends with its code. Without it this test does nothing.
TEST(LtRole, Run) {
  std::string role = lttest::Env("LK_LT_ROLE");
  if (role.empty()) return;
  auto it = lttest::roles().find(role);
  int rc = it == lttest::roles().end() ? 99 : it->second();
  fflush(stdout);
  _exit(rc);
}
