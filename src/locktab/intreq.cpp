// The internal request and the per-request bookkeeping of the lock table:
// conversion of the caller's record, phase counters, the statistics-report
// count, the changed-entry list, the collision owner, the operations'
// common prologue and the fill-level report.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "locktab/admfuncs.h"
#include "enqdef/lockmodes.h"
#include "locktab/intreq.h"
#include "locktab/lkext.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/stat.h"
#include "locktab/table.h"
#include "text/u16.h"

namespace {
// The record the internal request reads before the first conversion.
const EnqGlobalRequest noRequest{};
}  // namespace

EnqInternalRequest EnqInternalReq = [] {
  EnqInternalRequest r{};
  r.Req = &noRequest;
  return r;
}();
EnqPhaseCounters EnqPhase;

namespace {

int32_t requestCounter = 0;
int32_t requestThreshold = 10;

// Marks of the entries recorded in the current operation: an entry slot is
// recorded when its mark equals the operation's generation.
uint32_t* recordedMark = nullptr;
uint32_t recordedMarkRoom = 0;
uint32_t recordedGen = 1;

// Copies the argument into the key and answers whether one of its units is
// a or b: one pass where the text library takes a copy and two searches
// (memcpyU16, memchrU16), which every lock request would make once per
// granule. It saves 7 % of the C pair's instructions (callgrind,
// bench_lockroad --callgrind-pairs); with the client's width checks, 22 % of
// the Java pair's time (road_figures, 5 rounds, median of the rounds). Whole
// blocks of 8 units without an early exit, each one 16-byte load and store
// and two compares or'ed into the result (about six instructions for eight
// units; the compiler's own vectorising of a loop over the units took more
// than three times that); the units after the last whole block are taken as
// the last 8 units of the argument (the overlap is copied twice, with the
// same values).
constexpr size_t kArgBlock = 8;
static_assert(ENQ_ARG_LN >= kArgBlock);

bool copyArgFindEither(ORV_UTF16* __restrict dst, const ORV_UTF16* __restrict src, ORV_UTF16 a, ORV_UTF16 b) {
  typedef uint16_t Block __attribute__((vector_size(2 * kArgBlock)));
  typedef int16_t Mask __attribute__((vector_size(2 * kArgBlock)));  // all ones in the lane of a or b
  const Block va = Block{} + uint16_t(a), vb = Block{} + uint16_t(b);
  Mask seen{};
  auto take = [&](size_t at) {
    Block u;
    memcpy(&u, src + at, sizeof u);
    memcpy(dst + at, &u, sizeof u);
    seen |= (u == va) | (u == vb);
  };
#pragma GCC unroll 32
  for (size_t i = 0; i + kArgBlock <= ENQ_ARG_LN; i += kArgBlock) take(i);
  if (ENQ_ARG_LN % kArgBlock != 0) take(ENQ_ARG_LN - kArgBlock);
  uint64_t half[2];
  memcpy(half, &seen, sizeof half);
  return (half[0] | half[1]) != 0;
}

bool alreadyRecorded(uint32_t e) {
  if (recordedMark == nullptr || recordedMarkRoom < EnqAdm->MaxEntries) {
    free(recordedMark);
    recordedMarkRoom = EnqAdm->MaxEntries;
    recordedMark = static_cast<uint32_t*>(calloc(recordedMarkRoom, sizeof(uint32_t)));
    if (recordedMark == nullptr) recordedMarkRoom = 0;
  }
  if (recordedMark != nullptr && e < recordedMarkRoom) {
    if (recordedMark[e] == recordedGen) return true;
    recordedMark[e] = recordedGen;
    return false;
  }
  for (int32_t i = 0; i < NoEntryStampIdx; i++)
    if (EntryStampIdx[i] == e) return true;
  return false;
}

}  // namespace

void EnqClearChangedEntries() {
  NoEntryStampIdx = 0;
  EntryStampIdxOverflow = false;
  if (++recordedGen == 0) {
    // The generation wrapped: old marks could match again.
    if (recordedMark != nullptr) memset(recordedMark, 0, recordedMarkRoom * sizeof(uint32_t));
    recordedGen = 1;
  }
}

void Global_Req_To_Internal(const EnqGlobalRequest* req) {
  EnqInternalRequest& r = EnqInternalReq;
  DPTRC(TrcFileEnq, 3, cU("EnqId_EN_ObjReq_Init (Global_Req_To_Internal)\n"));
  EnqId_EN_ObjReq_Init(&r.EnqId, &r.ReqOrd);
  r.Req = req;
  r.EnqIdAssigned = false;
  r.WildcardChar = req->WildcardChar[0];
  r.ActGranules = req->ActGranules;
  if (r.ActGranules > ENQ_MAX_GRANULES) r.ActGranules = ENQ_MAX_GRANULES;
  r.OpCode = req->OpCode[0];
  r.UsTp = req->UsTp[0];
  r.OwnerPartMask = 0;
  r.OwnUserIdx = r.OwnUsVBIdx = 0;
  r.OwnPending = 0;
  r.OwnCollisions = 0;
  r.LastCollGra = 0;
  r.LastCluster = 0;
  memsetU16(r.CollUser, u' ', ENQ_KEY_LN);
  memsetU16(r.CollUname, u' ', ENQ_UNAME_LN);
  memsetU16(r.CollObj, u' ', ENQ_OBJ_LN);
  memsetU16(r.CollTcode, u' ', ENQ_TCODE_LN);
  for (int g = 0; g < r.ActGranules; g++) {
    const EnqGranule& gr = req->Granule[g];
    r.EnqArgIdx_RefGra[g] = r.EnqEntry_RefGra[g] = -1;
    r.RequestCount[g] = r.CollEntry[g] = r.EntryIdx[g] = r.EnqArgIdx[g] = 0;
    r.ClusterNr[g] = 0;
    r.CheckOnly[g] = 0;
    r.HasWildcard[g] = r.FirstWildcard[g] = r.LastWildcard[g] = 0;
    // A check-only letter is checked as its base mode and never set; '+'
    // too is only checked (the lock-mode table, enqdef/lockmodes.h).
    const ORV_UTF16 m = gr.Mode[0];
    if (EnqLockModeCheckOnly(m)) r.CheckOnly[g] = 1;
    r.Mode[g][0] = EnqLockModeBase(m);
    r.Mode[g][1] = 0;
    // The key: the name, then the argument with its wildcards converted.
    ORV_UTF16* key = r.Key[g];
    memcpyU16(key, gr.Name, ENQ_NAME_LN);
    ORV_UTF16* arg = key + ENQ_NAME_LN;
    const bool wildcards = copyArgFindEither(arg, gr.Arg, r.WildcardChar, ENQ_WILDCARD_UNIT);
    key[ENQ_ARGKEY_LN] = 0;
    if (wildcards) {
      for (int i = 0; i < int(ENQ_ARG_LN); i++) {
        if (arg[i] != r.WildcardChar && arg[i] != ENQ_WILDCARD_UNIT) continue;
        arg[i] = ENQ_WILDCARD_UNIT;
        if (!r.HasWildcard[g]) r.FirstWildcard[g] = i;
        r.HasWildcard[g] = 1;
        r.LastWildcard[g] = i;
      }
    }
  }
}

int EnqResetRequestCounters() {
  memset(&EnqPhase, 0, sizeof EnqPhase);
  return 0;
}

int EnqLoadCollisionOwner() {
  EnqInternalRequest& r = EnqInternalReq;
  int32_t g = r.LastCollGra;
  if (g < 0 || g >= ENQ_MAX_GRANULES || r.CollEntry[g] <= 0) return 0;
  const EnqEntry* e = EnqEntryAt(uint32_t(r.CollEntry[g]));
  uint32_t u = e->UserIdx != 0 ? e->UserIdx : e->UsVBIdx;
  if (u != 0) {
    const EnqUserRec* rec = EnqUserAt(u);
    memcpyU16(r.CollUser, rec->Owner, ENQ_KEY_LN);
    memcpyU16(r.CollUname, rec->Uname, ENQ_UNAME_LN);
    memcpyU16(r.CollTcode, rec->Tcode, ENQ_TCODE_LN);
  }
  memcpyU16(r.CollObj, e->Obj, ENQ_OBJ_LN);
  return 0;
}

int EnqCopyCollisionInfo(EnqGlobalRequest* req) {
  const EnqInternalRequest& r = EnqInternalReq;
  memcpyU16(req->CollUser, r.CollUser, ENQ_KEY_LN);
  memcpyU16(req->CollUname, r.CollUname, ENQ_UNAME_LN);
  memcpyU16(req->CollObj, r.CollObj, ENQ_OBJ_LN);
  // The caller's own transaction code is replaced by the colliding owner's
  // (blanks after a granted request): callers read it as collision data.
  memcpyU16(req->Tcode, r.CollTcode, ENQ_TCODE_LN);
  req->OwnCollisions = r.OwnCollisions;
  return 0;
}

void EnqCountRequest() {
  if (++requestCounter < requestThreshold) return;
  requestThreshold = requestThreshold * 10 > 10000 ? 10000 : requestThreshold * 10;
  EnqAdmFn.EnqStatistics(0);  // sets the count back to 0
}

void EnqClearRequestCounter() { requestCounter = 0; }
int32_t EnqRequestCounter() { return requestCounter; }
int32_t EnqRequestThreshold() { return requestThreshold; }

void EnqRecordChangedEntry(uint32_t e) {
  if (EntryStampIdx == nullptr || EnqAdm == nullptr) return;
  memcpy(EnqEntryW(e)->Stamp, EnqAdm->EnqStamp, sizeof(EnqAdm->EnqStamp));
  if (alreadyRecorded(e)) return;
  if (NoEntryStampIdx < int32_t(EnqAdm->MaxEntries)) {
    EntryStampIdx[NoEntryStampIdx++] = e;
    return;
  }
  // A change the list cannot hold is not dropped: replication sends all lines.
  EntryStampIdxOverflow = true;
}

int EnqMemPrologue(const EnqGlobalRequest* req, uint32_t EnqAdmin::*stat, const ORV_UTF16* name) {
  EnqResetRequestCounters();
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  if (EnqAdm != nullptr && stat != nullptr) {
    // Counted outside the semaphore, into this process's share.
    EnqStatCount(stat);
    EnqCountRequest();
  }
  Global_Req_To_Internal(req);
  const EnqInternalRequest& r = EnqInternalReq;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), name);
  DPTRC(TrcFileEnq, 2, cU("Obj:  %.*s, Granules: %d User: %.*s\n"), int(ENQ_OBJ_LN), r.Obj(), int(r.ActGranules),
          int(ENQ_KEY_LN), r.User());
  EnqAdmFn.EnqLogRequest();
  return 0;
}

void EnqReportFillLevelNow() {
  if (!EnqTableEventHookWatches || EnqAdm == nullptr) return;
  auto pct = [](uint32_t used, uint32_t max) { return max != 0 ? int(uint64_t(used) * 100 / max) : 0; };
  EnqTableEventHook(2, 0, pct(EnqAdm->ActUser, EnqAdm->MaxUsers), pct(EnqAdm->ActArg, EnqAdm->MaxArgs),
                    pct(EnqAdm->ActEntry, EnqAdm->MaxEntries));
}
