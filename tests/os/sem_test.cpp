// Semaphores by key: keys and units, ownership by thread and by process,
// time-outs, dead holders, mutual exclusion between processes, and the
// remaining key operations, for both implementations.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/sem.h"
#include "os/sem_support.h"
#include "support/codes.h"
#include "os/semint.h"
#include "os/semkey.h"
#include "os/shm.h"

using semtest::A;
using semtest::FakeTime;
using semtest::Helper;
using semtest::System;

namespace {

const char* semCodeName(int rc) {
  switch (rc) {
    case SEM_OK: return "SEM_OK";
    case SEM_ERROR: return "SEM_ERROR";
    case SEM_INVALID: return "SEM_INVALID";
    case SEM_TIMEOUT: return "SEM_TIMEOUT";
    default: return nullptr;
  }
}

#define EXPECT_SEM(expected, call) EXPECT_CODE(semCodeName, expected, call)

// Both implementations of a key.
class SemApi : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    semtest::SetParam("ipc/sem_used_api", GetParam());
    SemMonOff();
  }
  bool Mtx() const { return strcmp(GetParam(), "MTX") == 0; }
  std::map<std::string, std::string> Params() const {
    return {{"ORVSYSTEM", std::to_string(sys_.nr())}, {"ipc/sem_used_api", GetParam()}, {"ipc/sem_mon_off", "1"}};
  }
  System sys_;
};

INSTANTIATE_TEST_SUITE_P(Impl, SemApi, ::testing::Values("MTX", "ITL"));

TEST(SemKeys, InvalidKeysAndUnits) {
  System sys;
  SemMonOff();
  struct Case {
    int key, units, rc;
    const char* msg;
  } cases[] = {
      {0, 1, SEM_INVALID, "SemRq: Ill. Sema Key 0"},
      {79, 1, SEM_INVALID, "SemRq: Ill. Sema Key 79"},
      {99, 1, SEM_INVALID, "SemRq: Ill. Sema Key 99"},
      {1006, 1, SEM_INVALID, "SemRq: Ill. Sema Key 1006"},
      {-5, 1, SEM_INVALID, "SemRq: Ill. Sema Key -5"},
      {26, 2, SEM_INVALID, "ITL_RqOsSem: ill. units requested"},
      {26, 0, SEM_INVALID, "ITL_RqOsSem: ill. units requested"},
  };
  for (const Case& c : cases) {
    SemSysClearLastMessage();
    EXPECT_SEM(c.rc, SemRq(c.key, c.units, SEM_INFINITE));
    EXPECT_EQ(A(SemSysLastMessage()), c.msg) << "key " << c.key;
  }
  EXPECT_SEM(SEM_INVALID, SemInit(27, 3));
  EXPECT_SEM(SEM_INVALID, SemRel(0, 1));
  EXPECT_EQ(A(SemSysLastMessage()), "SemRel: Ill. Sema Key 0");
  EXPECT_SEM(SEM_INVALID, SemClose(79));
  uint32_t owned = 7;
  EXPECT_SEM(SEM_INVALID, SemStat(99, &owned));
}

TEST(SemKeys, LimitsAreCapped) {
  semtest::GlobalKeys global;
  SKIP_UNLESS_GLOBAL_KEYS_FREE(global);
  System sys;
  semtest::SetParam("ipc/sem_pr_count", "100");
  semtest::SetParam("ipc/sem_vr_count", "2");
  SemMonOff();
  EXPECT_SEM(SEM_OK, SemInit(78, -1));
  EXPECT_SEM(SEM_INVALID, SemInit(79, -1));
  EXPECT_SEM(SEM_OK, SemInit(81, -1));
  EXPECT_SEM(SEM_INVALID, SemInit(82, -1));
  EXPECT_SEM(SEM_OK, SemInit(1005, -1));
  sys.Cleanup(true);
}

TEST_P(SemApi, SameThreadAndRelease) {
  EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE));
  // A second request of the holder answers at once.
  EXPECT_SEM(Mtx() ? SEM_OK : SEM_ERROR, SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE));
  uint32_t owned = 0;
  EXPECT_SEM(SEM_OK, SemStat(SEM_ENQ_TABLE_KEY, &owned));
  EXPECT_EQ(owned, 1u);
  EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
  EXPECT_SEM(SEM_INVALID, SemRel(SEM_ENQ_TABLE_KEY, 1));
  EXPECT_SEM(SEM_OK, SemStat(SEM_ENQ_TABLE_KEY, &owned));
  EXPECT_EQ(owned, 0u);
  // Never initialised in this process.
  EXPECT_SEM(SEM_ERROR, SemRel(SEM_ENQID_KEY, 1));
  // The callers' pattern.
  EXPECT_SEM(SEM_OK, SemInit(SEM_ENQID_KEY, -1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_SEM(SEM_OK, SemRq(SEM_ENQID_KEY, 1, SEM_INFINITE));
    EXPECT_SEM(SEM_OK, SemRel(SEM_ENQID_KEY, 1));
  }
  EXPECT_EQ(SemAdmEntry(SemSlotOfKey(SEM_ENQ_TABLE_KEY))->impl, Mtx() ? 1u : 2u);
}

// Ownership is per thread: another thread of the holding process waits and
// cannot release.
TEST_P(SemApi, SecondThreadOfHolderWaits) {
  ASSERT_EQ(SemInit(SEM_ENQ_TABLE_KEY, -1), SEM_OK);
  ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK);
  std::atomic<int> phase{0};
  int tryRc = -1, relRc = -1, waitRc = -1;
  std::thread t([&] {
    tryRc = SemRq(SEM_ENQ_TABLE_KEY, 1, 0);
    relRc = SemRel(SEM_ENQ_TABLE_KEY, 1);
    phase = 1;
    waitRc = SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE);
    phase = 2;
    SemRel(SEM_ENQ_TABLE_KEY, 1);
  });
  while (phase.load() < 1) std::this_thread::yield();
  usleep(20000);
  EXPECT_EQ(phase.load(), 1) << "the second thread passed a held key";
  EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
  t.join();
  EXPECT_SEM(SEM_TIMEOUT, tryRc);
  EXPECT_SEM(SEM_INVALID, relRc);
  EXPECT_SEM(SEM_OK, waitRc);
}

TEST_P(SemApi, HeldByAnotherProcess) {
  Helper h("rq 26 -1 =0; ready; wait; rel 26 =0", Params());
  ASSERT_TRUE(h.WaitReady());
  EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 0));
  EXPECT_SEM(SEM_INVALID, SemRel(SEM_ENQ_TABLE_KEY, 1));
  {
    FakeTime fake;
    if (Mtx()) {
      EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 300));
      EXPECT_EQ(FakeTime::Waits(), std::vector<int>({300}));
    } else {
      // Waits are cut in short chunks, each followed by a check of the
      // holder; together they last the time-out.
      EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 12000));
      int total = 0;
      for (int w : FakeTime::Waits()) {
        EXPECT_LE(w, 50);
        total += w;
      }
      EXPECT_EQ(total, 12000);
    }
  }
  h.Go();
  EXPECT_EQ(h.Join(), 0);
  EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, 0));
  EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
}

// A holder killed inside the frame: left as a zombie, or reaped. The waiters
// acquire; none hangs.
TEST_P(SemApi, KilledHolder) {
  for (bool reap : {false, true}) {
    Helper holder("rq 26 -1 =0; ready; hang", Params());
    ASSERT_TRUE(holder.WaitReady());
    Helper other("fastwaits; rq 26 -1 =0; rel 26 =0", Params());
    holder.Kill();
    if (reap) {
      EXPECT_EQ(holder.Join(), 1000 + SIGKILL);
    }
    {
      FakeTime fake;
      SemSysClearLastMessage();
      EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE)) << (reap ? "reaped" : "zombie");
      if (!Mtx() && A(SemSysLastMessage()).find("OpenProcess") != std::string::npos) {
        EXPECT_EQ(A(SemSysLastMessage()),
                  "OpenProcess PID " + std::to_string(holder.pid()) + " failed for checking semaphore 26");
      }
      // ITL wakes up every 50 ms to check the holder: a few waits (the other
      // waiter may take the key first, slowly under the sanitizers), less
      // than 5 s of waiting, not an endless wait.
      int waited = 0;
      std::string waits;
      for (int w : FakeTime::Waits()) {
        waited += w < 0 ? 5000 : w;
        waits += " " + std::to_string(w);
      }
      EXPECT_LT(waited, 5000) << "waits (ms):" << waits;
      EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
    }
    EXPECT_EQ(other.Join(), 0);
    if (!reap) {
      EXPECT_EQ(holder.Join(), 1000 + SIGKILL);
    }
  }
}

// An operator's ipcrm of the system's semaphore set while a process holds
// key 26. "MTX": the others meet on a new set, and the holder's release,
// whose hold went with the removed set, never frees another process's hold
// on the new one (it fails); the key tells it was removed. "ITL": the owner
// word lies in the admin table, the key stays held and works on.
TEST_P(SemApi, RemovedSetNeverFreesAnotherHold) {
  Helper holder(Mtx() ? "rq 26 -1 =0; ready; wait; rel 26 =1; ready; wait" : "rq 26 -1 =0; ready; wait; rel 26 =0",
                Params());
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_SEM(SEM_OK, SemInit(SEM_ENQ_TABLE_KEY, -1));
  EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 1), 0);
  ASSERT_EQ(semctl(semget(SemSysSetKey(sys_.nr()), 0, 0), 0, IPC_RMID), 0);
  EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 1), Mtx() ? SEM_REMOVED_SET : 0);
  if (Mtx()) {
    EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, 0)) << "on the new set";
    EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 0), SEM_REMOVED_SET);
    holder.Go();
    ASSERT_TRUE(holder.WaitReady());
    Helper other("rq 26 0 =11", Params());
    EXPECT_EQ(other.Join(), 0) << "this process's hold on the new set stays";
    holder.Go();
    EXPECT_EQ(holder.Join(), 0);
  } else {
    EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 0));
    {
      FakeTime fake;  // a counted wait and the dead-owner check on the new set
      EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 200));
    }
    holder.Go();
    EXPECT_EQ(holder.Join(), 0);
    EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, 0));
  }
  EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
}

// The admin table of "ITL" keys removed while processes use it: the key
// tells it, and no process makes a second table (whose owner words would be
// free while the first's are held) as long as one has it attached.
TEST(SemItl, RemovedAdminTableIsNotMadeAgainWhileInUse) {
  // Refused while a segment of the system still lives (the table the old
  // owner words guard); made anew once the system's segments are gone too,
  // as after a server that removed its objects at its stop while a client
  // of the host still has the old admin table.
  for (const bool segmentLives : {true, false}) {
    SCOPED_TRACE(segmentLives ? "a segment of the system lives" : "no segment of the system lives");
    System sys;
    const std::map<std::string, std::string> params = {
        {"ORVSYSTEM", std::to_string(sys.nr())}, {"ipc/sem_used_api", "ITL"}, {"ipc/sem_mon_off", "1"}};
    semtest::SetParams(params);
    SemMonOff();
    void* table = nullptr;
    if (segmentLives) {
      ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_CREATE, &table), SHM_OK);
    }
    Helper holder("rq 26 -1 =0; ready; wait; rel 26 =0", params);
    ASSERT_TRUE(holder.WaitReady());
    EXPECT_SEM(SEM_OK, SemInit(SEM_ENQ_TABLE_KEY, -1));
    EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 1), 0);
    ASSERT_EQ(shmctl(shmget(SemSysShmKey(sys.nr(), SHM_SEM_ADM_KEY), 0, 0), IPC_RMID, nullptr), 0);
    EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 0), 0) << "no system call, nothing seen";
    EXPECT_EQ(SemKeyRemoved(SEM_ENQ_TABLE_KEY, 1), SEM_REMOVED_ADMIN);
    Helper later(segmentLives ? "init 26 =2; rq 26 0 =2" : "init 26 =0; rq 26 0 =0; rel 26 =0", params);
    EXPECT_EQ(later.Join(), 0);
    holder.Go();
    EXPECT_EQ(holder.Join(), 0);
    if (segmentLives) {
      EXPECT_EQ(ShmDelete(SHM_ENQ_TABLE_KEY), SHM_OK);
    }
  }
}

// A holder killed between the two halves of a request or a release: the
// owner word names it while the entry's record says something else (nothing,
// a release, or an acquisition of another process). A waiter goes by the owner
// word and takes the key within 100 ms of waiting, whoever recorded last.
TEST(SemItl, HolderKilledBetweenSwapAndRecord) {
  System sys;
  SemMonOff();
  semtest::SetParam("ipc/sem_used_api", "ITL");
  std::map<std::string, std::string> params = {
      {"ORVSYSTEM", std::to_string(sys.nr())}, {"ipc/sem_used_api", "ITL"}, {"ipc/sem_mon_off", "1"}};
  struct Case {
    const char* name;
    bool waiterRecordsFirst;  // the waiter's own release is the last record
    const char* holder;
  } cases[] = {
      {"swapped, nothing recorded", false, "grab 26; ready; hang"},
      {"swapped after its own release", false, "rq 26 -1 =0; rel 26 =0; grab 26; ready; hang"},
      {"swapped after the waiter's release", true, "grab 26; ready; hang"},
      {"release recorded, word kept", false, "rq 26 -1 =0; unrecord 26; ready; hang"},
  };
  for (const Case& c : cases) {
    if (c.waiterRecordsFirst) {
      EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE));
      EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1));
    }
    Helper holder(c.holder, params);
    ASSERT_TRUE(holder.WaitReady()) << c.name;
    holder.Kill();
    EXPECT_EQ(holder.Join(), 1000 + SIGKILL) << c.name;
    FakeTime fake;
    EXPECT_SEM(SEM_OK, SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE)) << c.name;
    int waited = 0;
    for (int w : FakeTime::Waits()) waited += w;
    EXPECT_LE(waited, 100) << c.name;
    EXPECT_SEM(SEM_OK, SemRel(SEM_ENQ_TABLE_KEY, 1)) << c.name;
  }
}

// A live holder is never taken for a dead one, also when the entry's record
// does not name it: the waiter times out.
TEST(SemItl, LiveHolderWithoutRecordKeepsTheKey) {
  System sys;
  SemMonOff();
  semtest::SetParam("ipc/sem_used_api", "ITL");
  Helper holder("grab 26; ready; wait", {{"ORVSYSTEM", std::to_string(sys.nr())}, {"ipc/sem_used_api", "ITL"},
                                          {"ipc/sem_mon_off", "1"}});
  ASSERT_TRUE(holder.WaitReady());
  {
    FakeTime fake;
    EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 1000));
  }
  holder.Go();
  EXPECT_EQ(holder.Join(), 0);
}

// The waiters' semaphore of an "ITL" key in this process.
sem_t* WaitersOf(int key) {
  int found = 0;
  intptr_t handle = 0;
  if (SemInfo(key, &found, nullptr, &handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != SEM_OK ||
      found != key)
    return nullptr;
  return reinterpret_cast<sem_t*>(handle);
}

int PendingSignals(sem_t* s) {
  int v = -1;
  sem_getvalue(s, &v);
  return v;
}

// The table key on the ITL semaphores of a system of the test's own, the
// monitor off; no waiter counted and no signal pending at the end.
class SemItlWaiters : public ::testing::Test {
 protected:
  void SetUp() override {
    SemMonOff();
    semtest::SetParam("ipc/sem_used_api", "ITL");
    ASSERT_EQ(SemInit(SEM_ENQ_TABLE_KEY, -1), SEM_OK);
    e_ = SemAdmEntry(SemSlotOfKey(SEM_ENQ_TABLE_KEY));
    waiters_ = WaitersOf(SEM_ENQ_TABLE_KEY);
    ASSERT_NE(waiters_, nullptr);
  }
  void TearDown() override {
    CountWaits(0);
    Drain();
  }
  // Counts n waits of this process (as n waiters would), in place of those
  // counted before.
  void CountWaits(int n) {
    SemTestCountWaits(SEM_ENQ_TABLE_KEY, -counted_);
    counted_ = SemTestCountWaits(SEM_ENQ_TABLE_KEY, n);
    ASSERT_EQ(counted_, n);
  }
  // Takes every pending signal.
  void Drain() {
    if (waiters_ != nullptr)
      while (sem_trywait(waiters_) == 0) {
      }
  }
  // The profile of the helper processes.
  std::map<std::string, std::string> Params() const {
    return {{"ORVSYSTEM", std::to_string(sys_.nr())}, {"ipc/sem_used_api", "ITL"}, {"ipc/sem_mon_off", "1"}};
  }
  System sys_;
  SEM_ADM_ENTRY* e_ = nullptr;
  sem_t* waiters_ = nullptr;
  int counted_ = 0;
};

// A waiter that has not run yet since it was signalled gets no second signal:
// releases leave one signal pending, not one each. Signals piling up would
// make every later wait return at once, and the waiters would run their
// rounds without sleeping.
TEST_F(SemItlWaiters, OneSignalPendingAtATime) {
  SEM_ADM_ENTRY* e = e_;
  sem_t* waiters = waiters_;
  struct Case {
    const char* name;
    uint32_t waiting;  // processes counted as waiting
    int pending;       // signals pending before the releases
    int want;          // pending after them
  } cases[] = {
      {"nobody waits", 0, 0, 0},
      {"a waiter, nothing pending", 1, 0, 1},
      {"a waiter, its signal pending", 1, 1, 1},
      {"three waiters", 3, 0, 1},
  };
  for (const Case& c : cases) {
    Drain();
    for (int i = 0; i < c.pending; ++i) sem_post(waiters);
    CountWaits(static_cast<int>(c.waiting));
    EXPECT_EQ(e->waiters, c.waiting) << c.name;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK) << c.name;
      ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK) << c.name;
    }
    EXPECT_EQ(PendingSignals(waiters), c.want) << c.name;
    // Once the waiter took its signal, the next release signals again.
    if (c.waiting > 0) {
      ASSERT_EQ(sem_trywait(waiters), 0) << c.name;
      ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK) << c.name;
      ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK) << c.name;
      EXPECT_EQ(PendingSignals(waiters), 1) << c.name;
    }
  }
}

// The count of pending signals a release reads, whatever the semaphore holds.
int g_fakedPending = 0;
int FakedGetvalue(sem_t*, int* value) {
  *value = g_fakedPending;
  return 0;
}

// A release reads the waiters' semaphore through the system-call table: it
// goes by the faked count, both ways.
TEST_F(SemItlWaiters, ReleaseReadsThePendingCountThroughTheCallTable) {
  SEM_ADM_ENTRY* e = e_;
  sem_t* waiters = waiters_;
  struct Case {
    const char* name;
    int pending;  // signals really pending
    int faked;    // the count the table answers
    int want;     // really pending after one release
  } cases[] = {
      {"faked pending signal: no new one", 0, 1, 0},
      {"faked empty semaphore: a new one", 1, 0, 2},
  };
  CountWaits(1);
  EXPECT_EQ(e->waiters, 1u);
  for (const Case& c : cases) {
    Drain();
    for (int i = 0; i < c.pending; ++i) sem_post(waiters);
    ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK) << c.name;
    {
      OsSysOverride faked("faked sem_getvalue");
      g_fakedPending = c.faked;
      faked->sem_getvalue = FakedGetvalue;
      ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK) << c.name;
    }
    EXPECT_EQ(PendingSignals(waiters), c.want) << c.name;
  }
}

// Sleeps on the waiters' semaphore of the main thread of this process.
std::atomic<int> g_mainSleeps{0};
int (*g_nextSemWaitMs)(sem_t*, int) = nullptr;
int CountingSemWaitMs(sem_t* s, int ms) {
  if (gettid() == getpid()) ++g_mainSleeps;
  return g_nextSemWaitMs(s, ms);
}

// A waiter does not go to sleep while the key keeps changing hands: two
// threads pass it between them (each holds it a few microseconds, longer
// than a spin's first budget), and the main thread's requests among them get
// the key mostly without sleeping. The bound is generous: a waiter that
// gives up spinning while the key passes sleeps in nearly every request of
// every round, while holders that lose their processor (a busy machine, a
// virtual processor the host runs elsewhere, other tests run beside this
// one) cost sleeps in bursts. So the test takes the best of a few rounds.
TEST_F(SemItlWaiters, NoSleepWhileTheKeyChangesHands) {
  OsSysOverride counting("counting waits");
  g_nextSemWaitMs = OsSys()->semWaitMs;
  counting->semWaitMs = CountingSemWaitMs;
  auto hold = [](int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  constexpr int kRequests = 400;
  constexpr int kRounds = 5;
  std::string seen;  // sleeps of each round, for the failure message
  int best = kRequests + 1;
  for (int round = 0; round < kRounds && best > kRequests / 2; ++round) {
    g_mainSleeps = 0;
    std::atomic<bool> stop{false};
    auto passer = [&] {
      while (!stop.load()) {
        if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) return;
        hold(5);
        SemRel(SEM_ENQ_TABLE_KEY, 1);
      }
    };
    std::thread a(passer), b(passer);
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) break;
      hold(5);
      ok += SemRel(SEM_ENQ_TABLE_KEY, 1) == SEM_OK;
    }
    stop = true;
    a.join();
    b.join();
    ASSERT_EQ(ok, kRequests) << "round " << round;
    best = std::min(best, g_mainSleeps.load());
    seen += " " + std::to_string(g_mainSleeps.load());
  }
  EXPECT_LE(best, kRequests / 2) << "sleeps per round:" << seen;
}

// A holder that gives the key back and asks again at once keeps it for a
// run: two threads, each on a processor of its own, pass the key between them
// (they hold it a little and work a little outside it), and the key changes
// threads far less often than once per take. A waiter that took every release
// at once would hand the key over at nearly every take while both threads
// run. Counted, not timed: threads that lose their processor only lower the
// count of changes, and the test goes by the median of a few rounds (a
// waiter that was asleep when the key was given back lets the holder keep it
// as well, so a round or two of that rule can look like runs). The key spins
// as on a machine of 4 processors, so that it does on a smaller one too.
TEST(SemItl, HolderKeepsTheKeyForARun) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: the threads never wait for each other";
  System sys;
  SemMonOff();
  semtest::SetParam("ipc/sem_used_api", "ITL");
  SemTestSetCpuCount(4);
  const int rc = SemInit(SEM_ENQ_TABLE_KEY, -1);
  SemTestSetCpuCount(0);
  ASSERT_EQ(rc, SEM_OK);
  constexpr long kTakes = 20000;  // both threads together, per round
  constexpr int kRounds = 5;
  auto work = [] {
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
  };
  std::string seen;             // for the failure message
  std::vector<long> perRound;   // owner changes per 1000 takes
  for (int round = 0; round < kRounds; ++round) {
    // Changed only under the key.
    int last = -1;
    long takes = 0, changes = 0;
    std::atomic<bool> failed{false};
    auto passer = [&](int id) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[id], &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      for (bool more = true; more;) {
        if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) {
          failed = true;
          return;
        }
        changes += last != id;
        last = id;
        more = ++takes < kTakes;
        work();
        if (SemRel(SEM_ENQ_TABLE_KEY, 1) != SEM_OK) failed = true;
        work();
      }
    };
    std::thread a(passer, 0), b(passer, 1);
    a.join();
    b.join();
    ASSERT_FALSE(failed.load()) << "round " << round;
    perRound.push_back(changes * 1000 / takes);
    seen += " " + std::to_string(perRound.back());
  }
  std::sort(perRound.begin(), perRound.end());
  EXPECT_LE(perRound[kRounds / 2], 150) << "owner changes per 1000 takes, per round:" << seen;
}

// SemCleanup takes back a wait of this process: the shared waiter count drops
// at once (a process that ends after its clean-up leaves no waiter behind for
// the releases of others to signal), and the waiter, which goes on and gets
// the key later, does not lower it a second time.
TEST_F(SemItlWaiters, CleanupTakesBackAWaitOnce) {
  SEM_ADM_ENTRY* e = e_;
  sem_t* waiters = waiters_;
  Helper holder("rq 26 -1 =0; ready; wait; rel 26 =0", Params());
  ASSERT_TRUE(holder.WaitReady());
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    rc = SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE);
    if (rc == SEM_OK) SemRel(SEM_ENQ_TABLE_KEY, 1);
  });
  for (int i = 0; i < 2000 && std::atomic_ref<uint32_t>(e->waiters).load() == 0; ++i) usleep(1000);
  usleep(20000);  // the waiter marks its wait right after counting it
  ASSERT_EQ(std::atomic_ref<uint32_t>(e->waiters).load(), 1u);
  EXPECT_SEM(SEM_OK, SemCleanup());
  EXPECT_EQ(std::atomic_ref<uint32_t>(e->waiters).load(), 0u) << "the wait still counts";
  holder.Go();
  EXPECT_EQ(holder.Join(), 0);
  waiter.join();
  EXPECT_SEM(SEM_OK, rc.load());
  EXPECT_EQ(std::atomic_ref<uint32_t>(e->waiters).load(), 0u) << "lowered twice";
  EXPECT_EQ(PendingSignals(waiters), 0);
}

// Waits until a process has stopped (state T in /proc/<pid>/stat).
bool WaitStopped(int pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'T') return true;
    usleep(1000);
  }
  return false;
}

// A wait that ends without taking a signal: the waiter of this process
// sleeps on, counted, and leaves the signals to the others.
int SleepWithoutSignals(sem_t*, int ms) {
  usleep(static_cast<useconds_t>(ms < 0 || ms > 50 ? 50 : ms) * 1000);
  errno = ETIMEDOUT;
  return -1;
}

// SemCleanup takes back this process's wait but not a signal pending while a
// waiter of another process is counted: signals are not addressed, and that
// one may be the waiter's own (taken, it would sleep up to the end of its
// wait chunk). With no other waiter the pending signal is nobody's and goes.
// The other waiter is stopped while the signal is pending, so that it cannot
// take it before the clean-up.
TEST_F(SemItlWaiters, CleanupLeavesOtherWaitersTheirSignal) {
  struct Case {
    const char* name;
    bool otherWaits;  // a waiter of another process is counted
    int pending;      // signals pending after the clean-up
  } cases[] = {
      {"another process waits", true, 1},
      {"no other waiter", false, 0},
  };
  auto count = [this] { return std::atomic_ref<uint32_t>(e_->waiters).load(); };
  for (const Case& c : cases) {
    Helper holder("rq 26 -1 =0; ready; wait; rel 26 =0", Params());
    ASSERT_TRUE(holder.WaitReady()) << c.name;
    std::unique_ptr<Helper> other;
    if (c.otherWaits) {
      other = std::make_unique<Helper>("rq 26 -1 =0; rel 26 =0", Params());
      for (int i = 0; i < 5000 && count() < 1; ++i) usleep(1000);
      ASSERT_EQ(count(), 1u) << c.name;
      kill(other->pid(), SIGSTOP);
      ASSERT_TRUE(WaitStopped(other->pid())) << c.name;
    }
    const uint32_t others = c.otherWaits ? 1 : 0;
    OsSysOverride sleeping("waits that take no signal");
    sleeping->semWaitMs = SleepWithoutSignals;
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
      rc = SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE);
      if (rc == SEM_OK) SemRel(SEM_ENQ_TABLE_KEY, 1);
    });
    for (int i = 0; i < 5000 && count() < others + 1; ++i) usleep(1000);
    usleep(20000);  // the waiter marks its wait right after counting it
    EXPECT_EQ(count(), others + 1) << c.name;
    ASSERT_EQ(sem_post(waiters_), 0);
    EXPECT_SEM(SEM_OK, SemCleanup());
    EXPECT_EQ(PendingSignals(waiters_), c.pending) << c.name;
    EXPECT_EQ(count(), others) << c.name << ": this process's wait still counts";
    if (other) kill(other->pid(), SIGCONT);
    holder.Go();
    EXPECT_EQ(holder.Join(), 0) << c.name;
    waiter.join();
    EXPECT_SEM(SEM_OK, rc.load());
    if (other) {
      EXPECT_EQ(other->Join(), 0) << c.name;
    }
    Drain();
  }
}

// The gate of the waiter count closes in one step with finding no wait
// counted, and only when it is open: a second repairer finds it closed
// instead of closing it again beside the first, and a counted wait keeps it
// open.
TEST_F(SemItlWaiters, WaitCountGateClosesOnceAndOnlyWithoutWaits) {
  ORV_UTF16 name[96];
  SemSysName(name, 96, "ORV_SYSTEM_MUTEX", sys_.nr(), SEM_ENQ_TABLE_KEY);
  SemSysMutex gate{};
  ASSERT_EQ(SemSysWaitCountOpen(name, &gate), 0);
  auto gateValue = [&gate] { return semctl(gate.setid, gate.semnum, GETVAL); };
  struct Case {
    const char* name;
    int waits;          // waits counted
    bool closedBefore;  // another caller closed the gate first
    int rc;
  } cases[] = {
      {"open, no wait", 0, false, 0},
      {"closed already", 0, true, 1},
      {"a wait counted", 1, false, 1},
  };
  for (const Case& c : cases) {
    CountWaits(c.waits);
    if (c.closedBefore) {
      ASSERT_EQ(SemSysWaitCountCloseIfNone(&gate), 0) << c.name;
    }
    EXPECT_EQ(SemSysWaitCountCloseIfNone(&gate), c.rc) << c.name;
    EXPECT_EQ(gateValue(), c.closedBefore || c.rc == 0 ? 1 : 0) << c.name;
    while (gateValue() > 0 && SemSysMutexUnlock(&gate) == 0) {
    }
  }
}

// Five waiters killed while they wait for a key held here, then 1,000
// requests and releases: the kernel took their waits back, so no release
// signals any of them, and the entry's waiter count is 0 again after the first
// release. Killed before any release signalled them, or stopped and signalled
// first, so that a signal is still pending when they die: nobody takes it, and
// the count comes back to 0 all the same. Later waiters are counted and woken
// as before.
std::atomic<int> g_posts{0};
int CountingPost(sem_t* s) {
  ++g_posts;
  return OsSysReal()->sem_post(s);
}

TEST_F(SemItlWaiters, WaitersKilledWhileWaitingAreNotSignalled) {
  const std::map<std::string, std::string> params = Params();
  SEM_ADM_ENTRY* e = e_;
  sem_t* waiters = waiters_;
  auto count = [e] { return std::atomic_ref<uint32_t>(e->waiters).load(); };
  for (bool signalledFirst : {false, true}) {
    const char* name = signalledFirst ? "signal pending" : "no signal";
    ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK);
    std::vector<std::unique_ptr<Helper>> killed;
    for (int i = 0; i < 5; ++i) killed.push_back(std::make_unique<Helper>("rq 26 -1 =0; rel 26 =0", params));
    for (int i = 0; i < 5000 && count() < 5; ++i) usleep(1000);
    ASSERT_EQ(count(), 5u) << name;
    if (signalledFirst) {
      for (auto& h : killed) kill(h->pid(), SIGSTOP);
      for (auto& h : killed) ASSERT_TRUE(WaitStopped(h->pid())) << name;
      ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK);
      ASSERT_EQ(PendingSignals(waiters), 1) << name;
      ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, 0), SEM_OK) << name;
    }
    for (auto& h : killed) {
      h->Kill();
      EXPECT_EQ(h->Join(), 1000 + SIGKILL) << name;
    }
    {
      OsSysOverride counting("counting posts");
      counting->sem_post = CountingPost;
      g_posts = 0;
      ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK) << name;
      EXPECT_EQ(count(), 0u) << name << ": the count after the first release";
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK) << name;
        ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK) << name;
      }
      EXPECT_EQ(g_posts.load(), 0) << name << ": a release signalled a dead waiter";
    }
    EXPECT_EQ(count(), 0u) << name;
    EXPECT_EQ(PendingSignals(waiters), 0) << name;
  }
  // A live waiter still counts and is woken by the release.
  ASSERT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK);
  Helper live("rq 26 -1 =0; rel 26 =0", params);
  for (int i = 0; i < 5000 && count() < 1; ++i) usleep(1000);
  ASSERT_EQ(count(), 1u);
  g_posts = 0;
  {
    OsSysOverride counting("counting posts");
    counting->sem_post = CountingPost;
    ASSERT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK);
  }
  EXPECT_EQ(g_posts.load(), 1);
  EXPECT_EQ(live.Join(), 0);
  EXPECT_EQ(count(), 0u);
}

std::atomic<int> g_semops{0};
int (*g_nextSemtimedop)(int, struct sembuf*, size_t, const struct timespec*) = nullptr;
// Counts the operations on check mutexes.
int CountingSemtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* t) {
  if (n > 0 && ops[0].sem_num >= SEMSYS_IDX_CHECK && ops[0].sem_num < SEMSYS_IDX_SHMLOCK) ++g_semops;
  return g_nextSemtimedop(id, ops, n, t);
}

// A waiter woken by a signal goes back to the owner word; only a wait that
// ends without a signal checks whether the holder still lives (each check
// takes the check mutex: two semaphore operations on it). Signals left pending by
// earlier releases (their waiters took the key by themselves) cost the
// waiter no check each, while a live holder keeps the key.
TEST_F(SemItlWaiters, SignalsWakeWithoutCheckingTheHolder) {
  sem_t* waiters = waiters_;
  Helper holder("rq 26 -1 =0; ready; wait; rel 26 =0", Params());
  ASSERT_TRUE(holder.WaitReady());
  for (int i = 0; i < 3; ++i) sem_post(waiters);
  {
    FakeTime fake;
    OsSysOverride counting("counting semops");
    g_nextSemtimedop = OsSys()->semtimedop;
    counting->semtimedop = CountingSemtimedop;
    g_semops = 0;
    EXPECT_SEM(SEM_TIMEOUT, SemRq(SEM_ENQ_TABLE_KEY, 1, 100));
    const int timeouts = static_cast<int>(FakeTime::Waits().size());
    EXPECT_EQ(timeouts, 2);
    EXPECT_EQ(g_semops.load(), 2 * timeouts) << "a check after a signal";
  }
  EXPECT_EQ(PendingSignals(waiters), 0);
  holder.Go();
  EXPECT_EQ(holder.Join(), 0);
}

TEST_P(SemApi, MutualExclusionOfFourProcesses) {
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_CREATE, &p), SHM_OK);
  std::vector<std::unique_ptr<Helper>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(std::make_unique<Helper>("count 20000", Params()));
  for (auto& h : hs) EXPECT_EQ(h->Join(), 0);
  EXPECT_EQ(*static_cast<volatile uint32_t*>(p), 80000u);
  EXPECT_EQ(ShmDelete(SHM_ENQ_TABLE_KEY), SHM_OK);
}

TEST_P(SemApi, CloseReleasesAndVariableKeys) {
  int key = 0;
  EXPECT_SEM(SEM_OK, SemCreate(&key));
  EXPECT_EQ(key, 98);
  EXPECT_SEM(SEM_OK, SemRq(key, 1, SEM_INFINITE));
  EXPECT_SEM(SEM_OK, SemClose(key));
  // Released by the close: another process takes it at once.
  Helper h("rq 98 0 =0; rel 98 =0", Params());
  EXPECT_EQ(h.Join(), 0);
  for (int i = 0; i < 19; ++i) {
    EXPECT_SEM(SEM_OK, SemCreate(&key));
    EXPECT_EQ(key, 98 - i);
  }
  SemSysClearLastMessage();
  EXPECT_SEM(SEM_ERROR, SemCreate(&key));
  EXPECT_EQ(A(SemSysLastMessage()), "SemCreate: Variable Semaphore Keys exhausted");
}

std::vector<std::string> g_calls;
void CbTry(int k) { g_calls.push_back("try " + std::to_string(k)); }
void CbLocked(int k) { g_calls.push_back("locked " + std::to_string(k)); }
void CbReleased(int k) { g_calls.push_back("released " + std::to_string(k)); }
void CbError(int k) { g_calls.push_back("error " + std::to_string(k)); }

TEST_P(SemApi, CallbacksInfoAndPrint) {
  g_calls.clear();
  SemSetCb(CbTry, CbLocked, CbReleased, CbError);
  SemRq(26, 1, SEM_INFINITE);
  SemRq(26, 1, SEM_INFINITE);
  SemRel(26, 1);
  std::vector<std::string> want = {"try 26", "locked 26", "try 26", Mtx() ? "locked 26" : "error 26", "released 26"};
  EXPECT_EQ(g_calls, want);
  SemSetCb(nullptr, nullptr, nullptr, nullptr);

  ASSERT_EQ(SemInit(5, -1), SEM_OK);
  ASSERT_EQ(SemRq(5, 1, 0), SEM_OK);
  int found = 0, units = 0;
  uint32_t owned = 0, owned2 = 0;
  int64_t lastPid = 0;
  ORV_UTF16 name[11];
  EXPECT_SEM(SEM_OK, SemInfo(1, &found, name, nullptr, nullptr, &units, &owned, &owned2, &lastPid, nullptr));
  EXPECT_EQ(found, 5);
  EXPECT_EQ(A(name), "0000000004");
  EXPECT_EQ(owned, 1u);
  EXPECT_EQ(lastPid, getpid());
  EXPECT_SEM(SEM_OK, SemInfo(6, &found, name, nullptr, nullptr, &units, &owned, &owned2, &lastPid, nullptr));
  EXPECT_EQ(found, 26);
  EXPECT_SEM(SEM_INVALID, SemInfo(27, &found, name, nullptr, nullptr, &units, &owned, &owned2, &lastPid, nullptr));
  EXPECT_EQ(found, 0);

  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_SEM(SEM_OK, SemStatInfo(f));
  fclose(f);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(text.rfind("|Key|Direct   |Spinning |Semaphore|", 0), 0u) << text;
  EXPECT_NE(text.find("|  5|"), std::string::npos) << text;
  char hold[32];
  snprintf(hold, sizeof hold, "Hold|%4d|", static_cast<int>(getpid()));
  EXPECT_NE(text.find(hold), std::string::npos) << text;
  EXPECT_NE(text.find("| 26|"), std::string::npos) << text;
  EXPECT_NE(text.find("Rel.|"), std::string::npos) << text;
  SemRel(5, 1);
}

TEST_P(SemApi, CleanupAndCloseAll) {
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemRq(48, 1, SEM_INFINITE), SEM_OK);
  EXPECT_SEM(SEM_OK, SemCleanup());
  Helper h("rq 26 0 =0; rq 48 0 =0; rel 26 =0; rel 48 =0", Params());
  EXPECT_EQ(h.Join(), 0);
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  EXPECT_SEM(SEM_OK, SemCloseAll());
  // The admin table went with its last user; the service has ended.
  EXPECT_LT(shmget(SemSysShmKey(sys_.nr(), SHM_SEM_ADM_KEY), 0, 0), 0);
  EXPECT_SEM(SEM_INVALID, SemRq(26, 1, 0));
}

// Opens of /proc files fail as if the state of every process were unreadable.
int UnreadableProcOpen(const char* path, int flags, mode_t mode) {
  if (strncmp(path, "/proc/", 6) == 0) {
    errno = EACCES;
    return -1;
  }
  return OsSysReal()->open(path, flags, mode);
}

// The dead-owner check on the try path (time-out 0, last operation 5 s back)
// and its guards: it frees the key only when the thread the owner word names
// is gone or its id belongs to a newer thread. The entry's record says
// nothing about the holder: a record of another owner, of the holder's pid
// with another start time (forged), or of a new holder's pid beside the old
// holder's start time (a read torn between two holders) leaves a live holder
// its key. A holder whose state cannot be read keeps the key. Whatever the
// outcome, the check gives its check mutex back, so that the next waiter can
// check again.
TEST(SemDeadOwner, CheckOnTheTryPath) {
  System sys;
  SemMonOff();
  semtest::SetParam("ipc/sem_used_api", "ITL");
  FakeTime fake;
  ASSERT_EQ(SemInit(26, -1), SEM_OK);
  SEM_ADM_ENTRY* e = SemAdmEntry(SemSlotOfKey(26));
  const int other = getppid();
  uint64_t otherStart = 0;
  ASSERT_EQ(SemSysProcStart(other, &otherStart), 0);
  // The owner word of a thread: its id and the low bits of its start time.
  auto ownerWord = [](int tid, uint64_t start) {
    return (static_cast<uint32_t>(tid) & 0x3FFFFFu) | (static_cast<uint32_t>(start & 0x3FF) << 22);
  };
  // The other process's main thread; the same id with the start-time bits of
  // an earlier thread; a process that has ended and been reaped.
  const uint32_t live = ownerWord(other, otherStart);
  const uint32_t reused = ownerWord(other, otherStart + 1);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const uint32_t dead = ownerWord(gone, 0);
  const uint32_t self = static_cast<uint32_t>(getpid());
  struct Case {
    const char* name;
    uint32_t word;      // owner word
    uint32_t pid;       // process id of the record
    uint64_t start;     // recorded start time of that process
    uint32_t recorded;  // owner id of the record
    int ageSec;         // age of the last operation
    int rc;
    std::string msg;
    bool unreadable = false;  // the holder's state cannot be read
  } cases[] = {
      {"live holder", live, uint32_t(other), otherStart, live, 10, SEM_TIMEOUT, ""},
      {"fresh operation", live, uint32_t(other), 1, live, 2, SEM_TIMEOUT, ""},
      {"record: the holder's pid with another start", live, uint32_t(other), 1, live, 10, SEM_TIMEOUT, ""},
      {"record torn: a new pid beside the holder's start", live, self, otherStart, live, 10, SEM_TIMEOUT, ""},
      {"record of another owner", live, uint32_t(other), 1, 0x1234, 10, SEM_TIMEOUT, ""},
      {"thread id reused", reused, uint32_t(other), otherStart, reused, 10, SEM_OK,
       "New Process with the same PID (" + std::to_string(other)},
      {"holder gone, record of another owner", dead, uint32_t(other), otherStart, live, 10, SEM_OK,
       "OpenProcess PID " + std::to_string(gone) + " failed for checking semaphore 26"},
      {"state unreadable", reused, uint32_t(other), 1, reused, 10, SEM_TIMEOUT,
       "ITL_ChkOsSem: GetExitCodeProcess failed (", true},
  };
  const int set = semget(SemSysSetKey(sys.nr()), 0, 0);
  const int checkMutex = SEMSYS_IDX_CHECK + SemSlotOfKey(26);
  for (const Case& c : cases) {
    e->owner = c.word;
    e->lastOp = 1;
    e->lastPid = c.pid;
    e->lastOwner = c.recorded;
    e->lastStart[0] = static_cast<uint32_t>(c.start);
    e->lastStart[1] = static_cast<uint32_t>(c.start >> 32);
    e->lastTime = sysNow() - c.ageSec;
    SemSysClearLastMessage();
    {
      OsSysOverride calls("unreadable /proc");
      if (c.unreadable) calls->open = UnreadableProcOpen;
      EXPECT_SEM(c.rc, SemRq(26, 1, 0)) << c.name;
    }
    EXPECT_EQ(A(SemSysLastMessage()).substr(0, c.msg.size()), c.msg) << c.name;
    ASSERT_GE(set, 0);
    EXPECT_EQ(semctl(set, checkMutex, GETVAL), 0) << c.name << ": the check mutex is still taken";
    if (c.rc == SEM_OK) {
      EXPECT_SEM(SEM_OK, SemRel(26, 1));
    } else {
      EXPECT_EQ(e->owner, c.word) << c.name << ": a live holder's word was freed";
    }
  }
  e->owner = 1;
  e->lastOp = 2;
}

// The start time that /proc/<tid>/stat shows for the threads of a case.
std::map<int, uint64_t> g_fakeStart;

// Opens /proc/<tid>/stat of a thread in g_fakeStart as a file in memory that
// shows the thread running, started at the time given.
int FakeStatOpen(const char* path, int flags, mode_t mode) {
  int tid = -1;
  char rest[8] = "";
  if (sscanf(path, "/proc/%d/%7s", &tid, rest) != 2 || strcmp(rest, "stat") != 0 || !g_fakeStart.count(tid))
    return OsSysReal()->open(path, flags, mode);
  char text[256];
  const int n = snprintf(text, sizeof text, "%d (fake thread) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 %llu 0 0\n",
                         tid, static_cast<unsigned long long>(g_fakeStart[tid]));
  const int fd = memfd_create("fakestat", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size_t(n)) != n) abort();
  return fd;
}

// The dead-owner check reads an owner word back for every thread id and
// start time: the thread a word names is alive when it still runs with the
// start time the word was made from, and another thread when its id came
// back with another start. Ids 0 and 1 with a start time of 0 modulo 1024
// (1 in 1024 starts of a program that is process 1 of a container) make a
// word that would equal the free word 1: it carries bit 31, which is among
// the start-time bits, and must read back as its live thread all the same.
TEST(SemDeadOwner, OwnerWordsReadBackForEveryIdAndStartTime) {
  struct Case {
    int tid;
    uint64_t wordStart;  // the start time the holder's word was made from
    uint64_t nowStart;   // the start time of the thread with that id now
    int state;           // 0 alive, 2 another thread
  } cases[] = {
      {1, 0, 0, 0},          {1, 1024, 1024, 0},     {1, 7 * 1024, 7 * 1024, 0}, {1, 5, 5, 0},
      {1, 0, 1, 2},          {1, 1024, 1023, 2},     {1, 1, 0, 2},               {1, 513, 1, 2},
      {0, 0, 0, 0},          {0, 2048, 2048, 0},     {0, 0, 3, 2},               {2, 0, 0, 0},
      {2, 1024, 1024, 0},    {2, 0, 512, 2},         {2, 0, 1, 2},               {4194303, 1023, 1023, 0},
      {4194303, 1023, 0, 2}, {4194303, 0, 0, 0},     {12345, 4096, 4096, 0},     {12345, 4096, 4097, 2},
      // The price of the marked words: bit 9 of the start time is not in them.
      {1, 0, 512, 0},
  };
  OsSysOverride calls("fake /proc/<tid>/stat");
  calls->open = FakeStatOpen;
  for (const Case& c : cases) {
    const std::string name = "thread " + std::to_string(c.tid) + " started " + std::to_string(c.wordStart) +
                             ", now " + std::to_string(c.nowStart);
    const uint32_t word = semk::makeOwnerId(c.tid, c.wordStart);
    EXPECT_NE(word, 1u) << name << ": the free word";
    EXPECT_EQ(semk::ownerTid(word), c.tid) << name;
    g_fakeStart = {{c.tid, c.nowStart}};
    int tid = -1;
    EXPECT_EQ(semk::holderState(word, &tid), c.state) << name;
    EXPECT_EQ(tid, c.tid) << name;
  }
  g_fakeStart.clear();
}

}  // namespace
