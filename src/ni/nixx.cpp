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

NI_RC PubBadHandle(const ORV_UTF16* who, NI_HDL hdl, int line) {
  ni::ErrReport(kPubModule, line, NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", who, hdl);
  DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", who, hdl);
  return NIEINVAL;
}

NI_RC PubBadParam(const ORV_UTF16* who, const ORV_UTF16* cond, int line, const ORV_UTF16* module) {
  ni::ErrReport(module, line, NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (%s)", who, cond);
  return NIEINVAL;
}

NITAB_ENTRY* PubRecord(NI_HDL hdl) {
  if (hdl < 0 || hdl >= G.size || !G.nitab) return nullptr;
  NITAB_ENTRY* rec = &G.nitab[hdl];
  return (rec->mType & 0xF0) ? rec : nullptr;
}

}  // namespace ni

// --- listening ---------------------------------------------------------------------------

static NI_RC serve(const NI_NODEADDR* addr, uint16_t* pServNo, uint8_t protocol, uint8_t buffered,
                   NI_HDL* pHandle) {
  uint16_t port = htons(*pServNo);
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiIListen(addr, &port, protocol, buffered, &rec);
  if (rc != 0) return rc;
  *pServNo = ntohs(port);
  *pHandle = rec->hdl;
  return 0;
}

static NI_RC serverByName(const ORV_UTF16* who, const ORV_UTF16* pServName, NI_HDL* pHandle,
                          uint8_t buffered) {
  NI_ARG_CHECK(pServName == NULL, who, NIEINVAL);
  NI_ARG_CHECK_T(strlenU16(pServName) >= NI_MAX_SERVNAME_LEN,
                 u"strlenU(pServName) >= NI_MAX_SERVNAME_LEN", who, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, who, NIEINVAL);
  *pHandle = -1;
  uint16_t port = 0;
  NI_RC rc = NiIGetServNo(pServName, &port, 0);
  if (rc != 0) return rc;
  uint16_t host = ntohs(port);
  return serve(nullptr, &host, 0, buffered, pHandle);
}

NI_RC NiServerHandle(const ORV_UTF16* s, NI_HDL* h) { return serverByName(u"NiServerHandle", s, h, 0); }
NI_RC NiBufServerHandle(const ORV_UTF16* s, NI_HDL* h) { return serverByName(u"NiBufServerHandle", s, h, 1); }

static NI_RC serverForAddr(const ORV_UTF16* who, const NI_NODEADDR* addr, uint16_t* pServNo,
                           NI_HDL* pHandle, uint8_t buffered) {
  NI_ARG_CHECK(pServNo == NULL, who, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, who, NIEINVAL);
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
  NI_ARG_CHECK(pServNo == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0, kWho, NIEINVAL);
  NI_ARG_CHECK(protocol == NI_PROTO_FAM_LOCAL, kWho, NIEINVAL);
  NI_ARG_CHECK((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS, kWho, NIEINVAL);
  *pHandle = -1;
  return serve(addr, pServNo, protocol, buffered, pHandle);
}

// --- connecting --------------------------------------------------------------------------

static NI_RC connectVia(const ORV_UTF16* host, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                        uint16_t hostPort, uint8_t protocol, int32_t timeout, uint8_t raw,
                        uint8_t buffered, bool keepPending, NI_HDL* pHandle) {
  *pHandle = -1;
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiBufIConnect(host, serv, addr, htons(hostPort), protocol, timeout, raw, &rec, buffered);
  if (rc == 0 || (rc == NIECONN_PENDING && keepPending && rec)) *pHandle = rec->hdl;
  return rc;
}

#define NI_HANDLE_BY_NAME(name, raw, buf)                                                     \
  NI_RC name(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, int32_t timeout,         \
             NI_HDL* pHandle) {                                                              \
    NI_ARG_CHECK(pHostName == NULL, u"" #name, NIEINVAL);                                    \
    NI_ARG_CHECK(pServName == NULL, u"" #name, NIEINVAL);                                    \
    NI_ARG_CHECK(pHandle == NULL, u"" #name, NIEINVAL);                                      \
    return connectVia(pHostName, pServName, nullptr, 0, 0, timeout, raw, buf, buf, pHandle); \
  }
NI_HANDLE_BY_NAME(NiHandle, 0, 0)
NI_HANDLE_BY_NAME(NiRawHandle, 1, 0)
NI_HANDLE_BY_NAME(NiBufHandle, 0, 1)
NI_HANDLE_BY_NAME(NiBufRawHandle, 1, 1)

#define NI_HANDLE_FOR_PROTO(name, raw, buf)                                                         \
  NI_RC name(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,              \
             int32_t timeout, NI_HDL* pHandle) {                                                   \
    NI_ARG_CHECK(pHostName == NULL, u"" #name, NIEINVAL);                                          \
    NI_ARG_CHECK(pServName == NULL, u"" #name, NIEINVAL);                                          \
    NI_ARG_CHECK(pHandle == NULL, u"" #name, NIEINVAL);                                            \
    return connectVia(pHostName, pServName, nullptr, 0, protocol, timeout, raw, buf, buf, pHandle); \
  }
NI_HANDLE_FOR_PROTO(NiHandleForProto, 0, 0)
NI_HANDLE_FOR_PROTO(NiRawHandleForProto, 1, 0)
NI_HANDLE_FOR_PROTO(NiBufHandleForProto, 0, 1)
NI_HANDLE_FOR_PROTO(NiBufRawHandleForProto, 1, 1)

#define NI_HANDLE_FOR_ADDR(name, raw, buf)                                                        \
  NI_RC name(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle) {   \
    NI_ARG_CHECK(pNodeAddr == NULL, u"" #name, NIEINVAL);                                         \
    NI_ARG_CHECK(pHandle == NULL, u"" #name, NIEINVAL);                                           \
    return connectVia(nullptr, nullptr, pNodeAddr, servNo, 0, timeout, raw, buf, buf, pHandle);   \
  }
NI_HANDLE_FOR_ADDR(NiHandleForAddr, 0, 0)
NI_HANDLE_FOR_ADDR(NiRawHandleForAddr, 1, 0)
NI_HANDLE_FOR_ADDR(NiBufHandleForAddr, 0, 1)
NI_HANDLE_FOR_ADDR(NiBufRawHandleForAddr, 1, 1)

NI_RC NiHandleEx(const ORV_UTF16* pHostName, const ORV_UTF16* pServName, uint8_t protocol,
                 uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiHandleEx";
  NI_ARG_CHECK(pHostName == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pServName == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, kWho, NIEINVAL);
  return connectVia(pHostName, pServName, nullptr, 0, protocol, timeout, talkMode == NI_RAW_IO,
                    buffered, true, pHandle);
}

NI_RC NiHandleForAddrEx(const NI_NODEADDR* pNodeAddr, uint16_t servNo, uint8_t protocol,
                        uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiHandleForAddrEx";
  NI_ARG_CHECK(pNodeAddr == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, kWho, NIEINVAL);
  return connectVia(nullptr, nullptr, pNodeAddr, servNo, protocol, timeout, talkMode == NI_RAW_IO,
                    buffered, true, pHandle);
}

// --- data and waiting ----------------------------------------------------------------------

NI_RC NiWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten) {
  static const ORV_UTF16 kWho[] = u"NiWrite";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pData == NULL && dataLen != 0, kWho, NIEINVAL);
  NI_ARG_CHECK(dataLen < 0, kWho, NIEINVAL);
  if (rec->bufExt && rec->extFuncs && rec->extFuncs->write)
    return rec->extFuncs->write(rec, rec->bufExt, pData, dataLen, timeout, pWritten);
  NI_ARG_CHECK(pWritten == NULL, kWho, NIEINVAL);
  return NiIWrite(rec, pData, dataLen, timeout, NI_MESG_IO, pWritten);
}

NI_RC NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten) {
  static const ORV_UTF16 kWho[] = u"NiRawWrite";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pData == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(dataLen < 0, kWho, NIEINVAL);
  NI_ARG_CHECK(pWritten == NULL, kWho, NIEINVAL);
  return NiIWrite(rec, pData, dataLen, timeout, NI_RAW_IO, pWritten);
}

NI_RC NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead) {
  static const ORV_UTF16 kWho[] = u"NiRead";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pBuffer == NULL && bufferLen != 0, kWho, NIEINVAL);
  NI_ARG_CHECK(bufferLen < 0, kWho, NIEINVAL);
  NI_ARG_CHECK(pRead == NULL, kWho, NIEINVAL);
  if (rec->bufExt && rec->extFuncs && rec->extFuncs->read)
    return rec->extFuncs->read(rec, rec->bufExt, pBuffer, bufferLen, timeout, pRead);
  NI_RC rc = NiIRead(rec, pBuffer, bufferLen, timeout, NI_MESG_IO, pRead);
  if (rc != 0) return rc;
  // Control messages (keep-alive) are answered and consumed here.
  uint32_t len = static_cast<uint32_t>(*pRead);
  NI_RC carried = 0;
  rc = NiBufIProcMsg(rec, nullptr, pBuffer, &len, &carried, nullptr);
  if (rc == NIEOPCODE) return carried != 0 ? carried : NIEPING;
  *pRead = static_cast<int>(len);  // an awaited version answer is one byte
  return rc;
}

NI_RC NiRawRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead) {
  static const ORV_UTF16 kWho[] = u"NiRawRead";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pBuffer == NULL && bufferLen != 0, kWho, NIEINVAL);
  NI_ARG_CHECK(bufferLen < 0, kWho, NIEINVAL);
  NI_ARG_CHECK(pRead == NULL, kWho, NIEINVAL);
  return NiIRead(rec, pBuffer, bufferLen, timeout, NI_RAW_IO, pRead);
}

NI_RC NiPeekEx(NI_HDL hdl, uint8_t mode, uint8_t raw, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiPeekEx";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(mode != NI_READ && mode != NI_WRITE, kWho, NIEINVAL);
  if (!raw && rec->bufExt && rec->extFuncs && rec->extFuncs->peek) {
    uint32_t pending = 0;
    return rec->extFuncs->peek(rec, rec->bufExt, timeout, &pending, mode);
  }
  if (rec->mType == NI_LISTEN) {
    if (mode == NI_WRITE) {
      NI_TRCERR(u"%s: invalid call for listen hdl %d\n", kWho, hdl);
      return NIETIMEOUT;
    }
    NI_RC rc = NiIPeekListen(rec, timeout, nullptr);
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  return NiIPeek(rec, mode, timeout);
}

NI_RC NiPeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_READ, 0, timeout); }
NI_RC NiWritePeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_WRITE, 0, timeout); }
NI_RC NiRawPeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_READ, 1, timeout); }
NI_RC NiRawWritePeek(NI_HDL hdl, int32_t timeout) { return NiPeekEx(hdl, NI_WRITE, 1, timeout); }

void NiWait(int milliSec) {
  static const ORV_UTF16 kWho[] = u"NiWait";
  if (milliSec < 0) {
    ni::PubBadParam(kWho, u"milliSec < 0", __LINE__);
    return;
  }
  NI_TRC(2, u"%s: sleep (%dms) ...\n", kWho, milliSec);
  NI_RC rc = NiISelect(nullptr, nullptr, milliSec, nullptr);
  if (rc != NIETIMEOUT) NI_TRCERR(u"%s: NiISelect failed (rc=%d;to=%dms)", kWho, rc, milliSec);
}

int NiReadPending(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiReadPending";
  NI_HDL_CHECK(rec, kWho, hdl, -1);
  NI_NOT_LISTEN(rec, kWho, -1);
  return static_cast<int>(NiIGetPendLen(rec, 1, 0));
}

int NiWritePending(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiWritePending";
  NI_HDL_CHECK(rec, kWho, hdl, -1);
  NI_NOT_LISTEN(rec, kWho, -1);
  return static_cast<int>(NiIGetPendLen(rec, 0, 0));
}

// --- connection checks -------------------------------------------------------------------

NI_RC NiCheck(NI_HDL hdl, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiCheck";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  rec->checkStatus = NI_CHECK_PING;
  return NiICheck(rec, timeout, 1, nullptr);
}

NI_RC NiCheck1(NI_HDL hdl, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiCheck1";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  return NiICheck(rec, timeout, 0, nullptr);
}

NI_RC NiCheckEx(NI_HDL hdl, int32_t timeout, uint8_t mode, uint32_t* sent) {
  static const ORV_UTF16 kWho[] = u"NiCheckEx";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  if (mode == 1) rec->checkStatus = NI_CHECK_PING;
  return NiICheck(rec, timeout, mode, reinterpret_cast<int*>(sent));
}

NI_RC NiCheck2(NI_HDL hdl, int32_t timeout, uint32_t* pFailCount) {
  static const ORV_UTF16 kWho[] = u"NiCheck2";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pFailCount == NULL, kWho, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  int answers = 0;
  NI_RC rc = NiICheck2(rec, timeout, &answers);
  *pFailCount = static_cast<uint32_t>(answers);
  return rc;
}

NI_RC NiCheck2Cancel(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCheck2Cancel";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  return NiICheck2Cancel(rec);
}

// --- handles, sockets and life -----------------------------------------------------------

NI_RC NiAcceptEx(NI_HDL hdl, int32_t timeout, NI_HDL* pOutHandle, NI_NODEADDR* pAddr,
                 uint16_t* pPort) {
  static const ORV_UTF16 kWho[] = u"NiAcceptEx";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pOutHandle == NULL, kWho, NIEINVAL);
  NITAB_ENTRY* out = nullptr;
  NI_RC rc;
  if (rec->mType != NI_LISTEN && rec->bufExt) {
    // A buffered connection hands out a handle another process passed over it.
    NI_HDL passed = -1;
    rc = NiBufGetSentHdl(hdl, timeout, &passed);
    if (rc != 0) return rc;
    out = NiIRecord(passed);
  } else {
    rc = NiIAccept(rec, timeout, &out);
  }
  if (rc != 0) return rc;
  *pOutHandle = out->hdl;
  if (pAddr) *pAddr = out->con.addr;
  if (pPort) *pPort = ntohs(out->con.port);
  return 0;
}

uint8_t NiGetHdlProto(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiGetHdlProto";
  NI_HDL_CHECK(rec, kWho, hdl, 0);
  if (rec->mType != NI_LISTEN) {
    switch (rec->con.mSocket.family) {
      case SI_AF_UNIX: return NI_PROTO_FAM_LOCAL;
      case SI_AF_INET: return NI_PROTO_FAM_IPv4;
      default: return NiIsMapped(&rec->con.addr) ? NI_PROTO_FAM_IPv4 : NI_PROTO_FAM_IPv6;
    }
  }
  uint8_t proto = rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? NI_PROTO_FAM_LOCAL : 0;
  SI_SOCK* ip = &rec->lis.mIPSocket;
  if (ip->socketNo == NI_INVALID_SOCK) return proto;
  if (ip->family == SI_AF_INET) return proto | NI_PROTO_FAM_IPv4;
  NI_NODEADDR own;
  uint16_t port = 0;
  NI_RC rc = NiIGetSockName(rec, ip, &own, &port, nullptr, 1);
  if (rc != 0) {
    NI_TRCERR(u"%s: NiIGetSockName for hdl %d failed (rc=%d)\n", kWho, hdl, rc);
    return 0;
  }
  static const NI_NODEADDR zero = {};
  if (NiIsMapped(&own)) return proto | NI_PROTO_FAM_IPv4;
  if (memcmp(&own, &zero, 16) == 0) return proto | NI_PROTO_FAM_IPv6 | NI_PROTO_FAM_IPv4;
  return proto | NI_PROTO_FAM_IPv6;
}

NI_RC NiHdlToSock(NI_HDL hdl, int* pSocketNo) {
  static const ORV_UTF16 kWho[] = u"NiHdlToSock";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pSocketNo == NULL, kWho, NIEINVAL);
  *pSocketNo = -1;
  if (rec->mType == NI_CONN_WAIT) {
    NI_RC rc = NiICheckPendConnection(rec, -1, 1);
    if (rc != 0) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  if (rec->mType != NI_LISTEN) {
    NI_ARG_CHECK(rec->con.mSocket.socketNo == NI_INVALID_SOCK, kWho, NIEINVAL);
    *pSocketNo = rec->con.mSocket.socketNo;
    return 0;
  }
  NI_ARG_CHECK(rec->lis.mIPSocket.socketNo == NI_INVALID_SOCK && rec->lis.mUDSocket.socketNo == NI_INVALID_SOCK, kWho, NIEINVAL);
  *pSocketNo = rec->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? rec->lis.mIPSocket.socketNo
                                                              : rec->lis.mUDSocket.socketNo;
  return 0;
}

NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket) {
  static const ORV_UTF16 kWho[] = u"NiGetSiSocket";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pSocket == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(rec->mType == NI_CONN_WAIT, kWho, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  NI_ARG_CHECK(rec->con.mSocket.socketNo == NI_INVALID_SOCK, kWho, NIEINVAL);
  *pSocket = rec->con.mSocket;
  return 0;
}

NI_RC NiSockToHdl(int socketNo, NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiSockToHdl";
  NI_ARG_CHECK(socketNo < 0, kWho, NIEINVAL);
  NI_ARG_CHECK(pHandle == NULL, kWho, NIEINVAL);
  *pHandle = -1;
  for (int32_t i = 0; i < G.size; ++i) {
    const NITAB_ENTRY& r = G.nitab[i];
    if (r.mType == NI_FREE) continue;
    int no = (r.mType & 0x0F) == 1 ? r.lis.mIPSocket.socketNo : r.con.mSocket.socketNo;
    if (no == socketNo) {
      *pHandle = i;
      return 0;
    }
  }
  ni::ErrReport(ni::kPubModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: sock %d not found", kWho, socketNo);
  NI_TRCERR(u"%s: sock %d not found\n", kWho, socketNo);
  return NIEINVAL;
}

NI_RC NiCloseHandle(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCloseHandle";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  return NiICloseHandle(rec, 1, 0);
}

NI_RC NiCloseHandleKP(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiCloseHandleKP";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  return NiICloseHandle(rec, 0, 0);
}

NI_RC NiShutdownHandle(NI_HDL hdl, int howto) {
  static const ORV_UTF16 kWho[] = u"NiShutdownHandle";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR, kWho, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  return NiIShutdownHandle(rec, howto);
}

NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetPeer";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pServNo == NULL, kWho, NIEINVAL);
  *pServNo = 0;
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  uint16_t port = 0;
  NI_RC rc = NiIGetPeerName(rec, &rec->con.mSocket, pAddr, &port, pText, 1);
  *pServNo = ntohs(port);
  return rc;
}

NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetName";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_ARG_CHECK(pServNo == NULL, kWho, NIEINVAL);
  *pServNo = 0;
  uint16_t port = 0;
  NI_RC rc = 0;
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
  NI_HDL_CHECK(rec, u"NiHdlSetBlockmode", hdl, NIEINVAL);
  return NiIBlockMode(rec, block, 0);
}

uint8_t NiHdlGetBlockmode(NI_HDL hdl) {
  NI_HDL_CHECK(rec, u"NiHdlGetBlockmode", hdl, 0);
  return rec->blockMode;
}

NI_RC NiHdlGetStatus(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiHdlGetStatus";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  return NiIHdlGetStatus(rec);
}

NI_RC NiHdlSetTrace(NI_HDL hdl, uint8_t on) {
  NI_HDL_CHECK(rec, u"NiHdlSetTrace", hdl, NIEINVAL);
  rec->trace = on;
  return 0;
}

uint8_t NiHdlGetTrace(NI_HDL hdl) {
  NI_HDL_CHECK(rec, u"NiHdlGetTrace", hdl, 0);
  return rec->trace;
}

NI_RC NiSetSingleRead(NI_HDL hdl, uint8_t on) {
  static const ORV_UTF16 kWho[] = u"NiSetSingleRead";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  rec->con.singleRead = on;
  NI_TRC(2, u"%s: switch %s SINGLE READ MODE for hdl %d / sock %d\n", kWho, on ? u"on" : u"off",
         hdl, rec->con.mSocket.socketNo);
  return 0;
}

uint8_t NiGetSingleRead(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiGetSingleRead";
  NI_HDL_CHECK(rec, kWho, hdl, 0);
  NI_NOT_LISTEN(rec, kWho, 0);
  return rec->con.singleRead;
}

#define NI_COUNTER(name, field)                 \
  uint32_t name(NI_HDL hdl) {                   \
    NI_HDL_CHECK(rec, u"" #name, hdl, 0);       \
    NI_NOT_LISTEN(rec, u"" #name, 0);           \
    return static_cast<uint32_t>(rec->field);   \
  }
NI_COUNTER(NiHdlGetOutOctets, bytesSent)
NI_COUNTER(NiHdlGetInOctets, bytesReceived)
NI_COUNTER(NiHdlGetOutMsgs, msgsSent)
NI_COUNTER(NiHdlGetInMsgs, msgsReceived)

uint32_t NiHdlGetStartTime(NI_HDL hdl) {
  NI_HDL_CHECK(rec, u"NiHdlGetStartTime", hdl, 0);
  return static_cast<uint32_t>(rec->created);
}

static void setAllTrace(uint8_t on) { NiIWalkNitab(NiISetTraceFlag, &on); }
void NiTraceAllOn(void) { setAllTrace(1); }
void NiTraceAllOff(void) { setAllTrace(0); }

NI_RC NiEnableTrace(uint64_t mask) {
  NiISetTraceMask(NiITraceMask() | mask);
  NI_TRC(2, u"%s: new mask %016llx\n", u"NiEnableTrace", static_cast<unsigned long long>(NiITraceMask()));
  return 0;
}

NI_RC NiDisableTrace(uint64_t mask) {
  NiISetTraceMask(NiITraceMask() & ~mask);
  NI_TRC(2, u"%s: new mask %016llx\n", u"NiDisableTrace", static_cast<unsigned long long>(NiITraceMask()));
  return 0;
}

const ORV_UTF16* NiErrName(NI_RC rc) { return NiIErrorName(rc); }

int NiGetMaxSockets(uint32_t count) {
  static const ORV_UTF16 kWho[] = u"NiGetMaxSockets";
  SI_SOCK* socks = static_cast<SI_SOCK*>(malloc(sizeof(SI_SOCK) * (count ? count : 1)));
  if (!socks) {
    ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", kWho,
                  static_cast<int>(sizeof(SI_SOCK) * count));
    NI_TRCSYSERR(u"%s: malloc failed for %d bytes (%d)\n", kWho, static_cast<int>(sizeof(SI_SOCK) * count),
                 static_cast<int>(count));
    return -1;
  }
  uint32_t opened = 0;
  while (opened < count && SiSocketInet(SI_SOCK_STREAM, &socks[opened]) == SI_OK) ++opened;
  for (uint32_t i = 0; i < opened; ++i) SiClose(&socks[i]);
  free(socks);
  return static_cast<int>(opened);
}

NI_RC NiErrSet(NI_RC rc) {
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
    if (text && loc && comp && code && strcmpU16(text, loc) == 0 && strcmpU16(comp, NI_COMPONENT) == 0) {
      int stored = 0, sign = 1;
      const ORV_UTF16* p = code;
      if (*p == u'-') sign = -1, ++p;
      for (; *p >= u'0' && *p <= u'9'; ++p) stored = stored * 10 + (*p - u'0');
      if (stored * sign == rc) return rc;
    }
  }
  ErrISetSys(NI_COMPONENT, NI_VERSION, nullptr, 0, 0, NiIErrorText(rc), rc, u"NiErrSet", nullptr, 0,
             u"", u"", u"", u"");
  return rc;
}

// --- lookups -------------------------------------------------------------------------------

NI_RC NiMyHostName(ORV_UTF16* pHostName, int bufferLen) {
  static const ORV_UTF16 kWho[] = u"NiMyHostName";
  NI_ARG_CHECK(pHostName == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(bufferLen < 0, kWho, NIEINVAL);
  return NiIGetLocalName(pHostName, bufferLen);
}

NI_RC NiHostToAddr(const ORV_UTF16* pHostName, NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiHostToAddr";
  NI_ARG_CHECK(pNodeAddr == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK_T(pHostName != NULL && strlenU16(pHostName) >= NI_MAX_HOSTNAME_LEN,
                 u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN", kWho, NIEINVAL);
  return NiIGetNodeAddr(pHostName, 0, pNodeAddr, 0);
}

NI_RC NiHostToAddrEx(const ORV_UTF16* pHostName, uint8_t protocol, NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiHostToAddr";
  NI_ARG_CHECK(pNodeAddr == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0, kWho, NIEINVAL);
  NI_ARG_CHECK_T(pHostName != NULL && strlenU16(pHostName) >= NI_MAX_HOSTNAME_LEN,
                 u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN", kWho, NIEINVAL);
  return NiIGetNodeAddr(pHostName, protocol, pNodeAddr, 0);
}

NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiGetLoopbackAddr";
  static NI_NODEADDR cache = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
  static bool first = true;
  NI_ARG_CHECK(pNodeAddr == NULL, kWho, NIEINVAL);
  if (first) {
    NI_NODEADDR found;
    NI_RC rc = NiIGetNodeAddr(u"localhost", 0, &found, 0);
    if (rc == 0) cache = found;
    else NI_TRCERR(u"%s: NiIGetNodeAddr failed (rc=%d)\n", kWho, rc);
    first = false;
  }
  *pNodeAddr = cache;
  return 0;
}

NI_RC NiAddrToHost2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len) {
  NI_ARG_CHECK(pHostName == NULL, u"NiAddrToHost2", NIEINVAL);
  return NiIGetHostName(pNodeAddr, pHostName, len, 0, 0);
}

NI_RC NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len) {
  NI_ARG_CHECK(pHostName == NULL, u"NiAddrToHostCanon2", NIEINVAL);
  return NiIGetHostName(pNodeAddr, pHostName, len, 1, 0);
}

NI_RC NiServToNo(const ORV_UTF16* pServName, uint16_t* pServNo) {
  static const ORV_UTF16 kWho[] = u"NiServToNo";
  NI_ARG_CHECK(pServName == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK_T(strlenU16(pServName) >= NI_MAX_SERVNAME_LEN,
                 u"strlenU(pServName) >= NI_MAX_SERVNAME_LEN", kWho, NIEINVAL);
  NI_ARG_CHECK(pServNo == NULL, kWho, NIEINVAL);
  *pServNo = 0;
  uint16_t port = 0;
  NI_RC rc = NiIGetServNo(pServName, &port, 0);
  if (rc == 0) *pServNo = ntohs(port);
  return rc;
}

NI_RC NiNoToServ2(uint16_t servNo, ORV_UTF16* pServName, int len) {
  NI_ARG_CHECK(pServName == NULL, u"NiNoToServ2", NIEINVAL);
  return NiIGetServName(htons(servNo), pServName, len, 0);
}

static NI_RC verify(const ORV_UTF16* who, const ORV_UTF16* pMyHostName, NI_NODEADDR* out, uint8_t test) {
  NI_ARG_CHECK_T(pMyHostName != NULL && strlenU16(pMyHostName) >= NI_MAX_HOSTNAME_LEN,
                 u"pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN", who, NIEINVAL);
  return NiIMyAddrVerify(pMyHostName, out, test);
}
NI_RC NiMyAddrVerify(const ORV_UTF16* h, NI_NODEADDR* a) { return verify(u"NiMyAddrVerify", h, a, 1); }
NI_RC NiMyAddrCheck(const ORV_UTF16* h, NI_NODEADDR* a) { return verify(u"NiMyAddrCheck", h, a, 0); }

// --- peer version, route tables, local address lists ------------------------------------------

NI_RC NiGetPeerVersion(NI_HDL hdl, int32_t timeout, uint32_t* pPeerVersion) {
  static const ORV_UTF16 kWho[] = u"NiGetPeerVersion";
  NI_HDL_CHECK(rec, kWho, hdl, NIEINVAL);
  NI_NOT_LISTEN(rec, kWho, NIEINVAL);
  NI_ARG_CHECK(pPeerVersion == NULL, kWho, NIEINVAL);
  rec->versionQuery = 1;
  NI_RC rc = NiBufISendMsg(rec, timeout, 1, nullptr, 0);
  if (rc != 0) {
    // A late answer must not reach a reader as data: the query is off.
    rec->versionQuery = 0;
    NI_TRCERR(u"%s: NiBufISendMsg failed for hdl %d (rc=%d; %d)\n", kWho, hdl, rc, timeout);
    if (rc == NIETIMEOUT)
      return ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: send timed out for hdl %d (%dms)",
                           kWho, hdl, timeout);
    return rc == NIETOO_BIG ? NIEINTERN : rc;
  }
  uint8_t answer[1024];
  int got = 0;
  rc = NiRead(hdl, answer, sizeof answer, timeout, &got);
  if (rc != 0) {
    rec->versionQuery = 0;
    if (rc == NIETIMEOUT) {
      NI_HTRC3(rec, u"%s: hdl %d read timed out (%dms)\n", kWho, hdl, timeout);
      return NIETIMEOUT;
    }
    NI_TRCERR(u"%s: NiRead failed for hdl %d (rc=%d)\n", kWho, hdl, rc);
    return rc == NIECONN_BROKEN || rc == NIECONN_REFUSED || rc == NIEINVAL ? rc : NIEINTERN;
  }
  if (got != 1) {
    rec->versionQuery = 0;
    ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: wrong data length received (%d; hdl %d)",
                  kWho, got, hdl);
    NI_TRCERR(u"%s: wrong data length received (%d; hdl %d)\n", kWho, got, hdl);
    return NIEINTERN;
  }
  *pPeerVersion = answer[0];
  NI_HTRC(rec, u"%s: hdl %d peer version %d\n", kWho, hdl, static_cast<int>(answer[0]));
  return 0;
}

NI_RC NiRouteToTable(int* pCount, const ORV_UTF16* pRouteString, NiRouteTableRow* pRouteTable,
                     int tableSize) {
  static const ORV_UTF16 kWho[] = u"NiRouteToTable";
  NI_ARG_CHECK(pCount == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pRouteString == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pRouteTable == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(tableSize < 0, kWho, NIEINVAL);
  if (TrcLevel >= 2) {
    size_t n = strlenU16(pRouteString) + 1;
    ORV_UTF16* masked = static_cast<ORV_UTF16*>(malloc(n * sizeof(ORV_UTF16)));
    if (!masked) {
      int bytes = static_cast<int>(n * 2);
      ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, bytes);
      NI_TRCSYSERR(u"%s: malloc failed for %d bytes\n", kWho, bytes);
      return NIEINTERN;
    }
    if (NiSecStr2(pRouteString, masked, static_cast<int>(n)) == 0) NI_TRC(2, u"%s: got '%s'\n", kWho, masked);
    free(masked);
  }
  NiRouteMsg* msg = static_cast<NiRouteMsg*>(malloc(sizeof(NiRouteMsg)));
  if (!msg) return ni::ErrReport(ni::kPubModule, __LINE__, NIEINTERN, nullptr, u"%s: malloc failed for %d bytes",
                                 kWho, static_cast<int>(sizeof(NiRouteMsg)));
  NI_RC rc = NiBufIHostToRoute(pRouteString, u"", 0, msg);
  if (rc == 0) rc = NiBufIRouteToTable(pCount, msg, pRouteTable, tableSize);
  free(msg);
  return rc;
}

NI_RC NiGetNodeAddrList(NI_NODEADDR* pNodeAddrList, void*, uint32_t count, uint32_t* pFound) {
  static const ORV_UTF16 kWho[] = u"NiGetNodeAddrList";
  NI_ARG_CHECK(pNodeAddrList == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pFound == NULL, kWho, NIEINVAL);
  int found = 0;
  NI_RC rc = NiPGetNodeAddrList(pNodeAddrList, nullptr, static_cast<int>(count), 1, &found);
  *pFound = static_cast<uint32_t>(found);
  return rc;
}

NI_RC NiGetMacAddrList(uint8_t (*pMacAddrList)[6], uint32_t count, uint32_t* pFound) {
  static const ORV_UTF16 kWho[] = u"NiGetMacAddrList";
  NI_ARG_CHECK(pMacAddrList == NULL, kWho, NIEINVAL);
  NI_ARG_CHECK(pFound == NULL, kWho, NIEINVAL);
  int found = 0;
  NI_RC rc = NiPGetMacAddrList(pMacAddrList, static_cast<int>(count), &found);
  *pFound = static_cast<uint32_t>(found);
  return rc;
}
