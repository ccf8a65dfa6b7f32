// The enqueue log file: the file-name rule, operation names, the trimming of
// the granule line, the lines of requests on a table in process memory (modes,
// errors, the sequence within a second), and two real processes sharing one
// table: one sequence for both, and a truncation in one that the other follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/enqlog.h"
#include "admclient.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/lktest.h"
#include "support/support.h"
#include "support/trace_capture.h"

namespace {

using lktest::FieldText;
using lttest::U16;

std::string Utf8(const ORV_UTF16* s, size_t n) { return lktest::A(std::u16string_view(s, n)); }

std::vector<std::string> logLines(const std::string& path) {
  std::istringstream in(lttest::ReadFile(path));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(EnqLogName, FirstPlusPairTakesTwoDigitsBelowHundred) {
  struct Case {
    const char* value;
    int wp;
    const char* name;
  } cases[] = {
      {"enq++.log", 7, "enq07.log"},   {"enq++.log", 123, "enq++.log"}, {"enq++.log", 99, "enq99.log"},
      {"enq++.log", 100, "enq++.log"}, {"a++b++", 5, "a05b++"},         {"+a+", 5, "+a+"},
      {"plain.log", 3, "plain.log"},   {"++", 0, "00"},
  };
  for (const Case& c : cases) {
    ORV_UTF16 out[64];
    EXPECT_TRUE(EnqLogFileName(U16(c.value).c_str(), c.wp, out, 64));
    EXPECT_EQ(std::u16string(out), U16(c.name)) << c.value << " " << c.wp;
  }
  // A name that does not fit is cut and said to be: it is no name to open.
  ORV_UTF16 small[4];
  EXPECT_FALSE(EnqLogFileName(u"enq++.log", 7, small, 4));
  EXPECT_EQ(std::u16string(small), u"enq");
  EXPECT_FALSE(EnqLogFileName(u"ab++", 7, small, 4));  // the work process's second digit left out
  EXPECT_EQ(std::u16string(small), u"ab0");
  EXPECT_TRUE(EnqLogFileName(u"a++", 7, small, 4));
  EXPECT_EQ(std::u16string(small), u"a07");
}

TEST(EnqLogName, OperationNames) {
  const char* table =
      "-RstSta 0Statis 1Enque  2Deque  3DeqAll 4Clean  5RemGen 7GetUsr 8ClrSta 9GetSta "
      "FEnqOFF PPermVB QQuery  RRemove SEnStat TEnqON  XLogON  YLogOFF xLogON  yLogOFF ";
  for (const char* p = table; *p != 0; p += 8)
    EXPECT_EQ(std::u16string(EnqOpName(ORV_UTF16(p[0]))), U16(std::string(p + 1, 6))) << p[0];
  for (ORV_UTF16 c : {u'6', u'N', u'O', u'?', u'\0', u'q'}) EXPECT_EQ(std::u16string(EnqOpName(c)), u"??????");
}

TEST(EnqLogName, TrimKeepsMinimumAndBound) {
  struct Case {
    const char16_t* text;
    int n, m;
    int len;
  } cases[] = {
      {u"ab...   ", 8, 0, 2}, {u"ab...   ", 8, 3, 4}, {u"........", 8, 0, 1},
      {u"abcdefgh", 8, 2, 8}, {u"ab .. cd", 8, 0, 8}, {u"ab      ", 8, 9, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EnqLogTrimLen(c.text, c.n, c.m, u'.', u' '), c.len) << Utf8(c.text, c.n) << " m=" << c.m;
}

// A table in process memory with the log file in a scratch folder.
class EnqLogTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    dir_ = lktest::MakeTempDir("enqlog");
    path_ = dir_ + "/enq++.log";
    lttest::SetParams({{"enque/log_file", path_}});
    t_.adm()->Logging = 1;
    t_.adm()->LogMode = 1;
    ASSERT_EQ(EnqLogFileOpen(1), 0);
    ASSERT_TRUE(EnqLogFileIsOpen());
    path_ = dir_ + "/enq99.log";  // the library's work-process number
  }
  void TearDown() override {
    lttest::SetParams({{"enque/log_file", ""}});
    EnqLogFileOpen(0);
    lttest::ClearParams();
    lktest::RemoveTree(dir_);
  }
  // Puts a request into the working request and logs it.
  void request(ORV_UTF16 op, const std::string& uname, int granules) {
    std::vector<lttest::Gran> g;
    for (int i = 0; i < granules; i++) g.push_back({u'E', "TAB" + std::to_string(i), "ARG*" + std::to_string(i)});
    lttest::FillRequest(&req_, op, u'3', "OWNER.KEY.WITH.DOTS", "UPDATE-OWNER", g);
    std::u16string u = FieldText(uname, ENQ_UNAME_LN);
    memcpy(req_.Uname, u.data(), ENQ_UNAME_LN * 2);
    req_.WildcardChar[0] = u'*';
    Global_Req_To_Internal(&req_);
    EnqLogRequest();
  }
  lktest::HeapTable t_{600 * 1024};
  std::string dir_, path_;
  EnqGlobalRequest req_{};
};

TEST_F(EnqLogTable, GranuleLinesCarryTrimmedFieldsAndWholeUserName) {
  request(u'1', "TWELVECHARSX", 2);
  std::vector<std::string> lines = logLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("**** Enqueue Log File " + dir_ + "/enq99.log, truncate. Process-Id = " +
                          std::to_string(getpid()) + " ****"),
            std::string::npos)
      << lines[0];
  // Owner keys keep at least 41 units; the granule name 17, the argument 11.
  std::string owner = "OWNER.KEY.WITH.DOTS" + std::string(22, ' ');
  std::string usvb = "UPDATE-OWNER" + std::string(29, ' ');
  std::regex re("^\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d[ \\d]{5} Enque  1 3 " + owner + " " + usvb + " " +
                "OBJ" + std::string(13, ' ') + "  ([01])/02 TWELVECHARSX TAB([01]) {13} E ARG\\*([01]) {6}$");
  for (int g = 0; g < 2; g++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1 + g], m, re)) << "[" << lines[1 + g] << "]";
    EXPECT_EQ(m[1].str(), std::to_string(g));
    EXPECT_EQ(m[2].str(), std::to_string(g));
    EXPECT_EQ(m[3].str(), std::to_string(g));
  }
}

TEST_F(EnqLogTable, ModesAndCodes) {
  struct Case {
    uint8_t logging;
    uint32_t mode;
    ORV_UTF16 op;
    const char* uname;
    int granules;
    size_t lines;  // written after the header
  } cases[] = {
      {1, 1, u'1', "OTHER", 3, 3},  // every granule
      {1, 2, u'1', "OTHER", 3, 0},  // lock request of another user
      {1, 2, u'1', "WATCHED", 3, 3},
      {1, 2, u'Q', "OTHER", 1, 0},
      {1, 2, u'3', "OTHER", 0, 1},  // administrative requests of any user
      {1, 2, u'P', "OTHER", 0, 1},
      {0, 1, u'1', "WATCHED", 2, 0},  // logging off
      {0, 1, u'3', "WATCHED", 0, 0},
      {1, 1, u'N', "WATCHED", 1, 0},  // no line for other codes
      {1, 1, u'G', "WATCHED", 0, 0},
  };
  std::u16string watched = FieldText("WATCHED", ENQ_UNAME_LN);
  for (const Case& c : cases) {
    ASSERT_EQ(EnqLogFileOpen(1), 0);
    t_.adm()->Logging = c.logging;
    t_.adm()->LogMode = c.mode;
    memcpy(t_.adm()->LogUname, watched.data(), ENQ_UNAME_LN * 2);
    size_t before = logLines(path_).size();
    request(c.op, c.uname, c.granules);
    EXPECT_EQ(logLines(path_).size() - before, c.lines) << char(c.op) << " mode " << c.mode << " " << c.uname;
  }
}

TEST_F(EnqLogTable, AdministrativeAndErrorLines) {
  request(u'3', "ADMIN", 0);
  EnqLogError(u"Invalid Mode");
  std::vector<std::string> lines = logLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  std::string keys = "OWNER.KEY.WITH.DOTS" + std::string(21, ' ') + " UPDATE-OWNER" + std::string(28, ' ');
  EXPECT_EQ(lines[1].substr(20), "DeqAll 3 3 " + keys + " ADMIN       ");
  EXPECT_EQ(lines[2].substr(20), "DeqAll 3 3 " + keys + " ** ERROR ** Invalid Mode");
  t_.adm()->Logging = 0;
  EnqLogError(u"Failed due to internal Error");
  EXPECT_EQ(logLines(path_).size(), 3u);
}

TEST_F(EnqLogTable, SequenceWithinOneSecond) {
  for (int i = 0; i < 20; i++) request(u'3', "SEQ", 0);
  std::vector<std::string> lines = logLines(path_);
  ASSERT_EQ(lines.size(), 21u);
  for (size_t i = 1; i < lines.size(); i++) {
    int seq = std::stoi(lines[i].substr(14, 5));
    if (lines[i].substr(0, 14) == lines[i - 1].substr(0, 14)) EXPECT_EQ(seq, std::stoi(lines[i - 1].substr(14, 5)) + 1);
    else EXPECT_EQ(seq, 0) << lines[i];
  }
}

TEST_F(EnqLogTable, StreamOpenedAfterATruncationDoesNotTruncateAgain) {
  // The header remembers a truncation made before this process opened the log.
  t_.adm()->LogTruncTime = 1234567;
  ASSERT_EQ(EnqLogFileOpen(0), 0);  // as a process that attaches now
  request(u'3', "FIRST", 0);
  std::vector<std::string> lines = logLines(path_);
  ASSERT_EQ(lines.size(), 3u) << lttest::ReadFile(path_);
  EXPECT_NE(lines[1].find("append"), std::string::npos);
  EXPECT_NE(lines[2].find("FIRST"), std::string::npos);
  // A truncation after the open is followed.
  t_.adm()->LogTruncTime = 1234568;
  request(u'3', "THIRD", 0);
  lines = logLines(path_);
  ASSERT_EQ(lines.size(), 2u) << lttest::ReadFile(path_);
  EXPECT_NE(lines[0].find("**** Enqueue Log Truncated at "), std::string::npos);
  EXPECT_NE(lines[1].find("THIRD"), std::string::npos);
}

TEST_F(EnqLogTable, UnopenableFileIsReportedOnceAndWritesNothing) {
  lktest::TraceCapture trc(1);
  lttest::SetParams({{"enque/log_file", dir_ + "/missing/enq.log"}});
  EXPECT_EQ(EnqLogFileOpen(0), 8);
  EXPECT_FALSE(EnqLogFileIsOpen());
  request(u'1', "X", 1);
  lttest::SetParams({{"enque/log_file", ""}});
  EXPECT_EQ(EnqLogFileOpen(0), 0);
  const std::string text = trc.Text();
  EXPECT_NE(text.find("GEJ"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

// ---- two processes -----------------------------------------------------------------

// Waits for the parent's word on standard input, runs the named step, answers.
int logWorkerRole() {
  lttest::RoadSetUp({{"enque/log_file", lktest::Env("LK_LOG_FILE")}, {"enque/logging", "TRUE"}});
  std::string user = lktest::Env("LK_LOG_USER");
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  char cmd[64];
  while (fgets(cmd, sizeof cmd, stdin) != nullptr) {
    std::string c(cmd, strcspn(cmd, "\n"));
    int rc = 0;
    if (c == "lock") rc = admtest::ClientOp(u'1', user) | admtest::ClientOp(u'2', user);
    else if (c == "truncate") rc = admtest::ClientOp(u'y', user);
    else if (c == "on") rc = admtest::ClientOp(u'X', user);
    else if (c == "quit") return 0;
    lktest::Say("done " + std::to_string(rc));
  }
  return 0;
}

bool registered = lktest::RegisterHelper("log-worker", logWorkerRole);

class EnqLogProcs : public lttest::ProcTest {
 protected:
  EnqLogProcs() : ProcTest("enqlogp") {}
};

TEST_F(EnqLogProcs, TwoProcessesShareTheSequenceAndFollowATruncation) {
  ASSERT_TRUE(registered);
  std::string log = dir_ + "/enq.log";
  std::vector<lktest::HelperProc*> w;
  std::vector<int> in;
  for (const char* user : {"ALPHA", "BRAVO"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child's standard input is the pipe: the helper start keeps fd 0.
    int saved = dup(0);
    dup2(fds[0], 0);
    w.push_back(&StartWith("log-worker", {"LK_LOG_FILE=" + log, std::string("LK_LOG_USER=") + user}));
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    in.push_back(fds[1]);
    ASSERT_EQ(w.back()->ReadLine(), "ready");
  }
  auto step = [&](int i, const char* c) {
    std::string line = std::string(c) + "\n";
    ASSERT_EQ(write(in[i], line.data(), line.size()), ssize_t(line.size()));
    ASSERT_EQ(w[i]->ReadLine(), "done 0") << c;
  };
  for (int r = 0; r < 4; r++) step(r % 2, "lock");
  // Both processes number their lines within a second together.
  std::vector<std::string> lines = logLines(log);
  std::vector<std::string> req;
  for (auto& l : lines)
    if (l.find(" Enque ") != std::string::npos || l.find(" Deque ") != std::string::npos) req.push_back(l);
  ASSERT_EQ(req.size(), 8u) << lttest::ReadFile(log);
  for (size_t i = 1; i < req.size(); i++) {
    if (req[i].substr(0, 14) != req[i - 1].substr(0, 14)) continue;
    EXPECT_EQ(std::stoi(req[i].substr(14, 5)), std::stoi(req[i - 1].substr(14, 5)) + 1) << req[i];
  }
  // ALPHA truncates; BRAVO's next request truncates from its side and writes
  // its own line, then its request.
  step(0, "truncate");
  step(0, "on");
  step(1, "lock");
  lines = logLines(log);
  ASSERT_GE(lines.size(), 3u) << lttest::ReadFile(log);
  EXPECT_NE(lines[0].find("**** Enqueue Log Truncated at "), std::string::npos) << lttest::ReadFile(log);
  EXPECT_NE(lines[1].find(" Enque  1 2 BRAVO"), std::string::npos) << lttest::ReadFile(log);
  EXPECT_NE(lines[2].find(" Deque  2 2 BRAVO"), std::string::npos) << lttest::ReadFile(log);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(write(in[i], "quit\n", 5), 5);
    close(in[i]);
    EXPECT_EQ(w[i]->Wait(), 0);
  }
}

}  // namespace
