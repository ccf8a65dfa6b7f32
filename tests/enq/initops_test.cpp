// Start-up operations and the state-transfer request: the locality test, the
// initial lock operation on a fresh shared table (with owner keys of its own),
// the table bring-up by a stamp request, and the refusals of the state transfer.
#include <gtest/gtest.h>

#include "periphery_fixture.h"

using namespace enqtest;

namespace {

class InitOpsTest : public PeripheryTest {
 protected:
  // Set in the constructor, so the flag is already false when PeripheryTest::SetUp runs;
  // InitializeBringsTheTableUp depends on this, since it asserts that EnqAdm is still null before
  // the first call.
  InitOpsTest() { useHeapTable_ = false; }
  void SetUp() override {
    PeripheryTest::SetUp();
    // This runs after the base SetUp, so every test starts as if no start-up operation had run in
    // this process yet; the last check of InitialOperationSucceedsOnAFreshTable shows that
    // otherwise the operation runs only once.
    EnqInitOpsForget();
  }
};

}  // namespace

TEST_F(InitOpsTest, LocalityFollowsTheProfile) {
  struct Case {
    const char16_t *loc, *myname, *enqname, *wpNoEnq;
    bool local;
  };
  // The rows trace the expected rules: only uppercase LOCAL is local by location; equal myname and
  // enqname count only when longer than two units, so "ab" fails; wp_no_enq "1" or "3" makes the
  // table local even with REMOTESA, while "0" does not.
  const Case cases[] = {
      {u"LOCAL", nullptr, nullptr, nullptr, true},
      {u"local", nullptr, nullptr, nullptr, false},  // case counts
      {u"REMOTESA", nullptr, nullptr, nullptr, false},
      {nullptr, u"app_01", u"app_01", nullptr, true},
      {nullptr, u"ab", u"ab", nullptr, false},  // two units are too short
      {nullptr, u"app_01", u"app_02", nullptr, false},
      {nullptr, u"app_01", nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, u"1", true},
      {nullptr, nullptr, nullptr, u"0", false},
      {u"REMOTESA", nullptr, nullptr, u"3", true},
  };
  for (const Case& c : cases) {
    // All four parameters are written for every row, so a value set by an earlier row never
    // carries into the next one.
    const std::pair<const char16_t*, const char16_t*> values[] = {{u"enque/process_location", c.loc},
                                                                   {u"rdisp/myname", c.myname},
                                                                   {u"rdisp/enqname", c.enqname},
                                                                   {u"rdisp/wp_no_enq", c.wpNoEnq}};
    for (auto [name, value] : values) {
      if (value != nullptr) Profile()[name] = value;
      else Profile()[name] = std::nullopt;  // reads as unknown
    }
    // On failure the message prints the four inputs, with "-" standing for an unset one.
    EXPECT_EQ(EnqTableIsLocal(u"Test", false), c.local)
        << U8(c.loc ? c.loc : u"-") << " " << U8(c.myname ? c.myname : u"-") << " "
        << U8(c.enqname ? c.enqname : u"-") << " " << U8(c.wpNoEnq ? c.wpNoEnq : u"-");
  }
  // These trace lines come from the loop above: an unset value is traced as <NULL> under the
  // caller name "Test".
  EXPECT_TRUE(TraceHas("Test: rdisp/myname = <NULL>"));
  EXPECT_TRUE(TraceHas("Test: enque/process_location = REMOTESA"));
}

// On a fresh shared table: the 'S' lock stands under two owner keys of its
// own; the check-only 'W' leaves nothing behind.
TEST_F(InitOpsTest, InitialOperationSucceedsOnAFreshTable) {
  // Only the first character of enque/initial_op_post counts: '1' posts the
  // lock, anything else only checks. The checks come first: a posted lock
  // stays for the rows after it.
  struct Case {
    const char16_t* post;
    bool posted;
  };
  // The table is not reset between rows, so order matters: the four checking rows leave held at 0,
  // then "1" posts one lock and "10" posts a second.
  const Case cases[] = {{u"0", false}, {u"", false}, {u"x1", false}, {u"2", false}, {u"1", true}, {u"10", true}};
  size_t held = 0;
  for (const Case& c : cases) {
    Profile()[u"enque/process_location"] = u"LOCAL";
    Profile()[u"enque/initial_op_post"] = c.post;
    // Both caches are cleared for each row, so each call acts as the first in the process and
    // reads the profile just set.
    EnqInitOpsForget();
    EnqParamsForget();  // the operation reads them with this profile
    EXPECT_EQ(EnqCcInitialOperation(), ORV_O_K) << U8(c.post);
    EXPECT_TRUE(TraceHas("EnqCcInitialOperation: lock table initial operation o.k.")) << Trace();
    EXPECT_TRUE(TraceHas("EnqCcInitialOperation: OriginalProcessLocation = 2")) << Trace();
    // Every row sends its request under client 999 and uname ENQCCINITIAL, whatever the post
    // value.
    EXPECT_EQ(U8(std::u16string(EnqGlobalReq.Client, ENQ_CLIENT_LN)), "999");
    EXPECT_EQ(U8(std::u16string(EnqGlobalReq.Uname, ENQ_UNAME_LN)), "ENQCCINITIAL");
    if (c.posted) ++held;
    std::vector<std::string> lines = List();
    ASSERT_EQ(lines.size(), held) << U8(c.post);
    Owner me = Owner::Current();
    // Each list line starts with an owner key of ENQ_KEY_LN units; the rest of the line must be
    // the same fixed owner text and mode S.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.substr(ENQ_KEY_LN),
                "|ENQCCINITIALIZE|EnqCcInitialize(), initial lock operation to cause lock table init|S");
      // The lock's key must differ from both the dialog key and the update key of the current
      // process.
      EXPECT_NE(line.substr(0, ENQ_KEY_LN), U8(me.user)) << "the process's own key was used";
      EXPECT_NE(line.substr(0, ENQ_KEY_LN), U8(me.usvb)) << "the process's own key was used";
    }
  }
  // Once per process: the next call sends nothing.
  EnqGlobalReq.OpCode[0] = u'Z';
  // The 'Z' written just before stays in place, which proves that no new request was built.
  EXPECT_EQ(EnqCcInitialOperation(), ORV_O_K);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'Z');
}

TEST_F(InitOpsTest, InitialOperationDoesNothingWhenTheTableIsNotLocal) {
  Profile()[u"enque/process_location"] = u"REMOTESA";
  // With myname and wp_no_enq unset, only the REMOTESA location decides, and that alone is not
  // local.
  Profile()[u"rdisp/myname"] = std::nullopt;
  Profile()[u"rdisp/wp_no_enq"] = std::nullopt;
  EnqGlobalReq.OpCode[0] = u'Z';
  EXPECT_EQ(EnqCcInitialOperation(), ORV_O_K);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'Z');
  EXPECT_TRUE(TraceHas("EnqCcInitialOperation: lock table not local to this server"));
  // EnqCcInitialize also returns ORV_O_K without writing a request or tracing its init line.
  EXPECT_EQ(EnqCcInitialize(), ORV_O_K);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'Z');
  EXPECT_FALSE(TraceHas("EnqCcInitialize: init"));
}

TEST_F(InitOpsTest, InitializeBringsTheTableUp) {
  Profile()[u"enque/process_location"] = u"LOCAL";
  EnqParamsForget();
  ASSERT_EQ(EnqAdm, nullptr);
  EXPECT_EQ(EnqCcInitialize(), ORV_O_K);
  EXPECT_NE(EnqAdm, nullptr) << "the stamp request installs the table";
  // The stamp request is the last one written into EnqGlobalReq.
  EXPECT_EQ(EnqGlobalReq.OpCode[0], OPCODE_STAMP);
  EXPECT_TRUE(TraceHas("EnqCcInitialize: enque/enq_host = "));
  EXPECT_TRUE(TraceHas("EnqCcInitialize: local lock table initialization o.k."));
  EXPECT_TRUE(TraceHas("EnqCcInitialize: local enqueue client init o.k."));
  // A second call on the table that is already up still answers ORV_O_K.
  EXPECT_EQ(EnqCcInitialize(), ORV_O_K);

  // Local by the work-process count, but the location is another one.
  EnqInitOpsForget();
  // Start-up and enqueue-id state are forgotten and their IPC suppressed, so this second
  // EnqCcInitialize starts over under the DUMMY location.
  EnqId_Forget();
  EnqId_SuppressIpc();
  ProcessLocation = ENQ_COM_DUMMY;
  Profile()[u"enque/process_location"] = u"DUMMY";
  Profile()[u"rdisp/wp_no_enq"] = u"2";
  EXPECT_EQ(EnqCcInitialize(), ORV_O_K);
  EXPECT_TRUE(TraceHas("EnqCcInitialize: local table not locat to this server"));
}

TEST_F(InitOpsTest, StateTransferChecksItsOwner) {
  ProcessLocation = ENQ_COM_DUMMY;
  // ENQ_KEY_LN is 58, so shortKey is one unit short of a full key, and shortClient is two units
  // where three are needed.
  const std::u16string key = FieldText(u"OWNER", ENQ_KEY_LN), keyVB = FieldText(u"OWNER-VB", ENQ_KEY_LN),
                       shortKey = key.substr(0, 57), client = u"001", shortClient = u"01",
                       uname = FieldText(u"MILLER", ENQ_UNAME_LN), tcode = FieldText(u"TX", ENQ_TCODE_LN);
  struct Case {
    const char* what;
    ORV_UTF16 opcode;
    const std::u16string *user, *usvb, *client;
    int rc;
    const char* line;
  };
  // Each row spoils one input: a foreign opcode or a missing key gives ENQ_INVALID_REQUEST, a
  // field that is too short gives ENQ_ERROR, and only the last row, which has no client, is sent.
  const Case cases[] = {
      {"another opcode", u'X', &key, &keyVB, &client, ENQ_INVALID_REQUEST, "***LOG GE6=> X"},
      {"short key", u'O', &shortKey, &keyVB, &client, ENQ_ERROR, "Invalid parameter length: User = OWNER"},
      {"short update key", u'O', &key, &shortKey, &client, ENQ_ERROR, "Invalid parameter length: UserVB = OWNER"},
      {"short client", u'O', &key, &keyVB, &shortClient, ENQ_ERROR, "Invalid parameter length: Client = 01"},
      {"no owner", u'O', nullptr, &keyVB, &client, ENQ_INVALID_REQUEST, "***LOG GE1=> O USER"},
      {"no update owner", u'O', &key, nullptr, &client, ENQ_INVALID_REQUEST, "***LOG GE1=> O USVB"},
      {"sent", u'O', &key, &keyVB, nullptr, ORV_O_K, "Uname: MILLER       Mand:     Tcode: TX"},
  };
  const uint32_t stamp[3] = {1, 2, 3};
  for (const Case& c : cases) {
    EnqOwnerBlock b{};
    b.User = c.user ? c.user->c_str() : nullptr;
    b.UsVB = c.usvb ? c.usvb->c_str() : nullptr;
    b.Client = c.client ? c.client->c_str() : nullptr;
    b.Uname = uname.c_str();
    b.Tcode = tcode.c_str();
    EXPECT_EQ(EnqStateTransfer(c.opcode, stamp, &b, nullptr), c.rc) << c.what;
    EXPECT_TRUE(TraceHas(c.line)) << c.what;
  }
  // Only the last row reached the request, so these checks describe the 'O' request with stamp
  // 1,2,3: no granules, and a client of three blanks plus a terminating zero, read as
  // ENQ_CLIENT_LN+1 units.
  const EnqGlobalRequest& r = EnqGlobalReq;
  EXPECT_EQ(r.OpCode[0], OPCODE_STATE_TRANSFER);
  EXPECT_EQ(r.OpMode[0], u'0');
  EXPECT_EQ(r.Stamp[0], 1u);
  EXPECT_EQ(r.Stamp[2], 3u);
  EXPECT_EQ(r.ActGranules, 0);
  EXPECT_EQ(U8(std::u16string(r.Client, ENQ_CLIENT_LN + 1)), std::string("   ") + '\0');
  EXPECT_EQ(U8(std::u16string(r.UsVB, ENQ_KEY_LN)), U8(keyVB));
}
