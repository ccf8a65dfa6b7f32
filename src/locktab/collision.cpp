// The collision check of a cluster of granules.
//
// EqCheck1 scans, for one granule, every argument record whose key matches the
// granule's key (wildcards on either side) and every entry of those records,
// and keeps the strongest outcome; EqCheckCluster walks a cluster, forms the
// AND groups and turns the granules' results into the cluster's.
//
// The mode rules are the code of againstOtherOwner, againstSameOwner and
// finishOptExcl. Which letters reach them, and as which mode, is the lock-mode
// table's (enqdef/lockmodes.h): the table checks only the base modes 'E', 'X',
// 'S', 'O', 'R' (a check-only letter arrives as its base with CheckOnly set)
// and '+', and stores only 'E', 'X', 'S', 'O'.
//
// Process globals: the internal request, the generic search results and the
// two lists of optimistic locks. Only under the table semaphore.
#include "locktab/collision.h"

#include <cstring>

#include "locktab/intreq.h"
#include "locktab/lkint.h"
#include "locktab/search.h"
#include "locktab/table.h"

EnqOptExcl OptExclList[ENQ_MAX_GRANULES];
int32_t OptExclCount = 0;

namespace {

EnqInternalRequest& R() { return EnqInternalReq; }

// The owner parts that hold an entry: '1' owner only, '2' update owner only,
// '3' both, 0 when neither use count is set (an inconsistent entry).
ORV_UTF16 heldParts(const EnqEntry* e) {
  if (e->Use > 0 && e->UseVB == 0) return u'1';
  if (e->Use == 0 && e->UseVB > 0) return u'2';
  if (e->Use > 0 && e->UseVB > 0) return u'3';
  return 0;
}

// State of one granule's scan.
struct Scan {
  int outcome = NO_COLLISION;
  uint32_t decisive = 0;
  uint32_t ownOpt = 0;     // usable own 'O' on the granule's own argument
  uint32_t ownExcl = 0;    // own 'E' on the granule's own argument
  bool stop = false;       // the scan ends at once
  bool error = false;      // the list of locks to delete is full
};

void raise(Scan& s, int outcome, uint32_t e) {
  switch (outcome) {
    case KUMULATION:
      if (s.outcome != NO_COLLISION) return;
      break;
    case OWN_COLLISION:
      if (s.outcome != NO_COLLISION && s.outcome != KUMULATION) return;
      break;
    default:
      break;
  }
  s.outcome = outcome;
  s.decisive = e;
}

// Marks another owner's optimistic lock for deletion, once. A list that would
// overflow refuses the granule.
bool markForDeletion(uint32_t e) {
  for (int32_t i = 0; i < EntryMarkedForDelCount; i++)
    if (EntryMarkedForDel[i] == e) return true;
  if (EntryMarkedForDel == nullptr || EntryMarkedForDelCount >= int32_t(EnqAdm->MaxEntries)) {
    DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("EqCheck1: no room to mark entry %d for deletion"), int(e));
    return false;
  }
  EntryMarkedForDel[EntryMarkedForDelCount++] = e;
  return true;
}

void againstOtherOwner(Scan& s, int g, ORV_UTF16 r, uint32_t e, const EnqEntry* ent) {
  ORV_UTF16 m = ent->Mode;
  if ((r == u'S' || r == u'O') && (m == u'S' || m == u'O')) {
    DPTRC(TrcFileEnq, 3, cU("     NO_COLLISION\n"));
    return;
  }
  if (r == u'R' && m == u'O') {
    if (!R().CheckOnly[g]) {
      if (!markForDeletion(e)) {
        s.error = s.stop = true;
        return;
      }
      DPTRC(TrcFileEnq, 3, cU("     MARK_FOR_DEL Idx=%d Idx Entry=%d\n"), int(EntryMarkedForDelCount - 1), int(e));
    }
    return;
  }
  DPTRC(TrcFileEnq, 3, cU("     COLLISION\n"));
  raise(s, COLLISION, e);
  // An 'R' goes on to find every optimistic lock it must delete.
  if (r != u'R') s.stop = true;
}

void againstSameOwner(Scan& s, int g, ORV_UTF16 r, uint32_t e, const EnqEntry* ent, bool differentArg) {
  ORV_UTF16 m = ent->Mode;
  if (r == u'X' || m == u'X') {
    DPTRC(TrcFileEnq, 3, cU("     OWN_COLLISION\n"));
    raise(s, OWN_COLLISION, e);
    return;
  }
  if (r == u'R' && m == u'O' && !differentArg) {
    ORV_UTF16 parts = heldParts(ent);
    if (parts == 0) {
      DPTRC_ERR_LOC(u"enxxmenq", TrcFileEnq, cU("EqCheck1: %d invalid use count %d %d"), int(e), int(ent->Use), int(ent->UseVB));
    } else if (parts == R().UsTp || parts == u'3') {
      s.ownOpt = e;
    }
    DPTRC(TrcFileEnq, 3, cU("     NO_COLLISION\n"));
    return;
  }
  if (r == u'R' && m == u'E' && !differentArg) {
    s.ownExcl = e;
    if (s.outcome == NO_COLLISION) R().EntryIdx[g] = int32_t(e);
    DPTRC(TrcFileEnq, 3, cU("     KUMULATION\n"));
    raise(s, KUMULATION, e);
    return;
  }
  if (m == r && !differentArg) {
    if (s.outcome == NO_COLLISION) R().EntryIdx[g] = int32_t(e);
    DPTRC(TrcFileEnq, 3, cU("     KUMULATION\n"));
    raise(s, KUMULATION, e);
    return;
  }
  DPTRC(TrcFileEnq, 3, cU("     NO_COLLISION\n"));
}

void traceEntry(uint32_t e, const EnqEntry* ent) {
  DPTRC(TrcFileEnq, 3, cU("     Entry %d M:%c Obj:%.*s Bck:%d/%c U:%d %d %d V:%d %d %d A:%d %d %d\n"), int(e),
          ent->Mode, int(ENQ_OBJ_LN), ent->Obj, int(ent->BackupRec),
          ent->BackupType != 0 ? ent->BackupType : u' ', int(ent->UserIdx), int(ent->NextUser),
          int(ent->PrevUser), int(ent->UsVBIdx), int(ent->NextUsVB), int(ent->PrevUsVB),
          int(ent->ArgIdx), int(ent->NextArg), int(ent->PrevArg));
}

// The request's owner record of one role (1 owner, 2 update owner: the bits
// of OwnPending) for the compare with an entry's, searched here when its
// search was left for the first entry that names an owner in the role.
uint32_t ownRecord(uint32_t* slot, int32_t bit, const ORV_UTF16* key) {
  EnqInternalRequest& r = R();
  if (__builtin_expect((r.OwnPending & bit) != 0, 0)) {
    *slot = SearchUser(key);
    r.OwnPending &= ~bit;
  }
  return *slot;
}

// Walks the entry chain of argument record a for granule g.
void scanArgument(Scan& s, int g, uint32_t a) {
  EnqInternalRequest& r = R();
  const ORV_UTF16 mode = r.Mode[g][0];
  const bool differentArg = a != uint32_t(r.EnqArgIdx[g]);
  if (TrcLevel >= 3) {
    const EnqArgRec* rec = EnqArgAt(a);
    DPTRC(TrcFileEnq, 3, cU("... checking ArgTable[%d] %.*s, %.*s\n"), int(a), int(ENQ_NAME_LN), rec->Name,
            int(ENQ_ARG_LN), rec->Arg);
    DPTRC(TrcFileEnq, 3, cU("     DifferentArg %s\n"), differentArg ? cU("TRUE") : cU("FALSE"));
  }
  uint32_t steps = 0;
  for (uint32_t e = EnqArgAt(a)->Head; e != 0 && !s.stop && EnqWalkStep(&steps); e = EnqEntryAt(e)->NextArg) {
    const EnqEntry* ent = EnqEntryAt(e);
    bool differentUser = !((ent->UserIdx == 0 || ent->UserIdx == ownRecord(&r.OwnUserIdx, 1, r.User())) &&
                           (ent->UsVBIdx == 0 || ent->UsVBIdx == ownRecord(&r.OwnUsVBIdx, 2, r.UsVB())));
    if (TrcLevel >= 3) {
      traceEntry(e, ent);
      DPTRC(TrcFileEnq, 3, cU("     DifferentUser %s\n"), differentUser ? cU("TRUE") : cU("FALSE"));
    }
    if (differentUser) {
      if (TrcLevel >= 3) {
        const ORV_UTF16* uk = ent->UserIdx != 0 ? EnqUserAt(ent->UserIdx)->Owner : cU("");
        const ORV_UTF16* vk = ent->UsVBIdx != 0 ? EnqUserAt(ent->UsVBIdx)->Owner : cU("");
        DPTRC(TrcFileEnq, 3, cU("EqCheck1: conflicting Entry %6d M:%c User:%.*s UsVB:%.*s\n"), int(e), ent->Mode,
                ent->UserIdx != 0 ? int(ENQ_KEY_LN) : 0, uk, ent->UsVBIdx != 0 ? int(ENQ_KEY_LN) : 0, vk);
      }
      againstOtherOwner(s, g, mode, e, ent);
    } else {
      againstSameOwner(s, g, mode, e, ent, differentArg);
    }
  }
}

// The finishing rule of an 'R' granule: it needs a usable own optimistic lock
// held at least as often as the cluster asks for it.
void finishOptExcl(Scan& s, int g) {
  EnqInternalRequest& r = R();
  if (s.ownOpt == 0) {
    DPTRC(TrcFileEnq, 2, cU("     OWN_COLLISION, missing MODE_OPT\n"));
    s.outcome = OWN_COLLISION;
    s.decisive = 0;
    return;
  }
  const EnqEntry* o = EnqEntryAt(s.ownOpt);
  uint32_t need = uint32_t(r.RequestCount[g] > 0 ? r.RequestCount[g] : 1);
  if (((r.OwnerPartMask & 1) != 0 && o->Use < need) || ((r.OwnerPartMask & 2) != 0 && o->UseVB < need)) {
    DPTRC(TrcFileEnq, 2, cU("     OWN_COLLISION, insufficient MODE_OPT count\n"));
    s.outcome = OWN_COLLISION;
    s.decisive = 0;
  }
  if (OptExclCount < int32_t(ENQ_MAX_GRANULES)) {
    OptExclList[OptExclCount++] = {s.ownOpt, s.ownExcl, uint32_t(g)};
    DPTRC(TrcFileEnq, 2, cU("MODE_OPTEXCL: mod own: Gra=%d Entry=%d\n"), g, int(s.ownOpt));
  }
}

int granuleCode(int outcome) {
  switch (outcome) {
    case NO_COLLISION: DPTRC(TrcFileEnq, 2, cU("ORV_O_K (NO_COLLISION)\n")); return ORV_O_K;
    case KUMULATION: DPTRC(TrcFileEnq, 2, cU("ORV_O_K (KUMULATIONON)\n")); return ORV_O_K;
    case OWN_COLLISION: DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL_OWN (OWN_COLLISION)\n")); return ENQ_FAIL_OWN;
    case COLLISION: DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL (COLLISION)\n")); return ENQ_FAIL;
    default: DPTRC(TrcFileEnq, 2, cU("ENQ_ERROR)\n")); return ENQ_ERROR;
  }
}

bool isDigit(ORV_UTF16 c) { return c >= u'0' && c <= u'9'; }

}  // namespace

void EqClearOptLists() {
  EntryMarkedForDelCount = 0;
  OptExclCount = 0;
}

namespace {

// Checks granule g; `searched`: the generic search of its key has run and
// its list is ready for the walk (EnqGenArgCursor at its start).
int checkGranule(int g, bool searched) {
  EnqInternalRequest& r = R();
  const ORV_UTF16 mode = r.Mode[g][0];
  DPTRC(TrcFileEnq, 2, cU("EqCheck1( %d)\n"), g);
  if (TrcLevel >= 3) {
    DPTRC(TrcFileEnq, 3, cU("Mode:%.*s Name:%.*s\n          Arg: %.*s\n"), 1, r.Mode[g], int(ENQ_NAME_LN), r.Name(g),
            int(ENQ_ARG_LN), r.Arg(g));
    DPTRC(TrcFileEnq, 3, cU("UsTp:%.*s User:%.*s UsVB:%.*s\n"), 1, &r.UsTp, int(ENQ_KEY_LN), r.User(), int(ENQ_KEY_LN),
            r.UsVB());
  }
  Scan s;
  for (uint32_t a = SearchGenArg(r.Key[g], searched ? 0 : 1); a != 0 && !s.stop; a = SearchGenArg(r.Key[g], 0)) {
    scanArgument(s, g, a);
    if (s.outcome == COLLISION && mode != u'R') break;
  }
  if (s.error) {
    r.CollEntry[g] = 0;
    DPTRC(TrcFileEnq, 2, cU("EqCheck1( %d) returns "), g);
    return granuleCode(-1);
  }
  if (mode == u'R') finishOptExcl(s, g);
  r.CollEntry[g] = s.outcome == NO_COLLISION ? 0 : int32_t(s.decisive);
  DPTRC(TrcFileEnq, 2, cU("EqCheck1( %d) returns "), g);
  return granuleCode(s.outcome);
}

// The record of granule g's very key, and the generic search of the key for
// the check. The key's own record is one of the generic matches, so from a
// complete list it is taken by comparing keys instead of searching the index
// a second time. The exact search still runs where the list failed, and
// first, as it always did, while the trace wants the searches' lines.
// Whether the generic list is ready for the check's walk.
bool searchGranule(int g) {
  EnqInternalRequest& r = R();
  const ORV_UTF16* key = r.Key[g];
  if (TrcLevel >= 2) {
    r.EnqArgIdx[g] = int32_t(SearchArg(key));
    return false;
  }
  EnqGenArgCursor = 0;
  if (FindGenNameArgHash(key) != 0) {
    // As SearchGenArg leaves a failed search: the walk hands nothing out.
    EnqGenArgCursor = EnqGenArgCount;
    r.EnqArgIdx[g] = int32_t(SearchArg(key));
    return true;
  }
  uint32_t own = 0;
  for (int32_t i = 0; i < EnqGenArgCount && own == 0; i++) {
    const uint32_t a = EnqGenArgSlots[i];
    if (memcmp(EnqArgAt(a)->Name, key, ENQ_ARGKEY_LN * sizeof(ORV_UTF16)) == 0) own = a;
  }
  r.EnqArgIdx[g] = int32_t(own);
  return true;
}

}  // namespace

int EqCheck1(int g) { return checkGranule(g, false); }

int EqCheckCluster(int first, int last) {
  uint32_t end;
  return EqCheckClusterTimed(first, last, &end);
}

int EqCheckClusterTimed(int first, int last, uint32_t* end) {
  EnqInternalRequest& r = R();
  const uint32_t start = EnqTimeClock.now();
  r.OwnCollisions = 0;
  r.LastCollGra = 0;
  int result = ENQ_ERROR;
  if (first <= last) {
    int units = 0;
    int andSize = 0, andRemaining = 0, andCol = 0, andOwn = 0;
    for (int g = first; g <= last; g++) {
      DPTRC(TrcFileEnq, 3, cU("Gra %d Mode %c Name %.*s\n"), g, r.Mode[g][0], int(ENQ_NAME_LN), r.Name(g));
      if (r.Mode[g][0] == u'+' && isDigit(r.Key[g][0]) && isDigit(r.Key[g][1])) {
        andSize = andRemaining = 10 * (r.Key[g][0] - u'0') + (r.Key[g][1] - u'0');
        andCol = andOwn = 0;
        DPTRC(TrcFileEnq, 2, cU("Set AND_Gra %d, Gra %d \n"), andSize, g);
        continue;
      }
      DPTRC(TrcFileEnq, 3, cU("AND_RemGra %d, AND_Col %d, Gra %d \n"), andRemaining, andCol, g);
      const bool searched = searchGranule(g);
      int rc = checkGranule(g, searched);
      result = rc;
      if (rc != ORV_O_K && rc != ENQ_FAIL_OWN && rc != ENQ_FAIL) {
        DPTRC_ERR(TrcFileEnq, cU("%s: EqCheck1 %d, exit check loop \n"), cU("EqCheckCluster"), rc);
        break;
      }
      if (andRemaining > 0) {
        DPTRC(TrcFileEnq, 3, cU("Check for AND-based collision\n"));
        andRemaining--;
        if (rc != ORV_O_K) {
          andCol++;
          if (rc == ENQ_FAIL_OWN) andOwn++;
          r.LastCollGra = g;
          DPTRC(TrcFileEnq, 3, cU("ENQ_FAIL/ENQ_FAIL_OWN: tolerate collisionAND_Gra-- %d AND_Col %d\n"), andRemaining,
                  andCol);
        }
        if (andRemaining > 0) continue;
        units++;
        if (andCol >= andSize && andOwn == andCol) {
          r.OwnCollisions++;
          DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL_OWN: exit check loop\n"));
          break;
        }
        if (andCol >= andSize) {
          result = ENQ_FAIL;
          DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL: exit check loop\n"));
          break;
        }
        DPTRC(TrcFileEnq, 2, cU("ORV_O_K\n"));
        result = ORV_O_K;
        andSize = andCol = andOwn = 0;
        continue;
      }
      DPTRC(TrcFileEnq, 3, cU("Check for single collision\n"));
      units++;
      if (rc == ENQ_FAIL) {
        r.LastCollGra = g;
        DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL: exit check loop \n"));
        break;
      }
      if (rc == ENQ_FAIL_OWN) {
        r.OwnCollisions++;
        r.LastCollGra = g;
        DPTRC(TrcFileEnq, 2, cU("ENQ_FAIL_OWN, OwnCollisions++ %d \n"), int(r.OwnCollisions));
      }
    }
    if ((result == ORV_O_K || result == ENQ_FAIL_OWN) && r.OwnCollisions > 0)
      result = r.OwnCollisions == units ? ENQ_FAIL_OWN : ENQ_FAIL_OWN_PARTIAL;
  }
  *end = EnqTimeClock.now();
  EnqPhase.T_Check += EnqClockElapsed(start, *end, EnqTimeClock.max);
  return result;
}
