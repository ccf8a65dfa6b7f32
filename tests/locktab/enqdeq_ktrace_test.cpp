// The kernel trace on the client's road to the local table: with a record
// writer registered and the enqueue trace on, every lock request through the
// client call leaves exactly one enqueue record with its opcode, granule list
// and return code; with the trace off the writer sees nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "diag/rstr.h"
#include "diag/rstr_writer.h"
#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "os/shm.h"
#include "support/support.h"

namespace {

using lttest::Field;
using rstrtest::U32;
using rstrtest::W;

EnqGranule granule(ORV_UTF16 mode, const std::string& name, const std::string& arg) {
  EnqGranule g{};
  g.Mode[0] = mode;
  std::u16string n = Field(name, ENQ_NAME_LN), a = Field(arg, ENQ_ARG_LN);
  memcpy(g.Name, n.data(), ENQ_NAME_LN * 2);
  memcpy(g.Arg, a.data(), ENQ_ARG_LN * 2);
  return g;
}

class KernelTraceRoad : public enqtest::LockOps {
 protected:
  void SetUp() override {
    sysnr_ = lktest::UniqueSystemNumber();
    setenv("ORVSYSTEM", std::to_string(sysnr_).c_str(), 1);
    LockOps::SetUp();
    EnqId_SuppressIpc();
    EnqParamsOnce();
    saved_ = ProcessLocation;
    ProcessLocation = ENQ_COM_LOCAL;
    RstrResetForTest();
    rstrtest::Register();
  }
  void TearDown() override {
    RstrRegisterWriter(nullptr, 0);
    RstrResetForTest();
    ProcessLocation = saved_;
    LockOps::TearDown();
    ShmSemRemoveSystem(sysnr_);
  }
  int op(ORV_UTF16 opcode, const std::string& owner, std::vector<EnqGranule> g) {
    std::u16string user = Field("OWNER-" + owner, ENQ_KEY_LN), usvb = Field("UPDATE-" + owner, ENQ_KEY_LN);
    std::u16string client = u"001", uname = Field("USER-" + owner, ENQ_UNAME_LN);
    std::u16string tcode = Field("TX", ENQ_TCODE_LN), obj = Field("OBJ", ENQ_OBJ_LN);
    EnqOwnerBlock b{};
    b.User = user.c_str();
    b.UsVB = usvb.c_str();
    b.UsTp = u'2';
    b.Client = client.c_str();
    b.Uname = uname.c_str();
    b.Tcode = tcode.c_str();
    b.Obj = obj.c_str();
    return EnCcEnque2(opcode, 0, 1, &b, int32_t(g.size()), g.empty() ? nullptr : g.data(), nullptr);
  }
  int32_t saved_ = 0;
  int sysnr_ = 0;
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
      {u'1', "A", {granule(u'E', "T1", "K1"), granule(u'E', "T1", "K2")}, ORV_O_K, 2, u"E&T1&K1&E&T1&K2&"},
      {u'1', "B", {granule(u'E', "T1", "K1")}, ENQ_FAIL, 1, u"E&T1&K1&"},
      {u'2', "A", {granule(u'E', "T1", "K1")}, ORV_O_K, 1, u"E&T1&K1&"},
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
  EXPECT_EQ(op(u'1', "A", {granule(u'E', "T1", "K1")}), ORV_O_K);
  RstrSetProcessSwitch(0, true);  // the global switch alone opens no kind
  EXPECT_EQ(op(u'3', "A", {}), ORV_O_K);
  EXPECT_EQ(W().opens, 0);
  EXPECT_TRUE(W().written.empty());
}

}  // namespace
