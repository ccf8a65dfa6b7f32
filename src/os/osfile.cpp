// Opening a file by a name another process may place: see osfile.h.
#include "os/osfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/osseam.h"

// What makes `st` unfit (nullptr when fit), with the errno value to answer.
static const char* namedFault(const struct stat& st, unsigned require, int* err) {
  *err = EINVAL;
  if (S_ISLNK(st.st_mode)) return *err = ELOOP, "a symbolic link";
  if (S_ISDIR(st.st_mode)) return *err = EISDIR, "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if ((require & OS_NAMED_ONE_LINK) && st.st_nlink != 1) return *err = EMLINK, "a file with more than one link";
  if ((require & OS_NAMED_OWN_USER) && st.st_uid != geteuid()) return *err = EPERM, "a file of another user";
  return nullptr;
}

static void sayWhy(char* why, size_t whyLen, const char* text) {
  if (why && whyLen) snprintf(why, whyLen, "%s", text);
}

int OsOpenNamed(const char* path, int flags, mode_t mode, unsigned require, char* why, size_t whyLen) {
  const OsSysCalls* sys = OsSys();
  const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = sys->open(path, openFlags, mode);
  if (fd < 0) {
    const int err = errno;
    // ELOOP from O_NOFOLLOW, ENXIO from a FIFO without a reader: say what lies there.
    struct stat named {};
    int fault = 0;
    const char* what = lstat(path, &named) == 0 ? namedFault(named, require, &fault) : nullptr;
    sayWhy(why, whyLen, what ? what : strerror(err));
    errno = what ? fault : err;
    return -1;
  }
  struct stat st {};
  int fault = 0;
  const char* what = nullptr;
  if (sys->fstat(fd, &st) != 0) {
    fault = errno;
    sayWhy(why, whyLen, strerror(fault));
  } else if ((what = namedFault(st, require, &fault)) != nullptr) {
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
