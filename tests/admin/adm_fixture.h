// A lock table in process memory with the enqueue trace in a file of the
// test's own folder, for the statistics, verification and readout tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "diag/trace.h"
#include "locktab/locktab.h"
#include "locktab/lktest.h"
#include "support/heap_table.h"
#include "support/owner.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/text16.h"
#include "support/trace_capture.h"

namespace admtest {

inline std::string Ascii(const ORV_UTF16* u, size_t n) { return lktest::A(std::u16string_view(u, n)); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Profile parameters of the running test (see lttest::SetParams).
inline std::map<std::u16string, std::optional<std::u16string>>& Params() { return lktest::TestProfile::Values(); }

class AdmTable : public ::testing::Test {
 protected:
  explicit AdmTable(int32_t size = 512000, int32_t topLen = 10) : table_(size, topLen) {}

  void SetUp() override {
    ASSERT_TRUE(table_.ok());
    dir_ = lktest::MakeTempDir("adm");
    lttest::SetParams({{"enque/statistics_file", dir_ + "/ENQSTAT"}});
    EnqStatisticsForget();
  }
  void TearDown() override {
    lttest::ClearParams();
    EnqStatisticsForget();
    lktest::RemoveTree(dir_);
  }

  static std::u16string U16(const std::string& s) { return lktest::U16(s); }

  // The trace written since the last call, its lines.
  std::vector<std::string> TraceLines() {
    std::string all = trc_.Text();
    std::string fresh = all.substr(trcSeen_);
    trcSeen_ = all.size();
    return Lines(fresh);
  }
  // Lines of the trace since the last call that contain the text.
  std::vector<std::string> TraceWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : TraceLines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }


 public:
  // One lock: argument name/arg, owner key (or none), update owner (or none).
  uint32_t Lock(const std::string& name, const std::string& arg, const std::string& owner,
                const std::string& usvb = "", ORV_UTF16 mode = u'E') {
    uint32_t e = lktest::SetLock(lktest::FieldText(name, ENQ_NAME_LN) + lktest::FieldText(arg, ENQ_ARG_LN),
                                 owner.empty() ? std::u16string() : lktest::FieldText(owner, ENQ_KEY_LN),
                                 usvb.empty() ? std::u16string() : lktest::FieldText(usvb, ENQ_KEY_LN), mode);
    EXPECT_NE(e, 0u);
    return e;
  }

  EnqAdmin* adm() { return table_.adm(); }

  lktest::HeapTable table_;
  lktest::TraceCapture trc_{1};  // after the table: its set-up is not traced
  std::string dir_;
  size_t trcSeen_ = 0;
};

}  // namespace admtest
