// The REMOTESA road against the standalone server lktabsrv (started by this
// program, its own table under system number 06, a port the kernel picks),
// beside plain TCP echo over loopback, in one program and one run:
//   - BM_EnsaLockRoundTrip: one EnCcEnque2 per iteration, one granule,
//     alternately lock ('1') and release ('2'): one request round trip
//     through dispatcher, object stream, EnsaCli, EncCli and NI;
//   - BM_TcpEcho64: one 64-byte round trip per iteration to an echo server
//     of this program (a child process, one poll loop, TCP_NODELAY);
//   - BM_Throughput50Lock / BM_Throughput50Echo: 50 client processes (this
//     program again, started with --lock-client / --echo-client) released
//     at once, each doing lock/unlock pairs (or pairs of echo round trips);
//     wall time of the whole, pairs per second of the server in "pairs/s".
// The servers run in processes of their own, so the CPU column is the
// client's CPU per round trip; the real-time column is the round trip.
// Run with --benchmark_repetitions=3 for medians. lktabsrv removes the
// objects of its system number when it stops.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enc/enc.h"
#include "enq/enq.h"
#include "road_setup.h"

namespace {

constexpr int kServerSystem = 6;  // lktabsrv's table; outside the tests' numbers
constexpr int kClientSystem = 8;  // the clients' number (they make no objects)
constexpr int kClients = 50;
constexpr int kPairsPerClient = 1000;
constexpr size_t kEcho = 64;

std::string gSelf;

// ---- the servers -------------------------------------------------------------------

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

// lktabsrv in a folder of its own, port 0; the port from its first line.
Server startLktabsrv() {
  Server s;
  char tmpl[] = "/tmp/lk_bench_ensa_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return s;
  s.dir = tmpl;
  std::string pf = s.dir + "/SRV.PFL";
  FILE* f = fopen(pf.c_str(), "w");
  if (f == nullptr) return s;
  fprintf(f, "enque/encni/port = 0\nenque/table_size = 8000\n");
  fclose(f);
  int out[2];
  if (pipe(out) != 0) return s;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(s.dir.c_str()) != 0) _exit(127);
    std::string a1 = "pf=" + pf, a2 = "NR=" + std::to_string(kServerSystem);
    setenv("NODNSZEVURUROZOZE", "1", 1);
    execl(LK_SRV_PATH, LK_SRV_PATH, a1.c_str(), a2.c_str(), "TR=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  s.pid = pid;
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  size_t at = line.find("listening on port ");
  if (at != std::string::npos) s.port = atoi(line.c_str() + at + 18);
  return s;
}

void stopServer(Server& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  s = Server{};
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The echo server: one poll loop over the listening socket and every
// connection, each read written straight back.
Server startEcho() {
  Server s;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (pid == 0) {
    std::vector<pollfd> fds{{l, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) noDelay(c), fds.push_back({c, POLLIN, 0});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(fds[i].fd);
          fds.erase(fds.begin() + long(i--));
          continue;
        }
        for (ssize_t o = 0; o < n;) {
          ssize_t w = send(fds[i].fd, buf + o, size_t(n - o), MSG_NOSIGNAL);
          if (w <= 0) break;
          o += w;
        }
      }
    }
  }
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

bool echoOnce(int fd, char* buf) {
  if (send(fd, buf, kEcho, MSG_NOSIGNAL) != ssize_t(kEcho)) return false;
  for (size_t got = 0; got < kEcho;) {
    ssize_t n = recv(fd, buf + got, kEcho - got, 0);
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
           u"enque/encni/port",       u16(std::to_string(port)), u"ORVSYSTEM", u16(std::to_string(kClientSystem)),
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

void BM_EnsaLockRoundTrip(benchmark::State& state) {
  if (gLktabsrv.port == 0 || clientReady(gLktabsrv.port) != 0) {
    state.SkipWithError("no lktabsrv or no connection");
    return;
  }
  roadsetup::RoadOwner o("SOLO", "KEY-SOLO");
  int64_t n = 0;
  for (auto _ : state) {
    int rc = o.op((n++ & 1) == 0 ? u'1' : u'2');
    if (rc != 0) {
      state.SkipWithError("request refused");
      break;
    }
  }
  if ((n & 1) != 0) o.op(u'2');
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnsaLockRoundTrip);

void BM_TcpEcho64(benchmark::State& state) {
  int fd = gEcho.port != 0 ? echoConnect(gEcho.port) : -1;
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  char buf[kEcho] = {};
  for (auto _ : state)
    if (!echoOnce(fd, buf)) {
      state.SkipWithError("echo");
      break;
    }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpEcho64);

// ---- 50 client processes ------------------------------------------------------------------

// Starts kClients copies of this program in `mode`; each reports ready (one
// byte on `ready`), waits until `go` closes, does its pairs, and exits 0.
// The wall time from the release to the last exit, or a negative value.
double runClients(const char* mode, int port) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return -1;
  std::vector<pid_t> kids;
  for (int i = 0; i < kClients; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      std::string p = std::to_string(port), r = std::to_string(ready[1]), g = std::to_string(go[0]),
                  k = std::to_string(i);
      execl(gSelf.c_str(), gSelf.c_str(), mode, p.c_str(), r.c_str(), g.c_str(), k.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    kids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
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
  return ok ? secs : -1;
}

void throughput(benchmark::State& state, const char* mode, int port) {
  for (auto _ : state) {
    double secs = port != 0 ? runClients(mode, port) : -1;
    if (secs < 0) {
      state.SkipWithError("a client failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["pairs/s"] = benchmark::Counter(double(kClients) * kPairsPerClient,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Throughput50Lock(benchmark::State& state) { throughput(state, "--lock-client", gLktabsrv.port); }
BENCHMARK(BM_Throughput50Lock)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Throughput50Echo(benchmark::State& state) { throughput(state, "--echo-client", gEcho.port); }
BENCHMARK(BM_Throughput50Echo)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One client process: ready, wait for the release, kPairsPerClient pairs.
int clientMain(bool lock, int port, int readyFd, int goFd, int index) {
  char buf[kEcho] = {};
  int fd = -1;
  std::string name = "C" + std::to_string(index);
  roadsetup::RoadOwner o(name, "KEY-" + name);
  if (lock) {
    // The first request connects: it goes before the release.
    if (clientReady(port) != 0 || o.pair() != 0) return 2;
  } else if ((fd = echoConnect(port)) < 0 || !echoOnce(fd, buf)) {
    return 2;
  }
  if (write(readyFd, "r", 1) != 1) return 3;
  char c;
  while (read(goFd, &c, 1) > 0) {
  }
  for (int i = 0; i < kPairsPerClient; ++i) {
    bool ok = lock ? o.pair() == 0 : echoOnce(fd, buf) && echoOnce(fd, buf);
    if (!ok) return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  if (argc == 6 && (strcmp(argv[1], "--lock-client") == 0 || strcmp(argv[1], "--echo-client") == 0))
    return clientMain(argv[1][2] == 'l', atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = 0, gSelf = self;
  signal(SIGPIPE, SIG_IGN);
  gEcho = startEcho();
  gLktabsrv = startLktabsrv();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopServer(gLktabsrv);
  if (gEcho.pid > 0) {
    kill(gEcho.pid, SIGKILL);
    waitpid(gEcho.pid, nullptr, 0);
  }
  return 0;
}
