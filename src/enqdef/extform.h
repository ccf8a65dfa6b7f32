// The external request form: the request record and the statistics record in
// a byte-order-neutral layout (big-endian integers, big-endian UTF-16 text, a
// fixed part of 616 bytes, one 368-byte block per granule, an optional
// statistics block) that clients and servers exchange; its writers and
// readers, the process's communication buffer, the server side that executes
// a request given in this form on the local table (EnqueRequest2), and the
// dispatcher's road through the form for the locations that send requests out
// (REMOTEHA, REMOTESA, SHORTCUT_FOR_TEST).
//
// Every reader checks a received form against the length it was given before
// it reads anything (EnqCheckExternal): a bad form answers 4
// (ENQ_INVALID_REQUEST) and leaves the records untouched. Every writer checks
// against the buffer size passed to it; nothing keeps a size between calls.
//
// Not re-entrant: the request record, the statistics record and the
// communication buffer are process globals.
#pragma once
#include <cstddef>
#include <cstdint>

#include "enqdef/request.h"
#include "text/orvtypes.h"

// ---- constants of the form ------------------------------------------------------
#define ENQ_EXT_VERSION 1              // format version, bytes 0-3
#define ENQ_EXT_FORMAT_ID 15540        // format identifier, bytes 4-7
#define ENQ_EXT_ENVELOPE_VERSION 65536 // version word of a 20-byte envelope in front
#define ENQ_EXT_ENVELOPE_LN 20         // bytes of the envelope
#define ENQ_EXT_FIXED_LN 616           // bytes of the fixed part; offset of granule 0
#define ENQ_EXT_GRANULE_LN 368         // bytes of one granule block
#define ENQ_EXT_STAT_LN 202            // bytes of the statistics block
#define ENQ_EXT_STAT_SLOTS 50          // 32-bit slots of the statistics block
#define ENQ_EXT_STAT_SLOTS_ALWAYS 20   // slots 0-19 travel with every request
#define ENQ_EXT_ERROR_LN 1032          // error record of an enveloped answer (after the envelope)

// ---- the fixed part (every field a byte array: no padding, no alignment) --------
struct EnqExternalRequest {
  uint8_t Version[4];       // format version: 1
  uint8_t FormatId[4];      // format identifier: 15540
  uint8_t Unused8[22];      // not written
  uint8_t ServerWord[4];    // copied into the server's error record; not written by To_External
  uint8_t Size[4];          // total size of the form in bytes
  uint8_t ReturnCode[2];    // ReturnCode, low 16 bits (read back sign-extended)
  uint8_t OpCode[2];        // one text unit
  uint8_t Operand[4];       // the caller's operand
  uint8_t OpMode[2];        // '1' wait for the answer, '0' do not
  uint8_t GraOffset[2];     // offset of the first granule: 616
  uint8_t GraCount1[2];     // number of granules (first copy; readers take the second)
  uint8_t GraCount[2];      // number of granules (read back sign-extended)
  uint8_t StatOffset[2];    // offset of the statistics block; 0 = no block
  uint8_t WildcardChar[2];  // one text unit
  uint8_t EnqId[8];         // EnqTabCreaTime, RandomNumber
  uint8_t ReqOrd[8];        // TimeInSecs, ReqNumberThisSec
  uint8_t Stamp[12];        // three words in the record's order
  uint8_t User[116];        // 58 units
  uint8_t Unused202[2];
  uint8_t UsVB[116];        // 58 units
  uint8_t Unused320[2];
  uint8_t UsTp[2];          // 1 unit
  uint8_t Unused324[2];
  uint8_t CollUser[116];    // 58 units
  uint8_t Unused442[2];
  uint8_t Client[6];        // 3 units
  uint8_t Unused450[2];
  uint8_t Uname[24];        // 12 units
  uint8_t Unused476[2];
  uint8_t CollUname[24];    // 12 units
  uint8_t Unused502[2];
  uint8_t Tcode[40];        // 20 units
  uint8_t Unused544[2];
  uint8_t Obj[32];          // 16 units
  uint8_t Unused578[2];
  uint8_t CollObj[32];      // 16 units
  uint8_t Unused612[2];
  uint8_t OwnCollisions[2]; // low 16 bits (read back sign-extended)
};
static_assert(sizeof(EnqExternalRequest) == ENQ_EXT_FIXED_LN);
static_assert(offsetof(EnqExternalRequest, ServerWord) == 30);
static_assert(offsetof(EnqExternalRequest, Size) == 34);
static_assert(offsetof(EnqExternalRequest, ReturnCode) == 38);
static_assert(offsetof(EnqExternalRequest, OpMode) == 46);
static_assert(offsetof(EnqExternalRequest, GraOffset) == 48);
static_assert(offsetof(EnqExternalRequest, StatOffset) == 54);
static_assert(offsetof(EnqExternalRequest, EnqId) == 58);
static_assert(offsetof(EnqExternalRequest, Stamp) == 74);
static_assert(offsetof(EnqExternalRequest, User) == 86);
static_assert(offsetof(EnqExternalRequest, UsVB) == 204);
static_assert(offsetof(EnqExternalRequest, UsTp) == 322);
static_assert(offsetof(EnqExternalRequest, CollUser) == 326);
static_assert(offsetof(EnqExternalRequest, Client) == 444);
static_assert(offsetof(EnqExternalRequest, Uname) == 452);
static_assert(offsetof(EnqExternalRequest, CollUname) == 478);
static_assert(offsetof(EnqExternalRequest, Tcode) == 504);
static_assert(offsetof(EnqExternalRequest, Obj) == 546);
static_assert(offsetof(EnqExternalRequest, CollObj) == 580);
static_assert(offsetof(EnqExternalRequest, OwnCollisions) == 614);

// One granule: granule i starts at 616 + 368 * i.
struct EnqExternalGranule {
  uint8_t Mode[2];      // 1 unit
  uint8_t Unused2[2];
  uint8_t Name[60];     // 30 units
  uint8_t Unused64[2];
  uint8_t Arg[300];     // 150 units
  uint8_t Unused366[2];
};
static_assert(sizeof(EnqExternalGranule) == ENQ_EXT_GRANULE_LN);
static_assert(offsetof(EnqExternalGranule, Name) == 4 && offsetof(EnqExternalGranule, Arg) == 66);

// The statistics block at the offset in StatOffset.
struct EnqExternalStatistics {
  uint8_t Unused0[2];
  uint8_t Slot[ENQ_EXT_STAT_SLOTS][4];  // slots 0-19 always, 20-49 only for OPCODE_STATISTICS
};
static_assert(sizeof(EnqExternalStatistics) == ENQ_EXT_STAT_LN);

// ---- the statistics record (process global, host order) --------------------------
// The per-request times and record counts (times in ticks of the time-measurement
// clock), the table's operation counters, its sizes (limit, peak, current) and
// its time sums (a part below 10^9 µs and a count of 1000 s). The three Unnamed
// words are added to by the dispatcher and travel nowhere.
struct EnqGlobalStatistics {
  uint32_t FetchOp, FetchRec, InsertRec, UpdateRec, DeleteRec;
  uint32_t T_Remote, T_Server_Call;  // the client's own times; never travel
  uint32_t T_Request, T_Enque;
  uint32_t Unnamed1;                 // time of the administrative operations
  uint32_t T_Deque, T_DequeAll, T_EnqueInfo;
  uint32_t Unnamed2;                 // time of the permanent-owner operations
  uint32_t T_Convert, T_Check, T_CheckScan, T_Set, T_Remove, T_Backup;
  uint32_t Unnamed3;
  uint32_t T_Insert;
  uint32_t CntEnq, CntEnqFail, CntEnqError, CntDeq, CntDeqError, CntDeqAll, CntClnUp, CntPerm,
      CntInfo, CntComp, CntVefy, CntWrite, CntBckWr;
  uint32_t MaxUsers, PeakUser, ActUser, MaxArgs, PeakArg, ActArg, MaxEntries, PeakEntry, ActEntry,
      PeakUsVB, ActUsVB;
  uint32_t T_Lock_Sum, T_Lock_Sum_1000s, T_WaitLock_Sum, T_WaitLock_Sum_1000s, T_Total_Sum,
      T_Total_Sum_1000s;
};
static_assert(sizeof(EnqGlobalStatistics) == 52 * 4);
static_assert(offsetof(EnqGlobalStatistics, T_Insert) == 21 * 4);
static_assert(offsetof(EnqGlobalStatistics, CntEnq) == 22 * 4);

// The process's one statistics record.
ORV_API extern EnqGlobalStatistics EnqGlobalStat;

// The table's request counters and time sums (CntEnq .. CntBckWr and the six
// T_*_Sum words) are sums over the processes' statistics shares: a table
// operation does not copy them into its record but leaves them due there, and
// they are summed when a reader of the record asks for them. The readers of
// those words (the statistics block of the external form, the printouts) call
// EnqStatRecordFill first.
//
// Marks rec as the record whose table figures are due; null: none is due
// (the record holds what its writer put there). Only the process's record
// EnqGlobalStat is left due: any other (a caller's own) takes the figures at
// once.
ORV_API void EnqStatRecordDue(EnqGlobalStatistics* rec);
// Sums the table's figures into the record they are due in (all 0 without a
// table) and marks none due; nothing when none is due.
ORV_API void EnqStatRecordFill();

// The names of the 49 named fields in record order, with their offsets (the
// statistics printout walks this table).
struct EnqStatFieldName {
  const ORV_UTF16* Name;
  uint32_t Offset;  // byte offset in EnqGlobalStatistics
};
ORV_API extern const EnqStatFieldName EnqStatFieldNames[49];

// ---- sizes ---------------------------------------------------------------------------
// Total size of a form of n granules: 616 + 368 n rounded up to 16.
ORV_API int32_t EnqExternalSize(int32_t granules);

// ---- writers: into a buffer of bufferSize bytes -----------------------------------
// Writes EnqGlobalReq into the form (every fixed-part field except bytes 0-7
// and 30-33, then the granules); the size word first. Nothing for
// OPCODE_QUERY.
// 0; 8 when the form exceeds bufferSize (error trace; only the size word written).
ORV_API int To_External(ORV_RAW* form, int32_t bufferSize);
// Writes the statistics block: slots 0-19, and 20-49 for OPCODE_STATISTICS.
// Appends it at the current total size when StatOffset is 0 (the size word
// then grows),
// else writes it at that offset. Nothing for OPCODE_QUERY. 0; 8 when it
// does not fit.
ORV_API int Stat_To_External(ORV_RAW* form, int32_t bufferSize);

// ---- readers: from a received form of `length` bytes ----------------------------------
// Checks a received form: 0, or 4 with a trace line naming the fault. A form
// is sound when it holds its header {1, 15540}; for OPCODE_QUERY the first
// 48 bytes;
// otherwise the fixed part, a total size within `length` and at least the size
// of its granules, granule offset 616, a granule count of 0 to 40, and a
// statistics block (when named) after the fixed part and inside `length`.
ORV_API int EnqCheckExternal(const ORV_RAW* form, int32_t length);
// Reads the form back into EnqGlobalReq (for OPCODE_QUERY only OpCode and OpMode).
// 0; 4 for a form EnqCheckExternal refuses (the record stays untouched).
ORV_API int From_External(const ORV_RAW* form, int32_t length);
// Reads the statistics block into EnqGlobalStat (not for OPCODE_QUERY, not
// without a block): slots 0-19, and 20-49 for OPCODE_STATISTICS. 0; 4 for a
// refused form.
ORV_API int Stat_From_External(const ORV_RAW* form, int32_t length);

// ---- buffers ---------------------------------------------------------------------------
// The process's communication buffer of ComBufferSize bytes, allocated on first
// use and kept; a failed allocation gives null and 0 (the next call retries).
ORV_API void EnqGetComBuffer(ORV_RAW** buffer, int32_t* size);
// The buffer for the current location: REMOTESA the standalone server's,
// REMOTENI, REMOTEHA and SHORTCUT_FOR_TEST the communication buffer. 0; 8
// (null and 0) for any other location or when no buffer can be had.
ORV_API int EnqGetRequestBuffer(ORV_RAW** buffer, int32_t* size);

// Sets FetchOp 60, FetchRec 20 and InsertRec .. T_Insert 0; the counters,
// sizes and sums keep their values.
ORV_API void EnqInitRequestStatistics();

// ---- the server side -------------------------------------------------------------------
// Executes the request in external form (optionally behind a 20-byte envelope)
// on the table of the current location and, when the request waits, writes the
// answer over it. reqLen bounds every read and write of the request buffer.
// qryBuf/qryLen: the buffer of a query answer (may be null). Result: a return
// code; 4 for a form that fails the checks (nothing executed).
ORV_API int EnqueRequest2(ORV_RAW* req, int32_t reqLen, int32_t* reqRspLen, ORV_RAW* qryBuf,
                          int32_t qryLen, int32_t* qryRspLen);
// The in-process entry of the server side: EnqueRequest2 with the answer in
// the same buffer.
ORV_API int EnqueRequest(ORV_RAW* buffer, int32_t size);

// ---- the dispatcher's road through the form ---------------------------------------------
// The SHORTCUT_FOR_TEST transport: ProcessLocation reads LOCAL while the server
// side runs on the buffer, SHORTCUT_FOR_TEST again afterwards. Its result.
ORV_API int EnqShortcutDoRequest(ORV_RAW* buffer, int32_t size);
// Sends the request standing in EnqGlobalReq through the external form for
// the current location and, when it waits, reads the answer back: buffer,
// asynchronous counter, conversion, transport, answer check, request times.
// INVALID and OPTIMIZE are refused with 8 before anything is converted.
// Result: the request's return code, the transport's code, 8 when no buffer
// or no road, 4 for an answer that fails the checks (then *answerRefused is
// set, when given, and the records are untouched). Writes no kernel-trace record.
ORV_API int EnqExecExternal(bool* answerRefused);
// The asynchronous request counter (requests in a row sent without waiting).
ORV_API extern int32_t EnqAsyncReqCount;

// ---- describing a received request -------------------------------------------------------
// Fills buf with a table of five string addresses ("client=", "user=",
// "owner=", "opcode=" texts and a null) and the strings; *isQuery for OPCODE_QUERY.
// Reads nothing of req beyond reqLen. 0; 4 for a short or bad request; 128
// when buf is too small (the strings that did not fit are null).
ORV_API int EnqGetRequestInfo(const ORV_RAW* req, int32_t reqLen, ORV_RAW* buf, int32_t bufLen,
                              ORV_UTF16*** strings, int* isQuery);
