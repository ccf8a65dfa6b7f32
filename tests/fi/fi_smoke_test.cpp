/*
 * Formats a small area, opens one index over three eight-unit keys, inserts them, checks that an
 * exact find of the middle key returns its leaf and record, then removes it and expects the find
 * to fail.
 */
#include <gtest/gtest.h>
#include <vector>
#include "fi/fi.h"

TEST(FiSmoke, InsertFindRemove) {
  std::vector<uint64_t> mem(FiSize(2, 100, 8, 0) / 8 + 2);
  FiArea* a = nullptr;
  ASSERT_EQ(FiInit(mem.data(), u"T", 0, 2, 100, 8, 0xFFFF, u' ', &a), FI_O_K);
  // Nine units hold eight key units plus the literal's terminator; the index is opened with length
  // 8, so the terminator is outside the key.
  struct K { char16_t k[9]; } keys[3] = {{u"abcdefgh"}, {u"abcdefgx"}, {u"zbcdefgh"}};
  FiHandle* h = nullptr;
  ASSERT_EQ(FiOpenIndex(a, 1, 0, keys, 8, &h), FI_O_K);
  uint32_t leaf[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(FiInsert(h, keys[i].k, &keys[i], &leaf[i]), FI_O_K);
  uint32_t f = 0;
  ASSERT_EQ(FiFindExact(h, keys[1].k, &f), FI_O_K);
  EXPECT_EQ(f, leaf[1]);
  EXPECT_EQ(FiLeafRecord(h, f), &keys[1]);
  FiStatistics st;
  EXPECT_EQ(FiIndexStatistics(h, &st), FI_O_K);
  EXPECT_EQ(FiRemove(h, leaf[1]), FI_O_K);
  EXPECT_EQ(FiFindExact(h, keys[1].k, &f), FI_NOT_FOUND);
  EXPECT_EQ(FiCloseIndex(h), FI_O_K);
}
