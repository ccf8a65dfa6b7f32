// Kernel-trace records as a registered record writer receives them: the
// layouts, lists, clamps, the completion of kept records and the name filters.
#include <gtest/gtest.h>

#include <cstring>

#include "diag/rstr.h"
#include "support/rstr_writer.h"
#include "support/text16.h"

namespace {

using rstrtest::U32;
using rstrtest::Units;
using rstrtest::W;

using lktest::FieldText;
using lktest::PutField;

// Each test starts from reset trace state with the test writer registered and the process switch
// turned on for index 0 and for every kind from RSTR_KIND_TABLE to RSTR_KIND_OP. The loop assumes
// those kinds are numbered without gaps.
class RstrRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    RstrResetForTest();
    rstrtest::Register();
    RstrSetProcessSwitch(0, true);
    for (int k = RSTR_KIND_TABLE; k <= RSTR_KIND_OP; k++) RstrSetProcessSwitch(k, true);
  }
  // The writer is unregistered before the reset. RstrPendingList is cleared because
  // SpanEndTakesTheRecordFromThePendingList points it at a local variable that is gone once that
  // test returns.
  void TearDown() override {
    RstrRegisterWriter(nullptr, 0);
    RstrResetForTest();
    RstrPendingList = nullptr;
  }
};

// A request as the enqueue trace takes it: blank-padded fields of the widths
// the record names, granules laid out as a caller's array (mode, name at unit
// 2, argument at unit 33, 184 units a granule).
struct TraceFields {
  // Each field is blank-padded to the width its RSTR_ENQ_* length names. The client is exactly
  // three units, and the collision object and user name are all blanks.
  std::u16string obj = FieldText(u"OBJ", RSTR_ENQ_OBJ_LN), uname = FieldText(u"JOE", RSTR_ENQ_UNAME_LN),
                 user = FieldText(u"OWNER-A", RSTR_ENQ_KEY_LN), update = FieldText(u"UPDATE-A", RSTR_ENQ_KEY_LN),
                 client = u"001", tcode = FieldText(u"TX1", RSTR_ENQ_TCODE_LN),
                 collUser = FieldText(u"OTHER", RSTR_ENQ_KEY_LN), collObj = FieldText(u"", RSTR_ENQ_OBJ_LN),
                 collUname = FieldText(u"", RSTR_ENQ_UNAME_LN);
  // There are two granules beyond the maximum, so the clamped case still passes a count whose
  // every granule holds real data.
  ORV_UTF16 granule[RSTR_ENQ_MAX_GRANULES + 2][184] = {};
  RstrEnqRequest req{};
  RstrEnqResult res{};
};

// A single static instance is used because the request and result hold pointers into these strings
// and granules. They must stay valid from Request() until the completion call reads them.
TraceFields& TracedFields() {
  static TraceFields f;
  return f;
}

// The result that completes the last Request(): code 2, collision owner "OTHER".
const RstrEnqResult* TracedResult() { return &TracedFields().res; }

// Rebuilds the shared fields on every call, so pointers from an earlier Request() see the new
// contents. Even granules get mode 'E' with T1/K1 and odd ones get 'S' with TAB2/KEY 2. For
// example, granule 1 has 'S' at unit 0, padded "TAB2" from unit 2 and padded "KEY 2" from unit 33.
const RstrEnqRequest* Request(ORV_UTF16 op, int granules) {
  TraceFields& f = TracedFields();
  f = TraceFields{};
  const char16_t* names[] = {u"T1", u"TAB2"};
  const char16_t* args[] = {u"K1", u"KEY 2"};
  for (int i = 0; i < RSTR_ENQ_MAX_GRANULES + 2; i++) {
    f.granule[i][0] = i % 2 == 0 ? u'E' : u'S';
    PutField(f.granule[i] + 2, names[i % 2], RSTR_ENQ_NAME_LN);
    PutField(f.granule[i] + 33, args[i % 2], RSTR_ENQ_ARG_LN);
  }
  // The last three values, 184, 2 and 33, are the granule stride and the unit offsets of name and
  // argument, matching the layout filled above.
  f.req = {op,       u'1',      u'2',          f.obj.c_str(), f.uname.c_str(), f.user.c_str(), f.update.c_str(),
           f.client.c_str(), f.tcode.c_str(), granules,      f.granule[0],    184,            2,
           33};
  // The result carries code 2 and collision owner "OTHER", with a blank object and user name.
  f.res = {2, f.collUser.c_str(), f.collObj.c_str(), f.collUname.c_str()};
  return &f.req;
}

// The enqueue record: first call, kept; completion with the result and times.
TEST_F(RstrRecord, EnqueueRecordListsItsGranules) {
  // The clamped list holds RSTR_ENQ_MAX_GRANULES alternating granules. Each one enters as mode,
  // name and argument cut at their padding, with '&' after each.
  std::u16string all;
  for (int i = 0; i < RSTR_ENQ_MAX_GRANULES; i++) all += i % 2 == 0 ? u"E&T1&K1&" : u"S&TAB2&KEY 2&";
  struct Case {
    int granules;
    uint32_t listed;
    std::u16string list;
  } cases[] = {
      {2, 2, u"E&T1&K1&S&TAB2&KEY 2&"},
      {1, 1, u"E&T1&K1&"},
      {0, 0, u""},
      {-3, 0, u""},                                 // a negative count lists nothing
      {RSTR_ENQ_MAX_GRANULES + 2, RSTR_ENQ_MAX_GRANULES, all},  // clamped
  };
  // Registering again for each case gives a fresh writer, so written[0] and lists[0] belong to
  // this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granules);
    rstrtest::Register();
    const RstrEnqRequest* r = Request(u'1', c.granules);
    uint32_t id = 0;
    // The first call keeps the record under a nonzero id. The timed call completes it with the
    // result and the times 11 and 22, and only then is it written.
    RstrEnqRecordCall(r, &id);
    ASSERT_NE(id, 0u);
    RstrEnqRecordTimedCall(TracedResult(), 11, 22, id);
    ASSERT_EQ(W().written.size(), 1u);
    rstrtest::ExpectEnqRecord(W().written[0], u'1', c.listed);
    EXPECT_EQ(W().lists[0][0], c.list);
  }
}

// Two gates are checked. With process switch 0 off the writer is never opened; with no writer
// registered no id is handed out and nothing is kept.
TEST_F(RstrRecord, NothingWithoutWriterOrSwitch) {
  uint32_t id = 0;
  RstrSetProcessSwitch(0, false);
  RstrEnqRecordCall(Request(u'1', 1), &id);
  EXPECT_EQ(W().opens, 0);
  RstrSetProcessSwitch(0, true);
  RstrRegisterWriter(nullptr, 0);
  RstrEnqRecordCall(Request(u'1', 1), &id);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(W().kept.empty());
}

// failCheck makes the writer's check of the kept record fail. Changing byte 8 of the kept record
// gives the second error instead. Neither completion writes anything, and the errors list records
// which check failed.
TEST_F(RstrRecord, CompletionChecksTheKeptRecord) {
  uint32_t id = 0;
  RstrEnqRecordCall(Request(u'1', 1), &id);
  W().failCheck = 1;
  RstrEnqRecordTimedCall(TracedResult(), 0, 0, id);
  W().failCheck = 0;
  W().kept[id][8] = 'x';
  RstrEnqRecordTimedCall(TracedResult(), 0, 0, id);
  EXPECT_TRUE(W().written.empty());
  EXPECT_EQ(W().errors, (std::vector<std::string>{"Contents of corrupt record\n/680", "Contents of wrong record/680"}));
  // An unknown id ends the completion silently.
  RstrEnqRecordTimedCall(TracedResult(), 0, 0, 12345);
  EXPECT_EQ(W().errors.size(), 2u);
}

// A failed open hands out id 0 and is not remembered, so the next call opens again. After one
// success no further opens happen.
TEST_F(RstrRecord, FailingOpenIsTriedAgain) {
  W().failOpen = 1;
  uint32_t id = 0;
  RstrEnqRecordCall(Request(u'1', 1), &id);
  EXPECT_EQ(id, 0u);
  W().failOpen = 0;
  RstrEnqRecordCall(Request(u'1', 1), &id);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(W().opens, 2);
  RstrEnqRecordCall(Request(u'1', 1), &id);
  EXPECT_EQ(W().opens, 2);  // opened once for good
}

// Each pair is a 10-unit field name followed by a 40-unit value. Both parts are cut after their
// last non-blank unit and followed by the separator, so the blank second pair still adds "&&". The
// list name sits zero-padded at unit offset 32, and the pair count at byte 56.
TEST_F(RstrRecord, ListPairsEnterUpToTheirLastNonBlank) {
  std::u16string pairs = FieldText(u"F1", 10) + FieldText(u"VALUE 1", 40) + FieldText(u"", 10) + FieldText(u"", 40);
  RstrListRecord(u"LISTNAME", 2, pairs.c_str(), 7);
  ASSERT_EQ(W().written.size(), 1u);
  const auto& r = W().written[0];
  EXPECT_EQ(Units(r, 32, 10), std::u16string(u"LISTNAME\0\0", 10));
  EXPECT_EQ(U32(r, 56), 2u);
  // Blank pairs leave their separators alone.
  EXPECT_EQ(rstrtest::Referenced(r, 144, 152), u"F1&VALUE 1&&&");
  RstrSetSeparatorTab();
  RstrListRecord(u"L", 1, pairs.c_str(), 7);
  EXPECT_EQ(rstrtest::Referenced(W().written[1], 144, 152), u"F1\tVALUE 1\t");
  // Restores the default ampersand separator so later tests are not affected by the tab mode.
  RstrSetSeparatorAmp();
}

// Each pair enters as 5 units of name, a separator, 40 units of value and a separator, which is 47
// units. Twenty pairs give 940 units.
TEST_F(RstrRecord, LongListGrowsTheBuffer) {
  std::u16string pairs;
  for (int i = 0; i < 20; i++) pairs += FieldText(u"FIELD", 10) + FieldText(std::u16string(40, u'x'), 40);
  RstrListRecord(u"L", 20, pairs.c_str(), 0);
  EXPECT_EQ(rstrtest::Referenced(W().written[0], 144, 152).size(), 20u * (5 + 1 + 40 + 1));
}

// The 70-unit name keeps units 6 to 69. A data length of 0 means the data is measured up to its
// zero byte: six bytes, recorded as 3. A null name gives 64 blanks and 0 at byte 160. The UTF-16
// variant with -1 measures "four" as 4 units.
TEST_F(RstrRecord, NameRecordKeepsTheLast64Units) {
  std::u16string name;
  for (int i = 0; i < 70; i++) name.push_back(u'A' + i % 26);
  const char data[] = "abcdef";
  RstrNameRecord(name.c_str(), 5, data, 0);
  RstrNameRecord(nullptr, 5, data, 4);
  RstrNameRecordU(u"N", 1, u"four", -1);
  ASSERT_EQ(W().written.size(), 3u);
  EXPECT_EQ(Units(W().written[0], 32, 64), name.substr(6));
  EXPECT_EQ(U32(W().written[0], 164), 3u);  // six bytes before the zero byte, halved
  EXPECT_EQ(Units(W().written[1], 32, 64), FieldText(u"", 64));
  EXPECT_EQ(U32(W().written[1], 160), 0u);
  EXPECT_EQ(U32(W().written[2], 164), 4u);
}

// The completion count saturates at 4294967295. For example, 2^32 is recorded as 4294967295, while
// 17 passes through unchanged. The record type 'j' is at byte 8 and the second argument 3 at byte
// 34.
TEST_F(RstrRecord, OpRecordCountIsClamped) {
  struct Case {
    uint64_t count;
    uint32_t recorded;
  } cases[] = {{4294967296ull, 4294967295u}, {4294967295ull, 4294967295u}, {17, 17}};
  for (const Case& c : cases) {
    rstrtest::Register();
    uint8_t block[60] = {1, 2, 3};
    uint32_t id = 0;
    RstrOpRecord(block, 1, u'S', 6, 3, u"data-text", 0, &id);
    RstrOpRecordDone(c.count, 9, id);
    ASSERT_EQ(W().written.size(), 1u);
    const auto& r = W().written[0];
    EXPECT_EQ(r[8], 'j');
    EXPECT_EQ(r[34], 3);
    EXPECT_EQ(U32(r, 112), c.recorded);
    EXPECT_EQ(U32(r, 116), 9u);
    EXPECT_EQ(U32(r, 204), 6u);  // for 'S' the second number is the length
  }
}

// The begin call hands out a nonzero id. The end call finds the kept begin record and writes it
// once with state 1, the end text at byte 256, t2 at 100, the begin text at 68 and 42 at 420.
TEST_F(RstrRecord, SpanEndFindsItsBeginOrStandsAlone) {
  RstrSpanHandle h{};
  EXPECT_EQ(RstrSpanBegin(3, u"first", u"second", u"NAME8   ", &h), 0);
  ASSERT_NE(h.id, 0u);
  EXPECT_EQ(RstrSpanEnd(u"end text", u"t2", u"t3", 42, 1.5, 2.5, 3.5, &h), 0);
  ASSERT_EQ(W().written.size(), 1u);
  const auto& found = W().written[0];
  EXPECT_EQ(found[32], 1);
  EXPECT_EQ(Units(found, 256, 40), FieldText(u"end text", 40));
  EXPECT_EQ(Units(found, 100, 16), FieldText(u"t2", 16));
  EXPECT_EQ(Units(found, 68, 16), FieldText(u"first", 16));
  EXPECT_EQ(U32(found, 420), 42u);
  EXPECT_TRUE(W().kept.empty());  // the id went back through the release hook
  // Without a begin record: state 5 and no elapsed time.
  RstrSpanHandle none{0, 1000, 5};
  EXPECT_EQ(RstrSpanEnd(u"x", nullptr, nullptr, 1, 0, 0, 0, &none), 0);
  const auto& alone = W().written[1];
  EXPECT_EQ(alone[32], 5);
  EXPECT_EQ(U32(alone, 424), 0u);
  EXPECT_EQ(U32(alone, 36), 1000u);
}

// Builds a pending area with an int count at byte 1488 and three 680-byte 'g' records from byte
// 1496. Their seconds are 100, 101 and 102 at byte 36, and their end texts are blank. The handle's
// seconds, 101, select the middle record.
TEST_F(RstrRecord, SpanEndTakesTheRecordFromThePendingList) {
  static uint8_t area[1496 + 3 * 680];
  memset(area, 0, sizeof area);
  int32_t count = 3;
  memcpy(area + 1488, &count, 4);
  for (uint32_t i = 0; i < 3; i++) {
    uint8_t* rec = area + 1496 + i * 680;
    rec[8] = 'g';
    uint32_t sec = 100 + i;
    memcpy(rec + 36, &sec, 4);
    for (int u = 0; u < 40; u++) memcpy(rec + 256 + 2 * u, u" ", 2);
  }
  uint8_t* list = area;
  RstrPendingList = &list;
  RstrSpanHandle h{0, 101, 0};
  // The matched record is written with state 4, the count drops from 3 to 2, and the list pointer
  // is cleared.
  EXPECT_EQ(RstrSpanEnd(u"e", nullptr, nullptr, 1, 0, 0, 0, &h), 0);
  ASSERT_EQ(W().written.size(), 1u);
  EXPECT_EQ(W().written[0][32], 4);
  memcpy(&count, area + 1488, 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list, nullptr);  // detached
}

// With sw104 off in the current block nothing opens. Against a local block with sw104 on, the call
// state becomes 1. Each call writes type 1 at byte 32, and its return writes type 2. A void return
// lists "0: ", and a text return lists the number, ": " and the text.
TEST_F(RstrRecord, CallReturnFormatsItsResult) {
  RstrSwb->sw104 = 0;
  RstrStateHandle h{};
  RstrCallRecordName(u"fn", &h);
  EXPECT_EQ(W().opens, 0);  // the wrappers ask switch byte 126 alone
  RstrSwitchBlock swb{};
  swb.sw104 = 1;
  RstrSwitchBlock* saved = RstrSwb;
  RstrSwb = &swb;
  RstrCallRecordName(u"fn", &h);
  ASSERT_EQ(h.state, 1);
  RstrCallReturnVoid(&h);
  RstrCallRecordArgs(u"setlocale", 9, u"LC_ALL,C", 8, &h);
  RstrCallReturnText(7, u"C.UTF-8", 0, &h);
  RstrSwb = saved;
  // Each call is written once when made and once with its result.
  ASSERT_EQ(W().written.size(), 4u);
  EXPECT_EQ(U32(W().written[0], 32), 1u);
  EXPECT_EQ(U32(W().written[1], 32), 2u);
  EXPECT_EQ(W().lists[1][0], u"0: ");
  EXPECT_EQ(Units(W().written[2], 100, 32), FieldText(u"LC_ALL,C", 32));
  EXPECT_EQ(W().lists[3][0], u"7: C.UTF-8");
}

// The table kind's process switch is off, so only the block's sw100 inclusion filter decides.
// "ABC" with length 3 selects tables whose first three units are ABC, so "AB" and "XABC" fail. An
// unselected call leaves the handle's state at 0.
TEST_F(RstrRecord, TableFilterSelectsByLeadingUnits) {
  RstrSetProcessSwitch(RSTR_KIND_TABLE, false);
  RstrSwitchBlock swb{};
  swb.global = 1;
  swb.sw100 = 1;
  memcpy(swb.incl100[0], u"ABC", 6);
  swb.incl100Len[0] = 3;
  RstrSwitchBlock* saved = RstrSwb;
  RstrSwb = &swb;
  struct Case {
    const char16_t* table;
    bool recorded;
  } cases[] = {{u"ABCTAB", true}, {u"ABC", true}, {u"XABC", false}, {u"AB", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::u16string(c.table).size());
    rstrtest::Register();
    RstrStateHandle h{};
    RstrTableRecord(1, 2, c.table, 3, u"stmt", -1, &h);
    RstrTableRecordDone(5, 6, u"done", 4, &h);
    EXPECT_EQ(W().written.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(W().lists[0][0], u"stmt");
      EXPECT_EQ(W().lists[0][1], u"done");
      // The first value given to the done call, 5, lands at byte 188.
      EXPECT_EQ(U32(W().written[0], 188), 5u);
    } else {
      EXPECT_EQ(h.state, 0);
    }
  }
  // An exclusion filter wins over an inclusion.
  memcpy(swb.excl100[0], u"ABCX", 8);
  // The four-unit exclusion ABCX matches ABCXY, so nothing is kept even though the inclusion ABC
  // also matches.
  swb.excl100Len[0] = 4;
  rstrtest::Register();
  RstrStateHandle h{};
  RstrTableRecord(1, 2, u"ABCXY", 3, nullptr, 0, &h);
  EXPECT_TRUE(W().kept.empty());
  // Restores the block pointer, because swb is a local that goes away when the test ends.
  RstrSwb = saved;
}

}  // namespace
