// Readouts of the displays: the entry line formatter in both layouts, the
// performance ring with its moving sums, the calibrated bar, the clear-screen
// sequence by TERM.
#include <cstdlib>

#include "adm_fixture.h"

namespace {

using admtest::AdmTable;
using lktest::FieldText;

// Adds no members: each test uses the lock table and the helpers that AdmTable sets up.
class Readouts : public AdmTable {};

TEST_F(Readouts, EntryLinesInBothLayouts) {
  // The key holds a non-printable byte. Layout 1 shows it as '#' and cuts the argument to 10
  // characters. Layout 2 prints the whole argument on a line of its own.
  uint32_t e = Lock("TABLE", std::string("A\x01" "BCDEFGHIJKLMN"), "OWNER-ONE", "UPDATE-ONE", u'X');
  EnqEntry* ent = EnqEntryAt(e);
  ent->BackupType = u'B';
  ent->Stamp[1] = 77;
  ent->Stamp[2] = 3000;
  uint32_t u = ent->UserIdx, v = ent->UsVBIdx, a = ent->ArgIdx;
  ORV_UTF16 buf[512];
  char want[600];

  // In layout 1, indices take 6 columns and counts take 3. Owner and update names are cut to 6
  // characters. The line ends with BackupType and Stamp[1] and Stamp[2] ("B 77 3000").
  ASSERT_EQ(EnqPrintEntries(buf, int32_t(e), 1, 0, 0, 0), 0);
  snprintf(want, sizeof want, "%6d %6d TABLE      X A#BCDEFGHI %6d OWNER- %3d %6d UPDATE %3d B 77 3000\n", e, a, u, 1,
           v, 1);
  EXPECT_EQ(lktest::A(buf), want);

  // In layout 2 the name is padded to 30 characters and both owners to 58. The argument line is
  // padded with 135 spaces.
  ASSERT_EQ(EnqPrintEntries(buf, int32_t(e), 2, 0, 0, 0), 0);
  snprintf(want, sizeof want, "%6d %s X %s %3d %s %3d B\n   ...Arg: A#BCDEFGHIJKLMN%s\n", e,
           admtest::Ascii(FieldText("TABLE", 30).c_str(), 30).c_str(), admtest::Ascii(FieldText("OWNER-ONE", 58).c_str(), 58).c_str(),
           1, admtest::Ascii(FieldText("UPDATE-ONE", 58).c_str(), 58).c_str(), 1, std::string(135, ' ').c_str());
  EXPECT_EQ(lktest::A(buf), want);

  // Skips: a free entry (unless shown in layout 1), an entry not backed up.
  uint32_t freeSlot = adm()->EntryNextFree;
  // A return of 1 means the entry was skipped. A free slot prints only when the last argument is
  // 1, and only in layout 1.
  EXPECT_EQ(EnqPrintEntries(buf, int32_t(freeSlot), 1, 0, 0, 0), 1);
  EXPECT_EQ(EnqPrintEntries(buf, int32_t(freeSlot), 2, 0, 0, 1), 1);
  ASSERT_EQ(EnqPrintEntries(buf, int32_t(freeSlot), 1, 0, 0, 1), 0);
  // A free slot's line starts with its number right-aligned in 6 columns, then 0 right-aligned in
  // 7.
  EXPECT_EQ(lktest::A(buf).substr(0, 13), std::to_string(freeSlot).insert(0, 6 - std::to_string(freeSlot).size(), ' ') +
                                         "      0");
  ent->BackupType = u'N';
  // With the fourth argument at 1, an entry whose BackupType is not 'B' is skipped in both
  // layouts.
  EXPECT_EQ(EnqPrintEntries(buf, int32_t(e), 1, 1, 0, 0), 1);
  EXPECT_EQ(EnqPrintEntries(buf, int32_t(e), 2, 1, 0, 0), 1);
  // Headers; another layout formats nothing.
  ASSERT_EQ(EnqPrintEntries(buf, 0, 1, 0, 1, 0), 0);
  EXPECT_EQ(lktest::A(buf), "   Nr     NI  ---Name--- M ---Arg----    UI  -User- Use    VI  -UsVB- UVB B ---  Stamp  ---\n");
  ASSERT_EQ(EnqPrintEntries(buf, 0, 2, 0, 1, 0), 0);
  EXPECT_EQ(lktest::A(buf), "\n   Nr  ---Name--- M --------------User-------------- Use --------------UsVB-------------- "
                       "UVB B --- Stamp ---\n");
  // The marker shows that layout 3 returns 0 without writing into buf.
  buf[0] = u'?';
  EXPECT_EQ(EnqPrintEntries(buf, int32_t(e), 3, 0, 0, 0), 0);
  EXPECT_EQ(buf[0], u'?');
}

TEST_F(Readouts, PerformanceRing) {
  // Each window's sum covers only slots already filled. After ten steps of +10, the 1-slot window
  // holds 10 and the 6-slot window holds 60. The 30- and 90-slot windows hold all ten differences,
  // so each sums to 100.
  EnqPerfInterval = 10;  // 90 slots; windows of 1, 6, 30 and 90 slots
  EnqPerfHist h{};
  EnqPerfSlotAdd(&h, 500);
  EXPECT_EQ(h.LastDiff, 0) << "the first sample adds nothing";
  EXPECT_EQ(h.Last, 500);
  for (int i = 1; i <= 10; i++) EnqPerfSlotAdd(&h, 500 + 10 * i);  // +10 per interval
  EXPECT_EQ(h.LastDiff, 10);
  EXPECT_EQ(h.Sum10, 10);
  EXPECT_EQ(h.Sum60, 60);
  EXPECT_EQ(h.Sum300, 100);
  EXPECT_EQ(h.Sum900, 100);
  EXPECT_EQ(h.Filled, 11);
  std::string path = dir_ + "/rates";
  FILE* f = fopen(path.c_str(), "w");
  // Each rate is its sum scaled to a minute. The 300 s window gives 100 × 60 / 300 = 20. The 900 s
  // window gives 100 × 60 / 900 = 6.67, printed as 6.
  EnqPerfPrintRates(&h, cU("Enqueue"), 600, f);
  fclose(f);
  // Per minute: 10 per 10 s is 60/min in every window that is full.
  EXPECT_EQ(admtest::ReadFile(path), "Enqueue           600     60     60     60     20      6\n");
  // A counter that went down starts the history again.
  EnqPerfSlotAdd(&h, 5);
  EXPECT_EQ(h.LastDiff, 0);
  EXPECT_EQ(h.Sum60, 0);
  EXPECT_EQ(h.Last, 5);
  EnqPerfSlotReset(&h);
  EXPECT_EQ(h.Filled, 0);
  // The test frees the slot array itself after the reset.
  free(h.Slots);
  // EnqPerfInterval is global, so it is put back for the other tests.
  EnqPerfInterval = 0;
}

TEST_F(Readouts, CalibratedBar) {
  EnqPerfInterval = 60;
  std::string path = dir_ + "/bar";
  FILE* f = fopen(path.c_str(), "w");
  int32_t scale = 0, lines = 0;
  // At "+" = 2 Ops/min, 40 gives 20 pluses. The second call keeps the scale, so 400 would need 200
  // and is capped at 58.
  EnqPrintCalibBar(40, 10, f, &scale, &lines, cU("Enqueues"));  // 40/min: scale 1
  EnqPrintCalibBar(400, 10, f, &scale, &lines, cU("Enqueues"));  // same scale until line 20: capped bar
  fclose(f);
  std::vector<std::string> l = admtest::Lines(admtest::ReadFile(path));
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[1], "Enqueues");
  EXPECT_EQ(l[2], "Calib: \"+\" = 2 Ops/min");
  EXPECT_EQ(l[4], "    40 " + std::string(20, '+'));
  EXPECT_EQ(l[5], "   400 " + std::string(58, '+'));
  EXPECT_EQ(scale, 1);
  EXPECT_EQ(lines, 2);
  EnqPerfInterval = 0;
}

TEST(TermType, ClearSequenceByTerminal) {
  struct C {
    const char* term;
    std::string want;
  } const cases[] = {{"xterm", "\x1b[H\x1b[2J"}, {"hpterm", "\x1b&a0y0C\x1bJ"}, {"vt100", ""}, {nullptr, ""}};
  for (const C& c : cases) {
    // Forgets the remembered terminal type, so that each case reads TERM again.
    EnqTermTypeForget();
    if (c.term != nullptr) setenv("TERM", c.term, 1);
    else unsetenv("TERM");
    testing::internal::CaptureStdout();
    EnqGetTermType();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << (c.term ? c.term : "(unset)");
  }
  // Leaves no remembered type behind for later tests.
  EnqTermTypeForget();
}

}  // namespace
