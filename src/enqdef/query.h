// Listings of the lock table: the line sink every selected entry goes through,
// the query form that carries a listing to a server and back, the condensed
// rows of its answers, the query client (EnqueQueryRemote) and the query
// server (EnqueQueryServer).
//
// A local listing delivers each selected line straight to the installed line
// callback (query mode 1). The query server stores each line as a condensed
// row into its answer or, beyond the answer, into a snapshot (query mode 2);
// the client expands every row of every answer and hands it to the callback.
//
// Process globals without a lock: one listing at a time per process.
#pragma once

#include <cstdint>

#include "enqdef/request.h"
#include "text/orvtypes.h"

// ---- query mode and the line sink ----------------------------------------------

#define ENQ_QUERY_DELIVER 1  // each line to the line callback
#define ENQ_QUERY_STORE 2    // each line into the current answer or snapshot
ORV_API extern int32_t EnqQueryMode;

// The line callback: one selected lock line, texts at their full widths (Name
// 30, Mode 1, Arg 150, User 58, UsVB 58, Obj 16, Client 3, Uname 12, Tcode 20
// units, not terminated). 0 goes on; any other result stops the listing.
typedef int (*EnqStoreInfoFn)(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg,
                              const ORV_UTF16* user, const ORV_UTF16* usvb, const ORV_UTF16* obj,
                              const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16* tcode, int32_t use,
                              int32_t useVB, ORV_UTF16 backupType);
// Installs the line callback; null removes it.
ORV_API void EnqSetFpToStoreInfo(EnqStoreInfoFn fn);

// One selected line: by query mode to the callback, or condensed into the
// answer or the snapshot. 0; 8 when the callback refused or the snapshot store
// is exhausted (the selection stops).
ORV_API int EnqSendEntry(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                         const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client,
                         const ORV_UTF16* uname, const ORV_UTF16* tcode, int32_t use, int32_t useVB,
                         ORV_UTF16 backupType);

// ---- the query form ---------------------------------------------------------------

enum : int32_t {
  ENQ_QRY_VERSION = 1,             // format version (bytes 0-3)
  ENQ_QRY_IDENT = 15540,           // format identifier (bytes 4-7)
  ENQ_QRY_HDR_SIZE = 1096,         // header; the rows follow
  ENQ_QRY_MAGIC_INT = 0x12342345,  // integer part of the byte-order tags
  ENQ_QRY_MAGIC_CHAR = u'Z',       // character part of the byte-order tags
  ENQ_QRY_OP_START = 1,            // start a query
  ENQ_QRY_OP_NEXT = 2,             // next package of a snapshot
  ENQ_QRY_OP_ANSWER = 3,           // an answer
  ENQ_QRY_ROW_MAX = 884,           // largest condensed row
  ENQ_QRY_ROW_FIXED = 164,         // fixed part of a condensed row; its first field starts here
  ENQ_QRY_ROW_MIN = 158,           // end of a row's fixed fields: rows the object stream's
                                   // reader writes put their first text here
  ENQ_QRY_MIN_BUFFER = 9900,       // smallest request buffer of the client
  ENQ_QRY_SHORTCUT_RSP = 1048576,  // answer buffer of the in-process road
};

// Byte offsets of the header fields.
enum : int32_t {
  QF_VERSION = 0, QF_IDENT = 4,
  QF_MAGIC_MSG_C = 8, QF_MAGIC_CLI_C = 10, QF_MAGIC_SRV_C = 12,
  QF_MAGIC_MSG_I = 16, QF_MAGIC_CLI_I = 20, QF_MAGIC_SRV_I = 24,
  QF_SIZE = 34, QF_RESULT = 38, QF_OPCODE = 40, QF_OPMODE = 46,
  QF_QVERSION = 48, QF_OP = 52, QF_SUBOP = 56, QF_RTC = 60,
  QF_SRVHD1 = 64, QF_SRVHD2 = 68, QF_CLIENTID = 80,
  QF_ROWS_OFS = 92, QF_ROWS_MAX = 96, QF_ROWS_ACT = 100, QF_W104 = 104, QF_ROWS_OUT = 108,
  QF_WILDCARD = 112,
  QF_MYUSER = 144, QF_MYUSVB = 262, QF_MYCLI = 380, QF_MYUNAME = 388, QF_MYTCODE = 414,
  QF_MAXSELECT = 456, QF_ZERO1 = 460, QF_ZERO2 = 578,
  QF_CLIENT = 696, QF_UNAME = 704, QF_NAME = 730, QF_ARG = 792,
  QF_INTS_END = 112,   // integers converted by the byte-order rule: 48 .. 111
  QF_TEXTS_END = 1092, // texts converted by the byte-order rule: 112 .. 1091
};

// Byte offsets inside a condensed row.
enum : int32_t {
  QR_SIZE = 0, QR_DESC = 4, QR_USE = 148, QR_USEVB = 152, QR_BACKUP = 156,
  QR_DESC_COUNT = 12,
};

// Field types of a row: 1 name, 2 mode, 3 argument, 4 owner, 5 update owner,
// 6 object, 7 client, 8 user name, 9 transaction code; 10 and 11 are empty.
enum : int32_t {
  QR_T_NAME = 1, QR_T_MODE, QR_T_ARG, QR_T_USER, QR_T_USVB, QR_T_OBJ, QR_T_CLIENT, QR_T_UNAME, QR_T_TCODE,
};
// Units of each field type's text, by type (0 and the empty types: none).
inline constexpr int32_t EnqQryFieldWidth[QR_T_TCODE + 3] = {
    0, ENQ_NAME_LN, 1, ENQ_ARG_LN, ENQ_KEY_LN, ENQ_KEY_LN, ENQ_OBJ_LN, ENQ_CLIENT_LN, ENQ_UNAME_LN, ENQ_TCODE_LN, 0, 0};

// One expanded line: the twelve values of the line callback, each text at its
// full width with a NUL behind.
struct EnqQueryLine {
  ORV_UTF16 Name[31], Mode[2], Arg[151], User[59], UsVB[59], Obj[17], Client[4], Uname[13], Tcode[21];
  int32_t Use, UseVB;
  ORV_UTF16 BackupType;
};

// Units of a text field of n units that travel with condensing setting c.
ORV_API int32_t EnqCondensedLength(const ORV_UTF16* text, int32_t n, int32_t c);
// Writes one line as a condensed row at `row` (room: ENQ_QRY_ROW_MAX bytes);
// integers and texts big-endian when the flags say so. Answers the row size.
ORV_API int32_t EnqStoreRowCondensed(uint8_t* row, const EnqQueryLine& line, bool intsBigEndian,
                                     bool textsBigEndian);
// Checks and expands the row at `row` of which `room` bytes lie inside the
// answer: 0 with *rowSize and the line; 8 when the row is malformed (size
// outside the smallest and largest row or beyond the answer, a field outside
// its row).
ORV_API int EnqExpandRow(const uint8_t* row, int32_t room, bool intsBigEndian, bool textsBigEndian,
                         EnqQueryLine* line, int32_t* rowSize);

// ---- the roads ---------------------------------------------------------------------

// The client listing of a remote location: sends the selection in a query
// form, expands the rows of every answer into the line callback and fetches
// the snapshot's packages until no row is outstanding. 0, or 8 (the listing
// ends at the first bad answer; lines delivered stay delivered).
ORV_API int EnqueQueryRemote(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
                             const ORV_UTF16* uname);
// Sends one query form by process location and hands out the answer: 0, or 8.
ORV_API int EnqueSendQueryRequest(uint8_t* form, int32_t maxResponseSize, uint8_t** response);
// The server side: answers one query form into the response buffer. 0 with
// *responseSize (errors of the query travel as Rtc 1 in the answer); 8 for a
// malformed request or a response buffer too small.
ORV_API int EnqueQueryServer(const uint8_t* form, uint8_t* response, int32_t responseMaxSize,
                             int32_t* responseSize);

// The in-process road calls the query server through this function (tests put
// a wrapper around it); null restores EnqueQueryServer.
typedef int (*EnqQueryServerFn)(const uint8_t* form, uint8_t* response, int32_t responseMaxSize,
                                int32_t* responseSize);
ORV_API void EnqSetQueryServerFn(EnqQueryServerFn fn);

// Of neighbouring parts of the client: the query twin of the dispatcher and
// the cancel banner of a failed listing.
ORV_API int EnqExecReq2(uint8_t* form, uint8_t** response, int32_t maxResponseSize);
ORV_API int EnqueQueryCancel(const void* a1, const void* a2, const void* a3, const void* a4);

// Byte order of the query form: 32-bit integers and 16-bit text units read or
// written big-endian or in host order.
ORV_API uint32_t EnqQryGet32(const uint8_t* p, bool bigEndian);
ORV_API void EnqQryPut32(uint8_t* p, uint32_t v, bool bigEndian);
