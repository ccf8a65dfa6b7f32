// NI echo between two processes over loopback: 2,000 messages of random
// sizes from 1 byte to 1 MB, the fragmentation test mode on in both
// processes and every read and write with time-out 0, resumed until done.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ni/ni_fixture.h"

namespace {

class NiEcho : public nitest::NiTest {};

constexpr int kMessages = 2000;
constexpr int kMaxLen = 1 << 20;

// The echo side: every message goes back as it came, until the peer closes.
[[noreturn]] void EchoServer(NITAB_ENTRY* lis) {
  NITAB_ENTRY* s = nullptr;
  if (NiIAccept(lis, 10000, &s) != 0) _exit(2);
  std::vector<uint8_t> buf(kMaxLen);
  for (;;) {
    int n = 0;
    NI_RC rc = nitest::ReadAll(s, buf.data(), kMaxLen, &n);
    if (rc == NIECONN_BROKEN) _exit(0);
    if (rc != 0) _exit(3);
    if (nitest::WriteAll(s, buf.data(), n) != 0) _exit(4);
  }
}

TEST_F(NiEcho, RandomSizesFragmentedAndResumed) {
  NiIParams()->fragTest = 5000;
  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  ASSERT_NE(lis, nullptr);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) EchoServer(lis);
  NiICloseHandle(lis, 0, 0);

  NI_NODEADDR lo = nitest::Loopback();
  NITAB_ENTRY* c = nullptr;
  ASSERT_EQ(NiIConnect(&lo, port, 10000, &c), 0);
  std::mt19937 rng(20261212);
  std::uniform_real_distribution<double> logLen(0.0, std::log(static_cast<double>(kMaxLen)));
  std::vector<uint8_t> msg(kMaxLen), echo(kMaxLen);
  long long total = 0;
  int fragmentedWrites = 0;
  for (int i = 0; i < kMessages; ++i) {
    int len = i == 0 ? 1 : i == 1 ? kMaxLen : static_cast<int>(std::lround(std::exp(logLen(rng))));
    len = std::max(1, std::min(len, kMaxLen));
    for (int k = 0; k < len; ++k) msg[static_cast<size_t>(k)] = static_cast<uint8_t>(rng());
    uint32_t packetsBefore = c->msgsSent;
    ASSERT_EQ(nitest::WriteAll(c, msg.data(), len), 0) << "message " << i;
    ASSERT_EQ(c->msgsSent, packetsBefore + 1);
    int n = 0;
    ASSERT_EQ(nitest::ReadAll(c, echo.data(), kMaxLen, &n), 0) << "message " << i;
    ASSERT_EQ(n, len) << "message " << i;
    ASSERT_EQ(memcmp(echo.data(), msg.data(), static_cast<size_t>(len)), 0) << "message " << i;
    total += len;
    if (len > 5000) ++fragmentedWrites;
  }
  EXPECT_EQ(c->msgsReceived, static_cast<uint32_t>(kMessages));
  // Resumed messages count whole in the byte counters.
  EXPECT_EQ(c->bytesReceived, static_cast<uint64_t>(total));
  EXPECT_EQ(c->bytesSent, static_cast<uint64_t>(total));
  EXPECT_GT(fragmentedWrites, 100);
  NiICloseHandle(c, 0, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
