// System numbers and the objects of a system on the host: a number that the
// keys cannot hold whole is refused before any object is made, and a system's
// objects are removed only when nobody uses them (or when forced).
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "os/sem.h"
#include "os/sem_support.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/codes.h"
#include "support/helper.h"
#include "support/ipc_system.h"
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

// The tests' own numbers: only one without any objects; objects that nobody
// uses may be those of a stopped program or of one between runs.
TEST(SystemNumber, TestsTakeANumberNoOtherProgramUses) {
  static std::map<int, int> states;
  auto state = [](int n) { return states.count(n) ? states[n] : lktest::SystemFree; };
  auto all = [](int s) {
    states.clear();
    for (int n = lktest::kTestSystemFirst; n < lktest::kTestSystemFirst + lktest::kTestSystemCount; n++) states[n] = s;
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
      {"never one whose objects nobody uses", {{15, lktest::SystemLeft}, {40, lktest::SystemLeft}}, anyReserve, -1},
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
  // The benchmarks' range is a range of its own.
  all(lktest::SystemFree);
  for (int n = lktest::kBenchSystemFirst; n < lktest::kBenchSystemFirst + lktest::kBenchSystemCount; n++)
    states[n] = n == 83 ? lktest::SystemFree : lktest::SystemLive;
  EXPECT_EQ(lktest::PickSystemNumber(7, +state, anyReserve, lktest::kBenchSystemFirst, lktest::kBenchSystemCount), 83);
}

// ----- other programs' systems on the host -----

// A program of another system: the lock table's segment, the system's
// semaphore set (the table key taken) and a named semaphore of the system.
// With stay=1 it keeps all of it (segment attached, table key held) until
// killed; otherwise it ends, and its objects stay on the host unattached.
int foreignSystemRole(const lktest::HelperArgs& args) {
  const std::string nr = lktest::ArgValue(args, "nr");
  semtest::SetParams({{"ORVSYSTEM", nr}, {"ipc/sem_mon_off", "1"}});
  void* p = nullptr;
  if (ShmCreateOut(SHM_ENQ_TABLE_KEY, 4096, SHM_FLAG_CREATE, &p) != SHM_OK) return 1;
  static_cast<char*>(p)[0] = 'F';
  if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) return 2;
  ORV_UTF16 n16[64];
  char px[96];
  SemSysName(n16, 64, "ORV_SYSTEM_SEM", atoi(nr.c_str()), 50);
  if (!SemSysPosixName(px, sizeof px, n16)) return 3;
  sem_t* s = sem_open(px, O_CREAT, 0660, 1);
  if (s == SEM_FAILED) return 4;
  sem_close(s);
  if (lktest::ArgValue(args, "stay") != "1") {
    SemRel(SEM_ENQ_TABLE_KEY, 1);
    return 0;
  }
  lktest::Say("ready");
  for (;;) pause();
}
bool registeredForeign = lktest::RegisterHelper("foreign-system", foreignSystemRole);

// What the host holds of a system number: "m<key>:<id>" per segment,
// "s:<id>" for the semaphore set, the names of the named semaphores.
std::set<std::string> ObjectsOf(int nr) {
  std::set<std::string> objs;
  for (int k = 0; k <= 0xFFF; ++k)
    // Appended rather than "m" + to_string(k): GCC 12 at -O3 warns about the
    // copy that form inlines, wrongly.
    if (int id = shmget(SemSysShmKey(nr, k), 0, 0); id >= 0)
      objs.insert(std::string("m").append(std::to_string(k)).append(":").append(std::to_string(id)));
  if (int set = semget(SemSysSetKey(nr), 0, 0); set >= 0) objs.insert(std::string("s:").append(std::to_string(set)));
  const std::string infix = "ORV_SYSTEM_SEM_" + std::to_string(nr) + "_";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().find(infix) != std::string::npos) objs.insert(e.path().filename().string());
  return objs;
}

std::string Joined(const std::set<std::string>& objs) {
  std::string t;
  for (const std::string& o : objs) t += o + " ";
  return t;
}

// Three systems of other programs in the tests' range: one running, one
// whose process is stopped (holding the table key), one whose objects nobody
// has attached. The tests' picker passes over all three, and no clean-up of
// the tests and scripts, even one aimed at their numbers, removes anything.
TEST(SystemNumber, OtherProgramsSystemsOutliveThePickerAndEveryCleanUp) {
  System own;  // the run's own number and process list, as in every test
  // Three free numbers, their lock files held so that no parallel test takes
  // them while they play another program's.
  std::vector<int> nrs, fds;
  for (int n = lktest::kTestSystemFirst; n < lktest::kTestSystemFirst + lktest::kTestSystemCount && nrs.size() < 3; ++n) {
    if (n == own.nr() || ShmSemSystemState(n) != SHM_SYSTEM_FREE) continue;
    std::string path = std::filesystem::temp_directory_path().string() + "/lk_sysnr_" + std::to_string(n) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ShmSemSystemState(n) == SHM_SYSTEM_FREE) {
      nrs.push_back(n);
      fds.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  ASSERT_EQ(nrs.size(), 3u) << "not three free system numbers in the tests' range";

  lktest::HelperProc running, stopped;
  {
    lktest::ForeignForks foreign;
    auto options = [](int nr, bool stay) {
      lktest::HelperOptions o;
      o.args = {"nr=" + std::to_string(nr), stay ? "stay=1" : "stay=0"};
      o.env = {"LK_RUN_PIDS"};
      return o;
    };
    running = lktest::StartHelper("foreign-system", options(nrs[0], true));
    stopped = lktest::StartHelper("foreign-system", options(nrs[1], true));
    EXPECT_EQ(running.ReadLine(), "ready");
    EXPECT_EQ(stopped.ReadLine(), "ready");
    kill(stopped.pid, SIGSTOP);
    lktest::HelperOptions o = options(nrs[2], false);
    o.readLines = false;
    EXPECT_EQ(lktest::RunHelper("foreign-system", o), 0);
  }
  EXPECT_FALSE(lktest::IsRunProcess(running.pid));
  EXPECT_STATE(SHM_SYSTEM_LIVE, nrs[0]);
  EXPECT_STATE(SHM_SYSTEM_LIVE, nrs[1]);
  EXPECT_STATE(SHM_SYSTEM_LEFT, nrs[2]);
  std::map<int, std::set<std::string>> before;
  for (int n : nrs) {
    before[n] = ObjectsOf(n);
    // The table's segment, the semaphore set, the named semaphore and what the key services add.
    EXPECT_GE(before[n].size(), 3u) << n << ": " << Joined(before[n]);
  }

  // The picker, from each of the numbers on, takes none of them.
  for (int n : nrs) {
    int picked = lktest::PickSystemNumber(n - lktest::kTestSystemFirst, ShmSemSystemState, [](int) { return true; });
    EXPECT_EQ(std::count(nrs.begin(), nrs.end(), picked), 0) << "picked " << picked;
  }
  // Every clean-up path, aimed at the other programs' numbers: the tests'
  // (lktest::IpcSystem, the locktab and semaphore fixtures, the benchmarks),
  // and the scripts' (bench scripts, scripts/sysnr.sh).
  for (int n : nrs) {
    EXPECT_EQ(lktest::RemoveOwnObjects(n), int(before[n].size())) << n;
    lktest::RemoveOwnSystem(n);
    std::string cmd = "bash -c '. " LK_SOURCE_DIR "/scripts/sysnr.sh && lk_sysnr_remove_own " + std::to_string(n) + " " +
                      std::to_string(getpid()) + "'";
    EXPECT_NE(system(cmd.c_str()), 0) << cmd;
  }
  own.Cleanup(true);
  for (int n : nrs) EXPECT_EQ(Joined(ObjectsOf(n)), Joined(before[n])) << "system " << n;

  // The end of the other programs; their objects go (this test made them).
  kill(stopped.pid, SIGCONT);
  running.Kill();
  stopped.Kill();
  running.Wait();
  stopped.Wait();
  for (int n : nrs) {
    EXPECT_EQ(ShmSemRemoveSystem(n), SHM_OK) << n;
    EXPECT_STATE(SHM_SYSTEM_FREE, n);
  }
  for (int fd : fds) close(fd);
}

}  // namespace
