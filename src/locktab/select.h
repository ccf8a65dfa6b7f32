// Selection of lock entries for listings: EnqInfoMem reads the table under the
// table semaphore and hands every entry that matches a generic selection (lock
// name, argument, client, user name, each a pattern of the scan-string
// language) to the line sink EnqSendEntry.
//
// Process globals: one selection at a time per process.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Runs a selection. Fields: name 30, arg 150, client 3, uname 12 units (not
// changed). 0 when the selection ran to its end or the sink stopped it; 8 when
// the table could not be installed or the semaphore could not be taken or
// released; a special-information request (all four fields "#01...") answers
// SpecialInfo's result.
ORV_API int EnqInfoMem(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
                       const ORV_UTF16* uname);

// What the last selection did (trace, log and tests).
struct EnqSelectCounts {
  int32_t Method;    // ENQ_SELECT_INDEX or ENQ_SELECT_FSCAN
  int32_t Scanned;   // entries looked at
  int32_t Selected;  // entries handed to the sink
};
#define ENQ_SELECT_INDEX 1
#define ENQ_SELECT_FSCAN 2
ORV_API const EnqSelectCounts* EnqSelectLast();
// The table's change count (advanced by every change of its entries; 0
// while no table is installed): two readings alike, no entry came or went
// between them, and a selection selects what it did.
ORV_API uint32_t EnqSelectTableChanges();

// Tests: 1 makes every selection a full scan; 0 restores the choice by pattern.
ORV_API void EnqSelectForceFullScan(int on);
