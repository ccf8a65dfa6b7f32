// Memory and string functions of 16-bit text and the bounded copies of 16-bit
// and 8-bit text.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/text.h"
#include "text/u16_testutil.h"

using u16test::Show;

namespace {

// A 16-bit text in a buffer of its own exact size at every offset from an
// 8-byte boundary, so that the word-wise scans meet every alignment.
struct Placed {
  std::vector<uint64_t> store;
  ORV_UTF16* text;
  Placed(const std::u16string& s, size_t offsetUnits)
      : store((s.size() + 1 + offsetUnits + 3) / 4 + 1, 0x4141414141414141ULL)
  {
    text = reinterpret_cast<ORV_UTF16*>(store.data()) + offsetUnits;
    memcpy(text, s.c_str(), (s.size() + 1) * sizeof(ORV_UTF16));
  }
};

}  // namespace

TEST(U16Mem, ComparisonsUseUnsignedUnits)
{
  const ORV_UTF16 hi[] = {0xFFFF}, lo[] = {0x0001};
  EXPECT_EQ(memcmpU16(hi, lo, 1), 65534);
  EXPECT_EQ(memcmpU16(lo, hi, 1), -65534);
  EXPECT_EQ(memcmpU16(hi, lo, 0), 0);
  EXPECT_EQ(strcmpU16(u"a", u"b"), -1);
  EXPECT_EQ(strcmpU16(u"b", u"a"), 1);
  EXPECT_EQ(strcmpU16(u"ab", u"ab"), 0);
  EXPECT_EQ(strcmpU16(u"ab", u"abc"), -1);
  EXPECT_EQ(strcmpU16(u"\uE000", u"\xD800"), 1);  // surrogates sort below E000
  EXPECT_EQ(strncmpU16(u"a", u"b", 5), -1);
  EXPECT_EQ(strncmpU16(u"b", u"a", 5), 1);
  EXPECT_EQ(strncmpU16(u"A", u"a", 1), -32);
  EXPECT_EQ(strncmpU16(u"abc", u"abd", 2), 0);
  EXPECT_EQ(strncmpU16(u"ab", u"abc", 5), -'c');
  EXPECT_EQ(strncmpU16(u"x", u"y", 0), 0);
}

TEST(U16Mem, LengthsAndCopiesAgreeInEveryAlignment)
{
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 64u}) {
    std::u16string s;
    for (size_t i = 0; i < len; i++) s += (char16_t)(i % 3 == 0 ? 0xFF01 + i : 'a' + i % 26);
    for (size_t off = 0; off < 4; off++) {
      SCOPED_TRACE("length " + std::to_string(len) + " offset " + std::to_string(off));
      Placed p(s, off);
      EXPECT_EQ(strlenU16(p.text), len);
      EXPECT_EQ(strnlenU16(p.text, len + 5), len);
      EXPECT_EQ(strnlenU16(p.text, len / 2), len / 2);
      EXPECT_EQ(strnlenU16(p.text, 0), 0u);
      std::vector<ORV_UTF16> d(len + 1, 0xEEEE);
      EXPECT_EQ(strcpyU16(d.data(), p.text), d.data());
      EXPECT_EQ(std::u16string(d.data()), s);
      ORV_UTF16* dup = strdupU16(p.text);
      ASSERT_NE(dup, nullptr);
      EXPECT_EQ(std::u16string(dup), s);
      free(dup);
    }
  }
  ORV_UTF16 d[16] = {u'a', u'b', 0};
  strcatU16(d, u"cd");
  EXPECT_EQ(std::u16string(d), u"abcd");
  strncatU16(d, u"efgh", 2);
  EXPECT_EQ(std::u16string(d), u"abcdef");
  ORV_UTF16 n[6];
  memsetU16(n, 0xEEEE, 6);
  strncpyU16(n, u"ab", 5);
  EXPECT_EQ(std::u16string(n, 6), (std::u16string{u'a', u'b', 0, 0, 0, 0xEEEE}));
  strncpyU16(n, u"abcdefg", 5);
  EXPECT_EQ(std::u16string(n, 6), (std::u16string{u'a', u'b', u'c', u'd', u'e', 0xEEEE}));
}

// A bounded length reads no page past the NUL nor past the bound: every text
// of up to 40 units (units with a zero byte or the sign bit alone among them;
// from 16 units on the scan goes by chunks) against every bound up to 6
// beyond it, placed so that the last unit the function may read ends a page
// and the next page cannot be read.
TEST(U16Mem, BoundedLengthReadsNothingPastTheNulOrTheBound)
{
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  char* map = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  ORV_UTF16* const end = reinterpret_cast<ORV_UTF16*>(map + page);
  const ORV_UTF16 kinds[4] = {u'A', 0x0100, 0xFF00, 0x8000};
  for (size_t len = 0; len <= 40; len++) {
    for (size_t bound = 0; bound <= len + 6; bound++) {
      const size_t readable = bound < len + 1 ? bound : len + 1;
      ORV_UTF16* text = end - readable;
      for (size_t i = 0; i < readable; i++) text[i] = i < len ? kinds[i % 4] : 0;
      EXPECT_EQ(strnlenU16(text, bound), len < bound ? len : bound) << "length " << len << " bound " << bound;
    }
  }
  munmap(map, 2 * page);
}

// A set stores exactly its count of units, whatever the count and the
// alignment: every count up to 40 (blocks of eight and the edges of the last
// block) from every offset of a 16-byte line; the units around stay as they were.
TEST(U16Mem, SetStoresExactlyTheCountAtEveryAlignment)
{
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; n <= 40; n++) {
      alignas(16) ORV_UTF16 buf[64];
      for (ORV_UTF16& u : buf) u = 0xEEEE;
      EXPECT_EQ(memsetU16(buf + off, 0x0020, n), buf + off);
      for (size_t i = 0; i < 64; i++) {
        const bool inside = i >= off && i < off + n;
        EXPECT_EQ(buf[i], inside ? 0x0020 : 0xEEEE) << "offset " << off << " count " << n << " unit " << i;
      }
    }
  }
}

// A search finds the first unit of its count and nothing beyond: every count
// up to 40 (blocks of eight and the units after the last), every place of
// the unit (inside, at the count, beyond it, a second one after the first),
// every offset of a 16-byte line. Units with a zero byte, or the sign bit
// alone, match only themselves.
TEST(U16Mem, SearchFindsTheFirstUnitWithinTheCount)
{
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; n <= 40; n++) {
      for (size_t pos = 0; pos < n + 9; pos++) {
        alignas(16) ORV_UTF16 buf[64];
        for (ORV_UTF16& u : buf) u = u'A';
        ORV_UTF16* s = buf + off;
        s[pos] = 0;
        if (pos + 3 < 48) s[pos + 3] = 0;
        EXPECT_EQ(memchrU16(s, 0, n), pos < n ? s + pos : nullptr) << "offset " << off << " n " << n << " pos " << pos;
      }
    }
  }
  const ORV_UTF16 kinds[4] = {0x0100, 0xFF00, 0x0001, 0x8000};
  ORV_UTF16 none[16];
  for (size_t i = 0; i < 16; i++) none[i] = kinds[i % 4];
  for (size_t n : {3, 5, 16}) {
    EXPECT_EQ(memchrU16(none, 0, n), nullptr) << n;
    EXPECT_EQ(memchrU16(none, 0x8000, n), n > 3 ? none + 3 : nullptr) << n;
  }
}

TEST(U16Mem, MemoryFunctions)
{
  ORV_UTF16 a[8];
  EXPECT_EQ(memsetU16(a, 0x20AC, 8), a);
  EXPECT_EQ(std::u16string(a, 8), std::u16string(8, u'\u20ac'));
  a[5] = u'x';
  EXPECT_EQ(memchrU16(a, u'x', 8), a + 5);
  EXPECT_EQ(memchrU16(a, u'x', 5), nullptr);
  EXPECT_EQ(memchrU16(a, u'x', 0), nullptr);
  memcpyU16(a, u"abcdefgh", 8);
  memmoveU16(a + 1, a, 6);
  EXPECT_EQ(std::u16string(a, 8), u"aabcdefh");
  ORV_UTF16* m = mallocU16(4);
  ASSERT_NE(m, nullptr);
  m = reallocU16(m, 100);
  ASSERT_NE(m, nullptr);
  free(m);
  ORV_UTF16* c = callocU16(3, 5);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 15; i++) EXPECT_EQ(c[i], 0);
  free(c);
}

TEST(U16Mem, CheckedMemoryCopiesZeroTheDestinationOnOverflow)
{
  ORV_UTF16 d[4];
  memsetU16(d, 0xEEEE, 4);
  EXPECT_EQ(memcpy_sU16(d, 3, u"abcd", 4), ERANGE);
  EXPECT_EQ(std::u16string(d, 4), (std::u16string{0, 0, 0, 0xEEEE}));
  memsetU16(d, 0xEEEE, 4);
  EXPECT_EQ(memcpy_sU16(d, 0, u"abcd", 4), ERANGE);
  EXPECT_EQ(d[0], 0xEEEE);
  EXPECT_EQ(memcpy_sU16(d, 4, u"abcd", 4), 0);
  EXPECT_EQ(std::u16string(d, 4), u"abcd");
  EXPECT_EQ(memmove_sU16(d + 1, 3, d, 3), 0);
  EXPECT_EQ(std::u16string(d, 4), u"aabc");
  EXPECT_EQ(memmove_sU16(d, 2, d + 1, 3), ERANGE);
  EXPECT_EQ(std::u16string(d, 4), (std::u16string{0, 0, u'b', u'c'}));

  char b[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(memcpyChecked(b, 3, "abcd", 4), ERANGE);
  EXPECT_EQ(std::string(b, 4), std::string("\0\0\0x", 4));
  EXPECT_EQ(memcpyChecked(b, 4, "abcd", 4), 0);
  EXPECT_EQ(memmoveChecked(b + 1, 3, b, 3), 0);
  EXPECT_EQ(std::string(b, 4), "aabc");
  EXPECT_EQ(memmoveChecked(b, 1, b, 2), ERANGE);
  EXPECT_EQ(b[0], 0);
}

// The bounded copies and concatenations of both widths, one table: a text
// that does not fit is never reported as success, except by strncpy_s, which
// cuts it at the room.
TEST(U16Mem, BoundedCopiesAndConcatenations)
{
  enum Op { CPY, CAT, NCPY, NCAT };
  struct Case {
    const char* name;
    Op op;
    const char* dest;  // initial text of the destination (nullptr: no terminator)
    size_t size;
    const char* src;
    size_t count;
    int rc;
    const char* result;  // nullptr: destination untouched
  };
  const Case cases[] = {
      {"cpy fits", CPY, "", 4, "abc", 0, 0, "abc"},
      {"cpy too long", CPY, "zz", 4, "abcd", 0, ERANGE, ""},
      {"cpy size 0", CPY, "zz", 0, "a", 0, 0, nullptr},
      {"cat fits", CAT, "ab", 4, "c", 0, 0, "abc"},
      {"cat too long", CAT, "ab", 4, "cd", 0, ERANGE, ""},
      {"cat unterminated", CAT, nullptr, 4, "c", 0, ERANGE, nullptr},
      {"cat size 0", CAT, "", 0, "c", 0, ERANGE, nullptr},
      {"ncpy cut by count", NCPY, "", 4, "abcdef", 2, 0, "ab"},
      {"ncpy fits", NCPY, "", 4, "abc", 10, 0, "abc"},
      {"ncpy count fits exactly", NCPY, "", 4, "abcdef", 3, 0, "abc"},
      {"ncpy cut by size", NCPY, "zz", 4, "abcdef", 10, 0, "abc"},
      {"ncpy count equal to size", NCPY, "zz", 4, "abcdefg", 4, 0, "abc"},
      {"ncpy size 0", NCPY, "zz", 0, "abc", 1, 0, nullptr},
      {"ncpy largest count", NCPY, "zz", 4, "ab", SIZE_MAX, 0, "ab"},
      {"ncpy largest count cut by size", NCPY, "zz", 4, "abcdef", SIZE_MAX, 0, "abc"},
      {"ncpy count 0", NCPY, "zz", 4, "abc", 0, 0, ""},
      {"ncat cut by count", NCAT, "ab", 8, "cdef", 2, 0, "abcd"},
      {"ncat fits", NCAT, "ab", 4, "c", 5, 0, "abc"},
      {"ncat too long", NCAT, "ab", 4, "cdef", 5, ERANGE, ""},
      {"ncat count fits room", NCAT, "ab", 4, "cdef", 1, 0, "abc"},
      {"ncat unterminated", NCAT, nullptr, 4, "c", 1, ERANGE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 16-bit.
    ORV_UTF16 d[8];
    memsetU16(d, u'Z', 8);
    if (c.dest) strcpyU16(d, u16test::Widen(c.dest).c_str());
    std::u16string before(d, 8);
    std::u16string src = u16test::Widen(c.src);
    int rc = -1;
    switch (c.op) {
      case CPY: rc = strcpy_sU16(d, c.size, src.c_str()); break;
      case CAT: rc = strcat_sU16(d, c.size, src.c_str()); break;
      case NCPY: rc = strncpy_sU16(d, c.size, src.c_str(), c.count); break;
      case NCAT: rc = strncat_sU16(d, c.size, src.c_str(), c.count); break;
    }
    EXPECT_EQ(rc, c.rc);
    if (c.result) {
      EXPECT_EQ(std::u16string(d), u16test::Widen(c.result)) << Show(d);
    } else {
      EXPECT_EQ(std::u16string(d, 8), before);
    }
    // 8-bit.
    char b[8];
    memset(b, 'Z', 8);
    if (c.dest) strcpy(b, c.dest);
    std::string before8(b, 8);
    switch (c.op) {
      case CPY: rc = strcpy_s8(b, c.size, c.src); break;
      case CAT: rc = strcat_s8(b, c.size, c.src); break;
      case NCPY: rc = strncpy_s8(b, c.size, c.src, c.count); break;
      case NCAT: rc = strncat_s8(b, c.size, c.src, c.count); break;
    }
    EXPECT_EQ(rc, c.rc);
    if (c.result) {
      EXPECT_EQ(std::string(b), c.result);
    } else {
      EXPECT_EQ(std::string(b, 8), before8);
    }
  }
  EXPECT_EQ(strnlen8("abc", 2), 2u);
  EXPECT_EQ(strnlen8("abc", 9), 3u);
}

TEST(U16Mem, SearchesAndSets)
{
  const ORV_UTF16* s = u"hello world";
  EXPECT_EQ(strspnU16(s, u"leh"), 4u);
  EXPECT_EQ(strspnU16(s, u""), 0u);
  EXPECT_EQ(strspnU16(u"", u"a"), 0u);
  EXPECT_EQ(strcspnU16(s, u" w"), 5u);
  EXPECT_EQ(strcspnU16(s, u"xyz"), 11u);
  EXPECT_EQ(strpbrkU16(s, u"ow"), s + 4);
  EXPECT_EQ(strpbrkU16(s, u"xyz"), nullptr);
  EXPECT_EQ(strrchrU16(s, u'o'), s + 7);
  EXPECT_EQ(strrchrU16(s, 0), s + 11);
  EXPECT_EQ(strrchrU16(s, u'z'), nullptr);
  EXPECT_EQ(strstrU16(s, u"wor"), s + 6);
  EXPECT_EQ(strstrU16(s, u""), s);
  EXPECT_EQ(strstrU16(s, u"worlds"), nullptr);
  const ORV_UTF16* aab = u"aab";
  EXPECT_EQ(strstrU16(aab, u"ab"), aab + 1);
}

TEST(U16Mem, Tokenizers)
{
  ORV_UTF16 text[] = u",a,,b";
  ORV_UTF16* save = nullptr;
  ORV_UTF16* t = strtok_rU16(text, u",", &save);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::u16string(t), u"a");
  t = strtok_rU16(nullptr, u",", &save);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::u16string(t), u"b");
  errno = 0;
  EXPECT_EQ(strtok_rU16(nullptr, u",", &save), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ORV_UTF16 onlyDelims[] = u",,,";
  save = nullptr;
  EXPECT_EQ(strtok_rU16(onlyDelims, u",", &save), nullptr);
  EXPECT_EQ(save, nullptr);

  char t8[] = ",a,,b";
  char* s8 = nullptr;
  EXPECT_STREQ(strtok_r8(t8, ",", &s8), "a");
  EXPECT_STREQ(strtok_r8(nullptr, ",", &s8), "b");
  errno = 0;
  EXPECT_EQ(strtok_r8(nullptr, ",", &s8), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // The process-wide tokenizer: after the last token the next call ends
  // without error; a run of delimiters only leaves the position alone.
  ORV_UTF16 g[] = u"x y  ";
  t = strtokU16(g, u" ");
  EXPECT_EQ(std::u16string(t), u"x");
  t = strtokU16(nullptr, u" ");
  EXPECT_EQ(std::u16string(t), u"y");
  errno = 0;
  EXPECT_EQ(strtokU16(nullptr, u" "), nullptr);
  EXPECT_EQ(strtokU16(nullptr, u" "), nullptr);
  EXPECT_EQ(errno, 0);
  ORV_UTF16 h[] = u"last";
  EXPECT_EQ(std::u16string(strtokU16(h, u" ")), u"last");
  EXPECT_EQ(strtokU16(nullptr, u" "), nullptr);
  EXPECT_EQ(errno, 0);
}
