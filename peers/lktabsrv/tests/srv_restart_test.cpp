// Restarts and the stop: permanent locks across kills and stops with the
// replication library, and a stop that leaves the objects of a number that
// had some before the server came.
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
}

}  // namespace
}  // namespace srvtest
