// Helpers of the lock table tests: profile parameters for the table, a table
// laid out in process memory, request records, and a fixture of tests with
// helper processes (support/helper.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "locktab/locktab.h"
#include "support/heap_table.h"
#include "support/helper.h"
#include "support/owner.h"
#include "support/text16.h"

namespace lttest {

// The table's profile parameters while the test runs: these values; the
// built-in table size, file names, replication switch and rdisp/TRACE read
// as unknown; other parameters as the real profile has them.
void SetParams(const std::map<std::string, std::string>& params);
void ClearParams();

using lktest::U16;

// A table in process memory and locks set in it (shared with the enqueue tests).
using lktest::HeapTable;
using lktest::SetLock;

// Fails the current test with the verifier's message when the table is not consistent.
void ExpectConsistent(const char* where);

// Fills a request record: opcode, owner type, owner keys and granules
// (mode, name, argument).
struct Gran {
  ORV_UTF16 mode;
  std::string name, arg;
};
void FillRequest(EnqGlobalRequest* req, ORV_UTF16 op, ORV_UTF16 ustp, const std::string& user,
                 const std::string& usvb, const std::vector<Gran>& grans);

// A request of owner `user` (owner type '1') straight on the table of this
// process: '1' lock, '2' release, '3' release all, any other the owner's
// clean-up.
int MemRequest(ORV_UTF16 op, const std::string& user, const std::vector<Gran>& grans);

// The start of a helper process that works on a small table (600 entries):
// its traces into /dev/null at level 1, the enqueue-id check in process memory.
void SmallQuietTable();

// The start of a helper process on the LOCAL road: a small table's
// parameters with `extra`, its traces into `trace` ("" for none) at `level`,
// the enqueue-id check in process memory, the enqueue parameters read.
void RoadSetUp(std::map<std::string, std::string> extra = {}, const std::string& trace = "", int level = 0);

// A fixture of tests with helper processes on a shared table: a system number
// of the test's own (its objects removed before and after the test), a scratch
// folder, and the helpers started, killed at the end.
class ProcTest : public ::testing::Test {
 protected:
  explicit ProcTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override;
  void TearDown() override;
  // Starts a helper in a role with the test's ORVSYSTEM and the extra environment.
  lktest::HelperProc& StartWith(const std::string& role, std::vector<std::string> env);
  // Reads a helper's lines until one equal to `want` (false at the end of its
  // output); `seen` receives every line read.
  static bool readUntil(lktest::HelperProc& c, const std::string& want, std::vector<std::string>* seen = nullptr) {
    for (std::string l = c.ReadLine(); !l.empty(); l = c.ReadLine()) {
      if (seen != nullptr) seen->push_back(l);
      if (l == want) return true;
    }
    return false;
  }
  // Makes (or empties) a file of the scratch folder.
  void touch(const std::string& name) const { fclose(fopen((dir_ + "/" + name).c_str(), "w")); }

  int sysnr_ = 0;
  std::string dir_;
  std::deque<lktest::HelperProc> children_;

 private:
  std::string tag_;
};

// Reads a whole file.
std::string ReadFile(const std::string& path);

}  // namespace lttest
