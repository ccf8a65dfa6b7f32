// Index trees: insertion, removal, exact, generic and padded search.
//
// A tree is a radix tree over the key's units: an internal node names the
// position at which the keys below it first differ and hangs each child under
// the unit the child's keys hold there (its label), in one of 16 bucket chains
// chosen by the label's low four bits and in one child list. Positions grow
// strictly downwards and a node has at least two children, so only the leaves
// compare whole keys. Keys stay in the caller's memory; a leaf keeps their
// offsets from the handle's base.
#include <cstring>
#include "fi/fiint.h"

using fi::Base;
using fi::Desc;
using fi::Leaf;
using fi::Link;
using fi::Node;

namespace {

// One index as an operation sees it.
struct Tree {
  FiArea* a;
  Base b;
  char* base;
  Desc* d;
  uint32_t len;         // key length in units
  ORV_UTF16 wild;       // the area's wildcard unit

  Link* link(uint32_t ofs) const { return b.at<Link>(ofs); }
  Node* node(uint32_t ofs) const { return b.at<Node>(ofs); }
  Leaf* leaf(uint32_t ofs) const { return b.at<Leaf>(ofs); }
  bool isLeaf(uint32_t ofs) const { return link(ofs)->position == FI_LEAF_MARK; }
  const ORV_UTF16* key(uint32_t leafOfs) const {
    return reinterpret_cast<const ORV_UTF16*>(base + leaf(leafOfs)->keyOfs);
  }
};

inline bool openTree(const FiHandle* h, Tree* t) {
  if (h == nullptr || !FiHandleInUse(h)) return false;
  FiArea* a = fi::HandleArea(h);
  *t = Tree{a, Base(a), fi::HandleBase(h, a), nullptr, 0, a->wildcard};
  t->d = t->b.at<Desc>(h->desc);
  t->len = t->d->keyLen;
  return true;
}

// Child of node n labelled u, or 0.
inline uint32_t childByLabel(const Tree& t, const Node* n, ORV_UTF16 u) {
  uint32_t c = n->bucket[u & 15];
  while (c != 0 && t.link(c)->label != u) c = t.link(c)->nextInBucket;
  return c;
}

// Hangs child c under node n with label u, at the head of its bucket and of
// the child list.
void addChild(const Tree& t, uint32_t nOfs, uint32_t c, ORV_UTF16 u) {
  Node* n = t.node(nOfs);
  Link* l = t.link(c);
  l->label = u;
  l->parent = nOfs;
  l->nextInBucket = n->bucket[u & 15];
  n->bucket[u & 15] = c;
  l->prevSib = 0;
  l->nextSib = n->firstChild;
  if (n->firstChild) t.link(n->firstChild)->prevSib = c;
  n->firstChild = c;
  n->nChildren++;
  if (u == t.wild) n->flags |= fi::FLAG_WILD;
}

// Takes c out of n's bucket chain: false when it is not there.
bool unlinkBucket(const Tree& t, Node* n, uint32_t c) {
  uint32_t* p = &n->bucket[t.link(c)->label & 15];
  while (*p != 0 && *p != c) p = &t.link(*p)->nextInBucket;
  if (*p == 0) return false;
  *p = t.link(c)->nextInBucket;
  t.link(c)->nextInBucket = 0;
  return true;
}

void unlinkChildList(const Tree& t, Node* n, uint32_t c) {
  Link* l = t.link(c);
  if (l->prevSib) t.link(l->prevSib)->nextSib = l->nextSib;
  else n->firstChild = l->nextSib;
  if (l->nextSib) t.link(l->nextSib)->prevSib = l->prevSib;
  l->prevSib = l->nextSib = 0;
}

// Puts `repl` where `old` hangs under node p (same label): in the bucket chain
// in old's place, at the head of the child list, and old out of both.
void replaceChild(const Tree& t, uint32_t pOfs, uint32_t old, uint32_t repl) {
  Node* p = t.node(pOfs);
  Link* o = t.link(old);
  Link* r = t.link(repl);
  uint32_t* q = &p->bucket[o->label & 15];
  while (*q != old) q = &t.link(*q)->nextInBucket;
  *q = repl;
  r->nextInBucket = o->nextInBucket;
  o->nextInBucket = 0;
  unlinkChildList(t, p, old);
  r->label = o->label;
  r->parent = pOfs;
  r->prevSib = 0;
  r->nextSib = p->firstChild;
  if (p->firstChild) t.link(p->firstChild)->prevSib = repl;
  p->firstChild = repl;
}

void giveLeaf(const Tree& t, uint32_t ofs) {
  std::memset(t.leaf(ofs), 0, sizeof(Leaf));
  fi::StackGive(t.b, &t.a->leafTop, ofs);
}

void giveNode(const Tree& t, uint32_t ofs) {
  std::memset(t.node(ofs), 0, sizeof(Node));
  fi::StackGive(t.b, &t.a->nodeTop, ofs);
}

// True when ofs is a leaf record of the area that is in a tree.
bool isLeafInUse(const Tree& t, uint32_t ofs) {
  uint32_t r = FiStackRecords(t.a->leafStack, t.a->nLeaves);
  return ofs >= r && (ofs - r) % fi::LEAF_SIZE == 0 && (ofs - r) / fi::LEAF_SIZE < t.a->nLeaves &&
         t.isLeaf(ofs);
}

// Offset of p from the base when it fits in 32 bits.
bool baseOffset(const Tree& t, const void* p, uint32_t* out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(t.base);
  if (v < base || v - base > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v - base);
  return true;
}

inline bool unitMatch(ORV_UTF16 x, ORV_UTF16 y, ORV_UTF16 wild) {
  return x == y || x == wild || y == wild;
}

bool keyMatch(const ORV_UTF16* stored, const ORV_UTF16* req, uint32_t len, ORV_UTF16 wild) {
  for (uint32_t i = 0; i < len; ++i)
    if (!unitMatch(stored[i], req[i], wild)) return false;
  return true;
}

// Any change of a tree ends a FiFind search that is still pending: its saved
// entries may name records that are gone.
inline void endPendingFind(FiArea* a) { a->findTop = a->scratchStack + 4; }

}  // namespace

// ---------------------------------------------------------------------------
int FiInsert(FiHandle* h, const ORV_UTF16* key, const void* record, uint32_t* outLeaf) {
  Tree t;
  if (key == nullptr || outLeaf == nullptr || !openTree(h, &t)) return FI_BAD_ARG;
  uint32_t keyOfs, recOfs;
  if (!baseOffset(t, key, &keyOfs) || !baseOffset(t, record, &recOfs)) return FI_BAD_ARG;

  uint32_t nl = fi::StackTake(t.b, &t.a->leafTop);
  if (nl == 0) return FI_NO_SPACE;
  Leaf* leaf = t.leaf(nl);
  std::memset(leaf, 0, sizeof *leaf);
  leaf->mark = FI_LEAF_MARK;
  leaf->keyOfs = keyOfs;
  leaf->recOfs = recOfs;
  endPendingFind(t.a);

  if (t.d->root == 0) {
    t.d->root = nl;
    t.d->nKeys++;
    *outLeaf = nl;
    return FI_O_K;
  }

  // Down to the leaf that shares the longest prefix the nodes can tell.
  uint32_t x = t.d->root;
  while (!t.isLeaf(x)) {
    const Node* n = t.node(x);
    uint32_t c = childByLabel(t, n, key[n->position]);
    x = c ? c : n->firstChild;
  }
  const ORV_UTF16* ek = t.key(x);
  uint32_t d = 0;
  while (d < t.len && key[d] == ek[d]) ++d;
  if (d == t.len) {
    giveLeaf(t, nl);
    return FI_KEY_PRESENT;
  }
  ORV_UTF16 a = key[d], bu = ek[d];

  // Up to the first node whose position is not above d.
  uint32_t c = x, u = t.link(x)->parent;
  while (u != 0 && static_cast<uint32_t>(t.node(u)->position) > d) {
    c = u;
    u = t.link(u)->parent;
  }
  if (u != 0 && static_cast<uint32_t>(t.node(u)->position) == d) {
    addChild(t, u, nl, a);
  } else {
    uint32_t no = fi::StackTake(t.b, &t.a->nodeTop);
    if (no == 0) {
      giveLeaf(t, nl);
      return FI_NO_SPACE;
    }
    Node* n = t.node(no);
    std::memset(n, 0, sizeof *n);
    n->position = static_cast<int32_t>(d);
    if (u != 0) {
      replaceChild(t, u, c, no);
    } else {
      t.d->root = no;
      n->parent = 0;
    }
    Link* cl = t.link(c);
    cl->parent = 0;
    cl->nextInBucket = cl->nextSib = cl->prevSib = 0;
    addChild(t, no, c, bu);   // C second in the child list,
    addChild(t, no, nl, a);   // the new leaf first
  }
  t.d->nKeys++;
  *outLeaf = nl;
  return FI_O_K;
}

// ---------------------------------------------------------------------------
int FiRemove(FiHandle* h, uint32_t leafOfs) {
  Tree t;
  if (!openTree(h, &t)) return FI_BAD_ARG;
  if (!isLeafInUse(t, leafOfs)) return FI_NOT_FOUND;
  // The leaf must belong to this index's tree, not another index of the area.
  uint32_t top = leafOfs;
  while (t.link(top)->parent != 0) top = t.link(top)->parent;
  if (top != t.d->root) return FI_NOT_FOUND;
  endPendingFind(t.a);

  Leaf* x = t.leaf(leafOfs);
  uint32_t pOfs = x->parent;
  if (pOfs == 0) {
    t.d->root = 0;
  } else {
    Node* p = t.node(pOfs);
    if (!unlinkBucket(t, p, leafOfs)) return FI_NOT_FOUND;
    unlinkChildList(t, p, leafOfs);
    p->nChildren--;
    if (p->nChildren == 1) {
      // The node is no longer needed: its last child takes its place.
      uint32_t r = p->firstChild;
      p->bucket[t.link(r)->label & 15] = 0;
      uint32_t g = p->parent;
      if (g != 0) {
        replaceChild(t, g, pOfs, r);
      } else {
        Link* rl = t.link(r);
        rl->parent = 0;
        rl->nextInBucket = rl->nextSib = rl->prevSib = 0;
        t.d->root = r;
      }
      giveNode(t, pOfs);
    } else if (x->label == t.wild) {
      p->flags &= ~fi::FLAG_WILD;
    }
  }
  giveLeaf(t, leafOfs);
  t.d->nKeys--;
  return FI_O_K;
}

// ---------------------------------------------------------------------------
int FiFindExact(FiHandle* h, const ORV_UTF16* key, uint32_t* outLeaf) {
  Tree t;
  if (key == nullptr || outLeaf == nullptr || !openTree(h, &t)) return FI_BAD_ARG;
  uint32_t x = t.d->root;
  if (x == 0) return FI_NOT_FOUND;
  while (!t.isLeaf(x)) {
    const Node* n = t.node(x);
    x = childByLabel(t, n, key[n->position]);
    if (x == 0) return FI_NOT_FOUND;
    // A node spans two cache lines and its bucket heads mostly lie in the
    // second: ask for it while the first is being read.
    __builtin_prefetch(t.b.raw() + x + 64);
  }
  // The key lies in the caller's record, out of cache in a large table: ask
  // for all of its lines at once before comparing.
  const ORV_UTF16* stored = t.key(x);
  const uint32_t bytes = FiUnitsToBytes(t.len);
  for (uint32_t o = 64; o < bytes; o += 64) __builtin_prefetch(reinterpret_cast<const char*>(stored) + o);
  if (std::memcmp(stored, key, bytes) != 0) return FI_NOT_FOUND;
  *outLeaf = x;
  return FI_O_K;
}

// ---------------------------------------------------------------------------
// The pending entries of a search are disjoint subtrees, each holding at least
// one leaf, so the scratch stack (four words per key of the area) cannot overflow.
int FiFind(FiHandle* h, const ORV_UTF16* key, int maxResults, uint32_t* outLeaves, int* outCount,
           uint32_t* continuation) {
  Tree t;
  if (key == nullptr || maxResults < 1 || outLeaves == nullptr || outCount == nullptr ||
      continuation == nullptr || !openTree(h, &t))
    return FI_BAD_ARG;
  const uint32_t bottom = t.a->scratchStack;
  uint32_t top;
  if (*continuation == FI_FIND_START) {
    top = bottom;
    t.b.word(top) = 0;
    top += 4;
    if (t.d->root) {
      t.b.word(top) = t.d->root;
      top += 4;
    }
  } else {
    top = t.a->findTop;
    // A top outside the scratch stack is taken for an ended search.
    if (top < bottom + 4 || top > bottom + 16 * t.a->nLeaves + 128 || (top - bottom) % 4 != 0)
      top = bottom + 4;
  }
  int count = 0;
  for (;;) {
    top -= 4;
    uint32_t e = t.b.word(top);
    if (e == 0) break;
    if (t.isLeaf(e)) {
      if (!keyMatch(t.key(e), key, t.len, t.wild)) continue;
      if (count == maxResults) {
        top += 4;
        t.a->findTop = top;
        *continuation = 1;
        *outCount = count;
        return FI_O_K;
      }
      outLeaves[count++] = e;
      continue;
    }
    const Node* n = t.node(e);
    ORV_UTF16 u = key[n->position];
    if (u == t.wild) {
      for (uint32_t c = n->firstChild; c != 0; c = t.link(c)->nextSib) {
        t.b.word(top) = c;
        top += 4;
      }
      continue;
    }
    if (uint32_t c = childByLabel(t, n, u)) {
      t.b.word(top) = c;
      top += 4;
    }
    if (n->flags & fi::FLAG_WILD) {
      if (uint32_t w = childByLabel(t, n, t.wild)) {
        t.b.word(top) = w;
        top += 4;
      }
    }
  }
  endPendingFind(t.a);
  *continuation = 0;
  *outCount = count;
  return FI_O_K;
}

// ---------------------------------------------------------------------------
int FiFindPadded(FiHandle* h, const ORV_UTF16* key, ORV_UTF16 endUnit, uint32_t* outLeaf) {
  Tree t;
  if (key == nullptr || outLeaf == nullptr || !openTree(h, &t)) return FI_BAD_ARG;
  const ORV_UTF16 pad = t.a->pad;
  uint32_t top = t.a->scratchStack;
  t.b.word(top) = 0;
  top += 4;
  if (t.d->root) {
    t.b.word(top) = t.d->root;
    top += 4;
  }
  int rc = FI_NOT_FOUND;
  for (;;) {
    top -= 4;
    uint32_t e = t.b.word(top);
    if (e == 0) break;
    if (t.isLeaf(e)) {
      const ORV_UTF16* s = t.key(e);
      uint32_t i = 0;
      while (i < t.len && s[i] == key[i]) ++i;
      if (i == t.len || (s[i] == pad && key[i] == endUnit)) {
        *outLeaf = e;
        rc = FI_O_K;
        break;
      }
      continue;
    }
    const Node* n = t.node(e);
    uint32_t pc = childByLabel(t, n, pad);
    if (pc) {
      t.b.word(top) = pc;
      top += 4;
    }
    uint32_t kc = childByLabel(t, n, key[n->position]);
    if (kc && kc != pc) {
      t.b.word(top) = kc;
      top += 4;
    }
  }
  endPendingFind(t.a);  // the scratch stack was reused
  return rc;
}

// ---------------------------------------------------------------------------
uint32_t FiLeafValue(const FiHandle* h, uint32_t leaf) {
  FiArea* a = fi::HandleArea(h);
  return Base(a).at<Leaf>(leaf)->recOfs;
}

void* FiLeafRecord(const FiHandle* h, uint32_t leaf) {
  FiArea* a = fi::HandleArea(h);
  return fi::HandleBase(h, a) + Base(a).at<Leaf>(leaf)->recOfs;
}
