// Test helpers of the FI index: the wildcard unit the tests give the index,
// and an invariant walker over a tree that reads the records inside the area,
// independent of the index's own statistics.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "fi/fiint.h"

namespace fitest {

// The wildcard unit of the tests' indexes.
inline constexpr ORV_UTF16 W = 0xFFFF;

struct WalkResult {
  uint32_t nodes = 0;
  uint32_t leaves = 0;
  std::vector<uint32_t> leafOffsets;  // in walk order
};

// Checks the shape of the handle's tree and returns what it found; every
// broken invariant is a test failure naming the record.
inline WalkResult WalkTree(FiHandle* h) {
  WalkResult res;
  FiArea* a = fi::HandleArea(h);
  fi::Base b(a);
  char* base = fi::HandleBase(h, a);
  const fi::Desc* d = b.at<fi::Desc>(h->desc);
  const uint32_t len = d->keyLen;
  const uint32_t nodeRecs = FiStackRecords(a->nodeStack, a->nNodes);
  const uint32_t leafRecs = FiStackRecords(a->leafStack, a->nLeaves);
  auto keyOf = [&](uint32_t leaf) {
    return reinterpret_cast<const ORV_UTF16*>(base + b.at<fi::Leaf>(leaf)->keyOfs);
  };
  auto isNodeRec = [&](uint32_t o) {
    return o >= nodeRecs && (o - nodeRecs) % fi::NODE_SIZE == 0 && (o - nodeRecs) / fi::NODE_SIZE < a->nNodes;
  };
  auto isLeafRec = [&](uint32_t o) {
    return o >= leafRecs && (o - leafRecs) % fi::LEAF_SIZE == 0 && (o - leafRecs) / fi::LEAF_SIZE < a->nLeaves;
  };
  if (d->root == 0) {
    EXPECT_EQ(d->nKeys, 0u);
    return res;
  }
  EXPECT_EQ(b.at<fi::Link>(d->root)->parent, 0u) << "root has a parent";

  // Returns one key below `o` (for the prefix checks of its ancestors).
  struct Frame { uint32_t ofs; int parentPos; };
  std::vector<Frame> stack{{d->root, -1}};
  std::set<uint32_t> seen;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!seen.insert(f.ofs).second) {
      ADD_FAILURE() << "record " << f.ofs << " reached twice";
      return res;
    }
    const fi::Link* l = b.at<fi::Link>(f.ofs);
    if (l->position == FI_LEAF_MARK) {
      EXPECT_TRUE(isLeafRec(f.ofs)) << "leaf " << f.ofs << " outside the leaf records";
      res.leaves++;
      res.leafOffsets.push_back(f.ofs);
      continue;
    }
    EXPECT_TRUE(isNodeRec(f.ofs)) << "node " << f.ofs << " outside the node records";
    const fi::Node* n = b.at<fi::Node>(f.ofs);
    res.nodes++;
    EXPECT_GT(n->position, f.parentPos) << "positions must grow downwards at " << f.ofs;
    EXPECT_LT(static_cast<uint32_t>(n->position), len);
    EXPECT_GE(n->nChildren, 2u) << "node " << f.ofs << " with fewer than two children";
    // Child list: back links, parents, distinct labels, each in its bucket.
    uint32_t listed = 0, prev = 0;
    std::set<ORV_UTF16> labels;
    bool wildChild = false;
    for (uint32_t c = n->firstChild; c != 0; c = b.at<fi::Link>(c)->nextSib) {
      const fi::Link* cl = b.at<fi::Link>(c);
      EXPECT_EQ(cl->prevSib, prev) << "sibling back link of " << c;
      EXPECT_EQ(cl->parent, f.ofs) << "parent of " << c;
      EXPECT_TRUE(labels.insert(cl->label).second) << "label twice under " << f.ofs;
      wildChild |= cl->label == a->wildcard;
      bool inBucket = false;
      for (uint32_t x = n->bucket[cl->label & 15]; x != 0; x = b.at<fi::Link>(x)->nextInBucket)
        inBucket |= x == c;
      EXPECT_TRUE(inBucket) << "child " << c << " not in its bucket";
      prev = c;
      if (++listed > a->nLeaves + a->nNodes) break;
      stack.push_back({c, n->position});
    }
    EXPECT_EQ(listed, n->nChildren) << "child count of " << f.ofs;
    uint32_t bucketed = 0;
    for (uint32_t bk = 0; bk < 16; ++bk)
      for (uint32_t x = n->bucket[bk]; x != 0 && bucketed <= listed; x = b.at<fi::Link>(x)->nextInBucket) {
        EXPECT_EQ(b.at<fi::Link>(x)->label & 15u, bk);
        ++bucketed;
      }
    EXPECT_EQ(bucketed, listed) << "bucket chains of " << f.ofs;
    EXPECT_EQ((n->flags & fi::FLAG_WILD) != 0, wildChild) << "wildcard flag of " << f.ofs;
  }
  EXPECT_EQ(res.leaves, d->nKeys) << "leaves against the descriptor's key count";

  // Every leaf: below each ancestor, the leaf agrees with the ancestor's first
  // leaf before the ancestor's position, and holds its own branch's label there.
  for (uint32_t leaf : res.leafOffsets) {
    const ORV_UTF16* k = keyOf(leaf);
    uint32_t child = leaf;
    for (uint32_t p = b.at<fi::Link>(leaf)->parent; p != 0; child = p, p = b.at<fi::Link>(p)->parent) {
      const fi::Node* n = b.at<fi::Node>(p);
      EXPECT_EQ(k[n->position], b.at<fi::Link>(child)->label) << "label on the path of " << leaf;
      uint32_t rep = n->firstChild;
      while (b.at<fi::Link>(rep)->position != FI_LEAF_MARK) rep = b.at<fi::Node>(rep)->firstChild;
      EXPECT_EQ(0, std::memcmp(k, keyOf(rep), 2u * static_cast<uint32_t>(n->position)))
          << "prefix below node " << p;
    }
  }
  return res;
}

}  // namespace fitest
