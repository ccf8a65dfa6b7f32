// Platform name resolution and the local address list: the address list from
// substituted interfaces, the local name, buffers too small, the mapping of
// address-information failures; and the NI calls on top (address lists, the
// peer version, the cache parameters).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "nisvc/nihs_fakes.h"
#include "nisvc/nisvc.h"
#include "os/osseam.h"
#include "support/socket_read.h"

namespace {

using nitest::ErrField;
using nitest::U8;

// Interfaces of a fake host: IPv4 and IPv6 texts.
std::vector<std::string> gIfs;
// Nodes returned by FakeGetifaddrs, linked through ifa_next; each fake call rebuilds them, so
// earlier results point into storage that has been reassigned.
std::vector<ifaddrs> gIfList;
// One address slot per interface; sockaddr_in6 is large enough to hold a sockaddr_in as well, so
// one vector serves both families.
std::vector<sockaddr_in6> gIfAddrs;

// Builds the interface list from gIfs, treating a text without ':' as IPv4 and any other as IPv6;
// an empty gIfs yields a null list and still returns 0.
int FakeGetifaddrs(struct ifaddrs** out) {
  gIfList.assign(gIfs.size(), ifaddrs{});
  gIfAddrs.assign(gIfs.size(), sockaddr_in6{});
  for (size_t i = 0; i < gIfs.size(); ++i) {
    sockaddr_in6* s6 = &gIfAddrs[i];
    if (gIfs[i].find(':') == std::string::npos) {
      sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(s6);
      s4->sin_family = AF_INET;
      inet_pton(AF_INET, gIfs[i].c_str(), &s4->sin_addr);
    } else {
      s6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, gIfs[i].c_str(), &s6->sin6_addr);
    }
    // The address pointer is the same slot whatever the family; sin_family/sin6_family, set above,
    // tells the reader which layout to use.
    gIfList[i].ifa_addr = reinterpret_cast<sockaddr*>(s6);
    gIfList[i].ifa_next = i + 1 < gIfs.size() ? &gIfList[i + 1] : nullptr;
  }
  *out = gIfs.empty() ? nullptr : gIfList.data();
  return 0;
}
// Nothing to free, as the nodes live in the global vectors.
void FakeFreeifaddrs(struct ifaddrs*) {}


class PlatTest : public nitest::NiTest {
 protected:
  // Drops the local-host list built during a test so the next test starts without it.
  void TearDown() override {
    NiILHExit();
    NiTest::TearDown();
  }
};

TEST_F(PlatTest, LocalAddressListFromTheInterfaces) {
  gIfs.clear();
  // Twelve interfaces against a caller buffer of ten: the call still succeeds and reports the full
  // count of 12, and slot 9 holds the tenth address.
  for (int i = 1; i <= 12; ++i) gIfs.push_back("10.0.0." + std::to_string(i));
  // OsSysOverride replaces the getifaddrs and freeifaddrs entries while `ifs` is in scope, so
  // every interface query in this test sees only the texts in gIfs.
  OsSysOverride ifs("ifaddrs");  // the interfaces of gIfs in place of the host's
  ifs->getifaddrs = FakeGetifaddrs;
  ifs->freeifaddrs = FakeFreeifaddrs;
  NI_NODEADDR addrs[10];
  uint8_t states[10] = {};
  int count = 0;
  ASSERT_EQ(NiPGetNodeAddrList(addrs, states, 10, 1, &count), 0);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(nitest::AddrText(addrs[9]), "10.0.0.10");
  EXPECT_EQ(states[9], 1);
  // The list keeps all twelve.
  NiILHExit();
  // Rebuilding the local list from the same fake interfaces shows that it is not limited to the
  // caller's ten slots: the twelfth address counts as local and an unlisted one does not.
  ASSERT_EQ(NiILHInit(), 0);
  NI_NODEADDR twelfth;
  NiStrToAddr(&twelfth, u"10.0.0.12");
  EXPECT_TRUE(NiILocalCheck(&twelfth, 0, 0));
  NI_NODEADDR other;
  NiStrToAddr(&other, u"10.0.0.13");
  EXPECT_FALSE(NiILocalCheck(&other, 0, 0));
  // A second init without an exit in between is refused with NIECALL.
  EXPECT_EQ(NiILHInit(), NIECALL);

  gIfs = {"fe80::1", "10.0.0.1"};
  ASSERT_EQ(NiPGetNodeAddrList(addrs, nullptr, 10, 0, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(nitest::AddrText(addrs[0]), "10.0.0.1");
  ASSERT_EQ(NiPGetNodeAddrList(addrs, nullptr, 10, 1, &count), 0);
  EXPECT_EQ(count, 2);

  uint32_t found = 0;
  EXPECT_EQ(NiGetNodeAddrList(nullptr, nullptr, 10, &found), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetNodeAddrList: parameter invalid (pNodeAddrList == NULL)");
  // A capacity of 1 still returns 0 and reports both addresses in `found`.
  ASSERT_EQ(NiGetNodeAddrList(addrs, nullptr, 1, &found), 0);
  EXPECT_EQ(found, 2u);
  uint8_t macs[4][6];
  // Preset to a nonzero value so that the expected 0 shows the call actually wrote it.
  found = 9;
  ASSERT_EQ(NiGetMacAddrList(macs, 4, &found), 0);
  EXPECT_EQ(found, 0u);  // no adapter addresses on this platform
}

TEST_F(PlatTest, LocalNameAndBuffersTooSmall) {
  ORV_UTF16 name[64];
  ASSERT_EQ(NiIGetLocalName(name, 64), 0);
  std::string full = U8(name);
  ASSERT_FALSE(full.empty());
  int n = static_cast<int>(full.size());
  ORV_UTF16 cut[64];
  // A buffer of exactly the name's length leaves no room for the terminator: the call reports
  // NIETOO_SMALL but still fills in the first n-1 characters.
  EXPECT_EQ(NiIGetLocalName(cut, n), NIETOO_SMALL);
  EXPECT_EQ(U8(cut), full.substr(0, full.size() - 1));

  hostentU16 he;
  char small[8];
  // The 8-byte scratch buffer cannot hold the resolved host entry; 2048 bytes can, and the answer
  // is AF_INET.
  EXPECT_EQ(NiPGetHostByName2(u"localhost", &he, small, sizeof small), NIETOO_SMALL);
  char room[2048];
  ASSERT_EQ(NiPGetHostByName2(u"localhost", &he, room, sizeof room), 0);
  EXPECT_EQ(he.h_addrtype, 2);
}

TEST_F(PlatTest, AddressInformationAnswersAndFailures) {
  // Installs the fake resolver; host "three" has a canonical name, two IPv4 addresses and one IPv6
  // address.
  hsfake::Installed fakes;
  hsfake::D().hosts["three"] = {"three.example", {}, {"10.0.0.1", "10.0.0.2"}, {"fd00::3"}};
  NI_NODEADDR addrs[4];
  int count = 1;
  ORV_UTF16 canon[64];
  // count is in-out: capacity 1 is below the 3 addresses, so the call fails and writes back the
  // number needed.
  EXPECT_EQ(NiPGetHostByName3(u"three", 0, 0, addrs, &count, canon, 64), NIETOO_SMALL);
  EXPECT_EQ(count, 3);
  count = 4;
  ASSERT_EQ(NiPGetHostByName3(u"three", 0, 0, addrs, &count, canon, 64), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(U8(canon), "three.example");
  count = 4;
  // With the second argument 1 the count drops to 2, the number of IPv4 addresses of the fake
  // host.
  ASSERT_EQ(NiPGetHostByName3(u"three", 1, 0, addrs, &count, nullptr, 0), 0);
  EXPECT_EQ(count, 2);

  struct Row {
    int error;
    NI_RC rc;
    const char* text;
    const char* syscall;
  } rows[] = {
      {0, NIEHOST_UNKNOWN, "hostname 'h' unknown", "getaddrinfo"},
      {11001, NIEHOST_UNKNOWN, "hostname 'h' unknown", "getaddrinfo"},
      {11004, NIEHOST_UNKNOWN, "hostname 'h' unknown", "getaddrinfo"},
      {11002, NIEINTERN, "internal error", "getaddrinfo"},
  };
  // Each row checks the return code and the error, detail and syscall fields written for one
  // failure code; the detail text is the same for every row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    ErrClear();
    EXPECT_EQ(NiPAddrInfoError(u"Who", u"h", u"getaddrinfo", r.error, 0), r.rc);
    EXPECT_EQ(ErrField(ERR_FLD_ERROR), r.text);
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "Who: 'h' not found");
    EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), r.syscall);
  }
  // Lookups by address: the system error only while its switch (bit 10) is on.
  ErrClear();
  NiPAddrInfoError(u"Who", u"h", u"getnameinfo", 11002, 10);
  // For the getnameinfo lookup with these flags, the syscall field stays empty.
  EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), "");

  NI_NODEADDR a;
  NiStrToAddr(&a, u"fd00::3");
  ORV_UTF16 name[64];
  ASSERT_EQ(NiPGetHostByAddr3(&a, 0, name, 64), 0);
  EXPECT_EQ(U8(name), "three.example");
  // "three.example" has 13 characters, so 13 units leave no room for the terminator.
  EXPECT_EQ(NiPGetHostByAddr3(&a, 0, name, 13), NIETOO_SMALL);
}

TEST_F(PlatTest, CacheParametersReachTheCache) {
  // Trace level 1 lets the cache dump requested below reach the trace that is searched afterwards.
  TrcLevel = 1;
  ASSERT_EQ(NiSetParam(NIP_CACHE_INDEX, 3), 0);
  EXPECT_EQ(NiIGetIndexSize(), 3u);
  EXPECT_EQ(NiGetParam(NIP_CACHE_INDEX), 3);
  EXPECT_EQ(NiGetParam(NIP_CACHE_RETRY), 600);
  ASSERT_EQ(NiSetParam(NIP_CACHE_RETRY, 0), 0);
  // Setting the retry time to 0 reads back as 86400, not 0.
  EXPECT_EQ(NiGetParam(NIP_CACHE_RETRY), 86400);
  NI_PARAM_DATA d = {};
  d.param_id = NIP_DNS_TRACE_LIMIT;
  d.datatype = NI_DT_UINT;
  d.value.uint_val = 250;
  ASSERT_EQ(NiSetParamEx(&d), 0);
  EXPECT_EQ(NiIGetDNSTraceLimit(), 250u);
  // Control value 0 dumps the cache table to the trace, 1 is accepted, and 2 is out of range.
  ASSERT_EQ(NiSetParam(NIP_CACHE_CTL, 0), 0);
  EXPECT_NE(Trace().find("#   status  port        service"), std::string::npos) << Trace();
  EXPECT_EQ(NiSetParam(NIP_CACHE_CTL, 1), 0);
  EXPECT_EQ(NiSetParam(NIP_CACHE_CTL, 2), NIEINVAL);
}

// --- the peer version ---------------------------------------------------------------------------

// A peer that reads one NI message and answers with `answer` as one message.
class VersionPeer {
 public:
  // Binds to an ephemeral loopback port, records the assigned port and starts serving before the
  // test connects.
  explicit VersionPeer(std::vector<uint8_t> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(fd_, 1);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joining waits for Serve, which ends only when the client closes or the 10 s poll expires, so
  // the handle must be closed before the peer goes out of scope.
  ~VersionPeer() {
    thread_.join();
    close(fd_);
  }
  uint16_t port = 0;
  std::vector<uint8_t> query;

 private:
  void Serve() {
    pollfd pfd{fd_, POLLIN, 0};
    // Gives up if no client connects within 10 s, so a failed connect cannot hang the test.
    if (poll(&pfd, 1, 10000) <= 0) return;
    int s = accept(fd_, nullptr, nullptr);
    uint32_t be = 0;
    // Messages are framed by a 4-byte big-endian length; the answer goes back with the same
    // framing.
    if (lktest::ReadFull(s, &be, 4)) {
      query.resize(ntohl(be));
      lktest::ReadFull(s, query.data(), query.size());
      be = htonl(static_cast<uint32_t>(answer_.size()));
      send(s, &be, 4, MSG_NOSIGNAL);
      send(s, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      char c;
      // Keeps the connection open until the client closes it, so the answer is not cut off by an
      // early close.
      lktest::ReadFull(s, &c, 1);  // until the client closes
    }
    close(s);
  }
  std::vector<uint8_t> answer_;
  int fd_ = -1;
  std::thread thread_;
};

// Builds a 24-byte message with the "NI_RTERR" eyecatcher, the version at byte 9 and byte 10 set
// to 2, where the client's query carries 1.
std::vector<uint8_t> VersionAnswer(uint8_t version) {
  std::vector<uint8_t> m(24, 0);
  memcpy(m.data(), "NI_RTERR", 8);
  m[9] = version;
  m[10] = 2;
  return m;
}

TEST_F(PlatTest, PeerVersionOnPlainAndBufferedHandles) {
  NI_NODEADDR lo = nitest::Loopback();
  for (int buffered = 0; buffered < 2; ++buffered) {
    SCOPED_TRACE(buffered);
    VersionPeer peer(VersionAnswer(37));
    NI_HDL hdl = -1;
    NI_RC rc = buffered ? NiBufHandleForAddr(&lo, peer.port, 5000, &hdl)
                        : NiHandleForAddr(&lo, peer.port, 5000, &hdl);
    // A connect still in progress is accepted; NiGetPeerVersion then waits on the handle with its
    // own timeout.
    ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
    uint32_t version = 0;
    ASSERT_EQ(NiGetPeerVersion(hdl, 5000, &version), 0);
    EXPECT_EQ(version, 37u);
    NiCloseHandle(hdl);
    ASSERT_GE(peer.query.size(), 24u);
    EXPECT_EQ(memcmp(peer.query.data(), "NI_RTERR", 8), 0);
    EXPECT_EQ(peer.query[10], 1);  // the version query
  }
  // A 2-byte answer is shorter than the 24-byte message, so the call fails with NIEINTERN and
  // names the received length.
  VersionPeer peer({'x', 'y'});
  NI_HDL hdl = -1;
  ASSERT_EQ(NiHandleForAddr(&lo, peer.port, 5000, &hdl), 0);
  uint32_t version = 0;
  EXPECT_EQ(NiGetPeerVersion(hdl, 5000, &version), NIEINTERN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL),
            "NiGetPeerVersion: wrong data length received (2; hdl " + std::to_string(hdl) + ")");
  // A null result pointer is rejected before any exchange.
  EXPECT_EQ(NiGetPeerVersion(hdl, 0, nullptr), NIEINVAL);
  NiCloseHandle(hdl);
}

}  // namespace
