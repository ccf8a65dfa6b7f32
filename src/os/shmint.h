// Private to the shared-memory services and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "os/shm.h"

// The segment header and trailer as other processes read them (the creator
// writes `mark` last: a header without it is not written yet, or of the older
// layout).
struct ShmSegmentHeader {
  uint8_t skip0[8];      // not written
  char eye1[8];          // "SHM_EYE_"
  char eye2[8];          // "CATCHER\0"
  uint32_t skey;         // SysV key of the segment (system and key), which the
                         // kernel forgets when the segment is removed
  uint8_t skip28[4];     // not written
  uint32_t key;          // key
  uint8_t skip36[4];     // not written
  uint64_t addr;         // user-area address in the creator
  uint64_t size;         // user size (rounded up to 16)
  uint8_t skip56[8];     // not written (i32 user size in the older layout)
  uint32_t mark;         // layout mark 960619
  uint8_t skip68[12];    // not written (older layout: user area starts here)
};
static_assert(sizeof(ShmSegmentHeader) == 80, "segment header");
static_assert(offsetof(ShmSegmentHeader, skey) == 24 && offsetof(ShmSegmentHeader, key) == 32 && offsetof(ShmSegmentHeader, addr) == 40 &&
                  offsetof(ShmSegmentHeader, size) == 48 && offsetof(ShmSegmentHeader, mark) == 64,
              "segment header");


// Writes the header and the trailer of a segment of `size` bytes of user
// area at `base` as its creator does, the layout mark last (`user`: the
// user area's address in the creator). For tests that play a creator.
void ShmWriteMarks(uint8_t* base, int key, key_t skey, uint64_t size, uint64_t user);

// Forgets the process's segment entries and system number (tests).
void ShmTestReset(void);

// The processes other than this one whose mappings of the segment `id` may
// write, as their /proc/<pid>/maps show it (only those this process may
// read: its user's, or all for root): their number, the first `max` (at most
// SHM_HOLDERS_NAMED) of their ids in `pids`. The look ShmRemovedInUse runs,
// every process's maps read (tests, benchmarks).
int ShmSegmentHolders(int id, int* pids, int max);

// Whether a process other than this one still uses a removed segment of
// `key`, whose SysV key `skey` its header carries (the removed-table guard,
// shmguard.cpp): 1 and *copy (the segment, its creator, the holders named),
// else 0. Reads the maps of every process at the first look at a segment.
int ShmFindRemovedInUse(int key, key_t skey, ShmRemovedCopy* copy);

// The process that holds the create mutex of `key` now (a creator of the key
// between its create and its header): its pid, 0 when the mutex is free, -1
// when it cannot be told.
long ShmCreateMutexHolder(int key);

// Takes (hold) or gives back the create mutex of `key` as a creator does
// (tests: a creator stopped inside its create): 0, else -1.
int ShmTestHoldCreateMutex(int key, bool hold);

// Forgets the guard's verdicts and the segments found of another key (tests).
void ShmGuardTestReset(void);
