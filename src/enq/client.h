// The client call of the enqueue client: the one entry through which every lock
// request of the library enters (EnCcEnque2) and its thin variants, the general
// operation request EnqueOp and the listing request EnqueInfo.
//
// EnCcEnque2 checks the caller's owner block and granules, writes them into the
// process-global request record (EnqGlobalReq) and hands the request by opcode
// to the request wrappers, to EnqueOp or to EnqueInfo. Refusals:
//   8 (ENQ_ERROR)            a malformed argument (length, missing field, bad
//                            letter, granule count outside 0..40); an error
//                            trace line at levels 1 and up; nothing is sent.
//   4 (ENQ_INVALID_REQUEST)  missing owner data, a lock or release without
//                            granules, an opcode outside the table, a listing
//                            without exactly one granule; a ***LOG entry.
// After a lock request (OPCODE_ENQUE) the enqueue-id check runs and the collision data
// of the request are kept in the collision store below.
//
// Not re-entrant: the request record, the collision store and the last stamp
// are process-global and unguarded; one request at a time per process (the
// Java class routes every native through one lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "enqdef/request.h"

// Receives the collision data of a refused lock request (codes 1, 2, 64).
struct EnqCollisionInfo {
  ORV_UTF16 CollUser[ENQ_KEY_LN + 1];     // owner key of the colliding lock's owner
  ORV_UTF16 CollObj[ENQ_OBJ_LN + 1];      // object name of the colliding lock
  ORV_UTF16 CollUname[ENQ_UNAME_LN + 1];  // user name of the colliding lock's owner
};

// The client call. opcode: the operation letter; operand: carried in the
// record; sync: 1 = wait for the answer (release operations); owner: must not be
// null; count/granules: the granule array (count 0 and null: the owner block's
// single granule); coll: null, or receives the collision data.
ORV_API int EnCcEnque2(ORV_UTF16 opcode, uint32_t operand, uint32_t sync, const EnqOwnerBlock* owner,
                       int32_t count, const EnqGranule* granules, EnqCollisionInfo* coll);
// EnCcEnque2 without collision-out area (the Java natives).
ORV_API int EnCcEnque3(ORV_UTF16 opcode, uint32_t operand, uint32_t sync, const EnqOwnerBlock* owner,
                       int32_t count, const EnqGranule* granules);
// EnCcEnque2 (opcode, 0, 0, owner, 0, null, null).
ORV_API int EnCcEnque(ORV_UTF16 opcode, const EnqOwnerBlock* owner);
// EnCcEnque2 (opcode, operand, 0, owner, 0, null, null).
ORV_API int EnCcEnqueOperand(ORV_UTF16 opcode, uint32_t operand, const EnqOwnerBlock* owner);

// Runs the operation standing in the record through the dispatcher: sets the
// opcode, and the wait mode unless the record already says '1'.
ORV_API int EnqueOp(ORV_UTF16 opcode, bool wait);
// The listing request: exactly one granule as selection; DUMMY answers 0 at once.
ORV_API int EnqueInfo();

// Pointers into the collision store of the last lock request (each may be null).
ORV_API int EnCcGetCollisionInfo(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner);

// Collision store: filled after a lock request that collided (1, 2, 64);
// cleared at the start of every lock request that passes the checks.
ORV_API extern ORV_UTF16 EnqCollUname[ENQ_UNAME_LN + 1];
ORV_API extern ORV_UTF16 EnqCollObj[ENQ_OBJ_LN + 1];
ORV_API extern ORV_UTF16 EnqCollTcode[ENQ_TCODE_LN + 1];
ORV_API extern ORV_UTF16 EnqCollOwner[ENQ_KEY_LN + 1];
// Stamp of the last successful OPCODE_STAMP request and its text ("%05.5u%09.9u%09.9u").
ORV_API extern uint32_t EnqLastStamp[3];
ORV_API extern ORV_UTF16 EnqFullStamp[24];
