// Buffered NI handles over loopback: sending and receiving NIBUFs, the
// out-queue's maximum and warning levels, reads in pieces, raw reads, the
// message-length limit, control messages ("NI_PING", "NI_PONG",
// "NI_RTERR"), the saved error, handle parameters and closing with a queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag/err.h"
#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "nisvc/nisvc.h"
#include "os/osseam.h"

namespace {

using nitest::NiTest;

NiBufExt* Ext(NITAB_ENTRY* rec) { return static_cast<NiBufExt*>(rec->bufExt); }

class NiBufHdlTest : public NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    heap0_ = NiBufIHeapUsed();
    Pair(&cli_, &srv_);
  }
  void TearDown() override {
    if (cli_) NiICloseHandle(cli_, 1, 0);
    if (srv_) NiICloseHandle(srv_, 1, 0);
    EXPECT_EQ(NiBufIHeapUsed(), heap0_) << "buffers left alive";
    NiTest::TearDown();
  }
  void Buffer(NITAB_ENTRY* rec) { ASSERT_EQ(NiBufIHdlInit(rec), 0); }
  static NIBUF* Msg(const std::string& s) {
    NIBUF* b = nullptr;
    EXPECT_EQ(NiBufAlloc(&b, static_cast<int>(s.size()), u"test"), 0);
    memcpy(b->data, s.data(), s.size());
    b->len = static_cast<int32_t>(s.size());
    return b;
  }
  static std::string Text(const NIBUF* b) {
    return std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->len));
  }
  static NI_RC SetUint(NITAB_ENTRY* rec, uint8_t id, uint32_t v) {
    NI_PARAM_DATA d{};
    d.param_id = id;
    d.datatype = NI_DT_UINT;
    d.value.uint_val = v;
    return NiSetHdlParamEx(rec->hdl, &d);
  }
  static NI_RC SetRaw(NITAB_ENTRY* rec, uint8_t id, uint8_t v) {
    NI_PARAM_DATA d{};
    d.param_id = id;
    d.datatype = NI_DT_RAW;
    d.value.raw_val = v;
    return NiSetHdlParamEx(rec->hdl, &d);
  }
  // Writes a plain message from the client (blocking).
  void PlainSend(const void* data, int len) {
    int w = 0;
    ASSERT_EQ(NiIWrite(cli_, data, len, 5000, NI_MESG_IO, &w), 0);
  }
  // Reads one plain message at the client within ms.
  NI_RC PlainRead(std::string* out, int32_t ms) {
    char buf[4096];
    int r = 0;
    NI_RC rc = NiIRead(cli_, buf, sizeof buf, ms, NI_MESG_IO, &r);
    if (rc == 0) out->assign(buf, static_cast<size_t>(r));
    return rc;
  }
  // An "NI_RTERR" message: version, opcode, code, text and data.
  static std::string RtErr(uint8_t version, uint8_t opcode, int32_t code, const std::string& text,
                           const std::string& data = "", int32_t textLenField = -1) {
    std::string m("NI_RTERR", 8);
    m += '\0';
    m += static_cast<char>(version);
    m += static_cast<char>(opcode);
    m += '\0';
    uint32_t be = htonl(static_cast<uint32_t>(code));
    m.append(reinterpret_cast<char*>(&be), 4);
    be = htonl(textLenField < 0 ? static_cast<uint32_t>(text.size())
                                : static_cast<uint32_t>(textLenField));
    m.append(reinterpret_cast<char*>(&be), 4);
    m += text;
    m += data;
    m.append(4, '\0');
    return m;
  }

  NITAB_ENTRY* cli_ = nullptr;
  NITAB_ENTRY* srv_ = nullptr;
  uint32_t heap0_ = 0;
};

TEST_F(NiBufHdlTest, SendAndReceiveNIBUFs) {
  Buffer(cli_);
  Buffer(srv_);
  for (const std::string& s : {std::string("hello"), std::string(), std::string(70000, 'x')}) {
    NIBUF* b = Msg(s);
    ASSERT_EQ(NiBufSend(cli_->hdl, &b, 5000), 0);
    EXPECT_EQ(b, nullptr);
    NIBUF* got = nullptr;
    ASSERT_EQ(NiBufReceive(srv_->hdl, &got, 5000), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Text(got), s);
    NiBufFree(&got);
  }
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 0), NIETIMEOUT);
  EXPECT_EQ(got, nullptr);
  // The plain calls work on buffered handles too.
  int w = 0;
  ASSERT_EQ(NiWrite(srv_->hdl, "back", 4, 5000, &w), 0);
  EXPECT_EQ(w, 4);
  ASSERT_EQ(NiBufReceive(cli_->hdl, &got, 5000), 0);
  EXPECT_EQ(Text(got), "back");
  NiBufFree(&got);
}

TEST_F(NiBufHdlTest, PublicCallsRefuseBadHandlesAndArguments) {
  Buffer(srv_);
  NIBUF* b = Msg("x");
  EXPECT_EQ(NiBufSend(cli_->hdl, &b, 0), NIEINVAL);  // not buffered
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(NiBufSend(-1, &b, 0), NIEINVAL);
  EXPECT_EQ(NiBufSend(NiITableSize(), &b, 0), NIEINVAL);
  EXPECT_EQ(NiBufSend(srv_->hdl, nullptr, 0), NIEINVAL);
  NIBUF* none = nullptr;
  EXPECT_EQ(NiBufSend(srv_->hdl, &none, 0), NIEINVAL);
  EXPECT_EQ(NiBufReceive(srv_->hdl, nullptr, 0), NIEINVAL);
  EXPECT_NE(b, nullptr);
  NiBufFree(&b);
  EXPECT_EQ(NiBufIHdlInit(srv_), NIEINTERN);  // already buffered
}

// Bytes at the peer's end of rec's connection: read (FIONREAD) on the
// peer, once everything rec's socket sent has been acknowledged. Segments on
// loopback pass through the kernel's receive work, which a loaded host runs
// late; until it has, a socket looks full that will take more a moment later.
int SettledAtPeer(NITAB_ENTRY* rec, NITAB_ENTRY* peer) {
  int fd = rec->con.mSocket.socketNo;
  for (int i = 0;; ++i) {
    int queued = 0, unsent = 0;
    EXPECT_EQ(ioctl(fd, SIOCOUTQ, &queued), 0);
    EXPECT_EQ(ioctl(fd, SIOCOUTQNSD, &unsent), 0);
    if (queued == unsent) break;  // nothing in flight
    if (i == 10000) {
      ADD_FAILURE() << queued - unsent << " bytes still in flight after 10 s";
      break;
    }
    usleep(1000);
  }
  int atPeer = 0;
  EXPECT_EQ(ioctl(peer->con.mSocket.socketNo, FIONREAD, &atPeer), 0);
  return atPeer;
}

// Sends 1 MB messages with time-out 0 until one cannot go out at once and
// the socket stays full: a refusal counts once nothing is in flight and the
// peer's unread bytes did not grow since the refusal before. The peer must
// not read meanwhile. Answers the number of messages taken.
int FillSocket(NITAB_ENTRY* rec, NITAB_ENTRY* peer) {
  int taken = 0;
  int atPeer = -1;
  for (int i = 0; i < 400; ++i) {
    NIBUF* b = nullptr;
    EXPECT_EQ(NiBufAlloc(&b, 1 << 20, nullptr), 0);
    b->len = 1 << 20;
    memset(b->data, 'f', static_cast<size_t>(b->len));
    NI_RC rc = NiBufSend(rec->hdl, &b, 0);
    if (rc == NIETIMEOUT) {
      EXPECT_NE(b, nullptr) << "a refused buffer stays with the caller";
      NiBufFree(&b);
      int now = SettledAtPeer(rec, peer);
      if (now == atPeer) return taken;
      atPeer = now;
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(b, nullptr);
    ++taken;
  }
  ADD_FAILURE() << "the socket never filled";
  return -1;
}

TEST_F(NiBufHdlTest, OutQueueAnswersItsMaximumAndWarningLevels) {
  Buffer(cli_);
  Buffer(srv_);
  // Maximum 0 (initial): a message that cannot go out at once is refused.
  int big = FillSocket(cli_, srv_);
  ASSERT_GT(big, 0);
  ASSERT_NE(Ext(cli_)->pWrite, nullptr);
  ASSERT_EQ(SetUint(cli_, NIHP_MAXQUEUE, 10), 0);
  ASSERT_EQ(SetUint(cli_, NIHP_WARNQUEUE, 3), 0);
  std::vector<NI_RC> codes;
  for (int i = 0; i < 11; ++i) {
    NIBUF* b = Msg("m" + std::to_string(i));
    codes.push_back(NiBufSend(cli_->hdl, &b, 0));
    if (b) NiBufFree(&b);
  }
  std::vector<NI_RC> want = {0, 0, 0, 0, 0, 0, NIEQUE_FULL, NIEQUE_FULL, NIEQUE_FULL, NIEQUE_FULL,
                             NIETIMEOUT};
  EXPECT_EQ(codes, want);
  EXPECT_EQ(NiBufIUserQueueLen(Ext(cli_)), 10u);
  NI_PARAM_DATA st{};
  st.param_id = NIHP_BUFSTATE;
  ASSERT_EQ(NiGetHdlParamEx(cli_->hdl, &st), 0);
  EXPECT_NE(st.value.raw_val, 0);

  // The reader drains; the writer flushes as the socket takes more.
  int bigs = 0;
  std::vector<std::string> small;
  while (small.size() < 10) {
    NiPeekEx(cli_->hdl, NI_WRITE, 0, 0);
    NIBUF* got = nullptr;
    NI_RC rc = NiBufReceive(srv_->hdl, &got, 100);
    if (rc == NIETIMEOUT) continue;
    ASSERT_EQ(rc, 0);
    if (got->len == 1 << 20)
      ++bigs;
    else
      small.push_back(Text(got));
    NiBufFree(&got);
  }
  EXPECT_EQ(bigs, big);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(small[static_cast<size_t>(i)], "m" + std::to_string(i));
  EXPECT_EQ(NiPeekEx(cli_->hdl, NI_WRITE, 0, 0), 0);
  ASSERT_EQ(NiGetHdlParamEx(cli_->hdl, &st), 0);
  EXPECT_EQ(st.value.raw_val, 0);
}

TEST_F(NiBufHdlTest, ReachedHeapLimitWarnsWhileTheQueueIsShort) {
  Buffer(cli_);
  Buffer(srv_);
  ASSERT_GT(FillSocket(cli_, srv_), 0);
  ASSERT_EQ(SetUint(cli_, NIHP_MAXQUEUE, 100), 0);
  NI_PARAM_DATA d{};
  d.param_id = NIP_BUF_HEAP_LIMIT;
  d.datatype = NI_DT_UINT;
  d.value.uint_val = 1;
  ASSERT_EQ(NiSetParamEx(&d), 0);
  NIBUF* b = Msg("q");
  EXPECT_EQ(NiBufSend(cli_->hdl, &b, 0), NIEQUE_FULL);
  EXPECT_EQ(b, nullptr);
  d.value.uint_val = 0;
  ASSERT_EQ(NiSetParamEx(&d), 0);
}

TEST_F(NiBufHdlTest, ClosingFreesQueuedAndPartlyWrittenBuffers) {
  Buffer(cli_);
  ASSERT_GT(FillSocket(cli_, srv_), 0);
  ASSERT_EQ(SetUint(cli_, NIHP_MAXQUEUE, 10), 0);
  for (int i = 0; i < 3; ++i) {
    NIBUF* b = Msg(std::string(1000, 'q'));
    ASSERT_EQ(NiBufSend(cli_->hdl, &b, 0), 0);
  }
  EXPECT_GT(NiBufIHeapUsed(), heap0_ + 3000);
  NiICloseHandle(cli_, 1, 0);
  cli_ = nullptr;
  EXPECT_EQ(NiBufIHeapUsed(), heap0_);
}

TEST_F(NiBufHdlTest, ReadInPiecesAndRawReads) {
  Buffer(srv_);
  PlainSend("0123456789", 10);
  char buf[16];
  int r = 0;
  EXPECT_EQ(NiRead(srv_->hdl, buf, 4, 5000, &r), NIETOO_SMALL);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(r, 4);
  EXPECT_EQ(NiRead(srv_->hdl, buf, 16, 5000, &r), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "456789");

  ASSERT_EQ(SetRaw(srv_, NIHP_TALKMODE, NI_RAW_IO), 0);
  std::string raw(5000, 'r');
  int w = 0;
  ASSERT_EQ(NiIWrite(cli_, raw.data(), 5000, 5000, NI_RAW_IO, &w), 0);
  size_t total = 0;
  while (total < raw.size()) {
    NIBUF* got = nullptr;
    ASSERT_EQ(NiBufReceive(srv_->hdl, &got, 5000), 0);
    EXPECT_LE(got->len, 1460);
    total += static_cast<size_t>(got->len);
    NiBufFree(&got);
  }
  EXPECT_EQ(total, raw.size());
}

TEST_F(NiBufHdlTest, MessageAboveTheMaximumIsRefusedBeforeAllocation) {
  Buffer(srv_);
  uint8_t hdr[4] = {0x00, 0x80, 0x00, 0x01};  // 8388609
  int w = 0;
  ASSERT_EQ(NiIWrite(cli_, hdr, 4, 5000, NI_RAW_IO, &w), 0);
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIETOO_BIG);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_);
  EXPECT_NE(nitest::ErrField(ERR_FLD_DETAIL).find("message length 8388609 exceeds max (8388608)"),
            std::string::npos);
}

// Gives the handle the allocation function fn for its message buffers.
void SetAllocFunc(NITAB_ENTRY* rec, NI_RC (*fn)(NIBUF**, int, const ORV_UTF16*)) {
  NI_PARAM_DATA d{};
  d.param_id = NIHP_ALLOC_FUNC;
  d.datatype = NI_DT_ALLOCFUNC;
  d.value.voidptr_val = reinterpret_cast<void*>(fn);
  ASSERT_EQ(NiSetHdlParamEx(rec->hdl, &d), 0);
}

NI_RC SmallAlloc(NIBUF** pp, int, const ORV_UTF16*) { return NiBufAlloc(pp, 1, nullptr); }

TEST_F(NiBufHdlTest, AllocationFunctionMustGiveEnoughSpace) {
  Buffer(srv_);
  ASSERT_NO_FATAL_FAILURE(SetAllocFunc(srv_, SmallAlloc));
  PlainSend("too long", 8);
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIETOO_BIG);
  EXPECT_EQ(got, nullptr);
}

// An allocation function that refuses its first call.
int gRefusals = 0;
NI_RC RefusingOnceAlloc(NIBUF** pp, int len, const ORV_UTF16* label) {
  if (gRefusals++ == 0) return NIEINTERN;
  return NiBufAlloc(pp, len, label);
}

// A message whose buffer is refused stays unread: the next receive gets it
// whole, and the one after it the message that followed.
TEST_F(NiBufHdlTest, RefusedBufferLeavesTheMessageForTheNextReceive) {
  Buffer(srv_);
  ASSERT_NO_FATAL_FAILURE(SetAllocFunc(srv_, RefusingOnceAlloc));
  gRefusals = 0;
  PlainSend("kept", 4);
  PlainSend("next", 4);
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIEINTERN);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(srv_->msgsReceived, 0u);
  for (const char* want : {"kept", "next"}) {
    ASSERT_EQ(NiBufReceive(srv_->hdl, &got, 5000), 0);
    EXPECT_EQ(Text(got), want);
    NiBufFree(&got);
  }
  EXPECT_EQ(srv_->msgsReceived, 2u);
}

// Waits of the socket layer with a time-out other than 0: counted, and made
// without waiting, so that a reader that would wait for its peer is seen
// instead of hanging the test.
std::atomic<int> gWaitingPolls{0};
int CountingPoll(struct pollfd* fds, nfds_t n, int timeoutMs) {
  if (timeoutMs != 0) ++gWaitingPolls;
  return OsSysReal()->poll(fds, n, 0);
}

// The whole messages of a byte stream (4-byte big-endian length, body);
// false when a length is out of bounds (framing lost).
bool SplitFrames(const std::string& bytes, std::vector<std::string>* frames, size_t* used) {
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t be;
    memcpy(&be, bytes.data() + at, 4);
    const uint32_t len = ntohl(be);
    if (len > 1000) return false;
    if (bytes.size() - at - 4 < len) break;
    frames->push_back(bytes.substr(at + 4, len));
    at += 4 + len;
  }
  *used = at;
  return true;
}

// A plain handle whose peer floods "NI_PING" and never reads: NiRead with
// time-out 0 never waits for the peer (the answers it cannot write at once
// stay queued, one at a time), and the stream stays whole: the peer, reading
// at last, finds whole "NI_PONG" messages and then the handle's own message.
TEST_F(NiBufHdlTest, PingFloodNeverHoldsAReadWithTimeOut0) {
  const int sfd = srv_->con.mSocket.socketNo, cfd = cli_->con.mSocket.socketNo;
  const int small = 4096;
  ASSERT_EQ(setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string ping("\0\0\0\x08", 4);
  ping.append(NI_PING, 8);
  size_t pingAt = 0;  // position in the endless stream of pings
  int queued = 0, slow = 0;
  {
    OsSysOverride calls("counting waits");
    calls->poll = CountingPoll;
    gWaitingPolls = 0;
    for (int i = 0; i < 3000; ++i) {
      for (int k = 0; k < 4; ++k) {
        ssize_t n = send(cfd, ping.data() + pingAt, ping.size() - pingAt, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        pingAt = (pingAt + static_cast<size_t>(n)) % ping.size();
      }
      char buf[64];
      int r = 0;
      const auto t0 = std::chrono::steady_clock::now();
      NI_RC rc = NiRead(srv_->hdl, buf, sizeof buf, 0, &r);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_TRUE(rc == NIEPING || rc == NIETIMEOUT) << "call " << i << ": rc " << rc;
      if (ms > 1000) ++slow;
      if (srv_->hdrToSend > 0 || srv_->mPendDataLenToWrite > 0) ++queued;
    }
    EXPECT_EQ(gWaitingPolls.load(), 0) << "a read with time-out 0 waited for the peer";
  }
  EXPECT_EQ(slow, 0);
  EXPECT_GT(queued, 0) << "the answers never filled the socket: the flood did not test anything";
  // The peer reads at last, while the handle writes a message of its own.
  std::string bytes;
  std::vector<std::string> frames;
  std::atomic<bool> framingLost{false};
  std::thread peer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (frames.empty() || frames.back() != "hello")) {
      struct pollfd p{cfd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(cfd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      bytes.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      if (!SplitFrames(bytes, &frames, &at)) {
        framingLost = true;
        return;
      }
      bytes.erase(0, at);
    }
  });
  int w = 0;
  EXPECT_EQ(NiWrite(srv_->hdl, "hello", 5, 10000, &w), 0);
  EXPECT_EQ(w, 5);
  peer.join();
  EXPECT_FALSE(framingLost.load());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "hello");
  for (size_t i = 0; i + 1 < frames.size(); ++i)
    ASSERT_EQ(frames[i], std::string(NI_PONG, 8)) << "message " << i;
  EXPECT_EQ(srv_->hdrToSend + srv_->mPendDataLenToWrite, 0u) << "a message left half sent";
}

TEST_F(NiBufHdlTest, PingIsAnsweredAndNotDelivered) {
  Buffer(srv_);
  PlainSend(NI_PING, 8);
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIETIMEOUT);
  EXPECT_EQ(got, nullptr);
  std::string pong;
  ASSERT_EQ(PlainRead(&pong, 5000), 0);
  EXPECT_EQ(pong, std::string(NI_PONG, 8));
}

TEST_F(NiBufHdlTest, AwaitedPongIsReportedOnce) {
  Buffer(srv_);
  srv_->checkStatus = NI_CHECK_PING;
  PlainSend(NI_PONG, 8);
  PlainSend("data", 4);
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIEPING);
  EXPECT_EQ(srv_->checkStatus, NI_CHECK_NONE);
  ASSERT_EQ(NiBufReceive(srv_->hdl, &got, 5000), 0);
  EXPECT_EQ(Text(got), "data");
  NiBufFree(&got);
}

TEST_F(NiBufHdlTest, ErrorMessagesOfThePeer) {
  Buffer(srv_);
  // The peer's error information travels in its network form.
  ErrSet(NI_COMPONENT, NI_VERSION, u"peer.cpp", 7, u"partner gone", NIECONN_BROKEN,
         u"peer: %s", u"it broke");
  char net[8192];
  int netLen = 0;
  ASSERT_EQ(ErrCpIntToNet(net, &netLen, sizeof net), 0);
  std::string text(net, static_cast<size_t>(netLen));
  ErrClear();

  struct Case {
    const char* what;
    std::string msg;
    NI_RC rc;            // of NiBufReceive
    std::string data;    // delivered as ordinary data when rc is 0
    bool answer;         // something comes back to the peer
  } cases[] = {
      {"error", RtErr(38, 0, NIECONN_BROKEN, text), NIECONN_BROKEN, "", false},
      {"old sender's opcode counts as 0", RtErr(28, 1, NIECONN_BROKEN, text), NIECONN_BROKEN, "",
       false},
      {"text beyond the message", RtErr(38, 0, -1, "", "", 100), 0, RtErr(38, 0, -1, "", "", 100),
       false},
      {"short", std::string("NI_RTERR\0", 9), 0, std::string("NI_RTERR\0", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrClear();
    PlainSend(c.msg.data(), static_cast<int>(c.msg.size()));
    NIBUF* got = nullptr;
    NI_RC rc = NiBufReceive(srv_->hdl, &got, 5000);
    ASSERT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(Text(got), c.data);
      NiBufFree(&got);
    } else {
      EXPECT_EQ(nitest::ErrField(ERR_FLD_DETAIL), "peer: it broke");
      EXPECT_EQ(nitest::ErrField(ERR_FLD_MODULE), "peer.cpp");
    }
    std::string back;
    EXPECT_EQ(PlainRead(&back, 100), NIETIMEOUT);
  }
}

TEST_F(NiBufHdlTest, VersionQueryAndUnknownOpcodeAreAnswered) {
  Buffer(srv_);
  std::string q = RtErr(38, 1, 0, "");
  PlainSend(q.data(), static_cast<int>(q.size()));
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIETIMEOUT);  // consumed
  std::string back;
  ASSERT_EQ(PlainRead(&back, 5000), 0);
  ASSERT_EQ(back.size(), 24u);
  EXPECT_EQ(back.compare(0, 9, std::string("NI_RTERR\0", 9)), 0);
  EXPECT_EQ(static_cast<uint8_t>(back[9]), NI_VERSION);
  EXPECT_EQ(back[10], 2);

  std::string u = RtErr(38, 9, 0, "", "abc");
  PlainSend(u.data(), static_cast<int>(u.size()));
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 5000), NIETIMEOUT);
  ASSERT_EQ(PlainRead(&back, 5000), 0);
  uint32_t len = 0;
  NI_RC carried = 0;
  len = static_cast<uint32_t>(back.size());
  ErrClear();
  EXPECT_EQ(NiBufIProcMsg(cli_, nullptr, back.data(), &len, &carried, nullptr), NIEOPCODE);
  EXPECT_EQ(carried, NIEVERSION);
  EXPECT_NE(nitest::ErrField(ERR_FLD_DETAIL).find("unknown opcode 9 received"), std::string::npos);

  // A version answer awaited by the handle is delivered as one byte.
  srv_->versionQuery = 1;
  std::string a = RtErr(38, 2, 0, "");
  PlainSend(a.data(), static_cast<int>(a.size()));
  ASSERT_EQ(NiBufReceive(srv_->hdl, &got, 5000), 0);
  ASSERT_EQ(got->len, 1);
  EXPECT_EQ(got->data[0], 38);
  NiBufFree(&got);
}

TEST_F(NiBufHdlTest, BackgroundErrorIsDeliveredOnce) {
  Buffer(srv_);
  NiICloseHandle(cli_, 1, 0);
  cli_ = nullptr;
  ASSERT_EQ(NiIPeek(srv_, 1, 5000), 0);
  NiBufISelProcess(srv_, 1, 0);
  EXPECT_EQ(Ext(srv_)->status, NIBUF_ERR);
  ErrClear();
  NIBUF* got = nullptr;
  EXPECT_EQ(NiBufReceive(srv_->hdl, &got, 0), NIECONN_BROKEN);
  EXPECT_EQ(nitest::ErrField(ERR_FLD_RC), std::to_string(NIECONN_BROKEN));
  NIBUF* b = Msg("late");
  EXPECT_EQ(NiBufSend(srv_->hdl, &b, 0), NIEINTERN);
  EXPECT_NE(nitest::ErrField(ERR_FLD_DETAIL).find("in stat err without errinfo"),
            std::string::npos);
  EXPECT_NE(b, nullptr);
  NiBufFree(&b);
}

TEST_F(NiBufHdlTest, HandleParameters) {
  Buffer(srv_);
  struct Case {
    const char* what;
    uint8_t id, type, raw;
    NI_RC rc;
  } cases[] = {
      {"talk mode 3", NIHP_TALKMODE, NI_DT_RAW, 3, NIEINVAL},
      {"talk mode as uint", NIHP_TALKMODE, NI_DT_UINT, 1, NIEINVAL},
      {"buffering on again", NIHP_BUFSTAT, NI_DT_RAW, 1, NIEINVAL},
      {"max queue as raw", NIHP_MAXQUEUE, NI_DT_RAW, 1, NIEINVAL},
      {"alloc function as uint", NIHP_ALLOC_FUNC, NI_DT_UINT, 0, NIEINVAL},
      {"talk mode routed", NIHP_TALKMODE, NI_DT_RAW, NI_ROUT_IO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NI_PARAM_DATA d{};
    d.param_id = c.id;
    d.datatype = c.type;
    d.value.raw_val = c.raw;
    EXPECT_EQ(NiSetHdlParamEx(srv_->hdl, &d), c.rc);
  }
  ASSERT_EQ(SetUint(srv_, NIHP_MAXMSGLEN, 77), 0);
  NI_PARAM_DATA g{};
  g.param_id = NIHP_MAXMSGLEN;
  ASSERT_EQ(NiGetHdlParamEx(srv_->hdl, &g), 0);
  EXPECT_EQ(g.value.uint_val, 77u);
  g.param_id = NIHP_TALKMODE;
  ASSERT_EQ(NiGetHdlParamEx(srv_->hdl, &g), 0);
  EXPECT_EQ(g.value.raw_val, NI_ROUT_IO);
  // Buffering off: the handle is plain again and still works.
  ASSERT_EQ(SetRaw(srv_, NIHP_BUFSTAT, NI_BUFSTAT_OFF), 0);
  EXPECT_EQ(srv_->bufExt, nullptr);
  PlainSend("plain", 5);
  char buf[8];
  int r = 0;
  ASSERT_EQ(NiRead(srv_->hdl, buf, 8, 5000, &r), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "plain");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kStreamCount = 100;  // the sanitizers make copying 500 MB slow
#else
constexpr int kStreamCount = 1000;
#endif

// Two processes: a writer queues 1000 messages of 1 byte to 1 MB for a
// reader that pauses until the writer's queue has been full once; every byte
// arrives once and in order.
TEST_F(NiBufHdlTest, ThousandMessagesToAPausingReaderInAnotherProcess) {
  constexpr int kCount = kStreamCount;
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> size(1, 1 << 20);
  std::vector<int> sizes(kCount);
  for (int& s : sizes) s = size(rng);
  Buffer(cli_);
  Buffer(srv_);
  int resume[2];
  ASSERT_EQ(pipe(resume), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char go = 0;
    if (read(resume[0], &go, 1) != 1) _exit(9);
    for (int i = 0; i < kCount; ++i) {
      NIBUF* got = nullptr;
      if (NiBufReceive(srv_->hdl, &got, 30000) != 0) _exit(10);
      if (got->len != sizes[static_cast<size_t>(i)]) _exit(11);
      for (int k = 0; k < got->len; k += 4093)
        if (got->data[k] != static_cast<uint8_t>(i + k)) _exit(12);
      NiBufFree(&got);
    }
    _exit(0);
  }
  ASSERT_EQ(SetUint(cli_, NIHP_MAXQUEUE, 20), 0);
  ASSERT_EQ(SetUint(cli_, NIHP_WARNQUEUE, 5), 0);
  int warned = 0, refused = 0;
  for (int i = 0; i < kCount; ++i) {
    NIBUF* b = nullptr;
    int n = sizes[static_cast<size_t>(i)];
    ASSERT_EQ(NiBufAlloc(&b, n, nullptr), 0);
    for (int k = 0; k < n; k += 4093) b->data[k] = static_cast<uint8_t>(i + k);
    b->len = n;
    for (;;) {
      NI_RC rc = NiBufSend(cli_->hdl, &b, 0);
      uint32_t queued = NiBufIUserQueueLen(Ext(cli_));
      if (rc == NIETIMEOUT) {
        EXPECT_EQ(queued, 20u);
        ASSERT_NE(b, nullptr);
        if (refused++ == 0) {
          ASSERT_EQ(write(resume[1], "g", 1), 1);
        }
        NiPeekEx(cli_->hdl, NI_WRITE, 0, 50);
        continue;
      }
      if (rc == NIEQUE_FULL) {
        EXPECT_GE(queued + 5, 20u);
        ++warned;
      } else {
        ASSERT_EQ(rc, 0);
        EXPECT_LT(queued + 5, 20u);
      }
      EXPECT_EQ(b, nullptr);
      break;
    }
  }
  if (refused == 0) {
    ADD_FAILURE() << "the queue never filled";
    ASSERT_EQ(write(resume[1], "g", 1), 1);
  }
  close(resume[0]);
  close(resume[1]);
  EXPECT_GT(warned, 0);
  EXPECT_EQ(NiPeekEx(cli_->hdl, NI_WRITE, 0, -1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
