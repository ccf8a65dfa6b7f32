// UTF-8 and UTF-16 conversion core: the conversions that the 16-bit wrappers
// of C-library and OS calls use at the 8-bit boundary, with the C library's
// conventions (a count as result, errno on failure, a null destination to
// measure), reporting and bounded variants, a bounded copy of 16-bit text,
// the odd-address check and the reading of NLSUI_TRACE_LEVEL.
//
// These conversions keep the lenient rules of the system: the decoders accept
// over-long forms and encoded surrogates (they yield the assembled value) and
// the encoders write every unit by itself, so a surrogate pair becomes two
// three-byte sequences. Counts are size_t; U16_CONV_FAIL (all ones) is the
// failure result of the counting functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"
#include "text/u16diag.h"

#define U16_CONV_FAIL ((size_t)-1)

// The one encoder of a character and the one joiner of surrogate pairs; every
// conversion to UTF-8 in the system is built on these two.

inline bool U16IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool U16IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool U16IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The character at s: a high and a low surrogate are joined into one code
// point (*units 2); any other unit, a lone surrogate too, is its own value
// (*units 1). avail is the number of units that may be read at s (>= 1).
inline uint32_t U16CharAt(const ORV_UTF16* s, size_t avail, size_t* units)
{
  if (avail >= 2 && U16IsHighSurrogate(s[0]) && U16IsLowSurrogate(s[1])) {
    *units = 2;
    return 0x10000 + ((uint32_t(s[0]) - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
  }
  *units = 1;
  return s[0];
}

// Bytes that Utf8PutChar stores for c.
inline int Utf8CharBytes(uint32_t c)
{
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
}

// Stores c (a surrogate value too) as UTF-8 at out: 1 to 4 bytes up to
// U+1FFFFF, the old 5- and 6-byte forms above (only the UCS-4 converters
// hand such values); returns the bytes stored.
inline int Utf8PutChar(uint32_t c, char* out)
{
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | (c >> 6));
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | (c >> 12));
    out[1] = char(0x80 | ((c >> 6) & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  int n = Utf8CharBytes(c);
  for (int i = n - 1; i > 0; --i) {
    out[i] = char(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = char((0xFF00 >> n) | c);  // n leading one bits, then the rest of c
  return n;
}

// UTF-8 (zero-terminated) into at most n units. A result below n is a
// complete, terminated text (terminator not counted); a result of n a full,
// unterminated and possibly cut one (a supplementary character with one unit
// of room left stores its high unit only). Invalid UTF-8: U16_CONV_FAIL,
// errno EILSEQ, the units stored so far stay unterminated. A null destination
// counts without limit; n = 0 with a destination returns 0.
ORV_API size_t Utf8ToUtf16(ORV_UTF16* destination, const char* source, size_t n);
// 16-bit text (zero-terminated) into at most n bytes, each unit by itself.
// Returns the bytes stored without terminator: n means full and unterminated;
// below n the text is terminated (a multi-byte sequence that did not fit ends
// it early). A null destination returns the bytes the whole source needs.
ORV_API size_t Utf16ToUtf8(char* destination, const ORV_UTF16* source, size_t n);
// As above, reporting invalid UTF-8 and a full destination (then errno is
// ENAMETOOLONG) through the Unicode-interface messages; same result.
ORV_API size_t Utf8ToUtf16Checked(ORV_UTF16* destination, const char* source, size_t n,
                                  const char* file, int line, const char* function,
                                  const char* arrayName, const char* lengthName);
ORV_API size_t Utf16ToUtf8Checked(char* destination, const ORV_UTF16* source, size_t n,
                                  const char* file, int line, const char* function,
                                  const char* arrayName, const char* lengthName);
// Bounded decoding of sourceLength bytes (U16_CONV_FAIL: zero-terminated,
// terminator counted). Too small: errno ERANGE, result 0. Invalid without a
// counter: terminated destination, errno EILSEQ, result 0; with a counter each
// invalid sequence becomes the replacement unit and is counted, and the bytes
// behind its lead byte are read again. capacity 0 or a null destination
// measures.
ORV_API size_t Utf8NToUtf16Repl(ORV_UTF16* destination, size_t capacity, const char* source,
                                size_t sourceLength, size_t* replacements,
                                ORV_UTF16 replacement);
// Bounded encoding of sourceLength units (U16_CONV_FAIL: zero-terminated,
// terminator counted). Too small: errno ERANGE, result 0. capacity 0 or a null
// destination returns the bytes needed.
ORV_API size_t Utf16ToUtf8N(char* destination, size_t capacity, const ORV_UTF16* source,
                            size_t sourceLength);
// Exactly n units, 1 to 3 bytes each, no bound, no terminator; a null
// destination gives U16_CONV_FAIL.
ORV_API size_t Utf16NToUtf8(char* destination, const ORV_UTF16* source, size_t n);
// Bytes that n units need; a null source gives U16_CONV_FAIL.
ORV_API size_t Utf16NToUtf8Len(const ORV_UTF16* source, size_t n);
// Copies min(length + 1, n) units (the terminator when it fits); returns that.
ORV_API size_t strcpyUpToU16(ORV_UTF16* destination, const ORV_UTF16* source, size_t n);
// Warns on standard error when pointer is odd; returns it in every case.
ORV_API const void* U16CheckCastAlign(const void* pointer, const char* file, int line);
ORV_API void U16ReportArrayTooSmall(const char* lengthName, const char* function,
                                    const char* arrayName, const char* file, int line);
ORV_API void U16ReportInvalidUtf8(ORV_UTF16* destination, const char* source, size_t n,
                                  const char* file, int line, const char* function);
// Reports a file operation on a 16-bit file name (its last 80 units, narrowed).
ORV_API void U16ReportFileError(const ORV_UTF16* name, int number, const char* operation,
                                const char* file, int line);
// Sets the Unicode trace level (and the writer when not null) through
// U16SetTrace twice: a level of 1 or above is reported twice.
ORV_API void NlsuiSetTraceLevel(U16ErrWriterFn writer, int level);
// Takes the level from NLSUI_TRACE_LEVEL ("none", "low", "medium", "high",
// another value the current level) when it is set: the level drops to 0, then
// is set as NlsuiSetTraceLevel sets it (two reports, none for "none").
ORV_API void NlsuiTraceLevelFromEnv();
