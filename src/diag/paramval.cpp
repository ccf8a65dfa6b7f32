// Typed reads of profile values: numbers, sizes and switch words. Every
// component converts its parameters through these, so a value reads the same
// wherever it is used.
#include <cstdint>

#include "diag/param.h"

namespace {

// Skips blanks and tabs, notes a leading '-', and steps over one sign of either kind: " -12"
// yields "12" with negative set, and a second sign ends the number.
const ORV_UTF16* skipBlanksAndSign(const ORV_UTF16* s, bool* negative) {
  while (*s == u' ' || *s == u'\t') ++s;
  *negative = *s == u'-';
  if (*s == u'-' || *s == u'+') ++s;
  return s;
}

// Only '0'..'9' count, so bases above 10 read no letters. Any other unit, or a digit not below
// base ('9' in base 8), gives -1.
int digitOf(ORV_UTF16 u, int base) {
  int d = (u >= u'0' && u <= u'9') ? u - u'0' : base;
  return d < base ? d : -1;
}

ORV_UTF16 lower(ORV_UTF16 u) { return (u >= u'A' && u <= u'Z') ? static_cast<ORV_UTF16>(u + 32) : u; }

}  // namespace

int64_t orvparam_parse_number(const ORV_UTF16* text, int base) {
  if (text == nullptr) return 0;
  bool negative = false;
  const ORV_UTF16* s = skipBlanksAndSign(text, &negative);
  // Accumulated as a magnitude; one past INT64_MAX is INT64_MIN's magnitude.
  const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  uint64_t n = 0;
  for (int d; (d = digitOf(*s, base)) >= 0; ++s) {
    // Tests n * base + d > limit without overflowing: twenty 9s saturate to INT64_MAX, and
    // "-9223372036854775808" reaches exactly INT64_MIN.
    if (n > (limit - uint64_t(d)) / uint64_t(base)) {
      n = limit;  // saturated: the remaining digits change nothing
    } else {
      n = n * uint64_t(base) + uint64_t(d);
    }
  }
  if (!negative) return int64_t(n);
  return n == uint64_t{INT64_MAX} + 1 ? INT64_MIN : -int64_t(n);
}

bool orvparam_has_number(const ORV_UTF16* text) {
  if (text == nullptr) return false;
  bool negative = false;
  const ORV_UTF16* s = skipBlanksAndSign(text, &negative);
  return digitOf(*s, 10) >= 0;
}

int orvparam_lead_digit(const ORV_UTF16* text) { return text == nullptr ? -1 : digitOf(*text, 10); }

bool orvparam_has_text(const ORV_UTF16* text) { return text != nullptr && *text != 0; }

int64_t orvparam_number(const ORV_UTF16* name, int64_t fallback, OrvParamFallback when) {
  const ORV_UTF16* v = orvparam_value(name);
  if (v == nullptr) return fallback;
  // IF_EMPTY also falls back on an empty value; in other modes an empty or non-numeric value
  // parses as 0.
  if (when == ORVPARAM_IF_EMPTY && *v == 0) return fallback;
  if (when == ORVPARAM_IF_NO_NUMBER && !orvparam_has_number(v)) return fallback;
  return orvparam_parse_number(v);
}

int64_t orvparam_size(const ORV_UTF16* name, int64_t unit, int64_t max, int64_t fallback) {
  const ORV_UTF16* v = orvparam_value(name);
  if (v == nullptr || *v == 0) return fallback;
  int64_t n = orvparam_parse_number(v);
  // A negative value, a non-positive unit or a product beyond max gives 0, not the fallback. With
  // unit 1024 and max 4096, "4" gives 4096 and "5" gives 0.
  if (n < 0 || unit <= 0 || n > max / unit) return 0;
  return n * unit;
}

bool orvparam_is(const ORV_UTF16* value, const char* word, OrvParamCase how) {
  if (value == nullptr || word == nullptr) return false;
  bool asGiven = true, allLower = true;
  size_t i = 0;
  for (; word[i] != 0; ++i) {
    ORV_UTF16 w = static_cast<unsigned char>(word[i]);
    if (value[i] == 0) return false;
    if (value[i] != w) asGiven = false;
    if (value[i] != lower(w)) allLower = false;
    if (how == ORVPARAM_ANY_CASE && lower(value[i]) != lower(w)) return false;
  }
  if (value[i] != 0) return false;
  // EXACT needs the word as written, and UPPER_OR_LOWER also takes its all-lowercase form: for
  // "TRUE", "true" passes and "True" fails. ANY_CASE has already returned false on any mismatch
  // inside the loop.
  if (how == ORVPARAM_EXACT) return asGiven;
  if (how == ORVPARAM_UPPER_OR_LOWER) return asGiven || allLower;
  return true;
}

bool orvparam_switch(const ORV_UTF16* name, const char* word, OrvParamCase how) {
  return orvparam_is(orvparam_value(name), word, how);
}
