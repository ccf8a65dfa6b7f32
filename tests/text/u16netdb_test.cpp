// Host and service database calls with 16-bit texts: the real resolver for
// localhost and the services file, a fake resolver for the limits (alias and
// address slots, the caller's buffer, names that do not fit, families).
#include "text/u16netdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/call_tables.h"
#include "support/text16.h"
#include "text/u16diag.h"
#include "text/u16wrap.h"

namespace {

using lktest::U16;

TEST(U16Netdb, LocalhostByName) {
  char buffer[512];
  hostentU16 rec;
  int error = -1;
  hostentU16* h = gethostbyname_rU16(u"localhost", &rec, buffer, sizeof buffer, &error);
  ASSERT_EQ(h, &rec) << "error word " << error;
  EXPECT_EQ(std::u16string(h->h_name), u"localhost");
  EXPECT_EQ(h->h_addrtype, 2);
  EXPECT_EQ(h->h_length, 4);
  bool loopback = false;
  for (int i = 0; h->h_addr_list[i]; i++)
    loopback |= memcmp(h->h_addr_list[i], "\x7f\x00\x00\x01", 4) == 0;
  EXPECT_TRUE(loopback);

  hostentU16* s = gethostbynameU16(u"localhost");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::u16string(s->h_name), u"localhost");
  EXPECT_EQ(memcmp(s->h_addr_list[0], h->h_addr_list[0], 4), 0);

  in_addr lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  hostentU16* a = gethostbyaddrU16(reinterpret_cast<const char*>(&lo), 4, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, s) << "the host family shares one static record";
}

// The services the C library knows come back with their port widened with
// its sign (443 in network order is negative as a 16-bit number).
TEST(U16Netdb, ServicesAsTheCLibraryKnowsThem) {
  for (const char* name : {"http", "https"}) {
    servent* narrow = getservbyname(name, "tcp");
    int port = narrow ? narrow->s_port : 0;
    std::string proto = narrow ? narrow->s_proto : "";
    serventU16* byName = getservbynameU16(U16(name).c_str(), u"tcp");
    if (!narrow) {
      EXPECT_EQ(byName, nullptr);
      continue;
    }
    ASSERT_NE(byName, nullptr) << name;
    EXPECT_EQ(byName->s_port, (int32_t)(int16_t)port);
    EXPECT_EQ(std::u16string(byName->s_name), U16(name));
    EXPECT_EQ(std::u16string(byName->s_proto), U16(proto.c_str()));

    serventU16 rec;
    char buffer[256];
    int error = 0;
    serventU16* byPort = getservbyport_rU16(port, u"tcp", &rec, buffer, sizeof buffer, &error);
    ASSERT_EQ(byPort, &rec);
    EXPECT_EQ(std::u16string(byPort->s_name), U16(name));
    EXPECT_EQ(getservbyname_rU16(U16(name).c_str(), u"tcp", &rec, buffer, 4, &error),
              nullptr);
    EXPECT_EQ(error, U16_NETDB_ERANGE);
  }
}

// ---- a resolver of our own ----------------------------------------------------------------

struct FakeAnswer {
  int aliases = 0;
  int addresses = 1;
  int family = AF_INET;
  int length = 4;
  int calls = 0;
  int lastType = -1;
  std::vector<std::string> aliasTexts;
  std::vector<std::vector<char>> addrBytes;
  std::vector<char*> aliasPtrs, addrPtrs;
};
FakeAnswer gFake;

void fillHost(struct hostent* h) {
  FakeAnswer& f = gFake;
  f.aliasTexts.clear();
  f.aliasPtrs.clear();
  f.addrBytes.clear();
  f.addrPtrs.clear();
  for (int i = 0; i < f.aliases; i++) f.aliasTexts.push_back("alias" + std::to_string(i));
  for (auto& t : f.aliasTexts) f.aliasPtrs.push_back(t.data());
  f.aliasPtrs.push_back(nullptr);
  for (int i = 0; i < f.addresses; i++) f.addrBytes.push_back(std::vector<char>(f.length, (char)i));
  for (auto& a : f.addrBytes) f.addrPtrs.push_back(a.data());
  f.addrPtrs.push_back(nullptr);
  h->h_name = const_cast<char*>("fake.example");
  h->h_aliases = f.aliasPtrs.data();
  h->h_addrtype = f.family;
  h->h_length = f.length;
  h->h_addr_list = f.addrPtrs.data();
}

int fakeByName(const char*, struct hostent* h, char*, size_t, struct hostent** out, int*) {
  gFake.calls++;
  fillHost(h);
  *out = h;
  return 0;
}

int fakeByAddr(const void*, socklen_t, int type, struct hostent* h, char*, size_t,
               struct hostent** out, int*) {
  gFake.calls++;
  gFake.lastType = type;
  fillHost(h);
  *out = h;
  return 0;
}

int fakeNotFound(const char*, struct hostent*, char*, size_t, struct hostent** out, int* herr) {
  *out = nullptr;
  *herr = HOST_NOT_FOUND;
  return 0;
}

struct FakeResolver {
  lktest::LibcCallsOverride calls{"fake resolver"};
  int level = U16TraceLevel;
  FakeResolver() {
    calls->gethostbyname_r = fakeByName;
    calls->gethostbyaddr_r = fakeByAddr;
    gFake = FakeAnswer();
    U16TraceLevel = 0;
  }
  ~FakeResolver() { U16TraceLevel = level; }
};

// Aliases and addresses past the 63 that the record's slots take are
// refused: nothing is written behind the record (the record is a heap block
// of exactly its size, so AddressSanitizer sees any such write).
TEST(U16Netdb, SlotLimitsOfTheRecord) {
  FakeResolver fake;
  const struct {
    int aliases, addresses;
    bool passes;
  } kCases[] = {{63, 1, true}, {64, 1, false}, {70, 1, false},
                {0, 63, true}, {0, 64, false}, {0, 70, false}};
  for (const auto& c : kCases) {
    gFake.aliases = c.aliases;
    gFake.addresses = c.addresses;
    auto rec = std::make_unique<hostentU16>();
    std::vector<char> buffer(1 << 16);
    int error = 0;
    hostentU16* r = gethostbyname_rU16(u"fake", rec.get(), buffer.data(), (int)buffer.size(), &error);
    EXPECT_EQ(r != nullptr, c.passes) << c.aliases << " aliases, " << c.addresses << " addresses";
    if (!c.passes) {
      EXPECT_EQ(error, U16_NETDB_ERANGE);
    }
    if (r) {
      EXPECT_EQ(r->h_aliases[c.aliases], nullptr);
      EXPECT_EQ(r->h_addr_list[c.addresses], nullptr);
      if (c.aliases) {
        EXPECT_EQ(std::u16string(r->h_aliases[c.aliases - 1]), u"alias62");
      }
    }
    hostentU16* s = gethostbynameU16(u"fake");
    EXPECT_EQ(s != nullptr, c.passes) << "static form";
  }
}

TEST(U16Netdb, CallerBufferLayout) {
  FakeResolver fake;
  gFake.aliases = 0;
  gFake.addresses = 2;
  alignas(16) char buffer[256];
  hostentU16 rec;
  int error = 0;
  // An odd buffer: addresses start on the next 16-byte boundary, texts on
  // even addresses.
  hostentU16* r = gethostbyname_rU16(u"fake", &rec, buffer + 1, 200, &error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->h_addr_list[0], buffer + 16);
  EXPECT_EQ(r->h_addr_list[1], buffer + 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r->h_name) % 2, 0u);
  EXPECT_EQ(std::u16string(r->h_name), u"fake.example");
  EXPECT_EQ(r->h_aliases[0], nullptr) << "no aliases: the first slot is null";

  // Too small for the addresses, or for the name after them.
  const struct {
    int length;
  } kSmall[] = {{7}, {8 + 25}};
  for (const auto& c : kSmall) {
    error = 0;
    EXPECT_EQ(gethostbyname_rU16(u"fake", &rec, buffer, c.length, &error), nullptr) << c.length;
    EXPECT_EQ(error, U16_NETDB_ERANGE);
  }
}

TEST(U16Netdb, NamesThatDoNotFitNeverReachTheResolver) {
  FakeResolver fake;
  hostentU16 rec;
  char buffer[256];
  int error = 0;
  const struct {
    size_t units;
    bool asked;
  } kCases[] = {{255, true}, {256, false}, {300, false}};
  for (const auto& c : kCases) {
    std::u16string name(c.units, u'h');
    gFake.calls = 0;
    errno = 0;
    gethostbyname_rU16(name.c_str(), &rec, buffer, sizeof buffer, &error);
    gethostbynameU16(name.c_str());
    EXPECT_EQ(gFake.calls, c.asked ? 2 : 0) << c.units;
    if (!c.asked) {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
  }
}

TEST(U16Netdb, FamilyAndResolverErrors) {
  FakeResolver fake;
  gFake.family = AF_INET6;
  gFake.length = 16;
  char addr[16] = {};
  hostentU16* h = gethostbyaddrU16(addr, 16, 23);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gFake.lastType, AF_INET6);
  EXPECT_EQ(h->h_addrtype, 23);
  EXPECT_EQ(h->h_length, 16);
  gFake.length = 17;
  EXPECT_EQ(gethostbyaddrU16(addr, 16, 23), nullptr) << "an address longer than 16 bytes";

  fake.calls->gethostbyname_r = fakeNotFound;
  hostentU16 rec;
  char buffer[64];
  int error = 0;
  EXPECT_EQ(gethostbyname_rU16(u"nowhere", &rec, buffer, sizeof buffer, &error), nullptr);
  EXPECT_EQ(error, 11001);
  EXPECT_EQ(gethostbynameU16(u"nowhere"), nullptr);
}

int fakeAddrNotFound(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent** out,
                     int* herr) {
  *out = nullptr;
  *herr = HOST_NOT_FOUND;
  return 0;
}

// gethostbyaddr_rU16 asks the resolver with the platform's family for the
// system's number, and fills the caller's record and buffer: the addresses
// first, from a 16-byte boundary, then the texts, each on an even address,
// all inside the buffer. A buffer too small gives error word 34 and null; an
// address nobody knows gives the resolver's error in the error word.
TEST(U16Netdb, HostByAddressIntoTheCallersBuffer) {
  FakeResolver fake;
  gFake.aliases = 2;
  gFake.addresses = 3;
  for (int type : {2, 23}) {
    gFake.family = type == 2 ? AF_INET : AF_INET6;
    gFake.length = type == 2 ? 4 : 16;
    char addr[16] = {};
    alignas(16) char buffer[512];
    hostentU16 rec;
    int error = -1;
    hostentU16* h = gethostbyaddr_rU16(addr, gFake.length, type, &rec, buffer + 3, 400, &error);
    ASSERT_EQ(h, &rec) << type;
    EXPECT_EQ(gFake.lastType, gFake.family) << type;
    EXPECT_EQ(h->h_addrtype, type);
    EXPECT_EQ(h->h_length, gFake.length);
    EXPECT_EQ(std::u16string(h->h_name), u"fake.example");
    ASSERT_NE(h->h_aliases[1], nullptr);
    EXPECT_EQ(std::u16string(h->h_aliases[1]), u"alias1");
    EXPECT_EQ(h->h_aliases[2], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->h_addr_list[0]) % 16, 0u) << "addresses from a 16-byte boundary";
    for (int i = 0; i < 3; i++) {
      ASSERT_NE(h->h_addr_list[i], nullptr);
      EXPECT_GE(h->h_addr_list[i], buffer + 3);
      EXPECT_LE(h->h_addr_list[i] + gFake.length, buffer + 403);
      EXPECT_EQ(h->h_addr_list[i][0], static_cast<char>(i));
    }
    EXPECT_EQ(h->h_addr_list[3], nullptr);
    for (const ORV_UTF16* t : {h->h_name, h->h_aliases[0], h->h_aliases[1]}) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 2, 0u);
      EXPECT_GE(reinterpret_cast<const char*>(t), buffer + 3);
      EXPECT_LE(reinterpret_cast<const char*>(t + std::u16string(t).size() + 1), buffer + 403);
    }
    error = 0;
    EXPECT_EQ(gethostbyaddr_rU16(addr, gFake.length, type, &rec, buffer, 40, &error), nullptr) << type;
    EXPECT_EQ(error, U16_NETDB_ERANGE) << type;
  }
  fake.calls->gethostbyaddr_r = fakeAddrNotFound;
  hostentU16 rec;
  char buffer[64];
  int error = 0;
  EXPECT_EQ(gethostbyaddr_rU16("\x0a\x00\x00\x01", 4, 2, &rec, buffer, sizeof buffer, &error), nullptr);
  EXPECT_EQ(error, 11001);
}

// getservbyportU16 answers from the C library's services with 16-bit texts
// and the port widened with its sign, in a static record of its own: a
// lookup by name does not overwrite it. An unknown port gives null, as does
// a protocol that does not fit 8 bytes (ENAMETOOLONG).
TEST(U16Netdb, ServiceByPortInItsOwnStaticRecord) {
  servent* narrow = getservbyname("https", "tcp");
  if (!narrow) GTEST_SKIP() << "no https in the services file";
  const int port = narrow->s_port;
  serventU16* byPort = getservbyportU16(port, u"tcp");
  ASSERT_NE(byPort, nullptr);
  EXPECT_EQ(std::u16string(byPort->s_name), u"https");
  EXPECT_EQ(byPort->s_port, static_cast<int32_t>(static_cast<int16_t>(port)));
  EXPECT_EQ(std::u16string(byPort->s_proto), u"tcp");
  EXPECT_NE(getservbyportU16(port, nullptr), nullptr) << "any protocol";
  serventU16* byName = getservbynameU16(u"http", u"tcp");
  ASSERT_NE(byName, nullptr);
  EXPECT_NE(byName, byPort);
  EXPECT_EQ(std::u16string(byPort->s_name), u"https") << "overwritten by a lookup by name";
  EXPECT_EQ(getservbyportU16(htons(1), u"xyz"), nullptr);
  errno = 0;
  EXPECT_EQ(getservbyportU16(port, u"tcp-and-more"), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
