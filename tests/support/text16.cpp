// 16-bit text in tests (see text16.h).
#include "support/text16.h"

namespace lktest {

namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point; 0 when
// none starts there.
size_t utf8At(std::string_view s, size_t i, char32_t* cp) {
  // The lambda reads a byte as unsigned, so the shifts and masks below see 0..255 rather than a
  // sign-extended char.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or 0xF8 and up starts nothing. For example 0xC3 >> 5 is
  // 6, so its length is 2.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // This keeps the lead's payload bits. For n = 2 the mask is 0x7f >> 2 = 0x1f, for n = 3 it is
  // 0x0f and for n = 4 it is 0x07.
  char32_t v = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms (C0 80 decodes to 0, below least[2]), values past U+10FFFF and encoded
  // surrogates are all refused here, so U16 passes their bytes through one by one.
  if (v < least[n] || v > 0x10ffff || (v >= 0xd800 && v < 0xe000)) return 0;
  *cp = v;
  return n;
}

}  // namespace

std::u16string U16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8At(s, i, &cp);
    if (n == 0) {
      // The bad byte becomes one unit of its own value, and the scan resumes at the very next
      // byte.
      out += static_cast<char16_t>(static_cast<unsigned char>(s[i++]));
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      // Example: U+1F512 minus 0x10000 is 0xF512. The high unit is 0xD800 + 0x3D = 0xD83D and the
      // low unit is 0xDC00 + 0x112 = 0xDD12.
      out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string A(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t cp = s[i];
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      // ++i consumes the low unit. For D83D DD12 the result is 0x10000 + (0x3D << 10) + 0x112 =
      // 0x1F512.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[++i] - 0xdc00);
    } else if (cp >= 0xd800 && cp < 0xe000) {
      cp = 0xfffd;
    }
    // Continuation bytes from the last backwards, then the lead byte.
    static constexpr unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
    size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    char bytes[4];
    // Each step shifts cp right by 6, so afterwards only the lead's payload is left. For U+00E9,
    // bytes[1] is 0x80 | 0x29 = 0xA9, cp becomes 3, and bytes[0] is 0xC0 | 3 = 0xC3.
    for (size_t k = n - 1; k > 0; k--, cp >>= 6) bytes[k] = static_cast<char>(0x80 | (cp & 0x3f));
    bytes[0] = static_cast<char>(lead[n] | cp);
    out.append(bytes, n);
  }
  return out;
}

}  // namespace lktest
