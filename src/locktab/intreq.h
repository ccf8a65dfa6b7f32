// The internal request: the lock table's working form of the caller's request
// record (the Arg index key of each granule built once, with wildcards turned
// into the index wildcard unit; check-only modes mapped; per-granule results
// cleared; owner keys, texts and the modes as given read in the caller's
// record, which the client validated and which stays put for the operation),
// the per-request phase counters, the statistics-report count, the list of
// changed entries, and the two owner-level operations CleanupUser (remove every
// lock of matching owners) and EnqPermMem (make an update owner permanent).
//
// Process globals: one table operation at a time per process.
#pragma once

#include <cstdint>

#include "enqdef/request.h"
#include "locktab/layout.h"
#include "text/orvtypes.h"

// The statistics record of the client (defined with the external form).
struct EnqGlobalStatistics;

#define ENQ_MAX_CLUSTERS 200

// The internal request (one per process).
struct EnqInternalRequest {
  ::EnqId EnqId;                 // request order of this request, initial until assigned
  ::ReqOrd ReqOrd;
  bool EnqIdAssigned;            // the table assigned EnqId/ReqOrd
  ORV_UTF16 WildcardChar;        // the request's wildcard character
  int32_t ActGranules;           // number of granules
  ORV_UTF16 OpCode;              // the request's opcode
  ORV_UTF16 UsTp;                // owner type '1', '2', '3'
  int32_t OwnerPartMask;         // bit 0 owner, bit 1 update owner
  // The caller's record: owner keys, object, client, user name, transaction
  // code and the granules' modes as given are read there (fields of their
  // width; the record's rules in enqdef/request.h).
  const EnqGlobalRequest* Req;
  uint32_t OwnUserIdx;           // owner slot of User, 0 until looked up
  uint32_t OwnUsVBIdx;           // owner slot of UsVB, 0 until looked up
  int32_t OwnPending;            // 1 User, 2 UsVB: its slot is looked up when the check needs it
  ORV_UTF16 CollUser[ENQ_KEY_LN];     // the request-level collision owner
  ORV_UTF16 CollUname[ENQ_UNAME_LN];
  ORV_UTF16 CollObj[ENQ_OBJ_LN];
  ORV_UTF16 CollTcode[ENQ_TCODE_LN];
  int32_t OwnCollisions;         // own-collision count
  int32_t LastCollGra;           // last colliding granule
  // Per granule.
  ORV_UTF16 Mode[ENQ_MAX_GRANULES][2];      // internal mode
  int32_t CheckOnly[ENQ_MAX_GRANULES];      // 1 for '+' and the check-only letters
  // Name (30 units) + Arg (150 units, wildcards as 0xFFFF) + NUL: the Arg index key.
  ORV_UTF16 Key[ENQ_MAX_GRANULES][ENQ_ARGKEY_LN + 1];
  int32_t HasWildcard[ENQ_MAX_GRANULES];
  int32_t FirstWildcard[ENQ_MAX_GRANULES];
  int32_t LastWildcard[ENQ_MAX_GRANULES];
  int32_t EnqArgIdx_RefGra[ENQ_MAX_GRANULES];  // earlier granule with the same key, -1 none
  int32_t EnqEntry_RefGra[ENQ_MAX_GRANULES];   // ... with the same key and mode, -1 none
  int32_t RequestCount[ENQ_MAX_GRANULES];
  int32_t CollEntry[ENQ_MAX_GRANULES];      // colliding entry of the granule
  int32_t EntryIdx[ENQ_MAX_GRANULES];       // the granule's entry (the EnqEntry column)
  int32_t EnqArgIdx[ENQ_MAX_GRANULES];      // the granule's argument record
  int32_t ClusterNr[ENQ_MAX_GRANULES];      // cluster of the granule (0: one cluster)
  // Clusters.
  int32_t FirstGra[ENQ_MAX_CLUSTERS];
  int32_t GraCount[ENQ_MAX_CLUSTERS];
  int32_t ClusterResult[ENQ_MAX_CLUSTERS];
  int32_t LastCluster;

  const ORV_UTF16* User() const { return Req->User; }    // 58 units
  const ORV_UTF16* UsVB() const { return Req->UsVB; }    // 58 units
  const ORV_UTF16* Obj() const { return Req->Obj; }      // 16 units
  const ORV_UTF16* Client() const { return Req->Client; }  // 3 units
  const ORV_UTF16* Uname() const { return Req->Uname; }  // 12 units
  const ORV_UTF16* Tcode() const { return Req->Tcode; }  // 20 units
  // Granule g: its lock name (30 units) and converted argument (150 units,
  // then the NUL) as parts of its key, and its mode as the caller gave it.
  const ORV_UTF16* Name(int g) const { return Key[g]; }
  const ORV_UTF16* Arg(int g) const { return Key[g] + ENQ_NAME_LN; }
  const ORV_UTF16* OrigMode(int g) const { return Req->Granule[g].Mode; }
};

ORV_API extern EnqInternalRequest EnqInternalReq;

// Phase counters and times of the current request (times in ticks of the
// frame's time clock), read by the phase-time trace.
struct EnqPhaseCounters {
  uint32_t FetchRec, InsertRec, UpdateRec, DeleteRec;
  uint32_t T_Convert, T_Check, T_CheckScan, T_Set, T_Remove, T_Backup, T_Insert;
  uint32_t T_Total;  // whole operation
};
ORV_API extern EnqPhaseCounters EnqPhase;

// Builds the internal request from the caller's record, which stays in place
// and unchanged while the table works on the request (until the collision
// data is copied back into it).
ORV_API void Global_Req_To_Internal(const EnqGlobalRequest* req);
// Sets the phase counters and times to 0: 0.
ORV_API int EnqResetRequestCounters();
// Loads the collision owner of the last colliding granule from the table
// (under the table semaphore): 0.
ORV_API int EnqLoadCollisionOwner();
// Copies the collision owner into the caller's record (its Tcode included): 0.
ORV_API int EnqCopyCollisionInfo(EnqGlobalRequest* req);

// Counts one request for the statistics report (written after 10, 100, 1000
// and then every 10000 counted events).
ORV_API void EnqCountRequest();
// Sets the statistics-report count back to 0 (the statistics report does).
ORV_API void EnqClearRequestCounter();
// The statistics-report count and its threshold (tests).
ORV_API int32_t EnqRequestCounter();
ORV_API int32_t EnqRequestThreshold();

// Records entry e as changed in this operation: takes the header's stamp and
// goes on the changed-entry list once; when the list cannot take it, the
// overflow flag asks replication for a full update.
ORV_API void EnqRecordChangedEntry(uint32_t e);
// Empties the changed-entry list at the start of an operation.
ORV_API void EnqClearChangedEntries();

// The common start of a table operation: counters reset, lazy installation,
// the operation's request statistic (a header counter; null for none) counted, the request converted, the banner and the request line
// of the log file. 0, or 8 when the table cannot be installed.
ORV_API int EnqMemPrologue(const EnqGlobalRequest* req, uint32_t EnqAdmin::*stat, const ORV_UTF16* name);

// Removes every lock of the owners that match the request's User ('*' matches
// any unit); locks that an update owner holds permanently ('B') survive.
// 0; 8 when the installation or the semaphore fails.
ORV_API int CleanupUser(EnqGlobalRequest* req, EnqGlobalStatistics* stat);
// Makes the request's update owner permanent and backs its locks up.
// 0; 8 when the installation or the semaphore fails.
ORV_API int EnqPermMem(EnqGlobalRequest* req, EnqGlobalStatistics* stat);

// Hands the fill levels (owners, arguments, entries in use x 100 / maximum) to
// the table event hook as kind 2, flag 0.
ORV_API void EnqReportFillLevelNow();
