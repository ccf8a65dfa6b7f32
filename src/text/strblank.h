// Blank-padded fixed-length strings: fields of ORV_UTF16 units without a
// terminator, padded on the right with blanks (0x0020), as the lock table's
// names and arguments and fixed-format columns hold them. Functions ending in
// U work on 16-bit units, the others on bytes. A field is a pointer and a
// length (int); its significant length is the length without trailing
// blanks. Units compare as unsigned numbers. Null pointers and lengths below 1
// have the results stated; nothing is reported. No state.
#pragma once

#include "text/orvtypes.h"

// ---------------------------------------------------------------- filling ---

// Copies the text into the field of len units and fills the rest with blanks
// (a longer text fills the field with its first len units; a null text fills
// it with blanks). A null field or len below 1 does nothing.
ORV_API void StrCpyBlankU(ORV_UTF16* field, const ORV_UTF16* text, int len);
// Copies a counted text of tlen units into a field of flen units, cut or
// blank-padded. A null text fills the field with blanks.
ORV_API void StrCpyLenBlankU(ORV_UTF16* field, int flen, const ORV_UTF16* text, int tlen);
// The field without its trailing blanks as a terminated text (dest holds
// len + 1 units).
ORV_API void StrCpyNoBlankU(ORV_UTF16* dest, const ORV_UTF16* field, int len);
// Units of text up to the first blank or terminator, at most max, terminated
// (dest holds max + 1); returns the number copied.
ORV_API int StrCpyWordU(ORV_UTF16* dest, const ORV_UTF16* text, int max);
ORV_API int StrCpyWord(char* dest, const char* text, int max);

// ------------------------------------------------------ measuring, testing ---

// Units up to and including the last non-blank; 0 when all blank, null or
// len below 1.
ORV_API int StrLenNoBlankU(const ORV_UTF16* field, int len);
// True when every unit is a blank (and when len is below 1).
ORV_API bool StrIsBlankU(const ORV_UTF16* field, int len);
// True when every unit equals unit (and when len is below 1).
ORV_API bool StrIsCharU(const ORV_UTF16* field, ORV_UTF16 unit, int len);
ORV_API bool StrIsChar(const char* field, char unit, int len);
// First occurrence of unit within the field; null when absent or len < 1.
ORV_API ORV_UTF16* StrChrLenU(const ORV_UTF16* field, ORV_UTF16 unit, int len);

// -------------------------------------------------------------- comparing ---
// Results as memcmpU16: negative, 0, positive.

// The field without trailing blanks against a zero-terminated text.
ORV_API int StrCmpBlankU(const ORV_UTF16* field, const ORV_UTF16* text, int len);
// Two fields, both without trailing blanks.
ORV_API int StrCmpLenBlankU(const ORV_UTF16* field1, int len1, const ORV_UTF16* field2,
                            int len2);
// True when the field without trailing blanks equals the text; two null
// pointers are equal, one null pointer is not.
ORV_API bool StrEqBlankU(const ORV_UTF16* field, const ORV_UTF16* text, int len);
// True when the shorter length agrees and the rest of the longer field is
// blank; two null pointers are equal, one null pointer is not.
ORV_API bool StrEqLenBlankU(const ORV_UTF16* field1, int len1, const ORV_UTF16* field2,
                            int len2);

// ------------------------------------------------------ searching, editing ---

// First position of the slen units of sub within the flen units of field;
// null when slen > flen or absent; slen 0 gives field.
ORV_API ORV_UTF16* StrSearchLenU(const ORV_UTF16* field, int flen, const ORV_UTF16* sub,
                                 int slen);
ORV_API char* StrSearchLen(const char* field, int flen, const char* sub, int slen);
// Last such position (bytes).
ORV_API char* StrSearchLenLast(const char* field, int flen, const char* sub, int slen);
// Last occurrence of sub in text (both terminated); an empty sub gives the
// text's terminator; null when sub is longer or absent.
ORV_API ORV_UTF16* StrRStrU(const ORV_UTF16* text, const ORV_UTF16* sub);
// Every underscore becomes a blank, in place; returns text.
ORV_API ORV_UTF16* StrUnderscoreToBlankU(ORV_UTF16* text);
// The run of underscores at the end becomes blanks, in place; returns text.
ORV_API ORV_UTF16* StrTrailUnderscoreToBlankU(ORV_UTF16* text);
// Replaces each of len bytes by table[byte] (a 256-byte table).
ORV_API void StrTranslate(unsigned char* buf, int len, const unsigned char* table);
ORV_API void StrTranslateCpy(unsigned char* dest, const unsigned char* src, int len,
                             const unsigned char* table);
