// Alertable waits: a wait cut short by a signal (the wake-up that an
// asynchronous procedure call is on Windows) is resumed for the rest of its
// time. Every clock read and sleep goes through the system-call table.
#include <errno.h>
#include <poll.h>
#include <sched.h>

#include "os/ntport.h"
#include "os/osint.h"

namespace {

// One wait of the descriptor: NT_WAIT_OBJECT_0, NT_WAIT_TIMEOUT,
// NT_WAIT_IO_COMPLETION (woken) or NT_WAIT_FAILED.
uint32_t waitOnce(int fd, uint32_t ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int timeout = (ms == NT_INFINITE) ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
  int rc = OsSys()->poll(&p, 1, timeout);
  if (rc > 0) return (p.revents & POLLNVAL) ? NT_WAIT_FAILED : NT_WAIT_OBJECT_0;
  if (rc == 0) return NT_WAIT_TIMEOUT;
  return errno == EINTR ? NT_WAIT_IO_COMPLETION : NT_WAIT_FAILED;
}

uint32_t sleepOnce(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return 0;
  }
  int64_t ns = (ms == NT_INFINITE) ? INT64_C(1) << 62 : static_cast<int64_t>(ms) * 1000000;
  return osint::SleepNs(ns, nullptr) == EINTR ? NT_WAIT_IO_COMPLETION : 0;
}

template <typename Wait>
uint32_t alertable(uint32_t timeoutMs, Wait wait) {
  const int64_t start = OsMonotonicMs();
  uint32_t remaining = timeoutMs;
  for (;;) {
    uint32_t rc = wait(remaining);
    if (rc != NT_WAIT_IO_COMPLETION) return rc;
    if (timeoutMs == NT_INFINITE) continue;
    int64_t elapsed = OsMonotonicMs() - start;
    if (elapsed > static_cast<int64_t>(timeoutMs)) return NT_WAIT_TIMEOUT;
    remaining = timeoutMs - static_cast<uint32_t>(elapsed);
  }
}

}  // namespace

uint32_t NTWaitAlertable(int fd, uint32_t timeoutMs) {
  return alertable(timeoutMs, [fd](uint32_t ms) { return waitOnce(fd, ms); });
}

uint32_t NTSleepAlertable(uint32_t ms) {
  return alertable(ms, [](uint32_t left) { return sleepOnce(left); });
}
