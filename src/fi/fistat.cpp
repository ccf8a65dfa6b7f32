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
  uint32_t chainLen = 0;
  for (uint32_t d = a->descChain; d != 0 && chainLen <= a->nDescriptors; d = b.at<Desc>(d)->next) {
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
  if (desc->root) stack.push_back({desc->root, 0, 0});
  uint64_t limit = uint64_t{a->nLeaves} + a->nNodes;  // a cycle must not hang us
  while (!stack.empty() && out->treeLeaves + out->treeNodes <= limit) {
    Item it = stack.back();
    stack.pop_back();
    const Link* l = b.at<Link>(it.ofs);
    if (out->height < it.depth + 1) out->height = it.depth + 1;
    if (l->position == FI_LEAF_MARK) {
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
    for (uint32_t c = n->firstChild; c != 0; c = b.at<Link>(c)->nextSib)
      stack.push_back({c, it.depth + 1, it.pathChildren + n->nChildren});
  }
  if (out->treeLeaves) {
    out->meanLeafDepth = static_cast<float>(depthSum / out->treeLeaves);
    out->meanPathChildren = static_cast<float>(pathSum / out->treeLeaves);
  }
  if (out->treeNodes) out->meanBuckets = static_cast<float>(bucketSum / out->treeNodes);
  for (int i = 0; i < 16; ++i)
    if (nodesAt[i]) out->meanChildren[i] = static_cast<float>(childrenAt[i]) / nodesAt[i];

  if (chainLen != a->nOpen || out->keysInUse != a->nLeaves - out->freeLeaves ||
      a->nOpen != a->nDescriptors - out->freeDescriptors || out->treeLeaves != desc->nKeys)
    return FI_INCONSISTENT;
  return FI_O_K;
}

// The dump writes each leaf's key; the key length comes from the descriptor.
namespace {
struct DumpCtx {
  FILE* f;
  Base b;
  const char* base;
  uint32_t len;
};

void dumpRec(const DumpCtx& c, uint32_t ofs, int depth, ORV_UTF16 label) {
  for (int i = 0; i < depth; ++i) fputsU16(cU("    "), c.f);
  fputsU16(cU(" "), c.f);
  fi::PutUnitPrintable(c.f, label);
  fputsU16(cU("> "), c.f);
  const Link* l = c.b.at<Link>(ofs);
  if (l->position != FI_LEAF_MARK) {
    const Node* n = c.b.at<Node>(ofs);
    fprintfU16(c.f, cU("[%d]\n"), n->position);
    for (uint32_t ch = n->firstChild; ch != 0; ch = c.b.at<Link>(ch)->nextSib)
      dumpRec(c, ch, depth + 1, c.b.at<Link>(ch)->label);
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
  const Desc* d = b.at<Desc>(h->desc);
  fprintfU16(stream, cU(" PT : %d keys\n"), static_cast<int>(d->nKeys));
  if (d->root) dumpRec(DumpCtx{stream, b, fi::HandleBase(h, a), d->keyLen}, d->root, 0, u'-');
  return FI_O_K;
}
