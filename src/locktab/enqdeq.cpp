// The lock operations of the LOCAL process location.
//
// Map:
//   refusals          checks before the table is locked (return 4)
//   EnqueMem          clusters, request order, collision data
//   EnqueCluster      preparation, check and set of one cluster in one frame
//                     (one guard, one exit: frame.h)
//   DequeMem          release of granules (one use, or all with
//                     OPCODE_REMOVE_GENERIC and OPCODE_REMOVE)
//   DequeAllMem       release of everything an owner holds
//
// Counters of the header that change outside the frame (statistics,
// ChangeCount after the frame) are updated atomically: other processes count
// at the same time.
#include "locktab/enqdeq.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "locktab/admfuncs.h"
#include "locktab/collision.h"
#include "locktab/frame.h"
#include "locktab/intreq.h"
#include "locktab/lkext.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/lst.h"
#include "locktab/search.h"
#include "locktab/setlock.h"
#include "locktab/stat.h"
#include "locktab/table.h"
#include "os/clock.h"
#include "enqdef/lockmodes.h"
#include "enqdef/opcodes.h"

namespace {

EnqInternalRequest& R() { return EnqInternalReq; }

void countAtomic(uint32_t EnqAdmin::*counter) {
  EnqStatCount(counter);
  EnqCountRequest();
}

void changeCountAfterFrame() { std::atomic_ref<uint32_t>(EnqAdm->ChangeCount).fetch_add(1); }

// ---- refusals --------------------------------------------------------------------

// A refusal before the table is locked: the log entry was written by the
// caller; the error statistic (none when null), phase times, the log file's
// error line and the fill levels in final form follow. 4.
int refuse(uint32_t EnqAdmin::*errorStat, EnqGlobalStatistics* stat, const ORV_UTF16* logText) {
  if (errorStat != nullptr && EnqAdm != nullptr) countAtomic(errorStat);
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  EnqAdmFn.EnqLogError(logText);
  EnqAdmFn.EnqReportFillLevel(1);
  return ENQ_INVALID_REQUEST;
}

bool sameKey(int g, int h) { return memcmp(R().Key[g], R().Key[h], ENQ_ARGKEY_LN * sizeof(ORV_UTF16)) == 0; }

// The first earlier granule of the cluster with g's key, or -1.
int firstSameKey(int first, int g) {
  for (int h = first; h < g; h++)
    if (R().Mode[h][0] != u'+' && sameKey(g, h)) return h;
  return -1;
}

// Whether granules of one key mix modes so that a granule cannot tell which
// earlier granule it shares its entry with: its first same-key granule has
// another mode while a later one has its own.
bool ambiguousKeys(int first, int last) {
  const EnqInternalRequest& r = R();
  for (int g = first + 1; g <= last; g++) {
    if (r.Mode[g][0] == u'+') continue;
    int h = firstSameKey(first, g);
    if (h < 0 || r.Mode[h][0] == r.Mode[g][0]) continue;
    for (int k = h + 1; k < g; k++)
      if (r.Mode[k][0] == r.Mode[g][0] && sameKey(g, k)) return true;
  }
  return false;
}

// The refusals of EnqueMem in their order; 0 when the request may go on.
int enqueRefusals(EnqGlobalStatistics* stat) {
  EnqInternalRequest& r = R();
  const ORV_UTF16 op = r.OpCode;
  if (r.ActGranules < 1) {
    DPTRC_LOG(cU("GE5"), cU("%c %.*s"), op, int(ENQ_OBJ_LN), r.Obj());
    return refuse(&EnqAdmin::CntEnqError, stat, cU("No Granules in Request"));
  }
  int k = 0;
  r.FirstGra[0] = 0;
  r.GraCount[0] = 0;
  for (int g = 0; g < r.ActGranules; g++) {
    int32_t n = r.ClusterNr[g];
    if (n == k) {
      r.GraCount[k] += 1;
    } else if (n == k + 1 && k + 1 < ENQ_MAX_CLUSTERS) {
      k += 1;
      r.FirstGra[k] = g;
      r.GraCount[k] = 1;
    } else {
      DPTRC_LOG(cU("GE5"), cU("%c bad cluster nr %d"), op, int(n));
      return refuse(nullptr, stat, cU("Bad Cluster Number in Request"));
    }
    // The letters an enqueue takes: the lock-mode table, read at the internal
    // request's letter (a check-only one is mapped already).
    if (!EnqLockModeAllowed(r.Mode[g][0], true)) {
      DPTRC_LOG(cU("GE8"), cU("%c %.*s"), r.Mode[g][0], int(ENQ_OBJ_LN), r.Obj());
      return refuse(&EnqAdmin::CntEnqError, stat, cU("Invalid Mode"));
    }
  }
  r.LastCluster = k;
  // An owner type the table cannot store, or one key in both roles, would
  // leave entries without owner or an owner record with two chains.
  bool badType = r.UsTp != u'1' && r.UsTp != u'2' && r.UsTp != u'3';
  if (badType || (r.UsTp == u'3' && memcmp(r.User(), r.UsVB(), ENQ_KEY_LN * sizeof(ORV_UTF16)) == 0)) {
    DPTRC_LOG(cU("GE1"), cU("%c UsTp %c"), op, r.UsTp != 0 ? r.UsTp : u' ');
    return refuse(&EnqAdmin::CntEnqError, stat, cU("Invalid Owner Type or Owner Keys"));
  }
  for (int c = 0; c <= k; c++) {
    if (ambiguousKeys(r.FirstGra[c], r.FirstGra[c] + r.GraCount[c] - 1)) {
      DPTRC_LOG(cU("GE5"), cU("%c mixed modes %.*s"), op, int(ENQ_OBJ_LN), r.Obj());
      return refuse(&EnqAdmin::CntEnqError, stat, cU("Same Key with mixed Modes in Request"));
    }
  }
  return 0;
}

// ---- EnqueCluster helpers ------------------------------------------------------------

// Sets the references between granules of the cluster; whether the cluster
// has a granule to set.
bool prepareCluster(int first, int last) {
  EnqInternalRequest& r = R();
  bool needsSet = false;
  for (int g = first; g <= last; g++) {
    r.EnqArgIdx_RefGra[g] = r.EnqEntry_RefGra[g] = -1;
    r.RequestCount[g] = 1;
    r.EntryIdx[g] = r.CollEntry[g] = 0;
    if (!r.CheckOnly[g]) needsSet = true;
    if (g == first) continue;
    int h = firstSameKey(first, g);
    if (h < 0 || r.Mode[g][0] == u'+') continue;
    r.EnqArgIdx_RefGra[g] = h;
    DPTRC(TrcFileEnq, 3, cU("EnqArgIdx_RefGra[%d] = %d\n"), g, h);
    if (r.Mode[h][0] == r.Mode[g][0]) {
      r.EnqEntry_RefGra[g] = h;
      r.RequestCount[h] += 1;
      DPTRC(TrcFileEnq, 3, cU("EnqEntry_RefGra[%d] = %d\n"), g, h);
    }
  }
  return needsSet;
}

uint32_t lookUpOwner(const ORV_UTF16* key) {
  // SearchUser traces "not found" and the slot itself.
  return SearchUser(key);
}

// Whether owner record u serves in the other role (its chain belongs to
// entries that hold it in the other field).
bool servesOtherRole(uint32_t u, bool asOwner) {
  if (u == 0) return false;
  uint32_t head = EnqUserAt(u)->Head;
  if (head == 0) return false;
  const EnqEntry* e = EnqEntryAt(head);
  return asOwner ? e->UserIdx != u : e->UsVBIdx != u;
}

void internalError(const ORV_UTF16* gzzFmt, int rc, const ORV_UTF16* logText) {
  countAtomic(&EnqAdmin::CntEnqError);
  DPTRC_LOG(cU("GEA"), cU(""));
  DPTRC_LOG(cU("GZZ"), gzzFmt, rc);
  EnqAdmFn.EnqLogError(logText);
}

}  // namespace

// ---- EnqueMem ------------------------------------------------------------------------

int EnqueMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  if (EnqMemPrologue(req, &EnqAdmin::CntEnq, cU("EnqueMem")) != 0) return ENQ_ERROR;
  EnqInternalRequest& r = R();
  DPTRC(TrcFileEnq, 3, cU("EnqId_EN_ObjReq_Init (EnqueMem)\n"));
  EnqId_EN_ObjReq_Init(&req->EnqId, &req->ReqOrd);
  r.EnqIdAssigned = false;
  DPTRC(TrcFileEnq, 2, cU("Obj:  %.*s, Granules: %d UsVB: %.*s\n"), int(ENQ_OBJ_LN), r.Obj(), int(r.ActGranules),
          int(ENQ_KEY_LN), r.UsVB());
  if (int rc = enqueRefusals(stat)) return rc;
  // A table whose backup file another host's table holds grants no lock:
  // that table may hold it.
  if (EnqAdmFn.EnqBackupHeldElsewhere() != 0) return ENQ_ERROR;

  r.OwnerPartMask = r.UsTp == u'1' ? 1 : r.UsTp == u'2' ? 2 : 3;
  int result = ORV_O_K;
  for (int c = 0; c <= r.LastCluster; c++) {
    result = EnqueCluster(c);
    r.ClusterResult[c] = result;
  }
  EnqCopyCollisionInfo(req);

  if (r.EnqIdAssigned) {
    DPTRC(TrcFileEnq, 3, cU("EnqId_ENI_ObjReq_GetEnqIdReqOrd (EnqueMem in memcpy)\n"));
    req->EnqId = r.EnqId;
    req->ReqOrd = r.ReqOrd;
    EnqAdmFn.EnqTracePhaseTimes(stat, 0);
    return result;
  }
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 3, cU("EnqId_ENI_ObjReq_GetEnqIdReqOrd (EnqueMem inside LOCK_ENQUEUE_TABLE)\n"));
  EnqId_ENI_ObjReq_GetEnqIdReqOrd(&EnqAdm->TabEnqId, &EnqAdm->TabReqOrd, &req->EnqId, &req->ReqOrd);
  if (frame.end() != 0) return ENQ_ERROR;
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  return result;
}

namespace {

// How a cluster's frame ended, for the work after the frame.
enum class ClusterEnd { OtherRole, DelOptFailed, Set, Refused };

// EnqueCluster's work inside the frame: the request order, the owner records,
// the check, the deletion of optimistic locks and the set. *rc receives the
// code of the step that decided.
ClusterEnd clusterInFrame(EnqInternalRequest& r, int first, int last, bool needsSet, int* rc) {
  if (!r.EnqIdAssigned) {
    DPTRC(TrcFileEnq, 3, cU("EnqId_ENI_ObjReq_GetEnqIdReqOrd (EnqueCluster)\n"));
    // The request order reads the performance clock: when that is the lock
    // clock, the reading that started the lock time serves.
    const uint32_t clk = EnqLockClock.now == PfClock ? EnqFrameLockStart() : PfClock();
    if (EnqId_ENI_ObjReq_GetEnqIdReqOrdAt(&EnqAdm->TabEnqId, &EnqAdm->TabReqOrd, &r.EnqId, &r.ReqOrd, clk) == 0)
      r.EnqIdAssigned = true;
  }
  // A role the request does not lock in matters only to the check's compare
  // with an entry that names an owner in it: its search waits for that
  // (collision.cpp), unless the trace shows the searches. An update owner
  // alone saves a search of its dialog owner's key under the table semaphore:
  // 1.1 % of the C pair's instructions (callgrind, bench_lockroad).
  const bool deferOtherRole = TrcLevel < 2;
  if (r.OwnUserIdx == 0) {
    if (deferOtherRole && (r.OwnerPartMask & 1) == 0) r.OwnPending |= 1;
    else r.OwnUserIdx = lookUpOwner(r.User());
  }
  if (r.OwnUsVBIdx == 0) {
    if (deferOtherRole && (r.OwnerPartMask & 2) == 0) r.OwnPending |= 2;
    else r.OwnUsVBIdx = lookUpOwner(r.UsVB());
  }
  if (((r.OwnerPartMask & 1) != 0 && servesOtherRole(r.OwnUserIdx, true)) ||
      ((r.OwnerPartMask & 2) != 0 && servesOtherRole(r.OwnUsVBIdx, false))) {
    // One owner record carries one chain: a key already holding locks in the
    // other role cannot lock in this one.
    EnqAdm->ChangeCount += 1;
    return ClusterEnd::OtherRole;
  }

  // The check's last reading starts the set, unless other work comes between.
  uint32_t checkEnd = 0;
  *rc = EqCheckClusterTimed(first, last, &checkEnd);
  if (*rc != ORV_O_K) {
    EnqLoadCollisionOwner();
    return ClusterEnd::Refused;
  }
  bool setStartsAtCheckEnd = true;
  if (EntryMarkedForDelCount > 0 || OptExclCount > 0) {
    setStartsAtCheckEnd = false;
    *rc = EqDelOptCluster();
    if (*rc != 0) {
      EnqAdm->ChangeCount += 1;
      return ClusterEnd::DelOptFailed;
    }
  }
  if (needsSet) {
    *rc = setStartsAtCheckEnd ? EqSetClusterFrom(first, last, checkEnd) : EqSetCluster(first, last);
    if (*rc == ENQ_OVERFLOW) EnqAdmFn.EnqStoreTopHist();
  }
  EnqAdm->ChangeCount += 1;
  return ClusterEnd::Set;
}

}  // namespace

int EnqueCluster(int c) {
  EnqInternalRequest& r = R();
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqueCluster"));
  const int first = r.FirstGra[c], last = first + r.GraCount[c] - 1;
  DPTRC(TrcFileEnq, 2, cU("Cluster: %d  FirstGra: %d  LastGra: %d\n"), c, first, last);
  const bool needsSet = prepareCluster(first, last);

  EqClearOptLists();
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  int rc = ORV_O_K;
  const ClusterEnd how = clusterInFrame(r, first, last, needsSet, &rc);
  // The frame's one exit. A failed deletion of optimistic locks reports its
  // own code whatever the release answered.
  if (frame.end() != 0 && how != ClusterEnd::DelOptFailed) return ENQ_ERROR;
  switch (how) {
    case ClusterEnd::OtherRole:
      countAtomic(&EnqAdmin::CntEnqError);
      DPTRC_LOG(cU("GE1"), cU("%c owner role %.*s"), r.OpCode, int(ENQ_OBJ_LN), r.Obj());
      EnqAdmFn.EnqLogError(cU("Owner Key holds Locks in the other Role"));
      return ENQ_INVALID_REQUEST;
    case ClusterEnd::DelOptFailed:
      internalError(cU("EqDelOptCluster(); rtc=%d"), rc,
                    cU("Failed due to internal Error in Function EqDelOptCluster()"));
      return rc;
    case ClusterEnd::Set:
      if (rc == ORV_O_K) return ORV_O_K;
      internalError(cU("EqSetCluster(); rtc=%d"), rc, cU("Failed due to internal Error in Function EqSetCluster()"));
      return rc;
    case ClusterEnd::Refused:
      break;
  }
  if (rc == ENQ_FAIL_OWN || rc == ENQ_FAIL_OWN_PARTIAL || rc == ENQ_FAIL) {
    countAtomic(rc == ENQ_FAIL ? &EnqAdmin::CntEnqFail : &EnqAdmin::CntEnqFailOwn);
    EnqAdmFn.EnqLogError(cU("Request Rejected"));
  } else {
    DPTRC_LOG(cU("GEA"), cU(""));
    DPTRC_LOG(cU("GZZ"), cU("EqCheckCluster; rtc=%d"), rc);
    EnqAdmFn.EnqLogError(cU("Failed due to internal Error"));
  }
  changeCountAfterFrame();
  return rc;
}

// ---- DequeMem ------------------------------------------------------------------------

namespace {

// Whether a record found by the generic search stores a wildcard where the
// request's argument has none (such a record is not released by OPCODE_REMOVE_GENERIC).
bool storedWildcardNotAsked(uint32_t a, int g) {
  const ORV_UTF16* stored = EnqArgAt(a)->Arg;
  const ORV_UTF16* asked = R().Arg(g);
  for (size_t i = 0; i < ENQ_ARG_LN; i++)
    if (stored[i] == ENQ_WILDCARD_UNIT && asked[i] != ENQ_WILDCARD_UNIT) return true;
  return false;
}

// The owner of one role that a release asks for. While the trace shows the
// searches it is the record SearchUser found; else an entry's record is the
// owner's when it carries the owner's key, which answers as the search would
// (the Owner index holds each key once, under its own record) without
// searching the index: 2.5 % of the C pair's instructions, all under the
// table semaphore (callgrind, bench_lockroad --callgrind-pairs).
struct ReleaseOwner {
  const ORV_UTF16* key = nullptr;  // null: the request does not release in this role
  bool searched = false;
  uint32_t slot = 0;               // the record searched, 0 when none was found

  void ask(const ORV_UTF16* k) {
    key = k;
    searched = TrcLevel >= 2;
    if (searched) slot = lookUpOwner(k);
  }
  bool holds(uint32_t rec) const {
    if (rec == 0 || key == nullptr) return false;
    if (searched) return rec == slot;
    return memcmp(EnqUserAt(rec)->Owner, key, ENQ_KEY_LN * sizeof(ORV_UTF16)) == 0;
  }
};

// Releases granule g's share of the entries of argument record a.
void releaseOnArgument(int g, uint32_t a, const ReleaseOwner& u, const ReleaseOwner& v) {
  const EnqInternalRequest& r = R();
  const bool whole = r.OpCode == OPCODE_REMOVE_GENERIC || r.OpCode == OPCODE_REMOVE;
  if (TrcLevel >= 3) {
    const EnqArgRec* rec = EnqArgAt(a);
    DPTRC(TrcFileEnq, 3, cU("... checking ArgTable[%d] %.*s, %.*s\n"), int(a), int(ENQ_NAME_LN), rec->Name, int(ENQ_ARG_LN),
            rec->Arg);
  }
  uint32_t e = EnqArgAt(a)->Head, steps = 0;
  while (e != 0 && EnqWalkStep(&steps)) {
    const EnqEntry* ent = EnqEntryAt(e);
    // The successor first: leaving may remove the entry and the record.
    uint32_t next = ent->NextArg;
    if (ent->Mode == r.Mode[g][0]) {
      bool changed = false;
      if (u.holds(ent->UserIdx)) {
        if (ent->Use == 1 || whole) LstUnlinkUser(e);
        else if (ent->Use > 1) EnqEntryW(e)->Use -= 1;
        changed = true;
      }
      ent = EnqEntryAt(e);
      if (v.holds(ent->UsVBIdx)) {
        if (ent->UseVB == 1 || whole) LstUnlinkUsVB(e);
        else if (ent->UseVB > 1) EnqEntryW(e)->UseVB -= 1;
        changed = true;
      }
      if (changed) {
        EnqRecordChangedEntry(e);
        EnqAdm->ChangeCount += 1;
      }
    }
    e = next;
  }
}

void releaseGranule(int g, const ReleaseOwner& u, const ReleaseOwner& v) {
  const EnqInternalRequest& r = R();
  const ORV_UTF16* key = r.Key[g];
  if (r.OpCode == OPCODE_REMOVE_GENERIC && r.HasWildcard[g]) {
    for (uint32_t a = SearchGenArg(key, 1); a != 0; a = SearchGenArg(key, 0)) {
      if (storedWildcardNotAsked(a, g)) continue;
      releaseOnArgument(g, a, u, v);
    }
    return;
  }
  uint32_t a = SearchArg(key);
  if (a != 0) releaseOnArgument(g, a, u, v);
}

}  // namespace

int DequeMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  if (EnqMemPrologue(req, &EnqAdmin::CntDeq, cU("DequeMem")) != 0) return ENQ_ERROR;
  EnqInternalRequest& r = R();
  DPTRC(TrcFileEnq, 2, cU("Obj:  %.*s, Granules: %d UsVB: %.*s\n"), int(ENQ_OBJ_LN), r.Obj(), int(r.ActGranules),
          int(ENQ_KEY_LN), r.UsVB());
  if (r.ActGranules < 1) {
    DPTRC_LOG(cU("GE5"), cU("%c %.*s"), r.OpCode, int(ENQ_OBJ_LN), r.Obj());
    return refuse(&EnqAdmin::CntDeqError, stat, cU("No Granules in Request"));
  }
  for (int g = 0; g < r.ActGranules; g++) {
    if (!EnqLockModeAllowed(r.Mode[g][0], false)) {
      DPTRC_LOG(cU("GE8"), cU("%c %.*s"), r.Mode[g][0], int(ENQ_OBJ_LN), r.Obj());
      return refuse(&EnqAdmin::CntDeqError, stat, cU("Invalid Mode"));
    }
  }
  // Nor is one released while another host's table holds the backup file:
  // this table lacks the file's locks, which the take-over brings back.
  if (EnqAdmFn.EnqBackupHeldElsewhere() != 0) return ENQ_ERROR;
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  EnqFrameReleases();
  ReleaseOwner u, v;
  if (r.UsTp == u'1' || r.UsTp == u'3') u.ask(r.User());
  if (r.UsTp == u'2' || r.UsTp == u'3') v.ask(r.UsVB());
  for (int g = 0; g < r.ActGranules; g++)
    if (r.Mode[g][0] != u'+') releaseGranule(g, u, v);
  if (frame.end() != 0) return ENQ_ERROR;
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  EnqReportFillLevelNow();
  return ORV_O_K;
}

int DequeAllMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat) {
  if (EnqMemPrologue(req, &EnqAdmin::CntDeqAll, cU("DequeAllMem")) != 0) return ENQ_ERROR;
  if (EnqAdmFn.EnqBackupHeldElsewhere() != 0) return ENQ_ERROR;
  const EnqInternalRequest& r = R();
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  EnqFrameReleases();
  if (uint32_t u = lookUpOwner(r.User())) EnqLeaveOwnerChain(u, false);
  if (uint32_t v = lookUpOwner(r.UsVB())) EnqLeaveOwnerChain(v, false);
  EnqAdm->ChangeCount += 1;
  if (frame.end() != 0) return ENQ_ERROR;
  EnqAdmFn.EnqTracePhaseTimes(stat, 0);
  EnqReportFillLevelNow();
  return ORV_O_K;
}
