// A whole listing on the standalone server alone and beside a flood of
// verifications, and a lock pair's wait beside the same flood, on a table of
// 7,000 entries (one owner, one lock name, as bench_srvlist fills it):
//   - the server: lktabsrv of this build (BM_ListingBesideVerifies/new) or
//     the program LKTABSRV_OLD names (/old, an older build, left out
//     without it), started by this program in a folder of its own on
//     loopback, a port the kernel picks, the benchmarks' system number
//     (bench/README.md), stopped by its pid;
//   - the driver: a REMOTESA client process of this program that fills the
//     table, then lists it whole (EnqueQueryRemote: its start and about 76
//     fetches of a package at the default package size) and takes lock pairs (a lock and its
//     release, one granule) as this program asks;
//   - the flood: 100 more client processes, each with one 'V' (the
//     verification, whose work grows with the table) outstanding at all
//     times, until this program stops them by their pids; SRVFLOOD_OP=O
//     floods state transfers instead, SRVFLOOD_OP=D dumps (written into
//     the server's folder: "ENQDUMP" grows to its bound of 256 MB).
// Counters, each a median over kListings listings or kPairs pairs:
// "alone ms" and "flood ms", a whole listing's wall time alone and beside
// the flood, "ratio" the second over the first; "pair ms" and "pair ms
// flood", a lock pair's wait; "pair max flood", the longest pair beside the
// flood, "srv ms max" the most CPU time the server spent while one pair
// waited beside it; "V/s" the flood's requests answered a second
// beside the driver. One run of each, no bound on any figure:
// run it again, alternating with an older build, for a comparison.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_server.h"
#include "enq/enq.h"
#include "enqdef/query.h"
#include "support/ipc_system.h"
#include "support/owner.h"
#include "support/text16.h"

namespace {

constexpr int kEntries = 7000;
constexpr int kFlooders = 100;
constexpr int kListings = 15;
constexpr int kPairs = 200;

using benchsrv::ClientReady;
using benchsrv::CpuMicros;
using benchsrv::Server;
using lktest::FieldText;

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t lines = 0;
int countLine(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
              const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t, int32_t, ORV_UTF16) {
  ++lines;
  return 0;
}

// What the driver answers for one command: the rows listed or the pair's
// result (-1: failed), its wall time and the server's CPU time meanwhile.
struct Reply {
  int64_t result = -1;
  int64_t wallNs = 0;
  double srvUs = 0;
};

// The driver: fills the table, answers 'f' with the fill's result, then
// each 'l' (one whole listing) and 'p' (one lock pair) until 'q'.
[[noreturn]] void driverMain(int port, pid_t server, int cmd, int ans) {
  Reply r;
  const bool ready = ClientReady(port);
  lktest::TestOwner fill(u"OWNER-FILL", u"OWNER-FILL"), probe(u"OWNER-PAIR", u"OWNER-PAIR");
  r.result = ready ? 0 : -1;
  for (int at = 0; at < kEntries && r.result == 0; at += 40) {
    std::vector<EnqGranule> g;
    for (int k = at; k < at + 40 && k < kEntries; ++k)
      g.push_back(lktest::Granule(u'E', std::string("LISTTAB"), "ARG" + std::to_string(k)));
    r.result = fill.Request(u'1', g);
  }
  if (write(ans, &r, sizeof r) != sizeof r) _exit(1);
  const std::u16string n = FieldText("LISTTAB", 30), a = FieldText("*", 150), c = FieldText("*", 3),
                       u = FieldText("*", 12);
  const EnqGranule key = lktest::Granule(u'E', std::string("PAIRTAB"), std::string("KEY"));
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(countLine);
  for (char what = 0; ready && read(cmd, &what, 1) == 1 && what != 'q';) {
    const double c0 = CpuMicros(server);
    const int64_t t0 = nowNs();
    if (what == 'l') {
      lines = 0;
      r.result = EnqueQueryRemote(n.c_str(), a.c_str(), c.c_str(), u.c_str()) == 0 ? lines : -1;
    } else {
      r.result = probe.Request(u'1', {&key, 1}) == 0 && probe.Request(u'2', {&key, 1}) == 0 ? 0 : -1;
    }
    r.wallNs = nowNs() - t0;
    r.srvUs = CpuMicros(server) - c0;
    if (write(ans, &r, sizeof r) != sizeof r) break;
  }
  _exit(0);
}

// The letter of the flood's requests: SRVFLOOD_OP's first ('V', 'O' or
// 'D'), 'V' without it.
char16_t floodOp() {
  const char* op = getenv("SRVFLOOD_OP");
  return op != nullptr && (op[0] == 'O' || op[0] == 'D') ? char16_t(op[0]) : u'V';
}

// A flooder: one 'V' after the other; writes 'r' on `ready` after its
// first answer ('x' when it has none) and, at SIGTERM, the verifications
// answered on `done` (-1 when one failed).
volatile sig_atomic_t gStop = 0;
[[noreturn]] void flooderMain(int port, int ready, int done) {
  signal(SIGTERM, [](int) { gStop = 1; });
  lktest::TestOwner o(u"OWNER-VERIFY", u"OWNER-VERIFY");
  const EnqGranule g = lktest::Granule(u'E', std::string("VERTAB"), std::string("KEY"));
  int64_t answered = ClientReady(port) ? 0 : -1;
  while (gStop == 0 && answered >= 0) {
    answered = o.Request(floodOp(), {&g, 1}) == 0 ? answered + 1 : -1;
    if (answered <= 1 && write(ready, answered == 1 ? "r" : "x", 1) != 1) _exit(1);
  }
  if (answered < 0) {
    while (gStop == 0) pause();
  }
  if (write(done, &answered, sizeof answered) != sizeof answered) _exit(1);
  _exit(0);
}

// Asks the driver for `what` `n` times: the replies, or none when one failed.
std::vector<Reply> ask(int cmd, int ans, char what, int n) {
  std::vector<Reply> out;
  for (int i = 0; i < n; ++i) {
    Reply r;
    if (write(cmd, &what, 1) != 1 || read(ans, &r, sizeof r) != sizeof r || r.result < 0) return {};
    if (what == 'l' && r.result != kEntries) return {};
    out.push_back(r);
  }
  return out;
}

double medianMs(std::vector<Reply> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end(), [](const Reply& x, const Reply& y) { return x.wallNs < y.wallNs; });
  return double(v[v.size() / 2].wallNs) / 1e6;
}

// Forks a child that runs `body` (which ends with _exit).
template <class F>
pid_t child(F body) {
  pid_t pid = fork();
  if (pid == 0) body();
  return pid;
}

void listingBesideVerifies(benchmark::State& state, const char* path) {
  if (path == nullptr || *path == 0) {
    state.SkipWithError("no program (LKTABSRV_OLD names the older one)");
    return;
  }
  Server s = benchsrv::Start(path, "lk_bench_srvflood",
                             "enque/encni/port = 0\nenque/encni/listen_address = 127.0.0.1\nenque/table_size = 8000\n");
  int cmd[2], ans[2], ready[2], done[2];
  if (s.port == 0 || pipe(cmd) != 0 || pipe(ans) != 0 || pipe(ready) != 0 || pipe(done) != 0) {
    benchsrv::Stop(s);
    state.SkipWithError("no server");
    return;
  }
  const pid_t driver = child([&] {
    close(cmd[1]);
    close(ans[0]);
    driverMain(s.port, s.pid, cmd[0], ans[1]);
  });
  close(cmd[0]);
  close(ans[1]);
  std::vector<pid_t> flooders;
  double alone = -1, flood = -1, pairAlone = -1, pairFlood = -1, pairMax = -1, srvMax = -1, perSecond = -1;
  Reply filled;
  for (auto _ : state) {
    if (read(ans[0], &filled, sizeof filled) != sizeof filled || filled.result != 0) {
      state.SkipWithError("table not filled");
      break;
    }
    const std::vector<Reply> lAlone = ask(cmd[1], ans[0], 'l', kListings), pAlone = ask(cmd[1], ans[0], 'p', kPairs);
    for (int i = 0; i < kFlooders; ++i)
      flooders.push_back(child([&] {
        close(ready[0]);
        close(done[0]);
        flooderMain(s.port, ready[1], done[1]);
      }));
    char b;
    int up = 0, seen = 0;
    while (seen < kFlooders && read(ready[0], &b, 1) == 1) ++seen, up += b == 'r';
    const int64_t t0 = nowNs();
    const std::vector<Reply> lFlood = ask(cmd[1], ans[0], 'l', kListings);
    const std::vector<Reply> pFlood = ask(cmd[1], ans[0], 'p', kPairs);
    const double floodS = double(nowNs() - t0) / 1e9;
    int64_t answered = 0;
    for (pid_t f : flooders) kill(f, SIGTERM);
    for (size_t i = 0; i < flooders.size(); ++i) {
      int64_t k = -1;
      if (read(done[0], &k, sizeof k) != sizeof k || k < 0) up = -1;
      answered += k;
    }
    if (up < kFlooders || lAlone.empty() || pAlone.empty() || lFlood.empty() || pFlood.empty()) {
      state.SkipWithError("a client failed");
      break;
    }
    alone = medianMs(lAlone);
    flood = medianMs(lFlood);
    pairAlone = medianMs(pAlone);
    pairFlood = medianMs(pFlood);
    for (const Reply& r : pFlood) {
      pairMax = std::max(pairMax, double(r.wallNs) / 1e6);
      srvMax = std::max(srvMax, r.srvUs / 1e3);
    }
    // Most of the flood's answers came between its first ones and the pairs' end.
    perSecond = double(answered) / floodS;
  }
  if (write(cmd[1], "q", 1) != 1) kill(driver, SIGTERM);
  for (pid_t f : flooders) waitpid(f, nullptr, 0);
  waitpid(driver, nullptr, 0);
  for (int fd : {cmd[1], ans[0], ready[0], ready[1], done[0], done[1]}) close(fd);
  benchsrv::Stop(s);
  state.counters["alone ms"] = alone;
  state.counters["flood ms"] = flood;
  state.counters["ratio"] = alone > 0 ? flood / alone : -1;
  state.counters["pair ms"] = pairAlone;
  state.counters["pair ms flood"] = pairFlood;
  state.counters["pair max flood"] = pairMax;
  state.counters["srv ms max"] = srvMax;
  state.counters["V/s"] = perSecond;
}

void BM_ListingBesideVerifies_old(benchmark::State& state) { listingBesideVerifies(state, getenv("LKTABSRV_OLD")); }
void BM_ListingBesideVerifies_new(benchmark::State& state) { listingBesideVerifies(state, LK_SRV_PATH); }
BENCHMARK(BM_ListingBesideVerifies_old)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListingBesideVerifies_new)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  lktest::RemoveOwnObjects(lktest::BenchSystemNumber());
  return 0;
}
