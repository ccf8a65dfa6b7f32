// The argument vector: alias settings, the kept vector, the limits and the
// system number fixed by the command line.
#include "diag/param_fixture.h"

namespace paramtest {
namespace {

// Reads the kept vector through orvparam_args, converts each entry to UTF-8 and checks that the
// vector ends with a null pointer at argv[argc].
std::vector<std::string> Kept() {
  int argc = 0;
  ORV_UTF16** argv = nullptr;
  orvparam_args(&argc, &argv);
  std::vector<std::string> out;
  for (int i = 0; i < argc; i++) out.push_back(U8(argv[i]));
  EXPECT_EQ(argv[argc], nullptr);
  return out;
}

// One argument passed alone after "prog"; when param is null, no parameter value is checked.
struct ArgCase {
  const char* arg;
  const char* param;     // parameter the argument sets, or null
  const char* value;     // its effective value
  bool kept;             // stays in the kept vector
};

TEST_F(ParamTest, ArgumentVectorCases) {
  // Aliases match without regard to case, as "Pf" and "Rdisp/BufRefMode" show. Spaces around the
  // name are dropped, but "tr = 2" keeps the value's leading space as " 2", while "TRACE=3 \t"
  // loses its trailing blanks. The full name "rdisp/TRACE=2" is no alias, so it is kept and the
  // built-in "1" stays.
  const ArgCase cases[] = {
      {"pf=/usr/x/DEF.PFL", "ORVPROFILE", "/usr/x/DEF.PFL", false},
      {"Pf=/a", "ORVPROFILE", "/a", false},
      {"profile", nullptr, nullptr, true},
      {"tr = 2", "rdisp/TRACE", " 2", false},
      {"TRACE=3 \t", "rdisp/TRACE", "3", false},
      {"rdisp/TRACE=2", "rdisp/TRACE", "1", true},
      {"wpEnq=4", "rdisp/wp_no_enq", "4", false},
      {"j2ee_msport=3900", "j2ee/ms/port", "3900", false},
      {"Rdisp/BufRefMode=off", "rdisp/bufrefmode", "off", false},
      {"name=", "ORVSYSTEMNAME", "", true},
      {"=x", nullptr, nullptr, true},
      {"diahost=d1", "ORVDIAHOST", "", false},
      {"x/custom=1", "x/custom", "<null>", true},
      {"exe=a b", "EXETYPE", "a b", false},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.arg);
    // SetUp runs once for the whole loop, so each case resets the module and reinstalls the fake
    // seams itself.
    orvparam::reset_for_test();
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    orvparam_quiet();
    Argv({c.arg});
    std::vector<std::string> kept = Kept();
    EXPECT_EQ(kept.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(kept[0], "prog");
    if (c.kept) {
      EXPECT_EQ(kept[1], c.arg);
    }
    if (c.param) {
      EXPECT_EQ(V(c.param), c.value);
    }
    // ORVARGC counts the arguments taken as settings, so it is "1" exactly when the single
    // argument left the kept vector.
    EXPECT_EQ(V("ORVARGC"), c.kept ? "0" : "1");
  }
}

TEST_F(ParamTest, ArgumentTextAndCount) {
  // "keep=me" and the empty string are no settings, so they stay in the kept vector. The three
  // settings are joined into ORVARGV, each followed by a space, and "exe=a b" is quoted because it
  // holds a space.
  Argv({"nr=07", "exe=a b", "keep=me", "", "SYSNAME=XYZ"});
  EXPECT_EQ(V("ORVARGV"), "nr=07 \"exe=a b\" SYSNAME=XYZ ");
  EXPECT_EQ(V("ORVARGC"), "3");
  EXPECT_EQ(Kept(), (std::vector<std::string>{"prog", "keep=me", ""}));
  EXPECT_EQ(V("ORVSYSTEMNAME"), "XYZ");
}

TEST_F(ParamTest, TwentyFirstSettingIsRefused) {
  std::vector<std::string> args;
  // Twenty-one TR= settings plus EXE=late make 22; the 21st and the 22nd are each refused.
  for (int i = 1; i <= 21; i++) args.push_back("TR=" + std::to_string(i));
  args.push_back("EXE=late");
  Argv(args);
  V("rdisp/TRACE");
  std::string err = Err();
  size_t at = err.find("prog=>orvparam: too many commandline arguments\n");
  ASSERT_NE(at, std::string::npos);
  // Searching again from at+1 requires the refusal message twice, once for each refused setting.
  EXPECT_NE(err.find("prog=>orvparam: too many commandline arguments\n", at + 1), std::string::npos);
  EXPECT_EQ(V("rdisp/TRACE"), "1");  // the first pair of a target wins
  EXPECT_EQ(V("EXETYPE"), "run");    // refused as the 22nd
}

TEST_F(ParamTest, OverlongArgumentIsReportedAndKept) {
  // "TR=" plus 1995 nines is 1998 characters, which is refused as too large. The setting has no
  // effect, but the next argument still applies and the big one stays in the kept vector.
  std::string big = "TR=" + std::string(1995, '9');
  Argv({big, "EXE=x"});
  EXPECT_EQ(V("rdisp/TRACE"), "1");
  EXPECT_EQ(V("EXETYPE"), "x");
  EXPECT_NE(Err().find("prog=>orvparam: commandline argument too large\n"), std::string::npos);
  EXPECT_EQ(Kept().size(), 2u);
}

TEST_F(ParamTest, ArgumentTextFullDropsSettings) {
  std::vector<std::string> args;
  // Each argument is 1003 characters. Four of them with their separating spaces make about 4016,
  // and a fifth does not fit in the argument text, so only four count.
  for (int i = 0; i < 5; i++) args.push_back("TR=" + std::string(1000, 'a' + i));
  Argv(args);
  V("rdisp/TRACE");
  EXPECT_NE(Err().find("prog=>orvparam: too much commandline arguments.\n"), std::string::npos);
  EXPECT_EQ(V("ORVARGC"), "4");
  EXPECT_LT(V("ORVARGV").size(), 4089u);
}

// env is the ORVSYSTEM value, or null to unset it; profile_line is the instance profile's text, or
// null for no profile.
struct SysnrCase {
  std::vector<std::string> args;
  const char* env;
  const char* profile_line;
  const char* expected;
};

TEST_F(ParamTest, SystemNumberSources) {
  // The command line wins over the profile, and the profile wins over the environment. "sysnr=123"
  // is cut to "12", and an invalid "5x" in the profile falls back to the environment's "42".
  const SysnrCase cases[] = {
      {{"nr=7"}, "42", "ORVSYSTEM = 55\n", "7"},
      {{"ORVSYSTEMNR=12"}, nullptr, "ORVSYSTEM = 55\n", "12"},
      {{"sysnr=123"}, nullptr, nullptr, "12"},
      {{}, "42", "ORVSYSTEM = 55\n", "55"},
      {{}, "42", "ORVSYSTEM = 5x\n", "42"},
      {{}, "42", nullptr, "42"},
  };
  for (const SysnrCase& c : cases) {
    SCOPED_TRACE(c.expected);
    orvparam::reset_for_test();
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    if (c.env) setenv("ORVSYSTEM", c.env, 1);
    else unsetenv("ORVSYSTEM");
    std::vector<std::string> args = c.args;
    // The profile is written to the scratch folder and passed with "pf=" after the other
    // arguments.
    if (c.profile_line) args.push_back("pf=" + Write("sys.pfl", c.profile_line));
    Argv(args);
    // The system number is what $$ becomes.
    EXPECT_EQ(V("INSTANCE_NAME"), std::string("D") + c.expected);
  }
}

TEST_F(ParamTest, HostNameFailureLeavesHostNamesEmpty) {
  // A failing host-name seam leaves both host names empty and writes a message.
  orvparam::g_seams.host_name = [](ORV_UTF16*, size_t) { return -1; };
  Argv({});
  EXPECT_EQ(V("ORVLOCALHOSTFULL"), "");
  EXPECT_EQ(V("ORVLOCALHOST"), "");
  EXPECT_NE(Err().find("orvparam: gethostname() failed: "), std::string::npos);
}

TEST_F(ParamTest, TransportHostFoundBecomesDefault) {
  // A successful lookup becomes the default of ZEVURUROZOZE and leaves the switch variable unset.
  orvparam::g_seams.transport_lookup = fake_transport_ok;
  Argv({});
  EXPECT_EQ(V("ZEVURUROZOZE"), "tphost");
  EXPECT_EQ(getenv("NODNSZEVURUROZOZE"), nullptr);
}

TEST_F(ParamTest, TransportHostLookupSkippedWhenSwitchedOff) {
  // With the switch set, no lookup is made; the default keeps its reference, which resolves to the
  // short local name h1.
  setenv("NODNSZEVURUROZOZE", "x", 1);
  Argv({});
  EXPECT_EQ(g_transport_calls, 0);
  EXPECT_EQ(U8(orvparam_default_value(u"ZEVURUROZOZE")), "$(ORVGLOBALHOST)");
  EXPECT_EQ(V("ZEVURUROZOZE"), "h1");
}

TEST_F(ParamTest, TransportHostFailureSwitchesLaterLookupsOff) {
  // The fixture's transport fake fails. After its one call, the default is unchanged and
  // NODNSZEVURUROZOZE is set to "1" so that later lookups are skipped.
  Argv({});
  EXPECT_EQ(g_transport_calls, 1);
  EXPECT_EQ(U8(orvparam_default_value(u"ZEVURUROZOZE")), "$(ORVGLOBALHOST)");
  ASSERT_NE(getenv("NODNSZEVURUROZOZE"), nullptr);
  EXPECT_STREQ(getenv("NODNSZEVURUROZOZE"), "1");
}

}  // namespace
}  // namespace paramtest
