// One character at a time: the pair writer and the UTF-8 decoders of a single
// character (the lenient core and the strict one on top of it), beside the
// encoder and pair joiner of text/u16utf.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"
#include "text/u16utf.h"

// Stores c as UTF-16 at out: one unit up to U+FFFF, a surrogate pair above;
// returns the units stored.
inline int U16PutChar(uint32_t c, ORV_UTF16* out)
{
  if (c < 0x10000) {
    out[0] = ORV_UTF16(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = ORV_UTF16(0xD800 + (c >> 10));
  out[1] = ORV_UTF16(0xDC00 + (c & 0x3FF));
  return 2;
}

// One UTF-8 character at s, of which at most avail bytes may be read (a
// terminated text stops a sequence at its terminator, which is no follow
// byte). Utf8LeadBytes: the bytes of the sequence a lead byte starts (1..4),
// 0 for a follow byte or 0xF8..0xFF.
inline int Utf8LeadBytes(unsigned b)
{
  return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
}

// The lenient decoder, the rules of the conversions and of the stream reader:
// over-long forms and encoded surrogates pass (text that went out through the
// conversions must come back), values up to U+10FFFF. No byte past a failed
// one is read. Returns 0 with *c and *len set, or why the bytes are no
// character: 1 a bad lead byte, 2..4 the first..third follow byte is bad (4
// also a value above U+10FFFF), -1 the sequence runs past avail.
inline int Utf8LenientAt(const unsigned char* s, size_t avail, uint32_t* c, size_t* len)
{
  if (avail == 0) return -1;
  int n = Utf8LeadBytes(s[0]);
  if (n == 0) return 1;
  if (size_t(n) > avail) return -1;
  uint32_t v = s[0] & (0xFFu >> (n == 1 ? 1 : n + 1));
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return i + 1;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v > 0x10FFFF) return 4;
  *c = v;
  *len = size_t(n);
  return 0;
}

// The strict decoder: the lenient one, and no over-long form and no
// surrogate. Returns the sequence's length with *c set, or 0 for bytes that
// are no valid sequence.
inline int Utf8CharAt(const unsigned char* s, size_t avail, uint32_t* c)
{
  static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t v = 0;
  size_t n = 0;
  if (Utf8LenientAt(s, avail, &v, &n) != 0) return 0;
  if (v < kLeast[n] || U16IsSurrogate(v)) return 0;
  *c = v;
  return int(n);
}
