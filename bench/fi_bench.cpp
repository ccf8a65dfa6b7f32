// Benchmarks of the FI index: exact find of 180-unit lock-argument keys (a
// 30-unit table name shared by all keys, then the argument) with 10^4, 10^5
// and 10^6 keys stored, beside std::unordered_map<std::u16string, ...>::find on
// the same keys; generic find of a key with one wildcard unit among 10^5 keys.
//
// Two query orders: "hot" cycles through 256 stored keys (the working set of a
// burst of lock requests stays in cache), "cold" visits all stored keys in a
// random order (every lookup misses the caches at the larger sizes).
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
#include "fi/fi.h"

namespace {

constexpr uint32_t kLen = 180;
constexpr ORV_UTF16 kWild = 0xFFFF;

struct Rec {
  ORV_UTF16 key[kLen];
};

// n keys in an area, the same keys in a hash map, and query orders.
struct Fixture {
  std::vector<Rec> recs;
  void* block = nullptr;
  FiHandle* h = nullptr;
  std::unordered_map<std::u16string, uint32_t> map;
  std::vector<std::vector<ORV_UTF16>> queries;   // copies, apart from the stored keys
  std::vector<std::u16string> mapQueries;
  std::vector<uint32_t> hot, cold;               // query orders (indexes)

  explicit Fixture(size_t n) : recs(n) {
    std::mt19937_64 rng(42);
    const std::u16string table = u"ZLOCK_DOCUMENT_HEADER_ARCHIVE1";  // 30 units
    std::vector<uint64_t> numbers;
    std::unordered_map<uint64_t, bool> seen;
    while (numbers.size() < n) {
      uint64_t v = rng() % 10000000000ull;
      if (seen.emplace(v, true).second) numbers.push_back(v);
    }
    size_t bytes = FiSize(1, static_cast<int>(n), kLen, FI_FLAG_FULL_NODES);
    block = std::aligned_alloc(16, (bytes + 15) & ~size_t{15});
    FiArea* a = nullptr;
    if (FiInit(block, u"BENCH", FI_FLAG_FULL_NODES, 1, static_cast<int>(n), kLen, kWild, u' ', &a) != 0 ||
        FiOpenIndex(a, 1, 0, recs.data(), kLen, &h) != 0)
      std::abort();
    for (size_t i = 0; i < n; ++i) {
      // Client, then a ten-digit document number, blank-padded: units 30..179.
      std::u16string arg = u"100";
      std::string digits = std::to_string(numbers[i]);
      arg += std::u16string(10 - digits.size(), u'0');
      for (char c : digits) arg += static_cast<char16_t>(c);
      std::u16string key = table + arg;
      key.resize(kLen, u' ');
      std::copy(key.begin(), key.end(), recs[i].key);
      uint32_t leaf;
      if (FiInsert(h, recs[i].key, &recs[i], &leaf) != 0) std::abort();
      map.emplace(key, static_cast<uint32_t>(i));
      queries.emplace_back(key.begin(), key.end());
      mapQueries.push_back(key);
    }
    cold.resize(n);
    std::iota(cold.begin(), cold.end(), 0u);
    std::shuffle(cold.begin(), cold.end(), rng);
    hot.assign(cold.begin(), cold.begin() + std::min<size_t>(256, n));
  }
  ~Fixture() {
    FiReleaseHandle(h);
    std::free(block);
  }
};

Fixture& Get(size_t n) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& f = cache[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void FiExact(benchmark::State& state, bool hotSet) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  const auto& order = hotSet ? f.hot : f.cold;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    uint32_t leaf = 0;
    found += FiFindExact(f.h, f.queries[order[i]].data(), &leaf) == 0;
    benchmark::DoNotOptimize(leaf);
    if (++i == order.size()) i = 0;
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("key not found");
  FiStatistics st;
  FiIndexStatistics(f.h, &st);
  state.counters["leafDepth"] = st.meanLeafDepth;
}

void MapExact(benchmark::State& state, bool hotSet) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  const auto& order = hotSet ? f.hot : f.cold;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto it = f.map.find(f.mapQueries[order[i]]);
    found += it != f.map.end();
    benchmark::DoNotOptimize(it);
    if (++i == order.size()) i = 0;
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("key not found");
}

void BM_FiFindExact_Hot(benchmark::State& s) { FiExact(s, true); }
void BM_MapFind_Hot(benchmark::State& s) { MapExact(s, true); }
void BM_FiFindExact_Cold(benchmark::State& s) { FiExact(s, false); }
void BM_MapFind_Cold(benchmark::State& s) { MapExact(s, false); }

// Generic find with one wildcard unit at argument position `pos` (units from
// the key's start), all results in one call as the lock table asks for them.
void BM_FiFindGeneric(benchmark::State& state) {
  Fixture& f = Get(100000);
  const uint32_t pos = static_cast<uint32_t>(state.range(0));
  std::vector<std::vector<ORV_UTF16>> keys;
  for (size_t q = 0; q < 256; ++q) {
    keys.push_back(f.queries[f.hot[q]]);
    keys.back()[pos] = kWild;
  }
  std::vector<uint32_t> out(100000);
  size_t i = 0, matches = 0;
  for (auto _ : state) {
    uint32_t cont = FI_FIND_START;
    int n = 0;
    FiFind(f.h, keys[i].data(), static_cast<int>(out.size()), out.data(), &n, &cont);
    matches += static_cast<size_t>(n);
    if (++i == keys.size()) i = 0;
  }
  state.counters["matches/find"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

#define SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_FiFindExact_Hot) SIZES;
BENCHMARK(BM_MapFind_Hot) SIZES;
BENCHMARK(BM_FiFindExact_Cold) SIZES;
BENCHMARK(BM_MapFind_Cold) SIZES;
// Last digit of the document number; first digit of the number; the client.
BENCHMARK(BM_FiFindGeneric)->Arg(42)->Arg(33)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
