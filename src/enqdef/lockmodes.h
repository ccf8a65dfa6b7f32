// The lock-mode table, the one place that knows the lock modes' letters: per
// letter, whether a request may carry it (the client call and the test driver
// refuse any other with 8), whether the lock table takes it in an enqueue and
// in a release (any other: 4, "GE8"), the mode the table checks it as and
// whether it is only checked (the check-only letters and the AND header '+',
// mapped by the internal request), and whether a lock of it is stored in the
// table (an entry's mode; the set of a cluster skips the others). One row per
// letter; every other letter is refused by the client and by the table.
//
// How two modes meet is not here: the collision rules are code, in
// src/locktab/collision.cpp (againstOtherOwner, againstSameOwner,
// finishOptExcl), because cumulation and the deletion of optimistic locks do
// not fit a matrix. A change of a letter's row changes what reaches them.
//
// The questions compile to constant tests: each property of the rows is
// folded at compile time into one word with a bit per letter.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// ---- the letters: one unit per granule ------------------------------------------
#define LOCK_MODE_EXCL u'E'               // exclusive; the same owner cumulates
#define LOCK_MODE_EXCL_NOCUM u'X'         // exclusive; the same owner collides too
#define LOCK_MODE_SHARED u'S'             // shared with 'S' and 'O' of other owners
#define LOCK_MODE_OPT u'O'                // optimistic: shared like 'S', deleted by another owner's 'R'
#define LOCK_MODE_OPTEXCL u'R'            // the own 'O' made exclusive; other owners' 'O' deleted
#define LOCK_MODE_AND u'+'                // header of an AND group (its key's first two units: the count)
#define LOCK_MODE_CHECK_OPTEXCL u'C'      // 'R' only checked: nothing deleted or converted
#define LOCK_MODE_CHECK_EXCL_NOCUM u'U'   // 'X' only checked
#define LOCK_MODE_CHECK_EXCL u'V'         // 'E' only checked
#define LOCK_MODE_CHECK_SHARED u'W'       // 'S' only checked

struct EnqLockModeRow {
  ORV_UTF16 Letter;
  bool Accepted;   // a request may carry it (EnqIsAcceptedMode)
  bool Enqueue;    // the table takes it in an enqueue (EnqueMem)
  bool Release;    // the table takes it in a release (DequeMem)
  ORV_UTF16 Base;  // the mode the table checks it as (the internal request's)
  bool CheckOnly;  // only checked, never set (the internal request's CheckOnly)
  bool Stored;     // a lock of it is stored as an entry's mode (the set of a cluster)
};

namespace enqlockmodes {

constexpr EnqLockModeRow kRows[] = {
    //  letter                      accepted enqueue release base            check-only stored
    {LOCK_MODE_EXCL,                true,    true,   true,   LOCK_MODE_EXCL,        false, true},
    {LOCK_MODE_EXCL_NOCUM,          true,    true,   true,   LOCK_MODE_EXCL_NOCUM,  false, true},
    {LOCK_MODE_SHARED,              true,    true,   true,   LOCK_MODE_SHARED,      false, true},
    {LOCK_MODE_OPT,                 true,    true,   true,   LOCK_MODE_OPT,         false, true},
    {LOCK_MODE_OPTEXCL,             true,    true,   false,  LOCK_MODE_OPTEXCL,     false, false},
    {LOCK_MODE_AND,                 true,    true,   true,   LOCK_MODE_AND,         true,  false},
    {LOCK_MODE_CHECK_OPTEXCL,       true,    true,   false,  LOCK_MODE_OPTEXCL,     true,  false},
    {LOCK_MODE_CHECK_EXCL_NOCUM,    true,    true,   true,   LOCK_MODE_EXCL_NOCUM,  true,  false},
    {LOCK_MODE_CHECK_EXCL,          true,    true,   true,   LOCK_MODE_EXCL,        true,  false},
    {LOCK_MODE_CHECK_SHARED,        true,    true,   true,   LOCK_MODE_SHARED,      true,  false},
};

// Every letter lies within 64 units from the first, so that a property is one
// word with bit (letter - kFirst).
constexpr ORV_UTF16 kFirst = LOCK_MODE_AND;

constexpr uint64_t mask(bool EnqLockModeRow::*property) {
  uint64_t m = 0;
  for (const EnqLockModeRow& r : kRows)
    if (r.*property) m |= uint64_t(1) << (r.Letter - kFirst);
  return m;
}

constexpr bool has(uint64_t m, ORV_UTF16 letter) {
  const unsigned bit = unsigned(letter) - unsigned(kFirst);
  return bit < 64 && ((m >> bit) & 1) != 0;
}

inline constexpr uint64_t kAccepted = mask(&EnqLockModeRow::Accepted);
inline constexpr uint64_t kEnqueue = mask(&EnqLockModeRow::Enqueue);
inline constexpr uint64_t kRelease = mask(&EnqLockModeRow::Release);
inline constexpr uint64_t kCheckOnly = mask(&EnqLockModeRow::CheckOnly);
inline constexpr uint64_t kStored = mask(&EnqLockModeRow::Stored);

constexpr bool rowsFit() {
  for (const EnqLockModeRow& r : kRows) {
    if (r.Letter < kFirst || r.Letter - kFirst >= 64) return false;
    for (const EnqLockModeRow& b : kRows) {
      // A letter is taken as its base is: the table reads the mapped letter.
      if (b.Letter == r.Base && (b.Base != b.Letter || b.CheckOnly != (b.Letter == LOCK_MODE_AND) ||
                                 b.Enqueue != r.Enqueue || b.Release != r.Release))
        return false;
    }
  }
  return true;
}
static_assert(rowsFit());

}  // namespace enqlockmodes

// Whether m is a lock mode a request may carry.
constexpr bool EnqIsAcceptedMode(ORV_UTF16 m) { return enqlockmodes::has(enqlockmodes::kAccepted, m); }

// Whether the lock table takes a granule of mode m in an enqueue (enqueue
// true) or in a release.
constexpr bool EnqLockModeAllowed(ORV_UTF16 m, bool enqueue) {
  return enqlockmodes::has(enqueue ? enqlockmodes::kEnqueue : enqlockmodes::kRelease, m);
}

// Whether a granule of mode m is only checked, never set.
constexpr bool EnqLockModeCheckOnly(ORV_UTF16 m) { return enqlockmodes::has(enqlockmodes::kCheckOnly, m); }

// The mode the table checks m as: the base of a check-only letter, else m
// itself (a letter without a row too).
constexpr ORV_UTF16 EnqLockModeBase(ORV_UTF16 m) {
#pragma GCC unroll 16
  for (const EnqLockModeRow& r : enqlockmodes::kRows)
    if (r.Base != r.Letter && r.Letter == m) return r.Base;
  return m;
}

// Whether a lock of mode m is stored in the table.
constexpr bool EnqLockModeStored(ORV_UTF16 m) { return enqlockmodes::has(enqlockmodes::kStored, m); }

static_assert(EnqIsAcceptedMode(LOCK_MODE_CHECK_OPTEXCL) && !EnqIsAcceptedMode(u'Q') && !EnqIsAcceptedMode(0x2045));
static_assert(EnqLockModeAllowed(LOCK_MODE_OPTEXCL, true) && !EnqLockModeAllowed(LOCK_MODE_OPTEXCL, false));
static_assert(EnqLockModeBase(LOCK_MODE_CHECK_SHARED) == LOCK_MODE_SHARED && EnqLockModeBase(u'Q') == u'Q');
static_assert(EnqLockModeStored(LOCK_MODE_OPT) && !EnqLockModeStored(LOCK_MODE_CHECK_EXCL));
