// Test drivers: a lock, a release and a listing from the test parameters on
// LOCAL and SHORTCUT_FOR_TEST, the owner-block road, the collision write-back
// and the delay on reject, the refusals, the variable filler and the snapshot
// routines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "os/osseam.h"
#include "periphery_fixture.h"
#include "support/support.h"

using namespace enqtest;

namespace {

// One function-local list holds every delay the fake sleep records; it outlives a single test, so
// SetUp clears it.
std::vector<int32_t>& Sleeps() {
  static std::vector<int32_t> s;
  return s;
}
// The driver's delays in milliseconds; none of them sleeps.
int fakeSleep(const struct timespec* req, struct timespec*) {
  // Records the request in milliseconds and returns at once: 2 s and 150000000 ns give 2000 + 150
  // = 2150.
  Sleeps().push_back(int32_t(req->tv_sec * 1000 + req->tv_nsec / 1000000));
  return 0;
}

void set(const char16_t* name, const std::u16string& value) { ASSERT_EQ(AcSetParam(name, value.c_str()), 0); }

std::string param(const char16_t* name) {
  const AcTestParam* p = AcFindParam(name);
  return p != nullptr ? U8(std::u16string(p->Value, size_t(p->Length))) : "<none>";
}

// A granule parameter: 30-unit name, mode, argument.
std::u16string granule(const std::u16string& name, ORV_UTF16 mode, const std::u16string& arg) {
  // Only the name is padded, to ENQ_NAME_LN units; the argument follows the one-unit mode as
  // given.
  return FieldText(name, ENQ_NAME_LN) + mode + arg;
}

// Each test starts with an empty parameter table, a zero retry count and no recorded sleeps, and
// the driver's nanosleep goes to fakeSleep.
class TestDrvTest : public PeripheryTest {
 protected:
  OsSysOverride sys_{"testdrv-sleeps"};
  void SetUp() override {
    // The base fixture is set up first, so the resets below act on the state it prepared.
    PeripheryTest::SetUp();
    AcClearParams();
    AcResetRetryCount();
    Sleeps().clear();
    // From here the driver's delays are only recorded, so a delay of seconds costs the test
    // nothing.
    sys_->nanosleep = fakeSleep;
  }
  void TearDown() override {
    AcClearParams();
    PeripheryTest::TearDown();
  }
  // The owner of the driver's requests.
  void owner(const std::u16string& user) {
    set(u"USER", FieldText(user, ENQ_KEY_LN));
    set(u"USVB", FieldText(user + u"-VB", ENQ_KEY_LN));
    set(u"ENQOBJ", u"DRVOBJ");
    set(u"USTP", u"1");
    set(u"CLIENT", u"001");
    set(u"UNAME", u"DRIVER");
    set(u"TCODE", u"TDRV");
    set(u"SYNCHRON", u"X");
  }
  // A listing of everything from the parameters.
  std::vector<std::string> listFromParams() {
    set(u"UNAME", u"*");
    set(u"CLIENT", u"*");
    set(u"GRANULE", u"*");
    set(u"ARG", u"*");
    // The collector is installed only around the query and removed afterwards, so later driver
    // calls add no lines.
    Lines().clear();
    EnqSetFpToStoreInfo(CollectLine);
    EXPECT_EQ(EnqQueryFromParams(), ORV_O_K);
    EnqSetFpToStoreInfo(nullptr);
    std::vector<std::string> out;
    // Each line starts with the owner's key field and one separator; cutting ENQ_KEY_LN + 1
    // characters leaves "name|argument|mode", and the sort makes the order in which entries are
    // listed irrelevant.
    for (const std::string& l : Lines()) out.push_back(l.substr(ENQ_KEY_LN + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(TestDrvTest, LockReleaseAndListingFromTheParameters) {
  // Both passes run the same lock and release; the table is rebuilt for each, so the second pass
  // cannot see the first pass's entries.
  for (int32_t loc : {ENQ_COM_LOCAL, ENQ_COM_SHORTCUT_FOR_TEST}) {
    SCOPED_TRACE(EnqLocationName(loc));
    // The old table is released before the new one is built.
    table_.reset();
    table_ = std::make_unique<lktest::HeapTable>(600000);
    ASSERT_TRUE(table_->ok());
    ProcessLocation = loc;
    AcClearParams();
    owner(u"DRIVER-OWNER");
    set(u"OPCODE", u"1");
    set(u"01", granule(u"TAB", u'E', u"K1"));
    // The older form: 10-unit name, mode, 120-unit argument.
    set(u"02", FieldText(u"OLDTAB", 10) + u'X' + FieldText(u"K2", 120));
    // OPCODE 1 locks both granules, the new-style one and the older 10/120-unit one, in one
    // request.
    EXPECT_EQ(AcEnque(), ORV_O_K);
    EXPECT_EQ(listFromParams(), (std::vector<std::string>{"OLDTAB|K2|X", "TAB|K1|E"}));

    // OPCODE 2 with only TAB releases that granule; OLDTAB stays, as the listing below shows.
    AcClearParams();
    owner(u"DRIVER-OWNER");
    set(u"OPCODE", u"2");
    set(u"01", granule(u"TAB", u'E', u"K1"));
    EXPECT_EQ(AcEnque(), ORV_O_K);
    EXPECT_EQ(listFromParams(), (std::vector<std::string>{"OLDTAB|K2|X"}));
  }
  EXPECT_TRUE(TraceHas("...OPCODE = 1"));
  EXPECT_TRUE(TraceHas("full STAMP: "));
  EXPECT_TRUE(TraceHas("Enqueue: old style granule length"));
  EXPECT_TRUE(TraceHas("...UNAME = *"));
  EXPECT_TRUE(TraceHas("...GRANULE = *"));
  EXPECT_TRUE(TraceHas("this message is valid in diagnostics mode only")) << "the listing took the in-process road";
}

TEST_F(TestDrvTest, OwnerBlockRoadThroughTheClientCall) {
  set(u"C_CALL_TEST", u"X");
  set(u"OPCODE", u"1");
  set(u"USER", FieldText(u"BLOCK-OWNER", ENQ_KEY_LN));
  set(u"USVB", FieldText(u"BLOCK-OWNER-VB", ENQ_KEY_LN));
  set(u"USTP", u"N");
  set(u"CLIENT", u"001");
  set(u"UNAME", FieldText(u"BLOCKUSER", ENQ_UNAME_LN));
  set(u"TCODE", FieldText(u"TBLK", ENQ_TCODE_LN));
  set(u"ENQOBJ", FieldText(u"BLKOBJ", ENQ_OBJ_LN));
  set(u"01", granule(u"BTAB", u'X', FieldText(u"BK1", ENQ_ARG_LN)));
  // The client-call road is chosen by C_CALL_TEST, with each field padded to its full length.
  EXPECT_EQ(AcEnque(), ORV_O_K);
  // The owner type is read back from EnqGlobalReq: 'N' is stored as '2'.
  EXPECT_EQ(EnqGlobalReq.UsTp[0], u'2') << "'N' stands for no owner type";
  std::vector<std::string> lines = List();
  ASSERT_EQ(lines.size(), 1u);
  // Cutting ENQ_KEY_LN characters keeps the separator in front of the granule name.
  EXPECT_EQ(lines[0].substr(ENQ_KEY_LN), "|BTAB|BK1|X");
  // The client call's own checks hold: a short user name is refused.
  set(u"UNAME", u"SHORT");
  // Only UNAME changed from the accepted request above, so the refusal comes from its short
  // length.
  EXPECT_EQ(AcEnque(), ENQ_ERROR);
}

TEST_F(TestDrvTest, CollisionDataAndDelayOnReject) {
  Owner holder(u"HOLDER", u"HOLDER-VB");
  holder.uname = FieldText(u"HOLDUSER", ENQ_UNAME_LN);
  holder.obj = FieldText(u"HOLDOBJ", ENQ_OBJ_LN);
  // The holder locks K1 first, so the driver's request for K1 collides with it.
  ASSERT_EQ(holder.op(u'1', {{u'X', u"K1"}}), ORV_O_K);
  owner(u"TRIER");
  set(u"OPCODE", u"1");
  set(u"01", granule(u"TAB", u'E', u"K1"));
  set(u"OWN_COLLISIONS", u"xxx");
  set(u"DELAY_ON_REJECT", u"2");
  // Jitter and logging settings for the delay; the test accepts any delay from 2000 to 2200 ms for
  // DELAY_ON_REJECT "2".
  delay_jitter = 400;
  delay_max_refine = 1;
  delay_log_time = 4;
  delay_log_level = 2;
  EXPECT_EQ(AcEnque(), ENQ_FAIL);
  // On the collision the holder's user name and object are written back into parameters.
  EXPECT_EQ(param(u"COLLISION_UNAME"), "HOLDUSER    ");
  EXPECT_EQ(param(u"COLLISION_OBJECT"), "HOLDOBJ         ");
  // A three-unit OWN_COLLISIONS is overwritten with "000".
  EXPECT_EQ(param(u"OWN_COLLISIONS"), "000");
  ASSERT_EQ(Sleeps().size(), 1u);
  EXPECT_GE(Sleeps()[0], 2000);
  EXPECT_LE(Sleeps()[0], 2000 + 200);
  // One refusal with a 2-second delay moves the retry counter to 2; the next moves it to 4, a
  // multiple of delay_log_time 4, which produces the retry log line.
  EXPECT_EQ(AcRetryCount(), 2);
  EXPECT_TRUE(TraceHas("AcEnque: delay " + std::to_string(Sleeps()[0]) + " ms"));
  EXPECT_FALSE(TraceHas("Appl.lock retry"));
  // The second refusal makes the counter a multiple of enque/delay_log_time.
  EXPECT_EQ(AcEnque(), ENQ_FAIL);
  EXPECT_EQ(AcRetryCount(), 4);
  EXPECT_TRUE(TraceHas("Appl.lock retry: 4s Uname:DRIVER"));
  EXPECT_TRUE(TraceHas("lock collision with Uname:HOLDUSER"));

  // An OWN_COLLISIONS of another length is logged and left alone; no delay
  // without a digit.
  set(u"OWN_COLLISIONS", u"x");
  set(u"DELAY_ON_REJECT", u"N");
  // The one-unit OWN_COLLISIONS stays "x" and is logged; "N" carries no digit, so the sleep count
  // stays at 2.
  EXPECT_EQ(AcEnque(), ENQ_FAIL);
  EXPECT_EQ(param(u"OWN_COLLISIONS"), "x");
  EXPECT_TRUE(TraceHas("***LOG GE1=> 1OWN_COLLISIONS"));
  EXPECT_EQ(Sleeps().size(), 2u);
}

TEST_F(TestDrvTest, RefusalsAndRoutes) {
  struct Case {
    const char* what;
    std::function<void()> change;
    int rc;
    const char* line;
  };
  // Each case changes one thing in an otherwise valid lock request and names the return code and
  // the trace line it must produce.
  const Case cases[] = {
      {"opcode 7 ends the driver", [] { set(u"OPCODE", u"7"); }, ORV_O_K, "...OPCODE = 7"},
      {"no route", [] { set(u"OPCODE", u"q"); }, ENQ_INVALID_REQUEST, "***LOG GE6=> q"},
      {"bad owner type", [] { set(u"USTP", u"9"); }, ENQ_ERROR, "Enqueue: USTP = 9 invalid argument"},
      {"short granule", [] { set(u"01", u"TAB E K1"); }, ENQ_ERROR, "Invalid parameter length: Granule"},
      {"bad mode", [] { set(u"01", granule(u"TAB", u'Q', u"K1")); }, ENQ_ERROR, "Invalid parameter value"},
      {"stamp through EnqueOp", [] { set(u"OPCODE", u"N"); }, ORV_O_K, "*************** EnqueOp"},
  };
  for (const Case& c : cases) {
    AcClearParams();
    owner(u"REFUSED");
    set(u"OPCODE", u"1");
    set(u"01", granule(u"TAB", u'E', u"K1"));
    c.change();
    // The request's opcode is overwritten before each call, so the outcome cannot come from a
    // value left by the previous case.
    EnqGlobalReq.OpCode[0] = u'Z';
    EXPECT_EQ(AcEnque(), c.rc) << c.what;
    EXPECT_TRUE(TraceHas(c.line)) << c.what;
  }
  // A missing object is logged and refused.
  AcClearParams();
  owner(u"REFUSED");
  // ENQOBJ is made unnamed in place rather than cleared, so a lookup by name no longer finds it.
  AcFindParam(u"ENQOBJ")->Name[0] = 0;
  set(u"OPCODE", u"1");
  EXPECT_EQ(AcEnque(), ENQ_INVALID_REQUEST);
  EXPECT_TRUE(TraceHas("***LOG GE1=> 1 ENQOBJ"));
  // The refused request locked nothing.
  EXPECT_TRUE(List().empty());
}

TEST_F(TestDrvTest, VariablesForAnEnqueueTest) {
  set(u"DELAY_MAX", u"....");
  set(u"DELAY_MAX_REFINE", u"....");
  set(u"HEX0", u"xxxxx");
  set(u"TEXT", u"0123456789");
  set(u"TEXTHASH", u"..........");
  delay_max = 5;
  delay_max_refine = 12;
  // AcEnqueWC fills each named variable by its pattern: four-unit numbers zero-padded (5 gives
  // "0005", 12 gives "0012"), HEX0 with '@' over its five units, TEXT with ten digits or capitals,
  // TEXTHASH with digits.
  EXPECT_EQ(AcEnqueWC(), ORV_O_K);
  EXPECT_EQ(param(u"DELAY_MAX"), "0005");
  EXPECT_EQ(param(u"DELAY_MAX_REFINE"), "0012");
  EXPECT_EQ(param(u"HEX0"), "@@@@@");
  std::string text = param(u"TEXT"), hash = param(u"TEXTHASH");
  EXPECT_EQ(text.size(), 10u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << text;
  EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << hash;
  EXPECT_TRUE(TraceHas("AcEnqueWC. Fill Wildcard String(Size = 5): @"));
  EXPECT_TRUE(TraceHas("AcEnqueWC: Hash " + text + " "));
  // A number goes only into a variable of length 4.
  set(u"DELAY_MAX", u"...");
  // DELAY_MAX now has three units; the call is refused and the value is left unchanged.
  EXPECT_EQ(AcEnqueWC(), ENQ_INVALID_REQUEST);
  EXPECT_EQ(param(u"DELAY_MAX"), "...");
}

TEST_F(TestDrvTest, ParameterTableHoldsItsEntries) {
  const std::u16string tooLong(AC_PARAM_NAME_LN + 1, u'N');
  // Names longer than AC_PARAM_NAME_LN and empty names are refused.
  EXPECT_EQ(AcSetParam(tooLong.c_str(), u"v"), ENQ_ERROR);
  EXPECT_EQ(AcSetParam(u"", u"v"), ENQ_ERROR);
  const std::u16string longValue(AC_PARAM_VALUE_LN + 10, u'v');
  ASSERT_EQ(AcSetParam(u"LONG", longValue.c_str()), 0);
  // A value longer than AC_PARAM_VALUE_LN is accepted and cut to that length.
  EXPECT_EQ(AcFindParam(u"LONG")->Length, AC_PARAM_VALUE_LN);
  // LONG plus P1 to P(AC_PARAM_COUNT - 1) fill the table exactly.
  for (int i = 1; i < AC_PARAM_COUNT; ++i)
    ASSERT_EQ(AcSetParam(U16("P" + std::to_string(i)).c_str(), u"x"), 0) << i;
  // A new name in a full table is refused, yet an existing name can still be given a new value.
  EXPECT_EQ(AcSetParam(u"ONE_TOO_MANY", u"x"), ENQ_ERROR);
  EXPECT_EQ(AcSetParam(u"P7", u"replaced"), 0);
  EXPECT_EQ(param(u"P7"), "replaced");
}

TEST_F(TestDrvTest, SnapshotRoutines) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The snapshot dumps are found in dir_ after the working directory is moved there; the original
  // directory is restored after the dump is read.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EnqSnapshotStoreReset();
  // Dumping is switched on before the first snapshot call, so enter and exit lines of both
  // routines reach the dump.
  EnqSnapDump = 1;
  int32_t id = 0;
  EXPECT_EQ(TestSnapAlloc(60000, &id), ORV_O_K);
  EXPECT_GT(id, 0);
  EXPECT_EQ(EnqSnapshotsInUse(), 1);
  EXPECT_TRUE(TraceHas("TestSnapAlloc: rtc=0, Id=" + std::to_string(id) + " SizeMax=60000"));
  EXPECT_EQ(TestSnapFree(id), ORV_O_K);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  EXPECT_TRUE(TraceHas("EnqFreeSnapshot() rtc = 0"));
  // Freeing the same id a second time answers ENQ_ERROR, traced as rc 8.
  EXPECT_EQ(TestSnapFree(id), ENQ_ERROR);
  EXPECT_TRUE(TraceHas("EnqFreeSnapshot() rtc = 8"));
  // The dumps stay open for the process; a command it starts inherits none.
  std::vector<std::string> open = lktest::OpenFilesUnder(dir_);
  // Both dump files, named with the process id, are still open here.
  for (const char* pre : {"ENQSNAPDUMP_", "ENQSNAPPCKDUMP_"})
    EXPECT_NE(std::find(open.begin(), open.end(), std::string(pre) + std::to_string(getpid())), open.end())
        << testing::PrintToString(open);
  // The dump is read only after dumping is switched off and the store reset.
  EnqSnapDump = 0;
  EnqSnapshotStoreReset();
  std::ifstream in(dir_ + "/ENQSNAPDUMP_" + std::to_string(getpid()));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string dump = ss.str();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_NE(dump.find("TestSnapAlloc enter"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TestSnapAlloc exit"), std::string::npos);
  EXPECT_NE(dump.find("TestSnapFree enter"), std::string::npos);
  EXPECT_NE(dump.find("TestSnapFree exit"), std::string::npos);
}
