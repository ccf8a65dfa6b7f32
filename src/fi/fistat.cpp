// Looking at an index from outside: its statistics with the consistency check
// of the area's counts, and the dump of a tree to a stream.
#include <cstring>
#include <vector>
#include "fi/fiint.h"
#include "fi/fiout.h"

using fi::Base;
using fi::Desc;
using fi::Leaf;
using fi::Link;
using fi::Node;

int FiIndexStatistics(FiHandle* h, FiStatistics* out) {
  if (h == nullptr || out == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  FiArea* a = fi::HandleArea(h);
  Base b(a);
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->name, a->name, sizeof out->name);
  out->nLeaves = a->nLeaves;
  out->nNodes = a->nNodes;
  out->nDescriptors = a->nDescriptors;
  // Nothing is read through offsets the header does not vouch for.
  fi::Regions r;
  if (!fi::AreaRegions(a, &r) || !r.desc(h->desc)) return FI_INCONSISTENT;
  bool damaged = false;
  uint32_t chainLen = 0;
  for (uint32_t d = a->descChain; d != 0; d = b.at<Desc>(d)->next) {
    if (!r.desc(d) || chainLen == r.nDesc) {
      damaged = true;
      break;
    }
    out->keysInUse += b.at<Desc>(d)->nKeys;
    ++chainLen;
  }
  out->indexesOpen = a->nOpen;
  out->freeLeaves = FiStackCount(a, a->leafStack, a->leafTop);
  out->freeNodes = FiStackCount(a, a->nodeStack, a->nodeTop);
  out->freeDescriptors = FiStackCount(a, a->descStack, a->descTop);
  out->nodesInUse = a->nNodes - out->freeNodes;

  // Depth-first over the tree, each entry with its depth and the children
  // counted along its path.
  struct Item { uint32_t ofs, depth, pathChildren; };
  std::vector<Item> stack;
  uint32_t nodesAt[16] = {}, childrenAt[16] = {};
  double depthSum = 0, bucketSum = 0, pathSum = 0;
  const Desc* desc = b.at<Desc>(h->desc);
  const uint32_t len = desc->keyLen;
  if (desc->root) stack.push_back({desc->root, 0, 0});
  uint64_t limit = uint64_t{a->nLeaves} + a->nNodes;  // a cycle must not hang us
  while (!stack.empty() && !damaged) {
    Item it = stack.back();
    stack.pop_back();
    const Link* l = b.at<Link>(it.ofs);
    bool leaf = r.leaf(it.ofs) && l->position == FI_LEAF_MARK;
    if ((!leaf && (!r.node(it.ofs) || uint32_t(l->position) >= len)) ||
        out->treeLeaves + out->treeNodes >= limit) {
      damaged = true;
      break;
    }
    if (out->height < it.depth + 1) out->height = it.depth + 1;
    if (leaf) {
      out->treeLeaves++;
      depthSum += it.depth;
      pathSum += it.pathChildren;
      continue;
    }
    const Node* n = b.at<Node>(it.ofs);
    out->treeNodes++;
    if (it.depth < 16) {
      nodesAt[it.depth]++;
      childrenAt[it.depth] += n->nChildren;
    }
    for (uint32_t bk : n->bucket) bucketSum += bk != 0;
    uint32_t children = 0;
    for (uint32_t c = n->firstChild; c != 0; c = b.at<Link>(c)->nextSib) {
      if ((!r.leaf(c) && !r.node(c)) || b.at<Link>(c)->parent != it.ofs || ++children > fi::MAX_CHILDREN) {
        damaged = true;
        break;
      }
      stack.push_back({c, it.depth + 1, it.pathChildren + n->nChildren});
    }
  }
  if (out->treeLeaves) {
    out->meanLeafDepth = static_cast<float>(depthSum / out->treeLeaves);
    out->meanPathChildren = static_cast<float>(pathSum / out->treeLeaves);
  }
  if (out->treeNodes) out->meanBuckets = static_cast<float>(bucketSum / out->treeNodes);
  for (int i = 0; i < 16; ++i)
    if (nodesAt[i]) out->meanChildren[i] = static_cast<float>(childrenAt[i]) / nodesAt[i];

  if (damaged || chainLen != a->nOpen || out->keysInUse != a->nLeaves - out->freeLeaves ||
      a->nOpen != a->nDescriptors - out->freeDescriptors || out->treeLeaves != desc->nKeys)
    return FI_INCONSISTENT;
  return FI_O_K;
}

// The dump writes each leaf's key; the key length comes from the descriptor.
// It follows only sound links: positions rise on the way down (so the depth
// stays below the key length), a child hangs under its node, and a child list
// ends; at damage it writes "?" and goes no further.
namespace {
struct DumpCtx {
  FILE* f;
  Base b;
  const char* base;
  uint32_t len;
  fi::Regions r;
  uint32_t extent;
};

void dumpRec(const DumpCtx& c, uint32_t ofs, int depth, ORV_UTF16 label, int32_t above) {
  for (int i = 0; i < depth; ++i) fputsU16(cU("    "), c.f);
  fputsU16(cU(" "), c.f);
  fi::PutUnitPrintable(c.f, label);
  fputsU16(cU("> "), c.f);
  const Link* l = c.b.at<Link>(ofs);
  if (c.r.node(ofs) && l->position > above && uint32_t(l->position) < c.len) {
    const Node* n = c.b.at<Node>(ofs);
    fprintfU16(c.f, cU("[%d]\n"), n->position);
    uint32_t children = 0;
    for (uint32_t ch = n->firstChild; ch != 0; ch = c.b.at<Link>(ch)->nextSib) {
      if ((!c.r.node(ch) && !c.r.leaf(ch)) || c.b.at<Link>(ch)->parent != ofs || ++children > fi::MAX_CHILDREN) {
        fputsU16(cU("?\n"), c.f);
        return;
      }
      dumpRec(c, ch, depth + 1, c.b.at<Link>(ch)->label, n->position);
    }
    return;
  }
  if (!c.r.leaf(ofs) || l->position != FI_LEAF_MARK || c.extent < FiUnitsToBytes(c.len) ||
      c.b.at<Leaf>(ofs)->keyOfs > c.extent - FiUnitsToBytes(c.len)) {
    fputsU16(cU("?\n"), c.f);
    return;
  }
  const ORV_UTF16* k =
      reinterpret_cast<const ORV_UTF16*>(c.base + c.b.at<Leaf>(ofs)->keyOfs);
  for (uint32_t i = 0; i < c.len; ++i) fi::PutUnitPrintable(c.f, k[i]);
  fputsU16(cU("\n"), c.f);
}
}  // namespace

int FiDumpIndex(FiHandle* h, FILE* stream) {
  if (h == nullptr || stream == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  FiArea* a = fi::HandleArea(h);
  Base b(a);
  fi::Regions r;
  if (!fi::AreaRegions(a, &r) || !r.desc(h->desc)) return FI_INCONSISTENT;
  const Desc* d = b.at<Desc>(h->desc);
  fprintfU16(stream, cU(" PT : %d keys\n"), static_cast<int>(d->nKeys));
  if (d->root) dumpRec(DumpCtx{stream, b, fi::HandleBase(h, a), d->keyLen, r, fi::HandleExtent(h)}, d->root, 0, u'-', -1);
  return FI_O_K;
}
