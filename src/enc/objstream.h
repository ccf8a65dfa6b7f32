// The enqueue object stream: the self-describing, byte-order-neutral form in
// which lock requests, listing queries and their answers travel between the
// enqueue client and a standalone enqueue server. A stream is a 36-byte root
// header ("enRootR") followed by a tree of typed elements; every integer is
// big-endian, every text UTF-8, every offset a byte offset from the first byte
// of the root header, and every element starts at a multiple of 4.
//
// Four conversions: the client writes a stream from an external request form
// or a query request record (EnqConvStreamToExtCli) and reads the server's
// answer back into it (EnqConvStreamToIntCli); the server reads a request
// stream into a server record (EnqConvStreamToInt) and writes the answer
// stream from it (EnqConvStreamToExt).
//
// Every reader checks each element before it reads it: its offset aligned and
// inside the stream, its length inside the stream, an array's members inside
// the array, a string's NUL inside the string. A stream that fails a check is
// refused with 4 before the element is read.
//
// Result codes of every conversion: 0, 4 (ENQ_INVALID_REQUEST: a structural
// fault), 8 (ENQ_ERROR: a text the converter refuses), 128
// (ENQ_BUFFER_TOO_SMALL); the client reader returns a server's error code.
// A failure leaves the output partly written; callers treat it as a failed
// request. No state: everything lives in the caller's buffers; any thread.
// Destination and record buffers are 2-byte aligned (their texts are written
// as 16-bit units).
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// ---- root header -----------------------------------------------------------------
#define ENQ_STRM_VERSION 256          // version of a request; answers add the minor
#define ENQ_STRM_MINOR_MAX 2          // highest minor version of this side
#define ENQ_STRM_HDR_LN 36            // root header; the main object follows it
#define ENQ_STRM_FORMAT 2             // format byte
#define ENQ_STRM_KIND_REQUEST 1
#define ENQ_STRM_KIND_RESPONSE 2
#define ENQ_STRM_MAX_GRANULES 40      // granules a request or a lock answer carries

// ReqRspTag of the root header.
enum : uint8_t {
  ENQ_TAG_LOCK = 1,
  ENQ_TAG_LOCK_RSP = 2,
  ENQ_TAG_QUERY = 3,
  ENQ_TAG_QUERY_RSP = 4,
  ENQ_TAG_ERROR = 5,
};
// Flags byte of the root header.
#define ENQ_STRM_FLAG_STAT_WANTED 2   // request: the opcode is OPCODE_STATISTICS
#define ENQ_STRM_FLAG_STAT 8          // response: a statistics object is present

struct EnqStreamHeader {
  uint8_t Version[4];      // 256 + minor version
  uint8_t Size[4];         // total size of the stream in bytes
  uint8_t EyeCatcher[8];   // "enRootR" and a NUL byte
  uint8_t Format;          // 2 (the server copies the request's)
  uint8_t StrSubtype;      // subtype of every string element: 1 or 3
  uint8_t Kind;            // 1 request, 2 response
  uint8_t Unset19;
  uint8_t RequestId[4];    // bytes 30-33 of the request, as they stand
  uint8_t ReqRspTag;       // ENQ_TAG_*
  uint8_t Flags;           // ENQ_STRM_FLAG_*
  uint8_t Unset26[2];
  uint8_t MainOffset[4];   // offset of the main object: 36
  uint8_t StatOffset[4];   // offset of the statistics object (flags 8 only)
};
static_assert(sizeof(EnqStreamHeader) == ENQ_STRM_HDR_LN);
static_assert(offsetof(EnqStreamHeader, RequestId) == 20 && offsetof(EnqStreamHeader, ReqRspTag) == 24);
static_assert(offsetof(EnqStreamHeader, MainOffset) == 28 && offsetof(EnqStreamHeader, StatOffset) == 32);

// ---- elements --------------------------------------------------------------------
// Every element begins with a 12-byte header: length (header included, padding
// not), type, subtype, two unset bytes, and a word: an array's member count, a
// scalar's value, a string's count of UTF-16 units, an object's version.
#define ENQ_EL_HDR_LN 12
enum : uint8_t {
  ENQ_EL_ARRAY = 1,
  ENQ_EL_SCALAR = 2,
  ENQ_EL_STRING = 3,
  ENQ_EL_REQUEST = 16,
  ENQ_EL_RESPONSE = 17,
  ENQ_EL_QUERY = 18,
  ENQ_EL_QUERY_RSP = 19,
  ENQ_EL_STATISTICS = 20,
  ENQ_EL_ERROR = 21,
};
#define ENQ_EL_SCALAR_BYTE 1   // scalar subtypes
#define ENQ_EL_SCALAR_WORD 4
#define ENQ_EL_STRING_UTF8 3   // string subtypes: both carry UTF-8
#define ENQ_EL_STRING_UTF8_1 1

// Object lengths.
#define ENQ_OBJ_REQUEST_LN 72
#define ENQ_OBJ_RESPONSE_LN 72
#define ENQ_OBJ_RESPONSE2_LN 76
#define ENQ_OBJ_QUERY_LN 112
#define ENQ_OBJ_QUERY_RSP_LN 72
#define ENQ_OBJ_ERROR_LN 20
#define ENQ_OBJ_STAT_LN 220
#define ENQ_OBJ_STAT_VALUES 50
#define ENQ_STRM_ROW_MEMBERS 12     // members of a row array
#define ENQ_STRM_GRANULE_MEMBERS 3  // members of a granule array: Mode, Name, Arg

// Query answer rows in a query request record (from byte 1096, host order):
// length (a multiple of 4), twelve descriptors {type, offset from the row,
// bytes}, Use, UseVB, BackupType (one unit), then the texts from byte 158.
#define ENQ_STRM_ROW_TEXTS 158

// ---- the server record ------------------------------------------------------------
// A 20-byte header in front of the body the server's request processing works
// on: an external request form (big-endian), a query request record (host
// order; rows at the body offset in RowsOffset), or an error body.
#define ENQ_SRV_REC_VERSION 0x00010000
#define ENQ_SRV_REC_HDR_LN 20
struct EnqServerRecord {
  uint8_t Version[4];    // 0x00010000, big-endian
  uint8_t Size[4];       // total size of the record, big-endian
  uint8_t Minor;         // negotiated minor version of the stream, 0 to 2
  uint8_t Format;        // format byte of the request stream
  uint8_t StrSubtype;    // string subtype of the request stream; the answer uses it
  uint8_t ErrorFlag;     // 0 normal body; otherwise an error body
  uint8_t StatTag;       // flags byte of the request: 0 none, 1 or 2 statistics wanted
  uint8_t Unset13[7];
};
static_assert(sizeof(EnqServerRecord) == ENQ_SRV_REC_HDR_LN);
// Error body: request id (host order), error code (signed, host order), then
// the error text as NUL-terminated UTF-16 (host order).
#define ENQ_SRV_ERR_REQID 20
#define ENQ_SRV_ERR_CODE 24
#define ENQ_SRV_ERR_TEXT 28

// ---- element routines --------------------------------------------------------------
// Put: writes one element at `at`, of which `room` bytes may be used; stores
// its length through elLen (may be null). 0; 128 when room is below the
// element's size or the converter finds the room full; 4 for a string subtype
// other than 1 and 3; 8 for a text the converter refuses.
ORV_API int EnqStrmPutArray(ORV_RAW* at, int32_t room, const uint32_t* offsets, uint32_t n, int32_t* elLen);
ORV_API int EnqStrmPutByte(ORV_RAW* at, int32_t room, uint8_t value, int32_t* elLen);
ORV_API int EnqStrmPutWord(ORV_RAW* at, int32_t room, uint32_t value, int32_t* elLen);
ORV_API int EnqStrmPutString(ORV_RAW* at, int32_t room, const ORV_UTF16* text, int32_t units, uint8_t subtype,
                             int32_t* elLen);
ORV_API int EnqStrmPutChar(ORV_RAW* at, int32_t room, ORV_UTF16 c, uint8_t subtype, int32_t* elLen);

// Get: reads the element at offset `ofs` of a stream of `len` bytes, after
// checking that it lies inside the stream. 0; 4 for an element outside the
// stream or of another type or subtype; 128 and 8 from the converter.
ORV_API int EnqStrmGetByte(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint8_t* value);
ORV_API int EnqStrmGetWord(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint32_t* value);
// The text into buf of `units` units (the NUL included); *outLen the units
// converted, *count (may be null) the count the element states.
ORV_API int EnqStrmGetString(const ORV_RAW* strm, int32_t len, uint32_t ofs, ORV_UTF16* buf, int32_t units,
                             int32_t* outLen, uint32_t* count);
// One character: a text of more than one unit fails with 128.
ORV_API int EnqStrmGetChar(const ORV_RAW* strm, int32_t len, uint32_t ofs, ORV_UTF16* c);
// An array: its member count and the address of its offset list.
ORV_API int EnqStrmGetArray(const ORV_RAW* strm, int32_t len, uint32_t ofs, uint32_t* n, const ORV_RAW** members);

// ---- client side -----------------------------------------------------------------------
// Writes the stream of a request: an external request form (big-endian) or a
// query request record (OPCODE_QUERY; host order when its tags at bytes 8 and 10 agree,
// else big-endian) of srcLen bytes. The source is not changed; callers keep the
// unconverted request all the same, since the answer is read over a copy of it.
// *strmLen: the stream's total size (also in header bytes 4-7).
ORV_API int EnqConvStreamToExtCli(const ORV_RAW* src, int32_t srcLen, ORV_RAW* strm, int32_t* strmLen,
                                  int32_t strmSize);
// Reads an answer stream of strmLen bytes into dst, which holds the request the
// answer belongs to (fields the answer does not carry keep their values).
// *dstLen: the destination's new size (also at bytes 34-37, big-endian).
// An error answer returns the server's code (8 for an error answer of code 0).
ORV_API int EnqConvStreamToIntCli(const ORV_RAW* strm, int32_t strmLen, ORV_RAW* dst, int32_t* dstLen,
                                  int32_t dstSize);

// ---- server side -------------------------------------------------------------------------
// Reads a request stream of *strmLen bytes into a server record of recSize
// bytes; *recLen its size. An input whose first word is below 256 is an
// unconverted form: *recLen := 0, nothing written. *isQuery (may be null): 1
// for a query, 0 for a lock request. `unused` is not read.
ORV_API int EnqConvStreamToInt(const ORV_RAW* strm, int32_t* strmLen, void* unused, ORV_RAW* rec, int32_t* recLen,
                               int32_t recSize, int* isQuery);
// Writes the answer stream of a server record of *recLen bytes; *recLen := 0
// (the record is consumed) and *strmLen the stream's size. A record whose
// version is below 0x00010000 writes nothing (*strmLen := 0).
ORV_API int EnqConvStreamToExt(const ORV_RAW* rec, int32_t* recLen, void* unused, ORV_RAW* strm, int32_t* strmLen,
                               int32_t strmSize);
