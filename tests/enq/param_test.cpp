// Enqueue parameters: the process location from the profile, the derivation of
// OPTIMIZE, every numeric and switch parameter with its range check and log.
#include <gtest/gtest.h>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "os/os.h"

using enqtest::EnqTest;
using enqtest::Profile;

namespace {

class ParamTest : public EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    ResetSettings();
  }
  // Every setting back to its built-in value.
  static void ResetSettings() {
    // Clears whatever makes EnqParamsOnce skip its read, so a test that calls EnqParamsOnce reads
    // the profile it has just set up. ReadOnceThroughTheFlag relies on that flag.
    EnqParamsForget();
    // Both globals go back to LOCAL. The location tests check both, and SaveRestoreAndKinds shows
    // they can differ once EnqSetLocationLocal has run.
    ProcessLocation = EnqConfiguredLocation = ENQ_COM_LOCAL;
    EnqTraceLevel = 3;
    EnqDequeWaitAnswer = 0;
    EnqAsyncReqMax = 20;
    delay_max = 5;
    delay_max_refine = 1;
    delay_jitter = 400;
    delay_log_time = 300;
    delay_log_level = 1;
    ComBufferSize = 102400;
    EnqSnapTimeout = 10;
    EnqSnapPckIdMax = 10000;
    EnqSnapPckSize = 51200;
    EnqSnapDump = 0;
    EnqQueryCondense = 16;
    EnqSaveKeyAlways = 1;
    // Points the clock back at PfClock. SwitchesAndClock decides whether enque/use_pfclock2 took
    // effect by comparing EnqRequestClock with &PfClock.
    EnqRequestClock = PfClock;
  }
};

// One profile value for enque/process_location, the location both globals must hold afterwards,
// and whether the GJ0/GZZ log lines and the standard-error message must appear.
struct LocationCase {
  const char16_t* value;  // null: the parameter is unknown
  int32_t expected;
  bool logged;            // GJ0/GZZ written
};

TEST_F(ParamTest, ProcessLocationByName) {
  const LocationCase cases[] = {
      {u"LOCAL", ENQ_COM_LOCAL, false},
      {u"local", ENQ_COM_LOCAL, false},
      {u"dummy", ENQ_COM_DUMMY, false},
      {u"ReMoTeSa", ENQ_COM_REMOTESA, false},
      {u"remoteha", ENQ_COM_REMOTEHA, false},
      {u"REMOTENI", ENQ_COM_REMOTENI, false},
      {u"remote_taskhandler", ENQ_COM_REMOTE_TASKHANDLER, false},
      {u"shortcut_for_test", ENQ_COM_SHORTCUT_FOR_TEST, false},
      {u"RemoteSaTh", ENQ_COM_REMOTESATH, false},
      // A name of no location refuses the requests instead of running a
      // private table.
      {u"INVALID", ENQ_COM_INVALID, true},
      {u"nowhere", ENQ_COM_INVALID, true},
      {u"LOCAL ", ENQ_COM_INVALID, true},  // compared whole: a trailing blank is another name
      {nullptr, ENQ_COM_LOCAL, false},
  };
  // Each case resets the settings and empties the profile, so enque/process_location is the only
  // parameter that EnqParams finds.
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.value ? enqtest::U8(c.value) : "(unknown)");
    ResetSettings();
    Profile().clear();
    if (c.value) {
      Profile()[u"enque/process_location"] = c.value;
    } else {
      Profile()[u"enque/process_location"] = std::nullopt;
    }
    // The trace only grows across cases. Remembering its length lets substr below keep just the
    // lines this EnqParams call added.
    std::string before = Trace();
    testing::internal::CaptureStderr();
    // EnqParams answers 1 even for a name of no location; the refusal shows only in the location
    // value and the logs.
    EXPECT_EQ(EnqParams(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ProcessLocation, c.expected);
    EXPECT_EQ(EnqConfiguredLocation, c.expected);
    std::string added = Trace().substr(before.size());
    EXPECT_EQ(added.find("***LOG GJ0=>") != std::string::npos, c.logged) << added;
    if (c.logged) {
      // For the value "nowhere" this expects "***LOG GZZ=> enque/process_location=nowhere".
      std::string gzz = "***LOG GZZ=> enque/process_location=" + enqtest::U8(c.value);
      EXPECT_NE(added.find(gzz), std::string::npos) << added;
      EXPECT_NE(added.find("names no process location: requests are refused"), std::string::npos) << added;
      // Standard error says it too, with the value.
      EXPECT_NE(err.find("enque/process_location = " + enqtest::U8(c.value) + " names no process location ("),
                std::string::npos)
          << err;
    } else {
      // A valid name, or an unknown parameter, leaves standard error without this message.
      EXPECT_EQ(err.find("names no process location"), std::string::npos) << err;
    }
  }
}

// With an empty profile the location ends at REMOTE_TASKHANDLER, not at the LOCAL written by
// ResetSettings. So EnqParams overwrites the location even when nothing is configured.
TEST_F(ParamTest, BuiltInOptimizeEndsAtRemoteTaskhandler) {
  // Nothing set: the built-in OPTIMIZE with the built-in work-process values.
  EnqParams();
  EXPECT_EQ(ProcessLocation, ENQ_COM_REMOTE_TASKHANDLER);
  EXPECT_EQ(EnqConfiguredLocation, ENQ_COM_REMOTE_TASKHANDLER);
}

// One OPTIMIZE derivation: the instance's name, the enqueue server's name, the number of enqueue
// work processes and the master server. logText is a GZZ text that the derivation must log.
struct OptimizeCase {
  const char16_t* myname;
  const char16_t* enqname;
  const char16_t* wpNoEnq;
  const char16_t* master;  // null: unknown
  int32_t expected;
  const char* logText;     // a GZZ text that must appear, or null
};

// Traced from the cases: equal names with 0 or 1 enqueue work processes give LOCAL, and different
// names give REMOTE_TASKHANDLER. A count of -1 gives REMOTE_TASKHANDLER with a log line. A blank
// enqueue name with 2 work processes gives LOCAL, but an empty one with 0 gives REMOTE_TASKHANDLER
// and logs "undefined". A master server on another host gives REMOTENI; the same host or an empty
// value does not.
TEST_F(ParamTest, OptimizeDerivation) {
  const OptimizeCase cases[] = {
      {u"hostA_00", u"hostA_00", u"0", nullptr, ENQ_COM_LOCAL, nullptr},
      {u"hostA_00", u"hostA_00", u"1", nullptr, ENQ_COM_LOCAL, nullptr},
      {u"hostA_00", u"hostB_00", u"0", nullptr, ENQ_COM_REMOTE_TASKHANDLER, nullptr},
      {u"hostA_00", u"hostA_00", u"-1", nullptr, ENQ_COM_REMOTE_TASKHANDLER, "rdisp/wp_no_enq=-1"},
      {u"hostA_00", u"hostB_00", u"2", nullptr, ENQ_COM_REMOTE_TASKHANDLER, "rdisp/myname=hostA_00"},
      {u"hostA_00", u"", u"0", nullptr, ENQ_COM_REMOTE_TASKHANDLER, "rdisp/enqname undefined="},
      // an empty enqueue name with enqueue work processes means this instance
      {u"hostA_00", u"   ", u"2", nullptr, ENQ_COM_LOCAL, nullptr},
      {u"hostA_00", u"hostA_00", u"1", u"hostB_00", ENQ_COM_REMOTENI, nullptr},
      {u"hostA_00", u"hostA_00", u"1", u"hostA_00", ENQ_COM_REMOTE_TASKHANDLER, nullptr},
      {u"hostA_00", u"hostA_00", u"1", u"", ENQ_COM_REMOTE_TASKHANDLER, nullptr},
  };
  for (const OptimizeCase& c : cases) {
    SCOPED_TRACE(enqtest::U8(c.myname) + "/" + enqtest::U8(c.enqname) + "/" + enqtest::U8(c.wpNoEnq));
    ResetSettings();
    Profile().clear();
    Profile()[u"enque/process_location"] = u"optimize";
    Profile()[u"rdisp/myname"] = c.myname;
    Profile()[u"rdisp/enqname"] = c.enqname;
    Profile()[u"rdisp/wp_no_enq"] = c.wpNoEnq;
    if (c.master) {
      Profile()[u"ENNI/MasterServer"] = c.master;
    } else {
      Profile()[u"ENNI/MasterServer"] = std::nullopt;
    }
    std::string before = Trace();
    EnqParams();
    EXPECT_EQ(ProcessLocation, c.expected);
    // Cases without logText assert nothing about the trace, so extra log lines there are not
    // caught.
    if (c.logText) {
      std::string added = Trace().substr(before.size());
      EXPECT_NE(added.find(std::string("***LOG GZZ=> ") + c.logText), std::string::npos) << added;
    }
  }
}

// The pointer to the global lets one loop check parameters that are stored in different int32_t
// settings.
struct NumberCase {
  const char16_t* name;
  const char16_t* value;
  int32_t* setting;
  int32_t expected;
  bool logged;
};

// Traced from the cases, a value out of range usually keeps the built-in value and writes GJ0. For
// delay_max, 9999 is kept but 10000 stays 5. Some values are replaced by a minimum instead:
// com_buffer_size 20000 becomes 25540, and snapshot_timeout 1 becomes 2. snapshot_pck_size 1000 is
// kept yet still logged. For the switch-like parameters, "FALSE" gives 0 and "3x" gives 3. An
// unknown word gives 0 for snapshot_dump ("yes"), keeps 16 for query_condense ("maybe") and keeps
// 1 for save_key_always ("no").
TEST_F(ParamTest, NumericParametersWithRangeChecks) {
  const NumberCase cases[] = {
      {u"enque/TRACE", u"7", &EnqTraceLevel, 7, false},
      {u"enque/async_req_max", u"0", &EnqAsyncReqMax, 0, false},
      {u"enque/async_req_max", u"-1", &EnqAsyncReqMax, 20, true},
      {u"enque/delay_max", u"9999", &delay_max, 9999, false},
      {u"enque/delay_max", u"0", &delay_max, 5, true},
      {u"enque/delay_max", u"10000", &delay_max, 5, true},
      {u"enque/delay_max_refine", u"100", &delay_max_refine, 100, false},
      {u"enque/delay_max_refine", u"101", &delay_max_refine, 1, true},
      {u"enque/delay_jitter", u"800", &delay_jitter, 800, false},
      {u"enque/delay_jitter", u"801", &delay_jitter, 400, true},
      {u"enque/delay_jitter", u"-5", &delay_jitter, 400, true},
      {u"enque/delay_log_time", u"99", &delay_log_time, 300, true},
      {u"enque/delay_log_time", u"100", &delay_log_time, 100, false},
      {u"enque/delay_log_level", u"3", &delay_log_level, 3, false},
      {u"enque/delay_log_level", u"4", &delay_log_level, 1, true},
      {u"enque/com_buffer_size", u"20000", &ComBufferSize, 25540, true},
      {u"enque/com_buffer_size", u"30000", &ComBufferSize, 30000, false},
      // a negative size passes an unsigned minimum check but would overflow
      {u"enque/com_buffer_size", u"-1", &ComBufferSize, 25540, true},
      {u"enque/snapshot_timeout", u"1", &EnqSnapTimeout, 2, true},
      {u"enque/snapshot_timeout", u"5", &EnqSnapTimeout, 5, false},
      {u"enque/snapshot_pck_ids", u"77", &EnqSnapPckIdMax, 77, false},
      {u"enque/snapshot_pck_size", u"1000", &EnqSnapPckSize, 1000, true},
      {u"enque/snapshot_pck_size", u"-1000", &EnqSnapPckSize, 51200, true},
      {u"enque/snapshot_dump", u"true", &EnqSnapDump, 1, false},
      {u"enque/snapshot_dump", u"3x", &EnqSnapDump, 3, false},
      {u"enque/snapshot_dump", u"yes", &EnqSnapDump, 0, false},
      {u"enque/query_condense", u"FALSE", &EnqQueryCondense, 0, false},
      {u"enque/query_condense", u"8", &EnqQueryCondense, 8, false},
      {u"enque/query_condense", u"maybe", &EnqQueryCondense, 16, false},
      {u"enque/save_key_always", u"false", &EnqSaveKeyAlways, 0, false},
      {u"enque/save_key_always", u"no", &EnqSaveKeyAlways, 1, false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(enqtest::U8(c.name) + "=" + enqtest::U8(c.value));
    ResetSettings();
    Profile().clear();
    // The location is fixed to a valid name, so any GJ0 line found below comes from the parameter
    // under test and not from the location.
    Profile()[u"enque/process_location"] = u"LOCAL";
    Profile()[c.name] = c.value;
    std::string before = Trace();
    EnqParams();
    EXPECT_EQ(*c.setting, c.expected);
    std::string added = Trace().substr(before.size());
    EXPECT_EQ(added.find("***LOG GJ0=>") != std::string::npos, c.logged) << added;
    // Each parameter read is echoed as "Profile-Parameter: name = value", whether or not its value
    // is accepted.
    EXPECT_NE(added.find("Profile-Parameter: " + enqtest::U8(c.name) + " = " + enqtest::U8(c.value)),
              std::string::npos);
  }
}

// deque_wait_answer is switched on only by "TRUE" in that exact case. "FALSE" for use_pfclock2
// keeps PfClock and logs an invalid value, while "all" switches the clock away from PfClock.
TEST_F(ParamTest, SwitchesAndClock) {
  Profile()[u"enque/process_location"] = u"LOCAL";
  Profile()[u"enque/deque_wait_answer"] = u"TRUE";
  Profile()[u"enque/use_pfclock2"] = u"FALSE";
  EnqParams();
  EXPECT_EQ(EnqDequeWaitAnswer, 1);
  EXPECT_EQ(EnqRequestClock, &PfClock);
  EXPECT_TRUE(TraceHas("Enqueue Info: enque/use_pfclock2, invalid value"));

  // ResetSettings leaves the profile alone, so LOCAL stays set and only the two switches change
  // for the second read.
  ResetSettings();
  // "true" in lower case is not "TRUE", so the setting stays 0 and the value is logged with GZZ.
  Profile()[u"enque/deque_wait_answer"] = u"true";  // exact case only
  Profile()[u"enque/use_pfclock2"] = u"all";
  EnqParams();
  EXPECT_EQ(EnqDequeWaitAnswer, 0);
  EXPECT_NE(EnqRequestClock, &PfClock);
  EXPECT_TRUE(TraceHas("Enqueue Info: use pfclock2 for time measurement"));
  EXPECT_TRUE(TraceHas("***LOG GZZ=> enque/deque_wait_answer=true"));
}

TEST_F(ParamTest, ReadOnceThroughTheFlag) {
  Profile()[u"enque/process_location"] = u"DUMMY";
  EnqParamsOnce();
  EXPECT_EQ(ProcessLocation, ENQ_COM_DUMMY);
  Profile()[u"enque/process_location"] = u"LOCAL";
  // The second call does not read the profile again, so LOCAL has no effect and the location stays
  // DUMMY.
  EnqParamsOnce();
  EXPECT_EQ(ProcessLocation, ENQ_COM_DUMMY);
}

TEST_F(ParamTest, SaveRestoreAndKinds) {
  Profile()[u"enque/process_location"] = u"REMOTEHA";
  EnqParamsOnce();
  // The LOCAL switch sets EnqTransStatistics to 0. EnqRestoreLocation then brings back the
  // REMOTEHA read from the profile.
  EnqSetLocationLocal();
  EXPECT_EQ(ProcessLocation, ENQ_COM_LOCAL);
  EXPECT_EQ(EnqTransStatistics, 0);
  EXPECT_EQ(EnqCheckProcessLocation(0), 1);
  EnqRestoreLocation();
  EXPECT_EQ(ProcessLocation, ENQ_COM_REMOTEHA);

  const struct {
    int32_t loc;
    int kind;
  } kinds[] = {{ENQ_COM_LOCAL, 1}, {ENQ_COM_REMOTE_TASKHANDLER, 1}, {ENQ_COM_REMOTENI, 1},
               {ENQ_COM_REMOTEHA, 1}, {ENQ_COM_REMOTESA, 2},           {ENQ_COM_REMOTESATH, 2},
               {ENQ_COM_DUMMY, 0}, {ENQ_COM_SHORTCUT_FOR_TEST, 0},    {ENQ_COM_INVALID, 0}};
  // The kind of each location as EnqCheckProcessLocation(0) answers it. Kinds 1 and 2 name
  // "ENQUEUE IN WP" and "ENQUEUE STANDALONE"; DUMMY, SHORTCUT_FOR_TEST and INVALID give 0.
  for (auto k : kinds) {
    ProcessLocation = k.loc;
    EXPECT_EQ(EnqCheckProcessLocation(0), k.kind) << k.loc;
  }
  EXPECT_EQ(std::u16string(EnqKindName(1)), u"ENQUEUE IN WP");
  EXPECT_EQ(std::u16string(EnqKindName(2)), u"ENQUEUE STANDALONE");
  EXPECT_EQ(std::u16string(EnqKindName(7)), u"NO_ENQUEUE SERVER");
}

}  // namespace
