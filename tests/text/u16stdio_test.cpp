// UTF-8 streams of 16-bit text: the decoder and its reports, the line readers
// and their bounds, the encoder and its write failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/support.h"
#include "text/text.h"
#include "text/u16_testutil.h"

using u16test::CaptureFixture;
using u16test::Captured;
using u16test::CapturedText;
using u16test::Show;

namespace {

// A read stream over the given bytes.
FILE* Over(const std::string& bytes)
{
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

std::string ReadAll(FILE* f)
{
  fflush(f);
  rewind(f);
  std::string r;
  int c;
  while ((c = getc(f)) != EOF) r += (char)c;
  return r;
}

// The bytes that fwriteU16 makes of the units.
std::string Encode(const std::u16string& units)
{
  FILE* f = tmpfile();
  fwriteU16(units.data(), 1, units.size(), f, nullptr, 0);
  std::string r = ReadAll(f);
  fclose(f);
  return r;
}

// An unbuffered stream on which every write fails.
FILE* FullDevice()
{
  FILE* f = fopen("/dev/full", "w");
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

class Utf8Stream : public CaptureFixture {};

}  // namespace

TEST_F(Utf8Stream, FgetcDecodesAndReportsEachKindOfInput)
{
  struct Case {
    const char* name;
    std::string in;
    int first;       // result of the first call
    int second;      // result of the next call
    bool invalid;    // errno EILSEQ and a report
  };
  const Case cases[] = {
      {"euro", "\xe2\x82\xac", 0x20AC, -1, false},
      {"two bytes", "\xc3\xa9z", 0xE9, 'z', false},
      {"supplementary", "\xf0\x9f\x98\x80", 0xFFFD, -1, false},
      {"bad continuation eats the byte", "\xc3\x41z", '#', 'z', true},
      {"lone continuation", "\x80z", '#', 'z', true},
      {"above 10FFFF", "\xf4\x90\x80\x80", '#', -1, true},
      {"truncated at end of file", "\xe2\x82", '#', -1, true},
      {"byte F8", "\xf8z", '#', 'z', true},
      {"overlong accepted", "\xc1\x81", 'A', -1, false},
      {"encoded surrogate accepted", "\xed\xa0\xbd", 0xD83D, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured().clear();
    FILE* f = Over(c.in);
    errno = 0;
    EXPECT_EQ(fgetcU16(f), c.first);
    EXPECT_EQ(errno, c.invalid ? EILSEQ : 0);
    EXPECT_EQ(fgetcU16(f), c.second);
    fclose(f);
    bool reported = c.invalid || c.first == 0xFFFD;
    std::string log = CapturedText();
    EXPECT_EQ(log.find("Invalid UTF-8 encountered by fgetcU16 (fileno 0x") != std::string::npos,
              reported)
        << log;
    if (reported) {
      EXPECT_EQ(Captured().back(), "--- Unicode interface ------ End of message ------");
    }
  }
  // The report lists the offending bytes.
  Captured().clear();
  FILE* f = Over("\xc3\x41");
  fgetcU16(f);
  fclose(f);
  ASSERT_EQ(Captured().size(), 3u) << CapturedText();
  EXPECT_EQ(Captured()[1].substr(0, 6), " c3 41");
  // Below level 1 nothing is written.
  Install(U16_TRACE_NONE);
  f = Over("\x80");
  EXPECT_EQ(fgetcU16(f), '#');
  fclose(f);
  EXPECT_TRUE(Captured().empty());
}

TEST_F(Utf8Stream, FgetsReadsLinesWithinItsBound)
{
  ORV_UTF16 buf[16];
  FILE* f = Over("ab\ncd");
  EXPECT_EQ(fgetsU16(buf, 3, f), buf);
  EXPECT_EQ(std::u16string(buf), u"ab");
  EXPECT_EQ(fgetsU16(buf, 16, f), buf);
  EXPECT_EQ(std::u16string(buf), u"\n");
  EXPECT_EQ(fgetsU16(buf, 1, f), buf);  // room for the terminator only
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(fgetsU16(buf, 16, f), buf);
  EXPECT_EQ(std::u16string(buf), u"cd");
  EXPECT_EQ(fgetsU16(buf, 16, f), nullptr);  // end of file before any unit
  EXPECT_EQ(fgetsU16(buf, 0, f), nullptr);
  fclose(f);

  f = Over("\xf0\x9f\x98\x80\n");
  EXPECT_EQ(fgetsU16(buf, 16, f), buf);
  EXPECT_EQ(std::u16string(buf), (std::u16string{0xD83D, 0xDE00, u'\n'}));
  fclose(f);
}

// With one unit of room left, a supplementary character stays in the stream
// for the next call instead of being split.
TEST_F(Utf8Stream, SupplementaryCharacterIsNeverSplit)
{
  ORV_UTF16 buf[8];
  FILE* f = Over("a\xf0\x9f\x98\x80" "b");
  EXPECT_EQ(fgetsU16(buf, 3, f), buf);
  EXPECT_EQ(std::u16string(buf), u"a");
  EXPECT_EQ(fgetsU16(buf, 2, f), buf);
  EXPECT_EQ(std::u16string(buf), u"");
  EXPECT_EQ(fgetsU16(buf, 8, f), buf);
  EXPECT_EQ(std::u16string(buf), u"\U0001F600b");
  fclose(f);

  f = Over("a\xf0\x9f\x98\x80");
  EXPECT_EQ(freadU16(buf, 1, 2, f), 1u);
  EXPECT_EQ(buf[0], u'a');
  EXPECT_EQ(freadU16(buf, 2, 1, f), 1u);
  EXPECT_EQ(std::u16string(buf, 2), u"\U0001F600");
  fclose(f);
}

TEST_F(Utf8Stream, InvalidInputInALineIsReportedWithItsContext)
{
  ORV_UTF16 buf[16];
  FILE* f = Over("abc\xc3(d\n");
  errno = 0;
  EXPECT_EQ(fgetsU16(buf, 16, f), buf);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(std::u16string(buf), u"abc#d\n");
  fclose(f);
  const auto& lines = Captured();
  ASSERT_EQ(lines.size(), 5u) << CapturedText();
  EXPECT_NE(lines[0].find("Invalid UTF-8 encountered by fgetsU16 (fileno 0x"), std::string::npos);
  EXPECT_EQ(lines[1].substr(0, 6), " c3 28");
  EXPECT_EQ(lines[2], "Characters previously read:");
  EXPECT_EQ(lines[3].substr(0, 30), " 0061 0062 0063 0023 0064 000a");
  EXPECT_EQ(lines[4], "--- Unicode interface ------ End of message ------");
}

TEST_F(Utf8Stream, StreamErrorGivesNull)
{
  std::string dir = lktest::MakeTempDir("u16stdio");
  std::string path = dir + "/w";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ORV_UTF16 buf[8];
  EXPECT_EQ(fgetsU16(buf, 8, f), nullptr);  // reading a write-only stream fails
  EXPECT_TRUE(ferror(f));
  fclose(f);
  lktest::RemoveTree(dir);
}

TEST_F(Utf8Stream, FreadCountsWholeItems)
{
  ORV_UTF16 buf[8];
  FILE* f = Over("abcde");
  EXPECT_EQ(freadU16(buf, 2, 4, f), 2u);  // five units: two whole items
  EXPECT_EQ(std::u16string(buf, 5), u"abcde");
  fclose(f);
  // Invalid input: reported when the read ends at end of file.
  f = Over("a\xff");
  EXPECT_EQ(freadU16(buf, 1, 8, f), 2u);
  EXPECT_EQ(std::u16string(buf, 2), u"a#");
  fclose(f);
  EXPECT_NE(CapturedText().find("Invalid UTF-8 encountered by freadU16"), std::string::npos);
}

TEST_F(Utf8Stream, StandardInputReaders)
{
  std::string dir = lktest::MakeTempDir("u16stdin");
  std::string path = dir + "/in";
  FILE* w = fopen(path.c_str(), "w");
  fputs("line one\n\xc3\xa9t\xc3\xa9\nlong line here\nraw\xc3\xa9\nlast", w);
  fclose(w);
  ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
  ORV_UTF16 buf[32];
  EXPECT_EQ(getsU16(buf, 32), buf);
  EXPECT_EQ(std::u16string(buf), u"line one");
  EXPECT_EQ(gets_sU16(buf, 32), buf);
  EXPECT_EQ(std::u16string(buf), u"\u00e9t\u00e9");
  EXPECT_EQ(gets_sU16(buf, 5), buf);  // bounded: the rest stays for the next call
  EXPECT_EQ(std::u16string(buf), u"long");
  EXPECT_EQ(gets_sU16(buf, 32), buf);
  EXPECT_EQ(std::u16string(buf), u" line here");
  EXPECT_EQ(gets_sU16(buf, 0), nullptr);
  char b8[16];
  EXPECT_EQ(gets_s8(b8, 16), b8);
  EXPECT_EQ(std::string(b8), "raw\xc3\xa9");  // no decoding
  EXPECT_EQ(gets_s8(b8, 16), b8);
  EXPECT_EQ(std::string(b8), "last");
  b8[0] = 'x';
  EXPECT_EQ(gets_s8(b8, 16), nullptr);
  EXPECT_EQ(b8[0], 0);
  buf[0] = 'x';
  EXPECT_EQ(gets_sU16(buf, 32), nullptr);
  EXPECT_EQ(buf[0], 0);
  lktest::RemoveTree(dir);
}

TEST_F(Utf8Stream, WritingEncodesUnitsAsUtf8)
{
  EXPECT_EQ(Encode({0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Encode({0xD83D}), "#");
  EXPECT_EQ(Encode({0xDE00, 0xD83D, u'x'}), "##x");
  EXPECT_EQ(Encode({0xE9}), "\xc3\xa9");
  EXPECT_EQ(Encode({0x7FF, 0x800, 0xFFFF}), "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf");

  FILE* f = tmpfile();
  EXPECT_EQ(fputcU16(0xD83D, f), 0xD83D);  // no surrogate test: three bytes
  EXPECT_EQ(fputcU16(0x10041, f), 0x41);
  EXPECT_EQ(ReadAll(f), "\xed\xa0\xbd" "A");
  fclose(f);

  // Output beyond the staging area, items and byte count.
  std::u16string many(1000, u'\u20ac');
  f = tmpfile();
  size_t bytes = 0;
  EXPECT_EQ(fwriteU16(many.data(), 4, 250, f, &bytes, 0), 250);
  EXPECT_EQ(bytes, 3000u);
  std::string want;
  for (int i = 0; i < 1000; i++) want += "\xe2\x82\xac";
  EXPECT_EQ(ReadAll(f), want);
  fclose(f);

  f = tmpfile();
  EXPECT_EQ(fputsU16(u"a\u00e9", f), 3);
  EXPECT_EQ(fputsU16(u"", f), 0);
  EXPECT_EQ(fwriteU16Simple(u"xyz", 1, 3, f), 3u);
  EXPECT_EQ(ReadAll(f), "a\xc3\xa9xyz");
  fclose(f);

  testing::internal::CaptureStdout();
  EXPECT_EQ(putsU16(u"ab"), 3);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab\n");
}

TEST_F(Utf8Stream, WriteFailures)
{
  FILE* f = FullDevice();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputcU16(u'a', f), -1);
  EXPECT_EQ(fputsU16(u"abc", f), -1);
  size_t bytes = 77;
  EXPECT_EQ(fwriteU16(u"abc", 1, 3, f, &bytes, 1), -1);  // stop flag: -1
  EXPECT_EQ(bytes, 77u);                                 // byte count not stored
  EXPECT_LT(fwriteU16(u"abc", 1, 3, f, &bytes, 0), 3);   // else a short count
  EXPECT_EQ(bytes, 0u);
  fclose(f);
  // putsU16 fails when standard output cannot be written.
  FILE* saved = stdout;
  stdout = FullDevice();
  int r = putsU16(u"ab");
  fclose(stdout);
  stdout = saved;
  EXPECT_EQ(r, -1);
}
