// Helpers shared by the unit tests.
#include "support/support.h"

#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

namespace lktest {

int UniqueSystemNumber() { return 10 + static_cast<int>(getpid() % 80); }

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
