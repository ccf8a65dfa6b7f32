// Exact and generic search of arguments and owners against a brute-force
// match over random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "lktest.h"

namespace {

using lktest::FieldText;

constexpr ORV_UTF16 W = ENQ_WILDCARD_UNIT;

bool unitsMatch(const std::u16string& a, const std::u16string& b) {
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i] && a[i] != W && b[i] != W) return false;
  return true;
}

// A random key of n units over a small alphabet, with a wildcard now and then.
std::u16string randomKey(std::mt19937& rng, size_t n, size_t varying, int wildPct) {
  std::u16string k(n, u' ');
  for (size_t i = 0; i < varying; i++) {
    k[i] = ORV_UTF16(u'A' + rng() % 3);
    if (int(rng() % 100) < wildPct) k[i] = W;
  }
  return k;
}

TEST(Search, ExactAndGenericAgreeWithBruteForce) {
  lttest::HeapTable t(2000000);
  ASSERT_TRUE(t.ok());
  std::mt19937 rng(99);
  std::set<std::u16string> argKeys, ownerKeys;
  std::map<std::u16string, uint32_t> argSlot, ownerSlot;
  // Keys vary in a few positions at the start and the end of the argument.
  for (int i = 0; i < 250; i++) {
    std::u16string k = randomKey(rng, 180, 0, 0);
    for (size_t p : {0u, 1u, 30u, 31u, 32u, 178u, 179u}) {
      k[p] = ORV_UTF16(u'A' + rng() % 3);
      if (rng() % 100 < 8) k[p] = W;
    }
    std::u16string o = randomKey(rng, 58, 5, 8);
    uint32_t e = lttest::SetLock(k, o, u"");
    ASSERT_NE(e, 0u);
    argKeys.insert(k);
    ownerKeys.insert(o);
    argSlot[k] = EnqEntryAt(e)->ArgIdx;
    ownerSlot[o] = EnqEntryAt(e)->UserIdx;
  }
  lttest::ExpectConsistent("random table");

  for (int q = 0; q < 300; q++) {
    std::u16string k = randomKey(rng, 180, 0, 0);
    for (size_t p : {0u, 1u, 30u, 31u, 32u, 178u, 179u}) {
      k[p] = ORV_UTF16(u'A' + rng() % 3);
      if (rng() % 100 < 25) k[p] = W;
    }
    // Exact: only the identical key.
    uint32_t exp = argKeys.count(k) ? argSlot[k] : 0;
    EXPECT_EQ(SearchArg(k.c_str()), exp);
    // Generic: every stored key that matches unit by unit.
    std::multiset<uint32_t> want, got;
    for (auto& s : argKeys)
      if (unitsMatch(k, s)) want.insert(argSlot[s]);
    for (uint32_t s = SearchGenArg(k.c_str(), 1); s != 0; s = SearchGenArg(k.c_str(), 0)) got.insert(s);
    EXPECT_EQ(got, want) << "query " << q;
    EXPECT_EQ(SearchGenArg(k.c_str(), 0), 0u);  // stays at the end

    std::u16string o = randomKey(rng, 58, 5, 20);
    std::multiset<uint32_t> wantO, gotO;
    for (auto& s : ownerKeys)
      if (unitsMatch(o, s)) wantO.insert(ownerSlot[s]);
    for (uint32_t s = SearchGenUser(o.c_str(), 1); s != 0; s = SearchGenUser(o.c_str(), 0)) gotO.insert(s);
    EXPECT_EQ(gotO, wantO) << "owner query " << q;
    EXPECT_EQ(SearchUser(o.c_str()), ownerKeys.count(o) ? ownerSlot[o] : 0u);
  }
}

TEST(Search, EdgeCases) {
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  std::u16string k = FieldText("TAB", 30) + FieldText("KEY1", 150);
  std::u16string wild = k;
  wild[33] = W;  // stored with a wildcard in the argument
  uint32_t e1 = lttest::SetLock(k, FieldText("O1", 58), u"");
  uint32_t e2 = lttest::SetLock(wild, FieldText("O1", 58), u"");
  ASSERT_NE(e1, 0u);
  ASSERT_NE(e2, 0u);
  uint32_t a1 = EnqEntryAt(e1)->ArgIdx, a2 = EnqEntryAt(e2)->ArgIdx;

  // Differs only in the last unit: not found, slot 0 and 8.
  std::u16string last = k;
  last[179] = u'X';
  uint32_t slot = 77;
  EXPECT_EQ(FindNameArgHash(last.c_str(), &slot), 8);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(FindNameArgHash(k.c_str(), &slot), 0);
  EXPECT_EQ(slot, a1);

  // The stored wildcard key is found generically by a plain key and the
  // plain key by a wildcard query; the exact find does not see the wildcard key.
  std::u16string other = k;
  other[33] = u'Z';
  EXPECT_EQ(SearchArg(other.c_str()), 0u);
  EXPECT_EQ(SearchGenArg(other.c_str(), 1), a2);
  EXPECT_EQ(SearchGenArg(other.c_str(), 0), 0u);
  std::multiset<uint32_t> got;
  for (uint32_t s = SearchGenArg(wild.c_str(), 1); s != 0; s = SearchGenArg(wild.c_str(), 0)) got.insert(s);
  EXPECT_EQ(got, (std::multiset<uint32_t>{a1, a2}));

  // Inserting a key that is already indexed fails.
  uint32_t dup = GetFreeArg();
  memcpy(EnqArgAt(dup)->Name, k.data(), 360);
  EXPECT_EQ(InsertNameArgHash(dup), 8);
  memset(EnqArgAt(dup)->Name, 0, 360);
  FreeArg(dup);

  // No match: 0 at once, and 0 again.
  std::u16string none = FieldText("NOPE", 30) + FieldText("", 150);
  EXPECT_EQ(SearchGenArg(none.c_str(), 1), 0u);
  EXPECT_EQ(SearchGenArg(none.c_str(), 0), 0u);
  lttest::ExpectConsistent("edge cases");
}

}  // namespace
