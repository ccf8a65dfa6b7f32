// The backup file and its entries: opening the file for the table, one record
// per entry slot written, blanked, read and flushed, the restore at start,
// the suppression of backup writing, and the repair of records that a failed
// write or removal left behind.
//
// Map:
//   process state          file name, handle, pending flag, record count
//   failure reports        the ***LOG lines of a failed file call
//   backup-file layer      EnqBackupFileInit/Open/Seek/Read/Write/Flush, EnqFileClose
//   due records            what failed stays due in the header: removals, writes
//   undo                   the undo file of an operation's records: saved, ended, put back;
//                          the scope of the writes outside a transaction that keep one
//   entries                LstBackup, LstRmBackup, LstResetFile, LstRestoreFromFile,
//                          EnqMemSuppressBackupFileWriting
//
// The crash protocol these writes keep (its files, states, moves, starts and
// invariants) is written down in admin/undo.h.
//
// Only under the table semaphore. Records that could not be written or blanked
// are kept due in the table header (EnqBackupShared), not in this process, so
// any process that flushes next repairs them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "admin/bckint.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/namedfile.h"
#include "admin/undo.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/services.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "os/osseam.h"
#include "text/codepage.h"
#include "text/u16.h"

int EnqBackupHdl = 0;

namespace {

// ---- process state -------------------------------------------------------------------

ORV_UTF16 fileName[257] = u"ENQBCK";
bool writePending = false;
int32_t recordCount = 0;  // records the last full read of the file found
bool suppressed = false;
bool openDeferred = false;  // the file is opened once the table's size is known
bool fileWanted = false;    // the table has a backup file (not one in process memory)


bool tableReady() { return EnqAdm != nullptr && EntryTable != nullptr; }

// The header counters and the statistics event of a backup call.
void countEvent(uint32_t EnqAdmin::*counter) {
  if (!tableReady()) return;
  EnqStatCount(counter);
  EnqCountRequest();
}

uint32_t elapsedSince(uint32_t start) {
  uint32_t now = EnqTimeClock.now();
  return now >= start ? now - start : now + (EnqTimeClock.max - start) + 1;
}

// ---- failure reports -----------------------------------------------------------------

// The three log lines of a failed file call: the id, the file name, the error
// text (the last two only when not empty). Returns 8. Like every line of the
// backup file's writes, they are lines no client causes for the trace's gate:
// no flood of others hides them.
int failLog(const ORV_UTF16* id, int err) {
  DpTrcOwnLines own;
  const ORV_UTF16* text = u"";
  if (err != 0) EnqFileErrorText(err, &text);
  DPTRC_LOG(id, u"");
  if (fileName[0] != 0) DPTRC_LOG(u"GZZ", u"%32.32s", fileName);
  if (text[0] != 0) DPTRC_LOG(u"GZZ", u"%32.32s", text);
  return ENQ_ERROR;
}

// ---- opening ------------------------------------------------------------------------

// The implementation kind that enque/backup_type selects; "mmf" counts only
// for the diagnosis open.
int kindOf(bool diagnosis) {
  const ORV_UTF16* t = orvparam_value(u"enque/backup_type");
  if (orvparam_is(t, "MEMORY", ORVPARAM_UPPER_OR_LOWER)) return ENQ_FILE_MAPPED;
  if (diagnosis && orvparam_is(t, "MMF", ORVPARAM_UPPER_OR_LOWER)) return ENQ_FILE_MAPPED;
  return ENQ_FILE_STREAM;
}

int openBackup(int mode, bool diagnosis) {
  int rc = EnqPrivFileInit(kindOf(diagnosis));
  if (rc != 0 && EnqPrivFileOps() == nullptr) DPTRC_ERR(TrcFileEnq, u"EnqPrivFileInit() rc = %d", rc);
  const ORV_UTF16* name = orvparam_value(u"enque/backup_file");
  if (name != nullptr && !EnqTakeFileName(fileName, sizeof fileName / sizeof fileName[0], name, u"enque/backup_file")) {
    EnqBackupHdl = 0;
    return ENQ_ERROR;
  }
  uint32_t dataSize = EnqAdm != nullptr ? EnqAdm->MaxEntries * ENQ_BCK_RECORD_SIZE : 0;
  int hdl = 0, err = 0;
  if (EnqPrivFileOpen(fileName, mode, dataSize, &hdl, &err) != 0) {
    EnqBackupHdl = 0;
    return failLog(u"GEJ", err);
  }
  // The table's own file only: one of another table is left as it is.
  if (mode == ENQ_FILE_READWRITE && EnqBackupClaim(hdl) != 0) {
    EnqPrivFileClose(hdl, &err);
    EnqBackupHdl = 0;
    return ENQ_ERROR;
  }
  EnqBackupHdl = hdl;
  DPTRC(TrcFileEnq, 2, u"enque/backup_file = %s opened\n", fileName);
  return 0;
}

// Whether the backup file is open; a process that attached before it saw the
// table's header opens it now.
bool haveFile() {
  if (EnqBackupHdl == 0 && openDeferred && tableReady()) {
    openDeferred = false;
    openBackup(ENQ_FILE_READWRITE, false);
  }
  return EnqBackupHdl != 0;
}

// ---- due records ---------------------------------------------------------------------

// Whether slot s's entry stands written in record s.
bool writtenAt(uint32_t s) {
  if (s == 0 || s >= EnqAdm->MaxEntries) return false;
  const EnqEntry* e = EnqEntryAt(s);
  return e->ArgIdx != 0 && e->BackupType == u'B' && e->BackupRec == s;
}

// Record s must be blanked later (unless its slot's entry is written by then).
void removalDue(uint32_t s) {
  EnqBackupShared* sh = EnqBackupState();
  if (sh == nullptr) return;
  for (uint32_t i = 0; i < sh->RemovalsDue && i < ENQ_BCK_DUE_ROOM; i++)
    if (sh->Removal[i] == s) return;
  if (sh->RemovalsDue < ENQ_BCK_DUE_ROOM) {
    sh->Removal[sh->RemovalsDue] = s;
    sh->RemovalsDue += 1;  // after the slot: a process dying between the two leaves nothing half
  } else {
    sh->RemovalOverflow = 1;
  }
}

bool anyDue(const EnqBackupShared* sh) {
  return sh->RemovalsDue != 0 || sh->RemovalOverflow != 0 ||
         (sh->WritesDue != 0 && EnqAdm->BackupDisabled != 1);
}

const EnqBackupRecord kBlank{};

bool seekToWrite(uint32_t s);

// Blanks record s: true when it went.
bool blankRecord(uint32_t s) { return seekToWrite(s) && EnqBackupFileWrite(&kBlank) == 0; }

// Every record whose slot's entry is not written there is blanked (after more
// removals failed than the header can name).
bool blankAllStale() {
  bool ok = true;
  for (uint32_t s = 0; s < EnqAdm->MaxEntries; s++) {
    if (writtenAt(s)) continue;
    EnqBackupRecord rec;
    if (EnqBackupFileSeek(int32_t(s)) != 0 || EnqBackupFileRead(&rec) != 0) continue;  // beyond the end: nothing stored
    if (rec.Kind != 0 && !blankRecord(s)) ok = false;
  }
  return ok;
}

bool retryRemovals(EnqBackupShared* sh) {
  if (sh->RemovalOverflow != 0) {
    if (!blankAllStale()) return false;
    sh->RemovalOverflow = 0;
    sh->RemovalsDue = 0;
    return true;
  }
  uint32_t n = sh->RemovalsDue < ENQ_BCK_DUE_ROOM ? sh->RemovalsDue : ENQ_BCK_DUE_ROOM;
  uint32_t keep = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t s = sh->Removal[i];
    if (writtenAt(s) || blankRecord(s)) continue;
    sh->Removal[keep++] = s;
  }
  // A removal that became due on the way (a settling marks records due; the
  // repair settles before it begins) stays behind the kept ones.
  for (uint32_t i = n; i < sh->RemovalsDue && i < ENQ_BCK_DUE_ROOM; i++) sh->Removal[keep++] = sh->Removal[i];
  sh->RemovalsDue = keep;
  return keep == 0;
}

bool retryWrites(EnqBackupShared* sh) {
  if (sh->WritesDue == 0 || EnqAdm->BackupDisabled == 1) return true;
  // The flag stays set until every entry is written: a process that dies
  // on the way leaves the rest due for the next flush.
  bool ok = true;
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && steps < EnqAdm->MaxEntries; steps++) {
    const EnqEntry* ent = EnqEntryAt(e);
    uint32_t next = ent->NextUsed;
    if (ent->ArgIdx != 0 && ent->UsVBIdx != 0 && ent->BackupType == u'N' && LstBackup(e) != 0) ok = false;
    e = next;
  }
  if (ok) sh->WritesDue = 0;
  return ok;
}

// ---- undo --------------------------------------------------------------------------

// The undo's state in this process (admin/undo.h). Beside it: the lock
// table's flag EnqBackupUndoActive (an undo of the running operation is
// open), and the leaving thread's mark below.
constinit EnqUndoProcess undoProc{};
// The calling thread leaves the table (EnqBackupLeaving): per thread, so
// that another thread's operation in the meantime keeps its undo.
thread_local bool leaving = false;

// The kind of undo this process's running writer opens (UndoOpen's value).
uint32_t ownUndoKind() {
  if (!undoProc.scoped) return ENQ_BCK_UNDO_TXN;
  return undoProc.repair ? ENQ_BCK_UNDO_REPAIR : ENQ_BCK_UNDO_SCOPE;
}

void recordAgree(uint32_t s, bool write);

// The state of the crash protocol as its five variables say it (this
// process's transaction mark, the table's TransactionOpen, the shared
// UndoOpen, this process's count and the active flag), checked at every move
// in the sanitizer build (LK_UNDO_CHECKS), which stops the process with a
// line at the first move into a state undo.h does not have.
#if defined(LK_UNDO_CHECKS)
const char* undoStateBroken(const char* move) {
  const EnqBackupShared* sh = EnqBackupState();
  if (sh == nullptr) return nullptr;
  const bool mark = EnqMemInTransaction(), txnOpen = EnqAdm->TransactionOpen != 0;
  const uint32_t open = __atomic_load_n(&sh->UndoOpen, __ATOMIC_ACQUIRE);
  const bool active = EnqBackupUndoActive, counted = undoProc.count != 0;
  if (mark && !txnOpen) return "a transaction mark without TransactionOpen";
  if (counted && !active) return "images counted without an active undo";
  if (active && open == 0) return "an active undo the shared state does not name";
  if (active && !undoProc.scoped && !mark) return "an operation's undo active outside its transaction";
  if (active && open != ownUndoKind()) return "an undo of another kind";
  // UNDO_ENDED: nothing of this process's undo may stay open behind it.
  if (strcmp(move, "UNDO_ENDED") == 0 && (active || counted || open != 0)) return "an undo ended that stays open";
  return nullptr;
}

void undoCheck(const char* move) {
  if (const char* broken = undoStateBroken(move)) {
    fprintf(stderr, "undo state at %s: %s (count %u, active %d, UndoOpen %u, mark %d, TransactionOpen %u)\n", move,
            broken, undoProc.count, int(EnqBackupUndoActive), EnqBackupState()->UndoOpen, int(EnqMemInTransaction()),
            EnqAdm->TransactionOpen);
    abort();
  }
}
#else
void undoCheck(const char*) {}
#endif

// Whether the file of descriptor fd is the backup file itself (a name placed
// on it at the undo's path).
bool isBackupFile(int fd) {
  uint64_t dev = 0, ino = 0, size = 0;
  struct stat st;
  return EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size) && OsSys()->fstat(fd, &st) == 0 &&
         uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

// The undo file's descriptor: opened once (created when `create`), -1 when
// it cannot be (or does not exist and is not to be created). Its path is
// named where another process may place a file: only a regular file of this
// process's user with one link, reached without a symbolic link, and never
// the backup file itself;
// anything else is refused (reported once) and the undo fails as a failed
// write does.
int undoFile(bool create) {
  if (undoProc.fd >= 0) return undoProc.fd;
  int len = 0;
  char name[1024];
  if (RscpU16ToUtf8Z(name, sizeof name, &len, fileName) != 0 || name[0] == 0) return -1;
  snprintf(undoProc.path, sizeof undoProc.path, "%s.undo", name);
  char why[80] = "";
  int fd = EnqOpenBackupNamed(undoProc.path, O_RDWR | (create ? O_CREAT : 0), why, sizeof why);
  if (fd >= 0 && isBackupFile(fd)) {
    OsSys()->close(fd);
    fd = -1;
    errno = EMLINK;
    snprintf(why, sizeof why, "the backup file itself");
  }
  if (fd < 0 && errno != ENOENT) {
    const int err = errno;
    if (!undoProc.refusalReported) {
      ORV_UTF16 what[80];
      RscpUtf8ToU16Z(what, 80, nullptr, why);
      DPTRC_ERR(TrcFileEnq, u"%s.undo cannot be the undo file: %s", fileName, what);
      undoProc.refusalReported = true;
    }
    errno = err;
  }
  undoProc.fd = fd;
  return fd;
}

// The same, the descriptor first checked against the path: the file it holds
// may have been removed (by hand, or by another process whose count could not
// be set back to 0), replaced, or given a second name since, or a link put
// at the path. Such a descriptor is closed and the path opened again, so
// that an operation's images go into the file the next start reads. Called
// where an undo begins (and where another process's undo is settled), not
// for every image: an operation holds the table semaphore, and no other
// process of the table replaces the file meanwhile.
int undoFileAtPath(bool create) {
  if (undoProc.fd >= 0 && undoProc.path[0] != 0) {
    struct stat held;
    struct statx named;
    const bool same = OsSys()->fstat(undoProc.fd, &held) == 0 && held.st_nlink == 1 &&
                      OsSys()->statx(AT_FDCWD, undoProc.path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &named) == 0 &&
                      S_ISREG(named.stx_mode) && makedev(named.stx_dev_major, named.stx_dev_minor) == held.st_dev &&
                      named.stx_ino == held.st_ino;
    if (!same) {
      OsSys()->close(undoProc.fd);
      undoProc.fd = -1;
    }
  }
  return undoFile(create);
}

bool putUndoHeader(int fd, uint32_t count) {
  EnqBackupUndoHeader h{};
  h.Magic = ENQ_BCK_UNDO_MAGIC;
  h.Count = count;
  // Magic and count in one write of 8 bytes, which no death of the process cuts.
  return OsPwriteFull(fd, &h, 8, 0) == 8;
}

// The undo's count goes back to 0: true once no image can be put back any
// more. When the count's write fails, the file is emptied, or else removed:
// the images must never be put back over the operation that completed.
bool endUndo(int fd, const ORV_UTF16* caller) {
  if (putUndoHeader(fd, 0)) return true;
  const int err = errno;
  bool gone = OsSys()->ftruncate(fd, 0) == 0;
  if (!gone && OsSys()->unlink(undoProc.path) == 0) {
    // The next operation creates the file anew.
    OsSys()->close(fd);
    if (fd == undoProc.fd) undoProc.fd = -1;
    gone = true;
  }
  if (gone) {
    DPTRC_ERR(TrcFileEnq, u"%s: the undo file's count cannot be written (errno %d): its images dropped", caller, err);
    return true;
  }
  DPTRC_ERR(TrcFileEnq, u"%s: the undo file cannot be written (errno %d)", caller, errno);
  return false;
}

// Why the counted images of an undo are not for the open backup file (null
// when they are): a file created by this open (when `created` counts) never
// had an operation, and another file (removed and created anew, a copy put
// in its place) has another inode, or, where it got the removed file's inode
// number, another birth time. A head without a birth time (of a file system
// that keeps none) is judged by device and inode alone; so is a head with one
// where the birth time cannot be read now (a file system, mount or sandbox
// that refuses it), with a line: a copy that got the inode number is then
// not told apart. *records: the file's records.
const ORV_UTF16* undoForeign(const EnqBackupUndoHeader& h, bool created, uint64_t* records) {
  uint64_t dev = 0, ino = 0, size = 0;
  if (created && EnqPrivFileWasCreated(EnqBackupHdl)) return u"the backup file was created anew";
  if (!EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size)) return u"the backup file cannot be identified";
  if (dev != h.Dev || ino != h.Ino) return u"they were saved from another backup file";
  if (h.BirthSec != 0 || h.BirthNsec != 0) {
    int64_t sec = 0;
    uint32_t nsec = 0;
    if (!EnqPrivFileBirth(EnqBackupHdl, &sec, &nsec))
      DPTRC_ERR(TrcFileEnq, u"Backup file: its birth time cannot be read: the undo is taken by device and inode");
    else if (sec != h.BirthSec || nsec != h.BirthNsec)
      return u"they were saved from another backup file";
  }
  *records = size > ENQ_BCK_HEADER_SIZE ? (size - ENQ_BCK_HEADER_SIZE + ENQ_BCK_RECORD_SIZE - 1) / ENQ_BCK_RECORD_SIZE : 0;
  return nullptr;
}

// Whether image k of the undo is one of the operation `gen` and names a
// record of the file (below `bound`).
bool undoImageAt(int fd, uint32_t k, uint32_t gen, uint64_t bound, EnqBackupUndoImage* im) {
  return OsPreadFull(fd, im, sizeof *im, off_t(ENQ_BCK_UNDO_HEADER) + off_t(k) * off_t(sizeof *im)) ==
             ssize_t(sizeof *im) &&
         im->Gen == gen && im->Sum == EnqBackupUndoSum(im) && im->Slot < bound;
}

// Puts the counted images of the undo with head h back into the backup file,
// newest first (a record saved twice ends as its first image says): only the
// images of the head's operation, each whole and naming a record of the table
// or of the file (of `records`): a damaged count or slot is never believed.
// The number put back; *all false when one could not be written.
int putBackImages(int fd, const EnqBackupUndoHeader& h, uint64_t records, const ORV_UTF16* caller, bool* all) {
  uint64_t bound = records > EnqAdm->MaxEntries ? records : EnqAdm->MaxEntries;
  if (bound > uint64_t(INT32_MAX / ENQ_BCK_RECORD_SIZE)) bound = INT32_MAX / ENQ_BCK_RECORD_SIZE;
  EnqBackupUndoImage im;
  uint32_t n = 0;
  while (n < h.Count && undoImageAt(fd, n, h.Gen, bound, &im)) n++;
  if (n < h.Count)
    DPTRC_ERR(TrcFileEnq, u"%s: the count says %d images, %d are of the operation", caller, int(h.Count), int(n));
  int back = 0;
  *all = true;
  for (uint32_t k = n; k-- > 0;) {
    uint32_t put = 0;
    int err = 0;
    bool ok = undoImageAt(fd, k, h.Gen, bound, &im) &&
              EnqPrivFileSeek(EnqBackupHdl, int32_t(im.Slot * ENQ_BCK_RECORD_SIZE), 0, &err) == 0 &&
              EnqPrivFileWrite(EnqBackupHdl, im.Record, ENQ_BCK_RECORD_SIZE, &put, &err) == 0 &&
              put == ENQ_BCK_RECORD_SIZE;
    if (ok) back++;
    else DPTRC_ERR(TrcFileEnq, u"%s: record %d of image %d not put back", caller, int(im.Slot), int(k));
    *all = *all && ok;
  }
  return back;
}

// After images went back into the file: every record they name that does not
// say what its slot's entry says is due again (an entry the dead writer
// marked written is to be written, a record it blanked to be blanked). Done
// before the undo ends, so that a death between the two leaves the images
// counted, and the next settling puts them back and marks them again.
void dueWhereImagesDiffer(int fd, const EnqBackupUndoHeader& h, uint64_t records) {
  uint64_t bound = records > EnqAdm->MaxEntries ? records : EnqAdm->MaxEntries;
  if (bound > uint64_t(INT32_MAX / ENQ_BCK_RECORD_SIZE)) bound = INT32_MAX / ENQ_BCK_RECORD_SIZE;
  EnqBackupUndoImage im;
  for (uint32_t k = 0; k < h.Count && undoImageAt(fd, k, h.Gen, bound, &im); k++) recordAgree(im.Slot, false);
}

// An undo that no writer of this process runs and that was not ended (the
// shared state still says it is open: its writer died, or could not end it).
// Its counted images go back into the file first when they are of the last
// undo begun on this file: a transaction's (ENQ_BCK_UNDO_TXN) when `putBack`
// (its operation is taken back in the table), a repair's (ENQ_BCK_UNDO_REPAIR)
// always; the records the table then finds missing are due again. A repair
// marks its records written and clears what was due as it goes: without its
// images back, a start killed after this one would find the repair's writes
// beside the undo of its own, part of the release the repair completed. The
// undo of another scope (a rewrite, a restore's agreeing), whose writes are
// each the table's state, one of another file or of another operation is only
// ended. True once no image of it can be put back any more; false when that
// cannot be done: nothing may then be written over its images, no new undo
// may begin, and its records stay as the next start puts them.
bool settleUndo(bool putBack, const ORV_UTF16* caller) {
  EnqBackupShared* sh = EnqBackupState();
  std::atomic_ref<uint32_t> open(sh->UndoOpen);
  const uint32_t kind = open.load(std::memory_order_acquire);
  if (kind == 0) return true;
  haveFile();  // the file's name, when this process had not opened it yet
  const int fd = undoFileAtPath(false);
  EnqBackupUndoHeader h{};
  if (fd < 0 && errno != ENOENT) return false;  // neither read nor ended
  const ssize_t got = fd >= 0 ? OsPreadFull(fd, &h, sizeof h, 0) : 0;
  if (got < 0) return false;
  if (got == ssize_t(sizeof h) && h.Magic == ENQ_BCK_UNDO_MAGIC && h.Count != 0) {
    uint64_t records = 0;
    const ORV_UTF16* why = undoForeign(h, false, &records);
    const bool repair = kind == ENQ_BCK_UNDO_REPAIR;
    if ((repair || (putBack && kind == ENQ_BCK_UNDO_TXN)) && why == nullptr && h.Gen == sh->UndoGen) {
      bool all = true;
      const int back = putBackImages(fd, h, records, caller, &all);
      if (!all) return false;
      DPTRC(TrcFileEnq, 1, u"%s: %d records of the interrupted %s put back\n", caller, back,
            repair ? u"repair" : u"operation");
      dueWhereImagesDiffer(fd, h, records);
    }
    // UNDO_ENDED of the undo left open.
    if (!endUndo(fd, caller)) return false;
  }
  if (EnqBackupUndoActive) {
    // This process's own operation, taken back while its undo was open.
    undoProc.count = 0;
    EnqBackupUndoActive = false;
  }
  open.store(0, std::memory_order_release);
  undoCheck("SETTLED");
  return true;
}

// Record s is about to be written by the running operation: its content
// before the operation goes into the undo file first (the image, then the
// count that covers it). False when it cannot be saved: the record is then
// not written, and the write counts as failed (an operation whose records
// could not all be taken back must not report success, nor write them).
bool undoSave(uint32_t s) {
  EnqBackupShared* sh = EnqBackupState();
  // An undo left open goes first: a new head would drop its images.
  if (sh != nullptr && !EnqBackupUndoActive && !settleUndo(true, u"LstBackup")) {
    if (!undoProc.failReported)
      DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): an earlier undo cannot be ended: records not written", int(s));
    undoProc.failReported = true;
    return false;
  }
  int fd = undoProc.count == 0 ? undoFileAtPath(true) : undoFile(true);
  EnqBackupUndoImage im{};
  im.Slot = s;
  uint32_t got = 0;
  int err = 0;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
  bool ok = sh != nullptr && fd >= 0 &&
            EnqPrivFileSeek(EnqBackupHdl, int32_t(s * ENQ_BCK_RECORD_SIZE), 0, &err) == 0 &&
            EnqPrivFileRead(EnqBackupHdl, im.Record, ENQ_BCK_RECORD_SIZE, &got, &err) == 0 &&
            ((EnqBackupUndoActive && undoProc.count != 0) || EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size));
  if (ok && !EnqBackupUndoActive) {
    // TXN_OPEN (or a scope's IDLE) -> UNDO_OPEN.
    // A number of its own for every operation; said in the table before
    // any count, so that a restore ends the undo.
    undoProc.gen = sh->UndoGen + 1 != 0 ? sh->UndoGen + 1 : 1;
    sh->UndoGen = undoProc.gen;
    std::atomic_ref<uint32_t>(sh->UndoOpen).store(ownUndoKind(), std::memory_order_release);
    EnqBackupUndoActive = true;
    undoProc.count = 0;
    undoCheck("UNDO_OPEN");
  }
  // A record beyond the file's end reads short: it was blank.
  im.Gen = undoProc.gen;
  im.Sum = EnqBackupUndoSum(&im);
  if (ok && undoProc.count == 0) {
    // The head (count 0, the file, the operation) with the first image, in
    // one write within the file's first page, which no death cuts.
    EnqBackupUndoHeader h{};
    h.Magic = ENQ_BCK_UNDO_MAGIC;
    h.Gen = undoProc.gen;
    h.Dev = dev;
    h.Ino = ino;
    // Without a birth time (a file system that keeps none) the device and
    // inode alone name the file.
    if (EnqPrivFileBirth(EnqBackupHdl, &birthSec, &birthNsec)) {
      h.BirthSec = birthSec;
      h.BirthNsec = birthNsec;
    }
    uint8_t first[sizeof h + sizeof im];
    memcpy(first, &h, sizeof h);
    memcpy(first + sizeof h, &im, sizeof im);
    ok = OsPwriteFull(fd, first, sizeof first, 0) == ssize_t(sizeof first);
  } else if (ok) {
    ok = OsPwriteFull(fd, &im, sizeof im, off_t(ENQ_BCK_UNDO_HEADER) + off_t(undoProc.count) * off_t(sizeof im)) ==
         ssize_t(sizeof im);
  }
  // UNDO_OPEN -> COUNTED(1), or WRITTEN(n) -> COUNTED(n+1); else COUNTED(n)
  // stays and the record is not written.
  if (ok && putUndoHeader(fd, undoProc.count + 1)) {
    undoProc.count++;
    undoCheck("COUNTED");
    return true;
  }
  if (!undoProc.failReported) {
    DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): the undo file cannot be written (errno %d): records not written", int(s),
              errno);
    undoProc.failReported = true;
  }
  return false;
}

// Positions the backup file at record s for a write (true), after saving the
// record's old content into the undo file when an operation inside its
// transaction (or an UndoScope) writes it: every write inside a transaction
// goes through here. False, with nothing written, when the seek or the undo
// fails. The shutdown action's writes (a leaving thread's, inside its frame)
// keep no undo: each record is the table's own state.
// The record's write that follows is COUNTED(n) -> WRITTEN(n).
bool seekToWrite(uint32_t s) {
  if (!haveFile()) return false;
  const bool undo = !undoProc.waived && (undoProc.scoped || (EnqMemInTransaction() && !leaving));
  if (undo && !undoSave(s)) return false;
  return EnqBackupFileSeek(int32_t(s)) == 0;
}

// Writes outside an operation's transaction that must be all or nothing as
// well (the rewrite at start, the repair of due records: REWRITE and REPAIR
// of admin/undo.h) keep an undo of
// their own while the scope lives, ended when it closes; a scope inside a
// transaction or inside another scope joins that one.
class UndoScope {
 public:
  explicit UndoScope(bool repair = false) : own_(!undoProc.scoped && !EnqMemInTransaction()) {
    if (!own_) return;
    undoProc.scoped = true;
    undoProc.repair = repair;
  }
  ~UndoScope() {
    if (!own_) return;
    if (EnqBackupUndoActive) EnqBackupUndoClose();
    undoProc.scoped = false;
    undoProc.repair = false;
  }
  UndoScope(const UndoScope&) = delete;
  UndoScope& operator=(const UndoScope&) = delete;

 private:
  bool own_;
};

}  // namespace

// ---- backup-file layer -------------------------------------------------------------

EnqBackupShared* EnqBackupState() {
  if (EnqAdm == nullptr) return nullptr;
  return reinterpret_cast<EnqBackupShared*>(EnqAdm->AdmState1);
}

const ORV_UTF16* EnqBackupFileName() { return fileName; }

void EnqBackupFileInit() {
  // A process that installs the table anew (after its view was forgotten)
  // opens the file anew.
  if (EnqBackupHdl != 0) {
    int err = 0;
    EnqPrivFileClose(EnqBackupHdl, &err);
    EnqBackupHdl = 0;
  }
  if (undoProc.fd >= 0) OsSys()->close(undoProc.fd);
  undoProc.fd = -1;
  fileWanted = true;
  // An attacher comes here before it maps the table's areas: the record
  // count (and with it the mapped file's size) is not known yet.
  openDeferred = !tableReady();
  if (!openDeferred) openBackup(ENQ_FILE_READWRITE, false);
}

int EnqBackupFileOpen() { return openBackup(ENQ_FILE_READ, true); }

int EnqBackupFileSeek(int32_t n) {
  if (!haveFile()) return ENQ_ERROR;
  int err = 0;
  if (EnqPrivFileSeek(EnqBackupHdl, n * int32_t(ENQ_BCK_RECORD_SIZE), 0, &err) != 0) return failLog(u"GEK", err);
  return 0;
}

int EnqBackupFileRead(EnqBackupRecord* rec) {
  if (!haveFile()) return ENQ_ERROR;
  countEvent(&EnqAdmin::CntBckRd);
  uint32_t got = 0;
  int err = 0;
  int rc = EnqPrivFileRead(EnqBackupHdl, rec, ENQ_BCK_RECORD_SIZE, &got, &err);
  if (rc != 0) DPTRC_ERR(TrcFileEnq, u"EnqPrivFileRead() rc = %d", rc);
  if (rc == 0 && got == ENQ_BCK_RECORD_SIZE) return 0;
  // The end of the file is no failure worth a report.
  if (err != 0 && err != EINTR) failLog(u"GEL", err);
  return ENQ_ERROR;
}

int EnqBackupFileWrite(const EnqBackupRecord* rec) {
  if (!haveFile()) return ENQ_ERROR;
  countEvent(&EnqAdmin::CntWrite);
  writePending = true;
  uint32_t put = 0;
  int err = 0;
  int rc = EnqPrivFileWrite(EnqBackupHdl, rec, ENQ_BCK_RECORD_SIZE, &put, &err);
  if (rc != 0) DPTRC_ERR(TrcFileEnq, u"EnqPrivFileWrite() rc = %d", rc);
  if (rc == 0 && put == ENQ_BCK_RECORD_SIZE) return 0;
  return failLog(u"GEM", err);
}

int EnqBackupFileFlush() {
  DpTrcOwnLines own;
  int rc = 0;
  EnqBackupShared* sh = tableReady() && haveFile() ? EnqBackupState() : nullptr;
  if (sh != nullptr && anyDue(sh)) rc = EnqBackupRetryDue();
  if (!writePending) return rc;
  if (EnqBackupHdl == 0) return ENQ_ERROR;
  writePending = false;
  int err = 0;
  if (EnqPrivFileFlush(EnqBackupHdl, &err) != 0) return failLog(u"GEM", err);
  return rc;
}

int EnqFileClose(int handle, int* status) {
  int err = 0;
  int rc = EnqPrivFileClose(handle, &err);
  if (status != nullptr) *status = err;
  if (rc == 0 && handle == EnqBackupHdl) EnqBackupHdl = 0;
  return rc;
}

int EnqBackupRetryDue() {
  DpTrcOwnLines own;
  EnqBackupShared* sh = EnqBackupState();
  if (sh == nullptr || !tableReady()) return 0;
  if (!haveFile()) return anyDue(sh) ? ENQ_ERROR : ORV_O_K;  // nothing can be repaired
  // REPAIR: all or nothing too. A death on the way leaves its undo open: the
  // next writer of the table puts it back and finds the records due again,
  // a start from the file puts it back.
  bool ok = true;
  {
    UndoScope undo(true);
    // An undo a dead writer left open goes back first (a dead repair's
    // among them): the records it finds missing become due and join this
    // repair, before the repair reads what is due.
    if (!EnqBackupUndoActive && !settleUndo(true, u"EnqBackupRetryDue")) {
      ok = false;
    } else {
      // Removals first: a record of a failed write may hold part of a record.
      ok = retryRemovals(sh);
      ok = retryWrites(sh) && ok;
    }
  }
  if (!ok && leaving && !EnqMemInTransaction()) {
    // The process leaves the table, maybe as its last: what is still due
    // would be lost with the table (a lock released with answer 0 would come
    // back at the next start). Without an undo (it cannot be saved), each
    // record is the table's own state, written a record at a time, as the
    // shutdown action writes. REPAIR -> LEAVING.
    DPTRC_ERR(TrcFileEnq, u"%s: the process leaves the table: due records written without undo", u"EnqBackupRetryDue");
    undoProc.waived = true;
    ok = retryRemovals(sh);
    ok = retryWrites(sh) && ok;
    undoProc.waived = false;
  }
  if (!ok) DPTRC_ERR(TrcFileEnq, u"%s: backup records still due", u"EnqBackupRetryDue");
  return ok ? ORV_O_K : ENQ_ERROR;
}

bool EnqBackupDue() {
  EnqBackupShared* sh = tableReady() ? EnqBackupState() : nullptr;
  return sh != nullptr && fileWanted && anyDue(sh);
}

void EnqBackupLeaving(bool on) { leaving = on; }

// ---- undo --------------------------------------------------------------------------

bool EnqBackupUndoClose() {
  // WRITTEN(n) -> UNDO_ENDED of this process's running operation or scope:
  // its images went into the descriptor it holds (a process that saved none
  // ends the file at the path). When the count cannot be set back to 0 the
  // undo stays open in the shared state, and the caller takes its writes back.
  const bool own = undoProc.count != 0;
  EnqBackupUndoActive = false;
  undoProc.count = 0;
  EnqBackupShared* sh = EnqBackupState();
  if (sh == nullptr || std::atomic_ref<uint32_t>(sh->UndoOpen).load(std::memory_order_acquire) == 0) return true;
  int fd = own ? undoFile(false) : undoFileAtPath(false);
  if (fd < 0 && errno != ENOENT) {
    DPTRC_ERR(TrcFileEnq, u"%s: the undo file cannot be opened (errno %d)", u"EnqBackupUndoClose", errno);
    return false;
  }
  if (fd >= 0 && !endUndo(fd, u"EnqBackupUndoClose")) return false;
  // Cleared once the count is 0: a flag without images only costs a write.
  std::atomic_ref<uint32_t>(sh->UndoOpen).store(0, std::memory_order_release);
  return true;
}

void EnqBackupUndoCheck(const char* move) { undoCheck(move); }

bool EnqBackupUndoSettle(bool putBack) { return tableReady() && settleUndo(putBack, u"EnqJournalRestore"); }

uint32_t EnqBackupUndoSum(const EnqBackupUndoImage* im) {
  // FNV-1a over slot, number and record.
  uint32_t h = 2166136261u;
  auto add = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
  };
  add(&im->Slot, sizeof im->Slot);
  add(&im->Gen, sizeof im->Gen);
  add(im->Record, sizeof im->Record);
  return h;
}

// The APPLY start (admin/undo.h): COUNTED(n)/WRITTEN(n) of an operation
// whose processes all died goes back to before it, then the count to 0.
int EnqBackupUndoApply() {
  EnqBackupShared* sh = EnqBackupState();
  if (!haveFile() || sh == nullptr) return 0;
  int fd = undoFile(false);
  EnqBackupUndoHeader h{};
  const bool head = fd >= 0 && OsPreadFull(fd, &h, sizeof h, 0) == ssize_t(sizeof h) && h.Magic == ENQ_BCK_UNDO_MAGIC;
  // The table's operations number on from the file's last, so that no image
  // left in the file ever carries the number of a later operation.
  sh->UndoGen = head ? h.Gen : uint32_t(OsSys()->time(nullptr)) * 2654435761u ^ uint32_t(getpid());
  if (!head || h.Count == 0) return 0;
  uint64_t records = 0;
  if (const ORV_UTF16* why = undoForeign(h, true, &records)) {
    endUndo(fd, u"EnqBackupUndoApply");
    DPTRC_ERR(TrcFileEnq, u"Backup file: undo of %d records dropped: %s", int(h.Count), why);
    return 0;
  }
  bool all = true;
  const int back = putBackImages(fd, h, records, u"EnqBackupUndoApply", &all);
  // Ended whatever was skipped: the images are of the file as it stood
  // before, and may never be put back over a later one.
  endUndo(fd, u"EnqBackupUndoApply");
  DPTRC_ERR(TrcFileEnq, u"Backup file: %d records of an interrupted operation put back", back);
  return back;
}

// ---- entries ------------------------------------------------------------------------

namespace {

// The record of slot s's entry: kind 'B', name and argument of its argument,
// mode and object of the entry, owner key, client, user name and transaction
// code of its update owner.
void buildRecord(const EnqEntry* ent, EnqBackupRecord* rec) {
  const EnqArgRec* arg = EnqArgAt(ent->ArgIdx);
  const EnqUserRec* v = EnqUserAt(ent->UsVBIdx);
  *rec = EnqBackupRecord{};
  rec->Kind = u'B';
  memcpy(rec->Name, arg->Name, sizeof rec->Name);
  rec->Mode = ent->Mode;
  memcpy(rec->Arg, arg->Arg, sizeof rec->Arg);
  memcpy(rec->UsVB, v->Owner, sizeof rec->UsVB);
  memcpy(rec->Obj, ent->Obj, sizeof rec->Obj);
  memcpy(rec->Client, v->Client, sizeof rec->Client);
  memcpy(rec->Uname, v->Uname, sizeof rec->Uname);
  memcpy(rec->Tcode, v->Tcode, sizeof rec->Tcode);
}

// Slot s's entry waits for its write: whatever a failed write left in the
// record is blanked first, the write follows at a later flush.
void writeDue(EnqEntry* ent, uint32_t s) {
  ent->BackupType = u'N';
  ent->BackupRec = 0;
  removalDue(s);
  EnqBackupState()->WritesDue = 1;
}

}  // namespace

int LstBackup(uint32_t s) {
  DpTrcOwnLines own;
  DPTRC(TrcFileEnq, 2, u"LstBackup(%d): Backup Entry to Disk\n", int(s));
  if (!tableReady() || s == 0 || s >= EnqAdm->MaxEntries) return ENQ_ERROR;
  uint32_t start = EnqTimeClock.now();
  countEvent(&EnqAdmin::CntBckWr);
  EnqEntry* ent = EnqEntryAt(s);
  int rc = ORV_O_K;
  if (ent->ArgIdx != 0 && ent->UsVBIdx != 0) {
    EnqBackupRecord rec;
    buildRecord(ent, &rec);
    bool ok = seekToWrite(s) && EnqBackupFileWrite(&rec) == 0;
    if (!ok && !fileWanted) {
      // A table without a backup file (in process memory): nothing to write.
    } else if (ok) {
      ent->BackupRec = s;
      ent->BackupType = u'B';
      DPTRC(TrcFileEnq, 2, u"Rec: %4d : %.*s %.*s %.*s %.*s %.*s %.*s %.*s %.*s\n", int(s), int(ENQ_NAME_LN), rec.Name, 1,
              &rec.Mode, 10, rec.Arg, int(ENQ_KEY_LN), rec.UsVB, int(ENQ_OBJ_LN), rec.Obj, int(ENQ_CLIENT_LN),
              rec.Client, int(ENQ_UNAME_LN), rec.Uname, int(ENQ_TCODE_LN), rec.Tcode);
      EnqBackupState()->ChangeCount += 1;
    } else {
      // Also without a file (it could not be opened): the entry stays
      // permanent in the table and is written once a write succeeds.
      writeDue(ent, s);
      DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): backup write failed, entry kept due", int(s));
      rc = ENQ_ERROR;
    }
  }
  EnqPhase.T_Backup += elapsedSince(start);
  return rc;
}

namespace {

// Makes record s say what slot s's entry says; `write` false: nothing is
// written, the record is due (an earlier undo stands open over the file).
void recordAgree(uint32_t s, bool write) {
  if (s == 0 || s >= EnqAdm->MaxEntries) return;
  EnqEntry* ent = EnqEntryAt(s);
  EnqBackupRecord rec, now;
  const bool written = writtenAt(s) && ent->UsVBIdx != 0;
  if (written) buildRecord(ent, &rec);
  else rec = kBlank;
  // A record beyond the end of the file holds nothing.
  const bool read = haveFile() && EnqBackupFileSeek(int32_t(s)) == 0;
  if (read && EnqBackupFileRead(&now) != 0) now = kBlank;
  if (read && memcmp(&now, &rec, sizeof rec) == 0) return;
  // Written again whole: the dead process may have cut the record.
  if (read && write && seekToWrite(s) && EnqBackupFileWrite(&rec) == 0) return;
  if (written) writeDue(ent, s);
  else removalDue(s);
}

}  // namespace

void EnqBackupRecordsAgree(const uint32_t* slots, uint32_t n) {
  if (!tableReady()) return;
  // The dead operation's counted images go back first and its undo ends
  // (COUNTED(n) -> the file as before it -> UNDO_ENDED); the records are then
  // made to agree under an undo of the restore's own, so that a restore
  // killed on the way leaves the file as it found it to every later start.
  const bool settled = settleUndo(true, u"EnqJournalRestore");
  UndoScope undo;
  for (uint32_t i = 0; i < n; i++) recordAgree(slots[i], settled);
}

void LstRmBackup(uint32_t s) {
  DpTrcOwnLines own;
  DPTRC(TrcFileEnq, 2, u"LstRmBackup(%d): Remove Backup Entry from Disk\n", int(s));
  if (!tableReady() || s >= EnqAdm->MaxEntries) return;
  uint32_t start = EnqTimeClock.now();
  countEvent(&EnqAdmin::CntBckWr);
  EnqEntry* ent = EnqEntryAt(s);
  bool sought = seekToWrite(s);
  if (!sought || EnqBackupFileWrite(&kBlank) != 0) {
    // The record stays due, so that the released lock never comes back.
    removalDue(s);
    DPTRC_ERR(TrcFileEnq, u"LstRmBackup(%d): backup record kept due for removal", int(s));
  }
  // The entry is out of the file either way; a record left behind is due.
  ent->BackupRec = 0;
  ent->BackupType = 0;
  if (sought) EnqBackupState()->ChangeCount += 1;
  EnqPhase.T_Backup += elapsedSince(start);
}

void LstResetFile() {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"LstResetFile");
  if (!tableReady()) return;
  if (recordCount == 0 && EnqBackupFileSeek(0) == 0) {
    EnqBackupRecord rec;
    while (EnqBackupFileRead(&rec) == 0) recordCount++;
  }
  const uint32_t max = EnqAdm->MaxEntries;
  const uint32_t n = uint32_t(recordCount) > max ? uint32_t(recordCount) : max;
  // A restored lock may land on the record of another lock (a restore from
  // an old copy sets its locks in any order): the rewrite keeps an undo, so
  // that a start killed on the way finds the file as it was. IDLE -> REWRITE;
  // the scope's end is REWRITE -> IDLE.
  UndoScope undo;
  // The entries go to their new records first, whether or not backup is
  // disabled: the file held them, and no later operation writes them.
  for (uint32_t s = 1; s < max; s++) {
    const EnqEntry* e = EnqEntryAt(s);
    if (e->ArgIdx != 0 && e->UsVBIdx != 0 && e->BackupType == u'N') LstBackup(s);
  }
  // Then every other record that holds anything is blanked (a record beyond
  // the end of the file holds nothing), runs of them read at once.
  static uint8_t run[64 * ENQ_BCK_RECORD_SIZE];
  for (uint32_t r = 0; r < n; r += 64) {
    const uint32_t len = n - r < 64 ? n - r : 64;
    uint32_t got = 0;
    int err = 0;
    bool ok = EnqBackupFileSeek(int32_t(r)) == 0 &&
              EnqPrivFileRead(EnqBackupHdl, run, len * ENQ_BCK_RECORD_SIZE, &got, &err) == 0;
    for (uint32_t i = 0; ok && i < len && i * ENQ_BCK_RECORD_SIZE < got; i++) {
      const uint8_t* rec = run + i * ENQ_BCK_RECORD_SIZE;
      const uint32_t have = got - i * ENQ_BCK_RECORD_SIZE < ENQ_BCK_RECORD_SIZE ? got - i * ENQ_BCK_RECORD_SIZE
                                                                                : ENQ_BCK_RECORD_SIZE;
      if (writtenAt(r + i) || memcmp(rec, &kBlank, have) == 0) continue;
      ok = blankRecord(r + i);
      if (!ok) r += i;
    }
    if (!ok) {
      DPTRC_ERR(TrcFileEnq, u"Clear BackupFile Error: RecordNr = %d", int(r));
      EnqBackupState()->RemovalOverflow = 1;  // every record is checked later
      break;
    }
  }
  EnqBackupFileFlush();
}

void LstRestoreFromFile() {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"LstRestoreFromFile");
  recordCount = 0;
  if (!tableReady() || EnqBackupFileSeek(0) != 0) return;
  EnqBackupRecord rec;
  for (int32_t k = 0; EnqBackupFileRead(&rec) == 0; k++) {
    recordCount++;
    if (rec.Kind != u'B') continue;
    DPTRC(TrcFileEnq, 2, u"Rec: %4d : %.*s %.*s %.*s\n      %.*s %.*s %.*s %.*s %.*s\n", int(k), int(ENQ_NAME_LN), rec.Name,
            1, &rec.Mode, 10, rec.Arg, int(ENQ_KEY_LN), rec.UsVB, int(ENQ_OBJ_LN), rec.Obj, int(ENQ_CLIENT_LN),
            rec.Client, int(ENQ_UNAME_LN), rec.Uname, int(ENQ_TCODE_LN), rec.Tcode);
    if (rec.UsVB[0] == 0) continue;
    EnqOneLock l{rec.Mode, rec.Name, rec.Arg, nullptr, rec.UsVB, rec.Obj, rec.Client, rec.Uname, rec.Tcode, nullptr};
    // A lock that stands twice (a rewrite cut short by the death of its
    // process) is set once.
    if (EnqFindUpdateOwnerEntry(l) != 0) continue;
    // Two records whose locks collide (a damaged file, an edit by hand): the
    // earlier record's lock stays, the later one is dropped with an error
    // line, and the rewrite that follows blanks its record.
    uint32_t slot = 0;
    int rc = EnqSetFileLock(u"LstRestoreFromFile", l, &slot);
    if (rc != 0 && rc != ENQ_FAIL) DPTRC_ERR(TrcFileEnq, u"EqSet() rtc = %d", rc);
  }
}

void EnqMemSuppressBackupFileWriting() {
  const ORV_UTF16* name = u"EnqMemSuppressBackupFileWriting";
  DPTRC(TrcFileEnq, 2, u"%s: Utc=%ld\n", name, int32_t(EnqGetUtcTime(nullptr)));
  if (!tableReady()) return;
  for (uint32_t s = 0; s < EnqAdm->MaxEntries; s++) {
    EnqEntry* e = EnqEntryAt(s);
    if (e->ArgIdx == 0) continue;
    DPTRC(TrcFileEnq, 3, u"Entry %d, BackupType %c, BackupId %d\n", int(s), e->BackupType != 0 ? e->BackupType : u' ',
            int(e->BackupRec));
    if (e->BackupType != u'B') continue;
    DPTRC(TrcFileEnq, 3, u"%s LstRmBackup( %d )\n", name, int(s));
    LstRmBackup(s);
    e->BackupType = u'N';
  }
  EnqBackupFileFlush();
  suppressed = true;
}

void EnqBackupTestReset() {
  EnqBackupFileLayerReset();
  if (undoProc.fd >= 0) OsSysReal()->close(undoProc.fd);
  undoProc = EnqUndoProcess{};
  leaving = false;
  EnqBackupUndoActive = false;
  EnqBackupHdl = 0;
  writePending = false;
  recordCount = 0;
  suppressed = false;
  openDeferred = false;
  fileWanted = false;
  const char* d = "ENQBCK";
  int i = 0;
  for (; d[i] != 0; i++) fileName[i] = ORV_UTF16(d[i]);
  fileName[i] = 0;
}
