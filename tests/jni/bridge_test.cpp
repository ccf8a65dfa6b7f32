// The bridge's conversions between Java strings and fixed fields, driven
// through the fake JNI function table (no JVM needed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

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

namespace {

// What a field of `width` units must hold after the conversion of s: the
// units before the width (one less when a pair stands across it), whose
// count goes to *taken, blanks, the NUL.
std::u16string expectedField(const std::u16string& s, size_t width, size_t* taken) {
  size_t n = std::min(s.size(), width);
  if (n == width && s.size() > width && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF)
    --n;
  *taken = n;
  std::u16string f = s.substr(0, n);
  f.resize(width, u' ');
  return f + u'\0';
}

// The conversion into a field of width W, on a field full of another unit:
// the field, its NUL, the count of units taken and nothing written past.
// *nulSeen: whether a NUL stands among the field's W units (the client then
// measures the field short and refuses it).
template <int W>
void convertAt(const std::u16string& s, const char* what, bool* nulSeen) {
  FakeEnv f;
  ORV_UTF16 a[W + 4];
  for (ORV_UTF16& u : a) u = 0x5555;
  int n = EqJStringToField(&f.env, jnitest::JString(s), a, W);
  size_t taken = 0;
  const std::u16string want = expectedField(s, W, &taken);
  EXPECT_EQ(std::u16string(a, W + 1), want) << what << " W=" << W;
  EXPECT_EQ(a[W + 1], 0x5555) << what << " W=" << W << ": written past the field and its NUL";
  EXPECT_EQ(n, int(taken)) << what << " W=" << W;
  *nulSeen = std::u16string(a, W).find(u'\0') != std::u16string::npos;
}

}  // namespace

// Every width of the request record, and the edges of the eight-unit stores,
// against texts shorter, as long and longer, with pairs across the width.
TEST(JniBridge, EveryWidthOfTheRecordIsFilledExactly) {
  const std::u16string lock = u"\U0001F512";
  std::vector<std::u16string> inputs = {u"", u"a", u"ab\xD83D", lock, u"x" + lock + u"y"};
  for (size_t len : {2, 3, 7, 8, 9, 11, 12, 13, 15, 16, 17, 20, 29, 30, 31, 57, 58, 59, 142, 149, 150, 151, 160})
    inputs.push_back(std::u16string(len, u'k'));
  for (size_t at : {0, 1, 2, 7, 11, 15, 19, 28, 29, 56, 57, 148, 149}) {  // a pair across a width
    std::u16string s(at, u'p');
    inputs.push_back(s + lock + u"z");
  }
  for (const std::u16string& s : inputs) {
    bool nul = false;
    convertAt<1>(s, "case", &nul);
    convertAt<3>(s, "case", &nul);
    convertAt<8>(s, "case", &nul);
    convertAt<12>(s, "case", &nul);
    convertAt<16>(s, "case", &nul);
    convertAt<20>(s, "case", &nul);
    convertAt<30>(s, "case", &nul);
    convertAt<58>(s, "case", &nul);
    convertAt<150>(s, "case", &nul);
  }
}

// A Java string may hold U+0000: one among the units the field keeps stays in
// the field, where the client's length check finds it; one cut off with the
// rest leaves a field of full width.
TEST(JniBridge, NulAmongTheUnitsKeptStaysInTheField) {
  struct Case {
    const char* what;
    std::u16string in;
    bool nul12, nul58;  // reported for a field of 12 and of 58 units
  };
  auto at = [](size_t len, size_t pos) {
    std::u16string s(len, u'n');
    s[pos] = 0;
    return s;
  };
  const Case cases[] = {
      {"none", u"MILLER", false, false},
      {"first unit", at(6, 0), true, true},
      {"inside", at(6, 3), true, true},
      {"last of a short text", at(6, 5), true, true},
      {"last unit of 12", at(12, 11), true, true},
      {"the unit after 12: cut off", at(13, 12), false, true},
      {"beyond 12", at(20, 15), false, true},
      {"in the first eight of 58", at(58, 7), true, true},
      {"in the second eight of 58", at(58, 8), true, true},
      {"in the last unit of 58", at(58, 57), false, true},
      {"the unit after 58: cut off", at(59, 58), false, false},
      {"after a pair cut whole at 12", std::u16string(11, u'p') + u"\U0001F512" + u'\0', false, true},
      {"the last unit of 12, a pair after it", std::u16string(11, u'p') + u'\0' + u"\U0001F512", true, true},
      {"none in a full field", std::u16string(58, u'K'), false, false},
  };
  for (const Case& c : cases) {
    bool nul = false;
    convertAt<12>(c.in, c.what, &nul);
    EXPECT_EQ(nul, c.nul12) << c.what;
    convertAt<58>(c.in, c.what, &nul);
    EXPECT_EQ(nul, c.nul58) << c.what;
  }
  // A null string leaves an empty field: NUL first.
  FakeEnv f;
  ORV_UTF16 field[16] = {u'x'};
  EXPECT_EQ(EqJStringToField(&f.env, nullptr, field, 12), -1);
  EXPECT_EQ(field[0], 0);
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
