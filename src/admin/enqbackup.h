// The backup file "ENQBCK": a copy of every permanent lock, one fixed-size
// record per entry slot of the lock table at the record number equal to the
// slot number, so that the locks survive a restart of the table.
//
// Three layers:
//   file layer      a table of seven file operations with two implementations
//                   (the descriptor form, and the sized form whose header's
//                   size field holds the table's data size; both by positioned
//                   reads and writes on a descriptor) and a table of open files
//                   addressed by small handles (1-based; 0 is never valid)
//   backup file     open, seek to a record, read, write and flush one record,
//                   with the file name and the one process-global handle
//   entries         write, blank, clear and restore the lock table's entries
//
// Everything runs in the thread of the lock-table operation that calls it,
// under the table semaphore; the process-global state here is unguarded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locktab/layout.h"
#include "text/orvtypes.h"

struct statx;

// ---- file format ----------------------------------------------------------------

enum : uint32_t {
  ENQ_BCK_HEADER_SIZE = 32,   // file header; record n starts at 32 + n x 596
  ENQ_BCK_RECORD_SIZE = 596,  // one backup record
  ENQ_BCK_MARK = 4096,        // the format mark at offset 24
};

// The 32-byte file header (little-endian).
struct EnqBackupFileHeader {
  ORV_UTF16 Name[12];  // "ENQBCK" padded with NUL units
  int32_t Mark;        // ENQ_BCK_MARK; the only field a reader checks
  int32_t Size;        // 32 (descriptor form) or 32 + data size (sized form)
};
static_assert(sizeof(EnqBackupFileHeader) == ENQ_BCK_HEADER_SIZE);
static_assert(offsetof(EnqBackupFileHeader, Mark) == 24);
static_assert(offsetof(EnqBackupFileHeader, Size) == 28);

// The header's owner words: the name field holds "ENQBCK" and six NUL units;
// the first NUL unit (offset 12) ends the name and stays 0, the other five
// (offsets 14..23) say which table writes the file and whether the table's
// outside copies (the replication library's replica, an enqueue server's
// replication table) missed changes. A file written before these words were
// kept has them all zero. Readers that check only the mark see no change.
enum : uint32_t { ENQ_BCK_OWNER_OFFSET = 12 };
//
// The flags' other 13 bits hold the file's word: a random number, not 0,
// that a file gets when a table first claims it (made anew, or written
// before words were kept) and keeps for good. A copy, a move or a mount
// with another device number keeps it; a file made anew gets another. The
// replica records it to know the file its stale mark goes to. Writers
// before the word keep the bits as they find them.
enum : uint16_t {
  ENQ_BCK_OWNED = 1,          // SysNr and Host name the table that writes the file
  ENQ_BCK_REPLICA_STALE = 2,  // the library's replica may lack a change answered since
  ENQ_BCK_SERVER_STALE = 4,   // the enqueue server's replication table may lack one
  ENQ_BCK_WORD_MASK = 0xFFF8, // the file's word (0: none yet)
};
struct EnqBackupFileOwner {
  uint16_t NameEnd;  // the NUL unit that ends the name: always 0, never written
  uint16_t Flags;    // ENQ_BCK_OWNED | ENQ_BCK_REPLICA_STALE | ENQ_BCK_SERVER_STALE | the word
  int32_t SysNr;     // system number of the owning table (99: the enque/sysnr_99 table)
  uint32_t Host;     // EnqBackupHostHash of the owning host's name
};
static_assert(sizeof(EnqBackupFileOwner) == 12);
static_assert(offsetof(EnqBackupFileOwner, Flags) == 2);
static_assert(offsetof(EnqBackupFileOwner, SysNr) == 4);
static_assert(offsetof(EnqBackupFileOwner, Host) == 8);
static_assert(ENQ_BCK_OWNER_OFFSET + sizeof(EnqBackupFileOwner) == offsetof(EnqBackupFileHeader, Mark));

// One backup record (596 bytes, text UTF-16LE). A blank record is all zero.
// Only the update owner is stored: a restored lock belongs to it alone.
struct EnqBackupRecord {
  ORV_UTF16 Kind;                    // 'B' backed-up entry, 0 blank record
  ORV_UTF16 Name[ENQ_NAME_LN];       // granule name, blank padded
  uint8_t Reserved1[4];              // not set, ignored
  ORV_UTF16 Mode;                    // lock mode
  ORV_UTF16 Arg[ENQ_ARG_LN];         // granule argument (wildcard units 0xFFFF)
  uint8_t Reserved2[4];
  ORV_UTF16 UsVB[ENQ_KEY_LN];        // owner key of the update owner
  ORV_UTF16 Obj[ENQ_OBJ_LN];         // object name
  ORV_UTF16 Client[ENQ_CLIENT_LN];   // the update owner's client
  uint8_t Reserved3[2];
  ORV_UTF16 Uname[ENQ_UNAME_LN];     // the update owner's user name
  uint8_t Reserved4[4];
  ORV_UTF16 Tcode[ENQ_TCODE_LN];     // the update owner's transaction code
};
static_assert(sizeof(EnqBackupRecord) == ENQ_BCK_RECORD_SIZE);
static_assert(offsetof(EnqBackupRecord, Name) == 2);
static_assert(offsetof(EnqBackupRecord, Mode) == 66);
static_assert(offsetof(EnqBackupRecord, Arg) == 68);
static_assert(offsetof(EnqBackupRecord, UsVB) == 372);
static_assert(offsetof(EnqBackupRecord, Obj) == 488);
static_assert(offsetof(EnqBackupRecord, Client) == 520);
static_assert(offsetof(EnqBackupRecord, Uname) == 528);
static_assert(offsetof(EnqBackupRecord, Tcode) == 556);

// ---- shared backup state in the table header ---------------------------------------

// The backup file's part of the header's administration state (at the start of
// EnqAdmin::AdmState1). Records that could not be written or blanked stay due
// here, so that whichever process flushes next, shuts the table down or resets
// it repairs them: a released lock never comes back after a restart.
enum : uint32_t { ENQ_BCK_DUE_ROOM = 58 };
struct EnqBackupShared {
  uint32_t ChangeCount;       // backup-change counter: records actually written or blanked
  uint32_t WritesDue;         // 1: entries of type 'N' wait for a write that failed
  uint32_t RemovalsDue;       // slots in Removal (at most ENQ_BCK_DUE_ROOM)
  uint32_t RemovalOverflow;   // 1: more records wait than Removal holds: check every record
  uint32_t Removal[ENQ_BCK_DUE_ROOM];  // records to blank unless their slot's entry is written
  uint32_t UndoOpen;          // not 0: the undo file may hold images not yet ended (ENQ_BCK_UNDO_*)
  uint32_t UndoGen;           // number of the last operation that opened the undo file
};
static_assert(sizeof(EnqBackupShared) == 256);
// Whose undo UndoOpen says is open: a scope's (the rewrite at start, a
// restore's making records agree), whose writes the table keeps; a
// transaction's, whose images go back with the table's changes; or a repair's
// (the writing of due records), whose images go back whenever it did not end,
// the table marking due again what the file then lacks.
enum : uint32_t { ENQ_BCK_UNDO_SCOPE = 1, ENQ_BCK_UNDO_TXN = 2, ENQ_BCK_UNDO_REPAIR = 3 };
static_assert(offsetof(EnqBackupShared, Removal) == 16);
static_assert(offsetof(EnqBackupShared, UndoOpen) == 248);
static_assert(offsetof(EnqBackupShared, UndoGen) == 252);
static_assert(sizeof(EnqBackupShared) <= sizeof(EnqAdmin::AdmState1));

// The table's hold of its backup file (EnqAdmin::AdmState1 at 256). One
// system number runs one table at a time: a start that finds its file held
// by a process of another table (another host's, or one under this host's
// name in another IPC namespace) uses no file and sets
// Elsewhere, and every operation of every process of the table that takes
// or releases a lock answers 8 (this table would grant locks that host's
// table holds, and holds none of them to release: a release answered 0
// would come back with the take-over) until one finds the file let go and
// takes it over with its permanent locks.
enum : uint32_t { ENQ_BCK_HOLD_OFFSET = 256 };
struct EnqBackupHold {
  uint32_t Elsewhere;   // 1: a process of another table holds the file
  uint32_t Host;        // that host's word (EnqBackupHostHash), as the file names it
  uint32_t Generation;  // raised at each take-over: a process without the file opens it again
  uint32_t Reserved;    // 0
};
static_assert(sizeof(EnqBackupHold) == 16);
static_assert(ENQ_BCK_HOLD_OFFSET + sizeof(EnqBackupHold) <= sizeof(EnqAdmin::AdmState1));
// The attached table's hold (null without a table).
ORV_API EnqBackupHold* EnqBackupHoldState();
// The decisions of a take-over for the whole table, in the header word
// EnqAdmin::BckTakeOver, which the frame's journal saves: a take-over killed
// inside its frame, or taken back, leaves them as they were before it.
enum : uint32_t {
  ENQ_BCK_TO_HOLD_ENDED = 1,    // a take-over ended the hold (no process reads the hold after it)
  ENQ_BCK_TO_REPLICA_DUE = 2,   // the start left the old replica to the take-over, which decides it
  ENQ_BCK_TO_GEN_SHIFT = 16,    // above: the generation of the replica in force (0 none yet)
};
// The backup file's state for the whole table, in the header word
// EnqAdmin::BckFileState, which the frame's journal saves.
enum : uint32_t {
  ENQ_BCK_FS_UNREAD = 1,        // the start could not open the file (refused at its open, not held):
                                // its locks are not in the table, so a process that opens it later
                                // leaves it unwritten while it holds records (its 'P' answers 8, and
                                // so does the release of a lock whose record it holds), for the next
                                // start to restore them; a file found empty clears it
  ENQ_BCK_FS_ANSWERED_SHIFT = 16, // above: the last change seen under the table (EnqBackupOwnFile's
                                  // Changes) that a rewrite from the table answered; taken back with
                                  // its frame, so that the rewrite is due again
};

// The file the table writes (EnqAdmin::AdmState1 at 272, not journaled: a
// fact about the file, not a decision an operation takes back). Set by the
// start's open and by every rewrite from the table; Reach only grows while
// the table runs (the table never shortens its file). The table is the
// file's only writer: after each of its writes (a frame's, the start's, a
// rewrite's) the writer reads, under the table semaphore, what the write
// left on the file (Written*). A process that finds at the name another
// file or none, a file shorter than Reach, or the table's file with another
// modification time or size than its last write left (written in place by
// another program: a copy put back with cp, a tool), counts a change under
// the table (Changes): until a rewrite answered it, every operation that
// needs the file answers 8.
//
// Bytes 48..79 are read by no earlier build, which writes the file without
// reading what it left: WrittenCount holds EnqBackupShared::ChangeCount at
// the reading, which every build advances with each record it writes (this
// build moves WrittenCount with it, its reading being made already), so
// that a look finding it moved knows that a process of an earlier build
// wrote since and reads the file anew instead of counting a change.
// Every writer of this build looks at the file right before each write and
// reads what the write left right after it, both under the table semaphore
// (Writing 1 between them): a look that finds Writing set finds a writer
// killed between the two, whose write cannot be told from another program's
// unless the file is as the last reading left it.
enum : uint32_t { ENQ_BCK_OWN_OFFSET = 272 };
struct EnqBackupOwnFile {
  uint64_t Dev;        // device and inode of the file
  uint64_t Ino;
  int64_t BirthSec;    // its birth time (HasBirth 1), which tells it apart on a
  uint32_t BirthNsec;  // mount with another device number
  uint32_t HasBirth;
  uint64_t Reach;      // the file's size as the table made it (header and records)
  uint32_t Known;      // 1: the fields above name a file
  uint32_t Changes;    // changes under the table seen (low 16 bits count)
  int64_t WrittenSec;  // the modification time the table's last write left
  uint32_t WrittenNsec;
  uint32_t Written;    // 1: Written* hold what the table's last write left (0 while read)
  uint64_t WrittenSize;   // the file's size after that write
  uint32_t WrittenCount;  // EnqBackupShared::ChangeCount when Written* were read
  uint32_t Writing;       // 1: a write is between its look and its reading (0 in earlier builds)
};
static_assert(sizeof(EnqBackupOwnFile) == 80);
static_assert(offsetof(EnqBackupOwnFile, Known) == 40 && offsetof(EnqBackupOwnFile, Changes) == 44);
static_assert(offsetof(EnqBackupOwnFile, WrittenSec) == 48 && offsetof(EnqBackupOwnFile, Written) == 60);
static_assert(offsetof(EnqBackupOwnFile, WrittenSize) == 64 && offsetof(EnqBackupOwnFile, WrittenCount) == 72);
static_assert(offsetof(EnqBackupOwnFile, Writing) == 76);
static_assert(ENQ_BCK_OWN_OFFSET >= ENQ_BCK_HOLD_OFFSET + sizeof(EnqBackupHold));
static_assert(ENQ_BCK_OWN_OFFSET + sizeof(EnqBackupOwnFile) <= sizeof(EnqAdmin::AdmState1));
// The attached table's file (null without a table).
ORV_API EnqBackupOwnFile* EnqBackupOwnFileState();
// Sets EnqBackupShared::ChangeCount to `to` (a record written or blanked: one
// more; the state transfer's restore: the saved count), under the table
// semaphore: a reading of what this build's last write left that was in
// step with the count stays in step, as the write it vouches for is the
// table's own.
ORV_API void EnqBackupSetChangeCount(uint32_t to);
// Whether the table may grant or release locks: 0, or 8 (said once a process on
// standard error, naming the other host) while its backup file is held on
// another host. Once that host let the file go, the caller's process takes
// it over inside a frame of its own: the undo of an operation cut short
// there goes back, the file's permanent locks come into the table, the file
// is rewritten as at a start, and 0 follows (said on standard error).
ORV_API int EnqBackupHeldElsewhere();

// ---- undo file ------------------------------------------------------------------------

// The undo of the records an operation writes, in a file beside the backup
// file (its name with ".undo" appended), so that it survives every process:
// before an operation writes a record it saves the record as it stands into
// the next image (a record written twice has two), then raises the count; the count
// falls back to 0 before the operation completes in the table. The next
// installation that creates the table puts the counted images back, newest
// first, before it reads the backup file. The file's records keep their
// format: readers of the backup file never see the undo.
//
// An undo belongs to one backup file and one operation: the head names the
// file (device, inode and the file's birth time, which tells a file apart
// that got a removed file's inode number) and the operation's number, which
// every image repeats with a checksum of its own. The file is never truncated, so images
// of earlier operations stand behind the current ones: the first image of
// another number, with a wrong checksum or a slot beyond the backup file's
// records ends what is put back.
enum : uint32_t {
  ENQ_BCK_UNDO_MAGIC = 0x32444E55u,  // "UND2"
  ENQ_BCK_UNDO_HEADER = 64,          // image k at 64 + k x 612
};
struct EnqBackupUndoHeader {
  uint32_t Magic;  // ENQ_BCK_UNDO_MAGIC
  uint32_t Count;  // complete images of the open operation; 0: nothing to undo
  uint32_t Gen;    // number of the operation the images belong to
  uint32_t Word;   // the backup file's word then (0: none known, or a head written before the field)
  uint64_t Dev;    // the backup file the images were saved from: its device
  uint64_t Ino;    // and its inode number
  int64_t BirthSec;    // and its birth time (statx); 0 and 0: not known (a head
  uint32_t BirthNsec;  // written before the field, or a file system without it)
  uint8_t Reserved[20];
};
static_assert(sizeof(EnqBackupUndoHeader) == ENQ_BCK_UNDO_HEADER);
static_assert(offsetof(EnqBackupUndoHeader, Gen) == 8 && offsetof(EnqBackupUndoHeader, Word) == 12);
static_assert(offsetof(EnqBackupUndoHeader, Dev) == 16);
static_assert(offsetof(EnqBackupUndoHeader, Ino) == 24);
static_assert(offsetof(EnqBackupUndoHeader, BirthSec) == 32);
static_assert(offsetof(EnqBackupUndoHeader, BirthNsec) == 40);
struct EnqBackupUndoImage {
  uint32_t Slot;                        // record number in the backup file
  uint32_t Gen;                         // the operation's number (as in the head)
  uint32_t Sum;                         // EnqBackupUndoSum of the image
  uint32_t Reserved;
  uint8_t Record[ENQ_BCK_RECORD_SIZE];  // the record before the operation wrote it
};
static_assert(sizeof(EnqBackupUndoImage) == 612);
static_assert(offsetof(EnqBackupUndoImage, Record) == 16);
// The checksum of an image: slot, number and record (not the Sum field).
ORV_API uint32_t EnqBackupUndoSum(const EnqBackupUndoImage* im);

// The shared backup state of the attached table (null without one).
ORV_API EnqBackupShared* EnqBackupState();

// ---- file layer ------------------------------------------------------------------

// Open modes (bit value 8 is ignored).
enum : int {
  ENQ_FILE_READ = 1,       // read an existing file
  ENQ_FILE_CREATE = 2,     // create or overwrite for writing
  ENQ_FILE_READWRITE = 4,  // read and write, created when missing
};
// Implementation kinds.
enum : int { ENQ_FILE_STREAM = 1, ENQ_FILE_SIZED = 2 };

// How many records a backup file of `size` bytes holds for a table of
// `maxEntries` slots: the table's own and every further one the file holds
// (a record cut short at its end counts; one of a larger table's file lies
// beyond the table's), at most as many as a record's offset can name. The
// one formula of every process, for the repair, the start's rewrite, a
// release and the undo's images.
constexpr uint32_t EnqBackupRecords(uint64_t size, uint32_t maxEntries) {
  const uint64_t inFile =
      size <= ENQ_BCK_HEADER_SIZE ? 0 : (size - ENQ_BCK_HEADER_SIZE + ENQ_BCK_RECORD_SIZE - 1) / ENQ_BCK_RECORD_SIZE;
  const uint64_t n = inFile > maxEntries ? inFile : maxEntries;
  constexpr uint64_t kMost = uint64_t(INT32_MAX) / ENQ_BCK_RECORD_SIZE;
  return uint32_t(n > kMost ? kMost : n);
}

// The file operations of one implementation. Each returns 0 or 8 and reports an
// errno value through its last argument. Positions count in the data area:
// position 0 is file offset 32.
struct EnqFileOps {
  const char* name;  // for the trace
  int (*open)(const ORV_UTF16* name, int mode, uint32_t dataSize, int* hdl, int* err);
  int (*seek)(int hdl, int32_t offset, int origin, int* err);  // origin 0 data start, 1 current, 2 end
  int (*read)(int hdl, void* buf, uint32_t n, uint32_t* got, int* err);
  int (*write)(int hdl, const void* buf, uint32_t n, uint32_t* put, int* err);
  int (*flush)(int hdl, int* err);
  int (*close)(int hdl, int* err);
  int (*tell)(int hdl, int32_t* pos, int* err);
};
ORV_API extern const EnqFileOps EnqStdFileOps;  // positioned I/O on a descriptor
ORV_API extern const EnqFileOps EnqSizedFileOps;  // the same, the header's size field the table's

// Selects the implementation once per process: 0; 8 (nothing changed) when one
// was selected already or the kind is unknown.
ORV_API int EnqPrivFileInit(int kind);
// The selected implementation (null before EnqPrivFileInit).
ORV_API const EnqFileOps* EnqPrivFileOps();
// Calls of the selected implementation. Open sets *hdl to 0 first and fails
// with EINVAL before an implementation is selected.
ORV_API int EnqPrivFileOpen(const ORV_UTF16* name, int mode, uint32_t dataSize, int* hdl, int* err);
ORV_API int EnqPrivFileSeek(int hdl, int32_t offset, int origin, int* err);
ORV_API int EnqPrivFileRead(int hdl, void* buf, uint32_t n, uint32_t* got, int* err);
ORV_API int EnqPrivFileWrite(int hdl, const void* buf, uint32_t n, uint32_t* put, int* err);
ORV_API int EnqPrivFileFlush(int hdl, int* err);
ORV_API int EnqPrivFileClose(int hdl, int* err);
// Whether the open of handle hdl found no record in the file (it was missing,
// empty or only a header): the file holds nothing of an earlier run. False
// for an unknown handle.
ORV_API bool EnqPrivFileWasCreated(int hdl);
// The device and inode number of handle hdl's file (what names the file, not
// its content) and its size in bytes: false for an unknown handle or a
// failed fstat.
ORV_API bool EnqPrivFileIdentity(int hdl, uint64_t* dev, uint64_t* ino, uint64_t* size);
// The birth time of handle hdl's file (statx): a file created anew has
// another one, also where it got a removed file's inode number. False for an
// unknown handle or where the file system does not keep it.
ORV_API bool EnqPrivFileBirth(int hdl, int64_t* sec, uint32_t* nsec);
// Device, inode, size, birth time (STATX_BTIME in stx_mask where known),
// modification and status change time of handle hdl's file in one statx:
// false for an unknown handle or a failed call.
ORV_API bool EnqPrivFileStatx(int hdl, struct statx* out);
// Called by this layer right before each write to descriptor fd
// (backup.cpp): the table's file is looked at unless the record's writer
// looked right before (another program's write is a change under the
// table), and the write is marked as under way (EnqBackupOwnFile's Writing).
void EnqBackupBeforeWrite(int fd);
// Called by this layer right after each write to fd, whether it went or not:
// what it left on the table's file (modification time, size) is read as the
// table's own last write. Both under the table semaphore.
void EnqBackupAfterWrite(int fd);
// Whether the last failed open of this process was said on standard error
// (a refusal of what lies at the name, a damaged header).
ORV_API bool EnqPrivFileOpenFailureSaid();

// Holds handle hdl's file shared (a whole-file lock that lasts while the
// handle is open): the sign that a table uses the file. False when it could
// not be taken.
ORV_API bool EnqPrivFileHoldShared(int hdl);
// Whether a process other than this one may hold handle hdl's file (its
// shared hold, or a lock that cannot be tested: *err then holds the errno
// value); this process's own hold stays shared.
ORV_API bool EnqPrivFileHeldElsewhere(int hdl, int* err);
// The owner words of handle hdl's file (header offset 12): false for an
// unknown handle or a file too short to hold them.
ORV_API bool EnqPrivFileReadOwner(int hdl, EnqBackupFileOwner* owner);
// Writes the owner words after the name's NUL unit (offsets 14..23) in one
// write: false for an unknown or read-only handle or a failed write.
ORV_API bool EnqPrivFileWriteOwner(int hdl, const EnqBackupFileOwner* owner);

// The C library's text of an error number in a process-global buffer of 100
// units (valid until the next call): 0; 8 with "unknown UNIX error = %d".
ORV_API int EnqFileErrorText(int err, const ORV_UTF16** text);

// ---- backup file -------------------------------------------------------------------

// The backup file's name ("ENQBCK" or enque/backup_file).
ORV_API const ORV_UTF16* EnqBackupFileName();
// Opens the file for reading (diagnosis); the new handle replaces the backup
// handle. 0, or 8.
ORV_API int EnqBackupFileOpen();
// Positions the backup file at record n: 0, or 8.
ORV_API int EnqBackupFileSeek(int32_t n);
// Reads the next record: 0 only when all 596 bytes came.
ORV_API int EnqBackupFileRead(EnqBackupRecord* rec);
// Writes a record at the current position: 0 only when all 596 bytes went.
ORV_API int EnqBackupFileWrite(const EnqBackupRecord* rec);

// ---- owner and copy marks ---------------------------------------------------------

// The 32-bit FNV-1a hash of a host name (its bytes up to the NUL).
ORV_API uint32_t EnqBackupHostHash(const char* host);
// The owner words this table writes: its system number and this host.
ORV_API EnqBackupFileOwner EnqBackupThisOwner();
// Claims handle hdl's file, just opened for writing, for this table: 0 when
// it is the table's own file (words written now for a file that had none);
// 8 with an error line naming the file and its owner when the table of
// another system number owns it. A file written on another host is taken
// over by the table's start (its words rewritten, said on standard error)
// only when no other process holds it; while one does, that host's table
// may be live and the start is refused (8, said on standard error), as a
// start is refused a file of this host held by a process (another table's,
// in another IPC namespace). A process attaching to the running table only
// notes the host; one of a table refused the file leaves it to the
// take-over (EnqBackupHeldElsewhere). A file that
// held records but no owner words (written before they were kept) is taken
// with both copies marked stale: whether its copies are current cannot be
// known.
ORV_API int EnqBackupClaim(int hdl);
// Whose the backup file is when the last claim refused it ("it belongs to the
// table of system <n>", "it is in use by the table of system <n> on host
// <word>"), "" otherwise.
ORV_API const char* EnqBackupClaimRefusal();
// Whether the backup file marks the copy (ENQ_BCK_REPLICA_STALE or
// ENQ_BCK_SERVER_STALE) as stale: also true, with an error line (and once a
// line on standard error), when the table has a backup file whose mark
// cannot be read (refused, too short, a read error); false for a table
// without one (in process memory) and where no file can stand at the name.
ORV_API bool EnqBackupCopyStale(uint16_t which);
// Sets or clears the mark of a copy in the backup file's header, with a trace
// line when it changes: true when the file says so now (also for a table
// without a backup file, which keeps no mark); false, with an error line,
// when the mark could not be read or written.
ORV_API bool EnqBackupMarkCopyStale(uint16_t which, bool stale);
// Which backup file a copy of the table is kept beside: the file its stale
// mark goes to. A copy records it when it starts (the replica in its id), so
// that a later start can tell whether the file it finds is that one: a mark
// set in a file that went (its folder removed, renamed or unmounted, the
// file deleted) must not read as "not marked" from a file created anew. The
// file is known by its word, not by where it lies: put back from a copy,
// moved, or on a mount that came back with another device number, it is
// the same file (a copy older than a mark set later reads as unmarked).
enum : uint32_t {
  ENQ_BCK_AT_FILE = 1,    // the file of that word (the header's, EnqBackupFileOwner)
  ENQ_BCK_AT_NONE = 2,    // no file can stand at the name (its folder is missing; or no file is kept)
  ENQ_BCK_AT_UNUSED = 3,  // a file may stand at the name but is not open (refused, unreadable)
};
struct EnqBackupFileAt {
  uint32_t Kind;  // ENQ_BCK_AT_*
  uint32_t Word;  // the file's word (ENQ_BCK_AT_FILE; 0: the file has none)
};
static_assert(sizeof(EnqBackupFileAt) == 8);
// The backup file the table has now, as a copy records it.
ORV_API EnqBackupFileAt EnqBackupWhere();
// What the last claim of this process (EnqBackupClaim) found in the file
// before it wrote anything: whether the file carried owner words (false for
// a file made by this open: missing or empty before), and in *word the
// file's word then (0: none; a file made now, or one written before words
// were kept, which the claim gives its word).
ORV_API bool EnqBackupWordFound(uint32_t* word);

// ---- entries -----------------------------------------------------------------------

// Writes the entries of type 'N' at their slots, whatever
// enque/backup_disabled says, then blanks every other record that holds
// anything (restore at start); all of it under an undo, so that a start
// killed on the way leaves the file as it was to the next one.
ORV_API void LstResetFile();
// Sets a lock for every 'B' record of the file (restore at start).
ORV_API void LstRestoreFromFile();
// Writes the records that are due (failed writes and removals): 0, or 8
// when one still failed or something is due and the file is not open.
ORV_API int EnqBackupRetryDue();
// While on, the records of removed permanent locks that cannot be blanked
// stay due instead of taking the running operation back (the reset of the
// table's contents, which is no release of a caller's lock).
ORV_API void EnqBackupRemovalsStayDue(bool on);


// ---- tests -------------------------------------------------------------------------

// Closes every handle, forgets the selected implementation, the file name and
// the counts of this process.
ORV_API void EnqBackupTestReset();
