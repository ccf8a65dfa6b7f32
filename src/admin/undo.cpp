// The undo of the backup file's records: its file beside the backup file,
// an image saved before each record an operation writes, the count ended
// with the operation, the images put back after a death (settled by the next
// writer, applied by the start that creates the table), and the scope of the
// writes outside a transaction that keep an undo of their own. The crash
// protocol these moves keep is written down in admin/undo.h; backup.cpp
// writes the records.
//
// Only under the table semaphore. Process state: EnqUndoProcess (undo.h).
#include "admin/undo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/namedfile.h"
#include "diag/trace.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "os/osseam.h"
#include "text/codepage.h"
#include "text/namedfile.h"

constinit EnqUndoProcess EnqUndoProc{};

namespace {

// ---- process state -------------------------------------------------------------------

// The undo's state in this process is EnqUndoProc. Beside it: the lock
// table's flag EnqBackupUndoActive (an undo of the running operation is
// open), and the leaving thread's mark of backup.cpp.

bool tableReady() { return EnqAdm != nullptr && EntryTable != nullptr; }

// ---- the undo file and its moves -----------------------------------------------------

// The kind of undo this process's running writer opens (UndoOpen's value).
uint32_t ownUndoKind() {
  if (!EnqUndoProc.scoped) return ENQ_BCK_UNDO_TXN;
  return EnqUndoProc.repair ? ENQ_BCK_UNDO_REPAIR : ENQ_BCK_UNDO_SCOPE;
}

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
  const bool active = EnqBackupUndoActive, counted = EnqUndoProc.count != 0;
  if (mark && !txnOpen) return "a transaction mark without TransactionOpen";
  if (counted && !active) return "images counted without an active undo";
  if (active && open == 0) return "an active undo the shared state does not name";
  if (active && !EnqUndoProc.scoped && !mark) return "an operation's undo active outside its transaction";
  if (active && open != ownUndoKind()) return "an undo of another kind";
  // UNDO_ENDED: nothing of this process's undo may stay open behind it.
  if (strcmp(move, "UNDO_ENDED") == 0 && (active || counted || open != 0)) return "an undo ended that stays open";
  return nullptr;
}

void undoCheck(const char* move) {
  if (const char* broken = undoStateBroken(move)) {
    fprintf(stderr, "undo state at %s: %s (count %u, active %d, UndoOpen %u, mark %d, TransactionOpen %u)\n", move,
            broken, EnqUndoProc.count, int(EnqBackupUndoActive), EnqBackupState()->UndoOpen, int(EnqMemInTransaction()),
            EnqAdm->TransactionOpen);
    abort();
  }
}
#else
void undoCheck(const char*) {}
#endif

// The backup file's word (its owner words' spare bits): 0 where it has none
// or they cannot be read.
uint32_t fileWord() {
  EnqBackupFileOwner o{};
  if (EnqBackupHdl == 0 || !EnqPrivFileReadOwner(EnqBackupHdl, &o) || (o.Flags & ENQ_BCK_OWNED) == 0) return 0;
  return o.Flags & ENQ_BCK_WORD_MASK;
}

// Whether the file of descriptor fd is the backup file itself (a name placed
// on it at the undo's path). The inode itself is asked here, not the file's
// word: a copy carries the word, and is another file.
bool isBackupFile(int fd) {
  uint64_t dev = 0, ino = 0, size = 0;
  struct stat st;
  return EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size) && OsSys()->fstat(fd, &st) == 0 &&
         uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

// Whether the undo file of descriptor fd is this table's to write: a file
// of one name, or, where the file has another name as well, one whose head
// names the backup file (device and inode; the open refused an empty one).
// A second name of another file (a link placed at the undo's path) is
// refused: its images would be written over whatever that file holds. *why
// says what it is. (Device and inode, not the word: the folder's hard-link
// copy holds the same undo under two names beside two files of one word.)
bool undoOfThisTable(int fd, const char** why) {
  struct stat st;
  if (OsSys()->fstat(fd, &st) != 0) return false;
  if (st.st_nlink == 1) return true;
  uint64_t dev = 0, ino = 0, size = 0;
  EnqBackupUndoHeader h{};
  if (OsPreadFull(fd, &h, sizeof h, 0) == ssize_t(sizeof h) && h.Magic == ENQ_BCK_UNDO_MAGIC &&
      EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size) && h.Dev == dev && h.Ino == ino)
    return true;
  *why = "a second name of a file that is no undo of the backup file";
  return false;
}

// An empty file with a second name at the undo's path (the table's undo
// left empty when its first write failed, then given another name by a
// hard-link copy of the folder) holds no image: its name here is removed,
// the file behind the other name left as it is, and the undo is made anew.
// True when the name was removed.
bool dropEmptyUndoName() {
  struct statx sx;
  // Only a file of this program's user or group: another user's stays
  // refused, as at every other name.
  if (OsSys()->statx(AT_FDCWD, EnqUndoProc.path, AT_SYMLINK_NOFOLLOW,
                     STATX_TYPE | STATX_NLINK | STATX_SIZE | STATX_UID | STATX_GID, &sx) != 0 ||
      !S_ISREG(sx.stx_mode) || sx.stx_size != 0 || sx.stx_nlink < 2 ||
      (sx.stx_uid != geteuid() && !NamedFileOwnGroup(sx.stx_gid)) || OsSys()->unlink(EnqUndoProc.path) != 0)
    return false;
  DPTRC(TrcFileEnq, 1, u"%s.undo: an empty file with a second name, its name removed: the undo is made anew\n",
        EnqBackupFileName());
  return true;
}

// The undo file's descriptor: opened once (created when `create`), -1 when
// it cannot be (or does not exist and is not to be created). Its path is
// named where another process may place a file: only a regular file of this
// process's user or group that others may not write, reached without a
// symbolic link, never the backup file itself nor a second name of a file
// that is no undo of it (an empty one's name is removed and the undo made
// anew: dropEmptyUndoName); anything else is refused (reported once in the
// trace and on standard error) and the undo fails as a failed write does.
int undoFile(bool create) {
  if (EnqUndoProc.fd >= 0) return EnqUndoProc.fd;
  int len = 0;
  char name[1024];
  if (RscpU16ToUtf8Z(name, sizeof name, &len, EnqBackupFileName()) != 0 || name[0] == 0) return -1;
  snprintf(EnqUndoProc.path, sizeof EnqUndoProc.path, "%s.undo", name);
  char why[80] = "";
  int fd = EnqOpenBackupNamed(EnqUndoProc.path, O_RDWR | (create ? O_CREAT : 0), why, sizeof why);
  if (fd < 0 && errno == EMLINK && dropEmptyUndoName())
    fd = EnqOpenBackupNamed(EnqUndoProc.path, O_RDWR | (create ? O_CREAT | O_EXCL : 0), why, sizeof why);
  const char* notOurs = nullptr;
  int refused = 0;
  if (fd >= 0 && isBackupFile(fd)) notOurs = "the backup file itself", refused = EMLINK;
  else if (fd >= 0 && !undoOfThisTable(fd, &notOurs)) refused = notOurs != nullptr ? EMLINK : errno;
  if (refused != 0) {
    OsSys()->close(fd);
    fd = -1;
    snprintf(why, sizeof why, "%s", notOurs != nullptr ? notOurs : strerror(refused));
    errno = refused;
  }
  if (fd < 0 && errno != ENOENT) {
    const int err = errno;
    if (!EnqUndoProc.refusalReported) {
      ORV_UTF16 what[80];
      RscpUtf8ToU16Z(what, 80, nullptr, why);
      DPTRC_ERR(TrcFileEnq, u"%s.undo cannot be the undo file: %s", EnqBackupFileName(), what);
      EnqUndoProc.refusalReported = true;
    }
    static EnqUnwritable said{};
    EnqUndoProc.refusalSaid =
        EnqSayRefused(&said, "The backup file's undo", EnqUndoProc.path, why, err, "no permanent lock is written (8)");
    errno = err;
  }
  EnqUndoProc.fd = fd;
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
  if (EnqUndoProc.fd >= 0 && EnqUndoProc.path[0] != 0) {
    struct stat held;
    struct statx named;
    const bool same = OsSys()->fstat(EnqUndoProc.fd, &held) == 0 && held.st_nlink == 1 &&
                      OsSys()->statx(AT_FDCWD, EnqUndoProc.path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &named) == 0 &&
                      S_ISREG(named.stx_mode) && makedev(named.stx_dev_major, named.stx_dev_minor) == held.st_dev &&
                      named.stx_ino == held.st_ino;
    if (!same) {
      OsSys()->close(EnqUndoProc.fd);
      EnqUndoProc.fd = -1;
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
  if (!gone && OsSys()->unlink(EnqUndoProc.path) == 0) {
    // The next operation creates the file anew.
    OsSys()->close(fd);
    if (fd == EnqUndoProc.fd) EnqUndoProc.fd = -1;
    gone = true;
  }
  if (gone) {
    DPTRC_ERR(TrcFileEnq, u"%s: the undo file's count cannot be written (errno %d): its images dropped", caller, err);
    return true;
  }
  DPTRC_ERR(TrcFileEnq, u"%s: the undo file cannot be written (errno %d)", caller, errno);
  return false;
}

}  // namespace

EnqSameFile EnqBackupSameFile(const EnqFileIdentity& was, const EnqFileIdentity& now) {
  if (now.ino != was.ino) return EnqSameFile::Another;
  const bool bothBirths = was.birth && now.birth;
  if (bothBirths && (now.birthSec != was.birthSec || now.birthNsec != was.birthNsec)) return EnqSameFile::Another;
  if (now.dev == was.dev) return EnqSameFile::Same;
  return bothBirths ? EnqSameFile::Remounted : EnqSameFile::Another;
}

namespace {

// Why the counted images of an undo are not for the open backup file (null
// when they are): a file created by this open (when `created` counts) never
// had an operation, and another file (removed and created anew, a copy put
// in its place) has another inode, or, where it got the removed file's inode
// number, another birth time. A head without a birth time (of a file system
// that keeps none) is judged by device and inode alone; so is a head with one
// where the birth time cannot be read now (a file system, mount or sandbox
// that refuses it), with a line: a copy that got the inode number is then
// not told apart. *records: the records to check (EnqBackupRecords).
//
// The replica asks the file's word instead ("is this the file whose mark I
// read?"); the undo asks a narrower question: are these images the
// before-images of this very file's records? The answers agree for a file
// left in place, with or without a birth time, and for a folder mounted
// again: another device number, but the same inode, birth time and word,
// is the same file. They differ on purpose for a copy put back: it keeps the
// word (its mark is the mark the replica was kept beside) but its records
// are the copy's, and "rm ENQBCK; cp old ENQBCK" leaves the live undo beside
// an older copy, which a copy of the whole folder cannot be told from; its
// images are not put in. A remount where no birth time is kept is not told
// from another file that got the inode number on another device: its
// undo is dropped, as the replica there is judged by the word alone.
const ORV_UTF16* undoForeign(const EnqBackupUndoHeader& h, bool created, uint64_t* records) {
  uint64_t size = 0;
  if (created && EnqPrivFileWasCreated(EnqBackupHdl)) return u"the backup file was created anew";
  EnqFileIdentity was, now;
  if (!EnqPrivFileIdentity(EnqBackupHdl, &now.dev, &now.ino, &size)) return u"the backup file cannot be identified";
  was.dev = h.Dev;
  was.ino = h.Ino;
  was.birth = h.BirthSec != 0 || h.BirthNsec != 0;
  was.birthSec = h.BirthSec;
  was.birthNsec = h.BirthNsec;
  now.birth = EnqPrivFileBirth(EnqBackupHdl, &now.birthSec, &now.birthNsec);
  switch (EnqBackupSameFile(was, now)) {
    case EnqSameFile::Another:
      return u"they were saved from another backup file";
    case EnqSameFile::Remounted:
      if (h.Word == 0 || h.Word != fileWord()) return u"they were saved from another backup file";
      DPTRC(TrcFileEnq, 1, u"Backup file: on another device number than its undo names, with the same inode, birth time "
            u"and word (a folder mounted again): the undo is taken\n");
      break;
    case EnqSameFile::Same:
      if (was.birth && !now.birth)
        DPTRC_ERR(TrcFileEnq, u"Backup file: its birth time cannot be read: the undo is taken by device and inode");
      break;
  }
  *records = EnqBackupRecords(size, EnqAdm->MaxEntries);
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
  const uint64_t bound = records;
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
  const uint64_t bound = records;
  EnqBackupUndoImage im;
  for (uint32_t k = 0; k < h.Count && undoImageAt(fd, k, h.Gen, bound, &im); k++) EnqBackupRecordAgree(im.Slot, false);
}

}  // namespace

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
bool EnqUndoSettle(bool putBack, const ORV_UTF16* caller) {
  EnqBackupShared* sh = EnqBackupState();
  std::atomic_ref<uint32_t> open(sh->UndoOpen);
  const uint32_t kind = open.load(std::memory_order_acquire);
  if (kind == 0) return true;
  EnqBackupHaveFile();  // the file's name, when this process had not opened it yet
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
    EnqUndoProc.count = 0;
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
bool EnqUndoSave(uint32_t s) {
  EnqBackupShared* sh = EnqBackupState();
  // An undo left open goes first: a new head would drop its images.
  if (sh != nullptr && !EnqBackupUndoActive && !EnqUndoSettle(true, u"LstBackup")) {
    if (!EnqUndoProc.failReported)
      DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): an earlier undo cannot be ended: records not written", int(s));
    EnqUndoProc.failReported = true;
    return false;
  }
  int fd = EnqUndoProc.count == 0 ? undoFileAtPath(true) : undoFile(true);
  EnqBackupUndoImage im{};
  im.Slot = s;
  uint32_t got = 0;
  int err = 0;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
  EnqUndoProc.readErr = 0;
  bool ok = sh != nullptr && fd >= 0 && EnqPrivFileSeek(EnqBackupHdl, int32_t(s * ENQ_BCK_RECORD_SIZE), 0, &err) == 0;
  // The backup file's record that cannot be read (a file cut under the
  // table) fails the save, and so the write, as the undo's own failure would.
  if (ok && EnqPrivFileRead(EnqBackupHdl, im.Record, ENQ_BCK_RECORD_SIZE, &got, &err) != 0) {
    EnqUndoProc.readErr = err != 0 ? err : EIO;
    ok = false;
  }
  ok = ok && ((EnqBackupUndoActive && EnqUndoProc.count != 0) || EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size));
  if (ok && !EnqBackupUndoActive) {
    // TXN_OPEN (or a scope's IDLE) -> UNDO_OPEN.
    // A number of its own for every operation; said in the table before
    // any count, so that a restore ends the undo.
    EnqUndoProc.gen = sh->UndoGen + 1 != 0 ? sh->UndoGen + 1 : 1;
    sh->UndoGen = EnqUndoProc.gen;
    std::atomic_ref<uint32_t>(sh->UndoOpen).store(ownUndoKind(), std::memory_order_release);
    EnqBackupUndoActive = true;
    EnqUndoProc.count = 0;
    undoCheck("UNDO_OPEN");
  }
  // A record beyond the file's end reads short: it was blank.
  im.Gen = EnqUndoProc.gen;
  im.Sum = EnqBackupUndoSum(&im);
  if (ok && EnqUndoProc.count == 0) {
    // The head (count 0, the file, the operation) with the first image, in
    // one write within the file's first page, which no death cuts.
    EnqBackupUndoHeader h{};
    h.Magic = ENQ_BCK_UNDO_MAGIC;
    h.Gen = EnqUndoProc.gen;
    h.Dev = dev;
    h.Ino = ino;
    h.Word = fileWord();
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
    ok = OsPwriteFull(fd, &im, sizeof im, off_t(ENQ_BCK_UNDO_HEADER) + off_t(EnqUndoProc.count) * off_t(sizeof im)) ==
         ssize_t(sizeof im);
  }
  // UNDO_OPEN -> COUNTED(1), or WRITTEN(n) -> COUNTED(n+1); else COUNTED(n)
  // stays and the record is not written.
  if (ok && putUndoHeader(fd, EnqUndoProc.count + 1)) {
    EnqUndoProc.count++;
    undoCheck("COUNTED");
    return true;
  }
  if (!EnqUndoProc.failReported) {
    DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): the undo file cannot be written (errno %d): records not written", int(s),
              errno);
    EnqUndoProc.failReported = true;
  }
  return false;
}


// ---- scope ---------------------------------------------------------------------------

EnqUndoScope::EnqUndoScope(bool repair) : own_(!EnqUndoProc.scoped && !EnqMemInTransaction()) {
  if (!own_) return;
  EnqUndoProc.scoped = true;
  EnqUndoProc.repair = repair;
}

EnqUndoScope::~EnqUndoScope() {
  if (!own_) return;
  if (EnqBackupUndoActive) EnqBackupUndoClose();
  EnqUndoProc.scoped = false;
  EnqUndoProc.repair = false;
}

// ---- undo --------------------------------------------------------------------------

bool EnqBackupUndoClose() {
  // WRITTEN(n) -> UNDO_ENDED of this process's running operation or scope:
  // its images went into the descriptor it holds (a process that saved none
  // ends the file at the path). When the count cannot be set back to 0 the
  // undo stays open in the shared state, and the caller takes its writes back.
  const bool own = EnqUndoProc.count != 0;
  EnqBackupUndoActive = false;
  EnqUndoProc.count = 0;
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

bool EnqBackupUndoSettle(bool putBack) { return tableReady() && EnqUndoSettle(putBack, u"EnqJournalRestore"); }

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
  if (!EnqBackupHaveFile() || sh == nullptr) return 0;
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
