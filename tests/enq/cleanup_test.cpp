// Owner clean-up operations in one process: rollbacks and release-alls on the
// LOCAL road, the owner patterns against the keys this library makes, the
// refusals of malformed keys and send modes, and the log limiter under an
// injected clock.
#include <gtest/gtest.h>

#include "periphery_fixture.h"

using namespace enqtest;

namespace {

// The injected clock's current second; the limiter test advances it by hand, so every window it
// checks falls on an exact, known second.
int64_t cleanupNow = 1000000;
// Mirrors time(): stores the second through out when one is given and returns the same value;
// EnqSetTimeFunction installs it.
int64_t fakeClock(int64_t* out) {
  if (out != nullptr) *out = cleanupNow;
  return cleanupNow;
}

class CleanupTest : public PeripheryTest {
 protected:
  // Forgets the limiter and clears both used marks before each test, so no earlier test's log
  // counts or marks decide whether a rollback sends anything.
  void SetUp() override {
    PeripheryTest::SetUp();
    EnqCleanupLimiterForget();
    EnqClearDiaKeyUsed();
    EnqClearUpdKeyUsed();
  }
};

// Takes exactly n units of a fixed-width request field, which need not end in a NUL, and turns
// them into UTF-8 for comparison.
std::string fieldU8(const ORV_UTF16* f, size_t n) { return U8(std::u16string(f, n)); }

}  // namespace

TEST_F(CleanupTest, RollbackReleasesTheLocksOfTheCurrentOwner) {
  Owner me = Owner::Current();
  Owner other(u"SOMEBODY-ELSE", u"SOMEBODY-ELSE-UPD");
  ASSERT_EQ(me.op(u'1', {{u'E', u"K1"}, {u'X', u"K2"}}), ORV_O_K);
  ASSERT_EQ(other.op(u'1', {{u'E', u"K3"}}), ORV_O_K);
  ASSERT_EQ(List().size(), 3u);

  // Neither key marked as used: nothing is sent.
  EXPECT_EQ(EnqRollback(1), ORV_O_K);
  EXPECT_TRUE(TraceHas("EnqRollback: No action required"));
  EXPECT_EQ(List().size(), 3u);

  // With the dialog key marked, the rollback releases both locks of the current owner; K3 of the
  // other owner remains.
  EnqSetDiaKeyUsed();
  EXPECT_EQ(EnqRollback(1), ORV_O_K);
  std::vector<std::string> left = List();
  ASSERT_EQ(left.size(), 1u);
  // Skips the owner key and its '|' separator, leaving table, argument and mode.
  EXPECT_EQ(left[0].substr(ENQ_KEY_LN + 1), "TAB|K3|E");
  EXPECT_TRUE(TraceHas("EnqRollback: Owner = " + U8(me.user) + ", ReturnCode = 0"));
  EXPECT_TRUE(TraceHas("EnqRollback: OwnVB = " + U8(me.usvb) + ", ReturnCode = 0"));
}

TEST_F(CleanupTest, UpdateRollbackReleasesTheUpdateOwnersLocks) {
  Owner me = Owner::Current();
  // Locks held by the update owner alone (as dialog owner and update owner).
  Owner upd(me.usvb, me.usvb);
  ASSERT_EQ(upd.op(u'1', {{u'E', u"V1"}}), ORV_O_K);
  ASSERT_EQ(me.op(u'1', {{u'E', u"D1"}}), ORV_O_K);
  // Without the update key marked nothing is sent; once it is marked, V1 goes and only D1, locked
  // under me.user, remains.
  EXPECT_EQ(EnqVBRollback(2), ORV_O_K);
  EXPECT_TRUE(TraceHas("EnqVBRollback: No action required"));
  EnqSetUpdKeyUsed();
  EXPECT_EQ(EnqVBRollback(2), ORV_O_K);
  std::vector<std::string> left = List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], U8(me.user) + "|TAB|D1|E");
}

TEST_F(CleanupTest, DeqAllReleasesOneOwner) {
  Owner a(u"OWNER-A", u"UPD-A"), b(u"OWNER-B", u"UPD-B");
  ASSERT_EQ(a.op(u'1', {{u'E', u"A1"}, {u'E', u"A2"}}), ORV_O_K);
  ASSERT_EQ(b.op(u'1', {{u'E', u"B1"}}), ORV_O_K);
  // Send mode 0 releases A1 and A2 of owner a alone; EnqDq2All with both of b's keys then empties
  // the table.
  EXPECT_EQ(EnqDeqAll(a.user.c_str(), 0), ORV_O_K);
  std::vector<std::string> left = List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], U8(b.user) + "|TAB|B1|E");
  EXPECT_EQ(EnqDq2All(b.user.c_str(), b.usvb.c_str(), 2), ORV_O_K);
  EXPECT_TRUE(List().empty());
}

TEST_F(CleanupTest, MalformedKeysAreRefusedWithoutARequest) {
  Owner a(u"OWNER-A", u"UPD-A");
  ASSERT_EQ(a.op(u'1', {{u'E', u"A1"}}), ORV_O_K);
  // One unit short of ENQ_KEY_LN and one unit over it.
  std::u16string shortKey = a.user.substr(0, ENQ_KEY_LN - 1), longKey = a.user + u"X";
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* error;
    bool ownerLine;
  };
  const Case cases[] = {
      {"57 units", [&] { return EnqDeqAll(shortKey.c_str(), 1); }, "EnqDeqAll (illegal EnqueueKey)", true},
      {"59 units", [&] { return EnqDeqAll(longKey.c_str(), 1); }, "EnqDeqAll (illegal EnqueueKey)", true},
      {"no key", [&] { return EnqDeqAll(nullptr, 1); }, "EnqDeqAll (illegal EnqueueKey)", false},
      {"no update key", [&] { return EnqDq2All(a.user.c_str(), nullptr, 1); }, "EnqDq2All (illegal EnqueueKey)",
       true},
      {"short update key", [&] { return EnqDq2All(a.user.c_str(), shortKey.c_str(), 1); },
       "EnqDq2All (illegal EnqueueKey)", true},
  };
  for (const Case& c : cases) {
    EnqCleanupLimiterForget();
    // A sentinel opcode: building a request would overwrite it, so finding 'Z' afterwards shows
    // the refusal came before any request; forgetting the limiter lets each refusal write its GI5
    // group.
    EnqGlobalReq.OpCode[0] = u'Z';
    int before = Count("***LOG GI5"), ownerLines = Count("Owner = ");
    EXPECT_EQ(c.call(), ENQ_INVALID_REQUEST) << c.what;
    EXPECT_EQ(EnqGlobalReq.OpCode[0], u'Z') << c.what << ": a request was sent";
    EXPECT_EQ(Count("***LOG GI5"), before + 1) << c.what;
    EXPECT_TRUE(TraceHas(c.error)) << c.what;
    // Only the case without a key traces no "Owner = " line.
    EXPECT_EQ(Count("Owner = ") > ownerLines, c.ownerLine) << c.what;
  }
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(CleanupTest, SendModeChoosesTheWait) {
  ProcessLocation = ENQ_COM_DUMMY;
  EnqSetDiaKeyUsed();
  struct Case {
    int mode;
    uint8_t waitFlag;
    ORV_UTF16 opMode;
    bool error;
  };
  // Mode 0 follows EnqDequeWaitAnswer ('0' or '1'), mode 1 never waits and mode 2 always waits;
  // modes 5 and -1 trace an error, fall back to '0' and still answer 0.
  const Case cases[] = {
      {0, 0, u'0', false}, {0, 1, u'1', false}, {1, 1, u'0', false},
      {2, 0, u'1', false}, {5, 1, u'0', true},  {-1, 0, u'0', true},
  };
  for (const Case& c : cases) {
    EnqDequeWaitAnswer = c.waitFlag;
    std::string error = "EnqRollback: invalid SendMode=" + std::to_string(c.mode);
    EXPECT_EQ(EnqRollback(c.mode), ORV_O_K);
    // On the DUMMY road the release-all is still written to the record: opcode '3', owner type
    // '3'.
    EXPECT_EQ(EnqGlobalReq.OpCode[0], u'3');
    EXPECT_EQ(EnqGlobalReq.OpMode[0], c.opMode) << "mode " << c.mode << " flag " << int(c.waitFlag);
    EXPECT_EQ(EnqGlobalReq.UsTp[0], u'3');
    EXPECT_EQ(TraceHas(error), c.error) << error;
  }
  EnqDequeWaitAnswer = 0;
  // The release-all of one owner falls back the same way on mode 7 and sends a blank update key.
  EXPECT_EQ(EnqDeqAll(FieldText(u"K", ENQ_KEY_LN).c_str(), 7), ORV_O_K);
  EXPECT_TRUE(TraceHas("EnqDeqAll: invalid SendMode=7"));
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'0');
  EXPECT_EQ(fieldU8(EnqGlobalReq.UsVB, ENQ_KEY_LN), std::string(ENQ_KEY_LN, ' '));
}

// The patterns as sent, on the DUMMY road.
TEST_F(CleanupTest, PatternsNameSystemAndHostForAnyProcess) {
  ProcessLocation = ENQ_COM_DUMMY;
  Profile()[u"ORVSYSTEM"] = u"42";
  Profile()[u"ORVLOCALHOST"] = u"myhost";
  // Forgetting the owner key makes the next key and pattern read the changed profile values.
  EnqOwnerKeyForget();
  // Pattern layout: 24 stars, two system digits, 13 host units padded with '.', any process units,
  // then 8 dots. Client 123 keeps "23", 7 becomes "07", blanks turn into '.', and the long host is
  // cut to "my.host.long.".
  const std::string procAny(ENQ_KEY_PROC_LN, '*'), stars(24, '*');
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string pattern;
  };
  const Case cases[] = {
      {"EnqCleanup", [] { return EnqCleanup(); }, stars + "42myhost......." + procAny + "........"},
      {"EnqCleanClThisSystem", [] { return EnqCleanClThisSystem(); }, stars + "42myhost......." + procAny + "........"},
      {"EnqCleanCl blanks and long host", [] { return EnqCleanCl(7, u"my host long name that goes on"); },
       stars + "07my.host.long." + procAny + "........"},
      {"EnqCleanCl client above 99", [] { return EnqCleanCl(123, u"h"); },
       stars + "23h............" + procAny + "........"},
      {"EnqCleanCl no host", [] { return EnqCleanCl(5, nullptr); }, stars + "05............." + procAny + "........"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ORV_O_K) << c.what;
    EXPECT_EQ(EnqGlobalReq.OpCode[0], OPCODE_CLEANUP) << c.what;
    EXPECT_EQ(fieldU8(EnqGlobalReq.User, ENQ_KEY_LN), c.pattern) << c.what;
    // Clean-ups send no update owner: the field is all blanks.
    EXPECT_EQ(fieldU8(EnqGlobalReq.UsVB, ENQ_KEY_LN), std::string(ENQ_KEY_LN, ' ')) << c.what;
  }
  EXPECT_TRUE(TraceHas("EnqCleanup: Owner = " + cases[0].pattern + ", ReturnCode = 0"));
  EXPECT_TRUE(TraceHas("EnqCleanCl: Owner = " + cases[2].pattern + ", ReturnCode = 0"));
}

// Every key this library makes matches the pattern of its own system and
// host, unit by unit; another host or system does not.
TEST_F(CleanupTest, PatternMatchesTheKeysOfThisLibrary) {
  struct Case {
    std::u16string system, host;
  };
  // Covers a host longer than the 13 units of the pattern, an empty system and an empty host.
  const Case cases[] = {{u"42", u"myhost"}, {u"7", u"a-host-longer-than-13"}, {u"", u"h"}, {u"99", u""}};
  // '*' matches any unit; every other unit must equal the key's.
  auto matches = [](const ORV_UTF16* pattern, const ORV_UTF16* key) {
    for (int i = 0; i < ENQ_KEY_LN; ++i)
      if (pattern[i] != u'*' && pattern[i] != key[i]) return false;
    return true;
  };
  for (const Case& c : cases) {
    Profile()[u"ORVSYSTEM"] = c.system;
    Profile()[u"ORVLOCALHOST"] = c.host;
    EnqOwnerKeyForget();
    ORV_UTF16 key[ENQ_KEY_LN], pattern[ENQ_KEY_LN], other[ENQ_KEY_LN];
    NewENKey(key);
    EnqOwnerPattern(pattern, EnqGetSystemNumber(), EnqGetLocalHost(), false);
    EXPECT_TRUE(matches(pattern, key)) << U8(std::u16string(pattern, ENQ_KEY_LN)) << " vs "
                                       << U8(std::u16string(key, ENQ_KEY_LN));
    // Changing only the system, or only the host, must make the pattern miss.
    EnqOwnerPattern(other, u"43", EnqGetLocalHost(), false);
    EXPECT_FALSE(matches(other, key));
    EnqOwnerPattern(other, EnqGetSystemNumber(), u"otherhost", false);
    EXPECT_FALSE(matches(other, key));
  }
}

// Eleven failures within seconds: ten log groups, the eleventh counted; 300 s
// after the last group the next failure writes its group and "GHZ" with 1;
// after 1500 s the burst starts afresh.
TEST_F(CleanupTest, LogLimiterKeepsRepeatedFailuresFromFlooding) {
  ProcessLocation = ENQ_COM_INVALID;  // every request fails with 8
  cleanupNow = 1000000;
  EnqSetTimeFunction(fakeClock);
  auto groups = [&] { return Count("***LOG GI0"); };
  // Failures at 1000000 to 1000010: the first ten each write a group with its GI0 and GI3 lines,
  // and the eleventh is only counted.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(EnqCleanup(), ENQ_ERROR);
    cleanupNow += 1;
  }
  EXPECT_EQ(groups(), 10);
  EXPECT_EQ(Count("***LOG GI3"), 10);
  EXPECT_EQ(Count("***LOG GHZ"), 0);
  EXPECT_EQ(Count("EnqCleanup(): Owner = "), 11) << "every failure is traced";

  // The clock stands at 1000011 here, so it becomes 1000309, exactly 300 s after the last group at
  // 1000009; the GHZ line reports the one counted failure.
  cleanupNow += 300 - 2;  // 300 s after the last written group
  EXPECT_EQ(EnqCleanup(), ENQ_ERROR);
  EXPECT_EQ(groups(), 11);
  std::string t = Trace();
  // On failure shows the 60 characters from the first "GHZ", or from the start of the trace when
  // there is none.
  EXPECT_TRUE(TraceHas("***LOG GHZ=>  1 [")) << t.substr(t.find("GHZ") == std::string::npos ? 0 : t.find("GHZ"), 60);

  // That group gave the burst one back: one more within seconds is logged and
  // fills it again, the next is counted.
  cleanupNow += 1;
  EnqCleanup();
  // Logged at 1000310 (twelve groups); the next failure at 1000311 is only counted again.
  EXPECT_EQ(groups(), 12);
  cleanupNow += 1;
  EnqCleanup();
  EXPECT_EQ(groups(), 12);

  // After 1500 quiet seconds the burst restarts: ten groups again.
  cleanupNow += 1500;
  for (int i = 0; i < 11; ++i) {
    EnqCleanup();
    cleanupNow += 1;
  }
  // Ten new groups, and one more GHZ line comes with them, since the failure counted at 1000311 is
  // the only one not yet reported.
  EXPECT_EQ(groups(), 22);
  EXPECT_EQ(Count("***LOG GHZ"), 2);

  // Each operation has its own limiter and its own entries.
  EnqSetDiaKeyUsed();
  // Marked as used, the rollback really sends and fails; it has its own limiter, writing GH0 and
  // GI4 instead of the clean-up's lines.
  EXPECT_EQ(EnqRollback(0), ENQ_ERROR);
  EXPECT_EQ(Count("***LOG GH0"), 1);
  EXPECT_EQ(Count("***LOG GI4"), 1);
  EXPECT_TRUE(TraceHas("DequeAll() failed. Returncode = 8"));
}
