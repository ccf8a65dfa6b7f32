// The 16-bit text handling of the semaphore and shared-memory services.
#include "os/semtext.h"

bool semAFromU16(char* dst, size_t size, const ORV_UTF16* src) {
  size_t i = 0;
  for (; src[i]; ++i) {
    if (src[i] > 0x7F || i + 1 >= size) return false;
    dst[i] = static_cast<char>(src[i]);
  }
  if (i >= size) return false;
  dst[i] = 0;
  return true;
}

