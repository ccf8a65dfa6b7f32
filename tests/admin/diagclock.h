// The time of day and the whole-second sleeps of the monitors and the
// performance display, replaced in the system-call table for the life of a
// DiagClock: time() answers *now, and a sleep of whole seconds is handed to
// the test's function and returns at once. Shorter sleeps and the other
// clocks stay real.
#pragma once

#include <time.h>

#include <cstdint>

#include "os/osseam.h"

namespace diagclock {

inline int64_t* Now = nullptr;
inline void (*OnSleep)(int seconds) = nullptr;

inline time_t fakeTime(time_t* t) {
  time_t now = time_t(*Now);
  if (t != nullptr) *t = now;
  return now;
}

inline int fakeSleep(const struct timespec* req, struct timespec* rem) {
  if (req->tv_nsec != 0) return OsSysReal()->nanosleep(req, rem);
  OnSleep(int(req->tv_sec));
  return 0;
}

// now: the clock (null: the real one); sleep: the sleeps (null: real ones).
class DiagClock {
 public:
  DiagClock(int64_t* now, void (*sleep)(int seconds)) {
    Now = now;
    OnSleep = sleep;
    if (now != nullptr) sys_->time = fakeTime;
    if (sleep != nullptr) sys_->nanosleep = fakeSleep;
  }

 private:
  OsSysOverride sys_{"diag clock"};
};

}  // namespace diagclock
