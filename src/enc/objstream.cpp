// Elements of the object stream: the put and get routines of arrays, scalars,
// strings and characters, the element check every reader goes through, the
// taking of fixed-length text fields, the granules that requests and lock
// answers share, and the root header.
//
// Texts: UTF-16 in, UTF-8 on the stream. A run of ASCII units is copied byte by
// byte; the first other unit hands the rest to the code-page converter, which
// joins surrogate pairs into one four-byte sequence and refuses an unpaired
// surrogate.
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enc/objstream_int.h"
#include "enqdef/extform.h"
#include "text/codepage.h"
#include "text/byteorder.h"

namespace enqstrm {

namespace {

constexpr uint32_t kShortestEl = 9;  // a byte scalar
constexpr char kEyeCatcher[8] = {'e', 'n', 'R', 'o', 'o', 't', 'R', 0};

void putElHeader(uint8_t* at, uint32_t len, uint8_t type, uint8_t subtype, uint32_t word) {
  OrvPutBe32(at, len);
  at[4] = type;
  at[5] = subtype;
  at[6] = at[7] = 0;
  OrvPutBe32(at + 8, word);
}

// A converter's result as an element routine's code. A result of 0 with source
// left over (an error callback that answered 0) is a failure all the same.
int convRc(uint32_t rc, bool complete) {
  if (rc & RSCP_DEST_TOO_SMALL) return ENQ_BUFFER_TOO_SMALL;
  if (rc != 0 || !complete) return ENQ_ERROR;
  return 0;
}

bool validSubtype(uint8_t st) { return st == ENQ_EL_STRING_UTF8 || st == ENQ_EL_STRING_UTF8_1; }

// Eight 16-bit units as they lie in memory, and the checks on them: a
// 16-byte load and a compare or a mask per block, where the machine has
// vector registers.
//
// The blocks of eight here (asciiToBytes, asciiToUnits, asciiToField,
// padField, fieldTextLen) against the same routines unit by unit, on
// bench_enc (CPU medians of five runs, the two builds alternating in one
// session): a lock request to the stream and back 350 against 650 ns, its
// whole road 525 against 1,049 ns (10,034 against 16,218 instructions,
// callgrind), a query answer of 1,000 rows 445 against 650 us.
typedef uint16_t Units8 __attribute__((vector_size(16)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));

Units8 loadUnits8(const void* p) {
  Units8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// A compare's mask as two bits a unit, the first unit's lowest: one
// byte-mask move where the machine has it.
uint32_t laneBits(Units8 m) {
#if defined(__SSE2__)
  return uint32_t(_mm_movemask_epi8(__m128i(m)));
#else
  uint32_t bits = 0;
  for (int k = 0; k < 8; ++k)
    if (m[k] != 0) bits |= 3u << (2 * k);
  return bits;
#endif
}
bool allLanes(Units8 m) { return laneBits(m) == 0xFFFF; }
// The lane of a unit as it lies in memory in the given order: the bits of
// the unit's 7-bit test, and the shift that brings its low byte down.
constexpr bool kHostBig = std::endian::native == std::endian::big;
constexpr uint16_t laneNonAscii(bool bigEndian) { return bigEndian == kHostBig ? 0xFF80 : 0x80FF; }
constexpr int laneLowShift(bool bigEndian) { return bigEndian == kHostBig ? 0 : 8; }

// The leading 7-bit units of n units at `field`, in the given order, as
// bytes; answers how many. Eight units a block, then one at a time.
template <bool BigEndian>
int32_t asciiToBytes(ORV_RAW* d, const uint8_t* field, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Units8 v = loadUnits8(field + 2 * i);
    if (!allLanes((v & laneNonAscii(BigEndian)) == 0)) break;
    Bytes8 b = __builtin_convertvector(v >> laneLowShift(BigEndian), Bytes8);
    std::memcpy(d + i, &b, 8);
  }
  for (; i < n; ++i) {
    uint16_t u;
    std::memcpy(&u, field + 2 * i, 2);
    if (BigEndian != kHostBig) u = __builtin_bswap16(u);
    if (u >= 0x80) break;
    d[i] = ORV_RAW(u);
  }
  return i;
}

// A string element of `units` units at `at` (room bytes), the text in the
// given order at `field`: the 7-bit head byte by byte, the rest through the
// code-page converter (a rest in the other order or off its alignment is
// copied into host order first, at most `kRestMax` units of it). The codes
// are EnqStrmPutString's.
constexpr int32_t kRestMax = ENQ_ARG_LN;

template <bool BigEndian>
int putStringElement(ORV_RAW* at, int32_t room, const uint8_t* field, int32_t units, uint8_t subtype,
                     int32_t* elLen) {
  if (room < ENQ_EL_HDR_LN + 1) return ENQ_BUFFER_TOO_SMALL;
  if (!validSubtype(subtype)) return ENQ_INVALID_REQUEST;
  if (units < 0) units = 0;
  ORV_RAW* d = at + ENQ_EL_HDR_LN;
  ORV_RAW* end = at + room - 1;  // one byte stays for the NUL
  int32_t fast = units < end - d ? units : int32_t(end - d);
  int32_t i = asciiToBytes<BigEndian>(d, field, fast);
  d += i;
  if (i < units) {
    // The converter reads host-order units in their own alignment: any
    // other rest is copied first.
    ORV_UTF16 copy[kRestMax];
    const uint8_t* from = field + 2 * i;
    const int32_t rest = units - i;
    const ORV_UTF16* s = reinterpret_cast<const ORV_UTF16*>(from);
    const bool swap = BigEndian != kHostBig;
    if (swap || reinterpret_cast<uintptr_t>(from) % alignof(ORV_UTF16) != 0) {
      if (rest > kRestMax) return ENQ_INVALID_REQUEST;
      if (swap) OrvBe16Run(copy, from, rest);
      else std::memcpy(copy, from, size_t(rest) * 2);
      s = copy;
    }
    const ORV_UTF16* sEnd = s + rest;
    uint32_t rc = RscpU16ToUtf8Conv(&s, sEnd, &d, end);
    if (int r = convRc(rc, s == sEnd); r != 0) return r;
  }
  *d++ = 0;
  int32_t len = int32_t(d - at);
  putElHeader(at, uint32_t(len), ENQ_EL_STRING, subtype, uint32_t(units));
  if (elLen != nullptr) *elLen = len;
  return 0;
}

// The leading 7-bit bytes of s[0..n) as units; answers how many. Eight
// bytes are tested at a time.
int32_t asciiToUnits(ORV_UTF16* d, const ORV_RAW* s, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) break;
    for (int k = 0; k < 8; ++k) d[i + k] = s[i + k];
  }
  while (i < n && s[i] < 0x80) {
    d[i] = s[i];
    ++i;
  }
  return i;
}

// The bytes s[0..n) as the units of a record field, big-endian or in host
// order, when each is 7-bit and none is NUL; false otherwise (the field is
// then partly written). Eight bytes at a time in a vector register where the
// machine has one; the last block of fewer than eight is taken whole too
// when `readable` bytes from s may be read and the field has `room` units,
// so units behind n may be written: the caller blanks them.
bool asciiToField(uint8_t* d, const ORV_RAW* s, int32_t n, int32_t readable, int32_t room, bool bigEndian) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // A bit for each byte of the block that is NUL or not 7-bit.
  auto refused = [&](__m128i v) { return _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) & 0xFF; };
  auto put8 = [&](__m128i v) {
    v = bigEndian ? _mm_unpacklo_epi8(zero, v) : _mm_unpacklo_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), v);
  };
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
    if (refused(v) != 0) return false;
    put8(v);
  }
  if (i < n && i + 8 <= readable && i + 8 <= room) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
    if ((refused(v) & ((1 << (n - i)) - 1)) != 0) return false;
    put8(v);
    return true;
  }
#else
  (void)readable;
  (void)room;
#endif
  for (; i < n; ++i) {
    if (s[i] == 0 || s[i] >= 0x80) return false;
    uint16_t u = s[i];
    if (bigEndian) u = uint16_t(u << 8);
    std::memcpy(d + 2 * i, &u, 2);
  }
  return true;
}

// Units n..width of a field blank (in the field's order), and the NUL behind.
void padField(uint8_t* field, int32_t n, int32_t width, bool bigEndian) {
  uint16_t blank = bigEndian ? __builtin_bswap16(uint16_t(u' ')) : uint16_t(u' ');
  int32_t i = n;
#if defined(__SSE2__)
  if (width - n >= 8) {
    const __m128i blank8 = _mm_set1_epi16(int16_t(blank));
    for (; i + 16 <= width; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(field + 2 * i), blank8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(field + 2 * i + 16), blank8);
    }
    if (i + 8 <= width) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(field + 2 * i), blank8);
      i += 8;
    }
    // The rest: eight units that end at the field's end, over blanks already written.
    if (i < width) _mm_storeu_si128(reinterpret_cast<__m128i*>(field + 2 * (width - 8)), blank8);
    i = width;
  }
#endif
  uint64_t blank4 = blank * 0x0001000100010001ull;
  for (; i + 4 <= width; i += 4) std::memcpy(field + 2 * i, &blank4, 8);
  for (; i < width; ++i) std::memcpy(field + 2 * i, &blank, 2);
  std::memset(field + 2 * width, 0, 2);
}

}  // namespace

// ---- checks ----------------------------------------------------------------------------------

int elementAt(const uint8_t* strm, int32_t len, uint32_t ofs, El* el) {
  // Offsets point behind the root header, at a multiple of 4; the length field
  // keeps the element inside the stream. The shortest element is a byte scalar.
  if (ofs % 4 != 0 || ofs < ENQ_STRM_HDR_LN || len < int32_t(kShortestEl) ||
      ofs > uint32_t(len) - kShortestEl)
    return ENQ_INVALID_REQUEST;
  const uint8_t* p = strm + ofs;
  uint32_t elen = OrvGetBe32(p);
  if (elen < kShortestEl || elen > uint32_t(len) - ofs) return ENQ_INVALID_REQUEST;
  el->p = p;
  el->len = elen;
  el->type = p[4];
  el->subtype = p[5];
  el->word = elen >= ENQ_EL_HDR_LN ? OrvGetBe32(p + 8) : p[8];
  return 0;
}

int objectAt(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t type, uint32_t minLen, El* el) {
  if (elementAt(strm, len, ofs, el) != 0) return ENQ_INVALID_REQUEST;
  if (el->type != type || el->len < minLen) return ENQ_INVALID_REQUEST;
  return 0;
}

namespace {
// Places one element at the cursor through a put routine.
template <typename Put>
int place(Out& o, uint32_t* ofs, Put put) {
  if (!o.pad()) return ENQ_BUFFER_TOO_SMALL;
  int32_t at = o.next(), elLen = 0;
  int rc = put(o.base + at, o.size - at, &elLen);
  if (rc != 0) return rc;
  o.len = at + elLen;
  *ofs = uint32_t(at);
  return 0;
}
}  // namespace

// ---- fields ----------------------------------------------------------------------------------

int32_t fieldTextLen(const uint8_t* field, int32_t width, bool bigEndian) {
  // Units are compared as they lie in memory: a blank in the field's order.
  // The text ends at its first NUL, or else behind its last non-blank.
  const uint16_t blank = bigEndian == kHostBig ? u' ' : __builtin_bswap16(u' ');
  auto raw = [field](int32_t i) {
    uint16_t u;
    std::memcpy(&u, field + 2 * i, 2);
    return u;
  };
  if (width < 8) {
    int32_t n = width;
    while (n > 0 && raw(n - 1) == blank) --n;
    for (int32_t i = 0; i < n; ++i)
      if (raw(i) == 0) return i;
    return n;
  }
  // Blocks of eight from the end while they are all blank, then the blanks
  // at the end of the first that is not; the block at the start may overlap
  // its neighbour, whose units are blanks.
  int32_t n = 0;
  for (int32_t at = width - 8;; at = at >= 8 ? at - 8 : 0) {
    uint32_t blanks = laneBits(loadUnits8(field + 2 * at) == blank);
    if (blanks != 0xFFFF) {
      n = at + 8 - __builtin_clz(~blanks << 16) / 2;
      break;
    }
    if (at == 0) break;
  }
  // Blocks of eight from the start up to the first NUL; the last block may
  // reach back into its neighbour, which holds none.
  for (int32_t i = 0; i < n; i += 8) {
    int32_t at = i + 8 <= width ? i : width - 8;
    uint32_t nuls = laneBits(loadUnits8(field + 2 * at) == 0);
    if (nuls != 0) return at + __builtin_ctz(nuls) / 2;  // a NUL is no blank: it stands before n
  }
  return n;
}

void fieldTextCopy(ORV_UTF16* dst, const uint8_t* field, int32_t n, bool bigEndian) {
  if (n <= 0) return;
  if (bigEndian) OrvBe16Run(dst, field, n);
  else std::memcpy(dst, field, size_t(n) * 2);
}

void fieldStore(uint8_t* field, const ORV_UTF16* buf, int32_t n, int32_t width, bool bigEndian) {
  if (n > width) n = width;
  if (bigEndian) OrvBe16Run(field, buf, n);
  else if (n > 0) std::memcpy(field, buf, size_t(n) * 2);
  padField(field, n, width, bigEndian);
}

int getField(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t* field, int32_t width, bool bigEndian) {
  // A 7-bit text that fits goes straight into the field; anything else (a
  // malformed element, a text too long, other characters) takes the road of
  // EnqStrmGetString, which also gives the codes.
  El el;
  if (elementAt(strm, len, ofs, &el) == 0 && el.type == ENQ_EL_STRING && validSubtype(el.subtype) &&
      el.len >= ENQ_EL_HDR_LN + 1) {
    // The header counts the text's units, which are its bytes when it is
    // 7-bit: then the NUL stands right behind them and none before.
    const ORV_RAW* s = el.p + ENQ_EL_HDR_LN;
    const uint32_t n = el.word;
    // Bytes behind the element up to the stream's end may be read (and left
    // out): the short texts are taken in one block.
    if (n <= uint32_t(width) && n < el.len - ENQ_EL_HDR_LN && s[n] == 0 &&
        asciiToField(field, s, int32_t(n), int32_t(strm + len - s), width, bigEndian)) {
      padField(field, int32_t(n), width, bigEndian);
      return 0;
    }
  }
  ORV_UTF16 text[ENQ_ARG_LN + 1];
  int32_t n = 0;
  int rc = EnqStrmGetString(strm, len, ofs, text, width + 1, &n, nullptr);
  if (rc == 0) fieldStore(field, text, n, width, bigEndian);
  return rc;
}

int putText(Out& o, const ORV_UTF16* text, int32_t n, uint8_t subtype, uint32_t* ofs) {
  return place(o, ofs,
               [&](uint8_t* at, int32_t room, int32_t* l) { return EnqStrmPutString(at, room, text, n, subtype, l); });
}

int putField(Out& o, const uint8_t* field, int32_t width, bool bigEndian, uint8_t subtype, uint32_t* ofs) {
  if (width > kRestMax) width = kRestMax;
  int32_t n = fieldTextLen(field, width, bigEndian);
  // The field's units go to the stream as they lie: no host-order copy of
  // the text first.
  return place(o, ofs, [&](uint8_t* at, int32_t room, int32_t* l) {
    return bigEndian ? putStringElement<true>(at, room, field, n, subtype, l)
                     : putStringElement<false>(at, room, field, n, subtype, l);
  });
}

int putArray(Out& o, const uint32_t* offsets, uint32_t n, uint32_t* ofs) {
  return place(o, ofs, [&](uint8_t* at, int32_t room, int32_t* l) { return EnqStrmPutArray(at, room, offsets, n, l); });
}
int putWord(Out& o, uint32_t value, uint32_t* ofs) {
  return place(o, ofs, [&](uint8_t* at, int32_t room, int32_t* l) { return EnqStrmPutWord(at, room, value, l); });
}
int putByte(Out& o, uint8_t value, uint32_t* ofs) {
  return place(o, ofs, [&](uint8_t* at, int32_t room, int32_t* l) { return EnqStrmPutByte(at, room, value, l); });
}

// ---- granules ---------------------------------------------------------------------------------

namespace {
struct GraText {
  uint16_t ofs, width;
  const ORV_UTF16* formName;   // the form's field, as the writer names it
  const ORV_UTF16* strmName;   // the granule array's member, as the writer names it
  const ORV_UTF16* readFrom;   // the member, as the reader names it
  const ORV_UTF16* readTo;     // the form's field, as the reader names it
};
constexpr GraText kGraTexts[ENQ_STRM_GRANULE_MEMBERS] = {
    {0, 1, u"pGra[i].Mode", u"graObjArray[0]", u"pSubArray->Objects[0]", u"pRem->Gra[i].Mode"},
    {offsetof(EnqExternalGranule, Name), ENQ_NAME_LN, u"pGra[i].Name", u"graObjArray[1]",
     u"pSubArray->Objects[1]", u"pRem->Gra[i].Name"},
    {offsetof(EnqExternalGranule, Arg), ENQ_ARG_LN, u"pGra[i].Arg", u"graObjArray[2]",
     u"pSubArray->Objects[2]", u"pRem->Gra[i].Arg"},
};
}  // namespace

int putGranules(Out& o, const uint8_t* gra, uint32_t n, uint8_t subtype, const ORV_UTF16* fn,
                const ORV_UTF16* arrayName, uint32_t* arrayOfs) {
  uint32_t graArray[ENQ_STRM_MAX_GRANULES];
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* g = gra + size_t(i) * ENQ_EXT_GRANULE_LN;
    uint32_t members[ENQ_STRM_GRANULE_MEMBERS];
    for (int m = 0; m < ENQ_STRM_GRANULE_MEMBERS; ++m) {
      const GraText& t = kGraTexts[m];
      int rc = putField(o, g + t.ofs, t.width, true, subtype, &members[m]);
      if (rc != 0) return failed(fn, t.formName, t.strmName, rc);
    }
    int rc = putArray(o, members, ENQ_STRM_GRANULE_MEMBERS, &graArray[i]);
    if (rc != 0) return failed(fn, u"graObjArray", u"graArray[i]", rc);
  }
  int rc = putArray(o, graArray, n, arrayOfs);
  if (rc != 0) return failed(fn, u"graArray", arrayName, rc);
  return 0;
}

namespace {
// The array at ofs, with its members inside it; the messages name `what`.
int arrayAt(const uint8_t* strm, int32_t len, uint32_t ofs, const ORV_UTF16* fn, const ORV_UTF16* typeMsg,
            uint32_t* n, const uint8_t** members) {
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: element outside the stream (offset %u, size %d)\n", fn, unsigned(ofs), int(len));
    return ENQ_INVALID_REQUEST;
  }
  if (el.type != ENQ_EL_ARRAY) {
    DPTRC_ERR(TrcFileEnq, typeMsg, fn, int(el.type), int(ENQ_EL_ARRAY));
    return ENQ_INVALID_REQUEST;
  }
  if (EnqStrmGetArray(strm, len, ofs, n, members) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: array of %u members in %u bytes\n", fn, unsigned(el.word), unsigned(el.len));
    return ENQ_INVALID_REQUEST;
  }
  return 0;
}
}  // namespace

int getGranules(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t* form, int32_t formSize, int32_t* formLen,
                const ORV_UTF16* fn) {
  EnqExternalRequest* f = reinterpret_cast<EnqExternalRequest*>(form);
  OrvPutBe16(f->GraOffset, ENQ_EXT_FIXED_LN);
  uint32_t n = 0;
  const uint8_t* members = nullptr;
  int rc = arrayAt(strm, len, ofs, fn, u"%s: granule not of type array (%d<>%d)\n", &n, &members);
  if (rc != 0) return rc;
  // The form counts granules in 16 bits that are read back signed.
  if (n > 0x7FFF) {
    DPTRC_ERR(TrcFileEnq, u"%s: to many granules (%d>%d)\n", fn, int(n), 0x7FFF);
    return ENQ_INVALID_REQUEST;
  }
  int64_t need = int64_t(*formLen) + int64_t(n) * ENQ_EXT_GRANULE_LN;
  if (need > formSize) return tooSmall(fn, formSize, int32_t(need > INT32_MAX ? INT32_MAX : need));
  *formLen = int32_t(need);
  OrvPutBe16(f->GraCount1, n);
  OrvPutBe16(f->GraCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t cnt = 0;
    const uint8_t* sub = nullptr;
    rc = arrayAt(strm, len, OrvGetBe32(members + 4 * i), fn, u"%s: granule elements not of type array (%d<>%d)\n", &cnt,
                 &sub);
    if (rc != 0) return rc;
    if (cnt != ENQ_STRM_GRANULE_MEMBERS) {
      DPTRC_ERR(TrcFileEnq, u"%s: granule elements not contain 3 strings (%d)\n", fn, int(cnt));
      return ENQ_INVALID_REQUEST;
    }
    uint8_t* g = form + ENQ_EXT_FIXED_LN + size_t(i) * ENQ_EXT_GRANULE_LN;
    for (int m = 0; m < ENQ_STRM_GRANULE_MEMBERS; ++m) {
      const GraText& t = kGraTexts[m];
      rc = getField(strm, len, OrvGetBe32(sub + 4 * m), g + t.ofs, t.width, true);
      if (rc != 0) return failed(fn, t.readFrom, t.readTo, rc);
    }
  }
  return 0;
}

// ---- root header ----------------------------------------------------------------------------------

int checkHeader(const uint8_t* strm, int32_t len, uint8_t kind, const ORV_UTF16* fn) {
  if (reinterpret_cast<uintptr_t>(strm) & 3)
    DPTRC_WARN(TrcFileEnq, u"%s: invalid alignment (ptr=%p; mask=%p)\n", fn, static_cast<const void*>(strm),
              reinterpret_cast<const void*>(uintptr_t(3)));
  if (len < ENQ_STRM_HDR_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
    return ENQ_INVALID_REQUEST;
  }
  const EnqStreamHeader* h = reinterpret_cast<const EnqStreamHeader*>(strm);
  uint32_t size = OrvGetBe32(h->Size);
  if (size != uint32_t(len)) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid size (%d<>%d)\n", fn, int(size), int(len));
    return ENQ_INVALID_REQUEST;
  }
  if (std::memcmp(h->EyeCatcher, kEyeCatcher, sizeof kEyeCatcher) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid eyecatcher\n", fn);
    return ENQ_INVALID_REQUEST;
  }
  if (h->Kind != kind) {
    if (kind == ENQ_STRM_KIND_RESPONSE)
      DPTRC_ERR(TrcFileEnq, u"%s: no response message\n", fn);
    else
      DPTRC_ERR(TrcFileEnq, u"%s: no request message\n", fn);
    return ENQ_INVALID_REQUEST;
  }
  return 0;
}

void objectHeader(uint8_t* obj, uint32_t len, uint8_t type, uint32_t version) {
  std::memset(obj, 0, len);
  putElHeader(obj, len, type, 0, version);
}

uint8_t* putMainObject(Out& o, uint8_t tag, uint32_t len, uint8_t type, uint32_t version, const ORV_UTF16* fn) {
  o.base[offsetof(EnqStreamHeader, ReqRspTag)] = tag;
  o.len = ENQ_STRM_HDR_LN + int32_t(len);
  if (o.len > o.size) {
    tooSmall(fn, o.size, o.len);
    return nullptr;
  }
  uint8_t* obj = o.base + ENQ_STRM_HDR_LN;
  objectHeader(obj, len, type, version);
  return obj;
}

void putHeader(uint8_t* strm, uint32_t version, uint8_t format, uint8_t subtype, uint8_t kind) {
  EnqStreamHeader* h = reinterpret_cast<EnqStreamHeader*>(strm);
  std::memset(h, 0, sizeof *h);
  OrvPutBe32(h->Version, version);
  std::memcpy(h->EyeCatcher, kEyeCatcher, sizeof kEyeCatcher);
  h->Format = format;
  h->StrSubtype = subtype;
  h->Kind = kind;
  OrvPutBe32(h->MainOffset, ENQ_STRM_HDR_LN);
}

// ---- trace ------------------------------------------------------------------------------------------

int failed(const ORV_UTF16* fn, const ORV_UTF16* from, const ORV_UTF16* to, int rc) {
  DPTRC_ERR(TrcFileEnq, u"%s: failed to convert '%s' to '%s' (rc=%d)\n", fn, from, to, rc);
  return rc;
}

int tooSmall(const ORV_UTF16* fn, int32_t size, int32_t needed) {
  DPTRC_ERR(TrcFileEnq, u"%s: buffer to small (%d<%d)\n", fn, int(size), int(needed));
  return ENQ_BUFFER_TOO_SMALL;
}

}  // namespace enqstrm

using namespace enqstrm;

// ---- element routines ---------------------------------------------------------------------------

int EnqStrmPutArray(ORV_RAW* at, int32_t room, const uint32_t* offsets, uint32_t n, int32_t* elLen) {
  int64_t len = ENQ_EL_HDR_LN + 4 * int64_t(n);
  if (room < len) return ENQ_BUFFER_TOO_SMALL;
  putElHeader(at, uint32_t(len), ENQ_EL_ARRAY, 0, n);
  for (uint32_t i = 0; i < n; ++i) OrvPutBe32(at + ENQ_EL_HDR_LN + 4 * i, offsets != nullptr ? offsets[i] : 0);
  if (elLen != nullptr) *elLen = int32_t(len);
  return 0;
}

int EnqStrmPutByte(ORV_RAW* at, int32_t room, uint8_t value, int32_t* elLen) {
  if (room < 9) return ENQ_BUFFER_TOO_SMALL;
  // Nine bytes: the header's word is the value's one byte.
  OrvPutBe32(at, 9);
  at[4] = ENQ_EL_SCALAR;
  at[5] = ENQ_EL_SCALAR_BYTE;
  at[6] = at[7] = 0;
  at[8] = value;
  if (elLen != nullptr) *elLen = 9;
  return 0;
}

int EnqStrmPutWord(ORV_RAW* at, int32_t room, uint32_t value, int32_t* elLen) {
  if (room < ENQ_EL_HDR_LN) return ENQ_BUFFER_TOO_SMALL;
  putElHeader(at, ENQ_EL_HDR_LN, ENQ_EL_SCALAR, ENQ_EL_SCALAR_WORD, value);
  if (elLen != nullptr) *elLen = ENQ_EL_HDR_LN;
  return 0;
}

int EnqStrmPutString(ORV_RAW* at, int32_t room, const ORV_UTF16* text, int32_t units, uint8_t subtype,
                     int32_t* elLen) {
  return putStringElement<kHostBig>(at, room, reinterpret_cast<const uint8_t*>(text), units, subtype, elLen);
}

int EnqStrmPutChar(ORV_RAW* at, int32_t room, ORV_UTF16 c, uint8_t subtype, int32_t* elLen) {
  return EnqStrmPutString(at, room, &c, 1, subtype, elLen);
}

int EnqStrmGetByte(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint8_t* value) {
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) return ENQ_INVALID_REQUEST;
  if (el.type != ENQ_EL_SCALAR || el.subtype != ENQ_EL_SCALAR_BYTE || el.len < 9) return ENQ_INVALID_REQUEST;
  *value = el.p[8];
  return 0;
}

int EnqStrmGetWord(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint32_t* value) {
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) return ENQ_INVALID_REQUEST;
  if (el.type != ENQ_EL_SCALAR || el.subtype != ENQ_EL_SCALAR_WORD || el.len < ENQ_EL_HDR_LN)
    return ENQ_INVALID_REQUEST;
  *value = el.word;
  return 0;
}

int EnqStrmGetString(const ORV_RAW* strm, int32_t len, uint32_t ofs, ORV_UTF16* buf, int32_t units, int32_t* outLen,
                     uint32_t* count) {
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) return ENQ_INVALID_REQUEST;
  if (el.type != ENQ_EL_STRING || !validSubtype(el.subtype) || el.len < ENQ_EL_HDR_LN + 1)
    return ENQ_INVALID_REQUEST;
  const ORV_RAW* s = el.p + ENQ_EL_HDR_LN;
  const ORV_RAW* nul = static_cast<const ORV_RAW*>(std::memchr(s, 0, el.len - ENQ_EL_HDR_LN));
  if (nul == nullptr) return ENQ_INVALID_REQUEST;  // the text must end inside its element
  if (units < 1) return ENQ_BUFFER_TOO_SMALL;
  ORV_UTF16* d = buf;
  ORV_UTF16* end = buf + units - 1;
  int32_t fast = int32_t(nul - s < end - d ? nul - s : end - d);
  int32_t i = asciiToUnits(d, s, fast);
  s += i;
  d += i;
  if (s < nul) {
    uint32_t rc = RscpUtf8ToU16Conv(&s, nul, &d, end, nullptr, nullptr);
    if (int r = convRc(rc, s == nul); r != 0) return r;
  }
  *d = 0;
  *outLen = int32_t(d - buf);
  if (count != nullptr) *count = el.word;
  return 0;
}

int EnqStrmGetChar(const ORV_RAW* strm, int32_t len, uint32_t ofs, ORV_UTF16* c) {
  // One 7-bit character and its NUL, as the header counts it, is taken as it
  // stands; anything else goes through EnqStrmGetString.
  El el;
  if (elementAt(strm, len, ofs, &el) == 0 && el.type == ENQ_EL_STRING && validSubtype(el.subtype) &&
      el.len >= ENQ_EL_HDR_LN + 2 && el.word == 1) {
    const ORV_RAW* s = el.p + ENQ_EL_HDR_LN;
    if (s[0] != 0 && s[0] < 0x80 && s[1] == 0) {
      *c = s[0];
      return 0;
    }
  }
  ORV_UTF16 buf[2];
  int32_t n = 0;
  int rc = EnqStrmGetString(strm, len, ofs, buf, 2, &n, nullptr);
  if (rc != 0) return rc;
  *c = buf[0];
  return 0;
}

int EnqStrmGetArray(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint32_t* n, const ORV_RAW** members) {
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) return ENQ_INVALID_REQUEST;
  if (el.type != ENQ_EL_ARRAY || el.subtype != 0) return ENQ_INVALID_REQUEST;
  if (ENQ_EL_HDR_LN + 4 * uint64_t(el.word) > el.len) return ENQ_INVALID_REQUEST;
  *n = el.word;
  *members = el.p + ENQ_EL_HDR_LN;
  return 0;
}

int enqstrm::mainObject(const uint8_t* strm, int32_t len, uint8_t type, uint32_t maxVersion, uint32_t minLen,
                        const ORV_UTF16* fn, const ORV_UTF16* what, El* el) {
  uint32_t ofs = OrvGetBe32(strm + offsetof(EnqStreamHeader, MainOffset));
  if (elementAt(strm, len, ofs, el) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: element outside the stream (offset %u, size %d)\n", fn, unsigned(ofs), int(len));
    return ENQ_INVALID_REQUEST;
  }
  if (el->type != type) {
    DPTRC_ERR(TrcFileEnq, u"%s: %s has invalid type (%d<>%d)\n", fn, what, int(el->type), int(type));
    return ENQ_INVALID_REQUEST;
  }
  if (el->word > maxVersion) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid version (%d>%d)\n", fn, int(el->word), int(maxVersion));
    return ENQ_INVALID_REQUEST;
  }
  if (el->len < minLen) {
    DPTRC_ERR(TrcFileEnq, u"%s: %s too short (%u<%u)\n", fn, what, unsigned(el->len), unsigned(minLen));
    return ENQ_INVALID_REQUEST;
  }
  return 0;
}
