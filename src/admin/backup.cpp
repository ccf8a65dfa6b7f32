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
//   undo                   the gate of every record write (seekToWrite); the undo file
//                          itself and its moves are in undo.cpp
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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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
int lastFileErr = 0;  // the errno of the file layer's last failed seek or write
bool suppressed = false;
bool openDeferred = false;  // the file is opened once the table's size is known
bool fileWanted = false;    // the table has a backup file (not one in process memory)
bool fileAbsent = false;    // the last open found no folder for the file: none can stand at its name
uint32_t holdSeen = 0;      // the table's take-over count (EnqBackupHold) at the last open
bool heldRefused = false;   // the last open was refused: another host's table holds the file
bool readOnly = false;      // the file is open for reading only: its file system (or an attribute) refuses writes
int readOnlyErr = EROFS;    // why: the errno of the refused open for writing (EROFS, EPERM)
int64_t writableTried = 0;  // when the read-only file was last opened for writing (OsMonotonicMs)
uint32_t opens = 0;         // opens of the file by this process (a handle number may come again)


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
  lastFileErr = err;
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
  if (orvparam_is(t, "MEMORY", ORVPARAM_UPPER_OR_LOWER)) return ENQ_FILE_SIZED;
  if (diagnosis && orvparam_is(t, "MMF", ORVPARAM_UPPER_OR_LOWER)) return ENQ_FILE_SIZED;
  return ENQ_FILE_STREAM;
}

// The file could only be opened for reading (its file system is mounted
// read-only, or an attribute keeps it from writing): said on standard error
// once in the process.
bool readOnlyTold = false;
void sayReadOnly() {
  DPTRC_ERR(TrcFileEnq, u"Backup file %s is read-only: its locks are restored, nothing is written", fileName);
  if (readOnlyTold) return;
  readOnlyTold = true;
  fprintf(stderr,
          "Backup file %s cannot be written (%s): its permanent locks are restored from it and stay held; until it "
          "can be written, every 'P' answers 8, and so does every release of a permanent lock whose record lies in "
          "it.\n",
          EnqNameUtf8(fileName).c_str(), strerror(readOnlyErr));
  fflush(stderr);
}

// The table's word of its backup file (journaled: EnqAdmin::BckFileState).
std::atomic_ref<uint32_t> fileStateWord() { return std::atomic_ref<uint32_t>(EnqAdm->BckFileState); }

// Whether the table's start could not open the file (ENQ_BCK_FS_UNREAD):
// its permanent locks may be in the file only.
bool fileUnreadAtStart() {
  return EnqAdm != nullptr && std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() != 0 &&
         (fileStateWord().load() & ENQ_BCK_FS_UNREAD) != 0;
}

// The start's open failed and that was said on standard error (a refusal
// of what lies at the name, a damaged header, or the start's own line).
bool startFailureSaid = false;

template <class Fn>
int eachRecord(Fn&& fn, uint32_t* at = nullptr);

// Whether the file of handle hdl holds a lock's record ('B'), judged by what
// it holds now; true also where it cannot be read.
bool holdsLockRecord(int hdl) {
  if (EnqPrivFileWasCreated(hdl)) return false;
  const int before = EnqBackupHdl;
  EnqBackupHdl = hdl;
  const int rc = eachRecord([](uint32_t, const uint8_t* rec, uint32_t have) {
    return have < sizeof(ORV_UTF16) || reinterpret_cast<const EnqBackupRecord*>(rec)->Kind != u'B';
  });
  EnqBackupHdl = before;
  return rc <= 0;
}

// The start's open failed for a cause not said at the open (a passing one:
// no descriptor left, no memory): none of the file's locks is restored,
// said once on standard error.
void sayStartUnread() {
  if (startFailureSaid) return;
  startFailureSaid = true;
  fprintf(stderr,
          "Backup file %s could not be opened at the table's start (%s): none of its permanent locks is restored, "
          "and no process of the table writes it (every 'P' answers 8, and so does the release of a lock whose "
          "record it holds). End all processes of the table: its next start restores them.\n",
          EnqNameUtf8(fileName).c_str(), strerror(lastFileErr != 0 ? lastFileErr : EIO));
  fflush(stderr);
}

// A file the table's start could not open: said once a process on standard
// error, unless the start's own failure was said in this process.
void sayUnreadKept() {
  static bool told = false;
  if (told || startFailureSaid) return;
  told = true;
  fprintf(stderr,
          "Backup file %s could not be opened when the table started: its permanent locks are not in the table, "
          "and no process of the table writes it (every 'P' answers 8, and so does the release of a lock whose "
          "record it holds). End all processes of the table: its next start restores them.\n",
          EnqNameUtf8(fileName).c_str());
  fflush(stderr);
}

// A file the table's start could not open, opened now (handed over
// meanwhile) as handle hdl: one that holds a lock's record may hold
// permanent locks the table lacks, which the writes of the table's locks
// (its repair blanks every record whose slot's entry is not written there)
// would lose. It is closed unwritten, said once a process on standard
// error, and the next start restores its locks. One that holds none (made
// by this open, empty, only blank records) loses nothing: the table writes
// it from now on.
bool keptForTheNextStart(int hdl) {
  if (!holdsLockRecord(hdl)) {
    fileStateWord().fetch_and(~uint32_t(ENQ_BCK_FS_UNREAD));
    return false;
  }
  int err = 0;
  EnqPrivFileClose(hdl, &err);
  DPTRC_ERR(TrcFileEnq, u"Backup file %s was not opened at the table's start: not written until the next start",
            fileName);
  sayUnreadKept();
  return true;
}

// ---- the file the table writes: what it is -------------------------------------------

int passes = 0;             // record passes running (eachRecord): a rewrite would reuse their buffer
bool rewriting = false;     // this process is rewriting the file from the table
uint64_t checkedTxn = 0;    // the transaction whose check found the file the table's
uint32_t checkedOpens = 0;  // and the open it checked
bool changeTold = false;    // the change under the table said on standard error

struct FileId {
  bool regular = false;
  EnqFileIdentity id;
  uint64_t size = 0;
  int64_t mtimeSec = 0;  // its modification time
  uint32_t mtimeNsec = 0;
  int64_t ctimeSec = 0;  // its status change time
  uint32_t ctimeNsec = 0;
};

FileId idOf(const struct statx& sx) {
  FileId f;
  f.regular = S_ISREG(sx.stx_mode);
  f.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  f.id.ino = sx.stx_ino;
  f.size = sx.stx_size;
  f.id.birth = (sx.stx_mask & STATX_BTIME) != 0;
  f.id.birthSec = f.id.birth ? sx.stx_btime.tv_sec : 0;
  f.id.birthNsec = f.id.birth ? sx.stx_btime.tv_nsec : 0;
  f.mtimeSec = sx.stx_mtime.tv_sec;
  f.mtimeNsec = sx.stx_mtime.tv_nsec;
  f.ctimeSec = sx.stx_ctime.tv_sec;
  f.ctimeNsec = sx.stx_ctime.tv_nsec;
  return f;
}

// Whether two looks found the file at the name as it was: the same file,
// size and times (a chmod or a second link moves the change time too).
bool sameLook(const FileId& a, const FileId& b) {
  return a.regular == b.regular && a.id.dev == b.id.dev && a.id.ino == b.id.ino && a.size == b.size &&
         a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
         a.ctimeNsec == b.ctimeNsec;
}

// Asking for both times makes a file system with fine-grained times give
// the next write after this look a time of its own, not the clock tick's.
constexpr unsigned kIdMask = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MTIME | STATX_CTIME;

// The file at the name (not through a link): false where nothing is there
// (errno ENOENT or ENOTDIR) or it cannot be looked at (another errno).
bool namedFile(FileId* f) {
  char path[1024];
  int len = 0;
  struct statx sx {};
  if (RscpU16ToUtf8Z(path, sizeof path, &len, fileName) != 0) {
    errno = EINVAL;
    return false;
  }
  if (OsSys()->statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kIdMask, &sx) != 0) return false;
  *f = idOf(sx);
  return true;
}

bool heldFile(FileId* f) {
  struct statx sx {};
  if (EnqBackupHdl == 0 || !EnqPrivFileStatx(EnqBackupHdl, &sx)) return false;
  *f = idOf(sx);
  return true;
}

EnqFileIdentity identityOf(const EnqBackupOwnFile& ours) {
  EnqFileIdentity id;
  id.dev = ours.Dev;
  id.ino = ours.Ino;
  id.birth = ours.HasBirth != 0;
  id.birthSec = ours.BirthSec;
  id.birthNsec = ours.BirthNsec;
  return id;
}

// Whether f is the file the table writes, by the rule the undo shares
// (EnqBackupSameFile): the inode, and the device or, on a folder mounted
// again with another device number, the birth time (without a birth time,
// another device is another file: the rewrite that follows costs a second
// of 8, never a lock).
bool theTables(const FileId& f, const EnqBackupOwnFile& ours) {
  return f.regular && EnqBackupSameFile(identityOf(ours), f.id) != EnqSameFile::Another;
}

// Handle hdl's file becomes the file the table writes.
void adoptFile(int hdl) {
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  struct statx sx {};
  if (ours == nullptr || !EnqPrivFileStatx(hdl, &sx)) return;
  const FileId f = idOf(sx);
  ours->Dev = f.id.dev;
  ours->Ino = f.id.ino;
  ours->HasBirth = f.id.birth ? 1 : 0;
  ours->BirthSec = f.id.birthSec;
  ours->BirthNsec = f.id.birthNsec;
  ours->Reach = f.size;
  std::atomic_ref<uint32_t>(ours->Known).store(1);
}

uint32_t changesSeen(const EnqBackupOwnFile* ours) {
  return std::atomic_ref<const uint32_t>(ours->Changes).load() & 0xFFFF;
}
uint32_t changesAnswered() { return fileStateWord().load() >> ENQ_BCK_FS_ANSWERED_SHIFT; }
bool changeOpen(const EnqBackupOwnFile* ours) { return changesSeen(ours) != changesAnswered(); }

// ---- what the table's own last write left on its file ------------------------------
//
// The table is its file's only writer: right after each of its writes (a
// frame's, the start's, a rewrite's, the undo put back, a header's mark) the
// writer reads, under the table semaphore, the modification time and size the
// write left (EnqBackupOwnFile's Written*), and right before each write it
// looks at the file it holds: one with other ones is another writer's work
// (a saved copy put back in place: cp truncates the same inode and writes it
// whole within milliseconds, its size the table's; a tool; a touch, which
// costs a second of 8 and a rewrite, nothing else). What lands between a look
// and the write right after it, or that write and its reading, is taken as
// the table's: a copy landing whole within microseconds. The status change
// time is not compared: a chmod or a second link moves it and writes
// nothing. Where a file system's times are as coarse as the kernel's clock
// tick, a write within the tick of the table's own last one, ending at the
// same size, is not told apart.

bool lookedForWrite = false;  // the record's writer looked at the file right before this write
bool writingMarked = false;   // this process set Writing for the write under way

// EnqBackupOwnFile's Writing: no write under way, one between its look and
// its reading, or the write of a process killed there left unjudged (kept
// through later readings until a record's writer or a leaving process
// judges it, or a rewrite answers it).
enum : uint32_t { kNotWriting = 0, kWriting = 1, kUnjudged = 2 };

std::atomic_ref<uint32_t> writingWord(EnqBackupOwnFile* ours) { return std::atomic_ref<uint32_t>(ours->Writing); }

// Records f as what the table's own last write left on its file; `judged`:
// the file as a whole is known as the table's (an unjudged write forgotten).
void recordWritten(EnqBackupOwnFile* ours, const FileId& f, bool judged = true) {
  std::atomic_ref<uint32_t>(ours->Written).store(0);
  ours->WrittenSec = f.mtimeSec;
  ours->WrittenNsec = f.mtimeNsec;
  ours->WrittenSize = f.size;
  ours->WrittenCount = EnqBackupState()->ChangeCount;
  std::atomic_ref<uint32_t>(ours->Written).store(1, std::memory_order_release);
  if (judged || writingWord(ours).load() != kUnjudged) writingWord(ours).store(kNotWriting, std::memory_order_release);
}

// What the file this process holds holds now is the table's own last write
// (under the semaphore, right after the table wrote it): read, where it is
// the table's file and no change under the table waits for its rewrite.
void readHeld() {
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  FileId held;
  if (ours == nullptr || std::atomic_ref<const uint32_t>(ours->Known).load() == 0 || changeOpen(ours) ||
      !heldFile(&held) || !theTables(held, *ours))
    return;
  recordWritten(ours, held);
}

bool sameAsWritten(const FileId& f, const EnqBackupOwnFile& ours) {
  return f.mtimeSec == ours.WrittenSec && f.mtimeNsec == ours.WrittenNsec && f.size == ours.WrittenSize;
}

void buildRecord(const EnqEntry* ent, EnqBackupRecord* rec);
bool namedDue(const EnqBackupShared* sh, uint32_t s);
bool mustBlank(uint32_t s, const void* bytes, uint32_t have);
template <class Fn>
int eachRecord(Fn&& fn, uint32_t* at);

// Whether every record of the file says what the table says of it: the
// record of each lock written there, every other record blank, but for the
// records the table names due (a write or a removal that failed). A pass
// over the file, made only to judge the write of a process killed inside it.
bool fileHoldsTheTable() {
  const EnqBackupShared* sh = EnqBackupState();
  return eachRecord(
             [sh](uint32_t r, const uint8_t* bytes, uint32_t have) {
               if (r != 0 && r < EnqAdm->MaxEntries && EnqEntryAt(r)->ArgIdx != 0 &&
                   EnqEntryAt(r)->BackupType == u'B' && EnqEntryAt(r)->BackupRec == r) {
                 EnqBackupRecord want;
                 buildRecord(EnqEntryAt(r), &want);
                 return have == ENQ_BCK_RECORD_SIZE && memcmp(bytes, &want, sizeof want) == 0;
               }
               const bool due = sh->RemovalOverflow != 0 || namedDue(sh, r) ||
                                (r < EnqAdm->MaxEntries && EnqEntryAt(r)->BackupType == u'N');
               return due || !mustBlank(r, bytes, have);
             },
             nullptr) == 1;
}

// Whether the table's file (f, its own inode) was written by another program
// since the table's last write: its modification time or its size is not
// what that write left. Where no reading was made (Written 0) or the count
// moved since it, a process of an earlier build wrote without reading what
// it left: what f holds is taken as its write. `judge`: the caller records
// what it finds (under the semaphore) and may read the whole file.
//
// A writer of this build killed between its look and its reading (Writing
// still set, found under the semaphore) may have written: where the file is
// not as the last reading left it, its write and another program's are told
// apart by what the file holds (a pass, fileHoldsTheTable); a caller that
// cannot judge (a write of the undo put back, inside the dead operation's
// take-back) leaves it unjudged for the next one that can.
bool writtenByOthers(const FileId& f, EnqBackupOwnFile* ours, bool judge) {
  const bool written = std::atomic_ref<const uint32_t>(ours->Written).load(std::memory_order_acquire) != 0;
  const uint32_t writing = writingWord(ours).load();
  if (!written || ours->WrittenCount != EnqBackupState()->ChangeCount) {
    if (judge) recordWritten(ours, f);
    return false;
  }
  if (writing == kNotWriting || writingMarked) return !sameAsWritten(f, *ours);
  if (writing == kWriting && sameAsWritten(f, *ours)) {
    if (judge) recordWritten(ours, f);
    return false;
  }
  if (!judge || passes != 0) {
    writingWord(ours).store(kUnjudged);
    return false;
  }
  if (!fileHoldsTheTable()) return true;
  recordWritten(ours, f);
  return false;
}

constexpr const char* kWrittenInPlace = "written in place by another program: a saved copy put back, a tool";

// Why what lies at the name (named, where atName) is not the file the table
// made: none there, another file, or its file cut. Null where it is (what it
// holds is asked apart: writtenByOthers).
const char* notTheTables(bool atName, const FileId& named, const EnqBackupOwnFile& ours) {
  if (!atName) return "none at its name: removed or renamed";
  if (!theTables(named, ours)) return "another file at its name: renamed or copied over it";
  if (named.size < ours.Reach) return "shorter than the table made it: cut, or a copy landing over it";
  return nullptr;
}

// The change under the table (its count) whose wait for the rewrite a
// failure line last said; -1: none. While a change waits, every 'P' fails at
// its write and again at its frame's retry: the first failure says so, the
// others would fill the trace with the same line.
int32_t failureToldFor = -1;

// Whether a failed write's line is left out: one more failure of the change
// that waits for its rewrite (`waits`), already said. A failure for another
// cause (a full disk, an I/O error) is said each time, as it was.
bool failureTold(bool waits) {
  const EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  const int32_t change = waits && ours != nullptr ? int32_t(changesSeen(ours)) : -1;
  const bool told = change >= 0 && change == failureToldFor;
  failureToldFor = change;
  return told;
}

// A change under the table seen now (why): counted for the whole table,
// said once a process on standard error.
void countChange(const char* why) {
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr || std::atomic_ref<uint32_t>(ours->Known).load() == 0) return;
  const bool counted = !changeOpen(ours);
  if (counted) std::atomic_ref<uint32_t>(ours->Changes).store((changesSeen(ours) + 1) & 0xFFFF);
  checkedTxn = 0;
  ORV_UTF16 why16[80];
  RscpA7ToU16Cut(why16, 80, why);
  // Once a change, by the call that counts it, past the trace's bound: the
  // failures it causes until its rewrite must never hide where they began.
  // A cause met again while the change waits (each release's read of a cut
  // file) tells nothing new.
  if (counted) {
    DpTrcOwnLines own;
    DpTrcPastGates past;
    DPTRC_ERR(TrcFileEnq, u"Backup file %s is not the file the table wrote (%s): rewritten from the table once it stands still",
              fileName, why16);
  }
  if (changeTold) return;
  changeTold = true;
  fprintf(stderr,
          "Backup file %s is not the file the running table wrote (%s): the table holds its locks; every 'P' and "
          "every release of a permanent lock answers 8 until the file has stood still for a second, then the table "
          "writes its own permanent locks into it. Put a saved copy back only with every process of the table "
          "ended.\n",
          EnqNameUtf8(fileName).c_str(), why);
  fflush(stderr);
}

// A read of the file that found it cut (ENODATA): a change under the table.
void noteReadError(int err) {
  if (err == ENODATA) countChange("shorter than the table made it");
}

bool changeUnanswered() {
  const EnqBackupOwnFile* ours = tableReady() ? EnqBackupOwnFileState() : nullptr;
  return ours != nullptr && std::atomic_ref<const uint32_t>(ours->Known).load() != 0 && changeOpen(ours);
}

// A look at the file without the table semaphore (an attacher's before its
// open, a process's at its exit): it decides only what needs no record of the
// table's writes, none at the name, another file, one shorter than the table
// made it. Whether the table's file was written in place is asked under the
// semaphore (lookInPlace), as another process's whole frame can land
// between a look at the file's times and the reading of the record.
// False where it found nothing to ask (none known, a change counted, nothing
// to look at); true with the table's file at the name in *seen.
bool lookBeforeOpen(FileId* seen = nullptr) {
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr || std::atomic_ref<const uint32_t>(ours->Known).load() == 0 || changeOpen(ours) ||
      std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0)
    return false;
  FileId named;
  const bool atName = namedFile(&named);
  // Where nothing can be looked at (a sandbox that refuses statx), the
  // file is written as it is.
  if (!atName && errno != ENOENT && errno != ENOTDIR) return false;
  if (const char* why = notTheTables(atName, named, *ours)) {
    countChange(why);
    return false;
  }
  if (seen != nullptr) *seen = named;
  return true;
}

// Whether f is what the table's last reading says its last write left, no
// write under way: read without the semaphore, it says only that nothing is
// to be asked (a reading torn by another writer's tells a difference, which
// is asked under the semaphore).
bool asLastRead(const FileId& f, const EnqBackupOwnFile& ours) {
  return std::atomic_ref<const uint32_t>(ours.Written).load(std::memory_order_acquire) != 0 &&
         std::atomic_ref<const uint32_t>(ours.Writing).load() == kNotWriting &&
         ours.WrittenCount == EnqBackupState()->ChangeCount && sameAsWritten(f, ours);
}

// The look at the table's file at the name, under the table semaphore: a
// file written in place since the table's last write is a change under it.
void lookInPlace() {
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr || std::atomic_ref<const uint32_t>(ours->Known).load() == 0 || changeOpen(ours) ||
      std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0)
    return;
  FileId named;
  if (!namedFile(&named)) return;
  if (notTheTables(true, named, *ours) == nullptr && writtenByOthers(named, ours, true)) countChange(kWrittenInPlace);
}

bool anyDue(const EnqBackupShared* sh);

// A process's look before it leaves the table (its exit, the shutdown
// action, the server's stop): without the semaphore what needs no record,
// then, in a frame of its own (or the caller's), whether the file was
// written in place, unless the file at the name is as the table's last
// reading left it (a quiet table's process takes no frame to leave, and
// waits for none held by another). Where records are due, the leaving frame that writes
// them looks at the file right before its writes: a change it finds there
// is waited for and answered by one more leaving frame.
void lookBeforeLeaving() {
  FileId named;
  if (!lookBeforeOpen(&named) || asLastRead(named, *EnqBackupOwnFileState())) return;
  const EnqBackupShared* sh = EnqBackupState();
  if (changeUnanswered() || (sh != nullptr && anyDue(sh))) return;
  EnqFrame frame(!EnqFrameHeld());
  if (frame.begun() || EnqFrameHeld()) lookInPlace();
}

// Whether the file at the name (none there counts) has not changed for a
// second: a copy landing over it, a cut or a rename is over. Judged by this
// process's own looks on a clock that never steps (CLOCK_MONOTONIC): true
// once two looks at least a second apart found the file the same (inode,
// size, modification and status change time), never by the file's times
// against the wall clock (another host's clock, a touch with a date to come,
// a clock set back would mislead). So the first look at a change answers
// false, and a process asks again later.
bool standsStill() {
  FileId named;
  if (!namedFile(&named)) return true;
  static FileId last;
  static bool looked = false;
  static int64_t since = 0;
  const int64_t ms = OsMonotonicMs();
  if (!looked || !sameLook(last, named)) {
    last = named;
    looked = true;
    since = ms;
    return false;
  }
  return ms - since >= 1000;
}

int openBackup(int mode, bool diagnosis) {
  const bool unreadAtStart = mode == ENQ_FILE_READWRITE && !diagnosis && fileUnreadAtStart();
  int rc = EnqPrivFileInit(kindOf(diagnosis));
  if (rc != 0 && EnqPrivFileOps() == nullptr) DPTRC_ERR(TrcFileEnq, u"EnqPrivFileInit() rc = %d", rc);
  const ORV_UTF16* name = orvparam_value(u"enque/backup_file");
  if (name != nullptr && !EnqTakeFileName(fileName, sizeof fileName / sizeof fileName[0], name, u"enque/backup_file")) {
    EnqBackupHdl = 0;
    return ENQ_ERROR;
  }
  uint32_t dataSize = EnqAdm != nullptr ? EnqAdm->MaxEntries * ENQ_BCK_RECORD_SIZE : 0;
  int hdl = 0, err = 0;
  // A process attaching to the running table looks at the file before its
  // open would make a cut one whole again: another file or none at the
  // name, or one shorter than the table made it, is a change under the table.
  if (mode == ENQ_FILE_READWRITE && !diagnosis && !rewriting) lookBeforeOpen();
  opens++;
  fileAbsent = false;
  if (const EnqBackupHold* hold = EnqBackupHoldState()) holdSeen = std::atomic_ref<const uint32_t>(hold->Generation).load();
  readOnly = false;
  if (EnqPrivFileOpen(fileName, mode, dataSize, &hdl, &err) != 0) {
    EnqBackupHdl = 0;
    // An open that may create the file found no folder to create it in.
    fileAbsent = mode == ENQ_FILE_READWRITE && (err == ENOENT || err == ENOTDIR);
    const int rc = failLog(u"GEJ", err);
    // A file on a file system mounted read-only, or one an attribute keeps
    // from writing (immutable, append-only: EPERM), still holds the
    // permanent locks a start restores: it is read, and nothing is written
    // to it until it can be (seekToWrite asks again). A file refused for
    // what it is (a link, a FIFO, another user's) is refused by this open too.
    const int writeErr = err;
    if (mode != ENQ_FILE_READWRITE || (err != EROFS && err != EPERM) ||
        EnqPrivFileOpen(fileName, ENQ_FILE_READ, dataSize, &hdl, &err) != 0)
      return rc;
    readOnly = true;
    readOnlyErr = writeErr;
    writableTried = OsMonotonicMs();
    sayReadOnly();
  }
  if (unreadAtStart && keptForTheNextStart(hdl)) {
    EnqBackupHdl = 0;
    return ENQ_ERROR;
  }
  // The table's own file only: one of another table is left as it is. A
  // table's processes hold it shared, the sign a start on another host
  // looks for.
  if (mode == ENQ_FILE_READWRITE && !EnqPrivFileHoldShared(hdl))
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: its shared hold could not be taken", fileName);
  heldRefused = false;
  if (mode == ENQ_FILE_READWRITE && EnqBackupClaim(hdl) != 0) {
    EnqPrivFileClose(hdl, &err);
    EnqBackupHdl = 0;
    heldRefused = EnqBackupHoldInForce();
    return ENQ_ERROR;
  }
  EnqBackupHdl = hdl;
  // The first file a process of the table opens for it is the table's.
  if (mode == ENQ_FILE_READWRITE && !diagnosis)
    if (const EnqBackupOwnFile* ours = EnqBackupOwnFileState(); ours != nullptr && std::atomic_ref<const uint32_t>(ours->Known).load() == 0)
      adoptFile(hdl);
  DPTRC(TrcFileEnq, 2, u"enque/backup_file = %s opened\n", fileName);
  return 0;
}

// Whether another process of the table took over the file (held on another
// host when this process's open was refused): it opens the file again.
bool takenOverSince() {
  const EnqBackupHold* hold = heldRefused && fileWanted ? EnqBackupHoldState() : nullptr;
  return hold != nullptr && std::atomic_ref<const uint32_t>(hold->Generation).load() != holdSeen;
}

// Whether the file can be written: one opened for reading only (read-only
// file system) is opened for writing again, at most once a second, and
// replaces the reading handle where that succeeds.
bool writableNow() {
  if (!readOnly) return true;
  const int64_t now = OsMonotonicMs();
  if (now - writableTried < 1000) return false;
  writableTried = now;
  int hdl = 0, err = 0;
  const uint32_t dataSize = EnqAdm != nullptr ? EnqAdm->MaxEntries * ENQ_BCK_RECORD_SIZE : 0;
  if (EnqPrivFileOpen(fileName, ENQ_FILE_READWRITE, dataSize, &hdl, &err) != 0) return false;
  if (!EnqPrivFileHoldShared(hdl)) DPTRC_ERR(TrcFileEnq, u"Backup file %s: its shared hold could not be taken", fileName);
  if (EnqBackupClaim(hdl) != 0) {
    EnqPrivFileClose(hdl, &err);
    return false;
  }
  EnqPrivFileClose(EnqBackupHdl, &err);
  EnqBackupHdl = hdl;
  opens++;
  readOnly = false;
  readOnlyTold = false;
  DPTRC(TrcFileEnq, 1, u"Backup file %s can be written again\n", fileName);
  return true;
}

}  // namespace

// Whether the backup file is open; a process that attached before it saw the
// table's header opens it now.
bool EnqBackupHaveFile() {
  if (EnqBackupHdl == 0 && (openDeferred || (heldRefused && takenOverSince())) && tableReady()) {
    openDeferred = false;
    openBackup(ENQ_FILE_READWRITE, false);
  }
  return EnqBackupHdl != 0;
}

bool EnqBackupTakeOverHeld() {
  if (!fileWanted || !tableReady()) return false;
  if (EnqBackupHdl != 0) {
    int err = 0;
    EnqPrivFileClose(EnqBackupHdl, &err);
    EnqBackupHdl = 0;
  }
  openDeferred = false;
  EnqBackupTakingOver = true;
  const int rc = openBackup(ENQ_FILE_READWRITE, false);
  EnqBackupTakingOver = false;
  if (rc != 0) return false;
  // As at a start (the table holds no lock since its start was refused the
  // file): the undo of an operation that died there, then the old replica
  // beside the file or the file's locks, then the rewrite. Inside the
  // frame's transaction the writes keep its undo.
  EnqBackupUndoApply();
  EnqRepRestoreAtTakeOver();
  return true;
}

void EnqBackupTakeOverUndone() {
  if (EnqBackupHdl == 0) return;
  int err = 0;
  EnqPrivFileClose(EnqBackupHdl, &err);
  EnqBackupHdl = 0;
  heldRefused = true;
}

namespace {

// ---- due records ---------------------------------------------------------------------

// Whether slot s's entry stands written in record s.
bool writtenAt(uint32_t s) {
  if (s == 0 || s >= EnqAdm->MaxEntries) return false;
  const EnqEntry* e = EnqEntryAt(s);
  return e->ArgIdx != 0 && e->BackupType == u'B' && e->BackupRec == s;
}

// Whether the header names record s due for blanking.
bool namedDue(const EnqBackupShared* sh, uint32_t s) {
  for (uint32_t i = 0; i < sh->RemovalsDue && i < ENQ_BCK_DUE_ROOM; i++)
    if (sh->Removal[i] == s) return true;
  return false;
}

// Record s must be blanked later (unless its slot's entry is written by then).
void removalDue(uint32_t s) {
  EnqBackupShared* sh = EnqBackupState();
  if (sh == nullptr || namedDue(sh, s)) return;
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

// Whether record s must be blanked, from what the file holds there (`have`
// bytes of it read; fewer than a record at the end of the file, none beyond
// it): it holds anything while slot s's entry is not written there. The one
// answer for the repair, the rewrite at a start and a release.
bool mustBlank(uint32_t s, const void* bytes, uint32_t have) {
  if (have > ENQ_BCK_RECORD_SIZE) have = ENQ_BCK_RECORD_SIZE;
  return !writtenAt(s) && have != 0 && memcmp(bytes, &kBlank, have) != 0;
}

// Reads the records from r on, at most n (64), into `buf`: the bytes read
// (fewer at the end of the file), or -1 where the file cannot be read.
int64_t readRecords(uint32_t r, uint32_t n, uint8_t* buf) {
  uint32_t got = 0;
  int err = 0;
  if (EnqBackupFileSeek(int32_t(r)) != 0) return -1;
  if (EnqPrivFileRead(EnqBackupHdl, buf, n * ENQ_BCK_RECORD_SIZE, &got, &err) != 0) {
    lastFileErr = err;
    noteReadError(err);
    return -1;
  }
  return got;
}
alignas(8) uint8_t runBuf[64 * ENQ_BCK_RECORD_SIZE];

// What record s holds: whether it must be blanked (true also where it cannot
// be read), with the record read into *rec.
bool mustBlankAt(uint32_t s, EnqBackupRecord* rec) {
  if (writtenAt(s)) return false;
  *rec = kBlank;
  const int64_t got = readRecords(s, 1, reinterpret_cast<uint8_t*>(rec));
  return got < 0 || mustBlank(s, rec, uint32_t(got));
}

bool seekToWrite(uint32_t s);

// Blanks record s: true when it went.
bool blankRecord(uint32_t s) { return seekToWrite(s) && EnqBackupFileWrite(&kBlank) == 0; }

// The records to check, read from the file (its size) in every process,
// whatever table wrote it (EnqBackupRecords): the table's own and every
// further one the file holds. The table's own without a file.
uint32_t recordsToCheck() {
  uint64_t dev = 0, ino = 0, size = 0;
  if (EnqBackupHdl == 0 || !EnqPrivFileIdentity(EnqBackupHdl, &dev, &ino, &size)) size = 0;
  return EnqBackupRecords(size, EnqAdm->MaxEntries);
}

// Calls fn(r, bytes, have) for every record r of the file, to its last
// (recordsToCheck), runs of 64 read at once into runBuf: `have` is the
// record's size, or less for one cut short at the file's end. fn answers
// false to stop. 1 after the last record; 0 where fn stopped, -1 where a
// run could not be read, with that record (the run's first) in *at.
template <class Fn>
int eachRecord(Fn&& fn, uint32_t* at) {
  struct Pass {
    Pass() { passes++; }
    ~Pass() { passes--; }
  } pass;
  const uint32_t n = recordsToCheck();
  for (uint32_t r = 0; r < n; r += 64) {
    const uint32_t len = std::min<uint32_t>(n - r, 64);
    const int64_t got = readRecords(r, len, runBuf);
    if (got < 0) {
      if (at != nullptr) *at = r;
      return -1;
    }
    for (uint32_t i = 0; i < len && uint64_t(i) * ENQ_BCK_RECORD_SIZE < uint64_t(got); i++) {
      const uint32_t have = uint32_t(std::min<uint64_t>(ENQ_BCK_RECORD_SIZE, uint64_t(got) - uint64_t(i) * ENQ_BCK_RECORD_SIZE));
      if (!fn(r + i, runBuf + i * ENQ_BCK_RECORD_SIZE, have)) {
        if (at != nullptr) *at = r + i;
        return 0;
      }
    }
    if (uint64_t(got) < uint64_t(len) * ENQ_BCK_RECORD_SIZE) break;  // the end of the file
  }
  return 1;
}

// Every record whose slot's entry is not written there is blanked (after more
// removals failed than the header can name, or a start that could not
// rewrite the file), to the file's last record. False when one could not be
// blanked or read (unread, a record of a released lock may lie there).
bool blankAllStale() {
  bool ok = true;
  const int rc = eachRecord([&ok](uint32_t r, const uint8_t* rec, uint32_t have) {
    if (mustBlank(r, rec, have) && !blankRecord(r)) ok = false;
    return true;
  });
  return rc > 0 && ok;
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
    EnqBackupRecord rec;
    if (!mustBlankAt(s, &rec) || blankRecord(s)) continue;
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

// The undo's state in this process is EnqUndoProc (admin/undo.h, kept by
// undo.cpp). Beside it: the lock table's flag EnqBackupUndoActive (an undo
// of the running operation is open), and the leaving thread's mark below.
// The calling thread leaves the table (EnqBackupLeaving): per thread, so
// that another thread's operation in the meantime keeps its undo.
thread_local bool leaving = false;

// ---- the file the table writes -----------------------------------------------------
//
// While the table runs it holds every lock it answered 0 and is the truth;
// the file is its copy. The table knows its file (EnqBackupOwnFile: device,
// inode, birth time, the size it made it). A process that finds at the
// name another file or none (renamed over, removed, copied in place), or a
// file shorter than the table made it (cut, a copy landing over it),
// counts a change under the table and says so once: every operation that
// needs the file answers 8 until an operation finds the file at the name
// standing still (unchanged for a second or more: a copy still landing
// would write over the rewrite) and rewrites it from the table inside its
// own transaction: every permanent lock's record written, every other
// record blanked. The rewrite answers the change in the journaled state
// word, so a rewrite taken back or cut short by a kill (its undo puts the
// records back) is due again. A process leaving the table (its exit, the
// shutdown action, the standalone server's stop) waits for the file to
// stand still once, at most three seconds, before it takes its frame
// (EnqBackupBeforeLeaving), and its frame rewrites it without undo, as it
// writes every record when it leaves; a file still moving then stays due
// for the next process. Nothing waits inside a frame.

// The permanent locks of the table written to the file at the name, every
// other record blanked: true when all of it went. The file is opened anew
// (another may stand at the name now; a cut file is made whole again) and
// becomes the table's.
bool rewriteFromTable() {
  rewriting = true;
  if (EnqBackupHdl != 0) {
    int err = 0;
    EnqPrivFileClose(EnqBackupHdl, &err);
    EnqBackupHdl = 0;
  }
  bool ok = openBackup(ENQ_FILE_READWRITE, false) == 0;
  if (ok) adoptFile(EnqBackupHdl);
  const uint32_t max = EnqAdm->MaxEntries;
  for (uint32_t s = 1; ok && s < max; s++) {
    const EnqEntry* e = EnqEntryAt(s);
    const bool write = e->BackupType == u'B' || (e->BackupType == u'N' && EnqAdm->BackupDisabled != 1);
    if (e->ArgIdx != 0 && e->UsVBIdx != 0 && write && LstBackup(s) != 0) ok = false;
  }
  if (ok && eachRecord([](uint32_t r, const uint8_t* rec, uint32_t have) { return !mustBlank(r, rec, have) || blankRecord(r); }) <= 0)
    ok = false;
  rewriting = false;
  if (!ok) {
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: its rewrite from the table failed: it stays due", fileName);
    return false;
  }
  const EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  const uint32_t keep = fileStateWord().load() & ((1u << ENQ_BCK_FS_ANSWERED_SHIFT) - 1);
  fileStateWord().store(keep | (changesSeen(ours) << ENQ_BCK_FS_ANSWERED_SHIFT));
  // Read also where it wrote nothing (every record as the table's already):
  // the file as it stands now is the table's.
  readHeld();
  // Once a change, past the trace's bound: a server's failures while the
  // change waited fill it, and the operator must see that it ended.
  DpTrcPastGates past;
  DPTRC(TrcFileEnq, 1, u"Backup file %s rewritten from the table\n", fileName);
  return true;
}

// Whether the file this process has is the file the table writes, and the
// one at its name: true, or false (the operation that needs the file answers
// 8) while a change under the table waits for its rewrite. Checked once per
// transaction (a statx of the name where an undo begins, and one of the
// descriptor after each open); a leaving thread rewrites as a transaction
// does.
bool fileIsTheTables() {
  if (rewriting || suppressed || !tableReady() || EnqBackupHdl == 0 || readOnly ||
      std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0)
    return true;
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr || std::atomic_ref<uint32_t>(ours->Known).load() == 0) return true;
  const uint64_t txn = EnqMemTransaction();
  const bool open = changeOpen(ours);
  if (!open && txn != 0 && txn == checkedTxn && opens == checkedOpens) return true;
  if (!open) {
    // The file this process holds is known by one look after its open; the
    // name's look gives the size of both where they are one file.
    static FileId held;
    static uint32_t heldOpens = 0;
    if (heldOpens != opens && heldFile(&held)) heldOpens = opens;
    FileId named;
    const bool atName = namedFile(&named);
    // Where nothing can be looked at (a sandbox that refuses statx), the
    // file is written as it is.
    if (heldOpens != opens || (!atName && errno != ENOENT && errno != ENOTDIR)) return true;
    const bool heldOurs = theTables(held, *ours);
    const char* why = notTheTables(atName, named, *ours);
    const bool namedOurs = why == nullptr;
    const bool one = held.id.ino == named.id.ino && held.id.dev == named.id.dev;
    if (heldOurs && namedOurs && one && !writtenByOthers(named, ours, true)) {
      checkedTxn = txn;
      checkedOpens = opens;
      return true;
    }
    // Another process rewrote the table's file at the name: this process
    // takes it.
    if (namedOurs && !(heldOurs && one)) {
      int err = 0;
      EnqPrivFileClose(EnqBackupHdl, &err);
      EnqBackupHdl = 0;
      return openBackup(ENQ_FILE_READWRITE, false) == 0 && fileIsTheTables();
    }
    countChange(why != nullptr ? why : kWrittenInPlace);
  }
  if ((!EnqMemInTransaction() && !leaving) || passes != 0) return false;
  if (leaving) {
    // Never a wait here, with the table semaphore held: the process waited
    // for the file before it took its frame (EnqBackupBeforeLeaving). A
    // file that still moves stays due for the next process.
    if (!standsStill()) return false;
    EnqUndoProc.waived = true;
    const bool ok = rewriteFromTable();
    EnqUndoProc.waived = false;
    return ok;
  }
  return standsStill() && rewriteFromTable();
}

// The look at the file this process holds right before a record's write
// (after its undo's own writes): false, with a change under the table
// counted, where another program wrote it since the table's last write. The
// name is looked at once a transaction (fileIsTheTables).
bool stillTheTables() {
  lookedForWrite = false;
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (rewriting || suppressed || !tableReady() || EnqBackupHdl == 0 || readOnly || ours == nullptr ||
      std::atomic_ref<uint32_t>(ours->Known).load() == 0 || std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0)
    return true;
  if (changeOpen(ours)) return false;  // counted meanwhile (a record read short)
  FileId held;
  // Where nothing can be looked at, the file is written as it is; another
  // file held than the table's is the transaction's look's to judge.
  if (!heldFile(&held) || !theTables(held, *ours)) return true;
  if (writtenByOthers(held, ours, true)) {
    countChange(kWrittenInPlace);
    return false;
  }
  lookedForWrite = true;
  return true;
}

// Positions the backup file at record s for a write (true), after saving the
// record's old content into the undo file when an operation inside its
// transaction (or an EnqUndoScope) writes it: every write inside a transaction
// goes through here. False, with nothing written, when the seek or the undo
// fails. The shutdown action's writes (a leaving thread's, inside its frame)
// keep no undo: each record is the table's own state.
// The record's write that follows is COUNTED(n) -> WRITTEN(n).
bool seekToWrite(uint32_t s) {
  EnqUndoProc.readErr = 0;
  if (!EnqBackupHaveFile()) return false;
  if (!writableNow()) {
    lastFileErr = errno = readOnlyErr;
    return false;
  }
  if (!fileIsTheTables()) {
    lastFileErr = errno = ESTALE;
    return false;
  }
  const bool undo = !EnqUndoProc.waived && (EnqUndoProc.scoped || (EnqMemInTransaction() && !leaving));
  if (undo && !EnqUndoSave(s)) {
    noteReadError(EnqUndoProc.readErr);
    return false;
  }
  // After the undo's own writes, right before the record's.
  if (!stillTheTables()) {
    lastFileErr = errno = ESTALE;
    return false;
  }
  if (EnqBackupFileSeek(int32_t(s)) == 0) return true;
  lookedForWrite = false;
  return false;
}

}  // namespace

// ---- backup-file layer -------------------------------------------------------------

EnqBackupShared* EnqBackupState() {
  if (EnqAdm == nullptr) return nullptr;
  return reinterpret_cast<EnqBackupShared*>(EnqAdm->AdmState1);
}

EnqBackupOwnFile* EnqBackupOwnFileState() {
  if (EnqAdm == nullptr) return nullptr;
  return reinterpret_cast<EnqBackupOwnFile*>(EnqAdm->AdmState1 + ENQ_BCK_OWN_OFFSET);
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
  if (EnqUndoProc.fd >= 0) OsSys()->close(EnqUndoProc.fd);
  EnqUndoProc.fd = -1;
  fileWanted = true;
  // An attacher comes here before it maps the table's areas: the record
  // count (and with it the sized file's size) is not known yet.
  openDeferred = !tableReady();
  if (openDeferred) return;
  // A start that cannot open the file (refused at its open: a link, another
  // user's file, a damaged header) restores none of its locks; the table
  // knows it for its life, in a word its frames journal. A start refused
  // for another table's hold has the hold's take-over instead.
  const bool starting = std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0;
  if (starting)
    if (EnqBackupOwnFile* ours = EnqBackupOwnFileState()) *ours = EnqBackupOwnFile{};
  if (openBackup(ENQ_FILE_READWRITE, false) != 0 && !fileAbsent && !EnqBackupHoldInForce() && starting) {
    fileStateWord().fetch_or(ENQ_BCK_FS_UNREAD);
    startFailureSaid = EnqPrivFileOpenFailureSaid();
    sayStartUnread();
  }
}

int EnqBackupFileOpen() { return openBackup(ENQ_FILE_READ, true); }

int EnqBackupFileSeek(int32_t n) {
  if (!EnqBackupHaveFile()) return ENQ_ERROR;
  int err = 0;
  if (EnqPrivFileSeek(EnqBackupHdl, n * int32_t(ENQ_BCK_RECORD_SIZE), 0, &err) != 0) return failLog(u"GEK", err);
  return 0;
}

int EnqBackupFileRead(EnqBackupRecord* rec) {
  if (!EnqBackupHaveFile()) return ENQ_ERROR;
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
  if (!EnqBackupHaveFile()) return ENQ_ERROR;
  countEvent(&EnqAdmin::CntWrite);
  writePending = true;
  uint32_t put = 0;
  int err = 0;
  int rc = EnqPrivFileWrite(EnqBackupHdl, rec, ENQ_BCK_RECORD_SIZE, &put, &err);
  lookedForWrite = false;  // the look before it was this write's alone
  if (rc != 0) DPTRC_ERR(TrcFileEnq, u"EnqPrivFileWrite() rc = %d", rc);
  if (rc == 0 && put == ENQ_BCK_RECORD_SIZE) return 0;
  return failLog(u"GEM", err);
}

int EnqBackupFileFlush() {
  DpTrcOwnLines own;
  int rc = 0;
  EnqBackupShared* sh = tableReady() && EnqBackupHaveFile() ? EnqBackupState() : nullptr;
  if (sh != nullptr && (anyDue(sh) || (leaving && changeUnanswered()))) rc = EnqBackupRetryDue();
  if (!writePending) return rc;
  if (EnqBackupHdl == 0) return ENQ_ERROR;
  writePending = false;
  int err = 0;
  if (EnqPrivFileFlush(EnqBackupHdl, &err) != 0) return failLog(u"GEM", err);
  return rc;
}

void EnqBackupBeforeWrite(int fd) {
  const bool looked = lookedForWrite;
  lookedForWrite = false;
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr || std::atomic_ref<const uint32_t>(ours->Known).load() == 0 || changeOpen(ours)) return;
  FileId f;
  if (!looked) {
    struct statx sx {};
    if (OsSys()->statx(fd, "", AT_EMPTY_PATH, kIdMask, &sx) != 0) return;
    f = idOf(sx);
    if (!theTables(f, *ours)) return;
  }
  if (!EnqFrameHeld() && EnqAdm->NoSemaphore == 0) {
    // A write without the table semaphore (none of this build's writers
    // makes one) can be neither judged nor read beside the table's writers:
    // the next look takes what the file holds as the table's, as it does
    // after an earlier build's write.
    std::atomic_ref<uint32_t>(ours->Written).store(0);
    return;
  }
  // A write not looked at right before (a header's mark, the undo put back,
  // the second half of a record cut in two) would hide another program's
  // work: looked at here. It is written still (what it puts back or marks
  // is the table's); the change is answered by the rewrite.
  if (!looked && writtenByOthers(f, ours, false)) {
    countChange(kWrittenInPlace);
    return;
  }
  if (writingWord(ours).load() != kUnjudged) writingWord(ours).store(kWriting);
  writingMarked = true;
}

void EnqBackupAfterWrite(int fd) {
  if (!writingMarked) return;
  writingMarked = false;
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (ours == nullptr) return;
  struct statx sx {};
  if (OsSys()->statx(fd, "", AT_EMPTY_PATH, kIdMask, &sx) != 0) {
    // What the write left cannot be read: taken as the table's at the next
    // look.
    std::atomic_ref<uint32_t>(ours->Written).store(0);
    if (writingWord(ours).load() == kWriting) writingWord(ours).store(kNotWriting);
    return;
  }
  const FileId f = idOf(sx);
  if (!changeOpen(ours) && theTables(f, *ours)) recordWritten(ours, f, false);
  else if (writingWord(ours).load() == kWriting) writingWord(ours).store(kNotWriting);
}

void EnqBackupSetChangeCount(uint32_t to) {
  EnqBackupShared* sh = EnqBackupState();
  EnqBackupOwnFile* ours = EnqBackupOwnFileState();
  if (sh == nullptr || ours == nullptr) return;
  const bool inStep = std::atomic_ref<const uint32_t>(ours->Written).load() != 0 && ours->WrittenCount == sh->ChangeCount;
  sh->ChangeCount = to;
  if (inStep) ours->WrittenCount = to;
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
  if (!EnqBackupHaveFile() || !writableNow()) return anyDue(sh) ? ENQ_ERROR : ORV_O_K;  // nothing can be repaired
  // A leaving thread answers a change under the table first, outside the
  // repair's undo (its records are the table's, written without one).
  if (leaving && changeUnanswered() && !EnqMemInTransaction() && !fileIsTheTables())
    DPTRC_ERR(TrcFileEnq, u"%s: the file is not the table's and could not be rewritten", u"EnqBackupRetryDue");
  // A change that waits for its rewrite as the repair begins keeps what is
  // due (the rewrite writes it, on the way or later): its failure, said once.
  const bool waited = changeUnanswered();
  // REPAIR: all or nothing too. A death on the way leaves its undo open: the
  // next writer of the table puts it back and finds the records due again,
  // a start from the file puts it back.
  bool ok = true;
  {
    EnqUndoScope undo(true);
    // An undo a dead writer left open goes back first (a dead repair's
    // among them): the records it finds missing become due and join this
    // repair, before the repair reads what is due.
    if (!EnqBackupUndoActive && !EnqUndoSettle(true, u"EnqBackupRetryDue")) {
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
    EnqUndoProc.waived = true;
    ok = retryRemovals(sh);
    ok = retryWrites(sh) && ok;
    EnqUndoProc.waived = false;
  }
  if (!ok && !failureTold(waited)) DPTRC_ERR(TrcFileEnq, u"%s: backup records still due", u"EnqBackupRetryDue");
  return ok ? ORV_O_K : ENQ_ERROR;
}

bool EnqBackupFileWanted() { return fileWanted; }

bool EnqBackupFileAbsent() { return fileWanted && EnqBackupHdl == 0 && fileAbsent; }

bool EnqBackupDue() {
  EnqBackupShared* sh = tableReady() ? EnqBackupState() : nullptr;
  if (sh == nullptr || !fileWanted) return false;
  // A process that may be the last looks at the file: a change under the
  // table it finds is answered by its leaving flush.
  if (EnqBackupHdl != 0 && !suppressed) lookBeforeLeaving();
  return anyDue(sh) || changeUnanswered();
}

void EnqBackupLeaving(bool on) { leaving = on; }

bool EnqBackupBeforeLeaving() {
  if (!tableReady() || !fileWanted || EnqBackupHdl == 0 || suppressed) return true;
  lookBeforeLeaving();
  if (!changeUnanswered()) return true;
  // Without the table semaphore: every other process's requests go on
  // meanwhile, and processes leaving at once wait side by side.
  constexpr int64_t kLeavingWaitMs = 3000;
  const int64_t until = OsMonotonicMs() + kLeavingWaitMs;
  while (!standsStill()) {
    if (OsMonotonicMs() >= until) {
      DPTRC_ERR(TrcFileEnq, u"Backup file %s still changes: its rewrite stays due for the next process", fileName);
      return false;
    }
    usleep(100000);
  }
  return true;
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

bool releaseRefusalTold = false;
bool removalsStayDue = false;  // EnqBackupRemovalsStayDue

// The line of a release taken back (or, `undo`, of a 'P' or a release
// that only the undo kept from the file: its folder read-only or full, the
// backup file writable) on standard error, why in `why`.
void sayWriteRefused(const char* why, bool undo) {
  // Short: it may go to a file under the very file-size limit it reports.
  fprintf(stderr,
          "Backup file %s cannot be written (%s): every release of a permanent lock answers 8 and the lock stays "
          "held, as it would come back at the next start, until its record can be blanked%s the file room (free "
          "the disk, lift the file-size limit) and release those locks again; a release that did not wait for its "
          "answer heard 0: check by a listing.\n",
          EnqNameUtf8(fileName).c_str(), why, undo ? ", and so does every 'P'. Make its undo file writable, give" : ". Give");
  fflush(stderr);
}

// Only the undo cannot be made: the first 'P' it answers with 8 says so,
// unless the refusal of what lies at the undo's name was said.
void sayUndoRefused(int err) {
  if (EnqUndoProc.refusalSaid) return;
  char why[200];
  snprintf(why, sizeof why, "its undo file cannot be written%s%s", err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
  sayWriteRefused(why, true);
}

// Slot s's entry waits for its write: whatever a failed write left in the
// record is blanked first (`touched`: the write began), the write follows at
// a later flush. A write that never began (its seek or undo failed) left the
// record as it was: nothing to blank, and no repair that reads every record
// when more such writes fail than the header can name.
void writeDue(EnqEntry* ent, uint32_t s, bool touched = true) {
  ent->BackupType = u'N';
  ent->BackupRec = 0;
  if (touched) removalDue(s);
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
    lastFileErr = 0;
    errno = 0;
    const bool sought = seekToWrite(s);
    const int seekErr = errno;
    bool ok = sought && EnqBackupFileWrite(&rec) == 0;
    if (!ok && !fileWanted) {
      // A table without a backup file (in process memory): nothing to write.
    } else if (ok) {
      ent->BackupRec = s;
      ent->BackupType = u'B';
      DPTRC(TrcFileEnq, 2, u"Rec: %4d : %.*s %.*s %.*s %.*s %.*s %.*s %.*s %.*s\n", int(s), int(ENQ_NAME_LN), rec.Name, 1,
              &rec.Mode, 10, rec.Arg, int(ENQ_KEY_LN), rec.UsVB, int(ENQ_OBJ_LN), rec.Obj, int(ENQ_CLIENT_LN),
              rec.Client, int(ENQ_UNAME_LN), rec.Uname, int(ENQ_TCODE_LN), rec.Tcode);
      EnqBackupSetChangeCount(EnqBackupState()->ChangeCount + 1);
    } else {
      // Also without a file (it could not be opened): the entry stays
      // permanent in the table and is written once a write succeeds.
      writeDue(ent, s, sought);
      if (!failureTold(!sought && seekErr == ESTALE && changeUnanswered()))
        DPTRC_ERR(TrcFileEnq, u"LstBackup(%d): backup write failed, entry kept due", int(s));
      rc = ENQ_ERROR;
      // A running operation's 'P' that only its undo kept from the file.
      const bool undo = !sought && lastFileErr == 0 && EnqUndoProc.readErr == 0 && EnqBackupHdl != 0;
      if (undo && EnqMemInTransaction() && !leaving && !EnqUndoProc.scoped && !releaseRefusalTold) {
        releaseRefusalTold = true;
        sayUndoRefused(seekErr);
      }
    }
  }
  EnqPhase.T_Backup += elapsedSince(start);
  return rc;
}

// Makes record s say what slot s's entry says; `write` false: nothing is
// written, the record is due (an earlier undo stands open over the file).
void EnqBackupRecordAgree(uint32_t s, bool write) {
  if (s == 0 || s >= EnqAdm->MaxEntries) return;
  EnqEntry* ent = EnqEntryAt(s);
  EnqBackupRecord rec, now;
  const bool written = writtenAt(s) && ent->UsVBIdx != 0;
  if (written) buildRecord(ent, &rec);
  else rec = kBlank;
  // A record beyond the end of the file holds nothing.
  const bool read = EnqBackupHaveFile() && EnqBackupFileSeek(int32_t(s)) == 0;
  if (read && EnqBackupFileRead(&now) != 0) now = kBlank;
  if (read && memcmp(&now, &rec, sizeof rec) == 0) return;
  // Written again whole: the dead process may have cut the record.
  if (read && write && seekToWrite(s) && EnqBackupFileWrite(&rec) == 0) return;
  if (written) writeDue(ent, s);
  else removalDue(s);
}

void EnqBackupRecordsAgree(const uint32_t* slots, uint32_t n) {
  if (!tableReady()) return;
  // The dead operation's counted images go back first and its undo ends
  // (COUNTED(n) -> the file as before it -> UNDO_ENDED); the records are then
  // made to agree under an undo of the restore's own, so that a restore
  // killed on the way leaves the file as it found it to every later start.
  const bool settled = EnqUndoSettle(true, u"EnqJournalRestore");
  EnqUndoScope undo;
  for (uint32_t i = 0; i < n; i++) EnqBackupRecordAgree(slots[i], settled);
}

namespace {

// A release of a permanent lock was taken back (its record could not be
// blanked): said on standard error once until a record is blanked again.
void sayReleaseRefused(uint32_t s, int err, bool undo) {
  char why[200];
  if (EnqBackupHdl == 0) snprintf(why, sizeof why, "the file is not open (the trace says why)");
  else if (undo)
    snprintf(why, sizeof why, "its undo file cannot be written%s%s", err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
  else snprintf(why, sizeof why, "%s", err != 0 ? strerror(err) : "the write failed");
  ORV_UTF16 why16[200];
  RscpA7ToU16Cut(why16, 200, why);
  DPTRC_ERR(TrcFileEnq, u"LstRmBackup(%d): the record cannot be blanked (%s): the release is taken back", int(s), why16);
  // A read-only file was said at its open, with what its releases answer; a
  // file cut under the table by the file layer (ENODATA), with what
  // every operation that needs a record answers.
  if (releaseRefusalTold || (readOnly && readOnlyTold) || err == ENODATA || err == ESTALE) return;
  releaseRefusalTold = true;
  sayWriteRefused(why, undo && EnqBackupHdl != 0);
}

// Whether a release of slot s's entry, whose record `at` cannot be blanked,
// is taken back whole at the frame's end (a running operation's release,
// inside its transaction): a start would set the lock again.
bool takesBack(bool release) { return release && !removalsStayDue && EnqMemInTransaction() && !leaving && fileWanted; }

// Blanks record `at` of slot s's entry, which leaves the file: true when it
// went. A release whose record cannot be blanked is taken back (takesBack).
// Elsewhere (a leaving thread, backup writing suppressed, the reset of the
// table's contents) the record stays due, for a later flush.
bool removeRecord(uint32_t s, uint32_t at, bool release) {
  DpTrcOwnLines own;
  DPTRC(TrcFileEnq, 2, u"LstRmBackup(%d): Remove Backup Entry from Disk\n", int(at));
  if (!tableReady() || s >= EnqAdm->MaxEntries) return false;
  uint32_t start = EnqTimeClock.now();
  countEvent(&EnqAdmin::CntBckWr);
  EnqEntry* ent = EnqEntryAt(s);
  lastFileErr = 0;
  errno = 0;
  const bool sought = seekToWrite(at);
  const int seekErr = sought ? 0 : errno;
  const bool blanked = sought && EnqBackupFileWrite(&kBlank) == 0;
  if (blanked) {
    releaseRefusalTold = false;
  } else if (takesBack(release)) {
    // The undo's save failed on its own file, or on the record it reads.
    const bool undo = !sought && lastFileErr == 0 && EnqUndoProc.readErr == 0;
    sayReleaseRefused(at, sought || lastFileErr != 0 ? lastFileErr : undo ? seekErr : EnqUndoProc.readErr, undo);
    EnqFrameTakeBack();
  } else {
    // The record stays due, so that the released lock never comes back.
    removalDue(at);
    DPTRC_ERR(TrcFileEnq, u"LstRmBackup(%d): backup record kept due for removal", int(at));
  }
  // The entry is out of the file (or goes back with its operation); a record
  // left behind is due.
  ent->BackupRec = 0;
  ent->BackupType = 0;
  if (sought) EnqBackupSetChangeCount(EnqBackupState()->ChangeCount + 1);
  EnqPhase.T_Backup += elapsedSince(start);
  return blanked;
}

// Whether the record `bytes` (a whole one) sets the lock `want` at a start:
// a lock record of its name, argument and update owner (any owner where
// `anyOwner`), whatever its mode.
bool recordOfLock(const uint8_t* bytes, const EnqBackupRecord& want, bool anyOwner) {
  EnqBackupRecord r;
  memcpy(&r, bytes, sizeof r);
  return r.Kind == u'B' && r.UsVB[0] != 0 && memcmp(r.Name, want.Name, sizeof r.Name) == 0 &&
         memcmp(r.Arg, want.Arg, sizeof r.Arg) == 0 && (anyOwner || memcmp(r.UsVB, want.UsVB, sizeof r.UsVB) == 0);
}

// The key of a lock's records among the file's: its name and argument.
std::u16string lockKey(const ORV_UTF16* name, const ORV_UTF16* arg) {
  std::u16string key(name, ENQ_NAME_LN);
  key.append(arg, ENQ_ARG_LN);
  return key;
}

// The records of locks that a release of a lock not in the file may have to
// blank (every whole 'B' record with an owner that mustBlank names), by the
// key of their lock: one pass over the file per operation, however many
// such locks it releases (a release of all of an owner's). Kept for the
// running transaction and the open handle only: another operation, of this
// process or another, may have written the file since. Each record found is
// read again before it is blanked, so a record blanked or written since the
// pass is judged by what it holds then.
struct LockRecords {
  uint64_t txn = 0;    // the transaction the pass belongs to (0: none kept)
  int hdl = 0;         // the handle it read
  uint32_t opens = 0;  // and which open of the file that was
  std::unordered_multimap<std::u16string, uint32_t> at;
};
// On the heap, never freed: no destructor of it runs at the process's exit
// (another thread may still be inside an operation then).
LockRecords& lockRecords = *new LockRecords;

// The pass of the running operation: false where the file cannot be read.
bool passLockRecords() {
  const uint64_t txn = EnqMemTransaction();
  if (!fileIsTheTables()) {
    lastFileErr = ESTALE;
    return false;
  }
  if (txn != 0 && lockRecords.txn == txn && lockRecords.hdl == EnqBackupHdl && lockRecords.opens == opens) return true;
  lockRecords.txn = 0;
  lockRecords.at.clear();
  lastFileErr = 0;
  const int rc = eachRecord([](uint32_t r, const uint8_t* bytes, uint32_t have) {
    const auto* rec = reinterpret_cast<const EnqBackupRecord*>(bytes);
    if (have == ENQ_BCK_RECORD_SIZE && rec->Kind == u'B' && rec->UsVB[0] != 0 && mustBlank(r, rec, have))
      lockRecords.at.emplace(lockKey(rec->Name, rec->Arg), r);
    return true;
  });
  if (rc < 0) return false;
  lockRecords.txn = txn;
  lockRecords.hdl = EnqBackupHdl;
  lockRecords.opens = opens;
  return true;
}

// The records of locks of the file the table's start could not read (the
// hand-over mark), read once per operation by a handle of its own that
// writes nothing: the next start restores them, so a release of one of
// their locks would come back. A file that cannot be read now (still
// refused, gone) holds nothing this process can know of.
struct UnreadRecords {
  uint64_t txn = 0;
  std::vector<EnqBackupRecord> locks;
};
UnreadRecords& unreadRecords = *new UnreadRecords;

bool unreadFileHolds(const EnqBackupRecord& want, bool anyOwner) {
  const uint64_t txn = EnqMemTransaction();
  if (txn == 0 || unreadRecords.txn != txn) {
    unreadRecords.txn = txn;
    unreadRecords.locks.clear();
    int hdl = 0, err = 0;
    const uint32_t dataSize = EnqAdm->MaxEntries * ENQ_BCK_RECORD_SIZE;
    if (EnqPrivFileOps() == nullptr || EnqPrivFileOpen(fileName, ENQ_FILE_READ, dataSize, &hdl, &err) != 0) return false;
    const int before = EnqBackupHdl;
    EnqBackupHdl = hdl;
    eachRecord([](uint32_t, const uint8_t* bytes, uint32_t have) {
      EnqBackupRecord r;
      if (have != ENQ_BCK_RECORD_SIZE) return true;
      memcpy(&r, bytes, sizeof r);
      if (r.Kind == u'B' && r.UsVB[0] != 0) unreadRecords.locks.push_back(r);
      return true;
    });
    EnqBackupHdl = before;
    EnqPrivFileClose(hdl, &err);
  }
  for (const EnqBackupRecord& r : unreadRecords.locks)
    if (recordOfLock(reinterpret_cast<const uint8_t*>(&r), want, anyOwner)) return true;
  return false;
}

// The release of slot s's entry, a permanent lock not in the file ('N': its
// write failed or never began). It comes back at a start only where a record
// of it lies in the file: one a write cut short left in its record, the
// record of an earlier write of it, or one a restore found elsewhere (the
// start's rewrite could not move it). What the file holds decides: every
// record of the lock that must be blanked (mustBlank) is blanked, the
// release taken back where one cannot be (or the file cannot be read).
// Where none lies there (the file not open in this process, the write never
// reached the file, the record blank or another lock's), nothing can come
// back: the release leaves the file as it is.
void releaseUnwritten(uint32_t s) {
  EnqEntry* ent = EnqEntryAt(s);
  if (ent->ArgIdx == 0) return;
  EnqBackupRecord want{};
  const EnqArgRec* arg = EnqArgAt(ent->ArgIdx);
  memcpy(want.Name, arg->Name, sizeof want.Name);
  memcpy(want.Arg, arg->Arg, sizeof want.Arg);
  const bool anyOwner = ent->UsVBIdx == 0;
  if (!anyOwner) memcpy(want.UsVB, EnqUserAt(ent->UsVBIdx)->Owner, sizeof want.UsVB);
  if (!EnqBackupHaveFile()) {
    if (fileUnreadAtStart() && unreadFileHolds(want, anyOwner) && takesBack(true)) {
      sayUnreadKept();
      DPTRC_ERR(TrcFileEnq, u"LstRmBackup(%d): the file the start could not read holds its record: the release is taken back",
                int(s));
      EnqFrameTakeBack();
    }
    return;
  }
  auto unread = [s] {
    // Unread, a record of the lock may lie there.
    if (takesBack(true)) {
      sayReleaseRefused(s, lastFileErr, false);
      EnqFrameTakeBack();
    } else {
      EnqBackupState()->RemovalOverflow = 1;
    }
  };
  if (!passLockRecords()) return unread();
  std::vector<uint32_t> recs;
  const auto range = lockRecords.at.equal_range(lockKey(want.Name, want.Arg));
  for (auto it = range.first; it != range.second; ++it) recs.push_back(it->second);
  std::sort(recs.begin(), recs.end());
  for (const uint32_t r : recs) {
    lastFileErr = 0;
    const int64_t got = readRecords(r, 1, runBuf);
    if (got < 0) return unread();
    if (got < ENQ_BCK_RECORD_SIZE || !mustBlank(r, runBuf, ENQ_BCK_RECORD_SIZE) || !recordOfLock(runBuf, want, anyOwner))
      continue;
    if (!removeRecord(s, r, true)) return;
  }
}

}  // namespace

void LstRmBackup(uint32_t s) {
  if (!tableReady() || s >= EnqAdm->MaxEntries) return;
  EnqEntry* ent = EnqEntryAt(s);
  if (ent->BackupType == u'B' && ent->BackupRec != 0) {
    removeRecord(s, s, true);
    return;
  }
  // Not while backup writing is suppressed: every permanent lock is 'N'
  // then, and its record was blanked or left due by the suppression.
  if (ent->BackupType != u'N' || !fileWanted || suppressed || EnqAdm->BackupDisabled == 1 || EnqBackupState() == nullptr)
    return;
  releaseUnwritten(s);
  // Its pass over the file (or a write) may have answered a change under
  // the table first: the rewrite from the table writes every permanent lock
  // still in it, this one too, into its own record and marks it written,
  // which the pass then takes for a record that stays. It goes as a
  // written lock's record does.
  if (writtenAt(s)) removeRecord(s, s, true);
  ent->BackupRec = 0;
  ent->BackupType = 0;
}

void EnqBackupRemovalsStayDue(bool on) { removalsStayDue = on; }

void LstResetFile() {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"LstResetFile");
  if (!tableReady()) return;
  const uint32_t max = EnqAdm->MaxEntries;
  if (EnqBackupHdl != 0 && !writableNow()) {
    // A file that can only be read: the restored locks wait for their
    // writes, every record for its check, once it can be written.
    for (uint32_t s = 1; s < max; s++) {
      const EnqEntry* e = EnqEntryAt(s);
      if (e->ArgIdx != 0 && e->UsVBIdx != 0 && e->BackupType == u'N') EnqBackupState()->WritesDue = 1;
    }
    EnqBackupState()->RemovalOverflow = 1;
    return;
  }
  // A restored lock may land on the record of another lock (a restore from
  // an old copy sets its locks in any order): the rewrite keeps an undo, so
  // that a start killed on the way finds the file as it was. IDLE -> REWRITE;
  // the scope's end is REWRITE -> IDLE.
  EnqUndoScope undo;
  // The entries go to their new records first, whether or not backup is
  // disabled: the file held them, and no later operation writes them.
  for (uint32_t s = 1; s < max; s++) {
    const EnqEntry* e = EnqEntryAt(s);
    if (e->ArgIdx != 0 && e->UsVBIdx != 0 && e->BackupType == u'N') LstBackup(s);
  }
  // Then every other record that holds anything is blanked, to the file's
  // last record (a record beyond its end holds nothing), runs of them read
  // at once.
  uint32_t at = 0;
  if (eachRecord([](uint32_t r, const uint8_t* rec, uint32_t have) { return !mustBlank(r, rec, have) || blankRecord(r); },
                 &at) <= 0) {
    // A file that is not open blanks nothing: said where the file was
    // asked for, not for the built-in default's (its folder missing here).
    if (EnqBackupHdl != 0 || orvparam_named_by_profile(u"enque/backup_file"))
      DPTRC_ERR(TrcFileEnq, u"Clear BackupFile Error: RecordNr = %d", int(at));
    EnqBackupState()->RemovalOverflow = 1;  // every record is checked later
  }
  EnqBackupFileFlush();
}

void LstRestoreFromFile() {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", u"LstRestoreFromFile");
  if (!tableReady() || EnqBackupFileSeek(0) != 0) return;
  EnqBackupRecord rec;
  for (int32_t k = 0; EnqBackupFileRead(&rec) == 0; k++) {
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
    removeRecord(s, s, false);
    e->BackupType = u'N';
  }
  EnqBackupFileFlush();
  suppressed = true;
}

void EnqBackupTestReset() {
  EnqBackupFileLayerReset();
  if (EnqUndoProc.fd >= 0) OsSysReal()->close(EnqUndoProc.fd);
  EnqUndoProc = EnqUndoProcess{};
  leaving = false;
  EnqBackupUndoActive = false;
  EnqBackupHdl = 0;
  writePending = false;
  lockRecords.txn = 0;
  lockRecords.at.clear();
  suppressed = false;
  releaseRefusalTold = false;
  removalsStayDue = false;
  openDeferred = false;
  fileWanted = false;
  fileAbsent = false;
  holdSeen = 0;
  heldRefused = false;
  rewriting = false;
  checkedTxn = 0;
  checkedOpens = 0;
  changeTold = false;
  startFailureSaid = false;
  unreadRecords.txn = 0;
  unreadRecords.locks.clear();
  const char* d = "ENQBCK";
  int i = 0;
  for (; d[i] != 0; i++) fileName[i] = ORV_UTF16(d[i]);
  fileName[i] = 0;
}
