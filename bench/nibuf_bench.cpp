// Round trip of a 64-byte request and answer between two processes over
// loopback:
//   NiPlainEcho64  plain NI handles: NiIWrite and NiIRead with time-out -1;
//   NiBufEcho64    buffered handles on both ends: NiBufSend and NiBufReceive
//                  with time-out -1, the echo side sending the received
//                  buffer back as it is.
// The echo side runs in a child process.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ni/ni.h"
#include "nisvc/nibuf.h"

namespace {

constexpr int kLen = 64;
const NI_NODEADDR kLoop = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};

// Listens, forks the echo child (serve runs on the accepted record) and
// connects; null on failure.
template <typename Serve>
NITAB_ENTRY* Start(benchmark::State& state, pid_t* child, Serve serve) {
  NiInit();
  NITAB_ENTRY* lis = nullptr;
  uint16_t port = 0;
  if (NiIListen(&kLoop, &port, NI_PROTO_FAM_IPv4, 0, &lis) != 0) {
    state.SkipWithError("listen failed");
    return nullptr;
  }
  *child = fork();
  if (*child == 0) {
    NITAB_ENTRY* s = nullptr;
    if (NiIAccept(lis, 10000, &s) != 0) _exit(2);
    serve(s);
    _exit(0);
  }
  NiICloseHandle(lis, 0, 0);
  NITAB_ENTRY* c = nullptr;
  if (NiIConnect(&kLoop, port, 10000, &c) != 0) {
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return c;
}

void Stop(NITAB_ENTRY* c, pid_t child) {
  NiICloseHandle(c, 0, 0);
  int status = 0;
  waitpid(child, &status, 0);
  NiExit();
}

void BM_NiPlainEcho64(benchmark::State& state) {
  pid_t child = -1;
  NITAB_ENTRY* c = Start(state, &child, [](NITAB_ENTRY* s) {
    char buf[kLen];
    for (;;) {
      int n = 0, w = 0;
      if (NiIRead(s, buf, kLen, -1, NI_MESG_IO, &n) != 0) break;
      if (NiIWrite(s, buf, n, -1, NI_MESG_IO, &w) != 0) break;
    }
  });
  if (!c) return;
  char msg[kLen], got[kLen];
  memset(msg, 'm', kLen);
  for (auto _ : state) {
    int w = 0, n = 0;
    if (NiIWrite(c, msg, kLen, -1, NI_MESG_IO, &w) != 0 ||
        NiIRead(c, got, kLen, -1, NI_MESG_IO, &n) != 0 || n != kLen) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  Stop(c, child);
}

void BM_NiBufEcho64(benchmark::State& state) {
  pid_t child = -1;
  NITAB_ENTRY* c = Start(state, &child, [](NITAB_ENTRY* s) {
    if (NiBufIHdlInit(s) != 0) _exit(3);
    for (;;) {
      NIBUF* b = nullptr;
      if (NiBufReceive(s->hdl, &b, -1) != 0) break;
      if (NiBufSend(s->hdl, &b, -1) != 0) break;
    }
  });
  if (!c) return;
  if (NiBufIHdlInit(c) != 0) {
    state.SkipWithError("buffered init failed");
    return;
  }
  for (auto _ : state) {
    NIBUF* b = nullptr;
    if (NiBufAlloc(&b, kLen, nullptr) != 0) break;
    memset(b->data, 'm', kLen);
    b->len = kLen;
    NIBUF* got = nullptr;
    if (NiBufSend(c->hdl, &b, -1) != 0 || NiBufReceive(c->hdl, &got, -1) != 0 ||
        got->len != kLen) {
      state.SkipWithError("echo failed");
      break;
    }
    NiBufFree(&got);
  }
  Stop(c, child);
}

}  // namespace

BENCHMARK(BM_NiPlainEcho64)->MinTime(2.0);
BENCHMARK(BM_NiBufEcho64)->MinTime(2.0);
BENCHMARK_MAIN();
