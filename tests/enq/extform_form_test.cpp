// The external form byte by byte: a two-granule lock request against an image
// written by hand from the layout, and back; sizes; the statistics block; the
// check of received forms (every malformed form answers 4 and leaves the
// records as they were); writers that meet a buffer too small.
#include <gtest/gtest.h>

#include <functional>

#include "extform_fixture.h"
#include "locktab/stat.h"

using namespace exttest;

namespace {

class ExtForm : public ExtTest {};

const std::vector<Gra> kTwo = {{u'E', u"TAB1", u"KEY1"}, {u'X', u"TAB2", u"KEY\u00E4\u03A9"}};

// The two-granule '1' request of FillRecord, as the layout gives it. Bytes the
// writer does not write keep the fill 0xEE.
Image goldenTwoGranules() {
  Image g(1360, 0xEE);
  g.bytes(34, {0x00, 0x00, 0x05, 0x50});                          // total size 1360
  g.bytes(38, {0xFF, 0xFE});                                      // ReturnCode -2
  g.bytes(40, {0x00, '1'});                                       // OpCode
  g.bytes(42, {0x01, 0x02, 0x03, 0x04});                          // operand
  g.bytes(46, {0x00, '1'});                                       // OpMode
  g.bytes(48, {0x02, 0x68});                                      // granule offset 616
  g.bytes(50, {0x00, 0x02, 0x00, 0x02});                          // granule count, twice
  g.bytes(54, {0x00, 0x00});                                      // no statistics block
  g.bytes(56, {0x00, '@'});                                       // wildcard
  g.bytes(58, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});  // EnqId
  g.bytes(66, {0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x07});  // ReqOrd
  g.bytes(74, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});              // stamp
  g.text(86, u"OWNER-A", 58);
  g.text(204, u"UPD-B", 58);
  g.bytes(322, {0x00, '2'});
  g.text(326, u"COLL-OWNER", 58);
  g.text(444, u"100", 3);
  g.text(452, u"MILLER", 12);
  g.text(478, u"SMITH", 12);
  g.text(504, u"TX01", 20);
  g.text(546, u"EOBJ", 16);
  g.text(580, u"COBJ", 16);
  g.bytes(614, {0xFF, 0xFF});                                     // OwnCollisions -1
  g.bytes(616, {0x00, 'E'});
  g.text(620, u"TAB1", 30);
  g.text(682, u"KEY1", 150);
  g.bytes(984, {0x00, 'X'});
  g.text(988, u"TAB2", 30);
  g.bytes(1050, {0x00, 'K', 0x00, 'E', 0x00, 'Y', 0x00, 0xE4, 0x03, 0xA9});
  g.text(1060, u"", 145);
  return g;
}

TEST_F(ExtForm, TwoGranuleLockRequestMatchesTheLayoutByteForByteAndReadsBack) {
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> before = RecordBytes();
  std::vector<uint8_t> buf(1360, 0xEE);
  ASSERT_EQ(To_External(buf.data(), int32_t(buf.size())), 0);
  Image g = goldenTwoGranules();
  for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(int(buf[i]), int(g.b[i])) << "byte " << i;

  // Back: the hand-written image with its header reads into the record the
  // writer started from.
  g.bytes(0, {0, 0, 0, 1, 0, 0, 0x3C, 0xB4});
  memset(&EnqGlobalReq, 0, sizeof EnqGlobalReq);
  ASSERT_EQ(From_External(g.b.data(), int32_t(g.b.size())), 0);
  EXPECT_EQ(RecordBytes(), before);
  EXPECT_EQ(EnqGlobalReq.ReturnCode, -2);
  EXPECT_EQ(EnqGlobalReq.OwnCollisions, -1);
}

TEST_F(ExtForm, TotalSizeIsRoundedUpToSixteen) {
  struct Case {
    int32_t granules, size;
  } cases[] = {{0, 624}, {1, 992}, {2, 1360}, {40, 15344}};
  for (const Case& c : cases) {
    EXPECT_EQ(EnqExternalSize(c.granules), c.size) << c.granules;
    std::vector<Gra> gras(size_t(c.granules), Gra{u'E', u"T", u"A"});
    FillRecord(u'1', gras);
    std::vector<uint8_t> buf(16384, 0);
    ASSERT_EQ(To_External(buf.data(), int32_t(buf.size())), 0);
    EXPECT_EQ(OrvGetBe32(&buf[34]), uint32_t(c.size)) << c.granules;
  }
}

// A form that ends right after its granules (the size the server's stream
// reader gives, without the writer's padding) is read; one byte less is not.
TEST_F(ExtForm, FormWithoutPaddingAfterItsGranulesIsRead) {
  for (int32_t n : {0, 1, 2, 40}) {
    std::vector<Gra> gras(size_t(n), Gra{u'E', u"T", u"A"});
    FillRecord(u'1', gras);
    std::vector<uint8_t> before = RecordBytes();
    std::vector<uint8_t> buf(16384, 0);
    ASSERT_EQ(To_External(buf.data(), int32_t(buf.size())), 0);
    buf[3] = 1, buf[6] = 0x3C, buf[7] = 0xB4;
    for (int32_t cut : {0, 1}) {
      int32_t size = 616 + 368 * n - cut;
      OrvPutBe32(&buf[34], uint32_t(size));
      memset(&EnqGlobalReq, 0, sizeof EnqGlobalReq);
      EXPECT_EQ(From_External(buf.data(), size), cut == 0 ? 0 : ENQ_INVALID_REQUEST) << n << " granules, " << size;
      if (cut == 0) {
        EXPECT_EQ(RecordBytes(), before) << n << " granules";
      }
    }
  }
}

// A query form: only OpCode and OpMode are read, the writers leave it alone.
TEST_F(ExtForm, QueryFormCarriesOnlyOpCodeAndOpMode) {
  FillRecord(u'Q', kTwo);
  std::vector<uint8_t> buf(2000, 0x55);
  EXPECT_EQ(To_External(buf.data(), 2000), 0);
  EXPECT_EQ(Stat_To_External(buf.data(), 2000), 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(2000, 0x55));

  Image q(1096, 0);
  q.bytes(0, {0, 0, 0, 1, 0, 0, 0x3C, 0xB4});
  q.bytes(40, {0x00, 'Q'});
  q.bytes(46, {0x00, '0'});
  q.bytes(52, {0xFF, 0xFF});  // would be a bad granule count in a request form
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> before = RecordBytes();
  ASSERT_EQ(From_External(q.b.data(), 1096), 0);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'Q');
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'0');
  std::vector<uint8_t> after = RecordBytes();
  after[offsetof(EnqGlobalRequest, OpCode)] = before[offsetof(EnqGlobalRequest, OpCode)];
  after[offsetof(EnqGlobalRequest, OpMode)] = before[offsetof(EnqGlobalRequest, OpMode)];
  EXPECT_EQ(after, before);

  // A query form received with just its first 48 bytes: both readers stay
  // inside them (the statistics offset at 54 is not a query's field).
  std::vector<uint8_t> q48(q.b.begin(), q.b.begin() + 48);
  EXPECT_EQ(From_External(q48.data(), 48), 0);
  EXPECT_EQ(Stat_From_External(q48.data(), 48), 0);
}

// ---- statistics block ------------------------------------------------------------------

void fillStatistics() {
  uint32_t* w = reinterpret_cast<uint32_t*>(&EnqGlobalStat);
  for (size_t i = 0; i < sizeof EnqGlobalStat / 4; i++) w[i] = 0x01000000u * uint32_t(i + 1) + uint32_t(i);
}

TEST_F(ExtForm, StatisticsBlockRoundTripsForTheStatisticsRequest) {
  FillRecord(u'0', {});
  fillStatistics();
  EnqGlobalStatistics sent = EnqGlobalStat;
  std::vector<uint8_t> buf = WriteForm();
  // Appended at the old total 624: the new total is 624 + 202 rounded to 832.
  EXPECT_EQ(OrvGetBe16(&buf[54]), 624);
  EXPECT_EQ(OrvGetBe16(&buf[36]), 832);
  // Slot 5 is T_Request, slot 49 T_Total_Sum_1000s, big-endian.
  auto slot = [&](int j) {
    size_t at = 624 + 2 + 4 * size_t(j);
    return OrvGetBe32(&buf[at]);
  };
  EXPECT_EQ(slot(5), sent.T_Request);
  EXPECT_EQ(slot(49), sent.T_Total_Sum_1000s);
  EXPECT_EQ(slot(2), 0u);  // a slot without a field travels empty

  memset(&EnqGlobalStat, 0, sizeof EnqGlobalStat);
  ASSERT_EQ(Stat_From_External(buf.data(), int32_t(buf.size())), 0);
  const EnqGlobalStatistics& got = EnqGlobalStat;
  for (const EnqStatFieldName& f : EnqStatFieldNames) {
    uint32_t a, b;
    memcpy(&a, reinterpret_cast<const uint8_t*>(&sent) + f.Offset, 4);
    memcpy(&b, reinterpret_cast<const uint8_t*>(&got) + f.Offset, 4);
    bool travels = f.Offset != offsetof(EnqGlobalStatistics, InsertRec) &&
                   f.Offset != offsetof(EnqGlobalStatistics, UpdateRec) &&
                   f.Offset != offsetof(EnqGlobalStatistics, DeleteRec) &&
                   f.Offset != offsetof(EnqGlobalStatistics, T_Remote) &&
                   f.Offset != offsetof(EnqGlobalStatistics, T_Server_Call);
    EXPECT_EQ(b, travels ? a : 0u) << std::string(f.Name, f.Name + 15);
  }
  EXPECT_EQ(got.Unnamed1 | got.Unnamed2 | got.Unnamed3, 0u);
}

TEST_F(ExtForm, AnswerToALockCarriesOnlyTheRequestTimes) {
  FillRecord(u'1', kTwo);
  fillStatistics();
  EnqGlobalStatistics sent = EnqGlobalStat;
  std::vector<uint8_t> buf = WriteForm();
  // Slots 20-49 are not written for '1': the block ends as the buffer held it.
  EXPECT_EQ(OrvGetBe16(&buf[54]), 1360);
  for (size_t at = 1360 + 2 + 4 * 20; at < 1360 + 202; at++) ASSERT_EQ(buf[at], 0) << at;

  memset(&EnqGlobalStat, 0xAB, sizeof EnqGlobalStat);
  ASSERT_EQ(Stat_From_External(buf.data(), int32_t(buf.size())), 0);
  EXPECT_EQ(EnqGlobalStat.FetchOp, sent.FetchOp);
  EXPECT_EQ(EnqGlobalStat.T_Insert, sent.T_Insert);
  EXPECT_EQ(EnqGlobalStat.CntEnq, 0xABABABABu);  // counters untouched
  EXPECT_EQ(EnqGlobalStat.T_Total_Sum_1000s, 0xABABABABu);
}

// A table operation leaves the table's counters and time sums due in the
// record: they are summed when they travel (the statistics request), not for
// a lock's form, and a received statistics block puts others in their place.
TEST_F(ExtForm, TableFiguresDueInTheRecordAreSummedWhenTheyTravel) {
  EnqStatFigures table;
  EnqStatRead(&table);  // the attached table's figures; all 0 without one
  FillRecord(u'1', kTwo);
  fillStatistics();
  const EnqGlobalStatistics filled = EnqGlobalStat;
  EnqStatRecordDue(&EnqGlobalStat);
  EnqTraceLevel = 0;  // the trace's printout of the record reads them too
  WriteForm();
  EXPECT_EQ(EnqGlobalStat.CntEnq, filled.CntEnq);
  EXPECT_EQ(EnqGlobalStat.T_Total_Sum_1000s, filled.T_Total_Sum_1000s);

  FillRecord(u'0', {});
  std::vector<uint8_t> buf = WriteForm();
  const EnqGlobalStatistics& s = EnqGlobalStat;
  EXPECT_EQ(s.CntEnq, table.Cnt[ENQ_STAT_CNT(CntEnq)]);
  EXPECT_EQ(s.CntBckWr, table.Cnt[ENQ_STAT_CNT(CntBckWr)]);
  EXPECT_EQ(s.T_Lock_Sum, table.Us[ENQ_STAT_T_LOCK]);
  EXPECT_EQ(s.T_Total_Sum_1000s, table.S1000[ENQ_STAT_T_TOTAL]);
  EXPECT_EQ(OrvGetBe32(&buf[624 + 2 + 4 * 20]), s.CntEnq);  // slot 20: CntEnq
  EXPECT_EQ(s.MaxUsers, filled.MaxUsers);                  // the sizes are the operation's own
  EXPECT_EQ(s.T_Insert, filled.T_Insert);

  fillStatistics();
  EnqStatRecordDue(&EnqGlobalStat);
  ASSERT_EQ(Stat_From_External(buf.data(), int32_t(buf.size())), 0);
  EnqGlobalStat.CntDeq = 77;
  EnqStatRecordFill();
  EXPECT_EQ(EnqGlobalStat.CntDeq, 77u);
}

// ---- malformed forms ---------------------------------------------------------------------

TEST_F(ExtForm, MalformedFormsAnswerFourAndLeaveTheRecordsAlone) {
  FillRecord(u'1', kTwo);
  fillStatistics();
  const std::vector<uint8_t> good = WriteForm(1568);  // 1360 + block = 1568
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int32_t length;  // the received length; 0: the whole buffer
  } cases[] = {
      {"count -1", [](auto& b) { b[52] = 0xFF, b[53] = 0xFF; }, 0},
      {"count 41", [](auto& b) { b[52] = 0, b[53] = 41; }, 0},
      {"count 500", [](auto& b) { b[52] = 0x01, b[53] = 0xF4; }, 0},
      {"wrong granule offset", [](auto& b) { b[49] = 0x69; }, 0},
      {"granule offset 0", [](auto& b) { b[48] = b[49] = 0; }, 0},
      {"size beyond the received length", [](auto& b) { b[36] = 0x06, b[37] = 0x30; }, 0},
      {"size word 4 GB", [](auto& b) { b[34] = b[35] = b[36] = b[37] = 0xFF; }, 0},
      {"size smaller than its granules", [](auto& b) { b[36] = 0x04, b[37] = 0x00; }, 0},
      {"granule block truncated", [](auto&) {}, 1100},
      {"fixed part truncated", [](auto&) {}, 600},
      {"header only", [](auto&) {}, 8},
      {"statistics block beyond the length", [](auto& b) { b[54] = 0x06, b[55] = 0x00; }, 0},
      {"statistics block inside the granules", [](auto& b) { b[54] = 0x02, b[55] = 0x68; }, 0},
      {"version 2", [](auto& b) { b[3] = 2; }, 0},
      {"format id 15541", [](auto& b) { b[7] = 0xB5; }, 0},
      {"query shorter than its fields", [](auto& b) { b[41] = 'Q'; }, 46},
  };
  memset(&EnqGlobalReq, 0x5A, sizeof EnqGlobalReq);
  const std::vector<uint8_t> rec = RecordBytes(), stat = StatBytes();
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.spoil(b);
    int32_t len = c.length != 0 ? c.length : int32_t(b.size());
    EXPECT_EQ(EnqCheckExternal(b.data(), len), ENQ_INVALID_REQUEST) << c.what;
    EXPECT_EQ(From_External(b.data(), len), ENQ_INVALID_REQUEST) << c.what;
    EXPECT_EQ(Stat_From_External(b.data(), len), ENQ_INVALID_REQUEST) << c.what;
    EXPECT_EQ(RecordBytes(), rec) << c.what;
    EXPECT_EQ(StatBytes(), stat) << c.what;
  }
  // The unspoilt form passes, received whole or cut right after its statistics block.
  EXPECT_EQ(EnqCheckExternal(good.data(), 1568), 0);
  EXPECT_EQ(EnqCheckExternal(nullptr, 1568), ENQ_INVALID_REQUEST);
  EXPECT_TRUE(TraceHas("EnqCheckExternal: bad granule count"));
}

// ---- writers against a small buffer -------------------------------------------------------

TEST_F(ExtForm, WritersStopAfterTheSizeWordWhenTheBufferIsTooSmall) {
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> buf(1359, 0xEE);
  EXPECT_EQ(To_External(buf.data(), 1359), ENQ_ERROR);
  EXPECT_EQ(OrvGetBe16(&buf[36]), 1360);
  for (size_t i = 38; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
  EXPECT_TRUE(TraceHas("To_External: Request Size 1360 exceeds Buffer Size 1359"));

  // The form fits, its statistics block does not: the form stays without one.
  std::vector<uint8_t> b2(1400, 0xEE);
  ASSERT_EQ(To_External(b2.data(), 1400), 0);
  EXPECT_EQ(Stat_To_External(b2.data(), 1400), ENQ_ERROR);
  EXPECT_EQ(OrvGetBe16(&b2[36]), 1360);
  EXPECT_EQ(OrvGetBe16(&b2[54]), 0);
  EXPECT_TRUE(TraceHas("Stat_To_External: Request Size 1568 exceeds Buffer Size 1400"));

  // A record whose granule count is outside the record writes nothing.
  EnqGlobalReq.ActGranules = 41;
  std::vector<uint8_t> b3(20000, 0xEE);
  EXPECT_EQ(To_External(b3.data(), 20000), ENQ_ERROR);
  EXPECT_EQ(b3, std::vector<uint8_t>(20000, 0xEE));
}

// ---- describing a received request ------------------------------------------------------------

std::vector<std::string> infoStrings(ORV_UTF16** table) {
  std::vector<std::string> out;
  for (int i = 0; i < 5; i++) out.push_back(table[i] == nullptr ? "(null)" : enqtest::U8(table[i]));
  return out;
}

TEST_F(ExtForm, RequestInfoNamesClientUserOwnerAndOpcode) {
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> form = WriteForm();
  alignas(16) ORV_RAW buf[512];
  ORV_UTF16** table = nullptr;
  int isQuery = -1;
  ASSERT_EQ(EnqGetRequestInfo(form.data(), 1568, buf, sizeof buf, &table, &isQuery), 0);
  EXPECT_EQ(isQuery, 0);
  EXPECT_EQ(infoStrings(table), (std::vector<std::string>{"client=100", "user=MILLER", "owner=OWNER-A", "opcode=1",
                                                          "(null)"}));

  // Behind an envelope; an owner key of blanks gives "owner=" alone; an odd
  // buffer address still puts the table on a 16-byte boundary.
  PutField(EnqGlobalReq.User, u"", ENQ_KEY_LN);
  std::vector<uint8_t> inner = WriteForm(), env(20, 0);
  env[1] = 1;  // version 65536
  env.insert(env.end(), inner.begin(), inner.begin() + 1568);
  ASSERT_EQ(EnqGetRequestInfo(env.data(), int32_t(env.size()), buf + 3, 200, &table, &isQuery), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 16, 0u);
  EXPECT_EQ(infoStrings(table)[2], "owner=");

  // A query form: the owner fields as they stand (host order).
  Image q(1096, 0);
  q.bytes(0, {0, 0, 0, 1, 0, 0, 0x3C, 0xB4});
  q.bytes(40, {0x00, 'Q'});
  std::u16string cli = u"200", un = FieldText(u"JONES", 12), my = FieldText(u"QOWNER", 58);
  memcpy(q.b.data() + 380, cli.data(), 6);
  memcpy(q.b.data() + 388, un.data(), 24);
  memcpy(q.b.data() + 144, my.data(), 116);
  ASSERT_EQ(EnqGetRequestInfo(q.b.data(), 1096, buf, sizeof buf, &table, &isQuery), 0);
  EXPECT_EQ(isQuery, 1);
  EXPECT_EQ(infoStrings(table), (std::vector<std::string>{"client=200", "user=JONES", "owner=QOWNER", "opcode=Q",
                                                          "(null)"}));
}

TEST_F(ExtForm, RequestInfoReadsNothingBeyondItsLength) {
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> form = WriteForm();
  alignas(16) ORV_RAW buf[512];
  ORV_UTF16** table = nullptr;
  int isQuery = 0;
  // Each length ends inside what the description needs: the request is refused.
  for (int32_t len : {-1, 0, 3, 7, 41, 100, 460, 615}) {
    std::vector<uint8_t> cut(form.begin(), form.begin() + std::max(len, 0));  // only what was received
    EXPECT_EQ(EnqGetRequestInfo(cut.data(), len, buf, sizeof buf, &table, &isQuery), ENQ_INVALID_REQUEST) << len;
  }
  std::vector<uint8_t> bad = form;
  bad[1] = 1;
  bad[3] = 1;  // version 65537
  EXPECT_EQ(EnqGetRequestInfo(bad.data(), 1568, buf, sizeof buf, &table, &isQuery), ENQ_INVALID_REQUEST);
  std::vector<uint8_t> env(20, 0);
  env[1] = 1;
  env.insert(env.end(), form.begin(), form.begin() + 600);  // envelope, then a cut form
  EXPECT_EQ(EnqGetRequestInfo(env.data(), int32_t(env.size()), buf, sizeof buf, &table, &isQuery),
            ENQ_INVALID_REQUEST);
  // A query form shorter than its header.
  form[41] = 'Q';
  EXPECT_EQ(EnqGetRequestInfo(form.data(), 1000, buf, sizeof buf, &table, &isQuery), ENQ_INVALID_REQUEST);
}

TEST_F(ExtForm, RequestInfoIntoASmallBufferGivesBufferTooSmall) {
  FillRecord(u'1', kTwo);
  std::vector<uint8_t> form = WriteForm();
  alignas(16) ORV_RAW buf[512];
  memset(buf, 0x77, sizeof buf);
  ORV_UTF16** table = nullptr;
  int isQuery = 0;
  EXPECT_EQ(EnqGetRequestInfo(form.data(), 1568, buf, 47, &table, &isQuery), ENQ_BUFFER_TOO_SMALL);
  // 40 bytes of table, then "client=100" (22) and "user=MILLER" (24) end at 86;
  // the owner does not, the opcode still does.
  ASSERT_EQ(EnqGetRequestInfo(form.data(), 1568, buf, 104, &table, &isQuery), ENQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(infoStrings(table), (std::vector<std::string>{"client=100", "user=MILLER", "(null)", "opcode=1",
                                                          "(null)"}));
  for (size_t i = 104; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0x77) << i;
}

}  // namespace
