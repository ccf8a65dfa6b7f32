// The backup file's crash protocol: how an operation's records reach the
// backup file so that, whichever processes die at whatever instruction, the
// file holds all of the operation or none of it. This comment is its one
// whole description (the READMEs keep only its guarantees); the code that
// moves between the states below names them ("IDLE -> TXN_OPEN" ...) where it
// moves. The undo's process state follows at the end. Private to admin.
//
// FILES AND MARKS (and what each survives)
//   journal      per table, in the segment behind the lock table
//                (locktab/journal.h): its head's Txn/OpenTxn/OpenLog, and one
//                log per process holding the header copy and the before-images
//                of the records (argument, owner, entry) the operation changes.
//                Survives the death of any process but the last: it goes with
//                the segment when the last process leaves. Nothing of it
//                survives a crash of the system or a power loss.
//   backup file  "ENQBCK" (enque/backup_file): 32-byte head, one 596-byte
//                record per entry slot; 'B' = a permanent lock, all zero =
//                blank (admin/enqbackup.h). Written in place, never synced:
//                a write survives the death of its process at once (the pages
//                are the system's); after a power loss any of the writes not
//                yet on the disk may be missing, in any order.
//   undo file    the backup file's name + ".undo": a 64-byte head (Magic and
//                Count in its first 8 bytes, written at once; the operation's
//                number Gen; the backup file's device, inode and birth time)
//                and 612-byte images (slot, Gen, checksum, the record as it
//                stood) behind it (EnqBackupUndoHeader/Image, enqbackup.h).
//                Never shrinks except when emptied (below). Opened only as a
//                regular file of the process's user or group that others may
//                not write, reached without a symbolic link, never the backup
//                file itself nor a second name of a file that is no undo of it
//                (EnqOpenBackupNamed, then device and inode, and the head of a
//                file with two names), as the backup file is; anything else at
//                its path is refused with a line (and once on standard
//                error), and the undo fails as a failed write does. Survives process
//                deaths as the backup file; never synced either: after a
//                power loss neither file is promised.
//   shared       in the table header: TransactionOpen (a frame changes the
//                table), EnqBackupShared's UndoOpen (an undo may hold images
//                not yet ended: ENQ_BCK_UNDO_TXN an operation's, whose images
//                go back with its table changes; ENQ_BCK_UNDO_REPAIR a
//                REPAIR's, whose images go back whenever it did not end;
//                ENQ_BCK_UNDO_SCOPE a REWRITE's or a RESTORE's agreeing,
//                whose writes the table keeps), UndoGen
//                (the last undo's number), RemovalsDue/WritesDue/
//                RemovalOverflow (records due). Go with the segment.
//   process      EnqBackupUndoActive (locktab/admfuncs.h: this process's
//                running operation or scope opened the undo), EnqUndoProcess
//                below, the leaving thread's mark (EnqBackupLeaving).
//
// STATES OF ONE OPERATION (a table operation that writes backup records: a
// 'P' request, a release of permanent locks, the owner's clean-up; its
// rewrite of a file changed under the table, from the table, which is part
// of the operation: its images in the operation's undo, its answer to the
// change in the journaled word BckFileState, both taken back with it)
//   IDLE          no transaction: OpenTxn 0, UndoOpen 0, the undo's count 0.
//                 The file holds every completed operation (records due aside).
//   TXN_OPEN      the frame holds the table semaphore and began the journal's
//                 transaction (OpenTxn = Txn, the process's log named by the
//                 head, TransactionOpen 1). Every record the operation changes
//                 is saved into the journal before it changes. No backup
//                 record written yet.
//   UNDO_OPEN     the operation is about to write its first record: an undo
//                 left open is settled first (below), UndoGen counted on,
//                 UndoOpen set, EnqBackupUndoActive set, then the undo's head
//                 (count 0, Gen, the file's identity) and the first image in
//                 one write.
//   COUNTED(n)    the head's count n covers n images of this Gen, each a
//                 record as it stood before the operation. Record n is not yet
//                 written.
//   WRITTEN(n)    record n written (one positioned write, or two where it
//                 spans a page: the mark 'B' last where a write could be cut).
//   UNDO_ENDED    the count is 0 again (or the undo file was emptied, or
//                 removed), EnqBackupUndoActive clear, UndoOpen 0; OpenTxn
//                 still names the transaction.
//   COMPLETE      OpenTxn 0, then TransactionOpen 0: the operation stands in
//                 table and file. The frame's end then hands the changes to
//                 replication, runs the flush and releases the semaphore.
// Besides an operation, four writers keep the same rules:
//   RESTORE       the next frame's take-back of a dead operation (below): the
//                 dead undo's images put back and its count ended first, then
//                 the records made to agree under an undo of its own
//                 (UndoScope), ended before OpenTxn is cleared.
//   REWRITE       the start's rewrite of the file after a restore
//                 (LstResetFile): outside a transaction, with an undo of its
//                 own (UndoScope): UNDO_OPEN .. COUNTED(n)/WRITTEN(n) ..
//                 UNDO_ENDED when the scope closes.
//   REPAIR        the flush's writing of due records at the end of every frame
//                 (EnqBackupFileFlush -> EnqBackupRetryDue): an undo left open
//                 settled first, then removals, then writes, under an undo of
//                 its own kind (ENQ_BCK_UNDO_REPAIR). It marks entries written
//                 and clears due records as it goes; a dead repair's images
//                 are therefore put back by whoever settles its undo, which
//                 then marks due again every record they name that differs
//                 from its slot's entry (before the undo ends). A record whose
//                 image cannot be saved stays due. Inside a transaction (the
//                 'P' operation's own retry) it joins the transaction's undo,
//                 whose restore marks the records it puts back alike.
//   LEAVING       a thread that leaves the table (the exit handler's flush,
//                 the shutdown action): its frame's records, and a REPAIR that
//                 cannot keep its undo, are written without undo, each the
//                 table's own state, a record at a time. Not all or nothing:
//                 a kill inside it leaves the records written so far (each a
//                 record of the table, none of an operation half). Only a
//                 leaving thread's releases (and the suppression of backup
//                 writing) leave a removal due; an operation's release whose
//                 blank cannot be written is taken back instead, so that no
//                 release answered 0 waits on a later write. That holds also
//                 for a lock waiting for its write ('N') of which a record
//                 lies in the file: its release blanks it (LstRmBackup).
//
// LEGAL MOVES
//   IDLE -> TXN_OPEN             EnqFrameBegin -> EnqJournalBegin (locktab)
//   TXN_OPEN -> UNDO_OPEN        first record write: seekToWrite -> EnqUndoSave
//                                (an undo left open settled, the undo file's
//                                descriptor checked against its path first)
//   UNDO_OPEN -> COUNTED(1)      count 1 written (8 bytes)
//   COUNTED(n) -> WRITTEN(n)     the record written (LstBackup, LstRmBackup)
//   WRITTEN(n) -> COUNTED(n+1)   image n+1 written behind the count, then the
//                                count n+1 (the next record of the operation,
//                                also one written twice: each write its image)
//   COUNTED(n) -> COUNTED(n)     an image that cannot be saved, or an undo left
//                                open that cannot be settled: the record is not
//                                written and stays due (the entry 'N', 'P'
//                                answering 8); a release's blank record (its
//                                image or its write failed) is not due: the
//                                release is taken back at the frame's end
//                                (-> RESTORE below) and answers 8
//   TXN_OPEN -> COMPLETE         EnqJournalEnd of an operation that wrote no
//                                record (EnqBackupUndoActive clear)
//   WRITTEN(n) -> UNDO_ENDED     EnqJournalEnd -> EnqBackupUndoClose: count 0
//                                (else the file emptied, else removed), then
//                                UndoOpen 0
//   WRITTEN(n) -> IDLE           the undo cannot be ended (count, truncation
//                                and removal all fail): EnqJournalEnd takes the
//                                operation back (EnqJournalRestore, a RESTORE
//                                of its own), the frame answers 8; UndoOpen
//                                stays set, so that its images go back before
//                                any new undo begins, and a start puts them
//                                back over nothing that completed
//   UNDO_ENDED -> COMPLETE       OpenTxn 0 (EnqJournalEnd), TransactionOpen 0
//                                (EnqFrameEnd)
//   COMPLETE -> IDLE             EnqFrameEnd: replication, REPAIR when
//                                records are due, the semaphore released
//   WRITTEN(n) -> RESTORE        a live frame's own take-back after it met a
//                                damaged link, or a release whose blank record
//                                could not be written (EnqFrameEnd ->
//                                EnqJournalRestore):
//                                its own images put back, its undo ended, the
//                                records made to agree; the frame answers 8
//   any -> RESTORE -> IDLE       the next frame after a death with OpenTxn set
//   TXN_OPEN.. -> IDLE           a restore that finds no log of the
//                                transaction: nothing of the table is taken
//                                back, the undo ends without putting back
//                                (EnqBackupUndoSettle(false)), OpenTxn 0
//   IDLE -> REWRITE -> IDLE      LstResetFile inside the creation's frame
//   COMPLETE -> REPAIR -> IDLE   EnqBackupFileFlush with records due
//   REPAIR (dead) -> IDLE        the next writer's settling (a repair's or an
//                                operation's first write, a restore): its
//                                images put back, their records due again
//                                where they differ from the table, then its
//                                count 0 and UndoOpen 0
//   REPAIR -> LEAVING            a leaving thread's repair whose undo cannot
//                                be saved
//   IDLE -> LEAVING -> IDLE      the shutdown action's records (inside a frame
//                                of its own, refused inside the caller's):
//                                written without undo
// No other move: a record is never written before the count covers its image,
// the count goes back to 0 before OpenTxn is cleared (or the operation is
// taken back), and no undo begins while another is open. The sanitizer build
// (LK_UNDO_CHECKS) checks the state at every move (undoCheck, undo.cpp).
//
// WHAT A START DOES
// Two starts follow a death. RESTORE: the next frame on the same table (a
// process of it lives, or the segment stands) finds OpenTxn = Txn with the
// holder dead; EnqJournalRestore puts the saved records and header back,
// then (EnqBackupRecordsAgree) puts the dead operation's counted images back
// into the file and ends its undo, and makes the record of every restored
// entry agree with it under an undo of the restore's own (each record read
// first, written only where it differs; what cannot be written is due), ends
// that undo and clears OpenTxn. APPLY: the installation that creates the
// table anew (every process died, the segment went with them) puts the
// counted images back, newest first, and sets the count to 0
// (EnqBackupUndoApply) before anything reads the file, then restores the
// table from the file or the replica (LstRestore) and runs the REWRITE.
// The third column: that start itself killed at any of its writes with no
// process left, the APPLY that follows leaves the file as below.
//   killed in     RESTORE (table kept)      APPLY (table created)    start killed
//   IDLE          nothing open              count 0: nothing back    as killed
//   TXN_OPEN      entries back; records     count 0: nothing back    none of the op
//                 agree
//   UNDO_OPEN     as TXN_OPEN; undo ended   count 0: nothing back    none of the op
//   COUNTED(n),   entries back; images put  n images put back: the   none of the op
//   WRITTEN(n)    back, undo ended, records file as before the op    (the dead undo
//                 agree                                              or the
//                                                                    restore's own
//                                                                    put back)
//   UNDO_ENDED    entries back; records     count 0: the file holds  RESTORE: all
//                 agree (under its undo)    all of the operation     of the op (its
//                                                                    undo put back);
//                                                                    APPLY: all
//   COMPLETE      nothing open              all of the operation     all of the op
//   REWRITE       no transaction: nothing   its images put back; the as before the
//                 taken back                start runs again         rewrite
//   REPAIR        its images put back at    its images put back: as  as before the
//                 the next undo begin, the  before the repair        repair (the
//                 records due again                                  dead repair's
//                                                                    images, or the
//                                                                    next repair's,
//                                                                    put back), or
//                                                                    all of it
//   LEAVING       each record the table's   each record as written   each record as
//                 state                                              written
// APPLY's own writes (images put back) go without undo, as do a settling's:
// they are the same each time, so one killed on the way runs again from the
// same count.
// A process that leaves (exit handler, shutdown action) first settles an open
// transaction with one frame (a RESTORE, or finds it COMPLETE), then flushes
// what is due as LEAVING, so that a release answered 0 does not come back
// after a normal exit. Only when every process dies before any flush do due
// records stay as they were in the file.
//
// INVARIANTS (every state)
//   - After any kill the file holds all of an operation or none of it, as the
//     next start leaves it (RESTORE or APPLY), also when that start is killed
//     in its turn; LEAVING's records aside, each of which is the table's, and
//     a leaving thread's release whose blank could not be written, which is
//     whole in the file only once its due records are written (by a REPAIR,
//     all or nothing, or by LEAVING). Nor is an operation whose undo fails part-way whole: a
//     record whose image cannot be saved stays unwritten and due
//     (COUNTED(n) -> COUNTED(n)), while the records whose images were saved,
//     before and after it, stay written, and their undo ends with the
//     operation (WRITTEN(n) -> UNDO_ENDED -> COMPLETE). For a 'P' whose own
//     retry cannot write the rest either (answered 8) the file then holds
//     part of its locks and the table the rest as due; a REPAIR writes them
//     later, and when every process dies before one, the next start
//     restores that part as permanent and not the rest. Such a 'P' is not
//     taken back (only one whose undo cannot be ended, or whose replica
//     mark cannot be set, is): once a REPAIR (or LEAVING) writes its due
//     records, a start restores all its locks.
//   - A record is untouched until the count covers its image; once the count
//     is 0 again no image of the operation is ever put back.
//   - An undo is applied only to its own file: only when the head names the
//     open backup file (device, inode and birth time) and at creation not a
//     file this open created (else the undo is dropped with a line), and only
//     images of the head's Gen, whole, checksummed, within the table's and the
//     file's records. Where the birth time cannot be read now (a file system,
//     mount or sandbox without it) device and inode alone decide, with a
//     line; so do they for a head written without one. There a copy put in
//     the file's place that got its inode number is not told apart, and takes
//     the images: they are records of an older state of the same locks, each
//     set only through the collision check below.
//   - A restore never sets a lock that collides with another owner's: every
//     restored lock passes the table's collision check (EnqSetOneLock); of two
//     that collide one stays (the file's over an old copy's, else the first)
//     and the other is dropped with an error line naming both.
//   - An operation's images go into the undo file the next start reads (the
//     descriptor is checked against the path where an undo begins).
//   - The shutdown action writes under the table semaphore, inside a frame
//     of its own, so never beside another process's operation or over its
//     undo head; called inside a frame it is refused.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// The undo's state in this process (one instance, EnqUndoProc of undo.cpp).
struct EnqUndoProcess {
  char path[1100] = "";       // the undo file's path (the backup file's name and ".undo")
  int fd = -1;                // its descriptor, -1 when not open
  uint32_t count = 0;         // images the running operation (or scope) saved: COUNTED(count)
  uint32_t gen = 0;           // the running operation's number (UndoGen when it opened)
  bool failReported = false;  // "the undo file cannot be written" reported once
  bool refusalReported = false;  // what lies at the path refused, reported once
  bool refusalSaid = false;   // that refusal said on standard error (EnqSayRefused)
  int readErr = 0;            // the errno of the backup file's read that failed the last save (0: none)
  bool scoped = false;        // an UndoScope (REWRITE, REPAIR) of this process is open
  bool repair = false;        // that scope is a REPAIR (its undo ENQ_BCK_UNDO_REPAIR)
  bool waived = false;        // a leaving repair writes without undo (LEAVING)
};
// The one instance (undo.cpp).
extern EnqUndoProcess EnqUndoProc;

// ---- which file is the table's backup file --------------------------------

// What names a backup file apart from its content: device, inode and, where
// the file system keeps one, its birth time.
struct EnqFileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool birth = false;  // the birth time below is known
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
};
enum class EnqSameFile {
  Another,    // another file: another inode, or another birth time (a file made anew that got the inode number)
  Same,       // the same file on the same device
  Remounted,  // the same inode and birth time on another device number: a folder mounted again
};
// Whether `now` is the file `was` named. The rule is shared by every question
// "is this the table's file": the running table's look at its file
// (backup.cpp) and the undo's "were these images saved from this file"
// (undo.cpp, which asks the file's word too before it takes a remount).
// Where either lacks a birth time, device and inode alone decide, so
// another device is another file (a remount where no birth time is kept is
// not told from another file that got the inode number there).
EnqSameFile EnqBackupSameFile(const EnqFileIdentity& was, const EnqFileIdentity& now);

// ---- between the records (backup.cpp) and their undo (undo.cpp) ----------

// An undo that no writer of this process runs and that was not ended goes
// back (where its kind asks for it) and ends: true once no image of it can be
// put back any more.
bool EnqUndoSettle(bool putBack, const ORV_UTF16* caller);
// Saves record s into the undo before the running operation writes it: false
// when it cannot be saved (the record is then not written).
bool EnqUndoSave(uint32_t s);
// Writes outside an operation's transaction that must be all or nothing as
// well (the rewrite at start, the repair of due records: REWRITE and REPAIR
// above) keep an undo of their own while the scope lives, ended when it
// closes; a scope inside a transaction or inside another scope joins that one.
class EnqUndoScope {
 public:
  explicit EnqUndoScope(bool repair = false);
  ~EnqUndoScope();
  EnqUndoScope(const EnqUndoScope&) = delete;
  EnqUndoScope& operator=(const EnqUndoScope&) = delete;

 private:
  bool own_;
};
// Whether the backup file is open (a process that attached before it saw the
// table's header opens it now) (backup.cpp).
bool EnqBackupHaveFile();
// Makes record s say what slot s's entry says; `write` false: nothing is
// written, the record is due (backup.cpp).
void EnqBackupRecordAgree(uint32_t s, bool write);
