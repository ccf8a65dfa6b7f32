// What the scheduler says of threads (/proc/.../schedstat): the time they ran
// on a processor and the time they were runnable but waited for one. Tests
// that bound a wait leave out what a busy host adds by keeping a thread from
// a processor.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace lktest {

// The two fields of one thread's schedstat file (nanoseconds run on a
// processor, nanoseconds runnable but waiting for one): false when the kernel
// does not say.
inline bool SchedStat(const std::string& path, int64_t* ran, int64_t* waited) {
  std::ifstream f(path);
  return static_cast<bool>(f >> *ran >> *waited);
}

// Nanoseconds the threads of process `pid` (0: the calling thread) have run
// on a processor (waited false) or spent runnable but waiting for one
// (waited true), -1 when the kernel does not say.
inline int64_t SchedStatNs(pid_t pid, bool waited) {
  auto field = [waited](const std::string& path) -> int64_t {
    int64_t ran = -1, wait = -1;
    return SchedStat(path, &ran, &wait) ? (waited ? wait : ran) : -1;
  };
  if (pid == 0) return field("/proc/thread-self/schedstat");
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    int64_t w = field(t.path().string() + "/schedstat");
    if (w < 0) return -1;
    sum += w;
  }
  return ec ? -1 : sum;
}

// The time this thread slept (neither ran on a processor nor waited for one)
// since the clock was made: what its own waits took, whatever a busy host
// adds by keeping it from a processor. The wall-clock time where the
// thread's scheduler counts cannot be read.
class SleepClock {
 public:
  SleepClock() : t0_(std::chrono::steady_clock::now()), busy0_(busyNs()) {}
  std::chrono::nanoseconds Slept() const {
    const auto wall = std::chrono::steady_clock::now() - t0_;
    const int64_t busy = busyNs();
    if (busy0_ < 0 || busy < 0) return wall;
    return wall - std::min(wall, std::chrono::steady_clock::duration(std::chrono::nanoseconds(busy - busy0_)));
  }

 private:
  static int64_t busyNs() {
    int64_t ran = 0, waited = 0;
    return SchedStat("/proc/thread-self/schedstat", &ran, &waited) ? ran + waited : -1;
  }
  std::chrono::steady_clock::time_point t0_;
  int64_t busy0_;
};

}  // namespace lktest
