// The operation journal: before-images of the records an operation changes,
// kept in the segment behind the table space, so that the next process to
// enter the frame after one died inside it puts the table back as it was
// before the interrupted operation.
//
// Every frame begins a transaction: a new number in the journal head, which
// also names the log of the process that runs the frame, and a copy of the
// header's lists and counters in that log. The first change of a record in a
// transaction saves the whole record into the log (its image, then the log's
// count says so); the change follows. Each process writes a log of its own
// (by its process id), so that the images an operation saves stay in the
// processor caches of the process that saves them again next time, instead
// of passing between the processes like the records themselves. A log holds
// ENQ_JNL_LOG_RECS images; the records an operation changes beyond them are
// saved into the record's own image slot, which is then marked with the
// transaction number. A frame that finds the transaction mark of the header
// still set copies back every image of the open transaction (those of the log
// the head names and those of marked slots) and the header copy, and rebuilds
// the two indexes from the records (the FI area is formatted anew). Restoring
// writes only what the dead process saved before it changed anything, so it
// may itself be interrupted and run again.
//
// The journal also carries the statistics that the processes count (see
// stat.h).
//
// Under the table semaphore only (the statistics: atomic adds at any time).
// Process state: the log this process writes and, per record, the
// transaction that last saved it from this process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locktab/table.h"

#define ENQ_JOURNAL_MAGIC 0x4C4E4A46u  // "FJNL"

// The header bytes a transaction saves: the fill counters, peaks, list heads
// and the table space's layout (PeakUser .. HashSize).
constexpr uint32_t ENQ_JNL_HDR_FROM = offsetof(EnqAdmin, PeakUser);
constexpr uint32_t ENQ_JNL_HDR_LEN = offsetof(EnqAdmin, TopHist) - offsetof(EnqAdmin, PeakUser);

// Logs of the processes (a process writes log pid mod ENQ_JNL_LOGS; two
// processes that share one only share its cache lines) and the images a log
// holds: more than a lock or release of a few granules saves.
constexpr uint32_t ENQ_JNL_LOGS = 32;
constexpr uint32_t ENQ_JNL_LOG_RECS = 48;

// The statistics a process counts (the request counters CntEnq .. CntStamp
// and the three time sums of the header) go into a share of its own, lines
// that no other process writes, instead of into the header; a reader adds
// the shares to the header's words (locktab/stat.h). A process claims a
// share that no process has used or whose process is gone, and counts on
// from what it holds: a share only counts on, and the counts of a process
// that died or detached stay in the sums. Adds are atomic, so that two
// processes counting into one share (none was free) count correctly.
constexpr uint32_t ENQ_STAT_COUNTERS = 20;
constexpr uint32_t ENQ_STAT_SHARES = 32;
struct EnqStatShare {
  uint32_t Cnt[ENQ_STAT_COUNTERS];  // counted events, in the header's order from CntEnq
  uint64_t Us[3];                   // microseconds of lock time, lock wait time and server time
  uint32_t Owner;                   // process id of the process counting into it, 0 before the first
  uint8_t Pad[20];
};
static_assert(sizeof(EnqStatShare) == 128 && offsetof(EnqStatShare, Us) == 80);

// The statistics of the processes (at EnqJournalHead::StatOfs): which shares
// were used, what they held when the header's statistics words were last
// set (a reset, a transferred state), and the shares. The figures are the
// header's words plus the used shares less the base.
struct EnqStatBase {
  uint32_t Used;                    // bit per share: a process has counted into it
  uint32_t Reserved;
  uint32_t Cnt[ENQ_STAT_COUNTERS];
  uint64_t Us[3];
  uint8_t Pad[16];
  EnqStatShare Share[ENQ_STAT_SHARES];
};
static_assert(offsetof(EnqStatBase, Us) == 88 && offsetof(EnqStatBase, Share) == 128);
static_assert(ENQ_STAT_SHARES <= 32, "one bit of EnqStatBase::Used per share");

// Head of the journal (at EnqAdmin::JournalOfs in the segment).
struct EnqJournalHead {
  uint32_t Magic;        // ENQ_JOURNAL_MAGIC
  uint32_t Size;         // bytes of the journal
  uint64_t Txn;          // number of the newest transaction
  uint32_t MarkOfs[3];   // from the journal start: marks (u64 per slot) of arguments, owners, entries
  uint32_t ImgOfs[3];    // from the journal start: images at the record strides
  uint32_t Restored;     // transactions restored so far
  uint32_t OpenLog;      // the log of transaction Txn
  uint64_t OpenTxn;      // Txn while its frame runs, 0 once its changes are complete
  uint32_t LogOfs;       // from the journal start: the ENQ_JNL_LOGS logs
  uint32_t StatOfs;      // from the journal start: the statistics of the processes (EnqStatBase)
};
static_assert(sizeof(EnqJournalHead) == 64);
static_assert(offsetof(EnqJournalHead, OpenTxn) == 48 && offsetof(EnqJournalHead, LogOfs) == 56);

// One image of a log: the record's table (0 arguments, 1 owners, 2 entries),
// its slot, and its bytes (the record's stride).
struct EnqJournalImage {
  uint32_t Table;
  uint32_t Slot;
  uint8_t Bytes[ENQ_ARG_IDX_SIZE];
};
static_assert(sizeof(EnqJournalImage) == 392);

// The log of a process.
struct EnqJournalLog {
  uint64_t Txn;          // the transaction whose images it holds
  uint32_t Count;        // images of that transaction, complete
  uint32_t Reserved;
  uint8_t Header[ENQ_JNL_HDR_LEN];  // the header's saved bytes of transaction Txn
  uint8_t Pad[192 - 16 - ENQ_JNL_HDR_LEN];
  EnqJournalImage Image[ENQ_JNL_LOG_RECS];
};
static_assert(offsetof(EnqJournalLog, Image) == 192 && sizeof(EnqJournalLog) % 64 == 0);

// Size of the journal of a table of these counts, and the head's offsets.
ORV_API uint32_t EnqJournalSize(uint32_t maxArgs, uint32_t maxUsers, uint32_t maxEntries, EnqJournalHead* layout);

// Writes the head of a new journal at `base` for the attached header's counts.
ORV_API void EnqJournalFormat(EnqAdmin* adm, uint8_t* base);
// Takes the attached header's journal into use in this process; null forgets
// it (a table without journal: process memory, tests). 0, or 8 when the
// journal head does not match the table (the field named in `field`).
ORV_API int EnqJournalUse(EnqAdmin* adm, const char** field);

// Right after the semaphore was taken: when another process ran the last
// frame, asks the processor for the lines this frame will write (the
// header's changing words, the journal head, the records this process's last
// operation saved, the records at the heads of the lists and the index
// area's next leaves and nodes), all at once instead of one transfer after
// the other as the operation reaches them. A hint: changes nothing.
// Its figure (bench_procs -c, two processes on processors of different
// caches, builds with and without it alternating in one run, on a shared
// 8-core host): the pairs per second of both together rose by 12-20 % (0.34-
// 0.37 to 0.39-0.48 times one process alone, by the host's load); with four
// processes the change stayed within the noise (locktab/README.md).
ORV_API void EnqJournalWarm();

// Begins the transaction of a frame (no effect without a journal).
ORV_API void EnqJournalBegin();
// Ends it (its changes are complete): later changes are not journaled.
// False when the backup file's undo of the operation could not be ended: the
// operation was then taken back (EnqJournalRestore) and is answered as failed.
ORV_API bool EnqJournalEnd();
// Puts back every record and the header bytes the open transaction saved and
// rebuilds the indexes. Returns the number of records restored (0: the open
// transaction had changed no record; its header bytes and the indexes were
// put back all the same); ENQ_JNL_NONE_OPEN when no transaction was open (the
// dead process had completed its changes); ENQ_JNL_NONE without a journal
// (nothing restored). With checkTable (a frame finding another process's
// transaction open), the table is checked afterwards, its indexes rebuilt if
// that heals it; ENQ_JNL_REJECTED when it stays rejected or the log does not
// keep the table's layout (nothing copied then), with the fault in why: the
// caller then leaves the header's transaction mark set, so that every frame
// finds the table again and refuses it.
constexpr int ENQ_JNL_NONE = -1;
constexpr int ENQ_JNL_NONE_OPEN = -2;
constexpr int ENQ_JNL_REJECTED = -3;
ORV_API int EnqJournalRestore(bool checkTable = false, char* why = nullptr, size_t whySize = 0);

// Whether the journal head's layout words are those this process took into
// use (true without a journal); the first that differs in field. Nothing
// may be read through a head that fails this.
ORV_API bool EnqJournalIntact(const char** field);

// ---- journaled access for changes -------------------------------------------------

struct EnqJournalView {
  uint64_t txn;          // the open transaction; 0: nothing is journaled
  uint64_t* mark[3];     // the marks of the image slots (in the segment)
  uint8_t* img[3];       // the image slots (in the segment)
  uint64_t* saved[3];    // per record: the transaction that saved it from this process
  EnqJournalLog* log;    // the log this process writes
  uint32_t logUsed;      // images in it of transaction txn
  EnqStatBase* stat;     // the statistics of the processes, null without a journal
  EnqStatShare* ownStat; // this process's share once claimed
};
ORV_API extern EnqJournalView EnqJnl;

// The statistics of the processes, null without a journal; the share of
// this process (claimed and marked used the first time; a child after fork
// claims its own), null without a journal.
inline EnqStatBase* EnqJournalStatBase() { return EnqJnl.stat; }
ORV_API EnqStatShare* EnqJournalClaimStat();
inline EnqStatShare* EnqJournalOwnStat() {
  return __builtin_expect(EnqJnl.ownStat != nullptr, 1) ? EnqJnl.ownStat : EnqJournalClaimStat();
}

inline void EnqJournalSave(int table, uint32_t slot, const void* rec, size_t stride) {
  uint64_t* saved = EnqJnl.saved[table] + slot;
  if (*saved == EnqJnl.txn) return;
  *saved = EnqJnl.txn;
  // The image is complete before the count or the mark says so, and they
  // before the change: a process may die between any two of these stores.
  if (EnqJnl.logUsed < ENQ_JNL_LOG_RECS) {
    EnqJournalImage* im = &EnqJnl.log->Image[EnqJnl.logUsed];
    im->Table = uint32_t(table);
    im->Slot = slot;
    __builtin_memcpy(im->Bytes, rec, stride);
    __atomic_store_n(&EnqJnl.log->Count, ++EnqJnl.logUsed, __ATOMIC_RELEASE);
  } else {
    __builtin_memcpy(EnqJnl.img[table] + size_t(slot) * stride, rec, stride);
    __atomic_store_n(EnqJnl.mark[table] + slot, EnqJnl.txn, __ATOMIC_RELEASE);
  }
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
