// Hit lists and their readouts: the candidate insertion, an owner with 25
// entries and an argument with 22 in the special-information listing, the
// overflow history with its quiet period, its file and its ring, the history
// readout and its reset, and the refusal of other codes.
#include <unistd.h>

#include <climits>

#include "adm_fixture.h"
#include "enqdef/query.h"
#include "enqdef/services.h"

namespace {

using admtest::AdmTable;
using admtest::Ascii;
using lktest::FieldText;

// ---- candidate insertion --------------------------------------------------------------

TEST(TopListInsert, OrderThresholdAndPushOut) {
  // One call of the insertion: a row index and the count offered for it.
  struct Step {
    int32_t idx, cnt;
  };
  // The row indices expected after all steps of a case, and the threshold the list should have
  // reached.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<int32_t> order;  // idx of the rows afterwards
    int32_t threshold;
  } const cases[] = {
      {"falling order", {{1, 30}, {2, 50}, {3, 40}}, {2, 3, 1}, 30},
      {"equal counts keep their order of arrival", {{1, 30}, {2, 30}, {3, 30}}, {1, 2, 3}, 30},
      {"a higher count pushes the last row out", {{1, 30}, {2, 25}, {3, 21}, {4, 40}}, {4, 1, 2}, 25},
      {"a count not above the last row changes nothing", {{1, 30}, {2, 25}, {3, 21}, {4, 21}}, {1, 2, 3}, 21},
  };
  for (const Case& c : cases) {
    // Every case starts from three empty rows and a threshold of 20, so every count used here is
    // above the starting threshold.
    EnqTopCand list[3] = {};
    int32_t thr = 20;
    // Once the three rows are full, the threshold follows the last row's count. In the third case
    // 30, 25 and 21 give 21; then 40 takes the front, 21 falls out and the threshold becomes 25.
    // In the fourth case 21 is not above 21, so nothing moves.
    for (const Step& s : c.steps) EnqTopListInsert(list, 3, &thr, s.idx, s.cnt, 1);
    std::vector<int32_t> order;
    for (const EnqTopCand& r : list) order.push_back(r.Idx);
    EXPECT_EQ(order, c.order) << c.what;
    EXPECT_EQ(thr, c.threshold) << c.what;
  }
}

// ---- listings of the hit lists ------------------------------------------------------------

struct Row {
  std::string name, mode, arg, user, usvb, obj, client, uname, tcode;
  int32_t use, useVB;
};
// These are globals because the storage callback gets no context pointer; SetUp empties them
// before each test.
std::vector<Row> rows;
// The callback refuses with 8 once this many rows are stored; INT_MAX never refuses.
int refuseAfter = INT_MAX;

// Each field is converted at the width the listing fills it to, so padding shows in the
// expectations. The trailing character argument is not checked.
int collect(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
            const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
            const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16) {
  if (int(rows.size()) >= refuseAfter) return 8;
  rows.push_back({Ascii(name, ENQ_NAME_LN), Ascii(mode, 1), Ascii(arg, ENQ_ARG_LN), Ascii(user, ENQ_KEY_LN),
                  Ascii(usvb, ENQ_KEY_LN), Ascii(obj, ENQ_OBJ_LN), Ascii(client, ENQ_CLIENT_LN),
                  Ascii(uname, ENQ_UNAME_LN), Ascii(tcode, ENQ_TCODE_LN), use, useVB});
  return 0;
}

// The clock that the code under test reads through EnqSetTimeFunction; tests advance it to step
// through the quiet period.
int64_t topFakeNow = 1000000;
int64_t fakeTime(int64_t* out) {
  if (out != nullptr) *out = topFakeNow;
  return topFakeNow;
}

// Formats the fake time in the local zone, as the listing does, so the expected texts don't depend
// on the machine's zone.
std::string localText(const char* fmt, int64_t t) {
  time_t tt = time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &lt);
  return buf;
}

class TopList : public AdmTable {
 protected:
  void SetUp() override {
    AdmTable::SetUp();
    rows.clear();
    refuseAfter = INT_MAX;
    EnqQueryMode = ENQ_QUERY_DELIVER;
    EnqSetFpToStoreInfo(collect);
    EnqSetTimeFunction(fakeTime);
    topFakeNow = 1000000;
    // The working directory is saved so TearDown can return to it.
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // "ENQHISOVR" goes to the working directory
    // BIG holds 25 locks; 22 owners share one argument; a few small owners.
    for (int i = 0; i < 25; i++) Lock("TAB", "BIG" + std::to_string(i), "OWNER-BIG");
    // Twenty-two different owners share the one argument HOT/ROW in mode S. Its chain then holds
    // 22 entries, while none of these owners holds more than one.
    for (int i = 0; i < 22; i++) Lock("HOT", "ROW", "SHARER" + std::to_string(i), "", u'S');
    // Three entries stay below the threshold, so OWNER-SMALL appears in no listing.
    for (int i = 0; i < 3; i++) Lock("TAB", "SMALL" + std::to_string(i), "OWNER-SMALL");
    uint32_t big = SearchUser(FieldText("OWNER-BIG", ENQ_KEY_LN).c_str());
    ASSERT_NE(big, 0u);
    EnqUserRec* u = EnqUserAt(big);
    // Six bytes are the three UTF-16 units of "001". Client, user name and transaction code are
    // written into the owner record by hand so the owner row has values to show.
    memcpy(u->Client, u"001", 6);
    std::u16string un = FieldText("BIGUSER", ENQ_UNAME_LN), tc = FieldText("TX-BIG", ENQ_TCODE_LN);
    memcpy(u->Uname, un.data(), un.size() * 2);
    memcpy(u->Tcode, tc.data(), tc.size() * 2);
    // An argument is looked up by its name field followed by its argument field, each padded to
    // its width.
    hot_ = SearchArg((FieldText("HOT", ENQ_NAME_LN) + FieldText("ROW", ENQ_ARG_LN)).c_str());
    ASSERT_NE(hot_, 0u);
    std::u16string obj = FieldText("HOT-OBJ", ENQ_OBJ_LN);
    // The object shown in the argument row comes from the head entry of the argument's chain.
    memcpy(EnqEntryAt(EnqArgAt(hot_)->Head)->Obj, obj.data(), obj.size() * 2);
  }
  void TearDown() override {
    // Returns to the saved directory and unhooks the callback and the clock, so no later test
    // reaches this file's globals.
    EXPECT_EQ(chdir(cwd_), 0);
    EnqSetFpToStoreInfo(nullptr);
    EnqSetTimeFunction(nullptr);
    AdmTable::TearDown();
  }
  // All four fields are built from the one code, each padded to its width. The client is the
  // code's first three characters, "#01" for "#01_001".
  int special(const char* code) {
    std::u16string c = FieldText(code, 7);
    std::u16string name = FieldText(code, ENQ_NAME_LN), arg = FieldText(code, ENQ_ARG_LN), client = c.substr(0, 3),
                   uname = FieldText(code, ENQ_UNAME_LN);
    return SpecialInfo(name.c_str(), arg.c_str(), client.c_str(), uname.c_str());
  }
  std::vector<std::string> histFile() { return admtest::Lines(admtest::ReadFile(dir_ + "/ENQHISOVR")); }

  char cwd_[4096];
  uint32_t hot_ = 0;
};

TEST_F(TopList, OwnerWithTwentyFiveEntriesAndAHotArgument) {
  uint32_t infoRec = adm()->CntInfoRec;
  ASSERT_EQ(special("#01_001"), 0);
  ASSERT_EQ(rows.size(), 2u);
  const Row& o = rows[0];
  // The owner row carries the readout's time in its 30-character name field.
  EXPECT_EQ(o.name, (localText("%m/%d %T", topFakeNow) + std::string(30, ' ')).substr(0, 30));
  EXPECT_EQ(o.mode, "U");
  EXPECT_EQ(o.arg, admtest::Ascii(FieldText("Nr_of_Locks:       25  Scope:  1", 150).c_str(), 150));
  EXPECT_EQ(o.user, Ascii(FieldText("OWNER-BIG", 58).c_str(), 58));
  EXPECT_EQ(o.usvb, std::string(58, ' '));
  EXPECT_EQ(o.obj, std::string(16, ' '));
  EXPECT_EQ(o.client, "001");
  EXPECT_EQ(o.uname, "BIGUSER     ");
  EXPECT_EQ(o.tcode, Ascii(FieldText("TX-BIG", 20).c_str(), 20));
  EXPECT_EQ(o.use, 25);
  // OWNER-BIG holds its entries as owner only, so its update-owner count stays 0.
  EXPECT_EQ(o.useVB, 0);

  const Row& a = rows[1];
  EXPECT_EQ(a.name, Ascii(FieldText("HOT", 30).c_str(), 30));
  EXPECT_EQ(a.mode, "A");
  EXPECT_EQ(a.arg, Ascii(FieldText("ROW", 150).c_str(), 150));
  EXPECT_EQ(a.user, std::string(58, ' '));
  EXPECT_EQ(a.obj, "HOT-OBJ         ");
  EXPECT_EQ(a.client, "   ");
  // The argument row carries its count as twelve zero-padded digits in the user-name field, and
  // the time in the transaction-code field.
  EXPECT_EQ(a.uname, "000000000022");
  EXPECT_EQ(a.tcode, (localText("%m/%d %T", topFakeNow) + std::string(20, ' ')).substr(0, 20));
  EXPECT_EQ(a.use, 22);
  EXPECT_EQ(a.useVB, 22);
  // Each stored row counts once: two rows add two.
  EXPECT_EQ(adm()->CntInfoRec, infoRec + 2);
  // The counts went into the records too.
  EXPECT_EQ(EnqArgAt(hot_)->Cnt, 22u);
}

// EnqInfoMem with the same code gives the same two rows and counts the request once in CntInfo.
TEST_F(TopList, ThroughTheListingOneReportingRequest) {
  std::u16string name = FieldText("#01_001", ENQ_NAME_LN), arg = FieldText("#01_001", ENQ_ARG_LN), client = u"#01",
                 uname = FieldText("#01_001", ENQ_UNAME_LN);
  uint32_t info = adm()->CntInfo;
  ASSERT_EQ(EnqInfoMem(name.c_str(), arg.c_str(), client.c_str(), uname.c_str()), 0);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(adm()->CntInfo, info + 1);
}

TEST_F(TopList, UpdateOwnerRowCarriesTheKeyTwice) {
  // These 21 locks belong to the update owner UPDATER only, one above the threshold of 20.
  for (int i = 0; i < 21; i++) Lock("UPD", "K" + std::to_string(i), "", "UPDATER");
  ASSERT_EQ(special("#01_001"), 0);
  ASSERT_EQ(rows.size(), 3u);
  // 25 before 22 before 21 owners... the arguments follow the owners.
  EXPECT_EQ(rows[1].mode, "U");
  EXPECT_EQ(rows[1].user, Ascii(FieldText("UPDATER", 58).c_str(), 58));
  // An update owner's key fills both the owner and the update-owner field; its scope is 2 instead
  // of 1 and its count is in useVB.
  EXPECT_EQ(rows[1].usvb, rows[1].user);
  EXPECT_EQ(rows[1].arg.substr(0, 30), "Nr_of_Locks:       21  Scope: ");
  EXPECT_EQ(rows[1].arg.substr(30, 2), " 2");
  EXPECT_EQ(rows[1].use, 0);
  EXPECT_EQ(rows[1].useVB, 21);
}

TEST_F(TopList, NoOwnerAboveTwentyGivesNoOwnerRow) {
  // Each removal takes the owner's current head, so five calls leave 20 entries.
  for (int i = 0; i < 5; i++) LstRemove(EnqUserAt(SearchUser(FieldText("OWNER-BIG", 58).c_str()))->Head);
  ASSERT_EQ(special("#01_001"), 0);  // 20 entries: not above the threshold
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, "A");
}

TEST_F(TopList, RefusedRowEndsTheReadoutWithSuccess) {
  // The callback accepts the owner row and refuses the argument row.
  refuseAfter = 1;
  EXPECT_EQ(special("#01_001"), 0);
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(TopList, OtherCodesAreRefused) {
  // A code ending in 4 or in a blank is refused with 8 and delivers no row.
  EXPECT_EQ(special("#01_004"), 8);
  EXPECT_EQ(special("#01_00 "), 8);
  EXPECT_TRUE(rows.empty());
}

TEST_F(TopList, OverflowHistoryQuietPeriodFileAndReadout) {
  ASSERT_EQ(special("#01_002"), 0);
  EXPECT_TRUE(rows.empty()) << "no overflow recorded yet";

  // EnqStoreTopHist records only when the quiet period has passed.
  ASSERT_EQ(EnqStoreTopHist(), 0);  // recorded: slot 0
  topFakeNow += 30;
  ASSERT_EQ(EnqStoreTopHist(), 0);  // within the quiet period
  topFakeNow += 30;
  // Each call inside the period moves TopHistLast to its own time, so the 60 s period counts from
  // the last call. This call, 30 s after the previous one, is still inside it.
  ASSERT_EQ(EnqStoreTopHist(), 0);  // 30 s after the last: still not quiet
  EnqTopHistArea* h = EnqTopHistOf(adm());
  // TopHistSlot is the next slot to write: after one record, 1.
  EXPECT_EQ(h->TopHistSlot, 1);
  EXPECT_EQ(h->TopHistInterval, 60);
  EXPECT_EQ(h->TopHistLast, topFakeNow);

  std::vector<std::string> want = {
      "EnqStoreTopHist: Lock Table Overflow at " + localText("%Y/%m/%d %T", topFakeNow - 60) + " caused by",
      "Cnt=      25 Cli=001 Uname=BIGUSER      Tcode=TX-BIG              ",
      "   Owner1=" + Ascii(FieldText("OWNER-BIG", 58).c_str(), 58),
      "   Owner2=",
      "Cnt=      22 Name=HOT",
      "   Arg=ROW",
  };
  EXPECT_EQ(histFile(), want);

  ASSERT_EQ(special("#01_002"), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].use, 25);
  EXPECT_EQ(rows[1].use, 22);

  rows.clear();
  // "#01_003" resets the history: it delivers no rows and keeps the slot, and afterwards "#01_002"
  // finds nothing.
  ASSERT_EQ(special("#01_003"), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(h->TopHistSlot, 1) << "the reset keeps the slot";
  ASSERT_EQ(special("#01_002"), 0);
  EXPECT_TRUE(rows.empty());
}

TEST_F(TopList, TheEleventhOverflowOverwritesSlotZero) {
  EnqTopHistArea* h = EnqTopHistOf(adm());
  for (int i = 0; i < 11; i++) {
    // At 61 s apart each call is past the 60 s period, so all 11 record. With ten slots the
    // eleventh wraps to slot 0, and the next slot becomes 1.
    topFakeNow += 61;
    // The last record is made with one entry fewer, 24, which marks slot 0 as overwritten while
    // slots 1 to 9 keep 25.
    if (i == 10) LstRemove(EnqUserAt(SearchUser(FieldText("OWNER-BIG", 58).c_str()))->Head);  // 24 left
    ASSERT_EQ(EnqStoreTopHist(), 0);
  }
  EXPECT_EQ(h->TopHistSlot, 1);
  EXPECT_EQ(h->Slot[0].User[0].CntUser, 24);
  EXPECT_EQ(h->Slot[1].User[0].CntUser, 25);
  EXPECT_EQ(h->Slot[9].User[0].CntUser, 25);
}

}  // namespace
