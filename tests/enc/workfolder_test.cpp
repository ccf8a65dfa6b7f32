// The working folder of a test (the tests' main gives each its own): the
// files a table writes by a bare name ("ENQBCK", "ENQSTAT") are never those
// another test wrote under another system number, which would be refused.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/support.h"

// Named: the test files of a component are compiled as one.
namespace workfoldertest {

std::string gEarlier;  // the folder of the test before, in this process

std::string Here() {
  char here[PATH_MAX];
  return getcwd(here, sizeof here) != nullptr ? std::string(here) : std::string();
}

TEST(TestWorkFolder, EachTestStartsInAnEmptyFolderOfItsOwn) {
  const std::string here = Here();
  ASSERT_FALSE(here.empty());
  std::error_code ec;
  EXPECT_NE(std::filesystem::canonical(here, ec), std::filesystem::path(lktest::SelfExe()).parent_path())
      << "the binary's folder, which every test shares";
  EXPECT_TRUE(std::filesystem::is_empty(here, ec)) << here;
  if (!gEarlier.empty()) {
    EXPECT_NE(here, gEarlier);
    EXPECT_FALSE(std::filesystem::exists(gEarlier)) << "removed at the end of its test";
  }
  std::ofstream("ENQBCK") << "left by this test";
  gEarlier = here;
}

TEST(TestWorkFolder, TheNextTestStartsInAnotherEmptyFolder) {
  const std::string here = Here();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(here, ec)) << here;
  EXPECT_FALSE(std::filesystem::exists("ENQBCK"));
  if (!gEarlier.empty()) {
    EXPECT_NE(here, gEarlier);
    EXPECT_FALSE(std::filesystem::exists(gEarlier)) << "removed at the end of its test";
  }
  gEarlier = here;
}

}  // namespace workfoldertest
