// The printf engine of 16-bit text and its entry points.
//
// Map of this file:
//   Sink        where the units go: a bounded or unbounded buffer, a stream
//               (staged, then UTF-8 through fwriteU16) or nowhere (measuring)
//   Spec, parse one directive's flags, width, precision, size and conversion
//   emit*       the conversions: integers, pointers, characters, strings,
//               floating point (digits from the C library's snprintf)
//   sequential  the ordinary run: parse, fetch, format, directive by directive
//   positional  the two-pass run for formats with n$ arguments
//   entries     printfU16 ... snprintf8Cut
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text/u16.h"
#include "text/u16diag.h"
#include "text/u16stdio.h"

namespace {

// ------------------------------------------------------------------ sink ---

const ORV_UTF16 kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const ORV_UTF16 kZeros[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                              '0', '0', '0', '0', '0', '0', '0', '0'};

struct Sink {
  FILE* stream = nullptr;
  ORV_UTF16* buf = nullptr;
  uint64_t limit = 0;      // units including the terminator; all ones = unbounded
  uint64_t reserve = 1;    // units kept back for the terminator
  uint64_t pos = 0;        // the output position: every unit, written or not
  bool failed = false;
  size_t staged = 0;       // stream output waiting in stage
  ORV_UTF16 stage[256];

  bool unbounded() const { return limit == UINT64_MAX; }

  // Writes the staged units to the stream. A high surrogate at the end stays
  // staged unless final, so a pair split between two pieces of the output is
  // still written as one character.
  void flush(bool final)
  {
    size_t n = staged;
    if (!final && n && stage[n - 1] >= 0xD800 && stage[n - 1] <= 0xDBFF) n--;
    if (n) {
      long w = fwriteU16(stage, 1, n, stream, nullptr, 0);
      if (w < 0 || (size_t)w < n) failed = true;
    }
    if (n < staged) stage[0] = stage[n];
    staged -= n;
  }

  void put(const ORV_UTF16* p, size_t n)
  {
    if (n == 0) return;
    pos += n;
    if (stream) {
      while (n) {
        if (staged == sizeof stage / sizeof stage[0]) flush(false);
        size_t k = sizeof stage / sizeof stage[0] - staged;
        if (k > n) k = n;
        memcpy(stage + staged, p, k * sizeof(ORV_UTF16));
        staged += k;
        p += k;
        n -= k;
      }
    } else if (buf) {
      uint64_t at = pos - n;
      if (unbounded()) {
        memcpy(buf + at, p, n * sizeof(ORV_UTF16));
      } else if (at + reserve < limit) {
        uint64_t room = limit - reserve - at;
        memcpy(buf + at, p, (n < room ? n : room) * sizeof(ORV_UTF16));
      }
    }
  }

  void fill(const ORV_UTF16* run, size_t n)
  {
    while (n) {
      size_t k = n < 16 ? n : 16;
      put(run, k);
      n -= k;
    }
  }

  // 8-bit ASCII text (floating-point digits): each byte becomes one unit.
  void putNarrow(const char* s, size_t n)
  {
    ORV_UTF16 tmp[64];
    while (n) {
      size_t k = n < 64 ? n : 64;
      for (size_t i = 0; i < k; i++) tmp[i] = (unsigned char)s[i];
      put(tmp, k);
      s += k;
      n -= k;
    }
  }

  // Terminates buffer output (also after a failure) and flushes a stream:
  // at the position when it is below the limit, else in the last unit.
  void finish()
  {
    if (stream) {
      flush(true);
    } else if (buf) {
      if (unbounded() || pos < limit) buf[pos] = 0;
      else if (limit && reserve) buf[limit - 1] = 0;
    }
  }
};

// ---------------------------------------------------------------- directive ---

enum Size { SZ_NONE, SZ_H, SZ_L, SZ_64 };
enum ArgType { T_NONE, T_INT, T_INT64, T_DOUBLE, T_PTR };

enum Flag : unsigned {
  F_BLANK = 1,
  F_PLUS = 2,
  F_MINUS = 4,
  F_HASH = 8,
  F_ZERO = 16,
  F_QUOTE = 32,
};

struct Spec {
  unsigned flags = 0;
  int width = 0;
  int prec = -1;
  Size size = SZ_NONE;
  ORV_UTF16 conv = 0;
  // Argument references: 0 none; for * forms the index (positional) or -1
  // (next sequential argument).
  int valueIdx = 0;
  int widthIdx = 0;
  int precIdx = 0;
  bool positional = false;  // some part used n$
};

union Arg {
  int64_t i;
  uint64_t u;
  double d;
  void* p;
};

bool isDigit(ORV_UTF16 c) { return c >= '0' && c <= '9'; }

// Reads decimal digits; saturates instead of overflowing.
int readNumber(const ORV_UTF16*& p)
{
  long v = 0;
  while (isDigit(*p)) {
    if (v < INT_MAX) v = v * 10 + (*p - '0');
    p++;
  }
  return v > INT_MAX ? INT_MAX : (int)v;
}

bool isConversion(ORV_UTF16 c)
{
  switch (c) {
    case '%': case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'e': case 'E': case 'f': case 'g': case 'G': case 'c': case 's':
    case 'p': case 'n':
      return true;
    default:
      return false;
  }
}

// The largest argument position accepted; a larger one is a format error
// rather than a walk through memory that holds no arguments.
const int kMaxArgIndex = 4096;

// Parses "*" or "*n$" at p (p at '*'); sets idx to -1 or n. False on error.
bool parseStar(const ORV_UTF16*& p, int& idx, bool& positional)
{
  p++;
  if (isDigit(*p) && *p != '0') {
    const ORV_UTF16* q = p;
    int n = readNumber(q);
    if (*q != '$' || n > kMaxArgIndex) return false;  // p stays at the digits
    p = q + 1;
    idx = n;
    positional = true;
  } else {
    idx = -1;
  }
  return true;
}

// Parses one directive; p points behind the '%' and ends behind the
// conversion. On error returns false with *bad the offending unit.
bool parse(const ORV_UTF16*& p, const ORV_UTF16* format, Spec& sp, ORV_UTF16* bad)
{
  bool widthDigits = false;
  if (isDigit(*p) && *p != '0') {
    const ORV_UTF16* q = p;
    int n = readNumber(q);
    if (*q == '$') {
      if (n > kMaxArgIndex) {
        *bad = '$';
        return false;
      }
      sp.valueIdx = n;
      sp.positional = true;
      p = q + 1;
    } else {
      sp.width = n;
      p = q;
      widthDigits = true;
    }
  }
  if (!widthDigits) {
    for (;; p++) {
      unsigned f;
      switch (*p) {
        case ' ': f = F_BLANK; break;
        case '+': f = F_PLUS; break;
        case '-': f = F_MINUS; break;
        case '#': f = F_HASH; break;
        case '0': f = F_ZERO; break;
        case '\'': f = F_QUOTE; break;
        default: f = 0; break;
      }
      if (!f) break;
      sp.flags |= f;
    }
    if (*p == '*') {
      if (!parseStar(p, sp.widthIdx, sp.positional)) {
        *bad = *p ? *p : '*';
        return false;
      }
    } else if (isDigit(*p)) {
      sp.width = readNumber(p);
    }
  }
  if (*p == '.') {
    p++;
    if (*p == '*') {
      if (!parseStar(p, sp.precIdx, sp.positional)) {
        *bad = *p ? *p : '*';
        return false;
      }
    } else {
      sp.prec = readNumber(p);
    }
  }
  switch (*p) {
    case 'h':
      sp.size = SZ_H;
      p++;
      break;
    case 'l':
      p++;
      if (*p == 'l') {
        sp.size = SZ_64;
        p++;
      } else {
        sp.size = SZ_L;
      }
      break;
    case 'L':
      sp.size = SZ_64;
      p++;
      break;
    case 'I':
      if (p[1] == '6' && p[2] == '4') {
        sp.size = SZ_64;
        p += 3;
      } else {
        // Reported, skipped; only a conversion may follow.
        U16FormatError(format, 'I', __FILE_NAME__, __LINE__);
        p++;
      }
      break;
    default:
      break;
  }
  if (!isConversion(*p)) {
    *bad = *p ? *p : '%';
    return false;
  }
  sp.conv = *p++;
  return true;
}

ArgType valueType(const Spec& sp)
{
  switch (sp.conv) {
    case '%':
      return T_NONE;
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      return sp.size == SZ_64 ? T_INT64 : T_INT;
    case 'c':
      return T_INT;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      return T_DOUBLE;
    default:
      return T_PTR;  // s, p, n
  }
}

Arg fetch(va_list& ap, ArgType t)
{
  Arg a;
  a.i = 0;
  switch (t) {
    case T_INT: a.i = va_arg(ap, int); break;
    case T_INT64: a.i = va_arg(ap, long long); break;
    case T_DOUBLE: a.d = va_arg(ap, double); break;
    case T_PTR: a.p = va_arg(ap, void*); break;
    case T_NONE: break;
  }
  return a;
}

// ------------------------------------------------------------------- emit ---

// Blanks, zeros, then the body with sign and prefix; the integer layout.
void layout(Sink& out, unsigned flags, int width, bool zeroPad, ORV_UTF16 sign,
            const ORV_UTF16* prefix, size_t prefixLen, size_t zeros, const ORV_UTF16* body,
            size_t bodyLen)
{
  int64_t pad = (int64_t)width - (int64_t)(bodyLen + zeros + prefixLen) - (sign ? 1 : 0);
  if (pad < 0) pad = 0;
  bool left = (flags & F_MINUS) != 0;
  if (!left && !zeroPad) out.fill(kBlanks, (size_t)pad);
  if (sign) out.put(&sign, 1);
  out.put(prefix, prefixLen);
  out.fill(kZeros, zeros + (!left && zeroPad ? (size_t)pad : 0));
  out.put(body, bodyLen);
  if (left) out.fill(kBlanks, (size_t)pad);
}

void emitInt(Sink& out, const Spec& sp, int width, int prec, Arg v)
{
  bool isSigned = sp.conv == 'd' || sp.conv == 'i';
  unsigned flags = sp.flags;
  uint64_t mag;
  bool negative = false;
  if (isSigned) {
    negative = v.i < 0;
    mag = negative ? 0 - (uint64_t)v.i : (uint64_t)v.i;
  } else {
    flags &= ~(F_PLUS | F_BLANK);
    mag = v.u;
    if (sp.size != SZ_64) mag &= 0xFFFFFFFFu;
    if (sp.size == SZ_H) mag &= 0xFFFFu;
  }
  unsigned base = 10;
  const char* digitSet = "0123456789abcdef";
  if (sp.conv == 'o') base = 8;
  if (sp.conv == 'x') base = 16;
  if (sp.conv == 'X') {
    base = 16;
    digitSet = "0123456789ABCDEF";
  }
  bool zeroPad = (flags & F_ZERO) != 0 && prec < 0;
  if (prec < 0) prec = 1;

  ORV_UTF16 digits[24];
  ORV_UTF16* end = digits + 24;
  ORV_UTF16* d = end;
  for (uint64_t m = mag; m; m /= base) *--d = (ORV_UTF16)digitSet[m % base];
  size_t nd = (size_t)(end - d);
  if (nd == 0 && prec > 0) {
    *--d = '0';
    nd = 1;
  }
  size_t zeros = (size_t)prec > nd ? (size_t)prec - nd : 0;
  if ((flags & F_HASH) && sp.conv == 'o' && zeros == 0 && (nd == 0 || *d != '0')) zeros = 1;
  ORV_UTF16 prefix[2] = {'0', sp.conv};
  size_t prefixLen = (flags & F_HASH) && base == 16 && mag != 0 ? 2 : 0;
  ORV_UTF16 sign = 0;
  if (negative) sign = '-';
  else if (flags & F_PLUS) sign = '+';
  else if (flags & F_BLANK) sign = ' ';
  layout(out, flags, width, zeroPad, sign, prefix, prefixLen, zeros, d, nd);
}

void emitString(Sink& out, unsigned flags, int width, int prec, const ORV_UTF16* s)
{
  static const ORV_UTF16 kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  size_t n;
  if (!s) {
    s = kNull;
    n = prec < 0 || prec >= 6 ? 6 : 0;
  } else {
    n = prec < 0 ? strlenU16(s) : strnlenU16(s, (size_t)prec);
  }
  size_t pad = width > 0 && (size_t)width > n ? (size_t)width - n : 0;
  if (!(flags & F_MINUS)) out.fill(kBlanks, pad);
  out.put(s, n);
  if (flags & F_MINUS) out.fill(kBlanks, pad);
}

void emitPointer(Sink& out, const Spec& sp, int width, int prec, void* p)
{
  if (!p) {
    static const ORV_UTF16 kNil[] = {'(', 'n', 'i', 'l', ')', 0};
    emitString(out, sp.flags, width, prec < 5 ? 5 : prec, kNil);
    return;
  }
  ORV_UTF16 digits[20];
  ORV_UTF16* end = digits + 20;
  ORV_UTF16* d = end;
  for (uintptr_t m = (uintptr_t)p; m; m >>= 4) *--d = (ORV_UTF16)"0123456789abcdef"[m & 15];
  static const ORV_UTF16 kPrefix[2] = {'0', 'x'};
  layout(out, sp.flags & F_MINUS, width, false, 0, kPrefix, 2, 0, d, (size_t)(end - d));
}

void emitChar(Sink& out, unsigned flags, int width, int unit)
{
  ORV_UTF16 c = (ORV_UTF16)(unit & 0xFFFF);
  size_t pad = width > 1 ? (size_t)width - 1 : 0;
  if (!(flags & F_MINUS)) out.fill(kBlanks, pad);
  out.put(&c, 1);
  if (flags & F_MINUS) out.fill(kBlanks, pad);
}

// Digits from the C library, sign and padding by the integer layout.
bool emitFloat(Sink& out, const Spec& sp, int width, int prec, double value)
{
  ORV_UTF16 sign = 0;
  double mag = value;
  if (std::signbit(value)) {
    sign = '-';
    mag = -value;
  } else if (sp.flags & F_PLUS) {
    sign = '+';
  } else if (sp.flags & F_BLANK) {
    sign = ' ';
  }
  char fmt[8];
  size_t k = 0;
  fmt[k++] = '%';
  if (sp.flags & F_HASH) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  fmt[k++] = (char)sp.conv;
  fmt[k] = 0;
  if (prec < 0) prec = 6;

  char local[336];
  char* text = local;
  int n = snprintf(local, sizeof local, fmt, prec, mag);
  if (n < 0) return false;
  if ((size_t)n >= sizeof local) {
    text = (char*)malloc((size_t)n + 1);
    if (!text) {
      U16OutOfMemory("vvfprintfU16", __FILE_NAME__, __LINE__);
      return false;
    }
    snprintf(text, (size_t)n + 1, fmt, prec, mag);
  }
  // "inf" and "nan" are padded with blanks even with the zero flag.
  bool zeroPad = (sp.flags & F_ZERO) && isDigit((ORV_UTF16)(unsigned char)text[0]);
  unsigned flags = sp.flags;
  int64_t pad = (int64_t)width - n - (sign ? 1 : 0);
  if (pad < 0) pad = 0;
  bool left = (flags & F_MINUS) != 0;
  if (!left && !zeroPad) out.fill(kBlanks, (size_t)pad);
  if (sign) out.put(&sign, 1);
  if (!left && zeroPad) out.fill(kZeros, (size_t)pad);
  out.putNarrow(text, (size_t)n);
  if (left) out.fill(kBlanks, (size_t)pad);
  if (text != local) free(text);
  return true;
}

void storePosition(const Spec& sp, void* target, uint64_t pos)
{
  if (!target) return;
  if (sp.size == SZ_64) *(long long*)target = (long long)pos;
  else if (sp.size == SZ_H) *(short*)target = (short)pos;
  else *(int*)target = (int)pos;
}

// Formats one directive whose width and precision are resolved.
bool emit(Sink& out, const ORV_UTF16* format, const Spec& sp, int width, int prec, Arg v)
{
  switch (sp.conv) {
    case '%': {
      static const ORV_UTF16 pct = '%';
      out.put(&pct, 1);
      return true;
    }
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      emitInt(out, sp, width, prec, v);
      return true;
    case 'c':
      if (sp.size == SZ_L) U16FormatError(format, 'c', __FILE_NAME__, __LINE__);
      emitChar(out, sp.flags, width, (int)v.i);
      return true;
    case 's':
      if (sp.size == SZ_L) U16FormatError(format, 's', __FILE_NAME__, __LINE__);
      emitString(out, sp.flags, width, prec, (const ORV_UTF16*)v.p);
      return true;
    case 'p':
      emitPointer(out, sp, width, prec, v.p);
      return true;
    case 'n':
      storePosition(sp, v.p, out.pos);
      return true;
    default:
      return emitFloat(out, sp, width, prec, v.d);
  }
}

// A width from an argument: negative sets the minus flag.
void applyWidthArg(Spec& sp, int& width, int w)
{
  if (w < 0) {
    sp.flags |= F_MINUS;
    width = w == INT_MIN ? INT_MAX : -w;
  } else {
    width = w;
  }
}

// Copies the literal text from p to the next '%' or the end.
inline const ORV_UTF16* copyLiteral(Sink& out, const ORV_UTF16* p)
{
  const ORV_UTF16* lit = p;
  while (*p && *p != '%') p++;
  out.put(lit, (size_t)(p - lit));
  return p;
}

// ------------------------------------------------------------- sequential ---

bool runSequential(Sink& out, const ORV_UTF16* format, va_list& ap)
{
  const ORV_UTF16* p = format;
  for (;;) {
    p = copyLiteral(out, p);
    if (!*p) return true;
    p++;
    Spec sp;
    ORV_UTF16 bad = 0;
    if (!parse(p, format, sp, &bad)) {
      U16FormatError(format, bad, __FILE_NAME__, __LINE__);
      return false;
    }
    int width = sp.width;
    int prec = sp.prec;
    if (sp.widthIdx) applyWidthArg(sp, width, va_arg(ap, int));
    if (sp.precIdx) {
      int pr = va_arg(ap, int);
      prec = pr < 0 ? -1 : pr;
    }
    if (!emit(out, format, sp, width, prec, fetch(ap, valueType(sp)))) return false;
    if (out.failed) return false;
  }
}

// ------------------------------------------------------------- positional ---

// One directive of a positional format: where it starts and ends.
struct Record {
  const ORV_UTF16* start;  // its '%'
  const ORV_UTF16* end;    // behind its conversion
  Spec spec;
};

// A small array that lives on the stack up to N elements and moves to the
// heap (doubling) beyond; allocation failures are reported by the caller.
template <typename T, size_t N>
struct GrowArray {
  T local[N];
  T* data = local;
  size_t cap = N;
  ~GrowArray()
  {
    if (data != local) free(data);
  }
  bool reserve(size_t n)
  {
    if (n <= cap) return true;
    size_t ncap = cap;
    while (ncap < n) ncap *= 2;
    T* nd = (T*)malloc(ncap * sizeof(T));
    if (!nd) return false;
    memcpy((void*)nd, (void*)data, cap * sizeof(T));
    if (data != local) free(data);
    data = nd;
    cap = ncap;
    return true;
  }
};

// True when some directive of the format uses an n$ position.
bool usesPositions(const ORV_UTF16* format)
{
  for (const ORV_UTF16* p = format; *p; p++) {
    if (*p == '$') return true;
  }
  return false;
}

// Gives the argument index of a reference: explicit, or the next one of the
// running count of references without a position.
int resolveIndex(int ref, int& sequential)
{
  return ref > 0 ? ref : ++sequential;
}

// Returns 1 when done, 0 on failure, -1 when no directive uses a position
// (the caller then runs the sequential engine).
int runPositional(Sink& out, const ORV_UTF16* format, va_list& ap)
{
  GrowArray<Record, 32> recs;
  GrowArray<ArgType, 32> types;
  size_t nrec = 0;
  int sequential = 0;
  int maxIndex = 0;
  bool anyPositional = false;
  bool percentSeen = false;
  for (size_t i = 0; i < types.cap; i++) types.data[i] = T_NONE;

  auto setType = [&](int idx, ArgType t) -> bool {
    size_t old = types.cap;
    if (!types.reserve((size_t)idx + 1)) return false;
    for (size_t i = old; i < types.cap; i++) types.data[i] = T_NONE;
    if (types.data[idx] == T_NONE) types.data[idx] = t;
    if (idx > maxIndex) maxIndex = idx;
    return true;
  };

  // First pass: parse every directive and record the argument types.
  for (const ORV_UTF16* p = format;;) {
    while (*p && *p != '%') p++;
    if (!*p) break;
    Record r;
    r.start = p++;
    ORV_UTF16 bad = 0;
    if (!parse(p, format, r.spec, &bad)) {
      U16FormatError(format, bad, __FILE_NAME__, __LINE__);
      return 0;
    }
    r.end = p;
    Spec& sp = r.spec;
    anyPositional = anyPositional || sp.positional;
    if (sp.conv == '%') {
      percentSeen = true;
    } else {
      if (sp.widthIdx) sp.widthIdx = resolveIndex(sp.widthIdx, sequential);
      if (sp.precIdx) sp.precIdx = resolveIndex(sp.precIdx, sequential);
      sp.valueIdx = resolveIndex(sp.valueIdx, sequential);
      if (sequential > kMaxArgIndex) {
        U16FormatError(format, sp.conv, __FILE_NAME__, __LINE__);
        return 0;
      }
      bool ok = (!sp.widthIdx || setType(sp.widthIdx, T_INT)) &&
                (!sp.precIdx || setType(sp.precIdx, T_INT)) &&
                setType(sp.valueIdx, valueType(sp));
      if (!ok) {
        U16OutOfMemory("vvfprintfU16", __FILE_NAME__, __LINE__);
        return 0;
      }
    }
    if (!recs.reserve(nrec + 1)) {
      U16OutOfMemory("vvfprintfU16", __FILE_NAME__, __LINE__);
      return 0;
    }
    recs.data[nrec++] = r;
  }
  if (!anyPositional) return -1;
  U16FormatError(format, '$', __FILE_NAME__, __LINE__);
  if (percentSeen) U16FormatError(format, '%', __FILE_NAME__, __LINE__);

  // Fetch the arguments in index order; a gap is read as an int.
  GrowArray<Arg, 32> args;
  if (!args.reserve((size_t)maxIndex + 1)) {
    U16OutOfMemory("vvfprintfU16", __FILE_NAME__, __LINE__);
    return 0;
  }
  for (int i = 1; i <= maxIndex; i++) {
    ArgType t = types.data[i];
    args.data[i] = fetch(ap, t == T_NONE ? T_INT : t);
  }

  // Second pass: literal text and directives with the fetched values.
  const ORV_UTF16* p = format;
  for (size_t k = 0; k < nrec; k++) {
    Record& r = recs.data[k];
    out.put(p, (size_t)(r.start - p));
    Spec sp = r.spec;
    int width = sp.width;
    int prec = sp.prec;
    if (sp.widthIdx) applyWidthArg(sp, width, (int)args.data[sp.widthIdx].i);
    if (sp.precIdx) {
      int pr = (int)args.data[sp.precIdx].i;
      prec = pr < 0 ? -1 : pr;
    }
    Arg v;
    v.i = 0;
    if (sp.conv != '%') v = args.data[sp.valueIdx];
    if (!emit(out, format, sp, width, prec, v) || out.failed) return 0;
    p = r.end;
  }
  copyLiteral(out, p);
  return 1;
}

// The engine behind every entry point; reserve 0 lets the output fill the
// whole limit without a terminator (the wide-formatter rules).
int engine(FILE* stream, ORV_UTF16* buffer, uint64_t limit, uint64_t reserve,
           const ORV_UTF16* format, va_list args)
{
  if (!stream && !buffer && limit != 0) {
    errno = EBADF;
    return -1;
  }
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  Sink out;
  out.stream = stream;
  out.buf = buffer;
  out.limit = limit;
  out.reserve = reserve;
  va_list ap;
  va_copy(ap, args);
  int state = -1;
  if (usesPositions(format)) state = runPositional(out, format, ap);
  if (state < 0) {
    out.pos = 0;
    state = runSequential(out, format, ap) ? 1 : 0;
  }
  va_end(ap);
  out.finish();
  if (state == 0 || out.failed) return -1;
  if (out.pos > (uint64_t)INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return (int)out.pos;
}

}  // namespace

// ------------------------------------------------------------------ entries ---

int vvfprintfU16(FILE* stream, ORV_UTF16* buffer, uint64_t* limit, const ORV_UTF16* format,
                 va_list args)
{
  return engine(stream, buffer, limit ? *limit : 0, 1, format, args);
}

int vprintfU16(const ORV_UTF16* format, va_list args)
{
  return engine(stdout, nullptr, 0, 1, format, args);
}

int printfU16(const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(stdout, nullptr, 0, 1, format, ap);
  va_end(ap);
  return r;
}

int vfprintfU16(FILE* stream, const ORV_UTF16* format, va_list args)
{
  return engine(stream, nullptr, 0, 1, format, args);
}

int fprintfU16(FILE* stream, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(stream, nullptr, 0, 1, format, ap);
  va_end(ap);
  return r;
}

int vsprintfU16(ORV_UTF16* buffer, const ORV_UTF16* format, va_list args)
{
  return engine(nullptr, buffer, UINT64_MAX, 1, format, args);
}

int sprintfU16(ORV_UTF16* buffer, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, buffer, UINT64_MAX, 1, format, ap);
  va_end(ap);
  return r;
}

int vsnprintfU16(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, va_list args)
{
  return engine(nullptr, buffer, size, 1, format, args);
}

int snprintfU16Prnt(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, buffer, size, 1, format, ap);
  va_end(ap);
  return r;
}

int snprintfU16(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, buffer, size, 1, format, ap);
  va_end(ap);
  if (r >= 0 && (uint64_t)r < size) return r;
  if (buffer && size) buffer[0] = 0;
  return -1;
}

int snprintfU16Cut(ORV_UTF16* buffer, size_t size, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, buffer, size, 1, format, ap);
  va_end(ap);
  // A failure leaves the buffer terminated behind what was produced.
  return r;
}

int sprintfU16Crt(ORV_UTF16* buffer, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, buffer, UINT64_MAX, 1, format, ap);
  va_end(ap);
  return r;
}

int snprintfU16Crt(ORV_UTF16* buffer, size_t count, const ORV_UTF16* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = engine(nullptr, count ? buffer : nullptr, count, 0, format, ap);
  va_end(ap);
  if (r < 0 || (uint64_t)r > count) return -1;
  return r;
}

static int narrowBounded(char* buffer, size_t size, const char* format, va_list ap, bool cut)
{
  int r = vsnprintf(buffer, size, format, ap);
  if (r >= 0 && (size_t)r < size) return r;
  if (size) buffer[size - 1] = 0;
  return cut ? (int)size : -1;
}

int snprintf8(char* buffer, size_t size, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = narrowBounded(buffer, size, format, ap, false);
  va_end(ap);
  return r;
}

int snprintf8Cut(char* buffer, size_t size, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = narrowBounded(buffer, size, format, ap, true);
  va_end(ap);
  return r;
}
