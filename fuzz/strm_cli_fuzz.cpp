// Fuzz target of the client's reader of answer streams: arbitrary bytes,
// received with exactly their length, are read over a lock request (2
// granules) or a query record, into a destination whose size the input's
// last byte chooses. A success must stay inside the destination.
//
// With LK_FUZZ_SEEDS=<dir> the start-up writes sound answers there as seeds:
// lock answers of each minor version, with and without statistics, a query
// answer with rows, an error answer.
#include "strm_fuzz_common.h"

using namespace strmfuzz;

namespace {

std::vector<uint8_t> answer(const std::vector<uint8_t>& rec) {
  std::vector<uint8_t> s(65536, 0), r = rec;
  int32_t rl = int32_t(r.size()), len = 0;
  if (EnqConvStreamToExt(r.data(), &rl, nullptr, s.data(), &len, int32_t(s.size())) != 0) abort();
  s.resize(size_t(len));
  return s;
}

void writeSeeds(const char* dir) {
  for (uint8_t minor = 0; minor <= 2; ++minor)
    writeSeed(dir, "lock" + std::to_string(minor), answer(record(form(u'1', 2), minor, 0)));
  std::vector<uint8_t> stat = form(u'0', 1);
  put16(stat, 54, uint32_t(stat.size()));
  stat.resize(stat.size() + 202, 0x11);
  put32(stat, 34, uint32_t(stat.size()));
  writeSeed(dir, "stat", answer(record(stat, 1, 2)));
  writeSeed(dir, "query", answer(record(query(3), 0, 0)));
  std::vector<uint8_t> err(40, 0);
  put32(err, 0, 0x00010000);
  put32(err, 4, 40);
  err[10] = 3, err[11] = 1;
  uint32_t id = 7, code = 8;
  memcpy(&err[20], &id, 4);
  memcpy(&err[24], &code, 4);
  memcpy(&err[28], u"error", 10);
  writeSeed(dir, "error", answer(err));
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
  static const std::vector<uint8_t> lock = form(u'1', 2), qry = query(0);
  const std::vector<uint8_t>& req = knob & 1 ? qry : lock;
  // Room from the bare record up to a few rows more, or plenty.
  size_t room = knob & 2 ? 65536 : req.size() + size_t(knob >> 2 & 7) * 200;
  Exact dst(room);
  memcpy(dst.p, req.data(), req.size());
  int32_t dl = -1;
  int rc = EnqConvStreamToIntCli(in.p, int32_t(size), dst.p, &dl, int32_t(room));
  if (rc == 0 && (dl < 48 || size_t(dl) > room)) abort();
  return 0;
}
