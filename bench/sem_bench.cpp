// Semaphores by key against the host's own locks.
//   Uncontended pairs: SemRq+SemRel of key 26 as "ITL" and as "MTX", against a
//   process-shared pthread mutex and an fcntl(F_SETLK) lock+unlock pair.
//   Four processes contending: aggregate pairs per second on an "ITL" key, an
//   "MTX" key and a bare SEM_UNDO SysV semaphore.
// The benchmark runs as a system number of the benchmarks' range (see
// bench/README.md) and removes the objects it made after each run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "os/sem.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/profile.h"

namespace {

constexpr int kItlKey = 26;
constexpr int kMtxKey = 27;

struct Setup {
  Setup() {
    std::string nr = std::to_string(lktest::BenchSystemNumber());
    // Only these parameters: every other one reads as unknown.
    lktest::TestProfile::Values() = {{u"ORVSYSTEM", std::u16string(nr.begin(), nr.end())},
                                     {u"ipc/sem_27_used_api", u"MTX"},
                                     {u"ipc/sem_mon_off", u"1"}};
    lktest::TestProfile::Use(true);
    SemMonOff();
    SemInit(kItlKey, -1);
    SemInit(kMtxKey, -1);
  }
  ~Setup() {
    SemTestReset();
    lktest::RemoveOwnObjects(lktest::BenchSystemNumber());
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

void BM_SemRqRelItl(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    SemRq(kItlKey, 1, SEM_INFINITE);
    SemRel(kItlKey, 1);
  }
}
BENCHMARK(BM_SemRqRelItl);

void BM_SemRqRelMtx(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    SemRq(kMtxKey, 1, SEM_INFINITE);
    SemRel(kMtxKey, 1);
  }
}
BENCHMARK(BM_SemRqRelMtx);

void BM_PthreadMutexShared(benchmark::State& state) {
  void* mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(mem);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(m, &a);
  for (auto _ : state) {
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  munmap(mem, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_PthreadMutexShared);

void BM_FcntlLockPair(benchmark::State& state) {
  char path[] = "/tmp/lk_sem_bench_XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  struct flock lk{};
  lk.l_whence = SEEK_SET;
  lk.l_len = 1;
  for (auto _ : state) {
    lk.l_type = F_WRLCK;
    fcntl(fd, F_SETLK, &lk);
    lk.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lk);
  }
  close(fd);
}
BENCHMARK(BM_FcntlLockPair);

// Four processes take and give back one lock for `seconds`; the shared
// counters give the aggregate pairs per second.
template <typename Lock, typename Unlock>
void Contend(benchmark::State& state, Lock lock, Unlock unlock) {
  const double seconds = 0.5;
  for (auto _ : state) {
    auto* shared = static_cast<std::atomic<uint64_t>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    shared[0] = 0;  // go
    shared[1] = 0;  // pairs
    pid_t kids[4];
    for (pid_t& k : kids) {
      k = fork();
      if (k == 0) {
        while (shared[0].load() == 0) {
        }
        uint64_t n = 0;
        while (shared[0].load() == 1) {
          lock();
          unlock();
          ++n;
        }
        shared[1] += n;
        _exit(0);
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    shared[0] = 1;
    usleep(static_cast<useconds_t>(seconds * 1e6));
    shared[0] = 2;
    auto t1 = std::chrono::steady_clock::now();
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.counters["pairs_per_s"] = static_cast<double>(shared[1].load()) / secs;
    munmap(shared, 4096);
  }
}

void BM_Contend4Itl(benchmark::State& state) {
  TheSetup();
  Contend(state, [] { SemRq(kItlKey, 1, SEM_INFINITE); }, [] { SemRel(kItlKey, 1); });
}
BENCHMARK(BM_Contend4Itl)->Iterations(1)->UseRealTime();

void BM_Contend4Mtx(benchmark::State& state) {
  TheSetup();
  Contend(state, [] { SemRq(kMtxKey, 1, SEM_INFINITE); }, [] { SemRel(kMtxKey, 1); });
}
BENCHMARK(BM_Contend4Mtx)->Iterations(1)->UseRealTime();

void BM_Contend4SysvUndo(benchmark::State& state) {
  int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  Contend(
      state,
      [id] {
        struct sembuf op[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        semop(id, op, 2);
      },
      [id] {
        struct sembuf op = {0, -1, SEM_UNDO};
        semop(id, &op, 1);
      });
  semctl(id, 0, IPC_RMID);
}
BENCHMARK(BM_Contend4SysvUndo)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("LK_SEM_BENCH_KEEP") == nullptr) lktest::RemoveOwnObjects(lktest::BenchSystemNumber());
  return 0;
}
