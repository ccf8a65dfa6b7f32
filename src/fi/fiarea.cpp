// The FI area: sizing and formatting, the offset stacks inside it, index
// descriptors and the two handle pools (the process-wide one here, an area's
// own one in its header).
#include <cstdint>
#include <cstring>
#include "fi/fiint.h"
#include "os/prefetch.h"

using fi::Base;
using fi::Desc;
using fi::Node;
using fi::Leaf;

// ---------------------------------------------------------------------------
// Return codes.
// ---------------------------------------------------------------------------
const char* FiRcName(int rc) {
  switch (rc) {
#define FI_RC_NAME(name, value, text) case value: return #name;
    FI_RC_LIST(FI_RC_NAME)
#undef FI_RC_NAME
  }
  return "FI_?";
}

const char* FiRcText(int rc) {
  switch (rc) {
#define FI_RC_TEXT(name, value, text) case value: return text;
    FI_RC_LIST(FI_RC_TEXT)
#undef FI_RC_TEXT
  }
  return "unknown code";
}

// ---------------------------------------------------------------------------
// Offset stacks and sizes.
// ---------------------------------------------------------------------------
uint32_t FiStackSize(uint32_t n, uint32_t s) {
  return fi::RoundUp16(uint64_t{fi::RoundUp16(4ull * n + 4)} + uint64_t{n} * s);
}

uint32_t FiStackCount(const void* block, uint32_t stackOfs, uint32_t top) {
  (void)block;
  return (top - stackOfs) / 4 - 1;
}

uint32_t FiStackInit(void* block, uint32_t stackOfs, uint32_t n, uint32_t s,
                     void (*each)(void* record)) {
  Base b(block);
  uint32_t rec = FiStackRecords(stackOfs, n);
  b.word(stackOfs) = 0;  // sentinel
  for (uint32_t i = 0; i < n; ++i) {
    b.word(stackOfs + 4 + 4 * i) = rec + i * s;
    if (each) each(b.at<char>(rec + i * s));
  }
  return stackOfs + 4 + 4 * n;
}

uint32_t FiNodeCount(int nKeys, uint32_t flags) {
  if (nKeys <= 0) return 0;
  if ((flags & FI_FLAG_FULL_NODES) || nKeys < 1000) return static_cast<uint32_t>(nKeys);
  // The count goes through single precision and is multiplied by the double
  // 0.6; kept so that areas formatted elsewhere have the same layout.
  return static_cast<uint32_t>(static_cast<double>(static_cast<float>(nKeys)) * 0.6);
}

uint32_t FiLeafSize() { return fi::LEAF_SIZE; }

void FiNodeClearChildren(void* node) {
  std::memset(static_cast<Node*>(node)->bucket, 0, sizeof(Node::bucket));
}

static uint32_t scratchSize(uint32_t nKeys) { return 16 * nKeys + 128; }

// The regions of the words a memo holds: checked as AreaRegions says, on
// these copies only, so that what is checked is what the regions are made
// of whatever another program writes meanwhile. The counts are bounded first
// and the offsets summed in 64 bits, so that no damaged count can wrap its
// way to offsets that agree.
static bool regionsOf(const fi::LayoutMemo& m, fi::Regions* r) {
  const uint32_t nd = m.counts[0], nl = m.counts[1], nn = m.counts[3];
  const uint32_t descStack = m.stacks[0], nodeStack = m.stacks[1], leafStack = m.stacks[2], scratchStack = m.stacks[4];
  if (descStack != sizeof(FiArea) || nd == 0 || nl < 2 || nn > nl || nl > (1u << 24) || nd > (1u << 20))
    return false;
  const uint64_t node = uint64_t{sizeof(FiArea)} + FiStackSize(nd, fi::DESC_SIZE);
  const uint64_t leaf = node + FiStackSize(nn, fi::NODE_SIZE);
  const uint64_t scratch = leaf + FiStackSize(nl, fi::LEAF_SIZE);
  if (nodeStack != node || leafStack != leaf || scratchStack != scratch || scratch + scratchSize(nl) > UINT32_MAX)
    return false;
  r->nDesc = nd;
  r->nNodes = nn;
  r->nLeaves = nl;
  r->descStack = descStack;
  r->descLo = FiStackRecords(descStack, nd);
  r->descEnd = r->descLo + nd * fi::DESC_SIZE;
  r->nodeStack = nodeStack;
  r->nodeLo = FiStackRecords(nodeStack, nn);
  r->nodeEnd = r->nodeLo + nn * fi::NODE_SIZE;
  r->leafStack = leafStack;
  r->leafLo = FiStackRecords(leafStack, nl);
  r->leafEnd = r->leafLo + nl * fi::LEAF_SIZE;
  r->scratchLo = scratchStack;
  r->scratchEnd = scratchStack + scratchSize(nl);
  return true;
}

bool fi::Remember(LayoutMemo* m, const FiArea* a) {
  LayoutMemo n;
  std::memcpy(n.counts, &a->nDescriptors, sizeof n.counts);
  std::memcpy(n.stacks, &a->descStack, sizeof n.stacks);
  if (!regionsOf(n, &n.r)) return false;
  *m = n;
  return true;
}

bool fi::AreaRegions(const FiArea* a, Regions* r) {
  LayoutMemo m;
  if (!Remember(&m, a)) return false;
  *r = m.r;
  return true;
}

const fi::Regions* fi::RememberHandleLayout(const FiHandle* h, HandleLocal* l, const FiArea* a) {
  LayoutMemo m;
  if (!Remember(&m, a) || !m.r.desc(h->desc)) return nullptr;
  l->layout = m;
  return &l->layout.r;
}

size_t FiSize(int nIndexes, int nKeys, int maxKeyLen, uint32_t flags) {
  (void)maxKeyLen;
  if (nIndexes < 0 || nKeys < 0) return 0;
  uint64_t n = static_cast<uint32_t>(nKeys);
  return sizeof(FiArea) + uint64_t{FiStackSize(static_cast<uint32_t>(nIndexes), fi::DESC_SIZE)} +
         FiStackSize(FiNodeCount(nKeys, flags), fi::NODE_SIZE) +
         FiStackSize(static_cast<uint32_t>(n), fi::LEAF_SIZE) + scratchSize(static_cast<uint32_t>(n));
}

// ---------------------------------------------------------------------------
// Formatting.
// ---------------------------------------------------------------------------

// The name up to its NUL, at most 16 units, blank-padded to 16.
static void paddedName(const ORV_UTF16* name, ORV_UTF16* out16) {
  int i = 0;
  for (; i < 16 && name[i] != 0; ++i) out16[i] = name[i];
  for (; i < 16; ++i) out16[i] = u' ';
}

static void clearNode(void* rec) {
  std::memset(rec, 0, fi::NODE_SIZE);
}

static void clearRecord48(void* rec) { std::memset(rec, 0, fi::LEAF_SIZE); }
static void clearRecord32(void* rec) { std::memset(rec, 0, fi::DESC_SIZE); }

int FiInit(void* block, const ORV_UTF16* name, uint32_t flags, int nIndexes, int nKeys,
           int maxKeyLen, ORV_UTF16 wildcard, ORV_UTF16 pad, FiArea** outArea) {
  if (block == nullptr || (reinterpret_cast<uintptr_t>(block) & 15) != 0 || nKeys < 2 || nKeys > (1 << 24) ||
      (flags != 0 && (flags & FI_FLAG_FULL_NODES) == 0) || nIndexes < 1 || name == nullptr ||
      FiSize(nIndexes, nKeys, maxKeyLen, flags) > UINT32_MAX)
    return FI_BAD_ARG;
  if (outArea) *outArea = static_cast<FiArea*>(block);

  ORV_UTF16 nm[16];
  paddedName(name, nm);
  FiArea* a = static_cast<FiArea*>(block);
  if (std::memcmp(a->name, nm, sizeof nm) == 0) return FI_EXISTS;

  std::memcpy(a->name, nm, sizeof nm);
  a->wildcard = wildcard;
  a->pad = pad;
  a->nDescriptors = static_cast<uint32_t>(nIndexes);
  a->nLeaves = static_cast<uint32_t>(nKeys);
  a->maxKeyLen = static_cast<uint32_t>(maxKeyLen);
  a->nNodes = FiNodeCount(nKeys, flags);
  a->nOpen = 0;
  std::memset(a->handles, 0, sizeof a->handles);
  a->descChain = 0;
  a->unused = 0;

  Base b(block);
  a->descStack = sizeof(FiArea);
  a->descTop = FiStackInit(block, a->descStack, a->nDescriptors, fi::DESC_SIZE, clearRecord32);
  a->nodeStack = a->descStack + FiStackSize(a->nDescriptors, fi::DESC_SIZE);
  a->nodeTop = FiStackInit(block, a->nodeStack, a->nNodes, fi::NODE_SIZE, clearNode);
  a->leafStack = a->nodeStack + FiStackSize(a->nNodes, fi::NODE_SIZE);
  a->leafTop = FiStackInit(block, a->leafStack, a->nLeaves, fi::LEAF_SIZE, clearRecord48);
  a->scratchStack = a->leafStack + FiStackSize(a->nLeaves, fi::LEAF_SIZE);
  b.word(a->scratchStack) = 0;
  a->findTop = a->scratchStack + 4;  // no search pending
  return FI_O_K;
}

// ---------------------------------------------------------------------------
// Handles.
// ---------------------------------------------------------------------------
FiHandle fi::g_handles[64];
fi::HandleLocal fi::g_handleLocal[64];

// What an operation's key length checks make of a descriptor's key length
// equal to the handle's, made once for the handle.
static void settleKeyChecks(fi::HandleLocal* l) {
  const bool sound = l->keyLen - 1 < 0xFFFF && l->extent >= FiUnitsToBytes(l->keyLen);
  l->fastLen = sound ? l->keyLen : 0;
  l->keyLimit = sound ? l->extent - FiUnitsToBytes(l->keyLen) : 0;
}

int FiLimitIndex(FiHandle* h, uint32_t extent) {
  fi::HandleLocal* l = fi::LocalOf(h);
  if (l == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  l->extent = extent;
  settleKeyChecks(l);
  return FI_O_K;
}

FiHandle* FiAllocHandle() {
  for (FiHandle& h : fi::g_handles)
    if (h.inUse == 0) {
      std::memset(&h, 0, sizeof h);
      h.inUse = 1;
      fi::g_handleLocal[&h - fi::g_handles] = fi::HandleLocal{0, UINT32_MAX, 0, 0, {}};
      return &h;
    }
  return nullptr;
}

FiHandle* FiAllocAreaHandle(FiArea* area) {
  for (FiHandle& h : area->handles)
    if (h.inUse == 0) {
      std::memset(&h, 0, sizeof h);
      h.inArea = 1;
      h.inUse = 1;
      return &h;
    }
  return nullptr;
}

void FiFreeHandle(FiHandle* h) { h->inUse = 0; }

static void fillHandle(FiHandle* h, FiArea* area, uint32_t id, void* base, uint32_t desc) {
  h->id = id;
  h->desc = desc;
  if (fi::HandleLocal* l = fi::LocalOf(h)) {
    l->keyLen = Base(area).at<Desc>(desc)->keyLen;
    settleKeyChecks(l);
    l->layout = fi::LayoutMemo{};  // remembered for this descriptor only
  }
  if (h->inArea) {
    h->areaRef = reinterpret_cast<intptr_t>(h) - reinterpret_cast<intptr_t>(area);
    h->baseRef = reinterpret_cast<intptr_t>(base) - reinterpret_cast<intptr_t>(area);
  } else {
    h->areaRef = reinterpret_cast<intptr_t>(area);
    h->baseRef = reinterpret_cast<intptr_t>(base);
  }
}

// Descriptor of an id in the chain in use, or 0; *bad when the chain leaves
// the descriptor region, or is longer than the area has descriptors.
static uint32_t findDesc(FiArea* a, const fi::Regions& r, uint32_t id, bool* bad) {
  Base b(a);
  uint32_t steps = 0;
  for (uint32_t d = a->descChain; d != 0; d = b.at<Desc>(d)->next) {
    if (!r.desc(d) || ++steps > r.nDesc) {
      *bad = true;
      return 0;
    }
    if (b.at<Desc>(d)->id == id) return d;
  }
  return 0;
}

int FiOpenIndex(FiArea* area, uint32_t id, int pool, void* base, int keyLen,
                FiHandle** outHandle) {
  if (area == nullptr || outHandle == nullptr) return FI_BAD_ARG;
  fi::Regions r;
  if (!fi::AreaRegions(area, &r)) return FI_INCONSISTENT;
  bool bad = false;
  uint32_t found = findDesc(area, r, id, &bad);
  if (bad) return FI_INCONSISTENT;
  FiHandle* h = pool == FI_POOL_AREA ? FiAllocAreaHandle(area) : FiAllocHandle();
  if (h == nullptr) return FI_NO_SPACE;

  if (found != 0) {
    fillHandle(h, area, id, base, found);
    *outHandle = h;
    return FI_EXISTS;
  }
  if (keyLen < 1) {
    FiFreeHandle(h);
    return FI_BAD_ARG;
  }
  Base b(area);
  uint32_t d = fi::StackTake(b, &area->descTop, r.descStack, r.nDesc, fi::IsDesc, r, &bad);
  if (d == 0) {
    FiFreeHandle(h);
    return bad ? FI_INCONSISTENT : FI_NO_SPACE;
  }
  Desc* desc = b.at<Desc>(d);
  *desc = Desc{id, static_cast<uint32_t>(keyLen), 0, 0, 0, area->descChain, {0, 0}};
  if (area->descChain) b.at<Desc>(area->descChain)->prev = d;
  area->descChain = d;
  area->nOpen++;
  fillHandle(h, area, id, base, d);
  *outHandle = h;
  return FI_O_K;
}

int FiFindIndex(FiArea* area, uint32_t id, void* base, FiHandle** outHandle) {
  if (area == nullptr || outHandle == nullptr) return FI_BAD_ARG;
  fi::Regions r{};
  bool bad = false;
  uint32_t d = fi::AreaRegions(area, &r) ? findDesc(area, r, id, &bad) : 0;
  if (bad || r.nDesc == 0) return FI_INCONSISTENT;
  if (d == 0) return FI_NOT_FOUND;
  FiHandle* h = FiAllocHandle();
  if (h == nullptr) return FI_NO_SPACE;
  fillHandle(h, area, id, base, d);
  *outHandle = h;
  return FI_O_K;
}

int FiReleaseHandle(FiHandle* h) {
  if (h == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  FiFreeHandle(h);
  return FI_O_K;
}

int FiCloseIndex(FiHandle* h) {
  if (h == nullptr || !FiHandleInUse(h)) return FI_BAD_ARG;
  FiArea* a = fi::HandleArea(h);
  fi::Regions r;
  if (!fi::AreaRegions(a, &r)) return FI_INCONSISTENT;
  bool bad = false;
  uint32_t d = findDesc(a, r, h->id, &bad);
  if (bad) return FI_INCONSISTENT;
  if (d == 0) return FI_NOT_FOUND;
  Base b(a);
  Desc* desc = b.at<Desc>(d);
  if ((desc->prev != 0 && !r.desc(desc->prev)) || (desc->next != 0 && !r.desc(desc->next)))
    return FI_INCONSISTENT;
  int rc = FiClearTree(a, d);
  if (rc != FI_O_K) return rc;
  if (desc->prev) b.at<Desc>(desc->prev)->next = desc->next;
  else a->descChain = desc->next;
  if (desc->next) b.at<Desc>(desc->next)->prev = desc->prev;
  std::memset(desc, 0, sizeof *desc);
  if (!fi::StackGive(b, &a->descTop, r.descStack, r.nDesc, d)) return FI_INCONSISTENT;
  a->nOpen--;
  FiFreeHandle(h);
  return FI_O_K;
}

// Post-order walk on the scratch stack: a node stays on the stack until its
// children are gone; each record popped moves its parent on to the next child.
// Each record is pushed once and popped once in a sound tree: a walk that
// takes more steps, or meets an offset outside its region, stops at the
// damage (what it gave back so far stays given back).
int FiClearTree(FiArea* area, uint32_t descOfs) {
  if (area == nullptr || descOfs == 0) return FI_BAD_ARG;
  fi::Regions r;
  if (!fi::AreaRegions(area, &r) || !r.desc(descOfs)) return FI_INCONSISTENT;
  Base b(area);
  Desc* desc = b.at<Desc>(descOfs);
  auto sound = [&r, &b](uint32_t e) {
    return (r.leaf(e) && b.at<fi::Link>(e)->position == FI_LEAF_MARK) ||
           (r.node(e) && b.at<fi::Link>(e)->position != FI_LEAF_MARK);
  };
  uint32_t top = r.scratchLo;
  b.word(top) = 0;
  top += 4;
  if (desc->root) {
    b.word(top) = desc->root;
    top += 4;
  }
  uint64_t steps = 0;
  const uint64_t maxSteps = 2 * (uint64_t{r.nNodes} + r.nLeaves) + 2;
  int rc = FI_O_K;
  while (uint32_t e = b.word(top - 4)) {
    if (!sound(e) || ++steps > maxSteps) {
      rc = FI_INCONSISTENT;
      break;
    }
    fi::Link* l = b.at<fi::Link>(e);
    if (l->position != FI_LEAF_MARK && l->firstChild != 0) {
      if (top + 4 > r.scratchEnd) {
        rc = FI_INCONSISTENT;
        break;
      }
      b.word(top) = l->firstChild;
      top += 4;
      continue;
    }
    top -= 4;
    if (l->parent) {
      if (!r.node(l->parent)) {
        rc = FI_INCONSISTENT;
        break;
      }
      b.at<Node>(l->parent)->firstChild = l->nextSib;
    }
    bool given;
    if (l->position == FI_LEAF_MARK) {
      std::memset(l, 0, fi::LEAF_SIZE);
      given = fi::StackGive(b, &area->leafTop, r.leafStack, r.nLeaves, e);
    } else {
      std::memset(l, 0, fi::NODE_SIZE);
      given = fi::StackGive(b, &area->nodeTop, r.nodeStack, r.nNodes, e);
    }
    if (!given) {
      rc = FI_INCONSISTENT;
      break;
    }
  }
  area->findTop = area->scratchStack + 4;  // the scratch stack was reused
  desc->root = 0;
  desc->nKeys = 0;
  return rc;
}

// Calls naming only an area (this one, FiWarm) and handles of an area's own
// pool make the regions on every call. A memo of the process under a
// sequence count saved about 10 ns of CPU a FiAreaRoom on its own (25
// against 35 ns, though 243 instructions against 165), under 1 % of a lock
// pair, and the lock road's benchmarks (bench_locktab_road) reach neither
// call in their loops: the plain form serves.
int FiAreaRoom(const FiArea* area, uint32_t* freeLeaves, uint32_t* freeNodes) {
  *freeLeaves = *freeNodes = 0;
  fi::Regions r;
  if (area == nullptr || !fi::AreaRegions(area, &r)) return FI_INCONSISTENT;
  const uint32_t leaves = area->leafTop - r.leafStack - 4, nodes = area->nodeTop - r.nodeStack - 4;
  if (leaves > 4 * r.nLeaves || leaves % 4 != 0 || nodes > 4 * r.nNodes || nodes % 4 != 0) return FI_INCONSISTENT;
  *freeLeaves = leaves / 4;
  *freeNodes = nodes / 4;
  return FI_O_K;
}

namespace {

// The slots at a stack's top and the records they hand out next (`take` of
// them), read only where a take would read them: a top that a take would
// refuse is left alone.
void warmStack(const char* b, uint32_t top, uint32_t stack, uint32_t n, uint32_t take, uint32_t size) {
  if (top - stack - 4 > 4 * n || (top - stack) % 4 != 0 || top - stack < 4 * (take + 1)) return;
  OsPrefetchW(b + top - 4);
  OsPrefetchW(b + top - 4 * take);
  for (uint32_t k = 1; k <= take; k++) OsPrefetchRangeW(b + *reinterpret_cast<const uint32_t*>(b + top - 4 * k), size);
}

}  // namespace

void FiWarm(const FiArea* area) {
  const char* b = reinterpret_cast<const char*>(area);
  OsPrefetchW(b + offsetof(FiArea, descStack));
  OsPrefetchW(b + offsetof(FiArea, leafTop));
  fi::Regions r;
  if (!fi::AreaRegions(area, &r)) return;
  OsPrefetchRangeW(b + r.descStack, r.descEnd - r.descStack < 256 ? r.descEnd - r.descStack : 256);
  OsPrefetchRangeW(b + r.scratchLo, 256);
  // A lock enters a few keys: the leaves and nodes next on the stacks.
  warmStack(b, area->leafTop, r.leafStack, r.nLeaves, 3, fi::LEAF_SIZE);
  warmStack(b, area->nodeTop, r.nodeStack, r.nNodes, 2, fi::NODE_SIZE);
}

int FiReturnNotSupported(void* unused, int32_t* outWord) {
  (void)unused;
  if (outWord) *outWord = -1;
  return FI_NOT_SUPPORTED;
}
