// Random requests and answers through the whole road: client writer, server
// reader, the server's answer put into its record, server writer, client
// reader. What arrives equals what was sent, apart from what does not travel:
// the enqueue id, request order, return code and collision fields of a
// request; Rtc and the Rows fields of a query; the collision transaction code
// of a version-2 answer. The four server words of a query answer arrive
// big-endian, and every '@' of a row's argument arrives as U+FFFF.
#include <functional>
#include <random>

#include "strm_fixture.h"

namespace strmtest {
namespace {

struct Rng {
  std::mt19937 g{20261212};
  uint32_t operator()(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(g); }
  uint32_t word() { return g(); }

  // Up to n units of mixed text: ASCII, Latin-1, CJK, pairs of surrogates,
  // the at sign, U+FFFF when asked for, inner and trailing blanks; no NUL.
  std::u16string text(size_t n, bool ffff = false) {
    std::u16string s;
    size_t len = (*this)(uint32_t(n + 1));
    while (s.size() < len) {
      switch ((*this)(8)) {
        case 0: s += char16_t(0xC0 + (*this)(0x40)); break;
        case 1: s += char16_t(0x4E00 + (*this)(0x5000)); break;
        case 2:
          if (s.size() + 2 <= len) s += u"\U0001F600";
          break;
        case 3: s += ffff ? char16_t(0xFFFF) : u'@'; break;
        case 4: s += u' '; break;
        default: s += char16_t(0x21 + (*this)(0x5E)); break;
      }
    }
    return s;
  }
};

int32_t Write(std::vector<uint8_t>& src, std::vector<uint8_t>* strm) {
  strm->assign(65536, 0);
  int32_t len = 0;
  int rc = EnqConvStreamToExtCli(src.data(), int32_t(src.size()), strm->data(), &len, 65536);
  EXPECT_EQ(rc, 0);
  strm->resize(size_t(len));
  return rc;
}

void FixSizes(std::vector<uint8_t>& rec) {
  Image s(8, 0);
  s.be32(0, uint32_t(rec.size()));
  s.be32(4, uint32_t(rec.size() - 20));
  std::copy(s.b.begin(), s.b.begin() + 4, rec.begin() + 4);
  std::copy(s.b.begin() + 4, s.b.end(), rec.begin() + 20 + 34);
}

// Server reader, answer, server writer, client reader: the client's destination.
int Road(const std::vector<uint8_t>& strm, const std::vector<uint8_t>& request, std::vector<uint8_t>* rec,
         const std::function<void(std::vector<uint8_t>&)>& answer, std::vector<uint8_t>* dst) {
  rec->assign(65536, 0);
  int32_t sl = int32_t(strm.size()), rl = 0;
  int rc = EnqConvStreamToInt(strm.data(), &sl, nullptr, rec->data(), &rl, 65536, nullptr);
  if (rc != 0) return rc;
  rec->resize(size_t(rl));
  std::vector<uint8_t> r = *rec;
  answer(r);
  FixSizes(r);
  std::vector<uint8_t> back(65536, 0);
  rl = int32_t(r.size());
  int32_t len = 0;
  rc = EnqConvStreamToExt(r.data(), &rl, nullptr, back.data(), &len, 65536);
  if (rc != 0) return rc;
  back.resize(size_t(len));
  *dst = request;
  dst->resize(65536, 0);
  int32_t dl = 0;
  rc = EnqConvStreamToIntCli(back.data(), len, dst->data(), &dl, 65536);
  if (rc == 0) dst->resize(size_t(dl));
  return rc;
}

TEST_F(StrmTest, RandomLockRequestsAndAnswersSurviveTheRoad) {
  Rng rng;
  const char16_t ops[] = u"123PR50NGJ";
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    FormTexts t{rng.text(58), rng.text(58), rng.text(1), rng.text(3), rng.text(12), rng.text(20), rng.text(16),
                rng.text(58), rng.text(12), rng.text(16)};
    std::vector<Gra> gras(rng(41));
    for (Gra& g : gras) g = {rng.text(1), rng.text(30), rng.text(150, rng(2) == 0)};
    char16_t op = ops[rng(10)];
    char16_t wildcard = char16_t(0x21 + rng(0x5E));
    uint32_t id = rng.word();
    Image req = Form(op, id, t, gras, wildcard);
    req.be16(38, rng(5));
    req.be16(46, rng(2) ? u'1' : u'0');
    req.be32(42, rng.word());
    for (size_t at = 58; at < 86; at += 4) req.be32(at, rng.word());
    req.be16(614, rng(3));
    std::vector<uint8_t> strm;
    ASSERT_EQ(Write(req.b, &strm), 0);

    // The server's record: the request as it travelled.
    FormTexts noColl = t;
    noColl.collUser = noColl.collUname = noColl.collObj = u"";
    Image srv = Form(op, id, noColl, gras, wildcard);
    std::copy(req.b.begin() + 42, req.b.begin() + 48, srv.b.begin() + 42);  // operand, mode
    std::copy(req.b.begin() + 74, req.b.begin() + 86, srv.b.begin() + 74);  // stamp
    for (size_t at = 58; at < 74; ++at) srv.b[at] = 0;
    for (size_t at : {8, 10, 12}) PutHost16(srv.b, at, u'Z');
    for (size_t at : {16, 20, 24}) PutHost32(srv.b, at, 0x12342345);

    // The answer: outcome, ids and stamp, collision fields, statistics for '0'.
    int16_t rc = int16_t(std::vector<int>{0, 1, 2, 4, 8, 64, -2}[rng(7)]);
    FormTexts coll{u"", u"", u"", u"", u"", u"", u"", rng.text(58), rng.text(12), rng.text(16)};
    Image ans(0, 0);
    ans.b.resize(86);
    for (size_t at = 58; at < 86; at += 4) ans.be32(at, rng.word());
    uint32_t own = rng(100);
    uint8_t minor = uint8_t(rng(3));
    std::vector<uint8_t> block(202);
    for (uint8_t& b : block) b = uint8_t(rng(256));
    // The answer's fields in a form (the server's record, the client's request).
    auto putAnswer = [&](Image& f) {
      f.be16(38, uint16_t(rc));
      std::copy(ans.b.begin() + 58, ans.b.end(), f.b.begin() + 58);
      f.text(326, coll.collUser, 58);
      f.text(478, coll.collUname, 12);
      f.text(580, coll.collObj, 16);
      f.be16(614, own);
    };
    auto answer = [&](std::vector<uint8_t>& r) {
      r[8] = minor;
      Image body(0, 0);
      body.b.assign(r.begin() + 20, r.end());
      putAnswer(body);
      if (op == u'0') {
        body.be16(54, uint32_t(body.b.size()));
        body.b.insert(body.b.end(), block.begin(), block.end());
      }
      r.resize(20);
      r.insert(r.end(), body.b.begin(), body.b.end());
    };
    std::vector<uint8_t> rec, dst;
    ASSERT_EQ(Road(strm, req.b, &rec, answer, &dst), 0);
    EXPECT_TRUE(SameBytes(ServerRecord(srv.b, rec[8], op == u'0' ? 2 : 0), rec.data(), rec.size()));

    // What the client holds: its request with the answer's fields.
    Image want(0, 0);
    want.b = req.b;
    for (size_t at : {8, 12}) PutHost16(want.b, at, u'Z');
    for (size_t at : {16, 24}) PutHost32(want.b, at, 0x12342345);
    putAnswer(want);
    if (op == u'0') {
      want.be16(54, uint32_t(want.b.size()));
      std::vector<uint8_t> b = block;
      b[0] = b[1] = 0;  // not written
      want.b.insert(want.b.end(), b.begin(), b.end());
    }
    want.be32(34, uint32_t(want.b.size()));
    EXPECT_TRUE(SameBytes(want.b, dst.data(), dst.size()));
  }
}

TEST_F(StrmTest, RandomQueriesAndAnswersSurviveTheRoad) {
  Rng rng;
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    QueryTexts t{rng.text(58), rng.text(58), rng.text(3), rng.text(12), rng.text(20), rng.text(58),
                 rng.text(58), rng.text(3),  rng.text(12), rng.text(30), rng.text(150)};
    uint32_t id = rng.word();
    std::vector<uint8_t> q = QueryRecord(id, t);
    for (size_t at : {52, 56, 64, 68, 72, 76, 80, 84, 88, 132, 136, 140, 456}) PutHost32(q, at, rng.word());
    for (size_t at : {60, 92, 96, 100, 104, 108, 116, 120, 124, 128}) PutHost32(q, at, rng.word());
    PutHost16(q, 112, char16_t(0x21 + rng(0x5E)));
    std::vector<uint8_t> strm;
    ASSERT_EQ(Write(q, &strm), 0);

    std::vector<uint8_t> srv = q;
    for (size_t at : {60, 92, 96, 100, 104, 108, 116, 120, 124, 128}) PutHost32(srv, at, 0);

    std::vector<Row> rows(rng(20));
    for (Row& r : rows) {
      for (int k = 0; k < 9; ++k) r.text[k] = rng.text(kRowWidth[k], k == 2 && rng(2) == 0);
      r.use = rng.word(), r.useVB = rng.word(), r.backup = char16_t(0x20 + rng(0x5F));
    }
    uint32_t words[16];
    for (uint32_t& w : words) w = rng.word();
    uint8_t minor = uint8_t(rng(3));
    auto answer = [&](std::vector<uint8_t>& r) {
      r[8] = minor;
      std::vector<uint8_t> body(r.begin() + 20, r.end());
      size_t k = 0;
      for (size_t at : {60, 64, 68, 72, 76, 96, 108, 116, 120, 124, 128, 132, 136, 140}) PutHost32(body, at, words[k++]);
      PutHost32(body, 92, 1096);
      PutHost32(body, 100, uint32_t(rows.size()));
      for (const Row& row : rows) {
        std::vector<uint8_t> b = ServerRow(row);
        body.insert(body.end(), b.begin(), b.end());
      }
      r.resize(20);
      r.insert(r.end(), body.begin(), body.end());
    };
    std::vector<uint8_t> rec, dst;
    ASSERT_EQ(Road(strm, q, &rec, answer, &dst), 0);
    EXPECT_TRUE(SameBytes(ServerRecord(srv, rec[8]), rec.data(), rec.size()));

    std::vector<uint8_t> want = q;
    PutHost32(want, 52, 3);
    PutHost32(want, 56, 0);
    size_t k = 0;
    for (size_t at : {60, 64, 68, 72, 76, 96, 108}) PutHost32(want, at, words[k++]);
    Image be(16, 0);  // the four server words arrive as the server wrote them: big-endian
    for (int i = 0; i < 4; ++i) be.be32(4 * size_t(i), words[k++]);
    std::copy(be.b.begin(), be.b.end(), want.begin() + 116);
    for (size_t at : {132, 136, 140}) PutHost32(want, at, words[k++]);
    PutHost32(want, 92, 1096);
    PutHost32(want, 100, uint32_t(rows.size()));
    PutHost32(want, 104, 0);
    size_t pos = 1096;
    for (Row r : rows) {
      for (char16_t& c : r.text[2])
        if (c == u'@') c = 0xFFFF;
      std::vector<uint8_t> b = ClientRow(r);
      if (want.size() < pos + b.size()) want.resize(pos + b.size(), 0);
      std::copy(b.begin(), b.end(), want.begin() + pos);
      pos += GetHost32(b, 0);
    }
    want.resize(pos);
    Image size(4, 0);
    size.be32(0, uint32_t(pos));
    std::copy(size.b.begin(), size.b.end(), want.begin() + 34);
    EXPECT_TRUE(SameBytes(want, dst.data(), dst.size()));
  }
}

}  // namespace
}  // namespace strmtest
