// A record writer for the kernel-trace tests: keeps records by id in memory,
// collects every written record, and can be told to fail a hook; and the
// reader of a completed enqueue record that the tests of the record's layout
// and of the enqueue trace share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "diag/rstr.h"
#include "support/text16.h"

namespace rstrtest {

struct Writer {
  std::map<uint32_t, std::vector<uint8_t>> kept;
  std::vector<std::vector<uint8_t>> written;
  std::vector<std::vector<std::u16string>> lists;  // list of a written kind-101/102 record
  std::vector<std::string> errors;
  uint32_t nextId = 1;
  int opens = 0;
  int failOpen = 0, failKeep = 0, failCheck = 0;
};

inline Writer& W() {
  static Writer w;
  return w;
}

inline uint32_t U32(const std::vector<uint8_t>& r, int off) {
  uint32_t v;
  memcpy(&v, r.data() + off, 4);
  return v;
}
inline uint64_t U64(const std::vector<uint8_t>& r, int off) {
  uint64_t v;
  memcpy(&v, r.data() + off, 8);
  return v;
}
inline std::u16string Units(const std::vector<uint8_t>& r, int off, int n) {
  std::u16string s(static_cast<size_t>(n), u' ');
  memcpy(s.data(), r.data() + off, static_cast<size_t>(n) * 2);
  return s;
}
// The text a record references by a unit length at lenOff and an address at ptrOff.
inline std::u16string Referenced(const std::vector<uint8_t>& r, int lenOff, int ptrOff) {
  uint32_t n = U32(r, lenOff);
  const ORV_UTF16* p = reinterpret_cast<const ORV_UTF16*>(static_cast<uintptr_t>(U64(r, ptrOff)));
  return n == 0 || p == nullptr ? std::u16string() : std::u16string(p, n);
}

inline int Open(void* rec, int) {
  W().opens++;
  if (W().failOpen) return 1;
  memset(rec, 0, 8);
  return 0;
}
inline int Connect() {
  RstrSetWriterConnected(true);
  return 0;
}
// The referenced texts die with the hook's return: copy them now.
inline int Write(void* rec) {
  std::vector<uint8_t> r(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + 680);
  W().written.push_back(r);
  std::vector<std::u16string> refs;
  switch (r[8]) {
    case 'f': refs.push_back(Referenced(r, 648, 656)); break;
    case 'd': refs.push_back(Referenced(r, 192, 200)); refs.push_back(Referenced(r, 196, 208)); break;
    case 'h': refs.push_back(Referenced(r, 168, 176)); break;
    default: break;
  }
  W().lists.push_back(refs);
  return 0;
}
inline int Keep(intptr_t, void* rec, uint32_t* id) {
  if (W().failKeep) return 1;
  *id = W().nextId++;
  W().kept[*id] = std::vector<uint8_t>(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + 680);
  return 0;
}
inline int ReadBack(intptr_t, uint32_t id, void* buf) {
  auto it = W().kept.find(id);
  if (it == W().kept.end()) return 1;
  memcpy(buf, it->second.data(), 680);
  return 0;
}
inline int InPlace(intptr_t, uint32_t id, void** rec) {
  auto it = W().kept.find(id);
  if (it == W().kept.end()) return 1;
  *rec = it->second.data();
  return 0;
}
inline int Release(intptr_t, uint32_t id) {
  W().kept.erase(id);
  return 0;
}
inline int Check(const void*, int) { return W().failCheck; }
inline int Report(const void*, int len, const char* text) {
  W().errors.push_back(std::string(text) + "/" + std::to_string(len));
  return 0;
}
inline const char* TypeName(int) { return "test"; }
inline const char* ErrText(int) { return "test"; }

inline const RstrWriterHooks kHooks = {"test", Open,    Connect, Write,    Keep,    ReadBack,
                                       InPlace, Release, Check,   Report, TypeName, ErrText};

// Registers the writer with empty stores.
inline void Register() {
  W() = Writer{};
  RstrRegisterWriter(&kHooks, 7);
}

// Checks a written enqueue record (kind 102) of the request the tests trace:
// opcode `op`, waiting, owner "OWNER-A", update owner "UPDATE-A" (owner type
// '2'), client "001", user "JOE", transaction "TX1", object "OBJ", completed
// with code 2, times 11 and 22 and collision owner "OTHER"; `listed` granules
// listed. Call under SCOPED_TRACE: the failures name the field's offset.
inline void ExpectEnqRecord(const std::vector<uint8_t>& rec, char16_t op, uint32_t listed) {
  using lktest::FieldText;
  EXPECT_EQ(rec[8], 'f');
  EXPECT_EQ(Units(rec, 32, 1), std::u16string(1, op));
  EXPECT_EQ(Units(rec, 34, 1), u"1");
  EXPECT_EQ(U32(rec, 36), 2u);  // the record's code
  EXPECT_EQ(U32(rec, 40), 11u);
  EXPECT_EQ(U32(rec, 44), 22u);
  EXPECT_EQ(Units(rec, 48, 16), FieldText(u"OBJ", 16));
  EXPECT_EQ(Units(rec, 80, 12), FieldText(u"JOE", 12));
  EXPECT_EQ(Units(rec, 104, 58), FieldText(u"OWNER-A", 58));
  EXPECT_EQ(Units(rec, 220, 58), FieldText(u"UPDATE-A", 58));
  EXPECT_EQ(Units(rec, 336, 1), u"2");
  EXPECT_EQ(Units(rec, 338, 3), u"001");
  EXPECT_EQ(Units(rec, 344, 20), FieldText(u"TX1", 20));
  EXPECT_EQ(Units(rec, 384, 58), FieldText(u"OTHER", 58));
  EXPECT_EQ(U32(rec, 644), listed);
}

}  // namespace rstrtest
