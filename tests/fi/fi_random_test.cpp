// Randomized differential test of the index trees against a brute-force
// reference: mixed inserts, removals, exact and generic finds with wildcard
// units on both sides, generic results fetched in batches of 1 to 7.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "fi/fi.h"
#include "fi_walk.h"

namespace {

using fitest::W;
constexpr uint32_t L = 14;

// One key record of the caller: the key the index refers to.
struct Rec {
  ORV_UTF16 key[L];
  uint32_t leaf;
};

struct Config {
  const char* name;
  uint32_t flags;
  int nKeys;        // area capacity
  int ops;
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class Differential : public ::testing::TestWithParam<Config> {};

// Units whose low four bits collide pairwise ('a'/'q', 'b'/'r', 'o'/'/' and
// the wildcard), so bucket chains get longer than one.
const ORV_UTF16 kAlphabet[] = {u'a', u'q', u'b', u'r', u'o', u'/'};

bool Matches(const ORV_UTF16* s, const ORV_UTF16* r) {
  for (uint32_t i = 0; i < L; ++i)
    if (s[i] != r[i] && s[i] != W && r[i] != W) return false;
  return true;
}

TEST_P(Differential, AgainstBruteForce) {
  const Config cfg = GetParam();
  std::mt19937 rng(20240601u + cfg.flags);
  std::vector<uint64_t> mem(FiSize(2, cfg.nKeys, L, cfg.flags) / 8 + 1);
  FiArea* area = nullptr;
  ASSERT_EQ(FiInit(mem.data(), u"DIFF", cfg.flags, 2, cfg.nKeys, L, W, u' ', &area), FI_O_K);

  std::vector<Rec> recs(static_cast<size_t>(cfg.nKeys) + 1);
  FiHandle* h = nullptr;
  ASSERT_EQ(FiOpenIndex(area, 7, 0, recs.data(), L, &h), FI_O_K);

  std::vector<int> freeSlots;
  for (int i = cfg.nKeys; i >= 0; --i) freeSlots.push_back(i);
  std::map<std::u16string, int> ref;  // key -> record slot

  auto randKey = [&](ORV_UTF16* k, int wildPermille) {
    // Half the keys share a prefix of six units, as lock arguments share
    // their table name.
    bool prefixed = rng() % 2 == 0;
    for (uint32_t i = 0; i < L; ++i) {
      if (prefixed && i < 6) { k[i] = u"TABLE1"[i]; continue; }
      k[i] = static_cast<int>(rng() % 1000) < wildPermille ? W : kAlphabet[rng() % 6];
    }
  };
  auto asString = [](const ORV_UTF16* k) { return std::u16string(k, L); };

  int exhausted = 0, presentRefused = 0, genericFound = 0, multiBatch = 0;
  for (int op = 1; op <= cfg.ops; ++op) {
    int kind = static_cast<int>(rng() % 100);
    if (kind < 35) {  // insert
      ORV_UTF16 k[L];
      randKey(k, 40);
      int slot = freeSlots.back();
      std::copy(k, k + L, recs[slot].key);
      uint32_t leaf = 0;
      const uint32_t leafTop = area->leafTop, nodeTop = area->nodeTop;
      int rc = FiInsert(h, recs[slot].key, &recs[slot], &leaf);
      const bool present = ref.count(asString(k)) != 0;
      const bool leavesGone = ref.size() == static_cast<size_t>(cfg.nKeys);
      if (rc == FI_KEY_PRESENT || rc == FI_NO_SPACE) {
        // Refused: leaf and node stacks and the key count as they were.
        ASSERT_EQ(area->leafTop, leafTop) << "op " << op;
        ASSERT_EQ(area->nodeTop, nodeTop) << "op " << op;
        ASSERT_EQ(fi::Base(area).at<fi::Desc>(h->desc)->nKeys, ref.size());
      }
      if (present && !leavesGone) {
        ASSERT_EQ(rc, FI_KEY_PRESENT) << "op " << op;
        ++presentRefused;
      } else if (rc == FI_NO_SPACE) {
        // Out of leaves, or (reduced budget) out of nodes.
        ASSERT_TRUE(leavesGone || cfg.flags == 0) << "op " << op;
        if (++exhausted <= 20) {
          ASSERT_EQ(fitest::WalkTree(h).leaves, ref.size());
        }
      } else {
        ASSERT_FALSE(present) << "op " << op;
        ASSERT_EQ(rc, FI_O_K) << "op " << op;
        recs[slot].leaf = leaf;
        ref[asString(k)] = slot;
        freeSlots.pop_back();
      }
    } else if (kind < 60) {  // remove
      if (ref.empty()) continue;
      auto it = ref.begin();
      std::advance(it, rng() % ref.size());
      ASSERT_EQ(FiRemove(h, recs[it->second].leaf), FI_O_K) << "op " << op;
      // A second removal of the same leaf is refused.
      ASSERT_EQ(FiRemove(h, recs[it->second].leaf), FI_NOT_FOUND) << "op " << op;
      freeSlots.push_back(it->second);
      ref.erase(it);
    } else if (kind < 75) {  // exact find
      ORV_UTF16 k[L];
      if (!ref.empty() && rng() % 2) {
        auto it = ref.begin();
        std::advance(it, rng() % ref.size());
        std::copy(it->first.begin(), it->first.end(), k);
      } else {
        randKey(k, 40);
      }
      uint32_t leaf = 0;
      int rc = FiFindExact(h, k, &leaf);
      auto it = ref.find(asString(k));
      if (it == ref.end()) {
        ASSERT_EQ(rc, FI_NOT_FOUND) << "op " << op;
      } else {
        ASSERT_EQ(rc, FI_O_K) << "op " << op;
        ASSERT_EQ(leaf, recs[it->second].leaf);
        ASSERT_EQ(FiLeafRecord(h, leaf), &recs[it->second]);
      }
    } else {  // generic find in batches of 1..7
      ORV_UTF16 k[L];
      if (!ref.empty() && rng() % 2) {
        // A stored key with some of its units made wildcards: it finds itself
        // and, the more wildcards, the more others.
        auto it = ref.begin();
        std::advance(it, rng() % ref.size());
        const int permille = 300 + static_cast<int>(rng() % 3) * 275;
        for (uint32_t i = 0; i < L; ++i) k[i] = static_cast<int>(rng() % 1000) < permille ? W : it->first[i];
      } else {
        randKey(k, rng() % 3 == 0 ? 300 : 60);
      }
      std::multiset<uint32_t> expected, got;
      for (auto& [key, slot] : ref)
        if (Matches(recs[slot].key, k)) expected.insert(recs[slot].leaf);
      int batch = 1 + static_cast<int>(rng() % 7);
      uint32_t cont = FI_FIND_START;
      uint32_t out[7];
      int calls = 0;
      do {
        int n = -1;
        ASSERT_EQ(FiFind(h, k, batch, out, &n, &cont), FI_O_K);
        ASSERT_TRUE(n >= 0 && n <= batch);
        ASSERT_TRUE(cont == 0 || cont == 1);
        if (cont == 1) {
          ASSERT_EQ(n, batch) << "a batch ends early only at the end";
        }
        got.insert(out, out + n);
        ASSERT_LE(++calls, cfg.nKeys + 2);
      } while (cont != 0);
      ASSERT_EQ(got, expected) << "op " << op << " batch " << batch;
      multiBatch += calls > 1;
      genericFound += static_cast<int>(got.size());
    }

    if (op % 1000 == 0) {
      FiStatistics st;
      ASSERT_EQ(FiIndexStatistics(h, &st), FI_O_K) << "op " << op;
      ASSERT_EQ(st.treeLeaves, ref.size());
      fitest::WalkResult w = fitest::WalkTree(h);
      ASSERT_FALSE(HasFailure()) << "op " << op;
      ASSERT_EQ(w.leaves, ref.size());
      ASSERT_EQ(st.treeNodes, w.nodes);
      std::multiset<uint32_t> walked(w.leafOffsets.begin(), w.leafOffsets.end()), refLeaves;
      for (auto& [key, slot] : ref) refLeaves.insert(recs[slot].leaf);
      ASSERT_EQ(walked, refLeaves);
    }
  }
  // The run must have reached the interesting roads.
  EXPECT_GT(exhausted, 0);
  EXPECT_GT(presentRefused, 0);
  EXPECT_GT(genericFound, 1000);
  EXPECT_GT(multiBatch, 1000);

  // Emptying the index gives every node and leaf back.
  for (auto& [key, slot] : ref) ASSERT_EQ(FiRemove(h, recs[slot].leaf), FI_O_K);
  FiStatistics st;
  ASSERT_EQ(FiIndexStatistics(h, &st), FI_O_K);
  EXPECT_EQ(st.freeLeaves, static_cast<uint32_t>(cfg.nKeys));
  EXPECT_EQ(st.freeNodes, st.nNodes);
  EXPECT_EQ(FiCloseIndex(h), FI_O_K);
}

// With one node per key the leaves run out first; with the reduced budget of
// 0.6 nodes per key (1000 keys, no flag) the nodes run out first.
INSTANTIATE_TEST_SUITE_P(
    Fi, Differential,
    ::testing::Values(Config{"FullNodes", FI_FLAG_FULL_NODES, 700, 120000},
                      Config{"ReducedNodes", 0, 1000, 100000}),
    [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

}  // namespace
