// The table dump of the OPCODE_DUMP operation and the checkpoint files.
//
// "ENQDUMP" (16-bit text, appended): the raw segment goes to the shared-memory
// dump file first, then one dump of the argument, owner and entry tables and
// of the backup file, framed by a start and an end line with date and time.
//
// "ENQENTRIES" (binary, little-endian, no header): per lock entry the entry
// number (u32), the line size (u32) and the state-transfer line, in the order
// of the table's used list. "ENQADMIN": the data size (u32) and the
// administration data. Both are written and read whole here; what the lines
// mean belongs to the state transfer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "admin/bckint.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/enqstate.h"
#include "admin/listings.h"
#include "admin/namedfile.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/ownerkey.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "os/shm.h"

int64_t EnqDumpFileBound = int64_t(256) << 20;

namespace {

// The dumps and checkpoint files hold the table's contents.
constexpr unsigned kTableFile = OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER;

constexpr int32_t kLineCap = 1016;   // one entry line, both directions
constexpr int32_t kAdminCap = 4096;  // the administration data, both directions

// The record head of "ENQENTRIES" in file byte order.
struct EntryHead {
  uint32_t LineNr;  // entry number EnqMemGetLine reported
  uint32_t Size;    // line size in bytes
};
static_assert(sizeof(EntryHead) == 8);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the checkpoint files are written in host order");

// Closes a C stream on every way out.
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f != nullptr) fclose(f);
  }
};

void writeTitle(FILE* f, const ORV_UTF16* title, int underline) {
  ORV_UTF16 line[64];
  for (int i = 0; i < underline; i++) line[i] = u'=';
  line[underline] = 0;
  fprintfU16(f, cU("%s\n"), title);
  fprintfU16(f, cU("%s\n\n"), line);
}

void writeDump(FILE* f) {
  // The time texts are the lock table's shared buffers: each call formats anew.
  fprintfU16(f, cU("Start of Enqueue Table Dump at %s "), EnqDateStr());
  fprintfU16(f, cU("%s\n\n"), EnqTimeStr());
  fprintfU16(f, cU("Process Id = %lu\n\n"), uint32_t(getpid()));
  writeTitle(f, cU("Dump of Shared Enqueue Table: NameArg Table"), 43);
  EnqDumpNameArgTable(f);
  fprintfU16(f, cU("\n\n"));
  writeTitle(f, cU("Dump of Shared Enqueue Table: User Table"), 40);
  EnqDumpOwnerTable(f, 0);
  fprintfU16(f, cU("\n\n"));
  writeTitle(f, cU("Dump of Shared Enqueue Table: Entry Table"), 41);
  EnqDumpEntryTable(f, 2, 0);
  fprintfU16(f, cU("\n\n"));
  writeTitle(f, cU("Dump of Enqueue Backup File"), 27);
  EnqDumpBackupFile(f);
  fprintfU16(f, cU("\n\n"));
  fprintfU16(f, cU("End of Enqueue Table Dump at %s "), EnqDateStr());
  fprintfU16(f, cU("%s\n\n"), EnqTimeStr());
}

int pct(uint32_t used, uint32_t max) { return max != 0 ? int(int64_t(used) * 100 / max) : 0; }

// Common start of the store and restore routines: 0 with a table, else 8.
int initWithTable() {
  if (EnqMemInitOnce() != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Initialization failed."));
    return ENQ_ERROR;
  }
  return EnqAdm == nullptr ? ENQ_ERROR : ORV_O_K;
}

// Restored permanent locks come back not written ('N'). While the backup file
// is in use they are due like the locks of a write that failed: this flush
// writes them, or the next flush of a process that has the file open. Left
// alone, they would be missing from the file until the table shuts down.
void restoredLocksDue(int32_t restored) {
  EnqBackupShared* sh = EnqBackupState();
  if (restored == 0 || sh == nullptr || EnqAdm->BackupDisabled == 1) return;
  sh->WritesDue = 1;
  EnqBackupFileFlush();
}

}  // namespace

int EnqDumpTables() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqDumpTables"));
  if (EnqMemInitOnce() != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Initialization failed."));
    return ENQ_ERROR;
  }
  bool rawFailed = ShmDump(EnqShmKey) != 0;
  // The table's contents: only a file of this user or group with one link.
  if (FILE* f = EnqOpenNamedFile(cU("EnqDumpTables"), "ENQDUMP", "a", kTableFile)) {
    FileCloser c{f};
    // Any client may ask for a dump: once the file holds the bound, no more
    // is appended until someone moves it away.
    if (EnqFileReached(f, EnqDumpFileBound))
      DPTRC_ERR(TrcFileEnq, cU("EnqDumpTables: ENQDUMP holds %d MB or more: no dump appended"),
                int(EnqDumpFileBound >> 20));
    else
      writeDump(f);
  }
  if (EnqAdm != nullptr)
    EnqTableEventHook(2, 0, pct(EnqAdm->ActUser, EnqAdm->MaxUsers), pct(EnqAdm->ActArg, EnqAdm->MaxArgs),
                      pct(EnqAdm->ActEntry, EnqAdm->MaxEntries));
  return rawFailed ? ENQ_ERROR : ORV_O_K;
}

int EnqStoreEntriesToFile() {
  static const ORV_UTF16 me[] = u"EnqStoreEntriesToFile";
  if (initWithTable() != 0) return ENQ_ERROR;
  FILE* f = EnqOpenNamedFile(me, "ENQENTRIES", "wb", kTableFile);
  if (f == nullptr) return 0;
  FileCloser c{f};
  // Head and line go out in one write, so a record is never split by us.
  alignas(4) uint8_t rec[sizeof(EntryHead) + kLineCap];
  int32_t lineNr = 0, count = 0;
  for (;;) {
    int32_t size = kLineCap;
    int32_t nr = lineNr;
    int rc = EnqMemGetLine(&lineNr, &size, rec + sizeof(EntryHead));
    if (rc == 256) {
      DPTRC(TrcFileEnq, 2, cU("%s Stored lines : %d\n"), me, count);
      return 0;
    }
    if (rc != 0 && rc != 512) {
      DPTRC_ERR(TrcFileEnq, cU("%s EnqMemGetLine( %d, %d,,) returns %d "), me, nr, size, rc);
      return 0;
    }
    if (size < 0 || size > kLineCap) {  // never write what the buffer could not hold
      DPTRC_ERR(TrcFileEnq, cU("%s EnqMemGetLine( %d, %d,,) returns %d "), me, nr, size, rc);
      return 0;
    }
    count++;
    DPTRC(TrcFileEnq, 3, cU("LineNr %d  LineSize %lu\n"), lineNr, uint32_t(size));
    EntryHead h{uint32_t(lineNr), uint32_t(size)};
    memcpy(rec, &h, sizeof h);
    size_t n = sizeof h + size_t(size);
    size_t put = fwrite(rec, 1, n, f);
    if (put != n) {
      DPTRC_ERR(TrcFileEnq, cU("%s fwrite( ,%d,, ) = %d"), me, int(n), int(put));
      return 0;
    }
    if (rc == 512) {
      DPTRC(TrcFileEnq, 2, cU("%s Gotten lines : %d"), me, count);
      return 0;
    }
  }
}

int EnqRestoreEntriesFromFile() {
  static const ORV_UTF16 me[] = u"EnqRestoreEntriesFromFile";
  if (initWithTable() != 0) return ENQ_ERROR;
  FILE* f = EnqOpenNamedFile(me, "ENQENTRIES", "rb", 0);
  if (f == nullptr) return 0;
  FileCloser c{f};
  alignas(4) uint8_t line[kLineCap];
  int32_t count = 0, restored = 0;
  EntryHead h;
  while (fread(&h, sizeof h, 1, f) == 1) {
    // A size the buffer cannot take is a damaged file: nothing of it is read.
    if (h.Size > uint32_t(kLineCap) || fread(line, 1, h.Size, f) != h.Size) break;
    count++;
    DPTRC(TrcFileEnq, 3, cU("%s Read line : %d\n"), me, count);
    int rc = EnqRestoreStateLine(me, int32_t(h.LineNr), int32_t(h.Size), line);
    // A line whose lock collides with one restored before is dropped (its
    // error line names both) and the restore goes on.
    if (rc == ENQ_FAIL) continue;
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, cU("%s EnqMemRestoreLine( %d, %d,,) returns %d "), me, int32_t(h.LineNr),
                int32_t(h.Size), rc);
      restoredLocksDue(restored);
      return 0;
    }
    restored++;
    DPTRC(TrcFileEnq, 3, cU("LineNr %d  LineSize %lu\n"), int32_t(h.LineNr), h.Size);
  }
  DPTRC(TrcFileEnq, 2, cU("%s Read'd lines : %d\n"), me, count);
  restoredLocksDue(restored);
  return 0;
}

int EnqStoreAdminToFile() {
  static const ORV_UTF16 me[] = u"EnqStoreAdminToFile";
  if (initWithTable() != 0) return ENQ_ERROR;
  FILE* f = EnqOpenNamedFile(me, "ENQADMIN", "wb", kTableFile);
  if (f == nullptr) return 0;
  FileCloser c{f};
  alignas(4) uint8_t rec[4 + kAdminCap];
  int32_t size = kAdminCap;
  EnqMemGetAdmin(rec + 4, &size);
  if (size < 0 || size > kAdminCap) size = 0;
  uint32_t s = uint32_t(size);
  memcpy(rec, &s, 4);
  size_t n = 4 + s;
  size_t put = fwrite(rec, 1, n, f);
  if (put != n) DPTRC_ERR(TrcFileEnq, cU("%s fwrite( ,%d,, ) = %d"), me, int(n), int(put));
  return 0;
}

int EnqRestoreAdminFromFile() {
  static const ORV_UTF16 me[] = u"EnqRestoreAdminFromFile";
  if (initWithTable() != 0) return ENQ_ERROR;
  FILE* f = EnqOpenNamedFile(me, "ENQADMIN", "rb", 0);
  if (f == nullptr) return 0;
  FileCloser c{f};
  alignas(4) uint8_t data[kAdminCap];
  uint32_t size = 0;
  if (fread(&size, 4, 1, f) != 1 || size > uint32_t(kAdminCap) || fread(data, 1, size, f) != size) {
    DPTRC_ERR(TrcFileEnq, cU("%s fread( ) failed."), me);
    return 0;
  }
  int rc = EnqMemRestoreAdmin(data, int32_t(size));
  if (rc != 0) DPTRC_ERR(TrcFileEnq, cU("%s EnqMemRestoreAdmin( ) returns %d "), me, rc);
  return 0;
}
