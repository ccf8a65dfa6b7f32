// Commands of the profile run as programs: how a value splits into an
// argument vector, that shell syntax in a value stays plain arguments, the
// result for the program's exit, its output in the trace, the asynchronous
// start and the bounded wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/extprog.h"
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

TEST(EnqCommandSplit, WordsAndQuotes) {
  struct Case {
    const char* cmd;
    int rc;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/true", 0, {"/bin/true"}},
      {"  prog   a\tb  ", 0, {"prog", "a", "b"}},
      {"prog \"two words\" x\"y z\"", 0, {"prog", "two words", "xy z"}},
      {"prog \"\"", 0, {"prog", ""}},
      {"prog a;b | c && $(d) `e`", 0, {"prog", "a;b", "|", "c", "&&", "$(d)", "`e`"}},
      {"prog 'single quotes' stay", 0, {"prog", "'single", "quotes'", "stay"}},
      {"", 8, {}},
      {"   ", 8, {}},
      {"prog \"open", 8, {}},
      {"\"\" arg", 8, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"junk"};
    EXPECT_EQ(EnqSplitCommand(U16(c.cmd).c_str(), &argv), c.rc) << c.cmd;
    EXPECT_EQ(argv, c.argv) << c.cmd;
  }
  std::vector<std::string> argv;
  EXPECT_EQ(EnqSplitCommand(nullptr, &argv), 8);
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

TEST_F(ExtProg, ShellSyntaxReachesTheProgramAsPlainArguments) {
  const std::string x = dir_ + "/x";
  const std::vector<std::string> tails = {"; touch " + x,      "&& touch " + x, "| touch " + x,
                                          "$(touch " + x + ")", "`touch " + x + "`", "\n touch " + x};
  for (const std::string& tail : tails) {
    ASSERT_EQ(run("/bin/echo safe " + tail), 0) << tail;
    EXPECT_FALSE(exists(x)) << tail;
  }
  std::string t = trace();
  EXPECT_NE(t.find("EnqCallExternalProgram: argv[0] = </bin/echo>"), std::string::npos) << t;
  EXPECT_NE(t.find("EnqCallExternalProgram: argv[2] = <;>"), std::string::npos) << t;
  EXPECT_NE(t.find("EnqCallExternalProgram: input: safe ; touch " + x), std::string::npos) << t;
  EXPECT_NE(t.find("EnqCallExternalProgram: input: safe $(touch " + x + ")"), std::string::npos) << t;
}

TEST_F(ExtProg, ResultFollowsTheExitOfTheProgram) {
  struct Case {
    std::string cmd;
    int rc;
    std::string traced;
  } cases[] = {
      {"/bin/true", 0, "EnqCallExternalProgram: wait for return ..."},
      {"/bin/true    ", 0, "EnqCallExternalProgram: call Cmd: /bin/true\n"},
      {"true", 0, "argv[0] = <true>"},  // looked up in PATH
      {"/bin/false", 8, "/bin/false failed, ret=256, errno=0"},
      {dir_ + "/no-such-program", 8, "popen failed (2, No such file or directory)"},
      {"/bin/echo \"unclosed", 8, "cannot split command"},
      {"/bin/touch " + dir_ + "/made", 0, "argv[1] = <" + dir_ + "/made>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.cmd), c.rc) << c.cmd;
    EXPECT_NE(trace().find(c.traced), std::string::npos) << c.cmd << "\n" << trace();
  }
  EXPECT_TRUE(exists(dir_ + "/made"));
  EXPECT_EQ(EnqCallExternalProgram(nullptr, 0), 8);
}

TEST_F(ExtProg, OutputLinesAreTracedAndLongLinesCut) {
  std::string longArg(300, 'a');
  ASSERT_EQ(run("/usr/bin/printf \"one\\ntwo\\n%s\" " + longArg), 0);
  std::string t = trace();
  EXPECT_NE(t.find("input: one\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: two\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: " + std::string(260, 'a') + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("input: " + std::string(40, 'a') + "\n"), std::string::npos) << t;
}

TEST_F(ExtProg, AsynchronousStartIsCollectedLater) {
  std::string marker = dir_ + "/async";
  ASSERT_EQ(run("/bin/touch " + marker, 1), 0);
  EXPECT_NE(trace().find("EnqCallExternalProgram: don't wait for return"), std::string::npos);
  for (int i = 0; i < 500 && EnqReapCommands() > 0; i++) usleep(10000);
  EXPECT_EQ(EnqReapCommands(), 0);
  EXPECT_TRUE(exists(marker));
}

TEST_F(ExtProg, WaitIsBounded) {
  int old = EnqSetCommandWaitLimit(100);
  EXPECT_EQ(run("/bin/sleep 2"), 8);
  EnqSetCommandWaitLimit(old);
  EXPECT_NE(trace().find("/bin/sleep still runs after 100 ms"), std::string::npos) << trace();
  // The child is kept and collected once it ended.
  EXPECT_EQ(EnqReapCommands(), 1);
  for (int i = 0; i < 500 && EnqReapCommands() > 0; i++) usleep(10000);
  EXPECT_EQ(EnqReapCommands(), 0);
}

// The limit counts on the system-call table's clock: with a clock that each
// poll and sleep moves on by its whole time, the default five minutes pass
// at once, in the output read and in the wait for the end alike.
namespace fakeclock {
int64_t monoMs = 0;
int sleeps = 0;
int readClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_MONOTONIC) return OsSysReal()->clockGettime(clock, ts);
  ts->tv_sec = time_t(monoMs / 1000);
  ts->tv_nsec = long(monoMs % 1000) * 1000000L;
  return 0;
}
int pollNothing(struct pollfd*, nfds_t, int timeoutMs) {
  monoMs += timeoutMs;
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
  {
    OsSysOverride sys("command clock");
    sys->clockGettime = fakeclock::readClock;
    sys->poll = fakeclock::pollNothing;
    sys->nanosleep = fakeclock::sleepFor;
    EXPECT_EQ(run("/bin/sleep 1"), 8);
    EXPECT_NE(trace().find("/bin/sleep still runs after 300000 ms"), std::string::npos) << trace();
    // The wait for the end: 5 ms steps up to the limit.
    pid_t pid = -1;
    ASSERT_EQ(EnqSpawnCommand(u"t", {"/bin/sleep", "1"}, &pid, nullptr), 0);
    int status = 0;
    EXPECT_EQ(EnqWaitCommand(pid, 300000, &status), 1);
    EXPECT_EQ(fakeclock::sleeps, 60000);
    EnqKeepCommand(pid, false);
  }
  for (int i = 0; i < 500 && EnqReapCommands() > 0; i++) usleep(10000);
  EXPECT_EQ(EnqReapCommands(), 0);
}

}  // namespace
