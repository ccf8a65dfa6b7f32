// Fixture of the enqueue-client tests: profile values set per test through the
// profile's lookup seam (names not set fall back to the real table), a trace
// file in a scratch folder that the test reads back.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "diag/diag.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/text16.h"

namespace enqtest {

using lktest::U16;
inline std::string U8(const std::u16string& s) { return lktest::A(s); }

// Profile values of the running test: name -> value, or nullopt for a name
// that reads as unknown (names not set: the real table).
inline std::map<std::u16string, std::optional<std::u16string>>& Profile() { return lktest::TestProfile::Values(); }

class EnqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvparam_quiet();
    lktest::TestProfile::Clear();
    lktest::TestProfile::Use();
    DpTrcResetForTest();
    dir_ = lktest::MakeTempDir("enq");
    ASSERT_FALSE(dir_.empty());
    trace_ = dir_ + "/dev_test";
    std::u16string n = U16(trace_);
    file_ = DpTrcOpenFile(n.c_str(), 1, 3);
    TrcFileEnq = TrcFileDefault = TrcFileIpc = file_;
  }
  void TearDown() override {
    lktest::TestProfile::Clear();
    if (file_ && file_ != stderr) fclose(file_);
    DpTrcResetForTest();
    lktest::RemoveTree(dir_);
  }

  // Everything written to the trace so far.
  std::string Trace() const {
    fflush(file_);
    std::ifstream in(trace_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool TraceHas(const std::string& s) const { return Trace().find(s) != std::string::npos; }

  std::string dir_, trace_;
  FILE* file_ = nullptr;
};

}  // namespace enqtest
