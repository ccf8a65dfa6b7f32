// The main of every unit-test binary: a helper role when the binary was
// started as one (--helper=<role>, see helper.h), the tests otherwise, each
// in a working folder of its own.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "support/helper.h"
#include "support/support.h"

namespace {

// Every test runs in a folder of its own, made empty for it at its start and
// removed at its end, the folder before restored: the files a table writes by
// a bare name ("ENQBCK", "ENQSTAT", the enqueue log, a trace) then never meet
// those of another test, which, of another system number, would be refused
// them.
class OwnWorkFolder : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return;
    std::string dir = lktest::MakeTempDir("work");
    if (dir.empty()) return;
    if (chdir(dir.c_str()) != 0) {
      lktest::RemoveTree(dir);
      return;
    }
    home_ = here;
    dir_ = dir;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (dir_.empty()) return;
    if (chdir(home_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << home_;
    lktest::RemoveTree(dir_);
    dir_.clear();
  }
  std::string home_, dir_;
};

}  // namespace

int main(int argc, char** argv) {
  lktest::RunHelperRole(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // The child of a death test stays in its parent's folder.
  if (GTEST_FLAG_GET(internal_run_death_test).empty())
    testing::UnitTest::GetInstance()->listeners().Append(new OwnWorkFolder);
  return RUN_ALL_TESTS();
}
