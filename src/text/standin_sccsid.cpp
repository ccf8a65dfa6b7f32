// stand-in: the real ConvertSCCSID_w (16-bit wrappers of C-library calls) converts
// a version or what-string text from UTF-8 with its full error reporting; this
// one widens the text byte by byte into a copy that the caller keeps.
#include <cstdlib>
#include <cstring>

#include "text/orvtypes.h"

const ORV_UTF16* ConvertSCCSID_w(const char* text) {
  size_t n = std::strlen(text);
  ORV_UTF16* w = static_cast<ORV_UTF16*>(std::malloc((n + 1) * sizeof(ORV_UTF16)));
  if (w == nullptr) return u"ConvertSCCSID_w failed";
  for (size_t i = 0; i <= n; ++i) w[i] = static_cast<unsigned char>(text[i]);
  return w;
}
