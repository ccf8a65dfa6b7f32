// The statistics report "ENQSTAT": written after the 10th, 110th, 1110th ...
// counted event of a process, with every figure of the header; a report made
// inside a table frame is written only after the semaphore is released, with
// the figures of the moment it was asked for. The reset, the copy into the
// request's statistics record and the performance table lines.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "adm_fixture.h"
#include "enqdef/extform.h"
#include "os/sem.h"
#include "support/helper.h"
#include "support/ipc_system.h"
#include "support/frame_steps.h"

namespace {

using admtest::AdmTable;
using admtest::Lines;
using admtest::ReadFile;

class Stat : public AdmTable {
 protected:
  std::string file() const { return dir_ + "/ENQSTAT"; }
  bool fileExists() const { return access(file().c_str(), F_OK) == 0; }
};

// ---- the counted events of a fresh process ---------------------------------------

// Helper role: runs counted events in a fresh process (the report threshold
// belongs to the process) on a table of the fixture's own, and notes after
// which events the report appeared in the file of its argument.
class CountedEventsRole : public Stat {
 public:
  void TestBody() override {}
  void Run(const std::string& out) {
    std::string seen;
    EnqGlobalRequest req{};
    for (int i = 1; i <= 11200; i++) {
      ASSERT_EQ(EnqMemGetStamp(&req), 0);  // one counted event: a stamp request
      if (fileExists()) {
        seen += std::to_string(i) + " ";
        unlink(file().c_str());
      }
    }
    FILE* f = fopen(out.c_str(), "w");
    fputs(seen.c_str(), f);
    fclose(f);
  }
  static int Role(const lktest::HelperArgs& args) {
    if (args.size() != 1) return 2;
    CountedEventsRole r;
    r.SetUp();
    if (!HasFailure()) r.Run(args[0]);
    r.TearDown();
    return HasFailure() ? 1 : 0;
  }
};
bool statRoleRegistered = lktest::RegisterHelper("stat-counted-events", CountedEventsRole::Role);

TEST_F(Stat, CountedEventsWriteTheReport) {
  std::string out = dir_ + "/events";
  lktest::HelperOptions opt;
  opt.args = {out};
  ASSERT_EQ(lktest::RunHelper("stat-counted-events", opt), 0);
  EXPECT_EQ(ReadFile(out), "10 110 1110 11110 ");
}

// ---- the figures ---------------------------------------------------------------------

TEST_F(Stat, ReportHoldsEveryFigure) {
  // Every figure a distinct number of the test's own.
  uint32_t* counters[] = {&adm()->CntEnq,   &adm()->CntEnqFail, &adm()->CntEnqFailOwn, &adm()->CntDelOpt,
                          &adm()->CntConvOpt, &adm()->CntEnqError, &adm()->CntDeq, &adm()->CntDeqError,
                          &adm()->CntDeqAll, &adm()->CntClnUp,   &adm()->CntPerm,     &adm()->CntInfo,
                          &adm()->CntInfoRec, &adm()->CntComp,   &adm()->CntVefy,     &adm()->CntWrite,
                          &adm()->CntBckWr, &adm()->CntStamp};
  for (size_t i = 0; i < std::size(counters); i++) *counters[i] = uint32_t(1000 + i);
  adm()->CntVBDone = 77;  // not in the report
  adm()->PeakUser = 31, adm()->ActUser = 21, adm()->PeakArg = 32, adm()->ActArg = 22;
  adm()->PeakEntry = 33, adm()->ActEntry = 23, adm()->PeakUsVB = 34, adm()->ActUsVB = 24;
  adm()->T_Lock_Sum = 2500000, adm()->T_Lock_Sum_1000s = 3;      // 3002.5 s
  adm()->T_WaitLock_Sum = 999999999, adm()->T_WaitLock_Sum_1000s = 0;
  adm()->T_Total_Sum = 17, adm()->T_Total_Sum_1000s = 1;

  ASSERT_EQ(EnqStatistics(nullptr), 0);
  EXPECT_EQ(EnqRequestCounter(), 0);
  std::vector<std::string> lines = Lines(ReadFile(file()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Enqueue Statistics at ", 0), 0u);
  EXPECT_EQ(lines[0].size(), std::string("Enqueue Statistics at 2026/12/12 22:39:17").size()) << lines[0];
  auto n = [](uint32_t v) { return std::to_string(v); };
  std::vector<std::string> want = {
      "",
      "Enqueue Requests.....: 1000", "   Rejects...........: 1001", "   RejectsOwn........: 1002",
      "   DeleteForeignOpt..: 1003", "   ConvertOptToExcl..: 1004", "   Errors............: 1005",
      "Dequeue Requests.....: 1006", "   Errors............: 1007", "DequeueAll Requests..: 1008",
      "CleanUp Requests.....: 1009", "Backup Requests......: 1010", "Reporting Requests...: 1011",
      "   Selected Records..: 1012", "Compress Requests....: 1013", "Verify Requests......: 1014",
      "Writes to File.......: 1015", "   Backup............: 1016", "Get Stamp............: 1017",
      "Owner Names..........: " + n(adm()->MaxUsers), "   Peak Util.........: 31", "   Actual Util.......: 21",
      "Granule Arguments....: " + n(adm()->MaxArgs), "   Peak Util.........: 32", "   Actual Util.......: 22",
      "Granule Entries......: " + n(adm()->MaxEntries), "   Peak Util.........: 33", "   Actual Util.......: 23",
      "Update Queue Peak....: 34", "   Actual ...........: 24",
      "",
      "Total Lock Time......: 3002.500000s total",
      "Total Lock Wait Time.: 999.999999s total",
      "Total Server Time....: 1000.000017s total",
      ""};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
}

TEST_F(Stat, ASecondReportReplacesTheFirstAndAStreamGetsItToo) {
  adm()->CntEnq = 5;
  ASSERT_EQ(EnqStatistics(nullptr), 0);
  adm()->CntEnq = 6;
  ASSERT_EQ(EnqStatistics(nullptr), 0);
  std::string text = ReadFile(file());
  EXPECT_EQ(text.find("Enqueue Statistics at "), text.rfind("Enqueue Statistics at "));
  EXPECT_NE(text.find("Enqueue Requests.....: 6\n"), std::string::npos);

  std::string other = dir_ + "/stream";
  FILE* f = fopen(other.c_str(), "w");
  ASSERT_EQ(EnqStatistics(f), 0);
  fclose(f);
  EXPECT_NE(ReadFile(other).find("Enqueue Requests.....: 6\n"), std::string::npos);
}

// The report is written over the former text of the file: whatever stood
// there, longer or shorter, the file ends holding the report alone.
TEST_F(Stat, TheReportReplacesAFormerTextOfAnyLength) {
  adm()->CntEnq = 7;
  std::string other = dir_ + "/stream";
  FILE* s = fopen(other.c_str(), "w");
  ASSERT_EQ(EnqStatistics(s), 0);
  fclose(s);
  const std::string report = ReadFile(other);
  ASSERT_FALSE(report.empty());
  for (size_t former : {size_t(0), size_t(10), report.size(), report.size() + 1, size_t(100000)}) {
    SCOPED_TRACE(former);
    FILE* f = fopen(file().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(former, 'x').c_str(), f);
    fclose(f);
    ASSERT_EQ(EnqStatistics(nullptr), 0);
    // The first line carries the time of its report.
    const std::string text = ReadFile(file());
    EXPECT_EQ(text.rfind("Enqueue Statistics at ", 0), 0u);
    EXPECT_EQ(text.substr(text.find('\n')), report.substr(report.find('\n')));
  }
}

TEST_F(Stat, AFileThatCannotBeOpenedIsSkipped) {
  admtest::Params()[u"enque/statistics_file"] = U16(dir_ + "/no/such/dir/ENQSTAT");
  EnqStatisticsForget();
  for (int i = 0; i < 3; i++) EnqCountRequest();
  EXPECT_EQ(EnqStatistics(nullptr), 0);
  EXPECT_EQ(EnqRequestCounter(), 0);
}

// ---- the report and the table semaphore -------------------------------------------

class StatSem : public Stat {
 protected:
  void SetUp() override {
    Stat::SetUp();
    adm()->NoSemaphore = 0;
    ASSERT_EQ(SemInit(EnqSemKey, -1), 0);
  }
  lktest::IpcSystem sys_;
};

TEST_F(StatSem, ReportInsideTheFrameIsWrittenAfterTheRelease) {
  adm()->CntEnq = 41;
  ASSERT_EQ(lktest::FrameBegin(), 0);
  ASSERT_TRUE(EnqFrameHeld());
  ASSERT_EQ(EnqStatistics(nullptr), 0);
  EXPECT_FALSE(fileExists()) << "written while the table semaphore was held";
  adm()->CntEnq = 42;  // after the report was asked for
  ASSERT_EQ(lktest::FrameEnd(), 0);
  ASSERT_TRUE(fileExists());
  EXPECT_NE(ReadFile(file()).find("Enqueue Requests.....: 41\n"), std::string::npos);
  // The semaphore is free again.
  ASSERT_EQ(SemRq(EnqSemKey, 1, 0), 0);
  SemRel(EnqSemKey, 1);
}

TEST_F(StatSem, ReportOutsideTheFrameTakesTheSemaphoreOnlyForItsFigures) {
  adm()->CntEnq = 7;
  ASSERT_EQ(EnqStatistics(nullptr), 0);
  EXPECT_NE(ReadFile(file()).find("Enqueue Requests.....: 7\n"), std::string::npos);
  EXPECT_FALSE(EnqFrameHeld());
  ASSERT_EQ(SemRq(EnqSemKey, 1, 0), 0);
  SemRel(EnqSemKey, 1);
}

// The semaphore is held per thread: a report asked for on another thread
// while this one is inside the frame (an exit handler beside a thread of a
// JVM still inside a call) is not taken for nested in that frame. It waits
// for the release and reports the figures of then.
TEST_F(StatSem, ReportOnAnotherThreadWaitsForTheFrame) {
  adm()->CntEnq = 41;
  ASSERT_EQ(lktest::FrameBegin(), 0);
  bool heldThere = true;
  int rc = -1;
  std::thread other([&] {
    heldThere = EnqFrameHeld();
    rc = EnqStatistics(nullptr);
  });
  // Time for the other thread to reach the semaphore: a report taken for
  // nested would read 41 at once and be written at the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  adm()->CntEnq = 42;
  ASSERT_EQ(lktest::FrameEnd(), 0);
  other.join();
  EXPECT_FALSE(heldThere);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(fileExists());
  EXPECT_NE(ReadFile(file()).find("Enqueue Requests.....: 42\n"), std::string::npos) << ReadFile(file());
}

// ---- reset and the statistics record ----------------------------------------------------

TEST_F(Stat, ResetKeepsTheBackupReadsAndTheThousandSecondParts) {
  for (uint32_t* c = &adm()->CntEnq; c <= &adm()->CntStamp; c++) *c = 9;
  adm()->ActUser = 3, adm()->PeakUser = 8, adm()->ActArg = 4, adm()->PeakArg = 9;
  adm()->ActEntry = 5, adm()->PeakEntry = 10, adm()->ActUsVB = 1, adm()->PeakUsVB = 6;
  adm()->T_Lock_Sum = 123, adm()->T_Lock_Sum_1000s = 2;
  adm()->T_WaitLock_Sum = 456, adm()->T_WaitLock_Sum_1000s = 3;
  adm()->T_Total_Sum = 789, adm()->T_Total_Sum_1000s = 4;
  ASSERT_EQ(EnqResetStatistics(), 0);
  for (uint32_t* c = &adm()->CntEnq; c <= &adm()->CntStamp; c++)
    EXPECT_EQ(*c, c == &adm()->CntBckRd ? 9u : 0u) << "counter at offset " << (c - &adm()->CntEnq);
  EXPECT_EQ(adm()->PeakUser, 3u);
  EXPECT_EQ(adm()->PeakArg, 4u);
  EXPECT_EQ(adm()->PeakEntry, 5u);
  EXPECT_EQ(adm()->PeakUsVB, 1u);
  EXPECT_EQ(adm()->T_Lock_Sum, 0u);
  EXPECT_EQ(adm()->T_WaitLock_Sum, 0u);
  EXPECT_EQ(adm()->T_Total_Sum, 0u);
  EXPECT_EQ(adm()->T_Lock_Sum_1000s, 2u);
  EXPECT_EQ(adm()->T_WaitLock_Sum_1000s, 3u);
  EXPECT_EQ(adm()->T_Total_Sum_1000s, 4u);
  ASSERT_EQ(EnqStatistics(nullptr), 0);
  std::string text = ReadFile(file());
  EXPECT_NE(text.find("Total Lock Time......: 2000.000000s total\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   Peak Util.........: 3\n   Actual Util.......: 3\n"), std::string::npos) << text;
}

TEST_F(Stat, PhaseTimesAddUpAndFiguresAreSummedWhenRead) {
  EnqGlobalStatistics st{};
  st.T_Check = 1;
  EnqPhase = EnqPhaseCounters{};
  EnqPhase.T_Check = 5;
  EnqPhase.T_Insert = 2;
  adm()->CntEnq = 12, adm()->T_Total_Sum_1000s = 3;
  EnqTracePhaseTimes(&st, 0);
  EXPECT_EQ(st.T_Check, 6u);
  EXPECT_EQ(st.T_Insert, 2u);
  EXPECT_EQ(st.MaxEntries, adm()->MaxEntries);
  // A caller's own record takes the counters and time sums at once.
  EXPECT_EQ(st.CntEnq, 12u);
  EXPECT_EQ(st.T_Total_Sum_1000s, 3u);
  // The process's record has them summed when it is read: a count after the
  // request is in them, and a second reading sums nothing again.
  const EnqGlobalStatistics saved = EnqGlobalStat;
  EnqGlobalStat = EnqGlobalStatistics{};
  EnqTracePhaseTimes(&EnqGlobalStat, 0);
  EXPECT_EQ(EnqGlobalStat.CntEnq, 0u);
  EXPECT_EQ(EnqGlobalStat.MaxEntries, adm()->MaxEntries);
  adm()->CntEnq = 13;
  EnqStatRecordFill();
  EXPECT_EQ(EnqGlobalStat.CntEnq, 13u);
  EXPECT_EQ(EnqGlobalStat.T_Total_Sum_1000s, 3u);
  adm()->CntEnq = 14;
  EnqStatRecordFill();
  EXPECT_EQ(EnqGlobalStat.CntEnq, 13u);
  EnqGlobalStat = saved;
  EnqPhase = EnqPhaseCounters{};
}

// ---- performance table lines ------------------------------------------------------------

TEST_F(Stat, PerMinuteLineRatesAndLockTimeShare) {
  EnqPerfTablesReset();
  std::string path = dir_ + "/perf";
  FILE* f = fopen(path.c_str(), "w");
  EnqPerfDiff = EnqPerfSample{};
  EnqPerfDiff.Interval = 10;
  EnqPerfDiff.CntEnq = 50;  // 300 per minute
  adm()->ActUsVB = 2;
  adm()->T_Lock_Sum = 999000000, adm()->T_Lock_Sum_1000s = 1;  // 1999 s
  EnqPrintPerfPerMinute(f);
  // 1.5 s of lock time in 10 s, across the carry of the microsecond word.
  adm()->T_Lock_Sum = 500000, adm()->T_Lock_Sum_1000s = 2;  // 2000.5 s
  EnqPrintPerfPerMinute(f);
  fclose(f);
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "  System Enqueue Performance: Operations per Minute");
  EXPECT_EQ(lines[2], std::string(107, '-'));
  std::string rates = "     300       0       0       0       0       0       0       0       0       2";
  EXPECT_EQ(lines[5].substr(8), rates + "    1999.000s/  0%");
  EXPECT_EQ(lines[6].substr(8), rates + "    2000.500s/ 15%");
}

TEST(LockTimePercent, Cases) {
  struct C {
    uint32_t us, s1000, prevUs, prev1000s;
    int32_t interval, want;
  } const cases[] = {
      {500000000, 0, 0, 0, 10, 0},            // no previous sums
      {600000000, 0, 500000000, 0, 0, 0},     // no interval
      {600000000, 0, 500000000, 0, 1000, 10}, // 100 s of 1000 s
      {100000000, 1, 900000000, 0, 100, 200}, // borrow: 200 s in 100 s
  };
  for (const C& c : cases) {
    uint32_t pu = c.prevUs, p1 = c.prev1000s;
    EXPECT_EQ(EnqLockTimePercent(c.us, c.s1000, &pu, &p1, c.interval), c.want) << c.us << " " << c.prevUs;
    EXPECT_EQ(pu, c.us);
    EXPECT_EQ(p1, c.s1000);
  }
}

}  // namespace
