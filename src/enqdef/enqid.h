// The enqueue-id consistency check: after every lock request the client
// compares the lock table identity carried in the answer with the identity the
// processes of this host have seen (ObjShMem), and when the table was created
// anew it fetches the authoritative identity and has the transactions reset
// through functions the hosting environment registers.
//
// ObjShMem lives in the shared segment SHM_ENQID_KEY under semaphore
// SEM_ENQID_KEY, or in process memory once EnqId_SuppressIpc has run. Every wait
// runs through the sleep seam in 1-second steps with the object unlocked. The
// check after a lock answer waits for STATUS_WAIT_INFINITE as long as it lasts:
// only the test operation EnqId_TT_SetAuthoritativeStatus sets it, and whoever
// set it sets the status back; the authoritative check gives up on it after
// ENQID_INFINITE_LIMIT seconds.
#pragma once
#include <cstdint>

#include "enqdef/request.h"

// Statuses of ObjShMem.
#define STATUS_OK 0
#define STATUS_WAIT_FOR_AUTHORITATIVE_ID 1
#define STATUS_WAIT_FOR_RESET 2
#define STATUS_WAIT_INFINITE 3

// Reset kinds handed to EnqId_EN_ResetHandler.
#define RESET_ERROR (-1)
#define RESET_NONE 0
#define RESET_ALL_TAS 1
#define RESET_THIS_TA 2

#define ENQID_OBJ_SIZE 2076
#define ENQID_WAIT_READS 6        // reads of a waiting status before taking over
#define ENQID_INFINITE_LIMIT 60   // seconds the authoritative check waits for STATUS_WAIT_INFINITE

// The per-host object; host-order integers, fixed layout.
struct ObjShMem {
  ::EnqId EnqId;        // identity of the lock table last seen
  ::ReqOrd SrvReqOrd;   // request order of the last answer, at the server
  int32_t Status;       // STATUS_* or ENQID_API_INITIAL_VALUE
  ::ReqOrd CliReqOrd;   // request order at the client
  uint8_t Unused[2048];  // not used
};
static_assert(sizeof(ObjShMem) == ENQID_OBJ_SIZE);
static_assert(offsetof(ObjShMem, Status) == 16 && offsetof(ObjShMem, CliReqOrd) == 20);

// Identity and request order together, as a request carries them.
struct EnqIdReqOrd {
  ::EnqId EnqId;
  ::ReqOrd ReqOrd;
};
static_assert(sizeof(EnqIdReqOrd) == 16);

typedef int (*EnqIdResetFn)(int32_t arg);
typedef int (*EnqIdBroadcastFn)(const uint8_t* buffer, int32_t length);

ORV_API int EnqId_SuppressIpc(void);
ORV_API int EnqId_EN_ReadProfileParam(void);
ORV_API int EnqId_Initialize(void);
ORV_API int ObjShMem_Create(void);
ORV_API int ObjShMem_Lock(void);
ORV_API int ObjShMem_Unlock(void);
ORV_API int EnqId_EN_ObjShMem_Check(const ::EnqId* id, const ::ReqOrd* ord, int broadcast);
ORV_API int ObjShMem_CheckAuthoritativeEnqId(const EnqIdReqOrd* auth, int identical, int plausi, int broadcast);
ORV_API int EnqId_EN_GetAuthoritativeEnqId(EnqIdReqOrd* out);
ORV_API int EnqId_TT_SetAuthoritativeEnqId(EnqIdReqOrd* out);
ORV_API int EnqId_EN_ResetHandler(int kind);
ORV_API int EnqId_TH_Register_ResetAllTransactions(EnqIdResetFn fn);
ORV_API int EnqId_TH_Register_ResetThisTransaction(EnqIdResetFn fn);
ORV_API int EnqId_TH_Register_BroadcastEnqId(EnqIdBroadcastFn fn);
ORV_API int EnqId_TH_BroadcastEnqId_Check(const uint8_t* buffer, int32_t length);
ORV_API int EnqId_EN_ActionAtEnqUpHook(void);
ORV_API int EnqId_EN_ActionAtMsUpHook(void);
ORV_API int EnqId_EN_FetchAndCheckAuthoritativeEnqId(void);
ORV_API int EnqId_ENI_ObjEnqTab_CreateEnqIdReqOrd(::EnqId* id, ::ReqOrd* ord);
ORV_API int EnqId_ENI_ObjReq_GetEnqIdReqOrd(::EnqId* tabId, ::ReqOrd* tabOrd, ::EnqId* reqId, ::ReqOrd* reqOrd);
// The same with the performance clock's value read by the caller (PfClock),
// so that one reading serves the caller's timing and the request order.
ORV_API int EnqId_ENI_ObjReq_GetEnqIdReqOrdAt(::EnqId* tabId, ::ReqOrd* tabOrd, ::EnqId* reqId, ::ReqOrd* reqOrd,
                                              uint32_t clk);
ORV_API int EnqId_EN_ObjReq_Init(::EnqId* id, ::ReqOrd* ord);
ORV_API int ObjEnqTab_ReqOrd_Update(::EnqId* id, ::ReqOrd* ord);
// The same with a PfClock value read by the caller.
ORV_API int ObjEnqTab_ReqOrd_UpdateAt(::EnqId* id, ::ReqOrd* ord, uint32_t clk);
ORV_API int EnqId_TT_SetAuthoritativeStatus(int32_t status);
ORV_API int EnqId_TT_ObjShMem_PrintLocked(void);
ORV_API int EnqId_TT_ObjShMem_Artificial(const ObjShMem* values);

// 16-byte big-endian broadcast form.
ORV_API void EnqId_ToBroadcast(const EnqIdReqOrd* v, uint8_t out[16]);
ORV_API void EnqId_FromBroadcast(const uint8_t in[16], EnqIdReqOrd* v);

// Object printers: to the trace at a level (1 to 3), or to standard output (0).
ORV_API void EnqId_PrintObjShMem(int level, const ObjShMem* obj);
ORV_API void EnqId_PrintReq(int level, const ::EnqId* id, const ::ReqOrd* ord);

// The road to the lock table for OPCODE_GET_ENQID (read its identity) and
// OPCODE_SET_ENQID (make a new one): the client call; tests put a table of their own in its place.
typedef int (*EnqIdAskFn)(ORV_UTF16 opcode, EnqIdReqOrd* out);
ORV_API void EnqId_SetAskFunction(EnqIdAskFn fn);
// The object as this process sees it (null before it is made); tests.
ORV_API ObjShMem* EnqId_Object(void);
// Forgets the object, the flags and the hooks of this process (tests).
ORV_API void EnqId_Forget(void);
