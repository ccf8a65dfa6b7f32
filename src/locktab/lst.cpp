// Chains and free lists of the argument, owner and entry tables.
//
// The three tables share one shape: a free list through NextFree whose head
// lives in the header, a used list through PrevUsed/NextUsed, and a count in
// use with its peak. A small descriptor per table lets one routine serve all
// three. Entry chains (argument, owner, update owner) are doubly linked,
// newest first; the chain's record keeps the head.
#include <cstring>

#include "locktab/admfuncs.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/lst.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/stat.h"

namespace {

// Where one table keeps its list heads and counters. The table's address and
// slot count are read through pointers to this process's globals (set by the
// installation), so a list step costs no call.
struct TableDesc {
  uint8_t* const* base;   // the table's address in this process
  int journal;            // the table's number in the journal
  const uint32_t* slots;  // slots of the table as this process checked them
  uint32_t stride;
  uint32_t nextFreeOfs, prevUsedOfs, nextUsedOfs;  // field offsets in a record
  uint32_t EnqAdmin::*freeHead;
  uint32_t EnqAdmin::*usedHead;
  uint32_t EnqAdmin::*max;
  uint32_t EnqAdmin::*inUse;
  uint32_t EnqAdmin::*peak;
  const ORV_UTF16* takeName;
  const ORV_UTF16* noSlotText;
};

const TableDesc argDesc = {
    &ArgTable, 0, &EnqMaxArgs, ENQ_ARG_IDX_SIZE,
    offsetof(EnqArgRec, NextFree), offsetof(EnqArgRec, PrevUsed), offsetof(EnqArgRec, NextUsed),
    &EnqAdmin::ArgNextFree, &EnqAdmin::ArgFirstUsed, &EnqAdmin::MaxArgs, &EnqAdmin::ActArg,
    &EnqAdmin::PeakArg, cU("GetFreeArg() returns %d\n"),
    cU("GetFreeArg(): No free Slot in Argument Table\n")};
const TableDesc userDesc = {
    &UserTable, 1, &EnqMaxUsers, ENQ_USER_REC_STRIDE,
    offsetof(EnqUserRec, NextFree), offsetof(EnqUserRec, PrevUsed), offsetof(EnqUserRec, NextUsed),
    &EnqAdmin::UserNextFree, &EnqAdmin::UserFirstUsed, &EnqAdmin::MaxUsers, &EnqAdmin::ActUser,
    &EnqAdmin::PeakUser, cU("GetFreeUser() returns %d\n"),
    cU("GetFreeUser(): No free Slot in User Table\n")};
const TableDesc entryDesc = {
    &EntryTable, 2, &EnqMaxEntries, ENQ_ENTRY_STRIDE,
    offsetof(EnqEntry, NextFree), offsetof(EnqEntry, PrevUsed), offsetof(EnqEntry, NextUsed),
    &EnqAdmin::EntryNextFree, &EnqAdmin::EntryFirstUsed, &EnqAdmin::MaxEntries,
    &EnqAdmin::ActEntry, &EnqAdmin::PeakEntry, cU("GetFreeEntry() returns %d\n"),
    cU("GetFreeEntry(): No free Slot in Entry Table\n")};

// Record `slot` of a table (a slot out of range reads and writes a scratch
// record, and the operation fails).
inline uint8_t* record(const TableDesc& d, uint32_t slot) {
  return __builtin_expect(slot < *d.slots, 1) ? *d.base + size_t(slot) * d.stride : EnqBadSlot("list", slot);
}

// The same for a change: the record is saved into the journal first.
inline uint8_t* recordW(const TableDesc& d, uint32_t slot) {
  if (__builtin_expect(slot >= *d.slots, 0)) return EnqBadSlot("list", slot);
  uint8_t* rec = *d.base + size_t(slot) * d.stride;
  if (EnqJnl.txn != 0) EnqJournalSave(d.journal, slot, rec, d.stride);
  return rec;
}

uint32_t& word(uint8_t* rec, uint32_t ofs) { return *reinterpret_cast<uint32_t*>(rec + ofs); }

// A link word of record `slot` at field offset `ofs`, to read, or to change.
uint32_t& link(const TableDesc& d, uint32_t slot, uint32_t ofs) { return word(record(d, slot), ofs); }
uint32_t& linkW(const TableDesc& d, uint32_t slot, uint32_t ofs) { return word(recordW(d, slot), ofs); }

// The longest walk a give-back makes to keep the free list ordered.
constexpr int kFreeWalkLimit = 50;

void resetTable(const TableDesc& d, const uint32_t* initialStamp) {
  uint32_t max = EnqAdm->*d.max;
  memset(*d.base, 0, size_t(max) * d.stride);
  EnqAdm->*d.freeHead = max > 1 ? 1 : 0;
  EnqAdm->*d.usedHead = 0;
  for (uint32_t s = 1; s + 1 < max; s++) {
    link(d, s, d.nextFreeOfs) = s + 1;
    if (initialStamp != nullptr) memcpy(EnqEntryAt(s)->Stamp, initialStamp, 12);
  }
}

inline uint32_t take(const TableDesc& d) {
  uint32_t s = EnqAdm->*d.freeHead;
  if (s == 0) {
    DPTRC(TrcFileEnq, 2, d.noSlotText);
    return 0;
  }
  // The slot's record is saved once and its three links written through it.
  uint8_t* rec = recordW(d, s);
  EnqAdm->*d.freeHead = word(rec, d.nextFreeOfs);
  word(rec, d.nextFreeOfs) = 0;
  uint32_t oldHead = EnqAdm->*d.usedHead;
  word(rec, d.nextUsedOfs) = oldHead;
  word(rec, d.prevUsedOfs) = 0;
  if (oldHead != 0) linkW(d, oldHead, d.prevUsedOfs) = s;
  EnqAdm->*d.usedHead = s;
  EnqAdm->*d.inUse += 1;
  if (EnqAdm->*d.inUse > EnqAdm->*d.peak) EnqAdm->*d.peak = EnqAdm->*d.inUse;
  DPTRC(TrcFileEnq, 2, d.takeName, int(s));
  return s;
}

inline void unlinkUsed(const TableDesc& d, uint32_t s) {
  uint8_t* rec = record(d, s);
  uint32_t prev = word(rec, d.prevUsedOfs), next = word(rec, d.nextUsedOfs);
  if (prev != 0) linkW(d, prev, d.nextUsedOfs) = next;
  else EnqAdm->*d.usedHead = next;
  if (next != 0) linkW(d, next, d.prevUsedOfs) = prev;
}

// Puts slot s, not below the free list's head, ahead of the first slot not
// below it within the first 50 links. Out of line: the usual give-back is
// the lowest slot, which goes in front.
__attribute__((noinline)) void pushFreeWalk(const TableDesc& d, uint32_t s, uint32_t head) {
  uint32_t passed = head, at = link(d, head, d.nextFreeOfs);
  for (int n = 1; at != 0 && at < s && n < kFreeWalkLimit; n++) {
    passed = at;
    at = link(d, at, d.nextFreeOfs);
  }
  linkW(d, passed, d.nextFreeOfs) = s;
  linkW(d, s, d.nextFreeOfs) = at;
}

// Puts slot s on the free list: ahead of the first slot not below it, within
// the first 50 links.
inline void pushFree(const TableDesc& d, uint32_t s) {
  uint32_t head = EnqAdm->*d.freeHead;
  if (head != 0 && s >= head) {
    pushFreeWalk(d, s, head);
    return;
  }
  linkW(d, s, d.nextFreeOfs) = head;
  EnqAdm->*d.freeHead = s;
}

inline void giveBack(const TableDesc& d, uint32_t s) {
  pushFree(d, s);
  if (EnqAdm->*d.inUse > 0) EnqAdm->*d.inUse -= 1;
}

// Elapsed ticks of the time clock since start.
uint32_t ticksSince(uint32_t start) {
  return EnqClockElapsed(start, EnqTimeClock.now(), EnqTimeClock.max);
}

// The three chains of an entry, as field pointers.
struct ChainDesc {
  uint32_t EnqEntry::*owner;
  uint32_t EnqEntry::*next;
  uint32_t EnqEntry::*prev;
};
const ChainDesc argChain = {&EnqEntry::ArgIdx, &EnqEntry::NextArg, &EnqEntry::PrevArg};
const ChainDesc userChain = {&EnqEntry::UserIdx, &EnqEntry::NextUser, &EnqEntry::PrevUser};
const ChainDesc usvbChain = {&EnqEntry::UsVBIdx, &EnqEntry::NextUsVB, &EnqEntry::PrevUsVB};

// Links e at the head of a chain whose head word is *head.
inline void linkHead(const ChainDesc& c, uint32_t r, uint32_t* head, uint32_t e, const ORV_UTF16* text) {
  EnqEntry* ent = EnqEntryW(e);
  ent->*c.owner = r;
  ent->*c.prev = 0;
  ent->*c.next = *head;
  if (*head != 0) {
    EnqEntryW(*head)->*c.prev = e;
    DPTRC(TrcFileEnq, 2, text, int(*head));
  }
  *head = e;
}

// Takes e out of a chain; true when e was the record's only entry.
inline bool unlinkChain(const ChainDesc& c, uint32_t* head, uint32_t e) {
  EnqEntry* ent = EnqEntryW(e);
  uint32_t prev = ent->*c.prev, next = ent->*c.next;
  if (prev != 0) EnqEntryW(prev)->*c.next = next;
  else if (*head == e) *head = next;
  if (next != 0) EnqEntryW(next)->*c.prev = prev;
  ent->*c.owner = 0;
  ent->*c.next = 0;
  ent->*c.prev = 0;
  return prev == 0 && next == 0;
}

bool inBackupFile(const EnqEntry* e) { return e->BackupRec != 0 && e->BackupType == u'B'; }

// Whether the entry's leaving concerns the backup file: written there, or
// permanent and waiting for its write ('N'), whose old record may be due for
// blanking (LstRmBackup decides).
bool leavesRecord(const EnqEntry* e) { return inBackupFile(e) || e->BackupType == u'N'; }

}  // namespace

void LstReset() {
  DPTRC(TrcFileEnq, 2, cU("LstReset(): Reset Enqueue Table\n"));
  resetTable(argDesc, nullptr);
  resetTable(userDesc, nullptr);
  resetTable(entryDesc, EnqAdm->EnqInitialStamp);
  EnqAdmin* a = EnqAdm;
  EnqStatFoldIntoHeader();  // the counters below start again, the others keep every share
  a->ChangeCount = 0;
  a->CntEnq = a->CntEnqFail = a->CntEnqError = a->CntDeq = a->CntDeqError = a->CntDeqAll = 0;
  a->CntClnUp = a->CntPerm = a->CntInfo = a->CntComp = a->CntVefy = a->CntWrite = 0;
  a->CntBckWr = a->CntBckRd = 0;
  a->PeakUser = a->PeakArg = a->PeakEntry = 0;
  a->ActUser = a->ActArg = a->ActEntry = 0;
  EnqReportFillLevelNow();
}

uint32_t GetFreeEntry() { return take(entryDesc); }
uint32_t GetFreeArg() { return take(argDesc); }
uint32_t GetFreeUser() { return take(userDesc); }

void FreeEntry(uint32_t e) {
  unlinkUsed(entryDesc, e);
  // The last stamp word stays: replication reads the stamps of free slots.
  EnqEntry* ent = EnqEntryW(e);
  uint32_t keep = ent->Stamp[2];
  memset(ent, 0, sizeof(EnqEntry));
  ent->Stamp[2] = keep;
  giveBack(entryDesc, e);
}

void FreeArg(uint32_t a) {
  unlinkUsed(argDesc, a);
  memset(EnqArgW(a), 0, sizeof(EnqArgRec));
  giveBack(argDesc, a);
}

void FreeUser(uint32_t u) {
  unlinkUsed(userDesc, u);
  EnqUserRec* rec = EnqUserW(u);
  if (rec->Perm != 0) {
    EnqStatCount(&EnqAdmin::CntVBDone);
    EnqCountRequest();
    if (EnqAdm->ActUsVB > 0) EnqAdm->ActUsVB -= 1;
  }
  memset(rec, 0, sizeof(EnqUserRec));
  giveBack(userDesc, u);
}

void LstInsert(uint32_t a, uint32_t u, uint32_t v, uint32_t e) {
  uint32_t start = EnqTimeClock.now();
  const EnqEntry* ent = EnqEntryAt(e);
  if (TrcLevel >= 2) {
    const EnqArgRec* ar = EnqArgAt(a);
    const ORV_UTF16* uk = u != 0 ? EnqUserAt(u)->Owner : cU("");
    const ORV_UTF16* vk = v != 0 ? EnqUserAt(v)->Owner : cU("");
    DPTRC(TrcFileEnq, 2, cU("LstInsert(N:%d=%.*s, U:%d=%.*s %d=%.*s), E:%d)) %s\n"), int(a), int(ENQ_NAME_LN),
            ar->Name, int(u), u != 0 ? int(ENQ_KEY_LN) : 0, uk, int(v), v != 0 ? int(ENQ_KEY_LN) : 0,
            vk, int(e), cU("Insert into Enqueue Table"));
  }
  if (ent->ArgIdx == 0)
    linkHead(argChain, a, &EnqArgW(a)->Head, e, cU("..linked to Arg List before Entry %d\n"));
  if (u != 0 && ent->UserIdx == 0)
    linkHead(userChain, u, &EnqUserW(u)->Head, e, cU("..linked to User List before Entry %d\n"));
  if (v != 0 && ent->UsVBIdx == 0)
    linkHead(usvbChain, v, &EnqUserW(v)->Head, e, cU("..linked to UsVB List before Entry %d\n"));
  EnqPhase.T_Insert += ticksSince(start);
  EnqAdm->ChangeCount += 1;
}

void LstUnlinkArg(uint32_t e) {
  uint32_t a = EnqEntryAt(e)->ArgIdx;
  if (a == 0) return;
  if (unlinkChain(argChain, &EnqArgW(a)->Head, e)) {
    RemoveNameArgHash(a);  // the record is freed whatever the index answered
    FreeArg(a);
  }
}

void LstUnlinkUser(uint32_t e) {
  EnqEntry* ent = EnqEntryW(e);
  uint32_t u = ent->UserIdx;
  if (u == 0) return;
  if (unlinkChain(userChain, &EnqUserW(u)->Head, e)) {
    RemoveUserHash(u);
    FreeUser(u);
  }
  ent->Use = 0;
  if (ent->UsVBIdx == 0) LstRemove(e);
}

void LstUnlinkUsVB(uint32_t e) {
  EnqEntry* ent = EnqEntryW(e);
  uint32_t v = ent->UsVBIdx;
  if (v == 0) return;
  // Before the update owner goes: the file's records of the lock name it.
  if (leavesRecord(ent)) EnqAdmFn.LstRmBackup(e);
  if (unlinkChain(usvbChain, &EnqUserW(v)->Head, e)) {
    RemoveUserHash(v);
    FreeUser(v);
  }
  ent->UseVB = 0;
  if (ent->UserIdx == 0) LstRemove(e);
}

void LstRemove(uint32_t e) {
  DPTRC(TrcFileEnq, 2, cU("LstRemove(%d): Remove Entry from Enqueue Table\n"), int(e));
  uint32_t start = EnqTimeClock.now();
  // The backup file's record is written into the entry: saved first.
  EnqEntry* ent = EnqEntryW(e);
  if (leavesRecord(ent)) EnqAdmFn.LstRmBackup(e);
  if (ent->ArgIdx != 0) {
    LstUnlinkArg(e);
    // A role the entry has no owner in leaves nothing to unlink (the entry
    // is saved already).
    if (ent->UserIdx != 0) LstUnlinkUser(e);
    if (ent->UsVBIdx != 0) LstUnlinkUsVB(e);
    FreeEntry(e);
  }
  EnqPhase.T_Remove += ticksSince(start);
  EnqAdm->ChangeCount += 1;
}
