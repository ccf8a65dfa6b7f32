// Unicode-interface diagnostics: framing and cutting of messages, the dumps,
// the reports and their levels, and the version check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "text/text.h"
#include "text/u16_testutil.h"

using u16test::CaptureFixture;
using u16test::Captured;
using u16test::CapturedText;

namespace {

const char kClosing[] = "--- Unicode interface ------ End of message ------";

// Builds the first line the writer is expected to produce, with this process's pid, so it matches
// only messages written in this process.
std::string Header(const char* file, int line)
{
  return "--- Unicode interface [" + std::string(file) + " line " + std::to_string(line) +
         "] pid = " + std::to_string(getpid()) + " :";
}

// Inherits the capturing writer at level 4 from CaptureFixture; each test starts with an empty
// capture.
class U16Diag : public CaptureFixture {};

}  // namespace

TEST_F(U16Diag, DefaultWriterFramesAMessageOnStandardError)
{
  // Puts back the default writer so the message reaches standard error, where CaptureStderr can
  // see it; each part of the framed message ends with its own newline.
  U16ErrWriter = U16DefaultErrWriter;
  testing::internal::CaptureStderr();
  U16ErrMsg("Buffer overflow (floating point output)", "prt.c", 42, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Header("prt.c", 42) + "\nBuffer overflow (floating point output)\n" + kClosing + "\n");
}

TEST_F(U16Diag, MessagesAreCutToTheirLength)
{
  // A file name that makes the header exactly 50 characters.
  std::string file(50 - Header("", 1).size(), 'f');
  // The header without a file name depends on how many digits the pid has, so the name's length is
  // computed rather than fixed.
  ASSERT_EQ(Header(file.c_str(), 1).size(), 50u);
  std::string text(400, 't');
  U16ErrMsg(text.c_str(), file.c_str(), 1, 1);
  U16ErrMsg(text.c_str(), file.c_str(), 1, 0);
  ASSERT_EQ(Captured().size(), 2u);
  // With framing the total is 316: the 50-character header, a newline, 214 text characters, a
  // newline and the 50-character closing line.
  EXPECT_EQ(Captured()[0], Header(file.c_str(), 1) + "\n" + std::string(214, 't') + "\n" + kClosing);
  EXPECT_EQ(Captured()[0].size(), 316u);
  // Without framing there is no closing line, so more text fits: 50 + 1 + 266 = 317.
  EXPECT_EQ(Captured()[1], Header(file.c_str(), 1) + "\n" + std::string(266, 't'));
  EXPECT_EQ(Captured()[1].size(), 317u);
  // The file name of the header is cut at 60 characters.
  Captured().clear();
  std::string longName(100, 'n');
  U16ErrMsg("x", longName.c_str(), 3, 1);
  // A position of 0 means the header, with the name cut to 60 characters, starts the message.
  EXPECT_EQ(Captured()[0].find(Header(std::string(60, 'n').c_str(), 3)), 0u);
}

TEST_F(U16Diag, DumpsOfBytesAndUnits)
{
  const unsigned char bytes[] = {0x41, 0x20, 0xC3};
  U16DumpBytes(bytes, 3);
  ASSERT_EQ(Captured().size(), 1u);
  // Each byte takes three characters, padded to 16 bytes (48), then " |", 16 character cells with
  // non-printing bytes and even the space shown as '.', then "|": 48 + 2 + 16 + 1 = 67.
  std::string want = " 41 20 c3" + std::string(48 - 9, ' ') + " |A.." + std::string(13, ' ') + "|";
  EXPECT_EQ(Captured()[0], want);
  EXPECT_EQ(Captured()[0].size(), 67u);

  Captured().clear();
  unsigned char seventeen[17];
  // Bytes 0x7C to 0x8C fill one line of 16; the seventeenth byte, 0x8c, starts a second line.
  for (int i = 0; i < 17; i++) seventeen[i] = (unsigned char)(0x7C + i);
  U16DumpBytes(seventeen, 17);
  ASSERT_EQ(Captured().size(), 2u);
  EXPECT_EQ(Captured()[0].substr(49), "||}~.............|");
  EXPECT_EQ(Captured()[1].substr(0, 4), " 8c ");

  Captured().clear();
  const ORV_UTF16 units[9] = {u'a', u' ', 0x7F, 0x80, 0x20AC, u'b', u'c', u'd', u'e'};
  U16DumpUnits(units, 9);
  ASSERT_EQ(Captured().size(), 2u);
  // Eight units per line at five characters each (40), then "  |", eight cells and "|", giving 52;
  // here a space and 0x7F appear as themselves, and 0x80 and 0x20AC appear as '.'.
  EXPECT_EQ(Captured()[0], " 0061 0020 007f 0080 20ac 0062 0063 0064  |a \x7f..bcd|");
  EXPECT_EQ(Captured()[0].size(), 52u);
  EXPECT_EQ(Captured()[1], " 0065" + std::string(35, ' ') + "  |e       |");

  Captured().clear();
  // A count of zero writes no line at all, not even an empty one.
  U16DumpUnits(units, 0);
  U16DumpBytes(bytes, 0);
  EXPECT_TRUE(Captured().empty());
}

TEST_F(U16Diag, InvalidUtf8ReportRescansTheSource)
{
  ORV_UTF16 dest[8];
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte; the report dumps the
  // bytes from 0xC3 on, then the units converted before it.
  U16InvalidUtf8(dest, "abc\xc3\x28", 8, "cv.c", 9, "Utf8ToUtf16");
  ASSERT_EQ(Captured().size(), 5u) << CapturedText();
  EXPECT_EQ(Captured()[0], Header("cv.c", 9) + "\nUtf8ToUtf16 encountered invalid UTF-8");
  EXPECT_EQ(Captured()[1].substr(0, 6), " c3 28");
  EXPECT_EQ(Captured()[2], "Characters previously read:");
  EXPECT_EQ(Captured()[3].substr(0, 15), " 0061 0062 0063");
  EXPECT_EQ(Captured()[4], kClosing);

  Captured().clear();
  // With valid input no offending byte is found, so there is no byte dump; the units show the
  // whole text together with its terminating 0000.
  U16InvalidUtf8(dest, "fine", 8, "cv.c", 10, "fn");
  ASSERT_EQ(Captured().size(), 4u) << CapturedText();
  EXPECT_NE(Captured()[0].find("fn encountered invalid UTF-8 (but where?)"), std::string::npos);
  EXPECT_EQ(Captured()[1], "Characters previously read:");
  EXPECT_EQ(Captured()[2].substr(0, 25), " 0066 0069 006e 0065 0000");

  // This scan takes four-byte sequences as invalid, the lead alone offending.
  Captured().clear();
  U16InvalidUtf8(nullptr, "\xf0\x9f\x98\x80", 0, "cv.c", 11, "fn");
  ASSERT_GE(Captured().size(), 2u);
  EXPECT_EQ(Captured()[1].substr(0, 4), " f0 ");

  Captured().clear();
  // At level 0 the report writes nothing, even for an invalid byte.
  U16TraceLevel = 0;
  U16InvalidUtf8(dest, "\xff", 8, "cv.c", 12, "fn");
  EXPECT_TRUE(Captured().empty());
}

TEST_F(U16Diag, ReportsAndTheirLevels)
{
  struct Case {
    const char* name;
    void (*report)();
    int quietBelow;  // the lowest level that writes
    const char* text;
  };
  const Case cases[] = {
      {"internal", [] { U16InternalError("a.c", 1); }, 1, "\nInternal error\n"},
      {"memory", [] { U16OutOfMemory("mallocU16", "a.c", 2); }, 1,
       "\nmallocU16 : malloc : Out of memory.\n"},
      {"array", [] { U16ArrayTooSmall("MAX_NDIGITS", "excvtU16", "wstring", "a.c", 3); }, 1,
       "\nFunction excvtU16 :\nArray wstring length MAX_NDIGITS is too small.\n"},
      {"format", [] { U16FormatError(u"%q", u'q', "a.c", 4); }, 4,
       "\nError in format string at or near 'q':\n%q\n"},
      {"file", [] { U16FileTrace("name", 3, "open", "a.c", 5); }, 0,
       "\nopen \"name\" (fileno 0x3)\n"},
  };
  for (const auto& c : cases) {
    for (int level : {0, 1, 4}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      Install(level);
      testing::internal::CaptureStderr();
      // Cleared so that an ENOMEM afterwards can only have come from the report.
      errno = 0;
      c.report();
      std::string err = testing::internal::GetCapturedStderr();
      // For example, the format case at level 1 gives 1 >= 4, which is false, so its text must not
      // appear.
      bool writes = level >= c.quietBelow;
      EXPECT_EQ(CapturedText().find(c.text) != std::string::npos, writes) << CapturedText();
      if (writes) {
        EXPECT_NE(CapturedText().find(kClosing), std::string::npos);
      }
      // The out-of-memory report also writes its line directly to standard error, outside the
      // capturing writer.
      if (std::string(c.name) == "memory") {
        EXPECT_EQ(errno, ENOMEM);  // at every level
        // Written straight to standard error as well, when written at all.
        EXPECT_EQ(err, writes ? "mallocU16 : malloc : Out of memory.\n" : "");
      }
    }
  }
  // Long texts are cut: format text at 127 characters, names as stated.
  Install(4);
  std::u16string fmt(300, u'f');
  U16FormatError(fmt.c_str(), u'f', "a.c", 6);
  std::string head = "Error in format string at or near 'f':\n";
  // The heading takes 39 characters, so 127 - 39 = 88 units of the 300-unit format string remain.
  EXPECT_NE(CapturedText().find(head + std::string(127 - head.size(), 'f') + "\n" + kClosing),
            std::string::npos);
  Captured().clear();
  std::string longName(100, 'x');
  // The operation is cut to its first ten characters and the name is shown as "..." followed by 80
  // characters; the file number is written in hex.
  U16FileTrace(longName.c_str(), 255, "operation-long", "a.c", 7);
  EXPECT_NE(CapturedText().find("operation- \"..." + std::string(80, 'x') + "\" (fileno 0xff)"),
            std::string::npos);
}

TEST_F(U16Diag, SetTraceReportsTheChange)
{
  // At the initial level 4, setting 0 is silent.
  U16SetTrace(nullptr, 0);
  // The level changes even when the change is not reported.
  EXPECT_EQ(U16TraceLevel, 0);
  EXPECT_TRUE(Captured().empty());
  U16SetTrace(nullptr, 16);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_NE(Captured()[0].find(" :\nU16 trace level set to high\n"), std::string::npos);
  // Above level 4 even a switch-off is reported.
  Captured().clear();
  U16SetTrace(nullptr, 0);
  EXPECT_NE(CapturedText().find("U16 trace level set to none\n"), std::string::npos);
  Captured().clear();
  // Level 7 has no name, so the text after "set to " is empty.
  U16SetTrace(nullptr, 7);
  EXPECT_NE(CapturedText().find("U16 trace level set to \n"), std::string::npos);
}

TEST_F(U16Diag, UnalignedStringCheck)
{
  // The buffer is aligned to 2, so text + 1 is odd; the check returns its argument unchanged in
  // both cases and only reports the odd one, showing the first 80 of its 99 characters.
  alignas(2) char text[100];
  memset(text, 'u', sizeof text);
  text[99] = 0;
  EXPECT_EQ(dbgAlignCheckStringU16(text), text);
  EXPECT_TRUE(Captured().empty());
  EXPECT_EQ(dbgAlignCheckStringU16(text + 1), text + 1);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0], Header("<unknown>", 0) +
                               "\ndbgAlignCheckStringU16(): ERROR: The following string is "
                               "unaligned:\n" +
                               std::string(80, 'u') + "\n" + kClosing);
}

TEST_F(U16Diag, VersionTextAndCheck)
{
  ORV_UTF16 v[64];
  EXPECT_EQ(U16GetVersion(v, 64), 28);
  EXPECT_EQ(std::u16string(v), u"2.0025  May 21 2007 20:14:10");
  // The text is compared by count, so the test does not depend on a terminator being written at
  // size 4.
  EXPECT_EQ(U16GetVersion(v, 4), 4);
  EXPECT_EQ(std::u16string(v, 4), u"2.00");
  EXPECT_EQ(U16WidenCopy(v, "ab", 8), 2);
  EXPECT_EQ(std::u16string(v), u"ab");

  struct Case {
    const char* expected;
    int force;
    int level;
    int result;
    size_t lines;  // written: "Wrong version." and/or the version line
  };
  // A matching version writes nothing unless forced or at level 16; .0002.0030 and .0003 fail with
  // 4; .0002.0010 passes silently; level 0 silences a failure but still returns 4.
  const Case cases[] = {
      {U16VersionText, 0, 4, 0, 0},
      {U16VersionText, 1, 4, 0, 1},
      {U16VersionText, 0, 16, 0, 1},
      {"@(#) duziziv16.0002.0030  later", 0, 4, 4, 2},
      {"@(#) duziziv16.0002.0030  later", 0, 0, 4, 0},
      {"@(#) duziziv16.0002.0010  earlier", 0, 4, 0, 0},
      {"@(#) duziziv16.0003.0025", 0, 4, 4, 2},
      {"@(#) other.0002.0025", 1, 0, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " force " + std::to_string(c.force) + " level " +
                 std::to_string(c.level));
    Install(c.level);
    EXPECT_EQ(U16CheckVersion(c.expected, c.force), c.result);
    ASSERT_EQ(Captured().size(), c.lines) << CapturedText();
    // Only a failure that is reported writes "Wrong version." before the version line; every case
    // that writes anything ends with the version line.
    if (c.lines == 2) {
      EXPECT_EQ(Captured()[0], "duziziv16[..]: Wrong version.");
    }
    if (c.lines) {
      EXPECT_EQ(Captured().back().find("duziziv16[..] version: @(#) duziziv16.0002.0025  May 21 "
                                       "2007 20:14:10 ["),
                0u);
    }
  }
}
