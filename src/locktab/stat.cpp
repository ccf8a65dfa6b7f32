// Statistics of the table counted per process and summed when read (see
// stat.h): the counting into this process's share, the sums, and the folding
// of the shares into the header that comes before any setting of its words.
#include "locktab/stat.h"

#include <atomic>
#include <cstddef>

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
uint64_t load(const uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

uint64_t headerTime(const EnqAdmin* a, int t) {
  return uint64_t(load(a->*kTimes[t].s1000)) * kGiga + load(a->*kTimes[t].us);
}

// The header's words with the shares of every process that counted, less the base.
struct Sums {
  uint32_t cnt[ENQ_STAT_COUNTERS];
  uint64_t us[3];
};

// The shares of every process that counted, summed (0 without a journal).
void shareSums(Sums* s) {
  *s = Sums{};
  const EnqStatBase* b = EnqJournalStatBase();
  if (b == nullptr) return;
  for (uint32_t used = load(b->Used); used != 0; used &= used - 1) {
    const EnqStatShare* sh = &b->Share[__builtin_ctz(used)];
    for (uint32_t i = 0; i < ENQ_STAT_COUNTERS; i++) s->cnt[i] += load(sh->Cnt[i]);
    for (int t = 0; t < 3; t++) s->us[t] += load(sh->Us[t]);
  }
}

// The figures from the shares' sums: the header's words, plus the sums, less the base.
void figures(const Sums& sums, Sums* out) {
  EnqAdmin* a = EnqAdm;
  const EnqStatBase* b = EnqJournalStatBase();
  for (uint32_t i = 0; i < ENQ_STAT_COUNTERS; i++)
    out->cnt[i] = load(counters(a)[i]) + sums.cnt[i] - (b != nullptr ? load(b->Cnt[i]) : 0u);
  for (int t = 0; t < 3; t++) out->us[t] = headerTime(a, t) + sums.us[t] - (b != nullptr ? load(b->Us[t]) : 0u);
}

}  // namespace

void EnqStatCount(uint32_t EnqAdmin::*counter, uint32_t n) {
  if (EnqAdm == nullptr) return;
  const uint32_t i = counterIndex(counter);
  EnqStatShare* own = i < ENQ_STAT_COUNTERS ? EnqJournalOwnStat() : nullptr;
  // Processes whose ids meet in one log share its counters: atomic adds.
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
  *f = EnqStatFigures{};
  if (EnqAdm == nullptr) return;
  Sums sums, fig;
  shareSums(&sums);
  figures(sums, &fig);
  for (uint32_t i = 0; i < ENQ_STAT_COUNTERS; i++) f->Cnt[i] = fig.cnt[i];
  for (int t = 0; t < 3; t++) {
    f->Us[t] = uint32_t(fig.us[t] % kGiga);
    f->S1000[t] = uint32_t(fig.us[t] / kGiga);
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
  Sums sums, fig;
  shareSums(&sums);
  figures(sums, &fig);
  EnqAdmin* a = EnqAdm;
  for (uint32_t i = 0; i < ENQ_STAT_COUNTERS; i++) {
    counters(a)[i] = fig.cnt[i];
    b->Cnt[i] = sums.cnt[i];
  }
  for (int t = 0; t < 3; t++) {
    a->*kTimes[t].us = uint32_t(fig.us[t] % kGiga);
    a->*kTimes[t].s1000 = uint32_t(fig.us[t] / kGiga);
    b->Us[t] = sums.us[t];
  }
}
