// Time of day, whole-second sleeps and local time that stays continuous when
// the clocks are put back from daylight-saving to standard time.
//
// The switch window: for a time t near a switch from daylight to standard
// time, the search finds the first standard second s and the shift d; the
// window [s - d, s + d) holds the two real hours that show the repeated hour.
// With continuity on, NtLocaltime shows them as the last daylight hour at half
// speed, so the local clock never steps back.
#include <errno.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "os/ntport.h"
#include "os/osint.h"
#include "text/u16wrap.h"

namespace {

const int64_t kTwoHours = 7200;

// Continuity setting and mode in force: 0 not read, 1 on, 2 off.
int gContSetting = 0;
int gModeInForce = 0;
NtParamHookFn gParamHook = nullptr;

// Kept windows of NtLocaltime and of mktime_cont.
int64_t gWinStart = 0, gWinEnd = 0;
int64_t gMkStart = 0, gMkEnd = 0;

struct tm gLocalResult;
ORV_UTF16 gCtimeResult[26];

bool plainLocal(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

bool isDst(const struct tm& tm) { return tm.tm_isdst > 0; }

// Is t daylight time? -1 when localtime fails.
int dstAt(int64_t t) {
  struct tm tm;
  if (!plainLocal(t, &tm)) return -1;
  return isDst(tm) ? 1 : 0;
}

// The shift of a switch whose clock readings differ by other than whole
// hours: from the daylight time `dl`, find the first standard second s and
// the time at which the standard clock shows the last daylight reading again.
int64_t oddShift(int64_t dl, bool* failed) {
  int64_t s = dl;
  while (dstAt(s) == 1) s += 60;
  s -= 60;
  while (dstAt(s) == 1) s += 1;
  if (dstAt(s) < 0) { *failed = true; return 0; }
  int64_t last = s - 1;
  struct tm L, cur;
  if (!plainLocal(last, &L)) { *failed = true; return 0; }
  int64_t v = s;
  for (;;) {
    if (!plainLocal(v, &cur)) { *failed = true; return 0; }
    if (cur.tm_hour == L.tm_hour && cur.tm_min == L.tm_min) break;
    v += 60;
  }
  v -= 60;
  for (;;) {
    if (!plainLocal(v, &cur)) { *failed = true; return 0; }
    if (cur.tm_hour == L.tm_hour && cur.tm_min == L.tm_min && cur.tm_sec == L.tm_sec) break;
    v += 1;
  }
  return v - last;
}

// The first standard second of the switch near t with shift d.
int64_t firstStandardSecond(int64_t t, int64_t d, bool tIsDst) {
  int64_t w = t - (t % d);
  if (dstAt(w) == 0 && dstAt(w - 1) == 1) return w;
  if (dstAt(w + d) == 0 && dstAt(w + d - 1) == 1) return w + d;
  int64_t v = tIsDst ? t + d : t;
  while (dstAt(v) == 0) v -= 60;
  v += 60;
  while (dstAt(v) == 0) v -= 1;
  return v + 1;
}

// The window search: 1 with [start, end), 0 none, -1 failure.
int findWindow(int64_t t, int64_t* start, int64_t* end) {
  if (t <= kTwoHours || t > static_cast<int64_t>(LLONG_MAX) - kTwoHours) return 0;
  struct tm A, B;
  if (!plainLocal(t, &A)) return -1;
  int64_t u = isDst(A) ? t + kTwoHours : t - kTwoHours;
  if (!plainLocal(u, &B)) return -1;
  if (isDst(A) == isDst(B)) return 0;

  int64_t d;
  if (A.tm_min == B.tm_min) {
    int x = isDst(A) ? A.tm_hour : B.tm_hour;
    int y = isDst(A) ? B.tm_hour : A.tm_hour;
    d = (x > y) ? static_cast<int64_t>(x - y - 22) * 3600 : static_cast<int64_t>(x - y + 2) * 3600;
  } else {
    bool failed = false;
    d = oddShift(isDst(A) ? t : u, &failed);
    if (failed) return -1;
  }
  if (d <= 0) return 0;

  struct tm P, Q;
  if (!plainLocal(t - d, &P) || !plainLocal(t + d, &Q)) return -1;
  bool pSame = P.tm_hour == A.tm_hour && P.tm_min == A.tm_min;
  bool qSame = Q.tm_hour == A.tm_hour && Q.tm_min == A.tm_min;
  if (!pSame && !qSame) return 0;

  int64_t s = firstStandardSecond(t, d, isDst(A));
  *start = s - d;
  *end = s + d;
  return 1;
}

int readSetting() {
  if (gContSetting != 0) return gContSetting;
  int setting = 1;
  if (gParamHook) {
    const ORV_UTF16* v = gParamHook(u"zdate/DSTswitch_contloctime");
    if (v && osint::U16Equal(v, u"off")) setting = 2;
  }
  gContSetting = setting;
  return setting;
}

// The conversion of t inside [start, end) by the mode in force.
struct tm* convertInWindow(int64_t t, int64_t start, struct tm* out) {
  if (gModeInForce == 0) gModeInForce = readSetting();
  int64_t shown = (gModeInForce == 1) ? start + (t - start) / 2 : t;
  return plainLocal(shown, out) ? out : nullptr;
}

// "Www Mmm dd hh:mm:ss yyyy\n" (the day with a leading zero, unlike asctime).
void formatCtime(const struct tm& tm, ORV_UTF16* out) { TimeTextU16(out, 26, "%a %b %d %H:%M:%S %Y\n", &tm); }

}  // namespace

int NtGettimeofday(NtTimeval* tv, NtTimezone* tz) {
  if (tv) {
    int64_t us = osint::RealtimeUs();
    int64_t sec = us / 1000000;
    tv->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
    tv->tv_usec = static_cast<int32_t>(((us % 1000000) / 1000) * 1000);
  }
  if (tz) {
    // The zone is read once per process, as the system's zone record is.
    static bool read = false;
    static NtTimezone zone;
    if (!read) {
      tzset();
      zone.tz_minuteswest = static_cast<int32_t>(timezone / 60);
      zone.tz_dsttime = daylight ? -60 : 0;
      read = true;
    }
    *tz = zone;
  }
  return 0;
}

int NtSleep(uint32_t seconds) {
  const int64_t total = static_cast<int64_t>(seconds) * 1000;
  const int64_t startMs = OsMonotonicMs();
  int64_t remaining = total;
  for (;;) {
    int64_t left = 0;
    if (osint::SleepNs(remaining * 1000000, &left) != EINTR) return 0;
    // Woken early: sleep on for what is left of the whole time.
    int64_t elapsed = OsMonotonicMs() - startMs;
    if (elapsed > total) return NT_WAIT_TIMEOUT;
    remaining = total - elapsed;
  }
}

struct tm* NtLocaltime(const time_t* tp) {
  if (!tp) return nullptr;
  int64_t t = *tp;
  if (!(t >= gWinStart && t < gWinEnd)) {
    int64_t start, end;
    int rc = findWindow(t, &start, &end);
    if (rc < 0) {
      errno = ERANGE;
      return nullptr;
    }
    if (rc == 0) {
      gModeInForce = readSetting();
      return plainLocal(t, &gLocalResult) ? &gLocalResult : nullptr;
    }
    gWinStart = start;
    gWinEnd = end;
  }
  return convertInWindow(t, gWinStart, &gLocalResult);
}

struct tm* NtLocaltimeR(const time_t* tp, struct tm* out) {
  if (!tp || !out) return nullptr;
  int64_t t = *tp, start, end;
  int rc = findWindow(t, &start, &end);
  if (rc < 0) {
    errno = ERANGE;
    return nullptr;
  }
  if (rc == 0) {
    gModeInForce = readSetting();
    return plainLocal(t, out) ? out : nullptr;
  }
  return convertInWindow(t, start, out);
}

time_t mktime_cont(struct tm* tm) {
  if (!tm) return 0;
  struct tm copy = *tm;
  time_t t = mktime(tm);
  int64_t tt = t;
  if (!(tt >= gMkStart && tt < gMkEnd)) {
    int64_t start, end;
    int rc = findWindow(tt, &start, &end);
    if (rc < 0) {
      fputs("mktime_cont: got NULL from localtime(&t)\n", stderr);
      fflush(stderr);
      return 0;
    }
    if (rc == 0) {
      gModeInForce = readSetting();
      return t;
    }
    gMkStart = start;
    gMkEnd = end;
  }
  // Inside a window the clock reading is taken as daylight time.
  struct tm again = copy;
  time_t t2 = mktime(&again);
  if (again.tm_isdst != 1) {
    again = copy;
    again.tm_isdst = 1;
    t2 = mktime(&again);
  }
  if (gModeInForce == 0) gModeInForce = readSetting();
  if (gModeInForce == 1) return static_cast<time_t>(2 * static_cast<int64_t>(t2) - gMkStart);
  return t2;
}

ORV_UTF16* NtCtime(const time_t* t) {
  struct tm* tm = NtLocaltime(t);
  if (!tm) return nullptr;
  formatCtime(*tm, gCtimeResult);
  return gCtimeResult;
}

ORV_UTF16* NtCtimeR(const time_t* t, ORV_UTF16* buf) {
  struct tm tm;
  if (!buf || !NtLocaltimeR(t, &tm)) return nullptr;
  formatCtime(tm, buf);
  return buf;
}

struct tm* NtLocaltimeCopy(const time_t* t, struct tm* out) {
  if (!t || !out) return nullptr;
  return localtime_r(t, out);
}

int NtIsDst(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_isdst;
}

int NtInDstSwitch(time_t t) {
  int64_t start, end;
  return findWindow(t, &start, &end);
}

int NtDstContMode(void) { return readSetting(); }

int NtDstContSetValue(const ORV_UTF16* /*name*/, const ORV_UTF16* value) {
  if (!value || osint::U16Equal(value, u"on")) {
    gContSetting = 1;
    return 0;
  }
  if (osint::U16Equal(value, u"off")) {
    gContSetting = 2;
    return 0;
  }
  return 1;
}

void NtSetParamHook(NtParamHookFn hook) { gParamHook = hook; }

int NtTimeInit(void) { return 0; }
int NtTimeExit(void) { return 0; }
