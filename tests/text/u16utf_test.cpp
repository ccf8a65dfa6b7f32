// UTF-8 and UTF-16 conversion core: the lenient decoding rules, every kind of
// invalid input, the bounds of each variant and a randomized round trip.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "text/text.h"
#include "text/u16char.h"
#include "text/u16_testutil.h"
#include "support/text16.h"

using u16test::CaptureFixture;
using u16test::Captured;
using u16test::CapturedText;
using u16test::Show;

namespace {

void AppendUtf16(std::u16string& out, char32_t cp)
{
  if (cp < 0x10000) {
    out += (char16_t)cp;
  } else {
    out += (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
    out += (char16_t)(0xDC00 + (cp & 0x3FF));
  }
}

// A random code point, weighted towards ASCII, from every plane, never a
// surrogate and never 0.
char32_t RandomCodePoint(std::mt19937& rng)
{
  std::uniform_int_distribution<int> kind(0, 9);
  switch (kind(rng)) {
    case 0: case 1: case 2: case 3:
      return std::uniform_int_distribution<char32_t>(1, 0x7F)(rng);
    case 4:
      return std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng);
    case 5: case 6: {
      char32_t c = std::uniform_int_distribution<char32_t>(0x800, 0xFFFF - 0x800)(rng);
      return c >= 0xD800 ? c + 0x800 : c;
    }
    case 7:
      return std::uniform_int_distribution<char32_t>(0x10000, 0x1FFFF)(rng);
    default:
      return std::uniform_int_distribution<char32_t>(0x20000, 0x10FFFF)(rng);
  }
}

class Utf : public CaptureFixture {};

}  // namespace

// Each kind of input the decoder meets: what it stores, its result and errno.
TEST_F(Utf, Utf8ToUtf16OverEveryKindOfInput)
{
  const size_t FAIL = U16_CONV_FAIL;
  struct Case {
    const char* name;
    const char* in;
    size_t result;
    std::u16string stored;  // units stored (terminator included when stored)
  };
  const Case cases[] = {
      {"ascii", "ab", 2, {u'a', u'b', 0}},
      {"two bytes", "\xc3\xa9", 1, {0xE9, 0}},
      {"three bytes", "\xe2\x82\xac", 1, {0x20AC, 0}},
      {"four bytes", "\xf0\x9f\x98\x80", 2, {0xD83D, 0xDE00, 0}},
      {"highest", "\xf4\x8f\xbf\xbf", 2, {0xDBFF, 0xDFFF, 0}},
      // Over-long forms yield their value: C0 80 is a 0 that ends the text.
      {"overlong nul", "\xc0\x80z", 0, {0}},
      {"overlong A", "\xc1\x81", 1, {u'A', 0}},
      {"overlong 3", "\xe0\x81\x81", 1, {u'A', 0}},
      {"overlong 4", "\xf0\x80\x81\x81", 1, {u'A', 0}},
      // Encoded surrogates are taken as they come (the system's own output).
      {"lone high", "\xed\xa0\xbd", 1, {0xD83D, 0}},
      {"lone low", "x\xed\xb8\x80", 2, {u'x', 0xDE00, 0}},
      // Truncated sequences, bad leads, bad continuations, too large values.
      {"truncated 2", "ab\xc3", FAIL, {u'a', u'b'}},
      {"truncated 3", "\xe2\x82", FAIL, {}},
      {"truncated 4", "\xf0\x9f\x98", FAIL, {}},
      {"lone continuation", "a\x80", FAIL, {u'a'}},
      {"bad continuation", "\xc3\x41", FAIL, {}},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", FAIL, {}},
      {"byte FF", "\xff", FAIL, {}},
      {"above 10FFFF", "\xf4\x90\x80\x80", FAIL, {}},
      {"F7 lead", "\xf7\xbf\xbf\xbf", FAIL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ORV_UTF16 out[16];
    memsetU16(out, 0xEEEE, 16);
    errno = 0;
    size_t r = Utf8ToUtf16(out, c.in, 16);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(errno, c.result == FAIL ? EILSEQ : 0);
    EXPECT_EQ(std::u16string(out, c.stored.size()), c.stored);
    EXPECT_EQ(out[c.stored.size()], 0xEEEE) << "stored past the expected units";
    // Measuring gives the same count or the same failure.
    errno = 0;
    EXPECT_EQ(Utf8ToUtf16(nullptr, c.in, 0), c.result);
  }
}

TEST_F(Utf, Utf8ToUtf16Bounds)
{
  ORV_UTF16 out[8];
  // A result of n: full, unterminated, possibly cut.
  memsetU16(out, 0xEEEE, 8);
  EXPECT_EQ(Utf8ToUtf16(out, "abcd", 3), 3u);
  EXPECT_EQ(std::u16string(out, 4), (std::u16string{u'a', u'b', u'c', 0xEEEE}));
  EXPECT_EQ(Utf8ToUtf16(out, "abc", 4), 3u);
  EXPECT_EQ(out[3], 0);
  // One unit of room for a supplementary character: its high unit only.
  memsetU16(out, 0xEEEE, 8);
  EXPECT_EQ(Utf8ToUtf16(out, "\xf0\x9f\x98\x80", 1), 1u);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xEEEE);
  EXPECT_EQ(Utf8ToUtf16(out, "x", 0), 0u);
  // A long run of 7-bit text in all alignments, cut at every limit.
  std::string text(64, 'q');
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 1; n < 40; n += 3) {
      ORV_UTF16 dst[64];
      size_t r = Utf8ToUtf16(dst, text.c_str() + off, n);
      ASSERT_EQ(r, n);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(dst[i], u'q');
    }
  }
}

TEST_F(Utf, Utf16ToUtf8EncodesEachUnitByItself)
{
  char out[16];
  // A pair becomes two three-byte sequences; lone surrogates are not refused.
  const ORV_UTF16 pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(Utf16ToUtf8(out, pair, 16), 6u);
  EXPECT_EQ(std::string(out), "\xed\xa0\xbd\xed\xb8\x80");
  const ORV_UTF16 lone[] = {0xDFFF, u'a', 0};
  EXPECT_EQ(Utf16ToUtf8(out, lone, 16), 4u);
  EXPECT_EQ(std::string(out), "\xed\xbf\xbf" "a");
  EXPECT_EQ(Utf16ToUtf8(nullptr, pair, 0), 6u);
  // Bounds: a sequence that does not fit ends the text early, terminated.
  const ORV_UTF16 ae[] = {u'a', 0xE9, 0};
  memset(out, 'X', sizeof out);
  EXPECT_EQ(Utf16ToUtf8(out, ae, 3), 3u);
  EXPECT_EQ(std::string(out, 4), "a\xc3\xa9X");
  memset(out, 'X', sizeof out);
  EXPECT_EQ(Utf16ToUtf8(out, ae, 2), 1u);
  EXPECT_EQ(std::string(out), "a");
  EXPECT_EQ(Utf16ToUtf8(out, ae, 0), 0u);
  // Long 7-bit runs in every alignment, cut at every limit.
  std::u16string text(64, u'q');
  for (size_t off = 0; off < 4; off++) {
    for (size_t lim = 1; lim < 40; lim++) {
      char dst[64];
      ASSERT_EQ(Utf16ToUtf8(dst, text.c_str() + off, lim), lim);
      ASSERT_EQ(std::string(dst, lim), std::string(lim, 'q'));
    }
    char dst[80];
    ASSERT_EQ(Utf16ToUtf8(dst, text.c_str() + off, 80), 64 - off);
    ASSERT_EQ(std::string(dst), std::string(64 - off, 'q'));
  }
}

TEST_F(Utf, ReplacingDecoderReadsBrokenSequencesAgain)
{
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
    size_t replaced;
  };
  const Case cases[] = {
      {"third byte bad", "\xe2\x82\x41", u"??A", 2},
      {"first continuation bad", "\xe2\x41", u"?A", 1},
      {"bad lead", "a\x80" "b", u"a?b", 1},
      {"above 10FFFF", "\xf4\x90\x80\x80", u"????", 4},
      {"truncated at the end", "ab\xe2\x82", u"ab??", 2},
      {"valid pair", "\xf0\x9f\x98\x80", u"\U0001F600", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ORV_UTF16 out[16];
    size_t repl = 99;
    size_t r = Utf8NToUtf16Repl(out, 16, c.in.data(), c.in.size(), &repl, u'?');
    EXPECT_EQ(std::u16string(out, r), c.out);
    EXPECT_EQ(repl, c.replaced);
    // Measuring gives the same count.
    EXPECT_EQ(Utf8NToUtf16Repl(nullptr, 0, c.in.data(), c.in.size(), &repl, u'?'), r);
  }
  // Zero-terminated mode counts the terminator.
  ORV_UTF16 out[8];
  EXPECT_EQ(Utf8NToUtf16Repl(out, 8, "ab", U16_CONV_FAIL, nullptr, u'?'), 3u);
  EXPECT_EQ(std::u16string(out), u"ab");
  // Without a counter: terminated at the failure, EILSEQ, 0.
  memsetU16(out, 0xEEEE, 8);
  errno = 0;
  EXPECT_EQ(Utf8NToUtf16Repl(out, 8, "ab\xff" "cd", 5, nullptr, u'?'), 0u);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(std::u16string(out), u"ab");
  // Too small: ERANGE, 0; half a pair is never stored as success.
  errno = 0;
  EXPECT_EQ(Utf8NToUtf16Repl(out, 2, "abc", 3, nullptr, u'?'), 0u);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(Utf8NToUtf16Repl(out, 2, "a\xf0\x9f\x98\x80", 5, nullptr, u'?'), 0u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(Utf8NToUtf16Repl(out, 3, "a\xf0\x9f\x98\x80", 5, nullptr, u'?'), 3u);
  EXPECT_EQ(Utf8NToUtf16Repl(out, 8, "abc", 0, nullptr, u'?'), 0u);
}

TEST_F(Utf, BoundedEncoderAndCountedForms)
{
  char out[8];
  const ORV_UTF16 text[] = {u'a', 0xE9, 0x20AC, 0};
  EXPECT_EQ(Utf16ToUtf8N(out, 8, text, U16_CONV_FAIL), 7u);  // terminator counted
  EXPECT_EQ(std::string(out), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(Utf16ToUtf8N(out, 8, text, 2), 3u);
  EXPECT_EQ(Utf16ToUtf8N(nullptr, 0, text, U16_CONV_FAIL), 7u);
  EXPECT_EQ(Utf16ToUtf8N(nullptr, 0, text, 3), 6u);
  for (size_t cap : {1u, 2u, 5u, 6u}) {
    errno = 0;
    EXPECT_EQ(Utf16ToUtf8N(out, cap, text, U16_CONV_FAIL), 0u) << cap;
    EXPECT_EQ(errno, ERANGE) << cap;
  }
  EXPECT_EQ(Utf16ToUtf8N(out, 6, text, 3), 6u);
  EXPECT_EQ(Utf16ToUtf8N(out, 8, text, 0), 0u);

  EXPECT_EQ(Utf16NToUtf8(out, text, 3), 6u);
  EXPECT_EQ(std::string(out, 6), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(Utf16NToUtf8(nullptr, text, 3), U16_CONV_FAIL);
  EXPECT_EQ(Utf16NToUtf8(out, text, 0), 0u);
  EXPECT_EQ(Utf16NToUtf8Len(text, 3), 6u);
  EXPECT_EQ(Utf16NToUtf8Len(nullptr, 3), U16_CONV_FAIL);

  ORV_UTF16 d[4];
  memsetU16(d, 0xEEEE, 4);
  EXPECT_EQ(strcpyUpToU16(d, u"ab", 4), 3u);
  EXPECT_EQ(std::u16string(d), u"ab");
  memsetU16(d, 0xEEEE, 4);
  EXPECT_EQ(strcpyUpToU16(d, u"abcd", 3), 3u);
  EXPECT_EQ(std::u16string(d, 4), (std::u16string{u'a', u'b', u'c', 0xEEEE}));
}

// Random valid text from every plane survives UTF-16 -> UTF-8 -> UTF-16 with
// each pair of functions, and standard UTF-8 of it decodes to the same units.
TEST_F(Utf, RandomizedRoundTripIsLossless)
{
  unsigned seed = 20070521;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::u16string units;
    std::string utf8;
    int len = std::uniform_int_distribution<int>(0, 200)(rng);
    for (int i = 0; i < len; i++) {
      char32_t cp = RandomCodePoint(rng);
      AppendUtf16(units, cp);
    }
    utf8 = lktest::A(units);  // standard UTF-8, from the tests' own encoder
    // Standard UTF-8 in.
    std::u16string back(units.size() + 1, 0xEEEE);
    ASSERT_EQ(Utf8ToUtf16(back.data(), utf8.c_str(), back.size()), units.size());
    ASSERT_EQ(back.substr(0, units.size()), units);
    // Through the zero-terminated pair.
    size_t need = Utf16ToUtf8(nullptr, units.c_str(), 0);
    std::string mid(need + 1, 'X');
    ASSERT_EQ(Utf16ToUtf8(mid.data(), units.c_str(), mid.size()), need);
    std::u16string again(units.size() + 1, 0xEEEE);
    ASSERT_EQ(Utf8ToUtf16(again.data(), mid.c_str(), again.size()), units.size());
    ASSERT_EQ(again.substr(0, units.size()), units);
    // Through the counted pair.
    std::string mid2(need, 'X');
    ASSERT_EQ(Utf16ToUtf8N(mid2.data(), mid2.size(), units.data(), units.size()),
              units.empty() ? 0u : need);
    std::u16string again2(units.size(), 0xEEEE);
    size_t repl = 7;
    ASSERT_EQ(Utf8NToUtf16Repl(again2.data(), again2.size() ? again2.size() : 1, mid2.data(),
                               mid2.size(), &repl, u'?'),
              units.size());
    ASSERT_EQ(repl, 0u);
    ASSERT_EQ(again2, units);
    // And out as standard UTF-8 through the stream writer.
    char* buf = nullptr;
    size_t blen = 0;
    FILE* f = open_memstream(&buf, &blen);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwriteU16(units.data(), 1, units.size(), f, nullptr, 0), (long)units.size());
    fclose(f);
    ASSERT_EQ(std::string(buf, blen), utf8);
    free(buf);
  }
}

TEST_F(Utf, CheckedFormsReportInvalidInputAndFullArrays)
{
  ORV_UTF16 out[4];
  errno = 0;
  EXPECT_EQ(Utf8ToUtf16Checked(out, "abcdef", 4, "file.c", 12, "fn", "out", "OUTLEN"), 4u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::string log = CapturedText();
  EXPECT_NE(log.find("[file.c line 12]"), std::string::npos) << log;
  EXPECT_NE(log.find("Function fn :\nArray out length OUTLEN is too small."), std::string::npos)
      << log;

  Captured().clear();
  EXPECT_EQ(Utf8ToUtf16Checked(out, "ab\xc3(", 4, "file.c", 13, "fn", "out", "N"), U16_CONV_FAIL);
  log = CapturedText();
  EXPECT_NE(log.find("fn encountered invalid UTF-8\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" c3 28"), std::string::npos) << log;

  Captured().clear();
  EXPECT_EQ(Utf8ToUtf16Checked(out, "ab", 4, "f", 1, "fn", "a", "n"), 2u);
  EXPECT_TRUE(Captured().empty());

  char narrow[3];
  errno = 0;
  EXPECT_EQ(Utf16ToUtf8Checked(narrow, u"abc", 3, "f", 2, "fn", "narrow", "3"), 3u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(CapturedText().find("Array narrow length 3 is too small."), std::string::npos);
}

TEST_F(Utf, OddAddressWarningAndFileReport)
{
  alignas(2) char area[8] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(U16CheckCastAlign(area, "x.c", 5), area);
  EXPECT_EQ(U16CheckCastAlign(area + 1, "x.c", 6), area + 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Casting an odd adress to ORV_UTF16*in file x.c, line 6\n");

  std::u16string name(90, u'n');
  name[9] = u'\u20ac';  // cut away: only the last 80 units are kept
  name[89] = u'\u0141';  // narrowed to its low byte
  U16ReportFileError(name.c_str(), 0x1f, "fopen-and-more", "y.c", 7);
  std::string want = "fopen-and- \"" + std::string(79, 'n') + "A\" (fileno 0x1f)";
  EXPECT_NE(CapturedText().find(want), std::string::npos) << CapturedText();
}

// The reports of the trace level, counted: each one is a framed message of
// its own.
static int LevelReports(const char* word)
{
  std::string want = std::string("U16 trace level set to ") + word + "\n";
  std::string all = CapturedText();
  int n = 0;
  for (size_t at = all.find(want); at != std::string::npos; at = all.find(want, at + 1)) ++n;
  return n;
}

TEST_F(Utf, TraceLevelFromTheEnvironment)
{
  unsetenv("NLSUI_TRACE_LEVEL");
  NlsuiTraceLevelFromEnv();
  EXPECT_EQ(U16TraceLevel, U16_TRACE_MEDIUM);
  EXPECT_TRUE(Captured().empty());

  // The level drops to 0 first, so the count does not hang on the case before.
  const struct {
    const char* value;
    int level;
    const char* word;
    int reports;
  } cases[] = {{"high", 16, "high", 2}, {"low", 1, "low", 2}, {"none", 0, "none", 0},
               {"medium", 4, "medium", 2}, {"HIGH", 4, "medium", 2}};
  for (const auto& c : cases) {
    Captured().clear();
    setenv("NLSUI_TRACE_LEVEL", c.value, 1);
    NlsuiTraceLevelFromEnv();
    EXPECT_EQ(U16TraceLevel, c.level) << c.value;
    EXPECT_EQ(LevelReports(c.word), c.reports) << c.value;
    if (c.reports == 0) {
      EXPECT_TRUE(Captured().empty()) << c.value;
    }
  }
  unsetenv("NLSUI_TRACE_LEVEL");
}

// The setter runs twice: a level of 1 or above is reported twice; a
// switch-off is silent from "medium" or below and reported once from above.
TEST_F(Utf, SetTraceLevelReportsThroughBothEntries)
{
  const struct {
    int from, to;
    const char* word;
    int reports;
  } cases[] = {{4, 1, "low", 2}, {0, 16, "high", 2}, {4, 0, "none", 0}, {16, 0, "none", 1},
               {16, 4, "medium", 2}};
  for (const auto& c : cases) {
    Install(c.from);
    NlsuiSetTraceLevel(nullptr, c.to);
    EXPECT_EQ(U16TraceLevel, c.to) << c.from << "->" << c.to;
    EXPECT_EQ(LevelReports(c.word), c.reports) << c.from << "->" << c.to;
  }
  // A writer given is the one both reports go through.
  Install(4);
  U16ErrWriter = U16DefaultErrWriter;
  NlsuiSetTraceLevel(u16test::CaptureWriter, U16_TRACE_LOW);
  EXPECT_EQ(U16ErrWriter, &u16test::CaptureWriter);
  EXPECT_EQ(LevelReports("low"), 2);
}

// The one character encoder and pair joiner every UTF-8 writer is built on:
// the length boundaries of each form, the old 5- and 6-byte forms the UCS-4
// converters write, and what counts as a pair.
TEST(Utf8Char, EncoderAtEveryLengthBoundary)
{
  struct Case {
    uint32_t c;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},       {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},                 {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},            {0xD800, "\xED\xA0\x80"},  // a surrogate by itself
      {0xFFFF, "\xEF\xBF\xBF"},           {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},     {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"}, {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"}, {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.c);
    char out[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    int n = Utf8PutChar(k.c, out);
    EXPECT_EQ(n, Utf8CharBytes(k.c));
    EXPECT_EQ(std::string(out, (size_t)n), k.bytes);
    EXPECT_EQ(out[n], '#') << "nothing stored behind the character";
  }
}

TEST(Utf8Char, PairJoinerTakesOnlyAHighThenALowUnit)
{
  struct Case {
    const char* name;
    std::u16string units;
    size_t avail;
    uint32_t want;
    size_t wantUnits;
  } cases[] = {
      {"plain unit", u"A\xD83D", 2, u'A', 1},
      {"pair", u"\xD83D\xDE00", 2, 0x1F600, 2},
      {"pair cut by the count", u"\xD83D\xDE00", 1, 0xD83D, 1},
      {"high before a plain unit", u"\xD83D" u"A", 2, 0xD83D, 1},
      {"low before a high", u"\xDE00\xD83D", 2, 0xDE00, 1},
      {"high before high", u"\xDBFF\xDBFF", 2, 0xDBFF, 1},
      {"last pair", u"\xDBFF\xDFFF", 2, 0x10FFFF, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t units = 0;
    EXPECT_EQ(U16CharAt(c.units.data(), c.avail, &units), c.want);
    EXPECT_EQ(units, c.wantUnits);
  }
}

// The strict decoder: every valid length at its boundaries, and each way a
// sequence is refused; the pair writer splits exactly the values above U+FFFF.
TEST(Utf8Char, StrictDecoderTakesOnlyShortestFormsOfCharacters)
{
  struct Case {
    const char* name;
    std::string bytes;
    size_t avail;
    int want;  // bytes taken, 0 refused
    uint32_t value;
  } cases[] = {
      {"one byte", "A", 1, 1, 'A'},
      {"last one-byte", "\x7F", 1, 1, 0x7F},
      {"first two-byte", "\xC2\x80", 2, 2, 0x80},
      {"last two-byte", "\xDF\xBF", 2, 2, 0x7FF},
      {"first three-byte", "\xE0\xA0\x80", 3, 3, 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", 3, 3, 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", 3, 3, 0xE000},
      {"first four-byte", "\xF0\x90\x80\x80", 4, 4, 0x10000},
      {"last character", "\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      {"more bytes behind", "\xC3\xA9Z", 3, 2, 0xE9},
      {"nothing to read", "A", 0, 0, 0},
      {"follow byte as lead", "\x80", 1, 0, 0},
      {"lead of a five-byte form", "\xF8\x88\x80\x80\x80", 5, 0, 0},
      {"over-long two-byte", "\xC1\xBF", 2, 0, 0},
      {"over-long three-byte", "\xE0\x9F\xBF", 3, 0, 0},
      {"over-long four-byte", "\xF0\x8F\xBF\xBF", 4, 0, 0},
      {"encoded surrogate", "\xED\xA0\x80", 3, 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 0, 0},
      {"plain byte for a follow byte", "\xE2\x82Z", 3, 0, 0},
      {"terminator for a follow byte", std::string("\xC3\0", 2), 9, 0, 0},
      {"cut by the count", "\xE2\x82\xAC", 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0xABCD;
    int n = Utf8CharAt(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.avail, &v);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(v, c.want != 0 ? c.value : 0xABCDu) << "a refused sequence stores nothing";
    if (c.want != 0) {
      EXPECT_EQ(Utf8LeadBytes(static_cast<unsigned char>(c.bytes[0])), n);
    }
  }

  struct Pair {
    uint32_t c;
    std::u16string units;
  } pairs[] = {{0x41, u"A"}, {0xFFFF, u"\xFFFF"}, {0x10000, u"\xD800\xDC00"}, {0x1F600, u"\xD83D\xDE00"},
               {0x10FFFF, u"\xDBFF\xDFFF"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.c);
    ORV_UTF16 out[3] = {u'#', u'#', u'#'};
    int n = U16PutChar(p.c, out);
    EXPECT_EQ(std::u16string(out, size_t(n)), p.units);
    EXPECT_EQ(out[n], u'#');
    size_t units = 0;
    EXPECT_EQ(U16CharAt(out, size_t(n), &units), p.c) << "the joiner takes back what the writer split";
  }
}

// The lenient core of the conversions and the stream reader: over-long forms
// and encoded surrogates pass, and each refusal says where the bytes broke.
TEST(Utf8Char, LenientCoreTakesOverLongFormsAndSaysWhereBytesBreak)
{
  struct Case {
    const char* name;
    std::string bytes;
    size_t avail;
    int reason;  // 0 taken
    size_t len;
    uint32_t value;
  } cases[] = {
      {"one byte", "A", 1, 0, 1, 'A'},
      {"two-byte", "\xC3\xA9Z", 3, 0, 2, 0xE9},
      {"over-long NUL", "\xC0\x80", 2, 0, 2, 0},
      {"over-long three-byte", "\xE0\x81\x81", 3, 0, 3, 'A'},
      {"encoded surrogate", "\xED\xA0\x80", 3, 0, 3, 0xD800},
      {"last character", "\xF4\x8F\xBF\xBF", 4, 0, 4, 0x10FFFF},
      {"follow byte as lead", "\x80", 1, 1, 0, 0},
      {"lead of a five-byte form", "\xF8\x88\x80\x80\x80", 5, 1, 0, 0},
      {"first follow byte bad", "\xE2Z\xAC", 3, 2, 0, 0},
      {"second follow byte bad", "\xE2\x82Z", 3, 3, 0, 0},
      {"third follow byte bad", "\xF0\x9F\x98Z", 4, 4, 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 4, 0, 0},
      {"terminator for a follow byte", std::string("\xC3\0", 2), SIZE_MAX, 2, 0, 0},
      {"cut by the count", "\xE2\x82\xAC", 2, -1, 0, 0},
      {"cut even where a follow byte is bad", "\xE2Z", 1, -1, 0, 0},
      {"nothing to read", "A", 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0xABCD;
    size_t len = 99;
    EXPECT_EQ(Utf8LenientAt(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.avail, &v, &len), c.reason);
    EXPECT_EQ(v, c.reason == 0 ? c.value : 0xABCDu) << "refused bytes store nothing";
    EXPECT_EQ(len, c.reason == 0 ? c.len : 99u);
  }
}
