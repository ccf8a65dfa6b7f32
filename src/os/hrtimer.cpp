// The high-resolution counter: CLOCK_MONOTONIC in 100-ns units at a fixed
// 10 MHz, or the processor's time-stamp counter when it advances on every
// processor and counts at that same rate. The choice is made once, by the
// first reader, behind the reader slot.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "os/clock.h"
#include "os/osint.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

// HiResReader starts out holding NTReadHiResClock itself, and that value marks "no reader chosen
// yet". Every read compares against it, and once a real reader is stored, calls go straight to
// that reader.
std::atomic<NTHiResReader> osint::HiResReader{NTReadHiResClock};

namespace {

const int64_t kPerfFreq = 10000000;

// 1 means a selection may start. The first reader to compare-and-swap this to 0 is the only one
// that runs the probes.
std::atomic<int32_t> gSelecting{1};

bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace

int NTQueryPerfFreq(int64_t* freq) {
  if (freq) *freq = kPerfFreq;
  return 1;
}

int NTReadQpc(int64_t* count) {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_MONOTONIC, &ts);
  *count = static_cast<int64_t>(ts.tv_sec) * kPerfFreq + ts.tv_nsec / 100;
  return 1;
}

int NTReadTsc(int64_t* count) {
#if defined(__x86_64__) || defined(__i386__)
  *count = static_cast<int64_t>(__rdtsc());
  return 1;
#else
  return NTReadQpc(count);
#endif
}

// Compares one absolute counter reading with one 10 MHz reading. Example: qpc 1000000000 and tsc
// 1050000000 give a ratio of 1.05, which lies inside (0.9, 1.1) and passes. A qpc of 0 returns 0
// before the division.
int NTTscQpcRatioOk(void) {
  int64_t tsc = 0, qpc = 0;
  NTReadTsc(&tsc);
  NTReadQpc(&qpc);
  if (qpc == 0) return 0;
  double ratio = static_cast<double>(tsc) / static_cast<double>(qpc);
  return (std::isfinite(ratio) && ratio > 0.9 && ratio < 1.1) ? 1 : 0;
}

// kind 0 probes the time-stamp counter, any other value probes the clock. The thread is pinned to
// cpu 0, then to 1..n-1, then back to 0 (i % n at i == n), and each read must be strictly greater
// than the one before. If the affinity cannot be read or set, the result is 1. The caller's
// affinity is restored before returning.
int NTTscMonotonic(int kind) {
  cpu_set_t old;
  if (pthread_getaffinity_np(pthread_self(), sizeof old, &old) != 0) return 1;
  if (!pinTo(0)) return 1;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  auto read = [kind](int64_t* v) { return kind == 0 ? NTReadTsc(v) : NTReadQpc(v); };
  int64_t prev = 0, cur = 0;
  read(&prev);
  int result = 1;
  for (long i = 1; i <= n; ++i) {
    pinTo(static_cast<int>(i % n));
    read(&cur);
    if (cur <= prev) {
      result = 0;
      break;
    }
    prev = cur;
  }
  pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  if (kind != 0 || result == 0) return result;
  return NTTscQpcRatioOk();
}

int NTReadHiResClock(int64_t* count) {
  NTHiResReader r = osint::HiResReader.load(std::memory_order_acquire);
  // The fast path: once a reader is published, it is called directly.
  if (__builtin_expect(r != NTReadHiResClock, 1)) return r(count);
  int32_t expected = 1;
  // Only the thread whose exchange turns 1 into 0 chooses. The choice is published with exchange,
  // and the waiters' acquire loads pair with it.
  if (gSelecting.compare_exchange_strong(expected, 0)) {
    NTHiResReader choice;
    // Any value of this environment variable, even an empty one, forces the clock reader without
    // probing.
    if (getenv("ORV_USE_WIN_TIMER")) choice = NTReadQpc;
    else choice = NTTscMonotonic(0) ? NTReadTsc : NTReadQpc;
    osint::HiResReader.exchange(choice);
    return choice(count);
  }
  // Threads that lost the exchange poll every 100 ms (100 * 10^6 ns) until the winner publishes
  // its choice.
  while ((r = osint::HiResReader.load(std::memory_order_acquire)) == NTReadHiResClock)
    osint::SleepNs(100 * 1000000LL, nullptr);
  return r(count);
}

// A null reader reopens the selection: the flag goes back to 1 and the sentinel is reinstalled, so
// the next read probes again. Either way the previous reader is returned.
NTHiResReader NTSetHiResReader(NTHiResReader reader) {
  if (!reader) {
    gSelecting.store(1);
    return osint::HiResReader.exchange(NTReadHiResClock);
  }
  return osint::HiResReader.exchange(reader);
}
