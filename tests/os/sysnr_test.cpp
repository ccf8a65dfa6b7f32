// System numbers and the objects of a system on the host: a number that the
// keys cannot hold whole is refused before any object is made, and a system's
// objects are removed only when nobody uses them (or when forced).
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>

#include <functional>
#include <map>
#include <string>

#include "os/sem.h"
#include "os/sem_support.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/codes.h"
#include "support/support.h"
#include "support/text16.h"

using semtest::System;

namespace {

std::string LastMessage() { return lktest::A(SemSysLastMessage()); }

const char* StateName(int state) {
  switch (state) {
    case SHM_SYSTEM_FREE: return "SHM_SYSTEM_FREE";
    case SHM_SYSTEM_LEFT: return "SHM_SYSTEM_LEFT";
    case SHM_SYSTEM_LIVE: return "SHM_SYSTEM_LIVE";
    default: return nullptr;
  }
}

#define EXPECT_STATE(expected, nr) EXPECT_CODE(StateName, expected, ShmSemSystemState(nr))

// Only the segments of the test's own system can be hit: a folding number is
// the own number plus a multiple of 256.
TEST(SystemNumber, NumbersTheKeysCannotHoldAreRefused) {
  System sys;
  for (const std::string& nr : {std::to_string(sys.nr() + 256), std::to_string(sys.nr() + 512), std::string("-1")}) {
    SCOPED_TRACE("ORVSYSTEM=" + nr);
    sys.Cleanup();
    semtest::SetParam("ORVSYSTEM", nr);
    SemSysClearLastMessage();
    void* p = nullptr;
    EXPECT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 4096, SHM_FLAG_CREATE, &p), SHM_INVALID);
    EXPECT_NE(LastMessage().find("out of range"), std::string::npos) << LastMessage();
    EXPECT_NE(SemInit(SEM_ENQ_TABLE_KEY, -1), SEM_OK);
    // Nothing of the system the number would fold into was made.
    EXPECT_STATE(SHM_SYSTEM_FREE, sys.nr()) << "after ORVSYSTEM=" << nr;
  }
  // The number itself works.
  sys.Cleanup();
  semtest::SetParam("ORVSYSTEM", std::to_string(sys.nr()));
  void* p = nullptr;
  EXPECT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 4096, SHM_FLAG_CREATE, &p), SHM_OK);
  EXPECT_EQ(ShmDelete(SHM_ENQ_TABLE_KEY), SHM_OK);
}

TEST(SystemNumber, RemovalLeavesASystemInUseAlone) {
  System sys;
  const int nr = sys.nr();
  // The reserved semaphore set alone: objects that nobody uses.
  EXPECT_STATE(SHM_SYSTEM_LEFT, nr);

  // An attached segment of the system.
  int id = shmget(SemSysShmKey(nr, 34), 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  void* at = shmat(id, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  EXPECT_STATE(SHM_SYSTEM_LIVE, nr);
  SemSysClearLastMessage();
  EXPECT_EQ(ShmSemRemoveSystem(nr), SHM_ERROR);
  EXPECT_NE(LastMessage().find("in use"), std::string::npos) << LastMessage();
  EXPECT_EQ(shmget(SemSysShmKey(nr, 34), 0, 0), id);
  shmdt(at);
  EXPECT_STATE(SHM_SYSTEM_LEFT, nr);

  // A semaphore of the set held by a living process (this one).
  int set = semget(SemSysSetKey(nr), 0, 0);
  ASSERT_GE(set, 0);
  struct sembuf take = {7, 1, SEM_UNDO};
  ASSERT_EQ(semop(set, &take, 1), 0);
  EXPECT_STATE(SHM_SYSTEM_LIVE, nr);
  EXPECT_EQ(ShmSemRemoveSystem(nr), SHM_ERROR);
  EXPECT_EQ(semget(SemSysSetKey(nr), 0, 0), set);
  struct sembuf give = {7, -1, SEM_UNDO};
  ASSERT_EQ(semop(set, &give, 1), 0);

  // Nobody uses the system any more: removed whole.
  EXPECT_EQ(ShmSemRemoveSystem(nr), SHM_OK);
  EXPECT_STATE(SHM_SYSTEM_FREE, nr);
  EXPECT_LT(shmget(SemSysShmKey(nr, 34), 0, 0), 0);

  // Forced, a system in use goes all the same.
  id = shmget(SemSysShmKey(nr, 34), 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  at = shmat(id, nullptr, 0);
  EXPECT_EQ(ShmSemRemoveSystem(nr, 1), SHM_OK);
  shmdt(at);
  EXPECT_STATE(SHM_SYSTEM_FREE, nr);
  EXPECT_EQ(ShmSemRemoveSystem(SEMSYS_MAX_SYSNR + 1), SHM_INVALID);
}

// The tests' own numbers: never one that another program uses, one without
// any objects before one with objects nobody uses.
TEST(SystemNumber, TestsTakeANumberNoOtherProgramUses) {
  static std::map<int, int> states;
  auto state = [](int n) { return states.count(n) ? states[n] : lktest::SystemFree; };
  auto all = [](int s) {
    states.clear();
    for (int n = 10; n < 90; n++) states[n] = s;
  };
  auto anyReserve = [](int) { return true; };
  struct Case {
    const char* what;
    std::map<int, int> states;  // over all numbers live
    std::function<bool(int)> reserve;
    int expected;
  } const cases[] = {
      {"the first number is free", {{15, lktest::SystemFree}}, anyReserve, 15},
      {"a live number is passed over", {{16, lktest::SystemFree}}, anyReserve, 16},
      {"free before left", {{15, lktest::SystemLeft}, {40, lktest::SystemFree}}, anyReserve, 40},
      {"left when nothing is free", {{15, lktest::SystemLeft}, {40, lktest::SystemLeft}}, anyReserve, 15},
      {"reserved by another test", {{15, lktest::SystemFree}, {17, lktest::SystemFree}},
       [](int n) { return n != 15; }, 17},
      {"every number in use", {}, anyReserve, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    all(lktest::SystemLive);
    for (auto [n, st] : c.states) states[n] = st;
    EXPECT_EQ(lktest::PickSystemNumber(5, +state, c.reserve), c.expected);
  }
}

}  // namespace
