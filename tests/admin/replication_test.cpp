// Replication to the library stand-in of peers/ with real processes: the
// restore at start for every setting of enque/disable_replication against
// every kind of library (its source, the failure command and the trace), the
// transactions that carry each operation's changes, a repeated transaction,
// a failed line that invalidates the replica, and a restore from the replica
// that fails part-way; a replica that missed changes (marked stale in the
// backup file), one of another system and damaged lines are not restored,
// and a backup file of another table is not used. Also the line layout and
// the back-link table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admclient.h"
#include "admin/admin.h"
#include "admin/bckint.h"
#include "admin/enqbackup.h"
#include "admin/enqrep.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "admin/extprog.h"
#include "locktab/table.h"
#include "os/osseam.h"
#include "os/sem.h"
#include "os/shm.h"
#include "support/backup_faults.h"
#include "support/call_tables.h"
#include "support/frame_steps.h"
#include "support/support.h"

namespace {

using lktest::FieldText;

bool repFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> repLines(const std::string& path) {
  std::istringstream in(lttest::ReadFile(path));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool lockExists(const std::string& key) {
  std::u16string k = FieldText("TABLE", 30) + FieldText(key, 150);
  return SearchArg(k.c_str()) != 0;
}

// "KEY0" without a lock on the key, "KEYP" with a permanent one, else "KEY-".
std::string lockState(const std::string& key) {
  std::u16string k = FieldText("TABLE", 30) + FieldText(key, 150);
  uint32_t a = SearchArg(k.c_str());
  if (a == 0) return key + "0";
  for (uint32_t e = EnqArgAt(a)->Head; e != 0; e = EnqEntryAt(e)->NextArg)
    if (EnqEntryAt(e)->BackupType == u'B' || EnqEntryAt(e)->BackupType == u'N') return key + "P";
  return key + "-";
}

// The update owners of the locks on the key, sorted and '+'-joined ("-" for none).
std::string lockOwners(const std::string& key) {
  std::u16string k = FieldText("TABLE", 30) + FieldText(key, 150);
  uint32_t a = SearchArg(k.c_str());
  std::vector<std::string> owners;
  for (uint32_t e = a != 0 ? EnqArgAt(a)->Head : 0; e != 0; e = EnqEntryAt(e)->NextArg) {
    uint32_t u = EnqEntryAt(e)->UsVBIdx;
    std::string o = u != 0 ? lktest::A(std::u16string(EnqUserAt(u)->Owner, 58)) : "?";
    owners.push_back(o.substr(0, o.find_last_not_of(' ') + 1));
  }
  std::sort(owners.begin(), owners.end());
  std::string out;
  for (auto& o : owners) out += (out.empty() ? "" : "+") + o;
  return out.empty() ? "-" : out;
}

// ---- faults --------------------------------------------------------------------------------

// LK_REP_FAULT, installed before the helper opens the backup file: "writes"
// fails every write of the process's own files (ENOSPC), "mark-read" the
// read of the backup file's owner words (EIO). LK_REP_HOST: the name the
// process finds for its host. LK_REP_ERR: a file that takes its standard
// error. LK_REP_BACKUP without '/': the process works in that folder of
// LK_REP_DIR, removed under it, with the backup file's built-in name (as a
// host without the built-in default's folder).
ssize_t failedWrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}
// "dev": every file lies on another device number (a folder mounted again);
// "no-birth": no file's birth time can be read (a file system without it).
int otherDevice(int fd, struct stat* st) {
  const int rc = OsSysReal()->fstat(fd, st);
  if (rc == 0) st->st_dev ^= 0x5a5;
  return rc;
}
int noBirth(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  const int rc = OsSysReal()->statx(dirfd, path, flags, mask, out);
  if (rc == 0) out->stx_mask &= ~unsigned(STATX_BTIME);
  return rc;
}
// "kill-rewrite": records go by pwrite (no mapping), and the process dies
// right after its first record reached the file (the rewrite of a
// take-over, whose undo saved the record first).
void* refuseMapping(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return reinterpret_cast<void*>(-1);
}
ssize_t writeRecordThenDie(int fd, const void* buf, size_t n, off_t off) {
  const ssize_t rc = OsSysReal()->pwrite(fd, buf, n, off);
  if (n == ENQ_BCK_RECORD_SIZE) raise(SIGKILL);
  return rc;
}
// LK_REP_PAUSE: a process whose frame took the backup file over says
// "paused" after the frame's end, before it ends the hold's mark, and waits
// there for that file.
std::string repPause;
void pauseAfterTakeOver() {
  lktest::Say("paused");
  while (!repFileExists(repPause)) usleep(2000);
}
std::string repHost;
int fakeHostName(char* name, size_t len) {
  snprintf(name, len, "%s", repHost.c_str());
  return 0;
}
void installRepFault() {
  const std::string gone = lktest::Env("LK_REP_BACKUP"), folder = lktest::Env("LK_REP_DIR") + "/" + gone;
  if (!gone.empty() && gone[0] != '/' &&
      (mkdir(folder.c_str(), 0700) != 0 || chdir(folder.c_str()) != 0 || rmdir(folder.c_str()) != 0))
    abort();
  const std::string err = lktest::Env("LK_REP_ERR");
  if (!err.empty() && freopen(err.c_str(), "a", stderr) == nullptr) abort();
  repHost = lktest::Env("LK_REP_HOST");
  repPause = lktest::Env("LK_REP_PAUSE");
  if (!repPause.empty()) EnqBackupTakeOverSeam = pauseAfterTakeOver;
  // A second host shares no IPC object with the first: the process plays
  // one in an IPC namespace of its own (objects die with the namespace).
  if (!lktest::Env("LK_REP_OWN_IPC").empty() && unshare(CLONE_NEWIPC) != 0) {
    lktest::Say("no IPC namespace");
    _exit(0);
  }
  if (!repHost.empty()) {
    static lktest::LibcCallsOverride libc("replication host");
    libc->gethostname = fakeHostName;
  }
  const std::string fault = lktest::Env("LK_REP_FAULT");
  if (fault.empty()) return;
  static OsSysOverride calls("replication faults");
  if (fault == "writes") calls->pwrite = failedWrite;
  if (fault == "mark-read") calls->pread = lktest::FailedMarkRead;
  if (fault == "dev") calls->fstat = otherDevice;
  if (fault == "no-birth") calls->statx = noBirth;
  if (fault == "kill-rewrite") {
    calls->mmap = refuseMapping;
    calls->pwrite = writeRecordThenDie;
  }
}

// ---- roles -------------------------------------------------------------------------------

// The table's parameters from the environment: LK_REP_DIR (the backup file
// ENQBCK in it, unless LK_REP_BACKUP names another), LK_REP_DLL,
// LK_REP_DISABLE ("-" for unset), LK_REP_CMD ("-" for unset).
std::map<std::string, std::string> repParams() {
  std::string dir = lktest::Env("LK_REP_DIR"), backup = lktest::Env("LK_REP_BACKUP");
  std::map<std::string, std::string> p = {{"enque/replication_dll", lktest::Env("LK_REP_DLL")}};
  // A name without '/': the built-in name in a folder that is gone (installRepFault).
  if (backup.empty() || backup[0] == '/') p["enque/backup_file"] = backup.empty() ? dir + "/ENQBCK" : backup;
  std::string disable = lktest::Env("LK_REP_DISABLE"), cmd = lktest::Env("LK_REP_CMD");
  if (disable != "-") p["enque/disable_replication"] = disable;
  if (cmd != "-") p["enque/replication_failed_cmd"] = cmd;
  return p;
}

// Creates the table with the good library and sets X (permanent: in the
// backup file and the replica) and Y (only in the replica). Where
// LK_REP_BACKUP names a file no folder holds, X's 'P' answers 8 (no file
// keeps it) and X is permanent in the replica alone.
int seedRole() {
  installRepFault();
  lttest::RoadSetUp(repParams());
  if (EnqMemInitOnce() != 0) return 1;
  const int perm = lktest::Env("LK_REP_BACKUP").empty() ? 0 : ENQ_ERROR;
  if (admtest::ClientOp(u'1', "OWNX", "X") != 0 || admtest::ClientOp(u'P', "OWNX") != perm) return 2;
  if (admtest::ClientOp(u'1', "OWNY", "Y") != 0) return 3;
  lktest::Say("seeded active " + std::to_string(EnqRepIsActive()));
  return 0;
}

// Creates the table anew (the restore at start) and reports what came back.
int repRestoreRole() {
  installRepFault();
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  if (EnqMemInitOnce() != 0) return 1;
  if (lktest::FrameBegin() != 0) return 2;
  char msg[256];
  int consistent = EnqCheckTables(msg, sizeof msg);
  std::string r = "X " + std::to_string(lockExists("X")) + " Y " + std::to_string(lockExists("Y")) + " entries " +
                  std::to_string(EnqAdm->ActEntry) + " consistent " + std::to_string(consistent == 0) + " active " +
                  std::to_string(EnqRepIsActive());
  // LK_REP_KEYS (','-separated): the state of each of these keys.
  std::stringstream keys(lktest::Env("LK_REP_KEYS"));
  for (std::string k; std::getline(keys, k, ',');) r += " " + lockState(k);
  // LK_REP_OWNERS (one key): who holds it; and another owner's lock of it.
  std::string owned = lktest::Env("LK_REP_OWNERS");
  if (!owned.empty()) r += " owners " + lockOwners(owned);
  lktest::FrameEnd();
  if (!owned.empty()) r += " third " + std::to_string(admtest::ClientOp(u'1', "OWNT", owned));
  lktest::Say(r);
  return 0;
}

// Runs lock operations after the table was created; LK_REP_FAIL_LATER
// becomes the library's failure switch once the new replica is in force.
int repOpsRole() {
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  if (EnqMemInitOnce() != 0) return 1;
  std::string later = lktest::Env("LK_REP_FAIL_LATER");
  if (!later.empty()) setenv("LKREP_FAIL", later.c_str(), 1);
  int rc = admtest::ClientOp(u'1', "OWNA", "A") | admtest::ClientOp(u'1', "OWNB", "B") |
           admtest::ClientOp(u'2', "OWNA", "A");
  lktest::Say("ops " + std::to_string(rc) + " active " + std::to_string(EnqRepIsActive()));
  return 0;
}

// A normal lock N of OWNN, K1 and K2 of OWNK, then (LK_REP_LAST) "perm": the
// permanent-lock operation of OWNK, or "rel": that operation and then the
// release of K1; LK_REP_KILL, set for the last operation only, names the
// library's call that kills the process ("" kills it after the operation).
int repKillRole() {
  lttest::RoadSetUp(repParams());
  if (EnqMemInitOnce() != 0) return 1;
  if (admtest::ClientOp(u'1', "OWNN", "N") != 0 || admtest::ClientOp(u'1', "OWNK", "K1") != 0 ||
      admtest::ClientOp(u'1', "OWNK", "K2") != 0)
    return 2;
  bool rel = lktest::Env("LK_REP_LAST") == "rel";
  if (rel && admtest::ClientOp(u'P', "OWNK") != 0) return 3;
  setenv("LKREP_KILL", lktest::Env("LK_REP_KILL").c_str(), 1);
  if (rel) admtest::ClientOp(u'2', "OWNK", "K1");
  else admtest::ClientOp(u'P', "OWNK");
  raise(SIGKILL);
  return 4;
}

// Creates the table with LK_REP_CMD_LIMIT as the wait limit of the failure
// command, then takes the table semaphore from another thread (as another
// process would) with a limit of its own.
int repBoundedRole() {
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  // LK_REP_STDIN_PIPE: the process's input is a pipe (nobody writes it).
  int in[2];
  if (!lktest::Env("LK_REP_STDIN_PIPE").empty() && (pipe(in) != 0 || dup2(in[0], 0) != 0)) return 2;
  EnqSetCommandWaitLimit(atoi(lktest::Env("LK_REP_CMD_LIMIT").c_str()));
  if (EnqMemInitOnce() != 0) return 1;
  int rc = -1;
  std::thread other([&rc] {
    rc = SemRq(EnqSemKey, 1, 5000);
    if (rc == SEM_OK) SemRel(EnqSemKey, 1);
  });
  other.join();
  lktest::Say("entries " + std::to_string(EnqAdm->ActEntry) + " semaphore " + std::to_string(rc));
  return 0;
}

// Runs the operations of `spec` ("OP:OWNER:KEY" items, ','-separated): their
// codes ','-joined, "-" for none.
std::string runOps(const std::string& spec) {
  std::string codes;
  std::stringstream items(spec);
  for (std::string item; std::getline(items, item, ',');) {
    std::vector<std::string> f;
    std::stringstream s(item);
    for (std::string p; std::getline(s, p, ':');) f.push_back(p);
    if (f.size() < 2) continue;
    int rc = admtest::ClientOp(ORV_UTF16(f[0][0]), f[1], f.size() > 2 ? f[2] : "");
    codes += (codes.empty() ? "" : ",") + std::to_string(rc);
  }
  return codes.empty() ? "-" : codes;
}

// Joins (or creates) the table and runs LK_REP_OPS; LK_REP_FAIL_LATER becomes
// the library's failure switch first. With LK_REP_EXIT the process ends by
// exit(), whose handler leaves the table (a helper's end is as a kill).
int repStepRole() {
  installRepFault();
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  if (EnqMemInitOnce() != 0) return 1;
  std::string later = lktest::Env("LK_REP_FAIL_LATER");
  if (!later.empty()) setenv("LKREP_FAIL", later.c_str(), 1);
  lktest::Say("ops " + runOps(lktest::Env("LK_REP_OPS")));
  if (!lktest::Env("LK_REP_EXIT").empty()) exit(0);
  return 0;
}

// Keeps the table alive for others: runs LK_REP_OPS, waits for the file
// LK_REP_GO, runs LK_REP_OPS2, then waits to be killed.
int repHoldRole() {
  installRepFault();
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("held " + runOps(lktest::Env("LK_REP_OPS")));
  const std::string go = lktest::Env("LK_REP_GO");
  while (!repFileExists(go)) usleep(2000);
  lktest::Say("went " + runOps(lktest::Env("LK_REP_OPS2")));
  for (;;) pause();
}

// Dies as a process killed after its operation ended in the table (the
// journal ended, the transaction mark cleared) and before it sent anything
// to the replica: OWNV's lock on A stays in the table.
int repDieAfterTableRole() {
  lttest::RoadSetUp(repParams());
  if (EnqMemInitOnce() != 0 || lktest::FrameBegin() != 0) return 1;
  const std::u16string name = FieldText("TABLE", ENQ_NAME_LN), arg = FieldText("A", ENQ_ARG_LN),
                       owner = FieldText("OWNV", ENQ_KEY_LN), obj = FieldText("OBJ", ENQ_OBJ_LN),
                       client = FieldText("001", ENQ_CLIENT_LN), uname = FieldText("OWNV", ENQ_UNAME_LN),
                       tcode = FieldText("TX", ENQ_TCODE_LN);
  const EnqOneLock l{u'E', name.c_str(), arg.c_str(), owner.c_str(), nullptr, obj.c_str(), client.c_str(),
                     uname.c_str(), tcode.c_str(), nullptr};
  uint32_t slot = 0;
  if (EnqSetOneLock(l, &slot) != 0) return 2;
  lktest::EndTableTransactionOnly();
  raise(SIGKILL);
  return 3;
}

// The command of enque/replication_failed_cmd in a test: joins the table,
// sets a lock and says its code and what its standard input is.
int repProbeRole() {
  char in[256] = "";
  if (readlink("/proc/self/fd/0", in, sizeof in - 1) < 0) strcpy(in, "none");
  lttest::RoadSetUp(repParams());
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("probe " + std::to_string(admtest::ClientOp(u'1', "OWNP", "P")) + " input " + in);
  return 0;
}

// One of several processes of a table whose start was refused its backup
// file: locks and releases a key of its own (LK_REP_WORKER) until a lock is
// granted (says "waiting" at its first 8), then 100 pairs more; says how
// many of those were refused ("after N").
int repChurnRole() {
  installRepFault();
  lttest::RoadSetUp(repParams(), lktest::Env("LK_REP_TRACE"), 2);
  if (EnqMemInitOnce() != 0) return 1;
  const std::string me = "OWN" + lktest::Env("LK_REP_WORKER"), key = "W" + lktest::Env("LK_REP_WORKER");
  bool said = false;
  for (int tries = 0;; tries++) {
    const int rc = admtest::ClientOp(u'1', me, key);
    if (rc == 0) break;
    if (!said) lktest::Say("waiting");
    said = true;
    if (tries > 2000000) return 2;
  }
  int after = admtest::ClientOp(u'2', me, key) != 0;
  for (int i = 0; i < 100; i++)
    after += (admtest::ClientOp(u'1', me, key) != 0) + (admtest::ClientOp(u'2', me, key) != 0);
  lktest::Say("after " + std::to_string(after));
  return 0;
}

bool repMoreRolesRegistered = lktest::RegisterHelper("rep-churn", repChurnRole) &&
    lktest::RegisterHelper("rep-step", repStepRole) && lktest::RegisterHelper("rep-hold", repHoldRole) &&
    lktest::RegisterHelper("rep-die-after-table", repDieAfterTableRole) &&
    lktest::RegisterHelper("rep-probe", repProbeRole);

bool repRolesRegistered = repMoreRolesRegistered && lktest::RegisterHelper("rep-bounded", repBoundedRole) &&
                          lktest::RegisterHelper("rep-seed", seedRole) && lktest::RegisterHelper("rep-restore", repRestoreRole) &&
                  lktest::RegisterHelper("rep-ops", repOpsRole) && lktest::RegisterHelper("rep-kill", repKillRole);

class Replication : public lttest::ProcTest {
 protected:
  Replication() : ProcTest("repl") {}
  // The environment of a helper: `more` (NAME=VALUE) replaces the defaults.
  std::vector<std::string> env(const std::string& dll, const std::string& disable,
                               const std::vector<std::string>& more = {}) {
    std::map<std::string, std::string> m = {{"LK_REP_DIR", dir_},
                                            {"LK_REP_DLL", dll},
                                            {"LK_REP_DISABLE", disable},
                                            {"LK_REP_CMD", "echo hi > " + dir_ + "/marker"},
                                            {"LKREP_FILE", dir_ + "/replica"},
                                            {"LK_REP_TRACE", dir_ + "/trace"},
                                            {"LKREP_LOG", dir_ + "/calls"}};
    for (auto& x : more) m[x.substr(0, x.find('='))] = x.substr(x.find('=') + 1);
    std::vector<std::string> e;
    for (auto& [k, v] : m) e.push_back(k + "=" + v);
    return e;
  }
  // Runs a role to its end: its one line.
  std::string run(const std::string& role, const std::vector<std::string>& e) {
    lktest::HelperProc& c = StartWith(role, e);
    std::string line = c.ReadLine();
    EXPECT_EQ(c.Wait(), 0) << role;
    return line;
  }
  void seed(std::vector<std::string> more = {}) {
    more.push_back("LK_REP_CMD=-");
    ASSERT_EQ(run("rep-seed", env(LK_REPLICA_LIB, "0", more)), "seeded active 1");
    unlink((dir_ + "/calls").c_str());
  }
  // A table on `host` whose OWNA holds A as a permanent lock, kept alive.
  lktest::HelperProc& holdPermanentA(const std::string& host) {
    lktest::HelperProc& a = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_HOST=" + host,
                                                                            "LK_REP_OPS=1:OWNA:A,P:OWNA",
                                                                            "LK_REP_GO=" + dir_ + "/never"}));
    EXPECT_EQ(a.ReadLine(), "held 0,0");
    return a;
  }
  // A holder of the table ends (killed), and its table's objects with it.
  void endHolder(lktest::HelperProc& p) {
    p.Kill();
    p.Wait();
    ShmSemRemoveSystem(sysnr_);
  }
  // Lets a waiting "rep-hold" run its second operations (LK_REP_GO).
  static bool letGo(const std::string& go) {
    FILE* f = fopen(go.c_str(), "w");
    return f != nullptr && fclose(f) == 0;
  }
  // Ends one case of a row: the table's objects and the files its helpers
  // wrote, so that the next case starts from an empty folder.
  void endCase() {
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/ENQBCK.undo", "/replica", "/replica.trans", "/calls", "/err", "/trace"})
      unlink((dir_ + f).c_str());
  }
  // The failure command of the restore has run: the restore waits for it,
  // so its file is there when the helper answered.
  bool markerAppears() { return lttest::ReadFile(dir_ + "/marker") == "hi\n"; }
};

TEST_F(Replication, RestoreMatrix) {
  ASSERT_TRUE(repRolesRegistered);
  enum Lib { Absent, WrongVersion, MissingEntry, GoodOld, GoodNone };
  struct Case {
    const char* disable;  // "-": not set
    Lib lib;
    const char* result;   // what the restore found
    bool cmd;             // the failure command ran
    std::vector<std::string> trace;
    std::vector<std::string> noTrace;
  };
  const std::string fromReplica = "X 1 Y 1 entries 2 consistent 1", fromFile = "X 1 Y 0 entries 1 consistent 1";
  const std::string off = "Enqueue Info: replication disabled", on = "Enqueue Info: replication enabled",
                    noOld = "LstRestore: no old replication configured", load = "Load of <";
  const std::string wrong = "has wrong version 00030002 (required: 00030001)",
                    missing = "DynLoad of <EnqRepiGetOldRec> failed", remove = "Enqueue Info: remove replication";
  const Case cases[] = {
      {"-", Absent, "", true, {off}, {load, on}},
      {"-", WrongVersion, "", true, {off}, {wrong}},
      {"-", MissingEntry, "", true, {off}, {missing}},
      {"-", GoodOld, "", true, {off}, {"EnqRepRestore:"}},
      {"-", GoodNone, "", true, {off}, {noOld}},
      {"2", Absent, "", true, {off, "enque/disable_replication = 2"}, {load}},
      {"2", GoodOld, "", true, {off}, {remove, "EnqRepRestore:"}},
      {"1", Absent, "", true, {off, remove, load}, {noOld}},
      {"1", WrongVersion, "", true, {off, remove, wrong}, {}},
      {"1", MissingEntry, "", true, {off, remove, missing}, {}},
      {"1", GoodOld, "", true, {off, remove}, {"EnqRepRestore:", noOld}},
      {"1", GoodNone, "", true, {off, remove}, {}},
      {"0", Absent, "", true, {on, load, noOld, "spawning echo hi > "}, {}},
      {"0", WrongVersion, "", true, {on, wrong, noOld}, {}},
      {"0", MissingEntry, "", true, {on, missing, noOld}, {}},
      {"0", GoodOld, "active 1", false, {on, "EnqRepRestore: 2 lines inserted, 0 lines failed"},
       {noOld, "differences", "extra records", "spawning"}},
      {"0", GoodNone, "active 1", true, {on, noOld}, {"EnqRepRestore:"}},
      {"x", GoodOld, "active 1", false, {on, "enque/disable_replication = x"}, {noOld}},
      // Only the first character counts.
      {"12", Absent, "", true, {off, remove, load}, {noOld}},
      {"20", Absent, "", true, {off, "enque/disable_replication = 20"}, {load}},
  };
  for (const Case& c : cases) {
    std::string what = std::string("disable_replication ") + c.disable + " library " + std::to_string(c.lib);
    SCOPED_TRACE(what);
    seed();
    unlink((dir_ + "/marker").c_str());
    std::vector<std::string> more;
    std::string dll = LK_REPLICA_LIB;
    if (c.lib == Absent) dll = dir_ + "/no-such-library.so";
    if (c.lib == WrongVersion) more.push_back("LKREP_VERSION=30002");
    if (c.lib == MissingEntry) dll = LK_REPLICA_NOENTRY_LIB;
    if (c.lib == GoodNone) unlink((dir_ + "/replica").c_str());
    bool restoredFromReplica = c.lib == GoodOld && std::string(c.result).find("active 1") != std::string::npos;
    std::string line = run("rep-restore", env(dll, c.disable, more));
    EXPECT_EQ(line.substr(0, fromFile.size()), restoredFromReplica ? fromReplica : fromFile) << line;
    if (std::string(c.result).find("active 1") != std::string::npos) {
      EXPECT_NE(line.find("active 1"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("active 0"), std::string::npos) << line;
    }
    if (c.cmd) {
      EXPECT_TRUE(markerAppears());
    } else {
      EXPECT_FALSE(repFileExists(dir_ + "/marker"));
    }
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    for (auto& t : c.trace) EXPECT_NE(trace.find(t), std::string::npos) << t << "\n" << trace;
    for (auto& t : c.noTrace) EXPECT_EQ(trace.find(t), std::string::npos) << t << "\n" << trace;
    // Removing the old replica is what '1' does with a library that loads.
    if (std::string(c.disable) == "1" && c.lib == GoodOld) {
      EXPECT_FALSE(repFileExists(dir_ + "/replica"));
    }
    ShmSemRemoveSystem(sysnr_);
    unlink((dir_ + "/ENQBCK").c_str());
    unlink((dir_ + "/replica").c_str());
  }
}

// The calls that the library saw, from the first call after the new replica
// was activated.
std::vector<std::string> callsAfterActivation(const std::string& path) {
  std::vector<std::string> all = repLines(path), out;
  bool on = false;
  for (auto& l : all) {
    if (on) out.push_back(l);
    if (l == "ActivateNew") on = true;
  }
  return out;
}

TEST_F(Replication, EachOperationIsOneTransactionOfItsChangedLines) {
  ASSERT_TRUE(repRolesRegistered);
  ASSERT_EQ(run("rep-ops", env(LK_REPLICA_LIB, "0")), "ops 0 active 1");
  std::vector<std::string> calls = callsAfterActivation(dir_ + "/calls");
  // Three operations, each one line: A set, B set, A released.
  const std::vector<std::string> expected = {
      "StartTrans 2", "InsertLine 1 line", "EndTrans 2 -> 0", "StartTrans 3", "InsertLine 2 line", "EndTrans 3 -> 0",
      "StartTrans 4", "InsertLine 1 null", "EndTrans 4 -> 0",
  };
  // Installation of the table in this process runs frames of its own with no
  // change: they send nothing.
  EXPECT_EQ(calls, expected);
  // The creation sent the whole table once, in transaction 1.
  std::vector<std::string> all = repLines(dir_ + "/calls");
  int full = 0;
  for (auto& l : all) full += l.rfind("InsertLine", 0) == 0;
  EXPECT_GT(full, 100);
  EXPECT_NE(std::find(all.begin(), all.end(), "EndTrans 1 -> 0"), all.end());
  // The replica now holds B only: a new table restores it.
  ShmSemRemoveSystem(sysnr_);
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
  EXPECT_EQ(line.substr(0, 30), "X 0 Y 0 entries 1 consistent 1") << line;
}

TEST_F(Replication, RefusedCommitRepeatsTheWholeTransaction) {
  ASSERT_TRUE(repRolesRegistered);
  ASSERT_EQ(run("rep-ops", env(LK_REPLICA_LIB, "0", {"LK_REP_FAIL_LATER=EnqRepiEndTrans@2,EnqRepiEndTrans@3"})),
            "ops 0 active 1");
  std::vector<std::string> calls = callsAfterActivation(dir_ + "/calls");
  const std::vector<std::string> expected = {
      "StartTrans 2", "InsertLine 1 line", "EndTrans 2 -> 1", "StartTrans 2", "InsertLine 1 line", "EndTrans 2 -> 1",
      "StartTrans 2", "InsertLine 1 line", "EndTrans 2 -> 0", "StartTrans 3", "InsertLine 2 line", "EndTrans 3 -> 0",
      "StartTrans 4", "InsertLine 1 null", "EndTrans 4 -> 0",
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(Replication, FailedLineInvalidatesTheReplicaAndStopsTheSends) {
  ASSERT_TRUE(repRolesRegistered);
  ASSERT_EQ(run("rep-ops", env(LK_REPLICA_LIB, "0", {"LK_REP_FAIL_LATER=EnqRepiInsertLine"})), "ops 0 active 0");
  std::vector<std::string> calls = callsAfterActivation(dir_ + "/calls");
  const std::vector<std::string> expected = {"StartTrans 2", "InsertLine 1 line", "Invalidate 1"};
  EXPECT_EQ(calls, expected);
  std::string trace = lttest::ReadFile(dir_ + "/trace");
  EXPECT_NE(trace.find("Replication invalidated"), std::string::npos) << trace;
  // The invalidated replica is no restore source.
  ShmSemRemoveSystem(sysnr_);
  unlink((dir_ + "/marker").c_str());
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
  EXPECT_EQ(line.substr(0, 30), "X 0 Y 0 entries 0 consistent 1") << line;
  EXPECT_TRUE(markerAppears());
}

// A failure command that outlives the wait limit is ended with what it
// started, and the restore goes on: the table comes from the backup file and
// its semaphore is free for the other processes.
TEST_F(Replication, FailureCommandPastTheLimitIsEndedAndTheSemaphoreFreed) {
  ASSERT_TRUE(repRolesRegistered);
  seed();
  const std::string bg = dir_ + "/bg";
  std::string line = run("rep-bounded", env(LK_REPLICA_LIB, "0",
                                            {"LK_REP_CMD=sleep 60 & echo $! > " + bg + "; sleep 60",
                                             "LK_REP_CMD_LIMIT=300", "LKREP_FILE=" + dir_ + "/no-replica"}));
  EXPECT_EQ(line, "entries 1 semaphore 0");
  std::string trace = lttest::ReadFile(dir_ + "/trace");
  EXPECT_NE(trace.find("replication_failed_cmd: still runs after 300 ms: its process group is ended"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("system(replication_failed_cmd) returns 00000009 (9)"), std::string::npos) << trace;
  pid_t child = pid_t(atoi(lttest::ReadFile(bg).c_str()));
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; i++) {
    std::string st = lttest::ReadFile("/proc/" + std::to_string(child) + "/stat");
    gone = st.empty() || st.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the command's background sleep " << child << " still runs";
}

TEST_F(Replication, RestoreThatFailsPartWayIsUndoneBeforeTheBackupFile) {
  ASSERT_TRUE(repRolesRegistered);
  seed();
  // The third line read fails, after X and Y were set from the replica.
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LKREP_FAIL=EnqRepiGetOldRec@4"}));
  EXPECT_EQ(line.substr(0, 30), "X 1 Y 0 entries 1 consistent 1") << line;
  std::string trace = lttest::ReadFile(dir_ + "/trace");
  EXPECT_NE(trace.find("EnqRepiGetOldRec reports -1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("restored locks removed again"), std::string::npos) << trace;
  EXPECT_TRUE(markerAppears());
}

TEST_F(Replication, ReplicaOfAnOperationThatDiedKeepsItsLastCommittedTransaction) {
  ASSERT_TRUE(repRolesRegistered);
  // The release of A never commits (the process is killed at its EndTrans,
  // the creation's full send being the first): the replica stays as the
  // lock of B left it.
  lktest::HelperProc& c = StartWith("rep-ops", env(LK_REPLICA_LIB, "0", {"LKREP_KILL=EnqRepiEndTrans@4"}));
  EXPECT_EQ(c.Wait(), 128 + SIGKILL);
  ShmSemRemoveSystem(sysnr_);
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=A,B"}));
  EXPECT_EQ(line.substr(0, 30), "X 0 Y 0 entries 2 consistent 1") << line;
  EXPECT_NE(line.find("A- B-"), std::string::npos) << line;
  std::string trace = lttest::ReadFile(dir_ + "/trace");
  EXPECT_NE(trace.find("EnqRepRestore: 2 lines inserted, 0 lines failed"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("no old replication configured"), std::string::npos);
}

// A process is killed at each step of the replication of a permanent-lock
// operation (its backup records are written by then) and the table is
// created anew: the normal lock comes back every time, from the replica's
// last committed transaction, and each lock is permanent as the backup file
// says.
TEST_F(Replication, KilledOperationAlwaysRestoresTheReplicaWithTheFilesPermanence) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* last;   // LK_REP_LAST
    const char* kill;   // LK_REP_KILL
    const char* locks;  // the locks after the restart
    bool reconciled;    // the replica and the file disagreed on permanence
  } cases[] = {
      {"perm", "", "N- K1P K2P", false},
      {"perm", "EnqRepiStartTrans", "N- K1P K2P", true},
      {"perm", "EnqRepiInsertLine@2", "N- K1P K2P", true},
      {"perm", "EnqRepiEndTrans", "N- K1P K2P", true},
      // The file holds the release: K1 goes, not only its permanence.
      {"rel", "EnqRepiStartTrans", "N- K10 K2P", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.last) + " killed at " + k.kill);
    lktest::HelperProc& c = StartWith("rep-kill", env(LK_REPLICA_LIB, "0", {"LK_REP_LAST=" + std::string(k.last),
                                                                           "LK_REP_KILL=" + std::string(k.kill)}));
    EXPECT_EQ(c.Wait(), 128 + SIGKILL);
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=N,K1,K2"}));
    EXPECT_NE(line.find("consistent 1 active 1 " + std::string(k.locks)), std::string::npos) << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find("EnqRepRestore: 3 lines inserted, 0 lines failed"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("reconciled with the backup file") != std::string::npos, k.reconciled) << trace;
    // The restart wrote the file as the table stands.
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// Edits the old replica's line of key `key` (the library stand-in's file:
// a 512-byte header, then a present word and the line per slot). Whether a
// line was found.
bool editReplicaLine(const std::string& path, const std::string& key, const std::function<void(EnqRepLine&)>& edit) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  uint32_t lines = 0;
  bool found = false;
  if (fseek(f, 12, SEEK_SET) == 0 && fread(&lines, 4, 1, f) == 1) {
    for (uint32_t k = 0; k < lines && !found; k++) {
      const long at = 512 + long(k) * long(4 + ENQ_REP_LINE_SIZE);
      uint32_t present = 0;
      EnqRepLine line;
      if (fseek(f, at, SEEK_SET) != 0 || fread(&present, 4, 1, f) != 1 || fread(&line, sizeof line, 1, f) != 1) break;
      if (present == 0 || std::u16string(line.Arg, 150) != FieldText(key, 150)) continue;
      edit(line);
      found = fseek(f, at + 4, SEEK_SET) == 0 && fwrite(&line, sizeof line, 1, f) == 1;
    }
  }
  fclose(f);
  return found;
}

// The line of key `key` becomes a normal lock of the update owner `usvb` on
// the key `arg`.
bool rewriteReplicaLine(const std::string& path, const std::string& key, const std::string& arg,
                        const std::string& usvb) {
  return editReplicaLine(path, key, [&](EnqRepLine& line) {
    std::u16string a = FieldText(arg, 150), v = FieldText(usvb, 58);
    memcpy(line.Arg, a.data(), sizeof line.Arg);
    memcpy(line.UsVB.Key, v.data(), sizeof line.UsVB.Key);
    line.BackupType = 0;  // a normal lock of its new owner
  });
}

// Changes the 32-bit word at `offset` of a file: false when it cannot be read
// or written.
bool editWord(const std::string& path, long offset, const std::function<uint32_t(uint32_t)>& edit) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  uint32_t w = 0;
  bool ok = fseek(f, offset, SEEK_SET) == 0 && fread(&w, 4, 1, f) == 1;
  w = edit(w);
  ok = ok && fseek(f, offset, SEEK_SET) == 0 && fwrite(&w, 4, 1, f) == 1;
  fclose(f);
  return ok;
}

// The old replica gives the granule X to a second owner whose mode collides:
// the lock of the backup file stays where the replica disagrees with it (a
// change the replica missed), the first line's lock where two lines of the
// replica collide; the other is dropped with an error line naming both.
TEST_F(Replication, RestoreFromTheReplicaLeavesNoTwoOwnersOfAGranule) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    const char* key;    // the line rewritten
    const char* owner;  // its new update owner (its key becomes X)
    const char* result;
    const char* dropped;
  } cases[] = {
      {"two lines of the replica", "Y", "UPD-OWNY", "X 1 Y 0 entries 1 consistent 1 active 1 owners UPD-OWNX third 2",
       "EnqRepRestore: lock TABLE X E of UPD-OWNY dropped: it collides with lock TABLE X E of UPD-OWNX, which stays"},
      {"the replica and the backup file", "X", "UPD-OWNZ",
       "X 1 Y 1 entries 2 consistent 1 active 1 owners UPD-OWNX third 2",
       "EnqRepRestore: lock TABLE X E of UPD-OWNZ dropped: it collides with lock TABLE X E of UPD-OWNX, which stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    ASSERT_TRUE(rewriteReplicaLine(dir_ + "/replica", c.key, "X", c.owner));
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_OWNERS=X"}));
    EXPECT_EQ(line, c.result);
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find(c.dropped), std::string::npos) << trace;
    EXPECT_EQ(trace.find("restored locks removed again"), std::string::npos) << trace;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// A change that the replica misses while the table lives (a process that
// cannot replicate releases a lock another process granted) keeps the
// replica from the next start after every process ended: a release answered
// 0 does not come back. Where the replica cannot be marked stale (the
// process's writes fail), the release is taken back and answered 8, and the
// replica, which holds the lock, is restored.
TEST_F(Replication, ReleaseThatMissedTheReplicaDoesNotComeBack) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    bool libraryThere;                // the releasing process's library path exists
    std::vector<std::string> more;    // the releasing process's environment
    const char* ops = "ops 0";        // its answer
    const char* keys = "K10 K20";     // the locks after the restart
    bool marked = true;               // the restart found the replica marked stale
  } cases[] = {
      {"its library's version is refused", true, {"LKREP_VERSION=30002"}},
      {"its library is missing", false, {}},
      {"its send and the invalidation fail", true, {"LK_REP_FAIL_LATER=EnqRepiInsertLine,EnqRepiInvalidate"}},
      {"its library is refused and the mark cannot be written", true, {"LKREP_VERSION=30002", "LK_REP_FAULT=writes"},
       "ops 8", "K1- K2-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string go = dir_ + "/go";
    lktest::HelperProc& hold =
        StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNA:K2", "LK_REP_GO=" + go}));
    ASSERT_EQ(hold.ReadLine(), "held 0,0");
    std::vector<std::string> more = c.more;
    more.push_back("LK_REP_OPS=2:OWNA:K1");
    const std::string dll = c.libraryThere ? std::string(LK_REPLICA_LIB) : dir_ + "/no-such-library.so";
    EXPECT_EQ(run("rep-step", env(dll, "0", more)), c.ops);
    hold.Kill();
    hold.Wait();
    ShmSemRemoveSystem(sysnr_);
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=K1,K2"}));
    EXPECT_NE(line.find(c.keys), std::string::npos) << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_EQ(trace.find("old replica not restored: it missed changes (marked in the backup file)") != std::string::npos,
              c.marked)
        << trace;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls", "/go"}) unlink((dir_ + f).c_str());
  }
}

// A start without the replication it is configured for leaves the old
// replica behind; a later start with the library does not restore it (Y,
// a normal lock of the replica, was gone from the table between the two).
TEST_F(Replication, ReplicaLeftBehindByAStartWithoutReplicationIsNotRestored) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* disable;
    bool libraryThere;
    std::vector<std::string> more;
  } cases[] = {
      {"2", true, {}},
      {"0", false, {}},
      {"0", true, {"LKREP_VERSION=30002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("disable_replication ") + c.disable + (c.libraryThere ? " library" : " no library"));
    seed();
    const std::string dll = c.libraryThere ? std::string(LK_REPLICA_LIB) : dir_ + "/no-such-library.so";
    std::string line = run("rep-restore", env(dll, c.disable, c.more));
    ASSERT_EQ(line.substr(0, 30), "X 1 Y 0 entries 1 consistent 1") << line;
    unlink((dir_ + "/trace").c_str());
    line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
    EXPECT_EQ(line.substr(0, 39), "X 1 Y 0 entries 1 consistent 1 active 1") << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find("old replica not restored: it missed changes"), std::string::npos) << trace;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// A process dies after its operation ended in the table and before its
// replica transaction began, while another process keeps the table: the next
// send carries the whole table, so the replica has the change. That send is
// the next operation of a process attached before the death, or the set-up
// of one that attaches after it (as a work process restarted after a kill).
TEST_F(Replication, DeathBetweenTheTableAndTheReplicaMakesTheNextSendWhole) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    bool lateAttacher;  // B is locked by a process that attaches after the death
  } cases[] = {
      {"the process attached before sends next", false},
      {"a process attaches after the death", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string go = dir_ + "/go";
    lktest::HelperProc& hold = StartWith(
        "rep-hold", env(LK_REPLICA_LIB, "0", {c.lateAttacher ? "LK_REP_OPS2=" : "LK_REP_OPS2=1:OWNB:B", "LK_REP_GO=" + go}));
    ASSERT_EQ(hold.ReadLine(), "held -");
    lktest::HelperProc& victim = StartWith("rep-die-after-table", env(LK_REPLICA_LIB, "0"));
    ASSERT_EQ(victim.Wait(), 128 + SIGKILL);
    if (c.lateAttacher) {
      EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNB:B"})), "ops 0");
    } else {
      FILE* f = fopen(go.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      EXPECT_EQ(hold.ReadLine(), "went 0");
    }
    hold.Kill();
    hold.Wait();
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find("Recover of aborted transaction required"), std::string::npos) << trace;
    ShmSemRemoveSystem(sysnr_);
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=A,B"}));
    EXPECT_NE(line.find("consistent 1 active 1 A- B-"), std::string::npos) << line;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls", "/go", "/trace"}) unlink((dir_ + f).c_str());
  }
}

// The old replica names the system and host whose table it copies: one of
// another, one that names none, or one whose mark in the backup file cannot
// be read, is not restored.
TEST_F(Replication, ReplicaOfAnotherSystemOrHostIsNotRestored) {
  ASSERT_TRUE(repRolesRegistered);
  const long identity = 28 + 16;  // the stand-in's header: the replica id at 28, the identity behind the table id
  struct Case {
    const char* what;
    long offset;  // the word changed, -1 for none
    uint32_t (*edit)(uint32_t);
    const char* why;  // "" where the replica is restored
    const char* fault = "";  // LK_REP_FAULT of the restoring process
  } cases[] = {
      {"this system's", -1, nullptr, ""},
      {"another system number's", identity + 8, [](uint32_t w) { return w + 1; },
       "it copies the table of another system number"},
      {"another host's", identity + 12, [](uint32_t w) { return w ^ 1u; }, "it copies the table of another host"},
      {"one that names no system", identity, [](uint32_t) { return 0u; }, "it names no system"},
      // Whether it missed changes cannot be known: it is not believed.
      {"one whose mark in the backup file cannot be read", -1, nullptr,
       "it missed changes (marked in the backup file)", "mark-read"},
  };
  const std::string fromReplica = "X 1 Y 1 entries 2 consistent 1", fromFile = "X 1 Y 0 entries 1 consistent 1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    if (c.offset >= 0) {
      ASSERT_TRUE(editWord(dir_ + "/replica", c.offset, c.edit));
    }
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {std::string("LK_REP_FAULT=") + c.fault}));
    EXPECT_EQ(line.substr(0, fromFile.size()), *c.why != 0 ? fromFile : fromReplica) << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    if (*c.why != 0) {
      EXPECT_NE(trace.find(std::string("old replica not restored: ") + c.why), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace.find("old replica not restored"), std::string::npos) << trace;
    }
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// A damaged line of the old replica (Y's: a lock of an update owner alone)
// that no release could remove, or that has no owner, is dropped with a line
// naming the damage; the rest of the replica is restored.
TEST_F(Replication, DamagedReplicaLineIsDropped) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    void (*edit)(EnqRepLine&);
    const char* why;
  } cases[] = {
      {"both use counts 0", [](EnqRepLine& l) { l.Use = l.UseVB = 0; }, "both use counts are 0"},
      {"a use count of 2^32 - 1", [](EnqRepLine& l) { l.UseVB = 0xFFFFFFFFu; }, "a use count is out of range"},
      {"a count without its key", [](EnqRepLine& l) { memset(l.UsVB.Key, 0, sizeof l.UsVB.Key); },
       "the update owner's key and use count disagree"},
      {"a key without its count", [](EnqRepLine& l) { l.Use = 1; }, "the owner's key and use count disagree"},
      {"a blank granule name",
       [](EnqRepLine& l) {
         for (ORV_UTF16& u : l.Name) u = u' ';
       },
       "the granule name is blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    ASSERT_TRUE(editReplicaLine(dir_ + "/replica", "Y", c.edit));
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
    EXPECT_EQ(line.substr(0, 39), "X 1 Y 0 entries 1 consistent 1 active 1") << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find(std::string("dropped: ") + c.why), std::string::npos) << trace;
    EXPECT_EQ(trace.find("restored locks removed again"), std::string::npos) << trace;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// A library whose commit keeps asking for the transaction again gets it a
// bounded number of times; then the replica is invalidated as after a
// failed line, and the table goes on.
TEST_F(Replication, CommitRefusedForEverInvalidatesTheReplica) {
  ASSERT_TRUE(repRolesRegistered);
  ASSERT_EQ(run("rep-ops", env(LK_REPLICA_LIB, "0", {"LK_REP_FAIL_LATER=EnqRepiEndTrans@2+"})), "ops 0 active 0");
  std::vector<std::string> calls = callsAfterActivation(dir_ + "/calls"), expected;
  for (int i = 0; i < 8; i++)
    for (const char* l : {"StartTrans 2", "InsertLine 1 line", "EndTrans 2 -> 1"}) expected.push_back(l);
  expected.push_back("Invalidate 1");
  EXPECT_EQ(calls, expected);
  std::string trace = lttest::ReadFile(dir_ + "/trace");
  EXPECT_NE(trace.find("transaction 2 not committed after 8 tries"), std::string::npos) << trace;
}

// The failure command runs once the start released the table semaphore, with
// /dev/null as its input: a command that uses the table gets it.
TEST_F(Replication, FailureCommandMayUseTheTable) {
  ASSERT_TRUE(repRolesRegistered);
  char exe[1024] = "";
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  lktest::HelperProc& c = StartWith(
      "rep-bounded", env(LK_REPLICA_LIB, "0", {std::string("LK_REP_CMD=") + exe + " --helper=rep-probe",
                                               "LK_REP_CMD_LIMIT=120000", "LKREP_FILE=" + dir_ + "/no-replica",
                                               "LK_REP_STDIN_PIPE=1"}));
  EXPECT_EQ(c.ReadLine(), "probe 0 input /dev/null");
  EXPECT_EQ(c.ReadLine(), "entries 1 semaphore 0");
  EXPECT_EQ(c.Wait(), 0);
}

// A backup file belongs to one table, by system number: one whose owner
// words name another system number is neither restored nor written; one
// written on another host (a renamed host, a container started under another
// name) is the table's and keeps its locks; one written before the words were
// kept is taken, its copies counted stale.
TEST_F(Replication, BackupFileOfAnotherTableIsNeitherRestoredNorWritten) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    long offset;
    uint32_t (*edit)(uint32_t);
    bool replica;  // the old replica stays beside the file
    bool refused;  // the file is left as it was
    const char* result;
    const char* trace;
  } cases[] = {
      {"another system number's", 16, [](uint32_t w) { return w + 1; }, false, true, "X 0 Y 0 entries 0 consistent 1",
       "belongs to the table of system"},
      {"another host's", 20, [](uint32_t w) { return w ^ 1u; }, false, false, "X 1 Y 0 entries 1 consistent 1",
       "was written on host"},
      {"one without owner words", 12, [](uint32_t) { return 0u; }, true, false, "X 1 Y 0 entries 1 consistent 1",
       "had no owner: taken by system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    if (!c.replica) unlink((dir_ + "/replica").c_str());
    const std::string file = dir_ + "/ENQBCK";
    ASSERT_TRUE(editWord(file, c.offset, c.edit));
    const std::string before = lttest::ReadFile(file);
    unlink((dir_ + "/trace").c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
    EXPECT_EQ(line.substr(0, 30), c.result) << line;
    std::string trace = lttest::ReadFile(dir_ + "/trace");
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    if (c.refused) {
      EXPECT_EQ(lttest::ReadFile(file), before) << "the file was written";
    }
    // A file taken is the table's: a new permanent lock is written into it;
    // a refused one is not written, and 'P' answers so.
    EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNQ:Q,P:OWNQ"})),
              c.refused ? "ops 0,8" : "ops 0,0");
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// An owner's 'P' whose records cannot be written answers 8, and so does its
// retry while they still cannot be written (the owner is permanent in the
// table since the first): with the file of another table (its words put back
// before the restart), and with an undo that cannot be opened (a folder at
// its name). After the restart with a good file a lock answered 8 is gone
// where the process was killed (as a helper ends), and its owner's, never
// another's, where the process's exit wrote its records without undo.
TEST_F(Replication, RetriedPermanentLockOperationAnswers8UntilItsRecordsAreWritten) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    bool otherTable;     // else the undo's folder
    bool exits;          // the process ends by exit()
    const char* owners;  // Q's after the restart, and another owner's lock of it
  } cases[] = {
      {"the file of another table", true, true, "owners - third 0"},
      {"an undo that cannot be opened, killed", false, false, "owners - third 0"},
      {"an undo that cannot be opened, exit", false, true, "owners UPD-OWNQ third 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    const std::string file = dir_ + "/ENQBCK", undo = file + ".undo";
    if (c.otherTable) {
      ASSERT_TRUE(editWord(file, 16, [](uint32_t w) { return w + 1; }));
    } else {
      unlink(undo.c_str());
      ASSERT_EQ(mkdir(undo.c_str(), 0700), 0);
    }
    EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0",
                                  {"LK_REP_OPS=1:OWNQ:Q,P:OWNQ,P:OWNQ", c.exits ? "LK_REP_EXIT=1" : "LK_REP_EXIT="})),
              "ops 0,8,8");
    if (c.otherTable) {
      ASSERT_TRUE(editWord(file, 16, [](uint32_t w) { return w - 1; }));
    } else {
      ASSERT_EQ(rmdir(undo.c_str()), 0);
    }
    // The restart takes what the file holds (no replica).
    for (const char* f : {"/replica", "/replica.trans"}) unlink((dir_ + f).c_str());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_OWNERS=Q"}));
    EXPECT_NE(line.find(c.owners), std::string::npos) << line;
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/ENQBCK.undo", "/replica", "/replica.trans", "/calls"}) unlink((dir_ + f).c_str());
  }
}

// Replication with no backup file that opens. Where no file can stand at the
// name (its folder is missing, the built-in default's as on a host without
// that folder, or a configured one's) and none could where the replica was
// kept, no file holds a mark: the replica is restored with its own permanence, and
// the rewrite of the file that is not there is an error line only where the
// file was asked for. Where something else stands there (a folder), its mark
// cannot be read: the replica is not restored, and standard error says so.
TEST_F(Replication, ReplicaIsRestoredWhereNoBackupFileCanStand) {
  ASSERT_TRUE(repRolesRegistered);
  struct Case {
    const char* what;
    const char* name;  // the backup file in the test's folder; without '/' the built-in name in a folder gone
    bool folder;       // a folder stands at the name
    const char* result;
    const char* said;  // on standard error, "" for nothing
    bool cleared;      // the trace has the rewrite's error line
  } cases[] = {
      {"the built-in default's folder is missing", "no-folder", false, "X 1 Y 1 entries 2 consistent 1 active 1", "",
       false},
      {"its folder is missing", "/no-folder/ENQBCK", false, "X 1 Y 1 entries 2 consistent 1 active 1", "", true},
      {"a folder stands at its name", "/a-folder", true, "X 0 Y 0 entries 0 consistent 1 active 1",
       "cannot be read: the replica is not restored (it may miss changes), its normal locks are lost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = *c.name == '/' ? dir_ + c.name : c.name, err = dir_ + "/err";
    // The replica was kept where the start found the same: no file, or (the
    // folder made later) the test folder's file.
    if (c.folder) seed();
    else seed({"LK_REP_BACKUP=" + name});
    if (c.folder) {
      ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    }
    unlink((dir_ + "/trace").c_str());
    std::string line =
        run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_BACKUP=" + name, "LK_REP_ERR=" + err}));
    EXPECT_EQ(line.substr(0, strlen(c.result)), c.result) << line;
    const std::string said = lttest::ReadFile(err), trace = lttest::ReadFile(dir_ + "/trace");
    if (*c.said != 0) {
      EXPECT_NE(said.find(name + " " + c.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("replica"), std::string::npos) << said;
    }
    EXPECT_EQ(trace.find("Clear BackupFile Error") != std::string::npos, c.cleared) << trace;
    ShmSemRemoveSystem(sysnr_);
    if (c.folder) rmdir(name.c_str());
    for (const char* f : {"/ENQBCK", "/replica", "/replica.trans", "/calls", "/err"}) unlink((dir_ + f).c_str());
  }
}

// A process whose library is refused releases K1 and the permanent P1 of
// the replica (both answer 0: the replica's mark is written into the backup
// file); then, before the next start, the file goes with its mark: its
// folder removed, renamed, or emptied (as a file system unmounted from
// under it), or the file alone deleted. The replica was kept beside that
// file: a start that finds it gone, or another file in its place, counts
// the mark as set and says so, and the released locks stay free.
TEST_F(Replication, ReplicaIsNotRestoredOnceTheFileOfItsMarkWent) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string folder = dir_ + "/f", backup = folder + "/ENQBCK", err = dir_ + "/err";
  struct Case {
    const char* what;
    std::function<bool()> lose;  // takes the file away
    const char* said;
  } cases[] = {
      {"its folder removed", [&] {
         lktest::RemoveTree(folder);
         return !repFileExists(folder);
       },
       "the backup file it was kept beside is gone"},
      {"its folder renamed", [&] { return rename(folder.c_str(), (dir_ + "/f-old").c_str()) == 0; },
       "the backup file it was kept beside is gone"},
      {"its folder emptied", [&] {
         unlink((backup + ".undo").c_str());
         return unlink(backup.c_str()) == 0;
       },
       "another backup file stands where it was kept beside one"},
      {"the file deleted", [&] { return unlink(backup.c_str()) == 0; },
       "another backup file stands where it was kept beside one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string go = dir_ + "/go";
    lktest::HelperProc& hold = StartWith(
        "rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_BACKUP=" + backup, "LK_REP_OPS=1:OWNA:K1,1:OWNP:P1,P:OWNP",
                                              "LK_REP_GO=" + go}));
    ASSERT_EQ(hold.ReadLine(), "held 0,0,0");
    EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", {"LKREP_VERSION=30002", "LK_REP_BACKUP=" + backup,
                                                        "LK_REP_OPS=2:OWNA:K1,2:OWNP:P1"})),
              "ops 0,0");
    hold.Kill();
    hold.Wait();
    ShmSemRemoveSystem(sysnr_);
    ASSERT_TRUE(c.lose());
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_BACKUP=" + backup, "LK_REP_KEYS=K1,P1",
                                                                    "LK_REP_ERR=" + err}));
    EXPECT_NE(line.find("K10 P10"), std::string::npos) << line;
    const std::string said = lttest::ReadFile(err);
    EXPECT_NE(said.find("Backup file " + backup + ": " + c.said), std::string::npos) << said;
    ShmSemRemoveSystem(sysnr_);
    lktest::RemoveTree(folder);
    lktest::RemoveTree(dir_ + "/f-old");
    for (const char* f : {"/replica", "/replica.trans", "/calls", "/go", "/err", "/trace"}) unlink((dir_ + f).c_str());
  }
}

// The replica is kept beside its backup file, wherever the file lies: put
// back from a copy (another inode and birth time), on a folder mounted
// again with another device number, with its birth time readable at one
// start and not at the other. K1 (normal, only in the replica) comes back
// beside P1 (permanent). A copy put back that holds the mark of releases the
// replica missed keeps it: both stay released.
TEST_F(Replication, ReplicaIsRestoredBesideItsFileWhereverItLies) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err";
  // Puts the file back from a copy of its content (as cp, or a tar extract).
  auto putBack = [&] {
    const std::string content = lttest::ReadFile(backup);
    if (content.empty() || unlink(backup.c_str()) != 0) return false;
    FILE* f = fopen(backup.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
  };
  struct Case {
    const char* what;
    bool marked;            // a process without the library released K1 and P1 before
    bool copied;            // the file put back from a copy
    const char* heldFault;  // LK_REP_FAULT of the first start
    const char* fault;      // of the restart
    const char* result;
  } cases[] = {
      {"put back from a copy", false, true, "", "", "K1- P1P"},
      {"mounted again with another device number", false, false, "", "dev", "K1- P1P"},
      {"its birth time unreadable at the restart", false, false, "", "no-birth", "K1- P1P"},
      {"its birth time unreadable at the first start", false, false, "no-birth", "", "K1- P1P"},
      {"put back from a copy that holds the mark", true, true, "", "", "K10 P10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lktest::HelperProc& hold = StartWith(
        "rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNP:P1,P:OWNP", "LK_REP_GO=" + dir_ + "/never",
                                              std::string("LK_REP_FAULT=") + c.heldFault}));
    ASSERT_EQ(hold.ReadLine(), "held 0,0,0");
    if (c.marked) {
      EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", {"LKREP_VERSION=30002", "LK_REP_OPS=2:OWNA:K1,2:OWNP:P1"})),
                "ops 0,0");
    }
    endHolder(hold);
    if (c.copied) {
      ASSERT_TRUE(putBack());
    }
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=K1,P1", "LK_REP_ERR=" + err,
                                                                    std::string("LK_REP_FAULT=") + c.fault}));
    EXPECT_NE(line.find(c.result), std::string::npos) << line;
    EXPECT_EQ(lttest::ReadFile(err).find("the replica is not restored"), std::string::npos) << lttest::ReadFile(err);
    endCase();
  }
}

// The first start after an upgrade finds a replica that names its backup
// file in an earlier form (not at all; or where the file lay) and a file
// without a word. Where the file was there before the start, its mark
// decides, once (the new replica names the file's word); where the start
// made the file, the replica is not restored, said on standard error.
TEST_F(Replication, FirstStartAfterAnUpgradeRestoresTheReplicaBesideTheFileItFinds) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err", replica = dir_ + "/replica";
  constexpr long fileAt = 28 + 32;  // the stand-in's header: the replica id at 28, the file it names at 32 of it
  struct Case {
    const char* what;
    const char* form;  // the replica's earlier form: "" names no file, else its magic
    bool deleted;      // the backup file deleted before the start
    bool marked;       // the backup file marks the replica stale
    const char* result;
  } cases[] = {
      {"a replica that names no file, beside its file", "", false, false, "K1- P1P"},
      {"a replica that names where its file lay", "ENQBCK01", false, false, "K1- P1P"},
      {"a replica that names no file, marked", "", false, true, "K10 P1P"},
      {"a replica that names no file, the file deleted", "", true, false, "K10 P10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lktest::HelperProc& hold = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNP:P1,P:OWNP",
                                                                               "LK_REP_GO=" + dir_ + "/never"}));
    ASSERT_EQ(hold.ReadLine(), "held 0,0,0");
    endHolder(hold);
    // The earlier version's replica and file: no word in either.
    FILE* f = fopen(replica.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    char form[40] = {};
    memcpy(form, c.form, strlen(c.form));
    if (*c.form != 0) form[8] = char(ENQ_BCK_AT_FILE);
    ASSERT_EQ(fseek(f, fileAt, SEEK_SET), 0);
    ASSERT_EQ(fwrite(form, 1, sizeof form, f), sizeof form);
    fclose(f);
    ASSERT_TRUE(editWord(backup, ENQ_BCK_OWNER_OFFSET, [&](uint32_t w) {
      w &= ~(uint32_t(ENQ_BCK_WORD_MASK) << 16);
      return c.marked ? w | (uint32_t(ENQ_BCK_REPLICA_STALE) << 16) : w;
    }));
    if (c.deleted) {
      ASSERT_EQ(unlink(backup.c_str()), 0);
    }
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=K1,P1", "LK_REP_ERR=" + err}));
    EXPECT_NE(line.find(c.result), std::string::npos) << line;
    const std::string said = lttest::ReadFile(err);
    if (c.deleted) {
      EXPECT_NE(said.find("Backup file " + backup + ": the replica was written by an earlier version, which named no "
                          "backup file by its word, and the file found was not there before this start"),
                std::string::npos)
          << said;
    } else if (!c.marked) {
      EXPECT_EQ(said.find("replica"), std::string::npos) << said;
      // The new replica names the file by its word.
      EXPECT_EQ(lttest::ReadFile(replica).substr(fileAt, 8), "ENQBCK02");
    }
    endCase();
  }
}

// Replication configured, no backup file can stand at the name (the
// built-in default's folder is missing) and the start's library does not
// load: the start owes the replica's mark and can never write it, so every
// lock and release answers 8 until the table ends. Standard error says so
// once, with the ways out.
TEST_F(Replication, OwedMarkThatCanNeverBeWrittenIsSaid) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string err = dir_ + "/err";
  EXPECT_EQ(run("rep-step", env(dir_ + "/no-such-library.so", "0",
                                {"LK_REP_BACKUP=no-folder", "LK_REP_ERR=" + err, "LK_REP_OPS=1:OWNA:A,2:OWNA:A,3:OWNB"})),
            "ops 8,8,8");
  const std::string said = lttest::ReadFile(err), line = "every operation that changes the table or releases locks answers 8";
  EXPECT_NE(said.find("Lock table of system " + std::to_string(sysnr_) + ": " + line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
  for (const char* way : {"no backup file can stand at the name (its folder is missing)",
                          "make the replication library load for every process of the system",
                          "give the table a backup file that opens (enque/backup_file)",
                          "switch replication off (enque/disable_replication = 2)"})
    EXPECT_NE(said.find(way), std::string::npos) << way << ": " << said;
}

// A start configured for replication whose library is refused takes only
// the backup file's locks (Y, a normal lock of the old replica, is not in its
// table). Where it cannot mark the replica stale (its writes fail), a release
// of Y changes nothing here, but the replica would bring Y back at the next
// start: the release answers 8 (a dequeue of all of Y's owner too), as every
// change does; the next start with the library restores the replica whole.
TEST_F(Replication, StartThatCannotMarkTheReplicaAnswersItsReleases8) {
  ASSERT_TRUE(repRolesRegistered);
  seed();
  EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0",
                                {"LKREP_VERSION=30002", "LK_REP_FAULT=writes", "LK_REP_OPS=2:OWNY:Y,3:OWNY,1:OWNZ:Z"})),
            "ops 8,8,8");
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0"));
  EXPECT_EQ(line.substr(0, 39), "X 1 Y 1 entries 2 consistent 1 active 1") << line;
}

// One system number on two hosts that share one backup file (one machine
// plays both: each process of host B runs in an IPC namespace of its own, a
// table of its own). While a process of A's table holds the file, B's table
// is refused it, said once on standard error naming both hosts: it takes
// none of A's permanent locks, writes nothing into the file, and every
// operation that takes a lock answers 8 (it would grant A's locks). Once A's
// processes are gone, B's running table takes the file over at its next
// lock, with A's permanent lock, and serves; a new start on A is refused in
// turn while B holds the file, and once B is gone too it takes the file over
// (as after a rename of the host) with every permanent lock.
TEST_F(Replication, TwoHostsNeverShareOneBackupFile) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string err = dir_ + "/err", errA = dir_ + "/errA", file = dir_ + "/ENQBCK";
  char hostA[16], hostB[16];
  snprintf(hostA, sizeof hostA, "%08x", EnqBackupHostHash("hosta"));
  snprintf(hostB, sizeof hostB, "%08x", EnqBackupHostHash("hostb"));
  lktest::HelperProc& a = holdPermanentA("hosta");
  const std::string before = lttest::ReadFile(file);
  const std::vector<std::string> onB = {"LK_REP_HOST=hostb", "LK_REP_ERR=" + err, "LK_REP_OWN_IPC=1"};
  auto withB = [&](std::vector<std::string> more) {
    more.insert(more.end(), onB.begin(), onB.end());
    return env(LK_REPLICA_LIB, "0", more);
  };
  std::string line = run("rep-restore", withB({"LK_REP_OWNERS=A"}));
  if (line == "no IPC namespace") {
    a.Kill();
    a.Wait();
    GTEST_SKIP() << "no IPC namespace can be made here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_NE(line.find("owners - third 8"), std::string::npos) << line;
  EXPECT_EQ(run("rep-step", withB({"LK_REP_OPS=1:OWNB:B,P:OWNB,2:OWNB:B"})), "ops 8,8,8");
  EXPECT_TRUE(lttest::ReadFile(file) == before) << "host B wrote into host A's file";
  std::string said = lttest::ReadFile(err);
  const std::string inUse = "is in use by the table of system " + std::to_string(sysnr_) + " on another host (host word ";
  EXPECT_NE(said.find(inUse + hostA + "; this host: hostb"), std::string::npos) << said;
  EXPECT_NE(said.find("every operation that takes or releases a lock answers 8"), std::string::npos) << said;
  // A running table of B serves as soon as A lets the file go.
  unlink(err.c_str());
  const std::string goB = dir_ + "/goB";
  lktest::HelperProc& b = StartWith(
      "rep-hold", withB({"LK_REP_OPS=1:OWNB:B,1:OWNB:B", "LK_REP_OPS2=1:OWNT:A,1:OWNB:B,P:OWNB", "LK_REP_GO=" + goB}));
  ASSERT_EQ(b.ReadLine(), "held 8,8");
  said = lttest::ReadFile(err);
  EXPECT_EQ(said.find(inUse), said.rfind(inUse)) << "said once: " << said;
  endHolder(a);
  ASSERT_TRUE(letGo(goB));
  EXPECT_EQ(b.ReadLine(), "went 2,0,0");
  said = lttest::ReadFile(err);
  EXPECT_NE(said.find(std::string("was written on another host (host word ") + hostA +
                      ") and no process holds it: taken over with its permanent locks by this host hostb"),
            std::string::npos)
      << said;
  // Now B holds it: a new start on A is refused the file and grants nothing.
  const std::vector<std::string> onA = {"LK_REP_HOST=hosta", "LK_REP_ERR=" + errA};
  std::vector<std::string> more = onA;
  more.push_back("LK_REP_OPS=1:OWNC:C,1:OWNT:B");
  EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", more)), "ops 8,8");
  EXPECT_NE(lttest::ReadFile(errA).find(inUse + hostB + "; this host: hosta"), std::string::npos)
      << lttest::ReadFile(errA);
  b.Kill();
  b.Wait();
  ShmSemRemoveSystem(sysnr_);
  unlink(errA.c_str());
  more = onA;
  more.push_back("LK_REP_OWNERS=A");
  more.push_back("LK_REP_KEYS=A,B");
  line = run("rep-restore", env(LK_REPLICA_LIB, "0", more));
  EXPECT_NE(line.find("AP BP owners UPD-OWNA third 2"), std::string::npos) << line;
  said = lttest::ReadFile(errA);
  EXPECT_NE(said.find(std::string("was written on another host (host word ") + hostB +
                      ") and no process holds it: taken over with its permanent locks by this host hosta"),
            std::string::npos)
      << said;
}

// While host A's table holds the backup file, host B's table holds none of
// its locks: a release there of A's permanent lock (or a dequeue of all of
// its owner's) would find nothing and answer 0, and the take-over would
// bring the lock back. Both answer 8 while A holds the file, said by the
// line of the hold; once A let the file go, the release takes the file over
// and releases the real lock, in the table and in the file.
TEST_F(Replication, ReleaseDuringAnotherHostsHoldIsAnswered8AndNeverComesBack) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string err = dir_ + "/err", goB = dir_ + "/goB";
  lktest::HelperProc& a = holdPermanentA("hosta");
  auto onB = [&](std::vector<std::string> more) {
    for (const char* x : {"LK_REP_HOST=hostb", "LK_REP_OWN_IPC=1"}) more.push_back(x);
    more.push_back("LK_REP_ERR=" + err);
    return env(LK_REPLICA_LIB, "0", more);
  };
  lktest::HelperProc& b = StartWith("rep-hold", onB({"LK_REP_OPS=2:OWNA:A,3:OWNA,1:OWNT:A",
                                                     "LK_REP_OPS2=2:OWNA:A,1:OWNT:A,P:OWNT", "LK_REP_GO=" + goB}));
  std::string line = b.ReadLine();
  if (line == "no IPC namespace") {
    a.Kill();
    a.Wait();
    b.Wait();
    GTEST_SKIP() << "no IPC namespace can be made here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(line, "held 8,8,8");
  const std::string said = lttest::ReadFile(err), held = "every operation that takes or releases a lock answers 8";
  EXPECT_NE(said.find(held), std::string::npos) << said;
  EXPECT_EQ(said.find(held), said.rfind(held)) << "said once: " << said;
  endHolder(a);
  ASSERT_TRUE(letGo(goB));
  // The release takes the file over and releases A's lock: T gets it.
  EXPECT_EQ(b.ReadLine(), "went 0,0,0");
  endHolder(b);
  line = run("rep-restore", onB({"LK_REP_KEYS=A", "LK_REP_OWNERS=A"}));
  EXPECT_NE(line.find("AP owners UPD-OWNT"), std::string::npos) << line;
}

// Two tables of one system under one host's name (two IPC namespaces, as
// containers that share the backup file's folder): a start runs only where
// no process of its table lives, so a process that holds the file belongs
// to another table. The second table is refused the file as another host's
// would be, said once on standard error: it grants none of the first
// table's locks and releases none, and takes the file over once the first
// table's processes let it go.
TEST_F(Replication, TwoTablesOfOneHostNameNeverShareOneBackupFile) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string err = dir_ + "/err", go = dir_ + "/go";
  lktest::HelperProc& a = holdPermanentA("one");
  lktest::HelperProc& b = StartWith(
      "rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_HOST=one", "LK_REP_OWN_IPC=1", "LK_REP_ERR=" + err,
                                            "LK_REP_OPS=1:OWNT:A,2:OWNA:A", "LK_REP_OPS2=1:OWNT:A,2:OWNA:A,1:OWNT:A",
                                            "LK_REP_GO=" + go}));
  const std::string line = b.ReadLine();
  if (line == "no IPC namespace") {
    endHolder(a);
    b.Wait();
    GTEST_SKIP() << "no IPC namespace can be made here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(line, "held 8,8");
  std::string said = lttest::ReadFile(err);
  const std::string inUse = "or another table of system " + std::to_string(sysnr_) + " uses it under this host's name";
  EXPECT_NE(said.find(inUse), std::string::npos) << said;
  EXPECT_EQ(said.find(inUse), said.rfind(inUse)) << "said once: " << said;
  endHolder(a);
  ASSERT_TRUE(letGo(go));
  // A's permanent lock came with the file: T collides until A's release.
  EXPECT_EQ(b.ReadLine(), "went 2,0,0");
  said = lttest::ReadFile(err);
  EXPECT_NE(said.find("is no longer held by another table: taken over with its permanent locks"), std::string::npos)
      << said;
  endHolder(b);
}

// Holds the file as a backup script's `flock -s` or `flock -x` does: the
// descriptor (closed on exec: no helper inherits the lock), -1 on failure.
int flockFile(const std::string& path, int how) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, how | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The usual script form: `exec 8<FILE; flock -s 8`, then the shell waits
// for its input to end (the lock is the shell's through the descriptor;
// flock(1), which took it, has ended). The shell's pid and its input's
// write end; pid -1 where it did not say it holds the lock.
struct ScriptHold {
  pid_t pid = -1;
  int in = -1;
};
ScriptHold scriptFlock(const std::string& path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
    execl("/bin/sh", "sh", "-c", "exec 8<\"$1\" && flock -s 8 && echo locked && read x", "sh", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char said[8] = {};
  const bool locked = pid > 0 && read(out[0], said, 7) == 7 && memcmp(said, "locked\n", 7) == 0;
  close(out[0]);
  if (!locked) {
    close(in[1]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return {};
  }
  return {pid, in[1]};
}

// A backup script holds the file (`flock -s`, `flock -x`, and a script's
// `exec 8<FILE; flock -s 8`) while the table starts: the start is refused
// the file (its lock answers 8, said naming the process that holds it as
// what it is, another program first, and no line asks to mend the file),
// and it leaves the old replica as it found it. Once the script lets go,
// the take-over restores the replica beside the file: K1 (normal, answered
// 0 before everyone left) is back beside the permanent P1, and the normal
// lock N2 taken after the take-over survives the next restart.
TEST_F(Replication, StartDuringAFlockHolderKeepsTheReplicaForTheTakeOver) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err", go = dir_ + "/go", replica = dir_ + "/replica";
  for (const int how : {LOCK_SH, LOCK_EX, 0}) {
    SCOPED_TRACE(how == LOCK_SH ? "flock -s" : how == LOCK_EX ? "flock -x" : "exec 8<FILE; flock -s 8");
    lktest::HelperProc& a = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNP:P1,P:OWNP",
                                                                            "LK_REP_GO=" + dir_ + "/never"}));
    ASSERT_EQ(a.ReadLine(), "held 0,0,0");
    endHolder(a);
    const std::string replicaBefore = lttest::ReadFile(replica);
    const int script = how != 0 ? flockFile(backup, how) : -1;
    const ScriptHold shell = how == 0 ? scriptFlock(backup) : ScriptHold{};
    ASSERT_TRUE(script >= 0 || shell.pid > 0);
    lktest::HelperProc& b = StartWith(
        "rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_ERR=" + err, "LK_REP_OPS=1:OWNC:C", "LK_REP_GO=" + go,
                                              "LK_REP_OPS2=1:OWNT:K1,1:OWNT:P1,1:OWNN:N2"}));
    EXPECT_EQ(b.ReadLine(), "held 8");
    EXPECT_TRUE(lttest::ReadFile(replica) == replicaBefore) << "the refused start changed the old replica";
    const std::string said = lttest::ReadFile(err);
    if (how != 0) {
      EXPECT_NE(said.find("Backup file " + backup + " is held by process " + std::to_string(getpid()) + " ("),
                std::string::npos)
          << said;
    } else {
      // flock(1) took the lock and ended; the shell holds it by the descriptor.
      EXPECT_NE(said.find(" (the process that took the lock has ended; a process that has its descriptor holds "
                          "it): another program locks it"),
                std::string::npos)
          << said;
    }
    EXPECT_NE(said.find("a backup tool's lock"), std::string::npos) << said;
    EXPECT_LT(said.find("another program locks it"), said.find("another table of system")) << said;
    for (const char* never : {"Mend", "cannot be read", "not in use", "the replica is not restored", "forked holds"})
      EXPECT_EQ(said.find(never), std::string::npos) << never << ": " << said;
    if (script >= 0) close(script);
    if (shell.pid > 0) {
      close(shell.in);
      waitpid(shell.pid, nullptr, 0);
    }
    ASSERT_TRUE(letGo(go));
    // K1 and P1 came back with the take-over: T collides with both.
    EXPECT_EQ(b.ReadLine(), "went 2,2,0");
    endHolder(b);
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=K1,P1,N2", "LK_REP_ERR=" + err}));
    EXPECT_NE(line.find("K1- P1P N2-"), std::string::npos) << line;
    EXPECT_EQ(lttest::ReadFile(err).find("the replica is not restored"), std::string::npos) << lttest::ReadFile(err);
    ShmSemRemoveSystem(sysnr_);
    for (const char* f : {"/ENQBCK", "/ENQBCK.undo", "/replica", "/replica.trans", "/calls", "/err", "/go", "/trace"})
      unlink((dir_ + f).c_str());
  }
}

// Six processes of a table whose start was refused its file keep locking
// while the holder lets go: exactly one of them takes the file over, and
// none is refused after its first lock (a process that waited for the
// semaphore during the take-over must not claim the file again against
// the taker's own hold). Five rounds.
TEST_F(Replication, OneTakeOverWhileOtherProcessesOfTheTableWait) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err";
  lktest::HelperProc& a = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNP:P1,P:OWNP",
                                                                          "LK_REP_GO=" + dir_ + "/never"}));
  ASSERT_EQ(a.ReadLine(), "held 0,0");
  endHolder(a);
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int script = flockFile(backup, LOCK_SH);
    ASSERT_GE(script, 0);
    std::vector<lktest::HelperProc*> workers;
    for (int w = 0; w < 6; w++) {
      workers.push_back(&StartWith("rep-churn", env(LK_REPLICA_LIB, "0", {"LK_REP_ERR=" + err,
                                                                          "LK_REP_WORKER=" + std::to_string(w)})));
      ASSERT_EQ(workers.back()->ReadLine(), "waiting");
    }
    close(script);
    for (lktest::HelperProc* w : workers) {
      EXPECT_EQ(w->ReadLine(), "after 0");
      EXPECT_EQ(w->Wait(), 0);
    }
    const std::string said = lttest::ReadFile(err), taken = "taken over with its permanent locks";
    EXPECT_NE(said.find(taken), std::string::npos) << said;
    EXPECT_EQ(said.find(taken), said.rfind(taken)) << "more than one take-over: " << said;
    ShmSemRemoveSystem(sysnr_);
    unlink(err.c_str());
  }
}

// A rollback to the previous release (whose replica names its backup file
// by where it lies, "ENQBCK01", and which keeps the file's word) and the
// upgrade again: the older replica beside the same file (same device and
// inode, the word kept, the mark clear) is restored, K1 with it. One that
// names another file (another inode), or that names no file at all while
// the file carries a word, is refused with that reason on standard error.
TEST_F(Replication, OlderReplicaBesideAFileThatAlreadyHasAWordIsRestoredWhereItNamesIt) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err", replica = dir_ + "/replica";
  constexpr long fileAt = 28 + 32;  // the stand-in's header: the replica id at 28, the file it names at 32 of it
  struct Case {
    const char* what;
    const char* form;  // the older form's magic, "" for none
    uint64_t inoDelta;
    const char* result;
    const char* said;  // on standard error, "" for nothing
  } cases[] = {
      {"the same file", "ENQBCK01", 0, "K1- P1P", ""},
      {"another inode", "ENQBCK01", 1, "K10 P1P",
       "which named its backup file by where it lay, and the file found, used by this version since (it carries a "
       "word), is not the one it names"},
      {"no file named", "", 0, "K10 P1P",
       "which named no backup file, and the file found was used by this version since (it carries a word)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lktest::HelperProc& hold = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNP:P1,P:OWNP",
                                                                               "LK_REP_GO=" + dir_ + "/never"}));
    ASSERT_EQ(hold.ReadLine(), "held 0,0,0");
    endHolder(hold);
    // As the previous release writes it: the kind, the birth time, the device and inode.
    struct statx sx{};
    ASSERT_EQ(statx(AT_FDCWD, backup.c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
    struct {
      uint32_t Kind, BirthNsec;
      int64_t BirthSec;
      uint64_t Dev, Ino;
    } at{ENQ_BCK_AT_FILE, 0, 0, makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino + c.inoDelta};
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      at.BirthSec = sx.stx_btime.tv_sec;
      at.BirthNsec = sx.stx_btime.tv_nsec;
    }
    char form[40] = {};
    memcpy(form, c.form, strlen(c.form));
    if (*c.form != 0) memcpy(form + 8, &at, sizeof at);
    FILE* f = fopen(replica.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, fileAt, SEEK_SET), 0);
    ASSERT_EQ(fwrite(form, 1, sizeof form, f), sizeof form);
    fclose(f);
    std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=K1,P1", "LK_REP_ERR=" + err}));
    EXPECT_NE(line.find(c.result), std::string::npos) << line;
    const std::string said = lttest::ReadFile(err);
    if (*c.said != 0) {
      EXPECT_NE(said.find("Backup file " + backup + ": the replica was written by an earlier version, " + c.said),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(said.find("replica"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("was not there before this start"), std::string::npos) << said;
    endCase();
  }
}

// A copy of the backup file is taken, then P2 is made permanent (answered
// 0), then the copy is put back while the table is stopped: the start takes
// P2 as released (the file is written before the replica), and says so on
// standard error with the count of the locks it dropped.
TEST_F(Replication, OlderCopyPutBackSaysThePermanentLocksItDrops) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err", go = dir_ + "/go";
  lktest::HelperProc& hold = StartWith(
      "rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNP:P1,P:OWNP", "LK_REP_GO=" + go,
                                            "LK_REP_OPS2=1:OWNQ:P2,P:OWNQ"}));
  ASSERT_EQ(hold.ReadLine(), "held 0,0");
  const std::string copy = lttest::ReadFile(backup);
  ASSERT_FALSE(copy.empty());
  ASSERT_TRUE(letGo(go));
  ASSERT_EQ(hold.ReadLine(), "went 0,0");
  endHolder(hold);
  FILE* f = fopen(backup.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(copy.data(), 1, copy.size(), f), copy.size());
  ASSERT_EQ(fclose(f), 0);
  std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=P1,P2", "LK_REP_ERR=" + err}));
  EXPECT_NE(line.find("P1P P20"), std::string::npos) << line;
  const std::string said = lttest::ReadFile(err);
  EXPECT_NE(said.find("Backup file " + backup + " lacks 1 permanent lock that the replica holds as written: taken "
                      "as released and removed"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("locks made permanent after the copy was taken"), std::string::npos) << said;
}

// The file a backup script held while W started the table, and the
// processes of that table: W (the starter, refused the file: its lock
// answers 8) and N1 (attached during the hold, also answered 8), both kept
// alive for the rest of the row; K1 (normal) and P1 (permanent, of OWNQ)
// were answered 0 before everyone left. The script lets go once both are
// there. W runs `wOps` and N1 `nOps` at the file "go".
struct HeldStart {
  lktest::HelperProc* w;
  lktest::HelperProc* n1;
};

class ReplicationTakeOver : public Replication {
 protected:
  HeldStart startHeld(const std::string& wOps, const std::string& nOps) {
    lktest::HelperProc& a = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNQ:P1,P:OWNQ",
                                                                            "LK_REP_GO=" + dir_ + "/never"}));
    EXPECT_EQ(a.ReadLine(), "held 0,0,0");
    endHolder(a);
    const int script = flockFile(dir_ + "/ENQBCK", LOCK_SH);
    EXPECT_GE(script, 0);
    HeldStart h;
    h.w = &StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_ERR=" + dir_ + "/err", "LK_REP_OPS=1:OWNC:C",
                                                           "LK_REP_GO=" + dir_ + "/go", "LK_REP_OPS2=" + wOps}));
    EXPECT_EQ(h.w->ReadLine(), "held 8");
    h.n1 = &StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_ERR=" + dir_ + "/err", "LK_REP_OPS=1:OWNC:C",
                                                            "LK_REP_GO=" + dir_ + "/go", "LK_REP_OPS2=" + nOps}));
    EXPECT_EQ(h.n1->ReadLine(), "held 8");
    close(script);
    return h;
  }
  // Every process of the table ended: what a restart finds on `keys`.
  std::string restart(HeldStart& h, const std::string& keys) {
    h.w->Kill();
    h.w->Wait();
    endHolder(*h.n1);
    return run("rep-restore", env(LK_REPLICA_LIB, "0", {"LK_REP_KEYS=" + keys, "LK_REP_ERR=" + dir_ + "/err"}));
  }
  void endRow() {
    endCase();
    for (const char* f : {"/go", "/pause", "/replica.new"}) unlink((dir_ + f).c_str());
  }
};

// Another process than the starter takes the file over (N2, a new process):
// the starter W and N1, which attached during the hold, join the replica
// N2's take-over started, so their locks Z1, Z4 and M1 (normal, answered 0)
// and K1 and P1 survive the next restart, and nothing says the replica
// was lost.
TEST_F(ReplicationTakeOver, TakeOverByAnotherProcessThanTheStarterKeepsEveryLock) {
  ASSERT_TRUE(repRolesRegistered);
  HeldStart h = startHeld("1:OWNW:Z1,1:OWNW:Z4", "1:OWNM:M1");
  // N2's take-over: K1 and P1 are back (T collides with both).
  EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNT:K1,1:OWNT:P1,1:OWNN:N2"})), "ops 2,2,0");
  ASSERT_TRUE(letGo(dir_ + "/go"));
  EXPECT_EQ(h.w->ReadLine(), "went 0,0");
  EXPECT_EQ(h.n1->ReadLine(), "went 0");
  std::string line = restart(h, "K1,P1,Z1,Z4,M1,N2");
  EXPECT_NE(line.find("K1- P1P Z1- Z4- M1- N2-"), std::string::npos) << line;
  const std::string said = lttest::ReadFile(dir_ + "/err");
  EXPECT_EQ(said.find("not restored"), std::string::npos) << said;
  EXPECT_EQ(lttest::ReadFile(dir_ + "/trace").find("missed changes (marked in the backup file)"), std::string::npos);
  endRow();
}

// The first taker T is killed (-9) inside its take-over: at each entry of the
// replication library the take-over calls, and right after the rewrite's
// first record reached the file (the new replica already activated). The
// journal puts the table and the hold back; the next take-over (N1's) decides
// the replica again as a start would: K1 (normal, answered 0) stays OWNA's
// (T collides with it), and it and P1 survive the next restart.
TEST_F(ReplicationTakeOver, TakeOverKilledInsideItsFrameLeavesTheReplicaToTheNext) {
  ASSERT_TRUE(repRolesRegistered);
  const char* kills[] = {"LKREP_KILL=EnqRepApiInit",      "LKREP_KILL=EnqRepiAttachForInit",
                         "LKREP_KILL=EnqRepiCheckOld",     "LKREP_KILL=EnqRepiGetOldRec@2",
                         "LKREP_KILL=EnqRepiInitNew",      "LKREP_KILL=EnqRepiInsertLine@3",
                         "LKREP_KILL=EnqRepiActivateNew",  "LK_REP_FAULT=kill-rewrite"};
  for (const char* kill : kills) {
    SCOPED_TRACE(kill);
    HeldStart h = startHeld("-", "1:OWNT:K1,1:OWNT:P1,1:OWNN:N2");
    lktest::HelperProc& t = StartWith("rep-step", env(LK_REPLICA_LIB, "0", {kill, "LK_REP_OPS=1:OWNX:X1"}));
    EXPECT_EQ(t.ReadLine(), "");
    EXPECT_EQ(t.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(letGo(dir_ + "/go"));
    EXPECT_EQ(h.n1->ReadLine(), "went 2,2,0");
    EXPECT_EQ(h.w->ReadLine(), "went -");
    std::string line = restart(h, "K1,P1,N2,X1");
    EXPECT_NE(line.find("K1- P1P N2- X10"), std::string::npos) << line;
    endRow();
  }
}

// Processes that waited while another took the file over run their frames
// between the taker's frame end and the hold's end (the taker stops there,
// its mark of the hold still set): they look at the hold again inside their
// frames (the take-over's and the claim's of the file they open again) and
// find it ended by the journaled word. W releases OWNQ's permanent P1 and
// OWNR takes it, N1 locks M1 and collides with K1: all answered as after the
// hold, and the restart holds P1 as OWNR's normal lock. Taken as still in
// force, they would claim the file against the taker's hold: 8, or a
// release that never reaches the file (P1 back as permanent). Exactly one
// take-over: meanwhile the file's last record holds S1 of OWNQ, a lock the
// table does not hold, so only a restore from the file sets it; N1's lock of
// S1 answers 0. A waiting process that took the file over again (its frame
// not looking at the hold) would restore the file a second time: S1 set, 2.
TEST_F(ReplicationTakeOver, FrameBetweenTheTakersFrameEndAndTheHoldsEndIsNotRefused) {
  ASSERT_TRUE(repRolesRegistered);
  HeldStart h = startHeld("2:OWNQ:P1,1:OWNR:P1", "1:OWNM:M1,1:OWNT:K1,1:OWNT:S1");
  const std::string pause = dir_ + "/pause", backup = dir_ + "/ENQBCK";
  lktest::HelperProc& t = StartWith("rep-step", env(LK_REPLICA_LIB, "0", {"LK_REP_PAUSE=" + pause,
                                                                          "LK_REP_OPS=1:OWNX:X1"}));
  ASSERT_EQ(t.ReadLine(), "paused");
  // S1's record: P1's with another argument, in the last record (blank).
  const std::string image = lttest::ReadFile(backup);
  const std::u16string p1 = FieldText("P1", ENQ_ARG_LN), s1 = FieldText("S1", ENQ_ARG_LN);
  const size_t records = (image.size() - ENQ_BCK_HEADER_SIZE) / ENQ_BCK_RECORD_SIZE;
  ASSERT_GE(image.size(), size_t(ENQ_BCK_HEADER_SIZE) + 2 * ENQ_BCK_RECORD_SIZE);
  EnqBackupRecord rec{}, last{};
  bool found = false;
  for (size_t n = 0; n < records && !found; n++) {
    memcpy(&rec, image.data() + ENQ_BCK_HEADER_SIZE + n * ENQ_BCK_RECORD_SIZE, sizeof rec);
    found = rec.Kind == u'B' && memcmp(rec.Arg, p1.data(), sizeof rec.Arg) == 0;
  }
  ASSERT_TRUE(found);
  const off_t lastAt = off_t(ENQ_BCK_HEADER_SIZE + (records - 1) * ENQ_BCK_RECORD_SIZE);
  memcpy(&last, image.data() + lastAt, sizeof last);
  ASSERT_EQ(last.Kind, 0);
  memcpy(rec.Arg, s1.data(), sizeof rec.Arg);
  // The record goes in as a tool that puts the file's modification time
  // back would write it: the table, which reads what its own last write
  // left, does not see it (another writer's work it would answer with 8).
  const int fd = open(backup.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  EXPECT_EQ(pwrite(fd, &rec, sizeof rec, lastAt), ssize_t(sizeof rec));
  EXPECT_EQ(futimens(fd, times), 0);
  ASSERT_TRUE(letGo(dir_ + "/go"));
  EXPECT_EQ(h.n1->ReadLine(), "went 0,2,0") << "a second take-over restored the file again";
  EXPECT_EQ(h.w->ReadLine(), "went 0,0");
  // Taken out again: the restart finds the file as the table wrote it.
  ASSERT_EQ(fstat(fd, &st), 0);
  const struct timespec now[2] = {{0, UTIME_OMIT}, st.st_mtim};
  EXPECT_EQ(pwrite(fd, &last, sizeof last, lastAt), ssize_t(sizeof last));
  EXPECT_EQ(futimens(fd, now), 0);
  close(fd);
  ASSERT_TRUE(letGo(pause));
  EXPECT_EQ(t.ReadLine(), "ops 0");
  EXPECT_EQ(t.Wait(), 0);
  const std::string said = lttest::ReadFile(dir_ + "/err"), taken = "taken over with its permanent locks";
  EXPECT_EQ(said.find(taken), said.rfind(taken)) << "more than one take-over: " << said;
  std::string line = restart(h, "K1,P1,M1,X1");
  EXPECT_NE(line.find("K1- P1- M1- X1-"), std::string::npos) << line;
  endRow();
}

// A replica the backup file counts as whole (the file was there, not
// marked stale) that the library cannot deliver, at a start and at a
// take-over after a held start: missing, its head damaged, its lines
// failing part-way. The normal lock K1 is lost and standard error says so
// once; P1 comes from the backup file. A replica the file marks stale (left
// by a start without replication) is not counted as whole: nothing said.
TEST_F(ReplicationTakeOver, ReplicaMissingOrDamagedAtAStartIsSaidOnce) {
  ASSERT_TRUE(repRolesRegistered);
  const std::string backup = dir_ + "/ENQBCK", err = dir_ + "/err", replica = dir_ + "/replica";
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* fail;  // the library's failure switch of the restoring process, "" none
    const char* said;  // "" for nothing
  } cases[] = {
      {"missing", [&] { unlink(replica.c_str()); }, "",
       "the replication library finds none (it is missing, or cannot be read)"},
      {"its head damaged",
       [&] {
         FILE* f = fopen(replica.c_str(), "r+b");
         if (f != nullptr) fputs("DAMAGED!", f), fclose(f);
       },
       "", "the replication library finds none (it is missing, or cannot be read)"},
      {"its lines failing", [] {}, "LKREP_FAIL=EnqRepiGetOldRec@1",
       "the replication library could not deliver it whole (the trace says why)"},
      {"left stale by a start without replication",
       [&] { run("rep-restore", env(LK_REPLICA_LIB, "2")), ShmSemRemoveSystem(sysnr_); }, "", ""},
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", at a take-over" : ", at a start"));
      lktest::HelperProc& a = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNA:K1,1:OWNQ:P1,P:OWNQ",
                                                                              "LK_REP_GO=" + dir_ + "/never"}));
      ASSERT_EQ(a.ReadLine(), "held 0,0,0");
      endHolder(a);
      c.damage();
      std::vector<std::string> more = {"LK_REP_ERR=" + err, "LK_REP_KEYS=K1,P1", "LK_REP_OPS=1:OWNT:K1,1:OWNT:P1"};
      if (*c.fail != 0) more.push_back(c.fail);
      if (!held) {
        const std::string line = run("rep-restore", env(LK_REPLICA_LIB, "0", more));
        EXPECT_NE(line.find("K10 P1P"), std::string::npos) << line;
      } else {
        const int script = flockFile(backup, LOCK_SH);
        ASSERT_GE(script, 0);
        lktest::HelperProc& w = StartWith("rep-hold", env(LK_REPLICA_LIB, "0", {"LK_REP_OPS=1:OWNC:C",
                                                                                "LK_REP_GO=" + dir_ + "/never"}));
        EXPECT_EQ(w.ReadLine(), "held 8");
        close(script);
        // The take-over: K1 is free, P1 OWNQ's.
        EXPECT_EQ(run("rep-step", env(LK_REPLICA_LIB, "0", more)), "ops 0,2");
        endHolder(w);
      }
      const std::string said = lttest::ReadFile(err), lost = "Backup file " + backup + " counts the replica as whole, but ";
      if (*c.said != 0) {
        EXPECT_NE(said.find(lost + c.said + ": the replica is not restored, its normal locks are lost"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find(lost), said.rfind(lost)) << "said more than once: " << said;
      } else {
        EXPECT_EQ(said.find(lost), std::string::npos) << said;
      }
      endRow();
    }
  }
}

// ---- in this process ----------------------------------------------------------------------

TEST(ReplicationLinks, BackLinksAndDefaultCallback) {
  EXPECT_EQ(SetEnqRepBackLinks(), 0);
  void* const* l = EnqRepBackLinks();
  EXPECT_EQ(l[0], reinterpret_cast<void*>(&orvparam_value));
  EXPECT_EQ(l[3], reinterpret_cast<void*>(&DpTrc));
  EXPECT_EQ(l[9], static_cast<void*>(&TrcLevel));
  EXPECT_EQ(l[12], static_cast<void*>(&TrcFileDefault));
  EXPECT_EQ(l[13], reinterpret_cast<void*>(&EnqRepIsActive));
  EXPECT_EQ(l[14], reinterpret_cast<void*>(&EnqRepDefaultCallback));
  EXPECT_EQ(l[15], nullptr);
  int32_t status[5] = {7, 7, 7, 7, 7};
  void* data = &status;
  EXPECT_EQ(EnqRepDefaultCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &data, status),
            0);
  EXPECT_EQ(data, nullptr);
  const int32_t answer[5] = {0x0BFF0000, 0, -1, -1, 0};
  EXPECT_EQ(memcmp(status, answer, sizeof answer), 0);
}

TEST(ReplicationLinks, LineOfAnEntryAndOfAFreeSlot) {
  lktest::HeapTable t(600 * 1024);
  ASSERT_TRUE(t.ok());
  std::u16string key = FieldText("TAB", 30) + FieldText("ARG", 150);
  uint32_t e = lttest::SetLock(key, u"", FieldText("UPDATER", 58), u'X');
  ASSERT_NE(e, 0u);
  EnqEntryAt(e)->BackupType = u'B';
  EnqRepLine line;
  memset(&line, 0x5A, sizeof line);
  ASSERT_TRUE(EnqRepMakeLine(e, &line));
  EXPECT_EQ(std::u16string(line.Name, 30), FieldText("TAB", 30));
  EXPECT_EQ(std::u16string(line.Arg, 150), FieldText("ARG", 150));
  EXPECT_EQ(line.Mode, u'X');
  EXPECT_EQ(line.BackupType, u'B');
  EXPECT_EQ(line.UseVB, 1u);
  EXPECT_EQ(std::u16string(line.UsVB.Key, 58), FieldText("UPDATER", 58));
  // An owner part of an entry without that owner is zero.
  const uint8_t* owner = reinterpret_cast<const uint8_t*>(&line.Owner);
  for (size_t i = 0; i < sizeof line.Owner; i++) ASSERT_EQ(owner[i], 0) << i;
  EXPECT_FALSE(EnqRepMakeLine(e + 1, &line));
}

}  // namespace
