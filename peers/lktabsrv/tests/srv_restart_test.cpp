// Restarts and the stop: permanent locks across kills and stops with the
// replication library, a stop that leaves the objects of a number that had
// some before the server came (and says how to remove them), and the trace
// across a failed start and a restart.
#include "srv_fixture.h"

namespace srvtest {
namespace {


// The lines of a file (none when it is missing).
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two clients set permanent locks and release some of them; the server is
// killed (SIGKILL) or stopped (SIGTERM) after every round and started again,
// ten times each (three under the sanitizers), with the replication library of the tests configured and
// the profile naming no backup file (the server's own default). Every lock
// granted permanently is back after each restart, none released comes back,
// and the library received every operation as one transaction.
TEST_F(LkTabSrv, PermanentLocksSurviveKillsAndStopsWithReplication) {
  const std::string profile = "enque/encni/port = 0\nenque/table_size = 8192\nenque/replication_dll = " +
                              std::string(LK_REPLICA_LIB) + "\nenque/disable_replication = 0\n";
  const std::vector<std::string> env = {"LKREP_FILE=" + dir_ + "/replica", "LKREP_LOG=" + dir_ + "/calls"};
  auto key = [](const std::string& k) { return std::vector<Gra>{{u'E', u"PERMTAB", U16(k)}}; };
  std::vector<std::string> held, released;
  const int rounds = lktest::kSanitized ? 6 : 20;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    server_ = std::make_unique<ServerProc>();
    ASSERT_TRUE(server_->Start(dir_, sysnr_, profile, env)) << ServerTrace();
    EnsaConn a(server_->Service()), b(server_->Service());
    // What the restart brought back: a probe collides with every held lock
    // and takes every released one.
    for (const std::string& k : held) EXPECT_EQ(Lock(a, u'1', u"PROBE", key(k)).rc, ENQ_FAIL) << k << " lost";
    for (const std::string& k : released) {
      EXPECT_EQ(Lock(b, u'1', u"PROBE", key(k)).rc, 0) << k << " came back";
      EXPECT_EQ(Lock(b, u'2', u"PROBE", key(k)).rc, 0);
    }
    size_t before = FileLines(dir_ + "/calls").size();
    int ops = 0;
    for (auto [c, who] : {std::pair<EnsaConn*, std::string>{&a, "A"}, {&b, "B"}}) {
      const std::string k = who + std::to_string(round);
      const std::u16string owner = U16("O" + k);
      ASSERT_EQ(Lock(*c, u'1', owner, key(k)).rc, 0) << ServerTrace();
      ASSERT_EQ(Lock(*c, u'P', owner, {}).rc, 0) << ServerTrace();
      held.push_back(k);
      ops += 2;
      if (round >= 2 && round % 2 == (who == "A" ? 0 : 1)) {
        const std::string old = who + std::to_string(round - 2);
        ASSERT_EQ(Lock(*c, u'2', U16("O" + old), key(old)).rc, 0);
        held.erase(std::find(held.begin(), held.end(), old));
        released.push_back(old);
        ops++;
      }
    }
    // Each operation went to the library as one committed transaction.
    std::vector<std::string> calls = FileLines(dir_ + "/calls");
    int committed = 0;
    for (size_t i = before; i < calls.size(); i++)
      committed += calls[i].rfind("EndTrans", 0) == 0 && calls[i].find("-> 0") != std::string::npos;
    EXPECT_EQ(committed, ops);
    if (round % 2 == 0) {
      EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
    } else {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ServerTrace();
    }
    EnsaCliReset();
    EncCliReset();
  }
  // The server kept its permanent locks in "ENQBCK" of its working folder.
  EXPECT_EQ(access((dir_ + "/ENQBCK").c_str(), R_OK), 0);
  const std::string trace = ServerTrace();
  EXPECT_NE(trace.find("permanent locks kept in the backup file ENQBCK"), std::string::npos) << trace;
  // The last starts restored from the replica, which agreed with the file.
  EXPECT_NE(trace.find("EnqRepRestore:"), std::string::npos);
  EXPECT_EQ(trace.find("reconciled with the backup file"), std::string::npos) << trace;
}

// A number that had objects before the server started is not the server's
// alone: the stop leaves every object of it.
TEST_F(LkTabSrv, StopLeavesTheObjectsOfANumberThatHadSome) {
  lktest::IpcSystem sys;
  ASSERT_EQ(sys.nr(), sysnr_);
  constexpr int kTestKey = 77;
  void* addr = nullptr;
  ASSERT_EQ(ShmCreateOut(kTestKey, 4096, 1, &addr), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  ASSERT_EQ(Lock(c, u'1', u"OWNER-A", {{u'E', u"KEEPTAB", u"K"}}).rc, 0);
  // Whose the objects are the server cannot tell: even with the test's own
  // segment gone before the stop, the stop removes nothing.
  EXPECT_EQ(ShmDelete(kTestKey), 0);
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_LEFT) << ServerTrace();
  // It says so, and the command it gives removes every one of them.
  std::ifstream in(dir_ + "/srv.err");
  const std::string err(std::istreambuf_iterator<char>(in), {});
  const std::string nr = std::to_string(sysnr_);
  EXPECT_NE(err.find("lktabsrv: the objects of system " + nr + " are left (they were there when this server started): "
                     "segment 0x"),
            std::string::npos)
      << err;
  const std::string said = "lktabsrv: once no program of system " + nr + " runs, remove them with: ";
  const size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string command = err.substr(at + said.size(), err.find('\n', at) - at - said.size());
  EXPECT_EQ(command.rfind("ipcrm -M 0x", 0), 0u) << command;
  EXPECT_EQ(system((command + " 2>&1").c_str()), 0) << command;
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << command;
}

// A system number of the test's own besides the fixture's, reserved as the
// fixture's is (the lock on its file in the temporary folder) while it lives.
class SecondNumber {
 public:
  SecondNumber() {
    nr_ = lktest::PickSystemNumber(int(getpid() % lktest::kTestSystemCount) + 1, ShmSemSystemState, [this](int n) {
      fd_ = lktest::ReserveSystemNumberFile(n);
      return fd_ >= 0;
    });
  }
  ~SecondNumber() {
    if (nr_ >= 0) {
      lktest::RemoveOwnSystem(nr_);
      RemoveStaleLockFiles(nr_);
    }
    if (fd_ >= 0) close(fd_);
  }
  int nr() const { return nr_; }

 private:
  int nr_ = -1, fd_ = -1;
};

// The trace is the running server's own: a start of another number in the
// same folder that fails on the port in use leaves it as it was (it once
// truncated it, and NUL bytes stood where the failed start's lines had
// been); a new start keeps the previous file as dev_lktabsrv.old, also after
// the server was killed.
TEST_F(LkTabSrv, AFailedStartLeavesTheTraceAloneAndARestartKeepsTheLastOne) {
  SecondNumber second;
  ASSERT_GE(second.nr(), 0);
  ASSERT_NE(second.nr(), sysnr_);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Probe("TRCTAB"), "");
  const std::string first = ServerTrace(), port = std::to_string(server_->port());
  // Created 0660 less the umask, as the other named files: no other local
  // user reads what the server traces.
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/dev_lktabsrv").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);

  ServerProc failed;
  EXPECT_FALSE(failed.Start(dir_, second.nr(), kProfile, {}, {"enque/encni/port=" + port}));
  const std::string failedPid = ", pid " + std::to_string(failed.pid()) + "\n";
  EXPECT_EQ(failed.Stop(), 1);
  std::ifstream in(dir_ + "/srv.err");
  const std::string err(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(err.find("start failed: port " + port + " of 127.0.0.1 is in use"), std::string::npos) << err;
  EXPECT_EQ(Probe("TRCTAB"), "");
  const std::string after = ServerTrace();
  EXPECT_EQ(after.compare(0, first.size(), first), 0) << after.substr(0, 2000);
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.find(failedPid), std::string::npos);
  EXPECT_FALSE(std::ifstream(dir_ + "/dev_lktabsrv.old").good());

  // Killed, then started again: the killed one's file is kept whole.
  const std::string killedPid = ", pid " + std::to_string(server_->pid()) + "\n";
  ASSERT_NE(first.find(killedPid), std::string::npos) << first;
  EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  const std::string killed = ServerTrace();
  ASSERT_NO_FATAL_FAILURE(Start());
  std::ifstream old(dir_ + "/dev_lktabsrv.old");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), killed);
  EXPECT_EQ(ServerTrace().find(killedPid), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// The trace put aside at a start is only one the trace itself would take: a
// file of a user outside the server's group at "dev_lktabsrv" is neither
// renamed over the kept "dev_lktabsrv.old" nor written (the trace goes to
// standard error, which says so); one of another user of the group is the
// server's and kept as the others are.
TEST_F(LkTabSrv, TheKeptTraceIsNeverAFileOfAUserOutsideTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "hands the trace to other users: runs as root";
  const std::string trace = dir_ + "/dev_lktabsrv", kept = dir_ + "/dev_lktabsrv.old";
  const gid_t outside = getegid() != 65534 ? 65534 : 65533;
  struct Row {
    const char* what;
    gid_t gid;
    bool putAside;
  } rows[] = {{"a user outside the group", outside, false}, {"another user of the group, 0660", getegid(), true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    { std::ofstream(kept) << "the last server's trace\n"; }
    { std::ofstream(trace) << "placed\n"; }
    ASSERT_EQ(chown(trace.c_str(), 65534, r.gid), 0);
    ASSERT_EQ(chmod(trace.c_str(), 0660), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Probe("TRCTAB"), "");
    EXPECT_EQ(server_->Stop(), 0);
    std::ifstream old(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}),
              r.putAside ? "placed\n" : "the last server's trace\n");
    std::ifstream in(dir_ + "/srv.err");
    const std::string err(std::istreambuf_iterator<char>(in), {});
    const std::string refused =
        "the trace dev_lktabsrv cannot be opened (a file of a user outside the process's group)";
    EXPECT_EQ(err.find(refused) != std::string::npos, !r.putAside) << err;
    if (!r.putAside) {
      EXPECT_EQ(ServerTrace(), "placed\n");
    }
    std::remove(trace.c_str());
    std::remove((dir_ + "/srv.err").c_str());
  }
}

// A program that puts a saved copy of the backup file over it every 50 ms
// until `end`: the name changes whatever the disk's pace, as two copies
// written before it starts trade places (RENAME_EXCHANGE, no data written);
// where the file system cannot exchange, a copy is written anew to another
// name and renamed over the file. Each change is timed by the clock read
// before it and after it, so what the host took from the copier is known.
class BackupCopier {
 public:
  using Clock = PaceClock;
  BackupCopier(const std::string& file, const std::string& saved, Clock::time_point end) : end_(end) {
    const std::string fresh = file + ".new";
    std::ofstream(fresh, std::ios::binary) << saved;
    ok_ = rename(fresh.c_str(), file.c_str()) == 0;
    std::ofstream(fresh, std::ios::binary) << saved;
    const bool exchange = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0;
    thread_ = std::thread([this, file, fresh, saved, end, exchange] {
      while (Clock::now() < end) {
        const Clock::time_point before = Clock::now();
        if (!exchange || renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) {
          std::ofstream(fresh, std::ios::binary) << saved;
          rename(fresh.c_str(), file.c_str());
        }
        changes_.push_back({before, Clock::now()});
        usleep(50000);
      }
      copying_ = false;
    });
  }
  ~BackupCopier() { Join(); }
  bool ok() const { return ok_; }
  bool copying() const { return copying_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: the longest time up to `until` in which the file at the
  // name may have stood still while the copies went on.
  std::chrono::milliseconds LongestStill(Clock::time_point until) const {
    return LongestWithoutAStep(changes_, end_, until);
  }

 private:
  bool ok_ = false;
  std::atomic<bool> copying_{true};
  PacedSteps changes_;
  Clock::time_point end_;  // when the copies are meant to end
  std::thread thread_;
};

// The server stopped (SIGTERM) while another program puts a saved copy of
// its backup file over it every 50 ms (the copy holds locks released since
// and none of the later ones) until a second after the signal: the stop
// waits for the file to stand still and writes the table's permanent locks
// into it before it removes its objects. After the restart every lock
// whose 'P' answered 0 is held and none released with 0 comes back. Copies
// going on past the stop's wait: the stop ends all the same (three seconds
// of wait) and says that the file is not the table's. A copy written anew
// can take more than a second where another program fills the disk's
// queue, and a copier the host keeps from a processor changes nothing
// meanwhile: the file then stands still for the stop, whose rewrite a late
// copy replaces once the server has ended, as a copy put back with the
// table ended is meant to. The stop takes the file for still once two of
// its looks a second apart found it the same, and its clock is read after
// its look, so a copier that left the file as it was for half that second
// (its pace is 50 ms) took the case's premise away: the case runs again,
// three tries at most, and is skipped, saying why, where none kept it.
TEST_F(LkTabSrv, AStopWhileTheBackupFileIsCopiedOverLosesNothing) {
  auto key = [](const std::string& k) { return std::vector<Gra>{{u'E', u"PERMTAB", U16(k)}}; };
  const std::string file = dir_ + "/ENQBCK";
  const std::string said = "still changed or could not be written at the stop";
  constexpr std::chrono::milliseconds kStillAtMost{500};
  constexpr int kTries = 3;
  struct Row {
    const char* what;
    int copyMs;       // how long the copies go on after the signal
    bool stillMoves;  // the copies outlast the stop's wait
  } rows[] = {{"the copies end a second after the signal", 1000, false},
              {"the copies go on past the stop's wait", 8000, true}};
  std::string skipped;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int attempt = 1;; ++attempt) {
      unlink(file.c_str());
      unlink((file + ".new").c_str());
      ASSERT_NO_FATAL_FAILURE(Start());
      std::string saved;
      {
        EnsaConn c(server_->Service());
        for (int i = 0; i < 5; i++) {
          const std::u16string owner = U16("OR" + std::to_string(i));
          ASSERT_EQ(Lock(c, u'1', owner, key("R" + std::to_string(i))).rc, 0);
          ASSERT_EQ(Lock(c, u'P', owner, {}).rc, 0);
        }
        std::ifstream in(file, std::ios::binary);
        saved.assign(std::istreambuf_iterator<char>(in), {});
        for (int i = 0; i < 5; i++) {
          ASSERT_EQ(Lock(c, u'2', U16("OR" + std::to_string(i)), key("R" + std::to_string(i))).rc, 0);
          const std::u16string owner = U16("OH" + std::to_string(i));
          ASSERT_EQ(Lock(c, u'1', owner, key("H" + std::to_string(i))).rc, 0);
          ASSERT_EQ(Lock(c, u'P', owner, {}).rc, 0);
        }
      }
      EnsaCliReset();
      EncCliReset();
      BackupCopier copier(file, saved, std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + r.copyMs));
      ASSERT_TRUE(copier.ok());
      usleep(200000);
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ServerTrace();
      const auto stopped = std::chrono::steady_clock::now();
      const bool copyingAtTheEnd = copier.copying();
      copier.Join();
      std::ifstream in(dir_ + "/srv.err");
      const std::string err(std::istreambuf_iterator<char>(in), {});
      std::remove((dir_ + "/srv.err").c_str());
      const std::chrono::milliseconds still = copier.LongestStill(stopped);
      if (still >= kStillAtMost) {
        const std::string why = std::string(r.what) + ": the host kept the copier from a processor, the file stood still " +
                                std::to_string(still.count()) + " ms in try " + std::to_string(attempt) + " of " +
                                std::to_string(kTries);
        std::cout << why << (attempt < kTries ? ": runs again\n" : "\n");
        if (attempt < kTries) continue;
        skipped += (skipped.empty() ? "" : "; ") + why;
        break;
      }
      // A stop that waited inside each rewrite's frame, or without bound,
      // would end after the copies.
      EXPECT_EQ(copyingAtTheEnd, r.stillMoves);
      EXPECT_EQ(err.find(said) != std::string::npos, r.stillMoves) << err;
      if (r.stillMoves) break;

      ASSERT_NO_FATAL_FAILURE(Start());
      {
        EnsaConn c(server_->Service());
        for (int i = 0; i < 5; i++) {
          EXPECT_EQ(Lock(c, u'1', u"PROBE", key("H" + std::to_string(i))).rc, ENQ_FAIL) << "H" << i << " lost";
          EXPECT_EQ(Lock(c, u'1', u"PROBE", key("R" + std::to_string(i))).rc, 0) << "R" << i << " came back";
        }
        EXPECT_EQ(Lock(c, u'3', u"PROBE", {}).rc, 0);
      }
      EnsaCliReset();
      EncCliReset();
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ServerTrace();
      break;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace srvtest
