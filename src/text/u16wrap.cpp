// 16-bit wrappers of C-library calls: files by 16-bit name, case functions of
// 16-bit and 8-bit text, and the C library's results as 16-bit text.
#include "text/u16wrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "text/codepage.h"
#include "text/nlsui.h"
#include "text/u16char.h"
#include "text/u16.h"
#include "text/u16diag.h"
#include "text/u16utf.h"

// ---- the C-library call table ------------------------------------------------------------

namespace {

// Each libc* function hands its arguments unchanged to the C-library call of the same name, which
// gives the default table plain function pointers of exactly the types U16LibcCallTable declares.
int libcGethostname(char* name, size_t length) { return gethostname(name, length); }
char* libcStrerror(int errnum) { return strerror(errnum); }
char* libcEcvt(double value, int digits, int* decpt, int* sign) {
  return ecvt(value, digits, decpt, sign);
}
int libcGethostbynameR(const char* name, struct hostent* h, char* buf, size_t len,
                       struct hostent** result, int* herr) {
  return gethostbyname_r(name, h, buf, len, result, herr);
}
int libcGethostbyaddrR(const void* addr, socklen_t alen, int type, struct hostent* h,
                       char* buf, size_t len, struct hostent** result, int* herr) {
  return gethostbyaddr_r(addr, alen, type, h, buf, len, result, herr);
}
int libcGetservbynameR(const char* name, const char* proto, struct servent* s, char* buf,
                       size_t len, struct servent** result) {
  return getservbyname_r(name, proto, s, buf, len, result);
}
int libcGetservbyportR(int port, const char* proto, struct servent* s, char* buf, size_t len,
                       struct servent** result) {
  return getservbyport_r(port, proto, s, buf, len, result);
}

// The default table, named "C library"; its entries follow the order of U16LibcCallTable's fields,
// and the wrappers below reach these calls only through gCalls.
const U16LibcCallTable kLibcCalls = {
    "C library",        libcGethostname,    libcStrerror,       libcEcvt,
    libcGethostbynameR, libcGethostbyaddrR, libcGetservbynameR, libcGetservbyportR,
};
// The table in use; U16SetLibcCalls swaps it, and gethostnameU16, strerrorU16 and excvtU16 read it
// again on every call.
const U16LibcCallTable* gCalls = &kLibcCalls;

}  // namespace

const U16LibcCallTable* U16LibcCalls() { return gCalls; }

const U16LibcCallTable* U16SetLibcCalls(const U16LibcCallTable* table) {
  const U16LibcCallTable* old = gCalls;
  // A null table restores the default, so gCalls is never null; the previous pointer is returned
  // so that a caller can put back whatever was installed before.
  gCalls = table ? table : &kLibcCalls;
  return old;
}

// ---- files ---------------------------------------------------------------------------------

int U16ToUtf8Arg(char* destination, size_t size, const ORV_UTF16* source, const char* function,
                 const char* arrayName, const char* lengthName) {
  int len = 0;
  // RscpU16ToUtf8Z writes at most size bytes, terminator included; only RSCP_OK counts as success.
  uint32_t rc = RscpU16ToUtf8Z(destination, (int)size, &len, source);
  if (rc == RSCP_OK) return 0;
  // A destination that is too small is reported only while tracing is on, naming the caller's
  // function, array and length, and gives ENAMETOOLONG; every other failure code gives EILSEQ.
  if (rc == RSCP_DEST_TOO_SMALL) {
    if (U16TraceLevel > 0)
      U16ArrayTooSmall(lengthName, function, arrayName, __FILE_NAME__, __LINE__);
    errno = ENAMETOOLONG;
  } else {
    errno = EILSEQ;
  }
  // On failure destination holds the empty text, not a partial conversion.
  destination[0] = 0;
  return -1;
}

namespace {

// A mode of 16-bit units, narrowed; false for a unit above 0x7F or a mode that
// does not fit.
bool narrowMode(char* out, size_t size, const ORV_UTF16* mode) {
  size_t i = 0;
  for (; mode[i]; i++) {
    // The room check comes before the store and keeps one byte for the terminator: with size 16 a
    // mode of 15 units fits, and a 16th unit (i = 15, i + 1 = 16) returns false.
    if (mode[i] > 0x7F || i + 1 >= size) return false;
    out[i] = (char)mode[i];
  }
  out[i] = 0;
  return true;
}

void traceOpen(const ORV_UTF16* path, int fd, const char* operation) {
  // Only successful opens reach here, and they are reported only at U16_TRACE_HIGH or above, with
  // the caller's 16-bit path.
  if (U16TraceLevel >= U16_TRACE_HIGH)
    U16ReportFileError(path, fd, operation, __FILE_NAME__, __LINE__);
}

}  // namespace

int openU16(const ORV_UTF16* path, int flags, ...) {
  // perm stays 0 without O_CREAT, so va_arg is read only when a mode must have been passed; a
  // mode_t argument arrives promoted to int through the ellipsis.
  mode_t perm = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    perm = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  // PATH_MAX bytes of UTF-8 with the terminator; a longer conversion fails with ENAMETOOLONG
  // before open is reached.
  char p[PATH_MAX];
  if (U16ToUtf8Arg(p, sizeof p, path, "openU16", "path", "PATH_MAX") != 0) return -1;
  int fd = open(p, flags, perm);
  if (fd >= 0) traceOpen(path, fd, "openU16");
  return fd;
}

FILE* fopenU16(const ORV_UTF16* path, const ORV_UTF16* mode) {
  char p[PATH_MAX];
  char m[16];
  // The mode is checked before the path, so a bad mode gives EINVAL even where the path would fail
  // as well.
  if (!narrowMode(m, sizeof m, mode)) {
    errno = EINVAL;
    return nullptr;
  }
  if (U16ToUtf8Arg(p, sizeof p, path, "fopenU16", "path", "PATH_MAX") != 0) return nullptr;
  FILE* f = fopen(p, m);
  if (f) traceOpen(path, fileno(f), "fopenU16");
  return f;
}

FILE* freopenU16(const ORV_UTF16* path, const ORV_UTF16* mode, FILE* stream) {
  char p[PATH_MAX];
  char m[16];
  if (!narrowMode(m, sizeof m, mode)) {
    errno = EINVAL;
    return nullptr;
  }
  if (U16ToUtf8Arg(p, sizeof p, path, "freopenU16", "path", "PATH_MAX") != 0) return nullptr;
  // freopen is reached only after both conversions succeed; when either fails, stream is not
  // passed to the C library.
  FILE* f = freopen(p, m, stream);
  if (f) traceOpen(path, fileno(f), "freopenU16");
  return f;
}

// ---- case of 16-bit text ---------------------------------------------------------------------

namespace {

// Maps the n units at text in place; a pair is mapped as one character and
// rewritten only when it maps to another supplementary character.
void mapCase(ORV_UTF16* text, size_t n, bool upper) {
  // The slot is chosen once per call, and its function is called through the pointer for each
  // character from 0x80 on.
  NlsuiCaseFn* slot = upper ? &NlsuiCtypeSlots.toupper : &NlsuiCtypeSlots.tolower;
  // The loop ends at n units or at the first 0, whichever comes first; callers without a limit
  // pass SIZE_MAX.
  for (size_t i = 0; i < n && text[i];) {
    ORV_UTF16 u = text[i];
    // ASCII is mapped by arithmetic, without the slot: 'a' (0x61) minus 0x20 gives 'A' (0x41).
    if (u < 0x80) {
      if (upper && u >= 'a' && u <= 'z') text[i] = (ORV_UTF16)(u - 0x20);
      if (!upper && u >= 'A' && u <= 'Z') text[i] = (ORV_UTF16)(u + 0x20);
      i++;
      continue;
    }
    size_t units;
    // U16CharAt decodes one character and stores in units how many 16-bit units it took, which is
    // how far i then moves.
    int32_t c = int32_t(U16CharAt(text + i, n - i, &units));
    int32_t m = (*slot)(c);
    // A single unit takes the mapped value; a pair is kept as it is unless its mapping is
    // supplementary too, because two units cannot become one without moving the rest of the text.
    if (units == 1) {
      text[i] = (ORV_UTF16)m;
    } else if (m >= 0x10000 && m <= 0x10FFFF) {
      U16PutChar(uint32_t(m), text + i);
    }
    i += units;
  }
}

// The units of a character mapped through the tolower slot.
int lowerUnits(int32_t c, ORV_UTF16 out[2]) {
  int32_t m = NlsuiCtypeSlots.tolower(c);
  // A character above U+FFFF keeps its own two units unless it maps to one
  // above U+FFFF too.
  if (c >= 0x10000) return U16PutChar(uint32_t(m >= 0x10000 && m <= 0x10FFFF ? m : c), out);
  // Below U+10000 the mapped value is stored as one unit.
  out[0] = (ORV_UTF16)m;
  return 1;
}

int compareIgnoringCase(const ORV_UTF16* a, const ORV_UTF16* b, size_t n) {
  // The same pointer is equal without reading any unit.
  if (a == b) return 0;
  size_t i = 0;
  while (i < n) {
    size_t ua, ub;
    ORV_UTF16 ma[2], mb[2];
    // Both texts are decoded at the same index i, and the lowercase forms are compared unit by
    // unit; a form of one unit is padded with 0 against a form of two.
    int la = lowerUnits(int32_t(U16CharAt(a + i, n - i, &ua)), ma);
    int lb = lowerUnits(int32_t(U16CharAt(b + i, n - i, &ub)), mb);
    for (int k = 0; k < la || k < lb; k++) {
      int x = k < la ? ma[k] : 0;
      int y = k < lb ? mb[k] : 0;
      // The first unequal mapped units decide: 'a' (0x61) against 'C', mapped to 'c' (0x63), gives
      // -2.
      if (x != y) return x - y;
    }
    // When every unit matched and a is at its terminator, b ended there too.
    if (a[i] == 0) return 0;
    // Equal mapped characters of different unit counts do not occur; step by a.
    i += ua;
  }
  return 0;
}

}  // namespace

// SIZE_MAX as the limit makes the comparison run up to the terminator.
int stricmpU16(const ORV_UTF16* a, const ORV_UTF16* b) { return compareIgnoringCase(a, b, SIZE_MAX); }

int strnicmpU16(const ORV_UTF16* a, const ORV_UTF16* b, size_t n) {
  // n 0 compares nothing and returns 0 without reading either text.
  return n == 0 ? 0 : compareIgnoringCase(a, b, n);
}

ORV_UTF16* struprU16(ORV_UTF16* text) {
  mapCase(text, SIZE_MAX, true);
  return text;
}

ORV_UTF16* strnuprU16(ORV_UTF16* text, size_t n) {
  mapCase(text, n, true);
  return text;
}

ORV_UTF16* strlwrU16(ORV_UTF16* text) {
  mapCase(text, SIZE_MAX, false);
  return text;
}

ORV_UTF16* strnlwrU16(ORV_UTF16* text, size_t n) {
  mapCase(text, n, false);
  return text;
}

ORV_UTF16* struprCopyU16(ORV_UTF16* destination, const ORV_UTF16* source) {
  // memmove: the copy may be made in place.
  memmoveU16(destination, source, strlenU16(source) + 1);
  return struprU16(destination);
}

ORV_UTF16* strlwrCopyU16(ORV_UTF16* destination, const ORV_UTF16* source) {
  // memmove: the copy may be made in place.
  memmoveU16(destination, source, strlenU16(source) + 1);
  return strlwrU16(destination);
}

// ---- case of 8-bit text ------------------------------------------------------------------------

namespace {

// The cast to unsigned char first means a byte above 0x7F reaches tolower as 128 to 255 and never
// as a negative value.
int lower8(char c) { return tolower((unsigned char)c); }

void mapCase8(char* text, size_t n, bool upper) {
  for (size_t i = 0; i < n && text[i]; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x80) {
      if (upper && c >= 'a' && c <= 'z') text[i] = (char)(c - 0x20);
      if (!upper && c >= 'A' && c <= 'Z') text[i] = (char)(c + 0x20);
    } else {
      // Bytes from 0x80 on go to the C library's toupper or tolower, whose answer follows the
      // current locale's LC_CTYPE.
      text[i] = (char)(upper ? toupper(c) : tolower(c));
    }
  }
}

}  // namespace

int stricmp8(const char* a, const char* b) { return a == b ? 0 : strnicmp8(a, b, SIZE_MAX); }

int strnicmp8(const char* a, const char* b, size_t n) {
  if (n == 0 || a == b) return 0;
  for (size_t i = 0; i < n; i++) {
    int x = lower8(a[i]), y = lower8(b[i]);
    // The terminator test follows the comparison, so texts of different lengths differ at the
    // shorter one's end: "ab" against "abc" gives 0 - 0x63 = -99 at i = 2.
    if (x != y || a[i] == 0) return x - y;
  }
  return 0;
}

char* strupr8(char* text) {
  mapCase8(text, SIZE_MAX, true);
  return text;
}
char* strnupr8(char* text, size_t n) {
  mapCase8(text, n, true);
  return text;
}
char* strlwr8(char* text) {
  mapCase8(text, SIZE_MAX, false);
  return text;
}
char* strnlwr8(char* text, size_t n) {
  mapCase8(text, n, false);
  return text;
}
char* struprCopy8(char* destination, const char* source) {
  // destination must have room for strlen(source) + 1 bytes.
  return strupr8(strcpy(destination, source));
}
char* strlwrCopy8(char* destination, const char* source) {
  return strlwr8(strcpy(destination, source));
}

// ---- C-library results ---------------------------------------------------------------------------

size_t TimeText8(char* out, size_t size, const char* format, const struct tm* lt) {
  // The "C" locale's names, whatever locale the process (a JVM sets the
  // user's) has chosen: these texts go to traces and files in one form.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // Size 0 returns at once without writing, because out has no byte for the terminator.
  if (size == 0) return 0;
  size_t n = 0;
  if (lt != nullptr)
    n = cLocale != locale_t(0) ? strftime_l(out, size, format, lt, cLocale) : strftime(out, size, format, lt);
  // strftime returns 0 for a text that does not fit, and out then holds the empty text.
  if (n == 0) out[0] = 0;
  return n;
}

size_t TimeTextU16(ORV_UTF16* out, size_t units, const char* format, const struct tm* lt) {
  char text[256];
  // TimeText8 always terminates text here (size 256), so the widening reads at most 255 bytes; its
  // count is not needed.
  TimeText8(text, sizeof text, format, lt);
  return RscpA7ToU16Cut(out, units, text);
}

size_t LocalTimeTextU16(ORV_UTF16* out, size_t units, const char* format, time_t t) {
  struct tm lt;
  // localtime_r returns null for a time it cannot break down, and TimeText8 turns a null lt into
  // the empty text.
  return TimeTextU16(out, units, format, localtime_r(&t, &lt));
}

int gethostnameU16(ORV_UTF16* wname, int length) {
  char name[256];
  if (gCalls->gethostname(name, sizeof name) != 0) return -1;
  // gethostname need not terminate a name that fills the buffer, so the last byte is set to 0.
  name[sizeof name - 1] = 0;
  // A length of 0 or less gives room for no units.
  size_t n = length > 0 ? (size_t)length : 0;
  size_t r = Utf8ToUtf16(wname, name, n);
  if (r == U16_CONV_FAIL) {
    U16InvalidUtf8(wname, name, n, __FILE_NAME__, __LINE__, "gethostnameU16");
    return -1;
  }
  // A result equal to n, every unit used, is treated as a name that did not fit.
  if (r == n) {
    U16ArrayTooSmall("length", "gethostnameU16", "wname", __FILE_NAME__, __LINE__);
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

namespace {

// The areas' sizes are in units, and the areas are shared by all callers of strerrorU16 and
// excvtU16.
constexpr size_t kMaxErrorLn = 512;
constexpr size_t kMaxNdigits = 128;
ORV_UTF16 gErrorText[kMaxErrorLn];
ORV_UTF16 gDigits[kMaxNdigits];

// Terminates a full area at its last unit, never behind a lone high unit.
void terminateFull(ORV_UTF16* area, size_t n) {
  // n must be at least 2: with 512 units, unit 511 becomes 0, and if unit 510 is a high surrogate
  // whose low half was just cut off, it becomes 0 too.
  area[n - 1] = 0;
  if (U16IsHighSurrogate(area[n - 2])) area[n - 2] = 0;
}

}  // namespace

ORV_UTF16* strerrorU16(int errnum) {
  // errno is saved before strerror and the conversion, which may change it; every path but the
  // full area restores it, and the full area sets ENAMETOOLONG.
  int saved = errno;
  const char* s = gCalls->strerror(errnum);
  if (!s) return nullptr;
  size_t r = Utf8ToUtf16(gErrorText, s, kMaxErrorLn);
  if (r == U16_CONV_FAIL) {
    U16InvalidUtf8(gErrorText, s, kMaxErrorLn, __FILE_NAME__, __LINE__, "strerrorU16");
    char text[80];
    // A text that fails conversion is replaced by a fixed message that names errnum.
    snprintf(text, sizeof text, "Could not convert error no. %d to UTF-16 characters", errnum);
    U16WidenCopy(gErrorText, text, (int)kMaxErrorLn);
    errno = saved;
  } else if (r == kMaxErrorLn) {
    U16ArrayTooSmall("MAX_ERROR_LN", "strerrorU16", "werror", __FILE_NAME__, __LINE__);
    terminateFull(gErrorText, kMaxErrorLn);
    errno = ENAMETOOLONG;
  } else {
    errno = saved;
  }
  return gErrorText;
}

ORV_UTF16* excvtU16(double value, int digits, int* decpt, int* sign) {
  const char* s = gCalls->ecvt(value, digits, decpt, sign);
  if (!s) return nullptr;
  // A full area is cut at unit 127; a failed conversion leaves the empty text. Unlike strerrorU16,
  // no high surrogate is removed here.
  size_t r = Utf8ToUtf16(gDigits, s, kMaxNdigits);
  if (r == kMaxNdigits) {
    U16ArrayTooSmall("MAX_NDIGITS", "excvtU16", "wstring", __FILE_NAME__, __LINE__);
    gDigits[kMaxNdigits - 1] = 0;
  } else if (r == U16_CONV_FAIL) {
    gDigits[0] = 0;
  }
  return gDigits;
}

const ORV_UTF16* ConvertSCCSID_w(const char* text) {
  static const ORV_UTF16 kFailed[] = u"ConvertSCCSID_w failed";
  size_t len = strlen(text);
  // One unit per byte plus the terminator is enough, because no UTF-8 sequence gives more 16-bit
  // units than it has bytes.
  ORV_UTF16* w = (ORV_UTF16*)malloc((len + 1) * sizeof(ORV_UTF16));
  if (!w) {
    U16OutOfMemory("ConvertSCCSID_w", __FILE_NAME__, __LINE__);
    return kFailed;
  }
  size_t r = Utf8ToUtf16(w, text, len + 1);
  // A result of len + 1 means every unit was used; both failures free w and return kFailed, a
  // static text that the caller must not free.
  if (r == U16_CONV_FAIL || r == len + 1) {
    if (r == U16_CONV_FAIL) {
      U16InvalidUtf8(w, text, len + 1, __FILE_NAME__, __LINE__, "ConvertSCCSID_w");
    } else {
      U16ArrayTooSmall("inlen", "ConvertSCCSID_w", "wstr", __FILE_NAME__, __LINE__);
      errno = ENAMETOOLONG;
    }
    free(w);
    return kFailed;
  }
  return w;
}

// ---- argument and environment vectors ---------------------------------------------------------

namespace {

// Frees the first n entries and then the vector itself; callers pass k, so slots not yet filled
// are never read.
void freeVector(ORV_UTF16** v, int n) {
  for (int i = 0; i < n; i++) free(v[i]);
  free(v);
}

}  // namespace

ORV_UTF16** ConvertArgvToU16(int count, char* const* texts, int kind) {
  const char* label;
  if (kind == U16_ARGV_COMMAND_LINE) {
    label = "Command Line Conversion";
  } else if (kind == U16_ARGV_ENVIRONMENT) {
    label = "Environment Conversion";
  } else {
    U16InternalError(__FILE_NAME__, __LINE__);
    exit(-1);
  }
  // One slot per text plus the null end; a count of 0 or less still gets the slot for the null
  // end.
  size_t slots = count > 0 ? (size_t)count + 1 : 1;
  ORV_UTF16** v = (ORV_UTF16**)malloc(slots * sizeof(ORV_UTF16*));
  if (!v) {
    U16OutOfMemory(label, __FILE_NAME__, __LINE__);
    exit(-1);
  }
  int k = 0;
  for (int i = 0; i < count; i++) {
    size_t len = strlen(texts[i]);
    ORV_UTF16* w = (ORV_UTF16*)malloc((len + 1) * sizeof(ORV_UTF16));
    if (!w) {
      U16OutOfMemory(label, __FILE_NAME__, __LINE__);
      freeVector(v, k);
      exit(-1);
    }
    if (Utf8ToUtf16(w, texts[i], len + 1) == U16_CONV_FAIL) {
      U16InvalidUtf8(w, texts[i], len + 1, __FILE_NAME__, __LINE__, label);
      free(w);
      if (kind == U16_ARGV_COMMAND_LINE) {
        freeVector(v, k);
        exit(-1);
      }
      // An environment text that fails conversion is dropped, so the vector may hold fewer than
      // count entries; k counts those kept, and the null end follows the last of them.
      continue;
    }
    v[k++] = w;
  }
  v[k] = nullptr;
  return v;
}

int ConvertArgvToUtf8(int count, ORV_UTF16* const* texts, char* const* areas, const int* sizes) {
  for (int i = count - 1; i >= 0; i--) {
    if (!areas[i] || sizes[i] <= 0) continue;
    // The last byte stays for the terminator.
    size_t room = (size_t)sizes[i] - 1, pos = 0;
    for (const ORV_UTF16* s = texts[i]; *s;) {
      // A pair as four bytes, any other unit (a lone surrogate too) by itself.
      char bytes[4];
      size_t units;
      // U16CharAt gets at most 2 units, so it never looks beyond one pair.
      int n = Utf8PutChar(U16CharAt(s, 2, &units), bytes);
      // Only whole characters are stored; the first character that would pass room ends the text,
      // so no partial sequence is written.
      if (pos + (size_t)n > room) break;
      memcpy(areas[i] + pos, bytes, (size_t)n);
      pos += (size_t)n;
      s += units;
    }
    // pos never exceeds room, so the terminator lands at sizes[i] - 1 at the latest.
    areas[i][pos] = 0;
  }
  return 0;
}
