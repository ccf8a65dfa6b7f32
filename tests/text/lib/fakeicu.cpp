// A small stand-in for ICU's common or i18n library, for the tests of the I18N
// initialisation: every entry point the initialisation binds, with the "_72"
// suffix, behaving just enough for the data check and the version report.
// Compile definitions leave single entry points out or break the data:
//   FAKE_I18N               the i18n library's entry points instead of the common ones
//   FAKE_NO_UENUM_COUNT     without uenum_count
//   FAKE_NO_U_ISSPACE       without u_isspace (the character group incomplete)
//   FAKE_NO_UIDNA_COMPARE   without uidna_compare
//   FAKE_NO_DATA            u_toupper maps nothing (as ICU without its data library)
//   FAKE_NO_UCOL_LOCALE     without ucol_getLocaleByType
#include <cstdint>
#include <cstdio>

#define EXPORT extern "C" __attribute__((visibility("default")))
#define STUB(name) EXPORT void name##_72() {}

#ifndef FAKE_I18N

EXPORT int32_t u_toupper_72(int32_t c) {
#ifdef FAKE_NO_DATA
  return c;
#else
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c == 0x101) return 0x100;
  return c;
#endif
}
EXPORT int32_t u_tolower_72(int32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
EXPORT int8_t u_isalpha_72(int32_t c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
EXPORT int8_t u_isalnum_72(int32_t c) { return u_isalpha_72(c) || (c >= '0' && c <= '9'); }
EXPORT int8_t u_iscntrl_72(int32_t c) { return c < 0x20 || c == 0x7F; }
EXPORT int8_t u_islower_72(int32_t c) { return c >= 'a' && c <= 'z'; }
EXPORT int8_t u_isupper_72(int32_t c) { return c >= 'A' && c <= 'Z'; }
EXPORT int8_t u_isprint_72(int32_t c) { return c >= 0x20 && c != 0x7F; }
#ifndef FAKE_NO_U_ISSPACE
EXPORT int8_t u_isspace_72(int32_t c) { return c == ' ' || (c >= 9 && c <= 13); }
#endif

EXPORT void u_getVersion_72(uint8_t* v) {
  v[0] = 72;
  v[1] = 1;
  v[2] = v[3] = 0;
}
EXPORT void u_getUnicodeVersion_72(uint8_t* v) {
  v[0] = 15;
  v[1] = v[2] = v[3] = 0;
}
EXPORT void u_versionToString_72(const uint8_t* v, char* out) { sprintf(out, "%u.%u", v[0], v[1]); }

STUB(u_errorName) STUB(u_charType) STUB(u_getIntPropertyValue)
STUB(u_charDirection) STUB(u_getPropertyEnum) STUB(u_getPropertyValueName)
STUB(u_setMemoryFunctions) STUB(u_init) STUB(u_cleanup) STUB(uenum_unext)
#ifndef FAKE_NO_UENUM_COUNT
STUB(uenum_count)
#endif
STUB(ubidi_open) STUB(ubidi_close) STUB(ubidi_setInverse) STUB(ubidi_setPara)
STUB(ubidi_writeReordered) STUB(ubidi_getLogicalMap) STUB(ubidi_getVisualMap)
STUB(ubidi_getLevelAt) STUB(u_charMirror) STUB(u_shapeArabic)
STUB(unorm_normalize) STUB(unorm_quickCheck) STUB(unorm_quickCheckWithOptions)
STUB(unorm_isNormalized) STUB(unorm_isNormalizedWithOptions) STUB(unorm_next)
STUB(unorm_previous) STUB(unorm_concatenate) STUB(unorm_compare)
STUB(ubrk_open) STUB(ubrk_openRules) STUB(ubrk_safeClone) STUB(ubrk_close) STUB(ubrk_setText)
STUB(ubrk_current) STUB(ubrk_next) STUB(ubrk_previous) STUB(ubrk_first) STUB(ubrk_last)
STUB(ubrk_preceding) STUB(ubrk_following) STUB(ubrk_getAvailable) STUB(ubrk_countAvailable)
STUB(ubrk_isBoundary) STUB(ubrk_getRuleStatus) STUB(ubrk_getLocaleByType) STUB(uloc_getDefault)
STUB(uidna_toASCII) STUB(uidna_toUnicode) STUB(uidna_IDNToASCII) STUB(uidna_IDNToUnicode)
#ifndef FAKE_NO_UIDNA_COMPARE
STUB(uidna_compare)
#endif

#else

STUB(ucol_open) STUB(ucol_close) STUB(ucol_setStrength) STUB(ucol_getSortKey) STUB(ucol_strcoll)
#ifndef FAKE_NO_UCOL_LOCALE
STUB(ucol_getLocaleByType)
#endif
STUB(utrans_openU) STUB(utrans_openInverse) STUB(utrans_close) STUB(utrans_getUnicodeID)
STUB(utrans_setFilter) STUB(utrans_countAvailableIDs) STUB(utrans_openIDs)
STUB(utrans_transUChars)

#endif
