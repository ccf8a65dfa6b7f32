// The ENC client layer against a scripted peer: answers in fragments of
// every awkward size reassembled in place, the answers the layer refuses,
// OAM messages between fragments, reconnects, and connect retries counted
// through the system-call table (no real waiting).
#include <atomic>

#include "enc/enc_fixture.h"
#include "os/osseam.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::Pattern;
using enctest::ScriptPeer;

class EncCli : public enctest::EncTest {
 public:
  void SetUp() override {
    enctest::EncTest::SetUp();
    ASSERT_EQ(EncCliInit(), 0);
  }
  // A slot to the peer with a buffer of `size` bytes.
  int Open(const ScriptPeer& peer, int size, uint8_t** buf) {
    int h = -1;
    EXPECT_EQ(EncCliCon(u"127.0.0.1", peer.Service().c_str(), &h), 0);
    EXPECT_EQ(EncCliBuf(h, &size, buf), 0);
    return h;
  }
};

// An answer cut into fragments of the given data sizes.
std::vector<Bytes> Split(uint32_t id, const Bytes& answer, const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes part(answer.begin() + long(at), answer.begin() + long(at + sizes[i]));
    at += sizes[i];
    out.push_back(Frag(id, uint32_t(answer.size() + 20), 1, 0, i + 1 < sizes.size(), 2, part));
  }
  return out;
}

TEST_F(EncCli, AnswersInFragmentsAreReassembledInPlace) {
  const std::vector<std::vector<size_t>> layouts = {
      {0},          {1},          {19},         {20},          {21},
      {0, 5},       {1, 1, 1},    {19, 19, 3},  {20, 20, 20},  {21, 21},
      {0, 0, 7},    {150000, 21, 0, 19, 60000},  {1, 150000, 20},
  };
  ScriptPeer peer([&](ScriptPeer& p) {
    if (!p.Negotiate()) return;
    for (size_t k = 0; k < layouts.size(); ++k) {
      uint32_t id = 0;
      Bytes req;
      uint8_t dest = 0;
      if (!p.Request(&id, &req, &dest) || dest != 1 || req != Pattern(100, uint32_t(k))) return;
      size_t total = 0;
      for (size_t s : layouts[k]) total += s;
      for (const Bytes& f : Split(id, Pattern(total, uint32_t(k + 50)), layouts[k]))
        if (!p.Write(f)) return;
    }
  });
  uint8_t* buf = nullptr;
  int h = Open(peer, 300000, &buf);
  for (size_t k = 0; k < layouts.size(); ++k) {
    Bytes req = Pattern(100, uint32_t(k));
    memcpy(buf, req.data(), req.size());
    int len = 100;
    uint8_t* answer = nullptr;
    ASSERT_EQ(EncCliReq(h, buf, &len, 1, 1, &answer), 0) << "layout " << k;
    size_t total = 0;
    for (size_t s : layouts[k]) total += s;
    ASSERT_EQ(answer, buf) << "layout " << k;
    ASSERT_EQ(size_t(len), total) << "layout " << k;
    EXPECT_TRUE(Bytes(answer, answer + len) == Pattern(total, uint32_t(k + 50))) << "layout " << k;
  }
  EXPECT_EQ(EncCliSlotOf(h)->connected, 1);
}

// Answers the layer refuses: each one -3 and the connection closed, so that
// the next request starts on a fresh one.
TEST_F(EncCli, MalformedAnswersCloseTheConnection) {
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(uint32_t id)> answer;
  };
  const Case cases[] = {
      {"wrong id in a later fragment",
       [](uint32_t id) {
         return std::vector<Bytes>{Frag(id, 60, 1, 0, 1, 2, Bytes(20, 1)),
                                   Frag(id + 1, 60, 1, 0, 0, 2, Bytes(20, 2))};
       }},
      {"more fragments after the whole message",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 30, 1, 0, 1, 2, Bytes(10, 1))}; }},
      {"last fragment but message incomplete",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 40, 1, 0, 0, 2, Bytes(10, 1))}; }},
      {"fragments beyond the total",
       [](uint32_t id) {
         return std::vector<Bytes>{Frag(id, 40, 1, 0, 1, 2, Bytes(15, 1)),
                                   Frag(id, 40, 1, 0, 0, 2, Bytes(15, 1))};
       }},
      {"fragment shorter than its header", [](uint32_t) { return std::vector<Bytes>{Bytes(10, 7)}; }},
      {"total shorter than the header",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 5, 1, 0, 0, 2, {})}; }},
      {"total beyond the buffer",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 5000, 1, 0, 1, 2, Bytes(10, 1))}; }},
      {"fragment beyond the space left",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 1000, 1, 0, 1, 2, Bytes(1200, 1))}; }},
      {"wrong magic",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 30, 1, 0, 0, 2, Bytes(10, 1), 0xABCDE124)}; }},
      {"fragment length not what came",
       [](uint32_t id) { return std::vector<Bytes>{Frag(id, 30, 1, 0, 0, 2, Bytes(10, 1), ENC_MAGIC, 31)}; }},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  ScriptPeer peer([&](ScriptPeer& p) {
    for (size_t k = 0; k < n; ++k) {
      if (k > 0 && !p.Accept()) return;
      if (!p.Negotiate()) return;
      uint32_t id = 0;
      Bytes req;
      if (!p.Request(&id, &req)) return;
      for (const Bytes& f : cases[k].answer(id))
        if (!p.Write(f)) return;
      Bytes more;
      p.Read(&more);  // until the client closes
    }
  });
  uint8_t* buf = nullptr;
  int h = Open(peer, 1000, &buf);
  for (size_t k = 0; k < n; ++k) {
    int len = 10;
    uint8_t* answer = buf;
    EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, &answer), ENC_ERR_PROTO) << cases[k].what;
    EXPECT_EQ(answer, nullptr) << cases[k].what;
    EXPECT_EQ(EncCliSlotOf(h)->connected, 0) << cases[k].what;
    EXPECT_EQ(EncCliSlotOf(h)->con->niHdl, -1) << cases[k].what;
  }
}

TEST_F(EncCli, KeepAliveAndShutdownBetweenFragments) {
  Bytes answer = Pattern(70, 3);
  ScriptPeer peer([&](ScriptPeer& p) {
    if (!p.Negotiate()) return;
    uint32_t id = 0;
    Bytes req;
    if (!p.Request(&id, &req)) return;
    // keep-alive, loopback, a fragment, keep-alive, the last fragment
    std::vector<Bytes> f = Split(id, answer, {40, 30});
    p.Write(Frag(901, 300, 6, 6, 0, 0, Bytes(280, 0)));
    p.Write(Frag(902, 300, 6, 0, 0, 0, Bytes(280, 0)));
    p.Write(f[0]);
    p.Write(Frag(903, 300, 6, 6, 0, 0, Bytes(280, 0)));
    p.Write(f[1]);
    // Second request: the server shuts its write side down in the middle.
    if (!p.Request(&id, &req)) return;
    f = Split(id, answer, {35, 35});
    p.Write(f[0]);
    p.Write(Frag(904, 300, 6, 3, 0, 0, Bytes(280, 0)));
    p.Write(f[1]);
    // The client, its read side shut, sends nothing more and closes.
    Bytes shut;
    if (p.Read(&shut)) return;
    // The next request comes on a new connection.
    if (!p.Accept() || !p.Negotiate() || !p.Request(&id, &req)) return;
    p.Write(Split(id, answer, {70})[0]);
  });
  uint8_t* buf = nullptr;
  int h = Open(peer, 1000, &buf);
  for (int round = 0; round < 3; ++round) {
    int len = 12;
    uint8_t* got = nullptr;
    ASSERT_EQ(EncCliReq(h, buf, &len, 1, 1, &got), 0) << "round " << round;
    ASSERT_EQ(len, 70);
    EXPECT_TRUE(Bytes(got, got + len) == answer) << "round " << round;
    if (round == 1) {
      EXPECT_EQ(EncCliSlotOf(h)->connected, 0);
      EXPECT_EQ(EncCliSlotOf(h)->con->state, ENC_ST_IDLE);
    }
  }
  EXPECT_EQ(EncCliSlotOf(h)->connected, 1);
}

TEST_F(EncCli, RejectBrokenAndShutConnections) {
  ScriptPeer peer([&](ScriptPeer& p) {
    uint32_t id = 0;
    Bytes req;
    if (!p.Negotiate() || !p.Request(&id, &req)) return;
    p.Write(Frag(id, 20, 9, 0, 0, 0, {}));  // the request comes back rejected
    if (!p.Accept() || !p.Negotiate() || !p.Request(&id, &req)) return;
    p.Close();  // broken in the middle of the exchange
    if (!p.Accept() || !p.Negotiate() || !p.Request(&id, &req)) return;
    p.Write(Frag(904, 300, 6, 5, 0, 0, Bytes(280, 0)));  // shut down both ways
    p.Read(&req);
  });
  uint8_t* buf = nullptr;
  int h = Open(peer, 400, &buf);  // room for an OAM message
  int over = 401;  // more than the buffer holds
  EXPECT_EQ(EncCliReq(h, buf, &over, 1, 1, nullptr), ENC_ERR_INVAL);
  for (int rc : {ENC_ERR_CONCLOSED, ENC_ERR_INTERN, ENC_ERR_INTERN}) {
    int len = 10;
    EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, nullptr), rc) << Trace();
    EXPECT_EQ(EncCliSlotOf(h)->connected, 0);
    EXPECT_EQ(EncCliSlotOf(h)->con->niHdl, -1);
  }
}

TEST_F(EncCli, RequestSizeAndArguments) {
  ScriptPeer peer([&](ScriptPeer& p) {
    // The client may send at most 1000 - 20 bytes.
    if (!p.Negotiate(enctest::ParamList({{0, 1000}, {1, 1000}, {5, 3}}))) return;
    uint32_t id = 0;
    Bytes req;
    if (!p.Request(&id, &req) || req.size() != 980) return;
    p.Write(Frag(id, 20, 1, 0, 0, 2, {}));
    p.Request(&id, &req);  // async: nothing comes back
  });
  uint8_t* buf = nullptr;
  int h = Open(peer, 2000, &buf);
  int len = 981;
  EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, nullptr), ENC_ERR_INVAL);  // connects, then refuses
  EXPECT_EQ(EncCliSlotOf(h)->con->maxSendFrag, 1000);
  len = 980;
  EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, nullptr), 0);
  EXPECT_EQ(len, 0);
  len = 10;
  EXPECT_EQ(EncCliReq(h, buf + 1, &len, 1, 1, nullptr), ENC_ERR_INVAL);
  EXPECT_EQ(EncCliReq(h, buf, &len, 3, 1, nullptr), ENCCLI_BAD_ARG);
  EXPECT_EQ(EncCliReq(h, buf, nullptr, 1, 1, nullptr), ENCCLI_BAD_ARG);
  EXPECT_EQ(EncCliReq(7, buf, &len, 1, 1, nullptr), ENCCLI_BAD_ARG);
  EXPECT_EQ(EncCliReq(2, buf, &len, 1, 1, nullptr), ENCCLI_BAD_ARG);
  uint8_t* kept = buf;
  EXPECT_EQ(EncCliReq(h, buf, &len, 1, 0, &kept), 0);  // async
  EXPECT_EQ(EncCliFreeBuf(h, buf + 1), ENCCLI_BAD_ARG);
  EXPECT_EQ(EncCliFreeBuf(h, buf), 0);
  EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, nullptr), ENCCLI_BAD_ARG);  // no buffer
  int v = 7;
  EXPECT_EQ(EncCliSetParameter(h, 2, &v), ENCCLI_UNKNOWN_PARAM);
  EXPECT_EQ(EncCliSetParameter(h, -1, &v), 0);
  EXPECT_EQ(EncCliSetParameter(h, 1, &v), 0);
  EXPECT_EQ(EncCliSlotOf(h)->retries, 7);
  int size = 3145729;
  EXPECT_EQ(EncCliBuf(h, &size, &buf), ENC_ERR_INVAL);
  EXPECT_EQ(EncCliDisconnect(h), 0);
  EXPECT_EQ(EncCliDisconnect(h), ENCCLI_BAD_ARG);
}

TEST_F(EncCli, SlotsAtLeastThree) {
  int h[4] = {-1, -1, -1, -1};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EncCliCon(u"127.0.0.1", u"3200", &h[i]), 0);
  EXPECT_EQ(EncCliCon(u"127.0.0.1", u"3200", &h[3]), ENCCLI_NO_CONNECT);
  EXPECT_EQ(h[3], -1);
  EXPECT_EQ(EncCliDisconnect(h[1]), 0);
  EXPECT_EQ(EncCliCon(u"127.0.0.1", u"no-such-service-here", &h[3]), ENC_ERR_INVAL);
  EXPECT_EQ(EncCliCon(u"127.0.0.1", u"3201", &h[3]), 0);
  EXPECT_EQ(h[3], 1);
}

// Connects and sleeps seen through the system-call table: waits return at
// once and are counted.
std::atomic<int> g_connects{0}, g_waits{0}, g_waitMs{0};
int CountConnect(int fd, const sockaddr* a, socklen_t l) {
  ++g_connects;
  return OsSysReal()->connect(fd, a, l);
}
int NoSleep(const timespec* req, timespec*) {
  ++g_waits;
  g_waitMs += int(req->tv_sec * 1000 + req->tv_nsec / 1000000);
  return 0;
}

TEST_F(EncCli, RetriesAgainstAClosedPortAsConfigured) {
  OsSysOverride calls("enccli-retries");
  calls->connect = CountConnect;
  calls->nanosleep = NoSleep;
  uint16_t dead = nitest::DeadPort();
  std::string s = std::to_string(ntohs(dead));
  std::u16string service(s.begin(), s.end());
  testing::internal::CaptureStderr();
  for (int retries : {0 + 3, 1, 5}) {
    g_connects = 0, g_waits = 0, g_waitMs = 0;
    int h = -1;
    ASSERT_EQ(EncCliCon(u"127.0.0.1", service.c_str(), &h), 0);
    int timeout = 250;
    EncCliSetParameter(h, 0, &timeout);
    EncCliSetParameter(h, 1, &retries);
    uint8_t* buf = nullptr;
    int size = 10;
    ASSERT_EQ(EncCliBuf(h, &size, &buf), 0);
    int len = 10;
    EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, nullptr), ENCCLI_NO_CONNECT);
    EXPECT_EQ(g_connects.load(), retries + 1) << "retries " << retries;
    EXPECT_EQ(g_waits.load(), retries + 1) << "retries " << retries;
    EXPECT_EQ(g_waitMs.load(), (retries + 1) * 250) << "retries " << retries;
    EXPECT_EQ(EncCliSlotOf(h)->con->state, ENC_ST_IDLE);
    EXPECT_EQ(EncCliSlotOf(h)->con->niHdl, -1);
    EncCliDisconnect(h);
  }
  EXPECT_NE(Trace().find("failed to connect to server"), std::string::npos);
  // Standard error says it at the first failed attempt, once while no
  // connect succeeds.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "enqueue client: the enqueue server at 127.0.0.1 port " + s +
                           " cannot be reached (connection refused): 3 more attempts 250 ms apart";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot be reached"), err.rfind("cannot be reached")) << err;
}

// Fragment sizes a peer announces in its parameter response: one that
// cannot carry a header and one byte fails the connect, so the request
// answers "no connection" instead of sending or awaiting empty fragments;
// 21 works. Either way the next connection serves.
TEST_F(EncCli, FragmentSizesTooSmallForOneByteFailTheNegotiation) {
  const int32_t sizes[] = {0, 1, 19, 20, 21, -1, INT32_MIN};
  for (int field : {ENCPARAM_RECV_LEN, ENCPARAM_SEND_LEN}) {
    for (int32_t v : sizes) {
      const bool ok = v >= ENC_MIN_FRAG;
      const std::string what = std::string(field == ENCPARAM_RECV_LEN ? "RECV_LEN " : "SEND_LEN ") + std::to_string(v);
      Bytes hostile = enctest::ParamList({{ENCPARAM_RECV_LEN, field == ENCPARAM_RECV_LEN ? v : 0x40000},
                                          {ENCPARAM_SEND_LEN, field == ENCPARAM_SEND_LEN ? v : 0x40000},
                                          {ENCPARAM_SET_VERSION, 3},
                                          {ENCPARAM_SET_UCSUPPORT, 1}});
      ScriptPeer peer([&](ScriptPeer& p) {
        auto serve = [&p] {
          uint32_t id = 0;
          Bytes req;
          return p.Request(&id, &req) && p.Write(Frag(id, 25, 1, 0, 0, 2, Bytes(5, 9)));
        };
        if (!p.Negotiate(hostile)) return;
        if (ok) {
          if (serve()) serve();
          return;
        }
        Bytes more;
        p.Read(&more);  // until the client closes
        if (!p.Accept() || !p.Negotiate(hostile)) return;  // its one retry
        p.Read(&more);
        if (p.Accept() && p.Negotiate()) serve();
      });
      int h = -1;
      ASSERT_EQ(EncCliCon(u"127.0.0.1", peer.Service().c_str(), &h), 0);
      // The time-out bounds the wait for the peer's answer, too, and a busy
      // machine may leave the peer's thread unscheduled for tens of ms: only
      // the refused connects, which never wait for an answer that is late,
      // keep the short one (it is also the pause before their retry).
      int timeout = ok ? 1000 : 50, retries = 1, size = 100;
      EncCliSetParameter(h, 0, &timeout);
      EncCliSetParameter(h, 1, &retries);
      uint8_t* buf = nullptr;
      ASSERT_EQ(EncCliBuf(h, &size, &buf), 0);
      int len = 1;
      uint8_t* answer = nullptr;
      EXPECT_EQ(EncCliReq(h, buf, &len, 1, 1, &answer), ok ? 0 : ENCCLI_NO_CONNECT) << what;
      if (!ok) {
        EXPECT_EQ(EncCliSlotOf(h)->con->niHdl, -1) << what;
        timeout = 1000;
        EncCliSetParameter(h, 0, &timeout);
      }
      len = 1;
      ASSERT_EQ(EncCliReq(h, buf, &len, 1, 1, &answer), 0) << what << "\n" << Trace();
      EXPECT_EQ(len, 5) << what;
      EncCliDisconnect(h);
    }
  }
  EXPECT_NE(Trace().find("fragment sizes refused"), std::string::npos);
}

}  // namespace
