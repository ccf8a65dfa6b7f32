// Big-endian words in the tests' byte vectors, through the system's one
// definition of the byte order (text/byteorder.h): appended at the end, or
// written and read at an offset that is checked against the vector's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/byteorder.h"

namespace lktest {

inline void AppendBe32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  OrvPutBe32(b.data() + b.size() - 4, v);
}
// The low 16 bits of v.
inline void AppendBe16(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 2);
  OrvPutBe16(b.data() + b.size() - 2, v);
}

// std::out_of_range when the word does not lie inside b.
inline void PutBe32At(std::vector<uint8_t>& b, size_t at, uint32_t v) { OrvPutBe32(&b.at(at + 3) - 3, v); }
inline void PutBe16At(std::vector<uint8_t>& b, size_t at, uint32_t v) { OrvPutBe16(&b.at(at + 1) - 1, v); }
inline uint32_t GetBe32At(const std::vector<uint8_t>& b, size_t at) { return OrvGetBe32(&b.at(at + 3) - 3); }
inline uint16_t GetBe16At(const std::vector<uint8_t>& b, size_t at) { return OrvGetBe16(&b.at(at + 1) - 1); }

}  // namespace lktest
