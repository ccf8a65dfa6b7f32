// The internal request, the statistics-report count, the changed-entry list,
// owner clean-up and permanent locks.
#include <gtest/gtest.h>

#include "admin/admin.h"
#include "lktest.h"
#include "support/ipc_system.h"
#include "support/support.h"
#include "locktab/frame.h"

namespace {

using lktest::FieldText;
using lttest::Gran;

TEST(InternalRequest, ModesWildcardsAndKeys) {
  EnqGlobalRequest req;
  struct Case {
    ORV_UTF16 in, mode;
    int checkOnly;
  } cases[] = {{u'E', u'E', 0}, {u'X', u'X', 0}, {u'S', u'S', 0}, {u'O', u'O', 0}, {u'R', u'R', 0},
               {u'+', u'+', 1}, {u'C', u'R', 1}, {u'U', u'X', 1}, {u'V', u'E', 1}, {u'W', u'S', 1}};
  std::vector<Gran> grans;
  for (auto& c : cases) grans.push_back({c.in, "TAB", "AB@@CD"});
  lttest::FillRequest(&req, u'1', u'2', "OWNER", "UPD", grans);
  req.Granule[1].Arg[7] = 0xFFFF;  // a wildcard unit given as such
  Global_Req_To_Internal(&req);
  const EnqInternalRequest& r = EnqInternalReq;
  ASSERT_EQ(r.ActGranules, int(std::size(cases)));
  for (size_t g = 0; g < std::size(cases); g++) {
    SCOPED_TRACE(g);
    EXPECT_EQ(r.Mode[g][0], cases[g].mode);
    EXPECT_EQ(r.OrigMode(int(g))[0], cases[g].in);
    EXPECT_EQ(r.CheckOnly[g], cases[g].checkOnly);
    EXPECT_EQ(r.HasWildcard[g], 1);
    EXPECT_EQ(r.FirstWildcard[g], 2);
    EXPECT_EQ(r.LastWildcard[g], g == 1 ? 7 : 3);
    EXPECT_EQ(r.Key[g][30 + 2], 0xFFFF);
    EXPECT_EQ(r.Key[g][30 + 3], 0xFFFF);
    EXPECT_EQ(r.Key[g][30 + 4], u'C');
    EXPECT_EQ(std::u16string(r.Key[g], 30), FieldText("TAB", 30));
    EXPECT_EQ(r.EnqArgIdx_RefGra[g], -1);
    EXPECT_EQ(r.EnqEntry_RefGra[g], -1);
  }
  EXPECT_EQ(std::u16string(r.CollUser, 58), FieldText("", 58));
  EXPECT_EQ(std::u16string(r.Tcode()), FieldText("TCODE", 20));
  EXPECT_EQ(r.EnqId.EnqTabCreaTime, -999);

  // After a granted request the caller's transaction code reads blanks.
  EnqCopyCollisionInfo(&req);
  EXPECT_EQ(std::u16string(req.Tcode, 20), FieldText("", 20));
}

// Wildcards anywhere in the argument, first and last unit and both sides of
// every eighth unit included; an argument without one is taken unchanged.
TEST(InternalRequest, WildcardPositionsAcrossTheArgument) {
  struct Case {
    std::vector<int> at;  // positions of the wildcard character
    bool asUnit;          // given as 0xFFFF instead
  } cases[] = {{{}, false},      {{0}, false},      {{7, 8}, false},  {{15}, true},  {{16, 143}, false},
               {{144}, true},    {{148}, false},    {{149}, false},   {{0, 149}, true}};
  for (const Case& c : cases) {
    EnqGlobalRequest req;
    std::string arg(150, 'K');
    for (size_t i = 0; i < arg.size(); i++) arg[i] = char('A' + i % 26);
    lttest::FillRequest(&req, u'1', u'2', "OWNER", "UPD", {{u'E', "TAB", arg}});
    for (int p : c.at) req.Granule[0].Arg[p] = c.asUnit ? ORV_UTF16(0xFFFF) : req.WildcardChar[0];
    Global_Req_To_Internal(&req);
    const EnqInternalRequest& r = EnqInternalReq;
    std::u16string want(req.Granule[0].Arg, 150);
    for (int p : c.at) want[size_t(p)] = 0xFFFF;
    SCOPED_TRACE(c.at.empty() ? -1 : c.at.front());
    EXPECT_EQ(std::u16string(r.Arg(0)), want);
    EXPECT_EQ(std::u16string(r.Key[0]), FieldText("TAB", 30) + want);
    EXPECT_EQ(r.HasWildcard[0], c.at.empty() ? 0 : 1);
    EXPECT_EQ(r.FirstWildcard[0], c.at.empty() ? 0 : c.at.front());
    EXPECT_EQ(r.LastWildcard[0], c.at.empty() ? 0 : c.at.back());
  }
}

// The count is process-wide and lives for the process: measured in a fresh one.
int countRole() {
  if (EnqRequestThreshold() != 10) return 2;
  std::vector<int> reportsAt;
  int32_t last = 0;
  for (int i = 1; i <= 31110; i++) {
    EnqCountRequest();
    if (EnqRequestCounter() == 0 && last != 0) reportsAt.push_back(i);
    last = EnqRequestCounter();
  }
  bool ok = reportsAt == std::vector<int>{10, 110, 1110, 11110, 21110, 31110} &&
            EnqRequestThreshold() == 10000;
  return ok ? 0 : 1;
}
bool countRoleRegistered = lktest::RegisterHelper("count", countRole);

TEST(InternalRequest, StatisticsReportAfter10And100And1000ThenEvery10000) {
  lktest::IpcSystem system;  // the reports' objects belong to the test's own system number
  lktest::HelperProc c = lktest::StartHelper("count");
  EXPECT_EQ(c.Wait(), 0);
}

TEST(InternalRequest, ChangedEntriesRecordedOnceAndNeverDropped) {
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  EnqFrame first;
  ASSERT_TRUE(first.begun());
  EnqRecordChangedEntry(5);
  EnqRecordChangedEntry(6);
  EnqRecordChangedEntry(5);
  EXPECT_EQ(NoEntryStampIdx, 2);
  EXPECT_EQ(EnqEntryAt(5)->Stamp[2], t.adm()->EnqStamp[2]);
  // Every slot once fills the list exactly; nothing overflows.
  for (uint32_t e = 0; e < t.adm()->MaxEntries; e++) EnqRecordChangedEntry(e);
  EXPECT_EQ(NoEntryStampIdx, int32_t(t.adm()->MaxEntries));
  EXPECT_FALSE(EntryStampIdxOverflow);
  ASSERT_EQ(first.end(), 0);
  // The next operation starts empty and records again.
  EnqFrame next;
  ASSERT_TRUE(next.begun());
  EXPECT_EQ(NoEntryStampIdx, 0);
  EnqRecordChangedEntry(5);
  EXPECT_EQ(NoEntryStampIdx, 1);
  // A list that cannot hold a change asks for a full update.
  NoEntryStampIdx = int32_t(t.adm()->MaxEntries);
  EnqRecordChangedEntry(9);
  EXPECT_TRUE(EntryStampIdxOverflow);
  ASSERT_EQ(next.end(), 0);
  EXPECT_EQ(t.adm()->TransactionOpen, 0u);
}

// ---- owner clean-up and permanent locks ------------------------------------------

class OwnerOps : public ::testing::Test {
 protected:
  OwnerOps() : t_(600000) {}
  lttest::HeapTable t_;
  EnqGlobalRequest req_;
  uint32_t lock(const std::string& arg, const std::string& owner, const std::string& usvb) {
    return lttest::SetLock(FieldText("TAB", 30) + FieldText(arg, 150), owner.empty() ? u"" : FieldText(owner, 58),
                           usvb.empty() ? u"" : FieldText(usvb, 58));
  }
  int cleanup(const std::string& user) {
    lttest::FillRequest(&req_, u'4', u'1', user, "", {});
    return CleanupUser(&req_, nullptr);
  }
  int perm(const std::string& usvb) {
    lttest::FillRequest(&req_, u'P', u'2', "", usvb, {});
    return EnqPermMem(&req_, nullptr);
  }
};

TEST_F(OwnerOps, CleanupWithPatternOwner) {
  ASSERT_TRUE(t_.ok());
  // "*" followed by blanks matches every owner blank after its first unit.
  lock("A1", "X", "");
  lock("A2", "Y", "UPD1");
  lock("A3", "XY", "");
  lock("A4", "", "Z");
  uint32_t before = t_.adm()->CntClnUp;
  EXPECT_EQ(cleanup("*"), 0);
  EXPECT_EQ(t_.adm()->CntClnUp, before + 1);
  EXPECT_EQ(SearchUser(FieldText("X", 58).c_str()), 0u);
  EXPECT_EQ(SearchUser(FieldText("Y", 58).c_str()), 0u);
  EXPECT_EQ(SearchUser(FieldText("Z", 58).c_str()), 0u);
  EXPECT_NE(SearchUser(FieldText("XY", 58).c_str()), 0u);  // not blank after its first unit
  // A2 keeps its update owner; A1 and A4 are gone.
  EXPECT_EQ(SearchArg((FieldText("TAB", 30) + FieldText("A1", 150)).c_str()), 0u);
  EXPECT_NE(SearchArg((FieldText("TAB", 30) + FieldText("A2", 150)).c_str()), 0u);
  EXPECT_EQ(SearchArg((FieldText("TAB", 30) + FieldText("A4", 150)).c_str()), 0u);
  EXPECT_EQ(t_.adm()->ActEntry, 2u);
  EXPECT_EQ(t_.adm()->TransactionOpen, 0u);
  lttest::ExpectConsistent("after pattern clean-up");
}

TEST_F(OwnerOps, CleanupWithoutPatternMatchesOnlyItself) {
  ASSERT_TRUE(t_.ok());
  for (int i = 0; i < 5; i++) lock("B" + std::to_string(i), "OWN", "");
  lock("C1", "OWN2", "");
  lock("C2", "OW", "");
  EXPECT_EQ(cleanup("OWN"), 0);
  EXPECT_EQ(t_.adm()->ActEntry, 2u);
  EXPECT_EQ(SearchUser(FieldText("OWN", 58).c_str()), 0u);
  EXPECT_EQ(cleanup("NOBODY"), 0);  // unknown owner: traced, 0
  EXPECT_EQ(t_.adm()->ActEntry, 2u);
  lttest::ExpectConsistent("after clean-up");
}

TEST_F(OwnerOps, PermanentLocksBackedUpOnceAndSurviveCleanup) {
  ASSERT_TRUE(t_.ok());
  // Backed up into a file of the test's own.
  std::string dir = lktest::MakeTempDir("ownerops");
  lttest::SetParams({{"enque/backup_file", dir + "/ENQBCK"}});
  EnqBackupFileInit();
  struct Done {
    std::string dir;
    ~Done() {
      EnqBackupTestReset();
      lttest::ClearParams();
      lktest::RemoveTree(dir);
    }
  } done{dir};
  uint32_t e1 = lock("P1", "", "UPD");
  uint32_t e2 = lock("P2", "DLG", "UPD");
  lock("P3", "DLG", "");
  uint32_t perm0 = t_.adm()->CntPerm;
  EXPECT_EQ(perm("UPD"), 0);
  EXPECT_EQ(perm("UPD"), 0);  // already permanent: left as it is
  EXPECT_EQ(t_.adm()->CntPerm, perm0 + 1);
  EXPECT_EQ(t_.adm()->ActUsVB, 1u);
  EXPECT_EQ(t_.adm()->PeakUsVB, 1u);
  EXPECT_EQ(EnqEntryAt(e1)->BackupType, u'B');
  EXPECT_EQ(EnqEntryAt(e2)->BackupType, u'B');
  EXPECT_EQ(perm("NOBODY"), 0);
  lttest::ExpectConsistent("after permanent");

  // Clean-up of the dialog owner and of the permanent update owner: the
  // update owner keeps its backed-up locks.
  EXPECT_EQ(cleanup("DLG"), 0);
  EXPECT_EQ(cleanup("UPD"), 0);
  EXPECT_EQ(t_.adm()->ActEntry, 2u);
  EXPECT_EQ(EnqEntryAt(e1)->UsVBIdx, SearchUser(FieldText("UPD", 58).c_str()));
  EXPECT_EQ(EnqEntryAt(e2)->UserIdx, 0u);
  lttest::ExpectConsistent("after clean-up of permanent locks");
}

TEST_F(OwnerOps, PermanentWithBackupDisabledMarksN) {
  ASSERT_TRUE(t_.ok());
  t_.adm()->BackupDisabled = 1;
  uint32_t e = lock("Q1", "", "UPD");
  EXPECT_EQ(perm("UPD"), 0);
  EXPECT_EQ(EnqEntryAt(e)->BackupType, u'N');
  EXPECT_EQ(EnqEntryAt(e)->BackupRec, 0u);
  // Freeing the permanent owner finishes its update-queue entry.
  uint32_t done = t_.adm()->CntVBDone;
  LstUnlinkUsVB(e);
  EXPECT_EQ(t_.adm()->ActUsVB, 0u);
  EXPECT_EQ(t_.adm()->CntVBDone, done + 1);
  lttest::ExpectConsistent("after update owner left");
}

}  // namespace
