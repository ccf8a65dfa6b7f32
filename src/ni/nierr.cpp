// NI return codes and error reports: the code table with names and texts,
// the error-information helper, the translation of a failed socket-interface
// call into an NI code (NiISiError), and the peer-address and byte-order
// traces.
#include <arpa/inet.h>

#include <cstring>

#include "ni/niint.h"
#include "text/u16.h"

const ORV_UTF16 NI_TXT_INTERN[] = u"internal error";
const ORV_UTF16 NI_TXT_CALLER[] = u"" NI_TEXT_CALLER;
const ORV_UTF16 NI_TXT_TIMEOUT[] = u"timeout occured";
const ORV_UTF16 NI_TXT_UNKNOWN[] = u"*** ERROR ***";
const ORV_UTF16 NI_COMPONENT[] = u"NI (network interface)";

namespace {

struct CodeRow {
  NI_RC rc;
  const ORV_UTF16* name;
  const ORV_UTF16* text;  // empty: none
};
constexpr CodeRow kCodes[] = {
    {0, u"ORV_O_K", u""},
#define NI_CODE_ROW_(name, code, text) {code, u"" #name, u"" text},
    NI_RC_LIST(NI_CODE_ROW_)
#undef NI_CODE_ROW_
};

const CodeRow* codeRow(NI_RC rc) {
  for (const CodeRow& r : kCodes)
    if (r.rc == rc) return &r;
  return nullptr;
}

// Bits of the trace mask that keep the trace flag of a report on.
constexpr int kMaskSend = 40, kMaskRecv = 50, kMaskShutdown = 60;
uint64_t gTraceMask = (1ull << 0) | (1ull << 20) | (1ull << 40) | (1ull << 50) | (1ull << 60);

bool maskBit(int bit) { return (gTraceMask >> bit) & 1u; }

}  // namespace

const ORV_UTF16* NiIErrorText(NI_RC rc) {
  const CodeRow* r = codeRow(rc);
  if (!r || r->text[0] == 0) {
    DPTRC(TrcFileDefault, 1, u"%s: unknown error %d\n", u"NiIErrorText", rc);
    return NI_TXT_UNKNOWN;
  }
  return r->text;
}

const ORV_UTF16* NiIErrorName(NI_RC rc) {
  const CodeRow* r = codeRow(rc);
  if (!r) {
    DPTRC(TrcFileDefault, 1, u"%s: unknown error %d\n", u"NiIErrorName", rc);
    return NI_TXT_UNKNOWN;
  }
  return r->name;
}

uint64_t NiITraceMask(void) { return gTraceMask; }
void NiISetTraceMask(uint64_t mask) { gTraceMask = mask; }

namespace ni {

// The texts are finished before they are stored: a name or path inside them
// is never read as a format.
NI_RC ErrReport(const ORV_UTF16* module, int line, NI_RC rc, const ORV_UTF16* text,
                const ORV_UTF16* fmt, ...) {
  ORV_UTF16 detail[ERR_MAX_AREA];
  va_list args;
  va_start(args, fmt);
  vsnprintfU16(detail, ERR_MAX_AREA, fmt, args);
  va_end(args);
  ErrISetSys(NI_COMPONENT, NI_VERSION, module, line, 0, text ? text : NiIErrorText(rc), rc, detail,
             nullptr, 0, u"", u"", u"", u"");
  return rc;
}

const ORV_UTF16* FamCode(uint32_t f) {
  switch (f) {
    case SI_AF_UNIX: return u"UD";
    case SI_AF_INET: return u"I4";
    case SI_AF_INET6: return u"I6";
    default: return u"??";
  }
}

const ORV_UTF16* TypeCode(uint32_t t) {
  switch (t) {
    case SI_SOCK_STREAM: return u"ST";
    case SI_SOCK_DGRAM: return u"DG";
    default: return u"??";
  }
}

const ORV_UTF16* ModeName(int mode) {
  switch (mode) {
    case NI_MESG_IO: return u"MESG_IO";
    case NI_RAW_IO: return u"RAW_IO";
    case NI_ROUT_IO: return u"ROUT_IO";
    default: return u"???";
  }
}

void AddrPortText(const NI_NODEADDR* a, uint16_t port, ORV_UTF16* buf, int len) {
  ORV_UTF16 addr[64];
  if (NiAddrToStr(a, addr, 64, 0) != 0) strcpyU16(addr, NI_TXT_UNKNOWN);
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%s:%u", addr, static_cast<unsigned>(ntohs(port)));
}

void AddrPortNames(const NI_NODEADDR* a, uint16_t port, ORV_UTF16* buf, int len) {
  ORV_UTF16 host[64], serv[32];
  NiIGetHostName(a, host, 64, 0, 0);
  NiIGetServName(port, serv, 32, 0);
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%s:%s", host, serv);
}

void PartnerText(const NITAB_ENTRY* rec, ORV_UTF16* buf, int len) {
  AddrPortNames(&rec->con.addr, rec->con.port, buf, len);
}

}  // namespace ni

namespace {

bool isSendOp(uint16_t op) { return op >= SI_OP_SEND && op <= SI_OP_SENDMSG2; }
bool isRecvOp(uint16_t op) { return op >= SI_OP_RECV && op <= SI_OP_RECVMSG2; }
bool isBindOp(uint16_t op) { return op == SI_OP_BIND || op == SI_OP_BIND2; }
bool isConnectOp(uint16_t op) { return op == SI_OP_CONNECT || op == SI_OP_CONNECT2; }

// The peer text of the address bytes by the socket's family; false (with
// the splitter's report) for a family it does not know.
bool peerText(const SI_SOCK* sock, NITAB_ENTRY* rec, const void* addrBytes, const uint16_t* port,
              ORV_UTF16* out, int len) {
  uint32_t family = sock ? sock->family : 0;
  NI_NODEADDR a = {};
  switch (family) {
    case SI_AF_INET:
      a = ni::kMappedAny;
      memcpy(a.addr + 12, addrBytes, 4);
      break;
    case SI_AF_INET6:
      memcpy(a.addr, addrBytes, 16);
      break;
    case SI_AF_UNIX: {
      const char* path = static_cast<const char*>(addrBytes);
      int i = 0;
      for (; i + 1 < len && i < SI_ADDR_MAX && path[i]; ++i) out[i] = static_cast<unsigned char>(path[i]);
      out[i] = 0;
      return true;
    }
    default:
      NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid family %d", u"NiISolveSockAddr",
                static_cast<int>(family));
      DPTRC_ERR(TrcFileDefault, u"%s: invalid family %d for hdl %d / sock %d\n",
                u"NiISolveSockAddr", static_cast<int>(family), rec ? rec->hdl : -1,
                sock ? sock->socketNo : -1);
      return false;
  }
  ORV_UTF16 addr[64];
  if (NiAddrToStr(&a, addr, 64, 0) != 0) strcpyU16(addr, NI_TXT_UNKNOWN);
  unsigned p = port ? ntohs(*port) : 0;
  snprintfU16Prnt(out, static_cast<size_t>(len), u"%s:%u", addr, p);
  return true;
}

}  // namespace

// What one socket failure becomes: NI's code and text, the trace's extra
// words and peer, and the function, system call and trace flag as reported.
struct SiErrorReport {
  NI_RC result = NIEINVAL;
  ORV_UTF16 message[500];
  ORV_UTF16 extra[128] = {0};
  ORV_UTF16 peer[128] = {0};
  bool havePeer = false;
  const ORV_UTF16* func = nullptr;
  const ORV_UTF16* sysCall = nullptr;
  uint8_t traceFlag = 0;
};

// NI's code and text of siRc for operation op (the table in NiISiError's
// head); a refused connect names the connect functions, and a broken send or
// receive or an invalid shutdown is not traced without its mask bit.
static void siErrorMap(SI_RC siRc, uint16_t op, NITAB_ENTRY* rec, const SI_SOCK* sock, SiErrorReport* r) {
  ORV_UTF16 partner[100];
  auto partnerOf = [&]() -> const ORV_UTF16* {
    if (rec && (rec->mType & 0x0F) != 1) ni::PartnerText(rec, partner, 100);
    else strcpyU16(partner, u"???");
    return partner;
  };
  switch (siRc) {
    case SI_EINVAL:
      if (op == SI_OP_SHUTDOWN && !maskBit(kMaskShutdown)) r->traceFlag = 0;
      [[fallthrough]];
    case SI_EINVAL_SOCK:
      r->result = NIEINVAL;
      strcpyU16(r->message, NI_TXT_CALLER);
      break;
    case SI_EINVAL_FAMI:
      r->result = NIEINTERN;
      strcpyU16(r->message, NI_TXT_INTERN);
      snprintfU16Prnt(r->extra, 128, u"; %d", sock ? static_cast<int>(sock->family) : 0);
      break;
    case SI_EINVAL_OPT:
      r->result = NIEINTERN;
      strcpyU16(r->message, NI_TXT_INTERN);
      break;
    case SI_EADDR_NAVAIL:
    case SI_ECONN_REFUSE:
      if (!isBindOp(op)) {
        r->result = NIECONN_REFUSED;
        snprintfU16Prnt(r->message, 500, u"partner '%s' not reached", partnerOf());
        if (isConnectOp(op)) {
          r->func = u"NiPConnect";
          r->sysCall = u"connect";
        } else if (op == SI_OP_PEEKPENDCONN) {
          r->func = u"NiPConnect2";
          r->sysCall = u"connect";
        }
      } else if (!sock || sock->family != SI_AF_UNIX) {
        r->result = NIEMYHOST_VERIFY;
        snprintfU16Prnt(r->message, 500, u"verify own hostname '%s' failed", r->havePeer ? r->peer : u"???");
      } else {
        r->result = NIESERV_USED;
        snprintfU16Prnt(r->message, 500, u"service '%s' in use", r->havePeer ? r->peer : u"???");
        r->havePeer = false;
      }
      break;
    case SI_EPORT_INUSE:
      r->result = NIESERV_USED;
      snprintfU16Prnt(r->message, 500, u"service '%s' in use", isBindOp(op) && r->havePeer ? r->peer : u"0");
      break;
    case SI_ECONN_BROKEN:
      r->result = NIECONN_BROKEN;
      snprintfU16Prnt(r->message, 500, u"connection to partner '%s' broken", partnerOf());
      if ((isSendOp(op) && !maskBit(kMaskSend)) || (isRecvOp(op) && !maskBit(kMaskRecv)))
        r->traceFlag = 0;
      if (!r->havePeer && rec && (rec->mType & 0x0F) != 1) {
        ni::AddrPortText(&rec->con.addr, rec->con.port, r->peer, 128);
        r->havePeer = true;
      }
      break;
    case SI_ETIMEOUT:
      if (isConnectOp(op)) {
        r->result = NIECONN_REFUSED;
        snprintfU16Prnt(r->message, 500, u"partner '%s' not reached", partnerOf());
      } else {
        r->result = NIETIMEOUT;
        strcpyU16(r->message, NI_TXT_TIMEOUT);
      }
      break;
    case SI_EMFILE:
      r->result = NIEINVAL;
      strcpyU16(r->message, NI_TXT_CALLER);
      snprintfU16Prnt(r->extra, 128, u"; own high %d; max hds %d", ni::G.highestSocket, ni::G.size);
      break;
    default:
      r->result = NIEINTERN;
      strcpyU16(r->message, NI_TXT_INTERN);
      break;
  }
}

// The error line of a reported failure: the function, operation, code and
// errno, and the handle and socket (of a listen handle both sockets) when
// there is a handle.
static void siErrorTrace(SiErrorReport* r, NITAB_ENTRY* rec, const SI_SOCK* sock, int sysErr,
                         const ORV_UTF16* detail, const ORV_UTF16* opName, const ORV_UTF16* rcName,
                         const ORV_UTF16* module, int line) {
  const ORV_UTF16* func = r->func;
  ORV_UTF16* extra = r->extra;
  if (r->havePeer && extra[0] == 0) snprintfU16Prnt(extra, 128, u"; %s", r->peer);
  const ORV_UTF16* sep = detail ? u"; " : u"";
  const ORV_UTF16* det = detail ? detail : u"";
  DpTrcLock();
  DpTrcSetLocation(module, line);
  if (!rec) {
    DpTrcErr(TrcFileDefault, u"%s: %s failed (%s/%d%s%s%s)", func, opName, rcName, sysErr, extra,
             sep, det);
  } else if (sock) {
    DpTrcErr(TrcFileDefault, u"%s: %s failed for hdl %d / sock %d\n    (%s/%d; %s; %s%s%s%s)",
             func, opName, rec->hdl, sock->socketNo, rcName, sysErr, ni::FamCode(sock->family),
             ni::TypeCode(sock->type), extra, sep, det);
  } else {
    // A listen handle: its IP socket names family and type.
    const SI_SOCK& ip = rec->lis.mIPSocket;
    DpTrcErr(TrcFileDefault,
             u"%s: %s failed for hdl %d / sock %d - sock %d\n    (%s/%d; %s; %s%s%s%s)", func,
             opName, rec->hdl, ip.socketNo, rec->lis.mUDSocket.socketNo, rcName, sysErr,
             ni::FamCode(ip.family), ni::TypeCode(ip.type), extra, sep, det);
  }
  DpTrcUnlock();
}

// Turns the failure siRc of socket operation op into NI's code and reports
// it (callers go through NI_SIERR, which adds module and line): the error
// information is set with the code's text, the failing function func, the
// system call and sysErr, and with traceFlag 1 an error line names the
// handle, socket, peer (from addrBytes and port, or the connection's) and
// detail. Refused or unreachable: NIECONN_REFUSED (a bind: NIEMYHOST_VERIFY,
// or NIESERV_USED for a local socket); port in use: NIESERV_USED; broken:
// NIECONN_BROKEN; timed out: NIETIMEOUT (a connect: NIECONN_REFUSED); an
// invalid argument or socket, or too many files: NIEINVAL; anything else
// (an unknown family or option among them) NIEINTERN. A broken
// send or receive and an invalid shutdown are traced only when their bit of
// the trace mask is set.
//
// Steps: the peer and the names; the code and text (siErrorMap); the error
// information; the error line (siErrorTrace).
NI_RC NiISiError(SI_RC siRc, uint16_t op, NITAB_ENTRY* rec, const SI_SOCK* sock, int sysErr,
                 const ORV_UTF16* detail, const void* addrBytes, const uint16_t* port,
                 const ORV_UTF16* func, const ORV_UTF16* module, int line, uint8_t traceFlag) {
  SiErrorReport r;
  r.havePeer = addrBytes && peerText(sock, rec, addrBytes, port, r.peer, 128);
  const ORV_UTF16* rcName = SiErrorName(siRc);
  const ORV_UTF16* opName = SiFuncName(op);
  r.sysCall = SiSysCallName(op);
  if (!rcName) rcName = u"???";
  if (!opName) opName = u"???";
  if (!r.sysCall) r.sysCall = u"???";
  r.func = func;
  r.traceFlag = traceFlag;
  siErrorMap(siRc, op, rec, sock, &r);

  ErrISetSys(NI_COMPONENT, NI_VERSION, module, line, r.traceFlag, r.message, r.result, r.func, r.sysCall,
             sysErr, u"", u"", u"", u"");

  if (r.traceFlag == 1 && TrcLevel >= 1) siErrorTrace(&r, rec, sock, sysErr, detail, opName, rcName, module, line);
  return r.result;
}

int NiITracePeerAddr(NITAB_ENTRY* rec, uint8_t askSocket, uint8_t ownAddress,
                     uint8_t resolveNames, int level, const ORV_UTF16* format, ...) {
  if (TrcLevel < level) return 0;
  ORV_UTF16 addr[SI_ADDR_MAX] = {0};
  SI_SOCK* sock = &rec->con.mSocket;
  if (sock->family != SI_AF_UNIX) {
    if (resolveNames == 1) ni::PartnerText(rec, addr, SI_ADDR_MAX);
    else ni::AddrPortText(&rec->con.addr, rec->con.port, addr, SI_ADDR_MAX);
  } else if (askSocket == 1) {
    uint8_t bytes[SI_ADDR_MAX];
    SI_RC rc = ni::Retry([&] {
      return ownAddress ? SiGetSockName(sock, bytes, sizeof bytes, nullptr)
                        : SiGetPeerName(sock, bytes, sizeof bytes, nullptr);
    });
    if (rc != SI_OK) {
      NI_SIERR(rc, ownAddress ? SI_OP_GETSOCKNAME : SI_OP_GETPEERNAME, rec, sock,
               static_cast<int>(sock->lastError), nullptr, nullptr, nullptr,
               u"NiITracePeerAddr", 1);
      strcpyU16(addr, NI_TXT_UNKNOWN);
    } else {
      int i = 0;
      for (; i + 1 < SI_ADDR_MAX && bytes[i]; ++i) addr[i] = bytes[i];
      addr[i] = 0;
    }
  } else {
    snprintfU16Prnt(addr, SI_ADDR_MAX, u"UDS addr (%d)", static_cast<int>(ntohs(rec->con.port)));
  }
  va_list args;
  va_start(args, format);
  ni::TraceWithAddr(level, addr, format, args);
  va_end(args);
  return 0;
}

void NiITraceByteOrder(void) {
  const uint8_t bytes[4] = {0, 1, 2, 3};
  uint32_t v;
  memcpy(&v, bytes, 4);
  if (v == 0x03020100u)
    DPTRC(TrcFileDefault, 2,
          u"%s: CPU byte order: little endian, reverse network, low val .. high val\n",
          u"NiITraceByteOrder");
  else if (v == 0x00010203u)
    DPTRC(TrcFileDefault, 2, u"%s: CPU byte order: big endian, network, high val..low val\n",
          u"NiITraceByteOrder");
  else
    DPTRC(TrcFileDefault, 2, u"%s: CPU byte order: ?\077\077\077 (%d)\n", u"NiITraceByteOrder",
          static_cast<int>(v));
}
