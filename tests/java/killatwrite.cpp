// Loaded into a child JVM with LD_PRELOAD: the process kills itself with
// SIGKILL before its n-th positioned write of a file whose name ends in
// LK_KILL_SUFFIX, n from LK_KILL_AT_WRITE. So a permanent-lock operation of a
// real JVM dies between two writes of the backup file's undo, with some of its
// records in the backup file and the rest not (the records themselves go
// through a mapping of the file). Other writes pass unchanged.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<long> written{0};

// Whether fd names a file whose path ends in the suffix.
bool counted(int fd) {
  const char* suffix = getenv("LK_KILL_SUFFIX");
  if (suffix == nullptr || *suffix == 0 || fd < 0) return false;
  char link[32], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  size_t k = strlen(suffix);
  return size_t(n) >= k && strcmp(path + n - k, suffix) == 0;
}

void beforeWrite(int fd) {
  const char* at = getenv("LK_KILL_AT_WRITE");
  if (at == nullptr || !counted(fd)) return;
  if (written.fetch_add(1) + 1 == atol(at)) kill(getpid(), SIGKILL);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  beforeWrite(fd);
  return real(fd, buf, n, off);
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  beforeWrite(fd);
  return real(fd, buf, n, off);
}
