// Helpers shared by the SCSA, the system log, the kernel trace and the
// buffered files.
#include <stdlib.h>
#include <string.h>

#include "diag/param.h"
#include "diag/rstr_int.h"
#include "text/text.h"

char* rstrParamPath(const ORV_UTF16* name, const char* fallback, char* out, size_t size) {
  const ORV_UTF16* v = orvparam_value(name);
  if (v == nullptr || v[0] == 0) {
    snprintf(out, size, "%s", fallback);
    return out;
  }
  // With its terminator: a name shorter than the buffer's last one must not
  // keep that one's tail. A name that does not fit is no name ("").
  if (Utf16ToUtf8N(out, size, v, strlenU16(v) + 1) == 0 && size > 0) out[0] = 0;
  out[size - 1] = 0;
  return out;
}

void rstrPutU16(FILE* stream, const ORV_UTF16* text, int n) {
  size_t units = n < 0 ? strlenU16(text) : static_cast<size_t>(n);
  fwriteU16Simple(text, 1, units, stream);
}

void rstrFromUtf8(ORV_UTF16* out, size_t cap, const char* text, size_t maxBytes) {
  if (cap == 0) return;
  size_t len = strnlen(text, maxBytes);
  // At most one unit per byte: cut the bytes so that the text always fits.
  if (len > cap - 1) len = cap - 1;
  size_t reps = 0;
  size_t n = Utf8NToUtf16Repl(out, cap, text, len, &reps, u'?');
  if (n >= cap) n = cap - 1;
  out[n] = 0;
}
