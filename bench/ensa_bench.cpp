// The REMOTESA road against the standalone server lktabsrv (started by this
// program, its own table under a system number of the benchmarks' range, see
// bench/README.md, a port the kernel picks),
// beside plain TCP echo over loopback, in one program and one run:
//   - BM_EnsaLockRoundTrip: one EnCcEnque2 per iteration, one granule,
//     alternately lock ('1') and release ('2'): one request round trip
//     through dispatcher, object stream, EnsaCli, EncCli and NI;
//   - BM_TcpEcho64: one 64-byte round trip per iteration to the yardstick
//     server of this program (a child process written as a real server of
//     framed messages is: one thread, one epoll loop, a buffered receive per
//     readable connection, one send per answer, TCP_NODELAY), as lktabsrv is
//     one thread over one epoll set;
//   - BM_TcpEchoRequestSize: the same with as many bytes out as a lock
//     request and as many back as its answer (NI length prefixes included;
//     "bytes out", "bytes in"), measured at start;
//   - BM_Throughput50Lock / BM_Throughput50Echo: 50 client processes (this
//     program again, started with --lock-client / --echo-client) released
//     at once, each doing lock/unlock pairs (or pairs of round trips of the
//     request's sizes); wall time of the whole, pairs per second of the
//     server in "pairs/s".
// System calls per request on each side ("sys/op cli", "sys/op srv") are
// counted by the kernel (a perf counter of the raw_syscalls:sys_enter
// tracepoint on this process, on each client process and on the server
// process) over exactly the measured loops; they read "-1" where the kernel
// refuses the counter. "srv us/op" is the server process's CPU time per
// request over the same loops. The last lines compare the road with its yardsticks
// (ratios of real and CPU time per request, and of pairs/s with 50 clients).
// The servers run in processes of their own, so the CPU column is the
// client's CPU per round trip; the real-time column is the round trip.
// lktabsrv waits through io_uring where the system offers it (its answers go
// with its next wait); ENSA_RING_WAIT=0 in the environment starts it with
// epoll_wait and a send per answer instead, for a comparison run beside.
// Run with --benchmark_repetitions=3 for medians. lktabsrv removes the
// objects of its system number when it stops.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_server.h"
#include "diag/diag.h"
#include "enc/enc.h"
#include "enq/enq.h"
#include "os/osseam.h"
#include "road_setup.h"

namespace {

constexpr int kClients = 50;
constexpr int kPairsPerClient = 1000;
constexpr size_t kEcho = 64;

std::string gSelf;
size_t gRequestBytes = 0;  // a lock request on the wire
size_t gAnswerBytes = 0;   // its answer

// ---- system calls counted by the kernel ----------------------------------------------------

// A counter of the system calls one process (0: this thread) enters, or
// none (Value() -1) where the kernel refuses it.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid) {
    static const long id = [] {
      FILE* f = fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
      if (f == nullptr) f = fopen("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id", "r");
      long v = -1;
      if (f != nullptr && fscanf(f, "%ld", &v) != 1) v = -1;
      if (f != nullptr) fclose(f);
      return v;
    }();
    if (id < 0) return;
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = uint64_t(id);
    a.sample_period = 0;
    fd_ = int(syscall(SYS_perf_event_open, &a, pid, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  int64_t Value() const {
    uint64_t v = 0;
    return fd_ >= 0 && read(fd_, &v, sizeof v) == ssize_t(sizeof v) ? int64_t(v) : -1;
  }

 private:
  int fd_ = -1;
};

// The CPU time of another process so far, in microseconds (-1 unknown).
double cpuMicros(pid_t pid) {
  clockid_t id;
  timespec t{};
  if (pid <= 0 || clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return -1;
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Calls per operation between two readings, or -1 without a counter.
double perOp(int64_t before, int64_t after, double ops) {
  return before < 0 || after < 0 || ops <= 0 ? -1 : double(after - before) / ops;
}

// ---- the servers -------------------------------------------------------------------

using benchsrv::Server;

// lktabsrv in a folder of its own, port 0; the port from its first line.
Server startLktabsrv() {
  std::string profile = "enque/encni/port = 0\nenque/encni/listen_address = 127.0.0.1\nenque/table_size = 8000\n";
  // ENSA_RING_WAIT=0: the server waits with epoll_wait and sends each answer
  // itself, as it does where the system offers no io_uring.
  if (const char* ring = getenv("ENSA_RING_WAIT")) profile += std::string("enque/encni/ring_wait = ") + ring + "\n";
  return benchsrv::Start(LK_SRV_PATH, "lk_bench_ensa", profile);
}

void stopServer(Server& s) { benchsrv::Stop(s); }

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The yardstick server, written as a real single-threaded server of
// framed messages would be: one epoll loop (level-triggered) over the
// listening socket and every connection, each connection read into a buffer
// of its own with one receive, every whole message in it answered with one
// send. A message is a 4-byte big-endian length and a body whose first 4
// bytes (big-endian) say how long the answer's body is; the answer is the
// same length prefix and that many bytes. So one round trip carries exactly
// as many bytes each way as the road it stands beside.
struct EchoConn {
  int fd = -1;
  std::vector<char> in;
  size_t have = 0;
};

// Answers every whole message of c's buffer: false when the peer is gone.
bool echoAnswer(EchoConn& c, std::vector<char>& out) {
  size_t at = 0;
  while (c.have - at >= 8) {
    uint32_t len, answer;
    memcpy(&len, c.in.data() + at, 4);
    memcpy(&answer, c.in.data() + at + 4, 4);
    len = ntohl(len);
    answer = ntohl(answer);
    if (len < 4 || len > (1u << 20) || answer > (1u << 20)) return false;
    if (c.have - at < 4 + size_t(len)) break;
    at += 4 + size_t(len);
    out.resize(4 + size_t(answer));
    uint32_t be = htonl(answer);
    memcpy(out.data(), &be, 4);
    for (size_t o = 0; o < out.size();) {
      ssize_t w = send(c.fd, out.data() + o, out.size() - o, MSG_NOSIGNAL);
      if (w <= 0) return false;
      o += size_t(w);
    }
  }
  memmove(c.in.data(), c.in.data() + at, c.have - at);
  c.have -= at;
  if (c.in.size() - c.have < 4096) c.in.resize(c.in.size() * 2);
  return true;
}

[[noreturn]] void echoLoop(int l) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  std::vector<epoll_event> evs(256);
  std::vector<char> out;
  for (;;) {
    int n = epoll_wait(ep, evs.data(), int(evs.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EchoConn*>(evs[size_t(i)].data.ptr);
      if (c == nullptr) {
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        noDelay(fd);
        c = new EchoConn{fd, std::vector<char>(65536), 0};
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        continue;
      }
      ssize_t got = recv(c->fd, c->in.data() + c->have, c->in.size() - c->have, 0);
      if (got > 0) c->have += size_t(got);
      if ((got < 0 && errno == EAGAIN) || (got > 0 && echoAnswer(*c, out))) continue;
      close(c->fd);  // epoll forgets it with its last descriptor
      delete c;
    }
  }
}

Server startEcho() {
  Server s;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 128) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return s;
  }
  s.port = ntohs(a.sin_port);
  pid_t pid = fork();
  if (pid == 0) echoLoop(l);
  close(l);
  s.pid = pid;
  return s;
}

int echoConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// One round trip of `out` bytes out and `in` bytes back (length prefixes
// included), as the client of a framed server writes it: one send, and
// receives until the answer is whole (one while it fits a segment).
struct EchoSizes {
  size_t out = kEcho, in = kEcho;
};

bool echoOnce(int fd, std::vector<char>& buf, EchoSizes z) {
  if (buf.size() < std::max(z.out, z.in)) buf.resize(std::max(z.out, z.in));
  uint32_t len = htonl(uint32_t(z.out - 4)), answer = htonl(uint32_t(z.in - 4));
  memcpy(buf.data(), &len, 4);
  memcpy(buf.data() + 4, &answer, 4);
  if (send(fd, buf.data(), z.out, MSG_NOSIGNAL) != ssize_t(z.out)) return false;
  for (size_t got = 0; got < z.in;) {
    ssize_t n = recv(fd, buf.data() + got, z.in - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// ---- the client of the REMOTESA road --------------------------------------------------

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// This process as a REMOTESA client of the server on `port`: 0, or the
// connect's code.
int clientReady(int port) {
  static std::vector<std::u16string> texts;
  static std::vector<ProfilePair> pairs;
  texts = {u"enque/process_location", u"REMOTESA", u"enque/encni/hostname", u"127.0.0.1",
           u"enque/encni/port",       u16(std::to_string(port)), u"ORVSYSTEM", u16(std::to_string(lktest::BenchSystemNumber())),
           u"ORVSYSTEMNAME",          u"BEN", u"rdisp/TRACE", u"0"};
  pairs.clear();
  for (size_t i = 0; i < texts.size(); i += 2) pairs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  pairs.push_back({nullptr, nullptr});
  orvparam_quiet();
  orvparam_set_extra(pairs.data(), 0);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = fopen("/dev/null", "w");
  TrcLevel = 0;
  EnqId_SuppressIpc();
  EnqParamsOnce();
  return ProcessLocation == ENQ_COM_REMOTESA && EnsaConnected() ? 0 : 8;
}

Server gLktabsrv, gEcho;

// The counters of both sides over one measured loop.
struct SideCounts {
  pid_t pid;
  SyscallCounter self{0}, server;
  int64_t c0, s0;
  double cpu0;
  explicit SideCounts(pid_t srv)
      : pid(srv), server(srv), c0(self.Value()), s0(server.Value()), cpu0(cpuMicros(srv)) {}
  void Report(benchmark::State& state, double requests) {
    state.counters["sys/op cli"] = perOp(c0, self.Value(), requests);
    state.counters["sys/op srv"] = perOp(s0, server.Value(), requests);
    double cpu1 = cpuMicros(pid);
    state.counters["srv us/op"] = cpu0 < 0 || cpu1 < 0 || requests <= 0 ? -1 : (cpu1 - cpu0) / requests;
  }
};

void BM_EnsaLockRoundTrip(benchmark::State& state) {
  if (gLktabsrv.port == 0 || clientReady(gLktabsrv.port) != 0) {
    state.SkipWithError("no lktabsrv or no connection");
    return;
  }
  roadsetup::RoadOwner o("SOLO", "KEY-SOLO");
  int64_t n = 0;
  SideCounts counts(gLktabsrv.pid);
  for (auto _ : state) {
    int rc = o.op((n++ & 1) == 0 ? u'1' : u'2');
    if (rc != 0) {
      state.SkipWithError("request refused");
      break;
    }
  }
  counts.Report(state, double(state.iterations()));
  if ((n & 1) != 0) o.op(u'2');
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes out"] = double(gRequestBytes);
  state.counters["bytes in"] = double(gAnswerBytes);
}
BENCHMARK(BM_EnsaLockRoundTrip);

void echoRoundTrips(benchmark::State& state, EchoSizes z) {
  int fd = gEcho.port != 0 ? echoConnect(gEcho.port) : -1;
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  std::vector<char> buf;
  SideCounts counts(gEcho.pid);
  for (auto _ : state)
    if (!echoOnce(fd, buf, z)) {
      state.SkipWithError("echo");
      break;
    }
  counts.Report(state, double(state.iterations()));
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_TcpEcho64(benchmark::State& state) { echoRoundTrips(state, EchoSizes{}); }
BENCHMARK(BM_TcpEcho64);

// ---- the size of a request on the wire -----------------------------------------------------

struct SizeSeam {
  ssize_t (*sendmsg)(int, const struct msghdr*, int);
  ssize_t (*recv)(int, void*, size_t, int);
  size_t out = 0, in = 0;
};
SizeSeam gSize;
ssize_t sizeSendmsg(int fd, const struct msghdr* m, int flags) {
  ssize_t n = gSize.sendmsg(fd, m, flags);
  if (n > 0) gSize.out += size_t(n);
  return n;
}
ssize_t sizeRecv(int fd, void* b, size_t len, int flags) {
  ssize_t n = gSize.recv(fd, b, len, flags);
  if (n > 0) gSize.in += size_t(n);
  return n;
}

// One lock request of the benchmark's kind, its bytes out and in counted.
void measureRequest() {
  if (gLktabsrv.port == 0 || clientReady(gLktabsrv.port) != 0) return;
  roadsetup::RoadOwner o("SIZE", "KEY-SIZE");
  o.pair();
  {
    OsSysOverride calls("bench-size");
    gSize = SizeSeam{calls->sendmsg, calls->recv};
    calls->sendmsg = sizeSendmsg;
    calls->recv = sizeRecv;
    o.op(u'1');
  }
  o.op(u'2');
  gRequestBytes = gSize.out;
  gAnswerBytes = gSize.in;
}

// ---- 50 client processes ------------------------------------------------------------------

// Starts kClients copies of this program in `mode`; each reports ready (one
// byte on `ready`), waits until `go` closes, does its pairs, and exits 0.
// The wall time from the release to the last exit, or a negative value.
int64_t gClientSyscalls = 0;  // summed over the clients of the runs; -1 without counters

double runClients(const char* mode, int port) {
  int ready[2], go[2], counts[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(counts) != 0) return -1;
  std::vector<pid_t> kids;
  for (int i = 0; i < kClients; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      close(counts[0]);
      std::string p = std::to_string(port), r = std::to_string(ready[1]), g = std::to_string(go[0]),
                  k = std::to_string(i), n = std::to_string(counts[1]);
      // The echo clients send and take as many bytes as a lock request and its answer.
      std::string out = std::to_string(gRequestBytes ? gRequestBytes : kEcho),
                  in = std::to_string(gAnswerBytes ? gAnswerBytes : kEcho);
      execl(gSelf.c_str(), gSelf.c_str(), mode, p.c_str(), r.c_str(), g.c_str(), k.c_str(), n.c_str(),
            out.c_str(), in.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    kids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  close(counts[1]);
  int up = 0;
  char c;
  while (up < kClients && read(ready[0], &c, 1) == 1) ++up;
  close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  close(go[1]);
  bool ok = up == kClients;
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t each = 0;
  for (int i = 0; i < kClients; ++i) {
    if (read(counts[0], &each, sizeof each) != ssize_t(sizeof each) || each < 0) {
      gClientSyscalls = -1;
      break;
    }
    if (gClientSyscalls >= 0) gClientSyscalls += each;
  }
  close(counts[0]);
  return ok ? secs : -1;
}

void throughput(benchmark::State& state, const char* mode, const Server& srv) {
  SyscallCounter server(srv.pid);
  int64_t s0 = server.Value();
  double cpu0 = cpuMicros(srv.pid);
  gClientSyscalls = 0;
  for (auto _ : state) {
    double secs = srv.port != 0 ? runClients(mode, srv.port) : -1;
    if (secs < 0) {
      state.SkipWithError("a client failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  // Two requests (round trips) a pair.
  double requests = 2.0 * kClients * kPairsPerClient * double(state.iterations());
  state.counters["sys/op srv"] = perOp(s0, server.Value(), requests);
  double cpu1 = cpuMicros(srv.pid);
  state.counters["srv us/op"] = cpu0 < 0 || cpu1 < 0 ? -1 : (cpu1 - cpu0) / requests;
  state.counters["sys/op cli"] = gClientSyscalls < 0 ? -1 : double(gClientSyscalls) / requests;
  state.counters["pairs/s"] = benchmark::Counter(double(kClients) * kPairsPerClient,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Throughput50Lock(benchmark::State& state) { throughput(state, "--lock-client", gLktabsrv); }
void BM_Throughput50Echo(benchmark::State& state) { throughput(state, "--echo-client", gEcho); }

// One client process: ready, wait for the release, kPairsPerClient pairs.
int clientMain(bool lock, int port, int readyFd, int goFd, int index, int countFd, EchoSizes z) {
  std::vector<char> buf;
  int fd = -1;
  std::string name = "C" + std::to_string(index);
  roadsetup::RoadOwner o(name, "KEY-" + name);
  if (lock) {
    // The first request connects: it goes before the release.
    if (clientReady(port) != 0 || o.pair() != 0) return 2;
  } else if ((fd = echoConnect(port)) < 0 || !echoOnce(fd, buf, z)) {
    return 2;
  }
  if (write(readyFd, "r", 1) != 1) return 3;
  char c;
  while (read(goFd, &c, 1) > 0) {
  }
  SyscallCounter self(0);
  int64_t c0 = self.Value();
  for (int i = 0; i < kPairsPerClient; ++i) {
    bool ok = lock ? o.pair() == 0 : echoOnce(fd, buf, z) && echoOnce(fd, buf, z);
    if (!ok) return 4;
  }
  int64_t c1 = self.Value();
  int64_t used = c0 < 0 || c1 < 0 ? -1 : c1 - c0;
  if (write(countFd, &used, sizeof used) != ssize_t(sizeof used)) return 5;
  return 0;
}

// The report the command line asks for (--benchmark_format,
// --benchmark_color), and the figures kept for the comparison at the end:
// per benchmark (name without arguments) the median of repetitions or the
// last run. The comparison goes to standard output after a console report,
// to standard error after any other, so that a JSON or CSV report stays whole.
class Collect : public benchmark::BenchmarkReporter {
 public:
  // The library's reporter for the flags, kept by the library: read after
  // benchmark::Initialize.
  Collect() : display_(benchmark::CreateDefaultDisplayReporter()) {
    console_ = dynamic_cast<benchmark::ConsoleReporter*>(display_) != nullptr;
  }
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void Finalize() override { display_->Finalize(); }
  struct Figures {
    double real = 0, cpu = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && medians_.count(name)) continue;
      if (r.run_type == Run::RT_Aggregate) medians_[name] = true;
      Figures& f = figures_[name];
      f.real = r.GetAdjustedRealTime();
      f.cpu = r.GetAdjustedCPUTime();
      for (const auto& [k, c] : r.counters) f.counters[k] = c.value;
    }
    display_->ReportRuns(runs);
  }
  void Summary() {
    FILE* out = console_ ? stdout : stderr;
    auto has = [&](const char* n) { return figures_.count(n) != 0; };
    auto line = [&](const char* what, const char* road, const char* yard) {
      if (!has(road) || !has(yard)) return;
      Figures &a = figures_[road], &b = figures_[yard];
      fprintf(out, "%-44s real %.2fx  cpu %.2fx   sys/op cli %.2f vs %.2f, srv %.2f vs %.2f   srv us/op %.1f vs %.1f\n",
              what, a.real / b.real, a.cpu / b.cpu, a.counters["sys/op cli"], b.counters["sys/op cli"],
              a.counters["sys/op srv"], b.counters["sys/op srv"], a.counters["srv us/op"], b.counters["srv us/op"]);
    };
    fprintf(out, "\nrequest %zu bytes out, answer %zu bytes in (NI length prefix included)\n", gRequestBytes,
            gAnswerBytes);
    line("REMOTESA request / echo of the request size", "BM_EnsaLockRoundTrip", "BM_TcpEchoRequestSize");
    line("REMOTESA request / 64-byte echo", "BM_EnsaLockRoundTrip", "BM_TcpEcho64");
    if (has("BM_Throughput50Lock") && has("BM_Throughput50Echo")) {
      Figures &a = figures_["BM_Throughput50Lock"], &b = figures_["BM_Throughput50Echo"];
      fprintf(out, "%-44s pairs/s %.0f vs %.0f = %.2fx   sys/op cli %.2f vs %.2f, srv %.2f vs %.2f   srv us/op %.1f vs %.1f\n",
              "lktabsrv / echo server, 50 clients", a.counters["pairs/s"], b.counters["pairs/s"],
              a.counters["pairs/s"] / b.counters["pairs/s"], a.counters["sys/op cli"], b.counters["sys/op cli"],
              a.counters["sys/op srv"], b.counters["sys/op srv"], a.counters["srv us/op"], b.counters["srv us/op"]);
    }
  }

 private:
  benchmark::BenchmarkReporter* display_;
  bool console_ = true;
  std::map<std::string, Figures> figures_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  if (argc == 9 && (strcmp(argv[1], "--lock-client") == 0 || strcmp(argv[1], "--echo-client") == 0))
    return clientMain(argv[1][2] == 'l', atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                      atoi(argv[6]), EchoSizes{size_t(atol(argv[7])), size_t(atol(argv[8]))});
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = 0, gSelf = self;
  signal(SIGPIPE, SIG_IGN);
  gEcho = startEcho();
  gLktabsrv = startLktabsrv();
  measureRequest();
  if (gRequestBytes > 0)
    benchmark::RegisterBenchmark("BM_TcpEchoRequestSize", [](benchmark::State& st) {
      echoRoundTrips(st, EchoSizes{gRequestBytes, gAnswerBytes});
      st.counters["bytes out"] = double(gRequestBytes);
      st.counters["bytes in"] = double(gAnswerBytes);
    });
  // The 50-client runs come last: what their many connections leave behind
  // on both servers is not measured by the round trips of one client.
  benchmark::RegisterBenchmark("BM_Throughput50Lock", BM_Throughput50Lock)
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Throughput50Echo", BM_Throughput50Echo)
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  collect.Summary();
  benchmark::Shutdown();
  stopServer(gLktabsrv);
  if (gEcho.pid > 0) {
    kill(gEcho.pid, SIGKILL);
    waitpid(gEcho.pid, nullptr, 0);
  }
  return 0;
}
