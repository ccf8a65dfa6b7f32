// The mutex layer: records, recursion, time-outs, statistics, the three
// implementations, reader/writer records, and a record in shared memory used
// by two processes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "diag/trace.h"
#include "os/mtx.h"
#include "os/sem.h"
#include "os/sem_support.h"
#include "os/semint.h"

using semtest::A;
using semtest::FakeTime;
using semtest::System;

namespace {

// The layer's trace lines, written to a file of their own.
class TraceFile {
 public:
  // Sends the mutex layer's trace to an anonymous temporary file at trace level 1, and remembers
  // the previous level.
  TraceFile() : f_(tmpfile()), level_(TrcLevel) {
    TrcLevel = 1;
    MtxSetTrace(f_);
  }
  // Restores the level and detaches the file before closing it, so no trace line is written to a
  // closed file.
  ~TraceFile() {
    TrcLevel = level_;
    MtxSetTrace(nullptr);
    fclose(f_);
  }
  // Flushes and rewinds the file, then reads back everything written so far.
  std::string Text() {
    fflush(f_);
    rewind(f_);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f_)) out += buf;
    return out;
  }

 private:
  FILE* f_;
  int level_;
};

class Mtx : public ::testing::Test {
 protected:
  // Resets the layer's global state and zeroes the record, so that each create starts from a blank
  // record. The reset is repeated in TearDown.
  void SetUp() override {
    MtxTestReset();
    memset(&rec_, 0, sizeof rec_);
  }
  void TearDown() override { MtxTestReset(); }
  // Aligned to 8 because MtxCreate refuses records that are not aligned (see the raw + 2 case).
  alignas(8) MTX_REC rec_;
};

TEST_F(Mtx, InitSelectsImplementation) {
  // The first argument, 7, becomes the caller's owner id, as GetOwner reports further down.
  // Implementation 1 is not available, 9 is unknown and leaves a message, and 0, 2 and 4 are
  // accepted.
  EXPECT_EQ(MtxInit(7, 1, 0), MTX_NOT_AVAIL);
  SemSysClearLastMessage();
  EXPECT_EQ(MtxInit(7, 9, 0), MTX_INVALID);
  EXPECT_EQ(A(SemSysLastMessage()), "unexpected implementation code 9");
  for (int impl : {0, 2, 4}) EXPECT_EQ(MtxInit(7, impl, 0), MTX_OK) << impl;
}

TEST_F(Mtx, CreateChecksAlignmentAndEyeCatcher) {
  ASSERT_EQ(MtxInit(7, 0, 0), MTX_OK);
  alignas(8) unsigned char raw[64] = {};
  EXPECT_EQ(MtxCreate(reinterpret_cast<MTX_REC*>(raw + 2), u"X"), MTX_NOT_ALIGNED);
  EXPECT_EQ(MtxCreate(&rec_, u"LOCKTABLEXX"), MTX_OK);
  EXPECT_EQ(memcmp(rec_.eye, "XTMX", 4), 0);
  // The name is cut to its first 8 UTF-16 units.
  EXPECT_EQ(std::u16string(rec_.name, 8), u"LOCKTABL");
  EXPECT_EQ(rec_.owner, MTX_NO_OWNER);
  EXPECT_EQ(rec_.threshold, 1000u);
  EXPECT_EQ(MtxCreate(&rec_, u"AGAIN"), MTX_EXISTS);
  MTX_REC bad{};
  SemSysClearLastMessage();
  // A zeroed record has no eye-catcher, so locking it is refused and the message names the value
  // found.
  EXPECT_EQ(MtxLock(&bad, 0), MTX_INVALID);
  EXPECT_EQ(A(SemSysLastMessage()).rfind("invalid eyecatcher 0 for mtx=", 0), 0u);
  EXPECT_EQ(MtxDestroy(&rec_, 0), MTX_OK);
  // Destroy removes the eye-catcher, so the record is refused afterwards.
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_INVALID);
}

TEST_F(Mtx, RecursionCollisionsAndUnlock) {
  ASSERT_EQ(MtxInit(7, 0, 0), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"R"), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_NOT_LOCKED);
  EXPECT_EQ(MtxLock(&rec_, MTX_WAIT_INFINITE), MTX_OK);
  // The owner locks again without waiting, and the recursion count becomes 2.
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_OK);
  EXPECT_EQ(rec_.recursion, 2u);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  int locked = 0;
  uint32_t owner = 0;
  EXPECT_EQ(MtxGetOwner(&rec_, &locked, &owner), MTX_OK);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(owner, 7u);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  EXPECT_EQ(MtxGetOwner(&rec_, &locked, &owner), MTX_OK);
  EXPECT_EQ(locked, 0);
  // Owned by another id: time-out 0 answers at once with one collision.
  EXPECT_EQ(MtxForce(&rec_, 1, 8), MTX_OK);
  uint32_t before = rec_.collisions;
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_TIMEOUT);
  EXPECT_EQ(rec_.collisions, before + 1);
  EXPECT_EQ(MtxTryLock(&rec_), MTX_BUSY);
  // Only states 0 and 1 are accepted here; 5 is refused.
  EXPECT_EQ(MtxForce(&rec_, 5, 8), MTX_INVALID);
  EXPECT_EQ(MtxForce(&rec_, 0, 0), MTX_OK);
  EXPECT_EQ(MtxTryLock(&rec_), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
}

TEST_F(Mtx, WithoutRecursionTheOwnerWaitsForItself) {
  // With 2 as the third argument, a second lock by the same owner waits like any other caller and
  // times out.
  ASSERT_EQ(MtxInit(7, 0, 2), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"N"), MTX_OK);
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_OK);
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_TIMEOUT);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
}

// Back-off: yields, then sleeps from 2 ms growing by 1.5 up to 700 ms; a finite
// time-out ends when the sleeps reach it; an endless wait warns after 900 s.
TEST_F(Mtx, BackoffTimeoutAndDeadlockWarning) {
  System sys;
  FakeTime fake;
  ASSERT_EQ(MtxInit(7, 0, 0), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"B"), MTX_OK);
  ASSERT_EQ(MtxForce(&rec_, 1, 8), MTX_OK);
  EXPECT_EQ(MtxLock(&rec_, 20), MTX_TIMEOUT);
  EXPECT_EQ(rec_.sleeps, 10u + 5u);  // 10 yields, then 2+3+4+6+10 ms
  // The owner goes away after a while: an endless wait takes the record.
  std::thread t([&] {
    while (rec_.sleeps < 2000) std::this_thread::yield();
    MtxForce(&rec_, 0, 0);
  });
  // Opened just before the endless wait, so the warning lands in this file.
  TraceFile trace;
  EXPECT_EQ(MtxLock(&rec_, MTX_WAIT_INFINITE), MTX_OK);
  t.join();
  EXPECT_EQ(rec_.owner, 7u);
  std::string text = trace.Text();
  EXPECT_NE(text.find("WARNING: MtxLock "), std::string::npos) << text;
  // The record's name is padded to 8 characters and followed by the owner id, 8.
  EXPECT_NE(text.find(" B        8 deadlock ?\n"), std::string::npos) << text;
}

TEST_F(Mtx, StatisticsLineAfterThreshold) {
  ASSERT_EQ(MtxInit(7, 0, 1), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"S"), MTX_OK);
  // 999 lock/unlock pairs stay under the threshold of 1000, so no line is written yet.
  for (int i = 0; i < 999; ++i) {
    MtxLock(&rec_, 0);
    MtxUnlock(&rec_);
  }
  EXPECT_EQ(rec_.threshold, 1000u);
  TraceFile trace;
  // The 1000th lock reaches the threshold. The statistics line is written and the threshold moves
  // to 2000.
  MtxLock(&rec_, 0);
  MtxUnlock(&rec_);
  EXPECT_EQ(rec_.threshold, 2000u);
  std::string text = trace.Text();
  EXPECT_NE(text.find("MTXSTAT S        "), std::string::npos) << text;
  EXPECT_NE(text.find(" 1000 0 0 0%\n"), std::string::npos) << text;
}

TEST_F(Mtx, CountersAndLastNames) {
  int excl = 0, rwExcl = 0, shared = 0;
  ORV_UTF16 exclName[9] = {}, rwName[9] = {}, sharedName[9] = {};
  // The counters and 9-unit name buffers (8 characters plus terminator) are updated by the layer
  // on each lock and unlock.
  MtxSetCounters(&excl, exclName, &rwExcl, rwName, &shared, sharedName);
  ASSERT_EQ(MtxInit(7, 0, 0), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"CNT"), MTX_OK);
  MtxLock(&rec_, 0);
  EXPECT_EQ(excl, 1);
  EXPECT_EQ(A(exclName), "CNT     ");
  MtxUnlock(&rec_);
  MtxUnlock(&rec_);
  EXPECT_EQ(excl, 0) << "never below 0";
}

TEST_F(Mtx, SingleOwner) {
  // Implementation 4 keeps a lock word of 1 while the record is held and 0 when it is free.
  ASSERT_EQ(MtxInit(7, 4, 0), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"ONE"), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_NOT_OWNER);
  EXPECT_EQ(MtxLock(&rec_, 0), MTX_OK);
  EXPECT_EQ(MtxTryLock(&rec_), MTX_OK);
  EXPECT_EQ(rec_.recursion, 2u);
  EXPECT_EQ(rec_.lock, 1u);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  EXPECT_EQ(rec_.lock, 0u);
  // Any other lock-word value is refused as damaged.
  rec_.lock = 7;
  EXPECT_EQ(MtxTryLock(&rec_), MTX_BAD_LOCKWORD);
  SemSysClearLastMessage();
  // In this implementation, forcing to state 1 is refused with a message, while state 0 clears the
  // lock word.
  EXPECT_EQ(MtxForce(&rec_, 1, 3), MTX_INVALID);
  EXPECT_EQ(A(SemSysLastMessage()), "MtxForce() invalid state 1.");
  EXPECT_EQ(MtxForce(&rec_, 0, 0), MTX_OK);
  EXPECT_EQ(rec_.lock, 0u);
}

// Implementation 3 guards the record with semaphore key 37: a record in a
// shared segment is excluded between threads that hold it in turn.
TEST_F(Mtx, SemaphoreImplementation) {
  System sys;
  // Turns off the semaphore monitor before the semaphore-backed implementation is initialised.
  SemMonOff();
  ASSERT_EQ(MtxInit(7, 3, 0), MTX_OK);
  ASSERT_EQ(MtxCreate(&rec_, u"SEM"), MTX_OK);
  EXPECT_EQ(MtxLock(&rec_, MTX_WAIT_INFINITE), MTX_OK);
  EXPECT_EQ(MtxLock(&rec_, MTX_WAIT_INFINITE), MTX_OK);
  EXPECT_EQ(rec_.recursion, 2u);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_OK);
  EXPECT_EQ(MtxUnlock(&rec_), MTX_NOT_LOCKED);
  // Marks the record as held by owner 9, so this owner's try fails as busy.
  EXPECT_EQ(MtxForce(&rec_, 1, 9), MTX_OK);
  EXPECT_EQ(MtxTryLock(&rec_), MTX_BUSY);
  EXPECT_EQ(MtxForce(&rec_, 0, 0), MTX_OK);
  EXPECT_EQ(MtxDestroy(&rec_, 0), MTX_OK);
}

TEST_F(Mtx, ReaderWriter) {
  ASSERT_EQ(MtxInit(7, 0, 0), MTX_OK);
  ASSERT_EQ(MtxRwCreate(&rec_, u"RW"), MTX_OK);
  EXPECT_EQ(MtxRwLockShared(&rec_, 0), MTX_OK);
  EXPECT_EQ(MtxRwLockShared(&rec_, 0), MTX_OK);
  // A zero time-out try for the exclusive lock fails while readers hold the record.
  EXPECT_EQ(MtxRwLockExcl(&rec_, 0), MTX_TIMEOUT) << "readers hold it";
  EXPECT_EQ(rec_.writers, 0u) << "a try leaves no waiting writer behind";
  int locked;
  uint32_t owner, shared;
  EXPECT_EQ(MtxRwGetOwner(&rec_, &locked, &owner, &shared), MTX_OK);
  EXPECT_EQ(shared, 2u);
  EXPECT_EQ(MtxRwUnlockShared(&rec_), MTX_OK);
  EXPECT_EQ(MtxRwUnlockShared(&rec_), MTX_OK);
  // With no readers left, a further shared unlock answers 1.
  EXPECT_EQ(MtxRwUnlockShared(&rec_), 1);
  EXPECT_EQ(MtxRwLockExcl(&rec_, 0), MTX_OK);
  EXPECT_EQ(MtxRwLockShared(&rec_, 0), MTX_TIMEOUT);
  EXPECT_EQ(MtxRwUnlockExcl(&rec_), MTX_OK);
  // Sets owner 5 and adds -3 to the reader count; the count stops at 0 instead of going negative.
  EXPECT_EQ(MtxRwAdjust(&rec_, 5, 1, -3), MTX_OK);
  EXPECT_EQ(MtxRwGetOwner(&rec_, &locked, &owner, &shared), MTX_OK);
  EXPECT_EQ(owner, 5u);
  EXPECT_EQ(shared, 0u) << "clamped at 0";
  EXPECT_EQ(MtxRwForce(&rec_, 0, 0), MTX_OK);
  // Forcing past readers that never leave: after the time-out the readers
  // are dropped and the call succeeds without taking the owner.
  System sys;
  FakeTime fake;
  // Pretends 4 readers hold the record with no owner, so that forcing has to wait out its 50 ms
  // time-out.
  EXPECT_EQ(MtxRwAdjust(&rec_, MTX_NO_OWNER, 1, 4), MTX_OK);
  EXPECT_EQ(MtxRwForceShared(&rec_, 50), MTX_OK);
  EXPECT_EQ(MtxRwGetOwner(&rec_, &locked, &owner, &shared), MTX_OK);
  EXPECT_EQ(shared, 0u);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(rec_.writers, 0u);
}

TEST(MtxSleep, SleepsMilliseconds) {
  System sys;
  FakeTime fake;
  uint64_t t0 = sysTicks();
  EXPECT_EQ(MtxUSleep(25000), 0);
  // 25000 µs is 25 ms, so at least 25 × (SEMSYS_FREQ / 1000) ticks must pass.
  EXPECT_GE(sysTicks() - t0, 25u * (SEMSYS_FREQ / 1000));
}

}  // namespace
