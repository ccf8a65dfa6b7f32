// NI select sets: a group of NI handles waited on at once, reported handle by
// handle as readable (1), writable (2) or with a connection to accept (4).
// A set is an SI select set of the handles' sockets (nisvc/sisel.h) plus, per
// socket position, the handle that owns it and two lists: the positions the
// last wait reported (select list) and those of buffered handles whose
// queues are ready without any socket event (ready list). Buffered data are
// delivered without a blocking wait.
//
// A set belongs to one thread at a time; it has no lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ni/ni.h"
#include "si/sisel.h"

// Event flags at the NI level.
#define NI_SEL_READ 1
#define NI_SEL_WRITE 2
#define NI_SEL_CONN 4

// The operations of an NI select set (NI codes unless said otherwise).
class NiSelBase {
 public:
  virtual NI_RC Init(int32_t maxSockets) = 0;
  virtual NI_RC Set(NI_HDL hdl, uint8_t flags, void* data, bool replace) = 0;
  virtual NI_RC Clear(NI_HDL hdl, uint8_t flags) = 0;
  virtual NI_RC ClearSet() = 0;
  virtual NI_RC Remove(NI_HDL hdl, bool end) = 0;
  virtual NI_RC RemoveAll() = 0;
  // 0 with *count the ready handles (0: none within the time-out).
  virtual NI_RC Select(int32_t timeoutMs, uint32_t* count) = 0;
  virtual NI_RC StartLoop() = 0;
  // The next ready handle in *hdl (-1 at the end).
  virtual NI_RC Next(uint8_t* read, uint8_t* write, uint8_t* conn, NI_HDL* hdl,
                     void** data) = 0;
  virtual NI_RC Next2(uint8_t* read, uint8_t* prio, uint8_t* write, uint8_t* conn,
                      SI_SOCK** sock, NI_HDL* hdl, void** data) = 0;
  virtual NI_RC GetMode(NI_HDL hdl, uint8_t* mode) = 0;
  virtual NI_RC GetStat(NI_HDL hdl, uint8_t* stat) = 0;
  virtual uint32_t GetCount() = 0;
  virtual bool IsMember(NI_HDL hdl, uint8_t flags) = 0;
  virtual NI_RC GetData(NI_HDL hdl, void** data) = 0;
  virtual NI_RC SetData(NI_HDL hdl, void* data) = 0;
  virtual void Dump(FILE* f) = 0;
  virtual ~NiSelBase() = default;
};
typedef NiSelBase NI_SELSET;

// --- public functions -----------------------------------------------------------------
// A set for 2048 sockets with the default SI implementation.
ORV_API NI_RC NiSelNewSet(NI_SELSET** ppSet);
ORV_API NI_RC NiSelNewSet2(NI_SELSET** ppSet, int32_t maxSockets);
// pImpl null: the default; else POLL, SELECT or F_CONN.
ORV_API NI_RC NiSelNewSetImpl(NI_SELSET** ppSet, int32_t maxSockets, const SISEL_IMPL* pImpl);
ORV_API NI_RC NiSelDestroySet(NI_SELSET** ppSet);
// Asks a set made with F_CONN to wait through io_uring (on 1) or with its own
// calls (0): 1 when it now waits through a ring, 0 when it does not (another
// implementation, or no io_uring with epoll waits here), NIEINVAL for a null
// set. Through a ring, the short messages written to its members go with its
// next wait (si/sisel.h): a request served between two waits costs one
// system call fewer. The ring belongs to the calling thread.
ORV_API int NiSelRingWait(NI_SELSET* pSet, int on);
// How long the set's ring lets what a member's socket could not take yet
// wait for the peer to take any of it, before it shuts that connection down
// (ms; 0: the built-in 10 s): an owner with a bound of its own on a peer
// that takes nothing gives that bound, or more. 0, or NIEINVAL for a null
// set or a negative time.
ORV_API NI_RC NiSelRingRestLimit(NI_SELSET* pSet, int32_t ms);
ORV_API NI_RC NiSelSet(NI_SELSET* pSet, NI_HDL hdl, uint8_t flags, void* data);
// Removes interest; a handle left with none leaves the set.
ORV_API NI_RC NiSelClear(NI_SELSET* pSet, NI_HDL hdl, uint8_t flags);
ORV_API NI_RC NiSelClearSet(NI_SELSET* pSet);
// NIETIMEOUT when no handle is ready.
ORV_API NI_RC NiSelSelect(NI_SELSET* pSet, int32_t timeoutMs);
ORV_API NI_RC NiSelStartLoop(NI_SELSET* pSet);
// The next ready handle, -1 at the end and on failure.
ORV_API NI_HDL NiSelNext(NI_SELSET* pSet, uint8_t* pRead, uint8_t* pWrite, uint8_t* pConn,
                         void** pUserData);

// --- for the buffered layer --------------------------------------------------------------
struct NiSelI;
enum { NISEL_LIST_SEL = 0, NISEL_LIST_BUF = 1 };
// A set given its creation choice (null: default); null on failure.
ORV_API NiSelI* NiSelICreateSet(const SISEL_IMPL* choice);
ORV_API NiSelBase* NiSelIBase(NiSelI* set);
ORV_API NiSelI* NiSelIOf(NiSelBase* set);
ORV_API void NiSelIListInsert(NiSelI* set, int list, uint32_t pos);
ORV_API void NiSelIListRemove(NiSelI* set, int list, uint32_t pos);
// The socket set of an NI set, the set's name ("0" to "FF").
ORV_API SiSelBase* NiSelISocketSet(NiSelI* set);
ORV_API const ORV_UTF16* NiSelIName(NiSelI* set);
// Reports a failed SI Set for a handle: NIEINVAL for a full set, else NIEINTERN.
ORV_API NI_RC NiSelISetFailed(NiSelI* set, NI_HDL hdl, SI_RC si);
// The position of a socket in the set's socket set.
ORV_API SI_RC NiSelISocketPos(NiSelI* set, SI_SOCK* sock, uint32_t* pos);
