// Reading a given number of bytes from a socket in the tests' scripted peers
// and hops, which must not hang a test run when the code under test stops
// sending.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace lktest {

// Reads exactly n bytes from a socket into buf, waiting at most waitMs
// (10 s) for each part: false at the end of the connection, on an error or
// after the wait (what was read so far is in buf).
inline bool ReadFull(int fd, void* buf, size_t n, int waitMs = 10000) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, waitMs) != 1) return false;
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

}  // namespace lktest
