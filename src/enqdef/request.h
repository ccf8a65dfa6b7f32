// The enqueue request record: the one process-global record through which every
// lock request of the client passes, the granule record that carries one lock,
// the owner block through which callers hand in the owner, the opcode letters,
// the return codes and the process locations.
//
// The client call validates the caller's arguments into the record, the
// dispatcher hands it to the lock table of this host or turns it into the
// external form for a server, and the answer (return code, collision data,
// stamp, enqueue id) comes back in the same record. The record is never cleared
// as a whole: fields that an opcode does not set keep the previous request's
// values.
//
// Text fields: UTF-16 in host order. A field of n units holds exactly n units,
// blank-padded on the right, followed by one NUL unit (n + 1 units in all).
// A one-character field (mode, flag, opcode) is one unit and a NUL. An empty
// field holds NUL in its first unit and counts as absent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// ---- field widths, in UTF-16 units without the terminating NUL --------------
#define ENQ_KEY_LN 58          // owner key (dialog owner, update owner, collision owner)
#define ENQ_OBJ_LN 16          // object name of a request
#define ENQ_CLIENT_LN 3        // client number
#define ENQ_UNAME_LN 12        // user name
#define ENQ_TCODE_LN 20        // transaction code
#define ENQ_NAME_LN 30         // granule: name of the locked table
#define ENQ_ARG_LN 150         // granule: lock argument
#define ENQ_MAX_GRANULES 40    // granules the request record holds
#define ENQ_JAVA_MAX_GRANULES 39  // granules the Java bridge passes in one call

// The value of an unset enqueue-id, request-order or status word.
#define ENQID_API_INITIAL_VALUE (-999)

// ---- return codes ------------------------------------------------------------
// X(constant, value, text). 64 is the collision outcome of the lock check that
// the client treats like 1 and 2; it carries the name ENQ_FAIL_OWN_PARTIAL.
#define ENQ_RC_LIST(X)                                                 \
  X(ENQ_FAIL_OWN, 1, "")                                               \
  X(ENQ_FAIL, 2, "")                                                   \
  X(ENQ_INVALID_REQUEST, 4, "invalid data in enque- / deque-request")  \
  X(ENQ_ERROR, 8, "internal error, see log for details")               \
  X(ENQ_OVERFLOW, 16, "table overflow")                                \
  X(ENQ_EAGAIN, 32, "operation requires retry in EnqInfo")             \
  X(ENQ_FAIL_OWN_PARTIAL, 64, "")                                      \
  X(ENQ_BUFFER_TOO_SMALL, 128, "buffer too small")                     \
  X(ENQ_NO_MORE_LINES, 256, "no mor lines")                            \
  X(ENQ_WAS_LAST_LINE, 512, "was last line")

enum : int32_t {
#define ENQ_RC_ENUM(name, value, text) name = value,
  ENQ_RC_LIST(ENQ_RC_ENUM)
#undef ENQ_RC_ENUM
};

// The Java bridge's own code: no memory for the granule array.
#define ENQ_JAVA_NO_MEMORY (-1)

// Name of a return code ("ORV_O_K" for 0, "(none)" for a code without a row).
ORV_API const char* EnqRcName(int rc);
// Text of a return code ("" for 0, 1, 2, 64; "unknown error" for a code without a row).
ORV_API const char* EnqRcText(int rc);

// The opcode letters (OPCODE_*) and what each one does: enqdef/opcodes.h.

// ---- process locations -------------------------------------------------------
enum : int32_t {
  ENQ_COM_INVALID = 0,             // refused with 8
  ENQ_COM_DUMMY = 1,               // answered 0 without doing anything
  ENQ_COM_LOCAL = 2,               // the lock table in this host's shared memory
  ENQ_COM_REMOTE_TASKHANDLER = 3,  // answered 8
  ENQ_COM_OPTIMIZE = 4,            // derived from the work-process parameters; refused with 8
  ENQ_COM_REMOTENI = 5,            // refused with 8
  ENQ_COM_REMOTEHA = 6,            // external form through the HA layer
  ENQ_COM_REMOTESA = 7,            // external form to the standalone enqueue server
  ENQ_COM_SHORTCUT_FOR_TEST = 8,   // external form, server side run in this process
  ENQ_COM_REMOTESATH = 9,          // answered 8
};

// The names of the locations as the profile value and the traces give them:
// ten rows in value order, closed by a row with a null name.
struct EnqLocationEntry {
  const char* Name;
  int32_t Value;
};
ORV_API extern const EnqLocationEntry EnqLocationTable[11];
// Name of a location value ("INVALID" for a value outside the table).
ORV_API const char* EnqLocationName(int location);

// The current process location: chosen by the enqueue parameters (built-in
// value LOCAL); the in-process shortcut changes it for the length of its call.
ORV_API extern int32_t ProcessLocation;

// ---- enqueue id and request order --------------------------------------------
// Identity of a lock table, made when it is created.
struct EnqId {
  int32_t EnqTabCreaTime;  // seconds since 1970 when the table was created
  int32_t RandomNumber;    // the creating process's id
};
// Request order stamp that every answer of the lock table carries.
struct ReqOrd {
  int32_t TimeInSecs;        // seconds since 1970
  int32_t ReqNumberThisSec;  // 1 for the first request within that second
};
static_assert(sizeof(EnqId) == 8 && sizeof(ReqOrd) == 8);

// ---- granule: one lock ---------------------------------------------------------
struct EnqGranule {
  ORV_UTF16 Mode[2];                // lock mode letter + NUL
  ORV_UTF16 Name[ENQ_NAME_LN + 1];  // name of the locked table, blank-padded + NUL
  ORV_UTF16 Arg[ENQ_ARG_LN + 1];    // lock argument, blank-padded + NUL; may hold the wildcard
};
static_assert(sizeof(EnqGranule) == 368);
static_assert(offsetof(EnqGranule, Name) == 4 && offsetof(EnqGranule, Arg) == 66);

// ---- the request record ----------------------------------------------------------
struct EnqGlobalRequest {
  uint32_t Reserved[2];                     // neither set nor read by the client
  int32_t Size;                             // shown by the request printout; the client does not set it
  ORV_UTF16 OpCode[2];                      // operation letter + NUL
  uint32_t Operand;                         // numeric operand of the caller; read by administrative operations
  ORV_UTF16 OpMode[2];                      // '1' the caller waits for the answer, '0' it does not
  int32_t ReturnCode;                       // result of the last execution
  ORV_UTF16 WildcardChar[2];                // wildcard character of lock arguments (default '@')
  ::EnqId EnqId;                            // enqueue id of the lock table
  ::ReqOrd ReqOrd;                          // request order
  uint32_t Stamp[3];                        // table stamp of the last OPCODE_STAMP request
  ORV_UTF16 User[ENQ_KEY_LN + 1];           // owner key of the dialog owner
  ORV_UTF16 UsVB[ENQ_KEY_LN + 1];           // owner key of the update owner
  ORV_UTF16 UsTp[2];                        // owner type '1', '2' or '3'
  ORV_UTF16 CollUser[ENQ_KEY_LN + 1];       // on a collision: owner key of the colliding lock's owner
  ORV_UTF16 Obj[ENQ_OBJ_LN + 1];            // object name of the request
  ORV_UTF16 CollObj[ENQ_OBJ_LN + 1];        // on a collision: object name of the colliding lock
  ORV_UTF16 Client[ENQ_CLIENT_LN + 1];      // client number of the user
  ORV_UTF16 Uname[ENQ_UNAME_LN + 1];        // user name
  ORV_UTF16 CollUname[ENQ_UNAME_LN + 1];    // on a collision: user name of the colliding lock's owner
  ORV_UTF16 Tcode[ENQ_TCODE_LN + 1];        // transaction code of the caller
  int32_t OwnCollisions;                    // collisions with the owner's own locks (lock check)
  int32_t ActGranules;                      // granules in use, from the first on
  EnqGranule Granule[ENQ_MAX_GRANULES];     // the locks of the request
};
static_assert(offsetof(EnqGlobalRequest, OpCode) == 12);
static_assert(offsetof(EnqGlobalRequest, Operand) == 16);
static_assert(offsetof(EnqGlobalRequest, ReturnCode) == 24);
static_assert(offsetof(EnqGlobalRequest, EnqId) == 32);
static_assert(offsetof(EnqGlobalRequest, Stamp) == 48);
static_assert(offsetof(EnqGlobalRequest, User) == 60);
static_assert(offsetof(EnqGlobalRequest, Tcode) == 546);
static_assert(offsetof(EnqGlobalRequest, OwnCollisions) == 588);
static_assert(offsetof(EnqGlobalRequest, Granule) == 596);
static_assert(sizeof(EnqGlobalRequest) == 596 + ENQ_MAX_GRANULES * 368);

// The process's one request record (not re-entrant: one request at a time).
ORV_API extern EnqGlobalRequest EnqGlobalReq;

// ---- owner block: the owner as callers hand it in ----------------------------------
// All pointers may be null. Texts are NUL-terminated and must have exactly their
// field's width when given.
struct EnqOwnerBlock {
  const ORV_UTF16* User;    // owner key of the dialog owner, 58 units
  const ORV_UTF16* UsVB;    // owner key of the update owner, 58 units
  ORV_UTF16 UsTp;           // owner type '1', '2', '3'; NUL or blank for the default '2'
  const ORV_UTF16* Client;  // 3 units
  const ORV_UTF16* Uname;   // 12 units
  const ORV_UTF16* Tcode;   // 20 units
  const ORV_UTF16* Obj;     // 16 units
  ORV_UTF16 Mode;           // lock mode of the single granule (no granule array given)
  const ORV_UTF16* Name;    // table name of the single granule, 30 units
  // Argument of the single granule, 150 units; for OPCODE_GET_ENQID and OPCODE_SET_ENQID it points
  // instead to a 16-byte area that receives EnqId and ReqOrd.
  ORV_UTF16* Arg;
};

// ---- field helpers ----------------------------------------------------------------
// Fills a field of width n with blanks and puts the NUL after it (n + 1 units).
ORV_API void EnqBlankField(ORV_UTF16* field, size_t n);
// Whether a record field counts as present (its first unit is not NUL).
inline bool EnqFieldPresent(const ORV_UTF16* field) { return field[0] != 0; }
