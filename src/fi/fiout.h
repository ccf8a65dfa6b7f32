// Writing 16-bit units to the dumps of the FI index. Private to src/fi.
#pragma once
#include <cstdio>
#include "text/text.h"

namespace fi {

// Writes one unit to the stream as UTF-8; a unit that the printable slot
// rejects (NUL, control units, surrogates, noncharacters) is written as '.'.
inline void PutUnitPrintable(FILE* f, ORV_UTF16 u) {
  fputcU16(isprintU16(u) ? u : u'.', f);
}

}  // namespace fi
