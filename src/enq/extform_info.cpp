// EnqGetRequestInfo: describes a request received in external form (or a
// query in its own form) for a host that wants to know who sent it: client,
// user name, owner key and opcode as "name=value" texts.
//
// Nothing of the request is read beyond the length given: the envelope, the
// header and the fields the description takes must all lie inside it.
#include "enq/extform_int.h"
#include "enqdef/opcodes.h"
#include "text/byteorder.h"
#include "text/strblank.h"

namespace {

const ORV_UTF16 kName[] = cU("EnqGetRequestInfo");

// Offsets of the query form's owner fields that the description takes.
constexpr int kQryMyUser = 144;  // 58 units
constexpr int kQryMyCli = 380;   // 3 units
constexpr int kQryUname = 388;   // 12 units

// One "name=value" text: value without trailing blanks and a zero unit.
struct Piece {
  const char* label;
  ORV_UTF16 value[ENQ_KEY_LN];
  int n;
};

// Units of a field: big-endian (a request form) or as they stand (a query form).
void takeField(Piece* p, const ORV_RAW* at, int n, bool bigEndian) {
  if (bigEndian) extGetText(p->value, at, n);
  else memcpy(p->value, at, size_t(n) * 2);
  p->n = StrLenNoBlankU(p->value, n);
}

}  // namespace

int EnqGetRequestInfo(const ORV_RAW* req, int32_t reqLen, ORV_RAW* buf, int32_t bufLen, ORV_UTF16*** strings,
                      int* isQuery) {
  if (strings != nullptr) *strings = nullptr;
  if (req == nullptr || reqLen < 4) {
    DPTRC_ERR(TrcFileEnq, cU("%s: invalid request length (%d < %d)\n"), kName, reqLen, 4);
    return ENQ_INVALID_REQUEST;
  }
  uint32_t version = OrvGetBe32(req);
  if (version >= ENQ_EXT_ENVELOPE_VERSION) {
    if (version != ENQ_EXT_ENVELOPE_VERSION) {
      DPTRC_ERR(TrcFileEnq, cU("%s: invalid request version (%d != %d)\n"), kName, int(version), ENQ_EXT_ENVELOPE_VERSION);
      return ENQ_INVALID_REQUEST;
    }
    req += ENQ_EXT_ENVELOPE_LN;
    reqLen -= ENQ_EXT_ENVELOPE_LN;
  }
  uint32_t fv = reqLen >= 8 ? OrvGetBe32(req) : 0, fid = reqLen >= 8 ? OrvGetBe32(req + 4) : 0;
  if (fv != ENQ_EXT_VERSION || fid != ENQ_EXT_FORMAT_ID) {
    DPTRC_ERR(TrcFileEnq, cU("%s: invalid request version/size (%d != %d; %d != %d)\n"), kName, int(fv), ENQ_EXT_VERSION,
            int(fid), ENQ_EXT_FORMAT_ID);
    return ENQ_INVALID_REQUEST;
  }
  const EnqExternalRequest* x = reinterpret_cast<const EnqExternalRequest*>(req);
  if (reqLen < int32_t(offsetof(EnqExternalRequest, Operand))) {
    DPTRC_ERR(TrcFileEnq, cU("%s: invalid request length (%d < %d)\n"), kName, reqLen, int(offsetof(EnqExternalRequest, Operand)));
    return ENQ_INVALID_REQUEST;
  }
  ORV_UTF16 op = OrvGetBe16(x->OpCode);
  bool query = op == OPCODE_QUERY;
  int32_t need = query ? ENQ_QRY_HDR_SIZE : ENQ_EXT_FIXED_LN;
  if (reqLen < need) {
    DPTRC_ERR(TrcFileEnq, cU("%s: invalid request length (%d < %d)\n"), kName, reqLen, need);
    return ENQ_INVALID_REQUEST;
  }
  if (isQuery != nullptr) *isQuery = query ? 1 : 0;
  if (buf == nullptr || bufLen < 48) {
    DPTRC_ERR(TrcFileEnq, cU("%s: buffer too small (%d < %d;"), kName, bufLen, 48);
    return ENQ_BUFFER_TOO_SMALL;
  }

  Piece pieces[4] = {{"client=", {}, 0}, {"user=", {}, 0}, {"owner=", {}, 0}, {"opcode=", {}, 0}};
  if (query) {
    takeField(&pieces[0], req + kQryMyCli, ENQ_CLIENT_LN, false);
    takeField(&pieces[1], req + kQryUname, ENQ_UNAME_LN, false);
    takeField(&pieces[2], req + kQryMyUser, ENQ_KEY_LN, false);
  } else {
    takeField(&pieces[0], x->Client, ENQ_CLIENT_LN, true);
    takeField(&pieces[1], x->Uname, ENQ_UNAME_LN, true);
    takeField(&pieces[2], x->User, ENQ_KEY_LN, true);
  }
  takeField(&pieces[3], x->OpCode, 1, true);

  // The table of five addresses at the first 16-byte boundary, the texts behind it.
  uintptr_t base = reinterpret_cast<uintptr_t>(buf);
  size_t skip = (16 - base % 16) % 16;
  size_t tableLn = 5 * sizeof(ORV_UTF16*);
  if (skip + tableLn > size_t(bufLen)) {
    DPTRC_ERR(TrcFileEnq, cU("%s: buffer too small (%d < %d;"), kName, bufLen, int(skip + tableLn));
    return ENQ_BUFFER_TOO_SMALL;
  }
  ORV_UTF16** table = reinterpret_cast<ORV_UTF16**>(buf + skip);
  size_t used = skip + tableLn;
  int rc = ORV_O_K;
  for (int i = 0; i < 4; i++) {
    const Piece& p = pieces[i];
    size_t labelLn = strlen(p.label);
    size_t el = (labelLn + size_t(p.n) + 1) * 2;
    if (used + el > size_t(bufLen)) {
      DPTRC(TrcFileEnq, 2, cU("%s: buffer too small (%d; el=%d)"), kName, bufLen, int(el));
      table[i] = nullptr;
      rc = ENQ_BUFFER_TOO_SMALL;
      continue;
    }
    ORV_UTF16* s = reinterpret_cast<ORV_UTF16*>(buf + used);
    for (size_t k = 0; k < labelLn; k++) s[k] = ORV_UTF16(p.label[k]);
    memcpy(s + labelLn, p.value, size_t(p.n) * 2);
    s[labelLn + size_t(p.n)] = 0;
    table[i] = s;
    used += el;
  }
  table[4] = nullptr;
  DPTRC(TrcFileEnq, 3, cU("%s: %d used of %d\n"), kName, int(used), bufLen);
  if (strings != nullptr) *strings = table;
  return rc;
}
