// NI datagram handles: UDP sockets as NI handles. The handle form lets the
// caller create, bind, connect, send, receive, join multicast groups and
// close; the per-thread form keeps one bound receiving handle and one
// sending handle per thread in its NI data, receives into the thread's
// buffer and takes datagrams of at most one byte as wakeup signals.
//
// Divisions: datagram handles and checks; multicast groups; the handle
// form; the per-thread form.
#include <arpa/inet.h>

#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "text/u16.h"

using ni::G;

namespace {

// The checks every operation on a datagram handle makes after the handle's.
NI_RC dgChecks(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  uint32_t family = G.ipv6 ? SI_AF_INET6 : SI_AF_INET;
  // A listening handle is refused before the socket checks, so a listen handle never reaches any
  // datagram operation here.
  if (ni::PubIsListen(rec, who)) return NIEINVAL;
  // The handle's socket family must match the process-wide choice in G.ipv6; a handle made under
  // the other setting is rejected as a bad argument. Every failure comes back as NIEINVAL, and
  // callers only test for non-zero.
  if (ni::PubIsBadArg(rec->con.mSocket.family != family, u"pHdl->con.mSocket.family != SI_AF_INET_X", who))
    return NIEINVAL;
  if (ni::PubIsBadArg(rec->con.mSocket.type != SI_SOCK_DGRAM,
                      u"pHdl->con.mSocket.type != SI_SOCK_DGRAM", who))
    return NIEINVAL;
  return 0;
}

// Gives trace lines a printable text when a host name pointer may be null.
const ORV_UTF16* nullText(const ORV_UTF16* s) { return s ? s : u"(null)"; }

// The thread's NI data, or null after the line naming the caller.
NI_THR_GLOB* thrGlob(const ORV_UTF16* who) {
  // Each failure writes one error line naming the caller, so callers just map a null result to
  // NIEINTERN without tracing again.
  NI_THR_GLOB* g = NiIGetThrGlob();
  if (!g) DPTRC_ERR(TrcFileDefault, u"%s: NiIGetThrGlob failed\n", who);
  return g;
}

// Closes the handle and clears the slot in the thread data. The next NiIDgSend then creates a
// fresh sending handle, and NiIDgReceive reports a cleared listen slot as not bound.
void forget(NITAB_ENTRY** slot) {
  NiICloseHandle(*slot, 0, 0);
  *slot = nullptr;
}

}  // namespace

namespace ni {

// Creates a datagram handle and either binds it to addr and *port or connects it to them. The port
// is passed to NiIBind by pointer, and NiDgBind reads it back afterwards as the bound port;
// connect only reads *port.
NI_RC DgOpen(NITAB_ENTRY** out, const ORV_UTF16* who, const NI_NODEADDR* addr, uint16_t* port,
             bool connect) {
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = CreateIpHandle(&rec, SI_SOCK_DGRAM, who);
  if (rc != 0) return rc;
  // A timeout of -1 is passed to the connect here, as in every other connect in this file.
  rc = connect ? NiIConnectSocket(rec, addr, *port, -1, 1) : NiIBind(rec, addr, port, 0);
  // On failure the new handle is closed and *out is left untouched, so the caller's slot is never
  // given a half-set-up handle.
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault,
              connect ? u"%s: NiIConnectSocket failed (rc=%d)\n" : u"%s: NiIBind failed (rc=%d)\n",
              who, rc);
    NiICloseHandle(rec, 0, 0);
    return rc;
  }
  // The state set here is what NiIDgSend and dgSendNow later use to choose between a plain send
  // and a send to an address.
  NiISetState(rec, connect ? NI_DG_CONNECTED : NI_DG_UNCONNECTED, who);
  *out = rec;
  return 0;
}

// Reads one datagram into buf. If the datagram was longer than len, the caller still gets the cut
// bytes, the sender address and the count, but the return code is NIETOO_BIG.
NI_RC DgRecv(NITAB_ENTRY* rec, const ORV_UTF16* who, void* buf, uint32_t len, uint32_t* got,
             NI_NODEADDR* from, uint16_t* fromPort) {
  SI_SOCK* sock = &rec->con.mSocket;
  // With a datagram at the head of the queue its length is known before it
  // is taken; the kernel would cut it to the buffer without a word.
  NI_RC rc = NiIPeek(rec, 1, rec->blockMode == 1 ? -1 : 0);
  if (rc != 0) return rc;
  uint32_t next = 0;
  // next is read from the same datagram the following receive takes, because the peek has already
  // put one at the head of the queue.
  SI_RC si = ni::Retry([&] { return SiGetPendDataLen(sock, &next); });
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_GETPENDDATALEN, rec, sock, static_cast<int>(sock->lastError), nullptr,
                    nullptr, nullptr, who, 1);
  // Sixteen bytes holds an IPv6 address, the widest form the receive can report.
  uint8_t bytes[16] = {0};
  uint16_t port = 0;
  *got = 0;
  si = ni::Retry([&] { return SiRecvFrom(sock, buf, len, 0, bytes, sizeof bytes, &port, got); });
  if (si == SI_ETIMEOUT) return NIETIMEOUT;
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_RECVFROM, rec, sock, static_cast<int>(sock->lastError), nullptr,
                    nullptr, nullptr, who, 1);
  *from = kMappedAny;
  NiISolveSockAddr(rec, sock, bytes, port, 0, 0, from, &port, nullptr);
  *fromPort = port;
  // Example: a 1500-byte datagram read into a 1024-byte buffer. Then next is 1500, *got is at most
  // 1024, and the call returns NIETOO_BIG with address and port already set.
  if (next > len) {
    NI_ERRSET(NIETOO_BIG, nullptr, u"%s: datagram of %u bytes longer than the buffer (%u) of hdl %d",
              who, static_cast<unsigned>(next), static_cast<unsigned>(len), rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: datagram of %u bytes longer than the buffer (%u) of hdl %d\n",
              who, static_cast<unsigned>(next), static_cast<unsigned>(len), rec->hdl);
    return NIETOO_BIG;
  }
  return 0;
}

}  // namespace ni

// --- multicast groups ----------------------------------------------------------------------------

bool NiIsAddrMulticast(const NI_NODEADDR* a) {
  // For a mapped IPv4 address the last four bytes carry the address, and a first byte of 224 to
  // 239 is multicast. Any other address is read as IPv6, where multicast begins with byte 0xFF.
  if (NiIsMapped(a)) return (a->addr[12] & 0xF0) == 0xE0;
  return a->addr[0] == 0xFF;
}

// Joins or leaves a multicast group through a single socket option, whose value is built
// differently for each family. The group must already be checked as multicast by the caller.
NI_RC NiIDgHdlGroupAdm(NITAB_ENTRY* rec, const NI_NODEADDR* group, const NI_NODEADDR* ifAddr,
                       uint8_t join) {
  static const ORV_UTF16 kWho[] = u"NiIDgHdlGroupAdm";
  SI_SOCK* sock = &rec->con.mSocket;
  // Without an interface the mapped any address is used. For IPv4 this leaves the choice of
  // interface to the system.
  const NI_NODEADDR iface = ifAddr ? *ifAddr : ni::kMappedAny;
  uint8_t groupBytes[SI_ADDR_MAX], ifBytes[SI_ADDR_MAX];
  uint32_t groupLen = 0, ifLen = 0, ifIndex = 0;
  NI_RC rc = NiIMakeSockAddr(rec, sock, group, 0, groupBytes, &groupLen);
  // The IPv6 form pairs the group address with a 4-byte interface index, which stays 0. The branch
  // below replaces this with the IPv4 form of group address plus interface address.
  SI_OPTVAL v = {groupBytes, groupLen, &ifIndex, 4};
  int level = SI_IPPROTO_IPV6;
  if (rc == 0 && sock->family != SI_AF_INET6) {
    level = SI_IPPROTO_IP;
    // For IPv4 the interface address is converted only after the group conversion succeeded; an
    // error from either conversion reaches the check below.
    rc = NiIMakeSockAddr(rec, sock, &iface, 0, ifBytes, &ifLen);
    v = {groupBytes, groupLen, ifBytes, ifLen};
  }
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIMakeSockAddr failed (rc=%d)\n", kWho, rc);
    return rc;
  }
  // The same option value struct serves both join and leave; only the option number passed
  // differs.
  rc = NiISetSockOpt(rec, level, join ? 12 : 13, &v, nullptr);
  // Both addresses are turned into text before the result is checked, so the failure line and the
  // success line show the same text.
  ORV_UTF16 groupText[NI_NODEADDR_STR_LEN], ifText[NI_NODEADDR_STR_LEN];
  NiAddrToStr(group, groupText, NI_NODEADDR_STR_LEN, 0);
  NiAddrToStr(&iface, ifText, NI_NODEADDR_STR_LEN, 0);
  const ORV_UTF16* what = join ? u"join" : u"leave";
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: failed to %s %s on interface %s\n", kWho, what, groupText,
              ifText);
    return rc;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: %s %s on interface %s\n", kWho, what, groupText,
        ifText);
  return 0;
}

// --- the handle form -------------------------------------------------------------------------------

NI_RC NiDgHdlCreate(NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlCreate";
  // The out value is set to -1 before the handle is created, so a caller sees -1 after any failure
  // past the null check.
  if (NI_BAD_ARG(pHandle == NULL, kWho)) return NIEINVAL;
  *pHandle = -1;
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = ni::CreateIpHandle(&rec, SI_SOCK_DGRAM, kWho);
  if (rc != 0) return rc;
  // A new handle starts unconnected. NiDgHdlSend refuses it until NiDgHdlConnect succeeds, while
  // NiDgHdlSendTo accepts it at once.
  NiISetState(rec, NI_DG_UNCONNECTED, kWho);
  *pHandle = rec->hdl;
  return 0;
}

NI_RC NiDgHdlBind(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlBind";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  // servNo is a by-value copy, so whatever NiIBind writes back through the pointer never reaches
  // the caller.
  return NiIBind(rec, pNodeAddr, &servNo, 0);
}

NI_RC NiDgHdlBindName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlBindName";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pServName == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsLongServName(pServName, kWho)) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  // A null or empty host name both mean binding to G.anyAddr; only a non-empty name is
  // length-checked and looked up.
  bool haveHost = pHostName && pHostName[0];
  if (ni::PubIsBadArg(haveHost && strlenU16(pHostName) >= NI_MAX_HOSTNAME_LEN,
                      u"strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN", kWho))
    return NIEINVAL;
  NI_NODEADDR addr = G.anyAddr;
  NI_RC rc = 0;
  // The lookup runs only when a host is given, and any lookup error is reported to the caller as
  // NIEINVAL.
  if (haveHost && (rc = NiIGetNodeAddr(pHostName, 0, &addr, 0)) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid hostname '%s' (rc=%d;hdl %d)\n", kWho, pHostName, rc,
              hdl);
    return NIEINVAL;
  }
  uint16_t port = 0;
  // A service name is required here, unlike NiDgBind; its lookup error is also turned into
  // NIEINVAL.
  if ((rc = NiIGetServNo(pServName, &port, 0)) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid service '%s' (rc=%d;hdl %d)\n", kWho, pServName, rc,
              hdl);
    return NIEINVAL;
  }
  return NiIBind(rec, &addr, &port, 0);
}

NI_RC NiDgHdlConnect(NI_HDL hdl, NI_NODEADDR nodeAddr, uint16_t servNo) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlConnect";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  // The connect keeps address and port in the record.
  NI_RC rc = NiIConnectSocket(rec, &nodeAddr, servNo, -1, 1);
  if (rc != 0) return rc;
  // The state is changed only after a successful connect, so a failed connect leaves the handle in
  // its previous state.
  NiISetState(rec, NI_DG_CONNECTED, kWho);
  return 0;
}

// The handle is not looked up here: it is first checked inside NiDgHdlConnect, after both name
// lookups have run.
NI_RC NiDgHdlConnectName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlConnectName";
  bool haveHost = pHostName && pHostName[0];
  if (ni::PubIsBadArg(haveHost && strlenU16(pHostName) >= NI_MAX_HOSTNAME_LEN,
                      u"strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN", kWho))
    return NIEINVAL;
  if (NI_BAD_ARG(pServName == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsLongServName(pServName, kWho)) return NIEINVAL;
  NI_NODEADDR addr;
  // Without a host name the target is the loopback address, while binding without a host name uses
  // the any address.
  NI_RC rc = haveHost ? NiIGetNodeAddr(pHostName, 0, &addr, 0) : NiGetLoopbackAddr(&addr);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid hostname '%s' (rc=%d;hdl %d)\n", kWho,
              haveHost ? pHostName : u"", rc, hdl);
    return NIEINVAL;
  }
  uint16_t port = 0;
  if ((rc = NiIGetServNo(pServName, &port, 0)) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid service '%s' (rc=%d;hdl %d)\n", kWho, pServName, rc,
              hdl);
    return NIEINVAL;
  }
  // This goes through the public connect, so the handle checks and the state change happen there.
  return NiDgHdlConnect(hdl, addr, port);
}

// The line of a datagram sent to addr:port, names looked up.
static void traceSent(NITAB_ENTRY* rec, const ORV_UTF16* who, const NI_NODEADDR* addr,
                      uint16_t port, uint32_t sent, int len) {
  // The format contains an escaped %%s, which NiITraceAddrPrintf fills with the address text after
  // the other arguments are put in.
  NiITraceAddrPrintf(addr, &port, 1, ni::HdlLevel(rec), u"%s: hdl %d sent %d of %d bytes to %%s\n",
                     who, rec->hdl, static_cast<int>(sent), len);
}

NI_RC NiDgHdlSend(NI_HDL hdl, const void* pData, int dataLen, uint32_t* pSent) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlSend";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pData == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  // Only a connected handle may send without a target; an unconnected one must use NiDgHdlSendTo.
  if (ni::PubIsBadArg(rec->mType != NI_DG_CONNECTED, u"pHdl->mType != NI_DG_CONNECTED", kWho))
    return NIEINVAL;
  SI_SOCK* sock = &rec->con.mSocket;
  uint32_t sent = 0;
  // A send of fewer bytes than dataLen is not an error here; the count is only reported through
  // pSent and the trace.
  SI_RC si = ni::Retry([&] { return SiSend(sock, pData, static_cast<uint32_t>(dataLen), 0, &sent); });
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_SEND, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr,
                    nullptr, kWho, 1);
  if (pSent) *pSent = sent;
  // The trace names the target kept in the record by the connect.
  traceSent(rec, kWho, &rec->con.addr, rec->con.port, sent, dataLen);
  return 0;
}

NI_RC NiDgHdlSendTo(NI_HDL hdl, NI_NODEADDR nodeAddr, uint16_t servNo, const void* pData,
                    int dataLen, uint32_t* pSent) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlSendTo";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pData == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  SI_SOCK* sock = &rec->con.mSocket;
  uint8_t bytes[SI_ADDR_MAX];
  uint32_t len = 0;
  // A failed address conversion is reported as an internal error, not as a bad argument.
  NI_RC rc = NiIMakeSockAddr(rec, sock, &nodeAddr, servNo, bytes, &len);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIMakeSockAddr failed (rc=%d)\n", kWho, rc);
    return NIEINTERN;
  }
  uint32_t sent = 0;
  // servNo goes by pointer to SiSendTo and, on failure, to NI_SIERR, so both the send and the
  // error text refer to the same port.
  SI_RC si = ni::Retry([&] {
    return SiSendTo(sock, pData, static_cast<uint32_t>(dataLen), 0, bytes, len, &servNo, &sent);
  });
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_SENDTO, rec, sock, static_cast<int>(sock->lastError), nullptr, bytes,
                    &servNo, kWho, 1);
  if (pSent) *pSent = sent;
  traceSent(rec, kWho, &nodeAddr, servNo, sent, dataLen);
  return 0;
}

NI_RC NiDgHdlSendToName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName,
                        const void* pData, int dataLen, uint32_t* pSent) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlSendToName";
  // The host name may be null, which is why the trace below goes through nullText.
  if (ni::PubIsLongHostName(pHostName, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pServName == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsLongServName(pServName, kWho)) return NIEINVAL;
  NI_NODEADDR addr;
  NI_RC rc = NiIGetNodeAddr(pHostName, 0, &addr, 0);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid hostname '%s' (rc=%d)\n", kWho, nullText(pHostName),
              rc);
    return NIEINVAL;
  }
  uint16_t port = 0;
  if ((rc = NiIGetServNo(pServName, &port, 0)) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid service '%s' (rc=%d)\n", kWho, pServName, rc);
    return NIEINVAL;
  }
  // Handle validity and the data arguments are checked only in NiDgHdlSendTo, after both lookups.
  return NiDgHdlSendTo(hdl, addr, port, pData, dataLen, pSent);
}

NI_RC NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, void* pBuffer,
                      int bufferLen, uint32_t* pReceived) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlRecvFrom";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pBuffer == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(bufferLen < 0, kWho)) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  NI_NODEADDR from;
  uint16_t fromPort = 0;
  uint32_t n = 0;
  // The address and port come back from DgRecv even when it returns NIETOO_BIG.
  NI_RC rc = ni::DgRecv(rec, kWho, pBuffer, static_cast<uint32_t>(bufferLen), &n, &from, &fromPort);
  if (rc == NIETIMEOUT) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: receive for hdl %d timed out\n", kWho, hdl);
    return NIETIMEOUT;
  }
  // NIETOO_BIG falls through, so the cut data, its length and the sender are still handed out
  // before the code is returned.
  if (rc != 0 && rc != NIETOO_BIG) return rc;
  if (pReceived) *pReceived = n;
  // Address and port come with every datagram: they are handed out whenever
  // asked for, whatever the trace level.
  if (pNodeAddr) *pNodeAddr = from;
  if (pServNo) *pServNo = fromPort;
  NiITraceAddrPrintf(&from, &fromPort, 0, ni::HdlLevel(rec), u"%s: hdl %d received %d bytes from %%s\n",
                     kWho, hdl, static_cast<int>(n));
  return rc;
}

NI_RC NiDgHdlClose(NI_HDL hdl) {
  static const ORV_UTF16 kWho[] = u"NiDgHdlClose";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (dgChecks(rec, kWho) != 0) return NIEINVAL;
  // Closing drops the table entry; the handle number must not be used afterwards.
  return NiICloseHandle(rec, 0, 0);
}

// Shared by join and leave. The handle and multicast checks run first, and no interface is given,
// so the group is joined or left on the default interface.
static NI_RC groupAdm(const ORV_UTF16* who, NI_HDL hdl, const NI_NODEADDR& group, uint8_t join) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, who);
  if (!rec) return NIEINVAL;
  if (dgChecks(rec, who) != 0) return NIEINVAL;
  if (ni::PubIsBadArg(!NiIsAddrMulticast(&group), u"NI_IS_ADDR_MULTICAST( mcNodeAddr ) == FALSE", who))
    return NIEINVAL;
  return NiIDgHdlGroupAdm(rec, &group, nullptr, join);
}

NI_RC NiDgHdlJoinGroup(NI_HDL hdl, NI_NODEADDR mc) { return groupAdm(u"NiDgHdlJoinGroup", hdl, mc, 1); }
NI_RC NiDgHdlLeaveGroup(NI_HDL hdl, NI_NODEADDR mc) { return groupAdm(u"NiDgHdlLeaveGroup", hdl, mc, 0); }

// --- the per-thread form ---------------------------------------------------------------------------

NI_RC NiIDgBind(uint16_t* port) {
  static const ORV_UTF16 kWho[] = u"NiIDgBind";
  // Makes a fresh bound receiving handle for the calling thread.
  NI_THR_GLOB* g = thrGlob(kWho);
  if (!g) return NIEINTERN;
  // A handle left from an earlier bind is traced as an error, closed and replaced, so each thread
  // holds at most one listen handle.
  if (g->pDgListenHdl) {
    DPTRC_ERR(TrcFileDefault, u"%s: nidg_hdl already exists (hdl %d)\n", kWho,
              g->pDgListenHdl->hdl);
    forget(&g->pDgListenHdl);
  }
  // DgOpen writes straight into the thread's slot, but only on success; after a failed bind the
  // slot stays null because forget already cleared it.
  return ni::DgOpen(&g->pDgListenHdl, kWho, nullptr, port, false);
}

// Sends on the thread's sending handle, connected or to the target.
static NI_RC dgSendNow(NITAB_ENTRY** slot, const void* data, int len, const NI_NODEADDR* addr,
                       uint16_t port) {
  static const ORV_UTF16 kWho[] = u"NiIDgSend";
  NITAB_ENTRY* rec = *slot;
  SI_SOCK* sock = &rec->con.mSocket;
  uint32_t sent = 0;
  SI_RC si;
  uint16_t op = SI_OP_SEND;
  uint8_t bytes[SI_ADDR_MAX];
  uint32_t bytesLen = 0;
  // A connected handle ignores addr; NiIDgSend reaches this branch only when the connection target
  // matches addr and port, or right after a successful connect to them.
  if (rec->mType == NI_DG_CONNECTED) {
    si = ni::Retry([&] { return SiSend(sock, data, static_cast<uint32_t>(len), 0, &sent); });
  } else {
    NI_RC rc = NiIMakeSockAddr(rec, sock, addr, port, bytes, &bytesLen);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIMakeSockAddr failed (rc=%d)\n", kWho, rc);
      forget(slot);
      return NIEINTERN;
    }
    op = SI_OP_SENDTO;
    si = ni::Retry([&] {
      return SiSendTo(sock, data, static_cast<uint32_t>(len), 0, bytes, bytesLen, &port, &sent);
    });
  }
  if (si != SI_OK) {
    NI_RC rc = NI_SIERR(si, op, rec, sock, static_cast<int>(sock->lastError), nullptr,
                        op == SI_OP_SENDTO ? bytes : nullptr, &port, kWho, 1);
    forget(slot);
    // NIEINVAL from the error mapping is turned into NIEINTERN, because by this point the caller's
    // arguments have been checked.
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  // A datagram sent only in part is treated as a failure and costs the handle. Example: len 2000
  // with sent 1500 gives NIEINTERN and a cleared slot.
  if (sent != static_cast<uint32_t>(len)) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid length (%d<>%d)", kWho, static_cast<int>(sent), len);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid length (%d<>%d) for hdl %d\n", kWho,
              static_cast<int>(sent), len, rec->hdl);
    forget(slot);
    return NIEINTERN;
  }
  traceSent(rec, kWho, addr, port, sent, len);
  return 0;
}

// Sends one datagram from the thread's sending handle and keeps that handle connected to the
// latest target where it can. It is created on first use and cleared after any failed send.
NI_RC NiIDgSend(const void* data, int len, const NI_NODEADDR* addr, uint16_t port) {
  static const ORV_UTF16 kWho[] = u"NiIDgSend";
  NI_THR_GLOB* g = thrGlob(kWho);
  if (!g) return NIEINTERN;
  NITAB_ENTRY** slot = &g->pDgSendHdl;
  if (!*slot) {
    NI_RC rc = ni::CreateIpHandle(slot, SI_SOCK_DGRAM, kWho);
    if (rc != 0) return rc;
  }
  NITAB_ENTRY* rec = *slot;
  bool again = false;
  // Fresh handle: connect to the target below. Connected to another target: reconnect.
  // Unconnected: send to the address at once. Any other state drops the handle.
  switch (rec->mType) {
    case NI_INITIAL_CON:
      break;
    case NI_DG_CONNECTED:
      // The whole address structure and the port must match, so the same host given in another
      // address form counts as a new target and causes a reconnect.
      if (memcmp(&rec->con.addr, addr, sizeof *addr) == 0 && rec->con.port == port) {
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: sending on connected datagram hdl %d\n",
              kWho, rec->hdl);
        return dgSendNow(slot, data, len, addr, port);
      }
      // The old target is cleared before the reconnect, so a failed reconnect does not leave the
      // previous target in the record.
      rec->con.addr = ni::kMappedAny;
      rec->con.port = 0;
      again = true;
      break;
    case NI_DG_UNCONNECTED:
      return dgSendNow(slot, data, len, addr, port);
    default:
      NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid state %d", kWho, rec->mType);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid state %d for hdl %d\n", kWho, rec->mType, rec->hdl);
      forget(slot);
      return NIEINTERN;
  }
  NiITraceAddrPrintf(addr, &port, 1, ni::HdlLevel(rec), u"%s: %sconnect hdl %d to %%s\n", kWho,
                     again ? u"re-" : u"", rec->hdl);
  NI_RC rc = NiIConnectSocket(rec, addr, port, -1, 1);
  if (rc == 0) {
    NiISetState(rec, NI_DG_CONNECTED, kWho);
  } else if (!again) {
    forget(slot);
    // The first connect failing costs the handle. Pending and service-in-use results are reported
    // to the caller as refused.
    return rc == NIECONN_PENDING || rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  } else {
    // The target stays reachable unconnected.
    NiISetState(rec, NI_DG_UNCONNECTED, kWho);
    rec->con.addr = ni::kMappedAny;
    rec->con.port = 0;
  }
  return dgSendNow(slot, data, len, addr, port);
}

// Takes one datagram from the thread's listen handle into the thread's receive buffer. *buffer
// then points into that buffer, so its contents are replaced by the next receive on the same
// thread.
NI_RC NiIDgReceive(uint8_t** buffer, uint32_t* len, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiIDgReceive";
  NI_THR_GLOB* g = thrGlob(kWho);
  if (!g) return NIEINTERN;
  NITAB_ENTRY* rec = g->pDgListenHdl;
  if (!rec) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: hdl not bound", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: hdl not bound\n", kWho);
    return NIEINVAL;
  }
  // The caller's timeout applies only to this first wait. Later peeks after wakeup datagrams do
  // not wait.
  NI_RC rc = NiIPeek(rec, 1, timeout);
  if (rc != 0) return rc;
  SI_SOCK* sock = &rec->con.mSocket;
  for (;;) {
    uint8_t from[16] = {0};
    uint16_t fromPort = 0;
    uint32_t n = 0;
    // One byte more than the room: a longer datagram shows as that byte.
    SI_RC si = ni::Retry([&] {
      // The thread buffer must hold NI_DG_RECV_LEN + 1 bytes for this call.
      return SiRecvFrom(sock, g->dgRecvBuf, NI_DG_RECV_LEN + 1, 0, from, sizeof from, &fromPort, &n);
    });
    if (si != SI_OK)
      return NI_SIERR(si, SI_OP_RECVFROM, rec, sock, static_cast<int>(sock->lastError), nullptr,
                      nullptr, nullptr, kWho, 1);
    // Datagrams of zero or one byte are wakeup signals. If another datagram is already queued the
    // loop reads it; otherwise the call ends with NIEWAKEUP. Example: one wakeup byte and an empty
    // queue returns NIEWAKEUP.
    if (n <= 1) {
      NiITraceSockAddr(rec, sock, from, fromPort, 0, 0, 0, ni::HdlLevel(rec),
                       u"%s: hdl %d received WAKEUP datagram from %%s\n", kWho, rec->hdl);
      rc = NiIPeek(rec, 1, 0);
      if (rc == 0) continue;
      // Any peek error other than a timeout is returned unchanged.
      return rc == NIETIMEOUT ? NIEWAKEUP : rc;
    }
    // n can exceed the room by one byte at most, because of the extra byte asked for above. That
    // is enough to tell that the datagram was cut.
    if (n > NI_DG_RECV_LEN) {
      // The rest of the datagram is lost: never handed out as if it were whole.
      NI_ERRSET(NIETOO_BIG, nullptr, u"%s: datagram longer than %d bytes (hdl %d)", kWho,
                NI_DG_RECV_LEN, rec->hdl);
      DPTRC_ERR(TrcFileDefault, u"%s: hdl %d received datagram longer than %d bytes\n", kWho,
                rec->hdl, NI_DG_RECV_LEN);
      return NIETOO_BIG;
    }
    NiITraceSockAddr(rec, sock, from, fromPort, 0, 0, 0, ni::HdlLevel(rec),
                     u"%s: hdl %d received normal datagram from %%s (len=%u)\n", kWho, rec->hdl,
                     static_cast<unsigned>(n));
    *buffer = g->dgRecvBuf;
    *len = n;
    return 0;
  }
}

NI_RC NiIDgThrClose(void) {
  // The key is read directly, not through thrGlob, so a thread that never had NI data, or a call
  // made when NI is not in use, returns 0 without an error line.
  if (G.useCount < 1 || G.thrKey == THR_INVALID_KEY) return 0;
  NI_THR_GLOB* g = static_cast<NI_THR_GLOB*>(ThrKeyGetSpecific(&G.thrKey));
  if (!g) return 0;
  // Both thread handles are closed and their slots cleared; a later send or bind on the thread
  // creates new ones.
  if (g->pDgListenHdl) forget(&g->pDgListenHdl);
  if (g->pDgSendHdl) forget(&g->pDgSendHdl);
  return 0;
}

NI_RC NiDgBind(const ORV_UTF16* pServName, uint16_t* pServNo) {
  static const ORV_UTF16 kWho[] = u"NiDgBind";
  if (!thrGlob(kWho)) return NIEINTERN;
  if (NI_BAD_ARG(pServNo == NULL, kWho)) return NIEINVAL;
  // Without a service name, port keeps 0xFFFF and is passed to NiIBind unchanged.
  uint16_t port = 0xFFFF;
  if (pServName) {
    if (ni::PubIsLongServName(pServName, kWho)) return NIEINVAL;
    NI_RC rc = NiIGetServNo(pServName, &port, 0);
    if (rc != 0) return rc;
  }
  NI_RC rc = NiIDgBind(&port);
  // The bound port read back from NiIDgBind is converted with ntohs for the caller; on failure
  // *pServNo is not written.
  if (rc == 0) *pServNo = ntohs(port);
  return rc;
}

// The target port of a send: the service's, else the given one (host order).
static NI_RC targetPort(const ORV_UTF16* who, const ORV_UTF16* pServName, uint16_t servNo,
                        uint16_t* port) {
  // Without a service name the given number is converted with htons; the port from a service
  // lookup is passed on unchanged.
  if (!pServName) {
    *port = htons(servNo);
    return 0;
  }
  if (ni::PubIsLongServName(pServName, who)) return NIEINVAL;
  return NiIGetServNo(pServName, port, 0);
}

NI_RC NiDgSend(const void* pData, int dataLen, const ORV_UTF16* pHostName, const ORV_UTF16* pServName,
               uint16_t servNo) {
  static const ORV_UTF16 kWho[] = u"NiDgSend";
  // The thread data is checked first, so a thread without NI data gets NIEINTERN even when its
  // arguments are also bad.
  if (!thrGlob(kWho)) return NIEINTERN;
  if (NI_BAD_ARG(pData == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  if (ni::PubIsLongHostName(pHostName, kWho)) return NIEINVAL;
  NI_NODEADDR addr;
  // Host lookup errors go back to the caller unchanged here, unlike in the handle form, which
  // reports them as NIEINVAL.
  NI_RC rc = NiIGetNodeAddr(pHostName, 0, &addr, 0);
  if (rc != 0) return rc;
  uint16_t port = 0;
  if ((rc = targetPort(kWho, pServName, servNo, &port)) != 0) return rc;
  return NiIDgSend(pData, dataLen, &addr, port);
}

NI_RC NiDg2Send(const void* pData, int dataLen, const NI_NODEADDR* pNodeAddr,
                const ORV_UTF16* pServName, uint16_t servNo) {
  static const ORV_UTF16 kWho[] = u"NiDg2Send";
  if (!thrGlob(kWho)) return NIEINTERN;
  if (NI_BAD_ARG(pData == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(dataLen < 0, kWho)) return NIEINVAL;
  // This variant takes a resolved address instead of a host name, so no lookup happens.
  if (NI_BAD_ARG(pNodeAddr == NULL, kWho)) return NIEINVAL;
  uint16_t port = 0;
  NI_RC rc = targetPort(kWho, pServName, servNo, &port);
  if (rc != 0) return rc;
  return NiIDgSend(pData, dataLen, pNodeAddr, port);
}

NI_RC NiDgReceive(uint8_t** ppBuffer, uint32_t* pBufferLen, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiDgReceive";
  if (!thrGlob(kWho)) return NIEINTERN;
  if (NI_BAD_ARG(ppBuffer == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pBufferLen == NULL, kWho)) return NIEINVAL;
  // Both out pointers are checked here before the internal receive writes through them.
  return NiIDgReceive(ppBuffer, pBufferLen, timeout);
}

NI_RC NiDgGetHdl(NI_HDL* pHandle) {
  static const ORV_UTF16 kWho[] = u"NiDgGetHdl";
  NI_THR_GLOB* g = thrGlob(kWho);
  if (!g) return NIEINTERN;
  if (NI_BAD_ARG(pHandle == NULL, kWho)) return NIEINVAL;
  // The handle stays owned by the thread data. NiIDgBind or NiIDgThrClose may close it, after
  // which the returned number is no longer valid.
  if (ni::PubIsBadArg(g->pDgListenHdl == NULL, u"pThrGlobData->pDgListenHdl == NULL", kWho)) return NIEINVAL;
  *pHandle = g->pDgListenHdl->hdl;
  return 0;
}
