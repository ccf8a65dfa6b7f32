// Owner clean-up operations: release locks by owner rather than by granule.
//
// The clean-ups send OPCODE_CLEANUP for an owner pattern in the owner-key
// layout: '*' over the stamp, sequence and work-process units (0-23) and over
// the process units (39-49), the system (or client) number in 24-25 and the
// host in 26-38, so that one pattern finds every key that any process of that
// system and host made. The rollbacks and EnqDeqAll/EnqDq2All send a release-all
// (OPCODE_DEQUE_ALL) prepared by DeqAllSetup.
//
// A failure goes to the trace and to the log; the log goes through a limiter
// per operation (at most 10 groups in a burst, then one group per 300 s with
// the number of suppressed ones). Process globals without a lock.
#pragma once

#include <cstdint>

#include "enqdef/request.h"

// Clean-up of every owner of this system and host (ORVSYSTEM, ORVLOCALHOST).
// The request's code.
ORV_API int EnqCleanup(void);
// Clean-up of every owner whose key carries `client` (two digits) in units
// 24-25 and `host` (null: empty; cut at the key's 13 host units) after it.
ORV_API int EnqCleanCl(int client, const ORV_UTF16* host);
// EnqCleanCl with the decimal value of ORVSYSTEM and the local host.
ORV_API int EnqCleanClThisSystem(void);
// Release-all of the process's dialog and update owner keys; 0 without a
// request when neither key was used. sendMode: 0 release-wait flag, 1 no
// wait, 2 wait; any other value is traced and taken as 1.
ORV_API int EnqRollback(int sendMode);
// Release-all with the update owner key as owner and as update owner.
ORV_API int EnqVBRollback(int sendMode);
// Release-all of one owner (58 units, NUL-terminated), update owner blank.
// 4 without a request for a missing or malformed key.
ORV_API int EnqDeqAll(const ORV_UTF16* owner, int sendMode);
// Release-all of owner and update owner (both required, 58 units each).
ORV_API int EnqDq2All(const ORV_UTF16* owner, const ORV_UTF16* ownerVB, int sendMode);

// Builds the owner pattern of a clean-up into `pattern` (58 units, no NUL):
// system (2 units, may be short) and host (cut at 13 units); with `dotBlanks`
// blanks of the result become '.' as well.
ORV_API void EnqOwnerPattern(ORV_UTF16* pattern, const ORV_UTF16* system, const ORV_UTF16* host, bool dotBlanks);

// Forgets the log limiters (tests).
ORV_API void EnqCleanupLimiterForget(void);
