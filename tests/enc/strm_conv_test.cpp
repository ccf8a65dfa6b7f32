// The four conversions at their edges: refusals of the writers, versions and
// request ids of answers, statistics, error answers, room for rows, the
// server's minor version and pass-through, and streams damaged in each of the
// ways a reader must catch.
#include "strm_fixture.h"

namespace strmtest {
namespace {

std::vector<Gra> Granules(size_t n) {
  std::vector<Gra> g;
  for (size_t i = 0; i < n; ++i) g.push_back({u"E", u"TAB" + std::u16string(1, char16_t(u'A' + i % 26)), u"K"});
  return g;
}

// The client's stream of a form (asserts success).
std::vector<uint8_t> ClientStream(const std::vector<uint8_t>& form) {
  std::vector<uint8_t> s(65536, 0);
  int32_t len = 0;
  EXPECT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &len, int32_t(s.size())), 0);
  s.resize(size_t(len));
  return s;
}

// The server's answer stream of a record (asserts success).
std::vector<uint8_t> ServerStream(std::vector<uint8_t> rec) {
  std::vector<uint8_t> s(65536, 0);
  int32_t rl = int32_t(rec.size()), len = 0;
  EXPECT_EQ(EnqConvStreamToExt(rec.data(), &rl, nullptr, s.data(), &len, int32_t(s.size())), 0);
  s.resize(size_t(len));
  return s;
}

// The server's reading of a stream into a fresh record.
int ServerRead(const std::vector<uint8_t>& s, std::vector<uint8_t>* rec, int* isQuery = nullptr,
               int32_t recSize = 65536) {
  rec->assign(size_t(recSize), 0);
  int32_t sl = int32_t(s.size()), rl = 0;
  int rc = EnqConvStreamToInt(s.data(), &sl, nullptr, rec->data(), &rl, recSize, isQuery);
  if (rc == 0) rec->resize(size_t(rl));
  return rc;
}

// ---- client writer --------------------------------------------------------------------------------

struct WriterCase {
  const char* what;
  size_t granules;
  char16_t op, mode;
  std::u16string user;
  int32_t bufSize;
  int rc;
  const char* trace;
};

TEST_F(StrmTest, ClientWriterRefusesWhatCannotTravel) {
  const WriterCase cases[] = {
      {"41 granules", 41, u'1', u'1', u"OWNER", 65536, 4, "to many granules (41>40)"},
      {"40 granules", 40, u'1', u'1', u"OWNER", 65536, 0, ""},
      {"a mode other than 0 and 1", 1, u'1', u'2', u"OWNER", 65536, 4, "invalid mode (50)"},
      {"an unpaired surrogate", 1, u'1', u'1', u"OW\xDC00", 65536, 8,
       "failed to convert 'pRem->User' to 'pReqObj->User' (rc=8)"},
      {"no room for the header", 0, u'1', u'1', u"OWNER", 35, 128, "buffer to small (35<36)"},
      {"no room for the object", 0, u'1', u'1', u"OWNER", 100, 128, "buffer to small (100<108)"},
      // 0 and below: that many bytes beside the stream's own length.
      {"no room for the granule array", 2, u'1', u'1', u"OWNER", -1, 128,
       "failed to convert 'graArray' to 'pReqObj->Gra' (rc=128)"},
      {"room for exactly the stream", 2, u'1', u'1', u"OWNER", 0, 0, ""},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.what);
    FormTexts t;
    t.user = c.user;
    Image f = Form(c.op, 7, t, Granules(c.granules));
    f.be16(46, c.mode);
    int32_t size = c.bufSize > 0 ? c.bufSize : int32_t(ClientStream(f.b).size()) + c.bufSize;
    std::vector<uint8_t> s(size_t(size), 0);
    int32_t len = 0;
    EXPECT_EQ(EnqConvStreamToExtCli(f.b.data(), int32_t(f.b.size()), s.data(), &len, size), c.rc);
    if (*c.trace) {
      EXPECT_TRUE(TraceHas(c.trace)) << Trace();
    }
  }
}

TEST_F(StrmTest, ClientWriterEdgesOfTextsGranulesAndFlags) {
  // No granules: an empty granule array closes the request; a blank field
  // travels as an empty string of 13 bytes; the statistics request sets flag 2.
  FormTexts t;
  t.obj = u"";
  std::vector<uint8_t> s = ClientStream(Form(u'0', 7, t, {}).b);
  EXPECT_EQ(s[25], 2);
  uint32_t arr = GetBe32At(s, 36 + 68);
  EXPECT_EQ(GetBe32At(s, arr), 12u);
  EXPECT_EQ(GetBe32At(s, arr + 8), 0u);
  EXPECT_EQ(arr + 12, s.size());
  uint32_t obj = GetBe32At(s, 36 + 64);
  EXPECT_EQ(GetBe32At(s, obj), 13u);
  EXPECT_EQ(GetBe32At(s, obj + 8), 0u);
  // An opcode beyond 7 bits travels as '#'; other opcodes have no flags.
  s = ClientStream(Form(u'\u00c4', 7, t, {}).b);
  EXPECT_EQ(s[36 + 12], '#');
  EXPECT_EQ(s[25], 0);
  // A field is cut at its last non-blank, then at its first NUL: "AB  ", NUL,
  // "CD" travels as "AB  ".
  Image f = Form(u'1', 7, FormTexts{}, {});
  f.text(86, u"AB  ", 58);
  f.be16(86 + 8, 0);
  f.text(86 + 10, u"CD", 2);
  s = ClientStream(f.b);
  uint32_t user = GetBe32At(s, 36 + 40);
  EXPECT_EQ(GetBe32At(s, user + 8), 4u);
  EXPECT_EQ(std::string(s.begin() + user + 12, s.begin() + user + 17), std::string("AB  \0", 5));
}

// The string element of granule 0's argument in a client stream.
size_t FirstArgElement(const std::vector<uint8_t>& s) {
  uint32_t gras = GetBe32At(s, 36 + 68);
  uint32_t gra0 = GetBe32At(s, gras + 12);
  return GetBe32At(s, gra0 + 12 + 8);
}

struct FieldCase {
  const char* what;
  std::u16string field;   // the field's text, blank-filled to its width
  std::u16string travels; // what the string element carries
  int rc;
};

// Every text of a field is carried whole as UTF-8, wherever in the field's
// blocks of units its blanks, its NUL and its non-ASCII units stand, in the
// 150-unit argument and in the 58-unit owner key.
TEST_F(StrmTest, ClientWriterCarriesEveryFieldTextWhole) {
  const std::u16string a7 = u"ABCDEFG", a8 = u"ABCDEFGH";
  const std::u16string a150(150, u'x'), e150(150, u'\u00e9');
  const FieldCase cases[] = {
      {"all blanks", u"", u"", 0},
      {"one unit", u"A", u"A", 0},
      {"seven units", a7, a7, 0},
      {"eight units", a8, a8, 0},
      {"nine units", a8 + u"I", a8 + u"I", 0},
      {"seventeen units", a8 + a8 + u"Q", a8 + a8 + u"Q", 0},
      {"the whole field", a150, a150, 0},
      {"the whole owner key", std::u16string(58, u'y'), std::u16string(58, u'y'), 0},
      {"a NUL in the owner key's last unit", std::u16string(57, u'y') + std::u16string(1, 0),
       std::u16string(57, u'y'), 0},
      {"a NUL in the argument's last unit", std::u16string(149, u'x') + std::u16string(1, 0),
       std::u16string(149, u'x'), 0},
      {"blanks first", u"   A", u"   A", 0},
      {"blanks inside stay", u"AB" + std::u16string(9, u' ') + u"C", u"AB" + std::u16string(9, u' ') + u"C", 0},
      {"a NUL after a block", a8 + u"IJ" + std::u16string(1, 0) + u"XYZ", a8 + u"IJ", 0},
      {"a NUL first", std::u16string(1, 0) + a8, u"", 0},
      {"a NUL ending the first block", a7 + std::u16string(1, 0) + a8, a7, 0},
      {"two bytes first", u"\u00e9" + a8, u"\u00e9" + a8, 0},
      {"two bytes in the second block", a8 + u"\u00e9" + a8, a8 + u"\u00e9" + a8, 0},
      {"the last 7-bit unit and the first beyond", a7 + u"\u007f\u0080", a7 + u"\u007f\u0080", 0},
      {"a 7-bit low byte under a high one", u"\u0141" + a8 + u"\u0141", u"\u0141" + a8 + u"\u0141", 0},
      {"a blank's bytes the other way round", a8 + u"\u2000", a8 + u"\u2000", 0},
      {"a NUL's low byte under a high one", a7 + u"\u0100" + a8, a7 + u"\u0100" + a8, 0},
      {"a pair across two blocks", a7 + u"\U0001F600" + a8, a7 + u"\U0001F600" + a8, 0},
      {"all units of two bytes", e150, e150, 0},
      {"an unpaired surrogate", a8 + u"\xD83D" + a8, u"", 8},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    // 7-bit units on both sides of the field: only its own units travel.
    std::vector<Gra> g = {{u"E", std::u16string(30, u'n'), c.field}};
    Image f = Form(u'1', 7, FormTexts{}, g);
    f.be16(616 + 66 + 2 * 150, u'z');
    std::vector<uint8_t> s(65536, 0);
    int32_t len = 0;
    ASSERT_EQ(EnqConvStreamToExtCli(f.b.data(), int32_t(f.b.size()), s.data(), &len, int32_t(s.size())), c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(TraceHas("failed to convert 'pGra[i].Arg' to 'graObjArray[2]' (rc=8)")) << Trace();
      continue;
    }
    s.resize(size_t(len));
    std::string utf8 = lktest::A(c.travels);
    size_t arg = FirstArgElement(s);
    EXPECT_EQ(GetBe32At(s, arg), 13 + utf8.size());
    EXPECT_EQ(GetBe32At(s, arg + 8), c.travels.size());
    EXPECT_EQ(std::string(s.begin() + long(arg) + 12, s.begin() + long(arg) + 13 + long(utf8.size())),
              utf8 + std::string(1, '\0'));
    if (c.field.size() > 58) continue;
    FormTexts t;
    t.user = c.field;
    std::vector<uint8_t> u = ClientStream(Form(u'1', 7, t, {}).b);
    uint32_t user = GetBe32At(u, 36 + 40);
    EXPECT_EQ(GetBe32At(u, user + 8), c.travels.size());
    EXPECT_EQ(std::string(u.begin() + user + 12, u.begin() + user + 13 + long(utf8.size())),
              utf8 + std::string(1, '\0'));
  }
}

// A stream buffer that ends anywhere in a long argument or behind it is
// refused, and nothing is written beyond it (the buffer is exactly that size).
TEST_F(StrmTest, ClientWriterStopsAtTheEndOfItsBufferInsideAText) {
  for (const std::u16string& arg : {std::u16string(150, u'x'), std::u16string(150, u'\u00e9')}) {
    Image f = Form(u'1', 7, FormTexts{}, {{u"E", u"TAB", arg}});
    const size_t whole = ClientStream(f.b).size();
    for (size_t size = whole - 360; size < whole; ++size) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> s(size, 0);
      int32_t len = 0;
      EXPECT_EQ(EnqConvStreamToExtCli(f.b.data(), int32_t(f.b.size()), s.data(), &len, int32_t(size)), 128);
    }
  }
}

TEST_F(StrmTest, ClientWriterReadsAQueryRecordInEitherByteOrder) {
  QueryTexts t;
  std::vector<uint8_t> hbo = QueryRecord(0x77, t);
  // The same record big-endian: words reversed, texts swapped, the message
  // tag at 8 no longer equal to the client tag at 10.
  std::vector<uint8_t> net = hbo;
  auto swapWord = [&](size_t at) { std::reverse(net.begin() + at, net.begin() + at + 4); };
  auto swapText = [&](size_t at, size_t units) {
    for (size_t i = 0; i < units; ++i) std::swap(net[at + 2 * i], net[at + 2 * i + 1]);
  };
  for (size_t at = 48; at < 112; at += 4) swapWord(at);
  for (size_t at : {132, 136, 140, 456}) swapWord(at);
  swapText(8, 1);    // the message tag, now big-endian
  swapText(112, 1);  // WildcardChar
  for (auto [at, n] : {std::pair{144, 58}, {262, 58}, {380, 3}, {388, 12}, {414, 20}, {460, 58}, {578, 58},
                       {696, 3}, {704, 12}, {730, 30}, {792, 150}})
    swapText(size_t(at), size_t(n) + 1);
  std::vector<uint8_t> a = ClientStream(hbo), b = ClientStream(net);
  EXPECT_TRUE(SameBytes(a, b.data(), b.size()));
  EXPECT_TRUE(TraceHas("query type hbo")) << Trace();
  EXPECT_TRUE(TraceHas("query type net")) << Trace();
}

// ---- client reader ------------------------------------------------------------------------------

// A lock answer to Form('1', 7, {}, 2 granules) as the server writes it.
std::vector<uint8_t> LockAnswer(int16_t rc = 0, uint8_t minor = 0, uint8_t statTag = 0, bool stats = false) {
  FormTexts t;
  t.collUser = u"C-OWNER";
  Image body = Form(u'1', 7, t, Granules(2));
  body.be16(38, uint16_t(rc));
  if (stats) {
    size_t at = body.b.size();
    body.b.resize(at + 202, 0);
    for (uint32_t i = 0; i < 50; ++i) body.be32(at + 2 + 4 * i, 1000 + i);
    body.be16(54, uint32_t(at));
    body.be32(34, uint32_t(body.b.size()));
  }
  return ServerStream(ServerRecord(body.b, minor, statTag));
}

int ClientRead(const std::vector<uint8_t>& s, std::vector<uint8_t>* dst, int32_t size = 65536) {
  *dst = Form(u'1', 7, FormTexts{}, Granules(2)).b;
  dst->resize(size_t(size), 0);
  int32_t dl = 0;
  int rc = EnqConvStreamToIntCli(s.data(), int32_t(s.size()), dst->data(), &dl, size);
  if (rc == 0) dst->resize(size_t(dl));
  return rc;
}

TEST_F(StrmTest, ClientReaderTakesVersions256To258AndRefusesOthers) {
  std::vector<uint8_t> base = LockAnswer(2), first;
  ASSERT_EQ(ClientRead(base, &first), 0);
  const struct {
    uint32_t version;
    int rc;
    const char* trace;
  } cases[] = {{255, 4, "invalid version (255)"}, {256, 0, ""}, {257, 0, ""}, {258, 0, ""},
               {259, 4, "invalid version (259>258)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> s = base, dst;
    Image v(4, 0);
    v.be32(0, c.version);
    std::copy(v.b.begin(), v.b.end(), s.begin());
    ASSERT_EQ(ClientRead(s, &dst), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(dst, first);
    } else {
      EXPECT_TRUE(TraceHas(c.trace)) << Trace();
    }
  }
}

TEST_F(StrmTest, ClientReaderRefusesTheAnswerToAnotherRequest) {
  std::vector<uint8_t> s = LockAnswer(), dst;
  s[23] ^= 1;
  EXPECT_EQ(ClientRead(s, &dst), 4);
  EXPECT_TRUE(TraceHas("invalid request id (6<>7)")) << Trace();
}

TEST_F(StrmTest, StatisticsTravelBehindTheLastGranule) {
  // A statistics request: the server's record carries the tag of the request's flags.
  std::vector<uint8_t> rec;
  ASSERT_EQ(ServerRead(ClientStream(Form(u'0', 7, FormTexts{}, Granules(2)).b), &rec), 0);
  EXPECT_EQ(rec[12], 2);
  std::vector<uint8_t> s = LockAnswer(0, 0, 2, true), dst;
  EXPECT_EQ(s[25], 8);
  ASSERT_EQ(ClientRead(s, &dst), 0);
  size_t block = 616 + 2 * 368;
  EXPECT_EQ(dst.size(), block + 202);
  EXPECT_EQ(GetBe32At(dst, 34), block + 202);
  EXPECT_EQ(OrvGetBe16(&dst[54]), int(block));
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(GetBe32At(dst, block + 2 + 4 * i), 1000 + i) << i;
  // Without the tag or without a block: no statistics, offset 0.
  for (auto [tag, stats] : {std::pair{0, true}, std::pair{2, false}}) {
    s = LockAnswer(0, 0, uint8_t(tag), stats);
    EXPECT_EQ(s[25], 0);
    ASSERT_EQ(ClientRead(s, &dst), 0);
    EXPECT_EQ(OrvGetBe16(&dst[54]), 0);
    EXPECT_EQ(dst.size(), block);
  }
  // A tag the server does not know.
  FormTexts t;
  Image body = Form(u'1', 7, t, {});
  body.be16(54, 616);
  body.b.resize(616 + 202, 0);
  body.be32(34, 818);
  std::vector<uint8_t> r = ServerRecord(body.b, 0, 3);
  std::vector<uint8_t> out(4096);
  int32_t rl = int32_t(r.size()), len = 0;
  EXPECT_EQ(EnqConvStreamToExt(r.data(), &rl, nullptr, out.data(), &len, 4096), 4);
  EXPECT_TRUE(TraceHas("invalid statistic tag (3)")) << Trace();
}

TEST_F(StrmTest, GranuleCountStandsInTheWordOfTheOutcome) {
  std::vector<uint8_t> ok = LockAnswer(0), coll = LockAnswer(1);
  EXPECT_EQ(GetBe32At(ok, 36 + 60), 0u);
  EXPECT_EQ(GetBe32At(ok, 36 + 64), 2u);
  EXPECT_EQ(GetBe32At(coll, 36 + 60), 2u);
  EXPECT_EQ(GetBe32At(coll, 36 + 64), 0u);
  // A negative return code travels sign-extended.
  std::vector<uint8_t> neg = LockAnswer(-3), dst;
  EXPECT_EQ(GetBe32At(neg, 36 + 12), 0xFFFFFFFDu);
  ASSERT_EQ(ClientRead(neg, &dst), 0);
  EXPECT_EQ(OrvGetBe16(&dst[38]), 0xFFFD);
}

// An error body of the server record: request id, code, text.
std::vector<uint8_t> ErrorRecord(uint32_t reqId, int32_t code, const std::u16string& text) {
  Image h(28 + 2 * text.size() + 2, 0);
  h.be32(0, 0x00010000);
  h.be32(4, uint32_t(h.b.size()));
  h.bytes(8, {0, 2, 3, 1, 0});
  PutHost32(h.b, 20, reqId);
  PutHost32(h.b, 24, uint32_t(code));
  memcpy(h.b.data() + 28, text.data(), 2 * text.size());
  return h.b;
}

TEST_F(StrmTest, ErrorAnswerReturnsTheServersCodeAndLeavesTheRequest) {
  std::vector<uint8_t> s = ServerStream(ErrorRecord(7, 8, u"table overflow   ")), dst;
  EXPECT_EQ(s[24], 5);
  ASSERT_EQ(ClientRead(s, &dst), 8);
  EXPECT_TRUE(TraceHas("server error detected: 8-'table overflow'")) << Trace();
  std::vector<uint8_t> want = Form(u'1', 7, FormTexts{}, Granules(2)).b;
  for (size_t at : {8, 12}) PutHost16(want, at, u'Z');
  for (size_t at : {16, 24}) PutHost32(want, at, 0x12342345);
  EXPECT_TRUE(SameBytes(want, dst.data(), want.size()));
  // An error answer of code 0 must not read as success.
  EXPECT_EQ(ClientRead(ServerStream(ErrorRecord(7, 0, u"?")), &dst), 8);
  // The text must end inside the record.
  std::vector<uint8_t> r = ErrorRecord(7, 8, u"abc");
  r.resize(r.size() - 2);
  Image size(4, 0);
  size.be32(0, uint32_t(r.size()));
  std::copy(size.b.begin(), size.b.end(), r.begin() + 4);
  std::vector<uint8_t> out(4096);
  int32_t rl = int32_t(r.size()), len = 0;
  EXPECT_EQ(EnqConvStreamToExt(r.data(), &rl, nullptr, out.data(), &len, 4096), 4);
}

// The body of a query answer to QueryRecord(9, t) with one row.
std::vector<uint8_t> OneRowAnswer(const QueryTexts& t, const Row& row) {
  std::vector<uint8_t> body = QueryRecord(9, t);
  PutHost32(body, 92, 1096);
  PutHost32(body, 100, 1);
  std::vector<uint8_t> b = ServerRow(row);
  body.insert(body.end(), b.begin(), b.end());
  return body;
}

TEST_F(StrmTest, RowTextNeedsRoomForItsNul) {
  Row row = {{u"TAB", u"E", u"ARG", u"O", u"U", u"OB", u"1", u"N", u"T"}, 1, 0, u'B'};
  QueryTexts t;
  std::vector<uint8_t> s = ServerStream(ServerRecord(OneRowAnswer(t, row), 0));
  // Fourteen units of text from 1096 + 158: the last one, T, ends at 1282 and
  // its NUL needs the bytes up to 1284.
  for (auto [size, rc] : {std::pair{1282, 128}, std::pair{1283, 128}, std::pair{1284, 0}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> dst = QueryRecord(9, t, size_t(size));
    int32_t dl = 0;
    EXPECT_EQ(EnqConvStreamToIntCli(s.data(), int32_t(s.size()), dst.data(), &dl, size), rc);
  }
}

// ---- server reader and writer ----------------------------------------------------------------------

TEST_F(StrmTest, ServerAnswersWithTheNegotiatedMinorVersion) {
  std::vector<uint8_t> req = ClientStream(Form(u'1', 7, FormTexts{}, Granules(1)).b);
  const struct {
    uint32_t version, answer, objLen;
  } cases[] = {{256, 256, 72}, {257, 257, 72}, {258, 258, 76}, {259, 258, 76}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> s = req, rec;
    Image v(4, 0);
    v.be32(0, c.version);
    std::copy(v.b.begin(), v.b.end(), s.begin());
    ASSERT_EQ(ServerRead(s, &rec), 0);
    std::vector<uint8_t> a = ServerStream(rec);
    EXPECT_EQ(GetBe32At(a, 0), c.answer);
    EXPECT_EQ(GetBe32At(a, 36), c.objLen);
  }
  EXPECT_TRUE(TraceHas("client version 3; reduce to own (2)")) << Trace();
  // A version-2 answer carries the transaction code; the client does not read it.
  std::vector<uint8_t> rec, dst;
  ASSERT_EQ(ServerRead(req, &rec), 0);
  rec[8] = 2;
  std::vector<uint8_t> a = ServerStream(rec);
  uint32_t tcode = GetBe32At(a, 36 + 72);
  EXPECT_EQ(std::string(a.begin() + tcode + 12, a.begin() + tcode + 16), "TX01");
  dst = Form(u'1', 7, FormTexts{}, Granules(1)).b;
  dst.resize(4096);
  int32_t dl = 0;
  EXPECT_EQ(EnqConvStreamToIntCli(a.data(), int32_t(a.size()), dst.data(), &dl, 4096), 0);
}

TEST_F(StrmTest, ServerPassesAnUnconvertedFormThrough) {
  std::vector<uint8_t> rec(4096, 0xEE);
  for (char16_t op : {u'1', u'Q'}) {
    std::vector<uint8_t> form = Form(op, 7, FormTexts{}, {}).b;
    int32_t sl = int32_t(form.size()), rl = -1;
    int isQuery = -1;
    ASSERT_EQ(EnqConvStreamToInt(form.data(), &sl, nullptr, rec.data(), &rl, 4096, &isQuery), 0);
    EXPECT_EQ(rl, 0);
    EXPECT_EQ(isQuery, op == u'Q');
  }
  EXPECT_EQ(rec[0], 0xEE);
  // A form too short to hold its opcode is refused.
  std::vector<uint8_t> shortForm(41, 0);
  int32_t sl = 41, rl = -1;
  EXPECT_EQ(EnqConvStreamToInt(shortForm.data(), &sl, nullptr, rec.data(), &rl, 4096, nullptr), 4);
  // A record below the server record's version writes nothing.
  std::vector<uint8_t> out(64, 0xEE);
  int32_t len = -1;
  sl = int32_t(shortForm.size());
  EXPECT_EQ(EnqConvStreamToExt(shortForm.data(), &sl, nullptr, out.data(), &len, 64), 0);
  EXPECT_EQ(len, 0);
}

// A request stream of n granules, written here element by element.
std::vector<uint8_t> RequestOfGranules(size_t n) {
  Expect e;
  e.header(256, 1, 7, 1, 0);
  size_t o = e.object(72, 16, 1);
  e.set(o + 12, '1');
  e.be32(o + 20, 1);
  e.be32(o + 24, e.str(u"@"));
  for (int i = 0; i < 7; ++i) e.be32(o + 40 + 4 * i, e.str(u"X"));
  std::vector<size_t> gras;
  for (size_t i = 0; i < n; ++i) {
    size_t m = e.str(u"E"), a = e.str(u"N"), b = e.str(u"A");
    gras.push_back(e.arr({m, a, b}));
  }
  e.be32(o + 68, e.arr(gras));
  e.finish();
  std::vector<uint8_t> s = e.b;
  s.resize(e.end, 0);
  return s;
}

TEST_F(StrmTest, ServerTakesMoreThan40GranulesButDoesNotAnswerThem) {
  std::vector<uint8_t> rec;
  ASSERT_EQ(ServerRead(RequestOfGranules(45), &rec), 0);
  EXPECT_EQ(rec.size(), 20u + 616 + 45 * 368);
  EXPECT_EQ(OrvGetBe16(&rec[20 + 52]), 45);
  // ... when the record has room for them.
  EXPECT_EQ(ServerRead(RequestOfGranules(45), &rec, nullptr, 20 + 616 + 44 * 368), 128);
  ASSERT_EQ(ServerRead(RequestOfGranules(45), &rec), 0);
  std::vector<uint8_t> out(65536);
  int32_t rl = int32_t(rec.size()), len = 0;
  EXPECT_EQ(EnqConvStreamToExt(rec.data(), &rl, nullptr, out.data(), &len, 65536), 4);
  EXPECT_TRUE(TraceHas("EnqConvStreamToExt: to many granules (45>40)")) << Trace();
}

// The server reader stores every text as the client's record held it: each
// unit in the record's order (big-endian in a lock request, host order in a
// query), blanks up to the field's width, a NUL behind. 7-bit texts of every
// length around a block of eight, other characters at the start, inside and
// behind the first block, pairs, inner blanks and texts that fill their field.
TEST_F(StrmTest, ServerReaderStoresTextsAsTheClientsRecordHeldThem) {
  const std::u16string kTexts[] = {
      u"",           u"A",           u"ABCDEFG",        u"ABCDEFGH",       u"ABCDEFGHI",
      u"ABCDEFGHIJKLMNOP",           u"ABCDEFGHIJKLMNOPQ",                 u"\u00c4BCDEFGHIJ",
      u"ABC\u00c4EFGHIJ",            u"ABCDEFGHIJ\u00c4L",                 u"ABCDEFGHIJKLMNO\u4e2d",
      u"AB\U0001F600CDEFGHIJK",      u"A B  C\x7f",     std::u16string(150, u'z'),
      std::u16string(149, u'z') + u"\u00e9",
  };
  struct Field {
    size_t at, width;
  };
  const Field kLockFields[] = {{86, 58}, {504, 20}, {546, 16}, {616 + 4, 30}, {616 + 66, 150}};
  const Field kQueryFields[] = {{144, 58}, {460, 58}, {730, 30}, {792, 150}};
  for (const std::u16string& x : kTexts) {
    SCOPED_TRACE(lktest::A(x));
    FormTexts t;
    t.user = x.substr(0, 58);
    t.tcode = x.substr(0, 20);
    t.obj = x.substr(0, 16);
    Image f = Form(u'1', 7, t, {{u"E", x.substr(0, 30), x}});
    std::vector<uint8_t> rec;
    ASSERT_EQ(ServerRead(ClientStream(f.b), &rec), 0);
    for (const Field& d : kLockFields) {
      SCOPED_TRACE(d.at);
      std::vector<uint8_t> want(f.b.begin() + ptrdiff_t(d.at), f.b.begin() + ptrdiff_t(d.at + 2 * d.width + 2));
      EXPECT_TRUE(SameBytes(want, rec.data() + 20 + d.at, want.size()));
    }
    QueryTexts q;
    q.myUser = q.user = x.substr(0, 58);
    q.name = x.substr(0, 30);
    q.arg = x;
    std::vector<uint8_t> qr = QueryRecord(9, q);
    ASSERT_EQ(ServerRead(ClientStream(qr), &rec), 0);
    for (const Field& d : kQueryFields) {
      SCOPED_TRACE(d.at);
      std::vector<uint8_t> want(qr.begin() + ptrdiff_t(d.at), qr.begin() + ptrdiff_t(d.at + 2 * d.width + 2));
      EXPECT_TRUE(SameBytes(want, rec.data() + 20 + d.at, want.size()));
    }
  }
}

// A text longer than its field is refused (128), never cut or stored beyond
// the field: a member of one unit pointed at a longer string.
TEST_F(StrmTest, ServerReaderRefusesATextLongerThanItsField) {
  FormTexts t;
  const std::u16string kObjs[] = {u"EO", u"EOBJECTNAME12345", u"E\u00c4"};
  for (const std::u16string& obj : kObjs) {
    SCOPED_TRACE(lktest::A(obj));
    t.obj = obj;
    std::vector<uint8_t> s = ClientStream(Form(u'1', 7, t, {{u"E", obj, u"K"}}).b);
    uint32_t objText = GetBe32At(s, 36 + 64);
    uint32_t gras = GetBe32At(s, 36 + 68), gra0 = GetBe32At(s, gras + 12);
    struct {
      const char* what;
      size_t at;
    } kOneUnit[] = {{"user type", 36 + 48}, {"granule mode", gra0 + 12}};
    for (const auto& m : kOneUnit) {
      SCOPED_TRACE(m.what);
      std::vector<uint8_t> bad = s, rec;
      lktest::PutBe32At(bad, m.at, objText);
      EXPECT_EQ(ServerRead(bad, &rec), 128);
    }
  }
}

// A string's text ends at its NUL, whatever unit count its header gives.
TEST_F(StrmTest, ServerReaderTakesATextUpToItsNulWhateverItsUnitCount) {
  FormTexts t;
  t.obj = u"EOBJ";
  const std::vector<uint8_t> s = ClientStream(Form(u'1', 7, t, {}).b);
  const uint32_t objText = GetBe32At(s, 36 + 64);
  struct {
    uint32_t units;
    int nulAt;  // a NUL put into the text there (-1: none)
    std::u16string want;
  } kCases[] = {{4, -1, u"EOBJ"}, {0, -1, u"EOBJ"}, {3, -1, u"EOBJ"}, {5, -1, u"EOBJ"},
                {1000, -1, u"EOBJ"}, {4, 2, u"EO"}, {2, 2, u"EO"}, {1, 0, u""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.units << " units, NUL at " << c.nulAt);
    std::vector<uint8_t> bad = s, rec;
    lktest::PutBe32At(bad, objText + 8, c.units);
    if (c.nulAt >= 0) bad.at(objText + 12 + size_t(c.nulAt)) = 0;
    ASSERT_EQ(ServerRead(bad, &rec), 0);
    Image want(2 * 16 + 2, 0);
    want.text(0, c.want, 16);
    EXPECT_TRUE(SameBytes(want.b, rec.data() + 20 + 546, want.b.size()));
  }
}

// ---- damaged streams ----------------------------------------------------------------------------------

struct Damage {
  const char* what;
  size_t at;       // where the damage goes (0xFFFF: the last bytes)
  uint32_t value;  // a big-endian word written there
  int width;       // 1 or 4 bytes, or 0: cut the stream to `at` bytes (size adjusted)
};

// Applies a damage; the stream's size field follows a cut.
std::vector<uint8_t> Damaged(std::vector<uint8_t> s, const Damage& d) {
  if (d.width == 0) {
    s.resize(d.at);
    if (s.size() >= 8) {
      Image v(4, 0);
      v.be32(0, uint32_t(s.size()));
      std::copy(v.b.begin(), v.b.end(), s.begin() + 4);
    }
    return s;
  }
  if (d.width == 1) {
    s.at(d.at) = uint8_t(d.value);
    return s;
  }
  for (int i = 0; i < 4; ++i) s.at(d.at + i) = uint8_t(d.value >> (24 - 8 * i));
  return s;
}

// Both readers refuse every damaged stream with 4, reading nothing outside it
// (the stream lies in a heap block of exactly its size).
TEST_F(StrmTest, DamagedStreamsAreRefusedBeforeAnythingOutsideThemIsRead) {
  std::vector<uint8_t> answer = LockAnswer(1);
  std::vector<uint8_t> request = ClientStream(Form(u'1', 7, FormTexts{}, Granules(2)).b);
  uint32_t user = GetBe32At(request, 36 + 40), gras = GetBe32At(request, 36 + 68);
  uint32_t aGras = GetBe32At(answer, 36 + 68), aColl = GetBe32At(answer, 36 + 44);
  uint32_t gra0 = GetBe32At(request, gras + 12);
  const Damage toRequest[] = {
      {"size differs from the length", 4, 9999, 4},
      {"eye-catcher", 9, 'N', 1},
      {"a response given to the server", 18, 2, 1},
      {"unknown tag", 24, 9, 1},
      {"shorter than a header", 20, 0, 0},
      {"main object not aligned", 28, 38, 4},
      {"main object inside the header", 28, 0, 4},
      {"main object beyond the stream", 28, 1u << 30, 4},
      {"main object of another type", 36 + 4, 17, 1},
      {"object longer than the stream", 36, 1u << 20, 4},
      {"object shorter than its fields", 36, 40, 4},
      {"mode 2", 36 + 20, 2, 4},
      {"string offset beyond the stream", 36 + 40, 1u << 30, 4},
      {"string without its NUL", user + 12 + 7, 'x', 1},  // OWNER-A and its NUL
      {"string of subtype 2", user + 5, 2, 1},
      {"string where an array belongs", 36 + 68, user, 4},
      {"granule array counts more members than it holds", gras + 8, 3, 4},
      {"granule array counts a huge number", gras + 8, 0x3FFFFFFF, 4},
      {"granule of two members", gra0 + 8, 2, 4},
      {"granule member outside the stream", gra0 + 12, 0x7FFFFFFC, 4},
      {"cut inside the granule array", gras + 16, 0, 0},
  };
  for (const Damage& d : toRequest) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> s = Damaged(request, d), rec;
    EXPECT_EQ(ServerRead(s, &rec), 4);
  }
  const Damage toAnswer[] = {
      {"size differs from the length", 4, 9999, 4},
      {"a request given to the client", 18, 1, 1},
      {"unknown tag", 24, 1, 1},
      {"main object of another type", 36 + 4, 16, 1},
      {"response version 3", 36 + 8, 3, 4},
      {"object shorter than its fields", 36, 60, 4},
      {"collision string not aligned", 36 + 44, aColl + 2, 4},
      {"collision string length beyond the stream", aColl, 1u << 24, 4},
      {"granule array of another type", aGras + 4, 3, 1},
      {"granule array counts more members than it holds", aGras + 8, 3, 4},
      {"statistics announced but absent", 25, 8, 1},
      {"cut before the granule array ends", aGras + 12, 0, 0},
  };
  for (const Damage& d : toAnswer) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> s = Damaged(answer, d), dst;
    EXPECT_EQ(ClientRead(s, &dst), 4);
  }
}

TEST_F(StrmTest, DamagedRowsAreRefused) {
  Row row = {{u"TAB", u"E", u"ARG", u"O", u"U", u"OB", u"1", u"N", u"T"}, 1, 0, u'B'};
  QueryTexts t;
  std::vector<uint8_t> s = ServerStream(ServerRecord(OneRowAnswer(t, row), 0));
  uint32_t rows = GetBe32At(s, 36 + 68), row0 = GetBe32At(s, rows + 12);
  uint32_t name = GetBe32At(s, row0 + 12 + 12);
  const Damage cases[] = {
      {"rows of another type", rows + 4, 3, 1},
      {"a row of another type", row0 + 4, 3, 1},
      {"a row of two members", row0 + 8, 2, 4},
      {"a row of thirteen members", row0 + 8, 13, 4},
      {"a text longer than its count", name + 8, 2, 4},
      {"Use not a word", row0 + 12, name, 4},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> x = Damaged(s, d);
    std::vector<uint8_t> dst = QueryRecord(9, t, 8192);
    int32_t dl = 0;
    int rc = EnqConvStreamToIntCli(x.data(), int32_t(x.size()), dst.data(), &dl, 8192);
    EXPECT_TRUE(rc == 4 || rc == 128) << rc;
  }
  // A text longer than its field's maximum (a name of 31 units).
  row.text[0].assign(31, u'N');
  // The server's own record refuses it first.
  std::vector<uint8_t> body2 = OneRowAnswer(t, row);
  PutHost32(body2, 1096 + 12, 62);  // the name's descriptor: 31 units
  std::vector<uint8_t> rec = ServerRecord(body2, 0);
  std::vector<uint8_t> out(8192);
  int32_t rl = int32_t(rec.size()), len = 0;
  EXPECT_EQ(EnqConvStreamToExt(rec.data(), &rl, nullptr, out.data(), &len, 8192), 4);
}

}  // namespace
}  // namespace strmtest
