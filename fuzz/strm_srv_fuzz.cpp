// Fuzz target of the server's side: arbitrary bytes, received with exactly
// their length, are read as a request stream into a server record whose size
// the input's last byte chooses; a record read is answered through the server
// writer and that answer read back by the client reader. The same bytes are
// also given to the server writer as a record of their own.
//
// With LK_FUZZ_SEEDS=<dir> the start-up writes the client's streams of a lock
// request, a statistics request and a query there as seeds.
#include "strm_fuzz_common.h"

using namespace strmfuzz;

namespace {

std::vector<uint8_t> request(const std::vector<uint8_t>& src) {
  std::vector<uint8_t> s(65536, 0);
  int32_t len = 0;
  if (EnqConvStreamToExtCli(src.data(), int32_t(src.size()), s.data(), &len, int32_t(s.size())) != 0) abort();
  s.resize(size_t(len));
  return s;
}

void writeSeeds(const char* dir) {
  writeSeed(dir, "lock", request(form(u'1', 2)));
  writeSeed(dir, "stat", request(form(u'0', 0)));
  writeSeed(dir, "query", request(query(0)));
  writeSeed(dir, "record", record(form(u'1', 1), 2, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init();
  if (const char* dir = getenv("LK_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> in(data, data + size);  // exactly the received bytes
  uint8_t knob = size > 0 ? data[size - 1] : 0;
  size_t room = knob & 1 ? 65536 : size_t(knob) * 128;
  std::vector<uint8_t> rec(room, 0);
  int32_t sl = int32_t(size), rl = -1;
  int isQuery = -1;
  int rc = EnqConvStreamToInt(in.data(), &sl, nullptr, rec.data(), &rl, int32_t(room), &isQuery);
  if (rc == 0 && (rl < 0 || size_t(rl) > room)) abort();
  if (rc == 0 && rl > 0) {
    // What the reader made is a sound record: it answers, and the answer reads back.
    rec.resize(size_t(rl));
    std::vector<uint8_t> back(65536, 0), dst(65536, 0);
    int32_t len = 0, dl = 0;
    rc = EnqConvStreamToExt(rec.data(), &rl, nullptr, back.data(), &len, int32_t(back.size()));
    if (rc == 0) {
      memcpy(dst.data(), rec.data() + 20, rec.size() - 20);
      if (EnqConvStreamToIntCli(back.data(), len, dst.data(), &dl, int32_t(dst.size())) != 0 && isQuery == 0 &&
          back[24] == 2)
        abort();
    }
  }
  std::vector<uint8_t> out(size_t(knob) * 64, 0);
  int32_t recLen = int32_t(size), len = -1;
  rc = EnqConvStreamToExt(in.data(), &recLen, nullptr, out.data(), &len, int32_t(out.size()));
  if (rc == 0 && size_t(len) > out.size()) abort();
  return 0;
}
