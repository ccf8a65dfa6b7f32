// Semaphores by key: inter-process mutual exclusion named by small integer
// keys, shared by all processes of one system (profile parameter ORVSYSTEM).
//
// A caller needs nothing but SemRq/SemRel pairs on a key:
//   SemInit(SEM_ENQ_TABLE_KEY, -1);                      // once (optional)
//   if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) == 0) { ... SemRel(SEM_ENQ_TABLE_KEY, 1); }
// Keys: fixed 1..78, variable 80..98 (SemCreate), global 1001..1005 (system
// number 99). Each key is implemented as "MTX" (a kernel mutex the kernel frees
// when its holder dies) or "ITL" (an owner word in the shared admin table taken
// by compare-and-swap, a named semaphore for waiters, and a dead-owner check),
// decided once per key for the whole system by `ipc/sem_used_api`.
// Ownership is per thread: a second thread of the holding process waits like
// any other process; a second request of the holding thread answers at once
// (0 for "MTX", 1 for "ITL").
#pragma once

#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// Keys of this system's semaphores.
#define SEM_ENQ_TABLE_KEY        26     // the lock table
#define SEM_ENQ_TABLE_KEY_GLOBAL 1001   // the lock table with enque/sysnr_99
#define SEM_ENQID_KEY            48     // the enqueue-id object
#define SEM_MTX_KEY              37     // the mutex layer's semaphore implementation

// Results.
#define SEM_OK      0
#define SEM_ERROR   1    // failure of the system or of an internal step;
                         // "ITL": the key is held by this thread already
#define SEM_INVALID 2    // invalid key or units, no admin table, not the owner
#define SEM_TIMEOUT 11   // time-out, or busy for time-out 0

// Time-outs are milliseconds; SEM_INFINITE waits without limit, 0 tries once.
#define SEM_INFINITE (-1)

// Implementation codes of a key.
#define SEM_IMPL_UNDECIDED 0
#define SEM_IMPL_MTX       1
#define SEM_IMPL_ITL       2

// Initialises semaphore management once per process: 0, or 1 when the admin
// table (shared-memory key 37) can be neither created nor attached.
ORV_API int SemInMgt(void);
// Makes the key usable in this process; units 1 or -1. 0 also when done already.
ORV_API int SemInit(int key, int units);
// Acquires the key (initialising it when needed); time-out in ms.
// 0 acquired; 11 time-out; 1 failure or ("ITL") held by this thread already;
// 2 invalid key/units or no admin table.
ORV_API int SemRq(int key, int units, int timeout_ms);
// Releases the key: 0; 2 not held by this thread, invalid key or no admin
// table; 1 failure, also when the key was never initialised in this process.
ORV_API int SemRel(int key, int units);
// Allocates a variable key: 0 and *key, or 1 when all are taken.
ORV_API int SemCreate(int* key);
// Releases the key if held, closes it in this process: 0; 2 invalid key.
ORV_API int SemClose(int key);
// Whether the inter-process object that holds an initialised key was removed
// under this process (an operator's ipcrm of a running system): 0 it was
// not; SEM_REMOVED_SET the system's semaphore set of an "MTX" key (a request
// found it removed and met the others on a new set, or with `look` the set's
// key names no set or another); SEM_REMOVED_ADMIN (only with `look`) the
// admin table that holds the owner words of "ITL" keys; -1 for a key not
// initialised. Without `look` no system call is made; with it one.
#define SEM_REMOVED_SET   1
#define SEM_REMOVED_ADMIN 2
ORV_API int SemKeyRemoved(int key, int look);
// 0 and the owned flag of this process for the key; 2 invalid key.
ORV_API int SemStat(int key, uint32_t* owned);
// Iterator over the keys initialised in this process (fixed, variable, global)
// not below `key`; name receives the slot index as "%010d" (11 units).
// 0, or 2 with *found 0 when there is none.
ORV_API int SemInfo(int key, int* found, ORV_UTF16* name, intptr_t* handle, int* reserved1, int* units,
                    uint32_t* owned, uint32_t* owned2, int64_t* lastPid, int* reserved2);
// Prints the admin table; 0, 2 without admin table.
ORV_API int SemStatInfo(FILE* stream);
// Prints the CPU ring of the admin table's area; 0.
ORV_API int SemPrintCpuUsage(FILE* stream);
// Callbacks, each called with the key on the requesting thread.
typedef void (*SEM_CALLBACK)(int key);
ORV_API int SemSetCb(SEM_CALLBACK tryLockCb, SEM_CALLBACK lockedCb, SEM_CALLBACK releasedCb,
                     SEM_CALLBACK tryErrorCb);
// Releases every key the registered thread holds and undoes its pending waits.
ORV_API int SemCleanup(void);
// SemCleanup, SemClose of every key, deletes the admin table: the end of the
// semaphore service for this process.
ORV_API int SemCloseAll(void);
// Deletes the admin table if attached: 0, or 1.
ORV_API int ClsOsSemAdm(void);

// The semaphore monitor (shared-memory key 16).
// Switches the monitor off for the process; 0.
ORV_API int SemMonOff(void);
// Starts the monitor with `records` event records (0: 100): 0, or 1 when the
// segment can be neither attached nor created.
ORV_API int SemMonIn(int records);
