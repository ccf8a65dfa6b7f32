// Test drivers of the enqueue client: the test parameter table, AcEnque with
// its two roads (owner block through the client call, or the request record
// filled directly), EnqQueryFromParams, AcEnqueWC and the snapshot store
// routines.
//
// Divisions: the parameter table; field helpers; the direct road of AcEnque
// (owner, granules, route, collision write-back, delay on reject); AcEnque;
// the listing and the variable filler; the snapshot routines.
#include "enq/testdrv.h"

#include <cstdlib>
#include <unistd.h>

#include "diag/param.h"
#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/enqid.h"
#include "enqdef/lockmodes.h"
#include "enq/param.h"
#include "enqdef/services.h"
#include "enq/snapshot.h"
#include "enq/wrappers.h"
#include "enqdef/opcodes.h"
#include "os/ntport.h"
#include "text/text.h"

// The test parameter table: a slot whose Name starts with NUL is free, AcSetParam fills a slot of
// the same name or else the first free one, and AcFindParam scans it by name.
AcTestParam AcTestParams[AC_PARAM_COUNT];

namespace {

// Every road fills this one global request record, and the wrappers dispatch it from there.
EnqGlobalRequest& R() { return EnqGlobalReq; }

// The sum of the d units waited after refused locks (delayOnReject). AcRetryCount reads it and
// AcResetRetryCount sets it back to 0.
int32_t retryCount = 0;

}  // namespace

// ---- the parameter table -------------------------------------------------------------

AcTestParam* AcFindParam(const ORV_UTF16* name) {
  // A null or empty name never matches, since an empty Name is what marks a free slot.
  if (name == nullptr || name[0] == 0) return nullptr;
  // A linear scan; the compare stops after AC_PARAM_NAME_LN + 1 units, which is enough because
  // stored names are never longer than AC_PARAM_NAME_LN.
  for (AcTestParam& p : AcTestParams)
    if (p.Name[0] != 0 && strncmpU16(p.Name, name, AC_PARAM_NAME_LN + 1) == 0) return &p;
  return nullptr;
}

int AcSetParam(const ORV_UTF16* name, const ORV_UTF16* value) {
  // A name too long is refused with 8 before the table is touched, so it is never cut down into
  // the name of another parameter.
  if (name == nullptr || name[0] == 0 || strnlenU16(name, AC_PARAM_NAME_LN + 1) > AC_PARAM_NAME_LN)
    return ENQ_ERROR;
  AcTestParam* p = AcFindParam(name);
  // Runs only when the name is new; with no free slot left, p stays null and the call answers 8.
  for (int i = 0; p == nullptr && i < AC_PARAM_COUNT; ++i)
    if (AcTestParams[i].Name[0] == 0) p = &AcTestParams[i];
  if (p == nullptr) return ENQ_ERROR;
  size_t nl = strnlenU16(name, AC_PARAM_NAME_LN);
  memcpyU16(p->Name, name, nl);
  p->Name[nl] = 0;
  // The value is cut at AC_PARAM_VALUE_LN units; a null value is stored as an empty one of Length
  // 0.
  size_t vl = value != nullptr ? strnlenU16(value, AC_PARAM_VALUE_LN) : 0;
  if (vl > 0) memcpyU16(p->Value, value, vl);
  p->Value[vl] = 0;
  // Length is what paramValue hands out and what writeCollisions and putFourDigits check.
  p->Length = int32_t(vl);
  return 0;
}

void AcClearParams(void) {
  // Value-initialising each slot empties its Name, so every slot is free again.
  for (AcTestParam& p : AcTestParams) p = AcTestParam{};
}

namespace {

// ---- field helpers ----------------------------------------------------------------------

// The value of a parameter and its length; null and 0 when it is missing.
const ORV_UTF16* paramValue(const char16_t* name, int32_t* length = nullptr) {
  const AcTestParam* p = AcFindParam(name);
  if (length != nullptr) *length = p != nullptr ? p->Length : 0;
  return p != nullptr ? p->Value : nullptr;
}

ORV_UTF16 firstUnit(const char16_t* name) {
  const ORV_UTF16* v = paramValue(name);
  return v != nullptr ? v[0] : 0;
}

// Blanks over the width and a NUL, then the first units of the text.
void putCut(ORV_UTF16* field, const ORV_UTF16* text, size_t width, size_t length) {
  // Example: width 8 and the text "AB" of length 2 give "AB" followed by six blanks; a longer text
  // is cut at the width.
  EnqBlankField(field, width);
  if (text != nullptr) memcpyU16(field, text, length < width ? length : width);
}

// An owner key of the direct road: blanks, then the parameter's first units;
// missing or all blanks leaves the field empty.
void putKey(ORV_UTF16* field, const char16_t* name) {
  int32_t n = 0;
  const ORV_UTF16* v = paramValue(name, &n);
  putCut(field, v, ENQ_KEY_LN, size_t(n));
  // When StrIsBlankU finds the value blank, the key starts with NUL and so stays empty instead of
  // holding blanks.
  if (StrIsBlankU(v, n)) field[0] = 0;
}

// A granule parameter: a value of 131 units is the older form (10-unit name,
// mode, 120-unit argument); 32 units or more: 30-unit name, mode, argument.
// 0, or 8 for another length or a mode the client does not accept.
int parseGranule(const ORV_UTF16* v, int32_t n, ORV_UTF16* mode, ORV_UTF16* name, ORV_UTF16* arg) {
  size_t nameLn, argMax;
  // The 131 test must come first: 131 is also at least ENQ_NAME_LN + 2, so it would otherwise be
  // read in the newer layout.
  if (n == 131) {
    DPTRC(TrcFileEnq, 1, u"Enqueue: old style granule length\n");
    DPTRC(TrcFileEnq, 1, u"Line = %.*s\n", n, v);
    nameLn = 10;
    argMax = 120;
  } else if (n >= ENQ_NAME_LN + 2) {
    nameLn = ENQ_NAME_LN;
    argMax = ENQ_ARG_LN;
  } else {
    DPTRC_ERR(TrcFileEnq, u"Invalid parameter length: %s = %.*s", u"Granule", n, v);
    return ENQ_ERROR;
  }
  putCut(name, v, ENQ_NAME_LN, nameLn);
  // The length checks keep n at least nameLn + 2, so argLn is at least 1; in the older form it is
  // 131 - 10 - 1 = 120.
  size_t argLn = size_t(n) - nameLn - 1;
  putCut(arg, v + nameLn + 1, ENQ_ARG_LN, argLn < argMax ? argLn : argMax);
  *mode = v[nameLn];
  if (!EnqIsAcceptedMode(*mode)) {
    DPTRC_ERR(TrcFileEnq, u"Invalid parameter value: %s = %c", u"Gra.Mode", *mode);
    return ENQ_ERROR;
  }
  return 0;
}

// ---- the owner-block road ----------------------------------------------------------------

// A parameter cut at its field width into `buf` (width + 1 units); null when missing.
const ORV_UTF16* cutParam(ORV_UTF16* buf, const char16_t* name, size_t width) {
  // buf must hold width + 1 units; a missing parameter answers null, so the owner block's field
  // stays null.
  int32_t n = 0;
  const ORV_UTF16* v = paramValue(name, &n);
  if (v == nullptr) return nullptr;
  size_t k = size_t(n) < width ? size_t(n) : width;
  memcpyU16(buf, v, k);
  buf[k] = 0;
  return buf;
}

int clientCallRoad() {
  ORV_UTF16 user[ENQ_KEY_LN + 1], usvb[ENQ_KEY_LN + 1], client[ENQ_CLIENT_LN + 1], uname[ENQ_UNAME_LN + 1],
      tcode[ENQ_TCODE_LN + 1], obj[ENQ_OBJ_LN + 1], name[ENQ_NAME_LN + 1], arg[ENQ_ARG_LN + 1];
  // Value-initialised, so every field whose parameter is missing stays null or 0.
  EnqOwnerBlock b{};
  b.User = cutParam(user, u"USER", ENQ_KEY_LN);
  b.UsVB = cutParam(usvb, u"USVB", ENQ_KEY_LN);
  ORV_UTF16 tp = firstUnit(u"USTP");
  // USTP 'N' becomes 0 in the block; any other first unit passes as it is, and 0 when missing.
  b.UsTp = tp == u'N' ? 0 : tp;
  b.Client = cutParam(client, u"CLIENT", ENQ_CLIENT_LN);
  b.Uname = cutParam(uname, u"UNAME", ENQ_UNAME_LN);
  b.Tcode = cutParam(tcode, u"TCODE", ENQ_TCODE_LN);
  b.Obj = cutParam(obj, u"ENQOBJ", ENQ_OBJ_LN);
  int32_t n = 0;
  // This road reads only granule 01, so it sends one granule at most.
  if (const ORV_UTF16* g = paramValue(u"01", &n)) {
    ORV_UTF16 mode = 0;
    if (int rc = parseGranule(g, n, &mode, name, arg)) return rc;
    b.Mode = mode;
    b.Name = name;
    b.Arg = arg;
  }
  return EnCcEnque2(firstUnit(u"OPCODE"), 0, 0, &b, 0, nullptr, nullptr);
}

// ---- the direct road ------------------------------------------------------------------------

bool readsGranules(ORV_UTF16 op) {
  // Only these four opcodes read object, owner type, client fields and granules; the others go out
  // without them.
  return op == OPCODE_ENQUE || op == OPCODE_DEQUE || op == OPCODE_REMOVE_GENERIC || op == OPCODE_REMOVE;
}

// Object, owner type, client fields and granules of a lock or release.
int fillLockFields(ORV_UTF16 op) {
  EnqGlobalRequest& r = R();
  int32_t n = 0;
  const ORV_UTF16* obj = paramValue(u"ENQOBJ", &n);
  // Without ENQOBJ nothing is dispatched: a GE1 log line and ENQ_INVALID_REQUEST.
  if (obj == nullptr) {
    DPTRC_LOG(u"GE1", u"%c%12.12s", op, u"ENQOBJ");
    return ENQ_INVALID_REQUEST;
  }
  putCut(r.Obj, obj, ENQ_OBJ_LN, size_t(n));
  ORV_UTF16 tp = firstUnit(u"USTP");
  // A missing USTP gives 0, which is traced as a blank.
  if (tp != u'1' && tp != u'2' && tp != u'3') {
    DPTRC_LOG(u"GE1", u"USTP != {1 or 2 or 3}");
    DPTRC_ERR(TrcFileEnq, u"Enqueue: USTP = %c invalid argument", tp != 0 ? tp : u' ');
    return ENQ_ERROR;
  }
  r.UsTp[0] = tp;
  r.UsTp[1] = 0;
  const ORV_UTF16* v = paramValue(u"CLIENT", &n);
  putCut(r.Client, v, ENQ_CLIENT_LN, size_t(n));
  v = paramValue(u"UNAME", &n);
  putCut(r.Uname, v, ENQ_UNAME_LN, size_t(n));
  v = paramValue(u"TCODE", &n);
  putCut(r.Tcode, v, ENQ_TCODE_LN, size_t(n));
  r.ActGranules = 0;
  for (int i = 0; i < ENQ_MAX_GRANULES; ++i) {
    // Granules come from the parameters "01", "02", and so on: i = 11 looks up "12". The first
    // missing one ends the list, so a gap drops the granules after it.
    ORV_UTF16 gname[3] = {ORV_UTF16(u'0' + (i + 1) / 10), ORV_UTF16(u'0' + (i + 1) % 10), 0};
    const ORV_UTF16* g = paramValue(gname, &n);
    if (g == nullptr) break;
    EnqGranule& gr = r.Granule[i];
    // On a parse error ActGranules still counts only the granules parsed before.
    if (int rc = parseGranule(g, n, &gr.Mode[0], gr.Name, gr.Arg)) return rc;
    gr.Mode[1] = 0;
    DPTRC(TrcFileEnq, 2, u"...Granule %d: %.*s %c, %.*s\n", i, ENQ_NAME_LN, gr.Name, gr.Mode[0], ENQ_ARG_LN,
          gr.Arg);
    r.ActGranules = i + 1;
  }
  return 0;
}

bool isAdminOp(ORV_UTF16 op) {
  // The same opcodes that runLocal hands to EnqueOpMem.
  for (const char16_t* p = u"4NGJ0-BEDOVXxYyZzAC"; *p != 0; ++p)
    if (*p == op) return true;
  return false;
}

int route(ORV_UTF16 op) {
  // Enque always dispatches in wait mode; the release routes keep OpMode '1' and set anything else
  // to '0'.
  if (op == OPCODE_ENQUE) return Enque();
  if (op == OPCODE_DEQUE || op == OPCODE_REMOVE_GENERIC || op == OPCODE_REMOVE) return Deque(op);
  if (op == OPCODE_DEQUE_ALL) return DequeAll();
  if (op == OPCODE_PERM) return EnquePerm(nullptr);
  // For administrative opcodes the wait flag comes from OpMode, which SYNCHRON set in directRoad.
  if (isAdminOp(op)) return EnqueOp(op, R().OpMode[0] == u'1');
  DPTRC_ERR(TrcFileEnq, u"AcEnque: OpCode %c (not implemented)", op);
  DPTRC_LOG(u"GE6", u"%c", op);
  return ENQ_INVALID_REQUEST;
}

// A record field (terminated at its width) written over a parameter.
void writeBack(const char16_t* name, const ORV_UTF16* field, size_t width) {
  ORV_UTF16 v[ENQ_KEY_LN + 1];
  // strnlenU16 stops at a NUL inside the width, so the copy ends where the field's text ends.
  size_t n = strnlenU16(field, width);
  memcpyU16(v, field, n);
  v[n] = 0;
  AcSetParam(name, v);
}

void writeCollisions(ORV_UTF16 op) {
  const EnqGlobalRequest& r = R();
  writeBack(u"COLLISION_UNAME", r.CollUname, ENQ_UNAME_LN);
  writeBack(u"COLLISION_OBJECT", r.CollObj, ENQ_OBJ_LN);
  writeBack(u"COLLISION_TCODE", r.Tcode, ENQ_TCODE_LN);
  AcTestParam* own = AcFindParam(u"OWN_COLLISIONS");
  // OWN_COLLISIONS must exist with a length of 2 to 9; otherwise a GE1 line is logged and the
  // three write-backs above stay done.
  if (own == nullptr || own->Length < 2 || own->Length > 9) {
    DPTRC_LOG(u"GE1", u"%c%s", op, u"OWN_COLLISIONS");
    return;
  }
  ORV_UTF16 text[16];
  // Width and precision are both the variable's length, so the count is zero-padded: length 3 and
  // 7 give "007".
  snprintfU16(text, 16, u"%*.*d", own->Length, own->Length, r.OwnCollisions);
  memcpyU16(own->Value, text, size_t(own->Length));
  own->Value[own->Length] = 0;
}

void enqIdCheck() {
  EnqGlobalRequest& r = R();
  DPTRC(TrcFileEnq, 3, u"Calling EnqId_EN_ObjShMem_Check in AcEnque\n");
  // The result is only traced; it does not change what AcEnque answers.
  int e = EnqId_EN_ObjShMem_Check(&r.EnqId, &r.ReqOrd, 1);
  if (e == ORV_O_K)
    DPTRC(TrcFileEnq, 3, u"EnqId_EN_ObjShMem_Check (AcEnque) rtc = ORV_O_K\n");
  else
    DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_EN_ObjShMem_Check (AcEnque) rtc = %d", e);
}

// These three answers count as a lock collision and lead to the delay.
bool isCollision(int rc) { return rc == ENQ_FAIL_OWN || rc == ENQ_FAIL || rc == ENQ_FAIL_OWN_PARTIAL; }

void reportRetry() {
  const EnqGlobalRequest& r = R();
  const ORV_UTF16* key = r.Granule[0].Arg;
  // Level 1 writes the trace lines at trace level 2, level 2 at trace level 1, and level 3 as GZZ
  // log lines; other levels write nothing.
  switch (delay_log_level) {
    case 1:
    case 2: {
      int level = delay_log_level == 1 ? 2 : 1;
      DPTRC(TrcFileEnq, level, u"Appl.lock retry: %ds Uname:%s Obj:%s  Key:%s\n", retryCount, r.Uname, r.Obj, key);
      DPTRC(TrcFileEnq, level, u"lock collision with Uname:%s Obj:%s  Key:%s\n", r.CollUname, r.CollObj,
            r.CollUser);
      break;
    }
    case 3:
      DPTRC_LOG(u"GZZ", u"% 10d", retryCount);
      DPTRC_LOG(u"GZZ", u"Uname: %s", r.Uname);
      DPTRC_LOG(u"GZZ", u"Obj: %s\n", r.Obj);
      DPTRC_LOG(u"GZZ", u"Key: %s\n", key);
      break;
    default:
      break;
  }
}

// The wait after a refused lock: d units of 1000 / delay_max_refine ms and a
// random part of at most half the jitter.
void delayOnReject() {
  ORV_UTF16 c = firstUnit(u"DELAY_ON_REJECT");
  // Only a first unit of 1 to 9 waits; anything else leaves the delay and retryCount alone.
  if (c < u'1' || c > u'9') return;
  int d = c - u'0';
  // The random part keeps the range of a 15-bit generator.
  int64_t r = int64_t(rand() & 0x7fff) * delay_jitter / 32767;
  // Values above half the jitter drop by half, so r ends in 0..jitter/2. With a jitter of 100, a
  // draw of 80 becomes 30 and a draw of 40 stays 40.
  if (r > delay_jitter / 2) r -= delay_jitter / 2;
  // Guards the division below against a refine of 0 or less. Example: d = 3 and refine 4 give 3 *
  // 250 = 750 ms plus r.
  int refine = delay_max_refine > 0 ? delay_max_refine : 1;
  int32_t t = int32_t(r) + d * (1000 / refine);
  DPTRC(TrcFileEnq, 2, u"%s: delay %d ms\n", u"AcEnque", t);
  if (t > 0) NTSleepAlertable(uint32_t(t));
  retryCount += d;
  // retryCount grows by d, so it can skip multiples. With d = 3 and delay_log_time 10 it reaches
  // 30 before a report.
  if (delay_log_time > 0 && retryCount % delay_log_time == 0) reportRetry();
}

int directRoad() {
  EnqGlobalRequest& r = R();
  DPTRC(TrcFileEnq, 3, u"EnqStamp = %u %u %u\n", EnqLastStamp[0], EnqLastStamp[1], EnqLastStamp[2]);
  // The three stamp parts as 5, 9 and 9 zero-padded digits: 23 units and the NUL in 24.
  snprintfU16Cut(EnqFullStamp, 24, u"%05.5u%09.9u%09.9u", EnqLastStamp[0], EnqLastStamp[1], EnqLastStamp[2]);
  DPTRC(TrcFileEnq, 2, u"full STAMP: %s\n", EnqFullStamp);
  const ORV_UTF16 op = firstUnit(u"OPCODE");
  DPTRC(TrcFileEnq, 2, u"...OPCODE = %c\n", op);
  // The get-user opcode answers OK before the record is touched, so nothing is dispatched.
  if (op == OPCODE_GET_USER) return ORV_O_K;
  r.OpCode[0] = op;
  r.OpCode[1] = 0;
  r.Operand = 0;
  int32_t n = 0;
  const ORV_UTF16* op2 = paramValue(u"OPCODE2", &n);
  // Only an OPCODE2 of 1 to 3 units is parsed; otherwise Operand stays 0.
  if (op2 != nullptr && n >= 1 && n <= 3) {
    r.Operand = uint32_t(orvparam_parse_number(op2));
    DPTRC(TrcFileEnq, 2, u"...OPCODE2 = %s %d\n", op2, int(r.Operand));
  }
  putKey(r.User, u"USER");
  putKey(r.UsVB, u"USVB");
  r.OpMode[0] = firstUnit(u"SYNCHRON") == u'X' ? u'1' : u'0';
  r.OpMode[1] = 0;
  r.WildcardChar[0] = EnqWildcardChar;
  r.WildcardChar[1] = 0;
  if (readsGranules(op))
    if (int rc = fillLockFields(op)) return rc;
  int rc = route(op);
  // Only an enqueue writes collisions back and checks the id, even when it succeeded; only a
  // collision waits.
  if (op == OPCODE_ENQUE) {
    writeCollisions(op);
    enqIdCheck();
    if (isCollision(rc)) delayOnReject();
  }
  return rc;
}

}  // namespace

int AcEnque(void) {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"AcEnque");
  // The record's enqueue id and request order are reset before each call, before the parameters
  // are read once.
  EnqId_EN_ObjReq_Init(&R().EnqId, &R().ReqOrd);
  EnqParamsOnce();
  // C_CALL_TEST 'X' takes the owner-block road through EnCcEnque2 instead of filling the record
  // directly.
  if (firstUnit(u"C_CALL_TEST") == u'X') return clientCallRoad();
  return directRoad();
}

// ---- listing and variables ----------------------------------------------------------------

int EnqQueryFromParams(void) {
  EnqGlobalRequest& r = R();
  int32_t n = 0;
  const ORV_UTF16* v = paramValue(u"UNAME", &n);
  putCut(r.Uname, v, ENQ_UNAME_LN, size_t(n));
  DPTRC(TrcFileEnq, 2, u"...UNAME = %.*s\n", ENQ_UNAME_LN, r.Uname);
  v = paramValue(u"CLIENT", &n);
  putCut(r.Client, v, ENQ_CLIENT_LN, size_t(n));
  DPTRC(TrcFileEnq, 2, u"...CLIENT = %.*s\n", ENQ_CLIENT_LN, r.Client);
  v = paramValue(u"GRANULE", &n);
  putCut(r.Granule[0].Name, v, ENQ_NAME_LN, size_t(n));
  DPTRC(TrcFileEnq, 2, u"...GRANULE = %.*s\n", ENQ_NAME_LN, r.Granule[0].Name);
  v = paramValue(u"ARG", &n);
  putCut(r.Granule[0].Arg, v, ENQ_ARG_LN, size_t(n));
  DPTRC(TrcFileEnq, 2, u"...ARG = %.*s\n", ENQ_ARG_LN, r.Granule[0].Arg);
  // Only user name, client and the first granule are set; the other fields of the record stay as
  // the last request left them.
  r.ActGranules = 1;
  return EnqueInfo();
}

namespace {

// A number into a variable of length 4: 0, or 4 for another length.
int putFourDigits(const char16_t* name, int value) {
  AcTestParam* p = AcFindParam(name);
  // A missing variable is no error; only one of another length than 4 is refused.
  if (p == nullptr) return 0;
  if (p->Length != 4) return ENQ_INVALID_REQUEST;
  snprintfU16Cut(p->Value, 5, u"%04d", value);
  return 0;
}

// FNV-1a over the units of a text.
uint32_t textHash(const ORV_UTF16* s, int32_t n) {
  // The 32-bit FNV offset basis and prime; each 16-bit unit is xored in whole.
  uint32_t h = 2166136261u;
  for (int32_t i = 0; i < n; ++i) {
    h ^= s[i];
    h *= 16777619u;
  }
  return h;
}

}  // namespace

int AcEnqueWC(void) {
  // A refused variable stops the call before the later ones are filled.
  if (int rc = putFourDigits(u"DELAY_MAX", delay_max)) return rc;
  if (int rc = putFourDigits(u"DELAY_MAX_REFINE", delay_max_refine)) return rc;
  if (AcTestParam* p = AcFindParam(u"HEX0")) {
    DPTRC(TrcFileEnq, 2, u"AcEnqueWC. Fill Wildcard String(Size = %d): %c\n", p->Length, EnqWildcardChar);
    for (int32_t i = 0; i < p->Length; ++i) p->Value[i] = EnqWildcardChar;
  }
  AcTestParam* text = AcFindParam(u"TEXT");
  if (text == nullptr) return 0;
  // A text of the variable's length that differs from run to run: the time
  // and the process id in base 36, repeated.
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ORV_UTF16 seed[32];
  int sn = 0;
  // x = seconds * 100000 + pid % 100000, written in base 36 with the lowest digit first: x = 71
  // gives "Z1".
  for (uint64_t x = uint64_t(EnqGetUtcTime(nullptr)) * 100000u + uint64_t(getpid()) % 100000u; x != 0 && sn < 32;
       x /= 36)
    seed[sn++] = ORV_UTF16(digits[x % 36]);
  // When x is 0 the seed would be empty; the single '0' keeps the modulo below from dividing by
  // zero.
  if (sn == 0) seed[sn++] = u'0';
  // The seed is repeated over the variable: "ABC" into a length of 7 gives "ABCABCA".
  for (int32_t i = 0; i < text->Length; ++i) text->Value[i] = seed[i % sn];
  uint32_t h = textHash(text->Value, text->Length);
  if (AcTestParam* th = AcFindParam(u"TEXTHASH")) {
    ORV_UTF16 hv[16];
    int hn = snprintfU16(hv, 16, u"%010lu", h);
    // The hash as ten zero-padded digits; a longer variable is filled up with blanks, a shorter
    // one cuts the digits.
    for (int32_t i = 0; i < th->Length; ++i) th->Value[i] = i < hn ? hv[i] : u' ';
    DPTRC(TrcFileEnq, 2, u"%s: Hash %.*s %lu %.*s\n", u"AcEnqueWC", text->Length, text->Value, h, th->Length,
          th->Value);
  }
  return 0;
}

// ---- snapshot routines ----------------------------------------------------------------------

int TestSnapAlloc(int32_t sizeMax, int32_t* id) {
  const char16_t* name = u"TestSnapAlloc";
  DumpSnaps(name, u"enter", 0);
  uint32_t snapStamp[3], reqStamp[3];
  // Two fresh stamps: one names the snapshot, the other stands for the requester.
  EnqNewStamp(snapStamp, nullptr);
  EnqNewStamp(reqStamp, nullptr);
  // sid starts at 0, so the caller sees 0 when the allocation does not write an id.
  int32_t sid = 0, size = 0;
  uint8_t* area = nullptr;
  int rc = EnqAllocSnapshot(snapStamp, reqStamp, sizeMax, &sid, &area, &size);
  DPTRC(TrcFileEnq, 2, u"%s: rtc=%d, Id=%d SizeMax=%d Ptr=%p Size=%d\n", name, rc, sid, sizeMax,
        static_cast<void*>(area), size);
  if (id != nullptr) *id = sid;
  DumpSnaps(name, u"exit", sid);
  return rc;
}

int TestSnapFree(int32_t id) {
  const char16_t* name = u"TestSnapFree";
  // The dumps write only while enque/snapshot_dump is on, before and after the free.
  DumpSnaps(name, u"enter", id);
  int rc = EnqFreeSnapshot(id);
  DPTRC(TrcFileEnq, 2, u"EnqFreeSnapshot() rtc = %d\n", rc);
  DumpSnaps(name, u"exit", id);
  return rc;
}

// Read by the tests to check how long the refused locks waited.
int32_t AcRetryCount(void) { return retryCount; }
void AcResetRetryCount(void) { retryCount = 0; }
