// The start-up host lookup with its time limit: a resolver that never answers,
// a second lookup right after an abandoned one, and the reverse name's cut.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "diag/param_fixture.h"
#include "os/hostlookup.h"

namespace paramtest {
namespace {

// A gate that holds resolver threads until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int finished = 0;
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void Finished() {
    std::lock_guard<std::mutex> l(m);
    finished++;
    cv.notify_all();
  }
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return finished >= n; });
  }
};
Gate* g_gate = nullptr;
std::atomic<unsigned> g_waited_ms{0};
std::atomic<int> g_waits{0};

// Never answers until the gate opens; then answers 10.0.0.1.
int gated_resolve(const char*, unsigned char addr[4]) {
  g_gate->Wait();
  memcpy(addr, "\x0a\x00\x00\x01", 4);
  g_gate->Finished();
  return 0;
}
// "fast" answers at once with 10.0.0.2; every other name waits at the gate.
int fast_or_gated_resolve(const char* name, unsigned char addr[4]) {
  if (strcmp(name, "fast") != 0) return gated_resolve(name, addr);
  memcpy(addr, "\x0a\x00\x00\x02", 4);
  return 0;
}
// Waits for real, then lets the abandoned lookup store its late answer before
// the caller takes its own: a shared exchange would hand over the late one.
int wait_then_late_answer(NTHostLookupExchange* ex, unsigned ms) {
  int r = NTHostLookupWaitReal(ex, ms);
  g_gate->Open();
  g_gate->WaitFinished(1);
  return r;
}
int reverse_by_addr(const unsigned char addr[4], char* name, size_t size) {
  snprintf(name, size, "host%d.example.com", addr[3]);
  return 0;
}
// The time limit as seen through the seam: record it and give up at once.
int wait_times_out(NTHostLookupExchange*, unsigned ms) {
  g_waited_ms = ms;
  g_waits++;
  return 0;
}

class HostLookupTest : public ParamTest {
 protected:
  void SetUp() override {
    ParamTest::SetUp();
    g_gate = new Gate;
    g_waited_ms = 0;
    g_waits = 0;
    NTHostLookupHooks h = {gated_resolve, reverse_by_addr, wait_times_out};
    saved_ = NTHostLookupSetHooks(&h);
  }
  void TearDown() override {
    // Let abandoned threads end, so they free their exchanges.
    g_gate->Open();
    g_gate->WaitFinished(started_);
    NTHostLookupSetHooks(nullptr);
    delete g_gate;
    g_gate = nullptr;
    ParamTest::TearDown();
  }
  NTHostLookupHooks saved_{};
  int started_ = 0;  // gated threads the test started
};

TEST_F(HostLookupTest, ResolverThatNeverAnswersGivesUpAtTheLimit) {
  orvparam::g_seams.transport_lookup = NTGetHostByAddrTimeout;
  started_ = 1;
  Argv({});
  EXPECT_EQ(g_waits.load(), 1);
  EXPECT_EQ(g_waited_ms.load(), 4000u);
  EXPECT_EQ(U8(orvparam_default_value(u"ZEVURUROZOZE")), "$(ORVGLOBALHOST)");
  ASSERT_NE(getenv("NODNSZEVURUROZOZE"), nullptr);
  EXPECT_STREQ(getenv("NODNSZEVURUROZOZE"), "1");
}

TEST_F(HostLookupTest, SwitchedOffLookupNeverWaits) {
  orvparam::g_seams.transport_lookup = NTGetHostByAddrTimeout;
  setenv("NODNSZEVURUROZOZE", "1", 1);
  Argv({});
  EXPECT_EQ(g_waits.load(), 0);
  EXPECT_EQ(U8(orvparam_default_value(u"ZEVURUROZOZE")), "$(ORVGLOBALHOST)");
}

TEST_F(HostLookupTest, SecondLookupGetsItsOwnAnswer) {
  NTHostLookupHooks h = {fast_or_gated_resolve, reverse_by_addr, wait_times_out};
  NTHostLookupSetHooks(&h);
  ORV_UTF16 name[NT_HOSTNAME_UNITS];
  started_ = 1;
  EXPECT_EQ(NTGetHostByAddrTimeout(name, u"slow"), 0);
  h.wait = wait_then_late_answer;
  NTHostLookupSetHooks(&h);
  ASSERT_EQ(NTGetHostByAddrTimeout(name, u"fast"), 1);
  EXPECT_EQ(std::u16string(name), u"host2");
}

TEST_F(HostLookupTest, AnswerIsTheFirstLabelOfTheReverseName) {
  struct Case {
    const char* reverse;
    const char16_t* expected;
  } cases[] = {{"a.b.c", u"a"}, {"plain", u"plain"}, {".lead", u""}};
  for (const Case& c : cases) {
    static const char* answer;
    answer = c.reverse;
    NTHostLookupHooks h = {
        [](const char*, unsigned char addr[4]) { memset(addr, 1, 4); return 0; },
        [](const unsigned char*, char* name, size_t size) { snprintf(name, size, "%s", answer); return 0; },
        NTHostLookupWaitReal};
    NTHostLookupSetHooks(&h);
    ORV_UTF16 name[NT_HOSTNAME_UNITS];
    ASSERT_EQ(NTGetHostByAddrTimeout(name, u"x"), 1) << c.reverse;
    EXPECT_EQ(std::u16string(name), c.expected);
  }
}

TEST_F(HostLookupTest, FailedForwardOrReverseLookupGivesZero) {
  NTHostLookupHooks h = {[](const char*, unsigned char*) { return -1; }, reverse_by_addr, NTHostLookupWaitReal};
  NTHostLookupSetHooks(&h);
  ORV_UTF16 name[NT_HOSTNAME_UNITS];
  EXPECT_EQ(NTGetHostByAddrTimeout(name, u"x"), 0);
  h = {[](const char*, unsigned char a[4]) { memset(a, 1, 4); return 0; },
       [](const unsigned char*, char*, size_t) { return -1; }, NTHostLookupWaitReal};
  NTHostLookupSetHooks(&h);
  EXPECT_EQ(NTGetHostByAddrTimeout(name, u"x"), 0);
}

// The one test on the real clock: a resolver that never answers costs the
// caller the full wait and no more than that; nothing is asserted about time.
TEST_F(HostLookupTest, RealWaitAbandonsTheThread) {
  NTHostLookupHooks h = {gated_resolve, reverse_by_addr, NTHostLookupWaitReal};
  NTHostLookupSetHooks(&h);
  ORV_UTF16 name[NT_HOSTNAME_UNITS];
  started_ = 1;
  EXPECT_EQ(NTGetHostByAddrTimeout(name, u"never"), 0);
}

}  // namespace
}  // namespace paramtest
