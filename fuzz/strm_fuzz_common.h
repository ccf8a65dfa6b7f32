// Shared by the two object-stream fuzz targets: the trace into /dev/null at
// level 3 and the writing of seed files (the sample records are the tests').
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
  FILE* trace = DpTrcOpenFile(u"/dev/null", 1, 3);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = trace;
}

}  // namespace strmfuzz
