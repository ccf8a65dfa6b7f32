// Private to the semaphore services, the monitor and their tests: the shared
// admin table, the monitor's hooks and test seams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/sem.h"

#define SEM_SLOTS        102
#define SEM_ADM_ENTRIES  102
#define SEM_CPU_RECORDS  510

// One key's entry of the admin table (shared-memory key 37), little-endian.
struct SEM_ADM_ENTRY {
  uint32_t owner;          // 0: 1 free, else the holder's owner id ("ITL")
  uint32_t key;            // 4: set when the implementation is decided by configuration
  uint32_t waiters;        // 8: processes blocked in the wait on this key
  uint32_t impl;           // 12: implementation 0 undecided, 1 MTX, 2 ITL
  uint32_t zero16[12];     // 16..63
  uint32_t lastOp;         // 64: 0 none, 1 acquired, 2 released
  uint32_t lastPid;        // 68: process id of the last operation
  uint32_t lastOwner;      // 72: owner id of the last operation
  uint32_t zero76[13];     // 76..127
  uint32_t lastTime;       // 128: seconds since 1970 of the last operation
  uint32_t spinInit;       // 132: spin time decided at first initialisation (us)
  uint32_t spinActive;     // 136: active spin time (us); spinning only when above 0
  uint32_t zero140;        // 140
  uint32_t spinPrev;       // 144: previous spin time (printed only)
  uint32_t zero148[2];     // 148..155
  uint32_t initCount;      // 156: every SemInit of the key adds 1
  uint32_t initLock;       // 160: 1 free, else the owner id of the initialising process
  uint32_t direct;         // 164: requests that found the owner word free at once
  uint32_t spinning;       // 168: requests won while spinning
  uint32_t semRequests;    // 172: requests won after waiting on the semaphore
  uint32_t avgSpin;        // 176: average spin duration (us)
  uint32_t avgSpinN;       // 180: samples in that average
  uint32_t avgWait;        // 184: average semaphore wait (us)
  uint32_t avgWaitN;       // 188: samples in that average
  uint32_t zero192[7];     // 192..219
  uint32_t lastStart[2];   // 220: 64-bit start time of the process of the last operation
  uint32_t zero228[7];     // 228..255
};
static_assert(sizeof(SEM_ADM_ENTRY) == 256, "admin entry");
static_assert(offsetof(SEM_ADM_ENTRY, lastOp) == 64 && offsetof(SEM_ADM_ENTRY, lastTime) == 128 &&
                  offsetof(SEM_ADM_ENTRY, spinPrev) == 144 && offsetof(SEM_ADM_ENTRY, initCount) == 156 &&
                  offsetof(SEM_ADM_ENTRY, direct) == 164 && offsetof(SEM_ADM_ENTRY, avgWaitN) == 188 &&
                  offsetof(SEM_ADM_ENTRY, lastStart) == 220,
              "admin entry");

// One record of the CPU ring behind the entries (written by other programs).
struct SEM_CPU_RECORD {
  uint32_t number;         // record number n (ring slot n mod 510)
  uint32_t cpu;            // CPU usage in percent
  uint32_t queue;          // queue length
  uint32_t stCpu;          // short-term CPU percent
  uint32_t stQueue;        // short-term queue
  uint32_t ltCpu;          // long-term CPU percent
  uint32_t ltQueue;        // long-term queue
  uint32_t zero[9];
};
static_assert(sizeof(SEM_CPU_RECORD) == 64, "CPU record");

#define SEM_ADM_AREA_SIZE   32704u
#define SEM_ADM_AREA_COUNT  32640u   // offset of the record counter in the area
#define SEM_ADM_USER_EXTRA  58880u   // user size = 2 x page size + this

// The entry of a slot, or null without admin table.
SEM_ADM_ENTRY* SemAdmEntry(int slot);
// The CPU area of the admin table, or null.
uint8_t* SemAdmArea(void);
// Slot of a key within the current limits, -1 for an invalid key.
int SemSlotOfKey(int key);
// Own process identity: pid and owner id.
int SemOwnPid(void);
uint32_t SemOwnOwnerId(void);

// Monitor hooks (semmon.cpp). A context lives on the caller's stack for one call.
struct SemMonCall {
  void* rec;          // key record, null when nothing is recorded
  int stats;          // statistics on
  int events;         // events on
  int cpu;            // CPU times on
  int points;         // timing points on
  uint32_t stamp;     // clock at the last timing point
  uint32_t start;     // clock at the start of the request
  int key;
};
void SemMonPrologue(SemMonCall* c, int key);
// Whether the monitor records in this process: a segment attached, the
// monitor not switched off and the statistics bit in the level that the
// monitoring program may change at any time. SemRq and SemRel test it once
// and skip every hook when it is false; SemMonPrologue looks at the level
// and the key again. g_semMonLevel points at the attached segment's level
// word, or at a zero word while nothing may be recorded.
extern std::atomic<const uint32_t*> g_semMonLevel;
inline bool SemMonOn() {
  return (__atomic_load_n(g_semMonLevel.load(std::memory_order_relaxed), __ATOMIC_RELAXED) & 1u) != 0;
}
void SemMonPoint(SemMonCall* c, int step);
void SemMonRequest(SemMonCall* c, int units);
void SemMonRelease(SemMonCall* c, int units);
// kind 98 (invalid key in SemClose) or 99; site 1 admin table/key, 3 implicit init.
void SemMonError(int key, int kind, int site, int rc);
// The monitor's segment (tests), null when none is attached.
uint8_t* SemMonSegment(void);

// Tests: forget the process's semaphore state (after removing the objects of
// a system, or to start a scenario afresh).
void SemTestReset(void);
// Tests: the number of processors the spin-time rule sees (0: the host's).
void SemTestSetCpuCount(int n);
// Tests: counts n waits of this process on an initialised "ITL" key (n < 0
// takes -n back), as that many waiters would: the number changed.
int SemTestCountWaits(int key, int n);
// Tests: detach and forget the monitor, switch it on again.
void SemMonTestReset(void);
// Tests: the mutex layer as before MtxInit.
void MtxTestReset(void);
