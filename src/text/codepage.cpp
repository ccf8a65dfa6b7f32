// UTF-16 / UTF-8 / UCS-4 converters, their pointer-pair and buffer wrappers, the
// scratch-buffer ring, byte-order swaps and the UTF-16 code-page check.
//
// Errors go through the one error callback slot (an atomic pointer) with the
// module's identification text, a message number and a message text; the
// callback's answer is the converter's result.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "text/codepage.h"
#include "text/u16.h"
#include "text/u16char.h"
#include "text/u16utf.h"
#include "text/u16wrap.h"

namespace {

// The identification text sent with every error. report passes its 16-bit form starting at the
// fifth unit, which skips the four-character prefix.
const char kModuleId[] = "@(#)codepage.cpp  UTF-16 / UTF-8 / UCS-4 code-page converters";

// The 16-bit identification text, made on the first error and kept for the process.
const ORV_UTF16* moduleId() {
  // The function-local static is built once, on the first call, under the language's guarded
  // initialization. Only report calls this, so the conversion happens only when a first error is
  // reported.
  static const ORV_UTF16* id = ConvertSCCSID_w(kModuleId);
  return id;
}

// The one callback slot. report loads it with acquire ordering, which pairs with the release store
// in RscpSetErrCb, so a newly installed callback is seen in full. It starts at the default, which
// answers the code unchanged.
std::atomic<RscpErrCb> g_errCb{RscpDefaultErrCb};

// Message texts as 16-bit literals, so that an error needs no conversion.
constexpr const ORV_UTF16* kDestOverflow = u"dest buffer overflow";
constexpr const ORV_UTF16* kHalfAtEnd = u"Half surrogate at end";
constexpr const ORV_UTF16* kHalfMiddle = u"Half surrogate in middle";
constexpr const ORV_UTF16* kHalfLowMiddle = u"Half low surrogate in middle";
constexpr const ORV_UTF16* kControl = u"control code not allowed";
constexpr const ORV_UTF16* kIllegalStart = u"illegal start byte";
constexpr const ORV_UTF16* kExhaustedChar = u"source exhausted within a char";
constexpr const ORV_UTF16* kExhausted = u"source exhausted";
constexpr const ORV_UTF16* kIllegalFollow = u"illegal follow-up byte";
constexpr const ORV_UTF16* kBeyondUtf32 = u"UTF-8 bejond UTF-32";
constexpr const ORV_UTF16* kUcs4Bits = u"UCS-4 has only 31 bits.";
constexpr const ORV_UTF16* kBeyondUcs4 = u"UTF-8 bejond UCS-4";

// Hands one error to the callback and answers its code.
uint32_t report(uint32_t rc, int msgNo, int line, const ORV_UTF16* text) {
  const ORV_UTF16* id = moduleId();
  RscpErrCb cb = g_errCb.load(std::memory_order_acquire);
  // The callback gets the result code, the message number, the source line and the text. Whatever
  // it returns becomes the converter's result, so a callback that answers 0 reports success even
  // though the converter has already stopped.
  return cb(rc, 79, -1, id + 4, msgNo, line, text, 0, 0, 0, 0, 0);
}

// Trailing-byte count per lead byte.
constexpr uint8_t trailCount(ORV_RAW b) {
  // Bytes 0x80 to 0xBF are follow-up bytes and get 6, a count no lead byte gets. The decoders test
  // t == 6 to catch a follow-up byte standing where a lead belongs. For example, 0xE2 maps to 2
  // trailing bytes.
  return b < 0x80 ? 0 : b < 0xC0 ? 6 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
}
struct TrailTable {
  uint8_t v[256];
  // Filled at compile time from trailCount, so each byte's lookup in the decoders is one table
  // load.
  constexpr TrailTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = trailCount(static_cast<ORV_RAW>(i));
  }
};
constexpr TrailTable kTrail;
// Indexed by trailing count. The decoders sum bytes as value*64 + byte, and subtracting
// kOffsets[t] removes the marker bits. For example, C3 A9 sums to 0x3169, and minus 0x3080 leaves
// 0xE9.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};
constexpr ORV_UTF16 kReplacement = 0xFFFD;

bool isFollowByte(ORV_RAW b) { return (b & 0xC0) == 0x80; }
// Covers C0 controls, DEL and 0x80 to 0x9F. Only the NoCtrl modes reject these values.
bool isControl(uint32_t v) { return v < 0x20 || (v >= 0x7F && v <= 0x9F); }

// Strict rejects any unpaired surrogate. NoCtrl also rejects control values. Loose encodes a lone
// surrogate as it stands, except a high one in the last unit.
enum class U16Mode { Strict, NoCtrl, Loose };

uint32_t u16ToUtf8(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd, U16Mode mode) {
  const ORV_UTF16* s = *src;
  ORV_RAW* d = *dst;
  uint32_t rc = 0;
  while (s < srcEnd) {
    size_t units;
    // units comes back as the number of source units taken. A one-unit answer that is a high
    // surrogate is treated as unpaired by the branches below.
    uint32_t value = U16CharAt(s, size_t(srcEnd - s), &units);
    if (units == 1 && U16IsHighSurrogate(value)) {
      // A high surrogate in the last unit is reported as incomplete in every mode, with *src left
      // on it. A caller feeding chunks can therefore resume there once the low half arrives.
      if (s + 1 >= srcEnd) {
        rc = report(RSCP_SOURCE_INCOMPLETE, 12, __LINE__, kHalfAtEnd);
        break;
      }
      if (mode != U16Mode::Loose) {
        rc = report(RSCP_INVALID_INPUT, 14, __LINE__, kHalfMiddle);
        break;
      }
    } else if (U16IsLowSurrogate(value) && mode != U16Mode::Loose) {
      rc = report(RSCP_INVALID_INPUT, 15, __LINE__, kHalfLowMiddle);
      break;
    } else if (mode == U16Mode::NoCtrl && isControl(value)) {
      rc = report(RSCP_INVALID_INPUT, 16, __LINE__, kControl);
      break;
    }
    int n = Utf8CharBytes(value);
    // Room for the whole encoded character is checked before writing, so output is never cut
    // inside a character. On overflow, *src and *dst mark the first unconverted unit and the next
    // free byte, ready for a retry with more room.
    if (dstEnd - d < n) {
      rc = report(RSCP_DEST_TOO_SMALL, 13, __LINE__, kDestOverflow);
      break;
    }
    Utf8PutChar(value, reinterpret_cast<char*>(d));
    d += n;
    s += units;
  }
  *src = s;
  *dst = d;
  // Both pointers are written back on every exit, error or not, so the caller always sees how far
  // conversion got.
  return rc;
}

// UTF-8 to 32-bit values, the common body of the validating UTF-16 and UCS-4
// directions. Put stores one value and answers false when it has no room.
template <typename Unit, typename Put>
uint32_t utf8Decode(const ORV_RAW** src, const ORV_RAW* srcEnd, Unit** dst, Unit* dstEnd, const Unit* repl,
                    uint32_t* counter, uint32_t limit, const ORV_UTF16* beyondText, Put put) {
  const ORV_RAW* s = *src;
  Unit* d = *dst;
  uint32_t rc = 0;
  // Writes *repl for one bad sequence and counts it when counter is given. Its false answer cannot
  // arise where it is called, because each call comes right after the d >= dstEnd test at the top
  // of the loop.
  auto replace = [&]() -> bool {
    if (d >= dstEnd) return false;
    *d++ = *repl;
    if (counter != nullptr) ++*counter;
    return true;
  };
  while (s < srcEnd) {
    ORV_RAW lead = *s;
    int t = kTrail.v[lead];
    // Tested before anything else, so every single-unit write below has room. put needs its own
    // test only for a value that takes two units.
    if (d >= dstEnd) {
      rc = report(RSCP_DEST_TOO_SMALL, 6, __LINE__, kDestOverflow);
      break;
    }
    if (t == 6) {
      // A follow-up byte in lead position.
      if (repl == nullptr) {
        // Message 11 is used when six or fewer bytes remain, 10 otherwise. *src stays on the
        // offending byte.
        rc = report(RSCP_INVALID_INPUT, srcEnd - s <= 6 ? 11 : 10, __LINE__, kIllegalStart);
        break;
      }
      replace();
      ++s;
      continue;
    }
    // The whole sequence must be present. With t = 2 and two bytes left, srcEnd - s is 2, which is
    // <= 2, so it stops as incomplete with *src on the lead byte, where a chunked caller can
    // resume.
    if (srcEnd - s <= t) {
      rc = report(RSCP_SOURCE_INCOMPLETE, 7, __LINE__, kExhaustedChar);
      break;
    }
    if (t == 0) {
      *d++ = static_cast<Unit>(lead);
      ++s;
      continue;
    }
    uint32_t value = lead;
    bool followOk = true;
    // Every trailing byte is summed even after a bad one; the flag only records the failure.
    // Nothing past srcEnd is read, since the length was checked above.
    for (int i = 1; i <= t; ++i) {
      followOk = followOk && isFollowByte(s[i]);
      value = value * 64 + s[i];
    }
    // On a bad follow-up byte only the lead is consumed, so the byte that broke the sequence is
    // read again as a possible lead.
    if (!followOk) {
      if (repl == nullptr) {
        rc = report(RSCP_INVALID_INPUT, 8, __LINE__, kIllegalFollow);
        break;
      }
      replace();
      ++s;  // read on from the byte after the lead byte
      continue;
    }
    value -= kOffsets[t];
    // limit is 0x10FFFF for UTF-16 and 0x7FFFFFFF for UCS-4. With a replacement given, the whole
    // sequence is skipped and one replacement is written.
    if (value > limit) {
      if (repl == nullptr) {
        s += t;  // left at the last byte of the sequence
        rc = report(RSCP_INVALID_INPUT, 12, __LINE__, beyondText);
        break;
      }
      replace();
      s += t + 1;
      continue;
    }
    // For UTF-16 this fails only when a value needs a surrogate pair and one unit is left. *src
    // then stays on the lead byte.
    if (!put(d, dstEnd, value)) {
      rc = report(RSCP_DEST_TOO_SMALL, 9, __LINE__, kDestOverflow);
      break;
    }
    s += t + 1;
  }
  *src = s;
  *dst = d;
  return rc;
}

// Values below 0x10000 are stored without an end test, relying on the caller's d >= dstEnd check.
// Larger values need two units, and d advances by U16PutChar's count.
bool putU16(ORV_UTF16*& d, ORV_UTF16* end, uint32_t value) {
  if (value < 0x10000) {
    *d++ = static_cast<ORV_UTF16>(value);
    return true;
  }
  if (end - d < 2) return false;
  d += U16PutChar(value, d);
  return true;
}

// Never fails. The end is not needed because the caller has already checked that one unit is free.
bool putU32(uint32_t*& d, uint32_t*, uint32_t value) {
  *d++ = value;
  return true;
}

// UTF-8 summed by the lead byte's count, follow-up bytes untested.
template <typename Unit, typename Put>
uint32_t utf8DecodeFast(const ORV_RAW** src, const ORV_RAW* srcEnd, Unit** dst, Unit* dstEnd, Put put) {
  const ORV_RAW* s = *src;
  Unit* d = *dst;
  uint32_t rc = 0;
  // Does no follow-up byte test, no replacement and no limit check. A malformed sequence gives
  // whatever the sum yields; only a UTF-16 value above 0x10FFFF is mapped to U+FFFD, by
  // putU16Fast.
  while (s < srcEnd) {
    int t = kTrail.v[*s];
    if (t == 6) t = 0;  // a stray follow-up byte stands for itself
    if (srcEnd - s <= t) {
      rc = report(RSCP_SOURCE_INCOMPLETE, 7, __LINE__, kExhausted);
      break;
    }
    if (d >= dstEnd) {
      rc = report(RSCP_DEST_TOO_SMALL, 6, __LINE__, kDestOverflow);
      break;
    }
    uint32_t value = 0;
    // For example, a lead 0xE2 with two follow-up bytes sums all three bytes, and then kOffsets[2]
    // is subtracted.
    for (int i = 0; i <= t; ++i) value = value * 64 + s[i];
    value -= kOffsets[t];
    if (!put(d, dstEnd, value)) {
      rc = report(RSCP_DEST_TOO_SMALL, 9, __LINE__, kDestOverflow);
      break;
    }
    s += t + 1;
  }
  *src = s;
  *dst = d;
  return rc;
}

bool putU16Fast(ORV_UTF16*& d, ORV_UTF16* end, uint32_t value) {
  // An out-of-range value is replaced rather than reported, so this direction never fails on
  // content.
  if (value > 0x10FFFF) value = kReplacement;
  return putU16(d, end, value);
}

// Strict rejects values above 31 bits. NoCtrl also rejects controls. Loose writes U+FFFD in place
// of values above 31 bits.
enum class Ucs4Mode { Strict, NoCtrl, Loose };

uint32_t ucs4ToUtf8(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd, Ucs4Mode mode) {
  const uint32_t* s = *src;
  ORV_RAW* d = *dst;
  uint32_t rc = 0;
  while (s < srcEnd) {
    uint32_t value = *s;
    if (value > 0x7FFFFFFF) {
      if (mode != Ucs4Mode::Loose) {
        rc = report(RSCP_INVALID_INPUT, 17, __LINE__, kUcs4Bits);
        break;
      }
      value = kReplacement;
    } else if (mode == Ucs4Mode::NoCtrl && isControl(value)) {
      rc = report(RSCP_INVALID_INPUT, 16, __LINE__, kControl);
      break;
    }
    int n = Utf8CharBytes(value);
    if (dstEnd - d < n) {
      rc = report(RSCP_DEST_TOO_SMALL, 13, __LINE__, kDestOverflow);
      break;
    }
    Utf8PutChar(value, reinterpret_cast<char*>(d));
    d += n;
    ++s;
  }
  *src = s;
  *dst = d;
  return rc;
}

bool isDigit(ORV_UTF16 u) { return u >= u'0' && u <= u'9'; }
ORV_UTF16 swapUnit(ORV_UTF16 u) { return static_cast<ORV_UTF16>((u << 8) | (u >> 8)); }

}  // namespace

// ---- names, callback --------------------------------------------------------------------

const char* RscpRcName(uint32_t rc) {
  // The cases are generated from RSCP_RC_LIST, one per entry; any other code answers "(none)".
  switch (rc) {
    case RSCP_OK: return "RSCP_OK";
#define RSCP_RC_CASE(name, value, text) case value: return #name;
    RSCP_RC_LIST(RSCP_RC_CASE)
#undef RSCP_RC_CASE
    default: return "(none)";
  }
}

uint32_t RscpDefaultErrCb(uint32_t rc, uint16_t, int32_t, const ORV_UTF16*, int, int, const ORV_UTF16*, intptr_t,
                          intptr_t, intptr_t, intptr_t, intptr_t) {
  // Ignores everything but the code and answers it, so by default a converter returns its own
  // error code.
  return rc;
}

RscpErrCb RscpSetErrCb(RscpErrCb cb) {
  // A null callback restores the default. The answer is the callback now installed, not the
  // previous one, so a caller cannot restore an earlier callback from it.
  if (cb == nullptr) cb = RscpDefaultErrCb;
  g_errCb.store(cb, std::memory_order_release);
  return cb;
}

// ---- converters ----------------------------------------------------------------------

uint32_t RscpU16ToUtf8Conv(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return u16ToUtf8(src, srcEnd, dst, dstEnd, U16Mode::Strict);
}
uint32_t RscpU16ToUtf8ConvNoCtrl(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return u16ToUtf8(src, srcEnd, dst, dstEnd, U16Mode::NoCtrl);
}
uint32_t RscpU16ToUtf8ConvLoose(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return u16ToUtf8(src, srcEnd, dst, dstEnd, U16Mode::Loose);
}

uint32_t RscpUtf8ToU16Conv(const ORV_RAW** src, const ORV_RAW* srcEnd, ORV_UTF16** dst, ORV_UTF16* dstEnd,
                           const ORV_UTF16* replacement, uint32_t* counter) {
  // A null replacement makes every malformed sequence an error. Otherwise each one is replaced
  // and, when counter is given, counted.
  return utf8Decode<ORV_UTF16>(src, srcEnd, dst, dstEnd, replacement, counter, 0x10FFFF, kBeyondUtf32, putU16);
}
uint32_t RscpUtf8ToU16ConvFast(const ORV_RAW** src, const ORV_RAW* srcEnd, ORV_UTF16** dst, ORV_UTF16* dstEnd) {
  return utf8DecodeFast<ORV_UTF16>(src, srcEnd, dst, dstEnd, putU16Fast);
}
uint32_t RscpUcs4ToUtf8Conv(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return ucs4ToUtf8(src, srcEnd, dst, dstEnd, Ucs4Mode::Strict);
}
uint32_t RscpUcs4ToUtf8ConvNoCtrl(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return ucs4ToUtf8(src, srcEnd, dst, dstEnd, Ucs4Mode::NoCtrl);
}
uint32_t RscpUcs4ToUtf8ConvLoose(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd) {
  return ucs4ToUtf8(src, srcEnd, dst, dstEnd, Ucs4Mode::Loose);
}
uint32_t RscpUtf8ToUcs4ConvFast(const ORV_RAW** src, const ORV_RAW* srcEnd, uint32_t** dst, uint32_t* dstEnd) {
  return utf8DecodeFast<uint32_t>(src, srcEnd, dst, dstEnd, putU32);
}
uint32_t RscpUtf8ToUcs4Conv(const ORV_RAW** src, const ORV_RAW* srcEnd, uint32_t** dst, uint32_t* dstEnd,
                            const uint32_t* replacement, uint32_t* counter) {
  return utf8Decode<uint32_t>(src, srcEnd, dst, dstEnd, replacement, counter, 0x7FFFFFFF, kBeyondUcs4, putU32);
}

uint32_t RscpU16CopyChecked(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_UTF16** dst, ORV_UTF16* dstEnd) {
  const ORV_UTF16* s = *src;
  ORV_UTF16* d = *dst;
  uint32_t rc = 0;
  // Copies surrogate pairs intact and writes '#' for an unpaired surrogate, then carries on. rc
  // holds the callback's answer for the last bad unit, so a bad unit does not stop the copy.
  while (s < srcEnd) {
    ORV_UTF16 u = *s;
    bool high = u >= 0xD800 && u <= 0xDBFF;
    bool pair = high && s + 1 < srcEnd && s[1] >= 0xDC00 && s[1] <= 0xDFFF;
    int need = pair ? 2 : 1;
    if (dstEnd - d < need) {
      rc = report(RSCP_DEST_TOO_SMALL, 8, __LINE__, kDestOverflow);
      break;
    }
    if (pair) {
      *d++ = s[0];
      *d++ = s[1];
      s += 2;
      continue;
    }
    if (high) {
      // A high surrogate in the last unit counts as incomplete source; elsewhere it is invalid
      // input. Both cases write '#'.
      rc = s + 1 >= srcEnd ? report(RSCP_SOURCE_INCOMPLETE, 6, __LINE__, kHalfAtEnd)
                           : report(RSCP_INVALID_INPUT, 5, __LINE__, kHalfMiddle);
      u = u'#';
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      rc = report(RSCP_INVALID_INPUT, 7, __LINE__, kHalfLowMiddle);
      u = u'#';
    }
    *d++ = u;
    ++s;
  }
  *src = s;
  *dst = d;
  return rc;
}

// ---- pointer-pair entries --------------------------------------------------------------

uint32_t RscpUtf8ToU16Range(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  // The pointer-pair entries take dst first, and some take an ignored context. Each one here
  // except RscpUtf8ToU16Strict replaces bad UTF-8 with U+FFFD; Strict stops at it.
  return RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
uint32_t RscpUtf8ToU16Lenient(void*, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  return RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
uint32_t RscpU16ToUtf8Range(void*, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  return RscpU16ToUtf8Conv(src, srcEnd, dst, dstEnd);
}
uint32_t RscpUtf8ToU16Repl(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  return RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
uint32_t RscpUtf8ToU16Strict(void*, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  return RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, nullptr, nullptr);
}
uint32_t RscpUtf8ToU16Step(void*, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  return RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
uint32_t RscpU16ToUtf8Step(ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  return RscpU16ToUtf8Conv(src, srcEnd, dst, dstEnd);
}
uint32_t RscpU16ToUtf8Step2(void*, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  return RscpU16ToUtf8Conv(src, srcEnd, dst, dstEnd);
}
uint32_t RscpU16ToUtf8Step3(void*, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  return RscpU16ToUtf8Conv(src, srcEnd, dst, dstEnd);
}

uint32_t RscpUtf8ToU16Pad(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd) {
  uint32_t rc = RscpUtf8ToU16Conv(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
  // Fills the remaining room with spaces and sets *dst to the end even after an error, so the
  // caller always gets a full-width field. *src still shows where conversion stopped.
  for (ORV_UTF16* d = *dst; d < dstEnd; ++d) *d = u' ';
  *dst = dstEnd;
  return rc;
}

uint32_t RscpU16ToUtf8Pad(ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  uint32_t rc = RscpU16ToUtf8Conv(src, srcEnd, dst, dstEnd);
  for (ORV_RAW* d = *dst; d < dstEnd; ++d) *d = ' ';
  *dst = dstEnd;
  return rc;
}

uint32_t RscpU16CopyStep(void*, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  ptrdiff_t room = dstEnd - *dst;
  ptrdiff_t left = srcEnd - *src;
  // Copies as much as fits without looking at surrogates. With room 3 and 5 units left, 3 are
  // copied and both pointers advance by 3. The shortfall answers RSCP_DEST_TOO_SMALL without
  // calling the error callback.
  ptrdiff_t n = room < left ? room : left;
  if (n > 0) std::memcpy(*dst, *src, static_cast<size_t>(n) * sizeof(ORV_UTF16));
  *dst += n;
  *src += n;
  return left > room ? RSCP_DEST_TOO_SMALL : RSCP_OK;
}

uint32_t RscpU16CheckStep(void*, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd) {
  return RscpU16CopyChecked(src, srcEnd, dst, dstEnd);
}

uint32_t RscpConvStateInit(uint32_t* state) {
  // A state pointer not aligned to four bytes answers 3 and is left untouched.
  if (reinterpret_cast<uintptr_t>(state) % 4 != 0) return 3;
  *state = 0;
  return 0;
}

uint32_t RscpConvNop(void*) { return 0; }

// ---- buffer wrappers -------------------------------------------------------------------

uint32_t RscpU16ToUtf8Z(char* dst, int size, int* lenOut, const ORV_UTF16* src) {
  // One byte is always kept for the terminator, which is written even after an error. With size 5,
  // at most four bytes of text fit. A character needing three bytes after two bytes of text is
  // left out, and the result is the callback's answer to the overflow.
  if (size < 1) {
    if (lenOut != nullptr) *lenOut = 0;
    return RSCP_DEST_TOO_SMALL;
  }
  ORV_RAW* d = reinterpret_cast<ORV_RAW*>(dst);
  ORV_RAW* start = d;
  const ORV_UTF16* s = src;
  uint32_t rc = RscpU16ToUtf8Conv(&s, src + strlenU16(src), &d, start + size - 1);
  *d = 0;
  if (lenOut != nullptr) *lenOut = static_cast<int>(d - start);
  return rc;
}
uint32_t RscpU16ToUtf8Buf(char* dst, int size, int* lenOut, const ORV_UTF16* src) {
  return RscpU16ToUtf8Z(dst, size, lenOut, src);
}

uint32_t RscpU16ToUtf8ZTmp(char* dst, int size, int* lenOut, const ORV_UTF16* src) {
  int len = 0;
  if (size < 1) return RscpU16ToUtf8Z(dst, size, lenOut, src);
  // Converts into a scratch buffer of the same size and then copies text and terminator, len + 1
  // bytes at most size. dst is written only after src has been read in full.
  char* tmp = static_cast<char*>(RscpTmpBuf(size));
  uint32_t rc = RscpU16ToUtf8Z(tmp, size, &len, src);
  std::memcpy(dst, tmp, static_cast<size_t>(len) + 1);
  if (lenOut != nullptr) *lenOut = len;
  return rc;
}
uint32_t RscpU16ToUtf8BufTmp(char* dst, int size, int* lenOut, const ORV_UTF16* src) {
  return RscpU16ToUtf8ZTmp(dst, size, lenOut, src);
}

uint32_t RscpU16NToUtf8Buf(char* dst, int size, int* lenOut, const ORV_UTF16* src, int n) {
  ORV_RAW* d = reinterpret_cast<ORV_RAW*>(dst);
  ORV_RAW* start = d;
  const ORV_UTF16* s = src;
  // The counted variants write no terminator. A negative n or size counts as zero, so n <= 0
  // converts nothing and answers 0.
  uint32_t rc = RscpU16ToUtf8Conv(&s, src + (n > 0 ? n : 0), &d, start + (size > 0 ? size : 0));
  if (lenOut != nullptr) *lenOut = static_cast<int>(d - start);
  return rc;
}
uint32_t RscpU16NToUtf8(char* dst, int size, int* lenOut, const ORV_UTF16* src, int n) {
  return RscpU16NToUtf8Buf(dst, size, lenOut, src, n);
}

uint32_t RscpUtf8ToU16Z(ORV_UTF16* dst, int size, int* lenOut, const char* src) {
  if (size < 1) {
    if (lenOut != nullptr) *lenOut = 0;
    return RSCP_DEST_TOO_SMALL;
  }
  ORV_UTF16* d = dst;
  const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(src);
  // size counts 16-bit units, and dst + size - 1 keeps one unit for the terminator.
  uint32_t rc = RscpUtf8ToU16Conv(&s, s + std::strlen(src), &d, dst + size - 1, &kReplacement, nullptr);
  *d = 0;
  if (lenOut != nullptr) *lenOut = static_cast<int>(d - dst);
  return rc;
}
uint32_t RscpUtf8ToU16Buf(ORV_UTF16* dst, int size, int* lenOut, const char* src) {
  return RscpUtf8ToU16Z(dst, size, lenOut, src);
}

uint32_t RscpUtf8ToU16ZTmp(ORV_UTF16* dst, int size, int* lenOut, const char* src) {
  if (size < 1) return RscpUtf8ToU16Z(dst, size, lenOut, src);
  int len = 0;
  // RscpTmpBuf counts bytes, hence 2 * size for size units.
  ORV_UTF16* tmp = static_cast<ORV_UTF16*>(RscpTmpBuf(2 * size));
  uint32_t rc = RscpUtf8ToU16Z(tmp, size, &len, src);
  std::memcpy(dst, tmp, (static_cast<size_t>(len) + 1) * sizeof(ORV_UTF16));
  if (lenOut != nullptr) *lenOut = len;
  return rc;
}
uint32_t RscpUtf8ToU16BufTmp(ORV_UTF16* dst, int size, int* lenOut, const char* src) {
  return RscpUtf8ToU16ZTmp(dst, size, lenOut, src);
}

uint32_t RscpUtf8NToU16Buf(ORV_UTF16* dst, int size, int* lenOut, const char* src, int n) {
  ORV_UTF16* d = dst;
  const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(src);
  uint32_t rc = RscpUtf8ToU16Conv(&s, s + (n > 0 ? n : 0), &d, dst + (size > 0 ? size : 0), &kReplacement, nullptr);
  if (lenOut != nullptr) *lenOut = static_cast<int>(d - dst);
  return rc;
}
uint32_t RscpUtf8NToU16(ORV_UTF16* dst, int size, int* lenOut, const char* src, int n) {
  return RscpUtf8NToU16Buf(dst, size, lenOut, src, n);
}

// ---- scratch ring --------------------------------------------------------------------

namespace {
struct ScratchRing {
  struct Slot {
    void* buf = nullptr;
    int32_t size = 0;
  };
  // Forty slots are handed out round robin, separately for each thread.
  Slot slot[40];
  int32_t next = 0;
  // Buffers live as long as the thread; a caller may hold one until 40 further
  // requests of its own thread.
  ~ScratchRing() {
    for (Slot& s : slot) std::free(s.buf);
  }
};
thread_local ScratchRing t_ring;
}  // namespace

void* RscpTmpBuf(int size) {
  // Takes the current slot and advances next, wrapping from 39 to 0. A slot's buffer is kept when
  // it is large enough and replaced otherwise, so its earlier contents are lost either way once
  // the ring comes round. A failed allocation aborts the process instead of returning null.
  ScratchRing::Slot& s = t_ring.slot[t_ring.next];
  t_ring.next = t_ring.next == 39 ? 0 : t_ring.next + 1;
  if (s.size >= size) return s.buf;
  std::free(s.buf);
  s.buf = std::malloc(static_cast<size_t>(size));
  if (s.buf == nullptr) std::abort();
  s.size = size;
  return s.buf;
}

// ---- swaps, copies, code-page check ---------------------------------------------------

void RscpSwapCopyU16(ORV_UTF16* dst, const ORV_UTF16* src, int n) {
  // Unit by unit, so that the same area works as an in-place swap.
  for (int i = 0; i < n; ++i) dst[i] = swapUnit(src[i]);
}
void RscpSwapCopyU16Out(ORV_UTF16* dst, const ORV_UTF16* src, int n) { RscpSwapCopyU16(dst, src, n); }
void RscpSwapCopyU16N(ORV_UTF16* dst, const ORV_UTF16* src, int n) {
  // Same loop as RscpSwapCopyU16, so it too works in place when dst equals src.
  for (int i = 0; i < n; ++i) dst[i] = swapUnit(src[i]);
}
void RscpSwapU16InPlace(ORV_UTF16* buf, int n) {
  for (int i = 0; i < n; ++i) buf[i] = swapUnit(buf[i]);
}
void RscpU16Copy(ORV_UTF16* dst, const ORV_UTF16* src) {
  // memmove, so the areas may overlap. The terminator is copied too.
  std::memmove(dst, src, (strlenU16(src) + 1) * sizeof(ORV_UTF16));
}
void RscpU16NCopy(ORV_UTF16* dst, const ORV_UTF16* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(ORV_UTF16));
}

uint32_t RscpUtf16CpToNative(const ORV_UTF16* codePage, ORV_UTF16* buf, int n) {
  // Four units of the name are read, so codePage must hold at least four.
  ORV_UTF16 cp[4] = {codePage[0], codePage[1], codePage[2], codePage[3]};
  bool swappedName = false;
  // A name whose first unit is not a digit is tried byte-swapped. If it still does not start with
  // a digit, the call answers RSCP_CP_NOT_NUMERIC and leaves buf untouched.
  if (!isDigit(cp[0])) {
    for (ORV_UTF16& u : cp) u = swapUnit(u);
    swappedName = true;
    if (!isDigit(cp[0])) return RSCP_CP_NOT_NUMERIC;
  }
  auto is = [&](const char16_t* name) { return std::memcmp(cp, name, sizeof cp) == 0; };
  // 4101 and 4103 leave buf as is, while 4100 and 4102 swap every unit of buf in place. Any other
  // numeric name answers RSCP_SOURCE_INCOMPLETE, after swapping buf if the name itself had to be
  // swapped.
  if (is(u"4101") || is(u"4103")) return RSCP_OK;
  if (is(u"4100") || is(u"4102")) {
    RscpSwapU16InPlace(buf, n);
    return RSCP_OK;
  }
  if (swappedName) RscpSwapU16InPlace(buf, n);
  return RSCP_SOURCE_INCOMPLETE;
}
