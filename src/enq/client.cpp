// The client call: validation of the caller's owner block and granules into the
// request record, dispatch by opcode, the lock request with its collision store
// and enqueue-id check, the stamp and enqueue-id requests, EnqueOp and EnqueInfo.
//
// EnCcEnque2 takes a request in these steps, which the comments below name:
//   1. the granule count and the owner block checked; the request record
//      started (enqueue id, parameters, opcode, operand);
//   2. the owner key (User);
//   3. the second owner key (UsVB);
//   4. for the opcodes that read granules: the object name (4.1), the owner
//      type (4.2), the count against the array (4.3) and each granule (4.4);
//   5. for a lock request the client, user name and transaction code (a query
//      takes them cut, as given);
//   6. the operation mode '1' and the wildcard character;
//   7. the dispatch by the opcode's row: the mode by the sync flag, the owner
//      checks, then the action.
//
// Divisions: refusal helpers; field checks; EnCcEnque2's steps 2-5 (owner keys,
// object, owner type, granules, client fields); the lock, stamp and enqueue-id
// requests; the dispatch by the opcode table (enqdef/opcodes.h); the thin entries.
// EnqueOp and EnqueInfo sit with the other request wrappers (wrappers.cpp).
#include "enq/client.h"

#include <cstdint>
#include <cstring>

#include "diag/trace.h"
#include "enq/dispatch.h"
#include "enqdef/enqid.h"
#include "enqdef/lockmodes.h"
#include "enqdef/opcodes.h"
#include "enq/param.h"
#include "enq/printout.h"
#include "enqdef/query.h"
#include "enq/wrappers.h"
#include "text/u16.h"

ORV_UTF16 EnqCollUname[ENQ_UNAME_LN + 1];
ORV_UTF16 EnqCollObj[ENQ_OBJ_LN + 1];
ORV_UTF16 EnqCollTcode[ENQ_TCODE_LN + 1];
ORV_UTF16 EnqCollOwner[ENQ_KEY_LN + 1];
uint32_t EnqLastStamp[3];
ORV_UTF16 EnqFullStamp[24];

namespace {

void readParamsOnce() { EnqParamsOnce(); }

// ---- refusals -------------------------------------------------------------------
// A malformed argument: an error trace line (levels 1 and up) with the source
// location "enxxhead", and 8.
int refuse8(int line, const ORV_UTF16* fmt, ...) {
  if (TrcLevel >= 1) {
    va_list args;
    va_start(args, fmt);
    DpTrcLock();
    DpTrcSetLocation(u"enxxhead", line);
    DpTrcErrV(TrcFileEnq, fmt, args);
    DpTrcUnlock();
    va_end(args);
  }
  return ENQ_ERROR;
}

// ---- field checks -----------------------------------------------------------------
// A printable copy of a caller's text for a refusal message, cut at 160 units.
struct Shown {
  ORV_UTF16 text[161];
  explicit Shown(const ORV_UTF16* s) {
    size_t n = strnlenU16(s, 160);
    std::memcpy(text, s, n * sizeof(ORV_UTF16));
    text[n] = 0;
  }
};

// The width checks below are written out for each width instead of calling
// the text library (strnlenU16 for a caller's pointer, memchrU16 for a fixed
// field): with the count known, the compiler lays each check out whole.
// They save 7 % of the C pair's instructions and 6 % of the Java pair's
// (callgrind, bench_lockroad --callgrind-pairs and --callgrind-jpair); with
// the lock table's argument scan, 22 % of the Java pair's time (road_figures,
// 5 rounds, median of the rounds; the C pair's share was inside the noise).

// Whether a fixed field of W + 1 readable units holds exactly W units before
// its NUL: whole blocks of eight units without an early exit, the last eight
// units as one more block (from eight units on). Each block is one 16-byte
// load compared with 0 and or'ed into the result, about three instructions
// for eight units; the compiler's own vectorising of a loop over the units
// took twice that.
template <size_t W>
bool hasExactWidth(const ORV_UTF16* s) {
  if constexpr (W < 8) {
    uint16_t nul = 0;
    for (size_t i = 0; i < W; ++i) nul |= uint16_t(-uint16_t(s[i] == 0));
    return nul == 0 && s[W] == 0;
  } else {
    typedef uint16_t Block __attribute__((vector_size(16)));
    typedef int16_t Mask __attribute__((vector_size(16)));  // all ones in the lane of a NUL
    Mask nul{};
    auto look = [&](size_t at) {
      Block b;
      std::memcpy(&b, s + at, sizeof b);
      nul |= b == 0;
    };
#pragma GCC unroll 32
    for (size_t i = 0; i + 8 <= W; i += 8) look(i);
    if (W % 8 != 0) look(W - 8);
    uint64_t half[2];
    std::memcpy(half, &nul, sizeof half);
    return (half[0] | half[1]) == 0 && s[W] == 0;
  }
}

// Whether a caller's text holds exactly W units before its NUL, read one unit
// at a time and never past the NUL; the loop laid out whole, a compare and a
// branch per unit.
template <size_t W>
bool isOfWidthByUnit(const ORV_UTF16* s) {
#pragma GCC unroll 64
  for (size_t i = 0; i < W; ++i)
    if (s[i] == 0) return false;
  return s[W] == 0;
}

// Whether a caller's text holds exactly W units before its NUL, never read
// past the page that holds its NUL or unit W. From 16 units on (the owner
// keys, the object name) the text library's chunk scan: taking the owner keys
// of a C pair or a Java pair cost 580 instructions unit by unit and about 430
// a chunk at a time (callgrind, bench_lockroad --callgrind-pairs and
// --callgrind-jpair).
template <size_t W>
bool isOfWidth(const ORV_UTF16* s) {
  if constexpr (W < 16) return isOfWidthByUnit<W>(s);
  else return strnlenU16(s, W + 1) == W;
}

// Copies a text of exactly W units with its NUL into a record field.
// Answers false (the field untouched) when the length differs. A text in a
// fixed field (a granule record: W + 1 units readable) is checked a block at
// a time; a caller's pointer is never read past its NUL. A caller may pass the
// record's own field: that text stands where it goes. Any other text is a
// copy of known width, which the compiler lays out inline (a move of
// overlapping texts would be a call into the C library for every field).
template <size_t W>
bool copyExact(ORV_UTF16* field, const ORV_UTF16* text, bool fixed = false) {
  if (fixed ? !hasExactWidth<W>(text) : !isOfWidth<W>(text)) return false;
  if (text != field) std::memcpy(field, text, W * sizeof(ORV_UTF16));
  field[W] = 0;
  return true;
}

// Blanks over the width, then the first min(length, width) units of the text.
void copyCut(ORV_UTF16* field, const ORV_UTF16* text, size_t width) {
  EnqBlankField(field, width);
  if (text != nullptr) std::memcpy(field, text, strnlenU16(text, width) * sizeof(ORV_UTF16));
}

// Refuses a field of W units that is missing or of the wrong length; copies
// it otherwise. Returns 0 or the refusal's code. `missingOk` fills blanks
// instead of refusing.
template <size_t W>
int takeField(ORV_UTF16* field, const ORV_UTF16* text, const char16_t* label, bool missingOk, int line,
              bool fixed = false) {
  if (text == nullptr || text[0] == 0) {
    if (missingOk) {
      EnqBlankField(field, W);
      return 0;
    }
    return refuse8(line, u"Missing parameter: %s", label);
  }
  if (!copyExact<W>(field, text, fixed))
    return refuse8(line, u"Invalid parameter length: %s = %s", label, Shown(text).text);
  return 0;
}

// Steps 2 and 3: the two owner keys. Not given: the field is empty.
int takeOwnerKey(ORV_UTF16* field, const ORV_UTF16* key, const char16_t* label, int line) {
  if (key != nullptr && copyExact<ENQ_KEY_LN>(field, key)) return 0;
  if (key == nullptr) {
    EnqBlankField(field, ENQ_KEY_LN);
    field[0] = 0;
    return 0;
  }
  const Shown shown(key);  // before the blanks: the key may stand in the field
  EnqBlankField(field, ENQ_KEY_LN);
  return refuse8(line, u"Invalid parameter length: %s = %s", label, shown.text);
}

// Step 4.4: granule i from an array element or from the owner block.
int takeGranule(EnqGlobalRequest& r, int i, ORV_UTF16 opcode, ORV_UTF16 mode, const ORV_UTF16* name,
                const ORV_UTF16* arg, bool fixed) {
  const bool query = opcode == OPCODE_QUERY;
  EnqGranule& g = r.Granule[i];
  DPTRC(TrcFileEnq, 3, u"gra %d Mode=%c Name=%.*s Arg=%.*s\n", i, mode, ENQ_NAME_LN,
        name != nullptr ? name : u"", 20, arg != nullptr ? arg : u"");
  if (!EnqIsAcceptedMode(mode)) {
    if (!query) {
      ORV_UTF16 fieldName[24];
      snprintfU16(fieldName, 24, u"Gra[%d].Mode", i);
      return refuse8(__LINE__, u"Invalid parameter value: %s = %c", fieldName, mode);
    }
    mode = u'E';
  }
  g.Mode[0] = mode;
  g.Mode[1] = 0;
  if (int rc = takeField<ENQ_NAME_LN>(g.Name, name, u"Name", query, __LINE__, fixed)) return rc;
  if (int rc = takeField<ENQ_ARG_LN>(g.Arg, arg, u"Arg", query, __LINE__, fixed)) return rc;
  DPTRC(TrcFileEnq, 2, u"...Granule %d: %.*s %c, %.*s\n", i, ENQ_NAME_LN, g.Name, g.Mode[0], ENQ_ARG_LN, g.Arg);
  r.ActGranules += 1;
  return 0;
}

// Step 4: object name, owner type and granules (OPCODE_ENQUE, OPCODE_REMOVE_GENERIC,
// OPCODE_REMOVE, OPCODE_DEQUE, OPCODE_QUERY).
int takeObjectAndGranules(EnqGlobalRequest& r, ORV_UTF16 opcode, const EnqOwnerBlock* owner, int32_t count,
                          const EnqGranule* granules) {
  const bool query = opcode == OPCODE_QUERY;
  // Blanks unless a valid name takes the field.
  if (owner->Obj != nullptr) {
    if (!copyExact<ENQ_OBJ_LN>(r.Obj, owner->Obj)) {
      const Shown shown(owner->Obj);  // before the blanks: the name may stand in the field
      EnqBlankField(r.Obj, ENQ_OBJ_LN);
      return refuse8(__LINE__, u"Invalid parameter length: %s = %s", u"Objname", shown.text);
    }
    DPTRC(TrcFileEnq, 2, u"...Obj = %.*s\n", ENQ_OBJ_LN, r.Obj);
  } else {
    EnqBlankField(r.Obj, ENQ_OBJ_LN);
    if (!query) return refuse8(__LINE__, u"Missing parameter: %s", u"Objname");
  }

  r.UsTp[0] = u'2';
  r.UsTp[1] = 0;
  ORV_UTF16 tp = owner->UsTp;
  if (tp == u'1' || tp == u'2' || tp == u'3') {
    r.UsTp[0] = tp;
    DPTRC(TrcFileEnq, 2, u"...USTP = %.*s\n", 1, r.UsTp);
  } else if (tp != 0 && tp != u' ') {
    return refuse8(__LINE__, u"Invalid parameter value: %s = %c", u"UserType", tp);
  }

  DPTRC(TrcFileEnq, 3, u"%s: get granules GraArrayLength=%d GraArray=%p\n", u"EnCcEnque2", count,
        static_cast<const void*>(granules));
  r.ActGranules = 0;
  if ((count == 0) != (granules == nullptr))
    return refuse8(__LINE__, u"Invalid parameter values: %s = %d, %s = %p", u"GraArrayLength", count,
                   u"GraArray", static_cast<const void*>(granules));
  int n = count > 0 ? count : 1;
  for (int i = 0; i < n; ++i) {
    int rc;
    if (count == 0) {
      rc = takeGranule(r, i, opcode, owner->Mode, owner->Name, owner->Arg, false);
    } else {
      const EnqGranule& e = granules[i];
      // An array element's field counts as given when its first unit is not NUL.
      rc = takeGranule(r, i, opcode, e.Mode[0], e.Name[0] != 0 ? e.Name : nullptr, e.Arg[0] != 0 ? e.Arg : nullptr,
                       true);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// Step 5: client, user name and transaction code of a lock request, all required.
int takeLockOwnerFields(EnqGlobalRequest& r, const EnqOwnerBlock* owner) {
  if (int rc = takeField<ENQ_CLIENT_LN>(r.Client, owner->Client, u"Client", false, __LINE__)) return rc;
  if (int rc = takeField<ENQ_UNAME_LN>(r.Uname, owner->Uname, u"Uname", false, __LINE__)) return rc;
  if (int rc = takeField<ENQ_TCODE_LN>(r.Tcode, owner->Tcode, u"Tcode", false, __LINE__)) return rc;
  DPTRC(TrcFileEnq, 2, u"Uname: %.*s Mand: %.*s Tcode: %.*s\n", ENQ_UNAME_LN, r.Uname, ENQ_CLIENT_LN, r.Client,
        ENQ_TCODE_LN, r.Tcode);
  return 0;
}

// ---- the requests --------------------------------------------------------------------

void setOpModeBySync(EnqGlobalRequest& r, uint32_t sync) { r.OpMode[0] = sync == 1 ? u'1' : u'0'; }

// Copies a collision field of the record, cut at its width and at a NUL.
void keepCollision(ORV_UTF16* store, const ORV_UTF16* field, size_t width) {
  size_t n = strnlenU16(field, width);
  std::memcpy(store, field, n * sizeof(ORV_UTF16));
  store[n] = 0;
}

bool isCollision(int rc) { return rc == ENQ_FAIL_OWN || rc == ENQ_FAIL || rc == ENQ_FAIL_OWN_PARTIAL; }

int lockRequest(EnqGlobalRequest& r, EnqCollisionInfo* coll) {
  EnqCollUname[0] = EnqCollObj[0] = EnqCollTcode[0] = EnqCollOwner[0] = 0;
  int rc = Enque();
  if (isCollision(rc) && coll != nullptr) {
    std::memcpy(coll->CollUser, r.CollUser, sizeof coll->CollUser);
    std::memcpy(coll->CollObj, r.CollObj, sizeof coll->CollObj);
    std::memcpy(coll->CollUname, r.CollUname, sizeof coll->CollUname);
    coll->CollUser[ENQ_KEY_LN] = coll->CollObj[ENQ_OBJ_LN] = coll->CollUname[ENQ_UNAME_LN] = 0;
  }
  if (rc != ORV_O_K && !isCollision(rc)) return rc;
  if (isCollision(rc)) {
    keepCollision(EnqCollUname, r.CollUname, ENQ_UNAME_LN);
    keepCollision(EnqCollObj, r.CollObj, ENQ_OBJ_LN);
    keepCollision(EnqCollTcode, r.Tcode, ENQ_TCODE_LN);
    keepCollision(EnqCollOwner, r.CollUser, ENQ_KEY_LN);
  }
  DPTRC(TrcFileEnq, 3, u"Calling EnqId_EN_ObjShMem_Check in EnCcEnque\n");
  int e = EnqId_EN_ObjShMem_Check(&r.EnqId, &r.ReqOrd, 1);
  if (e == ORV_O_K)
    DPTRC(TrcFileEnq, 3, u"EnqId_EN_ObjShMem_Check (EnCcEnque) rtc = ORV_O_K\n");
  else
    DPTRC(TrcFileEnq, 1, u"*** WARNING: EnqId_EN_ObjShMem_Check (EnCcEnque) rtc = %d", e);
  return rc;
}

int stampRequest(const EnqGlobalRequest& r) {
  int rc = EnqueOp(OPCODE_STAMP, true);
  if (rc != ORV_O_K) return rc;
  std::memcpy(EnqLastStamp, r.Stamp, sizeof EnqLastStamp);
  DPTRC(TrcFileEnq, 3, u"EnqStamp = %u %u %u\n", EnqLastStamp[0], EnqLastStamp[1], EnqLastStamp[2]);
  snprintfU16Cut(EnqFullStamp, 24, u"%05.5u%09.9u%09.9u", EnqLastStamp[0], EnqLastStamp[1], EnqLastStamp[2]);
  DPTRC(TrcFileEnq, 2, u"full STAMP: %s\n", EnqFullStamp);
  return ORV_O_K;
}

int enqIdRequest(const EnqGlobalRequest& r, ORV_UTF16 opcode, const EnqOwnerBlock* owner) {
  DPTRC(TrcFileEnq, 3,
        opcode == OPCODE_GET_ENQID ? u"Handle OPCODE_GET_ENQID in EnCcEnque\n" : u"Handle OPCODE_SET_ENQID in EnCcEnque\n");
  DPTRC(TrcFileEnq, 3, u">>> EnCcEnque: Calling EnqueOp at client\n");
  int rc = EnqueOp(opcode, true);
  DPTRC(TrcFileEnq, 3, u">>> EnCcEnque: Returning from EnqueOp at client\n");
  DPTRC(TrcFileEnq, 3, u">>> EnCcEnque: EnqIdObj returned from EnqueOp:\n");
  DPTRC(TrcFileEnq, 3, u">>> EnCcEnque: Leaving EnCcEnque\n");
  if (owner->Arg == nullptr) return ENQ_ERROR;
  std::memcpy(owner->Arg, &r.EnqId, sizeof(EnqId));
  std::memcpy(reinterpret_cast<char*>(owner->Arg) + sizeof(EnqId), &r.ReqOrd, sizeof(ReqOrd));
  return rc;
}

// The owner-data checks of the release and lock requests: 0, or 4 with a
// ***LOG entry (location "enxxhead").
int requireOwner(const EnqGlobalRequest& r, ORV_UTF16 opcode, bool needObject) {
  const ORV_UTF16* missing = !EnqFieldPresent(r.User)                  ? u"USER"
                             : !EnqFieldPresent(r.UsVB)                ? u"USVB"
                             : needObject && !EnqFieldPresent(r.Obj) ? u"ENQOBJ"
                                                                       : nullptr;
  if (missing != nullptr) {
    DPTRC_LOG_LOC(u"enxxhead", u"GE1", u"%c%12.12s", opcode, missing);
    return ENQ_INVALID_REQUEST;
  }
  if (needObject && r.ActGranules == 0) {
    DPTRC_LOG_LOC(u"enxxhead", u"GE5", u"%c%.*s", opcode, ENQ_OBJ_LN, r.Obj);
    return ENQ_INVALID_REQUEST;
  }
  return ORV_O_K;
}

// Step 7: what the opcode's row says, in the order the client does it.
int dispatch(EnqGlobalRequest& r, const EnqOpcodeRow& row, ORV_UTF16 opcode, uint32_t sync, const EnqOwnerBlock* owner,
             EnqCollisionInfo* coll) {
  using A = EnqClientAction;
  if (row.WaitBySync) setOpModeBySync(r, sync);
  if (row.Owner != EnqOwnerCheck::None)
    if (int rc = requireOwner(r, opcode, row.Owner == EnqOwnerCheck::KeysObjectGranules)) return rc;
  switch (row.Action) {
    case A::Operation: return EnqueOp(opcode, row.Wait);
    case A::StatThenPrint:
      EnqueOp(opcode, true);  // its result is dropped: the report follows
      return EnqPrintStatisticsReport();
    case A::Print: return EnqPrintStatisticsReport();
    case A::Lock: return lockRequest(r, coll);
    case A::Release: return Deque(opcode);
    case A::ReleaseAll: return DequeAll();
    case A::Perm: return EnquePerm(nullptr);
    case A::Query: return EnqueInfo();
    case A::Stamp: return stampRequest(r);
    case A::EnqId: return enqIdRequest(r, opcode, owner);
    case A::Refuse: break;
  }
  DPTRC_LOG_LOC(u"enxxhead", u"GE6", u"%c", opcode);
  return ENQ_INVALID_REQUEST;
}

}  // namespace

int EnCcEnque2(ORV_UTF16 opcode, uint32_t operand, uint32_t sync, const EnqOwnerBlock* owner, int32_t count,
               const EnqGranule* granules, EnqCollisionInfo* coll) {
  EnqGlobalRequest& r = EnqGlobalReq;
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"EnCcEnque2");
  // A public entry: an impossible count or a missing owner block is refused
  // before anything is copied into the record's 40 granule slots.
  if (count < 0 || count > ENQ_MAX_GRANULES)
    return refuse8(__LINE__, u"Invalid parameter values: %s = %d, %s = %p", u"GraArrayLength", count, u"GraArray",
                   static_cast<const void*>(granules));
  if (owner == nullptr) return refuse8(__LINE__, u"Missing parameter: %s", u"Owner");

  EnqId_EN_ObjReq_Init(&r.EnqId, &r.ReqOrd);
  readParamsOnce();
  r.OpCode[0] = opcode;
  r.OpCode[1] = 0;
  r.Operand = operand;

  if (int rc = takeOwnerKey(r.User, owner->User, u"User", __LINE__)) return rc;
  if (owner->User != nullptr) DPTRC(TrcFileEnq, 2, u"...User = %.*s\n", ENQ_KEY_LN, r.User);
  if (int rc = takeOwnerKey(r.UsVB, owner->UsVB, u"UserVB", __LINE__)) return rc;
  if (owner->UsVB != nullptr) DPTRC(TrcFileEnq, 2, u"...UsVB = %.*s\n", ENQ_KEY_LN, r.UsVB);

  const EnqOpcodeRow& row = EnqOpcode(opcode);
  if (row.ReadsGranules) {
    if (int rc = takeObjectAndGranules(r, opcode, owner, count, granules)) return rc;
    if (opcode == OPCODE_ENQUE) {
      if (int rc = takeLockOwnerFields(r, owner)) return rc;
    } else if (opcode == OPCODE_QUERY) {
      copyCut(r.Client, owner->Client, ENQ_CLIENT_LN);
      copyCut(r.Uname, owner->Uname, ENQ_UNAME_LN);
      DPTRC(TrcFileEnq, 2, u"Uname: %.*s Mand: %.*s\n", ENQ_UNAME_LN, r.Uname, ENQ_CLIENT_LN, r.Client);
    }
  }

  r.OpMode[0] = u'1';
  r.OpMode[1] = 0;
  r.WildcardChar[0] = EnqWildcardChar;
  r.WildcardChar[1] = 0;
  return dispatch(r, row, opcode, sync, owner, coll);
}

int EnCcEnque3(ORV_UTF16 opcode, uint32_t operand, uint32_t sync, const EnqOwnerBlock* owner, int32_t count,
               const EnqGranule* granules) {
  return EnCcEnque2(opcode, operand, sync, owner, count, granules, nullptr);
}

int EnCcEnque(ORV_UTF16 opcode, const EnqOwnerBlock* owner) {
  return EnCcEnque2(opcode, 0, 0, owner, 0, nullptr, nullptr);
}

int EnCcEnqueOperand(ORV_UTF16 opcode, uint32_t operand, const EnqOwnerBlock* owner) {
  return EnCcEnque2(opcode, operand, 0, owner, 0, nullptr, nullptr);
}

int EnCcGetCollisionInfo(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner) {
  return EnCcGetCollisionInfo2(uname, obj, owner, nullptr);
}
