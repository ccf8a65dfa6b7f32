// Installation and the operation frame with real processes sharing one table:
// creator and attacher, a creator killed while it initialises, a process
// killed inside the frame. Each test uses its own system number and removes
// the system's objects afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "lktest.h"
#include "diag/trace.h"
#include "os/clock.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/support.h"
#include "locktab/frame.h"

namespace {

using lktest::FieldText;

const std::u16string kKey = FieldText("TABLE", 30) + FieldText("ARGUMENT-1", 150);
const std::u16string kOwner = FieldText("OWNER-OF-THE-CREATOR", 58);

// Common set-up of a role: parameters of a small table and the trace file.
void roleSetUp(int level = 1) {
  lttest::SetParams({{"enque/table_size", "600"}});
  std::string path = lktest::Env("LK_LT_TRACE");
  if (!path.empty()) {
    FILE* f = fopen(path.c_str(), "w");
    setvbuf(f, nullptr, _IONBF, 0);
    TrcFileEnq = f;
    TrcFileDefault = f;
  }
  TrcLevel = level;
}

[[noreturn]] void waitForKill() {
  for (;;) pause();
}

int creatorRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  EnqFrame frame;
  if (frame.failed()) return 2;
  uint32_t e = lttest::SetLock(kKey, kOwner, u"");
  if (frame.end() != 0 || e == 0) return 3;
  lktest::Say("ready " + std::to_string(EnqAdm->ChangeCount));
  waitForKill();
}

int attacherRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  EnqFrame frame;
  if (frame.failed()) return 2;
  uint32_t a = SearchArg(kKey.c_str()), u = SearchUser(kOwner.c_str());
  char msg[256];
  int consistent = EnqCheckTables(msg, sizeof msg);
  uint32_t cc = EnqAdm->ChangeCount;
  if (frame.end() != 0) return 3;
  lktest::Say("cc " + std::to_string(cc) + " found " + std::to_string(a != 0 && u != 0) +
              " consistent " + std::to_string(consistent));
  return 0;
}

void pauseAtPoint(int point) {
  if (point != ENQ_INSTALL_CREATED) return;
  lktest::Say("paused");
  waitForKill();
}

int slowCreatorRole() {
  roleSetUp();
  EnqSetInstallHook(pauseAtPoint);
  EnqMemInitOnce();
  return 1;  // never reached while the hook pauses
}

// Another process of the system that keeps the segment mapped.
int keeperRole() {
  void* addr = nullptr;
  int rc = ShmCreate(34, 600 * 1024, SHM_FLAG_ATTACH, &addr);
  lktest::Say("attached " + std::to_string(rc));
  waitForKill();
}

// The attacher's one-second sleeps, counted and cut to a millisecond; other
// sleeps of the process stay real.
int sleeps = 0;
int countSleep(const struct timespec* req, struct timespec* rem) {
  if (req->tv_sec != 1 || req->tv_nsec != 0) return OsSysReal()->nanosleep(req, rem);
  sleeps++;
  usleep(1000);
  return 0;
}
void countSleeps() {
  static OsSysOverride calls("count-sleeps");
  calls->nanosleep = countSleep;
}

int waiterRole() {
  roleSetUp();
  countSleeps();
  int rc = EnqMemInitOnce();
  lktest::Say("rc " + std::to_string(rc) + " sleeps " + std::to_string(sleeps));
  return 0;
}

int frameKillRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  EnqFrame frame;
  if (frame.failed()) return 2;
  lktest::Say("inframe");
  waitForKill();
}

int nextOpRole() {
  roleSetUp();
  EnqGlobalRequest req;
  lttest::FillRequest(&req, u'4', u'1', "OWNER-OF-THE-CREATOR", "", {});
  if (EnqMemInitOnce() != 0) return 1;
  int before = int(EnqAdm->ActEntry);  // the creator's lock
  int rc = CleanupUser(&req, nullptr);
  int open = EnqAdm != nullptr ? int(EnqAdm->TransactionOpen) : -1;
  int left = EnqAdm != nullptr ? int(EnqAdm->ActEntry) : -1;
  lktest::Say("rc " + std::to_string(rc) + " open " + std::to_string(open) + " entries " +
              std::to_string(before) + " " + std::to_string(left));
  return 0;
}

// The frame's wait accounting with a scripted lock-time clock: the values the
// clock answers in turn (wait start, after the semaphore, which also starts
// the lock time, end).
std::vector<uint32_t> script;
size_t scriptAt = 0;
uint32_t scriptedClock() { return scriptAt < script.size() ? script[scriptAt++] : script.back(); }

int waitClockRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  std::string out;
  const uint32_t max = 0xFFFFFFFFu;
  for (auto s : std::vector<std::vector<uint32_t>>{{1000, 1150, 1150},
                                                  {1000, 1250, 1250},
                                                  {max - 50, 199, 1199}}) {
    uint32_t w0 = EnqStatValue(&EnqAdmin::T_WaitLock_Sum), l0 = EnqStatValue(&EnqAdmin::T_Lock_Sum);
    script = s;
    scriptAt = 0;
    EnqLockClock = {scriptedClock, max};
    EnqFrame frame;
    if (frame.failed() || frame.end() != 0) return 2;
    out += " " + std::to_string(EnqStatValue(&EnqAdmin::T_WaitLock_Sum) - w0) + "/" +
           std::to_string(EnqStatValue(&EnqAdmin::T_Lock_Sum) - l0);
  }
  lktest::Say("waits" + out);
  return 0;
}

// A failed installation is tried again by the next operation.
int retryRole() {
  roleSetUp();
  lttest::SetParams({{"enque/table_size", "40"}});
  int first = EnqMemInitOnce();
  lttest::SetParams({{"enque/table_size", "600"}});
  int second = EnqMemInitOnce();
  lktest::Say("rc " + std::to_string(first) + " " + std::to_string(second) + " " +
              std::to_string(EnqMemInstalled()));
  return 0;
}

// Writes a word of the table's header in place ("patch <offset> <value>"),
// as another program or another build would have left it.
int patchRole() {
  void* addr = nullptr;
  if (ShmCreate(34, 600 * 1024, SHM_FLAG_ATTACH, &addr) != 0) return 1;
  uint32_t* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(addr) + atol(lktest::Env("LK_OFS").c_str()));
  uint32_t old = *w;
  *w = uint32_t(strtoul(lktest::Env("LK_VAL").c_str(), nullptr, 10));
  lktest::Say("old " + std::to_string(old));
  waitForKill();  // keeps the segment attached
}

// Two requests of a process that finds the segment refused: both answer 8,
// neither sleeps (the counted sleeps are what a refusal that waited for the
// creator would show). "slow" names a request that took ten seconds or more,
// a wait that no load explains: a process's first request also pays its
// one-time set-up, clocks and profile, which a loaded machine under the
// sanitizers stretches past a second.
int twiceRole() {
  roleSetUp();
  countSleeps();
  std::string slow;
  auto timed = [&slow](const char* which) {
    const auto t0 = std::chrono::steady_clock::now();
    int rc = EnqMemInitOnce();
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(10)) slow += std::string(" slow ") + which;
    return rc;
  };
  int first = timed("first");
  int second = timed("second");
  lktest::Say("rc " + std::to_string(first) + " " + std::to_string(second) + " sleeps " + std::to_string(sleeps) +
              slow);
  return 0;
}

// The creator's view after the others: its lock still there, the table sound.
int creatorCheckRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  EnqFrame frame;
  if (frame.failed()) return 2;
  uint32_t a = SearchArg(kKey.c_str()), u = SearchUser(kOwner.c_str());
  char msg[256];
  int v = EnqCheckTables(msg, sizeof msg);
  uint32_t entries = EnqAdm->ActEntry;
  if (frame.end() != 0) return 3;
  lktest::Say("found " + std::to_string(a != 0 && u != 0) + " entries " + std::to_string(entries) + " verify " +
              std::to_string(v));
  return 0;
}

// The creator's reading of enque/backup_disabled: its value from LK_VAL,
// unknown without LK_VAL.
int backupSwitchRole() {
  roleSetUp();
  if (const char* v = getenv("LK_VAL")) lttest::SetParams({{"enque/table_size", "600"}, {"enque/backup_disabled", v}});
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("disabled " + std::to_string(EnqAdm->BackupDisabled));
  return 0;
}

bool registered3 = lktest::RegisterHelper("backupswitch", backupSwitchRole);

// The whole segment's bytes as one sum (FNV-1a), read without writing.
int segSumRole() {
  void* addr = nullptr;
  if (ShmCreate(34, 600 * 1024, SHM_FLAG_ATTACH, &addr) != 0) return 1;
  int found = 0;
  uint64_t size = 0;
  if (ShmInfo(34, &found, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || size == 0) return 2;
  uint64_t h = 14695981039346656037ull;
  const uint8_t* p = static_cast<const uint8_t*>(addr);
  for (uint64_t i = 0; i < size; i++) h = (h ^ p[i]) * 1099511628211ull;
  lktest::Say("sum " + std::to_string(h) + " size " + std::to_string(size));
  return 0;
}

// A process's own table after its installation: the header's format and
// the entries in use.
int formatCheckRole() {
  roleSetUp();
  int rc = EnqMemInitOnce();
  if (rc != 0) {
    lktest::Say("rc " + std::to_string(rc));
    return 0;
  }
  lktest::Say("rc 0 format " + std::to_string(EnqAdm->Format) + " entries " + std::to_string(EnqAdm->ActEntry));
  return 0;
}

bool registered4 =
    lktest::RegisterHelper("segsum", segSumRole) && lktest::RegisterHelper("formatcheck", formatCheckRole);

bool registered2 = lktest::RegisterHelper("waitclock", waitClockRole) && lktest::RegisterHelper("retry", retryRole) &&
                   lktest::RegisterHelper("patch", patchRole) && lktest::RegisterHelper("twice", twiceRole) &&
                   lktest::RegisterHelper("creatorcheck", creatorCheckRole);

bool installRoles = lktest::RegisterHelper("creator", creatorRole) &&
                  lktest::RegisterHelper("attacher", attacherRole) &&
                  lktest::RegisterHelper("slowcreator", slowCreatorRole) &&
                  lktest::RegisterHelper("keeper", keeperRole) &&
                  lktest::RegisterHelper("waiter", waiterRole) &&
                  lktest::RegisterHelper("framekill", frameKillRole) &&
                  lktest::RegisterHelper("nextop", nextOpRole);

class Install : public lttest::ProcTest {
 protected:
  Install() : ProcTest("locktab") {}
  lktest::HelperProc& start(const std::string& role, const std::string& trace = "") {
    std::vector<std::string> env;
    if (!trace.empty()) env.push_back("LK_LT_TRACE=" + dir_ + "/" + trace);
    return StartWith(role, env);
  }
  std::string trace(const std::string& name) { return lttest::ReadFile(dir_ + "/" + name); }
};

TEST_F(Install, CreatorAndAttacherShareOneTable) {
  lktest::HelperProc& creator = start("creator", "creator.trc");
  std::string ready = creator.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << trace("creator.trc");
  int cc = std::stoi(ready.substr(6));
  lktest::HelperProc& attacher = start("attacher", "attacher.trc");
  std::string seen = attacher.ReadLine();
  EXPECT_EQ(attacher.Wait(), 0) << trace("attacher.trc");
  // The attacher's installation counts one change of its own.
  EXPECT_EQ(seen, "cc " + std::to_string(cc + 1) + " found 1 consistent 0");
}

// The attacher waiting for the semaphore gets it once the creator is dead:
// the table can never become ready, so it is refused at once, not after the
// wait limit.
TEST_F(Install, CreatorKilledWhileInitialisingIsRefusedAtOnce) {
  lktest::HelperProc& creator = start("slowcreator");
  ASSERT_EQ(creator.ReadLine(), "paused");
  lktest::HelperProc& keeper = start("keeper");
  ASSERT_EQ(keeper.ReadLine(), "attached 0");
  lktest::HelperProc& waiter = start("waiter", "waiter.trc");
  creator.Kill();
  EXPECT_EQ(creator.Wait(), 128 + SIGKILL);
  EXPECT_EQ(waiter.ReadLine(), "rc 8 sleeps 0");
  EXPECT_EQ(waiter.Wait(), 0);
  std::string t = trace("waiter.trc");
  EXPECT_NE(t.find("Table Init was never completed"), std::string::npos) << t;
  EXPECT_NE(t.find("header field TableSize = 0"), std::string::npos) << t;
  EXPECT_NE(t.find("Initialization failed."), std::string::npos) << t;
}

// A segment another build or program laid out differently: every request of
// the attaching process is refused with 8 and a line naming the field, and
// the table of the processes already attached stays as it was (a refused
// mapping was once taken for a creation on the next request, which reset the
// live table).
TEST_F(Install, ForeignHeaderIsRefusedOnEveryRequestAndTheTableKept) {
  constexpr uint32_t kOwnPlus16 = 0xFFFFFFFFu;  // the field's own value plus 16
  struct Case {
    const char* field;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"AdmSize", offsetof(EnqAdmin, AdmSize), 23761},
      {"Format", offsetof(EnqAdmin, Format), kOwnPlus16},
      {"MaxUsers", offsetof(EnqAdmin, MaxUsers), kOwnPlus16},
      {"EntryOfs", offsetof(EnqAdmin, EntryOfs), kOwnPlus16},
      {"HashOfs", offsetof(EnqAdmin, HashOfs), kOwnPlus16},
      {"HashSize", offsetof(EnqAdmin, HashSize), 0},
      {"TableSize", offsetof(EnqAdmin, TableSize), 0xFFFFFF00u},
      {"TableSize", offsetof(EnqAdmin, TableSize), 0},
      {"JournalSize", offsetof(EnqAdmin, JournalSize), kOwnPlus16},
  };
  lktest::HelperProc& creator = start("creator");
  ASSERT_EQ(creator.ReadLine().rfind("ready ", 0), 0u);
  for (const Case& c : cases) {
    // The field's value as the creator wrote it, then the foreign one.
    lktest::HelperProc& probe = StartWith("patch", {"LK_OFS=" + std::to_string(c.offset), "LK_VAL=0"});
    std::string old = probe.ReadLine();
    ASSERT_EQ(old.rfind("old ", 0), 0u) << old;
    uint32_t mine = uint32_t(std::stoul(old.substr(4)));
    probe.Kill();
    probe.Wait();
    uint32_t foreign = c.value != kOwnPlus16 ? c.value : mine + 16;
    lktest::HelperProc& patch =
        StartWith("patch", {"LK_OFS=" + std::to_string(c.offset), "LK_VAL=" + std::to_string(foreign)});
    ASSERT_EQ(patch.ReadLine(), "old 0");
    std::string tf = std::string("twice-") + c.field + ".trc";
    lktest::HelperProc& att = start("twice", tf);
    // Refused at once, every time: no wait for a readiness mark.
    EXPECT_EQ(att.ReadLine(), "rc 8 8 sleeps 0") << c.field;
    EXPECT_EQ(att.Wait(), 0);
    std::string t = trace(tf);
    const char* title = foreign == 0 && std::string(c.field) == "TableSize" ? "Table Init was never completed"
                                                                          : "Illegal Format/Version of Shared";
    EXPECT_NE(t.find(title), std::string::npos) << c.field << "\n" << t;
    EXPECT_NE(t.find(std::string("header field ") + c.field + " = "), std::string::npos) << c.field << "\n" << t;
    patch.Kill();
    patch.Wait();
    lktest::HelperProc& back =
        StartWith("patch", {"LK_OFS=" + std::to_string(c.offset), "LK_VAL=" + std::to_string(mine)});
    ASSERT_EQ(back.ReadLine(), "old " + std::to_string(foreign));
    back.Kill();
    back.Wait();
    lktest::HelperProc& check = start("creatorcheck");
    EXPECT_EQ(check.ReadLine(), "found 1 entries 1 verify 0") << c.field;
    EXPECT_EQ(check.Wait(), 0);
  }
}

// A running table laid out by the build before this one (the same layout,
// format 1), whose processes read the backup file's take-over word as the
// hold's end alone: a process of each build on one table could grant a lock
// twice or lose one. Every request of this build's process is refused with
// the format's line, and no byte of the table changes.
TEST_F(Install, PreviousFormatRunningTableIsRefusedAndLeftAsItIs) {
  lktest::HelperProc& creator = start("creator");
  ASSERT_EQ(creator.ReadLine().rfind("ready ", 0), 0u);
  lktest::HelperProc& patch =
      StartWith("patch", {"LK_OFS=" + std::to_string(offsetof(EnqAdmin, Format)), "LK_VAL=1"});
  ASSERT_EQ(patch.ReadLine().rfind("old ", 0), 0u);
  lktest::HelperProc& before = start("segsum");
  std::string sum = before.ReadLine();
  ASSERT_EQ(sum.rfind("sum ", 0), 0u) << sum;
  EXPECT_EQ(before.Wait(), 0);
  lktest::HelperProc& att = start("twice", "twice.trc");
  EXPECT_EQ(att.ReadLine(), "rc 8 8 sleeps 0") << trace("twice.trc");
  EXPECT_EQ(att.Wait(), 0);
  std::string t = trace("twice.trc");
  EXPECT_NE(t.find("Illegal Format/Version of Shared"), std::string::npos) << t;
  EXPECT_NE(t.find("header field Format = 1, expected 2"), std::string::npos) << t;
  lktest::HelperProc& after = start("segsum");
  EXPECT_EQ(after.ReadLine(), sum);
  EXPECT_EQ(after.Wait(), 0);
}

// Its neighbour: once every process of that table has ended (the segment
// stays, attached by none), the next process of this build makes its own.
TEST_F(Install, PreviousFormatTableWithNoProcessLeftIsMadeAnew) {
  lktest::HelperProc& creator = start("creator");
  ASSERT_EQ(creator.ReadLine().rfind("ready ", 0), 0u);
  lktest::HelperProc& patch =
      StartWith("patch", {"LK_OFS=" + std::to_string(offsetof(EnqAdmin, Format)), "LK_VAL=1"});
  const std::string own = patch.ReadLine();  // "old <this build's format>"
  ASSERT_EQ(own.rfind("old ", 0), 0u) << own;
  creator.Kill();
  patch.Kill();
  EXPECT_EQ(creator.Wait(), 128 + SIGKILL);
  EXPECT_EQ(patch.Wait(), 128 + SIGKILL);
  lktest::HelperProc& next = start("formatcheck", "next.trc");
  EXPECT_EQ(next.ReadLine(), "rc 0 format " + own.substr(4) + " entries 0") << trace("next.trc");
  EXPECT_EQ(next.Wait(), 0);
}

// A segment whose creator died while initialising it: every request of a
// process finding it is refused at once, none creates anew over it.
TEST_F(Install, UnfinishedSegmentIsRefusedOnEveryRequest) {
  lktest::HelperProc& creator = start("slowcreator");
  ASSERT_EQ(creator.ReadLine(), "paused");
  lktest::HelperProc& keeper = start("keeper");
  ASSERT_EQ(keeper.ReadLine(), "attached 0");
  creator.Kill();
  EXPECT_EQ(creator.Wait(), 128 + SIGKILL);
  lktest::HelperProc& w = start("twice", "twice.trc");
  EXPECT_EQ(w.ReadLine(), "rc 8 8 sleeps 0") << trace("twice.trc");
  EXPECT_EQ(w.Wait(), 0);
}

TEST_F(Install, ProcessKilledInsideTheFrame) {
  lktest::HelperProc& creator = start("creator");
  ASSERT_EQ(creator.ReadLine().rfind("ready ", 0), 0u);
  lktest::HelperProc& victim = start("framekill");
  ASSERT_EQ(victim.ReadLine(), "inframe");
  victim.Kill();
  EXPECT_EQ(victim.Wait(), 128 + SIGKILL);
  lktest::HelperProc& next = start("nextop", "next.trc");
  EXPECT_EQ(next.ReadLine(), "rc 0 open 0 entries 1 0");
  EXPECT_EQ(next.Wait(), 0);
  std::string t = trace("next.trc");
  EXPECT_NE(t.find("An aborted transaction has been detected"), std::string::npos) << t;
  EXPECT_NE(t.find("Enqueue tables may be inconsistent"), std::string::npos) << t;
  // The victim died before changing anything: the line says so.
  EXPECT_NE(t.find("the aborted transaction had changed no record"), std::string::npos) << t;
}

TEST_F(Install, WaitsOver200MicrosecondsCountAcrossTheClockWrap) {
  lktest::HelperProc& c = start("waitclock");
  // 150 us is not counted, 250 us is, and a wait across the wrap counts 250.
  EXPECT_EQ(c.ReadLine(), "waits 0/0 250/0 250/1000");
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Install, FailedInstallationIsRetried) {
  lktest::HelperProc& c = start("retry");
  EXPECT_EQ(c.ReadLine(), "rc 8 0 1");
  EXPECT_EQ(c.Wait(), 0);
}

// "TRUE", "true" or a value that begins with '1' switches on; the creator
// reads it into the table's header.
TEST_F(Install, BackupDisabledSwitchValues) {
  struct Case {
    const char* value;  // null: the parameter is unknown
    int disabled;
  } cases[] = {
      {"TRUE", 1}, {"true", 1}, {"1", 1},     {"10", 1},  {"1x", 1},  {"True", 0},
      {"0", 0},    {"", 0},     {" 1", 0},    {"yes", 0}, {"2", 0},   {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : std::string("<unknown>"));
    std::vector<std::string> env;
    if (c.value != nullptr) env.push_back(std::string("LK_VAL=") + c.value);
    lktest::HelperProc& h = StartWith("backupswitch", env);
    EXPECT_EQ(h.ReadLine(), "disabled " + std::to_string(c.disabled));
    EXPECT_EQ(h.Wait(), 0);
    lktest::RemoveOwnSystem(sysnr_);  // the next row creates its table afresh
  }
}

TEST(InstallClocks, UsePfclock2ChoosesTheClocks) {
  struct Case {
    const char* value;
    bool timeTod, lockTod;
  } cases[] = {{"TRUE", true, true}, {"all", true, true}, {"LOCK", false, true},
               {"lock", false, true}, {"maybe", false, false}};
  for (auto& c : cases) {
    lttest::SetParams({{"enque/use_pfclock2", c.value}, {"enque/table_size", "1"}});
    EXPECT_EQ(EnqMemInstall(), 8);  // refused by its size, after the clocks were chosen
    EXPECT_EQ(EnqTimeClock.now == PfGetTimeOfDay, c.timeTod) << c.value;
    EXPECT_EQ(EnqLockClock.now == PfGetTimeOfDay, c.lockTod) << c.value;
  }
  lttest::ClearParams();
}

// Refusals of the installation that come before anything is created.
TEST(InstallRefusal, SizeBelowMinimumIsRefusedUnlessIgnored) {
  lttest::SetParams({{"enque/table_size", "499"}});
  EXPECT_EQ(EnqMemInstall(), 8);
  EXPECT_FALSE(EnqMemInstalled());
  lttest::SetParams({{"enque/table_size", "40"}, {"enque/table_size_min_ignore", "TRUE"}});
  EXPECT_EQ(EnqMemInstall(), 8);  // too small for one record per table
  lttest::ClearParams();
}

// The administration's table (locktab/admfuncs.h) is registered in every
// program that links the enqueue layer, this one too, which calls nothing of
// admin by name; without it the installation refuses: no table runs whose
// operations would lose their backup writes.
TEST(InstallRefusal, WithoutTheAdministrationsTable) {
  ASSERT_NE(EnqAdmFn.name, nullptr);
  EXPECT_EQ(std::u16string(EnqAdmFn.name), u"admin");
  EXPECT_NE(EnqAdmFn.LstBackup, nullptr);
  const EnqAdmFuncs registered = EnqAdmFn;
  EnqSetAdmFuncs(nullptr);
  EXPECT_EQ(EnqMemInstall(), 8);
  EXPECT_FALSE(EnqMemInstalled());
  EnqSetAdmFuncs(&registered);
}

}  // namespace
