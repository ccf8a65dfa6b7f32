// Replication of the lock table to a library loaded at run time: the 788-byte
// line the library receives, its entry table and back-link table, the
// replication words of the table header, and the restore at start.
//
// Everything runs in the thread of the table operation or installation that
// calls it, under the table semaphore. The header words are shared by the
// processes of the table; the entry table, the change list and the pending
// state belong to each process.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "locktab/layout.h"
#include "text/orvtypes.h"

enum : uint32_t {
  ENQ_REP_LINE_SIZE = 788,
  ENQ_REP_VERSION = 0x30001,  // the version word asked of the library
  ENQ_REP_ID_SIZE = 256,      // replica id; its first 16 bytes are the table id
  ENQ_REP_BACKLINKS = 16,
};

// One owner of a line: the first 192 bytes of its owner record, or zero.
struct EnqRepOwnerPart {
  ORV_UTF16 Key[ENQ_KEY_LN];        // owner key
  ORV_UTF16 Client[ENQ_CLIENT_LN];  // client
  uint8_t Reserved1[2];
  ORV_UTF16 Uname[ENQ_UNAME_LN];    // user name
  uint8_t Reserved2[4];
  ORV_UTF16 Tcode[ENQ_TCODE_LN];    // transaction code
};
static_assert(sizeof(EnqRepOwnerPart) == 192);

// One entry of the table as the library stores it (little-endian, UTF-16LE).
struct EnqRepLine {
  ORV_UTF16 Obj[ENQ_OBJ_LN];    // object name
  uint32_t Use;                 // owner's use count
  uint32_t UseVB;               // update owner's use count
  ORV_UTF16 BackupType;         // 'B', 'N' or 0
  ORV_UTF16 Mode;               // lock mode
  ORV_UTF16 Name[ENQ_NAME_LN];  // granule name
  ORV_UTF16 Arg[ENQ_ARG_LN];    // granule argument
  EnqRepOwnerPart Owner;        // owner (zero without one)
  EnqRepOwnerPart UsVB;         // update owner (zero without one)
};
static_assert(sizeof(EnqRepLine) == ENQ_REP_LINE_SIZE);
static_assert(offsetof(EnqRepLine, Use) == 32);
static_assert(offsetof(EnqRepLine, BackupType) == 40);
static_assert(offsetof(EnqRepLine, Mode) == 42);
static_assert(offsetof(EnqRepLine, Name) == 44);
static_assert(offsetof(EnqRepLine, Arg) == 104);
static_assert(offsetof(EnqRepLine, Owner) == 404);
static_assert(offsetof(EnqRepLine, UsVB) == 596);
static_assert(offsetof(EnqRepLine, UsVB) + offsetof(EnqRepOwnerPart, Tcode) == 748);
// The line is the entry's memory image: the byte order is the host's.
static_assert(std::endian::native == std::endian::little);

// The replication words of the table header (bytes 23712-23735), around the
// lock table's own in-progress word.
struct EnqRepShared {
  uint32_t Configured;       // replication is to be used for this table (ENQ_REP_MARK_OWED: and the start's mark is owed)
  uint32_t Active;           // a replica is open and receives changes
  uint32_t Invalid;          // the replica must be invalidated before the next send
  uint32_t TransactionOpen;  // the lock table's in-progress word
  uint32_t TransEnd;         // number of the last finished transaction
  uint32_t TransStart;       // number of the current transaction
};
static_assert(offsetof(EnqAdmin, RepState1) == 23712);
static_assert(offsetof(EnqAdmin, RepState1) + offsetof(EnqRepShared, TransactionOpen) ==
              offsetof(EnqAdmin, TransactionOpen));
static_assert(offsetof(EnqAdmin, RepState2) == offsetof(EnqAdmin, TransactionOpen) + 4);
static_assert(sizeof(EnqAdmin::RepState1) + 4 + sizeof(EnqAdmin::RepState2) == sizeof(EnqRepShared));

// `Configured` of a table whose start took only the backup file's locks and
// could not mark the old replica stale: until a mark is set, every operation
// that changes the table or releases locks sets it first (or answers 8), a
// release that found nothing too, since the old replica may hold the lock.
constexpr uint32_t ENQ_REP_MARK_OWED = 2;
// `Configured` of a table whose start was refused its backup file (another
// process held it) with replication configured: the old replica is left as
// the start found it, no process sends to one, and the take-over decides it
// as a start would (EnqRepRestoreAtTakeOver).
constexpr uint32_t ENQ_REP_AT_TAKEOVER = 3;

// The replication words of the attached table (null without one).
ORV_API EnqRepShared* EnqRepState();

// The library's entry points, in the order of its entry table. Before a
// library is loaded (and for entries it lacks) each slot answers -1.
struct EnqRepEntryTable {
  const char* name;  // the library's path, for the trace
  int (*ApiInit)(int required, int* version, void** backLinks);
  int (*Attach)(int lines, int lineSize);
  int (*AttachForInit)(int lineSize);
  int (*InvalidateOld)(int invalid);
  int (*CheckOld)(int* lines, uint8_t* id);
  int (*GetOldRec)(int lineNr, uint8_t* line);
  int (*GetNewRec)();
  int (*InitNew)(int lines, const uint8_t* id);
  int (*ActivateNew)();
  int (*InsertLine)(int slot, const uint8_t* line, uint32_t* repWord);
  int (*Invalidate)(int invalid);
  int (*StartTrans)(int trans);
  int (*EndTrans)(int trans);
};

// Loads the library of enque/replication_dll and fills the entry table: 0, -1
// (not set, an entry missing), the loader's code, or the refusal of
// EnqRepApiInit. A library loaded before by this process is unloaded first.
ORV_API int EnqRepLoadLibrary();
// Fills the back-link table handed to the library: 0.
ORV_API int SetEnqRepBackLinks();
// The back-link table (16 slots).
ORV_API void* const* EnqRepBackLinks();
// The header's active word (0 without a table).
ORV_API int EnqRepIsActive();
// The library's default callback: sets *status to 0x0BFF0000, 0, -1, -1, 0 and
// *data to null; 0.
ORV_API int EnqRepDefaultCallback(void*, void*, void*, void*, void*, void*, void*, void*, void** data,
                                  int32_t* status);

// Rebuilds the locks from the n lines of the old replica, reports where they
// differ from the backup file's records and gives every lock the permanence
// the file knows (a permanent lock of the file that the replica lacks is set
// from its record): 0, or -1 when the replica reported an error or a line
// could not be set (the locks set so far stay; the caller removes them).
ORV_API int EnqRepRestore(int32_t n);
// Builds the line of slot s and hands it to the library: its result.
ORV_API int EnqRepEntryToLine(uint32_t slot);
// Builds the line of slot s (false for a free slot).
ORV_API bool EnqRepMakeLine(uint32_t slot, EnqRepLine* line);

// ---- the hooks of an enqueue server ------------------------------------------------
//
// An enqueue server that keeps a replication table of its own registers six
// hooks; the table then announces each operation's changes by stamp (the
// server reads the lines through the out-function it was given), restores
// from the server's old table when it is created anew, and hands a state
// transfer (OPCODE_STATE_TRANSFER) to the server. Each hook returns 0 for success.

// The old table: size and address of its description data, its number of
// lines and its table id (16 bytes).
typedef int (*EnqRepAttachOldHook)(int32_t* descSize, const uint8_t** desc, int32_t* lines, uint8_t* tableId);
// Line lineNr of the old table: its stamp (three words) and the address of a
// 744-byte state-transfer line, or null for none.
typedef int (*EnqRepGetOldLineHook)(int32_t lineNr, uint32_t* stamp, const uint8_t** line);
typedef int (*EnqRepDestroyOldHook)();
// A new table of `lines` lines of `lineSize` bytes for the table id (16 bytes);
// then 90, 0x12342345, the 8-bit text "Dummy" and its size 6.
typedef int (*EnqRepInitNewHook)(int32_t lines, int32_t lineSize, const uint8_t* tableId, int32_t a, int32_t b,
                                 const char* text, int32_t textSize);
// The prepared lines (their number) of an operation or a state transfer, and
// the table's stamp (three words).
typedef int (*EnqRepLinesHook)(int32_t lines, const uint32_t* stamp);
// What the server is handed back: the preparation of an operation's changes
// and the reader of one prepared line (EnqGetEntryForStateTransfer).
typedef void (*EnqRepPrepareFn)();
typedef int (*EnqRepGetEntryFn)(int32_t i, int32_t* next, int32_t* slot, uint32_t* stamp, void* line, int32_t* size,
                                int32_t* repeat);

// Registers the hooks, hands back the two functions, marks the process as an
// enqueue server with hooks (a table it creates is replicated through them):
// 0; 8 with nothing changed when a hook or an out-pointer is null.
ORV_API int EnqSetEnserverHooks(EnqRepAttachOldHook attachOld, EnqRepGetOldLineHook getOldLine,
                                EnqRepDestroyOldHook destroyOld, EnqRepInitNewHook initNew,
                                EnqRepLinesHook replicate, EnqRepLinesHook stateTransfer, EnqRepPrepareFn* prepare,
                                EnqRepGetEntryFn* getEntry);
// Reloads the table from the server's old table through the hooks (restore at
// start): every lock goes, the table takes the old table's id, every line of
// it comes back (one call of the get-old-line hook per line) with the
// permanence the backup file knows (a permanent lock of the file that the
// old table lacks is set from its record), the file is rewritten and the old
// table destroyed. 0; the attach hook's code (nothing changed); -1 when a
// line could not be set (the others stay).
ORV_API int EnqRepAttachOldTable();
// Calls the init-new-table hook: 0 (also without hooks), or its code
// (replication is then switched off).
ORV_API int EnqRepInitializeNewTable();

// Unloads the library and forgets the process's replication state and hooks (tests).
ORV_API void EnqRepTestReset();
