// Process priority, CPU affinity and CPU time, the platform and database
// questions, the file-mode word, temporary names and the command line.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/ntbind.h"
#include "os/ntport.h"
#include "os/osint.h"

namespace {

// Nice values that stand for the idle, normal and high priority classes.
const int kNiceIdle = 19;
// Any level other than Low or High, matched without regard to case, maps to this value.
const int kNiceNormal = 0;
const int kNiceHigh = -10;

void message(const char* fmt, int a, int b) {
  fprintf(stderr, fmt, a, b);
  fflush(stderr);
}

}  // namespace

// Returns 1 when the nice value is set and 0 otherwise; an empty level changes nothing and also
// returns 0.
int NTSetProcessPrio(int pid, const ORV_UTF16* level) {
  if (!level || !level[0]) return 0;
  int nice = kNiceNormal;
  if (osint::U16EqualNoCase(level, u"Low")) nice = kNiceIdle;
  else if (osint::U16EqualNoCase(level, u"High")) nice = kNiceHigh;
  bool own = pid == static_cast<int>(getpid());
  // Signal 0 only probes whether the process exists. Only ESRCH counts as missing; a permission
  // error goes on to setpriority.
  if (!own && kill(pid, 0) != 0 && errno == ESRCH) {
    message("[NTSetProcessPrio] Can't open process (PID:%d) (RC=%d)\n", pid,
            static_cast<int>(NTWin32ErrorOfErrno(ESRCH)));
    return 0;
  }
  // The value 0 selects the calling process.
  if (setpriority(PRIO_PROCESS, own ? 0 : pid, nice) != 0) {
    int rc = static_cast<int>(NTWin32ErrorOfErrno(errno));
    if (own) {
      fprintf(stderr, "[NTSetProcessPrio] Can't set priority (Current) (RC=%d)\n", rc);
      fflush(stderr);
    } else {
      message("[NTSetProcessPrio] Can't set priority (PID:%d) (RC=%d)\n", pid, rc);
    }
    return 0;
  }
  return 1;
}

int NTSetProcessCpu(int pid, const ORV_UTF16* list) {
  // An empty list leaves the affinity unchanged and counts as success.
  if (!list || !list[0]) return 1;
  uint64_t mask = 0;
  std::string text = osint::ToUtf8(list);
  std::stringstream pieces(text);
  std::string piece;
  // CPU numbers are 1-based: "1,3" sets bits 0 and 2, giving mask 0x5. Numbers outside 1..64 and
  // pieces that are not numbers are skipped.
  while (std::getline(pieces, piece, ',')) {
    long n = strtol(piece.c_str(), nullptr, 10);
    if (n >= 1 && n <= 64) mask |= UINT64_C(1) << (n - 1);
  }
  bool own = pid == static_cast<int>(getpid());
  if (!own && kill(pid, 0) != 0 && errno == ESRCH) {
    message("[NTSetProcessCpu] Can't open process (PID:%d) (RC=%d)\n", pid,
            static_cast<int>(NTWin32ErrorOfErrno(ESRCH)));
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if (mask & (UINT64_C(1) << i)) CPU_SET(i, &set);
  // The call goes through the table of bound functions, not directly to the C library.
  if (NTBoundFunctions.sched_setaffinity(own ? 0 : pid, sizeof set, &set) != 0) {
    message("[NTSetProcessCpu] Can't set affinity mask (PID:%d) (RC=%d)\n", pid,
            static_cast<int>(NTWin32ErrorOfErrno(errno)));
    return 0;
  }
  return 1;
}

// The result is in microseconds, or -1.0 when it cannot be read.
double NTProcessCpuTime(int pid) {
  if (pid == static_cast<int>(getpid())) {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1.0;
    // Nanoseconds are cut down to whole microseconds before they are added.
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec / 1000);
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return -1.0;
  // The command may hold blanks and parentheses: fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1.0;
  // Skipping ") " starts the stream at the state field, which is field 3, so the counting below
  // matches the stat field numbers.
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are the user and system times, in clock ticks.
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) {
      stime = strtoull(f.c_str(), nullptr, 10);
      break;
    }
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1.0;
  // For example, 250 ticks at 100 ticks per second gives 2.5e6 microseconds.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(ticks);
}

int NTIsWin2000OrLater(void) { return 1; }

int NTGetDbmsKind(void) {
  // The first answer is kept for the life of the process, so later changes to DBMS_TYPE are
  // ignored.
  static int cached = -1;
  if (cached != -1) return cached;
  const char* v = getenv("DBMS_TYPE");
  int kind = 0;
  if (v) {
    std::u16string w = osint::FromUtf8(v);
    // The match ignores case: "db6" gives 1, any name in the list below gives 2, and anything else
    // or an unset variable gives 0.
    if (osint::U16EqualNoCase(w.c_str(), u"db6")) kind = 1;
    for (const char16_t* k : {u"mss", u"ora", u"inf", u"db2", u"ada"})
      if (osint::U16EqualNoCase(w.c_str(), k)) kind = 2;
  }
  cached = kind;
  return kind;
}

int* NTSetFmode(void) {
  // Unlike the cache above, the environment is read again on every call. Callers all receive the
  // same static int.
  static int fmode = 0x4000;
  const char* v = getenv("tovu/NTfmode");
  fmode = (v && strcmp(v, "b") == 0) ? 0x8000 : 0x4000;
  return &fmode;
}

ORV_UTF16* NTTmpnam(ORV_UTF16* buf) {
  static ORV_UTF16 name[16];
  static std::atomic<unsigned> counter{0};
  ORV_UTF16* out = buf ? buf : name;
  // "s" + pid and a counter in base 32, as short as the system's names.
  char text[32];
  // The counter starts at 1 and the process number is masked to 20 bits, both in hexadecimal:
  // process 0x12345 gets "s12345.1" on its first call.
  snprintf(text, sizeof text, "s%x.%x", static_cast<unsigned>(getpid()) & 0xFFFFFu,
           counter.fetch_add(1) + 1);
  // At most 15 units are copied into out. Without buf, every call reuses the same static name.
  osint::CopyToU16(out, 15, text);
  return out;
}

namespace {
ORV_UTF16** gArgv = nullptr;
int gArgc = 0;
}  // namespace

ORV_UTF16** NTGetArgvW(int* argc) {
  // Later calls return the same array, built on the first call.
  if (gArgv) {
    if (argc) *argc = gArgc;
    return gArgv;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  // Splitting on NUL bytes: because the last argument ends in NUL, pos reaches the end and no
  // empty argument is added.
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  // The extra zeroed slot ends the array with a null pointer.
  ORV_UTF16** v = static_cast<ORV_UTF16**>(calloc(args.size() + 1, sizeof(ORV_UTF16*)));
  if (!v) {
    if (argc) *argc = 0;
    return nullptr;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::u16string w = osint::FromUtf8(args[i].c_str());
    v[i] = static_cast<ORV_UTF16*>(malloc((w.size() + 1) * sizeof(ORV_UTF16)));
    if (!v[i]) {
      // When one copy cannot be allocated, everything allocated so far is freed and nothing is
      // cached.
      for (size_t j = 0; j < i; ++j) free(v[j]);
      free(v);
      if (argc) *argc = 0;
      return nullptr;
    }
    std::copy(w.begin(), w.end(), v[i]);
    v[i][w.size()] = 0;
  }
  gArgv = v;
  gArgc = static_cast<int>(args.size());
  if (argc) *argc = gArgc;
  return gArgv;
}

void NTFreeArgvW(void) {
  if (!gArgv) return;
  for (int i = 0; i < gArgc; ++i) free(gArgv[i]);
  free(gArgv);
  // Clearing the cache makes the next NTGetArgvW read the command line again.
  gArgv = nullptr;
  gArgc = 0;
}
