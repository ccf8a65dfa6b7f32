// Listings, the table dump, the checkpoint files and the backup comparison on
// a table in process memory with a backup file in a scratch folder. The dump
// and checkpoint files lie in the working directory, so each test runs in a
// folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bcktest.h"
#include "capture.h"
#include "diagclock.h"
#include "support/in_order.h"
#include "support/ipc_system.h"
#include "support/trace_capture.h"

namespace {

using bcktest::BackupTable;
using lktest::FieldText;

using captest::Count;
using captest::Stdout;
using captest::ToText;

// Answers -1 when stat fails, so a missing file can be told apart from an empty one
// (EmptyTableStoresAnEmptyFile expects 0, not -1).
off_t FileSize(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? st.st_size : -1;
}

// The locks of the entry-table listing: the name, mode, argument, owner,
// and update-owner columns of each line, sorted (a restore may take
// other slots and stamps anew).
std::string LockLines() {
  // The header of the level-1 entry listing: each column's offset in this line is its offset in
  // every lock line, so head.find tells where to cut, and the text must match the listing's header
  // byte for byte.
  const std::string head = "   Nr     NI  ---Name--- M ---Arg----    UI  -User- Use    VI  -UsVB- UVB B";
  std::string all = ToText([](FILE* f) { EnqDumpEntryTable(f, 1, 0); });
  std::vector<std::string> locks;
  size_t b = 0;
  for (size_t e; (e = all.find('\n', b)) != std::string::npos; b = e + 1) {
    std::string l = all.substr(b, e - b);
    // Skips lines too short to hold every column and lines without the name TAB that all of the
    // fixture's locks carry.
    if (l.size() < head.size() || l.find("TAB") == std::string::npos) continue;
    std::string k;
    // The key joins the five cut columns with "|"; the slot and index columns are left out of it.
    for (const char* col : {"---Name---", " M ", "---Arg----", "-User-", "-UsVB-"}) {
      size_t at = head.find(col);
      k += l.substr(at, strlen(col)) + "|";
    }
    locks.push_back(k);
  }
  // The listing follows slot order, so sorting lets two listings compare equal when the same locks
  // sit at other slots.
  std::sort(locks.begin(), locks.end());
  std::string out;
  for (const std::string& k : locks) out += k + "\n";
  return out;
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs the table with its backup file; a failure here ends SetUp before the
    // working directory is changed.
    ASSERT_TRUE(t_.ok());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    work_ = lktest::MakeTempDir("lst");
    // From here on the relative names ENQDUMP, ENQENTRIES and ENQADMIN resolve inside this test's
    // own folder.
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  void TearDown() override {
    // Goes back before RemoveTree, so the process is not left in a removed directory.
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    lktest::RemoveTree(work_);
  }
  // Three locks, two of them made permanent (in the backup file).
  void Fill() {
    // The slot numbers that Lock returns are kept for the tests that write raw records or look for
    // an entry by number; they stay 0 until Fill runs.
    e1_ = t_.Lock("K1", "UPD", "DLG");
    e2_ = t_.Lock("K2", "UPD");
    e3_ = t_.Lock("K3", "", "OTHER", u'S');
    // Only the locks of owner UPD become permanent (K1 and K2): the later checks expect e1 and e2
    // in the backup file and K3 of OTHER not.
    ASSERT_EQ(t_.Perm("UPD"), 0);
  }
  // Writes a raw record at slot n of the backup file.
  void PutRecord(uint32_t n, const EnqBackupRecord& r) {
    int fd = open(t_.Path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The backup file is a header followed by fixed-size records, so slot n lies at
    // ENQ_BCK_HEADER_SIZE + n * ENQ_BCK_RECORD_SIZE; the cast to off_t comes before the
    // multiplication, and the write must be whole.
    ASSERT_EQ(pwrite(fd, &r, sizeof r, ENQ_BCK_HEADER_SIZE + off_t(n) * ENQ_BCK_RECORD_SIZE), ssize_t(sizeof r));
    close(fd);
  }

  BackupTable t_;
  lktest::TraceCapture trace_;
  std::string cwd_, work_;
  uint32_t e1_ = 0, e2_ = 0, e3_ = 0;
};

TEST_F(Listings, TablesListEveryUsedSlotWithCounts) {
  Fill();
  std::string args = ToText([](FILE* f) { EXPECT_EQ(EnqDumpNameArgTable(f), 0); });
  EXPECT_EQ(Count(args, "TAB"), 3) << args;
  EXPECT_NE(args.find("Entries in Enqueue-NameArg-Table...: 3\n"), std::string::npos) << args;
  std::string owners = ToText([](FILE* f) { EXPECT_EQ(EnqDumpOwnerTable(f, 0), 0); });
  EXPECT_NE(owners.find("Entries in Enqueue-Owner-Table...: 3\n"), std::string::npos) << owners;
  // The chains of UPD and DLG start with a backed-up entry, OTHER's not.
  std::string backed = ToText([](FILE* f) { EXPECT_EQ(EnqDumpOwnerTable(f, 1), 0); });
  EXPECT_NE(backed.find("Entries in Enqueue-Owner-Table...: 2\n"), std::string::npos) << backed;
  EXPECT_NE(backed.find("UPD"), std::string::npos);
  EXPECT_EQ(backed.find("OTHER"), std::string::npos);
  // With the last argument 1 only the two permanent entries are counted; level 2 with 0 below
  // counts all three.
  std::string entries = ToText([](FILE* f) { EXPECT_EQ(EnqDumpEntryTable(f, 1, 1), 0); });
  EXPECT_NE(entries.find("Entries in Enqueue-Entry-Table...: 2\n"), std::string::npos) << entries;
  std::string all2 = ToText([](FILE* f) { EXPECT_EQ(EnqDumpEntryTable(f, 2, 0), 0); });
  EXPECT_NE(all2.find("Entries in Enqueue-Entry-Table...: 3\n"), std::string::npos) << all2;
  EXPECT_EQ(Count(all2, "Entries in Enqueue-Entry-Table"), 1);  // one pass only
  // Every lock has its two lines, also the one that is not permanent (backup
  // type 0, shown blank).
  EXPECT_EQ(Count(all2, "\n   ...Arg: "), 3) << all2;
  // A blank backup type must come out as a blank, not as a raw zero byte.
  EXPECT_EQ(all2.find('\0'), std::string::npos);
  EXPECT_NE(all2.find("  0  \n   ...Arg: K3 "), std::string::npos) << all2;
}

// Without Fill every table count is 0, and the comparison of an empty table with an empty file
// answers 0.
TEST_F(Listings, EmptyTableListsHeadersAndZeroCounts) {
  EXPECT_NE(ToText([](FILE* f) { EnqDumpNameArgTable(f); }).find("Entries in Enqueue-NameArg-Table...: 0\n"),
            std::string::npos);
  EXPECT_NE(ToText([](FILE* f) { EnqDumpOwnerTable(f, 0); }).find("Entries in Enqueue-Owner-Table...: 0\n"),
            std::string::npos);
  EXPECT_NE(ToText([](FILE* f) { EnqDumpEntryTable(f, 1, 0); }).find("Entries in Enqueue-Entry-Table...: 0\n"),
            std::string::npos);
  int rc = -1;
  std::string out = Stdout([] { return EnqCompareBackupFile(); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Both backupfile and shared mem are containing 0 entries\n"), std::string::npos) << out;
}

TEST_F(Listings, BackupListingShowsRecordsOfKindBAndRWithUnprintablesMasked) {
  Fill();
  EnqBackupRecord r{};
  // Kind R at an unheld slot 40, with a \x01 in Arg and a \x02 in UsVB, so the listing's masking
  // can be checked.
  r.Kind = u'R';
  std::u16string name = FieldText("TAB", ENQ_NAME_LN), arg = FieldText("A\x01Z", ENQ_ARG_LN), usvb = FieldText("U\x02V", ENQ_KEY_LN);
  memcpy(r.Name, name.data(), sizeof r.Name);
  memcpy(r.Arg, arg.data(), sizeof r.Arg);
  memcpy(r.UsVB, usvb.data(), sizeof r.UsVB);
  r.Mode = u'E';
  PutRecord(40, r);
  std::string out = ToText([](FILE* f) { EXPECT_EQ(EnqDumpBackupFile(f), 0); });
  // 3 = the two permanent B records plus the hand-written R record, so records of both kinds are
  // counted.
  EXPECT_NE(out.find("Entries in Backup-File...: 3\n"), std::string::npos) << out;
  // The unprintable byte shows as '#' in Arg but as a blank in UsVB: the two fields are masked
  // differently.
  EXPECT_NE(out.find("A#Z"), std::string::npos) << out;
  EXPECT_NE(out.find("U V"), std::string::npos) << out;
  EXPECT_NE(out.find("    40 "), std::string::npos) << out;
}

TEST_F(Listings, ComparisonReportsBlankedAndExtraRecords) {
  Fill();
  int rc = -1;
  std::string out = Stdout([] { return EnqCompareBackupFile(); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Both backupfile and shared mem are containing 2 entries\n"), std::string::npos) << out;

  // Record of e1 blanked by hand, a record for the unheld slot 50 added, and
  // e2's record with another mode.
  PutRecord(e1_, EnqBackupRecord{});
  EnqBackupRecord extra{};
  extra.Kind = u'B';
  std::u16string name = FieldText("TAB", ENQ_NAME_LN), arg = FieldText("GHOST", ENQ_ARG_LN);
  memcpy(extra.Name, name.data(), sizeof extra.Name);
  memcpy(extra.Arg, arg.data(), sizeof extra.Arg);
  extra.Mode = u'E';
  PutRecord(50, extra);
  // The same record at slot 60 too: the backup now holds e2, 50 and 60 (e1 blanked), that is 3
  // records against the 2 permanent entries in memory.
  PutRecord(60, extra);
  out = Stdout([] { return EnqCompareBackupFile(); }, &rc);
  // Differences are reported in the output; the return code stays 0.
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("****** Entry " + std::to_string(e1_) + " missing in backup file ******\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("*********   ERROR   *********\nBackup contains 3 entries\nShared mem contains 2 entries\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("****** Entry 50 missing in shared mem ******\n"), std::string::npos) << out;
  EXPECT_NE(out.find("****** Entry 60 missing in shared mem ******\n"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "missing in shared mem"), 2) << out;
  EXPECT_NE(out.find("GHOST"), std::string::npos);
}

TEST_F(Listings, ComparisonShowsEachDifferingField) {
  Fill();
  EnqBackupRecord r{};
  ASSERT_TRUE(bcktest::RecordOf(t_.Image(), e2_, &r));
  // Mode and Arg both differ, so two field lines are expected, and Arg is reported before Mode.
  r.Mode = u'X';
  std::u16string arg = FieldText("K9", ENQ_ARG_LN);
  memcpy(r.Arg, arg.data(), sizeof r.Arg);
  PutRecord(e2_, r);
  std::string out = Stdout([] { return EnqCompareBackupFile(); });
  std::string n = std::to_string(e2_);
  size_t a = out.find("****** Entry " + n + " differs in field: Arg ******\n");
  size_t m = out.find("****** Entry " + n + " differs in field: Mode ******\nMem:       >>>E<<<\nBackup:    >>>X<<<\n");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(m, std::string::npos) << out;
  EXPECT_LT(a, m);
  EXPECT_EQ(out.find("field: Name"), std::string::npos);
  EXPECT_EQ(out.find("field: UsVB"), std::string::npos);
}

TEST_F(Listings, DumpAppendsFramedDumpsAndAnswers8WithoutASegment) {
  Fill();
  // The table lives in process memory: the raw segment dump fails.
  EXPECT_EQ(EnqDumpTables(), 8);
  // A second dump is appended to the same ENQDUMP, hence two Start and two End frames below.
  EXPECT_EQ(EnqDumpTables(), 8);
  std::string dump = lttest::ReadFile("ENQDUMP");
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(Count(dump, "Start of Enqueue Table Dump at "), 2);
  EXPECT_EQ(Count(dump, "End of Enqueue Table Dump at "), 2);
  // Each underline is as long as its heading: 43, 40, 41 and 27 characters.
  std::vector<std::string> order = {"Start of Enqueue Table Dump",
                                    "Process Id = " + std::to_string(getpid()) + "\n\n",
                                    "Dump of Shared Enqueue Table: NameArg Table\n" + std::string(43, '=') + "\n\n",
                                    "Entries in Enqueue-NameArg-Table...: 3\n\n\n",
                                    "Dump of Shared Enqueue Table: User Table\n" + std::string(40, '=') + "\n\n",
                                    "Dump of Shared Enqueue Table: Entry Table\n" + std::string(41, '=') + "\n\n",
                                    "Dump of Enqueue Backup File\n" + std::string(27, '=') + "\n\n",
                                    "Entries in Backup-File...: 2\n\n\n",
                                    "End of Enqueue Table Dump"};
  EXPECT_TRUE(lktest::InOrder(dump, order));
}

TEST_F(Listings, CheckpointFilesRestoreTheSameLocks) {
  Fill();
  std::string before = LockLines();
  // One key per lock: the three locks of Fill.
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;
  EXPECT_EQ(EnqStoreEntriesToFile(), 0);
  EXPECT_EQ(EnqStoreAdminToFile(), 0);
  // Each stored lock is an 8-byte head plus a 744-byte body: 3 * 752 = 2256 bytes; the admin file
  // is a 4-byte size plus 256 bytes.
  EXPECT_EQ(FileSize("ENQENTRIES"), 3 * (8 + 744));
  EXPECT_EQ(FileSize("ENQADMIN"), 4 + 256);
  // The reset empties the table, so the restore below must bring all three locks back by itself
  // (ActEntry 0, then 3).
  ASSERT_EQ(EnqMemResetContents(), 0);
  EXPECT_EQ(EnqAdm->ActEntry, 0u);
  EXPECT_EQ(EnqRestoreAdminFromFile(), 0);
  EXPECT_EQ(EnqRestoreEntriesFromFile(), 0);
  EXPECT_EQ(EnqAdm->ActEntry, 3u);
  EXPECT_EQ(LockLines(), before);
  // The restored table must pass the consistency check, not just show the same listing lines.
  lttest::ExpectConsistent("after restore");
}

TEST_F(Listings, EmptyTableStoresAnEmptyFile) {
  // An empty table writes a 0-byte file, and restoring it adds nothing and still answers 0.
  EXPECT_EQ(EnqStoreEntriesToFile(), 0);
  EXPECT_EQ(FileSize("ENQENTRIES"), 0);
  EXPECT_EQ(EnqRestoreEntriesFromFile(), 0);
  EXPECT_EQ(EnqAdm->ActEntry, 0u);
}

TEST_F(Listings, DamagedEntriesFileRestoresOnlyWholeRecords) {
  Fill();
  ASSERT_EQ(EnqStoreEntriesToFile(), 0);
  std::string whole = lttest::ReadFile("ENQENTRIES");
  ASSERT_EQ(whole.size(), 3u * 752);
  struct Case {
    const char* what;
    std::string image;
    uint32_t restored;
  };
  // The first record whole, then a head whose bytes 4 to 7 give a size of 5000 with 5000 bytes
  // after it: only the first record is restored.
  std::string badSize = whole.substr(0, 752);
  uint32_t big = 5000;
  std::string head(8, '\0');
  memcpy(head.data() + 4, &big, 4);
  badSize += head + std::string(5000, 'x');
  std::vector<Case> cases = {
      {"cut inside the third record", whole.substr(0, 2 * 752 + 100), 2},
      {"cut inside a head", whole.substr(0, 752 + 5), 1},
      {"size beyond the line buffer", badSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* f = fopen("ENQENTRIES", "wb");
    fwrite(c.image.data(), 1, c.image.size(), f);
    fclose(f);
    // Each case starts from an empty table, so ActEntry counts only what this image restored.
    ASSERT_EQ(EnqMemResetContents(), 0);
    EXPECT_EQ(EnqRestoreEntriesFromFile(), 0);
    EXPECT_EQ(EnqAdm->ActEntry, c.restored);
    lttest::ExpectConsistent(c.what);
  }
}

TEST_F(Listings, ShortAdminFileLeavesTheTableUnchanged) {
  Fill();
  ASSERT_EQ(EnqStoreAdminToFile(), 0);
  std::string whole = lttest::ReadFile("ENQADMIN");
  uint32_t stamp0 = EnqAdm->EnqStamp[0], stamp1 = EnqAdm->EnqStamp[1];
  std::string big(4, '\0');
  uint32_t huge = 100000;
  memcpy(big.data(), &huge, 4);
  // Three short images: 2 bytes (less than the 4-byte size), 100 bytes (the size and part of the
  // 256 bytes), and a size of 100000 followed by only 300 bytes.
  for (const std::string& image : {whole.substr(0, 2), whole.substr(0, 100), big + std::string(300, 'x')}) {
    FILE* f = fopen("ENQADMIN", "wb");
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    trace_.Text();
    // The restore answers 0 even though the read failed; the failure shows only in the trace.
    EXPECT_EQ(EnqRestoreAdminFromFile(), 0);
    EXPECT_NE(trace_.Text().find("EnqRestoreAdminFromFile fread( ) failed."), std::string::npos);
    // Nothing of a short file is applied: the stamps keep their values from before.
    EXPECT_EQ(EnqAdm->EnqStamp[0], stamp0);
    EXPECT_EQ(EnqAdm->EnqStamp[1], stamp1);
  }
}

TEST_F(Listings, MissingFilesAreReportedAndAnswer0) {
  // A missing file also answers 0; only the trace line naming the failed fopen tells of it.
  EXPECT_EQ(EnqRestoreEntriesFromFile(), 0);
  EXPECT_EQ(EnqRestoreAdminFromFile(), 0);
  std::string trc = trace_.Text();
  EXPECT_NE(trc.find("EnqRestoreEntriesFromFile fopen( ENQENTRIES, r )"), std::string::npos) << trc;
  EXPECT_NE(trc.find("EnqRestoreAdminFromFile fopen( ENQADMIN, r )"), std::string::npos) << trc;
}

TEST_F(Listings, StateTransferMonitorShowsEntriesChangedSinceTheReference) {
  Fill();
  // Reference far in the past: every used entry is shown, one cycle.
  int rc = -1;
  std::string out = Stdout([] { return EnqDumpStateTransfer(0, -int(time(nullptr))); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("EnqInitialStamp: "), std::string::npos) << out;
  EXPECT_NE(out.find("  Idx    Nr     NI  ---Name---"), std::string::npos) << out;
  // Three TAB lines: all three locks, whatever they were last changed at.
  EXPECT_EQ(Count(out, "TAB"), 3) << out;
}

TEST_F(Listings, RestoredPermanentLocksAreWrittenToTheBackupFile) {
  Fill();
  // The backup holds only e1 and e2, each as slot:arg:owner, joined by one blank.
  ASSERT_EQ(bcktest::Records(t_.Image()), std::to_string(e1_) + ":K1:UPD " + std::to_string(e2_) + ":K2:UPD");
  ASSERT_EQ(EnqStoreEntriesToFile(), 0);
  // With the backup switched off the restored locks wait as 'N'; with it on
  // they are in the file again, at their new slots.
  for (uint8_t disabled : {1, 0}) {
    SCOPED_TRACE(disabled ? "backup disabled" : "backup enabled");
    ASSERT_EQ(EnqMemResetContents(), 0);
    ASSERT_EQ(bcktest::Records(t_.Image()), "");
    // Set after the reset and before the restore, so it decides how the restored locks are
    // written.
    EnqAdm->BackupDisabled = disabled;
    EXPECT_EQ(EnqRestoreEntriesFromFile(), 0);
    std::string held;
    for (uint32_t e = 1; e < EnqAdm->MaxEntries; e++) {
      const EnqEntry* x = EnqEntryAt(e);
      // Slots without an Arg or an owner index are unused and skipped.
      if (x->ArgIdx == 0 || x->UsVBIdx == 0) continue;
      EXPECT_EQ(x->BackupType, disabled ? u'N' : u'B') << e;
      held += std::to_string(e) + ":" + bcktest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + ":UPD ";
    }
    ASSERT_FALSE(held.empty());
    // Drops the trailing blank, so the string matches the format of Records.
    held.pop_back();
    EXPECT_EQ(bcktest::Records(t_.Image()), disabled ? "" : held);
  }
  // After the last pass, with backup on, file and memory agree on the 2 permanent locks.
  std::string out = Stdout([] { return EnqCompareBackupFile(); });
  EXPECT_NE(out.find("Both backupfile and shared mem are containing 2 entries\n"), std::string::npos) << out;
}

// The list-and-verify monitor: its sleeps are counted, the third one brings a
// change, the fourth takes the semaphore away.
int monitorSleeps = 0;
void MonitorSleep(int) {
  monitorSleeps++;
  // On the third sleep a lock is added (name TAB, arg NEW, owner OWNER-NEW), so the next pass sees
  // a change.
  if (monitorSleeps == 3) lttest::SetLock(FieldText("TAB", 30) + FieldText("NEW", 150), FieldText("OWNER-NEW", 58), u"");
  if (monitorSleeps == 4) {
    // With NoSemaphore cleared the monitor asks for the semaphore, and with key 9999 the request
    // fails, which ends the loop with 8.
    EnqAdm->NoSemaphore = 0;
    EnqSemKey = 9999;  // a key of no semaphore table: the request fails
  }
}

TEST_F(Listings, ListAndVerifyRunsOnlyWhenTheTableChangedAndEndsWithTheSemaphore) {
  lktest::IpcSystem system;  // the semaphore layer's objects belong to this test
  Fill();
  int key = EnqSemKey;
  monitorSleeps = 0;
  // Reset, so that CntVefy counts only the verifications of this run.
  EnqAdm->CntVefy = 0;
  int rc;
  {
    // The clock's scope ends before the key and NoSemaphore are put back, so no injected sleep
    // runs after them.
    diagclock::DiagClock clock(nullptr, MonitorSleep);
    rc = EnqListAndVerify();
  }
  EnqSemKey = key;
  // Puts back the fixture's default of running without a semaphore.
  EnqAdm->NoSemaphore = 1;
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(monitorSleeps, 4);
  // Passes 1 (first look) and 3 (the new lock) verified; pass 2 saw no change.
  EXPECT_EQ(EnqAdm->CntVefy, 2u);
  // The failed request is traced with the key that was set.
  EXPECT_NE(trace_.Text().find("SemRq( 9999, 1, INFINITE_WAIT) rtc="), std::string::npos) << trace_.Text();
}

TEST_F(Listings, StateTransferMonitorShowsTheInjectedTimeAndReference) {
  Fill();
  static int64_t now = 1700000000;
  diagclock::DiagClock clock(&now, nullptr);
  std::string out = Stdout([] { return EnqDumpStateTransfer(0, -100); });
  // rfind at 0 checks that the output starts with this line.
  EXPECT_EQ(out.rfind("Time: 1700000000 RefStamp: 699999900 0\n", 0), 0u) << out;
  // The initial stamps are printed as signed 32-bit values of elements 1 and 2.
  std::string second = "Time: 1700000000 RefStamp: 699999900 0  EnqInitialStamp: " +
                       std::to_string(int32_t(EnqAdm->EnqInitialStamp[1])) + " " +
                       std::to_string(int32_t(EnqAdm->EnqInitialStamp[2])) + "  EnqStamp: ";
  EXPECT_NE(out.find(second), std::string::npos) << out;
}

}  // namespace
