// Private to the SCSA, the system log, the kernel trace and the buffered
// files: small helpers they share.
#pragma once

#include <cstddef>
#include <cstdio>

#include "text/orvtypes.h"

// The profile value as UTF-8 into out (size bytes); `fallback` when it has
// no value. Returns out.
char* rstrParamPath(const ORV_UTF16* name, const char* fallback, char* out, size_t size);
// Writes the 16-bit text (n units, or up to its NUL when n < 0) as UTF-8 to
// the stream.
void rstrPutU16(FILE* stream, const ORV_UTF16* text, int n);
// UTF-8 text (at most maxBytes bytes) as terminated 16-bit text in out of
// cap units; invalid bytes become '?'. An overlong text is cut.
void rstrFromUtf8(ORV_UTF16* out, size_t cap, const char* text, size_t maxBytes);
