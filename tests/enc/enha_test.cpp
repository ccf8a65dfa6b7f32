// The high-availability client against the vendor library stand-in of peers/
// (HPSOM_HOME names its folder): identifier and library path, load failures,
// connect and its status reports, the lock road of REMOTEHA with collisions,
// a failed send that drops the library and the reconnect of the next request,
// answers of the wrong size, shutdown.
//
// Each case runs in a process of its own (ctest runs the cases one by one);
// the stand-in stays loaded once loaded, with its table and call counters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enc/enc.h"
#include "enq/extform_fixture.h"
#include "enc/client_id.h"
#include "enc/road_lock.h"
#include "os/dl.h"
#include "support/in_order.h"
#include "support/ipc_system.h"

using lktest::FieldText;

namespace {

// Environment variables set for one case, restored afterwards.
class EnvGuard {
 public:
  // Saves the variable's current value before overwriting it, so the destructor can put it back;
  // the third argument of setenv replaces any existing value.
  void set(const char* name, const std::string& value) {
    keep(name);
    setenv(name, value.c_str(), 1);
  }
  // Also saves the current value before removing it, so a variable a case removes comes back
  // afterwards.
  void unset(const char* name) {
    keep(name);
    unsetenv(name);
  }
  // Restores in the reverse order of saving, so when one name was saved twice the earliest value
  // is applied last. Example: SetUp unsets HPSOM_FAIL, saving the outer value, and a case then
  // sets it, saving "absent". Replaying backwards first unsets it, then restores the outer value.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
      else unsetenv(it->name.c_str());
    }
  }

 private:
  // had separates an absent variable from one set to the empty string, which value alone cannot
  // tell apart.
  struct Saved {
    std::string name, value;
    bool had;
  };
  void keep(const char* name) {
    const char* v = getenv(name);
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  std::vector<Saved> saved_;
};

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Overlapping occurrences count too, because each search resumes one past the previous hit:
// count("aaa", "aa") is 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Enha : public exttest::ExtTest {
 protected:
  void SetUp() override {
    ExtTest::SetUp();
    env_.set("HPSOM_HOME", LK_HPSOM_DIR);
    env_.set("HPSOM_LOG", dir_ + "/hpsom.log");
    env_.set("HPSOM_TRACE", dir_ + "/dev_hpsom");
    for (const char* n : {"HPSOM_FAIL", "HPSOM_SIZE", "HPSOM_COMPONENTS", "HPSOM_ROLES", "HPSOM_NAME",
                          "HPSOM_VERSION", "HPSOM_ARGS"})
      env_.unset(n);
    enqtest::Profile()[u"ENHA_Identifier"] = u"ABC_00_HPSOM_ENQUEUE";
    // The reset comes after the environment and profile are in place, so the cached path and
    // identifier are built from this case's values.
    EnhaResetForTest();
  }
  void TearDown() override {
    // Disconnect ignores its result, because many cases end already disconnected or with the
    // library dropped; the reset then clears the cached path and identifier.
    ENHA_Disconnect();
    EnhaResetForTest();
    ExtTest::TearDown();
  }
  std::string Calls() { return readFile(dir_ + "/hpsom.log"); }
  std::u16string Path() { return EnhaLibraryPath(); }

  EnvGuard env_;
};

// ---- identifier and path ------------------------------------------------------------

TEST_F(Enha, IdentifierFromTheProfileOrSystemNameAndNumber) {
  // Runs the shared identifier cases against the HA client; the trace is passed as a lambda, so
  // each check reads it at the moment it checks.
  const enctest::IdClient ha{u"ENHA_Identifier", u"none", "HPSOM_ENQUEUE", EnhaResetForTest, ENHA_Identifier,
                             ENHA_IdentifierA7};
  for (const enctest::IdCase& c : enctest::CommonIdCases(ha, u"MY_HA_ID"))
    enctest::CheckIdentifier(ha, c, [&] { return Trace(); });
}

TEST_F(Enha, IdentifierIsCutAt127AndNarrowedTo7Bit) {
  // A first character outside 7 bits, then 200 'x': the wide identifier is cut to 127 units, and
  // the narrowed form shows that first character as '#' followed by 126 'x'.
  enqtest::Profile()[u"ENHA_Identifier"] = u"\u00e4" + std::u16string(200, u'x');
  EXPECT_EQ(std::u16string(ENHA_Identifier()).size(), 127u);
  std::string a7 = ENHA_IdentifierA7();
  EXPECT_EQ(a7, "#" + std::string(126, 'x'));
}

// The path is cached. With no HPSOM_HOME after a reset, the built-in folder is used. Setting
// HPSOM_HOME without a reset keeps the cached path, and only the next reset picks up /opt/ha.
TEST_F(Enha, LibraryPathFromHpsomHomeOrTheBuiltInFolder) {
  env_.unset("HPSOM_HOME");
  EnhaResetForTest();
  EXPECT_EQ(enqtest::U8(EnhaLibraryPath()), "/var/opt/hpsom/Runtime/libhpsom.dll");
  env_.set("HPSOM_HOME", "/opt/ha");
  EXPECT_EQ(enqtest::U8(EnhaLibraryPath()), "/var/opt/hpsom/Runtime/libhpsom.dll") << "built once";
  EnhaResetForTest();
  EXPECT_EQ(enqtest::U8(EnhaLibraryPath()), "/opt/ha/libhpsom.dll");
}

// ---- loading and connecting -----------------------------------------------------------

TEST_F(Enha, MissingLibraryOrNullEntryGivesStateZeroAndTheErrorLine) {
  struct Case {
    const char* home;  // null: the stand-in's folder
    const char* fail;
  } cases[] = {{"empty", ""}, {nullptr, "entry"}};
  for (const Case& c : cases) {
    std::string home = c.home ? dir_ + "/" + c.home : std::string(LK_HPSOM_DIR);
    env_.set("HPSOM_HOME", home);
    env_.set("HPSOM_FAIL", c.fail);
    EnhaResetForTest();
    // Both ways give 8, state unknown, the same load-failure line with the full path, no library
    // held, and 8 again for a request.
    EXPECT_EQ(ENHA_Connect(), 8);
    EXPECT_EQ(EnhaState(), ENHA_ST_UNKNOWN);
    std::string line = "ENHA_Connect(): Failed to load the HP HA library " + home + "/libhpsom.dll - ";
    EXPECT_NE(Trace().find(line), std::string::npos) << Trace();
    EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 0);
    uint8_t form[64] = {};
    uint8_t* answer = nullptr;
    EXPECT_EQ(ENHA_DoRequest(form, 4096, 1, &answer), 8);
  }
  EXPECT_EQ(count(Calls(), "entry"), 2u) << "the missing library is never entered";
}

// HPSOM_NAME and HPSOM_VERSION shape the description the client prints in its connect and
// configuration lines.
TEST_F(Enha, ConnectReportsStateReplicationAndConfiguration) {
  env_.set("HPSOM_NAME", "Vendor HA");
  env_.set("HPSOM_VERSION", "7.2");
  ASSERT_EQ(ENHA_Connect(), 0);
  EXPECT_EQ(EnhaState(), ENHA_ST_RUNNING);
  std::string t = Trace();
  for (const char* line : {
           "ENHA_Connect(): Connecting to HA Enqueue Server.\n",
           "enhaclnt: Starting to connect to Vendor HA 'ABC_00_HPSOM_ENQUEUE'.\n",
           "ENHA_Connect(): hpsom_wp_connect() OK\n",
           "enhaclnt: Running and connected to Vendor HA 'ABC_00_HPSOM_ENQUEUE'.\n",
           "enhaclnt: 1 HA Replication Components (* = unavailable): lktabsrv=primary  \n",
           "enhaclnt: Vendor HA version 7.2. 1 Components Configured for Role=ENQUEUE.\n",
           "enhaclnt:  >>> lktabsrv configured for role ENQUEUE\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  // Order matters: the start line must come before the running line.
  EXPECT_LT(t.find("Starting to connect"), t.find("Running and connected"));
  EXPECT_NE(Calls().find("connect ABC_00_HPSOM_ENQUEUE"), std::string::npos);
  // Connected already: nothing more.
  size_t before = Trace().size();
  // A second connect while running writes nothing to the trace and keeps the single load.
  EXPECT_EQ(ENHA_Connect(), 0);
  EXPECT_EQ(Trace().size(), before);
  EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 1);
}

TEST_F(Enha, LibraryWithoutDescriptionConnectsUnderTheBuiltInName) {
  // With the description call failing, the client still connects and uses a built-in name and
  // "Version Unknown" in its lines.
  env_.set("HPSOM_FAIL", "describe");
  ASSERT_EQ(ENHA_Connect(), 0);
  EXPECT_NE(Trace().find("enhaclnt: Running and connected to Somersault Client Library Implementation "
                         "'ABC_00_HPSOM_ENQUEUE'.\n"),
            std::string::npos);
  EXPECT_NE(Trace().find("Somersault Client Library Implementation version Version Unknown."), std::string::npos);
}

TEST_F(Enha, RefusedConnectDropsTheLibraryWithStateLost) {
  // "connect@1" makes only the first connect fail, as the last assertion shows: a fresh connect
  // loads the library again and succeeds.
  env_.set("HPSOM_FAIL", "connect@1");
  EXPECT_EQ(ENHA_Connect(), 8);
  EXPECT_EQ(EnhaState(), ENHA_ST_LOST);
  std::string t = Trace();
  EXPECT_NE(t.find("ENHA_Connect(): hpsom_wp_connect() returned error 9"), std::string::npos);
  // Never made, so never lost.
  EXPECT_NE(t.find("enhaclnt: Connection to HA Test Vendor Library 'ABC_00_HPSOM_ENQUEUE' could not be made."),
            std::string::npos) << t;
  EXPECT_EQ(t.find("has been lost"), std::string::npos) << t;
  // After the refusal the library is released and the state is LOST.
  EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 0);
  EXPECT_EQ(ENHA_Connect(), 0) << "the second connect is accepted";
}

// ---- status reports -----------------------------------------------------------------------

TEST_F(Enha, ReplicationStatusNamesAtMostThreeComponents) {
  // "-" gives no components, and fewer than three are padded with trailing spaces. An unavailable
  // component shows as "=*", and only the first three of four are named. A long name is cut to 15
  // characters ("averyveryverylo") and its value is shortened too.
  struct Case {
    const char* components;
    const char* line;
  } cases[] = {
      {"-", "enhaclnt: 0 HA Replication Components (* = unavailable):   \n"},
      {"node1=up", "enhaclnt: 1 HA Replication Components (* = unavailable): node1=up  \n"},
      {"a=1,b*,c=3,d=4", "enhaclnt: 3 HA Replication Components (* = unavailable): a=1 b=* c=3\n"},
      {"averyveryverylongname=vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",
       "enhaclnt: 1 HA Replication Components (* = unavailable): averyveryverylo=vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv  \n"},
  };
  ASSERT_EQ(ENHA_Connect(), 0);
  EnhaStatusMte st{};
  for (const Case& c : cases) {
    env_.set("HPSOM_COMPONENTS", c.components);
    // Each search starts at the trace size before the call, so a line written by an earlier case
    // cannot match.
    size_t from = Trace().size();
    EXPECT_EQ(ENHA_ReplicationStatus(EnhaContext(), &st), 0);
    EXPECT_NE(Trace().find(c.line, from), std::string::npos) << c.line << "\n" << Trace().substr(from);
  }
  // A null status target is refused with 8 and a trace line, and so is a NULL location from the
  // library.
  EXPECT_EQ(ENHA_ReplicationStatus(EnhaContext(), nullptr), 8);
  EXPECT_NE(Trace().find("ENHA_ReplicationStatus(): Input parameter pStatusMTE is a NULL pointer"),
            std::string::npos);
  env_.set("HPSOM_FAIL", "location");
  EXPECT_EQ(ENHA_ReplicationStatus(EnhaContext(), &st), 8);
  EXPECT_NE(Trace().find("hpsom_wp_location(): Function returned a NULL pointer"), std::string::npos);
}

TEST_F(Enha, ConfigurationStatusLinesPerRoleAndComponent) {
  ASSERT_EQ(ENHA_Connect(), 0);
  EnhaStatusMte st{};
  // "-" means no role at all: the result is 8 and no configuration line is written.
  env_.set("HPSOM_ROLES", "-");
  size_t from = Trace().size();
  EXPECT_EQ(ENHA_ConfigurationStatus(EnhaContext(), &st), 8) << "no role";
  EXPECT_EQ(Trace().find("Components Configured", from), std::string::npos);

  env_.set("HPSOM_ROLES", "PRIMARY:hostA+hostB;BACKUP:hostC");
  from = Trace().size();
  EXPECT_EQ(ENHA_ConfigurationStatus(EnhaContext(), &st), 0);
  std::string t = Trace().substr(from);
  const char* lines[] = {
      "enhaclnt: HA Test Vendor Library version 1.0. 2 Components Configured for Role=PRIMARY.\n",
      "enhaclnt:  >>> hostA configured for role PRIMARY\n",
      "enhaclnt:  >>> hostB configured for role PRIMARY\n",
      "enhaclnt: HA Test Vendor Library version 1.0. 1 Components Configured for Role=BACKUP.\n",
      "enhaclnt:  >>> hostC configured for role BACKUP\n",
  };
  ASSERT_TRUE(lktest::InOrder(t, lines));
  env_.set("HPSOM_FAIL", "configuration");
  EXPECT_EQ(ENHA_ConfigurationStatus(EnhaContext(), &st), 8);
  EXPECT_NE(Trace().find("hpsom_wp_configuration(): Function returned a NULL pointer"), std::string::npos);
  // A null target is refused here too.
  EXPECT_EQ(ENHA_ConfigurationStatus(EnhaContext(), nullptr), 8);
}

TEST_F(Enha, StatusReportsWhileDisconnected) {
  EnhaStatusMte st{};
  // With no connection, both reports return 8 and only the state report with a target succeeds.
  EXPECT_EQ(ENHA_ReplicationStatus(nullptr, &st), 8);
  EXPECT_EQ(ENHA_ConfigurationStatus(nullptr, &st), 8);
  EXPECT_NE(Trace().find("ENHA_ConfigurationStatus(): Disconnected. Configuration unavailable."),
            std::string::npos);
  EXPECT_EQ(ENHA_Status(nullptr, nullptr), 8);
  EXPECT_NE(Trace().find("ENHA_Status(): Input parameter pStatusMTE is a NULL pointer"), std::string::npos);
  // No identifier built yet: the state line says so.
  EXPECT_EQ(ENHA_Status(nullptr, &st), 0);
  EXPECT_NE(Trace().find("enhaclnt: Ready to connect to Somersault Client Library Implementation "
                         "'* * * UNKNOWN * * *'.\n"),
            std::string::npos)
      << Trace();
  // Disconnecting without a connection returns 8.
  EXPECT_EQ(ENHA_Disconnect(), 8);
}

TEST_F(Enha, StatusMessageArgumentsByType) {
  EnhaStatusMte st{};
  // One argument of each type: a text that itself contains a placeholder, an int, a double and a
  // time of zero.
  EnhaMsgArg text{ENHA_ARG_TEXT, u"T&2", 0, 0, 0}, num{ENHA_ARG_INT, nullptr, 0, 0, -42},
      real{ENHA_ARG_DOUBLE, nullptr, 0, 2.5, 0}, when{ENHA_ARG_TIME, nullptr, 0, 0, 0};
  // The text argument's own "&2" is not expanded again, and the trailing &1 stays literal. The
  // double prints with six decimals, and the zero time prints as ctime text ending in 1970.
  EXPECT_EQ(EnhaStatusMsgArgs(&st, 2, u"<&1|&2|&3|&4|&1>", &text, &num, &real, &when, u"pfx"), 0);
  std::string t = Trace();
  size_t p = t.find("pfx: <T&2|-42|2.500000|");
  ASSERT_NE(p, std::string::npos) << t;
  EXPECT_NE(t.find("1970|&1>\n", p), std::string::npos) << "time as ctime text, each placeholder once";
  // Each status message call adds one to st.reports.
  EXPECT_EQ(st.reports, 1);
  EXPECT_EQ(EnhaStatusMsg(&st, 3, u"pfx", u"bad news"), 0);
  EXPECT_NE(Trace().find("pfx: bad news"), std::string::npos);
  EXPECT_EQ(st.reports, 2);
}

// ---- the lock road ------------------------------------------------------------------------

// The stand-in's server side attaches its table once and keeps it: one system
// number serves every case of the suite, and each case locks a table name of
// its own.
class EnhaRoad : public Enha {
 protected:
  static void SetUpTestSuite() { system_ = new lktest::IpcSystem(); }
  static void TearDownTestSuite() {
    delete system_;
    system_ = nullptr;
  }
  void SetUp() override {
    Enha::SetUp();
    env_.set("HPSOM_ARGS", "ORVSYSTEM=" + std::to_string(system_->nr()) + " enque/table_size=2000");
    ProcessLocation = ENQ_COM_REMOTEHA;
    // The case name cut to 30 characters is the table name, so locks of one case never collide
    // with another's in the shared table.
    table_ = enqtest::U16(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 30);
  }
  int Lock(ORV_UTF16 op, int owner, const char16_t* name, const char16_t* arg, ORV_UTF16 mode = u'E') {
    return enctest::LockAs(op, owner, name, arg, mode);
  }
  static lktest::IpcSystem* system_;
  std::u16string table_;  // the case's own table name
};
lktest::IpcSystem* EnhaRoad::system_ = nullptr;

TEST_F(EnhaRoad, LockCollidesForASecondOwner) {
  // Owner 2 collides on KEY1 but not on KEY2; once owner 1 dequeues KEY1, owner 2 can take it.
  EXPECT_EQ(Lock(OPCODE_ENQUE, 1, table_.c_str(), u"KEY1"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ENQ_FAIL);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY2"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_DEQUE, 1, table_.c_str(), u"KEY1"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ORV_O_K);
  EXPECT_EQ(count(Calls(), "entry"), 1u) << "one load serves every request";
  EXPECT_NE(Trace().find("ENHA_DoRequest(): ENQUEUE REQUEST FINISHED.\n"), std::string::npos);
}

TEST_F(EnhaRoad, FailedSendUnloadsAndTheNextRequestConnectsAgain) {
  // "send@2" fails the second send. The first lock goes through, the second returns ENQ_ERROR, the
  // state becomes LOST, the library is released and exactly one disconnect is logged.
  env_.set("HPSOM_FAIL", "send@2");
  EXPECT_EQ(Lock(OPCODE_ENQUE, 1, table_.c_str(), u"KEY1"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ENQ_ERROR);
  EXPECT_EQ(EnhaState(), ENHA_ST_LOST);
  EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 0) << "the library is released";
  std::string t = Trace();
  EXPECT_NE(t.find("ENHA_DoRequest(): Error 9 returned from hpsom_wp_send()"), std::string::npos);
  EXPECT_NE(t.find("enhaclnt: Connection to HA Test Vendor Library 'ABC_00_HPSOM_ENQUEUE' has been lost."),
            std::string::npos);
  EXPECT_NE(t.find("Enqueue: ENHA_DoRequest() error 8"), std::string::npos);
  EXPECT_EQ(count(Calls(), "disconnect "), 1u);

  // The next request loads and connects again by itself. The call log shows entry, connect and
  // send after the disconnect. Owner 1's KEY1 lock was kept on the server side, so the request
  // still collides.
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ENQ_FAIL) << "loaded, connected, the lock still stands";
  EXPECT_EQ(EnhaState(), ENHA_ST_RUNNING);
  EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 1);
  EXPECT_EQ(count(Calls(), "entry"), 2u);
  std::string c = Calls();
  EXPECT_NE(c.find("entry\nconnect ABC_00_HPSOM_ENQUEUE\nsend ", c.find("disconnect ")), std::string::npos) << c;
}

TEST_F(EnhaRoad, AnswerOfTheWrongSizeIsRefusedUnread) {
  EXPECT_EQ(Lock(OPCODE_ENQUE, 1, table_.c_str(), u"KEY1"), ORV_O_K);
  // Each bad answer size gives ENQ_ERROR and a "bad answer" trace line, and the connection stays
  // up.
  for (const char* bad : {"zero", "short", "long", "over"}) {
    env_.set("HPSOM_SIZE", bad);
    size_t from = Trace().size();
    EnqGlobalReq.ReturnCode = 0;
    EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ENQ_ERROR) << bad;
    EXPECT_NE(Trace().find("ENHA_DoRequest(): bad answer: received ", from), std::string::npos) << bad;
    EXPECT_EQ(EnhaState(), ENHA_ST_RUNNING) << "the connection stands";
  }
  // With an empty HPSOM_SIZE the answers are normal again, and the lock collides as usual.
  env_.set("HPSOM_SIZE", "");
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY1"), ENQ_FAIL);
}

TEST_F(EnhaRoad, RequestLongerThanTheBufferIsNotSent) {
  ASSERT_EQ(ENHA_Connect(), 0);
  std::vector<uint8_t> form(4096, 0);
  // The length written into the form is larger than the buffer. The request returns 8, nothing
  // reaches the library, and the connection stays up.
  form[34] = 0x00, form[35] = 0x01, form[36] = 0x00, form[37] = 0x01;  // 65537 bytes
  uint8_t* answer = nullptr;
  EXPECT_EQ(ENHA_DoRequest(form.data(), int32_t(form.size()), 1, &answer), 8);
  EXPECT_NE(answer, nullptr) << "a fresh response buffer all the same";
  EXPECT_EQ(count(Calls(), "send"), 0u);
  EXPECT_EQ(EnhaState(), ENHA_ST_RUNNING);
}

TEST_F(EnhaRoad, ListingThroughTheLibrary) {
  EXPECT_EQ(Lock(OPCODE_ENQUE, 1, table_.c_str(), u"KEY1"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, table_.c_str(), u"KEY2"), ORV_O_K);
  // Static because the lambda has no captures, so it can convert to the function pointer the
  // setter takes; it reaches rows as a static instead.
  static std::vector<std::string> rows;
  rows.clear();
  EnqSetFpToStoreInfo([](const ORV_UTF16*, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16*,
                         const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
                         int32_t, int32_t, ORV_UTF16) {
    // Keeps the mode's first character and the first five characters of the padded argument field,
    // hence the trailing space in "KEY1 ".
    rows.push_back(enqtest::U8(std::u16string(mode, 1)) + "|" + enqtest::U8(std::u16string(arg, 5)));
    return 0;
  });
  // Fixed-width fields: this case's table name, and blank argument, client and user name, so every
  // lock of the table is listed.
  std::u16string name = FieldText(table_, ENQ_NAME_LN), arg = FieldText(u"", ENQ_ARG_LN), client = FieldText(u"", 3),
                 uname = FieldText(u"", 12);
  EXPECT_EQ(EnqueQueryRemote(name.c_str(), arg.c_str(), client.c_str(), uname.c_str()), 0);
  // The callback is cleared before the next case, since it refers to this case's rows.
  EnqSetFpToStoreInfo(nullptr);
  // Sorted, because the order in which the library lists the locks is not checked.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"E|KEY1 ", "E|KEY2 "}));
}

TEST_F(EnhaRoad, ShutdownAsksTheLibraryThenDisconnects) {
  // Shutdown on an unconnected client returns 0, stops the connection and leaves the state
  // STOPPED.
  EXPECT_EQ(ENHA_Shutdown(), 0) << "connects first";
  EXPECT_EQ(EnhaState(), ENHA_ST_STOPPED);
  std::string c = Calls();
  size_t p = c.find("shutdown ");
  ASSERT_NE(p, std::string::npos) << c;
  // The disconnect entry must start right after the newline ending the shutdown entry, so nothing
  // comes between the two calls.
  EXPECT_EQ(c.find("disconnect "), c.find('\n', p) + 1) << c;
  std::string t = Trace();
  EXPECT_NE(t.find("ENHA_Shutdown(): Shutting down HA Enqueue Server.\n"), std::string::npos);
  EXPECT_NE(t.find("enhaclnt: Stopping the connection to HA Test Vendor Library 'ABC_00_HPSOM_ENQUEUE'.\n"),
            std::string::npos);
  EXPECT_NE(t.find("enhaclnt: Connection to HA Test Vendor Library 'ABC_00_HPSOM_ENQUEUE' has been stopped.\n"),
            std::string::npos);
  // The library is released, and a later disconnect has nothing left to close, so it returns 8.
  EXPECT_EQ(DlSharedCount(EnhaLibraryPath()), 0);
  EXPECT_EQ(ENHA_Disconnect(), 8);
}

}  // namespace
