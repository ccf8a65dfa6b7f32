// Handle dumps and the peer trace list.
#include <arpa/inet.h>

#include <cstring>
#include <regex>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"

namespace {

using nitest::ErrField;
using nitest::U8;

// Peer trace entries outlive a single test, so the teardown below empties the list before the base
// fixture's teardown runs.
class NiTrc : public nitest::NiTest {
 protected:
  void TearDown() override {
    NI_NODEADDR any = {};
    NiClearTraceForPeer(&any, &any);  // empties the list (every range lies within ::/0)
    nitest::NiTest::TearDown();
  }
};

// Builds an IPv4-mapped address: ten zero bytes, two 0xFF bytes, then the octets, so V4(10, 1, 7,
// 7) is ::ffff:10.1.7.7.
NI_NODEADDR V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  NI_NODEADDR n = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
  return n;
}
// An IPv4 mask as an IPv4-mapped node address.
NI_NODEADDR Mask4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4(a, b, c, d); }

// Ports, socket numbers and the time vary: they are masked.
std::string Masked(const std::string& s) {
  // Ports are masked first; a TIME line with colons is turned into ":<port>" text too, but the
  // last replacement overwrites that whole line anyway.
  std::string out = std::regex_replace(s, std::regex(":[0-9]+"), ":<port>");
  out = std::regex_replace(out, std::regex("SOCKET   = [0-9]+"), "SOCKET   = <sock>");
  // The trailing " *" also swallows the padding after the handle number, so the padding width does
  // not matter.
  out = std::regex_replace(out, std::regex("HANDLE   = [0-9]+ *"), "HANDLE   = <hdl>");
  return std::regex_replace(out, std::regex("TIME     = [^\n]*"), "TIME     = <time>");
}

// The client wrote one 3-byte message and read nothing, so its dump shows OUT 1 messages 3 bytes
// and IN 0.
TEST_F(NiTrc, DumpOfConnectedAndListeningHandles) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  int w = 0, r = 0;
  char buf[8];
  ASSERT_EQ(NiIWrite(c, "abc", 3, 5000, NI_MESG_IO, &w), 0);
  ASSERT_EQ(NiIRead(s, buf, 8, 5000, NI_MESG_IO, &r), 0);
  ORV_UTF16 text[512];
  ASSERT_EQ(NiHdlDump2(c->hdl, text, 512), 0);
  EXPECT_EQ(Masked(U8(text)),
            "\nHANDLE   = <hdl>\nTIME     = <time>\nSOCKET   = <sock>\nSTAT     = NI_CONNECTED\n"
            "TYPE     = STREAM IPv4\nOUT      = 1 messages 3 bytes\nIN       = 0 messages 0 bytes\n"
            "LOCAL    = 127.0.0.1:<port> \nREMOTE   = 127.0.0.1:<port>\nOPTIONS  = \n");
  // Ten units cannot hold the dump, so it is refused rather than cut short.
  EXPECT_EQ(NiHdlDump2(c->hdl, text, 10), NIETOO_SMALL);
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  // Setting the trace flag directly is what makes the dump show "OPTIONS  = TRACE ".
  lis->trace = 1;
  ASSERT_EQ(NiIDumpHdl(lis, text, 512), 0);
  EXPECT_EQ(Masked(U8(text)),
            "\nHANDLE   = <hdl>\nTIME     = <time>\nSOCKET   = <sock>\nSTAT     = NI_LISTEN\n"
            "TYPE     = STREAM IPv4\nOUT      = 0 messages 0 bytes\nIN       = 0 messages 0 bytes\n"
            "LOCAL    = 127.0.0.1:<port> \nREMOTE   = -\nOPTIONS  = TRACE \n");
  ASSERT_EQ(NiHdlDump(s->hdl), 0);  // into the trace
  EXPECT_NE(Trace().find("STAT     = NI_ACCEPTED"), std::string::npos);
  // 63 is used as a number with no open handle here.
  EXPECT_EQ(NiHdlDump(63), NIEINVAL);
}

TEST_F(NiTrc, PeerTraceList) {
  // Five entries fill the list; the sixth call below is refused, and the detail reports the count
  // of 5.
  NI_NODEADDR slots[][2] = {
      {V4(10, 1, 7, 7), Mask4(255, 255, 0, 0)},
      {V4(0, 0, 0, 0), Mask4(0, 0, 0, 0)},
      {V4(10, 2, 3, 4), Mask4(255, 255, 255, 255)},
      {V4(192, 168, 0, 1), Mask4(255, 255, 255, 0)},
      {V4(11, 0, 0, 1), Mask4(255, 0, 0, 0)},
  };
  for (auto& s : slots) ASSERT_EQ(NiSetTraceForPeer(&s[0], &s[1]), 0);
  NI_NODEADDR extra = V4(1, 2, 3, 4);
  EXPECT_EQ(NiSetTraceForPeer(&extra, nullptr), NIETOO_SMALL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetTraceForPeer: no more free slots (5)");
  EXPECT_EQ(NiSetTraceForPeer(nullptr, nullptr), NIEINVAL);

  NI_NODEADDR addrs[2], masks[2];
  uint32_t found = 0;
  ASSERT_EQ(NiGetTraceForPeerList(addrs, masks, 2, &found), 0);
  EXPECT_EQ(found, 5u);
  NI_NODEADDR stored = V4(10, 1, 0, 0);
  EXPECT_EQ(memcmp(&addrs[0], &stored, 16), 0);  // stored ANDed with its mask

  // 10.0.0.0/255.0.0.0 takes 10.1.0.0/16 and 10.2.3.4, not 0.0.0.0/0 nor 11/8.
  NI_NODEADDR ten = V4(10, 0, 0, 0), m8 = Mask4(255, 0, 0, 0);
  ASSERT_EQ(NiClearTraceForPeer(&ten, &m8), 0);
  ASSERT_EQ(NiGetTraceForPeerList(addrs, masks, 0, &found), 0);
  EXPECT_EQ(found, 3u);
}

TEST_F(NiTrc, AcceptedPeerInTheListIsTraced) {
  NI_NODEADDR net = V4(127, 0, 0, 0), m8 = Mask4(255, 0, 0, 0);
  ASSERT_EQ(NiSetTraceForPeer(&net, &m8), 0);
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  EXPECT_EQ(s->trace, 1);
  EXPECT_EQ(c->trace, 0);
  EXPECT_NE(Trace().find("NiIAccept: peer of hdl " + std::to_string(s->hdl) +
                         " matches trace mask 127.0.0.0/255.0.0.0"),
            std::string::npos);
}

// A line with a socket-layer address: the address as the socket's family
// gives it, by number or by name; one that cannot be converted gives the
// error line and no line with an address the caller never had.
TEST_F(NiTrc, TraceSockAddrWritesTheAddressOrTheFailure) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  const uint8_t lo4[4] = {127, 0, 0, 1};
  const uint16_t port = htons(40999);
  NI_NODEADDR lo = nitest::Loopback();
  ORV_UTF16 host[64], serv[32];
  // Names are looked up beforehand, so the by-name row expects exactly the text the call will
  // produce.
  NiIGetHostName(&lo, host, 64, 0, 0);
  NiIGetServName(port, serv, 32, 0);
  uint8_t path[SI_ADDR_MAX] = {};
  memcpy(path, "/tmp/lk.sock", 12);
  // Both copies keep the client's socket but change the family: SI_AF_UNIX makes the bytes read as
  // a path, and 99 is no known family.
  SI_SOCK local = c->con.mSocket, bad = c->con.mSocket;
  local.family = SI_AF_UNIX;
  bad.family = 99;
  struct Row {
    const char* what;
    SI_SOCK* sock;
    const uint8_t* bytes;
    uint8_t names;
    int level;
    std::string line;  // "" nothing
  } rows[] = {
      {"by number", &c->con.mSocket, lo4, 0, 1, "row: from 127.0.0.1:40999\n"},
      {"by name", &c->con.mSocket, lo4, 1, 1, "row: from " + U8(host) + ":" + U8(serv) + "\n"},
      {"local socket", &local, path, 0, 1, "row: from /tmp/lk.sock\n"},
      {"above the trace level", &c->con.mSocket, lo4, 0, 2, ""},
      {"unknown family", &bad, lo4, 0, 1, "*** ERROR => NiITraceSockAddr: NiISolveSockAddr failed (rc=-8)"},
  };
  for (const Row& r : rows) {
    size_t seen = Trace().size();
    // "%s" takes "row" and "%%s" leaves a "%s" for the address; the level-2 row writes nothing at
    // this trace level.
    EXPECT_EQ(NiITraceSockAddr(c, r.sock, r.bytes, port, 0, 0, r.names, r.level, u"%s: from %%s\n", u"row"), 0);
    std::string t = Trace().substr(seen);
    if (r.line.empty()) EXPECT_EQ(t, "") << r.what;
    else EXPECT_NE(t.find(r.line), std::string::npos) << r.what << ": " << t;
    EXPECT_EQ(t.find("from ::ffff:0.0.0.0"), std::string::npos) << r.what;
  }
}

}  // namespace
