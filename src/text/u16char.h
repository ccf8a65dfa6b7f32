// One character at a time: the pair writer and the strict UTF-8 decoder of a
// single character, beside the encoder and pair joiner of text/u16utf.h.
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

// The strict decoder of one character (the lenient conversions below keep
// their own rules). Utf8LeadBytes: the bytes of the sequence a lead byte
// starts (1..4), 0 for a follow byte or 0xF8..0xFF. Utf8CharAt: the character
// of the sequence at s, of which at most avail bytes may be read (a
// terminated text stops the sequence at its terminator): its length with *c
// set, or 0 for bytes that are no valid sequence (a bad lead or follow byte,
// a sequence cut short, an over-long form, a surrogate, a value above
// U+10FFFF).
inline int Utf8LeadBytes(unsigned b)
{
  return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
}
inline int Utf8CharAt(const unsigned char* s, size_t avail, uint32_t* c)
{
  if (avail == 0) return 0;
  int n = Utf8LeadBytes(s[0]);
  if (n == 0 || size_t(n) > avail) return 0;
  uint32_t v = s[0] & (0xFFu >> (n == 1 ? 1 : n + 1));
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[n] || v > 0x10FFFF || U16IsSurrogate(v)) return 0;
  *c = v;
  return n;
}
