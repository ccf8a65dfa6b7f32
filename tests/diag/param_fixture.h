// Fixture of the profile tests: a fresh profile module per test, fixed host
// figures through the module's seams, a scratch folder, and stderr captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/param_int.h"
#include "support/support.h"
#include "support/text16.h"

namespace paramtest {

inline std::string U8(const std::u16string& s) { return lktest::A(s); }

using lktest::U16;

// The value of a parameter as UTF-8, "<null>" when there is none.
inline std::string V(const std::string& name) {
  const ORV_UTF16* v = orvparam_value(U16(name).c_str());
  return v ? U8(v) : std::string("<null>");
}

inline int fake_host_name(ORV_UTF16* buf, size_t units) {
  strncpy_sU16(buf, units, u"h1.example.com", units - 1);
  return 0;
}
inline int g_transport_calls = 0;
inline int fake_transport_fail(ORV_UTF16*, const ORV_UTF16*) {
  g_transport_calls++;
  return 0;
}
inline int fake_transport_ok(ORV_UTF16* dst, const ORV_UTF16*) {
  g_transport_calls++;
  strcpy_sU16(dst, 256, u"tphost");
  return 1;
}
inline long fake_mem() { return 4096; }
inline int fake_cpus() { return 4; }

class ParamTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVSYSTEM", "NODNSZEVURUROZOZE", "ORVPARAM700", "ORVPARAMMSID", "LK_PARAM_ENV"})
      unsetenv(v);
    orvparam::reset_for_test();
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    g_transport_calls = 0;
    dir_ = lktest::MakeTempDir("param");
    ASSERT_FALSE(dir_.empty());
    testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) testing::internal::GetCapturedStderr();
    orvparam::reset_for_test();
    for (const char* v : {"ORVSYSTEM", "NODNSZEVURUROZOZE", "ORVPARAM700", "ORVPARAMMSID", "LK_PARAM_ENV"})
      unsetenv(v);
    lktest::RemoveTree(dir_);
  }
  // Everything written to standard error so far; capturing goes on.
  std::string Err() {
    std::string s = testing::internal::GetCapturedStderr();
    err_ += s;
    testing::internal::CaptureStderr();
    return err_;
  }
  // Calls orvargv with argument 0 "prog" and the given arguments.
  void Argv(const std::vector<std::string>& args) {
    std::vector<std::u16string> texts{u"prog"};
    for (const auto& a : args) texts.push_back(U16(a));
    std::vector<ORV_UTF16*> ptrs;
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    orvargv(static_cast<int>(texts.size()), ptrs.data());
  }
  std::string Write(const std::string& rel, const std::string& content) {
    std::string path = dir_ + "/" + rel;
    std::string folder = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + folder + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The command-line setting that puts DEFAULT.PFL under the scratch folder:
  // DIR_PROFILE is //$(ORVGLOBALHOST)/orvmnt/$(ORVSYSTEMNAME)/SYS/profile.
  std::string GlobalHostArg() const { return "ORVGLOBALHOST=" + dir_.substr(1); }
  std::string DefaultPfl(const std::string& content) {
    return Write("orvmnt/ABC/SYS/profile/DEFAULT.PFL", content);
  }

  std::string dir_;
  std::string err_;
  bool capturing_ = false;
};

}  // namespace paramtest
