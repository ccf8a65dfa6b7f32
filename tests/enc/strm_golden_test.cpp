// The object stream byte by byte: a lock request of two granules, a query, a
// lock answer with a collision and a query answer of three rows, each written
// out here element by element from the stream's layout and compared with what
// the writer produces, then read back and compared with the record it came
// from.
#include "strm_fixture.h"

namespace strmtest {
namespace {

const std::vector<Gra> kTwoGranules = {{u"E", u"TAB1", u"KEY1"}, {u"X", u"TAB2", u"K2"}};

// Granules as requests and lock answers carry them: Mode, Name and Arg, their
// array, and last the granule array, whose offset is returned.
size_t ExpectGranules(Expect& e, const std::vector<Gra>& gras) {
  std::vector<size_t> ofs;
  for (const Gra& g : gras) {
    size_t m = e.str(g.mode), n = e.str(g.name), a = e.str(g.arg);
    ofs.push_back(e.arr({m, n, a}));
  }
  return e.arr(ofs);
}

// The lock request stream of Form('1', id, FormTexts{}, kTwoGranules).
Expect LockRequestStream(uint32_t id) {
  Expect e;
  e.header(256, 1, id, 1, 0);
  size_t o = e.object(72, 16, 1);
  e.set(o + 12, '1');
  e.be32(o + 16, 0x01020304);
  e.be32(o + 20, 1);
  e.be32(o + 24, e.str(u"@"));
  e.be32(o + 28, 11), e.be32(o + 32, 12), e.be32(o + 36, 13);
  const char16_t* texts[] = {u"OWNER-A", u"UPD-B", u"2", u"100", u"MILLER", u"TX01", u"EOBJ"};
  for (int i = 0; i < 7; ++i) e.be32(o + 40 + 4 * i, e.str(texts[i]));
  e.be32(o + 68, ExpectGranules(e, kTwoGranules));
  e.finish();
  return e;
}

TEST_F(StrmTest, LockRequestOfTwoGranulesIsWrittenByteForByteAndReadBack) {
  Image form = Form(u'1', 0x0A0B0C0D, FormTexts{}, kTwoGranules);
  std::vector<uint8_t> strm(4096, 0xEE);
  int32_t len = 0;
  ASSERT_EQ(EnqConvStreamToExtCli(form.b.data(), int32_t(form.b.size()), strm.data(), &len, 4096), 0);
  Expect e = LockRequestStream(0x0A0B0C0D);
  EXPECT_EQ(e.end, 432u);  // the granule array of 20 bytes closes the stream at 412
  EXPECT_TRUE(SameStream(e, strm.data(), len));

  // The server reads it back into the same form, with its own byte-order tags,
  // no enqueue id or request order (they do not travel) and blank collision fields.
  std::vector<uint8_t> rec(4096, 0xEE);
  int32_t sl = len, rl = 0, isQuery = -1;
  ASSERT_EQ(EnqConvStreamToInt(strm.data(), &sl, nullptr, rec.data(), &rl, 4096, &isQuery), 0);
  EXPECT_EQ(isQuery, 0);
  Image body = Form(u'1', 0x0A0B0C0D, FormTexts{}, kTwoGranules);
  for (size_t at : {8, 10, 12}) PutHost16(body.b, at, u'Z');
  for (size_t at : {16, 20, 24}) PutHost32(body.b, at, 0x12342345);
  for (size_t at = 58; at < 74; ++at) body.b[at] = 0;
  std::vector<uint8_t> want = ServerRecord(body.b, 0, 0);
  EXPECT_TRUE(SameBytes(want, rec.data(), size_t(rl)));
}

TEST_F(StrmTest, QueryIsWrittenByteForByteAndReadBack) {
  QueryTexts t;
  std::vector<uint8_t> rec = QueryRecord(0x600D, t);
  std::vector<uint8_t> strm(4096, 0xEE);
  int32_t len = 0;
  ASSERT_EQ(EnqConvStreamToExtCli(rec.data(), int32_t(rec.size()), strm.data(), &len, 4096), 0);

  Expect e;
  e.header(256, 1, 0x600D, 3, 0);
  size_t o = e.object(112, 18, 1);
  e.be32(o + 12, 1);     // Op
  e.be32(o + 16, 7);     // Subop
  e.be32(o + 20, 0x51);  // SrvHd1
  for (uint32_t i = 0; i < 3; ++i) e.be32(o + 24 + 4 * i, 0x520 + i), e.be32(o + 36 + 4 * i, 0xC10 + i);
  e.be32(o + 48, 0x7FFFFFFF);
  for (uint32_t i = 0; i < 3; ++i) e.be32(o + 56 + 4 * i, 0xABC0 + i);
  e.be32(o + 52, e.str(u"@"));
  const std::u16string* texts[] = {&t.myUser, &t.myUsvb, &t.myClient, &t.myUname, &t.myTcode, &t.user,
                                   &t.usvb,   &t.client, &t.uname,    &t.name,    &t.arg};
  for (int i = 0; i < 11; ++i) e.be32(o + 68 + 4 * i, e.str(*texts[i]));
  e.finish();
  EXPECT_TRUE(SameStream(e, strm.data(), len));
  // The argument's Ä travels as two bytes of UTF-8 and counts one unit.
  std::string arg = lktest::A(t.arg);
  EXPECT_EQ(arg, "K\xC3\x84Y*");

  std::vector<uint8_t> srv(4096, 0xEE);
  int32_t sl = len, rl = 0, isQuery = -1;
  ASSERT_EQ(EnqConvStreamToInt(strm.data(), &sl, nullptr, srv.data(), &rl, 4096, &isQuery), 0);
  EXPECT_EQ(isQuery, 1);
  EXPECT_TRUE(SameBytes(ServerRecord(rec, 0, 0), srv.data(), size_t(rl)));
}

TEST_F(StrmTest, LockAnswerWithACollisionIsWrittenByteForByteAndReadBack) {
  FormTexts answer;
  answer.collUser = u"COLL-OWNER";
  answer.collUname = u"SMITH";
  answer.collObj = u"COBJ";
  Image body = Form(u'1', 0x0A0B0C0D, answer, kTwoGranules);
  body.be16(38, 2);  // ENQ_FAIL
  for (uint32_t i = 0; i < 4; ++i) body.be32(58 + 4 * i, 0xA0000000 + i);
  body.be32(74, 21), body.be32(78, 22), body.be32(82, 23);
  body.be16(614, 1);
  std::vector<uint8_t> rec = ServerRecord(body.b, 0);
  std::vector<uint8_t> strm(4096, 0xEE);
  int32_t rl = int32_t(rec.size()), len = 0;
  ASSERT_EQ(EnqConvStreamToExt(rec.data(), &rl, nullptr, strm.data(), &len, 4096), 0);
  EXPECT_EQ(rl, 0);

  Expect e;
  e.header(256, 2, 0x0A0B0C0D, 2, 0);
  size_t o = e.object(72, 17, 1);
  e.be32(o + 12, 2);
  for (uint32_t i = 0; i < 4; ++i) e.be32(o + 16 + 4 * i, 0xA0000000 + i);
  e.be32(o + 32, 21), e.be32(o + 36, 22), e.be32(o + 40, 23);
  e.be32(o + 44, e.str(u"COLL-OWNER"));
  e.be32(o + 48, e.str(u"SMITH"));
  e.be32(o + 52, e.str(u"COBJ"));
  e.be32(o + 56, 1);
  e.be32(o + 60, 2);  // a collision: the granule count stands in the first word
  e.be32(o + 64, 0);
  e.be32(o + 68, ExpectGranules(e, kTwoGranules));
  e.finish();
  EXPECT_TRUE(SameStream(e, strm.data(), len));

  // The client reads it over its request and gets the answer's fields.
  Image dst = Form(u'1', 0x0A0B0C0D, FormTexts{}, kTwoGranules);
  dst.b.resize(4096, 0xEE);
  int32_t dl = 0;
  ASSERT_EQ(EnqConvStreamToIntCli(strm.data(), len, dst.b.data(), &dl, 4096), 0);
  Image want = Form(u'1', 0x0A0B0C0D, answer, kTwoGranules);
  want.be16(38, 2);
  for (uint32_t i = 0; i < 4; ++i) want.be32(58 + 4 * i, 0xA0000000 + i);
  want.be32(74, 21), want.be32(78, 22), want.be32(82, 23);
  want.be16(614, 1);
  for (size_t at : {8, 12}) PutHost16(want.b, at, u'Z');
  for (size_t at : {16, 24}) PutHost32(want.b, at, 0x12342345);
  EXPECT_TRUE(SameBytes(want.b, dst.b.data(), size_t(dl)));
}

TEST_F(StrmTest, QueryAnswerOfThreeRowsIsWrittenByteForByteAndReadBack) {
  const Row rows[3] = {
      {{u"TAB1", u"E", u"KEY\uFFFF1", u"OWNER-1", u"UPD-1", u"OBJ1", u"100", u"MILLER", u"TX01"}, 1, 0, u'B'},
      {{u"TAB2", u"X", u"A@B", u"OWNER-2", u"", u"", u"100", u"\U0001F600", u"T\u00c9"}, 2, 1, u'N'},
      {{u"T3", u"S", u"", u"O3", u"U3", u"O", u"9", u"U", u"T"}, 0, 7, u'\u00d6'},
  };
  QueryTexts t;
  std::vector<uint8_t> body = QueryRecord(0x600D, t);
  PutHost32(body, 60, 0);         // Rtc
  PutHost32(body, 64, 0x61);      // SrvHd1
  for (uint32_t i = 0; i < 3; ++i) PutHost32(body, 68 + 4 * i, 0x620 + i);
  PutHost32(body, 92, 1096);      // RowsOffset
  PutHost32(body, 96, 100);       // RowsMax
  PutHost32(body, 100, 3);        // RowsAct
  PutHost32(body, 108, 5);        // RowsOutstand
  for (uint32_t i = 0; i < 4; ++i) PutHost32(body, 116 + 4 * i, 0x1160 + i);
  for (uint32_t i = 0; i < 3; ++i) PutHost32(body, 132 + 4 * i, 0x1320 + i);
  for (const Row& r : rows) {
    std::vector<uint8_t> b = ServerRow(r);
    body.insert(body.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> rec = ServerRecord(body, 1);
  std::vector<uint8_t> strm(8192, 0xEE);
  int32_t rl = int32_t(rec.size()), len = 0;
  ASSERT_EQ(EnqConvStreamToExt(rec.data(), &rl, nullptr, strm.data(), &len, 8192), 0);

  Expect e;
  e.header(257, 2, 0x600D, 4, 0);
  size_t o = e.object(72, 19, 1);
  e.be32(o + 12, 0);
  e.be32(o + 16, 0x61);
  for (uint32_t i = 0; i < 3; ++i) e.be32(o + 20 + 4 * i, 0x620 + i);
  e.be32(o + 32, 100);
  e.be32(o + 36, 5);
  for (uint32_t i = 0; i < 4; ++i) e.be32(o + 40 + 4 * i, 0x1160 + i);
  for (uint32_t i = 0; i < 3; ++i) e.be32(o + 56 + 4 * i, 0x1320 + i);
  size_t array = e.arr({0, 0, 0});
  EXPECT_EQ(array, 108u);  // right behind the object
  e.be32(o + 68, array);
  for (int i = 0; i < 3; ++i) {
    std::vector<size_t> m = {e.word(rows[i].use), e.word(rows[i].useVB),
                             e.byte(uint8_t(rows[i].backup < 0x80 ? rows[i].backup : '#'))};
    for (const std::u16string& s : rows[i].text) {
      std::u16string x = s;
      for (char16_t& c : x)
        if (c == 0xFFFF) c = u'@';
      m.push_back(e.str(x));
    }
    e.be32(array + 12 + 4 * i, e.arr(m));
  }
  e.finish();
  EXPECT_TRUE(SameStream(e, strm.data(), len));

  // The client's reader: answer fields into the record, rows behind it, every
  // '@' of an argument back to U+FFFF; the request's own fields stay.
  std::vector<uint8_t> dst = QueryRecord(0x600D, t, 8192);
  int32_t dl = 0;
  ASSERT_EQ(EnqConvStreamToIntCli(strm.data(), len, dst.data(), &dl, 8192), 0);
  std::vector<uint8_t> want = QueryRecord(0x600D, t, 1096);
  PutHost32(want, 52, 3);  // Op: an answer
  PutHost32(want, 56, 0);  // Subop
  PutHost32(want, 64, 0x61);
  for (uint32_t i = 0; i < 3; ++i) PutHost32(want, 68 + 4 * i, 0x620 + i);
  PutHost32(want, 92, 1096);
  PutHost32(want, 96, 100);
  PutHost32(want, 100, 3);
  PutHost32(want, 108, 5);
  Image words(16, 0);  // the four server words stay big-endian
  for (uint32_t i = 0; i < 4; ++i) words.be32(4 * i, 0x1160 + i);
  std::copy(words.b.begin(), words.b.end(), want.begin() + 116);
  for (uint32_t i = 0; i < 3; ++i) PutHost32(want, 132 + 4 * i, 0x1320 + i);
  size_t pos = 1096;
  for (Row r : rows) {
    for (char16_t& c : r.text[2])
      if (c == u'@') c = 0xFFFF;
    if (r.backup >= 0x80) r.backup = u'#';  // the backup type travels as a 7-bit byte
    std::vector<uint8_t> b = ClientRow(r);
    if (want.size() < pos + b.size()) want.resize(pos + b.size(), 0);
    std::copy(b.begin(), b.end(), want.begin() + pos);  // over the previous row's NUL
    pos += GetHost32(b, 0);
  }
  ASSERT_EQ(size_t(dl), pos);
  want.resize(pos);
  Image size(4, 0);
  size.be32(0, uint32_t(dl));
  std::copy(size.b.begin(), size.b.end(), want.begin() + 34);
  EXPECT_TRUE(SameBytes(want, dst.data(), size_t(dl)));
}

}  // namespace
}  // namespace strmtest
