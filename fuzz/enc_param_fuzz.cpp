// Fuzz target of the ENC parameter-list decoder (see tests/enc/enc_fuzz_body.h).
// With LK_FUZZ_SEEDS=<dir> the start-up writes sound lists there as seeds.
#include "diag/param.h"
#include "diag/trace.h"
#include "enc/enc_fuzz_body.h"
#include "strm_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  strmfuzz::init();
  TrcLevel = 0;
  if (const char* dir = getenv("LK_FUZZ_SEEDS"))
    for (const auto& [name, bytes] : encfuzz::ParamSeeds()) strmfuzz::writeSeed(dir, name, bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrcLevel = size > 0 && (data[0] & 0xF0) == 0xF0 ? 3 : 0;
  encfuzz::ParamList(data, size);
  return 0;
}
