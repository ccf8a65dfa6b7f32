// Host and service name caches, against a counting fake resolver and a fake
// wall clock: negative entries, the round-robin wrap, names too long to keep,
// the modes, the IPv4/IPv6 slot rules, the dumps, the slow-lookup trace; and
// a few answers of the real resolver.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ni/ni_fixture.h"
#include "nisvc/nihs_fakes.h"
#include "nisvc/nisvc.h"
#include "support/text16.h"

namespace {

using hsfake::D;
using nitest::ErrField;
using nitest::U8;


using lktest::U16;

// Each test gets fresh fakes through the fakes_ member, built with the fixture and removed with
// it.
class HsTest : public nitest::NiTest {
 protected:
  // Drops the host cache and builds a new one with implementation impl and index size size; the
  // other arguments stay as written here.
  void Recreate(int impl, int size) {
    NiIHSExit();
    ASSERT_EQ(NiIHSInit(impl, size, 0, 600, 600, 0, 600, 600), 0);
  }
  // NI again with IPv6 switched on (its cache is NiHsL6).
  void WithIPv6() {
    while (NiIUseCount() > 0) NiExit();
    ASSERT_EQ(NiInit3(64, 1), 0);
  }
  NI_RC Addr(const std::string& name, NI_NODEADDR* a, uint8_t family = 0, int mode = 0) {
    return NiIGetNodeAddr(U16(name).c_str(), family, a, mode);
  }
  // The whole dump must fit in 8192 units: done must come back 1.
  std::string Dump() {
    ORV_UTF16 buf[8192];
    int len = 8192;
    uint8_t done = 0;
    EXPECT_EQ(NiHBufPrintBuf(buf, &len, &done), 0);
    EXPECT_EQ(done, 1);
    return U8(buf);
  }
  hsfake::Installed fakes_;
};

TEST_F(HsTest, NegativeEntryServedForItsRetryPeriodThenAskedAgainOnce) {
  NI_NODEADDR a;
  // The first lookup asks the fake once, fails and leaves a zero address.
  EXPECT_EQ(Addr("nohost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(D().byName, 1);
  EXPECT_EQ(nitest::AddrText(a), "0.0.0.0");
  D().clock += 600;  // the last second of the retry period
  ErrClear();
  EXPECT_EQ(Addr("nohost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(D().byName, 1);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL::GetNodeAddr: hostname cached as unknown");
  EXPECT_EQ(ErrField(ERR_FLD_ERROR), "hostname 'nohost' unknown");
  // One second past the retry period the next lookup asks again; the one after is served by the
  // refreshed entry, so only one more ask is counted.
  D().clock += 1;
  EXPECT_EQ(Addr("nohost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Addr("nohost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(D().byName, 2);
  // The retry refilled the entry in place: still one line in the dump.
  EXPECT_EQ(Dump().find("1   UNKNOWN"), std::string::npos);
}

TEST_F(HsTest, PositiveEntryLivesForTheValidityPeriod) {
  D().hosts["alpha"] = {"alpha.corp", {}, {"10.1.2.3"}, {}};
  NI_NODEADDR a;
  ASSERT_EQ(Addr("alpha", &a), 0);
  EXPECT_EQ(nitest::AddrText(a), "10.1.2.3");
  // 86400 seconds on, the entry is still served; one second later it has expired and the name is
  // asked again.
  D().clock += 86400;
  ASSERT_EQ(Addr("alpha", &a), 0);
  EXPECT_EQ(D().byName, 1);
  D().clock += 1;
  ASSERT_EQ(Addr("alpha", &a), 0);
  EXPECT_EQ(D().byName, 2);
}

TEST_F(HsTest, TableWrapsRoundRobinAndExpiredEntriesRefillInPlace) {
  TrcLevel = 2;
  // 101 hosts, h0 to h100; the address's last byte is i % 250, so h100 gets 10.0.0.100.
  for (int i = 0; i <= 100; ++i) D().hosts["h" + std::to_string(i)] = {"h" + std::to_string(i), {}, {"10.0.0." + std::to_string(i % 250)}, {}};
  NI_NODEADDR a;
  // h0 to h98 fill positions 0 to 98 with no overflow traced.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(Addr("h" + std::to_string(i), &a), 0);
  EXPECT_EQ(Trace().find("hostbuf overflow"), std::string::npos);
  ASSERT_EQ(Addr("h99", &a), 0);  // the 100th name wraps the position
  EXPECT_NE(Trace().find("NiHsL::GetNodeAddr: hostbuf overflow\n"), std::string::npos);
  ASSERT_EQ(Addr("h100", &a), 0);  // and the 101st overwrites entry 0
  std::string dump = Dump();
  EXPECT_NE(dump.find("0   VALID     10.0.0.100      h100\n"), std::string::npos) << dump;
  // h100 took position 0, so h0 is gone from the table.
  EXPECT_EQ(dump.find(" h0\n"), std::string::npos);
  int asked = D().byName;
  // h1 kept position 1 and is served without a new ask.
  ASSERT_EQ(Addr("h1", &a), 0);  // still cached
  EXPECT_EQ(D().byName, asked);

  // A small table: an expired entry is refilled where it is, hostNext stays.
  Recreate(0, 3);
  D().hosts["x"] = {"x", {}, {"10.9.0.1"}, {}};
  D().hosts["y"] = {"y", {}, {"10.9.0.2"}, {}};
  D().hosts["z"] = {"z", {}, {"10.9.0.3"}, {}};
  // x goes to position 0; after the validity period y goes to position 1, the expired x is
  // refilled at 0, and position 2 is still the next for z.
  ASSERT_EQ(Addr("x", &a), 0);
  D().clock += 86401;
  ASSERT_EQ(Addr("y", &a), 0);
  ASSERT_EQ(Addr("x", &a), 0);  // expired: refilled at position 0
  ASSERT_EQ(Addr("z", &a), 0);  // goes to position 2
  dump = Dump();
  EXPECT_NE(dump.find("0   VALID     10.9.0.1        x\n1   VALID     10.9.0.2        y\n"
                      "2   VALID     10.9.0.3        z\n"),
            std::string::npos)
      << dump;
}

TEST_F(HsTest, NamesTooLongToKeepAreResolvedUncached) {
  // Names of 59 units are kept, 60 are not: n59 is asked once in two rounds, n60 each time.
  std::string n59(59, 'a'), n60(60, 'b');
  D().hosts[n59] = {n59, {}, {"10.5.5.9"}, {}};
  D().hosts[n60] = {n60, {}, {"10.5.6.0"}, {}};
  NI_NODEADDR a;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Addr(n59, &a), 0);
    ASSERT_EQ(Addr(n60, &a), 0);
    EXPECT_EQ(nitest::AddrText(a), "10.5.6.0");  // the whole name, never a cut one
  }
  EXPECT_EQ(D().byNameOf[n59], 1);
  EXPECT_EQ(D().byNameOf[n60], 2);
  // Mode 1 answers from the cache only, so a name that is never kept fails with its own detail.
  EXPECT_EQ(Addr(n60, &a, 0, 1), NIEHOST_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL::GetNodeAddr: hostname too long for buffer");
  // A name that shares its first 59 units with a kept one is not taken for it.
  std::string twin = n59 + "x";
  // The twin is 60 units long, so it is looked up as well, and the fake does not know it.
  EXPECT_EQ(Addr(twin, &a), NIEHOST_UNKNOWN);

  // Service names have a smaller limit: 19 units are kept, 20 are asked every time, so 1 + 2 = 3
  // asks.
  D().services[std::string(19, 's')] = 4001;
  D().services[std::string(20, 't')] = 4002;
  uint16_t port = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(NiIGetServNo(U16(std::string(19, 's')).c_str(), &port, 0), 0);
    ASSERT_EQ(NiIGetServNo(U16(std::string(20, 't')).c_str(), &port, 0), 0);
    EXPECT_EQ(ntohs(port), 4002);
  }
  EXPECT_EQ(D().servByName, 3);
}

TEST_F(HsTest, ModesAndAddressTexts) {
  D().hosts["beta"] = {"beta", {}, {"10.2.2.2"}, {}};
  NI_NODEADDR a;
  // Mode 1 looks only in the cache; mode 2 asks each time and stores nothing; mode 0 asks and
  // stores.
  EXPECT_EQ(Addr("beta", &a, 0, 1), NIEHOST_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL::GetNodeAddr: hostname not cached");
  ASSERT_EQ(Addr("beta", &a, 0, 2), 0);
  ASSERT_EQ(Addr("beta", &a, 0, 2), 0);
  EXPECT_EQ(D().byName, 2);
  EXPECT_EQ(Addr("beta", &a, 0, 1), NIEHOST_UNKNOWN);  // mode 2 stored nothing
  ASSERT_EQ(Addr("beta", &a), 0);
  ASSERT_EQ(Addr("beta", &a, 0, 1), 0);
  EXPECT_EQ(nitest::AddrText(a), "10.2.2.2");

  // An empty name is a name like any other.
  EXPECT_EQ(Addr("", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Addr("", &a), NIEHOST_UNKNOWN);
  // The second empty lookup was answered by the negative entry.
  EXPECT_EQ(D().byNameOf[""], 1);

  int asked = D().byName;
  // Address texts are parsed without a lookup; the result is in the IPv4-mapped form, whose bytes
  // 10 and 11 are 0xFF.
  ASSERT_EQ(Addr("10.1.2.3", &a, NI_PROTO_FAM_IPv4), 0);
  EXPECT_EQ(nitest::AddrText(a), "10.1.2.3");
  EXPECT_EQ(a.addr[10], 0xFF);
  EXPECT_EQ(Addr("::1", &a, NI_PROTO_FAM_IPv4), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiIGetNodeAddr: invalid IPv4 address passed (::1)");
  // An IPv4 text asked for IPv6 is refused too, and none of the three reached the fake.
  EXPECT_EQ(Addr("10.1.2.3", &a, NI_PROTO_FAM_IPv6), NIEINVAL);
  EXPECT_EQ(D().byName, asked);

  ORV_UTF16 name[64];
  // A null address answers with the local host name, without a reverse lookup.
  EXPECT_EQ(NiIGetHostName(nullptr, name, 64, 0, 0), 0);
  EXPECT_EQ(U8(name), "localhost");
  NI_NODEADDR any = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};
  EXPECT_EQ(NiIGetHostName(&any, name, 64, 0, 0), 0);
  EXPECT_EQ(U8(name), "0.0.0.0");
  EXPECT_EQ(NiIGetHostName(&any, name, 7, 0, 0), NIETOO_SMALL);
  EXPECT_EQ(D().byAddr, 0);
}

TEST_F(HsTest, ReverseLookupsChooseTheQualifiedNameAndCacheFailures) {
  // Canonical name gamma with two aliases; asked with the fourth argument 1, the answer is the
  // qualified alias, neither the canonical name nor the first alias.
  D().hosts["gamma"] = {"gamma", {"10.3.3.3.in-addr", "gamma.corp.example"}, {"10.3.3.3"}, {}};
  NI_NODEADDR a;
  NiStrToAddr(&a, u"10.3.3.3");
  ORV_UTF16 name[64];
  ASSERT_EQ(NiIGetHostName(&a, name, 64, 1, 0), 0);
  EXPECT_EQ(U8(name), "gamma.corp.example");
  ASSERT_EQ(NiIGetHostName(&a, name, 64, 1, 0), 0);
  EXPECT_EQ(D().byAddr, 1);
  ASSERT_EQ(NiIGetHostName(&a, name, 64, 0, 0), 0);  // the plain name is another entry
  EXPECT_EQ(U8(name), "gamma");
  EXPECT_EQ(D().byAddr, 2);
  // gamma needs 6 units with its terminator, so 5 is too small.
  EXPECT_EQ(NiIGetHostName(&a, name, 5, 0, 0), NIETOO_SMALL);

  NI_NODEADDR unknown;
  NiStrToAddr(&unknown, u"10.4.4.4");
  // An unknown address fails, gives its text in name and is cached: the repeat asks nothing, three
  // reverse lookups in all.
  EXPECT_EQ(NiIGetHostName(&unknown, name, 64, 0, 0), NIEHOST_UNKNOWN);
  EXPECT_EQ(U8(name), "10.4.4.4");  // the address as text
  EXPECT_EQ(NiIGetHostName(&unknown, name, 64, 0, 0), NIEHOST_UNKNOWN);
  EXPECT_EQ(D().byAddr, 3);

  std::string dump = Dump();
  EXPECT_NE(dump.find("0   VALID   F 10.3.3.3        gamma.corp.example\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("1   VALID   H 10.3.3.3        gamma\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("2   UNKNOWN   10.4.4.4        -\n"), std::string::npos) << dump;
}

TEST_F(HsTest, ServicesByNameAndPort) {
  D().services["orvdp"] = 3200;
  uint16_t port = 0;
  ASSERT_EQ(NiIGetServNo(u"orvdp", &port, 0), 0);
  EXPECT_EQ(ntohs(port), 3200);
  ASSERT_EQ(NiIGetServNo(u"orvdp", &port, 0), 0);
  EXPECT_EQ(D().servByName, 1);
  ASSERT_EQ(NiIGetServNo(u"3299", &port, 0), 0);  // a number is the port
  EXPECT_EQ(ntohs(port), 3299);
  // 65536 does not fit a port and ends as an unknown service with its own negative entry, row 1 of
  // the dump.
  EXPECT_EQ(NiIGetServNo(u"65536", &port, 0), NIESERV_UNKNOWN);
  EXPECT_EQ(NiIGetServNo(u"nosuch", &port, 0), NIESERV_UNKNOWN);
  EXPECT_EQ(NiIGetServNo(u"nosuch", &port, 0), NIESERV_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL::GetServNo: service name cached as unknown");
  EXPECT_EQ(ErrField(ERR_FLD_ERROR), "service 'nosuch' unknown");

  ORV_UTF16 name[32];
  // The port is passed in network order; the entry made by name answers it.
  ASSERT_EQ(NiIGetServName(htons(3200), name, 32, 0), 0);
  EXPECT_EQ(U8(name), "orvdp");
  EXPECT_EQ(D().servByPort, 0);  // the entry made by name answers
  EXPECT_EQ(NiIGetServName(htons(3201), name, 32, 0), NIESERV_UNKNOWN);
  EXPECT_EQ(U8(name), "3201");
  // The unknown port is cached as unknown: one reverse ask for two calls.
  EXPECT_EQ(NiIGetServName(htons(3201), name, 32, 0), NIESERV_UNKNOWN);
  EXPECT_EQ(D().servByPort, 1);

  std::string dump = Dump();
  // The port column is the port's two bytes in hex, then its decimal value: 3200 = 0x0C80 gives
  // 0C.80/3200, and 3201 gives 0C.81/3201.
  EXPECT_NE(dump.find("---------------------------------------\n#   status  port        service\n"
                      "---------------------------------------\n"
                      "0   VALID   0C.80/3200  orvdp\n1   UNKNOWN -           65536\n"
                      "2   UNKNOWN -           nosuch\n3   UNKNOWN 0C.81/3201  -\n"),
            std::string::npos)
      << dump;
}

TEST_F(HsTest, DumpTexts) {
  // Index size 0: every lookup asks, nothing is kept, only the service header.
  Recreate(0, 0);
  D().hosts["delta"] = {"delta", {}, {"10.6.6.6"}, {}};
  NI_NODEADDR a;
  ASSERT_EQ(Addr("delta", &a), 0);
  ASSERT_EQ(Addr("delta", &a), 0);
  // Nothing is kept, so both lookups asked.
  EXPECT_EQ(D().byName, 2);
  EXPECT_EQ(Dump(),
            "\n---------------------------------------\n#   status  port        service\n"
            "---------------------------------------\n");
  ORV_UTF16* all = nullptr;
  int len = 0;
  ASSERT_EQ(NiHSBufGetAll(&all, &len), 0);
  // With no table to list, each section is only its '*' line, followed by the process id.
  std::string expect = "*\n*\n" + std::to_string(getpid()) + "\n";
  EXPECT_EQ(U8(all), expect);
  // len counts the terminator.
  EXPECT_EQ(len, static_cast<int>(expect.size()) + 1);
  free(all);

  Recreate(0, 100);
  D().hosts["eps"] = {"eps.corp", {}, {"10.7.7.7"}, {}};
  D().services["epsserv"] = 4711;
  ASSERT_EQ(Addr("eps", &a), 0);
  EXPECT_EQ(Addr("nope", &a), NIEHOST_UNKNOWN);
  uint16_t port;
  ASSERT_EQ(NiIGetServNo(u"epsserv", &port, 0), 0);
  // The host row shows the name asked, eps; 4711 = 0x1267 gives 12.67/4711 in the service row.
  EXPECT_EQ(Dump(),
            "---------------------------------------------\n#   status  t address IPv4    hostname\n"
            "---------------------------------------------\n"
            "0   VALID   A 10.7.7.7        eps\n"
            "1   UNKNOWN   -               nope\n"
            "\n---------------------------------------\n#   status  port        service\n"
            "---------------------------------------\n"
            "0   VALID   12.67/4711  epsserv\n");
  all = nullptr;
  ASSERT_EQ(NiHSBufGetAll(&all, &len), 0);
  // The same rows come with tab-separated fields, each table closed by '*', then the process id.
  EXPECT_EQ(U8(all), "0\tVALID\tA\t10.7.7.7\t~\teps\n1\tUNKNOWN\t \t-\t~\tnope\n*\n"
                     "0\tVALID\t12.67/4711\tepsserv\n*\n" + std::to_string(getpid()) + "\n");
  free(all);

  // A buffer that holds only part: what fits, not done.
  ORV_UTF16 small[200];
  int smallLen = 200;
  uint8_t done = 1;
  // 200 units hold the header and the first row only, so done comes back 0.
  ASSERT_EQ(NiHBufPrintBuf(small, &smallLen, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(U8(small), "---------------------------------------------\n#   status  t address IPv4    hostname\n"
                       "---------------------------------------------\n"
                       "0   VALID   A 10.7.7.7        eps\n");
  int bad = -1;
  EXPECT_EQ(NiHBufPrintBuf(small, &bad, &done), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHBufPrintBuf: parameter invalid (*pBufferLen < 0)");

  // The NI parameters reach the cache.
  EXPECT_EQ(NiISetRetryTimeout(0), 0);
  EXPECT_EQ(NiIGetRetryTimeout(), 86400u);
  // Flushing empties the host table.
  EXPECT_EQ(NiIFlush(), 0);
  EXPECT_EQ(Dump().find("eps"), std::string::npos);
  NiIHSExit();
  // After the exit, flush answers NIECALL and the index size reads 0.
  EXPECT_EQ(NiIFlush(), NIECALL);
  EXPECT_EQ(NiIGetIndexSize(), 0u);
}

TEST_F(HsTest, IPv6SlotRules) {
  WithIPv6();
  D().hosts["both"] = {"both", {}, {"10.8.8.8"}, {"fd00::8"}};
  D().hosts["six"] = {"six", {}, {}, {"fd00::6"}};
  D().hosts["four"] = {"four", {}, {"10.4.0.4"}, {}};
  NI_NODEADDR a;
  // both is looked up once: the IPv6 address comes first, then the IPv4-family ask is served from
  // the same entry's IPv4 slot in mapped form.
  ASSERT_EQ(Addr("both", &a), 0);
  EXPECT_EQ(nitest::AddrText(a), "fd00::8");
  ASSERT_EQ(Addr("both", &a, NI_PROTO_FAM_IPv4), 0);  // from the cache: the IPv4 slot
  EXPECT_EQ(nitest::AddrText(a), "::ffff:10.8.8.8");
  EXPECT_EQ(D().addrInfo, 1);

  ASSERT_EQ(Addr("six", &a), 0);
  EXPECT_EQ(nitest::AddrText(a), "fd00::6");
  // six has no IPv4 address, so its entry answers the IPv4 family from the cache as unknown.
  EXPECT_EQ(Addr("six", &a, NI_PROTO_FAM_IPv4), NIEHOST_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL6::GetNodeAddr: hostname cached as unknown (IPv4)");

  ASSERT_EQ(Addr("four", &a), 0);  // the only address fills both slots
  EXPECT_EQ(nitest::AddrText(a), "::ffff:10.4.0.4");
  EXPECT_EQ(Addr("four", &a, NI_PROTO_FAM_IPv6), NIEHOST_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiIGetNodeAddr: only IPv4 addresses available");
  // One ask per name: both, six, four.
  EXPECT_EQ(D().addrInfo, 3);

  // A new lookup of an IPv6-only name asked for IPv4 fails on the answer.
  Recreate(3, 100);
  // On a fresh cache six is asked anew and fails with the detail for an answer without IPv4.
  EXPECT_EQ(Addr("six", &a, NI_PROTO_FAM_IPv4), NIEHOST_UNKNOWN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiHsL6::GetNodeAddr: no IPv4 address available");

  // An entry made by address has one slot: a lookup by name updates it.
  NI_NODEADDR six;
  NiStrToAddr(&six, u"fd00::6");
  ORV_UTF16 name[64];
  Recreate(3, 100);
  // The reverse lookup of fd00::6 makes entry 0 by address, with the IPv6 slot only.
  ASSERT_EQ(NiIGetHostName(&six, name, 64, 0, 0), 0);
  EXPECT_EQ(U8(name), "six");
  EXPECT_NE(Dump().find("0   VALID     o               fd00::6                  six\n"), std::string::npos)
      << Dump();
  ASSERT_EQ(Addr("both", &a), 0);
  EXPECT_EQ(Addr("nohost", &a), NIEHOST_UNKNOWN);
  int asked = D().addrInfo;
  // The lookup of six by name asks once more and updates entry 0 in place; the dump shows it with
  // no IPv4 address.
  ASSERT_EQ(Addr("six", &a), 0);
  EXPECT_EQ(D().addrInfo, asked + 1);
  D().hosts["nick"] = {"nick.corp", {}, {"10.9.9.9"}, {}};
  ASSERT_EQ(Addr("nick", &a), 0);  // not the canonical name: letter A
  std::string dump = Dump();
  EXPECT_EQ(dump,
            "----------------------------------------------------------------------\n"
            "#   status  t address IPv4    address IPv6             hostname\n"
            "----------------------------------------------------------------------\n"
            "0   VALID     -               fd00::6                  six\n"
            "1   VALID     10.8.8.8        fd00::8                  both\n"
            "2   UNKNOWN   -               -                        nohost\n"
            "3   VALID   A 10.9.9.9        -                        nick\n"
            "\n---------------------------------------\n#   status  port        service\n"
            "---------------------------------------\n")
      << dump;
}

TEST_F(HsTest, SlowLookupsAreTracedAgainstTheLimitWithTheBuiltInClockWrapping) {
  D().hosts["slow"] = {"slow", {}, {"10.1.1.1"}, {}};
  D().clock = 65535;  // one second before the built-in clock wraps
  D().stepOnLookup = 1;
  ASSERT_EQ(NiISetDNSTraceLimit(500), 0);
  NI_NODEADDR a;
  // The lookup starts at 65535 and ends at 65536 by the fake clock; the trace still reports 1000
  // ms, above the 500 ms limit.
  ASSERT_EQ(Addr("slow", &a), 0);
  EXPECT_NE(Trace().find("NiHsL::GetNodeAddr: to get 'slow' succeeded in 1000ms (tl=500ms; MT; UC)\n"),
            std::string::npos)
      << Trace();
  EXPECT_NE(Trace().find("HN='slow'; Add[0]=10.1.1.1\n"), std::string::npos);
  ASSERT_EQ(NiISetDNSTraceLimit(1500), 0);
  // With the limit at 1500 ms, a lookup that takes 1000 ms is not traced.
  EXPECT_EQ(Addr("none", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Trace().find("to get 'none'"), std::string::npos);
}

TEST_F(HsTest, CacheIsCreatedOnFirstUseAndOnlyOnce) {
  NiIHSExit();
  D().hosts["late"] = {"late", {}, {"10.1.0.1"}, {}};
  NI_NODEADDR a;
  // With the cache gone, this lookup creates it.
  ASSERT_EQ(Addr("late", &a), 0);
  ASSERT_NE(NiIHSCache(), nullptr);
  // A second init is refused while the cache exists.
  EXPECT_EQ(NiIHSInit(0, 10, 0, 0, 0, 0, 0, 0), NIECALL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiIHSInit: already initialized");
  NiIHSExit();
  // After another exit, implementation 2 is rejected.
  EXPECT_EQ(NiIHSInit(2, 10, 0, 0, 0, 0, 0, 0), NIEINTERN);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiIHSInit: invalid implementation (2)");
}

// --- the real resolver -----------------------------------------------------------------------

class HsReal : public nitest::NiTest {};

TEST_F(HsReal, LocalhostAndLoopbackAddresses) {
  NI_NODEADDR a;
  ASSERT_EQ(NiIGetNodeAddr(u"localhost", 0, &a, 0), 0);
  EXPECT_EQ(nitest::AddrText(a), "127.0.0.1");
  EXPECT_EQ(a.addr[10], 0xFF);

  // With IPv6 on, the IPv6 slot answers: ::1 where the resolver gives it.
  while (NiIUseCount() > 0) NiExit();
  ASSERT_EQ(NiInit3(64, 1), 0);
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  // Whether the system resolves localhost to an IPv6 address decides the expected answer.
  bool has6 = getaddrinfo("localhost", nullptr, &hints, &res) == 0;
  if (res) freeaddrinfo(res);
  ASSERT_EQ(NiIGetNodeAddr(u"localhost", 0, &a, 0), 0);
  EXPECT_EQ(nitest::AddrText(a), has6 ? "::1" : "::ffff:127.0.0.1");

  NI_NODEADDR lo2;
  NiStrToAddr(&lo2, u"127.0.0.2");
  // Another 127 address counts as local, as does ::1.
  EXPECT_TRUE(NiILocalCheck(&lo2, 0, 0));
  NI_NODEADDR lo6;
  NiStrToAddr(&lo6, u"::1");
  EXPECT_TRUE(NiILocalCheck(&lo6, 0, 0));
  NI_NODEADDR far;
  NiStrToAddr(&far, u"192.0.2.55");  // documentation range: never ours
  EXPECT_FALSE(NiILocalCheck(&far, 0, 0));
}

}  // namespace
