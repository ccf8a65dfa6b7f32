// Statistics, verification, hit lists and the readouts built on them.
//
//   statistics.cpp  the statistics report "ENQSTAT" (prepared from a copy of
//                   the header's figures, written outside the table
//                   semaphore), its reset, the phase-time copy, fill levels,
//                   the two performance table lines
//   tabverify.cpp   the verification of every table slot and the two listings
//   toplist.cpp     hit lists of the owners and arguments with the most
//                   entries, the overflow history and its file "ENQHISOVR"
//   readouts.cpp    special information of listings ("#01_001" to "#01_003"),
//                   the entry line formatter, screen clearing and the
//                   performance rings of the displays
//
// The hit lists and the history live in the table segment: the rows in the
// top-user and top-argument areas, the history in the header's history area.
// Process-local state (report threshold and file name, candidate lists, line
// counters) serves one table operation at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "enqdef/request.h"
#include "locktab/layout.h"
#include "text/orvtypes.h"

// ---- records in the table segment ----------------------------------------------------

// One row of the owner hit list (the top-user area, TopUserRowSize bytes).
struct EnqTopUserRow {
  ORV_UTF16 Owner1[ENQ_KEY_LN];       // owner key (every row)
  ORV_UTF16 Owner2[ENQ_KEY_LN];       // owner key of an update owner, else zero
  ORV_UTF16 Scope;                    // '1' owner, '2' update owner
  ORV_UTF16 Client[ENQ_CLIENT_LN];    // client of the owner record, not terminated
  ORV_UTF16 Uname[ENQ_UNAME_LN];      // user name
  ORV_UTF16 Tcode[ENQ_TCODE_LN];      // transaction code
  int32_t CntUser;                    // entries held as owner
  int32_t CntUsVB;                    // entries held as update owner
  int64_t Time;                       // when the row was built (seconds since 1970)
  uint8_t Reserved[8];
};
static_assert(sizeof(EnqTopUserRow) == ENQ_TOP_USER_SIZE);
static_assert(offsetof(EnqTopUserRow, Scope) == 232);
static_assert(offsetof(EnqTopUserRow, CntUser) == 304);
static_assert(offsetof(EnqTopUserRow, Time) == 312);

// One row of the argument hit list (the top-argument area, TopArgRowSize bytes).
struct EnqTopArgRow {
  ORV_UTF16 Name[ENQ_NAME_LN];  // lock name of the argument record
  ORV_UTF16 Arg[ENQ_ARG_LN];    // argument
  ORV_UTF16 Obj[ENQ_OBJ_LN];    // object name of the chain's first entry
  int32_t Cnt;                  // entries of the argument
  uint8_t Reserved[4];
  int64_t Time;                 // when the row was built
};
static_assert(sizeof(EnqTopArgRow) == ENQ_TOP_ARG_SIZE);
static_assert(offsetof(EnqTopArgRow, Obj) == 360);
static_assert(offsetof(EnqTopArgRow, Cnt) == 392);
static_assert(offsetof(EnqTopArgRow, Time) == 400);

enum : int32_t {
  ENQ_TOPHIST_SLOTS = 10,  // overflow history ring
  ENQ_TOPHIST_ROWS = 3,    // rows of each list kept per slot
  ENQ_TOPLIST_MAX = 100,   // longest hit list
};

// One overflow in the history: the first three rows of each hit list.
struct EnqTopHistSlot {
  EnqTopUserRow User[ENQ_TOPHIST_ROWS];
  EnqTopArgRow Arg[ENQ_TOPHIST_ROWS];
};

// The history area of the header (EnqAdmin::TopHist).
struct EnqTopHistArea {
  int64_t TopHistLast;      // time of the last overflow seen (seconds)
  int64_t TopHistInterval;  // quiet period in seconds (60 once set)
  int32_t TopHistSlot;      // slot the next recorded overflow writes, 0..9
  int32_t Reserved;
  EnqTopHistSlot Slot[ENQ_TOPHIST_SLOTS];
};
static_assert(sizeof(EnqTopHistArea) <= sizeof(EnqAdmin::TopHist));
static_assert(offsetof(EnqTopHistArea, Slot) == 24);

// The history area of an attached header.
inline EnqTopHistArea* EnqTopHistOf(EnqAdmin* a) { return reinterpret_cast<EnqTopHistArea*>(a->TopHist); }
// Row i of the hit lists of the attached table.
EnqTopUserRow* EnqTopUserRowAt(int32_t i);
EnqTopArgRow* EnqTopArgRowAt(int32_t i);

// One candidate of a hit list (process memory).
struct EnqTopCand {
  int32_t Idx;    // owner or argument slot
  int32_t Cnt;    // entries of its chain
  int32_t Scope;  // 1 owner, 2 update owner, 0 argument
};

// ---- statistics --------------------------------------------------------------------------

// The time text "%H:%M:%S" and the date text "%Y/%m/%d" of the last report
// (the performance tables print the time text as their time column).
ORV_API extern ORV_UTF16 EnqStatTimeText[80];
ORV_API extern ORV_UTF16 EnqStatDateText[80];

// Writes a report that was prepared while the table semaphore was held. The
// frame calls it after releasing the semaphore; nothing happens when no
// report waits.
ORV_API void EnqStatisticsAfterFrame();
// Forgets the cached statistics file name and a waiting report (tests).
ORV_API void EnqStatisticsForget();

// What the performance display leaves for the two table printers before each
// line: the interval in seconds and the increases of the sampled counters.
struct EnqPerfSample {
  int32_t Interval;
  int32_t CntEnq, CntEnqFail, CntDeq, CntDeqAll, CntPerm, CntVBDone, CntBckWr, CntInfo, CntInfoRec;
};
ORV_API extern EnqPerfSample EnqPerfDiff;

// One line of the absolute performance table (header every 60 lines).
ORV_API void EnqPrintPerfAbsolute(FILE* stream);
// One line of the per-minute table; null writes to standard output, nothing
// without a table.
ORV_API void EnqPrintPerfPerMinute(FILE* stream);
// The line counters and saved lock-time sums of both tables back to 0 (tests).
ORV_API void EnqPerfTablesReset();

// ---- verification and listings ----------------------------------------------------------

// Lists entries, argument chains and owner chains to the trace (level 2): 0, or 8.
ORV_API int EnqList();
// Walks the free lists chosen by flags (1 together with 4 owners, 8 arguments,
// 16 entries) to standard output: 0, or 8.
ORV_API int EnqListLinks(int flags);

// ---- hit lists -------------------------------------------------------------------------------

// Inserts a candidate into a list of n rows kept in falling order of count;
// *threshold becomes at least the count of the last row.
ORV_API void EnqTopListInsert(EnqTopCand* list, int32_t n, int32_t* threshold, int32_t idx, int32_t cnt,
                              int32_t scope);
// Rebuilds both hit lists from the owner and argument chains (caller holds
// the table semaphore): 0, or 8 when the table cannot be installed.
ORV_API int EnqBuildTopUsers();
// Clears the ten history slots in a table frame of its own: 0; 8 without a
// table or when the semaphore fails.
ORV_API int EnqCleanTopHist();

// ---- readouts ------------------------------------------------------------------------------

// Special information requests: the four fields begin with "#01"; "#01_001"
// delivers the top list through the line callback, "#01_002" the history
// report, "#01_003" clears the top history. Their result; 8 for another code.
ORV_API int SpecialInfo(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
                        const ORV_UTF16* uname);
// The special-information answers (run in a table frame of their own): 0, or 8.
ORV_API int SpecialInfoTop(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
                           const ORV_UTF16* uname);
ORV_API int SpecialInfoHist(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
                            const ORV_UTF16* uname);
// One hit-list row as a listing row: the result of EnqSendEntry.
ORV_API int TopUserSendEntry(const EnqTopUserRow* row);
ORV_API int TopArgSendEntry(const EnqTopArgRow* row);

// Writes the clear-screen sequence of TERM ("xterm", "hpterm") to standard output.
ORV_API void EnqGetTermType();
// Forgets the TERM choice (tests).
ORV_API void EnqTermTypeForget();

// Formats entry e into buf (at least 512 units): layout 1 or 2, header line
// instead with header set. 0 when a line was formatted, 1 when skipped.
ORV_API int EnqPrintEntries(ORV_UTF16* buf, int32_t e, int layout, int backedUpOnly, int header, int showFree);

// The moving sums of one observed counter.
struct EnqPerfHist {
  int32_t Pos;      // slot the next value goes to (the ring runs backwards)
  int32_t Filled;   // slots written, at most slots - 1
  int32_t* Slots;   // 900 / interval increases (at least 1)
  int32_t Last;     // counter value of the previous sample
  int32_t LastDiff; // increase in the last interval
  int32_t Sum10, Sum60, Sum300, Sum900;
};
// The sampling interval in seconds of the performance display.
ORV_API extern int32_t EnqPerfInterval;
ORV_API void EnqPerfSlotInit(EnqPerfHist* h);
ORV_API void EnqPerfSlotReset(EnqPerfHist* h);
ORV_API void EnqPerfSlotAdd(EnqPerfHist* h, int32_t value);
ORV_API void EnqPerfPrintRates(EnqPerfHist* h, const ORV_UTF16* label, int32_t value, FILE* stream);
// The fill table line (header every 60 lines); null: standard output.
ORV_API void EnqPrintFillTable(FILE* stream);
// The fill table's line count back to 0 (tests).
ORV_API void EnqFillTableForget();
// One bar of a calibrated bar graph.
ORV_API void EnqPrintCalibBar(int32_t increase, int32_t minScale, FILE* stream, int32_t* scale, int32_t* lineCounter,
                              const ORV_UTF16* title);
// Share of the interval the table was locked, from the lock-time sums
// (microseconds below 10^9, 1000-second units); the current sums replace
// *prevUs and *prev1000s.
ORV_API int32_t EnqLockTimePercent(uint32_t us, uint32_t s1000, uint32_t* prevUs, uint32_t* prev1000s,
                                   int32_t interval);
// Error line of a failed remote read of the entries: 8.
ORV_API int EnqReadEntriesFailed();
