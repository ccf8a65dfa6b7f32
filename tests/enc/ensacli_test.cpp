// The client handle manager: layer registration, handles shared by host and
// service, the 8-byte header on the way out and its check on the way back
// (over the ENC client layer and a scripted peer), counters and limits.
#include "enc/enc_fixture.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::Pattern;
using enctest::ScriptPeer;

// Each test starts with the ENC client layer up, the handle manager initialised and the real ENC
// client registered under the name "EncCli". With the arguments (3, 3), the limits test below
// finds three layer slots and three connection slots.
class EnsaCli : public enctest::EncTest {
 public:
  void SetUp() override {
    enctest::EncTest::SetUp();
    ASSERT_EQ(EncCliInit(), 0);
    ASSERT_EQ(EnsaCliInit(3, 3), 0);
    ASSERT_EQ(EnsaCliRegisterCom(u"EncCli", EncCliCon, EncCliBuf, EncCliReq, EncCliFreeBuf,
                                 EncCliSetParameter, EncCliGetParameter, EncCliDisconnect),
              0);
  }
};

// An answer with the client header: eye-catcher, version, flag, server code.
Bytes Answer(const Bytes& body, uint8_t rc, uint8_t version = 1, const char* eye = "ENC") {
  // The client header is eight bytes: the three-byte eye-catcher, a zero, the version, the flag 1,
  // the server code and a final zero. The body follows.
  Bytes b = {uint8_t(eye[0]), uint8_t(eye[1]), uint8_t(eye[2]), 0, version, 1, rc, 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST_F(EnsaCli, HeaderOutAndAnswersChecked) {
  struct Case {
    const char* what;
    Bytes answer;
    int rc;
    int len;
  };
  const Bytes body = Pattern(300, 9);
  // A len of -1 marks an answer the client must reject, so its length and answer pointer are not
  // checked.
  const Case cases[] = {
      {"good", Answer(body, 0), 0, 300},
      {"overloaded", Answer(body, 103), 103, 300},
      {"other server code", Answer({}, 8), 8, 0},
      {"eye-catcher", Answer(body, 0, 1, "ENX"), ENSACLI_BAD_HEADER, -1},
      {"version 2", Answer(body, 0, 2), ENSACLI_BAD_HEADER, -1},
      {"shorter than the header", Bytes{'E', 'N', 'C', 0, 1}, ENSACLI_BAD_HEADER, -1},
      {"empty", Bytes{}, ENSACLI_BAD_HEADER, -1},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  Bytes seen;
  // The peer answers the requests in the order of the cases. It then reads one more request, the
  // one sent without waiting, and leaves it unanswered.
  ScriptPeer peer([&](ScriptPeer& p) {
    if (!p.Negotiate()) return;
    for (size_t k = 0; k < n; ++k) {
      uint32_t id = 0;
      if (!p.Request(&id, &seen)) return;
      p.Write(Frag(id, uint32_t(cases[k].answer.size() + 20), 1, 0, 0, 2, cases[k].answer));
    }
    Bytes async;
    uint32_t id = 0;
    p.Request(&id, &async);
  });
  int h = -1;
  ASSERT_EQ(EnsaCliLayerGetHandle(u"EncCli", u"default connection", u"127.0.0.1",
                                  peer.Service().c_str(), &h),
            0);
  int size = 500;
  uint8_t* buf = nullptr;
  ASSERT_EQ(EnsaCliGetBuffer(h, &size, &buf), 0);
  EXPECT_EQ(size, 500);
  uint32_t answered = 0, bytes = 0;
  for (size_t k = 0; k < n; ++k) {
    Bytes req = Pattern(40, uint32_t(k));
    memcpy(buf, req.data(), req.size());
    int len = 40;
    uint8_t* answer = nullptr;
    // The server code from the header becomes the return value. For example, "overloaded" gives
    // 103 and still hands back its 300-byte body.
    EXPECT_EQ(EnsaCliDoRequest(h, buf, &len, 1, 1, &answer), cases[k].rc) << cases[k].what;
    // The request went out behind the header.
    Bytes want = {'E', 'N', 'C', 0, 1, 1, 0};
    EXPECT_TRUE(Bytes(seen.begin(), seen.begin() + 7) == want) << cases[k].what;
    EXPECT_TRUE(Bytes(seen.begin() + 8, seen.end()) == req) << cases[k].what;
    // Only the three accepted cases count: "good", "overloaded" and "other server code". That
    // gives answered = 3 and bytes = 300 + 300 + 0 = 600.
    if (cases[k].len >= 0) {
      EXPECT_EQ(len, cases[k].len) << cases[k].what;
      // The answer comes back in place, into the caller's buffer, with the eight header bytes
      // stripped off.
      EXPECT_EQ(answer, buf) << cases[k].what;
      EXPECT_TRUE(Bytes(answer, answer + len) ==
                  Bytes(cases[k].answer.begin() + 8, cases[k].answer.end()))
          << cases[k].what;
      ++answered;
      bytes += uint32_t(len);
    }
  }
  // Without waiting: 0, answer pointer and length untouched.
  int len = 5;
  uint8_t* untouched = reinterpret_cast<uint8_t*>(&len);
  // With wait set to 0, the client sends the request but reads nothing back.
  EXPECT_EQ(EnsaCliDoRequest(h, buf, &len, 1, 0, &untouched), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(untouched, reinterpret_cast<uint8_t*>(&len));

  int ns = 0;
  EnsaCliStat* st = nullptr;
  ASSERT_EQ(EnsaCliGetStatistics(&ns, &st), 0);
  ASSERT_EQ(ns, 1);
  // Seven cases plus the unanswered request give 8 requests. Net bytes are 40 * 7 + 5 = 285. Each
  // request also carries the 8-byte header, so the total is 48 * 7 + 13 = 349, the figures the
  // status dump prints.
  EXPECT_EQ(st[0].reqSent, uint32_t(n + 1));
  EXPECT_EQ(st[0].rspReceived, answered);
  EXPECT_EQ(st[0].bytesSentNet, uint32_t(40 * n + 5));
  EXPECT_EQ(st[0].bytesSentTotal, uint32_t(48 * n + 13));
  EXPECT_EQ(st[0].bytesRecvNet, bytes);
  // The received total adds 8 header bytes per accepted answer: 600 + 3 * 8 = 624.
  EXPECT_EQ(st[0].bytesRecvTotal, bytes + 8 * answered);
  free(st);
  EXPECT_EQ(EnsaCliDumpStatus(1), 0);
  EXPECT_NE(Trace().find("  sent: 8 reqs, 285 bytes (net), 349 bytes (tot)"), std::string::npos)
      << Trace();
  EXPECT_EQ(EnsaCliReleaseBuffer(h, buf), 0);
  EXPECT_EQ(EnsaCliCloseConnection(h), 0);
  // A successful close frees the slot, so the same handle is no longer known.
  EXPECT_EQ(EnsaCliCloseConnection(h), ENSACLI_BAD_HANDLE);
}

// A layer of the test's own that records what reaches it.
int cliConnects = 0, g_connectRc = 0, g_requestRc = 0;
// The fake layer hands out layer handles 40, 41, 42 in connect order. FakeSet encodes the layer
// handle it was given into its return value, so a test can see which layer handle reached it.
// FakeDisc fails only for 41.
int FakeCon(const ORV_UTF16*, const ORV_UTF16*, int* h) {
  *h = 40 + cliConnects++;
  return g_connectRc;
}
int FakeBuf(int, int*, uint8_t**) { return 5; }
int FakeReq(int, uint8_t*, int*, int, uint8_t, uint8_t**) { return g_requestRc; }
int FakeFree(int, uint8_t*) { return 0; }
int FakeSet(int h, int id, void*) { return h * 100 + id; }
int FakeGet(int, int, void*) { return 0; }
int FakeDisc(int h) { return h == 41 ? 3 : 0; }

TEST_F(EnsaCli, LayersHandlesAndLimits) {
  cliConnects = 0, g_connectRc = 0, g_requestRc = 0;
  EXPECT_EQ(EnsaCliInit(3, 3), ENSACLI_ALREADY_INIT);
  // A second registration of a name keeps the first.
  EXPECT_EQ(EnsaCliRegisterCom(u"EncCli", FakeCon, FakeBuf, FakeReq, FakeFree, FakeSet, FakeGet,
                               FakeDisc),
            0);
  EXPECT_EQ(EnsaCliFindLayer(u"EncCli")->connect, EncCliCon);
  EXPECT_EQ(EnsaCliRegisterCom(u"fake", FakeCon, FakeBuf, FakeReq, FakeFree, FakeSet, FakeGet,
                               FakeDisc),
            0);
  EXPECT_EQ(EnsaCliRegisterCom(u"third", FakeCon, FakeBuf, FakeReq, FakeFree, FakeSet, FakeGet,
                               FakeDisc),
            0);
  EXPECT_EQ(EnsaCliRegisterCom(u"fourth", FakeCon, FakeBuf, FakeReq, FakeFree, FakeSet, FakeGet,
                               FakeDisc),
            ENSACLI_NO_LAYER_SLOT);
  int h1 = -1, h2 = -1, h3 = -1, h4 = -1;
  EXPECT_EQ(EnsaCliLayerGetHandle(u"nope", u"c", u"a", u"1", &h1), ENSACLI_NO_LAYER);
  ASSERT_EQ(EnsaCliLayerGetHandle(u"fake", u"c1", u"hostA", u"1", &h1), 0);
  // The same host and service give the same handle, whatever the layer.
  ASSERT_EQ(EnsaCliLayerGetHandle(u"third", u"other", u"hostA", u"1", &h2), 0);
  // hostA already has a connection, so the layer "third" gets the same handle and FakeCon is not
  // called again. hostB then gets layer handle 41.
  EXPECT_EQ(h2, h1);
  ASSERT_EQ(EnsaCliLayerGetHandle(u"fake", u"c2", u"hostB", u"1", &h2), 0);
  ASSERT_EQ(EnsaCliLayerGetHandle(u"fake", u"c3", u"hostC", u"1", &h3), 0);
  // hostB and hostC fill the last two of the three connection slots.
  EXPECT_EQ(EnsaCliLayerGetHandle(u"fake", u"c4", u"hostD", u"1", &h4), ENSACLI_NO_CON_SLOT);
  // The call reaches the layer with its own handle, 41, not the manager's handle: 41 * 100 + 4.
  EXPECT_EQ(EnsaCliSetParameter(h2, 4, nullptr), 41 * 100 + 4);
  int size = 10;
  uint8_t* buf = nullptr;
  // The layer's buffer call returns 5, and any nonzero layer result comes back as
  // ENSACLI_LAYER_FAILED.
  EXPECT_EQ(EnsaCliGetBuffer(h1, &size, &buf), ENSACLI_LAYER_FAILED);
  uint8_t space[64] = {};
  int len = 4;
  g_requestRc = 108;
  // The buffer is passed at space + 8. The header is written into the eight bytes before it, even
  // though the layer then fails.
  EXPECT_EQ(EnsaCliDoRequest(h1, space + 8, &len, 1, 1, nullptr), ENSACLI_LAYER_FAILED);
  EXPECT_EQ(memcmp(space, "ENC\0\1\1\0", 7), 0);
  // A failed close keeps the slot.
  EXPECT_EQ(EnsaCliCloseConnection(h2), ENSACLI_LAYER_FAILED);
  // The slot still maps to layer handle 41 after the failed close.
  EXPECT_EQ(EnsaCliSetParameter(h2, 0, nullptr), 4100);
  EXPECT_EQ(EnsaCliCloseConnection(h3), 0);
  EXPECT_EQ(EnsaCliSetParameter(h3, 0, nullptr), ENSACLI_BAD_HANDLE);
  EXPECT_EQ(EnsaCliSetParameter(3, 0, nullptr), ENSACLI_BAD_HANDLE);
  g_connectRc = 107;
  // When the layer's connect fails, no connection record is kept for that host and service.
  EXPECT_EQ(EnsaCliLayerGetHandle(u"fake", u"c4", u"hostD", u"1", &h4), ENSACLI_LAYER_FAILED);
  EXPECT_EQ(EnsaCliFindConnection(u"hostD", u"1"), nullptr);

  int d = -1;
  EXPECT_EQ(EnsaCliGetDefaultHandle(&d), ENSACLI_NO_DEFAULT);
  EnsaCliSetDefaultHandle(h1);
  EXPECT_EQ(EnsaCliGetDefaultHandle(&d), 0);
  EXPECT_EQ(d, h1);
  EnsaCliResetDefaultHandle();
  EXPECT_EQ(EnsaCliGetDefaultHandle(&d), ENSACLI_NO_DEFAULT);

  int nl = 0, nc = 0;
  EnsaCliLayerInfo* L = nullptr;
  EnsaCliConInfo* C = nullptr;
  ASSERT_EQ(EnsaCliGetStatus(&nl, &L, &nc, &C), 0);
  // The three layers are EncCli, fake and third. The two connections left are hostA and hostB,
  // listed in slot order.
  EXPECT_EQ(nl, 3);
  ASSERT_EQ(nc, 2);
  EXPECT_EQ(std::u16string(C[1].layerName), u"fake");
  EXPECT_EQ(std::u16string(C[1].host), u"hostB");
  free(L), free(C);
}

TEST_F(EnsaCli, NotInitialised) {
  // After the reset the manager is uninitialised. Every call then returns ENSACLI_NOT_INIT before
  // looking at its arguments, even null function pointers.
  EnsaCliReset();
  int h = -1;
  EXPECT_EQ(EnsaCliLayerGetHandle(u"EncCli", u"c", u"a", u"1", &h), ENSACLI_NOT_INIT);
  EXPECT_EQ(EnsaCliSetParameter(0, 0, nullptr), ENSACLI_NOT_INIT);
  EXPECT_EQ(EnsaCliRegisterCom(u"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            ENSACLI_NOT_INIT);
}

}  // namespace
