// The phase times of one lock operation with a clock that advances one tick
// per reading: every phase boundary is read once, as the end of one phase and
// the start of the next, so the phase figures add up to the frame's lock time.
#include <vector>

#include "enqdeq_fixture.h"

namespace enqtest {
namespace {

uint32_t ticks = 0;
uint32_t tick() { return ++ticks; }

class Phases : public LockOps {
 protected:
  void SetUp() override {
    LockOps::SetUp();
    savedTime_ = EnqTimeClock;
    savedLock_ = EnqLockClock;
    EnqTimeClock = EnqLockClock = {tick, 0xFFFFFFFFu};
  }
  void TearDown() override {
    EnqTimeClock = savedTime_;
    EnqLockClock = savedLock_;
    LockOps::TearDown();
  }
  // Runs op and answers its readings of the frame's clocks and its lock time.
  template <typename Op>
  std::pair<uint32_t, uint32_t> Timed(Op op) {
    const uint32_t lock0 = EnqAdm->T_Lock_Sum, ticks0 = ticks;
    EXPECT_EQ(op(), 0);
    return {ticks - ticks0, EnqAdm->T_Lock_Sum - lock0};
  }
  EnqClock savedTime_{}, savedLock_{};
};

TEST_F(Phases, LockAndReleaseReadEachBoundaryOnce) {
  // Lock: lock start, check start, check end = set start, insert start and
  // end, set end, lock end. The owner lookup before the check and the
  // replication after the set are one tick each.
  auto [lockReads, lockTime] = Timed([&] { return Enq1("A", {{u'E', "T", "K1"}}); });
  EXPECT_EQ(lockReads, 7u);
  EXPECT_EQ(EnqPhase.T_Check, 1u);
  EXPECT_EQ(EnqPhase.T_Insert, 1u);
  EXPECT_EQ(EnqPhase.T_Set, 3u);
  EXPECT_EQ(lockTime, 1 + EnqPhase.T_Check + EnqPhase.T_Set + 1);

  // Release: lock start, remove start and end, lock end.
  auto [releaseReads, releaseTime] = Timed([&] { return Deq(u'2', u'1', "A", "AV", {{u'E', "T", "K1"}}); });
  EXPECT_EQ(releaseReads, 4u);
  EXPECT_EQ(EnqPhase.T_Remove, 1u);
  EXPECT_EQ(releaseTime, 1 + EnqPhase.T_Remove + 1);
}

}  // namespace
}  // namespace enqtest
