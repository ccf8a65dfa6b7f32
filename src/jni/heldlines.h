// The held lines of a local listing: the lines the selection hands over
// while it holds the table semaphore wait here until it is released and they
// go to Java (listing.cpp); the shape of a line as Java receives it and the
// at-sign marks of an argument, which both use.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "enqdef/query.h"
#include "enqdef/request.h"
#include "text/orvtypes.h"
#include "text/u16.h"

// The nine text fields of a line in the order of "add", with their widths.
constexpr int EqLineFields = 9;
constexpr const int32_t* EqLineWidth = EnqQryFieldWidth + QR_T_NAME;
static_assert(QR_T_TCODE - QR_T_NAME + 1 == EqLineFields);
constexpr int EqLineArg = 2;

// One line as Java receives it: each text with its length (cut at its width
// or its first NUL), the two use counts and the backup type.
struct EqLineView {
  const ORV_UTF16* text[EqLineFields];
  int len[EqLineFields];
  int argMarked;  // units of the argument that may hold stored wildcards (the rest are blanks)
  int32_t use, useVB;
  ORV_UTF16 backupType;
};

// Units the table keeps for "any unit" in an argument show as at signs.
bool EqIsMarked(ORV_UTF16 c);
// The first unit of an argument's `marked` units that shows as an at sign,
// or `marked` when none does.
int EqFirstMarked(const ORV_UTF16* arg, int marked);

// ---- the held lines of a local listing ---------------------------------------------
// A line is held as a head and, one field after the other, the units of its
// own fields (name, mode, argument, object) up to their trailing blanks; the
// blanks are put back when the line goes to Java. Lines lie one after the
// other in blocks (never moved once written; a block is small enough to come
// from the heap rather than a fresh mapping). The blocks stay for the next
// listing (EqKeptLines).
//
// The owner's fields (owner key, client, user name, transaction code) and the
// update owner's key are held once per pair of owners, at their full width,
// and a line names that copy: a table has far fewer owners than locks, and all
// lines of a pair share one copy instead of each writing its own; a later
// listing of the pair takes the copy again while their fields are unchanged.

constexpr int EqOwnFields = 4;
constexpr int EqOwnField[EqOwnFields] = {0, 1, 2, 5};  // name, mode, arg, obj: the line's own fields
constexpr int EqOwnArg = 2;                            // the argument among them
static_assert(EqOwnField[EqOwnArg] == EqLineArg);

// Units of a text of `width` readable units before its first NUL (the width
// when it has none).
int EqUnitsBeforeNul(const ORV_UTF16* s, int width);

// Copies of a group of fields at their full width. A copy is the fields'
// lengths (units before a NUL, 0 for a missing field), then the fields one
// after the other (a missing one as a NUL and blanks). A copy is found again
// through a hint under the addresses of its fields, and taken only while
// its units equal what the addresses hold now: a sink caller that reuses its
// buffers for other texts, or a record changed since an earlier listing, gets
// a copy of its own. The copies outlive their listing, so a listing of the
// same owners again finds them made; they are dropped before a listing once
// they pass a megabyte. Against each line holding its owners' fields itself
// (nine fields in the line instead of four), the copies save 16 % of a
// listing of 100,000 lines of 1,000 owners and 14 % of one of 100 lines on
// bench_listing BM_ListingBesideFloor (its CPU time per line over its
// floor's, median of 5 turns, builds alternating in one run: 1.324 against
// 1.578, 1.319 against 1.540).
constexpr uint32_t EqNoCopy = UINT32_MAX;
class EqHeldCopies {
 public:
  static constexpr int kMax = 5;
  EqHeldCopies(std::initializer_list<int> fields) {
    for (int f : fields) field_[n_++] = f;
    units_ = size_t(n_);
    for (int k = 0; k < n_; ++k) {
      offset_[k] = units_;
      units_ += size_t(EqLineWidth[field_[k]]);
    }
  }
  // The copy of the group's fields among the nine texts of a line, or
  // EqNoCopy without memory.
  uint32_t hold(const ORV_UTF16* const* text) {
    const ORV_UTF16* at[kMax] = {};
    uint64_t where = 0;  // the fields' addresses in one word
    for (int k = 0; k < n_; ++k) {
      at[k] = text[field_[k]];
      where = where * 0x9E3779B97F4A7C15ull + reinterpret_cast<uintptr_t>(at[k]);
    }
    // The lines of an owner often follow one another (the granules of one
    // request): the copy of the line before is tried before the hints.
    if (where == lastWhere_ && sameUnits(lastRef_, at)) return lastRef_;
    if (hints_ == nullptr && !makeHints()) return EqNoCopy;
    Hint* h = &hints_[kWays * (mixed(where) >> (64 - kHintBits))];
    int way = kWays - 1;  // the hint to replace: one under the same addresses, else the oldest
    for (int w = 0; w < kWays; ++w) {
      if (h[w].where != where) continue;
      if (sameUnits(h[w].ref, at)) return last(where, h[w].ref);
      way = w;
    }
    const size_t ref = size_;
    if (ref + units_ >= EqNoCopy || (ref + units_ > room_ && !grow(ref + units_))) return EqNoCopy;
    size_ = ref + units_;
    ORV_UTF16* c = texts_.get() + ref;
    ORV_UTF16* u = c + n_;
    for (int k = 0; k < n_; ++k) {
      const int w = EqLineWidth[field_[k]];
      if (at[k] != nullptr) {
        std::memcpy(u, at[k], size_t(w) * sizeof(ORV_UTF16));
        c[k] = ORV_UTF16(EqUnitsBeforeNul(u, w));
      } else {
        memsetU16(u, u' ', size_t(w));
        u[0] = 0;
        c[k] = 0;
      }
      u += w;
    }
    std::copy_backward(h, h + way, h + way + 1);  // the newest hint first
    h[0] = Hint{where, uint32_t(ref)};
    return last(where, uint32_t(ref));
  }
  // The k-th field of a copy and its length.
  const ORV_UTF16* text(uint32_t ref, int k) const { return texts_.get() + ref + offset_[k]; }
  int length(uint32_t ref, int k) const { return texts_[ref + size_t(k)]; }
  int field(int k) const { return field_[k]; }
  int fields() const { return n_; }
  // Before a listing: forgets the copies once they pass kKeep units (their
  // room stays, as do the hints).
  void trim() {
    if (size_ > kKeep) size_ = 0;
  }

 private:
  // Units of copies kept from one listing to the next: a megabyte, the
  // fields of some 3,000 pairs of owners.
  static constexpr size_t kKeep = size_t(1) << 19;
  // Hints in sets of two under a hash of the fields' addresses.
  static constexpr int kHintBits = 11;
  static constexpr int kWays = 2;
  static constexpr size_t kHints = size_t(kWays) << kHintBits;
  struct Hint {
    uint64_t where;  // the fields' addresses in one word
    uint32_t ref;
  };
  // The bits of an address stirred, so that records at any stride spread
  // over all sets.
  static uint64_t mixed(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ull;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dull;
    return x ^ (x >> 33);
  }
  // Notes the copy taken for a line, for the next line.
  uint32_t last(uint64_t where, uint32_t ref) {
    lastWhere_ = where;
    lastRef_ = ref;
    return ref;
  }
  // Room for at least `units` units, the copies kept.
  bool grow(size_t units) {
    size_t room = room_ != 0 ? room_ : 64 * units_;
    while (room < units) room *= 2;
    std::unique_ptr<ORV_UTF16[]> t;
    try {
      t.reset(new ORV_UTF16[room]);
    } catch (...) {
      return false;
    }
    if (size_ != 0) std::memcpy(t.get(), texts_.get(), size_ * sizeof(ORV_UTF16));
    texts_ = std::move(t);
    room_ = room;
    return true;
  }
  bool makeHints() {
    try {
      hints_.reset(new Hint[kHints]);
    } catch (...) {
      return false;
    }
    for (size_t i = 0; i < kHints; ++i) hints_[i] = Hint{0, EqNoCopy};
    return true;
  }
  // The copy at ref (of this listing or an earlier one) holds what the
  // addresses hold now; a missing field matches a copy of length 0.
  bool sameUnits(uint32_t ref, const ORV_UTF16* const* at) const {
    if (ref == EqNoCopy || size_t(ref) + units_ > size_) return false;
    for (int k = 0; k < n_; ++k) {
      if (at[k] == nullptr) {
        if (length(ref, k) != 0) return false;
      } else if (std::memcmp(text(ref, k), at[k], size_t(EqLineWidth[field_[k]]) * sizeof(ORV_UTF16)) != 0) {
        return false;
      }
    }
    return true;
  }

  int n_ = 0;
  int field_[kMax] = {};
  size_t offset_[kMax] = {};  // of each field in a copy, its lengths included
  size_t units_ = 0;
  std::unique_ptr<ORV_UTF16[]> texts_;  // the copies, one after the other
  size_t size_ = 0;                     // units in use
  size_t room_ = 0;                     // units of texts_
  std::unique_ptr<Hint[]> hints_;
  uint64_t lastWhere_ = 0;              // the fields' addresses of the copy taken last
  uint32_t lastRef_ = EqNoCopy;         // and that copy
};

// The own fields of held lines rebuilt at their full width, in buffers that
// stay blank beyond what the lines wrote: a line copies its kept units and
// blanks only what the line before it in the same buffers kept beyond them.
struct EqLineBuffers {
  ORV_UTF16 field[EqOwnFields][ENQ_ARG_LN];
  int written[EqOwnFields];  // units of the buffer that are not blanks
  void clear() {
    for (int k = 0; k < EqOwnFields; ++k) {
      memsetU16(field[k], u' ', size_t(EqLineWidth[EqOwnField[k]]));
      written[k] = 0;
    }
  }
};

// The held lines of one listing with their owner copies.
class EqHeldLines {
 public:
  // Holds a line of the table's nine texts: 0, or 8 without memory.
  int hold(const ORV_UTF16* const* text, int32_t use, int32_t useVB, ORV_UTF16 backupType);
  // Forgets the held lines; their blocks stay for the next listing, and so
  // do the owner copies up to a megabyte.
  void drop() {
    if (!blocks_.empty()) blocks_[0].used = 0;
    last_ = 0;
    copies_.trim();
  }
  // The held lines lie from begin(b) to end(b) of each block b below blocks().
  size_t blocks() const { return blocks_.empty() ? 0 : last_ + 1; }
  const unsigned char* begin(size_t b) const { return blocks_[b].bytes.get(); }
  const unsigned char* end(size_t b) const { return blocks_[b].bytes.get() + blocks_[b].used; }
  // The held line at p into the buffers and the line as Java receives it
  // (the owners' fields from their copy); the line's size answered.
  size_t rebuild(const unsigned char* p, EqLineBuffers* b, EqLineView* v) const;

 private:
  struct HeldBlock {
    std::unique_ptr<unsigned char[]> bytes;
    size_t used = 0;
  };
  unsigned char* room(size_t size);

  std::vector<HeldBlock> blocks_;
  size_t last_ = 0;  // the block being filled
  // Owner key, update owner's key, client, user name, transaction code.
  EqHeldCopies copies_{3, 4, 6, 7, 8};
};

// The held lines of the outermost listing, kept from one listing to the next.
EqHeldLines& EqKeptLines();
