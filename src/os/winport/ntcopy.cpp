// Bounded copies that always terminate, and the path helpers.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

#include "os/ntport.h"
#include "os/osint.h"

// Copies at most n units and zero-fills the rest, so a null src leaves n zero units. The last unit
// is then forced to 0: with src "abcd" and n 3, "abc" is copied and becomes "ab" plus the
// terminator.
ORV_UTF16* NtWcsncpyZ(ORV_UTF16* dst, const ORV_UTF16* src, size_t n) {
  // A size of 0 has no unit n-1: nothing is written.
  if (!dst || n == 0) return dst;
  size_t i = 0;
  if (src)
    for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  dst[n - 1] = 0;
  return dst;
}

// A null dst returns the UTF-8 byte count without a terminator. Otherwise up to n bytes are copied
// and the last is zeroed: with text "hello" and n 3, "he" plus the terminator is written and 3 is
// returned.
size_t NtWcstombsZ(char* dst, const ORV_UTF16* src, size_t n) {
  std::string text = osint::ToUtf8(src);
  if (!dst) return text.size();
  if (n == 0) return 0;
  size_t k = text.size() < n ? text.size() : n;
  memcpy(dst, text.data(), k);
  if (k < n) dst[k] = 0;
  dst[n - 1] = 0;
  return k;
}

size_t NtMbstowcsZ(ORV_UTF16* dst, const char* src, size_t n) {
  // Null buffer and zero room go to FromUtf8, and its answer is returned unchanged.
  if (!dst) return osint::FromUtf8(static_cast<ORV_UTF16*>(nullptr), 0, src);
  if (n == 0) return 0;
  size_t rc = osint::FromUtf8(dst, n, src);
  dst[n - 1] = 0;
  return rc;
}

// Answers 2 when the path is empty or stat fails, 1 for an existing non-directory, and 0 for a
// directory; out needs room for the path and its terminator.
int NTProbePath(const ORV_UTF16* path, ORV_UTF16* out) {
  struct stat st;
  std::string p = osint::ToUtf8(path);
  if (p.empty() || stat(p.c_str(), &st) != 0) return 2;
  if (!S_ISDIR(st.st_mode)) return 1;
  // Paths join with '/' here, so the directory's path is handed back as given.
  if (out) {
    size_t n = strlenU16(path);
    memcpy(out, path, (n + 1) * sizeof(ORV_UTF16));
  }
  return 0;
}

void NTSlashToBackslash(ORV_UTF16* path) {
  if (!path) return;
  for (; *path; ++path)
    if (*path == u'/') *path = u'\\';
}

// Answers 1 with the free space available to unprivileged users, truncated to whole KB (f_frsize
// 4096 and f_bavail 1000 give 4000), and 0 when statvfs fails.
int NTDiskFreeKB(const ORV_UTF16* path, double* kb) {
  struct statvfs vfs;
  std::string p = osint::ToUtf8(path);
  if (p.empty() || statvfs(p.c_str(), &vfs) != 0) return 0;
  if (kb) {
    double unitKb = static_cast<double>(vfs.f_frsize) / 1024.0;
    *kb = static_cast<double>(static_cast<uint64_t>(unitKb * static_cast<double>(vfs.f_bavail)));
  }
  return 1;
}
