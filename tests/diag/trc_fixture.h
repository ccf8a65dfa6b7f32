// Fixture of the trace tests: a fresh trace state, a scratch folder, a trace
// file opened in it, a fixed clock and reading back what was written.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/diag.h"
#include "diag/trc_int.h"
#include "os/osseam.h"
#include "support/support.h"
#include "support/text16.h"

namespace trctest {

// The clock every trace test runs on.
inline int64_t g_sec = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
inline int32_t g_usec = 0;
// The wall clock of the system-call table; the other clocks stay real.
inline int FakeClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_REALTIME) return OsSysReal()->clockGettime(clock, ts);
  ts->tv_sec = static_cast<time_t>(g_sec);
  ts->tv_nsec = static_cast<long>(g_usec) * 1000L;
  return 0;
}

using lktest::U16;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kDashes(51, '-');

// The header block of a trace file.
inline std::string Header(const std::string& name, int level) {
  return "\n" + kDashes + "\ntrc file: \"" + name + "\", trc level: " + std::to_string(level) +
         ", release: \"700\"\n" + kDashes + "\n";
}

class TrcTest : public ::testing::Test {
 protected:
  OsSysOverride sys_{"trace clock"};
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    DpTrcResetForTest();
    errResetForTest();
    g_sec = 1700000000;
    g_usec = 0;
    sys_->clockGettime = FakeClock;
    dir_ = lktest::MakeTempDir("trc");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    for (FILE* f : opened_)
      if (f && f != stderr) fclose(f);
    DpTrcResetForTest();
    errResetForTest();
    lktest::RemoveTree(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Opens a trace file in the scratch folder and makes it every handle.
  FILE* Open(const std::string& name, int mode, int level) {
    std::u16string n = U16(Path(name));
    FILE* f = DpTrcOpenFile(n.c_str(), mode, level);
    opened_.push_back(f);
    TrcFileEnq = TrcFileDefault = TrcFileIpc = f;
    return f;
  }

  // What was written to the file after its header.
  std::string Body(const std::string& name, int level) const {
    std::string all = ReadFile(Path(name));
    std::string head = Header(Path(name), level);
    EXPECT_EQ(all.compare(0, head.size(), head), 0) << all;
    return all.size() >= head.size() ? all.substr(head.size()) : all;
  }

  std::string dir_;
  std::vector<FILE*> opened_;
};

}  // namespace trctest
