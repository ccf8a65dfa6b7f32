// 16-bit output helpers of the developer trace.
//
// TEMPORARY stand-in: until the 16-bit text library's printf engine
// (vsnprintfU16) and UTF-8 stream writer (fwriteU16Simple) are available,
// this file formats 16-bit text with a small engine of its own that follows
// the same rules ("%s" takes 16-bit text, "h" and "l" read an int, "ll",
// "L" and "I64" a 64-bit value, "%p" prints 0x... or "(nil)"). It lives in
// the namespace trcstandin so it can never clash with the real functions.
#include <cerrno>
#include <cstring>

#include "diag/trc_int.h"

namespace trcstandin {

namespace {

// Collects output like snprintf: it writes what fits in `buf`, leaves room for the terminator and
// counts everything.
struct Out {
  ORV_UTF16* buf;
  size_t size;  // limit in units, terminator included
  size_t pos;   // units produced so far (also those that did not fit)
  // Copies only while a unit besides the terminator still fits, but always advances pos by n.
  // Example: with size 5, putting "abcdef" stores "abcd" and leaves pos at 6.
  void put(const ORV_UTF16* s, size_t n) {
    if (buf && pos + 1 < size) {
      size_t room = size - pos - 1;
      size_t k = n < room ? n : room;
      memcpy(buf + pos, s, k * sizeof(ORV_UTF16));
    }
    pos += n;
  }
  void putc(ORV_UTF16 c) { put(&c, 1); }
  // A zero or negative count pads nothing, so widths narrower than the text need no check.
  void pad(ORV_UTF16 c, long n) {
    for (; n > 0; n--) putc(c);
  }
  // Widens each byte to one unit. It is used only for ASCII digits, signs and "0x"/"(nil)".
  void putA(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) putc((ORV_UTF16)(unsigned char)s[i]);
  }
};

// A negative `max` means unlimited. Otherwise it is the %s precision, and at most `max` units are
// counted.
size_t len16(const ORV_UTF16* s, long max) {
  size_t n = 0;
  while ((max < 0 || (long)n < max) && s[n]) n++;
  return n;
}

}  // namespace

// The engine: returns the full length, or -1 for a bad directive (the output
// produced so far is terminated).
int vsnprintf16(ORV_UTF16* buf, size_t size, const ORV_UTF16* fmt, va_list ap) {
  Out o{buf, size, 0};
  // A null format returns -1 with errno EINVAL and leaves `buf` untouched.
  if (!fmt) {
    errno = EINVAL;
    return -1;
  }
  int rc = 0;
  const ORV_UTF16* p = fmt;
  while (*p) {
    if (*p != u'%') {
      const ORV_UTF16* q = p;
      while (*q && *q != u'%') q++;
      o.put(p, (size_t)(q - p));
      p = q;
      continue;
    }
    p++;
    bool left = false, plus = false, blank = false, hash = false, zero = false;
    // The apostrophe flag is accepted and has no effect.
    for (;; p++) {
      if (*p == u'-') left = true;
      else if (*p == u'+') plus = true;
      else if (*p == u' ') blank = true;
      else if (*p == u'#') hash = true;
      else if (*p == u'0') zero = true;
      else if (*p == u'\'') {
      } else break;
    }
    long width = 0;
    // A negative '*' width turns on left justification and uses the absolute value.
    if (*p == u'*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        left = true;
        w = -w;
      }
      width = w;
      p++;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    long prec = -1;
    if (*p == u'.') {
      p++;
      if (*p == u'*') {
        int v = va_arg(ap, int);
        // A negative '*' precision counts as no precision.
        prec = v < 0 ? -1 : v;
        p++;
      } else {
        prec = 0;
        while (*p >= u'0' && *p <= u'9') prec = prec * 10 + (*p++ - u'0');
      }
    }
    int sz = 0;  // 0 none, 1 h, 2 l, 3 64-bit
    if (*p == u'h') {
      sz = 1;
      p++;
    } else if (*p == u'l') {
      p++;
      if (*p == u'l') {
        sz = 3;
        p++;
      } else {
        sz = 2;
      }
    } else if (*p == u'L') {
      sz = 3;
      p++;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      sz = 3;
      p += 3;
    }
    ORV_UTF16 conv = *p;
    // A format ending in '%' or inside a directive stops the loop with -1. The output so far is
    // still terminated below.
    if (conv == 0) {
      rc = -1;
      break;
    }
    p++;
    switch (conv) {
      case u'%':
        o.putc(u'%');
        break;
      case u'c': {
        ORV_UTF16 c = (ORV_UTF16)va_arg(ap, int);
        if (!left) o.pad(u' ', width - 1);
        o.putc(c);
        if (left) o.pad(u' ', width - 1);
        break;
      }
      case u's': {
        const ORV_UTF16* s = va_arg(ap, const ORV_UTF16*);
        static const ORV_UTF16 nul[] = u"(null)";
        // A null string prints "(null)" unless the precision is below 6, in which case it prints
        // nothing.
        if (!s) s = (prec < 0 || prec >= 6) ? nul : u"";
        size_t n = len16(s, prec);
        if (!left) o.pad(u' ', width - (long)n);
        o.put(s, n);
        if (left) o.pad(u' ', width - (long)n);
        break;
      }
      case u'p': {
        void* v = va_arg(ap, void*);
        char tmp[40];
        // The pointer prints as lower-case hex after "0x", with no fixed width.
        int n = v ? snprintf(tmp, sizeof tmp, "0x%llx", (unsigned long long)(uintptr_t)v)
                  : snprintf(tmp, sizeof tmp, "(nil)");
        if (!left) o.pad(u' ', width - n);
        o.putA(tmp, (size_t)n);
        if (left) o.pad(u' ', width - n);
        break;
      }
      // Stores the count of units produced so far, including those that did not fit, in the size
      // the modifier names.
      case u'n': {
        if (sz == 3) *va_arg(ap, long long*) = (long long)o.pos;
        else if (sz == 1) *va_arg(ap, short*) = (short)o.pos;
        else *va_arg(ap, int*) = (int)o.pos;
        break;
      }
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': {
        bool neg = false;
        unsigned long long u;
        if (conv == u'd' || conv == u'i') {
          long long v = sz == 3 ? va_arg(ap, long long) : (long long)va_arg(ap, int);
          neg = v < 0;
          // Negation through unsigned arithmetic makes even the most negative 64-bit value print
          // correctly.
          u = neg ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        } else {
          plus = blank = false;
          if (sz == 3) u = va_arg(ap, unsigned long long);
          else u = va_arg(ap, unsigned int);
          // With 'h', unsigned conversions keep only the low 16 bits.
          if (sz == 1) u &= 0xFFFF;
        }
        unsigned base = conv == u'o' ? 8 : (conv == u'x' || conv == u'X') ? 16 : 10;
        const char* dig = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char tmp[72];
        int n = 0;
        // Digits fill `tmp` from its end, right to left. A value of 0 yields no digits, and the
        // precision rule below supplies them.
        while (u) {
          tmp[sizeof tmp - 1 - n++] = dig[u % base];
          u /= base;
        }
        // Without a precision, at least one digit prints, so 0 shows as "0". A precision of 0 with
        // value 0 prints no digits.
        long p0 = prec < 0 ? 1 : prec;
        ORV_UTF16 padc = (zero && prec < 0 && !left) ? u'0' : u' ';
        long zeros = p0 > n ? p0 - n : 0;
        // '#' with 'o' forces one leading zero. Example: 8 prints as "010".
        if (hash && conv == u'o' && zeros == 0) zeros = 1;
        bool hex = hash && (conv == u'x' || conv == u'X') && n > 0;
        ORV_UTF16 sign = neg ? u'-' : plus ? u'+' : blank ? u' ' : 0;
        // Example: "%5.3d" with -7 gives n = 1, zeros = 2 and a sign, so padn is 1 and the result
        // is " -007".
        long padn = width - (n + zeros) - (hex ? 2 : 0) - (sign ? 1 : 0);
        if (!left && padc == u' ') o.pad(u' ', padn);
        if (sign) o.putc(sign);
        if (hex) {
          o.putc(u'0');
          o.putc(conv);
        }
        o.pad(u'0', zeros);
        if (!left && padc == u'0') o.pad(u'0', padn);
        o.putA(tmp + sizeof tmp - n, (size_t)n);
        if (left) o.pad(u' ', padn);
        break;
      }
      // Floats go to the C library through a rebuilt format with '*' width and precision, 6 by
      // default. Text over 399 characters is cut.
      case u'e': case u'E': case u'f': case u'g': case u'G': {
        double d = va_arg(ap, double);
        char f8[16];
        int k = 0;
        f8[k++] = '%';
        if (left) f8[k++] = '-';
        if (plus) f8[k++] = '+';
        if (blank) f8[k++] = ' ';
        if (hash) f8[k++] = '#';
        if (zero) f8[k++] = '0';
        f8[k++] = '*';
        f8[k++] = '.';
        f8[k++] = '*';
        f8[k++] = (char)conv;
        f8[k] = 0;
        char tmp[400];
        int n = snprintf(tmp, sizeof tmp, f8, (int)width, (int)(prec < 0 ? 6 : prec), d);
        if (n < 0) n = 0;
        if (n >= (int)sizeof tmp) n = (int)sizeof tmp - 1;
        o.putA(tmp, (size_t)n);
        break;
      }
      default:
        rc = -1;
        break;
    }
    if (rc) break;
  }
  // Terminates at the end of the output or at the last unit of `buf`, whichever comes first.
  if (buf && size > 0) buf[o.pos < size ? o.pos : size - 1] = 0;
  return rc ? -1 : (int)o.pos;
}

}  // namespace trcstandin

int trcVsnprintf(ORV_UTF16* buf, size_t size, const ORV_UTF16* fmt, va_list args) {
  return trcstandin::vsnprintf16(buf, size, fmt, args);
}

// Returns the full length even when `buf` was too small, so a caller can size a retry.
int trcSnprintf(ORV_UTF16* buf, size_t size, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = trcVsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

size_t trcStrlen(const ORV_UTF16* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// UTF-16 units to UTF-8 bytes; returns the byte count (dst holds 4 * n).
static size_t toUtf8(char* dst, const ORV_UTF16* s, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c < 0x80) {
      dst[k++] = (char)c;
      continue;
    }
    // A high surrogate followed by a low one forms one code point. Example: D83D DE00 becomes
    // 0x1F600, 4 bytes. A lone surrogate is encoded as a 3-byte value.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    if (c < 0x800) {
      dst[k++] = (char)(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      dst[k++] = (char)(0xE0 | (c >> 12));
      dst[k++] = (char)(0x80 | ((c >> 6) & 0x3F));
    } else {
      dst[k++] = (char)(0xF0 | (c >> 18));
      dst[k++] = (char)(0x80 | ((c >> 12) & 0x3F));
      dst[k++] = (char)(0x80 | ((c >> 6) & 0x3F));
    }
    // Every multi-byte form ends with the low 6 bits.
    dst[k++] = (char)(0x80 | (c & 0x3F));
  }
  return k;
}

// Converts and writes in chunks of at most 250 units. At 4 bytes a unit, 1000 bytes always fit in
// tmp.
void trcWrite(FILE* f, const ORV_UTF16* text, size_t n) {
  char tmp[1024];
  while (n > 0) {
    size_t chunk = n > 250 ? 250 : n;
    // keep a surrogate pair together
    if (chunk < n && text[chunk - 1] >= 0xD800 && text[chunk - 1] < 0xDC00) chunk--;
    size_t k = toUtf8(tmp, text, chunk);
    fwrite(tmp, 1, k, f);
    text += chunk;
    n -= chunk;
  }
}

void trcPuts(FILE* f, const ORV_UTF16* text) { trcWrite(f, text, trcStrlen(text)); }

void trcFprintf(FILE* f, const ORV_UTF16* fmt, ...) {
  ORV_UTF16 local[1024];
  va_list ap, ap2;
  va_start(ap, fmt);
  // The copy is needed because the first pass consumes `ap`, and a long text must be formatted a
  // second time.
  va_copy(ap2, ap);
  int n = trcVsnprintf(local, 1024, fmt, ap);
  // Example: a result of 1500 units did not fit in 1024, so it is formatted again into a 1501-unit
  // heap buffer.
  if (n >= 1024) {
    ORV_UTF16* big = new ORV_UTF16[(size_t)n + 1];
    trcVsnprintf(big, (size_t)n + 1, fmt, ap2);
    trcWrite(f, big, (size_t)n);
    delete[] big;
  } else if (n > 0) {
    trcWrite(f, local, (size_t)n);
  }
  va_end(ap2);
  va_end(ap);
}

// Returns false and writes nothing when `dst` cannot hold the UTF-8 text and its terminator.
bool trcToUtf8(char* dst, size_t size, const ORV_UTF16* src) {
  size_t n = trcStrlen(src);
  // When the worst case, 4 bytes a unit, fits, the text is converted at once. Otherwise its exact
  // size is measured first.
  if (size == 0 || n * 4 + 1 > size) {
    // measure exactly
    char tmp[8];
    size_t need = 0;
    for (size_t i = 0; i < n; i++) {
      // Sends a high surrogate with the next unit, so the measure equals what the conversion below
      // writes.
      size_t pair = (src[i] >= 0xD800 && src[i] < 0xDC00 && i + 1 < n) ? 2 : 1;
      need += toUtf8(tmp, src + i, pair);
      i += pair - 1;
    }
    if (need + 1 > size) return false;
  }
  size_t k = toUtf8(dst, src, n);
  dst[k] = 0;
  return true;
}
