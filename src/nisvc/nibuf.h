// NI message buffers: reference-counted NIBUFs (allocated, duplicated or
// wrapped around caller memory), buffer stacks, the process-wide heap
// accounting, and the buffered handles built on them (out-queue, saved
// error, talk mode, control messages).
//
// A call that takes a buffer sets the caller's pointer to null; a pointer
// left set means the caller still owns the buffer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ni/ni.h"

struct NIBUF;
// Releases *ppBuffer (and clears it).
typedef void (*NIBUF_FREE_FUNC)(NIBUF** ppBuffer);
// Leaves in *ppBuffer a buffer whose space holds at least len bytes.
typedef NI_RC (*NIBUF_ALLOC_FUNC)(NIBUF** ppBuffer, int len, const ORV_UTF16* label);

enum : uint32_t { NIBUF_TYPE_ALLOC = 0, NIBUF_TYPE_DUP = 1, NIBUF_TYPE_WRAP = 2 };

// The largest space allocated for one buffer.
#define NIBUF_MAXALLOC 0x800000u

struct NIBUF {
  uint8_t* data;       // first data byte; moves forward as data are consumed
  int32_t len;         // data bytes at data
  uint8_t* space;      // start of the space
  int32_t spaceLen;    // size of the space
  uint32_t type;       // NIBUF_TYPE_*
  uint16_t refCount;   // 1 when created; counted for NIBUF_TYPE_ALLOC only
  union {
    NIBUF_FREE_FUNC pFreeFunc;  // ALLOC: release callback (or null); WRAP: the owner's free function
    NIBUF* pSource;             // DUP: the buffer whose space is shared
  };
  void* pUser;         // the creator's pointer (NiBufGetPtr)
  NIBUF* pNext;        // older neighbour on a stack or out-queue
  NIBUF* pPrev;        // newer neighbour
};

// --- buffers ------------------------------------------------------------------------------
// Allocates header and len bytes of space in one block (len unsigned: a
// negative length is too big, NIETOO_BIG).
ORV_API NI_RC NiBufIAlloc(NIBUF** ppBuffer, uint32_t len, const ORV_UTF16* label);
ORV_API NI_RC NiBufAlloc2(NIBUF** ppBuffer, int len, const ORV_UTF16* label,
                          NIBUF_FREE_FUNC release);
ORV_API NI_RC NiBufAlloc(NIBUF** ppBuffer, int len, const ORV_UTF16* label);
// A header around caller memory; the free function runs on NiBufFree.
ORV_API NI_RC NiBufWrap(NIBUF** ppBuffer, void* pData, int len, int spaceLen,
                        NIBUF_FREE_FUNC pFreeFunc, void* pUser);
// Frees the header of a wrapped buffer and gives back the caller memory;
// null (nothing changed) for other buffers.
ORV_API void* NiBufUnWrap(NIBUF** ppBuffer);
ORV_API void* NiBufGetPtr(NIBUF* pBuffer);
// A second header on the same space (a duplicate of a duplicate shares its source).
ORV_API NI_RC NiBufDup(NIBUF** ppBufferTo, NIBUF* pBufferFrom);
ORV_API void NiBufFree(NIBUF** ppBuffer);
// As NiBufFree, but an allocated buffer's release callback is dropped first.
ORV_API void NiBufFree2(NIBUF** ppBuffer);
// Stack of buffers: push returns the previous top, pop the removed one.
ORV_API NIBUF* NiBufPush(NIBUF** ppStack, NIBUF* pBuffer);
ORV_API NIBUF* NiBufPop(NIBUF** ppStack);

ORV_API NI_RC NiBufIInitSections(void);
ORV_API NI_RC NiBufIExitSections(void);
// Hooks of an external module: an exit hook and an opcode hook for unknown
// control opcodes. Set once; NIECALL afterwards.
typedef void (*NIBUF_EXIT_HOOK)(void);
typedef NI_RC (*NIBUF_OPCODE_HOOK)(NITAB_ENTRY* rec, uint8_t opcode, const void* data, int len);
ORV_API NI_RC NiBufISetExtFunc(NIBUF_EXIT_HOOK exitHook, NIBUF_OPCODE_HOOK opcodeHook);
// The hooks (null until set).
ORV_API NIBUF_OPCODE_HOOK NiBufIOpcodeHook(void);

// Heap accounting: the sum of the spaces of live allocated buffers, and the
// limit (NIP_BUF_HEAP_LIMIT; 0 none).
ORV_API uint32_t NiBufIHeapUsed(void);
ORV_API uint32_t NiBufIHeapLimit(void);

// --- buffered handles -------------------------------------------------------------------
// Status of a buffered handle.
enum : uint8_t {
  NIBUF_OFF = 0, NIBUF_CONN_WAIT = 1, NIBUF_OK = 2, NIBUF_ERR = 3, NIBUF_ACCEPTING = 4,
  NIBUF_SENDING = 5,
};

// The extension of a buffered handle (process memory only). The out-queue is
// one list: mpOutQueue is its newest buffer, pNext leads to older ones. Its
// user part runs from mpOutQueue to mpNextUser; the older ready part ends with
// the buffer at pWrite, the one being written.
struct NiBufExt {
  uint8_t status;             // NIBUF_*
  uint8_t talkMode;           // NI_MESG_IO, NI_RAW_IO, NI_ROUT_IO
  uint8_t handshake;          // above 0 while a handshake runs
  NIBUF_ALLOC_FUNC allocFunc; // for incoming messages
  void* secContext;           // security layer (none is installed)
  const void* secHooks;
  uint32_t maxMsgLen;
  uint8_t progress;           // bytes of a queued buffer were written
  NIBUF* mpOutQueue;
  NIBUF* mpNextUser;
  NIBUF* pWrite;
  uint32_t mUserQueueLen;
  uint32_t maxQueue;          // NIHP_MAXQUEUE
  uint32_t warnQueue;         // NIHP_WARNQUEUE
  NIBUF* pIn;                 // message being assembled
  NIBUF* pRead;               // complete message, saved error, or the event marker
  uint8_t peerIsLocal;
  NITAB_ENTRY* pPassHdl;
  uint8_t* mpPassHdlData;
  NITAB_ENTRY* mpAcceptedHdl;
  void* selSet;               // the NI select set the handle is in
  uint8_t wantMode;           // 1 read, 2 write, 4 connect
  uint8_t sockMode;
  uint8_t readyStat;
  uint8_t writable;
  // Bytes of the out-queue not yet written, each buffer counted with
  // NIBUF_QUEUE_COST more (what it takes in memory beside its data), and the
  // bound of NIHP_MAXQUEUEBYTES on them (0: none). An answer of NI's own
  // (NI_PONG, a version answer, an error message) that would pass the bound
  // is not queued: the handle fails with NIEQUE_FULL instead, so a peer that
  // sends keep-alives and never reads cannot grow the queue.
  uint64_t outQueued;
  uint64_t maxOutQueued;
  // The last answer of NI's own refused by that bound: what it would have
  // added to outQueued (its bytes and NIBUF_QUEUE_COST), and outQueued then;
  // the two together pass the bound (0, 0: none refused).
  uint64_t refusedAnswer;
  uint64_t refusedQueued;
};

// What one queued buffer takes beside its data, as outQueued counts it.
constexpr uint64_t NIBUF_QUEUE_COST = 64;
// The out-queues of all buffered handles together, as outQueued counts them.
ORV_API uint64_t NiBufIOutQueuedAll(void);

// Makes a connected handle buffered; NIEINTERN when it already is.
ORV_API NI_RC NiBufIHdlInit(NITAB_ENTRY* rec);
ORV_API NI_RC NiBufIGetBufHdl(NITAB_ENTRY* rec, NiBufExt** ppExt);
ORV_API const ORV_UTF16* NiBufIStatusText(uint8_t status);
ORV_API uint32_t NiBufIUserQueueLen(NiBufExt* ext);

// Sends one message: written at once, or queued (NIEQUE_FULL: queued, but
// the queue nears its maximum); NIETIMEOUT refuses it when the queue is full,
// and the caller keeps its buffer.
ORV_API NI_RC NiBufSend(NI_HDL hdl, NIBUF** ppBuffer, int32_t timeout);
// Receives one message into *ppBuffer: NIETIMEOUT when none is complete,
// NIEPING for an awaited keep-alive answer, the peer's code for its error.
ORV_API NI_RC NiBufReceive(NI_HDL hdl, NIBUF** ppBuffer, int32_t timeout);
// Handles the events seen on the socket of a buffered handle (1: seen);
// failures become the handle's saved error.
ORV_API void NiBufISelProcess(NITAB_ENTRY* rec, int readEvent, int writeEvent);

// Steps of the route connect on a buffered handle: the route message goes out
// first (status CONN_WAIT, handshake on, user messages wait in the queue);
// NiBufIIn reads until the chain's NI_PONG turns the status to OK (0), the
// time runs out (NIETIMEOUT) or the chain reports an error (its code);
// NiBufIClose ends buffered operation and leaves a plain handle.
ORV_API NI_RC NiBufIRouteStart(NITAB_ENTRY* rec, const void* msg, int len, int32_t timeout);
ORV_API NI_RC NiBufIIn(NITAB_ENTRY* rec, int32_t timeout);
ORV_API NI_RC NiBufIClose(NITAB_ENTRY* rec);
// Sends an "NI_RTERR" control message with an opcode and its data (the
// buffered handle's queue, or straight on a plain handle).
ORV_API NI_RC NiBufISendMsg(NITAB_ENTRY* rec, int32_t timeout, uint8_t opcode, const void* data,
                            int len);
// Both events at once (the select loop met an error on the socket).
ORV_API void NiBufISelProcessAll(NITAB_ENTRY* rec);

// --- passing handles between processes ------------------------------------------------------
// Passes hdlToPass to the process at the other end of the buffered local
// connection hdl (a process of the same user). attrFlag 1: the new handle
// takes the passed handle's buffering, talk mode and block mode; else it is
// buffered, NI_MESG_IO, non-blocking. 0 when taken over; NIETIMEOUT while
// the exchange goes on in the background; NIEINVAL for a partner that is not
// local or runs as another user. A passed buffered handle answers NIEPASSED
// once, then NIEINTERN.
ORV_API NI_RC NiBufSendHandle(NI_HDL hdl, NI_HDL hdlToPass, int32_t timeout, uint8_t attrFlag);
// The handle taken over on connection hdl (after a read reported NIEACCEPT);
// NIETIMEOUT when none is there.
ORV_API NI_RC NiBufGetSentHdl(NI_HDL hdl, int32_t timeout, NI_HDL* pOutHandle);
// The user id of a local connection's partner, -1 when unknown (tests replace it).
typedef int64_t (*NiBufPeerUidFn)(const SI_SOCK* sock);
ORV_API void NiBufISetPeerUidFn(NiBufPeerUidFn fn);

// --- buffered handles in NI select sets ----------------------------------------------------
// A handle is in at most one set. Its wanted mode (1 read, 2 write, 4 an
// accepted handle to fetch) decides what its socket is watched for and what
// the set reports ready; a handle whose data are already queued sits in the
// set's ready list, so that a wait returns at once.
struct NiSelI;
// NIEINVAL when the handle is in another set.
ORV_API NI_RC NiBufISelSet(NITAB_ENTRY* rec, NiSelI* set, uint8_t mode, void* data, bool replace);
ORV_API NI_RC NiBufISelClear(NITAB_ENTRY* rec, NiSelI* set, uint8_t mode);
ORV_API NI_RC NiBufISelRemove(NITAB_ENTRY* rec, NiSelI* set);
ORV_API NI_RC NiBufISelGetMode(NITAB_ENTRY* rec, NiSelI* set, uint8_t* mode);
ORV_API NI_RC NiBufISelGetStat(NITAB_ENTRY* rec, NiSelI* set, uint8_t* stat);
ORV_API bool NiBufIHdlMatch(void* ext, NiSelI* set);
ORV_API void NiBufISelDumpTag(FILE* f);
