// Through the client head on REMOTESA: the process of the test is a client
// of the server (the client calls, the query client, the retries while the
// server is overloaded, a backup file that cannot be opened).
#include "srv_fixture.h"

namespace srvtest {
namespace {

using lktest::FieldText;

// The lines a listing hands to the line callback: "name|arg|owner".
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
int CollectLine(const ORV_UTF16* name, const ORV_UTF16*, const ORV_UTF16* arg, const ORV_UTF16* user,
                const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t,
                int32_t, ORV_UTF16) {
  Lines().push_back(U8(Cut(name, ENQ_NAME_LN)) + "|" + U8(Cut(arg, ENQ_ARG_LN)) + "|" + U8(Cut(user, ENQ_KEY_LN)));
  return 0;
}

// The process of the test is a REMOTESA client of the server: its profile
// names the location, the host and the port.
class LkTabSrvRoad : public LkTabSrv {
 public:
  void SetUp() override {
    LkTabSrv::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
    orvparam_quiet();
    (void)orvparam_value(u"rdisp/TRACE");  // the table is complete before the seam goes in
    enqtest::Profile() = {{u"enque/process_location", u"REMOTESA"},
                          {u"enque/encni/hostname", u"127.0.0.1"},
                          {u"enque/encni/port", server_->Service()},
                          {u"ORVSYSTEMNAME", u"SRV"},
                          {u"ORVSYSTEM", U16(std::to_string(sysnr_))}};
    lktest::TestProfile::Use();
    savedLocation_ = ProcessLocation;
    EnqParamsForget();
    EnqSetFpToStoreInfo(CollectLine);
    Lines().clear();
  }
  void TearDown() override {
    EnsaResetForTest();
    EnqSetFpToStoreInfo(nullptr);
    lktest::TestProfile::Clear();
    enqtest::Profile().clear();
    EnqParamsForget();
    ProcessLocation = savedLocation_;
    LkTabSrv::TearDown();
  }
  // A server of other switches in place of the first one.
  void Restart(const std::vector<std::string>& env) {
    EnsaResetForTest();
    EXPECT_EQ(server_->Stop(), 0);
    lktest::RemoveOwnSystem(sysnr_);
    ASSERT_NO_FATAL_FAILURE(Start("", env));
    enqtest::Profile()[u"enque/encni/port"] = server_->Service();
  }
  // One client call of owner `who` (OWNER-<who>, whose update owner UPD-<who>
  // holds the locks): its code and the colliding owner.
  LockResult Call(ORV_UTF16 op, int who, const std::vector<Gra>& gras) {
    EnqCollisionInfo coll{};
    int rc = enctest::LockAsGranules(op, who, gras, &coll);
    return {rc, Cut(coll.CollUser, ENQ_KEY_LN)};
  }
  // A listing of the table name through the query client.
  int List(const std::u16string& name) {
    Lines().clear();
    std::u16string n = FieldText(name, ENQ_NAME_LN), a = FieldText(u"*", ENQ_ARG_LN), c = FieldText(u"*", ENQ_CLIENT_LN),
                   u = FieldText(u"*", ENQ_UNAME_LN);
    return EnqueQueryRemote(n.c_str(), a.c_str(), c.c_str(), u.c_str());
  }

 private:
  int32_t savedLocation_ = 0;
};

TEST_F(LkTabSrvRoad, ClientCallsLockCollideReleaseAndList) {
  const std::vector<Gra> k1 = {{u'E', u"ROADTAB", u"K1"}}, k2 = {{u'X', u"ROADTAB", u"K2"}};
  struct Step {
    const char* what;
    ORV_UTF16 op;
    int who;
    std::vector<Gra> gras;
    int rc;
    const char* collider;                // on a collision
    std::vector<std::string> listing;    // the table's lines afterwards
  } steps[] = {
      {"1 locks K1", u'1', 1, k1, 0, "", {"ROADTAB|K1|UPD-1"}},
      {"2 collides with 1", u'1', 2, k1, ENQ_FAIL, "UPD-1", {"ROADTAB|K1|UPD-1"}},
      {"1 locks K2", u'1', 1, k2, 0, "", {"ROADTAB|K1|UPD-1", "ROADTAB|K2|UPD-1"}},
      {"1 releases K1", u'2', 1, k1, 0, "", {"ROADTAB|K2|UPD-1"}},
      {"2 locks K1", u'1', 2, k1, 0, "", {"ROADTAB|K1|UPD-2", "ROADTAB|K2|UPD-1"}},
      {"1 releases all", u'3', 1, {}, 0, "", {"ROADTAB|K1|UPD-2"}},
  };
  for (const Step& s : steps) {
    LockResult r = Call(s.op, s.who, s.gras);
    EXPECT_EQ(r.rc, s.rc) << s.what << "\n" << ServerTrace();
    if (s.rc == ENQ_FAIL) {
      EXPECT_EQ(U8(r.collider), s.collider) << s.what;
    }
    ASSERT_EQ(List(u"ROADTAB"), 0) << s.what;
    std::sort(Lines().begin(), Lines().end());
    EXPECT_EQ(Lines(), s.listing) << s.what;
  }
}

TEST_F(LkTabSrvRoad, QueryClientReadsThreeThousandEntriesOnce) {
  std::set<std::string> want;
  for (int r = 0; r < 75; ++r) {
    std::vector<Gra> gras;
    for (int g = 0; g < 40; ++g) {
      std::string arg = "ARG" + std::to_string(r * 40 + g);
      gras.push_back({u'E', u"BIGTAB", U16(arg)});
      want.insert("BIGTAB|" + arg + "|UPD-7");
    }
    ASSERT_EQ(Call(u'1', 7, gras).rc, 0) << "request " << r;
  }
  ASSERT_EQ(List(u"BIGTAB"), 0) << ServerTrace();
  EXPECT_EQ(Lines().size(), want.size());
  EXPECT_TRUE(std::set<std::string>(Lines().begin(), Lines().end()) == want);
  // The server handed out snapshot packages, not one answer.
  std::string trace = ServerTrace();
  size_t packages = 0;
  for (size_t at = 0; (at = trace.find("GetSnapshotPck returning with 0", at)) != std::string::npos; ++at) ++packages;
  EXPECT_GE(packages, 2u);
}

// The server's overload answers: the client waits and sends again, and the
// request is served once the server takes it.
TEST_F(LkTabSrvRoad, ClientRetriesWhileTheServerIsOverloaded) {
  ASSERT_NO_FATAL_FAILURE(Restart({"LKTABSRV_OVERLOAD=2"}));
  EXPECT_EQ(Call(u'1', 1, {{u'E', u"OVLTAB", u"K"}}).rc, 0) << ServerTrace();
  EXPECT_EQ(Call(u'1', 2, {{u'E', u"OVLTAB", u"K"}}).rc, ENQ_FAIL);
  std::string trace = ServerTrace();
  EXPECT_NE(trace.find("overloaded (0 more)"), std::string::npos) << trace;
}


// A backup file that cannot be opened: a plain line in the server's log and
// on standard error at the start, and 'P' answers 8 (to a client that waits
// for the answer, enque/deque_wait_answer) instead of granting a permanent
// lock that a restart would lose. The line names the file also when its name
// is too long to be taken (it once named none).
TEST_F(LkTabSrvRoad, BackupFileThatCannotBeOpenedIsSaidAndRefusesPermanentLocks) {
  int n = 0;
  for (const std::string& bad : {dir_ + "/no-such-folder/ENQBCK", dir_ + "/" + std::string(300, 'n')}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EnsaResetForTest();
    EXPECT_EQ(server_->Stop(), 0);
    lktest::RemoveOwnSystem(sysnr_);
    ASSERT_NO_FATAL_FAILURE(Start("enque/backup_file = " + bad + "\n"));
    enqtest::Profile()[u"enque/encni/port"] = server_->Service();
    // A client that waits for the answers of 'P' and releases hears the refusal.
    enqtest::Profile()[u"enque/deque_wait_answer"] = u"TRUE";
    EnqParamsForget();
    EXPECT_NE(ServerTrace().find("lktabsrv: the backup file " + bad +
                                 " cannot be opened: permanent locks are refused (8) and lost at a restart"),
              std::string::npos)
        << ServerTrace();
    const std::vector<Gra> k = {{u'E', u"PERMTAB", lktest::U16("K" + std::to_string(n++))}};
    ASSERT_EQ(Call(u'1', 1, k).rc, 0);
    EXPECT_EQ(Call(u'P', 1, {}).rc, ENQ_ERROR) << ServerTrace();
    // The lock itself stands.
    EXPECT_EQ(Call(u'1', 2, k).rc, ENQ_FAIL);
  }
}

// A release of a permanent lock whose record the server cannot blank (its
// file-size limit lowered under it, as a full disk would refuse the write)
// answers 8 to a client that waits for it and the lock stays held; the
// server's standard error says so once, with the way out. A client that
// does not wait for a release's answer hears 0 while the lock stays, as a
// listing shows. Done as that line and the README say (the limit lifted,
// then the release again), the release answers 0 and a restart brings
// nothing back.
TEST_F(LkTabSrvRoad, AReleaseWhoseRecordCannotBeBlankedIsHeldUntilTheFileHasRoom) {
  auto waitForReleases = [](bool wait) {
    enqtest::Profile()[u"enque/deque_wait_answer"] = wait ? u"TRUE" : u"FALSE";
    EnqParamsForget();
  };
  auto listing = [&] {
    EXPECT_EQ(List(u"PERMTAB"), 0);
    return Lines();
  };
  const std::vector<std::string> held = {"PERMTAB|K1|UPD-1"};
  waitForReleases(true);
  const std::vector<Gra> k = {{u'E', u"PERMTAB", u"K1"}};
  ASSERT_EQ(Call(u'1', 1, k).rc, 0);
  ASSERT_EQ(Call(u'P', 1, {}).rc, 0) << ServerTrace();
  // The soft limit: raising a hard one again takes CAP_SYS_RESOURCE.
  rlimit none{}, small{};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_FSIZE, nullptr, &none), 0);
  small = {512, none.rlim_max};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  EXPECT_EQ(Call(u'2', 1, k).rc, ENQ_ERROR);
  EXPECT_EQ(listing(), held);
  // A release that does not wait (synchron 0, enque/deque_wait_answer FALSE).
  waitForReleases(false);
  const lktest::TestOwner owner(u"OWNER-1", u"UPD-1");
  EnqCollisionInfo coll{};
  const std::vector<EnqGranule> g = {lktest::Granule(u'E', u"PERMTAB", u"K1")};
  EXPECT_EQ(owner.Request(u'2', g, 0, &coll), 0);
  EXPECT_EQ(listing(), held);
  std::stringstream err;
  err << std::ifstream(dir_ + "/srv.err").rdbuf();
  const std::string said = "every release of a permanent lock answers 8 and the lock stays held";
  const size_t first = err.str().find(said);
  EXPECT_TRUE(first != std::string::npos && err.str().find(said, first + 1) == std::string::npos) << err.str();
  EXPECT_NE(err.str().find("lift the file-size limit) and release those locks again; a release that did not wait "
                           "for its answer heard 0: check by a listing."),
            std::string::npos)
      << err.str();
  // The way out: the limit lifted, the release again.
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  waitForReleases(true);
  EXPECT_EQ(Call(u'2', 1, k).rc, 0) << ServerTrace();
  EXPECT_EQ(listing(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Restart({}));
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

// An empty file with a second name is no backup file of the table's (a
// creator that died before its header left a file of one name): at the
// backup file's name it is refused, standard error says so, and 'P' answers
// 8. At its undo's name (the table's undo left empty when its first write
// failed, then given a second name by a hard-link copy of the folder) it
// holds no image: the undo's name is made anew and 'P' answers 0. Either
// way the file behind the other name stays empty.
TEST_F(LkTabSrvRoad, AnEmptyFileWithASecondNameIsRefusedAsTheBackupFileMadeAnewAsTheUndo) {
  const std::string marker = dir_ + "/marker", file = dir_ + "/ENQBCK", undo = file + ".undo";
  int n = 0;
  for (const std::string& at : {file, undo}) {
    SCOPED_TRACE(at);
    EnsaResetForTest();
    EXPECT_EQ(server_->Stop(), 0);
    lktest::RemoveOwnSystem(sysnr_);
    for (const std::string& f : {marker, file, undo}) std::remove(f.c_str());
    { std::ofstream(marker).flush(); }
    ASSERT_EQ(link(marker.c_str(), at.c_str()), 0);
    std::ofstream(dir_ + "/srv.err", std::ios::trunc).close();
    ASSERT_NO_FATAL_FAILURE(Start());
    enqtest::Profile()[u"enque/encni/port"] = server_->Service();
    enqtest::Profile()[u"enque/deque_wait_answer"] = u"TRUE";
    EnqParamsForget();
    const std::vector<Gra> k = {{u'E', u"PERMTAB", lktest::U16("K" + std::to_string(n++))}};
    ASSERT_EQ(Call(u'1', 1, k).rc, 0);
    EXPECT_EQ(Call(u'P', 1, {}).rc, at == file ? ENQ_ERROR : 0) << ServerTrace();
    struct stat st {};
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::stringstream err;
    err << std::ifstream(dir_ + "/srv.err").rdbuf();
    if (at == file) {
      EXPECT_NE(err.str().find("The backup file ENQBCK is refused (an empty file with more than one link)"),
                std::string::npos)
          << err.str();
    } else {
      EXPECT_EQ(err.str().find("is refused"), std::string::npos) << err.str();
      EXPECT_EQ(st.st_nlink, 1u);  // the undo's name is a file of its own now
    }
  }
}

// A 'P' refused at the undo's name or at the backup file's (a symbolic
// link, a file of a user outside the group) answers 8 and nothing of its
// locks reaches the file: the release of such a lock (one, and all of an
// owner's) answers 0, another owner gets the key, and after a restart (the
// name fixed) the keys are free.
TEST_F(LkTabSrvRoad, AReleaseOfALockWhosePWasRefusedAtItsFileAnswers0) {
  const std::string file = dir_ + "/ENQBCK", undo = file + ".undo", elsewhere = dir_ + "/elsewhere";
  struct Row {
    const char* what;
    std::string at;
    bool link;
  } rows[] = {{"a symbolic link at the undo's name", undo, true},
              {"a file of a user outside the group at the undo's name", undo, false},
              {"a symbolic link at the backup file's name", file, true},
              {"a file of a user outside the group at the backup file's name", file, false}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.link && geteuid() != 0) continue;
    EnsaResetForTest();
    EXPECT_EQ(server_->Stop(), 0);
    lktest::RemoveOwnSystem(sysnr_);
    for (const std::string& f : {file, undo, elsewhere}) std::remove(f.c_str());
    if (r.link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), r.at.c_str()), 0);
    } else {
      { std::ofstream(r.at).flush(); }
      ASSERT_EQ(chown(r.at.c_str(), 65534, 65533) | chmod(r.at.c_str(), 0640), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    enqtest::Profile()[u"enque/encni/port"] = server_->Service();
    enqtest::Profile()[u"enque/deque_wait_answer"] = u"TRUE";
    EnqParamsForget();
    const std::vector<Gra> k1 = {{u'E', u"PERMTAB", lktest::U16("K" + std::to_string(n++))}},
                           k2 = {{u'E', u"PERMTAB", lktest::U16("K" + std::to_string(n++))}};
    ASSERT_EQ(Call(u'1', 1, k1).rc, 0);
    EXPECT_EQ(Call(u'P', 1, {}).rc, ENQ_ERROR) << ServerTrace();
    EXPECT_EQ(Call(u'2', 1, k1).rc, 0) << ServerTrace();
    EXPECT_EQ(Call(u'1', 2, k1).rc, 0);
    EXPECT_EQ(Call(u'2', 2, k1).rc, 0);
    ASSERT_EQ(Call(u'1', 3, k2).rc, 0);
    EXPECT_EQ(Call(u'P', 3, {}).rc, ENQ_ERROR);
    EXPECT_EQ(Call(u'3', 3, {}).rc, 0) << ServerTrace();
    EXPECT_EQ(Call(u'1', 2, k2).rc, 0);
    std::remove(r.at.c_str());
    ASSERT_NO_FATAL_FAILURE(Restart({}));
    EXPECT_EQ(Call(u'1', 4, k1).rc, 0);
    EXPECT_EQ(Call(u'1', 4, k2).rc, 0);
  }
}

// A backup file that another system's table owns is left as it is, and
// standard error says whose it is, not only that it cannot be opened.
TEST_F(LkTabSrvRoad, ABackupFileOfAnotherSystemIsSaidWithItsOwner) {
  EnsaResetForTest();
  EXPECT_EQ(server_->Stop(), 0);
  lktest::RemoveOwnSystem(sysnr_);
  // The owner's system number: 4 bytes at offset 16 of the file.
  const int other = (sysnr_ + 1) % 100;
  {
    std::fstream f(dir_ + "/ENQBCK", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(16);
    const int32_t nr = other;
    f.write(reinterpret_cast<const char*>(&nr), 4);
  }
  std::ofstream(dir_ + "/srv.err", std::ios::trunc).close();
  ASSERT_NO_FATAL_FAILURE(Start());
  std::stringstream err;
  err << std::ifstream(dir_ + "/srv.err").rdbuf();
  EXPECT_NE(err.str().find("lktabsrv: the backup file cannot be opened (enque/backup_file): it belongs to the "
                           "table of system " + std::to_string(other) + ", see dev_lktabsrv"),
            std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace srvtest
