// Big-endian words in byte buffers: the bytes every wire and file format
// carries, checked against their written-out form (the other tests read and
// write their records through these helpers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/text.h"

TEST(ByteOrder, WordsAreWrittenAndReadMostSignificantByteFirst) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> be32;  // the word's four bytes
    std::vector<uint8_t> be16;  // its low 16 bits
  } cases[] = {
      {0x00000000u, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00}},
      {0x12345678u, {0x12, 0x34, 0x56, 0x78}, {0x56, 0x78}},
      {0x80000001u, {0x80, 0x00, 0x00, 0x01}, {0x00, 0x01}},
      {0x0000FF00u, {0x00, 0x00, 0xFF, 0x00}, {0xFF, 0x00}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // At an odd offset: the formats place words without alignment.
    for (size_t at : {0u, 1u, 3u}) {
      std::vector<uint8_t> b(at + 6, 0xEE);
      OrvPutBe32(b.data() + at, c.value);
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at) + 4), c.be32);
      EXPECT_EQ(b[at + 4], 0xEE) << "nothing written behind the word";
      if (at > 0) {
        EXPECT_EQ(b[at - 1], 0xEE) << "nothing written before the word";
      }
      EXPECT_EQ(OrvGetBe32(c.be32.data()), c.value);
      EXPECT_EQ(OrvGetBe32(b.data() + at), c.value);

      std::fill(b.begin(), b.end(), 0xEE);
      OrvPutBe16(b.data() + at, c.value);
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at) + 2), c.be16);
      EXPECT_EQ(b[at + 2], 0xEE);
      EXPECT_EQ(OrvGetBe16(c.be16.data()), uint16_t(c.value));
    }
  }
}

// Runs of units: every length around the four-at-a-time step, at an odd
// offset, into another place and in place, both ways.
TEST(ByteOrder, UnitRunsAreSwappedWholeAndNothingBeyond) {
  // Every length up to three blocks of eight units and the rest behind them.
  for (int32_t n = 0; n <= 29; ++n) {
    SCOPED_TRACE(n);
    std::vector<char16_t> text(size_t(n) + 1);
    for (int32_t i = 0; i < n; ++i) text[size_t(i)] = char16_t(0x0102 * (i + 1) + (i % 3 == 0 ? 0xA000 : 0));
    std::vector<uint8_t> be(2 * size_t(n) + 3, 0xEE);
    OrvBe16Run(be.data() + 1, text.data(), n);
    EXPECT_EQ(be[0], 0xEE);
    EXPECT_EQ(be[2 * size_t(n) + 1], 0xEE) << "nothing written behind the run";
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(OrvGetBe16(be.data() + 1 + 2 * i), text[size_t(i)]) << i;

    std::vector<char16_t> back(size_t(n) + 1, u'#');
    OrvBe16Run(back.data(), be.data() + 1, n);
    EXPECT_EQ(std::u16string(back.begin(), back.begin() + n), std::u16string(text.begin(), text.begin() + n));
    EXPECT_EQ(back[size_t(n)], u'#');

    std::vector<uint8_t> inPlace(be.begin() + 1, be.begin() + 1 + 2 * n);
    OrvBe16Run(inPlace.data(), inPlace.data(), n);
    for (int32_t i = 0; i < n; ++i) {
      char16_t u;
      memcpy(&u, inPlace.data() + 2 * i, 2);
      EXPECT_EQ(u, text[size_t(i)]) << i;
    }
  }
}
