// Inside the FI index: the offset helper, the records inside an area and the
// offset stacks that hand them out. Private to src/fi.
#pragma once
#include <cstddef>
#include <cstring>
#include "fi/fiindex.h"

namespace fi {

// A block and a 32-bit offset into it: the only way to reach a record.
class Base {
 public:
  Base() = default;
  explicit Base(void* block) : p_(static_cast<char*>(block)) {}
  template <class T>
  T* at(uint32_t ofs) const { return reinterpret_cast<T*>(p_ + ofs); }
  uint32_t& word(uint32_t ofs) const { return *at<uint32_t>(ofs); }
  char* raw() const { return p_; }

 private:
  char* p_ = nullptr;
};

constexpr uint32_t RoundUp16(uint64_t n) { return static_cast<uint32_t>((n + 15) & ~uint64_t{15}); }

// Index descriptor (32 bytes).
struct Desc {
  uint32_t id;        // index id
  uint32_t keyLen;    // key length in units
  uint32_t nKeys;     // number of keys
  uint32_t root;      // root node or leaf (0 = empty)
  uint32_t prev;      // previous descriptor in the chain in use
  uint32_t next;      // next descriptor in the chain in use
  uint32_t zero[2];
};
static_assert(sizeof(Desc) == 32, "descriptor is 32 bytes");

// The fields that internal nodes and leaves share, at the same offsets: how a
// parent links its children.
struct Link {
  int32_t position;   // 0: node: key unit at which the children differ; leaf: FI_LEAF_MARK
  uint32_t w4;        // 4
  uint32_t w8;        // 8
  ORV_UTF16 label;    // 12: unit at the parent's position under which this hangs
  uint16_t unused14;  // 14
  uint32_t parent;    // 16: parent node (0 = root)
  uint32_t firstChild;// 20: node: head of the child list; leaf: 0
  uint32_t nextSib;   // 24: next in the parent's child list
  uint32_t prevSib;   // 28: previous in the parent's child list
  uint32_t nextInBucket; // 32: next in the parent's bucket chain
};
static_assert(sizeof(Link) == 36, "common link part is 36 bytes");

// Internal node (100 bytes).
struct Node {
  int32_t position;      // key unit at which the children differ
  uint32_t nChildren;    // number of children
  uint32_t flags;        // FLAG_WILD while a child's label is the wildcard unit
  ORV_UTF16 label;       // unit at the parent's position
  uint16_t unused14;
  uint32_t parent;       // parent node (0 = root)
  uint32_t firstChild;   // head of the child list
  uint32_t nextSib;      // next sibling
  uint32_t prevSib;      // previous sibling
  uint32_t nextInBucket; // next in the parent's bucket chain
  uint32_t bucket[16];   // children by the low four bits of their label
};
static_assert(sizeof(Node) == 100, "internal node is 100 bytes");
static_assert(offsetof(Node, bucket) == 36, "bucket heads follow the links");

constexpr uint32_t FLAG_WILD = 2;

// Leaf (48 bytes).
struct Leaf {
  int32_t mark;          // FI_LEAF_MARK while in a tree
  uint32_t unused4[2];
  ORV_UTF16 label;       // unit at the parent's position
  uint16_t unused14;
  uint32_t parent;       // parent node (0 = root); in a list index: its element
  uint32_t unused20;     // 0 (no children)
  uint32_t nextSib;
  uint32_t prevSib;
  uint32_t nextInBucket;
  uint32_t keyOfs;       // key address minus the base
  uint32_t recOfs;       // record address minus the base
  uint32_t unused44;
};
static_assert(sizeof(Leaf) == 48, "leaf is 48 bytes");
static_assert(offsetof(Leaf, label) == offsetof(Link, label) &&
                  offsetof(Leaf, parent) == offsetof(Link, parent) &&
                  offsetof(Leaf, nextInBucket) == offsetof(Link, nextInBucket) &&
                  offsetof(Node, nextInBucket) == offsetof(Link, nextInBucket) &&
                  offsetof(Node, firstChild) == offsetof(Link, firstChild),
              "nodes and leaves share their link fields");

constexpr uint32_t DESC_SIZE = 32, NODE_SIZE = 100, LEAF_SIZE = 48, ELEM_SIZE = 12;

}  // namespace fi

// Small helpers of the family.

// Region of an offset stack of n records of s bytes: the sentinel and n
// offsets, rounded up to 16, then the records, rounded up to 16.
uint32_t FiStackSize(uint32_t n, uint32_t s);
// Offsets on the stack (not counting the sentinel).
uint32_t FiStackCount(const void* block, uint32_t stackOfs, uint32_t top);
// Lays out a stack at stackOfs with every record on it (record n-1 on top),
// calls `each` on every record when given; answers the top.
uint32_t FiStackInit(void* block, uint32_t stackOfs, uint32_t n, uint32_t s,
                     void (*each)(void* record));
// Offset of the record at the stack's first record; what FiStackInit lays out.
// Inline with the two below: every index operation asks them.
inline uint32_t FiStackRecords(uint32_t stackOfs, uint32_t n) {
  return fi::RoundUp16(uint64_t{stackOfs} + 4ull * n + 4);
}
inline uint32_t FiUnitsToBytes(uint32_t units) { return units * 2; }
uint32_t FiNodeCount(int nKeys, uint32_t flags);
uint32_t FiLeafSize();
FiHandle* FiAllocHandle();
FiHandle* FiAllocAreaHandle(FiArea* area);
void FiFreeHandle(FiHandle* h);
inline bool FiHandleInUse(const FiHandle* h) { return h->inUse == 1; }
void FiNodeClearChildren(void* node);

namespace fi {

// ---------------------------------------------------------------------------
// Checks of what an area's memory says. An area may lie in shared memory that
// another program damaged: every offset and count read from it is checked
// before use, and a walk along its links is bounded, so that damage is
// answered with FI_INCONSISTENT and never followed out of the area or round
// a loop.
// ---------------------------------------------------------------------------

// The record regions of an area, [lo, end) each, as its header lays them out.
struct Regions {
  uint32_t descStack, descLo, descEnd, nDesc;
  uint32_t nodeStack, nodeLo, nodeEnd, nNodes;
  uint32_t leafStack, leafLo, leafEnd, nLeaves;
  uint32_t scratchLo, scratchEnd;

  static bool in(uint32_t o, uint32_t lo, uint32_t end, uint32_t size) {
    return o - lo < end - lo && (o - lo) % size == 0;
  }
  bool desc(uint32_t o) const { return in(o, descLo, descEnd, 32); }
  bool node(uint32_t o) const { return in(o, nodeLo, nodeEnd, 100); }
  bool leaf(uint32_t o) const { return in(o, leafLo, leafEnd, 48); }
};

// Fills the regions when the header's stack offsets agree with its counts
// (the layout FiInit writes); false for a header that does not, or that
// claims more than 2^24 keys (more than any area this system formats).
// A pure function of seven header words: descStack, nDescriptors, nNodes,
// nLeaves, nodeStack, leafStack and scratchStack.
bool AreaRegions(const FiArea* a, Regions* r);

// Regions and the header words they were made of, read once: the four from
// nDescriptors to nNodes and the five from descStack to scratchStack, two
// of which (maxKeyLen, descChain) the layout does not depend on: a change of
// either only has the regions made anew. An operation compares the words
// instead of making the regions again: FiFindExact takes 460 instructions a
// call against 595 with the regions made on every call (bench_fi
// BM_FiFindExact_Hot/10000 under callgrind), 58 against 73 ns of CPU time
// (median of six runs, the two builds alternating in one session): 20 %.
struct LayoutMemo {
  uint32_t counts[4];  // nDescriptors, nLeaves, maxKeyLen, nNodes
  uint32_t stacks[5];  // descStack, nodeStack, leafStack, descChain, scratchStack
  Regions r;           // made of them; nDesc 0 while nothing is remembered
};
static_assert(offsetof(FiArea, nNodes) - offsetof(FiArea, nDescriptors) == 12 &&
                  offsetof(FiArea, scratchStack) - offsetof(FiArea, descStack) == 16,
              "the words a layout memo compares lie in two runs");

// Whether the header still holds the words the memo was made of. A memo
// holding nothing matches no header. (Vector compares of the two runs saved
// under 1 % of FiFindExact's instructions and no time on bench_fi: plain
// comparisons serve.)
inline bool Remembers(const LayoutMemo& m, const FiArea* a) {
  const char* h = reinterpret_cast<const char*>(a);
  return m.r.nDesc != 0 && std::memcmp(h + offsetof(FiArea, nDescriptors), m.counts, sizeof m.counts) == 0 &&
         std::memcmp(h + offsetof(FiArea, descStack), m.stacks, sizeof m.stacks) == 0;
}

// Reads the header's words into the memo and makes the regions of them;
// false (the memo as it was) for a header AreaRegions refuses.
bool Remember(LayoutMemo* m, const FiArea* a);


// A walk along a bucket chain meets at most this many children (distinct
// labels with one low nibble), a child list at most this many.
constexpr uint32_t MAX_BUCKET_RUN = 4096;
constexpr uint32_t MAX_CHILDREN = 65536;

// Take a record from / give one back to an offset stack of n records whose
// top lives in *top. Take answers 0 when the stack is empty. Both check the
// top and what they read against the stack's bounds and the record region
// (isRecord): a damaged stack sets *bad and is left alone.
inline uint32_t StackTake(Base b, uint32_t* top, uint32_t stack, uint32_t n, bool (*isRecord)(const Regions&, uint32_t),
                          const Regions& r, bool* bad) {
  if (*top - stack - 4 > 4 * n || (*top - stack) % 4 != 0) {
    *bad = true;
    return 0;
  }
  *top -= 4;
  uint32_t ofs = b.word(*top);
  if (ofs == 0 && *top == stack) {
    *top += 4;
    return 0;
  }
  if (!isRecord(r, ofs)) {
    *top += 4;
    *bad = true;
    return 0;
  }
  return ofs;
}
inline bool StackGive(Base b, uint32_t* top, uint32_t stack, uint32_t n, uint32_t ofs) {
  if (*top - stack - 4 >= 4 * n || (*top - stack) % 4 != 0) return false;  // full, or the top damaged
  b.word(*top) = ofs;
  *top += 4;
  return true;
}
// The list index's stacks, whose block serves one process: unchecked.
inline uint32_t StackTake(Base b, uint32_t* top) {
  *top -= 4;
  uint32_t ofs = b.word(*top);
  if (ofs == 0) *top += 4;
  return ofs;
}
inline void StackGive(Base b, uint32_t* top, uint32_t ofs) {
  b.word(*top) = ofs;
  *top += 4;
}
inline bool IsDesc(const Regions& r, uint32_t o) { return r.desc(o); }
inline bool IsNode(const Regions& r, uint32_t o) { return r.node(o); }
inline bool IsLeaf(const Regions& r, uint32_t o) { return r.leaf(o); }

// What this process keeps beside each handle of its process-wide pool, out
// of the area, where damage cannot reach it. Only calls on the handle's area
// touch it, and callers serialise those, so it needs no lock of its own.
// A power of two in size, so that a handle's number finds its place with a
// shift.
struct alignas(128) HandleLocal {
  uint32_t keyLen;    // the index's key length when the handle was opened
  uint32_t extent;    // keys and records lie this far from the base (FiLimitIndex)
  uint32_t fastLen;   // keyLen when a descriptor holding it passes an operation's
                      // key length checks with this extent, else 0
  uint32_t keyLimit;  // with fastLen: the highest key offset (extent minus the key's bytes)
  LayoutMemo layout;  // the area's regions, remembered only while the
                      // handle's descriptor offset names a descriptor in them
};
// Hidden: the library's own code reaches them directly, not through the
// table of addresses that position-independent code goes by for any global
// another module might define (one load less in every index operation).
extern FiHandle g_handles[64] __attribute__((visibility("hidden")));         // the process-wide pool
extern HandleLocal g_handleLocal[64] __attribute__((visibility("hidden")));  // beside each of its handles

// The local part of a handle of the process-wide pool; null for a handle of
// an area's own pool, which keeps nothing in the process.
inline HandleLocal* LocalOf(const FiHandle* h) {
  const uintptr_t i = (reinterpret_cast<uintptr_t>(h) - reinterpret_cast<uintptr_t>(g_handles)) / sizeof(FiHandle);
  return i < 64 ? &g_handleLocal[i] : nullptr;
}

// The miss of HandleRegions for a handle of the process-wide pool: makes the
// regions anew and remembers them when the handle's descriptor lies in them.
const Regions* RememberHandleLayout(const FiHandle* h, HandleLocal* l, const FiArea* a);

// The extent of a handle's keys and records from its base (FiLimitIndex);
// UINT32_MAX for a handle of an area's own pool, which records nothing.
inline uint32_t HandleExtent(const FiHandle* h) {
  const HandleLocal* l = LocalOf(h);
  return l != nullptr ? l->extent : UINT32_MAX;
}

// The area and the base of a handle in this process (see FiHandle).
inline FiArea* HandleArea(const FiHandle* h) {
  if (h->inArea) return reinterpret_cast<FiArea*>(reinterpret_cast<intptr_t>(h) - h->areaRef);
  return reinterpret_cast<FiArea*>(h->areaRef);
}
inline char* HandleBase(const FiHandle* h, const FiArea* a) {
  if (h->inArea) return reinterpret_cast<char*>(reinterpret_cast<intptr_t>(a) + h->baseRef);
  return reinterpret_cast<char*>(h->baseRef);
}
// The regions of a handle's area in which the handle's descriptor offset
// names a descriptor: through the handle's memo (the offset is the
// process's own and fixed while the handle is open), or for a handle of an
// area's own pool made anew into *own. Null when the header's layout is
// damaged or the offset names no descriptor of it.
inline const Regions* HandleRegions(const FiHandle* h, const FiArea* a, Regions* own) {
  if (HandleLocal* l = LocalOf(h)) return Remembers(l->layout, a) ? &l->layout.r : RememberHandleLayout(h, l, a);
  return AreaRegions(a, own) && own->desc(h->desc) ? own : nullptr;
}
}  // namespace fi
