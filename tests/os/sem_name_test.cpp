// Names of the system's objects and the host objects behind them, process
// identity from /proc, and the security modes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/security.h"
#include "os/sem.h"
#include "os/sem_support.h"
#include "os/semsys.h"

using semtest::A;
using semtest::System;

namespace {

// Each row gives a name and what SemSysObjOf should make of it: the kind, the system number, the
// semaphore's index in the system's set and the SysV key; the "Global\\" prefix may be there or
// not, while "Local\\", a trailing character, a missing number, system 300 and the sem numbers 79
// and 1006 all give SEMSYS_NONE.
TEST(SemName, NamesMapToHostObjects) {
  struct Case {
    const char16_t* name;
    int kind, sysnr, semnum;
    key_t key;
  } cases[] = {
      {u"Global\\ORV_SYSTEM_SEM_0_26", SEMSYS_MUTEX, 0, 25, SemSysSetKey(0)},
      {u"ORV_SYSTEM_SEM_12_80", SEMSYS_MUTEX, 12, 78, SemSysSetKey(12)},
      {u"Global\\ORV_SYSTEM_MUTEX_7_1001", SEMSYS_MUTEX, 7, SEMSYS_IDX_CHECK + 97, SemSysSetKey(7)},
      {u"Global\\ORV_SYSTEM_SHM_12_34", SEMSYS_SEGMENT, 12, 0, SemSysShmKey(12, 34)},
      {u"Global\\ORV_SYSTEM_SHM_99_1004", SEMSYS_SEGMENT, 99, 0, SemSysShmKey(99, 1004)},
      {u"Global\\ORV_SYSTEM_SHM_12_34_MUTEX", SEMSYS_MUTEX, 12, SEMSYS_IDX_SHMLOCK + 34, SemSysSetKey(12)},
      {u"ORV_SYSTEM_SEM_0_79", SEMSYS_NONE, 0, 0, 0},
      {u"ORV_SYSTEM_SEM_0_1006", SEMSYS_NONE, 0, 0, 0},
      {u"ORV_SYSTEM_SHM_1_34X", SEMSYS_NONE, 0, 0, 0},
      {u"ORV_SYSTEM_SEM_0", SEMSYS_NONE, 0, 0, 0},
      {u"ORV_SYSTEM_SHM_300_34", SEMSYS_NONE, 0, 0, 0},
      {u"Local\\ORV_SYSTEM_SEM_0_26", SEMSYS_NONE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SemSysObj o = SemSysObjOf(c.name);
    EXPECT_EQ(o.kind, c.kind) << A(c.name);
    // For a refused name only the kind is checked; its other fields are not part of the rule.
    if (c.kind == SEMSYS_NONE) continue;
    EXPECT_EQ(o.sysnr, c.sysnr) << A(c.name);
    EXPECT_EQ(o.semnum, c.semnum) << A(c.name);
    EXPECT_EQ(o.key, c.key) << A(c.name);
    // Every key the mapping makes carries SEMSYS_MAGIC in its top byte.
    EXPECT_EQ(static_cast<uint32_t>(o.key) & 0xFF000000u, SEMSYS_MAGIC) << A(c.name);
    // System 99 holds the keys shared with every program on the host, so its objects are open to
    // all (0666); every other system's objects get 0660.
    EXPECT_EQ(o.mode, c.sysnr == 99 ? 0666 : 0660) << A(c.name);
  }
  ORV_UTF16 name[64];
  SemSysName(name, 64, "ORV_SYSTEM_SEM", 0, 26);
  EXPECT_EQ(A(name), "ORV_SYSTEM_SEM_0_26");
  char px[64];
  // The POSIX name adds "/Global." in front even though the name was built without a prefix:
  // "/Global." is 8 characters and the name is 19, so 28 bytes with the NUL.
  ASSERT_TRUE(SemSysPosixName(px, sizeof px, name));
  EXPECT_STREQ(px, "/Global.ORV_SYSTEM_SEM_0_26");
  // At 10 bytes the buffer cannot hold those 28, so the call reports false.
  EXPECT_FALSE(SemSysPosixName(px, 10, name));
}

TEST(SemName, ProcessStartTellsLiveFromGone) {
  uint64_t self = 0, again = 0;
  // Reading the same live process twice gives 0 and the same start value both times.
  ASSERT_EQ(SemSysProcStart(getpid(), &self), 0);
  ASSERT_EQ(SemSysProcStart(getpid(), &again), 0);
  EXPECT_EQ(self, again);
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Wait until it is a zombie, then until it is gone.
  int rc = 0;
  // This polls at most 2000 times, 1 ms apart, so for about 2 s, until the child that has exited
  // but is not yet reaped reads as gone (1).
  for (int i = 0; i < 2000 && (rc = SemSysProcStart(child, &again)) == 0; ++i) usleep(1000);
  EXPECT_EQ(rc, 1) << "a zombie counts as dead";
  waitpid(child, nullptr, 0);
  // Once the child is reaped it still reads as gone.
  EXPECT_EQ(SemSysProcStart(child, &again), 1);
}

TEST(SemSecurity, ModesOfCreatedObjects) {
  System sys;
  SemMonOff();
  semtest::SetParam("ipc/sem_used_api", "ITL");
  ASSERT_EQ(SemInit(26, -1), SEM_OK);
  char px[96];
  ORV_UTF16 name[64];
  SemSysName(name, 64, "ORV_SYSTEM_SEM", sys.nr(), 26);
  ASSERT_TRUE(SemSysPosixName(px, sizeof px, name));
  struct stat st;
  // The ITL semaphore is a POSIX named one, and glibc keeps those as /dev/shm/sem.<name>; px + 1
  // skips the leading slash.
  ASSERT_EQ(stat((std::string("/dev/shm/sem.") + (px + 1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Without a readable program owner, objects are for their creator only.
  NTObjectSecuritySetProgram("/nonexistent/program");
  SemSysClearLastMessage();
  EXPECT_EQ(NTObjectSecurity()->mode, 0600);
  EXPECT_NE(A(SemSysLastMessage()).find("NTObjectSecurity"), std::string::npos);
  // Passing nullptr brings the mode back to 0660.
  NTObjectSecuritySetProgram(nullptr);
  EXPECT_EQ(NTObjectSecurity()->mode, 0660);
  EXPECT_EQ(NtEveryoneSecurity()->mode, 0666);
  // Each call returns the same object.
  EXPECT_EQ(NtEveryoneSecurity(), NtEveryoneSecurity());
}

}  // namespace
