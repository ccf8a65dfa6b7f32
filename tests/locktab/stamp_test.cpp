// Stamps of the lock table through a scripted UTC clock and a counting sleep,
// and the start-up and shutdown actions: in process on a table in process
// memory, and in helper processes on a real segment of their own system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "lktest.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "support/support.h"
#include "locktab/frame.h"
#include "support/frame_steps.h"

namespace {

using lktest::FieldText;

// ---- seams ---------------------------------------------------------------------

std::deque<int64_t> clockScript;  // readings still to come; the last one repeats
int64_t clockLast = 0;
int stampSleeps = 0;

time_t scriptedUtc(time_t* t) {
  if (!clockScript.empty()) {
    clockLast = clockScript.front();
    clockScript.pop_front();
  }
  if (t != nullptr) *t = time_t(clockLast);
  return time_t(clockLast);
}
// Counts the whole-second sleeps (the start-up action's) and returns at once.
int stampCountSleep(const struct timespec* req, struct timespec* rem) {
  if (req->tv_sec >= 1) stampSleeps++;
  if (rem != nullptr) *rem = {0, 0};
  return 0;
}

// Sets the clock to a fixed second (and the readings before it).
void clockAt(int64_t utc, std::vector<int64_t> before = {}) {
  clockScript.assign(before.begin(), before.end());
  clockScript.push_back(utc);
}

// Captures the enqueue trace of the test in a file of its own.
class TraceFile {
 public:
  explicit TraceFile(int level) : dir_(lktest::MakeTempDir("stamp")) {
    f_ = fopen((dir_ + "/trc").c_str(), "w");
    setvbuf(f_, nullptr, _IONBF, 0);
    TrcFileEnq = TrcFileDefault = f_;
    TrcLevel = level;
  }
  ~TraceFile() {
    TrcFileEnq = TrcFileDefault = nullptr;
    TrcLevel = 0;
    fclose(f_);
    lktest::RemoveTree(dir_);
  }
  std::string text() const { return lttest::ReadFile(dir_ + "/trc"); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  FILE* f_;
};

std::vector<uint32_t> stampOf(const EnqAdmin* a) { return {a->EnqStamp[0], a->EnqStamp[1], a->EnqStamp[2]}; }

class Stamp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    sys_->time = scriptedUtc;
    sys_->nanosleep = stampCountSleep;
    EnqStampForgetLastUtc();
    stampSleeps = 0;
  }
  void TearDown() override { EnqStampForgetLastUtc(); }
  lttest::HeapTable t_{600000};
  OsSysOverride sys_{"stamp"};
};

// ---- making a stamp ----------------------------------------------------------------

TEST_F(Stamp, NewStampByTheTableAndTheClock) {
  struct Case {
    const char* what;
    std::vector<uint32_t> before;   // the header's stamp
    std::vector<int64_t> readings;  // UTC readings (the last one repeats)
    std::vector<uint32_t> after;
    int sleeps;
    const char* traced;             // in the trace, or ""
  };
  const std::vector<Case> cases = {
      {"a later second starts at 0", {1, 700000000, 5000}, {1700000001}, {1, 700000001, 0}, 0, ""},
      {"a later giga second", {1, 999999999, 7000}, {2000000000}, {2, 0, 0}, 0, ""},
      {"the same second counts on", {1, 700000001, 5000}, {1700000001}, {1, 700000001, 6000}, 0, ""},
      {"readings until two agree", {1, 700000000, 0}, {1700000005, 1700000006, 1700000007, 1700000007},
       {1, 700000007, 0}, 0, ""},
      {"a clock behind the table keeps the table's second", {1, 700000009, 3000}, {1700000001},
       {1, 700000009, 4000}, 0, "negative time progress: shared 1 700000009 3000 local 1 700000001"},
      {"a full second moves on at once", {1, 700000001, 999999000}, {1700000001}, {1, 700000002, 0}, 0,
       "EnqMemMakeNewStamp: UtcNanoSec overrun, continue in the next second"},
      {"the move carries into the giga word", {1, 999999999, 999999000}, {1999999999}, {2, 0, 0}, 0, ""},
      {"a clock second not ahead of the stamp continues its sequence", {1, 700000002, 4000}, {1700000002},
       {1, 700000002, 5000}, 0, ""},
      {"a stamp ahead of the clock counts on", {1, 700000002, 4000}, {1700000001}, {1, 700000002, 5000}, 0,
       "negative time progress: shared 1 700000002 4000 local 1 700000001"},
      {"a clock that catches up starts its second at 0", {1, 700000002, 4000}, {1700000003}, {1, 700000003, 0}, 0,
       ""},
  };
  for (const auto& c : cases) {
    TraceFile trc(1);
    EnqStampForgetLastUtc();
    stampSleeps = 0;
    for (int i = 0; i < 3; i++) t_.adm()->EnqStamp[i] = c.before[i];
    clockScript.assign(c.readings.begin(), c.readings.end());
    EXPECT_EQ(EnqMemMakeNewStamp(), 0) << c.what;
    EXPECT_EQ(stampOf(t_.adm()), c.after) << c.what;
    EXPECT_EQ(stampSleeps, c.sleeps) << c.what;
    std::string text = trc.text();
    if (*c.traced) {
      EXPECT_NE(text.find(c.traced), std::string::npos) << c.what << "\n" << text;
    } else {
      EXPECT_EQ(text.find("*** ERROR"), std::string::npos) << c.what << "\n" << text;
    }
  }
}

TEST_F(Stamp, LocalClockSteppingBackIsReported) {
  TraceFile trc(1);
  clockAt(1700000010);
  EnqMemMakeNewStamp();
  clockAt(1700000004);
  EnqMemMakeNewStamp();
  EXPECT_NE(trc.text().find("EnqMemMakeNewStamp: negative local time progress: Utc = 1700000004, LastUtc = "
                            "1700000010, Diff: -6"),
            std::string::npos)
      << trc.text();
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000010, 1000}));
}

TEST_F(Stamp, AMillionStampsFillASecond) {
  clockAt(1700000100);
  EnqMemMakeNewStamp();
  EXPECT_EQ(t_.adm()->EnqStamp[2], 0u);
  for (int i = 1; i < 1000000; i++) EnqMemMakeNewStamp();
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000100, 999999000}));
  EnqMemMakeNewStamp();
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000101, 0}));
  EXPECT_EQ(stampSleeps, 0);
}

// A busy table uses up three seconds' worth of stamps within one clock second:
// nobody waits, every stamp is greater than the one before, and the clock's
// later seconds continue the sequence until the clock is ahead again.
TEST_F(Stamp, ThreeMillionStampsInOneSecondNeitherSleepNorRepeat) {
  TraceFile trc(1);
  clockAt(1700000200);
  std::vector<uint32_t> prev = {0, 0, 0};
  auto next = [&](const char* what) {
    EnqMemMakeNewStamp();
    std::vector<uint32_t> now = stampOf(t_.adm());
    if (!(prev < now)) {
      ADD_FAILURE() << what << ": " << now[1] << "/" << now[2] << " after " << prev[1] << "/" << prev[2];
      return false;
    }
    prev = now;
    return true;
  };
  for (int i = 0; i < 3000000; i++)
    if (!next("within the second")) break;
  EXPECT_EQ(stampSleeps, 0);
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000202, 999999000}));
  // The clock's next two seconds are behind the stamp: they count on.
  clockAt(1700000201);
  ASSERT_TRUE(next("a clock second behind"));
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000203, 0}));
  clockAt(1700000203);
  ASSERT_TRUE(next("the clock reaching the stamp's second"));
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000203, 1000}));
  clockAt(1700000204);
  ASSERT_TRUE(next("the clock ahead again"));
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000204, 0}));
  EXPECT_EQ(stampSleeps, 0);
  // The stamp ahead of the clock is reported once per clock second, not per stamp.
  std::string text = trc.text();
  size_t reports = 0;
  for (size_t at = text.find("negative time progress"); at != std::string::npos;
       at = text.find("negative time progress", at + 1))
    reports++;
  EXPECT_EQ(reports, 2u) << text.substr(0, 2000);
}

TEST_F(Stamp, InitialStampFromSeconds) {
  InitEnqStamp(1700000123u);
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000123, 0}));
  EXPECT_EQ(t_.adm()->EnqInitialStamp[1], 700000123u);
}

// ---- handing stamps out ------------------------------------------------------------------

TEST_F(Stamp, GetStampTwiceInOneSecond) {
  clockAt(1700000200);
  EnqGlobalRequest a{}, b{};
  uint32_t changes = t_.adm()->ChangeCount, got = t_.adm()->CntStamp;
  ASSERT_EQ(EnqMemGetStamp(&a), 0);
  ASSERT_EQ(EnqMemGetStamp(&b), 0);
  // The first call is the first operation of the second: its frame made 0.
  EXPECT_EQ((std::vector<uint32_t>{a.Stamp[0], a.Stamp[1], a.Stamp[2]}), (std::vector<uint32_t>{1, 700000200, 1000}));
  EXPECT_EQ(b.Stamp[0], a.Stamp[0]);
  EXPECT_EQ(b.Stamp[1], a.Stamp[1]);
  EXPECT_EQ(b.Stamp[2], a.Stamp[2] + 2000);
  EXPECT_EQ(t_.adm()->CntStamp, got + 2);
  EXPECT_EQ(t_.adm()->ChangeCount, changes + 2);
  EXPECT_EQ(t_.adm()->TransactionOpen, 0u);
}

TEST_F(Stamp, GetNewStampCountsNothing) {
  clockAt(1700000300);
  uint32_t changes = t_.adm()->ChangeCount, got = t_.adm()->CntStamp;
  uint32_t buf[3] = {9, 9, 9};
  ASSERT_EQ(EnqMemGetNewStamp(buf), 0);
  EXPECT_EQ((std::vector<uint32_t>{buf[0], buf[1], buf[2]}), (std::vector<uint32_t>{1, 700000300, 1000}));
  // Without a buffer the table's stamp still moves twice.
  ASSERT_EQ(EnqMemGetNewStamp(nullptr), 0);
  EXPECT_EQ(stampOf(t_.adm()), (std::vector<uint32_t>{1, 700000300, 3000}));
  EXPECT_EQ(t_.adm()->CntStamp, got);
  EXPECT_EQ(t_.adm()->ChangeCount, changes);
}

TEST_F(Stamp, StampsCountTowardsTheStatisticsReport) {
  clockAt(1700000400);
  EnqClearRequestCounter();
  EnqGlobalRequest r{};
  int32_t before = EnqRequestCounter();
  ASSERT_EQ(EnqMemGetStamp(&r), 0);
  EXPECT_EQ(EnqRequestCounter(), before + 1);
  EnqClearRequestCounter();
}

// ---- shutdown on a table in process memory ---------------------------------------------

// Sets a lock and gives its entry a backup type.
uint32_t lockWithType(const char* arg, const char* usvb, ORV_UTF16 type) {
  uint32_t e = lttest::SetLock(FieldText("TAB", 30) + FieldText(arg, 150), FieldText("OWNER", 58),
                               *usvb ? FieldText(usvb, 58) : std::u16string());
  EnqEntryAt(e)->BackupType = type;
  return e;
}

const EnqEntry* entryOf(const EnqAdmin* a, uint32_t e) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(a) + a->AdmSize2 + a->EntryOfs;
  return reinterpret_cast<const EnqEntry*>(base + size_t(e) * ENQ_ENTRY_STRIDE);
}

TEST_F(Stamp, ShutdownBacksUpEntriesWithUpdateOwnerAndForgetsTheTable) {
  TraceFile trc(3);
  uint32_t withN = lockWithType("K1", "UPD", u'N');
  uint32_t withB = lockWithType("K2", "UPD", u'B');
  uint32_t noUpd = lockWithType("K3", "", u'N');
  uint32_t other = lockWithType("K4", "UPD", u'X');
  uint32_t none = lockWithType("K5", "UPD", 0);
  ASSERT_NE(none, 0u);
  EnqAdmin* a = t_.adm();
  lttest::SetParams({{"ENHA_SHUTDOWN_ACTION", "/bin/sh -c \"echo done >" + trc.dir() + "/cmd\""}});
  ASSERT_EQ(EnqMemShutdownAction(), 0);
  lttest::ClearParams();

  EXPECT_FALSE(EnqMemInstalled());
  EXPECT_EQ(EnqAdm, nullptr);
  std::string text = trc.text();
  for (uint32_t e : {withN, withB}) {
    EXPECT_NE(text.find("EnqMemShutdownAction: save Entry " + std::to_string(e) + "\n"), std::string::npos);
  }
  for (uint32_t e : {noUpd, other, none}) {
    EXPECT_EQ(entryOf(a, e)->BackupRec, 0u);
    EXPECT_EQ(text.find("save Entry " + std::to_string(e) + "\n"), std::string::npos);
  }
  EXPECT_NE(text.find("EnqMemShutdownAction: ShmCleanup( SHM_ENQ_TABLE_KEY )"), std::string::npos);
  EXPECT_NE(text.find("EnqMemShutdownAction: call /bin/sh -c \"echo done"), std::string::npos);
  EXPECT_EQ(lttest::ReadFile(trc.dir() + "/cmd"), "done\n");
}

TEST_F(Stamp, FailingShutdownCommandIsReportedOnly) {
  TraceFile trc(1);
  lttest::SetParams({{"ENHA_SHUTDOWN_ACTION", "exit 3"}});
  EXPECT_EQ(EnqMemShutdownAction(), 0);
  lttest::ClearParams();
  EXPECT_NE(trc.text().find("*** ERROR => EnqMemShutdownAction: .. rtc = 8"), std::string::npos) << trc.text();
}

// Called inside an operation's frame, the shutdown action would write into
// that open operation without undo and run its command holding the table:
// it is refused with a line, and the table stays.
TEST_F(Stamp, ShutdownInsideAFrameIsRefused) {
  TraceFile trc(1);
  const uint32_t e = lockWithType("K1", "UPD", u'N');
  lttest::SetParams({{"ENHA_SHUTDOWN_ACTION", "/bin/sh -c \"echo done >" + trc.dir() + "/cmd\""}});
  ASSERT_EQ(lktest::FrameBegin(), 0);
  EXPECT_EQ(EnqMemShutdownAction(), 8);
  EXPECT_EQ(lktest::FrameEnd(), 0);
  lttest::ClearParams();
  EXPECT_TRUE(EnqMemInstalled());
  EXPECT_EQ(EnqEntryAt(e)->BackupType, u'N');
  EXPECT_NE(trc.text().find("EnqMemShutdownAction: called inside an operation of the table: refused"),
            std::string::npos)
      << trc.text();
  EXPECT_NE(access((trc.dir() + "/cmd").c_str(), F_OK), 0);
}

// ---- start-up and shutdown on a real segment --------------------------------------------

void stampRoleSetUp(const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> p = {{"enque/table_size", "600"}};
  p.insert(extra.begin(), extra.end());
  lttest::SetParams(p);
  TrcLevel = 0;
  static OsSysOverride sys("stamp role");  // for the life of the helper process
  sys->nanosleep = stampCountSleep;
}

uint32_t setOneLock(const char* arg) {
  EnqFrame frame;
  if (frame.failed()) return 0;
  uint32_t e = lttest::SetLock(FieldText("TAB", 30) + FieldText(arg, 150), FieldText("OWNER", 58), FieldText("UPD", 58));
  frame.end();
  return e;
}

std::string tableState() {
  return "entries " + std::to_string(EnqAdm->ActEntry) + " cc " + std::to_string(EnqAdm->ChangeCount) +
         " backupoff " + std::to_string(EnqAdm->BackupDisabled);
}

// Installs, sets a lock, then runs the start-up action in the same process.
int startupRole() {
  stampRoleSetUp({{"ENHA_Identifier", lktest::Env("LK_ENHA")}});
  if (EnqMemInitOnce() != 0 || setOneLock("OLD") == 0) return 1;
  std::string before = tableState();
  int rc = EnqMemStartupAction();
  lktest::Say("before " + before + " rc " + std::to_string(rc) + " after " + tableState() + " sleeps " +
              std::to_string(stampSleeps));
  return 0;
}

// The start-up action's lines of the two process flags: LK_ROLE "0" a
// process that is not the enqueue server, "1" the server, "2" the server with
// replication. Says the flag lines and the action's own lines between its
// first line and its last, joined by '|'.
int startupTraceRole() {
  stampRoleSetUp();
  std::string role = lktest::Env("LK_ROLE");
  if (role != "0") EnqSetEnserver();
  if (role == "2") EnqSetEnserverWithReplication();
  if (EnqMemInitOnce() != 0) return 1;
  std::string path = lktest::Env("LK_TRACE");
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return 2;
  setvbuf(f, nullptr, _IONBF, 0);
  TrcFileEnq = TrcFileDefault = f;
  TrcLevel = 3;
  int rc = EnqMemStartupAction();
  TrcLevel = 0;
  TrcFileEnq = TrcFileDefault = nullptr;
  fclose(f);
  std::istringstream in(lttest::ReadFile(path));
  std::string said, line;
  bool inAction = false;
  while (std::getline(in, line)) {
    if (line.rfind("Enqueue: EnqMemStartupAction Utc=", 0) == 0) inAction = true;
    if (!inAction) continue;
    bool done = line.rfind("EnqMemStartupAction done Utc=", 0) == 0;
    if (line.rfind("EnqIsEnserver", 0) == 0 || line.rfind("Enqueue: ", 0) == 0 ||
        line.find("backup_file disabled") != std::string::npos || done)
      said += (said.empty() ? "" : "|") + line.substr(0, line.find(" Utc="));
    if (done) break;
  }
  lktest::Say("rc " + std::to_string(rc) + " " + said);
  return 0;
}

// Leaves a table with a lock behind and waits to be killed.
int leaverRole() {
  stampRoleSetUp();
  if (EnqMemInitOnce() != 0 || setOneLock("LEFT") == 0) return 1;
  lktest::Say("ready " + tableState());
  for (;;) pause();
}

// A process that never installed: the start-up action finds the left-over table.
int freshRole() {
  stampRoleSetUp();
  int rc = EnqMemStartup();
  lktest::Say("rc " + std::to_string(rc) + " " + tableState());
  return 0;
}

// Shuts the table down, then installs anew through the next operation.
int shutdownRole() {
  stampRoleSetUp();
  if (EnqMemInitOnce() != 0 || setOneLock("GONE") == 0) return 1;
  int rc = EnqMemShutdownAction();
  void* addr = nullptr;
  int gone = ShmCreate(SHM_ENQ_TABLE_KEY, 600 * 1024, SHM_FLAG_ATTACH, &addr);
  uint32_t stamp[3];
  int again = EnqMemGetNewStamp(stamp);
  lktest::Say("rc " + std::to_string(rc) + " attach " + std::to_string(gone) + " again " + std::to_string(again) +
              " " + tableState());
  return 0;
}

bool stampRoles = lktest::RegisterHelper("stamp-startup", startupRole) &&
                  lktest::RegisterHelper("stamp-startup-trace", startupTraceRole) &&
                  lktest::RegisterHelper("stamp-leaver", leaverRole) &&
                  lktest::RegisterHelper("stamp-fresh", freshRole) &&
                  lktest::RegisterHelper("stamp-shutdown", shutdownRole);

class Actions : public lttest::ProcTest {
 protected:
  Actions() : ProcTest("stamp") {}
  lktest::HelperProc& start(const std::string& role, std::vector<std::string> env = {}) {
    return StartWith(role, std::move(env));
  }
};

TEST_F(Actions, StartupRemovesTheOldTableAndInstallsAFreshOne) {
  struct Case {
    const char* enha;
    const char* expected;
  };
  // The fresh table: no entries, change count 1 (its installation), the
  // backup switch as the installation set it unless HPSOM runs the table.
  for (const Case& c : {Case{"none", "after entries 0 cc 1 backupoff 0 sleeps 1"},
                        Case{"", "after entries 0 cc 1 backupoff 0 sleeps 1"},
                        Case{"HA-HPSOM-1", "after entries 0 cc 1 backupoff 1 sleeps 1"}}) {
    lktest::HelperProc& ch = start("stamp-startup", {std::string("LK_ENHA=") + c.enha});
    std::string line = ch.ReadLine();
    EXPECT_EQ(line.substr(0, line.find(" rc ")), "before entries 1 cc 2 backupoff 0") << c.enha;
    EXPECT_NE(line.find("rc 0 " + std::string(c.expected)), std::string::npos) << c.enha << ": " << line;
    EXPECT_EQ(ch.Wait(), 0);
  }
}

// The flag lines of the start-up action: "EnqIsEnserver" when it starts and
// again after the installation, and in the enqueue server the line of the
// replication flag. A process that is not the server installs the table
// anew in between; the installation reads the flag too.
TEST_F(Actions, StartupTracesTheEnqueueServerFlags) {
  const std::string head = "rc 0 Enqueue: EnqMemStartupAction|EnqIsEnserver ";
  struct Case {
    const char* role;
    std::string begins, ends;
  } cases[] = {
      {"0", head + "0|Enqueue: ShmCleanup( SHM_ENQ_TABLE_KEY )|EnqIsEnserver 0|", "|EnqIsEnserver 0|EnqMemStartupAction done"},
      {"1", head + "1|EnqIsEnserver 1|EnqIsEnserverWithReplication 0|EnqMemStartupAction done", ""},
      {"2",
       head + "1|EnqIsEnserver 1|EnqIsEnserverWithReplication 1|enque/backup_file disabled in enserver environment|"
              "EnqMemStartupAction done",
       ""},
  };
  for (const Case& c : cases) {
    lktest::HelperProc& ch = start("stamp-startup-trace", {std::string("LK_ROLE=") + c.role, "LK_TRACE=" + dir_ + "/trc"});
    std::string line = ch.ReadLine();
    EXPECT_EQ(line.substr(0, c.begins.size()), c.begins) << c.role << ": " << line;
    if (!c.ends.empty()) {
      ASSERT_GE(line.size(), c.ends.size()) << line;
      EXPECT_EQ(line.substr(line.size() - c.ends.size()), c.ends) << c.role << ": " << line;
    } else {
      EXPECT_EQ(line, c.begins) << c.role;
    }
    EXPECT_EQ(ch.Wait(), 0);
  }
}

TEST_F(Actions, StartupDiscardsATableLeftBehind) {
  lktest::HelperProc& leaver = start("stamp-leaver");
  EXPECT_EQ(leaver.ReadLine(), "ready entries 1 cc 2 backupoff 0");
  leaver.Kill();
  leaver.Wait();
  lktest::HelperProc& fresh = start("stamp-fresh");
  EXPECT_EQ(fresh.ReadLine(), "rc 0 entries 0 cc 1 backupoff 0");
  EXPECT_EQ(fresh.Wait(), 0);
}

TEST_F(Actions, ShutdownRemovesTheSegmentAndTheNextOperationInstallsAnew) {
  lktest::HelperProc& ch = start("stamp-shutdown");
  EXPECT_EQ(ch.ReadLine(), "rc 0 attach " + std::to_string(SHM_NOT_EXIST) + " again 0 entries 0 cc 1 backupoff 0");
  EXPECT_EQ(ch.Wait(), 0);
}

}  // namespace
