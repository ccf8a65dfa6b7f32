// 16-bit text in tests: U16 makes the 16-bit form of UTF-8 text (literals
// and std::string), A the UTF-8 form of 16-bit text, so that expectations
// compare and print readable strings; FieldText and PutField make the
// blank-filled fields of fixed width that records carry. Written apart from the text library,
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

// `s` cut or blank-filled to `n` units.
inline std::u16string FieldText(std::u16string_view s, size_t n) {
  std::u16string f(s.substr(0, n));
  f.resize(n, u' ');
  return f;
}
// The same for UTF-8 text.
inline std::u16string FieldText(std::string_view s, size_t n) { return FieldText(U16(s), n); }

// A record field of `n` units and its terminating NUL: `s` cut or blank-filled.
inline void PutField(char16_t* field, std::u16string_view s, size_t n) {
  FieldText(s, n).copy(field, n);
  field[n] = 0;
}

}  // namespace lktest
