// NI life cycle and handle table: start-up limits, the use count, handle
// numbers from the slot pool, and shut-down closing every descriptor.
#include "ni/ni_fixture.h"

namespace {

using nitest::ErrField;

// These tests drive the life cycle themselves: NI starts down.
class NiLife : public nitest::NiTest {
 protected:
  void SetUp() override {
    nitest::NiTest::SetUp();
    while (NiIUseCount() > 0) NiExit();
  }
};

TEST_F(NiLife, StartUpLimits) {
  struct Row {
    uint32_t maxHandles;
    NI_RC expect;
    const char* detail;
  } rows[] = {
      {32769, NIEINVAL, "NiInit3: parameter invalid (maxHandles > NI_MAX_HDLS)"},
      {0xFFFFFFFFu, NIEINVAL, "NiInit3: parameter invalid (maxHandles > NI_MAX_HDLS)"},
      {0, NIEINTERN, "NiIInit: FtInit failed (rc=6)"},
      {32768, 0, ""},
      {1, 0, ""},
  };
  for (const Row& r : rows) {
    ErrClear();
    EXPECT_EQ(NiInit3(r.maxHandles, 0), r.expect) << r.maxHandles;
    if (r.expect != 0) {
      EXPECT_EQ(NiIUseCount(), 0);
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.detail);
    } else {
      EXPECT_EQ(NiITableSize(), static_cast<int32_t>(r.maxHandles));
      EXPECT_EQ(NiExit(), 0);
    }
  }
  EXPECT_EQ(NiInit2(0), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiInit2: parameter invalid (maxHandles <= 0)");
  EXPECT_EQ(NiThrInit(), NIECALL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiThrInit: NI library not initialized (0)");
}

TEST_F(NiLife, UseCountKeepsTheFirstTable) {
  ASSERT_EQ(NiInit3(8, 0), 0);
  ASSERT_EQ(NiInit(), 0);  // only counts up
  EXPECT_EQ(NiIUseCount(), 2);
  EXPECT_EQ(NiITableSize(), 8);
  EXPECT_EQ(NiExit(), 0);
  EXPECT_EQ(NiITableSize(), 8);
  EXPECT_EQ(NiExit(), 0);
  EXPECT_EQ(NiITableSize(), 0);
  EXPECT_EQ(NiExit(), 0);  // already released
  EXPECT_EQ(NiIUseCount(), -1);
  ASSERT_EQ(NiInit3(4, 0), 0);  // warns and starts afresh
  EXPECT_EQ(NiIUseCount(), 1);
  EXPECT_EQ(NiITableSize(), 4);
  EXPECT_NE(Trace().find("NI initialization negative (-1)"), std::string::npos);
  EXPECT_EQ(NiThrInit(), 0);
  EXPECT_NE(NiIGetThrGlob(), nullptr);
}

TEST_F(NiLife, HandleNumbersComeFromThePool) {
  ASSERT_EQ(NiInit3(3, 0), 0);
  NITAB_ENTRY* recs[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NiICreateHandle(&recs[i], i == 0 ? 1 : 0), 0);
    EXPECT_EQ(recs[i]->hdl, i);
    EXPECT_EQ(recs[i]->mType, i == 0 ? NI_INITIAL_LIS : NI_INITIAL_CON);
    EXPECT_EQ(NiIRecord(i), recs[i]);
  }
  NITAB_ENTRY* extra = nullptr;
  EXPECT_EQ(NiICreateHandle(&extra, 0), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiICreateHandle: no more free handles (3)");
  EXPECT_NE(Trace().find("*** WARNING => NiICreateHandle: no more free handles (3)"), std::string::npos);
  EXPECT_EQ(NiICloseHandle(recs[1], 0, 0), 0);
  EXPECT_EQ(NiIRecord(1), nullptr);
  EXPECT_EQ(NiICloseHandle(recs[1], 0, 0), 0);  // the second close leaves the pool alone
  ASSERT_EQ(NiICreateHandle(&extra, 0), 0);
  EXPECT_EQ(extra->hdl, 1);  // the freed number first
  extra = nullptr;
  EXPECT_EQ(NiICreateHandle(&extra, 0), NIEINVAL);
  // The used chain holds exactly the three used records.
  int walked = 0;
  NiIWalkNitab([](NITAB_ENTRY*, void* n) { ++*static_cast<int*>(n); }, &walked);
  EXPECT_EQ(walked, 3);
}

// The last NiExit closes every handle still open: no descriptor survives.
TEST_F(NiLife, LastExitLeavesNoDescriptor) {
  int before = nitest::OpenFds();
  ASSERT_EQ(NiInit3(16, 0), 0);
  NITAB_ENTRY *c = nullptr, *s = nullptr;
  Pair(&c, &s);
  uint16_t port = 0;
  ASSERT_NE(Listen(&port), nullptr);
  EXPECT_GT(nitest::OpenFds(), before);
  EXPECT_EQ(NiExit(), 0);
  EXPECT_EQ(nitest::OpenFds(), before);
}

}  // namespace
