// The dump ('D') and the entries file of a shared table under load: one
// process sets and releases locks without pause while another dumps the
// table twice and stores its entries; a third restores the stored entries
// into a new table. Each dump must show one state of the table (every lock of
// the load has an argument record of its own), and the restore must bring
// back exactly the locks that were stored.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admclient.h"
#include "admin/admin.h"
#include "bcktest.h"
#include "capture.h"
#include "os/shm.h"
#include "support/frame_steps.h"

namespace {

// ---- roles ------------------------------------------------------------------------------

// A process of the test's system in the folder LK_D_DIR, its backup file there.
void roleSetUp() {
  const std::string dir = lktest::Env("LK_D_DIR");
  if (chdir(dir.c_str()) != 0) _exit(9);
  lttest::RoadSetUp({{"enque/backup_file", dir + "/ENQBCK"}});
}

std::string ownerText(uint32_t u) { return u != 0 ? bcktest::Text(EnqUserAt(u)->Owner, ENQ_KEY_LN) : "-"; }

// Says "L <arg> <mode> <owner> <update owner>" for every lock of the table, sorted.
void sayLocks() {
  std::set<std::string> locks;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    locks.insert("L " + bcktest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " +
                 ownerText(x->UserIdx) + " " + ownerText(x->UsVBIdx));
  }
  for (const std::string& l : locks) lktest::Say(l);
}

// Sets and releases locks of seven owners on fifty keys until killed; a key
// held by another owner is refused and passed over.
int loadRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  for (unsigned i = 0;; i++) {
    std::string owner = "U" + std::to_string(i % 7);
    int rc = admtest::ClientOp(u'1', owner, "K" + std::to_string(i % 50));
    if (rc != 0 && rc != 1 && rc != 2) return 2;
    admtest::ClientOp(u'2', "U" + std::to_string((i + 3) % 7), "K" + std::to_string((i * 7) % 50));
  }
}
const bool loadRegistered = lktest::RegisterHelper("dump-load", loadRole);

// Two dumps, then the entries stored inside a frame of its own (the store
// takes no semaphore itself), with the locks said from the same frame.
int dumpRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  for (int i = 0; i < 2; i++) {
    lktest::Say("dump " + std::to_string(admtest::ClientOp(u'D', "DUMPER")));
    usleep(20000);
  }
  if (lktest::FrameBegin() != 0) return 2;
  lktest::Say("store " + std::to_string(EnqStoreEntriesToFile()));
  sayLocks();
  if (lktest::FrameEnd() != 0) return 3;
  lktest::Say("done");
  return 0;
}
const bool dumpRegistered = lktest::RegisterHelper("dump-ops", dumpRole);

// Restores the entries file into the (new) table and says its locks and the
// verification's result.
int restoreRole() {
  roleSetUp();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("restore " + std::to_string(EnqRestoreEntriesFromFile()));
  if (lktest::FrameBegin() != 0) return 2;
  sayLocks();
  if (lktest::FrameEnd() != 0) return 3;
  lktest::Say("verify " + std::to_string(admtest::ClientOp(u'V', "VERIFIER")));
  lktest::Say("done");
  return 0;
}
const bool restoreRegistered = lktest::RegisterHelper("dump-restore", restoreRole);

// ---- checks of a text dump ----------------------------------------------------------------

// The numbers in the first column of the rows between a title and the count
// line that ends the section.
std::vector<int> Rows(const std::string& dump, const std::string& title, const std::string& countLine, int* count) {
  std::vector<int> rows;
  size_t at = dump.find(title), end = dump.find(countLine, at);
  if (at == std::string::npos || end == std::string::npos) return rows;
  std::istringstream s(dump.substr(at, end - at));
  for (std::string l; std::getline(s, l);) {
    std::istringstream f(l);
    int nr;
    std::string rest;
    // A row starts with its number and has more after it ("...Arg:" lines do not).
    if (l.size() > 7 && l[0] == ' ' && (f >> nr >> rest)) rows.push_back(nr);
  }
  *count = atoi(dump.c_str() + end + countLine.size());
  return rows;
}

// ---- the test -----------------------------------------------------------------------------

class DumpProc : public lttest::ProcTest {
 protected:
  DumpProc() : lttest::ProcTest("dumpproc") {}
  lktest::HelperProc& start(const std::string& role) { return StartWith(role, {"LK_D_DIR=" + dir_}); }
  // Lines of a child up to "done" (without it); fails at the end of output.
  static std::vector<std::string> UntilDone(lktest::HelperProc& c) {
    std::vector<std::string> seen;
    for (std::string l = c.ReadLine(); !l.empty() && l != "done"; l = c.ReadLine()) seen.push_back(l);
    return seen;
  }
};

TEST_F(DumpProc, DumpsUnderLoadShowOneStateAndStoredEntriesComeBack) {
  lktest::HelperProc& load = start("dump-load");
  ASSERT_EQ(load.ReadLine(), "ready");
  usleep(50000);
  lktest::HelperProc& dumper = start("dump-ops");
  std::vector<std::string> said = UntilDone(dumper);
  EXPECT_EQ(dumper.Wait(), 0);
  load.Kill();
  load.Wait();
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0], "dump 0");
  EXPECT_EQ(said[1], "dump 0");
  EXPECT_EQ(said[2], "store 0");
  std::set<std::string> stored(said.begin() + 3, said.end());
  ASSERT_FALSE(stored.empty());

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/D34.SHM").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  std::string all = lttest::ReadFile(dir_ + "/ENQDUMP");
  ASSERT_EQ(captest::Count(all, "Start of Enqueue Table Dump at "), 2);
  ASSERT_EQ(captest::Count(all, "End of Enqueue Table Dump at "), 2);
  size_t second = all.find("Start of Enqueue Table Dump at ", 1);
  for (const std::string& dump : {all.substr(0, second), all.substr(second)}) {
    SCOPED_TRACE(dump);
    ASSERT_NE(dump.find("End of Enqueue Table Dump at "), std::string::npos);
    int args = -1, owners = -1, entries = -1;
    std::vector<int> argRows = Rows(dump, "NameArg Table", "Entries in Enqueue-NameArg-Table...: ", &args);
    std::vector<int> ownerRows = Rows(dump, "User Table", "Entries in Enqueue-Owner-Table...: ", &owners);
    std::vector<int> entryRows = Rows(dump, "Entry Table", "Entries in Enqueue-Entry-Table...: ", &entries);
    EXPECT_EQ(int(argRows.size()), args);
    EXPECT_EQ(int(ownerRows.size()), owners);
    EXPECT_EQ(int(entryRows.size()), entries);
    // Every lock of the load is exclusive on a key of its own.
    EXPECT_EQ(args, entries);
    EXPECT_GE(owners, 1);
  }

  // A new table from the entries file: the same locks, a sound table.
  ShmSemRemoveSystem(sysnr_);
  lktest::HelperProc& restorer = start("dump-restore");
  said = UntilDone(restorer);
  EXPECT_EQ(restorer.Wait(), 0);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said.front(), "restore 0");
  EXPECT_EQ(said.back(), "verify 0");
  EXPECT_EQ(std::set<std::string>(said.begin() + 1, said.end() - 1), stored);
}

}  // namespace
