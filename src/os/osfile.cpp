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

// Writes the text only when the caller gave a buffer with room; snprintf cuts it to whyLen - 1
// bytes and always ends it with a NUL.
static void sayWhy(char* why, size_t whyLen, const char* text) {
  if (why && whyLen) snprintf(why, whyLen, "%s", text);
}

int OsOpenNamed(const char* path, int flags, mode_t mode, unsigned require, char* why, size_t whyLen) {
  const OsSysCalls* sys = OsSys();
  // The text layer's open reaches the system only through these five table entries, so a test that
  // replaces open, fstat or close with OsSysOverride also governs this open.
  const NamedFileCalls calls = {sys->open, sys->fstat, sys->ftruncate, sys->fcntlInt, sys->close};
  return NamedFileOpenBy(&calls, path, flags, mode, require, why, whyLen);
}

FILE* OsFopenNamed(const char* path, const char* mode, mode_t perm, unsigned require, char* why, size_t whyLen) {
  // Only the first character and whether a '+' appears anywhere decide the access; for example
  // "wb" gives O_WRONLY | O_CREAT | O_TRUNC and "rb+" gives O_RDWR, while 'b' and any other
  // letters are passed over.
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
  // The stream mode is rebuilt from the same two facts, without 'b' or other letters, so fdopen
  // gets a mode that matches the access flags the descriptor was opened with.
  const char* streamMode = mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
  FILE* f = fdopen(fd, streamMode);
  if (f == nullptr) {
    // errno is saved before strerror and close can change it, so the caller sees fdopen's error;
    // the descriptor is closed because no stream took it over.
    const int err = errno;
    sayWhy(why, whyLen, strerror(err));
    OsSys()->close(fd);
    errno = err;
  }
  return f;
}
