// 16-bit text: memory and string functions for ORV_UTF16 text, the bounded
// copy and concatenation functions for 16-bit and 8-bit text, and the printf
// engine that formats ORV_UTF16 text into buffers and (as UTF-8) into streams.
//
// Lengths, counts and sizes of the U16 functions are numbers of units; those
// of the 8-bit functions and of memcpyChecked/memmoveChecked are bytes.
// Units compare as unsigned numbers 0..65535. No function checks a pointer for
// null, except where a tokenizer takes a null text to mean "continue".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/orvtypes.h"

// ---------------------------------------------------------------- memory ---

// 0 when n is 0 or the n units agree; else a[i] - b[i] of the first differing
// pair on unsigned units (-65535..65535).
ORV_API int memcmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n);
// First of the first n units equal to unit; null when none or n is 0.
ORV_API ORV_UTF16* memchrU16(const ORV_UTF16* s, ORV_UTF16 unit, size_t n);
// Stores unit into n units; returns s. The three below are inline: most
// callers pass a field's fixed width, and with the count known the compiler
// stores or copies the field in a few instructions instead of a call.
inline ORV_UTF16* memsetU16(ORV_UTF16* s, ORV_UTF16 unit, size_t n)
{
  // Whole blocks of eight units, then the last eight units once more (from
  // eight units on): counts the compiler stores a block at a time even at -O2.
  auto put = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) s[i] = unit;
  };
  if (n < 8) {
    put(0, n);
  } else {
    put(0, n / 8 * 8);
    put(n - 8, n);
  }
  return s;
}
// memcpy / memmove of n units; return d.
inline ORV_UTF16* memcpyU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n)
{
  if (n) memcpy(d, s, n * sizeof(ORV_UTF16));
  return d;
}
inline ORV_UTF16* memmoveU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n)
{
  if (n) memmove(d, s, n * sizeof(ORV_UTF16));
  return d;
}
// Heap blocks of n units (callocU16: count elements of n units, zeroed); the
// caller frees them with free().
ORV_API ORV_UTF16* mallocU16(size_t n);
ORV_API ORV_UTF16* reallocU16(ORV_UTF16* old, size_t n);
ORV_API ORV_UTF16* callocU16(size_t count, size_t n);
// Checked copies: n <= dsize copies and returns 0; otherwise all dsize
// elements of d are set to 0 and 34 (ERANGE) is returned. Bytes for the
// Checked forms, units for the _sU16 forms.
ORV_API int memcpyChecked(void* d, size_t dsize, const void* s, size_t n);
ORV_API int memmoveChecked(void* d, size_t dsize, const void* s, size_t n);
ORV_API int memcpy_sU16(ORV_UTF16* d, size_t dsize, const ORV_UTF16* s, size_t n);
ORV_API int memmove_sU16(ORV_UTF16* d, size_t dsize, const ORV_UTF16* s, size_t n);

// --------------------------------------------------------------- strings ---

ORV_API size_t strlenU16(const ORV_UTF16* s);
#if defined(__SSE2__)
// The NUL units of a 32-byte aligned chunk: bits 2i and 2i + 1 for unit i.
__attribute__((always_inline, no_sanitize("address"))) inline uint32_t strnlenU16Nuls(const char* chunk)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i* p = reinterpret_cast<const __m128i*>(chunk);
  const uint32_t lo = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(p), zero)));
  const uint32_t hi = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(p + 1), zero)));
  return lo | hi << 16;
}
#endif
// Units before the terminator, at most n. Reads no page beyond the one that
// holds the terminator or unit n - 1: from 16 units on, whole 32-byte aligned
// chunks, 16 units in about ten instructions. A chunk never crosses a page,
// and the scan ends with the chunk that holds the first NUL or unit n - 1;
// the units before the text in its first chunk and behind its end in the
// last are read and left aside, hence the address sanitizer's opt-out. A
// text at an odd address is read a unit at a time. Inline: the lock road
// measures every owner key with it (with n known, 8,879 -> 8,751
// instructions per C pair against the call, bench_lockroad --callgrind-pairs).
__attribute__((no_sanitize("address"))) inline size_t strnlenU16(const ORV_UTF16* s, size_t n)
{
#if defined(__SSE2__)
  const uintptr_t at = (uintptr_t)s;
  if (n >= 16 && (at & 1) == 0) {
    const char* chunk = (const char*)(at & ~(uintptr_t)31);
    const unsigned skip = unsigned(at & 31);  // bytes of the first chunk before the text
    uint32_t nul = strnlenU16Nuls(chunk) & (~uint32_t{0} << skip);
    size_t next = (32 - skip) / 2;  // the text's unit that starts the next chunk
    while (nul == 0) {
      if (next >= n) return n;
      chunk += 32;
      nul = strnlenU16Nuls(chunk);
      next += 16;
    }
    const size_t i = next - 16 + size_t(__builtin_ctz(nul)) / 2;
    return i < n ? i : n;
  }
#endif
  size_t i = 0;
  while (i < n && s[i]) i++;
  return i;
}
ORV_API ORV_UTF16* strcpyU16(ORV_UTF16* d, const ORV_UTF16* s);
ORV_API ORV_UTF16* strcatU16(ORV_UTF16* d, const ORV_UTF16* s);
// -1, 0 or 1 in unsigned unit order.
ORV_API int strcmpU16(const ORV_UTF16* a, const ORV_UTF16* b);
// 0 when n is 0 or the first n units agree; else a[i] - b[i] of the first
// pair that differs or where a ends.
ORV_API int strncmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n);
// At most n units; a shorter s is padded with 0 up to n; an s of n units or
// more leaves d without terminator.
ORV_API ORV_UTF16* strncpyU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n);
// Appends at most n units of s and always a terminator.
ORV_API ORV_UTF16* strncatU16(ORV_UTF16* d, const ORV_UTF16* s, size_t n);

// Bounded copies and concatenations (size = capacity of d, terminator
// included). Results: 0, or 34 (ERANGE) when the text does not fit; then d is
// left as the empty text (d untouched when size is 0 or, for the cat forms, d
// holds no terminator within size). strncpy_sU16 cuts instead (below). They
// never set errno.
// strcpy_sU16: copies s whole or not at all.
ORV_API int strcpy_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s);
ORV_API int strcat_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s);
// strncpy_sU16: copies at most count units of s and a terminator, and at most
// size - 1 units: a longer text is cut, never reported (result 0 always;
// nothing written when size is 0).
ORV_API int strncpy_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s, size_t count);
ORV_API int strncat_sU16(ORV_UTF16* d, size_t size, const ORV_UTF16* s, size_t count);

ORV_API size_t strspnU16(const ORV_UTF16* s, const ORV_UTF16* set);
ORV_API size_t strcspnU16(const ORV_UTF16* s, const ORV_UTF16* set);
ORV_API ORV_UTF16* strpbrkU16(const ORV_UTF16* s, const ORV_UTF16* set);
// Last occurrence of unit; unit 0 gives the terminator.
ORV_API ORV_UTF16* strrchrU16(const ORV_UTF16* s, ORV_UTF16 unit);
// First occurrence of sub; an empty sub gives s.
ORV_API ORV_UTF16* strstrU16(const ORV_UTF16* s, const ORV_UTF16* sub);
// malloc'ed copy (free with free()); null when memory is exhausted.
ORV_API ORV_UTF16* strdupU16(const ORV_UTF16* s);
// Tokenizer with one saved position for the whole process: not re-entrant.
ORV_API ORV_UTF16* strtokU16(ORV_UTF16* s, const ORV_UTF16* delims);
// Tokenizer with the caller's save pointer; a null s with nothing saved to
// continue gives null and errno EINVAL.
ORV_API ORV_UTF16* strtok_rU16(ORV_UTF16* s, const ORV_UTF16* delims, ORV_UTF16** save);

// The same contracts on 8-bit text (bytes).
ORV_API size_t strnlen8(const char* s, size_t n);
ORV_API int strcpy_s8(char* d, size_t size, const char* s);
ORV_API int strcat_s8(char* d, size_t size, const char* s);
ORV_API int strncpy_s8(char* d, size_t size, const char* s, size_t count);
ORV_API int strncat_s8(char* d, size_t size, const char* s, size_t count);
ORV_API char* strtok_r8(char* s, const char* delims, char** save);

// ----------------------------------------------------------- printf engine ---
// Formats ORV_UTF16 text. Directives: % [flags " +-#0'"] [width|*] [.prec|.*]
// [h|l|ll|L|I64] conversion of % d i u o x X e E f g G c s p n; positional
// forms n$ and *n$. %s takes an ORV_UTF16 string, %c one unit. %d/%u/%x read
// an int (also with h and l); ll, L and I64 read 64 bits. Format errors are
// reported through U16FormatError and give -1.

// The engine. Output goes to stream when it is not null, else to buffer
// (limit = *limit units including the terminator, all bits set = unbounded).
// With neither and a limit of 0 it only measures. Returns the length of the
// complete output (also units that did not fit), or -1.
ORV_API int vvfprintfU16(FILE* stream, ORV_UTF16* buffer, uint64_t* limit,
                         const ORV_UTF16* format, va_list args);

ORV_API int printfU16(const ORV_UTF16* format, ...);
ORV_API int vprintfU16(const ORV_UTF16* format, va_list args);
ORV_API int fprintfU16(FILE* stream, const ORV_UTF16* format, ...);
ORV_API int vfprintfU16(FILE* stream, const ORV_UTF16* format, va_list args);
// Unbounded buffer.
ORV_API int sprintfU16(ORV_UTF16* buffer, const ORV_UTF16* format, ...);
ORV_API int vsprintfU16(ORV_UTF16* buffer, const ORV_UTF16* format, va_list args);
// Bounded buffer: the text is cut to size - 1 units and terminated; the result
// is the full length.
ORV_API int snprintfU16Prnt(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...);
ORV_API int vsnprintfU16(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, va_list args);
// Fits: the length. Does not fit or fails: empty buffer and -1.
ORV_API int snprintfU16(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...);
// Fits: the length. Cut: the first size - 1 units, terminated, and the full
// length (>= size). Fails: -1 (buffer terminated).
ORV_API int snprintfU16Cut(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...);
// The wide-formatter rules: sprintfU16Crt formats unbounded; snprintfU16Crt
// writes at most count units: the length when it fits (terminated only when a
// unit of room is left), else -1 with count units and no terminator.
ORV_API int sprintfU16Crt(ORV_UTF16* buffer, const ORV_UTF16* format, ...);
ORV_API int snprintfU16Crt(ORV_UTF16* buffer, size_t count, const ORV_UTF16* format, ...);
// 8-bit formatting with the C library. Fits: the length. Else snprintf8 cuts
// (terminated) and returns -1; snprintf8Cut cuts and returns size.
ORV_API int snprintf8(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ORV_API int snprintf8Cut(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
