// The operation journal of the lock table: layout, transactions, and the
// restore that the frame runs after a process died inside it (see journal.h).
//
// Map:
//   layout        EnqJournalSize, EnqJournalFormat, EnqJournalUse
//   transactions  EnqJournalBegin, EnqJournalEnd
//   restore       EnqJournalRestore (records, header bytes, indexes)
#include "locktab/journal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <vector>

#include "locktab/admfuncs.h"
#include "locktab/lkint.h"
#include "locktab/verify.h"
#include "os/ntposix.h"
#include "os/prefetch.h"

EnqJournalView EnqJnl = {};

namespace {

// The backup file's undo state is checked at the journal's moves in the
// sanitizer build (EnqBackupUndoCheck).
#if defined(LK_UNDO_CHECKS)
constexpr bool kUndoChecks = true;
#else
constexpr bool kUndoChecks = false;
#endif

EnqJournalHead* head = nullptr;  // the journal of the attached table, null without one
// What the head held when this process took the journal into use: its layout
// words are compared with it in every frame, and the logs are reached through
// this process's own address of them, never through an offset read again
// from the segment.
EnqJournalHead layout{};
EnqJournalLog* logs = nullptr;
uint64_t lastTxn = 0;  // the newest transaction this process began
uint32_t counts[3] = {0, 0, 0};
constexpr uint32_t kStride[3] = {ENQ_ARG_IDX_SIZE, ENQ_USER_REC_STRIDE, ENQ_ENTRY_STRIDE};
// EnqJnl.saved: per record, the transaction that saved it from this process.
// Never destroyed: a thread may still be inside a frame while exit() on
// another runs the process's static destructors.
std::vector<uint64_t>* savedOf() {
  static std::vector<uint64_t>* const saved = new std::vector<uint64_t>[3];
  return saved;
}

// The log of this process: by its process id (a child after fork has its
// own).
uint32_t ownLogIndex() { return uint32_t(OsProcessId()) % ENQ_JNL_LOGS; }
// A child after fork claims a statistics share of its own.
void forgetOwnStat() { EnqJnl.ownStat = nullptr; }

EnqJournalLog* logAt(uint32_t i) { return logs + i; }

// The head's layout words as this process took them into use (the words
// that change with every transaction are not compared).
bool headLayoutIntact(const char** field) {
  if (head->Magic != layout.Magic) *field = "Journal.Magic";
  else if (head->Size != layout.Size) *field = "Journal.Size";
  else if (memcmp(head->MarkOfs, layout.MarkOfs, sizeof layout.MarkOfs) != 0) *field = "Journal.MarkOfs";
  else if (memcmp(head->ImgOfs, layout.ImgOfs, sizeof layout.ImgOfs) != 0) *field = "Journal.ImgOfs";
  else if (head->LogOfs != layout.LogOfs) *field = "Journal.LogOfs";
  else if (head->StatOfs != layout.StatOfs) *field = "Journal.StatOfs";
  else return true;
  return false;
}

uint64_t roundUp64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

// Formats the FI area anew and enters every used argument and owner: the
// index of the restored records, whatever state the dead process left the
// area in. The descriptors come out where they were, so the handles of the
// other processes stay valid. 0, or 8.
int rebuildIndexes() {
  if (HashBase == nullptr) return 0;
  uint32_t userDesc = EnqFiUser != nullptr ? EnqFiUser->desc : 0;
  uint32_t argDesc = EnqFiArg != nullptr ? EnqFiArg->desc : 0;
  if (EnqRebuildIndexes() != 0) return ENQ_ERROR;
  if ((userDesc != 0 && EnqFiUser->desc != userDesc) || (argDesc != 0 && EnqFiArg->desc != argDesc)) {
    DPTRC_ERR(TrcFileEnq, cU("EnqJournalRestore: index descriptors moved (%d %d -> %d %d)"), int(userDesc), int(argDesc),
            int(EnqFiUser->desc), int(EnqFiArg->desc));
    return ENQ_ERROR;
  }
  return 0;
}

}  // namespace

// ---- layout -------------------------------------------------------------------------

uint32_t EnqJournalSize(uint32_t maxArgs, uint32_t maxUsers, uint32_t maxEntries, EnqJournalHead* layout) {
  const uint64_t n[3] = {maxArgs, maxUsers, maxEntries};
  uint64_t at = roundUp64(sizeof(EnqJournalHead));
  layout->StatOfs = uint32_t(at);
  at += sizeof(EnqStatBase);
  for (int t = 0; t < 3; t++) {
    layout->MarkOfs[t] = uint32_t(at);
    at = roundUp64(at + n[t] * sizeof(uint64_t));
  }
  for (int t = 0; t < 3; t++) {
    layout->ImgOfs[t] = uint32_t(at);
    at = roundUp64(at + n[t] * kStride[t]);
  }
  layout->LogOfs = uint32_t(at);
  at += uint64_t(ENQ_JNL_LOGS) * sizeof(EnqJournalLog);
  if (at > 0x7FFFFFFFu) return 0;
  layout->Size = uint32_t(at);
  return uint32_t(at);
}

void EnqJournalFormat(EnqAdmin* adm, uint8_t* base) {
  EnqJournalHead h{};
  EnqJournalSize(adm->MaxArgs, adm->MaxUsers, adm->MaxEntries, &h);
  h.Magic = ENQ_JOURNAL_MAGIC;
  h.Txn = 0;
  memcpy(base, &h, sizeof h);
  memset(base + h.StatOfs, 0, sizeof(EnqStatBase));
  auto* logs = reinterpret_cast<EnqJournalLog*>(base + h.LogOfs);
  for (uint32_t i = 0; i < ENQ_JNL_LOGS; i++) {
    logs[i].Txn = 0;
    logs[i].Count = 0;
  }
}

int EnqJournalUse(EnqAdmin* adm, const char** field) {
  head = nullptr;
  logs = nullptr;
  lastTxn = 0;
  EnqJnl = EnqJournalView{};
  for (int t = 0; t < 3; t++) std::vector<uint64_t>().swap(savedOf()[t]);
  if (adm == nullptr || adm->JournalOfs == 0) return 0;
  EnqJournalHead want{};
  EnqJournalSize(adm->MaxArgs, adm->MaxUsers, adm->MaxEntries, &want);
  want.Magic = ENQ_JOURNAL_MAGIC;
  auto* h = reinterpret_cast<EnqJournalHead*>(reinterpret_cast<uint8_t*>(adm) + adm->JournalOfs);
  *field = nullptr;
  head = h;
  layout = want;
  if (adm->JournalSize != want.Size) *field = "JournalSize";
  else headLayoutIntact(field);
  if (*field != nullptr) {
    head = nullptr;
    return ENQ_ERROR;
  }
  EnqJnl.stat = reinterpret_cast<EnqStatBase*>(reinterpret_cast<uint8_t*>(h) + want.StatOfs);
  logs = reinterpret_cast<EnqJournalLog*>(reinterpret_cast<uint8_t*>(h) + want.LogOfs);
  counts[0] = adm->MaxArgs;
  counts[1] = adm->MaxUsers;
  counts[2] = adm->MaxEntries;
  uint8_t* base = reinterpret_cast<uint8_t*>(h);
  for (int t = 0; t < 3; t++) {
    EnqJnl.mark[t] = reinterpret_cast<uint64_t*>(base + want.MarkOfs[t]);
    EnqJnl.img[t] = base + want.ImgOfs[t];
    // The transaction numbers start again with a new table: nothing counts as saved.
    savedOf()[t].assign(counts[t], 0);
    EnqJnl.saved[t] = savedOf()[t].data();
  }
  return 0;
}

// ---- statistics of the processes ------------------------------------------------------

namespace {

// Whether the process that claimed a share is gone. A process id used again
// keeps the share claimed, and a share taken from a live process is counted
// into by both: either costs only lines, never counts. A word that is no
// process id (a damaged segment) names no process to ask.
bool ownerGone(uint32_t pid) { return int32_t(pid) > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

// Claims a share for process pid: the one it claimed before (it installed
// the table again), else a used one whose process is gone (the readers sum
// no more shares than before), else one never used; none free, the share by
// pid modulo the count, shared.
uint32_t claimShare(EnqStatBase* b, uint32_t pid) {
  const uint32_t used = __atomic_load_n(&b->Used, __ATOMIC_RELAXED);
  for (uint32_t k = 0; k < ENQ_STAT_SHARES; k++)
    if (((used >> k) & 1u) != 0 && __atomic_load_n(&b->Share[k].Owner, __ATOMIC_RELAXED) == pid) return k;
  for (int pass = 0; pass < 2; pass++)
    for (uint32_t k = 0; k < ENQ_STAT_SHARES; k++) {
      if (((used >> k) & 1u) != (pass == 0 ? 1u : 0u)) continue;
      uint32_t owner = __atomic_load_n(&b->Share[k].Owner, __ATOMIC_RELAXED);
      if ((pass == 0 ? ownerGone(owner) : owner == 0) &&
          __atomic_compare_exchange_n(&b->Share[k].Owner, &owner, pid, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return k;
    }
  return pid % ENQ_STAT_SHARES;
}

}  // namespace

EnqStatShare* EnqJournalClaimStat() {
  EnqStatBase* b = EnqJnl.stat;
  if (b == nullptr) return nullptr;
  static const int registered = pthread_atfork(nullptr, nullptr, forgetOwnStat);
  (void)registered;
  const uint32_t k = claimShare(b, uint32_t(OsProcessId()));
  // Marked before the first count: a reader sums every share that may hold one.
  __atomic_fetch_or(&b->Used, 1u << k, __ATOMIC_RELAXED);
  EnqJnl.ownStat = &b->Share[k];
  return EnqJnl.ownStat;
}

// ---- warming the lines of a frame -----------------------------------------------------

namespace {

void warmRecord(uint32_t table, uint32_t slot) {
  static uint8_t* const* const tables[3] = {&ArgTable, &UserTable, &EntryTable};
  if (table < 3 && slot != 0 && slot < counts[table])
    OsPrefetchRangeW(*tables[table] + size_t(slot) * kStride[table], kStride[table]);
}

}  // namespace

void EnqJournalWarm() {
  if (head == nullptr) return;
  const auto* a = reinterpret_cast<const uint8_t*>(EnqAdm);
  OsPrefetchW(head);
  OsPrefetchW(a + offsetof(EnqAdmin, EnqStamp));
  OsPrefetchW(a + offsetof(EnqAdmin, ChangeCount));
  // The saved header bytes (144, at most four lines), unrolled: this part
  // runs in every frame.
  static_assert(ENQ_JNL_HDR_LEN <= 3 * 64 + 1);
  OsPrefetchW(a + ENQ_JNL_HDR_FROM);
  OsPrefetchW(a + ENQ_JNL_HDR_FROM + 64);
  OsPrefetchW(a + ENQ_JNL_HDR_FROM + 128);
  OsPrefetchW(a + ENQ_JNL_HDR_FROM + ENQ_JNL_HDR_LEN - 1);
  OsPrefetchW(a + offsetof(EnqAdmin, TransactionOpen));
  const uint32_t own = ownLogIndex();
  if (__atomic_load_n(&head->OpenLog, __ATOMIC_RELAXED) == own) return;
  // The records this process's last operation changed: the next one of a
  // process changes much the same.
  const EnqJournalLog* log = logAt(own);
  const uint32_t n = log->Count < ENQ_JNL_LOG_RECS ? log->Count : ENQ_JNL_LOG_RECS;
  for (uint32_t i = 0; i < n; i++) warmRecord(log->Image[i].Table, log->Image[i].Slot);
  // A lock takes the heads of the free lists and links its records in front
  // of the heads of the used lists (the header's line is on its way).
  warmRecord(0, EnqAdm->ArgNextFree);
  warmRecord(1, EnqAdm->UserNextFree);
  warmRecord(2, EnqAdm->EntryNextFree);
  warmRecord(0, EnqAdm->ArgFirstUsed);
  warmRecord(1, EnqAdm->UserFirstUsed);
  warmRecord(2, EnqAdm->EntryFirstUsed);
  // Last, as it waits for the index area's stack tops before it can ask for
  // the leaves and nodes they name.
  if (HashBase != nullptr) FiWarm(reinterpret_cast<const FiArea*>(HashBase));
}

// ---- transactions ----------------------------------------------------------------------

bool EnqJournalIntact(const char** field) {
  *field = nullptr;
  if (head == nullptr) return true;
  // Every frame: the layout words as five 64-bit words of the head's line.
  static_assert(offsetof(EnqJournalHead, Txn) == 8 && offsetof(EnqJournalHead, MarkOfs) == 16 &&
                offsetof(EnqJournalHead, Restored) == 40 && offsetof(EnqJournalHead, LogOfs) == 56);
  auto w = [](const EnqJournalHead* h, size_t at) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(h) + at, sizeof v);
    return v;
  };
  uint64_t differ = 0;
  for (size_t at : {size_t{0}, size_t{16}, size_t{24}, size_t{32}, size_t{56}}) differ |= w(head, at) ^ w(&layout, at);
  return __builtin_expect(differ == 0, 1) || headLayoutIntact(field);
}

// IDLE -> TXN_OPEN of the backup file's crash protocol (admin/undo.h): the
// head names the open transaction once its log holds the header copy.
void EnqJournalBegin() {
  if (head == nullptr) return;
  uint64_t txn = head->Txn + 1;
  // A number not above this process's last one can only come from a damaged
  // head: a record this process saved under it would count as saved already.
  if (__builtin_expect(txn <= lastTxn, 0)) txn = lastTxn + 1;
  lastTxn = txn;
  // The log of this process (a child after fork has its own), filled before
  // the head names it: the head's open transaction counts only with a log of
  // the same transaction.
  const uint32_t own = ownLogIndex();
  EnqJournalLog* log = logAt(own);
  memcpy(log->Header, reinterpret_cast<const uint8_t*>(EnqAdm) + ENQ_JNL_HDR_FROM, ENQ_JNL_HDR_LEN);
  __atomic_store_n(&log->Count, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&log->Txn, txn, __ATOMIC_RELEASE);
  __atomic_store_n(&head->OpenLog, own, __ATOMIC_RELEASE);
  __atomic_store_n(&head->Txn, txn, __ATOMIC_RELEASE);
  __atomic_store_n(&head->OpenTxn, txn, __ATOMIC_RELEASE);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  EnqJnl.log = log;
  EnqJnl.logUsed = 0;
  EnqJnl.txn = txn;
}

constinit bool EnqBackupUndoActive = false;

bool EnqMemInTransaction() { return EnqJnl.txn != 0; }

uint64_t EnqMemTransaction() { return EnqJnl.txn; }

bool EnqJournalEnd() {
  if (head != nullptr && EnqJnl.txn != 0) {
    // The backup file's undo ends first: once the operation completes here,
    // no image of it may be put back. WRITTEN(n) -> UNDO_ENDED.
    if (EnqBackupUndoActive) {
      if (!EnqAdmFn.EnqBackupUndoClose()) {
        // The count stays: a later start may put the images back over the
        // operation, which therefore goes back now, in the table and (as far
        // as it can be written) in the file, and answers as a failed write.
        DPTRC_ERR(TrcFileEnq, cU("EnqJournalEnd: the backup file's undo cannot be ended: the operation is taken back"));
        EnqJournalRestore();
        return false;
      }
      if constexpr (kUndoChecks) EnqAdmFn.EnqBackupUndoCheck("UNDO_ENDED");
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    // UNDO_ENDED (or TXN_OPEN without a record written) -> COMPLETE.
    __atomic_store_n(&head->OpenTxn, uint64_t{0}, __ATOMIC_RELEASE);
  }
  EnqJnl.txn = 0;
  return true;
}

// ---- restore --------------------------------------------------------------------------------

namespace {

// Whether a log's saved header bytes keep the table's layout: a transaction
// changes only the counters, peaks, list heads and the backup file's state
// word, so every other word must equal the header's (which the frame has
// compared with the installation's).
bool layoutKept(const EnqJournalLog* log) {
  static constexpr uint32_t kHeads[] = {offsetof(EnqAdmin, ArgNextFree),   offsetof(EnqAdmin, ArgFirstUsed),
                                        offsetof(EnqAdmin, UserNextFree),  offsetof(EnqAdmin, UserFirstUsed),
                                        offsetof(EnqAdmin, EntryNextFree), offsetof(EnqAdmin, EntryFirstUsed),
                                        offsetof(EnqAdmin, BckFileState)};
  const uint8_t* now = reinterpret_cast<const uint8_t*>(EnqAdm) + ENQ_JNL_HDR_FROM;
  for (uint32_t o = offsetof(EnqAdmin, AdmSize2); o < ENQ_JNL_HDR_FROM + ENQ_JNL_HDR_LEN; o += 4) {
    bool listHead = false;
    for (uint32_t h : kHeads) listHead = listHead || h == o;
    if (!listHead && memcmp(log->Header + (o - ENQ_JNL_HDR_FROM), now + (o - ENQ_JNL_HDR_FROM), 4) != 0) return false;
  }
  return true;
}

// The table check after a restore; a table it rejects gets its indexes
// rebuilt (unless the restore just did) and is checked again. The first
// fault goes into why.
bool tableAccepted(bool indexesRebuilt, char* why, size_t whySize) {
  if (EnqCheckTables(why, whySize) == 0) return true;
  return !indexesRebuilt && rebuildIndexes() == 0 && EnqCheckTables(why, whySize) == 0;
}

}  // namespace

// The RESTORE start of the backup file's crash protocol (admin/undo.h): a
// transaction left in TXN_OPEN .. UNDO_ENDED is taken back, its records made
// to agree, its undo ended; only then is OpenTxn cleared (-> IDLE).
int EnqJournalRestore(bool checkTable, char* why, size_t whySize) {
  if (head == nullptr) return ENQ_JNL_NONE;
  EnqJnl.txn = 0;
  const uint64_t txn = head->Txn;
  // Only a transaction that had not completed is taken back: a mark left in
  // the header alone (a process killed after its journal closed) changes
  // nothing.
  if (txn == 0 || head->OpenTxn != txn)
    return checkTable && !tableAccepted(false, why, whySize) ? ENQ_JNL_REJECTED : ENQ_JNL_NONE_OPEN;
  // The log the head names holds the header copy and the first images of the
  // transaction; a log of another transaction (its frame began it, then died
  // before the head named it) has nothing of this one.
  const uint32_t open = head->OpenLog;
  const EnqJournalLog* log = open < ENQ_JNL_LOGS ? logAt(open) : nullptr;
  if (log == nullptr || log->Txn != txn) {
    DPTRC_ERR(TrcFileEnq, cU("EnqJournalRestore: no log of transaction %d (log %d)"), int(txn), int(open));
    // Nothing of the table is taken back: the file keeps what the operation
    // wrote, and its undo ends without putting anything back.
    EnqAdmFn.EnqBackupUndoSettle(false);
    head->Restored += 1;
    __atomic_store_n(&head->OpenTxn, uint64_t{0}, __ATOMIC_RELEASE);
    return checkTable && !tableAccepted(false, why, whySize) ? ENQ_JNL_REJECTED : ENQ_JNL_NONE_OPEN;
  }
  // No frame wrote this log: nothing of it is copied, and the transaction
  // stays open, so that every frame finds it again.
  if (!layoutKept(log)) {
    if (why != nullptr && whySize > 0)
      snprintf(why, whySize, "the log of transaction %llu holds another table layout", (unsigned long long)txn);
    return ENQ_JNL_REJECTED;
  }
  uint8_t* tables[3] = {ArgTable, UserTable, EntryTable};
  int restored = 0;
  const uint32_t n = log->Count < ENQ_JNL_LOG_RECS ? log->Count : ENQ_JNL_LOG_RECS;
  for (uint32_t i = 0; i < n; i++) {
    const EnqJournalImage& im = log->Image[i];
    if (im.Table >= 3 || im.Slot >= counts[im.Table]) continue;
    memcpy(tables[im.Table] + size_t(im.Slot) * kStride[im.Table], im.Bytes, kStride[im.Table]);
    restored++;
  }
  for (int t = 0; t < 3; t++) {
    for (uint32_t s = 0; s < counts[t]; s++) {
      if (EnqJnl.mark[t][s] != txn) continue;
      memcpy(tables[t] + size_t(s) * kStride[t], EnqJnl.img[t] + size_t(s) * kStride[t], kStride[t]);
      restored++;
    }
  }
  memcpy(reinterpret_cast<uint8_t*>(EnqAdm) + ENQ_JNL_HDR_FROM, log->Header, ENQ_JNL_HDR_LEN);
  if (rebuildIndexes() != 0) DPTRC_ERR(TrcFileEnq, cU("EnqJournalRestore: the indexes could not be rebuilt"));
  // A table the check rejects is never served: the transaction stays open,
  // and the backup file is not written from it.
  if (checkTable && !tableAccepted(true, why, whySize)) return ENQ_JNL_REJECTED;
  // The backup file's records follow their entries back (every record an
  // operation writes belongs to an entry it saved first), the dead
  // operation's undo put back and ended first; before OpenTxn is cleared, so
  // that an interrupted restore runs again.
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < n; i++)
    if (log->Image[i].Table == 2 && log->Image[i].Slot < counts[2]) slots.push_back(log->Image[i].Slot);
  for (uint32_t s = 0; s < counts[2]; s++)
    if (EnqJnl.mark[2][s] == txn) slots.push_back(s);
  EnqAdmFn.EnqBackupRecordsAgree(slots.data(), uint32_t(slots.size()));
  head->Restored += 1;
  __atomic_store_n(&head->OpenTxn, uint64_t{0}, __ATOMIC_RELEASE);
  return restored;
}
