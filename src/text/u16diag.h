// Unicode-interface diagnostics: the one form in which the 16-bit text library
// reports misuse and bad data (a framed message: header line with source
// position and pid, text, closing line), the library's trace level, the
// replaceable writer every message goes through, byte and unit dumps, and the
// library's version text with its compatibility check.
//
// No heap memory is used: every message is built in a buffer of the calling
// function, so the out-of-memory report works when the heap is exhausted.
#pragma once

#include <cstddef>

#include "text/orvtypes.h"

// Trace levels of the library.
#define U16_TRACE_NONE 0
#define U16_TRACE_LOW 1
#define U16_TRACE_MEDIUM 4
#define U16_TRACE_HIGH 16

// Writer of one message or dump line: 8-bit text without final line feed and
// its length in bytes (terminator excluded).
typedef int (*U16ErrWriterFn)(const char* text, size_t length);

// The library's trace level (initially 4, medium); process-wide, no lock.
extern int U16TraceLevel;
// The writer every report goes through (initially U16DefaultErrWriter).
extern U16ErrWriterFn U16ErrWriter;

// Writes the text to standard error, then one line feed; returns the result
// of writing the line feed.
ORV_API int U16DefaultErrWriter(const char* text, size_t length);
// Sets the level and, when writer is not null, the writer; reports the change
// ("U16 trace level set to ...") unless the old level is below 5 and the new
// one below 1.
ORV_API void U16SetTrace(U16ErrWriterFn writer, int level);
// One framed message (with the closing trailer when withTrailer is non-zero);
// callers test the level themselves. Returns the writer's result.
ORV_API int U16ErrMsg(const char* text, const char* file, int line, int withTrailer);
// The closing line after a message written without trailer and its dumps.
ORV_API int U16ErrMsgEnd();
// "Internal error", at level 1 and above.
ORV_API void U16InternalError(const char* file, int line);
// One framed line about a file operation (no level test: callers write it at
// level 16).
ORV_API void U16FileTrace(const char* name, int fd, const char* operation,
                          const char* file, int line);
// Hex and character dumps through the writer: 16 bytes or 8 units per line.
ORV_API void U16DumpBytes(const unsigned char* bytes, size_t count);
ORV_API void U16DumpUnits(const ORV_UTF16* units, size_t count);
// Context of an invalid UTF-8 sequence met by a stream reader: sequence is a
// count byte followed by the offending bytes; the units from start to current
// are those read before it (the last 80 of them are dumped).
ORV_API void U16DumpInvalidUtf8(const unsigned char* sequence, const ORV_UTF16* start,
                                const ORV_UTF16* current);
// Full report of a conversion that met invalid UTF-8 in source; re-decodes
// source into destination (may be null) to find the offending bytes.
ORV_API void U16InvalidUtf8(ORV_UTF16* destination, const char* source, size_t count,
                            const char* file, int line, const char* function);
// Memory report (level above 0); always sets errno to ENOMEM.
ORV_API void U16OutOfMemory(const char* function, const char* file, int line);
// "Function %.64s :\nArray %.32s length %.32s is too small." (level above 0).
ORV_API void U16ArrayTooSmall(const char* lengthName, const char* function,
                              const char* arrayName, const char* file, int line);
// A bad 16-bit format string, at level 4 and above.
ORV_API void U16FormatError(const ORV_UTF16* format, ORV_UTF16 character,
                            const char* file, int line);
// Reports a 16-bit string at an odd address; returns the pointer.
ORV_API const void* dbgAlignCheckStringU16(const void* pointer);
// Widens 8-bit text unit by unit into at most count units, the terminator
// included when it fits; returns the units before the terminator, or count
// when the text was cut.
ORV_API int U16WidenCopy(ORV_UTF16* destination, const char* text, int count);
// The version text from its first character other than '0' after the first
// '0', widened into destination.
ORV_API int U16GetVersion(ORV_UTF16* destination, int count);
// 0 when the library fits the caller's expected version text, 4 when not.
ORV_API int U16CheckVersion(const char* expected, int force);

// The library's version text (a what-string).
extern const char U16VersionText[];
