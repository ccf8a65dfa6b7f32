// State transfer and checkpoints of the lock table: the entries changed since
// a stamp selected through the entry stamp index, the 744-byte state-transfer
// line (one entry in a portable layout with a checksum), the 256-byte
// administration record, and the checkpointing operations that read, restore,
// empty and compare a table. Also the server time added to the table's total.
//
// Everything runs under the table semaphore of the calling operation; the
// checkpointing operations install the table first, as every table operation
// does, and leave the semaphore to their caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// ---- the state-transfer line -------------------------------------------------------

enum : uint32_t {
  ENQ_ST_LINE_SIZE = 744,
  ENQ_ST_ADMIN_SIZE = 256,
  ENQ_ST_CHECKSUM_SIZE = 1024,
};

// One entry of the table (little-endian, text UTF-16LE).
struct EnqStateLine {
  int32_t EntryNr;          // slot of the entry
  ORV_UTF16 Mode;           // lock mode
  ORV_UTF16 Obj[16];        // object name
  uint8_t Reserved1[2];
  uint32_t Use;             // owner's use count; not 0: the entry has an owner
  uint32_t UseVB;           // update owner's use count; not 0: it has an update owner
  int32_t BackupId;         // record in the backup file (0 in checkpoint lines)
  ORV_UTF16 BackupType;     // 'B', 'N' or 0
  ORV_UTF16 Name[30];       // granule name
  ORV_UTF16 Arg[150];       // granule argument
  ORV_UTF16 User[58];       // owner key (blanks: none)
  ORV_UTF16 UsVB[58];       // update-owner key (blanks: none)
  ORV_UTF16 Client[3];      // client, user name, transaction code of one owner
  uint8_t Reserved2[2];
  ORV_UTF16 Uname[12];
  uint8_t Reserved3[4];
  ORV_UTF16 Tcode[20];
  uint8_t Reserved4[2];
  uint32_t Perm;            // permanent mark of the update owner
  uint32_t Stamp[3];        // the entry's stamp
  uint32_t Checksum;        // exclusive-or of the 185 words before it
};
static_assert(sizeof(EnqStateLine) == ENQ_ST_LINE_SIZE);
static_assert(offsetof(EnqStateLine, Mode) == 4);
static_assert(offsetof(EnqStateLine, Use) == 40);
static_assert(offsetof(EnqStateLine, BackupId) == 48);
static_assert(offsetof(EnqStateLine, BackupType) == 52);
static_assert(offsetof(EnqStateLine, Name) == 54);
static_assert(offsetof(EnqStateLine, Arg) == 114);
static_assert(offsetof(EnqStateLine, User) == 414);
static_assert(offsetof(EnqStateLine, UsVB) == 530);
static_assert(offsetof(EnqStateLine, Client) == 646);
static_assert(offsetof(EnqStateLine, Uname) == 654);
static_assert(offsetof(EnqStateLine, Tcode) == 682);
static_assert(offsetof(EnqStateLine, Perm) == 724);
static_assert(offsetof(EnqStateLine, Stamp) == 728);
static_assert(offsetof(EnqStateLine, Checksum) == 740);

// The checksum of a line: the exclusive-or of its words at 0, 4, ..., 736.
ORV_API uint32_t EnqStateLineChecksum(const void* line);

// ---- process state shared with replication ----------------------------------------

// Lines prepared for replication or a state transfer and not sent yet.
ORV_API extern int32_t EnqRepPendingLines;
// The state transfer has prepared the index (replication keeps it).
ORV_API extern bool EnqPreparedForStateTransfer;

// ---- stamps and the entry stamp index ------------------------------------------------

// Whether slot's entry was ever changed since the table was created.
ORV_API bool EntryEverBeenUsed(uint32_t slot);
// -1, 0 or 1.
ORV_API int EnqCompareStamps(const uint32_t* a, const uint32_t* b);
// Sorts the first n index elements by the entries' stamps then slot, or by slot.
ORV_API void SortEntryStampIdxByStampAndIdx(int32_t n);
ORV_API void SortEntryStampIdxByIdx(int32_t n);
// Turns a trailing run of free slots of the index (sorted by slot) into one
// element with the run's length as repeat count.
ORV_API void CompactEntryStampIdx();
// Prepares the current operation's changes for the replicate hook.
ORV_API void PrepareEntriesForReplication();
// Makes the line of index position i: 0; -1 for a position or slot out of
// range (everything cleared); -2 for a buffer below 744 bytes (nothing
// touched). A free slot gives size 0 and its run's repeat count.
ORV_API int EnqGetEntryForStateTransfer(int32_t i, int32_t* next, int32_t* slot, uint32_t* stamp, void* line,
                                        int32_t* size, int32_t* repeat);

// ---- checkpointing ---------------------------------------------------------------------

// The next line of the table along the used list (lineNr 0 starts): 0, 512
// for the last line, 256 when there are no more, 128 for a buffer below 744
// bytes, 8 for an inconsistent list.
ORV_API int EnqMemGetLine(int32_t* lineNr, int32_t* size, void* buffer);
// Sets the lock of a line: 0; 8 for a wrong size, a wrong checksum, a failed
// set or a lock that collides with another owner's (not set, an error line).
ORV_API int EnqMemRestoreLine(int32_t lineNr, int32_t size, const void* line);
// The administration record: 0 with *size 256, or 128 when the buffer is small.
ORV_API int EnqMemGetAdmin(void* buffer, int32_t* size);
// Restores table id, stamp, backup and logging switches and the counters: 0,
// or 8 for a wrong size.
ORV_API int EnqMemRestoreAdmin(const void* buffer, int32_t size);
// Removes every entry of the table (backup records blanked): 0.
ORV_API int EnqMemResetContents();
// Frees the listing snapshots: 0.
ORV_API int EnqMemNormalize();
// Counts the table's lists and hands back the checksum data (1024 zero bytes): 0.
ORV_API int EnqMemGetChecksum(int32_t* size, const void** data);
