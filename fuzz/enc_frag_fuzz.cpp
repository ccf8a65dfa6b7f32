// Fuzz target of the ENC fragment reader and the client's in-place
// reassembly (see tests/enc/enc_fuzz_body.h). With LK_FUZZ_SEEDS=<dir> the
// start-up writes sound fragment series there as seeds.
#include "diag/param.h"
#include "diag/trace.h"
#include "enc/enc_fuzz_body.h"
#include "strm_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  strmfuzz::init();
  TrcLevel = 0;
  if (NiInit() != 0) abort();
  if (const char* dir = getenv("LK_FUZZ_SEEDS"))
    for (const auto& [name, bytes] : encfuzz::FragmentSeeds()) strmfuzz::writeSeed(dir, name, bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The trace lines for inputs whose id byte is 0xEE; the dumps (level 3)
  // for one execution in 4096 only, or they take the fuzzer's time.
  static unsigned count = 0;
  TrcLevel = size > 1 && data[1] == 0xEE ? (++count % 4096 == 0 ? 3 : 2) : 0;
  encfuzz::Fragments(data, size);
  return 0;
}
