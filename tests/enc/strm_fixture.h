// Helpers of the object-stream tests: external forms, query records and
// server records written byte by byte from their layouts, an expected stream
// written element by element (with a mask of the bytes the format fixes), a
// small UTF-8 encoder of the tests' own, and a fixture with a trace file.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "enc/enc.h"
#include "enq/enq.h"
#include "enq/enq_fixture.h"
#include "enq/extform_fixture.h"
#include "support/text16.h"
#include "support/wire_bytes.h"

namespace strmtest {

using exttest::Image;
using lktest::FieldText;

// Host-order words and units into a byte image.
inline void PutHost32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b.at(at + 3) - 3, &v, 4); }
inline uint32_t GetHost32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b.at(at + 3) - 3, 4);
  return v;
}
inline void PutHost16(std::vector<uint8_t>& b, size_t at, char16_t v) { memcpy(&b.at(at + 1) - 1, &v, 2); }
// n units of s (blank-padded) and a NUL, in host order.
inline void PutHostText(std::vector<uint8_t>& b, size_t at, const std::u16string& s, size_t n) {
  std::u16string f = FieldText(s, n);
  for (size_t i = 0; i < n; ++i) PutHost16(b, at + 2 * i, f[i]);
  PutHost16(b, at + 2 * n, 0);
}
using lktest::GetBe32At;

// One granule of a form.
struct Gra {
  std::u16string mode, name, arg;
};

// The text fields of an external form (owner, answer and collision fields).
struct FormTexts {
  std::u16string user = u"OWNER-A", usvb = u"UPD-B", ustp = u"2", client = u"100", uname = u"MILLER",
                 tcode = u"TX01", obj = u"EOBJ", collUser, collUname, collObj;
};

// An external form of the client, written from its layout: big-endian words,
// big-endian text units each followed by a NUL unit; unused bytes zero.
inline Image Form(char16_t op, uint32_t reqId, const FormTexts& t, const std::vector<Gra>& gras,
                  char16_t wildcard = u'@') {
  Image f(616 + 368 * gras.size(), 0);
  f.be32(0, 1);
  f.be32(4, 15540);
  f.be32(30, reqId);
  f.be32(34, uint32_t(f.b.size()));
  f.be16(40, op);
  f.be32(42, 0x01020304);
  f.be16(46, u'1');
  f.be16(48, 616);
  f.be16(50, uint32_t(gras.size()));
  f.be16(52, uint32_t(gras.size()));
  f.be16(56, wildcard);
  for (uint32_t i = 0; i < 4; ++i) f.be32(58 + 4 * i, 0xE0000000 + i);  // enqueue id, request order
  f.be32(74, 11), f.be32(78, 12), f.be32(82, 13);                          // stamp
  struct {
    size_t at, n;
    const std::u16string* s;
  } fields[] = {{86, 58, &t.user},   {204, 58, &t.usvb},   {322, 1, &t.ustp},       {326, 58, &t.collUser},
                {444, 3, &t.client}, {452, 12, &t.uname},  {478, 12, &t.collUname}, {504, 20, &t.tcode},
                {546, 16, &t.obj},   {580, 16, &t.collObj}};
  for (auto& x : fields) f.text(x.at, *x.s, x.n);
  for (size_t i = 0; i < gras.size(); ++i) {
    size_t g = 616 + 368 * i;
    f.text(g, gras[i].mode, 1);
    f.text(g + 4, gras[i].name, 30);
    f.text(g + 66, gras[i].arg, 150);
  }
  return f;
}

// The text fields of a query request record.
struct QueryTexts {
  std::u16string myUser = u"ME-OWNER", myUsvb = u"ME-UPD", myClient = u"001", myUname = u"HUBER", myTcode = u"LK12",
                 user = u"?", usvb = u"??", client = u"200", uname = u"KLEIN", name = u"TABLE_Q",
                 arg = u"K\u00c4Y*";
};
// A query request record in host order (tags at 8 and 10 equal), as the
// client's listing writes it once it knows the server shares its order.
inline std::vector<uint8_t> QueryRecord(uint32_t reqId, const QueryTexts& t, size_t size = 1096) {
  Image h(size, 0);
  h.be32(0, 1);
  h.be32(4, 15540);
  h.be32(30, reqId);
  h.be32(34, 1096);
  h.be16(40, u'Q');
  h.be16(46, u'1');
  std::vector<uint8_t>& b = h.b;
  for (size_t at : {8, 10, 12}) PutHost16(b, at, u'Z');
  for (size_t at : {16, 20, 24}) PutHost32(b, at, 0x12342345);
  PutHost32(b, 48, 1);             // Version
  PutHost32(b, 52, 1);             // Op
  PutHost32(b, 56, 7);             // Subop
  PutHost32(b, 64, 0x51);          // SrvHd1
  for (uint32_t i = 0; i < 3; ++i) PutHost32(b, 68 + 4 * i, 0x520 + i);   // SrvHd2
  for (uint32_t i = 0; i < 3; ++i) PutHost32(b, 80 + 4 * i, 0xC10 + i);   // ClientId
  PutHost32(b, 456, 0x7FFFFFFF);   // MaxSelectRows
  for (uint32_t i = 0; i < 3; ++i) PutHost32(b, 132 + 4 * i, 0xABC0 + i);  // continuation words
  PutHost16(b, 112, u'@');         // WildcardChar
  PutHostText(b, 144, t.myUser, 58);
  PutHostText(b, 262, t.myUsvb, 58);
  PutHostText(b, 380, t.myClient, 3);
  PutHostText(b, 388, t.myUname, 12);
  PutHostText(b, 414, t.myTcode, 20);
  PutHostText(b, 460, t.user, 58);
  PutHostText(b, 578, t.usvb, 58);
  PutHostText(b, 696, t.client, 3);
  PutHostText(b, 704, t.uname, 12);
  PutHostText(b, 730, t.name, 30);
  PutHostText(b, 792, t.arg, 150);
  return h.b;
}

// One listing row: the nine texts in type order (Name, Mode, Arg, User,
// UsVB, Obj, Client, Uname, Tcode), Use, UseVB, BackupType.
struct Row {
  std::u16string text[9];
  uint32_t use, useVB;
  char16_t backup;
};
inline constexpr size_t kRowWidth[9] = {30, 1, 150, 58, 58, 16, 3, 12, 20};

// A row as the server's request processing leaves it in a record: every
// text at its full width (blank-padded), a NUL behind each.
inline std::vector<uint8_t> ServerRow(const Row& r) {
  std::vector<uint8_t> b(158, 0);
  size_t at = 158;
  for (uint32_t t = 0; t < 9; ++t) {
    b.resize(at + 2 * kRowWidth[t] + 2, 0);
    PutHost32(b, 4 + 12 * t, t + 1);
    PutHost32(b, 8 + 12 * t, uint32_t(at));
    PutHost32(b, 12 + 12 * t, uint32_t(2 * kRowWidth[t]));
    PutHostText(b, at, r.text[t], kRowWidth[t]);
    at += 2 * kRowWidth[t] + 2;
  }
  b.resize((at + 3) & ~size_t(3), 0);
  PutHost32(b, 0, uint32_t(b.size()));
  PutHost32(b, 148, r.use);
  PutHost32(b, 152, r.useVB);
  PutHost16(b, 156, r.backup);
  return b;
}

// The row as the client reader writes it: texts without trailing blanks,
// one after another from 158 (the last one's NUL behind it), length rounded
// up to 4.
inline std::vector<uint8_t> ClientRow(const Row& r) {
  std::vector<uint8_t> b(158, 0);
  size_t at = 158;
  for (uint32_t t = 0; t < 9; ++t) {
    std::u16string s = r.text[t];
    while (!s.empty() && s.back() == u' ') s.pop_back();
    b.resize(at + 2 * s.size() + 2, 0);
    PutHost32(b, 4 + 12 * t, t + 1);
    PutHost32(b, 8 + 12 * t, uint32_t(at));
    PutHost32(b, 12 + 12 * t, uint32_t(2 * s.size()));
    if (!s.empty()) memcpy(&b[at], s.data(), 2 * s.size());
    at += 2 * s.size();
  }
  size_t len = (at + 3) & ~size_t(3);
  PutHost32(b, 0, uint32_t(len));
  PutHost32(b, 148, r.use);
  PutHost32(b, 152, r.useVB);
  PutHost16(b, 156, r.backup);
  b.resize(std::max(len, at + 2), 0);
  return b;
}

// A server record: the 20-byte header in front of a body.
inline std::vector<uint8_t> ServerRecord(const std::vector<uint8_t>& body, uint8_t minor, uint8_t statTag = 0,
                                         uint8_t subtype = 3) {
  Image r(20, 0);
  r.be32(0, 0x00010000);
  r.be32(4, uint32_t(20 + body.size()));
  r.bytes(8, {minor, 2, subtype, 0, statTag});
  r.b.insert(r.b.end(), body.begin(), body.end());
  return r.b;
}

// An expected stream, written element by element: each element at the next
// multiple of 4 after the one before. `fixed` marks every byte the format
// fixes (unset bytes and padding stay unmarked).
struct Expect {
  std::vector<uint8_t> b;
  std::vector<bool> fixed;
  size_t end = 0;

  void set(size_t at, uint8_t v) {
    if (b.size() <= at) b.resize(at + 1, 0), fixed.resize(at + 1, false);
    b[at] = v;
    fixed[at] = true;
  }
  void be32(size_t at, uint32_t v) {
    uint8_t w[4];
    OrvPutBe32(w, v);
    for (int i = 0; i < 4; ++i) set(at + i, w[i]);
  }
  void raw(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) set(at + i, uint8_t(s[i]));
  }
  size_t place(size_t len) {
    size_t at = (end + 3) & ~size_t(3);
    end = at + len;
    return at;
  }
  void elHeader(size_t at, uint32_t len, uint8_t type, uint8_t sub, uint32_t word) {
    be32(at, len);
    set(at + 4, type);
    set(at + 5, sub);
    be32(at + 8, word);
  }
  // Root header: version, kind, request id, tag, flags; the size when done.
  void header(uint32_t version, uint8_t kind, uint32_t reqId, uint8_t tag, uint8_t flags, uint8_t subtype = 3) {
    be32(0, version);
    raw(8, std::string("enRootR\0", 8));
    set(16, 2);
    set(17, subtype);
    set(18, kind);
    be32(20, reqId);
    set(24, tag);
    set(25, flags);
    be32(28, 36);
    end = 36;
  }
  void finish() { be32(4, uint32_t(end)); }
  // An object of `len` bytes and its version; its fields are set by the caller.
  size_t object(uint32_t len, uint8_t type, uint32_t version) {
    size_t at = place(len);
    elHeader(at, len, type, 0, version);
    return at;
  }
  size_t str(const std::u16string& s, uint8_t sub = 3) {
    std::string u = lktest::A(s);  // the stream carries UTF-8, pairs joined
    size_t at = place(13 + u.size());
    elHeader(at, uint32_t(13 + u.size()), 3, sub, uint32_t(s.size()));
    raw(at + 12, u);
    set(at + 12 + u.size(), 0);
    return at;
  }
  size_t arr(const std::vector<size_t>& ofs) {
    size_t at = place(12 + 4 * ofs.size());
    elHeader(at, uint32_t(12 + 4 * ofs.size()), 1, 0, uint32_t(ofs.size()));
    for (size_t i = 0; i < ofs.size(); ++i) be32(at + 12 + 4 * i, uint32_t(ofs[i]));
    return at;
  }
  size_t word(uint32_t v) {
    size_t at = place(12);
    elHeader(at, 12, 2, 4, v);
    return at;
  }
  size_t byte(uint8_t v) {
    size_t at = place(9);
    be32(at, 9);
    set(at + 4, 2);
    set(at + 5, 1);
    set(at + 8, v);
    return at;
  }
};

// Compares a stream with the expected one on every fixed byte; names the first
// byte that differs.
inline ::testing::AssertionResult SameStream(const Expect& e, const uint8_t* s, int32_t len) {
  if (size_t(len) != e.end) return ::testing::AssertionFailure() << "length " << len << ", expected " << e.end;
  for (size_t i = 0; i < e.end && i < e.b.size(); ++i)
    if (e.fixed[i] && e.b[i] != s[i])
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(s[i]) << ", expected " << int(e.b[i]);
  return ::testing::AssertionSuccess();
}

// Names the first byte in which two images differ.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& want, const uint8_t* got, size_t n) {
  if (want.size() != n) return ::testing::AssertionFailure() << "size " << n << ", expected " << want.size();
  for (size_t i = 0; i < n; ++i)
    if (want[i] != got[i])
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(got[i]) << ", expected " << int(want[i]);
  return ::testing::AssertionSuccess();
}

// The trace of a failed test goes to the test's output.
class StrmTest : public enqtest::EnqTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- trace ----\n" << Trace() << "---------------\n";
    enqtest::EnqTest::TearDown();
  }
};

}  // namespace strmtest
