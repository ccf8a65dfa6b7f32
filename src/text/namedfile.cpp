// Judging and opening a file by a name another process may place: see
// namedfile.h.
#include "text/namedfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

bool NamedFileOwnGroup(gid_t gid) {
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; i++)
    if (groups[size_t(i)] == gid) return true;
  return false;
}

// A file of the process's user, or of one of its groups: every user of the
// group may write the system's files (made 0660), so such a file is the
// system's whoever wrote it last. One that others may write may hold anything.
static const char* ownerFault(const struct stat* st) {
  if (st->st_uid != geteuid() && !NamedFileOwnGroup(st->st_gid)) return "a file of a user outside the process's group";
  if ((st->st_mode & S_IWOTH) != 0) return "a file others may write";
  return nullptr;
}

const char* NamedFileFault(const struct stat* st, unsigned require, int* err) {
  int e = EINVAL;
  const char* what = nullptr;
  if (S_ISLNK(st->st_mode)) e = ELOOP, what = "a symbolic link";
  else if (S_ISDIR(st->st_mode)) e = EISDIR, what = "a directory";
  else if (S_ISFIFO(st->st_mode)) what = "a FIFO";
  else if (S_ISSOCK(st->st_mode)) what = "a socket";
  else if (!S_ISREG(st->st_mode)) what = "a device";
  else if ((require & NAMED_FILE_OWN_USER) && (what = ownerFault(st)) != nullptr) e = EPERM;
  else if ((require & NAMED_FILE_ONE_LINK) && st->st_nlink != 1) e = EMLINK, what = "a file with more than one link";
  else if ((require & NAMED_FILE_NO_EMPTY_LINK) && st->st_nlink != 1 && st->st_size == 0)
    e = EMLINK, what = "an empty file with more than one link";
  if (what != nullptr) *err = e;
  return what;
}

const char* NamedFileOpenFault(const char* path, int openErr, int* err) {
  *err = openErr;
  // What the open's own rule makes of what lies there: ELOOP from O_NOFOLLOW,
  // ENXIO from O_NONBLOCK on a FIFO without a reader or a socket, EISDIR from
  // a folder opened for writing. Link counts and owners are judged on a
  // descriptor only: a file the open could not reach keeps the open's errno.
  if (openErr != ELOOP && openErr != ENXIO && openErr != EISDIR) return nullptr;
  struct stat st {};
  if (lstat(path, &st) != 0) return nullptr;
  return NamedFileFault(&st, 0, err);
}

static void sayWhy(char* why, size_t whyLen, const char* text) {
  if (why && whyLen) snprintf(why, whyLen, "%s", text);
}

int NamedFileOpenBy(const NamedFileCalls* calls, const char* path, int flags, mode_t mode, unsigned require,
                    char* why, size_t whyLen) {
  int fd = calls->open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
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
  if (calls->fstat(fd, &st) != 0) {
    fault = errno;
  } else if ((what = NamedFileFault(&st, require, &fault)) != nullptr) {
    sayWhy(why, whyLen, what);
  } else if ((flags & O_TRUNC) && calls->ftruncate(fd, 0) != 0) {
    fault = errno;
  } else if (calls->fcntlInt(fd, F_SETFL, flags & O_APPEND) != 0) {
    fault = errno;
  } else {
    return fd;
  }
  if (what == nullptr) sayWhy(why, whyLen, strerror(fault));
  calls->close(fd);
  errno = fault;
  return -1;
}

static int libcOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
static int libcFcntl(int fd, int cmd, int arg) { return fcntl(fd, cmd, arg); }

int NamedFileOpen(const char* path, int flags, mode_t mode, unsigned require) {
  static const NamedFileCalls libc = {libcOpen, ::fstat, ::ftruncate, libcFcntl, ::close};
  return NamedFileOpenBy(&libc, path, flags, mode, require, nullptr, 0);
}
