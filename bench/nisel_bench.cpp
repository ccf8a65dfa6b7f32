// A select set of 10,000 sockets of which 10 are readable, per wait (time-out
// 0) and the walk over the ready ones:
//   SiSelSelect   the default SI select set (poll over its kept array);
//   SiSelFConn    the F_CONN implementation (ready list after the wait);
//   NiSelSelect   an NI select set of 10,000 connection handles (default);
//   NiSelFConn    the same with the F_CONN implementation;
//   EpollWait     the yardstick: epoll_wait over the same sockets;
//   PlainPoll     poll() over the same sockets, the array built once.
// One byte waits unread on 10 of the sockets; the others are idle.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ni/ni.h"
#include "ni/nisel.h"
#include "si/sisel.h"

namespace {

constexpr int kMembers = 10000;
constexpr int kReady = 10;

// 10,000 members: 10 ends of local stream pairs with one byte waiting,
// spread over the set, and idle local datagram sockets for the rest (one
// descriptor each, so that the whole fits under a limit of 20,000).
struct Sockets {
  std::vector<SI_SOCK> members;
  std::vector<int> peers;
  Sockets() {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = kMembers + kReady + 1000;
    if (rl.rlim_cur < want) {
      rl.rlim_cur = want;
      if (rl.rlim_max < want) rl.rlim_max = want;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        perror("setrlimit");
        exit(1);
      }
    }
    members.resize(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      if (i % (kMembers / kReady) == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || write(sv[1], "x", 1) != 1) {
          perror("socketpair");
          exit(1);
        }
        members[static_cast<size_t>(i)] = {sv[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
        peers.push_back(sv[1]);
      } else {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (fd < 0) {
          perror("socket");
          exit(1);
        }
        members[static_cast<size_t>(i)] = {fd, SI_AF_UNIX, SI_SOCK_DGRAM, 0};
      }
    }
  }
};

Sockets& Socks() {
  static Sockets s;
  return s;
}

void SiSetBench(benchmark::State& state, const SISEL_IMPL* impl) {
  Sockets& s = Socks();
  SiSel* set = SiSelCreateSet(impl);
  set->Init(kMembers);
  for (SI_SOCK& m : s.members) set->Set(&m, SISEL_READ, nullptr, false);
  for (auto _ : state) {
    uint32_t count = 0;
    set->Select(0, &count);
    int found = 0;
    for (;;) {
      uint8_t r = 0;
      SI_SOCK* sock = nullptr;
      set->Next(&r, nullptr, nullptr, &sock, nullptr);
      if (!sock) break;
      ++found;
    }
    if (found != kReady) state.SkipWithError("wrong count");
  }
  SiSelFreeSet(&set);
}

void SiSelSelect(benchmark::State& state) { SiSetBench(state, nullptr); }
void SiSelFConn(benchmark::State& state) {
  SISEL_IMPL impl = SISEL_IMPL::F_CONN;
  SiSetBench(state, &impl);
}

// NI connection handles over the members, made once (the benchmark runs its
// functions more than once).
std::vector<NI_HDL>& NiHandles() {
  static std::vector<NI_HDL> hdls;
  if (!hdls.empty()) return hdls;
  if (NiInit3(kMembers + 100, 0) != 0) return hdls;
  for (SI_SOCK& m : Socks().members) {
    NITAB_ENTRY* rec = nullptr;
    if (NiICreateHandle(&rec, 2) != 0) break;
    rec->con.mSocket = m;
    NiISetState(rec, NI_CONNECTED, u"bench");
    hdls.push_back(rec->hdl);
  }
  return hdls;
}

void NiSelBench(benchmark::State& state, const SISEL_IMPL* impl) {
  std::vector<NI_HDL>& hdls = NiHandles();
  if (hdls.size() != static_cast<size_t>(kMembers)) {
    state.SkipWithError("NI handles");
    return;
  }
  NI_SELSET* set = nullptr;
  NiSelNewSetImpl(&set, kMembers, impl);
  for (NI_HDL h : hdls) NiSelSet(set, h, NI_SEL_READ, nullptr);
  for (auto _ : state) {
    if (NiSelSelect(set, 0) != 0) state.SkipWithError("select");
    int found = 0;
    uint8_t r = 0;
    while (NiSelNext(set, &r, nullptr, nullptr, nullptr) >= 0) ++found;
    if (found != kReady) state.SkipWithError("wrong count");
  }
  NiSelDestroySet(&set);
}

void NiSelSelectBench(benchmark::State& state) { NiSelBench(state, nullptr); }
void NiSelFConn(benchmark::State& state) {
  SISEL_IMPL impl = SISEL_IMPL::F_CONN;
  NiSelBench(state, &impl);
}

void EpollWait(benchmark::State& state) {
  Sockets& s = Socks();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (SI_SOCK& m : s.members) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = m.socketNo;
    epoll_ctl(ep, EPOLL_CTL_ADD, m.socketNo, &ev);
  }
  struct epoll_event out[64];
  for (auto _ : state) {
    int n = epoll_wait(ep, out, 64, 0);
    if (n != kReady) state.SkipWithError("wrong count");
    int first = out[0].data.fd;
    benchmark::DoNotOptimize(first);
  }
  close(ep);
}

void PlainPoll(benchmark::State& state) {
  Sockets& s = Socks();
  std::vector<struct pollfd> fds;
  for (SI_SOCK& m : s.members) fds.push_back({m.socketNo, POLLIN, 0});
  for (auto _ : state) {
    int n = poll(fds.data(), fds.size(), 0);
    int found = 0;
    for (const pollfd& p : fds) found += p.revents != 0;
    if (n != kReady || found != kReady) state.SkipWithError("wrong count");
  }
}

}  // namespace

BENCHMARK(EpollWait);
BENCHMARK(PlainPoll);
BENCHMARK(SiSelSelect);
BENCHMARK(SiSelFConn);
BENCHMARK(NiSelSelectBench)->Name("NiSelSelect");
BENCHMARK(NiSelFConn);
BENCHMARK_MAIN();
