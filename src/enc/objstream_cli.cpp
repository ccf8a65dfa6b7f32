// The client's side of the object stream: the writer of lock requests (from an
// external request form) and queries (from a query request record), and the
// reader of the server's answers back into the same record: lock answers with
// their granules, query answers with their rows, error answers and statistics.
#include <cstring>

#include "enc/objstream_int.h"
#include "enqdef/extform.h"
#include "enqdef/opcodes.h"
#include "text/codepage.h"
#include "text/byteorder.h"

using namespace enqstrm;

namespace {

constexpr const ORV_UTF16* kFnWrite = u"EnqConvStreamToExtCli";
constexpr const ORV_UTF16* kFnRead = u"EnqConvStreamToIntCli";
// Answers are accepted from ENQ_STRM_VERSION up to this many minor versions above it;
// EnqConvStreamToIntCli rejects anything outside that range before it reads the header.
constexpr uint32_t kMaxAnswerVersion = ENQ_STRM_VERSION + ENQ_STRM_MINOR_MAX;

// ---- writer ----------------------------------------------------------------------------------

int writeLock(const uint8_t* src, int32_t srcLen, Out& o) {
  const ORV_UTF16* fn = kFnWrite;
  // The external form is read through this view, and every multi-byte field in it is taken as
  // big-endian.
  const EnqExternalRequest* f = reinterpret_cast<const EnqExternalRequest*>(src);
  // The length is checked again here, before any fixed field of the form is read, so writeLock
  // stays correct on its own.
  if (srcLen < ENQ_EXT_FIXED_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(srcLen));
    return ENQ_INVALID_REQUEST;
  }
  // The request object is placed right after the root header, and its members are filled below. A
  // null result means the stream buffer has no room; the trace line has already been written.
  uint8_t* obj = putMainObject(o, ENQ_TAG_LOCK, ENQ_OBJ_REQUEST_LN, ENQ_EL_REQUEST, 1, fn);
  if (obj == nullptr) return ENQ_BUFFER_TOO_SMALL;
  EnqReqObject* r = reinterpret_cast<EnqReqObject*>(obj);
  // The form's 16-bit opcode unit becomes a 7-bit character in the first byte of the OpCode word;
  // the other three bytes stay as putMainObject zeroed them.
  r->OpCode[0] = ORV_RAW(RscpU16CharToA7(OrvGetBe16(f->OpCode)));
  std::memcpy(r->Operand, f->Operand, 4);
  uint16_t mode = OrvGetBe16(f->OpMode);
  // Only the characters '0' and '1' are accepted. They become the numbers 0 and 1 in the object,
  // so a '1' in the form gives Mode 1.
  if (mode != u'0' && mode != u'1') {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid mode (%d)\n", fn, int(mode));
    return ENQ_INVALID_REQUEST;
  }
  OrvPutBe32(r->Mode, mode - u'0');
  std::memcpy(r->Stamp, f->Stamp, 12);

  const uint8_t subtype = ENQ_EL_STRING_UTF8;
  uint32_t ofs = 0;
  // The wildcard is sent as a string element of one unit, and the object holds that element's
  // offset.
  ORV_UTF16 wildcard = OrvGetBe16(f->WildcardChar);
  if (int rc = putText(o, &wildcard, 1, subtype, &ofs); rc != 0)
    return failed(fn, u"pRem->WildcardChar", u"pReqObj->WildcardChar", rc);
  OrvPutBe32(r->Wildcard, ofs);
  // Each text field of the form is read big-endian. Trailing blanks and everything from the first
  // NUL are dropped, and the resulting element's offset goes into the object member named in the
  // table row.
  for (const TextField& t : kReqTexts) {
    if (int rc = putField(o, src + t.recOfs, t.width, true, subtype, &ofs); rc != 0)
      return failed(fn, t.recName, t.objName, rc);
    OrvPutBe32(obj + t.objOfs, ofs);
  }

  uint32_t n = OrvGetBe16(f->GraCount);
  if (n > ENQ_STRM_MAX_GRANULES) {
    DPTRC_ERR(TrcFileEnq, u"%s: to many granules (%d>%d)\n", fn, int(n), ENQ_STRM_MAX_GRANULES);
    return ENQ_INVALID_REQUEST;
  }
  // GraOffset is relative to the form's start. For example, offset 616 with 2 granules needs 616 +
  // 2 × ENQ_EXT_GRANULE_LN bytes of source.
  uint32_t graOfs = OrvGetBe16(f->GraOffset);
  if (graOfs + n * ENQ_EXT_GRANULE_LN > uint32_t(srcLen)) {
    DPTRC_ERR(TrcFileEnq, u"%s: granules beyond the source (%d at %d; %d bytes)\n", fn, int(n), int(graOfs), int(srcLen));
    return ENQ_INVALID_REQUEST;
  }
  // putGranules writes each granule's strings and member array, then the array of granules. Only
  // the offset of that final array goes into the object.
  if (int rc = putGranules(o, src + graOfs, n, subtype, fn, u"pReqObj->Gra", &ofs); rc != 0) return rc;
  OrvPutBe32(r->Granules, ofs);
  return 0;
}

int writeQuery(const uint8_t* src, int32_t srcLen, Out& o) {
  const ORV_UTF16* fn = kFnWrite;
  // The record must hold the whole header up to the first row; the fixed word and text offsets
  // below all lie inside it.
  if (srcLen < QREC_ROWS_HDR) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(srcLen));
    return ENQ_INVALID_REQUEST;
  }
  // The message tag at 8 reads as the client's own at 10 when the record is
  // in this host's order; otherwise it is big-endian.
  bool hbo = std::memcmp(src + QF_MAGIC_MSG_C, src + QF_MAGIC_CLI_C, 2) == 0;
  DPTRC(TrcFileEnq, 3, u"%s: query type %s\n", fn, hbo ? u"hbo" : u"net");
  // When the tags differ, the record is in network order, and every word and text unit below is
  // then read big-endian.
  bool be = !hbo;
  uint8_t* obj = putMainObject(o, ENQ_TAG_QUERY, ENQ_OBJ_QUERY_LN, ENQ_EL_QUERY, 1, fn);
  if (obj == nullptr) return ENQ_BUFFER_TOO_SMALL;
  // Each run copies record words in the record's own order into big-endian object words, keeping
  // their sequence.
  for (const WordRun& w : kQueWords)
    for (int i = 0; i < w.words; ++i) OrvPutBe32(obj + w.objOfs + 4 * i, get32(src + w.recOfs + 4 * i, be));

  const uint8_t subtype = ENQ_EL_STRING_UTF8;
  uint32_t ofs = 0;
  ORV_UTF16 wildcard = 0;
  // The single wildcard unit is converted to host order first, because putText takes host-order
  // text.
  fieldTextCopy(&wildcard, src + QREC_WILDCARD, 1, be);
  if (int rc = putText(o, &wildcard, 1, subtype, &ofs); rc != 0)
    return failed(fn, u"pQue->WildcardChar", u"pQueObj->WildcardChar", rc);
  OrvPutBe32(reinterpret_cast<EnqQueObject*>(obj)->Wildcard, ofs);
  for (const TextField& t : kQueTexts) {
    if (int rc = putField(o, src + t.recOfs, t.width, be, subtype, &ofs); rc != 0)
      return failed(fn, t.recName, t.objName, rc);
    OrvPutBe32(obj + t.objOfs, ofs);
  }
  return 0;
}

// ---- reader ----------------------------------------------------------------------------------

constexpr uint32_t kStatValuesAt = offsetof(EnqStatObject, Values);

// Appends the external statistics block at *dstLen and advances *dstLen past it. The block's place
// has already been recorded by the caller.
int readStatistics(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t* dst, int32_t dstSize, int32_t* dstLen) {
  const ORV_UTF16* fn = kFnRead;
  El el;
  // The element must lie in the stream, have the statistics type, and be long enough to reach
  // Values before Count is read.
  if (elementAt(strm, len, ofs, &el) != 0 || el.type != ENQ_EL_STATISTICS || el.len < kStatValuesAt) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid statistics object (offset %u)\n", fn, unsigned(ofs));
    return ENQ_INVALID_REQUEST;
  }
  // The element's word is the object's version, and only versions up to 1 are read.
  if (el.word > 1) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid version (%d>%d)\n", fn, int(el.word), 1);
    return ENQ_INVALID_REQUEST;
  }
  uint32_t n = OrvGetBe32(reinterpret_cast<const EnqStatObject*>(el.p)->Count);
  // The count is capped at ENQ_OBJ_STAT_VALUES, so a larger count can't push the length check past
  // the element.
  uint32_t used = n < ENQ_OBJ_STAT_VALUES ? n : ENQ_OBJ_STAT_VALUES;
  if (kStatValuesAt + 4 * used > el.len) {
    DPTRC_ERR(TrcFileEnq, u"%s: statistics of %u values in %u bytes\n", fn, unsigned(n), unsigned(el.len));
    return ENQ_INVALID_REQUEST;
  }
  int32_t at = *dstLen;
  if (at + STAT_BLOCK_LN > dstSize) return tooSmall(fn, dstSize, at + STAT_BLOCK_LN);
  *dstLen = at + STAT_BLOCK_LN;
  uint8_t* block = dst + at;
  uint8_t* slots = block + kStatSlotsAt;
  // The slots are zeroed first because the copies below are all-or-nothing per range. A count of
  // 30, for instance, fills only slots 5-19 and leaves the rest zero.
  std::memset(slots, 0, STAT_BLOCK_LN - kStatSlotsAt);
  // Values 0-44 go to slots 5-49, values 45-49 to slots 0-4.
  const uint8_t* v = el.p + kStatValuesAt;
  // The values are copied byte for byte, so they keep the stream's big-endian order in the block.
  if (n >= 15) std::memcpy(slots + 5 * 4, v, 15 * 4);
  if (n >= 45) std::memcpy(slots + 20 * 4, v + 15 * 4, 30 * 4);
  if (n >= 50) std::memcpy(slots, v + 45 * 4, 5 * 4);
  return 0;
}

int readLock(const uint8_t* strm, int32_t len, const uint32_t* statOfs, uint8_t* dst, int32_t dstSize, int32_t* dstLen) {
  const ORV_UTF16* fn = kFnRead;
  El obj;
  // Response versions 1 and 2 are accepted. Only the members up to ENQ_OBJ_RESPONSE_LN are
  // required, so a version-2 CollTcode is never read here.
  if (int rc = mainObject(strm, len, ENQ_EL_RESPONSE, 2, ENQ_OBJ_RESPONSE_LN, fn, u"response", &obj); rc != 0)
    return rc;
  // dst is the caller's form. Its shared head was just written by EnqConvStreamToIntCli, which
  // left *dstLen at kSharedHeadLn.
  EnqExternalRequest* f = reinterpret_cast<EnqExternalRequest*>(dst);
  const EnqRspObject* r = reinterpret_cast<const EnqRspObject*>(obj.p);
  OrvPutBe16(f->ReturnCode, uint16_t(OrvGetBe32(r->ReturnCode)));
  *dstLen += ENQ_EXT_FIXED_LN - kSharedHeadLn;
  if (*dstLen > dstSize) return tooSmall(fn, dstSize, *dstLen);
  std::memcpy(f->EnqId, r->EnqId, sizeof r->EnqId);
  for (const TextField& t : kRspTexts)
    if (int rc = getField(strm, len, OrvGetBe32(obj.p + t.objOfs), dst + t.recOfs, t.width, true); rc != 0)
      return failed(fn, t.objName, t.recName, rc);
  OrvPutBe16(f->OwnCollisions, uint16_t(OrvGetBe32(r->OwnCollisions)));
  // Each granule read grows *dstLen by 368 and is room-checked against dstSize. This call also
  // sets the form's granule counts and offset.
  if (int rc = getGranules(strm, len, OrvGetBe32(r->Granules), dst, dstSize, dstLen, fn); rc != 0) return rc;
  if (statOfs == nullptr) {
    OrvPutBe16(f->StatOffset, 0);
    return 0;
  }
  // The form holds the block's offset in 16 bits.
  if (*dstLen > 0xFFFF) {
    DPTRC_ERR(TrcFileEnq, u"%s: statistics beyond the form's reach (%d)\n", fn, int(*dstLen));
    return ENQ_INVALID_REQUEST;
  }
  // The statistics block will start at the form's current end, which is exactly where
  // readStatistics appends it.
  OrvPutBe16(f->StatOffset, uint32_t(*dstLen));
  return readStatistics(strm, len, *statOfs, dst, dstSize, dstLen);
}

// One row of a query answer at *dstLen.
int readRow(const uint8_t* strm, int32_t len, uint32_t ofs, int32_t rowIndex, uint8_t* dst, int32_t dstSize,
            int32_t* dstLen) {
  const ORV_UTF16* fn = kFnRead;
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: element outside the stream (offset %u, size %d)\n", fn, unsigned(ofs), int(len));
    return ENQ_INVALID_REQUEST;
  }
  if (el.type != ENQ_EL_ARRAY) {
    DPTRC_ERR(TrcFileEnq, u"%s: rows.el not of type array (%d<>%d)\n", fn, int(el.type), int(ENQ_EL_ARRAY));
    return ENQ_INVALID_REQUEST;
  }
  // m points at the array's members: cnt big-endian offsets of 4 bytes each, one per member
  // element.
  uint32_t cnt = 0;
  const uint8_t* m = nullptr;
  if (EnqStrmGetArray(strm, len, ofs, &cnt, &m) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: array of %u members in %u bytes\n", fn, unsigned(el.word), unsigned(el.len));
    return ENQ_INVALID_REQUEST;
  }
  // Members 0-2 are the Use word, the UseVB word and the backup byte, and any further members are
  // the row's texts. Fewer than three members can't form a row.
  if (cnt < 3) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid request (%d<3)\n", fn, int(cnt));
    return ENQ_INVALID_REQUEST;
  }
  int32_t rowStart = *dstLen;
  // A row's fixed part, made of the length word, the descriptors and the three scalars, takes
  // ENQ_STRM_ROW_TEXTS bytes before its texts.
  if (rowStart + ENQ_STRM_ROW_TEXTS > dstSize) return tooSmall(fn, dstSize, rowStart + ENQ_STRM_ROW_TEXTS);
  uint8_t* row = dst + rowStart;
  uint32_t use = 0, useVB = 0;
  uint8_t backup = 0;
  if (int rc = EnqStrmGetWord(strm, len, OrvGetBe32(m), &use); rc != 0)
    return failed(fn, u"pElArray->Objects[0]", u"pRow->Use", rc);
  if (int rc = EnqStrmGetWord(strm, len, OrvGetBe32(m + 4), &useVB); rc != 0)
    return failed(fn, u"pElArray->Objects[1]", u"pRow->UseVB", rc);
  if (int rc = EnqStrmGetByte(strm, len, OrvGetBe32(m + 8), &backup); rc != 0)
    return failed(fn, u"pElArray->Objects[2]", u"pRow->BackupType", rc);
  // The scalars are stored in host order at fixed places in the row's fixed part.
  putHost32(row + 148, use);
  putHost32(row + 152, useVB);
  putHost16(row + 156, backup);

  // next is an absolute position in dst. It is held in 64 bits so the room sums below can't wrap
  // around.
  int64_t next = rowStart + ENQ_STRM_ROW_TEXTS;
  uint32_t j = 0;
  // j counts the text members, which are members j + 3. A tenth text is rejected, because the row
  // has descriptors only for field types 1 to 9.
  for (; j + 3 < cnt; ++j) {
    if (j >= 9) {
      DPTRC_ERR(TrcFileEnq, u"%s: invalid field (%d)\n", fn, int(j + 1));
      return ENQ_INVALID_REQUEST;
    }
    uint32_t textOfs = OrvGetBe32(m + 4 * (j + 3));
    El s;
    if (elementAt(strm, len, textOfs, &s) != 0) return failed(fn, u"pElArray->Objects[j + 3]", u"pRow->Text", 4);
    uint32_t count = s.word;
    // Room is checked for the text plus one extra unit. For example, 5 units at position 400 need
    // 412 bytes.
    if (next + 2 * int64_t(count) + 2 > dstSize) {
      int64_t need = next + 2 * int64_t(count) + 2;
      return tooSmall(fn, dstSize, int32_t(need > INT32_MAX ? INT32_MAX : need));
    }
    ORV_UTF16* text = reinterpret_cast<ORV_UTF16*>(dst + next);
    int32_t got = 0;
    // The buffer allows count + 1 units, and the number of units read must equal the element's own
    // count exactly.
    int rc = EnqStrmGetString(strm, len, textOfs, text, int32_t(count) + 1, &got, nullptr);
    if (rc != 0) return failed(fn, u"pElArray->Objects[j + 3]", u"pRow->Text", rc);
    // Text member j carries field type j + 1, and its width limit comes from EnqQryFieldWidth.
    int32_t max = EnqQryFieldWidth[j + 1];
    if (uint32_t(got) != count) {
      DPTRC_ERR(TrcFileEnq, u"%s: invalid request (%d<>%d/%d-%d/%d)\n", fn, int(got), int(count), int(max), int(rowIndex),
               int(j));
      return ENQ_INVALID_REQUEST;
    }
    if (got > max) {
      DPTRC_ERR(TrcFileEnq, u"%s: invalid request (%d>%d)\n", fn, int(got), int(max));
      return ENQ_INVALID_REQUEST;
    }
    // Inside the Arg field, each '@' is stored as 0xFFFF.
    if (j + 1 == kRowFieldArg)
      for (int32_t k = 0; k < got; ++k)
        if (text[k] == u'@') text[k] = 0xFFFF;
    // Descriptor j holds the field type, the text's offset from the row's start and its length in
    // bytes. The extra unit that was room-checked is not counted in next.
    uint8_t* d = row + 4 + 12 * j;
    putHost32(d, j + 1);
    putHost32(d + 4, uint32_t(next - rowStart));
    putHost32(d + 8, uint32_t(2 * count));
    next += 2 * int64_t(count);
  }
  // The descriptors past the last text are zeroed, up to ENQ_STRM_ROW_MEMBERS.
  std::memset(row + 4 + 12 * j, 0, 12 * (ENQ_STRM_ROW_MEMBERS - j));
  // The row's end is rounded up to 4, so 410 becomes 412 and the next row starts aligned.
  int64_t end = (next + 3) & ~int64_t(3);
  if (end > dstSize) return tooSmall(fn, dstSize, int32_t(end));
  // The row's first word holds its whole length, padding included.
  putHost32(row, uint32_t(end - rowStart));
  *dstLen = int32_t(end);
  return 0;
}

int readQuery(const uint8_t* strm, int32_t len, const uint32_t* statOfs, uint8_t* dst, int32_t dstSize, int32_t* dstLen) {
  const ORV_UTF16* fn = kFnRead;
  El obj;
  if (int rc = mainObject(strm, len, ENQ_EL_QUERY_RSP, 1, ENQ_OBJ_QUERY_RSP_LN, fn, u"query response", &obj);
      rc != 0)
    return rc;
  // The result field is set to 0 before the room check, since the bytes at QF_RESULT lie inside
  // the shared head already counted.
  OrvPutBe16(dst + QF_RESULT, 0);
  *dstLen += QREC_ROWS_HDR - QF_QVERSION;
  if (*dstLen > dstSize) return tooSmall(fn, dstSize, *dstLen);
  putHost32(dst + QF_QVERSION, 1);
  putHost32(dst + QF_OP, ENQ_QRY_OP_ANSWER);
  putHost32(dst + QF_SUBOP, 0);
  for (const WordRun& w : kQueRspWords)
    for (int i = 0; i < w.words; ++i) putHost32(dst + w.recOfs + 4 * i, OrvGetBe32(obj.p + w.objOfs + 4 * i));
  const EnqQueRspObject* r = reinterpret_cast<const EnqQueRspObject*>(obj.p);
  // These 16 bytes are copied without any change of byte order.
  std::memcpy(dst + QREC_RSP_WORDS, r->ServerWords, sizeof r->ServerWords);
  // Rows begin immediately after the record header.
  putHost32(dst + QF_ROWS_OFS, QREC_ROWS_HDR);

  uint32_t ofs = OrvGetBe32(r->Rows);
  El el;
  if (elementAt(strm, len, ofs, &el) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: element outside the stream (offset %u, size %d)\n", fn, unsigned(ofs), int(len));
    return ENQ_INVALID_REQUEST;
  }
  uint32_t n = 0;
  const uint8_t* rows = nullptr;
  if (el.type != ENQ_EL_ARRAY || EnqStrmGetArray(strm, len, ofs, &n, &rows) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: rows not of type array (%d<>%d)\n", fn, int(el.type), int(ENQ_EL_ARRAY));
    return ENQ_INVALID_REQUEST;
  }
  // The row count goes to byte 100 and the statistics offset to byte 104, both in host order.
  putHost32(dst + 100, n);
  // Rows are appended in stream order, and the first failing row ends the whole read.
  for (uint32_t i = 0; i < n; ++i)
    if (int rc = readRow(strm, len, OrvGetBe32(rows + 4 * i), int32_t(i), dst, dstSize, dstLen); rc != 0) return rc;
  if (statOfs == nullptr) {
    putHost32(dst + 104, 0);
    return 0;
  }
  putHost32(dst + 104, uint32_t(*dstLen));
  return readStatistics(strm, len, *statOfs, dst, dstSize, dstLen);
}

int readError(const uint8_t* strm, int32_t len) {
  const ORV_UTF16* fn = kFnRead;
  El obj;
  if (int rc = mainObject(strm, len, ENQ_EL_ERROR, 1, ENQ_OBJ_ERROR_LN, fn, u"error", &obj); rc != 0) return rc;
  const EnqErrObject* r = reinterpret_cast<const EnqErrObject*>(obj.p);
  int32_t code = int32_t(OrvGetBe32(r->Code));
  // The text is read only for the trace line; nothing from it reaches the caller's record.
  ORV_UTF16 text[1024];
  int32_t n = 0;
  if (int rc = EnqStrmGetString(strm, len, OrvGetBe32(r->Text), text, 1024, &n, nullptr); rc != 0)
    return failed(fn, u"pErrObj->ErrorText", u"errorText", rc);
  DPTRC_ERR(TrcFileEnq, u"%s: server error detected: %d-'%s'\n", fn, int(code), text);
  // An error answer never reads as success: the destination still holds the
  // request, not an answer.
  return code != 0 ? code : ENQ_ERROR;
}

}  // namespace

// Builds a request stream from the caller's form or query record: the root header first, then the
// main object and its elements, with Size written last.
int EnqConvStreamToExtCli(const ORV_RAW* src, int32_t srcLen, ORV_RAW* strm, int32_t* strmLen, int32_t strmSize) {
  const ORV_UTF16* fn = kFnWrite;
  *strmLen = ENQ_STRM_HDR_LN;
  if (strmSize < ENQ_STRM_HDR_LN) return tooSmall(fn, strmSize, ENQ_STRM_HDR_LN);
  if (srcLen < ENQ_EXT_FIXED_LN) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(srcLen));
    return ENQ_INVALID_REQUEST;
  }
  putHeader(strm, ENQ_STRM_VERSION, ENQ_STRM_FORMAT, ENQ_EL_STRING_UTF8, ENQ_STRM_KIND_REQUEST);
  // The request id is the form's ServerWord. The reader later requires the answer to carry the
  // same id.
  std::memcpy(strm + offsetof(EnqStreamHeader, RequestId), src + offsetof(EnqExternalRequest, ServerWord), 4);
  Out o{strm, strmSize, ENQ_STRM_HDR_LN};
  uint16_t op = OrvGetBe16(src + offsetof(EnqExternalRequest, OpCode));
  int rc;
  // OPCODE_QUERY selects the query record layout. Every other opcode is written as a lock request,
  // and the statistics opcode additionally asks for statistics in the header flags.
  if (op == OPCODE_QUERY) {
    rc = writeQuery(src, srcLen, o);
  } else {
    if (op == OPCODE_STATISTICS) strm[offsetof(EnqStreamHeader, Flags)] = ENQ_STRM_FLAG_STAT_WANTED;
    rc = writeLock(src, srcLen, o);
  }
  *strmLen = o.len;
  if (rc != 0) return rc;
  OrvPutBe32(strm + offsetof(EnqStreamHeader, Size), uint32_t(o.len));
  return 0;
}

// Reads a response stream into dst, which still holds the request it answers. The shared head is
// written first, and the answer kind then selects the reader.
int EnqConvStreamToIntCli(const ORV_RAW* strm, int32_t strmLen, ORV_RAW* dst, int32_t* dstLen, int32_t dstSize) {
  const ORV_UTF16* fn = kFnRead;
  // Eight bytes are needed here because the version word is read before checkHeader runs.
  if (strmLen < 8) {
    DPTRC_ERR(TrcFileEnq, u"%s: source too small (%d)\n", fn, int(strmLen));
    return ENQ_INVALID_REQUEST;
  }
  uint32_t version = OrvGetBe32(strm);
  if (version < ENQ_STRM_VERSION) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid version (%d)\n", fn, int(version));
    return ENQ_INVALID_REQUEST;
  }
  if (version > kMaxAnswerVersion) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid version (%d>%d)\n", fn, int(version), int(kMaxAnswerVersion));
    return ENQ_INVALID_REQUEST;
  }
  if (int rc = checkHeader(strm, strmLen, ENQ_STRM_KIND_RESPONSE, fn); rc != 0) return rc;
  *dstLen = kSharedHeadLn;
  if (dstSize < kSharedHeadLn) return tooSmall(fn, dstSize, kSharedHeadLn);
  putHost16(dst + QF_MAGIC_MSG_C, ENQ_QRY_MAGIC_CHAR);
  putHost16(dst + QF_MAGIC_SRV_C, ENQ_QRY_MAGIC_CHAR);
  putHost32(dst + QF_MAGIC_MSG_I, ENQ_QRY_MAGIC_INT);
  putHost32(dst + QF_MAGIC_SRV_I, ENQ_QRY_MAGIC_INT);
  const EnqStreamHeader* h = reinterpret_cast<const EnqStreamHeader*>(strm);
  // The id in dst is the one the writer copied into the request, so a mismatch means this answer
  // belongs to another request.
  uint32_t strmId = OrvGetBe32(h->RequestId), dstId = OrvGetBe32(dst + offsetof(EnqExternalRequest, ServerWord));
  if (strmId != dstId) {
    DPTRC_ERR(TrcFileEnq, u"%s: invalid request id (%d<>%d)\n", fn, int(strmId), int(dstId));
    return ENQ_INVALID_REQUEST;
  }
  // The statistics object, when the flags announce one (null: none).
  uint32_t statAt = OrvGetBe32(h->StatOffset);
  // A statistics object is read only when Flags equals ENQ_STRM_FLAG_STAT exactly; otherwise
  // statOfs is null.
  const uint32_t* statOfs = h->Flags == ENQ_STRM_FLAG_STAT ? &statAt : nullptr;
  int rc;
  switch (h->ReqRspTag) {
    case ENQ_TAG_LOCK_RSP: rc = readLock(strm, strmLen, statOfs, dst, dstSize, dstLen); break;
    case ENQ_TAG_QUERY_RSP: rc = readQuery(strm, strmLen, statOfs, dst, dstSize, dstLen); break;
    // An error answer returns at once, so dst's Size is left as it was.
    case ENQ_TAG_ERROR: return readError(strm, strmLen);
    default:
      DPTRC_ERR(TrcFileEnq, u"%s: ReqRspTag invalid (%d)\n", fn, int(h->ReqRspTag));
      return ENQ_INVALID_REQUEST;
  }
  if (rc != 0) return rc;
  // Size is written only after a lock or query answer has been read in full, and it covers
  // everything appended, statistics included.
  OrvPutBe32(dst + offsetof(EnqExternalRequest, Size), uint32_t(*dstLen));
  return 0;
}
