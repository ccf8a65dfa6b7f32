// The lock table segment: the administration header, the three record tables
// (arguments, owners, entries), the top-list areas and the FI index area, all
// inside one shared-memory segment that every process of the system maps at
// its own address. Nothing inside is a pointer: records refer to each other by
// 32-bit slot numbers (slot 0 is the anchor, 0 means none) and the header
// holds every area as a byte offset from the start of the table space.
//
// The sizing rule (EnqComputeSizing) divides a configured size among the areas;
// it is pure computation and does not touch the segment.
#pragma once

#include <cstdint>

#include "enqdef/request.h"
#include "text/orvtypes.h"

// Fixed sizes of the layout.
enum : uint32_t {
  ENQ_ADM_SIZE = 23760,        // EnqAdmin header, start of the table space
  ENQ_ARG_IDX_SIZE = 384,      // reserved per argument slot (and its stride)
  ENQ_USER_IDX_SIZE = 224,     // reserved per owner slot
  ENQ_USER_REC_STRIDE = 220,   // stride of the owner records
  ENQ_ENTRY_SIZE = 120,        // reserved per entry slot
  ENQ_ENTRY_STRIDE = 116,      // stride of the entries
  ENQ_TOP_USER_SIZE = 328,     // one top-user record
  ENQ_TOP_ARG_SIZE = 408,      // one top-argument record
  ENQ_LOCK_SPACE = 728,        // 384 + 224 + 120: the space of one lock
  ENQ_SIZING_FIXED = 31952,    // 23760 + 8192 of the sizing's total
  ENQ_MIN_TABLE_SIZE = 512000, // smallest configured size accepted
  ENQ_ARGKEY_LN = 180,         // name + argument: the Arg index key in units
  // The header's format. 2: the backup file's take-over word holds more than
  // the end of a backup tool's hold, which a process of format 1 would read
  // as that end alone; each refuses the other's running table.
  ENQ_FORMAT = 2,
};

// The wildcard unit of the index keys and their pad unit.
#define ENQ_WILDCARD_UNIT ((ORV_UTF16)0xFFFF)
#define ENQ_PAD_UNIT ((ORV_UTF16)0x0020)

// One lock argument (384 bytes). Name and Arg together are the 180-unit key
// of the Arg index; wildcard positions of the argument are stored as 0xFFFF.
struct EnqArgRec {
  ORV_UTF16 Name[ENQ_NAME_LN];  // lock (table) name, blank padded
  ORV_UTF16 Arg[ENQ_ARG_LN];    // argument, blank padded
  uint32_t Head;                // first entry of this argument's chain
  uint32_t NextFree;            // next slot on the free list
  uint32_t PrevUsed;            // previous slot on the used list
  uint32_t NextUsed;            // next slot on the used list
  uint32_t IdxLeaf;             // the record's leaf in the Arg index
  uint32_t Cnt;                 // entries of the chain when the hit lists were last built
};
static_assert(sizeof(EnqArgRec) == 384);
static_assert(offsetof(EnqArgRec, Arg) == 60);
static_assert(offsetof(EnqArgRec, Head) == 360);
static_assert(offsetof(EnqArgRec, IdxLeaf) == 376);

// One owner (220 bytes used of the 224 reserved per slot). The first 192 bytes
// are the owner's content, copied by replication and listings.
struct EnqUserRec {
  ORV_UTF16 Owner[ENQ_KEY_LN];    // owner key: the Owner index key
  ORV_UTF16 Client[4];            // client, 3 units and a zero
  ORV_UTF16 Uname[ENQ_UNAME_LN];  // user name
  uint8_t Reserved1[4];
  ORV_UTF16 Tcode[ENQ_TCODE_LN];  // transaction code
  uint32_t Head;                  // first entry of this owner's chain
  uint32_t NextFree;              // next slot on the free list
  uint32_t PrevUsed;              // previous slot on the used list
  uint32_t NextUsed;              // next slot on the used list
  uint32_t IdxLeaf;               // the record's leaf in the Owner index
  uint32_t Perm;                  // 1 once this update owner was made permanent
  uint32_t Cnt;                   // entries of the chain when the hit lists were last built
};
static_assert(sizeof(EnqUserRec) == ENQ_USER_REC_STRIDE);
static_assert(offsetof(EnqUserRec, Client) == 116);
static_assert(offsetof(EnqUserRec, Uname) == 124);
static_assert(offsetof(EnqUserRec, Tcode) == 152);
static_assert(offsetof(EnqUserRec, Head) == 192);
static_assert(offsetof(EnqUserRec, IdxLeaf) == 208);
static_assert(offsetof(EnqUserRec, Perm) == 212);

// One granted lock (116 bytes, 29 words).
struct EnqEntry {
  uint32_t UserIdx;     // owner record (dialog owner), 0 if none
  uint32_t NextUser;    // next entry of the same owner
  uint32_t PrevUser;    // previous entry of the owner (0 in the head entry)
  uint32_t UsVBIdx;     // update-owner record, 0 if none
  uint32_t NextUsVB;    // next entry of the same update owner
  uint32_t PrevUsVB;    // previous entry of the update owner
  uint32_t ArgIdx;      // argument record
  uint32_t NextArg;     // next entry of the same argument
  uint32_t PrevArg;     // previous entry of the argument
  uint32_t NextFree;    // next slot on the free list
  uint32_t PrevUsed;    // previous slot on the used list
  uint32_t NextUsed;    // next slot on the used list
  ORV_UTF16 Mode;       // lock mode
  ORV_UTF16 Obj[ENQ_OBJ_LN];  // object name
  uint8_t Reserved1[2];
  uint32_t Use;         // use count of the owner
  uint32_t UseVB;       // use count of the update owner
  uint32_t BackupRec;   // the entry's record in the backup file, 0 if none
  ORV_UTF16 BackupType; // 'B' written to the backup file, 'N' backup disabled
  uint8_t Reserved2[2];
  uint32_t RepWord;     // word handed to replication with the entry's line
  uint32_t Stamp[3];    // stamp of the entry's last change
};
static_assert(sizeof(EnqEntry) == ENQ_ENTRY_STRIDE);
static_assert(offsetof(EnqEntry, Mode) == 48);
static_assert(offsetof(EnqEntry, Obj) == 50);
static_assert(offsetof(EnqEntry, Use) == 84);
static_assert(offsetof(EnqEntry, BackupRec) == 92);
static_assert(offsetof(EnqEntry, BackupType) == 96);
static_assert(offsetof(EnqEntry, Stamp) == 104);

// The administration header (23760 bytes, host byte order). Areas that belong
// to the administration (log, backup, replication, top-list history) are kept
// as reserved bytes of their fixed size.
struct EnqAdmin {
  uint32_t TableSize;         // 0 while the creator initialises, then the segment size
  uint32_t Format;            // ENQ_FORMAT, checked by every attacher
  uint32_t AdmSize;           // 23760, checked by every attacher
  ORV_UTF16 Release[6];       // "700", zero terminated
  ORV_UTF16 VersionDate[20];  // "2001/06/02", zero terminated
  uint8_t Replicated;         // 1 when created by the enqueue server
  uint8_t Pad1[3];
  ::EnqId TabEnqId;           // the table's EnqId (creation time, random number)
  ::ReqOrd TabReqOrd;         // the table's request order (seconds, number)
  uint32_t EnqInitialStamp[3];  // stamp at initialisation
  uint32_t EnqStamp[3];       // current stamp
  uint8_t BackupDisabled;     // 1 when enque/backup_disabled is set
  uint8_t OwnerIdxReady;      // 1 once the Owner index is open
  uint8_t ArgIdxReady;        // 1 once the Arg index is open
  uint8_t Pad2;
  uint32_t NoSemaphore;       // not 0: operations run without the semaphore
  uint32_t ChangeCount;       // advanced by every change attempt
  uint8_t Logging;            // 1 when enque/logging is set
  uint8_t Pad3[3];
  // Enqueue log state, switched by the administrative operations.
  uint32_t LogMode;           // 0 off, 1 every request, 2 requests of LogUname only
  ORV_UTF16 LogUname[ENQ_UNAME_LN + 1];  // user name of log mode 2, blank padded + NUL
  uint8_t Pad4[6];
  int64_t LogTruncTime;       // seconds since 1970 of the last log truncation
  uint8_t AdmState1[1336 - 168];  // backup and replication state (first 256 bytes: EnqBackupShared)
  uint32_t RepLogLevel;       // enque/log_replication
  uint32_t RepSortMin;        // enque/min_sort_for_replication
  uint32_t AdmState2;         // administration state
  // Statistics: request counters (every increment is a counted event).
  uint32_t CntEnq;            // Enqueue Requests
  uint32_t CntEnqFail;        // Rejects
  uint32_t CntEnqFailOwn;     // RejectsOwn
  uint32_t CntDelOpt;         // DeleteForeignOpt
  uint32_t CntConvOpt;        // ConvertOptToExcl
  uint32_t CntEnqError;       // Enqueue Errors
  uint32_t CntDeq;            // Dequeue Requests
  uint32_t CntDeqError;       // Dequeue Errors
  uint32_t CntDeqAll;         // DequeueAll Requests
  uint32_t CntClnUp;          // CleanUp Requests
  uint32_t CntPerm;           // Backup Requests (owners made permanent)
  uint32_t CntVBDone;         // update-queue owners finished (free-list code)
  uint32_t CntInfo;           // Reporting Requests
  uint32_t CntInfoRec;        // Selected Records
  uint32_t CntComp;           // Compress Requests
  uint32_t CntVefy;           // Verify Requests
  uint32_t CntWrite;          // Writes to File
  uint32_t CntBckWr;          // Writes to the backup file
  uint32_t CntBckRd;          // kept by the backup-file reader
  uint32_t CntStamp;          // Get Stamp
  uint32_t PerfValue;         // performance tables of the administration
  uint32_t T_Lock_Sum;        // total lock time: microseconds below 10^9
  uint32_t T_Lock_Sum_1000s;  //   and the count of 10^9 microseconds
  uint32_t StateValue1;       // carried by the state transfer
  uint32_t T_WaitLock_Sum;    // total lock wait time, same form
  uint32_t T_WaitLock_Sum_1000s;
  uint32_t StateValue2;       // carried by the state transfer
  uint32_t T_Total_Sum;       // total server time, same form
  uint32_t T_Total_Sum_1000s;
  uint32_t PeakUser;          // owners peak
  uint32_t PeakUsVB;          // update queue peak
  uint32_t PeakArg;           // arguments peak
  uint32_t PeakEntry;         // entries peak
  uint32_t ActUser;           // owners in use
  uint32_t ActUsVB;           // update queue in use
  uint32_t ActArg;            // arguments in use
  uint32_t ActEntry;          // entries in use
  uint32_t LogTimeSec;        // second of the last log-file time text
  uint32_t BckTakeOver;       // the decisions of the backup file's take-over after a start refused
                              // for another table's hold (admin/enqbackup.h ENQ_BCK_TO_*): the hold
                              // ended (bit 0), the old replica still to be decided (bit 1), and the
                              // generation of the replica in force (bits 16-31; 0 none yet);
                              // journaled, so a take-over taken back or cut short leaves them
  uint32_t LogTimeSeq;        // line number within that second (bits 0-16) below
                              // the second's low 15 bits, one atomic word
  // Layout of the table space.
  uint32_t AdmSize2;          // 23760 again: start of the table space
  uint32_t ArgIdxOfs;         // 0
  uint32_t ArgIdxSize;        // 384
  uint32_t ArgNextFree;       // head of the argument free list
  uint32_t ArgFirstUsed;      // head of the argument used list
  uint32_t MaxArgs;
  uint32_t UserIdxOfs;
  uint32_t UserIdxSize;       // 224
  uint32_t UserNextFree;
  uint32_t UserFirstUsed;
  uint32_t MaxUsers;
  uint32_t EntryOfs;
  uint32_t EntrySize;         // 120
  uint32_t EntryNextFree;
  uint32_t EntryFirstUsed;
  uint32_t MaxEntries;
  uint32_t TopUserOfs;
  uint32_t TopUserRowSize;    // 328
  uint32_t MaxTopUsers;      // top-user count
  uint32_t TopArgOfs;
  uint32_t TopArgRowSize;     // 408
  uint32_t MaxTopArgs;       // top-argument count
  uint32_t BckFileState;      // the backup file's state for the whole table (admin/enqbackup.h
                              // ENQ_BCK_FS_*): the start could not read the file (bit 0), and the
                              // last change under the table that a rewrite from the table answered
                              // (bits 16-31); journaled, so a rewrite taken back or cut short is due again
  uint32_t HashOfs;           // 0 when there is no FI area
  uint32_t HashSize;          // bytes of the FI area
  uint8_t TopHist[23712 - 1608];  // top-list history of the administration
  uint8_t RepState1[12];      // replication state
  uint32_t TransactionOpen;   // 1 while an operation changes the table
  uint8_t RepState2[8];       // replication state
  uint32_t JournalOfs;        // segment offset of the operation journal, 0 without one
  uint32_t JournalSize;       // bytes of the journal
  uint8_t Unused3[16];
};
static_assert(sizeof(EnqAdmin) == ENQ_ADM_SIZE);
static_assert(offsetof(EnqAdmin, Release) == 12);
static_assert(offsetof(EnqAdmin, VersionDate) == 24);
static_assert(offsetof(EnqAdmin, Replicated) == 64);
static_assert(offsetof(EnqAdmin, TabEnqId) == 68);
static_assert(offsetof(EnqAdmin, EnqInitialStamp) == 84);
static_assert(offsetof(EnqAdmin, EnqStamp) == 96);
static_assert(offsetof(EnqAdmin, BackupDisabled) == 108);
static_assert(offsetof(EnqAdmin, NoSemaphore) == 112);
static_assert(offsetof(EnqAdmin, ChangeCount) == 116);
static_assert(offsetof(EnqAdmin, Logging) == 120);
static_assert(offsetof(EnqAdmin, LogMode) == 124);
static_assert(offsetof(EnqAdmin, LogUname) == 128);
static_assert(offsetof(EnqAdmin, LogTruncTime) == 160);
static_assert(offsetof(EnqAdmin, RepLogLevel) == 1336);
static_assert(offsetof(EnqAdmin, CntEnq) == 1348);
static_assert(offsetof(EnqAdmin, CntVBDone) == 1392);
static_assert(offsetof(EnqAdmin, CntBckWr) == 1416);
static_assert(offsetof(EnqAdmin, CntStamp) == 1424);
static_assert(offsetof(EnqAdmin, T_Lock_Sum) == 1432);
static_assert(offsetof(EnqAdmin, T_WaitLock_Sum) == 1444);
static_assert(offsetof(EnqAdmin, T_Total_Sum) == 1456);
static_assert(offsetof(EnqAdmin, PeakUser) == 1464);
static_assert(offsetof(EnqAdmin, ActUser) == 1480);
static_assert(offsetof(EnqAdmin, ActEntry) == 1492);
static_assert(offsetof(EnqAdmin, LogTimeSeq) == 1504);
static_assert(offsetof(EnqAdmin, AdmSize2) == 1508);
static_assert(offsetof(EnqAdmin, ArgNextFree) == 1520);
static_assert(offsetof(EnqAdmin, MaxArgs) == 1528);
static_assert(offsetof(EnqAdmin, UserIdxOfs) == 1532);
static_assert(offsetof(EnqAdmin, MaxUsers) == 1548);
static_assert(offsetof(EnqAdmin, EntryOfs) == 1552);
static_assert(offsetof(EnqAdmin, MaxEntries) == 1568);
static_assert(offsetof(EnqAdmin, TopUserOfs) == 1572);
static_assert(offsetof(EnqAdmin, MaxTopArgs) == 1592);
static_assert(offsetof(EnqAdmin, HashOfs) == 1600);
static_assert(offsetof(EnqAdmin, HashSize) == 1604);
static_assert(offsetof(EnqAdmin, TopHist) == 1608);
static_assert(offsetof(EnqAdmin, TransactionOpen) == 23724);
static_assert(offsetof(EnqAdmin, JournalOfs) == 23736);

// Result of the sizing rule for one configured size.
struct EnqSizing {
  int32_t TableSize;     // the configured size S in bytes
  int32_t TopLen;        // top-list length T
  int32_t MaxEntries;    // = MaxUsers = MaxArgs
  int32_t MaxUsers;
  int32_t MaxArgs;
  int32_t HashSize;      // bytes of the FI area
  int32_t Total;         // space the layout needs
  int32_t Tries;         // tries of the loop (at most 100)
  bool Accepted;         // the loop accepted within its tries
};

// Offsets of the areas relative to the start of the table space.
struct EnqAreaOffsets {
  uint32_t ArgIdxOfs, UserIdxOfs, EntryOfs, TopUserOfs, TopArgOfs, HashOfs;
  uint32_t End;          // end of the last area
};

// Size of the FI area for the table's two indexes: FiSize(2, keys, 180, 2)
// rounded up to a multiple of 8.
ORV_API int32_t EnqFiAreaSize(int32_t maxEntries);

// Divides the configured size S (bytes) among the areas for top-list length T.
// Returns 0 with the counts in *out; 8 when S is too small for one record or
// the layout does not fit (the refusal texts are the caller's).
ORV_API int EnqComputeSizing(int32_t tableSize, int32_t topLen, EnqSizing* out);

// Area offsets of a sizing (pure layout rule).
ORV_API void EnqComputeOffsets(const EnqSizing& s, EnqAreaOffsets* out);
