// Processes that die inside the operation frame: a child is killed at each
// store it makes into the segment while it runs one operation (the segment is
// read-only in the child; every write faults once, is counted, and is let
// through by single-stepping it). After every kill the next frame of another
// process must leave the table consistent and equal to the table before the
// operation or after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "lktest.h"

namespace {

// ---- the store trap of a child ------------------------------------------------------

uintptr_t trapLo = 0, trapHi = 0;
long trapTarget = 0, trapCount = 0;
uintptr_t openPages[4];
int openCount = 0;

void onStore(int, siginfo_t* si, void* ctx) {
  auto a = reinterpret_cast<uintptr_t>(si->si_addr);
  if (a < trapLo || a >= trapHi) {
    signal(SIGSEGV, SIG_DFL);  // a real fault: let it end the process
    return;
  }
  if (++trapCount == trapTarget) kill(getpid(), SIGKILL);
  uintptr_t page = a & ~uintptr_t(4095);
  mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE);
  if (openCount < 4) openPages[openCount++] = page;
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after this store
}

void onStep(int, siginfo_t*, void* ctx) {
  for (int i = 0; i < openCount; i++) mprotect(reinterpret_cast<void*>(openPages[i]), 4096, PROT_READ);
  openCount = 0;
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
}

// Makes the segment read-only and kills this process at its n-th store.
void armTrap(uint8_t* lo, size_t len, long n) {
  trapLo = reinterpret_cast<uintptr_t>(lo) & ~uintptr_t(4095);
  trapHi = (reinterpret_cast<uintptr_t>(lo) + len + 4095) & ~uintptr_t(4095);
  trapTarget = n;
  trapCount = 0;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = onStore;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_sigaction = onStep;
  sigaction(SIGTRAP, &sa, nullptr);
  mprotect(reinterpret_cast<void*>(trapLo), trapHi - trapLo, PROT_READ);
}

// ---- operations ---------------------------------------------------------------------------

struct Req {
  ORV_UTF16 op;
  std::string user;
  std::vector<lttest::Gran> grans;
};

int run(const Req& q) { return lttest::MemRequest(q.op, q.user, q.grans); }

lttest::Gran g(ORV_UTF16 mode, const std::string& arg) { return {mode, "TAB", arg}; }

struct Case {
  const char* name;
  std::vector<Req> setup;
  Req op;
};

// The table after the next frame: recovery, consistency, and its dump.
std::string frameAndDump(int* verify, std::string* msg) {
  char m[256] = "";
  if (EnqFrameBegin() != 0) return "frame refused";
  *verify = EnqCheckTables(m, sizeof m);
  *msg = m;
  std::string d = enqtest::CanonicalDump();
  EnqFrameEnd();
  return d;
}

// Runs the cases; one line per case: "<name> stores <n> before <b> after <a> other <o> bad <v> <first>".
int crashPointsRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  // One process at a time works here; the frames run without the semaphore,
  // so that a killed child leaves nothing to wait for.
  EnqAdm->NoSemaphore = 1;
  const Case cases[] = {
      {"lock", {{u'1', "A1", {g(u'E', "K0")}}}, {u'1', "B1", {g(u'E', "K1")}}},
      {"release", {{u'1', "A2", {g(u'E', "R1")}}, {u'1', "B2", {g(u'S', "R2")}}}, {u'2', "A2", {g(u'E', "R1")}}},
      {"cluster", {{u'1', "A3", {g(u'S', "C2")}}}, {u'1', "A3", {g(u'E', "C1"), g(u'S', "C2"), g(u'X', "C3")}}},
      {"conversion", {{u'1', "A4", {g(u'O', "O1")}}, {u'1', "B4", {g(u'O', "O1")}}}, {u'1', "A4", {g(u'R', "O1")}}},
      {"release-all",
       {{u'1', "A5", {g(u'E', "D1"), g(u'E', "D2"), g(u'S', "D3")}}, {u'1', "B5", {g(u'S', "D3")}}},
       {u'3', "A5", {}}},
      {"clean-up", {{u'1', "A6", {g(u'E', "U1"), g(u'X', "U2")}}, {u'1', "B6", {g(u'E', "U3")}}}, {u'4', "A6", {}}},
  };
  // LK_CRASH_STEP=1 kills at every store; the default samples them.
#if defined(__SANITIZE_ADDRESS__)
  const char* sample = "41";  // a store costs far more under the sanitizers
#else
  const char* sample = "13";
#endif
  const long step = atol(lktest::Env("LK_CRASH_STEP").empty() ? sample : lktest::Env("LK_CRASH_STEP").c_str());
  uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
  const size_t len = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
  for (const Case& c : cases) {
    for (const Req& q : c.setup)
      if (run(q) != 0) return 2;
    std::vector<uint8_t> snap(seg, seg + len);
    int v = 0;
    std::string msg;
    const std::string before = frameAndDump(&v, &msg);
    snap.assign(seg, seg + len);
    pid_t p = fork();
    if (p == 0) _exit(run(c.op) == 0 ? 0 : 3);
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 4;
    const std::string after = frameAndDump(&v, &msg);
    if (after == before) return 5;
    // The operation's stores, counted once in a child.
    memcpy(seg, snap.data(), len);
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 8;
    p = fork();
    if (p == 0) {
      armTrap(seg, len, -1);
      run(c.op);
      long count = trapCount;
      _exit(write(pipeFd[1], &count, sizeof count) == sizeof count ? 0 : 1);
    }
    long stores = 0;
    waitpid(p, &st, 0);
    if (read(pipeFd[0], &stores, sizeof stores) != sizeof stores) return 9;
    close(pipeFd[0]);
    close(pipeFd[1]);
    long nBefore = 0, nAfter = 0, other = 0, bad = 0, tried = 0;
    std::string first;
    // The count varies by a few stores from run to run (a stamp that starts a
    // new second writes three words, not one): the tail is tried to the end.
    for (long n = 1;; n++) {
      // Every store, or the first ones, the last ones and every step-th between.
      if (n > 8 && n + 8 <= stores && n % step != 0) continue;
      memcpy(seg, snap.data(), len);
      p = fork();
      if (p == 0) {
        armTrap(seg, len, n);
        int rc = run(c.op);
        _exit(rc == 0 ? 100 : 101);
      }
      waitpid(p, &st, 0);
      if (WIFEXITED(st) && n > stores - 8) break;  // the operation made fewer than n stores
      if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) return 6;
      tried++;
      const std::string now = frameAndDump(&v, &msg);
      if (v != 0 && bad++ == 0) first = "store " + std::to_string(n) + ": " + msg;
      if (now == before) nBefore++;
      else if (now == after) nAfter++;
      else if (other++ == 0 && first.empty()) first = "store " + std::to_string(n) + ": neither state\n" + now;
    }
    memcpy(seg, snap.data(), len);
    if (run(c.op) != 0) return 7;  // the case's own result stays for the next case
    lktest::Say(std::string(c.name) + " stores " + std::to_string(tried) + " before " + std::to_string(nBefore) +
                " after " + std::to_string(nAfter) + " other " + std::to_string(other) + " bad " +
                std::to_string(bad) + " " + first);
  }
  return 0;
}

bool registered = lktest::RegisterHelper("crash-points", crashPointsRole);

class CrashPoints : public lttest::ProcTest {
 protected:
  CrashPoints() : ProcTest("crash") {}
};

void expectBeforeOrAfter(lktest::HelperProc& c) {
  for (const char* name : {"lock", "release", "cluster", "conversion", "release-all", "clean-up"}) {
    std::string line = c.ReadLine();
    ASSERT_EQ(line.rfind(name, 0), 0u) << "expected " << name << ", got: " << line;
    long stores = 0, before = 0, after = 0, other = 0, bad = 0;
    char first[16] = "";
    sscanf(line.c_str() + strlen(name), " stores %ld before %ld after %ld other %ld bad %ld %15s", &stores, &before,
           &after, &other, &bad, first);
    EXPECT_GT(stores, 10) << line;
    EXPECT_EQ(before + after, stores) << line;
    EXPECT_EQ(other, 0) << line;
    EXPECT_EQ(bad, 0) << line;
    // Killed at its very first store nothing has changed; at its last the
    // operation is complete.
    EXPECT_GT(before, 0) << line;
    EXPECT_GT(after, 0) << line;
  }
  EXPECT_EQ(c.Wait(), 0);
}

// A sample of the stores (the first, the last, every 13th between).
TEST_F(CrashPoints, StoresOfAnOperationLeaveBeforeOrAfter) { expectBeforeOrAfter(StartWith("crash-points", {})); }

// Every store: long, so it carries the stress label (ctest -L stress); with
// LK_STRESS_SHORT set it kills at every third store.
using StressCrashPoints = CrashPoints;
TEST_F(StressCrashPoints, EveryStoreOfAnOperationLeavesBeforeOrAfter) {
  const char* step = lktest::Env("LK_STRESS_SHORT").empty() ? "1" : "3";
  expectBeforeOrAfter(StartWith("crash-points", {std::string("LK_CRASH_STEP=") + step}));
}

}  // namespace
