// The process's view of the lock table segment: header and area pointers, the
// layout written at creation, the FI indexes and the process-local entry
// lists, and the enqueue-server role flags.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "locktab/admfuncs.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/verify.h"
#include "text/u16.h"

int EnqShmKey = 34;
int EnqSemKey = 26;

EnqAdmin* EnqAdm = nullptr;
uint8_t* ArgTable = nullptr;
uint8_t* UserTable = nullptr;
uint8_t* EntryTable = nullptr;
uint8_t* TopUser = nullptr;
uint8_t* TopArg = nullptr;
uint8_t* HashBase = nullptr;

FiArea* EnqFiArea = nullptr;
FiHandle* EnqFiUser = nullptr;
FiHandle* EnqFiArg = nullptr;

uint32_t EnqMaxArgs = 0;
uint32_t EnqMaxUsers = 0;
uint32_t EnqMaxEntries = 0;
bool EnqLinkDamaged = false;

uint32_t* EntryStampIdx = nullptr;
int32_t NoEntryStampIdx = 0;
uint32_t* EntryStampIdxRepeatCnt = nullptr;
bool EntryStampIdxOverflow = false;
uint32_t* EntryMarkedForDel = nullptr;
int32_t EntryMarkedForDelCount = 0;

namespace {

bool enserver = false;
bool enserverWithReplication = false;

// Logs an index set-up failure and reports the fill levels in final form.
int indexFailure(const ORV_UTF16* text) {
  ENQ_LOG_GZZ(cU("GEF"), text);
  EnqAdmFn.EnqReportFillLevel(1);
  return ENQ_ERROR;
}

}  // namespace

void EnqLayoutHeader(EnqAdmin* adm, const EnqSizing& sz) {
  adm->AdmSize = ENQ_ADM_SIZE;
  adm->Format = ENQ_FORMAT;
  strcpy_sU16(adm->Release, std::size(adm->Release), cU("700"));
  strcpy_sU16(adm->VersionDate, std::size(adm->VersionDate), cU("2001/06/02"));
  DPTRC(TrcFileEnq, 3, cU("EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd (EnqMemInstall):\n"));
  EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(&adm->TabEnqId, &adm->TabReqOrd);
  adm->MaxArgs = uint32_t(sz.MaxArgs);
  adm->ArgIdxSize = ENQ_ARG_IDX_SIZE;
  adm->MaxUsers = uint32_t(sz.MaxUsers);
  adm->UserIdxSize = ENQ_USER_IDX_SIZE;
  adm->MaxEntries = uint32_t(sz.MaxEntries);
  adm->EntrySize = ENQ_ENTRY_SIZE;
  adm->MaxTopUsers = uint32_t(sz.TopLen);
  adm->TopUserRowSize = ENQ_TOP_USER_SIZE;
  adm->MaxTopArgs = uint32_t(sz.TopLen);
  adm->TopArgRowSize = ENQ_TOP_ARG_SIZE;
  adm->HashSize = uint32_t(sz.HashSize);
  adm->AdmSize2 = ENQ_ADM_SIZE;

  EnqAreaOffsets o;
  EnqComputeOffsets(sz, &o);
  adm->ArgIdxOfs = o.ArgIdxOfs;
  adm->UserIdxOfs = o.UserIdxOfs;
  adm->EntryOfs = o.EntryOfs;
  adm->TopUserOfs = o.TopUserOfs;
  adm->TopArgOfs = o.TopArgOfs;
  adm->HashOfs = o.HashOfs;
  DPTRC(TrcFileEnq, 3, cU("ArgIdxOfs = %d, Size = %d\n"), int(o.ArgIdxOfs), int(ENQ_ARG_IDX_SIZE));
  DPTRC(TrcFileEnq, 3, cU("UserIdxOfs = %d, Size = %d\n"), int(o.UserIdxOfs), int(ENQ_USER_IDX_SIZE));
  DPTRC(TrcFileEnq, 3, cU("EntryOfs = %d, Size = %d\n"), int(o.EntryOfs), int(ENQ_ENTRY_SIZE));
  DPTRC(TrcFileEnq, 3, cU("TopUserOfs = %d, Size = %d\n"), int(o.TopUserOfs), int(ENQ_TOP_USER_SIZE));
  DPTRC(TrcFileEnq, 3, cU("TopUserOfs = %d, Size = %d\n"), int(o.TopArgOfs), int(ENQ_TOP_ARG_SIZE));
  if (o.HashOfs != 0) DPTRC(TrcFileEnq, 3, cU("HashOfs = %d, Size = %d\n"), int(o.HashOfs), int(sz.HashSize));
  int space = int(o.End);
  int total = int(ENQ_ADM_SIZE) + space;
  DPTRC(TrcFileEnq, 3, cU("Sizes: Header %d 0x%x, TableSpace %d 0x%x, Total %d 0x%x\n"), int(ENQ_ADM_SIZE),
          int(ENQ_ADM_SIZE), space, space, total, total);
}

uint8_t* EnqBadSlot(const char* table, uint32_t slot) {
  // One record of the largest stride, zeroed at every use: whatever the caller
  // wrote into it last time is gone, so its links read as "none".
  alignas(16) static uint8_t scratch[ENQ_ARG_IDX_SIZE];
  memset(scratch, 0, sizeof scratch);
  if (!EnqLinkDamaged) {
    DPTRC_LOG(cU("GEG"), cU(""));
    ORV_UTF16 t16[16];
    int i = 0;
    for (; table[i] != 0 && i < 15; i++) t16[i] = ORV_UTF16(table[i]);
    t16[i] = 0;
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s slot %u out of range: the table is damaged"), t16, slot);
  }
  EnqLinkDamaged = true;
  return scratch;
}

void EnqSetAreaPointers(EnqAdmin* adm) {
  EnqAdm = adm;
  EnqMaxArgs = adm->MaxArgs;
  EnqMaxUsers = adm->MaxUsers;
  EnqMaxEntries = adm->MaxEntries;
  uint8_t* space = reinterpret_cast<uint8_t*>(adm) + adm->AdmSize2;
  EntryTable = space + adm->EntryOfs;
  ArgTable = space + adm->ArgIdxOfs;
  UserTable = space + adm->UserIdxOfs;
  TopUser = space + adm->TopUserOfs;
  TopArg = space + adm->TopArgOfs;
  HashBase = adm->HashOfs != 0 ? space + adm->HashOfs : nullptr;
  DPTRC(TrcFileEnq, 3, cU("EntryTable: %p, Ofs = %d\n"), EntryTable, int(adm->EntryOfs));
  DPTRC(TrcFileEnq, 3, cU("ArgTable: %p, Ofs = %d\n"), ArgTable, int(adm->ArgIdxOfs));
  DPTRC(TrcFileEnq, 3, cU("UserTable: %p, Ofs = %d\n"), UserTable, int(adm->UserIdxOfs));
  DPTRC(TrcFileEnq, 3, cU("TopUser: %p, Ofs = %d\n"), TopUser, int(adm->TopUserOfs));
  DPTRC(TrcFileEnq, 3, cU("TopArg: %p, Ofs = %d\n"), TopArg, int(adm->TopArgOfs));
  DPTRC(TrcFileEnq, 3, cU("HashBase: %p, Ofs = %d\n"), HashBase, int(adm->HashOfs));
}

namespace {

// What a sound area of this table holds: FiInit's layout for its counts.
bool areaAsLaidOut(const FiArea* a, uint32_t keys) {
  return a->nDescriptors == 2 && a->nLeaves == keys && a->nNodes == keys && a->maxKeyLen == ENQ_ARGKEY_LN &&
         a->wildcard == ENQ_WILDCARD_UNIT && a->pad == ENQ_PAD_UNIT;
}

// Opens both indexes (each with its own table as base: a leaf's value is the
// record's offset in that table, and no key lies beyond it): 0, FI_INCONSISTENT
// for a damaged area, or 8 after the failure was logged.
int openIndexes() {
  int rc = FiOpenIndex(EnqFiArea, 1, 0, UserTable, int(ENQ_KEY_LN), &EnqFiUser);
  if (rc == FI_INCONSISTENT) return rc;
  if (rc != 0 && rc != FI_EXISTS) return indexFailure(cU("FiOpen(Owner) failed. "));
  FiLimitIndex(EnqFiUser, EnqMaxUsers * ENQ_USER_REC_STRIDE);
  rc = FiOpenIndex(EnqFiArea, 2, 0, ArgTable, int(ENQ_ARGKEY_LN), &EnqFiArg);
  if (rc == FI_INCONSISTENT) return rc;
  if (rc != 0 && rc != FI_EXISTS) {
    ORV_UTF16 text[64];
    snprintfU16(text, 64, cU("FiOpen(Arg) failed. rc=%d"), rc);
    return indexFailure(text);
  }
  FiLimitIndex(EnqFiArg, EnqMaxArgs * ENQ_ARG_IDX_SIZE);
  return 0;
}

void releaseIndexes() {
  if (EnqFiUser != nullptr) FiReleaseHandle(EnqFiUser);
  if (EnqFiArg != nullptr) FiReleaseHandle(EnqFiArg);
  EnqFiUser = EnqFiArg = nullptr;
}

// Formats the area anew (its name cleared first, so FiInit cannot take it for
// a formatted one) and opens both indexes, empty: 0 or 8.
int formatIndexes() {
  releaseIndexes();
  memset(HashBase, 0, sizeof(FiArea));
  int rc = FiInit(HashBase, cU("ENQUEUE_FI"), FI_FLAG_FULL_NODES, 2, int(EnqAdm->MaxUsers + EnqAdm->MaxArgs),
                  int(ENQ_ARGKEY_LN), ENQ_WILDCARD_UNIT, ENQ_PAD_UNIT, &EnqFiArea);
  if (rc != 0) return indexFailure(cU("FiInit() failed."));
  return openIndexes() == 0 ? 0 : ENQ_ERROR;
}

// Enters the used records of one table into its index (the used list, at most
// max steps: a damaged list ends the walk). Answers the records entered.
int reindex(uint32_t first, uint32_t max, uint32_t (*next)(uint32_t), int (*insert)(uint32_t)) {
  int n = 0;
  uint32_t steps = 0;
  for (uint32_t s = first; s != 0 && s < max && steps < max; s = next(s), steps++)
    if (insert(s) == 0) n++;
  return n;
}
uint32_t nextArg(uint32_t s) { return EnqArgAt(s)->NextUsed; }
uint32_t nextUser(uint32_t s) { return EnqUserAt(s)->NextUsed; }

}  // namespace

int InitFiIndexes() {
  if (HashBase == nullptr) return 0;
  // Two indexes, one node per key: the owner and argument trees together can
  // need as many internal nodes as they have keys.
  const uint32_t keys = EnqAdm->MaxUsers + EnqAdm->MaxArgs;
  int rc = FiInit(HashBase, cU("ENQUEUE_FI"), FI_FLAG_FULL_NODES, 2, int(keys), int(ENQ_ARGKEY_LN), ENQ_WILDCARD_UNIT,
                  ENQ_PAD_UNIT, &EnqFiArea);
  if (rc != 0 && rc != FI_EXISTS) return indexFailure(cU("FiInit() failed."));
  const bool formatted = rc == 0;
  const char* damage = nullptr;
  if (!formatted && !areaAsLaidOut(EnqFiArea, keys)) damage = "its header";
  else if ((rc = openIndexes()) == FI_INCONSISTENT) damage = "its links";
  else if (rc != 0) return rc;
  EnqAdm->OwnerIdxReady = 1;
  EnqAdm->ArgIdxReady = 1;
  // The indexes are derived from the records: an area formatted over a table
  // that has records (its name was gone), or one that does not index the
  // records as they are, is rebuilt from them. Under the table semaphore, as
  // every installation step is.
  if (formatted && EnqAdm->ArgFirstUsed == 0 && EnqAdm->UserFirstUsed == 0) return 0;
  if (damage == nullptr && formatted) damage = "its name";
  if (damage == nullptr && EnqCheckIndexes(nullptr, 0) != 0) damage = "what it indexes";
  if (damage == nullptr) return 0;
  DPTRC_LOG(cU("GEG"), cU(""));
  ORV_UTF16 what[24];
  int i = 0;
  for (; damage[i] != 0 && i < 23; i++) what[i] = ORV_UTF16(damage[i]);
  what[i] = 0;
  DPTRC_ERR(TrcFileEnq, cU("Enqueue: the index area is damaged (%s): rebuilt from the table's records"), what);
  return EnqRebuildIndexes();
}

int EnqRebuildIndexes() {
  if (HashBase == nullptr) return 0;
  if (formatIndexes() != 0) return ENQ_ERROR;
  EnqAdm->OwnerIdxReady = 1;
  EnqAdm->ArgIdxReady = 1;
  int args = reindex(EnqAdm->ArgFirstUsed, EnqMaxArgs, nextArg, InsertNameArgHash);
  int owners = reindex(EnqAdm->UserFirstUsed, EnqMaxUsers, nextUser, InsertUserHash);
  DPTRC(TrcFileEnq, 1, cU("Enqueue: indexes rebuilt: %d arguments, %d owners\n"), args, owners);
  return 0;
}

int InitEntryStampIdx(int32_t n) {
  if (EntryStampIdx != nullptr) return 0;
  size_t bytes = size_t(n) * sizeof(uint32_t);
  uint32_t* idx = static_cast<uint32_t*>(calloc(size_t(n), sizeof(uint32_t)));
  uint32_t* rep = idx != nullptr ? static_cast<uint32_t*>(calloc(size_t(n), sizeof(uint32_t))) : nullptr;
  if (idx == nullptr || rep == nullptr) {
    free(idx);
    DPTRC_LOG(cU("GZZ"), cU("malloc( %d ) failed"), int(bytes));
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 3, cU("%s: EntryStampIdx %lx, Size %ld\n"), cU("InitEntryStampIdx"), long(intptr_t(idx)),
          long(bytes));
  DPTRC(TrcFileEnq, 3, cU("%s: EntryStampIdxRepeatCnt %lx, Size %ld\n"), cU("InitEntryStampIdx"),
          long(intptr_t(rep)), long(bytes));
  EntryStampIdx = idx;
  EntryStampIdxRepeatCnt = rep;
  NoEntryStampIdx = 0;
  return 0;
}

int InitEntryMarkedForDel(int32_t n) {
  EntryMarkedForDelCount = 0;
  if (EntryMarkedForDel != nullptr) return 0;
  size_t bytes = size_t(n) * sizeof(uint32_t);
  EntryMarkedForDel = static_cast<uint32_t*>(calloc(size_t(n), sizeof(uint32_t)));
  if (EntryMarkedForDel == nullptr) {
    DPTRC_LOG(cU("GZZ"), cU("malloc( %d ) failed"), int(bytes));
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 3, cU("%s: EntryMarkedForDel %p, Size %ld\n"), cU("InitEntryMarkedForDel"),
          EntryMarkedForDel, long(bytes));
  return 0;
}

void EnqStampAllEntries() {
  for (uint32_t e = 0; e < EnqAdm->MaxEntries; e++)
    memcpy(EnqEntryAt(e)->Stamp, EnqAdm->EnqStamp, sizeof(EnqAdm->EnqStamp));
}

void EnqSetEnserver() {
  DPTRC(TrcFileEnq, 2, cU("EnqSetEnserver\n"));
  enserver = true;
}

bool EnqIsEnserver() {
  DPTRC(TrcFileEnq, 2, cU("EnqIsEnserver %d\n"), enserver ? 1 : 0);
  return enserver;
}

void EnqSetEnserverWithReplication() {
  DPTRC(TrcFileEnq, 2, cU("EnqSetEnserverWithReplication\n"));
  enserverWithReplication = true;
}

bool EnqIsEnserverWithReplication() {
  DPTRC(TrcFileEnq, 2, cU("EnqIsEnserverWithReplication %d\n"), enserverWithReplication ? 1 : 0);
  return enserverWithReplication;
}
