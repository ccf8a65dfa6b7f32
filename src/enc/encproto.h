// The ENC protocol between an enqueue client and a standalone enqueue server:
// fragments of one NI message each (a 20-byte big-endian header and data),
// the connection record with its states, the parameter negotiation after
// every connect, shutdown, keep-alive and loopback, the parameter lists and
// the pack engine that writes and reads the fragment header.
#pragma once

#include <cstdint>

#include "ni/ni.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "text/orvtypes.h"

// --- codes, constants -------------------------------------------------------------------
enum : int {
  ENC_ERR_INTERN = -1, ENC_ERR_INVAL = -2, ENC_ERR_PROTO = -3, ENC_ERR_MSG2LARGE = -4,
  ENC_ERR_TIMEOUT = -5, ENC_ERR_CONCLOSED = -6, ENC_ERR_REFUSED = -7, ENC_ERR_OAM = -8,
  ENC_ERR_QUEUE_LIMIT = -9, ENC_ERR_ABORT = -10,
};

constexpr uint32_t ENC_MAGIC = 0xABCDE123u;
constexpr int ENC_HDR_LEN = 20;
constexpr int ENC_MAX_FRAG = 0x40000;
// The smallest fragment size a negotiation accepts from a peer: a header and
// one byte of data. A smaller receive or send size could carry nothing.
constexpr int ENC_MIN_FRAG = ENC_HDR_LEN + 1;
constexpr int ENC_OAM_LEN = 300;       // an OAM message, header included
constexpr int ENC_NAME_LEN = 100;      // connection names, units

// Destinations (header byte 16).
enum : uint8_t {
  ENC_DEST_SYNC_ENQUE = 1, ENC_DEST_ASYNC_ENQUE = 2, ENC_DEST_SERVER_ADMIN = 3,
  ENC_DEST_STAT_QUERY = 5, ENC_DEST_CONNECTION_ADM = 6, ENC_DEST_ENQ_TO_REP = 7,
  ENC_DEST_REP_TO_ENQ = 8, ENC_DEST_REJECT = 9,
};
// Types (header byte 19).
enum : uint8_t { ENC_SYNC_REQUEST = 0, ENC_ASYNC_REQUEST = 1, ENC_RESPONSE = 2 };
// OAM opcodes (header byte 17 of destination CONNECTION_ADM).
enum : uint8_t {
  ENC_OAM_LOOPBACK = 0, ENC_OAM_PARAM_REQ = 1, ENC_OAM_PARAM_RSP = 2, ENC_OAM_SHUT_RD = 3,
  ENC_OAM_SHUT_WR = 4, ENC_OAM_SHUT_BOTH = 5, ENC_OAM_KEEPALIVE = 6,
};
// Connection states.
enum : uint8_t {
  ENC_ST_IDLE = 0, ENC_ST_NICONN = 1, ENC_ST_OPEN = 2, ENC_ST_WR_SHUT = 3, ENC_ST_RD_SHUT = 4,
  ENC_ST_SHUT = 5, ENC_ST_CONN_PENDING = 6, ENC_ST_PARAMS_SENT = 7, ENC_ST_INVALID = 255,
};

// --- parameter lists ----------------------------------------------------------------------
enum : int32_t {
  ENCPARAM_RECV_LEN = 0, ENCPARAM_SEND_LEN = 1, ENCPARAM_MSG_TYPE = 2, ENCPARAM_SET_NAME = 3,
  ENCPARAM_SET_NOSUPP = 4, ENCPARAM_SET_VERSION = 5, ENCPARAM_SET_UCSUPPORT = 6,
};
// Unrecognised tags noted per list.
constexpr int ENC_MAX_UNKNOWN_TAGS = 1000;

// The decoded form of a parameter list. The list of unsupported tags is the
// record's own (EncParamSetFree releases it).
struct EncParamSet {
  uint8_t hasRecvLen;
  int32_t recvLen;
  uint8_t hasSendLen;
  int32_t sendLen;
  uint8_t hasMsgType;
  int32_t msgType;
  uint8_t hasName;
  ORV_UTF16 name[ENC_NAME_LEN + 1];
  uint8_t hasNoSupp;
  int32_t* noSupp;
  int32_t noSuppCount;
  uint8_t hasVersion;
  int32_t version;
  uint8_t hasUcSupport;
  int32_t ucSupport;
};

ORV_API void EncParamSetFree(EncParamSet* set);
// Adds a tag to the unsupported list: 0, or -1 without memory.
ORV_API int EncParamAddNoSupp(EncParamSet* set, int32_t tag);
// Decodes len bytes of list into set: 0, -1 (a value cannot be read) or -3
// (the list ends before its entries do, or no memory).
ORV_API int EncOAMParamParse(EncParamSet* set, const uint8_t* list, int len);
// Encodes set into buf; *len: in the room, out the list's length.
ORV_API void EncBuildParams(const EncParamSet* set, uint8_t* buf, int* len);
ORV_API const ORV_UTF16* EncParamName(int32_t tag);

// The pack engine: letters "c" (byte), "d" (32-bit big-endian) with an
// optional repeat count, "s" (16-bit text as zero-terminated UTF-8).
// *len: in the room (EncUnpack: the bytes that may be read), out the bytes
// written or read. 0 or -2.
ORV_API int EncPack(uint8_t* dst, int* len, const ORV_UTF16* format, ...);
ORV_API int EncUnpack(const uint8_t* src, int* len, const ORV_UTF16* format, ...);

// --- messages -----------------------------------------------------------------------------
struct EncMsg {
  uint32_t magic;
  uint8_t dest;
  uint8_t type;
  uint8_t opcode;
  uint32_t id;
  uint32_t totalLen;
  uint32_t fragLen;
  uint8_t moreFrags;
  uint8_t* data;    // the fragment's first byte: the header goes there
  void* freeCtx;    // the NI buffer holding the data, or the owner's context of a wrapped send
};

// --- the connection -----------------------------------------------------------------------
struct EncConnection;
typedef int (*EncConnectOp)(EncConnection* con, int32_t timeout);
typedef int (*EncCloseOp)(EncConnection* con);
struct EncConnOps {
  EncConnectOp connect;
  EncCloseOp close;
};

struct EncConnection {
  int32_t maxRecvFrag;
  int32_t maxSendFrag;
  uint8_t recvChecksum;
  uint8_t sendChecksum;
  int32_t version;
  NI_HDL niHdl;
  NI_NODEADDR peerAddr;
  uint16_t peerPort;          // host order
  ORV_UTF16 remoteName[ENC_NAME_LEN + 1];
  ORV_UTF16 localName[ENC_NAME_LEN + 1];
  NIBUF_ALLOC_FUNC alloc;
  NIBUF_FREE_FUNC freef;
  int32_t remoteMsgTypes;
  int32_t ownMsgTypes;
  uint8_t state;
  int32_t remoteUcSupport;
  EncConnOps ops;
};

ORV_API int EncConCreate(EncConnection** con);
ORV_API void EncConInit(EncConnection* con);
ORV_API void EncConTrace(const EncConnection* con, const ORV_UTF16* prefix);
ORV_API int EncConSetAlloc(EncConnection* con, NIBUF_ALLOC_FUNC alloc);
ORV_API int EncConSetFreef(EncConnection* con, NIBUF_FREE_FUNC freef);
ORV_API int EncConSetNiQueue(EncConnection* con, int maxQueue, int warnQueue);
ORV_API int EncConGetNiQueue(EncConnection* con, int* maxQueue, int* warnQueue);
ORV_API int EncGetLocalName(const EncConnection* con, ORV_UTF16* buf, int size);
ORV_API int EncGetRemoteName(const EncConnection* con, ORV_UTF16* buf, int size);
ORV_API int EncSetConnectionName(EncConnection* con, const ORV_UTF16* name);
ORV_API int EncDefaultName(EncConnection* con);

ORV_API int EncNiConnect(EncConnection* con, int32_t timeout);
ORV_API int EncNiClose(EncConnection* con);
ORV_API int EncNiShutdown(EncConnection* con, int mode, int32_t timeout);
ORV_API uint8_t EncNiNextState(int mode, uint8_t state);
// Writes what the NI out-queue of the connection still holds, waiting at most
// timeout ms for the socket each time (-1 without limit): 0, or an ENC code.
ORV_API int EncNiFlush(EncConnection* con, int32_t timeout);

ORV_API int EncFragSend(EncConnection* con, EncMsg* msg, int pack);
// Receives one fragment: 0, or an ENC code (ENC_ERR_QUEUE_LIMIT when NI's
// answer to a keep-alive of the peer would pass the handle's queue bound).
ORV_API int EncFragRecv(EncConnection* con, EncMsg* msg);
// The part of EncFragRecv behind the receive: takes the NI buffer of one
// received fragment (and clears *b), copies or keeps it, checks the header,
// handles OAM and rejects.
ORV_API int EncIFragTake(EncConnection* con, EncMsg* msg, NIBUF** b);
ORV_API int EncMsgToNet(EncConnection* con, EncMsg* msg);
ORV_API int EncSendParams(EncConnection* con, int32_t timeout);
ORV_API int EncRecvParams(EncConnection* con, int32_t timeout);
ORV_API int EncIDoOAMReq(EncConnection* con, EncMsg* msg);
ORV_API int EncDoOpCloseBoth(EncConnection* con, EncMsg* msg);
ORV_API int EncSendOAM(EncConnection* con, uint8_t opcode, uint8_t* buf, int len);

ORV_API int EncMsgCreate(EncMsg** msg, uint8_t* data, int payloadLen);
ORV_API int EncMsgAlloc(EncMsg** msg);
ORV_API int EncMsgCopy(EncMsg** copy, const EncMsg* msg);
ORV_API void EncMsgFree(EncMsg** msg);
ORV_API void EncMsgInit(EncMsg* msg, uint8_t* data, uint32_t fragLen);
ORV_API void EncNetToMsg(EncMsg* msg, uint8_t* buf, int capacity);
ORV_API uint8_t EncMsgNoReplyExpected(const EncMsg* msg);
ORV_API uint32_t EncNextMsgId(void);

ORV_API void EncHdrSetMagic(EncMsg* msg, uint32_t v);
ORV_API void EncHdrSetId(EncMsg* msg, uint32_t v);
ORV_API void EncHdrSetTotalLen(EncMsg* msg, uint32_t v);
ORV_API void EncHdrSetFragLen(EncMsg* msg, uint32_t v);
ORV_API void EncHdrSetDest(EncMsg* msg, uint8_t v);
ORV_API void EncHdrSetOpcode(EncMsg* msg, uint8_t v);
ORV_API void EncHdrSetMoreFrags(EncMsg* msg, uint8_t v);
ORV_API uint32_t EncHdrGetMagic(const uint8_t* hdr);
ORV_API uint32_t EncHdrGetId(const uint8_t* hdr);
ORV_API uint32_t EncHdrGetTotalLen(const uint8_t* hdr);
ORV_API uint32_t EncHdrGetFragLen(const uint8_t* hdr);
ORV_API uint8_t EncHdrGetDest(const uint8_t* hdr);
ORV_API uint8_t EncHdrGetOpcode(const uint8_t* hdr);
ORV_API uint8_t EncHdrGetMoreFrags(const uint8_t* hdr);

ORV_API void EncMsgTrc(const ORV_UTF16* prefix, const EncMsg* msg);
ORV_API const ORV_UTF16* EncDestinationName(int dest);
ORV_API const ORV_UTF16* EncMsgTypeName(int type);
ORV_API const ORV_UTF16* EncErrorName(int code);
ORV_API const ORV_UTF16* EncOpcodeName(int opcode);
