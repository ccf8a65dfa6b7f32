// Setting the locks of a checked cluster and dealing with the optimistic locks
// its 'R' granules found.
//
// EqDelOptCluster only decides what becomes of those optimistic locks (and
// refuses impossible lists); EqSetCluster carries the decisions out after the
// whole cluster is set. A request refused by either leaves the table as it was.
//
// EqSet1 takes every record a granule needs before it raises a use count, so
// a failing call has changed no count; the records it took are remembered in
// New* (and whether they were indexed already), and EqSetCluster gives them
// back after it has taken back the cluster's earlier granules.
//
// Only under the table semaphore.
#include "locktab/setlock.h"

#include <cstring>

#include "enqdef/lockmodes.h"
#include "locktab/collision.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/lst.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/stat.h"
#include "text/u16.h"

uint32_t NewUser = 0, NewUsVB = 0, NewArg = 0, NewEntry = 0;

namespace {

EnqInternalRequest& R() { return EnqInternalReq; }

// Whether the records in New* were entered into their index already.
bool newArgIndexed = false, newUserIndexed = false, newUsVBIndexed = false;

// The overflow report of EqSet1: a level-1 line and an empty GEG log entry.
int overflow(const ORV_UTF16* text, int rc = -1) {
  if (rc == -1) DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, text);
  else DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, text, rc);
  DPTRC_LOG(cU("GEG"), cU(""));
  return ENQ_OVERFLOW;
}

void clearNew() {
  NewUser = NewUsVB = NewArg = NewEntry = 0;
  newArgIndexed = newUserIndexed = newUsVBIndexed = false;
}

// The owner record of one role: found by the check, or taken now.
inline int ownerRecord(uint32_t* own, uint32_t* taken, const ORV_UTF16* key, const ORV_UTF16* traceFmt, uint32_t* out) {
  if (*own == 0) {
    uint32_t u = GetFreeUser();
    if (u == 0) return overflow(cU("EqSet1(): GetFreeUser() failed, user table overflow"));
    *own = *taken = u;
    DPTRC(TrcFileEnq, 2, traceFmt, int(u), int(ENQ_KEY_LN), key);
  }
  *out = *own;
  return 0;
}

// The argument record or entry of granule g: the granule's own, the one of
// the earlier granule it refers to, or a new one (remembered in *taken).
inline uint32_t sharedRecord(int32_t* column, const int32_t* ref, int g, uint32_t (*take)(), uint32_t* taken) {
  if (column[g] != 0) return uint32_t(column[g]);
  int32_t r = ref[g];
  if (r != -1 && column[r] != 0) {
    column[g] = column[r];
    return uint32_t(column[g]);
  }
  uint32_t s = take();
  if (s == 0) return 0;
  *taken = s;
  column[g] = int32_t(s);
  if (r != -1) column[r] = int32_t(s);
  return s;
}

// Fills a new owner record and enters it into the Owner index.
int indexOwner(uint32_t u, const ORV_UTF16* key, bool* indexed) {
  EnqUserRec* rec = EnqUserW(u);
  const EnqInternalRequest& r = R();
  memcpyU16(rec->Owner, key, ENQ_KEY_LN);
  memcpyU16(rec->Client, r.Client(), ENQ_CLIENT_LN);
  rec->Client[ENQ_CLIENT_LN] = 0;
  memcpyU16(rec->Uname, r.Uname(), ENQ_UNAME_LN);
  memcpyU16(rec->Tcode, r.Tcode(), ENQ_TCODE_LN);
  int rc = InsertUserHash(u);
  if (rc != 0) return overflow(cU("EqSet1(): InsertUserHash() failed, rtc=%d"), rc);
  *indexed = true;
  DPTRC(TrcFileEnq, 2, cU("EqSet1(): InsertUserHash() o.k\n"));
  return 0;
}

// Gives back the records of a failed EqSet1 call, each once, leaving their
// index first when they were entered.
void giveBackNew() {
  EnqInternalRequest& r = R();
  if (NewEntry != 0) FreeEntry(NewEntry);
  if (NewArg != 0) {
    if (newArgIndexed) RemoveNameArgHash(NewArg);
    FreeArg(NewArg);
  }
  if (NewUser != 0) {
    if (newUserIndexed) RemoveUserHash(NewUser);
    FreeUser(NewUser);
  }
  if (NewUsVB != 0 && NewUsVB != NewUser) {
    if (newUsVBIndexed) RemoveUserHash(NewUsVB);
    FreeUser(NewUsVB);
  }
  // Granules of the cluster may still name the freed slots.
  for (int g = 0; g < r.ActGranules; g++) {
    if (NewArg != 0 && r.EnqArgIdx[g] == int32_t(NewArg)) r.EnqArgIdx[g] = 0;
    if (NewEntry != 0 && r.EntryIdx[g] == int32_t(NewEntry)) r.EntryIdx[g] = 0;
  }
  clearNew();
}

// Takes back one use of granule i's entry (by owner type, never below 0); an
// owner whose uses are gone leaves the entry.
void takeBackGranule(int i) {
  EnqInternalRequest& r = R();
  uint32_t e = uint32_t(r.EntryIdx[i]);
  if (e == 0) return;
  EnqEntry* ent = EnqEntryW(e);
  bool owner = r.UsTp == u'1' || r.UsTp == u'3';
  bool usvb = r.UsTp == u'2' || r.UsTp == u'3';
  if (owner && ent->Use > 0) ent->Use -= 1;
  if (usvb && ent->UseVB > 0) ent->UseVB -= 1;
  bool leaveUser = ent->UserIdx != 0 && ent->Use == 0;
  bool leaveUsVB = ent->UsVBIdx != 0 && ent->UseVB == 0;
  // Leaving may remove the entry: the second step then finds nothing to do.
  if (leaveUser) LstUnlinkUser(e);
  if (leaveUsVB && EnqEntryAt(e)->UsVBIdx != 0) LstUnlinkUsVB(e);
}

void countOptEvent(uint32_t EnqAdmin::*counter) {
  EnqStatCount(counter);
  EnqCountRequest();
}

// Removes entry e whole, whatever its use counts.
void removeWhole(uint32_t e) {
  const EnqEntry* ent = EnqEntryAt(e);
  if (ent->ArgIdx == 0) return;  // gone already
  if (ent->UsVBIdx != 0 && ent->UserIdx != 0) LstUnlinkUsVB(e);
  if (EnqEntryAt(e)->ArgIdx == 0) return;
  if (EnqEntryAt(e)->UserIdx != 0) LstUnlinkUser(e);
  else LstUnlinkUsVB(e);
}

// What EqDelOptCluster decided for each record of OptExclList; carried out
// by EqSetCluster once the whole cluster is set, so that a refused request
// leaves the optimistic locks as they were.
enum class OptAction : uint8_t { kSkip, kInPlace, kMove };
OptAction optAction[ENQ_MAX_GRANULES];
bool optPlanned = false;
bool foreignDeleted = false;  // the plan's deletions are done already

void deleteForeignOpt();

// The planned conversions and deletions of the optimistic locks, after the
// set. Removing a lock now cannot free a record the set has used: the
// granule's new exclusive lock holds its argument and owner.
void carryOutOptPlan() {
  EnqInternalRequest& r = R();
  const ORV_UTF16* fn = cU("EqDelOptCluster");
  const uint32_t TR = (r.OwnerPartMask & 1) != 0 ? 1 : 0;
  const uint32_t VB = (r.OwnerPartMask & 2) != 0 ? 1 : 0;
  for (int32_t i = 0; i < OptExclCount; i++) {
    if (optAction[i] == OptAction::kSkip) continue;
    const uint32_t o = OptExclList[i].OptEntry;
    countOptEvent(&EnqAdmin::CntConvOpt);
    EnqEntry* ent = EnqEntryW(o);
    if (optAction[i] == OptAction::kInPlace) {
      // Held exactly once by exactly the requesting parts: converted in place.
      ent->Mode = u'E';
      EnqRecordChangedEntry(o);
      continue;
    }
    // The granule's uses moved from the optimistic lock to the exclusive one.
    if (ent->UserIdx != 0) ent->Use = ent->Use > TR ? ent->Use - TR : 0;
    else if (TR != 0) DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("%s: inconsistent entry %d, Use=%d"), fn, int(o), int(ent->Use));
    if (ent->UsVBIdx != 0) ent->UseVB = ent->UseVB > VB ? ent->UseVB - VB : 0;
    else if (VB != 0) DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("%s: inconsistent entry UseVB=%d"), fn, int(ent->UseVB));
    DPTRC(TrcFileEnq, 2, cU("%s: Entry=%d Use=%d  UseVB=%d\n"), fn, int(o), int(ent->Use), int(ent->UseVB));
    bool leaveUser = ent->UserIdx != 0 && ent->Use < 1;
    bool leaveUsVB = ent->UsVBIdx != 0 && ent->UseVB < 1;
    if (leaveUser) LstUnlinkUser(o);
    if (leaveUsVB && EnqEntryAt(o)->UsVBIdx != 0) LstUnlinkUsVB(o);
    EnqRecordChangedEntry(o);
  }
  if (!foreignDeleted) deleteForeignOpt();
  foreignDeleted = false;
  // An owner record that lost its last entry is free again: the request's
  // next cluster looks its owners up anew.
  if (r.OwnUserIdx != 0 && EnqUserAt(r.OwnUserIdx)->Head == 0) r.OwnUserIdx = 0;
  if (r.OwnUsVBIdx != 0 && EnqUserAt(r.OwnUsVBIdx)->Head == 0) r.OwnUsVBIdx = 0;
}

// Sets the cluster's granules; a failure takes the cluster back whole. 0 or 16.
// Only the stored modes are set ('R' and '+' granules are not): the lock-mode
// table (enqdef/lockmodes.h).
int setGranules(int first, int last) {
  EnqInternalRequest& r = R();
  for (int g = first; g <= last; g++) {
    if (!EnqLockModeStored(r.Mode[g][0])) continue;
    if (EqSet1(g, nullptr) == 0) continue;
    DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("EqSetCluster(), Gra %d failed, recover cluster"), g);
    for (int i = first; i < g; i++)
      if (EnqLockModeStored(r.Mode[i][0]) && !r.CheckOnly[i]) takeBackGranule(i);
    giveBackNew();
    return ENQ_OVERFLOW;
  }
  return 0;
}

// The request's record columns as the check left them, for a second attempt.
struct Columns {
  int32_t arg[ENQ_MAX_GRANULES], entry[ENQ_MAX_GRANULES];
  uint32_t user = 0, usvb = 0;
};

void saveColumns(Columns& c, int first, int last) {
  const EnqInternalRequest& r = R();
  for (int g = first; g <= last; g++) {
    c.arg[g] = r.EnqArgIdx[g];
    c.entry[g] = r.EntryIdx[g];
  }
  c.user = r.OwnUserIdx;
  c.usvb = r.OwnUsVBIdx;
}

void restoreColumns(const Columns& c, int first, int last) {
  EnqInternalRequest& r = R();
  for (int g = first; g <= last; g++) {
    r.EnqArgIdx[g] = c.arg[g];
    r.EntryIdx[g] = c.entry[g];
  }
  r.OwnUserIdx = c.user;
  r.OwnUsVBIdx = c.usvb;
}

// Records that the deletions freed are taken anew by the set.
void forgetFreedRecords(int first, int last) {
  EnqInternalRequest& r = R();
  for (int g = first; g <= last; g++) {
    if (r.EnqArgIdx[g] != 0 && EnqArgAt(uint32_t(r.EnqArgIdx[g]))->Head == 0) r.EnqArgIdx[g] = 0;
    if (r.EntryIdx[g] != 0 && EnqEntryAt(uint32_t(r.EntryIdx[g]))->ArgIdx == 0) r.EntryIdx[g] = 0;
  }
  if (r.OwnUserIdx != 0 && EnqUserAt(r.OwnUserIdx)->Head == 0) r.OwnUserIdx = 0;
  if (r.OwnUsVBIdx != 0 && EnqUserAt(r.OwnUsVBIdx)->Head == 0) r.OwnUsVBIdx = 0;
}

uint32_t freeSlots(uint32_t EnqAdmin::*max, uint32_t EnqAdmin::*inUse) {
  uint32_t capacity = EnqAdm->*max > 0 ? EnqAdm->*max - 1 : 0;
  return EnqAdm->*inUse < capacity ? capacity - EnqAdm->*inUse : 0;
}

// Whether the cluster surely fits once the marked optimistic locks are gone:
// every granule to set may need a new argument record and entry, every owner
// role a new owner record, and each new argument and owner a leaf and a node
// of the index area; each deletion frees one entry at least (the index room
// it frees is not counted). Anything short, and the deletions are not made.
bool roomAfterForeignDeletions(int first, int last) {
  const EnqInternalRequest& r = R();
  uint32_t granules = 0;
  for (int g = first; g <= last; g++)
    if (EnqLockModeStored(r.Mode[g][0]) && !r.CheckOnly[g]) granules++;
  uint32_t roles = ((r.OwnerPartMask & 1) != 0 ? 1 : 0) + ((r.OwnerPartMask & 2) != 0 ? 1 : 0);
  return freeSlots(&EnqAdmin::MaxArgs, &EnqAdmin::ActArg) >= granules &&
         freeSlots(&EnqAdmin::MaxEntries, &EnqAdmin::ActEntry) + uint32_t(EntryMarkedForDelCount) >= granules &&
         freeSlots(&EnqAdmin::MaxUsers, &EnqAdmin::ActUser) >= roles && EnqIndexRoom(granules + roles);
}

// Deletes the other owners' optimistic locks marked by the check, whole.
void deleteForeignOpt() {
  const ORV_UTF16* fn = cU("EqDelOptCluster");
  for (int32_t i = 0; i < EntryMarkedForDelCount; i++) {
    uint32_t e = EntryMarkedForDel[i];
    countOptEvent(&EnqAdmin::CntDelOpt);
    DPTRC(TrcFileEnq, 2, cU("%s: delete foreign MODE_OPT Entry=%d\n"), fn, int(e));
    removeWhole(e);
    EnqRecordChangedEntry(e);
  }
  foreignDeleted = true;
}

}  // namespace

int EqSet1(int g, const uint32_t* stamp) {
  EnqInternalRequest& r = R();
  clearNew();
  if (r.CheckOnly[g]) {
    DPTRC(TrcFileEnq, 2, cU("EqSet()1: don't set Granule %d\n"), g);
    return 0;
  }
  uint32_t u = 0, v = 0;
  if ((r.OwnerPartMask & 1) != 0) {
    if (int rc = ownerRecord(&r.OwnUserIdx, &NewUser, r.User(), cU("EqSet1(): GetFreeUser %d %.*s\n"), &u))
      return rc;
  }
  if ((r.OwnerPartMask & 2) != 0) {
    if (int rc = ownerRecord(&r.OwnUsVBIdx, &NewUsVB, r.UsVB(), cU("EqSet1(): GetFreeUsVB %d %.*s\n"), &v))
      return rc;
  }
  DPTRC(TrcFileEnq, 2, cU("EqSet1(): Granule %d %.*s\n"), g, int(ENQ_NAME_LN), r.Name(g));

  uint32_t a = sharedRecord(r.EnqArgIdx, r.EnqArgIdx_RefGra, g, GetFreeArg, &NewArg);
  if (a == 0) return overflow(cU("EqSet1(): GetFreeArg() failed, ArgTable overflow"));
  uint32_t e = sharedRecord(r.EntryIdx, r.EnqEntry_RefGra, g, GetFreeEntry, &NewEntry);
  if (e == 0) return overflow(cU("EqSet1(): GetFreeEntry() failed, EntryTable overflow"));

  const EnqArgRec* seen = EnqArgAt(a);
  if (seen->Head == 0) {
    EnqArgRec* arg = EnqArgW(a);
    memcpyU16(arg->Name, r.Key[g], ENQ_ARGKEY_LN);
    int rc = InsertNameArgHash(a);
    if (rc != 0) return overflow(cU("EqSet1(): InsertNameArgHash() failed, rtc=%d"), rc);
    newArgIndexed = NewArg == a;
    DPTRC(TrcFileEnq, 2, cU("EqSet1(): InsertNameArgHash() o.k\n"));
  }
  if (u != 0 && EnqUserAt(u)->Head == 0) {
    bool indexed = false;
    if (int rc = indexOwner(u, r.User(), &indexed)) return rc;
    newUserIndexed = indexed && NewUser == u;
  }
  if (v != 0 && EnqUserAt(v)->Head == 0) {
    bool indexed = false;
    if (int rc = indexOwner(v, r.UsVB(), &indexed)) return rc;
    newUsVBIndexed = indexed && NewUsVB == v;
  }

  EnqEntry* ent = EnqEntryW(e);
  if (ent->ArgIdx == 0) {
    ent->Mode = r.Mode[g][0];
    memcpyU16(ent->Obj, r.Obj(), ENQ_OBJ_LN);
    ent->Use = (r.OwnerPartMask & 1) != 0 ? 1 : 0;
    ent->UseVB = (r.OwnerPartMask & 2) != 0 ? 1 : 0;
  } else {
    if ((r.OwnerPartMask & 1) != 0) {
      ent->Use += 1;
      DPTRC(TrcFileEnq, 2, cU("..increment Use Count to %d.\n"), int(ent->Use));
    }
    if ((r.OwnerPartMask & 2) != 0) {
      ent->UseVB += 1;
      DPTRC(TrcFileEnq, 2, cU("..increment UseVB Count to %d.\n"), int(ent->UseVB));
    }
  }
  LstInsert(a, u, v, e);

  if (stamp != nullptr) memcpy(ent->Stamp, stamp, sizeof ent->Stamp);
  else EnqRecordChangedEntry(e);
  EnqAdm->ChangeCount += 1;
  clearNew();
  return 0;
}

int EqSetCluster(int first, int last) { return EqSetClusterFrom(first, last, EnqTimeClock.now()); }

int EqSetClusterFrom(int first, int last, uint32_t start) {
  EnqInternalRequest& r = R();
  // Only a cluster that deletes other owners' optimistic locks may set a
  // second time: the columns are kept for it alone.
  Columns before;
  if (optPlanned && EntryMarkedForDelCount > 0) saveColumns(before, first, last);
  int rc = setGranules(first, last);
  if (rc != 0 && optPlanned && EntryMarkedForDelCount > 0 && roomAfterForeignDeletions(first, last)) {
    // Deleting the other owners' optimistic locks first frees what the cluster
    // needs: the set is sure to succeed this time.
    restoreColumns(before, first, last);
    deleteForeignOpt();
    forgetFreedRecords(first, last);
    rc = setGranules(first, last);
  }
  if (rc != 0) {
    // The owner records may have left with the taken-back entries: the next
    // cluster looks them up again.
    r.OwnUserIdx = r.OwnUsVBIdx = 0;
    rc = ENQ_OVERFLOW;
  } else if (optPlanned) {
    carryOutOptPlan();
  }
  optPlanned = foreignDeleted = false;
  EnqPhase.T_Set += EnqClockElapsed(start, EnqTimeClock.now(), EnqTimeClock.max);
  return rc;
}

int EqDelOptCluster() {
  EnqInternalRequest& r = R();
  const ORV_UTF16* fn = cU("EqDelOptCluster");
  const uint32_t TR = (r.OwnerPartMask & 1) != 0 ? 1 : 0;
  const uint32_t VB = (r.OwnerPartMask & 2) != 0 ? 1 : 0;
  int result = 0;
  optPlanned = foreignDeleted = false;
  // The decisions are made on copies of the optimistic locks' modes and use
  // counts (a cluster may name one lock for two granules); nothing of the
  // table changes here.
  struct Sim {
    uint32_t entry;
    ORV_UTF16 mode;
    uint32_t use, useVB;
  };
  Sim sim[ENQ_MAX_GRANULES];
  int sims = 0;
  for (int32_t i = 0; i < OptExclCount; i++) {
    const EnqOptExcl rec = OptExclList[i];
    const int g = int(rec.Granule);
    optAction[i] = OptAction::kSkip;
    if (r.CheckOnly[g]) continue;
    const uint32_t o = rec.OptEntry, x = rec.ExclEntry;
    DPTRC(TrcFileEnq, 3, cU("%s: Idx=%d Gra=%d TR=%d VB=%d Entry=%d EntryExcl=%d\n"), fn, int(i), g, int(TR), int(VB),
            int(o), int(x));
    if (o == 0) {
      DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("%s: invalid entry=0 Idx=%d Gra=%d TR=%d VB=%d"), fn, int(i), g, int(TR), int(VB));
      result = ENQ_ERROR;
      continue;
    }
    Sim* s = nullptr;
    for (int k = 0; k < sims && s == nullptr; k++)
      if (sim[k].entry == o) s = &sim[k];
    if (s == nullptr) {
      const EnqEntry* ent = EnqEntryAt(o);
      s = &sim[sims++];
      *s = {o, ent->Mode, ent->Use, ent->UseVB};
    }
    if (s->mode != u'O') {
      DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("%s: invalid ENTRY mode %c Idx=%d Entry=%d Gra=%d TR=%d VB=%d"), fn, s->mode, int(i), int(o), g,
               int(TR), int(VB));
      result = ENQ_ERROR;
      continue;
    }
    if (x == 0 && s->use == TR && s->useVB == VB) {
      optAction[i] = OptAction::kInPlace;
      s->mode = u'E';
      continue;
    }
    optAction[i] = OptAction::kMove;
    s->use = s->use > TR ? s->use - TR : 0;
    s->useVB = s->useVB > VB ? s->useVB - VB : 0;
  }
  for (int32_t i = 0; i < EntryMarkedForDelCount; i++) {
    if (EntryMarkedForDel[i] == 0) {
      DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("%s: invalid entry=0 Idx=%d"), fn, int(i));
      result = ENQ_ERROR;
    }
  }
  if (result != 0) return result;

  // The granules whose uses move to an exclusive lock are set as 'E': onto the
  // own exclusive lock, or as a new entry.
  for (int32_t i = 0; i < OptExclCount; i++) {
    if (optAction[i] != OptAction::kMove) continue;
    const EnqOptExcl rec = OptExclList[i];
    DPTRC(TrcFileEnq, 2, cU("%s: Entry=%d mod MODE_OPT to MODE_EXCLUSIVE\n"), fn, int(rec.OptEntry));
    r.Mode[rec.Granule][0] = u'E';
    r.EntryIdx[rec.Granule] = int32_t(rec.ExclEntry);
  }
  optPlanned = true;
  return 0;
}
