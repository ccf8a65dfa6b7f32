// Passing NI handles between processes: a TCP connection accepted by one
// process goes to another over a local NI connection and the dialogue goes
// on there, while the passed handle answers NIEPASSED once in the first; a
// partner that is not local, or runs as another user, is refused and the
// connection stays usable.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "diag/err.h"
#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "os/osseam.h"

namespace {

using nitest::ErrField;

// A buffered NI connection handle over one end of a local stream socket.
NITAB_ENTRY* LocalHandle(int fd) {
  NITAB_ENTRY* rec = nullptr;
  if (NiICreateHandle(&rec, 2) != 0) return nullptr;
  rec->con.mSocket = {fd, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  NiISetState(rec, NI_CONNECTED, u"test");
  if (NiBufIHdlInit(rec) != 0) return nullptr;
  return rec;
}

NI_RC SendText(NI_HDL hdl, const std::string& s) {
  NIBUF* b = nullptr;
  NiBufAlloc(&b, static_cast<int>(s.size()), u"test");
  memcpy(b->data, s.data(), s.size());
  b->len = static_cast<int32_t>(s.size());
  NI_RC rc = NiBufSend(hdl, &b, 5000);
  if (b) NiBufFree(&b);
  return rc;
}

NI_RC ReceiveText(NI_HDL hdl, std::string* out, int32_t timeout) {
  NIBUF* b = nullptr;
  NI_RC rc = NiBufReceive(hdl, &b, timeout);
  if (rc == 0) {
    out->assign(reinterpret_cast<char*>(b->data), static_cast<size_t>(b->len));
    NiBufFree(&b);
  }
  return rc;
}

// Reads on a connection until a passed handle is reported, then fetches it.
NI_RC TakeOver(NITAB_ENTRY* conn, NI_HDL* passed) {
  for (int i = 0; i < 100; ++i) {
    std::string ignored;
    NI_RC rc = ReceiveText(conn->hdl, &ignored, 100);
    if (rc == NIEACCEPT) return NiAcceptEx(conn->hdl, 0, passed, nullptr, nullptr);
    if (rc != NIETIMEOUT) return rc;
  }
  return NIETIMEOUT;
}

int HandlesInUse() {
  int n = 0;
  for (NI_HDL h = 0; h < NiITableSize(); ++h) n += NiIRecord(h) != nullptr;
  return n;
}

// A receive on fd that waits for what never comes fails after a few seconds
// instead of blocking the run.
void BoundReceives(int fd) {
  struct timeval tv = {3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A local stream pair whose receives are bounded.
bool BoundPair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  BoundReceives(sv[0]);
  BoundReceives(sv[1]);
  return true;
}

// Waits to read fail (ENOMEM), waits to write do not.
int FailingReadWait(struct pollfd* fds, nfds_t n, int ms) {
  if (n == 1 && (fds[0].events & POLLIN)) {
    errno = ENOMEM;
    return -1;
  }
  return OsSysReal()->poll(fds, n, ms);
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class NiPass : public nitest::NiTest {
 protected:
  void TearDown() override {
    NiBufISetPeerUidFn(nullptr);
    NiTest::TearDown();
  }
};

TEST_F(NiPass, AcceptedConnectionGoesOnInAnotherProcess) {
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NI_NODEADDR lo = nitest::Loopback();
  NITAB_ENTRY *client = nullptr, *a = nullptr;
  ASSERT_EQ(NiIConnect(&lo, port, 5000, &client), 0);
  ASSERT_EQ(NiIAccept(lis, 5000, &a), 0);
  ASSERT_EQ(NiBufIHdlInit(a), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // process B
    close(sv[0]);
    NITAB_ENTRY* conn = LocalHandle(sv[1]);
    if (!conn) _exit(2);
    NI_HDL h = -1;
    if (TakeOver(conn, &h) != 0) _exit(3);
    NITAB_ENTRY* rec = NiIRecord(h);
    if (!rec || !rec->bufExt || rec->mType != NI_ACCEPTED) _exit(4);
    std::string got;
    if (ReceiveText(h, &got, 10000) != 0 || got != "ping") _exit(5);
    if (SendText(h, "pong from B") != 0) _exit(6);
    if (ReceiveText(h, &got, 10000) != 0 || got != "bye") _exit(7);
    _exit(0);
  }
  close(sv[1]);
  // A talks with the client first.
  int w = 0;
  ASSERT_EQ(NiIWrite(client, "hello A", 7, 5000, NI_MESG_IO, &w), 0);
  std::string got;
  ASSERT_EQ(ReceiveText(a->hdl, &got, 5000), 0);
  EXPECT_EQ(got, "hello A");
  NITAB_ENTRY* conn = LocalHandle(sv[0]);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(NiBufSendHandle(conn->hdl, a->hdl, 10000, 1), 0);
  // The client's dialogue goes on with B.
  ASSERT_EQ(NiIWrite(client, "ping", 4, 5000, NI_MESG_IO, &w), 0);
  char buf[64];
  int r = 0;
  ASSERT_EQ(NiIRead(client, buf, sizeof buf, 10000, NI_MESG_IO, &r), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "pong from B");
  // A's passed handle answers that it was passed, once.
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufAlloc(&b, 1, u"test"), 0);
  b->len = 1;
  EXPECT_EQ(NiBufSend(a->hdl, &b, 0), NIEPASSED);
  EXPECT_NE(b, nullptr);  // the caller keeps its buffer
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiBufIProcMsg:  passed by hdl " + std::to_string(conn->hdl));
  EXPECT_EQ(NiBufSend(a->hdl, &b, 0), NIEINTERN);
  NiBufFree(&b);
  ASSERT_EQ(NiIWrite(client, "bye", 3, 5000, NI_MESG_IO, &w), 0);
  EXPECT_EQ(WaitChild(pid), 0);
  NiICloseHandle(a, 1, 0);
  NiICloseHandle(conn, 1, 0);
}

TEST_F(NiPass, PartnerOverTcpIsRefusedBeforeAnythingIsSent) {
  NITAB_ENTRY *c, *s, *c2, *s2;
  Pair(&c, &s);
  Pair(&c2, &s2);
  ASSERT_EQ(NiBufIHdlInit(s), 0);
  EXPECT_EQ(NiBufSendHandle(s->hdl, s2->hdl, 1000, 0), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL),
            "NiBufSendHandle: got nonlocal hdl " + std::to_string(s->hdl) + " (AF_INET; SOCK_STREAM)");
  char buf[64];
  int r = 0;
  EXPECT_EQ(NiIRead(c, buf, sizeof buf, 100, NI_MESG_IO, &r), NIETIMEOUT);
  EXPECT_EQ(NiBufSendHandle(s->hdl, 9999, 1000, 0), NIEINVAL);
  EXPECT_EQ(NiBufSendHandle(c->hdl, s2->hdl, 1000, 0), NIEINVAL);  // not buffered
}

int64_t OtherUser(const SI_SOCK*) { return static_cast<int64_t>(geteuid()) + 1; }
int64_t SameUser(const SI_SOCK*) { return static_cast<int64_t>(geteuid()); }

// The receiver refuses a request from a process of another user; the
// connection stays as it was. As root the sender really runs as another
// user; otherwise the receiver's view of its partner is replaced.
TEST_F(NiPass, RequestOfAnotherUserIsRefusedAndTheConnectionStays) {
  const bool root = geteuid() == 0;
  std::string dir = "/tmp/nipass." + std::to_string(getpid());
  std::string path = dir + "/s";
  int lfd = -1, sv[2] = {-1, -1};
  if (root) {
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    chmod(dir.c_str(), 0777);
    lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(lfd, 1), 0);
  } else {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    NiBufISetPeerUidFn(OtherUser);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the sender
    int fd = sv[1];
    if (root) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    } else {
      close(sv[0]);
    }
    NITAB_ENTRY* conn = LocalHandle(fd);
    int pv[2];
    if (!conn || socketpair(AF_UNIX, SOCK_STREAM, 0, pv) != 0) _exit(4);
    NITAB_ENTRY* toPass = LocalHandle(pv[0]);
    // The sender's own check would stop it first: it takes its partner for its own user.
    NiBufISetPeerUidFn(SameUser);
    if (NiBufSendHandle(conn->hdl, toPass->hdl, 10000, 0) != NIEINVAL) _exit(5);
    if (SendText(conn->hdl, "still here") != 0) _exit(6);
    _exit(0);
  }
  int fd = sv[0];
  if (root) {
    fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
  } else {
    close(sv[1]);
  }
  NITAB_ENTRY* conn = LocalHandle(fd);
  ASSERT_NE(conn, nullptr);
  std::string got;
  NI_RC rc = NIETIMEOUT;
  for (int i = 0; i < 100 && rc == NIETIMEOUT; ++i) rc = ReceiveText(conn->hdl, &got, 100);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, "still here");
  NiBufExt* x = static_cast<NiBufExt*>(conn->bufExt);
  EXPECT_EQ(x->status, NIBUF_OK);
  EXPECT_EQ(x->mpAcceptedHdl, nullptr);
  EXPECT_EQ(x->handshake, 0);
  EXPECT_NE(Trace().find("runs as another user"), std::string::npos);
  EXPECT_EQ(WaitChild(pid), 0);
  NiICloseHandle(conn, 1, 0);
  if (root) {
    close(lfd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
}

// The receiver waits for the first socket of a passing. A wait that times
// out leaves the passing going on (a reader that polls must not end it); a
// wait that fails otherwise ends it: traced, returned to the reader, sent
// back to the sender, and the connection is out of the passing.
TEST_F(NiPass, WaitForTheSocketTimesOutOrFails) {
  TrcLevel = 2;
  int sv[2], pv[2];
  ASSERT_TRUE(BoundPair(sv));
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pv), 0);
  NITAB_ENTRY* receiver = LocalHandle(sv[0]);
  NITAB_ENTRY* sender = LocalHandle(sv[1]);
  NITAB_ENTRY* toPass = LocalHandle(pv[0]);
  ASSERT_TRUE(receiver && sender && toPass);
  ASSERT_EQ(NiBufSendHandle(sender->hdl, toPass->hdl, 0, 0), NIETIMEOUT);
  NiBufExt* x = static_cast<NiBufExt*>(receiver->bufExt);
  std::string ignored;
  // The request is read and answered; the socket has not come yet.
  EXPECT_EQ(ReceiveText(receiver->hdl, &ignored, 0), NIETIMEOUT);
  EXPECT_EQ(x->status, NIBUF_ACCEPTING);
  EXPECT_EQ(ReceiveText(receiver->hdl, &ignored, 0), NIETIMEOUT);
  EXPECT_EQ(x->status, NIBUF_ACCEPTING);
  EXPECT_NE(Trace().find("no socket yet on hdl " + std::to_string(receiver->hdl)), std::string::npos);
  const int handles = HandlesInUse();
  NI_RC failed = 0;
  {
    OsSysOverride calls("failing-wait");
    calls->poll = FailingReadWait;
    failed = ReceiveText(receiver->hdl, &ignored, 0);
  }
  EXPECT_NE(failed, 0);
  EXPECT_NE(failed, NIETIMEOUT);
  EXPECT_NE(failed, NIEACCEPT);
  EXPECT_NE(Trace().find("NiBufIAcceptSentHdl: NiIPeek failed (rc=" + std::to_string(failed) + ")"),
            std::string::npos);
  EXPECT_EQ(x->status, NIBUF_OK);
  EXPECT_EQ(x->mpPassHdlData, nullptr);
  EXPECT_EQ(x->mpAcceptedHdl, nullptr);
  EXPECT_EQ(x->handshake, 0);
  EXPECT_EQ(HandlesInUse(), handles);  // no new handle left behind
  // The sender reads the answer to its request, then the failure.
  NI_RC heard = NIETIMEOUT;
  for (int i = 0; i < 50 && (heard == NIETIMEOUT || heard == 0); ++i)
    heard = ReceiveText(sender->hdl, &ignored, 100);
  EXPECT_EQ(heard, failed);
  NiICloseHandle(receiver, 1, 0);
  NiICloseHandle(sender, 1, 0);
  NiICloseHandle(toPass, 1, 0);
  close(pv[1]);
}

// What the sender passes: a connection, or a listening handle with its
// network and its local socket (two records on the stream).
NITAB_ENTRY* HandleToPass(bool listening, int* peer) {
  *peer = -1;
  if (!listening) {
    int pv[2];
    if (!BoundPair(pv)) return nullptr;
    *peer = pv[1];
    return LocalHandle(pv[0]);
  }
  NITAB_ENTRY* rec = nullptr;
  if (NiICreateHandle(&rec, 1) != 0) return nullptr;
  int ip = socket(AF_INET, SOCK_STREAM, 0);
  int ud = socket(AF_UNIX, SOCK_STREAM, 0);
  if (ip < 0 || ud < 0) return nullptr;
  rec->lis.mIPSocket = {ip, SI_AF_INET, SI_SOCK_STREAM, 0};
  rec->lis.mUDSocket = {ud, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  NiISetState(rec, NI_LISTEN, u"test");
  return rec;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

int UnreadBytes(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Reads until something other than a time-out or an empty answer comes.
NI_RC ReceiveSome(NI_HDL hdl, std::string* got) {
  NI_RC rc = NIETIMEOUT;
  for (int i = 0; i < 50 && rc == NIETIMEOUT; ++i) {
    got->clear();
    rc = ReceiveText(hdl, got, 100);
    if (rc == 0 && got->empty()) rc = NIETIMEOUT;  // an answer of the exchange, no text
  }
  return rc;
}

// The receiver has answered a passing, so the sender sends its socket
// records, whatever follows. When the receiver's first wait for them fails,
// the passing ends on both sides: the records are taken off the stream
// (their descriptors dropped, none left open), the sender passing in the
// background hears the code and leaves its passing, keeps its handle, and
// texts go both ways. Whether the records are on the stream before the wait
// fails or come after it, behind a keep-alive answer (received with it in
// one piece), and one record or two. A receiver at its descriptor limit
// takes the first record and refuses its socket: the same holds.
TEST_F(NiPass, FailedWaitForTheSocketLeavesTheConnectionSound) {
  struct Case {
    const char* name;
    bool listening;      // a listening handle with two sockets, else a connection
    bool recordsFirst;   // the sender sends its records before the wait fails
    bool fdLimit;        // the receiver is at its descriptor limit (the wait succeeds)
    bool pingFirst;      // the receiver asked for a keep-alive answer before its answer
  };
  const Case cases[] = {
      {"connection, wait fails before the record comes", false, false, false, false},
      {"connection, record waits on the stream", false, true, false, false},
      {"listening handle, wait fails before the records come", true, false, false, false},
      {"listening handle, records wait on the stream", true, true, false, false},
      {"connection, record behind a keep-alive answer", false, true, false, true},
      {"listening handle, records behind a keep-alive answer", true, true, false, true},
      {"connection, receiver at its descriptor limit", false, true, true, false},
      {"listening handle, receiver at its descriptor limit", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrcLevel = 2;
    int sv[2], peer = -1;
    ASSERT_TRUE(BoundPair(sv));
    NITAB_ENTRY* receiver = LocalHandle(sv[0]);
    NITAB_ENTRY* sender = LocalHandle(sv[1]);
    NITAB_ENTRY* toPass = HandleToPass(c.listening, &peer);
    ASSERT_TRUE(receiver && sender && toPass);
    const int fds = nitest::OpenFds();
    NiBufExt* rx = static_cast<NiBufExt*>(receiver->bufExt);
    NiBufExt* sx = static_cast<NiBufExt*>(sender->bufExt);
    ASSERT_EQ(NiBufSendHandle(sender->hdl, toPass->hdl, 0, 0), NIETIMEOUT);
    std::string got;
    if (c.pingFirst) {
      ASSERT_EQ(NiICheck(receiver, 1000, 1, nullptr), 0);
    }
    EXPECT_EQ(ReceiveText(receiver->hdl, &got, 0), NIETIMEOUT);
    ASSERT_EQ(rx->status, NIBUF_ACCEPTING);
    const int records = c.listening ? 2 : 1;
    if (c.recordsFirst) {
      const int bytes = 16 * records + (c.pingFirst ? 4 + 8 : 0);
      for (int i = 0; i < 20 && UnreadBytes(sv[0]) < bytes; ++i) ReceiveText(sender->hdl, &got, 100);
      ASSERT_EQ(UnreadBytes(sv[0]), bytes);
    }
    const std::string kDropped = "dropped the record of a passed socket";
    const std::string kRefused = "no valid descriptor received";
    const size_t dropped = Count(Trace(), kDropped), refused = Count(Trace(), kRefused);
    NI_RC failed = 0;
    if (c.fdLimit) {
      struct rlimit old = {}, lim = {};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
      int lowest = dup(0);  // every descriptor below it is open
      ASSERT_GE(lowest, 0);
      close(lowest);
      lim = {static_cast<rlim_t>(lowest), old.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
      failed = ReceiveText(receiver->hdl, &got, 0);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    } else {
      OsSysOverride calls("failing-wait");
      calls->poll = FailingReadWait;
      failed = ReceiveText(receiver->hdl, &got, 0);
    }
    ASSERT_NE(failed, 0);
    ASSERT_NE(failed, NIETIMEOUT);
    EXPECT_EQ(rx->status, NIBUF_OK);
    // The sender hears the code and is out of its passing.
    EXPECT_EQ(ReceiveSome(sender->hdl, &got), failed);
    EXPECT_EQ(sx->status, NIBUF_OK);
    EXPECT_EQ(sx->handshake, 0);
    EXPECT_EQ(sx->pPassHdl, nullptr);
    // A text each way arrives whole.
    ASSERT_EQ(SendText(sender->hdl, "after the passing"), 0);
    EXPECT_EQ(ReceiveSome(receiver->hdl, &got), 0);
    EXPECT_EQ(got, "after the passing");
    ASSERT_EQ(SendText(receiver->hdl, "heard you"), 0);
    EXPECT_EQ(ReceiveSome(sender->hdl, &got), 0);
    EXPECT_EQ(got, "heard you");
    ASSERT_EQ(SendText(sender->hdl, "and again"), 0);
    EXPECT_EQ(ReceiveSome(receiver->hdl, &got), 0);
    EXPECT_EQ(got, "and again");
    EXPECT_EQ(UnreadBytes(sv[0]), 0);
    EXPECT_EQ(nitest::OpenFds(), fds);  // no descriptor of a record was kept
    // At the limit the first record is taken and its socket refused; every
    // other record is dropped by the reads.
    EXPECT_EQ(Count(Trace(), kRefused) - refused, c.fdLimit ? 1u : 0u);
    EXPECT_EQ(Count(Trace(), kDropped) - dropped, static_cast<size_t>(records - (c.fdLimit ? 1 : 0)));
    // The sender's handle was not passed: it still talks.
    if (!c.listening) {
      ASSERT_EQ(SendText(toPass->hdl, "still mine"), 0);
      char buf[64];
      EXPECT_EQ(read(peer, buf, sizeof buf), static_cast<ssize_t>(4 + 10));
    }
    NiICloseHandle(receiver, 1, 0);
    NiICloseHandle(sender, 1, 0);
    NiICloseHandle(toPass, 1, 0);
    if (peer >= 0) close(peer);
  }
}

// The sender's send of a socket record fails (a descriptor it can no longer
// pass); every other message goes out.
ssize_t RecordSendFails(int fd, const struct msghdr* msg, int flags) {
  if (msg->msg_controllen > 0) {
    errno = EBADF;
    return -1;
  }
  return OsSysReal()->sendmsg(fd, msg, flags);
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Runs work while a thread that sleeps 2 ms at a time notes how much later
// than that it ran at the most: what the host took from this process
// meanwhile (ms).
template <typename Fn>
int64_t LongestStallMs(Fn work) {
  std::atomic<bool> on{true};
  std::atomic<int64_t> longest{0};
  std::thread ticker([&] {
    while (on) {
      int64_t t0 = NowMs();
      usleep(2000);
      int64_t late = NowMs() - t0 - 2;
      if (late > longest) longest = late;
    }
  });
  work();
  on = false;
  ticker.join();
  return longest;
}

// A sender whose send of a socket record fails after the receiver's answer
// leaves its passing (NIEINTERN) and sends its next message, which the send
// answers 0, while the receiver still waits for the record. The receiver's
// read, asked to wait 100 ms, returns within it on a blocking handle as on a
// non-blocking one. A message shorter than a record is no record: the
// taking over ends (NIEINTERN, sent back) and the next read returns the
// message; the connection goes on. One of a record's length or more is taken
// for a record and refused (NIEINTERN, sent back), and the next read answers
// NIETOO_BIG: the user closes the connection, and the sender finds it closed.
TEST_F(NiPass, SenderGivingUpAfterTheAnswerThenAMessage) {
  struct Case {
    const char* name;
    bool blocking;
    const char* text;  // behind its 4-byte length
  };
  const Case cases[] = {
      {"blocking, 9-byte message", true, "short"},
      {"non-blocking, 9-byte message", false, "short"},
      {"blocking, message longer than a record", true, "a message longer than a record"},
      {"non-blocking, message longer than a record", false, "a message longer than a record"},
  };
  constexpr int32_t kWaitMs = 100;
  // The read's bound, generous; a host that kept this process from running
  // for half of what it allows past the wait took the row's premise away,
  // and the case runs again (three times at most, then it is skipped).
  constexpr int64_t kBoundMs = kWaitMs + 2000;
  constexpr int64_t kStarvedMs = (kBoundMs - kWaitMs) / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrcLevel = 2;
    const bool shortMessage = strlen(c.text) + 4 < SI_PASS_RECORD_LEN;
    for (int attempt = 1;; ++attempt) {
      int sv[2], pv[2];
      ASSERT_TRUE(BoundPair(sv));
      ASSERT_TRUE(BoundPair(pv));
      // A receive that waited for bytes that never come would end here, not
      // within the row's bound.
      struct timeval tv = {8, 0};
      setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      NITAB_ENTRY* receiver = LocalHandle(sv[0]);
      NITAB_ENTRY* sender = LocalHandle(sv[1]);
      NITAB_ENTRY* toPass = LocalHandle(pv[0]);
      ASSERT_TRUE(receiver && sender && toPass);
      ASSERT_EQ(NiIBlockMode(receiver, c.blocking, 0), 0);
      ASSERT_EQ(NiIBlockMode(sender, c.blocking, 0), 0);
      NiBufExt* rx = static_cast<NiBufExt*>(receiver->bufExt);
      NiBufExt* sx = static_cast<NiBufExt*>(sender->bufExt);
      std::string got;
      ASSERT_EQ(NiBufSendHandle(sender->hdl, toPass->hdl, 0, 0), NIETIMEOUT);
      EXPECT_EQ(ReceiveText(receiver->hdl, &got, 0), NIETIMEOUT);  // answered; no socket yet
      ASSERT_EQ(rx->status, NIBUF_ACCEPTING);
      {
        OsSysOverride calls("record-send-fails");
        calls->sendmsg = RecordSendFails;
        EXPECT_EQ(ReceiveSome(sender->hdl, &got), NIEINTERN);
      }
      EXPECT_NE(Trace().find("NiBufISendSocket: SiSendSocket failed"), std::string::npos);
      EXPECT_EQ(sx->status, NIBUF_OK);
      EXPECT_EQ(sx->pPassHdl, nullptr);
      ASSERT_EQ(SendText(sender->hdl, c.text), 0);
      ASSERT_EQ(UnreadBytes(sv[0]), static_cast<int>(strlen(c.text) + 4));
      NI_RC rc = 0;
      int64_t took = 0;
      const int64_t stall = LongestStallMs([&] {
        const int64_t start = NowMs();
        rc = ReceiveText(receiver->hdl, &got, kWaitMs);
        took = NowMs() - start;
      });
      auto closeAll = [&] {
        NiICloseHandle(receiver, 1, 0);
        NiICloseHandle(sender, 1, 0);
        NiICloseHandle(toPass, 1, 0);
        close(pv[1]);
      };
      if (took > kBoundMs && stall > kStarvedMs) {
        closeAll();
        if (attempt < 3) continue;
        GTEST_SKIP() << c.name << ": in 3 runs the host kept this process from running for more"
                     << " than " << kStarvedMs << " ms (" << stall << " ms in the last, whose read"
                     << " took " << took << " ms): the read's time tells nothing";
      }
      EXPECT_LE(took, kBoundMs) << "the read asked to wait " << kWaitMs << " ms (longest stall "
                                << stall << " ms)";
      EXPECT_EQ(rc, NIEINTERN);
      EXPECT_EQ(rx->status, NIBUF_OK);
      EXPECT_EQ(rx->handshake, 0);
      // The sender hears the code; the handle it meant to pass is still its own.
      EXPECT_EQ(ReceiveSome(sender->hdl, &got), NIEINTERN);
      ASSERT_EQ(SendText(toPass->hdl, "still mine"), 0);
      char buf[64];
      EXPECT_EQ(read(pv[1], buf, sizeof buf), static_cast<ssize_t>(4 + 10));
      if (shortMessage) {
        // The message was left for the reads, and the connection goes on.
        const std::string line = "NiBufIAcceptSentHdl: " + std::to_string(strlen(c.text) + 4) +
                                 " bytes on hdl " + std::to_string(receiver->hdl) +
                                 ", fewer than a socket's record (16), left to the reads";
        EXPECT_NE(Trace().find(line), std::string::npos);
        EXPECT_EQ(ReceiveSome(receiver->hdl, &got), 0);
        EXPECT_EQ(got, c.text);
        ASSERT_EQ(SendText(receiver->hdl, "heard you"), 0);
        EXPECT_EQ(ReceiveSome(sender->hdl, &got), 0);
        EXPECT_EQ(got, "heard you");
        ASSERT_EQ(SendText(sender->hdl, "and again"), 0);
        EXPECT_EQ(ReceiveSome(receiver->hdl, &got), 0);
        EXPECT_EQ(got, "and again");
        EXPECT_EQ(UnreadBytes(sv[0]), 0);
        closeAll();
      } else {
        // The rest is read as a message length; the user closes the
        // connection on the receiving side, and the sender finds it closed.
        EXPECT_NE(Trace().find("SiRecvSocket: received data is no passed socket's record"),
                  std::string::npos);
        EXPECT_EQ(ReceiveSome(receiver->hdl, &got), NIETOO_BIG);
        EXPECT_EQ(ReceiveSome(receiver->hdl, &got), NIETOO_BIG);
        NiICloseHandle(receiver, 1, 0);
        EXPECT_EQ(ReceiveSome(sender->hdl, &got), NIECONN_BROKEN);
        NiICloseHandle(sender, 1, 0);
        NiICloseHandle(toPass, 1, 0);
        close(pv[1]);
      }
      break;
    }
  }
}

// A sender that waits in its passing (another process) hears the failure of
// the receiver's first wait as the answer of its call, and the connection
// carries texts both ways afterwards.
TEST_F(NiPass, SenderWaitingInItsPassingHearsTheFailureAndTalksOn) {
  int sv[2], pv[2];
  ASSERT_TRUE(BoundPair(sv));
  ASSERT_TRUE(BoundPair(pv));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the sender
    close(sv[0]);
    NITAB_ENTRY* conn = LocalHandle(sv[1]);
    NITAB_ENTRY* toPass = LocalHandle(pv[0]);
    if (!conn || !toPass) _exit(2);
    NI_RC rc = NiBufSendHandle(conn->hdl, toPass->hdl, 10000, 0);
    if (rc == 0 || rc == NIETIMEOUT) _exit(3);
    if (SendText(conn->hdl, "after the passing") != 0) _exit(4);
    std::string got;
    if (ReceiveSome(conn->hdl, &got) != 0 || got != "heard you") _exit(5);
    if (SendText(toPass->hdl, "still mine") != 0) _exit(6);
    _exit(0);
  }
  close(sv[1]);
  NITAB_ENTRY* receiver = LocalHandle(sv[0]);
  ASSERT_NE(receiver, nullptr);
  NiBufExt* rx = static_cast<NiBufExt*>(receiver->bufExt);
  std::string got;
  for (int i = 0; i < 100 && rx->status != NIBUF_ACCEPTING; ++i) ReceiveText(receiver->hdl, &got, 100);
  ASSERT_EQ(rx->status, NIBUF_ACCEPTING);
  NI_RC failed = 0;
  {
    OsSysOverride calls("failing-wait");
    calls->poll = FailingReadWait;
    failed = ReceiveText(receiver->hdl, &got, 0);
  }
  EXPECT_NE(failed, 0);
  EXPECT_NE(failed, NIETIMEOUT);
  EXPECT_EQ(ReceiveSome(receiver->hdl, &got), 0);
  EXPECT_EQ(got, "after the passing");
  EXPECT_EQ(SendText(receiver->hdl, "heard you"), 0);
  EXPECT_EQ(WaitChild(pid), 0);
  char buf[64];
  EXPECT_EQ(read(pv[1], buf, sizeof buf), static_cast<ssize_t>(4 + 10));
  NiICloseHandle(receiver, 1, 0);
  close(pv[0]);
  close(pv[1]);
}

}  // namespace
