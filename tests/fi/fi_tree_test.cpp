// Index trees: formatting, descriptors and handles, the shapes that insertion
// and removal leave, the searches and their return codes.
#include <gtest/gtest.h>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "fi/fi.h"
#include "fi_walk.h"

namespace {

using fitest::W;

// An area with one index over keys of `len` units; the keys live in `keys`,
// which is also the index's base.
class Tree : public ::testing::Test {
 protected:
  void Make(int nKeys, uint32_t len, uint32_t flags = FI_FLAG_FULL_NODES, int nIndexes = 2) {
    len_ = len;
    mem_.assign(FiSize(nIndexes, nKeys, len, flags) / 8 + 1, 0);
    ASSERT_EQ(FiInit(mem_.data(), u"TEST", flags, nIndexes, nKeys, len, W, u' ', &area_), FI_O_K);
    keys_.assign(static_cast<size_t>(nKeys + 8) * len, 0);
    ASSERT_EQ(FiOpenIndex(area_, 1, 0, keys_.data(), static_cast<int>(len), &h_), FI_O_K);
  }
  void TearDown() override {
    if (h_ && h_->inUse) FiReleaseHandle(h_);
  }
  // Stores key text in slot i (short texts are padded with 'z') and inserts it.
  int Put(int i, const std::u16string& text, uint32_t* leaf = nullptr) {
    ORV_UTF16* k = Slot(i);
    for (uint32_t u = 0; u < len_; ++u) k[u] = u < text.size() ? text[u] : u'z';
    uint32_t l = 0;
    int rc = FiInsert(h_, k, k, &l);
    if (leaf) *leaf = l;
    if (rc == 0) leaves_[text] = l;
    return rc;
  }
  ORV_UTF16* Slot(int i) { return keys_.data() + static_cast<size_t>(i) * len_; }
  std::vector<ORV_UTF16> Key(const std::u16string& text) {
    std::vector<ORV_UTF16> k(len_, u'z');
    std::copy(text.begin(), text.end(), k.begin());
    return k;
  }
  // All matches of a generic search in batches of `batch`.
  std::vector<uint32_t> FindAll(const std::u16string& text, int batch, int* calls = nullptr) {
    auto k = Key(text);
    std::vector<uint32_t> all;
    uint32_t cont = FI_FIND_START;
    std::vector<uint32_t> out(batch);
    int n = 0, c = 0;
    do {
      EXPECT_EQ(FiFind(h_, k.data(), batch, out.data(), &n, &cont), FI_O_K);
      all.insert(all.end(), out.begin(), out.begin() + n);
      ++c;
    } while (cont != 0 && c < 1000);
    if (calls) *calls = c;
    return all;
  }
  FiStatistics Stats() {
    FiStatistics st;
    EXPECT_EQ(FiIndexStatistics(h_, &st), FI_O_K);
    return st;
  }

  uint32_t len_ = 0;
  std::vector<uint64_t> mem_;
  std::vector<ORV_UTF16> keys_;
  FiArea* area_ = nullptr;
  FiHandle* h_ = nullptr;
  std::map<std::u16string, uint32_t> leaves_;
};

// ---------------------------------------------------------------------------
// Formatting and sizes.

TEST(FiInitTest, NodeBudgetByFlag) {
  struct Case { int keys; uint32_t flags; uint32_t nodes; } cases[] = {
      {2, 0, 2},          {999, 0, 999},      {1000, 0, 600},    {1001, 0, 600},
      {5000, 0, 3000},    {999, 2, 999},      {1000, 2, 1000},   {5000, 6, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiNodeCount(c.keys, c.flags), c.nodes) << c.keys << " keys, flags " << c.flags;
    std::vector<uint64_t> mem(FiSize(1, c.keys, 10, c.flags) / 8 + 1);
    FiArea* a = nullptr;
    ASSERT_EQ(FiInit(mem.data(), u"N", c.flags, 1, c.keys, 10, W, u' ', &a), FI_O_K);
    EXPECT_EQ(a->nNodes, c.nodes);
    EXPECT_EQ(FiStackCount(a, a->nodeStack, a->nodeTop), c.nodes);
    EXPECT_EQ(FiStackCount(a, a->leafStack, a->leafTop), static_cast<uint32_t>(c.keys));
    // The layout ends inside the size asked for.
    EXPECT_LE(a->scratchStack + 16u * c.keys + 128, FiSize(1, c.keys, 10, c.flags));
  }
  // The size the lock table asks for (full budget) covers a zero-flag format.
  EXPECT_GT(FiSize(2, 4000, 180, FI_FLAG_FULL_NODES), FiSize(2, 4000, 180, 0));
}

TEST(FiInitTest, Layout) {
  std::vector<uint64_t> mem(FiSize(3, 10, 8, 0) / 8 + 1);
  FiArea* a = nullptr;
  ASSERT_EQ(FiInit(mem.data(), u"LAYOUT", 0, 3, 10, 8, W, u'#', &a), FI_O_K);
  EXPECT_EQ(0, std::memcmp(a->name, u"LAYOUT          ", 32));
  EXPECT_EQ(a->wildcard, W);
  EXPECT_EQ(a->pad, u'#');
  EXPECT_EQ(a->descStack, 2144u);
  // 3 descriptors: (16 + 3*32) rounded = 112; nodes follow.
  EXPECT_EQ(a->nodeStack, 2144u + 112u);
  EXPECT_EQ(a->nodeStack + FiStackSize(10, 100), a->leafStack);
  EXPECT_EQ(FiStackSize(10, 100), 1056u);  // (44 -> 48) + 1000, rounded up to 16
  // Records are handed out from the last one down.
  fi::Base b(a);
  uint32_t top = a->leafTop;
  EXPECT_EQ(fi::StackTake(b, &top), FiStackRecords(a->leafStack, 10) + 9 * 48);
  EXPECT_EQ(FiStackSize(0, 48), 16u);
}

TEST(FiInitTest, ArgumentsAndSecondFormat) {
  std::vector<uint64_t> mem(FiSize(2, 100, 8, 0) / 8 + 4);
  char* raw = reinterpret_cast<char*>(mem.data());
  FiArea* a = nullptr;
  struct Case { void* block; int keys; uint32_t flags; int rc; } cases[] = {
      {raw + 8, 100, 0, FI_BAD_ARG},   // not a multiple of 16
      {raw, 1, 0, FI_BAD_ARG},         // fewer than 2 keys
      {raw, 100, 1, FI_BAD_ARG},       // neither 0 nor the bit of value 2
      {raw, 100, 4, FI_BAD_ARG},
      {raw, 100, 3, FI_O_K},
  };
  for (const Case& c : cases) {
    std::memset(raw, 0, 64);
    EXPECT_EQ(FiInit(c.block, u"ARGS", c.flags, 2, c.keys, 8, W, u' ', &a), c.rc)
        << c.keys << " keys, flags " << c.flags;
  }
  // Formatted above: the same name answers 8, leaves every byte alone and
  // still hands out the area.
  std::vector<uint64_t> copy = mem;
  a = nullptr;
  EXPECT_EQ(FiInit(raw, u"ARGS\0junk", 0, 2, 50, 8, u'?', u'?', &a), FI_EXISTS);
  EXPECT_EQ(a, reinterpret_cast<FiArea*>(raw));
  EXPECT_EQ(mem, copy);
  // A name longer than 16 units is cut to 16.
  EXPECT_EQ(FiInit(raw, u"ARGS", 0, 2, 50, 8, W, u' ', &a), FI_EXISTS);
  EXPECT_EQ(FiInit(raw, u"0123456789ABCDEFGH", 0, 2, 50, 8, W, u' ', &a), FI_O_K);
  EXPECT_EQ(FiInit(raw, u"0123456789ABCDEF", 0, 2, 50, 8, W, u' ', &a), FI_EXISTS);
}

// ---------------------------------------------------------------------------
// Descriptors and handles.

TEST_F(Tree, OpenFindCloseIndex) {
  Make(20, 4);
  ASSERT_EQ(Put(0, u"abcd"), FI_O_K);
  // Opening an id that exists answers 8 with a handle on the same tree.
  FiHandle* h2 = nullptr;
  ASSERT_EQ(FiOpenIndex(area_, 1, FI_POOL_AREA, keys_.data(), 99, &h2), FI_EXISTS);
  uint32_t leaf = 0;
  EXPECT_EQ(FiFindExact(h2, Key(u"abcd").data(), &leaf), FI_O_K);
  EXPECT_EQ(leaf, leaves_[u"abcd"]);
  EXPECT_EQ(h2->inArea, 1u);
  EXPECT_EQ(FiReleaseHandle(h2), FI_O_K);
  EXPECT_EQ(FiReleaseHandle(h2), FI_BAD_ARG);
  EXPECT_EQ(FiReleaseHandle(nullptr), FI_BAD_ARG);

  FiHandle* h3 = nullptr;
  EXPECT_EQ(FiFindIndex(area_, 2, keys_.data(), &h3), FI_NOT_FOUND);
  ASSERT_EQ(FiFindIndex(area_, 1, keys_.data(), &h3), FI_O_K);
  EXPECT_EQ(h3->inArea, 0u);
  EXPECT_EQ(FiFindExact(h3, Key(u"abcd").data(), &leaf), FI_O_K);

  // A second index, then no descriptor left (two in this area): 2, and the
  // handle taken for it goes back.
  FiHandle* h4 = nullptr;
  ASSERT_EQ(FiOpenIndex(area_, 2, FI_POOL_AREA, keys_.data(), 4, &h4), FI_O_K);
  FiHandle* h5 = nullptr;
  EXPECT_EQ(FiOpenIndex(area_, 3, FI_POOL_AREA, keys_.data(), 4, &h5), FI_NO_SPACE);
  int inUse = 0;
  for (const FiHandle& x : area_->handles) inUse += x.inUse;
  EXPECT_EQ(inUse, 1);
  EXPECT_EQ(Stats().indexesOpen, 2u);

  // Closing gives back tree, descriptor and handle.
  EXPECT_EQ(FiCloseIndex(h3), FI_O_K);
  EXPECT_EQ(FiCloseIndex(h_), FI_NOT_FOUND) << "the id is gone";
  EXPECT_EQ(FiCloseIndex(nullptr), FI_BAD_ARG);
  FiStatistics st;
  EXPECT_EQ(FiIndexStatistics(h4, &st), FI_O_K);
  EXPECT_EQ(st.indexesOpen, 1u);
  EXPECT_EQ(st.freeLeaves, 20u);
  EXPECT_EQ(st.freeDescriptors, 1u);
  EXPECT_EQ(FiCloseIndex(h4), FI_O_K);
  EXPECT_EQ(FiOpenIndex(nullptr, 1, 0, nullptr, 4, &h5), FI_BAD_ARG);
  EXPECT_EQ(FiFindIndex(nullptr, 1, nullptr, &h5), FI_BAD_ARG);
}

TEST_F(Tree, HandlePoolsRunOut) {
  Make(4, 4);
  // The area's own pool: 64 handles, then 2.
  std::vector<FiHandle*> taken;
  FiHandle* h = nullptr;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(FiOpenIndex(area_, 1, FI_POOL_AREA, keys_.data(), 4, &h), FI_EXISTS);
    taken.push_back(h);
  }
  EXPECT_EQ(FiOpenIndex(area_, 1, FI_POOL_AREA, keys_.data(), 4, &h), FI_NO_SPACE);
  for (FiHandle* x : taken) EXPECT_EQ(FiReleaseHandle(x), FI_O_K);
  taken.clear();
  // The process-wide pool (the fixture holds one of its 64).
  int rc;
  while ((rc = FiFindIndex(area_, 1, keys_.data(), &h)) == FI_O_K) taken.push_back(h);
  EXPECT_EQ(rc, FI_NO_SPACE);
  EXPECT_EQ(taken.size(), 63u);
  EXPECT_EQ(FiOpenIndex(area_, 1, 0, keys_.data(), 4, &h), FI_NO_SPACE);
  for (FiHandle* x : taken) EXPECT_EQ(FiReleaseHandle(x), FI_O_K);
}

TEST(FiHandleTest, NotSupported) {
  int32_t w = 0;
  EXPECT_EQ(FiReturnNotSupported(nullptr, &w), FI_NOT_SUPPORTED);
  EXPECT_EQ(w, -1);
  EXPECT_STREQ(FiRcName(FI_NOT_FOUND), "FI_NOT_FOUND");
  EXPECT_STREQ(FiRcText(FI_NO_SPACE), "no space");
  EXPECT_STREQ(FiRcName(1), "FI_?");
}

// ---------------------------------------------------------------------------
// Shapes after insertion and removal.

TEST_F(Tree, InsertShapes) {
  Make(10, 3);
  const uint32_t freeNodes = Stats().freeNodes;
  ASSERT_EQ(Put(0, u"ab1"), FI_O_K);
  EXPECT_EQ(Stats().freeNodes, freeNodes) << "the first key takes no node";
  fi::Base b(area_);
  const fi::Desc* d = b.at<fi::Desc>(h_->desc);
  EXPECT_EQ(d->root, leaves_[u"ab1"]);

  // The same key again: 3, nothing taken.
  const FiStatistics before = Stats();
  EXPECT_EQ(Put(1, u"ab1"), FI_KEY_PRESENT);
  EXPECT_EQ(Stats().freeLeaves, before.freeLeaves);
  EXPECT_EQ(d->nKeys, 1u);

  ASSERT_EQ(Put(1, u"ab2"), FI_O_K);   // a node at position 2 over both
  ASSERT_EQ(Put(2, u"c00"), FI_O_K);   // a new root at position 0
  ASSERT_EQ(Put(3, u"ab3"), FI_O_K);   // a third child of the position-2 node
  fitest::WalkTree(h_);
  const fi::Node* root = b.at<fi::Node>(d->root);
  EXPECT_EQ(root->position, 0);
  EXPECT_EQ(root->nChildren, 2u);
  // Child list: the newest first.
  EXPECT_EQ(root->firstChild, leaves_[u"c00"]);
  const fi::Node* n2 = b.at<fi::Node>(b.at<fi::Link>(root->firstChild)->nextSib);
  EXPECT_EQ(n2->position, 2);
  EXPECT_EQ(n2->label, u'a');
  EXPECT_EQ(n2->nChildren, 3u);
  EXPECT_EQ(Stats().nodesInUse, 2u);
}

TEST_F(Tree, RemoveShapes) {
  Make(10, 3);
  ASSERT_EQ(Put(0, u"ab1"), FI_O_K);
  ASSERT_EQ(Put(1, u"ab2"), FI_O_K);
  ASSERT_EQ(Put(2, u"c00"), FI_O_K);
  fi::Base b(area_);
  const fi::Desc* d = b.at<fi::Desc>(h_->desc);

  // One of two children goes: their node is freed and the other child is
  // lifted into its place with the node's label.
  ASSERT_EQ(FiRemove(h_, leaves_[u"ab1"]), FI_O_K);
  fitest::WalkTree(h_);
  const fi::Node* root = b.at<fi::Node>(d->root);
  EXPECT_EQ(root->nChildren, 2u);
  const fi::Leaf* lifted = b.at<fi::Leaf>(leaves_[u"ab2"]);
  EXPECT_EQ(lifted->parent, d->root);
  EXPECT_EQ(lifted->label, u'a');
  EXPECT_EQ(Stats().nodesInUse, 1u);
  uint32_t leaf = 0;
  EXPECT_EQ(FiFindExact(h_, Key(u"ab2").data(), &leaf), FI_O_K);

  // Again: the root node goes, the last leaf becomes the root.
  ASSERT_EQ(FiRemove(h_, leaves_[u"c00"]), FI_O_K);
  EXPECT_EQ(d->root, leaves_[u"ab2"]);
  EXPECT_EQ(b.at<fi::Leaf>(d->root)->parent, 0u);
  EXPECT_EQ(Stats().nodesInUse, 0u);
  // Removing the root leaf empties the tree.
  ASSERT_EQ(FiRemove(h_, leaves_[u"ab2"]), FI_O_K);
  EXPECT_EQ(d->root, 0u);
  EXPECT_EQ(d->nKeys, 0u);
  EXPECT_EQ(Stats().freeLeaves, 10u);
  EXPECT_EQ(FiFindExact(h_, Key(u"ab2").data(), &leaf), FI_NOT_FOUND);
}

TEST_F(Tree, RemoveRefusesForeignLeaves) {
  Make(10, 3);
  ASSERT_EQ(Put(0, u"ab1"), FI_O_K);
  ASSERT_EQ(Put(1, u"ab2"), FI_O_K);
  // A second index of the same area with its own root leaf.
  FiHandle* other = nullptr;
  ASSERT_EQ(FiOpenIndex(area_, 2, 0, keys_.data(), 3, &other), FI_O_K);
  uint32_t otherLeaf = 0;
  ASSERT_EQ(FiInsert(other, Slot(0), Slot(0), &otherLeaf), FI_O_K);
  struct Case { const char* what; FiHandle* h; uint32_t leaf; } cases[] = {
      {"root leaf of another index", h_, otherLeaf},
      {"inner leaf of another index", other, leaves_[u"ab1"]},
      {"not a record", h_, 12345},
      {"a node", h_, fi::Base(area_).at<fi::Desc>(h_->desc)->root},
      {"a free leaf", h_, FiStackRecords(area_->leafStack, 10)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiRemove(c.h, c.leaf), FI_NOT_FOUND) << c.what;
    fitest::WalkTree(h_);
    fitest::WalkTree(other);
  }
  ASSERT_EQ(FiRemove(h_, leaves_[u"ab1"]), FI_O_K);
  EXPECT_EQ(FiRemove(h_, leaves_[u"ab1"]), FI_NOT_FOUND) << "removed twice";
  EXPECT_EQ(FiIndexStatistics(h_, nullptr), FI_BAD_ARG);
  FiStatistics st;
  EXPECT_EQ(FiIndexStatistics(other, &st), FI_O_K);
  EXPECT_EQ(st.keysInUse, 2u);
  FiReleaseHandle(other);
}

TEST_F(Tree, KeysOutsideTheBaseAreRefused) {
  Make(4, 3);
  uint32_t leaf = 0;
  // A key below the base cannot be kept as an offset from it.
  ORV_UTF16* k = Slot(0);
  auto* below = reinterpret_cast<const ORV_UTF16*>(reinterpret_cast<uintptr_t>(k) - 2);
  EXPECT_EQ(FiInsert(h_, below, k, &leaf), FI_BAD_ARG);
  EXPECT_EQ(FiInsert(h_, k, nullptr, &leaf), FI_BAD_ARG);
  EXPECT_EQ(Stats().freeLeaves, 4u);
}

TEST_F(Tree, LeavesRunOut) {
  Make(2, 3);
  ASSERT_EQ(Put(0, u"aaa"), FI_O_K);
  ASSERT_EQ(Put(1, u"aab"), FI_O_K);
  const std::vector<uint64_t> before = mem_;
  EXPECT_EQ(Put(2, u"bbb"), FI_NO_SPACE);
  EXPECT_EQ(mem_, before) << "the area is unchanged";
}

TEST_F(Tree, NodesRunOut) {
  // 1000 keys without the flag: 600 nodes. Distinct keys of two letters make
  // every node binary, so n keys need n - 1 nodes: key 602 finds none.
  Make(1000, 10, 0, 1);
  int i = 0;
  auto binKey = [](int v) {
    std::u16string s;
    for (int bit = 9; bit >= 0; --bit) s += (v >> bit) & 1 ? u'b' : u'a';
    return s;
  };
  for (; i < 601; ++i) ASSERT_EQ(Put(i, binKey(i * 7 % 1024)), FI_O_K) << i;
  EXPECT_EQ(Stats().freeNodes, 0u);
  const std::vector<uint64_t> before = mem_;
  EXPECT_EQ(Put(i, binKey(i * 7 % 1024)), FI_NO_SPACE);
  EXPECT_EQ(mem_, before) << "leaf given back, tree unchanged";
  EXPECT_EQ(Stats().freeLeaves, 399u);
  // Removing a key frees a node for the next one.
  ASSERT_EQ(FiRemove(h_, leaves_[binKey(0)]), FI_O_K);
  EXPECT_EQ(Put(i, binKey(i * 7 % 1024)), FI_O_K);
  fitest::WalkTree(h_);
}

// ---------------------------------------------------------------------------
// Searches.

TEST_F(Tree, ExactFind) {
  Make(10, 4);
  ASSERT_EQ(Put(0, u"abcd"), FI_O_K);
  ASSERT_EQ(Put(1, u"abce"), FI_O_K);
  uint32_t leaf = 0;
  struct Case { const char16_t* key; int rc; } cases[] = {
      {u"abcd", FI_O_K}, {u"abce", FI_O_K}, {u"abcf", FI_NOT_FOUND},
      {u"xbcd", FI_NOT_FOUND},  // differs at a position no node looks at
      {u"ab\xFFFF" u"d", FI_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(FiFindExact(h_, Key(c.key).data(), &leaf), c.rc) << "key";
  EXPECT_EQ(FiFindExact(h_, Key(u"abce").data(), &leaf), FI_O_K);
  EXPECT_EQ(leaf, leaves_[u"abce"]);
  EXPECT_EQ(FiLeafValue(h_, leaf), 4u * 2u);
  EXPECT_EQ(FiLeafRecord(h_, leaf), Slot(1));
}

TEST_F(Tree, GenericFindInBatches) {
  Make(20, 4);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Put(i, std::u16string(u"ab") + char16_t(u'0' + i) + u'x'), FI_O_K);
  ASSERT_EQ(Put(5, u"ac0x"), FI_O_K);
  auto k = Key(u"ab\xFFFFx");
  uint32_t out[3], cont = FI_FIND_START;
  int n = 0;
  ASSERT_EQ(FiFind(h_, k.data(), 3, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(cont, 1u);
  std::vector<uint32_t> all(out, out + 3);
  ASSERT_EQ(FiFind(h_, k.data(), 3, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cont, 0u);
  all.insert(all.end(), out, out + 2);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no result twice";
  // Exactly as many matches as the batch: one call, continuation 0.
  int calls = 0;
  EXPECT_EQ(FindAll(u"\xFFFF" u"b\xFFFF" u"x", 5, &calls).size(), 5u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(FindAll(u"\xFFFF\xFFFF\xFFFF\xFFFF", 1, &calls).size(), 6u);
  EXPECT_EQ(calls, 6);
  EXPECT_TRUE(FindAll(u"zzzz", 4).empty());
}

TEST_F(Tree, GenericFindStoredWildcards) {
  Make(20, 4);
  ASSERT_EQ(Put(0, u"ab\xFFFF" u"d"), FI_O_K);   // wildcard in a leaf's key
  ASSERT_EQ(Put(1, u"\xFFFF" u"bcd"), FI_O_K);   // wildcard as a node's child label
  ASSERT_EQ(Put(2, u"xbcd"), FI_O_K);
  ASSERT_EQ(Put(3, u"ybce"), FI_O_K);
  struct Case { const char16_t* key; size_t n; } cases[] = {
      {u"abcd", 2},   // the two stored wildcards
      {u"xbcd", 2},   // itself and the stored wildcard at 0
      {u"ybce", 1},
      {u"qbqd", 0},
      {u"\xFFFF" u"bce", 1},
      {u"\xFFFF\xFFFF\xFFFF\xFFFF", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(FindAll(c.key, 2).size(), c.n);
  // The exact find does not look through wildcards.
  uint32_t leaf;
  EXPECT_EQ(FiFindExact(h_, Key(u"abcd").data(), &leaf), FI_NOT_FOUND);
  // When the stored wildcard child goes, so does the node's flag.
  ASSERT_EQ(FiRemove(h_, leaves_[u"\xFFFF" u"bcd"]), FI_O_K);
  fitest::WalkTree(h_);
  EXPECT_EQ(FindAll(u"xbcd", 2).size(), 1u);
}

TEST_F(Tree, GenericFindEdgeCases) {
  Make(10, 4);
  uint32_t out[4], cont = FI_FIND_START;
  int n = -1;
  auto k = Key(u"abcd");
  // An empty index: nothing, ended.
  ASSERT_EQ(FiFind(h_, k.data(), 4, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cont, 0u);
  // No room for a result, or nowhere to put one: refused.
  cont = FI_FIND_START;
  EXPECT_EQ(FiFind(h_, k.data(), 0, out, &n, &cont), FI_BAD_ARG);
  EXPECT_EQ(FiFind(h_, k.data(), 4, nullptr, &n, &cont), FI_BAD_ARG);
  EXPECT_EQ(FiFind(h_, k.data(), 4, out, &n, nullptr), FI_BAD_ARG);

  for (int i = 0; i < 4; ++i) ASSERT_EQ(Put(i, std::u16string(u"abc") + char16_t(u'0' + i)), FI_O_K);
  auto any = Key(u"abc\xFFFF");
  // Continuing after the search ended finds nothing more.
  cont = FI_FIND_START;
  ASSERT_EQ(FiFind(h_, any.data(), 4, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(cont, 0u);
  cont = 1;
  ASSERT_EQ(FiFind(h_, any.data(), 4, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cont, 0u);
  // A change of the tree while a search is pending ends that search instead
  // of letting it walk records that may be gone.
  cont = FI_FIND_START;
  ASSERT_EQ(FiFind(h_, any.data(), 1, out, &n, &cont), FI_O_K);
  ASSERT_EQ(cont, 1u);
  ASSERT_EQ(FiRemove(h_, leaves_[u"abc2"]), FI_O_K);
  ASSERT_EQ(FiFind(h_, any.data(), 4, out, &n, &cont), FI_O_K);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cont, 0u);
}

TEST_F(Tree, PaddedFind) {
  Make(10, 6);
  // Stored keys padded with blanks (the area's pad unit).
  ASSERT_EQ(Put(0, u"ab    "), FI_O_K);
  ASSERT_EQ(Put(1, u"abcd  "), FI_O_K);
  ASSERT_EQ(Put(2, u"abcdef"), FI_O_K);
  uint32_t leaf = 0;
  struct Case { const char16_t* key; ORV_UTF16 end; int rc; const char16_t* found; } cases[] = {
      {u"abcdef", u'$', FI_O_K, u"abcdef"},     // equal
      {u"abcd  ", u'$', FI_O_K, u"abcd  "},
      {u"abcd$x", u'$', FI_O_K, u"abcd  "},     // pad in the stored key where the request ends
      {u"ab$xyz", u'$', FI_O_K, u"ab    "},
      {u"abc$  ", u'$', FI_NOT_FOUND, nullptr}, // the stored key holds 'd', not the pad
      {u"abcd#x", u'$', FI_NOT_FOUND, nullptr}, // the request holds no end unit there
  };
  for (const Case& c : cases) {
    std::u16string k(c.key);
    EXPECT_EQ(FiFindPadded(h_, k.data(), c.end, &leaf), c.rc) << "padded find";
    if (c.found) {
      EXPECT_EQ(leaf, leaves_[c.found]);
    }
  }
}

TEST_F(Tree, DumpAndStatistics) {
  Make(10, 3);
  ASSERT_EQ(Put(0, u"ab1"), FI_O_K);
  ASSERT_EQ(Put(1, u"ab2"), FI_O_K);
  ASSERT_EQ(Put(2, std::u16string(u"c\x01") + u"\xFFFF"), FI_O_K);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  ASSERT_EQ(FiDumpIndex(h_, f), FI_O_K);
  std::fclose(f);
  EXPECT_EQ(std::string(buf),
            " PT : 3 keys\n"
            " -> [0]\n"
            "     c> c..\n"
            "     a> [2]\n"
            "         2> ab2\n"
            "         1> ab1\n");
  free(buf);

  FiStatistics st = Stats();
  EXPECT_EQ(0, std::memcmp(st.name, u"TEST            ", 32));
  EXPECT_EQ(st.zero, 0u);
  EXPECT_EQ(st.treeNodes, 2u);
  EXPECT_EQ(st.treeLeaves, 3u);
  EXPECT_EQ(st.height, 3u);
  EXPECT_FLOAT_EQ(st.meanLeafDepth, 5.0f / 3);
  EXPECT_FLOAT_EQ(st.meanChildren[0], 2.0f);
  EXPECT_FLOAT_EQ(st.meanChildren[1], 2.0f);
  EXPECT_FLOAT_EQ(st.meanBuckets, 2.0f);
  EXPECT_FLOAT_EQ(st.meanPathChildren, (2.0f + 4 + 4) / 3);
  EXPECT_EQ(st.keysInUse, 3u);
  EXPECT_EQ(st.freeLeaves, 7u);

  // Counts that disagree answer 5.
  fi::Desc* d = fi::Base(area_).at<fi::Desc>(h_->desc);
  d->nKeys++;
  EXPECT_EQ(FiIndexStatistics(h_, &st), FI_INCONSISTENT);
  d->nKeys--;
  area_->nOpen++;
  EXPECT_EQ(FiIndexStatistics(h_, &st), FI_INCONSISTENT);
  area_->nOpen--;
  area_->leafTop -= 4;
  EXPECT_EQ(FiIndexStatistics(h_, &st), FI_INCONSISTENT);
  area_->leafTop += 4;
  EXPECT_EQ(FiIndexStatistics(h_, &st), FI_O_K);
}

TEST_F(Tree, ClearTree) {
  Make(50, 4);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(Put(i, std::u16string(1, char16_t(u'a' + i % 7)) + char16_t(u'a' + i / 7) + u"zz"), FI_O_K);
  EXPECT_GT(Stats().nodesInUse, 5u);
  ASSERT_EQ(FiClearTree(area_, h_->desc), FI_O_K);
  FiStatistics st = Stats();
  EXPECT_EQ(st.treeLeaves, 0u);
  EXPECT_EQ(st.freeLeaves, 50u);
  EXPECT_EQ(st.freeNodes, st.nNodes);
  // Nodes go back with clear bucket heads.
  fi::Base b(area_);
  for (uint32_t i = 0; i < area_->nNodes; ++i)
    for (uint32_t bk : b.at<fi::Node>(FiStackRecords(area_->nodeStack, area_->nNodes) + i * 100)->bucket)
      ASSERT_EQ(bk, 0u);
  ASSERT_EQ(Put(0, u"abcd"), FI_O_K);
  EXPECT_EQ(FiClearTree(nullptr, 0), FI_BAD_ARG);
}

}  // namespace
