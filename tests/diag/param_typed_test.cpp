// Typed reads of profile values: the one number reader, the fallbacks of a
// number read by name, sizes, switch words and the leading digit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "diag/diag.h"
#include "support/profile.h"
#include "support/text16.h"

namespace {

using lktest::TestProfile;
using lktest::U16;

// SetUp silences messages. TearDown clears the test values, so nothing set or hidden leaks into
// the next test.
class ParamTyped : public ::testing::Test {
 protected:
  void SetUp() override { orvparam_quiet(); }
  void TearDown() override { TestProfile::Clear(); }
};

// Blanks before the sign are skipped and digits stop at the first non-digit of the base, so "0789"
// in base 8 reads 07, which is 7. Magnitudes that are too large stay at INT64_MAX or INT64_MIN
// rather than wrapping, and null or empty gives 0.
TEST(ParamParseNumber, ReadsAsStrtollDoes) {
  const struct {
    const char16_t* text;
    int base;
    int64_t number;
  } cases[] = {
      {u"42", 10, 42},
      {u"  \t-7x", 10, -7},
      {u"+3", 10, 3},
      {u"- 3", 10, 0},  // a blank after the sign ends the number
      {u"abc", 10, 0},
      {u"", 10, 0},
      {nullptr, 10, 0},
      {u"0777", 8, 0777},
      {u"0789", 8, 07},  // 8 is no octal digit
      {u"9223372036854775807", 10, INT64_MAX},
      {u"9223372036854775808", 10, INT64_MAX},
      {u"123456789012345678901234567890", 10, INT64_MAX},
      {u"-9223372036854775808", 10, INT64_MIN},
      {u"-99999999999999999999", 10, INT64_MIN},
  };
  for (const auto& c : cases) {
    std::string shown = c.text != nullptr ? lktest::A(c.text) : "<null>";
    EXPECT_EQ(orvparam_parse_number(c.text, c.base), c.number) << shown << " base " << c.base;
  }
}

TEST(ParamParseNumber, HasNumberOnlyWithDigitsAfterBlanksAndSign) {
  // "0x" counts because its first character is a digit. One sign may follow the blanks, but a lone
  // sign does not count, and neither does a letter before the digits.
  EXPECT_TRUE(orvparam_has_number(u" -1"));
  EXPECT_TRUE(orvparam_has_number(u"0x"));
  EXPECT_FALSE(orvparam_has_number(u"-"));
  EXPECT_FALSE(orvparam_has_number(u" x1"));
  EXPECT_FALSE(orvparam_has_number(u""));
  EXPECT_FALSE(orvparam_has_number(nullptr));
}

// Switches that look at the first character only: the digit it is, whatever
// follows; nothing before it is skipped.
TEST(ParamLeadDigit, ReadsTheFirstCharacterOnly) {
  const struct {
    const char16_t* text;
    int digit;
    bool hasText;
  } cases[] = {
      {u"1", 1, true},   {u"10", 1, true},  {u"1x", 1, true},   {u"2", 2, true},  {u"0", 0, true},
      {u"09", 0, true},  {u"9", 9, true},   {u" 1", -1, true},  {u"+1", -1, true}, {u"-1", -1, true},
      {u"x1", -1, true}, {u"TRUE", -1, true}, {u"/", -1, true}, {u":", -1, true}, {u"", -1, false},
      {nullptr, -1, false},
  };
  // Only a first character from '0' to '9' yields a digit. Blanks, signs, letters and '/' or ':',
  // the characters on either side of the digits, give -1. has_text is false only for null and
  // empty.
  for (const auto& c : cases) {
    std::string shown = c.text != nullptr ? "\"" + lktest::A(c.text) + "\"" : "<null>";
    EXPECT_EQ(orvparam_lead_digit(c.text), c.digit) << shown;
    EXPECT_EQ(orvparam_has_text(c.text), c.hasText) << shown;
  }
}

// IF_ABSENT falls back only for an unknown name, so an empty value reads as 0. IF_EMPTY also falls
// back for an empty value but still reads a word as 0. IF_NO_NUMBER falls back whenever no number
// can be read. " 25 KB" reads 25 in both modes tried.
TEST_F(ParamTyped, NumberTakesTheFallbackAsAsked) {
  TestProfile::Hide("lk/absent");
  TestProfile::Set("lk/empty", "");
  TestProfile::Set("lk/word", "abc");
  TestProfile::Set("lk/number", " 25 KB");
  const struct {
    const char* name;
    OrvParamFallback when;
    int64_t number;
  } cases[] = {
      {"lk/absent", ORVPARAM_IF_ABSENT, -1},   {"lk/absent", ORVPARAM_IF_NO_NUMBER, -1},
      {"lk/empty", ORVPARAM_IF_ABSENT, 0},     {"lk/empty", ORVPARAM_IF_EMPTY, -1},
      {"lk/empty", ORVPARAM_IF_NO_NUMBER, -1}, {"lk/word", ORVPARAM_IF_EMPTY, 0},
      {"lk/word", ORVPARAM_IF_NO_NUMBER, -1},  {"lk/number", ORVPARAM_IF_ABSENT, 25},
      {"lk/number", ORVPARAM_IF_NO_NUMBER, 25},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvparam_number(U16(c.name).c_str(), -1, c.when), c.number) << c.name << " when " << c.when;
}

// As the cases show, the arguments are scale 1024, limit 0x7FFFFFFF and fallback 7. 2097151 × 1024
// = 2147482624 fits, but 2097152 × 1024 = 2147483648 exceeds the limit and gives 0, as do
// negatives and words. Only an unknown or empty value takes the fallback.
TEST_F(ParamTyped, SizeScalesAndRefusesWhatDoesNotFit) {
  const struct {
    const char* value;  // null: the parameter is unknown
    int64_t bytes;
  } cases[] = {
      {nullptr, 7}, {"", 7},    {"4", 4096}, {"-1", 0}, {"2097151", 2147482624}, {"2097152", 0},
      {"99999999999999999999", 0},  // no overflow of the scaling
      {"x", 0},
  };
  for (const auto& c : cases) {
    // One name serves all rows and is set or hidden anew each time.
    if (c.value != nullptr) TestProfile::Set("lk/size", c.value);
    else TestProfile::Hide("lk/size");
    EXPECT_EQ(orvparam_size(u"lk/size", 1024, 0x7FFFFFFF, 7), c.bytes) << (c.value ? c.value : "<unknown>");
  }
}

// UPPER_OR_LOWER accepts the word as given or all in lower case, never mixed. No mode trims or
// accepts a prefix, and a null value never matches.
TEST(ParamIs, ComparesWordsAsAsked) {
  const struct {
    const char16_t* value;
    const char* word;
    OrvParamCase how;
    bool is;
  } cases[] = {
      {u"TRUE", "TRUE", ORVPARAM_EXACT, true},
      {u"true", "TRUE", ORVPARAM_EXACT, false},
      {u"true", "TRUE", ORVPARAM_UPPER_OR_LOWER, true},
      {u"True", "TRUE", ORVPARAM_UPPER_OR_LOWER, false},
      {u"True", "TRUE", ORVPARAM_ANY_CASE, true},
      {u"oN", "on", ORVPARAM_ANY_CASE, true},
      {u"TRUE ", "TRUE", ORVPARAM_ANY_CASE, false},
      {u"TRU", "TRUE", ORVPARAM_ANY_CASE, false},
      {u"", "", ORVPARAM_EXACT, true},
      {nullptr, "TRUE", ORVPARAM_ANY_CASE, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.value != nullptr ? lktest::A(c.value) : "<null>";
    EXPECT_EQ(orvparam_is(c.value, c.word, c.how), c.is) << shown << " vs " << c.word << " how " << c.how;
  }
}

TEST_F(ParamTyped, SwitchReadsTheParameter) {
  TestProfile::Set("lk/switch", "true");
  TestProfile::Hide("lk/unknown");
  EXPECT_TRUE(orvparam_switch(u"lk/switch", "TRUE", ORVPARAM_UPPER_OR_LOWER));
  // Without a case argument the comparison is exact, so "true" does not match "TRUE".
  EXPECT_FALSE(orvparam_switch(u"lk/switch", "TRUE"));
  // An unknown parameter matches nothing, not even the empty word.
  EXPECT_FALSE(orvparam_switch(u"lk/unknown", "", ORVPARAM_ANY_CASE));
}

TEST_F(ParamTyped, OnlyOwnValuesHidesTheRealTable) {
  ASSERT_NE(orvparam_value(u"rdisp/TRACE"), nullptr);
  TestProfile::Set("lk/own", "1");
  EXPECT_NE(orvparam_value(u"rdisp/TRACE"), nullptr);  // the real table answers the rest
  // Before Use(true), test values only add to the real table; from here on the real table is
  // hidden.
  TestProfile::Use(true);
  EXPECT_EQ(orvparam_value(u"rdisp/TRACE"), nullptr);
  EXPECT_EQ(orvparam_number(u"lk/own", 0), 1);
  TestProfile::Clear();
  EXPECT_EQ(orvparam_value(u"lk/own"), nullptr);
}

}  // namespace
