// Fixture of the SCSA, system-log and switch-block tests: a system number of
// the test's own (the SCSA segment is removed at the end), a scratch folder
// with the log file, profile values set for the test, and the records of the
// log file read back.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diag/param.h"
#include "diag/rslg.h"
#include "diag/rstr.h"
#include "diag/scsa.h"
#include "support/ipc_system.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/text16.h"

namespace rslgtest {

using lktest::A;
using lktest::U16;

// A profile value of the running process (helpers set them from the environment).
inline void Set(const std::string& name, const std::string& value) { lktest::TestProfile::Set(name, value); }

// Forgets every process-global state of the writers.
inline void ResetAll() {
  RslgResetForTest();
  TsstResetForTest();
  RstrResetForTest();
}

struct Rec {
  char type;
  std::string id, var;
  std::u16string stamp;
};

inline std::vector<Rec> ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  std::vector<Rec> out;
  for (size_t at = 0; at + RSLG_RECORD_LEN <= bytes.size(); at += RSLG_RECORD_LEN) {
    SysLogRecord r;
    memcpy(&r, bytes.data() + at, RSLG_RECORD_LEN);
    Rec x;
    x.type = char(r.type);
    x.id = A(std::u16string(r.id, 3));
    std::u16string v(r.var, 64);
    while (!v.empty() && v.back() == u' ') v.pop_back();
    x.var = A(v);
    x.stamp.assign(r.stamp, 16);
    out.push_back(x);
  }
  return out;
}

class RslgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    sys_ = std::make_unique<lktest::IpcSystem>();
    dir_ = lktest::MakeTempDir("rslg");
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/slog";
    Set("rslg/local/file", log_);
    Set("rslg/max_diskspace/local", "1080");
    Set("scsa/shm/size", "4096");
  }
  void TearDown() override {
    ResetAll();
    if (ScsaArea != nullptr) ScsaDelete();
    lktest::TestProfile::Clear();
    sys_.reset();
    lktest::RemoveTree(dir_);
  }
  std::unique_ptr<lktest::IpcSystem> sys_;
  std::string dir_, log_;
};

}  // namespace rslgtest
