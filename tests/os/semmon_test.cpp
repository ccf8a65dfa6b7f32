// The semaphore monitor: off, on with level 1, level "2", global keys, and
// event slices that point outside the event array.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <cstring>
#include <string>

#include "os/sem.h"
#include "os/sem_support.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"

using semtest::System;

namespace {

uint32_t U32(const uint8_t* seg, size_t off) {
  uint32_t v;
  memcpy(&v, seg + off, 4);
  return v;
}

TEST(SemMon, OffCreatesAndRecordsNothing) {
  System sys;
  SemMonOff();
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  EXPECT_EQ(SemMonSegment(), nullptr);
  EXPECT_LT(shmget(SemSysShmKey(sys.nr(), SHM_SEM_MON_KEY), 0, 0), 0);
}

// Any value but an empty one or one that begins with '0' turns the monitor off.
TEST(SemMon, OffByParameter) {
  struct Case {
    const char* value;
    bool off;
  } cases[] = {
      {"1", true},  {"10", true},  {"x", true},   {"TRUE", true}, {" 0", true},
      {"0", false}, {"00", false}, {"0x", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ipc/sem_mon_off \"") + c.value + "\"");
    System sys;
    semtest::SetParam("ipc/sem_mon_off", c.value);
    ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
    EXPECT_EQ(SemMonSegment() == nullptr, c.off);
    EXPECT_EQ(SemRel(26, 1), SEM_OK);
  }
}

TEST(SemMon, LevelOneCountsEveryRequestOfKey26) {
  semtest::GlobalKeys global;
  SKIP_UNLESS_GLOBAL_KEYS_FREE(global);
  System sys;
  semtest::SetParam("ipc/sem_mon_level", "1");
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  uint8_t* seg = SemMonSegment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(U32(seg, 0), 100u);
  EXPECT_EQ(U32(seg, 4), 1u);
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_ERROR);  // counted whatever its result
  EXPECT_EQ(SemRq(26, 2, SEM_INFINITE), SEM_INVALID);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  EXPECT_EQ(U32(seg, 3372), 3u);                   // requests of key 26
  EXPECT_EQ(U32(seg, 16 + 128 * 26 + 80), 1u);     // releases
  uint32_t classes = 0;
  for (int c = 0; c < 7; ++c) classes += U32(seg, 16 + 128 * 26 + 32 + 4 * c);
  EXPECT_EQ(classes, 3u);
  EXPECT_EQ(U32(seg, 8), 4u);                      // monitored calls
  // Global keys are never monitored.
  ASSERT_EQ(SemRq(1001, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(1001, 1), SEM_OK);
  EXPECT_EQ(U32(seg, 8), 4u);
  sys.Cleanup(true);
}

TEST(SemMon, LevelTwoMeansNothing) {
  System sys;
  semtest::SetParam("ipc/sem_mon_level", "2");
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  uint8_t* seg = SemMonSegment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(U32(seg, 4), 0u);
  EXPECT_EQ(U32(seg, 3372), 0u);
}

// The level belongs to the monitoring program: a level it sets in the
// attached segment counts from the next call on. SemMonOff after the start
// stops the recording at once.
TEST(SemMon, LevelSetLaterCountsAndOffStops) {
  System sys;
  semtest::SetParam("ipc/sem_mon_level", "2");
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  uint8_t* seg = SemMonSegment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(U32(seg, 3372), 0u);
  const uint32_t one = 1;
  memcpy(seg + 4, &one, 4);
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  EXPECT_EQ(U32(seg, 3372), 1u);
  EXPECT_EQ(U32(seg, 16 + 128 * 26 + 80), 1u);
  SemMonOff();
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  EXPECT_EQ(U32(seg, 3372), 1u);
  EXPECT_EQ(U32(seg, 16 + 128 * 26 + 80), 1u);
}

// Slices come from another program: one that reaches past the event array is
// not written; a sound one receives request and release events.
TEST(SemMon, EventSlicesAreCheckedBeforeUse) {
  System sys;
  semtest::SetParam("ipc/sem_mon_level", "3");
  semtest::SetParam("ipc/sem_mon_rec", "8");
  ASSERT_EQ(SemInit(26, -1), SEM_OK);
  uint8_t* seg = SemMonSegment();
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(U32(seg, 0), 8u);
  uint8_t* rec = seg + 16 + 128 * 26;
  const size_t events = 12816;
  uint16_t bad[3] = {5, 40000, 5};  // last index far outside the 8 records
  memcpy(rec, bad, 6);
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  for (size_t i = 0; i < 24 * 8; ++i) ASSERT_EQ(seg[events + i], 0) << i;
  uint16_t good[3] = {2, 3, 0};
  memcpy(rec, good, 6);
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRel(26, 1), SEM_OK);
  EXPECT_EQ(U32(seg, events + 24 * 2), 1u);  // request
  EXPECT_EQ(U32(seg, events + 24 * 3), 2u);  // release
  EXPECT_EQ(U32(seg, events + 24 * 2 + 4), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(U32(seg, events + 24 * 1), 0u);
}

}  // namespace
