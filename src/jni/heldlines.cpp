// The held lines of a local listing (heldlines.h): each line a head and
// its own fields without their trailing blanks in blocks that stay for the
// next listing; the owners' fields in copies found again by address.
#include "jni/heldlines.h"

#include <emmintrin.h>

#include "enq/client.h"

namespace {

// Eight units at a time, each test one vector compare (SSE2, which every
// x86-64 processor has): a mask of two bits per unit that passed. The text
// library scans in blocks for a NUL (strnlenU16) or one given unit
// (memchrU16), neither of which these two tests are. Each earns its place on
// bench_listing BM_ListingBesideFloor (the listing's CPU time per line over
// its floor's, median of 5 turns, builds alternating in one run, against the
// plain loop over single units; figures at the two scans that use them).
__m128i eightUnits(const ORV_UTF16* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
unsigned nonBlanksOfEight(const ORV_UTF16* s) {
  return ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(eightUnits(s), _mm_set1_epi16(u' ')))) & 0xFFFFu;
}
// Units at 0x7F7F or above: their unsigned difference to 0x7F7E is not 0.
unsigned atLeast7F7FOfEight(const ORV_UTF16* s) {
  const __m128i below = _mm_cmpeq_epi16(_mm_subs_epu16(eightUnits(s), _mm_set1_epi16(0x7F7E)), _mm_setzero_si128());
  return ~unsigned(_mm_movemask_epi8(below)) & 0xFFFFu;
}
int lastOfMask(unsigned m) { return (31 - __builtin_clz(m)) / 2; }

}  // namespace

// Units the table keeps for "any unit" in an argument show as at signs.
bool EqIsMarked(ORV_UTF16 c) { return c == 0xFFFF || c == 0x7F7F || c == 0x7FFF; }

// The first unit of an argument's `marked` units that shows as an at sign,
// or `marked` when none does. All three lie at 0x7F7F or above: eight units
// at a time are passed over when none of them does. Against the plain loop
// this saves 3.8 % of a listing of 100,000 lines and 2.7 % of one of 100
// (BM_ListingBesideFloor ratio 1.324 against 1.377, 1.319 against 1.355).
int EqFirstMarked(const ORV_UTF16* arg, int marked) {
  int first = 0;
  while (first + 8 <= marked && atLeast7F7FOfEight(arg + first) == 0) first += 8;
  while (first < marked && !EqIsMarked(arg[first])) ++first;
  return first;
}

// Units of a text of `width` readable units before its first NUL (the width
// when it has none).
int EqUnitsBeforeNul(const ORV_UTF16* s, int width) { return int(strnlenU16(s, size_t(width))); }

namespace {

// Of the first n units of a text, those before its trailing blanks,
// passed over eight at a time from the end. Against the plain loop this
// saves 4.8 % of a listing of 100,000 lines and 3.9 % of one of 100
// (BM_ListingBesideFloor ratio 1.324 against 1.391, 1.319 against 1.373):
// an argument of 150 units mostly ends in a hundred blanks.
int unitsBeforeBlanks(const ORV_UTF16* s, int n) {
  for (; n >= 8; n -= 8)
    if (unsigned m = nonBlanksOfEight(s + n - 8); m != 0) return n - 8 + lastOfMask(m) + 1;
  while (n > 0 && s[n - 1] == u' ') --n;
  return n;
}

struct HeldHead {
  int32_t use, useVB;
  uint32_t owners;             // the copy of the owner's and the update owner's fields
  ORV_UTF16 backupType;
  uint8_t len[EqOwnFields];    // units of the own field before its NUL (at most its width)
  uint8_t kept[EqOwnFields];   // of those, the units before the trailing blanks: held after the head
};
static_assert(ENQ_ARG_LN <= 255, "a field's length fits into its byte");

// Bytes of a held line whose fields keep `units` units.
constexpr size_t heldSize(size_t units) {
  return (sizeof(HeldHead) + units * sizeof(ORV_UTF16) + alignof(HeldHead) - 1) & ~(alignof(HeldHead) - 1);
}
constexpr size_t kHeldBlock = 64 * 1024;
static_assert(heldSize(ENQ_NAME_LN + 1 + ENQ_ARG_LN + ENQ_OBJ_LN) <= kHeldBlock);

// The fields of a group's copy into the line as Java receives it.
void copiesIntoLine(const EqHeldCopies& c, uint32_t ref, EqLineView* v) {
  for (int k = 0; k < c.fields(); ++k) {
    v->text[c.field(k)] = c.text(ref, k);
    v->len[c.field(k)] = c.length(ref, k);
  }
}

}  // namespace

// Room for a line of `size` bytes at the end of the held lines, or null
// without memory.
unsigned char* EqHeldLines::room(size_t size) {
  if (blocks_.empty() || blocks_[last_].used + size > kHeldBlock) {
    size_t next = blocks_.empty() ? 0 : last_ + 1;
    if (next == blocks_.size()) {
      try {
        blocks_.push_back(HeldBlock{std::unique_ptr<unsigned char[]>(new unsigned char[kHeldBlock]), 0});
      } catch (...) {
        return nullptr;
      }
    }
    last_ = next;
    blocks_[last_].used = 0;
  }
  HeldBlock& b = blocks_[last_];
  unsigned char* p = b.bytes.get() + b.used;
  b.used += size;
  return p;
}

int EqHeldLines::hold(const ORV_UTF16* const* text, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  HeldHead h;
  h.use = use;
  h.useVB = useVB;
  h.backupType = backupType;
  h.owners = copies_.hold(text);
  if (h.owners == EqNoCopy) return ENQ_ERROR;
  size_t units = 0;
  for (int k = 0; k < EqOwnFields; ++k) {
    const ORV_UTF16* s = text[EqOwnField[k]];
    int len = 0, kept = 0;
    if (s != nullptr) {
      // No NUL among the trailing blanks: only the units before them are
      // looked at for one, which then cuts the field.
      len = EqLineWidth[EqOwnField[k]];
      kept = unitsBeforeBlanks(s, len);
      if (int nul = EqUnitsBeforeNul(s, kept); nul < kept) {
        len = nul;
        kept = unitsBeforeBlanks(s, nul);
      }
    }
    h.len[k] = uint8_t(len);
    h.kept[k] = uint8_t(kept);
    units += h.kept[k];
  }
  unsigned char* p = room(heldSize(units));
  if (p == nullptr) return ENQ_ERROR;
  std::memcpy(p, &h, sizeof h);
  unsigned char* u = p + sizeof h;
  for (int k = 0; k < EqOwnFields; ++k) {
    if (h.kept[k] == 0) continue;
    std::memcpy(u, text[EqOwnField[k]], h.kept[k] * sizeof(ORV_UTF16));
    u += h.kept[k] * sizeof(ORV_UTF16);
  }
  return 0;
}

size_t EqHeldLines::rebuild(const unsigned char* p, EqLineBuffers* b, EqLineView* v) const {
  HeldHead h;
  std::memcpy(&h, p, sizeof h);
  const unsigned char* u = p + sizeof h;
  size_t units = 0;
  for (int k = 0; k < EqOwnFields; ++k) {
    const int kept = h.kept[k], width = EqLineWidth[EqOwnField[k]];
    ORV_UTF16* f = b->field[k];
    std::memcpy(f, u, size_t(kept) * sizeof(ORV_UTF16));
    if (b->written[k] > kept) memsetU16(f + kept, u' ', size_t(b->written[k] - kept));
    b->written[k] = kept;
    v->text[EqOwnField[k]] = f;
    v->len[EqOwnField[k]] = h.len[k];  // the units Java receives: the kept ones and blanks up to the length
    if (h.len[k] < width) {  // cut at a NUL, which the trace of the line shows too
      f[h.len[k]] = 0;
      b->written[k] = h.len[k] + 1;
    }
    u += size_t(kept) * sizeof(ORV_UTF16);
    units += size_t(kept);
  }
  copiesIntoLine(copies_, h.owners, v);
  v->argMarked = h.kept[EqOwnArg];
  v->use = h.use;
  v->useVB = h.useVB;
  v->backupType = h.backupType;
  return heldSize(units);
}

// The held lines of the outermost listing: their blocks and owner copies
// stay for the next listing, as many as the longest listing of the process
// needed (given back after each listing, the C library returns them to the
// kernel, and the next long listing faults every page in again: against
// blocks given back, keeping them saves 6.6 % of a listing of 100,000 lines,
// BM_ListingBesideFloor ratio 1.324 against 1.417, median of 5 turns with
// builds alternating in one run; nothing on one of 100 lines). A listing
// started from a line sink holds its lines in a store of its own.
EqHeldLines& EqKeptLines() {
  static EqHeldLines* kept = new EqHeldLines;  // never destroyed: a listing may run while the process ends
  return *kept;
}
