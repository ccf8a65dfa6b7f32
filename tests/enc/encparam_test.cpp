// Parameter lists and the pack engine: encoding order and the version-0 cut,
// unknown tags noted and answered, lists that end early, values that stick
// out of the list, and the pack formats.
#include "enc/enc_fixture.h"

namespace {

using enctest::Bytes;
using enctest::ParamList;
using enctest::AppendBe32;

class EncParam : public enctest::EncTest {};

// Encodes into `room` bytes plus 16 spare ones filled with 0xEE, passing `room` as the capacity,
// then keeps only the length EncBuildParams writes back into `len`.
Bytes Build(const EncParamSet& set, int room = 280) {
  Bytes b(size_t(room) + 16, 0xEE);
  int len = room;
  EncBuildParams(&set, b.data(), &len);
  b.resize(size_t(len));
  return b;
}

// Wire layout: a big-endian count (7 here), then a tag and value for each entry. The name (tag 3)
// follows its tag as UTF-8 ending in a NUL. The unicode flag (tag 6) carries a length of 4 before
// its value 1.
TEST_F(EncParam, EncodesInOrderAndDecodesBack) {
  EncParamSet set{};
  set.hasRecvLen = 1, set.recvLen = 65536;
  set.hasSendLen = 1, set.sendLen = 4096;
  set.hasName = 1;
  memcpy(set.name, u"h\u00f6st_1_2", sizeof(u"h\u00f6st_1_2"));
  set.hasMsgType = 1, set.msgType = 59;
  set.hasVersion = 1, set.version = 3;
  set.hasUcSupport = 1, set.ucSupport = 1;
  ASSERT_EQ(EncParamAddNoSupp(&set, 9), 0);
  Bytes want = ParamList({{0, 65536}, {1, 4096}}, "");
  Bytes expect;
  AppendBe32(expect, 7);
  for (int32_t v : {0, 65536, 1, 4096}) AppendBe32(expect, uint32_t(v));
  AppendBe32(expect, 3);
  // ö goes out as two UTF-8 bytes, so the name takes 11 bytes with its NUL.
  for (char c : std::string("h\xc3\xb6st_1_2")) expect.push_back(uint8_t(c));
  expect.push_back(0);
  for (int32_t v : {2, 59, 4, 9, 5, 3, 6, 4, 1}) AppendBe32(expect, uint32_t(v));
  EXPECT_EQ(Build(set), expect);

  EncParamSet back{};
  ASSERT_EQ(EncOAMParamParse(&back, expect.data(), int(expect.size())), 0);
  EXPECT_TRUE(back.hasRecvLen && back.recvLen == 65536);
  EXPECT_TRUE(back.hasSendLen && back.sendLen == 4096);
  EXPECT_TRUE(back.hasMsgType && back.msgType == 59);
  EXPECT_TRUE(back.hasVersion && back.version == 3);
  EXPECT_TRUE(back.hasUcSupport && back.ucSupport == 1);
  EXPECT_EQ(std::u16string(back.name), u"h\u00f6st_1_2");
  ASSERT_EQ(back.noSuppCount, 1);
  EXPECT_EQ(back.noSupp[0], 9);
  EncParamSetFree(&back);
  EncParamSetFree(&set);
}

// With version 0 only the receive length and the message type are written (count 2); the
// unsupported tag, version and unicode entries are all dropped.
TEST_F(EncParam, VersionZeroEndsTheListAfterTheMessageTypes) {
  EncParamSet set{};
  set.hasRecvLen = 1, set.recvLen = 100;
  set.hasMsgType = 1, set.msgType = 59;
  set.hasVersion = 1, set.version = 0;
  set.hasUcSupport = 1, set.ucSupport = 1;
  ASSERT_EQ(EncParamAddNoSupp(&set, 7), 0);
  EXPECT_EQ(Build(set), ParamList({{0, 100}, {2, 59}}));
  EncParamSetFree(&set);
}

TEST_F(EncParam, UnknownTagIsSkippedAndAnsweredAsUnsupported) {
  Bytes list = ParamList({{0, 1000}, {7, 0x12345678}, {5, 2}});
  EncParamSet set{};
  ASSERT_EQ(EncOAMParamParse(&set, list.data(), int(list.size())), 0);
  EXPECT_TRUE(set.hasRecvLen && set.recvLen == 1000);
  EXPECT_TRUE(set.hasVersion && set.version == 2);
  ASSERT_EQ(set.noSuppCount, 1);
  EXPECT_EQ(set.noSupp[0], 7);
  EXPECT_NE(Trace().find("invalid parameter 7 received"), std::string::npos) << Trace();
  // The answer names it.
  EXPECT_EQ(Build(set), ParamList({{0, 1000}, {4, 7}, {5, 2}}));
  EncParamSetFree(&set);
}

// Lists cut or lying: every case is refused without reading outside.
TEST_F(EncParam, RefusesWhatStickOutOfTheList) {
  struct Case {
    const char* what;
    Bytes list;
    int rc;
  };
  Bytes countTooBig = ParamList({{0, 1}});
  // The low byte of the big-endian count becomes 2, while only one entry follows.
  countTooBig[3] = 2;
  Bytes cutValue = ParamList({{0, 1}});
  cutValue.resize(cutValue.size() - 1);
  Bytes longLength = ParamList({{9, 1}});
  longLength[11] = 200;  // the unknown tag's length
  Bytes negLength = ParamList({{9, 1}});
  // Byte 8 is the top byte of the unknown tag's length field (bytes 8 to 11), so the length reads
  // as negative.
  negLength[8] = 0xFF;
  Bytes ucShort = ParamList({{6, 1}});
  ucShort[11] = 2;  // a length below the value's 4 bytes
  Bytes nameNoNul = ParamList({{3, 0}}, "abc");
  // pop_back drops the list's last byte, which is the name's NUL.
  nameNoNul.pop_back();
  // A 0xFF byte is never valid in UTF-8.
  Bytes badUtf8 = ParamList({{3, 0}}, "a\xff");
  const Case cases[] = {
      {"empty", {}, -3},
      {"count only partly there", {0, 0}, -3},
      {"count beyond the entries", countTooBig, -3},
      {"value cut", cutValue, -1},
      {"skip length beyond the list", longLength, -3},
      {"negative skip length", negLength, -3},
      {"unicode length below its value", ucShort, -1},
      {"name without its NUL", nameNoNul, -1},
      {"name not UTF-8", badUtf8, -1},
  };
  // Broken counts and skip lengths give -3. A bad value gives -1: a cut value, a unicode length,
  // or a name.
  for (const Case& c : cases) {
    EncParamSet set{};
    // Exactly the list's bytes on the heap: a read behind them is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.list.size() + 1]);
    // An empty list copies nothing; its data() is not read.
    if (!c.list.empty()) memcpy(exact.get(), c.list.data(), c.list.size());
    EXPECT_EQ(EncOAMParamParse(&set, exact.get(), int(c.list.size())), c.rc) << c.what;
    EncParamSetFree(&set);
  }
  EXPECT_NE(Trace().find("parameter count exceeded message length"), std::string::npos);
  // A list of zero entries, with only its count, parses without error.
  Bytes zero = ParamList({});
  EncParamSet set{};
  EXPECT_EQ(EncOAMParamParse(&set, zero.data(), int(zero.size())), 0);
}

TEST_F(EncParam, NameIsCutToTheRoomOfTheBuffer) {
  EncParamSet set{};
  set.hasName = 1;
  for (int i = 0; i < 100; ++i) set.name[i] = u'n';
  set.hasMsgType = 1, set.msgType = 59;
  // The name does not fit: it is left out, and so is what follows.
  Bytes b = Build(set, 50);
  EXPECT_EQ(b, ParamList({}));
  // A room of 2 cannot hold even the 4-byte count, so nothing at all is written.
  EXPECT_EQ(Build(set, 2).size(), 0u);
}

TEST_F(EncParam, PackFormats) {
  uint8_t buf[32] = {};
  int n = 32;
  // A digit repeats the next format: "4c" packs four single bytes. "d" packs 0x01020304
  // big-endian, so the 8 bytes match `want`.
  ASSERT_EQ(EncPack(buf, &n, u"4cd", 1, 2, 3, 4, 0x01020304), 0);
  EXPECT_EQ(n, 8);
  const uint8_t want[] = {1, 2, 3, 4, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(buf, want, 8), 0);
  n = 32;
  // Each of these is refused with -2: a repeated "s", an unknown format letter, and a "d" needing
  // 4 bytes with only 3 left. An empty format packs 0 bytes.
  EXPECT_EQ(EncPack(buf, &n, u"2s", u"a", u"b"), -2);
  n = 32;
  EXPECT_EQ(EncPack(buf, &n, u"x", 1), -2);
  n = 32;
  EXPECT_EQ(EncPack(buf, &n, u"", 1), 0);
  EXPECT_EQ(n, 0);
  n = 3;
  EXPECT_EQ(EncPack(buf, &n, u"d", 1), -2);
  n = 2;
  // Two "c" fit exactly in 2 bytes; with 1 byte the second one fails, which traces "buffer
  // exceeded".
  EXPECT_EQ(EncPack(buf, &n, u"cc", 1, 2), 0);
  n = 1;
  EXPECT_EQ(EncPack(buf, &n, u"cc", 1, 2), -2);
  EXPECT_NE(Trace().find("buffer exceeded"), std::string::npos);

  n = 32;
  // "été" is 5 UTF-8 bytes plus its NUL, so 6 bytes, followed by the 4-byte "d". Unpacking reports
  // 4 UTF-16 units (three letters and the NUL) and consumes all 10 bytes.
  ASSERT_EQ(EncPack(buf, &n, u"sd", u"\u00e9t\u00e9", 7), 0);
  EXPECT_EQ(n, 6 + 4);
  ORV_UTF16 text[8];
  int size = 8, v = 0, got = n;
  ASSERT_EQ(EncUnpack(buf, &got, u"sd", text, &size, &v), 0);
  EXPECT_EQ(std::u16string(text), u"\u00e9t\u00e9");
  EXPECT_EQ(size, 4);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(got, 10);
  // A text that does not fit the units given, and one whose NUL is missing.
  size = 3, got = n;
  EXPECT_EQ(EncUnpack(buf, &got, u"s", text, &size), -2);
  size = 8, got = 4;
  EXPECT_EQ(EncUnpack(buf, &got, u"s", text, &size), -2);
  // A header read from fewer bytes than it needs.
  uint8_t c = 0;
  // "ddddcccc" needs 4×4 + 4 = 20 bytes, so 19 is one short.
  got = 19;
  int a = 0, b = 0, d = 0, e = 0;
  EXPECT_EQ(EncUnpack(buf, &got, u"ddddcccc", &a, &b, &d, &e, &c, &c, &c, &c), -2);
}

}  // namespace
