// Stamps of the lock table and the start-up and shutdown actions of a process
// that owns the local table.
//
// A stamp is three 32-bit words compared in order: UTC seconds / 10^9 (the
// "giga" word), UTC seconds mod 10^9, and a sequence within that second (0 for
// the first stamp of a second, then 1000, 2000, ...). Every operation frame
// makes one new stamp in the header; under the table semaphore each new stamp
// is greater than every earlier one of the table, across all processes, also
// when the clock steps back.
#pragma once

#include <cstdint>

#include "enqdef/request.h"
#include "text/orvtypes.h"

// Makes a new current stamp in the header (no effect without a header): 0.
// Called once by every operation frame, under the table semaphore. When a
// second has run out of stamps (sequence 10^9) the stamp moves to the next
// second at once, without waiting: it may run ahead of the clock, never back.
ORV_API int EnqMemMakeNewStamp();
// Sets the header's initial stamp from UTC seconds and copies it to the
// current stamp (table creation).
ORV_API void InitEnqStamp(uint32_t utcSeconds);

// Hands out a fresh stamp in the request's stamp field (the OPCODE_STAMP operation):
// 0, or 8 when the table cannot be installed or the semaphore cannot be taken
// or released. Counts the stamp (get-stamp counter, statistics-report count)
// and raises the change count after the release.
ORV_API int EnqMemGetStamp(EnqGlobalRequest* req);
// The same without counting and without resetting the phase counters; the
// stamp goes into `stamp` (three words) when one is given.
ORV_API int EnqMemGetNewStamp(uint32_t* stamp);

// Runs the start-up action; always 0.
ORV_API int EnqMemStartup();
// Start-up action: outside the enqueue server the old table segment is
// removed and a fresh table installed; in HA or replicating-server processes
// the backup is switched off. Sleeps one second. 0, or 8 when the table
// cannot be installed. Takes no semaphore.
ORV_API int EnqMemStartupAction();
// Shutdown action: backs up the entries that have an update owner, removes the
// table segment, closes the backup file and runs ENHA_SHUTDOWN_ACTION. The
// process forgets its installation, so a later operation installs anew.
// 0, or 8 when the table cannot be installed. Takes no semaphore.
ORV_API int EnqMemShutdownAction();

// The stamp reads the UTC seconds through the system-call table's `time` and
// the start-up action sleeps through its `nanosleep` (tests: OsSysOverride).
// Forgets the process's last UTC reading (tests).
ORV_API void EnqStampForgetLastUtc();
