// The lock road beside its floors, all in one program and one run:
//   - the floor (a): a lock + unlock pair of a 180-byte key (and of a 360-byte
//     one, the size of the table's key) in a hash table in shared memory under
//     a robust process-shared mutex (bench/floor_hash.h);
//   - the C pair: EnCcEnque2 '1' then '2', one granule, on the shared table of
//     the LOCAL location; and an fcntl(F_SETLK) lock + unlock pair on a file;
//   - four processes on distinct granules against four processes doing fcntl
//     pairs on distinct byte ranges of one file: aggregate pairs per second;
//   - one process, 10^7 pairs: wall time against CPU time, with the
//     process's waits, preemptions and page faults in that time;
//   - in a JVM this program starts, with this program's natives bound to the
//     Java class (so Java and C work on the same process state): the JNI floor
//     (b) of jEnquLocktableOp (bench/jni_floor.h), the Java pair through
//     jEnquLocktableOp on LOCAL, and one jEnquLocktableOp on DUMMY.
// CPU time per pair or call is the "per_item" counter (and the CPU column for
// the C rows, one pair per iteration). Run with --benchmark_repetitions=3 for
// medians. The shared table belongs to a system number of the benchmarks'
// range (see bench/README.md; ORVSYSTEM overrides); the objects the run made
// are removed at the end.
//
// For instruction counts: bench_lockroad --callgrind-pairs N runs N C pairs
// (or --callgrind-floor N floor pairs) in lkRunPairs / lkRunFloorPairs and
// ends; run it under valgrind --tool=callgrind --toggle-collect=<function>.
// The Java road's natives are counted without a JVM, through the tests' fake
// JNI environment (tests/jni/fake_jni.h), whose string, array and field calls
// are a few instructions each: --callgrind-dummy N (jEnquLocktableOp on DUMMY,
// lkRunDummyOps), --callgrind-jpair N (the Java pair on LOCAL, lkRunJavaPairs)
// and --callgrind-jfloor N (the natives of floor (b), lkRunJniFloorOps), all
// with the arguments of bench/lockroad.java.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "floor_hash.h"
#include "jni/fake_jni.h"
#include "jni_floor.h"
#include "locktab/locktab.h"
#include "os/shm.h"
#include "road_setup.h"

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(
    JNIEnv*, jobject, jchar, jint, jint, jstring, jstring, jchar, jstring, jstring, jstring, jstring, jobjectArray);
extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring,
                                                                                          jstring, jstring, jstring);

namespace {

using roadsetup::RoadOwner;

bool roadReady() { return roadsetup::roadReady(); }

void perItem(benchmark::State& state, double items) {
  state.counters["per_item"] =
      benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- floors and pairs in this process --------------------------------------------------

void BM_FloorHash180(benchmark::State& state) {
  floorhash::FloorHashPair<180>(state);
  perItem(state, 1);
}
BENCHMARK(BM_FloorHash180);

void BM_FloorHash360(benchmark::State& state) {
  floorhash::FloorHashPair<360>(state);
  perItem(state, 1);
}
BENCHMARK(BM_FloorHash360);

void BM_CPairLocal(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  RoadOwner o("SOLO", "KEY-SOLO");
  for (auto _ : state) {
    if (o.pair() != 0) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
  perItem(state, 1);
}
BENCHMARK(BM_CPairLocal);

void BM_FcntlPair(benchmark::State& state) {
  roadsetup::FcntlPair(state);
  perItem(state, 1);
}
BENCHMARK(BM_FcntlPair);

// ---- four processes -----------------------------------------------------------------------

constexpr int kProcPairs = 200000;

// Runs body(p) in four processes at once; the wall time of all four. The
// processes' CPU time (user and system), waits (voluntary switches: sleeps on
// a semaphore or futex) and preemptions become counters per pair, so a
// change of the figure shows whether it came from work, from sleeping or
// from the machine's other load.
template <typename Body>
double fourProcesses(benchmark::State& state, Body body) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; p++) {
    pid_t pid = fork();
    if (pid == 0) _exit(body(p) ? 0 : 1);
    kids.push_back(pid);
  }
  bool ok = true;
  rusage sum{};
  for (pid_t k : kids) {
    int st = 0;
    rusage r{};
    wait4(k, &st, 0, &r);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    sum.ru_utime.tv_sec += r.ru_utime.tv_sec;
    sum.ru_utime.tv_usec += r.ru_utime.tv_usec;
    sum.ru_stime.tv_sec += r.ru_stime.tv_sec;
    sum.ru_stime.tv_usec += r.ru_stime.tv_usec;
    sum.ru_nvcsw += r.ru_nvcsw;
    sum.ru_nivcsw += r.ru_nivcsw;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) state.SkipWithError("a process failed");
  const double pairs = 4.0 * kProcPairs;
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  state.counters["user_us_per_pair"] = secs(sum.ru_utime) * 1e6 / pairs;
  state.counters["sys_us_per_pair"] = secs(sum.ru_stime) * 1e6 / pairs;
  state.counters["waits_per_1k"] = double(sum.ru_nvcsw) * 1000 / pairs;
  state.counters["preempted_per_1k"] = double(sum.ru_nivcsw) * 1000 / pairs;
  return wall;
}

void BM_FourProcessesLockRoad(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(fourProcesses(state, [](int p) {
      // Appended rather than "P" + to_string(p): GCC 12 at -O3 warns (-Wrestrict)
      // about the insert that form inlines, wrongly.
      const std::string n = std::to_string(p);
      RoadOwner o(std::string("P").append(n), std::string("KEY-P").append(n));
      for (int i = 0; i < kProcPairs; i++)
        if (o.pair() != 0) return false;
      return true;
    }));
  state.SetItemsProcessed(state.iterations() * 4 * kProcPairs);
}
BENCHMARK(BM_FourProcessesLockRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FourProcessesFcntl(benchmark::State& state) {
  char path[] = "/tmp/lkroadXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  for (auto _ : state)
    state.SetIterationTime(fourProcesses(state, [fd](int p) {
      for (int i = 0; i < kProcPairs; i++)
        if (!roadsetup::fcntlPair(fd, p)) return false;
      return true;
    }));
  close(fd);
  state.SetItemsProcessed(state.iterations() * 4 * kProcPairs);
}
BENCHMARK(BM_FourProcessesFcntl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- one process, 10^7 pairs: wall against CPU ------------------------------------------

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_TenMillionPairs(benchmark::State& state) {
  if (!roadReady()) {
    state.SkipWithError("no table");
    return;
  }
  RoadOwner o("LONG", "KEY-LONG");
  double wall = 0, cpu = 0;
  // Where the wall time beyond the CPU time went: waits of this process
  // (voluntary switches: sleeps, semaphore and file-system waits) or other
  // processes of a busy machine (involuntary switches), and page faults.
  rusage r0{}, r1{};
  getrusage(RUSAGE_THREAD, &r0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    for (int i = 0; i < 10000000; i++)
      if (o.pair() != 0) {
        state.SkipWithError("lock pair failed");
        break;
      }
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  getrusage(RUSAGE_THREAD, &r1);
  state.counters["wall_per_cpu"] = wall / cpu;
  state.counters["waits"] = double(r1.ru_nvcsw - r0.ru_nvcsw);
  state.counters["preempted"] = double(r1.ru_nivcsw - r0.ru_nivcsw);
  state.counters["faults"] = double(r1.ru_minflt - r0.ru_minflt + r1.ru_majflt - r0.ru_majflt);
  perItem(state, 1e7);
}
BENCHMARK(BM_TenMillionPairs)->Unit(benchmark::kSecond)->Iterations(1);

// ---- Java, in a JVM of this process ------------------------------------------------------

JNIEnv* env = nullptr;
jclass road = nullptr;

// Starts the JVM (after the benchmarks that fork), binds the floors and this
// program's natives of the table class.
bool javaReady(benchmark::State& state) {
  if (road == nullptr && roadReady()) {
    env = jnifloor::startJvm(LK_CLASS_PATH, LK_LIB_DIR);
    jclass r = env != nullptr ? jnifloor::bindFloors(env) : nullptr;
    jclass tab = r != nullptr ? env->FindClass("com/orv/kx/krn/enqu/EnquLocktable") : nullptr;
    JNINativeMethod m[2] = {
        {const_cast<char*>("jEnquLocktableOp"),
         const_cast<char*>("(CIILjava/lang/String;Ljava/lang/String;CLjava/lang/String;Ljava/lang/String;"
                           "Ljava/lang/String;Ljava/lang/String;[Lcom/orv/kx/krn/enqu/EnquLocktableGranule;)I"),
         reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp)},
        {const_cast<char*>("jEnquLocktableList"),
         const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
         reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList)}};
    if (tab != nullptr && env->RegisterNatives(tab, m, 2) == 0) road = r;
  }
  if (road == nullptr) state.SkipWithError("no JVM");
  return road != nullptr;
}

void BM_JniFloorOp(benchmark::State& state) {
  if (javaReady(state)) jnifloor::runJavaLoop(state, env, road, "floorLoop", 10000);
}
BENCHMARK(BM_JniFloorOp);

void BM_JavaPairLocal(benchmark::State& state) {
  if (javaReady(state)) jnifloor::runJavaLoop(state, env, road, "pairLoop", 10000);
}
BENCHMARK(BM_JavaPairLocal);

void BM_JavaOpDummy(benchmark::State& state) {
  if (!javaReady(state)) return;
  ProcessLocation = ENQ_COM_DUMMY;
  jnifloor::runJavaLoop(state, env, road, "opLoop", 10000);
  ProcessLocation = ENQ_COM_LOCAL;
}
BENCHMARK(BM_JavaOpDummy);

}  // namespace

// ---- instruction counts ----------------------------------------------------------------------

extern "C" __attribute__((noinline)) int lkRunPairs(long n) {
  RoadOwner o("CALLGRIND", "KEY-CALLGRIND");
  int bad = 0;
  for (long i = 0; i < n; i++) bad += o.pair() != 0;
  return bad;
}

extern "C" __attribute__((noinline)) int lkRunFloorPairs(long n) {
  auto* t = floorhash::openTable<180>();
  unsigned char key[180];
  memset(key, ' ', sizeof key);
  uint32_t s = 0;
  for (long i = 0; i < n; i++) s += floorhash::pair(t, key);
  floorhash::closeTable(t);
  return int(s != uint32_t(n));
}

// ---- the Java road without a JVM -----------------------------------------------------------

namespace fakejni {

using jnitest::FakeEnv;
using jnitest::FakeGranule;
using jnitest::FakeGranuleArray;
using jnitest::JString;

// The environment and the arguments of LockRoad's loops (bench/lockroad.java).
struct Road {
  FakeEnv fake;
  std::u16string user{u"OWNER-JAVA" + std::u16string(48, u' ')}, usvb{u"UPDATE-JAVA" + std::u16string(47, u' ')};
  std::u16string client{u"100"}, uname{u"MILLER"}, tcode{u"TX01"}, obj{u"EOBJ"};
  FakeGranule one{u"E", u"TABLE", u"KEY-JAVA"};  // mode, name, arg
  FakeGranuleArray arr{&one, 1};
  Road() = default;
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;
  jobjectArray granules() { return jnitest::JArray(arr); }
  int op(jchar opcode) {
    return Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(&fake.env, nullptr, opcode, 0, 1, JString(user),
                                                                   JString(usvb), u'2', JString(client),
                                                                   JString(uname), JString(tcode), JString(obj),
                                                                   granules());
  }
  int floorOp() {
    jnifloor::ids.name = jnitest::FieldId(jnitest::kFieldName);
    jnifloor::ids.mode = jnitest::FieldId(jnitest::kFieldMode);
    jnifloor::ids.arg = jnitest::FieldId(jnitest::kFieldArg);
    return jnifloor::opFloor(&fake.env, nullptr, u'1', 0, 1, JString(user), JString(usvb), u'2', JString(client),
                             JString(uname), JString(tcode), JString(obj), granules());
  }
};

}  // namespace fakejni

extern "C" __attribute__((noinline)) int lkRunDummyOps(fakejni::Road* r, long n) {
  int bad = 0;
  for (long i = 0; i < n; i++) bad += r->op(u'1') != 0;
  return bad;
}

extern "C" __attribute__((noinline)) int lkRunJavaPairs(fakejni::Road* r, long n) {
  int bad = 0;
  for (long i = 0; i < n; i++) bad += (r->op(u'1') | r->op(u'2')) != 0;
  return bad;
}

extern "C" __attribute__((noinline)) int lkRunJniFloorOps(fakejni::Road* r, long n) {
  int bad = 0;
  for (long i = 0; i < n; i++) bad += r->floorOp() != 0;
  return bad;
}

// The instruction-count modes; the number of operations that failed (0), or
// 2 when the table or the mode cannot be had. Each run's first operation (the
// installation and first touches) is outside the count.
int callgrindMode(const std::string& mode, long n) {
  int rc = 2;
  if (mode == "--callgrind-floor") {
    rc = lkRunFloorPairs(n);
  } else if (roadReady()) {
    fakejni::Road road;
    if (mode == "--callgrind-pairs") {
      RoadOwner o("CALLGRIND", "KEY-CALLGRIND");
      if (o.pair() == 0) rc = lkRunPairs(n);
    } else if (mode == "--callgrind-jfloor") {
      road.floorOp();
      rc = lkRunJniFloorOps(&road, n);
    } else if (mode == "--callgrind-jpair") {
      if ((road.op(u'1') | road.op(u'2')) == 0) rc = lkRunJavaPairs(&road, n);
    } else if (mode == "--callgrind-dummy") {
      ProcessLocation = ENQ_COM_DUMMY;
      if (road.op(u'1') == 0) rc = lkRunDummyOps(&road, n);
      ProcessLocation = ENQ_COM_LOCAL;
    }
  }
  roadsetup::roadCleanUp();
  return rc;
}

int main(int argc, char** argv) {
  if (argc == 3 && strncmp(argv[1], "--callgrind-", 12) == 0) return callgrindMode(argv[1], atol(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  roadsetup::roadCleanUp();
  return 0;
}
