// Statistics of the table, counted by each process apart and summed when
// read: the request counters of the header (CntEnq .. CntStamp) and its three
// time sums (lock time, lock wait time, server time).
//
// In a table with a journal a process counts into a share of its own (lines
// that no other process writes, so that counting under the table semaphore
// does not pass the header's lines between the processors' caches); the
// figures are the header's words plus every process's share less the base
// that the last setting of the header's words left (a reset, a transferred
// state). The shares only count on: the share of a process that died or
// detached stays in the figures. A table without journal (process memory)
// counts into the header's words.
//
// Counting needs no semaphore (atomic adds). A reader that wants one
// consistent state holds the table semaphore; the figures are sums of words
// that other processes may be raising meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locktab/layout.h"
#include "text/orvtypes.h"

// The time sums, in the header's order.
enum EnqStatTimeSum : int { ENQ_STAT_T_LOCK = 0, ENQ_STAT_T_WAITLOCK = 1, ENQ_STAT_T_TOTAL = 2 };

// The figures as a reader sees them: every counter from CntEnq to CntStamp in
// the header's order, and the time sums as the header keeps them
// (microseconds below 10^9 and thousand-second units).
struct EnqStatFigures {
  uint32_t Cnt[20];
  uint32_t Us[3];
  uint32_t S1000[3];
};

// The header's figures that the process's statistics record (the last 30
// slots of the statistics block) and the statistics report carry under the
// header's own names: X(name) for each, in the block's order.
#define ENQ_STAT_TABLE_FIGURES(X)                                                                              \
  X(CntEnq) X(CntEnqFail) X(CntEnqError) X(CntDeq) X(CntDeqError) X(CntDeqAll) X(CntClnUp) X(CntPerm)          \
  X(CntInfo) X(CntComp) X(CntVefy) X(CntWrite) X(CntBckWr)                                                     \
  X(MaxUsers) X(PeakUser) X(ActUser) X(MaxArgs) X(PeakArg) X(ActArg) X(MaxEntries) X(PeakEntry) X(ActEntry)    \
  X(PeakUsVB) X(ActUsVB)                                                                                       \
  X(T_Lock_Sum) X(T_Lock_Sum_1000s) X(T_WaitLock_Sum) X(T_WaitLock_Sum_1000s) X(T_Total_Sum) X(T_Total_Sum_1000s)

// The place of header counter `field` in EnqStatFigures::Cnt.
#define ENQ_STAT_CNT(field) ((offsetof(EnqAdmin, field) - offsetof(EnqAdmin, CntEnq)) / sizeof(uint32_t))

// Counts n events of a header counter (CntEnq .. CntStamp). No effect
// without a table.
ORV_API void EnqStatCount(uint32_t EnqAdmin::*counter, uint32_t n = 1);
// Adds microseconds to a time sum. No effect without a table.
ORV_API void EnqStatAddTime(EnqStatTimeSum sum, uint64_t us);

// Reads the figures of the attached table (all 0 without one).
ORV_API void EnqStatRead(EnqStatFigures* f);
// A header word as the figures give it: a counter or a word of a time sum
// from f, any other word from the header.
ORV_API uint32_t EnqStatWord(const EnqStatFigures& f, uint32_t EnqAdmin::*word);
// The figure of one counter or time-sum word (reads every share).
ORV_API uint32_t EnqStatValue(uint32_t EnqAdmin::*word);

// Writes the figures into the header's statistics words and takes the
// shares as they are now as the base: from then on the header's words alone
// hold the figures, and a caller may set them (a reset, a transferred state).
// Under the table semaphore.
ORV_API void EnqStatFoldIntoHeader();
