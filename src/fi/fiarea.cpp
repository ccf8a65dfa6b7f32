// The FI area: sizing and formatting, the offset stacks inside it, index
// descriptors and the two handle pools (the process-wide one here, an area's
// own one in its header).
#include <cstdint>
#include <cstring>
#include "fi/fiint.h"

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
  if (block == nullptr || (reinterpret_cast<uintptr_t>(block) & 15) != 0 || nKeys < 2 ||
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
static FiHandle g_handles[64];  // the process-wide pool

FiHandle* FiAllocHandle() {
  for (FiHandle& h : g_handles)
    if (h.inUse == 0) {
      std::memset(&h, 0, sizeof h);
      h.inUse = 1;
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
  if (h->inArea) {
    h->areaRef = reinterpret_cast<intptr_t>(h) - reinterpret_cast<intptr_t>(area);
    h->baseRef = reinterpret_cast<intptr_t>(base) - reinterpret_cast<intptr_t>(area);
  } else {
    h->areaRef = reinterpret_cast<intptr_t>(area);
    h->baseRef = reinterpret_cast<intptr_t>(base);
  }
}

// Descriptor of an id in the chain in use, or 0.
static uint32_t findDesc(FiArea* a, uint32_t id) {
  Base b(a);
  for (uint32_t d = a->descChain; d != 0; d = b.at<Desc>(d)->next)
    if (b.at<Desc>(d)->id == id) return d;
  return 0;
}

int FiOpenIndex(FiArea* area, uint32_t id, int pool, void* base, int keyLen,
                FiHandle** outHandle) {
  if (area == nullptr || outHandle == nullptr) return FI_BAD_ARG;
  FiHandle* h = pool == FI_POOL_AREA ? FiAllocAreaHandle(area) : FiAllocHandle();
  if (h == nullptr) return FI_NO_SPACE;

  if (uint32_t d = findDesc(area, id)) {
    fillHandle(h, area, id, base, d);
    *outHandle = h;
    return FI_EXISTS;
  }
  if (keyLen < 1) {
    FiFreeHandle(h);
    return FI_BAD_ARG;
  }
  Base b(area);
  uint32_t d = fi::StackTake(b, &area->descTop);
  if (d == 0) {
    FiFreeHandle(h);
    return FI_NO_SPACE;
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
  uint32_t d = findDesc(area, id);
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
  uint32_t d = findDesc(a, h->id);
  if (d == 0) return FI_NOT_FOUND;
  FiClearTree(a, d);
  Base b(a);
  Desc* desc = b.at<Desc>(d);
  if (desc->prev) b.at<Desc>(desc->prev)->next = desc->next;
  else a->descChain = desc->next;
  if (desc->next) b.at<Desc>(desc->next)->prev = desc->prev;
  std::memset(desc, 0, sizeof *desc);
  fi::StackGive(b, &a->descTop, d);
  a->nOpen--;
  FiFreeHandle(h);
  return FI_O_K;
}

// Post-order walk on the scratch stack: a node stays on the stack until its
// children are gone; each record popped moves its parent on to the next child.
int FiClearTree(FiArea* area, uint32_t descOfs) {
  if (area == nullptr || descOfs == 0) return FI_BAD_ARG;
  Base b(area);
  Desc* desc = b.at<Desc>(descOfs);
  uint32_t top = area->scratchStack;
  b.word(top) = 0;
  top += 4;
  if (desc->root) {
    b.word(top) = desc->root;
    top += 4;
  }
  while (uint32_t e = b.word(top - 4)) {
    fi::Link* l = b.at<fi::Link>(e);
    if (l->position != FI_LEAF_MARK && l->firstChild != 0) {
      b.word(top) = l->firstChild;
      top += 4;
      continue;
    }
    top -= 4;
    if (l->parent) b.at<Node>(l->parent)->firstChild = l->nextSib;
    if (l->position == FI_LEAF_MARK) {
      std::memset(l, 0, fi::LEAF_SIZE);
      fi::StackGive(b, &area->leafTop, e);
    } else {
      std::memset(l, 0, fi::NODE_SIZE);
      fi::StackGive(b, &area->nodeTop, e);
    }
  }
  area->findTop = area->scratchStack + 4;  // the scratch stack was reused
  desc->root = 0;
  desc->nKeys = 0;
  return FI_O_K;
}

int FiReturnNotSupported(void* unused, int32_t* outWord) {
  (void)unused;
  if (outWord) *outWord = -1;
  return FI_NOT_SUPPORTED;
}
