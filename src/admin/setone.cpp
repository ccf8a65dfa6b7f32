// Setting one lock from a stored form: the restore of the backup file and of
// state-transfer lines hand the lock to the table's set operation as a
// one-granule request, so that records, indexes, chains and counts come out
// exactly as for a lock set by a caller. The request's collision check runs
// first: a restore never sets a lock beside one of another owner whose mode
// collides with it (two records of a damaged file, an old copy of the table
// that disagrees with the file).
#include <cstring>

#include "admin/bckint.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"

namespace {

void putField(ORV_UTF16* dst, const ORV_UTF16* src, size_t n) {
  if (src != nullptr) memcpy(dst, src, n * sizeof(ORV_UTF16));
  else for (size_t i = 0; i < n; i++) dst[i] = u' ';
  dst[n] = 0;
}

uint32_t lookUpOwner(const ORV_UTF16* key) {
  uint32_t u = SearchUser(key);
  if (u == 0) DPTRC(TrcFileEnq, 2, u"SearchUser(\"%.*s\"): not found\n", int(ENQ_KEY_LN), key);
  else DPTRC(TrcFileEnq, 2, u"SearchUser(\"%.*s\") returns %d\n", int(ENQ_KEY_LN), key, int(u));
  return u;
}

// The request of a stored lock (one granule; the wildcard unit of the index
// stays a wildcard).
void buildRequest(const EnqOneLock& l, EnqGlobalRequest* req) {
  memset(req, 0, sizeof *req);
  req->OpCode[0] = OPCODE_ENQUE;
  req->UsTp[0] = l.User != nullptr ? (l.UsVB != nullptr ? u'3' : u'1') : u'2';
  req->WildcardChar[0] = ENQ_WILDCARD_UNIT;
  putField(req->User, l.User, ENQ_KEY_LN);
  putField(req->UsVB, l.UsVB, ENQ_KEY_LN);
  putField(req->Obj, l.Obj, ENQ_OBJ_LN);
  putField(req->Client, l.Client, ENQ_CLIENT_LN);
  putField(req->Uname, l.Uname, ENQ_UNAME_LN);
  putField(req->Tcode, l.Tcode, ENQ_TCODE_LN);
  req->ActGranules = 1;
  req->Granule[0].Mode[0] = l.Mode;
  putField(req->Granule[0].Name, l.Name, ENQ_NAME_LN);
  putField(req->Granule[0].Arg, l.Arg, ENQ_ARG_LN);
}

EnqGlobalRequest oneReq;  // large: kept out of the stack

// One lock as the trace names it.
struct Held {
  const ORV_UTF16* Name;
  const ORV_UTF16* Arg;
  ORV_UTF16 Mode;
  const ORV_UTF16* Owner;
};

Held heldOf(const EnqOneLock& l) { return {l.Name, l.Arg, l.Mode, l.UsVB != nullptr ? l.UsVB : l.User}; }

Held heldOf(uint32_t slot) {
  const EnqEntry* e = EnqEntryAt(slot);
  const EnqArgRec* a = EnqArgAt(e->ArgIdx);
  uint32_t u = e->UsVBIdx != 0 ? e->UsVBIdx : e->UserIdx;
  return {a->Name, a->Arg, e->Mode, u != 0 ? EnqUserAt(u)->Owner : nullptr};
}

void traceDrop(const ORV_UTF16* who, const Held& dropped, const Held& kept) {
  const ORV_UTF16* none = u"";
  DPTRC_ERR(TrcFileEnq, u"%s: lock %.*s %.*s %c of %.*s dropped: it collides with lock %.*s %.*s %c of %.*s, which stays\n",
            who, EnqFieldTextLen(dropped.Name, ENQ_NAME_LN), dropped.Name, EnqFieldTextLen(dropped.Arg, ENQ_ARG_LN),
            dropped.Arg, dropped.Mode, dropped.Owner != nullptr ? EnqFieldTextLen(dropped.Owner, ENQ_KEY_LN) : 0,
            dropped.Owner != nullptr ? dropped.Owner : none, EnqFieldTextLen(kept.Name, ENQ_NAME_LN), kept.Name,
            EnqFieldTextLen(kept.Arg, ENQ_ARG_LN), kept.Arg, kept.Mode,
            kept.Owner != nullptr ? EnqFieldTextLen(kept.Owner, ENQ_KEY_LN) : 0, kept.Owner != nullptr ? kept.Owner : none);
}

}  // namespace

int EnqFieldTextLen(const ORV_UTF16* t, int n) {
  while (n > 0 && (t[n - 1] == u' ' || t[n - 1] == 0)) n--;
  return n;
}

// Every lock a start restores passes here: a restore never sets a lock that
// collides with another owner's (an invariant of admin/undo.h).
int EnqSetOneLock(const EnqOneLock& l, uint32_t* slot) {
  *slot = 0;
  buildRequest(l, &oneReq);
  Global_Req_To_Internal(&oneReq);
  EnqInternalRequest& r = EnqInternalReq;
  r.OwnerPartMask = (l.User != nullptr ? 1 : 0) | (l.UsVB != nullptr ? 2 : 0);
  if (l.User != nullptr) r.OwnUserIdx = lookUpOwner(r.User());
  if (l.UsVB != nullptr) r.OwnUsVBIdx = lookUpOwner(r.UsVB());
  uint32_t a = SearchArg(r.Key[0]);
  if (a != 0) DPTRC(TrcFileEnq, 2, u"SearchArg(\"%.*s\"): found\n", int(ENQ_ARGKEY_LN), r.Key[0]);
  else DPTRC(TrcFileEnq, 2, u"SearchArg(\"%.*s\") returns %d\n", int(ENQ_ARGKEY_LN), r.Key[0], 0);
  r.EnqArgIdx[0] = int32_t(a);
  // The table's own check decides whether the lock collides with one of
  // another owner. What else it finds is not taken: a stored lock gets an
  // entry of its own (no cumulation), and a lock of the same owner never
  // keeps it out.
  EqClearOptLists();
  const int check = EqCheck1(0);
  const uint32_t other = uint32_t(r.CollEntry[0]);
  EqClearOptLists();
  r.CollEntry[0] = r.EntryIdx[0] = 0;
  if (check == ENQ_FAIL && other != 0) {
    *slot = other;
    return ENQ_FAIL;
  }
  // The cluster form gives back whatever a failed set took.
  int rc = EqSetCluster(0, 0);
  if (rc != 0) return rc;
  *slot = uint32_t(r.EntryIdx[0]);
  if (*slot == 0) return ENQ_ERROR;
  if (l.Stamp != nullptr) memcpy(EnqEntryAt(*slot)->Stamp, l.Stamp, sizeof(EnqEntry::Stamp));
  return 0;
}

void EnqTraceRestoreDrop(const ORV_UTF16* who, const EnqOneLock& dropped, uint32_t kept) {
  traceDrop(who, heldOf(dropped), heldOf(kept));
}

int EnqSetFileLock(const ORV_UTF16* who, const EnqOneLock& l, uint32_t* slot) {
  for (uint32_t steps = 0;; steps++) {
    int rc = EnqSetOneLock(l, slot);
    if (rc != ENQ_FAIL) {
      if (rc == 0) EnqEntryAt(*slot)->BackupType = u'N';
      return rc;
    }
    EnqEntry* e = EnqEntryAt(*slot);
    if ((e->UsVBIdx != 0 && (e->BackupType == u'B' || e->BackupType == u'N')) || steps >= EnqAdm->MaxEntries) {
      EnqTraceRestoreDrop(who, l, *slot);
      return ENQ_FAIL;
    }
    // A lock of an old copy of the table: the record's lock replaces it.
    traceDrop(who, heldOf(*slot), heldOf(l));
    e->BackupType = 0;
    LstRemove(*slot);
  }
}

uint32_t EnqFindUpdateOwnerEntry(const EnqOneLock& l) {
  if (l.UsVB == nullptr) return 0;
  ORV_UTF16 key[ENQ_ARGKEY_LN + 1];
  memcpy(key, l.Name, ENQ_NAME_LN * sizeof(ORV_UTF16));
  memcpy(key + ENQ_NAME_LN, l.Arg, ENQ_ARG_LN * sizeof(ORV_UTF16));
  key[ENQ_ARGKEY_LN] = 0;
  ORV_UTF16 owner[ENQ_KEY_LN + 1];
  putField(owner, l.UsVB, ENQ_KEY_LN);
  uint32_t a = SearchArg(key), v = SearchUser(owner);
  if (a == 0 || v == 0) return 0;
  uint32_t steps = 0;
  for (uint32_t e = EnqArgAt(a)->Head; e != 0 && steps < EnqAdm->MaxEntries; e = EnqEntryAt(e)->NextArg, steps++)
    if (EnqEntryAt(e)->UsVBIdx == v && EnqEntryAt(e)->Mode == l.Mode) return e;
  return 0;
}
