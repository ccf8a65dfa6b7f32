// NI trace and handle dumps: the dump of one handle as a fixed block of
// text, the trace line that ends in an address, and the list of peer
// addresses whose accepted connections are traced with priority.
#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "os/thr.h"
#include "text/u16.h"

using ni::G;

namespace {

// Capacity of the peer trace list; NiSetTraceForPeer refuses a sixth entry with NIETOO_SMALL
// instead of overwriting one.
constexpr uint32_t kPeerSlots = 5;

// The address is stored already masked, so a match is a per-byte test of (peer & mask) == addr
// with no second masking of the stored side.
struct PeerSlot {
  NI_NODEADDR addr;  // the given address ANDed with the mask
  NI_NODEADDR mask;
};
// Entries 0 to gPeerCount-1 are occupied and kept packed with no gaps; the public peer functions
// and NiIMatchTracePeer read and change them only while holding G.trcPeerMutex.
PeerSlot gPeers[kPeerSlots];
uint32_t gPeerCount = 0;

// Any socket type other than stream or datagram prints as INVALID, including a socket never
// opened.
const ORV_UTF16* typeName(uint32_t t) {
  return t == SI_SOCK_STREAM ? u"STREAM" : t == SI_SOCK_DGRAM ? u"DATAGRAM" : u"INVALID";
}
const ORV_UTF16* familyName(uint32_t f) {
  return f == SI_AF_INET ? u"IPv4" : f == SI_AF_INET6 ? u"IPv6" : f == SI_AF_UNIX ? u"LOCAL" : u"INVALID";
}
const ORV_UTF16* stateName(uint8_t s) {
  const ORV_UTF16* n = NiIStateName(s);
  return n[0] == u'?' ? u"INVALID" : n;
}

// "address:port", or the local path for port 0, of a socket's own or peer name.
bool nameText(NITAB_ENTRY* rec, SI_SOCK* sock, bool own, ORV_UTF16* out, int len) {
  uint8_t bytes[SI_ADDR_MAX] = {0};
  uint16_t port = 0;
  // Only the raw name and port come back here; NiISolveSockAddr turns them into an address or a
  // local path below.
  SI_RC si = ni::Retry([&] {
    return own ? SiGetSockName(sock, bytes, sizeof bytes, &port) : SiGetPeerName(sock, bytes, sizeof bytes, &port);
  });
  const ORV_UTF16* who = own ? u"NiIGetSockName" : u"NiIGetPeerName";
  // The failure is reported through NI_SIERR, and the caller shows "-" in place of the name.
  if (si != SI_OK) {
    NI_SIERR(si, own ? SI_OP_GETSOCKNAME : SI_OP_GETPEERNAME, rec, sock, static_cast<int>(sock->lastError),
             nullptr, nullptr, nullptr, who, 1);
    return false;
  }
  NI_NODEADDR addr;
  ORV_UTF16 path[SI_ADDR_MAX];
  NI_RC rc = NiISolveSockAddr(rec, sock, bytes, port, 1, own ? 1 : 0, &addr, &port, path);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiISolveSockAddr failed (rc=%d)\n", who, rc);
    return false;
  }
  // A port of 0 means a local socket, so the solved path is printed alone, without ":port".
  if (port == 0) {
    snprintfU16Prnt(out, static_cast<size_t>(len), u"%s", path);
    return true;
  }
  // 46 characters hold the longest numeric IPv6 text; 6 hold "65535" plus the terminator, so port
  // 3200 gives "address:3200".
  ORV_UTF16 a[46], p[6];
  NiAddrToStr(&addr, a, 46, 0);
  NiSrvToStr2(port, p, 6);
  snprintfU16Prnt(out, static_cast<size_t>(len), u"%s:%s", a, p);
  return true;
}

void maskText(const PeerSlot& s, ORV_UTF16* a, ORV_UTF16* m) {
  NiAddrToStr(&s.addr, a, 46, 1);
  NiAddrToStr(&s.mask, m, 46, 1);
}

}  // namespace

// --- the handle dump ----------------------------------------------------------------------

NI_RC NiIDumpHdl(NITAB_ENTRY* rec, ORV_UTF16* buf, int len) {
  // local1 and remote start as "-" so a handle with no socket or no peer still prints that field;
  // local2 stays empty unless a listener has a local socket.
  ORV_UTF16 sockText[32], typeText[32], local1[128] = u"-", local2[SI_ADDR_MAX] = u"", remote[128] = u"-";
  bool listen = rec->mType == NI_LISTEN || rec->mType == NI_INITIAL_LIS;
  if (!listen) {
    SI_SOCK& s = rec->con.mSocket;
    snprintfU16Prnt(sockText, 32, u"%d", s.socketNo);
    snprintfU16Prnt(typeText, 32, u"%s %s", typeName(s.type), familyName(s.family));
    if (s.socketNo != NI_INVALID_SOCK && !nameText(rec, &s, true, local1, 128)) strcpyU16(local1, u"-");
    // The peer name is asked for only in the connected and accepted states; every other state
    // keeps remote as "-".
    bool connected = rec->mType == NI_CONNECTED || rec->mType == NI_ACCEPTED || rec->mType == NI_DG_CONNECTED;
    if (connected && !nameText(rec, &s, false, remote, 128)) strcpyU16(remote, u"-");
  } else {
    SI_SOCK& ip = rec->lis.mIPSocket;
    SI_SOCK& ud = rec->lis.mUDSocket;
    bool hasIp = ip.socketNo != NI_INVALID_SOCK, hasUd = ud.socketNo != NI_INVALID_SOCK;
    // With both listener sockets open, both numbers and both families print, for example "STREAM
    // IPv4 LOCAL".
    if (hasIp && hasUd) {
      snprintfU16Prnt(sockText, 32, u"%d, %d", ip.socketNo, ud.socketNo);
      snprintfU16Prnt(typeText, 32, u"%s %s %s", typeName(ip.type), familyName(ip.family), familyName(ud.family));
    } else {
      // With only one listener socket open, the local one wins if valid; with neither, the IP
      // socket's invalid number is printed.
      SI_SOCK& one = hasUd ? ud : ip;
      snprintfU16Prnt(sockText, 32, u"%d", one.socketNo);
      snprintfU16Prnt(typeText, 32, u"%s %s", typeName(one.type), familyName(one.family));
    }
    if (hasIp && !nameText(rec, &ip, true, local1, 128)) strcpyU16(local1, u"-");
    if (hasUd && !nameText(rec, &ud, true, local2, SI_ADDR_MAX)) local2[0] = 0;
  }
  time_t created = static_cast<time_t>(rec->created);
  ORV_UTF16 when[32];
  ThrCtime(&created, when);
  ORV_UTF16 text[512];
  snprintfU16Prnt(text, 512,
                  u"\nHANDLE   = %-5d\nTIME     = %sSOCKET   = %s\nSTAT     = %s\nTYPE     = %s\n"
                  u"OUT      = %lu messages %lu bytes\nIN       = %lu messages %lu bytes\n"
                  u"LOCAL    = %s %s\nREMOTE   = %s\nOPTIONS  = %s%s%s\n",
                  rec->hdl, when, sockText, stateName(rec->mType), typeText,
                  static_cast<uint32_t>(rec->msgsSent), static_cast<uint32_t>(rec->bytesSent),
                  static_cast<uint32_t>(rec->msgsReceived), static_cast<uint32_t>(rec->bytesReceived),
                  local1, local2, remote, rec->bufExt ? u"BUFFERED " : u"", rec->trace ? u"TRACE " : u"",
                  u"");
  if (!buf) {
    DPTRC(TrcFileDefault, 1, u"%s", text);  // written as text, not as a format
    return 0;
  }
  size_t n = strlenU16(text);
  // The text plus its terminator must fit: 300 characters need len of at least 301. Otherwise
  // NIETOO_SMALL is returned and buf is left untouched.
  if (static_cast<int>(n) >= len) return NIETOO_SMALL;
  memcpyU16(buf, text, n + 1);
  return 0;
}

// NiIRecord already gives null for an out-of-range or free handle; a record whose state has zero
// in its upper four bits is refused as well.
NI_RC NiHdlDump(NI_HDL hdl) {
  NITAB_ENTRY* rec = NiIRecord(hdl);
  if (!rec || !(rec->mType & 0xF0)) {
    ni::ErrReport(u"nixx", __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", u"NiHdlDump", hdl);
    DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", u"NiHdlDump", hdl);
    return NIEINVAL;
  }
  return NiIDumpHdl(rec, nullptr, 0);
}

NI_RC NiHdlDump2(NI_HDL hdl, ORV_UTF16* pBuffer, int bufferLen) {
  NITAB_ENTRY* rec = NiIRecord(hdl);
  if (!rec || !(rec->mType & 0xF0)) {
    ni::ErrReport(u"nixx", __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", u"NiHdlDump2", hdl);
    DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", u"NiHdlDump2", hdl);
    return NIEINVAL;
  }
  // The handle is checked before the buffer, so a bad handle with a null buffer reports the
  // handle.
  if (!pBuffer) return ni::PubBadParam(u"NiHdlDump2", u"pBuffer == NULL", __LINE__, ni::kParModule);
  return NiIDumpHdl(rec, pBuffer, bufferLen);
}

// --- the address trace line ------------------------------------------------------------------

void ni::TraceWithAddr(int level, const ORV_UTF16* addr, const ORV_UTF16* format, va_list args) {
  // The caller's arguments are spent in this first pass, and the result becomes the format with
  // addr as its only argument. So a "%%s" in the caller's format comes through as "%s" and takes
  // the address text; the result is cut at 255 characters.
  ORV_UTF16 fmt[256];
  vsnprintfU16(fmt, 256, format, args);
  fmt[255] = 0;
  DPTRC(TrcFileDefault, level, fmt, addr);
}

int NiITraceAddrPrintf(const NI_NODEADDR* addr, const uint16_t* port, uint8_t lookup, int level,
                       const ORV_UTF16* format, ...) {
  // Below the wanted trace level nothing is looked up or formatted; the return is always 0.
  if (TrcLevel < level) return 0;
  // With addr null the address text stays empty. A host name is limited to 64 characters and a
  // numeric address to 46, which leaves room for the ":port" suffix.
  ORV_UTF16 text[128] = {0};
  if (addr) {
    if (lookup == 1) NiIGetHostName(addr, text, 64, 0, 0);
    else NiAddrToStr(addr, text, 46, 0);
    if (port) {
      ORV_UTF16 p[32];
      if (lookup == 1) NiIGetServName(*port, p, 32, 0);
      else NiSrvToStr2(*port, p, 6);
      // The port is appended after the address, bounded by what is left of the 128 characters,
      // giving for example "host:3200".
      size_t n = strlenU16(text);
      snprintfU16Prnt(text + n, 128 - n, u":%s", p);
    }
  }
  va_list args;
  va_start(args, format);
  ni::TraceWithAddr(level, text, format, args);
  va_end(args);
  return 0;
}

int NiITraceSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const uint8_t* bytes, uint16_t port, uint8_t resolveLocal,
                     uint8_t ownName, uint8_t resolveNames, int level, const ORV_UTF16* format, ...) {
  if (TrcLevel < level) return 0;
  NI_NODEADDR addr;
  uint16_t p = 0;
  ORV_UTF16 path[SI_ADDR_MAX];
  NI_RC rc = NiISolveSockAddr(rec, sock, bytes, port, resolveLocal, ownName, &addr, &p, path);
  // On failure no line is written at all, and 0 is still returned.
  if (rc != 0) {
    // No line with an address that is not the one the caller had.
    DPTRC_ERR(TrcFileDefault, u"%s: NiISolveSockAddr failed (rc=%d)\n", u"NiITraceSockAddr", rc);
    return 0;
  }
  ORV_UTF16 text[SI_ADDR_MAX];
  // A local socket prints its path; others print names or numbers, as resolveNames chooses.
  if (sock->family == SI_AF_UNIX) strcpyU16(text, path);
  else if (resolveNames == 1) ni::AddrPortNames(&addr, p, text, SI_ADDR_MAX);
  else ni::AddrPortText(&addr, p, text, SI_ADDR_MAX);
  va_list args;
  va_start(args, format);
  ni::TraceWithAddr(level, text, format, args);
  va_end(args);
  return 0;
}

// --- the peer trace list -----------------------------------------------------------------------

NI_RC NiSetTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask) {
  static const ORV_UTF16 kWho[] = u"NiSetTraceForPeer";
  if (!pPeerAddr) return ni::PubBadParam(kWho, u"pPeerAddr == NULL", __LINE__, ni::kParModule);
  // Without pMask every bit counts, so the entry matches exactly one address.
  NI_NODEADDR mask;
  memset(mask.addr, 0xFF, 16);
  if (pMask) mask = *pMask;
  ThrCritEnter(&G.trcPeerMutex);
  // The mutex is released before the error is reported, so the reporting code runs outside the
  // peer section.
  if (gPeerCount >= kPeerSlots) {
    uint32_t n = gPeerCount;
    ThrCritLeave(&G.trcPeerMutex);
    ni::ErrReport(ni::kParModule, __LINE__, NIETOO_SMALL, NI_TXT_CALLER, u"%s: no more free slots (%d)", kWho,
                  static_cast<int>(n));
    DPTRC_WARN(TrcFileDefault, u"%s: no more free slots (%d)\n", kWho, static_cast<int>(n));
    return NIETOO_SMALL;
  }
  PeerSlot& s = gPeers[gPeerCount++];
  // For example, an address byte 0x2A under a mask byte 0xF0 is stored as 0x20.
  for (int i = 0; i < 16; ++i) s.addr.addr[i] = pPeerAddr->addr[i] & mask.addr[i];
  s.mask = mask;
  ThrCritLeave(&G.trcPeerMutex);
  // The trace shows the address as the caller gave it, not the masked form that was stored.
  if (TrcLevel >= 2) {
    ORV_UTF16 a[46], m[46];
    NiAddrToStr(pPeerAddr, a, 46, 1);
    NiAddrToStr(&mask, m, 46, 1);
    DPTRC(TrcFileDefault, 2, u"%s: new address %s/%s\n", kWho, a, m);
  }
  return 0;
}

// This takes no lock itself; NiClearTraceForPeer calls it while holding G.trcPeerMutex. An
// out-of-range slot is ignored.
void NiIClearTraceSlot(uint32_t slot) {
  if (slot >= gPeerCount) return;
  if (TrcLevel >= 2) {
    ORV_UTF16 a[46], m[46];
    maskText(gPeers[slot], a, m);
    DPTRC(TrcFileDefault, 2, u"    %s/%s removed\n", a, m);
  }
  // Later entries move down one place to keep the list packed: with 4 entries and slot 1, slots 2
  // and 3 become 1 and 2.
  memmove(&gPeers[slot], &gPeers[slot + 1], (gPeerCount - slot - 1) * sizeof(PeerSlot));
  --gPeerCount;
}

NI_RC NiClearTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask) {
  static const ORV_UTF16 kWho[] = u"NiClearTraceForPeer";
  if (!pPeerAddr) return ni::PubBadParam(kWho, u"pPeerAddr == NULL", __LINE__, ni::kParModule);
  NI_NODEADDR mask;
  memset(mask.addr, 0xFF, 16);
  if (pMask) mask = *pMask;
  ThrCritEnter(&G.trcPeerMutex);
  if (gPeerCount == 0) {
    ThrCritLeave(&G.trcPeerMutex);
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: no occupied slots", kWho);
    DPTRC_WARN(TrcFileDefault, u"%s: no occupied slots\n", kWho);
    return NIEINVAL;
  }
  if (TrcLevel >= 2) {
    ORV_UTF16 a[46], m[46];
    NiAddrToStr(pPeerAddr, a, 46, 1);
    NiAddrToStr(&mask, m, 46, 1);
    DPTRC(TrcFileDefault, 2, u"%s: remove address(es) %s/%s\n", kWho, a, m);
  }
  // An entry is removed when its mask has every bit of the given mask and its address agrees with
  // the given address under that mask. So clearing a /16 also removes narrower entries inside it,
  // but not a wider entry.
  for (uint32_t i = 0; i < gPeerCount;) {
    bool within = true;
    for (int k = 0; k < 16 && within; ++k) {
      uint8_t gm = mask.addr[k];
      if ((gPeers[i].mask.addr[k] & gm) != gm) within = false;
      if ((gPeers[i].addr.addr[k] & gm) != (pPeerAddr->addr[k] & gm)) within = false;
    }
    // i is not advanced after a removal, because the next entry has just moved into slot i.
    if (within) NiIClearTraceSlot(i);
    else ++i;
  }
  ThrCritLeave(&G.trcPeerMutex);
  return 0;
}

// At most capacity entries are copied, but *pFound gets the full count, so a result above capacity
// shows that the list was cut short.
NI_RC NiGetTraceForPeerList(NI_NODEADDR* pPeerAddrList, NI_NODEADDR* pPeerAddrMaskList, uint32_t capacity,
                            uint32_t* pFound) {
  static const ORV_UTF16 kWho[] = u"NiGetTraceForPeerList";
  if (!pPeerAddrList) return ni::PubBadParam(kWho, u"pPeerAddrList == NULL", __LINE__, ni::kParModule);
  if (!pPeerAddrMaskList) return ni::PubBadParam(kWho, u"pPeerAddrMaskList == NULL", __LINE__, ni::kParModule);
  if (!pFound) return ni::PubBadParam(kWho, u"pFound == NULL", __LINE__, ni::kParModule);
  ThrCritEnter(&G.trcPeerMutex);
  for (uint32_t i = 0; i < gPeerCount && i < capacity; ++i) {
    pPeerAddrList[i] = gPeers[i].addr;
    pPeerAddrMaskList[i] = gPeers[i].mask;
  }
  *pFound = gPeerCount;
  ThrCritLeave(&G.trcPeerMutex);
  return 0;
}

// The first matching entry sets rec->trace and ends the search. The handle's con.addr is masked
// here, while the stored side is already masked.
void NiIMatchTracePeer(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  ThrCritEnter(&G.trcPeerMutex);
  for (uint32_t i = 0; i < gPeerCount; ++i) {
    bool match = true;
    for (int k = 0; k < 16 && match; ++k)
      match = (rec->con.addr.addr[k] & gPeers[i].mask.addr[k]) == gPeers[i].addr.addr[k];
    if (!match) continue;
    ORV_UTF16 a[46], m[46];
    maskText(gPeers[i], a, m);
    DPTRC(TrcFileDefault, 1, u"%s: peer of hdl %d matches trace mask %s/%s\n", who, rec->hdl, a, m);
    rec->trace = 1;
    break;
  }
  ThrCritLeave(&G.trcPeerMutex);
}
