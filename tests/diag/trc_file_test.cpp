// Trace files: the header block, the level fixed by the first open, modes,
// close-on-exec, time lines on an injected clock, the logging setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/trc_fixture.h"

namespace {

using trctest::Header;
using trctest::ReadFile;
using trctest::TrcTest;
using trctest::U16;

// The open uses a relative name, so the process first moves into the scratch folder and returns to
// its folder before any check can end the test. The header then names the file exactly as it was
// given.
TEST_F(TrcTest, HeaderBlockOfDevEqJava) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  FILE* f = DpTrcOpenFile(u"dev_eq_java", 1, 2);
  // Recording the handle lets TearDown close it.
  opened_.push_back(f);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(f, stderr);
  EXPECT_EQ(ReadFile(Path("dev_eq_java")),
            "\n---------------------------------------------------\n"
            "trc file: \"dev_eq_java\", trc level: 2, release: \"700\"\n"
            "---------------------------------------------------\n");
  EXPECT_EQ(TrcDefaultFile, f);
}

// The first open fixes the level at 3: the second open asks for 1, yet its header shows 3. Only
// DpTrcSetLevel changes the level afterwards.
TEST_F(TrcTest, FirstOpenFixesTheLevel) {
  FILE* first = Open("first", 1, 3);
  EXPECT_EQ(TrcLevel, 3);
  FILE* second = Open("second", 1, 1);
  EXPECT_EQ(TrcLevel, 3);
  EXPECT_EQ(ReadFile(Path("second")), Header(Path("second"), 3));
  EXPECT_EQ(TrcDefaultFile, first);
  EXPECT_NE(first, second);
  DpTrcSetLevel(1);
  EXPECT_EQ(DpTrcGetLevel(), 1);
}

TEST_F(TrcTest, NullNameGivesStandardErrorAndStillSetsTheLevel) {
  EXPECT_EQ(DpTrcOpenFile(nullptr, 1, 2), stderr);
  EXPECT_EQ(TrcLevel, 2);
}

// The folder does not exist, so the open falls back to standard error, and the level is set all
// the same.
TEST_F(TrcTest, FailedOpenFallsBackToStandardError) {
  std::u16string bad = U16(Path("no/such/dir/dev_eq"));
  EXPECT_EQ(DpTrcOpenFile(bad.c_str(), 1, 1), stderr);
  EXPECT_EQ(TrcLevel, 1);
}

TEST_F(TrcTest, ModeOneOverwritesOtherModesAppend) {
  {
    std::ofstream old(Path("m1"));
    old << "old content\n";
    std::ofstream old2(Path("m2"));
    old2 << "old content\n";
  }
  Open("m1", 1, 1);
  Open("m2", 2, 1);
  EXPECT_EQ(ReadFile(Path("m1")), Header(Path("m1"), 1));
  EXPECT_EQ(ReadFile(Path("m2")), "old content\n" + Header(Path("m2"), 1));
}

TEST_F(TrcTest, TraceFileIsCloseOnExec) {
  FILE* f = Open("cloexec", 1, 1);
  int flags = fcntl(fileno(f), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// A time line is written before the first text of each new second. 0.9 s into the same second adds
// none, DpTrcNoTime writes no time line of its own, and the warning that follows still gets the
// time line for the new second.
TEST_F(TrcTest, TimeLineOncePerSecond) {
  FILE* f = Open("time2", 1, 2);
  DpTrc(f, u"one\n");
  DpTrc(f, u"two\n");
  trctest::g_usec = 900000;
  DpTrcErr(f, u"three");
  trctest::g_sec++;
  DpTrcNoTime(f, u"no time line\n");
  DpTrcWarn(f, u"four");
  std::string body = Body("time2", 2);
  EXPECT_EQ(body,
            "Tue Nov 14 22:13:20 2023\none\ntwo\n*** ERROR => three [             ]\n"
            "no time line\nTue Nov 14 22:13:21 2023\n*** WARNING => four [             ]\n");
}

// At level 1, every time line is preceded by an empty line.
TEST_F(TrcTest, TimeLineAtLevelOneFollowsAnEmptyLine) {
  FILE* f = Open("time1", 1, 1);
  DpTrc(f, u"one\n");
  trctest::g_sec++;
  DpTrcLog(u"GE1", u"x");
  EXPECT_EQ(Body("time1", 1),
            "\nTue Nov 14 22:13:20 2023\none\n\nTue Nov 14 22:13:21 2023\n***LOG GE1=> x [             ]\n");
}

// Opening t_b makes its first text get a time line, even though the same second was already
// stamped in t_a.
TEST_F(TrcTest, OpenStartsANewTimeLine) {
  FILE* f = Open("t_a", 1, 2);
  DpTrc(f, u"a\n");
  FILE* g = Open("t_b", 1, 2);
  DpTrc(g, u"b\n");
  EXPECT_EQ(Body("t_b", 2), "Tue Nov 14 22:13:20 2023\nb\n");
}

// The texts at 10 ms and 60 ms share a time line, because they are less than 100 ms apart. The
// text at 110 ms is 100 ms after the first and gets a new time line.
TEST_F(TrcTest, FineResolutionTimeLines) {
  FILE* f = Open("fine", 1, 2);
  TrcTimeResolution = 20;  // step 50 ms, raised to 100 ms
  trctest::g_usec = 10000;
  DpTrc(f, u"a\n");
  trctest::g_usec = 60000;
  DpTrc(f, u"b\n");
  trctest::g_usec = 110000;
  DpTrc(f, u"c\n");
  EXPECT_EQ(Body("fine", 2), "Tue Nov 14 22:13:20:10 2023\na\nb\nTue Nov 14 22:13:20:110 2023\nc\n");
}

TEST_F(TrcTest, TruncateEmptiesTheFile) {
  FILE* f = Open("trunc", 1, 2);
  DpTrc(f, u"x\n");
  EXPECT_EQ(DpTrcTruncate(f), 0);
  DpTrc(f, u"y\n");
  EXPECT_EQ(ReadFile(Path("trunc")), "y\n");
  // Truncating standard error also returns 0.
  EXPECT_EQ(DpTrcTruncate(stderr), 0);
}

TEST_F(TrcTest, HeaderInfoBlock) {
  FILE* f = Open("hinfo", 1, 2);
  EXPECT_EQ(DpTrcHeaderInfo(f, 700, 1, 2, 3, u"00", u"ORV"), 0);
  std::string expected = "sysno      00\nsid        ORV\nsystemid   562 (PC with Windows NT)\n"
                         "relno      700\npatchlevel 1\npatchno    2\nintno      3\n"
                         "make:      multithreaded, Unicode, 64 bit, optimized\npid        " +
                         std::to_string(getpid()) + "\n\n";
  EXPECT_EQ(Body("hinfo", 2), expected);
}

// Sizes take K or M, case-insensitive: 5K is 5 × 1024 = 5120. A size without a unit, with an
// unknown unit or missing altogether gives -1. A leading off succeeds whatever follows, and commas
// or spaces both separate the parts.
TEST(TrcLogging, ParseSettings) {
  struct Case {
    const char16_t* text;
    int rc;
    DpTrcLogging result;
  } cases[] = {
      {u"on,10m,global=on", 0, {1, 10 * 1048576LL, 1}},
      {u"ON 10 M GLOBAL=ON", 0, {1, 10 * 1048576LL, 1}},
      {u"on,5K", 0, {1, 5120, 0}},
      {u"on,5k,global=off", 0, {1, 5120, 0}},
      {u"on,10", -1, {}},
      {u"on,10x", -1, {}},
      {u"on", -1, {}},
      {u"maybe,10m", -1, {}},
      {u"", -1, {}},
      {u"off", 0, {0, 0, 0}},
      {u"Off,10m", 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Every field starts at 9, so the checks only pass if the parser wrote the fields they check.
    // With off, only the on flag is checked.
    DpTrcLogging r{9, 9, 9};
    // Copies the text into a narrow string for the failure messages.
    std::string name(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(DpTrcParseLogging(c.text, &r), c.rc) << name;
    if (c.rc == 0) {
      EXPECT_EQ(r.on, c.result.on) << name;
      if (c.result.on) {
        EXPECT_EQ(r.size, c.result.size) << name;
        EXPECT_EQ(r.global, c.result.global) << name;
      }
    }
  }
  // A null result pointer is accepted.
  EXPECT_EQ(DpTrcParseLogging(u"on,1k", nullptr), 0);
}

}  // namespace

// A trace lies in a shared folder: what another process placed at its name
// is refused (standard error then, with a line naming it), and what a link
// leads to is never written or cut. A trace holds the keys and owners of the
// locks it traces: a file others may write, or one of a user outside the
// process's group (made as root), is refused and left as it is too.
TEST(TrcNamed, WhatLiesAtTheNameIsRefusedAndNamed) {
  struct Case {
    const char* what;
    int (*plant)(const char* name, const char* victim);
  };
  const Case cases[] = {
      {"a symbolic link", [](const char* n, const char* v) { return symlink(v, n); }},
      {"a file with more than one link", [](const char* n, const char* v) { return link(v, n); }},
      {"a FIFO", [](const char* n, const char*) { return mkfifo(n, 0600); }},
      {"a directory", [](const char* n, const char*) { return mkdir(n, 0700); }},
      {"a file others may write",
       [](const char* n, const char*) {
         { std::ofstream(n) << "precious"; }
         return chmod(n, 0666);
       }},
      {"a file of a user outside the process's group",
       [](const char* n, const char*) {
         { std::ofstream(n) << "precious"; }
         // Chowns to a user and a group that the process is not in; OR-ing the two results gives
         // nonzero if either call failed.
         return chown(n, 65534, getegid() != 65534 ? 65534 : 65533) | chmod(n, 0600);
       }},
  };
  const std::string dir = lktest::MakeTempDir("trcnamed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root may give a file to another user, so that case is skipped otherwise.
    if (geteuid() != 0 && strstr(c.what, "outside") != nullptr) continue;  // needs root
    const std::string victim = dir + "/victim", name = dir + "/dev_eq";
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(c.plant(name.c_str(), victim.c_str()), 0);
    // Both mode 1 and append mode must give standard error and write a line naming the path and
    // what was found there.
    for (int mode : {1, DPTRC_APPEND}) {
      testing::internal::CaptureStderr();
      FILE* f = CTrcOpen(U16(name).c_str(), mode == 1 ? u"w" : u"a");
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(f, stderr);
      EXPECT_NE(err.find("CTrcOpen: fopen " + name + " (" + c.what + ")"), std::string::npos) << err;
    }
    EXPECT_EQ(ReadFile(victim), "precious");
    struct stat st {};
    // When the name itself is a regular file, which covers the hard link and the last two cases,
    // its content must be untouched too.
    if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadFile(name), "precious");
    }
    unlink(victim.c_str());
    // rmdir is the second attempt, for the directory case.
    if (remove(name.c_str()) != 0) rmdir(name.c_str());
  }
  lktest::RemoveTree(dir);
}
