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
  setUp(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  Input input(data, size);
  const Exact& in = input.in;
  const uint8_t knob = input.knob;
  size_t room = knob & 1 ? 65536 : size_t(knob & 0x7F) * 128;
  Exact rec(room);
  int32_t sl = int32_t(size), rl = -1;
  int isQuery = -1;
  int rc = EnqConvStreamToInt(in.p, &sl, nullptr, rec.p, &rl, int32_t(room), &isQuery);
  if (rc == 0 && (rl < 0 || size_t(rl) > room)) abort();
  if (rc == 0 && rl > 0) {
    // What the reader made is a sound record: it answers, and a lock answer
    // reads back over the request.
    static std::vector<uint8_t> back(65536), dst(65536);
    int32_t len = 0, dl = 0;
    rc = EnqConvStreamToExt(rec.p, &rl, nullptr, back.data(), &len, int32_t(back.size()));
    if (rc == 0 && isQuery == 0) {
      int32_t bodyLen = int32_t(OrvGetBe32(rec.p + 4)) - 20;
      memcpy(dst.data(), rec.p + 20, size_t(bodyLen));
      if (EnqConvStreamToIntCli(back.data(), len, dst.data(), &dl, int32_t(dst.size())) != 0) abort();
    }
  }
  // The same bytes as a server record of their own.
  Exact out(size_t(knob) * 64);
  int32_t recLen = int32_t(size), len = -1;
  rc = EnqConvStreamToExt(in.p, &recLen, nullptr, out.p, &len, int32_t(knob) * 64);
  if (rc == 0 && len > int32_t(knob) * 64) abort();
  return 0;
}
