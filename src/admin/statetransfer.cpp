// State transfer and checkpoints: the entry stamp index sorted, compacted and
// selected by stamp, the state-transfer line and the administration record,
// the checkpointing operations, and the server time of each request.
//
// Map:
//   process state          pending lines, prepared flag, export position, timings
//   stamps and the index   comparisons, sorts, compaction, the two preparations
//   lines                  making a line, its checksum, EnqGetEntryForStateTransfer
//   checkpointing          EnqMemGetLine/RestoreLine/GetAdmin/RestoreAdmin,
//                          EnqMemResetContents, EnqMemNormalize, EnqMemGetChecksum
//   server time            EnqAddServerTime
//
// Under the table semaphore of the calling operation, except the server time,
// which the front end adds after a request, outside the semaphore: it goes
// into the process's own statistics share with an atomic add (EnqStatAddTime,
// locktab/stat.h), and is summed with the other processes' when read.
#include <cstdlib>
#include <cstring>

#include "admin/bckint.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/enqstate.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/services.h"
#include "enqdef/headfuncs.h"
#include "locktab/locktab.h"

// Set by each preparation and by every line handed out. The replication preparation counts the
// compacted index. The state-transfer preparation counts the selected slots before compaction, so
// a run of free slots counts once per slot. EnqGetEntryForStateTransfer sets it back to the
// compacted count.
int32_t EnqRepPendingLines = 0;
// Set once PrepareEntriesForStatetransfer has filled, sorted and compacted the index; nothing in
// this file clears it.
bool EnqPreparedForStateTransfer = false;

namespace {

// ---- process state -------------------------------------------------------------------

uint32_t sortMicros = 0, compactMicros = 0;
// A later call continues after this entry rather than after the caller's line number. Skipped
// ownerless entries also move it, so those are not seen again. The end of a read sets it back to
// 0.
uint32_t exportSlot = 0;     // the entry EnqMemGetLine handed out last
// Lines handed out since the read began at line number 0; only traced when the read ends.
int32_t exportCount = 0;
// Only ever increased, so the start-of-restore line is traced once per process, on its first
// restored line.
int32_t restoredCount = 0;

// Allows for one wrap of the clock past its maximum. Example: max 999, start 990, now 5 gives 5 +
// 9 + 1 = 15.
uint32_t elapsedSince(uint32_t start) {
  uint32_t now = EnqTimeClock.now();
  return now >= start ? now - start : now + (EnqTimeClock.max - start) + 1;
}

// Truncated to 32 bits for the trace lines only.
int32_t utcNow() { return int32_t(EnqGetUtcTime(nullptr)); }

void banner(const ORV_UTF16* name) { DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", name); }

// Both preparations need the header, the entry table and the stamp index; without them they trace
// and return, leaving the index as it was.
bool indexReady() { return EnqAdm != nullptr && EntryTable != nullptr && EntryStampIdx != nullptr; }

// A free slot has argument index 0; every in-use test in this file relies on that.
bool inUse(uint32_t slot) { return EnqEntryAt(slot)->ArgIdx != 0; }

// ---- comparisons -------------------------------------------------------------------------

int compareInt(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reads the unsigned slot numbers as signed; slots below 2^31 order the same either way.
int bySlot(const void* a, const void* b) {
  return compareInt(*static_cast<const int32_t*>(a), *static_cast<const int32_t*>(b));
}

// Ties on the stamp are broken by slot, so the order is total and does not depend on how qsort
// handles equal keys. Compaction needs consecutive free slots of one stamp to end up next to each
// other.
int byStampAndSlot(const void* a, const void* b) {
  uint32_t sa = *static_cast<const uint32_t*>(a), sb = *static_cast<const uint32_t*>(b);
  int c = EnqCompareStamps(EnqEntryAt(sa)->Stamp, EnqEntryAt(sb)->Stamp);
  return c != 0 ? c : compareInt(int32_t(sa), int32_t(sb));
}

// Fewer than two elements need no sort. The time is added to sortMicros, which each preparation
// sets back first.
void sortIndex(int32_t n, int (*cmp)(const void*, const void*)) {
  if (n < 2) return;
  uint32_t start = EnqTimeClock.now();
  qsort(EntryStampIdx, size_t(n), sizeof(uint32_t), cmp);
  sortMicros += elapsedSince(start);
}

// The timing report of a preparation (replication log level not 0).
void timingReport(const ORV_UTF16* name) {
  if (EnqAdm->RepLogLevel == 0) return;
  DPTRC(TrcFileEnq, 1, u"%s: Time: qsort %luus, compact %luus\n", name, sortMicros, compactMicros);
  DPTRC(TrcFileEnq, 1, u"%s: NoEntryStampIdx = %d\n", name, NoEntryStampIdx);
  // Above the table's capacity the index table is not printed, only the two lines before it.
  if (NoEntryStampIdx >= int32_t(EnqAdm->MaxEntries)) return;
  DPTRC(TrcFileEnq, 1, u"   Idx   EntryIdx FrRepCnt\n");
  for (int32_t i = 0; i < NoEntryStampIdx; i++)
    DPTRC(TrcFileEnq, 1, u"%8d %8d %8d\n", i, int32_t(EntryStampIdx[i]), int32_t(EntryStampIdxRepeatCnt[i]));
}

// ---- lines --------------------------------------------------------------------------

void blanks(ORV_UTF16* dst, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = u' ';
}

// The line of a used entry. Client, user name and transaction code come from
// the owner or the update owner as `ownerFirst` says; keys of missing owners
// are blanks.
void makeLine(uint32_t slot, bool ownerFirst, EnqStateLine* l) {
  // The checksum runs over raw bytes, padding included. Zeroing first makes two lines of the same
  // entry sum the same, and leaves client, user name and transaction code zero when the entry has
  // no owner.
  memset(l, 0, sizeof *l);
  const EnqEntry* e = EnqEntryAt(slot);
  const EnqArgRec* a = EnqArgAt(e->ArgIdx);
  const EnqUserRec* u = e->UserIdx != 0 ? EnqUserAt(e->UserIdx) : nullptr;
  const EnqUserRec* v = e->UsVBIdx != 0 ? EnqUserAt(e->UsVBIdx) : nullptr;
  l->EntryNr = int32_t(slot);
  l->Mode = e->Mode;
  memcpy(l->Obj, e->Obj, sizeof l->Obj);
  l->Use = e->Use;
  l->UseVB = e->UseVB;
  // The entry's backup record number. EnqMemGetLine zeroes it afterwards for checkpoint lines.
  l->BackupId = int32_t(e->BackupRec);
  l->BackupType = e->BackupType;
  memcpy(l->Name, a->Name, sizeof l->Name);
  memcpy(l->Arg, a->Arg, sizeof l->Arg);
  if (u != nullptr) memcpy(l->User, u->Owner, sizeof l->User);
  else blanks(l->User, ENQ_KEY_LN);
  if (v != nullptr) memcpy(l->UsVB, v->Owner, sizeof l->UsVB);
  else blanks(l->UsVB, ENQ_KEY_LN);
  // State transfer passes true (owner first). Checkpoint lines pass false (update owner first).
  // Either way the other owner stands in when the preferred one is missing.
  const EnqUserRec* who = ownerFirst ? (u != nullptr ? u : v) : (v != nullptr ? v : u);
  if (who != nullptr) {
    memcpy(l->Client, who->Client, sizeof l->Client);
    memcpy(l->Uname, who->Uname, sizeof l->Uname);
    memcpy(l->Tcode, who->Tcode, sizeof l->Tcode);
  }
  // The permanent flag belongs to the update owner's record; an entry without one sends 0.
  l->Perm = v != nullptr ? v->Perm : 0;
  memcpy(l->Stamp, e->Stamp, sizeof l->Stamp);
  // Summed with the field still 0 from the memset; the sum covers only the bytes before it anyway.
  l->Checksum = EnqStateLineChecksum(l);
}

// The parameter is read on the first call and cached in a static, so a later change of it takes no
// effect in this process.
bool traceChecksum() {
  static int on = -1;
  if (on < 0) {
    on = orvparam_lead_digit(orvparam_value(u"enque/repl/trace_checksum")) == 1 ? 1 : 0;
  }
  return on == 1;
}

}  // namespace

// XOR of the 4-byte words before the checksum field. Example: words 0x1 and 0x3 give 0x2. memcpy
// reads each word without assuming the line is aligned.
uint32_t EnqStateLineChecksum(const void* line) {
  const uint8_t* p = static_cast<const uint8_t*>(line);
  uint32_t sum = 0;
  for (size_t off = 0; off < offsetof(EnqStateLine, Checksum); off += 4) {
    uint32_t w;
    memcpy(&w, p + off, 4);
    sum ^= w;
  }
  // Traces the computed and the stored sum side by side. When called from makeLine the stored one
  // is still 0.
  if (traceChecksum() && TrcLevel >= 1) {
    EnqStateLine l;
    memcpy(&l, line, sizeof l);
    DPTRC(TrcFileEnq, 1, u"Checksum 0x%8.8X 0x%8.8X %*.*s %c %*.*s\n", sum, l.Checksum, int(ENQ_NAME_LN), int(ENQ_NAME_LN),
           l.Name, l.Mode, 20, 20, l.Arg);
  }
  return sum;
}

// ---- stamps and the index ------------------------------------------------------------

int EnqCompareStamps(const uint32_t* a, const uint32_t* b) {
  // Three words, the first deciding first, each compared as signed 32-bit. Example: {1,5,0}
  // against {1,4,9} gives 1 at the second word.
  for (int i = 0; i < 3; i++)
    if (int c = compareInt(int32_t(a[i]), int32_t(b[i]))) return c;
  return 0;
}

// A slot still carrying the table's initial stamp was never changed since creation.
bool EntryEverBeenUsed(uint32_t slot) {
  return EnqCompareStamps(EnqEntryAt(slot)->Stamp, EnqAdm->EnqInitialStamp) != 0;
}

void SortEntryStampIdxByStampAndIdx(int32_t n) { sortIndex(n, byStampAndSlot); }
void SortEntryStampIdxByIdx(int32_t n) { sortIndex(n, bySlot); }

// Works on the sorted index in place. Scanning from the end, it gives each free entry the length
// of the run of consecutive slot numbers it starts, and stops at the first used entry. Then it
// keeps only the first element of each run, with its count. Example: free slots [3,5,6,7] give
// counts [1,3,2,1] and shrink to 3 (1), 5 (3). Used entries, and free ones before the last used
// entry, keep a count of 0 and stay one element each.
void CompactEntryStampIdx() {
  const ORV_UTF16* name = u"CompactEntryStampIdx";
  banner(name);
  uint32_t start = EnqTimeClock.now();
  const int32_t n = NoEntryStampIdx;
  uint32_t* idx = EntryStampIdx;
  uint32_t* rep = EntryStampIdxRepeatCnt;
  uint32_t c = 1;
  if (n > 1) {
    memset(rep, 0, size_t(n) * sizeof(uint32_t));
    DPTRC(TrcFileEnq, 3, u"%s: sorted entries = %d, start scan for ranges of contiguous free entries\n", name, n);
    // Counting backwards lets the lowest slot of a run, reached last, hold the whole run's length.
    for (int32_t i = n - 1; i >= 1; i--) {
      DPTRC(TrcFileEnq, 3, u"Idx = %6d, Entry = %6d", i, int32_t(idx[i]));
      if (inUse(idx[i])) {
        DPTRC_CONT(TrcFileEnq, 3, u" used. finish range scan\n");
        // Entries before a used one are left unmerged; c is reset so idx[0], if free, counts
        // alone.
        c = 1;
        break;
      }
      DPTRC_CONT(TrcFileEnq, 3, u" free, Count = %d\n", int32_t(c));
      rep[i] = c;
      c = idx[i - 1] == idx[i] - 1 ? c + 1 : 1;
    }
  }
  if (n > 0) {
    DPTRC(TrcFileEnq, 3, u"Idx = %6d, Entry = %6d", 0, int32_t(idx[0]));
    if (!inUse(idx[0])) {
      rep[0] = c;
      DPTRC_CONT(TrcFileEnq, 3, u" free, Count = %d\n", int32_t(c));
    } else {
      // With one element the memset above did not run, so a used single entry's count is cleared
      // here.
      if (n == 1) rep[0] = 0;
      DPTRC_CONT(TrcFileEnq, 3, u" used\n");
    }
  }
  if (n > 1) {
    int32_t k = 0;
    // A nonzero count skips the rest of its run; a count of 0 keeps the next element. k ends as
    // the new length.
    for (int32_t j = 0; j < n; j += rep[j] != 0 ? int32_t(rep[j]) : 1, k++) {
      idx[k] = idx[j];
      rep[k] = rep[j];
    }
    NoEntryStampIdx = k;
  }
  compactMicros += elapsedSince(start);
}

// Uses the index as already filled by its caller. It sorts by slot only from RepSortMin elements
// on, and compacts without any selection by stamp.
void PrepareEntriesForReplication() {
  const ORV_UTF16* name = u"PrepareEntriesForReplication";
  banner(name);
  if (!indexReady()) {
    DPTRC_ERR(TrcFileEnq, u"%s not yet initialized", name);
    return;
  }
  sortMicros = compactMicros = 0;
  DPTRC(TrcFileEnq, 3, u"%s: ActEntries = %d, start sorting\n", name, NoEntryStampIdx);
  if (NoEntryStampIdx >= int32_t(EnqAdm->RepSortMin)) SortEntryStampIdxByIdx(NoEntryStampIdx);
  if (NoEntryStampIdx > 0) CompactEntryStampIdx();
  timingReport(name);
  EnqRepPendingLines = NoEntryStampIdx;
}

void PrepareEntriesForStatetransfer(const uint32_t* from) {
  const ORV_UTF16* name = u"PrepareEntriesForStatetransfer";
  banner(name);
  if (!indexReady()) {
    DPTRC_ERR(TrcFileEnq, u"%s not yet initialized", name);
    return;
  }
  sortMicros = compactMicros = 0;
  // The index is rebuilt from the two chains: used entries first, then free ones.
  NoEntryStampIdx = 0;
  const uint32_t max = EnqAdm->MaxEntries;
  // From a stamp before the table's creation: also the slots never used.
  const bool complete = EnqCompareStamps(EnqAdm->EnqInitialStamp, from) >= 0;
  int32_t selected = 0;
  uint32_t steps = 0;
  // The step limit and the slot bound end the walk on a broken or cyclic chain.
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && e < max && steps < max; steps++) {
    EnqEntry* ent = EnqEntryAt(e);
    DPTRC(TrcFileEnq, 3, u"Entry %6d used", int32_t(e));
    if (EnqCompareStamps(ent->Stamp, from) >= 0) {
      // Beyond the index's capacity a slot is still counted in selected but not stored.
      if (NoEntryStampIdx < int32_t(max)) EntryStampIdx[NoEntryStampIdx++] = e;
      selected++;
      DPTRC_CONT(TrcFileEnq, 3, u", selected, SortIdx %6d", NoEntryStampIdx - 1);
    }
    DPTRC_CONT(TrcFileEnq, 3, u"\n");
    e = ent->NextUsed;
  }
  steps = 0;
  // The next free slot is read before anything else is touched; only the stamp is changed below.
  for (uint32_t e = EnqAdm->EntryNextFree; e != 0 && e < max && steps < max; steps++) {
    EnqEntry* ent = EnqEntryAt(e);
    uint32_t next = ent->NextFree;
    // Unless the transfer is complete, only free slots that have been used since creation are
    // looked at.
    if (complete || EntryEverBeenUsed(e)) {
      DPTRC(TrcFileEnq, 3, u"Entry %6d free, dirty", int32_t(e));
      if (EnqCompareStamps(ent->Stamp, from) >= 0) {
        // A selected free slot takes the table's current stamp. All selected free slots then share
        // one stamp and sort by slot among themselves, so runs of them can merge.
        memcpy(ent->Stamp, EnqAdm->EnqStamp, sizeof ent->Stamp);
        if (NoEntryStampIdx < int32_t(max)) EntryStampIdx[NoEntryStampIdx++] = e;
        selected++;
        DPTRC_CONT(TrcFileEnq, 3, u", selected, upd stamp, SortIdx %6d", NoEntryStampIdx - 1);
      }
      DPTRC_CONT(TrcFileEnq, 3, u"\n");
    }
    e = next;
  }
  DPTRC(TrcFileEnq, 3, u"%s: ActEntries = %d, start sorting\n", name, selected);
  if (NoEntryStampIdx > 1) SortEntryStampIdxByStampAndIdx(NoEntryStampIdx);
  if (NoEntryStampIdx > 0) CompactEntryStampIdx();
  timingReport(name);
  EnqRepPendingLines = selected;
  EnqPreparedForStateTransfer = true;
}

// Hands out element i of the prepared index. *next is i + 1, or 0 after the last element, so a
// caller starts at 0 and follows *next until it is 0.
int EnqGetEntryForStateTransfer(int32_t i, int32_t* next, int32_t* slot, uint32_t* stamp, void* line,
                                int32_t* size, int32_t* repeat) {
  const ORV_UTF16* name = u"EnqGetEntryForStateTransfer";
  // Checked before anything is written; the outputs stay as the caller passed them.
  if (*size < int32_t(ENQ_ST_LINE_SIZE)) {
    DPTRC(TrcFileEnq, 2, u"%s: buffer too small (%d/%d)\n", name, *size, int32_t(ENQ_ST_LINE_SIZE));
    return -2;
  }
  EnqRepPendingLines = NoEntryStampIdx;
  // Every refusal zeroes all outputs except *size and returns -1.
  auto refuse = [&]() {
    *next = *slot = *repeat = 0;
    memset(stamp, 0, 3 * sizeof(uint32_t));
    memset(line, 0, ENQ_ST_LINE_SIZE);
    return -1;
  };
  if (EnqAdm == nullptr || EntryStampIdx == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid  %d", name, i);
    return refuse();
  }
  if (i < 0 || i >= NoEntryStampIdx) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid Idx %d", name, i);
    return refuse();
  }
  uint32_t e = EntryStampIdx[i];
  // Slot 0 and slots at or above the table size are refused.
  if (e < 1 || e >= EnqAdm->MaxEntries) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid  EntryNr %d", name, int32_t(e));
    return refuse();
  }
  EnqStateLine l;
  // A used entry gives a full line and its own stamp, with a repeat of 0. A free one gives an
  // empty line of size 0, the current stamp, and its run length as repeat, that is, the number of
  // consecutive slots from *slot that the element stands for.
  if (inUse(e)) {
    makeLine(e, true, &l);
    memcpy(line, &l, sizeof l);
    memcpy(stamp, EnqEntryAt(e)->Stamp, 3 * sizeof(uint32_t));
    *repeat = 0;
    *size = int32_t(ENQ_ST_LINE_SIZE);
  } else {
    memset(line, 0, ENQ_ST_LINE_SIZE);
    memcpy(stamp, EnqAdm->EnqStamp, 3 * sizeof(uint32_t));
    *repeat = int32_t(EntryStampIdxRepeatCnt[i]);
    *size = 0;
  }
  *slot = int32_t(e);
  *next = i + 1 < NoEntryStampIdx ? i + 1 : 0;
  return 0;
}

// ---- checkpointing -------------------------------------------------------------------

int EnqMemGetLine(int32_t* lineNr, int32_t* size, void* buffer) {
  const ORV_UTF16* name = u"EnqMemGetLine";
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  const uint32_t max = EnqAdm->MaxEntries;
  auto done = [&]() {
    *lineNr = 0;
    *size = 0;
    exportSlot = 0;
    DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: read entries done. Count=%d, Utc=%ld\n", exportCount, utcNow());
    return ENQ_NO_MORE_LINES;
  };
  // A line number out of range ends the read just as the chain's end does, but without the done
  // trace.
  if (*lineNr < 0 || uint32_t(*lineNr) >= max) {
    *lineNr = 0;
    *size = 0;
    exportSlot = 0;
    return ENQ_NO_MORE_LINES;
  }
  uint32_t e;
  if (*lineNr == 0) {
    e = EnqAdm->EntryFirstUsed;
    exportCount = 0;
    DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: read lock entries. Utc=%ld\n", utcNow());
  } else {
    // Example: after slot 9 was handed out, the caller passes 9 and the walk goes on at slot 9's
    // successor. If the process has no last slot recorded, the caller's number is used.
    uint32_t last = exportSlot != 0 ? exportSlot : uint32_t(*lineNr);
    e = last < max ? EnqEntryAt(last)->NextUsed : 0;
  }
  for (uint32_t steps = 0;; steps++) {
    if (e == 0 || e >= max || steps >= max) return done();
    const EnqEntry* ent = EnqEntryAt(e);
    // A free slot on the used chain stops the read with an error.
    if (ent->ArgIdx == 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: inconsistent EntryNr %d ", name, int32_t(e));
      return ENQ_ERROR;
    }
    // Entries without any owner are traced and skipped, and the walk goes on.
    if (ent->UserIdx != 0 || ent->UsVBIdx != 0) break;
    DPTRC_ERR(TrcFileEnq, u"%s: inconsistent lock entry %d", name, int32_t(e));
    exportSlot = e;
    e = ent->NextUsed;
  }
  // Returned after the walk, with nothing recorded. A retry with a larger buffer reaches the same
  // entry again.
  if (*size < int32_t(ENQ_ST_LINE_SIZE)) {
    DPTRC(TrcFileEnq, 2, u"%s: line buffer too small %d %d %d, %s\n", name, *size, int32_t(ENQ_ST_LINE_SIZE), int32_t(e),
           u"return ENQ_BUFFER_TOO_SMALL");
    return ENQ_BUFFER_TOO_SMALL;
  }
  EnqStateLine l;
  makeLine(e, false, &l);
  // Checkpoint lines carry no backup record number; the checksum is computed again because that
  // field changed.
  l.BackupId = 0;
  l.Checksum = EnqStateLineChecksum(&l);
  memcpy(buffer, &l, sizeof l);
  exportCount++;
  exportSlot = e;
  *lineNr = int32_t(e);
  *size = int32_t(ENQ_ST_LINE_SIZE);
  DPTRC(TrcFileEnq, 2, u"%s LineNr %d Size %d\n", name, *lineNr, *size);
  // The last entry is reported by the return code; one more call then returns no more lines.
  if (EnqEntryAt(e)->NextUsed == 0) {
    DPTRC(TrcFileEnq, 2, u"%s: return ENQ_WAS_LAST_LINE\n", name);
    DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: read entries done. Count=%d, Utc=%ld\n", exportCount, utcNow());
    return ENQ_WAS_LAST_LINE;
  }
  return 0;
}

// A collision with another owner's lock reaches the checkpoint caller as an error.
int EnqMemRestoreLine(int32_t lineNr, int32_t size, const void* buffer) {
  int rc = EnqRestoreStateLine(u"EnqMemRestoreLine", lineNr, size, buffer);
  return rc == ENQ_FAIL ? ENQ_ERROR : rc;
}

// `who` names the caller only in the trace of a dropped lock; every other trace uses
// EnqMemRestoreLine.
int EnqRestoreStateLine(const ORV_UTF16* who, int32_t lineNr, int32_t size, const void* buffer) {
  const ORV_UTF16* name = u"EnqMemRestoreLine";
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, u"%s LineNr %d\n", name, lineNr);
  if (restoredCount == 0) DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: start restoring entries. Utc=%ld\n", utcNow());
  restoredCount++;
  DPTRC(TrcFileEnq, 2, u"%s %d: LineNr %d\n", name, restoredCount, lineNr);
  // The size must match exactly; a shorter or longer line is refused.
  if (size != int32_t(ENQ_ST_LINE_SIZE)) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid line size %d should be %d", name, size, int32_t(ENQ_ST_LINE_SIZE));
    return ENQ_ERROR;
  }
  EnqStateLine l;
  memcpy(&l, buffer, sizeof l);
  uint32_t sum = EnqStateLineChecksum(&l);
  // A line whose checksum disagrees is reported and restored all the same:
  // it stands for a lock that was granted, and a lock dropped here would let
  // a second owner take its key. Its fields still pass the set operation's
  // checks (an owner is required below).
  if (sum != l.Checksum)
    DPTRC_ERR(TrcFileEnq, u"%s: line %d invalid checksum %x, calculated %x\n", name, lineNr, l.Checksum, sum);
  // A use count of 0 means that owner is absent. The stamp is taken over only when one of its
  // first two words is nonzero.
  EnqOneLock lock{l.Mode, l.Name, l.Arg, l.Use != 0 ? l.User : nullptr, l.UseVB != 0 ? l.UsVB : nullptr,
                  l.Obj, l.Client, l.Uname, l.Tcode, l.Stamp[0] != 0 || l.Stamp[1] != 0 ? l.Stamp : nullptr};
  DPTRC(TrcFileEnq, 2, u"%s insert LineNr %d\n", name, lineNr);
  uint32_t slot = 0;
  // Without any owner the line is refused with 8, before the table is searched.
  int rc = lock.User == nullptr && lock.UsVB == nullptr ? 8 : EnqSetOneLock(lock, &slot);
  if (rc == ENQ_FAIL) {
    // Another owner's lock set before stays.
    EnqTraceRestoreDrop(who, lock, slot);
    return ENQ_FAIL;
  }
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EqSet1() rc = %d\n", name, rc);
    return ENQ_ERROR;
  }
  EnqEntry* e = EnqEntryAt(slot);
  // Either backup mark arrives as N, the mark EnqMemSuppressBackupFileWriting leaves on an entry
  // whose record it removed. Any other mark stays as the set operation left it.
  if (l.BackupType == u'B' || l.BackupType == u'N') e->BackupType = u'N';
  // The line's use counts replace whatever the set operation left.
  e->Use = l.Use;
  e->UseVB = l.UseVB;
  if (l.UseVB != 0 && e->UsVBIdx != 0) {
    EnqUserRec* v = EnqUserAt(e->UsVBIdx);
    // Counted as the permanent-lock operation counts a new permanent owner.
    if (v->Perm == 0 && l.Perm != 0) {
      EnqAdm->ActUsVB += 1;
      if (EnqAdm->ActUsVB > EnqAdm->PeakUsVB) EnqAdm->PeakUsVB = EnqAdm->ActUsVB;
    }
    v->Perm = l.Perm;
  }
  return 0;
}

namespace {

// The administration record: header words as the table stands.
//   0..63    the header's first 64 bytes (sizes, release, date)
//   64..79   table id (enqueue id and request order)
//   92..103  current stamp
//   104      backup-disabled flag          108  backup-change counter
//   112      logging switch                116  log mode
//   120..187 17 request counters           188..227 10 time and further counters
//   228..255 7 peak and optimistic-lock counters
struct AdminRecord {
  // The header's first 64 bytes copied raw; restore reads only the first word, the table size.
  uint8_t Head[64];
  uint8_t TableId[16];
  // Bytes 80 to 91 stay zero from the memset.
  uint8_t Unset1[12];
  uint32_t Stamp[3];
  uint8_t BackupDisabled;
  uint8_t Unset2[3];
  uint32_t BackupChange;
  uint8_t Logging;
  uint8_t Unset3[3];
  uint32_t LogMode;
  // 34 words from byte 120: 120 + 136 = 256 bytes in all.
  uint32_t Counters[34];
};
// These checks tie the struct to the record layout above; a moved field stops the build.
static_assert(sizeof(AdminRecord) == ENQ_ST_ADMIN_SIZE);
static_assert(offsetof(AdminRecord, Stamp) == 92);
static_assert(offsetof(AdminRecord, BackupChange) == 108);
static_assert(offsetof(AdminRecord, Counters) == 120);

// The header's counters in record order.
constexpr uint32_t EnqAdmin::*kCounterOrder[34] = {
    &EnqAdmin::CntEnq, &EnqAdmin::CntEnqFail, &EnqAdmin::CntEnqFailOwn, &EnqAdmin::CntEnqError,
    &EnqAdmin::CntDeq, &EnqAdmin::CntDeqError, &EnqAdmin::CntDeqAll, &EnqAdmin::CntClnUp,
    &EnqAdmin::CntPerm, &EnqAdmin::CntInfo, &EnqAdmin::CntInfoRec, &EnqAdmin::CntComp,
    &EnqAdmin::CntVefy, &EnqAdmin::CntWrite, &EnqAdmin::CntBckWr, &EnqAdmin::CntBckRd,
    &EnqAdmin::CntStamp,
    &EnqAdmin::PerfValue, &EnqAdmin::T_Lock_Sum, &EnqAdmin::T_Lock_Sum_1000s, &EnqAdmin::StateValue1,
    &EnqAdmin::T_WaitLock_Sum, &EnqAdmin::T_WaitLock_Sum_1000s, &EnqAdmin::StateValue2,
    &EnqAdmin::T_Total_Sum, &EnqAdmin::T_Total_Sum_1000s, &EnqAdmin::CntVBDone,
    &EnqAdmin::PeakUser, &EnqAdmin::PeakUsVB, &EnqAdmin::PeakArg, &EnqAdmin::PeakEntry,
      &EnqAdmin::CntDelOpt, &EnqAdmin::CntConvOpt, &EnqAdmin::BckTakeOver};

}  // namespace

// The counters come from EnqStatRead, so they include every process's share, not just the header's
// words.
int EnqMemGetAdmin(void* buffer, int32_t* size) {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: read admin Utc=%lu\n", uint32_t(utcNow()));
  if (*size < int32_t(ENQ_ST_ADMIN_SIZE)) {
    DPTRC_ERR(TrcFileEnq, u"%s: admin buffer too small %d %d", u"EnqMemGetAdmin", *size, int32_t(ENQ_ST_ADMIN_SIZE));
    return ENQ_BUFFER_TOO_SMALL;
  }
  EnqAdmin* a = EnqAdm;
  AdminRecord r;
  memset(&r, 0, sizeof r);
  memcpy(r.Head, a, sizeof r.Head);
  memcpy(r.TableId, &a->TabEnqId, sizeof r.TableId);
  memcpy(r.Stamp, a->EnqStamp, sizeof r.Stamp);
  r.BackupDisabled = a->BackupDisabled;
  // The change counter is taken from the backup state, not from the header.
  r.BackupChange = EnqBackupState()->ChangeCount;
  r.Logging = a->Logging;
  r.LogMode = a->LogMode;
  EnqStatFigures fig;
  EnqStatRead(&fig);
  for (int i = 0; i < 34; i++) r.Counters[i] = EnqStatWord(fig, kCounterOrder[i]);
  memcpy(buffer, &r, sizeof r);
  *size = int32_t(ENQ_ST_ADMIN_SIZE);
  return 0;
}

int EnqMemRestoreAdmin(const void* buffer, int32_t size) {
  const ORV_UTF16* name = u"EnqMemRestoreAdmin";
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: restore admin. Utc=%ld\n", utcNow());
  if (size != int32_t(ENQ_ST_ADMIN_SIZE)) {
    DPTRC_ERR(TrcFileEnq, u"%s: admin buffer wrong size %d %d", name, size, int32_t(ENQ_ST_ADMIN_SIZE));
    return ENQ_ERROR;
  }
  AdminRecord r;
  memcpy(&r, buffer, sizeof r);
  EnqAdmin* a = EnqAdm;
  uint32_t theirs;
  // A different table size is traced only; the restore goes on.
  memcpy(&theirs, r.Head, 4);
  if (theirs != a->TableSize)
    DPTRC(TrcFileEnq, 1, u"%s: lock table size, local:%d, recv:%d\n", name, int32_t(a->TableSize), int32_t(theirs));
  memcpy(&a->TabEnqId, r.TableId, sizeof r.TableId);
  // The stamp never goes back: an older one received leaves the table's.
  if (EnqCompareStamps(r.Stamp, a->EnqStamp) > 0) memcpy(a->EnqStamp, r.Stamp, sizeof r.Stamp);
  a->BackupDisabled = r.BackupDisabled;
  EnqBackupSetChangeCount(r.BackupChange);
  a->Logging = r.Logging;
  // The processes' shares become the base: the header's words take the received figures.
  EnqStatFoldIntoHeader();
  // (The last word is this table's own hold of its backup file, not a count
  // another table may hand over.)
  for (int i = 0; i < 33; i++) a->*kCounterOrder[i] = r.Counters[i];
  return 0;
}

// Removes every used entry through LstRemove. The successor is read first because the removal
// takes the entry out of the used chain.
int EnqMemResetContents() {
  const ORV_UTF16* name = u"EnqMemResetContents";
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: %s. Utc=%ld\n", name, utcNow());
  const uint32_t max = EnqAdm->MaxEntries;
  uint32_t steps = 0;
  // The loop runs inside this switch of the backup layer; what is due is retried only after the
  // switch is off again.
  EnqBackupRemovalsStayDue(true);
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && e < max && steps < max; steps++) {
    uint32_t next = EnqEntryAt(e)->NextUsed;
    if (EnqEntryAt(e)->ArgIdx != 0) {
      LstRemove(e);  // blanks the backup record of a written entry
      if (EnqBackupState() != nullptr) EnqBackupSetChangeCount(EnqBackupState()->ChangeCount + 1);
    }
    e = next;
  }
  EnqBackupRemovalsStayDue(false);
  EnqBackupRetryDue();
  return 0;
}

int EnqMemNormalize() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, u"Enqueue checkpointing: %s. Utc=%ld\n", u"EnqMemNormalize", utcNow());
  EnqHeadFreeAllSnapshots();
  return 0;
}

// Walks the used entry, owner and argument chains and traces their counts and sums at level 3. The
// buffer handed back is function-static, so the pointer outlives the call and every call shares
// it.
int EnqMemGetChecksum(int32_t* size, const void** data) {
  const ORV_UTF16* name = u"EnqMemGetChecksum";
  static uint8_t checksumData[ENQ_ST_CHECKSUM_SIZE];
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  const uint32_t max = EnqAdm->MaxEntries;
  int32_t entries = 0, owners = 0, useSum = 0, updaters = 0, useVBSum = 0, backups = 0;
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && e < max && steps < max; steps++) {
    const EnqEntry* ent = EnqEntryAt(e);
    if (ent->ArgIdx == 0) DPTRC_ERR(TrcFileEnq, u"%s: inconsistent EntryNr %d ", name, int32_t(e));
    entries++;
    if (ent->UserIdx != 0) owners++, useSum += int32_t(ent->Use);
    if (ent->UsVBIdx != 0) updaters++, useVBSum += int32_t(ent->UseVB);
    if (ent->BackupType == u'B') backups++;
    e = ent->NextUsed;
  }
  int32_t users = 0, perms = 0;
  steps = 0;
  // Bounded by the owner table's size and by the entry count as the step limit.
  for (uint32_t u = EnqAdm->UserFirstUsed; u != 0 && u < EnqAdm->MaxUsers && steps < max; steps++) {
    const EnqUserRec* rec = EnqUserAt(u);
    if (rec->Head == 0) DPTRC_ERR(TrcFileEnq, u"%s: inconsistent UserIdx %d ", name, int32_t(u));
    users++;
    if (rec->Perm != 0) perms++;
    u = rec->NextUsed;
  }
  int32_t args = 0;
  steps = 0;
  for (uint32_t a = EnqAdm->ArgFirstUsed; a != 0 && a < EnqAdm->MaxArgs && steps < max; steps++) {
    if (EnqArgAt(a)->Head == 0) DPTRC_ERR(TrcFileEnq, u"%s: inconsistent ArgIdx %d ", name, int32_t(a));
    args++;
    a = EnqArgAt(a)->NextUsed;
  }
  DPTRC(TrcFileEnq, 3, u"%s : EntryNr=%d, UserIdxNr=%d, UseSum=%d\n", name, entries, owners, useSum);
  DPTRC(TrcFileEnq, 3, u"%s : UsVBIdxNr=%d, UseVBSum=%d, BackupNr=%d\n", name, updaters, useVBSum, backups);
  DPTRC(TrcFileEnq, 3, u"%s : PermNr=%d\n", name, perms);
  DPTRC(TrcFileEnq, 3, u"%s : NameArgNr=%d\n", name, args);
  (void)users;
  int32_t sum = 0;
  for (int i = 0; i < 16; i++) sum += checksumData[i];
  DPTRC(TrcFileEnq, 2, u"%s: Checksum.Sum = %d\n", name, sum);
  DPTRC(TrcFileEnq, 1, u"Enqueue checkpointing: Checksum %d Utc=%ld\n", sum, utcNow());
  DPTRC(TrcFileEnq, 3, u"%s: bypassing transfer of checksum data\n", name);
  *size = int32_t(ENQ_ST_CHECKSUM_SIZE);
  *data = checksumData;
  return 0;
}

// ---- server time -----------------------------------------------------------------------

int EnqAddServerTime(uint32_t usec) {
  // Into this process's share: other processes add at the same time.
  EnqStatAddTime(ENQ_STAT_T_TOTAL, usec);
  return 0;
}
