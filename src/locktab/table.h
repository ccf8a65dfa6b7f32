// The lock table as this process sees it: the header and area pointers into
// the shared segment, the FI handles of the two indexes, the process-local
// entry lists, the installation (create or attach, once per process) and the
// operation frame that every table operation runs in (table semaphore,
// aborted-transaction check, stamp, replication hand-off, lock times).
//
// Process globals, not re-entrant: one table operation at a time per process.
#pragma once

#include <cstdint>

#include "fi/fi.h"
#include "locktab/layout.h"
#include "text/orvtypes.h"

// ---- process-local view of the segment -------------------------------------

// The keys of the table segment and its semaphore in this process:
// SHM_ENQ_TABLE_KEY and SEM_ENQ_TABLE_KEY, or their global variants when
// enque/sysnr_99 is "TRUE" (set by the installation).
ORV_API extern int EnqShmKey;
ORV_API extern int EnqSemKey;

ORV_API extern EnqAdmin* EnqAdm;      // the header; null while not attached
ORV_API extern uint8_t* ArgTable;     // argument table (slot 0 is the anchor)
ORV_API extern uint8_t* UserTable;    // owner table
ORV_API extern uint8_t* EntryTable;   // entry table
ORV_API extern uint8_t* TopUser;      // top-user area
ORV_API extern uint8_t* TopArg;       // top-argument area
ORV_API extern uint8_t* HashBase;     // FI area "ENQUEUE_FI"; null without one

ORV_API extern FiArea* EnqFiArea;     // the formatted FI area
ORV_API extern FiHandle* EnqFiUser;   // the Owner index (id 1, keys of 58 units)
ORV_API extern FiHandle* EnqFiArg;    // the Arg index (id 2, keys of 180 units)

// The record counts of the attached table as this process checked them at
// installation. Every slot read from the segment is compared with them before
// use: the segment may be damaged, the process's copy is not.
ORV_API extern uint32_t EnqMaxArgs;
ORV_API extern uint32_t EnqMaxUsers;
ORV_API extern uint32_t EnqMaxEntries;

// Reports a slot out of its table's range (once per operation, with a log
// line), marks the operation as failed (the frame then ends it with 8 and
// takes its changes back) and answers a zeroed scratch record of this
// process, so the caller's walk ends without touching the segment.
ORV_API uint8_t* EnqBadSlot(const char* table, uint32_t slot);
// Counts one step of a walk along a chain or list: false, with the operation
// marked as failed as above, once the walk has taken more steps than the
// table has records (only a damaged, looping chain does that).
inline bool EnqWalkStep(uint32_t* steps) {
  if (__builtin_expect(++*steps <= EnqMaxEntries + EnqMaxUsers, 1)) return true;
  EnqBadSlot("looping chain", *steps);
  return false;
}
// Whether the current operation met a slot out of range; cleared by the frame.
ORV_API extern bool EnqLinkDamaged;

inline EnqArgRec* EnqArgAt(uint32_t slot) {
  if (__builtin_expect(slot >= EnqMaxArgs, 0)) return reinterpret_cast<EnqArgRec*>(EnqBadSlot("argument", slot));
  return reinterpret_cast<EnqArgRec*>(ArgTable + size_t(slot) * ENQ_ARG_IDX_SIZE);
}
inline EnqUserRec* EnqUserAt(uint32_t slot) {
  if (__builtin_expect(slot >= EnqMaxUsers, 0)) return reinterpret_cast<EnqUserRec*>(EnqBadSlot("owner", slot));
  return reinterpret_cast<EnqUserRec*>(UserTable + size_t(slot) * ENQ_USER_REC_STRIDE);
}
inline EnqEntry* EnqEntryAt(uint32_t slot) {
  if (__builtin_expect(slot >= EnqMaxEntries, 0)) return reinterpret_cast<EnqEntry*>(EnqBadSlot("entry", slot));
  return reinterpret_cast<EnqEntry*>(EntryTable + size_t(slot) * ENQ_ENTRY_STRIDE);
}

// The operation's changed-entry list (room MaxEntries), its count, the counts
// replication uses beside it, and the flag that the list could not take a
// change (replication then has to send the whole table).
ORV_API extern uint32_t* EntryStampIdx;
ORV_API extern int32_t NoEntryStampIdx;
ORV_API extern uint32_t* EntryStampIdxRepeatCnt;
ORV_API extern bool EntryStampIdxOverflow;
// The list of optimistic entries to delete (room MaxEntries) and its count.
ORV_API extern uint32_t* EntryMarkedForDel;
ORV_API extern int32_t EntryMarkedForDelCount;

// ---- layout of a segment -----------------------------------------------------

// Writes the header of a new table (layout fields, release and date, table
// EnqId, offsets) for a sizing. The segment must be zeroed.
ORV_API void EnqLayoutHeader(EnqAdmin* adm, const EnqSizing& sizing);
// Sets the process's area pointers from a laid-out header.
ORV_API void EnqSetAreaPointers(EnqAdmin* adm);
// Opens the FI area and the two indexes in this process: 0, or 8 (logged).
// An area that is not sound (its name gone while the table has records, its
// header or links damaged, or not indexing the records as they are) is
// rebuilt from the records, with a line saying so. Under the table semaphore.
ORV_API int InitFiIndexes();
// Formats the FI area anew and enters every used argument and owner record:
// the indexes are derived data. The descriptors come out where a sound area
// has them, so other processes' handles stay valid. Under the table
// semaphore. 0, or 8.
ORV_API int EnqRebuildIndexes();
// Allocates the changed-entry lists once per process: 0, or 8.
ORV_API int InitEntryStampIdx(int32_t n);
// Allocates the list of entries to delete once and empties it: 0, or 8.
ORV_API int InitEntryMarkedForDel(int32_t n);
// Gives every entry slot the header's current stamp.
ORV_API void EnqStampAllEntries();

// ---- roles -----------------------------------------------------------------------

ORV_API void EnqSetEnserver();
ORV_API bool EnqIsEnserver();
ORV_API void EnqSetEnserverWithReplication();
ORV_API bool EnqIsEnserverWithReplication();

// ---- installation ----------------------------------------------------------------

// Creates or attaches the table of this system: 0 when usable, 8 on any
// failure (logged). Runs inside the frame's semaphore as the creator.
ORV_API int EnqMemInstall();
// Installs once per process (the lazy step every table operation begins
// with): 0 installed; 8 installation failed (retried by the next call).
ORV_API int EnqMemInitOnce();
// Whether this process has installed the table.
ORV_API bool EnqMemInstalled();
// Settles an operation that died inside the table before this process
// leaves it (its exit, the start-up and shutdown actions): when the
// transaction mark is set and this process is not inside a frame, one frame
// puts the table back from the journal (or finds the operation complete),
// so that the journal is used while the segment still exists; nothing
// otherwise. Takes the table semaphore only then.
ORV_API void EnqMemSettleOpenTransaction();
// This process leaves the table now, as at its exit (the standalone
// server's stop, before it removes the objects): an operation that died
// inside the table settled, then what the backup file owes written (a change
// under the table rewritten once the file stands still, waited for at most
// three seconds before the frame, without the table semaphore). Once per
// process; the exit does not do it again. True when the file owes nothing
// afterwards (or no table is installed); false when it does (the file
// still moves, a record could not be written), or when a frame of this
// process is held.
ORV_API bool EnqMemLeave();
// Whether this process's operation is inside its transaction (its changes
// are journaled and not yet complete).
ORV_API bool EnqMemInTransaction();
// The number of this process's running transaction (unique in the table),
// 0 outside one: what a cache of one operation's reads is keyed by.
ORV_API uint64_t EnqMemTransaction();

// ---- the operation frame ---------------------------------------------------------

// Every operation on the table runs inside one frame, held by one guard in
// one function. The guard begins the frame (LOCK_ENQUEUE_TABLE: takes the
// table semaphore, reports an operation that died inside the table, opens the
// transaction, empties the changed-entry list and makes a new stamp) and
// leaves it through one exit, end() (DO_REPLICATION and release: closes the
// transaction, hands the changes to replication, adds the lock time, flushes
// the backup file and releases the semaphore); a way out without end() (an
// early return) ends it in the destructor, so the semaphore is never kept past
// the operation. A frame that must span calls is passed down as the guard.
class ORV_API EnqFrame {
 public:
  // Begins the frame; with take false (the caller already holds one) the
  // guard does nothing.
  explicit EnqFrame(bool take = true);
  ~EnqFrame() { end(); }
  EnqFrame(const EnqFrame&) = delete;
  EnqFrame& operator=(const EnqFrame&) = delete;

  // Whether this guard holds the frame (the semaphore where the table has one).
  bool begun() const { return open_; }
  // Whether the frame was asked for and could not begin (nothing changed).
  bool failed() const { return failed_; }
  // Ends the frame once: 0, or 8 when the semaphore could not be released or
  // the operation's changes were taken back; 0 when not begun or already ended.
  int end();

 private:
  bool open_ = false;
  bool failed_ = false;
};
// Whether the calling thread holds the table semaphore now (a frame asked for
// inside it takes none of its own; another thread's frame is waited for).
ORV_API bool EnqFrameHeld();
// Says that the running frame's operation releases locks its caller names (a
// dequeue, a dequeue of all, an owner's clean-up): its answer 0 tells the
// caller they are gone, also where the table held none of them (a copy
// outside the table may). Forgotten at every frame's begin.
ORV_API void EnqFrameReleases();
// Whether the running frame's operation said so.
ORV_API bool EnqFrameReleasing();
// Says that the running frame's operation cannot stand as a whole (a release
// whose backup record could not be blanked: a start would set the lock
// again): the frame's end takes all of it back and answers 8. Forgotten at
// every frame's begin.
ORV_API void EnqFrameTakeBack();
// The lock clock's reading that started the running frame's lock time (the
// same reading ended its wait): a later phase that starts at once shares it.
ORV_API uint32_t EnqFrameLockStart();

// ---- seams -------------------------------------------------------------------------

// A clock of the frame: microseconds that wrap to 0 after max.
struct EnqClock {
  uint32_t (*now)();
  uint32_t max;
};
// The time clock and the lock-time clock (PfClock unless enque/use_pfclock2
// chose the time of day); tests may replace them after installation.
ORV_API extern EnqClock EnqTimeClock;
ORV_API extern EnqClock EnqLockClock;

// Called at fixed points of the installation, for tests that must stop a
// process there. Null removes it.
enum EnqInstallPoint {
  ENQ_INSTALL_CREATED = 1,  // the creator holds the semaphore, TableSize still 0
  ENQ_INSTALL_READY = 2,    // the creator set TableSize, semaphore still held
};
typedef void (*EnqInstallHookFn)(int point);
ORV_API void EnqSetInstallHook(EnqInstallHookFn fn);

// Uses a caller-given block, laid out with EnqLayoutHeader, as this process's
// table without shared memory (tests and benchmarks; set NoSemaphore in the
// header to run the frame without the semaphore): pointers, indexes and lists
// set up, installed flag set. 0, or 8.
ORV_API int EnqMemUseBlock(EnqAdmin* adm);
// Forgets this process's installation, pointers, index handles and entry
// lists (tests that run several tables in one process). Frees nothing in
// shared memory.
ORV_API void EnqMemForget();
