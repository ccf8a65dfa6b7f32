// NI socket options: every getter and setter against the kernel's own
// getsockopt, the listen-handle rules, argument checks, the set trace with
// its names, retries and failures of the option calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "os/osseam.h"
#include "text/byteorder.h"

namespace {

using nitest::ErrField;

class NiOpt : public nitest::NiTest {
 public:
  // A connected stream handle and a datagram handle, as handle numbers.
  NI_HDL Stream() {
    // Both pointers start null, so if Pair leaves the client unset, Stream returns -1 instead of
    // reading an indeterminate pointer; callers assert the handle is not negative.
    NITAB_ENTRY *c = nullptr, *s = nullptr;
    Pair(&c, &s);
    return c ? c->hdl : -1;
  }
  // A failed create is reported through EXPECT_EQ and leaves h at -1, which the caller's ASSERT_GE
  // then stops on.
  NI_HDL Datagram() {
    NI_HDL h = -1;
    EXPECT_EQ(NiDgHdlCreate(&h), 0);
    return h;
  }
  // Maps a handle to the descriptor the kernel knows, so kernelValue can read the option behind
  // NI's back.
  static int Fd(NI_HDL h) {
    int fd = -1;
    EXPECT_EQ(NiHdlToSock(h, &fd), 0);
    return fd;
  }
};

// The kernel's value of an option, as one number: a flag or size as such,
// linger as on * 100000 + seconds, an IPv4 address as its host-order value.
int64_t kernelValue(int fd, int level, int option) {
  // One buffer sized to the largest answer (int, linger or in_addr) serves every option; len
  // starts at the whole union and getsockopt writes back how much it filled.
  union {
    int i;
    struct linger l;
    struct in_addr a;
  } u;
  // Zeroing first makes any bytes the kernel does not write read as zero in the int view.
  memset(&u, 0, sizeof u);
  socklen_t len = sizeof u;
  EXPECT_EQ(getsockopt(fd, level, option, &u, &len), 0) << strerror(errno);
  // The level is checked as well because option numbers are only unique within a level; linger on
  // with 7 seconds gives 1 * 100000 + 7 = 100007.
  if (option == SO_LINGER && level == SOL_SOCKET) return u.l.l_onoff * 100000LL + u.l.l_linger;
  if (option == IP_MULTICAST_IF && level == IPPROTO_IP) return ntohl(u.a.s_addr);
  return u.i;
}

using nitest::Mapped;

TEST_F(NiOpt, EveryOptionRoundTripsAgainstTheKernel) {
  // Getters answer in the same shape as kernelValue.
  using Getter = std::function<NI_RC(NI_HDL, int64_t*)>;
  // Adapts a byte getter to the common shape; the 7 preloaded into v makes a getter that reports
  // success without writing show 7, which never matches the expected 0 or 1.
  auto flag = [](NI_RC (*get)(NI_HDL, uint8_t*)) -> Getter {
    return [get](NI_HDL h, int64_t* out) {
      uint8_t v = 7;
      NI_RC rc = get(h, &v);
      *out = v;
      return rc;
    };
  };
  // Same adapter for 32-bit getters, again preloaded with 7 so a silent getter is caught.
  auto u32 = [](NI_RC (*get)(NI_HDL, uint32_t*)) -> Getter {
    return [get](NI_HDL h, int64_t* out) {
      uint32_t v = 7;
      NI_RC rc = get(h, &v);
      *out = v;
      return rc;
    };
  };
  // Packs on and timeout exactly as kernelValue does, so both sides compare as one number.
  Getter linger = [](NI_HDL h, int64_t* out) {
    uint8_t on = 7;
    uint32_t t = 7;
    NI_RC rc = NiGetSO_Linger(h, &on, &t);
    *out = on * 100000LL + t;
    return rc;
  };
  Getter mcIf = [](NI_HDL h, int64_t* out) {
    NI_NODEADDR a;
    // Filling with 0x55 makes unwritten bytes fail the IPv4-mapped prefix check below.
    memset(&a, 0x55, sizeof a);
    NI_RC rc = NiGetIP_MulticastIF(h, &a);
    // The address comes back IPv4-mapped.
    EXPECT_EQ(memcmp(a.addr, Mapped(0, 0, 0, 0).addr, 12), 0);
    *out = OrvGetBe32(a.addr + 12);
    return rc;
  };
  // One row per option value: how to set it, where the kernel keeps it, the number getsockopt must
  // show, and the NI getter that must agree.
  struct Case {
    const char* what;
    bool datagram;
    std::function<NI_RC(NI_HDL)> set;
    int level, option;
    int64_t kernel;  // what getsockopt shows after the set
    Getter get;
  };
  // In the 16-bit linger row, 0x10005 cut to its low 16 bits is 5, so the kernel shows 1 * 100000
  // + 5 = 100005; each buffer row expects twice the requested size, 32768 to 65536 and 40000 to
  // 80000.
  const Case cases[] = {
      {"reuse on", false, [](NI_HDL h) { return NiSetSO_ReuseAddr(h, 1); }, SOL_SOCKET, SO_REUSEADDR, 1, flag(NiGetSO_ReuseAddr)},
      {"reuse off", false, [](NI_HDL h) { return NiSetSO_ReuseAddr(h, 0); }, SOL_SOCKET, SO_REUSEADDR, 0, flag(NiGetSO_ReuseAddr)},
      {"keep-alive on", false, [](NI_HDL h) { return NiSetSO_KeepAlive(h, 1); }, SOL_SOCKET, SO_KEEPALIVE, 1, flag(NiGetSO_KeepAlive)},
      {"keep-alive off", false, [](NI_HDL h) { return NiSetSO_KeepAlive(h, 0); }, SOL_SOCKET, SO_KEEPALIVE, 0, flag(NiGetSO_KeepAlive)},
      {"linger on 7 s", false, [](NI_HDL h) { return NiSetSO_Linger(h, 1, 7); }, SOL_SOCKET, SO_LINGER, 100007, linger},
      {"linger keeps 16 bits", false, [](NI_HDL h) { return NiSetSO_Linger(h, 1, 0x10005); }, SOL_SOCKET, SO_LINGER, 100005, linger},
      {"linger off", false, [](NI_HDL h) { return NiSetSO_Linger(h, 0, 0); }, SOL_SOCKET, SO_LINGER, 0, linger},
      // The kernel keeps twice the size asked for (its own bookkeeping).
      {"send buffer", false, [](NI_HDL h) { return NiSetSO_SndBuf(h, 32768); }, SOL_SOCKET, SO_SNDBUF, 65536, u32(NiGetSO_SndBuf)},
      {"receive buffer", false, [](NI_HDL h) { return NiSetSO_RcvBuf(h, 32768); }, SOL_SOCKET, SO_RCVBUF, 65536, u32(NiGetSO_RcvBuf)},
      {"no delay off", false, [](NI_HDL h) { return NiSetTCP_NoDelay(h, 0); }, IPPROTO_TCP, TCP_NODELAY, 0, flag(NiGetTCP_NoDelay)},
      {"no delay on", false, [](NI_HDL h) { return NiSetTCP_NoDelay(h, 1); }, IPPROTO_TCP, TCP_NODELAY, 1, flag(NiGetTCP_NoDelay)},
      {"datagram send buffer", true, [](NI_HDL h) { return NiSetSO_SndBuf(h, 40000); }, SOL_SOCKET, SO_SNDBUF, 80000, u32(NiGetSO_SndBuf)},
      {"multicast hops", true, [](NI_HDL h) { return NiSetIP_MulticastTTL(h, 5); }, IPPROTO_IP, IP_MULTICAST_TTL, 5, u32(NiGetIP_MulticastTTL)},
      {"multicast interface", true, [](NI_HDL h) { return NiSetIP_MulticastIF(h, Mapped(127, 0, 0, 1)); }, IPPROTO_IP, IP_MULTICAST_IF, 0x7F000001, mcIf},
  };
  // Each case gets a new handle, so an option left by one row cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NI_HDL h = c.datagram ? Datagram() : Stream();
    ASSERT_GE(h, 0);
    ASSERT_EQ(c.set(h), 0);
    // Reading the kernel first proves the setter reached the socket; the getter is then held to
    // that same number.
    EXPECT_EQ(kernelValue(Fd(h), c.level, c.option), c.kernel);
    int64_t got = -1;
    ASSERT_EQ(c.get(h, &got), 0);
    EXPECT_EQ(got, c.kernel);
    NiCloseHandle(h);
  }
}

TEST_F(NiOpt, ListenHandlesTakeOnlyAddressReuse) {
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  ASSERT_NE(lis, nullptr);
  int fd = Fd(lis->hdl);
  // The handle's descriptor must be the listen record's IP socket, otherwise the kernel reads
  // below would look at a different socket.
  ASSERT_EQ(fd, lis->lis.mIPSocket.socketNo);
  // Set on the IP socket, both ways.
  ASSERT_EQ(NiSetSO_ReuseAddr(lis->hdl, 0), 0);
  EXPECT_EQ(kernelValue(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  uint8_t v = 9;
  ASSERT_EQ(NiGetSO_ReuseAddr(lis->hdl, &v), 0);
  EXPECT_EQ(v, 0);
  // Setting it back to 1 proves the listen path writes both values rather than only clearing.
  ASSERT_EQ(NiSetSO_ReuseAddr(lis->hdl, 1), 0);
  EXPECT_EQ(kernelValue(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // Everything else is refused before the socket is touched.
  int keepAlive = static_cast<int>(kernelValue(fd, SOL_SOCKET, SO_KEEPALIVE));
  ErrClear();
  EXPECT_EQ(NiSetSO_KeepAlive(lis->hdl, keepAlive ? 0 : 1), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetSO_KeepAlive: parameter invalid (pHdl->mType == NI_LISTEN)");
  EXPECT_EQ(kernelValue(fd, SOL_SOCKET, SO_KEEPALIVE), keepAlive);
  uint32_t size = 0;
  // Getters other than address reuse are refused on listen handles as well.
  EXPECT_EQ(NiGetSO_SndBuf(lis->hdl, &size), NIEINVAL);
  NiICloseHandle(lis, 1, 0);
}

// The handle is checked before the pointers, and the pointer checks follow parameter order: with
// both linger pointers null pOnOff is named, and only when it is set is pTimeout reported.
TEST_F(NiOpt, ArgumentsAndHandlesAreCheckedInOrder) {
  NI_HDL h = Stream();
  NI_NODEADDR a;
  uint8_t b;
  uint32_t u;
  struct Row {
    const char* want;  // the error information's text
    std::function<NI_RC()> call;
  };
  const Row rows[] = {
      {"NiGetSO_ReuseAddr: invalid hdl 9999", [&] { return NiGetSO_ReuseAddr(9999, &b); }},
      {"NiSetSO_RcvBuf: invalid hdl -1", [&] { return NiSetSO_RcvBuf(-1, 1); }},
      {"NiGetSO_ReuseAddr: parameter invalid (pValue == NULL)", [&] { return NiGetSO_ReuseAddr(h, nullptr); }},
      {"NiGetSO_KeepAlive: parameter invalid (pValue == NULL)", [&] { return NiGetSO_KeepAlive(h, nullptr); }},
      {"NiGetSO_Linger: parameter invalid (pOnOff == NULL)", [&] { return NiGetSO_Linger(h, nullptr, nullptr); }},
      {"NiGetSO_Linger: parameter invalid (pTimeout == NULL)", [&] { return NiGetSO_Linger(h, &b, nullptr); }},
      {"NiGetSO_SndBuf: parameter invalid (pValue == NULL)", [&] { return NiGetSO_SndBuf(h, nullptr); }},
      {"NiGetSO_RcvBuf: parameter invalid (pValue == NULL)", [&] { return NiGetSO_RcvBuf(h, nullptr); }},
      {"NiGetIP_MulticastIF: parameter invalid (pAddr == NULL)", [&] { return NiGetIP_MulticastIF(h, nullptr); }},
      {"NiGetIP_MulticastTTL: parameter invalid (pHops == NULL)", [&] { return NiGetIP_MulticastTTL(h, nullptr); }},
      {"NiGetTCP_NoDelay: parameter invalid (pValue == NULL)", [&] { return NiGetTCP_NoDelay(h, nullptr); }},
  };
  // ErrClear before each call ensures the detail and module read afterwards belong to that call
  // alone.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    ErrClear();
    EXPECT_EQ(r.call(), NIEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.want);
    EXPECT_EQ(ErrField(ERR_FLD_MODULE), "nixx");
  }
  // An invalid handle is also written to the trace as a warning line.
  EXPECT_NE(Trace().find("*** WARNING => NiGetSO_ReuseAddr: invalid hdl 9999"), std::string::npos);
  (void)a;
  (void)u;
  NiCloseHandle(h);
}

TEST_F(NiOpt, SetsAreTracedWithLevelAndOptionNames) {
  NI_HDL h = Stream();
  // Level 2 traces every handle's option sets without marking the handle itself.
  TrcLevel = 2;
  ASSERT_EQ(NiSetTCP_NoDelay(h, 1), 0);
  // Keep-alive 2 is accepted, yet the trace expected below shows FALSE: only 1 is printed as TRUE.
  ASSERT_EQ(NiSetSO_KeepAlive(h, 2), 0);
  ASSERT_EQ(NiSetSO_Linger(h, 1, 3), 0);
  // Linger with on = 2 is likewise traced as OFF, since only 1 prints ON.
  ASSERT_EQ(NiSetSO_Linger(h, 2, 3), 0);
  // Buffer sizes are not flags, so their trace line ends in "?".
  ASSERT_EQ(NiSetSO_SndBuf(h, 20000), 0);
  // Back at level 1, the later set is traced only because of the handle's own trace flag.
  TrcLevel = 1;
  std::string t = Trace();
  std::string hdl = std::to_string(h);
  for (std::string line : {"NiISetSockOpt: set option SI_IPPROTO_TCP-TCP_NODELAY of hdl " + hdl + " TRUE\n",
                           "NiISetSockOpt: set option SOL_SOCKET-SO_KEEPALIVE of hdl " + hdl + " FALSE\n",
                           "NiISetSockOpt: set option SOL_SOCKET-SO_LINGER of hdl " + hdl + " ON\n",
                           "NiISetSockOpt: set option SOL_SOCKET-SO_LINGER of hdl " + hdl + " OFF\n",
                           "NiISetSockOpt: set option SOL_SOCKET-SO_SNDBUF of hdl " + hdl + " ?\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  // A traced handle writes the line at level 1.
  ASSERT_EQ(NiHdlSetTrace(h, 1), 0);
  // This line appears at level 1 only because NiHdlSetTrace marked the handle.
  ASSERT_EQ(NiSetSO_RcvBuf(h, 20000), 0);
  EXPECT_NE(Trace().find("set option SOL_SOCKET-SO_RCVBUF of hdl " + hdl + " ?\n"), std::string::npos);
  NiCloseHandle(h);
}

// Each number goes through both name lookups independently; a row expects "?" from the lookup that
// has no entry for it, so 6 has a level name but no option name, 1 has only an option name, and 2
// has neither.
TEST(NiOptNames, LevelAndOptionNames) {
  struct Row {
    int n;
    const char* level;
    const char* option;
  };
  const Row rows[] = {{65535, "SOL_SOCKET", "?"},      {0, "IPPROTO_IP", "?"},
                      {41, "IPPROTO_IPV6", "?"},       {6, "SI_IPPROTO_TCP", "?"},
                      {4097, "?", "SO_SNDBUF"},        {4098, "?", "SO_RCVBUF"},
                      {4103, "?", "SO_ERROR"},         {4, "?", "SO_REUSEADDR"},
                      {8, "?", "SO_KEEPALIVE"},        {128, "?", "SO_LINGER"},
                      {9, "?", "IP_MULTICAST_IF"},     {10, "?", "IP_MULTICAST_TTL"},
                      {11, "?", "IP_MULTICAST_LOOP"},  {12, "?", "IP_ADD_MEMBERSHIP"},
                      {13, "?", "IP_DROP_MEMBERSHIP"}, {1, "?", "TCP_NODELAY"},
                      {2, "?", "?"}};
  for (const Row& r : rows) {
    EXPECT_EQ(nitest::U8(NiISockLevelName(r.n)), r.level) << r.n;
    EXPECT_EQ(nitest::U8(NiISockOptName(r.n)), r.option) << r.n;
  }
}

// Option calls through the fault-injection table: interrupted calls are
// repeated, failures reported with the level and option names.
struct OptInject {
  // The setsockopt in place before the override, called once the injected failures run out.
  int (*realSet)(int, int, int, const void*, socklen_t);
  int err;
  int times;  // how many calls fail (-1: all)
};
// A global, because the injector is a plain function pointer and cannot capture state.
OptInject gOpt;
// While times is not zero each call fails with err; a positive count goes down by one per call and
// -1 never reaches zero, so times = 2 fails twice and the third call reaches the real setsockopt.
int injSetsockopt(int fd, int level, int name, const void* v, socklen_t len) {
  if (gOpt.times != 0) {
    if (gOpt.times > 0) --gOpt.times;
    errno = gOpt.err;
    return -1;
  }
  return gOpt.realSet(fd, level, name, v, len);
}

// EINTR twice must be retried through to success; EBADF maps to NIEINVAL and ENOMEM to NIEINTERN,
// each failing on every attempt.
TEST_F(NiOpt, InterruptedSetsRepeatAndFailuresNameTheOption) {
  struct Row {
    const char* what;
    int err, times;
    NI_RC want;
  };
  const Row rows[] = {{"interrupted twice", EINTR, 2, 0},
                      {"bad descriptor", EBADF, -1, NIEINVAL},
                      {"no memory", ENOMEM, -1, NIEINTERN}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    NI_HDL h = Stream();
    int fd = Fd(h);
    NI_RC rc;
    {
      // The inner block ends the override's lifetime before results are checked, so the kernel
      // read below uses getsockopt directly.
      OsSysOverride calls("inject-option");
      // The current pointer is saved before it is replaced, so the injector can forward to it.
      gOpt = {calls->setsockopt, r.err, r.times};
      calls->setsockopt = injSetsockopt;
      ErrClear();
      rc = NiSetSO_KeepAlive(h, 1);
    }
    EXPECT_EQ(rc, r.want);
    if (r.want == 0) {
      // The value reached the kernel despite the two interrupted attempts, which shows the set was
      // repeated.
      EXPECT_EQ(kernelValue(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    } else {
      EXPECT_EQ(ErrField(ERR_FLD_RC), std::to_string(r.want));
      std::string t = Trace();
      EXPECT_NE(t.find("NiISetSockOpt: SiSetSockOpt failed for hdl " + std::to_string(h)), std::string::npos) << t;
      EXPECT_NE(t.find("SOL_SOCKET-SO_KEEPALIVE"), std::string::npos) << t;
    }
    NiCloseHandle(h);
  }
}

TEST_F(NiOpt, MulticastInterfaceOfAnIPv6HandleIsRefused) {
  while (NiIUseCount() > 0) NiExit();
  ASSERT_EQ(NiInit3(64, 1), 0);
  NI_HDL h = -1;
  if (NiDgHdlCreate(&h) != 0) GTEST_SKIP() << "no IPv6 datagram sockets on this host";
  NI_NODEADDR a;
  ErrClear();
  EXPECT_EQ(NiGetIP_MulticastIF(h, &a), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetIP_MulticastIF: parameter invalid (pHdl->con.mSocket.family != SI_AF_INET)");
  // The setter is refused in the same way as the getter.
  EXPECT_EQ(NiSetIP_MulticastIF(h, Mapped(127, 0, 0, 1)), NIEINVAL);
  NiCloseHandle(h);
}

}  // namespace
