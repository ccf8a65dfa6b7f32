// Private helpers of the object stream: big-endian access, the writer's
// cursor, the element check shared by every reader, and the taking of a
// fixed-length text field (trailing blanks and everything from the first NUL
// left out).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "diag/trace.h"
#include "enc/objstream.h"
#include "enqdef/extform.h"
#include "enqdef/query.h"
#include "enqdef/request.h"
#include "text/byteorder.h"

namespace enqstrm {

// ---- host order (big-endian words: text/byteorder.h) ------------------------------------------------------------------------
inline uint32_t host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void putHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void putHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
// A 32-bit word in the given order.
inline uint32_t get32(const uint8_t* p, bool bigEndian) { return bigEndian ? OrvGetBe32(p) : host32(p); }

// ---- the writer's cursor ------------------------------------------------------------------
// `len` is the end of the last element; the next one starts at the next
// multiple of 4. The padding bytes are zeroed when an element is placed.
struct Out {
  uint8_t* base;
  int32_t size;
  int32_t len;

  int32_t next() const { return (len + 3) & ~3; }
  int32_t room() const { return size - next(); }
  // Zeroes the padding up to the next element; false when it leaves no room.
  bool pad() {
    int32_t n = next();
    if (n > size) return false;
    for (int32_t i = len; i < n; ++i) base[i] = 0;
    return true;
  }
};

// ---- reading elements ------------------------------------------------------------------------
// A checked view of one element.
struct El {
  const uint8_t* p;   // its first byte
  uint32_t len;       // its length field (inside the stream)
  uint8_t type, subtype;
  uint32_t word;      // bytes 8-11 (byte 8 of an element shorter than 12)
};
// The element at ofs: aligned to 4, its header and its whole length inside
// the stream. 0 or 4.
int elementAt(const uint8_t* strm, int32_t len, uint32_t ofs, El* el);
// The same, of one type and at least `minLen` bytes. 0 or 4.
int objectAt(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t type, uint32_t minLen, El* el);

// ---- texts of fixed-length fields -----------------------------------------------------------
// Units of a field of `width` units that travel: up to the first NUL, without
// trailing blanks (scanned from the end). Big-endian or host-order bytes.
int32_t fieldTextLen(const uint8_t* field, int32_t width, bool bigEndian);
// The first n units of a field in host order into dst.
void fieldTextCopy(ORV_UTF16* dst, const uint8_t* field, int32_t n, bool bigEndian);
// A text read by EnqStrmGetString (n units in buf) as a field of `width`
// units: blank-padded, a NUL behind, big-endian or host order, at `field`.
void fieldStore(uint8_t* field, const ORV_UTF16* buf, int32_t n, int32_t width, bool bigEndian);
// The string element at ofs as a field of `width` units (at most
// ENQ_ARG_LN), as EnqStrmGetString and fieldStore would store it: 0, or
// EnqStrmGetString's code with the field partly written.
int getField(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t* field, int32_t width, bool bigEndian);

// Puts the text of a field as a string element at the cursor. 0 or the put
// routine's code; *ofs the element's offset.
int putField(Out& o, const uint8_t* field, int32_t width, bool bigEndian, uint8_t subtype, uint32_t* ofs);
// Puts a host-order text as a string element at the cursor.
int putText(Out& o, const ORV_UTF16* text, int32_t n, uint8_t subtype, uint32_t* ofs);
// Puts an array of n offsets (null: zero) at the cursor.
int putArray(Out& o, const uint32_t* offsets, uint32_t n, uint32_t* ofs);
// Puts a word scalar or a byte scalar at the cursor.
int putWord(Out& o, uint32_t value, uint32_t* ofs);
int putByte(Out& o, uint8_t value, uint32_t* ofs);

// Writes the granules of an external form (n blocks of 368 bytes at `gra`)
// as in a request: Mode, Name and Arg strings and a 3-member array each, then
// the granule array, whose offset goes to *arrayOfs. `fn` names the caller
// and `arrayName` the granule array's place in the stream for the trace.
int putGranules(Out& o, const uint8_t* gra, uint32_t n, uint8_t subtype, const ORV_UTF16* fn,
                const ORV_UTF16* arrayName, uint32_t* arrayOfs);
// Reads a granule array into the external form at `form` (granules from 616,
// room checked against formSize; *formLen grows by 368 a granule); sets both
// granule counts and the granule offset. formSize and *formLen count in the
// caller's terms (a server record counts its header); `fn` names the caller.
int getGranules(const uint8_t* strm, int32_t len, uint32_t ofs, uint8_t* form, int32_t formSize, int32_t* formLen,
                const ORV_UTF16* fn);

// Checks the root header of a received stream of `len` bytes (its version
// is the caller's): alignment (a warning only), size, eye-catcher, kind. 0 or 4 (with the trace line under `fn`).
int checkHeader(const uint8_t* strm, int32_t len, uint8_t kind, const ORV_UTF16* fn);
// Zeroes an object of `len` bytes at `obj` and writes its element header.
void objectHeader(uint8_t* obj, uint32_t len, uint8_t type, uint32_t version);
// Places the main object behind the root header (the cursor moves past it)
// and sets the root header's ReqRspTag. Null, with the standard line, when
// the stream buffer has no room for it.
uint8_t* putMainObject(Out& o, uint8_t tag, uint32_t len, uint8_t type, uint32_t version, const ORV_UTF16* fn);
// Writes the root header's constant part.
void putHeader(uint8_t* strm, uint32_t version, uint8_t format, uint8_t subtype, uint8_t kind);

// ---- the objects' members ---------------------------------------------------------------
// Behind its element header (whose word is the object's version) an object
// holds 32-bit big-endian words: values, or the offsets of the elements that
// carry its texts and arrays (named after the field they carry). Every
// reader and writer takes a member's place from these records; the tables
// below name theirs through ENQ_OBJ_AT.
struct EnqReqObject {          // ENQ_EL_REQUEST
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t OpCode[4];           // the opcode as a 7-bit character, in the first byte
  uint8_t Operand[4];          // as the form carries it
  uint8_t Mode[4];             // 0 do not wait, 1 wait
  uint8_t Wildcard[4];         // string of one unit
  uint8_t Stamp[12];           // as the form carries it
  uint8_t User[4], UsVB[4], UsTp[4], Client[4], Uname[4], Tcode[4], Obj[4];  // strings
  uint8_t Granules[4];         // array of granule arrays
};
static_assert(sizeof(EnqReqObject) == ENQ_OBJ_REQUEST_LN && offsetof(EnqReqObject, User) == 40);

struct EnqRspObject {          // ENQ_EL_RESPONSE
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t ReturnCode[4];       // signed; the form keeps the low 16 bits
  uint8_t EnqId[28];           // the form's EnqId, ReqOrd and Stamp as they stand
  uint8_t CollUser[4], CollUname[4], CollObj[4];  // strings
  uint8_t OwnCollisions[4];    // the form keeps the low 16 bits
  uint8_t GraCountFailed[4];   // granules of a refused request
  uint8_t GraCount[4];         // granules of a granted one
  uint8_t Granules[4];         // array of granule arrays
  uint8_t CollTcode[4];        // string; version 2 only
};
static_assert(offsetof(EnqRspObject, CollTcode) == ENQ_OBJ_RESPONSE_LN &&
              sizeof(EnqRspObject) == ENQ_OBJ_RESPONSE2_LN && offsetof(EnqRspObject, Granules) == 68);

struct EnqQueObject {          // ENQ_EL_QUERY
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t Op[4], SubOp[4], SrvHd1[4];
  uint8_t SrvHd2[12], ClientId[12];
  uint8_t MaxSelect[4];
  uint8_t Wildcard[4];         // string of one unit
  uint8_t Continuation[12];
  uint8_t MyUser[4], MyUsVB[4], MyClient[4], MyUname[4], MyTcode[4];  // strings
  uint8_t User[4], UsVB[4], Client[4], Uname[4], Name[4], Arg[4];
};
static_assert(sizeof(EnqQueObject) == ENQ_OBJ_QUERY_LN && offsetof(EnqQueObject, MyUser) == 68);

struct EnqQueRspObject {       // ENQ_EL_QUERY_RSP
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t Rtc[4], SrvHd1[4], SrvHd2[12];
  uint8_t RowsMax[4], RowsOut[4];
  uint8_t ServerWords[16];     // the query record's bytes 116-131 as they stand
  uint8_t Continuation[12];
  uint8_t Rows[4];             // array of row arrays
};
static_assert(sizeof(EnqQueRspObject) == ENQ_OBJ_QUERY_RSP_LN && offsetof(EnqQueRspObject, Rows) == 68);

struct EnqErrObject {          // ENQ_EL_ERROR
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t Code[4];             // signed
  uint8_t Text[4];             // string
};
static_assert(sizeof(EnqErrObject) == ENQ_OBJ_ERROR_LN);

struct EnqStatObject {         // ENQ_EL_STATISTICS
  uint8_t Header[ENQ_EL_HDR_LN];
  uint8_t Unset12[4];
  uint8_t Count[4];            // values that follow: ENQ_OBJ_STAT_VALUES
  uint8_t Values[4 * ENQ_OBJ_STAT_VALUES];
};
static_assert(sizeof(EnqStatObject) == ENQ_OBJ_STAT_LN && offsetof(EnqStatObject, Values) == 20);

// The place of a member in its object, and the words from one member to
// another (both included), for the tables.
#define ENQ_OBJ_AT(object, member) static_cast<uint8_t>(offsetof(object, member))
#define ENQ_OBJ_WORDS(object, first, last) \
  static_cast<uint8_t>((offsetof(object, last) + sizeof(object::last) - offsetof(object, first)) / 4)

// ---- text fields of the objects ------------------------------------------------------------
// A text field of a record and the object member that carries its string
// element; the names are those of the trace lines. The record offsets are
// the external form's (enqdef/extform.h) and the query record's (enqdef/query.h)
// own; the checks below tie each row's width to the field it names.
struct TextField {
  uint16_t recOfs;            // byte offset in the external form or query record
  uint16_t width;             // units
  uint8_t objOfs;             // offset of the element's offset in the object
  const ORV_UTF16* recName;
  const ORV_UTF16* objName;
};
#define ENQ_EXT_TEXT(field) static_cast<uint16_t>(offsetof(EnqExternalRequest, field))
// Request object <-> external form.
inline constexpr TextField kReqTexts[] = {
    {ENQ_EXT_TEXT(User), ENQ_KEY_LN, ENQ_OBJ_AT(EnqReqObject, User), u"pRem->User", u"pReqObj->User"},
    {ENQ_EXT_TEXT(UsVB), ENQ_KEY_LN, ENQ_OBJ_AT(EnqReqObject, UsVB), u"pRem->UsVB", u"pReqObj->UsVB"},
    {ENQ_EXT_TEXT(UsTp), 1, ENQ_OBJ_AT(EnqReqObject, UsTp), u"pRem->UsTp", u"pReqObj->UsTp"},
    {ENQ_EXT_TEXT(Client), ENQ_CLIENT_LN, ENQ_OBJ_AT(EnqReqObject, Client), u"pRem->Client", u"pReqObj->Client"},
    {ENQ_EXT_TEXT(Uname), ENQ_UNAME_LN, ENQ_OBJ_AT(EnqReqObject, Uname), u"pRem->Uname", u"pReqObj->Uname"},
    {ENQ_EXT_TEXT(Tcode), ENQ_TCODE_LN, ENQ_OBJ_AT(EnqReqObject, Tcode), u"pRem->Tcode", u"pReqObj->Tcode"},
    {ENQ_EXT_TEXT(Obj), ENQ_OBJ_LN, ENQ_OBJ_AT(EnqReqObject, Obj), u"pRem->Obj", u"pReqObj->Obj"},
};
// Response object <-> external form: the collision fields.
inline constexpr TextField kRspTexts[] = {
    {ENQ_EXT_TEXT(CollUser), ENQ_KEY_LN, ENQ_OBJ_AT(EnqRspObject, CollUser), u"pRem->CollisionUser", u"pRspObj->CollisionUser"},
    {ENQ_EXT_TEXT(CollUname), ENQ_UNAME_LN, ENQ_OBJ_AT(EnqRspObject, CollUname), u"pRem->CollisionUname", u"pRspObj->CollisionUname"},
    {ENQ_EXT_TEXT(CollObj), ENQ_OBJ_LN, ENQ_OBJ_AT(EnqRspObject, CollObj), u"pRem->CollisionObj", u"pRspObj->CollisionObj"},
};
#undef ENQ_EXT_TEXT
// Each row names the start of a text field of the form and fits inside it:
// a row that disagrees with enqdef/extform.h fails the build.
constexpr bool fitsExtField(const TextField& t) {
#define ENQ_EXT_FIELD(f) {offsetof(EnqExternalRequest, f), sizeof(EnqExternalRequest::f)}
  constexpr struct {
    size_t at, size;
  } kFields[] = {ENQ_EXT_FIELD(User),     ENQ_EXT_FIELD(UsVB),  ENQ_EXT_FIELD(UsTp),
                 ENQ_EXT_FIELD(CollUser), ENQ_EXT_FIELD(Client), ENQ_EXT_FIELD(Uname),
                 ENQ_EXT_FIELD(CollUname), ENQ_EXT_FIELD(Tcode), ENQ_EXT_FIELD(Obj),
                 ENQ_EXT_FIELD(CollObj)};
#undef ENQ_EXT_FIELD
  for (const auto& f : kFields)
    if (f.at == t.recOfs) return 2u * t.width <= f.size;
  return false;
}
constexpr bool fitsExtFields(const TextField* t, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!fitsExtField(t[i])) return false;
  return true;
}
static_assert(fitsExtFields(kReqTexts, sizeof kReqTexts / sizeof kReqTexts[0]));
static_assert(fitsExtFields(kRspTexts, sizeof kRspTexts / sizeof kRspTexts[0]));

// Query object <-> query request record.
inline constexpr TextField kQueTexts[] = {
    {QF_MYUSER, ENQ_KEY_LN, ENQ_OBJ_AT(EnqQueObject, MyUser), u"pQue->MyUser", u"pQueObj->MyUser"},
    {QF_MYUSVB, ENQ_KEY_LN, ENQ_OBJ_AT(EnqQueObject, MyUsVB), u"pQue->MyUsVB", u"pQueObj->MyUsVB"},
    {QF_MYCLI, ENQ_CLIENT_LN, ENQ_OBJ_AT(EnqQueObject, MyClient), u"pQue->MyClient", u"pQueObj->MyClient"},
    {QF_MYUNAME, ENQ_UNAME_LN, ENQ_OBJ_AT(EnqQueObject, MyUname), u"pQue->MyUname", u"pQueObj->MyUname"},
    {QF_MYTCODE, ENQ_TCODE_LN, ENQ_OBJ_AT(EnqQueObject, MyTcode), u"pQue->MyTcode", u"pQueObj->MyTcode"},
    {QF_ZERO1, ENQ_KEY_LN, ENQ_OBJ_AT(EnqQueObject, User), u"pQue->User", u"pQueObj->User"},
    {QF_ZERO2, ENQ_KEY_LN, ENQ_OBJ_AT(EnqQueObject, UsVB), u"pQue->UsVB", u"pQueObj->UsVB"},
    {QF_CLIENT, ENQ_CLIENT_LN, ENQ_OBJ_AT(EnqQueObject, Client), u"pQue->Client", u"pQueObj->Client"},
    {QF_UNAME, ENQ_UNAME_LN, ENQ_OBJ_AT(EnqQueObject, Uname), u"pQue->Uname", u"pQueObj->Uname"},
    {QF_NAME, ENQ_NAME_LN, ENQ_OBJ_AT(EnqQueObject, Name), u"pQue->Name", u"pQueObj->Name"},
    {QF_ARG, ENQ_ARG_LN, ENQ_OBJ_AT(EnqQueObject, Arg), u"pQue->Arg", u"pQueObj->Arg"},
};
// The query texts lie in the record's text part, each ending before the next.
static_assert([] {
  for (size_t i = 0; i < sizeof kQueTexts / sizeof kQueTexts[0]; ++i) {
    uint32_t end = kQueTexts[i].recOfs + 2u * kQueTexts[i].width;
    if (kQueTexts[i].recOfs < QF_INTS_END || end > QF_TEXTS_END) return false;
    if (i + 1 < sizeof kQueTexts / sizeof kQueTexts[0] && end > kQueTexts[i + 1].recOfs) return false;
  }
  return true;
}());
// 32-bit words of the query object and where they stand in the query record.
struct WordRun {
  uint8_t objOfs;
  uint16_t recOfs;
  uint8_t words;
};
// Offsets in the query request record beyond the named header fields.
#define QREC_WILDCARD QF_WILDCARD
#define QREC_RSP_WORDS 116       // four words the server returns as they stand
#define QREC_CONTINUATION 132    // the three continuation words
#define QREC_ROWS_HDR int32_t{ENQ_QRY_HDR_SIZE}
inline constexpr WordRun kQueWords[] = {
    {ENQ_OBJ_AT(EnqQueObject, Op), QF_OP, ENQ_OBJ_WORDS(EnqQueObject, Op, Op)},
    {ENQ_OBJ_AT(EnqQueObject, SubOp), QF_SUBOP, ENQ_OBJ_WORDS(EnqQueObject, SubOp, SubOp)},
    {ENQ_OBJ_AT(EnqQueObject, SrvHd1), QF_SRVHD1, ENQ_OBJ_WORDS(EnqQueObject, SrvHd1, SrvHd1)},
    {ENQ_OBJ_AT(EnqQueObject, SrvHd2), QF_SRVHD2, ENQ_OBJ_WORDS(EnqQueObject, SrvHd2, SrvHd2)},
    {ENQ_OBJ_AT(EnqQueObject, ClientId), QF_CLIENTID, ENQ_OBJ_WORDS(EnqQueObject, ClientId, ClientId)},
    {ENQ_OBJ_AT(EnqQueObject, MaxSelect), QF_MAXSELECT, ENQ_OBJ_WORDS(EnqQueObject, MaxSelect, MaxSelect)},
    {ENQ_OBJ_AT(EnqQueObject, Continuation), QREC_CONTINUATION, ENQ_OBJ_WORDS(EnqQueObject, Continuation, Continuation)},
};
// The same for the query response object (words 116-131 travel as they stand).
inline constexpr WordRun kQueRspWords[] = {
    {ENQ_OBJ_AT(EnqQueRspObject, Rtc), QF_RTC, ENQ_OBJ_WORDS(EnqQueRspObject, Rtc, SrvHd2)},
    {ENQ_OBJ_AT(EnqQueRspObject, RowsMax), QF_ROWS_MAX, ENQ_OBJ_WORDS(EnqQueRspObject, RowsMax, RowsMax)},
    {ENQ_OBJ_AT(EnqQueRspObject, RowsOut), QF_ROWS_OUT, ENQ_OBJ_WORDS(EnqQueRspObject, RowsOut, RowsOut)},
    {ENQ_OBJ_AT(EnqQueRspObject, Continuation), QREC_CONTINUATION, ENQ_OBJ_WORDS(EnqQueRspObject, Continuation, Continuation)},
};
static_assert(QF_SRVHD1 == QF_RTC + 4 && QF_SRVHD2 == QF_SRVHD1 + 4 && QF_CLIENTID == QF_SRVHD2 + 12);
static_assert(QREC_RSP_WORDS == QF_WILDCARD + 4 && QREC_CONTINUATION == QREC_RSP_WORDS + 16 &&
              QREC_CONTINUATION + 12 == QF_MYUSER);

// The row field types 1 to 9 (widths: EnqQryFieldWidth).
inline constexpr uint32_t kRowFieldArg = QR_T_ARG;
inline constexpr int kRowFields = QR_T_TCODE;
static_assert(QR_T_NAME == 1 && QR_T_MODE == 2 && QR_T_USER == 4 && QR_T_USVB == 5 && QR_T_OBJ == 6 &&
              QR_T_CLIENT == 7 && QR_T_UNAME == 8 && QR_T_TCODE == 9);

// Reads the main object of an answer or request: its type, at most
// `maxVersion`, at least `minLen` bytes. 0 or 4 with a trace line.
int mainObject(const uint8_t* strm, int32_t len, uint8_t type, uint32_t maxVersion, uint32_t minLen,
               const ORV_UTF16* fn, const ORV_UTF16* what, El* el);

// The statistics of a server: 202-byte block of the external form <-> the
// statistics object.
#define STAT_BLOCK_LN ENQ_EXT_STAT_LN
// The block's 32-bit slots: slot i at 2 + 4 i.
inline constexpr int32_t kStatSlotsAt = int32_t(offsetof(EnqExternalStatistics, Slot));

// The head that the external form and the query record share: the same
// fields at the same places up to the wait mode (bytes 0-47); the query
// record's own fields start behind it.
inline constexpr int32_t kSharedHeadLn = int32_t(offsetof(EnqExternalRequest, GraOffset));
#define ENQ_EXT_AT(field) int32_t(offsetof(EnqExternalRequest, field))
static_assert(kSharedHeadLn == QF_QVERSION && QF_SIZE == ENQ_EXT_AT(Size) && QF_RESULT == ENQ_EXT_AT(ReturnCode) &&
              QF_OPCODE == ENQ_EXT_AT(OpCode) && QF_OPMODE == ENQ_EXT_AT(OpMode));
#undef ENQ_EXT_AT

// ---- failure lines -------------------------------------------------------------------------
// A failed element: the conversion's standard line; answers rc.
int failed(const ORV_UTF16* fn, const ORV_UTF16* from, const ORV_UTF16* to, int rc);
// Lack of room: the standard line; answers 128.
int tooSmall(const ORV_UTF16* fn, int32_t size, int32_t needed);

}  // namespace enqstrm
