// Code-page converters, scratch buffers and single-byte code pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "text/codepage.h"

namespace {

// Results are compared as name-plus-number strings, so a failed expectation prints the symbolic
// code and not only its value.
std::string rcName(uint32_t rc) { return std::string(RscpRcName(rc)) + " (" + std::to_string(rc) + ")"; }

// The string is built from a count rather than a terminator, so units up to len are compared
// exactly; n must not be negative.
std::u16string u16(const ORV_UTF16* s, int n) { return std::u16string(s, static_cast<size_t>(n)); }

// Characters of 1, 2, 3 and 4 UTF-8 bytes.
struct Char {
  const char* name;
  std::u16string units;
  std::string utf8;
};
// Each character is given in both forms, so the tests can build "x" + character + "y" in either
// encoding and know where every whole-character cut falls.
const Char kChars[] = {
    {"1-byte", u"A", "A"},
    {"2-byte", u"\u00e9", "\xc3\xa9"},
    {"3-byte", u"\u20ac", "\xe2\x82\xac"},
    {"4-byte", u"\U0001F512", "\xf0\x9f\x94\x92"},
};

// Records every error that reaches the callback.
struct ErrRecord {
  uint32_t rc;
  int msgNo;
  std::u16string text;
  std::u16string module;
  uint16_t kind;
  int32_t minusOne;
};
// The callback is a plain function pointer with no context argument, so records go into this
// global, and a test clears it before use.
std::vector<ErrRecord> g_errors;
uint32_t recordingCb(uint32_t rc, uint16_t kind, int32_t minusOne, const ORV_UTF16* module, int msgNo, int,
                     const ORV_UTF16* text, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  g_errors.push_back({rc, msgNo, text, module, kind, minusOne});
  // Returning rc unchanged keeps each converter's result as it would be without a callback.
  return rc;
}

}  // namespace

// Every destination size from 1 to 8 around each character width: the stored
// text is the longest prefix of whole characters that fits beside the
// terminator, and the result says whether all of it fitted.
TEST(Codepage, ShortBuffersNeverSplitACharacterToUtf8) {
  for (const Char& c : kChars) {
    std::u16string text = u"x" + c.units + u"y";
    std::string full = "x" + c.utf8 + "y";
    for (int size = 1; size <= 8; ++size) {
      char out[16];
      std::memset(out, 0x55, sizeof out);
      int len = -1;
      uint32_t rc = RscpU16ToUtf8Z(out, size, &len, text.c_str());
      // The longest character-aligned prefix of at most size - 1 bytes.
      size_t fits = 0;
      // The cut points are after "x", after the character, and after "y". Example for the 3-byte
      // character: the cuts are 1, 4 and 5. Size 5 leaves 4 bytes, so fits = 4 and the result is
      // RSCP_DEST_TOO_SMALL. Size 6 gives fits = 5 and RSCP_OK. Size 1 stores only the terminator.
      for (size_t cut : {size_t{1}, 1 + c.utf8.size(), full.size()})
        if (cut <= static_cast<size_t>(size - 1)) fits = cut;
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
      EXPECT_EQ(len, static_cast<int>(fits));
      EXPECT_EQ(std::string(out, static_cast<size_t>(len)), full.substr(0, fits));
      EXPECT_EQ(out[len], 0);
      // The 0x55 fill acts as a sentinel; out has 16 bytes, so out[size] with size up to 8 lies
      // inside the array.
      EXPECT_EQ(static_cast<unsigned char>(out[size]), 0x55) << "wrote past the destination";
      EXPECT_EQ(rcName(rc), rcName(fits == full.size() ? RSCP_OK : RSCP_DEST_TOO_SMALL));
    }
  }
}

TEST(Codepage, ShortBuffersNeverSplitACharacterToUtf16) {
  for (const Char& c : kChars) {
    std::string text = "x" + c.utf8 + "y";
    std::u16string full = u"x" + c.units + u"y";
    for (int size = 1; size <= 8; ++size) {
      ORV_UTF16 out[16];
      for (ORV_UTF16& u : out) u = 0x5555;
      int len = -1;
      uint32_t rc = RscpUtf8ToU16Z(out, size, &len, text.c_str());
      size_t fits = 0;
      // Here the cuts are counted in units, and the 4-byte character is two of them (cut at 3).
      // Size 3 leaves room for 2 units, so fits = 1 and the surrogate pair is never split.
      for (size_t cut : {size_t{1}, 1 + c.units.size(), full.size()})
        if (cut <= static_cast<size_t>(size - 1)) fits = cut;
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
      EXPECT_EQ(len, static_cast<int>(fits));
      EXPECT_EQ(u16(out, len), full.substr(0, fits));
      EXPECT_EQ(out[len], 0);
      EXPECT_EQ(out[size], 0x5555) << "wrote past the destination";
      EXPECT_EQ(rcName(rc), rcName(fits == full.size() ? RSCP_OK : RSCP_DEST_TOO_SMALL));
    }
  }
}

// The padding converter of the Java bridge: cut at a character boundary, the
// rest of the field blanks, the position at the field's end.
TEST(Codepage, PadFillsTheWholeFieldAndCutsWholeCharacters) {
  for (const Char& c : kChars) {
    std::string text = "ab" + c.utf8;
    for (int width = 1; width <= 6; ++width) {
      ORV_UTF16 field[8];
      for (ORV_UTF16& u : field) u = 0x5555;
      ORV_UTF16* d = field;
      const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(text.data());
      uint32_t rc = RscpUtf8ToU16Pad(&d, field + width, &s, s + text.size());
      std::u16string conv = u"ab" + c.units;
      // keep is the whole conversion when it fits, otherwise only the "ab" part cut to the width.
      // For the 4-byte character (4 units) at width 3, keep is 2, giving "ab ". For the 2-byte
      // character at width 1, the result is "a".
      size_t keep = conv.size() <= static_cast<size_t>(width) ? conv.size() : std::min<size_t>(2, width);
      std::u16string want = conv.substr(0, keep) + std::u16string(width - keep, u' ');
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      EXPECT_EQ(u16(field, width), want);
      // The destination pointer ends at the field's end even when blanks filled part of it, so the
      // blanks count as written.
      EXPECT_EQ(d, field + width);
      EXPECT_EQ(field[width], 0x5555);
      EXPECT_EQ(rcName(rc), rcName(keep == conv.size() ? RSCP_OK : RSCP_DEST_TOO_SMALL));
    }
  }
}

TEST(Codepage, InvalidInputReportsItsBit) {
  struct Row {
    const char* what;
    std::string in;
    std::u16string out;
    uint32_t rc;
  };
  // UTF-8 -> UTF-16 with replacement (the zero-terminated wrapper).
  const Row toU16[] = {
      {"stray follow-up byte", "A\x80" "B", u"A\uFFFD" "B", RSCP_OK},
      {"cut 3-byte sequence at the end", "A\xe2\x82", u"A", RSCP_SOURCE_INCOMPLETE},
      {"bad follow-up byte: read again after the lead", "\xe2" "AB" "C", u"\uFFFD" "ABC", RSCP_OK},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80" "Z", u"\uFFFDZ", RSCP_OK},
      {"CESU-8 pair passes through", "\xed\xa0\xbd\xed\xb8\x80", u"\xD83D\xDE00", RSCP_OK},
  };
  // Sixteen units leave room for every row, so only input problems can show in the result.
  for (const Row& r : toU16) {
    ORV_UTF16 out[16];
    int len = 0;
    uint32_t rc = RscpUtf8ToU16Z(out, 16, &len, r.in.c_str());
    EXPECT_EQ(u16(out, len), r.out) << r.what;
    EXPECT_EQ(rcName(rc), rcName(r.rc)) << r.what;
  }

  // Without replacement the strict converter stops at the bad byte.
  struct Strict {
    const char* what;
    std::string in;
    size_t stopAt;
    uint32_t rc;
  };
  const Strict strict[] = {
      {"illegal start byte", "AB\x80", 2, RSCP_INVALID_INPUT},
      {"illegal follow-up byte", "A\xc3" "A", 1, RSCP_INVALID_INPUT},
      {"beyond UTF-32: left at the sequence's last byte", "A\xf7\xbf\xbf\xbf", 4, RSCP_INVALID_INPUT},
      {"cut sequence", "A\xf0\x9f\x94", 1, RSCP_SOURCE_INCOMPLETE},
  };
  for (const Strict& r : strict) {
    ORV_UTF16 out[16];
    ORV_UTF16* d = out;
    const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(r.in.data());
    const ORV_RAW* s0 = s;
    // rc and how far s moved are checked; the expected stopAt is where the converter leaves the
    // source pointer for each bad input.
    uint32_t rc = RscpUtf8ToU16Strict(nullptr, &d, out + 16, &s, s + r.in.size());
    EXPECT_EQ(rcName(rc), rcName(r.rc)) << r.what;
    EXPECT_EQ(static_cast<size_t>(s - s0), r.stopAt) << r.what;
  }

  // UTF-16 -> UTF-8: half surrogates end the conversion at the bad unit.
  struct Half {
    const char* what;
    std::u16string in;
    std::string out;
    uint32_t rc;
  };
  const Half halves[] = {
      {"high surrogate at the end", u"ab\xD83D", "ab", RSCP_SOURCE_INCOMPLETE},
      {"high surrogate in the middle", u"a\xD83Dxb", "a", RSCP_INVALID_INPUT},
      {"lone low surrogate", u"a\xDE00" "b", "a", RSCP_INVALID_INPUT},
      {"pair becomes one 4-byte sequence", u"\xD83D\xDE00", "\xf0\x9f\x98\x80", RSCP_OK},
  };
  for (const Half& r : halves) {
    char out[16];
    int len = 0;
    // On a half surrogate the output holds the units before it and is still terminated, as the
    // next check requires.
    uint32_t rc = RscpU16ToUtf8Z(out, 16, &len, r.in.c_str());
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), r.out) << r.what;
    EXPECT_EQ(out[len], 0) << r.what;
    EXPECT_EQ(rcName(rc), rcName(r.rc)) << r.what;
  }
}

TEST(Codepage, ErrorsGoThroughTheCallback) {
  g_errors.clear();
  // The setter is expected to return the callback just installed.
  EXPECT_EQ(RscpSetErrCb(recordingCb), recordingCb);
  char out[8];
  int len = 0;
  EXPECT_EQ(RscpU16ToUtf8Z(out, 8, &len, u"a\xDE00"), RSCP_INVALID_INPUT);
  // Size 3 leaves room for "ab" only, so this overflow is the second record.
  EXPECT_EQ(RscpU16ToUtf8Z(out, 3, &len, u"abcd"), RSCP_DEST_TOO_SMALL);
  // The callback is cleared before the ASSERT below, because a failed ASSERT returns from the body
  // and would leave it installed for later tests.
  RscpSetErrCb(nullptr);
  ASSERT_EQ(g_errors.size(), 2u);
  EXPECT_EQ(g_errors[0].text, u"Half low surrogate in middle");
  EXPECT_EQ(g_errors[0].rc, RSCP_INVALID_INPUT);
  EXPECT_EQ(g_errors[0].msgNo, 15);
  EXPECT_EQ(g_errors[0].kind, 79);
  EXPECT_EQ(g_errors[0].minusOne, -1);
  // Only the first 13 units are compared: the module text begins with the source file's name and a
  // blank.
  EXPECT_EQ(g_errors[0].module.substr(0, 13), u"codepage.cpp ");
  EXPECT_EQ(g_errors[1].text, u"dest buffer overflow");
  // The callback's answer is the converter's result.
  RscpSetErrCb([](uint32_t, uint16_t, int32_t, const ORV_UTF16*, int, int, const ORV_UTF16*, intptr_t, intptr_t,
                  intptr_t, intptr_t, intptr_t) -> uint32_t { return 0; });
  // The callback now answers 0, and that answer turns the overflow into RSCP_OK.
  EXPECT_EQ(RscpU16ToUtf8Z(out, 3, &len, u"abcd"), RSCP_OK);
  RscpSetErrCb(nullptr);
}

TEST(Codepage, WrapperCasesOfTheFamily) {
  char out[8];
  int len = 0;
  // Size 4 stores "abc" and its terminator, with len 3.
  EXPECT_EQ(RscpU16ToUtf8Z(out, 4, &len, u"abcd"), RSCP_DEST_TOO_SMALL);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(len, 3);

  // The scratch variant gives the same result.
  EXPECT_EQ(RscpU16ToUtf8ZTmp(out, 4, &len, u"abcd"), RSCP_DEST_TOO_SMALL);
  EXPECT_STREQ(out, "abc");
  ORV_UTF16 w[8];
  EXPECT_EQ(RscpUtf8ToU16ZTmp(w, 8, &len, "\xc3\xa9t\xc3\xa9"), RSCP_OK);
  EXPECT_EQ(std::u16string(w), u"\u00e9t\u00e9");

  // Room for one unit and a 4-byte character: nothing is stored.
  ORV_UTF16 one[1] = {0x5555};
  ORV_UTF16* d = one;
  const char* four = "\xf0\x9f\x98\x80";
  const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(four);
  // One unit of room cannot hold the surrogate pair, so neither the destination pointer nor the
  // unit changes.
  EXPECT_EQ(RscpUtf8ToU16Range(&d, one + 1, &s, s + 4), RSCP_DEST_TOO_SMALL);
  EXPECT_EQ(d, one);
  EXPECT_EQ(one[0], 0x5555);

  // Counted forms carry no terminator.
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // The two units of "hé" become 3 bytes; buf[3] keeping 'Z' shows no terminator is written.
  EXPECT_EQ(RscpU16NToUtf8Buf(buf, 8, &len, u"h\u00e9", 2), RSCP_OK);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(buf[3], 'Z');
  ORV_UTF16 u[4] = {9, 9, 9, 9};
  EXPECT_EQ(RscpUtf8NToU16Buf(u, 4, &len, "h\xc3\xa9", 3), RSCP_OK);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(u[2], 9);
}

TEST(Codepage, Ucs4Directions) {
  // 0x7FFFFFFF lies past Unicode but inside 31 bits, and it takes a six-byte sequence. The output
  // is 1 + 4 + 6 bytes, so out[5] is that sequence's lead byte.
  const uint32_t in[] = {0x41, 0x10FFFF, 0x7FFFFFFF};
  ORV_RAW out[16];
  ORV_RAW* d = out;
  const uint32_t* s = in;
  EXPECT_EQ(RscpUcs4ToUtf8Conv(&s, in + 3, &d, out + 16), RSCP_OK);
  EXPECT_EQ(d - out, 1 + 4 + 6);
  EXPECT_EQ(out[5], 0xFD);  // six-byte form

  uint32_t back[4];
  uint32_t* b = back;
  const ORV_RAW* bs = out;
  EXPECT_EQ(RscpUtf8ToUcs4Conv(&bs, out + 11, &b, back + 4, nullptr, nullptr), RSCP_OK);
  ASSERT_EQ(b - back, 3);
  EXPECT_EQ(back[2], 0x7FFFFFFFu);

  const uint32_t big[] = {0x80000000u};
  d = out;
  s = big;
  EXPECT_EQ(RscpUcs4ToUtf8Conv(&s, big + 1, &d, out + 16), RSCP_INVALID_INPUT);
  s = big;
  // The check at out's start relies on the refused strict call leaving d at out; the loose form
  // writes the 3-byte replacement character.
  EXPECT_EQ(RscpUcs4ToUtf8ConvLoose(&s, big + 1, &d, out + 16), RSCP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\xef\xbf\xbd");

  const uint32_t ctl[] = {0x41, 0x85};
  d = out;
  s = ctl;
  // 'A' is converted, then 0x85 is refused and the source pointer is left on it.
  EXPECT_EQ(RscpUcs4ToUtf8ConvNoCtrl(&s, ctl + 2, &d, out + 16), RSCP_INVALID_INPUT);
  EXPECT_EQ(s, ctl + 1);
}

TEST(Codepage, CheckedCopyReplacesHalfSurrogates) {
  // The input holds a valid pair, a lone low unit after 'b' and a lone high unit at the end. Each
  // half becomes '#' and the pair is kept.
  std::u16string in = u"a\xD83D\xDE00" "b\xDE00" "c\xD83D";
  ORV_UTF16 out[16];
  ORV_UTF16* d = out;
  const ORV_UTF16* s = in.data();
  uint32_t rc = RscpU16CopyChecked(&s, in.data() + in.size(), &d, out + 16);
  EXPECT_EQ(u16(out, static_cast<int>(d - out)), u"a\xD83D\xDE00" "b#c#");
  EXPECT_EQ(rcName(rc), rcName(RSCP_SOURCE_INCOMPLETE));  // the last report: half surrogate at the end

  // A pair does not go into one unit of room.
  d = out;
  // The source covers exactly the pair, and with one unit of room nothing is copied.
  s = in.data() + 1;
  EXPECT_EQ(RscpU16CopyChecked(&s, in.data() + 3, &d, out + 1), RSCP_DEST_TOO_SMALL);
  EXPECT_EQ(d, out);
}

TEST(Codepage, ScratchRingReusesAfterFortyAndIsPerThread) {
  void* first = RscpTmpBuf(64);
  // The first call and 39 more fill 40 slots, so the next call lands on the first slot again and,
  // with no larger request, returns the same buffer.
  for (int i = 0; i < 39; ++i) EXPECT_NE(RscpTmpBuf(16), first);
  EXPECT_EQ(RscpTmpBuf(64), first);
  // A larger request on that slot takes a new buffer.
  for (int i = 0; i < 39; ++i) RscpTmpBuf(1);
  EXPECT_NE(RscpTmpBuf(4096), nullptr);

  void* other = nullptr;
  bool nullOnFreshSlot = false;
  std::thread t([&] {
    // A new thread starts with empty slots, so a zero-size request there returns nullptr and its
    // buffer differs from this thread's.
    nullOnFreshSlot = RscpTmpBuf(0) == nullptr;
    other = RscpTmpBuf(64);
  });
  t.join();
  EXPECT_TRUE(nullOnFreshSlot);
  EXPECT_NE(other, first);
}

TEST(Codepage, SwapsAndUtf16CodePages) {
  ORV_UTF16 buf[2] = {0x1234, 0xABCD};
  RscpSwapCopyU16(buf, buf, 2);
  EXPECT_EQ(buf[0], 0x3412);
  EXPECT_EQ(buf[1], 0xCDAB);

  struct Row {
    const char16_t* cp;
    uint32_t rc;
    bool swapped;
  };
  ORV_UTF16 swappedName[4];
  // This is the name "1100" with its bytes swapped, so the name itself arrives in the other byte
  // order.
  RscpSwapCopyU16N(swappedName, u"1100", 4);
  const Row rows[] = {{u"4102", RSCP_OK, true},  {u"4100", RSCP_OK, true},
                      {u"4103", RSCP_OK, false}, {u"4101", RSCP_OK, false},
                      {u"1100", RSCP_SOURCE_INCOMPLETE, false}, {u"ABCD", RSCP_CP_NOT_NUMERIC, false},
                      {swappedName, RSCP_SOURCE_INCOMPLETE, true}};
  for (const Row& r : rows) {
    ORV_UTF16 b[2] = {0x0041, 0x0042};
    EXPECT_EQ(rcName(RscpUtf16CpToNative(r.cp, b, 2)), rcName(r.rc)) << std::string(r.cp, r.cp + 4);
    // A swapped buffer turns 0x0041 into 0x4100.
    EXPECT_EQ(b[0], r.swapped ? 0x4100 : 0x0041);
  }
}

// ---- single-byte code pages ----------------------------------------------------------

TEST(CodepageSbcs, SevenBitRoundTripAndReplacement) {
  // The loop starts at 1 because a zero unit would end the string in RscpA7ToU16Z.
  for (int u = 1; u < 0x80; ++u) {
    ORV_UTF16 w = static_cast<ORV_UTF16>(u);
    char c = RscpU16CharToA7Plain(w);
    ORV_UTF16 back[2];
    char s[2] = {c, 0};
    RscpA7ToU16Z(back, s);
    EXPECT_EQ(back[0], w);
  }
  RscpA7ReplReset();
  EXPECT_EQ(RscpU16CharToA7(0xE9), '#');
  EXPECT_EQ(RscpByteToA7(static_cast<char>(0xE9)), '#');
  EXPECT_EQ(RscpU16CharToA7Plain(0xE9), '#');
  // Three calls replace the character, but the count is 2: the plain form leaves the counter
  // alone.
  EXPECT_EQ(RscpA7ReplCount(), 2u);
  RscpA7ReplReset();
  EXPECT_EQ(RscpA7ReplCount(), 0u);

  char out[8];
  RscpU16ToA7Z(out, u"a\u00e9b");
  EXPECT_EQ(std::string(out, 4), std::string("a#b\0", 4));
  RscpU16ToA7Repl(out, u"a\u00e9", u'?');
  EXPECT_STREQ(out, "a?");
  // A replacement character that is not 7-bit itself falls back to '#'.
  RscpU16ToA7Repl(out, u"a\u00e9", 0xE9);
  EXPECT_STREQ(out, "a#");
  std::memset(out, 'Z', sizeof out);
  // The exact form stops at the first unit it cannot represent, terminates there and returns 1.
  // out[3] keeping 'Z' shows nothing is written after the terminator.
  EXPECT_EQ(RscpU16ToA7Exact(out, u"ab\u0100c"), 1);
  EXPECT_EQ(std::string(out, 4), std::string("ab\0Z", 4));
  EXPECT_EQ(RscpU16ToA7Exact(out, u"abc"), 0);
  EXPECT_STREQ(out, "abc");

  // Bytes from 0x80 on widen to the unit of the same value.
  ORV_UTF16 w[2];
  RscpA7ToU16N(w, "\xe9\x80", 2);
  EXPECT_EQ(w[0], 0xE9);
  EXPECT_EQ(w[1], 0x80);
  EXPECT_EQ(std::u16string(RscpA7ToU16("hi")), u"hi");
  EXPECT_STREQ(RscpU16ToA7(u"h\u00e9"), "h#");
}

// The cut copy: every byte one unit, at most units - 1 of them and always a
// terminator within the room.
TEST(CodepageSbcs, CutCopyWidensIntoTheRoomAndTerminates) {
  struct Case {
    const char* name;
    const char* src;
    size_t units;
    std::u16string want;
  } cases[] = {
      {"fits", "abc", 8, u"abc"},
      {"exactly with the terminator", "abc", 4, u"abc"},
      {"cut to the room", "abcdef", 4, u"abc"},
      {"room for the terminator only", "abc", 1, u""},
      {"empty text", "", 4, u""},
      {"bytes above 0x7F widen unsigned", "\xe9\x80\xff", 8, u"\u00e9\u0080\u00ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One extra unit past the room holds the '#' sentinel.
    std::vector<ORV_UTF16> out(c.units + 1, u'#');
    EXPECT_EQ(RscpA7ToU16Cut(out.data(), c.units, c.src), c.want.size());
    EXPECT_EQ(std::u16string(out.data()), c.want);
    EXPECT_EQ(out[c.units], u'#') << "nothing written past the room";
  }
  ORV_UTF16 untouched = u'#';
  // With no room not even a terminator is stored.
  EXPECT_EQ(RscpA7ToU16Cut(&untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched, u'#') << "no room: nothing stored";
}

TEST(CodepageSbcs, EbcdicTablesRoundTrip) {
  // Every byte whose character the first table keeps comes back through the
  // second; the blanked controls come back as the EBCDIC blank.
  int blanked = 0;
  for (int b = 0; b < 256; ++b) {
    ORV_UTF16 u = RscpEbcdicCharToU16(static_cast<ORV_RAW>(b));
    EXPECT_EQ(RscpEbcdicCharDefined(static_cast<ORV_RAW>(b)), b != 0);
    // Bytes other than 0x40 that map to a blank cannot come back, because the blank maps back to
    // 0x40, so they are counted and skipped.
    if (u == u' ' && b != 0x40) {
      ++blanked;
      continue;
    }
    EXPECT_EQ(RscpU16CharToEbcdic(u), b) << std::hex << b;
  }
  EXPECT_EQ(blanked, 36);
  // Every unit up to 0xFF that the first table produces round-trips the other way.
  for (int u = 0; u < 256; ++u) {
    // These units are ones the first table never produces, so converting them gives the EBCDIC
    // blank.
    bool unproduced = (u >= 0x1D && u <= 0x1F) || (u >= 0x80 && u <= 0x9F) || u == 0xAD;
    ORV_RAW e = RscpU16CharToEbcdic(static_cast<ORV_UTF16>(u));
    if (unproduced)
      EXPECT_EQ(e, 0x40) << std::hex << u;
    else
      EXPECT_EQ(RscpEbcdicCharToU16(e), u) << std::hex << u;
  }

  ORV_UTF16 w[4];
  const ORV_RAW in[] = {0xC1, 0x40, 0xF1, 0x15};
  // 0x15 is one of the blanked bytes, hence the trailing space.
  RscpEbcdicToU16N(w, in, 4);
  EXPECT_EQ(std::u16string(w, 4), u"A 1 ");
  RscpEbcdicReplReset();
  EXPECT_EQ(RscpU16CharToEbcdic(0x20AC), 0x7B);
  EXPECT_EQ(RscpU16CharToEbcdic(0x0085), 0x40);
  EXPECT_EQ(RscpA7CharToEbcdic(0xE9), 0x7B);
  EXPECT_EQ(RscpEbcdicReplCount(), 2u);
  EXPECT_EQ(RscpEbcdicCharToA7(0x41), '#');  // U+00A0 is not 7-bit

  ORV_RAW buf[3] = {'A', 0xE9, '1'};
  RscpA7ToEbcdicInPlace(buf, 3);
  EXPECT_EQ(buf[0], 0xC1);
  EXPECT_EQ(buf[1], 0x7B);
  RscpEbcdicToA7InPlace(buf, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "A#1");

  ORV_RAW e[4];
  // The exact form stops before the euro sign and terminates at e[1].
  EXPECT_EQ(RscpU16ToEbcdicExact(e, u"A\u20acB"), 1);
  EXPECT_EQ(e[0], 0xC1);
  EXPECT_EQ(e[1], 0);
  RscpU16ToEbcdicRepl(e, u"A\u20ac", u'?');
  // The replacement is itself converted through the same table.
  EXPECT_EQ(e[1], RscpU16CharToEbcdic(u'?'));
  EXPECT_EQ(e[2], 0);
}

TEST(CodepageSbcs, BlankPaddedFields) {
  ORV_UTF16 f[5];
  RscpCpyBlankU16(f, u"ab", 5);
  EXPECT_EQ(std::u16string(f, 5), u"ab   ");
  RscpCpyBlankU16(f, u"abcdefg", 5);
  EXPECT_EQ(std::u16string(f, 5), u"abcde");
  // A null source fills the whole field with blanks.
  RscpCpyBlankU16(f, nullptr, 5);
  EXPECT_EQ(std::u16string(f, 5), u"     ");

  RscpCpyLenBlankU16(f, 5, u"xyz", 2);
  EXPECT_EQ(std::u16string(f, 5), u"xy   ");
  // A null source with length 0 leaves the field untouched, but with length 1 it blanks the field.
  RscpCpyLenBlankU16(f, 5, nullptr, 0);
  EXPECT_EQ(std::u16string(f, 5), u"xy   ");  // untouched
  RscpCpyLenBlankU16(f, 5, nullptr, 1);
  EXPECT_EQ(std::u16string(f, 5), u"     ");
}
