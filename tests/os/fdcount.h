// Descriptors that a test's fakes of the system-call table open and close,
// counted, so that the test sees that none stays open after a failure.
#pragma once

#include "os/osseam.h"

namespace fdcount {

inline int opened = 0, closed = 0;

// Counts a descriptor that the real call opened (fd >= 0) and passes it on.
inline int Opened(int fd) {
  if (fd >= 0) opened++;
  return fd;
}
// The table's close: counted, then the real call.
inline int Close(int fd) {
  closed++;
  return OsSysReal()->close(fd);
}
// Counts from zero, with the counting close in the override.
inline void Count(OsSysOverride& sys) {
  opened = closed = 0;
  sys->close = Close;
}

}  // namespace fdcount
