// The 16-bit text handling of the semaphore and shared-memory services.
#include "os/semtext.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

void semU16FromA(ORV_UTF16* dst, size_t units, const char* src) {
  if (!units) return;
  size_t i = 0;
  for (; src[i] && i + 1 < units; ++i) dst[i] = static_cast<unsigned char>(src[i]);
  dst[i] = 0;
}

bool semAFromU16(char* dst, size_t size, const ORV_UTF16* src) {
  size_t i = 0;
  for (; src[i]; ++i) {
    if (src[i] > 0x7F || i + 1 >= size) return false;
    dst[i] = static_cast<char>(src[i]);
  }
  if (i >= size) return false;
  dst[i] = 0;
  return true;
}

size_t semU16Len(const ORV_UTF16* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void semVFormat(char* dst, size_t size, const ORV_UTF16* fmt, va_list ap) {
  size_t n = 0;
  auto put = [&](const char* s) {
    for (; *s && n + 1 < size; ++s) dst[n++] = *s;
  };
  while (*fmt) {
    if (*fmt != u'%') {
      char c[2] = {static_cast<char>(*fmt < 0x80 ? *fmt : '?'), 0};
      put(c);
      ++fmt;
      continue;
    }
    // One conversion: copy its flags, width and precision into an 8-bit spec.
    char spec[32];
    size_t s = 0;
    spec[s++] = '%';
    ++fmt;
    while (*fmt && strchr("-+ #0123456789.*", static_cast<char>(*fmt < 0x80 ? *fmt : 'z')) && s < 20) {
      if (*fmt == u'*') {
        s += snprintf(spec + s, sizeof spec - s, "%d", va_arg(ap, int));
      } else {
        spec[s++] = static_cast<char>(*fmt);
      }
      ++fmt;
    }
    int len = 0;  // 0 int, 1 long, 2 long long
    if (fmt[0] == u'I' && fmt[1] == u'6' && fmt[2] == u'4') {
      len = 2;
      fmt += 3;
    } else {
      while (*fmt == u'l' || *fmt == u'h') {
        if (*fmt == u'l') ++len;
        ++fmt;
      }
    }
    char conv = static_cast<char>(*fmt ? *fmt : '%');
    if (*fmt) ++fmt;
    char out[600];
    switch (conv) {
      case 'd':
      case 'i':
        if (len >= 2) {
          memcpy(spec + s, "lld", 4);
          snprintf(out, sizeof out, spec, va_arg(ap, long long));
        } else if (len == 1) {
          memcpy(spec + s, "ld", 3);
          snprintf(out, sizeof out, spec, va_arg(ap, long));
        } else {
          memcpy(spec + s, "d", 2);
          snprintf(out, sizeof out, spec, va_arg(ap, int));
        }
        break;
      case 'u':
      case 'x':
      case 'X':
        if (len >= 2) {
          snprintf(spec + s, sizeof spec - s, "ll%c", conv);
          snprintf(out, sizeof out, spec, va_arg(ap, unsigned long long));
        } else if (len == 1) {
          snprintf(spec + s, sizeof spec - s, "l%c", conv);
          snprintf(out, sizeof out, spec, va_arg(ap, unsigned long));
        } else {
          snprintf(spec + s, sizeof spec - s, "%c", conv);
          snprintf(out, sizeof out, spec, va_arg(ap, unsigned));
        }
        break;
      case 'c':
        memcpy(spec + s, "c", 2);
        snprintf(out, sizeof out, spec, va_arg(ap, int));
        break;
      case 'p':
        memcpy(spec + s, "p", 2);
        snprintf(out, sizeof out, spec, va_arg(ap, void*));
        break;
      case 's': {
        const ORV_UTF16* str = va_arg(ap, const ORV_UTF16*);
        char a[512];
        size_t i = 0;
        for (; str && str[i] && i + 1 < sizeof a; ++i) a[i] = static_cast<char>(str[i] < 0x80 ? str[i] : '?');
        a[i] = 0;
        if (!str) strcpy(a, "(null)");
        memcpy(spec + s, "s", 2);
        snprintf(out, sizeof out, spec, a);
        break;
      }
      default:
        out[0] = conv;
        out[1] = 0;
        break;
    }
    put(out);
  }
  if (size) dst[n < size ? n : size - 1] = 0;
}

void semFormat(char* dst, size_t size, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  semVFormat(dst, size, fmt, ap);
  va_end(ap);
}
