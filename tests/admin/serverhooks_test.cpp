// An enqueue server with hooks: a helper process registers the six hooks
// over a replication table of its own (kept in a file, so that it outlives
// the helper's SIGKILL) and runs a table of a system number of the test's
// own. Every change is announced by stamp and the server's table follows the
// lock table line by line; a restart restores every line of the server's old
// table through the hooks, with the permanence the backup file knows; the
// new table is initialised through its hook; a failing init hook switches
// replication off, a failing replicate hook does not, and neither loses a
// lock; a state transfer ('O') hands the entries changed since a stamp.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include "os/osseam.h"
#include "os/shm.h"
#include "support/backup_faults.h"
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
int initFails = 0, replicateFails = 0, failOnce = 0, failAll = 0;
bool killInReplicate = false;
int replicateCalls = 0, stateTransferCalls = 0, getOldCalls = 0;
std::string tableFile;  // where the server's current table is kept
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

// The server's current table in its file (written whole, then renamed), or
// no file without one.
void saveCur() {
  if (tableFile.empty()) return;
  if (!cur.exists) {
    unlink(tableFile.c_str());
    return;
  }
  std::string tmp = tableFile + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  int32_t n = int32_t(cur.slots.size());
  fwrite(&cur.lines, sizeof cur.lines, 1, f);
  fwrite(cur.id, sizeof cur.id, 1, f);
  fwrite(&n, sizeof n, 1, f);
  for (auto& [slot, l] : cur.slots) {
    fwrite(&slot, sizeof slot, 1, f);
    fwrite(&l, sizeof l, 1, f);
  }
  fclose(f);
  rename(tmp.c_str(), tableFile.c_str());
}
// The table an earlier helper left in the file becomes the old table.
void loadOld() {
  FILE* f = fopen(tableFile.c_str(), "rb");
  if (f == nullptr) return;
  ReplTable t;
  int32_t n = 0;
  bool ok = fread(&t.lines, sizeof t.lines, 1, f) == 1 && fread(t.id, sizeof t.id, 1, f) == 1 &&
            fread(&n, sizeof n, 1, f) == 1;
  for (int32_t i = 0; ok && i < n; i++) {
    int32_t slot = 0;
    Line l;
    ok = fread(&slot, sizeof slot, 1, f) == 1 && fread(&l, sizeof l, 1, f) == 1;
    if (ok) t.slots[slot] = l;
  }
  fclose(f);
  t.exists = ok;
  if (ok) old = t;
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
  getOldCalls++;
  auto it = old.slots.find(nr);
  *line = it == old.slots.end() ? nullptr : reinterpret_cast<const uint8_t*>(&it->second.line);
  if (it != old.slots.end()) memcpy(stamp, it->second.stamp.data(), 12);
  return 0;
}
int destroyOld() {
  lktest::Say("destroy old");
  old = ReplTable{};
  if (!tableFile.empty()) unlink(tableFile.c_str());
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
  saveCur();
  return 0;
}
int replicate(int32_t n, const uint32_t* stamp) {
  if (killInReplicate) raise(SIGKILL);
  replicateCalls++;
  announced.push_back({stamp[0], stamp[1], stamp[2]});
  if (failOnce != 0 || failAll != 0) {
    // The server misses this operation's lines.
    int rc = failOnce != 0 ? failOnce : failAll;
    failOnce = 0;
    lastSlots.clear();
    return rc;
  }
  lastSlots = readLines(&cur);
  saveCur();
  return n > 0 ? replicateFails : 99;
}
// The server repairs its table with the lines handed.
int stateTransfer(int32_t, const uint32_t*) {
  stateTransferCalls++;
  lastSlots = readLines(&cur);
  saveCur();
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
//   lock:OWNER:KEY[:MODE]   perm:OWNER   deq:OWNER:KEY   client requests (owner type '2')
//   rows             the table's locks and the server table's
//   restart          the table ended and installed anew
//   age:SECONDS      the server table's lines as stamped that much earlier
//   drop:KEY         the server table forgets the line of KEY
//   failinit:RC / failrep:RC   the hooks fail from now on
//   failonce:RC      the next replicate hook fails without taking its lines
//   failall:RC       every later replicate hook fails without taking its lines
//   damage:KEY       a reserved byte of the server table's line of KEY changes
//   rekey:KEY:NEW    the server table's line of KEY takes the key NEW (checksum made anew)
//   mark / transfer  the stamp taken / a state transfer from it
//   kill / killinrep the helper is killed (SIGKILL) now / inside the next replicate hook
//   getold           the calls of the get-old-line hook and the old table's lines
// A server table that an earlier helper left (in LK_H_DIR) is the old table
// of the helper's first installation; with LK_H_SHOWOLD its rows are said
// first ("old ..."). With LK_H_KILLWRITE=n the helper is killed before the
// n-th record its process writes into the backup file.
long recordWrites = 0, killAtWrite = 0;
ssize_t countedPwrite(int fd, const void* buf, size_t n, off_t off) {
  if (n == ENQ_BCK_RECORD_SIZE && ++recordWrites == killAtWrite) raise(SIGKILL);
  return OsSysReal()->pwrite(fd, buf, n, off);
}
void* refuseMap(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}
int hookServerRole() {
  killAtWrite = atol(lktest::Env("LK_H_KILLWRITE").c_str());
  static OsSysOverride calls("hook-writes");  // records written with pwrite, each counted
  calls->pwrite = countedPwrite;
  calls->mmap = refuseMap;
  // With LK_H_MARKREAD the backup file's owner words (its copies' marks) cannot be read.
  if (!lktest::Env("LK_H_MARKREAD").empty()) calls->pread = lktest::FailedMarkRead;
  std::string dir = lktest::Env("LK_H_DIR");
  tableFile = dir + "/server-table";
  loadOld();
  if (!lktest::Env("LK_H_SHOWOLD").empty()) lktest::Say("old " + replRows(old));
  const int32_t oldLines = old.lines;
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
      int rc = admtest::ClientOp(op == "lock" ? u'1' : op == "deq" ? u'2' : u'P', f[1], f.size() > 2 ? f[2] : "",
                                 f.size() > 3 ? ORV_UTF16(f[3][0]) : u'E');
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
      saveCur();
    } else if (op == "drop") {
      for (auto it = cur.slots.begin(); it != cur.slots.end(); ++it)
        if (Text(it->second.line.Arg, ENQ_ARG_LN) == f[1]) {
          cur.slots.erase(it);
          break;
        }
      saveCur();
    } else if (op == "failinit") {
      initFails = atoi(f[1].c_str());
    } else if (op == "failrep") {
      replicateFails = atoi(f[1].c_str());
    } else if (op == "damage") {
      for (auto& [slot, l] : cur.slots)
        if (Text(l.line.Arg, ENQ_ARG_LN) == f[1]) reinterpret_cast<uint8_t*>(&l.line)[38] ^= 0x40;
      saveCur();
    } else if (op == "rekey") {
      for (auto& [slot, l] : cur.slots)
        if (Text(l.line.Arg, ENQ_ARG_LN) == f[1]) {
          std::u16string a = lktest::FieldText(f[2], ENQ_ARG_LN);
          memcpy(l.line.Arg, a.data(), sizeof l.line.Arg);
          l.line.Checksum = EnqStateLineChecksum(&l.line);
        }
      saveCur();
    } else if (op == "failonce") {
      failOnce = atoi(f[1].c_str());
    } else if (op == "failall") {
      failAll = atoi(f[1].c_str());
    } else if (op == "kill") {
      raise(SIGKILL);
    } else if (op == "killinrep") {
      killInReplicate = true;
    } else if (op == "getold") {
      lktest::Say("getold " + std::to_string(getOldCalls) + " of " + std::to_string(oldLines));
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
  // The helper's lines up to "done" (or its end); `exit` is the exit code
  // expected (128 + 9 for a helper that kills itself).
  std::vector<std::string> run(const std::string& steps, int exit = 0, std::vector<std::string> env = {}) {
    env.push_back("LK_H_DIR=" + dir_);
    env.push_back("LK_H_STEPS=" + steps);
    lktest::HelperProc& c = StartWith("hook-server", env);
    std::vector<std::string> out;
    for (std::string l = c.ReadLine(); !l.empty() && l != "done"; l = c.ReadLine()) out.push_back(l);
    EXPECT_EQ(c.Wait(), exit) << steps;
    return out;
  }
  // Each case starts without the files of the last one.
  void forgetFiles() {
    for (const char* f : {"/ENQBCK", "/trace", "/server-table"}) std::remove((dir_ + f).c_str());
  }
  std::string trace() { return lttest::ReadFile(dir_ + "/trace"); }
  std::string fileLocks() { return bcktest::Records(lttest::ReadFile(dir_ + "/ENQBCK")); }
};

const std::string kInit = "init 502 744 90 12342345 Dummy 6";  // of the small table (502 entries)
// The restart's line where the backup file marks the old table stale.
const char kStaleOld[] = "the old replication table missed changes";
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
    forgetFiles();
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

TEST_F(ServerHooks, OldTableThatMissedAPermanentLockGetsItFromTheBackupFile) {
  ASSERT_TRUE(hookRegistered);
  // The server's table misses the permanent lock K2 (as after a change it
  // never got): every line of it comes back, and K2 from the backup file.
  std::vector<std::string> out = run("lock:A:K1;lock:B:K2;perm:B;drop:K2;restart;rows");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "table K1 E - UPD-A -;K2 E - UPD-B P;") << out[out.size() - 2];
  std::string t = trace();
  EXPECT_NE(t.find("EnqRepAttachOldTable: lock TABLE K2 reconciled with the backup file: permanent, set from its record"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("failed to attach to old replication table: rc=-1"), std::string::npos);
  EXPECT_NE(fileLocks().find(":K2:UPD-B"), std::string::npos) << fileLocks();
}

TEST_F(ServerHooks, FailingHooksLoseNoLock) {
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

  // A replicate hook that fails: its line each time, and the later
  // operations are announced all the same, the one after a failure with
  // every slot (a new table: the permanent lock K2 comes from the backup
  // file).
  out = run("lock:A:K4;failrep:7;lock:B:K5;lock:C:K6;rows");
  const std::vector<std::string> expected2 = {
      kInit,
      "lock 0 calls 1 by stamp lines 1",
      "lock 0 calls 1 by stamp lines 1",
      "lock 0 calls 1 by stamp lines 4",
      "table K2 E - UPD-B P;K4 E - UPD-A -;K5 E - UPD-B -;K6 E - UPD-C -;",
      "repl K2 E - UPD-B P;K4 E - UPD-A -;K5 E - UPD-B -;K6 E - UPD-C -;",
  };
  EXPECT_EQ(out, expected2);
  // Each failing call writes its line: K5's and K6's.
  t = trace();
  const std::string failed = "EnqRepReplicate: failed to call the replication hook function with rc=7";
  size_t first = t.find(failed);
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_NE(t.find(failed, first + 1), std::string::npos) << t;
}

// The server is killed (SIGKILL) and started again; its table lives in a
// file. After each restart every line the old table held is in the table,
// permanent where the backup file says so (as the old table says where there
// is no file), and the get-old-line hook was called once per line.
TEST_F(ServerHooks, RestartAfterAKillBringsBackEveryLineOfTheOldTable) {
  ASSERT_TRUE(hookRegistered);
  struct Case {
    const char* what;
    const char* steps;      // the first helper's, killed by them
    bool removeFile;        // no ENQBCK beside the old table at the restart
    const char* table;      // the table after the restart
    const char* reconciled;  // a trace line of the restart, "" for none
    const char* permAfter;   // steps after the restart whose 'P' must reach the file, "" for none
    const char* inFile;      // a lock the file then holds
    const char* released;    // a lock of the old table that the file shows released, "" for none
  } cases[] = {
      {"no backup file beside the old table", "lock:A:K1;lock:B:K2;lock:C:K3;perm:C;kill", true,
       "K1 E - UPD-A -;K2 E - UPD-B -;K3 E - UPD-C P;", "", "", "", ""},
      {"killed inside the hook of an unanswered 'P'", "lock:A:K1;lock:B:K2;lock:C:K3;killinrep;perm:C", false,
       "K1 E - UPD-A -;K2 E - UPD-B -;K3 E - UPD-C P;", "lock TABLE K3 reconciled with the backup file: permanent",
       "", "", ""},
      // The file holds the release: the lock goes, and with it the owner's
      // mark, so that the owner's next 'P' writes its locks into the file.
      {"killed inside the hook of an unanswered release of a permanent lock",
       "lock:A:K1;lock:B:K2;perm:B;killinrep;deq:B:K2", false, "K1 E - UPD-A -;",
       "lock TABLE K2 reconciled with the backup file: released, removed", "lock:B:K2;perm:B", "K2", "K2"},
      {"a hook that failed once, then more locks and an 'O'",
       "lock:A:K1;mark;failonce:7;lock:B:K2;lock:C:K3;perm:C;transfer;kill", false,
       "K1 E - UPD-A -;K2 E - UPD-B -;K3 E - UPD-C P;", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetFiles();
    run(c.steps, 128 + SIGKILL);
    if (c.removeFile) std::remove((dir_ + "/ENQBCK").c_str());
    std::map<std::string, std::string> said;  // the restart's lines by their first word
    for (const std::string& l : run("rows;getold", 0, {"LK_H_SHOWOLD=1"})) said[l.substr(0, l.find(' '))] = l;
    const std::string old = said["old"].substr(4), table = said["table"].substr(6);
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(said["repl"], "repl " + std::string(c.table)) << "the new server table gets every restored line";
    EXPECT_EQ(said["destroy"], "destroy old");
    // Every line of the old table is in the table (permanence aside), but
    // for a lock whose release the file holds.
    std::stringstream rows(old);
    for (std::string r; std::getline(rows, r, ';');) {
      if (*c.released != 0 && r.rfind(std::string(c.released) + " ", 0) == 0) continue;
      EXPECT_NE(table.find(r.substr(0, r.size() - 1)), std::string::npos) << r << " not restored";
    }
    EXPECT_EQ(said["getold"], "getold 501 of 502") << "one call per line";
    std::string t = trace();
    if (*c.reconciled != 0) {
      EXPECT_NE(t.find(c.reconciled), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.find("reconciled"), std::string::npos) << t;
    }
    // The file holds the permanent locks of the table.
    std::string perm;
    for (std::stringstream ts(table); std::getline(ts, perm, ';');) {
      if (perm.back() != 'P') continue;
      EXPECT_NE(fileLocks().find(":" + perm.substr(0, 2) + ":"), std::string::npos) << perm;
    }
    if (*c.permAfter != 0) {
      run(c.permAfter);
      EXPECT_NE(fileLocks().find(":" + std::string(c.inFile) + ":"), std::string::npos) << fileLocks();
    }
  }
}

// The server's old table and the backup file give a granule to two owners
// whose modes collide: the file's lock stays (the file is written inside
// each operation, the old table after it), the old table's is dropped with
// an error line naming both, and a third owner finds the granule taken. Of
// two records of the file that collide, the first keeps the granule (the
// start reads the file before the old table). Locks that do not collide all
// stay.
TEST_F(ServerHooks, RestartLeavesNoTwoOwnersOfAGranuleWhoseModesCollide) {
  ASSERT_TRUE(hookRegistered);
  struct Case {
    const char* what;
    const char* steps;     // the first helper's, killed by them
    const char* record;    // "KEY:OWNER:MODE" of a record written into the file after them, or ""
    const char* table;     // the table after the restart
    const char* file;      // the file's records after the restart (without their slots)
    const char* dropped;   // the restart's error line, "" for none
  } cases[] = {
      // Failed announcements mark the old table stale: the file alone decides.
      {"the old table missed the release of A and the lock of B",
       "lock:A:KG;failall:7;deq:A:KG;lock:B:KG;perm:B;kill", "", "KG E - UPD-B P;", "KG:UPD-B", kStaleOld},
      {"the old table missed the lock of B beside A's shared lock",
       "lock:A:KG:S;failall:7;deq:A:KG:S;lock:B:KG;perm:B;kill", "", "KG E - UPD-B P;", "KG:UPD-B", kStaleOld},
      {"the old table gives the file's granule to another owner", "lock:A:KX;lock:B:KG;perm:B;rekey:KX:KG;kill", "",
       "KG E - UPD-B P;", "KG:UPD-B",
       "EnqRepAttachOldTable: lock TABLE KG E of UPD-A dropped: it collides with lock TABLE KG E of UPD-B, which stays"},
      {"two records of the file collide", "lock:A:KG;perm:A;kill", "KG:UPD-B:E", "KG E - UPD-A P;", "KG:UPD-A",
       "LstRestoreFromFile: lock TABLE KG E of UPD-B dropped: it collides with lock TABLE KG E of UPD-A, which stays"},
      {"two lines of the old table collide", "lock:A:KG;lock:B:K2;rekey:K2:KG;kill", "", "KG E - UPD-A -;", "",
       "EnqRepAttachOldTable: lock TABLE KG E of UPD-B dropped: it collides with lock TABLE KG E of UPD-A, which stays"},
      {"shared locks of the old table and the file", "lock:A:KG:S;lock:B:KG:S;perm:B;kill", "",
       "KG S - UPD-A -;KG S - UPD-B P;", "KG:UPD-B", ""},
      {"shared locks of a stale old table and the file", "lock:A:KG:S;failall:7;lock:B:KG:S;perm:B;kill", "",
       "KG S - UPD-B P;", "KG:UPD-B", kStaleOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetFiles();
    run(c.steps, 128 + SIGKILL);
    if (*c.record != 0) {
      std::vector<std::string> f;
      std::stringstream s(c.record);
      for (std::string p; std::getline(s, p, ':');) f.push_back(p);
      EnqBackupRecord r{};
      r.Kind = u'B';
      r.Mode = ORV_UTF16(f[2][0]);
      std::u16string n = lktest::FieldText("TABLE", ENQ_NAME_LN), a = lktest::FieldText(f[0], ENQ_ARG_LN),
                     v = lktest::FieldText(f[1], ENQ_KEY_LN);
      memcpy(r.Name, n.data(), sizeof r.Name);
      memcpy(r.Arg, a.data(), sizeof r.Arg);
      memcpy(r.UsVB, v.data(), sizeof r.UsVB);
      FILE* file = fopen((dir_ + "/ENQBCK").c_str(), "r+b");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(fseek(file, long(ENQ_BCK_HEADER_SIZE + 5 * ENQ_BCK_RECORD_SIZE), SEEK_SET), 0);
      ASSERT_EQ(fwrite(&r, sizeof r, 1, file), 1u);
      fclose(file);
    }
    std::remove((dir_ + "/trace").c_str());
    std::map<std::string, std::string> said;  // the restart's lines by their first word
    for (const std::string& l : run("rows;lock:C:KG")) said[l.substr(0, l.find(' '))] = l;
    EXPECT_EQ(said["table"], "table " + std::string(c.table));
    EXPECT_EQ(said["repl"], "repl " + std::string(c.table));
    EXPECT_EQ(said["lock"].substr(0, 7), "lock 2 ") << said["lock"];
    std::string records;
    std::stringstream fs(fileLocks());
    for (std::string r; fs >> r;) records += (records.empty() ? "" : " ") + r.substr(r.find(':') + 1);
    EXPECT_EQ(records, c.file) << fileLocks();
    std::string t = trace();
    if (*c.dropped != 0) {
      EXPECT_NE(t.find(c.dropped), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
    }
  }
}

// A replicate hook that fails marks the server's table stale in the backup
// file: a start after a kill then keeps what the file holds, so that a
// release answered 0 does not come back from the old table; the next
// announcement carries every slot and, taken, makes the old table whole. A
// start that cannot read the mark does not believe the old table either.
TEST_F(ServerHooks, OldTableThatMissedAnAnnouncementIsNotRestored) {
  ASSERT_TRUE(hookRegistered);
  struct Case {
    const char* what;
    const char* steps;  // the first helper's, killed by them
    const char* table;  // the table after the restart
    bool stale;
    bool markUnreadable = false;  // the restart cannot read the backup file's marks
  } cases[] = {
      {"a release it missed", "lock:A:KG;lock:B:K2;failall:7;deq:A:KG;kill", "", true},
      {"the release of a permanent lock it missed", "lock:A:KG;perm:A;failall:7;deq:A:KG;kill", "", true},
      {"a lock it missed, then an announcement it took", "lock:A:KG;failonce:7;lock:B:K2;deq:A:KG;kill",
       "K2 E - UPD-B -;", false},
      {"a mark the restart cannot read", "lock:A:KG;lock:B:K2;kill", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetFiles();
    run(c.steps, 128 + SIGKILL);
    std::remove((dir_ + "/trace").c_str());
    std::map<std::string, std::string> said;
    const std::vector<std::string> env = c.markUnreadable ? std::vector<std::string>{"LK_H_MARKREAD=1"}
                                                          : std::vector<std::string>{};
    for (const std::string& l : run("rows;lock:C:KG", 0, env)) said[l.substr(0, l.find(' '))] = l;
    EXPECT_EQ(said["table"], "table " + std::string(c.table));
    EXPECT_EQ(said["lock"].substr(0, 7), "lock 0 ") << said["lock"];
    EXPECT_EQ(trace().find(kStaleOld) != std::string::npos, c.stale) << trace();
  }
}

// A start that restores from the old table rewrites the backup file: the
// old table lacks the permanent lock L (it lost the line), which the
// file holds at the record where the old table's M lands, so the rewrite
// moves each over the other. Killed before each record write of that start,
// the next start still has both, permanent.
TEST_F(ServerHooks, StartKilledWhileRewritingTheFileLosesNoPermanentLock) {
  ASSERT_TRUE(hookRegistered);
  const std::string both = "KL E - UPD-C P;KM E - UPD-B P;";
  long n = 1;
  for (;; n++) {
    SCOPED_TRACE("killed before record write " + std::to_string(n));
    forgetFiles();
    std::remove((dir_ + "/ENQBCK.undo").c_str());
    run("lock:A:KX;lock:B:KM;perm:B;deq:A:KX;lock:C:KL;perm:C;drop:KL;kill", 128 + SIGKILL);
    ASSERT_EQ(fileLocks(), "1:KL:UPD-C 2:KM:UPD-B");
    lktest::HelperProc& c = StartWith("hook-server", {"LK_H_DIR=" + dir_, "LK_H_STEPS=rows",
                                                      "LK_H_KILLWRITE=" + std::to_string(n)});
    for (std::string l = c.ReadLine(); !l.empty() && l != "done";) l = c.ReadLine();
    const int exit = c.Wait();
    std::vector<std::string> out = run("rows");
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "table " + both);
    EXPECT_EQ(fileLocks().find(":KL:") != std::string::npos && fileLocks().find(":KM:") != std::string::npos, true)
        << fileLocks();
    if (exit != 128 + SIGKILL) break;  // the start wrote fewer records than n
  }
  EXPECT_GT(n, 4);
}

// The checksum is of the line as the hook gives it, also where the hook's
// stamp differs from the line's own (age): a damaged line is said once.
TEST_F(ServerHooks, DamagedLineOfTheOldTableIsReported) {
  ASSERT_TRUE(hookRegistered);
  std::vector<std::string> out = run("lock:A:K1;lock:B:K2;damage:K2;age:5;restart;rows");
  ASSERT_GE(out.size(), 2u);
  EXPECT_NE(out[out.size() - 2].find("K1 E - UPD-A -;"), std::string::npos) << out[out.size() - 2];
  // The damaged line stands for a granted lock: reported, and restored.
  EXPECT_NE(out[out.size() - 2].find("K2 E - UPD-B -;"), std::string::npos) << out[out.size() - 2];
  std::string t = trace();
  size_t at = t.find("invalid checksum");
  ASSERT_NE(at, std::string::npos) << t;
  EXPECT_EQ(t.find("invalid checksum", at + 1), std::string::npos) << t;
  EXPECT_NE(t.find("EnqMemRestoreLine: line 2 invalid checksum"), std::string::npos) << t;
}

TEST_F(ServerHooks, StateTransferHandsTheEntriesChangedSinceTheStamp) {
  ASSERT_TRUE(hookRegistered);
  std::vector<std::string> out = run("lock:A:K1;mark;lock:B:K2;lock:C:K3;transfer");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4], "transfer 0 calls 1 replicate 0 lines K2 K3");
  EXPECT_NE(trace().find("EnqRepStateTransfer: call replication hook with stamp"), std::string::npos);
}

}  // namespace hooktest
