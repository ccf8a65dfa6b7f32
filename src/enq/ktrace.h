// The enqueue trace of the kernel trace (kind 102) around each request: the
// request record handed over as the trace's own record. Both calls cost two
// byte tests while the kernel trace is off.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/rstr.h"
#include "enqdef/opcodes.h"
#include "enqdef/request.h"

static_assert(ENQ_KEY_LN == RSTR_ENQ_KEY_LN && ENQ_OBJ_LN == RSTR_ENQ_OBJ_LN && ENQ_UNAME_LN == RSTR_ENQ_UNAME_LN &&
              ENQ_CLIENT_LN == RSTR_ENQ_CLIENT_LN && ENQ_TCODE_LN == RSTR_ENQ_TCODE_LN &&
              ENQ_NAME_LN == RSTR_ENQ_NAME_LN && ENQ_ARG_LN == RSTR_ENQ_ARG_LN &&
              ENQ_MAX_GRANULES == RSTR_ENQ_MAX_GRANULES);
static_assert(sizeof(EnqGranule) % sizeof(ORV_UTF16) == 0 && offsetof(EnqGranule, Mode) == 0);

// The record of the request in req before it runs; *id receives its id. The
// granules are listed for the opcodes that carry them.
inline void RstrEnqRecord(const EnqGlobalRequest& req, uint32_t* id) {
  if (__builtin_expect(!RstrAnyGlobalOn(), 1)) return;
  const RstrEnqRequest r = {
      req.OpCode[0], req.OpMode[0], req.UsTp[0], req.Obj, req.Uname, req.User, req.UsVB, req.Client, req.Tcode,
      EnqOpcode(req.OpCode[0]).ReadsGranules ? req.ActGranules : 0, req.Granule[0].Mode,
      static_cast<int32_t>(sizeof(EnqGranule) / sizeof(ORV_UTF16)),
      static_cast<int32_t>(offsetof(EnqGranule, Name) / sizeof(ORV_UTF16)),
      static_cast<int32_t>(offsetof(EnqGranule, Arg) / sizeof(ORV_UTF16))};
  RstrEnqRecordCall(&r, id);
}

// Completes the record of id with the request's return code and collision
// owner and the remote and total times. The caller's result is not recorded:
// the record takes the code from req.ReturnCode.
inline void RstrEnqRecordTimed(const EnqGlobalRequest& req, [[maybe_unused]] int result, uint32_t firstTime,
                               uint32_t secondTime, uint32_t id) {
  if (__builtin_expect(!RstrAnyGlobalOn(), 1)) return;
  const RstrEnqResult r = {req.ReturnCode, req.CollUser, req.CollObj, req.CollUname};
  RstrEnqRecordTimedCall(&r, firstTime, secondTime, id);
}
