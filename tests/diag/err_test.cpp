// Error information: recording, message numbers and argument lists, the
// message file, replacing fields, copies to and from callers and peers, the
// text form and the trace block.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diag/trc_fixture.h"
#include "os/os.h"

namespace {

using trctest::TrcTest;

// Shorthand for reading one field of the current error area as text.
std::u16string Fld(int n) { return ErrGetFld(n); }

const char16_t kNi[] = u"NI (network interface)";

// asctime's text of the local time between two readings of the clock,
// without the line end; empty when the field holds neither.
std::u16string AsctimeBetween(time_t from, time_t to, const std::u16string& field) {
  // The time field is written between the two clock readings, so each second in between is tried
  // and the one matching the field is returned.
  for (time_t t = from; t <= to; ++t) {
    struct tm lt;
    char at[64];
    // A second that can't be converted is skipped.
    if (NtLocaltimeR(&t, &lt) == nullptr || asctime_r(&lt, at) == nullptr) continue;
    std::u16string want = lktest::U16(std::string(at, strcspn(at, "\n")));
    if (want == field) return want;
  }
  return u"";
}

TEST_F(TrcTest, ErrSetWorkedExample) {
  time_t before = time(nullptr);
  // The arguments after the detail format fill it: "NiPConnect" and "host1".
  ASSERT_EQ(ErrSet(kNi, 38, u"nixxi.cpp", 812, u"NIECONN_REFUSED", -10, u"%s: connect to %s refused",
                   u"NiPConnect", u"host1"),
            0);
  ASSERT_TRUE(ErrIsSet());
  // Fields 0 and 20 hold the eyecatcher and field 1 holds "1". Numbers such as the return code are
  // stored as decimal text.
  EXPECT_EQ(Fld(0), u"*ERR*");
  EXPECT_EQ(Fld(1), u"1");
  EXPECT_EQ(Fld(ERR_FLD_ERROR), u"NIECONN_REFUSED");
  EXPECT_EQ(Fld(ERR_FLD_RC), u"-10");
  EXPECT_EQ(Fld(ERR_FLD_COMPONENT), kNi);
  EXPECT_EQ(Fld(ERR_FLD_RELEASE), u"700");
  EXPECT_EQ(Fld(ERR_FLD_VERSION), u"38");
  EXPECT_EQ(Fld(ERR_FLD_MODULE), u"nixxi.cpp");
  EXPECT_EQ(Fld(ERR_FLD_LINE), u"812");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL), u"NiPConnect: connect to host1 refused");
  // 24 characters: asctime's text without its line end.
  EXPECT_EQ(Fld(ERR_FLD_TIME).size(), 24u);
  EXPECT_EQ(AsctimeBetween(before, time(nullptr), Fld(ERR_FLD_TIME)), Fld(ERR_FLD_TIME)) << "asctime's text";
  // ErrSet leaves the system-call fields empty; only ErrSetSys fills them.
  EXPECT_EQ(Fld(ERR_FLD_SYSCALL), u"");
  EXPECT_EQ(Fld(ERR_FLD_ERRNO), u"");
  EXPECT_EQ(Fld(ERR_FLD_ERRNO_TEXT), u"");
  EXPECT_EQ(Fld(ERR_FLD_COUNTER), u"1");
  // Fields 15 to 19 stay empty here because no message number length is set.
  for (int f : {15, 16, 17, 18, 19}) EXPECT_EQ(Fld(f), u"") << f;
  EXPECT_EQ(Fld(20), u"*ERR*");
  // ErrGetText gives the error field.
  EXPECT_EQ(std::u16string(ErrGetText()), u"NIECONN_REFUSED");
}

TEST_F(TrcTest, ErrSetMessageNumberAndArguments) {
  // A length of 3 is taken; 11 is refused with -4.
  ASSERT_EQ(ErrSetMsgNoLen(3), 0);
  EXPECT_EQ(ErrSetMsgNoLen(11), -4);
  // Arguments after the detail format fill the error format first, then the detail: 5 goes to
  // "text %d", and "NiRead" and 9 go to the detail. With a length of 3, the leading "(042)" and
  // "(123)" are stripped and kept as message numbers.
  ErrSet(kNi, 38, u"m", 1, u"(042)text %d", 7, u"(123)%s: hdl %d lost", 5, u"NiRead", 9);
  EXPECT_EQ(Fld(ERR_FLD_ERROR), u"text 5");
  EXPECT_EQ(Fld(ERR_FLD_DESCR_MSG_NO), u"042");
  EXPECT_EQ(Fld(ERR_FLD_DESCR_VARGS), u"5");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL), u"NiRead: hdl 9 lost");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_MSG_NO), u"123");
  // An argument list keeps each argument as text, separated by ";;;;".
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_VARGS), u"NiRead;;;;9");
  // Without a message number the lists are not kept by ErrSet ...
  ErrSet(kNi, 38, u"m", 1, u"text", 7, u"%s: %d%%", u"Op", 3);
  // "%%" gives a single percent sign.
  EXPECT_EQ(Fld(ERR_FLD_DETAIL), u"Op: 3%");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_MSG_NO), u"");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_VARGS), u"");
  // ... but always by ErrSetSys.
  ErrSetSys(kNi, 38, u"m", 1, 0, u"text", 7, u"%s: %d", u"socket", EMFILE, u"Op", 3);
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_VARGS), u"Op;;;;3");
  EXPECT_EQ(Fld(ERR_FLD_SYSCALL), u"socket");
  EXPECT_EQ(Fld(ERR_FLD_ERRNO), std::u16string(trctest::U16(std::to_string(EMFILE))));
  // The errno text is the system's text for EMFILE.
  EXPECT_EQ(Fld(ERR_FLD_ERRNO_TEXT), u"Too many open files");
}

TEST_F(TrcTest, ZeroNumbersGiveEmptyFields) {
  // Zero numbers and a null module give empty fields, not "0".
  ErrSet(u"C", 0, nullptr, 0, u"t", 0, u"d");
  EXPECT_EQ(Fld(ERR_FLD_VERSION), u"");
  EXPECT_EQ(Fld(ERR_FLD_RC), u"");
  EXPECT_EQ(Fld(ERR_FLD_LINE), u"");
  EXPECT_EQ(Fld(ERR_FLD_MODULE), u"");
}

TEST_F(TrcTest, OverflowEmptiesTheArea) {
  Open("over", 1, 1);
  ErrSet(kNi, 38, u"m", 1, u"t", 1, u"d");
  std::u16string big(300, u'w');
  // Two 300-unit texts don't fit the area: ErrSet returns -1 and empties it. The failure is traced
  // with the component it came from.
  EXPECT_EQ(ErrSet(kNi, 38, u"m", 1, u"%s", 1, u"%s", big.c_str(), big.c_str()), -1);
  EXPECT_FALSE(ErrIsSet());
  EXPECT_EQ(Fld(ERR_FLD_ERROR), u"");
  std::string body = Body("over", 1);
  EXPECT_NE(body.find("*** ERROR => ErrISetSys: error info too large [err.cpp"), std::string::npos) << body;
  EXPECT_NE(body.find("\nCOMPONENT   NI (network interface)\n"), std::string::npos);
}

TEST_F(TrcTest, SystemErrorWithLogFlagWritesLogLine) {
  Open("q0i", 1, 1);
  TrcTimeResolution = 0;
  ErrSetSys(kNi, 38, u"nixxi.cpp", 99, 1, u"NIEINTERN", -1, u"%s: open failed", u"open", ENOENT,
            u"NiIOpen");
  // The log line joins the detail, the system call, the errno with its text, the module and the
  // line.
  EXPECT_EQ(Body("q0i", 1),
            "***LOG Q0I=> NiIOpen: open failed: open (2: No such file or directory) [nixxi.cpp 99]\n");
  // TrcLocation gets the module and the line, with the line right-aligned in four places.
  EXPECT_EQ(std::u16string(TrcLocation), u"nixxi.cpp   99");
}

TEST_F(TrcTest, MessageFileTranslatesWithArguments) {
  std::string file = Path("errmsg");
  {
    std::ofstream out(file);
    // Each line is a language letter, a message number and a text with & placeholders.
    out << "D123Verbindung zu &1 abgelehnt\n"
        << "E12Short number\n"
        << "E123Connection to &1 refused\n"
        << "E124&2 before &1, then & and &\n";
  }
  setenv("ERR_MSG_FILE", file.c_str(), 1);
  ErrSetMsgNoLen(3);
  ErrSet(kNi, 38, u"m", 1, u"(123)Connection to %s refused", -10, u"(124)%s %s", u"h", u"a", u"b");
  const ORV_UTF16* error = nullptr;
  const ORV_UTF16* detail = nullptr;
  ASSERT_EQ(ErrGetLang(u'E', nullptr, nullptr, nullptr, nullptr, &error, nullptr, &detail, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(std::u16string(error), u"Connection to h refused");
  // The detail "(124)%s %s" had "a" and "b": &2 and &1 pick by number, and each bare & takes the
  // next argument in order.
  EXPECT_EQ(std::u16string(detail), u"b before a, then a and b");
  // 'D' selects that language's line. A blank, and 'F', which has no line in the file, both give
  // the E text.
  EXPECT_EQ(std::u16string(ErrGetFldLang(ERR_FLD_ERROR, u'D')), u"Verbindung zu h abgelehnt");
  EXPECT_EQ(std::u16string(ErrGetFldLang(ERR_FLD_ERROR, u' ')), u"Connection to h refused");
  EXPECT_EQ(std::u16string(ErrGetFldLang(ERR_FLD_ERROR, u'F')), u"Connection to h refused");
  unsetenv("ERR_MSG_FILE");
}

// The message file lies by a fixed name in the working directory: a FIFO
// there never holds the process, and a link is not followed; the texts stay
// as given.
TEST_F(TrcTest, MessageFileBehindALinkOrAFifoIsNotRead) {
  const std::string real = Path("messages"), file = Path("errmsg");
  { std::ofstream(real) << "E123Text of the file for &1\n"; }
  // Each pass puts a FIFO, then a link to a file with a different text, under the name. Either way
  // the error text stays as ErrSet formed it.
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    errResetForTest();
    unlink(file.c_str());
    ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0600) : symlink(real.c_str(), file.c_str()), 0);
    setenv("ERR_MSG_FILE", file.c_str(), 1);
    ErrSetMsgNoLen(3);
    ErrSet(kNi, 38, u"m", 1, u"(123)Connection to %s refused", -10, u"(124)%s %s", u"h", u"a", u"b");
    EXPECT_EQ(std::u16string(ErrGetFldLang(ERR_FLD_ERROR, u'E')), u"Connection to h refused");
  }
  unsetenv("ERR_MSG_FILE");
}

TEST(ErrMerge, Placeholders) {
  struct Case {
    const char16_t* text;
    const char16_t* vargs;
    const char16_t* merged;
  } cases[] = {
      {u"to &1 refused", u"h", u"to h refused"},
      {u"&0/&1/&2", u"x;;;;y", u"x/x/y"},
      {u"& & &", u"a;;;;b", u"a b "},
      {u"&3 missing", u"a", u" missing"},
      {u"no args &", u"", u"no args "},
      {u"end &", u"z", u"end z"},
  };
  // "&0" and "&1" both give the first argument, and a bare & takes the next one. A number with no
  // argument, or a & with none left, gives nothing.
  for (const Case& c : cases) {
    ORV_UTF16 out[64];
    EXPECT_EQ(ErrMergeTxt(out, 64, c.text, c.vargs), 0);
    EXPECT_EQ(std::u16string(out), c.merged);
  }
}

TEST_F(TrcTest, ReplaceFields) {
  // With no error set, replacing is refused with -2.
  EXPECT_EQ(ErrReplace(ERR_FLD_RC, -17), -2);
  ErrSet(u"SI", 1, u"m", 1, u"t", 5, u"d");
  EXPECT_EQ(ErrReplace(ERR_FLD_RC, -17), 0);
  EXPECT_EQ(ErrReplace(ERR_FLD_COMPONENT, kNi), 0);
  EXPECT_EQ(Fld(ERR_FLD_RC), u"-17");
  EXPECT_EQ(Fld(ERR_FLD_COMPONENT), kNi);
  // Text fields accept a format with arguments.
  EXPECT_EQ(ErrReplace(ERR_FLD_LOCATION, u"%s:%d", u"host", 3200), 0);
  EXPECT_EQ(Fld(ERR_FLD_LOCATION), u"host:3200");
  EXPECT_EQ(ErrReplace(ERR_FLD_ERRNO, EBADF), 0);
  // Replacing the errno also sets its text.
  EXPECT_EQ(Fld(ERR_FLD_ERRNO_TEXT), u"Bad file descriptor");
  ErrSetMsgNoLen(2);
  EXPECT_EQ(ErrReplace(ERR_FLD_DETAIL, u"(77)%s gone", u"peer"), 0);
  EXPECT_EQ(Fld(ERR_FLD_DETAIL), u"peer gone");
  // With a message number length set, a "(77)" prefix is stripped and kept, as with ErrSet.
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_MSG_NO), u"77");
  EXPECT_EQ(Fld(ERR_FLD_DETAIL_VARGS), u"peer");
  // The time field and numbers past 20 can't be replaced: -3.
  EXPECT_EQ(ErrReplace(ERR_FLD_TIME, u"now"), -3);
  EXPECT_EQ(ErrReplace(21, u"x"), -3);
  // Replacements leave the counter at 1.
  EXPECT_EQ(Fld(ERR_FLD_COUNTER), u"1");
  // Too large: refused, the area stays as it was.
  std::u16string big(480, u'b');
  // 480 units don't fit: -1, and the module keeps "m".
  EXPECT_EQ(ErrReplace(ERR_FLD_MODULE, big.c_str()), -1);
  EXPECT_EQ(Fld(ERR_FLD_MODULE), u"m");
}

TEST_F(TrcTest, NetworkFormRoundTrip) {
  // Non-ASCII texts, so the network form needs more than one byte for some units.
  ErrSetLocation(u"host %s", u"äöü€");
  ErrSet(kNi, 38, u"nixxi.cpp", 812, u"NIECONN_REFUSED", -10, u"%s: ⊗", u"NiPConnect");
  const ORV_UTF16* area;
  int len;
  ASSERT_EQ(ErrGetArea(&area, &len), 0);
  std::vector<ORV_UTF16> saved(area, area + len);
  char net[2000];
  int bytes = 0;
  ASSERT_EQ(ErrCpIntToNet(net, &bytes, sizeof net), 0);
  // There are more bytes than UTF-16 units because of those characters.
  EXPECT_GT(bytes, len);
  // A 10-byte buffer is too small: -8.
  EXPECT_EQ(ErrCpIntToNet(net, &bytes, 10), -8);
  ErrClear();
  ASSERT_EQ(ErrCpNetToInt2(net, bytes), 0);
  ASSERT_EQ(ErrGetArea(&area, &len), 0);
  // The area read back is identical unit for unit.
  EXPECT_EQ(std::vector<ORV_UTF16>(area, area + len), saved);
  EXPECT_EQ(Fld(ERR_FLD_LOCATION), u"host äöü€");
}

TEST_F(TrcTest, NetworkFormWithDamagedEyecatcher) {
  ErrSet(kNi, 38, u"m", 1, u"t", -1, u"d");
  char net[1000];
  int bytes = 0;
  ASSERT_EQ(ErrCpIntToNet(net, &bytes, sizeof net), 0);
  net[bytes - 3] = 'X';  // the closing "*ERR*" becomes "*ERX*"
  EXPECT_EQ(ErrCpNetToInt2(net, bytes), -6);
  const ORV_UTF16* area;
  int len;
  ASSERT_EQ(ErrGetArea(&area, &len), 0);
  // With ASCII only, the network form has one byte per unit. The damaged area is still taken in
  // whole while -6 is returned, and later reads reject it with -6 too.
  EXPECT_EQ(len, bytes);
  EXPECT_EQ(std::u16string(area + len - 6), u"*ERX*");
  EXPECT_EQ(ErrIGet(u' ', nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            -6);
  // 501 bytes are more than the area takes: -1.
  EXPECT_EQ(ErrCpNetToInt2(net, 501), -1);
}

TEST_F(TrcTest, NetworkFormInEbcdic) {
  // "*ERR*", "1", 18 empty texts and "*ERR*" in EBCDIC.
  std::vector<unsigned char> net = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C, 0x00, 0xF1, 0x00};
  // Each empty text is just its zero byte, making 32 bytes in all.
  for (int i = 0; i < 18; i++) net.push_back(0);
  for (unsigned char c : {0x5C, 0xC5, 0xD9, 0xD9, 0x5C, 0x00}) net.push_back(c);
  ASSERT_EQ(ErrCpNetToInt2(net.data(), (int)net.size()), 0);
  EXPECT_EQ(Fld(1), u"1");
  EXPECT_EQ(Fld(20), u"*ERR*");
  // Five bytes are not an EBCDIC eyecatcher (nor a valid area).
  EXPECT_EQ(ErrCpNetToInt2(net.data(), 5), -6);
}

TEST_F(TrcTest, CopyToAndFromCallers) {
  ErrSet(kNi, 38, u"m", 1, u"t", -1, u"d");
  const ORV_UTF16* area;
  int len;
  ASSERT_EQ(ErrGetArea(&area, &len), 0);
  std::vector<ORV_UTF16> buf(len);
  // ErrCpFrom needs room for the whole area, len units; one less gives -1.
  EXPECT_EQ(ErrCpFrom(buf.data(), len - 1), -1);
  ASSERT_EQ(ErrCpFrom(buf.data(), len), 0);
  ErrClear();
  // After ErrClear there is no area: -2.
  EXPECT_EQ(ErrGetArea(&area, &len), -2);
  ASSERT_EQ(ErrCpTo(buf.data(), (int)buf.size()), 0);
  EXPECT_EQ(Fld(ERR_FLD_DETAIL), u"d");
  // Copying the area back in raises the counter to 2.
  EXPECT_EQ(Fld(ERR_FLD_COUNTER), u"2");
  // Changing a unit of the first eyecatcher makes ErrCpTo refuse with -6.
  buf[1] = u'X';
  EXPECT_EQ(ErrCpTo(buf.data(), (int)buf.size()), -6);
  std::vector<ORV_UTF16> big(501, 0);
  // More than 500 units are refused by ErrCpTo (-1) and by ErrSetLength (-4).
  EXPECT_EQ(ErrCpTo(big.data(), 501), -1);
  EXPECT_EQ(ErrSetLength(501), -4);
}

TEST_F(TrcTest, IGetChecks) {
  const ORV_UTF16* rc = u"untouched";
  // With no error set, ErrGet returns -2 and still sets the requested field to an empty text.
  EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr),
            -2);
  EXPECT_EQ(std::u16string(rc), u"");
  ErrSet(kNi, 38, u"m", 1, u"t", -1, u"d");
  const ORV_UTF16* area;
  int len;
  ErrGetArea(&area, &len);
  EXPECT_EQ(ErrSetLength(len - 1), 0);  // cuts the closing eyecatcher's terminator
  EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr),
            -6);
  // "*ERR*" and "*ERR*" with too few texts between.
  ORV_UTF16 shortArea[] = u"*ERR*\0x\0*ERR*";
  // 14 units: "*ERR*" and its zero, "x" and its zero, then "*ERR*" and the literal's final zero.
  ASSERT_EQ(ErrCpTo(shortArea, 14), 0);
  EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr),
            -7);
}

TEST_F(TrcTest, TraceBlockAndTextForm) {
  Open("block", 1, 1);
  TrcTimeResolution = 0;
  ErrSetLocation(u"here");
  // A detail long enough to wrap in the block.
  std::u16string longDetail =
      u"NiPConnect: the connection to the standalone enqueue server was refused by the peer";
  ErrSet(kNi, 38, u"nixxi.cpp", 812, u"NIECONN_REFUSED", -10, u"%s", longDetail.c_str());
  ASSERT_EQ(ErrTrace(TrcFileDefault), 0);
  // The block is framed by lines of 77 stars.
  std::string stars(77, '*');
  std::string body = Body("block", 1);
  std::string head = "\n" + stars + "\n*\n*  LOCATION    here\n*  ERROR       NIECONN_REFUSED\n*\n*  TIME        ";
  EXPECT_EQ(body.substr(0, head.size()), head) << body;
  // A long detail continues on the next line, indented to the value column; every line begins with
  // "*  ".
  EXPECT_NE(body.find("*  COMPONENT   NI (network interface)\n*  VERSION     38\n*  RC          -10\n"
                      "*  MODULE      nixxi.cpp\n*  LINE        812\n"
                      "*  DETAIL      NiPConnect: the connection to the standalone enqueue server\n"
                      "*              was refused by the peer\n*  COUNTER     1\n" +
                      stars + "\n\n"),
            std::string::npos)
      << body;
  std::u16string text = ErrGetAsText(u' ');
  // The text form uses the same labels without the star prefix.
  EXPECT_EQ(text.substr(0, 44), u"LOCATION    here\nERROR       NIECONN_REFUSED");
  EXPECT_NE(text.find(u"\nCOUNTER     1\n"), std::u16string::npos);
  ErrClear();
  // After ErrClear there is nothing to trace: -2, and the text form is empty.
  EXPECT_EQ(ErrTrace(TrcFileDefault), -2);
  EXPECT_EQ(std::u16string(ErrGetAsText(u' ')), u"");
}

TEST(ErrMisc, ReleaseVersionAndErrnoText) {
  ORV_UTF16 b[8];
  ErrGetRelease(b, 8);
  EXPECT_EQ(std::u16string(b), u"700");
  EXPECT_EQ(ErrGetVersion(), 2);
  ORV_UTF16 t[6];
  EXPECT_EQ(ErrErrnoText(ENOENT, t, 6), t);
  // The text is cut to fit with its terminator, five units in a six-unit buffer; a size of 0 gives
  // nullptr.
  EXPECT_EQ(std::u16string(t), u"No su");
  EXPECT_EQ(ErrErrnoText(ENOENT, t, 0), nullptr);
}

}  // namespace
