// Lock table: exact and generic search, setting and removing a lock through
// the chains, and an empty operation frame, on a table in process memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "locktab/locktab.h"
#include "support/text16.h"
#include "locktab/frame.h"

namespace {

// Owns one block laid out as a lock table without a semaphore; the constructor aborts if sizing,
// layout use or the block fails, and each benchmark makes its own so fills never carry over.
struct Table {
  uint8_t* block = nullptr;
  explicit Table(int32_t size) {
    EnqSizing z;
    if (EnqComputeSizing(size, 10, &z) != 0) abort();
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
    // whole 4096-byte pages; only `size` bytes are zeroed.
    block = static_cast<uint8_t*>(aligned_alloc(4096, (size_t(size) + 4095) / 4096 * 4096));
    memset(block, 0, size_t(size));
    EnqAdmin* a = reinterpret_cast<EnqAdmin*>(block);
    EnqLayoutHeader(a, z);
    a->NoSemaphore = 1;
    if (EnqMemUseBlock(a) != 0) abort();
    LstReset();
  }
  ~Table() {
    EnqMemForget();
    free(block);
  }
};

using lktest::FieldText;

// Reuses the argument and owner records when a search finds them, else takes free ones and hashes
// them in; each call takes a new entry, so repeating a key and owner adds another lock.
uint32_t setLock(const std::u16string& key, const std::u16string& owner) {
  uint32_t a = SearchArg(key.c_str());
  if (a == 0) {
    a = GetFreeArg();
    memcpy(EnqArgAt(a)->Name, key.data(), ENQ_ARGKEY_LN * 2);
    InsertNameArgHash(a);
  }
  uint32_t u = SearchUser(owner.c_str());
  if (u == 0) {
    u = GetFreeUser();
    memcpy(EnqUserAt(u)->Owner, owner.data(), ENQ_KEY_LN * 2);
    InsertUserHash(u);
  }
  uint32_t e = GetFreeEntry();
  EnqEntryAt(e)->Use = 1;
  LstInsert(a, u, 0, e);
  return e;
}

// Thirteen table names in turn: i = 27 gives "TABLE1" with "ARG27", padded to 30 and 150 units.
std::u16string keyOf(int i) { return FieldText("TABLE" + std::to_string(i % 13), 30) + FieldText("ARG" + std::to_string(i), 150); }

void fill(int n) {
  for (int i = 0; i < n; i++) setLock(keyOf(i), FieldText("OWNER" + std::to_string(i % 50), 58));
}

void BM_SearchArgExact(benchmark::State& st) {
  Table t(16 << 20);
  fill(int(st.range(0)));
  int i = 0;
  // The modulo keeps every searched key among those filled, and the key is built inside the timed
  // loop.
  for (auto _ : st) benchmark::DoNotOptimize(SearchArg(keyOf(i++ % int(st.range(0))).c_str()));
}
BENCHMARK(BM_SearchArgExact)->Arg(1000)->Arg(10000);

void BM_SearchArgGeneric(benchmark::State& st) {
  Table t(16 << 20);
  fill(int(st.range(0)));
  std::u16string k = FieldText("TABLE3", 30) + FieldText("ARG1", 150);
  // Units 30 to 33 hold "ARG1"; wildcards from 34 on match ARG1, ARG10, ARG100 and so on.
  for (size_t p = 34; p < 180; p++) k[p] = ENQ_WILDCARD_UNIT;  // "ARG1*"
  for (auto _ : st) {
    int n = 0;
    for (uint32_t s = SearchGenArg(k.c_str(), 1); s != 0; s = SearchGenArg(k.c_str(), 0)) n++;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SearchArgGeneric)->Arg(1000)->Arg(10000);

void BM_SetAndRemoveLock(benchmark::State& st) {
  Table t(16 << 20);
  fill(int(st.range(0)));
  std::u16string k = FieldText("BENCH", 30) + FieldText("ONE", 150), o = FieldText("BENCH-OWNER", 58);
  // Removing what was set keeps the table at its filled size.
  for (auto _ : st) LstRemove(setLock(k, o));
}
BENCHMARK(BM_SetAndRemoveLock)->Arg(0)->Arg(10000);

void BM_EmptyFrame(benchmark::State& st) {
  Table t(4 << 20);
  for (auto _ : st) EnqFrame frame;
}
BENCHMARK(BM_EmptyFrame);

}  // namespace

BENCHMARK_MAIN();
