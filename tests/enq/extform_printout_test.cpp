// Printouts of the request record, the statistics record and a query form into
// the trace, and the statistics report on standard output, in their formats
// and under their level gates.
#include <gtest/gtest.h>

#include "extform_fixture.h"
#include "support/in_order.h"

using namespace exttest;

namespace {

class ExtPrintout : public ExtTest {};

// Fixed-width fields keep their trailing blanks, so each expected line pins the width: User is
// padded to 58 characters, Uname to 12, Tcode to 20 and Obj to 16. OpCode shows both the character
// and its code, 49. The two granule lines stop before the padding ends, so their full width is not
// checked.
TEST_F(ExtPrintout, RequestPrintoutShowsEveryFieldAtFullWidth) {
  FillRecord(u'1', {{u'E', u"TAB1", u"KEY1"}, {u'X', u"TAB2", u"KEY2"}});
  // 1360 is the two-granule form's total: 616 + 2 × 368 = 1352, rounded up to 16.
  EnqGlobalReq.Size = 1360;
  EnqPrintGlobalRequest();
  std::string t = Trace();
  const char* lines[] = {
      "\n***** Printing the Global-Form Request ******\n\n",
      "Size.........: 1360\n",
      "ActGranules..: 2\n",
      "WildcardChar.: @\n",
      "Stamp........: 1.2.3\n",
      "OpCode.......: 1 49\n",
      "OpMode.......: 1\n",
      "ReturnCode...: -2\n",
      "User.........: OWNER-A                                                   \n",
      "UsTp.........: 2\n",
      "Client.......: 100\n",
      "Uname........: MILLER      \n",
      "Tcode........: TX01                \n",
      "Obj..........: EOBJ            \n",
      "CollUname....: SMITH       \n",
      "CollObj .....: COBJ            \n",
      "OwnCollisions:   -1\n",
      "Gra[0] E TAB1                           KEY1 ",
      "Gra[1] X TAB2",
  };
  ASSERT_TRUE(lktest::InOrder(t, lines));
}

TEST_F(ExtPrintout, StatisticsPrintoutShowsNonZeroFieldsOnly) {
  EnqGlobalStat.FetchOp = 60;
  EnqGlobalStat.T_WaitLock_Sum_1000s = 7;
  EnqGlobalStat.Unnamed1 = 99;  // unnamed words are not printed
  EnqPrintGlobalStatistics();
  std::string t = Trace();
  EXPECT_NE(t.find("\n***** Printing the Global-Form Statistics  **\n\n"), std::string::npos) << t;
  EXPECT_NE(t.find("        FetchOp = 60\n"), std::string::npos) << t;
  EXPECT_NE(t.find("T_WaitLock_Sum_ = 7\n"), std::string::npos) << t;  // cut to 15
  // FetchRec stays 0, so no line for it appears.
  EXPECT_EQ(t.find("FetchRec"), std::string::npos);
  // No "99" anywhere shows that Unnamed1 is not printed, even though it is non-zero.
  EXPECT_EQ(t.find("99"), std::string::npos);
}

TEST_F(ExtPrintout, ZeroStatisticsPrintOnlyTheHeading) {
  EnqPrintGlobalStatistics();
  std::string t = Trace();
  // All fields are zero here, so no " = " after the heading means no field line was printed.
  size_t h = t.find("***** Printing the Global-Form Statistics  **\n\n");
  ASSERT_NE(h, std::string::npos);
  EXPECT_EQ(t.find(" = ", h), std::string::npos) << t;
}

// The cases give the gates. The request printout appears at EnqTraceLevel 3 with TrcLevel 2 or 3.
// The statistics printout needs TrcLevel 3 as well. At EnqTraceLevel 2, or TrcLevel 1, neither is
// printed.
TEST_F(ExtPrintout, LevelGates) {
  struct Case {
    int enqTrace, trace;
    bool request, statistics;
  } cases[] = {
      {2, 3, false, false},  // enque/TRACE 2: neither, whatever the trace level
      {3, 2, true, false},
      {3, 3, true, true},
      {3, 1, false, false},
  };
  for (const Case& c : cases) {
    EnqTraceLevel = c.enqTrace;
    TrcLevel = c.trace;
    FillRecord(u'1', {});
    EnqGlobalStat.FetchOp = 60;
    // Only the trace written after this offset is examined, so output from earlier cases cannot
    // satisfy a later one.
    size_t before = Trace().size();
    EnqPrintGlobalRequest();
    std::string t = Trace().substr(before);
    EXPECT_EQ(t.find("Global-Form Request") != std::string::npos, c.request) << c.enqTrace << "/" << c.trace;
    before = Trace().size();
    EnqPrintGlobalStatistics();
    t = Trace().substr(before);
    EXPECT_EQ(t.find("Global-Form Statistics") != std::string::npos, c.statistics) << c.enqTrace << "/" << c.trace;
  }
  // The last case left TrcLevel at 1, so it is set back to 3.
  TrcLevel = 3;
}

// A query form in big-endian order (a client that does not know its server
// yet) and the same form in host order are printed alike.
TEST_F(ExtPrintout, QueryPrintoutReadsBothByteOrders) {
  // The same query is built twice. Big-endian fields go in through q.be32 and q.text; host-order
  // fields go in through memcpy of native values. Both must print the same lines.
  for (bool host : {false, true}) {
    Image q(1096, 0);
    q.bytes(0, {0, 0, 0, 1, 0, 0, 0x3C, 0xB4});
    // The size word is 0x448 = 1096, printed as "1096 0x448".
    q.bytes(34, {0, 0, 0x04, 0x48});
    q.bytes(40, {0x00, 'Q'});
    q.bytes(46, {0x00, '1'});
    auto num = [&](size_t at, uint32_t v) {
      if (host) memcpy(q.b.data() + at, &v, 4);
      else q.be32(at, v);
    };
    auto txt = [&](size_t at, const std::u16string& s, size_t n) {
      std::u16string f = FieldText(s, n);
      if (host) memcpy(q.b.data() + at, f.data(), n * 2);
      else q.text(at, s, n);
    };
    // Only the host-order form gets these words at 8 and 16; the big-endian form leaves them zero.
    if (host) {
      uint16_t z = u'Z';
      uint32_t m = 0x12342345;
      memcpy(q.b.data() + 8, &z, 2);
      memcpy(q.b.data() + 16, &m, 4);
    }
    num(48, 1);
    num(52, 1);
    num(56, 1);
    // The words at 80, 84 and 88 print as "1.700000001.000000003", with the third part padded to
    // nine digits.
    num(80, 1);
    num(84, 700000001);
    num(88, 3);
    // 0x7fffffff prints as MaxSelectRows "2147483647 0x7fffffff".
    num(456, 0x7fffffff);
    txt(144, u"????", 58);
    txt(696, u"100", 3);
    txt(704, u"MILLER", 12);
    txt(730, u"TAB1", 30);
    txt(792, u"KEY*", 150);
    size_t before = Trace().size();
    EnqPrintQueryForm(q.b.data(), 1096);
    std::string t = Trace().substr(before);
    const char* lines[] = {
        "-----------------------------------------------\n",
        "--- Enqueue Query Request ---------------------\n",
        "Size..Local..NBO...: ",
        "|   1096 0x448\n",
        "OpCode..OpMode.....: Q 0x51 0 0x0| 1 0x31\n",
        "ReturnCode.........:      0 0x0\n",
        "Version.Op.........:      1 0x1 |  15540 0x3cb4\n",
        "Version.Op.Subop...:      1 0x1 |      1 0x1 |      1 0x1\n",
        "Rtc..ClientId......:      0 0x0 | 1.700000001.000000003\n",
        "MyUser.............: ????    ",
        "MaxSelectRows......: 2147483647 0x7fffffff\n",
        "Cli.User.Name......: 100 MILLER       TAB1    ",
        "Arg................: KEY*  ",
        "-----------------------------------------------\n",
    };
    ASSERT_TRUE(lktest::InOrder(t, lines)) << (host ? "host order" : "big-endian");
  }
  // A form shorter than its header is not read at all.
  std::vector<uint8_t> shortForm(1095, 0);
  // 1095 bytes is one short of the 1096 the printer needs, so the trace must stay the same size.
  size_t before = Trace().size();
  EnqPrintQueryForm(shortForm.data(), 1095);
  EXPECT_EQ(Trace().size(), before);
}

TEST_F(ExtPrintout, StatisticsReportOnStandardOutput) {
  EnqGlobalStat.CntEnq = 12;
  EnqGlobalStat.ActUsVB = 3;
  // T_Lock_Sum is in microseconds and T_Lock_Sum_1000s in thousands of seconds. 1 × 1000 s +
  // 2500000 µs = 1002.5 s, printed as "1002.500000s".
  EnqGlobalStat.T_Lock_Sum = 2500000;
  EnqGlobalStat.T_Lock_Sum_1000s = 1;
  // 999999999 µs prints as "999.999999s".
  EnqGlobalStat.T_Total_Sum = 999999999;
  testing::internal::CaptureStdout();
  EXPECT_EQ(EnqPrintStatisticsReport(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The report must begin with its heading. The first line's length is then compared with a sample
  // heading of 22 + 19 characters. Only that length counts, not the time it shows.
  EXPECT_EQ(out.rfind("Enqueue Statistics at ", 0), 0u) << out;
  const char* lines[] = {
      "\n\nEnqueue Requests.....: 12\n   Rejects...........: 0\n   Errors............: 0\n",
      "Update Queue Peak....: 0\n   Actual ...........: 3\n\n",
      "Total Lock Time......: 1002.500000s total\n",
      "Total Lock Wait Time.: 0.000000s total\n",
      "Total Server Time....: 999.999999s total\n\n",
  };
  ASSERT_TRUE(lktest::InOrder(out, lines));
  // "Enqueue Statistics at YYYY/MM/DD HH:MM:SS"
  EXPECT_EQ(out.find('\n'), std::string("Enqueue Statistics at 2024/01/01 00:00:00").size()) << out;
}

}  // namespace
