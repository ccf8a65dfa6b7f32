// Helpers of the 16-bit text tests: widening literals, reading 16-bit text
// back, and a writer that captures the Unicode-interface messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace u16test {

// 8-bit (ASCII) text as 16-bit text, unit by unit.
inline std::u16string Widen(const std::string& s)
{
  std::u16string r;
  for (unsigned char c : s) r += (char16_t)c;
  return r;
}

// 16-bit text as 8-bit text for messages: low bytes, others as \uXXXX.
inline std::string Show(const std::u16string& s)
{
  std::string r;
  char tmp[8];
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      r += (char)c;
    } else {
      snprintf(tmp, sizeof tmp, "\\u%04x", (unsigned)c);
      r += tmp;
    }
  }
  return r;
}

// Every line handed to the Unicode-interface writer while installed.
inline std::vector<std::string>& Captured()
{
  static std::vector<std::string> lines;
  return lines;
}

inline int CaptureWriter(const char* text, size_t length)
{
  Captured().emplace_back(text, length);
  return 1;
}

inline std::string CapturedText()
{
  std::string all;
  for (const auto& l : Captured()) all += l + "\n";
  return all;
}

// Installs the capturing writer at the given level and restores the default
// writer and level 4 afterwards.
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override { Install(U16_TRACE_MEDIUM); }
  void TearDown() override
  {
    U16TraceLevel = U16_TRACE_MEDIUM;
    U16ErrWriter = U16DefaultErrWriter;
  }
  void Install(int level)
  {
    U16TraceLevel = level;
    U16ErrWriter = CaptureWriter;
    Captured().clear();
  }
};

}  // namespace u16test
