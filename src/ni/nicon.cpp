// NI stream connections: the socket of a handle (creation and defaults),
// binding to a port or to a free port of a range, listening, connecting with
// or without waiting, finishing a pending connect, accepting, block mode,
// status, shutdown, local and peer addresses, and the check that the own host
// name leads back to this host. Every SI call is repeated while it answers
// SI_EINTR, except connect.
//
// Divisions: address conversion; socket set-up; bind; listen; connect and
// pending connects; accept; names; own-host check; block mode, status and
// shutdown.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "ni/niint.h"
#include "os/osseam.h"
#include "text/u16.h"

using ni::G;

namespace ni {

// Stores the timeout for Check, but takes the start time only when the pollTrace parameter is
// non-zero and the timeout is not negative, because Check ignores startMs in every other case.
void WaitWatch::Start(int32_t timeoutMs) {
  timeout = timeoutMs;
  if (NiIParams()->pollTrace == 0 || timeoutMs < 0) return;
  startMs = OsMonotonicMs();
}

void WaitWatch::Check() const {
  uint32_t value = NiIParams()->pollTrace;
  if (value == 0 || timeout < 0) return;
  // Elapsed time is counted in whole seconds.
  int64_t secs = (OsMonotonicMs() - startMs) / 1000;
  // The limit is the timeout rounded to seconds plus pollTrace extra seconds. For example, timeout
  // 2000 ms and pollTrace 3 give (2000+500)/1000+3 = 5, so a wait of 6 s or more is traced.
  if (secs > (timeout + 500) / 1000 + static_cast<int64_t>(value))
    DPTRC_WARN(TrcFileDefault, u"passed over poll/select timeout (%ds>=%dms+%ds)\n",
               static_cast<int>(secs), timeout, static_cast<int>(value));
}

// Gives the connection socket of rec its settings through NiIInitSocket. On failure the handle is
// already closed here, so a caller must not touch rec after a non-zero result.
NI_RC InitConSocket(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  NI_RC rc = NiIInitSocket(rec, &rec->con.mSocket);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIInitSocket failed (rc=%d)\n", who, rc);
    NiICloseHandle(rec, 0, 0);
  }
  return rc;
}

// Makes a new handle whose connection socket has the family chosen by G.ipv6 and the given type.
// *out is written only on success; a socket failure has already closed the handle inside
// InitConSocket.
NI_RC CreateIpHandle(NITAB_ENTRY** out, uint32_t type, const ORV_UTF16* who) {
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiICreateHandle(&rec, 0);
  if (rc != 0) return rc;
  rec->con.mSocket.family = G.ipv6 ? SI_AF_INET6 : SI_AF_INET;
  rec->con.mSocket.type = type;
  if ((rc = InitConSocket(rec, who)) != 0) return rc;
  *out = rec;
  return 0;
}

}  // namespace ni

// --- address conversion ----------------------------------------------------------------

static NI_RC invalidFamily(NITAB_ENTRY* rec, const SI_SOCK* sock, const ORV_UTF16* who) {
  // rec may be null, in which case the trace shows handle -1. The caller gets NIEINVAL with error
  // information set.
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid family %d", who, static_cast<int>(sock->family));
  DPTRC_ERR(TrcFileDefault, u"%s: invalid family %d for hdl %d / sock %d\n", who,
            static_cast<int>(sock->family), rec ? rec->hdl : -1, sock->socketNo);
  return NIEINVAL;
}

// Turns a node address into the raw socket-address bytes the SI layer expects for sock's family
// and reports their length in *outLen. port, in network order, matters only for the local (UNIX)
// family, where it picks the socket path. out must hold SI_ADDR_MAX bytes.
NI_RC NiIMakeSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const NI_NODEADDR* addr, uint16_t port,
                      uint8_t* out, uint32_t* outLen) {
  static const ORV_UTF16 kWho[] = u"NiIMakeSockAddr";
  // Traces the byte order once per process, on the first call.
  static bool byteOrderTraced = false;
  if (!byteOrderTraced) {
    byteOrderTraced = true;
    NiITraceByteOrder();
  }
  switch (sock->family) {
    case SI_AF_INET:
      // An AF_INET socket can only take an IPv4-mapped address; a real IPv6 address is refused
      // with NIEINVAL.
      if (!NiIsMapped(addr)) {
        ORV_UTF16 text[64];
        NiAddrToStr(addr, text, 64, 0);
        NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: socket does not support IPv6", kWho);
        DPTRC_ERR(
            TrcFileDefault,
            u"%s: IPv6 address '%s' not supported by hdl %d with AF_INET sock %d (probably IPv6 not enabled (%d))\n",
            kWho, text, rec ? rec->hdl : -1, sock->socketNo, static_cast<int>(G.ipv6));
        return NIEINVAL;
      }
      memcpy(out, addr->addr + 12, 4);
      *outLen = 4;
      return 0;
    case SI_AF_INET6:
      // The mapped any-address is only traced as a likely mistake; it is still copied and handed
      // on as a 16-byte IPv6 address.
      if (memcmp(addr, &ni::kMappedAny, 16) == 0)
        DPTRC_WARN(
            TrcFileDefault,
            u"%s: probably requested address 0.0.0.0 can't be assign to IPv6 socket (hdl %d / sock %d; USES_IPv6=%d)\n",
            kWho, rec ? rec->hdl : -1, sock->socketNo, static_cast<int>(G.ipv6));
      memcpy(out, addr->addr, 16);
      *outLen = 16;
      return 0;
    case SI_AF_UNIX: {
      ORV_UTF16 path[SI_ADDR_MAX];
      // The path format comes from the NI parameters, so it is read and formatted while
      // G.paramSection is held.
      ThrCritEnter(&G.paramSection);
      // port arrives in network order; ntohs gives the plain number written into the path, e.g.
      // htons(3200) becomes 3200.
      snprintfU16Prnt(path, SI_ADDR_MAX, NiIUdsPath(), static_cast<int>(ntohs(port)));
      ThrCritLeave(&G.paramSection);
      // Zero-filling first leaves the path NUL-terminated and padded. The loop narrows each UTF-16
      // unit to its low byte and copies at most SI_ADDR_MAX-1 of them.
      memset(out, 0, SI_ADDR_MAX);
      for (int i = 0; i + 1 < SI_ADDR_MAX && path[i]; ++i) out[i] = static_cast<uint8_t>(path[i]);
      *outLen = SI_ADDR_MAX;
      return 0;
    }
    default:
      return invalidFamily(rec, sock, kWho);
  }
}

// Reverses NiIMakeSockAddr: raw bytes from the SI layer become a node address, port and, for local
// sockets, a path; each output may be null. Local sockets yield G.loopAddr and port 0. With
// resolveLocal 1 an empty path is first asked of the socket itself, as its own name when ownName
// is set and as the peer's otherwise.
NI_RC NiISolveSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const uint8_t* bytes, uint16_t port,
                       uint8_t resolveLocal, uint8_t ownName, NI_NODEADDR* outAddr,
                       uint16_t* outPort, ORV_UTF16* outPath) {
  static const ORV_UTF16 kWho[] = u"NiISolveSockAddr";
  switch (sock->family) {
    case SI_AF_INET:
      if (outAddr) {
        *outAddr = ni::kMappedAny;
        memcpy(outAddr->addr + 12, bytes, 4);
      }
      if (outPort) *outPort = port;
      if (outPath) outPath[0] = 0;
      return 0;
    case SI_AF_INET6:
      if (outAddr) memcpy(outAddr->addr, bytes, 16);
      if (outPort) *outPort = port;
      if (outPath) outPath[0] = 0;
      return 0;
    case SI_AF_UNIX: {
      uint8_t own[SI_ADDR_MAX] = {0};
      const uint8_t* path = bytes;
      // A local peer often has no path, so an empty or null byte string sends the query to the
      // socket. A failing query returns its NI_SIERR code, and no output is written.
      if (resolveLocal == 1 && (!bytes || bytes[0] == 0)) {
        SI_RC rc = ni::Retry([&] {
          return ownName ? SiGetSockName(sock, own, sizeof own, nullptr)
                         : SiGetPeerName(sock, own, sizeof own, nullptr);
        });
        if (rc != SI_OK)
          return NI_SIERR(rc, ownName ? SI_OP_GETSOCKNAME : SI_OP_GETPEERNAME, rec, sock,
                          static_cast<int>(sock->lastError), nullptr, nullptr, nullptr, kWho, 1);
        path = own;
      }
      if (outAddr) *outAddr = G.loopAddr;
      if (outPort) *outPort = 0;
      if (outPath) {
        int i = 0;
        // Widens the bytes until NUL, at most SI_ADDR_MAX-1 of them. A null path gives an empty
        // string.
        for (; path && i + 1 < SI_ADDR_MAX && path[i]; ++i) outPath[i] = path[i];
        outPath[i] = 0;
      }
      return 0;
    }
    default:
      return invalidFamily(rec, sock, kWho);
  }
}

// --- socket set-up ---------------------------------------------------------------------

static void reportOpt(NITAB_ENTRY* rec, SI_SOCK* sock, SI_RC rc, uint16_t op, const ORV_UTF16* name) {
  // A failing option is only reported, under the name NiIInitSocket; the result code is dropped,
  // so setup goes on.
  NI_SIERR(rc, op, rec, sock, static_cast<int>(sock->lastError), name, nullptr, nullptr,
           u"NiIInitSocket", 1);
}

// Sets a boolean option as a one-byte value.
static SI_RC setBool(SI_SOCK* sock, int level, int option, uint8_t value) {
  SI_OPTVAL v = {&value, 1, nullptr, 0};
  return ni::Retry([&] { return SiSetSockOpt(sock, level, option, &v); });
}

// Raises a socket buffer to 32768 bytes when it is smaller.
static void raiseBuffer(NITAB_ENTRY* rec, SI_SOCK* sock, int option, const ORV_UTF16* name) {
  uint32_t size = 0;
  SI_OPTVAL v = {&size, 4, nullptr, 0};
  // If the current size cannot be read, the failure is reported and the buffer is left alone.
  SI_RC rc = ni::Retry([&] { return SiGetSockOpt(sock, SI_SOL_SOCKET, option, &v); });
  if (rc != SI_OK) {
    reportOpt(rec, sock, rc, SI_OP_GETSOCKOPT, name);
    return;
  }
  if (size >= 32768) return;
  size = 32768;
  // The length is set back to 4 so that the set call passes a four-byte size.
  v.length1 = 4;
  rc = ni::Retry([&] { return SiSetSockOpt(sock, SI_SOL_SOCKET, option, &v); });
  if (rc != SI_OK) reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT, name);
}

// Gives the socket of handle rec its settings, making it first when
// sock->socketNo is -1 or -2 (family and type from sock): close-on-exec; for
// IP datagram sockets buffers of at least 32768 bytes; IPV6_V6ONLY off on an
// IPv6 socket made here; for IP stream sockets TCP_NODELAY and SO_REUSEADDR
// on and SO_KEEPALIVE off; SO_REUSEADDR for datagram sockets. An option
// that cannot be set is only traced. 0, NIEINTERN when no socket can be made,
// NIEINVAL for a type other than stream or datagram (the socket is closed).
NI_RC NiIInitSocket(NITAB_ENTRY* rec, SI_SOCK* sock) {
  static const ORV_UTF16 kWho[] = u"NiIInitSocket";
  bool created = false;
  // Both -1 and -2 mean the handle has no socket yet, so one is made from sock's family and type.
  if (sock->socketNo == -1 || sock->socketNo == -2) {
    SI_RC rc = ni::Retry([&] { return SiSocket(sock->family, sock->type, 0, sock); });
    if (rc != SI_OK) {
      ORV_UTF16 text[256];
      SiErrorText(sock->lastError, text, 256);
      DPTRC_ERR(TrcFileDefault, u"%s: SiSocket failed (sirc=%d; %s; %s; errno=%d: %s)\n", kWho, rc,
                ni::FamCode(sock->family), ni::TypeCode(sock->type),
                static_cast<int>(sock->lastError), text);
      NI_SIERR(rc, SI_OP_SOCKET, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr,
               nullptr, kWho, 1);
      // The socket number is marked invalid so later code and the close path skip this socket.
      sock->socketNo = NI_INVALID_SOCK;
      return NIEINTERN;
    }
    created = true;
  }
  // G.highestSocket is only ever raised here, to the largest socket number set up so far.
  if (sock->socketNo > G.highestSocket) G.highestSocket = sock->socketNo;

  // With close-on-exec, a program started through exec does not inherit the socket.
  SI_RC rc = ni::Retry([&] { return SiSetCloseExec(sock, 1); });
  if (rc != SI_OK) reportOpt(rec, sock, rc, SI_OP_SETCLOSEEXEC, nullptr);
  bool ip = sock->family == SI_AF_INET || sock->family == SI_AF_INET6;
  // The system sizes the buffers of stream sockets itself and grows them with
  // the traffic; a size set here would fix them at twice 32768 bytes for good,
  // which made loopback round trips of 64 KB to 1 MB take 2.6 to 31 times the
  // CPU, each of them waiting for delayed acknowledgements (64 KB: 33-41 ms
  // against 27-34 us of real time). Measured with bench_ni
  // --benchmark_filter=BM_SocketBuffers --benchmark_repetitions=5 (medians of
  // the CPU time of the process and of real time a round trip, both ends in
  // one process), seven runs on a shared 8-core host; DIFFERENCES.md has the
  // figures of each size.
  // Datagram sockets get the floor.
  if (ip && sock->type != SI_SOCK_STREAM) {
    raiseBuffer(rec, sock, SI_SO_RCVBUF, u"SO_RCVBUF");
    raiseBuffer(rec, sock, SI_SO_SNDBUF, u"SO_SNDBUF");
  }
  // Only a socket made here takes IPV6_V6ONLY: the option can change only
  // before a bind, and an accepted socket has it from its listener already
  // (the system refuses it there, which wrote three error lines a connection).
  if (created && sock->family == SI_AF_INET6) {
    int off = 0;
    rc = ni::Retry([&] { return SiSetSockOpt2(sock, SI_IPPROTO_IPV6, SI_IPV6_V6ONLY, &off, sizeof off); });
    if (rc != SI_OK) reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT2, u"IPV6_V6ONLY");
  }
  if (ip && sock->type == SI_SOCK_STREAM) {
    rc = setBool(sock, SI_IPPROTO_TCP, SI_TCP_NODELAY, 1);
    // SI_EINVAL from the stream options is not reported. For SO_KEEPALIVE it is traced as a peer
    // that has already shut the connection down.
    if (rc != SI_OK && rc != SI_EINVAL) reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT, u"TCP_NODELAY");
    rc = setBool(sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1);
    if (rc != SI_OK && rc != SI_EINVAL) reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT, u"SO_REUSEADDR");
    rc = setBool(sock, SI_SOL_SOCKET, SI_SO_KEEPALIVE, 0);
    if (rc == SI_EINVAL)
      NiITracePeerAddr(rec, 0, 0, 0, 1,
                       u"*** WARNING => %s: connection from %%s has been already shut down (hdl %d)\n",
                       kWho, rec->hdl);
    else if (rc != SI_OK)
      reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT, u"SO_KEEPALIVE");
  } else if (sock->type == SI_SOCK_DGRAM) {
    rc = setBool(sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1);
    if (rc != SI_OK) reportOpt(rec, sock, rc, SI_OP_SETSOCKOPT, u"SO_REUSEADDR");
  }
  // The type check comes after the options and closes the socket even when it was handed in rather
  // than made here.
  if (sock->type != SI_SOCK_STREAM && sock->type != SI_SOCK_DGRAM) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid socket type (%d)", kWho,
              static_cast<int>(sock->type));
    DPTRC_ERR(TrcFileDefault, u"%s: invalid socket type for %shdl %d / sock %d (%d)\n", kWho,
              created ? u"new " : u"", rec->hdl, sock->socketNo, static_cast<int>(sock->type));
    ni::Retry([&] { return SiClose(sock); });
    sock->socketNo = NI_INVALID_SOCK;
    return NIEINVAL;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec),
        u"%s: set default settings for %shdl %d / sock %d (%s; %s)\n", kWho,
        created ? u"new " : u"", rec->hdl, sock->socketNo, ni::FamCode(sock->family),
        ni::TypeCode(sock->type));
  return 0;
}

// --- bind ----------------------------------------------------------------------------

NI_RC NiIBindSocket(NITAB_ENTRY* rec, SI_SOCK* sock, const NI_NODEADDR* addr, uint16_t* port,
                    uint8_t reportInUse) {
  // Binds sock to addr (null: G.anyAddr) and *port in network order. When *port is 0 on an IP
  // socket, the port the system chose is written back to *port. reportInUse 0 keeps a port-in-use
  // failure quiet, which the free-port search relies on.
  static const ORV_UTF16 kWho[] = u"NiIBindSocket";
  uint8_t bytes[SI_ADDR_MAX];
  uint32_t len = 0;
  NI_RC rc = NiIMakeSockAddr(rec, sock, addr ? addr : &G.anyAddr, *port, bytes, &len);
  if (rc != 0) return rc;
  if (sock->family == SI_AF_UNIX) {
    const char* path = reinterpret_cast<const char*>(bytes);
    // A local socket cannot be bound to a path that still exists, so any old file is removed
    // first. ENOENT only means there was nothing to remove.
    if (unlink(path) != 0 && errno != ENOENT) {
      int err = errno;
      // The byte path is widened for the error text, bounded by the buffer so a missing NUL cannot
      // run past it.
      std::u16string wide(path, path + strnlen(path, sizeof bytes));
      ORV_UTF16 text[200], detail[300];
      snprintfU16Prnt(text, 200, u"service '%s' in use", wide.c_str());
      snprintfU16Prnt(detail, 300, u"%s: could not delete file '%s' for hdl %d", kWho, wide.c_str(),
                      rec->hdl);
      ErrISetSys(NI_COMPONENT, NI_VERSION, NI_MODULE, __LINE__, 1, text, NIESERV_USED, detail,
                 u"unlink", err, u"", u"", u"", u"");
      DPTRC_ERR(TrcFileDefault, u"%s: could not delete file '%s' (hdl %d; errno=%d)\n", kWho,
                wide.c_str(), rec->hdl, err);
      return NIESERV_USED;
    }
  }
  SI_RC si = ni::Retry([&] { return SiBind(sock, bytes, len, port); });
  if (si != SI_OK) {
    // Every bind failure goes through NI_SIERR; only port-in-use with reportInUse 0 gets flag 0.
    uint8_t flag = (si == SI_EPORT_INUSE && reportInUse == 0) ? 0 : 1;
    rc = NI_SIERR(si, SI_OP_BIND, rec, sock, static_cast<int>(sock->lastError), nullptr, bytes,
                  port, kWho, flag);
    // NIEINVAL from the SI error mapping is handed on as NIEINTERN.
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  // Port 0 lets the system pick a port, which is read back so the caller learns it. Local sockets
  // are named by path and are skipped.
  if (*port == 0 && sock->family != SI_AF_UNIX) {
    uint8_t own[16];
    si = ni::Retry([&] { return SiGetSockName(sock, own, sizeof own, port); });
    if (si != SI_OK) {
      NI_SIERR(si, SI_OP_GETSOCKNAME, rec, sock, static_cast<int>(sock->lastError), nullptr,
               nullptr, nullptr, kWho, 1);
      return NIEINTERN;
    }
  }
  return 0;
}

// The free-port search: a port of the range, remembered for the next search.
static NI_RC bindFreePort(NITAB_ENTRY* rec, SI_SOCK* sock, const NI_NODEADDR* addr, uint16_t* port) {
  static const ORV_UTF16 kWho[] = u"NiIBind";
  NI_PARAMS* p = NiIParams();
  // A port of the range must be free, not merely reusable.
  uint8_t off = 0;
  SI_OPTVAL v = {&off, 1, nullptr, 0};
  // SO_REUSEADDR is switched off on the handle through NiISetSockOpt before any port of the range
  // is tried.
  NiISetSockOpt(rec, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, u"FALSE");
  // Without the portRange parameter the range is 10000 to 65000.
  int low = 10000, high = 65000;
  if (p->portRange) {
    low = p->minPort;
    high = p->maxPort;
  }
  int candidate = G.nextFreePort;
  // G.nextFreePort resumes the last search only when contInRange is set and the port lies in the
  // range. Otherwise the search starts at low when counting up (incServNo) and at high when
  // counting down.
  if (!p->contInRange || candidate < low || candidate > high) candidate = p->incServNo ? low : high;
  // One try per port of the range, so each port is tried at most once; a range of 10000 to 10002
  // gives 3 tries.
  for (int tries = high - low + 1; tries > 0; --tries) {
    uint16_t netPort = htons(static_cast<uint16_t>(candidate));
    NI_RC rc = NiIBindSocket(rec, sock, addr, &netPort, 0);
    // The next candidate wraps around: counting up, 65000 is followed by 10000, and counting down,
    // 10000 is followed by 65000. It is worked out before the result is checked, so a success
    // stores the port after the one just taken.
    int next = p->incServNo ? (candidate >= high ? low : candidate + 1)
                            : (candidate <= low ? high : candidate - 1);
    if (rc == 0) {
      *port = netPort;
      G.nextFreePort = static_cast<uint16_t>(next);
      return 0;
    }
    // Any failure other than port-in-use ends the search with that code.
    if (rc != NIESERV_USED) return rc;
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: port %u already used...\n", kWho,
          static_cast<unsigned>(candidate));
    candidate = next;
  }
  NI_ERRSET(NIENOFREEPORT, nullptr, u"%s: no free port for hdl %d within min %d max %d", kWho,
            rec->hdl, low, high);
  DPTRC_ERR(TrcFileDefault, u"%s: no more free ports (hdl %d;[%d,%d])\n", kWho, rec->hdl, low,
            high);
  return NIENOFREEPORT;
}

// Binds the handle's IP socket, the listen socket for a listen handle (low nibble of mType 1) and
// the connection socket otherwise. *port 65535 asks for the free-port search. The local socket of
// a listen handle is bound afterwards, so its path is built from the port the IP bind settled on.
NI_RC NiIBind(NITAB_ENTRY* rec, const NI_NODEADDR* addr, uint16_t* port, uint8_t localBindFatal) {
  static const ORV_UTF16 kWho[] = u"NiIBind";
  bool listen = (rec->mType & 0x0F) == 1;
  SI_SOCK* sock = listen ? &rec->lis.mIPSocket : &rec->con.mSocket;
  // An invalid IP socket is skipped without error.
  if (sock->socketNo != NI_INVALID_SOCK) {
    NI_RC rc = *port == 65535 ? bindFreePort(rec, sock, addr, port)
                              : NiIBindSocket(rec, sock, addr, port, 1);
    if (rc != 0) return rc;
  }
  if (listen && rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
    NI_RC rc = NiIBindSocket(rec, &rec->lis.mUDSocket, addr, port, 1);
    if (rc != 0) {
      // With localBindFatal 1 a failed local bind fails the whole bind. Otherwise the local socket
      // is closed and the handle listens on IP only.
      if (localBindFatal == 1) return rc;
      ni::Retry([&] { return SiClose(&rec->lis.mUDSocket); });
      rec->lis.mUDSocket.socketNo = NI_INVALID_SOCK;
      DPTRC_WARN(TrcFileDefault,
                 u"%s: Could not bind local domain socket, only listening on internet socket\n",
                 kWho);
    }
  }
  // The address text is built only when the trace level would print it.
  if (TrcLevel >= ni::HdlLevel(rec)) {
    ORV_UTF16 where[80];
    NI_NODEADDR a = addr ? *addr : G.anyAddr;
    ni::AddrPortText(&a, *port, where, 80);
    const ORV_UTF16* kind = !listen ? u"" : rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK
                                                ? u" (inc. UDS)" : u" (IP only)";
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d bound to %s%s\n", kWho, rec->hdl, where,
          kind);
  }
  return 0;
}

// --- listen ----------------------------------------------------------------------------

NI_RC NiIListen(const NI_NODEADDR* addr, uint16_t* port, uint8_t protocol, uint8_t buffered,
                NITAB_ENTRY** out) {
  // Makes a listen handle: a family from protocol (IPv4 only, IPv6 only, or G.ipv6 when both or
  // neither bits are set), a stream socket with default settings, a bind, non-blocking mode, then
  // SiListen with the queueLen backlog on each valid socket. Any failure closes the handle and
  // leaves *out unset; a port of 0 comes back as the chosen port.
  static const ORV_UTF16 kWho[] = u"NiIListen";
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiICreateHandle(&rec, 1);
  if (rc != 0) return rc;
  uint32_t family;
  // A protocol with the local-family bit is refused before any socket is made.
  if (protocol & NI_PROTO_FAM_LOCAL) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid protocol %d (%d/%d)", kWho, protocol, addr ? 1 : 0, 0);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid protocol %d (%d/%d)\n", kWho, protocol, addr ? 1 : 0,
              0);
    NiICloseHandle(rec, 0, 0);
    return NIEINVAL;
  }
  bool v4 = protocol & NI_PROTO_FAM_IPv4, v6 = protocol & NI_PROTO_FAM_IPv6;
  if (v4 && !v6) family = SI_AF_INET;
  else if (v6 && !v4) family = SI_AF_INET6;
  else family = G.ipv6 ? SI_AF_INET6 : SI_AF_INET;
  rec->lis.mIPSocket.family = family;
  rec->lis.mIPSocket.type = SI_SOCK_STREAM;
  // Family 0 is stored for the local socket.
  rec->lis.mUDSocket.family = 0;
  rc = NiIInitSocket(rec, &rec->lis.mIPSocket);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIInitSocket failed (rc=%d)\n", kWho, rc);
    NiICloseHandle(rec, 0, 0);
    return rc;
  }
  rc = NiIBind(rec, addr, port, protocol & NI_PROTO_FAM_LOCAL);
  if (rc != 0) {
    NiICloseHandle(rec, 1, 0);
    return rc;
  }
  // A failure to switch to non-blocking mode is only traced; listening goes ahead.
  rc = NiIBlockMode(rec, 0, 0);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiIBlockMode failed (rc=%d)\n", kWho, rc);
  for (SI_SOCK* s : {&rec->lis.mIPSocket, &rec->lis.mUDSocket}) {
    if (s->socketNo == NI_INVALID_SOCK) continue;
    uint32_t backlog = NiIParams()->queueLen;
    SI_RC si = ni::Retry([&] { return SiListen(s, static_cast<int>(backlog)); });
    if (si != SI_OK) {
      NI_SIERR(si, SI_OP_LISTEN, rec, s, static_cast<int>(s->lastError), nullptr, nullptr, nullptr, kWho, 1);
      NiICloseHandle(rec, 1, 0);
      return NIEINTERN;
    }
  }
  // With buffered 1, each accepted handle is passed to NiBufIHdlInit by NiIAccept.
  if (buffered == 1) rec->lis.acceptHook = NiBufIHdlInit;
  NiISetState(rec, NI_LISTEN, kWho);
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: listen for client requests on hdl %d\n", kWho,
        rec->hdl);
  *out = rec;
  return 0;
}

// --- connect ---------------------------------------------------------------------------

NI_RC NiIConnect(const NI_NODEADDR* dest, uint16_t port, int32_t timeout, NITAB_ENTRY** out) {
  // Makes a stream handle in non-blocking mode, binds it locally when a port range or local
  // address is set, and connects it. NIECONN_PENDING still returns the handle, in state
  // NI_CONN_WAIT, for NiICheckPendConnection to finish. Any other failure closes the handle and
  // leaves *out unset.
  static const ORV_UTF16 kWho[] = u"NiIConnect";
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = ni::CreateIpHandle(&rec, SI_SOCK_STREAM, kWho);
  if (rc != 0) return rc;
  rc = NiIBlockMode(rec, 0, 0);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiIBlockMode failed (rc=%d)\n", kWho, rc);

  NI_PARAMS* p = NiIParams();
  bool useLocal = !NiIsAnyAddr(&p->localAddr);
  if (p->portRange || useLocal) {
    // A destination and a local address that differ in being IPv4-mapped are only warned about;
    // the connect still goes ahead.
    if (useLocal && NiIsMapped(dest) != NiIsMapped(&p->localAddr)) {
      ORV_UTF16 d[64], l[64];
      NiAddrToStr(dest, d, 64, 0);
      NiAddrToStr(&p->localAddr, l, 64, 0);
      DPTRC_WARN(TrcFileDefault, u"%s: hdl %d tries to connect to '%s' over interface '%s'\n", kWho,
                 rec->hdl, d, l);
    }
    // 65535 asks NiIBind for the free-port search; 0 lets the system choose a port on the local
    // address.
    uint16_t localPort = p->portRange ? 65535 : 0;
    rc = NiIBind(rec, useLocal ? &p->localAddr : nullptr, &localPort, 0);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIBind failed (rc=%d)\n", kWho, rc);
      NiICloseHandle(rec, 0, 0);
      return rc;
    }
  }
  rc = NiIConnectSocket(rec, dest, port, timeout, 1);
  // The local address is traced only for a connected or pending IP socket, and only when the trace
  // level would print it.
  if ((rc == 0 || rc == NIECONN_PENDING) && TrcLevel >= ni::HdlLevel(rec) &&
      rec->con.mSocket.family != SI_AF_UNIX) {
    NI_NODEADDR own;
    uint16_t ownPort = 0;
    if (NiIGetSockName(rec, &rec->con.mSocket, &own, &ownPort, nullptr, 1) == 0) {
      ORV_UTF16 where[80];
      ni::AddrPortText(&own, ownPort, where, 80);
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d took local address %s\n", kWho,
            rec->hdl, where);
    }
  }
  if (rc == NIECONN_PENDING) {
    NiISetState(rec, NI_CONN_WAIT, kWho);
    *out = rec;
    return NIECONN_PENDING;
  }
  if (rc != 0) {
    NiICloseHandle(rec, 0, 0);
    return rc;
  }
  NiISetState(rec, NI_CONNECTED, kWho);
  *out = rec;
  return 0;
}

// Starts a connect on the handle's connection socket. dest and port are kept in rec->con so
// NiICheckPendConnection can name the peer later. A connect still in progress is waited for up to
// timeout ms; when it is not finished by then, or when timeout is 0, the result is
// NIECONN_PENDING.
NI_RC NiIConnectSocket(NITAB_ENTRY* rec, const NI_NODEADDR* dest, uint16_t port, int32_t timeout,
                       uint8_t traceFlag) {
  static const ORV_UTF16 kWho[] = u"NiIConnectSocket";
  SI_SOCK* sock = &rec->con.mSocket;
  uint8_t bytes[SI_ADDR_MAX];
  uint32_t len = 0;
  NI_RC rc = NiIMakeSockAddr(rec, sock, dest, port, bytes, &len);
  if (rc != 0) return rc;
  rec->con.addr = *dest;
  rec->con.port = port;
  NiITracePeerAddr(rec, 0, 0, 0, 3, u"%s: hdl %d is connecting to %%s (timeout=%d)\n", kWho,
                   rec->hdl, timeout);
  SI_RC si = SI_OK;
  int tries = 0;
  // SiConnect is not wrapped in Retry; an interrupted connect goes on in the background and is
  // handled like one in progress. Only port-in-use is retried, for 20 calls in all, since tries
  // reaches 20 on the twentieth failure.
  do si = SiConnect(sock, bytes, len, &port);
  while (si == SI_EPORT_INUSE && ++tries < 20);
  if (si == SI_EINTR || si == SI_ECONN_INPROG) {
    if (timeout != 0) {
      rc = NiICheckPendConnection(rec, timeout, 0);
      // NIETIMEOUT becomes NIECONN_PENDING so the caller keeps the handle. The state is passed as
      // 0, leaving it to the caller.
      return rc == NIETIMEOUT ? NIECONN_PENDING : rc;
    }
    NiITracePeerAddr(rec, 0, 0, 0, ni::HdlLevel(rec),
                     u"%s: connection of hdl %d to %%s in progress (timeout=0)\n", kWho, rec->hdl);
    return NIECONN_PENDING;
  }
  if (si != SI_OK) {
    if (si == SI_EPORT_INUSE) {
      DPTRC_ERR(TrcFileDefault, u"%s: port still in use after %d tries\n", kWho, tries);
      DPTRC(TrcFileDefault, 1,
            u"please check ORV-note 734095 (WSAEADDRINUSE error during connection setup)\n");
    }
    rc = NI_SIERR(si, SI_OP_CONNECT, rec, sock, static_cast<int>(sock->lastError), nullptr, bytes,
                  &port, kWho, traceFlag);
    // As with bind, NIEINVAL from the error mapping becomes NIEINTERN.
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  NiITracePeerAddr(rec, 0, 0, 0, ni::HdlLevel(rec), u"%s: connection of hdl %d established to %%s\n",
                   kWho, rec->hdl);
  return 0;
}

// Waits up to timeout ms for a pending connect to finish. With setState 1, success sets
// NI_CONNECTED (NI_DG_CONNECTED for datagram sockets), and a timeout puts the state back to
// NI_CONN_WAIT if it differs. Other failures are reported with the peer address rebuilt from
// rec->con when that works.
NI_RC NiICheckPendConnection(NITAB_ENTRY* rec, int32_t timeout, uint8_t setState) {
  static const ORV_UTF16 kWho[] = u"NiICheckPendConnection";
  SI_SOCK* sock = &rec->con.mSocket;
  ni::WaitWatch watch;
  // The watch traces a wait that overran its timeout by more than the pollTrace seconds.
  watch.Start(timeout);
  SI_RC si = SiPeekPendConn(sock, timeout);
  watch.Check();
  if (si == SI_OK) {
    NiITracePeerAddr(rec, 0, 0, 0, ni::HdlLevel(rec), u"%s: connection of hdl %d to %%s established\n",
                     kWho, rec->hdl);
    if (setState == 1)
      NiISetState(rec, sock->type == SI_SOCK_DGRAM ? NI_DG_CONNECTED : NI_CONNECTED, kWho);
    return 0;
  }
  if (si == SI_ETIMEOUT) {
    NiITracePeerAddr(rec, 0, 0, 0, ni::HdlLevel(rec),
                     u"%s: connection of hdl %d to %%s still in progress (%d)\n", kWho, rec->hdl,
                     timeout);
    if (setState == 1 && rec->mType != NI_CONN_WAIT) {
      DPTRC_ERR(TrcFileDefault, u"%s: invalid state of hdl %d (%d)\n", kWho, rec->hdl, rec->mType);
      NiISetState(rec, NI_CONN_WAIT, kWho);
    }
    return NIETIMEOUT;
  }
  uint8_t bytes[SI_ADDR_MAX];
  uint32_t len = 0;
  // If the stored peer address cannot be rebuilt, the error is still reported, just without an
  // address.
  bool haveAddr = NiIMakeSockAddr(rec, sock, &rec->con.addr, rec->con.port, bytes, &len) == 0;
  NI_RC rc = NI_SIERR(si, SI_OP_PEEKPENDCONN, rec, sock, static_cast<int>(sock->lastError), nullptr,
                      haveAddr ? bytes : nullptr, &rec->con.port, kWho, 1);
  return rc == NIEINVAL ? NIEINTERN : rc;
}

// --- accept ----------------------------------------------------------------------------

NI_RC NiIPeekListen(NITAB_ENTRY* rec, int32_t timeout, SI_SOCK** ready) {
  // Waits up to timeout ms for any valid listen socket of rec to become readable, that is, to have
  // a connection waiting. When ready is given, it names the socket, preferring the local one when
  // both are ready. A selected count with neither socket set gives NIETIMEOUT and a null *ready.
  static const ORV_UTF16 kWho[] = u"NiIPeekListen";
  // The mask is a single static set shared by every call and cleared at the start of each one.
  static SI_FDSET mask;
  SiSelMaskZero(&mask);
  SI_SOCK* ip = &rec->lis.mIPSocket;
  SI_SOCK* ud = &rec->lis.mUDSocket;
  int high = 0;
  for (SI_SOCK* s : {ip, ud})
    if (s->socketNo != NI_INVALID_SOCK) {
      SiSelMaskSet(s, &mask, SI_FD_SETSIZE);
      // The select width is the highest socket number plus one; sockets 5 and 9 give 10.
      if (s->socketNo >= high) high = s->socketNo + 1;
    }
  ni::WaitWatch watch;
  watch.Start(timeout);
  int32_t count = 0, sysErr = 0;
  SI_RC si = ni::Retry([&] { return SiSelect(high, &mask, nullptr, nullptr, timeout, &count, &sysErr); });
  watch.Check();
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_SELECT, rec, nullptr, sysErr, nullptr, nullptr, nullptr, kWho, 1);
  if (count == 0) {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
          u"%s: peek for hdl %d / sock %d - sock %d timed out (%dms)\n", kWho, rec->hdl,
          ip->socketNo, ud->socketNo, timeout);
    return NIETIMEOUT;
  }
  if (ready) {
    if (ud->socketNo != NI_INVALID_SOCK && SiSelMaskIsSet(ud, &mask)) *ready = ud;
    else if (ip->socketNo != NI_INVALID_SOCK && SiSelMaskIsSet(ip, &mask)) *ready = ip;
    else {
      DPTRC_ERR(TrcFileDefault, u"%s: invalid status (%d)\n", kWho, count);
      *ready = nullptr;
      return NIETIMEOUT;
    }
  }
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: peek successful for hdl %d / sock %d - sock %d\n",
        kWho, rec->hdl, ip->socketNo, ud->socketNo);
  return 0;
}

// Accepts one connection on listen handle lis into a new handle (*out):
// peeks first (up to timeout ms) when lis listens on both an IP and a local
// socket, and whenever the accept would block or found the connection closed
// already (more than 10 would-blocks give up). The new handle gets its peer
// address and socket settings, non-blocking mode, state NI_ACCEPTED, the
// listener's trace flag and its accept hook (a failing hook closes it). 0,
// NIEINTERN for a handle that does not listen, NIETIMEOUT, or the failing
// step's code (NiIPeekListen, the accept, the new handle, its socket
// settings or the hook).
NI_RC NiIAccept(NITAB_ENTRY* lis, int32_t timeout, NITAB_ENTRY** out) {
  static const ORV_UTF16 kWho[] = u"NiIAccept";
  if (lis->mType != NI_LISTEN) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid type %d", kWho, lis->mType);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid type %d for hdl %d\n", kWho, lis->mType, lis->hdl);
    return NIEINTERN;
  }
  bool both = lis->lis.mIPSocket.socketNo != NI_INVALID_SOCK &&
              lis->lis.mUDSocket.socketNo != NI_INVALID_SOCK;
  // With only one valid socket there is no peek; the accept goes to that socket straight away.
  SI_SOCK* from = lis->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &lis->lis.mIPSocket
                                                                : &lis->lis.mUDSocket;
  SI_SOCK accepted = {NI_INVALID_SOCK, 0, 0, 0};
  uint8_t peer[SI_ADDR_MAX] = {0};
  uint16_t peerPort = 0;
  int wouldBlock = 0;
  bool peekFirst = both;
  for (;;) {
    if (peekFirst) {
      // The peek picks the ready socket only when both exist; otherwise it just waits on the
      // single socket.
      NI_RC rc = NiIPeekListen(lis, timeout, both ? &from : nullptr);
      if (rc == NIETIMEOUT) return NIETIMEOUT;
      if (rc != 0) {
        DPTRC_ERR(TrcFileDefault, u"%s: NiIPeekListen failed (rc=%d)\n", kWho, rc);
        return rc;
      }
    }
    // The peer's address bytes and port come back with the new socket in accepted.
    SI_RC si = ni::Retry([&] { return SiAccept(from, peer, sizeof peer, &peerPort, &accepted); });
    if (si == SI_OK) {
      DPTRC(TrcFileDefault, ni::HdlLevel3(lis), u"%s: hdl %d accepted connection\n", kWho,
            lis->hdl);
      break;
    }
    if (si == SI_ECONN_BROKEN) {
      DPTRC(TrcFileDefault, ni::HdlLevel(lis), u"%s: hdl %d accepted already closed connection\n",
            kWho, lis->hdl);
      // A connection closed before it was accepted is dropped, and the loop peeks again for the
      // next one.
      peekFirst = true;
      continue;
    }
    if (si == SI_ETIMEOUT) {
      // SI_ETIMEOUT counts as a would-block. From the second one on it is traced as an error, and
      // the eleventh gives up with NIETIMEOUT.
      if (++wouldBlock >= 2)
        DPTRC_ERR(
            TrcFileDefault,
            u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n",
            kWho, lis->hdl, SiSysCallName(SI_OP_ACCEPT));
      if (wouldBlock > 10) return NIETIMEOUT;
      peekFirst = true;
      continue;
    }
    return NI_SIERR(si, SI_OP_ACCEPT, lis, from, static_cast<int>(from->lastError), nullptr,
                    nullptr, nullptr, kWho, 1);
  }
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = NiICreateHandle(&rec, 0);
  if (rc != 0) {
    // No handle owns the accepted socket yet, so it is closed here.
    ni::Retry([&] { return SiClose(&accepted); });
    return rc;
  }
  rec->con.mSocket = accepted;
  // resolveLocal 0 keeps the peer bytes as they are; an unnamed local peer is not queried.
  NiISolveSockAddr(rec, &rec->con.mSocket, peer, peerPort, 0, 0, &rec->con.addr, &rec->con.port, nullptr);
  // The socket number is valid, so InitConSocket only applies the settings. On failure it has
  // closed the new handle.
  if ((rc = ni::InitConSocket(rec, kWho)) != 0) return rc;
  rc = NiIBlockMode(rec, 0, 0);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiIBlockMode failed (rc=%d)\n", kWho, rc);
  // The trace flag is copied only when it is 1; otherwise NiIMatchTracePeer may still switch
  // tracing on for this peer.
  if (lis->trace == 1) rec->trace = 1;
  NiISetState(rec, NI_ACCEPTED, kWho);
  if (rec->trace == 0) NiIMatchTracePeer(rec, kWho);
  if (TrcLevel >= ni::HdlLevel(rec)) {
    NiITracePeerAddr(rec, 0, 0, 1, ni::HdlLevel(rec), u"%s: hdl %d accepted hdl %d from %%s\n", kWho,
                     lis->hdl, rec->hdl);
    if (rec->con.mSocket.family != SI_AF_UNIX) {
      NI_NODEADDR own;
      uint16_t ownPort = 0;
      uint8_t bytes[16];
      SI_RC si = ni::Retry([&] { return SiGetSockName(&rec->con.mSocket, bytes, sizeof bytes, &ownPort); });
      if (si != SI_OK) {
        DPTRC_ERR(TrcFileDefault, u"%s: SiGetSockName failed (sirc=%d)\n", kWho, si);
      } else {
        NiISolveSockAddr(rec, &rec->con.mSocket, bytes, ownPort, 0, 1, &own, &ownPort, nullptr);
        ORV_UTF16 where[80];
        ni::AddrPortText(&own, ownPort, where, 80);
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d took local address %s\n", kWho,
              rec->hdl, where);
      }
    }
  }
  // The hook runs last, on a handle already in state NI_ACCEPTED; if it fails, the handle is
  // closed and *out is left unset.
  if (lis->lis.acceptHook) {
    rc = lis->lis.acceptHook(rec);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: initialization of specialized type failed (rc=%d)\n", kWho,
                rc);
      NiICloseHandle(rec, 0, 0);
      return rc;
    }
  }
  *out = rec;
  return 0;
}

// --- names -----------------------------------------------------------------------------

static NI_RC nameOf(NITAB_ENTRY* rec, SI_SOCK* sock, bool own, NI_NODEADDR* addr, uint16_t* port,
                    ORV_UTF16* path, uint8_t traceFlag) {
  // Shared by NiIGetSockName and NiIGetPeerName: asks the socket for its own or its peer's name,
  // then converts it with resolveLocal 1, so an empty local path is queried once more. A
  // conversion failure is handed on as NIEINTERN.
  const ORV_UTF16* who = own ? u"NiIGetSockName" : u"NiIGetPeerName";
  uint8_t bytes[SI_ADDR_MAX] = {0};
  uint16_t p = 0;
  SI_RC si = ni::Retry([&] {
    return own ? SiGetSockName(sock, bytes, sizeof bytes, &p) : SiGetPeerName(sock, bytes, sizeof bytes, &p);
  });
  if (si != SI_OK)
    return NI_SIERR(si, own ? SI_OP_GETSOCKNAME : SI_OP_GETPEERNAME, rec, sock,
                    static_cast<int>(sock->lastError), nullptr, nullptr, nullptr, who, traceFlag);
  NI_RC rc = NiISolveSockAddr(rec, sock, bytes, p, 1, own ? 1 : 0, addr, port, path);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiISolveSockAddr failed (rc=%d)\n", who, rc);
    return NIEINTERN;
  }
  return 0;
}

NI_RC NiIGetSockName(NITAB_ENTRY* rec, SI_SOCK* sock, NI_NODEADDR* addr, uint16_t* port,
                     ORV_UTF16* path, uint8_t traceFlag) {
  return nameOf(rec, sock, true, addr, port, path, traceFlag);
}

NI_RC NiIGetPeerName(NITAB_ENTRY* rec, SI_SOCK* sock, NI_NODEADDR* addr, uint16_t* port,
                     ORV_UTF16* path, uint8_t traceFlag) {
  return nameOf(rec, sock, false, addr, port, path, traceFlag);
}

// --- own-host check ----------------------------------------------------------------------

static bool isLoopback(const NI_NODEADDR* a) {
  if (NiIsMapped(a)) return a->addr[12] == 127;
  static const NI_NODEADDR loop6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return memcmp(a, &loop6, 16) == 0;
}

// Checks that host (null: the local host's name) is this host: resolves it
// and listens on its address; with connectTest also connects there and
// accepts (5 s each), and with connectTest 1 refuses a loopback address. Every
// handle it opened is closed again. 0 with the address in *outAddr (if not
// null); NIEMYHOST_VERIFY (error information set) for a loopback address, a
// connect refused or an accept timed out; else the failing step's code.
NI_RC NiIMyAddrVerify(const ORV_UTF16* host, NI_NODEADDR* outAddr, uint8_t connectTest) {
  static const ORV_UTF16 kWho[] = u"NiIMyAddrVerify";
  ORV_UTF16 name[256];
  if (!host) {
    NI_RC rc = NiIGetLocalName(name, 256);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: getHostName failed (rc=%d)\n", kWho, rc);
      return rc;
    }
    host = name;
  }
  DPTRC(TrcFileDefault, 2, u"--- verify own hostname '%s' -->\n", host);
  NI_NODEADDR addr;
  // The name is resolved with no family preference.
  NI_RC rc = NiIGetNodeAddr(host, NI_PROTO_FAM_UNSPEC, &addr, 0);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: getNodeAddr failed ('%s'; rc=%d)\n", kWho, host, rc);
    return rc;
  }
  auto verifyFailed = [&]() {
    ORV_UTF16 text[300];
    snprintfU16Prnt(text, 300, u"verify own hostname '%s' failed", host);
    NI_ERRSET(NIEMYHOST_VERIFY, text, u"%s: verify own hostname '%s' failed", kWho, host);
    return NIEMYHOST_VERIFY;
  };
  // The loopback test comes before any handle is opened, so nothing needs closing.
  if (connectTest == 1 && isLoopback(&addr)) return verifyFailed();
  ORV_UTF16 text[64];
  NiAddrToStr(&addr, text, 64, 0);
  NITAB_ENTRY* lis = nullptr;
  // Port 0 lets the system choose; NiIListen hands the chosen port back for the connect.
  uint16_t port = 0;
  // Listening on the resolved address itself fails when that address does not belong to this host.
  rc = NiIListen(&addr, &port, NI_PROTO_FAM_UNSPEC, 0, &lis);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIListen failed ('%s'; %s; rc=%d)\n", kWho, host, text, rc);
    return rc;
  }
  if (connectTest != 0) {
    NITAB_ENTRY* con = nullptr;
    rc = NiIConnect(&addr, port, 5000, &con);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIConnect failed ('%s'; %s:%d; %dms; rc=%d)\n", kWho, host,
                text, static_cast<int>(ntohs(port)), 5000, rc);
      NiICloseHandle(lis, 1, 0);
      // Only a pending connect has returned a handle; every other failure has already closed it
      // inside NiIConnect.
      if (rc == NIECONN_PENDING) NiICloseHandle(con, 0, 0);
      // A refused connect is turned into NIEMYHOST_VERIFY; any other failure keeps its own code.
      return rc == NIECONN_REFUSED ? verifyFailed() : rc;
    }
    NITAB_ENTRY* acc = nullptr;
    rc = NiIAccept(lis, 5000, &acc);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIAccept failed ('%s'; %s:%d; %dms; rc=%d)\n", kWho, host,
                text, static_cast<int>(ntohs(port)), 5000, rc);
      NiICloseHandle(lis, 1, 0);
      NiICloseHandle(con, 0, 0);
      return rc == NIETIMEOUT ? verifyFailed() : rc;
    }
    NiICloseHandle(acc, 0, 0);
    NiICloseHandle(con, 0, 0);
  }
  NiICloseHandle(lis, 1, 0);
  DPTRC(TrcFileDefault, 2, u"<-- verify own hostname o.k. ---\n");
  if (outAddr) *outAddr = addr;
  return 0;
}

// --- block mode, status, shutdown ---------------------------------------------------------

NI_RC NiIBlockMode(NITAB_ENTRY* rec, uint8_t blocking, uint8_t onlyIfChanged) {
  // Sets blocking (1) or non-blocking (0) mode on every valid socket of the handle: both sockets
  // of a listen handle, or the connection socket. With onlyIfChanged 1 nothing happens when
  // rec->blockMode already matches. The first failing socket returns its error, and rec->blockMode
  // keeps its old value.
  static const ORV_UTF16 kWho[] = u"NiIBlockMode";
  if (onlyIfChanged == 0 || blocking != rec->blockMode) {
    bool listen = (rec->mType & 0x0F) == 1;
    SI_SOCK* socks[2] = {listen ? &rec->lis.mIPSocket : &rec->con.mSocket,
                         listen ? &rec->lis.mUDSocket : nullptr};
    for (SI_SOCK* s : socks) {
      if (!s || s->socketNo == NI_INVALID_SOCK) continue;
      SI_RC si = ni::Retry([&] { return SiSetBlockMode(s, blocking); });
      if (si != SI_OK)
        return NI_SIERR(si, SI_OP_SETBLOCKMODE, rec, s, static_cast<int>(s->lastError), nullptr,
                        nullptr, nullptr, kWho, 1);
    }
    rec->blockMode = blocking;
    rec->sockWaits = 0;  // the socket's mode is the handle's again
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set blockmode for hdl %d %s\n", kWho, rec->hdl,
          blocking ? u"TRUE" : u"FALSE");
  } else {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: leave blockmode for hdl %d %s\n", kWho,
          rec->hdl, blocking ? u"TRUE" : u"FALSE");
  }
  return 0;
}

NI_RC NiIHdlGetStatus(NITAB_ENTRY* rec) {
  static const ORV_UTF16 kWho[] = u"NiIHdlGetStatus";
  // Bytes already buffered on the handle mean the connection is alive, so the socket is not asked.
  if (rec->inTail > rec->inHead) {  // received earlier, not read yet
    DPTRC(TrcFileDefault, 3, u"%s: hdl %d / sock %d ok, data pending (len=%d)\n", kWho, rec->hdl, rec->con.mSocket.socketNo,
           static_cast<int>(rec->inTail - rec->inHead));
    return 0;
  }
  uint8_t wasBlocking = rec->blockMode;
  // The one-byte peek must not block, so a blocking handle is made non-blocking for the check. If
  // that switch fails, the error information is cleared and NIEINVAL is returned.
  if (wasBlocking && NiIBlockMode(rec, 0, 1) != 0) {
    ErrClear();
    return NIEINVAL;
  }
  SI_SOCK* sock = &rec->con.mSocket;
  uint8_t byte;
  uint32_t n = 0;
  // When rec->sockWaits is non-zero, SI_MSG_DONTWAIT is added so the peek also returns at once.
  int flags = SI_MSG_PEEK | (rec->sockWaits ? SI_MSG_DONTWAIT : 0);
  SI_RC si = ni::Retry([&] { return SiRecv(sock, &byte, 1, flags, &n); });
  NI_RC result;
  // The error text is filled in only when the peek failed.
  ORV_UTF16 text[256] = {0};
  if (si != SI_OK) SiErrorText(sock->lastError, text, 256);
  // The result depends on the peek: data gives 0; success with 0 bytes means the peer closed
  // (NIECONN_BROKEN); SI_ETIMEOUT means alive but idle (NIETIMEOUT); any other error gives
  // NIEINVAL.
  if (si == SI_OK && n > 0) {
    DPTRC(TrcFileDefault, 3, u"%s: hdl %d / sock %d ok, data pending (len=%d)\n", kWho, rec->hdl,
          sock->socketNo, static_cast<int>(n));
    result = 0;
  } else if (si == SI_OK) {
    NiITracePeerAddr(rec, 0, 0, 1, 3,
                     u"%s: hdl %d / sock %d connection has been closed by remote peer %%s\n", kWho,
                     rec->hdl, sock->socketNo);
    result = NIECONN_BROKEN;
  } else if (si == SI_ECONN_BROKEN) {
    NiITracePeerAddr(rec, 0, 0, 1, 3, u"%s: hdl %d / sock %d connection %%s has been closed (%d: %s)\n",
                     kWho, rec->hdl, sock->socketNo, static_cast<int>(sock->lastError), text);
    result = NIECONN_BROKEN;
  } else if (si == SI_ETIMEOUT) {
    DPTRC(TrcFileDefault, 3, u"%s: hdl %d / sock %d ok, no data pending\n", kWho, rec->hdl,
          sock->socketNo);
    result = NIETIMEOUT;
  } else {
    NiITracePeerAddr(rec, 0, 0, 1, 3,
                     u"%s: hdl %d / sock %d connection %%s has pending error (%d: %s)\n", kWho,
                     rec->hdl, sock->socketNo, static_cast<int>(sock->lastError), text);
    result = NIEINVAL;
  }
  // Blocking mode is restored whatever the peek found; a failure here replaces the result with
  // NIEINVAL.
  if (wasBlocking && NiIBlockMode(rec, 1, 1) != 0) {
    ErrClear();
    return NIEINVAL;
  }
  return result;
}

// Shuts down reading (howTo 0), writing (1) or both (2) on the connection socket, as the trace
// letters r and w show. A socket that is no longer connected (SI_EINVAL) is only traced, and 0 is
// returned.
NI_RC NiIShutdownHandle(NITAB_ENTRY* rec, int howTo) {
  static const ORV_UTF16 kWho[] = u"NiIShutdownHandle";
  // A shutdown during a pending connect is traced but still carried out.
  if (rec->mType == NI_CONN_WAIT)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec),
          u"%s: called while waiting for connection for hdl %d\n", kWho, rec->hdl);
  if (howTo < 0 || howTo > 2) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid howTo %d for hdl %d", kWho, howTo, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid howTo %d for hdl %d\n", kWho, howTo, rec->hdl);
    return NIEINVAL;
  }
  SI_SOCK* sock = &rec->con.mSocket;
  SI_RC si = ni::Retry([&] { return SiShutdown(sock, howTo); });
  if (si == SI_EINVAL) {
    DPTRC(TrcFileDefault, 2,
          u"%s: hdl %d not connected anymore (socket %d; howTo=%d; sirc=%d; errno=%d)\n", kWho,
          rec->hdl, sock->socketNo, howTo, si, static_cast<int>(sock->lastError));
  } else if (si != SI_OK) {
    return NI_SIERR(si, SI_OP_SHUTDOWN, rec, sock, static_cast<int>(sock->lastError), nullptr,
                    nullptr, nullptr, kWho, 1);
  }
  // The trace shows r- for howTo 0, -w for 1 and rw for 2.
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: shutdown %c%c of hdl %d\n", kWho,
        (howTo == 0 || howTo == 2) ? u'r' : u'-', (howTo == 1 || howTo == 2) ? u'w' : u'-',
        rec->hdl);
  return 0;
}
