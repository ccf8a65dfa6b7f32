// The performance display on a table in process memory, with the clock and
// the sleep of the display replaced: each sleep advances the clock and raises
// the counters and the lock time, so that every rate, percentage and time on
// the screen and in the files is known in advance. The files lie in the
// working directory: each test runs in its own folder, in UTC.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "adm_fixture.h"
#include "capture.h"
#include "diagclock.h"
#include "support/support.h"

namespace {

using admtest::Lines;
using admtest::ReadFile;
using captest::Count;
using captest::Stdout;

const char* const kGraphFiles[] = {"ENQHISE", "ENQHISF", "ENQHISO", "ENQHISL", "ENQHISC", "ENQHISD", "ENQHISA",
                                   "ENQHISS", "ENQHISU", "ENQHISB", "ENQHISI", "ENQHISR", "ENQHISN"};

uint32_t EnqAdmin::* const kCounters[] = {
    &EnqAdmin::CntEnq, &EnqAdmin::CntEnqFail, &EnqAdmin::CntEnqFailOwn, &EnqAdmin::CntDelOpt, &EnqAdmin::CntConvOpt,
    &EnqAdmin::CntDeq, &EnqAdmin::CntDeqAll, &EnqAdmin::CntPerm, &EnqAdmin::CntVBDone, &EnqAdmin::CntBckWr,
    &EnqAdmin::CntInfo, &EnqAdmin::CntInfoRec, &EnqAdmin::CntStamp};

// The clock and the load of the display.
int64_t fakeNow = 0;
int countPerSleep = 0;      // added to each counter per sleep
uint32_t lockUsPerSleep = 0;  // added to the lock-time sum per sleep
std::vector<int> sleeps;

void FakeSleep(int seconds) {
  if (seconds == 0) return;  // the pause of EnqAddTestCounts below
  sleeps.push_back(seconds);
  fakeNow += seconds;
  if (countPerSleep != 0) EnqAddTestCounts(0, 1, countPerSleep);
  EnqAdm->T_Lock_Sum += lockUsPerSleep;
}

bool Exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// Line n (from 0) of a text; "" beyond its end.
std::string LineOf(const std::string& text, size_t n) {
  std::vector<std::string> l = Lines(text);
  return n < l.size() ? l[n] : "";
}

// The last line of `text` that starts with `head`.
std::string LineStarting(const std::string& text, const std::string& head) {
  std::string found = "<no line " + head + ">";
  for (const std::string& l : Lines(text))
    if (l.rfind(head, 0) == 0) found = l;
  return found;
}

class PerfShow : public admtest::AdmTable {
 protected:
  void SetUp() override {
    AdmTable::SetUp();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const char* tz = getenv("TZ");
    if (tz != nullptr) oldTz_ = tz, hadTz_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
    unsetenv("TERM");  // no screen clearing
    EnqTermTypeForget();
    fakeNow = 1700000000;  // 2023-11-14 22:13:20 UTC
    countPerSleep = 0;
    lockUsPerSleep = 0;
    sleeps.clear();
    EnqShowPerformanceForget();
    EnqPerfTablesReset();
  }
  void TearDown() override {
    EnqShowPerformanceForget();  // closes the files before the folder goes
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    AdmTable::TearDown();
  }
  // Every sampled counter at 100, so that the first sample is a real start.
  void Prime() {
    for (uint32_t EnqAdmin::*c : kCounters) adm()->*c = 0;
    ASSERT_EQ(EnqAddTestCounts(0, 1, 100), 0);
    sleeps.clear();
  }
  std::string Show(int interval, int samples, int detail) {
    int rc = -1;
    std::string out = Stdout([&] { return EnqShowPerformance(interval, samples, detail); }, &rc);
    EXPECT_EQ(rc, 0);
    return out;
  }

  std::string cwd_, oldTz_;
  bool hadTz_ = false;
  diagclock::DiagClock clock_{&fakeNow, FakeSleep};
};

TEST_F(PerfShow, ThreeSamplesShowRatesIdsStampLockTimeAndLog) {
  Lock("TAB", "K1", "OWNER-ONE");
  Lock("TAB", "K2", "OWNER-ONE");
  Prime();
  adm()->TabEnqId = {1700000000, 4711};
  adm()->TabReqOrd = {1700000001, 3};
  adm()->EnqStamp[0] = 1, adm()->EnqStamp[1] = 700000000, adm()->EnqStamp[2] = 5000;
  adm()->T_Lock_Sum = 2500000, adm()->T_Lock_Sum_1000s = 0;
  adm()->Logging = 1, adm()->LogMode = 2;
  std::u16string user = lktest::FieldText("MILLER", ENQ_UNAME_LN);
  memcpy(adm()->LogUname, user.data(), ENQ_UNAME_LN * 2);
  adm()->LogUname[ENQ_UNAME_LN] = 0;
  countPerSleep = 300;
  lockUsPerSleep = 1000000;  // one second of five: 20 %

  std::string out = Show(5, 3, 0);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(Count(out, "| --- Enqueue Performance -- Average Rate Ops/min ------ |\n"), 3);
  // Each screen, split at its box head.
  const std::string head = "+--------------------------------------------------------+\n"
                           "| --- Enqueue Performance -- Average Rate Ops/min ------ |\n";
  std::vector<std::string> screens;
  for (size_t at = out.find(head); at != std::string::npos;) {
    size_t next = out.find(head, at + 1);
    screens.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(screens.size(), 3u) << out;
  // First sample: every delta 0. Then 300 more per 5 s: 3600/min now, the
  // 10 s window over 2 slots, 1 min over 12, 5 min over 60, 15 min over 180.
  EXPECT_EQ(LineStarting(screens[0], "Enqueue "), "Enqueue           100      0      0      0      0      0");
  EXPECT_EQ(LineStarting(screens[1], "Enqueue "), "Enqueue           400   3600   1800    300     60     20");
  EXPECT_EQ(LineStarting(screens[2], "Enqueue "), "Enqueue           700   3600   3600    600    120     40");
  EXPECT_EQ(LineStarting(screens[2], "GetStamp"), "GetStamp          700   3600   3600    600    120     40");
  EXPECT_EQ(LineStarting(screens[2], "Read_Rec"), "Read_Rec          700   3600   3600    600    120     40");
  EXPECT_EQ(LineOf(screens[0], 3), "| Operation    Count  actual 10 sec  1 min  5 min 15 min |");
  EXPECT_EQ(LineStarting(screens[0], "EnqId:"), "EnqId:    14.11.2023 22:13:20  1700000000 / 4711");
  EXPECT_EQ(LineStarting(screens[0], "ReqOrd:"), "ReqOrd:   14.11.2023 22:13:21  1700000001 / 3");
  EXPECT_EQ(LineStarting(screens[0], "EnqStamp:"), "EnqStamp:   1 / 700000000 /      5000");
  EXPECT_EQ(LineStarting(screens[0], "Lock Time:"), "Lock Time:  2.500000s total,  0%");
  EXPECT_EQ(LineStarting(screens[1], "Lock Time:"), "Lock Time:  3.500000s total,  20%");
  EXPECT_EQ(LineStarting(screens[0], "Log:"), "Log: Enabled=1, Level=2, Username=MILLER      ");
  EXPECT_EQ(out.find("Lock Wait:"), std::string::npos);
  EXPECT_EQ(out.find("Enqueue Statistics at"), std::string::npos);

  // The fill table: head once, one line per sample with its time.
  std::string fill = ReadFile("ENQHISST");
  EXPECT_EQ(fill.rfind("\n  System Enqueue Table Fill\n" + std::string(39, '-') +
                           "\n  Time       Owners Name+Args   Entries\n" + std::string(39, '-') + "\n",
                       0),
            0u)
      << fill;
  EXPECT_NE(fill.find("22:13:20         1         2         2\n22:13:25         1         2         2\n"
                      "22:13:30         1         2         2\n"),
            std::string::npos)
      << fill;
  // The per-minute table takes the increases of the sample.
  std::string rt = ReadFile("ENQHISRT");
  EXPECT_EQ(LineStarting(rt, "22:13:25"),
            "22:13:25    3600    3600    3600    3600    3600    3600    3600    3600    3600       0       3.500s/ 20%")
      << rt;
  EXPECT_EQ(LineStarting(ReadFile("ENQHIS"), "22:13:30").substr(0, 25), "22:13:30      700/  3600 ");
  // A graph: its first line, the calibration of a quiet start, then full bars.
  std::string g = ReadFile("ENQHISE");
  EXPECT_EQ(g, "-- Enqueue Performance -- Operation Type:  Enqueue  --------------------------------\n"
               "\n-- Enqueue --      \nCalib: \"+\" = 2 Ops/min\nTime: 22:13:20\n"
               "     0 \n"
               "  3600 " + std::string(58, '+') + "\n"
               "  3600 " + std::string(58, '+') + "\n");
}

TEST_F(PerfShow, DetailAddsWaitTotalAndTheStatisticsReport) {
  Prime();
  adm()->TabEnqId = {ENQID_API_INITIAL_VALUE, ENQID_API_INITIAL_VALUE};
  adm()->TabReqOrd = {ENQID_API_INITIAL_VALUE, ENQID_API_INITIAL_VALUE};
  adm()->T_WaitLock_Sum = 1500, adm()->T_WaitLock_Sum_1000s = 2;
  adm()->T_Total_Sum = 999999999, adm()->T_Total_Sum_1000s = 0;
  struct Case {
    int detail;
    bool wait, report;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, true}}) {
    SCOPED_TRACE(c.detail);
    std::string out = Show(5, 1, c.detail);
    // An unset id shows no time texts.
    EXPECT_EQ(LineStarting(out, "EnqId:"), "EnqId:      -999 / -999");
    EXPECT_EQ(LineStarting(out, "ReqOrd:"), "ReqOrd:     -999 / -999");
    EXPECT_EQ(out.find("Enqueue Statistics at") != std::string::npos, c.report) << out;
    if (!c.wait) {
      EXPECT_EQ(out.find("Lock Wait:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(LineStarting(out, "Lock Wait:"), "Lock Wait:  2000.001500s total,  0%");
    EXPECT_EQ(LineStarting(out, "Total Time:"), "Total Time: 999.999999s total,  0%");
    EXPECT_LT(out.find("Log: Enabled="), out.find("Lock Wait:"));
  }
}

TEST_F(PerfShow, NoSamplesCreatesEveryFileAndShowsNothing) {
  std::string out = Show(0, 0, 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(EnqPerfInterval, 5);  // interval 0 samples every 5 seconds
  for (const char* f : {"ENQHIS", "ENQHISRT", "ENQHISST"}) {
    EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(ReadFile(f), "") << f;
  }
  const std::vector<std::string> types = {"Enqueue", "Rejects", "RejectsOwn", "DeleteForeignOpt", "ConvertOptToExcl",
                                          "Dequeue", "Dequeue-All", "VB-Commit", "VB-Done", "Backup-Writes",
                                          "Read", "Read-Records", "GetStamp"};
  for (size_t i = 0; i < types.size(); i++)
    EXPECT_EQ(ReadFile(kGraphFiles[i]),
              "-- Enqueue Performance -- Operation Type:  " + types[i] + "  --------------------------------\n");
}

// The files stay open after the call; a command the process starts later
// does not inherit them.
TEST_F(PerfShow, OpenFilesAreNotInheritedByCommands) {
  Show(0, 0, 0);
  std::vector<std::string> expected = {"ENQHIS", "ENQHISRT", "ENQHISST"};
  expected.insert(expected.end(), std::begin(kGraphFiles), std::end(kGraphFiles));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lktest::OpenFilesUnder(dir_), expected);
}

TEST_F(PerfShow, AQuietTableDrawsEmptyBarsAtTheSmallestUnit) {
  Prime();
  std::string out = Show(0, 2, 0);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5}));
  EXPECT_EQ(LineStarting(out, "Dequeue "), "Dequeue           100      0      0      0      0      0");
  for (const char* f : kGraphFiles) {
    std::string g = ReadFile(f);
    EXPECT_EQ(Count(g, "Calib: \"+\" = 2 Ops/min\n"), 1) << f;
    EXPECT_EQ(Count(g, "     0 \n"), 2) << f << g;
  }
}

TEST_F(PerfShow, GraphsAndFillTableCarryOverAndRingsFollowTheInterval) {
  Prime();
  countPerSleep = 60;
  // A long interval first (15 slots), then a short one (900 slots): the rings
  // must have room for the second.
  Show(60, 2, 0);
  std::string out = Show(1, 3, 0);
  // 60 more per second: 3600/min; the windows span 10, 60, 300 and 900 slots.
  EXPECT_EQ(LineStarting(out, "Enqueue "), "Enqueue           340   3600    720    120     24      8") << out;
  // The graph's count and unit went on from the first call: no new head,
  // and the fill table's head is not repeated.
  std::string g = ReadFile("ENQHISE");
  EXPECT_EQ(Count(g, "Calib:"), 0) << g;
  EXPECT_EQ(Count(ReadFile("ENQHISST"), "System Enqueue Table Fill"), 0);
  EXPECT_EQ(Lines(ReadFile("ENQHISST")).size(), 3u);
}

TEST_F(PerfShow, TestCountsRaiseEveryCounterAndPause) {
  Prime();
  ASSERT_EQ(EnqAddTestCounts(3, 0, 7), 0);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(adm()->CntEnq, 100u);
  ASSERT_EQ(EnqAddTestCounts(3, 2, 7), 0);
  EXPECT_EQ(sleeps, (std::vector<int>{3, 3}));
  for (uint32_t EnqAdmin::*c : kCounters) EXPECT_EQ(adm()->*c, 114u);
  EXPECT_EQ(adm()->CntEnqError, 0u);  // not one of the sampled counters
}

}  // namespace
