// Helpers shared by the unit tests: per-test system numbers and scratch folders,
// and re-running the test binary in a helper role for multi-process tests.
#pragma once
#include <functional>
#include <string>

namespace lktest {

// A system number of its own for this test process, from 10..89, reserved for
// the life of the process by a lock file so that parallel tests never share
// one. With `state` (ShmSemSystemState of the run-time layer: 0 nothing on the
// host, 1 objects nobody uses, 2 in use) a number that another program uses
// is passed over, and one without any objects preferred, so that the test
// never takes or removes a table it did not make. -1 when every number is
// taken.
int UniqueSystemNumber(int (*state)(int sysnr) = nullptr);
// The states of `state` (those of ShmSemSystemState).
constexpr int SystemFree = 0, SystemLeft = 1, SystemLive = 2;
// The choice behind UniqueSystemNumber: from 10 + first on (cyclic in 10..89)
// the first number with nothing on the host that `reserve` takes, else the
// first without a live object; -1 when none.
int PickSystemNumber(int first, int (*state)(int sysnr), const std::function<bool(int)>& reserve);

// Creates a fresh temporary folder and returns its path; removed by the caller
// with RemoveTree.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

// Path of the running test binary (for re-running it in a helper role).
std::string SelfExe();

}  // namespace lktest
