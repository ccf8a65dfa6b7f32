// An ENC client and an ENC server in two processes over loopback: the
// negotiation cases, a 200 KB answer sent in fragments and reassembled, and
// every way of shutting down. The server (a child process) is built from the
// same operations and reports what it saw through a pipe.
#include <sys/wait.h>

#include "enc/enc_fixture.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::ParamList;
using enctest::Pattern;

enum Mode { kNormal, kSmallRecv, kNoUnicode, kUnknownTag, kLate, kServerShut, kProbeReject };
enum Event : int32_t { kNegotiated = 1, kOam = 2, kRejectSeen = 3, kGone = 4, kAnswered = 5 };
struct Report {
  int32_t event, a, b, c, d;
};

uint8_t g_buf[(1 << 18) + 64];

void Tell(int fd, Report r) {
  if (write(fd, &r, sizeof(r)) != sizeof(r)) _exit(9);
}

// Sends `n` bytes of pattern as the answer to request `id`, in fragments of
// at most the connection's send size.
void SendAnswer(EncConnection* con, uint32_t id, uint32_t n) {
  Bytes answer = Pattern(n, 77);
  uint32_t per = uint32_t(con->maxSendFrag - ENC_HDR_LEN), at = 0;
  do {
    uint32_t k = std::min(per, n - at);
    memcpy(g_buf + ENC_HDR_LEN, answer.data() + at, k);
    EncMsg m{};
    m.magic = ENC_MAGIC;
    m.data = g_buf;
    m.id = id;
    m.totalLen = n + ENC_HDR_LEN;
    m.fragLen = k + ENC_HDR_LEN;
    m.dest = ENC_DEST_SYNC_ENQUE;
    m.type = ENC_RESPONSE;
    at += k;
    m.moreFrags = at < n;
    if (EncFragSend(con, &m, 1) != 0) _exit(5);
  } while (at < n);
  if (EncNiFlush(con, 10000) != 0) _exit(6);
}

[[noreturn]] void Server(NITAB_ENTRY* lis, Mode mode, int rep, int go) {
  NITAB_ENTRY* rec = nullptr;
  if (NiIAccept(lis, 10000, &rec) != 0 || NiBufIHdlInit(rec) != 0) _exit(2);
  EncConnection con;
  EncConInit(&con);
  con.niHdl = rec->hdl;
  con.state = ENC_ST_NICONN;
  EncSetConnectionName(&con, u"enqserver");
  EncConSetNiQueue(&con, 1000, 10);
  if (mode == kSmallRecv) con.maxRecvFrag = 65536;
  if (mode == kLate) {
    char c;
    if (read(go, &c, 1) != 1) _exit(7);
  }
  if (mode == kNoUnicode || mode == kUnknownTag) {
    NIBUF* b = nullptr;
    if (NiPeek(con.niHdl, 10000) != 0 || NiBufReceive(con.niHdl, &b, 10000) != 0) _exit(3);
    NiBufFree(&b);
    Bytes list = mode == kNoUnicode
                     ? ParamList({{0, 0x40000}, {1, 0x40000}, {5, 3}, {6, 0}})
                     : ParamList({{0, 0x40000}, {1, 0x40000}, {7, 99}, {5, 3}, {6, 1}});
    Bytes f = Frag(0, uint32_t(list.size() + 20), 6, 2, 0, 2, list);
    int w = 0;
    if (NiWrite(con.niHdl, f.data(), int(f.size()), 10000, &w) != 0) _exit(4);
    con.state = ENC_ST_OPEN;
  }
  for (;;) {
    NiPeek(con.niHdl, 20000);
    EncMsg m{};
    m.data = g_buf;
    m.fragLen = m.totalLen = sizeof(g_buf);
    int rc = EncFragRecv(&con, &m);
    if (rc == ENC_ERR_TIMEOUT) continue;
    if (rc == ENC_ERR_CONCLOSED) {
      Tell(rep, {kGone, con.state, 0, 0, 0});
      _exit(0);
    }
    if (rc != 0) _exit(8);
    if (m.dest == ENC_DEST_CONNECTION_ADM) {
      Tell(rep, {kOam, m.opcode, con.state, con.version, con.remoteUcSupport});
      if (m.opcode == ENC_OAM_PARAM_REQ)
        Tell(rep, {kNegotiated, con.maxSendFrag, con.maxRecvFrag, con.version,
                   con.remoteName[0] == u'c'});
      if (con.state == ENC_ST_RD_SHUT && mode == kProbeReject) {
        // A synchronous request to a client whose write side is shut.
        uint8_t probe[40] = {};
        EncMsg p{};
        p.magic = ENC_MAGIC, p.data = probe, p.id = 4711, p.totalLen = p.fragLen = 40;
        p.dest = ENC_DEST_SYNC_ENQUE, p.type = ENC_SYNC_REQUEST;
        if (EncMsgToNet(&con, &p) != 0) _exit(10);
      }
      if (con.state == ENC_ST_SHUT || con.state == ENC_ST_IDLE) {
        Tell(rep, {kGone, con.state, 0, 0, 0});
        _exit(0);
      }
      continue;
    }
    if (m.dest == ENC_DEST_REJECT) {
      Tell(rep, {kRejectSeen, int32_t(m.id), int32_t(m.fragLen), 0, 0});
      continue;
    }
    SendAnswer(&con, m.id, OrvGetBe32(g_buf + ENC_HDR_LEN));
    Tell(rep, {kAnswered, int32_t(m.id), 0, 0, 0});
    if (mode == kServerShut) {
      EncNiShutdown(&con, 1, 1000);
      Tell(rep, {kOam, -1, con.state, 0, 0});
    }
  }
}

class EncTwoProcesses : public enctest::EncTest {
 public:
  void Start(Mode mode) {
    uint16_t port = 0;
    NITAB_ENTRY* lis = Listen(&port);
    ASSERT_NE(lis, nullptr);
    int r[2], g[2];
    ASSERT_EQ(pipe(r), 0);
    ASSERT_EQ(pipe(g), 0);
    fflush(nullptr);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(r[0]), close(g[1]);
      Server(lis, mode, r[1], g[0]);
    }
    close(r[1]), close(g[0]);
    rep_ = r[0], go_ = g[1];
    // The listening socket stays until NI goes: closing it shuts it down
    // for the child as well.
    port_ = ntohs(port);
    EncConInit(&con_);
    con_.peerAddr = nitest::Loopback();
    con_.peerPort = port_;
    EncSetConnectionName(&con_, u"client");
  }
  Report Next() {
    Report r{};
    EXPECT_EQ(read(rep_, &r, sizeof(r)), ssize_t(sizeof(r)));
    return r;
  }
  // The child's end: exit code 0 expected.
  void Finish() {
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(rep_), close(go_);
    child_ = -1;
  }
  void TearDown() override {
    if (con_.niHdl >= 0) EncNiClose(&con_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    enctest::EncTest::TearDown();
  }

  EncConnection con_{};
  pid_t child_ = -1;
  int rep_ = -1, go_ = -1;
  uint16_t port_ = 0;
};

TEST_F(EncTwoProcesses, NegotiatesASmallerReceiveLength) {
  Start(kSmallRecv);
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0) << Trace();
  EXPECT_EQ(con_.state, ENC_ST_OPEN);
  EXPECT_EQ(con_.maxSendFrag, 65536);
  EXPECT_EQ(con_.maxRecvFrag, 0x40000);
  EXPECT_EQ(con_.version, 3);
  EXPECT_EQ(std::u16string(con_.remoteName), u"enqserver");
  Report o = Next();
  EXPECT_EQ(o.event, kOam);
  EXPECT_EQ(o.b, ENC_ST_OPEN);
  Report n = Next();
  EXPECT_EQ(n.event, kNegotiated);
  EXPECT_EQ(n.a, 0x40000);  // the server sends what the client receives
  EXPECT_EQ(n.b, 65536);
  EXPECT_EQ(n.c, 3);
  EXPECT_EQ(n.d, 1);  // it learnt the client's name
  // Shutting down both ways: the server closes too.
  EXPECT_EQ(EncNiShutdown(&con_, 3, 1000), 0);
  EXPECT_EQ(con_.state, ENC_ST_IDLE);
  EXPECT_EQ(con_.niHdl, -1);
  Report s = Next();
  EXPECT_EQ(s.event, kOam);
  EXPECT_EQ(s.a, ENC_OAM_SHUT_BOTH);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

TEST_F(EncTwoProcesses, WithoutAVersionNeitherSideKeepsOne) {
  Start(kNormal);
  con_.version = 0;
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0);
  EXPECT_EQ(con_.version, 0);
  EXPECT_EQ(con_.remoteUcSupport, 1);  // no unicode entry: stays
  Next();
  Report n = Next();
  EXPECT_EQ(n.c, 0);
  EXPECT_EQ(Trace().find("LOCAL UNICODE"), std::string::npos);
  EncNiClose(&con_);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

TEST_F(EncTwoProcesses, ServerWithoutUnicodeIsWarnedAbout) {
  Start(kNoUnicode);
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0);
  EXPECT_EQ(con_.remoteUcSupport, 0);
  EXPECT_NE(Trace().find("LOCAL UNICODE YES, REMOTE UNICODE NO"), std::string::npos) << Trace();
  EncNiClose(&con_);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

TEST_F(EncTwoProcesses, UnknownTagInTheResponseIsSkipped) {
  Start(kUnknownTag);
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0);
  EXPECT_EQ(con_.state, ENC_ST_OPEN);
  EXPECT_EQ(con_.version, 3);
  EXPECT_NE(Trace().find("invalid parameter 7 received"), std::string::npos) << Trace();
  EncNiClose(&con_);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

TEST_F(EncTwoProcesses, ResponseTooLateIsResumed) {
  Start(kLate);
  // Each step without waiting: the connect may still be pending at first.
  int rc = EncNiConnect(&con_, 0);
  for (int i = 0; i < 100 && con_.state == ENC_ST_CONN_PENDING; ++i) {
    EXPECT_EQ(rc, ENC_ERR_TIMEOUT);
    NiWritePeek(con_.niHdl, 1000);
    rc = EncNiConnect(&con_, 0);
  }
  EXPECT_EQ(rc, ENC_ERR_TIMEOUT);
  EXPECT_EQ(con_.state, ENC_ST_PARAMS_SENT);
  EXPECT_EQ(EncNiConnect(&con_, 0), ENC_ERR_TIMEOUT);
  EXPECT_EQ(con_.state, ENC_ST_PARAMS_SENT);
  EXPECT_NE(con_.niHdl, -1);
  ASSERT_EQ(write(go_, "g", 1), 1);
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0);
  EXPECT_EQ(con_.state, ENC_ST_OPEN);
  Next(), Next();
  EncNiClose(&con_);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

// 200 KB back in fragments of 64 KB through the client layer, byte-exact;
// then the server shuts its write side and the client the rest.
TEST_F(EncTwoProcesses, LargeAnswerInFragmentsAndServerShutdown) {
  Start(kServerShut);
  ASSERT_EQ(EncCliInit(), 0);
  int h = -1;
  std::string svc = std::to_string(port_);
  ASSERT_EQ(EncCliCon(u"127.0.0.1", std::u16string(svc.begin(), svc.end()).c_str(), &h), 0);
  EncCliSlotOf(h)->con->maxRecvFrag = 65536;
  int size = 250000;
  uint8_t* buf = nullptr;
  ASSERT_EQ(EncCliBuf(h, &size, &buf), 0);
  const uint32_t n = 200 * 1024;
  OrvPutBe32(buf, n);
  int len = 4;
  uint8_t* answer = nullptr;
  ASSERT_EQ(EncCliReq(h, buf, &len, 1, 1, &answer), 0);
  ASSERT_EQ(len, int(n));
  EXPECT_TRUE(Bytes(answer, answer + n) == Pattern(n, 77));
  EXPECT_NE(Trace().find("received 4 fragments (204800 bytes)"), std::string::npos);
  EXPECT_EQ(Next().event, kOam);  // parameter request
  EXPECT_EQ(Next().event, kNegotiated);
  EXPECT_EQ(Next().event, kAnswered);
  Report s = Next();
  EXPECT_EQ(s.b, ENC_ST_WR_SHUT);  // the server's side
  // The client sees the shutdown at its next receive: its read side is shut.
  EncConnection* con = EncCliSlotOf(h)->con;
  ASSERT_EQ(NiPeek(con->niHdl, 10000), 0);
  EncMsg m{};
  m.data = g_buf, m.fragLen = sizeof(g_buf);
  EXPECT_EQ(EncFragRecv(con, &m), 0);
  EXPECT_EQ(m.opcode, ENC_OAM_SHUT_RD);
  EXPECT_EQ(con->state, ENC_ST_RD_SHUT);
  // A read-side shut connection sends nothing more: shutting down closes it.
  EXPECT_EQ(EncNiShutdown(con, 3, 1000), 0);
  EXPECT_EQ(con->state, ENC_ST_IDLE);
  EXPECT_EQ(con->niHdl, -1);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

// The client shuts its write side: the server's read side goes; a request
// the server sends then comes back rejected.
TEST_F(EncTwoProcesses, WriteSideShutdownAndReject) {
  Start(kProbeReject);
  ASSERT_EQ(EncNiConnect(&con_, 10000), 0);
  Next(), Next();
  EXPECT_EQ(EncNiShutdown(&con_, 2, 1000), ENC_ERR_INVAL);
  ASSERT_EQ(EncNiShutdown(&con_, 1, 1000), 0);
  EXPECT_EQ(con_.state, ENC_ST_WR_SHUT);
  EXPECT_NE(con_.niHdl, -1);
  Report s = Next();
  EXPECT_EQ(s.a, ENC_OAM_SHUT_RD);
  EXPECT_EQ(s.b, ENC_ST_RD_SHUT);
  // The server's request reaches a client that no longer answers.
  ASSERT_EQ(NiPeek(con_.niHdl, 10000), 0);
  EncMsg m{};
  m.data = g_buf, m.fragLen = sizeof(g_buf);
  EXPECT_EQ(EncFragRecv(&con_, &m), ENC_ERR_CONCLOSED);
  Report r = Next();
  EXPECT_EQ(r.event, kRejectSeen);
  EXPECT_EQ(r.a, 4711);
  EXPECT_EQ(r.b, 20);  // the header alone
  // Sending is refused on a shut write side; shutting down the rest closes.
  uint8_t data[40] = {};
  EncMsg q{};
  q.magic = ENC_MAGIC, q.data = data, q.totalLen = q.fragLen = 40, q.dest = 1;
  EXPECT_EQ(EncFragSend(&con_, &q, 1), ENC_ERR_CONCLOSED);
  EXPECT_EQ(EncNiShutdown(&con_, 3, 1000), 0);
  EXPECT_EQ(con_.state, ENC_ST_IDLE);
  EXPECT_EQ(Next().event, kGone);
  Finish();
}

TEST_F(EncTwoProcesses, ConnectRefusedAndStates) {
  EncConInit(&con_);
  con_.peerAddr = nitest::Loopback();
  con_.peerPort = ntohs(nitest::DeadPort());
  EXPECT_EQ(EncNiConnect(&con_, 1000), ENC_ERR_REFUSED);
  EXPECT_EQ(con_.state, ENC_ST_IDLE);
  // The transition table, row by row (modes 0 to 3).
  const uint8_t table[][5] = {{0, 0, 5, 5, 5}, {1, 1, 5, 5, 5}, {2, 2, 3, 4, 5}, {3, 3, 3, 5, 5},
                              {4, 4, 5, 4, 5}, {5, 5, 5, 5, 5}, {6, 6, 255, 255, 255},
                              {7, 7, 255, 255, 255}};
  for (const auto& row : table)
    for (int mode = 0; mode < 4; ++mode)
      EXPECT_EQ(EncNiNextState(mode, row[0]), row[mode + 1]) << int(row[0]) << "/" << mode;
  EXPECT_EQ(std::u16string(EncErrorName(0)), u"UNKNOWN ERROR");
  EXPECT_EQ(std::u16string(EncErrorName(-11)), u"UNKNOWN ERROR");
  EXPECT_EQ(std::u16string(EncErrorName(-9)), u"ENC_ERR_QUEUE_LIMIT");
  EXPECT_EQ(std::u16string(EncDestinationName(4)), u"INVALID_DESTINATION");
  EXPECT_EQ(std::u16string(EncMsgTypeName(2)), u"RESPONSE");
  EncMsg m{};
  m.dest = 1;
  EXPECT_EQ(EncMsgNoReplyExpected(&m), 0);
  m.dest = 6, m.opcode = 1;
  EXPECT_EQ(EncMsgNoReplyExpected(&m), 0);
  m.opcode = 2;
  EXPECT_EQ(EncMsgNoReplyExpected(&m), 1);
}

// A send without a connection, a message, its data or an NI handle is
// refused before anything goes out, with a line naming the call and what is
// missing; both ways of sending check alike.
class EncSendArgs : public enctest::EncTest {};

TEST_F(EncSendArgs, MissingPartsAreRefused) {
  enum Missing { kCon, kMsg, kData, kHandle };
  struct Case {
    Missing missing;
    const char* line;
  } cases[] = {
      {kCon, "param invalid con"},
      {kMsg, "param invalid msg"},
      {kData, "param invalid msg->data"},
      {kHandle, "invalid nihdl"},
  };
  using SendFn = int (*)(EncConnection*, EncMsg*);
  const struct {
    const char* name;
    SendFn send;
  } sends[] = {
      {"EncFragSend", [](EncConnection* c, EncMsg* m) { return EncFragSend(c, m, 1); }},
      {"EncMsgToNet", [](EncConnection* c, EncMsg* m) { return EncMsgToNet(c, m); }},
  };
  uint8_t data[40] = {};
  for (const auto& s : sends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.line);
      EncConnection con{};
      con.niHdl = c.missing == kHandle ? -1 : 0;
      con.state = ENC_ST_OPEN;
      EncMsg m{};
      m.magic = ENC_MAGIC, m.data = c.missing == kData ? nullptr : data, m.totalLen = m.fragLen = 40;
      EXPECT_EQ(s.send(c.missing == kCon ? nullptr : &con, c.missing == kMsg ? nullptr : &m), ENC_ERR_INVAL);
      EXPECT_NE(Trace().find(std::string(s.name) + ": " + c.line + " ["), std::string::npos) << Trace();
    }
  }
}

TEST_F(EncTwoProcesses, Names) {
  EncConInit(&con_);
  std::u16string longName(101, u'x');
  EXPECT_EQ(EncSetConnectionName(&con_, longName.c_str()), ENC_ERR_INVAL);
  EXPECT_EQ(EncSetConnectionName(&con_, longName.substr(1).c_str()), 0);
  ORV_UTF16 small[100], big[101];
  EXPECT_EQ(EncGetLocalName(&con_, small, 100), ENC_ERR_INVAL);
  EXPECT_EQ(EncGetLocalName(&con_, big, 101), 0);
  EXPECT_EQ(std::u16string(big), longName.substr(1));
  EXPECT_EQ(EncGetRemoteName(&con_, small, 1), 0);
  EXPECT_EQ(small[0], 0);
  ASSERT_EQ(EncDefaultName(&con_), 0);
  ORV_UTF16 host[100];
  ASSERT_EQ(NiMyHostName(host, 100), 0);
  std::string pid = "_" + std::to_string(getpid()) + "_-1";
  EXPECT_EQ(std::u16string(con_.localName), std::u16string(host) + std::u16string(pid.begin(), pid.end()));
  // No NI handle: the handle parameters are refused.
  EXPECT_EQ(EncConSetNiQueue(&con_, 10, 2), ENC_ERR_INVAL);
  EXPECT_EQ(EncConSetAlloc(nullptr, nullptr), ENC_ERR_INVAL);
}

}  // namespace
