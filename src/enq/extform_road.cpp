// The dispatcher's road through the external form: the request standing in
// EnqGlobalReq is written into the request buffer of the location, sent by the
// location's transport (the standalone server, the HA layer, or the server
// side in this process for SHORTCUT_FOR_TEST) and, when the caller waits, read
// back from the answer after the answer has passed the form check.
//
// Process globals: the asynchronous request counter. Not re-entrant.
#include "enq/extform_int.h"
#include "enqdef/opcodes.h"
#include "text/byteorder.h"

int32_t EnqAsyncReqCount = 0;

namespace {

EnqGlobalRequest& R() { return EnqGlobalReq; }

// Adds the time since `start` to a statistics field.
void addElapsed(uint32_t& field, uint32_t start) { field += extElapsed(start, extClock()); }

// The asynchronous counter: at most EnqAsyncReqMax - 1 requests in a row go
// out without waiting; the next one waits. A release-all always restarts it.
bool countAsync(bool wait) {
  if (wait || R().OpCode[0] == OPCODE_DEQUE_ALL) {
    EnqAsyncReqCount = 0;
    DPTRC_CONT(TrcFileEnq, 2, cU(", Cnt:=0"));
    return wait;
  }
  EnqAsyncReqCount += 1;
  DPTRC_CONT(TrcFileEnq, 2, cU(", Cnt:=%d"), EnqAsyncReqCount);
  if (EnqAsyncReqMax >= 1 && EnqAsyncReqCount >= EnqAsyncReqMax) {
    DPTRC_CONT(TrcFileEnq, 2, cU(", Cnt>=Max"));
    EnqAsyncReqCount = 0;
    R().OpMode[0] = u'1';
    DPTRC_CONT(TrcFileEnq, 2, cU(", Cnt:=0, set WAIT"));
    return true;
  }
  return false;
}

}  // namespace

int EnqShortcutDoRequest(ORV_RAW* buffer, int32_t size) {
  // The server side runs on the local table: the location reads LOCAL for the
  // length of the call.
  int32_t saved = ProcessLocation;
  ProcessLocation = ENQ_COM_LOCAL;
  int rc = EnqueRequest(buffer, size);
  if (rc != ORV_O_K) DPTRC_ERR(TrcFileEnq, cU("Enqueue: EnqueRequest() error %d"), rc);
  ProcessLocation = saved;
  return rc;
}

int EnqExecExternal(bool* answerRefused) {
  if (answerRefused != nullptr) *answerRefused = false;
  EnqGlobalStatistics& st = EnqGlobalStat;
  uint32_t start = extClock();
  int32_t loc = ProcessLocation;
  const ORV_UTF16* locName = extLocName(loc);

  // An unresolved location sends nothing and converts nothing.
  if (loc != ENQ_COM_REMOTESA && loc != ENQ_COM_REMOTEHA && loc != ENQ_COM_REMOTENI &&
      loc != ENQ_COM_SHORTCUT_FOR_TEST) {
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: Invalid process location %s\n"), locName);
    addElapsed(st.T_Remote, start);
    return R().ReturnCode = ENQ_ERROR;
  }
  // A listing travels in its own form; this road would send a stale buffer.
  if (R().OpCode[0] == OPCODE_QUERY) {
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: OpCode %c has no road via %s\n"), R().OpCode[0], locName);
    return R().ReturnCode = ENQ_ERROR;
  }

  ORV_RAW* buffer = nullptr;
  int32_t size = 0;
  if (loc == ENQ_COM_REMOTESA) ENSA_GetComBuffer(&buffer, &size);
  else EnqGetComBuffer(&buffer, &size);
  if (buffer == nullptr || size <= 0) {
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: no %s-Buffer available %p %d\n"), locName, static_cast<void*>(buffer), size);
    addElapsed(st.T_Remote, start);
    return R().ReturnCode = ENQ_ERROR;
  }

  bool wait = R().OpMode[0] == u'1';
  DPTRC(TrcFileEnq, 2, cU("Call Enqueue Server via %s, WaitAnswer = %d\n"), locName, int(wait));
  wait = countAsync(wait);

  // The form, then its header. A form that does not fit is not sent.
  if (To_External(buffer, size) != ORV_O_K) {
    addElapsed(st.T_Remote, start);
    return R().ReturnCode = ENQ_ERROR;
  }
  Stat_To_External(buffer, size);
  OrvPutBe32(buffer, ENQ_EXT_VERSION);
  OrvPutBe32(buffer + 4, ENQ_EXT_FORMAT_ID);

  uint32_t transport = extClock();
  ORV_RAW* answer = buffer;
  int rc;
  switch (loc) {
    case ENQ_COM_REMOTEHA:
      rc = ENHA_DoRequest(buffer, size, wait ? 1 : 0, &answer);
      if (rc != ORV_O_K) DPTRC_ERR(TrcFileEnq, cU("Enqueue: ENHA_DoRequest() error %d"), rc);
      break;
    case ENQ_COM_REMOTESA:
      rc = ENSA_DoRequest(buffer, size, wait ? 1 : 0, &answer);
      if (rc != ORV_O_K) DPTRC_ERR(TrcFileEnq, cU("Enqueue: ENSA_DoRequest() error %d"), rc);
      break;
    case ENQ_COM_SHORTCUT_FOR_TEST:
      rc = EnqShortcutDoRequest(buffer, size);
      break;
    default:  // REMOTENI: converted, but there is no transport
      DPTRC_ERR(TrcFileEnq, cU("Enqueue: Invalid process location %s\n"), locName);
      addElapsed(st.T_Server_Call, transport);
      addElapsed(st.T_Remote, start);
      return R().ReturnCode = ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, cU("Return from Enqueue Server via %s\n"), locName);
  if (answer != buffer) DPTRC(TrcFileEnq, 2, cU("Different Response Buffer\n"));
  addElapsed(st.T_Server_Call, transport);

  if (wait && rc == ORV_O_K) {
    // The answer is checked whole before anything of it is read; the answer
    // buffer is bounded by the size the transport was given.
    if (EnqCheckExternal(answer, size) != ORV_O_K) {
      DPTRC_LOG(cU("GEB"), cU(""));
      DPTRC_LOG(cU("GZZ"), cU("Invalid response record format\n"));
      if (answerRefused != nullptr) *answerRefused = true;
      return ENQ_INVALID_REQUEST;
    }
    rc = int16_t(OrvGetBe16(answer + offsetof(EnqExternalRequest, ReturnCode)));
    EnqFromExternalChecked(answer);
    EnqStatFromExternalChecked(answer);
  }
  addElapsed(st.T_Remote, start);
  R().ReturnCode = rc;
  return rc;
}
