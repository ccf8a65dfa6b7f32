// The server fuzzer: mutated inputs on connections of their own, a health
// probe every 200 inputs, a clean stop at the end.
#include "srv_fixture.h"

namespace srvtest {
namespace {


// Inputs for the server made from sound ones by mutation: parameter
// negotiations with any fragment sizes (the small ones included), requests
// and listings with bytes changed, cut or added, fragment headers with any
// field changed, NI length prefixes of any value (2^31 and more, 0, longer
// or shorter than what follows) and plain noise, each on a connection of its
// own. Every 200 inputs two other clients probe the server (lock, collision
// naming the first owner, release, relock); at the end the server must stop
// by SIGTERM with exit code 0 and nothing on its standard error from the
// sanitizers or the C library. LKTABSRV_FUZZ_SECONDS sets the run's length
// (default 20), LKTABSRV_FUZZ_SEED its seed (default: the time).
class ServerFuzz {
 public:
  explicit ServerFuzz(uint32_t seed) : rng_(seed) {
    lock_ = LockFrag(1, u"FUZZ-OWNER", {{u'E', u"FUZZTAB", u"K1"}, {u'X', u"FUZZTAB", u"K2"}});
    Bytes f = QueryForm(u"FUZZTAB", u"*");
    Bytes st(65536);
    int32_t sl = 0;
    EXPECT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), st.data(), &sl, int32_t(st.size())), 0);
    Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
    data.insert(data.end(), st.begin(), st.begin() + sl);
    query_ = Frag(2, uint32_t(data.size() + 20), 1, 0, 0, 0, data);
  }
  // One input on a new connection: what kind it was.
  int One(uint16_t port) {
    RawConn c(port);
    if (!c.ok()) return -1;
    int kind = int(rng_() % 6);
    switch (kind) {
      case 0: {  // a negotiation of any sizes, then a request
        Bytes list = ParamList({{ENCPARAM_RECV_LEN, Size()}, {ENCPARAM_SEND_LEN, Size()}, {ENCPARAM_SET_VERSION, 3},
                                {ENCPARAM_SET_UCSUPPORT, 1}});
        if (rng_() % 4 == 0) Mutate(list);
        c.Msg(Frag(0, uint32_t(list.size() + 20), 6, 1, 0, 0, list));
        c.Msg(rng_() % 2 ? lock_ : query_);
        break;
      }
      case 1: {  // a sound negotiation, then a request with its bytes mutated
        c.Negotiate(Size());
        Bytes r = rng_() % 2 ? lock_ : query_;
        Mutate(r);
        c.Msg(r);
        break;
      }
      case 2: {  // a fragment header of any field values
        c.Negotiate();
        Bytes r = rng_() % 2 ? lock_ : query_;
        for (int k = 0, n = 1 + int(rng_() % 4); k < n; ++k) r[rng_() % 20] = uint8_t(rng_());
        c.Msg(r);
        break;
      }
      case 3: {  // an NI length prefix of any value
        c.Negotiate();
        Bytes r = rng_() % 2 ? lock_ : query_;
        uint32_t lens[] = {0x80000000u, 0xFFFFFFFFu, 0x80000000u + uint32_t(r.size()), 0, 0x40001u, uint32_t(r.size() + 7),
                           uint32_t(r.size() / 2), uint32_t(rng_())};
        Bytes m;
        enctest::AppendBe32(m, lens[rng_() % 8]);
        m.insert(m.end(), r.begin(), r.end());
        c.Raw(m);
        break;
      }
      case 4: {  // noise
        Bytes noise(1 + rng_() % 300);
        for (uint8_t& b : noise) b = uint8_t(rng_());
        if (rng_() % 2) c.Negotiate();
        c.Raw(noise);
        break;
      }
      default: {  // several sound and mutated fragments on one negotiated connection
        c.Negotiate(Size());
        for (int k = 0, n = 1 + int(rng_() % 5); k < n; ++k) {
          Bytes r = rng_() % 2 ? lock_ : query_;
          if (rng_() % 2) Mutate(r);
          c.Msg(r);
        }
        break;
      }
    }
    c.Drain(20, 300);
    return kind;
  }

 private:
  // A fragment size as a hostile client would offer it.
  int32_t Size() {
    const int32_t sizes[] = {0, 1, 19, 20, 21, 22, 40, 100, 1024, -1, INT32_MIN, 0x40000, 0x40001, INT32_MAX};
    return rng_() % 4 == 0 ? int32_t(rng_()) : sizes[rng_() % (sizeof sizes / sizeof sizes[0])];
  }
  void Mutate(Bytes& b) {
    switch (rng_() % 4) {
      case 0:
        for (int k = 0, n = 1 + int(rng_() % 8); k < n; ++k) b[rng_() % b.size()] = uint8_t(rng_());
        break;
      case 1: b.resize(rng_() % b.size()); break;
      case 2:
        for (int k = 0, n = 1 + int(rng_() % 64); k < n; ++k) b.push_back(uint8_t(rng_()));
        break;
      default: {
        size_t at = rng_() % b.size();
        uint32_t v = rng_() % 2 ? 0xFFFFFFFFu : uint32_t(rng_() % 70000);
        for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
        break;
      }
    }
  }
  std::mt19937 rng_;
  Bytes lock_, query_;
};

TEST_F(LkTabSrv, SurvivesMutatedInputsWithAHealthProbeEvery200) {
  const char* secs = getenv("LKTABSRV_FUZZ_SECONDS");
  const char* seedText = getenv("LKTABSRV_FUZZ_SEED");
  const int seconds = secs != nullptr ? atoi(secs) : 20;
  const uint32_t seed = seedText != nullptr ? uint32_t(strtoul(seedText, nullptr, 10)) : uint32_t(time(nullptr));
  ASSERT_NO_FATAL_FAILURE(Start());
  ServerFuzz fuzz(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int inputs = 0, probes = 0;
  int kinds[6] = {};
  while (std::chrono::steady_clock::now() < end) {
    int kind = fuzz.One(server_->port());
    ASSERT_GE(kind, 0) << "no connection after " << inputs << " inputs (seed " << seed << ")";
    ++kinds[kind];
    if (++inputs % 200 == 0) {
      ASSERT_EQ(Probe("FUZZPROBE"), "") << "after " << inputs << " inputs (seed " << seed << ")\n"
                                        << ServerTrace().substr(0, 4000);
      ++probes;
    }
  }
  ASSERT_EQ(Probe("FUZZPROBE"), "") << "at the end (seed " << seed << ")";
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << "seed " << seed;
  std::ifstream err(dir_ + "/srv.err");
  std::string errors(std::istreambuf_iterator<char>(err), {});
  for (const char* bad : {"AddressSanitizer", "runtime error", "LeakSanitizer", "free()", "malloc()", "double free"})
    EXPECT_EQ(errors.find(bad), std::string::npos) << bad << " (seed " << seed << ")\n" << errors.substr(0, 4000);
  printf("server fuzz: seed %u, %d inputs (negotiations %d, requests %d, headers %d, NI prefixes %d, noise %d, "
         "series %d), %d probes passed\n",
         seed, inputs, kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], probes + 1);
}

}  // namespace
}  // namespace srvtest
