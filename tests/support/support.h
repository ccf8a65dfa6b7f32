// Helpers shared by the unit tests: per-test system numbers and scratch folders,
// and re-running the test binary in a helper role for multi-process tests.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace lktest {

// System numbers (two digits, as ORVSYSTEM in the environment must be): the
// C++ tests take 10..79, the benchmarks and their scripts 80..89, the Java
// tests 90..98 (tests/java/ChildJvm.java); 99 holds the host's global keys,
// and the demo takes one of 0..9.
constexpr int kTestSystemFirst = 10, kTestSystemCount = 70;
constexpr int kBenchSystemFirst = 80, kBenchSystemCount = 10;

// Built with AddressSanitizer: every store and call costs several times as
// much, so the long multi-process runs take a smaller sample there (the plain
// build runs them whole).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A system number of its own for this process, from `count` numbers on
// `firstOfRange` (the tests' by default), reserved for the life of the process
// by an exclusive lock (flock) on the number's file "<tmp>/lk_sysnr_<n>.lock",
// which the benchmark scripts take too, so that parallel runs never share
// one. With `state` (ShmSemSystemState of the run-time layer: 0 nothing on
// the host, 1 objects nobody uses, 2 in use) only a number with no object at
// all is taken: objects that nobody has attached may be those of a stopped
// program or of one between runs, which a test must neither use nor remove.
// -1 when no number is free.
int UniqueSystemNumber(int (*state)(int sysnr) = nullptr, int firstOfRange = kTestSystemFirst,
                       int count = kTestSystemCount);
// The states of `state` (those of ShmSemSystemState).
constexpr int SystemFree = 0, SystemLeft = 1, SystemLive = 2;
// The choice behind UniqueSystemNumber: from firstOfRange + first on (cyclic
// over the range) the first number with nothing on the host that `reserve`
// takes; -1 when none.
// Opens the reservation file of system number `n` in the temporary folder
// (another user's link or FIFO there is refused, never followed or waited
// for) and takes its exclusive lock without waiting: the descriptor, which
// holds the reservation while open, or -1.
int ReserveSystemNumberFile(int n);
int PickSystemNumber(int first, int (*state)(int sysnr), const std::function<bool(int)>& reserve,
                     int firstOfRange = kTestSystemFirst, int count = kTestSystemCount);

// The processes of this run: the process that reserved the system number and
// every process forked below it since (helpers and their children, also after
// an exec), listed in the number's lock file. The objects of the number that
// one of them made are the run's own; every other object is left alone.
bool IsRunProcess(int pid);
// While it lives, processes forked by this thread are not counted as the
// run's (for tests that play another program of the host); their environment
// must leave out LK_RUN_PIDS (HelperOptions::env "LK_RUN_PIDS").
class ForeignForks {
 public:
  ForeignForks();
  ~ForeignForks();
  ForeignForks(const ForeignForks&) = delete;
  ForeignForks& operator=(const ForeignForks&) = delete;
};

// Creates a fresh temporary folder and returns its path; removed by the caller
// with RemoveTree.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

// Path of the running test binary (for re-running it in a helper role).
std::string SelfExe();

// The files under `dir` that this process holds open, each as "name" or,
// when a started program would inherit it (no close-on-exec), "name
// (inherited)"; sorted.
std::vector<std::string> OpenFilesUnder(const std::string& dir);

// Whether this host lets a process compare two processes' memories (kcmp).
// A container may refuse it: there a read-only look at a removed segment
// explains no attach, and the segment's key stays refused (8) while the look
// lasts, so a row that counts a look as explained has nothing to show.
bool MemoriesComparable();

// Whether /proc numbers processes as this process's PID namespace does (its
// /proc/self is getpid()). In a PID namespace without a /proc of its own
// (unshare -p -f with the /proc of the namespace around) it does not: the
// removed-table guard then knows processes by the numbers of the namespace
// whose /proc it is, a look explains no attach, and the holders it names are
// not the numbers this namespace gives them.
bool ProcNumbersAreOwn();

// The number /proc gives the process `pid` of this PID namespace: `pid`
// itself where /proc is this namespace's, else the one whose status names
// it so in this namespace (its NSpid's last number; -1 when none does).
long ProcNumberOf(long pid);

}  // namespace lktest
