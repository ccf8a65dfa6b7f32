// Helpers shared by the unit tests: per-test system numbers and scratch folders,
// and re-running the test binary in a helper role for multi-process tests.
#pragma once
#include <string>

namespace lktest {

// A system number of its own for this test process (00..99 is too small for
// parallel ctest, so it is derived from the pid), used for keys and names.
int UniqueSystemNumber();

// Creates a fresh temporary folder and returns its path; removed by the caller
// with RemoveTree.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

// Path of the running test binary (for re-running it in a helper role).
std::string SelfExe();

}  // namespace lktest
