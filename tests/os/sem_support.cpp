// Helpers of the semaphore, shared-memory and mutex tests (see sem_support.h),
// and the steps of their helper scripts.
#include "os/sem_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "os/sem.h"
#include "os/semint.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/ipc_system.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/text16.h"

namespace semtest {

namespace {

using lktest::U16;

std::string encodeParams(const std::map<std::string, std::string>& p) {
  std::string out;
  for (const auto& [k, v] : p) out += k + "=" + v + ",";
  return out;
}

std::map<std::string, std::string> decodeParams(const char* text) {
  std::map<std::string, std::string> p;
  std::stringstream ss(text ? text : "");
  std::string item;
  while (std::getline(ss, item, ',')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) p[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return p;
}

// ----- fake time -----

// The monotonic clock in 100-ns ticks.
std::atomic<uint64_t> g_fakeTicks{1000 * SEMSYS_FREQ};
std::vector<int> g_waits;

// Every read of the monotonic clock lets a little time pass, so spins end;
// the wall clock follows it.
int fakeClock(clockid_t clock, struct timespec* ts) {
  uint64_t t = g_fakeTicks.load();
  if (clock == CLOCK_MONOTONIC) {
    t = g_fakeTicks.fetch_add(10) + 10;
  } else {
    t += UINT64_C(1700000000) * SEMSYS_FREQ;
  }
  ts->tv_sec = static_cast<time_t>(t / SEMSYS_FREQ);
  ts->tv_nsec = static_cast<long>(t % SEMSYS_FREQ) * 100;
  return 0;
}
time_t fakeNow(time_t* out) {
  time_t t = static_cast<time_t>(1700000000 + g_fakeTicks.load() / SEMSYS_FREQ);
  if (out) *out = t;
  return t;
}
int fakeSemWait(sem_t* sem, int ms) {
  if (OsSysReal()->sem_trywait(sem) == 0) return 0;
  g_waits.push_back(ms);
  g_fakeTicks += static_cast<uint64_t>(ms < 0 ? 5000 : ms) * (SEMSYS_FREQ / 1000);
  usleep(2000);  // let other processes run
  errno = ETIMEDOUT;
  return -1;
}
// A mutex of the system's set that a live process holds for its short work
// (a segment's creation, the repair of a waiter count) is given back within
// this much real time, also on a busy machine where that process waits for a
// processor; only a wait that does not end within it books its time-out.
constexpr int kRealGraceMs = 200;
int fakeSemtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* t) {
  if (!t) return OsSysReal()->semtimedop(id, ops, n, t);
  int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_nsec / 1000000);
  const int real = std::max(1, std::min(ms, kRealGraceMs));
  struct timespec grace{real / 1000, static_cast<long>(real % 1000) * 1000000L};
  if (OsSysReal()->semtimedop(id, ops, n, &grace) == 0) return 0;
  if (errno != EAGAIN) return -1;
  g_waits.push_back(ms);
  g_fakeTicks += static_cast<uint64_t>(ms) * (SEMSYS_FREQ / 1000);
  errno = EAGAIN;
  return -1;
}
int fakeFutexWait(uint32_t* addr, uint32_t val, int ms) {
  int rc = OsSysReal()->futexWait(addr, val, ms < 0 || ms > 2 ? 2 : ms);
  if (rc != 0 && errno == ETIMEDOUT) g_fakeTicks += static_cast<uint64_t>(ms < 0 ? 2 : ms) * (SEMSYS_FREQ / 1000);
  return rc;
}
int fakeSleep(const struct timespec* req, struct timespec*) {
  g_fakeTicks += static_cast<uint64_t>(req->tv_sec) * SEMSYS_FREQ + static_cast<uint64_t>(req->tv_nsec) / 100;
  return 0;
}

// ----- the steps of the helper scripts -----

std::map<int, uint8_t*>& segments() {
  static std::map<int, uint8_t*> seg;
  return seg;
}

using Args = std::vector<std::string>;
long long arg(const Args& a, size_t i) { return i < a.size() ? atoll(a[i].c_str()) : 0; }
int key0(const Args& a) { return static_cast<int>(arg(a, 0)); }

// The segment of key 0 holds the expected size (size) or every byte is the
// expected value (check), or is filled with it (fill): 0, else -1.
int segmentStep(const std::string& op, const Args& a) {
  int key = key0(a);
  int found = 0;
  uint64_t size = 0;
  if (ShmInfo(key, &found, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || found != key)
    return -1;
  if (op == "size") return size == static_cast<uint64_t>(arg(a, 1)) ? 0 : -1;
  uint8_t* p = segments()[key];
  if (op == "fill") memset(p, static_cast<int>(arg(a, 1)), size);
  for (uint64_t i = 0; op == "check" && i < size; ++i)
    if (p[i] != static_cast<uint8_t>(arg(a, 1))) return -1;
  return 0;
}

int countStep(const Args& a) {
  void* p = nullptr;
  if (ShmCreateOut(SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_ATTACH, &p) != SHM_OK) return -1;
  volatile uint32_t* ctr = static_cast<volatile uint32_t*>(p);
  for (long i = 0; i < arg(a, 0); ++i) {
    if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) return -1;
    uint32_t v = *ctr;  // deliberately not atomic: only the semaphore protects it
    *ctr = v + 1;
    if (SemRel(SEM_ENQ_TABLE_KEY, 1) != SEM_OK) return -1;
  }
  ShmDelete(SHM_ENQ_TABLE_KEY);
  return 0;
}

// The two halves a holder can be killed between: the owner word taken
// without the acquisition recorded (grab), and a release recorded while the
// owner word still holds this process (unrecord).
int halfStep(bool grab, const Args& a) {
  int key = key0(a);
  if (SemInit(key, -1) != SEM_OK) return -1;
  SEM_ADM_ENTRY* e = SemAdmEntry(SemSlotOfKey(key));
  if (grab) {
    uint32_t expected = 1;
    return __atomic_compare_exchange_n(&e->owner, &expected, SemOwnOwnerId(), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
  }
  __atomic_store_n(&e->lastOp, 2u, __ATOMIC_SEQ_CST);
  return 0;
}

// Attaches the segment of system arg 0 and key arg 1 read-only, as another
// system's process that looks at it does: 0, else -1.
int peekStep(const Args& a) {
  const int id = shmget(SemSysShmKey(static_cast<int>(arg(a, 0)), static_cast<int>(arg(a, 1))), 0, 0);
  return id >= 0 && shmat(id, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1) ? 0 : -1;
}

// Attaches the segment of id arg 0 read-only (a removed one too): 0, else -1.
int peekIdStep(const Args& a) {
  return shmat(static_cast<int>(arg(a, 0)), nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1) ? 0 : -1;
}

// Maps, read-write, a file under the folder a[0] whose path makes a maps
// line longer than 1,000 characters and ends in "<a[1]> /SYSV00000000": a
// reader that cuts lines takes the rest as a mapping of segment a[1]. 0,
// else -1.
int craftStep(const Args& a) {
  if (a.size() < 2) return -1;
  std::string path = a[0];
  for (int i = 0; i < 4; ++i) {
    path += "/" + std::string(200, 'y');
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  path += "/yy a b c " + a[1] + " ";
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  path += "/SYSV00000000";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return -1;
  return mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED ? -1 : 0;
}

// A creator stopped inside its create, its segment removed before it wrote
// the header: "unwritten K S H" makes a segment of S bytes of user area under
// no key, attached read-write, removed, its header all zeros, holding the
// create mutex of key K when H is 1 (as a creator of K does); "header K W"
// writes the header as the creator of K does, W "this" with K's SysV key,
// else with another's; "release K" gives the create mutex back. 0, else -1.
uint8_t* g_unwritten = nullptr;
uint64_t g_unwrittenSize = 0;
int unwrittenStep(const Args& a) {
  if (arg(a, 2) == 1 && ShmTestHoldCreateMutex(key0(a), true) != 0) return -1;
  g_unwrittenSize = static_cast<uint64_t>(arg(a, 1));
  const int id = shmget(IPC_PRIVATE, g_unwrittenSize + 2 * sizeof(ShmSegmentHeader), IPC_CREAT | 0600);
  void* v = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (v == reinterpret_cast<void*>(-1) || shmctl(id, IPC_RMID, nullptr) != 0) return -1;
  g_unwritten = static_cast<uint8_t*>(v);
  return 0;
}
int headerStep(const Args& a) {
  if (g_unwritten == nullptr || a.size() < 2) return -1;
  const int nr = SemSysSystemNumber(u"test");
  const key_t skey = SemSysShmKey(nr, key0(a) + (a[1] == "this" ? 0 : 1));
  // Through the creator's own writer, so that the row reads the header of
  // the layout the guard reads.
  const uint8_t* user = g_unwritten + sizeof(ShmSegmentHeader);
  ShmWriteMarks(g_unwritten, key0(a), skey, g_unwrittenSize, reinterpret_cast<uintptr_t>(user));
  return 0;
}

bool registeredSteps =
    lktest::RegisterStep("rq", [](const Args& a) { return SemRq(key0(a), 1, static_cast<int>(arg(a, 1))); }) &&
    lktest::RegisterStep("rel", [](const Args& a) { return SemRel(key0(a), 1); }) &&
    lktest::RegisterStep("init", [](const Args& a) { return SemInit(key0(a), -1); }) &&
    lktest::RegisterStep("shm",
                         [](const Args& a) {
                           void* p = nullptr;
                           int rc = ShmCreateOut(key0(a), static_cast<uint64_t>(arg(a, 1)),
                                                 static_cast<int>(arg(a, 2)), &p);
                           if (rc == SHM_OK) segments()[key0(a)] = static_cast<uint8_t*>(p);
                           return rc;
                         }) &&
    lktest::RegisterStep("fill", [](const Args& a) { return segmentStep("fill", a); }) &&
    lktest::RegisterStep("check", [](const Args& a) { return segmentStep("check", a); }) &&
    lktest::RegisterStep("size", [](const Args& a) { return segmentStep("size", a); }) &&
    lktest::RegisterStep("del", [](const Args& a) { return ShmDelete(key0(a)); }) &&
    lktest::RegisterStep("protect", [](const Args& a) { return ShmProtect(key0(a), static_cast<int>(arg(a, 1))); }) &&
    lktest::RegisterStep("peek", peekStep) && lktest::RegisterStep("peekid", peekIdStep) &&
    lktest::RegisterStep("craft", craftStep) && lktest::RegisterStep("unwritten", unwrittenStep) &&
    lktest::RegisterStep("header", headerStep) &&
    lktest::RegisterStep("release", [](const Args& a) { return ShmTestHoldCreateMutex(key0(a), false); }) &&
    lktest::RegisterStep("count", countStep) &&
    lktest::RegisterStep("grab", [](const Args& a) { return halfStep(true, a); }) &&
    lktest::RegisterStep("unrecord", [](const Args& a) { return halfStep(false, a); }) &&
    lktest::RegisterStep("fastwaits", [](const Args&) {
      new FakeTime();  // for the rest of the process
      return 0;
    });

// The helper role: the profile parameters of the second argument, then the script.
int semScriptRole(const lktest::HelperArgs& args) {
  if (args.size() != 2) return 2;
  SetParams(decodeParams(args[1].c_str()));
  return lktest::RunScript(args[0]);
}
bool registeredRole = lktest::RegisterHelper("sem-script", semScriptRole);

}  // namespace

void SetParams(const std::map<std::string, std::string>& p) {
  lktest::TestProfile::Clear();
  for (const auto& [k, v] : p) lktest::TestProfile::Values()[U16(k)] = U16(v);
  lktest::TestProfile::Use(true);
}

void SetParam(const std::string& name, const std::string& value) {
  lktest::TestProfile::Values()[U16(name)] = U16(value);
  lktest::TestProfile::Use(true);
}


// ----- System -----

System::System() : nr_(lktest::OwnSystemNumber()) {
  // What an earlier test of this process left under the number (no other
  // program uses it).
  lktest::RemoveOwnSystem(nr_);
  // The system's semaphore set stands from the start, as it did when the set
  // itself reserved the number: a system with objects that nobody uses.
  if (nr_ >= 0) semget(SemSysSetKey(nr_), SEMSYS_NSEMS, IPC_CREAT | 0660);
  SetParams({{"ORVSYSTEM", std::to_string(nr_)}});
}

System::~System() {
  Cleanup(false);
  lktest::TestProfile::Clear();
}

void System::Cleanup(bool global) {
  SemTestReset();
  ShmTestReset();
  SemSysTestForgetReports();
  lktest::RemoveOwnObjects(nr_);
  // The global keys are shared with every program on the host: only the
  // objects the run made go.
  if (global) lktest::RemoveOwnObjects(99);
}

GlobalKeys::GlobalKeys() {
  std::string path = std::filesystem::temp_directory_path().string() + "/lk_sysnr_99.lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) flock(fd_, LOCK_EX);
  free_ = ShmSemSystemState(99) == SHM_SYSTEM_FREE;
}

GlobalKeys::~GlobalKeys() {
  if (fd_ >= 0) close(fd_);
}

// ----- Helper -----

Helper::Helper(const std::string& script, const std::map<std::string, std::string>& params)
    : lktest::ScriptProc(script, "sem-script", {encodeParams(params)}) {}

// ----- FakeTime -----

FakeTime::FakeTime() {
  sys_->clockGettime = fakeClock;
  sys_->time = fakeNow;
  sys_->nanosleep = fakeSleep;
  sys_->semWaitMs = fakeSemWait;
  sys_->semtimedop = fakeSemtimedop;
  sys_->futexWait = fakeFutexWait;
  g_waits.clear();
}

std::vector<int>& FakeTime::Waits() { return g_waits; }

void FakeTime::Advance(uint64_t ms) { g_fakeTicks += ms * (SEMSYS_FREQ / 1000); }

}  // namespace semtest
