// Owner keys: the layout field by field, the sequence within one stamp, the
// work-process codes, and uniqueness across processes making keys together.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "os/osseam.h"

using enqtest::EnqTest;
using enqtest::Profile;

namespace {

int64_t g_sec = 1700000000;  // 2023-11-14 22:13:20 UTC
int32_t g_usec = 123456;
// The wall clock stands at g_sec, g_usec while g_fixed holds.
bool g_fixed = true;
int fixedClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_REALTIME || !g_fixed) return OsSysReal()->clockGettime(clock, ts);
  ts->tv_sec = static_cast<time_t>(g_sec);
  ts->tv_nsec = g_usec * 1000L;
  return 0;
}

std::u16string makeKey() {
  ORV_UTF16 k[ENQ_KEY_LN];
  EXPECT_EQ(NewENKey(k), 0);
  return std::u16string(k, ENQ_KEY_LN);
}

std::u16string pidDigits() {
  std::string s = std::to_string(getpid() % 10000000);
  s.insert(0, 7 - s.size(), '0');
  return enqtest::U16(s);
}

class OwnerKeyTest : public EnqTest {
 protected:
  OsSysOverride sys_{"owner-key-clock"};
  void SetUp() override {
    EnqTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    g_sec = 1700000000;
    g_usec = 123456;
    g_fixed = true;
    sys_->clockGettime = fixedClock;
    EnqOwnerKeyForget();
  }
  void TearDown() override {
    EnqOwnerKeyForget();
    EnqTest::TearDown();
  }
};

TEST_F(OwnerKeyTest, LayoutFieldByField) {
  Profile()[u"ORVSYSTEM"] = u"42";
  Profile()[u"ORVLOCALHOST"] = u"lockhost";
  std::u16string k = makeKey();
  ASSERT_EQ(k.size(), 58u);
  EXPECT_EQ(k.substr(0, 20), u"20231114221320123456");  // stamp
  EXPECT_EQ(k.substr(20, 2), u"00");                    // sequence
  EXPECT_EQ(k.substr(22, 2), u"99");                    // work process
  EXPECT_EQ(k.substr(24, 2), u"42");                    // system number
  EXPECT_EQ(k.substr(26, 13), u"lockhost.....");        // host, '.' behind it
  EXPECT_EQ(k.substr(39, 7), pidDigits());              // process id
  for (int i = 46; i < 50; ++i) EXPECT_TRUE(isalnum(k[i])) << i;  // process start time
  EXPECT_EQ(k.substr(50), u"........");
  // the next key in the same microsecond differs only in the sequence
  std::u16string k2 = makeKey();
  EXPECT_EQ(k2.substr(20, 2), u"01");
  EXPECT_EQ(k2.substr(0, 20), k.substr(0, 20));
  EXPECT_EQ(k2.substr(22), k.substr(22));
}

TEST_F(OwnerKeyTest, MissingValuesAndLongHost) {
  Profile()[u"ORVSYSTEM"] = std::nullopt;
  Profile()[u"ORVLOCALHOST"] = u"a-very-long-host-name";
  std::u16string k = makeKey();
  EXPECT_EQ(k.substr(24, 2), u"..");
  EXPECT_EQ(k.substr(26, 13), u"a-very-long-h");
}

TEST_F(OwnerKeyTest, SequenceWrapsAfterHundredAndNeverRunsBackwards) {
  std::u16string first = makeKey();
  for (int i = 1; i < 100; ++i) makeKey();
  std::u16string k101 = makeKey();
  EXPECT_EQ(k101.substr(20, 2), u"00");  // the digits are the counter modulo 100

  // A stamp earlier than the last (local time repeating an hour) continues the
  // last stamp's sequence instead of starting it again.
  EnqOwnerKeyForget();
  g_sec = 1700003600;
  std::u16string later = makeKey();
  g_sec = 1700000000;
  std::u16string earlier = makeKey();
  EXPECT_EQ(earlier.substr(0, 20), later.substr(0, 20));
  EXPECT_EQ(earlier.substr(20, 2), u"01");
  EXPECT_NE(earlier, later);
}

TEST_F(OwnerKeyTest, WorkProcessCodes) {
  const struct {
    int wp;
    ORV_UTF16 code;
  } cases[] = {{0, u'0'}, {99, u'9'}, {100, u'A'}, {150, u'F'}, {349, u'Y'},
               {350, u'a'}, {400, u'f'}, {599, u'y'}, {600, u'z'}};
  for (auto c : cases) EXPECT_EQ(EnqWpCode(c.wp), c.code) << c.wp;
  EXPECT_TRUE(TraceHas("NewENKey: invalid wp_id = 600"));
}

TEST_F(OwnerKeyTest, CurrentKeysAndUsedFlags) {
  RstENKey();
  ORV_UTF16 dia[58], upd[58];
  GetENKey(dia);
  GetENKVB(upd);
  EXPECT_NE(std::u16string(dia, 58), std::u16string(upd, 58));
  uint8_t used = 9;
  EnqOwnerKeyUsed(&used);
  EXPECT_EQ(used, 0);
  EnqSetUpdKeyUsed();
  EnqOwnerKeyUsed(&used);
  EXPECT_EQ(used, 1);
  RstENKVB();
  EnqOwnerKeyUsed(&used);
  EXPECT_EQ(used, 0);
  ORV_UTF16 dia2[58];
  GetENKey(dia2);
  EXPECT_EQ(std::u16string(dia, 58), std::u16string(dia2, 58));  // RstENKVB keeps the dialog key

  ORV_UTF16 blank[58];
  EnqBlankOwnerKey(blank);
  EXPECT_TRUE(EnqIsBlankOwnerKey(blank));
  EXPECT_FALSE(EnqIsBlankOwnerKey(dia));
  uint8_t be[4];
  EnqPutU32BigEndian(be, 0x01020304u);
  EXPECT_EQ(be[0], 1);
  EXPECT_EQ(be[3], 4);
}

// Two processes started together make 100,000 keys each on the real clock;
// no key appears twice.
TEST_F(OwnerKeyTest, TwoProcessesNeverMakeTheSameKey) {
  g_fixed = false;
  const int kKeys = 100000;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<std::string> files;
  std::vector<pid_t> kids;
  for (int c = 0; c < 2; ++c) {
    files.push_back(dir_ + "/keys" + std::to_string(c));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) < 0) _exit(2);  // both start when the pipe closes
      FILE* f = fopen(files.back().c_str(), "wb");
      if (f == nullptr) _exit(3);
      ORV_UTF16 k[ENQ_KEY_LN];
      for (int i = 0; i < kKeys; ++i) {
        NewENKey(k);
        fwrite(k, sizeof k, 1, f);
      }
      fclose(f);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::u16string> seen;
  size_t total = 0;
  for (const std::string& path : files) {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ORV_UTF16 k[ENQ_KEY_LN];
    while (fread(k, sizeof k, 1, f) == 1) {
      seen.insert(std::u16string(k, ENQ_KEY_LN));
      ++total;
    }
    fclose(f);
  }
  EXPECT_EQ(total, 2u * kKeys);
  EXPECT_EQ(seen.size(), total);
}

}  // namespace
