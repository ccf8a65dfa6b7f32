// Address, mask and port texts: one table of parsed texts with the address,
// mask or message each gives, the formatting forms, port texts and masked
// route strings.
#include <cstring>
#include <string>

#include "ni/ni_fixture.h"

namespace {

using nitest::ErrField;
using nitest::U8;

// Empty subclass, so these tests run on the NI fixture under their own suite name.
class NiAddr : public nitest::NiTest {};

// Writes the 16 bytes of a node address as 32 lower-case hex digits, high nibble first, so a byte
// 0x0a becomes "0a" and the rows can hold addresses as plain text.
std::string Hex(const NI_NODEADDR& a) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : a.addr) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

TEST_F(NiAddr, ParsedTexts) {
  struct Row {
    const char16_t* text;
    const char* addr;   // 32 hex digits, or "" when the parse fails
    // An IPv4 prefix counts after the 96 bits of the mapped part: '/24' gives 96 + 24 = 120 one
    // bits, which leaves the last byte 00. '10.*.*.*' gives the same mask as '10/8'.
    const char* mask;   // 32 hex digits, or the message of the failure
  } rows[] = {
      {u"10.1.2.3", "00000000000000000000ffff0a010203", "ffffffffffffffffffffffffffffffff"},
      {u"10.1.2.3/24", "00000000000000000000ffff0a010203", "ffffffffffffffffffffffffffffff00"},
      {u"10/8", "00000000000000000000ffff0a000000", "ffffffffffffffffffffffffff000000"},
      {u"10", "", "NiStrToAddrMask: invalid length of '10' (13)"},
      {u"10.*.*.*", "00000000000000000000ffff0a000000", "ffffffffffffffffffffffffff000000"},
      {u"10.*/8", "", "NiStrToAddrMask: invalid wildcards in '10.*/8'"},
      {u"1x0x0000.0.0.1", "00000000000000000000ffff80000001", "ffffffffffffffffffffffffafffffff"},
      {u"fe80::1", "fe800000000000000000000000000001", "ffffffffffffffffffffffffffffffff"},
      {u"::", "00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff"},
      {u"1::2::3", "", "NiStrToAddrMask: invalid multiple group in '1::2::3'"},
      {u"2001:db8/32", "20010db8000000000000000000000000", "ffffffff000000000000000000000000"},
      {u"2001:db8", "", "NiStrToAddrMask: invalid length of '2001:db8' (2)"},
      {u"::ffff:192.168.0.1", "00000000000000000000ffffc0a80001", "ffffffffffffffffffffffffffffffff"},
      {u"1:2:3:4:5:1.2.3.4", "", "NiStrToAddrMask: invalid length of '1:2:3:4:5:1.2.3.4' (5)"},
      {u"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304", "ffffffffffffffffffffffffffffffff"},
      {u"10.1.2.256", "", "NiStrToAddrMask: invalid value in '10.1.2.256' (15;256)"},
      {u"10.1.2.3.4", "", "NiStrToAddrMask: invalid character in '10.1.2.3.4' (8)"},
      {u"10.1.2.3/33", "", "NiStrToAddrMask: invalid prefix in '10.1.2.3/33' (33)"},
      {u"10.1.2.3/x", "", "NiStrToAddrMask: invalid prefix in '10.1.2.3/x'"},
      {u"10.1.2.3/8x", "", "NiStrToAddrMask: invalid prefix in '10.1.2.3/8x'"},
      {u"1:2:3:4:5:6:7:8:9", "", "NiStrToAddrMask: invalid length of '1:2:3:4:5:6:7:8:9' (8)"},
      {u"12345::", "", "NiStrToAddrMask: invalid value in '12345::' (0;74565)"},
      {u"1", "", "NiStrToAddrMask: invalid string length of '1' (1)"},
      {u"10.1/16", "00000000000000000000ffff0a010000", "ffffffffffffffffffffffffffff0000"},
      {u"10.1/24", "", "NiStrToAddrMask: invalid prefix in '10.1/24' (120)"},
  };
  for (const Row& r : rows) {
    // Names the text in any failure message of this row.
    SCOPED_TRACE(U8(r.text));
    NI_NODEADDR a, m;
    // Clears the error information first, so the detail read on failure belongs to this call.
    ErrClear();
    NI_RC rc = NiStrToAddrMask(r.text, &a, &m);
    // An empty addr column picks the failure branch, and the mask column then holds the expected
    // message.
    if (r.addr[0]) {
      // ASSERT ends the test on an unexpected failure and prints the detail, rather than comparing
      // outputs the call may not have set.
      ASSERT_EQ(rc, 0) << ErrField(ERR_FLD_DETAIL);
      EXPECT_EQ(Hex(a), r.addr);
      EXPECT_EQ(Hex(m), r.mask);
    } else {
      EXPECT_EQ(rc, NIEINVAL);
      // The message quotes the value as read: '12345::' reports 74565, which is 0x12345 and above
      // the 16-bit group limit of 65535. Where '10.1/16' parses, '10.1/24' fails and names 120,
      // the prefix counted after the 96 mapped bits.
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.mask);
    }
  }
  // 49 characters pass the length check; 50 do not.
  std::u16string t49 = u"1:2:3:4:5:6:7:8/128" + std::u16string(30, u' ');
  NI_NODEADDR a, m;
  ErrClear();
  // "1:2:3:4:5:6:7:8/128" is 19 characters, and 30 spaces make 49. The result code is not checked,
  // only that the detail does not name the string length.
  NiStrToAddrMask(t49.c_str(), &a, &m);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL).find("invalid string length"), std::string::npos);
  // A 50th character crosses the limit.
  t49 += u" ";
  NiStrToAddrMask(t49.c_str(), &a, &m);
  EXPECT_NE(ErrField(ERR_FLD_DETAIL).find("invalid string length"), std::string::npos);

  // NiStrToAddr takes a plain address only and refuses a prefix that NiStrToAddrMask accepts.
  EXPECT_EQ(NiStrToAddr(&a, u"10.0.0.0/8"), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiStrToAddr: address '10.0.0.0/8' with subnet prefix");
  // The texts are compared as parsed addresses, so the IPv4-mapped text matches the dotted one.
  EXPECT_TRUE(NiAddrStrMatch(u"::ffff:10.1.2.3", u"10.1.2.3"));
  EXPECT_FALSE(NiAddrStrMatch(u"10.1.2.3", u"10.1.2.4"));
  NI_NODEADDR net, mask, host;
  ASSERT_EQ(NiStrToAddrMask(u"192.168.0.0/16", &net, &mask), 0);
  ASSERT_EQ(NiStrToAddr(&host, u"192.168.7.9"), 0);
  EXPECT_TRUE(NiAddrMatch(&host, &net, &mask));
  ASSERT_EQ(NiStrToAddr(&host, u"192.169.7.9"), 0);
  // 192.169 differs from the network in the second byte, which the /16 mask covers, so the host no
  // longer matches.
  EXPECT_FALSE(NiAddrMatch(&host, &net, &mask));
}

TEST_F(NiAddr, FormsAndPorts) {
  NI_NODEADDR v4, v6;
  // htonl makes 0x0A010203 the network-order value of 10.1.2.3. NiNodeAddrGetIPv4 returns it in
  // network order again, as the ntohl check shows.
  NiNodeAddrFromIPv4(htonl(0x0A010203), &v4);
  EXPECT_EQ(ntohl(NiNodeAddrGetIPv4(&v4)), 0x0A010203u);
  ASSERT_EQ(NiStrToAddr(&v6, u"fe80::1"), 0);
  ORV_UTF16 buf[46];
  ASSERT_EQ(NiAddrToStr(&v4, buf, 46, 0), 0);  // NI runs IPv4: always dotted
  EXPECT_EQ(U8(buf), "10.1.2.3");
  // A null address is written as the any-address, here in dotted form.
  ASSERT_EQ(NiAddrToStr(nullptr, buf, 16, 1), 0);
  EXPECT_EQ(U8(buf), "0.0.0.0");
  // 16 places are refused for the IPv6 address, though its text "fe80::1" needs only 8 and 16
  // sufficed for the null address above.
  EXPECT_EQ(NiAddrToStr(&v6, buf, 16, 1), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiAddrToStr: parameter invalid (bufferLen < NI_NODEADDR_STR_LEN)");
  ASSERT_EQ(NiAddrToStr(&v6, buf, 46, 1), 0);
  EXPECT_EQ(U8(buf), "fe80::1");
  ORV_UTF16 small[8];
  EXPECT_EQ(U8(NiAddrToStr2(&v4, small, 8, 1)), "10.1.2.");  // cut per-thread text
  while (NiIUseCount() > 0) NiExit();
  ASSERT_EQ(NiInit3(16, 1), 0);  // IPv6
  // With IPv6 on, a last argument of 0 gives the IPv4-mapped form and 1 gives the dotted form. A
  // null address becomes "::".
  ASSERT_EQ(NiAddrToStr(&v4, buf, 46, 0), 0);
  EXPECT_EQ(U8(buf), "::ffff:10.1.2.3");
  ASSERT_EQ(NiAddrToStr(&v4, buf, 46, 1), 0);
  EXPECT_EQ(U8(buf), "10.1.2.3");
  ASSERT_EQ(NiAddrToStr(nullptr, buf, 46, 0), 0);
  EXPECT_EQ(U8(buf), "::");

  // Ports are passed in network order.
  uint16_t port = htons(3299);
  ORV_UTF16 p[12];
  ASSERT_EQ(NiSrvToStr2(port, p, 12), 0);
  EXPECT_EQ(U8(p), "3299");
  ASSERT_EQ(NiSrvToStrL2(port, p, 12), 0);
  // The long form adds the two bytes of the port in hex: 0x0C = 12 and 0xE3 = 227, and 12 * 256 +
  // 227 = 3299.
  EXPECT_EQ(U8(p), "0C.E3/3299");
  // "3299" with its terminator needs 5 places. NiSrvToStr2 still refuses a buffer of 5, while
  // NiSrvToStr3 returns the text.
  EXPECT_EQ(NiSrvToStr2(port, p, 5), NIEINVAL);
  EXPECT_EQ(U8(NiSrvToStr3(port, p, 5)), "3299");
  EXPECT_EQ(U8(NiSrvToStr(port)), "3299");
  EXPECT_EQ(U8(NiSrvToStrL(port)), "0C.E3/3299");
  EXPECT_EQ(U8(NiAddrToHost(nullptr)), "localhost");
  EXPECT_EQ(U8(NiNoToServ(port)), "3299");
}

TEST_F(NiAddr, RoutePasswordsMasked) {
  ORV_UTF16 out[64];
  // The value after the /P/ part is replaced by three stars, and the host and service parts stay
  // as they are.
  ASSERT_EQ(NiSecStr2(u"/H/host/P/secret/S/3299", out, 64), 0);
  EXPECT_EQ(U8(out), "/H/host/P/***/S/3299");
  ASSERT_EQ(NiSecStr2(u"/H/a/W/pw", out, 10), 0);  // no spare room: removed without stars
  // "/H/a/W/pw" is 9 characters plus the terminator, exactly 10. The starred text would need 11,
  // so the value is cut and "/W/" is kept.
  EXPECT_EQ(U8(out), "/H/a/W/");
  // "/H/host" needs 8 places with its terminator, one more than given.
  EXPECT_EQ(NiSecStr2(u"/H/host", out, 7), NIETOO_SMALL);
  // NiSecStr returns the masked text itself, here with the password part first.
  EXPECT_EQ(U8(NiSecStr(u"/P/x/H/h")), "/P/***/H/h");
}

}  // namespace
