// A 64-bit word per thread for callers that need the address of a widened
// 32-bit time value.
#include "text/codepage.h"

int64_t* RscpThrTimeWord(int32_t value) {
  thread_local int64_t word;
  word = value;
  return &word;
}
