// Writing 16-bit units to the dumps of the FI index. Private to src/fi.
#pragma once
#include <cstdio>
#include "text/text.h"

namespace fi {

// Writes one unit to the stream as UTF-8; a unit that is not printable (NUL,
// control units, surrogates, noncharacters) is written as '.'.
// The printable test is the index's own until the 16-bit text library offers
// its character-class slots; then it takes theirs.
inline void PutUnitPrintable(FILE* f, ORV_UTF16 u) {
  bool printable = u >= 0x20 && u != 0x7f && !(u >= 0x80 && u < 0xa0) &&
                   !(u >= 0xd800 && u < 0xe000) && u != 0xfffe && u != 0xffff;
  fputcU16(printable ? u : u'.', f);
}

}  // namespace fi
