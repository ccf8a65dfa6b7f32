// stand-in: the real request wrappers set opcode and wait mode of the filled
// record (with the release-wait parameter and the release-all setup) and hand
// it to the dispatcher; the real collision accessor traces what it returns.
// These set the opcode and the wait mode ('1' kept, else '0') and dispatch;
// EnqGetStamp copies the last stamp without its trace lines.
#include "enq/client.h"
#include "enq/client_standin.h"

namespace {
int dispatchAs(ORV_UTF16 opcode, bool alwaysWait) {
  EnqGlobalReq.OpCode[0] = opcode;
  if (alwaysWait) EnqGlobalReq.OpMode[0] = u'1';
  else if (EnqGlobalReq.OpMode[0] != u'1') EnqGlobalReq.OpMode[0] = u'0';
  return EnqExecReq();
}
}  // namespace

int Enque() { return dispatchAs(OPCODE_ENQUE, true); }
int Deque(ORV_UTF16 opcode) { return dispatchAs(opcode, false); }
int DequeAll() { return dispatchAs(OPCODE_DEQUE_ALL, false); }
int EnquePerm(const ORV_UTF16*) { return dispatchAs(OPCODE_PERM, false); }

int EnCcGetCollisionInfo2(ORV_UTF16** uname, ORV_UTF16** obj, ORV_UTF16** owner, ORV_UTF16** tcode) {
  if (uname != nullptr) { EnqCollUname[ENQ_UNAME_LN] = 0; *uname = EnqCollUname; }
  if (obj != nullptr) { EnqCollObj[ENQ_OBJ_LN] = 0; *obj = EnqCollObj; }
  if (owner != nullptr) { EnqCollOwner[ENQ_KEY_LN] = 0; *owner = EnqCollOwner; }
  if (tcode != nullptr) { EnqCollTcode[ENQ_TCODE_LN] = 0; *tcode = EnqCollTcode; }
  return 0;
}

int EnqGetStamp(uint32_t* stamp) {
  if (stamp == nullptr) return 0;
  for (int i = 0; i < 3; i++) stamp[i] = EnqLastStamp[i];
  return 0;
}
