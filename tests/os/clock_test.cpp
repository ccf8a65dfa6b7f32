// The performance clock, its calibration and durations, the high-resolution
// counter and the high-resolution wall clock with its (shared) time base.
//
// The clocks choose and calibrate once per process: tests that need that
// first step run in a fresh process (a death test re-running the binary).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "os/clock.h"
#include "os/ntmem.h"
#include "os/ntport.h"
#include "osfake.h"
#include "support/helper.h"
#include "support/support.h"

namespace {

using ::testing::ExitedWithCode;

// The threadsafe death-test style re-runs the test binary, so the body runs in a process whose
// clocks have not yet been chosen or calibrated.
void freshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Differences are taken modulo 2^32. For example, 0xFFFFFFF0 to 16 is 16+16 = 32, and 1 to 0 wraps
// to 0xFFFFFFFF.
TEST(PfClockDiff, WrapsAtTheClockMaximum) {
  ASSERT_EQ(PfClockMax, 0xFFFFFFFFu);
  struct Case {
    uint32_t a, b, d;
  } cases[] = {
      {0xFFFFFFF0u, 16, 32}, {5, 5, 0}, {1, 0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {100, 250, 150},
  };
  for (const Case& c : cases) EXPECT_EQ(PfClockDiff(c.a, c.b), c.d) << c.a << " -> " << c.b;
}

TEST(PfClockDiff, ExactBeforeAnyCalibration) {
  // The time-of-day clock never calibrates on its own: the maximum must
  // already be the full 32 bits, or a wrapped pair comes out 1 us too long.
  freshProcess();
  auto body = []() {
        setenv("PFCLOCK", "gettimeofday", 1);
        (void)PfClock();
        // The child reports through its exit code, and _exit skips the exit handlers of the re-run
        // binary.
        _exit(PfClockMax == 0xFFFFFFFFu && PfClockDiff(0xFFFFFFF0u, 16) == 32 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

// Only a step from above 0xF0000000 to below 0x10000000 counts as a wrap, at most one in a million
// reads. The sum of the differences is in microseconds.
TEST(PfClock, MillionReadsNeverDecreaseApartFromTheWrap) {
  uint32_t last = PfClock();
  int wraps = 0;
  uint64_t sum = 0;
  for (int i = 0; i < 1000000; ++i) {
    uint32_t now = PfClock();
    if (now < last) {
      ++wraps;
      EXPECT_GT(last, 0xF0000000u);
      EXPECT_LT(now, 0x10000000u);
    }
    sum += PfClockDiff(last, now);
    last = now;
  }
  EXPECT_LE(wraps, 1);
  EXPECT_LT(sum, UINT64_C(60000000));  // durations add up to well under a minute
}

// Only the exact lowercase "gettimeofday" selects PfGetTimeOfDay. Unset or "orv_clock" selects the
// counter silently, and any other spelling (case, trailing space) falls back to the counter with
// an error line naming the variable.
TEST(PfClock, SourceChosenFromTheEnvironment) {
  struct Case {
    const char* value;
    PfClockFunc expected;
    bool complains;
  } cases[] = {
      {nullptr, PfHiResClock, false},        {"gettimeofday", PfGetTimeOfDay, false},
      {"orv_clock", PfHiResClock, false},    {"GETTIMEOFDAY", PfHiResClock, true},
      {"orv_clock ", PfHiResClock, true},
  };
  for (const Case& c : cases) {
    if (c.value) setenv("LK_TEST_PFCLOCK", c.value, 1);
    else unsetenv("LK_TEST_PFCLOCK");
    ::testing::internal::CaptureStderr();
    PfClockFunc f = PfClockFromEnv(u"LK_TEST_PFCLOCK");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, c.expected) << (c.value ? c.value : "(unset)");
    if (c.complains)
      EXPECT_EQ(err, std::string("*** ERROR => bad LK_TEST_PFCLOCK variable >") + c.value + "<\n");
    else
      EXPECT_EQ(err, "");
  }
  unsetenv("LK_TEST_PFCLOCK");
}

TEST(PfClock, ParametersAndSmallAnswers) {
  // The raw parameters read back unchanged through PfGetClockParams, while PfGetClockInfoUs
  // returns the derived values; with divisor 3, ticks per ms is 1000/3 = 333.
  EXPECT_EQ(PfSetClockParams(25, 17), 0);
  EXPECT_EQ(PfClockTicksPerMs(), 333u);  // divisor 3
  uint32_t res = 0, ovh = 0;
  PfGetClockInfoUs(&res, &ovh);
  EXPECT_EQ(res, 3u);
  EXPECT_EQ(ovh, 2u);
  PfGetClockParams(&res, &ovh);
  EXPECT_EQ(res, 25u);
  EXPECT_EQ(ovh, 17u);
  PfSetClockParams(0, 0);
  EXPECT_EQ(PfClockTicksPerMs(), 1000u);  // divisor never below 1
  PfSetClockParams(10, 0);
  EXPECT_EQ(PfGetDefaultResolution(), 10u);
  // 2^32 microseconds is about 4294 s, so both known clock types wrap after 4294 s, and an unknown
  // type gives 0.
  EXPECT_EQ(PfClockWrapSeconds(3), 0u);
  EXPECT_EQ(PfClockWrapSeconds(PF_CLOCK_GETTIMEOFDAY), 4294u);
  EXPECT_EQ(PfClockWrapSeconds(PF_CLOCK_HIRES), 4294u);
  EXPECT_EQ(PfTimeOfDayWrapSeconds(), 4294u);
  EXPECT_EQ(PfGetHiResClockFunction(), PfHiResClock);
  EXPECT_EQ(PfClockStub(), 0);
  EXPECT_EQ(PfStatStubInt(1, 2), 0);
  EXPECT_FALSE(PfStatStubBool());
  EXPECT_EQ(PfStatStubNeg(), -1);
  EXPECT_NE(PfStatRecord(), nullptr);
  EXPECT_EQ(PfStatActive, 0);
  PfTimeval a = {10, 900000}, b = {12, 100000};
  // From 10.900000 s to 12.100000 s is 1200000 us, with the borrow across the seconds field.
  EXPECT_EQ(PfTimevalDiff(&a, &b), 1200000u);
}

TEST(PfClock, StatisticTypeAndRuntimeDelta) {
  freshProcess();
  auto body = []() {
        // Type 1 is the answer while no statistic clock has been set; setting the counter makes it
        // 2.
        bool ok = PfGetStatisticClockType() == 1;  // slot still empty
        PfSetStatisticClock(PF_CLOCK_HIRES);
        ok = ok && PfGetStatisticClockType() == 2;
        PfSetRuntimeClock(0);
        ok = ok && PfGetRuntimeClockType() == 2;
        uint32_t last = 0, d = 99;
        // The first delta call only records `last` and reports 0; the second reports the
        // wrap-aware difference since then.
        PfRuntimeClockDelta(2, &last, &d);
        ok = ok && d == 0 && last != 0;
        uint32_t before = last;
        PfRuntimeClockDelta(2, &last, &d);
        ok = ok && d == PfClockDiff(before, last);
        ok = ok && PfRuntimeClock(7) == 0;
        _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

// A counter that advances a fixed number of counts per read.
int64_t gFakeCount = 0;
int64_t gFakeStep = 0;
// Each read advances the fake counter by gFakeStep counts and reports success with 1.
int fakeReader(int64_t* count) {
  gFakeCount += gFakeStep;
  *count = gFakeCount;
  return 1;
}

// PfHiResClock is read once first so the counter's frequency is known before the reader is
// swapped.
TEST(PfClock, CalibrationMeasuresOneRead) {
  (void)PfHiResClock();  // first read done: frequency known
  NTHiResReader old = NTSetHiResReader(fakeReader);
  PfSetClock(PF_CLOCK_HIRES);
  // At the 10 MHz counter, 3 counts per read is 0.3 us.
  gFakeStep = 3;  // 0.3 us per read: 20 reads take 6 us
  EXPECT_EQ(PfClockCalibrate(), 3u);
  gFakeStep = 1000;  // 100 us per read: every pass is discarded
  EXPECT_EQ(PfClockCalibrate(), 0u);
  // Restoring the reader keeps later tests on the real counter.
  NTSetHiResReader(old);
}

// The main clock on the counter reads the counter's microseconds, from the
// real CLOCK_MONOTONIC and from a test's system-call table alike.
TEST(PfClock, HighResolutionStampIsTheCounterOverTen) {
  (void)PfHiResClock();  // first read done: frequency known
  // The 10 MHz counter over 10 gives microseconds, so both clocks must fall between the counter
  // reads taken before and after, compared wrap-aware.
  NTHiResReader old = NTSetHiResReader(NTReadQpc);
  PfSetClock(PF_CLOCK_HIRES);
  int64_t a = 0, b = 0;
  NTReadQpc(&a);
  uint32_t stamp = PfClock(), hires = PfHiResClock();
  NTReadQpc(&b);
  const uint32_t from = static_cast<uint32_t>(a / 10), to = static_cast<uint32_t>(b / 10);
  EXPECT_LE(PfClockDiff(from, stamp), PfClockDiff(from, to));
  EXPECT_LE(PfClockDiff(from, hires), PfClockDiff(from, to));
  {
    osfake::Scope fake;
    for (int64_t ns : {int64_t(0), int64_t(999), int64_t(1000), int64_t(123456789),
                       int64_t(429496729600000), int64_t(429496729699999)}) {
      osfake::state().monoNs = ns;
      uint32_t want = static_cast<uint32_t>(ns / 1000);
      EXPECT_EQ(PfClock(), want) << ns;
      EXPECT_EQ(PfHiResClock(), want) << ns;
    }
  }
  NTSetHiResReader(old);
}

TEST(NTHiRes, CounterAtTenMegahertz) {
  int64_t f = 0;
  EXPECT_EQ(NTQueryPerfFreq(&f), 1);
  EXPECT_EQ(f, 10000000);
  int64_t a = 0, b = 0;
  NTReadQpc(&a);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  NTReadQpc(&b);
  // The monotonic time in 100 ns units must lie between the two counter reads.
  int64_t mid = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  EXPECT_LE(a, mid);
  EXPECT_GE(b, mid);
  EXPECT_EQ(NTTscMonotonic(1), 1);
}

TEST(NTHiRes, WinTimerVariableChoosesThePerformanceCounter) {
  freshProcess();
  auto body = []() {
        // Setting the variable, even to an empty value, is enough. NTSetHiResReader's return value
        // shows the reader in use.
        setenv("ORV_USE_WIN_TIMER", "", 1);
        int64_t c = 0;
        NTReadHiResClock(&c);
        _exit(NTSetHiResReader(nullptr) == NTReadQpc && c > 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

// --- high-resolution wall clock -----------------------------------------------

int64_t usOf(const HrTimeval& t) { return static_cast<int64_t>(t.sec) * 1000000 + t.usec; }

// A hundred thousand reads must never decrease. Afterwards the record shows the 10 MHz base and a
// next synchronisation on a whole hour boundary later than the last read.
TEST(HrClock, PrivateRecordNeverRunsBackwards) {
  HrTimeval last = {0, 0};
  HrClockNow(&last, nullptr);
  for (int i = 0; i < 100000; ++i) {
    HrTimeval now;
    HrClockNow(&now, nullptr);
    ASSERT_GE(usOf(now), usOf(last));
    last = now;
  }
  const HrClockRecord* r = HrClockGetRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->lock, 1);
  EXPECT_EQ(r->frequency, 10000000);
  EXPECT_EQ(r->nextSync % 3600, 0);
  EXPECT_GT(r->nextSync, usOf(last) / 1000000);
}

TEST(HrClock, StepBackOfTheSystemTimeMakesItStandStill) {
  freshProcess();
  auto body = []() {
        osfake::Scope fake;
        HrTimeval t1, t2, t3, t4;
        HrClockNow(&t1, nullptr);
        osfake::advance(1000000);                    // 1 ms on both clocks
        osfake::state().realNs -= INT64_C(2000000000);  // the system time goes back 2 s
        // Synchronising with the system time 2 s behind sets a hold of about 2 s. The clock then
        // stands still through the next second (t3 == t2) and moves again only after the hold is
        // used up (t4).
        HrClockSync(0, HrClockGetRecord()->generation);
        int64_t hold = HrClockGetRecord()->hold;
        HrClockNow(&t2, nullptr);
        osfake::advance(INT64_C(1000000000));
        HrClockNow(&t3, nullptr);
        osfake::advance(INT64_C(2000000000));
        HrClockNow(&t4, nullptr);
        bool ok = usOf(t2) >= usOf(t1) && usOf(t3) == usOf(t2) && usOf(t4) > usOf(t3) &&
                  hold >= 2000000 && hold < 2100000;
        // The child can only report an exit code, so on failure the values go to stderr for the
        // log.
        if (!ok)
          fprintf(stderr, "t1 %lld t2 %lld t3 %lld t4 %lld hold %lld\n", (long long)usOf(t1),
                  (long long)usOf(t2), (long long)usOf(t3), (long long)usOf(t4), (long long)hold);
        _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

TEST(HrClock, DriftHalvesTheIntervalDownTo1800) {
  freshProcess();
  auto body = []() {
        osfake::Scope fake;
        HrClockInit();
        bool ok = HrClockGetRecord()->interval == 3600;
        // Each synchronisation that finds a 1 s drift halves the interval, from 3600 to 1800; a
        // second drift leaves it at 1800.
        for (int expected : {1800, 1800}) {
          osfake::state().realNs -= INT64_C(1000000000);
          HrClockSync(0, HrClockGetRecord()->generation);
          ok = ok && HrClockGetRecord()->interval == expected;
        }
        _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

TEST(HrClock, SetIntervalRoundsTheNextSynchronisation) {
  freshProcess();
  auto body = []() {
        osfake::Scope fake;
        const int64_t at1007 = INT64_C(1699999620);  // 2023-11-14 22:07:00 UTC
        osfake::state().realNs = at1007 * 1000000000;
        HrClockSetInterval(600);
        const HrClockRecord* r = HrClockGetRecord();
        // 1699999620 mod 600 is 420, so the next multiple of 600 is 180 s later.
        _exit(r->interval == 600 && r->nextSync == at1007 + 180 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

TEST(HrClock, DelaySpinsShortAndSleepsLong) {
  freshProcess();
  auto body = []() {
        osfake::Scope fake;
        // At 10 us per counter read, a 500 us delay spins without sleeping, while a 200000 us
        // delay is expected to sleep, its last sleep being 20 ms.
        osfake::state().monoStepPerReadNs = 10000;  // 10 us per counter read
        uint64_t spun = HrDelayUs(500);
        bool ok = spun >= 500 && osfake::state().sleeps == 0;
        uint64_t slept = HrDelayUs(200000);
        ok = ok && slept >= 200000 && osfake::state().lastSleepNs == 20000000;
        ok = ok && HrDelayUs(0) == 0;
        _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ExitedWithCode(0), "");
}

TEST(HrClock, DumpShowsTheTimeBase) {
  ::testing::internal::CaptureStdout();
  HrClockDump(stdout);
  fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* label : {"High Resolution Clock\n=====================\nTimezone  : ", "\nBase Time : ",
                            "\nBase Freq.: 10000000\n", "\nBase Clock: ", "\nCurr.Time : ", "\nNext Sync.: ",
                            "\nDiff.Time : "})
    EXPECT_NE(out.find(label), std::string::npos) << label;
  // Dates as day.month.year and the time, two places each (four for the year).
  const char* date = "[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // The current time carries six digits of microseconds after a comma; the next synchronisation
  // shows no fraction.
  EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\nCurr\\.Time : ") + date + ",[0-9]{6}\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\nNext Sync\\.: ") + date + "\n"))) << out;
}

// --- shared mode: two processes, one time base --------------------------------------

std::string sharedName() { return "T" + std::to_string(getpid()); }

// Helper role: attaches the shared record of the name in the first argument
// and writes its time base to the file in the second.
int timeBaseRole(const lktest::HelperArgs& args) {
  // Distinct exit codes separate a wrong argument count (2) from a failed base read (3).
  if (args.size() != 2) return 2;
  std::u16string wname(args[0].begin(), args[0].end());
  // The name and "42" make up the shared object "ORV_HIGH_RES_TIME_<name>_42" that the test
  // removes.
  HrClockSetShared(wname.c_str(), u"42");
  int64_t base = 0, freq = 0, counter = 0, next = 0, hold = 0;
  if (HrClockGetBase(&base, &freq, &counter, &next, &hold) != 0) return 3;
  HrTimeval now;
  HrClockNow(&now, nullptr);
  std::ofstream(args[1]) << base << " " << counter << " " << usOf(now) << "\n";
  return 0;
}
// Registered during static initialisation so a child run of this binary can find the role by name.
bool registered = lktest::RegisterHelper("hrclock-time-base", timeBaseRole);

// Runs the helper role in a process of its own; false when it failed.
bool runHelper(const std::string& name, const std::string& out) {
  lktest::HelperOptions opt;
  opt.args = {name, out};
  return lktest::RunHelper("hrclock-time-base", opt) == 0;
}

TEST(HrClockShared, TwoProcessesReadOneTimeBase) {
  std::string name = sharedName();
  std::u16string objName = u"ORV_HIGH_RES_TIME_" + std::u16string(name.begin(), name.end()) + u"_42";
  // Removing any leftover object first means the first helper creates the record and the second
  // only attaches.
  NTGuardMapRemove(objName.c_str());
  std::string dir = lktest::MakeTempDir("hrc");
  // The first process makes the record; the second attaches to it.
  ASSERT_TRUE(runHelper(name, dir + "/first"));
  ASSERT_TRUE(runHelper(name, dir + "/second"));
  int64_t base1 = 0, counter1 = 0, now1 = 0, base2 = 0, counter2 = 0, now2 = 0;
  std::ifstream(dir + "/first") >> base1 >> counter1 >> now1;
  std::ifstream(dir + "/second") >> base2 >> counter2 >> now2;
  EXPECT_NE(base1, 0);
  // Equal base and counter show that the second process read the first one's time base rather than
  // making its own.
  EXPECT_EQ(base2, base1);
  EXPECT_EQ(counter2, counter1);
  EXPECT_GE(now2, now1);
  // Removal succeeds, so the object still exists after both helpers have exited.
  EXPECT_EQ(NTGuardMapRemove(objName.c_str()), 0);
  lktest::RemoveTree(dir);
}

}  // namespace
