// Client services: request stamps, the time function, the request-done hook and
// the time-out layer.
#include <gtest/gtest.h>

#include "enq/enq.h"
#include "enq_fixture.h"

using enqtest::EnqTest;

namespace {

// Fake clock value returned by fakeUtc; tests move time by changing it.
int64_t g_now = 1700000000;
int64_t fakeUtc(int64_t*) { return g_now; }

class ServicesTest : public EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    EnqSetTimeFunction(fakeUtc);
    EnqStampForget();
  }
  // Passing null restores the unregistered time function, timeout layer and hook, so a later test
  // again sees the defaults, such as the answer 4 from the time-out calls.
  void TearDown() override {
    EnqSetTimeFunction(nullptr);
    EnqRepTimeoutInit(nullptr, nullptr, nullptr);
    EnqSetRequestDoneHook(nullptr);
    EnqTest::TearDown();
  }
};

TEST_F(ServicesTest, StampsWithinAndAcrossSeconds) {
  // The expectations show 3000000001 split into a[0]=3 and a[1]=1, the billions and the remainder
  // of the seconds.
  g_now = 3000000001LL;
  uint32_t a[3], b[3], c[3];
  EnqNewStamp(a, nullptr);
  EnqNewStamp(b, nullptr);
  EXPECT_EQ(a[0], 3u);
  EXPECT_EQ(a[1], 1u);
  EXPECT_EQ(a[2], 0u);
  // A second stamp within the same second raises the counter in element 2 from 0 to 1.
  EXPECT_EQ(b[2], 1u);
  g_now++;
  // One second later element 1 becomes 2 and the counter restarts at 0, and b then compares equal
  // to c.
  EnqNewStamp(c, b);
  EXPECT_EQ(c[1], 2u);
  EXPECT_EQ(c[2], 0u);
  EXPECT_TRUE(EnqStampEqual(b, c));
  EXPECT_TRUE(EnqStampIsSet(c));
  EnqClearStamp(c, nullptr);
  EXPECT_FALSE(EnqStampIsSet(c));
  int64_t out = 0;
  EXPECT_EQ(EnqGetUtcTime(&out), g_now);
  EXPECT_EQ(out, g_now);
}

int g_hookUs = -1;
// Returns 7 so the test can see that the hook's result is passed back.
int hook(uint32_t us) {
  g_hookUs = static_cast<int>(us);
  return 7;
}

TEST_F(ServicesTest, RequestDoneHook) {
  EXPECT_EQ(EnqCallRequestDoneHook(5, 0, 0, 0), 0);
  EnqSetRequestDoneHook(hook);
  EXPECT_EQ(EnqCallRequestDoneHook(5, 0, 0, 0), 7);
  EXPECT_EQ(g_hookUs, 5);
}

int g_ops[8];
int g_answer = 0;
// Counts calls per op; Create arrives as op 1 and Set as op 2, whose v1 points at the seconds
// value.
int timeoutFn(int op, int32_t, void* v1, void*) {
  ++g_ops[op];
  if (op == 2) {
    EXPECT_EQ(*static_cast<int64_t*>(v1), 30);
  }
  return g_answer;
}

TEST_F(ServicesTest, TimeoutLayer) {
  // Without a registered function every operation answers 4.
  EXPECT_EQ(EnqRepTimeoutCreate(1), 4);
  EXPECT_EQ(EnqRepTimeoutSet(1, 30), 4);
  EXPECT_EQ(EnqRepTimeoutClear(1), 4);
  int32_t o1 = 0, o2 = 0;
  EnqRepTimeoutInit(timeoutFn, &o1, &o2);
  EXPECT_EQ(o1, 1);
  EXPECT_EQ(o2, 10);
  EXPECT_EQ(EnqRepTimeoutCreate(1), 0);
  EXPECT_EQ(EnqRepTimeoutSet(1, 30), 0);
  EXPECT_EQ(EnqRepTimeoutCancel(1), 0);
  EXPECT_EQ(EnqRepTimeoutDestroy(1), 0);
  g_answer = 5;
  // A function answer of 5 turns into 8 and is traced with rtc=5.
  EXPECT_EQ(EnqRepTimeoutCreate(2), 8);
  EXPECT_TRUE(TraceHas("EnqRepTimeout, CREATE 2 rtc=5"));
  EXPECT_EQ(g_ops[1], 2);
  EXPECT_EQ(g_ops[2], 1);
}

// Repeated calls return the same buffer; the time has 8 characters with ':' at index 2, and the
// date has 10 with '/' at index 4.
TEST_F(ServicesTest, TimeAndDateTextsReuseTheirBuffers) {
  const ORV_UTF16* t1 = EnqTimeString();
  const ORV_UTF16* t2 = EnqTimeString();
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(strlenU16(t1), 8u);
  EXPECT_EQ(t1[2], u':');
  const ORV_UTF16* d = EnqDateString();
  EXPECT_NE(d, t1);
  EXPECT_EQ(strlenU16(d), 10u);
  EXPECT_EQ(d[4], u'/');
}

}  // namespace
