// The administrative operation dispatcher on a table in process memory: one
// table of cases (opcode, result, effect on the header or the request, trace
// and enqueue-log lines) run directly and through the client call of the C
// entry on the LOCAL location, then the sequences whose order matters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "diag/param.h"
#include "enq/client.h"
#include "diag/trace.h"
#include "enqdef/extform.h"
#include "lktest.h"
#include "support/in_order.h"
#include "support/ipc_system.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/trace_capture.h"

namespace {

using lktest::FieldText;

class AdmOp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    dir_ = lktest::MakeTempDir("admop");
    // The dump ('D') writes its files into the working directory.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    lttest::SetParams({{"enque/log_file", dir_ + "/enqlog"}});
  }
  void TearDown() override {
    lttest::SetParams({{"enque/log_file", ""}});
    EnqLogFileOpen(0);  // closes the log
    lttest::ClearParams();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    lktest::RemoveTree(dir_);
  }
  void openLog() {
    EnqLogFileOpen(1);
    ASSERT_TRUE(EnqLogFileIsOpen());
  }
  // Runs one operation with a request of the given opcode.
  int op(ORV_UTF16 code, const std::string& uname = "USER") {
    lttest::FillRequest(&req_, code, u'2', "OWNER-ONE", "UPD-ONE", {});
    std::u16string u = FieldText(uname, ENQ_UNAME_LN);
    for (size_t i = 0; i < ENQ_UNAME_LN; i++) req_.Uname[i] = u[i];
    req_.EnqId = {1, 2};
    req_.ReqOrd = {3, 4};
    memset(&stat_, 0xEE, sizeof stat_);
    return EnqueOpMem(&req_, &stat_);
  }
  // The same through the client call (EnCcEnque2 on LOCAL). The record keeps
  // fields the opcode does not set, so the user name is put there first.
  int clientOp(ORV_UTF16 code, const std::string& uname = "USER") {
    std::u16string user = FieldText("OWNER-ONE", ENQ_KEY_LN), usvb = FieldText("UPD-ONE", ENQ_KEY_LN);
    std::u16string u = FieldText(uname, ENQ_UNAME_LN);
    for (size_t i = 0; i < ENQ_UNAME_LN; i++) EnqGlobalReq.Uname[i] = u[i];
    ORV_UTF16 idArea[8] = {};
    EnqOwnerBlock owner{user.c_str(), usvb.c_str(), u'2', nullptr, nullptr, nullptr, nullptr, u' ', nullptr, idArea};
    memset(&EnqGlobalStat, 0xEE, sizeof EnqGlobalStat);
    int rc = EnCcEnque2(code, 0, 1, &owner, 0, nullptr, nullptr);
    req_ = EnqGlobalReq;
    stat_ = EnqGlobalStat;
    return rc;
  }
  void runTable(bool viaClient);
  std::string trace() const { return trc_.Text(); }
  std::string log() const { return lttest::ReadFile(dir_ + "/enqlog"); }
  bool epilogueRan() const { return stat_.MaxEntries == t_.adm()->MaxEntries; }

  lttest::HeapTable t_{600000};
  lktest::TraceCapture trc_{3};  // after the table: its set-up is not traced
  std::string dir_, cwd_;
  EnqGlobalRequest req_{};
  EnqGlobalStatistics stat_{};
};

std::string blanks(size_t n) { return std::string(n, ' '); }

std::string unameOf(const EnqAdmin* a) {
  std::string s;
  for (size_t i = 0; i < ENQ_UNAME_LN; i++) s += char(a->LogUname[i]);
  return s + (a->LogUname[ENQ_UNAME_LN] == 0 ? "" : "<no NUL>");
}

void AdmOp::runTable(bool viaClient) {
  struct Case {
    ORV_UTF16 code;
    int rc;
    const char* traced;  // in the trace after the operation's banner
    const char* logged;  // in the enqueue log, or ""
    std::function<void(EnqAdmin*)> before;
    std::function<void(const EnqAdmin*, const EnqGlobalRequest&, const std::string& what)> check;
  };
  auto none = [](EnqAdmin*) {};
  auto nothing = [](const EnqAdmin*, const EnqGlobalRequest&, const std::string&) {};
  const std::vector<Case> cases = {
      {u'-', 0, "Reset Enqueue Statistics", "", [](EnqAdmin* a) { a->CntEnq = 5; },
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) { EXPECT_EQ(a->CntEnq, 0u) << w; }},
      {u'0', 0, "OpCode:  0\n", "", none, nothing},
      {u'4', 0, "User: OWNER-ONE", "", none, nothing},
      {u'B', 0, "OpCode:  B\n", "**** Enqueue Backup Enabled at ", [](EnqAdmin* a) { a->BackupDisabled = 1; },
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) { EXPECT_EQ(a->BackupDisabled, 0) << w; }},
      // A table in process memory has no segment to dump raw: the text dump
      // is written and the operation answers 8.
      {u'D', 8, "EnqDumpTables", "", none,
       [](const EnqAdmin*, const EnqGlobalRequest&, const std::string& w) {
         EXPECT_NE(lttest::ReadFile("ENQDUMP").find("End of Enqueue Table Dump at "), std::string::npos) << w;
       }},
      {u'E', 0, "OpCode:  E\n", "**** Enqueue Backup Disabled at ", none,
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) { EXPECT_EQ(a->BackupDisabled, 1) << w; }},
      {u'G', 0, "EnqId: Handle case OPCODE_GET_ENQID in EnqueOpMem (under lock):", "", none,
       [](const EnqAdmin* a, const EnqGlobalRequest& r, const std::string& w) {
         EXPECT_EQ(r.EnqId.EnqTabCreaTime, a->TabEnqId.EnqTabCreaTime) << w;
         EXPECT_EQ(r.EnqId.RandomNumber, a->TabEnqId.RandomNumber) << w;
         EXPECT_EQ(r.ReqOrd.TimeInSecs, a->TabReqOrd.TimeInSecs) << w;
         EXPECT_EQ(r.ReqOrd.ReqNumberThisSec, a->TabReqOrd.ReqNumberThisSec) << w;
       }},
      {u'N', 0, "EnqMemGetStamp", "", none,
       [](const EnqAdmin* a, const EnqGlobalRequest& r, const std::string& w) {
         for (int i = 0; i < 3; i++) EXPECT_EQ(r.Stamp[i], a->EnqStamp[i]) << w;
         EXPECT_EQ(a->CntStamp, 1u) << w;
       }},
      {u'O', 0, "PrepareEntriesForStatetransfer", "", none, nothing},
      {u'V', 0, "EnqVerify", "", none,
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) { EXPECT_EQ(a->CntVefy, 1u) << w; }},
      {u'X', 0, "OpCode:  X\n", "**** Enqueue Log Enabled at ", none,
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) {
         EXPECT_EQ(a->Logging, 1) << w;
         EXPECT_EQ(a->LogMode, 1u) << w;
         EXPECT_EQ(unameOf(a), blanks(12)) << w;
       }},
      {u'x', 0, "OpCode:  x\n", "**** Enqueue Log Enabled for Username USER         at ", none,
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) {
         EXPECT_EQ(a->Logging, 1) << w;
         EXPECT_EQ(a->LogMode, 2u) << w;
         EXPECT_EQ(unameOf(a), "USER" + blanks(8)) << w;
       }},
      {u'Y', 0, "OpCode:  Y\n", "**** Enqueue Log Disabled at ", [](EnqAdmin* a) { a->Logging = 1, a->LogMode = 2; },
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) {
         EXPECT_EQ(a->Logging, 0) << w;
         EXPECT_EQ(a->LogMode, 0u) << w;
         EXPECT_EQ(unameOf(a), blanks(12)) << w;
       }},
      {u'Z', 0, "*** Enqueue Replication Log Level = 1\n", "", none, nothing},
      {u'z', 0, "*** Enqueue Replication Log Level = 0\n", "", [](EnqAdmin* a) { a->RepLogLevel = 7; },
       [](const EnqAdmin* a, const EnqGlobalRequest&, const std::string& w) { EXPECT_EQ(a->RepLogLevel, 0u) << w; }},
      {u'A', 4, "***LOG GZZ=> EnqueOpMem(); Illegal OpCode A [admop", "", none, nothing},
      {u'C', 4, "***LOG GZZ=> EnqueOpMem(); Illegal OpCode C [admop", "", none, nothing},
      {u'K', 4, "***LOG GZZ=> EnqueOpMem(); Illegal OpCode K [admop", "", none, nothing},
  };
  lttest::SetLock(FieldText("TAB", 30) + FieldText("K", 150), FieldText("OWNER-ONE", 58), u"");
  for (const Case& c : cases) {
    // The client refuses a letter outside its table itself (GE6).
    if (viaClient && c.code == u'K') continue;
    std::string what = std::string("opcode ") + char(c.code) + (viaClient ? " (client)" : "");
    openLog();
    t_.adm()->CntStamp = t_.adm()->CntVefy = 0;
    c.before(t_.adm());
    size_t at = trace().size();
    std::vector<uint32_t> stamp(t_.adm()->EnqStamp, t_.adm()->EnqStamp + 3);
    EXPECT_EQ(viaClient ? clientOp(c.code) : op(c.code), c.rc) << what;
    std::string trc = trace().substr(at);
    EXPECT_NE(trc.find("\n*************** EnqueOpMem ***************\n"), std::string::npos) << what;
    EXPECT_NE(trc.find(c.traced), std::string::npos) << what << "\n" << trc;
    if (*c.logged) EXPECT_NE(log().find(c.logged), std::string::npos) << what << "\n" << log();
    else EXPECT_EQ(log(), "") << what;
    // The epilogue runs for every case: the record holds the header's figures.
    EXPECT_TRUE(epilogueRan()) << what;
    if (c.code != u'G' && c.code != u'J') {
      EXPECT_EQ(req_.EnqId.EnqTabCreaTime, ENQID_API_INITIAL_VALUE) << what;
      EXPECT_EQ(req_.ReqOrd.ReqNumberThisSec, ENQID_API_INITIAL_VALUE) << what;
    }
    // Frame cases make a new stamp; switches and refusals leave it.
    bool framed = std::u16string(u"-0DGOV4N").find(c.code) != std::u16string::npos;
    EXPECT_EQ(std::vector<uint32_t>(t_.adm()->EnqStamp, t_.adm()->EnqStamp + 3) != stamp, framed) << what;
    c.check(t_.adm(), req_, what);
  }
  // '4' removed the owner's lock.
  EXPECT_EQ(t_.adm()->ActEntry, 0u);
}

TEST_F(AdmOp, EveryOpcodeAnswersItsCode) { runTable(false); }

TEST_F(AdmOp, EveryOpcodeAnswersItsCodeThroughTheClient) {
  orvparam_quiet();
  lktest::TestProfile::Set("enque/process_location", "LOCAL");  // the client's process location
  runTable(true);
  lktest::TestProfile::Clear();
}

TEST_F(AdmOp, SetEnqIdRenewsTheTablesId) {
  t_.adm()->TabEnqId = {1000, 1};
  t_.adm()->TabReqOrd = {1000, 9};
  ASSERT_EQ(op(u'J'), 0);
  EXPECT_EQ(t_.adm()->TabEnqId.RandomNumber, int32_t(getpid()));
  EXPECT_GT(t_.adm()->TabEnqId.EnqTabCreaTime, 1000);
  EXPECT_EQ(req_.EnqId.EnqTabCreaTime, t_.adm()->TabEnqId.EnqTabCreaTime);
  EXPECT_EQ(req_.EnqId.RandomNumber, t_.adm()->TabEnqId.RandomNumber);
  EXPECT_EQ(req_.ReqOrd.TimeInSecs, t_.adm()->TabReqOrd.TimeInSecs);
  EXPECT_EQ(req_.ReqOrd.ReqNumberThisSec, t_.adm()->TabReqOrd.ReqNumberThisSec);
  std::string trc = trace();
  EXPECT_NE(trc.find("EnqId: Handle case OPCODE_SET_ENQID in EnqueOpMem (under lock):"), std::string::npos);
  const std::string line = "EnqId: ********  NEW ENQID  CREATED IN ENQTAB !!!  ********:\n";
  size_t n = 0;
  for (size_t p = trc.find(line); p != std::string::npos; p = trc.find(line, p + 1)) n++;
  EXPECT_EQ(n, 3u);
}

TEST_F(AdmOp, SwitchSequences) {
  openLog();
  // B then E: the switch ends off, the log holds Enabled then Disabled.
  ASSERT_EQ(op(u'B'), 0);
  ASSERT_EQ(op(u'E'), 0);
  EXPECT_EQ(t_.adm()->BackupDisabled, 1);
  std::string l = log();
  EXPECT_LT(l.find("Backup Enabled"), l.find("Backup Disabled")) << l;
  // x for one user, then X: the filter is cleared.
  ASSERT_EQ(op(u'x', "U1"), 0);
  EXPECT_EQ(unameOf(t_.adm()), "U1" + blanks(10));
  ASSERT_EQ(op(u'X'), 0);
  EXPECT_EQ(unameOf(t_.adm()), blanks(12));
  EXPECT_EQ(t_.adm()->LogMode, 1u);
  // Z three times, then z.
  for (int i = 0; i < 3; i++) ASSERT_EQ(op(u'Z'), 0);
  EXPECT_EQ(t_.adm()->RepLogLevel, 3u);
  ASSERT_EQ(op(u'z'), 0);
  std::string trc = trace();
  EXPECT_TRUE(lktest::InOrder(trc, {"*** Enqueue Replication Log Level = 1\n", "*** Enqueue Replication Log Level = 2\n",
                                     "*** Enqueue Replication Log Level = 3\n", "*** Enqueue Replication Log Level = 0\n"}));
}

TEST_F(AdmOp, TruncatingTheLog) {
  openLog();
  ASSERT_EQ(op(u'X'), 0);
  ASSERT_NE(log().find("Log Enabled"), std::string::npos);
  ASSERT_EQ(op(u'y'), 0);
  // Only what follows the truncation is left, and every process can see when.
  std::string l = log();
  EXPECT_EQ(l.find("Log Enabled"), std::string::npos) << l;
  EXPECT_LT(l.find("**** Enqueue Log Truncated at "), l.find("**** Enqueue Log Disabled at ")) << l;
  EXPECT_GT(t_.adm()->LogTruncTime, 0);
  EXPECT_EQ(EnqLogTruncTimeSeen, t_.adm()->LogTruncTime);
  EXPECT_EQ(t_.adm()->Logging, 0);
}

TEST_F(AdmOp, TruncatingAClosedLogOnlySwitches) {
  t_.adm()->Logging = 1;
  t_.adm()->LogMode = 1;
  ASSERT_EQ(op(u'y'), 0);
  EXPECT_EQ(t_.adm()->Logging, 0);
  EXPECT_EQ(t_.adm()->LogMode, 0u);
  EXPECT_EQ(t_.adm()->LogTruncTime, 0);
  EXPECT_EQ(lttest::ReadFile(dir_ + "/enqlog"), "");
}

TEST_F(AdmOp, LostSemaphoreEndsAFrameCaseWithoutEpilogue) {
  // A key outside every semaphore table: the request fails. The semaphore
  // layer's own objects belong to a system of this test.
  lktest::IpcSystem system;
  t_.adm()->NoSemaphore = 0;
  int key = EnqSemKey;
  EnqSemKey = 9999;
  int rc = op(u'V');
  EnqSemKey = key;
  t_.adm()->NoSemaphore = 1;
  EXPECT_EQ(rc, 8);
  EXPECT_FALSE(epilogueRan());
  EXPECT_EQ(t_.adm()->CntVefy, 0u);
  EXPECT_NE(trace().find("***LOG GEA=> SemRq( 9999, 1, INFINITE_WAIT) rtc="), std::string::npos) << trace();
}

}  // namespace
