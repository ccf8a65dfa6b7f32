// The server's side of the object stream: the reader of request streams into a
// server record (an external request form for a lock request, a query request
// record in host order for a query) and the writer of the answer stream from
// the record (lock answers, query answers with their rows, error answers,
// statistics). The exact counterparts of the client's conversions; nothing in
// the client calls them.
#include <cstring>
#include <string>

#include "enc/objstream_int.h"
#include "enqdef/extform.h"
#include "enqdef/opcodes.h"
#include "text/codepage.h"
#include "text/byteorder.h"

using namespace enqstrm;

namespace {

// Names put at the head of every trace line: the reader's functions use the name of the exported
// reader and the writer's functions that of the exported writer.
constexpr const ORV_UTF16* kFnRead = u"EnqConvStreamToInt";
constexpr const ORV_UTF16* kFnWrite = u"EnqConvStreamToExt";

// ---- reader ----------------------------------------------------------------------------------

int readLock(const uint8_t* strm, int32_t len, uint8_t* rec, int32_t recSize, int32_t* recLen) {
  // Fills the external request form that follows the record header from the stream's request
  // object. On entry recLen already counts the header and the 48-byte shared head. It grows by the
  // rest of the fixed form, then is handed with recSize to getGranules. On a failure the form
  // stays partly filled and the first failing code is returned.
  const ORV_UTF16* fn = kFnRead;
  uint8_t* body = rec + ENQ_SRV_REC_HDR_LN;
  EnqExternalRequest* f = reinterpret_cast<EnqExternalRequest*>(body);
  El obj;
  if (int rc = mainObject(strm, len, ENQ_EL_REQUEST, UINT32_MAX, ENQ_OBJ_REQUEST_LN, fn, u"request", &obj); rc != 0)
    return rc;
  const EnqReqObject* r = reinterpret_cast<const EnqReqObject*>(obj.p);
  OrvPutBe16(f->ReturnCode, 0);
  // Only the first byte of the object's opcode field is taken, widened into the form's 16-bit
  // opcode.
  OrvPutBe16(f->OpCode, r->OpCode[0]);
  std::memcpy(f->Operand, r->Operand, 4);
  uint32_t mode = OrvGetBe32(r->Mode);
  // Only modes 0 and 1 pass. They are stored as the characters '0' and '1'; for example, mode 1
  // gives u'0' + 1 = u'1'.
  if (mode > 1) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid mode (%d)\n", fn, int(mode));
    return ENQ_INVALID_REQUEST;
  }
  OrvPutBe16(f->OpMode, u'0' + mode);
  *recLen += ENQ_EXT_FIXED_LN - kSharedHeadLn;
  if (*recLen > recSize) return tooSmall(fn, recSize, *recLen);
  // Zeroing the fixed part makes every field not set below start at 0.
  std::memset(body + kSharedHeadLn, 0, ENQ_EXT_FIXED_LN - kSharedHeadLn);
  for (const TextField& t : kReqTexts) {
    // Each text's stream offset is read from the object and copied into its fixed width in the
    // form. The true flag is the one the collision fields also get below.
    int rc = getField(strm, len, OrvGetBe32(obj.p + t.objOfs), body + t.recOfs, t.width, true);
    if (rc != 0) return failed(fn, t.objName, t.recName, rc);
  }
  // The collision fields are the answer's; they start blank (big-endian like
  // every text of the form).
  for (const TextField& t : kRspTexts) fieldStore(body + t.recOfs, nullptr, 0, t.width, true);
  if (int rc = getGranules(strm, len, OrvGetBe32(r->Granules), body, recSize, recLen, fn); rc != 0) return rc;
  // Zero means no statistics block; the writer's writeStatistics then clears the answer's flags.
  OrvPutBe16(f->StatOffset, 0);
  ORV_UTF16 wildcard = 0;
  if (int rc = EnqStrmGetChar(strm, len, OrvGetBe32(r->Wildcard), &wildcard); rc != 0)
    return failed(fn, u"pReqObj->WildcardChar", u"pRem->WildcardChar", rc);
  OrvPutBe16(f->WildcardChar, wildcard);
  // The 12-byte stamp is passed through unchanged.
  std::memcpy(f->Stamp, r->Stamp, 12);
  return 0;
}

// Fills a query record. Unlike the lock form, the words after the common fields are kept in host
// order (putHost), and the texts are read with the false flag. The opcode is fixed to
// OPCODE_QUERY, which is what EnqConvStreamToExt later tests to choose writeQuery over writeLock.
int readQuery(const uint8_t* strm, int32_t len, uint8_t* rec, int32_t recSize, int32_t* recLen) {
  const ORV_UTF16* fn = kFnRead;
  uint8_t* body = rec + ENQ_SRV_REC_HDR_LN;
  El obj;
  if (int rc = mainObject(strm, len, ENQ_EL_QUERY, UINT32_MAX, ENQ_OBJ_QUERY_LN, fn, u"query", &obj); rc != 0)
    return rc;
  OrvPutBe16(body + QF_RESULT, 0);
  OrvPutBe16(body + QF_OPCODE, OPCODE_QUERY);
  OrvPutBe32(body + offsetof(EnqExternalRequest, Operand), 0);
  OrvPutBe16(body + QF_OPMODE, u'1');
  *recLen += QREC_ROWS_HDR - QF_QVERSION;
  if (*recLen > recSize) return tooSmall(fn, recSize, *recLen);
  // Zeroing here is what leaves RowsAct at 0 until the server fills rows.
  std::memset(body + QF_QVERSION, 0, QREC_ROWS_HDR - QF_QVERSION);  // RowsOffset, RowsMax, RowsAct and the rest start at 0
  for (const TextField& t : kQueTexts) {
    int rc = getField(strm, len, OrvGetBe32(obj.p + t.objOfs), body + t.recOfs, t.width, false);
    if (rc != 0) return failed(fn, t.objName, t.recName, rc);
  }
  ORV_UTF16 wildcard = 0;
  if (int rc = EnqStrmGetChar(strm, len, OrvGetBe32(reinterpret_cast<const EnqQueObject*>(obj.p)->Wildcard), &wildcard); rc != 0)
    return failed(fn, u"pQueObj->WildcardChar", u"pQue->WildcardChar", rc);
  putHost16(body + QREC_WILDCARD, wildcard);
  // Each run of big-endian words in the object becomes the same number of host-order words in the
  // record.
  for (const WordRun& w : kQueWords)
    for (int i = 0; i < w.words; ++i) putHost32(body + w.recOfs + 4 * i, OrvGetBe32(obj.p + w.objOfs + 4 * i));
  // The query version is set last, so it reads 1 only once every field was read.
  putHost32(body + QF_QVERSION, 1);
  return 0;
}

// ---- writer ----------------------------------------------------------------------------------

// Where the record's statistics block lies in the body (0: none).
struct Stat {
  // Set by writeLock from the form's 16-bit StatOffset, or by writeQuery from the 32-bit host word
  // at QF_W104. Read by writeStatistics.
  uint32_t blockOfs = 0;
};

// Answers a record whose ErrorFlag is set. Its offsets count from the start of the record, not
// from the body. The request id and code are host-order words turned big-endian; the text is
// UTF-16 units up to a NUL.
int writeError(const uint8_t* rec, int32_t len, Out& o, uint8_t subtype) {
  const ORV_UTF16* fn = kFnWrite;
  // At least one text unit, the NUL of an empty text, must fit.
  if (len < ENQ_SRV_ERR_TEXT + 2) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
    return ENQ_INVALID_REQUEST;
  }
  OrvPutBe32(o.base + offsetof(EnqStreamHeader, RequestId), host32(rec + ENQ_SRV_ERR_REQID));
  uint8_t* obj = putMainObject(o, ENQ_TAG_ERROR, ENQ_OBJ_ERROR_LN, ENQ_EL_ERROR, 1, fn);
  if (obj == nullptr) return ENQ_BUFFER_TOO_SMALL;
  EnqErrObject* r = reinterpret_cast<EnqErrObject*>(obj);
  OrvPutBe32(r->Code, host32(rec + ENQ_SRV_ERR_CODE));
  // The text ends at its NUL, which must lie inside the record.
  std::u16string text;
  // Only whole units count. For example, a len of ENQ_SRV_ERR_TEXT + 7 gives 3 units, and the odd
  // byte is ignored.
  int32_t units = (len - ENQ_SRV_ERR_TEXT) / 2;
  for (int32_t i = 0;; ++i) {
    if (i == units) {
      DPTRC_ERR(TrcFileEnq, u"%s: error text not terminated\n", fn);
      return ENQ_INVALID_REQUEST;
    }
    ORV_UTF16 u;
    // memcpy reads the unit whatever the record's alignment.
    std::memcpy(&u, rec + ENQ_SRV_ERR_TEXT + 2 * i, 2);
    if (u == 0) break;
    text.push_back(u);
  }
  while (!text.empty() && text.back() == u' ') text.pop_back();
  uint32_t ofs = 0;
  if (int rc = putText(o, text.data(), int32_t(text.size()), subtype, &ofs); rc != 0)
    return failed(fn, u"pError->ErrorText", u"pErrObj->ErrorText", rc);
  OrvPutBe32(r->Text, ofs);
  return 0;
}

// Builds the lock answer. A minor version of 2 or more selects the longer object, which also
// carries the collision tcode. The statistics offset is left in st for writeStatistics.
int writeLock(const uint8_t* body, int32_t bodyLen, uint8_t minor, uint8_t subtype, Out& o, Stat* st) {
  const ORV_UTF16* fn = kFnWrite;
  const EnqExternalRequest* f = reinterpret_cast<const EnqExternalRequest*>(body);
  if (bodyLen < ENQ_EXT_FIXED_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(bodyLen + ENQ_SRV_REC_HDR_LN));
    return ENQ_INVALID_REQUEST;
  }
  bool v2 = minor >= 2;
  uint8_t* obj = putMainObject(o, ENQ_TAG_LOCK_RSP, v2 ? ENQ_OBJ_RESPONSE2_LN : ENQ_OBJ_RESPONSE_LN, ENQ_EL_RESPONSE,
                               v2 ? 2 : 1, fn);
  if (obj == nullptr) return ENQ_BUFFER_TOO_SMALL;
  EnqRspObject* r = reinterpret_cast<EnqRspObject*>(obj);
  // The form's return code is a signed 16-bit value, sign-extended into 32 bits: for example,
  // 0xFFFF gives -1, written as 0xFFFFFFFF.
  int32_t rc = int16_t(OrvGetBe16(f->ReturnCode));
  OrvPutBe32(r->ReturnCode, uint32_t(rc));
  std::memcpy(r->EnqId, f->EnqId, sizeof r->EnqId);
  uint32_t ofs = 0;
  for (const TextField& t : kRspTexts) {
    // Inside these ifs, r is the int result and hides the object pointer r.
    if (int r = putField(o, body + t.recOfs, t.width, true, subtype, &ofs); r != 0)
      return failed(fn, t.recName, t.objName, r);
    OrvPutBe32(obj + t.objOfs, ofs);
  }
  OrvPutBe32(r->OwnCollisions, OrvGetBe16(f->OwnCollisions));
  uint32_t n = OrvGetBe16(f->GraCount);
  if (n > ENQ_STRM_MAX_GRANULES) {
    DPTRC_ERR(TrcFileEnq, u"%s: to many granules (%d>%d)\n", fn, int(n), ENQ_STRM_MAX_GRANULES);
    return ENQ_INVALID_REQUEST;
  }
  // The granule count goes to GraCountFailed when the return code is nonzero, otherwise to
  // GraCount.
  OrvPutBe32(rc != 0 ? r->GraCountFailed : r->GraCount, n);
  uint32_t graOfs = OrvGetBe16(f->GraOffset);
  // All n granules must lie inside the body, starting at the form's 16-bit GraOffset.
  if (graOfs + n * ENQ_EXT_GRANULE_LN > uint32_t(bodyLen)) {
    DPTRC_ERR(TrcFileEnq, u"%s: granules beyond the record (%d at %d; %d bytes)\n", fn, int(n), int(graOfs), int(bodyLen));
    return ENQ_INVALID_REQUEST;
  }
  if (int r = putGranules(o, body + graOfs, n, subtype, fn, u"pRspObj->Gra", &ofs); r != 0) return r;
  OrvPutBe32(r->Granules, ofs);
  if (v2) {
    if (int r = putField(o, f->Tcode, ENQ_TCODE_LN, true, subtype, &ofs); r != 0)
      return failed(fn, u"pRem->Tcode", u"pRspObjSV2->CollisionTcode", r);
    OrvPutBe32(r->CollTcode, ofs);
  }
  // A StatOffset of 0 means there are no statistics.
  st->blockOfs = OrvGetBe16(f->StatOffset);
  return 0;
}


// Writes one query row as an array of member offsets. Slots 0 and 1 hold the Use and UseVB words,
// slot 2 holds the backup type byte, and slots 3 and up hold the texts, indexed by their type.
// Texts are found through kRowFields descriptors of 12 bytes each (type, offset, bytes), starting
// at byte 4.
int writeRow(const uint8_t* row, uint32_t rowLen, uint8_t subtype, Out& o, uint32_t* rowOfs) {
  const ORV_UTF16* fn = kFnWrite;
  uint32_t members[ENQ_STRM_ROW_MEMBERS] = {};
  if (int rc = putWord(o, host32(row + QR_USE), &members[0]); rc != 0)
    return failed(fn, u"pRows->Use", u"rowObjArray[0]", rc);
  if (int rc = putWord(o, host32(row + QR_USEVB), &members[1]); rc != 0)
    return failed(fn, u"pRows->UseVB", u"rowObjArray[1]", rc);
  ORV_UTF16 backup;
  // The backup type is the UTF-16 unit at byte 156 of the row, reduced to a 7-bit character before
  // it is put as a byte.
  std::memcpy(&backup, row + 156, 2);
  if (int rc = putByte(o, ORV_RAW(RscpU16CharToA7(backup)), &members[2]); rc != 0)
    return failed(fn, u"(ORV_RAW)UcToA7(pRows->BackupType)", u"rowObjArray[2]", rc);
  for (int d = 0; d < kRowFields; ++d) {
    const uint8_t* desc = row + 4 + 12 * d;
    uint32_t type = host32(desc), ofs = host32(desc + 4), bytes = host32(desc + 8);
    // A descriptor is accepted only with a type in 1..kRowFields not yet used, an even byte count
    // no wider than that type's field, and text lying after the row's fixed part and inside the
    // row. For example, ofs = rowLen - 4 with 6 bytes fails, since 6 > 4. Checking ofs > rowLen
    // first keeps rowLen - ofs from wrapping.
    if (type < 1 || type > kRowFields || members[type + 2] != 0 || bytes % 2 != 0 || bytes / 2 > uint32_t(EnqQryFieldWidth[type]) ||
        ofs < ENQ_STRM_ROW_TEXTS || ofs > rowLen || bytes > rowLen - ofs) {
      DPTRC_ERR(TrcFileEnq, u"%s: invalid row field %d (type %u, offset %u, %u bytes in a row of %u)\n", fn, d, unsigned(type),
               unsigned(ofs), unsigned(bytes), unsigned(rowLen));
      return ENQ_INVALID_REQUEST;
    }
    ORV_UTF16 text[ENQ_ARG_LN];
    int32_t n = int32_t(bytes / 2);
    std::memcpy(text, row + ofs, bytes);
    int32_t used = fieldTextLen(reinterpret_cast<const uint8_t*>(text), n, false);
    if (type == kRowFieldArg)
      for (int32_t k = 0; k < used; ++k)
        if (text[k] == 0xFFFF) text[k] = u'@';
    if (int rc = putText(o, text, used, subtype, &members[type + 2]); rc != 0)
      return failed(fn, u"pRows->Field", u"rowObjArray[type + 2]", rc);
  }
  if (int rc = putArray(o, members, ENQ_STRM_ROW_MEMBERS, rowOfs); rc != 0)
    return failed(fn, u"rowObjArray", u"pRowArray[i]", rc);
  return 0;
}

// Builds the query answer. Header words are copied from host order, and the answer holds an array
// of RowsAct rows. The rows lie back to back from RowsOffset, each beginning with its own 32-bit
// host-order length.
int writeQuery(const uint8_t* body, int32_t bodyLen, uint8_t subtype, Out& o, Stat* st) {
  const ORV_UTF16* fn = kFnWrite;
  if (bodyLen < QREC_ROWS_HDR) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(bodyLen + ENQ_SRV_REC_HDR_LN));
    return ENQ_INVALID_REQUEST;
  }
  uint8_t* obj = putMainObject(o, ENQ_TAG_QUERY_RSP, ENQ_OBJ_QUERY_RSP_LN, ENQ_EL_QUERY_RSP, 1, fn);
  if (obj == nullptr) return ENQ_BUFFER_TOO_SMALL;
  for (const WordRun& w : kQueRspWords)
    for (int i = 0; i < w.words; ++i) OrvPutBe32(obj + w.objOfs + 4 * i, host32(body + w.recOfs + 4 * i));
  EnqQueRspObject* r = reinterpret_cast<EnqQueRspObject*>(obj);
  for (int i = 0; i < 4; ++i) OrvPutBe32(r->ServerWords + 4 * i, host32(body + QREC_RSP_WORDS + 4 * i));

  uint32_t n = host32(body + QF_ROWS_ACT);
  uint32_t arrayOfs = 0;
  // A null source reserves n empty slots; the loop fills slot i once row i is written.
  if (int rc = putArray(o, nullptr, n, &arrayOfs); rc != 0) return failed(fn, u"NULL", u"pEntObj->Rows", rc);
  OrvPutBe32(r->Rows, arrayOfs);
  uint32_t pos = host32(body + QF_ROWS_OFS);
  for (uint32_t i = 0; i < n; ++i) {
    // Each row lies inside the record: its fixed part, then its length.
    uint32_t rowLen = pos <= uint32_t(bodyLen) - ENQ_STRM_ROW_TEXTS ? host32(body + pos) : 0;
    if (rowLen < ENQ_STRM_ROW_TEXTS || rowLen > uint32_t(bodyLen) - pos) {
      DPTRC_ERR(TrcFileEnq, u"%s: row %d outside the record (offset %u, length %u, record %d)\n", fn, int(i), unsigned(pos),
               unsigned(rowLen), int(bodyLen));
      return ENQ_INVALID_REQUEST;
    }
    uint32_t rowOfs = 0;
    if (int rc = writeRow(body + pos, rowLen, subtype, o, &rowOfs); rc != 0) return rc;
    // Slot i lies after the array's element header, 4 bytes per slot.
    OrvPutBe32(o.base + arrayOfs + ENQ_EL_HDR_LN + 4 * i, rowOfs);
    pos += rowLen;
  }
  st->blockOfs = host32(body + QF_W104);
  return 0;
}

// Appends the statistics object when the request's flags asked for it (tag 1 or 2, which give the
// same object) and the record has a block. Otherwise the answer's flags are cleared.
int writeStatistics(const uint8_t* body, int32_t bodyLen, uint8_t tag, const Stat& st, Out& o) {
  const ORV_UTF16* fn = kFnWrite;
  uint8_t* flags = o.base + offsetof(EnqStreamHeader, Flags);
  if (st.blockOfs == 0 || tag == 0) {
    *flags = 0;
    return 0;
  }
  if (tag != 1 && tag != 2) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid statistic tag (%d)\n", fn, int(tag));
    return ENQ_INVALID_REQUEST;
  }
  // The whole STAT_BLOCK_LN block must lie inside the body. The subtraction runs only once
  // blockOfs <= bodyLen.
  if (st.blockOfs > uint32_t(bodyLen) || uint32_t(bodyLen) - st.blockOfs < STAT_BLOCK_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: statistics beyond the record (offset %u, record %d)\n", fn, unsigned(st.blockOfs), int(bodyLen));
    return ENQ_INVALID_REQUEST;
  }
  *flags = ENQ_STRM_FLAG_STAT;
  if (!o.pad() || o.room() < ENQ_OBJ_STAT_LN) return tooSmall(fn, o.size, o.next() + ENQ_OBJ_STAT_LN);
  int32_t at = o.next();
  // The stream header points to the statistics object.
  OrvPutBe32(o.base + offsetof(EnqStreamHeader, StatOffset), uint32_t(at));
  uint8_t* obj = o.base + at;
  objectHeader(obj, ENQ_OBJ_STAT_LN, ENQ_EL_STATISTICS, 1);
  EnqStatObject* r = reinterpret_cast<EnqStatObject*>(obj);
  OrvPutBe32(r->Count, ENQ_OBJ_STAT_VALUES);
  const uint8_t* block = body + st.blockOfs;
  // The values are reordered: slot words w5..w49 come first, followed by w0..w4.
  std::memcpy(r->Values, block + kStatSlotsAt + 5 * 4, 45 * 4);
  std::memcpy(r->Values + 45 * 4, block + kStatSlotsAt, 5 * 4);
  // The statistics object becomes the end of the stream.
  o.len = at + ENQ_OBJ_STAT_LN;
  return 0;
}

}  // namespace

// Converts a request stream into a server record. A stream whose version is below ENQ_STRM_VERSION
// gets recLen 0, and nothing is written to rec. Otherwise the header is checked, and the record
// header and 48-byte shared head are written. The request or query object is then read.
int EnqConvStreamToInt(const ORV_RAW* strm, int32_t* strmLen, void*, ORV_RAW* rec, int32_t* recLen, int32_t recSize,
                       int* isQuery) {
  const ORV_UTF16* fn = kFnRead;
  int32_t len = *strmLen;
  // The first 4 bytes hold the version, which must be readable.
  if (len < 8) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
    return ENQ_INVALID_REQUEST;
  }
  uint32_t version = OrvGetBe32(strm);
  if (version < ENQ_STRM_VERSION) {
    // An external form or query record handed over as it is: only its opcode
    // is read, so it must reach that far.
    if (len < 42) {
      DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
      return ENQ_INVALID_REQUEST;
    }
    *recLen = 0;
    // For a passed-through form, isQuery comes from its opcode alone.
    if (isQuery != nullptr) *isQuery = OrvGetBe16(strm + offsetof(EnqExternalRequest, OpCode)) == OPCODE_QUERY;
    return 0;
  }
  if (int rc = checkHeader(strm, len, ENQ_STRM_KIND_REQUEST, fn); rc != 0) return rc;
  *recLen = ENQ_SRV_REC_HDR_LN + 48;
  if (recSize < *recLen) return tooSmall(fn, recSize, *recLen);
  const EnqStreamHeader* h = reinterpret_cast<const EnqStreamHeader*>(strm);
  EnqServerRecord* r = reinterpret_cast<EnqServerRecord*>(rec);
  std::memset(rec, 0, size_t(*recLen));
  OrvPutBe32(r->Version, ENQ_SRV_REC_VERSION);
  // The minor version is the version's low byte, clamped to the highest one this side knows. The
  // writer echoes it as ENQ_STRM_VERSION + Minor.
  uint32_t minor = version & 0xFF;
  if (minor > ENQ_STRM_MINOR_MAX) {
    DPTRC(TrcFileEnq, 2, u"%s: client version %d; reduce to own (%d)\n", fn, int(minor), ENQ_STRM_MINOR_MAX);
    minor = ENQ_STRM_MINOR_MAX;
  }
  r->Minor = uint8_t(minor);
  r->Format = h->Format;
  r->StrSubtype = h->StrSubtype;
  r->ErrorFlag = 0;
  // The request's flags become the tag that writeStatistics later checks.
  r->StatTag = h->Flags;

  uint8_t* body = rec + ENQ_SRV_REC_HDR_LN;
  OrvPutBe32(body, ENQ_EXT_VERSION);
  OrvPutBe32(body + 4, ENQ_EXT_FORMAT_ID);
  for (int at : {8, 10, 12}) putHost16(body + at, ENQ_QRY_MAGIC_CHAR);
  for (int at : {16, 20, 24}) putHost32(body + at, ENQ_QRY_MAGIC_INT);
  // The request id is kept at body offset 30; EnqConvStreamToExt copies it back into the answer
  // header.
  std::memcpy(body + 30, h->RequestId, 4);
  int rc;
  switch (h->ReqRspTag) {
    case ENQ_TAG_LOCK: rc = readLock(strm, len, rec, recSize, recLen); break;
    case ENQ_TAG_QUERY: rc = readQuery(strm, len, rec, recSize, recLen); break;
    default:
      DPTRC_ERR(TrcFileEnq, u"%s: ReqRspTag invalid (%d)\n", fn, int(h->ReqRspTag));
      return ENQ_INVALID_REQUEST;
  }
  if (rc != 0) return rc;
  if (isQuery != nullptr) *isQuery = h->ReqRspTag == ENQ_TAG_QUERY;
  // The sizes are written only after the reader succeeded, when recLen is final.
  OrvPutBe32(r->Size, uint32_t(*recLen));
  OrvPutBe32(body + 34, uint32_t(*recLen - ENQ_SRV_REC_HDR_LN));
  return 0;
}

// Converts a server record into an answer stream. A record with a version below
// ENQ_SRV_REC_VERSION gives strmLen 0. Otherwise the record's version, size and header are
// checked, and the stream header is written. The error, lock or query answer comes next, and
// statistics follow a successful lock or query answer.
int EnqConvStreamToExt(const ORV_RAW* rec, int32_t* recLen, void*, ORV_RAW* strm, int32_t* strmLen,
                       int32_t strmSize) {
  const ORV_UTF16* fn = kFnWrite;
  int32_t len = *recLen;
  if (len < 8) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
    return ENQ_INVALID_REQUEST;
  }
  uint32_t version = OrvGetBe32(rec);
  if (version < ENQ_SRV_REC_VERSION) {
    *strmLen = 0;
    return 0;
  }
  // A misaligned record is only warned about; the writer goes on.
  if (reinterpret_cast<uintptr_t>(rec) & 3)
    DPTRC_WARN(TrcFileEnq, u"%s: invalid alignment (ptr=%p; mask=%p)\n", fn, static_cast<const void*>(rec),
              reinterpret_cast<const void*>(uintptr_t(3)));
  if (version != ENQ_SRV_REC_VERSION) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid version (%d<>%d)\n", fn, int(version), ENQ_SRV_REC_VERSION);
    return ENQ_INVALID_REQUEST;
  }
  uint32_t size = OrvGetBe32(rec + 4);
  // The record's own size word must equal the length handed in.
  if (size != uint32_t(len)) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid size (%d<>%d)\n", fn, int(size), int(len));
    return ENQ_INVALID_REQUEST;
  }
  if (len < ENQ_SRV_REC_HDR_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
    return ENQ_INVALID_REQUEST;
  }
  *strmLen = ENQ_STRM_HDR_LN;
  if (strmSize < ENQ_STRM_HDR_LN) return tooSmall(fn, strmSize, ENQ_STRM_HDR_LN);
  const EnqServerRecord* r = reinterpret_cast<const EnqServerRecord*>(rec);
  putHeader(strm, ENQ_STRM_VERSION + r->Minor, r->Format, r->StrSubtype, ENQ_STRM_KIND_RESPONSE);
  // Output starts right after the stream header.
  Out o{strm, strmSize, ENQ_STRM_HDR_LN};
  int rc;
  if (r->ErrorFlag != 0) {
    rc = writeError(rec, len, o, r->StrSubtype);
  } else {
    const uint8_t* body = rec + ENQ_SRV_REC_HDR_LN;
    int32_t bodyLen = len - ENQ_SRV_REC_HDR_LN;
    if (bodyLen < 48) {
      DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(len));
      return ENQ_INVALID_REQUEST;
    }
    std::memcpy(strm + offsetof(EnqStreamHeader, RequestId), body + 30, 4);
    Stat st;
    // Any opcode other than OPCODE_QUERY is written as a lock answer.
    rc = OrvGetBe16(body + offsetof(EnqExternalRequest, OpCode)) == OPCODE_QUERY ? writeQuery(body, bodyLen, r->StrSubtype, o, &st)
                                         : writeLock(body, bodyLen, r->Minor, r->StrSubtype, o, &st);
    if (rc == 0) rc = writeStatistics(body, bodyLen, r->StatTag, st, o);
  }
  *strmLen = o.len;
  if (rc != 0) return rc;
  OrvPutBe32(strm + offsetof(EnqStreamHeader, Size), uint32_t(o.len));
  *recLen = 0;
  return 0;
}
