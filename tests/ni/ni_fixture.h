// Shared by the NI tests: a fixture that brings NI up and down around each
// test with the trace captured in a file, connected handle pairs over
// loopback, the error information read back as UTF-8, addresses and their
// texts, and the descriptor count of the process.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diag/err.h"
#include "diag/trace.h"
#include "ni/ni.h"
#include "nisvc/nisvc.h"
#include "si/si_fixture.h"
#include "support/text16.h"

namespace nitest {

inline std::string U8(const ORV_UTF16* s) { return lktest::A(s); }

inline std::string ErrField(int field) { return U8(ErrGetFld(field)); }

// Open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The IPv4-mapped address of a.b.c.d.
inline NI_NODEADDR Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return NI_NODEADDR{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

inline NI_NODEADDR Loopback() { return Mapped(127, 0, 0, 1); }

// The text of an address as NI writes it.
inline std::string AddrText(const NI_NODEADDR& a) {
  ORV_UTF16 buf[NI_NODEADDR_STR_LEN];
  NiAddrToStr(&a, buf, NI_NODEADDR_STR_LEN, 0);
  return U8(buf);
}

// A text with "127.0.0.1" replaced by the host name the caches give that
// address (the partner texts of error reports name the host).
inline std::string WithLoopName(std::string text) {
  size_t p = text.find("127.0.0.1");
  if (p == std::string::npos) return text;
  NI_NODEADDR lo = Loopback();
  ORV_UTF16 name[64];
  NiIGetHostName(&lo, name, 64, 0, 0);
  return text.replace(p, 9, U8(name));
}

using sitest::DeadPort;

class NiTest : public ::testing::Test {
 public:
  void SetUp() override {
    savedLevel_ = TrcLevel;
    savedHandle_ = TrcFileDefault;
    trace_ = tmpfile();
    TrcFileDefault = trace_;
    TrcLevel = 1;
    ErrClear();
    ASSERT_EQ(NiInit3(64, 0), 0);
  }
  void TearDown() override {
    while (NiIUseCount() > 0) NiExit();
    *NiIParams() = defaults_;
    NiISetTraceMask((1ull << 0) | (1ull << 20) | (1ull << 40) | (1ull << 50) | (1ull << 60));
    TrcFileDefault = savedHandle_;
    TrcLevel = savedLevel_;
    if (trace_) fclose(trace_);
  }

  // The trace written so far.
  std::string Trace() {
    fflush(trace_);
    std::string out;
    rewind(trace_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, trace_)) > 0) out.append(buf, n);
    fseek(trace_, 0, SEEK_END);
    return out;
  }

  // A listening handle on loopback with a port of the kernel's choice.
  NITAB_ENTRY* Listen(uint16_t* port) {
    NITAB_ENTRY* lis = nullptr;
    NI_NODEADDR lo = Loopback();
    *port = 0;
    EXPECT_EQ(NiIListen(&lo, port, NI_PROTO_FAM_IPv4, 0, &lis), 0);
    return lis;
  }

  // A connected pair: client and accepted server record.
  void Pair(NITAB_ENTRY** client, NITAB_ENTRY** server) {
    uint16_t port = 0;
    NITAB_ENTRY* lis = Listen(&port);
    ASSERT_NE(lis, nullptr);
    NI_NODEADDR lo = Loopback();
    *client = nullptr;
    NI_RC rc = NiIConnect(&lo, port, 5000, client);
    ASSERT_EQ(rc, 0);
    *server = nullptr;
    ASSERT_EQ(NiIAccept(lis, 5000, server), 0);
    NiICloseHandle(lis, 1, 0);
  }

  FILE* trace_ = nullptr;
  int savedLevel_ = 0;
  TrcHandle savedHandle_ = nullptr;
  NI_PARAMS defaults_ = *NiIParams();
};

// Writes a whole message with time-out 0, resuming after each time-out.
inline NI_RC WriteAll(NITAB_ENTRY* rec, const uint8_t* data, int len) {
  int done = 0;
  for (;;) {
    int w = 0;
    NI_RC rc = NiIWrite(rec, data + done, len - done, 0, NI_MESG_IO, &w);
    done += w;
    if (rc != NIETIMEOUT) return rc;
    NiIPeek(rec, 2, -1);
  }
}

// Reads one whole message with time-out 0, resuming; its length in *got.
inline NI_RC ReadAll(NITAB_ENTRY* rec, uint8_t* buf, int cap, int* got) {
  *got = 0;
  for (;;) {
    int r = 0;
    NI_RC rc = NiIRead(rec, buf + *got, cap - *got, 0, NI_MESG_IO, &r);
    if (r > 0) *got += r;
    if (rc != NIETIMEOUT) return rc;
    NiIPeek(rec, 1, -1);
  }
}

}  // namespace nitest
