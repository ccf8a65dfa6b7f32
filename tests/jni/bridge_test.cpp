// The bridge's conversions between Java strings and fixed fields, driven
// through the fake JNI function table (no JVM needed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jni/bridge.h"
#include "jni/natives.h"
#include "fake_jni.h"

namespace {

using jnitest::FakeEnv;

std::u16string toField(const std::u16string& s, int width, int* taken) {
  FakeEnv f;
  ORV_UTF16 field[64];
  for (ORV_UTF16& u : field) u = 0x5555;
  *taken = EqJStringToField(&f.env, jnitest::JString(s), field, width);
  EXPECT_EQ(field[width], 0);
  EXPECT_EQ(field[width + 2], 0x5555) << "wrote past the field and its look-ahead unit";
  return std::u16string(field, static_cast<size_t>(width));
}

}  // namespace

TEST(JniBridge, FieldsAreCutBetweenCharactersAndBlankPadded) {
  const std::u16string lock = u"\U0001F512";  // D83D DD12
  struct Case {
    const char* what;
    std::u16string in;
    int width;
    std::u16string out;
    int taken;
  };
  const Case cases[] = {
      {"shorter: blanks", u"ab", 5, u"ab   ", 2},
      {"exact", u"abcde", 5, u"abcde", 5},
      {"longer: cut", u"abcdefg", 5, u"abcde", 5},
      {"pair inside", u"a" + lock + u"b", 5, u"a" + lock + u"b ", 4},
      {"pair ends at the width", u"abc" + lock, 5, u"abc" + lock, 5},
      {"pair across the width: dropped whole", u"abcd" + lock, 5, u"abcd ", 4},
      {"pair across the width, more after it", u"abcd" + lock + u"xyz", 5, u"abcd ", 4},
      {"one-unit field and a pair", lock, 1, u" ", 0},
      {"lone high surrogate at the end stays", u"ab\xD83D", 5, u"ab\xD83D  ", 3},
      {"empty", u"", 3, u"   ", 0},
  };
  for (const Case& c : cases) {
    int taken = -2;
    EXPECT_EQ(toField(c.in, c.width, &taken), c.out) << c.what;
    EXPECT_EQ(taken, c.taken) << c.what;
  }
}

TEST(JniBridge, NullStringIsAnEmptyField) {
  FakeEnv f;
  ORV_UTF16 field[8] = {u'x', u'x'};
  EXPECT_EQ(EqJStringToField(&f.env, nullptr, field, 5), -1);
  EXPECT_EQ(field[0], 0);
}

TEST(JniBridge, OpcodeCharsAboveAsciiNeverMatchALetter) {
  EXPECT_EQ(EqCvtCharToU16(u'1'), u'1');
  EXPECT_EQ(EqCvtCharToU16(0x7F), 0x7F);
  // U+0131 has the low byte of '1', U+0151 that of 'Q': neither may pass as them.
  EXPECT_EQ(EqCvtCharToU16(0x0131), 0xFFFD);
  EXPECT_EQ(EqCvtCharToU16(0x0151), 0xFFFD);
  EXPECT_EQ(EqCvtCharToU16(0x80), 0xFFFD);
}

TEST(JniBridge, Utf8FieldConversions) {
  ORV_UTF16 field[6];
  EqCvtUtf8ToField("\xc3\xa9t\xc3\xa9", 5, field, 5);
  EXPECT_EQ(std::u16string(field, 6), std::u16string(u"\u00e9t\u00e9  ") + u'\0');
  char out[6];
  EXPECT_EQ(EqCvtStrToUtf8(u"\u00e9t\u00e9x", 4, out, 6), 5);
  EXPECT_STREQ(out, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(EqCvtStrToUtf8(u"\u00e9t\u00e9x", 4, out, 5), 3);  // the second é does not fit
  EXPECT_STREQ(out, "\xc3\xa9t");
}

TEST(JniBridge, NativesTableListsTheSeventeenInOrder) {
  EXPECT_STREQ(EqNatives[0].Name, "jEnquLocktableNativeInfo");
  EXPECT_STREQ(EqNatives[1].Name, "jEnquLocktableOrvargv");
  EXPECT_NE(EqNatives[1].Entry, nullptr);
  EXPECT_STREQ(EqNatives[2].Name, "jEnquLocktableOp");
  EXPECT_NE(EqNatives[2].Entry, nullptr);
  EXPECT_STREQ(EqNatives[16].Name, "jEnquLocktableList");
  int perfTimes = 0;
  for (const EqNativeEntry& e : EqNatives) perfTimes += std::strncmp(e.Name, "jPerfTimes", 10) == 0;
  EXPECT_EQ(perfTimes, 8);
}
