// Precedence of the layers (built-in default < "DEFAULT.PFL" < instance
// profile < command line) and the expansion of references across them.
#include "diag/param_fixture.h"

namespace paramtest {
namespace {

// Which layers set rdisp/TRACE to their letter, and the effective value expected from that
// combination.
struct LayerCase {
  bool in_default, in_instance, on_command_line;
  const char* expected;
};

TEST_F(ParamTest, EachLayerWinsOverTheOnesBelow) {
  // All eight combinations of the three layers; with none of them set, the built-in "1" is the
  // value.
  const LayerCase cases[] = {
      {false, false, false, "1"},  {true, false, false, "D"}, {false, true, false, "I"},
      {false, false, true, "C"},   {true, true, false, "I"},  {true, false, true, "C"},
      {false, true, true, "C"},    {true, true, true, "C"},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "D=" << c.in_default << " I=" << c.in_instance
                                    << " C=" << c.on_command_line);
    orvparam::reset_for_test();
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    // "# none" still writes a file, so every case reads both files and only their contents differ.
    DefaultPfl(c.in_default ? "rdisp/TRACE = D\nx/only = fromD\n" : "# none\n");
    std::string pf = Write("inst.pfl", c.in_instance ? "rdisp/TRACE = I\nx/only = fromI\n" : "# none\n");
    // GlobalHostArg and SYSNAME=ABC make DIR_PROFILE resolve into the scratch folder, where
    // DefaultPfl put DEFAULT.PFL.
    std::vector<std::string> args{GlobalHostArg(), "SYSNAME=ABC", "pf=" + pf};
    if (c.on_command_line) args.push_back("TR=C");
    Argv(args);
    EXPECT_EQ(V("rdisp/TRACE"), c.expected);
    // A parameter the table does not know comes from the highest file layer.
    const char* only = c.in_instance ? "fromI" : c.in_default ? "fromD" : "<null>";
    EXPECT_EQ(V("x/only"), only);
    // The built-in default stays "1" whatever the layers hold.
    EXPECT_EQ(U8(orvparam_default_value(u"rdisp/TRACE")), "1");
    if (c.in_default || c.in_instance) {
      // A parameter unknown to the table reports "(not_in_orvparam)" as its default.
      EXPECT_EQ(U8(orvparam_default_value(u"x/only")), "(not_in_orvparam)");
    }
    // orvparam_pfl_value shows the DEFAULT.PFL layer, falling back to the built-in value. The
    // instance profile never appears there.
    EXPECT_EQ(U8(orvparam_pfl_value(u"rdisp/TRACE")), c.in_default ? "D" : "1");
  }
}

TEST_F(ParamTest, ReferencesResolveAcrossLayers) {
  setenv("LK_PARAM_ENV", "envval", 1);
  // $(name) refers to a parameter, %(name) to an environment variable, and $$ to the system
  // number.
  DefaultPfl(
      "x/base = fromD\n"
      "x/chain = $(x/mid)\n"
      "x/envref = <%(LK_PARAM_ENV)|%(LK_PARAM_NO_SUCH_ENV)>\n");
  // Cross-layer references are checked both ways: x/ref points down to DEFAULT.PFL, and
  // DEFAULT.PFL's x/chain points up to x/mid and then x/end here. Both resolve, so references are
  // expanded after all layers are merged.
  std::string pf = Write("inst.pfl",
                         "x/ref = $(x/base)/sub\n"
                         "x/mid = $(x/end)\n"
                         "x/end = last\n"
                         "x/num = 3\n"
                         "x/sys = S$$-$(ORVSYSTEM)\n");
  // TR=$(x/num) shows that a command-line value may refer to a profile parameter, giving "3".
  Argv({GlobalHostArg(), "SYSNAME=ABC", "nr=07", "pf=" + pf, "TR=$(x/num)"});
  EXPECT_EQ(V("x/ref"), "fromD/sub");
  EXPECT_EQ(V("x/chain"), "last");
  EXPECT_EQ(V("rdisp/TRACE"), "3");
  // An unset environment variable expands to an empty string, so the second reference leaves
  // "<envval|>".
  EXPECT_EQ(V("x/envref"), "<envval|>");
  EXPECT_EQ(V("x/sys"), "S07-07");
  EXPECT_EQ(V("ORVSYSTEM"), "07");
  // The short host name h1, system name ABC and number 07 are joined with underscores.
  EXPECT_EQ(V("rdisp/myname"), "h1_ABC_07");
  // "(Default)" joins the directory parameter and the file name with '/'.
  EXPECT_EQ(V("enque/backup_file"), V("DIR_LOGGING") + "/ENQBCK.DAT");
  EXPECT_EQ(V("DIR_LOGGING"), V("DIR_INSTANCE") + "/log");
  // A folder whose built-in name part is empty is its parent folder.
  EXPECT_EQ(V("DIR_CT_LOGGING"), V("DIR_LOGGING"));
  EXPECT_EQ(V("DIR_SDM_HOME"), V("DIR_INSTANCE"));
  EXPECT_EQ(V("DIR_ICMAN_ROOT"), V("DIR_INSTANCE"));
  EXPECT_EQ(V("rslg/local/file"), V("DIR_LOGGING") + "/SLOG07.LOG");
  EXPECT_EQ(V("INSTANCE_NAME"), "D07");
  // The layer below keeps its own text.
  EXPECT_EQ(U8(orvparam_pfl_value(u"x/base")), "fromD");
  // Column c21 keeps the unexpanded text "$(x/mid)", while the effective value is "last".
  const ORV_UTF16* c21 = nullptr;
  orvparam_columns(u"x/chain", nullptr, nullptr, &c21, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(U8(c21), "$(x/mid)");
}

TEST_F(ParamTest, RecursiveAndMissingReferencesAreReportedAndLeftStanding) {
  // Each faulty reference is left in the value as written and reported with its own code.
  // Self-reference gives 13, an unknown name 14, an unclosed "$(" 15, and the depth limit 12.
  std::string pf = Write("inst.pfl",
                         "x/self = a$(x/self)b\n"
                         "x/ping = $(x/pong)\n"
                         "x/pong = $(x/ping)\n"
                         "x/unknown = $(NOSUCH)/x\n"
                         "x/open = $(x/self\n"
                         "x/envself = %(x/envself)\n");
  Argv({GlobalHostArg(), "SYSNAME=ABC", "pf=" + pf});
  EXPECT_EQ(V("x/self"), "a$(x/self)b");
  EXPECT_EQ(V("x/unknown"), "$(NOSUCH)/x");
  EXPECT_EQ(V("x/open"), "$(x/self");
  EXPECT_EQ(V("x/envself"), "%(x/envself)");
  // Mutual recursion ends at the depth limit with the reference still in place.
  EXPECT_NE(V("x/ping").find("$("), std::string::npos);
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam(13): x/self = a$(x/self)b recursive.\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam(14): NOSUCH (ref.by x/unknown) missing.\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam(15): x/open: ')' missing.\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam(13): x/envself = %(x/envself) recursive.\n"), std::string::npos);
  // Which of the two mutually recursive parameters hits the limit first is not fixed, so either
  // message is accepted.
  EXPECT_TRUE(err.find("orvparam(12): x/ping = ") != std::string::npos ||
              err.find("orvparam(12): x/pong = ") != std::string::npos)
      << err;
}

TEST_F(ParamTest, DepthLimitAllowsTwentyReplacementsInOneValue) {
  // A chain longer than the limit still resolves: each value makes one step.
  std::string text;
  // x/r0 through x/r24 form a chain of 25 values, each needing only one replacement, so the chain
  // is not cut.
  for (int i = 0; i < 24; i++) text += "x/r" + std::to_string(i) + " = $(x/r" + std::to_string(i + 1) + ")\n";
  text += "x/r24 = end\n";
  std::string twenty, twentyone;
  for (int i = 0; i < 20; i++) twenty += "$(x/a)";
  twentyone = twenty + "$(x/a)";
  // x/twenty holds 20 references and resolves fully. x/many holds 21, so the 21st is left standing
  // and reported with code 12.
  text += "x/a = a\nx/twenty = " + twenty + "\nx/many = " + twentyone + "\n";
  Argv({GlobalHostArg(), "SYSNAME=ABC", "pf=" + Write("inst.pfl", text)});
  EXPECT_EQ(V("x/r0"), "end");
  EXPECT_EQ(V("x/twenty"), std::string(20, 'a'));
  EXPECT_EQ(V("x/many"), std::string(20, 'a') + "$(x/a)");
  EXPECT_NE(Err().find("prog=>orvparam(12): x/many = " + std::string(20, 'a') + "$(x/a) recursive.\n"),
            std::string::npos);
}

TEST_F(ParamTest, QuietSuppressesMissingReferenceMessages) {
  // In quiet mode, neither the missing-reference message nor the no-profile messages appear.
  orvparam_quiet();
  Argv({"pf=" + Write("inst.pfl", "x/unknown = $(NOSUCH)\n")});
  EXPECT_EQ(V("x/unknown"), "$(NOSUCH)");
  std::string err = Err();
  EXPECT_EQ(err.find("missing."), std::string::npos);
  EXPECT_EQ(err.find("No Profile used"), std::string::npos);
  EXPECT_EQ(err.find("neither in Profile"), std::string::npos);
}

// Values of "DEFAULT.PFL" for the parameters that the profile directory is
// built from still reach the effective value, although the directory itself
// is worked out before the file is read.
TEST_F(ParamTest, DefaultProfileValuesOfTheProfileDirectoryChainStillCount) {
  // DIR_GLOBAL follows the changed DIR_INSTALL, and ORVMSHOST follows ORVDBHOST, although both
  // come from DEFAULT.PFL.
  DefaultPfl("DIR_INSTALL = /other/SYS\nORVDBHOST = dbhost\n");
  Argv({GlobalHostArg(), "SYSNAME=ABC"});
  EXPECT_EQ(V("DIR_INSTALL"), "/other/SYS");
  EXPECT_EQ(V("DIR_GLOBAL"), "/other/SYS/global");
  EXPECT_EQ(V("ORVMSHOST"), "dbhost");
  // The settings read from DEFAULT.PFL are counted and zero-padded to five digits; two lines give
  // "00002".
  EXPECT_EQ(V("__ORVPROFILE_n_DEFAULT"), "00002");
  EXPECT_NE(V("__ORVPROFILE_DEFAULT").find("/SYS/profile/DEFAULT.PFL"), std::string::npos);
  // The profile directory itself was found through the built-in chain.
  EXPECT_EQ(V("DIR_PROFILE"), "/other/SYS/profile");
}

TEST_F(ParamTest, ProfileDirectoryInDefaultProfileIsReported) {
  // Setting DIR_PROFILE inside DEFAULT.PFL only produces a message naming the file's "//" path.
  DefaultPfl("DIR_PROFILE = /elsewhere\n");
  Argv({GlobalHostArg(), "SYSNAME=ABC"});
  V("rdisp/TRACE");
  EXPECT_NE(Err().find("prog=>orvparam: \"DIR_PROFILE\": must not be in \"//"), std::string::npos);
}

TEST_F(ParamTest, ProfileDirectorySetInInstanceProfileMovesDefaultProfile) {
  Write("moved/DEFAULT.PFL", "x/where = moved\n");
  // DIR_PROFILE from the instance profile decides where DEFAULT.PFL is read, so no GlobalHostArg
  // is needed.
  std::string pf = Write("inst.pfl", "DIR_PROFILE = " + dir_ + "/moved\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("x/where"), "moved");
  EXPECT_EQ(V("__ORVPROFILE_DEFAULT"), dir_ + "/moved/DEFAULT.PFL");
}

TEST_F(ParamTest, DefaultProfileReader) {
  // Comment lines and lines without '=' are skipped, and blanks around the name and value are
  // trimmed. The value runs from the first '=', CR before LF is dropped, an empty value is
  // allowed, and a last line without a newline still counts.
  DefaultPfl(
      "# comment = no\n"
      "  x/a\t= 1 2 \t\n"
      "x/noeq\n"
      "\r\n"
      "x/b=v=w\r\n"
      "x/c =\n"
      "x/last = end");
  Argv({GlobalHostArg(), "SYSNAME=ABC"});
  EXPECT_EQ(V("x/a"), "1 2");
  EXPECT_EQ(V("x/noeq"), "<null>");
  EXPECT_EQ(V("x/b"), "v=w");
  EXPECT_EQ(V("x/c"), "");
  EXPECT_EQ(V("x/last"), "end");
  EXPECT_EQ(V("# comment"), "<null>");
  // Only x/a, x/b, x/c and x/last are settings, giving four.
  EXPECT_EQ(V("__ORVPROFILE_n_DEFAULT"), "00004");
}

TEST_F(ParamTest, ExtraListRanksBetweenCommandLineAndInstanceProfile) {
  ProfilePair extra[] = {{u"rdisp/TRACE", u"E"}, {u"x/new", u"N"}, {u"EXETYPE", u"X"}, {nullptr, nullptr}};
  // A second call before orvargv gives -3, a call after orvargv gives -2, and one after the table
  // has been read gives -1.
  EXPECT_EQ(orvparam_set_extra(extra, 0), 0);
  EXPECT_EQ(orvparam_set_extra(extra, 0), -3);
  std::string pf = Write("inst.pfl", "rdisp/TRACE = I\nEXETYPE = I\n");
  Argv({"pf=" + pf, "EXE=C"});
  EXPECT_EQ(orvparam_set_extra(extra, 0), -2);
  // The extra list beats the instance profile's "I" but loses to the command line's EXE=C.
  EXPECT_EQ(V("rdisp/TRACE"), "E");
  EXPECT_EQ(V("EXETYPE"), "C");
  EXPECT_EQ(V("x/new"), "N");
  EXPECT_EQ(orvparam_set_extra(extra, 0), -1);
}

TEST_F(ParamTest, ReadsAreCountedAndNamed) {
  Argv({});
  V("rdisp/TRACE");  // completes the table; references read on the way count too
  int before = std::stoi(V("__ORVPROFILE_CALLS"));
  // Of the three reads after before, the name beginning with '$' is not counted, so the total
  // rises by two.
  V("no/such/name");
  V("$dollar/names/are/not/counted");
  EXPECT_EQ(std::stoi(V("__ORVPROFILE_CALLS")), before + 2);  // this read included
  // The last name read is the one asking for it.
  EXPECT_EQ(V("__ORVPROFILE_CALL_LAST_NAME"), "__ORVPROFILE_CALL_LAST_NAME");
  EXPECT_NE(V("__ORVPROFILE_MALLOCS"), "");
}

TEST_F(ParamTest, ValuesStayValidAndReadsOfUnknownNamesAnswerNull) {
  Argv({});
  // Returned values keep their address across later reads.
  const ORV_UTF16* first = orvparam_value(u"rdisp/TRACE");
  for (int i = 0; i < 100; i++) orvparam_value(u"enque/table_size");
  EXPECT_EQ(first, orvparam_value(u"rdisp/TRACE"));
  EXPECT_EQ(V("enque/table_size"), "4096");
  EXPECT_EQ(V("ORVSYSTEM"), "00");
  // A read that has no value answers null, while rdisp/enqname has an empty value.
  EXPECT_EQ(V("enque/async_req_max"), "<null>");
  EXPECT_EQ(V("rdisp/enqname"), "");
  EXPECT_EQ(orvparam_value(nullptr), nullptr);
}

TEST_F(ParamTest, SystemNumberFromTheEnvironment) {
  struct {
    const char* env;
    const char* expected;
    bool message;
  } cases[] = {{nullptr, "00", false}, {"07", "07", false}, {"7", "00", true}, {"7a", "00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    orvparam::reset_for_test();
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    if (c.env) setenv("ORVSYSTEM", c.env, 1);
    else unsetenv("ORVSYSTEM");
    Argv({});
    EXPECT_EQ(V("ORVSYSTEM"), c.expected);
    bool said = Err().find("prog=>orvparam(9): environment variable $ORVSYSTEM format error.\n"
                           "prog=>orvparam(9): $ORVSYSTEM takes two digits (07 for system 7): system 00 is used.\n") !=
                std::string::npos;
    EXPECT_EQ(said, c.message) << Err();
    // Emptying the gathered stderr lets the next case see only its own messages.
    err_.clear();
  }
}

TEST_F(ParamTest, ComputedStartUpValues) {
  std::string pf = Write("inst.pfl",
                         "PHYS_MEMSIZE = 2048\nINSTANCE_NAME = JC01\n"
                         "jstartup/icm_properties = i.p\njstartup/j2ee_properties = j.p\n"
                         "jstartup/sdm_properties = s.p\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("PHYS_MEMSIZE"), "2048");
  // 2048 MB from the profile's PHYS_MEMSIZE is 2048 * 1024 * 1024 = 2147483648 bytes.
  EXPECT_EQ(V("tovu/heap_area_total"), "2147483648");
  EXPECT_EQ(V("em/initial_size_MB"), "2048");
  EXPECT_EQ(V("rdisp/ROLL_SHM"), "32768");
  EXPECT_EQ(V("rdisp/PG_SHM"), "16000");
  EXPECT_EQ(V("em/global_area_MB"), "143");
  // The J2EE figures come from the fake_mem and fake_cpus seams, not from the profile.
  EXPECT_EQ(V("j2ee/phys_memsize"), "4096");
  EXPECT_EQ(V("j2ee/cpu_count"), "4");
  EXPECT_EQ(V("ORVLOCALHOST"), "h1");
  EXPECT_EQ(V("ORVLOCALHOSTFULL"), "h1.example.com");
  EXPECT_EQ(V("LOCALHOSTPATH"), "//h1/orvloc/");
  // The three properties files from the profile are joined with ';'.
  EXPECT_EQ(V("jstartup/instance_properties"), "i.p;j.p;s.p");
  // The files it joins, and the buffer mode, have no built-in value.
  for (const char16_t* name : {u"jstartup/icm_properties", u"jstartup/j2ee_properties",
                               u"jstartup/sdm_properties", u"rdisp/bufrefmode"})
    EXPECT_EQ(U8(orvparam_default_value(name)), "") << U8(name);
}

TEST_F(ParamTest, IterationOverChangedAndSetParameters) {
  std::string pf = Write("inst.pfl", "x/new = n\nrdisp/TRACE = 2\n");
  Argv({"pf=" + pf});
  // orvparam_first sets the name prefix that the following next_changed or next_set calls walk.
  orvparam_first(u"rdisp/T");
  const ORV_UTF16 *name, *value, *pfl;
  ASSERT_EQ(orvparam_next_changed(&name, &value, &pfl), 3);
  EXPECT_EQ(U8(name), "rdisp/TRACE");
  EXPECT_EQ(U8(value), "2");
  // pfl reports the lower layer, here the built-in "1", while value is the profile's "2".
  EXPECT_EQ(U8(pfl), "1");
  ASSERT_EQ(orvparam_next_changed(&name, &value, &pfl), 2);  // rdisp/TRACE_COMPS
  EXPECT_EQ(U8(name), "rdisp/TRACE_COMPS");
  EXPECT_EQ(orvparam_next_changed(&name, &value, &pfl), 0);
  orvparam_first(u"x/");
  ASSERT_EQ(orvparam_next_set(&name, &value, &pfl), 1);
  EXPECT_EQ(U8(value), "n");
  // A parameter unknown to the table has no lower-layer value, so pfl is null.
  EXPECT_EQ(pfl, nullptr);
  EXPECT_EQ(orvparam_next_set(&name, &value, &pfl), 0);
  EXPECT_GT(orvparam_count(), 150);
  // orvparam_at takes indexes 0 to count - 1 and answers null at count.
  EXPECT_EQ(orvparam_at(orvparam_count()), nullptr);
  EXPECT_NE(orvparam_at(0), nullptr);
}

TEST_F(ParamTest, WithOldProfileSwitchNoOverridesApply) {
  // With ORVPARAM700 set, the built-in defaults stay unreplaced and no transport lookup is made.
  setenv("ORVPARAM700", "1", 1);
  Argv({});
  EXPECT_EQ(U8(orvparam_default_value(u"ZEVURUROZOZE")), "$(ORVGLOBALHOST)");
  EXPECT_EQ(U8(orvparam_default_value(u"DIR_EXECUTABLE")), "$(DIR_INSTANCE)/exe");
  EXPECT_EQ(g_transport_calls, 0);
}

TEST_F(ParamTest, OverridesReplaceDefaultsOfExecutableDirectories) {
  Argv({});
  EXPECT_EQ(U8(orvparam_default_value(u"DIR_EXECUTABLE")), "$(DIR_EXE_ROOT)/$(EXETYPE)");
  EXPECT_EQ(U8(orvparam_default_value(u"DIR_CT_RUN")), "$(DIR_EXE_ROOT)/UC/NTAMD64");
  // With EXETYPE at its built-in "run", the replaced default resolves under DIR_EXE_ROOT.
  EXPECT_EQ(V("DIR_EXECUTABLE"), V("DIR_EXE_ROOT") + "/run");
}

TEST_F(ParamTest, ReadBeforeOrvargvCompletesWithoutCommandLine) {
  // A read before orvargv completes the table with no command line. It writes messages without the
  // "prog=>" prefix, and afterwards the kept vector is empty.
  EXPECT_EQ(V("rdisp/TRACE"), "1");
  std::string err = Err();
  EXPECT_NE(err.find("orvparam: orvargv( argc, argv) has not been called.\n"), std::string::npos);
  EXPECT_EQ(err.find("=>"), std::string::npos);  // no prefix yet
  EXPECT_NE(err.find("orvparam(1c): No Profile used.\n"), std::string::npos);
  EXPECT_EQ(V("ORVSYSTEM"), "00");
  EXPECT_EQ(g_transport_calls, 0);
  int argc = -1;
  ORV_UTF16** argv = nullptr;
  orvparam_args(&argc, &argv);
  EXPECT_EQ(argc, 0);
}

TEST(ParamSetter, UnknownColumnAborts) {
  ProfileEntry e{};
  // Setting column 22 is expected to end the process.
  EXPECT_DEATH(orvparam_set(&e, u"x", 22), "");
}

TEST(ParamSetter, LaterLayersShowThroughOnlyWhereNoOwnValue) {
  static const ORV_UTF16 def[] = u"d";
  ProfileEntry e{u"n", def, def, def, def, def, def, 0, def, def, def, def, 0, def};
  // After column 32 is set to "cmd" and column 21 to "pfl", c21 and c31 hold "pfl", c34 and value
  // keep "cmd", and c13 and c12 keep their initial "d".
  orvparam_set(&e, u"cmd", 32);
  orvparam_set(&e, u"pfl", 21);
  EXPECT_EQ(std::u16string(e.c21), u"pfl");
  EXPECT_EQ(std::u16string(e.c31), u"pfl");
  EXPECT_EQ(std::u16string(e.c34), u"cmd");
  EXPECT_EQ(std::u16string(e.value), u"cmd");
  EXPECT_EQ(std::u16string(e.c13), u"d");
  EXPECT_EQ(std::u16string(e.c12), u"d");
}

}  // namespace
}  // namespace paramtest
