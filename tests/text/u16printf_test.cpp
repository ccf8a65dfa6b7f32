// The printf engine of 16-bit text. Wherever a directive has a narrow C
// equivalent, the expected text is what glibc's snprintf makes of the narrow
// format in the same run; the cases where the engine deliberately differs
// from the C library are typed out.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text/u16_testutil.h"
#include "text/text.h"

using u16test::CaptureFixture;
using u16test::Captured;
using u16test::CapturedText;
using u16test::Show;
using u16test::Widen;

namespace {

enum Kind { K_INT, K_LL, K_DBL, K_STR, K_PTR };

// One value argument, preceded by up to two int arguments for '*'.
struct Value {
  Kind kind;
  long long i = 0;
  double d = 0;
  const char* s = nullptr;
  void* p = nullptr;
};

Value Int(long long v) { Value x{K_INT}; x.i = v; return x; }
Value LL(long long v) { Value x{K_LL}; x.i = v; return x; }
Value Dbl(double v) { Value x{K_DBL}; x.d = v; return x; }
Value Str(const char* v) { Value x{K_STR}; x.s = v; return x; }
Value Ptr(void* v) { Value x{K_PTR}; x.p = v; return x; }

// Calls f(args...) with the star ints and the value in the types that the
// caller's side of the directive takes.
template <typename F>
int CallWith(F f, const std::vector<int>& stars, const Value& v, bool wide,
             const std::u16string& wstr)
{
  auto dispatch = [&](auto value) {
    switch (stars.size()) {
      case 0: return f(value);
      case 1: return f(stars[0], value);
      default: return f(stars[0], stars[1], value);
    }
  };
  switch (v.kind) {
    case K_INT: return dispatch((int)v.i);
    case K_LL: return dispatch((long long)v.i);
    case K_DBL: return dispatch(v.d);
    case K_STR:
      if (wide) return dispatch(v.s ? (const ORV_UTF16*)wstr.c_str() : (const ORV_UTF16*)nullptr);
      return dispatch(v.s);
    default: return dispatch(v.p);
  }
}

// The narrow format glibc reads the same way: our 'l' reads an int, "I64"
// and 'L' on integers read 64 bits ("ll"), 'L' on floating point a double.
std::string NarrowFormat(const std::string& f)
{
  std::string r;
  bool inDirective = false;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (!inDirective) {
      r += c;
      inDirective = c == '%';
      continue;
    }
    if (c == 'I' && f.compare(i, 3, "I64") == 0) {
      r += "ll";
      i += 2;
    } else if (c == 'l' && i + 1 < f.size() && f[i + 1] == 'l') {
      r += "ll";
      i++;
    } else if (c == 'l') {
      // dropped: an int either way
    } else if (c == 'L') {
      size_t end = f.find_first_of("diuoxXeEfgGcspn%", i);
      if (end == std::string::npos || strchr("eEfgG", f[end]) == nullptr) r += "ll";
    } else {
      r += c;
      if (isalpha((unsigned char)c) || c == '%') inDirective = false;
    }
  }
  return r;
}

// Formats one case both ways; returns "" when they agree, else a message.
std::string Differential(const std::string& fmt, const std::vector<int>& stars, const Value& v)
{
  std::string narrow = NarrowFormat(fmt);
  char expect[2048];
  int en = CallWith([&](auto... a) { return snprintf(expect, sizeof expect, narrow.c_str(), a...); },
                    stars, v, false, u"");
  std::u16string wfmt = Widen(fmt);
  std::u16string wstr = v.s ? Widen(v.s) : u"";
  ORV_UTF16 got[2048];
  int gn = CallWith([&](auto... a) { return snprintfU16(got, 2048, wfmt.c_str(), a...); }, stars, v,
                    true, wstr);
  std::u16string want = Widen(std::string(expect, en > 0 ? (size_t)en : 0));
  if (gn == en && std::u16string(got) == want) return "";
  return "format \"" + fmt + "\": want " + std::to_string(en) + " [" + expect + "], got " +
         std::to_string(gn) + " [" + Show(got) + "]";
}

// Every combination of the flag sets, widths and precisions with the given
// conversions and values; collects the disagreements.
std::vector<std::string> Sweep(const std::vector<std::string>& flags,
                               const std::vector<std::string>& widths,
                               const std::vector<std::string>& precs,
                               const std::vector<std::string>& sizes, const std::string& convs,
                               const std::vector<Value>& values)
{
  std::vector<std::string> bad;
  for (const auto& fl : flags)
    for (const auto& w : widths)
      for (const auto& pr : precs)
        for (const auto& sz : sizes)
          for (char conv : convs)
            for (const auto& v : values) {
              std::vector<std::vector<int>> starSets;
              int starsNeeded = (w == "*") + (pr == ".*");
              if (starsNeeded == 0) starSets = {{}};
              else if (starsNeeded == 1) starSets = {{7}, {-7}, {0}};
              else starSets = {{9, 3}, {-9, -1}};
              for (const auto& st : starSets) {
                std::string f = "<%" + fl + w + pr + sz + conv + ">";
                std::string m = Differential(f, st, v);
                if (!m.empty()) bad.push_back(m);
              }
            }
  return bad;
}

std::string Join(const std::vector<std::string>& v)
{
  std::string r;
  for (size_t i = 0; i < v.size() && i < 20; i++) r += v[i] + "\n";
  if (v.size() > 20) r += "... " + std::to_string(v.size() - 20) + " more\n";
  return r;
}

class PrintfU16 : public CaptureFixture {};

}  // namespace

TEST_F(PrintfU16, IntegersMatchTheCLibraryOverFlagsWidthsAndPrecisions)
{
  std::vector<std::string> flags = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "'"};
  std::vector<std::string> widths = {"", "1", "6", "12", "*"};
  std::vector<std::string> precs = {"", ".", ".0", ".1", ".4", ".15", ".*"};
  std::vector<Value> ints = {Int(0), Int(7), Int(-42), Int(255), Int(8), Int(INT_MAX), Int(INT_MIN)};
  auto bad = Sweep(flags, widths, precs, {"", "l"}, "diuoxX", ints);
  EXPECT_TRUE(bad.empty()) << Join(bad);

  std::vector<Value> wide = {LL(0), LL(-1), LL(0x123456789abLL), LL(LLONG_MIN), LL(LLONG_MAX)};
  bad = Sweep({"", "-", "+", "#", "0", " "}, {"", "20", "*"}, {"", ".0", ".18"},
              {"ll", "L", "I64"}, "diuoxX", wide);
  EXPECT_TRUE(bad.empty()) << Join(bad);

  // h: unsigned conversions take the low 16 bits as the C library does;
  // values within a short agree for d as well.
  bad = Sweep({"", "-", "#", "0"}, {"", "8"}, {"", ".3"}, {"h"}, "uoxX",
              {Int(0x12345), Int(-1), Int(65535)});
  EXPECT_TRUE(bad.empty()) << Join(bad);
  bad = Sweep({"", "+", "0"}, {"", "8"}, {""}, {"h"}, "di", {Int(-300), Int(32767)});
  EXPECT_TRUE(bad.empty()) << Join(bad);
}

TEST_F(PrintfU16, FloatingPointMatchesTheCLibrary)
{
  std::vector<std::string> flags = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "'"};
  std::vector<std::string> widths = {"", "3", "14", "*"};
  std::vector<std::string> precs = {"", ".", ".0", ".2", ".10", ".*"};
  std::vector<Value> vals = {Dbl(0.0),     Dbl(-0.0),        Dbl(1.5),      Dbl(-2.25),
                             Dbl(1e-5),    Dbl(123456789.0), Dbl(1e300),    Dbl(-1e-300),
                             Dbl(INFINITY), Dbl(-INFINITY),  Dbl(NAN),      Dbl(0.1)};
  auto bad = Sweep(flags, widths, precs, {"", "L"}, "eEfgG", vals);
  EXPECT_TRUE(bad.empty()) << Join(bad);
  // Precisions and magnitudes beyond the local digit area.
  bad = Sweep({"", "#"}, {"", "500"}, {".400", ".330", ".17", ".45", ".300"}, {""}, "efgE",
              {Dbl(1.0 / 3), Dbl(1e300), Dbl(-1e45), Dbl(1e279)});
  EXPECT_TRUE(bad.empty()) << Join(bad);
}

TEST_F(PrintfU16, CharactersStringsAndPointersMatchTheCLibrary)
{
  auto bad = Sweep({"", "-"}, {"", "1", "5", "*"}, {"", ".0", ".2", ".6", ".9", ".*"}, {""}, "s",
                   {Str("abc"), Str(""), Str("longer text"), Str(nullptr)});
  EXPECT_TRUE(bad.empty()) << Join(bad);
  bad = Sweep({"", "-"}, {"", "1", "4", "*"}, {""}, {""}, "c", {Int('x'), Int(' ')});
  EXPECT_TRUE(bad.empty()) << Join(bad);
  int local = 0;
  bad = Sweep({"", "-"}, {"", "4", "30", "*"}, {""}, {""}, "p",
              {Ptr(&local), Ptr((void*)0x1), Ptr(nullptr)});
  EXPECT_TRUE(bad.empty()) << Join(bad);
  EXPECT_TRUE(Captured().empty()) << CapturedText();
}

TEST_F(PrintfU16, LiteralTextAndPercentMatchTheCLibrary)
{
  for (const char* f : {"", "plain text", "100%%", "%%d", "a%%b%%c", "%5%"}) {
    if (std::string(f) == "%5%") continue;  // glibc rejects flags on %%; see the typed cases
    std::string m = Differential(f, {}, Int(0));
    EXPECT_TRUE(m.empty()) << m;
  }
}

// Where the engine differs from the C library on purpose, and the cases its
// contract names.
TEST_F(PrintfU16, TypedCasesWhereTheEngineDiffersFromTheCLibrary)
{
  struct Case {
    const char16_t* fmt;
    Value v;
    const char16_t* want;
  };
  const Case cases[] = {
      {u"%hd", Int(70000), u"70000"},          // h reads and prints the whole int
      {u"%hx", Int(0x12345), u"2345"},
      {u"%ld", Int(-5), u"-5"},                // l reads an int
      {u"%5%", Int(0), u"%"},                  // flags and width of %% ignored
      {u"%05s", Str("ab"), u"   ab"},          // strings pad with blanks only
      {u"%05c", Int('x'), u"    x"},
      {u"%010p", Ptr((void*)0x1234), u"    0x1234"},  // zero flag: no effect on %p
      {u"%.8p", Ptr((void*)0x1234), u"0x1234"},       // nor a precision
      {u"%.2p", Ptr(nullptr), u"(nil)"},              // (nil) keeps at least 5 units
      {u"%-7p|", Ptr(nullptr), u"(nil)  |"},
      {u"%c", Int(0x120AC), u"\u20ac"},        // the low 16 bits
      {u"%s", Str("\xc3\xa9"), nullptr},       // filled below: 16-bit text taken as is
  };
  for (const auto& c : cases) {
    if (!c.want) continue;
    ORV_UTF16 buf[64];
    std::u16string wstr = c.v.s ? Widen(c.v.s) : u"";
    int n = CallWith([&](auto... a) { return snprintfU16(buf, 64, c.fmt, a...); }, {}, c.v, true, wstr);
    EXPECT_EQ(std::u16string(buf), std::u16string(c.want)) << Show(c.fmt);
    EXPECT_EQ(n, (int)std::u16string(c.want).size()) << Show(c.fmt);
  }
  ORV_UTF16 buf[64];
  EXPECT_EQ(snprintfU16(buf, 64, u"[%s|%-3s]", u"\u00e9\U0001F600", u"\u20ac"), 9);
  EXPECT_EQ(std::u16string(buf), u"[\u00e9\U0001F600|\u20ac  ]");
  EXPECT_TRUE(Captured().empty()) << CapturedText();
}

TEST_F(PrintfU16, PositionalArgumentsMatchTheCLibraryAndAreReported)
{
  char want[256];
  ORV_UTF16 got[256];
  int en = snprintf(want, sizeof want, "%2$s|%1$d|%2$s|%3$5.1f|%1$x", 255, "ab", 2.25);
  int gn = snprintfU16(got, 256, u"%2$s|%1$d|%2$s|%3$5.1f|%1$x", 255, u"ab", 2.25);
  EXPECT_EQ(gn, en);
  EXPECT_EQ(std::u16string(got), Widen(want));
  // Width and precision from positional arguments, 64-bit values.
  en = snprintf(want, sizeof want, "%1$*2$d|%3$.*4$s|%5$lld", 42, -6, "abcdef", 3, -7LL);
  gn = snprintfU16(got, 256, u"%1$*2$d|%3$.*4$s|%5$I64d", 42, -6, u"abcdef", 3, -7LL);
  EXPECT_EQ(gn, en);
  EXPECT_EQ(std::u16string(got), Widen(want));
  // The use of positions is reported once, a %% in such a format too.
  Captured().clear();
  gn = snprintfU16(got, 256, u"%1$d%%%2$d", 1, 2);
  EXPECT_EQ(std::u16string(got), u"1%2");
  std::string log = CapturedText();
  EXPECT_NE(log.find("Error in format string at or near '$':\n%1$d%%%2$d"), std::string::npos) << log;
  EXPECT_NE(log.find("at or near '%'"), std::string::npos) << log;
  EXPECT_EQ(Captured().size(), 2u) << log;
}

TEST_F(PrintfU16, PositionalTablesGrowBeyondThirtyTwo)
{
#define A10(b) b + 0, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9
  std::string fmt;
  for (int i = 40; i >= 1; i--) fmt += "%" + std::to_string(i) + "$d,";
  char want[512];
  int en = snprintf(want, sizeof want, fmt.c_str(), A10(1), A10(11), A10(21), A10(31));
  ORV_UTF16 got[512];
  int gn = snprintfU16(got, 512, Widen(fmt).c_str(), A10(1), A10(11), A10(21), A10(31));
#undef A10
  EXPECT_EQ(gn, en);
  EXPECT_EQ(std::u16string(got), Widen(want));
}

TEST_F(PrintfU16, PercentNStoresThePositionEvenBeyondTheLimit)
{
  ORV_UTF16 buf[8];
  int n = -1;
  EXPECT_EQ(snprintfU16Prnt(buf, 2, u"abc%n", &n), 3);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::u16string(buf), u"a");
  short h = -1;
  long long ll = -1;
  EXPECT_EQ(snprintfU16Prnt(buf, 8, u"%hnxy%lln%d", &h, &ll, 5), 3);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(ll, 2);
  EXPECT_EQ(std::u16string(buf), u"xy5");
}

// The overflow rule of each bounded entry point, for every size around the
// length of a 5-unit text.
TEST_F(PrintfU16, BoundedEntriesFollowTheirOverflowRules)
{
  const std::u16string full = u"abcde";
  for (size_t size = 1; size <= 7; size++) {
    SCOPED_TRACE("size " + std::to_string(size));
    bool fits = full.size() < size;
    std::u16string cut = full.substr(0, size - 1);
    ORV_UTF16 buf[8];

    memsetU16(buf, 'X', 8);
    EXPECT_EQ(snprintfU16(buf, size, u"%s", u"abcde"), fits ? 5 : -1);
    EXPECT_EQ(std::u16string(buf), fits ? full : u"");

    memsetU16(buf, 'X', 8);
    EXPECT_EQ(snprintfU16Cut(buf, size, u"%s", u"abcde"), 5);
    EXPECT_EQ(std::u16string(buf), fits ? full : cut);

    memsetU16(buf, 'X', 8);
    EXPECT_EQ(snprintfU16Prnt(buf, size, u"ab%s", u"cde"), 5);
    EXPECT_EQ(std::u16string(buf), fits ? full : cut);

    // The wide-formatter rule: count units, a terminator only when room is left.
    memsetU16(buf, 'X', 8);
    EXPECT_EQ(snprintfU16Crt(buf, size, u"%s", u"abcde"), full.size() <= size ? 5 : -1);
    EXPECT_EQ(std::u16string(buf, full.size() < size ? 5 : std::min<size_t>(size, 5)),
              full.substr(0, std::min<size_t>(size, 5)));
    if (full.size() < size) {
      EXPECT_EQ(buf[5], 0);
    } else {
      EXPECT_EQ(buf[size], u'X');  // nothing written behind count units
    }

    char b8[8];
    memset(b8, 'X', sizeof b8);
    EXPECT_EQ(snprintf8(b8, size, "%s", "abcde"), fits ? 5 : -1);
    EXPECT_EQ(std::string(b8), fits ? "abcde" : std::string("abcde").substr(0, size - 1));
    memset(b8, 'X', sizeof b8);
    EXPECT_EQ(snprintf8Cut(b8, size, "%s", "abcde"), fits ? 5 : (int)size);
    EXPECT_EQ(std::string(b8), fits ? "abcde" : std::string("abcde").substr(0, size - 1));
  }
  // Unbounded and measuring forms.
  ORV_UTF16 big[16];
  EXPECT_EQ(sprintfU16(big, u"%d-%s", 12, u"x"), 4);
  EXPECT_EQ(std::u16string(big), u"12-x");
  EXPECT_EQ(sprintfU16Crt(big, u"%3d", 5), 3);
  EXPECT_EQ(std::u16string(big), u"  5");
  EXPECT_EQ(snprintfU16Crt(nullptr, 0, u"%d", 12345), -1);
  EXPECT_EQ(snprintfU16Crt(nullptr, 0, u""), 0);
}

TEST_F(PrintfU16, TheEngineMeasuresAndRejectsMissingTargets)
{
  uint64_t zero = 0, some = 10;
  auto call = [](FILE* f, ORV_UTF16* b, uint64_t* lim, const ORV_UTF16* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vvfprintfU16(f, b, lim, fmt, ap);
    va_end(ap);
    return r;
  };
  EXPECT_EQ(call(nullptr, nullptr, &zero, u"%s=%d", u"abc", 12345), 9);
  errno = 0;
  EXPECT_EQ(call(nullptr, nullptr, &some, u"abc"), -1);
  EXPECT_EQ(errno, EBADF);
  ORV_UTF16 buf[4];
  errno = 0;
  EXPECT_EQ(call(nullptr, buf, &some, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A limit of 0 with a buffer writes nothing, not even the terminator.
  buf[0] = 'Q';
  EXPECT_EQ(call(nullptr, buf, &zero, u"abc"), 3);
  EXPECT_EQ(buf[0], u'Q');
}

// Invalid directives: reported with the offending unit and the format, the
// output so far terminated, -1.
TEST_F(PrintfU16, FormatErrorsAreReportedAndFail)
{
  struct Case {
    const char16_t* fmt;
    char unit;
    const char16_t* before;  // what the buffer holds afterwards
  };
  const Case cases[] = {
      {u"abc%", '%', u"abc"},       {u"x%S", 'S', u"x"},        {u"%C", 'C', u""},
      {u"ab%5-d", '-', u"ab"},      {u"%.3.2d", '.', u""},      {u"%hhd", 'h', u""},
      {u"%hld", 'l', u""},          {u"%lhd", 'h', u""},        {u"%zu", 'z', u""},
      {u"%5 d", ' ', u""},          {u"%I32d", '3', u""},       {u"%w", 'w', u""},
      {u"%ll5d", '5', u""},         {u"%*5d", '5', u""},
  };
  for (const auto& c : cases) {
    Captured().clear();
    ORV_UTF16 buf[32];
    memsetU16(buf, 'X', 32);
    EXPECT_EQ(snprintfU16Prnt(buf, 32, c.fmt, 1, 2), -1) << Show(c.fmt);
    EXPECT_EQ(std::u16string(buf), std::u16string(c.before)) << Show(c.fmt);
    std::string want = std::string("Error in format string at or near '") + c.unit + "':\n";
    std::string log = CapturedText();
    EXPECT_NE(log.find(want + std::string(Show(c.fmt))), std::string::npos)
        << Show(c.fmt) << "\n" << log;
    EXPECT_NE(log.find("--- Unicode interface ------ End of message ------"), std::string::npos);
  }
  // 'I' without 64 is reported and skipped; a conversion behind it still works.
  Captured().clear();
  ORV_UTF16 buf[16];
  EXPECT_EQ(snprintfU16(buf, 16, u"%Id", 42), 2);
  EXPECT_EQ(std::u16string(buf), u"42");
  EXPECT_NE(CapturedText().find("at or near 'I'"), std::string::npos);
  // %ls and %lc are reported and printed as 16-bit text.
  Captured().clear();
  EXPECT_EQ(snprintfU16(buf, 16, u"%ls%lc", u"ab", 'c'), 3);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(Captured().size(), 2u);
  // Below level 4 nothing is written, the result is the same.
  Install(U16_TRACE_LOW);
  EXPECT_EQ(snprintfU16(buf, 16, u"%S", u"x"), -1);
  EXPECT_TRUE(Captured().empty());
}

TEST_F(PrintfU16, StreamOutputIsUtf8)
{
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // A pair split between the literal text and an argument stays one character.
  const ORV_UTF16 fmt[] = {'<', 0xD83D, '%', 's', '>', '%', '5', 'd', 0};
  const ORV_UTF16 low[] = {0xDE00, 0xE9, 0};
  EXPECT_EQ(fprintfU16(f, fmt, low, -3), 10);
  // Output longer than the staging area.
  std::u16string longText(1000, u'\u20ac');
  EXPECT_EQ(fprintfU16(f, u"%s|", longText.c_str()), 1001);
  rewind(f);
  std::string bytes;
  int c;
  while ((c = getc(f)) != EOF) bytes += (char)c;
  fclose(f);
  std::string want = "<\xf0\x9f\x98\x80\xc3\xa9>   -3";
  for (int i = 0; i < 1000; i++) want += "\xe2\x82\xac";
  want += "|";
  EXPECT_EQ(bytes, want);
}

TEST_F(PrintfU16, StreamWriteFailureGivesMinusOne)
{
  FILE* f = fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fprintfU16(f, u"text %d", 1), -1);
  fclose(f);
}
