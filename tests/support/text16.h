// 16-bit text in tests: U16 makes the 16-bit form of UTF-8 text (literals
// and std::string), A the UTF-8 form of 16-bit text, so that expectations
// compare and print readable strings. Written apart from the text library,
// so that its own tests do not check it against itself.
#pragma once

#include <string>
#include <string_view>

namespace lktest {

// The UTF-16 form of UTF-8 text; a byte that starts no valid sequence stands
// for itself (so Latin-1 bytes widen as they are).
std::u16string U16(std::string_view s);
// The UTF-8 form of 16-bit text (up to its first zero when given a pointer);
// a lone surrogate becomes U+FFFD.
std::string A(std::u16string_view s);
inline std::string A(const char16_t* s) { return s != nullptr ? A(std::u16string_view(s)) : std::string(); }

}  // namespace lktest
