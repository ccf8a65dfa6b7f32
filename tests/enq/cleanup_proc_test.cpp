// Client-wide clean-ups against locks of two real processes on one shared
// LOCAL table: each helper makes its owner keys (with its own process units)
// on a host of its own and locks two granules; the clean-up of one owner's
// system and host removes that owner's locks and leaves the other's.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../locktab/lktest.h"
#include "support/helper.h"
#include "periphery_fixture.h"

using namespace enqtest;

namespace {

// The host name of this process's keys.
std::u16string hostValue;
void setHost(const std::string& host) {
  hostValue = U16(host);
  ProfileEntry* e = orvparam_entry(u"ORVLOCALHOST");
  if (e != nullptr) e->value = hostValue.c_str();
  EnqOwnerKeyForget();
}

void roadSetUp() {
  orvparam_quiet();
  lttest::SetParams({{"enque/table_size", "600"}});
  TrcFileEnq = TrcFileDefault = nullptr;
  TrcLevel = 0;
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
}

// Makes fresh keys on host LK_HOST, locks two granules and tells the keys.
int lockerRole() {
  roadSetUp();
  setHost(lktest::Env("LK_HOST"));
  RstENKey();
  Owner me = Owner::Current();
  int rc = me.op(u'1', {{u'E', U16(lktest::Env("LK_HOST") + "-1")}, {u'X', U16(lktest::Env("LK_HOST") + "-2")}});
  lktest::Say("locked " + std::to_string(rc) + " " + U8(me.user));
  return 0;
}
const bool registered = lktest::RegisterHelper("cleanup-locker", lockerRole);

class CleanupProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_unique<lktest::IpcSystem>();
    roadSetUp();
    setHost("HOSTB");
    // The parent attaches the table first, so it outlives the helpers.
    int rc = -1;
    List(&rc);
    ASSERT_EQ(rc, ORV_O_K);
  }
  void TearDown() override {
    EnqMemForget();
    lttest::ClearParams();
    system_.reset();
  }

  // Starts a helper on `host`; its owner key.
  std::string lockOn(const std::string& host) {
    lktest::HelperOptions opt;
    opt.env = {"LK_HOST=" + host};
    lktest::HelperProc c = lktest::StartHelper("cleanup-locker", opt);
    std::string line = c.ReadLine();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(line.rfind("locked 0 ", 0), 0u) << line;
    return line.size() > 9 ? line.substr(9) : "";
  }

  // The owner keys of the table's lock lines, with their number of lines.
  std::multiset<std::string> owners() {
    std::multiset<std::string> s;
    for (const std::string& l : List()) s.insert(l.substr(0, ENQ_KEY_LN));
    return s;
  }

  std::unique_ptr<lktest::IpcSystem> system_;
};

}  // namespace

TEST_F(CleanupProcTest, OnlyTheNamedOwnersLocksGo) {
  const int sys = system_->nr();
  struct Case {
    const char* what;
    std::function<int()> clean;
    bool aGoes, bGoes;
  };
  const Case cases[] = {
      {"EnqCleanCl of host A", [&] { return EnqCleanCl(sys, u"HOSTA"); }, true, false},
      {"EnqCleanCl of host B", [&] { return EnqCleanCl(sys, u"HOSTB"); }, false, true},
      {"EnqCleanCl of another system", [&] { return EnqCleanCl(sys + 1, u"HOSTA"); }, false, false},
      {"EnqCleanClThisSystem (host B)", [] { return EnqCleanClThisSystem(); }, false, true},
      {"EnqCleanup (host B)", [] { return EnqCleanup(); }, false, true},
  };
  for (const Case& c : cases) {
    std::string a = lockOn("HOSTA"), b = lockOn("HOSTB");
    ASSERT_EQ(a.size(), size_t(ENQ_KEY_LN)) << c.what;
    ASSERT_EQ(b.size(), size_t(ENQ_KEY_LN)) << c.what;
    // Two processes: their keys differ in the process units.
    EXPECT_NE(a.substr(ENQ_KEY_PID_POS, ENQ_KEY_PROC_LN), b.substr(ENQ_KEY_PID_POS, ENQ_KEY_PROC_LN));
    ASSERT_EQ(owners(), (std::multiset<std::string>{a, a, b, b})) << c.what;

    EXPECT_EQ(c.clean(), ORV_O_K) << c.what;
    std::multiset<std::string> want;
    if (!c.aGoes) want.insert({a, a});
    if (!c.bGoes) want.insert({b, b});
    EXPECT_EQ(owners(), want) << c.what;

    // Clear the table for the next case.
    EXPECT_EQ(EnqCleanCl(sys, u"HOSTA"), ORV_O_K);
    EXPECT_EQ(EnqCleanCl(sys, u"HOSTB"), ORV_O_K);
    ASSERT_TRUE(List().empty()) << c.what;
  }
}

TEST_F(CleanupProcTest, ReleaseAllOfAnotherProcesssOwner) {
  std::string a = lockOn("HOSTA"), b = lockOn("HOSTB");
  EXPECT_EQ(EnqDeqAll(U16(a).c_str(), 2), ORV_O_K);
  EXPECT_EQ(owners(), (std::multiset<std::string>{b, b}));
}
