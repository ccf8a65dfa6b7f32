// What the administrative operations of the lock table and the start-up and
// shutdown actions call of the administration: statistics reset,
// verification, dumps, state transfer, the backup file's suppression and
// close, the external shutdown command, and the time texts of the enqueue log.
// The lock table reaches them through locktab/admfuncs.h.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Statistics and diagnosis (called inside the table frame).
// Sets the table's statistics counters back: 0, or 8 when the table cannot be
// installed.
ORV_API int EnqResetStatistics();
// Checks all chains and free lists of the table: 0, or 8.
ORV_API int EnqVerify();
// Writes a full dump of the tables and the backup file: 0, or 8.
ORV_API int EnqDumpTables();

// State transfer.
// Selects the used entries changed since the stamp (three words).
ORV_API void PrepareEntriesForStatetransfer(const uint32_t* stamp);
// Hands the prepared entries to the replication hook: the hook's result; 0
// when replication is not active or nothing is to be sent; -1 when the
// replication state refuses the transfer.
ORV_API int EnqRepStateTransfer();

// Backup file.
// The process's backup file handle (0: none).
ORV_API extern int EnqBackupHdl;
// Removes the backup record of every entry of backup type 'B', sets the type
// to 'N' and flushes the backup file.
ORV_API void EnqMemSuppressBackupFileWriting();
// Closes a backup file handle; *status receives the error number (0 when
// closed). 0, or 8.
ORV_API int EnqFileClose(int handle, int* status);

// Runs a command through the command processor. With async 0 it waits for
// the command processor's end and traces the command's output (what a child
// left in the background writes later is not waited for): 0 when it ended
// with status 0, 8 otherwise. With async 1 the output is discarded and the
// call returns once the command started (0; 8 when it could not start).
ORV_API int EnqCallExternalProgram(const ORV_UTF16* command, int async);

// Time texts of the enqueue log, each in a process-static buffer that the next
// call overwrites: local time "%H:%M:%S", date "%Y/%m/%d", and the log line
// time "%m/%d %H:%M:%S" with a five-wide sequence within the second (five
// blanks without a table).
ORV_API const ORV_UTF16* EnqTimeStr();
ORV_API const ORV_UTF16* EnqDateStr();
ORV_API const ORV_UTF16* EnqLogTimeStr();
// The log truncation time this process saw last (compared with the header's).
ORV_API extern int64_t EnqLogTruncTimeSeen;
