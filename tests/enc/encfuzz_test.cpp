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

}  // namespace
