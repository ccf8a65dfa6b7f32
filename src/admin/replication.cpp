// Replication: every change of the table goes to a replication library that
// keeps a copy of the table outside the shared segment (a replica); when the
// table is created anew, the restore at start takes every lock of the old
// replica (or of an enqueue server's old table) with the permanence the
// backup file knows, and otherwise the locks of the backup file.
//
// Map:
//   process state     entry table and its defaults, back links, change list, pending state
//   library           EnqRepLoadLibrary, SetEnqRepBackLinks, default callback
//   lines             EnqRepMakeLine, EnqRepEntryToLine
//   sending           EnqRepInsertList, EnqRepAttach, EnqRepCheckAbortedTrans
//   restore at start  the file's permanence (readFilePermanent, reconcileWithFile),
//                     EnqRepRestore, LstRestore
//   server hooks      EnqSetEnserverHooks, EnqRepReplicate, EnqRepStateTransfer,
//                     EnqRepInitializeNewTable, EnqRepAttachOldTable,
//                     EnqRepRestoreFromReplica
//
// Each operation hands the slots it changed (the lock table's changed-entry
// list) to the library in one transaction; the whole table goes when a new
// replica starts, when the list overflowed, or when an earlier transaction did
// not end. Under the table semaphore; process globals unguarded.
#include "admin/enqrep.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin/bckint.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/enqstate.h"
#include "admin/extprog.h"
#include "admin/namedfile.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "locktab/locktab.h"
#include "os/dl.h"
#include "text/u16.h"

namespace {

// ---- process state ---------------------------------------------------------------------

int failInt(int) { return -1; }
int failInt2(int, int) { return -1; }
int failApiInit(int, int*, void**) { return -1; }
int failCheckOld(int*, uint8_t*) { return -1; }
int failGetOldRec(int, uint8_t*) { return -1; }
int failVoid() { return -1; }
int failInitNew(int, const uint8_t*) { return -1; }
int failInsertLine(int, const uint8_t*, uint32_t*) { return -1; }

const EnqRepEntryTable noLibrary = {
    "none",        failApiInit, failInt2, failInt,  failInt,        failCheckOld, failGetOldRec,
    failVoid,      failInitNew, failVoid, failInsertLine, failInt,  failInt,      failInt,
};

EnqRepEntryTable rep = noLibrary;
DL_HDL libHdl = -1;
void* backLinks[ENQ_REP_BACKLINKS];

// The change list: exists while this process replicates (nothing is sent
// without it); element 0 holds -1.
int32_t* changeList = nullptr;
// The next send must carry every slot.
bool pendingFull = true;
// A frame of this table died with the replica's transaction mark open: the
// next send carries every slot.
bool deadTransSeen = false;
// The running operation's missed changes were marked before its end
// (EnqRepMarkMissedCopies): its send does not read the mark again.
bool missedMarked = false;
uint8_t replicaId[ENQ_REP_ID_SIZE];
// The restore at start restored no replica: its command runs once the table
// semaphore is free (EnqRepAfterInstall).
bool failedCommandDue = false;
// The generation of the replica this process joined or started (the
// table's in EnqAdmin::BckTakeOver; 0: none). A process whose generation
// differs from the table's joins the replica in force at its next frame
// (EnqRepBeginTrans): every process of the table, the one that started it
// too, sends to the replica another process's take-over started.
uint32_t joinedGen = 0;
// This process's installation decided or joined the replica (the restore at
// start, or EnqRepAttach): only then does a frame compare the generations
// (the set-up frame of an attach begins before its attach).
bool repConsidered = false;
// A library whose commit keeps asking for the transaction again gets it this
// often; then the replica is invalidated as after a failed line.
constexpr int kCommitTries = 8;

// The replica's identity behind the table id (bytes 16.. of the replica id):
// the system and the host whose table the replica copies.
struct RepIdentity {
  char Magic[8];  // "ENQSYS01"
  int32_t SysNr;  // system number (99: the enque/sysnr_99 table)
  uint32_t Host;  // EnqBackupHostHash of the host's name
};
static_assert(sizeof(RepIdentity) == 16);
constexpr size_t kIdentityAt = 16;
static_assert(kIdentityAt + sizeof(RepIdentity) <= ENQ_REP_ID_SIZE);

// Behind the identity: the backup file the replica is kept beside (where
// its stale mark is written), as the start that made it found the file:
// "ENQBCK02" and the file's word. Replicas written before named the file by
// "ENQBCK01" and where it lay (the kind at the same place), or not at all.
struct RepFileAt {
  char Magic[8];         // "ENQBCK02"
  EnqBackupFileAt File;  // the file's word, or that none could stand, or that one was not used
};
static_assert(sizeof(RepFileAt) == 16);
static_assert(offsetof(RepFileAt, File) == 8 && offsetof(EnqBackupFileAt, Kind) == 0);
constexpr size_t kFileAt = kIdentityAt + sizeof(RepIdentity);
static_assert(kFileAt + sizeof(RepFileAt) <= ENQ_REP_ID_SIZE);
constexpr size_t kEarlierFileAt = 40;  // the size of the "ENQBCK01" form
static_assert(kFileAt + kEarlierFileAt <= ENQ_REP_ID_SIZE);

void putIdentity(uint8_t* id) {
  const EnqBackupFileOwner me = EnqBackupThisOwner();
  RepIdentity r{{'E', 'N', 'Q', 'S', 'Y', 'S', '0', '1'}, me.SysNr, me.Host};
  memcpy(id + kIdentityAt, &r, sizeof r);
  RepFileAt f{{'E', 'N', 'Q', 'B', 'C', 'K', '0', '2'}, EnqBackupWhere()};
  // A file without a word (it could not be written) cannot be known again.
  if (f.File.Kind == ENQ_BCK_AT_FILE && f.File.Word == 0) f.File.Kind = ENQ_BCK_AT_UNUSED;
  memset(id + kFileAt, 0, kEarlierFileAt);  // also the rest of an earlier form's field
  memcpy(id + kFileAt, &f, sizeof f);
}

// Why a replica written by an earlier version (no file named, or "ENQBCK01":
// where the file lay) cannot be taken beside the file this start found:
// null where it can, and then the file's mark decides. The file must have
// been there before this start. One without a word yet was written by the
// earlier version alone (the first start after an upgrade): taken, wherever
// it lies. One with a word was used by this version since (a rollback to
// the earlier version, which keeps the word, and the upgrade again): taken
// where the replica's own record of its file agrees with it, the device and
// inode (and the birth time where both know one) of "ENQBCK01".
const ORV_UTF16* olderReplicaRefusal(const uint8_t* id, bool where, EnqBackupFileAt now, bool before, uint32_t found) {
  if (now.Kind == ENQ_BCK_AT_NONE)
    return u"the replica was written by an earlier version, which named no backup file by its word, and no backup "
           u"file can stand at the name now";
  if (now.Kind != ENQ_BCK_AT_FILE || !before)
    return u"the replica was written by an earlier version, which named no backup file by its word, and the file "
           u"found was not there before this start";
  if (found == 0) return nullptr;  // the earlier version's file: its mark counts
  if (!where)
    return u"the replica was written by an earlier version, which named no backup file, and the file found was used "
           u"by this version since (it carries a word): which file the replica was kept beside cannot be told";
  // The "ENQBCK01" record: the kind, the birth time, the device and inode.
  struct {
    uint32_t Kind, BirthNsec;
    int64_t BirthSec;
    uint64_t Dev, Ino;
  } was;
  static_assert(sizeof was == 32);
  memcpy(&was, id + kFileAt + 8, sizeof was);
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t sec = 0;
  uint32_t nsec = 0;
  const bool birth = (was.BirthSec != 0 || was.BirthNsec != 0) && EnqPrivFileBirth(EnqBackupHdl, &sec, &nsec);
  if (was.Kind == ENQ_BCK_AT_FILE && EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size) && dev == was.Dev &&
      ino == was.Ino && (!birth || (sec == was.BirthSec && nsec == was.BirthNsec)))
    return nullptr;  // the file the earlier version kept it beside: its mark counts
  return u"the replica was written by an earlier version, which named its backup file by where it lay, and the file "
         u"found, used by this version since (it carries a word), is not the one it names (another device, inode "
         u"or birth time)";
}

// Why the old replica's stale mark cannot be read from the backup file this
// start finds: null where that file is the one the replica was kept beside
// (the same word before this start touched it, wherever it lies now), or
// where the replica was kept beside none (the file found, if any, was made
// since, and its mark says what it holds). A file that went, another in its
// place, or one that was not in use when the replica started (a process may
// have marked the file it took over or opened later) may have taken a mark
// set for the replica with it: counted as set, said once on standard error.
// A replica written before replicas named their file by its word (the
// first start after an upgrade) is taken where the file found was there
// before this start and has no word yet (written by the same earlier
// version); its mark then says whether the replica missed a change.
const ORV_UTF16* replicaFileGone(const uint8_t* id) {
  RepFileAt was;
  memcpy(&was, id + kFileAt, sizeof was);
  const bool words = memcmp(was.Magic, "ENQBCK02", 8) == 0, where = memcmp(was.Magic, "ENQBCK01", 8) == 0;
  const EnqBackupFileAt now = EnqBackupWhere();
  uint32_t found = 0;
  const bool before = EnqBackupWordFound(&found);
  const ORV_UTF16* why = nullptr;
  if ((words || where) && was.File.Kind == ENQ_BCK_AT_UNUSED)
    why = u"the backup file it was kept beside was not in use when it started";
  else if ((words || where) && was.File.Kind == ENQ_BCK_AT_NONE)
    why = nullptr;  // no file held a mark then; one found since says its own
  else if (now.Kind == ENQ_BCK_AT_UNUSED)
    why = nullptr;  // the file does not open: its mark cannot be read, counted as set
  else if (!words)
    why = olderReplicaRefusal(id, where, now, before, found);
  else if (now.Kind == ENQ_BCK_AT_NONE)
    why = u"the backup file it was kept beside is gone";
  else if (!before || found != was.File.Word)
    why = u"another backup file stands where it was kept beside one";
  if (why == nullptr) return nullptr;
  static bool told = false;
  if (!told) {
    told = true;
    fprintf(stderr,
            "Backup file %s: %s, which may have held the mark of releases the replica missed: the replica is not "
            "restored, its normal locks are lost.\n",
            EnqNameUtf8(EnqBackupFileName()).c_str(), EnqNameUtf8(why).c_str());
    fflush(stderr);
  }
  return why;
}

// Why an old replica is not this table's: null when it is.
const ORV_UTF16* foreignReplica(const uint8_t* id) {
  RepIdentity r;
  memcpy(&r, id + kIdentityAt, sizeof r);
  const EnqBackupFileOwner me = EnqBackupThisOwner();
  if (memcmp(r.Magic, "ENQSYS01", 8) != 0) return u"it names no system (written before replicas named theirs)";
  if (r.SysNr != me.SysNr) return u"it copies the table of another system number";
  if (r.Host != me.Host) return u"it copies the table of another host";
  return nullptr;
}

bool allocChangeList() {
  if (changeList == nullptr) changeList = static_cast<int32_t*>(calloc(EnqAdm->MaxEntries + 1, sizeof(int32_t)));
  if (changeList == nullptr) return false;
  changeList[0] = -1;
  return true;
}

// A field that names nothing: all zero or blank.
bool isBlankField(const ORV_UTF16* t, int n) {
  for (int i = 0; i < n; i++)
    if (t[i] != 0 && t[i] != u' ') return false;
  return true;
}

// An owner key that names nobody.
bool isEmptyKey(const ORV_UTF16* k) { return isBlankField(k, ENQ_KEY_LN); }

template <typename Fn>
bool resolve(const ORV_UTF16* entry, Fn* slot) {
  DL_FUNC f = nullptr;
  if (DlLoadFunc(libHdl, entry, nullptr, &f) != DL_OK || f == nullptr) {
    DPTRC_ERR(TrcFileEnq, cU("DynLoad of <%s> failed\n"), entry);
    return false;
  }
  *slot = reinterpret_cast<Fn>(f);
  return true;
}

}  // namespace

// ---- the take-over's word -----------------------------------------------------------------

namespace {

// The table's take-over word (journaled: EnqAdmin::BckTakeOver).
std::atomic_ref<uint32_t> takeOverWord() { return std::atomic_ref<uint32_t>(EnqAdm->BckTakeOver); }
// Whether the start left the old replica to the take-over.
bool replicaDue() { return (takeOverWord().load() & ENQ_BCK_TO_REPLICA_DUE) != 0; }
// The generation of the replica in force.
uint32_t tableGen() { return takeOverWord().load() >> ENQ_BCK_TO_GEN_SHIFT; }
// A new replica is in force: its generation (one above the last, never 0),
// which this process holds already.
void newGeneration() {
  uint32_t gen = (tableGen() + 1) & 0xFFFFu;
  if (gen == 0) gen = 1;
  uint32_t w = takeOverWord().load();
  takeOverWord().store((w & ((1u << ENQ_BCK_TO_GEN_SHIFT) - 1)) | (gen << ENQ_BCK_TO_GEN_SHIFT));
  joinedGen = gen;
}

// This process has decided or joined the replica of generation gen.
void considered(uint32_t gen) {
  repConsidered = true;
  joinedGen = gen;
}

}  // namespace

// ---- library -------------------------------------------------------------------------------

EnqRepShared* EnqRepState() {
  return EnqAdm != nullptr ? reinterpret_cast<EnqRepShared*>(EnqAdm->RepState1) : nullptr;
}

int SetEnqRepBackLinks() {
  void* links[ENQ_REP_BACKLINKS] = {
      reinterpret_cast<void*>(&orvparam_value), reinterpret_cast<void*>(&DpTrcLock),
      reinterpret_cast<void*>(&DpTrcUnlock),    reinterpret_cast<void*>(&DpTrc),
      reinterpret_cast<void*>(&DpTrcErr),       reinterpret_cast<void*>(&DpTrcLog),
      reinterpret_cast<void*>(&DpTrcLogEx),     reinterpret_cast<void*>(&DpSysLogMsg),
      reinterpret_cast<void*>(&DpSysLogMsgEx),  &TrcLevel,
      &TrcEntryLevel,                           TrcLocation,
      &TrcFileDefault,                          reinterpret_cast<void*>(&EnqRepIsActive),
      reinterpret_cast<void*>(&EnqRepDefaultCallback), nullptr,
  };
  memcpy(backLinks, links, sizeof links);
  return 0;
}

void* const* EnqRepBackLinks() { return backLinks; }

int EnqRepIsActive() {
  EnqRepShared* s = EnqRepState();
  return s != nullptr ? int(s->Active) : 0;
}

int EnqRepDefaultCallback(void*, void*, void*, void*, void*, void*, void*, void*, void** data, int32_t* status) {
  if (status != nullptr) {
    const int32_t answer[5] = {0x0BFF0000, 0, -1, -1, 0};
    memcpy(status, answer, sizeof answer);
  }
  if (data != nullptr) *data = nullptr;
  return 0;
}

int EnqRepLoadLibrary() {
  const ORV_UTF16* path = orvparam_value(cU("enque/replication_dll"));
  if (!orvparam_has_text(path)) {
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: enque/replication_dll not set\n"));
    return -1;
  }
  if (libHdl >= 0) DlUnloadLib(&libHdl);
  rep = noLibrary;
  int rc = DlLoadLib(path, &libHdl);
  if (rc != DL_OK) {
    DPTRC_ERR(TrcFileEnq, cU("Load of <%s> failed\n"), path);
    return rc;
  }
  if (SetEnqRepBackLinks() != 0) DPTRC_ERR(TrcFileEnq, cU("SetEnqRepBackLinks failed\n"));
  if (!resolve(cU("EnqRepApiInit"), &rep.ApiInit)) return -1;
  int version = 0;
  rc = rep.ApiInit(int(ENQ_REP_VERSION), &version, backLinks);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, cU("<%s> has wrong version %08x (required: %08x)\n"), path, version, int(ENQ_REP_VERSION));
    return rc;
  }
  // Entries resolved before a missing one keep the library's functions.
  if (!resolve(cU("EnqRepiAttach"), &rep.Attach) || !resolve(cU("EnqRepiAttachForInit"), &rep.AttachForInit) ||
      !resolve(cU("EnqRepiInvalidateOld"), &rep.InvalidateOld) || !resolve(cU("EnqRepiCheckOld"), &rep.CheckOld) ||
      !resolve(cU("EnqRepiGetOldRec"), &rep.GetOldRec) || !resolve(cU("EnqRepiGetNewRec"), &rep.GetNewRec) ||
      !resolve(cU("EnqRepiInitNew"), &rep.InitNew) || !resolve(cU("EnqRepiActivateNew"), &rep.ActivateNew) ||
      !resolve(cU("EnqRepiInsertLine"), &rep.InsertLine) || !resolve(cU("EnqRepiInvalidate"), &rep.Invalidate) ||
      !resolve(cU("EnqRepiStartTrans"), &rep.StartTrans) || !resolve(cU("EnqRepiEndTrans"), &rep.EndTrans))
    return -1;
  return 0;
}

// ---- lines -------------------------------------------------------------------------------

bool EnqRepMakeLine(uint32_t slot, EnqRepLine* line) {
  const EnqEntry* e = EnqEntryAt(slot);
  if (e->ArgIdx == 0) return false;
  memset(line, 0, sizeof *line);
  const EnqArgRec* a = EnqArgAt(e->ArgIdx);
  memcpy(line->Obj, e->Obj, sizeof line->Obj);
  line->Use = e->Use;
  line->UseVB = e->UseVB;
  line->BackupType = e->BackupType;
  line->Mode = e->Mode;
  memcpy(line->Name, a->Name, sizeof line->Name);
  memcpy(line->Arg, a->Arg, sizeof line->Arg);
  // The first 192 bytes of an owner record have the layout of an owner part.
  if (e->UserIdx != 0) memcpy(&line->Owner, EnqUserAt(e->UserIdx), sizeof line->Owner);
  if (e->UsVBIdx != 0) memcpy(&line->UsVB, EnqUserAt(e->UsVBIdx), sizeof line->UsVB);
  return true;
}

int EnqRepEntryToLine(uint32_t slot) {
  EnqRepLine line;
  EnqEntry* e = EnqEntryAt(slot);
  if (!EnqRepMakeLine(slot, &line)) return rep.InsertLine(int(slot), nullptr, &e->RepWord);
  return rep.InsertLine(int(slot), reinterpret_cast<const uint8_t*>(&line), &e->RepWord);
}

// ---- sending -------------------------------------------------------------------------------

namespace {

// Invalidates the replica after a failed send or attach: -1.
int invalidateReplica(EnqRepShared* s) {
  if (rep.Invalidate(int(s->Invalid)) == 0) {
    DPTRC(TrcFileEnq, 1, cU("Replication invalidated\n"));
    s->Invalid = 0;
    s->Active = 0;
  } else {
    DPTRC_ERR(TrcFileEnq, cU("Replication invalidation failed\n"));
  }
  pendingFull = true;
  return -1;
}

// Sends the slots of one transaction: the whole table, or the changed entries.
int sendLines(bool full) {
  uint32_t max = EnqAdm->MaxEntries;
  if (full) {
    for (uint32_t s = 0; s < max; s++) {
      int rc = EnqRepEntryToLine(s);
      if (rc != 0) return rc;
    }
    return 0;
  }
  for (int32_t i = 0; i < NoEntryStampIdx; i++) {
    uint32_t s = EntryStampIdx[i];
    if (s >= max) continue;
    int rc = EnqRepEntryToLine(s);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

void EnqRepBeginTrans() {
  EnqRepShared* s = EnqRepState();
  if (s == nullptr) return;
  if (replicaDue()) {
    // The old replica waits for the take-over: no process sends to one. A
    // take-over killed inside its frame left the words of the replica it
    // began (the journal put the table and this word back): they go too.
    if (s->Configured != ENQ_REP_AT_TAKEOVER) {
      DPTRC(TrcFileEnq, 1, cU("Replication: a take-over that did not end left the replica undecided\n"));
      s->Configured = ENQ_REP_AT_TAKEOVER;
      s->Active = s->Invalid = 0;
      s->TransEnd = s->TransStart = 0;
    }
    return;
  }
  if (repConsidered && tableGen() != joinedGen) {
    // Another process put a replica in force (a take-over): joined as at
    // an attach, before this frame changes anything.
    DPTRC(TrcFileEnq, 1, cU("Replication: joining the replica in force (generation %d)\n"), int(tableGen()));
    EnqRepAttach();
  }
  if (changeList == nullptr || s->Active == 0 || s->Invalid != 0) return;
  if (s->TransStart != s->TransEnd) deadTransSeen = true;
  s->TransStart = s->TransEnd + 1;
}

namespace {

// Whether the operation that ends changed an entry (or cannot tell).
bool operationChanged() { return EntryStampIdx == nullptr || EntryStampIdxOverflow || NoEntryStampIdx > 0; }

// Sends the open transaction until the library commits it, at most
// kCommitTries times: 0, or the failure code (the replica is invalidated).
int sendTransaction(EnqRepShared* s, bool full, int32_t lines) {
  for (int tries = 1;; tries++) {
    rep.StartTrans(int(s->TransStart));
    if (full) DPTRC(TrcFileEnq, 2, cU("EnqRepInsertList, doing full update (%d lines)\n"), lines);
    else DPTRC(TrcFileEnq, 2, cU("EnqRepInsertList, update %d lines\n"), lines);
    int rc = sendLines(full);
    // The library asks for the whole transaction again until it committed it.
    if (rc == 0 && rep.EndTrans(int(s->TransStart)) == 0) return 0;
    if (rc == 0 && tries < kCommitTries) continue;
    if (rc == 0) {
      DPTRC_ERR(TrcFileEnq, cU("EnqRepInsertList: transaction %d not committed after %d tries\n"), int(s->TransStart),
                tries);
      rc = -1;
    }
    s->Invalid = 1;
    invalidateReplica(s);
    EnqBackupMarkCopyStale(ENQ_BCK_REPLICA_STALE, true);
    return rc;
  }
}

}  // namespace

int EnqRepInsertList() {
  EnqReapCommands();
  EnqRepShared* s = EnqRepState();
  const bool marked = missedMarked;
  missedMarked = false;
  if (s == nullptr) return 0;
  if (changeList == nullptr || s->Invalid != 0 || s->Active == 0) {
    // The replica misses this operation's changes: the next start must not
    // restore it (a successful invalidation keeps the library from offering
    // it too).
    // (Marked before the operation's end already, except in a frame
    // without a transaction of its own.)
    if (s->Configured != 0 && s->Configured != ENQ_REP_AT_TAKEOVER && operationChanged() && !marked)
      EnqBackupMarkCopyStale(ENQ_BCK_REPLICA_STALE, true);
    return changeList != nullptr && s->Invalid != 0 ? invalidateReplica(s) : 0;
  }
  bool full = pendingFull || EntryStampIdxOverflow || EntryStampIdx == nullptr;
  if (deadTransSeen) {
    // A frame died with the mark open (seen at this frame's begin).
    full = true;
    DPTRC(TrcFileEnq, 1, cU("Recover of aborted transaction required\n"));
  }
  int32_t lines = full ? int32_t(EnqAdm->MaxEntries) : NoEntryStampIdx;
  if (lines == 0) {
    DPTRC(TrcFileEnq, 2, cU("EnqRepInsertList, update %d lines\n"), 0);
    s->TransEnd = s->TransStart;
    return 0;
  }
  // A frame that began before this process could send opened no mark.
  if (s->TransStart == s->TransEnd) s->TransStart = s->TransEnd + 1;
  if (int rc = sendTransaction(s, full, lines)) return rc;
  s->TransEnd = s->TransStart;
  pendingFull = deadTransSeen = false;
  // The replica holds the whole table again.
  if (full) EnqBackupMarkCopyStale(ENQ_BCK_REPLICA_STALE, false);
  return 0;
}

int EnqRepAttach() {
  pendingFull = true;
  EnqRepShared* s = EnqRepState();
  if (s != nullptr) considered(s->Configured != ENQ_REP_AT_TAKEOVER ? tableGen() : 0);
  if (s == nullptr || s->Configured == 0) {
    TrcEntryLevel = 1;
    DPTRC(TrcFileEnq, 1, cU("Replication is disabled\n"));
    TrcEntryLevel = 2;
    return 0;
  }
  if (s->Configured == ENQ_REP_AT_TAKEOVER) {
    // No replica is in force before the take-over: joined after it, by its
    // generation (EnqRepBeginTrans).
    DPTRC(TrcFileEnq, 1, cU("Replication waits for the take-over of the backup file\n"));
    return 0;
  }
  int rc = -1;
  if (!allocChangeList()) {
    DPTRC_ERR(TrcFileEnq, cU("EnqRepAttach: malloc failed\n"));
  } else if ((rc = EnqRepLoadLibrary()) == 0 && (rc = rep.Attach(int(EnqAdm->MaxEntries), ENQ_REP_LINE_SIZE)) == 0) {
    pendingFull = false;
    // This process holds the table semaphore (its set-up frame began before
    // the change list existed, and opened no mark): a mark found open was
    // left by a frame that died, and the replica may miss its change.
    if (s->Active != 0 && s->Invalid == 0 && s->TransStart != s->TransEnd) deadTransSeen = true;
    return 0;
  }
  // The replica misses this process's changes from now on.
  s->Invalid = 1;
  return rc;
}

int EnqRepCheckAbortedTrans() {
  DPTRC_ERR(TrcFileEnq, cU("An aborted transaction has been detected\n"));
  DPTRC_ERR(TrcFileEnq, cU("Enqueue tables may be inconsistent\n"));
  return -1;
}

// ---- restore at start -----------------------------------------------------------------------

namespace {

bool differs(const ORV_UTF16* a, const ORV_UTF16* b, size_t n) { return memcmp(a, b, n * sizeof(ORV_UTF16)) != 0; }

int countDifferences(const EnqRepLine& l, const EnqBackupRecord& r) {
  int n = 0;
  if (l.BackupType != u'B' && l.BackupType != u'N') n++;
  n += differs(l.Name, r.Name, ENQ_NAME_LN);
  n += l.Mode != r.Mode;
  n += differs(l.Arg, r.Arg, ENQ_ARG_LN);
  n += differs(l.UsVB.Key, r.UsVB, ENQ_KEY_LN);
  n += differs(l.Obj, r.Obj, ENQ_OBJ_LN);
  n += differs(l.UsVB.Client, r.Client, ENQ_CLIENT_LN);
  n += differs(l.UsVB.Uname, r.Uname, ENQ_UNAME_LN);
  n += differs(l.UsVB.Tcode, r.Tcode, ENQ_TCODE_LN);
  return n;
}

// ---- permanence: the backup file against an old replica or server table ----------------

// "NAME ARG MODE UPDATEOWNER" of a lock of an update owner.
std::string permKey(const ORV_UTF16* name, const ORV_UTF16* arg, ORV_UTF16 mode, const ORV_UTF16* usvb) {
  std::string k;
  auto add = [&k](const ORV_UTF16* t, int n) {
    k.append(reinterpret_cast<const char*>(t), size_t(n) * sizeof(ORV_UTF16));
    k += '|';
  };
  add(name, ENQ_NAME_LN);
  add(arg, ENQ_ARG_LN);
  add(&mode, 1);
  add(usvb, ENQ_KEY_LN);
  return k;
}

// The permanent locks of the backup file. The file is written inside each
// operation and a replica or server table after it, so where the file held
// records before this start it knows which locks are permanent; a file that
// held none (missing: a start in another folder or on another host), one
// that is not written (enque/backup_disabled) or not open knows nothing.
struct FilePermanent {
  bool known = false;
  std::map<std::string, EnqBackupRecord> locks;
  std::vector<std::string> order;  // the keys of `locks` in the order of the file
};

FilePermanent readFilePermanent() {
  FilePermanent f;
  if (EnqBackupHdl == 0 || EnqPrivFileWasCreated(EnqBackupHdl) || EnqAdm->BackupDisabled == 1) return f;
  if (EnqBackupFileSeek(0) != 0) return f;
  f.known = true;
  EnqBackupRecord rec;
  while (EnqBackupFileRead(&rec) == 0) {
    if (rec.Kind != u'B' || rec.UsVB[0] == 0) continue;
    std::string k = permKey(rec.Name, rec.Arg, rec.Mode, rec.UsVB);
    if (f.locks.emplace(k, rec).second) f.order.push_back(k);
  }
  return f;
}

// After the locks of an old replica or server table were set: every lock
// keeps the permanence the file gives it, and a permanent lock of the file
// that the old copy lacks (a change it never got) is set from its record, in
// the order of the file. A lock of the old copy that collides with such a
// record's lock is removed: the file is written inside each operation, the
// copy after it. A record whose lock collides with one the file stands for
// already is dropped (two records of a damaged file). Each reconciled or
// dropped lock gets a trace line.
// An update owner whose locks all turned normal keeps no permanent mark:
// the mark says that the owner's permanent-lock operation is done, and with
// it standing, the owner's next 'P' would write nothing into the file.
void clearPermOfOwnersWithoutPermanentLocks(const ORV_UTF16* name) {
  std::set<uint32_t> permanent;
  uint32_t steps = 0;
  for (uint32_t s = EnqAdm->EntryFirstUsed; s != 0 && steps < EnqAdm->MaxEntries; steps++) {
    const EnqEntry* e = EnqEntryAt(s);
    if (e->UsVBIdx != 0 && (e->BackupType == u'B' || e->BackupType == u'N')) permanent.insert(e->UsVBIdx);
    s = e->NextUsed;
  }
  steps = 0;
  for (uint32_t u = EnqAdm->UserFirstUsed, next = 0; u != 0 && steps < EnqAdm->MaxUsers; u = next, steps++) {
    EnqUserRec* rec = EnqUserAt(u);
    next = rec->NextUsed;
    if (rec->Perm == 0 || permanent.count(u) != 0) continue;
    rec->Perm = 0;
    if (EnqAdm->ActUsVB > 0) EnqAdm->ActUsVB -= 1;
    DPTRC(TrcFileEnq, 1, cU("%s: owner %.*s keeps no permanent lock: not permanent\n"), name, int(ENQ_KEY_LN), rec->Owner);
  }
}

// `written` holds the locks whose record the copy saw written ('B'): where
// the file lacks such a lock of an update owner alone, its release reached
// the file and not the copy, and the lock goes.
// A copy's permanent locks that the file lacks were taken as released: said
// on standard error with their count, as a file put back from an older copy
// drops so the locks made permanent after the copy was taken.
void sayReleasedByTheFile(const ORV_UTF16* name, int n) {
  const char* copy = EnqRepHooksActive() ? "the old replication table" : "the replica";
  fprintf(stderr,
          "Backup file %s lacks %d permanent lock%s that %s holds as written: taken as released and removed (a "
          "release reaches the file before %s). Where the file was put back from an older copy, these are locks "
          "made permanent after the copy was taken, and they are lost (the trace names them: \"%s: lock ... "
          "reconciled with the backup file: released, removed\").\n",
          EnqNameUtf8(EnqBackupFileName()).c_str(), n, n == 1 ? "" : "s", copy, copy, EnqNameUtf8(name).c_str());
  fflush(stderr);
}

void reconcileWithFile(const ORV_UTF16* name, const FilePermanent& f, const std::set<std::string>& written) {
  if (!f.known) return;
  std::set<std::string> seen;
  int releasedHere = 0;
  uint32_t steps = 0;
  for (uint32_t s = EnqAdm->EntryFirstUsed; s != 0 && steps < EnqAdm->MaxEntries; steps++) {
    const uint32_t slot = s;
    EnqEntry* e = EnqEntryAt(s);
    s = e->NextUsed;
    if (e->ArgIdx == 0 || e->UsVBIdx == 0) continue;
    const EnqArgRec* a = EnqArgAt(e->ArgIdx);
    std::string k = permKey(a->Name, a->Arg, e->Mode, EnqUserAt(e->UsVBIdx)->Owner);
    bool inFile = f.locks.count(k) != 0, perm = e->BackupType == u'B' || e->BackupType == u'N';
    if (inFile) seen.insert(k);
    if (inFile == perm) continue;
    const bool released = !inFile && e->UserIdx == 0 && written.count(k) != 0;
    DPTRC(TrcFileEnq, 1, cU("%s: lock %.*s %.*s reconciled with the backup file: %s\n"), name,
          EnqFieldTextLen(a->Name, ENQ_NAME_LN), a->Name, EnqFieldTextLen(a->Arg, ENQ_ARG_LN), a->Arg,
          inFile ? cU("permanent") : released ? cU("released, removed") : cU("not permanent"));
    e->BackupType = inFile ? u'N' : 0;
    if (released) {
      LstRemove(slot);
      releasedHere++;
    }
  }
  if (releasedHere != 0) sayReleasedByTheFile(name, releasedHere);
  clearPermOfOwnersWithoutPermanentLocks(name);
  for (const std::string& k : f.order) {
    if (seen.count(k) != 0) continue;
    const EnqBackupRecord& rec = f.locks.at(k);
    EnqOneLock l{rec.Mode, rec.Name, rec.Arg, nullptr, rec.UsVB, rec.Obj, rec.Client, rec.Uname, rec.Tcode, nullptr};
    uint32_t slot = 0;
    int rc = EnqSetFileLock(name, l, &slot);
    if (rc == ENQ_FAIL) continue;
    DPTRC(TrcFileEnq, 1, cU("%s: lock %.*s %.*s reconciled with the backup file: permanent, set from its record (rc=%d)\n"),
          name, EnqFieldTextLen(rec.Name, ENQ_NAME_LN), rec.Name, EnqFieldTextLen(rec.Arg, ENQ_ARG_LN), rec.Arg, rc);
  }
}

// Why a line cannot stand for a lock that a release could remove: null when
// it can. Each owner part needs its key and a use count, a count without its
// key or above 2^31 - 1 is damage, and a lock needs one owner at least and a
// granule name (no request names a blank one: such a lock could never be
// released).
const char* implausibleLine(const EnqRepLine& l) {
  const bool owner = !isEmptyKey(l.Owner.Key), usvb = !isEmptyKey(l.UsVB.Key);
  if (isBlankField(l.Name, ENQ_NAME_LN)) return "the granule name is blank";
  if (l.Use == 0 && l.UseVB == 0) return "both use counts are 0";
  if (l.Use > uint32_t(INT32_MAX) || l.UseVB > uint32_t(INT32_MAX)) return "a use count is out of range";
  if (owner != (l.Use != 0)) return "the owner's key and use count disagree";
  if (usvb != (l.UseVB != 0)) return "the update owner's key and use count disagree";
  return nullptr;
}

// Sets the lock of one line: 0, or the set operation's code; 2 (ENQ_FAIL)
// for a line whose lock collides with one of another owner set before, which
// stays (the line is dropped with an error line), and for a damaged line
// (dropped with an error line naming the damage).
int setLine(int32_t lineNr, const EnqRepLine& l) {
  if (const char* why = implausibleLine(l)) {
    DPTRC_ERRA(TrcFileEnq, "EnqRepRestore: line %d dropped: %s", int(lineNr), why);
    return ENQ_FAIL;
  }
  bool owner = !isEmptyKey(l.Owner.Key), usvb = !isEmptyKey(l.UsVB.Key);
  const EnqRepOwnerPart& who = owner ? l.Owner : l.UsVB;
  EnqOneLock lock{l.Mode,   l.Name,     l.Arg,     owner ? l.Owner.Key : nullptr, usvb ? l.UsVB.Key : nullptr,
                  l.Obj,    who.Client, who.Uname, who.Tcode,                     nullptr};
  uint32_t slot = 0;
  int rc = EnqSetOneLock(lock, &slot);
  if (rc == ENQ_FAIL) EnqTraceRestoreDrop(cU("EnqRepRestore"), lock, slot);
  if (rc != 0) return rc;
  EnqEntry* e = EnqEntryAt(slot);
  if (l.BackupType == u'B' || l.BackupType == u'N') e->BackupType = u'N';
  e->Use = l.Use;
  e->UseVB = l.UseVB;
  return 0;
}

// Removes every lock of the table: a restore from the replica that failed
// part-way leaves nothing behind for the restore from the backup file.
void removeAllLocks() {
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && steps < EnqAdm->MaxEntries; steps++) {
    uint32_t next = EnqEntryAt(e)->NextUsed;
    EnqEntryAt(e)->BackupType = 0;  // its record in the backup file stays
    LstRemove(e);
    e = next;
  }
  DPTRC(TrcFileEnq, 1, cU("EnqRepRestore: restored locks removed again\n"));
}

// The restore mode of enque/disable_replication: 0 enabled, 1 disabled and the
// old replica removed, 2 disabled.
int restoreMode() {
  if (EnqAdm->Replicated == 1) return 0;
  const ORV_UTF16* v = orvparam_value(cU("enque/disable_replication"));
  if (v == nullptr) return 2;
  DPTRC(TrcFileEnq, 1, cU("Enqueue Info: enque/disable_replication = %s\n"), v);
  int mode = orvparam_lead_digit(v);
  return mode == 1 || mode == 2 ? mode : 0;
}

// Runs enque/replication_failed_cmd through the command processor and waits
// for its end, once the installation released the table semaphore (the
// command may use the table itself), with /dev/null as its input. The
// installing process waits for it: a command that runs past the wait limit
// is ended with its process group, and the installation goes on.
void runFailedCommand() {
  const ORV_UTF16* cmd = orvparam_value(cU("enque/replication_failed_cmd"));
  if (!orvparam_has_text(cmd)) {
    DPTRC(TrcFileEnq, 2, cU("enque/replication_failed_cmd not set\n"));
    return;
  }
  DPTRC(TrcFileEnq, 2, cU("spawning %s\n"), cmd);
  int status = 0;
  int rc = EnqRunCommandBounded("replication_failed_cmd", cmd, &status);
  // Not started: the command processor's answer for that (-1).
  int result = rc == 0 || rc == 1 ? status : -1;
  if (result != 0) DPTRC_ERR(TrcFileEnq, cU("system(replication_failed_cmd) returns %08X (%d)\n"), result, result);
}

// Whether the old replica (its id) may be restored: it copies this system's
// table on this host, and the backup file does not mark it stale. Else an
// error line says why.
bool oldReplicaUsable(const uint8_t* oldId) {
  const ORV_UTF16* why = foreignReplica(oldId);
  if (why == nullptr) why = replicaFileGone(oldId);
  if (why == nullptr && EnqBackupCopyStale(ENQ_BCK_REPLICA_STALE))
    why = u"it missed changes (marked in the backup file)";
  if (why == nullptr) return true;
  DPTRC_ERR(TrcFileEnq, cU("LstRestore: old replica not restored: %s\n"), why);
  return false;
}

// Whether the backup file says a whole replica should be there: the file
// was there before this start (it carries the words a table writes) and
// does not mark the replica stale. Every table that ends a start without a
// replica in force, or whose replica misses a change, marks it.
bool replicaExpected() {
  uint32_t found = 0;
  return EnqBackupHdl != 0 && EnqBackupWordFound(&found) && !EnqBackupCopyStale(ENQ_BCK_REPLICA_STALE);
}

// The replica the backup file counts as whole is not restored (`why`): said
// once a process on standard error, as the other losses of normal locks are.
void sayReplicaLost(const char* why) {
  DPTRC_ERRA(TrcFileEnq, "LstRestore: old replica not restored: %s", why);
  static bool told = false;
  if (told) return;
  told = true;
  fprintf(stderr,
          "Backup file %s counts the replica as whole, but %s: the replica is not restored, its normal locks are "
          "lost (the permanent locks come from the backup file).\n",
          EnqNameUtf8(EnqBackupFileName()).c_str(), why);
  fflush(stderr);
}

// Opens a new replica and sends the whole table: configured cleared on failure.
void startNewReplica(EnqRepShared* s) {
  if (rep.InitNew(int(EnqAdm->MaxEntries), replicaId) != 0) {
    s->Configured = 0;
    return;
  }
  if (!allocChangeList()) {
    DPTRC_ERR(TrcFileEnq, cU("LstRestore: malloc failed\n"));
    s->Configured = 0;
    return;
  }
  // Sent before the replica is in force: the active word lets the send through.
  s->Active = 1;
  pendingFull = true;
  if (EnqRepInsertList() == 0 && rep.ActivateNew() == 0) return;
  s->Active = 0;
  s->Configured = 0;
}

}  // namespace

int EnqRepRestore(int32_t n) {
  const FilePermanent known = readFilePermanent();
  EnqBackupRecord rec;
  bool file = EnqBackupHdl != 0 && EnqBackupFileSeek(0) == 0 && EnqBackupFileRead(&rec) == 0;
  int inserted = 0, failed = 0, dropped = 0, result = 0;
  EnqRepLine line;
  std::set<std::string> written;  // the locks whose record the replica saw written
  for (int32_t k = 0; k < n; k++) {
    int rc = rep.GetOldRec(k, reinterpret_cast<uint8_t*>(&line));
    if (rc < 0) {
      DPTRC_ERR(TrcFileEnq, cU("EnqRepiGetOldRec reports %d\n"), rc);
      return -1;
    }
    if (file) {
      if (rec.Kind == u'B' && rc == 0) {
        int d = countDifferences(line, rec);
        if (d != 0) DPTRC(TrcFileEnq, 1, cU("EnqRepRestore found %d differences in record %d\n"), d, k);
      }
      file = EnqBackupFileRead(&rec) == 0;
    }
    if (rc != 0) continue;
    rc = setLine(k, line);
    if (rc == 0 && line.BackupType == u'B' && !isEmptyKey(line.UsVB.Key))
      written.insert(permKey(line.Name, line.Arg, line.Mode, line.UsVB.Key));
    if (rc == ENQ_FAIL) {
      dropped++;
    } else if (rc != 0) {
      DPTRC(TrcFileEnq, 1, cU("EqSet() rc = %d\n"), rc);
      failed++;
      result = -1;
    } else {
      inserted++;
    }
  }
  DPTRC(TrcFileEnq, 1, cU("EnqRepRestore: %d lines inserted, %d lines failed\n"), inserted, failed);
  if (dropped != 0) DPTRC(TrcFileEnq, 1, cU("EnqRepRestore: %d lines dropped\n"), dropped);
  int extra = 0;
  for (; file; file = EnqBackupFileRead(&rec) == 0)
    if (rec.Kind == u'B') extra++;
  if (extra != 0) DPTRC(TrcFileEnq, 1, cU("EnqRepRestore found %d extra records in backup file\n"), extra);
  if (result == 0) reconcileWithFile(cU("EnqRepRestore"), known, written);
  return result;
}

namespace {

// The restore at start (or at the take-over of a held file) in mode `mode`.
void restoreTable(int mode) {
  EnqRepShared* s = EnqRepState();
  // Decided here; inside a take-over's frame the journal puts the mark
  // back should the frame not end.
  takeOverWord().fetch_and(~uint32_t(ENQ_BCK_TO_REPLICA_DUE));
  considered(tableGen());
  s->Configured = s->Active = s->Invalid = 0;
  s->TransEnd = s->TransStart = 0;
  pendingFull = true;
  memset(replicaId, 0, sizeof replicaId);
  memcpy(replicaId, &EnqAdm->TabEnqId, 16);
  static_assert(offsetof(EnqAdmin, TabReqOrd) == offsetof(EnqAdmin, TabEnqId) + 8);
  if (mode == 1) {
    s->Configured = s->Invalid = 1;
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: replication disabled\n"));
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: remove replication\n"));
  } else if (mode == 2) {
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: replication disabled\n"));
  } else {
    s->Configured = 1;
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: replication enabled\n"));
  }
  if (s->Configured != 0 && (EnqRepLoadLibrary() != 0 || rep.AttachForInit(ENQ_REP_LINE_SIZE) != 0))
    s->Configured = s->Invalid = 0;
  if (s->Invalid != 0) {
    rep.InvalidateOld(int(s->Invalid));
    s->Configured = s->Invalid = 0;
  }
  bool restored = false;
  putIdentity(replicaId);
  if (s->Configured != 0) {
    int lines = 0;
    uint8_t oldId[ENQ_REP_ID_SIZE];
    const int found = rep.CheckOld(&lines, oldId);
    if (found == 0 && oldReplicaUsable(oldId)) {
      if (EnqRepRestore(lines) == 0) {
        restored = true;
        memcpy(replicaId, oldId, sizeof replicaId);
        memcpy(replicaId, &EnqAdm->TabEnqId, 16);
        putIdentity(replicaId);
      } else {
        removeAllLocks();
        sayReplicaLost("the replication library could not deliver it whole (the trace says why)");
      }
    } else if (found != 0 && replicaExpected()) {
      sayReplicaLost("the replication library finds none (it is missing, or cannot be read)");
    }
    startNewReplica(s);
    // In force: every other process of the table joins it at its next frame.
    if (s->Active != 0) newGeneration();
  }
  // A table that sends nothing to the library (a server's table goes to its
  // hooks) leaves any replica behind it: no later start may restore it.
  if ((s->Active == 0 || EnqAdm->Replicated == 1) && !EnqBackupMarkCopyStale(ENQ_BCK_REPLICA_STALE, true) &&
      mode == 0 && EnqAdm->Replicated != 1 && s->Active == 0) {
    // Replication is configured and the mark is not set: every operation
    // sets it before it is answered (or is taken back), as the replica
    // receives none of them; a release that finds nothing too, as the
    // replica's locks are not in this table.
    s->Configured = ENQ_REP_MARK_OWED;
    DPTRC_ERR(TrcFileEnq, cU("LstRestore: the replica is not marked stale: each operation marks it first\n"));
  }
  if (restored) {
    LstResetFile();
    return;
  }
  if (mode == 0 && EnqAdm->Replicated != 1) DPTRC(TrcFileEnq, 1, cU("LstRestore: no old replication configured\n"));
  failedCommandDue = true;
  LstRestoreFromFile();
  LstResetFile();
}

}  // namespace

void LstRestore() {
  if (EnqAdm == nullptr) return;
  const int mode = restoreMode();
  EnqRepShared* s = EnqRepState();
  if (mode == 0 && EnqAdm->Replicated != 1 && EnqBackupHoldInForce()) {
    // Refused its backup file (another process holds it): the file's mark
    // and word cannot be read, so nothing can tell whether the old replica
    // missed a change. It is left as it is, no new replica replaces it, and
    // the take-over decides it beside the file, as a start would.
    // The decision waits in the take-over's word, which the journal of
    // the take-over's frame keeps: a take-over killed inside it leaves the
    // replica to the next one.
    takeOverWord().fetch_or(ENQ_BCK_TO_REPLICA_DUE);
    considered(0);
    s->Configured = ENQ_REP_AT_TAKEOVER;
    s->Active = s->Invalid = 0;
    s->TransEnd = s->TransStart = 0;
    pendingFull = true;
    DPTRC(TrcFileEnq, 1, cU("LstRestore: the backup file is held elsewhere: the old replica is decided at its take-over\n"));
    return;
  }
  restoreTable(mode);
}

void EnqRepRestoreAtTakeOver() {
  if (EnqAdm != nullptr && EnqRepState() != nullptr && replicaDue()) {
    restoreTable(restoreMode());
    return;
  }
  LstRestoreFromFile();
  LstResetFile();
}

void EnqRepAfterInstall() {
  if (!failedCommandDue) return;
  failedCommandDue = false;
  runFailedCommand();
}

// ---- server hooks ----------------------------------------------------------------------------

namespace {

struct ServerHooks {
  EnqRepAttachOldHook attachOld;
  EnqRepGetOldLineHook getOldLine;
  EnqRepDestroyOldHook destroyOld;
  EnqRepInitNewHook initNew;
  EnqRepLinesHook replicate;
  EnqRepLinesHook stateTransfer;
};
ServerHooks hooks{};
bool hooksActive = false;
// The server's new table is empty: the next announcement carries every slot
// (the restored lines keep their old stamps and are not in the index).
bool announceAll = false;
// The second list of the server mode (kept beside the change list).
int32_t* secondList = nullptr;
// An announcement failed and no announcement of every slot has been taken
// since: the server's table misses changes.
bool serverMissed = false;

// Hands the prepared lines to a hook: its result (the pending count is 0 after).
int callLinesHook(const ORV_UTF16* name, EnqRepLinesHook hook) {
  const uint32_t* st = EnqAdm->EnqStamp;
  DPTRC(TrcFileEnq, 2, cU("%s: call replication hook with stamp %d/%d/%d for %d lines\n"), name, int(st[0]), int(st[1]),
        int(st[2]), EnqRepPendingLines);
  int rc = hook(EnqRepPendingLines, st);
  if (rc != 0) DPTRC(TrcFileEnq, 1, cU("%s: failed to call the replication hook function with rc=%d\n"), name, rc);
  EnqRepPendingLines = 0;
  return rc;
}

// Whether the line is all zero (an empty line of the old table).
bool isZeroLine(const uint8_t* line) {
  for (uint32_t i = 0; i < ENQ_ST_LINE_SIZE; i++)
    if (line[i] != 0) return false;
  return true;
}

void destroyOldTable(const ORV_UTF16* name) {
  int rc = hooks.destroyOld();
  if (rc != 0)
    DPTRC_ERR(TrcFileEnq, cU("%s: failed to destroy the old replication table (rc=%d),\n    nevertheless I return without "
                             "an error as I got the complete replication contents\n"),
              name, rc);
}

// The server's table misses changes: marked in the backup file, and the next
// announcement carries every slot.
void serverCopyMissed() {
  EnqBackupMarkCopyStale(ENQ_BCK_SERVER_STALE, true);
  announceAll = true;
  serverMissed = true;
}

}  // namespace

int EnqSetEnserverHooks(EnqRepAttachOldHook attachOld, EnqRepGetOldLineHook getOldLine,
                        EnqRepDestroyOldHook destroyOld, EnqRepInitNewHook initNew, EnqRepLinesHook replicate,
                        EnqRepLinesHook stateTransfer, EnqRepPrepareFn* prepare, EnqRepGetEntryFn* getEntry) {
  if (attachOld == nullptr || getOldLine == nullptr || destroyOld == nullptr || initNew == nullptr ||
      replicate == nullptr || stateTransfer == nullptr || prepare == nullptr || getEntry == nullptr) {
    DPTRC_ERR(TrcFileEnq, cU("EnqSetEnserverHooks: a hook is missing, none registered\n"));
    return ENQ_ERROR;
  }
  hooks = ServerHooks{attachOld, getOldLine, destroyOld, initNew, replicate, stateTransfer};
  *prepare = &PrepareEntriesForReplication;
  *getEntry = &EnqGetEntryForStateTransfer;
  EnqSetEnserver();  // traces "EnqSetEnserver"
  hooksActive = true;
  return 0;
}

bool EnqRepHooksActive() { return hooksActive; }

namespace {

// An operation answers 8 because the replica's stale mark cannot be set:
// said once a process on standard error, with why and the ways out (the
// trace has a line at every operation).
void sayMarkRefused(bool owed) {
  static bool told = false;
  if (told) return;
  told = true;
  const std::string file = EnqNameUtf8(EnqBackupFileName());
  const char* missed = owed ? "the table's start could not use the replication library (enque/replication_dll): "
                              "the old replica holds locks this table lacks, and a release answered 0 of one would "
                              "come back with it at the next start"
                            : "this process cannot send its changes to the replica (its replication library did not "
                              "load, or the replica is invalid): the replica would miss them";
  const char* where = EnqBackupFileAbsent() ? "no backup file can stand at the name (its folder is missing)"
                      : EnqBackupHdl == 0   ? "the backup file does not open (the trace says why)"
                                            : "the backup file cannot be written (the trace says why)";
  fprintf(stderr,
          "Lock table of system %d: every operation that changes the table%s answers 8. Replication is configured "
          "and %s, unless backup file %s marks the replica stale; but %s. To get out: make the replication library "
          "load for every process of the system, give the table a backup file that opens (enque/backup_file), or "
          "switch replication off (enque/disable_replication = 2), and restart every process of the system.\n",
          int(EnqBackupThisOwner().SysNr), owed ? " or releases locks" : "", missed, file.c_str(), where);
  fflush(stderr);
}

// The replica may miss the running operation (its process cannot send, or the
// start owes the mark): the mark is set before the operation is answered.
// Apart from the lock pair's road, which ends in EnqRepMarkMissedCopies.
[[gnu::noinline]] bool markMissedReplica(EnqRepShared* s) {
  // A start that could not mark the replica left out its locks: a release
  // answered 0 of one of them would come back with the replica at a later
  // start, although the release changed nothing here.
  const bool owed = s->Configured == ENQ_REP_MARK_OWED;
  if (!operationChanged() && !(owed && EnqFrameReleasing())) return true;
  if (changeList != nullptr && s->Active != 0 && s->Invalid == 0) return true;
  missedMarked = EnqBackupMarkCopyStale(ENQ_BCK_REPLICA_STALE, true);
  if (missedMarked && owed) s->Configured = 1;  // the start's loss is marked now
  if (!missedMarked) sayMarkRefused(owed);
  return missedMarked;
}

}  // namespace

bool EnqRepMarkMissedCopies() {
  missedMarked = false;
  EnqRepShared* s = EnqRepState();
  if (s == nullptr) return true;
  if (EnqAdm->Replicated == 1) {
    // The server's table: its announcement follows the operation; where it
    // cannot carry the operation's changes (the table is invalid or receives
    // nothing), or an earlier one failed and no whole one went since, the
    // mark must stand first.
    if (!hooksActive || (!operationChanged() && !announceAll)) return true;
    if (changeList != nullptr && s->Active != 0 && s->Invalid == 0 && !serverMissed) return true;
    return EnqBackupMarkCopyStale(ENQ_BCK_SERVER_STALE, true);
  }
  // The replica: the send follows the operation unless this process cannot
  // send (no library), or the replica is invalid or receives nothing. A
  // table whose start left the old replica to the take-over changes none of
  // its locks until then (each such operation answers 8 during the hold),
  // and the take-over restores that replica as a start would.
  if (s->Configured == 0 || s->Configured == ENQ_REP_AT_TAKEOVER) return true;
  if (s->Configured == 1 && changeList != nullptr && s->Active != 0 && s->Invalid == 0) return true;
  return markMissedReplica(s);
}

int EnqRepReplicate() {
  EnqReapCommands();
  EnqRepShared* s = EnqRepState();
  // The state transfer of this operation has handed on its lines already.
  bool prepared = EnqPreparedForStateTransfer;
  EnqPreparedForStateTransfer = false;
  if (!hooksActive || changeList == nullptr || prepared || s == nullptr || s->Active == 0) return 0;
  if (NoEntryStampIdx == 0 && !EntryStampIdxOverflow && !announceAll) return 0;
  if (s->Invalid != 0) {
    EnqBackupMarkCopyStale(ENQ_BCK_SERVER_STALE, true);
    EnqRepPendingLines = int32_t(EnqAdm->MaxEntries);
    return -1;
  }
  const bool all = EntryStampIdxOverflow || announceAll;
  if (all) {
    // More changes than the index holds, or a new table: every slot. The
    // locks restored from the old replication table keep their stamps, older
    // than the new table's initial stamp once a second has passed since
    // they were set: the zero stamp selects them too (and, as the initial
    // stamp did, every free slot).
    static const uint32_t kBeforeEverything[3] = {0, 0, 0};
    PrepareEntriesForStatetransfer(kBeforeEverything);
    EnqPreparedForStateTransfer = false;
    announceAll = false;
  } else {
    PrepareEntriesForReplication();
  }
  // A failing hook leaves the announcements on; the next carries every slot,
  // and until one such has gone the server's table is marked stale in the
  // backup file (a start from it takes what the file holds).
  int rc = callLinesHook(cU("EnqRepReplicate"), hooks.replicate);
  if (rc != 0) {
    serverCopyMissed();
  } else if (all) {
    EnqBackupMarkCopyStale(ENQ_BCK_SERVER_STALE, false);
    serverMissed = false;
  }
  return rc;
}

int EnqRepStateTransfer() {
  EnqRepShared* s = EnqRepState();
  if (!hooksActive || changeList == nullptr || s == nullptr) {
    EnqRepPendingLines = 0;
    return 0;
  }
  if (s->Invalid != 0) {
    EnqRepPendingLines = int32_t(EnqAdm->MaxEntries);
    return -1;
  }
  if (s->Active == 0) return 0;
  return callLinesHook(cU("EnqRepStateTransfer"), hooks.stateTransfer);
}

int EnqRepInitializeNewTable() {
  const ORV_UTF16* name = cU("EnqRepInitializeNewTable");
  if (!hooksActive || EnqAdm == nullptr) return 0;
  uint8_t id[16];
  memcpy(id, reinterpret_cast<const uint8_t*>(EnqAdm) + offsetof(EnqAdmin, TabEnqId), sizeof id);
  int rc = hooks.initNew(int32_t(EnqAdm->MaxEntries), int32_t(ENQ_ST_LINE_SIZE), id, 90, 0x12342345, "Dummy", 6);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, cU("%s: failed to initialize the new replication table: rc=%d; disable replication\n"), name,
              rc);
    EnqRepState()->Active = 0;
  }
  return rc;
}

int EnqRepAttachOldTable() {
  const ORV_UTF16* name = cU("EnqRepAttachOldTable");
  if (!hooksActive || EnqAdm == nullptr) return 0;
  int32_t descSize = 0, lines = 0;
  const uint8_t* desc = nullptr;
  uint8_t oldId[16] = {};
  int rc = hooks.attachOld(&descSize, &desc, &lines, oldId);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, cU("%s: failed to get information on old replication table: rc=%d\n"), name, rc);
    return rc;
  }
  DPTRC(TrcFileEnq, 2, cU("%s: repl. table attached: %d bytes of description data\n"), name, descSize);
  if (TrcLevel >= 2 && desc != nullptr && descSize > 0)
    DpTrcMemDump(TrcFileEnq, cU("repl table description data"), desc, descSize, 0);
  if (EnqBackupCopyStale(ENQ_BCK_SERVER_STALE)) {
    // The old table missed changes answered since (a failed announcement):
    // the table keeps what the backup file holds.
    DPTRC_ERR(TrcFileEnq, cU("%s: the old replication table missed changes (marked in backup file %s): only the backup "
                             "file's locks are restored\n"),
              name, EnqBackupFileName());
    memcpy(reinterpret_cast<uint8_t*>(EnqAdm) + offsetof(EnqAdmin, TabEnqId), oldId, sizeof oldId);
    destroyOldTable(name);
    return 0;
  }
  // The table holds the backup file's locks now: what the file knows of
  // permanence is kept aside, then every lock goes (its record stays in the
  // file until the rewrite below) and the old table's lines come back.
  const FilePermanent known = readFilePermanent();
  std::set<std::string> written;  // the locks whose record the old table saw written
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && steps < EnqAdm->MaxEntries; steps++) {
    uint32_t next = EnqEntryAt(e)->NextUsed;
    EnqEntryAt(e)->BackupType = 0;
    LstRemove(e);
    e = next;
  }
  memcpy(reinterpret_cast<uint8_t*>(EnqAdm) + offsetof(EnqAdmin, TabEnqId), oldId, sizeof oldId);
  int inserted = 0, failed = 0, dropped = 0, result = 0;
  for (int32_t k = 1; k < lines; k++) {
    uint32_t stamp[3] = {0, 0, 0};
    const uint8_t* line = nullptr;
    rc = hooks.getOldLine(k, stamp, &line);
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, cU("%s: failed to get line %d of old replica: rc=%d\n"), name, k, rc);
      failed++;
      continue;
    }
    if (line == nullptr || isZeroLine(line)) continue;
    EnqStateLine l;
    memcpy(&l, line, sizeof l);
    // The checksum is of the line as the hook gave it: the hook's stamp goes
    // in either way, and only a line that passed gets its checksum made anew,
    // so that the restore reports a damaged one (and restores it all the same).
    const bool intact = EnqStateLineChecksum(&l) == l.Checksum;
    memcpy(l.Stamp, stamp, sizeof l.Stamp);
    if (intact) l.Checksum = EnqStateLineChecksum(&l);
    else if (EnqStateLineChecksum(&l) == l.Checksum) l.Checksum ^= 1u;
    rc = EnqRestoreStateLine(name, k, int32_t(sizeof l), &l);
    if (rc == ENQ_FAIL) {
      dropped++;
      continue;
    }
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, cU("%s: EqSet() rc = %d\n"), name, rc);
      failed++;
      result = -1;
      continue;
    }
    if (l.BackupType == u'B' && l.UseVB != 0) written.insert(permKey(l.Name, l.Arg, l.Mode, l.UsVB));
    inserted++;
  }
  DPTRC(TrcFileEnq, 2, cU("%s: %d lines inserted, %d failed\n"), name, inserted, failed);
  if (dropped != 0) DPTRC(TrcFileEnq, 1, cU("%s: %d lines dropped\n"), name, dropped);
  reconcileWithFile(name, known, written);
  // The restored permanent locks go to the file at once, not only at shutdown.
  LstResetFile();
  destroyOldTable(name);
  return result;
}

int EnqRepRestoreFromReplica() {
  const ORV_UTF16* name = cU("EnqRepRestoreFromReplica");
  EnqRepShared* s = EnqRepState();
  // Without hooks the server replicates like any process: what LstRestore
  // set up stays.
  if (!hooksActive || s == nullptr) return 0;
  s->Configured = 1;
  s->Active = s->Invalid = 0;
  s->TransEnd = s->TransStart = 0;
  EnqRepPendingLines = int32_t(EnqAdm->MaxEntries);
  int rc = EnqRepAttachOldTable();
  if (rc != 0) DPTRC(TrcFileEnq, 1, cU("%s: failed to attach to old replication table: rc=%d\n"), name, rc);
  DPTRC(TrcFileEnq, 2, cU("%s: initialize new replication\n"), name);
  rc = EnqRepInitializeNewTable();
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, cU("%s: failed to initialize new replcation: rc=%d\n"), name, rc);
    s->Active = s->Configured = 0;
    serverCopyMissed();  // the new table receives nothing
    return -1;
  }
  if (!allocChangeList()) {
    DPTRC_ERR(TrcFileEnq, cU("%s: malloc(1) failed\n"), name);
    s->Configured = 0;
    serverCopyMissed();  // the new table receives nothing
    return -1;
  }
  if (secondList == nullptr) secondList = static_cast<int32_t*>(calloc(EnqAdm->MaxEntries + 1, sizeof(int32_t)));
  if (secondList == nullptr) {
    DPTRC_ERR(TrcFileEnq, cU("%s: malloc(2) failed\n"), name);
    s->Configured = 0;
    serverCopyMissed();  // the new table receives nothing
    return -1;
  }
  s->Active = 1;
  announceAll = true;
  return 0;
}

void EnqRepTestReset() {
  if (libHdl >= 0) DlUnloadLib(&libHdl);
  rep = noLibrary;
  free(changeList);
  changeList = nullptr;
  free(secondList);
  secondList = nullptr;
  pendingFull = true;
  deadTransSeen = missedMarked = false;
  joinedGen = 0;
  repConsidered = false;
  hooks = ServerHooks{};
  hooksActive = false;
  announceAll = false;
  serverMissed = false;
}
