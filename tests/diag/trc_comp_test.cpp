// Trace components: registration, letter prefixes and indentation of
// multi-line texts, the open-line rule between components, component texts.
#include <fcntl.h>
#include <unistd.h>

#include "diag/trc_fixture.h"

namespace {

using trctest::TrcTest;

// The fixture opens comp with mode 1 and level 3 as every handle. With TrcTimeResolution at 0, the
// expected bodies in these tests contain no time lines.
class TrcCompTest : public TrcTest {
 protected:
  void SetUp() override {
    TrcTest::SetUp();
    f_ = Open("comp", 1, 3);
    TrcTimeResolution = 0;
  }
  // Registers a component with no hook and 0 as the last argument; a failure is reported by the
  // EXPECT, and the handle is returned anyway.
  TrcHandle New(char16_t letter) {
    TrcHandle h = nullptr;
    EXPECT_EQ(CTrcNewComp(letter, &h, nullptr, 0), 0);
    return h;
  }
  FILE* f_;
};

// The letter is stored upper-case. The starting level depends on the letter: M starts at 3 and Q
// at 1. The handle's file is f_, because Open made it every handle.
TEST_F(TrcCompTest, RegistrationStoresUpperCaseLetterAndLevel) {
  TrcHandle m = New(u'm');
  TrcHandle q = New(u'q');
  ORV_UTF16 letter;
  int level;
  CTrcHandleComp(m, nullptr, &letter, &level);
  EXPECT_EQ(letter, u'M');
  EXPECT_EQ(level, 3);
  CTrcHandleComp(q, nullptr, &letter, &level);
  EXPECT_EQ(letter, u'Q');
  EXPECT_EQ(level, 1);
  EXPECT_EQ(CTrcHandleLevel(q), 1);
  EXPECT_EQ(CTrcHandleFile(q), f_);
}

// Every line of a multi-line text gets the prefix. Depth 2 adds four spaces after the letter and
// its two spaces, so each depth step counts two. Adding -5 to 2 leaves no indentation at all.
TEST_F(TrcCompTest, MultiLineTextCarriesPrefixAndIndentation) {
  TrcHandle m = New(u'm');
  CTrcSetDepth(m, 2);
  DpTrc(m, u"first\nsecond\n");
  CTrcAddDepth(m, -5);
  DpTrc(m, u"flat\n");
  EXPECT_EQ(Body("comp", 3), "M      first\nM      second\nM  flat\n");
}

// The switch block is truncated away first. M's open line is closed with a newline when N writes,
// and M's next text continues on the same line only after M's own open text.
TEST_F(TrcCompTest, OpenLineContinuesOnlyForTheSameComponent) {
  TrcHandle m = New(u'm');
  TrcHandle n = New(u'n');
  CTrcSetParam(n, CTP_LEVEL, 3);  // writes the switch block to n's file
  DpTrcTruncate(f_);
  DpTrc(m, u"open ");
  DpTrc(n, u"other\n");
  DpTrc(m, u"again ");
  DpTrc(m, u"same\n");
  EXPECT_EQ(trctest::ReadFile(Path("comp")), "M  open \nN  other\nM  again same\n");
}

// Q at level 1 writes nothing while TrcEntryLevel is 2, and does write once the entry level is 1.
// The error line is written even at entry level 2.
TEST_F(TrcCompTest, ComponentBelowTheLineLevelWritesNothing) {
  TrcHandle q = New(u'q');  // level 1
  DpTrc(q, u"flow line\n");  // TrcEntryLevel 2
  TrcEntryLevel = 1;
  DpTrc(q, u"important\n");
  TrcEntryLevel = 2;
  DpTrcSetLocation(u"x.c", 9);
  DpTrcErr(q, u"bad");
  EXPECT_EQ(Body("comp", 3), "Q  important\nQ  *** ERROR => bad [x.c          9]\n");
}

// The table reads as follows: level 0 leaves a letter out, 1 writes it lower-case, and 2 or 3
// write it upper-case. When no letter is left out, the text starts with all or All and lists the
// others after a comma, so 1,1,3 gives all, C.
TEST_F(TrcCompTest, ComponentTexts) {
  TrcHandle a = New(u'a');
  TrcHandle b = New(u'b');
  TrcHandle c = New(u'c');
  ORV_UTF16 buf[2010];
  auto list = [&] { return std::u16string(DpTrcCompList(buf, 2010)); };
  struct Case {
    int la, lb, lc;
    std::u16string text;
  } cases[] = {
      {1, 1, 1, u"all"},       {3, 3, 2, u"All"},     {1, 1, 3, u"all, C"},
      {3, 3, 1, u"All, c"},    {1, 3, 0, u"aB"},      {0, 0, 0, u""},
  };
  for (const Case& k : cases) {
    CTrcSetParam(a, CTP_LEVEL, k.la);
    CTrcSetParam(b, CTP_LEVEL, k.lb);
    CTrcSetParam(c, CTP_LEVEL, k.lc);
    EXPECT_EQ(list(), k.text) << k.la << k.lb << k.lc;
  }
  // A buffer of 2000 characters is refused, while 2010 is accepted.
  EXPECT_EQ(std::u16string(DpTrcCompList(buf, 2000)), u"illegal parameter");
}

TEST_F(TrcCompTest, SetCompsModes) {
  TrcHandle a = New(u'a');
  TrcHandle b = New(u'b');
  const ORV_UTF16* list = nullptr;
  int level = -1;
  // All at level 1 fails. At level 3 it raises both components to 3. The list a at trace level 2
  // sets a to 1 and b, which is not named, to 0, sets TrcLevel to 2, and returns the list through
  // the pointer.
  EXPECT_EQ(DpTrcSetComps(u"All", 1, -1, &list, &level), -1);
  EXPECT_EQ(DpTrcSetComps(u"All", 3, -1, &list, &level), 0);
  EXPECT_EQ(CTrcHandleLevel(a), 3);
  EXPECT_EQ(CTrcHandleLevel(b), 3);
  EXPECT_EQ(DpTrcSetComps(u"a", 3, 2, &list, &level), 0);
  EXPECT_EQ(CTrcHandleLevel(a), 1);
  EXPECT_EQ(CTrcHandleLevel(b), 0);
  EXPECT_EQ(TrcLevel, 2);
  EXPECT_EQ(std::u16string(list), u"a");
  EXPECT_EQ(DpTrcSetComps(u"A", 2, -1, nullptr, nullptr), 0);  // lowers one step
  EXPECT_EQ(CTrcHandleLevel(a), 1);
  std::string body = Body("comp", 3);
  EXPECT_NE(body.find("*\n*  ACTIVE TRACE LEVEL           2\n*  ACTIVE TRACE COMPONENTS      a\n*\n"),
            std::string::npos)
      << body;
}

// Runs `fn` with standard error sent to a file and returns what it wrote.
template <class Fn>
std::string CaptureStderr(const std::string& path, Fn fn) {
  // Flushing before the switch keeps earlier output out of the file. dup saves descriptor 2 so it
  // can be restored, and the second flush makes sure everything fn wrote reaches the file first.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return trctest::ReadFile(path);
}

TEST_F(TrcCompTest, TooManyComponents) {
  TrcHandle h = nullptr;
  // The loop registers 1998 components, one per value of i from 1 to 1998.
  for (int i = 1; i < 1999; i++) ASSERT_EQ(CTrcNewComp(u'x', &h, nullptr, 0), 0);
  ASSERT_EQ(CTrcNewComp(u'y', &h, nullptr, 0), 0);  // the 1999th component
  // The 2000th registration fails with -1, prints its error to standard error, and leaves stderr
  // in the handle.
  std::string err = CaptureStderr(Path("stderr"), [&] { EXPECT_EQ(CTrcNewComp(u'z', &h, nullptr, 0), -1); });
  EXPECT_EQ(err, "*** ERROR => CTrcNewComp: too many comps\n");
  EXPECT_EQ(h, stderr);
}

TEST_F(TrcCompTest, NoRegistrationAfterTheLastOne) {
  TrcHandle h = nullptr;
  // A last argument of 1 marks this registration as the last one, so the next one fails and the
  // handle holds null.
  EXPECT_EQ(CTrcNewComp(u'a', &h, nullptr, 1), 0);
  EXPECT_EQ(CTrcNewComp(u'b', &h, nullptr, 0), -1);
  EXPECT_EQ(h, nullptr);
}

int g_hookLevel = -1;
void Hook(int level) { g_hookLevel = level; }

// The hook receives the smaller of the component level and the trace level. It starts at min(1, 3)
// = 1. Setting the component to 3 gives min(3, 3) = 3. Lowering the trace level through the file
// handle to 2 gives 2, which is also the value CTrcGetParam reports.
TEST_F(TrcCompTest, HookLearnsTheEffectiveLevel) {
  TrcHandle h = nullptr;
  ASSERT_EQ(CTrcNewComp(u'h', &h, Hook, 0), 0);
  EXPECT_EQ(g_hookLevel, 1);  // min(component 1, trace 3)
  CTrcSetParam(h, CTP_LEVEL, 3);
  EXPECT_EQ(g_hookLevel, 3);
  CTrcSetParam(f_, CTP_LEVEL, 2);
  EXPECT_EQ(TrcLevel, 2);
  EXPECT_EQ(g_hookLevel, 2);
  int level = 0;
  EXPECT_EQ(CTrcGetParam(h, CTP_LEVEL, &level), 0);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(CTrcSetParam(f_, CTP_FILE, 0), -1);
}

// The component has its own file at level 2; its text lands only there, and the shared trace body
// stays empty.
TEST_F(TrcCompTest, ComponentWithAFileOfItsOwn) {
  std::u16string name = trctest::U16(Path("own"));
  TrcHandle h = CTrcNewCompFile(name.c_str(), 1, 2);
  ASSERT_NE(h, nullptr);
  DpTrc(h, u"own line\n");
  std::string own = trctest::ReadFile(Path("own"));
  EXPECT_EQ(own.substr(own.size() - 9), "own line\n");
  EXPECT_EQ(Body("comp", 3), "");
  EXPECT_EQ(CTrcThrClose(h), 0);
}

}  // namespace
