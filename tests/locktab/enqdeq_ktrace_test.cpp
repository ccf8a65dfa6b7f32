// The kernel trace on the client's road to the local table: with a record
// writer registered and the enqueue trace on, every lock request through the
// client call leaves exactly one enqueue record with its opcode, granule list
// and return code; with the trace off the writer sees nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "diag/rstr.h"
#include "support/rstr_writer.h"
#include "enq/enq.h"
#include "support/owner.h"
#include "enqdeq_fixture.h"
#include "os/shm.h"
#include "support/support.h"

namespace {

using lktest::U16;
using rstrtest::U32;
using rstrtest::W;

using lktest::Granule;

class KernelTraceRoad : public enqtest::LocalRoadOps {
 protected:
  void SetUp() override {
    LocalRoadOps::SetUp();
    RstrResetForTest();
    rstrtest::Register();
  }
  void TearDown() override {
    RstrRegisterWriter(nullptr, 0);
    RstrResetForTest();
    LocalRoadOps::TearDown();
  }
  int op(ORV_UTF16 opcode, const std::string& owner, std::vector<EnqGranule> g) {
    const lktest::TestOwner o(U16("OWNER-" + owner), U16("UPDATE-" + owner), u'2', U16("USER-" + owner), u"TX",
                              u"OBJ", u"001");
    return o.Request(opcode, g);
  }
};

TEST_F(KernelTraceRoad, OneRecordPerRequest) {
  RstrSetProcessSwitch(0, true);
  RstrSetProcessSwitch(RSTR_KIND_ENQ, true);
  struct Step {
    ORV_UTF16 op;
    const char* owner;
    std::vector<EnqGranule> grans;
    int rc;
    uint32_t listed;
    std::u16string list;
  } steps[] = {
      {u'1', "A", {Granule(u'E', "T1", "K1"), Granule(u'E', "T1", "K2")}, ORV_O_K, 2, u"E&T1&K1&E&T1&K2&"},
      {u'1', "B", {Granule(u'E', "T1", "K1")}, ENQ_FAIL, 1, u"E&T1&K1&"},
      {u'2', "A", {Granule(u'E', "T1", "K1")}, ORV_O_K, 1, u"E&T1&K1&"},
      {u'3', "A", {}, ORV_O_K, 0, u""},
  };
  size_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n);
    EXPECT_EQ(op(s.op, s.owner, s.grans), s.rc);
    ASSERT_EQ(W().written.size(), ++n);
    const auto& r = W().written.back();
    EXPECT_EQ(r[8], 'f');
    EXPECT_EQ(rstrtest::Units(r, 32, 1), std::u16string(1, s.op));
    EXPECT_EQ(U32(r, 36), uint32_t(s.rc));
    EXPECT_EQ(U32(r, 644), s.listed);
    EXPECT_EQ(W().lists.back()[0], s.list);
  }
  // Every kept record was completed by its request.
  EXPECT_EQ(W().kept.size(), n);
  EXPECT_EQ(W().nextId, n + 1);
}

TEST_F(KernelTraceRoad, NothingWhileTheTraceIsOff) {
  EXPECT_EQ(op(u'1', "A", {Granule(u'E', "T1", "K1")}), ORV_O_K);
  RstrSetProcessSwitch(0, true);  // the global switch alone opens no kind
  EXPECT_EQ(op(u'3', "A", {}), ORV_O_K);
  EXPECT_EQ(W().opens, 0);
  EXPECT_TRUE(W().written.empty());
}

}  // namespace
