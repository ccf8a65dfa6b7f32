// Slot pools: a named block of fixed-size slots on two lists linked by 32-bit
// offsets from the block's start. The users take and give back slots
// themselves through the header and slot heads (see FiPool); this file formats
// a pool and rebuilds its lists.
#include <cstring>
#include "fi/fiint.h"

using fi::Base;

static uint32_t slotStride(int32_t payloadSize) {
  return fi::RoundUp16(static_cast<uint32_t>(payloadSize)) + sizeof(FiPoolSlot);
}

size_t FiPoolSize(const void* unused, int32_t nSlots, int32_t payloadSize) {
  (void)unused;
  if (nSlots < 0 || payloadSize < 0) return 0;
  return uint64_t{static_cast<uint32_t>(nSlots)} * slotStride(payloadSize) + sizeof(FiPool);
}

int FiBlankName(ORV_UTF16* name16) {
  for (int i = 0; i < 16; ++i) name16[i] = u' ';
  return FI_O_K;
}

int FiClearHandle(void* record32) {
  std::memset(record32, 0, 16 * sizeof(ORV_UTF16));
  return FI_O_K;
}

// Formats the block as a pool only when its 16-unit name differs from the given one; a matching
// name returns FI_EXISTS and leaves the block as it is.
int FtInit(void* block, const ORV_UTF16* name, uint32_t flags, int32_t nSlots,
           int32_t payloadSize, FiPool** outPool) {
  if (nSlots < 1) return FI_BAD_ARG;
  if (block == nullptr || name == nullptr || payloadSize < 0 ||
      FiPoolSize(nullptr, nSlots, payloadSize) > UINT32_MAX)
    return FI_BAD_ARG;
  // Set before the name check, so callers also get the block back on FI_EXISTS and FI_NOT_FOUND.
  if (outPool) *outPool = static_cast<FiPool*>(block);

  ORV_UTF16 nm[16];
  FiBlankName(nm);
  // Copies at most 16 units and stops at a NUL; a shorter name stays padded with spaces, so names
  // that agree in their first 16 units count as equal.
  for (int i = 0; i < 16 && name[i] != 0; ++i) nm[i] = name[i];
  FiPool* p = static_cast<FiPool*>(block);
  if (std::memcmp(p->name, nm, sizeof nm) == 0) return FI_EXISTS;
  if (flags & FI_POOL_OPEN_ONLY) return FI_NOT_FOUND;

  const uint32_t stride = slotStride(payloadSize);
  std::memcpy(p->name, nm, sizeof nm);
  p->slotCount = nSlots;
  p->slotSize = stride;
  p->usedHead = 0;
  p->freeHead = sizeof(FiPool);
  // The first payload lies just past the first slot's header, which starts right after the pool
  // header.
  p->firstData = sizeof(FiPool) + sizeof(FiPoolSlot);
  Base b(block);
  // Chains every slot onto the free list in address order; the last slot ends it with 0, and the
  // used list starts empty.
  for (int32_t i = 0; i < nSlots; ++i) {
    uint32_t s = sizeof(FiPool) + static_cast<uint32_t>(i) * stride;
    FiPoolSlot* slot = b.at<FiPoolSlot>(s);
    slot->prev = 0;
    slot->next = i + 1 < nSlots ? s + stride : 0;
  }
  return FI_O_K;
}

// Rebuilds both lists from the keep callback alone, visiting slots in address order and ignoring
// the old links.
int FiPoolSweep(FiPool* pool, int (*keep)(void* payload)) {
  if (pool == nullptr || keep == nullptr) return FI_BAD_ARG;
  Base b(pool);
  pool->usedHead = 0;
  pool->freeHead = 0;
  uint32_t freeTail = 0;
  for (int32_t i = 0; i < pool->slotCount; ++i) {
    uint32_t s = sizeof(FiPool) + static_cast<uint32_t>(i) * pool->slotSize;
    FiPoolSlot* slot = b.at<FiPoolSlot>(s);
    if (keep(b.at<char>(s + sizeof(FiPoolSlot))) != 0) {
      slot->prev = 0;
      // Kept slots go to the head of the used list, so it ends up in reverse address order.
      slot->next = pool->usedHead;
      if (pool->usedHead) b.at<FiPoolSlot>(pool->usedHead)->prev = s;
      pool->usedHead = s;
    } else {
      slot->prev = 0;
      slot->next = 0;
      // Freed slots are appended at the tail, so the free list stays in address order and keeps
      // prev at 0.
      if (freeTail) b.at<FiPoolSlot>(freeTail)->next = s;
      else pool->freeHead = s;
      freeTail = s;
    }
  }
  return FI_O_K;
}
