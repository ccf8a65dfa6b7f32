// Thin operations around the request record: the wrappers set the opcode and
// the wait mode of the already filled record and hand it to the dispatcher;
// accessors return what the last request left behind (stamp, collision data,
// location). The query send (EnqExecReq2) and its cancel banner are declared
// with the listings (enqdef/query.h).
//
// Not re-entrant: one request record, one collision store, one stamp.
#pragma once

#include <cstdint>

#include "enqdef/request.h"

// OPCODE_ENQUE, always waiting for the answer. The dispatcher's result.
ORV_API int Enque();
// The given release opcode (OPCODE_DEQUE, OPCODE_REMOVE_GENERIC,
// OPCODE_REMOVE); OpMode stays '1' when it is, else '1' when release
// requests wait (enque/deque_wait_answer), else '0'.
ORV_API int Deque(ORV_UTF16 opcode);
// OPCODE_DEQUE_ALL, waiting as Deque, unless DeqAllSetup chose (that choice is used once).
ORV_API int DequeAll();
// OPCODE_PERM: owner fields blanked, owner type '2'; a given update owner (58
// units) becomes UsVB and the request does not wait. Then as Deque.
ORV_API int EnquePerm(const ORV_UTF16* updateOwner);
// Prepares a release-all of owner and update owner (58 units each): names and
// object blank, owner type '3', OpMode '0'. wait: 1 no-wait, 2 wait, 0 (and
// any other value, traced) as enque/deque_wait_answer says. 0.
ORV_API int DeqAllSetup(const ORV_UTF16* owner, const ORV_UTF16* updateOwner, int wait);

// The stamp of the last stamp request: three words. 0 (null traced).
ORV_API int EnqGetStamp(uint32_t* stamp);
// Addresses of the last stamp and of its text, each when asked for. 0.
ORV_API int EnCcGetStamp(uint32_t** stamp, ORV_UTF16** stampText);
// Addresses of the collision store of the last lock request, each terminated
// after its width (user name 12, object 16, owner 58, transaction code 20). 0.
ORV_API int EnCcGetCollisionInfo2(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner, ORV_UTF16** tcode);
// The current process location.
ORV_API int EnqGetProcessLocation();
// Hands one listing line to the installed line callback, when there is one. 0.
ORV_API int EnqStoreInfoLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg,
                             const ORV_UTF16* user, const ORV_UTF16* usvb, const ORV_UTF16* obj,
                             const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16* tcode, int32_t use,
                             int32_t useVB, ORV_UTF16 backupType);
