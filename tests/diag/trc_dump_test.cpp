// Memory dumps: the block and line format, character translations, SID
// masking across lines, and the message dumps that hide fields without ever
// touching the caller's buffer or reading past its end.
#include <cstring>
#include <memory>

#include "diag/trc_fixture.h"
#include "support/text16.h"

namespace {

using trctest::TrcTest;

// The 72-dash rule above and below each dump's lines.
const std::string kRule(72, '-');

// Formats a pointer the way the dump's address column does, with %p.
std::string Addr(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

class TrcDumpTest : public TrcTest {
 protected:
  // The fixture opens dump with mode 1 and level 2 and turns off time lines.
  void SetUp() override {
    TrcTest::SetUp();
    f_ = Open("dump", 1, 2);
    TrcTimeResolution = 0;
  }
  // The dump lines between the title and the closing rule.
  std::vector<std::string> Lines() {
    // The title, both rules and each data line become one element apiece, without their newlines.
    std::string body = Body("dump", 2);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      out.push_back(body.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  // The hex columns and the character column of a dump line.
  static std::string Hex(const std::string& line) { return line.substr(line.find("  ", line.find("  ") + 2) + 2, 36); }
  static std::string Chars(const std::string& line) { return line.substr(line.find('|')); }
  FILE* f_;
};

// Twenty bytes fill one line of 16 and a second line of 4. The offset column reads 000016, and the
// empty hex groups are padded with 27 spaces (3 × 9) and the character column with 12 spaces.
TEST_F(TrcDumpTest, TwentyBytesMakeTwoLines) {
  const char data[] = "0123456789ABCDEFGHIJ";
  DpTrcMemDump(f_, u"request", data, 20, 0);
  auto l = Lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "Adresse   Offset  request");
  EXPECT_EQ(l[1], kRule);
  EXPECT_EQ(l[2], Addr(data) + "  000000  30313233 34353637 38394142 43444546 |0123456789ABCDEF|");
  EXPECT_EQ(l[3], Addr(data + 16) + "  000016  4748494a " + std::string(27, ' ') + "|GHIJ" +
                      std::string(12, ' ') + "|");
  EXPECT_EQ(l[4], kRule);
}

// Each dump with one data line takes 4 lines, so 12 lines means three dumps, with mode 3 adding
// none. Mode 1 changes only the character column; the hex stays c181.
TEST_F(TrcDumpTest, TranslationModes) {
  const unsigned char plain[] = {0x41, 0x0A};
  const unsigned char ebcdic[] = {0xC1, 0x81};
  DpTrcMemDump(f_, u"m0", plain, 2, 0);
  DpTrcMemDump(f_, u"m1", ebcdic, 2, 1);
  DpTrcMemDump(f_, u"m2", plain, 1, 2);  // 'A' becomes EBCDIC 0xC1: not printable
  DpTrcMemDump(f_, u"m9", plain, 1, 3);  // no such mode: nothing
  auto l = Lines();
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(Hex(l[2]).substr(0, 4), "410a");
  EXPECT_EQ(Chars(l[2]).substr(0, 3), "|A.");
  EXPECT_EQ(Hex(l[6]).substr(0, 4), "c181");
  EXPECT_EQ(Chars(l[6]).substr(0, 3), "|Aa");
  EXPECT_EQ(Chars(l[10]).substr(0, 2), "|.");
}

TEST_F(TrcDumpTest, NothingForEmptyOrNull) {
  DpTrcMemDump(f_, u"t", nullptr, 10, 0);
  DpTrcMemDump(f_, u"t", "abc", 0, 0);
  DpTrcMemDumpI(f_, u"t", "abc", 3, 0, 0, 0);  // write flag 0
  EXPECT_EQ(Body("dump", 2), "");
}

// The run SID:ANON:1234-NEW is 17 bytes, covering offsets 3 to 19. That is 13 bytes on the first
// line and 4 on the second, where the following bytes 20 7a 7a stay visible.
TEST_F(TrcDumpTest, SidRunIsMasked) {
  std::string data = "ab SID:ANON:1234-NEW zz";  // the run covers offsets 3..19
  DpTrcMemDump(f_, u"t", data.data(), (int)data.size(), 0);
  auto l = Lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(Hex(l[2]), "616220xx xxxxxxxx xxxxxxxx xxxxxxxx ");
  EXPECT_EQ(Chars(l[2]), "|ab .............|");
  EXPECT_EQ(Hex(l[3]).substr(0, 18), "xxxxxxxx 207a7a   ");
  EXPECT_EQ(Chars(l[3]).substr(0, 9), "|.... zz ");
}

// With colons written as %3a, the masked run SID%3aANON%3aV-ATT is 18 bytes. It ends two bytes
// into the second line, and the -NEW after it stays readable.
TEST_F(TrcDumpTest, AttEndsTheRunAndTheNewAfterItStaysVisible) {
  std::string data = "SID%3aANON%3aV-ATT-NEW";
  DpTrcMemDump(f_, u"t", data.data(), (int)data.size(), 0);
  auto l = Lines();
  std::string chars = Chars(l[2]) + Chars(l[3]);
  EXPECT_EQ(chars, "|................||..-NEW" + std::string(10, ' ') + "|");
}

// 10 + 9 + 30 = 49 bytes. The run starts at offset 10 and, finding no end, masks through offset
// 48, leaving one masked byte on the fourth data line.
TEST_F(TrcDumpTest, RunWithoutEndMasksToTheEndAcrossLines) {
  std::string data = "0123456789SID:ANON:" + std::string(30, 'q');
  DpTrcMemDump(f_, u"t", data.data(), (int)data.size(), 0);
  auto l = Lines();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(Chars(l[2]), "|0123456789......|");
  EXPECT_EQ(Chars(l[3]), "|................|");
  EXPECT_EQ(Chars(l[4]), "|................|");
  EXPECT_EQ(Chars(l[5]), "|.   " + std::string(12, ' ').substr(0, 12) + "|");
}

TEST_F(TrcDumpTest, NewRunStartsOnAFollowingLine) {
  // The first run takes offsets 0 to 13 and the second offsets 32 to 45. The third data line
  // therefore starts with 14 masked bytes before ok.
  std::string data = "SID:ANON:1-ATT" + std::string(18, '.') + "SID:ANON:2-NEW" + "okend";
  DpTrcMemDump(f_, u"t", data.data(), (int)data.size(), 0);
  auto l = Lines();
  EXPECT_EQ(Hex(l[2]).substr(0, 27), "xxxxxxxx xxxxxxxx xxxxxxxx ");
  EXPECT_EQ(Hex(l[4]).substr(0, 9), "xxxxxxxx ");
  EXPECT_EQ(Chars(l[4]), "|..............ok|");
  EXPECT_EQ(Chars(l[5]).substr(0, 5), "|end ");
}

TEST_F(TrcDumpTest, MaskingSwitchedOff) {
  DpTrcSetDumpMasking(0);
  std::string data = "SID:ANON:1234-NEW";
  DpTrcMemDump(f_, u"t", data.data(), (int)data.size(), 0);
  auto l = Lines();
  EXPECT_EQ(Chars(l[2]), "|SID:ANON:1234-NE|");
}

// The buffer is marked by its first four bytes. The dump masks bytes 27 to 34 in its output only,
// which memcmp confirms by finding the buffer unchanged.
TEST_F(TrcDumpTest, ConnFieldIsHiddenAndTheBufferUntouched) {
  unsigned char buf[48];
  for (int i = 0; i < 48; i++) buf[i] = (unsigned char)('a' + i % 26);
  memcpy(buf, "\xC3\xD6\xD5\xD5", 4);
  unsigned char before[48];
  memcpy(before, buf, 48);
  DpTrcMemDumpConn(f_, u"conn", buf, 48, 0);
  EXPECT_EQ(memcmp(buf, before, 48), 0);
  auto l = Lines();
  ASSERT_EQ(l.size(), 6u);
  // bytes 27-34: the last five of line 1 and the first three of line 2
  EXPECT_EQ(Chars(l[3]), "|qrstuvwxyzaXXXXX|");
  EXPECT_EQ(Chars(l[4]).substr(0, 5), "|XXXj");
}

// Buffers of exactly their length on the heap: AddressSanitizer catches any
// read or write past the end.
TEST_F(TrcDumpTest, ShortBuffersAreNeverOverrun) {
  struct Case {
    const char* name;
    int length;
    unsigned char first[4];
    int kind;  // 0 conn dump, 1 message dump
  } cases[] = {
      {"conn of 4", 4, {0xC3, 0xD6, 0xD5, 0xD5}, 0},
      {"conn of 30", 30, {0xC3, 0xD6, 0xD5, 0xD5}, 0},
      {"conn of 3", 3, {0xC3, 0xD6, 0xD5, 0}, 0},
      {"message 17 of 2", 2, {0, 17, 0, 0}, 1},
      {"message 17 of 50", 50, {0, 17, 0, 0}, 1},
      {"message 201 of 84", 84, {0, 201, 0, 0}, 1},
      {"message 202 v5 of 40", 40, {5, 202, 0, 0}, 1},
      {"message 1 of 1", 1, {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[c.length]);
    for (int i = 0; i < c.length; i++) buf[i] = (unsigned char)(i < 4 ? c.first[i] : 'k');
    std::unique_ptr<unsigned char[]> copy(new unsigned char[c.length]);
    memcpy(copy.get(), buf.get(), c.length);
    if (c.kind == 0) DpTrcMemDumpConn(f_, u"t", buf.get(), c.length, 0);
    else DpTrcMsgDumpTitled(f_, u"t", buf.get(), c.length, 0);
    EXPECT_EQ(memcmp(buf.get(), copy.get(), c.length), 0);
  }
  // The conn record of 30 bytes shows its field masked as far as it reaches.
  std::string body = Body("dump", 2);
  // In the 30-byte conn record, the field from 27 to 34 reaches only offsets 27 to 29. The line
  // starting at 16 therefore shows eleven k and then three X.
  EXPECT_NE(body.find("|kkkkkkkkkkkXXX"), std::string::npos) << body;
}

// Message type 17 in byte 1 hides the eight bytes at offsets 48 to 55. The 100 bytes take 7 data
// lines, plus the title and two rules, for 10 lines.
TEST_F(TrcDumpTest, MessageDumpHidesTheFieldOfItsType) {
  unsigned char msg[100];
  memset(msg, 'm', sizeof msg);
  msg[0] = 1;
  msg[1] = 17;
  DpTrcMsgDump(f_, u"msg", msg, 100, 0, 1);
  auto l = Lines();
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(Chars(l[5]), "|XXXXXXXXmmmmmmmm|");  // offsets 48-63
  EXPECT_EQ(msg[48], 'm');
}

// Builds a single dump line into a UTF-16 buffer, ending in a newline. The three bytes fill 6 of
// the first group's 9 columns, and the three empty groups add 27 spaces.
TEST_F(TrcDumpTest, HexDumpBuildsOneLine) {
  const unsigned char data[3] = {1, 2, 0x7E};
  ORV_UTF16 line[128];
  DpTrcHexDump(line, data, 0, 0, data, 3, 1, 2, nullptr, 0, 1);
  EXPECT_EQ(lktest::A(line), Addr(data) + "  000000  01027e   " + std::string(27, ' ') + "|..~" + std::string(13, ' ') + "|\n");
}

}  // namespace
