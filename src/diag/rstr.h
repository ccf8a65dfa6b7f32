// The kernel trace: a binary trace that all processes of an installation
// switch on and off together through a trace switch block (SWB) in the SCSA
// area, and the seven kinds of record (100 to 106) that its record calls
// build for a registered record writer.
//
// Gates. A record call does nothing unless the SWB's or the process's global
// switch is set (two byte tests, inline below), then the kind is switched on
// for this process or in the SWB (the latter only when the activity check
// rstrcc passes), and a record writer is registered. Until rstrascsa attaches
// a real block the process uses a static block whose switches are all off.
//
// Record writer. The writer registers a table of hooks (open, connect, write,
// keep, read back, read in place, release, check, error report, names) and
// sets its connected flag; the record calls hand their records to it by
// address. A record's texts and lists are referenced by address and stay
// valid only until the hook that receives the record returns.
//
// The record buffers, list buffers and flags are process-global and
// unguarded: the calls of one kind must not run in two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

#define RSTR_SWB_LEN 1608
#define RSTR_SWB_VERSION 78  // 'N'

// The trace switch block (shared memory in the SCSA area).
struct RstrSwitchBlock {
  uint8_t version;             // 'N' when ready, 0 while being set up
  uint8_t global;              // all kinds on in every process
  uint16_t size;               // 1608
  uint8_t created;             // 1 at creation
  uint8_t procFilter;          // process filter on
  uint8_t pad0[2];
  uint16_t procNr;             // process number the filter selects
  uint16_t pad1;
  uint8_t userFilterLen;       // units, 0 = no filter
  uint8_t pad2;
  ORV_UTF16 userFilter[12];    // blanks at creation
  uint8_t termFilterOn;        // terminal/program filter on
  uint8_t pad3;
  uint16_t termFilterLen;      // units
  uint8_t pad4[2];
  ORV_UTF16 termFilter[40];    // "0000" and blanks at creation
  uint8_t filterProgram;       // 1: the filter applies to the program, 0: terminal
  uint8_t sw100;               // switch of kind 100 (offset 125)
  uint8_t sw104;               // kind 104 (126)
  uint8_t sw105;               // kind 105 and the setlocale records (127)
  uint8_t sw101;               // kind 101 (128)
  uint8_t sw102;               // kind 102, the enqueue trace (129)
  uint8_t sw103;               // kind 103 (130)
  uint8_t sw106;               // kind 106 (131)
  ORV_UTF16 incl104[5][32];    // inclusion filters of kind 104 (call names)
  int32_t incl104Len[5];
  ORV_UTF16 excl104[5][32];    // exclusion filters of kind 104
  int32_t excl104Len[5];
  ORV_UTF16 incl100[5][30];    // inclusion filters of kind 100 (table names)
  int32_t incl100Len[5];
  ORV_UTF16 excl100[5][30];    // exclusion filters of kind 100
  int32_t excl100Len[5];
  uint8_t zero;                // 0
  uint8_t monitor;             // monitoring on
  uint8_t pad5[2];
  uint32_t watchOffset;        // SCSA offset of a watched 32-bit value
  uint32_t watchExpected;      // its expected value (123 at creation)
  uint32_t watchByteOffset;    // SCSA offset of a watched byte
  uint8_t alarmByte;           // the byte value that raises the alarm (3)
  uint8_t pad6;
  ORV_UTF16 creator[12];       // user who created the block
  uint8_t pad7[2];
  int32_t createdSec;          // creation time
  int32_t createdUsec;
  uint8_t compCount;           // number of component switches
  uint8_t comp[100];           // component switches
  uint8_t pad8[3];
};
static_assert(sizeof(RstrSwitchBlock) == RSTR_SWB_LEN, "switch block");
static_assert(offsetof(RstrSwitchBlock, procNr) == 8 && offsetof(RstrSwitchBlock, userFilter) == 14);
static_assert(offsetof(RstrSwitchBlock, termFilterOn) == 38 && offsetof(RstrSwitchBlock, termFilter) == 44);
static_assert(offsetof(RstrSwitchBlock, sw100) == 125 && offsetof(RstrSwitchBlock, sw106) == 131);
static_assert(offsetof(RstrSwitchBlock, incl104Len) == 452 && offsetof(RstrSwitchBlock, excl104) == 472);
static_assert(offsetof(RstrSwitchBlock, incl100) == 812 && offsetof(RstrSwitchBlock, excl100Len) == 1432);
static_assert(offsetof(RstrSwitchBlock, monitor) == 1453 && offsetof(RstrSwitchBlock, watchOffset) == 1456);
static_assert(offsetof(RstrSwitchBlock, alarmByte) == 1468 && offsetof(RstrSwitchBlock, creator) == 1470);
static_assert(offsetof(RstrSwitchBlock, createdSec) == 1496 && offsetof(RstrSwitchBlock, comp) == 1505);

// The block in use: the SWB in the SCSA once attached, else a static all-off
// block. Never null.
extern ORV_API RstrSwitchBlock* RstrSwb;
// The process's own switches: [0] global, [1..7] the kinds 100..106.
extern ORV_API uint8_t RstrProcSwitch[8];

// Kind numbers.
enum : int {
  RSTR_KIND_TABLE = 100,
  RSTR_KIND_LIST = 101,
  RSTR_KIND_ENQ = 102,
  RSTR_KIND_SPAN = 103,
  RSTR_KIND_CALL = 104,
  RSTR_KIND_NAME = 105,
  RSTR_KIND_OP = 106,
};

// The first of the two byte tests of every gate.
inline bool RstrAnyGlobalOn() { return (RstrSwb->global | RstrProcSwitch[0]) != 0; }

// Creates / attaches the switch block (verbose: progress lines on stderr).
ORV_API void rstrascs(int verbose);
ORV_API void rstrascsa(int verbose);
// Back to the static all-off block (tests, detach).
ORV_API void RstrUseStaticBlock(void);
// The activity check: whether this process is selected.
ORV_API bool rstrcc(void);
// The gate of a kind (100..106): global switch, then the kind's process
// switch or its SWB switch with rstrcc.
ORV_API bool RstrTraceActive(int kind);
// Switch byte 127 with the SWB's global switch and rstrcc.
ORV_API bool RstrCallTraceOn(void);
// The gate of the kind-104 wrappers: switch byte 126 and rstrcc.
ORV_API bool RstrCallGate(void);
// Component switch `index` (0..99, below the block's count), else 0.
ORV_API uint8_t RstrCompSwitch(int index);
// Sets the process's global switch (kind 0) or the switch of a kind.
ORV_API void RstrSetProcessSwitch(int kind, bool on);

// ---- record writer --------------------------------------------------------

struct RstrWriterHooks {
  const char* name;
  int (*open)(void* record, int kind);
  int (*connect)(void);
  int (*write)(void* record);
  int (*keep)(intptr_t writer, void* record, uint32_t* id);
  int (*readBack)(intptr_t writer, uint32_t id, void* buffer);
  int (*readInPlace)(intptr_t writer, uint32_t id, void** record);
  int (*release)(intptr_t writer, uint32_t id);
  int (*check)(const void* record, int zero);
  int (*errorReport)(const void* record, int length, const char* text);
  const char* (*typeName)(int kind);
  const char* (*errorText)(int code);
};
// Registers a writer (null: the empty hooks, unregistered). The writer
// handle is handed to keep, read and release.
ORV_API void RstrRegisterWriter(const RstrWriterHooks* hooks, intptr_t writer);
// Set by the writer (typically from its connect hook).
ORV_API void RstrSetWriterConnected(bool connected);

// Context hook: (text out 40 units, number out, 0, second number out) -> 0.
typedef int (*RstrContextFn)(ORV_UTF16* text, uint32_t* number, int zero, uint32_t* second);
ORV_API void RstrSetContextHook(RstrContextFn fn);
ORV_API RstrContextFn RstrGetContextHook(RstrContextFn* out);

ORV_API void RstrSetSeparatorTab(void);
ORV_API void RstrSetSeparatorAmp(void);
ORV_API ORV_UTF16 RstrGetSeparator(void);

// ---- record calls ----------------------------------------------------------

// Handles a first call leaves for its completing call.
struct RstrStateHandle {
  uint8_t state;  // 0 nothing, 2 selected, 1 kept
  uint32_t id;
};
struct RstrSpanHandle {
  uint32_t id;
  uint32_t beginSec;
  uint32_t beginUsec;
};

// The kind-102 record of one enqueue request, as the enqueue trace takes it
// from its caller. Every text is a blank-padded field of the caller's, read
// up to its last non-blank unit and at most the width named beside it.
#define RSTR_ENQ_KEY_LN 58
#define RSTR_ENQ_OBJ_LN 16
#define RSTR_ENQ_UNAME_LN 12
#define RSTR_ENQ_CLIENT_LN 3
#define RSTR_ENQ_TCODE_LN 20
#define RSTR_ENQ_NAME_LN 30
#define RSTR_ENQ_ARG_LN 150
#define RSTR_ENQ_MAX_GRANULES 40
struct RstrEnqRequest {
  ORV_UTF16 op;                 // the request's opcode letter
  ORV_UTF16 mode;               // its wait mode
  ORV_UTF16 userType;           // the user type
  const ORV_UTF16* obj;         // object name (RSTR_ENQ_OBJ_LN)
  const ORV_UTF16* uname;       // user name (RSTR_ENQ_UNAME_LN)
  const ORV_UTF16* user;        // dialog owner key, copied whole (RSTR_ENQ_KEY_LN)
  const ORV_UTF16* updateUser;  // update owner key, copied whole (RSTR_ENQ_KEY_LN)
  const ORV_UTF16* client;      // client (RSTR_ENQ_CLIENT_LN)
  const ORV_UTF16* tcode;       // transaction code (RSTR_ENQ_TCODE_LN)
  int32_t granules;             // granules listed, clamped to 0..RSTR_ENQ_MAX_GRANULES
  const ORV_UTF16* granule;     // the first granule: its lock mode unit at 0
  int32_t granuleStride;        // units from one granule to the next
  int32_t nameAt;               // units from a granule to its name (RSTR_ENQ_NAME_LN)
  int32_t argAt;                // units from a granule to its argument (RSTR_ENQ_ARG_LN)
};
// What completes the record: the request's return code and collision owner.
struct RstrEnqResult {
  int32_t rc;                   // the request's return code
  const ORV_UTF16* collUser;    // collision owner key, copied whole (RSTR_ENQ_KEY_LN)
  const ORV_UTF16* collObj;     // its object name (RSTR_ENQ_OBJ_LN)
  const ORV_UTF16* collUname;   // its user name (RSTR_ENQ_UNAME_LN)
};

ORV_API void RstrTableRecord(uint8_t b1, uint8_t b2, const ORV_UTF16* table, uint8_t b3, const ORV_UTF16* text,
                             int textLen, RstrStateHandle* h);
ORV_API void RstrTableRecordDone(uint32_t n1, uint32_t n2, const ORV_UTF16* text, int textLen, RstrStateHandle* h);
ORV_API void RstrListRecord(const ORV_UTF16* name, int32_t pairs, const ORV_UTF16* array, uint16_t number);
ORV_API void RstrEnqRecordCall(const RstrEnqRequest* req, uint32_t* id);
ORV_API void RstrEnqRecordTimedCall(const RstrEnqResult* res, uint32_t firstTime, uint32_t secondTime, uint32_t id);
ORV_API int RstrSpanBegin(uint16_t number, const ORV_UTF16* text1, const ORV_UTF16* text2, const ORV_UTF16* name8,
                          RstrSpanHandle* h);
ORV_API int RstrSpanEnd(const ORV_UTF16* text1, const ORV_UTF16* text2, const ORV_UTF16* text3, uint32_t number,
                        double v1, double v2, double v3, RstrSpanHandle* h);
ORV_API void RstrCallRecord(const ORV_UTF16* name, int nameLen, const ORV_UTF16* args, int argsLen, int phase,
                            RstrStateHandle* h);
ORV_API void RstrCallReturn(int phase, int number, const ORV_UTF16* text, int textLen, RstrStateHandle* h);
ORV_API void RstrCallRecordName(const ORV_UTF16* name, RstrStateHandle* h);
ORV_API void RstrCallRecordName8(const ORV_UTF16* name, RstrStateHandle* h);
ORV_API void RstrCallRecordArgs(const ORV_UTF16* name, int nameLen, const ORV_UTF16* args, int argsLen,
                                RstrStateHandle* h);
ORV_API void RstrCallReturnVoid(RstrStateHandle* h);
ORV_API void RstrCallReturnNumber(int number, RstrStateHandle* h);
ORV_API void RstrCallReturnText(int number, const ORV_UTF16* text, int textLen, RstrStateHandle* h);
ORV_API void RstrNameRecord(const ORV_UTF16* name, uint32_t number, const void* data, int byteLen);
ORV_API void RstrNameRecordU(const ORV_UTF16* name, uint32_t number, const ORV_UTF16* data, int unitLen);
ORV_API void RstrOpRecord(const void* block60, uint32_t n1, ORV_UTF16 op, int32_t n2, uint32_t n3,
                          const ORV_UTF16* data, int dataLen, uint32_t* id);
ORV_API void RstrOpRecordDone(uint64_t count, uint32_t number, uint32_t id);

// The pending list of kind-103 records another component may hand over
// (never set in this system): a count at byte 1488, records from byte 1496.
extern ORV_API uint8_t** RstrPendingList;

// The enqueue records around each enqueue request: the request before it runs
// (*id receives the record id), then its result with the remote and total
// times. Callers test RstrAnyGlobalOn() first, so that the records cost two
// byte tests while the kernel trace is off.

// ---- time texts --------------------------------------------------------------

struct RstrTime {
  int32_t sec;
  int32_t usec;
};
// width 0: "%2d:%02d:%02d.%06d"; else fitted into |width| units (negative
// above 19 with the date). out holds |width| + 1 units (27 for width 0).
ORV_API ORV_UTF16* RstrTimeText(RstrTime t, ORV_UTF16* out, int width);
ORV_API ORV_UTF16* RstrIntervalText(RstrTime t, ORV_UTF16* out, int width);
ORV_API RstrTime RstrTimeAdd(RstrTime a, RstrTime b);
ORV_API RstrTime RstrTimeSub(RstrTime a, RstrTime b);
ORV_API RstrTime RstrTimeSubClamped(RstrTime a, RstrTime b);
ORV_API RstrTime RstrTimeHalve(RstrTime a);
ORV_API RstrTime RstrTimePlusDay(RstrTime a);
ORV_API RstrTime RstrTimeMinusDay(RstrTime a);

// ---- binary file ---------------------------------------------------------------

// The file name from rstr/file into out (UTF-8); *numbered when a "+" was
// replaced by "0".
ORV_API const char* RstrFileName(char* out, size_t size, bool* numbered);
// Appends a record of `len` bytes of type `type` to the binary file.
ORV_API int RstrFileWrite(uint8_t type, const void* record, int32_t len);
// The same with up to four byte ranges joined.
ORV_API int RstrFileWriteParts(uint8_t type, const void* const* parts, const int32_t* lens, int n);
// Closes the binary file and forgets the writer's state (tests).
ORV_API void RstrResetForTest(void);
