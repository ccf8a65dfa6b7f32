// The external request form: writers (To_External, Stat_To_External), the
// check of a received form, readers (From_External, Stat_From_External), the
// statistics record's field names, and the communication buffer. The record
// EnqGlobalStat is enqdef's (request.cpp); the table's figures due in it are
// the lock table's (locktab/stat.cpp).
//
// Byte order is converted here and nowhere else: every integer goes through
// extPut32/extGet32 (big-endian), every text unit through extPutText/extGetText.
// The form is reached only through byte arrays, so an odd buffer address is
// never a problem.
#include "enq/extform_int.h"
#include "enq/printout.h"
#include "enqdef/opcodes.h"
#include "locktab/stat.h"
#include "text/byteorder.h"

#define STAT_FIELD(f) {cU(#f), uint32_t(offsetof(EnqGlobalStatistics, f))},
const EnqStatFieldName EnqStatFieldNames[49] = {
    STAT_FIELD(FetchOp) STAT_FIELD(FetchRec) STAT_FIELD(InsertRec) STAT_FIELD(UpdateRec) STAT_FIELD(DeleteRec)
    STAT_FIELD(T_Remote) STAT_FIELD(T_Server_Call) STAT_FIELD(T_Request) STAT_FIELD(T_Enque) STAT_FIELD(T_Deque)
    STAT_FIELD(T_DequeAll) STAT_FIELD(T_EnqueInfo) STAT_FIELD(T_Convert) STAT_FIELD(T_Check)
    STAT_FIELD(T_CheckScan) STAT_FIELD(T_Set) STAT_FIELD(T_Remove) STAT_FIELD(T_Backup) STAT_FIELD(T_Insert)
    ENQ_STAT_TABLE_FIGURES(STAT_FIELD)
};
#undef STAT_FIELD
#define ONE(f) +1
static_assert(19 ENQ_STAT_TABLE_FIGURES(ONE) == sizeof EnqStatFieldNames / sizeof EnqStatFieldNames[0]);
#undef ONE

namespace {

EnqGlobalRequest& R() { return EnqGlobalReq; }

// The record field behind each slot of the statistics block; -1: the slot
// travels empty.
// Slots 20-49 are the table's figures.
#define SLOT(f) int(offsetof(EnqGlobalStatistics, f)),
constexpr int kSlotField[] = {
    SLOT(FetchOp)   SLOT(FetchRec)    -1,             -1,             -1,
    SLOT(T_Request) SLOT(T_Enque)     -1,             SLOT(T_Deque)   SLOT(T_DequeAll)
    SLOT(T_EnqueInfo) -1,             SLOT(T_Convert) SLOT(T_Check)   SLOT(T_CheckScan)
    SLOT(T_Set)     SLOT(T_Remove)    SLOT(T_Backup)  -1,             SLOT(T_Insert)
    ENQ_STAT_TABLE_FIGURES(SLOT)
};
#undef SLOT
static_assert(sizeof kSlotField / sizeof kSlotField[0] == ENQ_EXT_STAT_SLOTS);

uint32_t& statWord(int offset) {
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&EnqGlobalStat) + offset);
}

// Number of slots that travel with a request of this opcode.
int slotCount(ORV_UTF16 op) { return op == OPCODE_STATISTICS ? ENQ_EXT_STAT_SLOTS : ENQ_EXT_STAT_SLOTS_ALWAYS; }

EnqExternalRequest* fixedPart(ORV_RAW* form) { return reinterpret_cast<EnqExternalRequest*>(form); }
const EnqExternalRequest* fixedPart(const ORV_RAW* form) {
  return reinterpret_cast<const EnqExternalRequest*>(form);
}
EnqExternalGranule* granuleBlock(ORV_RAW* form, int i) {
  return reinterpret_cast<EnqExternalGranule*>(form + ENQ_EXT_FIXED_LN + ENQ_EXT_GRANULE_LN * i);
}
const EnqExternalGranule* granuleBlock(const ORV_RAW* form, int i) {
  return reinterpret_cast<const EnqExternalGranule*>(form + ENQ_EXT_FIXED_LN + ENQ_EXT_GRANULE_LN * i);
}

// A refused form: one error line that names the fault, and 4.
int refuseForm(const ORV_UTF16* what, long a, long b) {
  DPTRC_ERR(TrcFileEnq, cU("EnqCheckExternal: %s (%d, %d)"), what, int(a), int(b));
  return ENQ_INVALID_REQUEST;
}

}  // namespace

int32_t EnqExternalSize(int32_t granules) {
  return (ENQ_EXT_FIXED_LN + ENQ_EXT_GRANULE_LN * granules + 15) & ~15;
}

// ---- writers ------------------------------------------------------------------------

int To_External(ORV_RAW* form, int32_t bufferSize) {
  const EnqGlobalRequest& r = R();
  if (r.OpCode[0] == OPCODE_QUERY) return ORV_O_K;
  EnqPrintGlobalRequest();
  int32_t n = r.ActGranules;
  if (n < 0 || n > ENQ_MAX_GRANULES) {
    DPTRC_ERR(TrcFileEnq, cU("To_External: invalid granule count %d"), n);
    return ENQ_ERROR;
  }
  int32_t total = EnqExternalSize(n);
  EnqExternalRequest* x = fixedPart(form);
  if (bufferSize >= int32_t(offsetof(EnqExternalRequest, ReturnCode))) OrvPutBe32(x->Size, uint32_t(total));
  if (total > bufferSize) {
    DPTRC_ERR(TrcFileEnq, cU("To_External: Request Size %d exceeds Buffer Size %d\n"), total, bufferSize);
    return ENQ_ERROR;
  }
  OrvPutBe16(x->ReturnCode, uint32_t(r.ReturnCode));
  OrvPutBe16(x->OpCode, r.OpCode[0]);
  OrvPutBe32(x->Operand, r.Operand);
  OrvPutBe16(x->OpMode, r.OpMode[0]);
  OrvPutBe16(x->GraOffset, ENQ_EXT_FIXED_LN);
  OrvPutBe16(x->GraCount1, uint32_t(n));
  OrvPutBe16(x->GraCount, uint32_t(n));
  OrvPutBe16(x->StatOffset, 0);
  OrvPutBe16(x->WildcardChar, r.WildcardChar[0]);
  OrvPutBe32(x->EnqId, uint32_t(r.EnqId.EnqTabCreaTime));
  OrvPutBe32(x->EnqId + 4, uint32_t(r.EnqId.RandomNumber));
  OrvPutBe32(x->ReqOrd, uint32_t(r.ReqOrd.TimeInSecs));
  OrvPutBe32(x->ReqOrd + 4, uint32_t(r.ReqOrd.ReqNumberThisSec));
  for (int i = 0; i < 3; i++) OrvPutBe32(x->Stamp + 4 * i, r.Stamp[i]);
  extPutText(x->User, r.User, ENQ_KEY_LN);
  extPutText(x->UsVB, r.UsVB, ENQ_KEY_LN);
  extPutText(x->UsTp, r.UsTp, 1);
  extPutText(x->CollUser, r.CollUser, ENQ_KEY_LN);
  extPutText(x->Client, r.Client, ENQ_CLIENT_LN);
  extPutText(x->Uname, r.Uname, ENQ_UNAME_LN);
  extPutText(x->CollUname, r.CollUname, ENQ_UNAME_LN);
  extPutText(x->Tcode, r.Tcode, ENQ_TCODE_LN);
  extPutText(x->Obj, r.Obj, ENQ_OBJ_LN);
  extPutText(x->CollObj, r.CollObj, ENQ_OBJ_LN);
  OrvPutBe16(x->OwnCollisions, uint32_t(r.OwnCollisions));
  for (int i = 0; i < n; i++) {
    EnqExternalGranule* g = granuleBlock(form, i);
    extPutText(g->Mode, r.Granule[i].Mode, 1);
    extPutText(g->Name, r.Granule[i].Name, ENQ_NAME_LN);
    extPutText(g->Arg, r.Granule[i].Arg, ENQ_ARG_LN);
  }
  return ORV_O_K;
}

namespace {

// Where the statistics block goes in a form of bufferSize bytes: at the
// offset in StatOffset, or appended at the form's total size (then *total is
// the grown size word, else 0). 0 when it fits; else the size it would need
// (the fixed part's size when not even that fits).
int64_t statPlace(const ORV_RAW* form, int32_t bufferSize, uint32_t* at, int64_t* total) {
  *at = 0;
  *total = 0;
  if (bufferSize < ENQ_EXT_FIXED_LN) return ENQ_EXT_FIXED_LN;
  const EnqExternalRequest* x = fixedPart(form);
  *at = OrvGetBe16(x->StatOffset);
  if (*at == 0) {
    // Appended at the current end: the size word grows, the old size becomes the offset.
    uint32_t old = OrvGetBe32(x->Size);
    int64_t grown = (int64_t(old) + ENQ_EXT_STAT_LN + 15) & ~int64_t(15);
    if (old < ENQ_EXT_FIXED_LN || old > 0xFFFF || grown > bufferSize) return grown;
    *at = old;
    *total = grown;
    return 0;
  }
  if (*at < ENQ_EXT_FIXED_LN || int64_t(*at) + ENQ_EXT_STAT_LN > bufferSize) return int64_t(*at) + ENQ_EXT_STAT_LN;
  return 0;
}

}  // namespace

bool EnqStatBlockFits(const ORV_RAW* form, int32_t bufferSize) {
  uint32_t at;
  int64_t total;
  return statPlace(form, bufferSize, &at, &total) == 0;
}

int Stat_To_External(ORV_RAW* form, int32_t bufferSize) {
  ORV_UTF16 op = R().OpCode[0];
  if (op == OPCODE_QUERY) return ORV_O_K;
  EnqPrintGlobalStatistics();
  uint32_t at;
  int64_t total;
  if (int64_t need = statPlace(form, bufferSize, &at, &total); need != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Stat_To_External: Request Size %d exceeds Buffer Size %d\n"), int(need), bufferSize);
    return ENQ_ERROR;
  }
  if (total != 0) {
    EnqExternalRequest* x = fixedPart(form);
    OrvPutBe32(x->Size, uint32_t(total));
    OrvPutBe16(x->StatOffset, at);
  }
  EnqExternalStatistics* s = reinterpret_cast<EnqExternalStatistics*>(form + at);
  const int n = slotCount(op);
  if (n > ENQ_EXT_STAT_SLOTS_ALWAYS) EnqStatRecordFill();  // the table's figures travel
  for (int j = 0; j < n; j++)
    if (kSlotField[j] >= 0) OrvPutBe32(s->Slot[j], statWord(kSlotField[j]));
  return ORV_O_K;
}

// ---- the check of a received form ----------------------------------------------------

int EnqCheckExternal(const ORV_RAW* form, int32_t length) {
  constexpr int32_t kQueryMin = offsetof(EnqExternalRequest, OpMode) + 2;
  if (form == nullptr || length < kQueryMin) return refuseForm(cU("form too short"), length, kQueryMin);
  const EnqExternalRequest* x = fixedPart(form);
  uint32_t version = OrvGetBe32(x->Version), id = OrvGetBe32(x->FormatId);
  if (version != ENQ_EXT_VERSION || id != ENQ_EXT_FORMAT_ID) return refuseForm(cU("bad header"), version, id);
  // A query carries its own form; of this one only OpCode and OpMode are read.
  if (OrvGetBe16(x->OpCode) == OPCODE_QUERY) return ORV_O_K;
  if (length < ENQ_EXT_FIXED_LN) return refuseForm(cU("form too short"), length, ENQ_EXT_FIXED_LN);
  uint32_t offset = OrvGetBe16(x->GraOffset);
  if (offset != ENQ_EXT_FIXED_LN) return refuseForm(cU("bad granule offset"), offset, ENQ_EXT_FIXED_LN);
  int32_t n = int16_t(OrvGetBe16(x->GraCount));
  if (n < 0 || n > ENQ_MAX_GRANULES) return refuseForm(cU("bad granule count"), n, ENQ_MAX_GRANULES);
  // The granules need 616 + 368 n bytes; the writer's rounding up to 16 is
  // padding that a form from another writer (the server's stream reader)
  // does not carry.
  uint32_t total = OrvGetBe32(x->Size);
  if (total < uint32_t(ENQ_EXT_FIXED_LN + ENQ_EXT_GRANULE_LN * n) || total > uint32_t(length))
    return refuseForm(cU("bad total size"), total, length);
  uint32_t at = OrvGetBe16(x->StatOffset);
  if (at != 0 && (at < uint32_t(ENQ_EXT_FIXED_LN + ENQ_EXT_GRANULE_LN * n) ||
                  int64_t(at) + ENQ_EXT_STAT_LN > length))
    return refuseForm(cU("bad statistics offset"), at, length);
  return ORV_O_K;
}

// ---- readers ------------------------------------------------------------------------------

int From_External(const ORV_RAW* form, int32_t length) {
  if (EnqCheckExternal(form, length) != ORV_O_K) return ENQ_INVALID_REQUEST;
  return EnqFromExternalChecked(form);
}

int EnqFromExternalChecked(const ORV_RAW* form) {
  const EnqExternalRequest* x = fixedPart(form);
  EnqGlobalRequest& r = R();
  r.OpCode[0] = OrvGetBe16(x->OpCode);
  r.OpCode[1] = 0;
  if (r.OpCode[0] == OPCODE_QUERY) {
    r.OpMode[0] = OrvGetBe16(x->OpMode);
    r.OpMode[1] = 0;
    return ORV_O_K;
  }
  r.ReturnCode = int16_t(OrvGetBe16(x->ReturnCode));
  r.Operand = OrvGetBe32(x->Operand);
  extGetText(r.OpMode, x->OpMode, 1);
  extGetText(r.WildcardChar, x->WildcardChar, 1);
  r.EnqId.EnqTabCreaTime = int32_t(OrvGetBe32(x->EnqId));
  r.EnqId.RandomNumber = int32_t(OrvGetBe32(x->EnqId + 4));
  r.ReqOrd.TimeInSecs = int32_t(OrvGetBe32(x->ReqOrd));
  r.ReqOrd.ReqNumberThisSec = int32_t(OrvGetBe32(x->ReqOrd + 4));
  for (int i = 0; i < 3; i++) r.Stamp[i] = OrvGetBe32(x->Stamp + 4 * i);
  // Every text field gets its terminating NUL back: the form carries none.
  auto text = [](ORV_UTF16* field, const uint8_t* p, int n) {
    extGetText(field, p, n);
    field[n] = 0;
  };
  text(r.OpMode, x->OpMode, 1);
  text(r.WildcardChar, x->WildcardChar, 1);
  text(r.User, x->User, ENQ_KEY_LN);
  text(r.UsVB, x->UsVB, ENQ_KEY_LN);
  text(r.UsTp, x->UsTp, 1);
  text(r.CollUser, x->CollUser, ENQ_KEY_LN);
  text(r.Client, x->Client, ENQ_CLIENT_LN);
  text(r.Uname, x->Uname, ENQ_UNAME_LN);
  text(r.CollUname, x->CollUname, ENQ_UNAME_LN);
  text(r.Tcode, x->Tcode, ENQ_TCODE_LN);
  text(r.Obj, x->Obj, ENQ_OBJ_LN);
  text(r.CollObj, x->CollObj, ENQ_OBJ_LN);
  r.OwnCollisions = int16_t(OrvGetBe16(x->OwnCollisions));
  r.ActGranules = int16_t(OrvGetBe16(x->GraCount));
  for (int i = 0; i < r.ActGranules; i++) {
    const EnqExternalGranule* g = granuleBlock(form, i);
    text(r.Granule[i].Mode, g->Mode, 1);
    text(r.Granule[i].Name, g->Name, ENQ_NAME_LN);
    text(r.Granule[i].Arg, g->Arg, ENQ_ARG_LN);
  }
  EnqPrintGlobalRequest();
  return ORV_O_K;
}

int Stat_From_External(const ORV_RAW* form, int32_t length) {
  if (EnqCheckExternal(form, length) != ORV_O_K) return ENQ_INVALID_REQUEST;
  return EnqStatFromExternalChecked(form);
}

int EnqStatFromExternalChecked(const ORV_RAW* form) {
  const EnqExternalRequest* x = fixedPart(form);
  ORV_UTF16 op = OrvGetBe16(x->OpCode);
  if (op == OPCODE_QUERY) return ORV_O_K;  // a query form may end right after OpMode
  uint32_t at = OrvGetBe16(x->StatOffset);
  if (at == 0) return ORV_O_K;
  const EnqExternalStatistics* s = reinterpret_cast<const EnqExternalStatistics*>(form + at);
  const int n = slotCount(op);
  // The table's figures come with the form: the record holds them now (only
  // the process's record is ever left due, so none is due after this).
  if (n > ENQ_EXT_STAT_SLOTS_ALWAYS) EnqStatRecordDue(nullptr);
  for (int j = 0; j < n; j++)
    if (kSlotField[j] >= 0) statWord(kSlotField[j]) = OrvGetBe32(s->Slot[j]);
  return ORV_O_K;
}

void EnqInitRequestStatistics() {
  EnqGlobalStatistics& s = EnqGlobalStat;
  s.FetchOp = 60;
  s.FetchRec = 20;
  for (int o = offsetof(EnqGlobalStatistics, InsertRec); o <= int(offsetof(EnqGlobalStatistics, T_Insert)); o += 4)
    statWord(o) = 0;
}

// ---- buffers -----------------------------------------------------------------------------

namespace {
ORV_RAW* s_comBuffer = nullptr;
int32_t s_comBufferSize = 0;
}  // namespace

void EnqGetComBuffer(ORV_RAW** buffer, int32_t* size) {
  if (s_comBuffer == nullptr) {
    int32_t want = ComBufferSize;
    void* p = want > 0 ? EnqMalloc(size_t(want)) : nullptr;
    if (p == nullptr) {
      DPTRC_ERR(TrcFileEnq, cU("%s: malloc(%d) failed"), cU("EnqGetComBuffer"), want);
      *buffer = nullptr;
      *size = 0;
      return;
    }
    // Bytes a form leaves unwritten read as zeros.
    memset(p, 0, size_t(want));
    s_comBuffer = static_cast<ORV_RAW*>(p);
    s_comBufferSize = want;
  }
  *buffer = s_comBuffer;
  *size = s_comBufferSize;
}

int EnqGetRequestBuffer(ORV_RAW** buffer, int32_t* size) {
  *buffer = nullptr;
  *size = 0;
  switch (ProcessLocation) {
    case ENQ_COM_REMOTESA:
      ENSA_GetComBuffer(buffer, size);
      break;
    case ENQ_COM_REMOTENI:
    case ENQ_COM_REMOTEHA:
    case ENQ_COM_SHORTCUT_FOR_TEST:
      EnqGetComBuffer(buffer, size);
      break;
    default:
      break;
  }
  if (*buffer == nullptr || *size == 0) {
    DPTRC_ERR(TrcFileEnq, cU("%s: Enqueue: no %s-Buffer available %p %d\n"), cU("EnqGetRequestBuffer"),
            extLocName(ProcessLocation), static_cast<void*>(*buffer), *size);
    *buffer = nullptr;
    *size = 0;
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 3, cU("%s: Request Buffer at 0x%p len %d\n"), cU("EnqGetRequestBuffer"), static_cast<void*>(*buffer), *size);
  return ORV_O_K;
}
