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
#include "support/support.h"
#include "support/text16.h"

namespace enqtest {

using lktest::U16;
inline std::string U8(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return r;
}

// Profile values of the running test: name -> value (absent: the real table).
inline std::map<std::u16string, std::u16string>& Profile() {
  static std::map<std::u16string, std::u16string> m;
  return m;
}
// Names that read as unknown (null) during the test.
inline std::map<std::u16string, bool>& Unknown() {
  static std::map<std::u16string, bool> m;
  return m;
}

inline ProfileEntry* ProfileLookup(const ORV_UTF16** key, ProfileEntry*) {
  static std::map<std::u16string, ProfileEntry> entries;
  std::u16string name(*key);
  if (Unknown().count(name)) return nullptr;
  auto it = Profile().find(name);
  if (it == Profile().end()) {
    orvparam_set_lookup(nullptr);
    ProfileEntry* real = orvparam_entry(*key);
    orvparam_set_lookup(ProfileLookup);
    return real;
  }
  ProfileEntry& e = entries[name];
  e = ProfileEntry{};
  e.name = it->first.c_str();
  e.value = it->second.c_str();
  return &e;
}

class EnqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvparam_quiet();
    (void)orvparam_value(u"rdisp/TRACE");  // completes the table before the seam goes in
    Profile().clear();
    Unknown().clear();
    orvparam_set_lookup(ProfileLookup);
    DpTrcResetForTest();
    dir_ = lktest::MakeTempDir("enq");
    ASSERT_FALSE(dir_.empty());
    trace_ = dir_ + "/dev_test";
    std::u16string n = U16(trace_);
    file_ = DpTrcOpenFile(n.c_str(), 1, 3);
    TrcFileEnq = TrcFileDefault = TrcFileIpc = file_;
  }
  void TearDown() override {
    orvparam_set_lookup(nullptr);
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
