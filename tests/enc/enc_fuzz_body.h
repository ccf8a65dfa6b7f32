// The bodies of the ENC fuzz targets, shared by the libFuzzer programs under
// fuzz/ and the short replay in the unit tests.
//
// Parameter lists: the decoder reads exactly the input's bytes (on the heap,
// so that a read behind them is caught); a list it accepts is encoded again
// into the 280 bytes a parameter message has, and that must decode.
//
// Fragments: the first input byte chooses the receive buffer's size and the
// connection's state, the second the request id; the rest is a series of
// fragments, each behind a 2-byte big-endian length. Each one goes through
// the fragment reader (copy, header checks, OAM) and the in-place
// reassembly, as the client layer runs them.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enc/enc.h"
#include "support/wire_bytes.h"

namespace encfuzz {

inline void ParamList(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) memcpy(exact.get(), data, size);
  EncParamSet set{};
  if (EncOAMParamParse(&set, exact.get(), int(size)) == 0) {
    uint8_t out[ENC_OAM_LEN - ENC_HDR_LEN];
    int len = int(sizeof(out));
    EncBuildParams(&set, out, &len);
    if (len < 4 || len > int(sizeof(out))) abort();
    std::unique_ptr<uint8_t[]> again(new uint8_t[size_t(len)]);
    memcpy(again.get(), out, size_t(len));
    EncParamSet back{};
    if (EncOAMParamParse(&back, again.get(), len) != 0) abort();
    EncParamSetFree(&back);
  }
  EncParamSetFree(&set);
}

inline void Fragments(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static const uint8_t kStates[4] = {ENC_ST_OPEN, ENC_ST_OPEN, ENC_ST_WR_SHUT, ENC_ST_RD_SHUT};
  EncConnection con;
  EncConInit(&con);
  con.state = kStates[data[0] & 3];
  int32_t bufSize = ENCCLI_RESERVED + (data[0] >> 2) * 61;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(bufSize)]);
  memset(buf.get(), 0, size_t(bufSize));
  EncCliAssembly a;
  EncCliIAssembleStart(&a, buf.get(), bufSize, data[1]);
  size_t at = 2;
  while (at + 2 <= size) {
    size_t len = OrvGetBe16(data + at);
    at += 2;
    if (len > size - at) len = size - at;
    NIBUF* b = nullptr;
    if (NiBufAlloc(&b, int(len), u"fuzz") != 0) abort();
    if (len) memcpy(b->data, data + at, len);
    b->len = int32_t(len);
    at += len;
    EncMsg m{};
    EncNetToMsg(&m, a.pos, a.space);
    if (EncIFragTake(&con, &m, &b) != 0) break;
    if (b) abort();
    int step = EncCliIAssemble(&a, &m);
    if (step == ENCCLI_STEP_DONE) {
      // The answer lies inside the buffer behind the reserved bytes.
      if (a.received < 0 || a.received > bufSize - ENCCLI_RESERVED) abort();
      break;
    }
    if (step != ENCCLI_STEP_MORE && step != ENCCLI_STEP_OAM) break;
  }
}

// Sound inputs to start from: answers in several fragments with OAM between
// them, and the parameter lists both sides send.
using lktest::AppendBe32;
inline std::vector<uint8_t> Frag(uint32_t id, uint32_t total, uint8_t dest, uint8_t opcode,
                                 uint8_t more, size_t dataLen) {
  std::vector<uint8_t> f;
  lktest::AppendBe16(f, uint32_t(dataLen + 20));
  AppendBe32(f, ENC_MAGIC);
  AppendBe32(f, id);
  AppendBe32(f, total);
  AppendBe32(f, uint32_t(dataLen + 20));
  f.push_back(dest), f.push_back(opcode), f.push_back(more), f.push_back(2);
  for (size_t i = 0; i < dataLen; ++i) f.push_back(uint8_t(i * 7));
  return f;
}
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> FragmentSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  auto answer = [](uint8_t knob, uint8_t id, std::vector<std::vector<uint8_t>> frags) {
    std::vector<uint8_t> s = {knob, id};
    for (auto& f : frags) s.insert(s.end(), f.begin(), f.end());
    return s;
  };
  out.push_back({"one", answer(0xFC, 5, {Frag(5, 120, 1, 0, 0, 100)})});
  out.push_back({"three", answer(0xFC, 9, {Frag(9, 90, 1, 0, 1, 0), Frag(9, 90, 1, 0, 1, 21),
                                           Frag(9, 90, 1, 0, 0, 49)})});
  out.push_back({"oam", answer(0x40, 2, {Frag(2, 60, 1, 0, 1, 19), Frag(77, 300, 6, 6, 0, 280),
                                         Frag(2, 60, 1, 0, 0, 21)})});
  std::vector<uint8_t> req = Frag(0, 0, 6, 1, 0, 0);
  std::vector<uint8_t> list;
  AppendBe32(list, 3);
  for (uint32_t v : {0u, 65536u, 5u, 3u, 6u, 4u, 1u}) AppendBe32(list, v);
  req[1] = uint8_t(20 + list.size());
  req[2 + 8 + 3] = req[2 + 12 + 3] = uint8_t(20 + list.size());
  req.insert(req.end(), list.begin(), list.end());
  out.push_back({"params", answer(0x80, 0, {req, Frag(0, 40, 1, 0, 0, 20)})});
  out.push_back({"reject", answer(0x82, 3, {Frag(3, 20, 1, 0, 0, 0), Frag(3, 20, 9, 0, 0, 0)})});
  return out;
}
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> ParamSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  std::vector<uint8_t> l;
  AppendBe32(l, 7);
  for (uint32_t v : {0u, 262144u, 1u, 262144u, 3u}) AppendBe32(l, v);
  for (char c : std::string("host_12_3")) l.push_back(uint8_t(c));
  l.push_back(0);
  for (uint32_t v : {2u, 59u, 4u, 9u, 5u, 3u, 6u, 4u, 1u}) AppendBe32(l, v);
  out.push_back({"request", l});
  std::vector<uint8_t> u;
  AppendBe32(u, 2);
  for (uint32_t v : {7u, 4u, 99u, 0u, 1000u}) AppendBe32(u, v);
  out.push_back({"unknown", u});
  return out;
}

}  // namespace encfuzz
