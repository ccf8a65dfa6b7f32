// Statistics of the table counted per process and summed when read (see
// stat.h): the counting into this process's share, the sums, and the folding
// of the shares into the header that comes before any setting of its words.
#include "locktab/stat.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "enqdef/extform.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/table.h"

namespace {

static_assert(offsetof(EnqAdmin, CntStamp) - offsetof(EnqAdmin, CntEnq) == 4 * (ENQ_STAT_COUNTERS - 1),
              "the counters lie side by side, CntEnq first and CntStamp last");
static_assert(sizeof(EnqStatFigures::Cnt) / sizeof(uint32_t) == ENQ_STAT_COUNTERS);

struct TimeWords {
  uint32_t EnqAdmin::*us;
  uint32_t EnqAdmin::*s1000;
};
constexpr TimeWords kTimes[3] = {
    {&EnqAdmin::T_Lock_Sum, &EnqAdmin::T_Lock_Sum_1000s},
    {&EnqAdmin::T_WaitLock_Sum, &EnqAdmin::T_WaitLock_Sum_1000s},
    {&EnqAdmin::T_Total_Sum, &EnqAdmin::T_Total_Sum_1000s},
};
constexpr uint64_t kGiga = 1000000000u;

// The header's counters as one array (they lie side by side).
uint32_t* counters(EnqAdmin* a) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(a) + offsetof(EnqAdmin, CntEnq));
}

// The counter's place among CntEnq .. CntStamp; ENQ_STAT_COUNTERS for any other word.
uint32_t counterIndex(uint32_t EnqAdmin::*word) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(&(EnqAdm->*word)) - reinterpret_cast<uintptr_t>(EnqAdm);
  const uintptr_t i = (at - offsetof(EnqAdmin, CntEnq)) / sizeof(uint32_t);
  return at >= offsetof(EnqAdmin, CntEnq) && i < ENQ_STAT_COUNTERS ? uint32_t(i) : ENQ_STAT_COUNTERS;
}

uint32_t load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

// The 20 counters as five vectors of four, added a vector at a time.
typedef uint32_t Four __attribute__((vector_size(16)));
constexpr int kFours = ENQ_STAT_COUNTERS / 4;
static_assert(ENQ_STAT_COUNTERS % 4 == 0);
struct Counters {
  Four v[kFours];
};
inline void add(Counters& to, const uint32_t* at) {
#pragma GCC unroll 5
  for (int k = 0; k < kFours; k++) {
    Four v;
    memcpy(&v, at + 4 * k, sizeof v);
    to.v[k] += v;
  }
}
inline void subtract(Counters& from, const uint32_t* at) {
#pragma GCC unroll 5
  for (int k = 0; k < kFours; k++) {
    Four v;
    memcpy(&v, at + 4 * k, sizeof v);
    from.v[k] -= v;
  }
}

// The figures (header plus shares less base) and the shares' sums alone.
// Words that other processes raise meanwhile are read as they are: aligned
// words, each read whole. Left to the compiler to inline or not: forced
// inline, it saved nothing measurable (bench_locktab_road, builds with and
// without alternating, eleven rounds on a shared 8-core host: the client
// pair, which reads the figures after every request, 0.99 times without).
inline void sums(uint32_t fig[ENQ_STAT_COUNTERS], uint64_t figUs[3],
                                               uint32_t shares[ENQ_STAT_COUNTERS], uint64_t sharesUs[3]) {
  const EnqAdmin* a = EnqAdm;
  Counters c{};
  uint64_t us[3] = {};
  const EnqStatBase* b = EnqJournalStatBase();
  if (b != nullptr) {
    for (uint32_t used = load(b->Used); used != 0; used &= used - 1) {
      const EnqStatShare& sh = b->Share[__builtin_ctz(used)];
      add(c, sh.Cnt);
      for (int t = 0; t < 3; t++) us[t] += sh.Us[t];
    }
  }
  if (shares != nullptr) {
    memcpy(shares, c.v, sizeof c.v);
    memcpy(sharesUs, us, sizeof us);
  }
  add(c, counters(EnqAdm));
  us[0] += uint64_t(a->T_Lock_Sum_1000s) * kGiga + a->T_Lock_Sum;
  us[1] += uint64_t(a->T_WaitLock_Sum_1000s) * kGiga + a->T_WaitLock_Sum;
  us[2] += uint64_t(a->T_Total_Sum_1000s) * kGiga + a->T_Total_Sum;
  if (b != nullptr) {
    subtract(c, b->Cnt);
    for (int t = 0; t < 3; t++) us[t] -= b->Us[t];
  }
  memcpy(fig, c.v, sizeof c.v);
  memcpy(figUs, us, sizeof us);
}

}  // namespace

void EnqStatCount(uint32_t EnqAdmin::*counter, uint32_t n) {
  if (EnqAdm == nullptr) return;
  const uint32_t i = counterIndex(counter);
  EnqStatShare* own = i < ENQ_STAT_COUNTERS ? EnqJournalOwnStat() : nullptr;
  // Two processes may count into one share (none was free): atomic adds.
  if (own != nullptr) __atomic_fetch_add(&own->Cnt[i], n, __ATOMIC_RELAXED);
  else std::atomic_ref<uint32_t>(EnqAdm->*counter).fetch_add(n, std::memory_order_relaxed);
}

void EnqStatAddTime(EnqStatTimeSum sum, uint64_t us) {
  if (EnqAdm == nullptr) return;
  if (EnqStatShare* own = EnqJournalOwnStat()) {
    __atomic_fetch_add(&own->Us[sum], us, __ATOMIC_RELAXED);
    return;
  }
  EnqAddTimePair(EnqAdm->*kTimes[sum].us, EnqAdm->*kTimes[sum].s1000, us);
}

void EnqStatRead(EnqStatFigures* f) {
  if (EnqAdm == nullptr) {
    *f = EnqStatFigures{};
    return;
  }
  uint64_t us[3];
  sums(f->Cnt, us, nullptr, nullptr);
  for (int t = 0; t < 3; t++) {
    f->Us[t] = uint32_t(us[t] % kGiga);
    f->S1000[t] = uint32_t(us[t] / kGiga);
  }
}

uint32_t EnqStatWord(const EnqStatFigures& f, uint32_t EnqAdmin::*word) {
  if (EnqAdm == nullptr) return 0;
  const uint32_t i = counterIndex(word);
  if (i < ENQ_STAT_COUNTERS) return f.Cnt[i];
  for (int t = 0; t < 3; t++) {
    if (word == kTimes[t].us) return f.Us[t];
    if (word == kTimes[t].s1000) return f.S1000[t];
  }
  return load(EnqAdm->*word);
}

uint32_t EnqStatValue(uint32_t EnqAdmin::*word) {
  EnqStatFigures f;
  EnqStatRead(&f);
  return EnqStatWord(f, word);
}

void EnqStatFoldIntoHeader() {
  EnqStatBase* b = EnqJournalStatBase();
  if (EnqAdm == nullptr || b == nullptr) return;
  // One reading of the shares serves both the header and the base: a count
  // that lands in a share meanwhile stays above the base, and counts.
  uint32_t fig[ENQ_STAT_COUNTERS], shares[ENQ_STAT_COUNTERS];
  uint64_t figUs[3], sharesUs[3];
  sums(fig, figUs, shares, sharesUs);
  EnqAdmin* a = EnqAdm;
  memcpy(counters(a), fig, sizeof fig);
  memcpy(b->Cnt, shares, sizeof shares);
  for (int t = 0; t < 3; t++) {
    a->*kTimes[t].us = uint32_t(figUs[t] % kGiga);
    a->*kTimes[t].s1000 = uint32_t(figUs[t] / kGiga);
    b->Us[t] = sharesUs[t];
  }
}

// ---- the table's figures in the statistics record ----------------------------------
// (EnqStatRecordDue, EnqStatRecordFill: enqdef/extform.h). They stand beside the
// reader of the shares, so that the administration's statistics, run after
// every table operation, leave them due without a call up to the client head.

namespace {
// The record whose table figures a table operation left due (EnqStatRecordDue).
EnqGlobalStatistics* s_figuresDue = nullptr;

// The table's counters and time sums into stat. Out of line: the road that
// only leaves the figures due (EnqStatRecordDue, after every table operation)
// then needs no stack frame.
__attribute__((noinline)) void fillFigures(EnqGlobalStatistics* stat) {
  EnqStatFigures fig;
  EnqStatRead(&fig);
#define CNT(field) stat->field = fig.Cnt[ENQ_STAT_CNT(field)]
  CNT(CntEnq);
  CNT(CntEnqFail);
  CNT(CntEnqError);
  CNT(CntDeq);
  CNT(CntDeqError);
  CNT(CntDeqAll);
  CNT(CntClnUp);
  CNT(CntPerm);
  CNT(CntInfo);
  CNT(CntComp);
  CNT(CntVefy);
  CNT(CntWrite);
  CNT(CntBckWr);
#undef CNT
  stat->T_Lock_Sum = fig.Us[ENQ_STAT_T_LOCK];
  stat->T_Lock_Sum_1000s = fig.S1000[ENQ_STAT_T_LOCK];
  stat->T_WaitLock_Sum = fig.Us[ENQ_STAT_T_WAITLOCK];
  stat->T_WaitLock_Sum_1000s = fig.S1000[ENQ_STAT_T_WAITLOCK];
  stat->T_Total_Sum = fig.Us[ENQ_STAT_T_TOTAL];
  stat->T_Total_Sum_1000s = fig.S1000[ENQ_STAT_T_TOTAL];
}

}  // namespace

void EnqStatRecordDue(EnqGlobalStatistics* rec) {
  // A caller's own record may be gone before anyone reads it: it takes the
  // figures at once. Only the process's record is left due.
  if (rec != nullptr && rec != &EnqGlobalStat) {
    fillFigures(rec);
    return;
  }
  s_figuresDue = rec;
}

void EnqStatRecordFill() {
  if (s_figuresDue == nullptr) return;
  fillFigures(s_figuresDue);
  s_figuresDue = nullptr;
}
