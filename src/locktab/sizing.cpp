// Sizing of the lock table segment: divides a configured size among the
// header, the three record tables (equal counts), the two top-list areas and
// the FI index area, and lays out the area offsets. Pure computation apart
// from the trace lines.
#include "fi/fi.h"
#include "locktab/layout.h"
#include "locktab/lkint.h"

namespace {

uint32_t roundUp(uint64_t v, uint32_t to) { return uint32_t((v + to - 1) / to * to); }

// Space of the two top lists as the sizing counts it (each rounded to 8).
int64_t topListSpace(int32_t t) {
  return roundUp(int64_t(t) * ENQ_TOP_ARG_SIZE, 8) + roundUp(int64_t(t) * ENQ_TOP_USER_SIZE, 8);
}

// One try of the loop: hash size and total for a count.
void evaluate(int32_t maxEntries, int32_t topLen, int32_t* hash, int64_t* total) {
  *hash = EnqFiAreaSize(maxEntries);
  *total = int64_t(*hash) + topListSpace(topLen) + int64_t(maxEntries) * ENQ_LOCK_SPACE +
           ENQ_SIZING_FIXED;
}

}  // namespace

int32_t EnqFiAreaSize(int32_t maxEntries) {
  if (maxEntries <= 0) return 0;
  uint64_t sz = FiSize(2, uint32_t(2 * int64_t(maxEntries)), ENQ_ARGKEY_LN, 2);
  return int32_t(roundUp(sz, 8));
}

int EnqComputeSizing(int32_t tableSize, int32_t topLen, EnqSizing* out) {
  const int64_t s = tableSize;
  EnqSizing r{};
  r.TableSize = tableSize;
  r.TopLen = topLen;

  DPTRC(TrcFileEnq, 2, cU("EntrySize        = %d\n"), int(ENQ_ENTRY_SIZE));
  DPTRC(TrcFileEnq, 2, cU("UserIdxSize      = %d\n"), int(ENQ_USER_IDX_SIZE));
  DPTRC(TrcFileEnq, 2, cU("ArgIdxSize       = %d\n"), int(ENQ_ARG_IDX_SIZE));
  DPTRC(TrcFileEnq, 2, cU("AdmSize          = %d\n"), int(ENQ_ADM_SIZE));

  int64_t effective = s / 2 - 24784;
  int64_t maxEntries = effective / ENQ_LOCK_SPACE;
  int64_t total = 0;
  int32_t hash = 0;
  for (int tries = 0; tries < 100; tries++) {
    DPTRC(TrcFileEnq, 3, cU("Effective Size   = %d\n"), int(effective));
    DPTRC(TrcFileEnq, 3, cU("Avr Entry        = %d\n"), int(ENQ_LOCK_SPACE));
    DPTRC(TrcFileEnq, 3, cU("MaxEntries       = %d\n"), int(maxEntries));
    DPTRC(TrcFileEnq, 3, cU("Max Top Users    = %d\n"), int(topLen));
    DPTRC(TrcFileEnq, 3, cU("Max Top Args     = %d\n"), int(topLen));
    r.Tries = tries + 1;
    r.MaxUsers = r.MaxArgs = int32_t(maxEntries);
    DPTRC(TrcFileEnq, 3, cU("MaxUsers         = %d\n"), int(r.MaxUsers));
    DPTRC(TrcFileEnq, 3, cU("MaxArgs          = %d\n"), int(r.MaxArgs));
    evaluate(int32_t(maxEntries), topLen, &hash, &total);
    DPTRC(TrcFileEnq, 3, cU("Total: %d  Tables: %d Hash: %d\n"), int(total), int(maxEntries * ENQ_LOCK_SPACE),
            int(hash));
    effective = maxEntries * ENQ_LOCK_SPACE;
    if (total > s) {
      maxEntries -= maxEntries * 10 / 100;
    } else if (total >= (s / 100) * 93) {
      r.Accepted = true;
      break;
    } else {
      maxEntries += maxEntries * 2 / 100;
    }
    DPTRC(TrcFileEnq, 3, cU("Try Hash: %d\n"), int(hash));
  }
  if (!r.Accepted) {
    // The loop gave up: the last adjustment applies to all three counts and
    // the total is taken anew, so that the layout checked below is the one
    // that will be built (never one larger than the segment).
    r.MaxUsers = r.MaxArgs = int32_t(maxEntries);
    evaluate(int32_t(maxEntries), topLen, &hash, &total);
  }
  r.MaxEntries = int32_t(maxEntries);
  r.HashSize = hash;
  r.Total = int32_t(total);
  DPTRC(TrcFileEnq, 3, cU("MaxEntries       = %d\n"), int(r.MaxEntries));
  DPTRC(TrcFileEnq, 3, cU("MaxUsers         = %d\n"), int(r.MaxUsers));
  DPTRC(TrcFileEnq, 3, cU("MaxArgs          = %d\n"), int(r.MaxArgs));
  DPTRC(TrcFileEnq, 2, cU("Total Space Requirements...: %d\n"), int(total));
  DPTRC(TrcFileEnq, 2, cU("Wasted Space...............: %d\n"), int(s - total));
  *out = r;
  if (total > s || maxEntries <= 0) return ENQ_ERROR;
  return 0;
}

void EnqComputeOffsets(const EnqSizing& s, EnqAreaOffsets* out) {
  EnqAreaOffsets o{};
  o.ArgIdxOfs = 0;
  o.UserIdxOfs = uint32_t(s.MaxArgs) * ENQ_ARG_IDX_SIZE;
  o.EntryOfs = o.UserIdxOfs + uint32_t(s.MaxUsers) * ENQ_USER_IDX_SIZE;
  o.TopUserOfs = roundUp(uint64_t(o.EntryOfs) + uint64_t(s.MaxEntries) * ENQ_ENTRY_SIZE, 16);
  o.TopArgOfs = roundUp(uint64_t(o.TopUserOfs) + uint64_t(ENQ_TOP_USER_SIZE) * s.TopLen, 16);
  uint32_t afterTop = roundUp(uint64_t(o.TopArgOfs) + uint64_t(ENQ_TOP_ARG_SIZE) * s.TopLen, 16);
  o.HashOfs = s.HashSize != 0 ? afterTop : 0;
  o.End = afterTop + uint32_t(s.HashSize);
  *out = o;
}
