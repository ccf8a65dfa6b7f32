// Start-up operations (EnqCcInitialOperation, EnqCcInitialize), the locality
// test they share, and the state-transfer request.
//
// Process globals: one "ran" flag per start-up operation.
#include "enq/initops.h"

#include "diag/param.h"
#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/enqid.h"
#include "enqdef/ownerkey.h"
#include "enq/param.h"
#include "enqdef/services.h"
#include "enqdef/opcodes.h"
#include "text/text.h"

namespace {

// Runs each start-up operation at most once per process and sends the state-transfer request; the
// two flags record a run and only EnqInitOpsForget clears them. Both start-up operations first ask
// EnqTableIsLocal, which reads and traces the profile, and return 0 when the table is not local.
// Only after that test do they call EnqParamsOnce. EnqCcInitialOperation then sends a lock request
// built from padded fields and fresh owner keys through EnCcEnque2. EnqCcInitialize sends a stamp
// request and then calls EnqId_Initialize. EnqStateTransfer fills the process-wide EnqGlobalReq
// from the owner block, checking field lengths, and hands it to EnqueOp.
bool initialOperationRan = false;
bool initializeRan = false;

// Gives back the value it traced, or null for an unset parameter, so callers test and trace in one
// step.
const ORV_UTF16* traceParam(const ORV_UTF16* name, const ORV_UTF16* param) {
  const ORV_UTF16* v = orvparam_value(param);
  if (v != nullptr)
    DPTRC(TrcFileEnq, 2, u"%s: %s = %s\n", name, param, v);
  else
    DPTRC(TrcFileEnq, 2, u"%s: %s = <NULL>\n", name, param);
  return v;
}

void traceLocations(const ORV_UTF16* name) {
  DPTRC(TrcFileEnq, 2, u"%s: ProcessLocation         = %d\n", name, ProcessLocation);
  DPTRC(TrcFileEnq, 2, u"%s: OriginalProcessLocation = %d\n", name, EnqConfiguredLocation);
}

// A text blank-padded (or cut) to n units and a NUL.
void padded(ORV_UTF16* field, const ORV_UTF16* text, size_t n) {
  // Blanking first keeps the units past a short text blank; strnlenU16 caps the copy at n, so a
  // longer text is cut.
  EnqBlankField(field, n);
  memcpyU16(field, text, strnlenU16(text, n));
}

// ---- EnqStateTransfer's field checks ------------------------------------------------

int refuseLength(const char16_t* label, const ORV_UTF16* text) {
  // Room for up to 160 shown units plus the terminator; a longer text appears cut at 160 in the
  // trace.
  ORV_UTF16 shown[161];
  size_t n = strnlenU16(text, 160);
  memcpyU16(shown, text, n);
  shown[n] = 0;
  DPTRC_ERR(TrcFileEnq, u"Invalid parameter length: %s = %s", label, shown);
  return ENQ_ERROR;
}

// An owner key: absent gives an empty field; otherwise exactly 58 units.
int takeKey(ORV_UTF16* field, const ORV_UTF16* key, const char16_t* label) {
  if (key == nullptr) {
    EnqBlankField(field, ENQ_KEY_LN);
    // An absent key becomes an empty string, not blanks; the presence check in EnqStateTransfer
    // judges it later.
    field[0] = 0;
    return 0;
  }
  // Counting up to one unit past the width tells an exact key from a longer one: a key of
  // ENQ_KEY_LN + 1 units counts ENQ_KEY_LN + 1 and is refused, as is a shorter one.
  if (strnlenU16(key, ENQ_KEY_LN + 1) != ENQ_KEY_LN) return refuseLength(label, key);
  memcpyU16(field, key, ENQ_KEY_LN);
  field[ENQ_KEY_LN] = 0;
  return 0;
}

// A text field of the state transfer: absent or empty gives blanks; otherwise
// exactly `width` units.
int takeText(ORV_UTF16* field, const ORV_UTF16* text, size_t width, const char16_t* label) {
  // Unlike takeKey, an empty text counts as absent and gives blanks.
  if (text == nullptr || text[0] == 0) {
    EnqBlankField(field, width);
    return 0;
  }
  if (strnlenU16(text, width + 1) != width) return refuseLength(label, text);
  memcpyU16(field, text, width);
  field[width] = 0;
  return 0;
}

}  // namespace

bool EnqTableIsLocal(const ORV_UTF16* name, bool withServer) {
  const ORV_UTF16* loc = traceParam(name, u"enque/process_location");
  const ORV_UTF16* myname = traceParam(name, u"rdisp/myname");
  const ORV_UTF16* enqname = traceParam(name, u"rdisp/enqname");
  const ORV_UTF16* wpNoEnq = traceParam(name, u"rdisp/wp_no_enq");
  if (withServer) {
    traceParam(name, u"enque/enq_host");
    traceParam(name, u"enque/enq_serv");
  }
  // The checks run in order and the first match wins; process_location "LOCAL" decides before the
  // names are compared.
  if (loc != nullptr && strcmpU16(loc, u"LOCAL") == 0) return true;
  // Names of two units or fewer never count: with myname "ab" and enqname "ab" this test fails.
  if (myname != nullptr && enqname != nullptr && strlenU16(myname) > 2 && strcmpU16(myname, enqname) == 0)
    return true;
  // A wp_no_enq of 0, or none at all, leaves the table not local.
  return wpNoEnq != nullptr && orvparam_parse_number(wpNoEnq) >= 1;
}

int EnqCcInitialOperation(void) {
  const char16_t* name = u"EnqCcInitialOperation";
  if (initialOperationRan) return ORV_O_K;
  // The flag is set before the locality test, so a not-local answer is also final until
  // EnqInitOpsForget.
  initialOperationRan = true;
  if (!EnqTableIsLocal(name, false)) {
    DPTRC(TrcFileEnq, 2, u"%s: lock table not local to this server\n", name);
    return ORV_O_K;
  }
  EnqParamsOnce();
  const ORV_UTF16* post = orvparam_value(u"enque/initial_op_post");
  traceLocations(name);

  // The lock needs owner keys like any other: two fresh ones, which no other
  // request of the process uses.
  ORV_UTF16 user[ENQ_KEY_LN + 1], usvb[ENQ_KEY_LN + 1];
  NewENKey(user);
  NewENKey(usvb);
  // Terminates both keys at ENQ_KEY_LN units so they can be used as strings.
  user[ENQ_KEY_LN] = usvb[ENQ_KEY_LN] = 0;
  ORV_UTF16 gName[ENQ_NAME_LN + 1], gArg[ENQ_ARG_LN + 1], client[ENQ_CLIENT_LN + 1], uname[ENQ_UNAME_LN + 1],
      tcode[ENQ_TCODE_LN + 1], obj[ENQ_OBJ_LN + 1];
  padded(gName, u"ENQCCINITIALIZE", ENQ_NAME_LN);
  padded(gArg, u"EnqCcInitialize(), initial lock operation to cause lock table init", ENQ_ARG_LN);
  padded(client, u"999", ENQ_CLIENT_LN);
  padded(uname, u"ENQCCINITIALIZE", ENQ_UNAME_LN);
  padded(tcode, u"ENQCCINITIALIZE", ENQ_TCODE_LN);
  padded(obj, u"ENQCCINITIALIZE", ENQ_OBJ_LN);
  EnqOwnerBlock b{};
  b.User = user;
  b.UsVB = usvb;
  b.UsTp = u'1';
  b.Client = client;
  b.Uname = uname;
  b.Tcode = tcode;
  b.Obj = obj;
  // Only a value of enque/initial_op_post whose lead digit is 1 gives 'S'; any other value gives
  // 'W'.
  b.Mode = orvparam_lead_digit(post) == 1 ? u'S' : u'W';
  b.Name = gName;
  b.Arg = gArg;
  int rc = EnCcEnque2(OPCODE_ENQUE, 0, 0, &b, 0, nullptr, nullptr);
  if (rc != ORV_O_K) {
    DPTRC_ERR(TrcFileEnq, u"%s: initial lock operation failed. rtc = %d", name, rc);
    // The flag stays set, so a failed operation is not retried by later calls.
    return rc;
  }
  DPTRC(TrcFileEnq, 1, u"%s: lock table initial operation o.k.\n", name);
  return ORV_O_K;
}

int EnqCcInitialize(void) {
  const char16_t* name = u"EnqCcInitialize";
  if (initializeRan) return ORV_O_K;
  initializeRan = true;
  if (!EnqTableIsLocal(name, true)) return ORV_O_K;
  EnqParamsOnce();
  traceLocations(name);
  // The stamp request is sent only when the location is LOCAL. Its failure is only traced; the
  // result is EnqId_Initialize's code.
  if (ProcessLocation == ENQ_COM_LOCAL) {
    DPTRC(TrcFileEnq, 2, u"%s: init lock table\n", name);
    // Its execution on the local table installs the table.
    EnqOwnerBlock b{};
    b.UsTp = u'1';
    int rc = EnCcEnque2(OPCODE_STAMP, 0, 0, &b, 0, nullptr, nullptr);
    if (rc != ORV_O_K)
      DPTRC_ERR(TrcFileEnq, u"%s: local lock table init failed. rtc = %d", name, rc);
    else
      DPTRC(TrcFileEnq, 1, u"%s: local lock table initialization o.k.\n", name);
  } else {
    DPTRC(TrcFileEnq, 2, u"%s: local table not locat to this server\n", name);
  }
  DPTRC(TrcFileEnq, 2, u"%s: init local client, call EnqId_Initialize()\n", name);
  int e = EnqId_Initialize();
  if (e != ORV_O_K)
    DPTRC_ERR(TrcFileEnq, u"%s: EnqId_Initialize() failed. rtc = %d", name, e);
  else
    DPTRC(TrcFileEnq, 1, u"%s: local enqueue client init o.k.\n", name);
  return e;
}

int EnqStateTransfer(ORV_UTF16 opcode, const uint32_t* stamp, const EnqOwnerBlock* owner, void* /*context*/) {
  // EnqGlobalReq is shared by the process; fields not set below keep their values from earlier
  // requests.
  EnqGlobalRequest& r = EnqGlobalReq;
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"EnqStateTransfer");
  EnqParamsOnce();
  if (owner == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"Missing parameter: %s", u"Owner");
    return ENQ_ERROR;
  }
  // A null stamp gives three zero words.
  for (int i = 0; i < 3; ++i) r.Stamp[i] = stamp != nullptr ? stamp[i] : 0;
  r.OpCode[0] = opcode;
  r.OpCode[1] = 0;
  // The keys are checked before the opcode, so a malformed key gives ENQ_ERROR even for a wrong
  // opcode.
  if (int rc = takeKey(r.User, owner->User, u"User")) return rc;
  if (int rc = takeKey(r.UsVB, owner->UsVB, u"UserVB")) return rc;
  r.ActGranules = 0;
  if (opcode == OPCODE_STATE_TRANSFER) {
    if (int rc = takeText(r.Client, owner->Client, ENQ_CLIENT_LN, u"Client")) return rc;
    if (int rc = takeText(r.Uname, owner->Uname, ENQ_UNAME_LN, u"Uname")) return rc;
    if (int rc = takeText(r.Tcode, owner->Tcode, ENQ_TCODE_LN, u"Tcode")) return rc;
    DPTRC(TrcFileEnq, 2, u"Uname: %.*s Mand: %.*s Tcode: %.*s\n", ENQ_UNAME_LN, r.Uname, ENQ_CLIENT_LN, r.Client,
          ENQ_TCODE_LN, r.Tcode);
  }
  // Set for every opcode before the opcode test; a state transfer then switches OpMode to '0'.
  r.OpMode[0] = u'1';
  r.OpMode[1] = 0;
  r.WildcardChar[0] = EnqWildcardChar;
  r.WildcardChar[1] = 0;
  if (opcode != OPCODE_STATE_TRANSFER) {
    DPTRC_LOG(u"GE6", u"%c", opcode);
    return ENQ_INVALID_REQUEST;
  }
  r.OpMode[0] = u'0';
  // An absent key, which takeKey left empty, fails here with ENQ_INVALID_REQUEST.
  if (!EnqFieldPresent(r.User)) {
    DPTRC_LOG(u"GE1", u"%c%12.12s", opcode, u"USER");
    return ENQ_INVALID_REQUEST;
  }
  if (!EnqFieldPresent(r.UsVB)) {
    DPTRC_LOG(u"GE1", u"%c%12.12s", opcode, u"USVB");
    return ENQ_INVALID_REQUEST;
  }
  return EnqueOp(OPCODE_STATE_TRANSFER, false);
}

// Leaves the parameters read; EnqParamsForget clears those separately.
void EnqInitOpsForget(void) { initialOperationRan = initializeRan = false; }
