// Request wrappers (Enque, Deque, DequeAll, EnquePerm, DeqAllSetup, and the
// general operation EnqueOp and the listing request EnqueInfo), the query send
// and the accessors of the last request.
//
// Process globals: the release-all wait choice of DeqAllSetup (used by the
// next DequeAll and cleared), the request record, the collision store and the
// last stamp of the client call.
#include "enq/wrappers.h"

#include <cstring>

#include "diag/trace.h"
#include "enc/ensa.h"
#include "enq/client.h"
#include "enq/dispatch.h"
#include "enqdef/extform.h"
#include "enq/ktrace.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "enqdef/opcodes.h"
#include "locktab/select.h"
#include "os/clock.h"
#include "text/byteorder.h"
#include "text/codepage.h"
#include "text/u16.h"

namespace {

// DeqAllSetup's choice for the next DequeAll: 0 none, 1 no-wait, 2 wait.
int deqAllChoice = 0;

void banner(const char16_t* name) { DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", name); }

// The release wait mode: '1' stays; else the release-wait parameter decides.
void releaseWaitMode(EnqGlobalRequest& r) {
  // The record is global, so an OpMode of '1' left by an earlier request (Enque always sets one)
  // keeps this release waiting whatever EnqDequeWaitAnswer says.
  if (r.OpMode[0] != u'1') r.OpMode[0] = EnqDequeWaitAnswer != 0 ? u'1' : u'0';
  // OpMode is one unit of text, so the second unit is always its terminator.
  r.OpMode[1] = 0;
}

void setOpcode(EnqGlobalRequest& r, ORV_UTF16 op) {
  r.OpCode[0] = op;
  r.OpCode[1] = 0;
}

void blank(ORV_UTF16* field, size_t n) { EnqBlankField(field, n); }

void copyKey(ORV_UTF16* field, const ORV_UTF16* key) {
  // Copies exactly ENQ_KEY_LN units whether or not the key holds a NUL, so the key must supply
  // that many units; the field then needs ENQ_KEY_LN + 1 units for the terminator.
  std::memcpy(field, key, ENQ_KEY_LN * sizeof(ORV_UTF16));
  field[ENQ_KEY_LN] = 0;
}

}  // namespace

// ---- wrappers ------------------------------------------------------------------------

int Enque() {
  EnqGlobalRequest& r = EnqGlobalReq;
  banner(u"Enque");
  EnqParamsOnce();
  DPTRC(TrcFileEnq, 2, u"Obj:  %.*s, Granules: %d User: %.*s\n", ENQ_OBJ_LN, r.Obj, r.ActGranules, ENQ_KEY_LN,
        r.User);
  DPTRC(TrcFileEnq, 2, u"UsTp: %.*s UsVB: %.*s\n", 1, r.UsTp, ENQ_KEY_LN, r.UsVB);
  // A lock request always waits for the answer, so OpMode is forced to '1' here rather than taken
  // from the wait parameter.
  setOpcode(r, OPCODE_ENQUE);
  r.OpMode[0] = u'1';
  r.OpMode[1] = 0;
  return EnqExecReq();
}

int Deque(ORV_UTF16 opcode) {
  EnqGlobalRequest& r = EnqGlobalReq;
  banner(u"Deque");
  EnqParamsOnce();
  DPTRC(TrcFileEnq, 2, u"OpCode: %c, Obj: %.*s, Granules: %d User: %.*s\n", opcode, ENQ_OBJ_LN, r.Obj,
        r.ActGranules, ENQ_KEY_LN, r.User);
  DPTRC(TrcFileEnq, 2, u"UsTp: %.*s UsVB: %.*s\n", 1, r.UsTp, ENQ_KEY_LN, r.UsVB);
  setOpcode(r, opcode);
  releaseWaitMode(r);
  return EnqExecReq();
}

int DequeAll() {
  EnqGlobalRequest& r = EnqGlobalReq;
  banner(u"DequeAll");
  EnqParamsOnce();
  DPTRC(TrcFileEnq, 2, u"User: %.*s UsVB: %.*s\n", ENQ_KEY_LN, r.User, ENQ_KEY_LN, r.UsVB);
  setOpcode(r, OPCODE_DEQUE_ALL);
  releaseWaitMode(r);
  // DeqAllSetup's choice is applied after releaseWaitMode so that it overrides both a leftover '1'
  // and the parameter; a choice of 0 leaves releaseWaitMode's result.
  if (deqAllChoice == 1) r.OpMode[0] = u'0';
  else if (deqAllChoice == 2) r.OpMode[0] = u'1';
  // The choice is cleared before the request is sent, so it serves exactly one DequeAll even when
  // that request fails.
  deqAllChoice = 0;
  return EnqExecReq();
}

int EnquePerm(const ORV_UTF16* updateOwner) {
  EnqGlobalRequest& r = EnqGlobalReq;
  banner(u"EnquePerm");
  EnqParamsOnce();
  blank(r.User, ENQ_KEY_LN);
  blank(r.Uname, ENQ_UNAME_LN);
  blank(r.Client, ENQ_CLIENT_LN);
  blank(r.Obj, ENQ_OBJ_LN);
  r.UsTp[0] = u'2';
  r.UsTp[1] = 0;
  if (updateOwner != nullptr) {
    copyKey(r.UsVB, updateOwner);
    // Setting '0' clears any '1' left by an earlier request, so the releaseWaitMode call below
    // then takes the wait from EnqDequeWaitAnswer.
    r.OpMode[0] = u'0';
  }
  DPTRC(TrcFileEnq, 2, u"UsVB: %.*s\n", ENQ_KEY_LN, r.UsVB);
  setOpcode(r, OPCODE_PERM);
  releaseWaitMode(r);
  return EnqExecReq();
}

// Only fills the record and stores the choice; nothing is sent until DequeAll, and EnqParamsOnce
// is not run here.
int DeqAllSetup(const ORV_UTF16* owner, const ORV_UTF16* updateOwner, int wait) {
  EnqGlobalRequest& r = EnqGlobalReq;
  blank(r.Uname, ENQ_UNAME_LN);
  blank(r.Client, ENQ_CLIENT_LN);
  blank(r.Tcode, ENQ_TCODE_LN);
  blank(r.Obj, ENQ_OBJ_LN);
  copyKey(r.User, owner);
  copyKey(r.UsVB, updateOwner);
  r.UsTp[0] = u'3';
  r.UsTp[1] = 0;
  // OpMode '0' makes the next DequeAll's releaseWaitMode consult the parameter unless the stored
  // choice overrides it.
  r.OpMode[0] = u'0';
  r.OpMode[1] = 0;
  // Any value other than 0, 1 or 2 is traced and treated as 0, so the next DequeAll then waits as
  // the parameter says.
  if (wait != 0 && wait != 1 && wait != 2) {
    DPTRC_ERR(TrcFileEnq, u"DeqAllSetup: invalid DequeWaitAnswer=%d", wait);
    wait = 0;
  }
  deqAllChoice = wait;
  return 0;
}

int EnqueOp(ORV_UTF16 opcode, bool wait) {
  EnqGlobalRequest& r = EnqGlobalReq;
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"EnqueOp");
  DPTRC(TrcFileEnq, 2, u"OpCode: %c, Obj: %.*s, Granules: %d User: %.*s\n", opcode, ENQ_OBJ_LN, r.Obj,
        r.ActGranules, ENQ_KEY_LN, r.User);
  DPTRC(TrcFileEnq, 2, u"UsVB: %.*s UsTp: %.*s\n", ENQ_KEY_LN, r.UsVB, 1, r.UsTp);
  EnqParamsOnce();
  r.OpCode[0] = opcode;
  r.OpCode[1] = 0;
  // A '1' already in the record wins; only otherwise does the wait argument decide.
  if (r.OpMode[0] != u'1') r.OpMode[0] = wait ? u'1' : u'0';
  return EnqExecReq();
}

int EnqueInfo() {
  EnqGlobalRequest& r = EnqGlobalReq;
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"EnqueInfo");
  EnqParamsOnce();
  // A listing selects by exactly one granule; any other count logs the opcode and the object, cut
  // to 24 units, and is refused.
  if (r.ActGranules != 1) {
    ORV_UTF16 text[24];
    snprintfU16Cut(text, 24, u"%c%.*s", r.OpCode[0], ENQ_OBJ_LN, r.Obj);
    DPTRC_LOG_LOC(u"enxxhead", u"GE1", u"%32.32s", text);
    return ENQ_INVALID_REQUEST;
  }
  // Dummy answers success without a listing, local reads the lock table in this process with
  // delivery to the callback, and every remote kind sends a query.
  switch (ProcessLocation) {
    case ENQ_COM_DUMMY:
      return ORV_O_K;
    case ENQ_COM_LOCAL:
      EnqQueryMode = ENQ_QUERY_DELIVER;
      return EnqInfoMem(r.Granule[0].Name, r.Granule[0].Arg, r.Client, r.Uname);
    case ENQ_COM_REMOTE_TASKHANDLER: case ENQ_COM_REMOTENI: case ENQ_COM_REMOTEHA:
    case ENQ_COM_REMOTESA: case ENQ_COM_SHORTCUT_FOR_TEST: case ENQ_COM_REMOTESATH:
      return EnqueQueryRemote(r.Granule[0].Name, r.Granule[0].Arg, r.Client, r.Uname);
    default:
      return ENQ_INVALID_REQUEST;
  }
}

// ---- the query send --------------------------------------------------------------------

namespace {

const ORV_UTF16* locName(int loc) {
  static ORV_UTF16 names[10][24];
  // Out-of-range locations share the name of location 0; each of the ten slots is converted once,
  // on first use.
  if (loc < 0 || loc > 9) loc = 0;
  ORV_UTF16* n = names[loc];
  if (n[0] == 0) {
    RscpA7ToU16Cut(n, 24, EnqLocationName(loc));
  }
  return n;
}

uint32_t elapsedSince(uint32_t start) {
  uint32_t now = EnqRequestClock();
  // Handles one wrap of the clock: with start = PfClockMax - 5 and now = 10, elapsed = 10 + 5 + 1
  // = 16 ticks.
  return now >= start ? now - start : now + (PfClockMax - start) + 1;
}

// Closes the statistics interval, writes the completed record; the result.
int finishQuery(int rc, uint32_t recordId, bool statOpen) {
  // The statistics interval is closed only when it was opened; the record started at the beginning
  // of the request is completed with the remote and request times.
  if (statOpen) PfStatStubEnd();
  RstrEnqRecordTimed(EnqGlobalReq, rc, EnqGlobalStat.T_Remote, EnqGlobalStat.T_Request, recordId);
  return rc;
}

}  // namespace

int EnqExecReq2(uint8_t* form, uint8_t** response, int32_t maxResponseSize) {
  EnqGlobalStatistics& st = EnqGlobalStat;
  EnqInitRequestStatistics();
  uint32_t recordId = 0;
  // The record id obtained here is the one finishQuery completes, so every return path must go
  // through finishQuery.
  RstrEnqRecord(EnqGlobalReq, &recordId);
  // The interval needs both the transaction statistics and the statistics switch.
  const bool statOpen = EnqTransStatistics != 0 && PfStatActive != 0;
  if (statOpen) PfStatStubBegin();
  *response = nullptr;
  const int loc = ProcessLocation;
  if (loc == ENQ_COM_DUMMY) {
    // The dummy location answers success in the caller's form itself, with the result written
    // big-endian at QF_RESULT.
    OrvPutBe16(form + QF_RESULT, ORV_O_K);
    *response = form;
    return finishQuery(ORV_O_K, recordId, statOpen);
  }
  // A local location has no server to send a form to, so the form comes back with ENQ_ERROR as its
  // result.
  if (loc == ENQ_COM_LOCAL) {
    DPTRC_ERR(TrcFileEnq, u"%s: illegal ProcessLocation == ENQ_COM_LOCAL", u"EnqExecReq2");
    OrvPutBe16(form + QF_RESULT, uint16_t(ENQ_ERROR));
    *response = form;
    return finishQuery(ENQ_ERROR, recordId, statOpen);
  }
  const uint32_t remoteStart = EnqRequestClock();
  // Version and ident head the form; the answer must carry the same two words to be accepted.
  EnqQryPut32(form, ENQ_QRY_VERSION, true);
  EnqQryPut32(form + 4, ENQ_QRY_IDENT, true);
  // Taken after the header is written, so T_Server_Call covers only the server call, while
  // T_Remote also covers the header.
  const uint32_t callStart = EnqRequestClock();
  // The wait flag is one unit; the form may carry it in either byte order.
  const bool wait = (form[QF_OPMODE] == 0 && form[QF_OPMODE + 1] == '1') ||
                    (form[QF_OPMODE] == '1' && form[QF_OPMODE + 1] == 0);
  DPTRC(TrcFileEnq, 2, u"Call Enqueue Server via %s, WaitAnswer = %d\n", locName(loc), int(wait));
  uint8_t* answer = form;
  int rc;
  // Only the HA and SA routes can send a form; every other remote location is traced, its times
  // are charged, and it ends as ENQ_ERROR.
  if (loc == ENQ_COM_REMOTEHA) {
    rc = ENHA_DoRequest(form, maxResponseSize, wait ? 1 : 0, &answer);
    if (rc != 0) DPTRC_ERR(TrcFileEnq, u"Enqueue: ENHA_DoRequest() error %d", rc);
  } else if (loc == ENQ_COM_REMOTESA) {
    rc = ENSA_DoRequest(form, maxResponseSize, wait ? 1 : 0, &answer);
    if (rc != 0) DPTRC_ERR(TrcFileEnq, u"Enqueue: ENSA_DoRequest() error %d", rc);
  } else {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: Invalid process location %s\n", locName(loc));
    st.T_Server_Call += elapsedSince(callStart);
    st.T_Remote += elapsedSince(remoteStart);
    return finishQuery(ENQ_ERROR, recordId, statOpen);
  }
  DPTRC(TrcFileEnq, 2, u"Return from Enqueue Server via %s\n", locName(loc));
  if (answer != form) DPTRC(TrcFileEnq, 2, u"Different Response Buffer\n");
  st.T_Server_Call += elapsedSince(callStart);
  // A nonzero code from the transport is returned as it is, and the answer is not read.
  if (rc == 0) {
    if (answer != nullptr && EnqQryGet32(answer, true) == uint32_t(ENQ_QRY_VERSION) &&
        EnqQryGet32(answer + 4, true) == uint32_t(ENQ_QRY_IDENT)) {
      // The result is signed: 0xFFFF in the answer becomes -1.
      rc = int16_t(OrvGetBe16(answer + QF_RESULT));
      *response = answer;
    } else {
      DPTRC_LOG(u"GEB", u"");
      DPTRC_LOG(u"GZZ", u"Invalid response record format\n");
      // An answer without the expected version and ident is refused, and no response is handed
      // out.
      rc = ENQ_INVALID_REQUEST;
    }
  }
  st.T_Remote += elapsedSince(remoteStart);
  return finishQuery(rc, recordId, statOpen);
}

// Takes no action: traces its name and reports 0.
int EnqueQueryCancel(const void*, const void*, const void*, const void*) {
  banner(u"EnqueQueryCancel");
  return 0;
}

// ---- accessors ---------------------------------------------------------------------------

int EnqGetStamp(uint32_t* stamp) {
  // A null pointer is only traced; the result is 0 either way.
  if (stamp == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"EnqGetStamp( %p ) invalid argument", static_cast<void*>(stamp));
    return 0;
  }
  for (int i = 0; i < 3; i++) stamp[i] = EnqLastStamp[i];
  DPTRC(TrcFileEnq, 2, u"EnqGetStamp( %p ), Stamp =  %5d:%9d:%9d\n", static_cast<void*>(stamp), int(stamp[0]),
        int(stamp[1]), int(stamp[2]));
  return 0;
}

int EnCcGetStamp(uint32_t** stamp, ORV_UTF16** stampText) {
  const char16_t* fn = u"EnCcGetStamp";
  DPTRC(TrcFileEnq, 3, u"%s(%p, %p)\n", fn, static_cast<void*>(stamp), static_cast<void*>(stampText));
  if (stamp != nullptr) {
    *stamp = EnqLastStamp;
    DPTRC(TrcFileEnq, 2, u"%s: StampPtr %p = %d %d %d\n", fn, static_cast<void*>(EnqLastStamp),
          int(EnqLastStamp[0]), int(EnqLastStamp[1]), int(EnqLastStamp[2]));
  }
  if (stampText != nullptr) {
    *stampText = EnqFullStamp;
    DPTRC(TrcFileEnq, 2, u"%s: StampStrStr %p = %s\n", fn, static_cast<void*>(EnqFullStamp), EnqFullStamp);
  }
  return 0;
}

int EnCcGetCollisionInfo2(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner, ORV_UTF16** tcode) {
  const char16_t* fn = u"EnCcGetCollisionInfo2";
  DPTRC(TrcFileEnq, 2, u"%s(%p %p %p %p)\n", fn, static_cast<void*>(uname), static_cast<void*>(obj),
        static_cast<void*>(owner), static_cast<void*>(tcode));
  if (uname != nullptr) {
    // Each field is terminated in place at its width, so the store must be one unit wider than the
    // width; the pointers stay valid and change with the next lock request.
    EnqCollUname[ENQ_UNAME_LN] = 0;
    *uname = EnqCollUname;
    DPTRC(TrcFileEnq, 3, u"%s: CollisionUname   = %s\n", fn, EnqCollUname);
  }
  if (obj != nullptr) {
    EnqCollObj[ENQ_OBJ_LN] = 0;
    *obj = EnqCollObj;
    DPTRC(TrcFileEnq, 3, u"%s: CollisionObj     = %s\n", fn, EnqCollObj);
  }
  if (owner != nullptr) {
    EnqCollOwner[ENQ_KEY_LN] = 0;
    *owner = EnqCollOwner;
    DPTRC(TrcFileEnq, 3, u"%s: CollisionOwnerId = %s\n", fn, EnqCollOwner);
  }
  if (tcode != nullptr) {
    EnqCollTcode[ENQ_TCODE_LN] = 0;
    *tcode = EnqCollTcode;
    DPTRC(TrcFileEnq, 3, u"%s: CollisionTcode     = %s\n", fn, EnqCollTcode);
  }
  return 0;
}

int EnqGetProcessLocation() { return ProcessLocation; }

int EnqStoreInfoLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                     const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                     const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  // The line goes to the callback, whatever the listing's mode is.
  int32_t mode0 = EnqQueryMode;
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSendEntry(name, mode, arg, user, usvb, obj, client, uname, tcode, use, useVB, backupType);
  // Restoring the mode keeps the listing's own mode for the lines it handles afterwards.
  EnqQueryMode = mode0;
  return 0;
}
