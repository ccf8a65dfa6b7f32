// SHORTCUT_FOR_TEST against LOCAL, differentially: one random sequence of
// requests runs once on each road, each time on a fresh table in process
// memory, through the client call; the return codes, the collision data and
// the table afterwards must be the same.
//
// The owner clean-ups and permanent owners run now. The sequence with locks,
// releases and collisions needs the lock operations of the table; until they
// are linked into this binary that test reports itself as skipped (pending).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>

#include "enqdef/opcodes.h"
#include "extform_fixture.h"
#include "locktab/locktab.h"
#include "support/heap_table.h"
#include "support/ipc_system.h"
#include "support/owner.h"

using namespace exttest;

namespace {

using lktest::HeapTable;

std::u16string ownerKey(const char16_t* prefix, int i) {
  return FieldText(prefix + std::u16string(1, char16_t(u'0' + i)), ENQ_KEY_LN);
}

// Sets one lock directly in the table, as the lock-setting code leaves it.
void setLock(const std::u16string& name, const std::u16string& arg, const std::u16string& owner,
             const std::u16string& usvb, ORV_UTF16 mode) {
  std::u16string key = FieldText(name, ENQ_NAME_LN) + FieldText(arg, ENQ_ARG_LN);
  ASSERT_NE(lktest::SetLock(key, owner, usvb, mode), 0u);
}

// The table's contents without slot numbers and stamps, sorted.
std::vector<std::string> dumpTable() {
  std::vector<std::string> rows;
  auto text = [](const ORV_UTF16* s, size_t n) { return enqtest::U8(std::u16string(s, n)); };
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* ent = EnqEntryAt(e);
    std::string row = text(EnqArgAt(ent->ArgIdx)->Name, ENQ_NAME_LN + ENQ_ARG_LN) + "|" +
                      text(&ent->Mode, 1) + "|";
    row += ent->UserIdx ? text(EnqUserAt(ent->UserIdx)->Owner, ENQ_KEY_LN) : "-";
    row += "|";
    row += ent->UsVBIdx ? text(EnqUserAt(ent->UsVBIdx)->Owner, ENQ_KEY_LN) + "/perm" +
                              std::to_string(EnqUserAt(ent->UsVBIdx)->Perm)
                        : "-";
    row += "|" + std::to_string(ent->Use) + "|" + std::to_string(ent->UseVB) + "|" + text(&ent->BackupType, 1);
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// One request of a sequence: opcode, owner number, granules, wait flag.
struct Step {
  ORV_UTF16 op;
  int owner;
  std::vector<Gra> gras;
  uint32_t sync;
};

struct Outcome {
  std::vector<int> rcs;
  std::vector<std::string> collisions;
  std::vector<std::string> table;
};

class ExtShortcut : public ExtTest {
 protected:
  // Runs the steps on a fresh table at `location`, after `prefill` set its locks.
  Outcome run(int location, const std::vector<Step>& steps, const std::function<void()>& prefill) {
    Outcome out;
    // The semaphore layer and the enqueue-id check keep objects by key: they
    // belong to a system of this run.
    lktest::IpcSystem system;
    HeapTable t(600000);
    EXPECT_TRUE(t.ok());
    if (prefill) prefill();
    memset(&EnqGlobalReq, 0, sizeof EnqGlobalReq);
    int32_t saved = ProcessLocation;
    ProcessLocation = location;
    for (const Step& s : steps) {
      lktest::TestOwner o(ownerKey(u"OWNER-", s.owner), ownerKey(u"UPD-", s.owner % 3));
      if (s.op == OPCODE_CLEANUP && s.owner == 9) o.user = FieldText(u"*", ENQ_KEY_LN);  // every owner
      std::vector<EnqGranule> gras;
      for (const Gra& g : s.gras) gras.push_back(lktest::Granule(g.mode, g.name, g.arg));
      EnqCollisionInfo coll{};
      int rc = o.Request(s.op, gras, s.sync, &coll);
      out.rcs.push_back(rc);
      if (rc == ENQ_FAIL || rc == ENQ_FAIL_OWN || rc == ENQ_FAIL_OWN_PARTIAL)
        out.collisions.push_back(enqtest::U8(std::u16string(coll.CollUser, ENQ_KEY_LN)) + "|" +
                                 enqtest::U8(std::u16string(coll.CollUname, ENQ_UNAME_LN)));
      EXPECT_EQ(ProcessLocation, location) << "after step " << out.rcs.size();
    }
    ProcessLocation = saved;
    char msg[256];
    EXPECT_EQ(EnqCheckTables(msg, sizeof msg), 0) << msg;
    out.table = dumpTable();
    return out;
  }

  void expectSame(const Outcome& local, const Outcome& shortcut) {
    EXPECT_EQ(shortcut.rcs, local.rcs);
    EXPECT_EQ(shortcut.collisions, local.collisions);
    EXPECT_EQ(shortcut.table, local.table);
  }
};

// Clean-ups of single owners and of every owner, and permanent update owners,
// on a table holding locks of four owners and three update owners.
TEST_F(ExtShortcut, OwnerCleanupsAndPermanentOwnersLeaveTheSameTable) {
  auto prefill = [] {
    for (int i = 0; i < 24; i++) {
      std::u16string arg = u"K" + std::u16string(1, char16_t(u'A' + i));
      std::u16string owner = i % 5 == 4 ? u"" : ownerKey(u"OWNER-", i % 4);
      std::u16string usvb = i % 3 == 0 ? u"" : ownerKey(u"UPD-", i % 3);
      if (owner.empty() && usvb.empty()) owner = ownerKey(u"OWNER-", 0);
      setLock(u"TAB", arg, owner, usvb, i % 2 ? u'E' : u'S');
    }
  };
  std::mt19937 rng(20240611);
  std::vector<Step> steps;
  for (int i = 0; i < 40; i++) {
    int kind = int(rng() % 3);
    if (kind == 0) steps.push_back({OPCODE_PERM, int(rng() % 4), {}, uint32_t(rng() % 2)});
    else if (kind == 1) steps.push_back({OPCODE_CLEANUP, int(rng() % 4), {}, uint32_t(rng() % 2)});
    else if (i % 13 == 12) steps.push_back({OPCODE_CLEANUP, 9, {}, 1});
  }
  Outcome local = run(ENQ_COM_LOCAL, steps, prefill);
  Outcome shortcut = run(ENQ_COM_SHORTCUT_FOR_TEST, steps, prefill);
  expectSame(local, shortcut);
  // Not an empty comparison: every request went through, permanent owners
  // survived a clean-up, and the table is neither full nor empty.
  EXPECT_EQ(std::count(local.rcs.begin(), local.rcs.end(), 0), long(local.rcs.size()));
  EXPECT_FALSE(local.table.empty());
  EXPECT_LT(local.table.size(), 24u);
  EXPECT_TRUE(std::any_of(local.table.begin(), local.table.end(),
                          [](const std::string& r) { return r.find("/perm1") != std::string::npos; }));
}

// Locks, releases, collisions, release-alls and clean-ups on both roads.
TEST_F(ExtShortcut, RandomLockSequenceGivesTheSameCodesAndTable) {
  std::mt19937 rng(7);
  const char16_t* modes = u"EXSO";
  auto gra = [&]() {
    return Gra{modes[rng() % 4], rng() % 2 ? u"TAB1" : u"TAB2", u"KEY" + std::u16string(1, char16_t(u'0' + rng() % 5))};
  };
  std::vector<Step> steps;
  for (int i = 0; i < 300; i++) {
    int owner = int(rng() % 4);
    switch (rng() % 10) {
      case 0: steps.push_back({OPCODE_DEQUE_ALL, owner, {}, 1}); break;
      case 1: steps.push_back({OPCODE_CLEANUP, rng() % 4 ? owner : 9, {}, 1}); break;
      case 2:
      case 3:
      case 4: steps.push_back({OPCODE_DEQUE, owner, {gra()}, 1}); break;
      default: {
        std::vector<Gra> g;
        for (int n = 1 + int(rng() % 3); n > 0; n--) g.push_back(gra());
        steps.push_back({OPCODE_ENQUE, owner, g, 1});
      }
    }
  }
  Outcome local = run(ENQ_COM_LOCAL, steps, nullptr);
  Outcome shortcut = run(ENQ_COM_SHORTCUT_FOR_TEST, steps, nullptr);
  expectSame(local, shortcut);
  EXPECT_GT(std::count(local.rcs.begin(), local.rcs.end(), 0), 50);
  EXPECT_GT(std::count(local.rcs.begin(), local.rcs.end(), int(ENQ_FAIL)), 5);
  EXPECT_FALSE(local.collisions.empty());
}

// Every letter of the opcode table and one it does not know, each with a
// valid and with an invalid argument (a granule of an unknown lock mode),
// through LOCAL and through the server side in this process: the same
// answers and the same table, and a letter the table refuses answers 4.
TEST_F(ExtShortcut, EveryLetterOfTheTableAnswersAlikeOnBothRoads) {
  // The dump and the administration write their files into the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::vector<ORV_UTF16> letters;
  for (ORV_UTF16 c = 1; c < 128; ++c) {
    const EnqOpcodeRow& r = EnqOpcode(c);
    if (r.Action != EnqClientAction::Refuse || r.Table != EnqTableOp::None || r.Log != EnqLogLine::None)
      letters.push_back(c);
  }
  ASSERT_GT(letters.size(), 30u);
  letters.push_back(u'q');  // no row
  auto prefill = [] {
    setLock(u"TAB", u"HELD", ownerKey(u"OWNER-", 2), ownerKey(u"UPD-", 2), u'E');
    setLock(u"TAB", u"KEEP", ownerKey(u"OWNER-", 0), u"", u'E');
  };
  std::vector<Step> steps;
  for (ORV_UTF16 c : letters) {
    steps.push_back({c, 0, {{u'E', u"TAB", u"KEY"}}, 1});
    steps.push_back({c, 1, {{u'q', u"TAB", u"KEY"}}, 1});
  }
  Outcome local = run(ENQ_COM_LOCAL, steps, prefill);
  Outcome shortcut = run(ENQ_COM_SHORTCUT_FOR_TEST, steps, prefill);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(local.rcs.size(), steps.size());
  ASSERT_EQ(shortcut.rcs.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const ORV_UTF16 c = steps[i].op;
    SCOPED_TRACE(std::string(1, char(c)) + (i % 2 ? " invalid" : " valid"));
    EXPECT_EQ(shortcut.rcs[i], local.rcs[i]);
    if (EnqOpcode(c).Action == EnqClientAction::Refuse) {
      EXPECT_EQ(local.rcs[i], 4);
    }
  }
  EXPECT_EQ(shortcut.collisions, local.collisions);
  EXPECT_EQ(shortcut.table, local.table);
  // Not an empty comparison: the lock and the release went through.
  EXPECT_EQ(local.rcs[2 * (std::find(letters.begin(), letters.end(), ORV_UTF16(OPCODE_ENQUE)) - letters.begin())], 0);
}

}  // namespace
