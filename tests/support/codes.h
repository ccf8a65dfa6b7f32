// Return codes in expectations, printed by name: EXPECT_CODE(EnqRcName, 2,
// EnqueMem(&req, &stat)) fails with "ENQ_ERROR (8)" against "ENQ_FAIL (2)" rather
// than two bare numbers. `namer` is the family's name function (one of the
// library's, char or 16-bit text, or a test's own).
#pragma once

#include <string>
#include <type_traits>

#include "support/text16.h"

namespace lktest {

template <class Namer, class Code>
std::string CodeText(Namer namer, Code rc) {
  auto name = namer(rc);
  std::string n;
  if constexpr (std::is_convertible_v<decltype(name), const char16_t*>) n = A(name);
  else n = name != nullptr ? name : "";
  return (n.empty() ? "?" : n) + " (" + std::to_string(rc) + ")";
}

}  // namespace lktest

#define EXPECT_CODE(namer, expected, call) \
  EXPECT_EQ(lktest::CodeText(namer, expected), lktest::CodeText(namer, call)) << #call
#define ASSERT_CODE(namer, expected, call) \
  ASSERT_EQ(lktest::CodeText(namer, expected), lktest::CodeText(namer, call)) << #call
