// Blank-padded fixed-length fields.
#include <gtest/gtest.h>

#include <string>

#include "text/text.h"
#include "text/u16_testutil.h"

namespace {

// Field copies exactly len units, so the comparisons see the padding and any sentinel after a
// field, which need not be terminated.
std::u16string Field(const ORV_UTF16* f, int len) { return std::u16string(f, (size_t)len); }

}  // namespace

TEST(StrBlank, FillingFields)
{
  ORV_UTF16 f[8];
  // The sentinel 0xEEEE marks every unit a call must not touch.
  memsetU16(f, 0xEEEE, 8);
  // StrCpyBlankU pads "AB" with blanks up to the field's 5 units and writes no terminator, so unit
  // 5 keeps its sentinel.
  StrCpyBlankU(f, u"AB", 5);
  EXPECT_EQ(Field(f, 6), (std::u16string{u'A', u'B', u' ', u' ', u' ', 0xEEEE}));
  // A source longer than the field is cut at the field's length: "ABCDEF" gives "ABCDE".
  StrCpyBlankU(f, u"ABCDEF", 5);
  EXPECT_EQ(Field(f, 6), (std::u16string{u'A', u'B', u'C', u'D', u'E', 0xEEEE}));
  // A null source gives an all-blank field.
  StrCpyBlankU(f, nullptr, 3);
  EXPECT_EQ(Field(f, 3), u"   ");
  StrCpyBlankU(f, u"X", 0);  // nothing
  EXPECT_EQ(f[0], u' ');
  // A null destination is accepted; only the call's return is checked.
  StrCpyBlankU(nullptr, u"X", 3);

  memsetU16(f, 0xEEEE, 8);
  // The source length 2 bounds the copy apart from the field length 4: "xy", two blanks, and the
  // sentinel left at unit 4.
  StrCpyLenBlankU(f, 4, u"xyz", 2);
  EXPECT_EQ(Field(f, 5), (std::u16string{u'x', u'y', u' ', u' ', 0xEEEE}));
  // Only two units are copied from the four-unit source; units 2 and 3 still hold the previous
  // call's blanks.
  StrCpyLenBlankU(f, 2, u"wxyz", 4);
  EXPECT_EQ(Field(f, 4), (std::u16string{u'w', u'x', u' ', u' '}));
  StrCpyLenBlankU(f, 4, nullptr, 3);
  EXPECT_EQ(Field(f, 4), u"    ");

  ORV_UTF16 t[8];
  // StrCpyNoBlankU drops the trailing blanks and terminates; an all-blank field or length 0 gives
  // an empty string.
  StrCpyNoBlankU(t, u"AB  ", 4);
  EXPECT_EQ(std::u16string(t), u"AB");
  StrCpyNoBlankU(t, u"    ", 4);
  EXPECT_EQ(std::u16string(t), u"");
  StrCpyNoBlankU(t, u"AB", 0);
  EXPECT_EQ(std::u16string(t), u"");

  // StrCpyWordU copies up to the first blank, at most the limit, terminates, and returns the units
  // copied: 4 here, 3 for "lon".
  EXPECT_EQ(StrCpyWordU(t, u"word rest", 7), 4);
  EXPECT_EQ(std::u16string(t), u"word");
  EXPECT_EQ(StrCpyWordU(t, u"longword", 3), 3);
  EXPECT_EQ(std::u16string(t), u"lon");
  EXPECT_EQ(StrCpyWordU(t, u"x", 0), 0);
  EXPECT_EQ(std::u16string(t), u"");
  char b[8];
  EXPECT_EQ(StrCpyWord(b, "ab cd", 7), 2);
  EXPECT_STREQ(b, "ab");
}

TEST(StrBlank, MeasuringAndTesting)
{
  // Only trailing blanks are dropped, so " A" counts 2; null or length 0 counts 0.
  EXPECT_EQ(StrLenNoBlankU(u"AB  ", 4), 2);
  EXPECT_EQ(StrLenNoBlankU(u"    ", 4), 0);
  EXPECT_EQ(StrLenNoBlankU(u" A", 2), 2);
  EXPECT_EQ(StrLenNoBlankU(nullptr, 4), 0);
  EXPECT_EQ(StrLenNoBlankU(u"A", 0), 0);
  EXPECT_TRUE(StrIsBlankU(u"   ", 3));
  EXPECT_FALSE(StrIsBlankU(u"  x", 3));
  EXPECT_TRUE(StrIsBlankU(u"x", 0));
  EXPECT_TRUE(StrIsCharU(u"___", u'_', 3));
  EXPECT_FALSE(StrIsCharU(u"x__", u'_', 3));
  EXPECT_TRUE(StrIsChar("**", '*', 2));
  EXPECT_FALSE(StrIsChar("*-", '*', 2));
  const ORV_UTF16* f = u"abcabc";
  // Only the first len units are searched, so 'c' at index 2 is outside a length of 2.
  EXPECT_EQ(StrChrLenU(f, u'c', 6), f + 2);
  EXPECT_EQ(StrChrLenU(f, u'c', 2), nullptr);
  EXPECT_EQ(StrChrLenU(f, u'a', 0), nullptr);
}

TEST(StrBlank, Comparing)
{
  const ORV_UTF16* ab = u"AB  ";
  // Trailing blanks are ignored and the end of either side counts as 0, so the result is the first
  // differing units' difference: against "ABC" 0 - 'C', against "A" 'B'; null acts as empty.
  EXPECT_EQ(StrCmpBlankU(ab, u"AB", 4), 0);
  EXPECT_EQ(StrCmpBlankU(ab, u"ABC", 4), 0 - 0x43);
  EXPECT_EQ(StrCmpBlankU(ab, u"A", 4), 0x42);
  EXPECT_EQ(StrCmpBlankU(ab, u"AC", 4), -1);
  EXPECT_EQ(StrCmpBlankU(nullptr, u"Q", 4), 0 - 0x51);
  EXPECT_EQ(StrCmpBlankU(ab, u"Q", 0), 0 - 0x51);
  EXPECT_EQ(StrCmpBlankU(nullptr, nullptr, 4), 0);
  EXPECT_EQ(StrCmpBlankU(ab, nullptr, 4), 0x41);
  EXPECT_EQ(StrCmpBlankU(u"\uFFFF", u"\u0001", 1), 0xFFFE);  // unsigned units

  // Both sides carry lengths: "ABC " against "AB  " gives 'C' = 0x43.
  EXPECT_EQ(StrCmpLenBlankU(u"AB", 2, ab, 4), 0);
  EXPECT_EQ(StrCmpLenBlankU(u"ABC ", 4, ab, 4), 0x43);
  EXPECT_EQ(StrCmpLenBlankU(u"A", 0, ab, 4), 0 - 0x41);
  EXPECT_EQ(StrCmpLenBlankU(ab, 4, nullptr, 4), 0x41);
  EXPECT_EQ(StrCmpLenBlankU(nullptr, 4, nullptr, 4), 0);
  EXPECT_EQ(StrCmpLenBlankU(nullptr, 4, ab, 4), 0 - 0x41);

  EXPECT_TRUE(StrEqBlankU(ab, u"AB", 4));
  EXPECT_FALSE(StrEqBlankU(ab, u"ABC", 4));
  EXPECT_FALSE(StrEqBlankU(ab, u"A", 4));
  EXPECT_TRUE(StrEqBlankU(nullptr, nullptr, 4));
  EXPECT_FALSE(StrEqBlankU(ab, nullptr, 4));

  EXPECT_TRUE(StrEqLenBlankU(u"AB", 2, ab, 4));
  EXPECT_TRUE(StrEqLenBlankU(ab, 4, u"AB", 2));
  EXPECT_FALSE(StrEqLenBlankU(u"AB", 2, u"ABC ", 4));
  EXPECT_FALSE(StrEqLenBlankU(u"AB", 2, u"AC", 2));
  // Two nulls are equal whatever their lengths.
  EXPECT_TRUE(StrEqLenBlankU(nullptr, 1, nullptr, 2));
  EXPECT_FALSE(StrEqLenBlankU(ab, 4, nullptr, 4));
}

TEST(StrBlank, SearchingAndEditing)
{
  const ORV_UTF16* f = u"abcabc";
  // An empty pattern matches at the field's start; a pattern longer than the field finds nothing.
  EXPECT_EQ(StrSearchLenU(f, 6, u"ca", 2), f + 2);
  EXPECT_EQ(StrSearchLenU(f, 6, u"cx", 2), nullptr);
  EXPECT_EQ(StrSearchLenU(f, 6, u"", 0), f);
  EXPECT_EQ(StrSearchLenU(f, 2, u"abc", 3), nullptr);
  EXPECT_EQ(StrSearchLenU(f, 5, u"bc", 2), f + 1);  // the field's length bounds it
  EXPECT_EQ(StrSearchLenU(f, 4, u"bc", 2), f + 1);
  // "bc" would start at unit 2 of this three-unit field and end past it.
  EXPECT_EQ(StrSearchLenU(f + 2, 3, u"bc", 2), nullptr);
  const char* b = "abcabc";
  EXPECT_EQ(StrSearchLen(b, 6, "bc", 2), b + 1);
  // StrSearchLenLast returns the last occurrence, b + 4.
  EXPECT_EQ(StrSearchLenLast(b, 6, "bc", 2), b + 4);
  EXPECT_EQ(StrSearchLenLast(b, 6, "abc", 3), b + 3);
  EXPECT_EQ(StrSearchLenLast(b, 2, "abc", 3), nullptr);
  EXPECT_EQ(StrSearchLenLast(b, 6, "x", 1), nullptr);

  EXPECT_EQ(StrRStrU(f, u"bc"), f + 4);
  // An empty pattern matches at the terminator.
  EXPECT_EQ(StrRStrU(f, u""), f + 6);
  EXPECT_EQ(StrRStrU(f, u"abcabcx"), nullptr);
  EXPECT_EQ(StrRStrU(f, u"x"), nullptr);
  EXPECT_EQ(StrRStrU(f, u"abcabc"), f);

  ORV_UTF16 t[] = u"A_B__";
  // Only the trailing run of underscores becomes blanks, in place, so the next call sees "A_B  ".
  EXPECT_EQ(std::u16string(StrTrailUnderscoreToBlankU(t)), u"A_B  ");
  EXPECT_EQ(std::u16string(StrUnderscoreToBlankU(t)), u"A B  ");
  ORV_UTF16 all[] = u"___";
  EXPECT_EQ(std::u16string(StrTrailUnderscoreToBlankU(all)), u"   ");
  ORV_UTF16 empty[] = u"";
  EXPECT_EQ(std::u16string(StrTrailUnderscoreToBlankU(empty)), u"");

  unsigned char table[256];
  for (int i = 0; i < 256; i++) table[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
  unsigned char buf[] = "ab1z";
  StrTranslate(buf, 4, table);
  EXPECT_STREQ((char*)buf, "AB1Z");
  // Zeroed so out[3] terminates the three translated bytes.
  unsigned char out[5] = {};
  StrTranslateCpy(out, (const unsigned char*)"xy.", 3, table);
  EXPECT_STREQ((char*)out, "XY.");
}
