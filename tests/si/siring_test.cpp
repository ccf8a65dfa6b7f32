// Epoll select sets that wait through io_uring: the short sends on their
// members go with the next wait (counted system calls), in the order they
// were written, and always before anything else happens to the socket or the
// thread blocks elsewhere; a send the peer takes late is finished as the
// peer takes it, never waited for, or its connection shut; without io_uring the set works as before.
// Skipped where the system offers no io_uring with epoll waits.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/osseam.h"
#include "si/si.h"
#include "si/siring.h"
#include "si/sisel.h"
#include "support/schedstat.h"

// Named: the test files of a component are compiled as one.
namespace siringtest {

// The system calls of the socket interface's ring road, counted.
struct Counts {
  int enter = 0, epollWait = 0, send = 0;
};
Counts gCounts;
const OsSysCalls* gReal = nullptr;
int countEnter(int fd, unsigned n, unsigned min, unsigned flags, const void* arg, size_t len) {
  ++gCounts.enter;
  return gReal->ioUringEnter(fd, n, min, flags, arg, len);
}
int countEpollWait(int ep, struct epoll_event* evs, int max, int ms) {
  ++gCounts.epollWait;
  return gReal->epoll_wait(ep, evs, max, ms);
}
ssize_t countSend(int fd, const void* b, size_t n, int f) {
  ++gCounts.send;
  return gReal->send(fd, b, n, f);
}
ssize_t countSendmsg(int fd, const struct msghdr* m, int f) {
  ++gCounts.send;
  return gReal->sendmsg(fd, m, f);
}
int noRing(unsigned, void*) {
  errno = ENOSYS;
  return -1;
}

using lktest::SleepClock;

// A member socket (non-blocking, as NI makes them) and its peer.
struct Pair {
  SI_SOCK a{};
  int b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    a = {sv[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    b = sv[1];
    SiSetBlockMode(&a, 0);
  }
  ~Pair() {
    if (a.socketNo >= 0) SiClose(&a);
    if (b >= 0) close(b);
  }
  // What the peer can read within ms (until the end of the stream or a pause).
  std::string PeerReads(int ms = 1000) const {
    std::string got;
    char buf[65536];
    for (;;) {
      struct pollfd p = {b, POLLIN, 0};
      if (poll(&p, 1, got.empty() ? ms : 50) != 1) return got;
      ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  bool PeerHasBytes() const {
    char c;
    return recv(b, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
  }
};

class SiRing : public ::testing::Test {
 protected:
  void SetUp() override {
    SISEL_IMPL epoll = SISEL_IMPL::F_CONN;
    set.reset(SiSelCreateSet(&epoll));
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->Init(16), SI_OK);
    if (!set->RingWait(true)) GTEST_SKIP() << "no io_uring with epoll waits on this system";
  }
  void Join(Pair& p) { ASSERT_EQ(set->Set(&p.a, SISEL_READ, nullptr, true), SI_OK); }
  SI_RC Send(Pair& p, const std::string& s) {
    uint32_t sent = 0;
    SI_RC rc = SiSend(&p.a, s.data(), uint32_t(s.size()), 0, &sent);
    EXPECT_EQ(rc != SI_OK || sent == s.size(), true) << "sent " << sent << " of " << s.size();
    return rc;
  }
  uint32_t Wait(int32_t ms) {
    uint32_t count = 0;
    EXPECT_EQ(set->Select(ms, &count), SI_OK);
    return count;
  }
  std::unique_ptr<SiSel> set;
};

TEST_F(SiRing, AnswersGoWithTheNextWaitInOneSystemCall) {
  Pair a, b;
  Join(a);
  Join(b);
  OsSysOverride calls{"counting"};
  gReal = OsSysReal();
  calls->ioUringEnter = countEnter;
  calls->epoll_wait = countEpollWait;
  calls->send = countSend;
  calls->sendmsg = countSendmsg;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gCounts = Counts{};
    ASSERT_EQ(write(a.b, "req", 3), 3);
    EXPECT_EQ(Wait(-1), 1u);
    char buf[16];
    uint32_t got = 0;
    ASSERT_EQ(SiRecv(&a.a, buf, sizeof buf, 0, &got), SI_OK);
    EXPECT_EQ(got, 3u);
    // Two answers of the round, one of them in two writes: no system call yet.
    ASSERT_EQ(Send(a, "answer-"), SI_OK);
    ASSERT_EQ(Send(a, std::to_string(round)), SI_OK);
    ASSERT_EQ(Send(b, "other"), SI_OK);
    EXPECT_EQ(gCounts.send, 0);
    EXPECT_FALSE(a.PeerHasBytes());
    // The next wait sends them all and waits: one call (none reports nothing yet).
    int enters = gCounts.enter;
    EXPECT_EQ(Wait(0), 0u);
    EXPECT_EQ(gCounts.enter - enters, 1);
    EXPECT_EQ(gCounts.epollWait, 0);
    EXPECT_EQ(a.PeerReads(), "answer-" + std::to_string(round));
    EXPECT_EQ(b.PeerReads(), "other");
  }
}

TEST_F(SiRing, BytesKeepTheirOrderAcrossQueuedAndImmediateSends) {
  Pair a;
  Join(a);
  std::string big(si::kRingSendMax + 1, 'B');  // too long for the ring: goes at once
  ASSERT_EQ(Send(a, "first "), SI_OK);
  ASSERT_EQ(Send(a, big), SI_OK);
  ASSERT_EQ(Send(a, " last"), SI_OK);
  Wait(0);
  EXPECT_EQ(a.PeerReads(), "first " + big + " last");
}

// Whatever happens to the socket or the thread next, the queued bytes are
// on their way first.
TEST_F(SiRing, QueuedBytesLeaveBeforeTheSocketChangesOrTheThreadBlocks) {
  struct Case {
    const char* what;
    std::function<void(SiSel&, Pair&, Pair&)> act;
    bool endOfStream;  // the peer then sees the end of the stream
  } cases[] = {
      {"close", [](SiSel&, Pair& p, Pair&) { SiClose(&p.a); p.a.socketNo = -1; }, true},
      {"shutdown for sending", [](SiSel&, Pair& p, Pair&) { SiShutdown(&p.a, 1); }, true},
      {"leaving the set", [](SiSel& s, Pair& p, Pair&) { s.Remove(&p.a, false); }, false},
      {"a timed peek of another socket", [](SiSel&, Pair&, Pair& o) { SiPeek(&o.a, SI_PEEK_READ, 20); }, false},
      {"a receive on a blocking socket",
       [](SiSel&, Pair&, Pair& o) {
         SiSetBlockMode(&o.a, 1);
         ASSERT_EQ(write(o.b, "x", 1), 1);
         char c;
         uint32_t got = 0;
         SiRecv(&o.a, &c, 1, 0, &got);
       },
       false},
      {"a timed select over masks", [](SiSel&, Pair&, Pair& o) {
         SI_FDSET rd;
         SiSelMaskZero(&rd);
         SiSelMaskSet(&o.a, &rd, SI_FD_SETSIZE);
         int32_t ready = 0, err = 0;
         SiSelect(0, &rd, nullptr, nullptr, 20, &ready, &err);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p, other;
    Join(p);
    ASSERT_EQ(Send(p, "queued"), SI_OK);
    EXPECT_FALSE(p.PeerHasBytes());
    SI_SOCK member = p.a;  // as the set knows it
    c.act(*set, p, other);
    EXPECT_EQ(p.PeerReads(), "queued");
    if (c.endOfStream) {
      char ch;
      EXPECT_EQ(recv(p.b, &ch, 1, MSG_DONTWAIT), 0);
    }
    if (set->IsMember(&member)) set->Remove(&member, false);
  }
  // A set that goes away sends what it holds first.
  Pair last;
  Join(last);
  ASSERT_EQ(Send(last, "at the end"), SI_OK);
  set.reset();
  EXPECT_EQ(last.PeerReads(), "at the end");
}

// A peer whose socket is full takes the rest later: the ring keeps it and
// sends it as the peer takes it, while no wait waits for it and the socket
// takes no new bytes before it. One that takes nothing within the limit has
// its connection shut down.
TEST_F(SiRing, ASendThePeerTakesLateIsFinishedOrItsConnectionShut) {
  for (bool peerReads : {true, false}) {
    SCOPED_TRACE(peerReads ? "the peer reads after a while" : "the peer never reads");
    Pair p;
    Join(p);
    int small = 4096;
    setsockopt(p.a.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string filled;
    char chunk[1024];
    memset(chunk, 'f', sizeof chunk);
    for (ssize_t n; (n = send(p.a.socketNo, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) filled.append(chunk, size_t(n));
    std::string tail(8000, 't');
    ASSERT_EQ(Send(p, tail), SI_OK);
    int32_t keep = si::RingRestLimitMs;
    si::RingRestLimitMs = peerReads ? 10000 : 200;
    auto t0 = std::chrono::steady_clock::now();
    // No wait waits for the rest (200 ms or 10 s): the thread sleeps
    // nothing like that long, however slowly a busy host runs it.
    SleepClock asleep;
    Wait(0);
    EXPECT_LT(asleep.Slept(), std::chrono::milliseconds(100));
    // The rest waits: a new send is refused, nothing of it is sent.
    uint32_t sent = 0;
    EXPECT_NE(SiSend(&p.a, "x", 1, SI_MSG_DONTWAIT, &sent), SI_OK);
    std::string got;
    std::atomic<bool> done{false};
    std::thread peer([&] {
      if (peerReads) {
        usleep(100000);
        got = p.PeerReads(2000);
      }
      done = true;
    });
    for (auto end = t0 + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;) {
      Wait(20);
      if (done && !peerReads && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400)) break;
      if (done && peerReads) break;
    }
    peer.join();
    si::RingRestLimitMs = keep;
    if (peerReads) {
      EXPECT_EQ(got.size(), filled.size() + tail.size());
      EXPECT_EQ(got, filled + tail);
      EXPECT_EQ(Send(p, "after"), SI_OK);
      Wait(0);
      EXPECT_EQ(p.PeerReads(), "after");
    } else {
      // Shut both ways: this side's next receive reports the end.
      char c;
      uint32_t n = 1;
      EXPECT_EQ(SiRecv(&p.a, &c, 1, SI_MSG_DONTWAIT, &n), SI_OK);
      EXPECT_EQ(n, 0u);
    }
    set->Remove(&p.a, false);
  }
}

// The rest limit its set gives replaces the built-in one (10 s, left as it
// is here): a rest the peer takes nothing of is dropped, and its connection
// shut, after the set's 300 ms; meanwhile its bytes count as held, for the
// ring's own thread (another sees none: the ring is not its).
TEST_F(SiRing, TheSetsRestLimitBoundsARestWhoseBytesCountAsHeld) {
  Pair p;
  Join(p);
  set->RingRestLimit(300);
  int small = 4096;
  setsockopt(p.a.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  char chunk[1024];
  memset(chunk, 'f', sizeof chunk);
  while (send(p.a.socketNo, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(SiRingHeld(&p.a), 0u);
  const std::string tail(8000, 't');
  ASSERT_EQ(Send(p, tail), SI_OK);
  Wait(0);
  const uint32_t held = SiRingHeld(&p.a);
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, tail.size());
  uint32_t seenElsewhere = 1;
  std::thread([&] { seenElsewhere = SiRingHeld(&p.a); }).join();
  EXPECT_EQ(seenElsewhere, 0u);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       SiRingHeld(&p.a) != 0 && std::chrono::steady_clock::now() < end;)
    Wait(20);
  EXPECT_EQ(SiRingHeld(&p.a), 0u);
  char c;
  uint32_t n = 1;
  EXPECT_EQ(SiRecv(&p.a, &c, 1, SI_MSG_DONTWAIT, &n), SI_OK);
  EXPECT_EQ(n, 0u) << "the connection is shut";
  set->Remove(&p.a, false);
}

// A deferred send that fails shuts its connection down; a later send on the
// socket must report the broken connection rather than be taken by the ring
// and fail unseen, or its owner keeps a connection no answer can reach.
TEST_F(SiRing, ASendAfterAFailedDeferredSendReportsTheBrokenConnection) {
  Pair p;
  Join(p);
  close(p.b);
  p.b = -1;
  ASSERT_EQ(Send(p, "lost"), SI_OK);  // taken by the ring: it fails in the next wait
  Wait(0);
  uint32_t sent = 0;
  EXPECT_NE(SiSend(&p.a, "next", 4, SI_MSG_DONTWAIT, &sent), SI_OK);
  set->Remove(&p.a, false);
}

TEST(SiRingFallback, WithoutIoUringTheSetWaitsAndSendsAsBefore) {
  OsSysOverride calls{"no io_uring"};
  gReal = OsSysReal();
  calls->ioUringSetup = noRing;
  calls->epoll_wait = countEpollWait;
  calls->send = countSend;
  calls->sendmsg = countSendmsg;
  gCounts = Counts{};
  SISEL_IMPL epoll = SISEL_IMPL::F_CONN;
  std::unique_ptr<SiSel> set(SiSelCreateSet(&epoll));
  ASSERT_EQ(set->Init(4), SI_OK);
  EXPECT_FALSE(set->RingWait(true));
  Pair p;
  ASSERT_EQ(set->Set(&p.a, SISEL_READ, nullptr, true), SI_OK);
  uint32_t sent = 0;
  ASSERT_EQ(SiSend(&p.a, "now", 3, 0, &sent), SI_OK);
  EXPECT_EQ(gCounts.send, 1);
  EXPECT_EQ(p.PeerReads(), "now");
  ASSERT_EQ(write(p.b, "r", 1), 1);
  uint32_t count = 0;
  ASSERT_EQ(set->Select(1000, &count), SI_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(gCounts.epollWait, 1);
  // Other implementations never wait through a ring.
  std::unique_ptr<SiSel> plain(SiSelCreateSet(nullptr));
  EXPECT_FALSE(plain->RingWait(true));
}

}  // namespace siringtest
