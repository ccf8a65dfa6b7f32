// Opening a file by a name another process may place: see osfile.h.
#include "os/osfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/osseam.h"
#include "text/namedfile.h"

static void sayWhy(char* why, size_t whyLen, const char* text) {
  if (why && whyLen) snprintf(why, whyLen, "%s", text);
}

int OsOpenNamed(const char* path, int flags, mode_t mode, unsigned require, char* why, size_t whyLen) {
  const OsSysCalls* sys = OsSys();
  const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = sys->open(path, openFlags, mode);
  if (fd < 0) {
    // ELOOP from O_NOFOLLOW, ENXIO from a FIFO without a reader: say what
    // lies there. Any other failure is the open's own, with its errno.
    const int err = errno;
    int fault = err;
    const char* what = NamedFileOpenFault(path, err, &fault);
    sayWhy(why, whyLen, what ? what : strerror(err));
    errno = fault;
    return -1;
  }
  struct stat st {};
  int fault = 0;
  const char* what = nullptr;
  if (sys->fstat(fd, &st) != 0) {
    fault = errno;
    sayWhy(why, whyLen, strerror(fault));
  } else if ((what = NamedFileFault(&st, require, &fault)) != nullptr) {
    sayWhy(why, whyLen, what);
  } else if ((flags & O_TRUNC) && sys->ftruncate(fd, 0) != 0) {
    fault = errno;
    sayWhy(why, whyLen, strerror(fault));
  } else if (sys->fcntlInt(fd, F_SETFL, flags & O_APPEND) != 0) {
    fault = errno;
    sayWhy(why, whyLen, strerror(fault));
  } else {
    return fd;
  }
  sys->close(fd);
  errno = fault;
  return -1;
}

FILE* OsFopenNamed(const char* path, const char* mode, mode_t perm, unsigned require, char* why, size_t whyLen) {
  const bool plus = strchr(mode, '+') != nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default:
      sayWhy(why, whyLen, strerror(EINVAL));
      errno = EINVAL;
      return nullptr;
  }
  const int fd = OsOpenNamed(path, flags, perm, require, why, whyLen);
  if (fd < 0) return nullptr;
  const char* streamMode = mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
  FILE* f = fdopen(fd, streamMode);
  if (f == nullptr) {
    const int err = errno;
    sayWhy(why, whyLen, strerror(err));
    OsSys()->close(fd);
    errno = err;
  }
  return f;
}
