// Profile parameters: every component reads its configuration by name through
// orvparam_value. Behind it stands one process-global table with one value per
// configuration layer (built-in default, "DEFAULT.PFL", instance profile,
// command line); the table is completed by the first read, after orvargv has
// handed over the command line. Texts returned stay valid for the life of the
// process and are never freed by the caller.
//
// Not thread-safe: the table, its string pool and counters are process-global
// and unguarded; callers read parameters from one thread at a time.
#pragma once
#include "text/orvtypes.h"

// One parameter in the sorted table. Every value field points at text that the
// entry does not own (the defaults table, a value buffer or the string pool).
// A column without a value of its own holds the very pointer of the column it
// inherits from (11 -> 13, 21; 12 -> 21; 21 -> 23, 31; 23 -> 24; 31 -> 32;
// 32 -> 33; 33 -> 34 -> current value).
struct ProfileEntry {
  const ORV_UTF16* name;  // parameter name (case-sensitive)
  const ORV_UTF16* c11;   // built-in default as written, or "(not_in_orvparam)"
  const ORV_UTF16* c12;   // value from the extra list
  const ORV_UTF16* c13;   // column 11 expanded
  const ORV_UTF16* c21;   // value from "DEFAULT.PFL"
  const ORV_UTF16* c23;   // column 21 expanded
  const ORV_UTF16* c24;   // column 23 after "(Default)": value as far as "DEFAULT.PFL"
  uint8_t resolved24;     // column 24 is final
  const ORV_UTF16* c31;   // value from the instance profile
  const ORV_UTF16* c32;   // value from the command line
  const ORV_UTF16* c33;   // column 32 expanded
  const ORV_UTF16* c34;   // column 33 after "(Default)": the effective value
  uint8_t resolved34;     // column 34 is final
  const ORV_UTF16* value; // current value: what orvparam_value returns
};

// A {name, value} pair of the extra list; the list ends at a null name or value.
struct ProfilePair {
  const ORV_UTF16* name;
  const ORV_UTF16* value;
};

// Replacement search: called with (pointer to the key, table base) instead of
// the binary search; returns the entry or null.
typedef ProfileEntry* (*ProfileLookupFn)(const ORV_UTF16** key, ProfileEntry* base);

// The current value of a parameter, or null when no parameter of that name
// exists (or there is no table). Completes the table first when needed. A read
// of a name not beginning with '$' is counted in __ORVPROFILE_CALLS and noted in
// __ORVPROFILE_CALL_LAST_NAME, found or not.
ORV_API const ORV_UTF16* orvparam_value(const ORV_UTF16* name);
// The same search and counting, returning the entry itself.
ORV_API ProfileEntry* orvparam_entry(const ORV_UTF16* name);
// Fills each given out-pointer with the entry's field, or null/0 when the
// parameter is unknown.
ORV_API void orvparam_columns(const ORV_UTF16* name, const ORV_UTF16** c11, const ORV_UTF16** c13,
                              const ORV_UTF16** c21, const ORV_UTF16** c23, const ORV_UTF16** c24,
                              uint8_t* resolved24, const ORV_UTF16** c31, const ORV_UTF16** c32,
                              const ORV_UTF16** c33, const ORV_UTF16** c34, uint8_t* resolved34,
                              const ORV_UTF16** value);
// Whether "DEFAULT.PFL", the instance profile, the command line or the
// program's extra list gives the parameter its value (not the built-in
// default); false for an unknown name. Read through orvparam_entry.
ORV_API bool orvparam_named_by_profile(const ORV_UTF16* name);
// Column 11 (the built-in default as written) or null.
ORV_API const ORV_UTF16* orvparam_default_value(const ORV_UTF16* name);
// Column 24 (the value as far as "DEFAULT.PFL") or null.
ORV_API const ORV_UTF16* orvparam_pfl_value(const ORV_UTF16* name);

// Installs a replacement search (null restores the binary search).
ORV_API void orvparam_set_lookup(ProfileLookupFn fn);

// --- Typed reads ------------------------------------------------------------
// The one place where a profile value becomes a number, a switch or a size.
// Each parameter's reader still decides its own default, limits and what an
// invalid value does; these only read.

// A text as a number, the way strtoll reads it in `base` (10, or 8 for masks):
// leading blanks and tabs, a sign, then the digits as far as they go. No
// digits (or a null text) read 0; a number past the 64-bit range stays at
// its limit.
ORV_API int64_t orvparam_parse_number(const ORV_UTF16* text, int base = 10);
// True when decimal digits follow the text's leading blanks, tabs and sign.
ORV_API bool orvparam_has_number(const ORV_UTF16* text);
// The digit (0 to 9) that the text's first character is, whatever follows
// ("1", "10" and "1x" all read 1); -1 for a null or empty text or one that
// begins with anything else (a blank or a sign too). For the switches that
// look at the first character only.
ORV_API int orvparam_lead_digit(const ORV_UTF16* text);
// True when the text is not null and not empty.
ORV_API bool orvparam_has_text(const ORV_UTF16* text);

// When a number read by name takes the caller's fallback instead of the value.
enum OrvParamFallback {
  ORVPARAM_IF_ABSENT,     // only an unknown parameter; "" or "abc" read 0
  ORVPARAM_IF_EMPTY,      // also an empty value; "abc" reads 0
  ORVPARAM_IF_NO_NUMBER,  // also a value without digits after blanks and sign
};
// A parameter's value as a decimal number (orvparam_parse_number), or
// `fallback` as `when` says. One read of the parameter.
ORV_API int64_t orvparam_number(const ORV_UTF16* name, int64_t fallback,
                                OrvParamFallback when = ORVPARAM_IF_ABSENT);
// A parameter's value as a size in bytes: the number times `unit`. An unknown
// parameter or an empty value reads `fallback`; a negative number or one whose
// bytes pass `max` reads 0 (so that the caller's minimum refuses it).
ORV_API int64_t orvparam_size(const ORV_UTF16* name, int64_t unit, int64_t max, int64_t fallback);

// How a value is compared with a switch word.
enum OrvParamCase {
  ORVPARAM_EXACT,           // the word as given
  ORVPARAM_UPPER_OR_LOWER,  // the word as given or all in lower case ("TRUE", "true")
  ORVPARAM_ANY_CASE,        // letters in any case ("On", "oN")
};
// True when the value (null: false) is the ASCII word, compared as `how` says.
ORV_API bool orvparam_is(const ORV_UTF16* value, const char* word, OrvParamCase how = ORVPARAM_EXACT);
// True when the parameter is set to the word (one read of the parameter).
ORV_API bool orvparam_switch(const ORV_UTF16* name, const char* word, OrvParamCase how = ORVPARAM_EXACT);
// Hands over a list of extra parameters applied at completion: 0; -1 table
// already complete; -2 orvargv already ran or no memory; -3 a list was given
// already; -4 copying a pair failed. Mode 0: a known name gets the value in
// columns 12 and 31; other modes leave known names alone.
ORV_API int orvparam_set_extra(const ProfilePair* list, unsigned char mode);
// Suppresses "No Profile used", missing-reference and ORVSYSTEMNAME messages.
ORV_API void orvparam_quiet();
// For a program that uses no system name (a server whose objects hang on its
// system number alone): the complaints about a missing or empty
// ORVSYSTEMNAME are not written; every other message stays.
ORV_API void orvparam_no_sysname();

// Iteration over the table (each completes the table first).
ORV_API int orvparam_count();
ORV_API ProfileEntry* orvparam_at(int index);
ORV_API void orvparam_first(const ORV_UTF16* prefix);
ORV_API void orvparam_rewind();
// 0 at the end; 1 not built in (name, column 34, null); 2 unchanged (name,
// null, column 24); 3 otherwise (name, column 34, column 24).
ORV_API int orvparam_next_changed(const ORV_UTF16** name, const ORV_UTF16** value,
                                  const ORV_UTF16** pfl_value);
// 0 at the end; 1 not built in (name, column 32, null); 2 column 32 as built in
// (name, null, column 21); 3 otherwise (name, column 32, column 21).
ORV_API int orvparam_next_set(const ORV_UTF16** name, const ORV_UTF16** value,
                              const ORV_UTF16** pfl_value);

// Completes the table: defaults, command line, instance profile, computed
// values, "DEFAULT.PFL", extra list, expansion, checks. Run once by the first read.
ORV_API void orvparam_complete();
// Sets a column (11, 12, 13, 21, 23, 24, 31, 32, 33, 34) of an entry, passing
// the text on to every column that still inherits the target's pointer. Any
// other column number is a programming error and aborts the process.
ORV_API void orvparam_set(ProfileEntry* entry, const ORV_UTF16* text, int column);

// Takes the argument vector of the process once, before the first read: alias
// settings (name=value with a known alias name) become the command-line layer;
// everything else stays in the kept vector. Reads the environment switches,
// the host names, runs the transport-host lookup (at most 4000 ms) and writes
// the start-up values of the host paths, memory sizes and processor count.
ORV_API void orvargv(int argc, ORV_UTF16** argv);
// The kept vector: argument 0 and every argument that was not an alias setting.
ORV_API void orvparam_args(int* argc, ORV_UTF16*** argv);

// Profile files and expansion (run by completion; public for completeness).
ORV_API void orvparam_read_profile();
ORV_API void orvparam_read_default_pfl();
ORV_API void orvparam_expand_layer(int column, int computed_column);
ORV_API void orvparam_check();
ORV_API void orvparam_check_not_in_default(const ORV_UTF16* name);
// Joins directory and file for a platform ("ORVonUNIX", "ORVonNT", ...; null:
// the GetDsCtrl rule) into dst: 0, or -1 on a null argument, a zero size, an
// unknown platform or a cut path.
ORV_API int GetDsSpec(const ORV_UTF16* dir, const ORV_UTF16* file, const ORV_UTF16* platform,
                      ORV_UTF16* dst, size_t dst_units);
