// The server side of the external form (EnqueRequest2): the answer written over
// the request, requests without an answer, unknown opcodes, the 20-byte
// envelope with its error record, and forms refused before anything runs.
// The operations run on the DUMMY location, so no table is involved.
#include <gtest/gtest.h>

#include <functional>

#include "extform_fixture.h"

using namespace exttest;

namespace {

using lktest::GetBe32At;
int be16s(const std::vector<uint8_t>& b, size_t at) { return int16_t(lktest::GetBe16At(b, at)); }

// An envelope of version 65536 in front of a form.
std::vector<uint8_t> enveloped(const std::vector<uint8_t>& form, size_t formLen) {
  std::vector<uint8_t> b(20 + formLen, 0);
  b[1] = 1;
  memcpy(b.data() + 20, form.data(), formLen);
  return b;
}

class ExtServer : public ExtTest {
 protected:
  void SetUp() override {
    ExtTest::SetUp();
    ProcessLocation = ENQ_COM_DUMMY;
  }
  int serve(std::vector<uint8_t>& b, int32_t len = 0) {
    rsp_ = qry_ = -1;
    return EnqueRequest2(b.data(), len ? len : int32_t(b.size()), &rsp_, nullptr, 0, &qry_);
  }
  int32_t rsp_ = -1, qry_ = -1;
};

const std::vector<Gra> kTwoGranules = {{u'E', u"TAB1", u"KEY1"}, {u'X', u"TAB2", u"KEY2"}};

TEST_F(ExtServer, WaitingRequestGetsTheAnswerOverItsForm) {
  FillRecord(u'1', kTwoGranules);
  std::vector<uint8_t> b = WriteForm(2000);
  memset(&EnqGlobalReq, 0, sizeof EnqGlobalReq);
  EXPECT_EQ(serve(b), 0);
  // The answer: header, no granules, result 0, statistics block appended at 624.
  EXPECT_EQ(GetBe32At(b, 0), 1u);
  EXPECT_EQ(GetBe32At(b, 4), 15540u);
  EXPECT_EQ(be16s(b, 38), 0);
  EXPECT_EQ(be16s(b, 52), 0);
  EXPECT_EQ(GetBe32At(b, 34), 832u);
  EXPECT_EQ(rsp_, 832);
  EXPECT_EQ(qry_, 0);
  // The request reached the record on the way.
  EXPECT_EQ(enqtest::U8(std::u16string(EnqGlobalReq.User, 7)), "OWNER-A");
  EXPECT_EQ(EnqGlobalReq.ActGranules, 0);
  EXPECT_EQ(From_External(b.data(), rsp_), 0);
}

// A client that sends its form without a statistics block leaves no room for
// one behind the answer: the answer comes without it and without an error
// line; an envelope in front changes nothing. A form with room gets it.
TEST_F(ExtServer, AnswerCarriesStatisticsOnlyWhereTheRequestLeftRoom) {
  struct Case {
    const char* what;
    ORV_UTF16 op;
    std::vector<Gra> gras;
    int32_t formLen;  // bytes of the form as received
    bool envelope;
    uint32_t size;     // the answer's size word
    uint32_t statAt;   // its statistics offset (0: none)
  } const cases[] = {
      {"stamp, no room", u'N', {}, 624, false, 624, 0},
      {"lock, room where its granules were", u'1', kTwoGranules, 1360, false, 832, 624},
      {"stamp, no room, enveloped", u'N', {}, 624, true, 624, 0},
      {"stamp, room for the block", u'N', {}, 832, false, 832, 624},
  };
  for (const Case& c : cases) {
    const size_t traced = Trace().size();
    FillRecord(c.op, c.gras);
    std::vector<uint8_t> form(2000, 0);
    ASSERT_EQ(To_External(form.data(), 2000), 0) << c.what;
    form[3] = 1, form[6] = 0x3C, form[7] = 0xB4;
    std::vector<uint8_t> b = c.envelope ? enveloped(form, size_t(c.formLen))
                                        : std::vector<uint8_t>(form.begin(), form.begin() + c.formLen);
    const size_t at = c.envelope ? 20 : 0;
    EXPECT_EQ(serve(b), 0) << c.what;
    EXPECT_EQ(be16s(b, at + 38), 0) << c.what;
    EXPECT_EQ(GetBe32At(b, at + 34), c.size) << c.what;
    EXPECT_EQ(lktest::GetBe16At(b, at + 54), c.statAt) << c.what;
    EXPECT_EQ(rsp_, int32_t(c.size + at)) << c.what;
    const std::string lines = Trace().substr(traced);
    EXPECT_EQ(lines.find("Stat_To_External"), std::string::npos) << c.what << lines;
    EXPECT_EQ(lines.find("ERROR"), std::string::npos) << c.what << lines;
    EXPECT_EQ(From_External(b.data() + at, rsp_ - int32_t(at)), 0) << c.what;
  }
}

TEST_F(ExtServer, RequestWithoutWaitGetsNoAnswer) {
  FillRecord(u'2', kTwoGranules);
  EnqGlobalReq.OpMode[0] = u'0';
  std::vector<uint8_t> b = WriteForm(2000);
  EXPECT_EQ(serve(b), 0);
  EXPECT_EQ(rsp_, 0);
  EXPECT_EQ(qry_, 0);
  EXPECT_EQ(GetBe32At(b, 34), 0u);  // the size word says: nothing to send back
  EXPECT_TRUE(TraceHas("EnqueRequest2: return with no answer"));
}

TEST_F(ExtServer, UnknownOpcodeIsAnsweredWithFour) {
  FillRecord(u'K', {});
  std::vector<uint8_t> b = WriteForm(2000);
  EXPECT_EQ(serve(b), ENQ_INVALID_REQUEST);
  EXPECT_EQ(be16s(b, 38), ENQ_INVALID_REQUEST);
  EXPECT_TRUE(TraceHas("***LOG GE6=>"));
  EXPECT_TRUE(TraceHas("OpCode=K Obj=EOBJ            , User=OWNER-A"));
}

TEST_F(ExtServer, EnvelopedFailureOfAtLeast1032BytesComesBackAsErrorRecord) {
  FillRecord(u'K', kTwoGranules);  // 1360 + statistics: at least 1032 bytes
  std::vector<uint8_t> form = WriteForm(2000);
  form[30] = 0xDE, form[31] = 0xAD, form[32] = 0xBE, form[33] = 0xEF;  // the sender's word
  std::vector<uint8_t> b = enveloped(form, 1568);
  EXPECT_EQ(serve(b), 0);
  EXPECT_EQ(rsp_, 1052);
  EXPECT_EQ(GetBe32At(b, 4), 1052u);
  EXPECT_EQ(b[11], 1);
  uint32_t word;
  int32_t code;
  memcpy(&word, b.data() + 20, 4);
  memcpy(&code, b.data() + 24, 4);
  EXPECT_EQ(word, 0xDEADBEEFu);  // host order now
  EXPECT_EQ(code, ENQ_INVALID_REQUEST);
  std::u16string text(reinterpret_cast<const char16_t*>(b.data() + 28));
  EXPECT_EQ(enqtest::U8(text),
            "SERVER ERROR:\n\tCode...: 4\n\tName...: ENQ_INVALID_REQUEST\n\tText...: invalid data in enque- / "
            "deque-request\n");
}

TEST_F(ExtServer, EnvelopedFailureShorterThan1032BytesKeepsItsCode) {
  FillRecord(u'K', {});  // 624 + statistics = 832 bytes
  std::vector<uint8_t> b = enveloped(WriteForm(2000), 832);
  EXPECT_EQ(serve(b), ENQ_INVALID_REQUEST);
  EXPECT_EQ(b[11], 0);
  EXPECT_EQ(rsp_, 852);  // the answer and the envelope
  EXPECT_EQ(GetBe32At(b, 4), 852u);
  EXPECT_EQ(be16s(b, 20 + 38), ENQ_INVALID_REQUEST);
}

TEST_F(ExtServer, EnvelopedSuccessCarriesItsLengthInTheEnvelope) {
  FillRecord(u'1', kTwoGranules);
  std::vector<uint8_t> b = enveloped(WriteForm(2000), 1568);
  EXPECT_EQ(serve(b), 0);
  EXPECT_EQ(rsp_, 20 + 832);
  EXPECT_EQ(GetBe32At(b, 4), uint32_t(20 + 832));
  EXPECT_EQ(b[11], 0);
}

TEST_F(ExtServer, RefusedFormsRunNothingAndLeaveTheRecordsAlone) {
  FillRecord(u'1', kTwoGranules);
  const std::vector<uint8_t> good = WriteForm(1568);
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    int32_t length;
  } cases[] = {
      {"envelope version 65537", [&] { auto b = enveloped(good, 1568); b[3] = 1; return b; }, 0},
      {"version 0x00020000", [&] { auto b = good; b[1] = 2; return b; }, 0},
      {"format id wrong", [&] { auto b = good; b[7] = 0; return b; }, 0},
      {"count 41", [&] { auto b = good; b[53] = 41; return b; }, 0},
      {"truncated granule", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 1100); }, 0},
      {"length 3", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 3); }, 0},
      {"envelope only", [] { std::vector<uint8_t> b(20, 0); b[1] = 1; return b; }, 0},
      {"query shorter than its header", [&] { auto b = good; b[41] = 'Q'; b.resize(1000); return b; }, 0},
  };
  int hooked = 0;
  static int* hookCount;
  hookCount = &hooked;
  EnqSetRequestDoneHook([](uint32_t) {
    ++*hookCount;
    return 0;
  });
  memset(&EnqGlobalReq, 0x5A, sizeof EnqGlobalReq);
  memset(&EnqGlobalStat, 0x3C, sizeof EnqGlobalStat);
  EnqGlobalStat.T_Request = 0;  // set to 0 by every call before it reads anything
  const std::vector<uint8_t> rec = RecordBytes(), stat = StatBytes();
  for (const Case& c : cases) {
    std::vector<uint8_t> b = c.make();
    const std::vector<uint8_t> sent = b;
    EXPECT_EQ(serve(b), ENQ_INVALID_REQUEST) << c.what;
    EXPECT_EQ(rsp_, 0) << c.what;
    EXPECT_EQ(RecordBytes(), rec) << c.what;
    EXPECT_EQ(StatBytes(), stat) << c.what;
    EXPECT_EQ(b, sent) << c.what;
  }
  EXPECT_EQ(hooked, 0);
  EXPECT_TRUE(TraceHas("***LOG GEB=>"));
  EXPECT_TRUE(TraceHas("Invalid request record format"));
  EXPECT_TRUE(TraceHas("EnqueRequest2: req. version mismatch (version: 65537 != 65536)"));
  EXPECT_TRUE(TraceHas("EnqueRequest2: req. size/version mismatch (size:15360 != 15540; version: 1 != 1)"));
}

TEST_F(ExtServer, QueryGoesToTheQueryServerAndItsHeaderIntoTheQueryBuffer) {
  Image q(1096, 0);
  q.bytes(0, {0, 0, 0, 1, 0, 0, 0x3C, 0xB4});
  q.bytes(34, {0, 0, 0x04, 0x48});
  q.bytes(40, {0x00, 'Q'});
  q.bytes(46, {0x00, '1'});
  std::vector<uint8_t> answer(4096, 0xEE);
  int32_t rsp = -1, qry = -1;
  int rc = EnqueRequest2(q.b.data(), 1096, &rsp, answer.data(), int32_t(answer.size()), &qry);
  // An empty selection form is refused by the query server.
  EXPECT_EQ(rc, ENQ_ERROR);
  EXPECT_EQ(GetBe32At(answer, 0), 1u);
  EXPECT_EQ(GetBe32At(answer, 4), 15540u);
  EXPECT_EQ(be16s(answer, 38), ENQ_ERROR);
  EXPECT_EQ(rsp, 0);
}

}  // namespace
