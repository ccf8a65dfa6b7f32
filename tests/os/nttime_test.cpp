// Local time across the switch back from daylight-saving time, the time of
// day and the whole-second sleep.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "os/ntport.h"
#include "osfake.h"

namespace {

// Runs the test under TZ=Europe/Berlin and restores the zone after.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    NtDstContSetValue(nullptr, u"on");
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    NtDstContSetValue(nullptr, u"on");
  }

  // 2023-10-29 01:00:00 UTC: 03:00 CEST becomes 02:00 CET.
  static time_t autumnSwitch() {
    struct tm u = {};
    u.tm_year = 123;
    u.tm_mon = 9;
    u.tm_mday = 29;
    u.tm_hour = 1;
    return timegm(&u);
  }
  // 2023-03-26 01:00:00 UTC: 02:00 CET becomes 03:00 CEST.
  static time_t springSwitch() {
    struct tm u = {};
    u.tm_year = 123;
    u.tm_mon = 2;
    u.tm_mday = 26;
    u.tm_hour = 1;
    return timegm(&u);
  }

  static std::string shown(const struct tm* tm) {
    if (!tm) return "null";
    char buf[64];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d dst=%d", tm->tm_hour, tm->tm_min, tm->tm_sec,
             tm->tm_isdst > 0 ? 1 : 0);
    return buf;
  }

  // A reading that compares in time order within one day around the switch.
  static long long key(const struct tm* tm) {
    return ((static_cast<long long>(tm->tm_yday) * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
  }

  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(BerlinTime, RepeatedHourRunsAtHalfSpeedAsDaylightTime) {
  const time_t s = autumnSwitch();
  struct Case {
    long offset;  // seconds from the first standard second
    const char* expected;
  } cases[] = {
      {-7200, "01:00:00 dst=1"},  // before the window: plain
      {-3601, "01:59:59 dst=1"},  // one second before the window
      {-3600, "02:00:00 dst=1"},  // window start
      {-1800, "02:15:00 dst=1"},
      {0, "02:30:00 dst=1"},      // real 02:00 CET shows the middle of the hour
      {1800, "02:45:00 dst=1"},
      {3599, "02:59:59 dst=1"},   // last second of the window
      {3600, "03:00:00 dst=0"},   // window end: standard time goes on
      {7200, "04:00:00 dst=0"},
  };
  for (const Case& c : cases) {
    time_t t = s + c.offset;
    EXPECT_EQ(shown(NtLocaltime(&t)), c.expected) << "offset " << c.offset;
    struct tm r;
    EXPECT_EQ(shown(NtLocaltimeR(&t, &r)), c.expected) << "reentrant, offset " << c.offset;
  }
}

TEST_F(BerlinTime, SampledAcrossTheSwitchNeverRunsBackwards) {
  const time_t s = autumnSwitch();
  long long last = -1;
  for (time_t t = s - 3 * 3600; t <= s + 3 * 3600; t += 7) {
    struct tm* tm = NtLocaltime(&t);
    ASSERT_NE(tm, nullptr);
    long long k = key(tm);
    ASSERT_GE(k, last) << "at " << (t - s) << " s: " << shown(tm);
    last = k;
  }
}

TEST_F(BerlinTime, SettingOffShowsTheRepeatedHourTwice) {
  ASSERT_EQ(NtDstContSetValue(nullptr, u"off"), 0);
  EXPECT_EQ(NtDstContMode(), 2);
  const time_t s = autumnSwitch();
  time_t far = s - 86400;  // outside every window: the mode in force follows the setting
  ASSERT_NE(NtLocaltime(&far), nullptr);
  time_t before = s - 1, after = s;
  EXPECT_EQ(shown(NtLocaltime(&before)), "02:59:59 dst=1");
  EXPECT_EQ(shown(NtLocaltime(&after)), "02:00:00 dst=0");
}

TEST_F(BerlinTime, SwitchIntoDaylightTimeAndEarlyTimesConvertPlainly) {
  const time_t spring = springSwitch();
  for (long offset : {-3600L, -1L, 0L, 1800L, 7199L}) {
    time_t t = spring + offset;
    EXPECT_EQ(NtInDstSwitch(t), 0) << offset;
    struct tm plain;
    localtime_r(&t, &plain);
    EXPECT_EQ(shown(NtLocaltime(&t)), shown(&plain)) << offset;
  }
  EXPECT_EQ(NtInDstSwitch(7200), 0);
  EXPECT_EQ(NtInDstSwitch(autumnSwitch()), 1);
  EXPECT_EQ(NtInDstSwitch(autumnSwitch() - 3601), 0);
}

TEST_F(BerlinTime, MktimeContIsTheInverseInTheRepeatedHour) {
  const time_t s = autumnSwitch();
  for (long offset : {-3600L, -1200L, 0L, 2400L, 3598L}) {
    time_t t = s + offset;
    struct tm shownTm = *NtLocaltime(&t);
    shownTm.tm_isdst = -1;
    time_t back = mktime_cont(&shownTm);
    // Half speed: a shown second covers two real ones.
    EXPECT_LE(back, t) << offset;
    EXPECT_GE(back, t - 1) << offset;
  }
  struct tm outside = {};
  outside.tm_year = 123;
  outside.tm_mon = 6;
  outside.tm_mday = 1;
  outside.tm_hour = 12;
  outside.tm_isdst = -1;
  struct tm copy = outside;
  EXPECT_EQ(mktime_cont(&outside), mktime(&copy));
}

TEST_F(BerlinTime, CtimeGivesTheFixedLayout) {
  const time_t s = autumnSwitch();
  time_t t = s;
  ORV_UTF16* text = NtCtime(&t);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"Sun Oct 29 02:30:00 2023\n");
  ORV_UTF16 buf[26];
  ASSERT_EQ(NtCtimeR(&t, buf), buf);
  EXPECT_EQ(std::u16string(buf), u"Sun Oct 29 02:30:00 2023\n");
}

TEST(NtDstCont, SetValueAcceptsOnlyTheExactWords) {
  struct Case {
    const char16_t* value;
    int rc;
    int mode;
  } cases[] = {
      {u"off", 0, 2}, {u"On", 1, 2}, {u"OFF", 1, 2}, {u"on", 0, 1}, {nullptr, 0, 1}, {u"", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NtDstContSetValue(u"ignored", c.value), c.rc);
    EXPECT_EQ(NtDstContMode(), c.mode);
  }
}

TEST(NtDstCont, ParameterHookIsAskedOnFirstUse) {
  // A fresh process: the setting is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NtSetParamHook([](const ORV_UTF16* name) -> const ORV_UTF16* {
          return std::u16string(name) == u"zdate/DSTswitch_contloctime" ? u"off" : nullptr;
        });
        _exit(NtDstContMode() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NtGettimeofday, MillisecondResolutionAndZone) {
  osfake::Scope fake;
  osfake::state().realNs = INT64_C(1700000000123456789);
  NtTimeval tv;
  NtTimezone tz;
  EXPECT_EQ(NtGettimeofday(&tv, &tz), 0);
  EXPECT_EQ(tv.tv_sec, 1700000000);
  EXPECT_EQ(tv.tv_usec, 123000);
}

TEST(NtSleep, WakeUpsSleepOnUntilTheTimeHasPassed) {
  osfake::Scope fake;
  const int64_t start = osfake::state().monoNs;
  osfake::state().wakeAtMonoNs = {start + INT64_C(3000000000), start + INT64_C(5000000000)};
  EXPECT_EQ(NtSleep(10), 0);
  EXPECT_EQ(osfake::state().wakeups, 2);
  EXPECT_EQ(osfake::state().monoNs - start, INT64_C(10000000000));
}

// Both sleeps measure the time slept on the monotonic clock: a wake-up after
// the full time reports the time-out, a step of the wall clock at a wake-up
// changes nothing.
TEST(NtSleep, WakeUpAfterTheFullTimeReportsTimeoutAWallClockStepDoesNot) {
  const int64_t kS = INT64_C(1000000000);
  struct Case {
    const char* what;
    bool alertable;  // NTSleepAlertable(1000 ms) woken at 0.4 s, else NtSleep(10 s) woken at 1 s
    int64_t realJumpNs, lateNs;
    uint32_t rc;
    int64_t sleptNs;  // monotonic time from the start to the end
  } cases[] = {
      {"woken 20 s late", false, 0, 20 * kS, NT_WAIT_TIMEOUT, 21 * kS},
      {"wall clock 20 s on", false, 20 * kS, 0, 0, 10 * kS},
      {"wall clock 20 s back", false, -20 * kS, 0, 0, 10 * kS},
      {"alertable, woken 2 s late", true, 0, 2 * kS, NT_WAIT_TIMEOUT, 2 * kS + kS * 4 / 10},
      {"alertable, wall clock 2 s on", true, 2 * kS, 0, 0, kS},
      {"alertable, wall clock 2 s back", true, -2 * kS, 0, 0, kS},
  };
  for (const Case& c : cases) {
    osfake::Scope fake;
    const int64_t start = osfake::state().monoNs;
    osfake::state().wakeAtMonoNs = {start + (c.alertable ? kS * 4 / 10 : kS)};
    osfake::state().realJumpAtWakeNs = c.realJumpNs;
    osfake::state().lateWakeNs = c.lateNs;
    uint32_t rc = c.alertable ? NTSleepAlertable(1000) : static_cast<uint32_t>(NtSleep(10));
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(osfake::state().monoNs - start, c.sleptNs) << c.what;
  }
}

}  // namespace
