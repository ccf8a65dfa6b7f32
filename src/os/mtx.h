// The mutex layer: lightweight named mutexes ("XTMX" records) that may live in
// memory shared between processes, with an owner id chosen at MtxInit,
// recursion, spinning, yielding and back-off, and optional statistics.
// Implementations (MtxInit): 0 or 2 lock word, 3 semaphore key 37, 4 single
// owner; 1 is not available.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// Return codes.
#define MTX_OK            0
#define MTX_SEM_FAILED    1    // semaphore failure (implementation 3)
#define MTX_BUSY          2    // try-lock found the record owned
#define MTX_NOT_ALIGNED   3    // record not on a 4-byte boundary
#define MTX_INVALID       4    // invalid eye-catcher, state or implementation
#define MTX_NOT_OWNER     5
#define MTX_BAD_LOCKWORD  6    // unexpected lock-word value
#define MTX_EXISTS        7    // eye-catcher present already
#define MTX_NOT_AVAIL     8    // implementation 1
#define MTX_TIMEOUT       11
#define MTX_NOT_LOCKED    12   // unlock of a record that is not locked

#define MTX_NO_OWNER      0xFFFFFFFFu
#define MTX_WAIT_INFINITE 0xFFFFFFFFu

// The "XTMX" record (56 bytes, shared between processes, 4-byte aligned).
struct MTX_REC {
  char eye[4];            // "XTMX"
  ORV_UTF16 name[8];      // blank-padded name
  uint32_t lock;          // lock word: 0 free, 1 taken (atomic exchange)
  uint32_t owner;         // owner id, MTX_NO_OWNER when free
  uint32_t recursion;     // recursion count
  uint32_t requests;      // lock requests
  uint32_t collisions;    // requests that found the record owned
  uint32_t sleeps;        // yield and back-off rounds
  uint32_t threshold;     // statistics threshold, 1000 at creation
  uint32_t shared;        // shared holders (reader/writer records)
  uint32_t writers;       // waiting writers (reader/writer records)
};
static_assert(sizeof(MTX_REC) == 56, "XTMX record layout");
static_assert(offsetof(MTX_REC, lock) == 20 && offsetof(MTX_REC, owner) == 24 &&
                  offsetof(MTX_REC, threshold) == 44 && offsetof(MTX_REC, writers) == 52,
              "XTMX record layout");

// Layer set-up: own id, implementation code, flags (bit 0 statistics, bit 1 no
// recursion). 0; 8 for implementation 1; 4 for an unknown one.
ORV_API int MtxInit(uint32_t ownId, int impl, int flags);
// Sleeps microseconds / 1000 milliseconds; 0.
ORV_API int MtxUSleep(uint32_t usec);
// Trace handle for the deadlock warning and the statistics lines.
ORV_API void MtxSetTrace(void* hdl);
// Redirects the held-lock counters and last-name slots (null keeps a pointer).
ORV_API void MtxSetCounters(int* exclCount, ORV_UTF16* exclName, int* rwExclCount, ORV_UTF16* rwExclName,
                            int* sharedCount, ORV_UTF16* sharedName);

// Operations of the selected implementation.
ORV_API int MtxCreate(MTX_REC* rec, const ORV_UTF16* name);
ORV_API int MtxDestroy(MTX_REC* rec, int skipChecks);
// time-out in ms: 0 try, MTX_WAIT_INFINITE no limit.
ORV_API int MtxLock(MTX_REC* rec, uint32_t timeout_ms);
ORV_API int MtxTryLock(MTX_REC* rec);
ORV_API int MtxUnlock(MTX_REC* rec);
// state 0 free, 1 owned by `owner` with recursion 1.
ORV_API int MtxForce(MTX_REC* rec, int state, uint32_t owner);
ORV_API int MtxGetOwner(MTX_REC* rec, int* locked, uint32_t* owner);
// Take and give back semaphore key 37 (implementation 3).
ORV_API int MtxSemRq(void);
ORV_API int MtxSemRel(void);

// Reader/writer records (lock-word implementation).
ORV_API int MtxRwCreate(MTX_REC* rec, const ORV_UTF16* name);
ORV_API int MtxRwLockExcl(MTX_REC* rec, uint32_t timeout_ms);
ORV_API int MtxRwForceShared(MTX_REC* rec, uint32_t timeout_ms);
ORV_API int MtxRwLockShared(MTX_REC* rec, uint32_t timeout_ms);
ORV_API int MtxRwUnlockExcl(MTX_REC* rec);
ORV_API int MtxRwUnlockShared(MTX_REC* rec);
ORV_API int MtxRwForce(MTX_REC* rec, int state, uint32_t owner);
ORV_API int MtxRwAdjust(MTX_REC* rec, uint32_t owner, int setOwner, int sharedDelta);
ORV_API int MtxRwGetOwner(MTX_REC* rec, int* locked, uint32_t* owner, uint32_t* shared);
