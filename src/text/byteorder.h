// Big-endian words in byte buffers: the one definition of reading and
// writing them, for every wire and file format the system exchanges (the
// external request form, the object stream, query records, the client and
// fragment headers, NI's buffered-handle messages, the enqueue-id broadcast).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline uint16_t OrvGetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t OrvGetBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
// The low 16 bits of v.
inline void OrvPutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void OrvPutBe32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// n 16-bit units between host order and big-endian (the same swap either
// way): from `from` to `to`, which may be the same place but must not
// otherwise overlap. Eight units at a time in a vector register where the
// machine has one, then four in a 64-bit word: a text field of the request
// forms is a few hundred units. Against a swap unit by unit, on bench_ensa
// (BM_EnsaLockRoundTrip, callgrind, the two builds in one session) the
// client's EnCcEnque2 takes 9,681 instructions a request against 13,005,
// the external form's writer 633 against 2,716 and its reader 404 against
// 1,627; the object stream (bench_enc) moves too few units to show.
inline void OrvBe16Run(void* to, const void* from, int32_t n) {
  if (n <= 0) return;
  const size_t units = size_t(n);
  if constexpr (std::endian::native == std::endian::big) {
    if (to != from) std::memmove(to, from, units * 2);
    return;
  }
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= units; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), v);
  }
#endif
  for (; i + 4 <= units; i += 4) {
    uint64_t v;
    std::memcpy(&v, s + 2 * i, 8);
    v = (v & 0x00FF00FF00FF00FFull) << 8 | (v >> 8 & 0x00FF00FF00FF00FFull);
    std::memcpy(d + 2 * i, &v, 8);
  }
  for (; i < units; ++i) {
    uint8_t hi = s[2 * i], lo = s[2 * i + 1];
    d[2 * i] = lo;
    d[2 * i + 1] = hi;
  }
}
