// The binary kernel-trace file: slices of 112-byte entries behind a header
// entry, records split over continuation entries, the elapsed-time record
// after the first record, a new slice when the current one is full; and the
// setlocale call recorded as a call record.
#include <gtest/gtest.h>

#include <clocale>

#include "diag/rslg_fixture.h"
#include "support/rstr_writer.h"

namespace {

using namespace rslgtest;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RstrFile : public RslgTest {};

TEST_F(RstrFile, RecordsGoIntoSlicesOfEntries) {
  std::string name = dir_ + "/trc+";
  Set("rstr/file", name);
  char out[256];
  bool numbered = false;
  RstrFileName(out, sizeof out, &numbered);
  EXPECT_EQ(std::string(out), dir_ + "/trc0");
  EXPECT_TRUE(numbered);

  std::string small = "small-record";
  ASSERT_EQ(RstrFileWrite('f', small.data(), int32_t(small.size())), 0);
  std::string big(200, 'B');  // 76 bytes in the first entry, 111 in the second, 13 in the third
  ASSERT_EQ(RstrFileWrite('d', big.data(), int32_t(big.size())), 0);
  std::string f = ReadBytes(dir_ + "/trc0");
  // header, small record, elapsed-time record (type 7), the big record in 3 entries
  ASSERT_EQ(f.size(), 6u * 112);
  EXPECT_EQ(f.substr(0, 8), "RSTRBCD>");
  EXPECT_EQ(f.substr(104, 6), "<RSTR.");
  EXPECT_EQ(f[112], 'f');
  EXPECT_EQ(f.substr(112 + 36, small.size()), small);
  EXPECT_EQ(f[224], 7);
  EXPECT_EQ(f[336], 'd');
  EXPECT_EQ(f.substr(336 + 36, 76), std::string(76, 'B'));
  EXPECT_EQ(f[448], '@');
  EXPECT_EQ(f.substr(449, 111), std::string(111, 'B'));
  EXPECT_EQ(f[560], '@');
  EXPECT_EQ(f.substr(561, 13), std::string(13, 'B'));
  EXPECT_EQ(f.substr(574), std::string(560 + 112 - 574, '\0'));  // the last entry is zero-filled

  // Fill the slice: the record that does not fit opens a second slice.
  for (int i = 0; i < 66; i++) ASSERT_EQ(RstrFileWrite('x', "r", 1), 0);  // entries 6..71
  ASSERT_EQ(RstrFileWrite('y', big.data(), int32_t(big.size())), 0);
  f = ReadBytes(dir_ + "/trc0");
  ASSERT_EQ(f.size(), 8192u + 4 * 112);
  EXPECT_EQ(f.substr(72 * 112, 8192 - 72 * 112), std::string(8192 - 72 * 112, 0));
  EXPECT_EQ(f.substr(8192, 8), "RSTRBCD>");
  EXPECT_EQ(f[8192 + 112], 'y');
}

TEST_F(RstrFile, OverlongNameFallsBack) {
  Set("rstr/file", std::string(200, 'n'));
  char out[256];
  bool numbered = true;
  testing::internal::CaptureStderr();
  RstrFileName(out, sizeof out, &numbered);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rstrw1(1): name of trace file too long.\n");
  EXPECT_EQ(std::string(out), "/tmp/trace");
  EXPECT_FALSE(numbered);
}

TEST_F(RstrFile, SetlocaleIsRecordedAsACall) {
  rstrtest::Register();
  RstrSwitchBlock b{};
  b.global = 1;
  b.sw105 = 1;
  b.sw104 = 1;
  RstrSwb = &b;
  char* r = RstrSetlocale(LC_NUMERIC, nullptr);
  RstrSwb->sw105 = 0;
  RstrSetlocale(LC_NUMERIC, nullptr);  // not recorded without the switch
  RstrUseStaticBlock();
  RstrRegisterWriter(nullptr, 0);
  ASSERT_NE(r, nullptr);
  auto& w = rstrtest::W();
  ASSERT_EQ(w.written.size(), 2u);
  EXPECT_EQ(rstrtest::Units(w.written[0], 36, 9), u"setlocale");
  EXPECT_EQ(A(rstrtest::Units(w.written[0], 100, 18)), "LC_NUMERIC,<query>");
  std::string result = A(w.lists[1][0]);
  EXPECT_EQ(result.substr(result.find(": ")), ": " + std::string(r));
}

}  // namespace
