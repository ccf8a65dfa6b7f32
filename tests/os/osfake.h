// A fake clock and sleep for the OS tests: time moves only when a sleep
// passes it (or the test moves it), and sleeps can be cut short at given
// moments, as a signal would.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstdint>
#include <deque>

#include "os/osseam.h"

namespace osfake {

struct State {
  int64_t realNs = INT64_C(1700000000) * 1000000000;  // wall clock
  int64_t monoNs = INT64_C(5000) * 1000000000;        // monotonic clock
  std::deque<int64_t> wakeAtMonoNs;                   // wake-ups, ascending
  int64_t realJumpAtWakeNs = 0;                       // wall-clock step at a wake-up
  int64_t lateWakeNs = 0;                             // both clocks on at a wake-up
  int64_t monoStepPerReadNs = 0;                      // each monotonic read moves time
  int64_t lastSleepNs = 0;
  int sleeps = 0;
  int wakeups = 0;
};

inline State& state() {
  static State s;
  return s;
}

inline void advance(int64_t ns) {
  state().realNs += ns;
  state().monoNs += ns;
}

inline int fakeClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_REALTIME) advance(state().monoStepPerReadNs);
  int64_t ns = clock == CLOCK_REALTIME ? state().realNs : state().monoNs;
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

inline int fakeSleep(const struct timespec* req, struct timespec* rem) {
  State& s = state();
  ++s.sleeps;
  int64_t want = static_cast<int64_t>(req->tv_sec) * 1000000000 + req->tv_nsec;
  s.lastSleepNs = want;
  int64_t end = s.monoNs + want;
  if (!s.wakeAtMonoNs.empty() && s.wakeAtMonoNs.front() < end) {
    int64_t at = s.wakeAtMonoNs.front();
    s.wakeAtMonoNs.pop_front();
    if (at > s.monoNs) advance(at - s.monoNs);
    ++s.wakeups;
    s.realNs += s.realJumpAtWakeNs;
    advance(s.lateWakeNs);
    if (rem) {
      int64_t left = end > s.monoNs ? end - s.monoNs : 0;
      rem->tv_sec = static_cast<time_t>(left / 1000000000);
      rem->tv_nsec = static_cast<long>(left % 1000000000);
    }
    errno = EINTR;
    return -1;
  }
  advance(want);
  return 0;
}

// Installs the fake clock and sleep (the loader calls stay real) for the
// life of the object.
class Scope {
 public:
  Scope() {
    state() = State();
    calls_->clockGettime = fakeClock;
    calls_->nanosleep = fakeSleep;
  }

 private:
  OsSysOverride calls_{"fake"};
};

}  // namespace osfake
