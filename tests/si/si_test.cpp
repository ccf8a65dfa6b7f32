// Socket interface: codes and names, select masks, sockets over loopback,
// the outcome of pending connects, options, and the errno mapping of each
// operation group driven through the system-call table.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "si/si.h"
#include "si/siint.h"
#include "si/si_fixture.h"
#include "os/osseam.h"
#include "support/support.h"

namespace {

// A null result is turned into "(null)", so the rows can expect it for codes and operations that
// have no name.
std::u16string S(const ORV_UTF16* s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

const uint8_t kLoop4[4] = {127, 0, 0, 1};

// A listening IPv4 socket on a port the kernel chose.
struct Listener {
  SI_SOCK sock{};
  uint16_t port = 0;
  // Binding with port 0 lets the kernel choose a port; SiGetSockName then writes the chosen port
  // into port for clients to connect to.
  Listener() {
    EXPECT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &sock), SI_OK);
    EXPECT_EQ(SiBind(&sock, kLoop4, 4, &port), SI_OK);
    uint8_t a[4];
    EXPECT_EQ(SiGetSockName(&sock, a, 4, &port), SI_OK);
    EXPECT_EQ(SiListen(&sock, 5), SI_OK);
  }
  ~Listener() { SiClose(&sock); }
};

// Known codes have a name and a text. The unknown codes in the rows get null for both.
TEST(SiNames, CodesOperationsAndPrivateTexts) {
  struct Row {
    SI_RC rc;
    const char16_t* name;
    const char16_t* text;
  } rows[] = {
      {SI_OK, u"SI_OK", u"success"},
      {SI_EPORT_INUSE, u"SI_EPORT_INUSE", u"servive in use"},
      {SI_ETIMEOUT, u"SI_ETIMEOUT", u"server may be too busy"},
      {SI_EMFILE, u"SI_EMFILE", u"maximum for file descriptors reached"},
      {9, u"(null)", u"(null)"},
      {18, u"(null)", u"(null)"},
      {-1, u"(null)", u"(null)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(S(SiErrorName(r.rc)), r.name) << r.rc;
    EXPECT_EQ(S(SiRcText(r.rc)), r.text) << r.rc;
  }
  struct Op {
    uint16_t id;
    const char16_t* name;
    const char16_t* syscall;
  } ops[] = {
      {0, u"(none)", u"(none)"},          {SI_OP_SENDV, u"SiSendV", u"WSASend"},
      {SI_OP_GETBLOCKMODE, u"SiGetBlockMode", u"(none)"},
      {SI_OP_POLL, u"SiPoll", u"(none)"}, {SI_OP_PEEKPENDCONN, u"SiPeekPendConn", u"select, getsockopt"},
      {46, u"SiRecvSocket", u"recv, WSASocket, SetHandleInformation"},
      {47, u"(null)", u"(null)"},
  };
  for (const Op& o : ops) {
    EXPECT_EQ(S(SiFuncName(o.id)), o.name) << o.id;
    EXPECT_EQ(S(SiSysCallName(o.id)), o.syscall) << o.id;
  }
  ORV_UTF16 buf[128];
  // Private codes get the library's own texts, and a system errno gets the system text. A buffer
  // of 5 units holds "Conn" and its terminator.
  EXPECT_EQ(S(SiErrorText(2049, buf, 128)), u"protocol level or option not supported");
  EXPECT_EQ(S(SiErrorText(2051, buf, 128)), u"platform does not support a implementation");
  EXPECT_EQ(S(SiErrorText(ECONNREFUSED, buf, 128)), u"Connection refused");
  EXPECT_EQ(S(SiErrorText(ECONNREFUSED, buf, 5)), u"Conn");
}

TEST(SiMask, SortedUniqueAndBoundedByCapacity) {
  auto m = std::make_unique<SI_FDSET>();
  SiSelMaskZero(m.get());
  // SiSelMaskSet keeps slots sorted and free of duplicates, with at most the given capacity of 4.
  // So 9, 3, 7, 3, 12 give 3, 7, 9, 12: the second 3 is dropped.
  for (int32_t no : {9, 3, 7, 3, 12}) {
    SI_SOCK s{no, SI_AF_INET, SI_SOCK_STREAM, 0};
    SiSelMaskSet(&s, m.get(), 4);
  }
  ASSERT_EQ(m->count, 4u);
  EXPECT_EQ(m->slots[0], 3);
  EXPECT_EQ(m->slots[1], 7);
  EXPECT_EQ(m->slots[2], 9);
  EXPECT_EQ(m->slots[3], 12);
  SI_SOCK extra{5, SI_AF_INET, SI_SOCK_STREAM, 0};
  SiSelMaskSet(&extra, m.get(), 4);  // full: left out
  EXPECT_EQ(m->count, 4u);
  EXPECT_FALSE(SiSelMaskIsSet(&extra, m.get()));
  // Only the socket number is used to find the member; family and type are left zero.
  SI_SOCK seven{7, 0, 0, 0};
  SiSelMaskClr(&seven, m.get());
  EXPECT_EQ(m->count, 3u);
  EXPECT_FALSE(SiSelMaskIsSet(&seven, m.get()));
  EXPECT_TRUE(SiSelMaskIsSetNo(12, m.get()));
  EXPECT_FALSE(SiSelMaskIsSetNo(2, m.get()));
}

TEST(SiSocket, StartStopAndFixedAnswers) {
  int32_t err = 0;
  // SiExit before any start, and SiInit twice, both return OK.
  EXPECT_EQ(SiExit(&err), SI_OK);  // not started
  EXPECT_EQ(SiInit(&err), SI_OK);
  EXPECT_EQ(SiInit(&err), SI_OK);
  SI_SOCK s{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &s), SI_OK);
  uint8_t flag = 0;
  // Neither call is implemented. Each answers SI_ENOTIMPL and puts 2051 in the socket's lastError
  // or in the error word.
  EXPECT_EQ(SiGetBlockMode(&s, &flag), SI_ENOTIMPL);
  EXPECT_EQ(s.lastError, 2051u);
  err = 0;
  EXPECT_EQ(SiPoll(nullptr, 0, 0, nullptr, &err), SI_ENOTIMPL);
  EXPECT_EQ(err, 2051);
  // Any flag but exactly 1 makes the socket non-blocking.
  for (uint8_t mode : {2, 1, 0}) {
    ASSERT_EQ(SiSetBlockMode(&s, mode), SI_OK);
    bool nonBlocking = fcntl(s.socketNo, F_GETFL) & O_NONBLOCK;
    EXPECT_EQ(nonBlocking, mode != 1) << int(mode);
  }
  ASSERT_EQ(SiSetCloseExec(&s, 1), SI_OK);
  ASSERT_EQ(SiGetCloseExec(&s, &flag), SI_OK);
  EXPECT_EQ(flag, 1);
  // An unknown family is refused with SI_EINVAL_FAMI. An IPv4 address of 3 bytes is refused with
  // SI_EINTERN. Each leaves its own code in lastError.
  SI_SOCK bad{s.socketNo, 7, SI_SOCK_STREAM, 0};
  EXPECT_EQ(SiBind(&bad, kLoop4, 4, nullptr), SI_EINVAL_FAMI);
  EXPECT_EQ(bad.lastError, 2048u);
  EXPECT_EQ(SiBind(&s, kLoop4, 3, nullptr), SI_EINTERN);
  EXPECT_EQ(s.lastError, 2050u);
  EXPECT_EQ(SiClose(&s), SI_OK);
  EXPECT_EQ(SiExit(&err), SI_OK);
}

TEST(SiSocket, LoopbackExchangeAndOrderlyClose) {
  Listener l;
  SI_SOCK c{}, a{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &c), SI_OK);
  ASSERT_EQ(SiSetBlockMode(&l.sock, 0), SI_OK);
  // The listener is non-blocking, so an accept with no connection waiting returns SI_ETIMEOUT
  // instead of blocking.
  EXPECT_EQ(SiAccept(&l.sock, nullptr, 0, nullptr, &a), SI_ETIMEOUT);  // none waiting
  ASSERT_EQ(SiConnect(&c, kLoop4, 4, &l.port), SI_OK);
  uint8_t peer[4];
  uint16_t peerPort = 0;
  // SiPeek waits up to 5000 ms until the listener is readable, so the accept that follows has a
  // connection to take.
  ASSERT_EQ(SiPeek(&l.sock, SI_PEEK_READ, 5000), SI_OK);
  ASSERT_EQ(SiAccept(&l.sock, peer, 4, &peerPort, &a), SI_OK);
  EXPECT_EQ(memcmp(peer, kLoop4, 4), 0);
  EXPECT_EQ(a.family, SI_AF_INET);
  EXPECT_EQ(a.type, SI_SOCK_STREAM);
  EXPECT_NE(peerPort, 0);

  // Two elements, no address: one gathered send.
  char h[] = "ab", b[] = "cdef";
  SI_IOVEC iov[2] = {{h, 2}, {b, 4}};
  // With no address in the message, the two elements go out as one gathered send of 2+4=6 bytes.
  // With an address, the same send is refused with SI_ENOTIMPL.
  SI_MSG msg = {nullptr, 0, nullptr, iov, 2, nullptr, 0, 0};
  uint32_t n = 0;
  ASSERT_EQ(SiSendMsg(&c, &msg, 0, &n), SI_OK);
  EXPECT_EQ(n, 6u);
  SI_MSG withAddr = {const_cast<uint8_t*>(kLoop4), 4, &l.port, iov, 2, nullptr, 0, 0};
  EXPECT_EQ(SiSendMsg(&c, &withAddr, 0, &n), SI_ENOTIMPL);
  char got[16] = {};
  ASSERT_EQ(SiPeek(&a, SI_PEEK_READ, 5000), SI_OK);
  // SI_MSG_PEEK reads 3 bytes without taking them, so the full receive still gets all six.
  ASSERT_EQ(SiRecv(&a, got, 3, SI_MSG_PEEK, &n), SI_OK);
  ASSERT_EQ(SiRecv(&a, got, sizeof got, 0, &n), SI_OK);
  EXPECT_EQ(std::string(got, n), "abcdef");

  // Shutting down c's sending side makes the receive on a return OK with n set to 0, which tells
  // end of stream apart from an error.
  EXPECT_EQ(SiShutdown(&c, 1), SI_OK);
  ASSERT_EQ(SiPeek(&a, SI_PEEK_READ, 5000), SI_OK);
  n = 99;
  EXPECT_EQ(SiRecv(&a, got, sizeof got, 0, &n), SI_OK);
  EXPECT_EQ(n, 0u);  // orderly close
  SiClose(&c);
  SiClose(&a);
}

TEST(SiSocket, LocalStreamSocketsByPath) {
  std::string dir = lktest::MakeTempDir("si_uds");
  std::string path = dir + "/s";
  char addr[SI_ADDR_MAX] = {};
  // strncpy copies at most SI_ADDR_MAX-1 characters into the zeroed buffer, so the path keeps its
  // terminator.
  strncpy(addr, path.c_str(), sizeof addr - 1);
  SI_SOCK l{}, c{}, a{};
  ASSERT_EQ(SiSocket(SI_AF_UNIX, SI_SOCK_STREAM, 0, &l), SI_OK);
  // For a local socket the address is a path in a buffer of SI_ADDR_MAX bytes. No port is given,
  // and SiGetSockName returns the path.
  ASSERT_EQ(SiBind(&l, addr, SI_ADDR_MAX, nullptr), SI_OK);
  ASSERT_EQ(SiListen(&l, 1), SI_OK);
  ASSERT_EQ(SiSocket(SI_AF_UNIX, SI_SOCK_STREAM, 0, &c), SI_OK);
  uint16_t port = 0;
  ASSERT_EQ(SiConnect(&c, addr, SI_ADDR_MAX, &port), SI_OK);
  ASSERT_EQ(SiAccept(&l, nullptr, 0, nullptr, &a), SI_OK);
  char own[SI_ADDR_MAX];
  ASSERT_EQ(SiGetSockName(&l, own, sizeof own, nullptr), SI_OK);
  EXPECT_EQ(std::string(own), path);
  for (SI_SOCK* s : {&l, &c, &a}) SiClose(s);
  lktest::RemoveTree(dir);
}

TEST(SiOptions, TableRowsLengthsAndUnknownOptions) {
  SI_SOCK s{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &s), SI_OK);
  uint8_t on = 1, got = 0;
  SI_OPTVAL v = {&on, 1, nullptr, 0};
  ASSERT_EQ(SiSetSockOpt(&s, SI_IPPROTO_TCP, SI_TCP_NODELAY, &v), SI_OK);
  SI_OPTVAL g = {&got, 1, nullptr, 0};
  ASSERT_EQ(SiGetSockOpt(&s, SI_IPPROTO_TCP, SI_TCP_NODELAY, &g), SI_OK);
  EXPECT_EQ(got, 1);
  uint32_t size = 65536, readBack = 0;
  SI_OPTVAL sv = {&size, 4, nullptr, 0};
  ASSERT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_RCVBUF, &sv), SI_OK);
  SI_OPTVAL gv = {&readBack, 4, nullptr, 0};
  ASSERT_EQ(SiGetSockOpt(&s, SI_SOL_SOCKET, SI_SO_RCVBUF, &gv), SI_OK);
  // The kernel may raise a buffer size it is given, so only a lower bound is checked.
  EXPECT_GE(readBack, 65536u);
  uint8_t lingerOn = 1;
  uint16_t lingerTime = 7;
  // The linger option uses both pairs: on or off in the first, the time in the second. The time is
  // set as 16 bits and read back into 32 bits as 7.
  SI_OPTVAL lv = {&lingerOn, 1, &lingerTime, 2};
  ASSERT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_LINGER, &lv), SI_OK);
  uint8_t lOn = 0;
  uint32_t lTime = 0;
  SI_OPTVAL lg = {&lOn, 1, &lTime, 4};
  ASSERT_EQ(SiGetSockOpt(&s, SI_SOL_SOCKET, SI_SO_LINGER, &lg), SI_OK);
  EXPECT_EQ(lOn, 1);
  EXPECT_EQ(lTime, 7u);

  SI_OPTVAL shortLen = {&size, 2, nullptr, 0};
  // A 2-byte value for a 4-byte option is refused with SI_EINTERN. An unknown option number, or
  // SO_ERROR, which can only be read, is refused with SI_EINVAL_OPT.
  EXPECT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_SNDBUF, &shortLen), SI_EINTERN);
  EXPECT_EQ(s.lastError, 2050u);
  EXPECT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, 4242, &sv), SI_EINVAL_OPT);
  EXPECT_EQ(s.lastError, 2049u);
  EXPECT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_ERROR, &sv), SI_EINVAL_OPT);  // get only
  SiClose(&s);
}

// A refused non-blocking connect: pending, then refused on every later
// question until the socket is closed; select hands it back readable and
// writable.
TEST(SiPendingConnect, RefusedIsReportedUntilClose) {
  uint16_t port = sitest::DeadPort();
  SI_SOCK s{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &s), SI_OK);
  ASSERT_EQ(SiSetBlockMode(&s, 0), SI_OK);
  SI_RC rc = SiConnect(&s, kLoop4, 4, &port);
  // A connect over loopback may be refused at once instead of staying pending; the test then has
  // nothing to check and is skipped.
  if (rc == SI_ECONN_REFUSE) GTEST_SKIP() << "refused at once";
  ASSERT_EQ(rc, SI_ECONN_INPROG);

  auto rd = std::make_unique<SI_FDSET>(), wr = std::make_unique<SI_FDSET>();
  SiSelMaskZero(rd.get());
  SiSelMaskZero(wr.get());
  // Only the write set holds the socket, yet after the select it is found in both sets.
  SiSelMaskSet(&s, wr.get(), 1);
  int32_t ready = 0, err = 0;
  ASSERT_EQ(SiSelect(s.socketNo + 1, rd.get(), wr.get(), nullptr, 5000, &ready, &err), SI_OK);
  EXPECT_GE(ready, 1);
  EXPECT_TRUE(SiSelMaskIsSet(&s, rd.get()));
  EXPECT_TRUE(SiSelMaskIsSet(&s, wr.get()));
  // Three questions in a row all get the refusal, so the outcome stays with the socket and is not
  // taken by the first question.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SiPeekPendConn(&s, 1000), SI_ECONN_REFUSE) << i;
    EXPECT_EQ(s.lastError, static_cast<uint32_t>(ECONNREFUSED));
  }
  SiClose(&s);
  SI_SOCK fresh{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &fresh), SI_OK);  // may reuse the number
  // Closing removed the old socket from the lists, so a new socket that gets the same number
  // reports no pending connect.
  EXPECT_EQ(SiPeekPendConn(&fresh, 0), SI_OK);               // in neither list
  SiClose(&fresh);
}

TEST(SiPendingConnect, EstablishedLeavesTheList) {
  Listener l;
  SI_SOCK s{};
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &s), SI_OK);
  ASSERT_EQ(SiSetBlockMode(&s, 0), SI_OK);
  SI_RC rc = SiConnect(&s, kLoop4, 4, &l.port);
  // On loopback the connect may finish at once or stay in progress; both are accepted.
  ASSERT_TRUE(rc == SI_ECONN_INPROG || rc == SI_OK) << rc;
  EXPECT_EQ(SiPeekPendConn(&s, 5000), SI_OK);
  // Once the connect is established, the socket leaves the list, and a second question with no
  // wait time still returns OK.
  EXPECT_EQ(SiPeekPendConn(&s, 0), SI_OK);
  SiClose(&s);
}

TEST(SiSelect, WithoutSocketsSleepsAndCountsNothing) {
  int32_t ready = 7, err = 0;
  auto empty = std::make_unique<SI_FDSET>();
  SiSelMaskZero(empty.get());
  // With no sockets, the select only sleeps for the 10 ms and resets ready from 7 to 0, whether
  // the sets are null or empty.
  EXPECT_EQ(SiSelect(0, nullptr, nullptr, nullptr, 10, &ready, &err), SI_OK);
  EXPECT_EQ(ready, 0);
  ready = 7;
  EXPECT_EQ(SiSelect(0, empty.get(), empty.get(), nullptr, 10, &ready, &err), SI_OK);
  EXPECT_EQ(ready, 0);
}

// --- plain select over sets in any order ------------------------------------------------

// A connected pair over loopback: the client end and the accepted end.
struct TcpPair {
  SI_SOCK client{}, served{};
  explicit TcpPair(Listener& l) {
    EXPECT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &client), SI_OK);
    // A blocking connect returns before the accept, because the listener queues the connection in
    // its backlog.
    EXPECT_EQ(SiConnect(&client, kLoop4, 4, &l.port), SI_OK);
    EXPECT_EQ(SiAccept(&l.sock, nullptr, 0, nullptr, &served), SI_OK);
  }
  ~TcpPair() {
    SiClose(&client);
    SiClose(&served);
  }
};

// Members go in the order given, without the sorting SiSelMaskSet does, so tests can build sets in
// any order.
std::unique_ptr<SI_FDSET> SetOf(const std::vector<int32_t>& socks) {
  auto m = std::make_unique<SI_FDSET>();
  m->count = 0;
  for (int32_t s : socks) m->slots[m->count++] = s;
  return m;
}

std::vector<int64_t> Members(const SI_FDSET& m) {
  return std::vector<int64_t>(m.slots, m.slots + m.count);
}

using SelectFn = SI_RC (*)(int, SI_FDSET*, SI_FDSET*, SI_FDSET*, int32_t, int32_t*, int32_t*);

// Nothing ready within the time: every set empties, the count is 0, and the
// whole time has passed. A hang-up, which poll reports whatever was asked,
// makes no member of the exception set ready. `listener` and `quiet` are
// sockets with nothing to read. The sets are in ascending order, as
// SiSelect's masks are.
void NothingReadyWithinTheTime(SelectFn select, int32_t listener, int32_t quiet) {
  int hup[2];
  // Closing one end of a socket pair leaves the other end hung up.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, hup), 0);
  close(hup[1]);
  struct Row {
    const char* what;
    std::vector<int32_t> rd, wr, ex;
    int32_t timeoutMs;
  } rows[] = {
      {"quiet sockets", {listener, quiet}, {listener}, {}, 0},
      {"hung-up socket in the exception set only", {}, {}, {hup[0]}, 300},
      {"hung-up socket beside a quiet one", {quiet}, {}, {hup[0], quiet}, 300},
  };
  for (Row& r : rows) {
    // The rows are sorted first, because SiSelect expects masks in ascending order.
    for (auto* v : {&r.rd, &r.wr, &r.ex}) std::sort(v->begin(), v->end());
    auto qrd = SetOf(r.rd), qwr = SetOf(r.wr), qex = SetOf(r.ex);
    int32_t ready = -1, err = 0;
    int64_t start = OsMonotonicMs();
    ASSERT_EQ(select(0, r.rd.empty() ? nullptr : qrd.get(), r.wr.empty() ? nullptr : qwr.get(),
                     r.ex.empty() ? nullptr : qex.get(), r.timeoutMs, &ready, &err),
              SI_OK) << r.what;
    // At least 90% of the time must pass: for 300 ms that is 270 ms, which leaves room for timer
    // granularity.
    EXPECT_GE(OsMonotonicMs() - start, r.timeoutMs * 9 / 10) << r.what;
    EXPECT_EQ(ready, 0) << r.what;
    EXPECT_EQ(qrd->count + qwr->count + qex->count, 0u) << r.what;
  }
  close(hup[0]);
}

// Sets in descending order and a socket in two sets: each set keeps the
// members ready for it, in the caller's order, and the count is their sum.
TEST(SiSelectFd, KeepsTheReadyMembersOfSetsInAnyOrder) {
  Listener l;
  TcpPair p1(l), p2(l);
  uint32_t n = 0;
  ASSERT_EQ(SiSend(&p2.client, "x", 1, 0, &n), SI_OK);
  ASSERT_EQ(SiSend(&p1.client, "y", 1, 0, &n), SI_OK);
  // The urgent byte puts p1.served in the exception set. The wait on it, and the peek on
  // p2.served, make sure all the data has arrived before the select that is checked.
  ASSERT_EQ(send(p1.client.socketNo, "!", 1, MSG_OOB), 1);  // urgent: the exception set
  int32_t ready = -1, err = 0;
  auto urgent = SetOf({p1.served.socketNo});
  ASSERT_EQ(SiSelectFd(0, nullptr, nullptr, urgent.get(), 5000, &ready, &err), SI_OK);
  ASSERT_EQ(ready, 1);
  ASSERT_EQ(SiPeek(&p2.served, SI_PEEK_READ, 5000), SI_OK);

  int32_t s1 = p1.served.socketNo, s2 = p2.served.socketNo;
  int32_t c1 = p1.client.socketNo, c2 = p2.client.socketNo;
  auto rd = SetOf({s2, c2, c1, s1});
  auto wr = SetOf({c2, l.sock.socketNo, s1});
  auto ex = SetOf({s2, s1});
  ready = -1;
  ASSERT_EQ(SiSelectFd(s2 + 1, rd.get(), wr.get(), ex.get(), 5000, &ready, &err), SI_OK);
  // Only the served ends have data to read. The clients, and s1, are writable, but the listener is
  // not. s1 is counted in each of its three sets, so the count is 2+2+1=5.
  EXPECT_EQ(Members(*rd), (std::vector<int64_t>{s2, s1}));
  EXPECT_EQ(Members(*wr), (std::vector<int64_t>{c2, s1}));  // a listener takes no data
  EXPECT_EQ(Members(*ex), (std::vector<int64_t>{s1}));
  EXPECT_EQ(ready, 5);

  NothingReadyWithinTheTime(SiSelectFd, l.sock.socketNo, c2);
}

// The select with connect tracking: the same waits for what is not ready.
TEST(SiSelect, NothingReadyWaitsTheWholeTime) {
  Listener l;
  TcpPair p(l);
  NothingReadyWithinTheTime(SiSelect, l.sock.socketNo, p.client.socketNo);
}

// What it cannot wait on is refused with the reason in the error word, and
// the sets stay as they were; a failed wait is not repeated.
TEST(SiSelectFd, RefusalsAndFailedWaitsGoToTheErrorWord) {
  Listener l;
  // 1<<30 lies far above any descriptor the process has open.
  const int32_t kNoDescriptor = 1 << 30;
  struct Row {
    const char* what;
    std::vector<int32_t> members;
    uint32_t count;  // set as the count when not 0
    bool noSet;
    SI_RC expect;
    int32_t err;
  } rows[] = {
      {"no set", {}, 0, true, SI_EINVAL, EINVAL},
      {"empty set", {}, 0, false, SI_EINVAL, EINVAL},
      {"count beyond the room", {}, SI_FD_SETSIZE + 1, false, SI_EINVAL, EINVAL},
      {"no open descriptor", {l.sock.socketNo, kNoDescriptor}, 0, false, SI_EINVAL_SOCK, EBADF},
      {"negative entry", {-1, l.sock.socketNo}, 0, false, SI_EINVAL_SOCK, EBADF},
  };
  for (const Row& r : rows) {
    auto rd = SetOf(r.members);
    if (r.count) rd->count = r.count;
    // When the count is made larger than the room, the members are not compared afterwards.
    std::vector<int64_t> before = r.count ? std::vector<int64_t>{} : Members(*rd);
    int32_t ready = -1, err = 0;
    EXPECT_EQ(SiSelectFd(0, r.noSet ? nullptr : rd.get(), nullptr, nullptr, 0, &ready, &err),
              r.expect) << r.what;
    EXPECT_EQ(err, r.err) << r.what;
    if (!r.count) {
      EXPECT_EQ(Members(*rd), before) << r.what;
    }
  }

  // The counters are static so that the lambda, which captures nothing, can use them and still
  // convert to the table's function pointer.
  static int calls;
  static int failWith;
  OsSysOverride fail("poll fails");
  fail->poll = [](struct pollfd*, nfds_t, int) { ++calls; errno = failWith; return -1; };
  // EINTR maps to SI_EINTR and ENOMEM to SI_ESYSCALL. One call in both cases shows that not even
  // EINTR is retried, and the set keeps its one member.
  const struct { int err; SI_RC expect; } waits[] = {{EINTR, SI_EINTR}, {ENOMEM, SI_ESYSCALL}};
  for (const auto& w : waits) {
    calls = 0;
    failWith = w.err;
    auto rd = SetOf({l.sock.socketNo});
    int32_t ready = -1, err = 0;
    EXPECT_EQ(SiSelectFd(0, rd.get(), nullptr, nullptr, 1000, &ready, &err), w.expect) << w.err;
    EXPECT_EQ(err, w.err);
    EXPECT_EQ(calls, 1) << w.err;
    EXPECT_EQ(rd->count, 1u);
  }
}

// --- errno mapping through the system-call table --------------------------------------

thread_local int gFailErrno = 0;
int failInt3(int, int, int) { errno = gFailErrno; return -1; }
int failSockaddr(int, const struct sockaddr*, socklen_t) { errno = gFailErrno; return -1; }
int failAccept(int, struct sockaddr*, socklen_t*, int) { errno = gFailErrno; return -1; }
ssize_t failSend(int, const void*, size_t, int) { errno = gFailErrno; return -1; }
ssize_t failSendmsg(int, const struct msghdr*, int) { errno = gFailErrno; return -1; }
ssize_t failRecv(int, void*, size_t, int) { errno = gFailErrno; return -1; }
int failListen(int, int) { errno = gFailErrno; return -1; }
int failShutdown(int, int) { errno = gFailErrno; return -1; }
int failSetsockopt(int, int, int, const void*, socklen_t) { errno = gFailErrno; return -1; }

struct FailingCalls {
  // The override object puts the failing functions below into the socket entries of the
  // system-call table.
  OsSysOverride calls{"failing"};
  FailingCalls() {
    calls->socket = failInt3;
    calls->bind = failSockaddr;
    calls->connect = failSockaddr;
    calls->accept4 = failAccept;
    calls->send = failSend;
    calls->sendmsg = failSendmsg;
    calls->recv = failRecv;
    calls->listen = failListen;
    calls->shutdown = failShutdown;
    calls->setsockopt = failSetsockopt;
  }
};

// The table by socket number: what was set is read back, in any chunk;
// a socket beyond its reach reads 0 and a change to anything else is
// refused; clearing a value clears every slot that holds it; a reader in
// another thread sees a value only once it was set.
TEST(SiFdTable, ReadsWhatWasSetWithinItsReach) {
  using Table = si::FdTable<int>;
  static Table table;  // chunks live as long as the table: a static one keeps them reachable
  // beyond is the first socket number past the table's reach.
  const int32_t beyond = static_cast<int32_t>(Table::kChunk * Table::kChunks);
  struct Case {
    int32_t fd;
    int value;
    bool taken;
  } cases[] = {{0, 7, true}, {5, 9, true}, {1023, 3, true}, {1024, 4, true},
               {beyond - 1, 6, true}, {beyond, 8, false}, {beyond, 0, true}, {-1, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    EXPECT_EQ(table.Set(c.fd, c.value), c.taken);
    EXPECT_EQ(table.Get(c.fd), c.taken ? c.value : 0);
  }
  EXPECT_EQ(table.Get(6), 0);
  EXPECT_EQ(table.Get(70000), 0);  // a chunk never made
  ASSERT_TRUE(table.Set(2048, 3));
  // ClearAll(3) empties both slots that hold 3 (1023 and 2048) and leaves slot 5's 9 alone.
  table.ClearAll(3);
  EXPECT_EQ(table.Get(1023), 0);
  EXPECT_EQ(table.Get(2048), 0);
  EXPECT_EQ(table.Get(5), 9);

  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  // While the main thread stores fd into every hundredth slot from 4096 on, the reader counts any
  // value other than 0 or the slot's own number.
  std::thread reader([&] {
    while (!stop.load()) {
      for (int32_t fd = 4096; fd < 4096 + 3000; fd += 100) {
        int v = table.Get(fd);
        if (v != 0 && v != fd) ++badReads;
      }
    }
  });
  for (int32_t fd = 4096; fd < 4096 + 3000; fd += 100) ASSERT_TRUE(table.Set(fd, fd));
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  for (int32_t fd = 4096; fd < 4096 + 3000; fd += 100) EXPECT_EQ(table.Get(fd), fd);
}

TEST(SiErrnoMap, EachGroupTranslatesItsErrors) {
  enum Op { SOCKET, BIND, LISTEN, ACCEPT, CONNECT, SEND, SENDV, RECV, SHUTDOWN, SETOPT };
  struct Row {
    Op op;
    int err;
    SI_RC expect;
  } rows[] = {
      {SOCKET, EMFILE, SI_EMFILE},         {SOCKET, EAFNOSUPPORT, SI_EINVAL},
      {SOCKET, ENOBUFS, SI_EMEMORY},       {SOCKET, EINTR, SI_EINTR},
      {BIND, EADDRINUSE, SI_EPORT_INUSE},  {BIND, EACCES, SI_EPORT_INUSE},
      {BIND, EADDRNOTAVAIL, SI_EADDR_NAVAIL}, {BIND, EBADF, SI_EINVAL_SOCK},
      {LISTEN, ENOTSOCK, SI_EINVAL_SOCK},  {LISTEN, EOPNOTSUPP, SI_ESYSCALL},
      {ACCEPT, EAGAIN, SI_ETIMEOUT},       {ACCEPT, EMFILE, SI_EMFILE},
      {ACCEPT, ECONNABORTED, SI_ECONN_BROKEN},
      {CONNECT, EINPROGRESS, SI_ECONN_INPROG}, {CONNECT, ECONNREFUSED, SI_ECONN_REFUSE},
      {CONNECT, EADDRINUSE, SI_EPORT_INUSE}, {CONNECT, ETIMEDOUT, SI_ETIMEOUT},
      {CONNECT, EISCONN, SI_EINVAL},       {CONNECT, ENETUNREACH, SI_EADDR_NAVAIL},
      {SEND, EAGAIN, SI_ETIMEOUT},         {SEND, ECONNRESET, SI_ECONN_BROKEN},
      {SEND, EPIPE, SI_ECONN_BROKEN},      {SEND, ENOBUFS, SI_EMEMORY},
      {SEND, ENOTCONN, SI_EINVAL},         {SEND, EINTR, SI_EINTR},
      {SENDV, EMSGSIZE, SI_EMEMORY},       {SENDV, ECONNRESET, SI_ECONN_BROKEN},
      {RECV, ECONNRESET, SI_ECONN_BROKEN}, {RECV, EAGAIN, SI_ETIMEOUT},
      {RECV, EIO, SI_ESYSCALL},            {SHUTDOWN, ENOTCONN, SI_EINVAL},
      {SETOPT, ENOPROTOOPT, SI_EINVAL},    {SETOPT, ENETDOWN, SI_EADDR_NAVAIL},
  };
  FailingCalls fail;
  for (const Row& r : rows) {
    gFailErrno = r.err;
    // The socket number 3 is never used by the kernel, since every call fails in the table. The
    // raw errno is expected back in lastError.
    SI_SOCK s{3, SI_AF_INET, SI_SOCK_STREAM, 0}, n{};
    uint16_t port = htons(1);
    uint32_t count = 0;
    char buf[4] = {};
    SI_IOVEC iov[2] = {{buf, 2}, {buf + 2, 2}};
    uint8_t on = 1;
    SI_OPTVAL v = {&on, 1, nullptr, 0};
    SI_RC rc = SI_OK;
    switch (r.op) {
      case SOCKET: rc = SiSocket(SI_AF_INET, SI_SOCK_STREAM, 0, &s); break;
      case BIND: rc = SiBind(&s, kLoop4, 4, &port); break;
      case LISTEN: rc = SiListen(&s, 1); break;
      case ACCEPT: rc = SiAccept(&s, nullptr, 0, nullptr, &n); break;
      case CONNECT: rc = SiConnect(&s, kLoop4, 4, &port); break;
      case SEND: rc = SiSend(&s, buf, 4, 0, &count); break;
      case SENDV: rc = SiSendV(&s, iov, 2, &count); break;
      case RECV: rc = SiRecv(&s, buf, 4, 0, &count); break;
      case SHUTDOWN: rc = SiShutdown(&s, 2); break;
      case SETOPT: rc = SiSetSockOpt(&s, SI_IPPROTO_TCP, SI_TCP_NODELAY, &v); break;
    }
    EXPECT_EQ(rc, r.expect) << "op " << r.op << " errno " << r.err;
    EXPECT_EQ(s.lastError, static_cast<uint32_t>(r.err)) << "op " << r.op;
  }
}

// What arrives where a passed socket is awaited: a record with its socket is
// taken (the socket announced); bytes of another length, or of a record's
// length without the record's mark (another sender's message), are refused
// with SI_EINTERN, each with its own trace line, and a descriptor that came
// with them is closed.
TEST(SiPass, BytesThatAreNoRecordAreRefusedAndTheirDescriptorClosed) {
  FILE* trace = tmpfile();
  ASSERT_NE(trace, nullptr);
  // The trace goes to a temporary file at level 1, and the old settings are restored after the
  // cases.
  const TrcHandle savedFile = TrcFileDefault;
  const int32_t savedLevel = TrcLevel;
  TrcFileDefault = trace;
  TrcLevel = 1;
  auto traced = [&] {
    fflush(trace);
    std::string out;
    rewind(trace);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, trace)) > 0;) out.append(buf, n);
    // After each read the file is positioned at its end again, so later trace lines are appended
    // and the size taken before a call marks where that call's lines begin.
    fseek(trace, 0, SEEK_END);
    return out;
  };
  struct Case {
    const char* what;
    size_t len;      // bytes sent
    uint32_t mark;   // their first word
    bool withFd;     // a descriptor beside them
    SI_RC rc;
    const char* line;
  } cases[] = {
      {"a record and its socket", SI_PASS_RECORD_LEN, 0, true, SI_OK, nullptr},
      {"a short message with a descriptor", 8, 0x01020304u, true, SI_EINTERN,
       "SiRecvSocket: invalid received data length (8<>16)"},
      {"a record's length without the mark", SI_PASS_RECORD_LEN, 0x00000010u, true, SI_EINTERN,
       "SiRecvSocket: received data is no passed socket's record (first word 00000010)"},
      {"the same without a descriptor", SI_PASS_RECORD_LEN, 0x00000010u, false, SI_EINTERN,
       "SiRecvSocket: received data is no passed socket's record (first word 00000010)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2], passed[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, passed), 0);
    SI_SOCK from{pair[0], SI_AF_UNIX, SI_SOCK_STREAM, 0}, to{pair[1], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    SI_SOCK toPass{passed[0], SI_AF_UNIX, SI_SOCK_STREAM, 0}, got{NI_INVALID_SOCK, 0, 0, 0};
    // Cases without a line send a real record through SiSendSocket. The others send bytes built by
    // hand, whose first word is the mark, with passed[0] as an SCM_RIGHTS descriptor when withFd
    // is set.
    if (c.line == nullptr) {
      ASSERT_EQ(SiSendSocket(&from, &toPass, nullptr), SI_OK);
    } else {
      uint8_t bytes[SI_PASS_RECORD_LEN] = {};
      memcpy(bytes, &c.mark, sizeof c.mark);
      iovec iov{bytes, c.len};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (c.withFd) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(h), &passed[0], sizeof(int));
      }
      ASSERT_EQ(sendmsg(pair[0], &msg, 0), static_cast<ssize_t>(c.len));
    }
    // Only the socket passed keeps passed[0]'s end open once ours is closed.
    close(passed[0]);
    const size_t before = traced().size();
    EXPECT_EQ(SiRecvSocket(&to, &got), c.rc);
    const std::string line = traced().substr(before);
    if (c.line != nullptr) {
      EXPECT_NE(line.find(c.line), std::string::npos) << line;
      EXPECT_EQ(to.lastError, static_cast<uint32_t>(SI_ERR_INTERN));
    } else {
      EXPECT_GE(got.socketNo, 0);
      EXPECT_EQ(got.family, SI_AF_UNIX);
      EXPECT_EQ(got.type, SI_SOCK_STREAM);
    }
    char b;
    // A receive of 0 means every copy of passed[0] is closed, so a refused descriptor was closed.
    // -1 means the accepted socket in got still holds it open.
    EXPECT_EQ(recv(passed[1], &b, 1, MSG_DONTWAIT), c.line != nullptr ? 0 : -1)
        << "the passed socket's other end: closed where it was refused";
    if (got.socketNo >= 0) close(got.socketNo);
    for (int fd : {pair[0], pair[1], passed[1]}) close(fd);
  }
  TrcFileDefault = savedFile;
  TrcLevel = savedLevel;
  fclose(trace);
}

}  // namespace
