// An enqueue server with hooks: a helper process registers the six hooks
// over a replication table of its own (in its memory) and runs a table of a
// system number of the test's own. Every change is announced by stamp and
// the server's table follows the lock table line by line; a restart restores
// from the server's old table through the hooks, unless that table is older
// than the backup file; the new table is initialised through its hook; a
// failing hook switches replication off with its trace lines and loses no
// lock; a state transfer ('O') hands the entries changed since a stamp.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admclient.h"
#include "admin/admin.h"
#include "admin/enqrep.h"
#include "bcktest.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "os/shm.h"
#include "support/frame_steps.h"

namespace hooktest {

using bcktest::Text;

// ---- the server's replication table ----------------------------------------------------

struct Line {
  std::array<uint32_t, 3> stamp;
  EnqStateLine line;
};
struct ReplTable {
  bool exists = false;
  int32_t lines = 0;
  uint8_t id[16] = {};
  std::map<int32_t, Line> slots;
};
ReplTable cur, old;
EnqRepPrepareFn prepareFn = nullptr;
EnqRepGetEntryFn getEntryFn = nullptr;
int initFails = 0, replicateFails = 0;
int replicateCalls = 0, stateTransferCalls = 0;
std::vector<int32_t> lastSlots;  // slots of lines read by the last hook call
std::vector<std::array<uint32_t, 3>> announced;
const char kDesc[] = "server replication table";

// Reads the prepared lines into `t`: the slots read.
std::vector<int32_t> readLines(ReplTable* t) {
  std::vector<int32_t> slots;
  int32_t i = 0, next = 0;
  do {
    EnqStateLine l;
    int32_t size = sizeof l, slot = 0, repeat = 0;
    uint32_t stamp[3];
    if (getEntryFn(i, &next, &slot, stamp, &l, &size, &repeat) != 0) break;
    if (size == int32_t(sizeof l)) {
      t->slots[slot] = Line{{stamp[0], stamp[1], stamp[2]}, l};
      slots.push_back(slot);
    } else {
      for (int32_t r = 0; r < (repeat > 0 ? repeat : 1); r++) t->slots.erase(slot + r);
    }
    i = next;
  } while (next != 0);
  return slots;
}

int attachOld(int32_t* descSize, const uint8_t** desc, int32_t* lines, uint8_t* id) {
  if (!old.exists) return 3;
  *descSize = int32_t(sizeof kDesc);
  *desc = reinterpret_cast<const uint8_t*>(kDesc);
  *lines = old.lines;
  memcpy(id, old.id, 16);
  return 0;
}
int getOldLine(int32_t nr, uint32_t* stamp, const uint8_t** line) {
  auto it = old.slots.find(nr);
  *line = it == old.slots.end() ? nullptr : reinterpret_cast<const uint8_t*>(&it->second.line);
  if (it != old.slots.end()) memcpy(stamp, it->second.stamp.data(), 12);
  return 0;
}
int destroyOld() {
  lktest::Say("destroy old");
  old = ReplTable{};
  return 0;
}
int initNew(int32_t lines, int32_t lineSize, const uint8_t* id, int32_t a, int32_t b, const char* text, int32_t n) {
  char hex[16];
  snprintf(hex, sizeof hex, "%X", unsigned(b));
  lktest::Say("init " + std::to_string(lines) + " " + std::to_string(lineSize) + " " + std::to_string(a) + " " + hex +
              " " + std::string(text) + " " + std::to_string(n));
  if (initFails != 0) return initFails;
  cur = ReplTable{true, lines, {}, {}};
  memcpy(cur.id, id, 16);
  return 0;
}
int replicate(int32_t n, const uint32_t* stamp) {
  replicateCalls++;
  announced.push_back({stamp[0], stamp[1], stamp[2]});
  lastSlots = readLines(&cur);
  return n > 0 ? replicateFails : 99;
}
int stateTransfer(int32_t, const uint32_t*) {
  stateTransferCalls++;
  ReplTable scratch;
  lastSlots = readLines(&scratch);
  return 0;
}

// ---- the helper ---------------------------------------------------------------------------

// "ARG MODE OWNER UPDATEOWNER P|-" per lock, sorted; of the table or of the
// server's replication table.
std::string tableRows() {
  std::set<std::string> rows;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    std::string u = x->UserIdx != 0 ? Text(EnqUserAt(x->UserIdx)->Owner, ENQ_KEY_LN) : "-";
    std::string v = x->UsVBIdx != 0 ? Text(EnqUserAt(x->UsVBIdx)->Owner, ENQ_KEY_LN) : "-";
    bool perm = x->BackupType == u'B' || x->BackupType == u'N';
    rows.insert(Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " + u + " " + v + " " +
                (perm ? "P" : "-"));
  }
  std::string out;
  for (auto& r : rows) out += r + ";";
  return out;
}
std::string replRows(const ReplTable& t) {
  std::set<std::string> rows;
  for (auto& [slot, l] : t.slots) {
    const EnqStateLine& x = l.line;
    bool perm = x.BackupType == u'B' || x.BackupType == u'N';
    rows.insert(Text(x.Arg, ENQ_ARG_LN) + " " + char(x.Mode) + " " + (x.Use != 0 ? Text(x.User, ENQ_KEY_LN) : "-") +
                " " + (x.UseVB != 0 ? Text(x.UsVB, ENQ_KEY_LN) : "-") + " " + (perm ? "P" : "-"));
  }
  std::string out;
  for (auto& r : rows) out += r + ";";
  return out;
}

std::string rows() {
  if (lktest::FrameBegin() != 0) return "no frame";
  std::string r = tableRows();
  lktest::FrameEnd();
  return r;
}

// Ends the table (the segment goes) and installs it anew: the server's
// replication table becomes the old one.
int restart() {
  old = cur;
  cur = ReplTable{};
  ShmCleanup(34);
  EnqMemForget();
  return EnqMemInitOnce();
}

// Runs the steps of LK_H_STEPS (';'-separated), saying what each shows:
//   lock:OWNER:KEY   perm:OWNER   deq:OWNER:KEY      client requests (owner type '2')
//   rows             the table's locks and the server table's
//   restart          the table ended and installed anew
//   age:SECONDS      the server table's lines as stamped that much earlier
//   drop:KEY         the server table forgets the line of KEY
//   failinit:RC / failrep:RC   the hooks fail from now on
//   mark / transfer  the stamp taken / a state transfer from it
int hookServerRole() {
  std::string dir = lktest::Env("LK_H_DIR");
  if (EnqSetEnserverHooks(attachOld, getOldLine, destroyOld, initNew, replicate, stateTransfer, &prepareFn,
                          &getEntryFn) != 0)
    return 1;
  lttest::RoadSetUp({{"enque/backup_file", dir + "/ENQBCK"}}, dir + "/trace", 2);
  if (EnqMemInitOnce() != 0) return 2;
  uint32_t mark[3] = {0, 0, 0};
  std::stringstream steps(lktest::Env("LK_H_STEPS"));
  for (std::string step; std::getline(steps, step, ';');) {
    std::vector<std::string> f;
    std::stringstream s(step);
    for (std::string p; std::getline(s, p, ':');) f.push_back(p);
    const std::string& op = f[0];
    if (op == "lock" || op == "deq" || op == "perm") {
      int before = replicateCalls;
      int rc = admtest::ClientOp(op == "lock" ? u'1' : op == "deq" ? u'2' : u'P', f[1], f.size() > 2 ? f[2] : "");
      // One announcement of the operation, by the table's stamp.
      bool byStamp = replicateCalls == before + 1 && memcmp(announced.back().data(), EnqAdm->EnqStamp, 12) == 0;
      lktest::Say(op + " " + std::to_string(rc) + " calls " + std::to_string(replicateCalls - before) +
                  (byStamp ? " by stamp" : "") + " lines " + std::to_string(lastSlots.size()));
    } else if (op == "rows") {
      lktest::Say("table " + rows());
      lktest::Say("repl " + replRows(cur));
    } else if (op == "restart") {
      int rc = restart();
      lktest::Say("restart " + std::to_string(rc) + " active " + std::to_string(EnqRepIsActive()));
    } else if (op == "age") {
      // The server's table as written that many seconds ago.
      for (auto& [slot, l] : cur.slots) l.stamp[1] -= uint32_t(atoi(f[1].c_str()));
    } else if (op == "drop") {
      for (auto it = cur.slots.begin(); it != cur.slots.end(); ++it)
        if (Text(it->second.line.Arg, ENQ_ARG_LN) == f[1]) {
          cur.slots.erase(it);
          break;
        }
    } else if (op == "failinit") {
      initFails = atoi(f[1].c_str());
    } else if (op == "failrep") {
      replicateFails = atoi(f[1].c_str());
    } else if (op == "mark") {
      memcpy(mark, EnqAdm->EnqStamp, sizeof mark);
      mark[2] += 1;  // after the last operation's stamp
    } else if (op == "transfer") {
      EnqGlobalRequest req;
      lttest::FillRequest(&req, u'O', u'2', "", "ADMIN", {});
      memcpy(req.Stamp, mark, sizeof mark);
      int before = replicateCalls;
      int rc = EnqueOpMem(&req, nullptr);
      std::string keys;
      for (int32_t slot : lastSlots) keys += " " + Text(EnqArgAt(EnqEntryAt(uint32_t(slot))->ArgIdx)->Arg, ENQ_ARG_LN);
      lktest::Say("transfer " + std::to_string(rc) + " calls " + std::to_string(stateTransferCalls) + " replicate " +
                  std::to_string(replicateCalls - before) + " lines" + keys);
    }
  }
  lktest::Say("done");
  return 0;
}
const bool hookRegistered = lktest::RegisterHelper("hook-server", hookServerRole);

class ServerHooks : public lttest::ProcTest {
 protected:
  ServerHooks() : ProcTest("hooks") {}
  // The helper's lines up to "done".
  std::vector<std::string> run(const std::string& steps) {
    lktest::HelperProc& c = StartWith("hook-server", {"LK_H_DIR=" + dir_, "LK_H_STEPS=" + steps});
    std::vector<std::string> out;
    for (std::string l = c.ReadLine(); !l.empty() && l != "done"; l = c.ReadLine()) out.push_back(l);
    EXPECT_EQ(c.Wait(), 0);
    return out;
  }
  std::string trace() { return lttest::ReadFile(dir_ + "/trace"); }
  std::string fileLocks() { return bcktest::Records(lttest::ReadFile(dir_ + "/ENQBCK")); }
};

const std::string kInit = "init 502 744 90 12342345 Dummy 6";  // of the small table (502 entries)
// The lines of "lock:A:K1;lock:B:K2;perm:B;" followed by a restart, up to the
// new table's init.
const std::vector<std::string> kTwoLocksPermThenRestart = {
    kInit,
    "lock 0 calls 1 by stamp lines 1",
    "lock 0 calls 1 by stamp lines 1",
    "perm 0 calls 1 by stamp lines 1",
    "destroy old",
    kInit,
};
// `head` followed by `tail`.
std::vector<std::string> Lines(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(ServerHooks, EveryChangeIsAnnouncedByStamp) {
  ASSERT_TRUE(hookRegistered);
  std::vector<std::string> out = run("lock:A:K1;lock:B:K2;perm:B;deq:A:K1;rows");
  const std::vector<std::string> expected = {
      kInit,
      "lock 0 calls 1 by stamp lines 1",
      "lock 0 calls 1 by stamp lines 1",
      "perm 0 calls 1 by stamp lines 1",
      "deq 0 calls 1 by stamp lines 0",
      "table K2 E - UPD-B P;",
      "repl K2 E - UPD-B P;",
  };
  EXPECT_EQ(out, expected);
  // The server's table is the lock table's copy: the process's changes no
  // longer go to a replication library.
  EXPECT_EQ(trace().find("EnqRepInsertList"), std::string::npos);
  EXPECT_EQ(fileLocks(), "2:K2:UPD-B") << "the backup file is written as without hooks";
}

// The restored locks go to the new server table at once, whether their
// stamps are of the new table's second or (a restart after that second, as
// in every real one) older than the new table itself.
TEST_F(ServerHooks, RestartRestoresFromTheOldTableThroughTheHooks) {
  ASSERT_TRUE(hookRegistered);
  for (const char* age : {"", "age:5;", "age:100000;"}) {
    SCOPED_TRACE(age);
    // Each case starts without the last one's backup file and trace.
    std::remove((dir_ + "/ENQBCK").c_str());
    std::remove((dir_ + "/trace").c_str());
    std::vector<std::string> out = run(std::string("lock:A:K1;lock:B:K2;perm:B;") + age + "restart;rows;lock:C:K3;rows");
    const std::vector<std::string> expected = Lines(kTwoLocksPermThenRestart, {
        "restart 0 active 1",
        "table K1 E - UPD-A -;K2 E - UPD-B P;",
        "repl K1 E - UPD-A -;K2 E - UPD-B P;",
        "lock 0 calls 1 by stamp lines 1",
        "table K1 E - UPD-A -;K2 E - UPD-B P;K3 E - UPD-C -;",
        "repl K1 E - UPD-A -;K2 E - UPD-B P;K3 E - UPD-C -;",
    });
    EXPECT_EQ(out, expected);
    std::string t = trace();
    EXPECT_NE(t.find("repl. table attached: 25 bytes of description data"), std::string::npos) << t;
    EXPECT_NE(t.find("EnqRepAttachOldTable: 2 lines inserted, 0 failed"), std::string::npos) << t;
    // The restored permanent lock stands in the backup file at once.
    EXPECT_NE(fileLocks().find(":K2:UPD-B"), std::string::npos) << fileLocks();
  }
}

TEST_F(ServerHooks, OldTableOlderThanTheBackupFileIsNotUsed) {
  ASSERT_TRUE(hookRegistered);
  // The server's table misses the permanent lock K2 (as after a change it
  // never got): the restart keeps what the backup file holds.
  std::vector<std::string> out = run("lock:A:K1;lock:B:K2;perm:B;drop:K2;restart;rows");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "table K2 E - UPD-B P;") << out[out.size() - 2];
  EXPECT_NE(trace().find("old replication table older than the backup file (1 permanent locks differ)"),
            std::string::npos);
  EXPECT_NE(trace().find("failed to attach to old replication table: rc=-1"), std::string::npos);
}

TEST_F(ServerHooks, FailingHookSwitchesReplicationOffAndLosesNoLock) {
  ASSERT_TRUE(hookRegistered);
  std::vector<std::string> out = run("lock:A:K1;lock:B:K2;perm:B;failinit:5;restart;lock:C:K3;rows");
  const std::vector<std::string> expected = Lines(kTwoLocksPermThenRestart, {
      "restart 0 active 0",
      "lock 0 calls 0 lines 1",
      "table K1 E - UPD-A -;K2 E - UPD-B P;K3 E - UPD-C -;",
      "repl ",
  });
  EXPECT_EQ(out, expected);
  std::string t = trace();
  EXPECT_NE(t.find("EnqRepInitializeNewTable: failed to initialize the new replication table: rc=5; disable replication"),
            std::string::npos);
  EXPECT_NE(t.find("EnqRepRestoreFromReplica: failed to initialize new replcation: rc=5"), std::string::npos);

  // A replicate hook that fails: its line, and nothing more is handed on (a
  // new table: the permanent lock K2 comes from the backup file).
  out = run("lock:A:K4;failrep:7;lock:B:K5;lock:C:K6;rows");
  const std::vector<std::string> expected2 = {
      kInit,
      "lock 0 calls 1 by stamp lines 1",
      "lock 0 calls 1 by stamp lines 1",
      "lock 0 calls 0 lines 1",
      "table K2 E - UPD-B P;K4 E - UPD-A -;K5 E - UPD-B -;K6 E - UPD-C -;",
      "repl K2 E - UPD-B P;K4 E - UPD-A -;K5 E - UPD-B -;",
  };
  EXPECT_EQ(out, expected2);
  EXPECT_NE(trace().find("EnqRepReplicate: failed to call the replication hook function with rc=7"),
            std::string::npos);
}

TEST_F(ServerHooks, StateTransferHandsTheEntriesChangedSinceTheStamp) {
  ASSERT_TRUE(hookRegistered);
  std::vector<std::string> out = run("lock:A:K1;mark;lock:B:K2;lock:C:K3;transfer");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4], "transfer 0 calls 1 replicate 0 lines K2 K3");
  EXPECT_NE(trace().find("EnqRepStateTransfer: call replication hook with stamp"), std::string::npos);
}

}  // namespace hooktest
