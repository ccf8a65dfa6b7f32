// NI datagram handles: the handle form (bind, connect, send, receive,
// checks, multicast groups) and the per-thread form (bind, connect once and
// re-connect on a change of target, wakeup datagrams, datagrams too long for
// the thread's buffer), with a second process as the sender.
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "os/osseam.h"
#include "support/helper.h"
#include "support/support.h"
#include "support/text16.h"
#include "support/trace_capture.h"

namespace {

using nitest::ErrField;
using nitest::Loopback;

using nitest::Mapped;
using lktest::U16;

// Counts the places where what occurs in text. The search resumes one character after each hit, so
// overlapping hits count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NiDg : public nitest::NiTest {
 public:
  // A datagram handle bound on loopback to a port of the kernel's choice;
  // its port in network order.
  NI_HDL Bound(uint16_t* port) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    NI_HDL h = -1;
    EXPECT_EQ(NiDgHdlCreate(&h), 0);
    NI_NODEADDR lo = Loopback();
    // Port 0 leaves the choice of port to the kernel.
    EXPECT_EQ(NiDgHdlBind(h, &lo, 0), 0);
    uint16_t hostPort = 0;
    // NiHdlGetName gives the port in host order. The caller gets it in network order, as the send
    // and connect calls take it.
    EXPECT_EQ(NiHdlGetName(h, nullptr, &hostPort, nullptr), 0);
    *port = htons(hostPort);
    return h;
  }
  // One datagram of a handle, waiting up to 5 s.
  static std::string Receive(NI_HDL h, NI_NODEADDR* from = nullptr, uint16_t* port = nullptr) {
    char buf[2048];
    uint32_t n = 0;
    if (NiPeek(h, 5000) != 0) return "<none>";
    NI_RC rc = NiDgHdlRecvFrom(h, from, port, buf, sizeof buf, &n);
    // A failed read shows its code, e.g. "<rc -20>", so a check can compare one string either way.
    return rc == 0 ? std::string(buf, n) : "<rc " + std::to_string(rc) + ">";
  }
  // The thread's next datagram as text, or the code.
  static std::string ThreadReceive(int32_t timeout = 5000) {
    uint8_t* buf = nullptr;
    uint32_t n = 0;
    // NiDgReceive points buf at its data, and the text copies n bytes from there at once.
    NI_RC rc = NiDgReceive(&buf, &n, timeout);
    return rc == 0 ? std::string(reinterpret_cast<char*>(buf), n) : "<rc " + std::to_string(rc) + ">";
  }
};

// --- the handle form -----------------------------------------------------------------------------

TEST_F(NiDg, HandlesSendAndReceiveBothWays) {
  uint16_t pa = 0, pb = 0;
  NI_HDL a = Bound(&pa), b = Bound(&pb);
  NITAB_ENTRY* rec = NiIRecord(a);
  ASSERT_NE(rec, nullptr);
  // A handle that is only bound stays unconnected and has a datagram socket.
  EXPECT_EQ(rec->mType, NI_DG_UNCONNECTED);
  EXPECT_EQ(rec->con.mSocket.type, SI_SOCK_DGRAM);
  uint32_t sent = 0;
  ASSERT_EQ(NiDgHdlSendTo(a, Loopback(), pb, "to b", 4, &sent), 0);
  EXPECT_EQ(sent, 4u);
  NI_NODEADDR from;
  uint16_t fromPort = 0;
  EXPECT_EQ(Receive(b, &from, &fromPort), "to b");
  // The sender's address is the loopback, and its port equals pa, in the network order Bound gave.
  EXPECT_EQ(memcmp(&from, Loopback().addr, 16), 0);
  EXPECT_EQ(fromPort, pa);

  // Connected: plain sends go to the peer; the record keeps it.
  ASSERT_EQ(NiDgHdlConnect(b, Loopback(), pa), 0);
  // Connecting changes the record's type and stores the peer's port in network order.
  EXPECT_EQ(NiIRecord(b)->mType, NI_DG_CONNECTED);
  EXPECT_EQ(NiIRecord(b)->con.port, pa);
  ASSERT_EQ(NiDgHdlSend(b, "to a", 4, nullptr), 0);
  // Without an address out the length and the port still come back.
  char buf[16];
  uint32_t n = 0;
  fromPort = 0;
  ASSERT_EQ(NiPeek(a, 5000), 0);
  ASSERT_EQ(NiDgHdlRecvFrom(a, nullptr, &fromPort, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "to a");
  EXPECT_EQ(fromPort, pb);

  // A datagram longer than the buffer: its head and NIETOO_BIG, never a
  // whole-looking piece; the one after it is untouched.
  ASSERT_EQ(NiDgHdlSendTo(b, Loopback(), pa, "0123456789abcdef", 16, nullptr), 0);
  ASSERT_EQ(NiDgHdlSendTo(b, Loopback(), pa, "0123456789", 10, nullptr), 0);
  ErrClear();
  n = 0;
  ASSERT_EQ(NiPeek(a, 5000), 0);
  // The buffer of 10 takes the first 10 of the 16 bytes. The rest of that datagram is dropped, and
  // the RC field reads -20.
  EXPECT_EQ(NiDgHdlRecvFrom(a, nullptr, nullptr, buf, 10, &n), NIETOO_BIG);
  EXPECT_EQ(std::string(buf, n), "0123456789");
  EXPECT_EQ(ErrField(ERR_FLD_RC), "-20");
  // The second datagram has exactly 10 bytes, so it fits whole and returns 0. Its text equals the
  // first one's head, so only the code tells the two apart.
  EXPECT_EQ(NiDgHdlRecvFrom(a, nullptr, nullptr, buf, 10, &n), 0);
  EXPECT_EQ(std::string(buf, n), "0123456789");

  // Nothing waiting on a non-blocking handle: time-out.
  ASSERT_EQ(NiHdlSetBlockmode(a, 0), 0);
  EXPECT_EQ(NiDgHdlRecvFrom(a, nullptr, nullptr, buf, sizeof buf, &n), NIETIMEOUT);
  EXPECT_EQ(NiDgHdlClose(a), 0);
  // After the close, the handle number has no record.
  EXPECT_EQ(NiIRecord(a), nullptr);
  EXPECT_EQ(NiDgHdlClose(b), 0);
}

TEST_F(NiDg, NamesResolveThroughTheCaches) {
  uint16_t pa = 0;
  NI_HDL a = Bound(&pa);
  // The port as a decimal service text in host order, for the calls that take names.
  std::u16string portText = U16(std::to_string(ntohs(pa)));
  NI_HDL b = -1;
  ASSERT_EQ(NiDgHdlCreate(&b), 0);
  ASSERT_EQ(NiDgHdlBindName(b, u"", u"0"), 0);  // any address, a port of the kernel's
  ASSERT_EQ(NiDgHdlSendToName(b, u"127.0.0.1", portText.c_str(), "named", 5, nullptr), 0);
  EXPECT_EQ(Receive(a), "named");
  ASSERT_EQ(NiDgHdlConnectName(b, nullptr, portText.c_str()), 0);  // loopback
  ASSERT_EQ(NiDgHdlSend(b, "looped", 6, nullptr), 0);
  EXPECT_EQ(Receive(a), "looped");

  // Long enough to reach the host-name and service-name limits that the messages name.
  std::u16string longHost(64, u'h');
  std::u16string longServ(32, u'1');
  struct Row {
    const char* what;
    std::function<NI_RC()> call;
    const char* detail;  // error information; null: a trace line instead
    const char* line;
  };
  const Row rows[] = {
      {"no service", [&] { return NiDgHdlBindName(b, nullptr, nullptr); }, "NiDgHdlBindName: parameter invalid (pServName == NULL)", nullptr},
      {"long service", [&] { return NiDgHdlBindName(b, nullptr, longServ.c_str()); }, "NiDgHdlBindName: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)", nullptr},
      {"long host", [&] { return NiDgHdlConnectName(b, longHost.c_str(), u"1"); }, "NiDgHdlConnectName: parameter invalid (strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN)", nullptr},
      {"long host to", [&] { return NiDgHdlSendToName(b, longHost.c_str(), u"1", "x", 1, nullptr); }, "NiDgHdlSendToName: parameter invalid (pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN)", nullptr},
      {"unknown service", [&] { return NiDgHdlSendToName(b, u"127.0.0.1", u"no-such-service-zz", "x", 1, nullptr); }, nullptr, "NiDgHdlSendToName: invalid service 'no-such-service-zz'"},
      {"unknown host", [&] { return NiDgHdlConnectName(b, u"no-such-host.invalid", u"1"); }, nullptr, "NiDgHdlConnectName: invalid hostname 'no-such-host.invalid'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ErrClear();
    // Every row fails with NIEINVAL. The length checks leave their text in the detail field, and
    // the name lookups leave a trace line instead.
    EXPECT_EQ(r.call(), NIEINVAL);
    if (r.detail) {
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.detail);
    }
    if (r.line) {
      EXPECT_NE(Trace().find(r.line), std::string::npos) << Trace();
    }
  }
  NiDgHdlClose(a);
  NiDgHdlClose(b);
}

TEST_F(NiDg, OperationsCheckTheirHandles) {
  NITAB_ENTRY *c = nullptr, *s = nullptr;
  // c and s are a stream pair from the fixture, and lis is a listening handle: handles of the
  // wrong kind for the datagram calls.
  Pair(&c, &s);
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NI_HDL d = -1;
  ASSERT_EQ(NiDgHdlCreate(&d), 0);
  char buf[8];
  struct Row {
    const char* detail;
    std::function<NI_RC()> call;
  };
  // Each row breaks one check. d is only created, never connected, which is why a plain send on it
  // is refused.
  const Row rows[] = {
      {"NiDgHdlCreate: parameter invalid (pHandle == NULL)", [&] { return NiDgHdlCreate(nullptr); }},
      {"NiDgHdlSend: invalid hdl 999", [&] { return NiDgHdlSend(999, "x", 1, nullptr); }},
      {"NiDgHdlSend: parameter invalid (pData == NULL)", [&] { return NiDgHdlSend(d, nullptr, 1, nullptr); }},
      {"NiDgHdlSend: parameter invalid (dataLen < 0)", [&] { return NiDgHdlSend(d, "x", -1, nullptr); }},
      {"NiDgHdlSend: parameter invalid (pHdl->mType == NI_LISTEN)", [&] { return NiDgHdlSend(lis->hdl, "x", 1, nullptr); }},
      {"NiDgHdlSend: parameter invalid (pHdl->con.mSocket.type != SI_SOCK_DGRAM)", [&] { return NiDgHdlSend(c->hdl, "x", 1, nullptr); }},
      {"NiDgHdlSend: parameter invalid (pHdl->mType != NI_DG_CONNECTED)", [&] { return NiDgHdlSend(d, "x", 1, nullptr); }},
      {"NiDgHdlSendTo: parameter invalid (pData == NULL)", [&] { return NiDgHdlSendTo(d, Loopback(), 1, nullptr, 1, nullptr); }},
      {"NiDgHdlRecvFrom: parameter invalid (pBuffer == NULL)", [&] { return NiDgHdlRecvFrom(d, nullptr, nullptr, nullptr, 1, nullptr); }},
      {"NiDgHdlRecvFrom: parameter invalid (bufferLen < 0)", [&] { return NiDgHdlRecvFrom(d, nullptr, nullptr, buf, -1, nullptr); }},
      {"NiDgHdlRecvFrom: parameter invalid (pHdl->con.mSocket.type != SI_SOCK_DGRAM)", [&] { return NiDgHdlRecvFrom(s->hdl, nullptr, nullptr, buf, 8, nullptr); }},
      {"NiDgHdlClose: parameter invalid (pHdl->con.mSocket.type != SI_SOCK_DGRAM)", [&] { return NiDgHdlClose(c->hdl); }},
      {"NiDgHdlBind: parameter invalid (pHdl->mType == NI_LISTEN)", [&] { return NiDgHdlBind(lis->hdl, nullptr, 0); }},
      {"NiDgHdlJoinGroup: parameter invalid (NI_IS_ADDR_MULTICAST( mcNodeAddr ) == FALSE)", [&] { return NiDgHdlJoinGroup(d, Mapped(10, 0, 0, 1)); }},
      {"NiDgHdlLeaveGroup: parameter invalid (NI_IS_ADDR_MULTICAST( mcNodeAddr ) == FALSE)", [&] { return NiDgHdlLeaveGroup(d, Mapped(240, 0, 0, 1)); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.detail);
    ErrClear();
    EXPECT_EQ(r.call(), NIEINVAL);
    // The detail names the failed check, so each row compares it whole.
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.detail);
  }
  // A refused stream handle is still there.
  EXPECT_NE(NiIRecord(c->hdl), nullptr);
  NiDgHdlClose(d);
  NiICloseHandle(lis, 1, 0);
  NiICloseHandle(c, 0, 0);
  NiICloseHandle(s, 0, 0);
}

// setsockopt recorder: multicast memberships are taken down and answered 0.
struct OptCall {
  // One recorded membership call. mreq stays zero when the option length is not that of ip_mreq.
  int level, option;
  struct ip_mreq mreq;
};
// Calls recorded by recordSetsockopt, cleared by the test before use.
std::vector<OptCall> gOptCalls;
// The table's setsockopt from before the override, for the options that are not recorded.
int (*gRealSetsockopt)(int, int, int, const void*, socklen_t);
// Membership options are recorded and answered 0, so no kernel join happens. Every other option
// goes to the saved call.
int recordSetsockopt(int fd, int level, int name, const void* v, socklen_t len) {
  if (level == IPPROTO_IP && (name == IP_ADD_MEMBERSHIP || name == IP_DROP_MEMBERSHIP)) {
    OptCall c{level, name, {}};
    if (len == sizeof c.mreq) memcpy(&c.mreq, v, len);
    gOptCalls.push_back(c);
    return 0;
  }
  return gRealSetsockopt(fd, level, name, v, len);
}

TEST_F(NiDg, GroupsAreJoinedAndLeftByMembership) {
  NI_HDL d = -1;
  ASSERT_EQ(NiDgHdlCreate(&d), 0);
  gOptCalls.clear();
  {
    OsSysOverride calls("record-options");
    // Saves the table's setsockopt before replacing it, so recordSetsockopt can pass other options
    // on.
    gRealSetsockopt = calls->setsockopt;
    calls->setsockopt = recordSetsockopt;
    // Level 2, so that the join and leave lines checked below are written.
    TrcLevel = 2;
    EXPECT_EQ(NiDgHdlJoinGroup(d, Mapped(224, 0, 0, 1)), 0);
    EXPECT_EQ(NiDgHdlLeaveGroup(d, Mapped(224, 0, 0, 1)), 0);
    TrcLevel = 1;
  }
  ASSERT_EQ(gOptCalls.size(), 2u);
  EXPECT_EQ(gOptCalls[0].option, IP_ADD_MEMBERSHIP);
  EXPECT_EQ(gOptCalls[1].option, IP_DROP_MEMBERSHIP);
  for (const OptCall& c : gOptCalls) {
    EXPECT_EQ(ntohl(c.mreq.imr_multiaddr.s_addr), 0xE0000001u);
    EXPECT_EQ(c.mreq.imr_interface.s_addr, 0u);
  }
  std::string t = Trace();
  EXPECT_NE(t.find("NiIDgHdlGroupAdm: join 224.0.0.1 on interface 0.0.0.0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIDgHdlGroupAdm: leave 224.0.0.1 on interface 0.0.0.0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("set option IPPROTO_IP-IP_ADD_MEMBERSHIP of hdl"), std::string::npos) << t;
  NiDgHdlClose(d);
}

TEST_F(NiDg, MulticastOnLoopbackReachesTheGroup) {
  uint16_t port = 0;
  NI_HDL member = -1;
  ASSERT_EQ(NiDgHdlCreate(&member), 0);
  ASSERT_EQ(NiDgHdlBind(member, nullptr, 0), 0);  // any address: group datagrams arrive
  uint16_t hostPort = 0;
  ASSERT_EQ(NiHdlGetName(member, nullptr, &hostPort, nullptr), 0);
  port = htons(hostPort);
  // A group of its own per process, on the loopback interface.
  NI_NODEADDR group = Mapped(239, 255, static_cast<uint8_t>(getpid() >> 8), static_cast<uint8_t>(getpid()));
  NI_NODEADDR lo = Loopback();
  // A last argument of 1 joins the group on the loopback interface, and 0 leaves it again.
  NI_RC rc = NiIDgHdlGroupAdm(NiIRecord(member), &group, &lo, 1);
  // A join that fails ends the test as skipped, not failed. The member is closed first, because
  // GTEST_SKIP returns from the test.
  if (rc != 0) {
    std::string why = ErrField(ERR_FLD_ERRNO_TEXT);
    NiDgHdlClose(member);
    GTEST_SKIP() << "the kernel has no multicast route on loopback (" << why << ")";
  }
  NI_HDL sender = -1;
  ASSERT_EQ(NiDgHdlCreate(&sender), 0);
  // The sender's group datagrams leave through the loopback interface, where the member joined.
  ASSERT_EQ(NiSetIP_MulticastIF(sender, lo), 0);
  ASSERT_EQ(NiDgHdlSendTo(sender, group, port, "to the group", 12, nullptr), 0);
  EXPECT_EQ(Receive(member), "to the group");
  EXPECT_EQ(NiIDgHdlGroupAdm(NiIRecord(member), &group, &lo, 0), 0);
  NiDgHdlClose(sender);
  NiDgHdlClose(member);
}

// --- the per-thread form -------------------------------------------------------------------------

TEST_F(NiDg, ThreadBindTakesAFreePortAndReplacesTheOldHandle) {
  ErrClear();
  // Before any NiDgBind the thread has no handle, so the receive fails with -8 and the detail says
  // so.
  EXPECT_EQ(ThreadReceive(0), "<rc -8>");
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiIDgReceive: hdl not bound");
  NI_HDL none = -1;
  EXPECT_EQ(NiDgGetHdl(&none), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiDgGetHdl: parameter invalid (pThrGlobData->pDgListenHdl == NULL)");

  uint16_t first = 0, second = 0;
  // A null address. The port comes back in host order, chosen between 10000 and 65000.
  ASSERT_EQ(NiDgBind(nullptr, &first), 0);
  EXPECT_GE(first, 10000);
  EXPECT_LE(first, 65000);
  NI_HDL h1 = -1, h2 = -1;
  ASSERT_EQ(NiDgGetHdl(&h1), 0);
  uint16_t bound = 0;
  ASSERT_EQ(NiHdlGetName(h1, nullptr, &bound, nullptr), 0);
  EXPECT_EQ(bound, first);  // host order
  // A second bind replaces the first handle, and the trace notes the handle that already existed.
  ASSERT_EQ(NiDgBind(nullptr, &second), 0);
  ASSERT_EQ(NiDgGetHdl(&h2), 0);
  EXPECT_NE(NiIRecord(h2), nullptr);
  // If the new handle got the same number, that number's record is the new one, so the check
  // applies only when the numbers differ.
  if (h1 != h2) {
    EXPECT_EQ(NiIRecord(h1), nullptr);
  }
  EXPECT_NE(Trace().find("NiIDgBind: nidg_hdl already exists (hdl " + std::to_string(h1) + ")"), std::string::npos);
  // The per-thread close forgets both handles.
  EXPECT_EQ(NiIDgThrClose(), 0);
  EXPECT_EQ(NiIRecord(h2), nullptr);
  EXPECT_EQ(NiDgGetHdl(&h2), NIEINVAL);
}

TEST_F(NiDg, ThreadSendConnectsOnceAndReconnectsOnAnotherTarget) {
  uint16_t mine = 0, other = 0;
  ASSERT_EQ(NiDgBind(nullptr, &mine), 0);
  NI_HDL o = Bound(&other);
  NI_NODEADDR lo = Loopback();
  TrcLevel = 2;
  // The first send connects the thread's send handle to loopback:mine. Ports here are in host
  // order, as NiDgBind returns them.
  ASSERT_EQ(NiDg2Send("one", 3, &lo, nullptr, mine), 0);
  // The same target given by name and service: the handle stays connected and sends as it is.
  ASSERT_EQ(NiDgSend("two", 3, u"127.0.0.1", U16(std::to_string(mine)).c_str(), 0), 0);
  // Another port makes the handle re-connect, which leaves it connected to other.
  ASSERT_EQ(NiDg2Send("three", 5, &lo, nullptr, ntohs(other)), 0);
  TrcLevel = 1;
  EXPECT_EQ(ThreadReceive(), "one");
  EXPECT_EQ(ThreadReceive(), "two");
  EXPECT_EQ(Receive(o), "three");
  NITAB_ENTRY* send = NiIGetThrGlob()->pDgSendHdl;
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->mType, NI_DG_CONNECTED);
  // The record holds the port in network order, as Bound returned other.
  EXPECT_EQ(send->con.port, other);
  std::string t = Trace();
  std::string hdl = std::to_string(send->hdl);
  // Each of the three trace lines appears once: one connect, one send on the kept connection, and
  // one re-connect.
  EXPECT_EQ(Count(t, "NiIDgSend: connect hdl " + hdl + " to "), 1u) << t;
  EXPECT_EQ(Count(t, "NiIDgSend: sending on connected datagram hdl " + hdl + "\n"), 1u) << t;
  EXPECT_EQ(Count(t, "NiIDgSend: re-connect hdl " + hdl + " to "), 1u) << t;
  NiDgHdlClose(o);
}

TEST_F(NiDg, ThreadReceiveTellsWakeupsAndDatagramsTooLong) {
  uint16_t mine = 0;
  ASSERT_EQ(NiDgBind(nullptr, &mine), 0);
  NI_NODEADDR lo = Loopback();
  // One buffer of NI_DG_RECV_LEN + 1 bytes, from which each row sends its first len bytes.
  std::string room(NI_DG_RECV_LEN + 1, 'x');
  struct Row {
    int len;
    std::string want;
  };
  // Datagrams of 0 or 1 byte are wakeups. From 2 up to NI_DG_RECV_LEN bytes they arrive as sent,
  // and one byte more gives NIETOO_BIG.
  const Row rows[] = {
      {0, "<rc -9>"},  // NIEWAKEUP
      {1, "<rc -9>"},
      {2, "xx"},
      {NI_DG_RECV_LEN, std::string(NI_DG_RECV_LEN, 'x')},
      {NI_DG_RECV_LEN + 1, "<rc -20>"},  // NIETOO_BIG
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.len);
    ASSERT_EQ(NiDg2Send(room.data(), r.len, &lo, nullptr, mine), 0);
    EXPECT_EQ(ThreadReceive(), r.want);
  }
  // The last row leaves its code in the error information.
  EXPECT_EQ(ErrField(ERR_FLD_RC), "-20");
  // A service name too long is refused, not passed over for the port.
  std::u16string longServ(32, u'1');
  ErrClear();
  // Both senders refuse the 32-character service. Only the second call's detail is checked, since
  // it overwrites the first.
  EXPECT_EQ(NiDgSend("x", 1, u"127.0.0.1", longServ.c_str(), mine), NIEINVAL);
  EXPECT_EQ(NiDg2Send("x", 1, &lo, longServ.c_str(), mine), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiDg2Send: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)");
  // Neither refused call sent anything, so a receive with time-out 0 returns -5.
  EXPECT_EQ(ThreadReceive(0), "<rc -5>");
  // Wakeups followed by data: the data.
  ASSERT_EQ(NiDg2Send("v", 1, &lo, nullptr, mine), 0);
  ASSERT_EQ(NiDg2Send("", 0, &lo, nullptr, mine), 0);
  ASSERT_EQ(NiDg2Send("after", 5, &lo, nullptr, mine), 0);
  // Waits 50 ms, so that all three datagrams are queued before the receive.
  NiWait(50);
  // The receive passes over the two wakeups and returns the data after them.
  EXPECT_EQ(ThreadReceive(), "after");
  EXPECT_EQ(ThreadReceive(0), "<rc -5>");
  // The wakeup's line names its sender.
  {
    // Trace level 2 within this block, so the wakeup line is written.
    lktest::TraceLevel level(2);
    ASSERT_EQ(NiDg2Send("", 0, &lo, nullptr, mine), 0);
    EXPECT_EQ(ThreadReceive(), "<rc -9>");
  }
  EXPECT_NE(Trace().find("received WAKEUP datagram from 127.0.0.1:"), std::string::npos) << Trace();
}

// Send and connect through the fault-injection table.
struct SendInject {
  // The table's connect and send from before the override, called whenever no failure is due.
  int (*realConnect)(int, const struct sockaddr*, socklen_t);
  ssize_t (*realSend)(int, const void*, size_t, int);
  int connectFailsAt;  // the n-th connect (1 based) fails with EADDRNOTAVAIL; 0 none
  int sendFails;       // sends still to fail with ENOBUFS
  // Connects seen so far, counted by injConnect whether they fail or not.
  int connects;
};
SendInject gSend;
int injConnect(int fd, const struct sockaddr* a, socklen_t l) {
  // The count is raised first, so connectFailsAt 2 fails the second connect and 0 never matches.
  if (++gSend.connects == gSend.connectFailsAt) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  return gSend.realConnect(fd, a, l);
}
ssize_t injSend(int fd, const void* b, size_t n, int f) {
  // Fails the next sendFails sends, then passes every send on.
  if (gSend.sendFails > 0) {
    --gSend.sendFails;
    errno = ENOBUFS;
    return -1;
  }
  return gSend.realSend(fd, b, n, f);
}

TEST_F(NiDg, AFailedSendDropsTheThreadsSendHandle) {
  uint16_t mine = 0;
  ASSERT_EQ(NiDgBind(nullptr, &mine), 0);
  NI_NODEADDR lo = Loopback();
  {
    OsSysOverride calls("inject-send");
    // No connect fails, and the first send fails with ENOBUFS.
    gSend = {calls->connect, calls->send, 0, 1, 0};
    calls->send = injSend;
    // The failed send returns NIEINTERN, and the thread's send handle is dropped.
    EXPECT_EQ(NiDg2Send("lost", 4, &lo, nullptr, mine), NIEINTERN);
    EXPECT_EQ(NiIGetThrGlob()->pDgSendHdl, nullptr);
    // The next send starts with a new socket.
    EXPECT_EQ(NiDg2Send("kept", 4, &lo, nullptr, mine), 0);
  }
  EXPECT_EQ(ThreadReceive(), "kept");
}

TEST_F(NiDg, AFailedReconnectSendsUnconnected) {
  uint16_t mine = 0, other = 0;
  ASSERT_EQ(NiDgBind(nullptr, &mine), 0);
  NI_HDL o = Bound(&other);
  NI_NODEADDR lo = Loopback();
  {
    OsSysOverride calls("inject-connect");
    // The second connect fails: the first send connects to mine, and the re-connect to other
    // fails.
    gSend = {calls->connect, calls->send, 2, 0, 0};
    calls->connect = injConnect;
    ASSERT_EQ(NiDg2Send("first", 5, &lo, nullptr, mine), 0);
    // The send still succeeds, unconnected, and reaches other.
    EXPECT_EQ(NiDg2Send("second", 6, &lo, nullptr, ntohs(other)), 0);
  }
  NITAB_ENTRY* send = NiIGetThrGlob()->pDgSendHdl;
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->mType, NI_DG_UNCONNECTED);
  // Left unconnected, the record keeps the any-address as its peer.
  EXPECT_TRUE(NiIsAnyAddr(&send->con.addr));
  EXPECT_EQ(ThreadReceive(), "first");
  EXPECT_EQ(Receive(o), "second");
  // Unconnected it reaches any target.
  ASSERT_EQ(NiDg2Send("third", 5, &lo, nullptr, mine), 0);
  EXPECT_EQ(ThreadReceive(), "third");
  NiDgHdlClose(o);
}

// --- two processes -------------------------------------------------------------------------------

// The helper role: a second process sends to the two ports of its arguments
// with the per-thread form and checks its own trace (in the file of the third).
void sendFromHelper(unsigned p1, unsigned p2, const char* trace) {
  // The helper's trace goes to the file named by the third argument, so this process can read it
  // back afterwards.
  FILE* f = fopen(trace, "w");
  ASSERT_NE(f, nullptr);
  TrcFileDefault = f;
  TrcLevel = 2;
  NI_NODEADDR lo = Loopback();
  std::u16string serv = U16(std::to_string(p1));
  std::string big(2000, 'b');
  // NI starts itself on the first per-thread call.
  ASSERT_EQ(NiDgSend("one", 3, u"127.0.0.1", serv.c_str(), 0), 0);
  // The sequence is: connect for one, keep the connection for two, re-connect to p2 for three,
  // re-connect back to p1 for the 2000 bytes, keep it for v. That gives the counts 1, 2 and 2.
  ASSERT_EQ(NiDg2Send("two", 3, &lo, nullptr, static_cast<uint16_t>(p1)), 0);
  ASSERT_EQ(NiDg2Send("three", 5, &lo, nullptr, static_cast<uint16_t>(p2)), 0);
  ASSERT_EQ(NiDg2Send(big.data(), static_cast<int>(big.size()), &lo, nullptr, static_cast<uint16_t>(p1)), 0);
  ASSERT_EQ(NiDg2Send("v", 1, &lo, nullptr, static_cast<uint16_t>(p1)), 0);
  fclose(f);
  // Resets the trace file before reading it back, so no later line goes to the closed file.
  TrcFileDefault = nullptr;
  std::ifstream in(trace);
  std::stringstream all;
  all << in.rdbuf();
  std::string t = all.str();
  EXPECT_EQ(Count(t, "NiIDgSend: connect hdl"), 1u) << t;
  EXPECT_EQ(Count(t, "NiIDgSend: sending on connected datagram hdl"), 2u) << t;
  EXPECT_EQ(Count(t, "NiIDgSend: re-connect hdl"), 2u) << t;
}
int senderRole(const lktest::HelperArgs& args) {
  // Exactly three arguments are needed, the two ports and the trace path, else the exit code is 2.
  // A failed check gives 1.
  if (args.size() != 3) return 2;
  sendFromHelper(unsigned(atoi(args[0].c_str())), unsigned(atoi(args[1].c_str())), args[2].c_str());
  return ::testing::Test::HasFailure() ? 1 : 0;
}
// Registering at static initialisation makes the role known under "nidg-sender" before RunHelper
// asks for it.
bool registered = lktest::RegisterHelper("nidg-sender", senderRole);

TEST_F(NiDg, DatagramsFromAnotherProcess) {
  uint16_t p1 = 0, net2 = 0;
  ASSERT_EQ(NiDgBind(nullptr, &p1), 0);
  NI_HDL second = Bound(&net2);
  std::string dir = lktest::MakeTempDir("nidg");
  std::string trace = dir + "/sender.trc";
  lktest::HelperOptions opt;
  // Both ports are in host order: p1 as NiDgBind gave it, and net2 converted from network order.
  opt.args = {std::to_string(p1), std::to_string(ntohs(net2)), trace};
  ASSERT_EQ(lktest::RunHelper("nidg-sender", opt), 0) << "sender failed";
  // The thread's datagrams arrive in sending order: one, two, the one too long, then the wakeup.
  EXPECT_EQ(ThreadReceive(), "one");
  EXPECT_EQ(ThreadReceive(), "two");
  EXPECT_EQ(ThreadReceive(), "<rc -20>");  // 2000 bytes: longer than the thread's buffer
  EXPECT_EQ(ThreadReceive(), "<rc -9>");   // the one-byte wakeup, nothing after it
  NI_NODEADDR from;
  // "three" went to the second handle, from a loopback address.
  EXPECT_EQ(Receive(second, &from), "three");
  EXPECT_EQ(memcmp(&from, Loopback().addr, 16), 0);
  NiDgHdlClose(second);
  lktest::RemoveTree(dir);
}

}  // namespace
