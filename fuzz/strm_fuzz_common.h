// Shared by the two object-stream fuzz targets: the trace into /dev/null,
// exact heap blocks, and the writing of seed files (the sample records are
// the tests').
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enc/enc.h"
#include "enq/enq.h"
#include "enc/strm_samples.h"

namespace strmfuzz {

using namespace strmsample;

inline void writeSeed(const char* dir, const std::string& name, const std::vector<uint8_t>& b) {
  std::string path = std::string(dir) + "/" + name;
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  }
}

inline void init() {
  orvparam_quiet();
  // A stream of our own: the trace's named open refuses a device, and
  // its fallback, standard error, would carry every line into the log.
  FILE* trace = DpTrcSetFile(fopen("/dev/null", "we"), 3);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = trace;
}

// The trace of one input: on at level 3 for one input in eight (the knob's
// top bits), off for the rest, so that the lines are exercised without the
// fuzzer spending its time writing them.
inline void traceFor(uint8_t knob) { TrcLevel = (knob & 0xE0) == 0xE0 ? 3 : 0; }

// Exactly n bytes of heap, uninitialised: ASan sees one byte more.
struct Exact {
  uint8_t* p;
  explicit Exact(size_t n) : p(n != 0 ? new uint8_t[n] : nullptr) {}
  ~Exact() { delete[] p; }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
};

// The start-up of a target: the trace, then the seed files that `seeds`
// writes when LK_FUZZ_SEEDS names a folder.
inline void setUp(void (*seeds)(const char* dir)) {
  init();
  if (const char* dir = getenv("LK_FUZZ_SEEDS")) seeds(dir);
}

// One input: exactly its bytes on the heap (as they would be received) and its
// knob, the last byte, which also chooses the trace.
struct Input {
  Exact in;
  uint8_t knob;
  Input(const uint8_t* data, size_t size) : in(size), knob(size > 0 ? data[size - 1] : 0) {
    if (size != 0) memcpy(in.p, data, size);
    traceFor(knob);
  }
};

}  // namespace strmfuzz
