// Single-byte code pages: 7-bit ASCII and EBCDIC (code page 500, with its control
// characters shown as blanks), and copies of 16-bit text into blank-padded fields.
//
// 7 bits: a unit below 0x80 maps to the byte of the same value and back; a unit
// from 0x80 on is not representable and becomes '#' (or the caller's
// replacement, or the conversion stops), as each function says.
#include <atomic>
#include <cstring>

#include "text/codepage.h"
#include "text/u16.h"

namespace {

// EBCDIC byte -> UTF-16. Bytes whose character is a C1 control, U+001D..U+001F
// or the soft hyphen show as blanks; only byte 0x00 maps to 0.
constexpr ORV_UTF16 kEbcdicToU16[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0020, 0x0009, 0x0020, 0x007F,
    0x0020, 0x0020, 0x0020, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0020, 0x0020, 0x0008, 0x0020,
    0x0018, 0x0019, 0x0020, 0x0020, 0x001C, 0x0020, 0x0020, 0x0020,
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x000A, 0x0017, 0x001B,
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0005, 0x0006, 0x0007,
    0x0020, 0x0020, 0x0016, 0x0020, 0x0020, 0x0020, 0x0020, 0x0004,
    0x0020, 0x0020, 0x0020, 0x0020, 0x0014, 0x0015, 0x0020, 0x001A,
    0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
    0x00E7, 0x00F1, 0x005B, 0x002E, 0x003C, 0x0028, 0x002B, 0x0021,
    0x0026, 0x00E9, 0x00EA, 0x00EB, 0x00E8, 0x00ED, 0x00EE, 0x00EF,
    0x00EC, 0x00DF, 0x005D, 0x0024, 0x002A, 0x0029, 0x003B, 0x005E,
    0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5,
    0x00C7, 0x00D1, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E, 0x003F,
    0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
    0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022,
    0x00D8, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
    0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
    0x0071, 0x0072, 0x00AA, 0x00BA, 0x00E6, 0x00B8, 0x00C6, 0x00A4,
    0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
    0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x00DD, 0x00DE, 0x00AE,
    0x00A2, 0x00A3, 0x00A5, 0x00B7, 0x00A9, 0x00A7, 0x00B6, 0x00BC,
    0x00BD, 0x00BE, 0x00AC, 0x007C, 0x00AF, 0x00A8, 0x00B4, 0x00D7,
    0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x0020, 0x00F4, 0x00F6, 0x00F2, 0x00F3, 0x00F5,
    0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
    0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF,
    0x005C, 0x00F7, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058,
    0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x00B3, 0x00DB, 0x00DC, 0x00D9, 0x00DA, 0x0020,
};

// UTF-16 units 0..255 -> EBCDIC. The units that the table above never produces
// map to the EBCDIC blank 0x40.
constexpr ORV_RAW kU16ToEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F,
    0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26,
    0x18, 0x19, 0x3F, 0x27, 0x1C, 0x40, 0x40, 0x40,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D,
    0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
    0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
    0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
    0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
    0xA7, 0xA8, 0xA9, 0xC0, 0xBB, 0xD0, 0xA1, 0x07,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x41, 0xAA, 0xB0, 0xB1, 0x9F, 0xB2, 0x6A, 0xB5,
    0xBD, 0xB4, 0x9A, 0x8A, 0xBA, 0x40, 0xAF, 0xBC,
    0x90, 0x8F, 0xEA, 0xFA, 0xBE, 0xA0, 0xB6, 0xB3,
    0x9D, 0xDA, 0x9B, 0x8B, 0xB7, 0xB8, 0xB9, 0xAB,
    0x64, 0x65, 0x62, 0x66, 0x63, 0x67, 0x9E, 0x68,
    0x74, 0x71, 0x72, 0x73, 0x78, 0x75, 0x76, 0x77,
    0xAC, 0x69, 0xED, 0xEE, 0xEB, 0xEF, 0xEC, 0xBF,
    0x80, 0xFD, 0xFE, 0xFB, 0xFC, 0xAD, 0xAE, 0x59,
    0x44, 0x45, 0x42, 0x46, 0x43, 0x47, 0x9C, 0x48,
    0x54, 0x51, 0x52, 0x53, 0x58, 0x55, 0x56, 0x57,
    0x8C, 0x49, 0xCD, 0xCE, 0xCB, 0xCF, 0xCC, 0xE1,
    0x70, 0xDD, 0xDE, 0xDB, 0xDC, 0x8D, 0x8E, 0xDF,
};

// Stands in for every UTF-16 unit from 0x80 on in the 7-bit conversions, and for every replacement
// unit that is not itself 7-bit.
constexpr char kHash = '#';
constexpr ORV_RAW kEbcdicHash = 0x7B;  // '#' in the EBCDIC page

// Only the single-character conversions add to these counters; no whole-text or in-place
// conversion does. Relaxed ordering is enough because each counter is read on its own and orders
// no other data.
std::atomic<uint32_t> g_a7Repl{0};
std::atomic<uint32_t> g_ebcdicRepl{0};

// Does not count, unlike RscpU16CharToA7.
char narrow(ORV_UTF16 u) { return u < 0x80 ? static_cast<char>(u) : kHash; }
char narrowRepl(ORV_UTF16 u, ORV_UTF16 repl) {
  if (u < 0x80) return static_cast<char>(u);
  // A replacement that is not 7-bit falls back to '#': with repl 0x00E9, the unit 0x20AC becomes
  // '#'.
  return repl < 0x80 ? static_cast<char>(repl) : kHash;
}
// Units above 0xFF have no table entry: 0x20AC gives kEbcdicHash.
ORV_RAW toEbcdic(ORV_UTF16 u) { return u <= 0xFF ? kU16ToEbcdic[u] : kEbcdicHash; }

}  // namespace

// ---- 7-bit ----------------------------------------------------------------------------

void RscpA7ToU16Z(ORV_UTF16* dst, const char* src) {
  size_t i = 0;
  // The do-while stores the terminator before testing it, so an empty text still gets its 0 unit.
  // Bytes are widened through ORV_RAW with no 0x80 check.
  do dst[i] = static_cast<ORV_RAW>(src[i]);
  while (src[i++] != 0);
}
void RscpA7ToU16Copy(ORV_UTF16* dst, const char* src) { RscpA7ToU16Z(dst, src); }

void RscpA7ToU16N(ORV_UTF16* dst, const char* src, int n) {
  // Stops at n and writes no terminator; an n of 0 or less writes nothing.
  for (int i = 0; i < n; ++i) dst[i] = static_cast<ORV_RAW>(src[i]);
}
void RscpA7ToU16N2(ORV_UTF16* dst, const char* src, int n) { RscpA7ToU16N(dst, src, n); }

size_t RscpA7ToU16Cut(ORV_UTF16* dst, size_t units, const char* src) {
  // With no room even for the terminator, dst is left untouched.
  if (units == 0) return 0;
  size_t i = 0;
  // The test i + 1 < units keeps one unit for the terminator: with units 4 and "hello", this
  // stores "hel", puts 0 in dst[3] and returns 3.
  for (; i + 1 < units && src[i] != 0; ++i) dst[i] = static_cast<ORV_RAW>(src[i]);
  dst[i] = 0;
  return i;
}

ORV_UTF16* RscpA7ToU16(const char* src) {
  size_t len = std::strlen(src);
  // Asks for len units plus the terminator at two bytes each, so "abc" takes 8 bytes. The buffer
  // belongs to the scratch ring.
  ORV_UTF16* buf = static_cast<ORV_UTF16*>(RscpTmpBuf(static_cast<int>(2 * len + 2)));
  RscpA7ToU16Z(buf, src);
  return buf;
}

ORV_UTF16* RscpA7ToU16NTmp(const char* src, int n) {
  // Asks for exactly 2n bytes because no terminator is written; for n of 0 or less it asks for 0
  // bytes.
  ORV_UTF16* buf = static_cast<ORV_UTF16*>(RscpTmpBuf(n > 0 ? 2 * n : 0));
  RscpA7ToU16N(buf, src, n);
  return buf;
}

void RscpU16ToA7Z(char* dst, const ORV_UTF16* src) {
  size_t i = 0;
  // narrow(0) is 0, so the terminator comes through unchanged.
  do dst[i] = narrow(src[i]);
  while (src[i++] != 0);
}

void RscpU16NToA7(char* dst, const ORV_UTF16* src, int n) {
  for (int i = 0; i < n; ++i) dst[i] = narrow(src[i]);
}

void RscpU16ToA7Repl(char* dst, const ORV_UTF16* src, ORV_UTF16 repl) {
  size_t i = 0;
  do dst[i] = narrowRepl(src[i], repl);
  while (src[i++] != 0);
}

void RscpU16NToA7Repl(char* dst, const ORV_UTF16* src, int n, ORV_UTF16 repl) {
  for (int i = 0; i < n; ++i) dst[i] = narrowRepl(src[i], repl);
}

void RscpU16NToA7Hash(char* dst, const ORV_UTF16* src, int n) { RscpU16NToA7(dst, src, n); }

int RscpU16ToA7Exact(char* dst, const ORV_UTF16* src) {
  for (size_t i = 0;; ++i) {
    if (src[i] >= 0x80) {
      dst[i] = 0;
      return 1;
    }
    dst[i] = static_cast<char>(src[i]);
    // Returns only after the terminator has been copied.
    if (src[i] == 0) return 0;
  }
}

int RscpU16NToA7Exact(char* dst, const ORV_UTF16* src, int n) {
  for (int i = 0; i < n; ++i) {
    // On failure the bytes from i on stay unwritten and there is no terminator; the caller has
    // only the return value to go by.
    if (src[i] >= 0x80) return 1;
    dst[i] = static_cast<char>(src[i]);
  }
  return 0;
}

char* RscpU16ToA7(const ORV_UTF16* src) {
  size_t len = strlenU16(src);
  // Sized as len bytes plus one for the terminator.
  char* buf = static_cast<char*>(RscpTmpBuf(static_cast<int>(len + 1)));
  RscpU16ToA7Z(buf, src);
  return buf;
}

char* RscpU16NToA7Tmp(const ORV_UTF16* src, int n) {
  // Exactly n bytes, with no terminator.
  char* buf = static_cast<char*>(RscpTmpBuf(n > 0 ? n : 0));
  RscpU16NToA7(buf, src, n);
  return buf;
}

// A null text gives null and takes no scratch buffer.
char* UcsToA7sVola(const ORV_UTF16* src) { return src != nullptr ? RscpU16ToA7(src) : nullptr; }

ORV_UTF16* A7sToUcsVola(const char* src) {
  if (src == nullptr) return nullptr;
  // RscpA7ToU16 widens every byte unchanged; the loop below then overwrites each unit from 0x80 on
  // with '#' and stops at the terminator.
  ORV_UTF16* buf = RscpA7ToU16(src);
  for (ORV_UTF16* u = buf; *u != 0; ++u)
    if (*u >= 0x80) *u = u'#';
  return buf;
}

char RscpU16CharToA7(ORV_UTF16 u) {
  if (u < 0x80) return static_cast<char>(u);
  // Counts each unit replaced here.
  g_a7Repl.fetch_add(1, std::memory_order_relaxed);
  return kHash;
}

char RscpByteToA7(char b) {
  if (static_cast<ORV_RAW>(b) < 0x80) return b;
  g_a7Repl.fetch_add(1, std::memory_order_relaxed);
  return kHash;
}

// The same mapping as RscpU16CharToA7, but uncounted.
char RscpU16CharToA7Plain(ORV_UTF16 u) { return narrow(u); }

uint32_t RscpA7ReplCount() { return g_a7Repl.load(std::memory_order_relaxed); }
void RscpA7ReplReset() { g_a7Repl.store(0, std::memory_order_relaxed); }

// ---- EBCDIC ----------------------------------------------------------------------------

ORV_UTF16 RscpEbcdicCharToU16(ORV_RAW b) { return kEbcdicToU16[b]; }
// False only for a byte whose entry is 0. A control shown as a blank still counts as defined.
bool RscpEbcdicCharDefined(ORV_RAW b) { return kEbcdicToU16[b] != 0; }

// The two single-character conversions count their replacements, as the 7-bit
// single-character forms do.
ORV_RAW RscpU16CharToEbcdic(ORV_UTF16 u) {
  // Counts only the units above 0xFF, which toEbcdic replaces with kEbcdicHash.
  if (u > 0xFF) g_ebcdicRepl.fetch_add(1, std::memory_order_relaxed);
  return toEbcdic(u);
}
// Every byte has a table entry, so nothing is replaced or counted here.
ORV_RAW RscpLatin1CharToEbcdic(ORV_RAW b) { return kU16ToEbcdic[b]; }
ORV_RAW RscpA7CharToEbcdic(ORV_RAW b) {
  // Bytes from 0x80 on are refused even though the table has entries for them.
  if (b < 0x80) return kU16ToEbcdic[b];
  g_ebcdicRepl.fetch_add(1, std::memory_order_relaxed);
  return kEbcdicHash;
}
ORV_RAW RscpEbcdicCharToA7(ORV_RAW b) {
  // Makes two steps: the EBCDIC byte to UTF-16, then any unit from 0x80 on to '#'. Nothing is
  // counted.
  ORV_UTF16 u = kEbcdicToU16[b];
  return u < 0x80 ? static_cast<ORV_RAW>(u) : static_cast<ORV_RAW>(kHash);
}

void RscpEbcdicToU16Z(ORV_UTF16* dst, const ORV_RAW* src) {
  size_t i = 0;
  // The 0 byte maps to the 0 unit, so the terminator is converted before the loop ends.
  do dst[i] = kEbcdicToU16[src[i]];
  while (src[i++] != 0);
}

void RscpEbcdicToU16N(ORV_UTF16* dst, const ORV_RAW* src, int n) {
  for (int i = 0; i < n; ++i) dst[i] = kEbcdicToU16[src[i]];
}

int RscpU16ToEbcdicExact(ORV_RAW* dst, const ORV_UTF16* src) {
  for (size_t i = 0;; ++i) {
    // The check comes before the store. A unit above 0xFF ends the text with a 0 byte in its place
    // and returns 1.
    if (src[i] > 0xFF) {
      dst[i] = 0;
      return 1;
    }
    // Entry 0 of the table is 0x00, so the terminator copies through as 0.
    dst[i] = kU16ToEbcdic[src[i]];
    if (src[i] == 0) return 0;
  }
}

int RscpU16NToEbcdicExact(ORV_RAW* dst, const ORV_UTF16* src, int n) {
  for (int i = 0; i < n; ++i) {
    // As in the 7-bit form, a failure leaves the rest of dst unwritten and unterminated.
    if (src[i] > 0xFF) return 1;
    dst[i] = kU16ToEbcdic[src[i]];
  }
  return 0;
}

void RscpU16ToEbcdicRepl(ORV_RAW* dst, const ORV_UTF16* src, ORV_UTF16 repl) {
  // The replacement is converted once, before the loop. A replacement above 0xFF becomes
  // kEbcdicHash, and one from 0 to 0xFF goes through the table.
  ORV_RAW r = toEbcdic(repl);
  size_t i = 0;
  do dst[i] = src[i] <= 0xFF ? kU16ToEbcdic[src[i]] : r;
  while (src[i++] != 0);
}

void RscpU16NToEbcdicRepl(ORV_RAW* dst, const ORV_UTF16* src, int n, ORV_UTF16 repl) {
  ORV_RAW r = toEbcdic(repl);
  // Replacements here are not counted.
  for (int i = 0; i < n; ++i) dst[i] = src[i] <= 0xFF ? kU16ToEbcdic[src[i]] : r;
}

void RscpU16NToEbcdic(ORV_RAW* dst, const ORV_UTF16* src, int n) {
  // Each unit above 0xFF becomes kEbcdicHash, and none is counted.
  for (int i = 0; i < n; ++i) dst[i] = toEbcdic(src[i]);
}

void RscpA7ToEbcdicInPlace(ORV_RAW* buf, int n) {
  // Bytes from 0x80 on become kEbcdicHash uncounted, so the result holds only table entries of
  // 7-bit units or kEbcdicHash.
  for (int i = 0; i < n; ++i) buf[i] = buf[i] < 0x80 ? kU16ToEbcdic[buf[i]] : kEbcdicHash;
}

void RscpEbcdicToA7InPlace(ORV_RAW* buf, int n) {
  // Every result is below 0x80 or is '#'.
  for (int i = 0; i < n; ++i) buf[i] = RscpEbcdicCharToA7(buf[i]);
}

uint32_t RscpEbcdicReplCount() { return g_ebcdicRepl.load(std::memory_order_relaxed); }
void RscpEbcdicReplReset() { g_ebcdicRepl.store(0, std::memory_order_relaxed); }

// ---- blank-padded fields ----------------------------------------------------------------

void RscpCpyBlankU16(ORV_UTF16* field, const ORV_UTF16* src, int n) {
  int i = 0;
  // A null source skips the copy, so the whole field is blanked. Otherwise the copy stops at a 0
  // unit or at n: with n 5 and "ab", the field becomes "ab" and three blanks.
  if (src != nullptr)
    for (; i < n && src[i] != 0; ++i) field[i] = src[i];
  for (; i < n; ++i) field[i] = u' ';
}

void RscpCpyLenBlankU16(ORV_UTF16* field, int n, const ORV_UTF16* src, int srcLen) {
  if (src == nullptr) {
    // A null source with srcLen 0 leaves the field as it was, while a null source with any other
    // srcLen blanks all n units.
    if (srcLen != 0)
      for (int i = 0; i < n; ++i) field[i] = u' ';
    return;
  }
  int i = 0;
  // Copies by count, not by terminator, so 0 units inside src are kept. With n 3 and srcLen 5,
  // only the first 3 units fit.
  for (; i < n && i < srcLen; ++i) field[i] = src[i];
  // Pads a source shorter than the field with blanks; nothing is padded when srcLen reaches n.
  for (; i < n; ++i) field[i] = u' ';
}
