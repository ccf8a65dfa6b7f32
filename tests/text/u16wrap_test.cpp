// 16-bit wrappers of C-library calls: checked against their narrow
// counterparts (one table of cases, supplementary characters included), then
// the edges: full areas, invalid UTF-8, cut arguments, case of single units.
#include "text/u16wrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"
#include "support/call_tables.h"
#include "support/text16.h"
#include "text/codepage.h"
#include "text/nlsui.h"
#include "text/text_child.h"
#include "text/u16.h"
#include "text/u16diag.h"
#include "text/u16utf.h"

namespace {

// UTF-8 of 16-bit text, pairs joined (what the C library sees).
std::string utf8(const std::u16string& s) {
  // Four bytes per unit plus one covers the longest result: a lone unit takes at most three bytes,
  // a pair of two units takes four.
  std::vector<char> b(s.size() * 4 + 1);
  // A nonzero result fails the calling test, but whatever the buffer holds is still returned, so
  // the case that called it goes on and reports its own mismatch too.
  EXPECT_EQ(U16ToUtf8Arg(b.data(), b.size(), s.c_str(), "t", "a", "l"), 0);
  return b.data();
}

using lktest::U16;

// Folds a comparison result to -1, 0 or 1, since only its sign is comparable between the wrappers
// and strcasecmp; for example 5 gives (1) - (0) = 1.
int sign(int v) { return (v > 0) - (v < 0); }

// Case mapping of UTF-8 text through the C library's wide functions.
std::string narrowCase(const std::string& s, bool upper) {
  // Decodes through the current locale, so this only gives UTF-8 results inside the fixture, which
  // switches to C.UTF-8; the extra slot leaves mbstowcs room for its terminator.
  std::vector<wchar_t> w(s.size() + 1);
  size_t n = mbstowcs(w.data(), s.c_str(), w.size());
  for (size_t i = 0; i < n; i++) w[i] = (wchar_t)(upper ? towupper(w[i]) : towlower(w[i]));
  std::vector<char> out(s.size() * 2 + 8);
  wcstombs(out.data(), w.data(), out.size());
  return out.data();
}

// Quietens the Unicode-interface reports of a test.
struct QuietReports {
  // The member initializer runs before the constructor body, so the level is saved before being
  // set to 0 and is restored when the block ends.
  int saved = U16TraceLevel;
  QuietReports() { U16TraceLevel = 0; }
  ~QuietReports() { U16TraceLevel = saved; }
};

// Each test gets a fresh temporary directory and runs under C.UTF-8, so the C library's wide and
// multibyte calls read and write UTF-8 like the wrappers.
class U16Wrap : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = lktest::MakeTempDir("u16wrap");
    // The name setlocale returns may be overwritten by the next setlocale call, so it is copied
    // into a std::string before the locale is switched.
    locale_ = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C.UTF-8");
  }
  void TearDown() override {
    setlocale(LC_ALL, locale_.c_str());
    lktest::RemoveTree(dir_);
  }
  std::string dir_;
  std::string locale_;
};

// Each case gives the wrapper's answer and the C library's answer, both as
// UTF-8 text; they must agree.
TEST_F(U16Wrap, AgreesWithTheNarrowCalls) {
  // The é and the emoji put two-byte and four-byte UTF-8 into the path, the latter coming from a
  // surrogate pair.
  const std::u16string file = U16(dir_) + u"/caf\u00e9-\U0001F600.txt";
  const struct Case {
    const char* name;
    // Returns the pair (wrapped, narrow) that the loop at the end compares.
    std::function<std::pair<std::string, std::string>()> run;
  } kCases[] = {
      {"fopenU16 writes the file fopen reads",
       [&] {
         FILE* f = fopenU16(file.c_str(), u"w");
         if (!f) return std::make_pair(std::string("open failed"), std::string());
         fputs("written", f);
         fclose(f);
         char buf[32] = "";
         FILE* g = fopen(utf8(file).c_str(), "r");
         if (g) {
           fgets(buf, sizeof buf, g);
           fclose(g);
         }
         return std::make_pair(std::string("written"), std::string(buf));
       }},
      {"freopenU16 reopens onto the same file",
       [&] {
         // This case reads the file the previous case wrote, so the cases must run in table order.
         FILE* f = fopen("/dev/null", "r");
         f = freopenU16(file.c_str(), u"r", f);
         char buf[32] = "";
         if (f) {
           fgets(buf, sizeof buf, f);
           fclose(f);
         }
         return std::make_pair(std::string(buf), std::string("written"));
       }},
      {"openU16 creates as open does",
       [&] {
         // Two distinct names are needed because O_EXCL fails on an existing file; both opens pass
         // through the same umask, so equal modes mean the permission argument was passed on
         // unchanged.
         std::u16string p = file + u".2";
         std::string q = utf8(file) + ".3";
         int fd = openU16(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
         int fd2 = open(q.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
         // Zeroed so that a failed open leaves mode 0, which then differs from the other side's
         // mode.
         struct stat a {}, b {};
         if (fd >= 0) fstat(fd, &a), close(fd);
         if (fd2 >= 0) fstat(fd2, &b), close(fd2);
         return std::make_pair(std::to_string(a.st_mode), std::to_string(b.st_mode));
       }},
      {"strerrorU16", [] {
         std::string a, b;
         // 4242 is included so that the text for an unknown error number is compared as well.
         for (int e : {0, EACCES, ENOENT, EILSEQ, 4242}) {
           a += utf8(strerrorU16(e)) + "|";
           b += std::string(strerror(e)) + "|";
         }
         return std::make_pair(a, b);
       }},
      {"gethostnameU16", [] {
         ORV_UTF16 w[256];
         char n[256];
         int rc = gethostnameU16(w, 256);
         gethostname(n, sizeof n);
         return std::make_pair(rc == 0 ? utf8(w) : "failed", std::string(n));
       }},
      {"excvtU16", [] {
         std::string a, b;
         // Covers a fraction, a negative, a huge and a zero value; the digit text, decimal
         // position and sign flag must all match ecvt.
         for (double v : {3.14159, -0.000125, 1e300, 0.0}) {
           int d1 = 0, s1 = 0, d2 = 0, s2 = 0;
           a += utf8(excvtU16(v, 6, &d1, &s1)) + " " + std::to_string(d1) + std::to_string(s1) + "|";
           b += std::string(ecvt(v, 6, &d2, &s2)) + " " + std::to_string(d2) + std::to_string(s2) + "|";
         }
         return std::make_pair(a, b);
       }},
      {"stricmp8 and stricmpU16 order as strcasecmp", [] {
         std::string a, b;
         // The pair "[" and "a" depends on which way case is folded: '[' is 0x5B, above 'Z' and
         // below 'a', so folding to lower case makes it sort first, as strcasecmp does.
         for (auto [x, y] : {std::pair{"abc", "ABC"}, {"abc", "abd"}, {"Zeta", "alpha"},
                             {"ab", "a"}, {"", "x"}, {"[", "a"}}) {
           a += std::to_string(sign(stricmp8(x, y))) +
                std::to_string(sign(stricmpU16(U16(x).c_str(), U16(y).c_str()))) + " ";
           int s = sign(strcasecmp(x, y));
           // The sign is written twice because both stricmp8 and stricmpU16 must match strcasecmp.
           b += std::to_string(s) + std::to_string(s) + " ";
         }
         return std::make_pair(a, b);
       }},
      {"struprU16 and strlwrU16 map as towupper and towlower", [] {
         std::string a, b;
         // The Deseret letters are a case pair above U+FFFF, so a whole surrogate pair must be
         // mapped; σ and Σ add a Greek pair.
         for (const char* t : {"abc XYZ 09", "\u00e9cole \u00c9COLE \u00ff",
                               "\U00010428\U00010400 deseret", "\u0101\u0100 \u03c3\u03a3"}) {
           std::u16string up = U16(t), low = U16(t);
           a += utf8(struprU16(up.data())) + "|" + utf8(strlwrU16(low.data())) + "|";
           b += narrowCase(t, true) + "|" + narrowCase(t, false) + "|";
         }
         return std::make_pair(a, b);
       }},
      {"strupr8 and strlwr8 map as toupper and tolower", [] {
         char up[] = "mixed Case 123", low[] = "mixed Case 123";
         std::string a = std::string(strupr8(up)) + "|" + strlwr8(low);
         std::string b = "MIXED CASE 123|mixed case 123";
         return std::make_pair(a, b);
       }},
      {"ConvertArgvToU16 and ConvertArgvToUtf8 give back the arguments", [] {
         const char* args[] = {"prog", "caf\u00e9", "\U0001F600 smile", ""};
         // The returned array has one more entry than the count; the check below expects it to be
         // null.
         ORV_UTF16** v = ConvertArgvToU16(4, const_cast<char* const*>(args), U16_ARGV_COMMAND_LINE);
         char areas[4][32];
         char* ptrs[4] = {areas[0], areas[1], areas[2], areas[3]};
         int sizes[4] = {32, 32, 32, 32};
         ConvertArgvToUtf8(4, v, ptrs, sizes);
         std::string a, b;
         for (int i = 0; i < 4; i++) {
           a += std::string(areas[i]) + "|";
           b += std::string(args[i]) + "|";
           free(v[i]);
         }
         a += v[4] ? "not terminated" : "";
         free(v);
         return std::make_pair(a, b);
       }},
  };
  for (const Case& c : kCases) {
    auto [wrapped, narrow] = c.run();
    EXPECT_EQ(wrapped, narrow) << c.name;
  }
}

TEST(U16Case, CompareAndMapSingleUnits) {
  EXPECT_EQ(stricmpU16(u"A", u"a"), 0);
  // stricmpU16 returns a difference rather than a bare sign: "ab" against "a" gives 'b' minus the
  // terminator, 0x62.
  EXPECT_EQ(stricmpU16(u"a", u"b"), -1);
  EXPECT_EQ(stricmpU16(u"ab", u"a"), 0x62);
  const ORV_UTF16* same = u"x";
  EXPECT_EQ(stricmpU16(same, same), 0);
  EXPECT_EQ(strnicmpU16(u"abc", u"xyz", 0), 0);
  EXPECT_EQ(strnicmpU16(u"abcX", u"ABCy", 3), 0);
  EXPECT_NE(strnicmpU16(u"abcX", u"ABCy", 4), 0);
  EXPECT_EQ(strnicmp8("abcX", "ABCy", 3), 0);
  EXPECT_EQ(stricmp8("ab", "a"), 'b');

  const struct {
    std::u16string in, upper, lower;
    // A nonzero n selects the counted forms strnuprU16 and strnlwrU16.
    size_t n;  // 0: the whole text
  } kCases[] = {
      {u"a1z", u"A1Z", u"a1z", 0},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", u"\u00e9t\u00e9", 0},
      {u"abcd", u"ABcd", u"abcd", 2},
      {u"\U00010428x", u"\U00010400X", u"\U00010428x", 0},
      {u"\U00010428x", u"\U00010428x", u"\U00010428x", 1},  // half a pair stays
      {u"\xD801z", u"\xD801Z", u"\xD801z", 0},              // a lone high unit stays
  };
  for (const auto& c : kCases) {
    std::u16string up = c.in, low = c.in;
    // With n of 1 only the high unit of a pair is in range, so the pair stays unchanged.
    if (c.n) {
      strnuprU16(up.data(), c.n);
      strnlwrU16(low.data(), c.n);
    } else {
      struprU16(up.data());
      strlwrU16(low.data());
    }
    EXPECT_EQ(up, c.upper) << utf8(c.in);
    EXPECT_EQ(low, c.lower) << utf8(c.in);
    if (!c.n) {
      std::vector<ORV_UTF16> copy(c.in.size() + 1);
      EXPECT_EQ(std::u16string(struprCopyU16(copy.data(), c.in.c_str())), c.upper);
      // Compares the copying form with the in-place form on the same input, the upper-case text.
      EXPECT_EQ(std::u16string(strlwrCopyU16(copy.data(), c.upper.c_str())),
                std::u16string(strlwrU16(std::u16string(c.upper).data())));
    }
  }
  char c8[8];
  EXPECT_STREQ(struprCopy8(c8, "ab1"), "AB1");
  EXPECT_STREQ(strlwrCopy8(c8, "AB1"), "ab1");
  char n8[] = "abcd";
  // n8 is changed in place, so the second call works on "ABcd" and lowers only its first byte,
  // giving "aBcd".
  EXPECT_STREQ(strnupr8(n8, 2), "ABcd");
  EXPECT_STREQ(strnlwr8(n8, 1), "aBcd");
}

// The C library's answers replaced, to reach the areas' limits.
const char* gAnswer = "";
// The three replacements below answer with gAnswer, so each test sets that text before making a
// call.
char* answerText(int) { return const_cast<char*>(gAnswer); }
char* answerDigits(double, int, int* d, int* s) {
  *d = 1;
  *s = 0;
  return const_cast<char*>(gAnswer);
}
int answerHost(char* name, size_t len) {
  // snprintf cuts the answer to len, ending it with a terminator, and the call still returns 0.
  snprintf(name, len, "%s", gAnswer);
  return 0;
}

struct FakeCalls {
  lktest::LibcCallsOverride calls{"fake"};
  FakeCalls() {
    calls->strerror = answerText;
    calls->ecvt = answerDigits;
    calls->gethostname = answerHost;
  }
};

// 600 letters overflow the strerrorU16 area, which keeps 511 units and a terminator, and the
// overflow is reported on stderr.
TEST(U16Results, FullAreasAreReportedAndTerminated) {
  FakeCalls fake;
  const std::string letters(600, 'e');
  gAnswer = letters.c_str();
  testing::internal::CaptureStderr();
  errno = 0;
  ORV_UTF16* t = strerrorU16(5);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(strlenU16(t), 511u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Function strerrorU16 :\nArray werror length MAX_ERROR_LN is too small."),
            std::string::npos) << err;

  // A pair cut by the last unit does not leave its high half behind.
  std::string pairs(510, 'e');
  for (int i = 0; i < 10; i++) pairs += "\U0001F600";
  gAnswer = pairs.c_str();
  {
    QuietReports quiet;
    t = strerrorU16(5);
  }
  EXPECT_EQ(strlenU16(t), 510u);

  gAnswer = letters.c_str();
  int d, s;
  ORV_UTF16* digits;
  {
    QuietReports quiet;
    // The digit area keeps 127 units, and a second call returns the same static area, overwriting
    // the earlier result.
    digits = excvtU16(1.0, 600, &d, &s);
    EXPECT_EQ(strlenU16(digits), 127u);
    EXPECT_EQ(excvtU16(2.0, 3, &d, &s), digits) << "one static area";
  }

  ORV_UTF16 host[8];
  // Eight letters need nine units with the terminator, one more than the area; seven letters fit.
  gAnswer = "exactly8";
  errno = 0;
  {
    QuietReports quiet;
    EXPECT_EQ(gethostnameU16(host, 8), -1);
  }
  EXPECT_EQ(errno, ENAMETOOLONG);
  gAnswer = "seven77";
  EXPECT_EQ(gethostnameU16(host, 8), 0);
  EXPECT_EQ(std::u16string(host), u"seven77");
}

TEST(U16Results, InvalidUtf8) {
  FakeCalls fake;
  // 0xFF never occurs in UTF-8, so the conversion fails and strerrorU16 falls back to a fixed text
  // naming the error number.
  gAnswer = "bad \xff byte";
  QuietReports quiet;
  EXPECT_EQ(std::u16string(strerrorU16(5)), u"Could not convert error no. 5 to UTF-16 characters");
  ORV_UTF16 host[64];
  EXPECT_EQ(gethostnameU16(host, 64), -1);
  // A lead byte with nothing after it fails; a successful result is freed by the caller, as below.
  EXPECT_EQ(std::u16string(ConvertSCCSID_w("v\xc3")), u"ConvertSCCSID_w failed");
  const ORV_UTF16* ok = ConvertSCCSID_w("@(#) v\u00e9 1.0");
  EXPECT_EQ(std::u16string(ok), u"@(#) v\u00e9 1.0");
  free(const_cast<ORV_UTF16*>(ok));

  // Environment texts that do not convert are left out.
  const char* env[] = {"A=1", "B=\xff", "C=3"};
  // Entry "B" does not convert and is dropped with no gap left, so "C=3" moves to index 1 and
  // index 2 is the terminating null.
  ORV_UTF16** v = ConvertArgvToU16(3, const_cast<char* const*>(env), U16_ARGV_ENVIRONMENT);
  ASSERT_NE(v[0], nullptr);
  ASSERT_NE(v[1], nullptr);
  EXPECT_EQ(std::u16string(v[1]), u"C=3");
  EXPECT_EQ(v[2], nullptr);
  for (int i = 0; v[i]; i++) free(v[i]);
  free(v);
  // A count of 0 still yields an array holding just the terminating null.
  ORV_UTF16** none = ConvertArgvToU16(0, nullptr, U16_ARGV_COMMAND_LINE);
  EXPECT_EQ(none[0], nullptr);
  free(none);
}

TEXT_SCENARIO(argv_bad_command_line) {
  const char* args[] = {"prog", "\xc3("};
  ConvertArgvToU16(2, const_cast<char* const*>(args), U16_ARGV_COMMAND_LINE);
  return 0;
}

// Kind 2 is one the converter refuses, going by the "Internal error" report expected below.
TEXT_SCENARIO(argv_bad_kind) {
  const char* args[] = {"prog"};
  ConvertArgvToU16(1, const_cast<char* const*>(args), 2);
  return 0;
}

TEST(U16Results, ArgumentVectorsEndTheProcessOnBadInput) {
  const struct {
    const char* scenario;
    const char* report;
  } kCases[] = {
      {"argv_bad_command_line", "Command Line Conversion encountered invalid UTF-8"},
      {"argv_bad_kind", "Internal error"},
  };
  for (const auto& c : kCases) {
    // Each scenario runs in a child process, since the bad input ends it with status 255 and a
    // report on stderr.
    auto r = texttest::RunScenario(c.scenario, {});
    EXPECT_EQ(r.status, 255) << c.scenario;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

// Areas filled to the byte: the terminator always has its place and a
// character is never split.
TEST(U16Results, ArgumentAreasAreCutAtCharacters) {
  // The sizes count the terminator: 4 leaves 3 bytes, enough for "a" and "é"; 7 leaves 6, too few
  // for the four-byte emoji; 8 fits all seven bytes.
  std::u16string text = u"a\u00e9\U0001F600";  // 1 + 2 + 4 bytes
  const struct {
    int size;
    const char* expect;
  } kCases[] = {{1, ""}, {2, "a"}, {3, "a"}, {4, "a\u00e9"}, {7, "a\u00e9"},
                {8, "a\u00e9\U0001F600"}, {9, "a\u00e9\U0001F600"}};
  for (const auto& c : kCases) {
    // One byte larger than the stated size and filled with '#', so any write past the size shows
    // up at area[size].
    std::vector<char> area((size_t)c.size + 1, '#');
    ORV_UTF16* texts[1] = {text.data()};
    char* areas[1] = {area.data()};
    ConvertArgvToUtf8(1, texts, areas, &c.size);
    EXPECT_STREQ(area.data(), c.expect) << c.size;
    EXPECT_EQ(area[(size_t)c.size], '#') << "written past the area of " << c.size;
  }
  // A null area and a size 0 are skipped; a lone surrogate keeps its three bytes.
  std::u16string lone = u"\xDC00x";
  ORV_UTF16* texts[3] = {text.data(), text.data(), lone.data()};
  char untouched[4] = "old", out[8];
  char* areas[3] = {nullptr, untouched, out};
  int sizes[3] = {8, 0, 8};
  // The null area and the size 0 are passed over, and the lone low unit U+DC00 is written as its
  // own three-byte form ED B0 80.
  EXPECT_EQ(ConvertArgvToUtf8(3, texts, areas, sizes), 0);
  EXPECT_STREQ(untouched, "old");
  EXPECT_STREQ(out, "\xED\xB0\x80x");
}

class U16Files : public U16Wrap {};

TEST_F(U16Files, OpenEdges) {
  std::u16string p = U16(dir_) + u"/f";
  // Without O_CREAT a permission argument is ignored and nothing is made.
  errno = 0;
  // The file does not exist, and without O_CREAT the 0777 creates nothing.
  EXPECT_EQ(openU16(p.c_str(), O_RDONLY, 0777), -1);
  EXPECT_EQ(errno, ENOENT);
  std::u16string longPath(5000, u'a');
  errno = 0;
  {
    QuietReports quiet;
    EXPECT_EQ(fopenU16(longPath.c_str(), u"r"), nullptr);
  }
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  // A mode holding a non-ASCII character is refused with EINVAL.
  EXPECT_EQ(fopenU16(p.c_str(), u"r\u00e9"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::u16string lone = p + u"\xD800";
  errno = 0;
  EXPECT_EQ(openU16(lone.c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EILSEQ);

  // At the high trace level a successful open is traced with its operation.
  int saved = U16TraceLevel;
  U16TraceLevel = U16_TRACE_HIGH;
  testing::internal::CaptureStderr();
  FILE* f = fopenU16(p.c_str(), u"w");
  std::string err = testing::internal::GetCapturedStderr();
  // Restored right after the capture, so a failing assertion below cannot leave the high level set
  // for later tests.
  U16TraceLevel = saved;
  ASSERT_NE(f, nullptr);
  char expect[64];
  // The trace prints the descriptor in hexadecimal, so the expected text is built from the real
  // fileno.
  snprintf(expect, sizeof expect, "\" (fileno 0x%x)", fileno(f));
  fclose(f);
  EXPECT_NE(err.find("fopenU16 \""), std::string::npos) << err;
  EXPECT_NE(err.find(expect), std::string::npos) << err;
}

TEST(U16Thread, TimeWordIsPerThreadAndSignExtended) {
  // The argument is stored in the calling thread's own 64-bit word, sign-extended, so -5 reads
  // back as -5; the same thread always gets the same address, even in a call at 1000, and another
  // thread gets a different one.
  int64_t* a = RscpThrTimeWord(-5);
  EXPECT_EQ(*a, -5);
  int64_t* other = nullptr;
  std::thread([&] { other = RscpThrTimeWord(7); }).join();
  EXPECT_NE(other, a);
  EXPECT_EQ(*RscpThrTimeWord(0x7fffffff), 0x7fffffff);
  EXPECT_EQ(RscpThrTimeWord(1), a);
}

}  // namespace

// The local-time text maker, in UTC so the expected texts are fixed.
TEST(U16Results, LocalTimeTextIsCutWidenedAndEmptyWithoutALocalTime) {
  const char* oldTz = getenv("TZ");
  // The getenv pointer may not survive setenv, so the old value is copied first.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // One day plus 3723 seconds, which is 1 hour, 2 minutes and 3 seconds.
  const time_t t = 86400 + 3723;  // 1970/01/02 01:02:03
  struct Case {
    const char* name;
    const char* format;
    time_t when;
    size_t units;
    std::u16string want;
  } cases[] = {
      {"fits", "%Y/%m/%d %H:%M:%S", t, 32, u"1970/01/02 01:02:03"},
      {"exactly with the terminator", "%H:%M:%S", t, 9, u"01:02:03"},
      {"cut to the room", "%H:%M:%S", t, 6, u"01:02"},
      {"room for the terminator only", "%H:%M:%S", t, 1, u""},
      {"bytes above 0x7F widen unsigned", "\xE9%d", t, 8, u"\u00E902"},
      {"a time the C library cannot break down", "%H:%M:%S", std::numeric_limits<time_t>::max(), 32, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One unit larger than the room and filled with '#', so out[units] shows any write past the
    // room.
    std::vector<ORV_UTF16> out(c.units + 1, u'#');
    // The room includes the terminator: 9 fits "01:02:03" exactly, 6 cuts it to "01:02", and 1
    // leaves only the terminator.
    size_t n = LocalTimeTextU16(out.data(), c.units, c.format, c.when);
    EXPECT_EQ(n, c.want.size());
    EXPECT_EQ(std::u16string(out.data()), c.want);
    EXPECT_EQ(out[c.units], u'#') << "nothing written past the room";
  }
  ORV_UTF16 untouched = u'#';
  // With no room at all, not even a terminator is stored.
  EXPECT_EQ(LocalTimeTextU16(&untouched, 0, "%H", t), 0u);
  EXPECT_EQ(untouched, u'#') << "no room: nothing stored";
  // A broken-down time of the caller's own (an OS layer's local time), and none.
  struct tm lt {};
  lt.tm_hour = 7;
  lt.tm_min = 8;
  ORV_UTF16 text[8] = {u'#'};
  EXPECT_EQ(TimeTextU16(text, 8, "%H:%M", &lt), 5u);
  EXPECT_EQ(std::u16string(text), u"07:08");
  // Without a broken-down time the result is 0 and the text is emptied.
  EXPECT_EQ(TimeTextU16(text, 8, "%H:%M", nullptr), 0u);
  EXPECT_EQ(std::u16string(text), u"");
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}
