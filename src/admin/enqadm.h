// What the lock table hands to its administration: replication, the backup
// file, the enqueue log file, statistics, verification and the top-list
// history. The lock table calls these inside its operation frame, through the
// table of functions that admfuncs.cpp registers (locktab/admfuncs.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

struct EnqGlobalStatistics;

// Replication.
// Reports an operation that died inside the table: writes the two error lines
// "An aborted transaction has been detected" and "Enqueue tables may be
// inconsistent"; -1 (callers ignore it).
ORV_API int EnqRepCheckAbortedTrans();
// Hands the operation's changes to the replication of an enqueue server: 0,
// or the hook's code.
ORV_API int EnqRepReplicate();
// Hands the entries of the changed-entry list to the replication library in
// one transaction, or all lines when the list overflowed, a new replica
// starts or a transaction did not end: 0, -1 when the replica was
// invalidated, or the failure code of a line.
ORV_API int EnqRepInsertList();
// Called inside the table's transaction of an operation, before it ends:
// where a copy outside the segment (the replica, the server's table) will
// not receive the operation's changes, marks it stale in the backup file.
// True when no mark is needed or it is set; false when it cannot be set (the
// frame then takes the operation back and answers 8).
ORV_API bool EnqRepMarkMissedCopies();
// Opens the replica's transaction mark of the operation that begins (inside
// the table's transaction, under the table semaphore), so that a process
// killed anywhere after it leaves the mark open and the next send carries
// the whole table. Nothing where this process sends nothing.
ORV_API void EnqRepBeginTrans();
// Runs enque/replication_failed_cmd once the table semaphore is free, when the
// restore at start asked for it (a start that restored no replica).
ORV_API void EnqRepAfterInstall();
// Joins the table's replica when this process attaches to an existing table:
// 0, or the failure code (the replica is then invalidated at the next send).
ORV_API int EnqRepAttach();
// Whether this process registered the hooks of an enqueue server
// (EnqSetEnserverHooks, admin/enqrep.h): a table it creates is replicated
// through them.
ORV_API bool EnqRepHooksActive();
// Restores the table from the server's old table through its hooks (without
// hooks nothing): 0 or -1.
ORV_API int EnqRepRestoreFromReplica();
// Restores the table's contents at creation from the replica or the backup file.
// A start refused its backup file (another process holds it: EnqBackupHold)
// leaves the old replica as it finds it, for the take-over to decide.
ORV_API void LstRestore();
// At the take-over of a held backup file, in its frame: where the start left
// the old replica to it, decides and restores it as a start would (beside the
// file's word, its mark deciding; else the file's locks), starts the new
// replica beside the file and rewrites the file; else takes the file's locks
// and rewrites it.
ORV_API void EnqRepRestoreAtTakeOver();

// Backup file.
ORV_API void EnqBackupFileInit();
// Writes a pending backup-file write: 0, or 8 on a write failure.
ORV_API int EnqBackupFileFlush();
// Writes the entry to the backup file (backup record set, type 'B'): 0; 8
// when it could not be written (the table's file could not be opened, a
// failed write, an undo image that could not be saved, in which case nothing
// is written): the entry is then of type 'N', due for a write at a later
// flush. A table without a backup file (in process memory) answers 0.
ORV_API int LstBackup(uint32_t entrySlot);
// Removes the entry's record from the backup file: the record of an entry
// written there ('B'), or of an entry waiting for its write ('N') the record
// that a failed write left due for blanking. A running operation's release
// whose record cannot be blanked is taken back at its frame's end (8).
ORV_API void LstRmBackup(uint32_t entrySlot);
// Makes the records of the entry slots say what the entries say (the 'B'
// record of an entry written there, else blank), after the journal put the
// entries back as they were before an interrupted operation: the operation's
// undo left open is put back and ended first, and the records are written
// under an undo of their own. What cannot be written stays due.
ORV_API void EnqBackupRecordsAgree(const uint32_t* entrySlots, uint32_t n);
// Ends the undo of the backup records this process's running operation (or
// scope) wrote: its count in the undo file back to 0, before the operation
// completes in the table. True when no undo is open (the shared state says)
// or it ended; false when it stays open (the count could be neither written
// nor the file emptied or removed): the operation must then be taken back.
ORV_API bool EnqBackupUndoClose();
// Ends an undo left open by a writer that is gone (or whose end failed),
// putting its images back first when `putBack` (a transaction's undo whose
// operation the table takes back). True once nothing of it can be put back.
ORV_API bool EnqBackupUndoSettle(bool putBack);
// Checks the state of the backup file's crash protocol after the move named
// (admin/undo.h) and stops the process with a line when it is not one of its
// states: only in the sanitizer build (LK_UNDO_CHECKS), else nothing.
ORV_API void EnqBackupUndoCheck(const char* move);
// (Whether this process's running operation opened the undo is the lock
// table's flag EnqBackupUndoActive, locktab/admfuncs.h, which this sets.)
// Puts back the records of an operation that did not complete (the counted
// images of the undo file, newest first) and ends the undo, with a line
// saying how many: the number put back (0 with nothing to undo); a record
// that cannot be written is reported and skipped. An undo saved from another
// file than the open backup file, or one this open created, is dropped with
// a line; images of another operation, damaged ones and slots beyond the
// table's and the file's records end what is put back. Called by the
// installation that creates the table, before anything reads the backup file.
ORV_API int EnqBackupUndoApply();
// Whether the backup file of the attached table owes records (a removal or
// write that failed and waits for a flush).
ORV_API bool EnqBackupDue();
// Marks the calling thread as leaving the table (the process's exit, the
// shutdown action): while set, records written inside its frame keep no undo
// (each is the table's own state), and a flush that cannot repair the due
// records under an undo (it cannot be saved) writes them without one, so
// that they are not lost with the table.
ORV_API void EnqBackupLeaving(bool on);
// Called by a process about to leave the table, before it takes the frame
// that leaves (no frame of the process held): when a change under the
// table waits for its rewrite, waits for the file at the name to stand
// still, at most three seconds, without the table semaphore, so that the
// leaving frame rewrites it; the frame itself never waits. False when the
// file still moves (its rewrite stays due for the next process).
ORV_API bool EnqBackupBeforeLeaving();

// Enqueue log file.
// Opens the log file anew (truncate 1) or for appending (0) and writes the
// header line when logging is on: 0 (also without enque/log_file), or 8 when
// the file cannot be opened (reported with the GEJ log lines).
ORV_API int EnqLogFileOpen(int truncate);
// Whether the log file is open, and a line written to it (flushed).
ORV_API bool EnqLogFileIsOpen();
ORV_API void EnqLogFileWrite(const ORV_UTF16* fmt, ...);
// Writes the current request's line when logging is on.
ORV_API void EnqLogRequest();
// Writes an error line for the current request when the log is open and on.
ORV_API void EnqLogError(const ORV_UTF16* text);

// Statistics and diagnosis.
// Writes the statistics report to the stream, or without one to the file of
// enque/statistics_file ("ENQSTAT"; after the table semaphore is released
// when the caller holds it), and sets the statistics-report count back to 0:
// 0, or 8 when the table cannot be installed.
ORV_API int EnqStatistics(FILE* stream);
// Adds the phase times of the last operation to the statistics record and
// traces them, copies the table's sizes into it and leaves the table's
// counters and time sums due there (summed when the record is read:
// EnqStatRecordFill).
ORV_API void EnqTracePhaseTimes(EnqGlobalStatistics* stat, int flag);
// Hands the fill levels to the table event hook (final form with flag 1).
ORV_API void EnqReportFillLevel(int final);
// Records the hit lists of a table overflow in the top history and the file
// "ENQHISOVR" (once per quiet period of 60 s): 0; 8 without a table.
ORV_API int EnqStoreTopHist();
// Adds a request's server time (microseconds) to the header's total.
ORV_API int EnqAddServerTime(uint32_t usec);
