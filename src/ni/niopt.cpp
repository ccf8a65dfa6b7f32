// NI socket options: the public getters and setters of a handle's socket
// options, and the one internal get and set they, the datagram group
// administration and others go through. The internal pair picks the
// handle's socket, repeats the socket-interface call while it is
// interrupted, traces what was set and reports a failure with readable
// level and option names.
#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "text/u16.h"

namespace {

// The socket whose options a handle shows: a listen handle's IP socket, or
// its local socket when it has no IP socket; every other handle's connection.
SI_SOCK* optionSocket(NITAB_ENTRY* rec) {
  // The low nibble of mType selects the socket: every value other than 1 reads the connection
  // socket, and 1 reads the IP socket unless its number is NI_INVALID_SOCK, then the local socket.
  if ((rec->mType & 0x0F) != 1) return &rec->con.mSocket;
  return rec->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &rec->lis.mIPSocket : &rec->lis.mUDSocket;
}

// Builds the option text as level and option name joined by a dash, e.g. "SOL_SOCKET-SO_LINGER",
// and hands the socket's lastError to NiISiError. The caller's line is passed in so the report
// points at the get or set site, not here.
NI_RC optFailed(NITAB_ENTRY* rec, SI_SOCK* sock, SI_RC si, int level, int option, bool set,
                int line) {
  ORV_UTF16 names[256];
  snprintfU16Prnt(names, 256, u"%s-%s", NiISockLevelName(level), NiISockOptName(option));
  return NiISiError(si, set ? SI_OP_SETSOCKOPT : SI_OP_GETSOCKOPT, rec, sock,
                    static_cast<int>(sock->lastError), names, nullptr, nullptr,
                    set ? u"NiISetSockOpt" : u"NiIGetSockOpt", NI_MODULE, line, 1);
}

// Only the value 1 traces as TRUE; any other byte, e.g. 2, traces as FALSE even though it goes to
// the socket unchanged.
const ORV_UTF16* flagText(uint8_t on) { return on == 1 ? u"TRUE" : u"FALSE"; }

// An IPv6 socket takes an interface number, not an address, as its
// multicast interface: such a handle is refused.
NI_RC notIPv4(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  // Returns 0 for an IPv4 connection socket; otherwise the refusal is reported through PubBadParam
  // and its non-zero result returned, which the callers turn into NIEINVAL.
  if (rec->con.mSocket.family == SI_AF_INET) return 0;
  return ni::PubBadParam(who, u"pHdl->con.mSocket.family != SI_AF_INET", __LINE__);
}

}  // namespace

const ORV_UTF16* NiISockLevelName(int level) {
  switch (level) {
    case SI_SOL_SOCKET: return u"SOL_SOCKET";
    case SI_IPPROTO_IP: return u"IPPROTO_IP";
    case SI_IPPROTO_IPV6: return u"IPPROTO_IPV6";
    case SI_IPPROTO_TCP: return u"SI_IPPROTO_TCP";
    default: return u"?";
  }
}

// The multicast options appear here by their numbers 9 to 13, the same numbers the multicast
// getters and setters below pass as option.
const ORV_UTF16* NiISockOptName(int option) {
  switch (option) {
    case SI_SO_SNDBUF: return u"SO_SNDBUF";
    case SI_SO_RCVBUF: return u"SO_RCVBUF";
    case SI_SO_ERROR: return u"SO_ERROR";
    case SI_SO_REUSEADDR: return u"SO_REUSEADDR";
    case SI_SO_KEEPALIVE: return u"SO_KEEPALIVE";
    case SI_SO_LINGER: return u"SO_LINGER";
    case 9: return u"IP_MULTICAST_IF";
    case 10: return u"IP_MULTICAST_TTL";
    case 11: return u"IP_MULTICAST_LOOP";
    case 12: return u"IP_ADD_MEMBERSHIP";
    case 13: return u"IP_DROP_MEMBERSHIP";
    case SI_TCP_NODELAY: return u"TCP_NODELAY";
    default: return u"?";
  }
}

NI_RC NiIGetSockOpt(NITAB_ENTRY* rec, int level, int option, SI_OPTVAL* value) {
  SI_SOCK* sock = optionSocket(rec);
  // The lambda is rerun by Retry while the socket-interface call reports an interruption, so si is
  // the first result that is not an interruption.
  SI_RC si = ni::Retry([&] { return SiGetSockOpt(sock, level, option, value); });
  // On failure the value buffers hold whatever SiGetSockOpt left there; callers that copy the
  // result out, such as NiGetIP_MulticastIF, do so only when 0 comes back.
  if (si != SI_OK) return optFailed(rec, sock, si, level, option, false, __LINE__);
  return 0;
}

NI_RC NiISetSockOpt(NITAB_ENTRY* rec, int level, int option, const SI_OPTVAL* value,
                    const ORV_UTF16* text) {
  SI_SOCK* sock = optionSocket(rec);
  SI_RC si = ni::Retry([&] { return SiSetSockOpt(sock, level, option, value); });
  if (si != SI_OK) return optFailed(rec, sock, si, level, option, true, __LINE__);
  // The trace line is written only after a successful set; text names the value (e.g. TRUE, ON),
  // and a null text prints "?".
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set option %s-%s of hdl %d %s\n", u"NiISetSockOpt",
        NiISockLevelName(level), NiISockOptName(option), rec->hdl, text ? text : u"?");
  return 0;
}

// --- getters -----------------------------------------------------------------------------------

NI_RC NiGetSO_ReuseAddr(NI_HDL hdl, uint8_t* pValue) {
  static const ORV_UTF16 kWho[] = u"NiGetSO_ReuseAddr";
  // Unlike the other getters, there is no listen check, so a listen handle is answered from the
  // socket optionSocket picks for it.
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pValue == NULL, kWho)) return NIEINVAL;
  // The option fills one byte at pValue; the second value slot stays empty.
  SI_OPTVAL v = {pValue, 1, nullptr, 0};
  return NiIGetSockOpt(rec, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v);
}

// A one-byte flag of a handle that is not listening.
static NI_RC getFlag(const ORV_UTF16* who, NI_HDL hdl, int level, int option, uint8_t* pValue) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, who);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pValue == NULL, who)) return NIEINVAL;
  if (ni::PubIsListen(rec, who)) return NIEINVAL;
  SI_OPTVAL v = {pValue, 1, nullptr, 0};
  return NiIGetSockOpt(rec, level, option, &v);
}

// An unsigned 32-bit value of a handle that is not listening.
static NI_RC getU32(const ORV_UTF16* who, const ORV_UTF16* cond, NI_HDL hdl, int level, int option,
                    uint32_t* pValue) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, who);
  if (!rec) return NIEINVAL;
  // cond is the text of the failed check, so the report names the parameter the caller actually
  // has, e.g. "pHops == NULL".
  if (ni::PubIsBadArg(pValue == NULL, cond, who)) return NIEINVAL;
  if (ni::PubIsListen(rec, who)) return NIEINVAL;
  SI_OPTVAL v = {pValue, 4, nullptr, 0};
  return NiIGetSockOpt(rec, level, option, &v);
}

NI_RC NiGetSO_KeepAlive(NI_HDL hdl, uint8_t* pValue) {
  return getFlag(u"NiGetSO_KeepAlive", hdl, SI_SOL_SOCKET, SI_SO_KEEPALIVE, pValue);
}

NI_RC NiGetTCP_NoDelay(NI_HDL hdl, uint8_t* pValue) {
  return getFlag(u"NiGetTCP_NoDelay", hdl, SI_IPPROTO_TCP, SI_TCP_NODELAY, pValue);
}

NI_RC NiGetSO_SndBuf(NI_HDL hdl, uint32_t* pValue) {
  return getU32(u"NiGetSO_SndBuf", u"pValue == NULL", hdl, SI_SOL_SOCKET, SI_SO_SNDBUF, pValue);
}

NI_RC NiGetSO_RcvBuf(NI_HDL hdl, uint32_t* pValue) {
  return getU32(u"NiGetSO_RcvBuf", u"pValue == NULL", hdl, SI_SOL_SOCKET, SI_SO_RCVBUF, pValue);
}

NI_RC NiGetIP_MulticastTTL(NI_HDL hdl, uint32_t* pHops) {
  // Option 10 is the one NiISockOptName names IP_MULTICAST_TTL; the hop count is read as a 32-bit
  // value.
  return getU32(u"NiGetIP_MulticastTTL", u"pHops == NULL", hdl, SI_IPPROTO_IP, 10, pHops);
}

NI_RC NiGetSO_Linger(NI_HDL hdl, uint8_t* pOnOff, uint32_t* pTimeout) {
  static const ORV_UTF16 kWho[] = u"NiGetSO_Linger";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pOnOff == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG(pTimeout == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // Two values: the on/off byte into pOnOff and the time into the 4-byte pTimeout.
  SI_OPTVAL v = {pOnOff, 1, pTimeout, 4};
  return NiIGetSockOpt(rec, SI_SOL_SOCKET, SI_SO_LINGER, &v);
}

NI_RC NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR* pAddr) {
  static const ORV_UTF16 kWho[] = u"NiGetIP_MulticastIF";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (NI_BAD_ARG(pAddr == NULL, kWho)) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  if (notIPv4(rec, kWho) != 0) return NIEINVAL;
  NI_NODEADDR a = ni::kMappedAny;
  SI_OPTVAL v = {a.addr + 12, 4, nullptr, 0};
  NI_RC rc = NiIGetSockOpt(rec, SI_IPPROTO_IP, 9, &v);
  // pAddr is written only on success; on failure the caller's address is left as it was.
  if (rc == 0) *pAddr = a;
  return rc;
}

// --- setters -----------------------------------------------------------------------------------

NI_RC NiSetSO_ReuseAddr(NI_HDL hdl, uint8_t on) {
  static const ORV_UTF16 kWho[] = u"NiSetSO_ReuseAddr";
  // As in the getter, a listen handle is not refused here.
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  // The byte is passed to the socket exactly as given; only the trace text reduces it to TRUE or
  // FALSE.
  SI_OPTVAL v = {&on, 1, nullptr, 0};
  return NiISetSockOpt(rec, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, flagText(on));
}

// A value of a handle that is not listening.
static NI_RC setValue(const ORV_UTF16* who, NI_HDL hdl, int level, int option, void* value,
                      uint32_t len, const ORV_UTF16* text) {
  NITAB_ENTRY* rec = ni::PubHandle(hdl, who);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, who)) return NIEINVAL;
  SI_OPTVAL v = {value, len, nullptr, 0};
  return NiISetSockOpt(rec, level, option, &v, text);
}

NI_RC NiSetSO_KeepAlive(NI_HDL hdl, uint8_t on) {
  return setValue(u"NiSetSO_KeepAlive", hdl, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &on, 1, flagText(on));
}

NI_RC NiSetTCP_NoDelay(NI_HDL hdl, uint8_t on) {
  return setValue(u"NiSetTCP_NoDelay", hdl, SI_IPPROTO_TCP, SI_TCP_NODELAY, &on, 1, flagText(on));
}

NI_RC NiSetSO_SndBuf(NI_HDL hdl, uint32_t size) {
  // A null text makes the success trace end in "?" instead of the size.
  return setValue(u"NiSetSO_SndBuf", hdl, SI_SOL_SOCKET, SI_SO_SNDBUF, &size, 4, nullptr);
}

NI_RC NiSetSO_RcvBuf(NI_HDL hdl, uint32_t size) {
  return setValue(u"NiSetSO_RcvBuf", hdl, SI_SOL_SOCKET, SI_SO_RCVBUF, &size, 4, nullptr);
}

NI_RC NiSetIP_MulticastTTL(NI_HDL hdl, uint32_t hops) {
  return setValue(u"NiSetIP_MulticastTTL", hdl, SI_IPPROTO_IP, 10, &hops, 4, nullptr);
}

NI_RC NiSetSO_Linger(NI_HDL hdl, uint8_t onOff, uint32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiSetSO_Linger";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  // The socket keeps 16 bits of the time.
  uint16_t seconds = static_cast<uint16_t>(timeout);
  SI_OPTVAL v = {&onOff, 1, &seconds, 2};
  // Only onOff equal to 1 traces as ON; the byte itself is passed unchanged.
  return NiISetSockOpt(rec, SI_SOL_SOCKET, SI_SO_LINGER, &v, onOff == 1 ? u"ON" : u"OFF");
}

NI_RC NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR ifAddr) {
  static const ORV_UTF16 kWho[] = u"NiSetIP_MulticastIF";
  NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
  if (!rec) return NIEINVAL;
  if (ni::PubIsListen(rec, kWho)) return NIEINVAL;
  if (notIPv4(rec, kWho) != 0) return NIEINVAL;
  SI_OPTVAL v = {ifAddr.addr + 12, 4, nullptr, 0};
  return NiISetSockOpt(rec, SI_IPPROTO_IP, 9, &v, nullptr);
}
