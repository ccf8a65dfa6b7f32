// Private helpers of the administration: the file layer's reset for tests and
// setting one lock from a stored form (a backup record or a state-transfer
// line) through the lock table's set operation.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Closes every handle of the file layer and forgets the implementation.
void EnqBackupFileLayerReset();
// Whether the table has a backup file (one in process memory has none): set
// by EnqBackupFileInit, also when the file could not be opened.
bool EnqBackupFileWanted();
// Whether the table's backup file is not open because its last open found no
// folder to create it in (no file can stand at its name, so none holds a mark).
bool EnqBackupFileAbsent();
// Under the table semaphore, inside a frame, while the table's backup file is
// held on another host (EnqBackupHold): opens the file again and, where the
// claim takes it over (no process holds it any more), puts back the undo of
// an operation cut short there, restores the table as a start does (the old
// replica beside the file, or the file's permanent locks: EnqRepRestoreAtTakeOver)
// and rewrites the file. Whether the file is the table's now.
bool EnqBackupTakeOverHeld();
// Set while EnqBackupTakeOverHeld opens the file: the only claim of a
// process of a held table (not its start) that may take the file over.
// Any other keeps it closed, so that no process of the table holds the
// file while the take-over asks whether another table still does.
extern bool EnqBackupTakingOver;
// Test seam: called in a process whose frame took the file over, after the
// frame's end and before the hold's mark (EnqBackupHold::Elsewhere) is
// cleared; null (none) outside tests.
extern void (*EnqBackupTakeOverSeam)();
// After a take-over whose frame was taken back: this process closes the
// file it opened there (its shared hold would refuse the next take-over).
void EnqBackupTakeOverUndone();
// Whether the table's hold of its backup file stands (EnqBackupHold): a
// start refused the file, and no take-over has ended the hold since.
bool EnqBackupHoldInForce();

// One lock as a stored form gives it. Texts are fixed-length fields (blank
// padded); a null owner key means no such owner.
struct EnqOneLock {
  ORV_UTF16 Mode;
  const ORV_UTF16* Name;    // ENQ_NAME_LN units
  const ORV_UTF16* Arg;     // ENQ_ARG_LN units (wildcard units 0xFFFF kept)
  const ORV_UTF16* User;    // owner key (ENQ_KEY_LN), or null
  const ORV_UTF16* UsVB;    // update-owner key (ENQ_KEY_LN), or null
  const ORV_UTF16* Obj;     // ENQ_OBJ_LN
  const ORV_UTF16* Client;  // ENQ_CLIENT_LN
  const ORV_UTF16* Uname;   // ENQ_UNAME_LN
  const ORV_UTF16* Tcode;   // ENQ_TCODE_LN
  const uint32_t* Stamp;    // the entry's stamp, or null for the table's current one
};

// The length of a blank-padded field of n units without its trailing blanks
// (and zero units), for the trace's "%.*s".
int EnqFieldTextLen(const ORV_UTF16* t, int n);
// Sets the lock as a one-granule request of the table's set operation (owner
// and argument records looked up first, with their trace lines). 0 with the
// entry's slot; 2 (ENQ_FAIL), nothing set, with the slot of a lock of another
// owner whose mode collides with it (the table's collision check: locks of
// the same owner never keep it out); the set operation's code (16) when the
// table is full. Under the table semaphore.
int EnqSetOneLock(const EnqOneLock& lock, uint32_t* slot);
// The error line of a restore (`who`) that drops a lock because it collides
// with the lock at slot `kept`: both locks with their owners.
void EnqTraceRestoreDrop(const ORV_UTF16* who, const EnqOneLock& dropped, uint32_t kept);
// Sets the lock of a backup-file record as permanent ('N'): 0 with its slot.
// The file is written inside each operation, so its lock stands against a
// colliding lock of another owner that no record stands for (one of an old
// copy of the table, which may have missed changes): that lock is removed,
// with an error line. Against a colliding lock that a record stands for
// (permanent already: two records of the file collide) the earlier one stays
// and this one is dropped with an error line: 2 (ENQ_FAIL) with the slot of
// the lock that stays. Otherwise EnqSetOneLock's codes.
int EnqSetFileLock(const ORV_UTF16* who, const EnqOneLock& lock, uint32_t* slot);
// EnqMemRestoreLine for a restore (`who`, named in the error line of a
// dropped lock): its codes, but 2 (ENQ_FAIL) for a line whose lock collides
// with one of another owner set before (that one stays, nothing is set).
int EnqRestoreStateLine(const ORV_UTF16* who, int32_t lineNr, int32_t size, const void* line);
// The slot of an entry of the update owner `usvb` on the argument of `lock`
// with the lock's mode, 0 when there is none.
uint32_t EnqFindUpdateOwnerEntry(const EnqOneLock& lock);
