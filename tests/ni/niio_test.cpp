// NI connections and message framing in one process: the wire image,
// keep-alive messages, empty messages, resumption after time-outs, the
// failure cases with their codes, texts and trace lines, and system-call
// failures injected through the OS layer's table.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ni/ni_fixture.h"
#include "os/osseam.h"

namespace {

using nitest::ErrField;

class NiIo : public nitest::NiTest {};

// Reads exactly n raw bytes (as they arrive).
std::vector<uint8_t> RawRead(NITAB_ENTRY* rec, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  int got = 0;
  while (got < n) {
    int r = 0;
    NI_RC rc = NiIRead(rec, out.data() + got, n - got, 5000, NI_RAW_IO, &r);
    if (rc != 0) {
      ADD_FAILURE() << "raw read " << rc;
      break;
    }
    got += r;
  }
  return out;
}

TEST_F(NiIo, WireImageOfMessagesAndKeepAlive) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  int w = 0;
  ASSERT_EQ(NiIWrite(c, "0123456789", 10, 5000, NI_MESG_IO, &w), 0);
  EXPECT_EQ(w, 10);
  std::vector<uint8_t> wire = RawRead(s, 14);
  const uint8_t expect[14] = {0, 0, 0, 10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(memcmp(wire.data(), expect, 14), 0);

  ASSERT_EQ(NiICheck(c, 5000, 1, nullptr), 0);
  wire = RawRead(s, 12);
  const uint8_t ping[12] = {0, 0, 0, 8, 'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
  EXPECT_EQ(memcmp(wire.data(), ping, 12), 0);

  // A plain handle hands NI_PING to its reader; NI_PONG goes back.
  ASSERT_EQ(NiICheck(c, 5000, 1, nullptr), 0);
  char got[16];
  int r = 0;
  ASSERT_EQ(NiIRead(s, got, sizeof got, 5000, NI_MESG_IO, &r), 0);
  ASSERT_EQ(r, 8);
  EXPECT_EQ(memcmp(got, NI_PING, 8), 0);
  ASSERT_EQ(NiICheck(s, 5000, 0, nullptr), 0);
  ASSERT_EQ(NiIRead(c, got, sizeof got, 5000, NI_MESG_IO, &r), 0);
  ASSERT_EQ(r, 8);
  EXPECT_EQ(memcmp(got, NI_PONG, 8), 0);
  EXPECT_EQ(c->msgsSent, 3u);
  EXPECT_EQ(c->bytesSent, 26u);
  EXPECT_EQ(c->msgsReceived, 1u);

  // Only the buffered layer counts answers: a plain handle never gets one.
  int answers = -1;
  EXPECT_EQ(NiICheck2(c, 5000, &answers), 0);
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(NiICheck2(c, 5000, &answers), NIENO_ANSWER);
  EXPECT_EQ(NiICheck2Cancel(c), 0);
  EXPECT_EQ(c->checkStatus, NI_CHECK_NONE);
  c->checkStatus = NI_CHECK_PING;
  EXPECT_EQ(NiICheck2(c, 0, &answers), NIEINVAL);
  EXPECT_NE(ErrField(ERR_FLD_DETAIL).find("mixed usage of hdl"), std::string::npos);
}

// An empty message is delivered as an empty message, not as a closed
// connection, and the next message follows it intact.
TEST_F(NiIo, EmptyMessageIsDelivered) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  int w = 0, r = -1;
  ASSERT_EQ(NiIWrite(c, "", 0, 5000, NI_MESG_IO, &w), 0);
  ASSERT_EQ(NiIWrite(c, "xyz", 3, 5000, NI_MESG_IO, &w), 0);
  char buf[8];
  EXPECT_EQ(NiIRead(s, buf, sizeof buf, 5000, NI_MESG_IO, &r), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(NiIRead(s, buf, sizeof buf, 5000, NI_MESG_IO, &r), 0);
  ASSERT_EQ(r, 3);
  EXPECT_EQ(memcmp(buf, "xyz", 3), 0);
}

TEST_F(NiIo, SmallBufferLeavesTheRestPending) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  std::vector<uint8_t> msg(100);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  int w = 0, r = 0;
  ASSERT_EQ(NiIWrite(c, msg.data(), 100, 5000, NI_MESG_IO, &w), 0);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(NiIRead(s, got.data(), 40, 5000, NI_MESG_IO, &r), NIETOO_SMALL);
  EXPECT_EQ(r, 40);
  EXPECT_EQ(NiIGetPendLen(s, 1, 1), 60u);
  EXPECT_EQ(NiIRead(s, got.data() + 40, 0, 5000, NI_MESG_IO, &r), NIETOO_SMALL);
  ASSERT_EQ(NiIRead(s, got.data() + 40, 60, 5000, NI_MESG_IO, &r), 0);
  EXPECT_EQ(r, 60);
  EXPECT_EQ(got, msg);
}

// Time-out 0 with a small send buffer and a reader that pauses: the stream
// arrives exact; a resume with a wrong length is refused and changes nothing.
TEST_F(NiIo, ResumptionAfterTimeOuts) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  int small = 4096;
  ASSERT_EQ(setsockopt(c->con.mSocket.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int kLen = 1 << 20;
  std::vector<uint8_t> msg(kLen), got(kLen);
  for (int i = 0; i < kLen; ++i) msg[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + (i >> 9));
  int sent = 0, recvd = 0, timeouts = 0;
  bool refusedOnce = false, writeDone = false, readDone = false;
  while (!writeDone || !readDone) {
    if (!writeDone) {
      int w = 0;
      NI_RC rc = NiIWrite(c, msg.data() + sent, kLen - sent, 0, NI_MESG_IO, &w);
      sent += w;
      if (rc == 0) writeDone = true;
      else ASSERT_EQ(rc, NIETIMEOUT);
      if (rc == NIETIMEOUT) ++timeouts;
      if (rc == NIETIMEOUT && sent > 0 && !refusedOnce) {
        uint32_t pending = c->mPendDataLenToWrite;
        int w2 = 0;
        EXPECT_EQ(NiIWrite(c, msg.data() + sent, kLen - sent - 1, 0, NI_MESG_IO, &w2), NIEINVAL);
        EXPECT_EQ(c->mPendDataLenToWrite, pending);
        EXPECT_EQ(ErrField(ERR_FLD_DETAIL),
                  "NiIWrite: data not equal with pending data length (" +
                      std::to_string(kLen - sent - 1) + "<>" + std::to_string(pending) + ")");
        refusedOnce = true;
      }
    }
    if (!readDone && timeouts % 3 == 0) {  // the reader pauses two passes in three
      int r = 0;
      NI_RC rc = NiIRead(s, got.data() + recvd, kLen - recvd, 0, NI_MESG_IO, &r);
      recvd += r;
      if (rc == 0) readDone = true;
      else ASSERT_EQ(rc, NIETIMEOUT);
    }
    if (writeDone) ++timeouts;
  }
  EXPECT_TRUE(refusedOnce);
  EXPECT_EQ(recvd, kLen);
  EXPECT_TRUE(got == msg);
  // Counted whole although it went in many calls.
  EXPECT_EQ(c->bytesSent, static_cast<uint64_t>(kLen));
  EXPECT_EQ(s->bytesReceived, static_cast<uint64_t>(kLen));
  EXPECT_EQ(c->msgsSent, 1u);
  EXPECT_EQ(s->msgsReceived, 1u);
}

// The fragmentation test mode cuts every pass, down to single header bytes,
// and answers time-outs at random: the message still arrives exact.
TEST_F(NiIo, FragmentationTestModeKeepsMessagesExact) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  NiIParams()->fragTest = 1;
  for (int len : {1, 10, 300}) {
    std::vector<uint8_t> msg(static_cast<size_t>(len)), got(400);
    for (int i = 0; i < len; ++i) msg[static_cast<size_t>(i)] = static_cast<uint8_t>(len + i);
    ASSERT_EQ(nitest::WriteAll(c, msg.data(), len), 0);
    int n = 0;
    ASSERT_EQ(nitest::ReadAll(s, got.data(), 400, &n), 0);
    ASSERT_EQ(n, len);
    EXPECT_EQ(memcmp(got.data(), msg.data(), static_cast<size_t>(len)), 0);
  }
}

TEST_F(NiIo, ConnectionEdges) {
  // A connect left under way with time-out 0.
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NI_NODEADDR lo = nitest::Loopback();
  NITAB_ENTRY* c = nullptr;
  NI_RC rc = NiIConnect(&lo, port, 0, &c);
  ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
  if (rc == NIECONN_PENDING) {
    EXPECT_EQ(c->mType, NI_CONN_WAIT);
    int w = 0;
    EXPECT_EQ(NiIWrite(c, "a", 1, 5000, NI_MESG_IO, &w), 0);  // finishes the connect first
    EXPECT_EQ(c->mType, NI_CONNECTED);
  }
  NITAB_ENTRY* s = nullptr;
  ASSERT_EQ(NiIAccept(lis, 5000, &s), 0);
  EXPECT_EQ(s->mType, NI_ACCEPTED);
  EXPECT_EQ(NiIAccept(lis, 0, &s), NIETIMEOUT);
  EXPECT_EQ(NiIAccept(c, 0, &s), NIEINTERN);
  EXPECT_EQ(NiIShutdownHandle(c, 3), NIEINVAL);
  EXPECT_EQ(NiIShutdownHandle(c, NI_SHUT_RDWR), 0);
  EXPECT_EQ(NiIShutdownHandle(c, NI_SHUT_RDWR), 0);  // no longer connected: no failure
  EXPECT_EQ(NiIHdlGetStatus(s), 0);                  // the one byte written is pending
  NITAB_ENTRY* bad = nullptr;
  EXPECT_EQ(NiIListen(&lo, &port, NI_PROTO_FAM_LOCAL, 0, &bad), NIEINVAL);
  EXPECT_EQ(NiIMyAddrVerify(u"127.0.0.1", nullptr, 1), NIEMYHOST_VERIFY);
  NI_NODEADDR verified;
  EXPECT_EQ(NiIMyAddrVerify(u"127.0.0.1", &verified, 0), 0);
  EXPECT_EQ(memcmp(&verified, &lo, 16), 0);
}

TEST_F(NiIo, FreePortSearch) {
  NI_PARAMS* p = NiIParams();
  p->portRange = 1;
  p->minPort = 2000;
  p->maxPort = 1999;
  NITAB_ENTRY* lis = nullptr;
  NI_NODEADDR lo = nitest::Loopback();
  uint16_t port = 65535;
  EXPECT_EQ(NiIListen(&lo, &port, NI_PROTO_FAM_IPv4, 0, &lis), NIENOFREEPORT);
  EXPECT_EQ(ErrField(ERR_FLD_ERROR), "no free connect port found within range");
  // A random range of 50 ports high up: a port of it, searched downwards.
  int low = 40000 + (getpid() % 200) * 100;
  p->minPort = static_cast<uint16_t>(low);
  p->maxPort = static_cast<uint16_t>(low + 49);
  port = 65535;
  ASSERT_EQ(NiIListen(&lo, &port, NI_PROTO_FAM_IPv4, 0, &lis), 0);
  EXPECT_GE(ntohs(port), low);
  EXPECT_LE(ntohs(port), low + 49);
}

// The failures of a connection, each with the code, its name, the texts of
// the error information and the trace line.
TEST_F(NiIo, FailureCases) {
  struct Case {
    const char* what;
    std::function<NI_RC(NiIo*)> run;
    NI_RC code;
    const char* name;
    std::function<std::string()> errorText;  // expected ERR_FLD_ERROR
    const char* detailPart;                  // part of ERR_FLD_DETAIL
    const char* tracePart;                   // part of the trace ("" none)
  };
  static uint16_t deadPort;
  deadPort = nitest::DeadPort();
  Case cases[] = {
      {"peer close",
       [](NiIo* t) {
         NITAB_ENTRY *c, *s;
         t->Pair(&c, &s);
         NiICloseHandle(c, 0, 0);
         char buf[8];
         int r = 7;
         NI_RC rc = NiIRead(s, buf, 8, 5000, NI_MESG_IO, &r);
         EXPECT_EQ(r, 0);
         return rc;
       },
       NIECONN_BROKEN, "NIECONN_BROKEN",
       [] { return std::string("connection to partner '127.0.0.1:"); }, "NiIRead", ""},
      {"refused connect",
       [](NiIo*) {
         NI_NODEADDR lo = nitest::Loopback();
         NITAB_ENTRY* c = nullptr;
         return NiIConnect(&lo, deadPort, 5000, &c);
       },
       NIECONN_REFUSED, "NIECONN_REFUSED",
       [] { return "partner '127.0.0.1:" + std::to_string(ntohs(deadPort)) + "' not reached"; },
       "NiPConnect", "SiPeekPendConn failed"},
      {"header with the top bit",
       [](NiIo* t) {
         NITAB_ENTRY *c, *s;
         t->Pair(&c, &s);
         const uint8_t bad[5] = {0x80, 0, 0, 1, 'x'};
         int w = 0, r = 0;
         NiIWrite(c, bad, 5, 5000, NI_RAW_IO, &w);
         char buf[8];
         return NiIRead(s, buf, 8, 5000, NI_MESG_IO, &r);
       },
       NIEINTERN, "NIEINTERN", [] { return std::string("internal error"); },
       "NiIRead: invalid data (len=-2147483647); probably RAW_IO", "invalid data (len=-2147483647;0x80000001;mode=0"},
      {"reader buffer smaller than the message",
       [](NiIo* t) {
         NITAB_ENTRY *c, *s;
         t->Pair(&c, &s);
         int w = 0, r = 0;
         NiIWrite(c, "0123456789", 10, 5000, NI_MESG_IO, &w);
         char buf[4];
         return NiIRead(s, buf, 4, 5000, NI_MESG_IO, &r);
       },
       NIETOO_SMALL, "NIETOO_SMALL", [] { return std::string(NI_TEXT_CALLER); },
       "buffer too small (4<10)", ""},
      {"handle table full",
       [](NiIo*) {
         NI_RC rc = 0;
         for (int i = 0; i < 65 && rc == 0; ++i) {
           NITAB_ENTRY* r = nullptr;
           rc = NiICreateHandle(&r, 0);
         }
         return rc;
       },
       NIEINVAL, "NIEINVAL", [] { return std::string(NI_TEXT_CALLER); },
       "NiICreateHandle: no more free handles (64)", "*** WARNING => NiICreateHandle: no more free handles (64)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    NI_RC rc = k.run(this);
    EXPECT_EQ(rc, k.code);
    EXPECT_EQ(nitest::U8(NiIErrorName(rc)), k.name);
    std::string err = ErrField(ERR_FLD_ERROR);
    std::string want = nitest::WithLoopName(k.errorText());
    EXPECT_EQ(err.substr(0, want.size()), want) << err;
    EXPECT_NE(ErrField(ERR_FLD_DETAIL).find(k.detailPart), std::string::npos) << ErrField(ERR_FLD_DETAIL);
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(ErrField(ERR_FLD_RC), std::to_string(k.code));
    if (k.tracePart[0]) {
      EXPECT_NE(Trace().find(k.tracePart), std::string::npos) << Trace();
    }
  }
}

// --- reading through the handle's block ---------------------------------------------------

// Counts the receives and waits that go to the system.
struct IoCount {
  ssize_t (*realRecv)(int, void*, size_t, int);
  int (*realPoll)(struct pollfd*, nfds_t, int);
  int recvs = 0, polls = 0;
};
IoCount gIoCount;
ssize_t countRecv(int fd, void* b, size_t n, int f) {
  ++gIoCount.recvs;
  return gIoCount.realRecv(fd, b, n, f);
}
int countPoll(struct pollfd* fds, nfds_t n, int ms) {
  ++gIoCount.polls;
  return gIoCount.realPoll(fds, n, ms);
}
struct Counting {
  OsSysOverride calls{"count-io"};
  Counting() {
    gIoCount = IoCount{calls->recv, calls->poll};
    calls->recv = countRecv;
    calls->poll = countPoll;
  }
};

std::vector<uint8_t> Framed(const std::string& body) {
  uint32_t be = htonl(static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> out(4 + body.size());
  memcpy(out.data(), &be, 4);
  memcpy(out.data() + 4, body.data(), body.size());
  return out;
}
// The frames of several bodies, one after the other.
std::vector<uint8_t> FramedAll(std::initializer_list<const char*> bodies) {
  std::vector<uint8_t> wire;
  for (const char* body : bodies) {
    auto f = Framed(body);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  return wire;
}

// Sends raw bytes and waits until the reader's socket holds `expect` bytes.
void SendRaw(NITAB_ENTRY* c, NITAB_ENTRY* s, const std::vector<uint8_t>& bytes, int expect) {
  int w = 0;
  ASSERT_EQ(NiIWrite(c, bytes.data(), static_cast<int>(bytes.size()), 5000, NI_RAW_IO, &w), 0);
  for (int i = 0; i < 5000; ++i) {
    int queued = 0;
    ASSERT_EQ(ioctl(s->con.mSocket.socketNo, FIONREAD, &queued), 0);
    if (queued >= expect) return;
    usleep(1000);
  }
  FAIL() << "bytes did not arrive";
}

// Three frames that are there together (one empty): one receive for all,
// every one handed out exact; the reader waits for none of them.
TEST_F(NiIo, SeveralFramesInOneReceive) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  std::vector<uint8_t> wire = FramedAll({"first", "", "the third frame"});
  SendRaw(c, s, wire, static_cast<int>(wire.size()));
  Counting counting;
  char buf[64];
  int r = 0;
  for (const char* body : {"first", "", "the third frame"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(NiIRead(s, buf, sizeof buf, 0, NI_MESG_IO, &r), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), body);
  }
  EXPECT_EQ(gIoCount.recvs, 1);
  EXPECT_EQ(gIoCount.polls, 0);
  EXPECT_EQ(s->msgsReceived, 3u);
  EXPECT_EQ(s->bytesReceived, 20u);
  EXPECT_FALSE(NiIInAhead(s));
}

// A frame arriving in pieces (the length prefix split too): each read
// without a wait takes what is there and answers NIETIMEOUT until the frame
// is whole; then it comes out exact, and what followed it stays for the next.
TEST_F(NiIo, FrameSplitOverManyReceives) {
  struct Row {
    const char* what;
    std::vector<size_t> cuts;  // piece ends in the wire image
  } rows[] = {
      {"prefix 1+3", {1, 4, 30}},
      {"prefix 2+1+1", {2, 3, 4, 30}},
      {"prefix 3, then the rest", {3, 30}},
      {"body in five pieces", {4, 5, 9, 17, 25, 30}},
      {"prefix and body start together", {6, 12, 30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NITAB_ENTRY *c, *s;
    Pair(&c, &s);
    std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
    body.resize(26);
    auto wire = Framed(body);
    auto next = Framed("next");
    wire.insert(wire.end(), next.begin(), next.end());
    size_t from = 0;
    char buf[64];
    int r = 0, got = 0;  // a resumed read passes the rest of the buffer
    for (size_t cut : row.cuts) {
      ASSERT_EQ(NiIRead(s, buf + got, int(sizeof buf) - got, 0, NI_MESG_IO, &r), NIETIMEOUT);
      got += r;
      std::vector<uint8_t> piece(wire.begin() + long(from), wire.begin() + long(cut));
      SendRaw(c, s, piece, static_cast<int>(piece.size()));
      from = cut;
    }
    ASSERT_EQ(NiIRead(s, buf + got, int(sizeof buf) - got, 5000, NI_MESG_IO, &r), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got + r)), body);
    std::vector<uint8_t> rest(wire.begin() + long(from), wire.end());
    SendRaw(c, s, rest, static_cast<int>(rest.size()));
    ASSERT_EQ(NiIRead(s, buf, sizeof buf, 5000, NI_MESG_IO, &r), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "next");
    NiICloseHandle(s, 0, 0);
    NiICloseHandle(c, 0, 0);
  }
}

// A length with the top bit set ends the read with "invalid data"; nothing
// that came behind it is handed out as a message.
TEST_F(NiIo, LengthOfTwoToTheThirtyFirstIsRefused) {
  for (uint32_t len : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    NITAB_ENTRY *c, *s;
    Pair(&c, &s);
    uint32_t be = htonl(len);
    std::vector<uint8_t> wire(4);
    memcpy(wire.data(), &be, 4);
    auto after = Framed("hidden");
    wire.insert(wire.end(), after.begin(), after.end());
    SendRaw(c, s, wire, static_cast<int>(wire.size()));
    char buf[64];
    int r = 0;
    EXPECT_EQ(NiIRead(s, buf, sizeof buf, 5000, NI_MESG_IO, &r), NIEINTERN);
    EXPECT_NE(ErrField(ERR_FLD_DETAIL).find("invalid data (len=" + std::to_string(int32_t(len)) + ")"),
              std::string::npos);
    EXPECT_FALSE(NiIInAhead(s));
    EXPECT_EQ(NiIRead(s, buf, sizeof buf, 0, NI_MESG_IO, &r), NIETIMEOUT);
    NiICloseHandle(s, 0, 0);
    NiICloseHandle(c, 0, 0);
  }
}

// Time-out 0 never waits: with nothing there, with part of a header and
// with part of a body, the read asks the socket at most once and answers
// NIETIMEOUT without a wait; the parts are kept.
TEST_F(NiIo, TimeOutZeroNeverWaits) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  auto wire = Framed("abcdef");
  char buf[16];
  int r = 0, got = 0;
  for (size_t cut : {size_t(0), size_t(2), size_t(7)}) {
    SCOPED_TRACE(cut);
    if (cut) SendRaw(c, s, std::vector<uint8_t>(wire.begin() + (cut == 2 ? 0 : 2), wire.begin() + long(cut)), 0);
    usleep(2000);  // the moment of the last receive has passed
    Counting counting;
    EXPECT_EQ(NiIRead(s, buf + got, int(sizeof buf) - got, 0, NI_MESG_IO, &r), NIETIMEOUT);
    got += r;
    EXPECT_EQ(gIoCount.polls, 0);
    EXPECT_EQ(gIoCount.recvs, 1);
  }
  EXPECT_EQ(got, 3);
  SendRaw(c, s, std::vector<uint8_t>(wire.begin() + 7, wire.end()), 3);
  ASSERT_EQ(NiIRead(s, buf + got, int(sizeof buf) - got, 0, NI_MESG_IO, &r), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got + r)), "abcdef");
}

// A read with time-out 0 right after a receive that emptied the socket still
// asks the socket: a frame that arrived since is handed out, not reported as
// a time-out. The clock stands still, so "right after" holds however slowly
// the test runs.
int frozenClock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 1000;
  ts->tv_nsec = 0;
  return 0;
}
TEST_F(NiIo, TimeOutZeroAfterAShortReceiveTakesWhatCameSince) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  OsSysOverride clock{"frozen-clock"};
  clock->clockGettime = frozenClock;
  char buf[64];
  int r = 0;
  for (const char* body : {"first", "second"}) {
    SCOPED_TRACE(body);
    auto wire = Framed(body);
    SendRaw(c, s, wire, static_cast<int>(wire.size()));
    ASSERT_EQ(NiIRead(s, buf, sizeof buf, 0, NI_MESG_IO, &r), 0);  // the first one empties the socket
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), body);
  }
}

// A read that waits without limit on a non-blocking connection waits in the
// receive itself: one system call for a message that comes later. The
// handle stays non-blocking for everything else: a read or a status test
// with nothing there and a write into a full socket answer NIETIMEOUT.
TEST_F(NiIo, ReadWithoutLimitWaitsInOneReceive) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  ASSERT_EQ(s->blockMode, 0);
  char buf[16];
  int r = 0;
  {
    Counting counting;
    std::thread late([c] {
      usleep(50000);
      int w = 0;
      NiIWrite(c, "late", 4, 5000, NI_MESG_IO, &w);
    });
    EXPECT_EQ(NiIRead(s, buf, sizeof buf, -1, NI_MESG_IO, &r), 0);
    late.join();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "late");
    EXPECT_EQ(gIoCount.recvs, 1);
    EXPECT_EQ(gIoCount.polls, 0);
  }
  EXPECT_EQ(NiIRead(s, buf, sizeof buf, 0, NI_MESG_IO, &r), NIETIMEOUT);
  EXPECT_EQ(NiIHdlGetStatus(s), NIETIMEOUT);
  int small = 4096;
  ASSERT_EQ(setsockopt(s->con.mSocket.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<uint8_t> big(4 << 20, 7);
  int w = 0;
  EXPECT_EQ(NiIWrite(s, big.data(), int(big.size()), 0, NI_MESG_IO, &w), NIETIMEOUT);
  EXPECT_LT(w, int(big.size()));
  // Made blocking on request, the handle's socket follows the handle again.
  ASSERT_EQ(NiIBlockMode(s, 1, 0), 0);
  EXPECT_EQ(s->sockWaits, 0);
}

// A length-only read (buffer length 0) tells the length once the body is
// here whole, holding what arrived meanwhile; the read that follows takes
// it from the block. What the handles hold for such bodies is bounded
// together: beyond the limit the read answers NIETOO_BIG.
TEST_F(NiIo, LengthOnlyReadGathersTheBodyWithinTheLimit) {
  NITAB_ENTRY *c1, *s1, *c2, *s2;
  Pair(&c1, &s1);
  Pair(&c2, &s2);
  NiIParams()->inHoldMax = 100000;
  const size_t kBody = 90000;
  std::string body(kBody, 'x');
  for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>('a' + i % 26);
  auto wire = Framed(body);
  int r = 0;
  // s1: 60,000 bytes of the frame are there.
  SendRaw(c1, s1, std::vector<uint8_t>(wire.begin(), wire.begin() + 60000), 60000);
  while (s1->inTail - s1->inHead < 60000 - 4)
    ASSERT_EQ(NiIRead(s1, nullptr, 0, 0, NI_MESG_IO, &r), NIETIMEOUT);
  EXPECT_EQ(s1->readLenToCome, kBody);
  EXPECT_FALSE(NiIInAhead(s1));  // nothing the reader can take yet
  uint64_t held = NiIInHeld();
  EXPECT_GE(held, 60000u - NI_IN_BASE);
  EXPECT_LE(held, 2u * 60000u);
  // s2 wants as much again: more than the limit leaves.
  SendRaw(c2, s2, std::vector<uint8_t>(wire.begin(), wire.begin() + 60000), 60000);
  NI_RC rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) rc = NiIRead(s2, nullptr, 0, 0, NI_MESG_IO, &r);
  EXPECT_EQ(rc, NIETOO_BIG);
  EXPECT_NE(ErrField(ERR_FLD_DETAIL).find("incomplete messages hold"), std::string::npos);
  NiICloseHandle(s2, 0, 0);
  // The rest of s1's frame: the length is told, the body taken without the system.
  SendRaw(c1, s1, std::vector<uint8_t>(wire.begin() + 60000, wire.end()), int(wire.size()) - 60000);
  rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) rc = NiIRead(s1, nullptr, 0, 0, NI_MESG_IO, &r);
  ASSERT_EQ(rc, NIETOO_SMALL);
  EXPECT_EQ(s1->readLenToCome, kBody);
  std::string got(kBody, 0);
  Counting counting;
  ASSERT_EQ(NiIRead(s1, got.data(), int(kBody), 0, NI_MESG_IO, &r), 0);
  EXPECT_EQ(gIoCount.recvs, 0);
  EXPECT_EQ(got, body);
  EXPECT_EQ(NiIInHeld(), 0u);
  NiICloseHandle(s1, 0, 0);
  NiICloseHandle(c1, 0, 0);
  NiICloseHandle(c2, 0, 0);
}

// A viewing read shows a body that is here whole where it lies and leaves
// it unread until it is taken: shown again when not taken, then counted as
// read; a message of length 0 is read with its view. A body still coming
// answers NIETIMEOUT, one too long to gather NIETOO_SMALL with its length;
// a raw handle is answered as a length-only raw read. Taking a body that
// emptied a grown block gives the block back.
TEST_F(NiIo, ViewShowsWholeBodiesUntilTaken) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  std::vector<uint8_t> wire = FramedAll({"first", "", "third"});
  auto part = Framed("later");
  wire.insert(wire.end(), part.begin(), part.end() - 2);
  SendRaw(c, s, wire, static_cast<int>(wire.size()));
  const uint8_t* body = nullptr;
  int r = 0;
  auto shown = [&] { return std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(r)); };
  Counting counting;
  ASSERT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), 0);
  EXPECT_EQ(shown(), "first");
  ASSERT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), 0);  // not taken: shown again
  EXPECT_EQ(shown(), "first");
  EXPECT_EQ(s->msgsReceived, 0u);
  NiIReadTake(s, NI_MESG_IO);
  EXPECT_EQ(s->msgsReceived, 1u);
  EXPECT_EQ(s->bytesReceived, 5u);
  ASSERT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), 0);  // length 0: read with its view
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(s->msgsReceived, 2u);
  ASSERT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), 0);
  EXPECT_EQ(shown(), "third");
  NiIReadTake(s, NI_MESG_IO);
  EXPECT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), NIETIMEOUT);  // "later" is still coming
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(gIoCount.recvs, 2);  // the read that found nothing in the block asked the socket
  SendRaw(c, s, std::vector<uint8_t>(part.end() - 2, part.end()), 2);
  ASSERT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), 0);
  EXPECT_EQ(shown(), "later");
  NiIReadTake(s, NI_MESG_IO);
  EXPECT_EQ(s->msgsReceived, 4u);
  EXPECT_EQ(s->bytesReceived, 15u);
  EXPECT_FALSE(NiIInAhead(s));

  // A body of several blocks: gathered, shown whole, its block given back when taken.
  std::string big(3 * NI_IN_BASE, 'b');
  auto bigWire = Framed(big);
  SendRaw(c, s, bigWire, static_cast<int>(bigWire.size()));
  NI_RC rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) rc = NiIReadView(s, 0, NI_MESG_IO, &body, &r);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(shown(), big);
  EXPECT_GT(NiIInHeld(), 0u);
  NiIReadTake(s, NI_MESG_IO);
  EXPECT_EQ(NiIInHeld(), 0u);

  // Longer than a length-only read gathers: told by length, nothing shown.
  NiIParams()->inHoldMax = 20000;
  uint8_t hdr[4] = {0x00, 0x01, 0x00, 0x00};  // 65536
  SendRaw(c, s, std::vector<uint8_t>(hdr, hdr + 4), 4);
  EXPECT_EQ(NiIReadView(s, 0, NI_MESG_IO, &body, &r), NIETOO_SMALL);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(s->readLenToCome, 65536u);
  EXPECT_EQ(NiIReadView(s, 0, NI_RAW_IO, &body, &r), NIETOO_SMALL);
  EXPECT_EQ(body, nullptr);
}

// --- system-call failures through the OS layer's table ------------------------------------

struct Inject {
  int (*realConnect)(int, const struct sockaddr*, socklen_t);
  ssize_t (*realSendmsg)(int, const struct msghdr*, int);
  ssize_t (*realRecv)(int, void*, size_t, int);
  int connectErr = 0, sendErr = 0, recvErr = 0;
  int sendTimes = 0, recvTimes = 0;  // how many calls fail (-1: all)
};
Inject gInject;

int ioInjConnect(int fd, const struct sockaddr* a, socklen_t l) {
  if (gInject.connectErr) {
    errno = gInject.connectErr;
    return -1;
  }
  return gInject.realConnect(fd, a, l);
}
ssize_t injSendmsg(int fd, const struct msghdr* m, int f) {
  if (gInject.sendErr && gInject.sendTimes != 0) {
    if (gInject.sendTimes > 0) --gInject.sendTimes;
    errno = gInject.sendErr;
    return -1;
  }
  return gInject.realSendmsg(fd, m, f);
}
ssize_t injRecv(int fd, void* b, size_t n, int f) {
  if (gInject.recvErr && gInject.recvTimes != 0) {
    if (gInject.recvTimes > 0) --gInject.recvTimes;
    errno = gInject.recvErr;
    return -1;
  }
  return gInject.realRecv(fd, b, n, f);
}

TEST_F(NiIo, InjectedFailuresGiveCodesAndLeaveNoDescriptor) {
  struct Row {
    const char* what;
    int connectErr, sendErr, sendTimes, recvErr, recvTimes;
    NI_RC expect;
  } rows[] = {
      {"connect refused", ECONNREFUSED, 0, 0, 0, 0, NIECONN_REFUSED},
      {"connect unreachable", ENETUNREACH, 0, 0, 0, 0, NIECONN_REFUSED},
      {"connect interrupted", EADDRINUSE, 0, 0, 0, 0, NIESERV_USED},
      {"send reset", 0, ECONNRESET, -1, 0, 0, NIECONN_BROKEN},
      {"send no buffers", 0, ENOBUFS, -1, 0, 0, NIECONN_BROKEN},
      {"send interrupted once", 0, EINTR, 1, 0, 0, 0},
      {"send would block then goes", 0, EAGAIN, 2, 0, 0, 0},
      {"receive reset", 0, 0, 0, ECONNRESET, -1, NIECONN_BROKEN},
      {"receive interrupted twice", 0, 0, 0, EINTR, 2, 0},
      {"receive fails", 0, 0, 0, EIO, -1, NIEINTERN},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    int before = nitest::OpenFds();
    uint16_t port = 0;
    NITAB_ENTRY* lis = Listen(&port);
    {
      OsSysOverride calls("inject-io");
      gInject = Inject{calls->connect, calls->sendmsg, calls->recv, r.connectErr, r.sendErr, r.recvErr,
                       r.sendTimes, r.recvTimes};
      calls->connect = ioInjConnect;
      calls->sendmsg = injSendmsg;
      calls->recv = injRecv;
      NI_NODEADDR lo = nitest::Loopback();
      NITAB_ENTRY *c = nullptr, *s = nullptr;
      NI_RC rc = NiIConnect(&lo, port, 5000, &c);
      if (r.connectErr) {
        EXPECT_EQ(rc, r.expect);
      } else {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(NiIAccept(lis, 5000, &s), 0);
        int w = 0, n = 0;
        char buf[16];
        rc = NiIWrite(c, "hello", 5, 5000, NI_MESG_IO, &w);
        if (r.sendErr) {
          EXPECT_EQ(rc, r.expect);
          if (rc == 0) {
            ASSERT_EQ(NiIRead(s, buf, 16, 5000, NI_MESG_IO, &n), 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
          }
        } else {
          ASSERT_EQ(rc, 0);
          rc = NiIRead(s, buf, 16, 5000, NI_MESG_IO, &n);
          EXPECT_EQ(rc, r.expect);
          if (rc == 0) {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
          }
        }
        NiICloseHandle(s, 0, 0);
        NiICloseHandle(c, 0, 0);
      }
    }
    NiICloseHandle(lis, 1, 0);
    while (NiIUseCount() > 0) NiExit();
    EXPECT_EQ(nitest::OpenFds(), before);
  }
}

}  // namespace
