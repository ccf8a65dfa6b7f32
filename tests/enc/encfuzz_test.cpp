// A short replay of the ENC fuzz targets' bodies in the unit tests: the
// sound seeds and a few thousand inputs made from them by flipping,
// cutting and splicing bytes. The long runs are made by hand
// (scripts/fuzz.sh with enc_param_fuzz or enc_frag_fuzz).
#include <random>

#include "enc/enc_fixture.h"
#include "enc/enc_fuzz_body.h"

namespace {

class EncFuzzReplay : public enctest::EncTest {
 public:
  void SetUp() override {
    enctest::EncTest::SetUp();
    TrcLevel = 1;
  }
  template <typename Body>
  void Replay(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds, Body body,
              int runs) {
    std::mt19937 rng(20261213);
    for (const auto& s : seeds) body(s.second.data(), s.second.size());
    for (int i = 0; i < runs; ++i) {
      std::vector<uint8_t> in = seeds[rng() % seeds.size()].second;
      int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !in.empty(); ++e) {
        size_t at = rng() % in.size();
        switch (rng() % 4) {
          case 0: in[at] = uint8_t(rng()); break;
          case 1: in[at] ^= uint8_t(1u << (rng() % 8)); break;
          case 2: in.resize(at); break;
          default: {
            const auto& other = seeds[rng() % seeds.size()].second;
            size_t from = rng() % other.size();
            in.insert(in.begin() + long(at), other.begin() + long(from), other.end());
          }
        }
      }
      body(in.data(), in.size());
    }
  }
};

TEST_F(EncFuzzReplay, ParameterLists) { Replay(encfuzz::ParamSeeds(), encfuzz::ParamList, 5000); }

TEST_F(EncFuzzReplay, Fragments) { Replay(encfuzz::FragmentSeeds(), encfuzz::Fragments, 5000); }

// A received header claims more bytes than came: the trace's dump of the
// fragment stays inside what came.
TEST_F(EncFuzzReplay, TracedFragmentLongerThanReceived) {
  TrcLevel = 3;
  std::vector<uint8_t> in = {0x04, 0xEE};  // a receive space of 81 bytes
  std::vector<uint8_t> f = encfuzz::Frag(0xEE, 420, 1, 0, 0, 10);
  f[2 + 12 + 2] = 0x01, f[2 + 12 + 3] = 0xA4;  // fragment length 420
  in.insert(in.end(), f.begin(), f.end());
  encfuzz::Fragments(in.data(), in.size());
  EXPECT_NE(Trace().find("doesn't match fragment length"), std::string::npos);
}

}  // namespace
