// The enqueue-id consistency check (see enqid.h).
//
// Map: flags and seams; object creation and lock; the check after a lock
// answer; the authoritative check; reset handler and hooks; printers and
// test operations. The table-side operations on the identity and the request
// order are the vocabulary's (src/enqdef/reqord.cpp): the lock table runs them.
#include "enqdef/enqid.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "diag/diag.h"
#include "enq/client.h"
#include "enqdef/services.h"
#include "enqdef/opcodes.h"
#include "os/os.h"
#include "os/osseam.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {

// The check runs only while this is exactly 1. Any other value makes notActive true, so both
// checks return 0 without reading or writing the object. EnqId_Forget sets it back to 1.
int checkActive = 1;     // rdisp/enq_serv_reset
// Makes EnqId_EN_ReadProfileParam a one-shot: later calls return 0 without reading the profile
// again, until EnqId_Forget clears it.
bool profileRead = false;
// Set by ObjShMem_Create on success and cleared on each of its failure paths. ensureObject and the
// test operations create the object only while this is false.
bool objCreated = false;
// While true, the object lives in this process's heap (calloc) instead of shared memory, and
// ObjShMem_Lock and ObjShMem_Unlock return 0 without touching the semaphore.
bool ipcSuppressed = false;
// Null until ObjShMem_Create succeeds. It then points either at the heap block or at the attached
// shared segment, depending on ipcSuppressed at creation.
ObjShMem* obj = nullptr;

// The defaults report success, so a reset or broadcast with nothing registered counts as done. The
// broadcast default is also compared by address to tell that no function is registered.
int defaultReset(int32_t) { return 0; }
int defaultBroadcast(const uint8_t*, int32_t) { return 0; }
// The registered hooks are stored here, and EnqId_EN_ResetHandler calls them with the argument 0.
EnqIdResetFn resetAll = defaultReset;
EnqIdResetFn resetThis = defaultReset;
EnqIdBroadcastFn broadcastFn = defaultBroadcast;

// The clock and the sleep go through the OS layer's system-call table.
int32_t now() { return static_cast<int32_t>(OsSys()->time(nullptr)); }

// Either word at the initial value makes the identity count as initial, so a half-filled identity
// is treated like an empty one.
bool isInitial(const ::EnqId& id) {
  return id.EnqTabCreaTime == ENQID_API_INITIAL_VALUE || id.RandomNumber == ENQID_API_INITIAL_VALUE;
}
// Compares only the two identity words; request orders play no part in sameness.
bool sameId(const ::EnqId& a, const ::EnqId& b) {
  return a.EnqTabCreaTime == b.EnqTabCreaTime && a.RandomNumber == b.RandomNumber;
}

// All seven words, Status included, go to ENQID_API_INITIAL_VALUE. EnqId_EN_ObjShMem_Check fills
// this state from the first lock answer.
void setInitial(ObjShMem* o) {
  o->EnqId.EnqTabCreaTime = o->EnqId.RandomNumber = ENQID_API_INITIAL_VALUE;
  o->SrvReqOrd.TimeInSecs = o->SrvReqOrd.ReqNumberThisSec = ENQID_API_INITIAL_VALUE;
  o->Status = ENQID_API_INITIAL_VALUE;
  o->CliReqOrd.TimeInSecs = o->CliReqOrd.ReqNumberThisSec = ENQID_API_INITIAL_VALUE;
}

// Client request order: +1 within the same second, else (now, 1).
void advanceReqOrd(::ReqOrd* ord) {
  // Example: an order of (100, 3) becomes (100, 4) at second 100 and (101, 1) at second 101. If
  // the clock reads 99, the counter still steps to (100, 4), so the order never goes backwards.
  int32_t t = now();
  if (t <= ord->TimeInSecs) {
    ++ord->ReqNumberThisSec;
  } else {
    ord->TimeInSecs = t;
    ord->ReqNumberThisSec = 1;
  }
}

// Writes its two trace lines on every call made while inactive.
bool notActive() {
  if (checkActive == 1) return false;
  DPTRC(TrcFileEnq, 3, u"EnqIdCheck is *NOT* active\n");
  DPTRC(TrcFileEnq, 3, u"Profile parameter rdisp/enq_serv_reset is set unequal to 1\n");
  return true;
}

// Asks nothing of the lock. Callers lock only after this returns true, and they return ENQ_ERROR
// on false.
bool ensureObject(const ORV_UTF16* fn) {
  if (objCreated) return true;
  if (ObjShMem_Create() == 0) return true;
  DPTRC_ERR(TrcFileEnq, u"%s: ObjShMem_Create failed\n", fn);
  return false;
}

// Sleeps one second with the object unlocked.
void sleepUnlocked() {
  // The semaphore is released for the sleep, so other processes can change Status meanwhile.
  // Callers must read obj->Status again afterwards.
  ObjShMem_Unlock();
  NtSleep(1);
  ObjShMem_Lock();
}

// Traces one identity with its request order at level 1, labelled with the caller's name and what
// they belong to.
void dumpFour(const ORV_UTF16* fn, const ORV_UTF16* what, const ::EnqId& id, const ::ReqOrd& ord) {
  DPTRC(TrcFileEnq, 1, u"%s: %s ...\n", fn, what);
  DPTRC(TrcFileEnq, 1, u"EnqId.EnqTabCreaTime    = %d\n", id.EnqTabCreaTime);
  DPTRC(TrcFileEnq, 1, u"EnqId.RandomNumber      = %d\n", id.RandomNumber);
  DPTRC(TrcFileEnq, 1, u"ReqOrd.TimeInSecs       = %d\n", ord.TimeInSecs);
  DPTRC(TrcFileEnq, 1, u"ReqOrd.ReqNumberThisSec = %d\n", ord.ReqNumberThisSec);
}

// Writes "time/random" in decimal. Two signed 32-bit numbers and the slash need at most 23 units,
// which fits the 48 the callers pass.
void idText(const ::EnqId& id, ORV_UTF16* out, size_t n) {
  snprintfU16(out, n, u"%d/%d", id.EnqTabCreaTime, id.RandomNumber);
}

// Runs with the object unlocked: the server call is made first, and
// ObjShMem_CheckAuthoritativeEnqId takes the lock itself. A failed fetch returns ENQ_ERROR and
// leaves Status as the caller left it. A status left waiting this way is taken over by the next
// check once its reads run out.
int fetchAndCheck(const ORV_UTF16* fn, int identical, int plausi, int broadcast) {
  EnqIdReqOrd auth;
  if (EnqId_EN_GetAuthoritativeEnqId(&auth) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: err rtc (EnqId_EN_GetAuthoritativeEnqId)\n", fn);
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, u"%s: calling ObjShMem_CheckAuthoritativeEnqId\n", fn);
  return ObjShMem_CheckAuthoritativeEnqId(&auth, identical, plausi, broadcast);
}

// Traces the old and the new server request order at level 1, between two lines of stars.
void framedOldNew(const ::ReqOrd& oldOrd, const ::ReqOrd& newOrd) {
  static const ORV_UTF16 stars[] =
      u"******************************************************************************\n";
  DPTRC(TrcFileEnq, 1, u"%s", stars);
  DPTRC(TrcFileEnq, 1, u"             OLD: ReqOrd.TimeInSecs       = %d\n", oldOrd.TimeInSecs);
  DPTRC(TrcFileEnq, 1, u"             OLD: ReqOrd.ReqNumberThisSec = %d\n", oldOrd.ReqNumberThisSec);
  DPTRC(TrcFileEnq, 1, u"             NEW: ReqOrd.TimeInSecs       = %d\n", newOrd.TimeInSecs);
  DPTRC(TrcFileEnq, 1, u"             NEW: ReqOrd.ReqNumberThisSec = %d\n", newOrd.ReqNumberThisSec);
  DPTRC(TrcFileEnq, 1, u"%s", stars);
}

// Writes to the system log: an empty GHA entry, then GZZ entries for the headline and the old and
// new identity words.
void logChange(const ORV_UTF16* headline, const ::EnqId& oldId, const ::EnqId& newId) {
  DPTRC_LOG(u"GHA", u"");
  DPTRC_LOG(u"GZZ", u"%s", headline);
  DPTRC_LOG(u"GZZ", u"OLD: EnqId.Time = %d", oldId.EnqTabCreaTime);
  DPTRC_LOG(u"GZZ", u"OLD: EnqId.Rand = %d", oldId.RandomNumber);
  DPTRC_LOG(u"GZZ", u"NEW: EnqId.Time = %d", newId.EnqTabCreaTime);
  DPTRC_LOG(u"GZZ", u"NEW: EnqId.Rand = %d", newId.RandomNumber);
}

// Waits while the status is STATUS_WAIT_INFINITE: the check after a lock
// answer for as long as it lasts, the authoritative check with its count-down
// up to ENQID_INFINITE_LIMIT seconds. Called and returns locked; false after
// giving up (then unlocked).
bool waitInfinite(const ORV_UTF16* fn, bool authoritative) {
  // Each pass sleeps one second, and Status is read afresh before the next pass. The trace lines
  // at 20 and 40 use fixed remaining-second texts.
  for (int64_t waited = 0; obj->Status == STATUS_WAIT_INFINITE; ++waited) {
    // The give-up path releases the semaphore itself, so callers return ENQ_ERROR without
    // unlocking.
    if (authoritative && waited == ENQID_INFINITE_LIMIT) {
      ObjShMem_Unlock();
      DPTRC_ERR(TrcFileEnq, u"%s: give up on STATUS_WAIT_INFINITE\n", fn);
      DPTRC_ERR(TrcFileEnq, u"%s: return ENQ_ERROR\n", fn);
      return false;
    }
    // The first pass alone writes the warning and the system-log entry; later passes only sleep.
    if (waited == 0) {
      DPTRC(TrcFileEnq, 1, u"%s: process waiting on STATUS_WAIT_INFINITE\n", fn);
      if (authoritative) DPTRC(TrcFileEnq, 1, u"%s: 60sec left till giveup on STATUS_WAIT_INFINITE\n", fn);
      DPTRC_LOG(u"GZZ", u"WARNING: EnqId shmem in STATUS_WAIT_INFINITE. Expert tests ?");
    } else if (authoritative && waited == 20) {
      DPTRC(TrcFileEnq, 1, u"%s: 40sec left till giveup on STATUS_WAIT_INFINITE\n", fn);
    } else if (authoritative && waited == 40) {
      DPTRC(TrcFileEnq, 1, u"%s: 20sec left till giveup on STATUS_WAIT_INFINITE\n", fn);
    }
    sleepUnlocked();
  }
  return true;
}

}  // namespace

// ---- flags, creation and lock -------------------------------------------------

int EnqId_SuppressIpc(void) {
  // The function name is used in the trace lines below.
  static const ORV_UTF16 fn[] = u"EnqId_SuppressIpc";
  // Refused once the object exists, because the choice between heap and shared memory was made at
  // creation.
  if (objCreated) {
    DPTRC(TrcFileEnq, 1, u"%s: already initialized\n", fn);
    return ENQ_ERROR;
  }
  // A repeated call changes nothing and still returns 0.
  if (ipcSuppressed) {
    DPTRC(TrcFileEnq, 2, u"%s: already suppressed\n", fn);
    return 0;
  }
  ipcSuppressed = true;
  DPTRC(TrcFileEnq, 2, u"%s: suppress use of shm and sema\n", fn);
  return 0;
}

// Reads the profile once per process. EnqId_TH_BroadcastEnqId_Check and actionAtUp call it before
// using checkActive.
int EnqId_EN_ReadProfileParam(void) {
  if (profileRead) return 0;
  profileRead = true;
  // Falls back to 1 when the parameter is empty, so the check is active unless the profile says
  // otherwise.
  checkActive = static_cast<int>(orvparam_number(u"rdisp/enq_serv_reset", 1, ORVPARAM_IF_EMPTY));
  if (checkActive != 1) DPTRC(TrcFileDefault, 1, u"*** WARNING: Read profile, EnqIdCheck is *NOT* active\n");
  // A value of 1 sets suppression directly. It affects only an object created after this call.
  if (orvparam_number(u"rdisp/enxxid_no_ipc", 0, ORVPARAM_IF_EMPTY) == 1) ipcSuppressed = true;
  return 0;
}

// Calls ObjShMem_Create whatever objCreated says, and turns any failure into ENQ_ERROR.
int EnqId_Initialize(void) {
  if (ObjShMem_Create() != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: ObjShMem_Create failed\n", u"EnqId_Initialize");
    return ENQ_ERROR;
  }
  return 0;
}

// In heap mode it calloc-s and initialises the block without a semaphore. Otherwise it holds
// SEM_ENQID_KEY while it creates or attaches the segment, so that only the creator initialises it.
// Returns 0 or -1.
int ObjShMem_Create(void) {
  DPTRC(TrcFileEnq, 2, u"Creating ObjShMem for local EnqId.\n");
  if (ipcSuppressed) {
    obj = static_cast<ObjShMem*>(calloc(1, sizeof(ObjShMem)));
    // An allocation failure leaves objCreated false and obj null.
    if (obj == nullptr) return -1;
    setInitial(obj);
    objCreated = true;
    return 0;
  }
  // The semaphore is set up with a count of 1 and then used as a mutex by ObjShMem_Lock and
  // ObjShMem_Unlock.
  if (SemInit(SEM_ENQID_KEY, 1) != 0) {
    DPTRC_ERR(TrcFileEnq, u"ObjShMem_Create/SemInit: Initialization of Semaphore failed\n");
    return -1;
  }
  objCreated = true;  // ObjShMem_Lock only takes the semaphore once this is set
  if (ObjShMem_Lock() != 0) {
    objCreated = false;
    return -1;
  }
  void* addr = nullptr;
  // Exclusive creation is tried first, so exactly one process can find the segment new and
  // initialise it.
  int rc = ShmCreate(SHM_ENQID_KEY, sizeof(ObjShMem), SHM_FLAG_CREATE, &addr);
  // SHM_EXISTS means another process already created the segment. It is attached without
  // reinitialising, which keeps the identity and status already stored there.
  if (rc == SHM_EXISTS) {
    rc = ShmCreate(SHM_ENQID_KEY, sizeof(ObjShMem), SHM_FLAG_ATTACH, &addr);
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, u"ObjShMem_Create: Attach-Initialization of Shared Memory failed\n");
      DPTRC_ERR(TrcFileEnq, u"ShmCreate: rtc = %d  Size= %d\n", rc, static_cast<int>(sizeof(ObjShMem)));
      ObjShMem_Unlock();
      objCreated = false;
      return -1;
    }
    DPTRC(TrcFileEnq, 2, u"ObjShMem_Create: Memory-resident EnqId ShMem attached\n");
  } else if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"ObjShMem_Create: Create-Initialization of Shared Memory failed\n");
    DPTRC_ERR(TrcFileEnq, u"ShmCreate: rtc = %d  Size= %d\n", rc, static_cast<int>(sizeof(ObjShMem)));
    ObjShMem_Unlock();
    objCreated = false;
    return -1;
  } else {
    // Only a newly created segment is set to initial values, and this happens under the semaphore,
    // before any other process can lock and read it.
    setInitial(static_cast<ObjShMem*>(addr));
    DPTRC(TrcFileEnq, 2, u"ObjShMem_Create: Memory-resident EnqId ShMem created\n");
  }
  // obj is assigned only after a successful create or attach; the failure paths leave it as it
  // was.
  obj = static_cast<ObjShMem*>(addr);
  ObjShMem_Unlock();
  return 0;
}

// Waits without a time limit (SEM_INFINITE). Returns -1 on a semaphore error after tracing and
// logging it.
int ObjShMem_Lock(void) {
  if (ipcSuppressed) return 0;
  int rc = SemRq(SEM_ENQID_KEY, 1, SEM_INFINITE);
  if (rc == 0) return 0;
  DPTRC_ERR(TrcFileEnq, u"ObjShMem_Lock: Sem request error: rtc= %d  key=%d\n", rc, SEM_ENQID_KEY);
  DPTRC_LOG(u"GZZ", u"SemRq( %d, 1, INFINITE_WAIT) rtc=%d", SEM_ENQID_KEY, rc);
  return -1;
}

// Releases the one unit ObjShMem_Lock took. It is a no-op in heap mode, like the lock.
int ObjShMem_Unlock(void) {
  if (ipcSuppressed) return 0;
  int rc = SemRel(SEM_ENQID_KEY, 1);
  if (rc == 0) return 0;
  DPTRC_ERR(TrcFileEnq, u"ObjShMem_Lock: Sem request error: rtc= %d  key=%d\n", rc, SEM_ENQID_KEY);
  DPTRC_LOG(u"GZZ", u"SemRel( %d, 1, INFINITE_WAIT) rtc=%d", SEM_ENQID_KEY, rc);
  return -1;
}

// ---- the check after a lock answer ---------------------------------------------

// Checks the table identity id and server request order ord of a lock answer
// against ObjShMem (nothing to do, 0, while the check is not active). A status
// another process left waiting (authoritative id or reset) is read up to
// ENQID_WAIT_READS times a second apart; STATUS_WAIT_INFINITE is waited out.
// Then, with the client's request order advanced: an initial object takes id
// and ord (STATUS_OK); the same id keeps ord; another id sets
// STATUS_WAIT_FOR_AUTHORITATIVE_ID and fetches the authoritative identity for
// ObjShMem_CheckAuthoritativeEnqId (with its status check; broadcast passed
// on). A status still waiting after the reads is taken over: the fetch and
// check, or the reset of all transactions and STATUS_OK. 0, -1 when the
// semaphore fails, ENQ_ERROR when the object cannot be made, a wait gives up,
// a fetch or reset fails or the status is unknown, or the authoritative
// check's code. Takes and releases SEM_ENQID_KEY itself; fetch and resets run
// unlocked.
int EnqId_EN_ObjShMem_Check(const ::EnqId* id, const ::ReqOrd* ord, int broadcast) {
  static const ORV_UTF16 fn[] = u"EnqId_EN_ObjShMem_Check";
  DPTRC(TrcFileEnq, 3, u"\n*************** EnqId_EN_ObjShMem_Check ***************\n");
  if (notActive()) return 0;
  if (!ensureObject(fn)) return ENQ_ERROR;
  // From here the semaphore is held. Every return below releases it first, either itself or
  // through waitInfinite's give-up path.
  if (ObjShMem_Lock() != 0) return -1;

  // Counts reads of a waiting status. Starting at 1 means N reads take N-1 sleeps. With
  // ENQID_WAIT_READS = 3: read 1 waits and sleeps, read 2 waits and sleeps, and at read 3 the loop
  // ends and this process takes the status over.
  int reads = 1;
  for (;;) {
    int32_t st = obj->Status;
    if (st == STATUS_WAIT_INFINITE) {
      if (!waitInfinite(fn, false)) return ENQ_ERROR;
      // After STATUS_WAIT_INFINITE ends, the count of waiting reads starts again from 1.
      reads = 1;
      continue;
    }
    // Any status other than the two waiting ones leaves the loop at once, as does a waiting status
    // whose reads are used up.
    if ((st != STATUS_WAIT_FOR_AUTHORITATIVE_ID && st != STATUS_WAIT_FOR_RESET) || reads >= ENQID_WAIT_READS) break;
    DPTRC(TrcFileEnq, 1,
          st == STATUS_WAIT_FOR_AUTHORITATIVE_ID ? u"%s: process waiting on STATUS_WAIT_FOR_AUTHORITATIVE_ID\n"
                                                 : u"%s: process waiting on STATUS_WAIT_FOR_RESET\n",
          fn);
    sleepUnlocked();
    ++reads;
  }

  // Advanced under the lock for every status, before the switch. The initial case overwrites it
  // again below.
  advanceReqOrd(&obj->CliReqOrd);
  DPTRC(TrcFileEnq, 3, u"%s: ReqOrd (at client) updated in ObjShMem\n", fn);

  ORV_UTF16 text[48];
  switch (obj->Status) {
    case ENQID_API_INITIAL_VALUE:
      DPTRC(TrcFileEnq, 1, u"%s: status = ENQID_API_INITIAL_VALUE\n", fn);
      // Status and identity can disagree only if the object was changed outside the normal path;
      // the answer's identity is written in anyway.
      if (!(obj->EnqId.EnqTabCreaTime == ENQID_API_INITIAL_VALUE &&
            obj->EnqId.RandomNumber == ENQID_API_INITIAL_VALUE)) {
        DPTRC(TrcFileEnq, 1, u"*** WARNING: %sk: EnqId is not initial in ShMem\n", fn);
        DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: Overwrite and continue anyway\n", fn);
      }
      obj->EnqId = *id;
      obj->SrvReqOrd = *ord;
      obj->Status = STATUS_OK;
      // The first inscription starts the client order afresh at (now, 1) instead of keeping the
      // step just taken.
      obj->CliReqOrd.TimeInSecs = now();
      obj->CliReqOrd.ReqNumberThisSec = 1;
      DPTRC(TrcFileEnq, 2, u"EnqId_EN_ObjShMem_Check: status = STATUS_OK \n");
      idText(*id, text, 48);
      DPTRC(TrcFileEnq, 1, u"EnqId inscribed into initial ObjShMem: (%s)\n", text);
      ObjShMem_Unlock();
      return 0;

    case STATUS_OK:
      // With the same identity, only the server's request order is taken from the answer.
      if (sameId(*id, obj->EnqId)) {
        DPTRC(TrcFileEnq, 3, u"%s: Id checked identical\n", fn);
        obj->SrvReqOrd = *ord;
        obj->Status = STATUS_OK;
        DPTRC(TrcFileEnq, 3, u"%s: set STATUS_OK\n", fn);
        ObjShMem_Unlock();
        return 0;
      }
      DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: incoming EnqId checked NON-identical\n", fn);
      dumpFour(fn, u"ObjReq", *id, *ord);
      dumpFour(fn, u"ObjShMem", obj->EnqId, obj->SrvReqOrd);
      // The status is set before unlocking, so other processes read a waiting status while this
      // one fetches the authoritative identity.
      obj->Status = STATUS_WAIT_FOR_AUTHORITATIVE_ID;
      ObjShMem_Unlock();
      DPTRC(TrcFileEnq, 2, u"%s: set STATUS_WAIT_FOR_AUTHORITATIVE_ID\n", fn);
      DPTRC(TrcFileEnq, 2, u"%s: calling EnqId_EN_GetAuthoritativeEnqId\n", fn);
      // Passing plausi 1 makes the authoritative check refuse if some other process has changed
      // Status in the meantime. identical is 0 because the answer differed.
      return fetchAndCheck(fn, 0, 1, broadcast);

    case STATUS_WAIT_FOR_AUTHORITATIVE_ID: {
      DPTRC(TrcFileEnq, 1, u"%s: timeout on STATUS_WAIT_FOR_AUTHORITATIVE_ID\n", fn);
      // After the waiting process timed out, this process finishes its fetch. Whether this answer
      // matches the object decides, in the authoritative check, between no reset and resetting
      // this transaction.
      bool identical = sameId(*id, obj->EnqId);
      dumpFour(fn, u"ObjReq", *id, *ord);
      dumpFour(fn, u"ObjShMem", obj->EnqId, obj->SrvReqOrd);
      if (identical) {
        DPTRC(TrcFileEnq, 3, u"%s: Id checked identical\n", fn);
        obj->SrvReqOrd = *ord;
      }
      ObjShMem_Unlock();
      DPTRC(TrcFileEnq, 1,
            u"EnqId_EN_ObjShMem_Check: carry out EnqId_EN_GetAuthoritativeEnqId on behalf of failed WP\n");
      return fetchAndCheck(fn, identical ? 1 : 0, 1, broadcast);
    }

    // The lock is released for the registered reset and taken again only to set STATUS_OK. If the
    // reset fails, the status stays STATUS_WAIT_FOR_RESET for the next check to take over.
    case STATUS_WAIT_FOR_RESET:
      ObjShMem_Unlock();
      DPTRC(TrcFileEnq, 2, u"%s: timeout on STATUS_WAIT_FOR_RESET\n", fn);
      DPTRC(TrcFileEnq, 1, u"%s: carry out RESET_ALL_TAS on behalf of failed WP\n", fn);
      if (EnqId_EN_ResetHandler(RESET_ALL_TAS) != 0) {
        DPTRC_ERR(TrcFileEnq, u"%s: err rtc (EnqId_EN_ResetHandler)\n", fn);
        return ENQ_ERROR;
      }
      if (ObjShMem_Lock() != 0) return -1;
      obj->Status = STATUS_OK;
      DPTRC(TrcFileEnq, 3, u"%s: set STATUS_OK after STATUS_WAIT_FOR_RESET\n", fn);
      ObjShMem_Unlock();
      return 0;

    // Reached for any Status value outside the four handled above, including one set by the test
    // operations.
    default:
      ObjShMem_Unlock();
      DPTRC_ERR(TrcFileEnq, u"%s: code overrun (case default)\n", fn);
      return ENQ_ERROR;
  }
}

// ---- the authoritative check ------------------------------------------------------

// Takes the authoritative identity and request order auth into ObjShMem
// (nothing to do, 0, while the check is not active) and advances the client's
// request order. identical: the lock answer carried the object's identity
// already; plausi: refuse (ENQ_ERROR, nothing changed) unless the status is
// STATUS_WAIT_FOR_AUTHORITATIVE_ID. An initial object just takes it. The same
// identity as before needs no reset, or the reset of this transaction when the
// answer's differed (a latecomer). A new identity sets STATUS_WAIT_FOR_RESET,
// logs the change, resets all transactions and, with broadcast and a
// registered broadcast function, sends the new identity (a failure is only
// traced); a status of STATUS_WAIT_FOR_RESET also resets all. Each case ends
// in STATUS_OK. 0, -1 when the semaphore fails, ENQ_ERROR when the object
// cannot be made, the wait for STATUS_WAIT_INFINITE gives up or a reset fails.
// Takes and releases SEM_ENQID_KEY itself; the resets run unlocked.
int ObjShMem_CheckAuthoritativeEnqId(const EnqIdReqOrd* auth, int identical, int plausi, int broadcast) {
  static const ORV_UTF16 fn[] = u"ObjShMem_CheckAuthoritativeEnqId";
  if (notActive()) return 0;
  if (!ensureObject(fn)) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 1, u"\n*************** %s ***************\n", fn);
  DPTRC(TrcFileEnq, 1, u"Checking authoritative EnqId from EnqSrv into ObjShMem\n");
  DPTRC(TrcFileEnq, 3,
        plausi ? u"WITH plausi check if status == STATUS_WAIT_FOR_AUTHORITATIVE_ID\n"
               : u"WITHOUT  plausi check on status == STATUS_WAIT_FOR_AUTHORITATIVE_ID\n");
  if (ObjShMem_Lock() != 0) return -1;
  // On giving up, waitInfinite has already released the semaphore, so this returns without
  // unlocking.
  if (!waitInfinite(fn, true)) return ENQ_ERROR;

  // Without plausi, every status is accepted, as it is in the up-hooks and the fetch-and-check
  // entry.
  if (plausi && obj->Status != STATUS_WAIT_FOR_AUTHORITATIVE_ID) {
    DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: status != STATUS_WAIT_FOR_AUTHORITATIVE_ID)\n", fn);
    ObjShMem_Unlock();
    return ENQ_ERROR;
  }

  ::EnqId oldId = obj->EnqId;
  ::ReqOrd oldSrv = obj->SrvReqOrd;
  // The old values are kept before the overwrite for the branch tests and the trace lines. cli is
  // a copy; each branch except the STATUS_WAIT_FOR_RESET one writes it back.
  int32_t oldStatus = obj->Status;
  ::ReqOrd cli = obj->CliReqOrd;
  // The identity and server order are overwritten in every branch from here on, whatever reset
  // follows.
  obj->EnqId = auth->EnqId;
  obj->SrvReqOrd = auth->ReqOrd;
  advanceReqOrd(&cli);

  ORV_UTF16 text[48];
  // Example: an object created moments ago with no lock answer yet simply takes the server's
  // identity and ends in STATUS_OK, with no reset.
  if (isInitial(oldId)) {
    DPTRC(TrcFileEnq, 1, u"%s: EnqId is initial in ShMem\n", fn);
    DPTRC(TrcFileEnq, 1, u"%s: Overwrite incoming auth EnqId, continue\n", fn);
    obj->Status = STATUS_OK;
    obj->CliReqOrd = cli;
    idText(auth->EnqId, text, 48);
    DPTRC(TrcFileEnq, 1, u"EnqId inscribed into initial ObjShMem: (%s)\n", text);
    ObjShMem_Unlock();
    return 0;
  }

  // A status other than STATUS_WAIT_FOR_RESET here means no reset of all transactions is pending
  // yet.
  if (oldStatus != STATUS_WAIT_FOR_RESET) {
    if (sameId(auth->EnqId, oldId)) {
      DPTRC(TrcFileEnq, 1, u"ObShMem-Id  ==  Auth-Id\n");
      int kind;
      // identical comes from the caller: 1 when the lock answer, the object and the server all
      // agree.
      if (identical) {
        DPTRC(TrcFileEnq, 1, u"%s: found  ObjShMem == AuthId (== ObjReq)\n", fn);
        DPTRC(TrcFileEnq, 1, u"%s: nothing to do ==> RESET_NONE \n", fn);
        kind = RESET_NONE;
      } else {
        DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: found  ObjReq != ObjShMem == AuthId \n", fn);
        DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: latecomer ? ==> RESET_THIS_TA \n", fn);
        kind = RESET_THIS_TA;
      }
      obj->Status = STATUS_OK;
      obj->CliReqOrd = cli;
      ObjShMem_Unlock();
      // Status is already STATUS_OK before the reset runs unlocked. A failing reset returns
      // ENQ_ERROR but leaves STATUS_OK in place.
      if (EnqId_EN_ResetHandler(kind) != 0) {
        DPTRC_ERR(TrcFileEnq, u"%s: err rtc (EnqId_EN_ResetHandler)\n", fn);
        return ENQ_ERROR;
      }
      return 0;
    }
    DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: auth Id non-identical to ObjShMem \n", fn);
    DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: expecting RESET_ALL_TAS\n", fn);
    // STATUS_WAIT_FOR_RESET is set before unlocking, so other processes wait on it. If this
    // process fails before STATUS_OK is set, they run RESET_ALL_TAS themselves after their reads.
    obj->Status = STATUS_WAIT_FOR_RESET;
    obj->CliReqOrd = cli;
    DPTRC(TrcFileEnq, 1, u"%s: set STATUS_WAIT_FOR_RESET\n", fn);
    ObjShMem_Unlock();
    framedOldNew(oldSrv, auth->ReqOrd);
    logChange(u"EnqId change, transaction resets expected ! ", oldId, auth->EnqId);
    // On failure the status stays STATUS_WAIT_FOR_RESET and the error is returned.
    if (EnqId_EN_ResetHandler(RESET_ALL_TAS) != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: err rtc (EnqId_EN_ResetHandler)\n", fn);
      return ENQ_ERROR;
    }
    if (ObjShMem_Lock() != 0) return -1;
    obj->Status = STATUS_OK;
    DPTRC(TrcFileEnq, 1, u"%s: set STATUS_OK\n", fn);
    ObjShMem_Unlock();
    // The identity is sent only after the local reset and STATUS_OK. Receivers call
    // EnqId_TH_BroadcastEnqId_Check, which checks with broadcast 0, so a received identity is not
    // sent on again.
    if (broadcast) {
      uint8_t form[16];
      EnqId_ToBroadcast(auth, form);
      DPTRC(TrcFileEnq, 3, u"************** %s: broadcast EnqId **************\n", fn);
      // Address comparison with the default tells whether the task handler registered anything;
      // nothing is sent if not.
      if (broadcastFn == defaultBroadcast) {
        DPTRC(TrcFileEnq, 1, u"%s: broadcast function = NULL registered by TSKH)\n", fn);
      } else if (broadcastFn(form, 16) != 0) {
        DPTRC(TrcFileEnq, 1, u"%s: broadcast EnqId failed\n", fn);
      } else {
        DPTRC(TrcFileEnq, 2, u"%s: broadcast EnqId succeeded\n", fn);
      }
    }
    return 0;
  }

  // Another process set STATUS_WAIT_FOR_RESET and did not finish. This call performs the reset of
  // all transactions on its behalf.
  DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: status == STATUS_WAIT_FOR_RESET\n", fn);
  DPTRC(TrcFileEnq, 1, u"*** WARNING: %s: carry out RESET_ALL_TAS \n", fn);
  ObjShMem_Unlock();
  framedOldNew(oldSrv, auth->ReqOrd);
  logChange(u"EnqId status = RESET_ALL_TAS, transaction resets expected ! ", oldId, auth->EnqId);
  if (EnqId_EN_ResetHandler(RESET_ALL_TAS) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: err rtc (EnqId_EN_ResetHandler)\n", fn);
    return ENQ_ERROR;
  }
  if (ObjShMem_Lock() != 0) return -1;
  // The cli copy is not used in this branch; the object's own client order is advanced under the
  // renewed lock instead.
  advanceReqOrd(&obj->CliReqOrd);
  obj->Status = STATUS_OK;
  DPTRC(TrcFileEnq, 1, u"%s: set STATUS_OK after STATUS_WAIT_FOR_RESET\n", fn);
  ObjShMem_Unlock();
  return 0;
}

// ---- reset handler, registration, hooks ----------------------------------------------

int EnqId_EN_ResetHandler(int kind) {
  // Maps the reset kind to the registered hook. Returns 0 or -1, and callers turn -1 into
  // ENQ_ERROR.
  DPTRC(TrcFileEnq, 3, u"\n*************** EnqId_EN_ResetHandler *******************\n");
  switch (kind) {
    // RESET_ERROR is a request that always fails; no hook runs.
    case RESET_ERROR:
      DPTRC_ERR(TrcFileEnq, u"EnqId_EN_ResetHandler: RESET_ERROR\n");
      return -1;
    case RESET_NONE:
      DPTRC(TrcFileEnq, 3, u"EnqId_EN_ResetHandler: RESET_NONE\n");
      return 0;
    case RESET_ALL_TAS:
      DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_EN_ResetHandler: Call_ResetAllTransactions\n");
      // The hook's result decides success. With nothing registered, the default returns 0.
      if (resetAll(0) != 0) {
        DPTRC_ERR(TrcFileEnq, u"EnqId_EN_ResetHandler: Call_ResetAllTransactions failed\n");
        return -1;
      }
      return 0;
    case RESET_THIS_TA:
      DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_EN_ResetHandler: Call_ResetThisTransaction\n");
      if (resetThis(0) != 0) {
        DPTRC_ERR(TrcFileEnq, u"EnqId_EN_ResetHandler: Call_ResetThisTransaction failed\n");
        return -1;
      }
      return 0;
    default:
      DPTRC_ERR(TrcFileEnq, u"EnqId_EN_ResetHandler: Code overrun error into default case\n");
      return -1;
  }
}

// A null function restores the default and still returns 0, so registering cannot fail.
int EnqId_TH_Register_ResetAllTransactions(EnqIdResetFn fn) {
  if (fn == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TH_Register_ResetAllTransactions: *ResetAllTransactions() == NULL\n");
    resetAll = defaultReset;
    return 0;
  }
  resetAll = fn;
  DPTRC(TrcFileEnq, 2, u"EnqId_TH_Register_ResetAllTransactions: *ResetAllTransactions() registered\n");
  return 0;
}

int EnqId_TH_Register_ResetThisTransaction(EnqIdResetFn fn) {
  if (fn == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TH_Register_ResetThisTransactions: *ResetThisTransaction() == NULL\n");
    resetThis = defaultReset;
    return 0;
  }
  resetThis = fn;
  DPTRC(TrcFileEnq, 2, u"EnqId_TH_Register_ResetThisTransaction: *ResetThisTransaction() registered\n");
  return 0;
}

int EnqId_TH_Register_BroadcastEnqId(EnqIdBroadcastFn fn) {
  if (fn == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TH_Register_BroadcastEnqId: *BroadcastEnqId() == NULL\n");
    broadcastFn = defaultBroadcast;
    return 0;
  }
  broadcastFn = fn;
  DPTRC(TrcFileEnq, 2, u"EnqId_TH_Register_BroadcastEnqId: *BroadcastEnqId() registered\n");
  return 0;
}

// Accepts exactly the 16-byte form made by EnqId_ToBroadcast. A wrong length is dumped, up to 104
// bytes, at trace level 2 or higher.
int EnqId_TH_BroadcastEnqId_Check(const uint8_t* buffer, int32_t length) {
  if (length != 16) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TH_BroadcastEnqId_Check: Broadcasted Id buffer has wrong size (%d<>%d)\n",
              length, 16);
    if (TrcLevel >= 2 && buffer != nullptr && length > 0)
      DpTrcMemDump(TrcFileDefault, u"EnqId_TH_BroadcastEnqId_Check Request Buffer", buffer,
                   length < 104 ? length : 104, 0);
    return ENQ_ERROR;
  }
  // The profile is read first, because a receiving process may not have read it yet. The check's
  // result is not passed on: a correct length returns 0.
  EnqId_EN_ReadProfileParam();
  EnqIdReqOrd v;
  EnqId_FromBroadcast(buffer, &v);
  EnqId_EN_ObjShMem_Check(&v.EnqId, &v.ReqOrd, 0);
  return 0;
}

// Hooks fetch with identical 1 and plausi 0, so any status is accepted. Broadcast is 0, and the
// authoritative check's result is not returned.
static int actionAtUp(const ORV_UTF16* banner, const ORV_UTF16* failure) {
  DPTRC(TrcFileEnq, 2, u"%s", banner);
  EnqId_EN_ReadProfileParam();
  if (notActive()) return 0;
  EnqIdReqOrd auth;
  int rc = EnqId_EN_GetAuthoritativeEnqId(&auth);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, failure, rc);
    return ENQ_ERROR;
  }
  ObjShMem_CheckAuthoritativeEnqId(&auth, 1, 0, 0);
  return 0;
}

int EnqId_EN_ActionAtEnqUpHook(void) {
  return actionAtUp(u"Hook on upcoming EnqSrv, get auth EnqId and check it locally\n",
                    u"EnqId_EN_ActionAtEnqUpHook: err rtc (EnqId_EN_GetGetAuthAuthoritativeEnqId) = %d\n");
}

int EnqId_EN_ActionAtMsUpHook(void) {
  return actionAtUp(u"Hook on upcoming Ms (with EnqSrv), get auth EnqId and check it locally\n",
                    u"EnqId_EN_ActionAtMsUpHook: err rtc (EnqId_EN_GetGetAuthAuthoritativeEnqId) = %d\n");
}

// Returns 0 even when the fetch fails; on success it checks with broadcast 1, so a changed
// identity is sent to other hosts.
int EnqId_EN_FetchAndCheckAuthoritativeEnqId(void) {
  EnqIdReqOrd auth;
  if (EnqId_EN_GetAuthoritativeEnqId(&auth) != 0) return 0;
  ObjShMem_CheckAuthoritativeEnqId(&auth, 1, 0, 1);
  return 0;
}

// ---- fetching and setting the authoritative id -----------------------------------------

static int askTableByClient(ORV_UTF16 opcode, EnqIdReqOrd* out) {
  // The owner block is zeroed and its Arg field made to point at out, for EnCcEnque to fill with
  // the table's identity and request order.
  EnqOwnerBlock block;
  memset(&block, 0, sizeof block);
  block.Arg = reinterpret_cast<ORV_UTF16*>(out);
  return EnCcEnque(opcode, &block);
}

// Replaceable through EnqId_SetAskFunction; a null argument restores the call through EnCcEnque.
static EnqIdAskFn askTable = askTableByClient;

void EnqId_SetAskFunction(EnqIdAskFn fn) { askTable = fn ? fn : askTableByClient; }

int EnqId_EN_GetAuthoritativeEnqId(EnqIdReqOrd* out) {
  static const ORV_UTF16 fn[] = u"EnqId_EN_GetAuthoritativeEnqId";
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", fn);
  DPTRC(TrcFileEnq, 2, u"obtaining an authoritative EnqId from the EnqSrv\n");
  DPTRC(TrcFileEnq, 2, u"%s: calling EnCcEnque with OPCODE_GET_ENQID\n", fn);
  // out is initialised before the ask, so a failed ask leaves it in that state rather than holding
  // stale values.
  EnqId_EN_ObjReq_Init(&out->EnqId, &out->ReqOrd);
  int rc = askTable(OPCODE_GET_ENQID, out);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EnCcEnque rtc = %d\n", fn, rc);
    return ENQ_ERROR;
  }
  return 0;
}

// Asks the table to create a new identity, which every later lock answer carries. out receives it,
// and any ask failure becomes ENQ_ERROR.
int EnqId_TT_SetAuthoritativeEnqId(EnqIdReqOrd* out) {
  DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_TT_SetAuthoritativeEnqId, create a new EnqId in EnqTable\n");
  DPTRC(TrcFileEnq, 2, u"calling EnCcEnque with OPCODE_SET_ENQID\n");
  EnqId_EN_ObjReq_Init(&out->EnqId, &out->ReqOrd);
  int rc = askTable(OPCODE_SET_ENQID, out);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TT_SetAuthoritativeEnqId: EnCcEnque rtc = %d\n", rc);
    return ENQ_ERROR;
  }
  return 0;
}

// ---- conversions ----------------------------------------------------------------------

void EnqId_ToBroadcast(const EnqIdReqOrd* v, uint8_t out[16]) {
  // The form is four big-endian 32-bit words: creation time, random number, seconds and request
  // number. For example, 1 is written as the bytes 00 00 00 01.
  const int32_t words[4] = {v->EnqId.EnqTabCreaTime, v->EnqId.RandomNumber, v->ReqOrd.TimeInSecs,
                            v->ReqOrd.ReqNumberThisSec};
  for (int i = 0; i < 4; ++i) OrvPutBe32(out + 4 * i, static_cast<uint32_t>(words[i]));
}

void EnqId_FromBroadcast(const uint8_t in[16], EnqIdReqOrd* v) {
  int32_t w[4];
  // Reads the words back in the same order and byte order, so the round trip gives back the same
  // four values.
  for (int i = 0; i < 4; ++i) w[i] = static_cast<int32_t>(OrvGetBe32(in + 4 * i));
  v->EnqId.EnqTabCreaTime = w[0];
  v->EnqId.RandomNumber = w[1];
  v->ReqOrd.TimeInSecs = w[2];
  v->ReqOrd.ReqNumberThisSec = w[3];
}

// ---- printers and test operations ---------------------------------------------------------

namespace {

// One printer line: to standard output (level 0) or to the trace at a level.
void printLine(int level, const ORV_UTF16* fmt, ...) {
  // Level 0 always prints to standard output. Other levels go to the trace only when TrcLevel
  // reaches them, under the trace lock, so the lines are written as one unit.
  va_list ap;
  va_start(ap, fmt);
  if (level == 0) {
    vfprintfU16(stdout, fmt, ap);
  } else if (TrcLevel >= level) {
    DpTrcLock();
    DpTrcV(TrcFileEnq, fmt, ap);
    DpTrcUnlock();
  }
  va_end(ap);
}

void timeText(int32_t t, ORV_UTF16* out, size_t n) {
  out[0] = 0;
  // The initial value prints as empty text; any other value prints as local date and time in the
  // form day.month.year hour:minute:second.
  if (t == ENQID_API_INITIAL_VALUE) return;
  LocalTimeTextU16(out, n, "%d.%m.%Y %H:%M:%S", time_t(t));
}

void printIdLines(int level, const ::EnqId& id, const ::ReqOrd& srv) {
  ORV_UTF16 t[32];
  timeText(id.EnqTabCreaTime, t, 32);
  printLine(level, u"EnqId:          EnqTabCreaTime/RandomNumber    = %s  %d / %d\n", t, id.EnqTabCreaTime,
            id.RandomNumber);
  timeText(srv.TimeInSecs, t, 32);
  printLine(level, u"ReqOrd at Srv:  TimeInSecs/ReqNumberThisSec    = %s  %d / %d\n", t, srv.TimeInSecs,
            srv.ReqNumberThisSec);
}

const ORV_UTF16 dashes[] =
    u"----------------------------------------------------------------------------------------\n";

}  // namespace

// Writes the object's three request-order lines and its status at the given level.
// STATUS_WAIT_INFINITE is printed only at level 0, and an unknown status gives no status line.
void EnqId_PrintObjShMem(int level, const ObjShMem* o) {
  printLine(level, u"---SHMEM--------------------------------------------------------------------------------\n");
  printIdLines(level, o->EnqId, o->SrvReqOrd);
  ORV_UTF16 t[32];
  timeText(o->CliReqOrd.TimeInSecs, t, 32);
  printLine(level, u"ReqOrd at Cli:  TimeInSecs/ReqNumberThisSec    = %s  %d / %d\n", t, o->CliReqOrd.TimeInSecs,
            o->CliReqOrd.ReqNumberThisSec);
  switch (o->Status) {
    case ENQID_API_INITIAL_VALUE: printLine(level, u"Status:         ENQID_API_INITIAL_VALUE\n"); break;
    case STATUS_OK: printLine(level, u"Status:         STATUS_OK\n"); break;
    case STATUS_WAIT_FOR_AUTHORITATIVE_ID: printLine(level, u"Status:         STATUS_WAIT_FOR_AUTHORITATIVE_ID\n"); break;
    case STATUS_WAIT_FOR_RESET: printLine(level, u"Status:         STATUS_WAIT_FOR_RESET\n"); break;
    case STATUS_WAIT_INFINITE:
      if (level == 0) printLine(level, u"Status:         STATUS_WAIT_INFINITE\n");
      break;
    default: break;
  }
  printLine(level, u"%s", dashes);
}

void EnqId_PrintReq(int level, const ::EnqId* id, const ::ReqOrd* ord) {
  printLine(level, u"---REQ----------------------------------------------------------------------------------\n");
  printIdLines(level, *id, *ord);
  printLine(level, u"%s", dashes);
}

int EnqId_TT_SetAuthoritativeStatus(int32_t status) {
  // The test operations create the object if needed, but they do not read the profile or look at
  // checkActive.
  if (!objCreated && ObjShMem_Create() != 0) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TT_SetAuthoritativeStatus: ObjShMem_Create failed\n");
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, u"Lock ObjShMem\n");
  if (ObjShMem_Lock() != 0) return -1;
  DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_TT_SetAuthoritativeStatus: Set status in ObjShMem\n");
  printLine(0, u"Initial contents of ObjShMem:\n");
  // The contents are printed both to standard output and to the trace at level 1.
  EnqId_PrintObjShMem(0, obj);
  EnqId_PrintObjShMem(1, obj);
  int rc = 0;
  const ORV_UTF16* name = nullptr;
  // Only the five known statuses are accepted. Any other value leaves the object unchanged and
  // returns ENQ_ERROR.
  switch (status) {
    case ENQID_API_INITIAL_VALUE: name = u"ENQID_API_INITIAL_VALUE"; break;
    case STATUS_OK: name = u"STATUS_OK"; break;
    case STATUS_WAIT_FOR_AUTHORITATIVE_ID: name = u"STATUS_WAIT_FOR_AUTHORITATIVE_ID"; break;
    case STATUS_WAIT_FOR_RESET: name = u"STATUS_WAIT_FOR_RESET"; break;
    case STATUS_WAIT_INFINITE: name = u"STATUS_WAIT_INFINITE"; break;
    default: break;
  }
  if (name != nullptr) {
    obj->Status = status;
    printLine(0, u"\nChange status in ObjShMem to %s\n", name);
    printLine(0, u"New contents of ObjShMem:\n");
    EnqId_PrintObjShMem(0, obj);
    EnqId_PrintObjShMem(1, obj);
  } else {
    printLine(0, u"Wrong SetStatus given !\n");
    rc = ENQ_ERROR;
  }
  ObjShMem_Unlock();
  DPTRC(TrcFileEnq, 2, u"Unlock ObjShMem\n");
  return rc;
}

int EnqId_TT_ObjShMem_PrintLocked(void) {
  if (!objCreated && ObjShMem_Create() != 0) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TT_ObjShMem_PrintLocked: ObjShMem_Create failed\n");
    return ENQ_ERROR;
  }
  if (ObjShMem_Lock() != 0) return -1;
  EnqId_PrintObjShMem(0, obj);
  ObjShMem_Unlock();
  return 0;
}

// Copies all four fields under the lock without checking them. A status outside the known ones
// later makes EnqId_EN_ObjShMem_Check return ENQ_ERROR.
int EnqId_TT_ObjShMem_Artificial(const ObjShMem* values) {
  if (!objCreated && ObjShMem_Create() != 0) {
    DPTRC_ERR(TrcFileEnq, u"EnqId_TT_ObjShMem_Artificial: ObjShMem_Create failed\n");
    return ENQ_ERROR;
  }
  if (ObjShMem_Lock() != 0) return -1;
  DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_TT_ObjShMem_Artificial: Set ObjShMem to artificial values\n");
  obj->EnqId = values->EnqId;
  obj->SrvReqOrd = values->SrvReqOrd;
  obj->Status = values->Status;
  obj->CliReqOrd = values->CliReqOrd;
  ObjShMem_Unlock();
  return 0;
}

// Returns the pointer without taking the semaphore; it is null before creation.
ObjShMem* EnqId_Object(void) { return obj; }

// Frees the object only when it is a heap block; a shared segment is only forgotten. All flags and
// hooks return to their starting values, so the next use creates the object and reads the profile
// again.
void EnqId_Forget(void) {
  if (obj != nullptr && ipcSuppressed) free(obj);
  obj = nullptr;
  objCreated = profileRead = ipcSuppressed = false;
  checkActive = 1;
  resetAll = resetThis = defaultReset;
  broadcastFn = defaultBroadcast;
}
