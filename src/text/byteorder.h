// Big-endian words in byte buffers: the one definition of reading and
// writing them, for every wire and file format the system exchanges (the
// external request form, the object stream, query records, the client and
// fragment headers, NI's buffered-handle messages, the enqueue-id broadcast).
#pragma once

#include <cstdint>
#include <cstring>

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
