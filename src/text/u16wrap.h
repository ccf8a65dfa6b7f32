// 16-bit forms of the C-library calls the system needs: opening files by a
// 16-bit name, case-insensitive comparison and case mapping of 16-bit text
// (through the character slots, so the first use loads ICU) and of 8-bit text,
// and C-library results (host name, error text, number digits, version texts,
// argument and environment vectors) converted between UTF-8 and 16-bit text.
//
// File names and other texts handed to the C library are real UTF-8: a
// surrogate pair becomes one four-byte sequence. A full result area is
// reported through the Unicode-interface messages and marked with errno
// ENAMETOOLONG.
//
// strerrorU16 and excvtU16 return static areas that the next call overwrites.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <ctime>
#include <cstdio>

#include "text/orvtypes.h"

// ---- the C-library calls behind the wrappers ------------------------------------------
// One table, so that tests can answer in the C library's place.
struct U16LibcCallTable {
  const char* name;
  int (*gethostname)(char* name, size_t length);
  char* (*strerror)(int errnum);
  char* (*ecvt)(double value, int digits, int* decpt, int* sign);
  int (*gethostbyname_r)(const char* name, struct hostent* h, char* buf, size_t len,
                         struct hostent** result, int* herr);
  int (*gethostbyaddr_r)(const void* addr, socklen_t len, int type, struct hostent* h,
                         char* buf, size_t buflen, struct hostent** result, int* herr);
  int (*getservbyname_r)(const char* name, const char* proto, struct servent* s, char* buf,
                         size_t len, struct servent** result);
  int (*getservbyport_r)(int port, const char* proto, struct servent* s, char* buf,
                         size_t len, struct servent** result);
};
// The table in use (initially the C library's own).
ORV_API const U16LibcCallTable* U16LibcCalls();
// Installs a table (null: the C library's own); returns the previous one.
ORV_API const U16LibcCallTable* U16SetLibcCalls(const U16LibcCallTable* table);

// ---- files -----------------------------------------------------------------------------
// open / fopen / freopen with a 16-bit path; the permission argument is read
// only when flags hold O_CREAT. At U16TraceLevel 16 a successful open is
// traced. A path that does not fit PATH_MAX bytes: errno ENAMETOOLONG; a
// lone surrogate in the path or a mode unit above 0x7F: errno EILSEQ / EINVAL.
ORV_API int openU16(const ORV_UTF16* path, int flags, ...);
ORV_API FILE* fopenU16(const ORV_UTF16* path, const ORV_UTF16* mode);
ORV_API FILE* freopenU16(const ORV_UTF16* path, const ORV_UTF16* mode, FILE* stream);

// ---- case ------------------------------------------------------------------------------
// Compare through the tolower slot; the result is the difference of the first
// mapped units that differ (0 for equal texts or the same pointer). A
// surrogate pair is mapped as one character.
ORV_API int stricmpU16(const ORV_UTF16* a, const ORV_UTF16* b);
ORV_API int strnicmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n);
// In place: a-z / A-Z by arithmetic, units from 0x80 on (and pairs) through
// the toupper / tolower slot. Return text.
ORV_API ORV_UTF16* struprU16(ORV_UTF16* text);
ORV_API ORV_UTF16* strnuprU16(ORV_UTF16* text, size_t n);
ORV_API ORV_UTF16* struprCopyU16(ORV_UTF16* destination, const ORV_UTF16* source);
ORV_API ORV_UTF16* strlwrU16(ORV_UTF16* text);
ORV_API ORV_UTF16* strnlwrU16(ORV_UTF16* text, size_t n);
ORV_API ORV_UTF16* strlwrCopyU16(ORV_UTF16* destination, const ORV_UTF16* source);
// The same on bytes with the C library's tolower / toupper.
ORV_API int stricmp8(const char* a, const char* b);
ORV_API int strnicmp8(const char* a, const char* b, size_t n);
ORV_API char* strupr8(char* text);
ORV_API char* strnupr8(char* text, size_t n);
ORV_API char* struprCopy8(char* destination, const char* source);
ORV_API char* strlwr8(char* text);
ORV_API char* strnlwr8(char* text, size_t n);
ORV_API char* strlwrCopy8(char* destination, const char* source);

// ---- C-library results -------------------------------------------------------------------
// The host name into length units: 0, or -1 (lookup failed, invalid UTF-8, or
// a name that fills all units: errno ENAMETOOLONG).
ORV_API int gethostnameU16(ORV_UTF16* wname, int length);
// The error text of errnum in a static area of 512 units (always terminated).
ORV_API ORV_UTF16* strerrorU16(int errnum);
// The C library's ecvt in a static area of 128 units; null when ecvt fails.
ORV_API ORV_UTF16* excvtU16(double value, int digits, int* decpt, int* sign);
// The one maker of time texts: the broken-down time lt as strftime writes it
// for format in the "C" locale (day and month names in English whatever the
// process's locale), into out of size bytes. A null lt, size 0 or a text that
// does not fit gives the empty text (nothing stored for size 0). Returns the
// bytes stored without the terminator. "%a %b %e %H:%M:%S %Y" is asctime's
// text without its line end.
ORV_API size_t TimeText8(char* out, size_t size, const char* format, const struct tm* lt);
// The same text (at most 255 bytes) widened byte by byte into at most units
// units (cut to fit, terminated). Returns the units stored without the
// terminator; units 0 stores nothing.
ORV_API size_t TimeTextU16(ORV_UTF16* out, size_t units, const char* format, const struct tm* lt);
// The same of the local time of t; a time the C library cannot break down
// gives the empty text.
ORV_API size_t LocalTimeTextU16(ORV_UTF16* out, size_t units, const char* format, time_t t);
// A malloc'ed 16-bit copy of a version text, kept by the caller; on failure
// the constant text "ConvertSCCSID_w failed".
ORV_API const ORV_UTF16* ConvertSCCSID_w(const char* text);

#define U16_ARGV_COMMAND_LINE 0
#define U16_ARGV_ENVIRONMENT 1
// A malloc'ed vector of count 16-bit copies and a null end. Ends the process
// (-1) on memory exhaustion, an unknown kind and invalid UTF-8 in the command
// line; an environment text with invalid UTF-8 is left out.
ORV_API ORV_UTF16** ConvertArgvToU16(int count, char* const* texts, int kind);
// Each text into its area of sizes[i] bytes as UTF-8, from the last to the
// first; a null area or a size 0 is skipped. The text is cut before the first
// character that does not fit with the terminator, which is always written.
// Returns 0.
ORV_API int ConvertArgvToUtf8(int count, ORV_UTF16* const* texts, char* const* areas,
                              const int* sizes);

// 16-bit text into size bytes of UTF-8 for a C-library call: 0, or -1 with
// errno ENAMETOOLONG (reported with the names given) or EILSEQ (a lone
// surrogate).
ORV_API int U16ToUtf8Arg(char* destination, size_t size, const ORV_UTF16* source,
                         const char* function, const char* arrayName, const char* lengthName);
