// Sizing and layout of the lock table segment.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lktest.h"

namespace {

struct Area {
  const char* name;
  uint64_t start, size;  // segment offsets
};

// Sizes from the minimum to 1 GB: a geometric walk plus random sizes.
std::vector<int32_t> sizesToCheck() {
  std::vector<int32_t> v;
  for (double s = 512000; s <= 1073741824.0; s *= 1.37) v.push_back(int32_t(s));
  v.push_back(1073741824);
  v.push_back(4096 * 1024);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> d(512000, 1073741824);
  for (int i = 0; i < 40; i++) v.push_back(d(rng));
  return v;
}

TEST(Sizing, PropertyFromMinimumTo1GB) {
  for (int32_t top : {1, 10, 100}) {
    for (int32_t s : sizesToCheck()) {
      SCOPED_TRACE("size " + std::to_string(s) + " top " + std::to_string(top));
      EnqSizing z;
      ASSERT_EQ(EnqComputeSizing(s, top, &z), 0);
      EXPECT_TRUE(z.Accepted);
      EXPECT_EQ(z.MaxEntries, z.MaxUsers);
      EXPECT_EQ(z.MaxEntries, z.MaxArgs);
      EXPECT_LE(z.Total, s);
      EXPECT_GE(int64_t(z.Total), int64_t(s / 100) * 93);
      EnqAreaOffsets o;
      EnqComputeOffsets(z, &o);
      const uint64_t base = ENQ_ADM_SIZE;
      std::vector<Area> areas = {
          {"header", 0, ENQ_ADM_SIZE},
          {"arguments", base + o.ArgIdxOfs, uint64_t(z.MaxArgs) * ENQ_ARG_IDX_SIZE},
          {"owners", base + o.UserIdxOfs, uint64_t(z.MaxUsers) * ENQ_USER_IDX_SIZE},
          {"entries", base + o.EntryOfs, uint64_t(z.MaxEntries) * ENQ_ENTRY_SIZE},
          {"top users", base + o.TopUserOfs, uint64_t(top) * ENQ_TOP_USER_SIZE},
          {"top args", base + o.TopArgOfs, uint64_t(top) * ENQ_TOP_ARG_SIZE},
          {"FI area", base + o.HashOfs, uint64_t(z.HashSize)},
      };
      for (size_t i = 0; i < areas.size(); i++) {
        EXPECT_EQ(areas[i].start % 16, 0u) << areas[i].name;
        EXPECT_LE(areas[i].start + areas[i].size, uint64_t(s)) << areas[i].name;
        if (i > 0) {
          EXPECT_LE(areas[i - 1].start + areas[i - 1].size, areas[i].start) << areas[i].name;
        }
      }
      EXPECT_NE(o.HashOfs, 0u);
      EXPECT_GE(uint64_t(z.HashSize), FiSize(2, 2 * z.MaxEntries, ENQ_ARGKEY_LN, FI_FLAG_FULL_NODES));
    }
  }
}

TEST(Sizing, DefaultSizeFigures) {
  EnqSizing z;
  ASSERT_EQ(EnqComputeSizing(4096 * 1024, 10, &z), 0);
  EXPECT_GE(z.Total, 4194304 / 100 * 93);
  EXPECT_LE(z.Total, 4194304);
  EXPECT_GT(z.MaxEntries, 2000);
}

// Below one record per table nothing is accepted; the smallest size whose
// tables have two slots holds exactly one lock (slot 0 is the anchor).
TEST(Sizing, SmallestTableHoldsOneLock) {
  const int32_t two = 2 * (24784 + 2 * 728);  // start count 2
  EnqSizing z;
  ASSERT_EQ(EnqComputeSizing(two - 2, 10, &z), 0);
  EXPECT_EQ(z.MaxEntries, 1);
  ASSERT_EQ(EnqComputeSizing(2 * 24784 + 100, 10, &z), 8);  // start count 0
  EXPECT_EQ(z.MaxEntries, 0);

  {
    lttest::HeapTable t(two - 2);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(lttest::SetLock(lktest::FieldText("T", 180), lktest::FieldText("O1", 58), u""), 0u);
    lttest::ExpectConsistent("no lock in a table of one slot");
  }
  lttest::HeapTable t(two);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t.sizing().MaxEntries, 2);
  EXPECT_FALSE(t.sizing().Accepted);  // too small to reach 93 %, yet it fits
  EXPECT_EQ(lttest::SetLock(lktest::FieldText("T", 180), lktest::FieldText("O1", 58), u""), 1u);
  EXPECT_EQ(lttest::SetLock(lktest::FieldText("U", 180), lktest::FieldText("O2", 58), u""), 0u);
  lttest::ExpectConsistent("one lock");
  EXPECT_EQ(t.adm()->ActEntry, 1u);
}

// A loop that gives up keeps the three counts equal and checks the layout
// it will build.
TEST(Sizing, GivingUpKeepsCountsEqualAndFitting) {
  for (int32_t s = 52000; s < 140000; s += 977) {
    EnqSizing z;
    int rc = EnqComputeSizing(s, 10, &z);
    if (rc != 0) continue;
    EXPECT_EQ(z.MaxUsers, z.MaxEntries) << s;
    EXPECT_EQ(z.MaxArgs, z.MaxEntries) << s;
    EXPECT_LE(z.Total, s) << s;
    EnqAreaOffsets o;
    EnqComputeOffsets(z, &o);
    EXPECT_LE(uint64_t(ENQ_ADM_SIZE) + o.End, uint64_t(s)) << s;
  }
}

}  // namespace
