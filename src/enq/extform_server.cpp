// The server side of the external form: EnqueRequest2 executes a request given
// in external form (optionally behind a 20-byte envelope) on the table of the
// current location through the request wrappers and writes the answer over
// the request; EnqueRequest is its in-process entry for SHORTCUT_FOR_TEST.
//
// Every read and write of the request buffer stays inside the request length:
// the envelope, the header and the form are checked before anything is read,
// and the answer is written against the request length passed down.
#include "enq/extform_int.h"
#include "enq/client.h"
#include "enq/printout.h"
#include "enqdef/opcodes.h"
#include "enc/objstream.h"
#include "text/codepage.h"
#include "text/u16.h"
#include "text/byteorder.h"

namespace {

EnqGlobalRequest& R() { return EnqGlobalReq; }

// The two log entries of a form the server cannot take.
void logBadFormat() {
  DPTRC_LOG(cU("GEB"), cU(""));
  DPTRC_LOG(cU("GZZ"), cU("Invalid request record format\n"));
}

// Runs the operation of the record through the wrapper of its table
// operation (opcodes.h); the answer carries no granules.
int runOperation(ORV_UTF16 op, bool wait) {
  int rc;
  switch (EnqOpcode(op).Table) {
    case EnqTableOp::Enque: rc = Enque(); break;
    case EnqTableOp::Deque: rc = Deque(op); break;
    case EnqTableOp::DequeAll: rc = DequeAll(); break;
    case EnqTableOp::Perm: rc = EnquePerm(nullptr); break;
    default: rc = EnqueOp(op, wait); break;
  }
  R().ActGranules = 0;
  return rc;
}

// The envelope is the server record's header, and the error record its error
// body (enc/objstream.h).
static_assert(ENQ_EXT_ENVELOPE_LN == ENQ_SRV_REC_HDR_LN && ENQ_SRV_ERR_REQID == ENQ_SRV_REC_HDR_LN &&
              ENQ_EXT_ERROR_LN > ENQ_SRV_ERR_TEXT - ENQ_SRV_REC_HDR_LN);

// The error record of an enveloped answer: the envelope's error flag marks it,
// the server word and the result follow the envelope in host order, then the text.
void writeErrorRecord(ORV_RAW* env, int rc) {
  env[offsetof(EnqServerRecord, ErrorFlag)] = 1;
  uint32_t word = OrvGetBe32(env + ENQ_EXT_ENVELOPE_LN + offsetof(EnqExternalRequest, ServerWord));
  int32_t result = rc;
  memcpy(env + ENQ_SRV_ERR_REQID, &word, 4);
  memcpy(env + ENQ_SRV_ERR_CODE, &result, 4);
  // The names and texts of the codes (0, 1, 2 and 64 never come here).
  ORV_UTF16 name[32], info[64];
  RscpA7ToU16Cut(name, 32, EnqRcName(rc));
  RscpA7ToU16Cut(info, 64, EnqRcText(rc));
  ORV_UTF16 text[(ENQ_EXT_ENVELOPE_LN + ENQ_EXT_ERROR_LN - ENQ_SRV_ERR_TEXT) / 2] = {};
  snprintfU16(text, sizeof text / 2, cU("SERVER ERROR:\n\tCode...: %d\n\tName...: %s\n\tText...: %s\n"), rc,
              name, info);
  memcpy(env + ENQ_SRV_ERR_TEXT, text, sizeof text);
  OrvPutBe32(env + offsetof(EnqServerRecord, Size), ENQ_EXT_ENVELOPE_LN + ENQ_EXT_ERROR_LN);
}

}  // namespace

namespace {

const ORV_UTF16 kRequest2[] = cU("EnqueRequest2");

// One request's buffers: the envelope when there is one, the form behind it,
// and the query buffer behind its own envelope with the part of it an answer
// may use.
struct ExtBuffers {
  ORV_RAW* env = nullptr;
  ORV_RAW* qryEnv = nullptr;
  ORV_RAW* form = nullptr;
  int32_t formLen = 0;
  ORV_RAW* qryBuf = nullptr;
  int32_t qryUsable = 0;
};

// The envelope: a request of at least 4 bytes whose first word names either
// a form's version or the envelope's. False (with the log and error lines)
// for anything else.
bool extOpenEnvelope(ORV_RAW* req, int32_t reqLen, ORV_RAW* qryBuf, int32_t qryLen, ExtBuffers* b) {
  const ORV_UTF16* kName = kRequest2;
  if (req == nullptr || reqLen < 4) {
    logBadFormat();
    DPTRC_ERR(TrcFileEnq, cU("%s: invalid request length (%d < %d)\n"), kName, reqLen, 4);
    return false;
  }
  b->form = req;
  b->formLen = reqLen;
  b->qryBuf = qryBuf;
  b->qryUsable = qryBuf != nullptr ? qryLen : 0;
  uint32_t version = OrvGetBe32(req);
  if (version >= ENQ_EXT_ENVELOPE_VERSION && version != ENQ_EXT_ENVELOPE_VERSION) {
    logBadFormat();
    DPTRC_ERR(TrcFileEnq, cU("%s: req. version mismatch (version: %d != %d)\n"), kName, int(version), ENQ_EXT_ENVELOPE_VERSION);
    return false;
  }
  if (version == ENQ_EXT_ENVELOPE_VERSION) {
    b->env = req;
    b->form = req + ENQ_EXT_ENVELOPE_LN;
    b->formLen = reqLen - ENQ_EXT_ENVELOPE_LN;
    if (b->qryBuf != nullptr && qryLen >= ENQ_EXT_ENVELOPE_LN) {
      b->qryEnv = b->qryBuf;
      b->qryBuf += ENQ_EXT_ENVELOPE_LN;
      b->qryUsable = (qryLen - ENQ_EXT_ENVELOPE_LN) * 2 / 3;
    } else {
      b->qryBuf = nullptr;
      b->qryUsable = 0;
    }
  }
  return true;
}

// The form's format words, then the whole form before anything is read from
// it, and a query's header. False (with the log and error lines) when one fails.
bool extCheckForm(const ExtBuffers& b) {
  const ORV_UTF16* kName = kRequest2;
  const EnqExternalRequest* x = reinterpret_cast<const EnqExternalRequest*>(b.form);
  uint32_t fv = b.formLen >= 8 ? OrvGetBe32(x->Version) : 0, fid = b.formLen >= 8 ? OrvGetBe32(x->FormatId) : 0;
  if (fv != ENQ_EXT_VERSION || fid != ENQ_EXT_FORMAT_ID) {
    logBadFormat();
    DPTRC_ERR(TrcFileEnq, cU("%s: req. size/version mismatch (size:%d != %d; version: %d != %d)\n"), kName, int(fid),
            ENQ_EXT_FORMAT_ID, int(fv), ENQ_EXT_VERSION);
    return false;
  }
  if (EnqCheckExternal(b.form, b.formLen) != ORV_O_K) {
    logBadFormat();
    return false;
  }
  if (OrvGetBe16(x->OpCode) == OPCODE_QUERY && b.formLen < ENQ_QRY_HDR_SIZE) {
    logBadFormat();
    DPTRC_ERR(TrcFileEnq, cU("%s: query of %d bytes shorter than its header (%d)\n"), kName, b.formLen, ENQ_QRY_HDR_SIZE);
    return false;
  }
  return true;
}

// A query: the query server answers into the query buffer, whose header
// (where it holds one) and envelope carry the size and the result. Its code;
// *qryAnsLen the answer's bytes.
int extRunQuery(const ExtBuffers& b, int32_t qryLen, uint32_t start, int32_t* qryAnsLen) {
  const ORV_UTF16* kName = kRequest2;
  ORV_RAW* qryBuf = b.qryBuf;
  int rc;
  EnqPrintQueryForm(b.form, b.formLen);
  if (qryBuf == nullptr || b.qryUsable < ENQ_QRY_HDR_SIZE) {
    // Not even the answer's header would fit: nothing is selected.
    DPTRC_ERR(TrcFileEnq, cU("%s: no query answer buffer (%p %d)\n"), kName, static_cast<void*>(qryBuf), b.qryUsable);
    rc = ENQ_ERROR;
  } else {
    rc = EnqueQueryServer(b.form, qryBuf, b.qryUsable, qryAnsLen);
  }
  EnqGlobalStat.T_Request += extElapsed(start, extClock());
  // The query buffer's header: only where the buffer holds one.
  int32_t qryRoom = qryBuf == nullptr ? 0 : (b.qryEnv != nullptr ? qryLen - ENQ_EXT_ENVELOPE_LN : qryLen);
  if (qryRoom >= 40) {
    OrvPutBe32(qryBuf, ENQ_EXT_VERSION);
    OrvPutBe32(qryBuf + 4, ENQ_EXT_FORMAT_ID);
    OrvPutBe16(qryBuf + 38, uint32_t(rc));
    EnqPrintQueryForm(qryBuf, *qryAnsLen);
  }
  DPTRC(TrcFileEnq, 2, cU("%s: return from OPCODE_QUERY, Size=%d rtc=%d\n"), kName, *qryAnsLen, rc);
  if (b.qryEnv != nullptr && *qryAnsLen != 0) {
    memmove(b.qryEnv, b.env, ENQ_EXT_ENVELOPE_LN);
    *qryAnsLen += ENQ_EXT_ENVELOPE_LN;
    OrvPutBe32(b.qryEnv + 4, uint32_t(*qryAnsLen));
  }
  return rc;
}

// Any other operation: the table operation of the opcode's row (GE6 for a
// letter the server does not run), then the answer over the request when it
// waits for one, else the form's size word 0 and result 0. Its code; *rspLen
// and *qryAnsLen the answer's sizes.
int extRunOperation(const ExtBuffers& b, ORV_UTF16 op, bool wantAnswer, uint32_t start, int32_t* rspLen,
                    int32_t* qryAnsLen) {
  const ORV_UTF16* kName = kRequest2;
  const EnqExternalRequest* x = reinterpret_cast<const EnqExternalRequest*>(b.form);
  int rc;
  if (EnqOpcodeServerRuns(op)) {
    rc = runOperation(op, wantAnswer);
  } else {
    rc = ENQ_INVALID_REQUEST;
    DPTRC_LOG(cU("GE6"), cU(""));
    DPTRC_LOG(cU("GZZ"), cU("%c"), op);
    DPTRC_ERR(TrcFileEnq, cU("OpCode=%c Obj=%.*s, User=%.*s"), op, int(ENQ_OBJ_LN), R().Obj, int(ENQ_KEY_LN), R().User);
    R().ActGranules = 0;
  }
  // The answer over the request.
  if (wantAnswer) {
    DPTRC(TrcFileEnq, 2, cU("%s: return with Answer\n"), kName);
    EnqPrintGlobalRequest();
    R().ReturnCode = rc;
    To_External(b.form, b.formLen);
    EnqGlobalStat.T_Request += extElapsed(start, extClock());
    // The answer is written over the request: a request that left no room
    // for the statistics block (a client that sends none) gets its answer
    // without one.
    if (EnqStatBlockFits(b.form, b.formLen)) Stat_To_External(b.form, b.formLen);
    else DPTRC(TrcFileEnq, 2, cU("%s: answer without statistics (request of %d bytes)\n"), kName, b.formLen);
    *rspLen = int32_t(OrvGetBe32(x->Size));
    *qryAnsLen = 0;
    OrvPutBe32(b.form, ENQ_EXT_VERSION);
    OrvPutBe32(b.form + 4, ENQ_EXT_FORMAT_ID);
    DPTRC(TrcFileEnq, 2, cU("%s: return with answer\n"), kName);
    EnqCallRequestDoneHook(EnqGlobalStat.T_Request, 0, 0, 0);
  } else {
    EnqGlobalStat.T_Request += extElapsed(start, extClock());
    EnqCallRequestDoneHook(EnqGlobalStat.T_Request, 0, 0, 0);
    if (*qryAnsLen != 0)
      DPTRC_ERR(TrcFileEnq, cU("%s Opcode = %d error ReqRspLn=%d, Rsp2Ln=%d\n"), kName, int(op), *rspLen, *qryAnsLen);
    DPTRC(TrcFileEnq, 2, cU("%s: return with no answer\n"), kName);
    *rspLen = *qryAnsLen = 0;
    rc = ORV_O_K;
    OrvPutBe32(b.form + offsetof(EnqExternalRequest, Size), 0);
  }
  DPTRC(TrcFileEnq, 2, cU("%s: returning rtc = %d Sizes %d %d\n"), kName, rc, *rspLen, *qryAnsLen);
  if (b.env != nullptr && *rspLen != 0) {
    *rspLen += ENQ_EXT_ENVELOPE_LN;
    OrvPutBe32(b.env + offsetof(EnqServerRecord, Size), uint32_t(*rspLen));
  }
  return rc;
}

}  // namespace

// Steps, numbered in the body: the start of the request; the envelope
// (extOpenEnvelope); the entry trace; the form's checks (extCheckForm); the
// request into the records; the operation (extRunQuery, or extRunOperation
// with the answer over the request); the error record of an enveloped answer.
int EnqueRequest2(ORV_RAW* req, int32_t reqLen, int32_t* reqRspLen, ORV_RAW* qryBuf, int32_t qryLen,
                  int32_t* qryRspLen) {
  const ORV_UTF16* kName = kRequest2;
  int32_t rspLen = 0, qryAnsLen = 0;
  if (reqRspLen != nullptr) *reqRspLen = 0;
  if (qryRspLen != nullptr) *qryRspLen = 0;

  // 1. Start of the request.
  EnqGlobalStat.T_Request = 0;
  uint32_t start = extClock();
  EnqParamsOnce();

  // 2. Envelope.
  ExtBuffers b;
  if (!extOpenEnvelope(req, reqLen, qryBuf, qryLen, &b)) return ENQ_INVALID_REQUEST;
  const EnqExternalRequest* x = reinterpret_cast<const EnqExternalRequest*>(b.form);

  // 3. Entry trace: the opcode and the size word, where the form holds them.
  if (TrcLevel >= 2) {
    ORV_UTF16 op = b.formLen >= 42 ? OrvGetBe16(x->OpCode) : u' ';
    int size = b.formLen >= 38 ? int(OrvGetBe32(x->Size)) : 0;
    DPTRC(TrcFileEnq, 2, cU("Entering %s( %p, %d, %p, %p, %d, %p) Op=%c Size=%d\n"), kName, static_cast<void*>(req),
            reqLen, static_cast<void*>(reqRspLen), static_cast<void*>(b.qryBuf), qryLen,
            static_cast<void*>(qryRspLen), op, size);
  }

  // 4. Format check, then the whole form before anything is read from it.
  if (!extCheckForm(b)) return ENQ_INVALID_REQUEST;

  // 5. The request into the records.
  From_External(b.form, b.formLen);
  Stat_From_External(b.form, b.formLen);
  bool wantAnswer = R().OpMode[0] == u'1';
  ORV_UTF16 op = R().OpCode[0];

  // 6. The operation, and 7. the answer over the request.
  int rc = op == OPCODE_QUERY ? extRunQuery(b, qryLen, start, &qryAnsLen)
                              : extRunOperation(b, op, wantAnswer, start, &rspLen, &qryAnsLen);

  // 8. The error record of an enveloped answer.
  if (b.env != nullptr && rc != ORV_O_K && rc != ENQ_FAIL_OWN && rc != ENQ_FAIL && rc != ENQ_FAIL_OWN_PARTIAL &&
      b.formLen >= ENQ_EXT_ERROR_LN) {
    DPTRC(TrcFileEnq, 2, cU("%s: prepare error information\n"), kName);
    writeErrorRecord(b.env, rc);
    rspLen = ENQ_EXT_ENVELOPE_LN + ENQ_EXT_ERROR_LN;
    qryAnsLen = 0;
    rc = ORV_O_K;
  }
  if (reqRspLen != nullptr) *reqRspLen = rspLen;
  if (qryRspLen != nullptr) *qryRspLen = qryAnsLen;
  return rc;
}

int EnqueRequest(ORV_RAW* buffer, int32_t size) {
  static const ORV_UTF16 kName[] = cU("EnqueRequest");
  DPTRC(TrcFileEnq, 2, cU("Entering %s( %p, %d)\n"), kName, static_cast<void*>(buffer), size);
  int32_t rspLen = 0, qryLen = 0;
  int rc = EnqueRequest2(buffer, size, &rspLen, buffer, size, &qryLen);
  DPTRC(TrcFileEnq, 2, cU("leave %s: rtc=%d, ReqRspLn=%d, Rsp2Ln=%d\n"), kName, rc, rspLen, qryLen);
  return rc;
}
