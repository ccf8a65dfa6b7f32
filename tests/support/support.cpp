// Helpers shared by the unit tests.
#include "support/support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string.h>
#include <functional>
#include <stdlib.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lktest {

namespace {

// The lock file of the run's system number, which lists the run's processes
// (one pid a line); inherited through LK_RUN_PIDS by helpers after an exec.
char g_runFile[512];
thread_local bool g_foreignForks = false;

void writePid(int fd, int pid) {
  char buf[16];
  int n = sizeof buf;
  buf[--n] = '\n';
  do {
    buf[--n] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n > 0);
  ssize_t w = write(fd, buf + n, sizeof buf - n);
  (void)w;
}

// Notes this process as one of the run's processes (also in the child of
// every fork: only async-signal-safe calls).
void noteProcess() {
  if (g_foreignForks || g_runFile[0] == 0) return;
  int fd = open(g_runFile, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  writePid(fd, getpid());
  close(fd);
}

// A program started with LK_RUN_PIDS (a helper after its exec, a benchmark
// that a script started) is one of the run's processes: it notes itself.
const bool g_forksNoted = [] {
  if (const char* p = getenv("LK_RUN_PIDS"); p != nullptr && strlen(p) < sizeof g_runFile) {
    strcpy(g_runFile, p);
    noteProcess();
  }
  pthread_atfork(nullptr, nullptr, noteProcess);
  return true;
}();

}  // namespace

int PickSystemNumber(int first, int (*state)(int sysnr), const std::function<bool(int)>& reserve, int firstOfRange,
                     int count) {
  for (int i = 0; i < count; i++) {
    int n = firstOfRange + (first + i) % count;
    if (state != nullptr && state(n) != SystemFree) continue;
    if (reserve(n)) return n;
  }
  return -1;
}

static std::string reservationPath(int n) {
  return std::filesystem::temp_directory_path().string() + "/lk_sysnr_" + std::to_string(n) + ".lock";
}

int ReserveSystemNumberFile(int n) {
  int fd = open(reservationPath(n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The number is reserved for the life of the process by an exclusive lock on
// a file of its own (the pid alone would let two processes collide).
int UniqueSystemNumber(int (*state)(int sysnr), int firstOfRange, int count) {
  static int chosen = -1;
  if (chosen >= 0) return chosen;
  int first = static_cast<int>(getpid() % count);
  std::string file;
  auto reserve = [state, &file](int n) {
    int fd = ReserveSystemNumberFile(n);
    if (fd < 0) return false;
    // Another program may have made objects of the number meanwhile.
    if ((state == nullptr || state(n) == SystemFree) && ftruncate(fd, 0) == 0) {
      writePid(fd, getpid());
      file = reservationPath(n);
      return true;  // the descriptor stays open with its lock
    }
    close(fd);
    return false;
  };
  chosen = PickSystemNumber(first, state, reserve, firstOfRange, count);
  if (chosen >= 0 && file.size() < sizeof g_runFile) {
    strcpy(g_runFile, file.c_str());
    setenv("LK_RUN_PIDS", g_runFile, 1);
  }
  return chosen;
}

bool IsRunProcess(int pid) {
  if (pid == getpid()) return true;
  if (g_runFile[0] == 0) return false;
  std::ifstream in(g_runFile);
  for (int p = 0; in >> p;)
    if (p == pid) return true;
  return false;
}

ForeignForks::ForeignForks() { g_foreignForks = true; }
ForeignForks::~ForeignForks() { g_foreignForks = false; }

std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/lk_" + tag + "_XXXXXX";
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string SelfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::vector<std::string> OpenFilesUnder(const std::string& dir) {
  std::error_code ec;
  const std::string base = std::filesystem::canonical(dir, ec).string() + "/";
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(base, 0) != 0) continue;
    int flags = fcntl(atoi(e.path().filename().c_str()), F_GETFD);
    found.push_back(target.substr(base.size()) + ((flags & FD_CLOEXEC) != 0 ? "" : " (inherited)"));
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool MemoriesComparable() { return syscall(SYS_kcmp, getpid(), getpid(), KCMP_VM, 0UL, 0UL) == 0; }

bool ProcNumbersAreOwn() {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self", ec).string();
  return !ec && self == std::to_string(getpid());
}

long ProcNumberOf(long pid) {
  if (ProcNumbersAreOwn()) return pid;
  // The processes of this namespace are those whose pid namespace is this
  // process's; their NSpid line ends in the number it gives them.
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/self/ns/pid", ec);
  if (ec) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code nsEc;
    if (std::filesystem::read_symlink(e.path() / "ns/pid", nsEc) != ours || nsEc) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      const size_t last = line.find_last_of(" \t");
      if (last != std::string::npos && atol(line.c_str() + last + 1) == pid) return atol(name.c_str());
      break;
    }
  }
  return -1;
}

}  // namespace lktest
