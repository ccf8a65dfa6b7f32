// Failures of the system calls behind semaphores and shared memory, driven by
// the services' call table: each is reported with its own text and answered
// with the failure code, and the event log hears of each error number once.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/sem.h"
#include "os/osseam.h"
#include "os/sem_support.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "support/support.h"

using semtest::A;
using semtest::System;

namespace {

// Which call fails, armed or not.
enum Fail { NONE, SHMGET, SHMAT, SEMOP, SEMOPEN, SEMPOST, SEMWAIT };
Fail g_fail = NONE;
int g_errno = 0;

int fShmget(key_t k, size_t s, int f) {
  if (g_fail == SHMGET && (f & IPC_CREAT)) return errno = g_errno, -1;
  return OsSysReal()->shmget(k, s, f);
}
void* fShmat(int id, const void* a, int f) {
  if (g_fail == SHMAT) return errno = g_errno, reinterpret_cast<void*>(-1);
  return OsSysReal()->shmat(id, a, f);
}
int fSemtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* t) {
  if (g_fail == SEMOP) return errno = g_errno, -1;
  return OsSysReal()->semtimedop(id, ops, n, t);
}
sem_t* fSemOpen(const char* name, int o, mode_t m, unsigned v) {
  if (g_fail == SEMOPEN) return errno = g_errno, SEM_FAILED;
  return OsSysReal()->semOpen(name, o, m, v);
}
int fSemPost(sem_t* s) {
  if (g_fail == SEMPOST) return errno = g_errno, -1;
  return OsSysReal()->sem_post(s);
}
int fSemWait(sem_t* s, int ms) {
  if (g_fail == SEMWAIT) return errno = g_errno, -1;
  return OsSysReal()->semWaitMs(s, ms);
}

class SemFault : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_->shmget = fShmget;
    calls_->shmat = fShmat;
    calls_->semtimedop = fSemtimedop;
    calls_->semOpen = fSemOpen;
    calls_->sem_post = fSemPost;
    calls_->semWaitMs = fSemWait;
    g_fail = NONE;
    SemMonOff();
  }
  void TearDown() override { g_fail = NONE; }
  System sys_;
  OsSysOverride calls_{"faults"};
};

TEST_F(SemFault, SharedMemoryCalls) {
  struct Case {
    Fail fail;
    int err;
    const char* msg;
  } cases[] = {
      {SHMGET, ENOSPC, "ShmCreate: Create (34,112,1) failed"},
      {SHMAT, ENOMEM, "ShmCreate: Create (34,112,1) failed"},
  };
  for (const Case& c : cases) {
    g_fail = c.fail;
    g_errno = c.err;
    void* p = nullptr;
    SemSysClearLastMessage();
    EXPECT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_CREATE, &p), SHM_ERROR);
    EXPECT_EQ(A(SemSysLastMessage()), c.msg);
    EXPECT_EQ(p, reinterpret_cast<void*>(~uintptr_t(0)));
    g_fail = NONE;
    // Nothing is left behind: the next create works.
    EXPECT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_CREATE, &p), SHM_OK);
    EXPECT_EQ(ShmDelete(SHM_ENQ_TABLE_KEY), SHM_OK);
  }
}

TEST_F(SemFault, NoAdminTable) {
  g_fail = SHMGET;
  g_errno = ENOSPC;
  SemSysClearLastMessage();
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_INVALID);
  EXPECT_EQ(A(SemSysLastMessage()), "SemRq: Semaphore Admin. Table not initialized (Key=26)");
  g_fail = NONE;
  // The next call tries again.
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  EXPECT_EQ(SemRel(26, 1), SEM_OK);
}

TEST_F(SemFault, ItlCalls) {
  semtest::SetParam("ipc/sem_used_api", "ITL");
  g_fail = SEMOPEN;
  g_errno = EACCES;
  SemSysClearLastMessage();
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_ERROR);
  EXPECT_EQ(A(SemSysLastMessage()), "SemRq: Implicit SemInit failed. Key=26");
  g_fail = NONE;
  ASSERT_EQ(SemInit(26, -1), SEM_OK);
  SEM_ADM_ENTRY* e = SemAdmEntry(SemSlotOfKey(26));

  // A waiter is registered: the release must signal it, and that fails.
  ASSERT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  ASSERT_EQ(SemTestCountWaits(26, 1), 1);
  g_fail = SEMPOST;
  g_errno = EOVERFLOW;
  EXPECT_EQ(SemRel(26, 1), SEM_ERROR);
  EXPECT_EQ(A(SemSysLastMessage()).rfind("ITL_RlOsSem: ReleaseSemaphore failed", 0), 0u);
  EXPECT_EQ(e->owner, 1u) << "the key is released all the same";
  ASSERT_EQ(SemTestCountWaits(26, -1), 1);

  // Held by another thread of this process: the wait fails.
  e->owner = 0x7777;
  g_fail = SEMWAIT;
  g_errno = EINVAL;
  EXPECT_EQ(SemRq(26, 1, 100), SEM_ERROR);
  EXPECT_EQ(A(SemSysLastMessage()).rfind("SEM_RqOsSem: Invalid wait on semaphore", 0), 0u);
  EXPECT_EQ(e->waiters, 0u);
  e->owner = 1;
}

// MTX waits fail; the event log receives the first report of an error number
// once and a different number again.
TEST_F(SemFault, MtxWaitAndEventLog) {
  std::string dir = lktest::MakeTempDir("semevents");
  std::string log = dir + "/events";
  setenv("ORV_EVENTLOG_FILE", log.c_str(), 1);
  semtest::SetParam("ipc/sem_used_api", "MTX");
  ASSERT_EQ(SemInit(26, -1), SEM_OK);
  g_fail = SEMOP;
  g_errno = EINVAL;
  for (int i = 0; i < 3; ++i) {
    SemSysClearLastMessage();
    EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_ERROR);
    EXPECT_EQ(A(SemSysLastMessage()).rfind("MTX_RqOsSem: Invalid wait on mutex", 0), 0u);
  }
  g_errno = EIDRM + 1000;  // another number
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_ERROR);
  g_fail = NONE;
  EXPECT_EQ(SemRq(26, 1, SEM_INFINITE), SEM_OK);
  EXPECT_EQ(SemRel(26, 1), SEM_OK);
  unsetenv("ORV_EVENTLOG_FILE");
  std::ifstream in(log);
  std::string line, text;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.find("MTX_RqOsSem: Invalid wait on mutex") != std::string::npos) ++lines;
    text += line + "\n";
  }
  lktest::RemoveTree(dir);
  EXPECT_EQ(lines, 2) << text;
}

}  // namespace
