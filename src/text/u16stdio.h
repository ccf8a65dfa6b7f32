// UTF-8 streams of 16-bit text: the C library's character and line functions
// for ORV_UTF16 text over ordinary C streams. Reading decodes UTF-8 into units
// (an invalid sequence becomes '#', errno EILSEQ, and is reported through the
// Unicode-interface messages when U16TraceLevel is above 0); writing encodes
// units as UTF-8 (a surrogate pair as one four-byte sequence, a lone surrogate
// as '#').
#pragma once

#include <cstdio>

#include "text/orvtypes.h"

// ------------------------------------------------------------------ reading ---

// Next character as one unit; a character above U+FFFF gives U+FFFD and an
// invalid sequence '#', both reported; -1 at end of file.
ORV_API int fgetcU16(FILE* stream);
// Reads at most n - 1 units up to and including a newline and terminates
// them. Null when end of file came before any unit, on a stream error, or when
// n is below 1. A supplementary character that does not fit whole is left in
// the stream for the next call.
ORV_API ORV_UTF16* fgetsU16(ORV_UTF16* buffer, int n, FILE* stream);
// A line of standard input, at most n - 1 units, newline not stored. Null as
// for fgetsU16 (the text read stays in the buffer).
ORV_API ORV_UTF16* getsU16(ORV_UTF16* buffer, size_t n);
// As getsU16; n = 0 returns null without storing; on a null result the buffer
// is left empty.
ORV_API ORV_UTF16* gets_sU16(ORV_UTF16* buffer, size_t n);
// Reads up to size * count units; returns the units stored / size.
ORV_API size_t freadU16(ORV_UTF16* buffer, size_t size, size_t count, FILE* stream);
// An 8-bit line of standard input without decoding, at most n - 1 bytes,
// newline not stored; null (and an empty buffer) at end of file before any
// byte or on a stream error.
ORV_API char* gets_s8(char* buffer, size_t n);

// ------------------------------------------------------------------ writing ---

// Writes the unit as 1 to 3 bytes (a surrogate unit as its three-byte form);
// returns the unit, or -1 when a write fails.
ORV_API int fputcU16(int unit, FILE* stream);
// Encodes size * count units; stores the bytes written through byteCount
// (may be null) and returns the whole items written. With stop set, a write
// that writes nothing ends the call with -1.
ORV_API long fwriteU16(const ORV_UTF16* buffer, size_t size, size_t count, FILE* stream,
                       size_t* byteCount, int stop);
ORV_API size_t fwriteU16Simple(const ORV_UTF16* buffer, size_t size, size_t count,
                               FILE* stream);
// Writes the zero-terminated text; returns the bytes written, or -1.
ORV_API int fputsU16(const ORV_UTF16* text, FILE* stream);
// Writes the text and a newline to standard output; the bytes written, or -1.
ORV_API int putsU16(const ORV_UTF16* text);
