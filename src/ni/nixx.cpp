// The NI public interface: thin guards over the core. Each operation checks
// its arguments and the handle in a fixed order, reports a bad one into the
// error information (and a bad handle also as a warning line), then hands
// the work to the internal operation. Ports cross this interface in host
// byte order.
//
// Divisions: the common frame; listening; connecting; data and waiting;
// connection checks; handles, sockets and life; lookups.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "text/u16.h"

using ni::G;

namespace {

}  // namespace

namespace ni {

// Reports an out-of-range or unusable handle both into the error information, tagged with the
// caller's line, and as a warning trace line; it returns NIEINVAL so a guard can return its result
// directly.
NI_RC PubBadHandle(const ORV_UTF16* who, NI_HDL hdl, int line) {
  ni::ErrReport(kPubModule, line, NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", who, hdl);
  DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", who, hdl);
  return NIEINVAL;
}

// Unlike a bad handle, a bad parameter goes only into the error information, naming the failed
// condition text and the module the caller gives; no trace line is written.
NI_RC PubBadParam(const ORV_UTF16* who, const ORV_UTF16* cond, int line, const ORV_UTF16* module) {
  ni::ErrReport(module, line, NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (%s)", who, cond);
  return NIEINVAL;
}

// Resolves a public handle number to its table record: the number must lie in 0 to G.size-1, the
// table must exist, and the record's type must have a bit among 0xF0 set. Any failure reports
// through PubBadHandle and yields null; for example hdl -1, or hdl equal to G.size, both give null
// and an "invalid hdl" report.
NITAB_ENTRY* PubHandle(NI_HDL hdl, const ORV_UTF16* who, int line) {
  NITAB_ENTRY* rec = (hdl < 0 || hdl >= G.size || !G.nitab) ? nullptr : &G.nitab[hdl];
  if (rec && (rec->mType & 0xF0)) return rec;
  PubBadHandle(who, hdl, line);
  return nullptr;
}

// Returns true, after reporting, when the record is a listening handle; callers treat true as
// rejection, so operations that need a connection stop here.
bool PubIsListen(const NITAB_ENTRY* rec, const ORV_UTF16* who, int line) {
  return PubIsBadArg(rec->mType == NI_LISTEN, u"pHdl->mType == NI_LISTEN", who, kPubModule, line);
}

// Reports only when the condition holds and passes the condition back, so a guard reads as "if
// (bad) return NIEINVAL".
bool PubIsBadArg(bool bad, const ORV_UTF16* cond, const ORV_UTF16* who, const ORV_UTF16* module, int line) {
  if (bad) PubBadParam(who, cond, line, module);
  return bad;
}

// Calls strlenU16 without a null check, so callers test pServName for null before this. A name of
// exactly NI_MAX_SERVNAME_LEN characters is already rejected.
bool PubIsLongServName(const ORV_UTF16* pServName, const ORV_UTF16* who, int line) {
  return PubIsBadArg(strlenU16(pServName) >= NI_MAX_SERVNAME_LEN, u"strlenU(pServName) >= NI_MAX_SERVNAME_LEN",
                     who, kPubModule, line);
}

// Unlike service names, a null host name passes this check; only a non-null name that reaches
// NI_MAX_HOSTNAME_LEN characters is rejected.
bool PubIsLongHostName(const ORV_UTF16* pHostName, const ORV_UTF16* who, int line) {
  return PubIsBadArg(pHostName != NULL && strlenU16(pHostName) >= NI_MAX_HOSTNAME_LEN,
                     u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN", who, kPubModule, line);
}

}  // namespace ni

// --- listening ---------------------------------------------------------------------------

static NI_RC serve(const NI_NODEADDR* addr, uint16_t* pServNo, uint8_t protocol, uint8_t buffered,
                   NI_HDL* pHandle) {
  // The listen layer works in network order: the caller's host-order port goes in through htons,
  // and the port it reports back, which may differ from the one asked for, comes out through
  // ntohs. For example 3200 goes in as htons(3200) and the bound port is written back to *pServNo
  // in host order.
  uint16_t port = htons(*pServNo);
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiIListen(addr, &port, protocol, buffered, &rec);
  // On failure the caller's port and handle are left as they were; the wrappers have already set
  // the handle to -1.
  if (rc != 0) return rc;
  *pServNo = ntohs(port);
  *pHandle = rec->hdl;
  return 0;
}

static NI_RC serverByName(const ORV_UTF16* who, const ORV_UTF16* pServName, NI_HDL* pHandle,
                          uint8_t buffered) {
  // The null test must come before PubIsLongServName, which reads the string.
  if (NI_BAD_ARG(pServName == NULL, who)) return NIEINVAL;
  if (ni::PubIsLongServName(pServName, who)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, who)) return NIEINVAL;
  *pHandle = -1;
  uint16_t port = 0;
  // NiIGetServNo yields the port in network order; it is turned into host order here because serve
  // converts it back with htons.
  NI_RC rc = NiIGetServNo(pServName, &port, 0);
  if (rc != 0) return rc;
  uint16_t host = ntohs(port);
  // Servers by name bind with no given address and protocol 0, leaving both choices to NiIListen.
  return serve(nullptr, &host, 0, buffered, pHandle);
}

NI_RC NiServerHandle(const ORV_UTF16* s, NI_HDL* h) { return serverByName(u"NiServerHandle", s, h, 0); }
NI_RC NiBufServerHandle(const ORV_UTF16* s, NI_HDL* h) { return serverByName(u"NiBufServerHandle", s, h, 1); }

// Shared by the four ForPort and ForAddr forms; ForPort passes a null address, and pServNo carries
// the wanted port in and the bound port out, both in host order.
static NI_RC serverForAddr(const ORV_UTF16* who, const NI_NODEADDR* addr, uint16_t* pServNo,
                           NI_HDL* pHandle, uint8_t buffered) {
  if (NI_BAD_ARG(pServNo == NULL, who)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, who)) return NIEINVAL;
  *pHandle = -1;
  return serve(addr, pServNo, 0, buffered, pHandle);
}

NI_RC NiServerHandleForPort(uint16_t* p, NI_HDL* h) { return serverForAddr(u"NiServerHandleForPort", nullptr, p, h, 0); }
NI_RC NiBufServerHandleForPort(uint16_t* p, NI_HDL* h) { return serverForAddr(u"NiBufServerHandleForPort", nullptr, p, h, 1); }
NI_RC NiServerHandleForAddr(const NI_NODEADDR* a, uint16_t* p, NI_HDL* h) { return serverForAddr(u"NiServerHandleForAddr", a, p, h, 0); }
NI_RC NiBufServerHandleForAddr(const NI_NODEADDR* a, uint16_t* p, NI_HDL* h) { return serverForAddr(u"NiBufServerHandleForAddr", a, p, h, 1); }

NI_RC NiServerHandleEx(const NI_NODEADDR* addr, uint16_t* pServNo, uint8_t protocol, uint8_t buffered,
                       NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiServerHandleEx";
  if (NI_BAD_ARG(pServNo == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, kWho)) return NIEINVAL;
  // Only the four family bits are accepted; any other bit set in protocol fails the call.
  if (NI_BAD_ARG(
          (protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0,
          kWho))
    return NIEINVAL;
  // The local family on its own is refused; it is accepted only together with another family bit.
  if (NI_BAD_ARG(protocol == NI_PROTO_FAM_LOCAL, kWho)) return NIEINVAL;
  // When the local family is included, the port may not be NI_FINDSERV_OS.
  if (NI_BAD_ARG((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS, kWho)) return NIEINVAL;
  *pHandle = -1;
  return serve(addr, pServNo, protocol, buffered, pHandle);
}

// --- connecting --------------------------------------------------------------------------

static NI_RC connectVia(const ORV_UTF16* host, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                        uint16_t hostPort, uint8_t protocol, int32_t timeout, uint8_t raw,
                        uint8_t buffered, bool keepPending, NI_HDL* pHandle) {
  *pHandle = -1;
  NITAB_ENTRY* rec = nullptr;
  // The core takes the port in network order; the name-based connects pass 0 here and let the core
  // resolve the service name.
  NI_RC rc = NiBufIConnect(host, serv, addr, htons(hostPort), protocol, timeout, raw, &rec, buffered);
  // A handle is handed out on success, and on NIECONN_PENDING only when the caller keeps pending
  // connects and the core produced a record; otherwise the handle stays -1 even though a pending
  // code is returned.
  if (rc == 0 || (rc == NIECONN_PENDING && keepPending && rec)) *pHandle = rec->hdl;
  return rc;
}

// The checked connects by host and service name and by address; the public
// forms below differ only in their name and the mode they pass.
static NI_RC connectByName(const ORV_UTF16* who, const ORV_UTF16* pHostName, const ORV_UTF16* pServName,
                           uint8_t protocol, int32_t timeout, uint8_t raw, uint8_t buffered, bool keepPending,
                           NI_HDL* pHandle) {
  if (NI_BAD_ARG(pHostName == NULL, who)) return NIEINVAL;
  if (NI_BAD_ARG(pServName == NULL, who)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, who)) return NIEINVAL;
  return connectVia(pHostName, pServName, nullptr, 0, protocol, timeout, raw, buffered, keepPending, pHandle);
}

static NI_RC connectByAddr(const ORV_UTF16* who, const NI_NODEADDR* pNodeAddr, uint16_t servNo,
                           uint8_t protocol, int32_t timeout, uint8_t raw, uint8_t buffered, bool keepPending,
                           NI_HDL* pHandle) {
  if (NI_BAD_ARG(pNodeAddr == NULL, who)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, who)) return NIEINVAL;
  return connectVia(nullptr, nullptr, pNodeAddr, servNo, protocol, timeout, raw, buffered, keepPending,
                    pHandle);
}

// The plain forms pass keepPending false, so a pending connect returns NIECONN_PENDING with no
// handle; the buffered forms pass true and hand out the pending handle.
NI_RC NiHandle(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiHandle", pHostName, pServName, 0, timeout, 0, 0, false, pHandle);
}
// The raw flag 1 selects raw talk mode; protocol 0 leaves the address family to the core.
NI_RC NiRawHandle(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiRawHandle", pHostName, pServName, 0, timeout, 1, 0, false, pHandle);
}
NI_RC NiBufHandle(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiBufHandle", pHostName, pServName, 0, timeout, 0, 1, true, pHandle);
}
NI_RC NiBufRawHandle(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, int32_t timeout,
                     NI_HDL* pHandle) {
  return connectByName(u"NiBufRawHandle", pHostName, pServName, 0, timeout, 1, 1, true, pHandle);
}

// The ForProto forms differ from the plain ones only by passing the caller's protocol, which is
// not checked against the family bits here.
NI_RC NiHandleForProto(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                       int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiHandleForProto", pHostName, pServName, protocol, timeout, 0, 0, false, pHandle);
}
NI_RC NiRawHandleForProto(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                          int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiRawHandleForProto", pHostName, pServName, protocol, timeout, 1, 0, false, pHandle);
}
NI_RC NiBufHandleForProto(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                          int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiBufHandleForProto", pHostName, pServName, protocol, timeout, 0, 1, true, pHandle);
}
NI_RC NiBufRawHandleForProto(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                             int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiBufRawHandleForProto", pHostName, pServName, protocol, timeout, 1, 1, true,
                       pHandle);
}

// servNo is taken in host order; connectVia converts it to network order.
NI_RC NiHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle) {
  return connectByAddr(u"NiHandleForAddr", pNodeAddr, servNo, 0, timeout, 0, 0, false, pHandle);
}
NI_RC NiRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle) {
  return connectByAddr(u"NiRawHandleForAddr", pNodeAddr, servNo, 0, timeout, 1, 0, false, pHandle);
}
NI_RC NiBufHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle) {
  return connectByAddr(u"NiBufHandleForAddr", pNodeAddr, servNo, 0, timeout, 0, 1, true, pHandle);
}
NI_RC NiBufRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle) {
  return connectByAddr(u"NiBufRawHandleForAddr", pNodeAddr, servNo, 0, timeout, 1, 1, true, pHandle);
}

// The Ex forms keep pending connects whether buffered or not; any talkMode other than NI_RAW_IO
// counts as message mode.
NI_RC NiHandleEx(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                 uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle) {
  return connectByName(u"NiHandleEx", pHostName, pServName, protocol, timeout, talkMode == NI_RAW_IO,
                       buffered, true, pHandle);
}

NI_RC NiHandleForAddrEx(const NI_NODEADDR* pNodeAddr, uint16_t servNo, uint8_t protocol,
                        uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle) {
  return connectByAddr(u"NiHandleForAddrEx", pNodeAddr, servNo, protocol, timeout, talkMode == NI_RAW_IO,
                       buffered, true, pHandle);
}

// --- data and waiting ----------------------------------------------------------------------

NI_RC NiWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten) {
  static const ORV_UTF16 kWho[] = u"NiWrite";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pData == NULL && dataLen != 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  // A handle with a buffering extension write takes the call here; the pWritten check below
  // applies only to the unbuffered path.
  if (auto write = NiBufExtOp(rec, &NiBufExtFuncs::write))
    return write(rec, rec->bufExt, pData, dataLen, timeout, pWritten);
  if (NI_BAD_ARG(pWritten == NULL, kWho)) return NIEINVAL;
  return NiIWrite(rec, pData, dataLen, timeout, NI_MESG_IO, pWritten);
}

NI_RC NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten) {
  static const ORV_UTF16 kWho[] = u"NiRawWrite";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  // Raw writes need pData even for a length of 0, unlike NiWrite.
  if (NI_BAD_ARG(pData == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pWritten == NULL, kWho)) return NIEINVAL;
  return NiIWrite(rec, pData, dataLen, timeout, NI_RAW_IO, pWritten);
}

NI_RC NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead) {
  static const ORV_UTF16 kWho[] = u"NiRead";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pBuffer == NULL && bufferLen != 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(bufferLen < 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pRead == NULL, kWho)) return NIEINVAL;
  if (auto read = NiBufExtOp(rec, &NiBufExtFuncs::read))
    return read(rec, rec->bufExt, pBuffer, bufferLen, timeout, pRead);
  // Without an extension, the message is read in message mode and then checked for control
  // content.
  NI_RC rc = NiIRead(rec, pBuffer, bufferLen, timeout, NI_MESG_IO, pRead);
  if (rc != 0) return rc;
  // Control messages (keep-alive) are answered and consumed here.
  uint32_t len = static_cast<uint32_t>(*pRead);
  NI_RC carried = 0;
  // The data just read is handed to NiBufIProcMsg, which may change its length through len or
  // claim it as a control message.
  rc = NiBufIProcMsg(rec, nullptr, pBuffer, &len, &carried, nullptr);
  // NIEOPCODE means the message was consumed as control: the call returns the carried code when
  // one was set, else NIEPING, and *pRead keeps the length NiIRead reported.
  if (rc == NIEOPCODE) return carried != 0 ? carried : NIEPING;
  *pRead = static_cast<int>(len);  // an awaited version answer is one byte
  return rc;
}

NI_RC NiRawRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead) {
  static const ORV_UTF16 kWho[] = u"NiRawRead";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pBuffer == NULL && bufferLen != 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(bufferLen < 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pRead == NULL, kWho)) return NIEINVAL;
  // Raw reads bypass both the extension and control-message processing.
  return NiIRead(rec, pBuffer, bufferLen, timeout, NI_RAW_IO, pRead);
}

NI_RC NiPeekEx(NI_HDL hdl, uint8_t mode, uint8_t raw, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiPeekEx";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(mode != NI_READ && mode != NI_WRITE, kWho)) return NIEINVAL;
  // Raw peeks skip the buffering extension; the pending count the extension reports is not passed
  // on.
  if (auto peek = raw ? nullptr : NiBufExtOp(rec, &NiBufExtFuncs::peek)) {
    uint32_t pending = 0;
    return peek(rec, rec->bufExt, timeout, &pending, mode);
  }
  if (rec->mType == NI_LISTEN) {
    // A listen handle has no write side; a write peek on it is traced and answered with
    // NIETIMEOUT.
    if (mode == NI_WRITE) {
      DPTRC_ERR(TrcFileDefault, u"%s: invalid call for listen hdl %d\n", kWho, hdl);
      return NIETIMEOUT;
    }
    NI_RC rc = NiIPeekListen(rec, timeout, nullptr);
    // On the listen path an NIEINVAL from NiIPeekListen becomes NIEINTERN, so NIEINVAL here comes
    // from the guards above.
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  return NiIPeek(rec, mode, timeout);
}

// The four short forms fix direction and raw mode: NiPeek and NiWritePeek may use the extension,
// the Raw ones do not.
NI_RC NiPeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_READ, 0, timeout); }
NI_RC NiWritePeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_WRITE, 0, timeout); }
NI_RC NiRawPeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_READ, 1, timeout); }
NI_RC NiRawWritePeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_WRITE, 1, timeout); }

void NiWait(int milliSec) {
  static const ORV_UTF16 kWho[] = u"NiWait";
  // A negative delay is reported and the call returns at once without sleeping.
  if (milliSec < 0) {
    ni::PubBadParam(kWho, u"milliSec < 0", __LINE__);
    return;
  }
  DPTRC(TrcFileDefault, 2, u"%s: sleep (%dms) ...\n", kWho, milliSec);
  // With no handles, NiISelect serves as a sleep; NIETIMEOUT is the expected result and any other
  // code is traced.
  NI_RC rc = NiISelect(nullptr, nullptr, milliSec, nullptr);
  if (rc != NIETIMEOUT)
    DPTRC_ERR(TrcFileDefault, u"%s: NiISelect failed (rc=%d;to=%dms)", kWho, rc, milliSec);
}

int NiReadPending(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiReadPending";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return -1;
  if (ni::PubIsListen(rec, kWho)) return -1;
  // NiReadPending passes 1 as the second argument and NiWritePending 0; both return -1 for a bad
  // or listening handle.
  return static_cast<int>(NiIGetPendLen(rec, 1, 0));
}

int NiWritePending(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiWritePending";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return -1;
  if (ni::PubIsListen(rec, kWho)) return -1;
  return static_cast<int>(NiIGetPendLen(rec, 0, 0));
}

// --- connection checks -------------------------------------------------------------------

NI_RC NiCheck(NI_HDL hdl, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiCheck";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // NiCheck marks the handle as awaiting a ping answer before NiICheck runs in mode 1; NiCheck1
  // uses mode 0 and leaves checkStatus alone.
  rec->checkStatus = NI_CHECK_PING;
  return NiICheck(rec, timeout, 1, nullptr);
}

NI_RC NiCheck1(NI_HDL hdl, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiCheck1";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  return NiICheck(rec, timeout, 0, nullptr);
}

NI_RC NiCheckEx(NI_HDL hdl, int32_t timeout, uint8_t mode, uint32_t* sent) {
  static const ORV_UTF16 kWho[] = u"NiCheckEx";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // Only mode 1 sets the ping status, as NiCheck does; other modes go through unchanged and sent
  // receives the core's count.
  if (mode == 1) rec->checkStatus = NI_CHECK_PING;
  return NiICheck(rec, timeout, mode, reinterpret_cast<int*>(sent));
}

NI_RC NiCheck2(NI_HDL hdl, int32_t timeout, uint32_t* pFailCount) {
  static const ORV_UTF16 kWho[] = u"NiCheck2";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pFailCount == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  int answers = 0;
  // The count NiICheck2 returns through answers is passed to the caller as pFailCount, also when
  // rc is not 0.
  NI_RC rc = NiICheck2(rec, timeout, &answers);
  *pFailCount = static_cast<uint32_t>(answers);
  return rc;
}

NI_RC NiCheck2Cancel(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCheck2Cancel";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  return NiICheck2Cancel(rec);
}

// --- handles, sockets and life -----------------------------------------------------------

NI_RC NiAcceptEx(NI_HDL hdl, int32_t timeout, NI_HDL* pOutHandle, NI_NODEADDR* pAddr,
                 uint16_t* pPort) {
  static const ORV_UTF16 kWho[] = u"NiAcceptEx";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pOutHandle == NULL, kWho)) return NIEINVAL;
  NITAB_ENTRY* out = nullptr;
  NI_RC rc;
  // A non-listen handle with a buffering extension does not accept: it waits up to timeout for a
  // handle sent over the connection and returns that one.
  if (rec->mType != NI_LISTEN && rec->bufExt) {
    // A buffered connection hands out a handle another process passed over it.
    NI_HDL passed = -1;
    rc = NiBufGetSentHdl(hdl, timeout, &passed);
    if (rc != 0) return rc;
    out = NiIRecord(passed);
  } else {
    // Listen handles, and connections without a buffering extension, go to NiIAccept.
    rc = NiIAccept(rec, timeout, &out);
  }
  if (rc != 0) return rc;
  *pOutHandle = out->hdl;
  if (pAddr) *pAddr = out->con.addr;
  // Address and port of the new handle are optional; the port is returned in host order.
  if (pPort) *pPort = ntohs(out->con.port);
  return 0;
}

uint8_t NiGetHdlProto(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiGetHdlProto";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return 0;
  // For connections the family comes from the socket: AF_UNIX gives local, AF_INET IPv4, and any
  // other family IPv4 when the address is mapped, else IPv6.
  if (rec->mType != NI_LISTEN) {
    switch (rec->con.mSocket.family) {
      case SI_AF_UNIX: return NI_PROTO_FAM_LOCAL;
      case SI_AF_INET: return NI_PROTO_FAM_IPv4;
      default: return NiIsMapped(&rec->con.addr) ? NI_PROTO_FAM_IPv4 : NI_PROTO_FAM_IPv6;
    }
  }
  // A listen handle may hold a local socket and an IP socket; the open local socket adds the local
  // bit, and the IP socket decides the rest.
  uint8_t proto = rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? NI_PROTO_FAM_LOCAL : 0;
  SI_SOCK* ip = &rec->lis.mIPSocket;
  if (ip->socketNo == NI_INVALID_SOCK) return proto;
  if (ip->family == SI_AF_INET) return proto | NI_PROTO_FAM_IPv4;
  // An IP socket that is not AF_INET is judged by its own bound address.
  NI_NODEADDR own;
  uint16_t port = 0;
  NI_RC rc = NiIGetSockName(rec, ip, &own, &port, nullptr, 1);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIGetSockName for hdl %d failed (rc=%d)\n", kWho, hdl, rc);
    return 0;
  }
  static const NI_NODEADDR zero = {};
  if (NiIsMapped(&own)) return proto | NI_PROTO_FAM_IPv4;
  // An IP socket bound to an address whose 16 bytes are zero is reported as serving both IPv6 and
  // IPv4.
  if (memcmp(&own, &zero, 16) == 0) return proto | NI_PROTO_FAM_IPv6 | NI_PROTO_FAM_IPv4;
  return proto | NI_PROTO_FAM_IPv6;
}

NI_RC NiHdlToSock(NI_HDL hdl, int* pSocketNo) {
  static const ORV_UTF16 kWho[] = u"NiHdlToSock";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pSocketNo == NULL, kWho)) return NIEINVAL;
  *pSocketNo = -1;
  // A handle still connecting first settles the pending connect with timeout -1; NIESERV_USED from
  // that check is returned as NIECONN_REFUSED.
  if (rec->mType == NI_CONN_WAIT) {
    NI_RC rc = NiICheckPendConnection(rec, -1, 1);
    if (rc != 0) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  if (rec->mType != NI_LISTEN) {
    if (NI_BAD_ARG(rec->con.mSocket.socketNo == NI_INVALID_SOCK, kWho)) return NIEINVAL;
    *pSocketNo = rec->con.mSocket.socketNo;
    return 0;
  }
  // A listen handle fails only when both sockets are invalid; the IP socket is preferred, the
  // local one used otherwise.
  if (NI_BAD_ARG(rec->lis.mIPSocket.socketNo == NI_INVALID_SOCK &&
                     rec->lis.mUDSocket.socketNo == NI_INVALID_SOCK,
                 kWho))
    return NIEINVAL;
  *pSocketNo = rec->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? rec->lis.mIPSocket.socketNo
                                                              : rec->lis.mUDSocket.socketNo;
  return 0;
}

NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket) {
  static const ORV_UTF16 kWho[] = u"NiGetSiSocket";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pSocket == NULL, kWho)) return NIEINVAL;
  // A handle still connecting is refused before the listen check, so neither kind ever gets a
  // socket copy.
  if (NI_BAD_ARG(rec->mType == NI_CONN_WAIT, kWho)) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // On success the whole SI_SOCK of the connection is copied into the caller's structure.
  if (NI_BAD_ARG(rec->con.mSocket.socketNo == NI_INVALID_SOCK, kWho)) return NIEINVAL;
  *pSocket = rec->con.mSocket;
  return 0;
}

NI_RC NiSockToHdl(int socketNo, NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiSockToHdl";
  if (NI_BAD_ARG(socketNo < 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pHandle == NULL, kWho)) return NIEINVAL;
  *pHandle = -1;
  // Linear scan of the table where the first match wins; free records are skipped, a type whose
  // low four bits are 1 is matched through lis.mIPSocket, and any other through con.mSocket.
  for (int32_t i = 0; i < G.size; ++i) {
    const NITAB_ENTRY& r = G.nitab[i];
    if (r.mType == NI_FREE) continue;
    int no = (r.mType & 0x0F) == 1 ? r.lis.mIPSocket.socketNo : r.con.mSocket.socketNo;
    if (no == socketNo) {
      *pHandle = i;
      return 0;
    }
  }
  // With no match the handle stays -1 and the miss is both reported and traced.
  ni::ErrReport(ni::kPubModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: sock %d not found", kWho, socketNo);
  DPTRC_ERR(TrcFileDefault, u"%s: sock %d not found\n", kWho, socketNo);
  return NIEINVAL;
}

NI_RC NiCloseHandle(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCloseHandle";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  // NiCloseHandle and NiCloseHandleKP differ only in the second argument passed to NiICloseHandle,
  // 1 here and 0 there.
  return NiICloseHandle(rec, 1, 0);
}

NI_RC NiCloseHandleKP(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCloseHandleKP";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  return NiICloseHandle(rec, 0, 0);
}

NI_RC NiShutdownHandle(NI_HDL hdl, int howto) {
  static const ORV_UTF16 kWho[] = u"NiShutdownHandle";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  // howto must be one of the three shutdown modes before the listen check runs.
  if (NI_BAD_ARG(howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR, kWho)) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  return NiIShutdownHandle(rec, howto);
}

NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetPeer";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pServNo == NULL, kWho)) return NIEINVAL;
  *pServNo = 0;
  // pServNo was zeroed before this check, so a rejected listen handle leaves 0 there.
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  uint16_t port = 0;
  // The port, starting at 0, is converted to host order whatever rc says.
  NI_RC rc = NiIGetPeerName(rec, &rec->con.mSocket, pAddr, &port, pText, 1);
  *pServNo = ntohs(port);
  return rc;
}

NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetName";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pServNo == NULL, kWho)) return NIEINVAL;
  *pServNo = 0;
  uint16_t port = 0;
  NI_RC rc = 0;
  // For a listen handle the text comes from the local socket and the address from the IP socket;
  // the IP query runs only when pAddr is given, the socket is open and the first query succeeded,
  // and its port then replaces the local one.
  if (rec->mType != NI_LISTEN) {
    rc = NiIGetSockName(rec, &rec->con.mSocket, pAddr, &port, pText, 1);
  } else {
    if (pText && rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK)
      rc = NiIGetSockName(rec, &rec->lis.mUDSocket, nullptr, &port, pText, 1);
    if (rc == 0 && pAddr && rec->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
      rc = NiIGetSockName(rec, &rec->lis.mIPSocket, pAddr, &port, nullptr, 1);
  }
  *pServNo = ntohs(port);
  return rc;
}

NI_RC NiHdlSetBlockmode(NI_HDL hdl, uint8_t block) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, u"NiHdlSetBlockmode");
  if (!rec) return NIEINVAL;
  // The mode is passed through unchecked with 0 as the third argument.
  return NiIBlockMode(rec, block, 0);
}

uint8_t NiHdlGetBlockmode(NI_HDL hdl) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, u"NiHdlGetBlockmode");
  if (!rec) return 0;
  // 0 is also what a bad handle yields.
  return rec->blockMode;
}

NI_RC NiHdlGetStatus(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetStatus";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  return NiIHdlGetStatus(rec);
}

NI_RC NiHdlSetTrace(NI_HDL hdl, uint8_t on) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, u"NiHdlSetTrace");
  if (!rec) return NIEINVAL;
  // The flag is stored as given; any non-zero value turns tracing on for this handle.
  rec->trace = on;
  return 0;
}

uint8_t NiHdlGetTrace(NI_HDL hdl) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, u"NiHdlGetTrace");
  if (!rec) return 0;
  return rec->trace;
}

NI_RC NiSetSingleRead(NI_HDL hdl, uint8_t on) {
  static const ORV_UTF16 kWho[] = u"NiSetSingleRead";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // The flag is stored for the connection and the change is traced at level 2.
  rec->con.singleRead = on;
  DPTRC(TrcFileDefault, 2, u"%s: switch %s SINGLE READ MODE for hdl %d / sock %d\n", kWho,
        on ? u"on" : u"off", hdl, rec->con.mSocket.socketNo);
  return 0;
}

uint8_t NiGetSingleRead(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiGetSingleRead";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return 0;
  if (ni::PubIsListen(rec, kWho)) return 0;
  // 0 is returned for a bad or listening handle as well as for the mode being off.
  return rec->con.singleRead;
}

// A counter of a handle that is not listening; 0 after the report.
template <typename T>
static uint32_t handleCounter(NI_HDL hdl, const ORV_UTF16* who, T NITAB_ENTRY::*field) {
  // Reads the counter through a pointer to member and casts it to uint32_t; a bad or listening
  // handle is reported and yields 0, so 0 can also mean rejection.
  NITAB_ENTRY* rec = ni::PubHandle(hdl, who);
  if (!rec) return 0;
  if (ni::PubIsListen(rec, who)) return 0;
  return static_cast<uint32_t>(rec->*field);
}

uint32_t NiHdlGetOutOctets(NI_HDL hdl) {
  return handleCounter(hdl, u"NiHdlGetOutOctets", &NITAB_ENTRY::bytesSent);
}
uint32_t NiHdlGetInOctets(NI_HDL hdl) {
  return handleCounter(hdl, u"NiHdlGetInOctets", &NITAB_ENTRY::bytesReceived);
}
uint32_t NiHdlGetOutMsgs(NI_HDL hdl) { return handleCounter(hdl, u"NiHdlGetOutMsgs", &NITAB_ENTRY::msgsSent); }
uint32_t NiHdlGetInMsgs(NI_HDL hdl) {
  return handleCounter(hdl, u"NiHdlGetInMsgs", &NITAB_ENTRY::msgsReceived);
}

uint32_t NiHdlGetStartTime(NI_HDL hdl) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, u"NiHdlGetStartTime");
  if (!rec) return 0;
  // The creation time is truncated to 32 bits.
  return static_cast<uint32_t>(rec->created);
}

// Walks the table with NiISetTraceFlag, passing the address of the flag to each visit.
static void setAllTrace(uint8_t on) { NiIWalkNitab(NiISetTraceFlag, &on); }
void NiTraceAllOn(void) { setAllTrace(1); }
void NiTraceAllOff(void) { setAllTrace(0); }

NI_RC NiEnableTrace(uint64_t mask) {
  // Enable ORs the given bits into the current mask and Disable clears only those bits; for
  // example mask 0x3 enabled with 0x4 gives 0x7, then disabling 0x1 gives 0x6.
  NiISetTraceMask(NiITraceMask() | mask);
  DPTRC(TrcFileDefault, 2, u"%s: new mask %016llx\n", u"NiEnableTrace",
        static_cast<unsigned long long>(NiITraceMask()));
  return 0;
}

NI_RC NiDisableTrace(uint64_t mask) {
  NiISetTraceMask(NiITraceMask() & ~mask);
  DPTRC(TrcFileDefault, 2, u"%s: new mask %016llx\n", u"NiDisableTrace",
        static_cast<unsigned long long>(NiITraceMask()));
  return 0;
}

const ORV_UTF16* NiErrName(NI_RC rc) { return NiIErrorName(rc); }

// Probes how many IPv4 stream sockets can be open at once: opens up to count, stops at the first
// failure, closes the opened ones and returns their number. A count of 0 still allocates one slot
// and returns 0.
int NiGetMaxSockets(uint32_t count) {
  static const ORV_UTF16 kWho[] = u"NiGetMaxSockets";
  SI_SOCK* socks = static_cast<SI_SOCK*>(malloc(sizeof(SI_SOCK) * (count ? count : 1)));
  if (!socks) {
    ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", kWho,
                  static_cast<int>(sizeof(SI_SOCK) * count));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (%d)\n", kWho,
                 static_cast<int>(sizeof(SI_SOCK) * count), static_cast<int>(count));
    return -1;
  }
  uint32_t opened = 0;
  while (opened < count && SiSocketInet(SI_SOCK_STREAM, &socks[opened]) == SI_OK) ++opened;
  for (uint32_t i = 0; i < opened; ++i) SiClose(&socks[i]);
  free(socks);
  return static_cast<int>(opened);
}

NI_RC NiErrSet(NI_RC rc) {
  // The two quality-failure codes do not create a new error: they rewrite the code and component
  // of the current error information.
  if (rc == NIEQLT_FAILURE || rc == NIEROUT_QLT_FAILURE) {
    ErrReplace(ERR_FLD_RC, rc);
    ErrReplace(ERR_FLD_COMPONENT, NI_COMPONENT);
    return rc;
  }
  if (ErrIsSet()) {
    const ORV_UTF16* text = ErrGetText();
    const ORV_UTF16* loc = ErrGetFld(ERR_FLD_LOCATION);
    const ORV_UTF16* comp = ErrGetFld(ERR_FLD_COMPONENT);
    const ORV_UTF16* code = ErrGetFld(ERR_FLD_RC);
    // An existing error is kept when it belongs to NI, its text equals its location field and its
    // stored code equals rc.
    if (text && loc && comp && code && strcmpU16(text, loc) == 0 && strcmpU16(comp, NI_COMPONENT) == 0) {
      int stored = 0, sign = 1;
      const ORV_UTF16* p = code;
      if (*p == u'-') sign = -1, ++p;
      // The stored code is parsed as an optional minus sign followed by digits; for example "-8"
      // gives sign -1 and 8, compared as -8 with rc.
      for (; *p >= u'0' && *p <= u'9'; ++p) stored = stored * 10 + (*p - u'0');
      if (stored * sign == rc) return rc;
    }
  }
  // Otherwise new error information is set from NI's text for rc, naming NiErrSet as the place.
  ErrISetSys(NI_COMPONENT, NI_VERSION, nullptr, 0, 0, NiIErrorText(rc), rc, u"NiErrSet", nullptr, 0,
             u"", u"", u"", u"");
  return rc;
}

// --- lookups -------------------------------------------------------------------------------

NI_RC NiMyHostName(ORV_UTF16* pHostName, int bufferLen) {
  static const ORV_UTF16 kWho[] = u"NiMyHostName";
  if (NI_BAD_ARG(pHostName == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(bufferLen < 0, kWho)) return NIEINVAL;
  // A bufferLen of 0 passes the checks; the core decides what to do with it.
  return NiIGetLocalName(pHostName, bufferLen);
}

NI_RC NiHostToAddr(const ORV_UTF16* pHostName, NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiHostToAddr";
  if (NI_BAD_ARG(pNodeAddr == NULL, kWho)) return NIEINVAL;
  // A null host name passes PubIsLongHostName and reaches the core.
  if (ni::PubIsLongHostName(pHostName, kWho)) return NIEINVAL;
  return NiIGetNodeAddr(pHostName, 0, pNodeAddr, 0);
}

NI_RC NiHostToAddrEx(const ORV_UTF16* pHostName, uint8_t protocol, NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiHostToAddr";
  if (NI_BAD_ARG(pNodeAddr == NULL, kWho)) return NIEINVAL;
  // Unlike NiServerHandleEx, the local family bit is not accepted here.
  if (NI_BAD_ARG((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0, kWho))
    return NIEINVAL;
  if (ni::PubIsLongHostName(pHostName, kWho)) return NIEINVAL;
  return NiIGetNodeAddr(pHostName, protocol, pNodeAddr, 0);
}

NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiGetLoopbackAddr";
  // The built-in default is returned until the first call looks up "localhost", and stays in use
  // if that lookup fails.
  static NI_NODEADDR cache = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
  static bool first = true;
  if (NI_BAD_ARG(pNodeAddr == NULL, kWho)) return NIEINVAL;
  if (first) {
    NI_NODEADDR found;
    NI_RC rc = NiIGetNodeAddr(u"localhost", 0, &found, 0);
    if (rc == 0) cache = found;
    else DPTRC_ERR(TrcFileDefault, u"%s: NiIGetNodeAddr failed (rc=%d)\n", kWho, rc);
    // first is cleared even after a failed lookup, so the lookup is tried once and later calls
    // return the cached value.
    first = false;
  }
  *pNodeAddr = cache;
  return 0;
}

NI_RC NiAddrToHost2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len) {
  if (NI_BAD_ARG(pHostName == NULL, u"NiAddrToHost2")) return NIEINVAL;
  // NiAddrToHost2 passes 0 as the fourth argument and NiAddrToHostCanon2 passes 1; otherwise they
  // are the same.
  return NiIGetHostName(pNodeAddr, pHostName, len, 0, 0);
}

NI_RC NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len) {
  if (NI_BAD_ARG(pHostName == NULL, u"NiAddrToHostCanon2")) return NIEINVAL;
  return NiIGetHostName(pNodeAddr, pHostName, len, 1, 0);
}

NI_RC NiServToNo(const ORV_UTF16* pServName, uint16_t* pServNo) {
  static const ORV_UTF16 kWho[] = u"NiServToNo";
  if (NI_BAD_ARG(pServName == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsLongServName(pServName, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pServNo == NULL, kWho)) return NIEINVAL;
  *pServNo = 0;
  uint16_t port = 0;
  NI_RC rc = NiIGetServNo(pServName, &port, 0);
  // *pServNo stays 0 unless the lookup succeeds, and then holds the port in host order.
  if (rc == 0) *pServNo = ntohs(port);
  return rc;
}

NI_RC NiNoToServ2(uint16_t servNo, ORV_UTF16* pServName, int len) {
  if (NI_BAD_ARG(pServName == NULL, u"NiNoToServ2")) return NIEINVAL;
  // The public port in host order is converted to network order for the core.
  return NiIGetServName(htons(servNo), pServName, len, 0);
}

static NI_RC verify(const ORV_UTF16* who, const ORV_UTF16* pMyHostName, NI_NODEADDR* out, uint8_t test) {
  // The same length rule as PubIsLongHostName, with the caller's name in the report; a null name
  // passes.
  if (ni::PubIsBadArg(pMyHostName != NULL && strlenU16(pMyHostName) >= NI_MAX_HOSTNAME_LEN,
                      u"pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN", who))
    return NIEINVAL;
  return NiIMyAddrVerify(pMyHostName, out, test);
}
// NiMyAddrVerify passes test 1 and NiMyAddrCheck test 0.
NI_RC NiMyAddrVerify(const ORV_UTF16* h, NI_NODEADDR* a) { return verify(u"NiMyAddrVerify", h, a, 1); }
NI_RC NiMyAddrCheck(const ORV_UTF16* h, NI_NODEADDR* a) { return verify(u"NiMyAddrCheck", h, a, 0); }

// --- peer version, route tables, local address lists ------------------------------------------

NI_RC NiGetPeerVersion(NI_HDL hdl, int32_t timeout, uint32_t* pPeerVersion) {
  static const ORV_UTF16 kWho[] = u"NiGetPeerVersion";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pPeerVersion == NULL, kWho)) return NIEINVAL;
  // versionQuery is set before sending so the answer, read back through NiRead, arrives as one
  // byte of data; each failure path below clears it.
  rec->versionQuery = 1;
  NI_RC rc = NiBufISendMsg(rec, timeout, 1, nullptr, 0);
  if (rc != 0) {
    // A late answer must not reach a reader as data: the query is off.
    rec->versionQuery = 0;
    DPTRC_ERR(TrcFileDefault, u"%s: NiBufISendMsg failed for hdl %d (rc=%d; %d)\n", kWho, hdl, rc,
              timeout);
    // A send timeout is reported as an internal error naming the timeout, NIETOO_BIG becomes
    // NIEINTERN, and other codes pass through.
    if (rc == NIETIMEOUT)
      return ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: send timed out for hdl %d (%dms)",
                           kWho, hdl, timeout);
    return rc == NIETOO_BIG ? NIEINTERN : rc;
  }
  uint8_t answer[1024];
  int got = 0;
  // The answer is read through the public NiRead, so the handle checks and control-message
  // processing apply to it.
  rc = NiRead(hdl, answer, sizeof answer, timeout, &got);
  if (rc != 0) {
    rec->versionQuery = 0;
    if (rc == NIETIMEOUT) {
      DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d read timed out (%dms)\n", kWho, hdl,
            timeout);
      return NIETIMEOUT;
    }
    DPTRC_ERR(TrcFileDefault, u"%s: NiRead failed for hdl %d (rc=%d)\n", kWho, hdl, rc);
    // Read failures other than broken or refused connection and NIEINVAL become NIEINTERN.
    return rc == NIECONN_BROKEN || rc == NIECONN_REFUSED || rc == NIEINVAL ? rc : NIEINTERN;
  }
  // Anything other than exactly one byte is treated as a wrong answer.
  if (got != 1) {
    rec->versionQuery = 0;
    ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: wrong data length received (%d; hdl %d)",
                  kWho, got, hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: wrong data length received (%d; hdl %d)\n", kWho, got, hdl);
    return NIEINTERN;
  }
  *pPeerVersion = answer[0];
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d peer version %d\n", kWho, hdl,
        static_cast<int>(answer[0]));
  return 0;
}

NI_RC NiRouteToTable(int* pCount, const ORV_UTF16* pRouteString, NiRouteTableRow* pRouteTable,
                     int tableSize) {
  static const ORV_UTF16 kWho[] = u"NiRouteToTable";
  if (NI_BAD_ARG(pCount == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pRouteString == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pRouteTable == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(tableSize < 0, kWho)) return NIEINVAL;
  // At trace level 2 or higher the route string is traced only through a copy masked by NiSecStr2;
  // when masking fails nothing is traced, and a failed allocation of the copy fails the whole
  // call.
  if (TrcLevel >= 2) {
    size_t n = strlenU16(pRouteString) + 1;
    ORV_UTF16* masked = static_cast<ORV_UTF16*>(malloc(n * sizeof(ORV_UTF16)));
    if (!masked) {
      int bytes = static_cast<int>(n * 2);
      ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, bytes);
      DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", kWho, bytes);
      return NIEINTERN;
    }
    if (NiSecStr2(pRouteString, masked, static_cast<int>(n)) == 0)
      DPTRC(TrcFileDefault, 2, u"%s: got '%s'\n", kWho, masked);
    free(masked);
  }
  NiRouteMsg* msg = static_cast<NiRouteMsg*>(malloc(sizeof(NiRouteMsg)));
  if (!msg) return ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: malloc failed for %d bytes",
                                 kWho, static_cast<int>(sizeof(NiRouteMsg)));
  // The string is first parsed into a route message, which is then turned into table rows and
  // *pCount; the message is freed either way.
  NI_RC rc = NiBufIHostToRoute(pRouteString, u"", 0, msg);
  if (rc == 0) rc = NiBufIRouteToTable(pCount, msg, pRouteTable, tableSize);
  free(msg);
  return rc;
}

NI_RC NiGetNodeAddrList(NI_NODEADDR* pNodeAddrList, void*, uint32_t count, uint32_t* pFound) {
  static const ORV_UTF16 kWho[] = u"NiGetNodeAddrList";
  if (NI_BAD_ARG(pNodeAddrList == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pFound == NULL, kWho)) return NIEINVAL;
  int found = 0;
  // The unnamed second argument is ignored and null is passed instead; count is narrowed to int
  // and the found count is copied out even when rc is not 0.
  NI_RC rc = NiPGetNodeAddrList(pNodeAddrList, nullptr, static_cast<int>(count), 1, &found);
  *pFound = static_cast<uint32_t>(found);
  return rc;
}

NI_RC NiGetMacAddrList(uint8_t (*pMacAddrList)[6], uint32_t count, uint32_t* pFound) {
  static const ORV_UTF16 kWho[] = u"NiGetMacAddrList";
  if (NI_BAD_ARG(pMacAddrList == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pFound == NULL, kWho)) return NIEINVAL;
  int found = 0;
  // count is narrowed to int; the number found is copied out even when the core fails.
  NI_RC rc = NiPGetMacAddrList(pMacAddrList, static_cast<int>(count), &found);
  *pFound = static_cast<uint32_t>(found);
  return rc;
}
