// Chains and free lists: edge cases on a hand-made table and a model-based
// random test against a simple reference, with the consistency check after
// every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "lktest.h"

namespace {

using lktest::FieldText;

// A table of the given capacity without FI area, in process memory.
class SmallTable {
 public:
  explicit SmallTable(uint32_t cap) : mem_(ENQ_ADM_SIZE + cap * (ENQ_LOCK_SPACE) + 64, 0) {
    EnqSizing z{};
    z.TableSize = int32_t(mem_.size());
    z.MaxEntries = z.MaxUsers = z.MaxArgs = int32_t(cap);
    z.TopLen = 0;
    adm_ = reinterpret_cast<EnqAdmin*>(mem_.data());
    EnqLayoutHeader(adm_, z);
    adm_->NoSemaphore = 1;
    EXPECT_EQ(EnqMemUseBlock(adm_), 0);
    LstReset();
  }
  ~SmallTable() { EnqMemForget(); }
  EnqAdmin* adm() { return adm_; }

  std::vector<uint32_t> argFreeList() {
    std::vector<uint32_t> v;
    for (uint32_t s = adm_->ArgNextFree; s != 0 && v.size() < 1000; s = EnqArgAt(s)->NextFree) v.push_back(s);
    return v;
  }

 private:
  std::vector<uint8_t> mem_;
  EnqAdmin* adm_;
};

TEST(Lst, TakeAndGiveBackReuseLowSlotsFirst) {
  SmallTable t(5);
  std::vector<uint32_t> got;
  for (int i = 0; i < 5; i++) got.push_back(GetFreeArg());
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 0}));
  EXPECT_EQ(t.adm()->ActArg, 4u);
  EXPECT_EQ(t.adm()->ArgFirstUsed, 4u);  // newest first
  FreeArg(3);
  FreeArg(1);
  EXPECT_EQ(GetFreeArg(), 1u);
  EXPECT_EQ(GetFreeArg(), 3u);
  EXPECT_EQ(t.adm()->PeakArg, 4u);
}

TEST(Lst, GiveBackWalksAtMost50Links) {
  SmallTable t(100);
  for (int i = 1; i < 100; i++) ASSERT_EQ(GetFreeArg(), uint32_t(i));
  // The free list 1 -> 2 -> ... -> 60 (only the free links matter here).
  t.adm()->ArgNextFree = 1;
  for (uint32_t s = 1; s <= 60; s++) EnqArgAt(s)->NextFree = s < 60 ? s + 1 : 0;
  FreeArg(80);
  std::vector<uint32_t> fl = t.argFreeList();
  ASSERT_EQ(fl.size(), 61u);
  EXPECT_EQ(fl[49], 50u);
  EXPECT_EQ(fl[50], 80u);  // ahead of 51..60
  EXPECT_EQ(fl[51], 51u);
  EXPECT_EQ(fl.back(), 60u);
}

TEST(Lst, EntryChainsAndOwnerParts) {
  SmallTable t(10);
  uint32_t a = GetFreeArg(), u = GetFreeUser(), v = GetFreeUser();
  uint32_t e1 = GetFreeEntry(), e2 = GetFreeEntry();
  EnqEntryAt(e1)->Use = 1;
  LstInsert(a, u, 0, e1);
  EnqEntryAt(e2)->Use = 1;
  EnqEntryAt(e2)->UseVB = 1;
  LstInsert(a, u, v, e2);
  EXPECT_EQ(EnqArgAt(a)->Head, e2);
  lttest::ExpectConsistent("two entries");

  // Held by owner and update owner: losing the owner keeps the entry.
  LstUnlinkUser(e2);
  EXPECT_EQ(EnqEntryAt(e2)->ArgIdx, a);
  EXPECT_EQ(EnqEntryAt(e2)->Use, 0u);
  lttest::ExpectConsistent("after owner left e2");
  // Removing the head entry of the argument chain lifts the second.
  EnqEntryAt(e2)->BackupRec = 7;
  EnqEntryAt(e2)->BackupType = u'B';
  LstUnlinkUsVB(e2);  // nothing holds it any more: removed, update owner freed
  EXPECT_EQ(EnqArgAt(a)->Head, e1);
  EXPECT_EQ(EnqEntryAt(e1)->PrevArg, 0u);
  EXPECT_EQ(t.adm()->ActEntry, 1u);
  EXPECT_EQ(t.adm()->ActUser, 1u);
  lttest::ExpectConsistent("after update owner left e2");
  // The only entry: the argument and owner records go with it.
  LstRemove(e1);
  EXPECT_EQ(t.adm()->ActEntry, 0u);
  EXPECT_EQ(t.adm()->ActArg, 0u);
  EXPECT_EQ(t.adm()->ActUser, 0u);
  lttest::ExpectConsistent("empty");
}

TEST(Lst, BackupRecordGoesWithTheUpdateOwner) {
  SmallTable t(10);
  uint32_t a = GetFreeArg(), u = GetFreeUser(), v = GetFreeUser(), e = GetFreeEntry();
  LstInsert(a, u, v, e);
  EnqEntryAt(e)->BackupRec = 5;
  EnqEntryAt(e)->BackupType = u'B';
  LstUnlinkUsVB(e);
  EXPECT_EQ(EnqEntryAt(e)->ArgIdx, a);       // the owner keeps it
  EXPECT_EQ(EnqEntryAt(e)->BackupRec, 0u);   // no longer in the backup file
  lttest::ExpectConsistent("after update owner left");
}

TEST(Lst, FreeingPermanentOwnerFinishesUpdateQueueEntry) {
  SmallTable t(10);
  uint32_t u = GetFreeUser();
  EnqUserAt(u)->Perm = 1;
  t.adm()->ActUsVB = 1;
  uint32_t before = t.adm()->CntVBDone;
  FreeUser(u);
  EXPECT_EQ(t.adm()->ActUsVB, 0u);
  EXPECT_EQ(t.adm()->CntVBDone, before + 1);
}

// ---- model-based random test -------------------------------------------------

struct ModelEntry {
  std::u16string key;
  std::u16string owner, usvb;  // empty: none
};

TEST(Lst, RandomAgainstModel) {
  lttest::HeapTable t(600000);  // a few hundred slots per table
  ASSERT_TRUE(t.ok());
  const uint32_t cap = uint32_t(t.sizing().MaxEntries);
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  // Small pools so that records are shared and chains grow; owners and update
  // owners come from different pools (a key serves in one role only).
  std::vector<std::u16string> keys, owners, usvbs;
  for (int i = 0; i < 40; i++) keys.push_back(FieldText("TAB" + std::to_string(i % 7), 30) + FieldText("ARG" + std::to_string(i), 150));
  for (int i = 0; i < 25; i++) owners.push_back(FieldText("OWNER" + std::to_string(i), 58));
  for (int i = 0; i < 15; i++) usvbs.push_back(FieldText("UPDATE" + std::to_string(i), 58));

  std::map<uint32_t, ModelEntry> model;
  auto check = [&](int step) {
    std::set<std::u16string> ks, os;
    for (auto& [e, m] : model) {
      const EnqEntry* ent = EnqEntryAt(e);
      ASSERT_EQ(std::u16string(EnqArgAt(ent->ArgIdx)->Name, 180), m.key) << step;
      ASSERT_EQ(ent->UserIdx != 0, !m.owner.empty()) << step;
      ASSERT_EQ(ent->UsVBIdx != 0, !m.usvb.empty()) << step;
      if (!m.owner.empty()) {
        ASSERT_EQ(std::u16string(EnqUserAt(ent->UserIdx)->Owner, 58), m.owner);
      }
      if (!m.usvb.empty()) {
        ASSERT_EQ(std::u16string(EnqUserAt(ent->UsVBIdx)->Owner, 58), m.usvb);
      }
      ks.insert(m.key);
      if (!m.owner.empty()) os.insert(m.owner);
      if (!m.usvb.empty()) os.insert(m.usvb);
    }
    ASSERT_EQ(t.adm()->ActEntry, model.size()) << step;
    ASSERT_EQ(t.adm()->ActArg, ks.size()) << step;
    ASSERT_EQ(t.adm()->ActUser, os.size()) << step;
    for (auto& k : keys) {
      ASSERT_EQ(SearchArg(k.c_str()) != 0, ks.count(k) == 1) << step;
    }
    for (auto* pool : {&owners, &usvbs}) {
      for (auto& o : *pool) {
        ASSERT_EQ(SearchUser(o.c_str()) != 0, os.count(o) == 1) << step;
      }
    }
    char msg[256];
    ASSERT_EQ(EnqCheckTables(msg, sizeof msg), 0) << "step " << step << ": " << msg;
  };

  auto anyEntry = [&](auto pred) -> uint32_t {
    std::vector<uint32_t> c;
    for (auto& [e, m] : model)
      if (pred(m)) c.push_back(e);
    return c.empty() ? 0 : c[size_t(pick(int(c.size())))];
  };

  for (int step = 0; step < 3000; step++) {
    int op = pick(10);
    if (op < 5) {  // take and insert
      ModelEntry m{keys[size_t(pick(int(keys.size())))], u"", u""};
      int parts = 1 + pick(3);
      if (parts & 1) m.owner = owners[size_t(pick(int(owners.size())))];
      if (parts & 2) m.usvb = usvbs[size_t(pick(int(usvbs.size())))];
      uint32_t e = lttest::SetLock(m.key, m.owner, m.usvb);
      if (e != 0) model[e] = m;
      else ASSERT_GE(model.size() + 1, cap - 1) << "refused with room left";
    } else if (op < 7) {  // owner leaves
      uint32_t e = anyEntry([](const ModelEntry& m) { return !m.owner.empty(); });
      if (e == 0) continue;
      LstUnlinkUser(e);
      model[e].owner.clear();
      if (model[e].usvb.empty()) model.erase(e);
    } else if (op < 9) {  // update owner leaves
      uint32_t e = anyEntry([](const ModelEntry& m) { return !m.usvb.empty(); });
      if (e == 0) continue;
      LstUnlinkUsVB(e);
      model[e].usvb.clear();
      if (model[e].owner.empty()) model.erase(e);
    } else {  // remove
      uint32_t e = anyEntry([](const ModelEntry&) { return true; });
      if (e == 0) continue;
      LstRemove(e);
      model.erase(e);
    }
    check(step);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
