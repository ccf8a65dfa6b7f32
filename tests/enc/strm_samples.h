// Sample records of the object-stream tests, fuzz targets and benchmark
// (no test framework): an external form, a query record with rows, a server
// record, written byte by byte from their layouts.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/wire_bytes.h"

namespace strmsample {

inline void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) { lktest::PutBe16At(b, at, v); }
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { lktest::PutBe32At(b, at, v); }
inline void text(std::vector<uint8_t>& b, size_t at, const char16_t* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i] != 0; ++i) put16(b, at + 2 * i, s[i]);
  for (; i < n; ++i) put16(b, at + 2 * i, u' ');
}

// An external form of `op` with n granules (big-endian, request id 7).
inline std::vector<uint8_t> form(char16_t op, size_t n) {
  std::vector<uint8_t> f(616 + 368 * n, 0);
  put32(f, 0, 1);
  put32(f, 4, 15540);
  put32(f, 30, 7);
  put32(f, 34, uint32_t(f.size()));
  put16(f, 40, op);
  put16(f, 46, u'1');
  put16(f, 48, 616);
  put16(f, 50, uint32_t(n));
  put16(f, 52, uint32_t(n));
  put16(f, 56, u'@');
  text(f, 86, u"OWNER\u00c4", 58);
  text(f, 204, u"UPD", 58);
  text(f, 322, u"2", 1);
  text(f, 326, u"COLL", 58);
  text(f, 444, u"100", 3);
  text(f, 452, u"USER", 12);
  text(f, 504, u"TX\U0001F600", 20);
  text(f, 546, u"OBJ", 16);
  for (size_t i = 0; i < n; ++i) {
    text(f, 616 + 368 * i, u"E", 1);
    text(f, 616 + 368 * i + 4, u"TAB", 30);
    text(f, 616 + 368 * i + 66, u"K\uFFFF@", 150);
  }
  return f;
}

// A query record in host order with request id 7 and `rows` rows behind it.
inline std::vector<uint8_t> query(size_t rows) {
  std::vector<uint8_t> q(1096, 0);
  put32(q, 0, 1);
  put32(q, 4, 15540);
  put32(q, 30, 7);
  put32(q, 34, 1096);
  put16(q, 40, u'Q');
  put16(q, 46, u'1');
  char16_t z = u'Z';
  uint32_t m = 0x12342345;
  for (size_t at : {8, 10, 12}) memcpy(&q[at], &z, 2);
  for (size_t at : {16, 20, 24}) memcpy(&q[at], &m, 4);
  auto h32 = [&](size_t at, uint32_t v) { memcpy(&q[at], &v, 4); };
  h32(92, 1096);
  h32(100, uint32_t(rows));
  for (size_t r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(160 + 9 * 8, 0);
    uint32_t len = uint32_t(row.size());
    memcpy(&row[0], &len, 4);
    for (uint32_t t = 0; t < 9; ++t) {
      uint32_t type = t + 1, ofs = 158 + 8 * t, bytes = t == 1 ? 2 : 6;
      memcpy(&row[4 + 12 * t], &type, 4);
      memcpy(&row[8 + 12 * t], &ofs, 4);
      memcpy(&row[12 + 12 * t], &bytes, 4);
      const char16_t* s = t == 2 ? u"A\uFFFF@" : u"abc";
      memcpy(&row[ofs], s, bytes);
    }
    q.insert(q.end(), row.begin(), row.end());
  }
  put32(q, 34, 1096);
  return q;
}

// The server record of a body (minor version, statistics tag).
inline std::vector<uint8_t> record(const std::vector<uint8_t>& body, uint8_t minor, uint8_t tag) {
  std::vector<uint8_t> r(20, 0);
  put32(r, 0, 0x00010000);
  put32(r, 4, uint32_t(20 + body.size()));
  r[8] = minor, r[9] = 2, r[10] = 3, r[12] = tag;
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

}  // namespace strmsample
