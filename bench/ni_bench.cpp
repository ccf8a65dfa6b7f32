// Round trip of a 64-byte message between two processes over loopback:
//   NiEcho64          one NI connection as NI makes it (non-blocking socket),
//                     write and read with time-out -1;
//   NiEcho64Blocking  the same connection switched to blocking mode;
//   PlainTcpEcho64    a plain blocking TCP echo written here: send 64 bytes,
//                     receive until 64 bytes are in (TCP_NODELAY on both ends).
// Also: a select over 1,000 idle NI handles and 1 active one (Ni2Select)
// next to a plain poll() over the same descriptors; and the round trip of a
// large message (SocketBuffers/<bytes>/<floor>) on stream sockets sized by the
// kernel (floor 0, as NI leaves them) or raised to 32768 bytes when smaller
// (floor 1, the buffer floor that NI gives datagram sockets only).
// The echo side runs in a child process. System calls are counted through the
// OS layer's system-call table in both processes (the plain echo counts its
// own calls); the counters report calls per round trip on each side.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <poll.h>

#include <vector>

#include "ni/ni.h"
#include "ni/nipub.h"
#include "os/osseam.h"

namespace {

constexpr int kLen = 64;

// --- counting the socket calls --------------------------------------------------------------

std::atomic<long> gCalls{0};
const OsSysCalls* gReal = nullptr;

ssize_t cSend(int fd, const void* b, size_t n, int f) { ++gCalls; return gReal->send(fd, b, n, f); }
ssize_t cSendmsg(int fd, const struct msghdr* m, int f) { ++gCalls; return gReal->sendmsg(fd, m, f); }
ssize_t cRecv(int fd, void* b, size_t n, int f) { ++gCalls; return gReal->recv(fd, b, n, f); }
int cPoll(struct pollfd* p, nfds_t n, int t) { ++gCalls; return gReal->poll(p, n, t); }
int cIoctl(int fd, unsigned long r, int* a) { ++gCalls; return gReal->ioctlInt(fd, r, a); }
int cFcntl(int fd, int c, int a) { ++gCalls; return gReal->fcntlInt(fd, c, a); }
int cGetsockopt(int fd, int l, int o, void* v, socklen_t* n) { ++gCalls; return gReal->getsockopt(fd, l, o, v, n); }
int cSetsockopt(int fd, int l, int o, const void* v, socklen_t n) { ++gCalls; return gReal->setsockopt(fd, l, o, v, n); }

// Counts the socket calls while `counting` lives.
void CountCalls(std::optional<OsSysOverride>& counting) {
  gReal = OsSysReal();
  counting.emplace("counting");
  OsSysOverride& c = *counting;
  c->send = cSend;
  c->sendmsg = cSendmsg;
  c->recv = cRecv;
  c->poll = cPoll;
  c->ioctlInt = cIoctl;
  c->fcntlInt = cFcntl;
  c->getsockopt = cGetsockopt;
  c->setsockopt = cSetsockopt;
}

// The child's figures come back through a pipe: round trips and calls.
struct ChildReport {
  long roundTrips;
  long calls;
};

void SetCounters(benchmark::State& state, long clientCalls, const ChildReport& child) {
  long trips = static_cast<long>(state.iterations());
  state.counters["calls_client"] = trips ? static_cast<double>(clientCalls) / trips : 0;
  state.counters["calls_server"] =
      child.roundTrips ? static_cast<double>(child.calls) / child.roundTrips : 0;
}

ChildReport ReadReport(int fd, pid_t child) {
  ChildReport r = {0, 0};
  if (read(fd, &r, sizeof r) != sizeof r) r = {0, 0};
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  return r;
}

// --- NI --------------------------------------------------------------------------------

const NI_NODEADDR kLoop = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};

void NiEcho(benchmark::State& state, bool blocking) {
  NiInit();
  NITAB_ENTRY* lis = nullptr;
  uint16_t port = 0;
  if (NiIListen(&kLoop, &port, NI_PROTO_FAM_IPv4, 0, &lis) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    NITAB_ENTRY* s = nullptr;
    if (NiIAccept(lis, 10000, &s) != 0) _exit(2);
    if (blocking) NiIBlockMode(s, 1, 0);
    std::optional<OsSysOverride> counting;
    CountCalls(counting);
    long start = gCalls.load();
    ChildReport r = {0, 0};
    char buf[kLen];
    for (;;) {
      int n = 0, w = 0;
      if (NiIRead(s, buf, kLen, -1, NI_MESG_IO, &n) != 0) break;
      if (NiIWrite(s, buf, n, -1, NI_MESG_IO, &w) != 0) break;
      ++r.roundTrips;
    }
    r.calls = gCalls.load() - start - 1;  // less the read that met the close
    if (write(pipeFd[1], &r, sizeof r) != sizeof r) _exit(3);
    _exit(0);
  }
  close(pipeFd[1]);
  NiICloseHandle(lis, 0, 0);
  NITAB_ENTRY* c = nullptr;
  if (NiIConnect(&kLoop, port, 10000, &c) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  if (blocking) NiIBlockMode(c, 1, 0);
  char msg[kLen], got[kLen];
  memset(msg, 'm', kLen);
  std::optional<OsSysOverride> counting;
  CountCalls(counting);
  long before = gCalls.load();
  for (auto _ : state) {
    int w = 0, n = 0;
    if (NiIWrite(c, msg, kLen, -1, NI_MESG_IO, &w) != 0 ||
        NiIRead(c, got, kLen, -1, NI_MESG_IO, &n) != 0 || n != kLen) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  long clientCalls = gCalls.load() - before;
  counting.reset();
  NiICloseHandle(c, 0, 0);
  SetCounters(state, clientCalls, ReadReport(pipeFd[0], child));
  NiExit();
}

void BM_NiEcho64(benchmark::State& state) { NiEcho(state, false); }
void BM_NiEcho64Blocking(benchmark::State& state) { NiEcho(state, true); }

// --- the plain echo ----------------------------------------------------------------------

// Sends all bytes and receives exactly n bytes, counting the calls.
bool SendAll(int fd, const char* p, int n, long* calls) {
  while (n > 0) {
    ++*calls;
    ssize_t k = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<int>(k);
  }
  return true;
}
bool RecvAll(int fd, char* p, int n, long* calls) {
  while (n > 0) {
    ++*calls;
    ssize_t k = recv(fd, p, static_cast<size_t>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<int>(k);
  }
  return true;
}

// A listening socket on a free loopback port (its address in *a), or -1.
int ListenLoopback(sockaddr_in* a) {
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  if (bind(lis, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 || listen(lis, 1) != 0 ||
      getsockname(lis, reinterpret_cast<sockaddr*>(a), &len) != 0) {
    close(lis);
    return -1;
  }
  return lis;
}

void BM_PlainTcpEcho64(benchmark::State& state) {
  sockaddr_in a = {};
  int lis = ListenLoopback(&a);
  if (lis < 0) {
    state.SkipWithError("listen failed");
    return;
  }
  int one = 1;
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    int s = accept(lis, nullptr, nullptr);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ChildReport r = {0, 0};
    char buf[kLen];
    long calls = 0;
    while (RecvAll(s, buf, kLen, &calls) && SendAll(s, buf, kLen, &calls)) ++r.roundTrips;
    r.calls = calls - 1;
    if (write(pipeFd[1], &r, sizeof r) != sizeof r) _exit(3);
    _exit(0);
  }
  close(pipeFd[1]);
  close(lis);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char msg[kLen], got[kLen];
  memset(msg, 'm', kLen);
  long calls = 0;
  for (auto _ : state) {
    if (!SendAll(c, msg, kLen, &calls) || !RecvAll(c, got, kLen, &calls)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(c);
  SetCounters(state, calls, ReadReport(pipeFd[0], child));
}

// --- select over many idle handles and one active one ----------------------------------------

constexpr int kIdle = 1000;

struct ManyHandles {
  std::vector<NITAB_ENTRY*> servers;
  std::vector<NITAB_ENTRY*> clients;
  bool ok = false;
  ManyHandles() {
    NiInit3(4096, 0);
    NITAB_ENTRY* lis = nullptr;
    uint16_t port = 0;
    if (NiIListen(&kLoop, &port, NI_PROTO_FAM_IPv4, 0, &lis) != 0) return;
    for (int i = 0; i <= kIdle; ++i) {
      NITAB_ENTRY *c = nullptr, *s = nullptr;
      if (NiIConnect(&kLoop, port, 10000, &c) != 0 || NiIAccept(lis, 10000, &s) != 0) return;
      clients.push_back(c);
      servers.push_back(s);
    }
    NiICloseHandle(lis, 0, 0);
    int w = 0;
    // The last one receives a message nobody reads: it stays ready.
    if (NiIWrite(clients.back(), "x", 1, 5000, NI_MESG_IO, &w) != 0) return;
    if (NiIPeek(servers.back(), 1, 5000) != 0) return;
    ok = true;
  }
};

ManyHandles& Many() {
  static ManyHandles m;
  return m;
}

void BM_NiSelect1000Idle1Active(benchmark::State& state) {
  ManyHandles& m = Many();
  if (!m.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  NI_HDLSET all;
  memset(&all, 0, sizeof all);
  for (NITAB_ENTRY* s : m.servers) {
    all.bits[s->hdl >> 5] |= 1u << (s->hdl & 31);
    ++all.hdl_count;
  }
  NI_HDLSET set;
  for (auto _ : state) {
    set = all;
    if (Ni2Select(&set, nullptr, 0) != 0 || set.hdl_count != 1) {
      state.SkipWithError("select failed");
      break;
    }
  }
}

void BM_Poll1000Idle1Active(benchmark::State& state) {
  ManyHandles& m = Many();
  if (!m.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<struct pollfd> fds;
  for (NITAB_ENTRY* s : m.servers) fds.push_back({s->con.mSocket.socketNo, POLLIN, 0});
  for (auto _ : state) {
    int n = poll(fds.data(), fds.size(), 0);
    if (n != 1) {
      state.SkipWithError("poll failed");
      break;
    }
    benchmark::DoNotOptimize(fds.data());
  }
}

// --- socket buffers: the kernel's sizing against a floor of 32768 bytes ------------------

// Raises a socket buffer to 32768 bytes when it is smaller, as NI does for
// datagram sockets (nicon.cpp raiseBuffer); a size set fixes the buffer.
void RaiseBuffer(int fd, int option) {
  int size = 0;
  socklen_t n = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, option, &size, &n) != 0 || size >= 32768) return;
  size = 32768;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}
void SizeBuffers(int fd, bool floor) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!floor) return;
  RaiseBuffer(fd, SO_RCVBUF);
  RaiseBuffer(fd, SO_SNDBUF);
}

// A message of range(0) bytes (a 4-byte length and the body, in one buffer)
// and an 8-byte answer, between two threads of this
// process over loopback; CPU time is the process's (both ends).
void BM_SocketBuffers(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const bool floor = state.range(1) != 0;
  sockaddr_in a = {};
  int lis = ListenLoopback(&a);
  if (lis < 0) {
    state.SkipWithError("listen failed");
    return;
  }
  // The floor is set before the connection is made, as NI sets its options
  // on a new socket.
  int c = socket(AF_INET, SOCK_STREAM, 0);
  SizeBuffers(c, floor);
  if (floor) {
    RaiseBuffer(lis, SO_RCVBUF);  // an accepted socket inherits the listener's sizes
    RaiseBuffer(lis, SO_SNDBUF);
  }
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  int s = accept(lis, nullptr, nullptr);
  close(lis);
  SizeBuffers(s, floor);
  std::thread echo([s, size] {
    std::vector<char> in(static_cast<size_t>(size) + 4);
    char answer[8] = {};
    long calls = 0;
    while (RecvAll(s, in.data(), size + 4, &calls) && SendAll(s, answer, 8, &calls)) {
    }
    close(s);
  });
  std::vector<char> wire(static_cast<size_t>(size) + 4, 'b');
  uint32_t be = htonl(static_cast<uint32_t>(size));
  memcpy(wire.data(), &be, 4);
  char got[8];
  long calls = 0;
  for (auto _ : state) {
    if (!SendAll(c, wire.data(), size + 4, &calls) || !RecvAll(c, got, 8, &calls)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  shutdown(c, SHUT_RDWR);
  echo.join();
  close(c);
}

}  // namespace

BENCHMARK(BM_SocketBuffers)
    ->ArgsProduct({{16384, 65536, 262144, 1048576}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Poll1000Idle1Active);
BENCHMARK(BM_NiSelect1000Idle1Active);
BENCHMARK(BM_PlainTcpEcho64)->MinTime(2.0);
BENCHMARK(BM_NiEcho64)->MinTime(2.0);
BENCHMARK(BM_NiEcho64Blocking)->MinTime(2.0);
BENCHMARK_MAIN();
