// The standalone enqueue server as a program: started on a free port with a
// system number of the test's own, driven by the system's own client pieces
// (the external form, the client stream conversion, the client handle
// manager over the EncCli layer, ENC connections over NI) and by plain
// sockets for the frames no client of ours would send, and stopped by
// SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

#include "enc/enc.h"
#include "enc/enc_fixture.h"
#include "enqdef/extform.h"
#include "enc/road_lock.h"
#include "enq/extform_fixture.h"
#include "enq/client.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "enqdef/request.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/helper.h"
#include "support/support.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::ParamList;
using exttest::Gra;

// ---- the server process ------------------------------------------------------------------

// In a forked child: runs the server program with `argv` (argv[0] its name);
// exit code 127 when it cannot be run.
[[noreturn]] void ExecServer(std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (std::string& a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  execv(LK_SERVER_EXE, v.data());
  _exit(127);
}

// The program started in its own folder with a profile of the test, its
// standard output read line by line.
class ServerProc {
 public:
  ~ServerProc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Starts it and waits for the line naming its port: false when none came.
  // Its standard error goes to <dir>/srv.err.
  bool Start(const std::string& dir, int sysnr, const std::string& profile,
             const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {}) {
    std::ofstream(dir + "/srv.pfl") << profile;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {"lktabsrv", "pf=" + dir + "/srv.pfl", "NR=" + std::to_string(sysnr), "TR=2"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err = dir + "/srv.err";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (e >= 0) dup2(e, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("NODNSZEVURUROZOZE", "1", 1);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      ExecServer(argv);
    }
    close(p[1]);
    out_ = p[0];
    std::string line = ReadLine(30000);
    unsigned port = 0;
    if (sscanf(line.c_str(), "lktabsrv: listening on port %u", &port) != 1) return false;
    port_ = uint16_t(port);
    return true;
  }
  // The next line of its standard output ("" at the end or after `ms`).
  std::string ReadLine(int ms) {
    std::string line;
    for (;;) {
      pollfd q{out_, POLLIN, 0};
      if (poll(&q, 1, ms) != 1) return line;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // Sends the signal and waits: the exit code, 128 + signal when killed.
  int Stop(int sig = SIGTERM) {
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::u16string Service() const {
    std::string s = std::to_string(port_);
    return std::u16string(s.begin(), s.end());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

// ---- requests in the client's forms ----------------------------------------------------

std::u16string Cut(const ORV_UTF16* s, size_t n) {
  std::u16string r(s, n);
  while (!r.empty() && (r.back() == u' ' || r.back() == 0)) r.pop_back();
  return r;
}
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A lock request of `owner` as the client head writes it: the request record
// filled, then its external form with its header.
Bytes LockForm(char16_t op, const std::u16string& owner, const std::vector<Gra>& gras) {
  exttest::FillRecord(op, gras);
  exttest::PutField(EnqGlobalReq.User, owner, ENQ_KEY_LN);
  exttest::PutField(EnqGlobalReq.UsVB, owner, ENQ_KEY_LN);
  Bytes f = exttest::WriteForm(65536);
  f.resize(OrvGetBe32(&f[34]));
  return f;
}

void PutHost32(Bytes& f, size_t at, uint32_t v) { memcpy(&f[at], &v, 4); }
uint32_t GetHost32(const Bytes& f, size_t at) {
  uint32_t v;
  memcpy(&v, &f[at], 4);
  return v;
}
void PutHostText(Bytes& f, size_t at, const std::u16string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = i < s.size() ? s[i] : u' ';
    memcpy(&f[at + 2 * i], &c, 2);
  }
}

// A query form (listing start) in host order, as the query client writes it.
Bytes QueryForm(const std::u16string& name, const std::u16string& arg) {
  Bytes f(ENQ_QRY_HDR_SIZE, 0);
  Bytes head = {0, 0, 0, 1, 0, 0, 0x3C, 0xB4};
  std::copy(head.begin(), head.end(), f.begin());
  char16_t z = u'Z';
  memcpy(&f[QF_MAGIC_MSG_C], &z, 2);
  memcpy(&f[QF_MAGIC_CLI_C], &z, 2);
  PutHost32(f, QF_MAGIC_MSG_I, uint32_t(ENQ_QRY_MAGIC_INT));
  PutHost32(f, QF_MAGIC_CLI_I, uint32_t(ENQ_QRY_MAGIC_INT));
  lktest::PutBe32At(f, QF_SIZE, ENQ_QRY_HDR_SIZE);
  f[QF_OPCODE + 1] = 'Q';
  f[QF_OPMODE + 1] = '1';
  PutHost32(f, QF_QVERSION, 1);
  PutHost32(f, QF_OP, ENQ_QRY_OP_START);
  PutHost32(f, QF_SUBOP, 1);
  PutHost32(f, QF_CLIENTID, uint32_t(time(nullptr)));
  PutHost32(f, QF_CLIENTID + 4, uint32_t(getpid()));
  PutHost32(f, QF_CLIENTID + 8, 1000);
  PutHostText(f, QF_WILDCARD, u"@", 1);
  PutHostText(f, QF_MYUSER, std::u16string(ENQ_KEY_LN, u'?'), ENQ_KEY_LN);
  PutHostText(f, QF_MYUSVB, std::u16string(ENQ_KEY_LN, u'?'), ENQ_KEY_LN);
  PutHostText(f, QF_MYCLI, u"???", ENQ_CLIENT_LN);
  PutHostText(f, QF_MYUNAME, std::u16string(ENQ_UNAME_LN, u'?'), ENQ_UNAME_LN);
  PutHostText(f, QF_MYTCODE, std::u16string(ENQ_TCODE_LN, u'?'), ENQ_TCODE_LN);
  PutHostText(f, QF_CLIENT, u"*", ENQ_CLIENT_LN);
  PutHostText(f, QF_UNAME, u"*", ENQ_UNAME_LN);
  PutHostText(f, QF_NAME, name, ENQ_NAME_LN);
  PutHostText(f, QF_ARG, arg, ENQ_ARG_LN);
  return f;
}

// The arguments of the rows of a query answer read by the client reader
// (rows from the header on, each {length, 12 descriptors, ...}).
std::vector<std::u16string> RowArgs(const Bytes& a) {
  std::vector<std::u16string> out;
  size_t at = ENQ_QRY_HDR_SIZE;
  for (uint32_t i = 0, n = GetHost32(a, QF_ROWS_ACT); i < n; ++i) {
    uint32_t len = GetHost32(a, at);
    for (int d = 0; d < 12; ++d) {
      uint32_t type = GetHost32(a, at + 4 + 12 * d), ofs = GetHost32(a, at + 8 + 12 * d),
               bytes = GetHost32(a, at + 12 + 12 * d);
      if (type != QR_T_ARG) continue;
      std::u16string s(bytes / 2, u' ');
      memcpy(s.data(), &a[at + ofs], bytes);
      out.push_back(Cut(s.data(), s.size()));
    }
    if (len == 0) break;
    at += len;
  }
  return out;
}

// ---- client connections ----------------------------------------------------------------

// The REMOTESA client's connection: the client handle manager over the EncCli
// layer with the client's communication buffer.
class EnsaConn {
 public:
  explicit EnsaConn(const std::u16string& service) {
    int rc = EnsaCliInit(10, 3);
    EXPECT_TRUE(rc == 0 || rc == ENSACLI_ALREADY_INIT);
    EXPECT_EQ(EncCliInit(), 0);
    EXPECT_EQ(EnsaCliRegisterCom(u"EncCli", EncCliCon, EncCliBuf, EncCliReq, EncCliFreeBuf, EncCliSetParameter,
                                 EncCliGetParameter, EncCliDisconnect),
              0);
    EXPECT_EQ(EnsaCliLayerGetHandle(u"EncCli", u"default connection", u"127.0.0.1", service.c_str(), &h_), 0);
    size_ = 2097152;
    EXPECT_EQ(EnsaCliGetBuffer(h_, &size_, &buf_), 0);
  }
  // Sends a form and reads the answer over it: the server's code from the
  // client header (103 ...), else the client reader's result.
  int Do(Bytes& form) {
    int32_t sl = 0;
    int rc = EnqConvStreamToExtCli(form.data(), int32_t(form.size()), buf_, &sl, size_);
    if (rc != 0) return rc;
    return Send(sl, &form);
  }
  // Sends the `len` bytes standing in the buffer; reads the answer into *form.
  int Send(int32_t len, Bytes* form) {
    int io = len;
    uint8_t* ans = nullptr;
    int rc = EnsaCliDoRequest(h_, buf_, &io, 1, 1, &ans);
    if (rc != 0) return rc;
    last_.assign(ans, ans + io);
    Bytes dst(2097152, 0);
    std::copy(form->begin(), form->end(), dst.begin());
    int32_t dl = 0;
    rc = EnqConvStreamToIntCli(ans, io, dst.data(), &dl, int32_t(dst.size()));
    if (rc == 0) dst.resize(size_t(dl)), *form = dst;
    return rc;
  }
  uint8_t* buffer() { return buf_; }
  const Bytes& lastAnswer() const { return last_; }

 private:
  int h_ = -1;
  int size_ = 0;
  uint8_t* buf_ = nullptr;
  Bytes last_;
};

// A lock request's result through a connection: the return code of the
// answer (read back by the client head's reader), the colliding owner.
struct LockResult {
  int rc;
  std::u16string collider;
};
// A lock request's result over a client connection or a raw one of its own.
template <class Conn>
LockResult Lock(Conn& c, char16_t op, const std::u16string& owner, const std::vector<Gra>& gras) {
  Bytes f = LockForm(op, owner, gras);
  int rc = c.Do(f);
  if (rc != 0) return {1000 + rc, u""};
  EXPECT_EQ(From_External(f.data(), int32_t(f.size())), 0);
  return {EnqGlobalReq.ReturnCode, Cut(EnqGlobalReq.CollUser, ENQ_KEY_LN)};
}

// A plain socket to the server: NI messages and raw bytes.
class RawConn {
 public:
  // rcvbuf > 0: the socket's receive buffer, set before it connects; v6:
  // to ::1 instead of 127.0.0.1.
  explicit RawConn(uint16_t port, int rcvbuf = 0, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(fd_); }
  bool ok() const { return ok_; }
  bool Raw(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Sends what the socket takes now: the bytes sent, or -1 once the server
  // has closed the connection.
  ssize_t SendSome(const uint8_t* p, size_t n) {
    ssize_t k = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return k;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  bool Msg(const Bytes& body) {
    Bytes m;
    enctest::AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return Raw(m);
  }
  // One NI message (false at the end or after 10 s).
  bool Read(Bytes* body) {
    uint8_t len[4];
    if (!ReadAll(len, 4)) return false;
    body->resize(OrvGetBe32(len));
    return body->empty() || ReadAll(body->data(), body->size());
  }
  // The parameter negotiation as the client's layer does it (receive and
  // send limits, version 3, Unicode).
  bool Negotiate(int32_t recvLen = 0x40000) { return NegotiateList(ParamList({{0, recvLen}, {1, 0x40000}, {5, 3}, {6, 1}})); }
  // A parameter request with the given list: true when the server answers
  // it with a parameter response.
  bool NegotiateList(const Bytes& list) {
    if (!Msg(Frag(0, uint32_t(list.size() + 20), 6, 1, 0, 0, list))) return false;
    Bytes rsp;
    return Read(&rsp) && rsp.size() >= 20 && rsp[16] == 6 && rsp[17] == 2;
  }
  // A form sent as one request (client header and object stream) and its
  // answer read back over it, as EnsaConn::Do does on a connection of its
  // own: the client reader's result, -1 when no whole answer came.
  int Do(Bytes& form) {
    Bytes s(65536);
    int32_t sl = 0;
    int rc = EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &sl, int32_t(s.size()));
    if (rc != 0) return rc;
    Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
    data.insert(data.end(), s.begin(), s.begin() + sl);
    uint32_t id = ++ids_;
    if (!Msg(Frag(id, uint32_t(data.size() + 20), 1, 0, 0, 0, data))) return -1;
    Bytes answer;
    for (bool more = true; more;) {
      Bytes m;
      if (!Read(&m) || m.size() < 20 || OrvGetBe32(&m[4]) != id) return -1;
      more = m[18] != 0;
      answer.insert(answer.end(), m.begin() + 20, m.end());
    }
    if (answer.size() < 8) return -1;
    Bytes dst(2097152, 0);
    std::copy(form.begin(), form.end(), dst.begin());
    int32_t dl = 0;
    rc = EnqConvStreamToIntCli(answer.data() + 8, int32_t(answer.size() - 8), dst.data(), &dl, int32_t(dst.size()));
    if (rc == 0) dst.resize(size_t(dl)), form = dst;
    return rc;
  }
  // Reads and drops what the server sends until it is quiet for `quietMs`
  // or closes (true) or `maxMs` pass.
  bool Drain(int quietMs, int maxMs) {
    uint8_t b[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd q{fd_, POLLIN, 0};
      if (poll(&q, 1, quietMs) != 1) return false;
      if (recv(fd_, b, sizeof b, 0) <= 0) return true;
    }
    return false;
  }
  // Whether the server has closed its side, unread bytes left as they are.
  bool PeerGone(int ms) {
    pollfd q{fd_, POLLRDHUP, 0};
    return poll(&q, 1, ms) == 1 && (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Takes `n` bytes at most `chunk` at a time with `pauseMs` between: false
  // when the connection ends first.
  bool ReadSlowly(uint8_t* p, size_t n, size_t chunk, int pauseMs) {
    while (n > 0) {
      ssize_t k = recv(fd_, p, std::min(n, chunk), 0);
      if (k <= 0) return false;
      p += k, n -= size_t(k);
      usleep(useconds_t(pauseMs) * 1000);
    }
    return true;
  }
  // Whether the server closes the connection within 10 s (whatever it sends first).
  bool Closed() {
    uint8_t b[4096];
    for (;;) {
      pollfd q{fd_, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) return false;
      ssize_t k = recv(fd_, b, sizeof b, 0);
      if (k <= 0) return true;
    }
  }

 private:
  bool ReadAll(uint8_t* p, size_t n) { return enctest::ReadFull(fd_, p, n); }
  int fd_ = -1;
  bool ok_ = false;
  uint32_t ids_ = 0;
};

// A request form as one request fragment (client header and object stream)
// with message id `id`.
Bytes RequestFrag(uint32_t id, const Bytes& form) {
  Bytes s(65536);
  int32_t sl = 0;
  EXPECT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &sl, int32_t(s.size())), 0);
  Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  data.insert(data.end(), s.begin(), s.begin() + sl);
  return Frag(id, uint32_t(data.size() + 20), 1, 0, 0, 0, data);
}
// A lock request of `owner`; a listing of the whole table.
Bytes LockFrag(uint32_t id, const std::u16string& owner, const std::vector<Gra>& gras) {
  return RequestFrag(id, LockForm(u'1', owner, gras));
}
Bytes ListingFrag(uint32_t id, const std::u16string& table) { return RequestFrag(id, QueryForm(table, u"*")); }

// ---- the fixture ---------------------------------------------------------------------

class LkTabSrv : public nitest::NiTest {
 public:
  void SetUp() override {
    nitest::NiTest::SetUp();
    sysnr_ = lktest::UniqueSystemNumber(ShmSemSystemState);
    ASSERT_GE(sysnr_, 0);
    dir_ = lktest::MakeTempDir("lktabsrv");
  }
  void TearDown() override {
    EnsaCliReset();
    EncCliReset();
    server_.reset();
    // The number is the test's own: whatever a failed run left goes.
    lktest::RemoveOwnSystem(sysnr_);
    lktest::RemoveTree(dir_);
    nitest::NiTest::TearDown();
  }
  static constexpr const char* kProfile =
      "enque/encni/port = 0\nenque/encni/listen_address = 127.0.0.1\nenque/table_size = 8192\n"
      "enque/backup_file = ENQBCK\nenque/log_file = ENQLOG\n";
  void Start(const std::string& extraProfile = "", const std::vector<std::string>& env = {},
             const std::vector<std::string>& args = {}) {
    server_ = std::make_unique<ServerProc>();
    ASSERT_TRUE(server_->Start(dir_, sysnr_, kProfile + extraProfile, env, args)) << ServerTrace();
  }
  // Seven ways the bytes of requests arrive, each followed by a probe.
  void AnswersHoweverTheBytesArrive();
  std::string ServerTrace() {
    std::ifstream in(dir_ + "/dev_enqsrv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The lines of the trace that hold `what`.
  std::string TraceLines(const std::string& what) {
    std::ifstream in(dir_ + "/dev_enqsrv");
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
  }

  // Two fresh clients on the table `tab`: A locks, B collides and is told A
  // holds it, A releases, B locks, B releases all. Empty when all went as
  // it should, else what did not.
  std::string Probe(const std::string& tab) {
    RawConn a(server_->port()), b(server_->port());
    if (!a.Negotiate() || !b.Negotiate()) return "no negotiation";
    const std::vector<Gra> k = {{u'E', U16(tab), u"PROBE"}};
    std::string out;
    auto check = [&](const char* what, LockResult r, int rc, const std::u16string& coll) {
      if (r.rc != rc || (rc == ENQ_FAIL && r.collider != coll))
        out += std::string(what) + ": rc " + std::to_string(r.rc) + " collider " + U8(r.collider) + "; ";
    };
    check("A locks", Lock(a, u'1', u"PROBE-A", k), 0, u"");
    check("B collides", Lock(b, u'1', u"PROBE-B", k), ENQ_FAIL, u"PROBE-A");
    check("A releases", Lock(a, u'2', u"PROBE-A", k), 0, u"");
    check("B locks", Lock(b, u'1', u"PROBE-B", k), 0, u"");
    check("B releases all", Lock(b, u'3', u"PROBE-B", {}), 0, u"");
    return out;
  }

  // Locks `n` entries of the table for one owner, 40 granules a request.
  void FillTable(const std::u16string& tab, int n) {
    EnsaConn filler(server_->Service());
    for (int r = 0; r * 40 < n; ++r) {
      std::vector<Gra> gras;
      for (int g = 0; g < 40 && r * 40 + g < n; ++g) gras.push_back({u'E', tab, U16("ARG" + std::to_string(r * 40 + g))});
      ASSERT_EQ(Lock(filler, u'1', u"OWNER-FILL", gras).rc, 0) << r;
    }
  }

  int sysnr_ = -1;
  std::string dir_;
  std::unique_ptr<ServerProc> server_;
};

// Two connections of their own that lock, collide and release, again and
// again, timing every answer.
class Prober {
 public:
  explicit Prober(uint16_t port) : a_(port), b_(port) { ok_ = a_.Negotiate() && b_.Negotiate(); }
  // One round: what went wrong ("" when nothing did).
  std::string Round(const std::u16string& tab) {
    if (!ok_) return "no negotiation";
    const std::vector<Gra> k = {{u'E', tab, u"PROBE"}};
    std::string out;
    auto check = [&](const char* what, RawConn& c, char16_t op, const char16_t* owner, int rc) {
      auto t0 = std::chrono::steady_clock::now();
      LockResult r = Lock(c, op, owner, k);
      longest_ = std::max(longest_, std::chrono::steady_clock::now() - t0);
      if (r.rc != rc) out += std::string(what) + ": rc " + std::to_string(r.rc) + "; ";
    };
    check("A locks", a_, u'1', u"PROBE-A", 0);
    check("B collides", b_, u'1', u"PROBE-B", ENQ_FAIL);
    check("A releases", a_, u'2', u"PROBE-A", 0);
    ++rounds_;
    return out;
  }
  std::chrono::steady_clock::duration longest() const { return longest_; }
  int rounds() const { return rounds_; }

 private:
  RawConn a_, b_;
  bool ok_ = false;
  std::chrono::steady_clock::duration longest_{};
  int rounds_ = 0;
};

// ---- tests -----------------------------------------------------------------------------

TEST_F(LkTabSrv, LocksCollidesAndReleasesOverOneConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  const std::vector<Gra> key1 = {{u'E', u"SRVTAB", u"KEY1"}};
  struct Step {
    const char* what;
    char16_t op;
    std::u16string owner;
    int rc;
    std::u16string collider;
  } steps[] = {
      {"A locks", u'1', u"OWNER-A", 0, u""},
      {"B collides with A", u'1', u"OWNER-B", ENQ_FAIL, u"OWNER-A"},
      {"A releases", u'2', u"OWNER-A", 0, u""},
      {"B locks", u'1', u"OWNER-B", 0, u""},
      {"A collides with B", u'1', u"OWNER-A", ENQ_FAIL, u"OWNER-B"},
      {"B releases all", u'3', u"OWNER-B", 0, u""},
      {"A locks again", u'1', u"OWNER-A", 0, u""},
  };
  for (const Step& s : steps) {
    LockResult r = Lock(c, s.op, s.owner, s.op == u'3' ? std::vector<Gra>{} : key1);
    EXPECT_EQ(r.rc, s.rc) << s.what << "\n" << ServerTrace();
    if (s.rc == ENQ_FAIL) {
      EXPECT_EQ(U8(r.collider), U8(s.collider)) << s.what;
    }
  }
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(LkTabSrv, StopsOnSigtermAndRemovesItsObjects) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  ASSERT_EQ(Lock(c, u'1', u"OWNER-A", {{u'E', u"STOPTAB", u"K"}}).rc, 0);
  EXPECT_NE(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE);
  // An idle client stays connected until the stop closes its connection.
  RawConn idle(server_->port());
  ASSERT_TRUE(idle.Negotiate());
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << ServerTrace();
  EXPECT_EQ(server_->ReadLine(1000), "lktabsrv: stopped");
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << ServerTrace();
}

// ---- permanent locks across restarts ------------------------------------------------------

// The lines of a file (none when it is missing).
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two clients set permanent locks and release some of them; the server is
// killed (SIGKILL) or stopped (SIGTERM) after every round and started again,
// ten times each (three under the sanitizers), with the replication library of the tests configured and
// the profile naming no backup file (the server's own default). Every lock
// granted permanently is back after each restart, none released comes back,
// and the library received every operation as one transaction.
TEST_F(LkTabSrv, PermanentLocksSurviveKillsAndStopsWithReplication) {
  const std::string profile = "enque/encni/port = 0\nenque/table_size = 8192\nenque/replication_dll = " +
                              std::string(LK_REPLICA_LIB) + "\nenque/disable_replication = 0\n";
  const std::vector<std::string> env = {"LKREP_FILE=" + dir_ + "/replica", "LKREP_LOG=" + dir_ + "/calls"};
  auto key = [](const std::string& k) { return std::vector<Gra>{{u'E', u"PERMTAB", U16(k)}}; };
  std::vector<std::string> held, released;
  const int rounds = lktest::kSanitized ? 6 : 20;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    server_ = std::make_unique<ServerProc>();
    ASSERT_TRUE(server_->Start(dir_, sysnr_, profile, env)) << ServerTrace();
    EnsaConn a(server_->Service()), b(server_->Service());
    // What the restart brought back: a probe collides with every held lock
    // and takes every released one.
    for (const std::string& k : held) EXPECT_EQ(Lock(a, u'1', u"PROBE", key(k)).rc, ENQ_FAIL) << k << " lost";
    for (const std::string& k : released) {
      EXPECT_EQ(Lock(b, u'1', u"PROBE", key(k)).rc, 0) << k << " came back";
      EXPECT_EQ(Lock(b, u'2', u"PROBE", key(k)).rc, 0);
    }
    size_t before = FileLines(dir_ + "/calls").size();
    int ops = 0;
    for (auto [c, who] : {std::pair<EnsaConn*, std::string>{&a, "A"}, {&b, "B"}}) {
      const std::string k = who + std::to_string(round);
      const std::u16string owner = U16("O" + k);
      ASSERT_EQ(Lock(*c, u'1', owner, key(k)).rc, 0) << ServerTrace();
      ASSERT_EQ(Lock(*c, u'P', owner, {}).rc, 0) << ServerTrace();
      held.push_back(k);
      ops += 2;
      if (round >= 2 && round % 2 == (who == "A" ? 0 : 1)) {
        const std::string old = who + std::to_string(round - 2);
        ASSERT_EQ(Lock(*c, u'2', U16("O" + old), key(old)).rc, 0);
        held.erase(std::find(held.begin(), held.end(), old));
        released.push_back(old);
        ops++;
      }
    }
    // Each operation went to the library as one committed transaction.
    std::vector<std::string> calls = FileLines(dir_ + "/calls");
    int committed = 0;
    for (size_t i = before; i < calls.size(); i++)
      committed += calls[i].rfind("EndTrans", 0) == 0 && calls[i].find("-> 0") != std::string::npos;
    EXPECT_EQ(committed, ops);
    if (round % 2 == 0) {
      EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
    } else {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ServerTrace();
    }
    EnsaCliReset();
    EncCliReset();
  }
  // The server kept its permanent locks in "ENQBCK" of its working folder.
  EXPECT_EQ(access((dir_ + "/ENQBCK").c_str(), R_OK), 0);
  const std::string trace = ServerTrace();
  EXPECT_NE(trace.find("permanent locks kept in the backup file ENQBCK"), std::string::npos) << trace;
  // The last starts restored from the replica, which agreed with the file.
  EXPECT_NE(trace.find("EnqRepRestore:"), std::string::npos);
  EXPECT_EQ(trace.find("reconciled with the backup file"), std::string::npos) << trace;
}

}  // namespace

namespace {

// A number that had objects before the server started is not the server's
// alone: the stop leaves every object of it.
TEST_F(LkTabSrv, StopLeavesTheObjectsOfANumberThatHadSome) {
  lktest::IpcSystem sys;
  ASSERT_EQ(sys.nr(), sysnr_);
  constexpr int kTestKey = 77;
  void* addr = nullptr;
  ASSERT_EQ(ShmCreateOut(kTestKey, 4096, 1, &addr), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  ASSERT_EQ(Lock(c, u'1', u"OWNER-A", {{u'E', u"KEEPTAB", u"K"}}).rc, 0);
  // Whose the objects are the server cannot tell: even with the test's own
  // segment gone before the stop, the stop removes nothing.
  EXPECT_EQ(ShmDelete(kTestKey), 0);
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_LEFT) << ServerTrace();
}

// ---- settings and the start -----------------------------------------------------------

// One start of the program in `dir` with `args` (argv[0] added), its
// standard error in <dir>/start.err. When it takes connections, `whileUp`
// runs with its port and the server is stopped by SIGTERM.
struct StartOutcome {
  bool listened = false;
  int exit = -1;    // its exit code, 128 + signal when killed
  std::string err;  // its standard error
};
StartOutcome StartOnce(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void(uint16_t)>& whileUp) {
  StartOutcome out;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return out;
  std::vector<std::string> argv = {"lktabsrv"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string errFile = dir + "/start.err";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e >= 0) dup2(e, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("NODNSZEVURUROZOZE", "1", 1);
    ExecServer(argv);
  }
  close(p[1]);
  std::string line;
  for (char c; !out.listened;) {
    pollfd q{p[0], POLLIN, 0};
    if (poll(&q, 1, 30000) != 1 || read(p[0], &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    unsigned port = 0;
    if (sscanf(line.c_str(), "lktabsrv: listening on port %u", &port) == 1) {
      out.listened = true;
      whileUp(uint16_t(port));
    }
    line.clear();
  }
  if (out.listened) kill(pid, SIGTERM);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  out.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(errFile);
  out.err.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// Every setting the server reads, given wrong on the command line, stops the
// start with 2 and a line naming it and what it takes; given wrong in the
// profile, with 1; nothing of the system is made. A setting in a form of its
// usual kind is taken; a second server of a system number that one serves
// is refused by name and leaves the first serving. No start writes the
// profile's complaints about a system name it does not use.
TEST_F(LkTabSrv, WrongSettingsAreRefusedByName) {
  const std::string nr = "NR=" + std::to_string(sysnr_), other = lktest::MakeTempDir("lktabsrv2");
  std::ofstream(dir_ + "/srv.pfl") << kProfile;
  std::ofstream(other + "/srv.pfl") << kProfile;
  const std::string pf = "pf=" + dir_ + "/srv.pfl";
  int profiles = 0;
  auto profileWith = [&](const std::string& lines) {
    const std::string file = other + "/bad" + std::to_string(++profiles) + ".pfl";
    std::ofstream(file) << kProfile << lines;
    return "pf=" + file;
  };
  constexpr int kListens = -1;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;           // kListens: the start takes connections
    std::string named;  // what standard error must say
    bool besideServer = false;  // a server of the number is up
  } const cases[] = {
      {"a time-out that is no number", {pf, nr, "enque/encni/negotiation_timeout=abc"}, 2,
       "enque/encni/negotiation_timeout = abc refused: milliseconds from 1"},
      {"a negative time-out", {pf, nr, "enque/encni/request_timeout=-5"}, 2,
       "enque/encni/request_timeout = -5 refused: milliseconds from 1"},
      {"a time-out of 0", {pf, nr, "enque/encni/send_timeout=0"}, 2,
       "enque/encni/send_timeout = 0 refused: milliseconds from 1"},
      {"a byte bound that is no number", {pf, nr, "enque/encni/max_queued_bytes=abc"}, 2,
       "enque/encni/max_queued_bytes = abc refused: bytes from 65536 to 1073741824"},
      {"a byte bound below its least", {pf, nr, "enque/encni/max_queued_bytes=1000"}, 2,
       "enque/encni/max_queued_bytes = 1000 refused"},
      {"a system number with a letter", {pf, "NR=4x"}, 2,
       "ORVSYSTEM (NR) = 4x refused: a system number from 0 to 99"},
      {"a system number past 32 bits", {pf, "NR=99999999999"}, 2, "ORVSYSTEM (NR) = 99999999999 refused"},
      {"a system number of three digits", {pf, "NR=100"}, 2, "ORVSYSTEM (NR) = 100 refused"},
      {"a trace level that is no number", {pf, nr, "TR=abc"}, 2,
       "rdisp/TRACE (TR) = abc refused: a trace level from 0 to 3"},
      {"a handle table that holds no connection", {pf, nr, "enque/encni/max_handles=1"}, 2,
       "enque/encni/max_handles = 1 refused: a number of handles from 32"},
      {"a switch of neither 0 nor 1", {pf, nr, "enque/encni/ring_wait=2"}, 2, "enque/encni/ring_wait = 2 refused: 0 or 1"},
      {"a negative peer bound", {pf, nr, "enque/encni/max_peer_connections=-1"}, 2,
       "enque/encni/max_peer_connections = -1 refused"},
      {"a port past 65535", {pf, nr, "enque/encni/port=70000"}, 2,
       "enque/encni/port = 70000 refused: a port number from 0 to 65535"},
      {"a table size that is no number", {pf, nr, "enque/table_size=abc"}, 2,
       "enque/table_size = abc refused: kilobytes"},
      {"a package size below a row's room", {pf, nr, "enque/snapshot_pck_size=100"}, 2,
       "enque/snapshot_pck_size = 100 refused"},
      {"no packages", {pf, nr, "enque/snapshot_pck_ids=0"}, 2, "enque/snapshot_pck_ids = 0 refused"},
      {"a snapshot time of 1 s", {pf, nr, "enque/snapshot_timeout=1"}, 2, "enque/snapshot_timeout = 1 refused"},
      {"a wrong time-out in the profile", {profileWith("enque/encni/send_timeout = 0\n"), nr}, 1,
       "start failed: enque/encni/send_timeout = 0 in the profile refused: milliseconds from 1"},
      {"a wrong system number in the profile", {profileWith("ORVSYSTEM = 4x\n")}, 1,
       "start failed: ORVSYSTEM (NR) = 4x in the profile refused"},
      {"a wrong one in the profile, right on the command line",
       {profileWith("enque/encni/send_timeout = 0\n"), nr, "enque/encni/send_timeout=500"}, kListens, ""},
      {"an IPv6 address in brackets", {pf, nr, "enque/encni/listen_address=[::1]"}, kListens, ""},
      {"a second server of the number", {"pf=" + other + "/srv.pfl", nr}, 1,
       "start failed: system " + std::to_string(sysnr_) + " is served by another lktabsrv (pid ", true},
  };
  for (const Case& k : cases) {
    if (k.besideServer) {
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    bool served = false;
    StartOutcome o = StartOnce(other, k.args, [&](uint16_t port) {
      bool v6 = k.args.back().find("[::1]") != std::string::npos;
      RawConn a(port, 0, v6);
      served = a.Negotiate() && Lock(a, u'1', u"OWNER-SET", {{u'E', u"SETTAB", u"K"}}).rc == 0;
    });
    if (k.exit == kListens) {
      EXPECT_TRUE(o.listened && served) << k.what << "\n" << o.err;
      EXPECT_EQ(o.exit, 0) << k.what;
    } else {
      EXPECT_FALSE(o.listened) << k.what;
      EXPECT_EQ(o.exit, k.exit) << k.what << "\n" << o.err;
      EXPECT_NE(o.err.find("lktabsrv: " + k.named), std::string::npos) << k.what << "\n" << o.err;
    }
    EXPECT_EQ(o.err.find("ORVSYSTEMNAME"), std::string::npos) << k.what << "\n" << o.err;
    // An accepted connection's socket is set up without an error line.
    std::ifstream trace(other + "/dev_enqsrv");
    std::string t(std::istreambuf_iterator<char>(trace), {});
    EXPECT_EQ(t.find("IPV6_V6ONLY"), std::string::npos) << k.what << "\n" << t.substr(0, 4000);
    if (k.besideServer) {
      // The first one serves on, and its table is untouched.
      EXPECT_NE(o.err.find("(pid " + std::to_string(server_->pid()) + ")"), std::string::npos) << o.err;
      EXPECT_EQ(Probe("BESIDETAB"), "") << ServerTrace();
      // A killed server holds no lock: the next start of the number serves.
      EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
      StartOutcome again = StartOnce(other, {"pf=" + other + "/srv.pfl", nr}, [](uint16_t) {});
      EXPECT_TRUE(again.listened) << again.err;
      EXPECT_EQ(again.exit, 0) << again.err;
      server_.reset();
    } else if (k.exit != kListens) {
      EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what;
    }
  }
  lktest::RemoveTree(other);
}

// 3,000 entries, then the listing: the first answer and the snapshot's
// packages, fetched until nothing is outstanding, carry every row once.
TEST_F(LkTabSrv, ListingOfThreeThousandEntriesArrivesInPackages) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  std::set<std::u16string> locked;
  for (int r = 0; r < 75; ++r) {
    std::vector<Gra> gras;
    for (int g = 0; g < 40; ++g) {
      std::u16string arg = U16("ARG" + std::to_string(r * 40 + g));
      gras.push_back({u'E', u"LISTTAB", arg});
      locked.insert(arg);
    }
    ASSERT_EQ(Lock(c, u'1', u"OWNER-L", gras).rc, 0) << "request " << r;
  }
  // Another table that the selection must leave out.
  ASSERT_EQ(Lock(c, u'1', u"OWNER-L", {{u'E', u"OTHERTAB", u"X"}}).rc, 0);

  Bytes start = QueryForm(u"LISTTAB", u"*");
  std::multiset<std::u16string> rows;
  int answers = 0;
  Bytes q = start;
  for (;;) {
    ASSERT_EQ(c.Do(q), 0) << "answer " << answers << "\n" << ServerTrace();
    ++answers;
    EXPECT_EQ(q[QF_RESULT + 1], 0);
    EXPECT_EQ(GetHost32(q, QF_RTC), 0u);
    for (const std::u16string& a : RowArgs(q)) rows.insert(a);
    if (GetHost32(q, QF_ROWS_OUT) == 0) break;
    ASSERT_LT(answers, 200);
    // The follow-up: the start form with the server's handles.
    Bytes next = start;
    PutHost32(next, QF_OP, ENQ_QRY_OP_NEXT);
    for (int i = 0; i < 4; ++i) PutHost32(next, QF_SRVHD1 + 4 * i, GetHost32(q, QF_SRVHD1 + 4 * i));
    q = next;
  }
  EXPECT_GT(answers, 2);
  EXPECT_EQ(rows.size(), locked.size());
  EXPECT_TRUE(std::set<std::u16string>(rows.begin(), rows.end()) == locked);
}

// A connection whose unfetched listing holds its share of the snapshot store
// (an eighth of 8 packages: one) gets 8 for its next listing before a
// selection runs for it; another connection lists the table still.
TEST_F(LkTabSrv, AListingBeyondTheShareIsRefusedBeforeItsSelection) {
  // Rows for the first answer and part of one package.
  constexpr int kRows = 170;
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_ids = 8\n"));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"SHARETAB", kRows));
  RawConn hog(server_->port()), other(server_->port());
  ASSERT_TRUE(hog.Negotiate() && other.Negotiate());
  auto selections = [&] {
    std::string t = TraceLines("call EnqInfoMem");
    return std::count(t.begin(), t.end(), '\n');
  };
  const auto before = selections();
  Bytes first = QueryForm(u"SHARETAB", u"*");
  ASSERT_EQ(hog.Do(first), 0);
  ASSERT_EQ(first[QF_RESULT + 1], 0) << "the first listing must fit into the share\n" << ServerTrace();
  ASSERT_GT(GetHost32(first, QF_ROWS_OUT), 0u) << "the first listing must leave a package unfetched";
  ASSERT_EQ(selections(), before + 1);
  // Refused: an error answer, which the client reader returns as 8.
  Bytes second = QueryForm(u"SHARETAB", u"*");
  EXPECT_EQ(hog.Do(second), ENQ_ERROR);
  EXPECT_EQ(selections(), before + 1) << "the refused listing ran a selection";
  Bytes others = QueryForm(u"SHARETAB", u"*");
  ASSERT_EQ(other.Do(others), 0);
  EXPECT_EQ(others[QF_RESULT + 1], 0);
  EXPECT_EQ(selections(), before + 2);
}

// Fragment sizes a client offers in its parameter request: one that cannot
// carry a header and one byte is refused (the connection ends without a
// parameter response); 21 is taken, and the answer then comes in fragments of
// one byte. After each, the request on that connection and a probe of two
// other clients: the server lives and serves.
TEST_F(LkTabSrv, HostileFragmentSizesAreRefusedAtNegotiation) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int32_t sizes[] = {0, 1, 19, 20, 21, -1, INT32_MIN};
  int round = 0;
  for (int field : {ENCPARAM_RECV_LEN, ENCPARAM_SEND_LEN}) {
    for (int32_t v : sizes) {
      const bool ok = v >= ENC_MIN_FRAG;
      const std::string what = std::string(field == ENCPARAM_RECV_LEN ? "RECV_LEN " : "SEND_LEN ") + std::to_string(v);
      RawConn r(server_->port());
      ASSERT_TRUE(r.ok()) << what;
      Bytes list = ParamList({{ENCPARAM_RECV_LEN, field == ENCPARAM_RECV_LEN ? v : 0x40000},
                              {ENCPARAM_SEND_LEN, field == ENCPARAM_SEND_LEN ? v : 0x40000},
                              {ENCPARAM_SET_VERSION, 3},
                              {ENCPARAM_SET_UCSUPPORT, 1}});
      EXPECT_EQ(r.NegotiateList(list), ok) << what;
      r.Msg(LockFrag(77, U16("HOSTILE-" + std::to_string(round)), {{u'E', u"HOSTTAB", U16(std::to_string(round))}}));
      if (ok) {
        // The whole answer in fragments no longer than the negotiated size.
        size_t frags = 0;
        for (bool more = true; more; ++frags) {
          Bytes m;
          ASSERT_TRUE(r.Read(&m)) << what << " fragment " << frags << "\n" << ServerTrace();
          ASSERT_GE(m.size(), 21u) << what;
          if (field == ENCPARAM_RECV_LEN) {
            EXPECT_LE(m.size(), size_t(v)) << what;
          }
          more = m[18] != 0;
        }
        if (field == ENCPARAM_RECV_LEN) {
          EXPECT_GT(frags, 50u) << what;
        }
      } else {
        EXPECT_TRUE(r.Closed()) << what;
      }
      EXPECT_EQ(Probe("PROBETAB" + std::to_string(round)), "") << what << "\n" << ServerTrace();
      ++round;
    }
  }
  EXPECT_NE(ServerTrace().find("fragment sizes refused"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// Frames no client of ours sends: each ends its own connection, and the
// server goes on serving.
TEST_F(LkTabSrv, MalformedFramesEndOnlyTheirConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes lockStream;
  {
    Bytes f = LockForm(u'1', u"OWNER-M", {{u'E', u"MALTAB", u"K"}});
    lockStream.resize(4096);
    int32_t sl = 0;
    ASSERT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), lockStream.data(), &sl, 4096), 0);
    lockStream.resize(size_t(sl));
  }
  Bytes cliHdr = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  Bytes request = cliHdr;
  request.insert(request.end(), lockStream.begin(), lockStream.end());
  auto frag = [](const Bytes& data, uint8_t dest = 1, uint8_t more = 0, uint32_t magic = ENC_MAGIC,
                 int64_t fragLen = -1) {
    return Frag(7, uint32_t(data.size() + 20), dest, 0, more, dest == 2 ? 1 : 0, data, magic, fragLen);
  };
  struct Case {
    const char* what;
    bool negotiate;
    Bytes bytes;  // sent as they stand
    bool asMessage;  // sent as one NI message
  } cases[] = {
      {"text instead of NI framing", false, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}, false},
      {"a message longer than a fragment", false, Bytes{0x00, 0x10, 0x00, 0x00, 1, 2, 3}, false},
      {"a message shorter than the fragment header", false, Bytes(10, 0x41), true},
      {"a wrong magic", true, frag(request, 1, 0, 0x12345678), true},
      {"a fragment length beyond the message", true, frag(request, 1, 0, ENC_MAGIC, int64_t(request.size()) + 40),
       true},
      {"a request in two fragments", true, frag(request, 1, 1), true},
      {"a request before the negotiation", false, frag(request), true},
      {"no client header", true, frag(lockStream), true},
      {"a client header of version 2", true, frag(Bytes{'E', 'N', 'C', 0, 2, 1, 0, 0}), true},
      {"a destination the server does not serve", true, frag(request, 3), true},
  };
  for (const Case& k : cases) {
    RawConn r(server_->port());
    ASSERT_TRUE(r.ok()) << k.what;
    if (k.negotiate) {
      ASSERT_TRUE(r.Negotiate()) << k.what;
    }
    ASSERT_TRUE(k.asMessage ? r.Msg(k.bytes) : r.Raw(k.bytes)) << k.what;
    EXPECT_TRUE(r.Closed()) << k.what;
  }
  // A well-formed request on a raw connection still gets its answer.
  RawConn good(server_->port());
  ASSERT_TRUE(good.Negotiate());
  ASSERT_TRUE(good.Msg(frag(request)));
  Bytes ans;
  ASSERT_TRUE(good.Read(&ans)) << ServerTrace();
  ASSERT_GE(ans.size(), 20u + 8u + 36u);
  EXPECT_EQ(OrvGetBe32(&ans[4]), 7u);  // the request's message id
  EXPECT_EQ(ans[16], 1);
  EXPECT_EQ(ans[19], ENC_RESPONSE);
  EXPECT_TRUE(Bytes(ans.begin() + 20, ans.begin() + 28) == cliHdr);
  EXPECT_EQ(ans[20 + 8 + 24], ENQ_TAG_LOCK_RSP);
}

// However the bytes of requests arrive - several in one segment, one in
// pieces with waits between them, a keep-alive in front, a peer that closes
// half way - each request is answered once, in order, and the server goes
// on serving everyone.
// Both server loops: answers that go with the next wait through io_uring
// (where the system offers it), and epoll_wait with a send per answer.
TEST_F(LkTabSrv, RequestsAreAnsweredHoweverTheirBytesArrive) {
  for (const char* wait : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*wait ? "epoll_wait" : "the default wait");
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0);
      lktest::RemoveOwnSystem(sysnr_);
    }
    ASSERT_NO_FATAL_FAILURE(Start(wait));
    if (*wait) {
      EXPECT_NE(ServerTrace().find("waits with epoll_wait"), std::string::npos) << ServerTrace();
    }
    ASSERT_NO_FATAL_FAILURE(AnswersHoweverTheBytesArrive());
  }
}

void LkTabSrv::AnswersHoweverTheBytesArrive() {
  auto message = [](const Bytes& body) {
    Bytes m;
    enctest::AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  auto request = [&](uint32_t id) { return message(LockFrag(id, u"OWNER-P", {{u'E', u"PIECES", U16(std::to_string(id))}})); };
  const Bytes ping = message(Bytes(NI_PING, NI_PING + 8));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Bytes one = request(1), two = request(2), three = request(3);
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;  // sent one after the other, 30 ms apart
    std::vector<uint32_t> ids;  // the answers expected, in order (0: NI_PONG)
    bool closeAfter;            // the client closes after the pieces
  } cases[] = {
      {"three requests in one segment", {cat({one, two, three})}, {1, 2, 3}, false},
      {"two bytes of the length, then the rest", {Bytes(one.begin(), one.begin() + 2), Bytes(one.begin() + 2, one.end())},
       {1}, false},
      {"the header, half the body, the rest",
       {Bytes(one.begin(), one.begin() + 4), Bytes(one.begin() + 4, one.begin() + 100), Bytes(one.begin() + 100, one.end())},
       {1}, false},
      {"a request and half the next, then the rest",
       {cat({one, Bytes(two.begin(), two.begin() + 50)}), Bytes(two.begin() + 50, two.end())}, {1, 2}, false},
      {"a keep-alive in front of a request", {cat({ping, one})}, {0, 1}, false},
      {"a request, then half of one and the end", {cat({one, Bytes(two.begin(), two.begin() + 60)})}, {1}, true},
      {"half a length and the end", {Bytes(one.begin(), one.begin() + 3)}, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      RawConn c(server_->port());
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Negotiate());
      for (size_t i = 0; i < k.pieces.size(); ++i) {
        if (i > 0) usleep(30000);
        ASSERT_TRUE(c.Raw(k.pieces[i]));
      }
      for (uint32_t id : k.ids) {
        Bytes m;
        ASSERT_TRUE(c.Read(&m)) << "answer " << id << " missing\n" << ServerTrace();
        if (id == 0) {
          EXPECT_TRUE(m == Bytes(NI_PONG, NI_PONG + 8));
          continue;
        }
        ASSERT_GE(m.size(), 20u + 8u);
        EXPECT_EQ(OrvGetBe32(&m[4]), id);
        EXPECT_EQ(m[19], ENC_RESPONSE);
      }
      if (!k.closeAfter) {
        EXPECT_FALSE(c.Drain(50, 200)) << "nothing more, and the connection stays";
      }
    }
    EXPECT_EQ(Probe("PIECES"), "");
  }
}

// A request the server cannot read gets an error answer with the code, which
// the client reader returns; the connection stays.
TEST_F(LkTabSrv, UnreadableStreamsGetAnErrorAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  Bytes f = LockForm(u'1', u"OWNER-E", {{u'E', u"ERRTAB", u"K"}});
  struct Case {
    const char* what;
    size_t at;      // byte of the stream changed
    uint8_t value;
  } cases[] = {
      {"main object of another type", 36 + 4, ENQ_EL_QUERY_RSP},
      {"main object beyond the stream", 28, 0xF0},
      {"mode 7", 36 + 23, 7},
      {"an unknown tag", 24, 9},
  };
  for (const Case& k : cases) {
    int32_t sl = 0;
    ASSERT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), c.buffer(), &sl, 65536), 0);
    c.buffer()[k.at] = k.value;
    Bytes g = f;
    EXPECT_EQ(c.Send(sl, &g), ENQ_INVALID_REQUEST) << k.what;
    ASSERT_GE(c.lastAnswer().size(), 36u) << k.what;
    EXPECT_EQ(c.lastAnswer()[24], ENQ_TAG_ERROR) << k.what;
  }
  EXPECT_EQ(Lock(c, u'1', u"OWNER-E", {{u'E', u"ERRTAB", u"K"}}).rc, 0);
}

// Twenty clients with a request each outstanding at once, then all of them
// after one granule: each is served, exactly one gets the lock.
TEST_F(LkTabSrv, ServesManyClientsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(conns.back()->Negotiate()) << i;
  }
  auto request = [](int i, const std::u16string& arg) {
    Bytes f = LockForm(u'1', U16("OWNER-" + std::to_string(i)), {{u'E', u"MANYTAB", arg}});
    Bytes s(4096);
    int32_t sl = 0;
    EXPECT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), s.data(), &sl, 4096), 0);
    Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
    data.insert(data.end(), s.begin(), s.begin() + sl);
    return std::make_pair(f, Frag(uint32_t(100 + i), uint32_t(data.size() + 20), 1, 0, 0, 0, data));
  };
  auto answerCode = [](const Bytes& form, const Bytes& msg) {
    Bytes dst(8192, 0);
    std::copy(form.begin(), form.end(), dst.begin());
    int32_t dl = 0;
    if (msg.size() < 28 || EnqConvStreamToIntCli(msg.data() + 28, int32_t(msg.size() - 28), dst.data(), &dl, 8192) != 0)
      return -1;
    if (From_External(dst.data(), dl) != 0) return -2;
    return int(EnqGlobalReq.ReturnCode);
  };
  for (const std::u16string& arg : {std::u16string(u"OWN"), std::u16string(u"SHARED")}) {
    std::vector<Bytes> forms;
    for (int i = 0; i < kClients; ++i) {
      auto [form, msg] = request(i, arg == u"OWN" ? U16("OWN" + std::to_string(i)) : arg);
      forms.push_back(form);
      ASSERT_TRUE(conns[size_t(i)]->Msg(msg)) << i;
    }
    std::map<int, int> codes;
    for (int i = 0; i < kClients; ++i) {
      Bytes ans;
      ASSERT_TRUE(conns[size_t(i)]->Read(&ans)) << i << "\n" << ServerTrace();
      EXPECT_EQ(OrvGetBe32(&ans[4]), uint32_t(100 + i));
      codes[answerCode(forms[size_t(i)], ans)]++;
    }
    if (arg == u"OWN") EXPECT_EQ(codes, (std::map<int, int>{{0, kClients}}));
    else EXPECT_EQ(codes, (std::map<int, int>{{0, 1}, {ENQ_FAIL, kClients - 1}}));
  }
}

// The server's peak resident memory in kB (VmHWM), -1 when unreadable.
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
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

// A client that takes fragments of 1,024 bytes at most gets a long answer (a
// listing) in pieces of that size, one message id, the more flag on all but
// the last; put together they are the answer.
TEST_F(LkTabSrv, LongAnswersComeInFragmentsOfTheNegotiatedSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    EnsaConn c(server_->Service());
    for (int r = 0; r < 3; ++r) {
      std::vector<Gra> gras;
      for (int g = 0; g < 40; ++g) gras.push_back({u'E', u"FRAGTAB", U16("ARG-" + std::to_string(r * 40 + g))});
      ASSERT_EQ(Lock(c, u'1', u"OWNER-F", gras).rc, 0);
    }
  }
  RawConn r(server_->port());
  ASSERT_TRUE(r.Negotiate(1024));
  Bytes form = QueryForm(u"FRAGTAB", u"*");
  Bytes s(65536);
  int32_t sl = 0;
  ASSERT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &sl, int32_t(s.size())), 0);
  Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  data.insert(data.end(), s.begin(), s.begin() + sl);
  ASSERT_TRUE(r.Msg(Frag(4711, uint32_t(data.size() + 20), 1, 0, 0, 0, data)));
  Bytes answer;
  uint32_t total = 0;
  int frags = 0;
  for (bool more = true; more; ++frags) {
    Bytes m;
    ASSERT_TRUE(r.Read(&m)) << "fragment " << frags << "\n" << ServerTrace();
    ASSERT_GE(m.size(), 20u);
    EXPECT_LE(m.size(), 1024u);
    EXPECT_EQ(OrvGetBe32(&m[0]), ENC_MAGIC);
    EXPECT_EQ(OrvGetBe32(&m[4]), 4711u);
    EXPECT_EQ(OrvGetBe32(&m[12]), m.size());
    if (frags == 0) total = OrvGetBe32(&m[8]);
    EXPECT_EQ(OrvGetBe32(&m[8]), total);
    more = m[18] != 0;
    answer.insert(answer.end(), m.begin() + 20, m.end());
  }
  EXPECT_GT(frags, 10);
  ASSERT_EQ(answer.size() + 20, total);
  Bytes dst(2097152, 0);
  std::copy(form.begin(), form.end(), dst.begin());
  int32_t dl = 0;
  ASSERT_EQ(EnqConvStreamToIntCli(answer.data() + 8, int32_t(answer.size() - 8), dst.data(), &dl, 2097152), 0);
  dst.resize(size_t(dl));
  // The rows of this answer and those the snapshot keeps for the next.
  EXPECT_EQ(RowArgs(dst).size(), GetHost32(dst, QF_ROWS_ACT));
  EXPECT_EQ(GetHost32(dst, QF_ROWS_ACT) + GetHost32(dst, QF_ROWS_OUT), 120u);
}

// The overload switch: the first answers carry 103 and no body, the next one
// is served.
TEST_F(LkTabSrv, AnswersOverloadedAsTheSwitchSays) {
  ASSERT_NO_FATAL_FAILURE(Start("", {"LKTABSRV_OVERLOAD=2"}));
  EnsaConn c(server_->Service());
  for (int expected : {1000 + 103, 1000 + 103, 0})
    EXPECT_EQ(Lock(c, u'1', u"OWNER-O", {{u'E', u"OVLTAB", u"K"}}).rc, expected);
}

// ---- starting, limits and hostile clients ----------------------------------------------

// Runs the program in `dir` with `args` and waits: its exit code and its
// standard output (and its standard error with `withErr`).
std::pair<int, std::string> RunServerProgram(const std::string& dir, const std::vector<std::string>& args,
                                             bool withErr = false) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<std::string> argv = {"lktabsrv"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    if (withErr) dup2(p[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    ExecServer(argv);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(k));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

// A listening socket of the test's own on loopback: the port is busy.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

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

TEST_F(LkTabSrv, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    auto [rc, out] = RunServerProgram(dir_, {flag});
    EXPECT_EQ(rc, 0) << flag;
    EXPECT_EQ(out.rfind("usage: lktabsrv pf=<profile> NR=<system number>", 0), 0u) << out;
    EXPECT_NE(out.find("enque/encni/port"), std::string::npos) << out;
    EXPECT_NE(out.find("no authentication"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::ifstream(dir_ + "/dev_enqsrv").good());
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE);
}

// A start that cannot listen stops before it makes its table: no object of
// its system number is left, and it says why.
TEST_F(LkTabSrv, StartsThatCannotListenLeaveNoObject) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::string p = std::to_string(busy.port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"a busy port", {"enque/encni/port=" + p}},
      {"a port that names no service", {"enque/encni/port=no-such-service-here"}},
      {"an address that names no host", {"enque/encni/listen_address=no-such-host.invalid"}},
  };
  for (const Case& k : cases) {
    ServerProc srv;
    EXPECT_FALSE(srv.Start(dir_, sysnr_, kProfile, {}, k.args)) << k.what;
    EXPECT_EQ(srv.Stop(), 1) << k.what;
    EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what << "\n" << ServerTrace();
    std::ifstream err(dir_ + "/srv.err");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(err), {}).find("lktabsrv: start failed"), std::string::npos)
        << k.what;
  }
}

// Profile parameters on the command line win over the profile: the port of
// the profile is busy, the one of the command line is not.
TEST_F(LkTabSrv, CommandLineSettingsWinOverTheProfile) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/port = " + std::to_string(busy.port()) + "\n", {},
                                {"enque/encni/port=0", "enque/encni/negotiation_timeout=1000"}));
  EXPECT_NE(server_->port(), busy.port());
  EXPECT_EQ(Probe("CMDTAB"), "") << ServerTrace();
  EXPECT_NE(ServerTrace().find("negotiation within 1000 ms"), std::string::npos) << ServerTrace();
  // A connection that does not negotiate is closed after that time.
  RawConn silent(server_->port());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(server_->Stop(), 0);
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

// Every fault of the command line is said on standard error with what is at
// fault, and the start stops before it makes anything.
TEST_F(LkTabSrv, CommandLineFaultsAreNamed) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  std::ofstream(dir_ + "/srv.pfl") << kProfile;
  const std::string pf = "pf=srv.pfl", nr = "NR=" + std::to_string(sysnr_), p = std::to_string(busy.port());
  const std::string onBusy = "enque/encni/port=" + p;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> said;
  } const cases[] = {
      {"an option with a value", {pf, nr, "--port=3999"}, 2, {"unknown option --port=3999", "usage: lktabsrv"}},
      {"a short option", {"-p", pf, nr}, 2, {"unknown option -p", "usage: lktabsrv"}},
      {"another short option", {pf, "-x", nr}, 2, {"unknown option -x"}},
      {"a word", {pf, nr, "start"}, 2, {"unknown option start"}},
      {"a busy port", {pf, nr, onBusy}, 1, {"start failed: port " + p + " of 127.0.0.1 is in use"}},
      {"a parameter no one reads", {pf, nr, "enque/encni/servce=3999", onBusy}, 1,
       {"enque/encni/servce=3999 not read", "port " + p + " of 127.0.0.1 is in use"}},
      {"a table size that makes no table", {pf, nr, "enque/table_size=100"}, 1,
       {"start failed: no lock table of enque/table_size = 100"}},
      {"a port that names none", {pf, nr, "enque/encni/port=no-such-service-here"}, 1,
       {"enque/encni/port = no-such-service-here names no port"}},
      {"no system number", {pf, onBusy}, 1, {"no NR=<number> given: the table is the one of system "}},
  };
  for (const Case& k : cases) {
    auto [rc, out] = RunServerProgram(dir_, k.args, true);
    EXPECT_EQ(rc, k.exit) << k.what << "\n" << out;
    for (const std::string& line : k.said) EXPECT_NE(out.find(line), std::string::npos) << k.what << ": " << line << "\n" << out;
    EXPECT_EQ(out.find("listening on port"), std::string::npos) << k.what;
    EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what;
  }
  // A parameter the profile layer knows is read by someone: not named.
  auto [rc, out] = RunServerProgram(dir_, {pf, nr, "rdisp/TRACE=1", onBusy}, true);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.find("not read"), std::string::npos) << out;
}

// The listening TCP sockets of process pid, as "tcp <address>" or "tcp6
// <address>" (only loopback addresses are named; others read "other"): its
// descriptors' socket inodes looked up in /proc/net/tcp and tcp6.
std::vector<std::string> ListeningAddresses(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      std::string addr = local.substr(0, local.find(':'));
      const char* name = addr == "0100007F"                           ? "127.0.0.1"
                         : addr == "00000000000000000000000001000000" ? "::1"
                                                                       : "other";
      out.push_back(std::string(table) + " " + name);
    }
  }
  return out;
}

// Over IPv6: a server on ::1 serves a client that comes over IPv6. Its
// profile names no enqueue log, and the trace says nothing about one.
TEST_F(LkTabSrv, ListensOnIPv6LoopbackAndWritesNoLogUnasked) {
  server_ = std::make_unique<ServerProc>();
  ASSERT_TRUE(server_->Start(dir_, sysnr_,
                             "enque/encni/port = 0\nenque/encni/listen_address = ::1\nenque/table_size = 8192\n"
                             "enque/backup_file = ENQBCK\n"))
      << ServerTrace();
  RawConn a(server_->port(), 0, true), b(server_->port(), 0, true);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Negotiate() && b.Negotiate());
  const std::vector<Gra> k = {{u'E', u"V6TAB", u"K"}};
  EXPECT_EQ(Lock(a, u'1', u"OWNER-6A", k).rc, 0);
  LockResult r = Lock(b, u'1', u"OWNER-6B", k);
  EXPECT_EQ(r.rc, ENQ_FAIL);
  EXPECT_EQ(r.collider, u"OWNER-6A");
  // Not on IPv4: the server's one listening socket is bound to ::1 alone. Its
  // own sockets are asked, not the port: another program on this host may
  // listen on 127.0.0.1 with the same number.
  EXPECT_EQ(ListeningAddresses(server_->pid()), std::vector<std::string>{"tcp6 ::1"});
  std::string trace = ServerTrace();
  EXPECT_NE(trace.find("IPv6 and IPv4"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("No such file"), std::string::npos) << trace;
  EXPECT_FALSE(std::ifstream(dir_ + "/ENQLOG").good());
  EXPECT_EQ(server_->Stop(), 0);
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
  Prober probe(server_->port());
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

// The long runs of the server (ctest label "stress"; LK_STRESS_SHORT
// shortens them).
class StressLkTabSrv : public LkTabSrv {};

// Clients that negotiate, shrink their receive buffer and pipeline listings
// of about 400 KB each (or lock requests) without reading, one after the other, while
// a probe locks, collides and releases over two other connections for 30 s
// (6 s with LK_STRESS_SHORT): no answer of the probe waits 2 s, and each
// such client is closed once the answers queued for it pass the bound.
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
    std::atomic<int> hogs{0}, closed{0};
    // Each hog sends until the server has closed its connection (its sends
    // then fail), every other one lock requests, whose short answers the
    // kernel (and a ring) take first.
    std::thread hog([&] {
      for (int n = 0; !stop; ++n) {
        const std::vector<Bytes>& frames = n % 2 == 0 ? listings : locks;
        RawConn h(server_->port(), 4096);
        if (!h.Negotiate()) return;
        ++hogs;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool gone = false;
        for (size_t i = 0; !gone && std::chrono::steady_clock::now() < end; i = (i + 1) % frames.size())
          gone = !h.Msg(frames[i]);
        if (gone) ++closed;
      }
    });
    Prober probe(server_->port());
    std::string bad;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         std::chrono::steady_clock::now() < end && bad.empty();)
      bad = probe.Round(u"PROBETAB");
    stop = true;
    hog.join();
    RecordProperty(*road != 0 ? "epoll_longest_ms" : "default_longest_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(probe.longest()).count()));
    EXPECT_EQ(bad, "");
    EXPECT_LT(probe.longest(), std::chrono::seconds(2)) << probe.rounds() << " rounds";
    EXPECT_GE(hogs.load(), 2);
    EXPECT_EQ(closed.load(), hogs.load());
    std::string over = TraceLines("answer bytes queued, more than 4194304");
    EXPECT_EQ(std::count(over.begin(), over.end(), '\n'), hogs.load()) << TraceLines("closed") << TraceLines("SiRing");
    EXPECT_EQ(server_->Stop(), 0);
  }
}

// ---- the server fuzzer -------------------------------------------------------------------

// Inputs for the server made from sound ones by mutation: parameter
// negotiations with any fragment sizes (the small ones included), requests
// and listings with bytes changed, cut or added, fragment headers with any
// field changed, NI length prefixes of any value (2^31 and more, 0, longer
// or shorter than what follows) and plain noise, each on a connection of its
// own. Every 200 inputs two other clients probe the server (lock, collision
// naming the first owner, release, relock); at the end the server must stop
// by SIGTERM with exit code 0 and nothing on its standard error from the
// sanitizers or the C library. LKTABSRV_FUZZ_SECONDS sets the run's length
// (default 20), LKTABSRV_FUZZ_SEED its seed (default: the time).
class ServerFuzz {
 public:
  explicit ServerFuzz(uint32_t seed) : rng_(seed) {
    lock_ = LockFrag(1, u"FUZZ-OWNER", {{u'E', u"FUZZTAB", u"K1"}, {u'X', u"FUZZTAB", u"K2"}});
    Bytes f = QueryForm(u"FUZZTAB", u"*");
    Bytes st(65536);
    int32_t sl = 0;
    EXPECT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), st.data(), &sl, int32_t(st.size())), 0);
    Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
    data.insert(data.end(), st.begin(), st.begin() + sl);
    query_ = Frag(2, uint32_t(data.size() + 20), 1, 0, 0, 0, data);
  }
  // One input on a new connection: what kind it was.
  int One(uint16_t port) {
    RawConn c(port);
    if (!c.ok()) return -1;
    int kind = int(rng_() % 6);
    switch (kind) {
      case 0: {  // a negotiation of any sizes, then a request
        Bytes list = ParamList({{ENCPARAM_RECV_LEN, Size()}, {ENCPARAM_SEND_LEN, Size()}, {ENCPARAM_SET_VERSION, 3},
                                {ENCPARAM_SET_UCSUPPORT, 1}});
        if (rng_() % 4 == 0) Mutate(list);
        c.Msg(Frag(0, uint32_t(list.size() + 20), 6, 1, 0, 0, list));
        c.Msg(rng_() % 2 ? lock_ : query_);
        break;
      }
      case 1: {  // a sound negotiation, then a request with its bytes mutated
        c.Negotiate(Size());
        Bytes r = rng_() % 2 ? lock_ : query_;
        Mutate(r);
        c.Msg(r);
        break;
      }
      case 2: {  // a fragment header of any field values
        c.Negotiate();
        Bytes r = rng_() % 2 ? lock_ : query_;
        for (int k = 0, n = 1 + int(rng_() % 4); k < n; ++k) r[rng_() % 20] = uint8_t(rng_());
        c.Msg(r);
        break;
      }
      case 3: {  // an NI length prefix of any value
        c.Negotiate();
        Bytes r = rng_() % 2 ? lock_ : query_;
        uint32_t lens[] = {0x80000000u, 0xFFFFFFFFu, 0x80000000u + uint32_t(r.size()), 0, 0x40001u, uint32_t(r.size() + 7),
                           uint32_t(r.size() / 2), uint32_t(rng_())};
        Bytes m;
        enctest::AppendBe32(m, lens[rng_() % 8]);
        m.insert(m.end(), r.begin(), r.end());
        c.Raw(m);
        break;
      }
      case 4: {  // noise
        Bytes noise(1 + rng_() % 300);
        for (uint8_t& b : noise) b = uint8_t(rng_());
        if (rng_() % 2) c.Negotiate();
        c.Raw(noise);
        break;
      }
      default: {  // several sound and mutated fragments on one negotiated connection
        c.Negotiate(Size());
        for (int k = 0, n = 1 + int(rng_() % 5); k < n; ++k) {
          Bytes r = rng_() % 2 ? lock_ : query_;
          if (rng_() % 2) Mutate(r);
          c.Msg(r);
        }
        break;
      }
    }
    c.Drain(20, 300);
    return kind;
  }

 private:
  // A fragment size as a hostile client would offer it.
  int32_t Size() {
    const int32_t sizes[] = {0, 1, 19, 20, 21, 22, 40, 100, 1024, -1, INT32_MIN, 0x40000, 0x40001, INT32_MAX};
    return rng_() % 4 == 0 ? int32_t(rng_()) : sizes[rng_() % (sizeof sizes / sizeof sizes[0])];
  }
  void Mutate(Bytes& b) {
    switch (rng_() % 4) {
      case 0:
        for (int k = 0, n = 1 + int(rng_() % 8); k < n; ++k) b[rng_() % b.size()] = uint8_t(rng_());
        break;
      case 1: b.resize(rng_() % b.size()); break;
      case 2:
        for (int k = 0, n = 1 + int(rng_() % 64); k < n; ++k) b.push_back(uint8_t(rng_()));
        break;
      default: {
        size_t at = rng_() % b.size();
        uint32_t v = rng_() % 2 ? 0xFFFFFFFFu : uint32_t(rng_() % 70000);
        for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
        break;
      }
    }
  }
  std::mt19937 rng_;
  Bytes lock_, query_;
};

TEST_F(LkTabSrv, SurvivesMutatedInputsWithAHealthProbeEvery200) {
  const char* secs = getenv("LKTABSRV_FUZZ_SECONDS");
  const char* seedText = getenv("LKTABSRV_FUZZ_SEED");
  const int seconds = secs != nullptr ? atoi(secs) : 20;
  const uint32_t seed = seedText != nullptr ? uint32_t(strtoul(seedText, nullptr, 10)) : uint32_t(time(nullptr));
  ASSERT_NO_FATAL_FAILURE(Start());
  ServerFuzz fuzz(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int inputs = 0, probes = 0;
  int kinds[6] = {};
  while (std::chrono::steady_clock::now() < end) {
    int kind = fuzz.One(server_->port());
    ASSERT_GE(kind, 0) << "no connection after " << inputs << " inputs (seed " << seed << ")";
    ++kinds[kind];
    if (++inputs % 200 == 0) {
      ASSERT_EQ(Probe("FUZZPROBE"), "") << "after " << inputs << " inputs (seed " << seed << ")\n"
                                        << ServerTrace().substr(0, 4000);
      ++probes;
    }
  }
  ASSERT_EQ(Probe("FUZZPROBE"), "") << "at the end (seed " << seed << ")";
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << "seed " << seed;
  std::ifstream err(dir_ + "/srv.err");
  std::string errors(std::istreambuf_iterator<char>(err), {});
  for (const char* bad : {"AddressSanitizer", "runtime error", "LeakSanitizer", "free()", "malloc()", "double free"})
    EXPECT_EQ(errors.find(bad), std::string::npos) << bad << " (seed " << seed << ")\n" << errors.substr(0, 4000);
  printf("server fuzz: seed %u, %d inputs (negotiations %d, requests %d, headers %d, NI prefixes %d, noise %d, "
         "series %d), %d probes passed\n",
         seed, inputs, kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], probes + 1);
}

}  // namespace

// ---- through the client head on REMOTESA -----------------------------------------------

namespace {

using lktest::FieldText;

// The lines a listing hands to the line callback: "name|arg|owner".
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
int CollectLine(const ORV_UTF16* name, const ORV_UTF16*, const ORV_UTF16* arg, const ORV_UTF16* user,
                const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t,
                int32_t, ORV_UTF16) {
  Lines().push_back(U8(Cut(name, ENQ_NAME_LN)) + "|" + U8(Cut(arg, ENQ_ARG_LN)) + "|" + U8(Cut(user, ENQ_KEY_LN)));
  return 0;
}

// The process of the test is a REMOTESA client of the server: its profile
// names the location, the host and the port.
class LkTabSrvRoad : public LkTabSrv {
 public:
  void SetUp() override {
    LkTabSrv::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
    orvparam_quiet();
    (void)orvparam_value(u"rdisp/TRACE");  // the table is complete before the seam goes in
    enqtest::Profile() = {{u"enque/process_location", u"REMOTESA"},
                          {u"enque/encni/hostname", u"127.0.0.1"},
                          {u"enque/encni/port", server_->Service()},
                          {u"ORVSYSTEMNAME", u"SRV"},
                          {u"ORVSYSTEM", U16(std::to_string(sysnr_))}};
    lktest::TestProfile::Use();
    savedLocation_ = ProcessLocation;
    EnqParamsForget();
    EnqSetFpToStoreInfo(CollectLine);
    Lines().clear();
  }
  void TearDown() override {
    EnsaResetForTest();
    EnqSetFpToStoreInfo(nullptr);
    lktest::TestProfile::Clear();
    enqtest::Profile().clear();
    EnqParamsForget();
    ProcessLocation = savedLocation_;
    LkTabSrv::TearDown();
  }
  // A server of other switches in place of the first one.
  void Restart(const std::vector<std::string>& env) {
    EnsaResetForTest();
    EXPECT_EQ(server_->Stop(), 0);
    lktest::RemoveOwnSystem(sysnr_);
    ASSERT_NO_FATAL_FAILURE(Start("", env));
    enqtest::Profile()[u"enque/encni/port"] = server_->Service();
  }
  // One client call of owner `who` (OWNER-<who>, whose update owner UPD-<who>
  // holds the locks): its code and the colliding owner.
  LockResult Call(ORV_UTF16 op, int who, const std::vector<Gra>& gras) {
    EnqCollisionInfo coll{};
    int rc = enctest::LockAsGranules(op, who, gras, &coll);
    return {rc, Cut(coll.CollUser, ENQ_KEY_LN)};
  }
  // A listing of the table name through the query client.
  int List(const std::u16string& name) {
    Lines().clear();
    std::u16string n = FieldText(name, ENQ_NAME_LN), a = FieldText(u"*", ENQ_ARG_LN), c = FieldText(u"*", ENQ_CLIENT_LN),
                   u = FieldText(u"*", ENQ_UNAME_LN);
    return EnqueQueryRemote(n.c_str(), a.c_str(), c.c_str(), u.c_str());
  }

 private:
  int32_t savedLocation_ = 0;
};

TEST_F(LkTabSrvRoad, ClientCallsLockCollideReleaseAndList) {
  const std::vector<Gra> k1 = {{u'E', u"ROADTAB", u"K1"}}, k2 = {{u'X', u"ROADTAB", u"K2"}};
  struct Step {
    const char* what;
    ORV_UTF16 op;
    int who;
    std::vector<Gra> gras;
    int rc;
    const char* collider;                // on a collision
    std::vector<std::string> listing;    // the table's lines afterwards
  } steps[] = {
      {"1 locks K1", u'1', 1, k1, 0, "", {"ROADTAB|K1|UPD-1"}},
      {"2 collides with 1", u'1', 2, k1, ENQ_FAIL, "UPD-1", {"ROADTAB|K1|UPD-1"}},
      {"1 locks K2", u'1', 1, k2, 0, "", {"ROADTAB|K1|UPD-1", "ROADTAB|K2|UPD-1"}},
      {"1 releases K1", u'2', 1, k1, 0, "", {"ROADTAB|K2|UPD-1"}},
      {"2 locks K1", u'1', 2, k1, 0, "", {"ROADTAB|K1|UPD-2", "ROADTAB|K2|UPD-1"}},
      {"1 releases all", u'3', 1, {}, 0, "", {"ROADTAB|K1|UPD-2"}},
  };
  for (const Step& s : steps) {
    LockResult r = Call(s.op, s.who, s.gras);
    EXPECT_EQ(r.rc, s.rc) << s.what << "\n" << ServerTrace();
    if (s.rc == ENQ_FAIL) {
      EXPECT_EQ(U8(r.collider), s.collider) << s.what;
    }
    ASSERT_EQ(List(u"ROADTAB"), 0) << s.what;
    std::sort(Lines().begin(), Lines().end());
    EXPECT_EQ(Lines(), s.listing) << s.what;
  }
}

TEST_F(LkTabSrvRoad, QueryClientReadsThreeThousandEntriesOnce) {
  std::set<std::string> want;
  for (int r = 0; r < 75; ++r) {
    std::vector<Gra> gras;
    for (int g = 0; g < 40; ++g) {
      std::string arg = "ARG" + std::to_string(r * 40 + g);
      gras.push_back({u'E', u"BIGTAB", U16(arg)});
      want.insert("BIGTAB|" + arg + "|UPD-7");
    }
    ASSERT_EQ(Call(u'1', 7, gras).rc, 0) << "request " << r;
  }
  ASSERT_EQ(List(u"BIGTAB"), 0) << ServerTrace();
  EXPECT_EQ(Lines().size(), want.size());
  EXPECT_TRUE(std::set<std::string>(Lines().begin(), Lines().end()) == want);
  // The server handed out snapshot packages, not one answer.
  std::string trace = ServerTrace();
  size_t packages = 0;
  for (size_t at = 0; (at = trace.find("GetSnapshotPck returning with 0", at)) != std::string::npos; ++at) ++packages;
  EXPECT_GE(packages, 2u);
}

// The server's overload answers: the client waits and sends again, and the
// request is served once the server takes it.
TEST_F(LkTabSrvRoad, ClientRetriesWhileTheServerIsOverloaded) {
  ASSERT_NO_FATAL_FAILURE(Restart({"LKTABSRV_OVERLOAD=2"}));
  EXPECT_EQ(Call(u'1', 1, {{u'E', u"OVLTAB", u"K"}}).rc, 0) << ServerTrace();
  EXPECT_EQ(Call(u'1', 2, {{u'E', u"OVLTAB", u"K"}}).rc, ENQ_FAIL);
  std::string trace = ServerTrace();
  EXPECT_NE(trace.find("overloaded (0 more)"), std::string::npos) << trace;
}


// A backup file that cannot be opened: a plain line in the server's log and
// on standard error at the start, and 'P' answers 8 (to a client that waits
// for the answer, enque/deque_wait_answer) instead of granting a permanent
// lock that a restart would lose.
TEST_F(LkTabSrvRoad, BackupFileThatCannotBeOpenedIsSaidAndRefusesPermanentLocks) {
  EnsaResetForTest();
  EXPECT_EQ(server_->Stop(), 0);
  lktest::RemoveOwnSystem(sysnr_);
  const std::string bad = dir_ + "/no-such-folder/ENQBCK";
  ASSERT_NO_FATAL_FAILURE(Start("enque/backup_file = " + bad + "\n"));
  enqtest::Profile()[u"enque/encni/port"] = server_->Service();
  // A client that waits for the answers of 'P' and releases hears the refusal.
  enqtest::Profile()[u"enque/deque_wait_answer"] = u"TRUE";
  EnqParamsForget();
  EXPECT_NE(ServerTrace().find("lktabsrv: the backup file " + bad +
                               " cannot be opened: permanent locks are refused (8) and lost at a restart"),
            std::string::npos)
      << ServerTrace();
  const std::vector<Gra> k = {{u'E', u"PERMTAB", u"K"}};
  ASSERT_EQ(Call(u'1', 1, k).rc, 0);
  EXPECT_EQ(Call(u'P', 1, {}).rc, ENQ_ERROR) << ServerTrace();
  // The lock itself stands.
  EXPECT_EQ(Call(u'1', 2, k).rc, ENQ_FAIL);
}

}  // namespace
