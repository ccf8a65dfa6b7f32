// Helpers shared by the unit tests.
#include "support/support.h"

#include <filesystem>
#include <functional>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lktest {

int PickSystemNumber(int first, int (*state)(int sysnr), const std::function<bool(int)>& reserve) {
  // First a number with nothing on the host, then one with objects nobody uses.
  for (int accept = 0; accept <= (state != nullptr ? 1 : 0); accept++) {
    for (int i = 0; i < 80; i++) {
      int n = 10 + (first + i) % 80;
      if (state != nullptr && state(n) > accept) continue;
      if (!reserve(n)) continue;
      return n;
    }
  }
  return -1;
}

// The number is reserved for the life of the process by an exclusive lock on
// a file of its own (a pid alone collides once in 80).
int UniqueSystemNumber(int (*state)(int sysnr)) {
  static int chosen = -1;
  if (chosen >= 0) return chosen;
  int first = static_cast<int>(getpid() % 80);
  auto reserve = [state](int n) {
    std::string path =
        std::filesystem::temp_directory_path().string() + "/lk_sysnr_" + std::to_string(n) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Another program may have made objects of the number meanwhile.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && (state == nullptr || state(n) <= SystemLeft)) return true;
    close(fd);  // the descriptor of a reserved number stays open with its lock
    return false;
  };
  chosen = PickSystemNumber(first, state, reserve);
  if (chosen < 0 && state == nullptr) chosen = 10 + first;
  return chosen;
}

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

}  // namespace lktest
