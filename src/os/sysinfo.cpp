// Host figures for the profile: physical memory, processors and the memory
// parameter defaults derived from them (share paths: winport/ntshare.cpp).
#include "os/sysinfo.h"

#include <unistd.h>

namespace {

// Compares a UTF-16 string with an ASCII name, folding only a to z to upper case on both sides; a
// prefix never matches, since both strings must end together.
bool ieq(const ORV_UTF16* a, const char* b) {
  for (; *a && *b; a++, b++) {
    ORV_UTF16 x = (*a >= u'a' && *a <= u'z') ? *a - 32 : *a;
    char y = (*b >= 'a' && *b <= 'z') ? *b - 32 : *b;
    if (x != static_cast<ORV_UTF16>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

// Reads an optional sign and the leading decimal digits after spaces or tabs; text without digits
// gives 0, and "12MB" gives 12.
long parse_long(const ORV_UTF16* s) {
  while (*s == u' ' || *s == u'\t') s++;
  bool neg = *s == u'-';
  if (*s == u'-' || *s == u'+') s++;
  long v = 0;
  for (; *s >= u'0' && *s <= u'9'; s++) v = v * 10 + (*s - u'0');
  return neg ? -v : v;
}

// The magnitude is taken in unsigned arithmetic so the most negative long also converts; digits
// are collected backwards in tmp, then copied out in order.
void put_int(ORV_UTF16* out, long v) {
  char tmp[24];
  int n = 0;
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *out++ = u'-';
  while (n) *out++ = static_cast<ORV_UTF16>(tmp[--n]);
  *out = 0;
}

long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

long NtPhysMemMB() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  // Bytes shifted right by 20 give MB: 2097152 pages of 4096 bytes give 8192.
  return static_cast<long>((static_cast<unsigned long long>(pages) * size) >> 20);
}

int NtCpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int NtMemParamRule(long p, const ORV_UTF16* phys_memsize, const ORV_UTF16* name, ORV_UTF16* out) {
  long e = p;
  if (phys_memsize) {
    const ORV_UTF16* pct = nullptr;
    for (const ORV_UTF16* s = phys_memsize; *s; s++)
      if (*s == u'%') pct = s;
    if (pct) {
      const ORV_UTF16* d = pct;
      while (d > phys_memsize && d[-1] >= u'0' && d[-1] <= u'9') d--;
      e = clamp(parse_long(d), 5, 200) * p / 100;
    } else {
      e = parse_long(phys_memsize);
    }
  }
  // The effective size e stays between 30 MB and twice the physical memory: "50%" of 8192 gives
  // 4096, "20000" gives 16384.
  if (e < 30) e = 30;
  if (e > 2 * p) e = 2 * p;
  // Example: e = 8192 gives f = (8064 * 25) / 128 = 1575, so ROLL_SHM 32768, PG_SHM 16384 and
  // global area 512 after clamping.
  long f = ((e - 128) * 25) / 128;
  if (f < 5) f = 5;
  long v;
  if (ieq(name, "em/initial_size_MB")) v = e;
  else if (ieq(name, "rdisp/ROLL_SHM") || ieq(name, "rdisp/ROLL_MAXFS")) v = clamp(f * 100, 1024, 32768);
  else if (ieq(name, "rdisp/PG_SHM")) v = clamp((f * 5 + 125) * 8, 1024, 16384);
  else if (ieq(name, "rdisp/PG_MAXFS")) v = 32768;
  else if (ieq(name, "em/global_area_MB")) v = clamp(e * 7 / 100, 96, 512);
  else return 0;
  put_int(out, v);
  return 1;
}

int NtMemParamDefault(const ORV_UTF16* phys_memsize, const ORV_UTF16* name, ORV_UTF16* out) {
  return NtMemParamRule(NtPhysMemMB(), phys_memsize, name, out);
}
