// Blank-padded fixed-length strings: filling, measuring, comparing and
// searching fields of 16-bit units (and a few byte twins).
#include "text/strblank.h"

#include <cstring>

#include "text/u16.h"

static const ORV_UTF16 kBlank = 0x0020;
static const ORV_UTF16 kUnderscore = 0x005F;

void StrCpyBlankU(ORV_UTF16* field, const ORV_UTF16* text, int len)
{
  if (!field || len < 1) return;
  // Bounding the scan by len means a text with no terminator within len units is read no further
  // than len, and n never exceeds len, so the blank count len - n is never negative.
  int n = text ? (int)strnlenU16(text, (size_t)len) : 0;
  memcpyU16(field, text, (size_t)n);
  memsetU16(field + n, kBlank, (size_t)(len - n));
}

void StrCpyLenBlankU(ORV_UTF16* field, int flen, const ORV_UTF16* text, int tlen)
{
  if (!field || flen < 1) return;
  // A negative tlen counts as 0, and a null text always gets tlen 0, so memcpyU16 copies nothing
  // and the whole field becomes blanks.
  if (!text || tlen < 0) tlen = 0;
  int n = tlen < flen ? tlen : flen;
  memcpyU16(field, text, (size_t)n);
  memsetU16(field + n, kBlank, (size_t)(flen - n));
}

void StrCpyNoBlankU(ORV_UTF16* dest, const ORV_UTF16* field, int len)
{
  // A null field or a len below 1 gives n 0, so dest becomes the empty text.
  int n = StrLenNoBlankU(field, len);
  memcpyU16(dest, field, (size_t)n);
  dest[n] = 0;
}

int StrCpyWordU(ORV_UTF16* dest, const ORV_UTF16* text, int max)
{
  int n = 0;
  // The copy stops at max units even without a blank; for example, "ab cd" with max 5 gives "ab"
  // and returns 2.
  while (n < max && text[n] && text[n] != kBlank) {
    dest[n] = text[n];
    n++;
  }
  dest[n] = 0;
  return n;
}

int StrCpyWord(char* dest, const char* text, int max)
{
  int n = 0;
  while (n < max && text[n] && text[n] != ' ') {
    dest[n] = text[n];
    n++;
  }
  dest[n] = 0;
  return n;
}

int StrLenNoBlankU(const ORV_UTF16* field, int len)
{
  if (!field || len < 1) return 0;
  while (len > 0 && field[len - 1] == kBlank) len--;
  return len;
}

bool StrIsBlankU(const ORV_UTF16* field, int len) { return StrIsCharU(field, kBlank, len); }

bool StrIsCharU(const ORV_UTF16* field, ORV_UTF16 unit, int len)
{
  // Any len of 0 or below skips the loop and gives true.
  for (int i = len - 1; i >= 0; i--) {
    if (field[i] != unit) return false;
  }
  return true;
}

bool StrIsChar(const char* field, char unit, int len)
{
  for (int i = len - 1; i >= 0; i--) {
    if (field[i] != unit) return false;
  }
  return true;
}

ORV_UTF16* StrChrLenU(const ORV_UTF16* field, ORV_UTF16 unit, int len)
{
  // This guard is needed because a negative len cast to size_t would become a huge count.
  if (len < 1) return nullptr;
  return memchrU16(field, unit, (size_t)len);
}

// Compares a (alen units) with b (blen units) as a text against another,
// the shorter one continued by an implied 0.
static int compareCounted(const ORV_UTF16* a, int alen, const ORV_UTF16* b, int blen)
{
  int n = alen < blen ? alen : blen;
  int r = memcmpU16(a, b, (size_t)n);
  if (r != 0 || alen == blen) return r;
  // The longer side returns its next unit, as if the shorter side held 0 there; for example, "ab"
  // against "abc" returns -'c', which is -99.
  return alen > blen ? (int)a[n] : 0 - (int)b[n];
}

int StrCmpBlankU(const ORV_UTF16* field, const ORV_UTF16* text, int len)
{
  // A null or empty field compares as the empty text, so it gives the negated first unit of the
  // text, and 0 when the text is empty or null.
  if (!field || len < 1) return text ? 0 - (int)text[0] : 0;
  if (!text) return (int)field[0];
  return compareCounted(field, StrLenNoBlankU(field, len), text, (int)strlenU16(text));
}

int StrCmpLenBlankU(const ORV_UTF16* field1, int len1, const ORV_UTF16* field2, int len2)
{
  // Both fields present with a usable len2 compare trimmed; the fallbacks below treat a null or
  // empty field as the empty text.
  if (field1 && field2 && len2 >= 1) {
    if (len1 < 1) return 0 - (int)field2[0];
    return compareCounted(field1, StrLenNoBlankU(field1, len1), field2,
                          StrLenNoBlankU(field2, len2));
  }
  if (field1 && len1 >= 1) return (int)field1[0];
  if (!field2 || len2 < 1) return 0;
  return 0 - (int)field2[0];
}

bool StrEqBlankU(const ORV_UTF16* field, const ORV_UTF16* text, int len)
{
  if (!field || !text) return field == text;
  int flen = StrLenNoBlankU(field, len);
  // Measuring at most flen + 1 units shows whether the text has exactly flen units without reading
  // all of a longer text; for example, "ab  " with len 4 gives flen 2, and "ab" matches.
  return strnlenU16(text, (size_t)flen + 1) == (size_t)flen &&
         memcmpU16(field, text, (size_t)flen) == 0;
}

bool StrEqLenBlankU(const ORV_UTF16* field1, int len1, const ORV_UTF16* field2, int len2)
{
  if (!field1 || !field2) return field1 == field2;
  if (len1 < 0) len1 = 0;
  if (len2 < 0) len2 = 0;
  int n = len1 < len2 ? len1 : len2;
  if (memcmpU16(field1, field2, (size_t)n) != 0) return false;
  // Past the common length, only the longer field's extra units are checked, and they must be
  // blanks; equal lengths skip the loop.
  const ORV_UTF16* rest = len1 > len2 ? field1 : field2;
  int restLen = len1 > len2 ? len1 : len2;
  for (int i = n; i < restLen; i++) {
    if (rest[i] != kBlank) return false;
  }
  return true;
}

ORV_UTF16* StrSearchLenU(const ORV_UTF16* field, int flen, const ORV_UTF16* sub, int slen)
{
  // Any empty sub matches at the field's start, whatever flen is.
  if (slen == 0) return const_cast<ORV_UTF16*>(field);
  if (slen < 0 || slen > flen) return nullptr;
  for (int i = 0; i + slen <= flen; i++) {
    // The first-unit test avoids a memcmpU16 call at most positions.
    if (field[i] == sub[0] && memcmpU16(field + i, sub, (size_t)slen) == 0)
      return const_cast<ORV_UTF16*>(field + i);
  }
  return nullptr;
}

char* StrSearchLen(const char* field, int flen, const char* sub, int slen)
{
  if (slen == 0) return const_cast<char*>(field);
  if (slen < 0 || slen > flen) return nullptr;
  for (int i = 0; i + slen <= flen; i++) {
    if (field[i] == sub[0] && memcmp(field + i, sub, (size_t)slen) == 0)
      return const_cast<char*>(field + i);
  }
  return nullptr;
}

char* StrSearchLenLast(const char* field, int flen, const char* sub, int slen)
{
  if (slen < 0 || slen > flen) return nullptr;
  // Scanning down from the last possible start returns the rightmost match; an empty sub gives
  // field + flen.
  for (int i = flen - slen; i >= 0; i--) {
    if (memcmp(field + i, sub, (size_t)slen) == 0) return const_cast<char*>(field + i);
  }
  return nullptr;
}

ORV_UTF16* StrRStrU(const ORV_UTF16* text, const ORV_UTF16* sub)
{
  size_t tlen = strlenU16(text);
  size_t slen = strlenU16(sub);
  if (slen > tlen) return nullptr;
  // The index runs from tlen - slen down to 0, so an empty sub yields the terminator's address.
  for (size_t i = tlen - slen + 1; i-- > 0;) {
    if (memcmpU16(text + i, sub, slen) == 0) return const_cast<ORV_UTF16*>(text + i);
  }
  return nullptr;
}

ORV_UTF16* StrUnderscoreToBlankU(ORV_UTF16* text)
{
  for (ORV_UTF16* p = text; *p; p++) {
    if (*p == kUnderscore) *p = kBlank;
  }
  return text;
}

ORV_UTF16* StrTrailUnderscoreToBlankU(ORV_UTF16* text)
{
  size_t n = strlenU16(text);
  while (n > 0 && text[n - 1] == kUnderscore) text[--n] = kBlank;
  return text;
}

void StrTranslate(unsigned char* buf, int len, const unsigned char* table)
{
  // Each byte indexes the table directly, so the table must hold 256 entries.
  for (int i = 0; i < len; i++) buf[i] = table[buf[i]];
}

void StrTranslateCpy(unsigned char* dest, const unsigned char* src, int len,
                     const unsigned char* table)
{
  for (int i = 0; i < len; i++) dest[i] = table[src[i]];
}
