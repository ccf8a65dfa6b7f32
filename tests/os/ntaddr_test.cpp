// Address information: the built-in IPv4 forms over a fake host and service
// database, the same forms over the real databases compared with the C
// library, and the slots with and without the C library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/ntaddr.h"
#include "os/ntbind.h"
#include "os/osseam.h"
#include "support/call_tables.h"

namespace {

// The built-in address functions, called directly and not through the binding slots.
const NTAddrInfoFunctions& B() { return *NTAddrInfoBuiltin(); }

// --- a fake database -------------------------------------------------------------

struct FakeHost {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addrs;  // dotted IPv4
  // A non-zero value makes fakeHostByName fail with this h_errno before any entry is laid out.
  int herr = 0;                    // nonzero: the lookup fails with this h_errno
};
std::map<std::string, FakeHost> gHosts;       // by name
std::map<std::string, FakeHost> gHostsByAddr;  // by dotted address
// Maps a service name to its port in host order and its protocol.
std::map<std::string, std::pair<int, std::string>> gServs;  // name -> port, proto
// Counts name lookups, so a test can see that a lookup was repeated with a larger buffer.
int gHostCalls = 0;

// Lays the entry's strings and pointer arrays out in `buf` as the C library does.
int fillHost(const FakeHost& h, struct hostent* he, char* buf, size_t size) {
  // The size is 64 spare bytes, plus the name, plus 8 bytes per pointer for both arrays with their
  // null ends, plus 4 bytes per address, plus the alias strings. For "box.example.org" with one
  // address and no aliases: 64 + 15 + 8 × 3 + 4 = 107.
  size_t need = 64 + h.name.size() + 8 * (h.aliases.size() + h.addrs.size() + 2) + 4 * h.addrs.size();
  for (auto& a : h.aliases) need += a.size() + 1;
  if (size < need) return ERANGE;
  // The layout is the alias pointers, then the address pointers, then the 4-byte addresses, then
  // the alias strings, and last the name.
  char* p = buf;
  auto** aliases = reinterpret_cast<char**>(p);
  p += 8 * (h.aliases.size() + 1);
  auto** addrs = reinterpret_cast<char**>(p);
  p += 8 * (h.addrs.size() + 1);
  for (size_t i = 0; i < h.addrs.size(); i++, p += 4) {
    inet_pton(AF_INET, h.addrs[i].c_str(), p);
    addrs[i] = p;
  }
  addrs[h.addrs.size()] = nullptr;
  for (size_t i = 0; i < h.aliases.size(); i++) {
    memcpy(p, h.aliases[i].c_str(), h.aliases[i].size() + 1);
    aliases[i] = p;
    p += h.aliases[i].size() + 1;
  }
  aliases[h.aliases.size()] = nullptr;
  memcpy(p, h.name.c_str(), h.name.size() + 1);
  he->h_name = p;
  he->h_aliases = aliases;
  he->h_addrtype = AF_INET;
  he->h_length = 4;
  he->h_addr_list = addrs;
  return 0;
}

// The fakes answer as the C library's reentrant calls do: 0 with *result set
// to the entry, 0 with a null *result when nothing was found, ERANGE when the
// buffer is too small.
int answer(int rc, struct hostent* he, struct hostent** result) {
  *result = rc == 0 ? he : nullptr;
  // A lookup failure (-1) becomes 0 with a null result. Only ERANGE passes through, so the caller
  // can retry with a larger buffer.
  return rc == ERANGE ? ERANGE : 0;
}
int answer(int rc, struct servent* se, struct servent** result) {
  *result = rc == 0 ? se : nullptr;
  return rc == ERANGE ? ERANGE : 0;
}

int fakeHostByName(const char* name, struct hostent* he, char* buf, size_t size, struct hostent** result,
                   int* herr) {
  ++gHostCalls;
  auto it = gHosts.find(name);
  if (it == gHosts.end()) {
    *herr = HOST_NOT_FOUND;
    return answer(-1, he, result);
  }
  if (it->second.herr) {
    *herr = it->second.herr;
    return answer(-1, he, result);
  }
  return answer(fillHost(it->second, he, buf, size), he, result);
}

int fakeHostByAddr(const void* addr, socklen_t, int, struct hostent* he, char* buf, size_t size,
                   struct hostent** result, int* herr) {
  char text[16];
  // The address is looked up by its dotted text.
  inet_ntop(AF_INET, addr, text, sizeof text);
  auto it = gHostsByAddr.find(text);
  if (it == gHostsByAddr.end()) {
    *herr = HOST_NOT_FOUND;
    return answer(-1, he, result);
  }
  return answer(fillHost(it->second, he, buf, size), he, result);
}

int fakeServByName(const char* name, const char*, struct servent* se, char* buf, size_t size,
                   struct servent** result) {
  auto it = gServs.find(name);
  // The name is copied to the start of the buffer and the protocol 32 bytes in, so 64 bytes are
  // needed.
  if (it == gServs.end() || size < 64) return answer(-1, se, result);
  strcpy(buf, name);
  strcpy(buf + 32, it->second.second.c_str());
  se->s_name = buf;
  se->s_aliases = nullptr;
  se->s_port = htons(static_cast<uint16_t>(it->second.first));
  se->s_proto = buf + 32;
  return answer(0, se, result);
}

int fakeServByPort(int port, const char* proto, struct servent* se, char* buf, size_t size,
                   struct servent** result) {
  for (auto& [name, v] : gServs) {
    // The port arrives in network order, so it is compared with the stored port converted by
    // htons. The protocol must match as well.
    if (htons(static_cast<uint16_t>(v.first)) != port || v.second != proto || size < 64) continue;
    strcpy(buf, name.c_str());
    se->s_name = buf;
    se->s_port = port;
    return answer(0, se, result);
  }
  return answer(-1, se, result);
}

class AddrInfoFake : public ::testing::Test {
 protected:
  // Each test starts with empty databases and replaces the four reentrant lookups of the C
  // library's table.
  void SetUp() override {
    gHosts.clear();
    gHostsByAddr.clear();
    gServs.clear();
    gHostCalls = 0;
    db_->gethostbyname_r = fakeHostByName;
    db_->gethostbyaddr_r = fakeHostByAddr;
    db_->getservbyname_r = fakeServByName;
    db_->getservbyport_r = fakeServByPort;
  }
  // The databases of the C library's table faked, its other calls kept.
  lktest::LibcCallsOverride db_{"fake databases"};
};

std::string addrOf(const struct addrinfo* ai) {
  char text[16];
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
  return text;
}
// Gives the port in host order.
int portOf(const struct addrinfo* ai) { return ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port); }

// Zeroed hints carrying only the given flags.
struct addrinfo hintsOf(int flags) {
  struct addrinfo h;
  memset(&h, 0, sizeof h);
  h.ai_flags = flags;
  return h;
}

// --- getaddrinfo -----------------------------------------------------------------

TEST_F(AddrInfoFake, OneRecordAnswers) {
  gServs["orvdp00"] = {3200, "tcp"};
  gServs["orvms"] = {3600, "udp"};
  gHosts["box.example.org"] = {"box.example.org", {}, {"10.0.0.7"}};
  gHosts["short"] = {"short", {"10.9.9.9", "short.example.org"}, {"10.0.0.8"}};
  struct Case {
    const char* node;
    const char* service;
    int flags;
    const char* addr;
    int port;
    int socktype;
    int aiFlags;
    const char* canon;  // null: no canonical name
  } cases[] = {
      {nullptr, "3200", NT_AI_PASSIVE, "0.0.0.0", 3200, 0, 0, nullptr},
      {nullptr, "3200", 0, "127.0.0.1", 3200, 0, 0, nullptr},
      {nullptr, "orvdp00", 0, "127.0.0.1", 3200, SOCK_STREAM, 0, nullptr},
      {nullptr, "orvms", 0, "127.0.0.1", 3600, SOCK_DGRAM, 0, nullptr},
      {"10.1.2.3", nullptr, NT_AI_NUMERICHOST | NT_AI_CANONNAME, "10.1.2.3", 0, 0, 4, "10.1.2.3"},
      {"10.1.2.3", "80", NT_AI_NUMERICHOST | NT_AI_CANONNAME, "10.1.2.3", 80, 0, 4, "10.1.2.3:80"},
      {"10.1.2.3junk", nullptr, NT_AI_NUMERICHOST, "10.1.2.3", 0, 0, 4, nullptr},
      {"box.example.org", "orvdp00", NT_AI_CANONNAME, "10.0.0.7", 3200, SOCK_STREAM, 0, "box.example.org"},
      // the dotted-number alias is skipped for the qualified one
      {"short", nullptr, NT_AI_CANONNAME, "10.0.0.8", 0, 0, 0, "short.example.org"},
      {"short", nullptr, 0, "10.0.0.8", 0, 0, 0, nullptr},
  };
  // Every case here must give exactly one IPv4 record with protocol 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "(null)") + " / " + (c.service ? c.service : "(null)"));
    struct addrinfo h = hintsOf(c.flags);
    struct addrinfo* res = nullptr;
    ASSERT_EQ(B().getaddrinfo(c.node, c.service, &h, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_next, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_addrlen, sizeof(sockaddr_in));
    EXPECT_EQ(res->ai_protocol, 0);
    EXPECT_EQ(addrOf(res), c.addr);
    EXPECT_EQ(portOf(res), c.port);
    EXPECT_EQ(res->ai_socktype, c.socktype);
    EXPECT_EQ(res->ai_flags, c.aiFlags);
    if (c.canon) EXPECT_STREQ(res->ai_canonname, c.canon);
    else EXPECT_EQ(res->ai_canonname, nullptr);
    B().freeaddrinfo(res);
  }
}

TEST_F(AddrInfoFake, FailuresGiveTheirCodesAndLeaveNothing) {
  // TRY_AGAIN maps to NT_EAI_AGAIN and NO_RECOVERY to NT_EAI_FAIL. NO_DATA, and a name found with
  // no addresses, both give NT_EAI_NONAME.
  gHosts["again"] = {"again", {}, {}, TRY_AGAIN};
  gHosts["broken"] = {"broken", {}, {}, NO_RECOVERY};
  gHosts["nodata"] = {"nodata", {}, {}, NO_DATA};
  gHosts["empty"] = {"empty", {}, {}};
  struct addrinfo next = hintsOf(0);
  struct addrinfo withNext = hintsOf(0);
  // Hints with a next pointer or an address length set are refused, as is NT_AI_CANONNAME without
  // a node.
  withNext.ai_next = &next;
  struct addrinfo withLen = hintsOf(0);
  withLen.ai_addrlen = 16;
  struct Case {
    const char* node;
    const char* service;
    const struct addrinfo* hints;
    int flags;
    int code;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, NT_EAI_NONAME},
      {"10.1.2.3", nullptr, &withNext, 0, NT_EAI_BADFLAGS},
      {"10.1.2.3", nullptr, &withLen, 0, NT_EAI_BADFLAGS},
      {nullptr, "80", nullptr, NT_AI_CANONNAME, NT_EAI_BADFLAGS},
      {nullptr, "nosuchservice", nullptr, 0, NT_EAI_NONAME},
      {"10.1.2", nullptr, nullptr, NT_AI_NUMERICHOST, NT_EAI_NONAME},
      {"10.1.2.300", nullptr, nullptr, NT_AI_NUMERICHOST, NT_EAI_NONAME},
      {"10", nullptr, nullptr, NT_AI_NUMERICHOST, NT_EAI_NONAME},
      {"::ffff:10.1.2.3", nullptr, nullptr, NT_AI_NUMERICHOST, NT_EAI_NONAME},
      {"10.1..3.4", nullptr, nullptr, NT_AI_NUMERICHOST, NT_EAI_NONAME},
      {"unknown", nullptr, nullptr, 0, NT_EAI_NONAME},
      {"again", nullptr, nullptr, 0, NT_EAI_AGAIN},
      {"broken", nullptr, nullptr, 0, NT_EAI_FAIL},
      {"nodata", nullptr, nullptr, 0, NT_EAI_NONAME},
      {"empty", nullptr, nullptr, 0, NT_EAI_NONAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "(null)") + " / " + (c.service ? c.service : "(null)"));
    struct addrinfo h = hintsOf(c.flags);
    // Preset to a non-null value so the test can see that a failure clears it.
    struct addrinfo* res = reinterpret_cast<struct addrinfo*>(&h);  // must be cleared
    EXPECT_EQ(B().getaddrinfo(c.node, c.service, c.hints ? c.hints : &h, &res), c.code);
    EXPECT_EQ(res, nullptr);
  }
}

TEST_F(AddrInfoFake, ManyAddressesGrowTheBlockAndStayInOrder) {
  FakeHost ten{"ten.example.org", {}, {}};
  for (int i = 1; i <= 10; i++) ten.addrs.push_back("10.0.1." + std::to_string(i));
  gHosts["ten"] = ten;
  struct addrinfo h = hintsOf(NT_AI_CANONNAME);
  struct addrinfo* res = nullptr;
  ASSERT_EQ(B().getaddrinfo("ten", "4711", &h, &res), 0);
  int n = 0;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next, n++) {
    EXPECT_EQ(addrOf(ai), "10.0.1." + std::to_string(n + 1));
    EXPECT_EQ(portOf(ai), 4711);
    EXPECT_STREQ(ai->ai_canonname, "ten.example.org");
    // Each record and its address start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ai) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ai->ai_addr) % 16, 0u);
  }
  EXPECT_EQ(n, 10);
  // Ten addresses do not fit the first block, so the lookup runs again with a larger one.
  EXPECT_GT(gHostCalls, 1);  // redone with a larger block
  B().freeaddrinfo(res);
}

TEST_F(AddrInfoFake, AnAnswerBeyondTheLargestBlockIsOutOfMemory) {
  FakeHost huge{"huge", {}, {}};
  // i / 65536 is 0 for every i below 9000, so the addresses run 10.0.x.y; for example, i = 300
  // gives 10.0.1.44.
  for (int i = 0; i < 9000; i++)
    huge.addrs.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256));
  gHosts["huge"] = huge;
  struct addrinfo* res = nullptr;
  // Even the largest block is too small, and the call answers NT_EAI_MEMORY with no result.
  EXPECT_EQ(B().getaddrinfo("huge", nullptr, nullptr, &res), NT_EAI_MEMORY);
  EXPECT_EQ(res, nullptr);
}

// --- getnameinfo -----------------------------------------------------------------

sockaddr_in v4(const char* addr, int port) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sin.sin_addr);
  return sin;
}

TEST_F(AddrInfoFake, NameInfoOfIpv4) {
  // The first alias starts with digits up to its dot, so it is passed over and "box.example.org"
  // is the qualified name. NT_NI_NOFQDN gives the entry's own name.
  gHostsByAddr["10.0.0.7"] = {"box", {"10.0.0.7.in-addr", "box.example.org"}, {"10.0.0.7"}};
  gServs["orvdp00"] = {3200, "tcp"};
  // The same port under udp, so NT_NI_DGRAM picks "orvdpudp".
  gServs["orvdpudp"] = {3200, "udp"};
  struct Case {
    const char* addr;
    int flags;
    socklen_t hostRoom;
    socklen_t servRoom;
    int code;
    const char* host;
    const char* serv;
  } cases[] = {
      {"10.0.0.7", 0, 64, 32, 0, "box.example.org", "orvdp00"},
      {"10.0.0.7", NT_NI_NOFQDN, 64, 32, 0, "box", "orvdp00"},
      {"10.0.0.7", NT_NI_DGRAM, 64, 32, 0, "box.example.org", "orvdpudp"},
      {"10.0.0.7", NT_NI_NUMERICHOST | NT_NI_NUMERICSERV, 64, 32, 0, "10.0.0.7", "3200"},
      {"10.0.0.7", 0, 15, 32, NT_EAI_MEMORY, nullptr, nullptr},  // name needs 16
      {"10.0.0.7", 0, 64, 7, NT_EAI_MEMORY, nullptr, nullptr},   // service name needs 8
      {"10.0.0.7", NT_NI_NUMERICSERV, 64, 5, NT_EAI_MEMORY, nullptr, nullptr},
      {"10.0.0.7", 0, 0, 32, 0, "", "orvdp00"},  // no host room: only the service
      {"10.0.0.7", 0, 64, 0, 0, "box.example.org", ""},
      {"10.0.0.9", 0, 64, 32, 0, "10.0.0.9", "orvdp00"},  // unknown: numeric
      {"10.0.0.9", 0, 15, 32, NT_EAI_MEMORY, nullptr, nullptr},
      {"10.0.0.9", NT_NI_NAMEREQD, 64, 32, NT_EAI_NONAME, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " flags " + std::to_string(c.flags));
    sockaddr_in sin = v4(c.addr, 3200);
    // Starts empty, so the zero-room cases show the unused buffer left untouched.
    char host[64] = "", serv[32] = "";
    int rc = B().getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, c.hostRoom, serv,
                             c.servRoom, c.flags);
    EXPECT_EQ(rc, c.code);
    if (c.code == 0) {
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(serv, c.serv);
    }
  }
}

TEST_F(AddrInfoFake, NameInfoOfIpv6AndOtherFamilies) {
  sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof sin6);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(3200);
  inet_pton(AF_INET6, "fe80:1:22:333:4444:0:abcd:1", &sin6.sin6_addr);
  char host[64], serv[16];
  auto* sa = reinterpret_cast<sockaddr*>(&sin6);
  // The 27-character IPv6 text is still refused with 45 bytes of room, but accepted with 46. With
  // no services in the fake database, the service comes back numeric.
  EXPECT_EQ(B().getnameinfo(sa, sizeof sin6, host, 45, nullptr, 0, 0), NT_EAI_MEMORY);
  EXPECT_EQ(B().getnameinfo(sa, sizeof sin6, host, 46, serv, sizeof serv, 0), 0);
  EXPECT_STREQ(host, "fe80:1:22:333:4444:0:abcd:1");
  EXPECT_STREQ(serv, "3200");
  EXPECT_EQ(B().getnameinfo(sa, sizeof sin6, host, 46, nullptr, 0, NT_NI_NAMEREQD), NT_EAI_NONAME);
  // a too short address is refused, not read past its end
  EXPECT_EQ(B().getnameinfo(sa, sizeof(sockaddr_in), host, 46, nullptr, 0, 0), NT_EAI_BADFLAGS);
  EXPECT_EQ(B().getnameinfo(nullptr, 0, host, 46, nullptr, 0, 0), NT_EAI_BADFLAGS);
  sockaddr other;
  memset(&other, 0, sizeof other);
  other.sa_family = AF_UNIX;
  // Families other than IPv4 and IPv6 have no name, so the call answers NT_EAI_NONAME.
  EXPECT_EQ(B().getnameinfo(&other, sizeof other, host, 46, nullptr, 0, 0), NT_EAI_NONAME);
}

TEST(NTGetServText, NumericPortIsHostOrderWhateverTheMachine) {
  char serv[8];
  // The port is passed in network order and printed in host order, so the text is "3200" on either
  // byte order.
  EXPECT_EQ(NTGetServText(htons(3200), NT_NI_NUMERICSERV, serv, sizeof serv), 0);
  EXPECT_STREQ(serv, "3200");
  EXPECT_EQ(NTGetServText(htons(3200), NT_NI_NUMERICSERV, nullptr, 8), NT_EAI_MEMORY);
}

TEST(NTHostentFqdn, PicksTheFirstQualifiedName) {
  struct Case {
    const char* name;
    std::vector<const char*> aliases;
    const char* want;
  } cases[] = {
      {"a.b", {"c.d"}, "a.b"},
      {"a", {"c", "10.1.2.3", "7.x", "c.d"}, "c.d"},  // "7.x" is digits up to its dot
      {"a", {"c", "1a.b"}, "1a.b"},
      {"a", {"c"}, nullptr},
      {"a", {}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> aliases;
    for (const char* a : c.aliases) aliases.push_back(const_cast<char*>(a));
    aliases.push_back(nullptr);
    struct hostent he;
    memset(&he, 0, sizeof he);
    he.h_name = const_cast<char*>(c.name);
    he.h_aliases = aliases.data();
    const char* got = NTHostentFqdn(&he);
    if (c.want) EXPECT_STREQ(got, c.want);
    else EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(NTHostentFqdn(nullptr), nullptr);
}

TEST(GaiStrerror, TextsEndInABlankAndUnknownCodesAreNotSuccess) {
  // Each known code has a text ending in a blank, and only code 0 reads as success. Unknown codes,
  // including negative ones, are formatted as "Unknown error" with the number.
  const int known[] = {8, 10022, 10044, 10047, 10109, 11001, 11002, 11003};
  for (int code : known) {
    std::string t = B().gai_strerror(code);
    EXPECT_EQ(t.back(), ' ') << code;
    EXPECT_EQ(t.find("successfully"), std::string::npos) << code;
  }
  EXPECT_STREQ(B().gai_strerror(11001), "No such host is known. ");
  EXPECT_STREQ(B().gai_strerror(0), "The operation completed successfully. ");
  EXPECT_STREQ(B().gai_strerror(11004), "Unknown error 11004");
  EXPECT_STREQ(B().gai_strerror(-3), "Unknown error -3");
}

// --- against the C library ------------------------------------------------------

// The IPv4 addresses and ports of an answer, as a set.
std::set<std::pair<std::string, int>> v4Answers(const struct addrinfo* res) {
  // Keeps only IPv4 answers, as a set, so order and duplicates do not matter in the comparison.
  std::set<std::pair<std::string, int>> out;
  for (; res; res = res->ai_next)
    if (res->ai_family == AF_INET) out.insert({addrOf(res), portOf(res)});
  return out;
}

std::set<std::pair<std::string, int>> libcAnswers(const char* node, const char* service) {
  // Restricted to IPv4 stream answers, so each address appears once in the C library's list.
  struct addrinfo h = hintsOf(0);
  h.ai_family = AF_INET;
  h.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  EXPECT_EQ(getaddrinfo(node, service, &h, &res), 0);
  auto out = v4Answers(res);
  freeaddrinfo(res);
  return out;
}

// The same answers as the C library for a name, an address and a service.
void expectSameAsLibc(const NTAddrInfoFunctions& f) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", nullptr}, {"127.0.0.1", nullptr}, {"localhost", "ssh"}, {"127.0.0.1", "http"}};
  for (auto [node, service] : cases) {
    SCOPED_TRACE(std::string(node) + " / " + (service ? service : "(null)"));
    struct addrinfo* res = nullptr;
    ASSERT_EQ(f.getaddrinfo(node, service, nullptr, &res), 0);
    EXPECT_EQ(v4Answers(res), libcAnswers(node, service));
    f.freeaddrinfo(res);
  }
  sockaddr_in sin = v4("127.0.0.1", 22);
  char host[64], serv[32], lhost[64], lserv[32];
  ASSERT_EQ(f.getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, serv,
                          sizeof serv, 0), 0);
  ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, lhost, sizeof lhost, lserv,
                        sizeof lserv, 0), 0);
  EXPECT_STREQ(host, lhost);
  EXPECT_STREQ(serv, lserv);
  ASSERT_EQ(f.getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, serv,
                          sizeof serv, NT_NI_NUMERICHOST | NT_NI_NUMERICSERV), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "22");
  struct addrinfo h = hintsOf(NT_AI_NUMERICHOST);
  struct addrinfo* res = nullptr;
  // A numeric host with an octet above 255 is refused as NT_EAI_NONAME.
  EXPECT_EQ(f.getaddrinfo("10.1.2.300", nullptr, &h, &res), NT_EAI_NONAME);
  EXPECT_EQ(f.getaddrinfo(nullptr, nullptr, nullptr, &res), NT_EAI_NONAME);
}

TEST(AddrInfoBuiltin, AnswersAsTheCLibraryDoes) { expectSameAsLibc(*NTAddrInfoBuiltin()); }

TEST(AddrInfoSlots, TheBoundCLibraryAnswersWithTheSystemsCodesAndFlags) {
  // Reading the slots through NTBoundFunctions means the first calls bind them to the C library.
  NTAddrInfoFunctions slots = {NTBoundFunctions.getaddrinfo, NTBoundFunctions.freeaddrinfo,
                               NTBoundFunctions.getnameinfo, NTBoundFunctions.gai_strerror};
  expectSameAsLibc(slots);
  // The bound text for NT_EAI_NONAME is the system's text for EAI_NONAME, so codes are translated;
  // an unknown code still gets the "Unknown error" form.
  EXPECT_STREQ(NTBoundFunctions.gai_strerror(NT_EAI_NONAME), gai_strerror(EAI_NONAME));
  EXPECT_STREQ(NTBoundFunctions.gai_strerror(11004), "Unknown error 11004");
}

void* noLibrary(const char*, int) { return nullptr; }

TEST(AddrInfoSlots, WithoutTheCLibraryTheBuiltInFormsAnswer) {
  // Runs in a child process where no library loads, so the slots fall back for good without
  // affecting this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = []() {
    OsSysOverride calls("no-library");
    calls->dlopen = noLibrary;
    NTAddrInfoFunctions slots = {NTBoundFunctions.getaddrinfo, NTBoundFunctions.freeaddrinfo,
                                 NTBoundFunctions.getnameinfo, NTBoundFunctions.gai_strerror};
    expectSameAsLibc(slots);
    // Once the first calls fail to load the library, the slots hold the built-in functions
    // themselves.
    bool builtin = NTBoundFunctions.getaddrinfo == NTAddrInfoBuiltin()->getaddrinfo &&
                   NTBoundFunctions.freeaddrinfo == NTAddrInfoBuiltin()->freeaddrinfo &&
                   NTBoundFunctions.getnameinfo == NTAddrInfoBuiltin()->getnameinfo;
    bool text = strcmp(NTBoundFunctions.gai_strerror(11001), "No such host is known. ") == 0;
    // Expectations that fail in the child are not reported to the parent, so HasFailure is folded
    // into the exit code.
    _exit(builtin && text && !::testing::Test::HasFailure() ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
