// Helpers shared by the unit tests.
#include "support/support.h"

#include <filesystem>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lktest {

// The number is reserved for the life of the process by an exclusive lock on
// a file of its own (a pid alone collides once in 80).
int UniqueSystemNumber(int (*state)(int sysnr)) {
  static int chosen = -1;
  if (chosen >= 0) return chosen;
  int first = static_cast<int>(getpid() % 80);
  // First a number with nothing on the host, then one with objects nobody uses.
  for (int accept = 0; accept <= (state != nullptr ? 1 : 0); accept++) {
    for (int i = 0; i < 80; i++) {
      int n = 10 + (first + i) % 80;
      if (state != nullptr && state(n) > accept) continue;
      std::string path =
          std::filesystem::temp_directory_path().string() + "/lk_sysnr_" + std::to_string(n) + ".lock";
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Another program may have made objects of the number meanwhile.
        if (state != nullptr && state(n) > accept) {
          close(fd);
          continue;
        }
        chosen = n;  // the descriptor stays open: the lock lasts as long as the process
        return chosen;
      }
      close(fd);
    }
  }
  if (state != nullptr) return -1;
  chosen = 10 + first;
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
