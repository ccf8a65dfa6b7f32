// Cache hints for shared records: ask for the lines of a byte range before
// they are read or written. Hints only: they never fault, whatever the
// address, and change nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// Prefetch for writing: the line comes in owned, so the store that follows
// waits for no second transfer.
inline void OsPrefetchW(const void* a) { asm volatile("prefetchw (%0)" ::"r"(a)); }

// Every line of [p, p + len) for writing.
inline void OsPrefetchRangeW(const void* p, size_t len) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t l = a & ~uintptr_t{63}; l < a + len; l += 64) OsPrefetchW(reinterpret_cast<const void*>(l));
}

// Every line of [p, p + len) for reading.
inline void OsPrefetchRange(const void* p, size_t len) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t l = a & ~uintptr_t{63}; l < a + len; l += 64) __builtin_prefetch(reinterpret_cast<const void*>(l));
}
