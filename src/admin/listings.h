// Readable views of the local lock table for diagnosis, and its checkpoint
// files:
//
//   listings.cpp    the argument, owner, entry and backup-file listings to a
//                   stream, their standard-output forms, the comparison of
//                   the backup file with the table and the two monitors
//   dumpfiles.cpp   the table dump "ENQDUMP" (OPCODE_DUMP), the
//                   checkpoint files "ENQENTRIES" and "ENQADMIN"
//   perfshow.cpp    the performance display and its files
//
// Everything runs in the caller's thread on the table in shared memory. The
// listings take no semaphore (OPCODE_DUMP holds it around them); the
// comparison and the monitors hold the table in a frame of their own per pass.
#pragma once

#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// ---- listings ----------------------------------------------------------------------------

// The argument table: 0.
ORV_API int EnqDumpNameArgTable(FILE* stream);
// The owner table; backedUpOnly lists only owners whose first entry is backed
// up: 0.
ORV_API int EnqDumpOwnerTable(FILE* stream, int backedUpOnly);
// The entry table in line layout 1 or 2: 0.
ORV_API int EnqDumpEntryTable(FILE* stream, int layout, int backedUpOnly);
// The records of kind 'B' and 'R' of the backup file: 0, or 8 when the file
// cannot be opened or positioned.
ORV_API int EnqDumpBackupFile(FILE* stream);

// The same on standard output after clearing the screen: the listing's result.
ORV_API int EnqShowBackupFile();
ORV_API int EnqShowEntryTable();
ORV_API int EnqShowBackupEntryTable();
ORV_API int EnqShowNameArgTable();
ORV_API int EnqShowOwnerTable();
ORV_API int EnqShowBackupOwnerTable();

// Compares the backup file with the backed-up entries and writes every
// difference to standard output: 0 when the comparison ran to its end (also
// with differences), 8 otherwise.
ORV_API int EnqCompareBackupFile();
// Lists and verifies the table once a second whenever it changed; ends only
// when the semaphore fails: 8.
ORV_API int EnqListAndVerify();
// Shows the entries a state transfer from now + offset seconds would carry,
// every interval seconds (below 1: once): 0 after one cycle, 8 when the
// semaphore fails.
ORV_API int EnqDumpStateTransfer(int interval, int offset);

// ---- dump and checkpoint files ------------------------------------------------------------

// Stores all lock entries as state-transfer lines in "ENQENTRIES": 0, or 8
// when the table cannot be installed.
ORV_API int EnqStoreEntriesToFile();
// Restores the lines of "ENQENTRIES" into the table (stops at the first line
// the table refuses): 0, or 8.
ORV_API int EnqRestoreEntriesFromFile();
// Stores the administration data in "ENQADMIN": 0, or 8.
ORV_API int EnqStoreAdminToFile();
// Restores the administration data from "ENQADMIN": 0, or 8.
ORV_API int EnqRestoreAdminFromFile();

// ---- performance display -------------------------------------------------------------------

// Samples the operation counters every interval seconds (0: 5) samples times
// and shows rates, fill and lock time; detail > 0 adds the statistics report,
// > 1 the wait and total time lines. 0; 8 when the table cannot be installed.
ORV_API int EnqShowPerformance(int interval, int samples, int detail);
// Adds count to each of the sampled counters, times times, pausing between:
// 0; 8 without a table.
ORV_API int EnqAddTestCounts(int pause, int times, int count);
// Closes the display's files and forgets the graphs' counts and units, the
// fill-table count and the saved time sums (tests).
ORV_API void EnqShowPerformanceForget();
