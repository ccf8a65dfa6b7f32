// UTF-8 streams of 16-bit text: a small UTF-8 decoder over getc and an
// encoder that stages its output for fwrite (characters through the one
// character encoder of u16utf.h). Nothing here allocates.
#include "text/u16stdio.h"

#include <cerrno>
#include <cstring>

#include "text/u16.h"
#include "text/u16char.h"
#include "text/u16diag.h"
#include "text/u16utf.h"

namespace {

// The bytes of the last invalid sequence of one call: a count byte followed
// by up to four bytes (the layout U16DumpInvalidUtf8 takes).
struct BadSequence {
  unsigned char bytes[5] = {0, 0, 0, 0, 0};
  bool seen = false;
};

// Decodes one character whose lead byte has been read already. Returns the
// code point, or '#' for an invalid sequence (recorded in bad, errno set).
// The bytes read so far of a broken sequence, including the one that broke
// it, are consumed; nothing is pushed back.
int decodeFrom(int lead, FILE* stream, BadSequence* bad)
{
  if (lead < 0x80) return lead;
  // The lead byte as the lenient core of u16char.h reads it; the follow bytes
  // come one by one from the stream, so that none past a broken one is read.
  int bytes = Utf8LeadBytes(unsigned(lead));
  int more = bytes > 0 ? bytes - 1 : 0;
  int value = lead & (0xFF >> (bytes + 1));
  unsigned char seq[4] = {(unsigned char)lead, 0, 0, 0};
  int have = 1;
  bool ok = more > 0;
  for (int i = 0; ok && i < more; i++) {
    int c = getc(stream);
    if (c == EOF) {
      ok = false;
      break;
    }
    seq[have++] = (unsigned char)c;
    if ((c & 0xC0) != 0x80) {
      ok = false;
      break;
    }
    value = (value << 6) | (c & 0x3F);
  }
  if (ok && value < 0x110000) return value;
  bad->bytes[0] = (unsigned char)have;
  memcpy(bad->bytes + 1, seq, (size_t)have);
  bad->seen = true;
  errno = EILSEQ;
  return '#';
}

bool isFourByteLead(int c) { return Utf8LeadBytes(unsigned(c)) == 4; }

// Reads units into buf (at most max units, no terminator). Stops after a
// newline (stored when keepNewline, else consumed and dropped) when lines is
// set. *sawEof tells whether end of file ended the loop; *readAny whether any
// byte was read.
struct ReadResult {
  size_t units = 0;
  bool eof = false;
  bool readAny = false;
};

ReadResult readUnits(ORV_UTF16* buf, size_t max, FILE* stream, bool lines, bool keepNewline,
                     BadSequence* bad)
{
  ReadResult r;
  while (r.units < max) {
    int c = getc(stream);
    if (c == EOF) {
      r.eof = true;
      break;
    }
    // A supplementary character needs two units: with one unit of room it
    // stays in the stream for the next call instead of being split.
    if (max - r.units == 1 && isFourByteLead(c)) {
      ungetc(c, stream);
      break;
    }
    r.readAny = true;
    int ch = decodeFrom(c, stream, bad);
    if (ch == '\n' && lines) {
      if (keepNewline) buf[r.units++] = '\n';
      break;
    }
    if (ch > 0xFFFF) {
      r.units += size_t(U16PutChar(uint32_t(ch), buf + r.units));
    } else {
      buf[r.units++] = (ORV_UTF16)ch;
    }
  }
  return r;
}

void reportLine(const char* text, const BadSequence& bad, const ORV_UTF16* start,
                const ORV_UTF16* current)
{
  U16ErrMsg(text, __FILE_NAME__, __LINE__, 0);
  U16DumpInvalidUtf8(bad.bytes, start, current);
  U16ErrMsgEnd();
}

void reportStream(const char* who, FILE* stream, const BadSequence& bad,
                  const ORV_UTF16* start, const ORV_UTF16* current)
{
  char text[96];
  snprintf(text, sizeof text, "Invalid UTF-8 encountered by %s (fileno 0x%x)", who,
           (unsigned)fileno(stream));
  reportLine(text, bad, start, current);
}

// A line of standard input for getsU16 and gets_sU16.
ORV_UTF16* readStdinLine(ORV_UTF16* buffer, size_t n, bool emptyOnNull)
{
  if (n == 0) return nullptr;
  BadSequence bad;
  ReadResult r = readUnits(buffer, n - 1, stdin, true, false, &bad);
  buffer[r.units] = 0;
  if (bad.seen && U16TraceLevel > 0)
    reportLine("Invalid UTF-8 encountered by getsU16", bad, buffer, buffer + r.units);
  if (ferror(stdin) || (r.eof && !r.readAny)) {
    if (emptyOnNull) buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}

}  // namespace

int fgetcU16(FILE* stream)
{
  int c = getc(stream);
  if (c == EOF) return -1;
  BadSequence bad;
  int ch = decodeFrom(c, stream, &bad);
  if (ch <= 0xFFFF && !bad.seen) return ch;
  if (ch > 0xFFFF) {
    // Valid, but it does not fit one unit: the report shows its bytes.
    bad.bytes[0] = (unsigned char)Utf8PutChar((uint32_t)ch, (char*)bad.bytes + 1);
    ch = 0xFFFD;
  }
  if (U16TraceLevel > 0) {
    char text[96];
    snprintf(text, sizeof text, "Invalid UTF-8 encountered by fgetcU16 (fileno 0x%x)",
             (unsigned)fileno(stream));
    U16ErrMsg(text, __FILE_NAME__, __LINE__, 0);
    U16DumpBytes(bad.bytes + 1, bad.bytes[0]);
    U16ErrMsgEnd();
  }
  return ch;
}

ORV_UTF16* fgetsU16(ORV_UTF16* buffer, int n, FILE* stream)
{
  if (n < 1) return nullptr;
  BadSequence bad;
  ReadResult r = readUnits(buffer, (size_t)n - 1, stream, true, true, &bad);
  buffer[r.units] = 0;
  if (bad.seen && U16TraceLevel > 0)
    reportStream("fgetsU16", stream, bad, buffer, buffer + r.units);
  if (ferror(stream) || (r.eof && !r.readAny)) return nullptr;
  return buffer;
}

ORV_UTF16* getsU16(ORV_UTF16* buffer, size_t n) { return readStdinLine(buffer, n, false); }

ORV_UTF16* gets_sU16(ORV_UTF16* buffer, size_t n) { return readStdinLine(buffer, n, true); }

size_t freadU16(ORV_UTF16* buffer, size_t size, size_t count, FILE* stream)
{
  if (size == 0 || count == 0) return 0;
  BadSequence bad;
  ReadResult r = readUnits(buffer, size * count, stream, false, false, &bad);
  if (r.eof && bad.seen && U16TraceLevel > 0)
    reportStream("freadU16", stream, bad, buffer, buffer + r.units);
  return r.units / size;
}

char* gets_s8(char* buffer, size_t n)
{
  if (n == 0) return nullptr;
  size_t len = 0;
  bool readAny = false;
  bool eof = false;
  while (len < n - 1) {
    int c = getc(stdin);
    if (c == EOF) {
      eof = true;
      break;
    }
    readAny = true;
    if (c == '\n') break;
    buffer[len++] = (char)c;
  }
  buffer[len] = 0;
  if (ferror(stdin) || (eof && !readAny)) {
    buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}

// ------------------------------------------------------------------ writing ---

int fputcU16(int unit, FILE* stream)
{
  char b[4];
  int n = Utf8PutChar((unsigned)unit & 0xFFFF, b);
  for (int i = 0; i < n; i++) {
    if (putc((unsigned char)b[i], stream) == EOF) return -1;
  }
  return unit & 0xFFFF;
}

long fwriteU16(const ORV_UTF16* buffer, size_t size, size_t count, FILE* stream,
               size_t* byteCount, int stop)
{
  size_t total = size * count;
  if (total == 0) {
    if (byteCount) *byteCount = 0;
    return 0;
  }
  unsigned char stage[512];
  size_t staged = 0;
  size_t written = 0;
  size_t pendingUnits = 0;  // units encoded into the stage since the last flush
  size_t i = 0;
  while (i < total) {
    size_t used;
    uint32_t c = U16CharAt(buffer + i, total - i, &used);
    if (U16IsSurrogate(c))
      stage[staged++] = '#';  // a lone surrogate has no UTF-8 form
    else
      staged += (size_t)Utf8PutChar(c, (char*)stage + staged);
    i += used;
    pendingUnits += used;
    if (staged > 506 || i >= total) {
      size_t w = fwrite(stage, 1, staged, stream);
      if (w == 0 && stop) return -1;
      written += w;
      if (w < staged) {
        size_t lost = pendingUnits - w / 3;
        if (lost < 1) lost = 1;
        if (byteCount) *byteCount = written;
        return (long)((total - lost) / size);
      }
      staged = 0;
      pendingUnits = 0;
    }
  }
  if (byteCount) *byteCount = written;
  return (long)(total / size);
}

size_t fwriteU16Simple(const ORV_UTF16* buffer, size_t size, size_t count, FILE* stream)
{
  return (size_t)fwriteU16(buffer, size, count, stream, nullptr, 0);
}

int fputsU16(const ORV_UTF16* text, FILE* stream)
{
  size_t len = strlenU16(text);
  if (len == 0) return 0;
  size_t bytes = 0;
  long r = fwriteU16(text, 1, len, stream, &bytes, 1);
  if (r < 0 || (size_t)r < len) return -1;
  return (int)bytes;
}

int putsU16(const ORV_UTF16* text)
{
  int n = fputsU16(text, stdout);
  if (n < 0) return -1;
  if (putc('\n', stdout) == EOF) return -1;
  return n + 1;
}
