// Pieces that must stand in a text in the order given (a printout, a report,
// a trace): the one check of the tests that read such a text piece by piece.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace lktest {

// Success when each piece stands in `text` after the end of the one before;
// otherwise the first piece missing or out of order, and the text.
template <class Pieces>
::testing::AssertionResult InOrder(const std::string& text, const Pieces& pieces) {
  size_t at = 0;
  for (const auto& piece : pieces) {
    const std::string p(piece);
    size_t found = text.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << p << "\n" << text;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult InOrder(const std::string& text, std::initializer_list<std::string> pieces) {
  return InOrder<std::initializer_list<std::string>>(text, pieces);
}

}  // namespace lktest
