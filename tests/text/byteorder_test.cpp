// Big-endian words in byte buffers: the bytes every wire and file format
// carries, checked against their written-out form (the other tests read and
// write their records through these helpers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
