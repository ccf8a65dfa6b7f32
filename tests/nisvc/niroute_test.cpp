// Route strings and the route connect: the parser as a table of routes, the
// route message's own checks, the table form, masked traces, and connects
// straight to an address and along a route through a small router of the
// test's own (a thread that takes the next hop of an "NI_ROUTE" message,
// connects it, answers "NI_PONG" or "NI_RTERR" and then relays bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "nisvc/nisvc.h"
#include "support/socket_read.h"
#include "support/text16.h"
#include "text/byteorder.h"

namespace {

using nitest::ErrField;
using nitest::U8;

struct Entry {
  std::string host, serv, pass;
};

// Walks the message from offset 0, letting NiBufIRouteGetNext advance `off` past each entry, and
// stops at the first refusal, so a list shorter than `m.entries` shows the parser rejected an
// entry.
std::vector<Entry> Entries(const NiRouteMsg& m) {
  std::vector<Entry> out;
  uint32_t off = 0;
  for (int i = 0; i < m.entries; ++i) {
    ORV_UTF16 h[NI_ROUTE_HOST_UNITS], s[NI_ROUTE_SERV_UNITS], p[20];
    if (NiBufIRouteGetNext(&m, &off, h, s, p, nullptr, nullptr, nullptr) != 0) break;
    out.push_back({U8(h), U8(s), U8(p)});
  }
  return out;
}

// `msg_` is reused by every case; each NiBufIHostToRoute call fills it anew rather than appending.
class RouteTest : public nitest::NiTest {
 protected:
  NiRouteMsg msg_;
};

// Hops without /S get 3299 and the last hop takes the `serv` argument. For example,
// "/H/r1/H/r2/S/3200/H/dest/S/3210" gives r1:3299, r2:3200, dest:3210. A non-ASCII character in a
// host comes out as '#'.
TEST_F(RouteTest, RouteStringsBecomeEntries) {
  struct Case {
    const char16_t* route;
    const char16_t* serv;
    std::vector<Entry> expect;
  } cases[] = {
      {u"plainhost", u"3200", {{"plainhost", "3200", ""}}},
      {u"/H/r1/H/r2/S/3200/H/dest/S/3210", u"3210",
       {{"r1", "3299", ""}, {"r2", "3200", ""}, {"dest", "3210", ""}}},
      {u"/H/r1/W/secret/H/dest", u"orvdp", {{"r1", "3299", ""}, {"dest", "orvdp", "secret"}}},
      {u"/H/r1/P/pw1/H/dest/P/pw2", u"3200", {{"r1", "3299", "pw1"}, {"dest", "3200", "pw2"}}},
      // The handed-on password wins over the hop's own.
      {u"/H/r1/W/given/H/dest/P/own", u"3200", {{"r1", "3299", ""}, {"dest", "3200", "given"}}},
      {u"/H/r1/S/3298/P/a/b/H/dest", u"3200", {{"r1", "3298", "a/b"}, {"dest", "3200", ""}}},
      {u"/H/only", u"3201", {{"only", "3201", ""}}},
      {u"/H/h\u00e9st", u"3200", {{"h#st", "3200", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.route));
    // A freshly built message has taken nothing yet, so `left` equals `entries` and the next-entry
    // offset is 0.
    ASSERT_EQ(NiBufIHostToRoute(c.route, c.serv, 0, &msg_), 0);
    EXPECT_EQ(memcmp(msg_.eyecatcher, "NI_ROUTE", 8), 0);
    EXPECT_EQ(msg_.version, NI_VERSION);
    EXPECT_EQ(msg_.two, 2);
    EXPECT_EQ(msg_.entries, c.expect.size());
    EXPECT_EQ(msg_.left, msg_.entries);
    EXPECT_EQ(OrvGetBe32(msg_.nextBE), 0u);
    std::vector<Entry> got = Entries(msg_);
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.expect[i].host) << i;
      EXPECT_EQ(got[i].serv, c.expect[i].serv) << i;
      EXPECT_EQ(got[i].pass, c.expect[i].pass) << i;
    }
  }
  // The third argument only sets `rawMode` in the header; the route itself is parsed the same way.
  ASSERT_EQ(NiBufIHostToRoute(u"x", u"1", 1, &msg_), 0);
  EXPECT_EQ(msg_.rawMode, 1);
}

// With TrcLevel 2 the parser traces the route string, and every /W and /P value must appear as ***
// in it.
TEST_F(RouteTest, PasswordsNeverReachTheTrace) {
  TrcLevel = 2;
  ASSERT_EQ(NiBufIHostToRoute(u"/H/r1/W/wsecret/H/r2/P/psecret/H/dest/S/3210", u"3200", 0, &msg_), 0);
  ORV_UTF16 masked[128];
  // Masking runs up to the next "/H", so a password containing a slash ("ws/x") is hidden whole.
  ASSERT_EQ(NiSecStr2(u"/H/r1/W/ws/x/H/r2/P/ps/H/d", masked, 128), 0);
  EXPECT_EQ(U8(masked), "/H/r1/W/***/H/r2/P/***/H/d");
  std::string t = Trace();
  EXPECT_NE(t.find("RouteString </H/r1/W/***/H/r2/P/***/H/dest/S/3210>"), std::string::npos) << t;
  // The route names service 3210 while the argument says 3200; the parser traces that mismatch,
  // and the route's value is what the first test's cases expect for the last hop.
  EXPECT_NE(t.find("service in route <3210> != servname param <3200>"), std::string::npos) << t;
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

TEST_F(RouteTest, FullRoutesAndMalformedMessagesAreRefused) {
  // 255 hops fit, a 256th does not.
  std::u16string route;
  // Each "/H/h" adds one entry, so this is exactly 255 entries.
  for (int i = 0; i < 255; ++i) route += u"/H/h";
  ASSERT_EQ(NiBufIHostToRoute(route.c_str(), u"1", 0, &msg_), 0);
  EXPECT_EQ(msg_.entries, 255);
  route += u"/H/h";
  EXPECT_EQ(NiBufIHostToRoute(route.c_str(), u"1", 0, &msg_), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiBufIAddRouteEntry: max 255 entries supported");
  // An entry that does not fit into the area.
  std::u16string big(9997, u'b');
  EXPECT_EQ(NiBufIHostToRoute(big.c_str(), u"1", 0, &msg_), NIETOO_SMALL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiBufIAddRouteEntry: not enough space (10001>10000-0)");
  big.resize(9996);
  EXPECT_EQ(NiBufIHostToRoute(big.c_str(), u"1", 0, &msg_), 0);

  // Layout for the damaged copies below: entry "a" occupies 2+5+1 = 8 bytes ("a", "3299", empty
  // password, each NUL-ended), so offset 8 is where "b" starts.
  ASSERT_EQ(NiBufIHostToRoute(u"/H/a/H/b", u"1", 0, &msg_), 0);
  uint32_t len = OrvGetBe32(msg_.lenBE);
  // Each case spoils a copy of the message and starts reading at `offset`. The parser must refuse
  // with NIEINVAL and leave the offset where it was.
  struct Bad {
    const char* what;
    void (*spoil)(NiRouteMsg*);
    uint32_t offset;
  } bad[] = {
      {"offset at the end", [](NiRouteMsg*) {}, len},
      {"offset past the end", [](NiRouteMsg*) {}, len + 7},
      {"length beyond the area", [](NiRouteMsg* m) { OrvPutBe32(m->lenBE, 20000); }, 0},
      {"unterminated password", [](NiRouteMsg* m) { m->area[OrvGetBe32(m->lenBE) - 1] = 'x'; }, 8},
      {"service ends the area", [](NiRouteMsg* m) { OrvPutBe32(m->lenBE, 4); }, 0},
      {"more left than entries", [](NiRouteMsg* m) { m->left = 3; }, 0},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // A copy keeps `msg_` intact for the next case.
    NiRouteMsg m = msg_;
    b.spoil(&m);
    uint32_t off = b.offset;
    ErrClear();
    EXPECT_EQ(NiBufIRouteGetNext(&m, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), NIEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiBufIRouteGetNext: invalid route received");
    EXPECT_EQ(off, b.offset);  // nothing taken
  }
  // A host longer than a route table row is refused, not cut to another name.
  std::u16string longHost(60, u'l');
  ASSERT_EQ(NiBufIHostToRoute(longHost.c_str(), u"1", 0, &msg_), 0);
  uint32_t off = 0;
  ORV_UTF16 h[NI_ROUTE_HOST_UNITS];
  EXPECT_EQ(NiBufIRouteGetNext(&msg_, &off, h, nullptr, nullptr, nullptr, nullptr, nullptr), NIEINVAL);
}

// Taking two entries and then setting the next offset and `left` = 2 makes the message look as if
// two routers had already passed it on.
TEST_F(RouteTest, HopIndexAndTable) {
  // Two entries taken: routers write the address they used over a taken host.
  ASSERT_EQ(NiBufIHostToRoute(u" 10.9.8.7", u"3299", 0, &msg_), 0);
  ASSERT_EQ(NiBufIAddRouteEntry(u" foo", u"3299", u"", &msg_), 0);
  ASSERT_EQ(NiBufIAddRouteEntry(u"10.0.0.2", u"3200", u"", &msg_), 0);
  ASSERT_EQ(NiBufIAddRouteEntry(u"10.0.0.3", u"3210", u"pw", &msg_), 0);
  uint32_t off = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(NiBufIRouteGetNext(&msg_, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  OrvPutBe32(msg_.nextBE, off);
  msg_.left = 2;
  NI_NODEADDR a;
  uint16_t port = 0;
  int hop = -1;
  ASSERT_EQ(NiBufIRouteGetNext(&msg_, &off, nullptr, nullptr, nullptr, &a, &port, &hop), 0);
  EXPECT_EQ(ntohs(port), 3200);
  EXPECT_EQ(hop, 1);
  EXPECT_EQ(a.addr[15], 2);
  EXPECT_EQ(a.addr[10], 0xFF);

  TrcLevel = 2;
  NiRouteTableRow rows[4];
  int count = 0;
  ASSERT_EQ(NiBufIRouteToTable(&count, &msg_, rows, 4), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(U8(rows[0].host), "10.9.8.7");
  EXPECT_EQ(U8(rows[0].serv), "3299");
  EXPECT_EQ(U8(rows[1].host), "");  // " foo" is no address
  EXPECT_EQ(U8(rows[2].host), "10.0.0.2");
  EXPECT_EQ(U8(rows[3].serv), "3210");
  EXPECT_NE(Trace().find("NiBufIRouteToTable result from total 4 entries:\n"), std::string::npos);
  // The traced table marks the entry the next offset points at with "< next".
  EXPECT_NE(Trace().find("10.0.0.2            /3200                          < next\n"), std::string::npos)
      << Trace();

  // The public form: checks, then the same table.
  EXPECT_EQ(NiRouteToTable(&count, u"/H/a/S/1/H/b/P/x", nullptr, 4), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiRouteToTable: parameter invalid (pRouteTable == NULL)");
  // `count` reports both entries even though only one row was offered, and the password never
  // reaches the trace.
  ASSERT_EQ(NiRouteToTable(&count, u"/H/a/S/1/H/b/P/xpw", rows, 1), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(U8(rows[0].host), "a");
  EXPECT_EQ(Trace().find("xpw"), std::string::npos);
}

// --- connects -----------------------------------------------------------------------------------

int ListenLoopback(uint16_t* port) {
  // The port is left 0 by value-initialisation, so the kernel picks a free one, which getsockname
  // reads back. No call's result is checked.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  listen(fd, 4);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

// Frames a message as a 4-byte big-endian length and then the body. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
void SendMsg(int fd, const void* body, uint32_t len) {
  uint32_t be = htonl(len);
  send(fd, &be, 4, MSG_NOSIGNAL);
  send(fd, body, len, MSG_NOSIGNAL);
}

// One router hop: serves one client, then relays until either side closes.
class Router {
 public:
  // silent: takes the hop but never answers.
  explicit Router(bool silent = false)
      : silent_(silent), fd_(ListenLoopback(&port)), thread_([this] { Serve(); }) {}
  // Setting `stop_` ends Serve's 50 ms poll wait and Relay's loop. Joining before closing `fd_`
  // keeps the thread from polling a closed descriptor.
  ~Router() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // Filled by ListenLoopback inside the constructor; this works because `port` is declared, and so
  // initialised, before `fd_`. `thread_` is declared last, so Serve starts only once the other
  // members are ready.
  uint16_t port = 0;
  std::string lastPass;              // the password of the entry it took
  // Counts taken hops. It is written on the router thread and read by the test, hence atomic.
  std::atomic<int> routes{0};

 private:
  // Serves exactly one client. It polls in 50 ms steps so the destructor can stop it even if
  // nobody connects. A short read leaves `body` empty, which leads to the error answer.
  void Serve() {
    pollfd pfd{fd_, POLLIN, 0};
    while (!stop_ && poll(&pfd, 1, 50) == 0) {}
    if (stop_) return;
    int client = accept(fd_, nullptr, nullptr);
    uint32_t be = 0;
    std::vector<uint8_t> body;
    if (lktest::ReadFull(client, &be, 4)) {
      body.resize(ntohl(be));
      if (!lktest::ReadFull(client, body.data(), body.size())) body.clear();
    }
    // A message shorter than the route header is never parsed; it is treated as an unreachable
    // hop.
    int next = body.size() >= NI_ROUTE_HEAD ? TakeHop(body) : -1;
    if (next < 0) {
      // "NI_RTERR": no text, the route code of an unreachable partner.
      uint8_t err[24] = {'N', 'I', '_', 'R', 'T', 'E', 'R', 'R', 0, NI_VERSION, 0, 0};
      uint32_t code = htonl(static_cast<uint32_t>(NIEROUT_CONN_REFUSED));
      memcpy(err + 12, &code, 4);
      SendMsg(client, err, sizeof err);
    } else {
      ++routes;
      NiRouteMsg* m = reinterpret_cast<NiRouteMsg*>(body.data());
      // TakeHop has already advanced the message, so with entries left it is forwarded to the next
      // router. Only the last hop answers NI_PONG itself, and a silent router answers nothing,
      // leaving the client to time out.
      if (m->left > 0) SendMsg(next, body.data(), static_cast<uint32_t>(body.size()));
      else if (!silent_) SendMsg(client, NI_PONG, sizeof NI_PONG);
      Relay(client, next);
      close(next);
    }
    close(client);
  }
  // Takes the next entry, connects it: the connected socket or -1.
  int TakeHop(std::vector<uint8_t>& body) {
    NiRouteMsg* m = reinterpret_cast<NiRouteMsg*>(body.data());
    uint32_t off = OrvGetBe32(m->nextBE);
    const char* host = reinterpret_cast<const char*>(m->area + off);
    const char* serv = host + strlen(host) + 1;
    const char* pass = serv + strlen(serv) + 1;
    lastPass = pass;
    OrvPutBe32(m->nextBE, off + static_cast<uint32_t>(pass + strlen(pass) + 1 - host));
    --m->left;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(atoi(serv)));
    inet_pton(AF_INET, host, &sin.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // At most 400 polls of 50 ms each. Each ready side's data is copied to the other, and a recv of
  // 0 or an error from either side ends the relay.
  void Relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    for (int rounds = 0; rounds < 400 && !stop_; ++rounds) {
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are included so that a closed side is read, returns 0, and ends the
        // relay.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  bool silent_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RouteConnect : public nitest::NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    ASSERT_EQ(NiServerHandleForPort(&serverPort_, &listen_), 0);
  }
  // Accepts the connection that arrived and checks one message each way.
  void Exchange(NI_HDL client) {
    NI_HDL server = -1;
    ASSERT_EQ(NiAcceptEx(listen_, 5000, &server, nullptr, nullptr), 0);
    int n = 0;
    ASSERT_EQ(NiWrite(client, "hello", 6, 5000, &n), 0);
    char buf[16] = {};
    ASSERT_EQ(NiRead(server, buf, sizeof buf, 5000, &n), 0);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(NiWrite(server, "back", 5, 5000, &n), 0);
    ASSERT_EQ(NiRead(client, buf, sizeof buf, 5000, &n), 0);
    EXPECT_STREQ(buf, "back");
    NiCloseHandle(server);
  }
  // Renders a port as decimal UTF-16 for the route and service arguments.
  static std::u16string W(uint16_t p) { return lktest::U16(std::to_string(p)); }
  uint16_t serverPort_ = 0;
  NI_HDL listen_ = -1;
};

TEST_F(RouteConnect, BufferedConnectToAnAddress) {
  NI_NODEADDR lo = nitest::Loopback();
  NI_HDL hdl = -1;
  NI_RC rc = NiBufHandleForAddr(&lo, serverPort_, 5000, &hdl);
  // The connect may still be in progress; NiWritePeek waits until the handle can be written, that
  // is, until it is connected.
  ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
  ASSERT_EQ(NiWritePeek(hdl, 5000), 0);
  Exchange(hdl);
  NiCloseHandle(hdl);
}

TEST_F(RouteConnect, PlainAndBufferedConnectsAlongARoute) {
  TrcLevel = 2;
  {
    Router router;
    std::u16string route = u"/H/127.0.0.1/S/" + W(router.port) + u"/W/routepw/H/127.0.0.1";
    NI_HDL hdl = -1;
    ASSERT_EQ(NiHandle(route.c_str(), W(serverPort_).c_str(), 5000, &hdl), 0);
    // A route connect through NiHandle must hand back a handle without the buffered extension.
    EXPECT_EQ(NiIRecord(hdl)->bufExt, nullptr);  // a plain handle again
    Exchange(hdl);
    NiCloseHandle(hdl);
    EXPECT_EQ(router.lastPass, "routepw");  // handed on to the hop it connects
  }
  std::string t = Trace();
  EXPECT_NE(t.find("NiBufIConnect: connect to route:\n"), std::string::npos) << t;
  // The trace lists the route with the password shown as "<pass>", never its value.
  EXPECT_NE(t.find("\t<pass>\n"), std::string::npos);
  EXPECT_NE(t.find("forward route to ORVrouter"), std::string::npos);
  EXPECT_EQ(t.find("routepw"), std::string::npos);

  // Two routers in a chain, a buffered handle that waits for the answer.
  Router first, second;
  // The first router takes the entry (second router, pw2) and the second router takes the
  // destination entry, whose password is empty. A timeout of -1 waits for the chain's answer.
  std::u16string route = u"/H/127.0.0.1/S/" + W(first.port) + u"/H/127.0.0.1/S/" + W(second.port) +
                         u"/P/pw2/H/127.0.0.1";
  NI_HDL hdl = -1;
  ASSERT_EQ(NiBufHandle(route.c_str(), W(serverPort_).c_str(), -1, &hdl), 0);
  Exchange(hdl);
  NiCloseHandle(hdl);
  EXPECT_EQ(first.routes, 1);
  EXPECT_EQ(second.routes, 1);
  EXPECT_EQ(first.lastPass, "pw2");
  EXPECT_EQ(second.lastPass, "");
}

TEST_F(RouteConnect, ChainErrorsCloseTheHandle) {
  // Taken before the routers exist, so the final comparisons show that no descriptor survives the
  // failed connects.
  int fds = nitest::OpenFds();
  {
    Router router;
    std::u16string route = u"/H/127.0.0.1/S/" + W(router.port) + u"/H/127.0.0.1";
    NI_HDL hdl = 7;
    ErrClear();
    // The router cannot reach DeadPort and answers NI_RTERR with NIEROUT_CONN_REFUSED. The connect
    // returns that code and sets the handle to -1.
    EXPECT_EQ(NiHandle(route.c_str(), W(nitest::DeadPort()).c_str(), 5000, &hdl), NIEROUT_CONN_REFUSED);
    EXPECT_EQ(hdl, -1);
  }
  {
    Router router;
    std::u16string route = u"/H/127.0.0.1/S/" + W(router.port) + u"/H/127.0.0.1";
    NI_HDL hdl = 7;
    EXPECT_EQ(NiBufHandle(route.c_str(), W(nitest::DeadPort()).c_str(), -1, &hdl), NIEROUT_CONN_REFUSED);
    EXPECT_EQ(hdl, -1);
  }
  {
    // A chain that never answers: the plain connect gives up and keeps no handle.
    Router router(true);
    std::u16string route = u"/H/127.0.0.1/S/" + W(router.port) + u"/H/127.0.0.1";
    NI_HDL hdl = 7;
    EXPECT_EQ(NiHandle(route.c_str(), W(serverPort_).c_str(), 100, &hdl), NIETIMEOUT);
    EXPECT_EQ(hdl, -1);
    NI_HDL server = -1;
    // The silent router did connect to the server, so that stray connection is accepted and closed
    // here to keep the descriptor count even.
    if (NiAcceptEx(listen_, 2000, &server, nullptr, nullptr) == 0) NiCloseHandle(server);
  }
  EXPECT_EQ(nitest::OpenFds(), fds);
  // A first hop nobody listens on.
  std::u16string route = u"/H/127.0.0.1/S/" + W(nitest::DeadPort()) + u"/H/127.0.0.1";
  NI_HDL hdl = 7;
  // With the first hop itself refused, the plain connect error comes back rather than a route
  // code.
  EXPECT_EQ(NiHandle(route.c_str(), W(serverPort_).c_str(), 5000, &hdl), NIECONN_REFUSED);
  EXPECT_EQ(nitest::OpenFds(), fds);
}

TEST_F(RouteConnect, BufferedRouteWithoutWaitingGetsItsAnswerLater) {
  Router router;
  std::u16string route = u"/H/127.0.0.1/S/" + W(router.port) + u"/H/127.0.0.1";
  NI_HDL hdl = -1;
  // With a timeout of 0 the handle comes back before the chain's answer arrives.
  NI_RC rc = NiBufHandle(route.c_str(), W(serverPort_).c_str(), 0, &hdl);
  ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
  ASSERT_GE(hdl, 0);
  // The user message waits behind the route until the chain has answered.
  int n = 0;
  NI_RC wrc = NiWrite(hdl, "early", 6, 0, &n);
  // Without waiting, the write may be queued, refused as queue-full or time out; each outcome is
  // handled below.
  EXPECT_TRUE(wrc == 0 || wrc == NIEQUE_FULL || wrc == NIETIMEOUT) << wrc;
  NI_HDL server = -1;
  ASSERT_EQ(NiAcceptEx(listen_, 5000, &server, nullptr, nullptr), 0);
  char buf[16] = {};
  // Reading on the client processes the answer and writes the queue.
  EXPECT_EQ(NiRead(hdl, buf, sizeof buf, 300, &n), NIETIMEOUT);
  // A write that timed out is sent again; a queued one is waited out with NiWritePeek.
  if (wrc == NIETIMEOUT) ASSERT_EQ(NiWrite(hdl, "early", 6, 5000, &n), 0);
  else ASSERT_EQ(NiWritePeek(hdl, 5000), 0);
  ASSERT_EQ(NiRead(server, buf, sizeof buf, 5000, &n), 0);
  EXPECT_STREQ(buf, "early");
  NiCloseHandle(server);
  NiCloseHandle(hdl);
}

}  // namespace
