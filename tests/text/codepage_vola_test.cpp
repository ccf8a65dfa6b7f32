// The 7-bit narrowing and widening of whole texts into the scratch ring.
#include <gtest/gtest.h>

#include <string>

#include "text/text.h"

namespace {

TEST(CodepageVola, SevenBitTextsThroughTheScratchRing) {
  char* a = UcsToA7sVola(u"Gr\u00fc\u00dfe 1");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "Gr##e 1");
  ORV_UTF16* u = A7sToUcsVola("role \xC3\xA9!");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::u16string(u), u"role ##!");
  EXPECT_EQ(UcsToA7sVola(nullptr), nullptr);
  EXPECT_EQ(A7sToUcsVola(nullptr), nullptr);
  // The next call does not overwrite the previous result at once.
  char* first = UcsToA7sVola(u"one");
  char* second = UcsToA7sVola(u"two");
  EXPECT_STREQ(first, "one");
  EXPECT_STREQ(second, "two");
}

}  // namespace
