// Writing 16-bit units to the dumps of the FI index. Private to src/fi.
#pragma once
#include <cstdio>
#include "text/orvtypes.h"

namespace fi {

// Writes one unit to the stream as UTF-8; a unit that is not printable (NUL,
// control units, surrogates, noncharacters) is written as '.'.
// Until the 16-bit text library's printable test is available this is the
// index's own, narrower test.
inline void PutUnitPrintable(FILE* f, ORV_UTF16 u) {
  bool printable = u >= 0x20 && u != 0x7f && !(u >= 0x80 && u < 0xa0) &&
                   !(u >= 0xd800 && u < 0xe000) && u != 0xfffe && u != 0xffff;
  if (!printable) {
    std::fputc('.', f);
  } else if (u < 0x80) {
    std::fputc(static_cast<int>(u), f);
  } else if (u < 0x800) {
    std::fputc(0xc0 | (u >> 6), f);
    std::fputc(0x80 | (u & 0x3f), f);
  } else {
    std::fputc(0xe0 | (u >> 12), f);
    std::fputc(0x80 | ((u >> 6) & 0x3f), f);
    std::fputc(0x80 | (u & 0x3f), f);
  }
}

}  // namespace fi
