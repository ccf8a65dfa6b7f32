// One request of the standalone enqueue server. The road of a request:
//   client header check -> EnqConvStreamToInt (stream into a server record:
//   the 20-byte envelope and an external form or a query record)
//   -> EnqueRequest2 (runs it on the local table and writes the answer, or
//   the error record, over the envelope; a query answers into the query
//   buffer) -> EnqConvStreamToExt (the answer stream) behind a client header.
// A request the server cannot read or run gets an error answer (the client
// reader returns its code); the code in the client header stays 0 except for
// the overload answer, which is only a header.
#include "srvreq.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "enc/objstream.h"
#include "enqdef/extform.h"
#include "enqdef/opcodes.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "text/u16.h"
#include "text/byteorder.h"

namespace {

const ORV_UTF16 kWho[] = u"EnqSrvDoRequest";
constexpr uint8_t kEyeCatcher[4] = {'E', 'N', 'C', 0};
constexpr uint8_t kCliHdrVersion = 1;
constexpr uint8_t kCliHdrFlag = 1;

// A lock request of 40 granules with its statistics block fits many times;
// the room beyond its form also holds the error record.
constexpr int32_t kRecSize = 65536;

struct ReqGlobals {
  uint8_t* rec = nullptr;   // server record of the request and of its answer
  uint8_t* qry = nullptr;   // answer record of a query
  int32_t qrySize = 0;
  int32_t overloadLeft = 0;  // synchronous requests still to answer with 103
};
ReqGlobals G;


void putCliHeader(uint8_t* out, uint8_t code) {
  memcpy(out, kEyeCatcher, 4);
  out[4] = kCliHdrVersion;
  out[5] = kCliHdrFlag;
  out[6] = code;
  out[7] = 0;
}

// The error record of an answer: the envelope with its error flag, then the
// request id, the code and the text in host order (the layout the answer
// writer reads). Answers its length.
int32_t errorRecord(uint8_t* rec, uint32_t reqId, int32_t code, uint8_t subtype) {
  ORV_UTF16 text[128];
  ORV_UTF16 name[40] = {};
  const char* n = EnqRcName(code);
  for (int i = 0; n != nullptr && n[i] != 0 && i < 39; ++i) name[i] = ORV_UTF16(uint8_t(n[i]));
  int units = snprintfU16(text, 128, u"SERVER ERROR: request not served, code %d (%s)", code, name);
  if (units < 0) units = 0;
  int32_t len = ENQ_SRV_ERR_TEXT + 2 * (units + 1);
  memset(rec, 0, size_t(len));
  EnqServerRecord* r = reinterpret_cast<EnqServerRecord*>(rec);
  OrvPutBe32(r->Version, ENQ_SRV_REC_VERSION);
  OrvPutBe32(r->Size, uint32_t(len));
  r->Format = ENQ_STRM_FORMAT;
  r->StrSubtype = subtype;
  r->ErrorFlag = 1;
  memcpy(rec + ENQ_SRV_ERR_REQID, &reqId, 4);
  memcpy(rec + ENQ_SRV_ERR_CODE, &code, 4);
  memcpy(rec + ENQ_SRV_ERR_TEXT, text, 2 * size_t(units + 1));
  return len;
}

// The answer behind its client header: 0, or the writer's code.
int answer(const uint8_t* rec, int32_t recLen, uint8_t* out, int32_t outSize, int32_t* outLen) {
  putCliHeader(out, 0);
  int32_t room = outSize - ENQ_SRV_CLI_HDR_LN;
  if (room > ENQ_SRV_STRM_MAX) room = ENQ_SRV_STRM_MAX;
  int32_t rl = recLen, sl = 0;
  int rc = EnqConvStreamToExt(rec, &rl, nullptr, out + ENQ_SRV_CLI_HDR_LN, &sl, room);
  if (rc != 0) return rc;
  *outLen = ENQ_SRV_CLI_HDR_LN + sl;
  return 0;
}

// The letters of the lock-form requests whose work grows with the table:
// the verification walks every chain and free list, the dump writes every
// entry, the state transfer prepares every entry for the replica. Every
// other lock-form request works on its granules or its owner.
constexpr char kGrowing[] = {OPCODE_VERIFY, OPCODE_DUMP, OPCODE_STATE_TRANSFER};

// Whether the request in the server record grows with the table: one of
// those letters, or a query that starts a listing (its selection and the
// storage of its rows); a fetch of the next package does not. *letter: the
// lock form's letter (0: a query, or none read).
bool growsWithTable(const uint8_t* rec, int32_t recLen, bool isQuery, uint16_t* letter) {
  const uint8_t* body = rec + ENQ_SRV_REC_HDR_LN;
  *letter = 0;
  if (isQuery) {
    if (recLen < ENQ_SRV_REC_HDR_LN + QF_OP + 4) return false;
    uint32_t op = 0;
    memcpy(&op, body + QF_OP, 4);
    return op == uint32_t(ENQ_QRY_OP_START);
  }
  if (recLen < ENQ_SRV_REC_HDR_LN + ENQ_EXT_FIXED_LN) return false;
  // None of them uses granules; a form with more than the request record
  // holds is refused by the form's check before the table is looked at, so
  // it runs at once rather than wait with its granules (up to 64 KB): what
  // waits is at most a form of 40 granules, under 16 KB.
  const int32_t granules = int16_t(OrvGetBe16(body + offsetof(EnqExternalRequest, GraCount)));
  if (granules < 0 || granules > ENQ_MAX_GRANULES) return false;
  *letter = OrvGetBe16(body + offsetof(EnqExternalRequest, OpCode));
  for (char c : kGrowing)
    if (*letter == uint16_t(c)) return true;
  return false;
}

// The answer of a request (ans of ansLen bytes), or its error answer when
// rc is not 0; nothing without `wait`.
int finish(int rc, const uint8_t* ans, int32_t ansLen, const EnqSrvReq& r, bool wait, uint8_t* out,
           int32_t outSize, int32_t* outLen) {
  if (!wait) return ENQ_SRV_OK;
  if (rc != 0) {
    ansLen = errorRecord(G.rec, r.reqId, rc, r.subtype);
    ans = G.rec;
  }
  rc = answer(ans, ansLen, out, outSize, outLen);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: answer not written (rc=%d)\n", kWho, rc);
    ansLen = errorRecord(G.rec, r.reqId, rc, r.subtype);
    rc = answer(G.rec, ansLen, out, outSize, outLen);
  }
  return rc == 0 ? ENQ_SRV_OK : ENQ_SRV_NO_MEMORY;
}

}  // namespace

int EnqSrvReqInit() {
  EnqParamsOnce();
  // The query answer holds as many rows as one snapshot package, so that a
  // long listing travels in packages; the server side of the form leaves a
  // third of its query buffer aside.
  int32_t usable = ENQ_QRY_HDR_SIZE + EnqSnapPckSize;
  G.qrySize = ENQ_EXT_ENVELOPE_LN + (usable * 3 + 1) / 2;
  G.rec = static_cast<uint8_t*>(calloc(1, kRecSize));
  G.qry = static_cast<uint8_t*>(calloc(1, size_t(G.qrySize)));
  if (G.rec == nullptr || G.qry == nullptr) {
    EnqSrvReqExit();
    return ENQ_SRV_NO_MEMORY;
  }
  const char* v = getenv("LKTABSRV_OVERLOAD");
  long n = v != nullptr ? strtol(v, nullptr, 10) : 0;
  G.overloadLeft = n < 0 ? 0 : n > INT32_MAX ? INT32_MAX : int32_t(n);
  DPTRC(TrcFileEnq, 2, u"EnqSrvReqInit: query answers of %d bytes, %d overload answers\n", int(usable),
        G.overloadLeft);
  return 0;
}

void EnqSrvReqExit() {
  free(G.rec);
  free(G.qry);
  G = ReqGlobals{};
}

int EnqSrvRead(const uint8_t* data, int32_t len, bool wait, EnqSrvReq* r, uint8_t* out, int32_t outSize,
               int32_t* outLen) {
  *outLen = 0;
  *r = EnqSrvReq{};
  if (len < ENQ_SRV_CLI_HDR_LN || memcmp(data, kEyeCatcher, 4) != 0 || data[4] != kCliHdrVersion) {
    DPTRC_ERR(TrcFileEnq, u"%s: request without a client header (%d bytes)\n", kWho, int(len));
    return ENQ_SRV_MALFORMED;
  }
  if (outSize < ENQ_SRV_CLI_HDR_LN + 1024) return ENQ_SRV_NO_MEMORY;
  if (wait && G.overloadLeft > 0) {
    --G.overloadLeft;
    putCliHeader(out, ENQ_SRV_OVERLOADED);
    *outLen = ENQ_SRV_CLI_HDR_LN;
    DPTRC(TrcFileEnq, 2, u"%s: overloaded (%d more)\n", kWho, int(G.overloadLeft));
    return ENQ_SRV_OK;
  }
  const uint8_t* strm = data + ENQ_SRV_CLI_HDR_LN;
  int32_t strmLen = len - ENQ_SRV_CLI_HDR_LN;
  // What an error answer needs of the request: its id and string subtype.
  r->reqId = strmLen >= 24 ? OrvGetBe32(strm + 20) : 0;
  r->subtype = strmLen >= 18 && (strm[17] == 1 || strm[17] == 3) ? strm[17] : ENQ_EL_STRING_UTF8;

  int isQuery = 0;
  int32_t recLen = 0, sl = strmLen;
  int rc = EnqConvStreamToInt(strm, &sl, nullptr, G.rec, &recLen, kRecSize, &isQuery);
  if (rc == 0 && recLen == 0) {
    // A bare external form: this server takes object streams only.
    DPTRC_ERR(TrcFileEnq, u"%s: request is no object stream\n", kWho);
    rc = ENQ_INVALID_REQUEST;
  }
  if (rc != 0) return finish(rc, G.rec, 0, *r, wait, out, outSize, outLen);
  if (isQuery == 0 && recLen > ENQ_EXT_ENVELOPE_LN) {
    // The answer is written over the request and takes the form's full size
    // (rounded to 16 bytes), which the stream does not carry: a request
    // without granules would otherwise get no answer written, and the
    // client would read its own request back as a success.
    int32_t form = recLen - ENQ_EXT_ENVELOPE_LN, full = (form + 15) & ~15;
    if (ENQ_EXT_ENVELOPE_LN + full <= kRecSize) {
      memset(G.rec + recLen, 0, size_t(full - form));
      recLen = ENQ_EXT_ENVELOPE_LN + full;
    }
  }
  r->recLen = recLen;
  uint16_t letter = 0;
  r->grows = growsWithTable(G.rec, recLen, isQuery != 0, &letter);
  r->dump = r->grows && letter == uint16_t(OPCODE_DUMP);
  return ENQ_SRV_OK;
}

uint8_t* EnqSrvRecord() { return G.rec; }

int EnqSrvRun(const EnqSrvReq& r, bool wait, uint8_t* out, int32_t outSize, int32_t* outLen) {
  *outLen = 0;
  int32_t rspLen = 0, qryLen = 0;
  int erc = EnqueRequest2(G.rec, r.recLen, &rspLen, G.qry, G.qrySize, &qryLen);
  DPTRC(TrcFileEnq, 2, u"%s: %s served (rc=%d, answer %d/%d bytes)\n", kWho, qryLen > 0 ? u"query" : u"request",
        erc, int(rspLen), int(qryLen));
  if (rspLen > 0) return finish(0, G.rec, rspLen, r, wait, out, outSize, outLen);
  if (qryLen > 0) return finish(0, G.qry, qryLen, r, wait, out, outSize, outLen);
  // The stream said not to answer although the sender waits.
  return finish(erc != 0 ? erc : ENQ_INVALID_REQUEST, G.rec, 0, r, wait, out, outSize, outLen);
}

int EnqSrvDoRequest(const uint8_t* data, int32_t len, bool wait, uint8_t* out, int32_t outSize,
                    int32_t* outLen) {
  EnqSrvReq r;
  int rc = EnqSrvRead(data, len, wait, &r, out, outSize, outLen);
  return rc != ENQ_SRV_OK || r.recLen == 0 ? rc : EnqSrvRun(r, wait, out, outSize, outLen);
}
