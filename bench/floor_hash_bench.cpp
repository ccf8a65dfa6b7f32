// Yardstick of the lock road on its own: a lock + unlock pair of a 180-byte
// key in a hash table in shared memory under a robust process-shared mutex
// (one process). The 360-byte row has the size of the lock table's own key
// (30 + 150 units of 16 bits).
#include "floor_hash.h"

namespace {
void BM_FloorHash180(benchmark::State& state) { floorhash::FloorHashPair<180>(state); }
void BM_FloorHash360(benchmark::State& state) { floorhash::FloorHashPair<360>(state); }
}  // namespace
BENCHMARK(BM_FloorHash180);
BENCHMARK(BM_FloorHash360);

BENCHMARK_MAIN();
