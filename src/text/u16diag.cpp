// Unicode-interface diagnostics: framed messages, dumps, the reports of the
// text library and its version check. Every message is built in a fixed
// buffer of the calling function and handed to U16ErrWriter in one piece.
#include "text/u16diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Starts at medium (4). The reports below test bare thresholds (above 0, 4 and up, 5 and up), so
// levels between the named ones also take effect.
int U16TraceLevel = U16_TRACE_MEDIUM;
U16ErrWriterFn U16ErrWriter = U16DefaultErrWriter;

// U16GetVersion hands out this text from its first run of '0' characters on. U16CheckVersion
// compares it up to its second '.' and then the four characters after that.
const char U16VersionText[] = "@(#) duziziv16.0002.0025  May 21 2007 20:14:10";

// Longest framed message: header, line feed, text and trailer.
static const size_t kMsgMax = 317;
// Begins with a line feed so the closing line sits under the text in the same write. kClosing is
// the same line without it, for U16ErrMsgEnd, which leaves the line feed to the writer.
static const char kTrailer[] = "\n--- Unicode interface ------ End of message ------";
static const char kClosing[] = "--- Unicode interface ------ End of message ------";

int U16DefaultErrWriter(const char* text, size_t length)
{
  fwrite(text, 1, length, stderr);
  // The fwrite result is ignored; the value returned is fputc's, the line feed (10) on success or
  // EOF on failure.
  return fputc('\n', stderr);
}

static int writeText(const char* text)
{
  return U16ErrWriter(text, strlen(text));
}

// Writes the header line for file/line into out (at least kMsgMax + 1 bytes);
// returns its length.
static size_t formatHeader(char* out, const char* file, int line)
{
  // A null file prints as empty and is cut to 60 characters, so the header stays near 120 bytes at
  // most, well inside kMsgMax.
  int n = snprintf(out, kMsgMax + 1, "--- Unicode interface [%.60s line %d] pid = %d :",
                   file ? file : "", line, (int)getpid());
  return n < 0 ? 0 : (size_t)n;
}

int U16ErrMsg(const char* text, const char* file, int line, int withTrailer)
{
  char msg[kMsgMax + 8];
  size_t len = formatHeader(msg, file, line);
  // The text budget keeps every message within 316 bytes. Example: a 100-byte header with trailer
  // leaves 164 text bytes, and 100 + 1 + 164 + 51 = 316; msg also keeps the terminator.
  size_t budget = withTrailer ? 264 : 316;
  size_t room = budget > len ? budget - len : 0;
  msg[len++] = '\n';
  // strnlen stops at room, so longer text is cut; null text adds nothing.
  size_t tlen = text ? strnlen(text, room) : 0;
  memcpy(msg + len, text, tlen);
  len += tlen;
  if (withTrailer) {
    memcpy(msg + len, kTrailer, sizeof kTrailer - 1);
    len += sizeof kTrailer - 1;
  }
  msg[len] = 0;
  return U16ErrWriter(msg, len);
}

int U16ErrMsgEnd() { return writeText(kClosing); }

static const char* levelWord(int level)
{
  // Levels other than the four named ones print an empty word, e.g. "U16 trace level set to " for
  // 5.
  switch (level) {
    case U16_TRACE_NONE: return "none";
    case U16_TRACE_LOW: return "low";
    case U16_TRACE_MEDIUM: return "medium";
    case U16_TRACE_HIGH: return "high";
    default: return "";
  }
}

void U16SetTrace(U16ErrWriterFn writer, int level)
{
  int old = U16TraceLevel;
  U16TraceLevel = level;
  if (writer) U16ErrWriter = writer;
  // Lowering 4 to 0 is silent, while lowering 16 to 0 reports "none". The writer is already
  // replaced, so the report goes through the new one.
  if (old < 5 && level < 1) return;
  char text[64];
  snprintf(text, sizeof text, "U16 trace level set to %s", levelWord(level));
  U16ErrMsg(text, __FILE_NAME__, __LINE__, 1);
}

void U16InternalError(const char* file, int line)
{
  if (U16TraceLevel >= 1) U16ErrMsg("Internal error", file, line, 1);
}

void U16FileTrace(const char* name, int fd, const char* operation, const char* file,
                  int line)
{
  if (!name) name = "";
  size_t nlen = strlen(name);
  const char* dots = "";
  // Names of 81 bytes or more keep their last 80 behind "...", so a 100-byte name skips its first
  // 20. fd prints in hex, 10 as 0xa.
  if (nlen >= 81) {
    dots = "...";
    name += nlen - 80;
  }
  char text[kMsgMax + 1];
  snprintf(text, sizeof text, "%.10s \"%s%s\" (fileno 0x%x)", operation ? operation : "",
           dots, name, (unsigned)fd);
  U16ErrMsg(text, file, line, 1);
}

void U16DumpBytes(const unsigned char* bytes, size_t count)
{
  static const char hex[] = "0123456789abcdef";
  // Each 67-byte row holds byte i's hex digits at columns 3i+1 and 3i+2, '|' at 49 and 66, and its
  // character at 50 + i. A short last row keeps blanks; only 0x21..0x7E show as themselves, so
  // space shows as '.'.
  for (size_t at = 0; at < count; at += 16) {
    char row[68];
    memset(row, ' ', 67);
    row[49] = '|';
    row[66] = '|';
    row[67] = 0;
    for (size_t i = 0; i < 16 && at + i < count; i++) {
      unsigned char b = bytes[at + i];
      row[3 * i + 1] = hex[b >> 4];
      row[3 * i + 2] = hex[b & 15];
      row[50 + i] = (b >= 0x21 && b <= 0x7E) ? (char)b : '.';
    }
    U16ErrWriter(row, 67);
  }
}

void U16DumpUnits(const ORV_UTF16* units, size_t count)
{
  static const char hex[] = "0123456789abcdef";
  // Each 52-byte row holds unit i's four hex digits at 5i+1..5i+4, '|' at 42 and 51, and its low
  // byte at 43 + i. A count of 20 gives rows of 8, 8 and 4.
  for (size_t at = 0; at < count; at += 8) {
    char row[53];
    memset(row, ' ', 52);
    row[42] = '|';
    row[51] = '|';
    row[52] = 0;
    for (size_t i = 0; i < 8 && at + i < count; i++) {
      ORV_UTF16 u = units[at + i];
      for (int k = 0; k < 4; k++) row[5 * i + 1 + k] = hex[(u >> (12 - 4 * k)) & 15];
      row[43 + i] = (u >= 0x20 && u <= 0x7F) ? (char)u : '.';
    }
    U16ErrWriter(row, 52);
  }
}

// The units from start to current, only the last 80 when there are more.
static void dumpUnitsRead(const ORV_UTF16* start, const ORV_UTF16* current)
{
  // The heading is written even when nothing was read or a pointer is null.
  writeText("Characters previously read:");
  if (!start || !current || current <= start) return;
  size_t n = (size_t)(current - start);
  if (n > 80) {
    start = current - 80;
    n = 80;
  }
  U16DumpUnits(start, n);
}

void U16DumpInvalidUtf8(const unsigned char* sequence, const ORV_UTF16* start,
                        const ORV_UTF16* current)
{
  if (sequence && sequence[0]) U16DumpBytes(sequence + 1, sequence[0]);
  dumpUnitsRead(start, current);
}

// Re-decodes source the way the conversion core does, storing into
// destination; fills bad[] with the offending bytes and returns their number
// (0 when nothing invalid was found). *stored receives the units stored.
static size_t rescanUtf8(ORV_UTF16* destination, const unsigned char* s, size_t count,
                         unsigned char bad[3], size_t* stored)
{
  size_t n = 0;
  bool limited = destination != nullptr;
  *stored = 0;
  // With a destination, count limits the units and 0 means nothing to scan. Without one, the scan
  // runs to the terminator or the bad bytes.
  if (limited && count == 0) return 0;
  for (;;) {
    unsigned char b = *s;
    unsigned unit;
    // Only 1..3-byte forms decode, each to one unit; a 4-byte lead or a stray follow byte lands in
    // the last branch as one bad byte.
    if (b < 0x80) {
      unit = b;
      s += 1;
    } else if ((b & 0xE0) == 0xC0) {
      if ((s[1] & 0xC0) != 0x80) {
        bad[0] = b;
        bad[1] = s[1];
        return 2;
      }
      unit = ((b & 0x1F) << 6) | (s[1] & 0x3F);
      s += 2;
    } else if ((b & 0xF0) == 0xE0) {
      // A terminator right after a 3-byte lead is reported at once, so s[2] beyond it is not read.
      if (s[1] == 0) {
        bad[0] = b;
        bad[1] = 0;
        return 2;
      }
      if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) {
        bad[0] = b;
        bad[1] = s[1];
        bad[2] = s[2];
        return 3;
      }
      unit = ((b & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
      s += 3;
    } else {
      bad[0] = b;
      return 1;
    }
    if (destination) destination[n] = (ORV_UTF16)unit;
    n++;
    *stored = n;
    // Example: 'A', 0xC3, '(' stores 'A' (stored 1), then returns 2 with bad holding 0xC3 0x28.
    if (unit == 0 || (limited && n >= count)) return 0;
  }
}

void U16InvalidUtf8(ORV_UTF16* destination, const char* source, size_t count,
                    const char* file, int line, const char* function)
{
  if (U16TraceLevel == 0) return;
  unsigned char bad[3];
  size_t stored = 0;
  // The rescan writes into destination again. A null source finds no bad bytes and gives "(but
  // where?)".
  size_t nbad = source ? rescanUtf8(destination, (const unsigned char*)source, count, bad,
                                    &stored)
                       : 0;
  char text[kMsgMax + 1];
  snprintf(text, sizeof text, "%.50s encountered invalid UTF-8%s", function ? function : "",
           nbad ? "" : " (but where?)");
  // Written without trailer, so the byte dump and the units stay inside the frame that
  // U16ErrMsgEnd closes.
  U16ErrMsg(text, file, line, 0);
  if (nbad) U16DumpBytes(bad, nbad);
  dumpUnitsRead(destination, destination ? destination + stored : nullptr);
  U16ErrMsgEnd();
}

void U16OutOfMemory(const char* function, const char* file, int line)
{
  char text[96];
  snprintf(text, sizeof text, "%.64s : malloc : Out of memory.", function ? function : "");
  if (U16TraceLevel > 0) {
    // Goes to stderr directly as well as through U16ErrWriter, so it reaches stderr even when the
    // writer has been replaced.
    fprintf(stderr, "%s\n", text);
    U16ErrMsg(text, file, line, 1);
  }
  errno = ENOMEM;
}

void U16ArrayTooSmall(const char* lengthName, const char* function, const char* arrayName,
                      const char* file, int line)
{
  if (U16TraceLevel <= 0) return;
  char text[192];
  snprintf(text, sizeof text, "Function %.64s :\nArray %.32s length %.32s is too small.",
           function ? function : "", arrayName ? arrayName : "",
           lengthName ? lengthName : "");
  U16ErrMsg(text, file, line, 1);
}

void U16FormatError(const ORV_UTF16* format, ORV_UTF16 character, const char* file,
                    int line)
{
  if (U16TraceLevel < 4) return;
  char text[128];
  int n = snprintf(text, sizeof text, "Error in format string at or near '%c':\n",
                   (char)(character & 0xFF));
  size_t len = n < 0 ? 0 : (size_t)n;
  // Units are narrowed to their low byte. The heading counts against the limit of 127 characters,
  // which keeps text[len] inside the array.
  for (; format && *format && len < 127; format++) text[len++] = (char)(*format & 0xFF);
  text[len] = 0;
  U16ErrMsg(text, file, line, 1);
}

static int alignReportUnderWay = 0;

const void* dbgAlignCheckStringU16(const void* pointer)
{
  // The flag makes a check started while a report is being written return at once, so a writer
  // that checks its own strings does not recurse.
  if (((uintptr_t)pointer & 1) == 0 || alignReportUnderWay) return pointer;
  alignReportUnderWay = 1;
  static const char head[] = "dbgAlignCheckStringU16(): ERROR: The following string is unaligned:\n";
  char text[sizeof head + 81];
  memcpy(text, head, sizeof head - 1);
  size_t len = sizeof head - 1;
  const char* p = (const char*)pointer;
  // The string is read as 8-bit bytes, at most 80, up to the first zero byte.
  for (size_t i = 0; i < 80 && p[i]; i++) text[len++] = p[i];
  text[len] = 0;
  U16ErrMsg(text, "<unknown>", 0, 1);
  alignReportUnderWay = 0;
  return pointer;
}

int U16WidenCopy(ORV_UTF16* destination, const char* text, int count)
{
  for (int i = 0; i < count; i++) {
    // The unsigned char cast widens byte 0xE9 to unit 0x00E9 instead of sign-extending it.
    destination[i] = (ORV_UTF16)(unsigned char)text[i];
    if (text[i] == 0) return i;
  }
  return count;
}

int U16GetVersion(ORV_UTF16* destination, int count)
{
  // For "abc.0003.0010" the copy starts at "3.0010". With no '0' in the text, all of it is copied.
  const char* from = strchr(U16VersionText, '0');
  if (from) {
    while (*from == '0') from++;
  } else {
    from = U16VersionText;
  }
  return U16WidenCopy(destination, from, count);
}

// Length of the version prefix up to (excluding) its second '.'; 0 when the
// text holds fewer than two.
static size_t versionPrefix(const char* v)
{
  // Example: "abc.0003.0010" gives 8, the length of "abc.0003".
  const char* dot = strchr(v, '.');
  if (!dot) return 0;
  dot = strchr(dot + 1, '.');
  return dot ? (size_t)(dot - v) : 0;
}

int U16CheckVersion(const char* expected, int force)
{
  size_t pre = versionPrefix(U16VersionText);
  bool mismatch = true;
  // A prefix length of 0 keeps mismatch true. The four characters are compared as text: library
  // "abc.0003.0010" against "abc.0003.0012" is a mismatch, against "abc.0003.0005" it fits.
  if (pre && expected && strncmp(expected, U16VersionText, pre) == 0 && expected[pre] == '.') {
    // Same library and major version: an older minor version does not fit.
    mismatch = strncmp(U16VersionText + pre + 1, expected + pre + 1, 4) < 0;
  }
  // Below level 5 without force, nothing is written at level 0 or when the versions fit. Otherwise
  // the version line follows, preceded by "Wrong version." on a mismatch.
  if (U16TraceLevel < 5 && force == 0) {
    if (U16TraceLevel < 1 || !mismatch) return mismatch ? 4 : 0;
  }
  if (mismatch) writeText("duziziv16[..]: Wrong version.");
  char text[kMsgMax + 1];
  snprintf(text, sizeof text, "duziziv16[..] version: %.80s [%.60s %d] pid = %d",
           U16VersionText, __FILE_NAME__, __LINE__, (int)getpid());
  writeText(text);
  return mismatch ? 4 : 0;
}
