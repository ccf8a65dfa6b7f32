// Processes leaving the table while its backup file keeps changing under it
// (another program at work on it): a leaving process waits for the file
// once, before its frame, so its exit stays within the bound the texts
// state, no other process's request waits behind it, and processes leaving
// at once do not add up; the last one to leave, once the file stands still,
// writes the table's permanent locks into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bcktest.h"
#include "enq/enq.h"
#include "locktab/lktest.h"
#include "os/shm.h"
#include "support/support.h"

namespace {

int64_t leaveNowMs() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool leaveFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A plain lock and its release of its own key, over and over, until the file
// "stop" in LK_B_DIR: says "ready" after the first pair, then "longest <ms>",
// the longest pair, and "pairs <n>".
int pingerRole() {
  lttest::RoadSetUp({{"enque/backup_file", lktest::Env("LK_B_FILE")}}, "", 1);
  const lktest::TestOwner o(u"", u"UPING", u'2', u"PROC", u"TX", u"OBJ", u"001");
  const EnqGranule g = lktest::Granule(u'E', "TAB", "PING");
  int64_t longest = 0;
  long pairs = 0;
  const std::string stop = lktest::Env("LK_B_DIR") + "/stop";
  while (!leaveFileExists(stop)) {
    const int64_t t0 = leaveNowMs();
    if (o.Request(u'1', {&g, 1}) != 0 || o.Request(u'2', {&g, 1}) != 0) return 2;
    longest = std::max(longest, leaveNowMs() - t0);
    if (pairs++ == 0) lktest::Say("ready");
    usleep(2000);
  }
  lktest::Say("longest " + std::to_string(longest));
  lktest::Say("pairs " + std::to_string(pairs));
  return 0;
}
const bool pingerRegistered = lktest::RegisterHelper("leave-pinger", pingerRole);

class BackupLeave : public lttest::ProcTest {
 protected:
  BackupLeave() : lttest::ProcTest("bckleave") {}
  std::string file() const { return dir_ + "/ENQBCK"; }
  lktest::HelperProc& start(const std::string& role, std::vector<std::string> env) {
    env.push_back("LK_B_FILE=" + file());
    env.push_back("LK_B_DIR=" + dir_);
    return StartWith(role, env);
  }
};

// The file cut to its header, then touched every 0.1 s (a tool still at
// work on it) while processes attach, lock a key and end. Each exit ends
// within the bound (a wait of three seconds at most, then a frame that does
// not wait), ten leaving at once end together, and a pinger's plain lock
// and release never waits behind them (once the wait was inside the frame,
// with the semaphore held: three seconds and more for every leaving call,
// ten processes one after the other). Once the file stands still, the last
// process's exit writes the table's permanent locks into it: a lock whose
// 'P' answered 0 comes back at the next start, one released with 0 does
// not.
TEST_F(BackupLeave, ALeavingProcessNeverStallsTheTableWhileItsFileMoves) {
  // A table started from the file, which a first process wrote.
  lktest::HelperProc& first = start("bck-ops", {"LK_B_OPS=lock:UK:KP;perm:UK;lock:UR:KR;perm:UR;deq:UR:KR"});
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(first, "done", &seen));
  ASSERT_EQ(seen, (std::vector<std::string>{"lock 0", "perm 0", "lock 0", "perm 0", "deq 0", "done"}));
  ASSERT_EQ(first.Wait(), 0);
  ShmSemRemoveSystem(sysnr_);
  lktest::HelperProc& keeper = start("bck-ops", {"LK_B_OPS=lock:UK:KK;wait:go;exit", "LK_B_ERR=" + dir_ + "/keeper.err"});
  ASSERT_EQ(keeper.ReadLine(), "lock 0");
  ASSERT_EQ(keeper.ReadLine(), "wait go");
  lktest::HelperProc& pinger = start("leave-pinger", {});
  ASSERT_EQ(pinger.ReadLine(), "ready");

  ASSERT_EQ(truncate(file().c_str(), ENQ_BCK_HEADER_SIZE), 0);
  std::atomic<bool> touching{true};
  std::thread toucher([&] {
    while (touching) {
      utimensat(AT_FDCWD, file().c_str(), nullptr, 0);
      usleep(100000);
    }
  });

  // Generous bounds: the exit's wait is three seconds; a hang shows as
  // more than twice that.
  constexpr int64_t kOneExitMs = 8000, kTenExitMs = 12000, kPingMs = 2000;
  {
    lktest::HelperProc& leaver = start("bck-ops", {"LK_B_OPS=lock:UL:KL;exit", "LK_B_ERR=" + dir_ + "/leaver.err"});
    seen.clear();
    EXPECT_TRUE(readUntil(leaver, "done", &seen));
    EXPECT_EQ(seen.front(), "lock 0");
    const int64_t t0 = leaveNowMs();
    EXPECT_EQ(leaver.Wait(), 0);
    EXPECT_LT(leaveNowMs() - t0, kOneExitMs) << "one process's exit";
  }
  {
    std::vector<lktest::HelperProc*> ten;
    for (int i = 0; i < 10; i++)
      ten.push_back(&start("bck-ops", {"LK_B_OPS=lock:UL" + std::to_string(i) + ":KL" + std::to_string(i) +
                                           ";wait:leave;exit"}));
    for (lktest::HelperProc* p : ten) EXPECT_TRUE(readUntil(*p, "wait leave"));
    touch("leave");
    const int64_t t0 = leaveNowMs();
    for (lktest::HelperProc* p : ten) EXPECT_EQ(p->Wait(), 0);
    EXPECT_LT(leaveNowMs() - t0, kTenExitMs) << "ten processes' exits";
  }
  touch("stop");
  const std::string longest = pinger.ReadLine();
  ASSERT_EQ(longest.rfind("longest ", 0), 0u) << longest;
  EXPECT_LT(atol(longest.c_str() + 8), kPingMs) << "the pinger's longest lock and release";
  EXPECT_EQ(pinger.Wait(), 0);
  // The attacher said the change once.
  const std::string err = lttest::ReadFile(dir_ + "/leaver.err");
  EXPECT_NE(err.find("is not the file the running table wrote"), std::string::npos) << err;

  touching = false;
  toucher.join();
  // The keeper leaves last, the file standing still: its exit rewrites it.
  touch("go");
  EXPECT_TRUE(readUntil(keeper, "done"));
  EXPECT_EQ(keeper.Wait(), 0);
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "1:KP:UK");
  ShmSemRemoveSystem(sysnr_);
  lktest::HelperProc& next = start("bck-ops", {"LK_B_OPS=list;lock:UX:KP;lock:UX:KR"});
  seen.clear();
  EXPECT_TRUE(readUntil(next, "done", &seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"E 1 KP UK B", "lock 2", "lock 0", "done"}));
  EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
