// What a listing costs the standalone server per row, beside its local floor,
// all on tables of 7,000 entries (one owner, one lock name, arguments
// "ARG<n>", as a client fills it with requests of 40 granules):
//   - BM_LocalListing: the selection and the line sink into a C callback that
//     only counts, on a table in this process's memory: the floor, what a
//     listing costs where no server stands between;
//   - BM_QueryServerListing: the server's road of a listing on that table in
//     this process: the query server's first answer, the rows stored into the
//     snapshot's packages, and every package fetched and given back;
//   - BM_ServerListing/new: lktabsrv of this build (started by this program,
//     its own table under a system number of the benchmarks' range, see
//     bench/README.md, a port the kernel picks) and a REMOTESA client of its
//     own (a child process of this program) that fills the table and lists
//     it again and again; "srv us/row" is the server process's CPU time per
//     listed row over the listings (the time per iteration is the client's
//     wait for a whole listing);
//   - BM_ServerListing/old: the same against the lktabsrv program that
//     LKTABSRV_OLD names (an older build, for figures before and after a
//     change in one run); left out without it.
// The server benchmarks run first (their clients are forked before this
// process makes a table of its own); the last line gives the server's CPU
// per row beside the floor's, and beside the older server's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_server.h"
#include "diag/diag.h"
#include "enc/enc.h"
#include "enq/enq.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "locktab/locktab.h"
#include "support/ipc_system.h"
#include "support/owner.h"
#include "support/text16.h"

namespace {

constexpr int kEntries = 7000;
constexpr int kListings = 40;  // listings of a server client per iteration

using lktest::FieldText;

std::u16string argOf(int i) { return FieldText("ARG" + std::to_string(i), 150); }

// ---- the table in this process -----------------------------------------------------

struct Table {
  Table() {
    int32_t size = 16 * 1024 * 1024;
    EnqSizing z;
    if (EnqComputeSizing(size, 10, &z) != 0) abort();
    uint8_t* block = static_cast<uint8_t*>(aligned_alloc(4096, size_t(size)));
    memset(block, 0, size_t(size));
    EnqAdmin* a = reinterpret_cast<EnqAdmin*>(block);
    EnqLayoutHeader(a, z);
    a->NoSemaphore = 1;
    if (EnqMemUseBlock(a) != 0) abort();
    InitEnqStamp(1000);
    LstReset();
    a->TableSize = uint32_t(size);
    const std::u16string owner = FieldText("OWNER-FILL", 58), obj = FieldText("", 16), name = FieldText("LISTTAB", 30);
    uint32_t u = GetFreeUser();
    EnqUserRec* r = EnqUserAt(u);
    memcpy(r->Owner, owner.data(), sizeof r->Owner);
    std::u16string c = FieldText("", 3), n = FieldText("", 12), t = FieldText("", 20);
    memcpy(r->Client, c.data(), 6);
    memcpy(r->Uname, n.data(), 24);
    memcpy(r->Tcode, t.data(), 40);
    InsertUserHash(u);
    for (int i = 0; i < kEntries; i++) {
      uint32_t ar = GetFreeArg();
      std::u16string key = name + argOf(i);
      memcpy(EnqArgAt(ar)->Name, key.data(), 360);
      InsertNameArgHash(ar);
      uint32_t e = GetFreeEntry();
      EnqEntry* ent = EnqEntryAt(e);
      ent->Mode = u'E';
      memcpy(ent->Obj, obj.data(), sizeof ent->Obj);
      ent->Use = 1;
      LstInsert(ar, u, u, e);
    }
  }
};

void table() { static Table t; }

int64_t lines = 0;
int countLine(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
              const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t, int32_t, ORV_UTF16) {
  ++lines;
  return 0;
}

double gFloorNs = -1;  // the floor's time per row, for the last line

void BM_LocalListing(benchmark::State& state) {
  table();
  std::u16string n = FieldText("", 30), a = FieldText("", 150), c = FieldText("", 3), u = FieldText("", 12);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(countLine);
  lines = 0;
  timespec t0{}, t1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  for (auto _ : state) EnqInfoMem(n.c_str(), a.c_str(), c.c_str(), u.c_str());
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  EnqSetFpToStoreInfo(nullptr);
  state.SetItemsProcessed(lines);
  if (lines != int64_t(kEntries) * int64_t(state.iterations())) state.SkipWithError("not every line was listed");
  if (lines > 0) gFloorNs = (double(t1.tv_sec - t0.tv_sec) * 1e9 + double(t1.tv_nsec - t0.tv_nsec)) / double(lines);
}

// A query form of operation `op` as the client writes it, in this host's order.
std::vector<uint8_t> queryForm(int32_t op, int32_t id, const uint32_t* snapStamp) {
  std::vector<uint8_t> f(ENQ_QRY_HDR_SIZE, 0);
  auto put32 = [&](int at, uint32_t v) { memcpy(&f[size_t(at)], &v, 4); };
  auto putText = [&](int at, const std::u16string& s) { memcpy(&f[size_t(at)], s.data(), 2 * s.size()); };
  const ORV_UTF16 z = ORV_UTF16(ENQ_QRY_MAGIC_CHAR);
  put32(QF_MAGIC_MSG_I, uint32_t(ENQ_QRY_MAGIC_INT));
  put32(QF_MAGIC_CLI_I, uint32_t(ENQ_QRY_MAGIC_INT));
  memcpy(&f[QF_MAGIC_MSG_C], &z, 2);
  memcpy(&f[QF_MAGIC_CLI_C], &z, 2);
  put32(QF_QVERSION, 1);
  put32(QF_OP, uint32_t(op));
  put32(QF_SRVHD1, uint32_t(id));
  for (int i = 0; i < 3; ++i) put32(QF_SRVHD2 + 4 * i, snapStamp[i]);
  const uint32_t me[3] = {1, 42, 7};
  for (int i = 0; i < 3; ++i) put32(QF_CLIENTID + 4 * i, me[i]);
  putText(QF_NAME, FieldText("LISTTAB", 30));
  putText(QF_ARG, FieldText("*", 150));
  putText(QF_CLIENT, FieldText("*", 3));
  putText(QF_UNAME, FieldText("*", 12));
  uint8_t* s = &f[QF_SIZE];
  s[0] = uint8_t(ENQ_QRY_HDR_SIZE >> 24);
  s[1] = uint8_t(ENQ_QRY_HDR_SIZE >> 16);
  s[2] = uint8_t(ENQ_QRY_HDR_SIZE >> 8);
  s[3] = uint8_t(ENQ_QRY_HDR_SIZE);
  return f;
}

uint32_t get32(const std::vector<uint8_t>& b, int at) {
  uint32_t v;
  memcpy(&v, &b[size_t(at)], 4);
  return v;
}

void BM_QueryServerListing(benchmark::State& state) {
  table();
  // The answer of the server's own size: the header and one package of rows.
  std::vector<uint8_t> rsp(size_t(ENQ_QRY_HDR_SIZE + (ENQ_QRY_HDR_SIZE + 51200) * 3 / 2));
  const uint32_t none[3] = {0, 0, 0};
  const std::vector<uint8_t> start = queryForm(ENQ_QRY_OP_START, 0, none);
  int64_t rows = 0;
  for (auto _ : state) {
    int32_t n = 0;
    if (EnqueQueryServer(start.data(), rsp.data(), int32_t(rsp.size()), &n) != 0) {
      state.SkipWithError("listing refused");
      break;
    }
    rows += get32(rsp, QF_ROWS_ACT);
    const int32_t id = int32_t(get32(rsp, QF_SRVHD1));
    uint32_t stamp[3];
    for (int i = 0; i < 3; ++i) stamp[i] = get32(rsp, QF_SRVHD2 + 4 * i);
    const std::vector<uint8_t> next = queryForm(ENQ_QRY_OP_NEXT, id, stamp);
    for (uint32_t out = get32(rsp, QF_ROWS_OUT); out > 0; out = get32(rsp, QF_ROWS_OUT)) {
      if (EnqueQueryServer(next.data(), rsp.data(), int32_t(rsp.size()), &n) != 0 || get32(rsp, QF_RTC) != 0) {
        state.SkipWithError("package refused");
        return;
      }
      rows += get32(rsp, QF_ROWS_ACT);
    }
  }
  state.SetItemsProcessed(rows);
  if (rows != int64_t(kEntries) * int64_t(state.iterations())) state.SkipWithError("not every row was listed");
}

// ---- the server -------------------------------------------------------------------------

using benchsrv::Server;

// The program `path` in a folder of its own, port 0; the port from its first line.
Server startServer(const char* path) {
  return benchsrv::Start(path, "lk_bench_srvlist",
                         "enque/encni/port = 0\nenque/encni/listen_address = 127.0.0.1\nenque/table_size = 8000\n");
}

void stopServer(Server& s) { benchsrv::Stop(s); }

using benchsrv::ClientReady;
using benchsrv::CpuMicros;

// The client process: fills the server's table, then answers each line of
// its command pipe ('l': kListings listings; 'q': the end) with the rows
// listed (-1: a listing failed) on its answer pipe.
[[noreturn]] void clientMain(int port, int cmd, int ans) {
  long rc = -1;
  if (ClientReady(port)) {
    lktest::TestOwner o(u"OWNER-FILL", u"OWNER-FILL");
    rc = 0;
    for (int r = 0; r * 40 < kEntries && rc == 0; ++r) {
      std::vector<EnqGranule> g;
      for (int k = 0; k < 40 && r * 40 + k < kEntries; ++k)
        g.push_back(lktest::Granule(u'E', std::string("LISTTAB"), "ARG" + std::to_string(r * 40 + k)));
      rc = o.Request(u'1', g);
    }
  }
  if (write(ans, &rc, sizeof rc) != sizeof rc) _exit(1);
  std::u16string n = FieldText("LISTTAB", 30), a = FieldText("*", 150), c = FieldText("*", 3), u = FieldText("*", 12);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(countLine);
  char what = 0;
  while (rc == 0 && read(cmd, &what, 1) == 1 && what == 'l') {
    long rows = 0;
    for (int i = 0; i < kListings && rows >= 0; ++i) {
      lines = 0;
      rows = EnqueQueryRemote(n.c_str(), a.c_str(), c.c_str(), u.c_str()) == 0 ? rows + lines : -1;
    }
    if (write(ans, &rows, sizeof rows) != sizeof rows) break;
  }
  _exit(0);
}

void serverListing(benchmark::State& state, const char* path, double* figure) {
  if (path == nullptr || *path == 0) {
    state.SkipWithError("no program (LKTABSRV_OLD names the older one)");
    return;
  }
  Server s = startServer(path);
  int cmd[2], ans[2];
  if (s.port == 0 || pipe(cmd) != 0 || pipe(ans) != 0) {
    stopServer(s);
    state.SkipWithError("no server");
    return;
  }
  pid_t client = fork();
  if (client == 0) {
    close(cmd[1]);
    close(ans[0]);
    clientMain(s.port, cmd[0], ans[1]);
  }
  close(cmd[0]);
  close(ans[1]);
  long rc = -1, rows = 0, all = 0;
  if (read(ans[0], &rc, sizeof rc) != sizeof rc || rc != 0) state.SkipWithError("table not filled");
  double cpu = 0;
  for (auto _ : state) {
    if (rc != 0) break;
    const double c0 = CpuMicros(s.pid);
    if (write(cmd[1], "l", 1) != 1 || read(ans[0], &rows, sizeof rows) != sizeof rows || rows < 0) {
      state.SkipWithError("listing failed");
      break;
    }
    cpu += CpuMicros(s.pid) - c0;
    all += rows;
  }
  if (all > 0 && all != int64_t(kEntries) * kListings * int64_t(state.iterations()))
    state.SkipWithError("not every row was listed");
  close(cmd[1]);
  waitpid(client, nullptr, 0);
  close(ans[0]);
  stopServer(s);
  state.SetItemsProcessed(all);
  const double usRow = all > 0 ? cpu / double(all) : -1;
  state.counters["srv us/row"] = usRow;
  *figure = usRow;
}

double gOldUs = -1, gNewUs = -1;
void BM_ServerListing_new(benchmark::State& state) { serverListing(state, LK_SRV_PATH, &gNewUs); }
void BM_ServerListing_old(benchmark::State& state) { serverListing(state, getenv("LKTABSRV_OLD"), &gOldUs); }
// The servers' clients are forked before this process makes a table of its own.
BENCHMARK(BM_ServerListing_old)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServerListing_new)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LocalListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryServerListing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gNewUs > 0 && gFloorNs > 0) {
    printf("server CPU per listed row: %.3f us, %.1f times the local floor (%.3f us)", gNewUs, gNewUs * 1000 / gFloorNs,
           gFloorNs / 1000);
    if (gOldUs > 0) printf("; the older server %.3f us (new/old %.2f)", gOldUs, gNewUs / gOldUs);
    printf("\n");
  }
  lktest::RemoveOwnObjects(lktest::BenchSystemNumber());
  return 0;
}
