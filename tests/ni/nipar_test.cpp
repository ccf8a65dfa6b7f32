// NI parameters: typed set and read-back, the bounds and refusals, the older
// untyped forms, and the handle parameters.
#include <cstring>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"

namespace {

using nitest::ErrField;

class NiPar : public nitest::NiTest {};

// Value-initialized, so the value union starts as zero; the id is narrowed to a byte.
NI_PARAM_DATA Rec(int id, uint8_t type) {
  NI_PARAM_DATA d = {};
  d.param_id = static_cast<uint8_t>(id);
  d.datatype = type;
  return d;
}

TEST_F(NiPar, SetAndReadBackByRecord) {
  // Refused rows keep the earlier value, as with PORTRANGE staying 1 and VERSION reading 38;
  // MINPORT 0 and 1 both read back 1, QUEUE_LEN 3 and 0 both read 5, and INC_SERV_NO 5 reads back
  // as 1.
  struct Row {
    int id;
    uint8_t type;
    uint32_t set;     // the value written (byte, 16 or 32 bits by type)
    NI_RC rc;
    uint32_t readBack;
    const char* detail;  // of a refusal
  } rows[] = {
      {NIP_PORTRANGE, NI_DT_BOOL, 1, 0, 1, ""},
      {NIP_PORTRANGE, NI_DT_UINT, 0, NIEINVAL, 1,
       "NiSetParamEx: parameter invalid (pParamData->datatype != NI_DT_BOOL)"},
      {NIP_MINPORT, NI_DT_USHORT, 0, 0, 1, ""},
      {NIP_MINPORT, NI_DT_USHORT, 1, 0, 1, ""},
      {NIP_MINPORT, NI_DT_USHORT, 3000, 0, 3000, ""},
      {NIP_MAXPORT, NI_DT_USHORT, 4000, 0, 4000, ""},
      {NIP_QUEUE_LEN, NI_DT_UINT, 3, 0, 5, ""},
      {NIP_QUEUE_LEN, NI_DT_RAW, 0, 0, 5, ""},  // any datatype, read as 32 bits
      {NIP_QTEST, NI_DT_UINT, 0x0A32, 0, 0x0A32, ""},
      {NIP_QTEST, NI_DT_UINT, 0x0A65, 0, 0, ""},  // 101 %: switched off
      {NIP_FRAGTEST, NI_DT_UINT, 7, 0, 7, ""},
      {NIP_INC_SERV_NO, NI_DT_BOOL, 5, 0, 1, ""},
      {NIP_VERSION, NI_DT_UINT, 1, NIEINVAL, 38, "NiSetParamEx: param 6"},
      {NIP_RESERVED, NI_DT_UINT, 1, NIEINVAL, 0, "NiSetParamEx: param 8"},
      {21, NI_DT_UINT, 1, NIEINVAL, 0, "NiSetParamEx: param 21"},
      {NIP_BUF_HEAP_LIMIT, NI_DT_UINT, 123456, 0, 123456, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("id " + std::to_string(r.id) + " set " + std::to_string(r.set));
    NI_PARAM_DATA d = Rec(r.id, r.type);
    // Clearing the whole union first makes a byte or 16-bit write leave the remaining bytes zero.
    d.value.uint_val = 0;
    if (r.type == NI_DT_BOOL || r.type == NI_DT_RAW) d.value.raw_val = static_cast<uint8_t>(r.set);
    else if (r.type == NI_DT_USHORT) d.value.ushort_val = static_cast<uint16_t>(r.set);
    else d.value.uint_val = r.set;
    ErrClear();
    EXPECT_EQ(NiSetParamEx(&d), r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.detail);
    }
    // Ids above NIP_POLL_TRACE are not read back, except NIP_BUF_HEAP_LIMIT.
    if (r.id > NIP_POLL_TRACE && r.id != NIP_BUF_HEAP_LIMIT) continue;
    // The getter fills in the datatype, and the read-back picks the union member from that
    // returned type.
    NI_PARAM_DATA g = Rec(r.id, 0);
    ASSERT_EQ(NiGetParamEx(&g), 0);
    uint32_t got = g.datatype == NI_DT_BOOL || g.datatype == NI_DT_RAW ? g.value.raw_val
                   : g.datatype == NI_DT_USHORT ? g.value.ushort_val : g.value.uint_val;
    EXPECT_EQ(got, r.readBack);
  }
  // NIP_CACHE_CTL is unknown to the getter even though the id is in range.
  NI_PARAM_DATA bad = Rec(NIP_CACHE_CTL, 0);
  EXPECT_EQ(NiGetParamEx(&bad), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetParamEx: param 4 unknown");
  EXPECT_EQ(NiGetParamEx(nullptr), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetParamEx: parameter invalid (pParamData == NULL)");
}

TEST_F(NiPar, LocalSocketPathAndAddress) {
  // The message "105>=105" shows the limit is a length of 105 or more, so 104 characters is the
  // longest path accepted.
  std::u16string p104(104, u'p'), p105(105, u'p');
  NI_PARAM_DATA d = Rec(NIP_UDS_PATH, NI_DT_UCPTR);
  d.value.ucptr_val = p104.data();
  EXPECT_EQ(NiSetParamEx(&d), 0);
  d.value.ucptr_val = p105.data();
  // Refused paths do not replace the stored one, so the read-back below still returns the
  // 104-character path.
  EXPECT_EQ(NiSetParamEx(&d), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetParamEx: path too long for param NIP_UDS_PATH (105>=105)");
  ORV_UTF16 back[128];
  NI_PARAM_DATA g = Rec(NIP_UDS_PATH, NI_DT_UCPTR);
  g.value.ucptr_val = back;
  ASSERT_EQ(NiGetParamEx(&g), 0);
  EXPECT_EQ(std::u16string(back), p104);
  d.value.ucptr_val = const_cast<ORV_UTF16*>(u"/tmp/.orvstream%d");
  EXPECT_EQ(NiSetParamEx(&d), 0);

  NI_PARAM_DATA a = Rec(NIP_LOCAL_ADDR, NI_DT_NODEADDR);
  a.value.nodeaddr_val = nitest::Loopback();
  EXPECT_EQ(NiSetParamEx(&a), 0);
  // The set lands in the shared parameter block; 16 bytes are compared as the address.
  EXPECT_EQ(memcmp(&NiIParams()->localAddr, &a.value.nodeaddr_val, 16), 0);
}

TEST_F(NiPar, OlderForms) {
  // The untyped getter returns the value itself, and -1 with a detail for an id it does not know,
  // such as NIP_UDS_PATH.
  EXPECT_EQ(NiGetParam(NIP_VERSION), 38);
  EXPECT_EQ(NiGetParam(NIP_RESERVED), 0);
  EXPECT_EQ(NiGetParam(NIP_UDS_PATH), -1);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetParam: param 11 unknown");
  // NIP_QUEUE_LEN is known to the typed call but not to the untyped setter.
  EXPECT_EQ(NiSetParam(NIP_QUEUE_LEN, 30), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetParam: param 12 unknown");
  EXPECT_EQ(NiSetParam(NIP_MAXPORT, 0x12345), 0);  // cut to 16 bits
  // 0x12345 cut to 16 bits leaves 0x2345.
  EXPECT_EQ(NiGetParam(NIP_MAXPORT), 0x2345);
  EXPECT_EQ(NiSetParam(NIP_TRACE_ALL, 1), 0);
  EXPECT_EQ(NiGetParam(NIP_TRACE_ALL), 1);
}

TEST_F(NiPar, HandleParameters) {
  NITAB_ENTRY *c, *s;
  Pair(&c, &s);
  uint32_t v = 9;
  uint8_t on = 1;
  NI_PARAM_DATA d = Rec(NIHP_SINGLE_READ, NI_DT_BOOL);
  d.value.raw_val = 1;
  ASSERT_EQ(NiSetHdlParamEx(c->hdl, &d), 0);
  ASSERT_EQ(NiGetHdlParam(c->hdl, NIHP_SINGLE_READ, &v), 0);
  EXPECT_EQ(v, 1u);
  uint32_t queue = 100;
  // The refusal text names the id as 64 and the handle number.
  EXPECT_EQ(NiSetHdlParam(c->hdl, NIHP_MAXQUEUE, &queue), NIEINVAL);  // an unbuffered handle
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetHdlParam: invalid param 64 for hdl " + std::to_string(c->hdl));
  EXPECT_EQ(NiSetHdlParam(c->hdl, 99, &on), NIEINVAL);
  EXPECT_EQ(NiGetHdlParam(c->hdl, NIHP_SINGLE_READ, nullptr), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiGetHdlParam: parameter invalid (pValue == NULL)");
  // The typed handle setter reports its refusal under the name NiSetHdlParam.
  EXPECT_EQ(NiSetHdlParamEx(-1, &d), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiSetHdlParam: invalid hdl -1");
  NI_PARAM_DATA chk = Rec(NIHP_CHECK, NI_DT_UINT);
  ASSERT_EQ(NiSetHdlParamEx(c->hdl, &chk), 0);
  // Setting NIHP_CHECK starts a ping check on the handle, seen in its checkStatus.
  EXPECT_EQ(c->checkStatus, NI_CHECK_PING);
}

}  // namespace
