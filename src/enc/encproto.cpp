// The ENC protocol: the connection record and its states, connect with
// parameter negotiation, sending and receiving one fragment, the OAM
// operations (negotiation, shutdown, loopback, keep-alive), the message
// record with its header accessors, names and trace lines.
//
// Every fragment is one NI message over a buffered NI handle. A fragment is
// sent straight from the caller's buffer with its header written into the 20
// bytes in front of the data; received data are copied once into the
// caller's receive space (or stay in NI's buffer when an allocator is set).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "diag/trace.h"
#include "enc/encproto.h"
#include "enc/objstream_int.h"
#include "os/thr.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {

// Process-wide counter behind EncNextMsgId, shared by every connection; it is only advanced
// through ThrAtomicIncr, so concurrent senders each get their own value.
uint32_t g_msgId = 0;


const ORV_UTF16* YesNo(bool b) { return b ? u"YES" : u"NO"; }

// Closes the NI handle of a connection and makes it idle.
void CloseCon(EncConnection* con) {
  // The handle is closed only when one is held, so a second call is harmless; the record always
  // ends with no handle and ENC_ST_IDLE, from which EncNiConnect starts a fresh connect.
  if (con->niHdl >= 0) NiCloseHandle(con->niHdl);
  con->niHdl = -1;
  con->state = ENC_ST_IDLE;
}

// Loopback and keep-alive fragments are consumed here: nothing is sent back and the state stays as
// it was.
int DoNothing(EncConnection*, EncMsg*) { return 0; }
int DoShutRead(EncConnection* con, EncMsg*) {
  // A peer's Shutdown Read moves the local state as mode 2 (ENC_ST_OPEN to ENC_ST_RD_SHUT);
  // EncNiShutdown's mode 1 sends this opcode while moving its own side to ENC_ST_WR_SHUT.
  con->state = EncNiNextState(2, con->state);
  return 0;
}
int DoShutWrite(EncConnection* con, EncMsg*) {
  con->state = EncNiNextState(1, con->state);
  return 0;
}

// One row per OAM opcode: the name used in traces and the handler EncIFragTake runs for an
// incoming connection-admin fragment.
struct OamEntry {
  const ORV_UTF16* name;
  int (*handler)(EncConnection* con, EncMsg* msg);
};
// Indexed directly by opcode in EncOpcodeName and EncIFragTake, which accept opcodes up to
// ENC_OAM_KEEPALIVE, so the rows must stay in opcode order with keep-alive last; request and
// response share EncIDoOAMReq, which tells them apart by msg->opcode.
const OamEntry kOam[] = {
    {u"ENC Loopback Packet", DoNothing},   {u"ENC Parameter Request", EncIDoOAMReq},
    {u"ENC Parameter Response", EncIDoOAMReq}, {u"ENC Shutdown Read", DoShutRead},
    {u"ENC Shutdown Write", DoShutWrite},  {u"ENC Shutdown Both", EncDoOpCloseBoth},
    {u"ENC Keepalive", DoNothing},
};

// The 20-byte header: four big-endian words, then destination, opcode, more
// flag and type, one byte each (EncPack's "ddddcccc", written out: this runs
// for every fragment).
int PackHeader(EncMsg* m) {
  // m->data must point at the 20 header bytes in front of the payload; they are overwritten from
  // the record's fields, and the function returns 0 in every case.
  uint8_t* d = m->data;
  OrvPutBe32(d, m->magic);
  OrvPutBe32(d + 4, m->id);
  OrvPutBe32(d + 8, m->totalLen);
  OrvPutBe32(d + 12, m->fragLen);
  d[16] = m->dest, d[17] = m->opcode, d[18] = m->moreFrags, d[19] = m->type;
  return 0;
}

int UnpackHeader(EncMsg* m, const uint8_t* src, int room) {
  int n = room;
  int magic = 0, id = 0, total = 0, frag = 0;
  int rc = 0;
  // With a whole header the fields are read at fixed offsets; a shorter room goes through
  // EncUnpack, which stops at the first field that no longer fits and returns -2.
  if (room >= ENC_HDR_LEN) {
    magic = int(OrvGetBe32(src)), id = int(OrvGetBe32(src + 4));
    total = int(OrvGetBe32(src + 8)), frag = int(OrvGetBe32(src + 12));
    m->dest = src[16], m->opcode = src[17], m->moreFrags = src[18], m->type = src[19];
  } else {
    // A short header: what there is of it, field by field.
    rc = EncUnpack(src, &n, u"ddddcccc", &magic, &id, &total, &frag, &m->dest, &m->opcode, &m->moreFrags,
                   &m->type);
  }
  // Written even after a failure: with room 10, magic and id come from the bytes, total and frag
  // stay 0, and dest, opcode, moreFrags and type keep whatever the record held.
  m->magic = uint32_t(magic), m->id = uint32_t(id), m->totalLen = uint32_t(total);
  m->fragLen = uint32_t(frag);
  return rc;
}

uint32_t Checksum(const uint8_t* data, uint32_t len) {
  uint32_t sum = 0;
  // A plain byte sum of the payload behind the header, wrapping modulo 2^32: payload bytes 1, 2, 3
  // give 6, and a fragment of 20 bytes or less gives 0. It is only traced.
  for (uint32_t i = ENC_HDR_LEN; i < len; ++i) sum += data[i];
  return sum;
}

// A parameter message: list behind the header space of buf (300 bytes).
int SendParamMsg(EncConnection* con, const EncParamSet* set, uint8_t opcode, uint8_t type) {
  uint8_t buf[ENC_OAM_LEN];
  // The room behind the header; EncBuildParams replaces it with the list's length, or 0 when fewer
  // than 4 bytes were given.
  int len = ENC_OAM_LEN - ENC_HDR_LEN;
  EncBuildParams(set, buf + ENC_HDR_LEN, &len);
  EncMsg m{};
  m.magic = ENC_MAGIC;
  m.data = buf;
  // Connection-admin destination is what lets EncFragSend accept this message while the connection
  // is still in ENC_ST_NICONN, before negotiation has opened it.
  m.dest = ENC_DEST_CONNECTION_ADM;
  m.type = type;
  m.opcode = opcode;
  // Parameter messages carry id 0 rather than a number from EncNextMsgId.
  m.id = 0;
  // Both lengths count the header: a 40-byte list gives 60, sent as one fragment with the header
  // packed into buf's first 20 bytes.
  m.totalLen = m.fragLen = uint32_t(len + ENC_HDR_LEN);
  return EncFragSend(con, &m, 1);
}

}  // namespace

// --- names ------------------------------------------------------------------------------------

const ORV_UTF16* EncDestinationName(int dest) {
  switch (dest) {
    case ENC_DEST_SYNC_ENQUE: return u"SYNC_ENQUE";
    case ENC_DEST_ASYNC_ENQUE: return u"ASYNC_ENQUE";
    case ENC_DEST_SERVER_ADMIN: return u"SERVER_ADMIN";
    case ENC_DEST_STAT_QUERY: return u"STAT_QUERY";
    case ENC_DEST_CONNECTION_ADM: return u"CONNECTION_ADM";
    case ENC_DEST_ENQ_TO_REP: return u"ENQ_TO_REP";
    case ENC_DEST_REP_TO_ENQ: return u"REP_TO_ENQ";
    case ENC_DEST_REJECT: return u"REJECT";
    default: return u"INVALID_DESTINATION";
  }
}

const ORV_UTF16* EncMsgTypeName(int type) {
  switch (type) {
    case ENC_SYNC_REQUEST: return u"SYNC_REQUEST";
    case ENC_ASYNC_REQUEST: return u"ASYNC_REQUEST";
    case ENC_RESPONSE: return u"RESPONSE";
    default: return u"INVALID_TYPE";
  }
}

const ORV_UTF16* EncErrorName(int code) {
  static const ORV_UTF16* const kNames[] = {
      u"ENC_ERR_INTERN", u"ENC_ERR_INVAL",   u"ENC_ERR_PROTO",    u"ENC_ERR_MSG2LARGE",
      u"ENC_ERR_TIMEOUT", u"ENC_ERR_CONCLOSED", u"ENC_ERR_REFUSED", u"ENC_ERR_OAM",
      u"ENC_ERR_QUEUE_LIMIT", u"ENC_ERR_ABORT"};
  // Codes -1 to -10 index the table by -code - 1, so -3 picks the third name; 0, positive codes
  // and anything below -10 get the fallback text.
  return code <= -1 && code >= -10 ? kNames[-code - 1] : u"UNKNOWN ERROR";
}

const ORV_UTF16* EncOpcodeName(int opcode) {
  // The name comes from the kOam row of the opcode; out-of-range opcodes are caught before
  // indexing.
  return opcode >= 0 && opcode <= ENC_OAM_KEEPALIVE ? kOam[opcode].name : u"INVALID OPCODE";
}

// --- messages ---------------------------------------------------------------------------------

uint32_t EncNextMsgId(void) { return ThrAtomicIncr(&g_msgId); }

int EncMsgAlloc(EncMsg** msg) {
  *msg = static_cast<EncMsg*>(calloc(1, sizeof(EncMsg)));
  if (!*msg) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed\n", u"EncMsgAlloc");
    return -1;
  }
  return 0;
}

int EncMsgCreate(EncMsg** msg, uint8_t* data, int payloadLen) {
  if (EncMsgAlloc(msg) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed\n", u"EncMsgCreate");
    return -1;
  }
  (*msg)->magic = ENC_MAGIC;
  (*msg)->data = data;
  (*msg)->totalLen = (*msg)->fragLen = uint32_t(payloadLen + ENC_HDR_LEN);
  return 0;
}

int EncMsgCopy(EncMsg** copy, const EncMsg* msg) {
  if (EncMsgAlloc(copy) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed\n", u"EncMsgCopy");
    return -1;
  }
  **copy = *msg;
  return 0;
}

void EncMsgFree(EncMsg** msg) {
  // Only the record is freed, never its data; the caller's pointer is nulled so a second
  // EncMsgFree through it frees nothing.
  free(*msg);
  *msg = nullptr;
}

void EncMsgInit(EncMsg* msg, uint8_t* data, uint32_t fragLen) {
  msg->magic = ENC_MAGIC;
  msg->data = data;
  msg->fragLen = fragLen;
  // Each call draws a new id; totalLen, moreFrags and freeCtx keep their previous values.
  msg->id = EncNextMsgId();
  msg->dest = 0;
  msg->type = 0;
  msg->opcode = 0;
}

void EncNetToMsg(EncMsg* msg, uint8_t* buf, int capacity) {
  // The header is unpacked without looking at its result, and its length fields are then replaced
  // by the buffer's capacity, so the record describes the whole buffer rather than what the header
  // claims.
  UnpackHeader(msg, buf, capacity);
  msg->data = buf;
  msg->totalLen = msg->fragLen = uint32_t(capacity);
  msg->freeCtx = nullptr;
}

uint8_t EncMsgNoReplyExpected(const EncMsg* msg) {
  // Sync enqueue requests and parameter requests are answered by the peer (0); every other
  // destination/opcode returns 1. EncIFragTake uses this to decide whether a fragment arriving on
  // a shut connection gets a reject.
  if (msg->dest == ENC_DEST_SYNC_ENQUE) return 0;
  if (msg->dest == ENC_DEST_CONNECTION_ADM && msg->opcode == ENC_OAM_PARAM_REQ) return 0;
  return 1;
}

// The setters write the same offsets PackHeader uses; only EncHdrSetDest also updates the record,
// the others touch the bytes alone, and byte 19 (type) has no setter.
void EncHdrSetMagic(EncMsg* m, uint32_t v) { OrvPutBe32(m->data + 0, v); }
void EncHdrSetId(EncMsg* m, uint32_t v) { OrvPutBe32(m->data + 4, v); }
void EncHdrSetTotalLen(EncMsg* m, uint32_t v) { OrvPutBe32(m->data + 8, v); }
void EncHdrSetFragLen(EncMsg* m, uint32_t v) { OrvPutBe32(m->data + 12, v); }
void EncHdrSetDest(EncMsg* m, uint8_t v) {
  m->data[16] = v;
  m->dest = v;
}
void EncHdrSetOpcode(EncMsg* m, uint8_t v) { m->data[17] = v; }
void EncHdrSetMoreFrags(EncMsg* m, uint8_t v) { m->data[18] = v; }
uint32_t EncHdrGetMagic(const uint8_t* h) { return OrvGetBe32(h + 0); }
uint32_t EncHdrGetId(const uint8_t* h) { return OrvGetBe32(h + 4); }
uint32_t EncHdrGetTotalLen(const uint8_t* h) { return OrvGetBe32(h + 8); }
uint32_t EncHdrGetFragLen(const uint8_t* h) { return OrvGetBe32(h + 12); }
uint8_t EncHdrGetDest(const uint8_t* h) { return h[16]; }
uint8_t EncHdrGetOpcode(const uint8_t* h) { return h[17]; }
uint8_t EncHdrGetMoreFrags(const uint8_t* h) { return h[18]; }

namespace {
// The trace of a message; the dump shows at most `avail` bytes of its data
// (a received header's length is not to be trusted before it is checked).
void MsgTrc(const ORV_UTF16* prefix, const EncMsg* m, uint32_t avail) {
  // Costs nothing below trace level 2; the hex dump needs level 3.
  if (TrcLevel < 2 || !m) return;
  DPTRC(TrcFileDefault, 2, u"%s: <I=%d, M=0x%0X, D=%s, T=%s, MF=%s, len=%d/%d>\n", prefix,
        int(m->id), m->magic, EncDestinationName(m->dest), EncMsgTypeName(m->type),
        YesNo(m->moreFrags != 0), int(m->totalLen), int(m->fragLen));
  if (TrcLevel >= 3 && m->data) {
    // The dump is bounded by both the header's fragment length and the bytes actually present,
    // then by 512: fragLen 4000 with 100 received dumps 100 bytes.
    uint32_t n = m->fragLen < avail ? m->fragLen : avail;
    DpTrcMemDump(TrcFileDefault, u"EncMsgTrc", m->data, int(n > 512 ? 512 : n), 0);
  }
}
}  // namespace

void EncMsgTrc(const ORV_UTF16* prefix, const EncMsg* m) {
  // Trusts fragLen as the data's extent, which suits records built locally rather than fresh from
  // the network.
  if (m) MsgTrc(prefix, m, m->fragLen);
}

// --- the connection record ----------------------------------------------------------------

void EncConInit(EncConnection* con) {
  // Zeroing first gives every flag, name and pointer a known state before the defaults: no
  // allocator or free function (copy mode), empty names, ENC_ST_IDLE.
  memset(con, 0, sizeof(*con));
  con->maxRecvFrag = ENC_MAX_FRAG;
  con->maxSendFrag = ENC_MAX_FRAG;
  // The highest version offered; EncIDoOAMReq only ever lowers it to the peer's.
  con->version = 3;
  // -1 marks "no NI handle"; CheckConHdl, checkSendArgs and CloseCon all test for a negative
  // value.
  con->niHdl = -1;
  con->ownMsgTypes = 59;
  // Assumed until the peer's parameter list says otherwise.
  con->remoteUcSupport = 1;
  con->ops.connect = EncNiConnect;
  con->ops.close = EncNiClose;
}

int EncConCreate(EncConnection** con) {
  *con = static_cast<EncConnection*>(malloc(sizeof(EncConnection)));
  if (!*con) {
    DPTRC(TrcFileDefault, 2, u"EncConCreate: no mem available\n");
    return -1;
  }
  EncConInit(*con);
  return 0;
}

void EncConTrace(const EncConnection* con, const ORV_UTF16* prefix) {
  DPTRC(TrcFileDefault, 1, u"%s: state: %d, version %d, ni_handle: %d\n", prefix, con->state,
        con->version, con->niHdl);
  DPTRC(TrcFileDefault, 1, u"%s: local name: %s, remote_name %s\n", prefix, con->localName,
        con->remoteName);
}

namespace {
int CheckConHdl(const ORV_UTF16* who, const EncConnection* con) {
  // -2 for a missing record or a record without an NI handle, so the setters below only touch NI
  // parameters on a connected handle.
  if (!con) {
    DPTRC_ERR(TrcFileDefault, u"%s: connection is NULL\n", who);
    return -2;
  }
  if (con->niHdl < 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: connection %p has invalid nihdl\n", who,
              static_cast<const void*>(con));
    return -2;
  }
  return 0;
}
}  // namespace

int EncConSetAlloc(EncConnection* con, NIBUF_ALLOC_FUNC alloc) {
  static const ORV_UTF16 kWho[] = u"EncConSetAlloc";
  if (int rc = CheckConHdl(kWho, con)) return rc;
  // NI is told first; con->alloc is set only when that succeeds, so a non-null con->alloc always
  // means NI allocates receive buffers and EncIFragTake runs in zero-copy mode.
  if (NiSetHdlParam(con->niHdl, NIHP_ALLOC_FUNC, reinterpret_cast<void*>(alloc)) != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: NiSetHdlParam failed for connection %p, hdl %d\n", kWho,
          static_cast<void*>(con), con->niHdl);
    return -1;
  }
  con->alloc = alloc;
  DPTRC(TrcFileDefault, 2, u"%s: allocator set to %p\n", kWho, reinterpret_cast<void*>(alloc));
  return 0;
}

int EncConSetFreef(EncConnection* con, NIBUF_FREE_FUNC freef) {
  static const ORV_UTF16 kWho[] = u"EncConSetFreef";
  if (int rc = CheckConHdl(kWho, con)) return rc;
  // Used by EncFragSend only for messages that also carry a freeCtx, to hand their buffer to NI
  // instead of copying it.
  con->freef = freef;
  DPTRC(TrcFileDefault, 2, u"%s: free function set to %p\n", kWho, reinterpret_cast<void*>(freef));
  return 0;
}

int EncConSetNiQueue(EncConnection* con, int maxQueue, int warnQueue) {
  static const ORV_UTF16 kWho[] = u"EncConSetNiQueue";
  if (int rc = CheckConHdl(kWho, con)) return rc;
  uint32_t v = uint32_t(maxQueue);
  // The maximum is set before the warning level; if the second call fails the new maximum stays in
  // force.
  NI_RC rc = NiSetHdlParam(con->niHdl, NIHP_MAXQUEUE, &v);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"EncConSetNiQueue: NiSetParam (NIHP_MAXQUEUE -> %d) returned %d\n",
          maxQueue, rc);
    return -1;
  }
  v = uint32_t(warnQueue);
  rc = NiSetHdlParam(con->niHdl, NIHP_WARNQUEUE, &v);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"EncConSetNiQueue: NiSetParamEx (NIHP_MAXQUEUE -> %d) returned %d\n",
          warnQueue, rc);
    return -1;
  }
  return 0;
}

int EncConGetNiQueue(EncConnection* con, int* maxQueue, int* warnQueue) {
  static const ORV_UTF16 kWho[] = u"EncConGetNiQueue";
  if (int rc = CheckConHdl(kWho, con)) return rc;
  uint32_t a = 0, b = 0;
  // The outputs are written only after both reads succeed, so on -1 the caller's values are
  // untouched.
  NI_RC rc = NiGetHdlParam(con->niHdl, NIHP_MAXQUEUE, &a);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"EncConSetNiQueue: NiSetParam (NIHP_MAXQUEUE -> %d) returned %d\n",
          0, rc);
    return -1;
  }
  rc = NiGetHdlParam(con->niHdl, NIHP_WARNQUEUE, &b);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"EncConSetNiQueue: NiSetParamEx (NIHP_MAXQUEUE -> %d) returned %d\n",
          0, rc);
    return -1;
  }
  *maxQueue = int(a);
  *warnQueue = int(b);
  return 0;
}

namespace {
int CopyName(const ORV_UTF16* who, const ORV_UTF16* name, ORV_UTF16* buf, int size) {
  int n = int(strlenU16(name));
  // The buffer must hold the text and its NUL: a 5-unit name needs size 6, otherwise -2 and buf is
  // left unchanged.
  if (n + 1 > size) {
    DPTRC_ERR(TrcFileDefault, u"%s: buffer too small (%d < %d)\n", who, size, n + 1);
    return -2;
  }
  memcpy(buf, name, sizeof(ORV_UTF16) * size_t(n + 1));
  return 0;
}
}  // namespace

int EncGetLocalName(const EncConnection* con, ORV_UTF16* buf, int size) {
  return CopyName(u"EncGetLocalName", con->localName, buf, size);
}
int EncGetRemoteName(const EncConnection* con, ORV_UTF16* buf, int size) {
  return CopyName(u"EncGetRemoteName", con->remoteName, buf, size);
}

int EncSetConnectionName(EncConnection* con, const ORV_UTF16* name) {
  static const ORV_UTF16 kWho[] = u"EncSetConnectionName";
  size_t n = strlenU16(name);
  // A name of exactly ENC_NAME_LEN units is accepted and copied with its NUL.
  if (n > ENC_NAME_LEN) {
    DPTRC_ERR(TrcFileDefault, u"%s: name (%s) too long\n", kWho, name);
    return -2;
  }
  memcpy(con->localName, name, sizeof(ORV_UTF16) * (n + 1));
  DPTRC(TrcFileDefault, 2, u"%s: set EncLocalName to %s\n", kWho, con->localName);
  return 0;
}

int EncDefaultName(EncConnection* con) {
  static const ORV_UTF16 kWho[] = u"EncDefaultName";
  ORV_UTF16 host[85];
  // The host name must fit 84 units plus NUL; on failure localName is emptied and -2 returned,
  // which EncNiConnect ignores, so parameters then go out without a name entry.
  if (NiMyHostName(host, 85) != 0 || strlenU16(host) > 84) {
    DPTRC(TrcFileDefault, 2, u"%s: hostname %s too long \n", kWho, host);
    con->localName[0] = 0;
    return -2;
  }
  // host_pid_handle, cut to ENC_NAME_LEN units: host "h1", pid 4711 and handle 5 give "h1_4711_5";
  // the handle part makes names of several connections from one process differ.
  snprintfU16Prnt(con->localName, ENC_NAME_LEN + 1, u"%s_%d_%d", host, int(getpid()), con->niHdl);
  DPTRC(TrcFileDefault, 2, u"%s: set EncLocalName to %s\n", kWho, con->localName);
  return 0;
}

// --- states -----------------------------------------------------------------------------------

uint8_t EncNiNextState(int mode, uint8_t state) {
  // Mode 0 changes nothing; 1 shuts the writing half, 2 the reading half, and any other non-zero
  // mode both.
  if (mode == 0) return state;
  uint8_t next = state;
  switch (state) {
    // From these states any shutdown ends fully shut.
    case ENC_ST_IDLE: case ENC_ST_NICONN: case ENC_ST_SHUT: next = ENC_ST_SHUT; break;
    case ENC_ST_OPEN:
      next = mode == 1 ? ENC_ST_WR_SHUT : mode == 2 ? ENC_ST_RD_SHUT : ENC_ST_SHUT;
      break;
    // The two halves add up: ENC_ST_WR_SHUT plus mode 2 or 3 gives ENC_ST_SHUT, and ENC_ST_RD_SHUT
    // plus mode 1 or 3 likewise.
    case ENC_ST_WR_SHUT: next = mode == 1 ? ENC_ST_WR_SHUT : ENC_ST_SHUT; break;
    case ENC_ST_RD_SHUT: next = mode == 2 ? ENC_ST_RD_SHUT : ENC_ST_SHUT; break;
    // States not listed, such as ENC_ST_CONN_PENDING or ENC_ST_PARAMS_SENT, end in ENC_ST_INVALID.
    default: next = ENC_ST_INVALID; break;
  }
  DPTRC(TrcFileDefault, 2, u"EncNiNextState: old state %d, mode %d, new state %d\n", state, mode,
        next);
  return next;
}

// --- connect and close ---------------------------------------------------------------------

int EncNiClose(EncConnection* con) {
  // Only traced; the function returns 0 with or without a handle.
  if (con->niHdl < 0) DPTRC(TrcFileDefault, 2, u"%s: invalid nihdl\n", u"EncNiClose");
  CloseCon(con);
  return 0;
}

// A resumable connect: each state picks up where the last call stopped, so after ENC_ERR_TIMEOUT
// the caller calls again and continues from ENC_ST_CONN_PENDING, ENC_ST_NICONN or
// ENC_ST_PARAMS_SENT; peerAddr and peerPort must be set before the first call, and timeout applies
// to each step.
int EncNiConnect(EncConnection* con, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"EncNiConnect";
  if (con->state == ENC_ST_IDLE) {
    NI_HDL h = -1;
    NI_RC rc = NiBufHandleForAddr(&con->peerAddr, con->peerPort, timeout, &h);
    if (rc == NIECONN_PENDING) {
      DPTRC_ERR(TrcFileDefault, u"%s: unable to connect (%s)\n", kWho, NiIErrorName(rc));
      // The pending handle is kept so the next call waits on it instead of opening another.
      con->niHdl = h;
      con->state = ENC_ST_CONN_PENDING;
      return ENC_ERR_TIMEOUT;
    }
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: unable to connect (%s)\n", kWho, NiIErrorName(rc));
      // No handle is stored on failure; a refusal is mapped to ENC_ERR_REFUSED, while any other NI
      // code is returned as NI gave it.
      return rc == NIECONN_REFUSED ? ENC_ERR_REFUSED : rc;
    }
    con->niHdl = h;
    con->state = ENC_ST_NICONN;
  }
  if (con->state == ENC_ST_CONN_PENDING) {
    NI_RC rc = NiWritePeek(con->niHdl, timeout);
    // A timeout leaves the state pending so a later call waits again.
    if (rc == NIETIMEOUT) return ENC_ERR_TIMEOUT;
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiWriteOK failed (%s)\n", kWho, NiIErrorName(rc));
      CloseCon(con);
      return ENC_ERR_PROTO;
    }
    con->state = ENC_ST_NICONN;
  }
  if (con->state == ENC_ST_NICONN) {
    // The default name is made only now, once the NI handle it contains exists.
    if (con->localName[0] == 0) EncDefaultName(con);
    int rc = EncSendParams(con, timeout);
    // Timeout keeps ENC_ST_NICONN, so the next call sends the parameters again.
    if (rc == ENC_ERR_TIMEOUT) return rc;
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: parameter send failed (%s) Closing connection\n", kWho,
                EncErrorName(rc));
      CloseCon(con);
      return ENC_ERR_PROTO;
    }
    con->state = ENC_ST_PARAMS_SENT;
  }
  // Only ENC_ST_PARAMS_SENT may reach the receive step; entering in any other state, ENC_ST_OPEN
  // included, closes the handle and returns ENC_ERR_INTERN.
  if (con->state != ENC_ST_PARAMS_SENT) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid state %d\n", kWho, con->state);
    CloseCon(con);
    return ENC_ERR_INTERN;
  }
  // The peer's answer is applied inside EncFragRecv (through kOam and EncIDoOAMReq), which lowers
  // the fragment sizes and version before this returns.
  int rc = EncRecvParams(con, timeout);
  if (rc == ENC_ERR_TIMEOUT) return rc;
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: parameter negotiation failed (%s). Closing connection\n", kWho,
          EncErrorName(rc));
    CloseCon(con);
    return ENC_ERR_PROTO;
  }
  // Only a warning: the connection still opens.
  if (con->remoteUcSupport == 0)
    DPTRC_WARN(TrcFileDefault, u"%s: LOCAL UNICODE %s, REMOTE UNICODE %s\n", kWho, u"YES", u"NO");
  con->state = ENC_ST_OPEN;
  return 0;
}

int EncNiFlush(EncConnection* con, int32_t timeout) {
  // Without a buffered NI extension there is nothing queued, and 0 is returned at once.
  NITAB_ENTRY* rec = NiIRecord(con->niHdl);
  NiBufExt* x = nullptr;
  if (!rec || NiBufIGetBufHdl(rec, &x) != 0 || !x) return 0;
  // Loops until NI's out-queue is empty; timeout applies to each wait for writability, not to the
  // whole flush.
  while (x->mpOutQueue) {
    NI_RC rc = NiWritePeek(con->niHdl, timeout);
    if (rc == NIETIMEOUT) return ENC_ERR_TIMEOUT;
    if (rc != 0) return ENC_ERR_INTERN;
    if (NiWritePending(con->niHdl) < 0) return ENC_ERR_INTERN;
    // NI having marked the buffer as failed ends the flush as a closed connection.
    if (x->status == NIBUF_ERR) return ENC_ERR_CONCLOSED;
  }
  return 0;
}

// --- negotiation ------------------------------------------------------------------------------

int EncSendParams(EncConnection* con, int32_t) {
  static const ORV_UTF16 kWho[] = u"EncSendParams";
  EncParamSet set{};
  // The offer: the connection's current sizes and version, with Unicode support always announced;
  // the timeout parameter is unused.
  set.hasRecvLen = 1, set.recvLen = con->maxRecvFrag;
  set.hasSendLen = 1, set.sendLen = con->maxSendFrag;
  if (con->localName[0]) {
    set.hasName = 1;
    memcpy(set.name, con->localName, sizeof(set.name));
  }
  set.hasMsgType = 1, set.msgType = con->ownMsgTypes;
  set.hasVersion = 1, set.version = con->version;
  set.hasUcSupport = 1, set.ucSupport = 1;
  int rc = SendParamMsg(con, &set, ENC_OAM_PARAM_REQ, ENC_SYNC_REQUEST);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: EncFragSend returned %d\n", kWho, rc);
    // Anything other than a timeout is reported as ENC_ERR_INTERN.
    return rc == ENC_ERR_TIMEOUT ? rc : ENC_ERR_INTERN;
  }
  return 0;
}

int EncRecvParams(EncConnection* con, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"EncRecvParams";
  // The answer must fit ENC_OAM_LEN bytes; in copy mode a larger one fails as ENC_ERR_MSG2LARGE
  // and is reported here as ENC_ERR_PROTO.
  uint8_t buf[ENC_OAM_LEN];
  EncMsg m{};
  m.data = buf;
  m.fragLen = m.totalLen = ENC_OAM_LEN;
  // EncFragRecv does not wait, so the wait for the answer happens here.
  NI_RC nrc = NiPeek(con->niHdl, timeout);
  if (nrc == NIETIMEOUT) {
    DPTRC(TrcFileDefault, 2, u"%s: timeout (%d ms) after connect", kWho, timeout);
    return ENC_ERR_TIMEOUT;
  }
  if (nrc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: error received, rc %d\n", kWho, nrc);
    return ENC_ERR_PROTO;
  }
  int rc = EncFragRecv(con, &m);
  // Data was announced by NiPeek, so a timeout now is treated as an internal error rather than a
  // retryable one.
  if (rc == ENC_ERR_TIMEOUT) {
    DPTRC(TrcFileDefault, 2, u"%s: timeout after Peek\n", kWho);
    return ENC_ERR_INTERN;
  }
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: error received, rc %d\n", kWho, rc);
    return ENC_ERR_PROTO;
  }
  // Any fragment other than the parameter answer, such as a data fragment arriving first, fails
  // the negotiation.
  if (m.dest != ENC_DEST_CONNECTION_ADM || m.opcode != ENC_OAM_PARAM_RSP) {
    DPTRC_ERR(TrcFileDefault, u"%s: received invalid message %s\n", kWho,
              EncDestinationName(m.dest));
    return ENC_ERR_PROTO;
  }
  // The sizes printed are those left after EncIDoOAMReq adjusted them.
  DPTRC(TrcFileDefault, 2, u"%s: negotiation successful: recv_frag %d, send_frag %d\n", kWho,
        con->maxRecvFrag, con->maxSendFrag);
  return 0;
}

// Takes a peer's parameter message (request or answer, in msg): lowers the
// connection's send fragment size to what the peer can receive and its
// version to the peer's, and keeps the peer's name, message types and Unicode
// support. A request is answered with the sizes, name and version agreed, and
// the connection becomes ENC_ST_OPEN. 0, or EncOAMParamParse's code (-1, -3)
// for a list that cannot be read, ENC_ERR_PROTO for fragment sizes below
// ENC_MIN_FRAG, ENC_ERR_OAM when the answer cannot be sent.
int EncIDoOAMReq(EncConnection* con, EncMsg* msg) {
  static const ORV_UTF16 kWho[] = u"EncIDoOAMReq";
  EncParamSet set{};
  // Clamped because fragLen may be below the header size; a list of length 0 fails parsing with
  // -3.
  int listLen = int(msg->fragLen) - ENC_HDR_LEN;
  int rc = EncOAMParamParse(&set, msg->data + ENC_HDR_LEN, listLen < 0 ? 0 : listLen);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 1, u"%s: unable to parse message\n", kWho);
    EncMsgTrc(kWho, msg);
    EncParamSetFree(&set);
    return rc;
  }
  // A size that cannot carry a header and one byte would make every answer
  // an endless row of empty fragments: the negotiation fails instead.
  if ((set.hasRecvLen && set.recvLen < ENC_MIN_FRAG) || (set.hasSendLen && set.sendLen < ENC_MIN_FRAG)) {
    DPTRC_ERR(TrcFileDefault, u"%s: peer's fragment sizes refused (receive %d, send %d; at least %d)\n", kWho,
              set.hasRecvLen ? set.recvLen : 0, set.hasSendLen ? set.sendLen : 0, ENC_MIN_FRAG);
    EncParamSetFree(&set);
    return ENC_ERR_PROTO;
  }
  // 0 means "not offered"; the answer then leaves that entry out.
  int32_t s = 0, r = 0;
  if (set.hasRecvLen) {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter max_recv_frag %d\n", kWho, set.recvLen);
    // The send size only goes down: own 65536 with a peer able to receive 16384 makes maxSendFrag
    // 16384.
    if (con->maxSendFrag > set.recvLen) {
      DPTRC(TrcFileDefault, 2,
            u"%s: peer DOES max receive fragsize %d. adjusting sendsize from %d\n", kWho,
            set.recvLen, con->maxSendFrag);
      con->maxSendFrag = set.recvLen;
    }
    s = con->maxSendFrag;
  }
  if (set.hasSendLen) {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter max_send_frag %d\n", kWho, set.sendLen);
    r = set.sendLen;
    // The peer is told the smaller of its send size and our receive size (peer 1048576, own 65536
    // gives 65536); maxRecvFrag itself is not changed.
    if (con->maxRecvFrag < r) {
      DPTRC(TrcFileDefault, 2, u"%s: peer CAN send  fragsize %d. tell him I DO  receive  %d\n",
            kWho, set.sendLen, con->maxRecvFrag);
      r = con->maxRecvFrag;
    }
  }
  if (set.hasName) {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter remote name %s\n", kWho, set.name);
    memcpy(con->remoteName, set.name, sizeof(con->remoteName));
  }
  if (set.hasMsgType) {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter remote msg types %d\n", kWho, set.msgType);
    con->remoteMsgTypes = set.msgType;
  }
  if (!set.hasVersion) {
    DPTRC(TrcFileDefault, 2, u"%s: remote peer has version version 0\n", kWho);
    // A peer without a version entry is treated as version 0, which also stops the answer from
    // announcing Unicode support below.
    con->version = 0;
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter remote version %d\n", kWho, set.version);
    // The version only goes down: peer 2 with own 3 gives 2, peer 5 keeps 3.
    if (set.version < con->version) {
      DPTRC(TrcFileDefault, 2, u"%s: adjust own version (%d -> %d)\n", kWho, con->version,
            set.version);
      con->version = set.version;
    }
  }
  if (set.hasUcSupport) {
    DPTRC(TrcFileDefault, 2, u"%s: read parameter remote unicode support %s\n", kWho,
          YesNo(set.ucSupport == 1));
    con->remoteUcSupport = set.ucSupport;
  }
  // Only a request is answered; a response, as received during EncNiConnect, just updates the
  // connection.
  if (msg->opcode != ENC_OAM_PARAM_REQ) {
    EncParamSetFree(&set);
    return 0;
  }
  // The request's record becomes the answer.
  set.hasSendLen = s != 0, set.sendLen = s;
  set.hasRecvLen = r != 0, set.recvLen = r;
  set.hasName = con->localName[0] != 0;
  memcpy(set.name, con->localName, sizeof(set.name));
  // With a version of 0, set.version keeps the value parsed from the peer.
  if (con->version >= 1) set.version = con->version;
  if (con->version >= 2) set.hasUcSupport = 1, set.ucSupport = 1;
  rc = SendParamMsg(con, &set, ENC_OAM_PARAM_RSP, ENC_RESPONSE);
  EncParamSetFree(&set);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: failed to send OAM response \n", kWho);
    return ENC_ERR_OAM;
  }
  // The answering side becomes open as soon as its answer has gone out.
  con->state = ENC_ST_OPEN;
  return 0;
}

// --- one fragment -----------------------------------------------------------------------------

namespace {

// What a send needs before anything goes out: a connection, a message with
// data and an NI handle. 0, or ENC_ERR_INVAL after an error line naming `who`
// and what is missing.
int checkSendArgs(const ORV_UTF16* who, const EncConnection* con, const EncMsg* msg) {
  if (!con || !msg || !msg->data) {
    // The trace names the first missing piece: con, then msg, then msg->data.
    DPTRC_ERR(TrcFileDefault, u"%s: param invalid %s\n", who, !con ? u"con" : !msg ? u"msg" : u"msg->data");
    return ENC_ERR_INVAL;
  }
  if (con->niHdl < 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid nihdl\n", who);
    return ENC_ERR_INVAL;
  }
  return 0;
}

// The code of a send that NI refused: too large and timed out by their own
// codes, anything else an internal error.
int sendFailure(NI_RC rc) {
  // NIETOO_SMALL becomes ENC_ERR_MSG2LARGE, NIETIMEOUT ENC_ERR_TIMEOUT, and every other code
  // ENC_ERR_INTERN.
  return rc == NIETOO_SMALL ? ENC_ERR_MSG2LARGE : rc == NIETIMEOUT ? ENC_ERR_TIMEOUT : ENC_ERR_INTERN;
}

}  // namespace

// Sends one fragment of msg->fragLen bytes from msg->data; pack 1 first writes the header from the
// record's fields, any other value sends the bytes as they stand.
int EncFragSend(EncConnection* con, EncMsg* msg, int pack) {
  static const ORV_UTF16 kWho[] = u"EncFragSend";
  if (int bad = checkSendArgs(kWho, con, msg)) return bad;
  EncMsgTrc(u"SND", msg);
  int refuse = 0;
  switch (con->state) {
    case ENC_ST_OPEN: break;
    // Before the connection is open only connection-admin messages (the negotiation) may go out;
    // ENC_ST_RD_SHUT, ENC_ST_IDLE and the connect states fall to ENC_ERR_INTERN.
    case ENC_ST_NICONN: refuse = msg->dest == ENC_DEST_CONNECTION_ADM ? 0 : ENC_ERR_INVAL; break;
    case ENC_ST_WR_SHUT: case ENC_ST_SHUT: refuse = ENC_ERR_CONCLOSED; break;
    default: refuse = ENC_ERR_INTERN; break;
  }
  if (refuse) {
    DPTRC_ERR(TrcFileDefault, u"%s (%p, %p, %s): invalid state (%d) (handle %d)\n", kWho,
              static_cast<void*>(con), static_cast<void*>(msg), pack == 1 ? u"TRUE" : u"FALSE",
              con->state, con->niHdl);
    return refuse;
  }
  if (con->sendChecksum)
    DPTRC(TrcFileDefault, 2, u"%s: checksum %d\n", kWho, int(Checksum(msg->data, msg->fragLen)));
  if (pack == 1 && PackHeader(msg) != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: EncPack failed. Invalid message ?\n", kWho);
    EncMsgTrc(kWho, msg);
    return ENC_ERR_INTERN;
  }
  NI_RC rc = 0;
  // Zero-copy send needs both a free function on the connection and a context on the message: NI
  // then takes the buffer with freef and freeCtx, and any NIBUF it leaves behind is released here.
  if (con->freef && msg->freeCtx) {
    NIBUF* b = nullptr;
    rc = NiBufWrap(&b, msg->data, int(msg->fragLen), int(msg->fragLen), con->freef, msg->freeCtx);
    if (rc == 0) {
      rc = NiBufSend(con->niHdl, &b, 0);
      if (b) NiBufFree(&b);
    }
  } else {
    int written = 0;
    // The copying path; the count written is not looked at.
    rc = NiWrite(con->niHdl, msg->data, int(msg->fragLen), 0, &written);
  }
  switch (rc) {
    case 0: return 0;
    // A full out-queue gets its own code so callers can tell backpressure from a broken send.
    case NIEQUE_FULL:
      DPTRC(TrcFileDefault, 2, u"%s: network outqueue full\n", kWho);
      return ENC_ERR_QUEUE_LIMIT;
    case NIETOO_SMALL:
    case NIETIMEOUT:
      DPTRC_ERR(TrcFileDefault, u"%s: received error %d (%s)\n", kWho, rc, NiIErrorName(rc));
      return sendFailure(rc);
    default:
      DPTRC_ERR(TrcFileDefault, u"%s: received error %d\n", kWho, rc);
      return sendFailure(rc);
  }
}

int EncMsgToNet(EncConnection* con, EncMsg* msg) {
  static const ORV_UTF16 kWho[] = u"EncMsgToNet";
  // Unlike EncFragSend there is no state gate: the header is always written from the record and
  // sent whatever the connection state.
  if (int bad = checkSendArgs(kWho, con, msg)) return bad;
  EncHdrSetMagic(msg, msg->magic);
  EncHdrSetId(msg, msg->id);
  EncHdrSetTotalLen(msg, msg->totalLen);
  EncHdrSetFragLen(msg, msg->fragLen);
  EncHdrSetDest(msg, msg->dest);
  EncHdrSetOpcode(msg, msg->opcode);
  EncHdrSetMoreFrags(msg, msg->moreFrags);
  msg->data[19] = msg->type;
  int written = 0;
  NI_RC rc = NiWrite(con->niHdl, msg->data, int(msg->fragLen), 0, &written);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: received error %d (%s)\n", kWho, rc, NiIErrorName(rc));
    return sendFailure(rc);
  }
  // totalLen is overwritten with the bytes NI reports as written.
  msg->totalLen = uint32_t(written);
  return 0;
}

int EncFragRecv(EncConnection* con, EncMsg* msg) {
  static const ORV_UTF16 kWho[] = u"EncFragRecv";
  if (!con || !msg) {
    DPTRC_ERR(TrcFileDefault, u"%s: param invalid %s\n", kWho, !con ? u"con" : u"msg");
    return ENC_ERR_INVAL;
  }
  // Copy mode needs a caller buffer, with msg->fragLen as its capacity; with an allocator NI
  // supplies the buffer.
  if (!con->alloc && !msg->data) {
    DPTRC(TrcFileDefault, 2, u"%s: called without input buffer\n", kWho);
    return ENC_ERR_INVAL;
  }
  if (con->niHdl < 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid nihdl\n", kWho);
    return ENC_ERR_INVAL;
  }
  NIBUF* b = nullptr;
  // Timeout 0: this does not wait, so callers wait first, as EncRecvParams does with NiPeek.
  NI_RC nrc = NiBufReceive(con->niHdl, &b, 0);
  if (nrc == NIECONN_BROKEN) {
    DPTRC(TrcFileDefault, 2, u"%s: NiBufReceive returned close of cnnection\n", kWho);
    return ENC_ERR_CONCLOSED;
  }
  if (nrc == NIEQUE_FULL) {
    // NI's answer to the peer's keep-alive would pass the handle's queue
    // bound: the peer takes nothing of what is queued for it, no fault of
    // the fragment.
    DPTRC(TrcFileDefault, 2, u"%s: out-queue bound of hdl %d passed\n", kWho, con->niHdl);
    return ENC_ERR_QUEUE_LIMIT;
  }
  if (nrc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiBufReceive return rc=%d (%s)\n", kWho, nrc,
              NiIErrorName(nrc));
    return nrc == NIETOO_SMALL ? ENC_ERR_MSG2LARGE
           : nrc == NIETIMEOUT ? ENC_ERR_TIMEOUT
                               : ENC_ERR_INTERN;
  }
  // Ownership of the NI buffer passes to EncIFragTake.
  return EncIFragTake(con, msg, &b);
}

int EncIFragTake(EncConnection* con, EncMsg* msg, NIBUF** pb) {
  static const ORV_UTF16 kWho[] = u"EncFragRecv";
  NIBUF* b = *pb;
  *pb = nullptr;
  int got = int(b->len);
  if (con->recvChecksum)
    DPTRC(TrcFileDefault, 2, u"%s: got checksum %d\n", kWho,
          int(Checksum(b->data, uint32_t(got))));
  bool zeroCopy = con->alloc != nullptr;
  if (zeroCopy) {
    // Zero-copy: msg->data points into NI's buffer, which stays with msg->freeCtx for the caller
    // when the fragment is returned as data.
    msg->data = b->data;
    msg->freeCtx = b;
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: using copy mode for connection %p\n", kWho,
          static_cast<void*>(con));
    // The capacity check must come before the header is unpacked, since unpacking overwrites
    // fragLen with the header's own value.
    if (got > int(msg->fragLen)) {
      DPTRC(TrcFileDefault, 2, u"%s: Message too large for buffer (%d > %d) on con %p\n", kWho,
            got, int(msg->fragLen), static_cast<void*>(con));
      NiBufFree(&b);
      return ENC_ERR_MSG2LARGE;
    }
    memcpy(msg->data, b->data, size_t(got));
    NiBufFree(&b);
    msg->freeCtx = nullptr;
  }
  // Every failure and every handled OAM fragment releases NI's buffer in zero-copy mode, so only
  // data fragments reach the caller still holding one; copy mode has nothing to release.
  auto drop = [&](int rc) {
    if (zeroCopy && msg->freeCtx) {
      NIBUF* nb = static_cast<NIBUF*>(msg->freeCtx);
      NiBufFree(&nb);
      msg->freeCtx = nullptr;
    }
    return rc;
  };
  // The header must be there whole: a shorter fragment is malformed.
  if (got < ENC_HDR_LEN || UnpackHeader(msg, msg->data, got) != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: failed to unpack message\n", kWho);
    return drop(ENC_ERR_PROTO);
  }
  MsgTrc(u"RCV", msg, uint32_t(got));
  if (msg->magic != ENC_MAGIC) {
    DPTRC(TrcFileDefault, 2, u"%s: invalid magic number %d. Should be %d. Wrong protocol ?\n",
          kWho, int(msg->magic), int(ENC_MAGIC));
    return drop(ENC_ERR_PROTO);
  }
  // The header must describe exactly what arrived: a header of 120 bytes with 100 received is a
  // protocol error.
  if (uint32_t(got) != msg->fragLen) {
    DPTRC(TrcFileDefault, 2,
          u"%s: length from net(%d bytes) doesn't match fragment length (%d bytes)\n", kWho, got,
          int(msg->fragLen));
    return drop(ENC_ERR_PROTO);
  }
  // Data fragments are returned with 0 while writing is possible; once the local write side is
  // shut they end in ENC_ERR_CONCLOSED.
  if (msg->dest != ENC_DEST_CONNECTION_ADM) {
    if (con->state == ENC_ST_WR_SHUT || con->state == ENC_ST_SHUT) {
      if (!EncMsgNoReplyExpected(msg)) {
        // Sent back as a bare header: the sender learns that nobody answers.
        drop(0);
        // In zero-copy mode the bytes were released by drop, so there is no header left to bounce
        // and no reject is sent.
        if (zeroCopy) return ENC_ERR_CONCLOSED;  // the data went with NI's buffer
        msg->dest = ENC_DEST_REJECT;
        msg->fragLen = msg->totalLen = ENC_HDR_LEN;
        msg->moreFrags = 0;
        msg->freeCtx = nullptr;
        // EncFragSend refuses in ENC_ST_WR_SHUT and ENC_ST_SHUT, so the state is lifted for this
        // one send and then restored; the send's result is not looked at.
        uint8_t keep = con->state;
        con->state = ENC_ST_OPEN;  // the reject itself goes out whatever the state
        EncFragSend(con, msg, 1);
        con->state = keep;
      } else {
        drop(0);
      }
      return ENC_ERR_CONCLOSED;
    }
    return 0;
  }
  // Checked before kOam is indexed by the opcode.
  if (msg->opcode > ENC_OAM_KEEPALIVE) {
    DPTRC(TrcFileDefault, 2, u"%s: received invalid opcode %d\n", kWho, msg->opcode);
    return drop(ENC_ERR_INTERN);
  }
  DPTRC(TrcFileDefault, 2, u"%s: handle opcode %s\n", kWho, kOam[msg->opcode].name);
  int rc = kOam[msg->opcode].handler(con, msg);
  drop(0);
  // Any handler failure is reported as ENC_ERR_INTERN, so EncIDoOAMReq's ENC_ERR_PROTO for
  // undersized fragments reaches EncRecvParams as ENC_ERR_INTERN, which that function reports as
  // ENC_ERR_PROTO.
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: failed to handle an incoming OAM request (rc %d)\n", kWho, rc);
    return ENC_ERR_INTERN;
  }
  return 0;
}

// --- shutdown and OAM -------------------------------------------------------------------------

int EncDoOpCloseBoth(EncConnection* con, EncMsg*) {
  static const ORV_UTF16 kWho[] = u"EncDoOpCloseBoth";
  // Both directions are shut at the NI level, but the handle stays open until CloseCon.
  NI_RC rc = con->niHdl >= 0 ? NiShutdownHandle(con->niHdl, NI_SHUT_RDWR) : NIEINVAL;
  if (rc != 0)
    DPTRC_ERR(TrcFileDefault, u"%s: NiShutdownHandle to %s failed (%d/%s)", kWho, con->remoteName,
              rc, NiIErrorName(rc));
  // Depends on the numeric order of the state constants: any state above ENC_ST_SHUT becomes
  // ENC_ST_INVALID. The function returns 0 even when NI failed.
  con->state = con->state > ENC_ST_SHUT ? ENC_ST_INVALID : ENC_ST_SHUT;
  DPTRC(TrcFileDefault, 1, u"%s: shut down connection to %s\n", kWho, con->remoteName);
  return 0;
}

int EncSendOAM(EncConnection* con, uint8_t opcode, uint8_t* buf, int len) {
  static const ORV_UTF16 kWho[] = u"EncSendOAM";
  // len is only checked against ENC_OAM_LEN; the full ENC_OAM_LEN bytes of buf are always sent,
  // header included, so buf must hold that many.
  if (len > ENC_OAM_LEN) {
    DPTRC(TrcFileDefault, 2, u"%s: message too long( %d > %d )\n", kWho, len, ENC_OAM_LEN);
    return -1;
  }
  EncMsg m{};
  m.magic = ENC_MAGIC;
  m.data = buf;
  m.dest = ENC_DEST_CONNECTION_ADM;
  m.type = ENC_SYNC_REQUEST;
  m.opcode = opcode;
  m.id = EncNextMsgId();
  m.totalLen = m.fragLen = ENC_OAM_LEN;
  int rc = EncFragSend(con, &m, 1);
  // Every send failure, timeouts included, collapses to -1.
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: EncFragSend returned %d\n", kWho, rc);
    return -1;
  }
  return 0;
}

// Shuts the connection down, mode 1 the writing half, 3 both: when the
// state changes (EncNiNextState), the peer gets the shutdown message (Shutdown
// Read or Shutdown Both) unless the write side stays full for timeout ms or
// the socket is seen closed. When the connection ends fully shut, or the
// message could not go, the NI out-queue is flushed (timeout ms) and the
// handle closed (state ENC_ST_IDLE). 0, or ENC_ERR_INVAL for another mode.
int EncNiShutdown(EncConnection* con, int mode, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"EncNiShutdown";
  if (mode != 1 && mode != 3) {
    DPTRC(TrcFileDefault, 1, u"%s: invalid mode %d\n", kWho, mode);
    return ENC_ERR_INVAL;
  }
  void* self = con;
  // Nothing is sent when the state would not change: ENC_ST_WR_SHUT with mode 1 returns 0 straight
  // away.
  uint8_t next = EncNiNextState(mode, con->state);
  bool close = false;
  if (next != con->state) {
    // A write side that stays blocked for timeout ms means the shutdown message cannot go, and the
    // handle is closed instead.
    if (NiWritePeek(con->niHdl, timeout) != 0) {
      DPTRC(TrcFileDefault, 2, u"%s (%p, %d, %d): con %s (hdl %d), write buffer full. Closing\n",
            kWho, self, mode, timeout, con->remoteName, con->niHdl);
      close = true;
    } else {
      // 0 means data is waiting, not a close; NIETIMEOUT and -1 are taken as still open, and any
      // other status as a closed socket.
      NI_RC st = NiHdlGetStatus(con->niHdl);
      if (st == 0) {
        DPTRC(TrcFileDefault, 2, u"%s(%p, %d, %d): data ready at hdl %d\n", kWho, self, mode,
              timeout, con->niHdl);
      } else if (st != NIETIMEOUT && st != -1) {
        DPTRC(TrcFileDefault, 2, u"%s(%p, %d, %d): hdl %d's socket closed (rc = %d)\n", kWho,
              self, mode, timeout, con->niHdl, st);
        close = true;
      }
    }
    if (!close) {
      uint8_t buf[ENC_OAM_LEN] = {};
      EncMsg m{};
      m.magic = ENC_MAGIC;
      m.data = buf;
      m.dest = ENC_DEST_CONNECTION_ADM;
      m.type = ENC_SYNC_REQUEST;
      m.opcode = mode == 1 ? ENC_OAM_SHUT_RD : ENC_OAM_SHUT_BOTH;
      m.id = EncNextMsgId();
      m.totalLen = m.fragLen = ENC_OAM_LEN;
      // The message goes out from the state before the shutdown.
      int rc = EncFragSend(con, &m, 1);
      if (rc != 0) {
        DPTRC(TrcFileDefault, 2, u"%s: EncFragSend returned %d\n", kWho, rc);
        DPTRC(TrcFileDefault, 2,
              u"%s(%p, %d, %d): failed to send shutdown message on hdl %d (rc = %d)\n", kWho,
              self, mode, timeout, con->niHdl, rc);
        close = true;
      } else {
        // The state advances only after the message went out.
        con->state = next;
      }
    }
  }
  // A half shutdown that went out leaves the handle open; a full shutdown or any failure goes on
  // to close it.
  if (!close && next != ENC_ST_SHUT) return 0;
  if (con->niHdl >= 0) {
    // The flush result is ignored and the status is only traced; the handle is closed either way.
    EncNiFlush(con, timeout);
    NI_RC st = NiHdlGetStatus(con->niHdl);
    if (st == 0)
      DPTRC(TrcFileDefault, 2, u"%s(%p, %d, %d): data ready at hdl %d\n", kWho, self, mode,
            timeout, con->niHdl);
    else
      DPTRC(TrcFileDefault, 2, u"%s(%p, %d, %d): hdl %d closed (rc = %d)\n", kWho, self, mode,
            timeout, con->niHdl, st);
  }
  // Leaves no handle and ENC_ST_IDLE, so the record can connect again.
  CloseCon(con);
  return 0;
}
