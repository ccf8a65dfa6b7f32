// Memory and string functions of 16-bit text, and the bounded copy and
// concatenation functions of 16-bit and 8-bit text. Leaves: they call only the
// C library, report nothing and keep no state except strtokU16's position.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text/u16.h"

// ---------------------------------------------------------------- memory ---

int memcmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return (int)a[i] - (int)b[i];
  }
  return 0;
}

// Whether one of the first B units of s equals unit: all B looked at without
// an exit in between, which the compiler does a vector at a time even at -O2.
template <int B>
static bool blockHolds(const ORV_UTF16* s, ORV_UTF16 unit)
{
  uint16_t hit = 0;  // all ones where a unit matched
  for (int k = 0; k < B; k++) hit |= uint16_t(-uint16_t(s[k] == unit));
  return hit != 0;
}

ORV_UTF16* memchrU16(const ORV_UTF16* s, ORV_UTF16 unit, size_t n)
{
  // Blocks of 32 units, then of 8, passed over whole; the block that holds the
  // unit, and the units after the last block, are then gone through one by one.
  size_t i = 0;
  while (i + 32 <= n && !blockHolds<32>(s + i, unit)) i += 32;
  while (i + 8 <= n && !blockHolds<8>(s + i, unit)) i += 8;
  for (; i < n; i++) {
    if (s[i] == unit) return const_cast<ORV_UTF16*>(s + i);
  }
  return nullptr;
}

ORV_UTF16* mallocU16(size_t n) { return (ORV_UTF16*)malloc(n * sizeof(ORV_UTF16)); }

ORV_UTF16* reallocU16(ORV_UTF16* old, size_t n)
{
  return (ORV_UTF16*)realloc(old, n * sizeof(ORV_UTF16));
}

ORV_UTF16* callocU16(size_t count, size_t n)
{
  return (ORV_UTF16*)calloc(count, n * sizeof(ORV_UTF16));
}

int memcpyChecked(void* d, size_t dsize, const void* s, size_t n)
{
  if (n > dsize) {
    if (dsize) memset(d, 0, dsize);
    return ERANGE;
  }
  if (n) memcpy(d, s, n);
  return 0;
}

int memmoveChecked(void* d, size_t dsize, const void* s, size_t n)
{
  if (n > dsize) {
    if (dsize) memset(d, 0, dsize);
    return ERANGE;
  }
  if (n) memmove(d, s, n);
  return 0;
}

int memcpy_sU16(ORV_UTF16* d, size_t dsize, const ORV_UTF16* s, size_t n)
{
  if (n > dsize) {
    if (dsize) memset(d, 0, dsize * sizeof(ORV_UTF16));
    return ERANGE;
  }
  if (n) memcpy(d, s, n * sizeof(ORV_UTF16));
  return 0;
}

int memmove_sU16(ORV_UTF16* d, size_t dsize, const ORV_UTF16* s, size_t n)
{
  if (n > dsize) {
    if (dsize) memset(d, 0, dsize * sizeof(ORV_UTF16));
    return ERANGE;
  }
  if (n) memmove(d, s, n * sizeof(ORV_UTF16));
  return 0;
}

// --------------------------------------------------------------- strings ---

// True when one of the four 16-bit lanes of w is 0.
static inline bool hasZeroUnit(uint64_t w)
{
  return ((w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL) != 0;
}

// Reads whole aligned 8-byte words, which may reach past the terminator but
// never past the word that holds it (so never into another page). The
// address sanitizer cannot tell that apart from an overrun, hence the opt-out.
__attribute__((no_sanitize("address")))
size_t strlenU16(const ORV_UTF16* s)
{
  const ORV_UTF16* p = s;
  while (((uintptr_t)p & 7) != 0) {
    if (*p == 0) return (size_t)(p - s);
    p++;
  }
  if (((uintptr_t)p & 1) == 0) {
    for (;;) {
      uint64_t w;
      __builtin_memcpy(&w, p, 8);
      if (hasZeroUnit(w)) break;
      p += 4;
    }
  }
  while (*p) p++;
  return (size_t)(p - s);
}

ORV_UTF16* strcpyU16(ORV_UTF16* d, const ORV_UTF16* s)
{
  memcpy(d, s, (strlenU16(s) + 1) * sizeof(ORV_UTF16));
  return d;
}

ORV_UTF16* strcatU16(ORV_UTF16* d, const ORV_UTF16* s)
{
  strcpyU16(d + strlenU16(d), s);
  return d;
}

int strcmpU16(const ORV_UTF16* a, const ORV_UTF16* b)
{
  while (*a && *a == *b) {
    a++;
    b++;
  }
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

int strncmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i] || a[i] == 0) return (int)a[i] - (int)b[i];
  }
  return 0;
}

ORV_UTF16* strncpyU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n)
{
  size_t i = 0;
  for (; i < n && s[i]; i++) d[i] = s[i];
  for (; i < n; i++) d[i] = 0;
  return d;
}

ORV_UTF16* strncatU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n)
{
  ORV_UTF16* p = d + strlenU16(d);
  size_t i = 0;
  for (; i < n && s[i]; i++) p[i] = s[i];
  p[i] = 0;
  return d;
}

// The bounded copies are written once as templates over the unit type, so
// the 16-bit and the 8-bit family share one body.
namespace {

template <typename T>
size_t boundedLen(const T* s, size_t n)
{
  size_t i = 0;
  while (i < n && s[i]) i++;
  return i;
}

template <typename T>
int copyS(T* d, size_t size, const T* s)
{
  if (size == 0) return 0;
  size_t len = boundedLen(s, size);
  if (len == size) {
    // Too long: never cut silently; the destination is left empty.
    d[0] = 0;
    return ERANGE;
  }
  memcpy(d, s, (len + 1) * sizeof(T));
  return 0;
}

template <typename T>
int catS(T* d, size_t size, const T* s)
{
  size_t dlen = boundedLen(d, size);
  if (dlen == size) return ERANGE;
  size_t room = size - dlen;
  size_t slen = boundedLen(s, room);
  if (slen == room) {
    d[0] = 0;
    return ERANGE;
  }
  memcpy(d + dlen, s, (slen + 1) * sizeof(T));
  return 0;
}

template <typename T>
int ncpyS(T* d, size_t size, const T* s, size_t count)
{
  // At most count units and the terminator, cut at the room: a text that is
  // too long keeps its first size - 1 units and answers 0, as callers that
  // pass a count of the whole text expect. The largest count cuts at the room
  // too (count + 1 would wrap to a bound of 0 and leave d as it was).
  size_t bound = count < size ? count + 1 : size;
  if (bound == 0) return 0;
  size_t n = boundedLen(s, bound - 1);
  memcpy(d, s, n * sizeof(T));
  d[n] = 0;
  return 0;
}

template <typename T>
int ncatS(T* d, size_t size, const T* s, size_t count)
{
  size_t dlen = boundedLen(d, size);
  if (dlen == size) return ERANGE;
  size_t room = size - dlen;
  if (count >= room && boundedLen(s, room) == room) {
    d[0] = 0;
    return ERANGE;
  }
  size_t n = boundedLen(s, count);
  memcpy(d + dlen, s, n * sizeof(T));
  d[dlen + n] = 0;
  return 0;
}

template <typename T>
bool inSet(T c, const T* set)
{
  for (; *set; set++) {
    if (*set == c) return true;
  }
  return false;
}

template <typename T>
T* tokR(T* s, const T* delims, T** save)
{
  if (s == nullptr) {
    s = *save;
    if (s == nullptr) {
      errno = EINVAL;
      return nullptr;
    }
  }
  while (*s && inSet(*s, delims)) s++;
  if (*s == 0) {
    *save = nullptr;
    return nullptr;
  }
  T* tok = s;
  while (*s && !inSet(*s, delims)) s++;
  if (*s) {
    *s = 0;
    *save = s + 1;
  } else {
    *save = nullptr;
  }
  return tok;
}

}  // namespace

int strcpy_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s) { return copyS(d, size, s); }
int strcat_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s) { return catS(d, size, s); }
int strncpy_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s, size_t count)
{
  return ncpyS(d, size, s, count);
}
int strncat_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s, size_t count)
{
  return ncatS(d, size, s, count);
}

size_t strnlen8(const char* s, size_t n) { return boundedLen(s, n); }
int strcpy_s8(char* d, size_t size, const char* s) { return copyS(d, size, s); }
int strcat_s8(char* d, size_t size, const char* s) { return catS(d, size, s); }
int strncpy_s8(char* d, size_t size, const char* s, size_t count)
{
  return ncpyS(d, size, s, count);
}
int strncat_s8(char* d, size_t size, const char* s, size_t count)
{
  return ncatS(d, size, s, count);
}

size_t strspnU16(const ORV_UTF16* s, const ORV_UTF16* set)
{
  size_t i = 0;
  while (s[i] && inSet(s[i], set)) i++;
  return i;
}

size_t strcspnU16(const ORV_UTF16* s, const ORV_UTF16* set)
{
  size_t i = 0;
  while (s[i] && !inSet(s[i], set)) i++;
  return i;
}

ORV_UTF16* strpbrkU16(const ORV_UTF16* s, const ORV_UTF16* set)
{
  for (; *s; s++) {
    if (inSet(*s, set)) return const_cast<ORV_UTF16*>(s);
  }
  return nullptr;
}

ORV_UTF16* strrchrU16(const ORV_UTF16* s, ORV_UTF16 unit)
{
  const ORV_UTF16* last = nullptr;
  for (;; s++) {
    if (*s == unit) last = s;
    if (*s == 0) break;
  }
  return const_cast<ORV_UTF16*>(last);
}

ORV_UTF16* strstrU16(const ORV_UTF16* s, const ORV_UTF16* sub)
{
  if (*sub == 0) return const_cast<ORV_UTF16*>(s);
  size_t n = strlenU16(sub);
  for (; *s; s++) {
    if (*s == *sub && memcmpU16(s, sub, n) == 0) return const_cast<ORV_UTF16*>(s);
  }
  return nullptr;
}

ORV_UTF16* strdupU16(const ORV_UTF16* s)
{
  size_t n = strlenU16(s) + 1;
  ORV_UTF16* copy = mallocU16(n);
  if (copy) memcpy(copy, s, n * sizeof(ORV_UTF16));
  return copy;
}

// The one position of strtokU16, shared by every caller of the process.
static ORV_UTF16* strtokPosition = nullptr;

ORV_UTF16* strtokU16(ORV_UTF16* s, const ORV_UTF16* delims)
{
  if (s == nullptr) {
    s = strtokPosition;
    if (s == nullptr) {
      errno = EINVAL;
      return nullptr;
    }
  }
  while (*s && inSet(*s, delims)) s++;
  // Only delimiters left: the saved position stays where it was.
  if (*s == 0) return nullptr;
  ORV_UTF16* tok = s;
  while (*s && !inSet(*s, delims)) s++;
  if (*s) {
    *s = 0;
    strtokPosition = s + 1;
  } else {
    strtokPosition = s;  // the terminator: the next call ends without error
  }
  return tok;
}

ORV_UTF16* strtok_rU16(ORV_UTF16* s, const ORV_UTF16* delims, ORV_UTF16** save)
{
  return tokR(s, delims, save);
}

char* strtok_r8(char* s, const char* delims, char** save) { return tokR(s, delims, save); }
