// The switch block in the SCSA, the activity check, the terminal status
// record and the time texts of the kernel trace.
#include <gtest/gtest.h>

#include <ctime>

#include "diag/rslg_fixture.h"
#include "support/rstr_writer.h"
#include "text/text.h"

namespace {

using namespace rslgtest;

class SwbTest : public RslgTest {};

// The first rstrascsa(1) allocates the block: 1608 bytes taken from SCSA free space at an
// 8-aligned offset, version 'N', with RstrSwb pointing into it. ENQ tracing needs both global and
// sw102, while OP stays off.
TEST_F(SwbTest, BlockIsCreatedOnceAndChecked) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  uint32_t before = ScsaFreeBytes();
  rstrascsa(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rstrascs(8): trace switches block in SCSA allocated.\n"), std::string::npos);
  EXPECT_NE(err.find("rstrascsa(4): Addr of  SWB: "), std::string::npos);
  ASSERT_NE(ScsaArea->swbOffset, 0u);
  RstrSwitchBlock* b = reinterpret_cast<RstrSwitchBlock*>(reinterpret_cast<uint8_t*>(ScsaArea) + ScsaArea->swbOffset);
  EXPECT_EQ(RstrSwb, b);
  EXPECT_EQ(b->version, 'N');
  EXPECT_EQ(b->size, RSTR_SWB_LEN);
  EXPECT_EQ(before - ScsaFreeBytes(), 1608u);
  EXPECT_EQ(ScsaArea->swbOffset % 8, 0u);
  // All off: the kinds stay closed.
  EXPECT_FALSE(RstrTraceActive(RSTR_KIND_ENQ));
  b->global = 1;
  b->sw102 = 1;
  EXPECT_TRUE(RstrTraceActive(RSTR_KIND_ENQ));
  EXPECT_FALSE(RstrTraceActive(RSTR_KIND_OP));

  testing::internal::CaptureStderr();
  // A second creation only reports that the block exists.
  rstrascs(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rstrascs(7): trace switches block in SCSA already exists.\n");

  // A block of another size is not used.
  b->size = 1600;
  testing::internal::CaptureStderr();
  rstrascsa(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rstrascsa(6): Size of SWB in SCSA should be 1608 but is 1600 !\n");
  EXPECT_NE(RstrSwb, b);
  EXPECT_FALSE(RstrTraceActive(RSTR_KIND_ENQ));
  b->size = 1608;
  b->version = 'M';
  testing::internal::CaptureStderr();
  rstrascsa(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rstrascsa(5): Version of SWB in SCSA should be 78 but is 77 !\n");
  EXPECT_EQ(A(std::u16string(ScsaArea->faultText, 15)), "RSTRSWB too old");
}

// With a 1000-byte SCSA only 712 bytes are free after creation, fewer than the 1608 the block
// needs, so no block exists.
TEST_F(SwbTest, SmallScsaHasNoRoomForTheBlock) {
  Set("scsa/shm/size", "1000");
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);  // its entry places the SysLog block (152 bytes)
  rstrascsa(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rstrascs: SCSA SHM too small (size=1000, free=712, needed=1608)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rstrascsa(2): There is no SWB in SCSA.\n"), std::string::npos);
}

// Without an SCSA, the op and name record calls never open the registered writer.
TEST_F(SwbTest, WithoutScsaRecordCallsDoNothing) {
  rstrtest::Register();
  testing::internal::CaptureStderr();
  rstrascsa(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rstrascsa(1): I cannot get addr of SCSA.\n");
  uint32_t id = 0;
  RstrOpRecord(nullptr, 1, u'X', 0, 0, nullptr, 0, &id);
  RstrNameRecord(u"n", 1, "d", 1);
  EXPECT_EQ(rstrtest::W().opens, 0);
  RstrRegisterWriter(nullptr, 0);
}

// The terminal status gets user JOE and program PROG1. The user and program filters compare
// leading units, so JO and PROG select while JA and XX do not. Process number 0 selects and 3 does
// not. rstrcc and RstrTraceActive agree in every case.
TEST_F(SwbTest, ActivityCheckFilters) {
  setenv("ORVUSER", "JOE", 1);
  TsstInit(u"PROG1");
  unsetenv("ORVUSER");
  RstrSwitchBlock b{};
  b.global = 1;
  b.sw106 = 1;
  RstrSwb = &b;
  struct Case {
    const char* what;
    void (*set)(RstrSwitchBlock*);
    bool selected;
  } cases[] = {
      {"no filter", [](RstrSwitchBlock*) {}, true},
      {"user JO", [](RstrSwitchBlock* s) { memcpy(s->userFilter, u"JO", 4); s->userFilterLen = 2; }, true},
      {"user JA", [](RstrSwitchBlock* s) { memcpy(s->userFilter, u"JA", 4); s->userFilterLen = 2; }, false},
      {"program PROG", [](RstrSwitchBlock* s) { s->termFilterOn = 1; s->filterProgram = 1; memcpy(s->termFilter, u"PROG", 8); s->termFilterLen = 4; }, true},
      {"program XX", [](RstrSwitchBlock* s) { s->termFilterOn = 1; s->filterProgram = 1; memcpy(s->termFilter, u"XX", 4); s->termFilterLen = 2; }, false},
      {"terminal noTC", [](RstrSwitchBlock* s) { s->termFilterOn = 1; memcpy(s->termFilter, u"noTC", 8); s->termFilterLen = 4; }, true},
      {"process 3", [](RstrSwitchBlock* s) { s->procFilter = 1; s->procNr = 3; }, false},
      {"process 0", [](RstrSwitchBlock* s) { s->procFilter = 1; s->procNr = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block is reset for each case so filters from earlier cases do not pile up.
    b = RstrSwitchBlock{};
    b.global = 1;
    b.sw106 = 1;
    c.set(&b);
    EXPECT_EQ(rstrcc(), c.selected);
    EXPECT_EQ(RstrTraceActive(RSTR_KIND_OP), c.selected);
  }
  // The trace tools do not trace themselves; the process switch needs no check.
  b = RstrSwitchBlock{};
  b.global = 1;
  b.sw106 = 1;
  // A program named "rstrac" turns tracing off despite the switches. The process switch then turns
  // it on again.
  memcpy(Tsst.program, u"rstrac  ", 16);
  EXPECT_FALSE(RstrTraceActive(RSTR_KIND_OP));
  RstrSetProcessSwitch(RSTR_KIND_OP, true);
  EXPECT_TRUE(RstrTraceActive(RSTR_KIND_OP));
  // Moves RstrSwb off the local block before that block goes out of scope.
  RstrUseStaticBlock();
}

// "123:JOE" splits into client 123 and user JOE padded to 12 units. Without a colon the client is
// "000". With the two-digit prefix "12:X" the whole text stays as the user. DISPLAY is cut to its
// first 8 units.
TEST_F(SwbTest, TerminalStatusFromTheEnvironment) {
  struct Case {
    const char* orvuser;
    std::string user, client;
  } cases[] = {{"123:JOE", "JOE         ", "123"}, {"JOE", "JOE         ", "000"}, {"12:X", "12:X        ", "000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orvuser);
    TsstResetForTest();
    setenv("ORVUSER", c.orvuser, 1);
    setenv("DISPLAY", "host:0.0:more", 1);
    TsstInit(u"P");
    unsetenv("ORVUSER");
    unsetenv("DISPLAY");
    EXPECT_EQ(Tsst.state, 2);
    EXPECT_EQ(A(std::u16string(Tsst.user, 12)), c.user);
    EXPECT_EQ(A(std::u16string(Tsst.client, 3)), c.client);
    EXPECT_EQ(A(std::u16string(Tsst.display, 8)), "host:0.0");
  }
  // Logoff sets state 3, kind "sa", and the program name padded to 8 units.
  TsstLogoff();
  EXPECT_EQ(Tsst.state, 3);
  EXPECT_EQ(A(std::u16string(Tsst.kind, 2)), "sa");
  EXPECT_EQ(A(std::u16string(Tsst.logoff, 8)), "P       ");
}

// The stamp starts blank. The first ScsaStamp fills it, ending in "00", and keeps "first" as its
// text. The second call changes neither.
TEST_F(SwbTest, StampIsWrittenOnce) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(StrIsBlankU(ScsaArea->stamp, 16));
  ScsaStamp(u"first");
  std::string stamp = A(std::u16string(ScsaArea->stamp, 16));
  EXPECT_EQ(stamp.substr(14), "00");
  ScsaStamp(u"second");
  EXPECT_EQ(A(std::u16string(ScsaArea->stampText, 16)), "first           ");
}

// TZ is set to UTC so the expected texts do not depend on the host zone. Width 0 gives the full
// time with microseconds, and 8 the seconds only. 4 is too narrow and yields stars, 12 keeps
// milliseconds, and 18 right-aligns. Negative widths add the date: -21 keeps one fraction digit,
// -20 drops the fraction and pads to 20, and -15 leaves only the time.
TEST(RstrTime, Texts) {
  setenv("TZ", "UTC", 1);
  tzset();
  RstrTime t{1700000000 + 7, 123456};  // 22:13:27 on 14.11.2023
  struct Case {
    int width;
    std::string text;
  } cases[] = {
      {0, "22:13:27.123456"},  {8, "22:13:27"},        {4, "****"},
      {12, "22:13:27.123"},    {18, "   22:13:27.123456"}, {-26, "14.11.2023 22:13:27.123456"},
      {-21, "14.11.2023 22:13:27.1"}, {-20, " 14.11.2023 22:13:27"}, {-15, "22:13:27.123456"},
  };
  for (const Case& c : cases) {
    ORV_UTF16 out[64];
    RstrTimeText(t, out, c.width);
    EXPECT_EQ(A(out), c.text) << c.width;
  }
  // Day and hour of one digit stand blank-padded, month and minutes with a zero.
  RstrTime early{1675220645, 42};  // 03:04:05 on 1.2.2023
  // The same widths are applied to a time whose day and hour have one digit.
  Case padded[] = {
      {0, " 3:04:05.000042"}, {-26, " 1.02.2023  3:04:05.000042"}, {-20, "  1.02.2023  3:04:05"}, {9, "  3:04:05"},
  };
  for (const Case& c : padded) {
    ORV_UTF16 out[64];
    RstrTimeText(early, out, c.width);
    EXPECT_EQ(A(out), c.text) << c.width;
  }
}

// Both parts carry or borrow. For example, 1.6 + 2.7 = 4.3, 3.1 - 1.2 = 1.9, and 1.1 - 2.2 gives
// -1 s and -100000 µs. The clamped subtraction returns zero instead of a negative value. Halving 3
// s gives 1.5 s, and plus-day adds 86400 s.
TEST(RstrTime, Arithmetic) {
  struct Case {
    char op;
    RstrTime a, b, r;
  } cases[] = {
      {'+', {1, 600000}, {2, 700000}, {4, 300000}},
      {'-', {1, 100000}, {2, 200000}, {-1, -100000}},
      {'-', {3, 100000}, {1, 200000}, {1, 900000}},
      {'c', {1, 100000}, {2, 0}, {0, 0}},
      {'h', {3, 0}, {}, {1, 500000}},
      {'d', {10, 5}, {}, {86410, 5}},
  };
  for (const Case& c : cases) {
    RstrTime r = c.op == '+' ? RstrTimeAdd(c.a, c.b)
                 : c.op == '-' ? RstrTimeSub(c.a, c.b)
                 : c.op == 'c' ? RstrTimeSubClamped(c.a, c.b)
                 : c.op == 'h' ? RstrTimeHalve(c.a)
                               : RstrTimePlusDay(c.a);
    EXPECT_EQ(r.sec, c.r.sec) << c.op;
    EXPECT_EQ(r.usec, c.r.usec) << c.op;
  }
  // Width 0 prints the full interval and keeps the sign of a negative microsecond part. Width 2
  // leaves only the whole seconds. For -0.5 s at width 4, the leading zero is dropped to give
  // "-.50".
  ORV_UTF16 out[64];
  EXPECT_EQ(A(RstrIntervalText(RstrTime{12, 345678}, out, 0)), "12.345678");
  EXPECT_EQ(A(RstrIntervalText(RstrTime{0, -5}, out, 0)), "-0.000005");
  EXPECT_EQ(A(RstrIntervalText(RstrTime{12, 345678}, out, 2)), "12");
  EXPECT_EQ(A(RstrIntervalText(RstrTime{0, -500000}, out, 4)), "-.50");
}

}  // namespace
