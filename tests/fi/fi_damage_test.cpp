// Areas damaged by another program: every tree operation on a damaged area
// answers a return code (FI_INCONSISTENT where it met the damage) and never
// reads outside the area or the extent of its keys, nor walks round a loop.
// Under the sanitizers an access out of bounds fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fi/fi.h"
#include "fi_walk.h"

namespace fidamage {

using fitest::W;

constexpr uint32_t kLen = 6;
constexpr int kKeys = 40;

// A populated area with one index over keys of kLen units, limited to its keys.
struct Populated {
  std::vector<uint64_t> mem;
  std::vector<ORV_UTF16> keys;
  FiArea* area = nullptr;
  FiHandle* h = nullptr;
  std::vector<uint32_t> leaves;

  // With pool FI_POOL_AREA the handle comes from the area's own pool (which
  // keeps no extent).
  explicit Populated(int pool = 0, int nKeys = kKeys) {
    mem.assign(FiSize(2, nKeys, kLen, FI_FLAG_FULL_NODES) / 8 + 1, 0);
    EXPECT_EQ(FiInit(mem.data(), u"DAMAGE", FI_FLAG_FULL_NODES, 2, nKeys, kLen, W, u' ', &area), FI_O_K);
    keys.assign(size_t(nKeys) * kLen, u'a');
    EXPECT_EQ(FiOpenIndex(area, 1, pool, keys.data(), kLen, &h), FI_O_K);
    if (pool != FI_POOL_AREA) {
      EXPECT_EQ(FiLimitIndex(h, uint32_t(keys.size() * sizeof(ORV_UTF16))), FI_O_K);
    }
    for (int i = 0; i < kKeys - 8; i++) {
      ORV_UTF16* k = Key(i);
      k[1] = ORV_UTF16(u'a' + i % 7);
      k[3] = ORV_UTF16(u'a' + i / 7);
      uint32_t leaf = 0;
      EXPECT_EQ(FiInsert(h, k, k, &leaf), FI_O_K);
      leaves.push_back(leaf);
    }
  }
  ~Populated() {
    if (h != nullptr && h->inUse) FiReleaseHandle(h);
  }
  ORV_UTF16* Key(int i) { return keys.data() + size_t(i) * kLen; }
  uint8_t* At(uint32_t ofs) { return reinterpret_cast<uint8_t*>(area) + ofs; }
  uint32_t& Word(uint32_t ofs) { return *reinterpret_cast<uint32_t*>(At(ofs)); }
  const fi::Desc* Desc() { return reinterpret_cast<const fi::Desc*>(At(h->desc)); }
  uint32_t Root() { return Desc()->root; }
  uint32_t AreaBytes() { return uint32_t(mem.size() * 8); }
};

// Offsets inside a node: position, parent, first child, siblings, bucket link,
// the first bucket head.
constexpr uint32_t kParent = 16, kFirstChild = 20, kNextSib = 24, kNextInBucket = 32, kBucket0 = 36;

struct Case {
  const char* what;
  std::function<void(Populated&)> damage;
};

// Every operation once on the damaged area: each answers a code of the
// family; FiFindExact of every stored key either finds its own leaf or
// answers a code, never another leaf.
void operate(Populated& p, const char* what) {
  SCOPED_TRACE(what);
  const std::vector<int> codes = {FI_O_K, FI_NO_SPACE, FI_KEY_PRESENT, FI_NOT_FOUND, FI_INCONSISTENT};
  auto isCode = [&codes](int rc) { return std::find(codes.begin(), codes.end(), rc) != codes.end(); };
  // The warming hint reads no more of a damaged area than an insert would.
  FiWarm(p.area);
  for (int i = 0; i < kKeys - 8; i++) {
    uint32_t leaf = 0;
    int rc = FiFindExact(p.h, p.Key(i), &leaf);
    EXPECT_TRUE(isCode(rc)) << rc;
    if (rc == FI_O_K) {
      EXPECT_EQ(leaf, p.leaves[size_t(i)]) << i;
    }
  }
  std::vector<uint32_t> out(kKeys);
  int n = 0;
  uint32_t cont = FI_FIND_START;
  std::vector<ORV_UTF16> any(kLen, W);
  EXPECT_TRUE(isCode(FiFind(p.h, any.data(), kKeys, out.data(), &n, &cont)));
  EXPECT_LE(n, kKeys);
  EXPECT_EQ(cont, 0u);
  uint32_t leaf = 0;
  EXPECT_TRUE(isCode(FiFindPadded(p.h, p.Key(3), u'a', &leaf)));
  ORV_UTF16* fresh = p.Key(kKeys - 1);
  fresh[5] = u'z';
  EXPECT_TRUE(isCode(FiInsert(p.h, fresh, fresh, &leaf)));
  EXPECT_TRUE(isCode(FiRemove(p.h, p.leaves[5])));
  FiStatistics st;
  EXPECT_TRUE(isCode(FiIndexStatistics(p.h, &st)));
  FILE* sink = fopen("/dev/null", "w");
  EXPECT_TRUE(isCode(FiDumpIndex(p.h, sink)));
  fclose(sink);
  uint32_t leaves = 0, nodes = 0;
  EXPECT_TRUE(isCode(FiAreaRoom(p.area, &leaves, &nodes)));
  FiHandle* other = nullptr;
  int rc = FiOpenIndex(p.area, 1, 0, p.keys.data(), kLen, &other);
  EXPECT_TRUE(rc == FI_EXISTS || isCode(rc)) << rc;
  if (other != nullptr && (rc == FI_EXISTS || rc == FI_O_K)) FiReleaseHandle(other);
  EXPECT_TRUE(isCode(FiCloseIndex(p.h)));
}

TEST(FiDamage, EveryOperationAnswersACodeOnADamagedArea) {
  const Case cases[] = {
      {"root outside the area", [](Populated& p) { p.Word(p.h->desc + 12) = p.AreaBytes() + 64; }},
      {"root in the middle of a node", [](Populated& p) { p.Word(p.h->desc + 12) = p.Root() + 4; }},
      {"first child outside", [](Populated& p) { p.Word(p.Root() + kFirstChild) = 0xFFFFFF00u; }},
      {"every bucket head of the root outside",
       [](Populated& p) {
         for (uint32_t b = 0; b < 16; b++)
           if (p.Word(p.Root() + kBucket0 + 4 * b) != 0) p.Word(p.Root() + kBucket0 + 4 * b) = 0x7FFFFFF0u;
       }},
      {"root's buckets and first child name the root",
       [](Populated& p) {
         for (uint32_t b = 0; b < 16; b++)
           if (p.Word(p.Root() + kBucket0 + 4 * b) != 0) p.Word(p.Root() + kBucket0 + 4 * b) = p.Root();
         p.Word(p.Root() + kFirstChild) = p.Root();
       }},
      {"child list and bucket chain forming a cycle",
       [](Populated& p) {
         uint32_t c = p.Word(p.Root() + kFirstChild);
         p.Word(c + kNextSib) = c;
         p.Word(c + kNextInBucket) = c;
       }},
      {"a child's position above its parent's",
       [](Populated& p) {
         for (uint32_t c = p.Word(p.Root() + kFirstChild); c != 0; c = p.Word(c + kNextSib))
           if (p.Word(c) != FI_LEAF_MARK) p.Word(c) = 0;
       }},
      {"a leaf's key beyond the index's extent",
       [](Populated& p) {
         for (uint32_t l : p.leaves) reinterpret_cast<fi::Leaf*>(p.At(l))->keyOfs = 0x40000000u;
       }},
      {"a leaf's parent elsewhere", [](Populated& p) { p.Word(p.leaves[7] + kParent) = p.leaves[8]; }},
      {"the descriptor's key length", [](Populated& p) { p.Word(p.h->desc + 4) = 5000; }},
      {"the leaf count of the header", [](Populated& p) { p.area->nLeaves += 3; }},
      {"the node stack's offset", [](Populated& p) { p.area->nodeStack += 16; }},
      {"stack tops outside their stacks",
       [](Populated& p) {
         p.area->leafTop = 0xFFFFFFF0u;
         p.area->nodeTop = 2;
       }},
      {"an offset on the leaf stack outside", [](Populated& p) { p.Word(p.area->leafTop - 4) = 0xFFFFFF00u; }},
      {"descriptor chain forming a cycle",
       [](Populated& p) {
         p.Word(p.h->desc + 20) = p.h->desc;
         p.Word(p.h->desc) = 77;  // no longer the id looked for
       }},
      {"descriptor chain outside", [](Populated& p) { p.area->descChain = 0xFFFFFFF0u; }},
      {"the scratch stack's saved top", [](Populated& p) { p.area->findTop = 0xFFFFFFF0u; }},
  };
  for (const Case& c : cases) {
    Populated p;
    c.damage(p);
    operate(p, c.what);
  }
}

// Leaves whose key offsets were rotated among them keep every offset of the
// area sound; each names another leaf's key. A search that reaches one finds
// that key disagreeing with the labels it came down (never "not found", which
// would let a caller enter the key a second time), an insert that would
// branch off it changes nothing, and the other keys are found as before.
TEST(FiDamage, LeafNamingAnotherLeafsKeyIsInconsistent) {
  const std::vector<std::vector<int>> rotations = {
      {0, 7},                // siblings under one node
      {0, 1},                // under different children of the root
      {2, 10, 18, 26, 31}};  // five leaves round
  for (const std::vector<int>& r : rotations) {
    SCOPED_TRACE(::testing::PrintToString(r));
    Populated p;
    auto leafOf = [&p](int i) { return reinterpret_cast<fi::Leaf*>(p.At(p.leaves[size_t(i)])); };
    const uint32_t firstKey = leafOf(r[0])->keyOfs;
    for (size_t i = 0; i + 1 < r.size(); i++) leafOf(r[i])->keyOfs = leafOf(r[i + 1])->keyOfs;
    leafOf(r.back())->keyOfs = firstKey;
    std::vector<uint32_t> out(kKeys);
    for (int i : r) {
      uint32_t leaf = 0, cont = FI_FIND_START;
      int n = 0;
      EXPECT_EQ(FiFindExact(p.h, p.Key(i), &leaf), FI_INCONSISTENT) << i;
      EXPECT_EQ(FiFind(p.h, p.Key(i), kKeys, out.data(), &n, &cont), FI_INCONSISTENT) << i;
      EXPECT_EQ(FiFindPadded(p.h, p.Key(i), u'z', &leaf), FI_INCONSISTENT) << i;
    }
    ORV_UTF16* fresh = p.Key(kKeys - 1);
    std::copy(p.Key(r[0]), p.Key(r[0]) + kLen, fresh);
    fresh[5] = u'z';
    uint32_t leaf = 0;
    EXPECT_EQ(FiInsert(p.h, fresh, fresh, &leaf), FI_INCONSISTENT);
    EXPECT_EQ(p.Desc()->nKeys, uint32_t(kKeys - 8));
    for (int i = 0; i < kKeys - 8; i++) {
      if (std::find(r.begin(), r.end(), i) != r.end()) continue;
      EXPECT_EQ(FiFindExact(p.h, p.Key(i), &leaf), FI_O_K) << i;
      EXPECT_EQ(leaf, p.leaves[size_t(i)]) << i;
    }
  }
}

// The checks take nothing sound for damage: the undamaged area answers 0,
// finds every key and counts its free records.
TEST(FiDamage, SoundAreaPassesEveryCheck) {
  Populated p;
  for (int i = 0; i < kKeys - 8; i++) {
    uint32_t leaf = 0;
    ASSERT_EQ(FiFindExact(p.h, p.Key(i), &leaf), FI_O_K);
    EXPECT_EQ(leaf, p.leaves[size_t(i)]);
  }
  FiStatistics st;
  EXPECT_EQ(FiIndexStatistics(p.h, &st), FI_O_K);
  EXPECT_EQ(st.treeLeaves, uint32_t(kKeys - 8));
  uint32_t leaves = 0, nodes = 0;
  ASSERT_EQ(FiAreaRoom(p.area, &leaves, &nodes), FI_O_K);
  EXPECT_EQ(leaves, 8u);
  EXPECT_EQ(nodes, uint32_t(kKeys) - st.treeNodes);
  fitest::WalkTree(p.h);
}

// The warming hint changes no byte of the area, with stacks full, partly
// used and empty of leaves.
TEST(FiDamage, WarmingChangesNothing) {
  Populated p;
  auto warmed = [&p](const char* what) {
    const std::vector<uint64_t> before = p.mem;
    FiWarm(p.area);
    EXPECT_TRUE(before == p.mem) << what;
  };
  warmed("8 leaves free");
  for (int i = 0; i < 8; i++) {
    ORV_UTF16* k = p.Key(kKeys - 8 + i);
    k[5] = ORV_UTF16(u'q' + i);
    uint32_t leaf = 0;
    EXPECT_EQ(FiInsert(p.h, k, k, &leaf), FI_O_K);
    if (i == 6) warmed("one leaf free");
  }
  warmed("no leaf free");
}

// A search resumed over entries that its earlier call left on the scratch
// stack checks them again: one damaged meanwhile ends the search with
// FI_INCONSISTENT, whichever entry it is.
TEST(FiDamage, ResumedSearchChecksTheEntriesLeftBehind) {
  std::vector<ORV_UTF16> any(kLen, W);
  for (uint32_t bad : {0xFFFFFF00u, 4u, 1u}) {
    Populated probe;
    uint32_t out[1];
    int n = 0;
    uint32_t cont = FI_FIND_START;
    ASSERT_EQ(FiFind(probe.h, any.data(), 1, out, &n, &cont), FI_O_K);
    ASSERT_EQ(cont, 1u);
    const uint32_t lo = probe.area->scratchStack + 4, top = probe.area->findTop;
    ASSERT_GT(top, lo + 4);  // more than one entry waits
    for (uint32_t slot = lo; slot < top; slot += 4) {
      SCOPED_TRACE(testing::Message() << "entry " << (slot - lo) / 4 << " set to " << bad);
      Populated p;
      cont = FI_FIND_START;
      ASSERT_EQ(FiFind(p.h, any.data(), 1, out, &n, &cont), FI_O_K);
      ASSERT_EQ(p.area->findTop, top);
      // 4: the middle of a record; 1: the root's offset plus one.
      p.Word(slot) = bad == 1 ? p.Root() + 1 : bad == 4 ? p.Root() + 4 : bad;
      int rc = FI_O_K;
      for (int calls = 0; cont == 1 && rc == FI_O_K && calls < kKeys; calls++)
        rc = FiFind(p.h, any.data(), 1, out, &n, &cont);
      EXPECT_EQ(rc, FI_INCONSISTENT);
      EXPECT_EQ(cont, 0u);
    }
  }
}

// The regions an operation reads through are remembered from the header's
// seven layout words: a word changed after a sound operation, through the
// same handle, is noticed by the next one; put back, the area serves again.
// Both kinds of handle, and the calls that name only the area.
TEST(FiDamage, LayoutWordChangedAfterUseIsNoticed) {
  const struct {
    const char* what;
    uint32_t FiArea::*word;
    uint32_t delta;
  } words[] = {
      {"descStack", &FiArea::descStack, 16},     {"nDescriptors", &FiArea::nDescriptors, 1},
      {"nNodes", &FiArea::nNodes, 0xFFFFFFFFu},  {"nLeaves", &FiArea::nLeaves, 1},
      {"nodeStack", &FiArea::nodeStack, 16},     {"leafStack", &FiArea::leafStack, 0xFFFFFFF0u},
      {"scratchStack", &FiArea::scratchStack, 16},
  };
  for (int pool : {0, FI_POOL_AREA}) {
    for (const auto& w : words) {
      SCOPED_TRACE(std::string(w.what) + (pool == FI_POOL_AREA ? " (area's pool)" : " (process pool)"));
      Populated p(pool);
      uint32_t leaf = 0, leaves = 0, nodes = 0;
      ASSERT_EQ(FiFindExact(p.h, p.Key(0), &leaf), FI_O_K);
      ASSERT_EQ(FiAreaRoom(p.area, &leaves, &nodes), FI_O_K);
      p.area->*w.word += w.delta;
      std::vector<uint32_t> out(kKeys);
      int n = 0;
      uint32_t cont = FI_FIND_START;
      std::vector<ORV_UTF16> any(kLen, W);
      ORV_UTF16* fresh = p.Key(kKeys - 1);
      fresh[5] = u'z';
      EXPECT_EQ(FiFindExact(p.h, p.Key(0), &leaf), FI_INCONSISTENT);
      EXPECT_EQ(FiFind(p.h, any.data(), kKeys, out.data(), &n, &cont), FI_INCONSISTENT);
      EXPECT_EQ(FiFindPadded(p.h, p.Key(3), u'a', &leaf), FI_INCONSISTENT);
      EXPECT_EQ(FiInsert(p.h, fresh, fresh, &leaf), FI_INCONSISTENT);
      EXPECT_EQ(FiRemove(p.h, p.leaves[5]), FI_INCONSISTENT);
      EXPECT_EQ(FiAreaRoom(p.area, &leaves, &nodes), FI_INCONSISTENT);
      p.area->*w.word -= w.delta;
      EXPECT_EQ(FiFindExact(p.h, p.Key(0), &leaf), FI_O_K);
      EXPECT_EQ(leaf, p.leaves[0]);
      EXPECT_EQ(FiAreaRoom(p.area, &leaves, &nodes), FI_O_K);
      EXPECT_EQ(leaves, 8u);
    }
  }
}

// Threads on different areas at once, each area of its own layout: every
// call answers as on its own (the process's remembered regions, which
// handles of an area's own pool and FiAreaRoom go through, are never taken
// from another area's header).
TEST(FiDamage, AreasOfDifferentLayoutsInThreadsAtOnce) {
  constexpr int kThreads = 4, kRounds = 3000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failures] {
      Populated p(FI_POOL_AREA, kKeys + 8 * t);
      const uint32_t freeLeaves = uint32_t(8 + 8 * t);
      for (int i = 0; i < kRounds; i++) {
        uint32_t leaf = 0, leaves = 0, nodes = 0;
        const int k = i % (kKeys - 8);
        if (FiFindExact(p.h, p.Key(k), &leaf) != FI_O_K || leaf != p.leaves[size_t(k)]) failures[size_t(t)]++;
        if (FiAreaRoom(p.area, &leaves, &nodes) != FI_O_K || leaves != freeLeaves) failures[size_t(t)]++;
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

}  // namespace fidamage
