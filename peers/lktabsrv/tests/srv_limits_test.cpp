// Limits and hostile clients: the bounds that hold whatever the clients
// do (connections holding most of a frame, idle connections, larger
// handle tables, connections from one peer, requests trickling in, slow
// readers, abandoned listings, the table of hostile clients, a prompt stop
// with stuck connections, an accept without descriptors, the turn) and
// the long runs under the ctest label "stress".
#include "srv_fixture.h"
#include "support/backup_episode.h"
#include <sys/ioctl.h>
#include <map>


namespace srvtest {
namespace {

// A process's resident memory in kB as its status says: now ("VmRSS:") or
// at its peak ("VmHWM:"); -1 when unreadable.
long ResidentKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
  return -1;
}
long PeakRssKb(pid_t pid) { return ResidentKb(pid, "VmHWM:"); }
long RssKb(pid_t pid) { return ResidentKb(pid, "VmRSS:"); }

// 512 NI keep-alives ("NI_PING" behind its length), sent as one block.
Bytes PingBlock() {
  Bytes one, block;
  enctest::AppendBe32(one, 8);
  const char ping[8] = "NI_PING";
  one.insert(one.end(), ping, ping + 8);
  for (int i = 0; i < 512; ++i) block.insert(block.end(), one.begin(), one.end());
  return block;
}

// 2,000 negotiated connections, each sending 200,000 bytes of a frame that
// announces 260,000 and then nothing more: the server holds what arrives only
// within NI's bound for incomplete frames (connections beyond it are
// dropped), its peak resident memory stays below 100 MB, and a client that
// comes meanwhile is served.
TEST_F(LkTabSrv, TwoThousandConnectionsHoldingMostOfAFrameStayBelowHundredMegabytes) {
  constexpr int kConns = 2000;
  constexpr uint32_t kAnnounced = 260000, kSent = 200000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4400) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);  // the server inherits it
  }
  if (lim.rlim_cur < 4400) GTEST_SKIP() << "too few descriptors: " << lim.rlim_cur;
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes frame;
  enctest::AppendBe32(frame, kAnnounced);
  frame.resize(4 + kSent, 0x5A);
  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<size_t> sent;
  auto pump = [&] {
    size_t open = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (sent[i] == frame.size() || !conns[i]) continue;
      ssize_t k = conns[i]->SendSome(frame.data() + sent[i], frame.size() - sent[i]);
      if (k < 0) {
        conns[i].reset();  // dropped by the server
        continue;
      }
      sent[i] += size_t(k);
      if (sent[i] < frame.size()) ++open;
    }
    return open;
  };
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(conns.back()->ok()) << i;
    ASSERT_TRUE(conns.back()->Negotiate()) << i << "\n" << ServerTrace();
    sent.push_back(0);
    if (i % 50 == 49) pump();
  }
  for (int round = 0; round < 300 && pump() > 0; ++round) usleep(100000);
  // A client that comes now is served.
  RawConn probe(server_->port());
  ASSERT_TRUE(probe.Negotiate()) << ServerTrace();
  long peak = PeakRssKb(server_->pid());
  ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // (Under AddressSanitizer the shadow memory and the quarantine of freed
  // blocks make the figure meaningless.)
  EXPECT_LT(peak, 100 * 1024) << "peak resident memory of the server in kB";
#endif
}

// The descriptors a test needs beyond the usual 1,024.
void RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur >= want) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
  lim.rlim_cur = want;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// A TCP connection to the server opened without waiting for it to be
// accepted, and kept silent.
int SilentConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// 2,100 connections that never send a byte, more than the server's handles:
// those that do not negotiate in time are closed, so a new client is served
// within 20 s while they are held, and again after they go.
TEST_F(LkTabSrv, IdleConnectionsDoNotShutOthersOut) {
  constexpr int kIdle = 2100;
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(kIdle + 512));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = SilentConnection(server_->port());
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    idle.push_back(fd);
  }
  // The server is full before the new client comes.
  bool full = false;
  for (int i = 0; i < 150 && !full; ++i, usleep(100000))
    full = ServerTrace().find("connection limit reached") != std::string::npos;
  ASSERT_TRUE(full) << ServerTrace().substr(0, 4000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe("IDLETAB1"), "") << ServerTrace().substr(0, 4000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  for (int fd : idle) close(fd);
  EXPECT_EQ(Probe("IDLETAB2"), "");
  std::string trace = ServerTrace();
  EXPECT_NE(trace.find("no parameter negotiation in time"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// A handle table larger than the default: the server's select set has room
// for every connection the table allows, so clients beyond 2,048 are served.
TEST_F(LkTabSrv, ConnectionsBeyondTheDefaultTableAreServedWhenTheTableIsLarger) {
  constexpr int kIdle = 2100;
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(kIdle + 512));
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/max_handles = 2400\nenque/encni/negotiation_timeout = 120000\n"));
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = SilentConnection(server_->port());
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    idle.push_back(fd);
  }
  EXPECT_EQ(Probe("WIDETAB"), "") << ServerTrace().substr(0, 4000);
  // None of the silent ones was closed: each still waits for its negotiation.
  int closed = 0;
  for (int fd : idle) {
    uint8_t b;
    closed += recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_EQ(closed, 0);
  for (int fd : idle) close(fd);
  EXPECT_EQ(server_->Stop(), 0);
}

// A bound on the connections from one address: the one over it is closed at
// once, the others serve.
TEST_F(LkTabSrv, ConnectionsFromOnePeerAreBoundWhenSet) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/max_peer_connections = 3\n"));
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(conns.back()->Negotiate()) << i;
  }
  RawConn over(server_->port());
  EXPECT_TRUE(over.Closed());
  conns.pop_back();
  // The place that went is free again (the server notices the close first).
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    RawConn again(server_->port());
    served = again.Negotiate();
    if (!served) usleep(100000);
  }
  EXPECT_TRUE(served) << ServerTrace();
}

// A request sent a byte a second: its connection is closed once the request
// time has passed, and a probe beside it is served throughout.
TEST_F(LkTabSrv, ARequestSentAByteASecondIsClosedAfterTheRequestTime) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/request_timeout = 2000\n"));
  RawConn slow(server_->port());
  ASSERT_TRUE(slow.Negotiate());
  Bytes body = LockFrag(1, u"OWNER-SLOW", {{u'E', u"SLOWTAB", u"K"}}), msg;
  enctest::AppendBe32(msg, uint32_t(body.size()));
  msg.insert(msg.end(), body.begin(), body.end());
  Prober probe(server_->port(), server_->pid());
  auto start = std::chrono::steady_clock::now();
  auto gone = start;
  bool closed = false;
  for (size_t sent = 0; !closed && sent + 1 < msg.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(8);) {
    if (slow.SendSome(&msg[sent], 1) == 1) ++sent;
    EXPECT_EQ(probe.Round(u"SLOWTAB"), "");
    closed = slow.PeerGone(1000);
    gone = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(closed) << ServerTrace();
  EXPECT_GE(gone - start, std::chrono::milliseconds(2000));
  EXPECT_LT(gone - start, std::chrono::milliseconds(4500));
  EXPECT_LT(probe.longest(), std::chrono::seconds(2));
  EXPECT_NE(ServerTrace().find("is not whole"), std::string::npos);
  EXPECT_EQ(probe.Round(u"SLOWTAB"), "");
}

// A client that takes a long answer slowly, but takes it, keeps its
// connection, however long the whole takes beside the send time.
TEST_F(LkTabSrv, AClientThatTakesItsAnswerSlowlyKeepsItsConnection) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_size = 1048576\nenque/encni/send_timeout = 1000\n"));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"SLOWREAD", 1500));
  RawConn c(server_->port(), 4096);
  ASSERT_TRUE(c.Negotiate());
  ASSERT_TRUE(c.Msg(ListingFrag(7, u"SLOWREAD")));
  usleep(300000);  // the server has queued what the socket did not take
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (bool more = true; more;) {
    uint8_t len[4];
    ASSERT_TRUE(c.ReadSlowly(len, 4, 4, 0)) << ServerTrace();
    Bytes m(OrvGetBe32(len));
    ASSERT_TRUE(c.ReadSlowly(m.data(), m.size(), 16384, 40)) << "after " << bytes << " bytes\n" << ServerTrace();
    ASSERT_GE(m.size(), 20u);
    more = m[18] != 0;
    bytes += m.size();
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_GT(bytes, 300000u);
  Bytes f = LockForm(u'1', u"OWNER-SR", {{u'E', u"SLOWREAD", u"OTHER"}});
  EXPECT_EQ(c.Do(f), 0);
  EXPECT_EQ(ServerTrace().find("took nothing"), std::string::npos);
}

// The lines of one whole listing over a connection of its own, package by
// package: the rows received, or -<code> when an answer is an error.
int ListRows(RawConn& c, const std::u16string& table) {
  Bytes start = QueryForm(table, u"*");
  Bytes q = start;
  int rows = 0;
  for (int answers = 0; answers < 1000; ++answers) {
    int rc = c.Do(q);
    if (rc != 0) return -rc;
    if (q[QF_RESULT + 1] != 0) return -int(q[QF_RESULT + 1]);
    rows += int(GetHost32(q, QF_ROWS_ACT));
    if (GetHost32(q, QF_ROWS_OUT) == 0) return rows;
    Bytes next = start;
    PutHost32(next, QF_OP, ENQ_QRY_OP_NEXT);
    for (int i = 0; i < 4; ++i) PutHost32(next, QF_SRVHD1 + 4 * i, GetHost32(q, QF_SRVHD1 + 4 * i));
    q = next;
  }
  return -1000;
}

// One connection starts 200 listings of a 7,000-entry table and fetches
// none: it takes at most its share of the snapshot store, so another
// client's listing is whole or an error, never a part that says it is all;
// when the connection goes, what it left is freed. The snapshots live for
// ten minutes here: with the default ten seconds, a slow machine (two
// processors, the trace at level 2 writing some 700 MB) let every one of
// them expire before the connection went, and nothing was left to free.
TEST_F(LkTabSrv, AbandonedListingsNeverShortenAnothersListing) {
#if defined(__SANITIZE_ADDRESS__)
  // 200 snapshots of 7,000 rows take the instrumented server well over ten
  // minutes; the store's bookkeeping is the same code in the plain build,
  // which runs this test.
  GTEST_SKIP() << "too slow under AddressSanitizer; the plain build runs it";
#endif
  constexpr int kEntries = 7000;
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_timeout = 600\n"));
  {
    EnsaConn filler(server_->Service());
    for (int r = 0; r < kEntries / 40; ++r) {
      std::vector<Gra> gras;
      for (int g = 0; g < 40; ++g) gras.push_back({u'E', u"ABANTAB", U16("ARG" + std::to_string(r * 40 + g))});
      ASSERT_EQ(Lock(filler, u'1', u"OWNER-AB", gras).rc, 0) << r;
    }
  }
  auto abandoner = std::make_unique<RawConn>(server_->port());
  RawConn other(server_->port());
  ASSERT_TRUE(abandoner->Negotiate() && other.Negotiate());
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    Bytes q = QueryForm(u"ABANTAB", u"*");
    PutHost32(q, QF_CLIENTID + 8, uint32_t(5000 + i));
    int rc = abandoner->Do(q);
    if (rc != 0 || q[QF_RESULT + 1] != 0) ++refused;
    if (i % 100 == 99) {
      int rows = ListRows(other, u"ABANTAB");
      EXPECT_TRUE(rows == kEntries || rows < 0) << "after " << i + 1 << " abandoned: " << rows << " rows";
    }
  }
  // The share ran out.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ListRows(other, u"ABANTAB"), kEntries);
  abandoner.reset();
  // What it left is freed when the server sees it go.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i, usleep(100000)) freed = ServerTrace().find("snapshots of owner") != std::string::npos;
  EXPECT_TRUE(freed);
  EXPECT_EQ(ListRows(other, u"ABANTAB"), kEntries);
}

// ---- hostile clients: the bounds that hold whatever the clients do --------------------------

// The server's CPU time (user and system) so far in ms, -1 when unreadable.
long CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t at = all.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream rest(all.substr(at + 2));
  std::string field;
  long user = 0, sys = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) user = atol(field.c_str());
    if (i == 15) sys = atol(field.c_str());
  }
  return (user + sys) * 1000 / sysconf(_SC_CLK_TCK);
}

// A process that spins on the processor the server is pinned to (every
// thread of it), the first processor the test may use: the server has half
// of one processor at most.
class BusyNeighbour {
 public:
  explicit BusyNeighbour(pid_t server) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(server) + "/task", ec))
      pinned_ += sched_setaffinity(pid_t(atoi(t.path().filename().c_str())), sizeof one, &one) == 0;
    pid_ = fork();
    if (pid_ == 0) {
      sched_setaffinity(0, sizeof one, &one);
      for (;;) asm volatile("");
    }
  }
  ~BusyNeighbour() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && pinned_ > 0; }

 private:
  pid_t pid_ = -1;
  int pinned_ = 0;
};

// Whether the server has closed the connection of `fd` (its end seen, or a
// reset): unread bytes are read and dropped.
bool ServerClosed(int fd) {
  uint8_t b[65536];
  for (;;) {
    ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k == 0) return true;
    if (k < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// What a table of hostile clients did: connections opened, and closed by the server.
struct HostileOutcome {
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> ready{false};  // all opened
  // The longest time from the last byte a client's TCP took (its receive
  // queue grew) to the server's close, in ms (-1: none measured).
  std::atomic<int64_t> closedAfterTakeMs{-1};
  // Clients that read at a pace: each pass of reads over their
  // connections, the first when their requests went out (the kind's thread
  // writes it, the test reads it once that has ended).
  PacedSteps reads;
};

// The sockets the server holds (its listener and its connections).
int ServerSockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
  return n;
}

// A socket of the test's own, negotiated (its receive buffer `rcvbuf` when > 0).
class HostileConn {
 public:
  HostileConn(uint16_t port, int rcvbuf) : c(port, rcvbuf) { ok = c.Negotiate(); }
  RawConn c;
  bool ok = false;
  bool gone = false;
};

// Four kinds of hostile clients, each beside a probe of two other
// connections, on a server of its own, and again with the server pinned to
// one processor beside a busy loop: the server's peak resident memory stays
// under 128 MB, no answer of the probe waits 1 s, and the hostile clients are
// closed by one of the server's limits (or, for readers that take their
// answers slowly, are not). Each kind stops once the server has closed every
// one of its connections, or after its time.
//   - pings never read: NI keep-alives, whose answers NI queues itself;
//   - pings never read by 16 clients with receive buffers of 64 KB: the
//     answers fill the client's buffer and then the server's socket (up to
//     4 MB) before the server queues any, and each is closed within twice
//     the send time of the last byte its TCP took, as the send time counts
//     from there (a buffer the kernel sizes itself keeps taking bytes for
//     minutes, as the kernel compacts what it holds: a client that takes);
//   - ten clients pipelining listings of 7,000 entries that fit (four at a
//     time, each answer read; the snapshots expire after 2 s): the server
//     spends less than 1 s of its processor's time while any probe waits;
//   - slow readers: 8 clients with 3 MB of answers each, taking 128 KB
//     every 400 ms, beside a send time of 2 s: they stay. Where the host
//     kept their thread from a processor for half the send time (a pause
//     between reads of 1 s), the server may close them as it should: the
//     kind runs again, three tries at most, and the row is skipped, saying
//     why, where no try kept the clients' pace (the bounds of every try
//     are judged all the same);
//   - pipelined listings of 1,500 entries never read, most of them refused
//     once the connection's share of the snapshot store is gone (their
//     answers are short: the queue grows slowly, and no limit need close
//     them in the time the kind runs);
//   - requests trickling in a byte every 200 ms;
//   - 20 clients with 6 MB of answers each that never read, coming one
//     after the other, on the server's processors alone (they cost the
//     server half a minute of work when it shares one), beside a total of
//     16 MB: all of them together hold no more than that (and the
//     allocator's slack, 32 MB), where 4 MB each would let them hold 64 MB.
// The peak is checked against 128 MB, and against the memory before the
// clients came plus the total and its slack. Beside the probe's waits (the
// time the host kept the server or the probe from a processor left out),
// the processor time the server spends while an answer of the probe is
// awaited stays under 1 s: the work of the others that it does first, which
// a busy host does not stretch. What the server could run while the probe's
// own thread waited for a processor (a host busy with other work keeps it
// from one for seconds now and then) is left out: the probe had not asked
// yet, or had its answer.
TEST_F(LkTabSrv, HostileClientsStayWithinTheBoundsBesideAProbe) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory means nothing under AddressSanitizer; the plain build runs it";
#endif
  enum class Close { All, None, Any };
  struct Kind {
    const char* name;
    std::string profile;
    const char16_t* table;
    int entries;
    Close close;
    int seconds;  // the most it runs
    bool alsoBusy;  // runs again with the server's processor shared
    std::function<void(LkTabSrv&, const std::atomic<bool>&, HostileOutcome&)> run;
    int64_t closeAfterTakeMs = 0;  // > 0: each close comes within it of the client's last take
    // > 0: the clients read at a pace, and stay only where none of them
    // went this long without a read (the host took that premise away
    // where one did: the kind runs again).
    int64_t readsWithinMs = 0;
  };
  const Bytes pingMsg = PingBlock();
  // Sends `block` on every connection again and again until the server has
  // closed each (a send fails) or `stop`.
  auto flood = [](std::vector<std::unique_ptr<HostileConn>>& conns, const Bytes& block, const std::atomic<bool>& stop,
                  HostileOutcome& out) {
    for (size_t open = conns.size(); open > 0 && !stop;) {
      bool moved = false;
      for (auto& h : conns) {
        if (h->gone) continue;
        ssize_t k = h->c.SendRepeating(block);
        if (k < 0) {
          h->gone = true;
          --open;
          ++out.closed;
        }
        moved |= k > 0;
      }
      if (!moved) usleep(2000);  // the sockets take nothing now: a pause, not a spin of the test's own
    }
  };
  // The same, each connection's close timed from the last growth of its
  // receive queue: the last bytes its TCP took (and acknowledged). The time
  // the host kept the server or this thread from a processor meanwhile is
  // left out, as from the probe's waits: a close the server was kept from
  // making, or this thread from seeing, is no later for it.
  auto floodTimed = [](std::vector<std::unique_ptr<HostileConn>>& conns, const Bytes& block,
                       const std::atomic<bool>& stop, HostileOutcome& out, pid_t server) {
    using Clock = std::chrono::steady_clock;
    auto queuedNs = [server] {
      const int64_t s = RunQueueWaitNs(server), own = RunQueueWaitNs(0);
      return s < 0 || own < 0 ? int64_t(-1) : s + own;
    };
    std::vector<int> inq(conns.size(), 0);
    std::vector<Clock::time_point> took(conns.size(), Clock::now());
    std::vector<int64_t> queuedAtTake(conns.size(), queuedNs());
    // A pass after the stop too: the server may have closed the last ones
    // (which stops the kind) while this thread paused.
    bool last = false;
    for (size_t open = conns.size(); open > 0 && !last;) {
      last = stop;
      bool moved = false;
      const int64_t queued = queuedNs();  // one look a pass
      for (size_t i = 0; i < conns.size(); ++i) {
        HostileConn& h = *conns[i];
        if (h.gone) continue;
        int q = 0;
        if (ioctl(h.c.fd(), FIONREAD, &q) == 0 && q > inq[i]) {
          inq[i] = q;
          took[i] = Clock::now();
          queuedAtTake[i] = queued;
        }
        ssize_t k = h.c.SendRepeating(block);
        if (k < 0) {
          h.gone = true;
          --open;
          ++out.closed;
          int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - took[i]).count();
          if (const int64_t now = queuedNs(); now >= 0 && queuedAtTake[i] >= 0 && now >= queuedAtTake[i])
            ms -= std::min(ms, (now - queuedAtTake[i]) / 1000000);
          if (ms > out.closedAfterTakeMs) out.closedAfterTakeMs = ms;
        }
        moved |= k > 0;
      }
      if (!moved) usleep(2000);
    }
  };
  auto openConns = [](LkTabSrv& t, int n, int rcvbuf, HostileOutcome& out) {
    std::vector<std::unique_ptr<HostileConn>> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<HostileConn>(t.server_->port(), rcvbuf));
      EXPECT_TRUE(conns.back()->ok) << i;
      ++out.opened;
    }
    out.ready = true;
    return conns;
  };
  // The frames are made before the threads start: the client's conversion uses process globals.
  std::vector<Bytes> slowListings, readListings, trickled;
  for (uint32_t i = 1; i <= 15; ++i) slowListings.push_back(ListingFrag(i, u"SLOWTAB"));
  for (uint32_t i = 1; i <= 16; ++i) readListings.push_back(ListingFrag(i, u"READTAB"));
  std::vector<Bytes> fitListings;
  for (uint32_t i = 1; i <= 4; ++i) fitListings.push_back(ListingFrag(i, u"FITTAB"));
  Bytes bigBlock;
  for (uint32_t i = 1; i <= 7; ++i) {
    Bytes f = ListingFrag(i, u"BIGTAB");
    enctest::AppendBe32(bigBlock, uint32_t(f.size()));
    bigBlock.insert(bigBlock.end(), f.begin(), f.end());
  }
  for (uint32_t i = 1; i <= 6; ++i) {
    Bytes body = LockFrag(i, u"OWNER-TRICKLE", {{u'E', u"TRICKTAB", U16("K" + std::to_string(i))}}), m;
    enctest::AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    trickled.push_back(m);
  }
  auto pipeline = [](HostileConn& h, const std::vector<Bytes>& frames, int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(h.c.Msg(frames[size_t(i) % frames.size()]));
  };
  const std::string bigAnswers = "enque/snapshot_pck_size = 1048576\n";
  const std::vector<Kind> kinds = {
      {"pings never read", "enque/encni/send_timeout = 2000\n", nullptr, 0, Close::All, 30, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 4, 4096, out);
         flood(conns, pingMsg, stop, out);
       }},
      // Its clients must first fill 16 sockets with 4 MB each of keep-alive
      // answers, which a host whose processors and loopback are shared with
      // other work does in well over half a minute: the kind ends once all
      // are closed, and the closes are judged from each client's last take.
      {"pings never read by 16 clients with receive buffers of 64 KB", "enque/encni/send_timeout = 2000\n", nullptr,
       0, Close::All, 150, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 16, 65536, out);
         floodTimed(conns, pingMsg, stop, out, t.server_->pid());
       },
       2 * 2000},
      {"ten clients pipelining listings that fit", "enque/snapshot_timeout = 2\nenque/snapshot_pck_ids = 1000\n",
       u"FITTAB", 7000, Close::None, 10, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 10, 0, out);
         while (!stop) {
           for (auto& h : conns)
             if (!h->gone) pipeline(*h, fitListings, 4);
           for (auto& h : conns) {
             Bytes answer;
             for (int i = 0; i < 4 && !h->gone; ++i)
               if (!h->c.Read(&answer)) {
                 h->gone = true;
                 ++out.closed;
               }
           }
         }
       }},
      {"slow readers", bigAnswers + "enque/encni/send_timeout = 2000\n", u"READTAB", 750, Close::None, 6, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 8, 262144, out);
         const auto sent = std::chrono::steady_clock::now();
         out.reads.push_back({sent, sent});
         for (auto& h : conns) pipeline(*h, readListings, 16);
         std::vector<uint8_t> buf(131072);
         while (!stop) {
           const auto pass = std::chrono::steady_clock::now();
           for (auto& h : conns) {
             if (h->gone) continue;
             pollfd q{h->c.fd(), POLLIN, 0};
             ssize_t k = poll(&q, 1, 0) == 1 ? recv(h->c.fd(), buf.data(), buf.size(), MSG_DONTWAIT) : 1;
             if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
               h->gone = true;
               ++out.closed;
             }
           }
           out.reads.push_back({pass, std::chrono::steady_clock::now()});
           usleep(400000);  // the client's pace of reading
         }
       },
       0, 2000 / 2},
      {"pipelined listings, refused ones among them", "enque/encni/send_timeout = 2000\nenque/snapshot_pck_ids = 1000\n",
       u"BIGTAB", 1500, Close::Any, 5, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 2, 4096, out);
         flood(conns, bigBlock, stop, out);
       }},
      {"trickling requests", "enque/encni/request_timeout = 2000\n", nullptr, 0, Close::All, 20, true,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 6, 0, out);
         std::vector<size_t> sent(conns.size(), 0);
         for (size_t open = conns.size(); open > 0 && !stop;) {
           for (size_t i = 0; i < conns.size(); ++i) {
             HostileConn& h = *conns[i];
             if (h.gone) continue;
             if (ServerClosed(h.c.fd()) || (sent[i] + 1 < trickled[i].size() && h.c.SendSome(&trickled[i][sent[i]], 1) < 0)) {
               h.gone = true;
               --open;
               ++out.closed;
             } else if (sent[i] + 1 < trickled[i].size()) {
               ++sent[i];
             }
           }
           usleep(200000);  // the client's pace
         }
       }},
      {"20 never-reading clients with 6 MB of answers each", bigAnswers + "enque/encni/max_queued_total = 16777216\n",
       u"SLOWTAB", 1500, Close::All, 90, false,
       [&](LkTabSrv& t, const std::atomic<bool>& stop, HostileOutcome& out) {
         auto conns = openConns(t, 20, 4096, out);
         // One after the other, as clients come: the server is not asked
         // for all the listings at once (which would be a round of 20 turns
         // of a listing each for the probe to wait).
         for (auto& h : conns) {
           pipeline(*h, slowListings, 15);
           usleep(400000);
         }
         for (size_t open = conns.size(); open > 0 && !stop; usleep(100000))
           for (auto& h : conns)
             if (!h->gone && h->c.PeerGone(0)) {
               h->gone = true;
               --open;
               ++out.closed;
             }
       }},
  };
  constexpr int kTries = 3;
  std::string skipped;
  for (const Kind& kind : kinds) {
    for (bool busy : {false, true}) {
      if (busy && !kind.alsoBusy) continue;
      SCOPED_TRACE(std::string(kind.name) + (busy ? ", the server's processor shared with a busy loop" : ""));
      for (int attempt = 1;; ++attempt) {
        // The server's own trace level (1): at the tests' level 2 every
        // query answer is written out whole into the trace, and the ten
        // clients' listings would then cost the trace's writes, not the rounds.
        ASSERT_NO_FATAL_FAILURE(Start(kind.profile, {}, {"TR=1"}));
        if (kind.table != nullptr) {
          ASSERT_NO_FATAL_FAILURE(FillTable(kind.table, kind.entries));
        }
        std::unique_ptr<BusyNeighbour> neighbour;
        if (busy) {
          neighbour = std::make_unique<BusyNeighbour>(server_->pid());
          ASSERT_TRUE(neighbour->ok());
        }
        Prober probe(server_->port(), server_->pid());
        std::string bad = probe.Round(u"PROBETAB");
        const long before = PeakRssKb(server_->pid());
        // Whether the server closed a connection is told by the sockets it
        // holds: a client that never reads may never see the end.
        const int base = ServerSockets(server_->pid());
        HostileOutcome out;
        std::atomic<bool> stop{false};
        std::thread hostile([&] { kind.run(*this, stop, out); });
        auto start = std::chrono::steady_clock::now();
        int left = 0;
        auto judged = start;  // when `left` was counted
        while (bad.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(kind.seconds)) {
          bad = probe.Round(u"PROBETAB");
          left = ServerSockets(server_->pid()) - base;
          judged = std::chrono::steady_clock::now();
          if (kind.close == Close::All && out.ready && left == 0) break;
        }
        stop = true;
        hostile.join();
        const std::chrono::milliseconds unread = LongestWithoutAStep(out.reads, judged, judged);
        const bool paced = kind.readsWithinMs == 0 || unread.count() < kind.readsWithinMs;
        EXPECT_EQ(bad, "");
        EXPECT_GT(probe.rounds(), 0);
        EXPECT_LT(probe.longest(), std::chrono::seconds(1)) << probe.rounds() << " rounds";
        EXPECT_LT(probe.longestServerRunAhead(), std::chrono::seconds(1))
            << "the server's processor time ahead of a probe's request: " << probe.AheadText() << "; "
            << probe.rounds() << " rounds";
        if (kind.closeAfterTakeMs > 0) {
          EXPECT_GE(out.closedAfterTakeMs.load(), 0) << "no close seen";
          EXPECT_LT(out.closedAfterTakeMs.load(), kind.closeAfterTakeMs) << "ms from a client's last take to its close";
        }
        EXPECT_GT(out.opened.load(), 0);
        if (kind.close != Close::Any && paced) {
          std::string trace = ServerTrace();
          EXPECT_EQ(left, kind.close == Close::All ? 0 : out.opened.load())
              << "connections left open; the trace's end:\n" << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
        }
        long peak = PeakRssKb(server_->pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 128 * 1024) << "peak resident memory of the server in kB";
        int64_t total = 64 << 20;
        if (size_t at = kind.profile.find("max_queued_total = "); at != std::string::npos)
          total = atoll(kind.profile.c_str() + at + 19);
        EXPECT_LT(peak, before + long(total >> 10) + 32 * 1024) << "kB, before the clients came " << before;
        EXPECT_EQ(TraceLines("select recall"), "");
        EXPECT_EQ(server_->Stop(), 0);
        EnsaCliReset();
        EncCliReset();
        lktest::RemoveOwnSystem(sysnr_);
        std::filesystem::remove(dir_ + "/dev_lktabsrv");
        if (paced) break;
        const std::string why = std::string(kind.name) + (busy ? " (busy)" : "") +
                                ": the host kept the clients from reading for " + std::to_string(unread.count()) +
                                " ms in try " + std::to_string(attempt) + " of " + std::to_string(kTries);
        std::cout << why << (attempt < kTries ? ": runs again\n" : "\n");
        if (attempt < kTries) continue;
        skipped += (skipped.empty() ? "" : "; ") + why;
        break;
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// SIGTERM with 100 connections whose answers are stuck (clients that send
// listings and never read) ends in a time that does not grow with them, and
// the permanent locks are still written: the next start has them.
TEST_F(LkTabSrv, StopWithManyStuckConnectionsIsPromptAndKeepsPermanentLocks) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_size = 1048576\n"));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"STUCKTAB", 1500));
  {
    EnsaConn c(server_->Service());
    ASSERT_EQ(Lock(c, u'1', u"OWNER-PERM", {{u'E', u"PERMTAB", u"KEPT"}}).rc, 0);
    ASSERT_EQ(Lock(c, u'P', u"OWNER-PERM", {}).rc, 0);
  }
  std::vector<Bytes> listings;
  for (uint32_t i = 1; i <= 8; ++i) listings.push_back(ListingFrag(i, u"STUCKTAB"));
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(std::make_unique<RawConn>(server_->port(), 4096));
    ASSERT_TRUE(stuck.back()->Negotiate()) << i;
    for (const Bytes& f : listings) ASSERT_TRUE(stuck.back()->Msg(f));
  }
  // A probe answered after the last listing was sent: the server has gone
  // round every connection since, each with its answers queued.
  EXPECT_EQ(Probe("PROBETAB"), "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << TraceLines("stopping");
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  EXPECT_EQ(Lock(c, u'1', u"OWNER-OTHER", {{u'E', u"PERMTAB", u"KEPT"}}).rc, ENQ_FAIL);
}

// A server without a descriptor to spare (its limit is the lowest number it
// leaves free after its start) and no connection: a client that comes is
// left in the backlog; the server says once that the descriptor limit is
// reached and tries again now and then instead of spinning on the failed
// accept.
TEST_F(LkTabSrv, AcceptWithoutDescriptorsNamesTheLimitAndDoesNotSpin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lowestFree = [](pid_t pid) {
    std::set<int> used;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      used.insert(atoi(e.path().filename().c_str()));
    int n = 0;
    while (used.count(n) != 0) ++n;
    return n;
  };
  int limit = lowestFree(server_->pid());
  EXPECT_EQ(server_->Stop(), 0);
  lktest::RemoveOwnSystem(sysnr_);
  server_ = std::make_unique<ServerProc>();
  server_->nofile = limit;
  ASSERT_TRUE(server_->Start(dir_, sysnr_, kProfile)) << ServerTrace();
  ASSERT_EQ(lowestFree(server_->pid()), limit);
  RawConn c(server_->port());
  ASSERT_TRUE(c.ok());  // in the backlog
  long cpu0 = CpuMs(server_->pid());
  usleep(2000000);  // the time the server has to spin, if it would
  long cpu = CpuMs(server_->pid()) - cpu0;
  std::string said = TraceLines("no descriptor for a new connection");
  EXPECT_NE(said.find("EMFILE"), std::string::npos) << TraceLines("Accept");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said.substr(0, 2000);
  std::string failed = TraceLines("NiAcceptEx failed");
  EXPECT_EQ(failed.size(), 0u) << std::count(failed.begin(), failed.end(), '\n') << " lines, the first: "
                               << failed.substr(0, failed.find('\n'));
  EXPECT_LT(cpu, 1000) << "ms of CPU in 2 s";
  EXPECT_EQ(server_->Stop(), 0);
}

// The lines clients cause, at the default trace level: a flood of them
// leaves a few a second in the trace and the count of those left out, so
// that no client fills the disk through it; and a close by the queue bound
// says so, not that a fragment was malformed. Each case runs its clients
// for two seconds; then a probe.
TEST_F(LkTabSrv, LinesClientsCauseAreBoundedAndSayWhatHappened) {
  const Bytes malformed = [] {
    Bytes b;
    enctest::AppendBe32(b, 20);
    b.insert(b.end(), 20, uint8_t('X'));
    return b;
  }();
  const Bytes pings = PingBlock();
  struct Case {
    const char* name;
    std::string profile;
    std::function<int(uint16_t)> run;  // the clients: the events they caused
    const char* line;                  // the lines of the events in the trace
    const char* absent;                // a line the trace must not hold
  } cases[] = {
      {"connections that send a malformed fragment each", "",
       [&](uint16_t port) {
         int n = 0;
         for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end; ++n) {
           RawConn c(port);
           EXPECT_TRUE(c.ok() && c.Raw(malformed));
         }
         return n;
       },
       "malformed fragment", nullptr},
      {"keep-alives never read, closed by the queue bound",
       "enque/encni/max_queued_bytes = 65536\nenque/encni/negotiation_timeout = 600000\n"
       "enque/encni/send_timeout = 600000\n",
       [&](uint16_t port) {
         // Two seconds, and at least one connection closed (a slow server,
         // an instrumented one, may take longer to answer enough pings; no
         // other limit closes them meanwhile).
         int closed = 0;
         const auto start = std::chrono::steady_clock::now();
         auto more = [&] {
           auto t = std::chrono::steady_clock::now() - start;
           return t < std::chrono::seconds(2) || (closed == 0 && t < std::chrono::seconds(30));
         };
         while (more()) {
           RawConn c(port, 4096);
           bool open = true;
           while ((open = c.SendRepeating(pings) >= 0) && more()) usleep(1000);
           if (!open) ++closed;
         }
         return closed;
       },
       "bytes queued, more than 65536", "malformed fragment"},
      {"connections that never negotiate, closed by the negotiation limit", "enque/encni/negotiation_timeout = 100\n",
       [&](uint16_t port) {
         int closed = 0;
         for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;) {
           std::vector<std::unique_ptr<RawConn>> silent;
           for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<RawConn>(port));
           for (auto& c : silent) closed += c->ok() && c->Closed() ? 1 : 0;
         }
         return closed;
       },
       "closed: no parameter negotiation within 100 ms", "malformed fragment"},
      {"well-framed requests the table refuses", "",
       [&](uint16_t port) {
         // A lock mode the table does not take, an unknown operation, no
         // granule: each answered, each a ***LOG line or two.
         RawConn c(port);
         EXPECT_TRUE(c.Negotiate());
         const std::vector<Gra> badMode = {{u'Z', u"REFTAB", u"K"}}, one = {{u'E', u"REFTAB", u"K"}};
         int n = 0;
         for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end; ++n) {
           const LockResult r = n % 3 == 0   ? Lock(c, u'1', u"OWNER-REF", badMode)
                                : n % 3 == 1 ? Lock(c, u'9', u"OWNER-REF", one)
                                             : Lock(c, u'1', u"OWNER-REF", {});
           if (r.rc >= 1000) break;  // no answer
         }
         return n;
       },
       "***LOG", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(Start(k.profile, {}, {"TR=1"}));
    const auto start = std::chrono::steady_clock::now();
    const int events = k.run(server_->port());
    EXPECT_EQ(Probe("PROBETAB"), "");
    EXPECT_EQ(server_->Stop(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string lines = TraceLines(k.line);
    const long n = std::count(lines.begin(), lines.end(), '\n');
    EXPECT_GT(n, 0) << ServerTrace().substr(0, 3000);
    // A few lines a second (and the second begun before), whatever the
    // clients did.
    EXPECT_LE(n, 3 * (long(seconds) + 2)) << events << " events in " << seconds << " s";
    if (events > n) {
      EXPECT_NE(ServerTrace().find("similar lines left out"), std::string::npos) << events << " events, " << n << " lines";
    }
    if (k.absent != nullptr) {
      EXPECT_EQ(TraceLines(k.absent), "");
    }
    lktest::RemoveOwnSystem(sysnr_);
    std::filesystem::remove(dir_ + "/dev_lktabsrv");
  }
}

// A connection whose keep-alives are never read is closed by the queue
// bound when NI cannot queue its answer to one more: the line names the sum
// that passes the bound, of the bytes queued and the answer's. The answers
// fill the sockets' buffers first (megabytes), so how long that takes is
// told by the server's own processor time, which a busy host does not
// stretch: 20 s of it answer far more keep-alives than the buffers take
// (a quiet host needs a few seconds of it). The server runs at its own
// trace level: at level 2 each keep-alive writes its lines, megabytes that
// each look for the line reads again, and a client that stops sending
// within a keep-alive for the request time (5 s) while it reads them is
// rightly closed for that instead.
TEST_F(LkTabSrv, TheQueueBoundsCloseNamesTheSumThatPassesIt) {
  ASSERT_NO_FATAL_FAILURE(
      Start("enque/encni/max_queued_bytes = 65536\nenque/encni/send_timeout = 600000\n", {}, {"TR=1"}));
  const Bytes pings = PingBlock();
  RawConn c(server_->port(), 4096);
  ASSERT_TRUE(c.Negotiate());
  std::string line;
  bool closed = false;
  const long cpu0 = CpuMs(server_->pid());
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
       line.empty() && CpuMs(server_->pid()) - cpu0 < 20000 && std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < 50 && !closed; ++i) {
      closed = c.SendRepeating(pings) < 0;
      usleep(1000);
    }
    if (closed) usleep(10000);  // the line may follow the close
    line = TraceLines("NI's own answer");
  }
  ASSERT_FALSE(line.empty()) << (closed ? "closed: " : "open: ") << TraceLines("clos") << "; the server's processor time "
                             << CpuMs(server_->pid()) - cpu0 << " ms";
  long sum = 0, bound = 0, queued = 0, answer = 0;
  ASSERT_EQ(sscanf(line.c_str() + line.find("closed: "), "closed: %ld bytes queued, more than %ld (%ld queued and NI's own "
                   "answer of %ld)", &sum, &bound, &queued, &answer), 4) << line;
  EXPECT_EQ(bound, 65536) << line;
  EXPECT_EQ(sum, queued + answer) << line;
  EXPECT_GT(sum, bound) << line;
  EXPECT_LE(queued, bound) << line;
}

// A send time above 10 s holds on the default road, where the io_uring ring
// keeps what a socket could not take: a client that sends requests and
// takes none of their answers is closed by the send time, which the line
// names, not by the ring after 10 s as a close of the client's.
TEST_F(LkTabSrv, ASendTimeAboveTenSecondsHoldsThroughTheRing) {
  // A queue bound that the answers stay below: more of them than the
  // sockets' buffers (4 MB at most on the server's side) take.
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/send_timeout = 12000\nenque/encni/max_queued_bytes = 268435456\n"
                                "enque/encni/max_queued_total = 268435456\n"));
  if (ServerTrace().find("waits through io_uring") == std::string::npos) GTEST_SKIP() << "no io_uring ring here";
  RawConn c(server_->port(), 4096);
  ASSERT_TRUE(c.Negotiate());
  Bytes block;
  for (uint32_t i = 1; i <= 20000; ++i) {
    Bytes body = LockFrag(i, u"OWNER-NR", {{u'E', u"NOREAD", u"K"}});
    enctest::AppendBe32(block, uint32_t(body.size()));
    block.insert(block.end(), body.begin(), body.end());
  }
  // On a loaded host the server works through the requests slowly, and the
  // send time may run out before the client has sent them all: the close
  // then ends the client's send. Which limit closed the connection is what
  // the lines below tell.
  const bool sentAll = c.Raw(block);
  std::string closes;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
       closes.empty() && std::chrono::steady_clock::now() < end; usleep(50000))
    closes = TraceLines("closed");
  EXPECT_NE(TraceLines("took nothing of its answers for"), "")
      << (sentAll ? "" : "the requests' send failed; ") << closes << TraceLines("SiRing");
  EXPECT_EQ(TraceLines("of a deferred send; connection shut down"), "");
  EXPECT_EQ(TraceLines("closed by the client"), "");
}

// A failed write of the backup file is no line a client causes: beside a
// flood of malformed fragments, which fills the clients' share of the trace,
// it still reaches the trace.
TEST_F(LkTabSrv, FailedBackupWriteReachesTheTraceBesideAFlood) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/backup_file = " + dir_ + "/no-such-folder/ENQBCK\n", {}, {"TR=1"}));
  const uint16_t port = server_->port();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Bytes malformed;
    enctest::AppendBe32(malformed, 20);
    malformed.insert(malformed.end(), 20, uint8_t('X'));
    while (flooding) {
      RawConn c(port);
      c.Raw(malformed);
    }
  });
  RawConn a(port);
  ASSERT_TRUE(a.Negotiate());
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    usleep(100000);
    EXPECT_EQ(Lock(a, u'1', u"OWNER-PERM", {{u'E', u"PERMTAB", U16("K" + std::to_string(i))}}).rc, 0);
    refused += Lock(a, u'P', u"OWNER-PERM", {}).rc == ENQ_ERROR;
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_GT(refused, 0);
  EXPECT_NE(TraceLines("similar lines left out"), "") << "no flood";
  EXPECT_NE(TraceLines("backup write failed"), "") << ServerTrace().substr(0, 3000);
}

// A change under the backup file (cut, a saved copy put back in place by cp)
// while the server is quiet, then a client's 'P' in a loop, each beside a
// release of a permanent lock: 8 until the file has stood still for a
// second, then 0 (the release that finds it so rewrites it as well). Each 'P' answered 8 fails a write; the trace tells the
// change once, at most one failure for it (not one per 'P', which would fill
// the trace's bound), then the rewrite, whatever the bound left out. The premise is a loop of many 'P's answered 8 (a host that
// gave it too little time for that makes the run tell nothing: run again,
// three times at most).
TEST_F(LkTabSrv, AChangeUnderTheBackupFileIsTracedOnceWithItsRewrite) {
  const std::string file = dir_ + "/ENQBCK", saved = dir_ + "/saved";
  const struct {
    const char* what;
    std::string change;
  } cases[] = {
      {"the file cut", "truncate -s 0 " + file},
      {"a saved copy put back in place by cp", "cp " + saved + " " + file},
  };
  auto key = [](const char16_t* k) { return std::vector<Gra>{{u'E', u"PERMTAB", k}}; };
  std::string starved;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (int attempt = 1;; attempt++) {
      unlink(file.c_str());
      std::filesystem::remove(dir_ + "/dev_lktabsrv");
      ASSERT_NO_FATAL_FAILURE(Start("", {}, {"TR=1"}));
      int eights = 0, rc = 0;
      {
        RawConn c(server_->port());
        ASSERT_TRUE(c.Negotiate());
        ASSERT_EQ(Lock(c, u'1', u"OWNER-A", key(u"K0")).rc, 0);
        ASSERT_EQ(Lock(c, u'P', u"OWNER-A", {}).rc, 0);
        ASSERT_EQ(std::system(("cp " + file + " " + saved).c_str()), 0);
        ASSERT_EQ(Lock(c, u'1', u"OWNER-B", key(u"K1")).rc, 0);
        ASSERT_EQ(Lock(c, u'P', u"OWNER-B", {}).rc, 0);
        ASSERT_EQ(std::system(k.change.c_str()), 0);
        ASSERT_EQ(Lock(c, u'1', u"OWNER-C", key(u"K2")).rc, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Beside each 'P', a release of a permanent lock: refused while the
        // change waits, each with its own line, which fill the bucket of the
        // backup file's lines as a busy server's clients do.
        bool releasing = true;
        while ((rc = Lock(c, u'P', u"OWNER-C", {}).rc) == ENQ_ERROR && std::chrono::steady_clock::now() < until) {
          eights++;
          // The release that finds the file stood still rewrites it, and goes.
          if (releasing) releasing = Lock(c, u'2', u"OWNER-A", key(u"K0")).rc == ENQ_ERROR;
        }
      }
      EnsaCliReset();
      EncCliReset();
      EXPECT_EQ(server_->Stop(), 0);
      ASSERT_EQ(rc, 0) << "the 'P' never answered 0 (" << eights << " answers of 8)";
      if (eights < 10) {
        if (attempt < 3) continue;
        starved += std::string(k.what) + ": " + std::to_string(eights) + " answers of 8; ";
        break;
      }
      EXPECT_EQ(lktest::BackupChangeEpisode(ServerTrace()), "");
      break;
    }
  }
  if (!starved.empty()) GTEST_SKIP() << "the host gave the 'P' loop too little time three times: " << starved;
}

// The turn: a client whose requests come many at once has a few served (8,
// or none begun after 5 ms) before another client's. One client holds a
// lock, then sends in one segment more small lock requests than a turn and
// the release of that lock; another client's request for the lock, sent
// just after, is served before the release, so it collides (without the
// turn the whole batch went first, and it was granted). A third client's
// listing keeps the server busy meanwhile, so that both come to it in one
// wait. Ten times.
TEST_F(LkTabSrv, AClientsPipelinedRequestsLeaveOthersTheirTurn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(FillTable(u"TURNBUSY", 3000));
  RawConn hog(server_->port()), other(server_->port()), busy(server_->port());
  ASSERT_TRUE(hog.Negotiate() && other.Negotiate() && busy.Negotiate());
  const Bytes listing = ListingFrag(1, u"TURNBUSY");
  const std::vector<Gra> k = {{u'E', u"TURNTAB", u"K"}};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Lock(hog, u'1', u"OWNER-HOG", k).rc, 0);
    // As many requests as one receive of the server takes (8 KB).
    Bytes batch;
    uint32_t id = 1000 * uint32_t(round + 1);
    auto add = [&](const Bytes& body) {
      enctest::AppendBe32(batch, uint32_t(body.size()));
      batch.insert(batch.end(), body.begin(), body.end());
    };
    Bytes release = RequestFrag(id, LockForm(u'2', u"OWNER-HOG", k));
    int extra = 0;
    for (;; ++extra) {
      Bytes one = LockFrag(++id, u"OWNER-HOG", {{u'E', u"TURNTAB", U16("Z" + std::to_string(extra))}});
      if (batch.size() + 2 * (one.size() + 4) + release.size() + 4 > 8192) break;
      add(one);
    }
    ASSERT_GE(extra, 9) << "requests in one receive: fewer than a turn";
    add(release);
    // The other's request follows the batch.
    Bytes want = LockFrag(1, u"OWNER-OTHER", k);
    ASSERT_TRUE(busy.Msg(listing));
    ASSERT_TRUE(hog.Raw(batch));
    ASSERT_TRUE(other.Msg(want));
    Bytes m;
    ASSERT_TRUE(other.Read(&m));
    ASSERT_GE(m.size(), 28u);
    Bytes f = LockForm(u'1', u"OWNER-OTHER", k), dst(65536);
    std::copy(f.begin(), f.end(), dst.begin());
    int32_t dl = 0;
    ASSERT_EQ(EnqConvStreamToIntCli(m.data() + 28, int32_t(m.size() - 28), dst.data(), &dl, int32_t(dst.size())), 0);
    ASSERT_EQ(From_External(dst.data(), dl), 0);
    EXPECT_EQ(EnqGlobalReq.ReturnCode, ENQ_FAIL) << "the other's request waited for the whole batch";
    // The batch's answers and the listing, then the table as it was.
    for (int i = 0; i < extra + 1; ++i) ASSERT_TRUE(hog.Read(&m));
    ASSERT_TRUE(busy.Read(&m));
    if (EnqGlobalReq.ReturnCode == 0) {
      ASSERT_EQ(Lock(other, u'2', u"OWNER-OTHER", k).rc, 0);
    }
    ASSERT_EQ(Lock(hog, u'3', u"OWNER-HOG", {}).rc, 0);
  }
}

// Whether process `pid` is stopped (by SIGSTOP), as its stat says.
bool IsStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t at = all.rfind(')');
  return at != std::string::npos && at + 2 < all.size() && all[at + 2] == 'T';
}

// Stops process `pid` (SIGSTOP) and waits until it is stopped, so that what
// is sent meanwhile comes to it in one wait once it goes on (SIGCONT):
// false when the signal fails.
bool StopAndWait(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  while (!IsStopped(pid)) sched_yield();
  return true;
}

// The return code of a lock answer `m` (one NI message) to `form`; -1 when
// it cannot be read.
int LockAnswerRc(const Bytes& m, const Bytes& form) {
  if (m.size() < 28) return -1;
  Bytes dst(65536);
  std::copy(form.begin(), form.end(), dst.begin());
  int32_t dl = 0;
  if (EnqConvStreamToIntCli(m.data() + 28, int32_t(m.size() - 28), dst.data(), &dl, int32_t(dst.size())) != 0 ||
      From_External(dst.data(), dl) != 0)
    return -1;
  return EnqGlobalReq.ReturnCode;
}

// Whether `b` holds `text` as 7-bit bytes or as 16-bit units of either order.
bool HoldsText(const Bytes& b, const std::string& text) {
  Bytes one(text.begin(), text.end()), le, be;
  for (char ch : text) {
    le.insert(le.end(), {uint8_t(ch), 0});
    be.insert(be.end(), {0, uint8_t(ch)});
  }
  for (const Bytes* p : {&one, &le, &be})
    if (std::search(b.begin(), b.end(), p->begin(), p->end()) != b.end()) return true;
  return false;
}

// Requests whose work grows with the table wait for the end of the round:
// A sends such a request and behind it a lock of K, B then a lock of K,
// both while the server is stopped, so that one wait brings both. B's lock
// is served in the round and granted, A's comes after A's long request and
// collides; had the long request run where it came, A's lock would have
// run in A's turn before B's. A listing, a verification, a dump and a
// state transfer, each on both wait roads, and each with A's requests sent
// first and with B's sent first, twice (the order a wait reports the
// connections in is the system's, and a busy host may end a turn early: a
// request served where it came shows in one of them). The listing (of the table B locks) and the dump show
// besides what they found: B's lock, as they ran after it, whatever time
// they took (one that takes a turn's 5 ms ends A's turn, and A's lock then
// follows B's whichever way).
TEST_F(LkTabSrv, RequestsThatGrowWithTheTableWaitForTheRoundsShortOnes) {
  for (const char* road : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*road != 0 ? "epoll" : "ring");
    // Each costly request takes well under a turn's 5 ms (a small table,
    // the answers not traced), so that had it run where it came, A's lock
    // would have followed it in A's turn, before B's.
    ASSERT_NO_FATAL_FAILURE(Start(std::string("enque/table_size = 600\n") + road, {}, {"TR=1"}));
    ASSERT_NO_FATAL_FAILURE(FillTable(u"ORDERFILL", 40));
    const struct {
      const char* what;
      Bytes frag;
    } cases[] = {
        {"listing", ListingFrag(1, u"ORDERTAB")},
        {"verification", RequestFrag(1, LockForm(u'V', u"OWNER-ADM", {}))},
        {"dump", RequestFrag(1, LockForm(u'D', u"OWNER-ADM", {}))},
        {"state transfer", RequestFrag(1, LockForm(u'O', u"OWNER-ADM", {}))},
    };
    int n = 0;
    for (const auto& c : cases)
      for (bool bFirst : {false, true, false, true}) {
        SCOPED_TRACE(std::string(c.what) + (bFirst ? ", B's lock sent first" : ", A's requests sent first"));
        const std::vector<Gra> k = {{u'E', u"ORDERTAB", U16("K" + std::to_string(++n))}};
        RawConn a(server_->port()), b(server_->port());
        ASSERT_TRUE(a.Negotiate() && b.Negotiate());
        const Bytes lockA = LockForm(u'1', u"OWNER-A", k), lockB = LockForm(u'1', u"OWNER-B", k);
        Bytes both;
        for (const Bytes& m : {c.frag, RequestFrag(2, lockA)}) {
          enctest::AppendBe32(both, uint32_t(m.size()));
          both.insert(both.end(), m.begin(), m.end());
        }
        const auto dumped = std::filesystem::exists(dir_ + "/ENQDUMP") ? std::filesystem::file_size(dir_ + "/ENQDUMP") : 0;
        ASSERT_TRUE(StopAndWait(server_->pid()));
        const Bytes fragB = RequestFrag(1, lockB);
        ASSERT_TRUE(bFirst ? b.Msg(fragB) && a.Raw(both) : a.Raw(both) && b.Msg(fragB));
        ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
        Bytes m;
        ASSERT_TRUE(b.Read(&m));
        EXPECT_EQ(LockAnswerRc(m, lockB), 0) << "B's lock came after A's";
        int lockRc = -1;
        Bytes first;
        for (int last = 0; last < 2;) {
          ASSERT_TRUE(a.Read(&m)) << ServerTrace();
          ASSERT_GE(m.size(), 20u);
          if (m[18] == 0) ++last;
          if (OrvGetBe32(&m[4]) == 2) lockRc = LockAnswerRc(m, lockA);
          else first.insert(first.end(), m.begin(), m.end());
        }
        EXPECT_EQ(lockRc, ENQ_FAIL) << "A's lock ran before B's";
        if (std::string(c.what) == "listing") {
          EXPECT_TRUE(HoldsText(first, "OWNER-B")) << "the listing ran before B's lock";
        } else if (std::string(c.what) == "dump") {
          std::ifstream in(dir_ + "/ENQDUMP", std::ios::binary);
          in.seekg(std::streamoff(dumped));
          const Bytes dump((std::istreambuf_iterator<char>(in)), {});
          EXPECT_TRUE(HoldsText(dump, "OWNER-B")) << "the dump ran before B's lock";
        }
        ASSERT_EQ(Lock(a, u'3', u"OWNER-A", {}).rc, 0);
        ASSERT_EQ(Lock(b, u'3', u"OWNER-B", {}).rc, 0);
      }
    EXPECT_EQ(Probe("ORDERPROBE"), "");
    server_->Stop();
  }
}

// 1,000 connections each send one listing request padded to the largest
// fragment, take its answer and stay open: what the server keeps of a
// request put aside is its server record, given back once it has run, so
// the connections cost it no more than 32 KB each (where each kept the
// whole fragment, 256 KB, until it closed).
TEST_F(LkTabSrv, PaddedListingRequestsLeaveNothingBehind) {
  constexpr int kConns = 1000;
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(kConns + 1024));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(FillTable(u"PADTAB", 40));
  Bytes padded = ListingFrag(1, u"PADTAB");
  padded.resize(0x40000, 0);
  OrvPutBe32(&padded[8], uint32_t(padded.size()));   // the fragment's total
  OrvPutBe32(&padded[12], uint32_t(padded.size()));  // and its own length
  OrvPutBe32(&padded[20 + 8 + 4], uint32_t(padded.size() - 28));  // the stream's size, behind the client header
  auto send = [&](RawConn& c) {
    Bytes m;
    // The listing's answer, in one fragment.
    return c.Negotiate() && c.Msg(padded) && c.Read(&m) && m.size() > 28 + 24 && m[28 + 24] == ENQ_TAG_QUERY_RSP;
  };
  auto rssKb = [&] { return RssKb(server_->pid()); };
  {
    RawConn first(server_->port());
    ASSERT_TRUE(send(first)) << ServerTrace();
  }
  const long before = rssKb();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(conns.back()->ok() && send(*conns.back())) << i << "\n" << ServerTrace();
  }
  const long after = rssKb();
  ASSERT_GT(before, 0);
  EXPECT_EQ(Probe("PADPROBE"), "");
  RecordProperty("kb_a_connection", int((after - before) / kConns));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE((after - before) / kConns, 32) << "KB a connection: " << before << " KB before, " << after << " after";
#endif
}

// `n` connections to the server, each negotiated: all of them, or fewer
// when one fails.
std::vector<std::unique_ptr<RawConn>> Negotiated(uint16_t port, int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    if (!conns.back()->Negotiate()) {
      conns.pop_back();
      break;
    }
  }
  return conns;
}

// A connection whose every request is costly (a verification, the next
// sent once the last is answered) beside 40 clients that each lock, release
// and verify in turn, 25 times: each of its requests put aside is run
// within a bounded number of rounds whatever the others send, so it gets
// about an answer for each verification of theirs, where it got none while
// any of theirs waited. Counted against the others' progress, not a clock.
TEST_F(LkTabSrv, AConnectionWhoseRequestsAreAllCostlyIsAnsweredBesideAlternatingClients) {
  constexpr int kClients = 40, kLoops = 25;
  ASSERT_NO_FATAL_FAILURE(Start("", {}, {"TR=1"}));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"FAIRFILL", 2000));
  // The frames are made here: the client's conversion uses process globals.
  struct Frames {
    Bytes lock, release, verify;
  };
  std::vector<Frames> frames;
  for (int i = 0; i < kClients; ++i) {
    const std::u16string owner = U16("OWNER-ALT" + std::to_string(i));
    const std::vector<Gra> k = {{u'E', u"FAIRTAB", U16("K" + std::to_string(i))}};
    frames.push_back({RequestFrag(1, LockForm(u'1', owner, k)), RequestFrag(2, LockForm(u'2', owner, k)),
                      RequestFrag(3, LockForm(u'V', owner, {}))});
  }
  const Bytes verify = RequestFrag(7, LockForm(u'V', u"OWNER-MONITOR", {}));
  std::vector<std::unique_ptr<RawConn>> conns = Negotiated(server_->port(), kClients);
  ASSERT_EQ(conns.size(), size_t(kClients));
  RawConn monitor(server_->port());
  ASSERT_TRUE(monitor.Negotiate());
  std::atomic<bool> done{false};
  std::atomic<int> answers{0}, failed{0};
  std::thread watcher([&] {
    Bytes m;
    while (!done) {
      if (!monitor.Msg(verify) || !monitor.Read(&m)) return void(++failed);
      ++answers;
    }
  });
  std::vector<std::thread> alternating;
  for (int i = 0; i < kClients; ++i)
    alternating.emplace_back([&, i] {
      Bytes m;
      for (int n = 0; n < kLoops; ++n)
        for (const Bytes* f : {&frames[size_t(i)].lock, &frames[size_t(i)].release, &frames[size_t(i)].verify})
          if (!conns[size_t(i)]->Msg(*f) || !conns[size_t(i)]->Read(&m)) return void(++failed);
    });
  for (std::thread& t : alternating) t.join();
  const int during = answers.load();
  done = true;
  watcher.join();
  RecordProperty("answers_of_the_costly_connection", during);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(during, kLoops) << "answers of the connection of costly requests while the others verified "
                            << kClients * kLoops << " times";
  EXPECT_EQ(Probe("FAIRPROBE"), "");
}

// The order of the requests put aside, told by what a listing finds: 40
// clients each send a lock of K<i>, a verification (put aside: they asked
// for something short since their last, the first kind) and a lock of
// L<i> behind it; a connection whose last request was a listing (the
// second kind) sends a listing of the L<i> table, all while the server is
// stopped. The round runs the first verification and then the listing,
// whatever the time, so the listing finds no L<i> yet (each is read only
// once its verification has run, in a later round); where the first kind
// went first while any waited, the listing came after all 40 and found
// them nearly all. Twice, each on both wait roads.
TEST_F(LkTabSrv, AConnectionWhoseRequestsAreAllCostlyRunsInTheFirstRound) {
  constexpr int kClients = 40;
  for (const char* road : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*road != 0 ? "epoll" : "ring");
    ASSERT_NO_FATAL_FAILURE(Start(road, {}, {"TR=1"}));
    ASSERT_NO_FATAL_FAILURE(FillTable(u"FIRSTFILL", 2000));
    std::vector<std::unique_ptr<RawConn>> conns = Negotiated(server_->port(), kClients);
    ASSERT_EQ(conns.size(), size_t(kClients));
    RawConn lister(server_->port());
    ASSERT_TRUE(lister.Negotiate());
    Bytes m;
    for (int rep = 0; rep < 2; ++rep) {
      SCOPED_TRACE("time " + std::to_string(rep + 1));
      // The lister's last request is a listing (of a table it finds empty).
      Bytes q = QueryForm(u"FIRSTL", u"*");
      ASSERT_EQ(lister.Do(q), 0);
      ASSERT_EQ(GetHost32(q, QF_ROWS_ACT), 0u);
      std::vector<Bytes> batches;
      for (int i = 0; i < kClients; ++i) {
        const std::u16string owner = U16("OWNER-FIRST" + std::to_string(i));
        Bytes batch;
        for (const Bytes& f : {LockFrag(1, owner, {{u'E', u"FIRSTK", U16("K" + std::to_string(i))}}),
                               RequestFrag(2, LockForm(u'V', owner, {})),
                               LockFrag(3, owner, {{u'E', u"FIRSTL", U16("L" + std::to_string(i))}})}) {
          enctest::AppendBe32(batch, uint32_t(f.size()));
          batch.insert(batch.end(), f.begin(), f.end());
        }
        batches.push_back(batch);
      }
      const Bytes listing = ListingFrag(9, u"FIRSTL");
      ASSERT_TRUE(StopAndWait(server_->pid()));
      for (int i = 0; i < kClients; ++i) ASSERT_TRUE(conns[size_t(i)]->Raw(batches[size_t(i)]));
      ASSERT_TRUE(lister.Msg(listing));
      ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
      ASSERT_TRUE(lister.Read(&m, 300000)) << TraceLines("closed");
      // The answer read as the client reader reads it: the rows it found.
      ASSERT_GT(m.size(), 28u);
      Bytes form = QueryForm(u"FIRSTL", u"*"), dst(2097152, 0);
      std::copy(form.begin(), form.end(), dst.begin());
      int32_t dl = 0;
      ASSERT_EQ(EnqConvStreamToIntCli(m.data() + 28, int32_t(m.size() - 28), dst.data(), &dl, int32_t(dst.size())), 0);
      const uint32_t found = GetHost32(dst, QF_ROWS_ACT) + GetHost32(dst, QF_ROWS_OUT);
      for (auto& c : conns)
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(c->Read(&m, 300000));
      EXPECT_LE(found, 2u) << "locks of L the listing found: it ran after their verifications";
      for (int i = 0; i < kClients; ++i)
        ASSERT_EQ(Lock(*conns[size_t(i)], u'3', U16("OWNER-FIRST" + std::to_string(i)), {}).rc, 0);
    }
    EXPECT_EQ(Probe("FIRSTPROBE"), "");
    server_->Stop();
  }
}

// Dumps wait in a queue of their own, told by what a listing finds: 40
// clients whose last request was a dump each send a dump and a lock of
// L<i> behind it, and a connection whose last request was a listing sends
// a listing of the L<i> table last, all while the server is stopped. The
// round runs the listing beside the first dump, so it finds no L<i> yet
// (each is read only once its dump has run, in a later round); where dumps
// waited in the queue of the costly requests of other kinds, the listing
// came after all 40, one or two a round, and found nearly all. On both wait
// roads.
TEST_F(LkTabSrv, AListingBesideAFloodOfDumpsRunsInTheFirstRound) {
  constexpr int kDumpers = 40;
  for (const char* road : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*road != 0 ? "epoll" : "ring");
    ASSERT_NO_FATAL_FAILURE(Start(road, {}, {"TR=1"}));
    ASSERT_NO_FATAL_FAILURE(FillTable(u"QDUMPFILL", 200));
    std::vector<std::unique_ptr<RawConn>> dumpers = Negotiated(server_->port(), kDumpers);
    ASSERT_EQ(dumpers.size(), size_t(kDumpers));
    Bytes m;
    std::vector<Bytes> batches;
    for (int i = 0; i < kDumpers; ++i) {
      const std::u16string owner = U16("OWNER-QDUMP" + std::to_string(i));
      const Bytes dump = RequestFrag(1, LockForm(u'D', owner, {}));
      ASSERT_TRUE(dumpers[size_t(i)]->Msg(dump) && dumpers[size_t(i)]->Read(&m, 300000));
      Bytes batch;
      for (const Bytes& f : {dump, LockFrag(2, owner, {{u'E', u"QDUMPL", U16("L" + std::to_string(i))}})}) {
        enctest::AppendBe32(batch, uint32_t(f.size()));
        batch.insert(batch.end(), f.begin(), f.end());
      }
      batches.push_back(batch);
    }
    // Made last and sending last: where a round serves its connections in
    // the order of their handles, or of their messages, it comes last.
    RawConn lister(server_->port());
    ASSERT_TRUE(lister.Negotiate());
    Bytes q = QueryForm(u"QDUMPL", u"*");
    ASSERT_EQ(lister.Do(q), 0);
    ASSERT_EQ(GetHost32(q, QF_ROWS_ACT), 0u);
    ASSERT_TRUE(StopAndWait(server_->pid()));
    for (int i = 0; i < kDumpers; ++i) ASSERT_TRUE(dumpers[size_t(i)]->Raw(batches[size_t(i)]));
    ASSERT_TRUE(lister.Msg(ListingFrag(9, u"QDUMPL")));
    ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
    ASSERT_TRUE(lister.Read(&m, 300000)) << TraceLines("closed");
    ASSERT_GT(m.size(), 28u);
    Bytes form = QueryForm(u"QDUMPL", u"*"), dst(2097152, 0);
    std::copy(form.begin(), form.end(), dst.begin());
    int32_t dl = 0;
    ASSERT_EQ(EnqConvStreamToIntCli(m.data() + 28, int32_t(m.size() - 28), dst.data(), &dl, int32_t(dst.size())), 0);
    const uint32_t found = GetHost32(dst, QF_ROWS_ACT) + GetHost32(dst, QF_ROWS_OUT);
    for (auto& d : dumpers)
      for (int k = 0; k < 2; ++k) ASSERT_TRUE(d->Read(&m, 300000));
    RecordProperty(*road != 0 ? "found_epoll" : "found_ring", int(found));
    EXPECT_LE(found, 2u) << "locks of L the listing found: it ran after their dumps";
    EXPECT_EQ(Probe("QDUMPPROBE"), "");
    server_->Stop();
  }
}

// 100 clients flood the server with dumps ('D', each sent once the last is
// answered) of a table of 2,000 entries, beside a probe: a round runs one
// dump at most, after its short requests, so an answer of the probe waits
// for a few dumps at most, never for the many that wait. What the server
// did ahead of the probe is told by its processor time while an answer was
// awaited: under ten dumps' (a dump's is the mean over the flood, the
// server's processor time over the dumps answered), or under a second where
// ten take less, as a dump's cost differs by build and host. The wait
// itself, less the time the host kept the server or the probe from a
// processor, is bounded at 10 s only, a wait that would not end: each dump
// appends the table to its files, and a host whose disk is busy holds those
// writes back for most of a second now and then (beside a writer of large
// files here), time that no count of the kernel's tells apart from the
// server's own. Each dumper is answered. Where a round ran two dumps and
// more, the probe's answers waited 2 to 6.7 s; where a round runs every
// dump that waits, the server's processor ran 2.5 to 3.2 s (160 to 210
// dumps) while one was awaited; on a quiet host the most is four or five
// dumps.
TEST_F(LkTabSrv, AProbeBesideAFloodOfDumpsWaitsForAFewOfThem) {
  constexpr int kDumpers = 100;
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(kDumpers + 1024));
  ASSERT_NO_FATAL_FAILURE(Start("", {}, {"TR=1"}));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"DUMPFILL", 2000));
  std::vector<std::unique_ptr<RawConn>> dumpers = Negotiated(server_->port(), kDumpers);
  ASSERT_EQ(dumpers.size(), size_t(kDumpers));
  Prober probe(server_->port(), server_->pid());
  std::string bad = probe.Round(u"DUMPPROBE");
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::atomic<int>> answered(kDumpers);  // counted by the flood, read here
  const Bytes dump = RequestFrag(1, LockForm(u'D', u"OWNER-DUMP", {}));
  const int64_t ran0 = RunNs(server_->pid());
  std::thread flood([&] {
    std::vector<pollfd> fds;
    for (auto& d : dumpers) {
      if (!d->Msg(dump)) ++failed;
      fds.push_back({d->fd(), POLLIN, 0});
    }
    Bytes m;
    while (!stop && failed == 0) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) {
          if (!dumpers[i]->Read(&m) || !dumpers[i]->Msg(dump)) ++failed;
          ++answered[i];
        }
    }
  });
  // Until each dumper has been answered twice (its first dump and one that
  // waited behind the others), however long a busy host takes.
  auto all = [&] { return std::all_of(answered.begin(), answered.end(), [](int n) { return n >= 2; }); };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
       bad.empty() && failed == 0 && !all() && std::chrono::steady_clock::now() < end;)
    bad = probe.Round(u"DUMPPROBE");
  stop = true;
  flood.join();
  const int64_t ran1 = RunNs(server_->pid());
  int dumps = 0;
  for (const std::atomic<int>& n : answered) dumps += n;
  EXPECT_EQ(bad, "");
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(all()) << "dumpers answered: " << *std::min_element(answered.begin(), answered.end()) << " at least";
  // One dump's processor time, 0 where the kernel does not say.
  const std::chrono::nanoseconds oneDump(ran0 >= 0 && ran1 > ran0 && dumps > 0 ? (ran1 - ran0) / dumps : 0);
  auto ms = [](std::chrono::nanoseconds d) { return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  RecordProperty("probe_longest_ms", ms(probe.longest()));
  RecordProperty("probe_longest_server_ms", ms(probe.longestServerRun()));
  RecordProperty("one_dump_ms", ms(oneDump));
  const std::string seen = std::to_string(probe.rounds()) + " rounds, " + std::to_string(dumps) + " dumps of " +
                           std::to_string(ms(oneDump)) + " ms of the server's processor each";
  EXPECT_LT(probe.longestServerRun(), std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), 10 * oneDump))
      << "the server's processor time while an answer of the probe was awaited; " << seen;
  EXPECT_LT(probe.longest(), std::chrono::seconds(10)) << seen;
}

// Both sides of the send time's take (4 KB within the send time, 2 s here),
// a pipelined backlog of answers waiting on the server for each client:
//   - a client that reads steadily at 12 KB a second (a receive buffer of
//     8 KB) keeps its connection over six send times: its TCP acknowledges
//     what it reads as its window reopens, a few KB at a time (where 64 KB
//     were asked, it was closed within the first send times);
//   - a client that reads 1 KB a second (the smallest receive buffer) is
//     closed: its TCP acknowledges each KB it reads, 2 KB a send time,
//     less than a take (where any byte acknowledged was a take, it stayed);
//   - clients that send keep-alives and never read their answers (receive
//     buffers of 128 KB, whose kernel still takes a few hundred bytes now
//     and then as it compacts the many small answers it holds) are each
//     closed within four send times (8 s) of their first keep-alive: about
//     two on a quiet host, a busy one stretches the server's rounds.
TEST_F(LkTabSrv, ASteadySlowReaderIsKeptWhereNeverReadersAreClosed) {
  constexpr int kNever = 8, kNeverBuf = 131072;
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_size = 1048576\nenque/encni/send_timeout = 2000\n", {}, {"TR=1"}));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"PACETAB", 1500));
  RawConn reader(server_->port(), 8192);
  ASSERT_TRUE(reader.Negotiate());
  std::vector<std::unique_ptr<RawConn>> never;
  for (int i = 0; i < kNever; ++i) {
    never.push_back(std::make_unique<RawConn>(server_->port(), kNeverBuf));
    ASSERT_TRUE(never.back()->Negotiate());
  }
  RawConn trickle(server_->port(), 1);  // the kernel's least
  ASSERT_TRUE(trickle.Negotiate());
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(reader.Msg(ListingFrag(i, u"PACETAB")));
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(trickle.Msg(ListingFrag(i, u"PACETAB")));
  size_t trickled = 0;
  bool trickleGone = false;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::vector<Clock::duration> closedAfter(kNever, Clock::duration{});
  std::thread pings([&] {
    const Bytes block = PingBlock();
    for (int open = kNever; open > 0 && !stop;) {
      bool moved = false;
      for (int i = 0; i < kNever; ++i) {
        if (closedAfter[size_t(i)] != Clock::duration{}) continue;
        const ssize_t k = never[size_t(i)]->SendRepeating(block);
        if (k < 0) {
          closedAfter[size_t(i)] = Clock::now() - start;
          --open;
        }
        moved |= k > 0;
      }
      if (!moved) usleep(2000);
    }
  });
  constexpr double kPerSecond = 12 * 1024;
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  bool readerGone = false;
  while (Clock::now() - start < std::chrono::seconds(12) && !readerGone) {
    usleep(100000);
    // What the pace allows by now, so that a late wake-up on a busy host
    // reads more, not less, on the whole.
    const double due = kPerSecond * std::chrono::duration<double>(Clock::now() - start).count();
    while (!readerGone && double(got) < due) {
      const ssize_t k = recv(reader.fd(), buf.data(), std::min(buf.size(), size_t(due - double(got)) + 1), MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) readerGone = true;
      if (k <= 0) break;
      got += size_t(k);
    }
    const double trickleDue = 1024 * std::chrono::duration<double>(Clock::now() - start).count();
    while (!trickleGone && !readerGone && double(trickled) < trickleDue) {
      const ssize_t k = recv(trickle.fd(), buf.data(), std::min(buf.size(), size_t(trickleDue - double(trickled)) + 1), MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) trickleGone = true;
      if (k <= 0) break;
      trickled += size_t(k);
    }
  }
  stop = true;
  pings.join();
  EXPECT_FALSE(readerGone) << "the reader was closed after " << got << " bytes\n" << TraceLines("closed");
  EXPECT_FALSE(reader.PeerGone(0));
  EXPECT_GT(got, size_t(100 * 1024));
  EXPECT_TRUE(trickleGone) << "the reader of 1 KB a second is open after " << trickled << " bytes";
  Clock::duration last{};
  for (int i = 0; i < kNever; ++i) {
    EXPECT_NE(closedAfter[size_t(i)], Clock::duration{}) << "never-reader " << i << " is open";
    last = std::max(last, closedAfter[size_t(i)]);
  }
  RecordProperty("never_readers_closed_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(last).count()));
  EXPECT_LT(last, std::chrono::seconds(8)) << "the last never-reader's close";
  EXPECT_EQ(Probe("PACEPROBE"), "");
}

// A connection that pipelines a verification and the first half of a lock
// request, its verification put aside behind 60 listings of 7,000 entries
// (one a round): the rest of its lock request waits in its socket while
// the server reads none of it, longer than the request time (100 ms), and
// the connection is not closed as "not whole"; the rest sent, the lock is
// served. The answers are waited for as long as the server's work behind
// them takes (a busy host stretches it well beyond 10 s); a close ends the
// wait at once.
TEST_F(LkTabSrv, ARequestBehindOneWaitingAsideIsNotClosedAsNotWhole) {
  constexpr int kPatientMs = 300000;
  constexpr int kListers = 60;
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/request_timeout = 100\n", {}, {"TR=1"}));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"WAITFILL", 7000));
  std::vector<std::unique_ptr<RawConn>> listers = Negotiated(server_->port(), kListers);
  ASSERT_EQ(listers.size(), size_t(kListers));
  RawConn a(server_->port());
  ASSERT_TRUE(a.Negotiate());
  const Bytes listing = ListingFrag(1, u"WAITFILL");
  const std::vector<Gra> k = {{u'E', u"WAITTAB", u"K"}};
  const Bytes lock = LockForm(u'1', u"OWNER-PIPE", k);
  Bytes both, rest;
  for (const Bytes& m : {RequestFrag(1, LockForm(u'V', u"OWNER-PIPE", {})), RequestFrag(2, lock)}) {
    enctest::AppendBe32(both, uint32_t(m.size()));
    both.insert(both.end(), m.begin(), m.end());
  }
  rest.assign(both.end() - 40, both.end());
  both.resize(both.size() - 40);
  ASSERT_TRUE(StopAndWait(server_->pid()));
  for (auto& l : listers) ASSERT_TRUE(l->Msg(listing));
  ASSERT_TRUE(a.Raw(both));
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  Bytes m;
  ASSERT_TRUE(a.Read(&m, kPatientMs)) << TraceLines("closed");
  ASSERT_GE(m.size(), 20u);
  EXPECT_EQ(OrvGetBe32(&m[4]), 1u) << "the verification's answer first";
  ASSERT_TRUE(a.Raw(rest));
  ASSERT_TRUE(a.Read(&m, kPatientMs)) << TraceLines("closed");
  EXPECT_EQ(LockAnswerRc(m, lock), 0);
  for (auto& l : listers) ASSERT_TRUE(l->Read(&m, kPatientMs));
  EXPECT_EQ(TraceLines("is not whole"), "");
}

// 500 connections each send a verification of 170 granules (a form of
// 63 KB the record cannot hold), all while the server is stopped: each is
// refused with 4 as before, and what the server keeps for them while they
// wait is no more than the README's 16 KB a connection (where each kept its
// 63 KB until it ran). One of 40 granules, the most a record holds, is
// served as before.
TEST_F(LkTabSrv, ARequestPutAsideKeepsNoMoreThanSixteenKilobytes) {
  constexpr int kConns = 500, kGranules = 170;
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(kConns + 1024));
  ASSERT_NO_FATAL_FAILURE(Start("", {}, {"TR=1"}));
  std::vector<Gra> forty;
  for (int g = 0; g < ENQ_MAX_GRANULES; ++g) forty.push_back({u'E', u"GRATAB", U16("ARG" + std::to_string(g))});
  Bytes form = LockForm(u'V', u"OWNER-GRA", forty);
  // Its stream with a granule array of kGranules members (the form's
  // granules again and again) in place of its own.
  Bytes strm(262144);
  int32_t sl = 0;
  ASSERT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), strm.data(), &sl, int32_t(strm.size())), 0);
  // The request object's last word holds the offset of its granule array.
  const size_t graAt = ENQ_STRM_HDR_LN + ENQ_OBJ_REQUEST_LN - 4;
  const uint8_t* own = &strm[OrvGetBe32(&strm[graAt]) + ENQ_EL_HDR_LN];
  std::vector<uint32_t> members;
  for (int g = 0; g < kGranules; ++g) members.push_back(OrvGetBe32(own + 4 * (g % ENQ_MAX_GRANULES)));
  sl = (sl + 3) & ~3;
  int32_t el = 0;
  ASSERT_EQ(EnqStrmPutArray(&strm[size_t(sl)], int32_t(strm.size()) - sl, members.data(), kGranules, &el), 0);
  OrvPutBe32(&strm[graAt], uint32_t(sl));
  sl += el;
  OrvPutBe32(&strm[offsetof(EnqStreamHeader, Size)], uint32_t(sl));
  Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  data.insert(data.end(), strm.begin(), strm.begin() + sl);
  const Bytes bigFrag = Frag(1, uint32_t(data.size() + 20), 1, 0, 0, 0, data), fortyFrag = RequestFrag(1, form);
  const Bytes& big = form;
  // The code the client's reader returns for an answer: an error answer's.
  auto readerRc = [](const Bytes& m, const Bytes& f) {
    if (m.size() < 28) return -1;
    Bytes dst(131072);
    std::copy(f.begin(), f.end(), dst.begin());
    int32_t dl = 0;
    return EnqConvStreamToIntCli(m.data() + 28, int32_t(m.size() - 28), dst.data(), &dl, int32_t(dst.size()));
  };
  {
    RawConn first(server_->port());
    Bytes m;
    ASSERT_TRUE(first.Negotiate() && first.Msg(bigFrag) && first.Read(&m));
    ASSERT_EQ(readerRc(m, big), ENQ_INVALID_REQUEST) << "a verification of 170 granules";
    ASSERT_TRUE(first.Msg(fortyFrag) && first.Read(&m));
    EXPECT_EQ(LockAnswerRc(m, form), 0) << "a verification of 40 granules";
  }
  std::vector<std::unique_ptr<RawConn>> conns = Negotiated(server_->port(), kConns);
  ASSERT_EQ(conns.size(), size_t(kConns));
  const long before = PeakRssKb(server_->pid());
  ASSERT_TRUE(StopAndWait(server_->pid()));
  for (auto& c : conns) ASSERT_TRUE(c->Msg(bigFrag));
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  int refused = 0;
  for (auto& c : conns) {
    Bytes m;
    ASSERT_TRUE(c->Read(&m));
    refused += readerRc(m, big) == ENQ_INVALID_REQUEST;
  }
  const long after = PeakRssKb(server_->pid());
  RecordProperty("peak_kb_before", int(before));
  RecordProperty("peak_kb_after", int(after));
  EXPECT_EQ(refused, kConns) << "each refused with 4";
  EXPECT_EQ(Probe("GRAPROBE"), "");
#if !defined(__SANITIZE_ADDRESS__)
  ASSERT_GT(before, 0);
  EXPECT_LE((after - before) / kConns, 16) << "KB a connection at the peak: " << before << " KB before, " << after;
#endif
}

// Polls `done` every 50 ms for at most `seconds`: whether it came true.
template <class Done>
bool WaitFor(Done done, int seconds) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);; usleep(50000)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

// 4,000 listings of one package each, from 20 connections in turn, left
// unfetched: each map of the snapshot store then holds a package of every
// connection. 19 of them close at once, and a probe beside them is answered
// with less than 1 s of the server's processor time an answer: the pages go
// back a few system calls a round, not in the round of the closes (where a
// madvise of each package once kept the probe waiting 10 s on a busy host).
// The server then holds no more than the last one's packages and the 16 MB
// the store keeps beside the memory it had before (waited for, however long
// a busy host takes), and the last one's listings are fetched whole: a
// give-back that took a page a freed slot shares with a live package would
// tear their rows. Once the last has closed too, the 16 MB alone (where it
// kept the whole peak, some 200 MB, while any package of a map lived).
TEST_F(LkTabSrv, FreedListingsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory means nothing under AddressSanitizer; the plain build runs it";
#endif
  constexpr int kConns = 20, kEach = 200, kRows = 170;
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_timeout = 3600\n", {}, {"TR=1"}));
  // Rows for the first answer and part of one package.
  ASSERT_NO_FATAL_FAILURE(FillTable(u"GIVETAB", kRows));
  const Bytes listing = ListingFrag(1, u"GIVETAB"), start = QueryForm(u"GIVETAB", u"*");
  std::vector<std::unique_ptr<RawConn>> conns = Negotiated(server_->port(), kConns);
  ASSERT_EQ(conns.size(), size_t(kConns));
  {
    Bytes first = start;
    ASSERT_EQ(conns[0]->Do(first), 0);
    ASSERT_GT(GetHost32(first, QF_ROWS_OUT), 0u) << "the listing must leave a package unfetched";
  }
  const long before = RssKb(server_->pid());
  // The last connection's listings: each first answer (its handles) and the
  // arguments it brought.
  std::vector<Bytes> kept;
  std::vector<std::multiset<std::u16string>> args(kEach);
  for (int n = 0; n < kEach; ++n) {
    Bytes q = start;
    ASSERT_EQ(conns[0]->Do(q), 0) << n;
    for (const std::u16string& a : RowArgs(q)) args[size_t(n)].insert(a);
    kept.push_back(q);
    for (size_t c = 1; c < conns.size(); ++c) ASSERT_TRUE(conns[c]->Msg(listing));
    Bytes m;
    for (size_t c = 1; c < conns.size(); ++c) {
      ASSERT_TRUE(conns[c]->Read(&m));
      ASSERT_TRUE(m.size() > 28 + 24 && m[28 + 24] == ENQ_TAG_QUERY_RSP) << n << "\n" << TraceLines("***");
    }
  }
  const long peak = RssKb(server_->pid());
  EXPECT_GT(peak - before, 150 * 1024) << "KB the listings took";
  Prober probe(server_->port(), server_->pid());
  conns.resize(1);
  const long keptBound = (kEach + 1) * 52 + 16 * 1024 + 8 * 1024;
  std::string bad;
  const bool given = WaitFor([&] {
    if (bad.empty()) bad = probe.Round(u"GIVEPROBE");
    return RssKb(server_->pid()) - before < keptBound;
  }, 120);
  EXPECT_EQ(bad, "");
  EXPECT_LT(probe.longestServerRun(), std::chrono::seconds(1))
      << "the server's processor time while an answer of the probe was awaited; " << probe.rounds() << " rounds";
  const long kept19 = RssKb(server_->pid());
  EXPECT_TRUE(given) << "KB held with one connection's listings left: " << before << " before, " << peak
                     << " at the peak, " << kept19 << " now";
  // The last connection's listings, whole.
  for (int n = 0; n < kEach; ++n) {
    Bytes q = start;
    PutHost32(q, QF_OP, ENQ_QRY_OP_NEXT);
    for (int i = 0; i < 4; ++i) PutHost32(q, QF_SRVHD1 + 4 * i, GetHost32(kept[size_t(n)], QF_SRVHD1 + 4 * i));
    ASSERT_EQ(conns[0]->Do(q), 0) << n;
    ASSERT_EQ(q[QF_RESULT + 1], 0) << n;
    for (const std::u16string& a : RowArgs(q)) args[size_t(n)].insert(a);
    EXPECT_EQ(GetHost32(q, QF_ROWS_OUT), 0u) << n;
    std::set<std::u16string> want;
    for (int r = 0; r < kRows; ++r) want.insert(U16("ARG" + std::to_string(r)));
    ASSERT_TRUE(args[size_t(n)].size() == size_t(kRows) &&
                std::set<std::u16string>(args[size_t(n)].begin(), args[size_t(n)].end()) == want)
        << "listing " << n << ": " << args[size_t(n)].size() << " rows, not the table's";
  }
  conns.clear();
  const bool idle = WaitFor([&] { return RssKb(server_->pid()) - before < 16 * 1024 + 8 * 1024; }, 120);
  EXPECT_EQ(Probe("GIVEPROBE"), "");
  const long idleKb = RssKb(server_->pid());
  RecordProperty("kb_before_peak_kept_idle", std::to_string(before) + " " + std::to_string(peak) + " " +
                                                 std::to_string(kept19) + " " + std::to_string(idleKb));
  RecordProperty("probe_longest_server_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(probe.longestServerRun()).count()));
  EXPECT_TRUE(idle) << "KB held idle: " << before << " before, " << peak << " at the peak, " << idleKb << " now";
}

// The long runs of the server (ctest label "stress"; LK_STRESS_SHORT
// shortens them).
class StressLkTabSrv : public LkTabSrv {};

// Clients that negotiate, shrink their receive buffer and pipeline listings
// of about 400 KB each (or lock requests) without reading, one after the other, while
// a probe locks, collides and releases over two other connections for 30 s
// (6 s with LK_STRESS_SHORT): no answer of the probe waits 2 s, and each
// such client is closed, by whichever limit it passes first: its queued
// answers pass the bound, or it takes none of them for the send time (on a
// busy host the short answers of lock requests can take longer to pass
// 4 MB than the send time).
TEST_F(StressLkTabSrv, ClientsThatNeverReadHoldNoOtherClientUp) {
  const int seconds = lktest::Env("LK_STRESS_SHORT").empty() ? 30 : 6;
  for (const char* road : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*road != 0 ? "epoll_wait and a send each" : "the system's default wait");
    ASSERT_NO_FATAL_FAILURE(Start(std::string("enque/snapshot_pck_size = 1048576\n") + road));
    ASSERT_NO_FATAL_FAILURE(FillTable(u"HOGTAB", 1500));
    // The frames are made here: the client's conversion uses process globals.
    std::vector<Bytes> listings, locks;
    for (uint32_t i = 1; i <= 500; ++i) listings.push_back(ListingFrag(i, u"HOGTAB"));
    for (uint32_t i = 1; i <= 2000; ++i) locks.push_back(LockFrag(i, u"OWNER-HOG", {{u'E', u"HOGTAB", u"K"}}));
    std::atomic<bool> stop{false};
    std::atomic<int> hogs{0}, closed{0}, unnegotiated{0};
    // Each hog sends until the server has closed its connection (its sends
    // then fail), every other one lock requests, whose short answers the
    // kernel (and a ring) take first. A hog that a busy host kept from its
    // negotiation past the negotiation time is closed unnegotiated; the
    // next one comes.
    std::thread hog([&] {
      for (int n = 0; !stop; ++n) {
        const std::vector<Bytes>& frames = n % 2 == 0 ? listings : locks;
        RawConn h(server_->port(), 4096);
        if (!h.Negotiate()) {
          ++unnegotiated;
          continue;
        }
        ++hogs;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool gone = false;
        for (size_t i = 0; !gone && std::chrono::steady_clock::now() < end; i = (i + 1) % frames.size())
          gone = !h.Msg(frames[i]);
        if (gone) ++closed;
      }
    });
    Prober probe(server_->port(), server_->pid());
    std::string bad;
    // The run's time, and on a busy host until two hogs have come.
    const auto begun = std::chrono::steady_clock::now();
    for (auto end = begun + std::chrono::seconds(seconds);
         (std::chrono::steady_clock::now() < end || hogs < 2) && bad.empty() &&
         std::chrono::steady_clock::now() - begun < std::chrono::seconds(300);)
      bad = probe.Round(u"PROBETAB");
    stop = true;
    hog.join();
    RecordProperty(*road != 0 ? "epoll_longest_ms" : "default_longest_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(probe.longest()).count()));
    EXPECT_EQ(bad, "");
    EXPECT_LT(probe.longest(), std::chrono::seconds(2)) << probe.rounds() << " rounds";
    EXPECT_GE(hogs.load(), 2) << unnegotiated.load() << " hogs closed unnegotiated";
    EXPECT_EQ(closed.load(), hogs.load());
    // Every hog was closed by a limit: the server's (its queue, its send
    // time, the total) or, first on a busy host, the ring's for a send the
    // socket did not take. A connection may meet more than one of them.
    std::string closes = TraceLines("bytes queued, more than 4194304") + TraceLines("took nothing of its answers") +
                         TraceLines("the most of all connections") + TraceLines("of a deferred send; connection shut down");
    EXPECT_GE(std::count(closes.begin(), closes.end(), '\n'), hogs.load()) << TraceLines("closed") << TraceLines("SiRing");
    EXPECT_EQ(server_->Stop(), 0);
  }
}

// Under a file-size limit that the table's dump passes, remote dumps fail
// like a full disk: the server answers each and keeps serving, never ended
// by the signal of the limit.
TEST_F(LkTabSrv, AFileSizeLimitNeverEndsTheServer) {
  server_ = std::make_unique<ServerProc>();
  server_->fsize = 64 * 1024;
  ASSERT_TRUE(server_->Start(dir_, sysnr_, kProfile)) << ServerTrace();
  EnsaConn c(server_->Service());
  for (int i = 0; i < 3; i++) EXPECT_LT(Lock(c, u'D', u"DUMPER", {}).rc, 1000) << "dump " << i;
  EXPECT_EQ(Lock(c, u'1', u"OWNER", {{u'E', u"TAB", u"KEY"}}).rc, 0);
  EXPECT_EQ(server_->Stop(), 0);
}

// A probe of the send time's rule, skipped by the suite (it runs where
// LK_PACE_READERS is set): readers that each pipeline listings and read
// `bytes` every `ms` ms, kept or closed, with the figures printed; it
// bounds nothing. LK_PACE_READERS "<bytes>/<ms>x<count>,..." (1229/100x3:
// three readers of 12 KB a second); LK_PACE_RCVBUF their SO_RCVBUF (0:
// the kernel sizes it); LK_PACE_SEND_MS the send time (0: the default);
// LK_PACE_SECONDS how long they read (40); LK_PACE_ENTRIES the table's
// entries (1500) and LK_PACE_LISTINGS the listings each pipelines (4). A
// 1,500-byte MTU: run it in a network namespace of its own whose loopback
// has that MTU (unshare -n; ip link set lo up mtu 1500).
TEST_F(LkTabSrv, SlowReadersPaceProbe) {
  if (getenv("LK_PACE_READERS") == nullptr) GTEST_SKIP() << "a probe: runs where LK_PACE_READERS is set";
  auto num = [](const char* name, long dflt) {
    const char* v = getenv(name);
    return v != nullptr && *v != 0 ? strtol(v, nullptr, 10) : dflt;
  };
  struct Reader {
    size_t bytes = 0;
    int ms = 0;
    std::unique_ptr<RawConn> conn;
    size_t got = 0;
    double closedAt = -1;
    std::chrono::steady_clock::time_point next;
  };
  std::vector<Reader> readers;
  const std::string specs = getenv("LK_PACE_READERS");
  const int rcvbuf = int(num("LK_PACE_RCVBUF", 0)), sendMs = int(num("LK_PACE_SEND_MS", 0));
  const int seconds = int(num("LK_PACE_SECONDS", 40)), entries = int(num("LK_PACE_ENTRIES", 1500));
  const int listings = int(num("LK_PACE_LISTINGS", 4));
  std::string profile = "enque/snapshot_pck_size = 1048576\n";
  if (sendMs > 0) profile += "enque/encni/send_timeout = " + std::to_string(sendMs) + "\n";
  ASSERT_NO_FATAL_FAILURE(RaiseFileLimit(4096));
  ASSERT_NO_FATAL_FAILURE(Start(profile, {}, {"TR=1"}));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"PACETAB", entries));
  for (size_t at = 0; at < specs.size();) {
    size_t end = specs.find(',', at);
    if (end == std::string::npos) end = specs.size();
    const std::string one = specs.substr(at, end - at);
    at = end + 1;
    size_t bytes = 0;
    int ms = 0, count = 1;
    ASSERT_GE(sscanf(one.c_str(), "%zu/%dx%d", &bytes, &ms, &count), 2) << one;
    for (int i = 0; i < count; ++i) {
      Reader r;
      r.bytes = bytes, r.ms = ms;
      r.conn = std::make_unique<RawConn>(server_->port(), rcvbuf);
      ASSERT_TRUE(r.conn->Negotiate());
      readers.push_back(std::move(r));
    }
  }
  for (auto& r : readers)
    for (int i = 1; i <= listings; ++i) ASSERT_TRUE(r.conn->Msg(ListingFrag(uint32_t(i), u"PACETAB")));
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (auto& r : readers) r.next = start + std::chrono::milliseconds(r.ms);
  std::vector<uint8_t> buf(1 << 20);
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    usleep(20000);
    const auto now = Clock::now();
    for (auto& r : readers) {
      if (r.closedAt >= 0) continue;
      if (r.conn->PeerGone(0)) {
        r.closedAt = std::chrono::duration<double>(now - start).count();
        continue;
      }
      if (now < r.next) continue;
      r.next += std::chrono::milliseconds(r.ms);
      for (size_t want = r.bytes; want > 0;) {
        const ssize_t k = recv(r.conn->fd(), buf.data(), std::min(want, buf.size()), MSG_DONTWAIT);
        if (k <= 0) break;
        r.got += size_t(k), want -= size_t(k);
      }
    }
  }
  std::map<std::string, std::vector<const Reader*>> bySpec;
  for (const auto& r : readers) bySpec[std::to_string(r.bytes) + " B every " + std::to_string(r.ms) + " ms"].push_back(&r);
  for (const auto& [spec, rs] : bySpec) {
    int closed = 0;
    double first = 1e9, last = 0;
    size_t got = 0;
    for (const Reader* r : rs) {
      got += r->got;
      if (r->closedAt < 0) continue;
      ++closed, first = std::min(first, r->closedAt), last = std::max(last, r->closedAt);
    }
    printf("pace %-26s rcvbuf %d send %d ms: %d of %zu closed", spec.c_str(), rcvbuf, sendMs, closed, rs.size());
    if (closed > 0) printf(" (after %.1f..%.1f s)", first, last);
    printf(", read %.1f KB a reader\n", double(got) / 1024 / double(rs.size()));
  }
  printf("%s", TraceLines("closed").substr(0, 3000).c_str());
}

}  // namespace
}  // namespace srvtest
