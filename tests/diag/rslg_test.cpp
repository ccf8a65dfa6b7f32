// The system log: the ring with its wrap record and counter, continuing a
// pre-existing file, the console form without an SCSA, the record's identity
// fields, and two processes writing through one SysLog block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "diag/rslg_fixture.h"
#include "diag/rstr_int.h"
#include "os/osseam.h"
#include "support/helper.h"

namespace {

// A configured file name read into the same buffer again: the shorter name
// whole and nothing of the longer one behind it; a name that does not fit is
// no name.
TEST(RstrParamPath, EachValueIsTakenWholeOrNotAtAll) {
  char out[32];
  for (const char* v : {"/srv/orv/a-long-system-log", "/tmp/s", "/srv/orv/a-name-longer-than-the-buffer"}) {
    SCOPED_TRACE(v);
    lktest::TestProfile::Set("rslg/local/file", v);
    rstrParamPath(u"rslg/local/file", "fallback", out, sizeof out);
    EXPECT_STREQ(out, strlen(v) < sizeof out ? v : "");
  }
  lktest::TestProfile::Clear();
}

using namespace rslgtest;

std::vector<std::string> Ids(const std::vector<Rec>& recs) {
  std::vector<std::string> v;
  for (const Rec& r : recs) v.push_back(std::string(1, r.type) + r.id + ":" + r.var.substr(0, 12));
  return v;
}

class Rslg : public RslgTest {};

// A record's stamp: century, year, month, day, hours, minutes and seconds of
// the local time, two digits each, and "00".
TEST(RslgStamp, DigitsOfTheLocalTimeAndTwoZeros) {
  time_t before = time(nullptr);
  ORV_UTF16 stamp[17];
  stamp[16] = u'#';
  RslgTimeStamp(stamp);
  time_t after = time(nullptr);
  EXPECT_EQ(stamp[16], u'#') << "16 units, no terminator";
  std::string got = lktest::A(std::u16string_view(stamp, 16));
  bool found = false;
  for (time_t t = before; t <= after && !found; ++t) {
    struct tm tm;
    ASSERT_NE(localtime_r(&t, &tm), nullptr);
    char want[80];
    snprintf(want, sizeof want, "%02d%02d%02d%02d%02d%02d%02d00", 19 + tm.tm_year / 100, tm.tm_year % 100,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    found = got == want;
  }
  EXPECT_TRUE(found) << got;
}

// With room for three records the file starts with the new-file wrap record
// and the creation entry of the SCSA; the fourth record written is the wrap
// record at position 0, and the entry that caused the wrap follows it.
TEST_F(Rslg, WrapsAtTheMaximum) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  RslgWrite(u'x', u"T01", u"first");
  EXPECT_EQ(Ids(ReadLog(log_)),
            (std::vector<std::string>{"aE00:     0700 20", "iE11:SCSA        ", "xT01:first"}));
  RslgWrite(u'x', u"T02", u"second");
  testing::internal::GetCapturedStderr();
  std::vector<Rec> recs = ReadLog(log_);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(Ids(recs), (std::vector<std::string>{"aE00:     2700 20", "xT02:second", "xT01:first"}));
  EXPECT_EQ(recs[0].var, "     2700 20.1-------- 360" + std::string(38, '-'));
  SysLogBlock* b = RslgBlock();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->wraps, 1u);
  EXPECT_EQ(b->position, 720u);
  EXPECT_EQ(b->version, 2);
}

// Another thread that wraps the log while this one writes its wrap record
// (the send hook runs inside that write) starts the file with a wrap record
// of its own too: whether a wrap writes one depends on the nesting of the
// wrapping thread alone.
std::atomic<int> g_otherWraps{0};
void WrapFromAnotherThread(const ORV_UTF16* id, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*) {
  if (std::u16string_view(id, 3) != u"E00" || g_otherWraps.fetch_add(1) != 0) return;
  std::thread([] {
    for (const char16_t* v : {u"other 1", u"other 2", u"other 3"}) RslgWrite(u'x', u"B01", v);
  }).join();
}

TEST_F(Rslg, AnotherThreadsWrapWritesItsWrapRecord) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  RslgWrite(u'x', u"T01", u"first");
  RslgSetSendHook(WrapFromAnotherThread);
  RslgWrite(u'x', u"T02", u"second");  // wraps; the hook's thread wraps again
  RslgSetSendHook(nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_otherWraps.load(), 2);  // this thread's wrap record, the other's
  EXPECT_EQ(Ids(ReadLog(log_)), (std::vector<std::string>{"aE00:     3700 20", "xB01:other 3", "xT02:second"}));
  EXPECT_EQ(RslgBlock()->wraps, 2u);
}

// A log without room for a record and its wrap record never takes the
// record: every write wraps again, and the 10th wrap stops the log with its
// line; the entry goes to the console.
TEST_F(Rslg, MaximumWithoutRoomBesideTheWrapRecordStops) {
  struct Case {
    const char* name;
    const char* maximum;
  } cases[] = {
      {"below one record", "100"},
      {"exactly one record", "360"},
      {"one record and a part", "719"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResetAll();
    if (ScsaArea != nullptr) ScsaDelete();
    unlink(log_.c_str());
    Set("rslg/max_diskspace/local", k.maximum);
    testing::internal::CaptureStderr();
    ScsaCreate();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rslgwr1(27): wrapping SysLog file does not end.\n"), std::string::npos) << err;
    EXPECT_EQ(RslgState, RSLG_STOPPED);
    EXPECT_NE(err.find("SysLog:i"), std::string::npos);  // the entry went to the console
    ASSERT_NE(RslgBlock(), nullptr);
    EXPECT_EQ(RslgBlock()->wraps, 10u);
    for (const Rec& r : ReadLog(log_)) EXPECT_EQ(std::string(1, r.type) + r.id, "aE00");
  }
}

SysLogRecord Record(char16_t type, const std::u16string& id, const std::u16string& stamp, const std::u16string& var) {
  SysLogRecord r;
  memset(&r, 0, sizeof r);
  r.type = type;
  memcpy(r.id, id.data(), 6);
  memcpy(r.stamp, stamp.data(), 32);
  std::u16string v = var;
  v.resize(64, u' ');
  memcpy(r.var, v.data(), 128);
  return r;
}

TEST_F(Rslg, FullFileContinuesAfterItsNewestRecord) {
  {
    std::ofstream out(log_, std::ios::binary);
    SysLogRecord recs[] = {Record(u'a', u"E00", u"2020010100000000", u"     6700 "),
                           Record(u'x', u"OLD", u"2024010100000000", u"newest"),
                           Record(u'x', u"OLD", u"2021010100000000", u"oldest")};
    out.write(reinterpret_cast<const char*>(recs), sizeof recs);
  }
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rslgwr1(21): Searching for overlap point in pre-existing SysLog file...\n"), std::string::npos);
  EXPECT_EQ(Ids(ReadLog(log_)), (std::vector<std::string>{"aE00:     6700", "xOLD:newest", "iE11:SCSA        "}));
  EXPECT_EQ(RslgBlock()->wraps, 5u);  // the wrap record's count less one
}

TEST_F(Rslg, ShortFileContinuesAtItsEnd) {
  Set("rslg/max_diskspace/local", "3600");
  {
    std::ofstream out(log_, std::ios::binary);
    SysLogRecord r = Record(u'x', u"OLD", u"2024010100000000", u"kept");
    out.write(reinterpret_cast<const char*>(&r), sizeof r);
    out.write("torn", 4);  // a torn record at the end is overwritten
  }
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Ids(ReadLog(log_)), (std::vector<std::string>{"xOLD:kept", "iE11:SCSA        "}));
}

TEST_F(Rslg, ConsoleFormWithoutScsa) {
  testing::internal::CaptureStderr();
  RslgWrite(u'x', u"E99", u"hello");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("rslgwr1(16): I cannot get addr of SCSA.\nSysLog:xE99", 0), 0u) << err;
  EXPECT_NE(err.find("\n\r      :"), std::string::npos);
  EXPECT_NE(err.find("hello"), std::string::npos);
  EXPECT_EQ(err.substr(err.size() - 2), "\n\r");
  // Three lines of 52, 64 and 64 units: the whole record and nothing beyond it.
  std::string form = err.substr(err.find("SysLog:"));
  EXPECT_EQ(form.size(), 7u + 52 + 9 + 64 + 9 + 64 + 2);
  EXPECT_EQ(form.substr(form.size() - 66), "hello" + std::string(59, ' ') + "\n\r");
  EXPECT_EQ(RslgState, RSLG_FAILED);
}

TEST_F(Rslg, IdentityFromTheTerminalStatus) {
  setenv("ORVUSER", "123:JOE", 1);
  unsetenv("DISPLAY");
  TsstInit(u"PROGRAM1");
  unsetenv("ORVUSER");
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  RslgWriteErrno(u"@(#) $Id: //src/diag/rslgwr1.cpp#3 $", 1234, 2);
  testing::internal::GetCapturedStderr();
  std::ifstream in(log_, std::ios::binary);
  in.seekg(2 * RSLG_RECORD_LEN);
  SysLogRecord r;
  in.read(reinterpret_cast<char*>(&r), sizeof r);
  EXPECT_EQ(A(std::u16string(r.id, 3)), "E07");
  EXPECT_EQ(char(r.type), 'j');
  EXPECT_EQ(A(std::u16string(r.user, 12)), "JOE         ");
  EXPECT_EQ(A(std::u16string(r.client, 3)), "123");
  EXPECT_EQ(A(std::u16string(r.terminal, 4)), "noTC");
  EXPECT_EQ(A(std::u16string(r.program, 40)), "PROGRAM1" + std::string(32, ' '));
  EXPECT_EQ(A(std::u16string(r.display, 8)), "this TTY");
  EXPECT_EQ(A(std::u16string(r.code, 2)), "TT");
  char pid[8];
  snprintf(pid, sizeof pid, "%5.5d", int(getpid()) % 100000);
  EXPECT_EQ(A(std::u16string(r.pid, 5)), std::string(pid).substr(0, 5));
  std::string var = A(std::u16string(r.var, 64));
  EXPECT_EQ(var.substr(0, 6), "000002");
  EXPECT_EQ(var.substr(6, 25), "No such file or directory");
  EXPECT_EQ(var.substr(53, 8), "rslgwr1 ");
  EXPECT_EQ(var.substr(61, 3), "234");
}

TEST(RslgModule, NameOfASourceIdentification) {
  struct Case {
    const char16_t* text;
    std::string name;  // "" when the text itself comes back
  } cases[] = {
      {u"@(#) $Id: //a/b/rslgwr1.cpp#4 $", "rslgwr1 "},
      {u"rstrw1", "rstrw1  "},
      {u"/x/longmodulename.c", ""},
      {u"abc def", "abc     "},
  };
  for (const Case& c : cases) {
    ORV_UTF16 out[9] = {};
    const ORV_UTF16* r = RslgModuleName(c.text, out);
    if (c.name.empty()) EXPECT_EQ(r, c.text);
    else EXPECT_EQ(A(std::u16string(r, 8)), c.name);
  }
}

// ---- two processes through one SysLog block ----

// The helper role: attach the SCSA of the test's system and write entries.
// Arguments: the writer's name, the log file, the number of entries and the
// hold folder ("" for none).
int writerRole(const lktest::HelperArgs& args) {
  if (args.size() != 4) return 2;
  const std::string& role = args[0];
  Set("rslg/local/file", args[1].c_str());
  Set("scsa/shm/size", "4096");
  int n = atoi(args[2].c_str());
  if (ScsaAttach() == nullptr) return 3;
  for (int i = 0; i < n; i++) {
    std::u16string v = U16(role + "-" + std::to_string(i));
    RslgWrite(u'x', u"T01", v.c_str());
  }
  // With a hold folder the helper keeps the SCSA attached until the test has
  // looked at it: it marks itself done and waits for the release file.
  if (const std::string& hold = args[3]; !hold.empty()) {
    std::ofstream(hold + "/done-" + role) << "x";
    for (int i = 0; i < 3000 && access((hold + "/release").c_str(), F_OK) != 0; i++) usleep(10000);
  }
  return RslgState == RSLG_READY ? 0 : 4;
}
bool registered = lktest::RegisterHelper("rslg-writer", writerRole);

pid_t Spawn(const std::string& role, const std::string& file, int count, const std::string& hold = "") {
  lktest::HelperOptions opt;
  opt.args = {role, file, std::to_string(count), hold};
  opt.readLines = false;
  return lktest::StartHelper("rslg-writer", opt).pid;
}

TEST_F(Rslg, TwoProcessesShareTheRing) {
  Set("rslg/max_diskspace/local", "3600");
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);  // the file holds the new-file wrap record and E11
  pid_t a = Spawn("A", log_, 20), b = Spawn("B", log_, 20);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int sa = -1, sb = -1;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  // 2 + 40 entries and one wrap record per lap after the first: 46 records in
  // 5 laps of 10, the last lap 6 records long.
  SysLogBlock* blk = reinterpret_cast<SysLogBlock*>(reinterpret_cast<uint8_t*>(ScsaArea) + ScsaArea->slgOffset);
  EXPECT_EQ(blk->wraps, 4u);
  EXPECT_EQ(blk->position, 6u * RSLG_RECORD_LEN);
  std::vector<Rec> recs = ReadLog(log_);
  ASSERT_EQ(recs.size(), 10u);
  std::set<std::string> seen;
  int wrapRecords = 0;
  for (const Rec& r : recs) {
    EXPECT_TRUE(seen.insert(r.var).second) << "twice: " << r.var;
    if (r.type == 'a') {
      wrapRecords++;
      EXPECT_EQ(r.var.substr(0, 6), "     5");
    } else {
      EXPECT_EQ(r.id, "T01");
      EXPECT_TRUE(r.var[0] == 'A' || r.var[0] == 'B') << r.var;
    }
  }
  EXPECT_EQ(wrapRecords, 1);
  EXPECT_EQ(recs[0].type, 'a');
}

}  // namespace

namespace {

using namespace rslgtest;

// Removing the SCSA takes the writer off its block: later entries go to the
// console instead of into unmapped memory.
TEST_F(Rslg, CleanupDetachesTheWriter) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  ASSERT_NE(RslgBlock(), nullptr);
  EXPECT_TRUE(ScsaCleanup());
  EXPECT_EQ(ScsaArea, nullptr);
  EXPECT_EQ(RslgBlock(), nullptr);
  RslgWrite(u'x', u"T09", u"after");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SysLog:iE12"), std::string::npos);
  EXPECT_NE(err.find("SysLog:xT09"), std::string::npos);
  EXPECT_EQ(Ids(ReadLog(log_)), (std::vector<std::string>{"aE00:     0700 20", "iE11:SCSA        "}));
}

// A writer that finds the SysLog block still being set up (version 0) or an
// area whose header is not complete (free offset 0) waits in 10 ms sleeps
// through the system-call table: it goes on once the creator is done, and
// gives up after 5 s (block) or 2 s (header).
namespace startwait {
int sleeps = 0, readyAt = 0;  // the creator is done at that sleep (0: never)
std::atomic_ref<uint8_t>* version = nullptr;
std::atomic_ref<uint32_t>* freeOffset = nullptr;
uint32_t freeWhenDone = 0;
int sleep10ms(const struct timespec* req, struct timespec*) {
  EXPECT_EQ(req->tv_sec, 0);
  EXPECT_EQ(req->tv_nsec, 10 * 1000 * 1000);
  if (++sleeps == readyAt) {
    if (version != nullptr) version->store(RSLG_VERSION);
    if (freeOffset != nullptr) freeOffset->store(freeWhenDone);
  }
  return 0;
}
}  // namespace startwait

TEST_F(Rslg, StartUpWaitsForTheCreatorThenGivesUp) {
  struct Case {
    bool block;  // the SysLog block (else the area's header)
    int readyAt, sleeps;
    bool attached;
  } cases[] = {{true, 3, 3, true}, {true, 0, 500, false}, {false, 3, 3, true}, {false, 0, 200, false}};
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  ASSERT_NE(RslgBlock(), nullptr);
  ScsaHeader* area = ScsaArea;
  std::atomic_ref<uint8_t> version(RslgBlock()->version);
  std::atomic_ref<uint32_t> freeOffset(area->freeOffset);
  const uint32_t used = freeOffset.load();
  for (const Case& c : cases) {
    startwait::sleeps = 0;
    startwait::readyAt = c.readyAt;
    startwait::version = c.block ? &version : nullptr;
    startwait::freeOffset = c.block ? nullptr : &freeOffset;
    startwait::freeWhenDone = used;
    OsSysOverride sys("start-up wait");
    sys->nanosleep = startwait::sleep10ms;
    if (c.block) {
      RslgInit(3);
      version.store(0);
      RslgAttach();
      EXPECT_EQ(RslgState != RSLG_FAILED, c.attached) << c.readyAt;
      version.store(RSLG_VERSION);
    } else {
      freeOffset.store(0);
      ScsaArea = nullptr;  // as a process that has not attached yet
      EXPECT_EQ(ScsaAttach() != nullptr, c.attached) << c.readyAt;
      freeOffset.store(used);
      ScsaArea = area;
    }
    EXPECT_EQ(startwait::sleeps, c.sleeps) << c.block << " " << c.readyAt;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Version of SysLog block in SCSA still zero. I'll wait"), std::string::npos) << err;
  EXPECT_NE(err.find("Version of SysLog block in SCSA should be 2 but is 0"), std::string::npos) << err;
}

TEST_F(Rslg, InitClosesAndStartsAgain) {
  testing::internal::CaptureStderr();
  ASSERT_NE(ScsaCreate(), nullptr);
  EXPECT_EQ(RslgState, RSLG_READY);
  RslgInit(3);
  EXPECT_EQ(RslgState, RSLG_INIT);
  RslgWrite(u'x', u"T01", u"again");  // attaches the block that is there and goes on
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(RslgState, RSLG_READY);
  EXPECT_EQ(Ids(ReadLog(log_)), (std::vector<std::string>{"aE00:     0700 20", "iE11:SCSA        ", "xT01:again"}));
}

}  // namespace

namespace {

using namespace rslgtest;

// Two processes start at once with no SCSA: one creates the area and the
// SysLog block, the other attaches both; neither falls back to the console,
// the area's creation is logged once and every entry gets a record of its own.
TEST_F(Rslg, TwoProcessesStartAtOnce) {
  Set("rslg/max_diskspace/local", "36000");
  pid_t a = Spawn("A", log_, 15, dir_), b = Spawn("B", log_, 15, dir_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  struct Release {
    std::string dir;
    pid_t a, b;
    int codes[2] = {-1, -1};
    void Now() {
      if (a < 0) return;
      std::ofstream(dir + "/release") << "x";
      int st = 0;
      waitpid(a, &st, 0);
      codes[0] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      waitpid(b, &st, 0);
      codes[1] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      a = b = -1;
    }
    ~Release() { Now(); }
  } release{dir_, a, b};
  for (int i = 0; i < 3000; i++) {
    if (access((dir_ + "/done-A").c_str(), F_OK) == 0 && access((dir_ + "/done-B").c_str(), F_OK) == 0) break;
    usleep(10000);
  }
  ASSERT_TRUE(ScsaExists());
  ASSERT_NE(ScsaArea->slgOffset, 0u);
  SysLogBlock* blk = reinterpret_cast<SysLogBlock*>(reinterpret_cast<uint8_t*>(ScsaArea) + ScsaArea->slgOffset);
  EXPECT_EQ(blk->version, 2);
  EXPECT_EQ(blk->wraps, 0u);
  EXPECT_EQ(blk->position, 32u * RSLG_RECORD_LEN);
  std::vector<Rec> recs = ReadLog(log_);
  ASSERT_EQ(recs.size(), 32u);
  std::set<std::string> seen;
  int created = 0, newFile = 0;
  for (const Rec& r : recs) {
    EXPECT_TRUE(seen.insert(r.var).second) << "twice: " << r.var;
    if (r.id == "E11") created++;
    if (r.id == "E00") newFile++;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(newFile, 1);
  EXPECT_EQ(recs[0].id, "E00");
  release.Now();
  EXPECT_EQ(release.codes[0], 0);  // 4: the helper's writer ended without its file
  EXPECT_EQ(release.codes[1], 0);
}

}  // namespace
