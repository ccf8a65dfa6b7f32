// The element routines of the object stream: room, subtypes and the
// converter's verdicts on the way out; types, bounds and terminators on the
// way in.
#include "strm_fixture.h"

namespace strmtest {
namespace {

// Picks which put routine a case calls; each routine writes one element and reports its length
// through the last argument.
enum class Put { Byte, Word, EmptyArray, Array2, String, Char };

// One call of a put routine: `room` is both the buffer's size and the limit passed in, and `rc` is
// the expected code (0 success, 128 no room, 8 text the converter refuses, 4 bad subtype).
struct PutCase {
  const char* what;
  Put kind;
  std::u16string text;
  uint8_t subtype;
  int32_t room;
  int rc;
  std::string bytes;  // the element's bytes behind its header (on success)
};

// The room limits follow from the layout: a string needs a 12-byte header, its UTF-8 bytes and a
// NUL, so "abc" needs 12 + 3 + 1 = 16 bytes and 15 fails; a byte scalar needs 8 + 1 = 9; an array
// of two needs 12 + 2 * 4 = 20, so 19 fails.
TEST(StrmElement, PutRoutinesCheckRoomSubtypeAndText) {
  const PutCase cases[] = {
      {"byte scalar in 9 bytes", Put::Byte, u"", 3, 9, 0, "\x41"},
      {"byte scalar in 8 bytes", Put::Byte, u"", 3, 8, 128, ""},
      {"word scalar in 12 bytes", Put::Word, u"", 3, 12, 0, ""},
      {"word scalar in 11 bytes", Put::Word, u"", 3, 11, 128, ""},
      {"empty array in 12 bytes", Put::EmptyArray, u"", 3, 12, 0, ""},
      {"empty array in 11 bytes", Put::EmptyArray, u"", 3, 11, 128, ""},
      {"array of two in 19 bytes", Put::Array2, u"", 3, 19, 128, ""},
      {"empty string in 13 bytes", Put::String, u"", 3, 13, 0, std::string("\0", 1)},
      {"empty string in 12 bytes", Put::String, u"", 3, 12, 128, ""},
      {"ASCII text with its NUL", Put::String, u"abc", 1, 16, 0, std::string("abc\0", 4)},
      {"ASCII text one byte short", Put::String, u"abc", 3, 15, 128, ""},
      {"two-byte sequence", Put::String, u"\u00e9", 3, 15, 0, std::string("\xC3\xA9\0", 3)},
      {"two-byte sequence one byte short", Put::String, u"\u00e9", 3, 14, 128, ""},
      {"surrogate pair as one sequence", Put::String, u"a\U0001F600", 3, 32, 0,
       std::string("a\xF0\x9F\x98\x80\0", 6)},
      {"lone high surrogate in the middle", Put::String, u"a\xD83Dz", 3, 32, 8, ""},
      {"lone low surrogate", Put::String, u"\xDE00", 3, 32, 8, ""},
      {"high surrogate at the end", Put::String, u"ab\xD83D", 3, 32, 8, ""},
      {"unknown subtype", Put::String, u"a", 2, 32, 4, ""},
      {"character", Put::Char, u"@", 3, 14, 0, std::string("@\0", 2)},
      {"character with no room", Put::Char, u"@", 3, 12, 128, ""},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf(size_t(c.room), 0xEE);  // exactly the room: ASan sees one byte more
    // Starts at -1, so a routine that reports success without setting the length cannot match the
    // header word checked below.
    int32_t len = -1;
    // Member offsets for the two-member array; only its room refusal is exercised.
    uint32_t two[2] = {36, 40};
    int rc = 0;
    switch (c.kind) {
      case Put::Byte: rc = EnqStrmPutByte(buf.data(), c.room, 0x41, &len); break;
      case Put::Word: rc = EnqStrmPutWord(buf.data(), c.room, 0x01020304, &len); break;
      case Put::EmptyArray: rc = EnqStrmPutArray(buf.data(), c.room, nullptr, 0, &len); break;
      case Put::Array2: rc = EnqStrmPutArray(buf.data(), c.room, two, 2, &len); break;
      case Put::String:
        rc = EnqStrmPutString(buf.data(), c.room, c.text.data(), int32_t(c.text.size()), c.subtype, &len);
        break;
      case Put::Char: rc = EnqStrmPutChar(buf.data(), c.room, c.text[0], c.subtype, &len); break;
    }
    ASSERT_EQ(rc, c.rc);
    // Nothing is promised about the buffer after a refusal, so only successes have their bytes
    // checked.
    if (rc != 0) continue;
    ASSERT_LE(len, c.room);
    // Every element opens with its own total length as a big-endian word, equal to the reported
    // length.
    EXPECT_EQ(GetBe32At(buf, 0), uint32_t(len));
    if (c.kind == Put::String || c.kind == Put::Char) {
      EXPECT_EQ(buf[4], 3);
      EXPECT_EQ(buf[5], c.subtype);
      // For "a" followed by U+1F600 the count is 3 units while the body holds 5 UTF-8 bytes and a
      // NUL, 18 bytes in all.
      EXPECT_EQ(GetBe32At(buf, 8), uint32_t(c.text.size()));  // UTF-16 units, not bytes
      EXPECT_EQ(std::string(buf.begin() + 12, buf.begin() + len), c.bytes);
    } else if (c.kind == Put::Byte) {
      EXPECT_EQ(len, 9);
      EXPECT_EQ(buf[8], 0x41);
    } else if (c.kind == Put::Word) {
      // A word scalar's value sits right after its 8-byte header, as the byte scalar's does at
      // offset 8.
      EXPECT_EQ(GetBe32At(buf, 8), 0x01020304u);
    }
  }
}

// A stream of exactly one element at 36, given as its bytes.
std::vector<uint8_t> WithElement(const std::string& el) {
  // The 36 zero bytes stand in for the root header, so 36 is the first offset a reader may accept,
  // and the stream ends exactly at the element's end.
  std::vector<uint8_t> s(36 + el.size(), 0);
  std::copy(el.begin(), el.end(), s.begin() + 36);
  return s;
}
// Header layout: big-endian length at 0, type at 4, subtype at 5, and at 8 a word that holds the
// unit count for strings, the member count for arrays and the value for scalars; the body follows
// at 12.
std::string El(uint32_t len, uint8_t type, uint8_t sub, uint32_t word, const std::string& body) {
  uint8_t h[12] = {0, 0, 0, 0, type, sub, 0, 0};
  OrvPutBe32(h, len);
  OrvPutBe32(h + 8, word);
  return std::string(h, h + 12) + body;
}

// `ofs` is where the reader is told the element starts; `text` is checked only when `rc` is 0.
struct GetCase {
  const char* what;
  std::string el;
  uint32_t ofs;
  int rc;
  std::u16string text;
};

// The reader gets an 8-unit buffer, so the 9-unit "abcdefghi" fails with 128 although the element
// itself is sound.
TEST(StrmElement, GetStringChecksTheElementBeforeReadingIt) {
  const GetCase cases[] = {
      {"ASCII", El(16, 3, 3, 3, std::string("abc\0", 4)), 36, 0, u"abc"},
      {"subtype 1 carries UTF-8 too", El(15, 3, 1, 1, std::string("\xC3\xA9\0", 3)), 36, 0, u"\u00e9"},
      {"four-byte sequence to a pair", El(17, 3, 3, 2, std::string("\xF0\x9F\x98\x80\0", 5)), 36, 0,
       u"\U0001F600"},
      {"the text ends at its first NUL", El(17, 3, 3, 1, std::string("a\0bc\0", 5)), 36, 0, u"a"},
      {"no NUL inside the element", El(15, 3, 3, 3, "abc"), 36, 4, u""},
      {"length beyond the stream", El(40, 3, 3, 3, std::string("abc\0", 4)), 36, 4, u""},
      {"length below a header", El(8, 3, 3, 3, std::string("abc\0", 4)), 36, 4, u""},
      {"offset not aligned", El(16, 3, 3, 3, std::string("abc\0", 4)), 38, 4, u""},
      {"offset inside the root header", El(16, 3, 3, 3, std::string("abc\0", 4)), 0, 4, u""},
      {"offset beyond the stream", El(16, 3, 3, 3, std::string("abc\0", 4)), 1u << 31, 4, u""},
      {"not a string", El(16, 2, 3, 3, std::string("abc\0", 4)), 36, 4, u""},
      {"unknown subtype", El(16, 3, 2, 3, std::string("abc\0", 4)), 36, 4, u""},
      {"sequence cut by the NUL", El(14, 3, 3, 1, std::string("\xC3\0", 2)), 36, 8, u""},
      {"stray follow-up byte", El(14, 3, 3, 1, std::string("\x80\0", 2)), 36, 8, u""},
      {"longer than the buffer", El(22, 3, 3, 9, std::string("abcdefghi\0", 10)), 36, 128, u""},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> s = WithElement(c.el);
    ORV_UTF16 buf[8];
    int32_t n = -1;
    // The text comes back without a NUL, and `n` gives its unit count.
    ASSERT_EQ(EnqStrmGetString(s.data(), int32_t(s.size()), c.ofs, buf, 8, &n, nullptr), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::u16string(buf, size_t(n)), c.text);
    }
  }
}

TEST(StrmElement, GetScalarsArraysAndCharacters) {
  uint8_t b = 0;
  uint32_t w = 0, n = 0;
  ORV_UTF16 c = 0;
  const uint8_t* members = nullptr;
  // A byte scalar is 9 bytes long, also as the last element of a stream.
  std::vector<uint8_t> s = WithElement(El(9, 2, 1, 0x7A000000, "").substr(0, 9));
  EXPECT_EQ(EnqStrmGetByte(s.data(), int32_t(s.size()), 36, &b), 0);
  EXPECT_EQ(b, 0x7A);
  // The same 9-byte element read as a word is refused: its subtype is 1 and it has no room for
  // four value bytes.
  EXPECT_EQ(EnqStrmGetWord(s.data(), int32_t(s.size()), 36, &w), 4);
  s = WithElement(El(12, 2, 4, 0xCAFE, ""));
  EXPECT_EQ(EnqStrmGetWord(s.data(), int32_t(s.size()), 36, &w), 0);
  EXPECT_EQ(w, 0xCAFEu);
  EXPECT_EQ(EnqStrmGetByte(s.data(), int32_t(s.size()), 36, &b), 4);
  // An array's members must lie inside it.
  s = WithElement(El(20, 1, 0, 2, std::string("\0\0\0\x24\0\0\0\x24", 8)));
  EXPECT_EQ(EnqStrmGetArray(s.data(), int32_t(s.size()), 36, &n, &members), 0);
  EXPECT_EQ(n, 2u);
  // A count of 3 needs 12 + 12 = 24 bytes, more than the element's 20.
  s = WithElement(El(20, 1, 0, 3, std::string("\0\0\0\x24\0\0\0\x24", 8)));
  EXPECT_EQ(EnqStrmGetArray(s.data(), int32_t(s.size()), 36, &n, &members), 4);
  // 0x40000002 members times 4 wraps in 32 bits to 8, which would seem to fit, so the reader must
  // refuse the count without relying on that product.
  s = WithElement(El(20, 1, 0, 0x40000002, std::string("\0\0\0\x24\0\0\0\x24", 8)));
  EXPECT_EQ(EnqStrmGetArray(s.data(), int32_t(s.size()), 36, &n, &members), 4);
  // A character is one unit; two are too many for its buffer.
  s = WithElement(El(14, 3, 3, 1, std::string("@\0", 2)));
  EXPECT_EQ(EnqStrmGetChar(s.data(), int32_t(s.size()), 36, &c), 0);
  EXPECT_EQ(c, u'@');
  // Two units of text cannot go into the single unit a character reads into.
  s = WithElement(El(15, 3, 3, 2, std::string("ab\0", 3)));
  EXPECT_EQ(EnqStrmGetChar(s.data(), int32_t(s.size()), 36, &c), 128);
}

// A character is the text of its element, whatever unit count the header
// gives; a text of more than one unit is too long (128), an empty one reads
// as NUL, and a text the converter refuses answers as a two-unit string does.
TEST(StrmElement, CharacterIsWhatItsTextSaysNotItsCount) {
  // `count` is the word in the header, `text` the body with its NUL, and `c` the expected unit
  // when `rc` is 0.
  struct {
    const char* what;
    uint32_t count;
    std::string text;  // with its NUL
    int rc;
    char16_t c;
  } kCases[] = {
      {"7-bit", 1, std::string("@\0", 2), 0, u'@'},
      {"count 0", 0, std::string("@\0", 2), 0, u'@'},
      {"count 2", 2, std::string("@\0", 2), 0, u'@'},
      {"two characters counted as one", 1, std::string("ab\0", 3), 128, 0},
      {"empty", 1, std::string("\0\0", 2), 0, 0},
      {"two bytes of one character", 1, std::string("\xc3\x84\0", 3), 0, u'\u00c4'},
      {"pair", 1, std::string("\xf0\x9f\x98\x80\0", 5), 128, 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    // The element's length is the 12-byte header plus the body's bytes, NUL included.
    std::vector<uint8_t> s = WithElement(El(uint32_t(12 + k.text.size()), 3, 3, k.count, k.text));
    // A start value no case expects, so a read that leaves `c` untouched is caught.
    ORV_UTF16 c = 0xFFFF;
    EXPECT_EQ(EnqStrmGetChar(s.data(), int32_t(s.size()), 36, &c), k.rc);
    if (k.rc == 0) {
      EXPECT_EQ(c, k.c);
    }
  }
  // Invalid UTF-8 gives the string routine's code.
  std::vector<uint8_t> s = WithElement(El(14, 3, 3, 1, std::string("\xc3\0", 2)));
  ORV_UTF16 buf[2], c = 0;
  int32_t n = 0;
  // The character reader must return whatever code the string reader gives for the same element.
  int want = EnqStrmGetString(s.data(), int32_t(s.size()), 36, buf, 2, &n, nullptr);
  EXPECT_NE(want, 0);
  EXPECT_EQ(EnqStrmGetChar(s.data(), int32_t(s.size()), 36, &c), want);
}

}  // namespace
}  // namespace strmtest
