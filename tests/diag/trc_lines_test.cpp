// Line formats of the developer trace: ordinary, error, warning,
// system-error and ***LOG lines, truncation, levels and the call-site macros.
#include <cerrno>
#include <functional>
#include <regex>

#include "diag/trc_fixture.h"
#include "support/text16.h"

namespace {

using trctest::TrcTest;

// The location field as the golden lines show it: the file name without its path, padded to 12
// characters, one blank, then the line number.
const std::string kLoc = "[nixxi.cpp    812]";

struct GoldenCase {
  const char* name;
  std::function<void(FILE*)> write;
  std::string expected;
};

// Each case writes into a file of its own at level 2 with time resolution 0, so the expected
// bodies hold the line alone, with no time in front.
TEST_F(TrcTest, GoldenLines) {
  const std::vector<GoldenCase> cases = {
      {"ordinary", [](FILE* f) { DpTrc(f, u"%s: hdl %d\n", u"NiIRead", 4); }, "NiIRead: hdl 4\n"},
      {"ordinary 8-bit", [](FILE* f) { DpTrcA(f, "%s=%d\n", "key", 7); }, "key=7\n"},
      {"continued", [](FILE* f) { DpTrc(f, u"a "); DpTrcCont(f, u"b\n"); }, "a b\n"},
      {"error", [](FILE* f) { DpTrcErr(f, u"%s: invalid hdl %d", u"NiICheck", 5); },
       "*** ERROR => NiICheck: invalid hdl 5 " + kLoc + "\n"},
      {"error ending in a line end",
       [](FILE* f) { DpTrcErr(f, u"%s: invalid hdl %d\n", u"NiICheck", 5); },
       "*** ERROR => NiICheck: invalid hdl 5 " + kLoc + "\n"},
      {"error 8-bit", [](FILE* f) { DpTrcErrA(f, "%s: lookup of %s failed\n", "NiHost", "h1"); },
       "*** ERROR => NiHost: lookup of h1 failed " + kLoc + "\n"},
      {"warning", [](FILE* f) { DpTrcWarn(f, u"%s: slow (%dms)", u"NiRead", 250); },
       "*** WARNING => NiRead: slow (250ms) " + kLoc + "\n"},
      {"system error",
       [](FILE* f) {
         // The errno set here shows up as its number and text in parentheses before the location,
         // as in "(2: No such file or directory)".
         errno = ENOENT;
         DpTrcSysErr(f, u"%s: open %s\n", u"ShmCreate", u"x");
       },
       "*** ERROR => ShmCreate: open x (2: No such file or directory) " + kLoc + "\n"},
      {"log with one text", [](FILE*) { DpTrcLog(u"GE1", u"%s: bad    owner   %s", u"Enque", u"k1"); },
       "***LOG GE1=> Enque: bad owner k1 " + kLoc + "\n"},
      {"log with three texts",
       [](FILE*) { DpTrcLogEx(u"GZZ", u"SEM", u"26", u"request %d   refused", 3); },
       "***LOG GZZ=> SEM, 26 (request 3 refused) " + kLoc + "\n"},
      {"log id cut to three", [](FILE*) { DpTrcLog(u"GEXY", u"x"); },
       "***LOG GEX=> x " + kLoc + "\n"},
      {"illegal encoding", [](FILE* f) { va_list* none = nullptr; (void)none;
         DpTrcA(f, "%s", "");  // nothing
         // A variadic helper is needed to get a real va_list for the writer; encoding 3 is refused
         // with an error line that carries the library's own location, not the one set.
         struct Call { static void Go(FILE* g, ...) { va_list ap; va_start(ap, g);
           DpTrcWrite(g, 3, 0, "x", ap); va_end(ap); } };
         Call::Go(f); },
       "*** ERROR => Illegal encoding(3) for Trace [dptrace 2648]\n"},
      {"illegal encoding of an error line", [](FILE* f) {
         // The error-line writer refuses encoding 0 in the same way, with its own location.
         struct Call { static void Go(FILE* g, ...) { va_list ap; va_start(ap, g);
           DpTrcErrWrite(g, 0, 0, "x", ap); va_end(ap); } };
         Call::Go(f); },
       "*** ERROR => Illegal encoding(0) for Trace [dptrace 3037]\n"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    std::string name = "golden" + std::to_string(i);
    FILE* f = Open(name, 1, 2);
    TrcTimeResolution = 0;
    // A path with backslashes still shows only its last name, "nixxi.cpp", as kLoc expects.
    DpTrcSetLocation(u"C:\\usr\\src\\nixxi.cpp", 812);
    cases[i].write(f);
    EXPECT_EQ(Body(name, 2), cases[i].expected);
  }
}

// A name over 12 characters is cut to 12, and a line number to 5 characters:
// "averyveryverylongname.cpp" shows as "averyveryver", and 1234567 shows as "12345". A negative
// number is shown with its sign.
TEST_F(TrcTest, LocationField) {
  struct Case {
    const char16_t* file;
    int line;
    std::string shown;
  } cases[] = {
      {u"D:\\a\\b\\abcd.cpp", 77, "[abcd.cpp     77]"},
      {u"/src/diag/abcd.cpp", 77, "[abcd.cpp     77]"},
      {u"averyveryverylongname.cpp", 3, "[averyveryver 3]"},
      {u"x.c", 1234567, "[x.c          12345]"},
      {u"nopath", -5, "[nopath       -5]"},
  };
  FILE* f = Open("loc", 1, 1);
  TrcTimeResolution = 0;
  std::string expected;
  for (const Case& c : cases) {
    DpTrcSetLocation(c.file, c.line);
    DpTrcErr(f, u"e");
    expected += "*** ERROR => e " + c.shown + "\n";
  }
  EXPECT_EQ(Body("loc", 1), expected);
}

// 9000 units are cut to 8190 characters, followed by a line end and a warning line saying the data
// was truncated.
TEST_F(TrcTest, LongLineIsCutWithNote) {
  FILE* f = Open("long", 1, 2);
  TrcTimeResolution = 0;
  std::u16string text(9000, u'a');
  DpTrc(f, u"%s", text.c_str());
  EXPECT_EQ(Body("long", 2), std::string(8190, 'a') + "\n*** WARNING => data was truncated\n");
}

// The error prefix counts within the 8190 characters, and a cut error line loses its location.
TEST_F(TrcTest, LongErrorLineKeepsNoLocation) {
  FILE* f = Open("longerr", 1, 2);
  TrcTimeResolution = 0;
  DpTrcSetLocation(u"x.c", 1);
  std::u16string text(9000, u'b');
  DpTrcErr(f, u"%s", text.c_str());
  std::string prefix = "*** ERROR => ";
  EXPECT_EQ(Body("longerr", 2),
            prefix + std::string(8190 - prefix.size(), 'b') + "\n*** WARNING => data was truncated\n");
}

// Formats over 1024 units are cut to 1024. The "fmt string truncated" error line is written once,
// before the first cut line; the system-error call that follows writes none. EPERM is shown as
// "(1: Operation not permitted)".
TEST_F(TrcTest, OverlongErrorFormat) {
  FILE* f = Open("fmt", 1, 2);
  TrcTimeResolution = 0;
  DpTrcSetLocation(u"x.c", 1);
  std::u16string fmt(2000, u'c');
  DpTrcErr(f, fmt.c_str());
  errno = EPERM;
  DpTrcSysErr(f, fmt.c_str());
  std::string cut(1024, 'c');
  EXPECT_EQ(Body("fmt", 2), "*** ERROR => Dptrc fmt string truncated\n*** ERROR => " + cut +
                                " [x.c          1]\n*** ERROR => " + cut +
                                " (1: Operation not permitted) [x.c          1]\n");
}

// Exactly 1024 units is the limit and passes whole.
TEST_F(TrcTest, FormatOf1024IsNotCut) {
  FILE* f = Open("fmt1024", 1, 2);
  TrcTimeResolution = 0;
  DpTrcSetLocation(u"x.c", 1);
  std::u16string fmt(1024, u'd');
  DpTrcWarn(f, fmt.c_str());
  EXPECT_EQ(Body("fmt1024", 2), "*** WARNING => " + std::string(1024, 'd') + " [x.c          1]\n");
}

// Counts calls, so the tests can see whether a macro evaluated its arguments.
int g_evaluated = 0;
int Evaluate() { return ++g_evaluated; }

TEST_F(TrcTest, MacrosTestTheLevelFirst) {
  FILE* f = Open("macros", 1, 1);
  TrcTimeResolution = 0;
  g_evaluated = 0;
  // The file is at level 1, so these level 2 and 3 lines are skipped before their arguments are
  // evaluated.
  DPTRC(f, 2, u"flow %d\n", Evaluate());
  DPTRC(f, 3, u"detail %d\n", Evaluate());
  EXPECT_EQ(g_evaluated, 0) << "a disabled line must not format its arguments";
  DPTRC(f, 1, u"important %d\n", Evaluate());
  DPTRC_ERR(f, u"%s: failed", u"Op");
  // The location shows the line of the macro call; the file name is cut to 12 characters, giving
  // "trc_lines_te".
  int line = __LINE__ - 1;
  DPTRC_WARN(f, u"%s: late", u"Op");
  // After the macros have run, the entry level is 2 again and no trace lock is still held.
  EXPECT_EQ(TrcEntryLevel, 2);
  EXPECT_EQ(DpTrcLockCount(), 0);
  char loc[64];
  snprintf(loc, sizeof loc, "[trc_lines_te %d]", line);
  char loc2[64];
  snprintf(loc2, sizeof loc2, "[trc_lines_te %d]", line + 2);
  EXPECT_EQ(Body("macros", 1), std::string("important 1\n*** ERROR => Op: failed ") + loc +
                                   "\n*** WARNING => Op: late " + loc2 + "\n");
  // At level 0 even the error macro skips its line, leaving the count at the 1 from the important
  // line.
  DpTrcSetLevel(0);
  DPTRC_ERR(f, u"%d", Evaluate());
  EXPECT_EQ(g_evaluated, 1);
}

// While a level 3 line's arguments are evaluated, TrcEntryLevel is 3; afterwards it is back to 2.
TEST_F(TrcTest, LevelThreeLineSetsEntryLevel) {
  FILE* f = Open("entry", 1, 3);
  TrcTimeResolution = 0;
  int seen = 0;
  struct Probe {
    static int Get(int* out) { return *out = TrcEntryLevel; }
  };
  DPTRC(f, 3, u"%d\n", Probe::Get(&seen));
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(TrcEntryLevel, 2);
}

std::vector<std::string> g_sysLog;
// Copies n units; installed as the copy hook of the system-log hand-off.
void CopyHook(ORV_UTF16* dst, const ORV_UTF16* src, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i];
}
// Records a system-log entry as its class unit, its 3-unit id and its 64-unit variable part,
// separated by blanks.
void WriteHook(ORV_UTF16 cls, const ORV_UTF16* id, const ORV_UTF16* var) {
  g_sysLog.push_back(lktest::A(std::u16string_view(&cls, 1)) + ' ' + lktest::A(std::u16string_view(id, 3)) + ' ' +
                     lktest::A(std::u16string_view(var, 64)));
}

TEST_F(TrcTest, LogIdiomAndSystemLogHandOff) {
  Open("log", 1, 0);
  TrcTimeResolution = 0;
  g_sysLog.clear();
  DpTrcSetSysLogHooks(nullptr, WriteHook, CopyHook);
  // At trace level 0, a ***LOG line reaches the system log but not the trace file.
  DPTRC_LOG(u"GE5", u"%s: no owner", u"Enque");  // level 0: system log only
  int line = __LINE__ - 1;
  ASSERT_EQ(g_sysLog.size(), 1u);
  // "l GE5 " takes 6 characters: the class, a blank, the id and a blank. The variable part begins
  // after them.
  EXPECT_EQ(g_sysLog[0].substr(0, 6), "l GE5 ");
  EXPECT_NE(g_sysLog[0].find("Enque: no owner"), std::string::npos);
  // The variable part ends with 8 units of file name and 4 of line number.
  EXPECT_EQ(g_sysLog[0].substr(6 + 52, 8), "trc_line");
  // The line number takes the last 4 units of the variable part; it is 3 digits here.
  EXPECT_EQ(g_sysLog[0].substr(6 + 60, 3), std::to_string(line));
  DpTrcSetLevel(1);
  // At level 1 the line goes to both, and runs of blanks, including the one after the colon, are
  // compacted to one.
  DPTRC_LOG(u"GE6", u"%s:  two  blanks", u"Deque");
  EXPECT_EQ(g_sysLog.size(), 2u);
  // With the log switch off, a ***LOG line goes neither to the system log nor to the file.
  TrcLogSwitch = 0;
  DPTRC_LOG(u"GE7", u"off");
  EXPECT_EQ(g_sysLog.size(), 2u);
  std::string body = Body("log", 0);
  EXPECT_EQ(body.find("***LOG GE6=> Deque: two blanks [trc_lines_te"), 0u) << body;
  EXPECT_EQ(body.find("GE7"), std::string::npos);
  EXPECT_EQ(DpTrcLockCount(), 0);
}

TEST_F(TrcTest, CompactBlanks) {
  // Runs of blanks shrink to one, and the 4 units freed at the end are zeroed: "a    b  c " (10)
  // becomes "a b c " (6).
  ORV_UTF16 t[] = u"a    b  c ";
  DpTrcCompactBlanks(t, 10);
  EXPECT_EQ(std::u16string(t), u"a b c ");
  for (int i = 6; i < 10; i++) EXPECT_EQ(t[i], 0);
}

// errno survives both a system-error line and an ordinary line, with time resolution 1 as well.
TEST_F(TrcTest, SystemErrorKeepsErrno) {
  FILE* f = Open("errno", 1, 1);
  TrcTimeResolution = 1;
  errno = EACCES;
  DpTrcSysErr(f, u"x");
  EXPECT_EQ(errno, EACCES);
  DpTrc(f, u"y\n");
  EXPECT_EQ(errno, EACCES);
}

// A null handle stands for stderr at level 3; a plain FILE* handle is itself and also reports
// level 3.
TEST_F(TrcTest, StandardErrorForNullHandle) {
  EXPECT_EQ(CTrcHandleFile(nullptr), stderr);
  EXPECT_EQ(CTrcHandleLevel(nullptr), 3);
  FILE* f = Open("h", 1, 1);
  EXPECT_EQ(CTrcHandleFile(f), f);
  EXPECT_EQ(CTrcHandleLevel(f), 3);
}

// Empty matches everything. Other patterns are tried at each text position, except one starting
// with '?', which is tried only at the start. '?' takes one character, '*' any run, "\*" a literal
// star. A pattern longer than the text fails.
TEST(TrcPattern, Matching) {
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    bool match;
  } cases[] = {
      {u"", u"anything", true},
      {u"ERROR", u"*** ERROR => x", true},
      {u"ERROR", u"*** WARNING => x", false},
      {u"E?ROR", u"*** EXROR", true},
      {u"*fail", u"it will fail now", true},
      {u"?** E", u"*** E", true},
      {u"?x", u"ab x", false},  // '?' first: tried at the start only
      {u"hdl*rc", u"NiRead hdl 3 rc -6", true},
      {u"hdl*", u"hdl", true},
      {u"\\*x", u"a*x", true},
      {u"\\*x", u"ax", false},
      {u"abc", u"ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DpTrcPatternMatches(c.pattern, c.text), c.match)
        << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
}

std::vector<std::u16string> g_patternHits;
void OnPattern(TrcHandle, const ORV_UTF16* p) { g_patternHits.push_back(p); }

TEST_F(TrcTest, PatternsAreReportedAfterTheLine) {
  FILE* f = Open("pat", 1, 2);
  TrcTimeResolution = 0;
  g_patternHits.clear();
  // A match writes a blank line and a note after the line itself, then calls the callback, if one
  // is given, with the pattern; null callbacks are allowed.
  ASSERT_EQ(DpTrcAddPattern(u"refused", OnPattern), 0);
  ASSERT_EQ(DpTrcAddPattern(u"never", nullptr), 0);
  DpTrc(f, u"connect refused\n");
  DpTrc(f, u"fine\n");
  EXPECT_EQ(Body("pat", 2),
            "connect refused\n\nDpTrc: found match for pattern >refused< in output\nfine\n");
  EXPECT_EQ(g_patternHits, std::vector<std::u16string>{u"refused"});
  const ORV_UTF16* list[4];
  EXPECT_EQ(DpTrcListPatterns(list, 4), 2);
  DpTrcRemovePattern(u"refused");
  EXPECT_EQ(DpTrcListPatterns(list, 4), 1);
  EXPECT_EQ(std::u16string(list[0]), u"never");
  // With "never" still listed, 31 more (duplicates allowed) make 32, and the next add returns -1.
  for (int i = 0; i < 31; i++) EXPECT_EQ(DpTrcAddPattern(u"p", nullptr), 0);
  EXPECT_EQ(DpTrcAddPattern(u"one too many", nullptr), -1);
  DpTrcClearPatterns();
  EXPECT_EQ(DpTrcListPatterns(list, 4), 0);
}

int g_sizeCalls = 0;
void OnSize(TrcHandle, int) { g_sizeCalls++; }

TEST_F(TrcTest, SizeWatchAtMostEveryTenSeconds) {
  FILE* f = Open("size", 1, 2);
  TrcTimeResolution = 0;
  // The file passes the 1000-byte bound before the watch is set, so the first line after setting
  // it reports.
  DpTrc(f, u"%s\n", std::u16string(5000, u'z').c_str());
  g_sizeCalls = 0;
  DpTrcSetMaxFileSize(1000, OnSize);
  EXPECT_EQ(DpTrcGetMaxFileSize(), 1000);
  DpTrc(f, u"first\n");
  EXPECT_EQ(g_sizeCalls, 1);
  // Ten seconds later, the watch does not run yet; one second more, it does.
  trctest::g_sec += 10;
  DpTrc(f, u"second\n");
  EXPECT_EQ(g_sizeCalls, 1);
  trctest::g_sec += 1;
  DpTrc(f, u"third\n");
  EXPECT_EQ(g_sizeCalls, 2);
  std::string body = Body("size", 2);
  EXPECT_NE(body.find("first\n\nDpTrc: maximum file size reached: "), std::string::npos);
  DpTrcResetMaxFileSize();
  EXPECT_EQ(DpTrcGetMaxFileSize(), -1);
  // A negative bound is kept as 0; a reset gives -1.
  DpTrcSetMaxFileSize(-5, nullptr);
  EXPECT_EQ(DpTrcGetMaxFileSize(), 0);
}

// The library's own traces are bounded: past the bound the watch empties the
// file, which then says so; a watch the program set is kept.
TEST_F(TrcTest, KeptBoundedEmptiesTheFileAndKeepsAWatchOfTheProgram) {
  FILE* f = Open("bounded", DPTRC_APPEND, 2);
  TrcTimeResolution = 0;
  DpTrcKeepBounded(1000);
  DpTrc(f, u"%s\n", std::u16string(2000, u'z').c_str());
  // Eleven seconds on, the watch runs again. The "over" line finds the 2000-plus byte file past
  // its bound, empties it, and writes the note first.
  trctest::g_sec += 11;
  DpTrc(f, u"over\n");
  DpTrc(f, u"next\n");
  const std::string text = trctest::ReadFile(Path("bounded"));
  EXPECT_TRUE(std::regex_match(text, std::regex("DpTrc: file emptied at 2\\d{3} bytes, its bound 1000\nover\nnext\n")))
      << text;
  DpTrcResetMaxFileSize();
  // A watch set by the program stays in force when the library asks for its own bound.
  DpTrcSetMaxFileSize(5000, OnSize);
  DpTrcKeepBounded(1000);
  EXPECT_EQ(DpTrcGetMaxFileSize(), 5000);
  DpTrcResetMaxFileSize();
}

}  // namespace
