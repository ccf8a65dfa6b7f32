// The operation journal: before-images of the records an operation changes,
// kept in the segment behind the table space, so that the next process to
// enter the frame after one died inside it puts the table back as it was
// before the interrupted operation.
//
// Every frame begins a transaction (a new number in the journal head and a
// copy of the header's lists and counters). The first change of a record in
// a transaction saves the whole record into the record's image slot and then
// marks the slot with the transaction number; the change follows. A frame
// that finds the transaction mark of the header still set copies back every
// image marked with the open transaction and the header copy, and rebuilds
// the two indexes from the records (the FI area is formatted anew). Restoring
// writes only what the dead process saved before it changed anything, so it
// may itself be interrupted and run again.
//
// Under the table semaphore only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locktab/table.h"

#define ENQ_JOURNAL_MAGIC 0x4C4E4A45u  // "EJNL"

// The header bytes a transaction saves: the fill counters, peaks, list heads
// and the table space's layout (PeakUser .. HashSize).
constexpr uint32_t ENQ_JNL_HDR_FROM = offsetof(EnqAdmin, PeakUser);
constexpr uint32_t ENQ_JNL_HDR_LEN = offsetof(EnqAdmin, TopHist) - offsetof(EnqAdmin, PeakUser);

// Head of the journal (at EnqAdmin::JournalOfs in the segment).
struct EnqJournalHead {
  uint32_t Magic;        // ENQ_JOURNAL_MAGIC
  uint32_t Size;         // bytes of the journal
  uint64_t Txn;          // number of the newest transaction
  uint32_t MarkOfs[3];   // from the journal start: marks (u64 per slot) of arguments, owners, entries
  uint32_t ImgOfs[3];    // from the journal start: images at the record strides
  uint32_t Restored;     // transactions restored so far
  uint32_t Reserved1;
  uint64_t OpenTxn;      // Txn while its frame runs, 0 once its changes are complete
  uint32_t Reserved2[2];
  uint8_t Header[ENQ_JNL_HDR_LEN];  // the header's saved bytes of transaction Txn
};
static_assert(sizeof(EnqJournalHead) == 208);
static_assert(offsetof(EnqJournalHead, OpenTxn) == 48 && offsetof(EnqJournalHead, Header) == 64);

// Size of the journal of a table of these counts, and the head's offsets.
ORV_API uint32_t EnqJournalSize(uint32_t maxArgs, uint32_t maxUsers, uint32_t maxEntries, EnqJournalHead* layout);

// Writes the head of a new journal at `base` for the attached header's counts.
ORV_API void EnqJournalFormat(EnqAdmin* adm, uint8_t* base);
// Takes the attached header's journal into use in this process; null forgets
// it (a table without journal: process memory, tests). 0, or 8 when the
// journal head does not match the table (the field named in `field`).
ORV_API int EnqJournalUse(EnqAdmin* adm, const char** field);

// Begins the transaction of a frame (no effect without a journal).
ORV_API void EnqJournalBegin();
// Ends it (its changes are complete): later changes are not journaled.
ORV_API void EnqJournalEnd();
// Puts back every record and the header bytes the open transaction saved and
// rebuilds the indexes. Returns the number of records restored (0: the open
// transaction had changed no record; its header bytes and the indexes were
// put back all the same); ENQ_JNL_NONE_OPEN when no transaction was open (the
// dead process had completed its changes); ENQ_JNL_NONE without a journal
// (nothing restored).
constexpr int ENQ_JNL_NONE = -1;
constexpr int ENQ_JNL_NONE_OPEN = -2;
ORV_API int EnqJournalRestore();

// ---- journaled access for changes -------------------------------------------------

struct EnqJournalView {
  uint64_t txn;          // the open transaction; 0: nothing is journaled
  uint64_t* mark[3];
  uint8_t* img[3];
};
ORV_API extern EnqJournalView EnqJnl;

inline void EnqJournalSave(int table, uint32_t slot, const void* rec, size_t stride) {
  uint64_t* m = EnqJnl.mark[table] + slot;
  if (*m == EnqJnl.txn) return;
  __builtin_memcpy(EnqJnl.img[table] + size_t(slot) * stride, rec, stride);
  // The image is complete before the mark says so, and the mark before the
  // change: a process may die between any two of these stores.
  __atomic_store_n(m, EnqJnl.txn, __ATOMIC_RELEASE);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// The records for a change: saved into the journal first.
inline EnqArgRec* EnqArgW(uint32_t slot) {
  EnqArgRec* r = EnqArgAt(slot);
  if (EnqJnl.txn != 0 && slot < EnqMaxArgs) EnqJournalSave(0, slot, r, ENQ_ARG_IDX_SIZE);
  return r;
}
inline EnqUserRec* EnqUserW(uint32_t slot) {
  EnqUserRec* r = EnqUserAt(slot);
  if (EnqJnl.txn != 0 && slot < EnqMaxUsers) EnqJournalSave(1, slot, r, ENQ_USER_REC_STRIDE);
  return r;
}
inline EnqEntry* EnqEntryW(uint32_t slot) {
  EnqEntry* r = EnqEntryAt(slot);
  if (EnqJnl.txn != 0 && slot < EnqMaxEntries) EnqJournalSave(2, slot, r, ENQ_ENTRY_STRIDE);
  return r;
}
