// The gate of lines: which lines it bounds and which it leaves alone, the
// note of those left out, the bucket of lines no client causes, and threads
// that trace under one gate at once.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "diag/trc_fixture.h"

namespace {

using trctest::TrcTest;

// The monotonic second the gates count in; the wall clock stays the fixture's.
std::atomic<int64_t> g_mono{1000};
int GateClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_MONOTONIC) return trctest::FakeClock(clock, ts);
  ts->tv_sec = static_cast<time_t>(g_mono.load());
  ts->tv_nsec = 0;
  return 0;
}

class TrcGate : public TrcTest {
 protected:
  void SetUp() override {
    TrcTest::SetUp();
    g_mono = 1000;
    sys_->clockGettime = GateClock;
  }
  void TearDown() override {
    DpTrcSetGate(nullptr, nullptr);
    TrcTest::TearDown();
  }
  static bool Has(const std::string& body, const std::string& what) { return body.find(what) != std::string::npos; }
};

// One statement of each kind, 5 times in one second under a gate of 2, then
// once in the next: lines of level 1 pass 2 and 1, with a note of the 3 left
// out before the third; a continuation goes as its statement went; lines of
// level 2 are not bounded.
TEST_F(TrcGate, BoundsEveryLineOfLevelOneAndNotesWhatItLeftOut) {
  struct Case {
    const char* name;
    std::function<void(FILE*, int)> write;  // statement n: "<n>!" in its text
    bool bounded;
  } cases[] = {
      {"ordinary line with its continuation",
       [](FILE* f, int n) {
         DPTRC(f, 1, u"head %d! ", n);
         DPTRC_CONT(f, 1, u"tail %d!\n", n);
       },
       true},
      {"error line", [](FILE* f, int n) { DPTRC_ERR(f, u"failed %d!", n); }, true},
      {"warning line", [](FILE* f, int n) { DPTRC_WARN(f, u"slow %d!", n); }, true},
      {"system-error line", [](FILE* f, int n) { errno = EIO; DPTRC_SYSERR(f, u"write %d!", n); }, true},
      {"***LOG line", [](FILE*, int n) { DPTRC_LOG(u"GE8", u"Z mode %d!", n); }, true},
      {"***LOG line to a handle", [](FILE* f, int n) { DpTrcLogTo(f, u"GE6", u"op %d!", n); }, true},
      {"ordinary line of level 2", [](FILE* f, int n) { DPTRC(f, 2, u"detail %d!\n", n); }, false},
  };
  int file = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "gate" + std::to_string(file++);
    FILE* f = Open(name, 1, 2);
    DpTrcGate gate{2, 0, 0, 0};
    DpTrcSetGate(&gate, nullptr);
    for (int n = 0; n < 5; n++) k.write(f, n);
    ++g_mono;
    k.write(f, 5);
    DpTrcSetGate(nullptr, nullptr);
    const std::string body = Body(name, 2);
    for (int n = 0; n < 6; n++) {
      const bool passes = !k.bounded || n < 2 || n == 5;
      const std::string mark = std::to_string(n) + "!";
      EXPECT_EQ(Has(body, mark), passes) << n << "\n" << body;
      // Both halves of a continued line, or neither.
      if (Has(body, "head " + mark)) {
        EXPECT_TRUE(Has(body, "head " + mark + " tail " + mark)) << body;
      }
    }
    const size_t note = body.find("... (3 similar lines left out)\n");
    EXPECT_EQ(note != std::string::npos, k.bounded) << body;
    if (k.bounded) {
      EXPECT_LT(note, body.find("5!")) << body;
    }
  }
}

// Lines no client causes count in a bucket of their own: a flood of the
// others leaves them their lines; without a bucket of their own they share
// the clients' one. Scopes nest; after the outer one ends a line is the
// clients' again.
TEST_F(TrcGate, LinesNoClientCausesHaveABucketOfTheirOwn) {
  struct Case {
    const char* name;
    bool ownBucket;
    int ownLinesPassing;  // of 3
  } cases[] = {
      {"a bucket of their own", true, 2},
      {"no bucket of their own", false, 0},
  };
  int file = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "own" + std::to_string(file++);
    FILE* f = Open(name, 1, 1);
    DpTrcGate clients{2, 0, 0, 0}, own{2, 0, 0, 0};
    DpTrcSetGate(&clients, k.ownBucket ? &own : nullptr);
    for (int n = 0; n < 10; n++) DPTRC_ERR(f, u"malformed fragment %d", n);
    {
      DpTrcOwnLines outer;
      DPTRC_ERR(f, u"backup write failed 0");
      DpTrcOwnLines inner;
      DPTRC_LOG(u"GEM", u"backup write failed 1");
      DPTRC_ERR(f, u"backup write failed 2");
    }
    DPTRC_ERR(f, u"malformed fragment after");
    DpTrcSetGate(nullptr, nullptr);
    const std::string body = Body(name, 1);
    int own_seen = 0;
    for (int n = 0; n < 3; n++) own_seen += Has(body, "backup write failed " + std::to_string(n));
    EXPECT_EQ(own_seen, k.ownLinesPassing) << body;
    EXPECT_TRUE(Has(body, "malformed fragment 1")) << body;
    EXPECT_FALSE(Has(body, "malformed fragment 2")) << body;
    EXPECT_FALSE(Has(body, "malformed fragment after")) << body;
  }
}

// Lines written inside DpTrcPastGates pass a full gate, of either bucket,
// after the note of what their bucket left out, and take nothing of it: the
// bucket's next line in the same second is still left out. Scopes nest; the
// gate holds again once the outer one ends.
TEST_F(TrcGate, LinesPastTheGatesPassAFullGateUncounted) {
  FILE* f = Open("past", 1, 1);
  DpTrcGate clients{2, 0, 0, 0}, own{2, 0, 0, 0};
  DpTrcSetGate(&clients, &own);
  {
    DpTrcOwnLines o;
    for (int n = 0; n < 5; n++) DPTRC_ERR(f, u"write failed %d!", n);
    {
      DpTrcPastGates outer;
      DPTRC(f, 1, u"rewritten ");
      DpTrcPastGates inner;
      DPTRC_CONT(f, 1, u"whole\n");
    }
    DPTRC_ERR(f, u"write failed after!");
  }
  for (int n = 0; n < 3; n++) DPTRC_ERR(f, u"malformed %d!", n);
  {
    DpTrcPastGates past;
    DPTRC_ERR(f, u"a client's line past the gates");
  }
  DPTRC_ERR(f, u"malformed after!");
  DpTrcSetGate(nullptr, nullptr);
  const std::string body = Body("past", 1);
  for (int n = 0; n < 5; n++) EXPECT_EQ(Has(body, "write failed " + std::to_string(n) + "!"), n < 2) << n << "\n" << body;
  const size_t note = body.find("... (3 similar lines left out)\n"), rewrite = body.find("rewritten whole\n");
  ASSERT_NE(rewrite, std::string::npos) << body;
  EXPECT_LT(note, rewrite) << body;
  EXPECT_FALSE(Has(body, "write failed after!")) << body;
  EXPECT_EQ(own.passed, 2);
  EXPECT_EQ(own.leftOut, 1);
  EXPECT_FALSE(Has(body, "malformed 2!")) << body;
  EXPECT_LT(body.find("... (1 similar lines left out)\n"), body.find("a client's line past the gates")) << body;
  EXPECT_FALSE(Has(body, "malformed after!")) << body;
  EXPECT_EQ(clients.passed, 2);
}

// A thread's continuation goes as its own statement went: another thread's
// statement refused in between leaves it in the trace.
TEST_F(TrcGate, ContinuationFollowsItsOwnThreadsStatement) {
  FILE* f = Open("threads", 1, 1);
  DpTrcGate gate{1, 0, 0, 0};
  DpTrcSetGate(&gate, nullptr);
  DPTRC(f, 1, u"main head ");
  std::thread([f] { DPTRC_ERR(f, u"other thread's line"); }).join();
  DPTRC_CONT(f, 1, u"main tail\n");
  DpTrcSetGate(nullptr, nullptr);
  const std::string body = Body("threads", 1);
  EXPECT_TRUE(Has(body, "main head main tail\n")) << body;
  EXPECT_FALSE(Has(body, "other thread's line")) << body;
}

// Threads that ask one gate at once: exactly its lines pass in the second,
// and every other line is counted for the note.
TEST_F(TrcGate, ThreadsAtOnceCountExactly) {
  FILE* f = Open("count", 1, 1);
  DpTrcGate gate{5, 0, 0, 0};
  constexpr int kThreads = 8, kLines = 20000;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; i++)
        if (DpTrcGatePass(&gate, f)) ++passed;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(gate.leftOut, int64_t(kThreads) * kLines - 5);
}

}  // namespace
