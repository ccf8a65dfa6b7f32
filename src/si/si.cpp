// The socket interface: socket records over the BSD socket calls. Every call
// goes through the OS layer's system-call table; every failure stores errno
// (or a private value) in the record's lastError and answers an SI code.
//
// Divisions: start and stop; address records; sockets, bind, listen,
// accept, connect; data; names and options; select masks, select, peek and
// the outcome of a pending connect; socket passing.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "diag/trace.h"
#include "si/siint.h"
#include "si/siring.h"
#include "os/ntport.h"
#include "os/osseam.h"

namespace {

// --- process-global state ------------------------------------------------------
int gInitialised = 0;
// The SI section: guards the two lists and nothing else; it always excludes.
std::mutex gSection;
// Sockets whose non-blocking connect is under way, and those whose pending
// connect was seen to fail, with the error that failed it (kept until
// SiClose, so every later question gets the same answer).
SI_FDSET gConnecting;
SI_FDSET gBroken;
// Never destroyed, as every global a call may reach: a thread may still be
// in a call while exit() on another runs the static destructors.
std::vector<std::pair<int32_t, uint32_t>>& gBrokenErrors = *new std::vector<std::pair<int32_t, uint32_t>>;
int32_t gHighest = -1;
// The sockets closed through SiClose, the latest kClosedRing of them, and
// how many closes there were: epoll-based select sets learn from it which
// member was closed behind their back (epoll forgets such a socket silently).
constexpr uint64_t kClosedRing = 4096;
int32_t gClosed[kClosedRing];
// Written under gSection; read without it by a select set's every wait.
std::atomic<uint64_t> gCloseSeq{0};

void noteClosed(int32_t no) {
  std::lock_guard<std::mutex> lock(gSection);
  uint64_t seq = gCloseSeq.load(std::memory_order_relaxed);
  gClosed[seq % kClosedRing] = no;
  gCloseSeq.store(seq + 1, std::memory_order_release);
}

const OsSysCalls& sys() { return *OsSys(); }

SI_RC fail(SI_SOCK* s, si::MapGroup g, int err) {
  if (s) s->lastError = static_cast<uint32_t>(err);
  return si::MapErrno(g, err);
}

SI_RC failPrivate(SI_SOCK* s, SI_RC rc, uint32_t err) {
  if (s) s->lastError = err;
  return rc;
}

// The sockets SI made non-blocking (SiSetBlockMode): a call on any other
// socket may block. Changed under the SI section, read without it.
si::FdTable<uint8_t> gNonBlocking;

void noteBlockMode(int32_t fd, bool nonBlocking) {
  std::lock_guard<std::mutex> lock(gSection);
  gNonBlocking.Set(fd, nonBlocking ? 1 : 0);  // refused: taken for blocking, at worst the rings send early
}

void noteSocket(int32_t fd) {
  if (fd > gHighest) gHighest = fd;
  noteBlockMode(fd, false);
}

// --- sends that wait for a select set's ring (siring.h) ----------------------------
// They cost nothing while the process has no ring.

// Before a call on s that may block (a blocking socket, no SI_MSG_DONTWAIT),
// and before every wait with a time-out: the sends this thread's rings hold
// go first, so that no peer waits for an answer while this thread waits.
void beforeBlocking(const SI_SOCK* s, int flags) {
  if (!si::RingsInUse() || (flags & SI_MSG_DONTWAIT)) return;
  if (gNonBlocking.Get(s->socketNo)) return;
  si::RingSubmitAll();
}
void beforeWait(int32_t timeoutMs) {
  if (timeoutMs != 0 && si::RingsInUse()) si::RingSubmitAll();
}
// What the ring of s's set holds for s goes now (a call that must come after
// it; `ending`: a shutdown, before which a rest the socket cannot take is dropped).
void ringFlush(const SI_SOCK* s, bool ending = false) {
  if (si::RingsInUse()) si::RingFlushSocket(s->socketNo, false, ending);
}
// A send the ring of s's set takes (1, *sent the whole length), one that
// goes now (0), or one the socket cannot take now because the rest of an
// earlier send waits for room (-1, errno EAGAIN: nothing sent).
int ringSend(const SI_SOCK* s, const struct iovec* v, uint32_t count, int flags, uint32_t* sent) {
  if (!si::RingsInUse()) return 0;
  uint32_t n = 0;
  bool mayWait = !(flags & SI_MSG_DONTWAIT) && !gNonBlocking.Get(s->socketNo);
  int took = si::RingTakeSend(s, v, count, mayWait, &n);
  if (took > 0) {
    if (sent) *sent = n;
    return 1;
  }
  if (took < 0) {
    errno = EAGAIN;
    return -1;
  }
  beforeBlocking(s, flags);
  return 0;
}

// The end of a data call: the bytes moved into *count (when asked for), or
// the failure of the call's group.
SI_RC moved(SI_SOCK* s, ssize_t n, si::MapGroup g, uint32_t* count) {
  if (n < 0) return fail(s, g, errno);
  if (count) *count = static_cast<uint32_t>(n);
  return SI_OK;
}

// The end of an accept: the new socket takes the listener's family and type.
SI_RC adopt(SI_SOCK* s, int fd, SI_SOCK* n) {
  if (fd < 0) return fail(s, si::MAP_ACCEPT, errno);
  noteSocket(fd);
  n->socketNo = fd;
  n->family = s->family;
  n->type = s->type;
  n->lastError = 0;
  return SI_OK;
}

// poll, repeated while a signal interrupts it, with what is left of the time.
int pollRetry(struct pollfd* fds, nfds_t n, int32_t timeoutMs) {
  int64_t end = timeoutMs >= 0 ? OsMonotonicMs() + timeoutMs : 0;
  for (;;) {
    int rc = sys().poll(fds, n, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeoutMs >= 0) {
      int64_t left = end - OsMonotonicMs();
      timeoutMs = left > 0 ? static_cast<int32_t>(left) : 0;
    }
  }
}

// --- address records -------------------------------------------------------------

struct SockAddr {
  sockaddr_storage ss;
  socklen_t len;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// Builds the platform's address record from SI's form: 4 or 16 address bytes
// (null: the any-address) or a local path; the port in network order.
SI_RC makeAddr(SI_SOCK* s, const void* addr, uint32_t addrLen, const uint16_t* port,
               SockAddr* out) {
  memset(&out->ss, 0, sizeof out->ss);
  uint16_t p = port ? *port : 0;
  switch (s->family) {
    case SI_AF_INET: {
      if (addr && addrLen != 4) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      auto* in = reinterpret_cast<sockaddr_in*>(&out->ss);
      in->sin_family = AF_INET;
      in->sin_port = p;
      if (addr) memcpy(&in->sin_addr, addr, 4);
      out->len = sizeof(sockaddr_in);
      return SI_OK;
    }
    case SI_AF_INET6: {
      if (addr && addrLen != 16) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&out->ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = p;
      if (addr) memcpy(&in6->sin6_addr, addr, 16);
      out->len = sizeof(sockaddr_in6);
      return SI_OK;
    }
    case SI_AF_UNIX: {
      // The local family: the address is the file path (NUL-terminated).
      if (!addr || addrLen == 0 || addrLen > SI_ADDR_MAX)
        return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      auto* un = reinterpret_cast<sockaddr_un*>(&out->ss);
      un->sun_family = AF_UNIX;
      size_t n = strnlen(static_cast<const char*>(addr), std::min<size_t>(addrLen, sizeof un->sun_path - 1));
      memcpy(un->sun_path, addr, n);
      out->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
      return SI_OK;
    }
    default:
      return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  }
}

// Splits a returned address record into SI's form for the record's family.
SI_RC takeAddr(SI_SOCK* s, const SockAddr& a, void* addr, uint32_t addrSize, uint16_t* port) {
  switch (s->family) {
    case SI_AF_INET: {
      if (a.len != sizeof(sockaddr_in)) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
      if (port) *port = in->sin_port;
      if (addr) memcpy(addr, &in->sin_addr, 4);
      return SI_OK;
    }
    case SI_AF_INET6: {
      if (a.len != sizeof(sockaddr_in6)) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
      if (port) *port = in6->sin6_port;
      if (addr) memcpy(addr, &in6->sin6_addr, 16);
      return SI_OK;
    }
    case SI_AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&a.ss);
      if (port) *port = 0;
      if (addr) {
        memset(addr, 0, addrSize);
        size_t room = addrSize ? addrSize - 1 : 0;
        size_t have = a.len > offsetof(sockaddr_un, sun_path) ? a.len - offsetof(sockaddr_un, sun_path) : 0;
        size_t n = strnlen(un->sun_path, std::min(have, sizeof un->sun_path));
        memcpy(addr, un->sun_path, std::min(n, room));
      }
      return SI_OK;
    }
    default:
      return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  }
}

// Checks the caller's buffer for an address of the record's family.
SI_RC checkAddrBuffer(SI_SOCK* s, const void* addr, uint32_t size) {
  switch (s->family) {
    case SI_AF_INET:
      if (addr && size < 4) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      return SI_OK;
    case SI_AF_INET6:
      if (addr && size < 16) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      return SI_OK;
    case SI_AF_UNIX:
      return SI_OK;
    default:
      return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  }
}

// --- masks ----------------------------------------------------------------------

// Position of the socket in the mask, or where it would go.
uint32_t lowerBound(const SI_FDSET* m, int64_t v) {
  const int64_t* b = m->slots;
  return static_cast<uint32_t>(std::lower_bound(b, b + m->count, v, [](int64_t x, int64_t y) {
                                 return static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
                               }) - b);
}

bool maskHas(const SI_FDSET* m, int32_t no) {
  if (!m || m->count == 0) return false;
  int64_t v = no;
  uint32_t i = lowerBound(m, v);
  return i < m->count && m->slots[i] == v;
}

void maskInsert(SI_FDSET* m, int32_t no, uint32_t capacity) {
  int64_t v = no;
  uint32_t i = lowerBound(m, v);
  if (i < m->count && m->slots[i] == v) return;
  if (m->count >= capacity) {
    DPTRC(TrcFileDefault, 1, u"select mask %p full (%d)\n", static_cast<void*>(m),
          static_cast<int>(m->count));
    return;
  }
  memmove(&m->slots[i + 1], &m->slots[i], (m->count - i) * sizeof(int64_t));
  m->slots[i] = v;
  ++m->count;
}

void maskRemove(SI_FDSET* m, int32_t no) {
  int64_t v = no;
  uint32_t i = lowerBound(m, v);
  if (i >= m->count || m->slots[i] != v) return;
  memmove(&m->slots[i], &m->slots[i + 1], (m->count - i - 1) * sizeof(int64_t));
  --m->count;
}

void forgetBroken(int32_t no) {
  maskRemove(&gBroken, no);
  for (auto it = gBrokenErrors.begin(); it != gBrokenErrors.end(); ++it)
    if (it->first == no) {
      gBrokenErrors.erase(it);
      return;
    }
}

// Moves a socket from the connecting to the broken list (under the section).
void markBroken(int32_t no) {
  maskRemove(&gConnecting, no);
  maskInsert(&gBroken, no, SI_FD_SETSIZE);
}

}  // namespace

// --- start and stop -------------------------------------------------------------

SI_RC SiInit(int32_t* sysError) {
  if (gInitialised == 1) return SI_OK;
  gInitialised = 1;
  {
    std::lock_guard<std::mutex> lock(gSection);
    gConnecting.count = 0;
    gBroken.count = 0;
    gBrokenErrors.clear();
  }
  // The network start-up of the OS services; nothing else needs starting.
  if (!NtQosInitialised() && NtSetQos() != 0) {
    gInitialised = 0;
    if (sysError) *sysError = errno;
    return SI_ESYSCALL;
  }
  return SI_OK;
}

SI_RC SiExit(int32_t*) {
  if (gInitialised != 1) return SI_OK;
  gInitialised = 0;
  return SI_OK;
}

SI_RC SiCleanup(int32_t* sysError) { return SiExit(sysError); }
bool SiIsInitialised(void) { return gInitialised == 1; }
int32_t SiHighestSocket(void) { return gHighest; }

// --- sockets ----------------------------------------------------------------------

SI_RC SiSocket(uint32_t family, uint32_t type, int protocol, SI_SOCK* s) {
  int pf = si::PlatformFamily(family), pt = si::PlatformType(type);
  if (pf < 0) return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  if (pt < 0) return fail(s, si::MAP_SOCKET, ESOCKTNOSUPPORT);
  int fd = sys().socket(pf, pt, protocol);
  if (fd < 0) return fail(s, si::MAP_SOCKET, errno);
  noteSocket(fd);
  s->socketNo = fd;
  s->family = family;
  s->type = type;
  s->lastError = 0;
  return SI_OK;
}

SI_RC SiSocketIPv4(uint32_t type, SI_SOCK* s) { return SiSocket(SI_AF_INET, type, 0, s); }
SI_RC SiSocketInet(uint32_t type, SI_SOCK* s) { return SiSocket(SI_AF_INET, type, 0, s); }

SI_RC SiClose(SI_SOCK* s) {
  if (si::RingsInUse()) si::RingFlushSocket(s->socketNo, true);
  noteBlockMode(s->socketNo, false);
  {
    std::lock_guard<std::mutex> lock(gSection);
    maskRemove(&gConnecting, s->socketNo);
    forgetBroken(s->socketNo);
  }
  // The descriptor is released even when a signal interrupts close: asking
  // again could close a descriptor that another thread has just opened.
  int rc = sys().close(s->socketNo);
  int err = errno;
  if (rc == 0 || err == EINTR) noteClosed(s->socketNo);
  if (rc != 0 && err != EINTR) return fail(s, si::MAP_PLAIN, err);
  return SI_OK;
}

uint64_t si::CloseSeq() { return gCloseSeq.load(std::memory_order_acquire); }

bool si::ClosedSince(uint64_t since, void (*fn)(void* arg, int32_t no, uint64_t seq), void* arg) {
  std::lock_guard<std::mutex> lock(gSection);
  uint64_t end = gCloseSeq.load(std::memory_order_relaxed);
  if (end - since > kClosedRing) return false;
  for (uint64_t q = since; q < end; ++q) fn(arg, gClosed[q % kClosedRing], q + 1);
  return true;
}

SI_RC SiBind(SI_SOCK* s, const void* addr, uint32_t addrLen, const uint16_t* port) {
  SockAddr a;
  SI_RC rc = makeAddr(s, addr, addrLen, port, &a);
  if (rc != SI_OK) return rc;
  if (sys().bind(s->socketNo, a.sa(), a.len) != 0) return fail(s, si::MAP_BIND, errno);
  return SI_OK;
}

SI_RC SiBind2(SI_SOCK* s, const void* sockaddr_, uint32_t len) {
  if (sys().bind(s->socketNo, static_cast<const sockaddr*>(sockaddr_), len) != 0)
    return fail(s, si::MAP_BIND, errno);
  return SI_OK;
}

SI_RC SiListen(SI_SOCK* s, int backlog) {
  if (sys().listen(s->socketNo, backlog) != 0) return fail(s, si::MAP_PLAIN, errno);
  return SI_OK;
}

static SI_RC acceptInto(SI_SOCK* s, SockAddr* a, SI_SOCK* n) {
  a->len = sizeof a->ss;
  return adopt(s, sys().accept4(s->socketNo, a->sa(), &a->len, 0), n);
}

SI_RC SiAccept(SI_SOCK* s, void* addr, uint32_t addrSize, uint16_t* port, SI_SOCK* n) {
  beforeBlocking(s, 0);
  SI_RC rc = checkAddrBuffer(s, addr, addrSize);
  if (rc != SI_OK) return rc;
  SockAddr a;
  rc = acceptInto(s, &a, n);
  if (rc != SI_OK) return rc;
  if (s->family == SI_AF_UNIX) a.len = a.len < sizeof(sockaddr_un) ? a.len : sizeof(sockaddr_un);
  SI_RC t = takeAddr(s, a, addr, addrSize, port);
  if (t != SI_OK) {
    sys().close(n->socketNo);
    n->socketNo = NI_INVALID_SOCK;
    return t;
  }
  return SI_OK;
}

SI_RC SiAccept2(SI_SOCK* s, void* sockaddr_, uint32_t* len, SI_SOCK* n) {
  if (!len) return failPrivate(s, SI_EINVAL, SI_ERR_INTERN);
  beforeBlocking(s, 0);
  socklen_t l = *len;
  SI_RC rc = adopt(s, sys().accept4(s->socketNo, static_cast<sockaddr*>(sockaddr_), &l, 0), n);
  if (rc == SI_OK) *len = l;
  return rc;
}

static SI_RC connectDone(SI_SOCK* s, int rc) {
  if (rc == 0) return SI_OK;
  int err = errno;
  SI_RC si = fail(s, si::MAP_CONNECT, err);
  if (si == SI_ECONN_INPROG && err != EALREADY) {
    std::lock_guard<std::mutex> lock(gSection);
    maskInsert(&gConnecting, s->socketNo, SI_FD_SETSIZE);
  }
  return si;
}

SI_RC SiConnect(SI_SOCK* s, const void* addr, uint32_t addrLen, const uint16_t* port) {
  if (!port || !addr) return failPrivate(s, SI_EINVAL, SI_ERR_INTERN);
  SockAddr a;
  SI_RC rc = makeAddr(s, addr, addrLen, port, &a);
  if (rc != SI_OK) return rc;
  beforeBlocking(s, 0);
  return connectDone(s, sys().connect(s->socketNo, a.sa(), a.len));
}

SI_RC SiConnect2(SI_SOCK* s, const void* sockaddr_, uint32_t len) {
  beforeBlocking(s, 0);
  return connectDone(s, sys().connect(s->socketNo, static_cast<const sockaddr*>(sockaddr_), len));
}

SI_RC SiShutdown(SI_SOCK* s, int how) {
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
  if (h < 0) return failPrivate(s, SI_EINVAL, SI_ERR_INTERN);
  ringFlush(s, true);
  if (sys().shutdown(s->socketNo, h) != 0) return fail(s, si::MAP_PEER, errno);
  return SI_OK;
}

// --- data --------------------------------------------------------------------------

static int platformFlags(int flags) {
  return ((flags & SI_MSG_PEEK) ? MSG_PEEK : 0) | ((flags & SI_MSG_DONTWAIT) ? MSG_DONTWAIT : 0);
}

SI_RC SiSend(SI_SOCK* s, const void* data, uint32_t len, int flags, uint32_t* sent) {
  struct iovec one = {const_cast<void*>(data), len};
  if (int r = ringSend(s, &one, 1, flags, sent); r != 0) return r > 0 ? SI_OK : moved(s, -1, si::MAP_SEND, sent);
  return moved(s, sys().send(s->socketNo, data, len, platformFlags(flags) | MSG_NOSIGNAL), si::MAP_SEND, sent);
}

// Gathers up to two elements on the stack, more from the heap.
namespace {
struct IoVecs {
  struct iovec small[2];
  std::vector<struct iovec> big;
  struct iovec* v = small;
  bool Fill(const SI_IOVEC* iov, uint32_t count) {
    if (count > 2) {
      try {
        big.resize(count);
      } catch (...) {
        return false;
      }
      v = big.data();
    }
    for (uint32_t i = 0; i < count; ++i) v[i] = {iov[i].data, iov[i].length};
    return true;
  }
};
}  // namespace

SI_RC SiSendV(SI_SOCK* s, const SI_IOVEC* iov, uint32_t count, uint32_t* sent) {
  IoVecs v;
  if (!v.Fill(iov, count)) return failPrivate(s, SI_EMEMORY, SI_ERR_INTERN);
  struct msghdr m = {};
  m.msg_iov = v.v;
  m.msg_iovlen = count;
  if (int r = ringSend(s, v.v, count, 0, sent); r != 0) return r > 0 ? SI_OK : moved(s, -1, si::MAP_SEND, sent);
  return moved(s, sys().sendmsg(s->socketNo, &m, MSG_NOSIGNAL), si::MAP_SEND, sent);
}

SI_RC SiSendTo(SI_SOCK* s, const void* data, uint32_t len, int flags, const void* addr,
               uint32_t addrLen, const uint16_t* port, uint32_t* sent) {
  if (s->family != SI_AF_INET && s->family != SI_AF_INET6)
    return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  if (!port || !addr) return failPrivate(s, SI_EINVAL, SI_ERR_INTERN);
  SockAddr a;
  SI_RC rc = makeAddr(s, addr, addrLen, port, &a);
  if (rc != SI_OK) return rc;
  ringFlush(s);
  beforeBlocking(s, flags);
  return moved(s, sys().sendto(s->socketNo, data, len, platformFlags(flags) | MSG_NOSIGNAL, a.sa(), a.len),
               si::MAP_SENDTO, sent);
}

SI_RC SiSendTo2(SI_SOCK* s, const void* data, uint32_t len, int flags, const void* sa,
                uint32_t addrLen, uint32_t* sent) {
  ringFlush(s);
  beforeBlocking(s, flags);
  return moved(s,
               sys().sendto(s->socketNo, data, len, platformFlags(flags) | MSG_NOSIGNAL,
                            static_cast<const sockaddr*>(sa), addrLen),
               si::MAP_SENDTO, sent);
}

SI_RC SiSendMsg(SI_SOCK* s, const SI_MSG* m, int flags, uint32_t* sent) {
  bool hasAddr = m->addr && m->port;
  bool noAddr = !m->addr && !m->port && m->addrLen == 0;
  bool noControl = !m->control && m->controlLen == 0;
  if (hasAddr && m->iov && m->iovCount == 1 && noControl)
    return SiSendTo(s, m->iov[0].data, m->iov[0].length, flags, m->addr, m->addrLen, m->port, sent);
  if (noAddr && noControl && m->iov && m->iovCount == 1)
    return SiSend(s, m->iov[0].data, m->iov[0].length, flags, sent);
  if (noAddr && noControl && m->iov && m->iovCount >= 2) {
    IoVecs v;
    if (!v.Fill(m->iov, m->iovCount)) return failPrivate(s, SI_EMEMORY, SI_ERR_INTERN);
    struct msghdr h = {};
    h.msg_iov = v.v;
    h.msg_iovlen = m->iovCount;
    if (int r = ringSend(s, v.v, m->iovCount, flags, sent); r != 0)
      return r > 0 ? SI_OK : moved(s, -1, si::MAP_SEND, sent);
    return moved(s, sys().sendmsg(s->socketNo, &h, platformFlags(flags) | MSG_NOSIGNAL), si::MAP_SEND, sent);
  }
  return failPrivate(s, SI_ENOTIMPL, SI_ERR_NOTIMPL);
}

SI_RC SiRecv(SI_SOCK* s, void* buf, uint32_t len, int flags, uint32_t* received) {
  beforeBlocking(s, flags);
  return moved(s, sys().recv(s->socketNo, buf, len, platformFlags(flags)), si::MAP_RECV, received);
}

SI_RC SiRecvV(SI_SOCK* s, SI_IOVEC* iov, uint32_t count, uint32_t* received) {
  IoVecs v;
  if (!v.Fill(iov, count)) return failPrivate(s, SI_EMEMORY, SI_ERR_INTERN);
  struct msghdr m = {};
  m.msg_iov = v.v;
  m.msg_iovlen = count;
  beforeBlocking(s, 0);
  return moved(s, sys().recvmsg(s->socketNo, &m, 0), si::MAP_RECV, received);
}

SI_RC SiRecvFrom(SI_SOCK* s, void* buf, uint32_t len, int flags, void* addr, uint32_t addrSize,
                 uint16_t* port, uint32_t* received) {
  if (s->family != SI_AF_INET && s->family != SI_AF_INET6)
    return failPrivate(s, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  SI_RC rc = checkAddrBuffer(s, addr, addrSize);
  if (rc != SI_OK) return rc;
  SockAddr a;
  a.len = sizeof a.ss;
  beforeBlocking(s, flags);
  ssize_t n = sys().recvfrom(s->socketNo, buf, len, platformFlags(flags), a.sa(), &a.len);
  if (n < 0) return fail(s, si::MAP_RECVFROM, errno);
  rc = takeAddr(s, a, addr, addrSize, port);
  if (rc != SI_OK) return rc;
  *received = static_cast<uint32_t>(n);
  return SI_OK;
}

SI_RC SiRecvFrom2(SI_SOCK* s, void* buf, uint32_t len, int flags, void* sa, uint32_t* addrLen,
                  uint32_t* received) {
  socklen_t l = addrLen ? *addrLen : 0;
  beforeBlocking(s, flags);
  SI_RC rc = moved(s,
                   sys().recvfrom(s->socketNo, buf, len, platformFlags(flags), static_cast<sockaddr*>(sa),
                                  addrLen ? &l : nullptr),
                   si::MAP_RECVFROM, received);
  if (rc == SI_OK && addrLen) *addrLen = l;
  return rc;
}

SI_RC SiRecvMsg(SI_SOCK* s, SI_MSG* m, int flags, uint32_t* received) {
  m->flags = 0;
  bool hasAddr = m->addr && m->port;
  bool noAddr = !m->addr && !m->port && m->addrLen == 0;
  bool noControl = !m->control && m->controlLen == 0;
  if (hasAddr && m->iov && m->iovCount == 1 && noControl)
    return SiRecvFrom(s, m->iov[0].data, m->iov[0].length, flags, m->addr, m->addrLen, m->port,
                      received);
  if (noAddr && noControl && m->iov && m->iovCount == 1)
    return SiRecv(s, m->iov[0].data, m->iov[0].length, flags, received);
  if (noAddr && noControl && m->iov && m->iovCount >= 2) {
    IoVecs v;
    if (!v.Fill(m->iov, m->iovCount)) return failPrivate(s, SI_EMEMORY, SI_ERR_INTERN);
    struct msghdr h = {};
    h.msg_iov = v.v;
    h.msg_iovlen = m->iovCount;
    beforeBlocking(s, flags);
    return moved(s, sys().recvmsg(s->socketNo, &h, platformFlags(flags)), si::MAP_RECV, received);
  }
  return failPrivate(s, SI_ENOTIMPL, SI_ERR_NOTIMPL);
}

SI_RC SiGetPendDataLen(SI_SOCK* s, uint32_t* count) {
  int n = 0;
  if (sys().ioctlInt(s->socketNo, FIONREAD, &n) != 0) return fail(s, si::MAP_PLAIN, errno);
  *count = static_cast<uint32_t>(n);
  return SI_OK;
}

// --- names and options ----------------------------------------------------------------

static SI_RC nameOf(SI_SOCK* s, bool own, void* addr, uint32_t size, uint16_t* port) {
  SI_RC rc = checkAddrBuffer(s, addr, size);
  if (rc != SI_OK) return rc;
  SockAddr a;
  a.len = sizeof a.ss;
  int r = own ? sys().getsockname(s->socketNo, a.sa(), &a.len)
              : sys().getpeername(s->socketNo, a.sa(), &a.len);
  if (r != 0) return fail(s, own ? si::MAP_PLAIN : si::MAP_PEER, errno);
  return takeAddr(s, a, addr, size, port);
}

SI_RC SiGetSockName(SI_SOCK* s, void* addr, uint32_t size, uint16_t* port) {
  return nameOf(s, true, addr, size, port);
}
SI_RC SiGetPeerName(SI_SOCK* s, void* addr, uint32_t size, uint16_t* port) {
  return nameOf(s, false, addr, size, port);
}

SI_RC SiGetSockName2(SI_SOCK* s, void* sa, uint32_t* len) {
  socklen_t l = *len;
  if (sys().getsockname(s->socketNo, static_cast<sockaddr*>(sa), &l) != 0)
    return fail(s, si::MAP_PLAIN, errno);
  *len = l;
  return SI_OK;
}

SI_RC SiGetPeerName2(SI_SOCK* s, void* sa, uint32_t* len) {
  socklen_t l = *len;
  if (sys().getpeername(s->socketNo, static_cast<sockaddr*>(sa), &l) != 0)
    return fail(s, si::MAP_PEER, errno);
  *len = l;
  return SI_OK;
}

SI_RC SiSetSockOpt(SI_SOCK* s, int level, int option, const SI_OPTVAL* v) {
  const si::OptRow* row = si::FindOpt(level, option);
  if (!row || row->kind == si::OPT_U32_GETONLY) return failPrivate(s, SI_EINVAL_OPT, SI_ERR_OPTION);
  union {
    int i;
    struct ip_mreq m4;
    struct ipv6_mreq m6;
    struct linger l;
  } u;
  memset(&u, 0, sizeof u);
  socklen_t len = sizeof(int);
  switch (row->kind) {
    case si::OPT_U32:
      if (!v->value1 || v->length1 != 4) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      memcpy(&u.i, v->value1, 4);
      break;
    case si::OPT_BOOL:
      if (!v->value1) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      u.i = *static_cast<const uint8_t*>(v->value1);
      break;
    case si::OPT_MREQ4:
      if (!v->value1 || !v->value2 || v->length1 != 4 || v->length2 != 4)
        return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      memcpy(&u.m4.imr_multiaddr, v->value1, 4);
      memcpy(&u.m4.imr_interface, v->value2, 4);
      len = sizeof u.m4;
      break;
    case si::OPT_MREQ6:
      if (!v->value1 || !v->value2 || v->length1 != 16)
        return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      memcpy(&u.m6.ipv6mr_multiaddr, v->value1, 16);
      memcpy(&u.m6.ipv6mr_interface, v->value2, 4);
      len = sizeof u.m6;
      break;
    case si::OPT_LINGER: {
      if (!v->value1 || !v->value2) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      uint16_t t;
      memcpy(&t, v->value2, 2);
      u.l.l_onoff = *static_cast<const uint8_t*>(v->value1);
      u.l.l_linger = t;
      len = sizeof u.l;
      break;
    }
    case si::OPT_U32_GETONLY:
      break;
  }
  if (sys().setsockopt(s->socketNo, row->level, row->option, &u, len) != 0)
    return fail(s, si::MAP_SETOPT, errno);
  return SI_OK;
}

// Reads the SI option (level, option) of s into v, in the form its kind
// takes: a 32-bit number (value1, length1 4), a flag byte (value1, length1
// 1), a multicast request (group in value1, interface in value2; 4 or 16
// bytes and 4), or linger (flag byte in value1, the time as 32 bits in
// value2). SI_OK; SI_EINVAL_OPT for an option SI does not know; SI_EINTERN
// when v's buffers are missing or short or the system answers another size;
// else the system's error mapped (errno in s->lastError).
SI_RC SiGetSockOpt(SI_SOCK* s, int level, int option, SI_OPTVAL* v) {
  const si::OptRow* row = si::FindOpt(level, option);
  if (!row) return failPrivate(s, SI_EINVAL_OPT, SI_ERR_OPTION);
  union {
    int i;
    struct ip_mreq m4;
    struct ipv6_mreq m6;
    struct linger l;
  } u;
  memset(&u, 0, sizeof u);
  socklen_t want = sizeof(int);
  switch (row->kind) {
    case si::OPT_U32:
    case si::OPT_U32_GETONLY:
      if (!v->value1 || v->length1 < 4) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      break;
    case si::OPT_BOOL:
      if (!v->value1 || v->length1 < 1) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      break;
    case si::OPT_MREQ4:
      if (!v->value1 || !v->value2 || v->length1 < 4 || v->length2 < 4)
        return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      want = sizeof u.m4;
      break;
    case si::OPT_MREQ6:
      if (!v->value1 || !v->value2 || v->length1 < 16)
        return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      want = sizeof u.m6;
      break;
    case si::OPT_LINGER:
      if (!v->value1 || !v->value2) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
      want = sizeof u.l;
      break;
  }
  socklen_t len = want;
  if (sys().getsockopt(s->socketNo, row->level, row->option, &u, &len) != 0)
    return fail(s, si::MAP_GETOPT, errno);
  if (len != want) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
  switch (row->kind) {
    case si::OPT_U32:
    case si::OPT_U32_GETONLY:
      memcpy(v->value1, &u.i, 4);
      v->length1 = 4;
      break;
    case si::OPT_BOOL:
      *static_cast<uint8_t*>(v->value1) = u.i != 0 ? 1 : 0;
      v->length1 = 1;
      break;
    case si::OPT_MREQ4:
      memcpy(v->value1, &u.m4.imr_multiaddr, 4);
      memcpy(v->value2, &u.m4.imr_interface, 4);
      break;
    case si::OPT_MREQ6:
      memcpy(v->value1, &u.m6.ipv6mr_multiaddr, 16);
      memcpy(v->value2, &u.m6.ipv6mr_interface, 4);
      break;
    case si::OPT_LINGER: {
      *static_cast<uint8_t*>(v->value1) = u.l.l_onoff != 0 ? 1 : 0;
      uint32_t t = static_cast<uint32_t>(u.l.l_linger);
      memcpy(v->value2, &t, 4);
      break;
    }
  }
  return SI_OK;
}

SI_RC SiGetSockOpt2(SI_SOCK* s, int level, int option, void* value, uint32_t* len) {
  int pl, po;
  si::PlatformOpt(level, option, &pl, &po);
  socklen_t l = *len;
  if (sys().getsockopt(s->socketNo, pl, po, value, &l) != 0) return fail(s, si::MAP_GETOPT, errno);
  *len = l;
  return SI_OK;
}

SI_RC SiSetSockOpt2(SI_SOCK* s, int level, int option, const void* value, uint32_t len) {
  int pl, po;
  si::PlatformOpt(level, option, &pl, &po);
  if (sys().setsockopt(s->socketNo, pl, po, value, len) != 0) return fail(s, si::MAP_SETOPT, errno);
  return SI_OK;
}

SI_RC SiGetBlockMode(SI_SOCK* s, uint8_t*) { return failPrivate(s, SI_ENOTIMPL, SI_ERR_NOTIMPL); }

SI_RC SiSetBlockMode(SI_SOCK* s, uint8_t blocking) {
  int nonBlocking = blocking == 1 ? 0 : 1;
  if (sys().ioctlInt(s->socketNo, FIONBIO, &nonBlocking) != 0) return fail(s, si::MAP_PLAIN, errno);
  noteBlockMode(s->socketNo, nonBlocking != 0);
  return SI_OK;
}

SI_RC SiGetCloseExec(SI_SOCK* s, uint8_t* on) {
  int flags = sys().fcntlInt(s->socketNo, F_GETFD, 0);
  if (flags < 0) return fail(s, si::MAP_CLOEXEC, errno);
  *on = (flags & FD_CLOEXEC) ? 1 : 0;
  return SI_OK;
}

SI_RC SiSetCloseExec(SI_SOCK* s, uint8_t on) {
  int flags = sys().fcntlInt(s->socketNo, F_GETFD, 0);
  if (flags < 0) return fail(s, si::MAP_CLOEXEC, errno);
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (sys().fcntlInt(s->socketNo, F_SETFD, flags) != 0) return fail(s, si::MAP_CLOEXEC, errno);
  return SI_OK;
}

// --- select masks, select and peek -------------------------------------------------------

void SiSelMaskZero(SI_FDSET* m) { m->count = 0; }
void SiSelMaskSet(const SI_SOCK* s, SI_FDSET* m, uint32_t capacity) {
  maskInsert(m, s->socketNo, capacity);
}
void SiSelMaskClr(const SI_SOCK* s, SI_FDSET* m) { maskRemove(m, s->socketNo); }
bool SiSelMaskIsSet(const SI_SOCK* s, const SI_FDSET* m) { return maskHas(m, s->socketNo); }
bool SiSelMaskIsSetNo(int32_t no, const SI_FDSET* m) { return maskHas(m, no); }

namespace {

bool maskEmpty(const SI_FDSET* m) { return !m || m->count == 0; }

// Sleeps for a select without sockets.
void selectSleep(int32_t timeoutMs) {
  NTSleepAlertable(timeoutMs < 0 ? NT_INFINITE : static_cast<uint32_t>(timeoutMs));
}

// One wait of a select over fds (sorted, one entry per descriptor): poll
// reports a hang-up or an error whatever was asked, and a select counts them
// only for the sets that take them. A member whose result holds nothing that
// asked(p) takes leaves the wait (its descriptor negated, which poll skips)
// and the rest wait again for what is left of the time; afterwards every
// member is back in place, a skipped one with revents 0. `retry` repeats a
// wait cut by a signal for the rest of its time. Answers poll's result: -1
// with errno when the wait failed, -2 when a member is no descriptor
// (POLLNVAL; the members may then stay negated).
template <typename Asked>
int selectWait(std::vector<struct pollfd>& fds, int32_t timeoutMs, bool retry, Asked asked) {
  const int64_t end = timeoutMs >= 0 ? OsMonotonicMs() + timeoutMs : 0;
  int32_t wait = timeoutMs < 0 ? -1 : timeoutMs;
  int rc;
  for (;;) {
    rc = retry ? pollRetry(fds.data(), fds.size(), wait) : sys().poll(fds.data(), fds.size(), wait);
    if (rc < 0) return rc;
    bool hit = false, idle = false;
    for (pollfd& p : fds) {
      if (p.revents & POLLNVAL) return -2;
      if (!p.revents) continue;
      if (p.revents & asked(p)) {
        hit = true;
      } else {
        idle = true;
        p.fd = ~p.fd;
      }
    }
    if (hit || !idle) break;
    if (timeoutMs >= 0) {
      int64_t left = end - OsMonotonicMs();
      if (left <= 0) break;
      wait = static_cast<int32_t>(left);
    }
  }
  for (pollfd& p : fds)
    if (p.fd < 0) p.fd = ~p.fd;
  return rc;
}

}  // namespace

// The wait runs on poll over the members of the masks: a socket is readable
// on data, end of stream or error, writable when it takes data or has failed,
// and in the exception set on urgent data, or, while its connect is under
// way, when that connect has failed.
SI_RC SiSelect(int, SI_FDSET* rd, SI_FDSET* wr, SI_FDSET* ex, int32_t timeoutMs, int32_t* ready,
               int32_t* sysError) {
  beforeWait(timeoutMs);
  if (maskEmpty(rd) && maskEmpty(wr) && maskEmpty(ex)) {
    selectSleep(timeoutMs);
    *ready = 0;
    return SI_OK;
  }
  static SI_FDSET localEx;
  SI_FDSET* exMask = ex;
  bool tracking = false;
  {
    std::lock_guard<std::mutex> lock(gSection);
    if (wr && gConnecting.count > 0) {
      tracking = true;
      if (!exMask) {
        exMask = &localEx;
        localEx.count = 0;
      }
      uint32_t cap = ex ? SI_FD_SETSIZE : 64;
      for (uint32_t i = 0; i < gConnecting.count; ++i)
        if (maskHas(wr, static_cast<int32_t>(gConnecting.slots[i])))
          maskInsert(exMask, static_cast<int32_t>(gConnecting.slots[i]), cap);
    }
  }
  // One poll entry per distinct socket of the masks: the sorted masks merged.
  thread_local std::vector<struct pollfd> fds;
  fds.clear();
  const SI_FDSET* masks[3] = {rd, wr, exMask};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  uint32_t at[3] = {0, 0, 0};
  for (;;) {
    int64_t next = INT64_MAX;
    for (int k = 0; k < 3; ++k)
      if (masks[k] && at[k] < masks[k]->count && masks[k]->slots[at[k]] < next) next = masks[k]->slots[at[k]];
    if (next == INT64_MAX) break;
    short ev = 0;
    for (int k = 0; k < 3; ++k)
      if (masks[k] && at[k] < masks[k]->count && masks[k]->slots[at[k]] == next) {
        ev = static_cast<short>(ev | events[k]);
        ++at[k];
      }
    fds.push_back({static_cast<int>(next), ev, 0});
  }
  // A hang-up of a member only in the exception set is nothing the masks
  // ask for; an error is, there, for a connect under way.
  auto asked = [tracking](const pollfd& p) -> short {
    short a = static_cast<short>(((p.events & POLLIN) ? POLLIN | POLLHUP | POLLERR : 0) |
                                 ((p.events & POLLOUT) ? POLLOUT | POLLERR | POLLHUP : 0) |
                                 ((p.events & POLLPRI) ? POLLPRI : 0));
    if ((p.events & POLLPRI) && tracking && (p.revents & POLLERR) && !(a & POLLERR)) {
      std::lock_guard<std::mutex> lock(gSection);
      if (maskHas(&gConnecting, p.fd)) a = static_cast<short>(a | POLLERR);
    }
    return a;
  };
  int rc = selectWait(fds, timeoutMs, true, asked);
  if (rc == -2) {
    if (sysError) *sysError = EBADF;
    return SI_EINVAL_SOCK;
  }
  if (rc < 0) {
    int err = errno;
    if (sysError) *sysError = err;
    return si::MapErrno(si::MAP_SELECT, err);
  }
  // Rebuild the masks with the ready sockets, counting as select counts.
  auto reventsOf = [&](int fd) -> short {
    auto it = std::lower_bound(fds.begin(), fds.end(), fd, [](const pollfd& p, int v) { return p.fd < v; });
    return it != fds.end() && it->fd == fd ? it->revents : 0;
  };
  int32_t count = 0;
  std::vector<int32_t> failedConnects;
  auto keep = [&](SI_FDSET* m, short mask, bool isEx) {
    if (!m) return;
    uint32_t out = 0;
    size_t j = 0;  // both are in ascending order: one walk
    for (uint32_t i = 0; i < m->count; ++i) {
      int fd = static_cast<int>(m->slots[i]);
      while (j < fds.size() && fds[j].fd < fd) ++j;
      short re = j < fds.size() && fds[j].fd == fd ? fds[j].revents : reventsOf(fd);
      bool hit = (re & mask) != 0;
      if (isEx && (re & POLLERR) && tracking) {
        std::lock_guard<std::mutex> lock(gSection);
        if (maskHas(&gConnecting, fd)) {
          hit = true;
          failedConnects.push_back(fd);
        }
      }
      if (hit) {
        m->slots[out++] = m->slots[i];
        ++count;
      }
    }
    m->count = out;
  };
  keep(rd, POLLIN | POLLHUP | POLLERR, false);
  keep(wr, POLLOUT | POLLERR | POLLHUP, false);
  keep(exMask, POLLPRI, true);
  if (!failedConnects.empty()) {
    std::lock_guard<std::mutex> lock(gSection);
    for (int32_t fd : failedConnects) {
      if (rd) maskInsert(rd, fd, SI_FD_SETSIZE);
      if (wr) maskInsert(wr, fd, SI_FD_SETSIZE);
      markBroken(fd);
    }
  }
  *ready = count;
  return SI_OK;
}

int si::PollRetry(struct pollfd* fds, unsigned long n, int32_t timeoutMs) {
  return pollRetry(fds, n, timeoutMs);
}

bool si::ConnectFailed(int32_t no) {
  std::lock_guard<std::mutex> lock(gSection);
  if (!maskHas(&gConnecting, no)) return false;
  markBroken(no);
  return true;
}

namespace {

// A failed plain select: errno to the error word, mapped as select maps it.
SI_RC selectFdFailed(int32_t* sysError, int err) {
  if (sysError) *sysError = err;
  return si::MapErrno(si::MAP_SELECT, err);
}

// Checks the sets of a plain select before anything waits: a count beyond
// the set's room is EINVAL, an entry that cannot be a descriptor EBADF;
// *members gets the number of entries of the three sets. 0 when they can be used.
int checkPlainSets(SI_FDSET* const* sets, uint32_t* members) {
  *members = 0;
  for (int k = 0; k < 3; ++k) {
    const SI_FDSET* m = sets[k];
    if (!m) continue;
    if (m->count > SI_FD_SETSIZE) return EINVAL;
    for (uint32_t i = 0; i < m->count; ++i)
      if (m->slots[i] < 0 || m->slots[i] > INT32_MAX) return EBADF;
    *members += m->count;
  }
  return 0;
}

// Keeps in `m`, in the caller's order, the entries whose events hit `mask`;
// `fds` is sorted by descriptor. Answers how many it kept.
int32_t keepReady(SI_FDSET* m, const std::vector<struct pollfd>& fds, short mask) {
  if (!m) return 0;
  uint32_t out = 0;
  for (uint32_t i = 0; i < m->count; ++i) {
    int fd = static_cast<int>(m->slots[i]);
    auto it = std::lower_bound(fds.begin(), fds.end(), fd,
                               [](const pollfd& p, int v) { return p.fd < v; });
    if (it != fds.end() && it->fd == fd && (it->revents & mask)) m->slots[out++] = m->slots[i];
  }
  m->count = out;
  return static_cast<int32_t>(out);
}

}  // namespace

// A plain select: the sets may be in any order and are not sorted again; no
// connect tracking, no retry after a signal. Readiness is the kernel's
// select's: readable on data, end of stream or error, writable when the
// socket takes data or has failed, exceptional on urgent data. Sets with no
// member at all are refused (EINVAL), as the select this interface was
// first written for refuses them; SiSelect sleeps instead.
SI_RC SiSelectFd(int, SI_FDSET* rd, SI_FDSET* wr, SI_FDSET* ex, int32_t timeoutMs, int32_t* ready,
                 int32_t* sysError) {
  SI_FDSET* const sets[3] = {rd, wr, ex};
  uint32_t members = 0;
  int bad = checkPlainSets(sets, &members);
  if (bad == 0 && members == 0) bad = EINVAL;
  if (bad != 0) return selectFdFailed(sysError, bad);
  beforeWait(timeoutMs);
  // One poll entry per distinct descriptor, sorted for the lookups after.
  thread_local std::vector<struct pollfd> fds;
  fds.clear();
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  for (int k = 0; k < 3; ++k)
    if (sets[k])
      for (uint32_t i = 0; i < sets[k]->count; ++i)
        fds.push_back({static_cast<int>(sets[k]->slots[i]), events[k], 0});
  std::sort(fds.begin(), fds.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
  size_t n = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (n > 0 && fds[n - 1].fd == fds[i].fd)
      fds[n - 1].events = static_cast<short>(fds[n - 1].events | fds[i].events);
    else
      fds[n++] = fds[i];
  }
  fds.resize(n);
  auto asked = [](const pollfd& p) -> short {
    return static_cast<short>(((p.events & POLLIN) ? POLLIN | POLLHUP | POLLERR : 0) |
                              ((p.events & POLLOUT) ? POLLOUT | POLLERR : 0) |
                              ((p.events & POLLPRI) ? POLLPRI : 0));
  };
  int rc = selectWait(fds, timeoutMs, false, asked);
  if (rc == -2) return selectFdFailed(sysError, EBADF);
  if (rc < 0) return selectFdFailed(sysError, errno);
  int32_t count = keepReady(rd, fds, POLLIN | POLLHUP | POLLERR);
  count += keepReady(wr, fds, POLLOUT | POLLERR);
  count += keepReady(ex, fds, POLLPRI);
  if (ready) *ready = count;
  return SI_OK;
}

SI_RC SiPoll(SI_POLLFD*, uint32_t, int32_t, int32_t*, int32_t* sysError) {
  if (sysError) *sysError = SI_ERR_NOTIMPL;
  return SI_ENOTIMPL;
}

static SI_RC peekFailed(SI_SOCK* s, const ORV_UTF16* who, int err) {
  if (err == EINVAL) return SI_EINVAL;
  if (err == ENOTSOCK || err == EBADF) return SI_EINVAL_SOCK;
  s->lastError = static_cast<uint32_t>(err);
  if (TrcLevel >= 1) {
    ORV_UTF16 text[256];
    SiErrorText(s->lastError, text, 256);
    DPTRC(TrcFileDefault, 1, u"%s: SiSelectInt failed for sock %d(%d-%s)\n", who, s->socketNo,
          err, text);
  }
  return SI_ESYSCALL;
}

SI_RC SiPeek(SI_SOCK* s, int events, int32_t timeoutMs) {
  beforeWait(timeoutMs);
  struct pollfd p = {s->socketNo, static_cast<short>(((events & SI_PEEK_READ) ? POLLIN : 0) |
                                                     ((events & SI_PEEK_WRITE) ? POLLOUT : 0)),
                     0};
  int rc = pollRetry(&p, 1, timeoutMs);
  if (rc < 0) return peekFailed(s, u"SiPeek", errno);
  if (rc == 0) return SI_ETIMEOUT;
  if (p.revents & POLLNVAL) return SI_EINVAL_SOCK;
  return SI_OK;
}

namespace {

// Reads the error of a failed connect into lastError: SO_ERROR, asked again
// while it is still 0 (at most 100 times, yielding in between).
SI_RC readConnectError(SI_SOCK* s, const ORV_UTF16* who) {
  for (int tries = 0; tries < 100; ++tries) {
    int value = 0;
    socklen_t len = sizeof value;
    int rc;
    do {
      rc = sys().getsockopt(s->socketNo, SOL_SOCKET, SO_ERROR, &value, &len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      if (err == ENOTSOCK || err == EBADF) return SI_EINVAL_SOCK;
      if (err == ENOPROTOOPT) return SI_EINVAL;
      s->lastError = static_cast<uint32_t>(err);
      if (TrcLevel >= 1) {
        ORV_UTF16 text[256];
        SiErrorText(s->lastError, text, 256);
        DPTRC(TrcFileDefault, 1, u"%s: SiGetSockOpt failed for sock %d(%d-%s)\n", who,
              s->socketNo, err, text);
      }
      return SI_ESYSCALL;
    }
    if (len != sizeof value) return failPrivate(s, SI_EINTERN, SI_ERR_INTERN);
    s->lastError = static_cast<uint32_t>(value);
    if (value != 0) return SI_OK;
    NTSleepAlertable(0);
  }
  DPTRC(TrcFileDefault, 2, u"%s: could not get error code for sock %d\n", who, s->socketNo);
  s->lastError = 0x80004005u;
  return SI_OK;
}

SI_RC connectFailure(const SI_SOCK* s) {
  return s->lastError == EADDRINUSE ? SI_EPORT_INUSE : SI_ECONN_REFUSE;
}

// The error of a socket in the broken list: the one seen first, else read now.
SI_RC brokenOutcome(SI_SOCK* s, const ORV_UTF16* who) {
  {
    std::lock_guard<std::mutex> lock(gSection);
    for (const auto& e : gBrokenErrors)
      if (e.first == s->socketNo) {
        s->lastError = e.second;
        return SI_OK;
      }
  }
  SI_RC rc = readConnectError(s, who);
  if (rc != SI_OK) return rc;
  std::lock_guard<std::mutex> lock(gSection);
  if (maskHas(&gBroken, s->socketNo)) gBrokenErrors.emplace_back(s->socketNo, s->lastError);
  return SI_OK;
}

}  // namespace

SI_RC SiPeekPendConn(SI_SOCK* s, int32_t timeoutMs) {
  static const ORV_UTF16 kWho[] = u"SiPeekPendConn";
  beforeWait(timeoutMs);
  bool connecting, broken;
  {
    std::lock_guard<std::mutex> lock(gSection);
    connecting = maskHas(&gConnecting, s->socketNo);
    broken = maskHas(&gBroken, s->socketNo);
  }
  ORV_UTF16 text[256];
  if (connecting) {
    struct pollfd p = {s->socketNo, POLLOUT, 0};
    int rc = pollRetry(&p, 1, timeoutMs);
    if (rc < 0) return peekFailed(s, kWho, errno);
    if (rc == 0) {
      DPTRC(TrcFileDefault, 3, u"%s: SiSelectInt timed out for sock %d (%dms)\n", kWho,
            s->socketNo, timeoutMs);
      return SI_ETIMEOUT;
    }
    if (p.revents & POLLNVAL) return SI_EINVAL_SOCK;
    if (!(p.revents & POLLERR)) {
      {
        std::lock_guard<std::mutex> lock(gSection);
        maskRemove(&gConnecting, s->socketNo);
      }
      DPTRC(TrcFileDefault, 3, u"%s: connection of sock %d established\n", kWho, s->socketNo);
      return SI_OK;
    }
    {
      std::lock_guard<std::mutex> lock(gSection);
      markBroken(s->socketNo);
    }
    SI_RC rc2 = brokenOutcome(s, kWho);
    if (rc2 != SI_OK) return rc2;
    if (TrcLevel >= 3) SiErrorText(s->lastError, text, 256);
    DPTRC(TrcFileDefault, 3, u"%s: connection of sock %d broke (%d-%s)\n", kWho, s->socketNo,
          static_cast<int>(s->lastError), text);
    return connectFailure(s);
  }
  if (broken) {
    SI_RC rc2 = brokenOutcome(s, kWho);
    if (rc2 != SI_OK) return rc2;
    if (TrcLevel >= 2) SiErrorText(s->lastError, text, 256);
    DPTRC(TrcFileDefault, 2, u"%s: connection of sock %d marked as broken (%d-%s)\n", kWho,
          s->socketNo, static_cast<int>(s->lastError), text);
    return connectFailure(s);
  }
  DPTRC(TrcFileDefault, 2, u"%s: sock %d not in connecting status\n", kWho, s->socketNo);
  return SI_OK;
}

// --- passing sockets ----------------------------------------------------------------------

// A socket travels to the process at the other end of a local stream
// connection as a descriptor in the ancillary data of one message; the
// message itself is this record, all the receiver needs for its socket record.
namespace {
struct SiPassRecord {
  uint32_t magic;   // kPassMagic
  uint32_t family;  // SI family of the socket
  uint32_t type;    // SI type
  uint32_t pid;     // the process the sender meant it for
};
static_assert(sizeof(SiPassRecord) == 16, "the passing record is four words");
constexpr uint32_t kPassMagic = 0x53495053u;  // "SIPS"

// One passing message: the record and room for one descriptor.
struct PassMsg {
  SiPassRecord rec = {};
  struct iovec iov = {&rec, sizeof rec};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  PassMsg() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  PassMsg(const PassMsg&) = delete;
};
}  // namespace

static_assert(sizeof(SiPassRecord) == SI_PASS_RECORD_LEN, "the record's length as published");

int SiIsPassRecord(const uint8_t head[4]) {
  uint32_t magic;
  memcpy(&magic, head, sizeof magic);
  return magic == kPassMagic ? 1 : 0;
}

SI_RC SiSendSocket(SI_SOCK* conn, SI_SOCK* toPass, const uint32_t* targetPid) {
  static const ORV_UTF16 kWho[] = u"SiSendSocket";
  if (conn->family != SI_AF_UNIX) return failPrivate(conn, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  if (toPass->socketNo < 0) return fail(conn, si::MAP_SEND, EBADF);
  ringFlush(conn);
  beforeBlocking(conn, 0);
  PassMsg pm;
  SiPassRecord& rec = pm.rec;
  rec = {kPassMagic, toPass->family, toPass->type, targetPid ? *targetPid : 0};
  struct msghdr& msg = pm.msg;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &toPass->socketNo, sizeof(int));
  ssize_t n;
  do n = sys().sendmsg(conn->socketNo, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(conn, si::MAP_SEND, errno);
  if (static_cast<size_t>(n) != sizeof rec) {
    DPTRC(TrcFileDefault, 1, u"%s: invalid sent data length (%u<>%u)\n", kWho,
          static_cast<unsigned>(n), static_cast<unsigned>(sizeof rec));
    return failPrivate(conn, SI_EINTERN, SI_ERR_INTERN);
  }
  return SI_OK;
}

SI_RC SiRecvSocket(SI_SOCK* conn, SI_SOCK* received) {
  static const ORV_UTF16 kWho[] = u"SiRecvSocket";
  if (conn->family != SI_AF_UNIX) return failPrivate(conn, SI_EINVAL_FAMI, SI_ERR_FAMILY);
  PassMsg pm;
  const SiPassRecord& rec = pm.rec;
  struct msghdr& msg = pm.msg;
  ssize_t n;
  // One receive of what is there: a record comes whole, and a caller that
  // saw its length on the stream waits for nothing.
  do n = sys().recvmsg(conn->socketNo, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(conn, si::MAP_RECV, errno);
  int fd = -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(&fd, CMSG_DATA(c), sizeof(int));
  if (static_cast<size_t>(n) != sizeof rec || rec.magic != kPassMagic) {
    if (static_cast<size_t>(n) != sizeof rec)
      DPTRC(TrcFileDefault, 1, u"%s: invalid received data length (%u<>%u)\n", kWho,
            static_cast<unsigned>(n), static_cast<unsigned>(sizeof rec));
    else  // the length of a record, but not one (another sender's bytes)
      DPTRC(TrcFileDefault, 1, u"%s: received data is no passed socket's record (first word %08x)\n", kWho,
            static_cast<unsigned>(rec.magic));
    if (fd >= 0) sys().close(fd);
    return failPrivate(conn, SI_EINTERN, SI_ERR_INTERN);
  }
  // The descriptor must be a socket of the family and type announced.
  int domain = -1, type = -1;
  socklen_t len = sizeof domain;
  bool valid = fd >= 0 && (msg.msg_flags & MSG_CTRUNC) == 0 &&
               sys().getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
               (len = sizeof type, sys().getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) &&
               si::SiFamilyOf(domain) == rec.family && si::SiTypeOf(type) == rec.type;
  if (!valid) {
    DPTRC(TrcFileDefault, 1, u"%s: no valid descriptor received; WSASocket failed (%d)\n", kWho,
          fd >= 0 ? EPROTOTYPE : EBADF);
    if (fd >= 0) sys().close(fd);
    return failPrivate(conn, SI_EINTERN, SI_ERR_INTERN);
  }
  noteSocket(fd);
  received->socketNo = fd;
  received->family = rec.family;
  received->type = rec.type;
  received->lastError = 0;
  const ORV_UTF16* fam = SiFamilyName(received);
  const ORV_UTF16* typ = SiSockTypeName(received);
  DPTRC(TrcFileDefault, 2, u"%s: received sock %d (%s, %s)\n", kWho, fd, fam ? fam : u"-",
        typ ? typ : u"-");
  return SI_OK;
}
