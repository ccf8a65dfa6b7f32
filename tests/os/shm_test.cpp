// Shared memory by key: the flags against existing and missing segments, two
// processes sharing one segment, segments whose users are gone, global keys,
// protection, dump, info, guards, reservation and refused segments.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "os/osseam.h"
#include "os/sem_support.h"
#include "support/codes.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/support.h"
#include "support/trace_capture.h"

using semtest::A;
using semtest::Helper;
using semtest::System;

namespace {

const char* CodeName(int rc) {
  switch (rc) {
    case SHM_OK: return "SHM_OK";
    case SHM_ERROR: return "SHM_ERROR";
    case SHM_INVALID: return "SHM_INVALID";
    case SHM_NOT_EXIST: return "SHM_NOT_EXIST";
    case SHM_EXISTS: return "SHM_EXISTS";
    default: return nullptr;
  }
}

#define EXPECT_SHM(expected, call) EXPECT_CODE(CodeName, expected, call)

// Detaches this process's mappings of SysV segment `id` (-1: of every one),
// as /proc/self/maps lists them.
void detachSegments(int id) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(" /SYSV") != std::string::npos && (id < 0 || line.find(" " + std::to_string(id) + " ") != std::string::npos))
      shmdt(reinterpret_cast<void*>(std::stoul(line, nullptr, 16)));
}

// Why a look at a removed segment explains no attach here ("" where it may):
// kcmp refused, or a /proc that is not this PID namespace's (the guard then
// cannot tell a look's memory from another's).
std::string whyNoLookExplains() {
  if (!lktest::MemoriesComparable()) return "kcmp is refused here: a look explains no attach";
  if (!lktest::ProcNumbersAreOwn())
    return "/proc is not this PID namespace's (/proc/self is not getpid()): a look explains no attach";
  return "";
}

#define SKIP_UNLESS_A_LOOK_EXPLAINS()                                   \
  if (const std::string why = whyNoLookExplains(); !why.empty()) GTEST_SKIP() << why

// The answer a row waits for once a holder ended: asked again within a
// bound (another process's look at the segment, which comes and goes, may
// keep a count from settling for a while: an 8 for that request).
bool answersWithin(int key, int expected, int boundMs = 10000) {
  ShmRemovedCopy copy{};
  for (int waited = 0;; waited += 10) {
    if (ShmRemovedInUse(key, &copy) == expected) return true;
    if (waited >= boundMs) return false;
    usleep(10000);
  }
}

class Shm : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Params() const { return {{"ORVSYSTEM", std::to_string(sys_.nr())}}; }
  System sys_;
};

TEST_F(Shm, FlagsAgainstMissingSegments) {
  struct Case {
    int flag;
    uint64_t size;
    int rc;
  } cases[] = {
      {0, 100, SHM_INVALID},
      {SHM_FLAG_CREATE, 0, SHM_INVALID},
      {SHM_FLAG_ATTACH, 100, SHM_NOT_EXIST},
      {SHM_FLAG_CREATE, 100, SHM_OK},
      {SHM_FLAG_CREATE | SHM_FLAG_ATTACH, 100, SHM_OK},
  };
  for (const Case& c : cases) {
    void* p = nullptr;
    EXPECT_SHM(c.rc, ShmCreateOut(SHM_ENQ_TABLE_KEY, c.size, c.flag, &p)) << "flag " << c.flag;
    if (c.rc == SHM_OK) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0);
      EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
    } else {
      EXPECT_EQ(p, reinterpret_cast<void*>(~uintptr_t(0))) << "flag " << c.flag;
    }
  }
  for (int key : {0, 83, 1000, 1011, -1}) {
    void* p = nullptr;
    EXPECT_SHM(SHM_INVALID, ShmCreateOut(key, 100, SHM_FLAG_CREATE, &p)) << key;
    EXPECT_EQ(ShmIsValidKey(key), 0);
  }
  EXPECT_EQ(ShmIsValidKey(82), 1);
  EXPECT_EQ(ShmIsValidKey(1010), 1);
  EXPECT_SHM(SHM_INVALID, ShmDelete(SHM_ENQ_TABLE_KEY));
  EXPECT_SHM(SHM_ERROR, ShmCleanup(SHM_ENQ_TABLE_KEY));
  EXPECT_EQ(A(SemSysLastMessage()), "ShmCleanup: ShmDelete failed for Key:34.");
}

// Process A creates key 34 and writes a pattern; B attaches with a smaller size
// and reads the pattern and A's size; a larger size is refused.
TEST_F(Shm, FlagsAgainstAnExistingSegment) {
  Helper a("shm 34 5000 1 =0; fill 34 90; ready; wait", Params());
  ASSERT_TRUE(a.WaitReady());
  Helper b("shm 34 100 2 =0; size 34 5008; check 34 90", Params());
  EXPECT_EQ(b.Join(), 0);
  void* p = nullptr;
  EXPECT_SHM(SHM_EXISTS, ShmCreateOut(SHM_ENQ_TABLE_KEY, 5000, SHM_FLAG_CREATE, &p));
  EXPECT_SHM(SHM_INVALID, ShmCreateOut(SHM_ENQ_TABLE_KEY, 6000, SHM_FLAG_ATTACH, &p));
  int found = 0;
  EXPECT_SHM(SHM_NOT_EXIST, ShmInfo(1, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_SHM(SHM_OK, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1, SHM_FLAG_CREATE | SHM_FLAG_ATTACH, &p));
  EXPECT_EQ(static_cast<uint8_t*>(p)[5007], 90);
  // A second create of an attached key gives the same address whatever the flag.
  void* q = nullptr;
  EXPECT_SHM(SHM_OK, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1, SHM_FLAG_CREATE, &q));
  EXPECT_EQ(p, q);
  uint64_t size = 0;
  EXPECT_SHM(SHM_OK, ShmInfo(1, &found, &size, &q, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(found, 34);
  EXPECT_EQ(size, 5008u);
  a.Go();
  EXPECT_EQ(a.Join(), 0);
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
}

// After all users are gone (ended, killed, or deleted) the next create starts
// with a zeroed segment, as a mapping dies with its last handle.
TEST_F(Shm, NextCreateAfterAllUsersAreGoneStartsZeroed) {
  const char* ways[] = {"shm 34 4096 1 =0; fill 34 7", "shm 34 4096 1 =0; fill 34 7; del 34 =0",
                        "shm 34 4096 1 =0; fill 34 7; ready; hang"};
  for (const char* script : ways) {
    Helper a(script, Params());
    if (strstr(script, "hang")) {
      ASSERT_TRUE(a.WaitReady());
      a.Kill();
      EXPECT_EQ(a.Join(), 1000 + SIGKILL);
    } else {
      EXPECT_EQ(a.Join(), 0);
    }
    void* p = nullptr;
    EXPECT_SHM(SHM_NOT_EXIST, ShmCreateOut(SHM_ENQ_TABLE_KEY, 4096, SHM_FLAG_ATTACH, &p)) << script;
    EXPECT_SHM(SHM_OK, ShmCreateOut(SHM_ENQ_TABLE_KEY, 4096, SHM_FLAG_CREATE, &p)) << script;
    const uint8_t* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(std::count(b, b + 4096, 0), 4096) << script;
    EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
    EXPECT_LT(shmget(SemSysShmKey(sys_.nr(), 34), 0, 0), 0) << "the last user left the segment behind";
  }
}

TEST(ShmGlobal, GlobalKeysWorkWithoutSystemNumber) {
  semtest::GlobalKeys global;
  SKIP_UNLESS_GLOBAL_KEYS_FREE(global);
  System sys;
  semtest::SetParams({});
  void* p = nullptr;
  SemSysClearLastMessage();
  EXPECT_SHM(SHM_INVALID, ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_CREATE, &p));
  EXPECT_EQ(A(SemSysLastMessage()), "ShmCreate: No ORV system number");
  for (int key = 1001; key <= 1010; ++key) {
    EXPECT_SHM(SHM_OK, ShmCreateOut(key, 64, SHM_FLAG_CREATE | SHM_FLAG_ATTACH, &p)) << key;
    struct shmid_ds ds;
    int id = shmget(SemSysShmKey(99, key), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u) << "global keys are open to everyone";
    EXPECT_SHM(SHM_OK, ShmDelete(key));
  }
  sys.Cleanup(true);
}

TEST_F(Shm, ProtectDumpAndInfo) {
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 8000, SHM_FLAG_CREATE, &p), SHM_OK);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(SemSysShmKey(sys_.nr(), 34), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);

  // Dump of an all-zero segment: used length 1 and one byte.
  std::string dir = lktest::MakeTempDir("shmdump");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_SHM(SHM_OK, ShmDump(SHM_ENQ_TABLE_KEY));
  std::ifstream in("D34.SHM", std::ios::binary);
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(chdir(cwd), 0);
  lktest::RemoveTree(dir);
  ASSERT_EQ(dump.size(), 21u);
  int32_t key;
  uint64_t size, used;
  memcpy(&key, dump.data(), 4);
  memcpy(&size, dump.data() + 4, 8);
  memcpy(&used, dump.data() + 12, 8);
  EXPECT_EQ(key, 34);
  EXPECT_EQ(size, 8000u);
  EXPECT_EQ(used, 1u);

  // The usage picture has one mark per tenth of the area.
  static_cast<uint8_t*>(p)[10] = 1;
  static_cast<uint8_t*>(p)[7999] = 1;
  int found = 0;
  uint64_t usedLen = 0;
  ORV_UTF16 picture[11];
  EXPECT_SHM(SHM_OK, ShmInfo(34, &found, &size, nullptr, &usedLen, picture, nullptr, nullptr, nullptr));
  EXPECT_EQ(A(picture), "#________#");
  EXPECT_EQ(usedLen, 8000u);
  EXPECT_SHM(SHM_NOT_EXIST, ShmInfo(35, &found, &size, nullptr, &usedLen, picture, nullptr, nullptr, nullptr));
  EXPECT_EQ(found, 0);

  EXPECT_SHM(SHM_OK, ShmProtect(SHM_ENQ_TABLE_KEY, 1));
  EXPECT_SHM(SHM_OK, ShmProtect(SHM_ENQ_TABLE_KEY, 1));
  EXPECT_DEATH(static_cast<volatile uint8_t*>(p)[100] = 1, "");
  EXPECT_SHM(SHM_OK, ShmProtect(SHM_ENQ_TABLE_KEY, 3));
  static_cast<volatile uint8_t*>(p)[100] = 1;
  EXPECT_SHM(SHM_INVALID, ShmProtect(SHM_ENQID_KEY, 1));
  EXPECT_SHM(SHM_INVALID, ShmProtect(83, 1));
  EXPECT_SHM(SHM_OK, ShmSetPermissionWrite(SHM_ENQ_TABLE_KEY));
  EXPECT_SHM(SHM_INVALID, ShmSetPermissionWrite(0));
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
  EXPECT_SHM(SHM_INVALID, ShmDump(SHM_ENQ_TABLE_KEY));
}

// The raw dump holds the whole table: created like the backup file (never
// readable by other users), and never written through what another process
// placed at its name.
TEST_F(Shm, RawDumpIsPrivateAndRefusesWhatLiesAtItsName) {
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 8000, SHM_FLAG_CREATE, &p), SHM_OK);
  std::string dir = lktest::MakeTempDir("shmdump");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const mode_t oldMask = umask(0);
  EXPECT_SHM(SHM_OK, ShmDump(SHM_ENQ_TABLE_KEY));
  umask(oldMask);
  struct stat st {};
  ASSERT_EQ(stat("D34.SHM", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  unlink("D34.SHM");
  struct Case {
    const char* what;
    int (*plant)(const char* victim);
  };
  const Case cases[] = {
      {"symbolic link", [](const char* v) { return symlink(v, "D34.SHM"); }},
      {"hard link", [](const char* v) { return link(v, "D34.SHM"); }},
      {"FIFO", [](const char*) { return mkfifo("D34.SHM", 0600); }},
      {"folder", [](const char*) { return mkdir("D34.SHM", 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream("victim") << "precious"; }
    ASSERT_EQ(c.plant("victim"), 0);
    EXPECT_SHM(SHM_ERROR, ShmDump(SHM_ENQ_TABLE_KEY));  // a FIFO would hold the call here
    std::ifstream in("victim");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious");
    if (remove("D34.SHM") != 0) rmdir("D34.SHM");
    unlink("victim");
  }
  ASSERT_EQ(chdir(cwd), 0);
  lktest::RemoveTree(dir);
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
}

TEST_F(Shm, GuardsReservationAndModifier) {
  semtest::SetParam("ipc/shm_guard_protection_34", "on");
  semtest::SetParam("ipc/shm_offset_58", "3");
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_CREATE, &p), SHM_OK);
  // The granule before the view and the one after the mapping fault.
  uint8_t* view = static_cast<uint8_t*>(p) - 80;
  EXPECT_DEATH(*(volatile uint8_t*)(view - 1) = 1, "");
  size_t pg = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_DEATH(*(volatile uint8_t*)(view + pg) = 1, "");
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));

  // A reserved range is where the segment goes; another wish is refused.
  EXPECT_SHM(SHM_OK, ShmReserve(SHM_ENQID_KEY, 2076));
  void* other = reinterpret_cast<void*>(0x10000);
  EXPECT_SHM(SHM_INVALID, ShmCreate(SHM_ENQID_KEY, 2076, SHM_FLAG_CREATE, &other));
  p = nullptr;
  EXPECT_SHM(SHM_OK, ShmCreate(SHM_ENQID_KEY, 2076, SHM_FLAG_CREATE, &p));
  // The key modifier renames the segment: key 58 lives as 61.
  EXPECT_EQ(ShmGetKeyModifier(SHM_ENQID_KEY), 3);
  EXPECT_GE(shmget(SemSysShmKey(sys_.nr(), 61), 0, 0), 0);
  EXPECT_LT(shmget(SemSysShmKey(sys_.nr(), 58), 0, 0), 0);
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQID_KEY));
}

// Segments that are not ours under our key are refused, not used.
TEST_F(Shm, ForeignSegmentIsRefused) {
  int id = shmget(SemSysShmKey(sys_.nr(), 34), 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  void* foreign = shmat(id, nullptr, 0);
  ASSERT_NE(foreign, reinterpret_cast<void*>(-1));
  memset(foreign, 0x55, 4096);
  void* p = nullptr;
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_ATTACH, &p));
  EXPECT_SHM(SHM_EXISTS, ShmCreateOut(SHM_ENQ_TABLE_KEY, 100, SHM_FLAG_CREATE, &p));
  shmdt(foreign);
  shmctl(id, IPC_RMID, nullptr);
}

// File-backed segments live in "<DIR_LOGGING>/<segment name>": the mapping
// exists while a process has it, and the file keeps the contents after.
TEST_F(Shm, FileBackedSegment) {
  std::string dir = lktest::MakeTempDir("shmfile");
  void* p = nullptr;
  SemSysClearLastMessage();
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_CREATE | SHM_FLAG_FILE, &p));
  semtest::SetParam("DIR_LOGGING", dir);
  auto params = Params();
  params["DIR_LOGGING"] = dir;
  Helper a("shm 34 1000 17 =0; fill 34 7; ready; wait", params);
  ASSERT_TRUE(a.WaitReady());
  EXPECT_SHM(SHM_EXISTS, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_CREATE | SHM_FLAG_FILE, &p));
  EXPECT_SHM(SHM_OK, ShmCreateOut(SHM_ENQ_TABLE_KEY, 10, SHM_FLAG_ATTACH | SHM_FLAG_FILE, &p));
  EXPECT_EQ(static_cast<uint8_t*>(p)[999], 7);
  static_cast<uint8_t*>(p)[0] = 9;
  EXPECT_SHM(SHM_OK, ShmFlush(SHM_ENQ_TABLE_KEY));
  a.Go();
  EXPECT_EQ(a.Join(), 0);
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
  std::string file = dir + "/ORV_SYSTEM_SHM_" + std::to_string(sys_.nr()) + "_34";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1008 + 160);
  EXPECT_SHM(SHM_NOT_EXIST, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_ATTACH | SHM_FLAG_FILE, &p));
  EXPECT_SHM(SHM_OK, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_CREATE | SHM_FLAG_FILE, &p));
  EXPECT_EQ(static_cast<uint8_t*>(p)[0], 9) << "the file keeps what was written";
  EXPECT_EQ(static_cast<uint8_t*>(p)[999], 7);
  EXPECT_SHM(SHM_OK, ShmDelete(SHM_ENQ_TABLE_KEY));
  lktest::RemoveTree(dir);
}

// The backing file's name lies in a folder others may write: a link there
// is not followed (the file it leads to keeps its text) and a FIFO never
// holds the create; the segment is refused.
TEST_F(Shm, FileBackedSegmentBehindALinkOrAFifoIsRefused) {
  std::string dir = lktest::MakeTempDir("shmfile");
  semtest::SetParam("DIR_LOGGING", dir);
  const std::string file = dir + "/ORV_SYSTEM_SHM_" + std::to_string(sys_.nr()) + "_34", victim = dir + "/victim";
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0600) : symlink(victim.c_str(), file.c_str()), 0);
    void* p = nullptr;
    EXPECT_SHM(SHM_ERROR, ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_CREATE | SHM_FLAG_FILE, &p));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    unlink(file.c_str());
  }
  lktest::RemoveTree(dir);
}

// An operator's ipcrm of a segment that processes still use: the kernel
// keeps it for them under no key. A segment that must exist once is not made
// anew while another process has the removed one attached (the name would
// lead to a second copy beside theirs); one that only this process still
// maps, or once the others left, is. Without the flag a second copy is made,
// as always.
TEST_F(Shm, RemovedSegmentStillInUseIsNotMadeAnew) {
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  void* p = nullptr;
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, SHM_FLAG_ATTACH, &p));
  EXPECT_EQ(ShmAttachedRemoved(20), 0);
  ASSERT_EQ(shmctl(shmget(SemSysShmKey(sys_.nr(), 20), 0, 0), IPC_RMID, nullptr), 0);
  EXPECT_EQ(ShmAttachedRemoved(20), 1);
  EXPECT_SHM(SHM_OK, ShmDelete(20));
  EXPECT_EQ(ShmAttachedRemoved(20), -1) << "not attached";
  ShmRemovedCopy copy{};
  ASSERT_EQ(ShmRemovedInUse(20, &copy), 1);
  EXPECT_EQ(copy.cpid, user.pid());
  SemSysClearLastMessage();
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_NE(A(SemSysLastMessage()).find("was removed while processes still use it"), std::string::npos)
      << A(SemSysLastMessage());
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, SHM_FLAG_CREATE, &p)) << "without the flag";
  EXPECT_EQ(ShmAttachedRemoved(20), 0);
  EXPECT_SHM(SHM_OK, ShmDelete(20));
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  EXPECT_TRUE(answersWithin(20, 0));
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p)) << "its users left";
  // Removed while only this process maps it (its record forgotten): made anew.
  const int forgotten = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
  ASSERT_EQ(shmctl(forgotten, IPC_RMID, nullptr), 0);
  ShmTestReset();
  EXPECT_TRUE(answersWithin(20, 0));
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_SHM(SHM_OK, ShmDelete(20));
  // The forgotten mapping goes too: the rows after this one look at every
  // removed segment of the key that others attach, such as another test's
  // look at it for a moment.
  detachSegments(forgotten);
}

// A removed segment is held by the processes that use it: those whose
// mapping of it may write (attached read-write, also one protected
// read-only since, beside a look of its own that its maps show first). A
// process that only looks at it (another system's look
// attaches every removed segment read-only) holds nothing, nor one whose
// maps line, of a file with a long crafted path, ends as a segment's would.
// Once its users left, the key's segment is made anew though a look still
// has the removed one attached.
TEST_F(Shm, RemovedSegmentIsHeldOnlyByMappingsThatMayWrite) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  Helper guarded("shm 20 4096 2 =0; protect 20 1 =0; peek " + std::to_string(sys_.nr()) + " 20 =0; ready; wait",
                 Params());
  ASSERT_TRUE(guarded.WaitReady());
  Helper looker("peek " + std::to_string(sys_.nr()) + " 20 =0; ready; wait", Params());
  ASSERT_TRUE(looker.WaitReady());
  const int id = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
  ASSERT_GE(id, 0);
  const std::string dir = lktest::MakeTempDir("shmcraft");
  Helper crafted("craft " + dir + " " + std::to_string(id) + " =0; ready; wait", Params());
  ASSERT_TRUE(crafted.WaitReady());
  ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);

  int pids[SHM_HOLDERS_NAMED] = {};
  ASSERT_EQ(ShmSegmentHolders(id, pids, SHM_HOLDERS_NAMED), 2);
  EXPECT_EQ(std::set<int>(pids, pids + 2), (std::set<int>{user.pid(), guarded.pid()}));
  ShmRemovedCopy copy{};
  ASSERT_EQ(ShmRemovedInUse(20, &copy), 1);
  EXPECT_EQ(copy.id, id);
  EXPECT_EQ(copy.holders, 2);
  void* p = nullptr;
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p));
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  ASSERT_EQ(ShmRemovedInUse(20, &copy), 1) << "the one protected read-only still uses it";
  EXPECT_EQ(copy.holders, 1);
  EXPECT_EQ(copy.pids[0], guarded.pid());
  guarded.Go();
  EXPECT_EQ(guarded.Join(), 0);
  EXPECT_TRUE(answersWithin(20, 0)) << "only a look has it attached";
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_SHM(SHM_OK, ShmDelete(20));
  looker.Go();
  crafted.Go();
  EXPECT_EQ(looker.Join(), 0);
  EXPECT_EQ(crafted.Join(), 0);
  lktest::RemoveTree(dir);
}

// Where a process's maps may not be read (another user's, for all but
// root; no descriptor left; a process this one cannot see, as one of
// another PID namespace), its attach of the removed segment outlasts the
// look and counts as a use: the key is not made anew, and no holder can be
// named. Beside it, another process's look (attached read-only, as another
// system's look at every removed segment) is no use, whenever it comes: one
// that came while the look ran and outlasted it keeps the key refused only
// while the holder stays, as does one that came after the look; neither
// keeps it refused once the holder left.
// The key is free within 10 s of the holder's end where the guard knew the
// look before: it came inside the first count, whose read of every
// process's maps finds it, or the kernel named it as the last to attach at
// a count after it came. Where the kernel named another program's process
// there instead (another table's guard reads the header of every removed
// segment: it attaches it for a moment), the look is never asked, and the
// guard keeps the key refused, on the safe side, until its next read of
// every process's maps, up to 100 periods of that read's cost (11-13 s
// beside 1,200 processes): the case has lost its premise and runs again,
// three tries at most, and the row is skipped, saying why, where none
// kept it.
struct OtherLook {
  std::unique_ptr<Helper> helper;
  int pid() const { return helper != nullptr ? helper->pid() : -1; }
  // A process that attaches segment `id` read-only and waits to be ended.
  void Start(int id, const std::map<std::string, std::string>& params) {
    helper = std::make_unique<Helper>("peekid " + std::to_string(id) + " =0; ready; wait", params);
    if (!helper->WaitReady()) helper.reset();
  }
  ~OtherLook() {
    if (helper == nullptr) return;
    helper->Go();
    helper->Join();
  }
};

int hiddenPid = 0;
int hiddenErrno = EACCES;
int hiddenId = -1;
OtherLook* lookDuring = nullptr;  // started just after the look's first count
std::map<std::string, std::string> lookParams;
int hideMaps(const char* path, int flags, mode_t mode) {
  if (path == "/proc/" + std::to_string(hiddenPid) + "/maps") {
    errno = hiddenErrno;
    return -1;
  }
  return OsSysReal()->open(path, flags, mode);
}
// The processes the kernel named as the last to attach or detach segment
// hiddenId at this process's counts while namingLooked.
std::set<long> namedAtCounts;
bool namingLooked = false;
int countThenLook(int id, int cmd, struct shmid_ds* buf) {
  const int rc = OsSysReal()->shmctl(id, cmd, buf);
  if (namingLooked && id == hiddenId && cmd == IPC_STAT && rc == 0)
    namedAtCounts.insert(static_cast<long>(buf->shm_lpid));
  if (id == hiddenId && cmd == IPC_STAT && lookDuring != nullptr && lookDuring->pid() < 0)
    lookDuring->Start(id, lookParams);
  return rc;
}

TEST_F(Shm, RemovedSegmentHeldWhereMapsMayNotBeReadStaysInUse) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  enum When { kNone, kDuring, kAfter };
  constexpr int kTries = 3;
  std::string skipped;
  for (const int e : {EACCES, EMFILE, ENOENT})
    for (const When when : {kNone, kDuring, kAfter}) {
      const std::string what = std::string(strerror(e)) + (when == kDuring  ? ", a look that came during"
                                                           : when == kAfter ? ", a look that came after"
                                                                            : "");
      SCOPED_TRACE(what);
      for (int attempt = 1;; ++attempt) {
        Helper user("shm 20 4096 1 =0; ready; wait", Params());
        ASSERT_TRUE(user.WaitReady());
        hiddenId = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
        ASSERT_EQ(shmctl(hiddenId, IPC_RMID, nullptr), 0);
        hiddenPid = lktest::ProcNumberOf(user.pid());
        hiddenErrno = e;
        OtherLook look;
        lookDuring = when == kDuring ? &look : nullptr;
        lookParams = Params();
        namedAtCounts.clear();
        bool freed = false, lookHidden = false;
        std::string named;  // other programs' processes named in place of the look
        {
          OsSysOverride calls("maps of another user");
          calls->open = hideMaps;
          calls->shmctl = countThenLook;
          ShmRemovedCopy copy{};
          ASSERT_EQ(ShmRemovedInUse(20, &copy), 1);
          EXPECT_EQ(copy.holders, 0);
          lookDuring = nullptr;
          if (when == kAfter) look.Start(hiddenId, Params());
          ASSERT_TRUE(when == kNone || look.pid() > 0);
          void* p = nullptr;
          namingLooked = when == kAfter;
          EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY, &p));
          namingLooked = false;
          for (const long pid : namedAtCounts)
            if (pid != getpid() && pid != user.pid() && pid != look.pid())
              named += (named.empty() ? "" : ", ") + std::to_string(pid);
          lookHidden = when == kAfter && namedAtCounts.count(look.pid()) == 0 && !named.empty();
          user.Go();
          EXPECT_EQ(user.Join(), 0);
          freed = answersWithin(20, 0);
          if (freed || !lookHidden) {
            EXPECT_TRUE(freed) << "refused 10 s after the holder left";
            EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY, &p));
          }
        }
        if (freed || !lookHidden) {
          EXPECT_SHM(SHM_OK, ShmDelete(20));
          break;
        }
        const std::string why = what + ": refused 10 s after the holder left, the kernel having named process " +
                                named + " in place of the look, try " + std::to_string(attempt) + " of " +
                                std::to_string(kTries);
        std::cout << why << (attempt < kTries ? ": runs again\n" : "\n");
        if (attempt < kTries) continue;
        skipped += (skipped.empty() ? "" : "; ") + why;
        break;
      }
    }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A look that comes and goes around the count (a monitor's snapshots: it
// detaches just before the kernel counts and attaches again just after),
// beside a holder whose maps may not be read and lasting read-only looks:
// the look, seen in every ask of the maps but absent from the count, never
// cancels the unseen holder. The key is not made anew while the holder
// lives, whether the look keeps coming and going at every count (no quiet
// count: every attach is a use) or settles after a few; once the holder
// ended the key is made anew, and a look that settles is waited for briefly
// rather than answered with a refusal.
struct SwitchingLook {
  pid_t pid = -1;
  int to = -1, from = -1;
  // A process that attaches segment `id` read-only, detaches at 'd' and
  // attaches again at 'a', answering each.
  void Start(int id) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Only its own pipes: the helpers' ends stay with the test.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != down[0] && fd != up[1]) close(fd);
      // Nor the segments the test has attached: it would hold them.
      detachSegments(-1);
      void* v = shmat(id, nullptr, SHM_RDONLY);
      char c = v == reinterpret_cast<void*>(-1) ? 'x' : 'r';
      if (write(up[1], &c, 1) != 1) _exit(1);
      while (read(down[0], &c, 1) == 1) {
        if (c == 'd' && v != nullptr) v = shmdt(v) == 0 ? nullptr : v;
        else if (c == 'a' && v == nullptr) v = shmat(id, nullptr, SHM_RDONLY);
        if (write(up[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to = down[1];
    from = up[0];
    char c = 0;
    if (pid < 0 || read(from, &c, 1) != 1 || c != 'r') Stop();
  }
  // Sends c and waits for the answer.
  void Say(char c) {
    char ack = 0;
    if (pid > 0 && write(to, &c, 1) == 1) (void)!read(from, &ack, 1);
  }
  void Stop() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    to = from = -1;
  }
  ~SwitchingLook() { Stop(); }
};

SwitchingLook* switching = nullptr;
int switchesLeft = 0;  // counts around which the look still comes and goes (-1: all)
int detachAroundCount(int id, int cmd, struct shmid_ds* buf) {
  if (id != hiddenId || cmd != IPC_STAT || switching == nullptr || switchesLeft == 0)
    return OsSysReal()->shmctl(id, cmd, buf);
  if (switchesLeft > 0) --switchesLeft;
  switching->Say('d');
  const int rc = OsSysReal()->shmctl(id, cmd, buf);
  const int err = errno;
  switching->Say('a');
  errno = err;
  return rc;
}

TEST_F(Shm, ALookThatComesAndGoesAroundTheCountNeverCancelsAnUnseenHolder) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  const struct {
    const char* what;
    int switches;  // counts the look comes and goes around (-1: every one)
  } cases[] = {{"at every count", -1}, {"at the first three counts", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShmTestReset();
    Helper user("shm 20 4096 1 =0; ready; wait", Params());
    ASSERT_TRUE(user.WaitReady());
    hiddenId = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
    hiddenPid = lktest::ProcNumberOf(user.pid());
    hiddenErrno = EACCES;
    OtherLook lasting[3];
    for (OtherLook& l : lasting) l.Start(hiddenId, Params());
    SwitchingLook look;
    look.Start(hiddenId);
    ASSERT_GT(look.pid, 0);
    ASSERT_EQ(shmctl(hiddenId, IPC_RMID, nullptr), 0);
    {
      OsSysOverride calls("a look around the count beside an unseen holder");
      calls->open = hideMaps;
      calls->shmctl = detachAroundCount;
      switching = &look;
      switchesLeft = c.switches;
      ShmRemovedCopy copy{};
      EXPECT_EQ(ShmRemovedInUse(20, &copy), 1) << "the unseen holder was cancelled by the look";
      EXPECT_EQ(copy.holders, 0);
      void* p = nullptr;
      EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p)) << "a second table beside the holder";
      user.Go();
      EXPECT_EQ(user.Join(), 0);
      // The holder gone, only looks have the segment: made anew, while a
      // look that settles still comes and goes around a few counts.
      switchesLeft = c.switches < 0 ? 0 : 3;
      EXPECT_TRUE(answersWithin(20, 0));
      EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
      switching = nullptr;
    }
    EXPECT_SHM(SHM_OK, ShmDelete(20));
  }
}

// A look whose memory other processes share (clone(CLONE_VM): its sharers; a
// vfork child before its exec) shows its one attach in the maps of each of
// them, while the kernel counts it once. Beside a holder whose maps may not
// be read, the sharers never explain the holder's attach away: the key is
// not made anew while the holder lives, and is once it ended. Where the
// memories cannot be compared, the look explains nothing: the key stays
// refused until the look has gone too.
struct SharingLook {
  pid_t pid = -1;
  int to = -1, from = -1;
  struct Sharer {
    int down, up;
    bool vfork;
  };
  static int sharerMain(void* arg) {
    const Sharer* s = static_cast<const Sharer*>(arg);
    char c = 'r';
    // Raw system calls: the sharer runs in the look's memory, beside it.
    if (s->vfork && syscall(SYS_write, s->up, &c, 1) != 1) syscall(SYS_exit, 1);
    while (syscall(SYS_read, s->down, &c, 1) > 0) {
    }
    syscall(SYS_exit, 0);
    return 0;
  }
  // A process that attaches segment `id` read-only and starts `sharers`
  // processes in its memory (vfork: one, which the look waits for); all end
  // when the test closes their pipe.
  void Start(int id, int sharers, bool vfork) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != down[0] && fd != up[1]) close(fd);
      detachSegments(-1);
      static char stacks[4][64 * 1024];
      static Sharer arg;
      arg = Sharer{down[0], up[1], vfork};
      char c = 'r';
      if (shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1)) c = 'x';
      pid_t kids[4] = {};
      const int n = vfork ? 1 : std::min(sharers, 4);
      for (int i = 0; c == 'r' && i < n; ++i) {
        kids[i] = clone(sharerMain, stacks[i] + sizeof stacks[i], CLONE_VM | (vfork ? CLONE_VFORK : 0) | SIGCHLD, &arg);
        if (kids[i] < 0) c = 'x';
      }
      if ((!vfork || c != 'r') && write(up[1], &c, 1) != 1) _exit(1);
      while (!vfork && read(down[0], &c, 1) > 0) {
      }
      for (int i = 0; i < n; ++i)
        if (kids[i] > 0) waitpid(kids[i], nullptr, 0);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to = down[1];
    from = up[0];
    char c = 0;
    if (pid < 0 || read(from, &c, 1) != 1 || c != 'r') Stop();
  }
  void Stop() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    to = from = -1;
  }
  ~SharingLook() { Stop(); }
};

int cannotCompare(pid_t, pid_t) {
  errno = EPERM;
  return -1;
}

TEST_F(Shm, ALookWhoseMemoryOthersShareNeverCancelsAnUnseenHolder) {
  // The cases that compare memories need a look to explain its attach; the
  // last replaces the comparison through the seam and runs everywhere.
  const std::string why = whyNoLookExplains();
  std::string skipped;
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  const struct {
    const char* what;
    int sharers;
    bool vfork;
    bool comparable;
  } cases[] = {{"two processes share the look's memory", 2, false, true},
               {"a vfork child of the look before its exec", 1, true, true},
               {"memories that cannot be compared", 2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.comparable && !why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.what;
      continue;
    }
    ShmTestReset();
    Helper user("shm 20 4096 1 =0; ready; wait", Params());
    ASSERT_TRUE(user.WaitReady());
    hiddenId = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
    hiddenPid = lktest::ProcNumberOf(user.pid());
    hiddenErrno = EACCES;
    SharingLook look;
    look.Start(hiddenId, c.sharers, c.vfork);
    ASSERT_GT(look.pid, 0);
    ASSERT_EQ(shmctl(hiddenId, IPC_RMID, nullptr), 0);
    {
      OsSysOverride calls("a look with sharers beside an unseen holder");
      calls->open = hideMaps;
      if (!c.comparable) calls->kcmpVm = cannotCompare;
      ShmRemovedCopy copy{};
      EXPECT_EQ(ShmRemovedInUse(20, &copy), 1) << "the sharers explained the unseen holder away";
      void* p = nullptr;
      EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p)) << "a second table beside the holder";
      user.Go();
      EXPECT_EQ(user.Join(), 0);
      if (!c.comparable) {
        EXPECT_EQ(ShmRemovedInUse(20, &copy), 1) << "a look that cannot be compared explains nothing";
        look.Stop();
      }
      EXPECT_TRUE(answersWithin(20, 0)) << "only a look has it";
      EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
    }
    EXPECT_SHM(SHM_OK, ShmDelete(20));
  }
  if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped << " (" << why << "); the rest ran";
}

// In a PID namespace without a /proc of its own (unshare -p -f without
// --mount-proc), /proc names this process by its number in the namespace
// around: the count knows itself by it. Beside a holder whose maps may not
// be read (another user's), a process there is refused as on the host; once
// the holder ended, the key is made anew there.
int inNewPidNamespace(const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    const pid_t inner = fork();
    if (inner == 0) _exit(getpid() == 1 ? check() : 76);
    int st = 0;
    _exit(inner > 0 && waitpid(inner, &st, 0) == inner && WIFEXITED(st) ? WEXITSTATUS(st) : 75);
  }
  int st = 0;
  return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Shm, TheCountInAPidNamespaceWithoutItsOwnProcKnowsItself) {
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  hiddenId = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
  hiddenPid = lktest::ProcNumberOf(user.pid());  // as /proc names it
  hiddenErrno = EACCES;
  ASSERT_EQ(shmctl(hiddenId, IPC_RMID, nullptr), 0);
  OsSysOverride calls("another user's holder");
  calls->open = hideMaps;
  const int refused = inNewPidNamespace([&] {
    ShmRemovedCopy copy{};
    const int rc = ShmRemovedInUse(20, &copy);
    if (rc != 1) return 10 + rc;
    void* p = nullptr;
    if (ShmCreateOut(20, 4096, oneCopy, &p) != SHM_ERROR) return 20;
    // The refusal's line says the numbers it names are not this namespace's.
    return ShmProcNumbersAreOwn() == 0 ? 0 : 30;
  });
  if (refused == 77) {
    user.Go();
    user.Join();
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  EXPECT_EQ(refused, 0) << "10: its own attaches cancelled the holder; 20: a second table; 30: /proc's numbers "
                            "taken for this namespace's";
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  const int made = inNewPidNamespace([&] {
    if (!answersWithin(20, 0)) return 10;
    void* p = nullptr;
    if (ShmCreateOut(20, 4096, oneCopy, &p) != SHM_OK) return 20;
    return ShmDelete(20) == SHM_OK ? 0 : 30;
  });
  EXPECT_EQ(made, 0) << "10: still in use; 20: not made; 30: not deleted";
}

// A removed segment whose header its creator has not written yet (the
// creator stopped between its attach and its header, an operator's ipcrm
// meanwhile) may be the key's: while its creator holds the key's create
// mutex it is taken for the key's and its creator is named; once written,
// its header decides. One read while nobody created the key is not
// remembered as another key's.
TEST_F(Shm, AHeaderReadBeforeItIsWrittenDecidesOnlyOnceWritten) {
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  const struct {
    const char* what;
    int holdsMutex;       // the creator holds the key's create mutex
    const char* written;  // the header then written: "this" key's or another's
    int before, after;    // ShmRemovedInUse before and after the header
  } cases[] = {{"inside its create, then of this key", 1, "this", 1, 1},
               {"inside its create, then of another key", 1, "other", 1, 0},
               {"not creating the key, then of this key", 0, "this", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShmTestReset();
    Helper creator("unwritten 20 4096 " + std::to_string(c.holdsMutex) + " =0; ready; wait; header 20 " +
                       c.written + " =0; release 20 =0; ready; hang",
                   Params());
    ASSERT_TRUE(creator.WaitReady());
    // The look a new process makes before it takes the create mutex.
    ShmRemovedLookAhead(20);
    ShmRemovedCopy copy{};
    ASSERT_EQ(ShmRemovedInUse(20, &copy), c.before);
    if (c.before == 1) {
      EXPECT_EQ(copy.cpid, creator.pid());
      EXPECT_EQ(copy.holders, 1);
      EXPECT_EQ(copy.pids[0], lktest::ProcNumberOf(creator.pid())) << "named as /proc names it";
    }
    creator.Go();
    ASSERT_TRUE(creator.WaitReady());
    EXPECT_EQ(ShmRemovedInUse(20, &copy), c.after);
    void* p = nullptr;
    EXPECT_SHM(c.after == 1 ? SHM_ERROR : SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
    if (c.after == 0) {
      EXPECT_SHM(SHM_OK, ShmDelete(20));
    }
    creator.Kill();
    creator.Join();
    if (c.after == 1) {
      EXPECT_TRUE(answersWithin(20, 0)) << "its creator ended";
      EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
      EXPECT_SHM(SHM_OK, ShmDelete(20));
    }
  }
}

// A verdict of attaches nobody explained stands only while the kernel still
// names this process as the last to attach or detach the segment. Beside a
// lasting look, an unseen holder ends and another look comes, so that the
// kernel counts as many attaches as the verdict did: the look named since
// is asked, and the key is made anew.
int otherMapsAsked = 0;
int hideAndCountMaps(const char* path, int flags, mode_t mode) {
  if (strncmp(path, "/proc/", 6) == 0 && strncmp(path, "/proc/self/", 11) != 0 && strstr(path, "/maps") != nullptr)
    ++otherMapsAsked;
  return hideMaps(path, flags, mode);
}

TEST_F(Shm, AVerdictDoesNotStandOnceAnotherProcessIsNamed) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  hiddenId = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
  hiddenPid = lktest::ProcNumberOf(user.pid());
  hiddenErrno = EACCES;
  OtherLook lasting;
  lasting.Start(hiddenId, Params());
  ASSERT_GT(lasting.pid(), 0);
  ASSERT_EQ(shmctl(hiddenId, IPC_RMID, nullptr), 0);
  OsSysOverride calls("an unseen holder");
  calls->open = hideAndCountMaps;
  ShmRemovedCopy copy{};
  ASSERT_EQ(ShmRemovedInUse(20, &copy), 1);
  EXPECT_EQ(copy.holders, 0);
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  OtherLook later;
  later.Start(hiddenId, Params());
  ASSERT_GT(later.pid(), 0);
  // As many attaches as the verdict counted (other tables' looks at the
  // segment come and go).
  struct shmid_ds ds{};
  for (int waited = 0; waited < 5000; ++waited) {
    ASSERT_EQ(shmctl(hiddenId, IPC_STAT, &ds), 0);
    if (ds.shm_nattch == 2u) break;
    usleep(1000);
  }
  ASSERT_EQ(ds.shm_nattch, 2u);
  // Counted again at once: the lasting look's maps at least are asked.
  otherMapsAsked = 0;
  ShmRemovedInUse(20, &copy);
  EXPECT_GT(otherMapsAsked, 0) << "the verdict stood though the kernel names another process";
  EXPECT_TRUE(answersWithin(20, 0)) << "the verdict stood though the kernel names another process";
  void* p = nullptr;
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_SHM(SHM_OK, ShmDelete(20));
}

// Processes started by fork that stay until ended (their pipe closed), each
// in a memory of its own: idle ones, or looks that attach segment `id`
// read-only (another system's look at every removed segment, lasting).
struct ForkedProcesses {
  std::vector<pid_t> pids;
  int to = -1;
  // n processes; with `id` >= 0 each attaches it read-only. Whether all
  // started (and attached).
  bool Start(int n, int id) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != down[0] && fd != up[1]) close(fd);
        detachSegments(-1);
        char c = id >= 0 && shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1) ? 'x' : 'r';
        if (write(up[1], &c, 1) != 1) _exit(1);
        while (read(down[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(down[0]);
    close(up[1]);
    to = down[1];
    int ready = 0;
    for (char c = 0; ready < static_cast<int>(pids.size()) && read(up[0], &c, 1) == 1 && c == 'r';) ++ready;
    close(up[0]);
    return ready == n;
  }
  void Stop() {
    if (to >= 0) close(to);
    to = -1;
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    pids.clear();
  }
  ~ForkedProcesses() { Stop(); }
};

// Idle processes (cat reading a pipe, each in a memory of its own, started
// as a shell starts them) that stay until ended (their pipe closed).
struct IdleProcesses {
  std::vector<pid_t> pids;
  int to = -1;
  bool Start(int n) {
    int down[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    to = down[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, down[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) break;
      pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(down[0]);
    return static_cast<int>(pids.size()) == n;
  }
  ~IdleProcesses() {
    if (to >= 0) close(to);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// A process started by fork that makes the segment of `key` read-write as
// its creator does and holds it until killed: its pid, and the segment's id
// in *id (-1 when it failed).
pid_t startHolder(int key, int* id) {
  int up[2];
  *id = -1;
  if (pipe(up) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only its own pipe: the ends of others (idle processes' stdin) stay
    // with the test.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != up[1]) close(fd);
    void* p = nullptr;
    int made = -1;
    if (ShmCreateOut(key, 4096, SHM_FLAG_CREATE, &p) == SHM_OK)
      made = shmget(SemSysShmKey(SemSysSystemNumber(u"test"), key), 0, 0);
    if (write(up[1], &made, sizeof made) != sizeof made) _exit(1);
    for (;;) pause();
  }
  close(up[1]);
  if (pid < 0 || read(up[0], id, sizeof *id) != sizeof *id) *id = -1;
  close(up[0]);
  return pid;
}

void endProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A process killed when the scope ends, unless ended before.
struct Killed {
  pid_t pid;
  void End() {
    endProcess(pid);
    pid = -1;
  }
  ~Killed() { End(); }
};

// Runs check() in a child process in an IPC namespace of its own, where no
// other program's process attaches the segments it makes (they go with the
// namespace): the child's exit code, 77 where no such namespace can be made.
int inOwnIpcNamespace(const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(77);
    ShmTestReset();
    ShmGuardTestReset();
    _exit(check());
  }
  int st = 0;
  return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// More lasting looks at a removed table than any fixed list holds (66), the
// holder killed: a new process's first read of every process's maps counts
// every look's attach as explained, each in a memory of its own, and the key
// is made anew.
TEST_F(Shm, EveryLastingLookIsCountedInTheFirstWalk) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  constexpr int kLooks = 66;
  const int rc = inOwnIpcNamespace([] {
    int id = -1;
    Killed holder{startHolder(20, &id)};
    if (id < 0) return 2;
    ForkedProcesses looks;
    const bool started = looks.Start(kLooks, id);
    shmctl(id, IPC_RMID, nullptr);
    holder.End();
    if (!started) return 3;
    ShmRemovedCopy copy{};
    const int inUse = ShmRemovedInUse(20, &copy);
    if (inUse != 0) return 10 + inUse;
    void* p = nullptr;
    if (ShmCreateOut(20, 4096, SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY, &p) != SHM_OK) return 20;
    return ShmDelete(20) == SHM_OK ? 0 : 30;
  });
  if (rc == 77) GTEST_SKIP() << "no IPC namespace can be made here";
  EXPECT_EQ(rc, 0) << "2, 3: not set up; 11: the looks beyond a fixed number counted as use; 20: not made";
}

// kcmp answers for memories it tells apart as a kernel might that orders
// some pairs only, or none: 3 (another, unordered) for a third of the pairs,
// or for all.
int unorderedThird(pid_t a, pid_t b) {
  const int order = OsSysReal()->kcmpVm(a, b);
  return (order == 1 || order == 2) && (a + b) % 3 == 0 ? 3 : order;
}
int unorderedAll(pid_t a, pid_t b) {
  const int order = OsSysReal()->kcmpVm(a, b);
  return order == 1 || order == 2 ? 3 : order;
}

// Many lasting looks at a removed table, some with a process that shares
// their memory (clone with CLONE_VM), beside a holder whose maps may not be
// read: a walk counts each memory once, whatever order kcmp gives them and
// where it gives none. While the holder lives the key stays refused (a
// sharer counted as a memory of its own explains the holder's attach away);
// once it ended, a new walk serves the key (a memory that kcmp does not
// order, taken for one counted before, keeps it refused).
TEST_F(Shm, EachMemoryOfManyLooksIsCountedOnceWhateverOrderKcmpGives) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  const struct {
    const char* what;
    int (*kcmpVm)(pid_t, pid_t);
  } cases[] = {{"kcmp orders every pair", nullptr},
               {"kcmp leaves a third of the pairs unordered", unorderedThird},
               {"kcmp orders no pair", unorderedAll}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = inOwnIpcNamespace([&c] {
      int id = -1;
      Killed holder{startHolder(20, &id)};
      if (id < 0) return 2;
      // Plain looks before and after those with a sharer, so that the
      // sharers' memories stand among the others in kcmp's order.
      ForkedProcesses before, after;
      SharingLook shared[12];
      bool started = before.Start(12, id);
      for (SharingLook& l : shared) {
        l.Start(id, 1, false);
        started = started && l.pid > 0;
      }
      started = after.Start(12, id) && started;
      shmctl(id, IPC_RMID, nullptr);
      if (!started) return 3;
      hiddenId = id;
      hiddenPid = lktest::ProcNumberOf(holder.pid);
      hiddenErrno = EACCES;
      OsSysOverride calls("an unseen holder beside looks with sharers");
      calls->open = hideMaps;
      if (c.kcmpVm != nullptr) calls->kcmpVm = c.kcmpVm;
      ShmRemovedCopy copy{};
      const int whileHeld = ShmRemovedInUse(20, &copy);
      if (whileHeld != 1) return 10 + whileHeld;
      holder.End();
      ShmGuardTestReset();
      const int once = ShmRemovedInUse(20, &copy);
      return once == 0 ? 0 : 20 + once;
    });
    if (rc == 77) GTEST_SKIP() << "no IPC namespace can be made here";
    EXPECT_EQ(rc, 0) << "2, 3: not set up; 10: a sharer explained the holder away; 21: the looks alone kept "
                        "the key refused";
  }
}

// A verdict of an unseen holder's attach (its maps may not be read) stands
// while nothing attaches or detaches the segment. A look came, the holder
// ended after it (the kernel names the holder, never the look): the count
// over the lookers seen finds as many unexplained attaches as the verdict,
// and stands. Once its read of every process's maps is 100 periods of that
// read's processor time old it is counted again among every process all
// the same, though nothing else touches the segment (an IPC namespace of its
// own), and the key is served. Beside many idle processes, whose maps make
// that read cost.
TEST_F(Shm, AStandingVerdictOnAQuietSegmentIsCountedAgain) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  constexpr int kIdle = 100;
  const int rc = inOwnIpcNamespace([] {
    IdleProcesses idle;
    if (!idle.Start(kIdle)) return 2;
    int id = -1;
    Killed holder{startHolder(20, &id)};
    if (id < 0) return 3;
    shmctl(id, IPC_RMID, nullptr);
    hiddenId = id;
    hiddenPid = lktest::ProcNumberOf(holder.pid);
    hiddenErrno = EACCES;
    OsSysOverride calls("an unseen holder");
    calls->open = hideMaps;
    // The cost of one read of every process's maps, on this thread's clock.
    struct timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    int pids[SHM_HOLDERS_NAMED];
    ShmSegmentHolders(id, pids, SHM_HOLDERS_NAMED);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    const double walkMs = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    ShmRemovedCopy copy{};
    const int inUse = ShmRemovedInUse(20, &copy);
    if (inUse != 1) return 10 + inUse;
    if (copy.holders != 0) return 12;
    ForkedProcesses look;
    if (!look.Start(1, id)) return 4;
    holder.End();
    // At most 100 periods of the walk's cost after it: bounded generously
    // (a busy host stretches the wall time of the asks around it).
    const int boundMs = static_cast<int>(300 * walkMs) + 15000;
    const auto start = std::chrono::steady_clock::now();
    const bool served = answersWithin(20, 0, boundMs);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    printf("%s after %lld ms beside %d idle processes (a walk: %.1f ms of processor time; bound %d ms)\n",
           served ? "served" : "NOT served", static_cast<long long>(tookMs), kIdle, walkMs, boundMs);
    fflush(stdout);
    return served ? 0 : 20;
  });
  if (rc == 77) GTEST_SKIP() << "no IPC namespace can be made here";
  EXPECT_EQ(rc, 0) << "2, 3, 4: not set up; 10: the unseen holder cancelled; 12: it was seen; 20: the verdict stood";
}

// A segment id names a segment only within its IPC namespace: a process of
// another namespace that maps a segment of the same id maps another one. Its
// read-only mapping never explains an unseen holder's attach away (the key
// stays refused while the holder lives), and its read-write one holds
// nothing of this key (a removed segment that only a look of ours has is
// served). Both namespaces are the row's own, so their ids match.
TEST_F(Shm, AMappingInAnotherIpcNamespaceIsNoneOfTheSegments) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  const struct {
    const char* what;
    bool foreignWrites;  // the other namespace's process maps its segment read-write
    int inUse;           // ShmRemovedInUse of this namespace's key
  } cases[] = {{"a read-only mapping there beside an unseen holder here", false, 1},
               {"a read-write mapping there beside a look here", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = inOwnIpcNamespace([&c] {
      int id = -1;
      Killed holder{startHolder(20, &id)};
      if (id < 0) return 2;
      // The other namespace's process: segments made there until one has
      // this one's id, attached as the case says, kept until it is ended.
      int up[2];
      if (pipe(up) != 0) return 3;
      Killed foreign{fork()};
      if (foreign.pid == 0) {
        foreign.pid = -1;
        char said = 'x';
        if (unshare(CLONE_NEWIPC) == 0) {
          for (int i = 0; i < 8; ++i) {
            const int other = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
            if (other != id) continue;
            void* v = shmat(other, nullptr, c.foreignWrites ? 0 : SHM_RDONLY);
            shmctl(other, IPC_RMID, nullptr);
            said = v != reinterpret_cast<void*>(-1) ? 'r' : 'x';
            break;
          }
        }
        if (write(up[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
      }
      close(up[1]);
      char said = 0;
      if (read(up[0], &said, 1) != 1 || said != 'r') return 4;
      close(up[0]);
      shmctl(id, IPC_RMID, nullptr);
      ForkedProcesses look;
      if (c.foreignWrites) {
        if (!look.Start(1, id)) return 5;
        holder.End();
        hiddenPid = -1;
      } else {
        hiddenId = id;
        hiddenPid = lktest::ProcNumberOf(holder.pid);
        hiddenErrno = EACCES;
      }
      OsSysOverride calls("an unseen holder");
      calls->open = hideMaps;
      ShmRemovedCopy copy{};
      const int inUse = ShmRemovedInUse(20, &copy);
      if (inUse != c.inUse) return 10 + inUse;
      return copy.holders == 0 ? 0 : 20;
    });
    if (rc == 77) GTEST_SKIP() << "no IPC namespace can be made here";
    EXPECT_EQ(rc, 0) << "2 to 5: not set up; 10: the holder cancelled; 11: refused for nothing; 20: another "
                        "namespace's process named";
  }
}

// A refused create keeps what the look it rested on found, for the line
// that says why: the holder named, though it ended before the caller asks
// (a second look would find no user and leave the refusal unsaid). Taken
// once; a create that succeeds forgets an earlier refusal.
TEST_F(Shm, ARefusalIsSaidFromTheLookItRestedOn) {
  const int oneCopy = SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY;
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  const long userProc = lktest::ProcNumberOf(user.pid());  // as /proc names it
  const int id = shmget(SemSysShmKey(sys_.nr(), 20), 0, 0);
  ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
  ShmRemovedCopy copy{};
  EXPECT_EQ(ShmRefusedRemoved(20, &copy), 0) << "nothing refused yet";
  void* p = nullptr;
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p));
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  copy = ShmRemovedCopy{};
  ASSERT_EQ(ShmRefusedRemoved(20, &copy), 1);
  EXPECT_EQ(copy.id, id);
  EXPECT_EQ(copy.cpid, user.pid());
  EXPECT_EQ(copy.holders, 1);
  EXPECT_EQ(copy.pids[0], userProc) << "named as /proc names it";
  EXPECT_EQ(ShmRefusedRemoved(20, &copy), 0) << "taken once";
  EXPECT_EQ(ShmRefusedRemoved(SHM_SEM_ADM_KEY, &copy), 0) << "another key";
  // Refused again, then made: the refusal is forgotten.
  Helper again("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(again.WaitReady());
  ASSERT_EQ(shmctl(shmget(SemSysShmKey(sys_.nr(), 20), 0, 0), IPC_RMID, nullptr), 0);
  EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, oneCopy, &p));
  again.Go();
  EXPECT_EQ(again.Join(), 0);
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, oneCopy, &p));
  EXPECT_EQ(ShmRefusedRemoved(20, &copy), 0);
  EXPECT_SHM(SHM_OK, ShmDelete(20));
}

// The look at who uses a removed segment reads every process's maps: it
// runs once per process and segment. Later asks read only the maps of the
// holders it found of other processes, so does the create that is refused,
// and once they left one look more finds the segment unused.
int mapsOpened = 0;
std::string mapsPaths;
int countMaps(const char* path, int flags, mode_t mode) {
  if (strncmp(path, "/proc/", 6) == 0 && strncmp(path, "/proc/self/", 11) != 0 && strstr(path, "maps") != nullptr) {
    ++mapsOpened;
    mapsPaths += std::string(" ") + path;
  }
  return OsSysReal()->open(path, flags, mode);
}

// The processes other than this one that /proc lists now (by its numbers).
std::set<long> otherProcesses() {
  std::set<long> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  const long self = lktest::ProcNumberOf(getpid());
  while (const struct dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(d->d_name, &end, 10);
    if (end != d->d_name && *end == 0 && pid > 0 && pid != self) pids.insert(pid);
  }
  closedir(proc);
  return pids;
}

bool mapsRead(long pid) { return mapsPaths.find(" /proc/" + std::to_string(pid) + "/maps") != std::string::npos; }

TEST_F(Shm, TheLookAtWhoUsesARemovedSegmentRunsOncePerSegment) {
  Helper user("shm 20 4096 1 =0; ready; wait", Params());
  ASSERT_TRUE(user.WaitReady());
  ASSERT_EQ(shmctl(shmget(SemSysShmKey(sys_.nr(), 20), 0, 0), IPC_RMID, nullptr), 0);
  OsSysOverride calls("maps counted");
  calls->open = countMaps;
  ShmRemovedCopy copy{};
  mapsOpened = 0;
  mapsPaths.clear();
  // Every process seen just before the look, as many as the host runs (a
  // slim container's own /proc may show only this row's), that still lives.
  const std::set<long> seen = otherProcesses();
  ShmRemovedLookAhead(20);
  EXPECT_TRUE(mapsRead(lktest::ProcNumberOf(user.pid()))) << "the holder's:" << mapsPaths;
  for (const long pid : seen)
    EXPECT_TRUE(mapsRead(pid) || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
        << pid << " of every process's:" << mapsPaths;
  for (int i = 0; i < 2; ++i) {
    mapsOpened = 0;
    mapsPaths.clear();
    ASSERT_EQ(ShmRemovedInUse(20, &copy), 1);
    EXPECT_EQ(copy.holders, 1);
    EXPECT_LE(mapsOpened, 1) << "the holder's:" << mapsPaths;
    mapsOpened = 0;
    mapsPaths.clear();
    void* p = nullptr;
    EXPECT_SHM(SHM_ERROR, ShmCreateOut(20, 4096, SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY, &p));
    EXPECT_LE(mapsOpened, 1) << "the holder's:" << mapsPaths;
  }
  user.Go();
  EXPECT_EQ(user.Join(), 0);
  EXPECT_TRUE(answersWithin(20, 0));
  void* p = nullptr;
  EXPECT_SHM(SHM_OK, ShmCreateOut(20, 4096, SHM_FLAG_CREATE | SHM_FLAG_ONE_COPY, &p));
  EXPECT_SHM(SHM_OK, ShmDelete(20));
}

// A verdict about a removed segment is the looking process's own: a child
// forked after its parent looked (the parent using the segment, another
// process only looking at it, so the parent found no other user) holds the
// segment beside its parent, and its own look names the parent, whose use
// keeps the key from being made anew.
TEST_F(Shm, AChildForkedAfterItsParentsLookLooksForItself) {
  SKIP_UNLESS_A_LOOK_EXPLAINS();
  constexpr int kKey = 21;  // of no removed segment an earlier row left mapped here
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(kKey, 4096, SHM_FLAG_CREATE, &p), SHM_OK);
  Helper looker("peek " + std::to_string(sys_.nr()) + " " + std::to_string(kKey) + " =0; ready; wait", Params());
  ASSERT_TRUE(looker.WaitReady());
  const int id = shmget(SemSysShmKey(sys_.nr(), kKey), 0, 0);
  ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
  ShmRemovedCopy copy{};
  ASSERT_EQ(ShmRemovedInUse(kKey, &copy), 0) << "only this process and a look";
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ShmRemovedCopy mine{};
    const int rc = ShmRemovedInUse(kKey, &mine);
    _exit(rc != 1 ? 10 + rc : mine.id != id ? 40 : mine.holders != 1 ? 20 : mine.pids[0] != parent ? 30 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the child took its parent's verdict (no other user); 20, 30, "
                                        "40: not the parent named, or another segment";
  EXPECT_TRUE(answersWithin(kKey, 0)) << "the child ended";
  EXPECT_SHM(SHM_OK, ShmDelete(kKey));
  looker.Go();
  EXPECT_EQ(looker.Join(), 0);
}

// Every round of the create-or-attach lost (the create found the segment,
// the attach found none, three times): nothing is made, the rounds say they
// tried again, and one line with the whole code says they ran out, in the
// trace and on standard error.
int foundThenGone(key_t, size_t, int flags) {
  errno = (flags & IPC_CREAT) != 0 ? EEXIST : ENOENT;
  return -1;
}

TEST_F(Shm, CreateOrAttachSaysWhenItsRoundsRanOut) {
  int rc = -1;
  bool created = true;
  std::string traced, err;
  {
    lktest::TraceCapture trace(1);
    testing::internal::CaptureStderr();
    OsSysOverride calls("found, then gone");
    calls->shmget = foundThenGone;
    void* p = nullptr;
    rc = ShmCreateOrAttach(20, 4096, SHM_FLAG_ONE_COPY, &p, &created);
    err = testing::internal::GetCapturedStderr();
    traced = trace.Text();
  }
  EXPECT_SHM(SHM_NOT_EXIST, rc);
  EXPECT_FALSE(created);
  const std::string line = "ShmCreate: Key=20: in each of 3 rounds the create found the segment and the attach "
                           "found none: nothing made or attached, rtc=3";
  EXPECT_EQ(A(SemSysLastMessage()), line);
  EXPECT_NE(traced.find("tried again (round 2 of 3)"), std::string::npos) << traced;
  EXPECT_NE(traced.find("tried again (round 3 of 3)"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("round 4"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("created anew"), std::string::npos) << traced;
  EXPECT_NE(traced.find(line), std::string::npos) << traced;
  EXPECT_EQ(err, line + "\n");
}

TEST_F(Shm, CreateForSystemChecksItsArguments) {
  SHM_ADM_ENTRY entry{};
  EXPECT_SHM(SHM_INVALID, ShmCreateForSystem(100, SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_CREATE, &entry));
  EXPECT_SHM(SHM_INVALID, ShmCreateForSystem(5, SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_CREATE, nullptr));
  EXPECT_SHM(SHM_INVALID, ShmCreateForSystem(5, 83, 64, SHM_FLAG_CREATE, &entry));
}

}  // namespace
