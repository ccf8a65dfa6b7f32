// The backup file's crash protocol: how an operation's records reach the
// backup file so that, whichever processes die at whatever instruction, the
// file holds all of the operation or none of it. This comment is its one
// whole description; the code that moves between the states below names them
// ("IDLE -> TXN_OPEN" ...) where it moves. The undo's process state follows
// at the end. Private to admin.
//
// FILES AND MARKS
//   journal      per table, in the segment behind the lock table
//                (locktab/journal.h): its head's Txn/OpenTxn/OpenLog, and one
//                log per process holding the header copy and the before-images
//                of the records (argument, owner, entry) the operation changes.
//                Goes with the segment when the last process leaves.
//   backup file  "ENQBCK" (enque/backup_file): 32-byte head, one 596-byte
//                record per entry slot; 'B' = a permanent lock, all zero =
//                blank (admin/enqbackup.h). Written in place, never synced.
//   undo file    the backup file's name + ".undo": a 64-byte head (Magic and
//                Count in its first 8 bytes, written at once; the operation's
//                number Gen; the backup file's device, inode and birth time)
//                and 612-byte images (slot, Gen, checksum, the record as it
//                stood) behind it (EnqBackupUndoHeader/Image, enqbackup.h).
//                Never shrinks except when emptied (below).
//   shared       in the table header: TransactionOpen (a frame changes the
//                table), EnqBackupShared's UndoOpen (an undo may hold images of
//                an operation not complete), UndoGen (the last operation's
//                number), RemovalsDue/WritesDue/RemovalOverflow (records due).
//   process      EnqBackupUndoActive (locktab/admfuncs.h: this process's
//                running operation opened the undo), EnqUndoProcess below, the
//                leaving thread's mark (EnqBackupLeaving).
//
// STATES OF ONE OPERATION (a table operation that writes backup records: a
// 'P' request, a release of permanent locks, the owner's clean-up)
//   IDLE          no transaction: OpenTxn 0, UndoOpen 0, the undo's count 0.
//                 The file holds every completed operation (records due aside).
//   TXN_OPEN      the frame holds the table semaphore and began the journal's
//                 transaction (OpenTxn = Txn, the process's log named by the
//                 head, TransactionOpen 1). Every record the operation changes
//                 is saved into the journal before it changes. No backup
//                 record written yet.
//   UNDO_OPEN     the operation is about to write its first record: UndoGen
//                 counted on, UndoOpen 1, EnqBackupUndoActive set, then the
//                 undo's head (count 0, Gen, the file's identity) and the first
//                 image in one write.
//   COUNTED(n)    the head's count n covers n images of this Gen, each a
//                 record as it stood before the operation. Record n is not yet
//                 written.
//   WRITTEN(n)    record n written (one positioned write, or the mapped form's
//                 copy; the mark 'B' last where a write could be cut).
//   UNDO_ENDED    the count is 0 again (or the undo file was emptied, or
//                 removed), EnqBackupUndoActive clear, UndoOpen 0; OpenTxn
//                 still names the transaction.
//   COMPLETE      OpenTxn 0, then TransactionOpen 0: the operation stands in
//                 table and file. The frame's end then hands the changes to
//                 replication, runs the flush and releases the semaphore.
// Besides an operation, three writers keep the same rules:
//   REWRITE       the start's rewrite of the file after a restore
//                 (LstResetFile): outside a transaction, with an undo of its
//                 own (UndoScope): UNDO_OPEN .. COUNTED(n)/WRITTEN(n) ..
//                 UNDO_ENDED when the scope closes.
//   REPAIR        the flush's writing of due records at the end of every frame
//                 (EnqBackupFileFlush -> EnqBackupRetryDue): removals first,
//                 then writes, under an undo of its own as REWRITE. A record
//                 whose image cannot be saved stays due.
//   LEAVING       a thread that leaves the table (the exit handler's flush,
//                 the shutdown action): its frame's records, and a REPAIR that
//                 cannot keep its undo, are written without undo, each the
//                 table's own state, a record at a time.
//
// LEGAL MOVES
//   IDLE -> TXN_OPEN             EnqFrameBegin -> EnqJournalBegin (locktab)
//   TXN_OPEN -> UNDO_OPEN        first record write: seekToWrite -> undoSave
//                                (the undo file's descriptor checked against
//                                its path first)
//   UNDO_OPEN -> COUNTED(1)      count 1 written (8 bytes)
//   COUNTED(n) -> WRITTEN(n)     the record written (LstBackup, LstRmBackup)
//   WRITTEN(n) -> COUNTED(n+1)   image n+1 written behind the count, then the
//                                count n+1 (the next record of the operation,
//                                also one written twice: each write its image)
//   COUNTED(n) -> COUNTED(n)     an image that cannot be saved: its record is
//                                not written and stays due (the entry 'N',
//                                'P' answering 8; or a removal due)
//   TXN_OPEN -> COMPLETE         EnqJournalEnd of an operation that wrote no
//                                record (EnqBackupUndoActive clear)
//   WRITTEN(n) -> UNDO_ENDED     EnqJournalEnd -> EnqBackupUndoClose: count 0
//                                (else the file emptied, else removed), then
//                                UndoOpen 0
//   UNDO_ENDED -> COMPLETE       OpenTxn 0 (EnqJournalEnd), TransactionOpen 0
//                                (EnqFrameEnd)
//   COMPLETE -> IDLE             EnqFrameEnd: replication, REPAIR when
//                                records are due, the semaphore released
//   IDLE -> REWRITE -> IDLE      LstResetFile inside the creation's frame
//   COMPLETE -> REPAIR -> IDLE   EnqBackupFileFlush with records due
//   REPAIR -> LEAVING            a leaving thread's repair whose undo cannot
//                                be saved
// No other move: a record is never written before the count covers its image,
// and the count goes back to 0 before OpenTxn is cleared, never after.
//
// WHAT A START DOES
// Two starts follow a death. RESTORE: the next frame on the same table (a
// process of it lives, or the segment stands) finds OpenTxn = Txn with the
// holder dead; EnqJournalRestore puts the saved records and header back,
// makes the record of every restored entry agree with it
// (EnqBackupRecordAgree: rewritten whole, or blanked; what cannot be written
// is due), ends the undo at its path and clears OpenTxn. A RESTORE killed on
// the way runs again from the same images. APPLY: the installation that
// creates the table anew (every process died, the segment went with them)
// puts the counted images back, newest first, and sets the count to 0
// (EnqBackupUndoApply) before anything reads the file, then restores the
// table from the file or the replica (LstRestore) and runs the REWRITE.
//   killed in     RESTORE (table kept)              APPLY (table created)
//   IDLE          nothing open                      count 0: nothing put back
//   TXN_OPEN      entries back; records agree       count 0: nothing put back
//   UNDO_OPEN     as TXN_OPEN; undo ended           count 0: nothing put back
//   COUNTED(n),   entries back; their records made  n images put back: the
//   WRITTEN(n)    to agree; undo ended              file as before the op
//   UNDO_ENDED    entries back; records agree       count 0: the file holds
//                                                   all of the operation
//   COMPLETE      nothing open ("consistent")       all of the operation
//   REWRITE       no transaction: nothing taken     its images put back; the
//                 back                              start runs again
//   REPAIR        records still due in the table    its images put back: as
//                                                   before the repair
//   LEAVING       each record the table's state     each record as written
// A process that leaves (exit handler, shutdown action) first settles an open
// transaction with one frame (a RESTORE, or finds it COMPLETE), then flushes
// what is due as LEAVING, so that a release answered 0 does not come back
// after a normal exit. Only when every process dies before any flush do due
// records stay as they were in the file.
//
// INVARIANTS (every state)
//   - After any kill the file holds all of an operation or none of it, as the
//     next start leaves it (RESTORE or APPLY).
//   - A record is untouched until the count covers its image; once the count
//     is 0 again no image of the operation is ever put back.
//   - An undo is applied only to its own file: only at creation, only when
//     the head names the open backup file (device, inode and birth time; a
//     file this open created, or another file, drops the undo with a line),
//     and only images of the head's Gen, whole, checksummed, within the
//     table's and the file's records. A copy written over the same file
//     cannot be told apart; the next invariant still holds then.
//   - A restore never sets a lock that collides with another owner's: every
//     restored lock passes the table's collision check (EnqSetOneLock); of two
//     that collide one stays (the file's over an old copy's, else the first)
//     and the other is dropped with an error line naming both.
//   - An operation's images go into the undo file the next start reads (the
//     descriptor is checked against the path where an undo begins).
//   - The shutdown action writes under the table semaphore, inside a frame,
//     so never beside another process's operation or over its undo head.
#pragma once

#include <cstdint>

// The undo's state in this process (one instance, in backup.cpp).
struct EnqUndoProcess {
  char path[1100] = "";       // the undo file's path (the backup file's name and ".undo")
  int fd = -1;                // its descriptor, -1 when not open
  uint32_t count = 0;         // images the running operation (or scope) saved: COUNTED(count)
  uint32_t gen = 0;           // the running operation's number (UndoGen when it opened)
  bool failReported = false;  // "the undo file cannot be written" reported once
  bool scoped = false;        // an UndoScope (REWRITE, REPAIR) of this process is open
  bool waived = false;        // a leaving repair writes without undo (LEAVING)
};
