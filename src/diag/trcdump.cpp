// Memory dumps to the developer trace: a titled hex and character dump, 16
// bytes a line, with the masking of runs marked "SID:ANON:" and the message
// dumps that hide fixed 8-byte fields of known records.
//
// The caller's buffer is only read, and never past its length: fields to be
// hidden are masked in a private copy, and only offsets inside the buffer
// are looked at (a short buffer that starts like a known record is dumped
// as it is, masked as far as it reaches).
#include <cstring>
#include <vector>

#include "diag/trc_int.h"

// Global switch for hiding "SID:ANON:" runs in every hex dump. DpTrcSetDumpMasking sets it, and
// the test reset turns it back on.
bool TrcDumpMaskSid = true;

namespace {

// A masked SID run is in progress; carried from one line to the next.
bool TrcDumpMasking = false;
// Start and end (exclusive, -1 unknown) of the run, as offsets in the dump.
long TrcDumpRunStart = 0;
long TrcDumpRunEnd = -1;

}  // namespace

const unsigned char kEbcdicToLatin1[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0x7B, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xC4, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0x7E, 0xDC, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xC2, 0x5B, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xF6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0xA7, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0xDF, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xDE, 0xAE,
    0xA2, 0xA3, 0xA5, 0xB7, 0xA9, 0x40, 0xB6, 0xBC, 0xBD, 0xBE, 0xAC, 0x7C, 0xAF, 0xA8, 0xB4, 0xD7,
    0xE4, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xA6, 0xF2, 0xF3, 0xF5,
    0xFC, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0x7D, 0xF9, 0xFA, 0xFF,
    0xD6, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0x5C, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0x5D, 0xD9, 0xDA, 0x9F,
};

const unsigned char kLatin1ToEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0xB5, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x63, 0xEC, 0xFC, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0x43, 0xBB, 0xDC, 0x59, 0x07,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xFF,
    0x41, 0xAA, 0xB0, 0xB1, 0x9F, 0xB2, 0xCC, 0x7C, 0xBD, 0xB4, 0x9A, 0x8A, 0xBA, 0xCA, 0xAF, 0xBC,
    0x90, 0x8F, 0xEA, 0xFA, 0xBE, 0xA0, 0xB6, 0xB3, 0x9D, 0xDA, 0x9B, 0x8B, 0xB7, 0xB8, 0xB9, 0xAB,
    0x64, 0x65, 0x62, 0x66, 0x4A, 0x67, 0x9E, 0x68, 0x74, 0x71, 0x72, 0x73, 0x78, 0x75, 0x76, 0x77,
    0xAC, 0x69, 0xED, 0xEE, 0xEB, 0xEF, 0xE0, 0xBF, 0x80, 0xFD, 0xFE, 0xFB, 0x5A, 0xAD, 0xAE, 0xA1,
    0x44, 0x45, 0x42, 0x46, 0xC0, 0x47, 0x9C, 0x48, 0x54, 0x51, 0x52, 0x53, 0x58, 0x55, 0x56, 0x57,
    0x8C, 0x49, 0xCD, 0xCE, 0xCB, 0xCF, 0x6A, 0xE1, 0x70, 0xDD, 0xDE, 0xDB, 0xD0, 0x8D, 0x8E, 0xDF,
};

namespace {

const unsigned char kConn[4] = {0xC3, 0xD6, 0xD5, 0xD5};  // "CONN" in EBCDIC

// Checks the bytes before comparing them, so the loop never reads past `length`. Callers pass a
// `minRest` one larger than the word. A word that ends exactly at the end of the buffer therefore
// does not count. Example: with length 20, "SID:ANON:" (9 bytes, minRest 10) matches at i = 10 but
// not at i = 11.
bool continuesWith(const unsigned char* data, long length, long i, const char* word, long minRest) {
  if (length - i < minRest) return false;
  for (long k = 0; word[k]; k++)
    if (data[i + k] != (unsigned char)word[k]) return false;
  return true;
}

// Mode 0 gives a null table, which leaves the character column untranslated. Modes 1 and 2 pick
// one of the two tables above.
const unsigned char* translationOf(int mode) {
  return mode == 1 ? kEbcdicToLatin1 : mode == 2 ? kLatin1ToEbcdic : nullptr;
}

// The dump block of bytes `data` (a private copy or the caller's buffer)
// whose lines show the addresses of `shown`.
void dumpBlock(TrcHandle hdl, const ORV_UTF16* title, const unsigned char* data, const void* shown,
               int length, int mode, int writeFlag, int translateFrom) {
  // Null data, a non-positive length or a mode outside 0..2 writes nothing, not even the title.
  if (!data || length <= 0 || mode < 0 || mode > 2) return;
  // Example: length 40 gives 3 lines, and lastColumn is 39 % 16 = 7, so the last line shows 8
  // bytes.
  int lines = (length + 15) / 16;
  int lastColumn = (length - 1) % 16;
  const unsigned char* tr = translationOf(mode);
  ORV_UTF16 line[128];
  DpTrcLock();
  TrcEntryLevel = 2;
  if (writeFlag) {
    DpTrcLock();
    DpTrcNoTime(hdl, u"Adresse   Offset  %s\n", title ? title : u"");
    DpTrcUnlock();
    DpTrcLock();
    DpTrcNoTime(hdl, u"%s\n", u"------------------------------------------------------------------------");
    DpTrcUnlock();
  }
  for (int i = 0; i < lines; i++) {
    // Passing i == 0 as firstLine restarts the SID-run state for each dump. `data` is what gets
    // printed, which may be a masked copy, while `shown` only supplies the address column. The
    // lines are formatted even when writeFlag is 0, so the masking state still advances.
    DpTrcHexDump(line, static_cast<const unsigned char*>(shown) + i * 16, i * 16, i, data, length,
                 lines, lastColumn, tr, translateFrom, i == 0);
    if (writeFlag) {
      DpTrcLock();
      DpTrcNoTime(hdl, u"%s", line);
      DpTrcUnlock();
    }
  }
  if (writeFlag) {
    DpTrcLock();
    DpTrcNoTime(hdl, u"%s\n", u"------------------------------------------------------------------------");
    DpTrcUnlock();
  }
  DpTrcUnlock();
}

// Masks count bytes from `from` with `c`, as far as they lie in the buffer.
void maskRange(std::vector<unsigned char>& copy, long from, long count, unsigned char c) {
  // Only the part of the range inside the copy is touched. Example: with a 30-byte copy,
  // maskRange(copy, 27, 8, c) changes bytes 27..29 only.
  for (long i = from; i < from + count && i < (long)copy.size(); i++)
    if (i >= 0) copy[(size_t)i] = c;
}

// Needs at least 4 available bytes, so the memcmp never reads past the buffer.
bool startsWithConn(const unsigned char* p, long avail) {
  return avail >= 4 && memcmp(p, kConn, 4) == 0;
}

// Picks the byte that overwrites a hidden CONN field. It differs per mode because modes 1 and 2
// pass the character column through a translation table.
unsigned char connMaskChar(int mode) {
  return mode == 0 ? 'X' : mode == 1 ? 0xE7 : kLatin1ToEbcdic[0x58];
}

}  // namespace

void DpTrcSetDumpMasking(int on) { TrcDumpMaskSid = on != 0; }

// Builds one dump line into `out`: address and offset, 16 hex columns in groups of 4, then the
// bytes between bars. A SID run's state lives in file globals, so a run that crosses a line break
// stays masked on the next line.
void DpTrcHexDump(ORV_UTF16* out, const void* address, int lineOffset, int lineIndex,
                  const unsigned char* data, int length, int lineCount, int lastColumn,
                  const unsigned char* translation, int translateFrom, int firstLine) {
  // Clears any run left open by an earlier dump so it cannot mask this one.
  if (firstLine) {
    TrcDumpMasking = false;
    TrcDumpRunEnd = -1;
  }
  size_t n = (size_t)snprintfU16Prnt(out, 40, u"%p  %6.6d  ", address, lineOffset);
  bool last = lineIndex == lineCount - 1;
  bool masked[16];
  // Only the last line can be short. Columns past the data are printed as blanks and are never
  // read.
  int columns = last ? lastColumn + 1 : 16;
  for (int c = 0; c < 16; c++) {
    long i = (long)lineOffset + c;
    masked[c] = false;
    if (c < columns) {
      if (TrcDumpMaskSid) {
        // A new run starts only while none is open. It is recognised in both the plain and the
        // percent-encoded spelling of the marker.
        if (!TrcDumpMasking &&
            (continuesWith(data, length, i, "SID:ANON:", 10) ||
             continuesWith(data, length, i, "SID%3aANON%3a", 14))) {
          TrcDumpMasking = true;
          TrcDumpRunStart = i;
          TrcDumpRunEnd = -1;
        }
        // The run ends just after the 4-byte "-ATT" or "-NEW" marker, so the marker itself is
        // masked too. Example: a run starting at 0 with "-ATT" at 20 gets end 24, so bytes 0..23
        // become "xx".
        if (TrcDumpMasking && TrcDumpRunEnd < 0 &&
            (continuesWith(data, length, i, "-ATT", 5) || continuesWith(data, length, i, "-NEW", 5)))
          TrcDumpRunEnd = i + 4;
        // While no end has been seen, every byte from the start onward is masked, including bytes
        // on later lines.
        masked[c] = TrcDumpMasking && i >= TrcDumpRunStart && (TrcDumpRunEnd < 0 || i < TrcDumpRunEnd);
      }
    }
    bool groupEnd = c % 4 == 3;
    if (c >= columns) {
      out[n++] = u' ';
      out[n++] = u' ';
    } else if (masked[c]) {
      out[n++] = u'x';
      out[n++] = u'x';
    } else {
      static const char hex[] = "0123456789abcdef";
      out[n++] = (ORV_UTF16)hex[data[i] >> 4];
      out[n++] = (ORV_UTF16)hex[data[i] & 15];
    }
    if (groupEnd) out[n++] = u' ';
  }
  out[n++] = u'|';
  for (int c = 0; c < 16; c++) {
    long i = (long)lineOffset + c;
    ORV_UTF16 ch;
    if (c >= columns) {
      ch = u' ';
    } else if (masked[c]) {
      ch = u'.';
    } else {
      unsigned char b = data[i];
      // Translation applies only from offset `translateFrom` on. The message dumps pass 80, so a
      // header's first 80 bytes print raw.
      if (translation && i >= translateFrom) b = translation[b];
      // Only printable ASCII is shown as itself; any other byte, translated or not, prints as '.'.
      ch = (b >= 0x20 && b <= 0x7E) ? (ORV_UTF16)b : u'.';
    }
    out[n++] = ch;
  }
  // The run is over once the character column has passed its end.
  if (TrcDumpMasking && TrcDumpRunEnd >= 0 && TrcDumpRunEnd <= (long)lineOffset + 16)
    TrcDumpMasking = false;
  out[n++] = u'|';
  out[n++] = u'\n';
  out[n] = 0;
}

void DpTrcMemDumpI(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode,
                   int writeFlag, int translateFrom) {
  // Dumps the caller's buffer as it is. Only SID runs are hidden; no record fields are.
  dumpBlock(hdl, title, static_cast<const unsigned char*>(data), data, length, mode, writeFlag,
            translateFrom);
}

void DpTrcMemDump(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode) {
  DpTrcMemDumpI(hdl, title, data, length, mode, 1, 0);
}

// The buffer is copied only when it starts with the CONN word. Otherwise it is dumped directly
// with no field hidden.
void DpTrcMemDumpConn(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode) {
  if (!data || length <= 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!startsWithConn(p, length)) {
    dumpBlock(hdl, title, p, data, length, mode, 1, 0);
    return;
  }
  std::vector<unsigned char> copy(p, p + length);
  // Hides the 8 bytes at offsets 27..34 of a CONN record, as far as the buffer reaches.
  maskRange(copy, 27, 8, connMaskChar(mode));
  dumpBlock(hdl, title, copy.data(), data, length, mode, 1, 0);
}

// With headerFlag set, the first 80 bytes are a header, and its byte 1 selects which fixed 8-byte
// field is hidden in the copy.
void DpTrcMsgDumpI(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode,
                   int writeFlag, int headerFlag) {
  if (!data || length <= 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> copy(p, p + length);
  long len = length;
  if (headerFlag && len >= 2) {
    // 17 hides 48..55. 201 hides 80..87. 202 hides a field 183 bytes past a block start that
    // depends on the record. Any other value hides nothing here.
    switch (p[1]) {
      case 17:
        maskRange(copy, 48, 8, 'X');
        break;
      case 201:
        // A 201 record of up to 80 bytes ends before its field, so it is dumped at once,
        // untranslated and unmasked.
        if (len <= 80) {
          dumpBlock(hdl, title, copy.data(), data, length, 0, writeFlag, 0);
          return;
        }
        maskRange(copy, 80, 8, 'X');
        break;
      case 202:
        // Example: a 400-byte 202 record with byte 0 of 5 or more and bit 2 of byte 30 set has
        // block 105, so bytes 288..295 are hidden. With byte 0 below 5, block is 80 and bytes
        // 263..270 are hidden.
        if (len >= 375) {
          long block = -1;
          if (p[0] < 5) block = 80;
          else if (len > 30 && (p[30] & 4)) block = len - 295;
          if (block >= 0) maskRange(copy, block + 183, 8, 'X');
        }
        break;
      default:
        break;
    }
  }
  // Messages of up to 80 bytes are dumped with mode 0, untranslated, and skip the CONN check.
  if (len <= 80) {
    dumpBlock(hdl, title, copy.data(), data, length, 0, writeFlag, 0);
    return;
  }
  // The payload starts after the 80-byte header when there is one. A CONN record there has its
  // field at payload + 27.
  long payload = headerFlag ? 80 : 0;
  if (startsWithConn(p + payload, len - payload)) maskRange(copy, payload + 27, 8, connMaskChar(mode));
  // Translation starts at the payload, so header bytes print as they are.
  dumpBlock(hdl, title, copy.data(), data, length, mode, writeFlag, headerFlag ? 80 : 0);
}

void DpTrcMsgDump(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode,
                  int writeFlag) {
  DpTrcMsgDumpI(hdl, title, data, length, mode, writeFlag, 1);
}

void DpTrcMsgDumpTitled(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode) {
  DpTrcMsgDumpI(hdl, title, data, length, mode, 1, 1);
}

// TrcDumpRunStart is left as it is because it is always set before a run can mask.
void trcResetDumpForTest(void) {
  TrcDumpMaskSid = true;
  TrcDumpMasking = false;
  TrcDumpRunEnd = -1;
}

// Restores the state of all four trace parts, writers, files, components and dumps, for the next
// test.
void DpTrcResetForTest(void) {
  trcResetWritersForTest();
  trcResetFilesForTest();
  trcResetCompsForTest();
  trcResetDumpForTest();
}
