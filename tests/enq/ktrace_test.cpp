// The request record as the enqueue trace (kernel trace, kind 102) records it:
// its fields in the record's places, the granules listed only for the opcodes
// that carry them, and the completion with the record's own return code.
#include <gtest/gtest.h>

#include <cstring>

#include "diag/rstr.h"
#include "support/rstr_writer.h"
#include "enq/ktrace.h"
#include "support/text16.h"

namespace {

using lktest::FieldText;
using lktest::PutField;
using rstrtest::Units;
using rstrtest::W;

class EnqKtrace : public ::testing::Test {
 protected:
  void SetUp() override {
    RstrResetForTest();
    // Both switch 0 and the enqueue kind must be on; NothingWhileTheTraceIsOff turns switch 0 off
    // and expects no record.
    RstrSetProcessSwitch(0, true);
    RstrSetProcessSwitch(RSTR_KIND_ENQ, true);
  }
  void TearDown() override {
    // The writer is unregistered before the reset, so the next test starts with no writer in
    // place.
    RstrRegisterWriter(nullptr, 0);
    RstrResetForTest();
  }
};

// The request is static and cleared on every call, so a pointer from an earlier call sees the new
// contents; at most two granules are filled, while ActGranules keeps the count passed in.
EnqGlobalRequest* TracedRequest(ORV_UTF16 op, int granules) {
  static EnqGlobalRequest r;
  memset(&r, 0, sizeof r);
  r.OpCode[0] = op;
  r.OpMode[0] = u'1';
  PutField(r.User, u"OWNER-A", ENQ_KEY_LN);
  PutField(r.UsVB, u"UPDATE-A", ENQ_KEY_LN);
  r.UsTp[0] = u'2';
  PutField(r.Client, u"001", 3);
  PutField(r.Uname, u"JOE", ENQ_UNAME_LN);
  PutField(r.Tcode, u"TX1", ENQ_TCODE_LN);
  PutField(r.Obj, u"OBJ", ENQ_OBJ_LN);
  r.ActGranules = granules;
  const char16_t* names[] = {u"T1", u"TAB2"};
  const char16_t* args[] = {u"K1", u"KEY 2"};
  for (int i = 0; i < granules && i < 2; i++) {
    r.Granule[i].Mode[0] = i == 0 ? u'E' : u'S';
    PutField(r.Granule[i].Name, names[i], ENQ_NAME_LN);
    PutField(r.Granule[i].Arg, args[i], ENQ_ARG_LN);
  }
  return &r;
}

TEST_F(EnqKtrace, RecordCarriesTheRequestAndListsGranulesByOpcode) {
  struct Case {
    ORV_UTF16 op;
    int granules;
    uint32_t listed;
    std::u16string list;
  } cases[] = {
      {u'1', 2, 2, u"E&T1&K1&S&TAB2&KEY 2&"},
      {u'2', 1, 1, u"E&T1&K1&"},
      {u'R', 1, 1, u"E&T1&K1&"},
      {u'Q', 1, 1, u"E&T1&K1&"},
      {u'3', 2, 0, u""},  // release-all lists nothing
      {u'P', 1, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, char(c.op)));
    // A fresh writer is registered for each row, so written and lists hold only this row's record.
    rstrtest::Register();
    EnqGlobalRequest* r = TracedRequest(c.op, c.granules);
    uint32_t id = 0;
    RstrEnqRecord(*r, &id);
    ASSERT_NE(id, 0u);
    // The return code and collision fields are set after the opening call, and the timed call is
    // expected to write them at units 500 and 532.
    r->ReturnCode = 2;
    PutField(r->CollUser, u"OTHER", ENQ_KEY_LN);
    PutField(r->CollObj, u"COBJ", ENQ_OBJ_LN);
    PutField(r->CollUname, u"ANN", ENQ_UNAME_LN);
    RstrEnqRecordTimed(*r, 9, 11, 22, id);  // the record keeps the request's code 2
    ASSERT_EQ(W().written.size(), 1u);
    const auto& rec = W().written[0];
    rstrtest::ExpectEnqRecord(rec, c.op, c.listed);
    EXPECT_EQ(Units(rec, 500, 16), FieldText(u"COBJ", 16));
    EXPECT_EQ(Units(rec, 532, 12), FieldText(u"ANN", 12));
    EXPECT_EQ(W().lists[0][0], c.list);
  }
}

// With switch 0 off, id stays 0 and the writer is never opened, even for the timed call.
TEST_F(EnqKtrace, NothingWhileTheTraceIsOff) {
  rstrtest::Register();
  RstrSetProcessSwitch(0, false);
  uint32_t id = 0;
  RstrEnqRecord(*TracedRequest(u'1', 1), &id);
  RstrEnqRecordTimed(*TracedRequest(u'1', 1), 0, 0, 0, id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(W().opens, 0);
  EXPECT_TRUE(W().written.empty());
}

}  // namespace
