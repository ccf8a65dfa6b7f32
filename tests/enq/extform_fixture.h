// Helpers of the external-form tests: a request record filled field by field,
// a byte image written by hand from the form's layout, and a fixture that
// keeps the process location, the enqueue trace level and the records of the
// process as the test found them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "support/text16.h"
#include "support/wire_bytes.h"

namespace exttest {

using lktest::FieldText;
using lktest::PutField;

// A byte image of a form, written from the layout: big-endian words and
// big-endian text units at given offsets; everything else keeps the fill.
struct Image {
  std::vector<uint8_t> b;
  Image(size_t n, uint8_t fill) : b(n, fill) {}
  void bytes(size_t at, std::initializer_list<int> v) {
    for (int x : v) b.at(at++) = uint8_t(x);
  }
  void be16(size_t at, uint32_t v) { lktest::PutBe16At(b, at, v); }
  void be32(size_t at, uint32_t v) { lktest::PutBe32At(b, at, v); }
  // n units of s (blank-padded), each as high byte, low byte.
  void text(size_t at, const std::u16string& s, size_t n) {
    std::u16string f = FieldText(s, n);
    for (size_t i = 0; i < n; i++) be16(at + 2 * i, f[i]);
  }
};

// One granule of a test request.
struct Gra {
  ORV_UTF16 mode;
  std::u16string name, arg;
};

// Fills EnqGlobalReq as a client would, with recognisable values in every field.
inline void FillRecord(ORV_UTF16 op, const std::vector<Gra>& gras) {
  EnqGlobalRequest& r = EnqGlobalReq;
  memset(&r, 0, sizeof r);
  r.OpCode[0] = op;
  r.Operand = 0x01020304;
  r.OpMode[0] = u'1';
  r.ReturnCode = -2;
  r.WildcardChar[0] = u'@';
  r.EnqId = {0x11223344, 0x55667788};
  r.ReqOrd = {0x0A0B0C0D, 7};
  r.Stamp[0] = 1;
  r.Stamp[1] = 2;
  r.Stamp[2] = 3;
  PutField(r.User, u"OWNER-A", ENQ_KEY_LN);
  PutField(r.UsVB, u"UPD-B", ENQ_KEY_LN);
  PutField(r.UsTp, u"2", 1);
  PutField(r.CollUser, u"COLL-OWNER", ENQ_KEY_LN);
  PutField(r.Obj, u"EOBJ", ENQ_OBJ_LN);
  PutField(r.CollObj, u"COBJ", ENQ_OBJ_LN);
  PutField(r.Client, u"100", ENQ_CLIENT_LN);
  PutField(r.Uname, u"MILLER", ENQ_UNAME_LN);
  PutField(r.CollUname, u"SMITH", ENQ_UNAME_LN);
  PutField(r.Tcode, u"TX01", ENQ_TCODE_LN);
  r.OwnCollisions = -1;
  r.ActGranules = int32_t(gras.size());
  for (size_t i = 0; i < gras.size(); i++) {
    PutField(r.Granule[i].Mode, std::u16string(1, gras[i].mode), 1);
    PutField(r.Granule[i].Name, gras[i].name, ENQ_NAME_LN);
    PutField(r.Granule[i].Arg, gras[i].arg, ENQ_ARG_LN);
  }
}

// Writes the record into a buffer as the dispatcher does: form, statistics
// block, header.
inline std::vector<uint8_t> WriteForm(int32_t bufferSize = 4096) {
  std::vector<uint8_t> buf(size_t(bufferSize), 0);
  EXPECT_EQ(To_External(buf.data(), bufferSize), 0);
  EXPECT_EQ(Stat_To_External(buf.data(), bufferSize), 0);
  buf[3] = 1;
  buf[6] = 0x3C;
  buf[7] = 0xB4;
  return buf;
}

// The records of the process as raw bytes, to show that a call left them alone.
inline std::vector<uint8_t> RecordBytes() {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&EnqGlobalReq);
  return std::vector<uint8_t>(p, p + sizeof EnqGlobalReq);
}
inline std::vector<uint8_t> StatBytes() {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&EnqGlobalStat);
  return std::vector<uint8_t>(p, p + sizeof EnqGlobalStat);
}

class ExtTest : public enqtest::EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    EnqParamsOnce();
    savedLocation_ = ProcessLocation;
    savedEnqTrace_ = EnqTraceLevel;
    savedAsyncMax_ = EnqAsyncReqMax;
    EnqAsyncReqCount = 0;
    memset(&EnqGlobalStat, 0, sizeof EnqGlobalStat);
    EnqStatRecordDue(nullptr);  // the record holds what the test puts there
  }
  void TearDown() override {
    ProcessLocation = savedLocation_;
    EnqTraceLevel = savedEnqTrace_;
    EnqAsyncReqMax = savedAsyncMax_;
    EnqSetRequestDoneHook(nullptr);
    EnqTest::TearDown();
  }
  int32_t savedLocation_ = 0, savedEnqTrace_ = 0, savedAsyncMax_ = 0;
};

}  // namespace exttest
