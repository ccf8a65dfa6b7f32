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

enum class Kind : uint8_t { kBad, kNode, kLeaf };

// One index as an operation sees it, with the regions its offsets must lie in.
// `bad` records that the operation met damage: it then answers FI_INCONSISTENT.
struct Tree {
  FiArea* a;
  Base b;
  char* base;
  Desc* d;
  uint32_t len;         // key length in units
  ORV_UTF16 wild;       // the area's wildcard unit
  const fi::Regions* r; // the handle's memo, or the caller's own copy
  uint32_t keyLimit;    // highest key offset from the base that leaves room for a key
  uint32_t root;        // the descriptor's root as openTree read and checked it
  Kind rootKind;        // what it is, when there is one
  bool bad;

  Link* link(uint32_t ofs) const { return b.at<Link>(ofs); }
  Node* node(uint32_t ofs) const { return b.at<Node>(ofs); }
  Leaf* leaf(uint32_t ofs) const { return b.at<Leaf>(ofs); }
  const ORV_UTF16* key(uint32_t leafOfs) const {
    return reinterpret_cast<const ORV_UTF16*>(base + leaf(leafOfs)->keyOfs);
  }
  // What an offset read from the area names: a leaf (in the leaf region, with
  // the mark and a key offset within the extent), a node (in the node region,
  // with a position inside the key), or damage.
  Kind kind(uint32_t ofs) {
    if (r->leaf(ofs)) {
      const Leaf* l = leaf(ofs);
      if (l->mark == FI_LEAF_MARK && l->keyOfs <= keyLimit) return Kind::kLeaf;
    } else if (r->node(ofs)) {
      if (uint32_t(node(ofs)->position) < len) return Kind::kNode;
    }
    bad = true;
    return Kind::kBad;
  }
  // A child c of node p as p's links name it: a sound record hanging under p.
  Kind child(uint32_t c, uint32_t p) {
    Kind k = kind(c);
    if (k != Kind::kBad && link(c)->parent != p) {
      bad = true;
      return Kind::kBad;
    }
    if (k == Kind::kNode && node(c)->position <= node(p)->position) {
      bad = true;
      return Kind::kBad;
    }
    return k;
  }
};

// 0, FI_BAD_ARG for a handle not in use, FI_INCONSISTENT for an area whose
// header, descriptor or root is damaged. Every operation starts here, so it
// is kept in line; what a handle of the process-wide pool has made of its
// area's layout and of its own key length is remembered beside it. A handle
// of an area's own pool has the regions made into *own, which the caller
// keeps apart from the Tree: a Tree whose address nothing takes lives in
// registers (13 instructions less in an exact search).
__attribute__((always_inline)) inline int openTree(const FiHandle* h, Tree* t, fi::Regions* own) {
  if (h == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  FiArea* a = fi::HandleArea(h);
  t->a = a;
  t->b = Base(a);
  t->base = fi::HandleBase(h, a);
  t->wild = a->wildcard;
  t->bad = false;
  t->r = fi::HandleRegions(h, a, own);
  if (t->r == nullptr) return FI_INCONSISTENT;
  t->d = t->b.at<Desc>(h->desc);
  t->len = t->d->keyLen;
  if (t->len - 1 >= 0xFFFF) return FI_INCONSISTENT;  // 0, or beyond 16 bits
  const fi::HandleLocal* l = fi::LocalOf(h);
  if (l != nullptr && t->len == l->fastLen) {
    t->keyLimit = l->keyLimit;
  } else {
    const uint32_t want = l != nullptr ? l->keyLen : 0, extent = l != nullptr ? l->extent : UINT32_MAX;
    const uint32_t keyBytes = FiUnitsToBytes(t->len);
    if ((want != 0 && t->len != want) || extent < keyBytes) return FI_INCONSISTENT;
    t->keyLimit = extent - keyBytes;
  }
  t->root = t->d->root;
  if (t->root == 0) return FI_O_K;
  t->rootKind = t->kind(t->root);
  return t->rootKind == Kind::kBad ? FI_INCONSISTENT : FI_O_K;
}

// Child of node n labelled u, or 0; its kind in *k. The walk checks every
// child it passes (in the node's region, hanging under n, in the right
// bucket) and is bounded, so a damaged chain sets t.bad and ends it.
inline uint32_t childByLabel(Tree& t, uint32_t nOfs, ORV_UTF16 u, Kind* k) {
  uint32_t c = t.node(nOfs)->bucket[u & 15];
  for (uint32_t steps = 0; c != 0; ++steps) {
    *k = t.child(c, nOfs);
    const Link* l = t.link(c);
    if (*k == Kind::kBad || steps == fi::MAX_BUCKET_RUN || (l->label & 15) != (u & 15)) {
      t.bad = true;
      return 0;
    }
    if (l->label == u) return c;
    c = l->nextInBucket;
  }
  return 0;
}

// Whether the key of leaf x holds, at each ancestor's position, the label
// under which the way down passed: what the tree promises of every key below
// a node. A key that does not (the leaf's key offset names another leaf's
// key) is damage. Walks up to the root through parents that the way down to
// x checked, bounded by the key length (positions fall strictly on the way
// up). Called only where a leaf's key differs from the one searched, or
// before an insert relies on it, on a path that is in the cache. Takes the
// tree's words by value: a Tree whose address nothing takes stays in
// registers.
bool keyOnPath(Base b, uint32_t root, uint32_t len, uint32_t x, const ORV_UTF16* stored) {
  uint32_t steps = 0;
  for (uint32_t c = x; c != root; ++steps) {
    const Link* l = b.at<Link>(c);
    if (steps == len || stored[b.at<Node>(l->parent)->position] != l->label) return false;
    c = l->parent;
  }
  return true;
}

// Whether the parents of leaf x lead to the root as a way down would check
// them: for a leaf a search left on the scratch stack in an earlier call.
bool pathSound(Tree& t, uint32_t x) {
  uint32_t steps = 0;
  for (uint32_t c = x; c != t.root; ++steps) {
    const uint32_t p = t.link(c)->parent;
    if (steps == t.len || t.kind(p) != Kind::kNode || (c != x && t.node(p)->position >= t.node(c)->position))
      return false;
    c = p;
  }
  return true;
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

// The word of node p's bucket chain that names c, or null (damage) when the
// chain does not reach it.
uint32_t* bucketWord(Tree& t, uint32_t pOfs, uint32_t c) {
  uint32_t* q = &t.node(pOfs)->bucket[t.link(c)->label & 15];
  for (uint32_t steps = 0; *q != c; ++steps) {
    if (*q == 0 || steps == fi::MAX_BUCKET_RUN || t.child(*q, pOfs) == Kind::kBad) {
      t.bad = true;
      return nullptr;
    }
    q = &t.link(*q)->nextInBucket;
  }
  return q;
}

// Whether c's siblings are records of the node region or the leaf region, as
// unlinking c from its child list needs.
bool siblingsSound(Tree& t, uint32_t pOfs, uint32_t c) {
  const Link* l = t.link(c);
  bool ok = (l->prevSib == 0 ? t.node(pOfs)->firstChild == c : t.child(l->prevSib, pOfs) != Kind::kBad) &&
            (l->nextSib == 0 || t.child(l->nextSib, pOfs) != Kind::kBad);
  if (!ok) t.bad = true;
  return ok;
}

void unlinkChildList(const Tree& t, Node* n, uint32_t c) {
  Link* l = t.link(c);
  if (l->prevSib) t.link(l->prevSib)->nextSib = l->nextSib;
  else n->firstChild = l->nextSib;
  if (l->nextSib) t.link(l->nextSib)->prevSib = l->prevSib;
  l->prevSib = l->nextSib = 0;
}

// Puts `repl` where `old` hangs under node p (same label): in the bucket chain
// in old's place, at the head of the child list, and old out of both. False
// (nothing changed) when p's links do not lead to old.
bool replaceChild(Tree& t, uint32_t pOfs, uint32_t old, uint32_t repl) {
  uint32_t* q = bucketWord(t, pOfs, old);
  if (q == nullptr || !siblingsSound(t, pOfs, old)) return false;
  Node* p = t.node(pOfs);
  Link* o = t.link(old);
  Link* r = t.link(repl);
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
  return true;
}

void giveLeaf(Tree& t, uint32_t ofs) {
  std::memset(t.leaf(ofs), 0, sizeof(Leaf));
  if (!fi::StackGive(t.b, &t.a->leafTop, t.r->leafStack, t.r->nLeaves, ofs)) t.bad = true;
}

void giveNode(Tree& t, uint32_t ofs) {
  std::memset(t.node(ofs), 0, sizeof(Node));
  if (!fi::StackGive(t.b, &t.a->nodeTop, t.r->nodeStack, t.r->nNodes, ofs)) t.bad = true;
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

// Four units at a time where stored and requested key agree outright (the
// usual case on the way to a hit), unit by unit where they differ.
bool keyMatch(const ORV_UTF16* stored, const ORV_UTF16* req, uint32_t len, ORV_UTF16 wild) {
  uint32_t i = 0;
  for (; i + 4 <= len; i += 4) {
    if (std::memcmp(stored + i, req + i, 4 * sizeof(ORV_UTF16)) == 0) continue;
    for (uint32_t k = i; k < i + 4; ++k)
      if (!unitMatch(stored[k], req[k], wild)) return false;
  }
  for (; i < len; ++i)
    if (!unitMatch(stored[i], req[i], wild)) return false;
  return true;
}

// Units of a requested key up to its last one that is not the wildcard: any
// stored unit matches the wildcard, so a leaf need not be compared beyond.
uint32_t unitsToCompare(const ORV_UTF16* req, uint32_t len, ORV_UTF16 wild) {
  while (len > 0 && req[len - 1] == wild) --len;
  return len;
}

// Any change of a tree ends a FiFind search that is still pending: its saved
// entries may name records that are gone.
inline void endPendingFind(FiArea* a) { a->findTop = a->scratchStack + 4; }

// The scratch stack of a depth-first walk: bounded by its region, and by the
// records of the area (each is pushed once in a sound tree).
struct Walk {
  Tree& t;
  uint32_t top;
  uint32_t fresh;        // entries from this slot up were pushed by this call
  uint64_t pushes = 0;
  const uint64_t limit;  // pushes and pops a sound tree needs at most

  Walk(Tree& tree, uint32_t start)
      : t(tree), top(start), fresh(start), limit(uint64_t{tree.r->nNodes} + tree.r->nLeaves + 1) {}
  bool push(uint32_t e) {
    if (top + 4 > t.r->scratchEnd || ++pushes > limit) {
      t.bad = true;
      return false;
    }
    t.b.word(top) = e;
    top += 4;
    return true;
  }
  // What entry e, just taken from `top`, is. This call pushed only what it
  // had checked (the root by openTree, children by child()) and changes no
  // record, so such an entry's mark tells it; an entry left by an earlier
  // call is checked now.
  Kind kindAtTop(uint32_t e) {
    if (top >= fresh) return t.link(e)->position == FI_LEAF_MARK ? Kind::kLeaf : Kind::kNode;
    fresh = top;
    return t.kind(e);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
int FiInsert(FiHandle* h, const ORV_UTF16* key, const void* record, uint32_t* outLeaf) {
  Tree t;
  fi::Regions own;
  if (key == nullptr || outLeaf == nullptr) return FI_BAD_ARG;
  if (int rc = openTree(h, &t, &own)) return rc;
  uint32_t keyOfs, recOfs;
  if (!baseOffset(t, key, &keyOfs) || !baseOffset(t, record, &recOfs)) return FI_BAD_ARG;

  uint32_t nl = fi::StackTake(t.b, &t.a->leafTop, t.r->leafStack, t.r->nLeaves, fi::IsLeaf, *t.r, &t.bad);
  if (nl == 0) return t.bad ? FI_INCONSISTENT : FI_NO_SPACE;
  // A failure from here on gives the leaf back.
  auto fail = [&t, nl](int rc) {
    giveLeaf(t, nl);
    return t.bad ? FI_INCONSISTENT : rc;
  };

  // Down to the leaf that shares the longest prefix the nodes can tell, and
  // up again to where the new key branches off, before anything changes.
  uint32_t x = t.root, c = 0, u = 0, d = 0;
  ORV_UTF16 a = 0, bu = 0;
  bool attach = false;
  if (x != 0) {
    Kind k = t.rootKind;
    while (k == Kind::kNode) {
      const Node* n = t.node(x);
      uint32_t ch = childByLabel(t, x, key[n->position], &k);
      if (ch == 0 && !t.bad) {
        ch = n->firstChild;
        k = t.child(ch, x);
      }
      if (t.bad) return fail(FI_INCONSISTENT);
      x = ch;
    }
    const ORV_UTF16* ek = t.key(x);
    if (!keyOnPath(t.b, t.root, t.len, x, ek)) {
      t.bad = true;
      return fail(FI_INCONSISTENT);
    }
    while (d < t.len && key[d] == ek[d]) ++d;
    if (d == t.len) return fail(FI_KEY_PRESENT);
    a = key[d];
    bu = ek[d];
    // Up to the first node whose position is not above d; positions fall
    // strictly on the way up.
    c = x;
    for (u = t.link(x)->parent; u != 0; u = t.link(u)->parent) {
      if (t.kind(u) != Kind::kNode || (c != x && t.node(u)->position >= t.node(c)->position))
        return fail(FI_INCONSISTENT);
      if (static_cast<uint32_t>(t.node(u)->position) <= d) break;
      c = u;
    }
    attach = u != 0 && static_cast<uint32_t>(t.node(u)->position) == d;
  }

  Leaf* leaf = t.leaf(nl);
  std::memset(leaf, 0, sizeof *leaf);
  leaf->mark = FI_LEAF_MARK;
  leaf->keyOfs = keyOfs;
  leaf->recOfs = recOfs;
  endPendingFind(t.a);

  if (x == 0) {
    t.d->root = nl;
  } else if (attach) {
    addChild(t, u, nl, a);
  } else {
    uint32_t no = fi::StackTake(t.b, &t.a->nodeTop, t.r->nodeStack, t.r->nNodes, fi::IsNode, *t.r, &t.bad);
    if (no == 0) return fail(FI_NO_SPACE);
    Node* n = t.node(no);
    std::memset(n, 0, sizeof *n);
    n->position = static_cast<int32_t>(d);
    if (u != 0) {
      if (!replaceChild(t, u, c, no)) {
        giveNode(t, no);
        return fail(FI_INCONSISTENT);
      }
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
  fi::Regions own;
  if (int rc = openTree(h, &t, &own)) return rc;
  if (!t.r->leaf(leafOfs) || t.leaf(leafOfs)->mark != FI_LEAF_MARK) return FI_NOT_FOUND;
  if (t.leaf(leafOfs)->keyOfs > t.keyLimit) return FI_INCONSISTENT;  // what kind() asks beyond the above
  // The leaf must belong to this index's tree, not another index of the area;
  // positions fall strictly on the way up.
  uint32_t top = leafOfs;
  for (uint32_t p = t.link(top)->parent; p != 0; p = t.link(top)->parent) {
    if (t.kind(p) != Kind::kNode || (top != leafOfs && t.node(p)->position >= t.node(top)->position))
      return FI_INCONSISTENT;
    top = p;
  }
  if (top != t.root) return FI_NOT_FOUND;

  Leaf* x = t.leaf(leafOfs);
  uint32_t pOfs = x->parent;
  if (pOfs == 0) {
    endPendingFind(t.a);
    t.d->root = 0;
  } else {
    Node* p = t.node(pOfs);
    uint32_t* q = bucketWord(t, pOfs, leafOfs);
    if (q == nullptr) return FI_NOT_FOUND;
    if (!siblingsSound(t, pOfs, leafOfs)) return FI_INCONSISTENT;
    // The child that will be left alone, and its place under the parent's
    // parent, checked before anything changes.
    uint32_t r = 0, g = p->parent;
    if (p->nChildren < 2) return FI_INCONSISTENT;
    if (p->nChildren == 2) {
      r = p->firstChild != leafOfs ? p->firstChild : x->nextSib;
      if (r == leafOfs || t.child(r, pOfs) == Kind::kBad) return FI_INCONSISTENT;
      if (g != 0 && (t.kind(g) != Kind::kNode || bucketWord(t, g, pOfs) == nullptr || !siblingsSound(t, g, pOfs)))
        return FI_INCONSISTENT;
    }
    endPendingFind(t.a);
    *q = x->nextInBucket;
    x->nextInBucket = 0;
    unlinkChildList(t, p, leafOfs);
    p->nChildren--;
    if (p->nChildren == 1) {
      // The node is no longer needed: its last child takes its place.
      p->bucket[t.link(r)->label & 15] = 0;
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
  return t.bad ? FI_INCONSISTENT : FI_O_K;
}

// ---------------------------------------------------------------------------
int FiFindExact(FiHandle* h, const ORV_UTF16* key, uint32_t* outLeaf) {
  Tree t;
  fi::Regions own;
  if (key == nullptr || outLeaf == nullptr) return FI_BAD_ARG;
  if (int rc = openTree(h, &t, &own)) return rc;
  uint32_t x = t.root;
  if (x == 0) return FI_NOT_FOUND;
  Kind k = t.rootKind;
  while (k == Kind::kNode) {
    x = childByLabel(t, x, key[t.node(x)->position], &k);
    if (x == 0) return t.bad ? FI_INCONSISTENT : FI_NOT_FOUND;
    // A node spans two cache lines and its bucket heads mostly lie in the
    // second: ask for it while the first is being read.
    __builtin_prefetch(t.b.raw() + x + 64);
  }
  if (k != Kind::kLeaf) return FI_INCONSISTENT;
  // The key lies in the caller's record, out of cache in a large table: ask
  // for all of its lines at once before comparing.
  const ORV_UTF16* stored = t.key(x);
  const uint32_t bytes = FiUnitsToBytes(t.len);
  for (uint32_t o = 64; o < bytes; o += 64) __builtin_prefetch(reinterpret_cast<const char*>(stored) + o);
  if (std::memcmp(stored, key, bytes) != 0)
    return keyOnPath(t.b, t.root, t.len, x, stored) ? FI_NOT_FOUND : FI_INCONSISTENT;
  *outLeaf = x;
  return FI_O_K;
}

// ---------------------------------------------------------------------------
// The pending entries of a search are disjoint subtrees, each holding at least
// one leaf, so the scratch stack (four words per key of the area) cannot
// overflow in a sound tree; a damaged one ends the search with FI_INCONSISTENT.
int FiFind(FiHandle* h, const ORV_UTF16* key, int maxResults, uint32_t* outLeaves, int* outCount,
           uint32_t* continuation) {
  Tree t;
  fi::Regions own;
  if (key == nullptr || maxResults < 1 || outLeaves == nullptr || outCount == nullptr || continuation == nullptr)
    return FI_BAD_ARG;
  if (int rc = openTree(h, &t, &own)) {
    if (rc == FI_INCONSISTENT) {
      *continuation = 0;
      *outCount = 0;
    }
    return rc;
  }
  const uint32_t bottom = t.r->scratchLo;
  Walk w(t, bottom);
  // A new search checks every link from the root down to what it pushes; a
  // resumed one starts below links an earlier call checked.
  const bool walked = *continuation == FI_FIND_START;
  if (walked) {
    t.b.word(w.top) = 0;
    w.top += 4;
    w.fresh = w.top;
    if (t.root) w.push(t.root);
  } else {
    w.top = t.a->findTop;
    // A top outside the scratch stack is taken for an ended search.
    if (w.top < bottom + 4 || w.top > t.r->scratchEnd || (w.top - bottom) % 4 != 0) w.top = bottom + 4;
    w.fresh = w.top;
  }
  const uint32_t compared = unitsToCompare(key, t.len, t.wild);
  int count = 0;
  uint64_t pops = 0;
  while (!t.bad) {
    w.top -= 4;
    uint32_t e = t.b.word(w.top);
    if (e == 0) break;
    if (++pops > w.limit) {
      t.bad = true;
      break;
    }
    Kind k = w.kindAtTop(e);
    if (k == Kind::kBad) break;
    if (k == Kind::kLeaf) {
      if (!keyMatch(t.key(e), key, compared, t.wild)) {
        if (!(walked || pathSound(t, e)) || !keyOnPath(t.b, t.root, t.len, e, t.key(e))) t.bad = true;
        continue;
      }
      if (count == maxResults) {
        w.top += 4;
        t.a->findTop = w.top;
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
      uint32_t steps = 0;
      for (uint32_t c = n->firstChild; c != 0; c = t.link(c)->nextSib) {
        if (++steps > fi::MAX_CHILDREN || t.child(c, e) == Kind::kBad) {
          t.bad = true;
          break;
        }
        if (!w.push(c)) break;
      }
      continue;
    }
    Kind ck;
    if (uint32_t c = childByLabel(t, e, u, &ck)) w.push(c);
    if (!t.bad && (n->flags & fi::FLAG_WILD) && u != t.wild) {
      if (uint32_t wc = childByLabel(t, e, t.wild, &ck)) w.push(wc);
    }
  }
  endPendingFind(t.a);
  *continuation = 0;
  *outCount = t.bad ? 0 : count;
  return t.bad ? FI_INCONSISTENT : FI_O_K;
}

// ---------------------------------------------------------------------------
int FiFindPadded(FiHandle* h, const ORV_UTF16* key, ORV_UTF16 endUnit, uint32_t* outLeaf) {
  Tree t;
  fi::Regions own;
  if (key == nullptr || outLeaf == nullptr) return FI_BAD_ARG;
  if (int rc = openTree(h, &t, &own)) return rc;
  const ORV_UTF16 pad = t.a->pad;
  Walk w(t, t.r->scratchLo);
  t.b.word(w.top) = 0;
  w.top += 4;
  w.fresh = w.top;
  if (t.root) w.push(t.root);
  int rc = FI_NOT_FOUND;
  while (!t.bad) {
    w.top -= 4;
    uint32_t e = t.b.word(w.top);
    if (e == 0) break;
    Kind k = w.kindAtTop(e);
    if (k == Kind::kBad) break;
    if (k == Kind::kLeaf) {
      const ORV_UTF16* s = t.key(e);
      uint32_t i = 0;
      while (i < t.len && s[i] == key[i]) ++i;
      if (i == t.len || (s[i] == pad && key[i] == endUnit)) {
        *outLeaf = e;
        rc = FI_O_K;
        break;
      }
      if (!keyOnPath(t.b, t.root, t.len, e, s)) t.bad = true;
      continue;
    }
    const Node* n = t.node(e);
    Kind ck;
    uint32_t pc = childByLabel(t, e, pad, &ck);
    if (pc) w.push(pc);
    uint32_t kc = t.bad ? 0 : childByLabel(t, e, key[n->position], &ck);
    if (kc && kc != pc) w.push(kc);
  }
  endPendingFind(t.a);  // the scratch stack was reused
  return t.bad ? FI_INCONSISTENT : rc;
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
