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
  TrcLevel = size > 1 && data[1] == 0xEE ? 3 : 0;
  encfuzz::Fragments(data, size);
  return 0;
}
