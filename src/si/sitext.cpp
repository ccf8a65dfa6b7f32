// Names and texts of the socket interface, and the one place where SI's own
// numbers (codes, families, types, option levels and numbers) meet the
// platform's: errno to SI code per operation group, family, type and option
// translation.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "diag/trace.h"
#include "si/siint.h"
#include "text/u16.h"

namespace {

// One row per SI return code, so a code's symbol name and its descriptive text can be looked up
// together.
struct RcRow {
  SI_RC rc;
  const ORV_UTF16* name;
  const ORV_UTF16* text;
};
// Built from the SI_RC_LIST X-macro, so adding a code to that list adds its row here with no other
// change. Each name is the code's identifier, turned into a UTF-16 literal by the # operator.
constexpr RcRow kRcRows[] = {
#define SI_RC_ROW_(name, code, text) {code, u"" #name, u"" text},
    SI_RC_LIST(SI_RC_ROW_)
#undef SI_RC_ROW_
};

// Linear search that returns the first row whose code matches, or null for a code the list does
// not hold. Both SiErrorName and SiRcText rely on that null.
const RcRow* rcRow(SI_RC rc) {
  for (const RcRow& r : kRcRows)
    if (r.rc == rc) return &r;
  return nullptr;
}

// The public function name of an operation and the platform calls it stands on, both used only for
// display.
struct OpRow {
  const ORV_UTF16* name;
  const ORV_UTF16* syscall;
};
// Indexed by the SI operation number, so the rows must stay in the order of those numbers. Row 0
// is the "(none)" operation.
constexpr OpRow kOps[SI_OP_COUNT] = {
    {u"(none)", u"(none)"},
    {u"SiInit", u"TcpipInit"},
    {u"SiExit", u"WSACleanup"},
    {u"SiSocket", u"WSASocket, socket"},
    {u"SiSocketIPv4", u"WSASocket, socket"},
    {u"SiSocketIPv6", u"WSASocket, socket"},
    {u"SiSocketUDS", u"WSASocket, socket"},
    {u"SiClose", u"closesocket"},
    {u"SiBind", u"bind"},
    {u"SiBind2", u"bind"},
    {u"SiListen", u"listen"},
    {u"SiAccept", u"accept"},
    {u"SiAccept2", u"accept"},
    {u"SiConnect", u"connect"},
    {u"SiConnect2", u"connect"},
    {u"SiSend", u"send"},
    {u"SiSendV", u"WSASend"},
    {u"SiSendTo", u"sendto"},
    {u"SiSendTo2", u"sendto"},
    {u"SiSendMsg", u"send, WSASend, sendto"},
    {u"SiSendMsg2", u"send, WSASend, sendto"},
    {u"SiRecv", u"recv"},
    {u"SiRecvV", u"WSARecv"},
    {u"SiRecvFrom", u"recvfrom"},
    {u"SiRecvFrom2", u"recvfrom"},
    {u"SiRecvMsg", u"recv, WSARecv, recvfrom"},
    {u"SiRecvMsg2", u"recv, WSARecv, recvfrom"},
    {u"SiGetPendDataLen", u"ioctlsocket"},
    {u"SiShutdown", u"shutdown"},
    {u"SiGetSockName", u"getsockname"},
    {u"SiGetSockName2", u"getsockname"},
    {u"SiGetPeerName", u"getpeername"},
    {u"SiGetPeerName2", u"getpeername"},
    {u"SiGetSockOpt", u"getsockopt"},
    {u"SiGetSockOpt2", u"getsockopt"},
    {u"SiSetSockOpt", u"setsockopt"},
    {u"SiSetSockOpt2", u"setsockopt"},
    {u"SiGetBlockMode", u"(none)"},
    {u"SiSetBlockMode", u"ioctlsocket"},
    {u"SiGetCloseExec", u"GetHandleInformation"},
    {u"SiSetCloseExec", u"SetHandleInformation"},
    {u"SiSelect", u"select"},
    {u"SiPoll", u"(none)"},
    {u"SiPeek", u"select"},
    {u"SiPeekPendConn", u"select, getsockopt"},
    {u"SiSendSocket", u"WSADuplicateSocket, send"},
    {u"SiRecvSocket", u"recv, WSASocket, SetHandleInformation"},
};

// errno -> SI code of one operation group. EBADF stands beside ENOTSOCK: the
// platform reports a closed descriptor with it; EPIPE beside ESHUTDOWN: a
// send after the peer's reset or our shutdown; EINPROGRESS is the platform's
// would-block of a non-blocking connect.
struct ErrRow {
  int err;
  SI_RC rc;
};
// The socket-creation group. The table shows that EMFILE and ENFILE both become SI_EMFILE, and
// that ENOBUFS and ENOMEM both become SI_EMEMORY.
constexpr ErrRow kSocketMap[] = {{EMFILE, SI_EMFILE}, {ENFILE, SI_EMFILE},
                                 {EPROTOTYPE, SI_EINVAL}, {EPROTONOSUPPORT, SI_EINVAL},
                                 {ESOCKTNOSUPPORT, SI_EINVAL}, {EAFNOSUPPORT, SI_EINVAL},
                                 {EINVAL, SI_EINVAL}, {ENOBUFS, SI_EMEMORY}, {ENOMEM, SI_EMEMORY}};
// For bind, EACCES is reported as a port in use, the same as EADDRINUSE.
constexpr ErrRow kBindMap[] = {{EACCES, SI_EPORT_INUSE}, {EADDRINUSE, SI_EPORT_INUSE},
                               {EINVAL, SI_EINVAL}, {ENOTSOCK, SI_EINVAL_SOCK},
                               {EBADF, SI_EINVAL_SOCK}, {EADDRNOTAVAIL, SI_EADDR_NAVAIL}};
constexpr ErrRow kPlainMap[] = {{ENOTSOCK, SI_EINVAL_SOCK}, {EBADF, SI_EINVAL_SOCK}};
constexpr ErrRow kAcceptMap[] = {{EINVAL, SI_EINVAL}, {EMFILE, SI_EMFILE}, {ENFILE, SI_EMFILE},
                                 {EAGAIN, SI_ETIMEOUT}, {ENOTSOCK, SI_EINVAL_SOCK},
                                 {EBADF, SI_EINVAL_SOCK}, {ENOBUFS, SI_EMEMORY},
                                 {ENOMEM, SI_EMEMORY}, {ECONNABORTED, SI_ECONN_BROKEN}};
constexpr ErrRow kSendMap[] = {{EAGAIN, SI_ETIMEOUT}, {ENOTSOCK, SI_EINVAL_SOCK},
                               {EBADF, SI_EINVAL_SOCK}, {EMSGSIZE, SI_EMEMORY},
                               {ENOBUFS, SI_EMEMORY}, {ECONNABORTED, SI_ECONN_BROKEN},
                               {ECONNRESET, SI_ECONN_BROKEN}, {ESHUTDOWN, SI_ECONN_BROKEN},
                               {EPIPE, SI_ECONN_BROKEN}, {ENOTCONN, SI_EINVAL}};
constexpr ErrRow kSendToMap[] = {{EAGAIN, SI_ETIMEOUT}, {ENOTSOCK, SI_EINVAL_SOCK},
                                 {EBADF, SI_EINVAL_SOCK}, {EMSGSIZE, SI_EMEMORY},
                                 {ENOBUFS, SI_EMEMORY}, {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                                 {ENETUNREACH, SI_EADDR_NAVAIL}, {EHOSTUNREACH, SI_EADDR_NAVAIL},
                                 {ENOTCONN, SI_EINVAL}};
constexpr ErrRow kRecvMap[] = {{EAGAIN, SI_ETIMEOUT}, {ENOTSOCK, SI_EINVAL_SOCK},
                               {EBADF, SI_EINVAL_SOCK}, {ECONNABORTED, SI_ECONN_BROKEN},
                               {ECONNRESET, SI_ECONN_BROKEN}, {ESHUTDOWN, SI_ECONN_BROKEN},
                               {ENOTCONN, SI_EINVAL}};
constexpr ErrRow kRecvFromMap[] = {{EAGAIN, SI_ETIMEOUT}, {ENOTSOCK, SI_EINVAL_SOCK},
                                   {EBADF, SI_EINVAL_SOCK}, {ENOTCONN, SI_EINVAL}};
constexpr ErrRow kPeerMap[] = {{ENOTSOCK, SI_EINVAL_SOCK}, {EBADF, SI_EINVAL_SOCK},
                               {ENOTCONN, SI_EINVAL}};
constexpr ErrRow kGetOptMap[] = {{ENOTSOCK, SI_EINVAL_SOCK}, {EBADF, SI_EINVAL_SOCK},
                                 {ENOPROTOOPT, SI_EINVAL}};
constexpr ErrRow kSetOptMap[] = {{EINVAL, SI_EINVAL}, {ENOPROTOOPT, SI_EINVAL},
                                 {ENOTSOCK, SI_EINVAL_SOCK}, {EBADF, SI_EINVAL_SOCK},
                                 {EADDRNOTAVAIL, SI_EADDR_NAVAIL}, {ENETDOWN, SI_EADDR_NAVAIL}};
// For connect, EAGAIN, EINPROGRESS and EALREADY all give SI_ECONN_INPROG, so a non-blocking
// connect is reported as under way rather than failed. ENOENT, which a Unix-domain connect can
// give, counts as refused.
constexpr ErrRow kConnectMap[] = {{EINVAL, SI_EINVAL}, {EISCONN, SI_EINVAL},
                                  {EAGAIN, SI_ECONN_INPROG}, {EINPROGRESS, SI_ECONN_INPROG},
                                  {EALREADY, SI_ECONN_INPROG}, {ENOTSOCK, SI_EINVAL_SOCK},
                                  {EBADF, SI_EINVAL_SOCK}, {EADDRINUSE, SI_EPORT_INUSE},
                                  {EADDRNOTAVAIL, SI_EADDR_NAVAIL}, {ENETUNREACH, SI_EADDR_NAVAIL},
                                  {ETIMEDOUT, SI_ETIMEOUT}, {ECONNREFUSED, SI_ECONN_REFUSE},
                                  {ENOENT, SI_ECONN_REFUSE}};
constexpr ErrRow kSelectMap[] = {{EINVAL, SI_EINVAL}, {ENOTSOCK, SI_EINVAL_SOCK},
                                 {EBADF, SI_EINVAL_SOCK}};
constexpr ErrRow kCloExecMap[] = {{EBADF, SI_EINVAL_SOCK}};

// A group's table with its length. The eintr flag decides whether EINTR is answered before the
// table is searched.
struct GroupRow {
  const ErrRow* rows;
  size_t n;
  bool eintr;  // EINTR gives SI_EINTR
};
// Takes the length from the array type itself, so a row added to a table is counted with no edit
// here.
template <size_t N>
constexpr GroupRow group(const ErrRow (&rows)[N], bool eintr = true) {
  return {rows, N, eintr};
}
// MapErrno indexes this array by the group number, so each group's position must equal its
// MapGroup value. The static_assert below checks only the count, not the order. Only the
// close-on-exec group turns off the EINTR rule.
constexpr GroupRow kGroups[] = {
    group(kSocketMap), group(kBindMap),   group(kPlainMap),   group(kAcceptMap),
    group(kSendMap),   group(kSendToMap), group(kRecvMap),    group(kRecvFromMap),
    group(kPeerMap),   group(kGetOptMap), group(kSetOptMap),  group(kConnectMap),
    group(kSelectMap), group(kCloExecMap, false),
};
static_assert(sizeof kGroups / sizeof kGroups[0] == si::MAP_CLOEXEC + 1, "one row per group");

// Maps each supported (SI level, SI option) pair to the platform's level and option, with the kind
// of value the option carries. FindOpt answers only from these rows.
constexpr si::OptRow kOpts[] = {
    {SI_IPPROTO_IP, 9, IPPROTO_IP, IP_MULTICAST_IF, si::OPT_U32},
    {SI_IPPROTO_IP, 10, IPPROTO_IP, IP_MULTICAST_TTL, si::OPT_U32},
    {SI_IPPROTO_IP, 11, IPPROTO_IP, IP_MULTICAST_LOOP, si::OPT_BOOL},
    {SI_IPPROTO_IP, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, si::OPT_MREQ4},
    {SI_IPPROTO_IP, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, si::OPT_MREQ4},
    {SI_IPPROTO_TCP, SI_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, si::OPT_BOOL},
    {SI_IPPROTO_IPV6, 9, IPPROTO_IPV6, IPV6_MULTICAST_IF, si::OPT_U32},
    {SI_IPPROTO_IPV6, 10, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, si::OPT_U32},
    {SI_IPPROTO_IPV6, 11, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, si::OPT_BOOL},
    {SI_IPPROTO_IPV6, 12, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, si::OPT_MREQ6},
    {SI_IPPROTO_IPV6, 13, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, si::OPT_MREQ6},
    {SI_SOL_SOCKET, SI_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, si::OPT_BOOL},
    {SI_SOL_SOCKET, SI_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, si::OPT_BOOL},
    {SI_SOL_SOCKET, SI_SO_LINGER, SOL_SOCKET, SO_LINGER, si::OPT_LINGER},
    {SI_SOL_SOCKET, SI_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, si::OPT_U32},
    {SI_SOL_SOCKET, SI_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, si::OPT_U32},
    {SI_SOL_SOCKET, SI_SO_SNDLOWAT, SOL_SOCKET, SO_SNDLOWAT, si::OPT_U32},
    {SI_SOL_SOCKET, SI_SO_RCVLOWAT, SOL_SOCKET, SO_RCVLOWAT, si::OPT_U32},
    {SI_SOL_SOCKET, SI_SO_ERROR, SOL_SOCKET, SO_ERROR, si::OPT_U32_GETONLY},
};
// Numbers the unchecked calls translate beside the table's.
constexpr si::OptRow kOptsUnchecked[] = {
    {SI_IPPROTO_IPV6, SI_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY, si::OPT_U32},
};

}  // namespace

namespace si {

// Example: MapErrno(the connect group, EINPROGRESS) reaches the row {EINPROGRESS,
// SI_ECONN_INPROG}. EINTR in the close-on-exec group skips the early return and, since that table
// has no EINTR row, ends as SI_ESYSCALL.
SI_RC MapErrno(MapGroup g, int err) {
  const GroupRow& row = kGroups[g];
  if (err == EINTR && row.eintr) return SI_EINTR;
  for (size_t i = 0; i < row.n; ++i)
    if (row.rows[i].err == err) return row.rows[i].rc;
  // Any errno the group does not list falls back to the generic system-call failure.
  return SI_ESYSCALL;
}

// SI family to platform family. An unknown family gives -1, which the caller has to check before
// using the value.
int PlatformFamily(uint32_t f) {
  switch (f) {
    case SI_AF_INET: return AF_INET;
    case SI_AF_INET6: return AF_INET6;
    case SI_AF_UNIX: return AF_UNIX;
    default: return -1;
  }
}

int PlatformType(uint32_t t) {
  switch (t) {
    case SI_SOCK_STREAM: return SOCK_STREAM;
    case SI_SOCK_DGRAM: return SOCK_DGRAM;
    case SI_SOCK_RAW: return SOCK_RAW;
    default: return -1;
  }
}

// The reverse direction returns 0 for an unknown family rather than -1, so 0 must not be a valid
// SI family.
uint32_t SiFamilyOf(int f) {
  switch (f) {
    case AF_INET: return SI_AF_INET;
    case AF_INET6: return SI_AF_INET6;
    case AF_UNIX: return SI_AF_UNIX;
    default: return 0;
  }
}

uint32_t SiTypeOf(int t) {
  switch (t) {
    case SOCK_STREAM: return SI_SOCK_STREAM;
    case SOCK_DGRAM: return SI_SOCK_DGRAM;
    case SOCK_RAW: return SI_SOCK_RAW;
    default: return 0;
  }
}

// First matching row, or null. The unchecked rows are not consulted here.
const OptRow* FindOpt(int siLevel, int siOption) {
  for (const OptRow& r : kOpts)
    if (r.siLevel == siLevel && r.siOption == siOption) return &r;
  return nullptr;
}

// Always fills both outputs. A known pair gives its platform numbers. For example,
// (SI_IPPROTO_IPV6, SI_IPV6_V6ONLY) is found in the unchecked table and gives IPV6_V6ONLY.
void PlatformOpt(int siLevel, int siOption, int* level, int* option) {
  const OptRow* r = FindOpt(siLevel, siOption);
  if (!r)
    for (const OptRow& u : kOptsUnchecked)
      if (u.siLevel == siLevel && u.siOption == siOption) r = &u;
  // A pair with no row passes through unchanged, except that the SI socket level becomes
  // SOL_SOCKET, so the system call itself decides whether the option exists.
  if (r) {
    *level = r->level;
    *option = r->option;
    return;
  }
  *level = siLevel == SI_SOL_SOCKET ? SOL_SOCKET : siLevel;
  *option = siOption;
}

}  // namespace si

// Thin wrappers over the byte-order functions. On a little-endian host, SiHtons(0x1234) gives
// 0x3412.
uint16_t SiHtons(uint16_t v) { return htons(v); }
uint16_t SiNtohs(uint16_t v) { return ntohs(v); }

// Null for a code with no row, so a caller must check the result before printing it.
const ORV_UTF16* SiErrorName(SI_RC rc) {
  const RcRow* r = rcRow(rc);
  return r ? r->name : nullptr;
}

const ORV_UTF16* SiRcText(SI_RC rc) {
  const RcRow* r = rcRow(rc);
  return r ? r->text : nullptr;
}

// A size of 0 or a null buffer returns buf untouched, with nothing written. The four SI_ERR_*
// codes get fixed texts. Any other value is taken as an errno number.
ORV_UTF16* SiErrorText(uint32_t err, ORV_UTF16* buf, uint32_t size) {
  if (!buf || size == 0) return buf;
  const ORV_UTF16* fixed = nullptr;
  switch (err) {
    case SI_ERR_FAMILY: fixed = u"protocol family not supported"; break;
    case SI_ERR_OPTION: fixed = u"protocol level or option not supported"; break;
    case SI_ERR_INTERN:
      fixed = u"unexpected value retured from system call, which cause invalid internal status";
      break;
    case SI_ERR_NOTIMPL: fixed = u"platform does not support a implementation"; break;
  }
  if (fixed) {
    snprintfU16Prnt(buf, size, u"%s", fixed);
    return buf;
  }
  // strerror_r is used in the GNU form that returns a char pointer. That pointer may lead to tmp
  // or to a static string, which is why the result is read through text and not through tmp.
  char tmp[256];
  const char* text = strerror_r(static_cast<int>(err), tmp, sizeof tmp);
  size_t i = 0;
  // Widens each byte to one UTF-16 unit, copying at most size-1 of them and always adding a
  // terminator. For example, size 4 and "Bad file" give "Bad".
  for (; text[i] && i + 1 < size; ++i) buf[i] = static_cast<unsigned char>(text[i]);
  buf[i] = 0;
  return buf;
}

// A null socket, or a family outside the three known ones, gives null.
const ORV_UTF16* SiFamilyName(const SI_SOCK* s) {
  if (!s) return nullptr;
  switch (s->family) {
    case SI_AF_UNIX: return u"AF_UNIX";
    case SI_AF_INET: return u"AF_INET";
    case SI_AF_INET6: return u"AF_INET6";
    default: return nullptr;
  }
}

const ORV_UTF16* SiSockTypeName(const SI_SOCK* s) {
  if (!s) return nullptr;
  switch (s->type) {
    case SI_SOCK_STREAM: return u"SOCK_STREAM";
    case SI_SOCK_DGRAM: return u"SOCK_DGRAM";
    case SI_SOCK_RAW: return u"SOCK_RAW";
    default: return nullptr;
  }
}

// An operation number at or past SI_OP_COUNT gives null instead of reading past the table.
const ORV_UTF16* SiFuncName(uint16_t op) { return op < SI_OP_COUNT ? kOps[op].name : nullptr; }
const ORV_UTF16* SiSysCallName(uint16_t op) {
  return op < SI_OP_COUNT ? kOps[op].syscall : nullptr;
}

// Writes the socket's last error with its text to the default trace file, but only at trace level
// 1 or above and for a non-null socket. It returns 0 in every case.
int SiTraceError(const SI_SOCK* s) {
  if (TrcLevel >= 1 && s) {
    ORV_UTF16 text[256];
    SiErrorText(s->lastError, text, 256);
    DPTRC_SYSERR(TrcFileDefault, u"Error: sock %d; error %d (%s)\n", s->socketNo,
                 static_cast<int>(s->lastError), text);
  }
  return 0;
}

// Writes a fixed block of component and build details to a FILE passed as void*. A null stream
// writes nothing, and the function always returns 0.
int SiDumpInfo(void* stream) {
  FILE* f = static_cast<FILE*>(stream);
  if (!f) return 0;
  fprintfU16(f, u"Component name    : SI (socket interface)\n");
  fprintfU16(f, u"Version           : %d\n", 2);
  fprintfU16(f, u"Last modification : Sep 20 2004\n");
  fprintfU16(f, u"\n");
  fprintfU16(f, u"Platform          : PC with Windows NT\n");
  fprintfU16(f, u"                    %d bit\n", 64);
  fprintfU16(f, u"                    little endian\n");
  fprintfU16(f, u"\n");
  fprintfU16(f, u"IPv6              : %s\n", u"supported");
  fprintfU16(f, u"\n");
  fprintfU16(f, u"FD_SETSIZE        : %d\n", SI_FD_SETSIZE);
  fprintfU16(f, u"sizeof(fd_set)    : %d\n", static_cast<int>(sizeof(SI_FDSET)));
  fprintfU16(f, u"\n");
  return 0;
}

// The same dump, sent to the stream behind the default trace file.
int SiTraceInfo(void) {
  return SiDumpInfo(CTrcHandleFile(TrcFileDefault));
}
