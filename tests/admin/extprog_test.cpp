// Commands of the profile run through the command processor: redirections,
// quotes and pipes work, the result follows the command's exit, its output
// goes to the trace, the asynchronous start (its output discarded), the
// restore's command ended with its process group at the wait limit, and the
// shutdown command waited for without one, but not for its background
// children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/extprog.h"
#include "capture.h"
#include "diag/trace.h"
#include "os/osseam.h"
#include "support/support.h"
#include "support/text16.h"
#include "support/trace_capture.h"

namespace {

using lktest::U16;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that still runs (a zombie has ended).
bool running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ExtProg : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lktest::MakeTempDir("extprog"); }
  void TearDown() override { lktest::RemoveTree(dir_); }
  std::string trace() const { return trc_.Text(); }
  int run(const std::string& cmd, int async = 0) { return EnqCallExternalProgram(U16(cmd).c_str(), async); }
  lktest::TraceCapture trc_{2};
  std::string dir_;
};

TEST_F(ExtProg, CommandsRunThroughTheCommandProcessor) {
  const std::string out = dir_ + "/out.txt";
  struct Case {
    std::string cmd;
    int rc;
    std::vector<std::string> traced;
  } cases[] = {
      {"echo hi > " + out, 0, {"EnqCallExternalProgram: wait for return ..."}},
      {"printf '%s\\n' \"a  b\" 'c;d' $(echo e)", 0, {"input: a  b\n", "input: c;d\n", "input: e\n"}},
      {"echo abc | tr a-z A-Z", 0, {"input: ABC\n"}},
      {"true    ", 0, {"EnqCallExternalProgram: call Cmd: true\n"}},
      {"exit 3", 8, {"pclose failed (0, Success)", "exit 3 failed, ret=768, errno=0"}},
      {"no-such-command-lk49 x", 8,
       {"no-such-command-lk49 x failed, ret=32512",
        "EnqCallExternalProgram: the command processor found no command to run: no-such-command-lk49 x"}},
      {"echo \"unclosed", 8, {"failed, ret=512"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.cmd), c.rc) << c.cmd;
    for (const std::string& t : c.traced) EXPECT_NE(trace().find(t), std::string::npos) << c.cmd << "\n" << trace();
  }
  EXPECT_EQ(readFile(out), "hi\n");
  EXPECT_EQ(EnqCallExternalProgram(nullptr, 0), 8);
}

TEST_F(ExtProg, OutputLinesAreTracedAndLongLinesCut) {
  std::string longArg(300, 'a');
  std::string wide;  // 300 characters of two bytes each
  for (int i = 0; i < 300; i++) wide += "\xc3\xa9";
  ASSERT_EQ(run("printf \"one\\ntwo\\n%s\\n%s\" " + longArg + " " + wide), 0);
  std::string t = trace();
  EXPECT_NE(t.find("input: one\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: two\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: " + std::string(260, 'a') + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: " + std::string(40, 'a') + "\n"), std::string::npos) << t;
  // Cut at 260 characters, none of them in half.
  EXPECT_NE(t.find("input: " + wide.substr(0, 520) + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: " + wide.substr(0, 80) + "\n"), std::string::npos) << t;
}

TEST_F(ExtProg, AsynchronousStartIsCollectedLater) {
  std::string marker = dir_ + "/async";
  ASSERT_EQ(run("touch " + marker, 1), 0);
  EXPECT_NE(trace().find("EnqCallExternalProgram: don't wait for return"), std::string::npos);
  for (int i = 0; i < 500 && EnqReapCommands() > 0; i++) usleep(10000);
  EXPECT_EQ(EnqReapCommands(), 0);
  EXPECT_TRUE(exists(marker));
}

// An asynchronous command's output is not the caller's: it goes nowhere, and
// the command runs on after writing it.
TEST_F(ExtProg, AsynchronousCommandsOutputIsDiscarded) {
  std::string marker = dir_ + "/after-output";
  int rc = -1;
  std::string out = captest::Stdout([&] {
    int r = run("echo async-output-lk53; touch " + marker, 1);
    for (int i = 0; i < 500 && EnqReapCommands() > 0; i++) usleep(10000);
    return r;
  }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(EnqReapCommands(), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(trace().find("input: async-output-lk53"), std::string::npos) << trace();
}

// The restore's command (run under the table semaphore): waited for, its
// result as the command processor's wait status.
TEST_F(ExtProg, BoundedRunWaitsForTheCommand) {
  const std::string out = dir_ + "/made";
  struct Case {
    std::string cmd;
    int rc, status;
    std::string traced;
  } cases[] = {
      {"sleep 0.2; echo hi > " + out, 0, 0, ""},
      {"exit 3", 0, 3 << 8, ""},
      {"no-such-command-lk49", 0, 127 << 8, "rcmd: the command processor found no command to run: no-such-command-lk49"},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(EnqRunCommandBounded("rcmd", U16(c.cmd).c_str(), &status), c.rc) << c.cmd;
    EXPECT_EQ(status, c.status) << c.cmd;
    if (!c.traced.empty()) {
      EXPECT_NE(trace().find(c.traced), std::string::npos) << c.cmd << "\n" << trace();
    }
  }
  EXPECT_EQ(readFile(out), "hi\n");
}

// At the limit the command's process group ends: the shell and what it
// started in the background.
TEST_F(ExtProg, BoundedRunEndsTheProcessGroupAtTheLimit) {
  const std::string bg = dir_ + "/bg";
  int old = EnqSetCommandWaitLimit(200);
  int status = 0;
  EXPECT_EQ(EnqRunCommandBounded("rcmd", U16("sleep 30 & echo $! > " + bg + "; sleep 30").c_str(), &status), 1);
  EnqSetCommandWaitLimit(old);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_NE(trace().find("rcmd: still runs after 200 ms: its process group is ended"), std::string::npos) << trace();
  pid_t child = pid_t(atoi(readFile(bg).c_str()));
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = !running(child)); i++) usleep(10000);
  EXPECT_TRUE(gone) << "the background sleep " << child << " still runs";
}

// The shutdown command is waited for as long as it runs: the limit of the
// restore's command is not its limit.
TEST_F(ExtProg, ShutdownCommandIsWaitedForWithoutALimit) {
  int old = EnqSetCommandWaitLimit(10);
  EXPECT_EQ(run("sleep 0.3; echo late"), 0);
  EnqSetCommandWaitLimit(old);
  EXPECT_NE(trace().find("input: late\n"), std::string::npos) << trace();
}

// The shutdown command ends with its command processor: a child it left in
// the background keeps the output pipe open, but is not waited for; what
// the command wrote before its end is traced, also beyond what a pipe holds.
TEST_F(ExtProg, ShutdownCommandIsNotHeldByItsBackgroundChildren) {
  const std::string bg = dir_ + "/bg";
  const std::string big = "head -c 200000 /dev/zero | tr '\\0' x; echo";
  EXPECT_EQ(run("sleep 30 & echo $! > " + bg + "; echo before; " + big + "; echo after"), 0);
  pid_t child = pid_t(atoi(readFile(bg).c_str()));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(running(child)) << "the call waited for the background sleep " << child;
  kill(child, SIGKILL);
  const std::string t = trace();
  EXPECT_NE(t.find("input: before\n"), std::string::npos) << t.substr(0, 2000);
  EXPECT_NE(t.find("input: after\n"), std::string::npos);
  EXPECT_EQ(captest::Count(t, "input: " + std::string(260, 'x') + "\n"), 769);
}

// When the wait on the pipe and the shell fails, the output is still taken:
// a command that writes more than the pipe holds ends (its writer is bounded
// by `timeout`, so an unread pipe shows as missing lines, not as a hang).
namespace failedpoll {
int fail(struct pollfd*, nfds_t, int) {
  errno = ENOMEM;
  return -1;
}
}  // namespace failedpoll

TEST_F(ExtProg, ShutdownCommandsOutputIsTakenWhenTheWaitFails) {
  OsSysOverride sys("failing poll");
  sys->poll = failedpoll::fail;
  EXPECT_EQ(run("head -c 200000 /dev/zero | timeout 20 tr '\\0' x"), 0);
  EXPECT_EQ(captest::Count(trace(), "input: " + std::string(260, 'x') + "\n"), 769);
}

// The limit counts on the system-call table's clock: with a clock that each
// sleep moves on by its whole time, the default five minutes pass at once.
namespace fakeclock {
int64_t monoMs = 0;
int sleeps = 0;
int readClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_MONOTONIC) return OsSysReal()->clockGettime(clock, ts);
  ts->tv_sec = time_t(monoMs / 1000);
  ts->tv_nsec = long(monoMs % 1000) * 1000000L;
  return 0;
}
int sleepFor(const struct timespec* req, struct timespec*) {
  sleeps++;
  monoMs += req->tv_sec * 1000 + req->tv_nsec / 1000000;
  return 0;
}
}  // namespace fakeclock

TEST_F(ExtProg, LimitCountsOnTheTablesClock) {
  fakeclock::monoMs = 1000000;
  fakeclock::sleeps = 0;
  OsSysOverride sys("command clock");
  sys->clockGettime = fakeclock::readClock;
  sys->nanosleep = fakeclock::sleepFor;
  int status = 0;
  EXPECT_EQ(EnqRunCommandBounded("rcmd", u"sleep 5", &status), 1);
  EXPECT_NE(trace().find("rcmd: still runs after 300000 ms"), std::string::npos) << trace();
  EXPECT_EQ(fakeclock::sleeps, 60000);  // 5 ms steps up to the limit
}

}  // namespace
