// UTF-8 and UTF-16 conversion core. The decoders run a byte loop with a fast
// path for runs of 7-bit text; the lenient rules (over-long forms and encoded
// surrogates accepted, units encoded one by one) are the system's and are kept
// on purpose: text that went out through these functions must come back.
#include "text/u16utf.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/u16.h"
#include "text/u16char.h"

namespace {

// Decodes one character of a terminated text at s (the lenient core of
// u16char.h); returns its value and advances s, or returns -1 (s not
// advanced) for bytes that are no character.
inline long decodeOne(const unsigned char*& s)
{
  uint32_t v = 0;
  size_t n = 0;
  if (Utf8LenientAt(s, SIZE_MAX, &v, &n) != 0) return -1;
  s += n;
  return long(v);
}

// Every unit by itself, a surrogate too: 1 to 3 bytes.
inline int unitBytes(unsigned u) { return Utf8CharBytes(u); }

inline char* putUnit(char* d, unsigned u) { return d + Utf8PutChar(u, d); }

// True when the eight bytes at s are all below 0x80 and none is 0. The
// caller reads only aligned words, which may hold bytes behind the
// terminator; the address sanitizer cannot tell that from an overrun.
__attribute__((no_sanitize("address"))) inline bool eightAscii(const unsigned char* s)
{
  uint64_t w;
  memcpy(&w, s, 8);
  return ((w | ((w - 0x0101010101010101ULL) & ~w)) & 0x8080808080808080ULL) == 0;
}

// True when the four units at s (an aligned word) are all 1..0x7F; same
// reasoning as eightAscii.
__attribute__((no_sanitize("address"))) inline bool fourAscii(const ORV_UTF16* s)
{
  uint64_t w;
  memcpy(&w, s, 8);
  bool zero = ((w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL) != 0;
  return (w & 0xFF80FF80FF80FF80ULL) == 0 && !zero;
}

}  // namespace

size_t Utf8ToUtf16(ORV_UTF16* destination, const char* source, size_t n)
{
  if (destination && n == 0) return 0;
  const unsigned char* s = (const unsigned char*)source;
  size_t count = 0;
  size_t limit = destination ? n : SIZE_MAX;
  for (;;) {
    // 7-bit runs, eight bytes at a time while they fit. Only aligned words
    // are read, so a word holding the terminator never reaches another page.
    if (destination && ((uintptr_t)s & 7) == 0) {
      while (limit - count > 8 && eightAscii(s)) {
        for (int i = 0; i < 8; i++) destination[count + i] = s[i];
        s += 8;
        count += 8;
      }
    }
    long v = decodeOne(s);
    if (v < 0) {
      errno = EILSEQ;
      return U16_CONV_FAIL;
    }
    if (v > 0xFFFF) {
      ORV_UTF16 pair[2];
      U16PutChar(uint32_t(v), pair);
      if (destination) destination[count] = pair[0];
      if (count + 1 < limit) {
        count++;
        if (destination) destination[count] = pair[1];
      }
    } else {
      if (destination) destination[count] = (ORV_UTF16)v;
      if (v == 0) return count;
    }
    if (++count >= limit) return count;
  }
}

size_t Utf16ToUtf8(char* destination, const ORV_UTF16* source, size_t n)
{
  if (!destination) {
    size_t need = 0;
    for (; *source; source++) need += (size_t)unitBytes(*source);
    return need;
  }
  if (n == 0) return 0;
  size_t count = 0;
  for (;;) {
    if (((uintptr_t)source & 7) == 0) {
      while (n - count > 4 && fourAscii(source)) {
        for (int i = 0; i < 4; i++) destination[count + i] = (char)source[i];
        source += 4;
        count += 4;
      }
    }
    unsigned u = *source++;
    if (u == 0) {
      destination[count] = 0;
      return count;
    }
    size_t len = (size_t)unitBytes(u);
    if (count + len > n) {
      destination[count] = 0;
      return count;
    }
    putUnit(destination + count, u);
    count += len;
    if (count >= n) return count;
  }
}

size_t Utf8ToUtf16Checked(ORV_UTF16* destination, const char* source, size_t n,
                          const char* file, int line, const char* function,
                          const char* arrayName, const char* lengthName)
{
  size_t r = Utf8ToUtf16(destination, source, n);
  if (r == U16_CONV_FAIL) {
    U16ReportInvalidUtf8(destination, source, n, file, line, function);
  } else if (r == n) {
    U16ReportArrayTooSmall(lengthName, function, arrayName, file, line);
    errno = ENAMETOOLONG;
  }
  return r;
}

size_t Utf16ToUtf8Checked(char* destination, const ORV_UTF16* source, size_t n,
                          const char* file, int line, const char* function,
                          const char* arrayName, const char* lengthName)
{
  size_t r = Utf16ToUtf8(destination, source, n);
  if (r == n) {
    U16ReportArrayTooSmall(lengthName, function, arrayName, file, line);
    errno = ENAMETOOLONG;
  }
  return r;
}

size_t Utf8NToUtf16Repl(ORV_UTF16* destination, size_t capacity, const char* source,
                        size_t sourceLength, size_t* replacements, ORV_UTF16 replacement)
{
  if (replacements) *replacements = 0;
  if (capacity == 0) destination = nullptr;
  size_t limit = destination ? capacity : SIZE_MAX;
  if (sourceLength == 0) return 0;
  bool terminated = sourceLength == U16_CONV_FAIL;
  const unsigned char* s = (const unsigned char*)source;
  size_t at = 0;
  size_t count = 0;
  for (;;) {
    if (!terminated && at >= sourceLength) return count;
    if (count >= limit) {
      errno = ERANGE;
      return 0;
    }
    size_t avail = terminated ? SIZE_MAX : sourceLength - at;
    uint32_t v = 0;
    size_t used = 0;
    if (Utf8LenientAt(s + at, avail, &v, &used) != 0) {
      if (!replacements) {
        if (destination) destination[count] = 0;
        errno = EILSEQ;
        return 0;
      }
      ++*replacements;
      v = replacement;
      // The bytes behind the lead byte are read again as characters of
      // their own: a broken sequence never swallows a valid character.
      used = 1;
    }
    at += used;
    if (v > 0xFFFF) {
      // A pair needs two units; half a character is never stored.
      if (count + 1 >= limit) {
        errno = ERANGE;
        return 0;
      }
      if (destination) U16PutChar(v, destination + count);
      count += 2;
      continue;
    }
    if (destination) destination[count] = (ORV_UTF16)v;
    count++;
    if (v == 0 && terminated) return count;
  }
}

size_t Utf16ToUtf8N(char* destination, size_t capacity, const ORV_UTF16* source,
                    size_t sourceLength)
{
  bool terminated = sourceLength == U16_CONV_FAIL;
  if (!destination || capacity == 0) {
    size_t need = 0;
    if (terminated) {
      for (; *source; source++) need += (size_t)unitBytes(*source);
      return need + 1;
    }
    for (size_t i = 0; i < sourceLength; i++) need += (size_t)unitBytes(source[i]);
    return need;
  }
  if (sourceLength == 0) return 0;
  size_t count = 0;
  size_t i = 0;
  while (count < capacity) {
    unsigned u = source[i++];
    if (terminated && u == 0) {
      destination[count] = 0;
      return count + 1;
    }
    size_t len = (size_t)unitBytes(u);
    if (count + len > capacity) break;
    putUnit(destination + count, u);
    count += len;
    if (!terminated && i == sourceLength) return count;
  }
  errno = ERANGE;
  return 0;
}

size_t Utf16NToUtf8(char* destination, const ORV_UTF16* source, size_t n)
{
  if (!destination) return U16_CONV_FAIL;
  char* d = destination;
  for (size_t i = 0; i < n; i++) d = putUnit(d, source[i]);
  return (size_t)(d - destination);
}

size_t Utf16NToUtf8Len(const ORV_UTF16* source, size_t n)
{
  if (!source) return U16_CONV_FAIL;
  size_t need = 0;
  for (size_t i = 0; i < n; i++) need += (size_t)unitBytes(source[i]);
  return need;
}

size_t strcpyUpToU16(ORV_UTF16* destination, const ORV_UTF16* source, size_t n)
{
  size_t i = 0;
  for (; i < n; i++) {
    destination[i] = source[i];
    if (source[i] == 0) return i + 1;
  }
  return i;
}

const void* U16CheckCastAlign(const void* pointer, const char* file, int line)
{
  if ((uintptr_t)pointer & 1)
    fprintf(stderr, "WARNING: Casting an odd adress to ORV_UTF16*in file %s, line %d\n",
            file ? file : "", line);
  return pointer;
}

void U16ReportArrayTooSmall(const char* lengthName, const char* function,
                            const char* arrayName, const char* file, int line)
{
  U16ArrayTooSmall(lengthName, function, arrayName, file, line);
}

void U16ReportInvalidUtf8(ORV_UTF16* destination, const char* source, size_t n,
                          const char* file, int line, const char* function)
{
  U16InvalidUtf8(destination, source, n, file, line, function);
}

void U16ReportFileError(const ORV_UTF16* name, int number, const char* operation,
                        const char* file, int line)
{
  char narrow[81];
  size_t len = 0;
  if (name) {
    len = strlenU16(name);
    if (len > 80) {
      name += len - 80;
      len = 80;
    }
    for (size_t i = 0; i < len; i++) narrow[i] = (char)(name[i] & 0xFF);
  }
  narrow[len] = 0;
  U16FileTrace(narrow, number, operation, file, line);
}

// The setter runs twice, as its second, identical entry follows it: a level
// of "low" or above is reported twice, and a switch-off from above "medium"
// once (the second call starts from 0). Kept on purpose.
static void setTraceTwice(U16ErrWriterFn writer, int level)
{
  U16SetTrace(writer, level);
  U16SetTrace(writer, level);
}

void NlsuiSetTraceLevel(U16ErrWriterFn writer, int level) { setTraceTwice(writer, level); }

void NlsuiTraceLevelFromEnv()
{
  const char* v = getenv("NLSUI_TRACE_LEVEL");
  if (!v) return;
  int level = U16TraceLevel;
  if (strcmp(v, "none") == 0) level = U16_TRACE_NONE;
  else if (strcmp(v, "low") == 0) level = U16_TRACE_LOW;
  else if (strcmp(v, "medium") == 0) level = U16_TRACE_MEDIUM;
  else if (strcmp(v, "high") == 0) level = U16_TRACE_HIGH;
  U16TraceLevel = 0;
  setTraceTwice(nullptr, level);
}
