// The harness of the standalone enqueue server's tests: the program started
// on a free port with a system number of the test's own (`ServerProc`), the
// requests in the client's forms, the client connections (`EnsaConn` over
// the system's own client pieces, `RawConn` over a plain socket for the
// frames no client of ours would send), the fixture `LkTabSrv` and the
// `Prober` that times two connections of its own. The tests, one file per
// theme, are srv_*_test.cpp beside it.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include <iostream>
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
#include "support/schedstat.h"
#include "support/support.h"

namespace srvtest {

using enctest::Bytes;
using enctest::Frag;
using enctest::ParamList;
using exttest::Gra;

// ---- the server process ------------------------------------------------------------------

// The server program of the build tree. srv_start_test.cpp defines it, the
// one file the build gives the path: in every other file it would make the
// compile differ from one clone to the next (a compiler cache serves the rest).
extern const char* const kSrvExe;

// In a forked child: runs the server program `exe` with `argv` (argv[0] its
// name); exit code 127 when it cannot be run.
[[noreturn]] inline void ExecServer(std::vector<std::string>& argv, const char* exe = kSrvExe) {
  std::vector<char*> v;
  for (std::string& a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  execv(exe, v.data());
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
    std::vector<std::string> argv = {"lktabsrv", "pf=" + dir + "/srv.pfl", "NR=" + std::to_string(sysnr)};
    // Trace level 2 unless the caller gives one (the first given counts).
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("TR=", 0) == 0; }))
      argv.push_back("TR=2");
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
      if (nofile > 0) {
        rlimit lim{rlim_t(nofile), rlim_t(nofile)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
      }
      if (fsize > 0) {
        rlimit lim{rlim_t(fsize), rlim_t(fsize)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
      }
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
  // The descriptor limit (soft and hard) the next start runs under; 0: the test's own.
  int nofile = 0;
  // The file-size limit in bytes (ulimit -f) of the next start; 0: the test's own.
  long fsize = 0;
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

inline std::u16string Cut(const ORV_UTF16* s, size_t n) {
  std::u16string r(s, n);
  while (!r.empty() && (r.back() == u' ' || r.back() == 0)) r.pop_back();
  return r;
}
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A lock request of `owner` as the client head writes it: the request record
// filled, then its external form with its header.
inline Bytes LockForm(char16_t op, const std::u16string& owner, const std::vector<Gra>& gras) {
  exttest::FillRecord(op, gras);
  exttest::PutField(EnqGlobalReq.User, owner, ENQ_KEY_LN);
  exttest::PutField(EnqGlobalReq.UsVB, owner, ENQ_KEY_LN);
  Bytes f = exttest::WriteForm(65536);
  f.resize(OrvGetBe32(&f[34]));
  return f;
}

inline void PutHost32(Bytes& f, size_t at, uint32_t v) { memcpy(&f[at], &v, 4); }
inline uint32_t GetHost32(const Bytes& f, size_t at) {
  uint32_t v;
  memcpy(&v, &f[at], 4);
  return v;
}
inline void PutHostText(Bytes& f, size_t at, const std::u16string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = i < s.size() ? s[i] : u' ';
    memcpy(&f[at + 2 * i], &c, 2);
  }
}

// A query form (listing start) in host order, as the query client writes it.
inline Bytes QueryForm(const std::u16string& name, const std::u16string& arg) {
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
inline std::vector<std::u16string> RowArgs(const Bytes& a) {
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
  int fd() const { return fd_; }
  bool Raw(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Sends what the socket takes now: the bytes sent, or -1 once the server
  // has closed the connection.
  ssize_t SendSome(const uint8_t* p, size_t n) {
    ssize_t k = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return k;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  // Sends `block` again and again, each call going on where the last one
  // stopped: a send the socket took only in part never cuts a message in
  // two. The bytes sent, or -1 once the server has closed the connection.
  ssize_t SendRepeating(const Bytes& block) {
    const ssize_t k = SendSome(block.data() + repeatAt_, block.size() - repeatAt_);
    if (k > 0) repeatAt_ = (repeatAt_ + size_t(k)) % block.size();
    return k;
  }
  bool Msg(const Bytes& body) {
    Bytes m;
    enctest::AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return Raw(m);
  }
  // One NI message (false at the end, or when nothing came for waitMs: 10 s
  // by default; an answer behind much work of the server waits longer, as
  // a busy host stretches that work, and a close still ends the wait).
  bool Read(Bytes* body, int waitMs = 10000) {
    uint8_t len[4];
    if (!ReadAll(len, 4, waitMs)) return false;
    body->resize(OrvGetBe32(len));
    return body->empty() || ReadAll(body->data(), body->size(), waitMs);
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
  bool ReadAll(uint8_t* p, size_t n, int waitMs = 10000) { return enctest::ReadFull(fd_, p, n, waitMs); }
  int fd_ = -1;
  size_t repeatAt_ = 0;  // where SendRepeating goes on in its block
  bool ok_ = false;
  uint32_t ids_ = 0;
};

// A request form as one request fragment (client header and object stream)
// with message id `id`.
inline Bytes RequestFrag(uint32_t id, const Bytes& form) {
  Bytes s(65536);
  int32_t sl = 0;
  EXPECT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &sl, int32_t(s.size())), 0);
  Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  data.insert(data.end(), s.begin(), s.begin() + sl);
  return Frag(id, uint32_t(data.size() + 20), 1, 0, 0, 0, data);
}
// A lock request of `owner`; a listing of the whole table.
inline Bytes LockFrag(uint32_t id, const std::u16string& owner, const std::vector<Gra>& gras) {
  return RequestFrag(id, LockForm(u'1', owner, gras));
}
inline Bytes ListingFrag(uint32_t id, const std::u16string& table) { return RequestFrag(id, QueryForm(table, u"*")); }

// ---- the fixture ---------------------------------------------------------------------

// The server's lock file of system number `nr`: in /dev/shm, in /tmp on a
// host without it.
inline std::string LockFilePath(int nr) {
  struct stat st {};
  const char* dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/lktabsrv_" + std::to_string(nr) + ".lock";
}

// The server's lock files of system number `nr` (a killed server leaves its
// file behind), as long as no server holds them. Whatever else lies at the
// name (a link, a FIFO, a folder a test planted) goes too, without a wait.
inline void RemoveStaleLockFiles(int nr) {
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    const std::string path = std::string(dir) + "/lktabsrv_" + std::to_string(nr) + ".lock";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      rmdir(path.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      unlink(path.c_str());
      continue;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
}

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
    RemoveStaleLockFiles(sysnr_);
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
    std::ifstream in(dir_ + "/dev_lktabsrv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The lines of the trace that hold `what`.
  std::string TraceLines(const std::string& what) {
    std::ifstream in(dir_ + "/dev_lktabsrv");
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

// Nanoseconds the threads of process `pid` (0: the calling thread) have spent
// runnable but waiting for a processor, -1 when the kernel does not say.
inline int64_t RunQueueWaitNs(pid_t pid) { return lktest::SchedStatNs(pid, true); }
// Nanoseconds the threads of process `pid` have run on a processor (the
// first field of schedstat), -1 when the kernel does not say.
inline int64_t RunNs(pid_t pid) { return lktest::SchedStatNs(pid, false); }

// The steps a thread of the test makes at a pace (a change of a file, a
// pass of reads): the clock read before and after each.
using PaceClock = std::chrono::steady_clock;
using PacedSteps = std::vector<std::pair<PaceClock::time_point, PaceClock::time_point>>;
// The longest time up to `until` in which the thread of `steps` may have
// made none while it meant to, what the host took from it where that is
// long against its pace: from the clock read before one step to that read
// after the next (a bound from above), after the last one to `meantUntil`
// (where it meant to stop).
inline std::chrono::milliseconds LongestWithoutAStep(const PacedSteps& steps, PaceClock::time_point meantUntil,
                                                     PaceClock::time_point until) {
  PaceClock::duration longest{};
  for (size_t i = 0; i < steps.size() && steps[i].first < until; ++i) {
    const PaceClock::time_point next = i + 1 < steps.size() ? steps[i + 1].second : meantUntil;
    longest = std::max(longest, std::min(next, until) - steps[i].first);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Two connections of their own that lock, collide and release, again and
// again, timing every answer. Given the server's pid, an answer's wait leaves
// out the time the host kept the server's threads or the probe's own thread
// from a processor (their run-queue waits): on a busy host the wait the
// server itself caused is what the bounds speak of; and the processor time
// the server spent while an answer was awaited (the work it did before it
// came to the probe's request), which a busy host does not stretch at all,
// and what of it surely came ahead of the probe's request: the time the
// probe's own thread waited for a processor meanwhile (its request not yet
// sent, or its answer not yet read) is left out on every processor the
// server may run on.
class Prober {
 public:
  explicit Prober(uint16_t port, pid_t server = 0) : a_(port), b_(port), server_(server) {
    ok_ = a_.Negotiate() && b_.Negotiate();
  }
  // One round: what went wrong ("" when nothing did).
  std::string Round(const std::u16string& tab) {
    if (!ok_) return "no negotiation";
    const std::vector<Gra> k = {{u'E', tab, u"PROBE"}};
    std::string out;
    auto check = [&](const char* what, RawConn& c, char16_t op, const char16_t* owner, int rc) {
      const int64_t q0 = queued(), own0 = RunQueueWaitNs(0), r0 = server_ != 0 ? RunNs(server_) : -1;
      auto t0 = std::chrono::steady_clock::now();
      LockResult r = Lock(c, op, owner, k);
      auto waited = std::chrono::steady_clock::now() - t0;
      const int64_t q1 = queued(), own1 = RunQueueWaitNs(0), r1 = server_ != 0 ? RunNs(server_) : -1;
      if (r0 >= 0 && r1 >= r0) {
        const std::chrono::nanoseconds ran(r1 - r0);
        longestRun_ = std::max(longestRun_, ran);
        const std::chrono::nanoseconds away(own0 >= 0 && own1 >= own0 ? (own1 - own0) * serverCpus() : 0);
        if (ran - std::min(ran, away) > longestAhead_) {
          longestAhead_ = ran - std::min(ran, away);
          aheadRan_ = ran;
          aheadAway_ = away;
        }
      }
      if (q0 >= 0 && q1 >= q0) waited -= std::min(waited, std::chrono::steady_clock::duration(std::chrono::nanoseconds(q1 - q0)));
      longest_ = std::max(longest_, waited);
      if (r.rc != rc) out += std::string(what) + ": rc " + std::to_string(r.rc) + "; ";
    };
    check("A locks", a_, u'1', u"PROBE-A", 0);
    check("B collides", b_, u'1', u"PROBE-B", ENQ_FAIL);
    check("A releases", a_, u'2', u"PROBE-A", 0);
    ++rounds_;
    return out;
  }
  std::chrono::steady_clock::duration longest() const { return longest_; }
  // The most processor time the server spent during one awaited answer.
  std::chrono::nanoseconds longestServerRun() const { return longestRun_; }
  // The most of it that surely came ahead of the probe's request, and what
  // that answer's figures were.
  std::chrono::nanoseconds longestServerRunAhead() const { return longestAhead_; }
  std::string AheadText() const {
    auto ms = [](std::chrono::nanoseconds d) { return std::to_string(d.count() / 1000000); };
    return ms(aheadRan_) + " ms of the server's processor time, less " + ms(aheadAway_) +
           " ms its processors may have run while the probe's thread waited for one";
  }
  int rounds() const { return rounds_; }

 private:
  // The processors the server may run on at once: those it may use, no
  // more than its threads (1 where it cannot be read).
  int serverCpus() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (server_ == 0 || sched_getaffinity(server_, sizeof set, &set) != 0) return 1;
    int threads = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(server_) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++threads;
    return std::max(1, std::min(CPU_COUNT(&set), threads));
  }
  // The run-queue waits of the server and of this thread, -1 unknown or
  // without a server.
  int64_t queued() const {
    if (server_ == 0) return -1;
    const int64_t s = RunQueueWaitNs(server_), own = RunQueueWaitNs(0);
    return s < 0 || own < 0 ? -1 : s + own;
  }

  RawConn a_, b_;
  pid_t server_;
  bool ok_ = false;
  std::chrono::steady_clock::duration longest_{};
  std::chrono::nanoseconds longestRun_{};
  std::chrono::nanoseconds longestAhead_{}, aheadRan_{}, aheadAway_{};
  int rounds_ = 0;
};
}  // namespace srvtest
