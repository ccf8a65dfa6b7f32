// The process's request record and statistics record, the process location word and the tables of
// return-code names and location names.
#include "enqdef/request.h"

#include "enqdef/extform.h"

#include "text/u16.h"

EnqGlobalRequest EnqGlobalReq;

// The process's statistics record (extform.h).
EnqGlobalStatistics EnqGlobalStat;

int32_t ProcessLocation = ENQ_COM_LOCAL;

// Ten named rows, then a row with a null name that ends the scan in EnqLocationName; a value
// listed twice would answer with its first row.
const EnqLocationEntry EnqLocationTable[11] = {
    {"INVALID", ENQ_COM_INVALID},
    {"DUMMY", ENQ_COM_DUMMY},
    {"LOCAL", ENQ_COM_LOCAL},
    {"REMOTE_TASKHANDLER", ENQ_COM_REMOTE_TASKHANDLER},
    {"OPTIMIZE", ENQ_COM_OPTIMIZE},
    {"REMOTENI", ENQ_COM_REMOTENI},
    {"REMOTEHA", ENQ_COM_REMOTEHA},
    {"REMOTESA", ENQ_COM_REMOTESA},
    {"SHORTCUT_FOR_TEST", ENQ_COM_SHORTCUT_FOR_TEST},
    {"REMOTESATH", ENQ_COM_REMOTESATH},
    {nullptr, 0},
};

const char* EnqLocationName(int location) {
  for (const EnqLocationEntry* e = EnqLocationTable; e->Name != nullptr; ++e)
    if (e->Value == location) return e->Name;
  // A value without a row, for example 42, falls through to row 0 and reads "INVALID".
  return EnqLocationTable[0].Name;
}

namespace {
struct RcRow {
  int Code;
  const char* Name;
  const char* Text;
};
// Row 0 covers ORV_O_K, and the rest come from ENQ_RC_LIST, so a code added to that list gets its
// name and text here without other changes.
constexpr RcRow kRcRows[] = {
    {ORV_O_K, "ORV_O_K", ""},
#define ENQ_RC_ROW(name, value, text) {value, #name, text},
    ENQ_RC_LIST(ENQ_RC_ROW)
#undef ENQ_RC_ROW
};

// Linear scan; null when no row carries the code, for example 3.
const RcRow* findRc(int rc) {
  for (const RcRow& r : kRcRows)
    if (r.Code == rc) return &r;
  return nullptr;
}
}  // namespace

const char* EnqRcName(int rc) {
  const RcRow* r = findRc(rc);
  return r != nullptr ? r->Name : "(none)";
}

const char* EnqRcText(int rc) {
  const RcRow* r = findRc(rc);
  return r != nullptr ? r->Text : "unknown error";
}

// The caller must provide n + 1 units: with n = 3, units 0 to 2 become blanks and unit 3 the NUL.
void EnqBlankField(ORV_UTF16* field, size_t n) {
  memsetU16(field, u' ', n);
  field[n] = 0;
}
