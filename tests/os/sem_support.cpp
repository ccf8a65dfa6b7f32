// Helpers of the semaphore, shared-memory and mutex tests (see sem_support.h),
// and the helper role of the test binary: when LK_SEM_SCRIPT is set, the
// binary runs that script instead of the tests.
#include "os/sem_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/support.h"

extern char** environ;

namespace semtest {

namespace {

std::map<std::u16string, std::u16string>& params() {
  static std::map<std::u16string, std::u16string> p;
  return p;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const ORV_UTF16* paramFn(const ORV_UTF16* name) {
  auto it = params().find(name);
  return it == params().end() ? nullptr : it->second.c_str();
}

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

std::atomic<uint64_t> g_fakeTicks{1000 * SEMSYS_FREQ};
std::vector<int> g_waits;
SEM_SYS_CALLS g_fake;

// Every read lets a little time pass, so spins end.
uint64_t fakeTicks() { return g_fakeTicks.fetch_add(10) + 10; }
uint32_t fakeNow() { return static_cast<uint32_t>(1700000000 + g_fakeTicks.load() / SEMSYS_FREQ); }
int fakeSemWait(sem_t* sem, int ms) {
  if (SemSysRealCalls()->sem_trywait(sem) == 0) return 0;
  g_waits.push_back(ms);
  g_fakeTicks += static_cast<uint64_t>(ms < 0 ? 5000 : ms) * (SEMSYS_FREQ / 1000);
  usleep(2000);  // let other processes run
  errno = ETIMEDOUT;
  return -1;
}
int fakeSemtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* t) {
  if (!t) return SemSysRealCalls()->semtimedop(id, ops, n, t);
  int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_nsec / 1000000);
  struct timespec zero{0, 1000000};
  if (SemSysRealCalls()->semtimedop(id, ops, n, &zero) == 0) return 0;
  g_waits.push_back(ms);
  g_fakeTicks += static_cast<uint64_t>(ms) * (SEMSYS_FREQ / 1000);
  errno = EAGAIN;
  return -1;
}
int fakeFutexWait(uint32_t* addr, uint32_t val, int ms) {
  int rc = SemSysRealCalls()->futex_wait(addr, val, ms < 0 || ms > 2 ? 2 : ms);
  if (rc != 0 && errno == ETIMEDOUT) g_fakeTicks += static_cast<uint64_t>(ms < 0 ? 2 : ms) * (SEMSYS_FREQ / 1000);
  return rc;
}
void fakeSleep(unsigned ms) { g_fakeTicks += static_cast<uint64_t>(ms) * (SEMSYS_FREQ / 1000); }

// ----- the helper role -----

int runScript(const char* script) {
  SetParams(decodeParams(getenv("LK_SEM_PARAMS")));
  int readyFd = atoi(getenv("LK_SEM_READY") ? getenv("LK_SEM_READY") : "-1");
  int goFd = atoi(getenv("LK_SEM_GO") ? getenv("LK_SEM_GO") : "-1");
  std::map<int, uint8_t*> seg;
  std::stringstream ss(script);
  std::string step;
  int n = 0;
  FakeTime* fake = nullptr;
  while (std::getline(ss, step, ';')) {
    ++n;
    std::stringstream st(step);
    std::string op;
    st >> op;
    std::vector<std::string> args;
    std::string a;
    int expect = 0;
    while (st >> a) {
      if (a[0] == '=') {
        expect = atoi(a.c_str() + 1);
      } else {
        args.push_back(a);
      }
    }
    auto arg = [&](size_t i) { return i < args.size() ? atoll(args[i].c_str()) : 0; };
    int rc = expect;
    if (op == "rq") {
      rc = SemRq(static_cast<int>(arg(0)), 1, static_cast<int>(arg(1)));
    } else if (op == "rel") {
      rc = SemRel(static_cast<int>(arg(0)), 1);
    } else if (op == "init") {
      rc = SemInit(static_cast<int>(arg(0)), -1);
    } else if (op == "shm") {
      void* p = nullptr;
      rc = ShmCreateOut(static_cast<int>(arg(0)), static_cast<uint64_t>(arg(1)), static_cast<int>(arg(2)), &p);
      if (rc == SHM_OK) seg[static_cast<int>(arg(0))] = static_cast<uint8_t*>(p);
    } else if (op == "fill" || op == "check" || op == "size") {
      int key = static_cast<int>(arg(0));
      int found = 0;
      uint64_t size = 0;
      if (ShmInfo(key, &found, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || found != key)
        return 100 + n;
      if (op == "size" && size != static_cast<uint64_t>(arg(1))) return 100 + n;
      if (op == "fill") memset(seg[key], static_cast<int>(arg(1)), size);
      if (op == "check") {
        for (uint64_t i = 0; i < size; ++i)
          if (seg[key][i] != static_cast<uint8_t>(arg(1))) return 100 + n;
      }
    } else if (op == "del") {
      rc = ShmDelete(static_cast<int>(arg(0)));
    } else if (op == "count") {
      void* p = nullptr;
      if (ShmCreateOut(SHM_ENQ_TABLE_KEY, 64, SHM_FLAG_ATTACH, &p) != SHM_OK) return 100 + n;
      volatile uint32_t* ctr = static_cast<volatile uint32_t*>(p);
      for (long i = 0; i < arg(0); ++i) {
        if (SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE) != SEM_OK) return 100 + n;
        uint32_t v = *ctr;  // deliberately not atomic: only the semaphore protects it
        *ctr = v + 1;
        if (SemRel(SEM_ENQ_TABLE_KEY, 1) != SEM_OK) return 100 + n;
      }
      ShmDelete(SHM_ENQ_TABLE_KEY);
    } else if (op == "ready") {
      char c = 1;
      if (write(readyFd, &c, 1) != 1) return 100 + n;
    } else if (op == "wait") {
      char c;
      while (read(goFd, &c, 1) > 0) {
      }
    } else if (op == "grab" || op == "unrecord") {
      // The two halves a holder can be killed between: the owner word taken
      // without the acquisition recorded, and a release recorded while the
      // owner word still holds this process.
      int key = static_cast<int>(arg(0));
      if (SemInit(key, -1) != SEM_OK) return 100 + n;
      SEM_ADM_ENTRY* e = SemAdmEntry(SemSlotOfKey(key));
      if (op == "grab") {
        uint32_t expected = 1;
        if (!__atomic_compare_exchange_n(&e->owner, &expected, SemOwnOwnerId(), false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
          return 100 + n;
      } else {
        __atomic_store_n(&e->lastOp, 2u, __ATOMIC_SEQ_CST);
      }
    } else if (op == "hang") {
      for (;;) pause();
    } else if (op == "fastwaits") {
      fake = new FakeTime();
    }
    if (rc != expect) {
      fprintf(stderr, "helper step %d (%s): %d, expected %d\n", n, step.c_str(), rc, expect);
      return 100 + n;
    }
  }
  (void)fake;
  return 0;
}

// Runs before the tests when the binary was started as a helper.
struct HelperRole {
  HelperRole() {
    const char* script = getenv("LK_SEM_SCRIPT");
    if (script) _exit(runScript(script));
  }
} g_role;

}  // namespace

void SetParams(const std::map<std::string, std::string>& p) {
  params().clear();
  for (const auto& [k, v] : p) params()[W(k)] = W(v);
  SemSysSetParamFn(paramFn);
}

void SetParam(const std::string& name, const std::string& value) {
  params()[W(name)] = W(value);
  SemSysSetParamFn(paramFn);
}

std::string A(const ORV_UTF16* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

// ----- System -----

System::System() {
  int start = static_cast<int>(getpid() % 150);
  nr_ = -1;
  for (int i = 0; i < 150; ++i) {
    int nr = 100 + (start + i) % 150;
    // The semaphore set of a system number doubles as its reservation.
    if (semget(SemSysSetKey(nr), SEMSYS_NSEMS, IPC_CREAT | IPC_EXCL | 0660) >= 0) {
      nr_ = nr;
      break;
    }
  }
  SetParams({{"ORVSYSTEM", std::to_string(nr_)}});
}

System::~System() {
  Cleanup(false);
  SemSysSetParamFn(nullptr);
}

void System::Cleanup(bool global) {
  SemTestReset();
  ShmTestReset();
  // The set reserved the number: every object of it is this test's own.
  ShmSemRemoveSystem(nr_, 1);
  // The global keys are shared with every program on the host: removed only
  // when nobody uses them.
  if (global) ShmSemRemoveSystem(99);
}

GlobalKeys::GlobalKeys() {
  std::string path = std::filesystem::temp_directory_path().string() + "/lk_sysnr_99.lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

GlobalKeys::~GlobalKeys() {
  if (fd_ >= 0) close(fd_);
}

// ----- Helper -----

Helper::Helper(const std::string& script, const std::map<std::string, std::string>& p) {
  int rp[2], gp[2];
  if (pipe2(rp, O_CLOEXEC) != 0 || pipe2(gp, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, rp[1], 200);
  posix_spawn_file_actions_adddup2(&fa, gp[0], 201);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "LK_SEM_", 7) != 0) env.push_back(*e);
  }
  env.push_back("LK_SEM_SCRIPT=" + script);
  env.push_back("LK_SEM_PARAMS=" + encodeParams(p));
  env.push_back("LK_SEM_READY=200");
  env.push_back("LK_SEM_GO=201");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = lktest::SelfExe();
  char* argv[] = {exe.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(rp[1]);
  close(gp[0]);
  ready_ = rp[0];
  go_ = gp[1];
}

Helper::~Helper() {
  if (pid_ > 0 && !joined_) {
    kill(pid_, SIGKILL);
    Join();
  }
  if (ready_ >= 0) close(ready_);
  if (go_ >= 0) close(go_);
}

bool Helper::WaitReady() {
  char c;
  ssize_t n;
  while ((n = read(ready_, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void Helper::Go() {
  if (go_ >= 0) close(go_);
  go_ = -1;
}

void Helper::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int Helper::Join() {
  if (joined_) return -1;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  joined_ = true;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1000 + WTERMSIG(st);
}

// ----- FakeTime -----

FakeTime::FakeTime() {
  g_fake = *SemSysRealCalls();
  g_fake.name = "fake time";
  g_fake.ticks = fakeTicks;
  g_fake.now = fakeNow;
  g_fake.sem_wait_ms = fakeSemWait;
  g_fake.semtimedop = fakeSemtimedop;
  g_fake.futex_wait = fakeFutexWait;
  g_fake.sleep_ms = fakeSleep;
  g_waits.clear();
  SemSysSetCalls(&g_fake);
}

FakeTime::~FakeTime() { SemSysSetCalls(nullptr); }

std::vector<int>& FakeTime::Waits() { return g_waits; }

void FakeTime::Advance(uint64_t ms) { g_fakeTicks += ms * (SEMSYS_FREQ / 1000); }

}  // namespace semtest
