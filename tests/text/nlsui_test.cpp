// I18N initialisation: ICU loaded on the first character-class call, the
// emergency mode on the C library, the end of a process without ICU, and the
// initialisation trace (standard error, or the trace file when standard error
// is closed). Every outcome is fixed for a process, so each runs in a child.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"
#include "text/nlsui.h"
#include "text/text_child.h"
#include "text/u16wrap.h"

namespace {

using texttest::Env;
using texttest::ParseLines;
using texttest::RunScenario;

// Library names found nowhere, so the fixed ICU directory (argument icu-dir) decides.
const IcuLibraryRecord kAbsentIcu = {"72", "72", "libabsenticuuc.so.72", "libabsenticudata.so.72",
                                     "libabsenticui18n.so.72"};

void useAbsentIcu(const lktest::HelperArgs& args) {
  static std::string dir;
  dir = lktest::ArgValue(args, "icu-dir");
  if (dir.empty()) dir = "/nonexistent";
  NlsuiIcuWhere = {&kAbsentIcu, dir.c_str()};
}

struct ClassSlot {
  const char* name;
  bool (*fn)(ORV_UTF16);
};
const ClassSlot kClassSlots[] = {
    {"isalnum", isalnumU16}, {"isalpha", isalphaU16}, {"iscntrl", iscntrlU16},
    {"islower", islowerU16}, {"isprint", isprintU16}, {"isspace", isspaceU16},
    {"isupper", isupperU16},
};

// The answers of all nine slots for U+0000..U+00FF, one line per slot.
void printLatin1Table() {
  for (const ClassSlot& s : kClassSlots) {
    std::string bits;
    for (int c = 0; c < 256; c++) bits += s.fn((ORV_UTF16)c) ? '1' : '0';
    printf("%s=%s\n", s.name, bits.c_str());
  }
  std::string up, low;
  char hex[8];
  for (int c = 0; c < 256; c++) {
    snprintf(hex, sizeof hex, "%04x ", toupperU16((ORV_UTF16)c));
    up += hex;
    snprintf(hex, sizeof hex, "%04x ", tolowerU16((ORV_UTF16)c));
    low += hex;
  }
  printf("toupper=%s\ntolower=%s\n", up.c_str(), low.c_str());
}

bool slotsAreStubs() {
  return NlsuiCtypeSlots.isalpha == isalphaU16Stub && NlsuiCtypeSlots.toupper == toupperU16Stub;
}

TEXT_SCENARIO(icu) {
  printf("alpha_e9=%d\n", isalphaU16(0xE9));
  printf("loadIcu=%d\n", loadIcu(0));
  printf("stubs=%d\n", slotsAreStubs());
  printf("upper_e9=%04x\n", toupperU16(0xE9));
  printf("upper_101=%04x\n", toupperU16(0x101));
  printf("icmp=%d\n", stricmpU16(u"\u00C9COLE", u"\u00E9cole"));
  printf("i18n=%d\n", nlsui_initI18n());
  printLatin1Table();
  return 0;
}

TEXT_SCENARIO(fallback) {
  setlocale(LC_ALL, "C.UTF-8");
  useAbsentIcu(scenarioArgs);
  printf("alpha_e9=%d\n", isalphaU16(0xE9));
  printf("loadIcu=%d\n", loadIcu(0));
  printf("stubs=%d\n", slotsAreStubs());
  printf("upper_61=%04x\n", toupperU16(0x61));
  printf("icmp=%d\n", stricmpU16(u"\u00C9COLE", u"\u00E9cole"));
  printf("i18n=%d\n", nlsui_initI18n());
  printLatin1Table();
  return 0;
}

// Without ICU and without NLSUI_7BIT_FALLBACK the first call ends the process.
TEXT_SCENARIO(noicu) {
  useAbsentIcu(scenarioArgs);
  if (!lktest::ArgValue(scenarioArgs, "close-stderr").empty()) close(2);
  isspaceU16(u' ');
  printf("survived=1\n");
  return 0;
}

// ICU on, the C library on request, ICU again.
TEXT_SCENARIO(wctype) {
  setlocale(LC_ALL, "C");
  bool icuAlpha = isalphaU16(0xE9);
  nlsui_wctypeOn();
  bool stubClass = NlsuiCtypeSlots.isalpha == isalphaU16Stub;
  bool icuCase = NlsuiCtypeSlots.toupper != toupperU16Stub;
  bool cAlpha = isalphaU16(0xE9);  // the C locale knows no letters beyond ASCII
  nlsui_wctypeOff();
  printf("icu=%d stub=%d case=%d c=%d again=%d\n", icuAlpha, stubClass, icuCase, cAlpha,
         isalphaU16(0xE9) && NlsuiCtypeSlots.isalpha != isalphaU16Stub);
  return 0;
}

// ICU stand-ins of the build (tests/text/lib): each variant's directory
// serves as the fixed ICU directory.
const IcuLibraryRecord kFakeIcu = {"72", "72", "libfakeicuuc.so.72", "libfakeicudata.so.72",
                                   "libfakeicui18n.so.72"};

TEXT_SCENARIO(fakeicu) {
  static std::string dir;
  dir = lktest::ArgValue(scenarioArgs, "icu-dir");
  NlsuiIcuWhere = {&kFakeIcu, dir.c_str()};
  printf("upper_61=%04x\n", toupperU16(0x61));
  printf("loadIcu=%d\n", loadIcu(0));
  printf("stubs=%d\n", slotsAreStubs());
  printf("i18n=%d\n", nlsui_initI18n());
  return 0;
}

// The character slots after the first call and after switching to the C
// library and back (twice): "-" for a null slot, "s" while all seven class
// slots hold their stubs, "i" while they hold the library's functions.
std::string classSlots() {
  const NlsuiCtypeSlotTable& t = NlsuiCtypeSlots;
  const void* slots[] = {reinterpret_cast<const void*>(t.isalnum), reinterpret_cast<const void*>(t.isalpha),
                         reinterpret_cast<const void*>(t.iscntrl), reinterpret_cast<const void*>(t.islower),
                         reinterpret_cast<const void*>(t.isprint), reinterpret_cast<const void*>(t.isspace),
                         reinterpret_cast<const void*>(t.isupper), reinterpret_cast<const void*>(t.tolower),
                         reinterpret_cast<const void*>(t.toupper)};
  for (const void* p : slots)
    if (!p) return "-";
  return t.isalpha == isalphaU16Stub && t.isspace == isspaceU16Stub ? "s" : "i";
}

TEXT_SCENARIO(wctypeslots) {
  static std::string dir;
  dir = lktest::ArgValue(scenarioArgs, "icu-dir");
  NlsuiIcuWhere = {&kFakeIcu, dir.c_str()};
  std::string seen;
  toupperU16(0x61);
  seen += classSlots();
  for (int i = 0; i < 2; ++i) {
    nlsui_wctypeOn();
    seen += classSlots();
    nlsui_wctypeOff();
    seen += classSlots();
  }
  printf("slots=%s space=%d\n", seen.c_str(), isspaceU16(u' ') ? 1 : 0);
  return 0;
}

// The trace file: standard error closed, then messages at levels 1 and 4.
TEXT_SCENARIO(trcfile) {
  const std::string mode = lktest::ArgValue(scenarioArgs, "error-mode"),
                    level = lktest::ArgValue(scenarioArgs, "trc-level");
  if (!mode.empty()) nlsui_setErrorMode((unsigned)strtoul(mode.c_str(), nullptr, 0));
  NlsuiInitTraceLevel = level.empty() ? 1 : atoi(level.c_str());
  close(2);
  NLSUI_TRC(NLSUI_TRC_LOW, "first %s", "error");
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "medium line");
  std::string big(2000, 'x');
  NLSUI_TRC(NLSUI_TRC_LOW, "%s", big.c_str());
  printf("pid=%d\n", (int)getpid());
  return 0;
}

// What a test places at a name (argument plant): 0 a symbolic link to
// "victim", 1 a second hard link of it, 2 a FIFO, 3 a folder, 4 a file of
// another user with the victim's text.
constexpr uid_t kSpareUid = 65534;

int plantAt(int kind, const std::string& name) {
  switch (kind) {
    case 0: return symlink("victim", name.c_str());
    case 1: return link("victim", name.c_str());
    case 2: return mkfifo(name.c_str(), 0600);
    case 3: return mkdir(name.c_str(), 0700);
    default: {
      { std::ofstream(name) << "precious"; }
      return chown(name.c_str(), kSpareUid, kSpareUid);
    }
  }
}

// The trace file and the event-log sink with something at their names (the
// trace's name is the pid: anyone can place it ahead), then an error.
TEXT_SCENARIO(trcplant) {
  alarm(20);  // an open that waits on a FIFO ends here
  const int kind = atoi(lktest::ArgValue(scenarioArgs, "plant").c_str());
  const std::string trc = "nlsui_init_trc_file_" + std::to_string(getpid()) + ".trc";
  if (plantAt(kind, trc) != 0) return 2;
  // A sink of another user is a sink shared by the users of the host.
  if (kind != 4 && plantAt(kind, getenv("ORV_EVENTLOG_FILE")) != 0) return 3;
  NlsuiInitTraceLevel = NLSUI_TRC_LOW;
  close(2);
  NLSUI_TRC(NLSUI_TRC_LOW, "planted %s", "error");
  return 0;
}

// Runs a scenario against an empty ICU directory.
texttest::ChildResult runWithoutIcu(const std::string& scenario, Env env, const std::string& cwd = "",
                                    lktest::HelperArgs args = {}) {
  std::string dir = lktest::MakeTempDir("noicu");
  args.push_back("icu-dir=" + dir);
  env.push_back({"NLSUI_INIT_TRACE_LEVEL", "\x01"});
  auto r = RunScenario(scenario, env, cwd, args);
  lktest::RemoveTree(dir);
  return r;
}

TEST(NlsuiInit, IcuClassifiesLatin1AndFoldsCase) {
  auto r = RunScenario("icu", {{"NLSUI_INIT_TRACE_LEVEL", "\x01"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = ParseLines(r.out);
  EXPECT_EQ(m["alpha_e9"], "1");
  EXPECT_EQ(m["loadIcu"], "0");
  EXPECT_EQ(m["stubs"], "0");
  EXPECT_EQ(m["upper_e9"], "00c9");
  EXPECT_EQ(m["upper_101"], "0100");
  EXPECT_EQ(m["icmp"], "0");
  EXPECT_EQ(m["i18n"], "0");
  EXPECT_EQ(r.err, "") << "a complete load reports nothing at level 1";
}

TEST(NlsuiInit, WithoutIcuTheProcessEnds) {
  auto r = runWithoutIcu("noicu", {{"NLSUI_7BIT_FALLBACK", "\x01"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find("survived"), std::string::npos);
  EXPECT_NE(r.err.find("Could not open the ICU common library.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libabsenticuuc.so.72, libabsenticudata.so.72, libabsenticui18n.so.72"),
            std::string::npos);
  // The advice to set NLSUI_7BIT_FALLBACK is for the high level only.
  EXPECT_EQ(r.err.find("Terminating."), std::string::npos);
}

TEST(NlsuiInit, HighLevelAdvisesTheFallbackBeforeEnding) {
  std::string dir = lktest::MakeTempDir("noicu");
  auto h = RunScenario("noicu", {{"NLSUI_INIT_TRACE_LEVEL", "high"}, {"NLSUI_7BIT_FALLBACK", "\x01"}}, "",
                       {"icu-dir=" + dir});
  lktest::RemoveTree(dir);
  EXPECT_EQ(h.status, 255);
  EXPECT_NE(h.err.find("NLSUI_INIT_TRACE_LEVEL set to 'high'"), std::string::npos);
  EXPECT_NE(h.err.find("Search for libicuuc in " + dir), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("Terminating.\n   You may set the environment variable NLSUI_7BIT_FALLBACK"),
            std::string::npos);
}

// The emergency mode answers through the C library; in a UTF-8 locale it
// agrees with ICU on ASCII and Latin-1 letters, digits and case mapping. The
// classes where the C library's tables differ from ICU's are listed.
TEST(NlsuiInit, FallbackAgreesWithIcuOnAsciiAndLatin1) {
  auto icu = ParseLines(RunScenario("icu", {{"NLSUI_INIT_TRACE_LEVEL", "\x01"}}).out);
  auto r = runWithoutIcu("fallback", {{"NLSUI_7BIT_FALLBACK", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto fb = ParseLines(r.out);
  EXPECT_EQ(fb["loadIcu"], "1");
  EXPECT_EQ(fb["stubs"], "1");
  EXPECT_EQ(fb["upper_61"], "0041");
  EXPECT_EQ(fb["icmp"], "0");
  EXPECT_EQ(fb["i18n"], "-1");
  // Units where the C library answers otherwise than ICU.
  const struct {
    const char* slot;
    std::vector<int> differ;
  } kCases[] = {
      {"isalnum", {}},
      {"isalpha", {}},
      {"isupper", {}},
      {"toupper", {}},
      {"tolower", {}},
      {"islower", {0xAA, 0xBA}},                     // feminine and masculine ordinal
      {"iscntrl", {0xAD}},                           // soft hyphen
      {"isprint", {0x09, 0xAD}},                     // the blank class holds the tab
      {"isspace", {0x1C, 0x1D, 0x1E, 0x1F, 0x85, 0xA0}},
  };
  for (const auto& c : kCases) {
    const std::string& a = icu[c.slot];
    const std::string& b = fb[c.slot];
    ASSERT_EQ(a.size(), b.size()) << c.slot;
    size_t width = a.size() / 256;
    std::vector<int> differ;
    for (int u = 0; u < 256; u++)
      if (a.compare(u * width, width, b, u * width, width) != 0) differ.push_back(u);
    EXPECT_EQ(differ, c.differ) << c.slot;
  }
  size_t replaced = r.err.find("Unicode ctype functions are replaced with wctype functions");
  size_t noColl = r.err.find("ICU collation will not be used");
  EXPECT_NE(replaced, std::string::npos) << r.err;
  EXPECT_NE(noColl, std::string::npos);
  EXPECT_LT(replaced, noColl);
}

// Each outcome of the initialisation, with an ICU stand-in that lacks one
// entry point or its data.
TEST(NlsuiInit, OutcomesWithIncompleteIcu) {
  const struct {
    const char* variant;
    bool fallback;
    int status;
    const char* loadIcu;  // "" when the process ended
    const char* stubs;
    const char* i18n;
    std::vector<std::string> reported, notReported;
  } kCases[] = {
      {"full", false, 0, "0", "0", "0",
       {"Loaded ICU common lib: ", "Running with ICU version 72.1", "ICU uses Unicode version 15.0"},
       {"failed"}},
      // Without the common group: the C library, and no end of the process.
      {"nocount", false, 0, "1", "1", "-1", {"symbol load \"uenum_count_72\" failed"},
       {"Running with ICU version"}},
      // A later group missing: ICU's character functions stay.
      {"noidna", false, 0, "1", "0", "0", {"symbol load \"uidna_compare_72\" failed"},
       {"Running with ICU version"}},
      {"nodata", false, 255, "", "", "", {"ICU data shared lib does not behave correctly."}, {}},
      {"nodata", true, 0, "1", "1", "-1",
       {"ICU data shared lib does not behave correctly.",
        "Unicode ctype functions are replaced with wctype functions"},
       {}},
      {"noucol", false, 0, "0", "0", "-1",
       {"symbol load \"ucol_getLocaleByType_72\" failed", "libfakeicui18n.so.72 is closed again",
        "ICU collation will not be used"},
       {}},
  };
  for (const auto& c : kCases) {
    std::string dir = std::string(LK_FAKE_ICU_DIR) + "/icu_" + c.variant;
    auto r = RunScenario("fakeicu",
                         {{"NLSUI_INIT_TRACE_LEVEL", "medium"}, {"NLSUI_7BIT_FALLBACK", c.fallback ? "1" : "\x01"}},
                         "", {"icu-dir=" + dir});
    std::string what = std::string(c.variant) + (c.fallback ? " with fallback" : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    auto m = ParseLines(r.out);
    EXPECT_EQ(m["loadIcu"], c.loadIcu) << what;
    EXPECT_EQ(m["stubs"], c.stubs) << what;
    EXPECT_EQ(m["i18n"], c.i18n) << what;
    if (c.status == 0) {
      EXPECT_EQ(m["upper_61"], "0041") << what;
    }
    for (const auto& text : c.reported)
      EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << text << "\n" << r.err;
    for (const auto& text : c.notReported)
      EXPECT_EQ(r.err.find(text), std::string::npos) << what << ": " << text;
  }
}

// nlsui_wctypeOff binds the character group again from the loaded common
// library, whole or not at all: with a class function missing there (and the
// common group incomplete, so the library stays loaded with the stubs in the
// slots) the stubs stay; no slot is ever null.
TEST(NlsuiInit, WctypeOffNeverLeavesANullSlot) {
  const struct {
    const char* variant;
    const char* slots;  // after the first call, then on, off, on, off
  } kCases[] = {
      {"full", "isisi"},
      {"noidna", "isisi"},
      {"nocount", "ssisi"},
      {"nocountctype", "sssss"},
  };
  for (const auto& c : kCases) {
    std::string dir = std::string(LK_FAKE_ICU_DIR) + "/icu_" + c.variant;
    auto r = RunScenario("wctypeslots", {{"NLSUI_INIT_TRACE_LEVEL", "\x01"}, {"NLSUI_7BIT_FALLBACK", "1"}}, "",
                         {"icu-dir=" + dir});
    ASSERT_EQ(r.status, 0) << c.variant << "\n" << r.err;
    auto m = ParseLines(r.out);
    EXPECT_EQ(m["slots"].substr(0, 5), c.slots) << c.variant << "\n" << r.out;
    EXPECT_NE(r.out.find("space=1"), std::string::npos) << c.variant << "\n" << r.out;
  }
}

TEST(NlsuiInit, WctypeSwitchesBetweenCLibraryAndIcu) {
  auto r = RunScenario("wctype", {{"NLSUI_INIT_TRACE_LEVEL", "\x01"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("icu=1 stub=1 case=1 c=0 again=1"), std::string::npos) << r.out;
}

// The level is taken from the exact words only; "none" silences even errors.
TEST(NlsuiTrace, LevelWordsAreExact) {
  const struct {
    const char* value;
    bool errorsShown;
    bool mediumShown;
  } kCases[] = {
      {"HIGH", true, false}, {"High", true, false}, {"none", false, false},
      {"low", true, false},  {"medium", true, true}, {"", true, false},
  };
  for (const auto& c : kCases) {
    std::string dir = lktest::MakeTempDir("lvl");
    auto r = RunScenario("fallback", {{"NLSUI_7BIT_FALLBACK", ""}, {"NLSUI_INIT_TRACE_LEVEL", c.value}}, "",
                         {"icu-dir=" + dir});
    lktest::RemoveTree(dir);
    EXPECT_EQ(r.status, 0) << c.value;
    EXPECT_EQ(r.err.find("Could not open the ICU common library") != std::string::npos,
              c.errorsShown)
        << c.value;
    EXPECT_EQ(r.err.find("Locale is currently set to: ") != std::string::npos, c.mediumShown)
        << c.value;
    if (!c.errorsShown) {
      EXPECT_EQ(r.err, "") << c.value;
    }
  }
}

// Without a console the first message creates the trace file; level-1
// messages also raise a notice and an error event in the event-log sink.
TEST(NlsuiTrace, WithStandardErrorClosedMessagesGoToTheTraceFile) {
  const struct {
    const char* errorMode;
    const char* invocationId;
    bool notice;
  } kCases[] = {
      {"0", "\x01", true},
      {"0x8003", "\x01", false},  // all three error-box switches set
      {"0x0003", "\x01", true},   // two of three
      {"0", "4f2d", false},       // a process of a service
  };
  for (const auto& c : kCases) {
    std::string dir = lktest::MakeTempDir("trcfile");
    std::string sink = dir + "/events";
    auto r = RunScenario("trcfile", {{"INVOCATION_ID", c.invocationId}, {"ORV_EVENTLOG_FILE", sink}}, dir,
                         {"error-mode=" + std::string(c.errorMode), "trc-level=4"});
    ASSERT_EQ(r.status, 0) << c.errorMode;
    std::string file = dir + "/nlsui_init_trc_file_" + std::to_string(r.pid) + ".trc";
    std::string trc = texttest::ReadFile(file);
    std::string pidSuffix = "] pid = " + std::to_string(r.pid) + "\n";
    // At medium level the suffix of a short message starts in column 79.
    std::string first = "first error" + std::string(79 - 11, ' ') + " [nlsui_trace.cpp ";
    EXPECT_EQ(trc.rfind(first, 0), 0u) << trc.substr(0, 200);
    EXPECT_NE(trc.find("medium line" + std::string(79 - 11, ' ')), std::string::npos);
    EXPECT_NE(trc.find(std::string(1024, 'x') + " [nlsui_trace.cpp "), std::string::npos);
    EXPECT_EQ(trc.find(std::string(1025, 'x')), std::string::npos) << "cut at 1024";
    EXPECT_NE(trc.find(pidSuffix), std::string::npos);
    std::string events = texttest::ReadFile(sink);
    EXPECT_NE(events.find("ORV-UNICODE ERROR 0 first error\n"), std::string::npos) << events;
    EXPECT_EQ(events.find("medium line"), std::string::npos);
    EXPECT_EQ(events.find("ORV-UNICODE INFORMATION 0 I18N Initialization: first error\n") !=
                  std::string::npos,
              c.notice)
        << c.errorMode << " " << events;
    lktest::RemoveTree(dir);
  }
}

// Whatever lies at the trace's name or the sink's is refused: nothing is
// written through it, nothing waits, and what it leads to stays whole.
TEST(NlsuiTrace, WhatLiesAtTheTraceOrSinkNameIsRefused) {
  const char* kinds[] = {"symbolic link", "hard link", "FIFO", "folder", "another user's file"};
  for (int kind = 0; kind < 5; kind++) {
    SCOPED_TRACE(kinds[kind]);
    if (kind == 4 && geteuid() != 0) continue;  // another user's file needs root
    std::string dir = lktest::MakeTempDir("trcplant");
    { std::ofstream(dir + "/victim") << "precious"; }
    auto r = RunScenario("trcplant", {{"ORV_EVENTLOG_FILE", dir + "/events"}}, dir, {"plant=" + std::to_string(kind)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(texttest::ReadFile(dir + "/victim"), "precious");
    const std::string trc = dir + "/nlsui_init_trc_file_" + std::to_string(r.pid) + ".trc";
    struct stat st {};
    ASSERT_EQ(lstat(trc.c_str(), &st), 0);
    if (kind == 2) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else if (kind == 3) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else if (kind == 4) {
      EXPECT_EQ(texttest::ReadFile(trc), "precious");
      EXPECT_EQ(st.st_uid, kSpareUid);
    }
    lktest::RemoveTree(dir);
  }
}

TEST(NlsuiTrace, ProcessWithoutConsoleAndIcuLeavesTheErrorInItsTraceFile) {
  std::string cwd = lktest::MakeTempDir("noconsole");
  auto r = runWithoutIcu("noicu", {{"NLSUI_7BIT_FALLBACK", "\x01"}}, cwd, {"close-stderr=1"});
  EXPECT_EQ(r.status, 255);
  std::string trc =
      texttest::ReadFile(cwd + "/nlsui_init_trc_file_" + std::to_string(r.pid) + ".trc");
  EXPECT_EQ(trc.rfind("Could not open the ICU common library.\n", 0), 0u) << trc;
  lktest::RemoveTree(cwd);
}

// With a console a level-1 message at level 1 is one line: message, suffix.
TEST(NlsuiTrace, ConsoleLineCarriesPositionAndPid) {
  int saved = NlsuiInitTraceLevel;
  const struct {
    int level;
    std::string pad;
  } kCases[] = {{1, ""}, {4, std::string(79 - 5, ' ')}};
  for (const auto& c : kCases) {
    NlsuiInitTraceLevel = c.level;
    testing::internal::CaptureStderr();
    nlsui_trace(NLSUI_TRC_LOW, "x.cpp", 12, "%s", "hello");
    nlsui_trace(NLSUI_TRC_HIGH, "x.cpp", 13, "not shown");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "hello" + c.pad + " [x.cpp 12] pid = " + std::to_string(getpid()) + "\n");
  }
  NlsuiInitTraceLevel = saved;
}

TEST(NlsuiPath, JoinTable) {
  std::string d1000(1000, 'd');
  const struct {
    std::string dir, name, expect;
  } kCases[] = {
      {"", "libicuuc.so.72", "libicuuc.so.72"},
      {"/opt/icu", "lib.so", "/opt/icu/lib.so"},
      {"/opt/icu/", "lib.so", "/opt/icu/lib.so"},
      {d1000, std::string(23, 'n'), ""},  // 1000 + 23 + 2 > 1024
      {d1000, std::string(22, 'n'), d1000 + "/" + std::string(22, 'n')},
  };
  int saved = NlsuiInitTraceLevel;
  NlsuiInitTraceLevel = 0;
  for (const auto& c : kCases) {
    char out[NLSUI_MAX_PATH_LN];
    nlsui_pathJoin(c.dir.c_str(), c.name.c_str(), out);
    EXPECT_EQ(std::string(out), c.expect) << c.dir.size() << "+" << c.name.size();
  }
  char same[NLSUI_MAX_PATH_LN] = "/a";
  nlsui_pathJoin(same, "b", same);
  EXPECT_STREQ(same, "/a/b");
  NlsuiInitTraceLevel = saved;
}

TEST(NlsuiPath, SetPathOnceAndResetRestores) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  int level = NlsuiInitTraceLevel;
  NlsuiInitTraceLevel = 0;
  unsetenv("PATH");
  nlsui_setPath("/d1");
  EXPECT_STREQ(getenv("PATH"), "/d1");
  nlsui_setPath("/d2");  // a second change before the reset changes nothing
  EXPECT_STREQ(getenv("PATH"), "/d1");
  nlsui_resetPath();
  EXPECT_STREQ(getenv("PATH"), "");
  setenv("PATH", "/usr/bin", 1);
  nlsui_resetPath();  // nothing to undo
  EXPECT_STREQ(getenv("PATH"), "/usr/bin");
  nlsui_setPath("/d3");
  EXPECT_STREQ(getenv("PATH"), "/d3:/usr/bin");
  nlsui_resetPath();
  EXPECT_STREQ(getenv("PATH"), "/usr/bin");
  setenv("PATH", saved.c_str(), 1);
  NlsuiInitTraceLevel = level;
}

TEST(NlsuiPath, CopiesTruncateWithinTheirSize) {
  int level = NlsuiInitTraceLevel;
  NlsuiInitTraceLevel = 0;
  char d[8] = "";
  nlsui_strcpy(d, "abcdefghij", sizeof d);
  EXPECT_STREQ(d, "abcdefg");
  nlsui_strcpy(d, "ab", sizeof d);
  nlsui_strcat(d, "cdefghij", sizeof d);
  EXPECT_STREQ(d, "abcdefg");
  nlsui_strcpy(d, "ab", sizeof d);
  nlsui_strcat(d, "cd", sizeof d);
  EXPECT_STREQ(d, "abcd");
  NlsuiInitTraceLevel = level;
}

TEST(NlsuiCtype, DerivedClasses) {
  const struct {
    int32_t c;
    int graph, punct, xdigit;
  } kCases[] = {
      {' ', 0, 0, 0}, {'a', 1, 0, 1}, {'F', 1, 0, 1}, {'g', 1, 0, 0},
      {'9', 1, 0, 1}, {'!', 1, 1, 0}, {0x7F, 0, 0, 0}, {0xE9, 1, 0, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isgraphU16(c.c), c.graph) << c.c;
    EXPECT_EQ(ispunctU16(c.c), c.punct) << c.c;
    EXPECT_EQ(isxdigitU16(c.c), c.xdigit) << c.c;
  }
}

}  // namespace
