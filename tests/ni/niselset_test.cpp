// NI select sets: a listener, plain handles and a buffered handle in one
// set; queued buffered input returns at once even without a time-out;
// traffic the buffered layer consumes leads to another wait, not to a
// handle; a socket closed behind the set's back leaves it undelivered; the
// flag rules, clearing, names and the public functions' checks.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "ni/nisel.h"
#include "nisvc/nibuf.h"
#include "os/osseam.h"
#include "support/trace_capture.h"

namespace {

using nitest::ErrField;

class NiSelSetTest : public nitest::NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    ASSERT_EQ(NiSelNewSet(&set_), 0);
  }
  void TearDown() override {
    NiSelDestroySet(&set_);
    NiTest::TearDown();
  }
  struct Ready {
    NI_HDL hdl;
    uint8_t r, w, c;
    bool operator==(const Ready&) const = default;
  };
  // Everything the next wait hands out, in order.
  std::vector<Ready> SelectAll(int32_t timeout, NI_RC* rc) {
    std::vector<Ready> out;
    *rc = NiSelSelect(set_, timeout);
    if (*rc != 0) return out;
    for (;;) {
      Ready x{};
      x.hdl = NiSelNext(set_, &x.r, &x.w, &x.c, nullptr);
      if (x.hdl < 0) break;
      out.push_back(x);
    }
    return out;
  }
  void Send(NITAB_ENTRY* rec, const char* text) {
    int w = 0;
    ASSERT_EQ(NiIWrite(rec, text, static_cast<int>(strlen(text)), 5000, NI_MESG_IO, &w), 0);
  }
  NI_SELSET* set_ = nullptr;
};

TEST_F(NiSelSetTest, ListenerPlainAndBufferedHandlesInOneSet) {
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NITAB_ENTRY *c1, *s1, *c2, *s2, *cb, *sb;
  Pair(&c1, &s1);
  Pair(&c2, &s2);
  Pair(&cb, &sb);
  ASSERT_EQ(NiBufIHdlInit(sb), 0);
  int tag = 0;
  ASSERT_EQ(NiSelSet(set_, lis->hdl, NI_SEL_CONN, &tag), 0);
  ASSERT_EQ(NiSelSet(set_, s1->hdl, NI_SEL_READ, nullptr), 0);
  ASSERT_EQ(NiSelSet(set_, s2->hdl, NI_SEL_READ, nullptr), 0);
  ASSERT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);
  NI_RC rc;
  std::vector<Ready> got;
  {
    // At level 2 a wait that ends with nothing ready writes no line (an idle
    // server waits in slices); one that hands out a handle does.
    lktest::TraceLevel level(2);
    size_t seen = Trace().size();
    EXPECT_TRUE(SelectAll(50, &rc).empty());
    EXPECT_EQ(rc, NIETIMEOUT);
    EXPECT_EQ(Trace().find("handles selected", seen), std::string::npos);

    // A message for the buffered handle: it is read into its queue and reported.
    Send(cb, "hello");
    got = SelectAll(5000, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (std::vector<Ready>{{sb->hdl, 1, 0, 0}}));
    EXPECT_NE(Trace().find("1 handles selected (1 buffered)", seen), std::string::npos);
  }
  // Not fetched: the next wait returns at once although it may wait forever,
  // and the plain handle the wait reports comes before it.
  Send(c1, "x");
  ASSERT_EQ(NiIPeek(s1, 1, 5000), 0);
  got = SelectAll(-1, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, (std::vector<Ready>{{s1->hdl, 1, 0, 0}, {sb->hdl, 1, 0, 0}}));
  NIBUF* msg = nullptr;
  ASSERT_EQ(NiBufReceive(sb->hdl, &msg, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(msg->data), static_cast<size_t>(msg->len)), "hello");
  NiBufFree(&msg);
  uint8_t buf[8];
  int n = 0;
  ASSERT_EQ(NiIRead(s1, buf, sizeof buf, 0, NI_MESG_IO, &n), 0);

  // A keep-alive the buffered layer answers itself wakes the wait, but no
  // handle comes out of it: the set waits again until its time is up.
  int sent = 0;
  ASSERT_EQ(NiICheck(cb, 5000, 1, &sent), 0);
  EXPECT_TRUE(SelectAll(300, &rc).empty());
  EXPECT_EQ(rc, NIETIMEOUT);
  ASSERT_EQ(NiIPeek(cb, 1, 5000), 0);  // the answer came back

  // A connection waiting at the listener.
  NI_NODEADDR lo = nitest::Loopback();
  NITAB_ENTRY* c3 = nullptr;
  ASSERT_EQ(NiIConnect(&lo, port, 5000, &c3), 0);
  got = SelectAll(5000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, (std::vector<Ready>{{lis->hdl, 0, 0, 1}}));
  void* data = nullptr;
  ASSERT_EQ(set_->GetData(lis->hdl, &data), 0);
  EXPECT_EQ(data, &tag);
  NITAB_ENTRY* acc = nullptr;
  ASSERT_EQ(NiIAccept(lis, 0, &acc), 0);

  // A socket closed behind the set's back: removed, never delivered; the
  // others still come through.
  int fd = s2->con.mSocket.socketNo;
  ASSERT_EQ(close(fd), 0);
  Send(c1, "y");
  ASSERT_EQ(NiIPeek(s1, 1, 5000), 0);
  got = SelectAll(5000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, (std::vector<Ready>{{s1->hdl, 1, 0, 0}}));
  EXPECT_FALSE(set_->IsMember(s2->hdl, NI_SEL_READ));
  EXPECT_NE(Trace().find("remove closed hdl " + std::to_string(s2->hdl)), std::string::npos);
  s2->con.mSocket.socketNo = NI_INVALID_SOCK;  // NI must not close the number again

  // A handle closed while still in the set: the same, without a wait that never ends.
  ASSERT_EQ(NiIRead(s1, buf, sizeof buf, 0, NI_MESG_IO, &n), 0);
  NITAB_ENTRY *c4, *s4;
  Pair(&c4, &s4);
  ASSERT_EQ(NiSelSet(set_, s4->hdl, NI_SEL_READ, nullptr), 0);
  NiICloseHandle(s4, 1, 0);
  EXPECT_TRUE(SelectAll(50, &rc).empty());
  EXPECT_EQ(rc, NIETIMEOUT);
  EXPECT_EQ(Trace().find("select recall after"), std::string::npos);
  EXPECT_TRUE(SelectAll(0, &rc).empty());  // gone from the set: nothing wakes the wait
  EXPECT_EQ(Trace().find("select recall after"), std::string::npos);
}

// Two messages that arrive together: NI receives both at once, so after the
// first is taken the socket shows nothing. The set still reports the plain
// and the buffered handle at once for the second, and waits again after it.
TEST_F(NiSelSetTest, MessagesReceivedAheadWakeTheWait) {
  NITAB_ENTRY *c1, *s1, *cb, *sb;
  Pair(&c1, &s1);
  Pair(&cb, &sb);
  ASSERT_EQ(NiBufIHdlInit(sb), 0);
  ASSERT_EQ(NiSelSet(set_, s1->hdl, NI_SEL_READ, nullptr), 0);
  ASSERT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);
  const char* texts[] = {"one", "two"};
  for (const char* t : texts) {
    Send(c1, t);
    Send(cb, t);
  }
  for (NITAB_ENTRY* rec : {s1, sb}) {
    int queued = 0;
    for (int i = 0; i < 5000 && queued < 14; ++i, usleep(1000))
      ASSERT_EQ(ioctl(rec->con.mSocket.socketNo, FIONREAD, &queued), 0);
    ASSERT_EQ(queued, 14);
  }
  NI_RC rc;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto got = SelectAll(5000, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (std::vector<Ready>{{s1->hdl, 1, 0, 0}, {sb->hdl, 1, 0, 0}}));
    char buf[8];
    int n = 0;
    ASSERT_EQ(NiIRead(s1, buf, sizeof buf, 0, NI_MESG_IO, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), t);
    NIBUF* msg = nullptr;
    ASSERT_EQ(NiBufReceive(sb->hdl, &msg, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg->data), static_cast<size_t>(msg->len)), t);
    NiBufFree(&msg);
  }
  EXPECT_TRUE(SelectAll(50, &rc).empty());
  EXPECT_EQ(rc, NIETIMEOUT);
}

// A peer that sends nothing but keep-alives: the buffered layer answers
// each and none reaches the caller, so every wait ends at its time-out with
// nothing, however many come; it is not called again and again (20,000
// times, with the warning "select recall after 20000 tries") meanwhile.
TEST_F(NiSelSetTest, KeepAlivesAloneEndTheWaitAtItsTimeOut) {
  NITAB_ENTRY *cb, *sb;
  Pair(&cb, &sb);
  ASSERT_EQ(NiBufIHdlInit(sb), 0);
  ASSERT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);
  std::string pings;
  for (int i = 0; i < 60000; ++i) pings.append("\0\0\0\x08NI_PING\0", 12);
  int fd = cb->con.mSocket.socketNo;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t at = 0;
    while (at < pings.size() && !stop) {
      pollfd q{fd, POLLOUT, 0};
      if (poll(&q, 1, 50) != 1) continue;
      ssize_t k = send(fd, pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && errno != EAGAIN) break;
      if (k > 0) at += static_cast<size_t>(k);
    }
  });
  NI_RC rc;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(SelectAll(200, &rc).empty());
    EXPECT_EQ(rc, NIETIMEOUT);
  }
  stop = true;
  writer.join();
  EXPECT_GT(sb->msgsReceived, 100u);  // the keep-alives came and were answered
  EXPECT_EQ(Trace().find("select recall after"), std::string::npos);
}

// A buffered handle keeps its socket's read interest while a message waits
// for its reader: messages that arrive meanwhile report the handle once per
// wait, never twice, and come out in order, one per wait and receive.
TEST_F(NiSelSetTest, WaitingMessageLeavesTheSocketInterestAsItWas) {
  NITAB_ENTRY *cb, *sb;
  Pair(&cb, &sb);
  ASSERT_EQ(NiBufIHdlInit(sb), 0);
  ASSERT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);
  auto* x = static_cast<NiBufExt*>(sb->bufExt);
  EXPECT_EQ(x->sockMode, 1);
  Send(cb, "one");
  NI_RC rc;
  EXPECT_EQ(SelectAll(5000, &rc), (std::vector<Ready>{{sb->hdl, 1, 0, 0}}));
  EXPECT_EQ(x->sockMode, 1);
  Send(cb, "two");
  Send(cb, "three");
  int queued = 0;
  for (int i = 0; i < 5000 && queued < 16; ++i, usleep(1000))
    ASSERT_EQ(ioctl(sb->con.mSocket.socketNo, FIONREAD, &queued), 0);
  for (const char* t : {"one", "two", "three"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(SelectAll(5000, &rc), (std::vector<Ready>{{sb->hdl, 1, 0, 0}}));
    NIBUF* msg = nullptr;
    ASSERT_EQ(NiBufReceive(sb->hdl, &msg, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg->data), static_cast<size_t>(msg->len)), t);
    NiBufFree(&msg);
    EXPECT_EQ(x->sockMode, 1);
  }
  EXPECT_TRUE(SelectAll(50, &rc).empty());
  EXPECT_EQ(rc, NIETIMEOUT);
}

TEST_F(NiSelSetTest, FlagRulesClearingAndChecks) {
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NITAB_ENTRY *c, *s, *cb, *sb;
  Pair(&c, &s);
  Pair(&cb, &sb);
  ASSERT_EQ(NiBufIHdlInit(sb), 0);
  EXPECT_EQ(NiSelSet(set_, lis->hdl, NI_SEL_READ, nullptr), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSelISet: invalid flags for listen hdl " + std::to_string(lis->hdl));
  EXPECT_EQ(NiSelSet(set_, s->hdl, NI_SEL_CONN, nullptr), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSelISet: invalid flags for none listen hdl " + std::to_string(s->hdl));
  EXPECT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_CONN | NI_SEL_READ, nullptr), 0);
  EXPECT_EQ(NiSelSet(set_, 9999, NI_SEL_READ, nullptr), NIEINVAL);

  // Clearing a non-member is fine; clearing the last flag removes the handle.
  EXPECT_EQ(NiSelClear(set_, s->hdl, NI_SEL_READ), 0);
  ASSERT_EQ(NiSelSet(set_, s->hdl, NI_SEL_READ | NI_SEL_WRITE, nullptr), 0);
  ASSERT_EQ(NiSelClear(set_, s->hdl, NI_SEL_READ), 0);
  EXPECT_TRUE(set_->IsMember(s->hdl, 0));
  uint8_t mode = 0;
  ASSERT_EQ(set_->GetMode(s->hdl, &mode), 0);
  EXPECT_EQ(mode, NI_SEL_WRITE);
  ASSERT_EQ(NiSelClear(set_, s->hdl, NI_SEL_WRITE), 0);
  EXPECT_FALSE(set_->IsMember(s->hdl, 0));
  ASSERT_EQ(NiSelClear(set_, sb->hdl, 7), 0);
  EXPECT_FALSE(set_->IsMember(sb->hdl, 0));

  // A buffered handle belongs to one set at a time.
  ASSERT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);
  NI_SELSET* other = nullptr;
  ASSERT_EQ(NiSelNewSet2(&other, 16), 0);
  EXPECT_EQ(NiSelSet(other, sb->hdl, NI_SEL_READ, nullptr), NIEINVAL);
  NiSelDestroySet(&other);
  // Destroying a set takes its buffered handles out of it.
  NiSelDestroySet(&set_);
  ASSERT_EQ(NiSelNewSet(&set_), 0);
  EXPECT_EQ(NiSelSet(set_, sb->hdl, NI_SEL_READ, nullptr), 0);

  // The creators' checks; a null set pointer is accepted by the destroyer.
  NI_SELSET* none = nullptr;
  EXPECT_EQ(NiSelNewSet2(nullptr, 4), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSelNewSet2: parameter invalid (pNewSelSet == NULL)");
  EXPECT_EQ(NiSelNewSet2(&none, -1), NIEINVAL);
  SISEL_IMPL bad = static_cast<SISEL_IMPL>(7);
  EXPECT_EQ(NiSelNewSetImpl(&none, 4, &bad), NIEINVAL);
  EXPECT_EQ(NiSelNewSet2(&none, 40000), NIEINVAL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(NiSelDestroySet(&none), 0);
  EXPECT_EQ(NiSelSelect(nullptr, 0), NIEINVAL);
  EXPECT_EQ(NiSelNext(nullptr, nullptr, nullptr, nullptr, nullptr), -1);

  // Names run from "0" to "FF" and start again.
  std::vector<std::u16string> names;
  for (int i = 0; i < 257; ++i) {
    NiSelI* one = NiSelICreateSet(nullptr);
    names.push_back(NiSelIName(one));
    delete NiSelIBase(one);
  }
  EXPECT_EQ(names[0], names[256]);
  EXPECT_NE(names[0], names[1]);
}

TEST_F(NiSelSetTest, EveryImplementationSelects) {
  for (SISEL_IMPL impl : {SISEL_IMPL::SELECT, SISEL_IMPL::F_CONN, SISEL_IMPL::POLL}) {
    NI_SELSET* one = nullptr;
    ASSERT_EQ(NiSelNewSetImpl(&one, 8, &impl), 0);
    NITAB_ENTRY *c, *s;
    Pair(&c, &s);
    ASSERT_EQ(NiSelSet(one, s->hdl, NI_SEL_READ, nullptr), 0);
    Send(c, "z");
    ASSERT_EQ(NiIPeek(s, 1, 5000), 0);
    NI_RC rc = NiSelSelect(one, 5000);
    if (impl == SISEL_IMPL::POLL) {
      EXPECT_EQ(rc, NIEINTERN);  // no poll in the socket interface here
    } else {
      ASSERT_EQ(rc, 0);
      uint8_t r = 0;
      EXPECT_EQ(NiSelNext(one, &r, nullptr, nullptr, nullptr), s->hdl);
      EXPECT_EQ(r, 1);
    }
    NiSelDestroySet(&one);
  }
}

// A wakeup handle sits in a set like any plain handle: a signal ends the wait.
TEST_F(NiSelSetTest, WakeupHandleEndsTheWait) {
  NI_WAKEUP_SERVER* server = nullptr;
  ASSERT_EQ(NiWakeupOpen(&server), 0);
  NI_WAKEUP_CLIENT* client = nullptr;
  ASSERT_EQ(NiWakeupAttach(server, &client), 0);
  NI_HDL w = NiWakeupGetNiHdl(server);
  ASSERT_EQ(NiSelSet(set_, w, NI_SEL_READ, nullptr), 0);
  NI_RC rc;
  EXPECT_TRUE(SelectAll(20, &rc).empty());
  EXPECT_EQ(rc, NIETIMEOUT);
  ASSERT_EQ(NiWakeupExec(client), 0);
  auto got = SelectAll(-1, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, (std::vector<Ready>{{w, 1, 0, 0}}));
  uint32_t count = 0;
  ASSERT_EQ(NiWakeupCollect(server, &count), 0);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(NiSelClear(set_, w, NI_SEL_READ), 0);
  NiWakeupDetach(&client);
  NiWakeupClose(&server);
}

int gRingTestSends = 0;
const OsSysCalls* gRingTestReal = nullptr;
ssize_t ringTestSendmsg(int fd, const struct msghdr* m, int flags) {
  ++gRingTestSends;
  return gRingTestReal->sendmsg(fd, m, flags);
}

// Through a ring, the messages written to a member leave with the set's next
// wait, whole and in order; a set that stops using the ring sends what it
// holds first, and later messages go at once.
TEST_F(NiSelSetTest, ThroughARingMessagesLeaveWithTheNextWait) {
  EXPECT_EQ(NiSelRingWait(nullptr, 1), NIEINVAL);
  EXPECT_EQ(NiSelRingWait(set_, 1), 0);  // the default implementation waits with poll
  SISEL_IMPL epoll = SISEL_IMPL::F_CONN;
  NI_SELSET* one = nullptr;
  ASSERT_EQ(NiSelNewSetImpl(&one, 8, &epoll), 0);
  if (NiSelRingWait(one, 1) != 1) {
    NiSelDestroySet(&one);
    GTEST_SKIP() << "no io_uring with epoll waits on this system";
  }
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  ASSERT_EQ(NiSelSet(one, s->hdl, NI_SEL_READ, nullptr), 0);
  OsSysOverride calls{"counting sends"};
  gRingTestReal = OsSysReal();
  calls->sendmsg = ringTestSendmsg;
  gRingTestSends = 0;
  // The client's socket is watched with poll itself: a timed wait of SI
  // would send what the ring holds.
  auto arrives = [&] {
    struct pollfd p = {c->con.mSocket.socketNo, POLLIN, 0};
    return poll(&p, 1, 200) == 1;
  };
  auto reads = [&](const char* want) {
    char buf[16];
    int n = 0;
    ASSERT_EQ(NiIRead(c, buf, sizeof buf, 5000, NI_MESG_IO, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
  };
  Send(s, "answer");
  Send(s, "second");
  EXPECT_EQ(gRingTestSends, 0);
  EXPECT_FALSE(arrives());
  EXPECT_EQ(NiSelSelect(one, 0), NIETIMEOUT);
  EXPECT_TRUE(arrives());
  reads("answer");
  reads("second");
  Send(s, "held");
  EXPECT_EQ(NiSelRingWait(one, 0), 0);
  EXPECT_TRUE(arrives());
  reads("held");
  Send(s, "at once");
  EXPECT_EQ(gRingTestSends, 1);
  reads("at once");
  NiSelDestroySet(&one);
}

}  // namespace
