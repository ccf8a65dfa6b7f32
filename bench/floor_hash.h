// The floor of a lock pair on a shared table: a key looked up in a hash table
// in shared memory under a robust process-shared pthread mutex, once to lock
// (count up) and once to unlock (count down), each under its own mutex hold.
// No owner, no journal, no statistics, no trace: what any shared lock table
// must do at the least. Used by bench_floor_hash on its own and by the lock
// road benchmark beside the real pair, in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace floorhash {

constexpr size_t kSlots = 4096;  // a power of two

template <size_t KeyBytes>
struct Slot {
  uint32_t used;   // 0 free, 1 taken
  uint32_t count;  // locks held on the key
  unsigned char key[KeyBytes];
};

template <size_t KeyBytes>
struct Table {
  pthread_mutex_t mutex;
  Slot<KeyBytes> slot[kSlots];
};

// A fast 64-bit hash of the key, eight bytes at a time.
inline uint64_t hashKey(const unsigned char* k, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, k + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  std::memcpy(&w, k + i, n - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 32);
}

template <size_t KeyBytes>
Table<KeyBytes>* openTable() {
  void* p = mmap(nullptr, sizeof(Table<KeyBytes>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* t = static_cast<Table<KeyBytes>*>(p);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&t->mutex, &a);
  pthread_mutexattr_destroy(&a);
  return t;
}

template <size_t KeyBytes>
void closeTable(Table<KeyBytes>* t) {
  pthread_mutex_destroy(&t->mutex);
  munmap(t, sizeof *t);
}

inline void take(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

// Finds the key's slot, taking a free one for a new key (linear probing).
template <size_t KeyBytes>
Slot<KeyBytes>* find(Table<KeyBytes>* t, const unsigned char* key) {
  size_t i = hashKey(key, KeyBytes) & (kSlots - 1);
  for (;; i = (i + 1) & (kSlots - 1)) {
    Slot<KeyBytes>& s = t->slot[i];
    if (s.used == 0) {
      s.used = 1;
      std::memcpy(s.key, key, KeyBytes);
      return &s;
    }
    if (std::memcmp(s.key, key, KeyBytes) == 0) return &s;
  }
}

// One lock + unlock pair of the key: two mutex holds, two lookups.
template <size_t KeyBytes>
inline uint32_t pair(Table<KeyBytes>* t, const unsigned char* key) {
  take(&t->mutex);
  uint32_t held = ++find(t, key)->count;
  pthread_mutex_unlock(&t->mutex);
  take(&t->mutex);
  --find(t, key)->count;
  pthread_mutex_unlock(&t->mutex);
  return held;
}

// The benchmark: a table holding 1,000 other keys, pairs on one more.
template <size_t KeyBytes>
void FloorHashPair(benchmark::State& state) {
  Table<KeyBytes>* t = openTable<KeyBytes>();
  if (t == nullptr) {
    state.SkipWithError("no shared memory");
    return;
  }
  unsigned char key[KeyBytes];
  for (int k = 0; k < 1000; ++k) {
    std::memset(key, ' ', sizeof key);
    for (int i = 0, v = k; i < 8; ++i, v /= 10) key[40 + i] = static_cast<unsigned char>('0' + v % 10);
    find(t, key)->count = 1;
  }
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, "TABLE", 5);
  std::memcpy(key + 30, "KEY-SOLO", 8);
  for (auto _ : state) benchmark::DoNotOptimize(pair(t, key));
  state.SetItemsProcessed(state.iterations());
  closeTable(t);
}

}  // namespace floorhash
