// The instance-profile reader: comments, "GR" lines, lines without '=',
// blanks, illegal bytes and the cancel after more than 100 of them.
#include <sys/stat.h>

#include "diag/param_fixture.h"

namespace paramtest {
namespace {

struct ReaderCase {
  const char* name;
  const char* expected;  // "<null>": not stored
};

TEST_F(ParamTest, InstanceProfileLines) {
  // Blanks and tabs around a name or value are trimmed, but inner blanks stay ("a b" = "c d").
  // Only the first '=' splits, a CR before the line end is dropped, and a last line without a
  // newline is still read. A name starting with "GR" is skipped, while "Gx" is kept.
  std::string pf = Write("inst.pfl",
                         "# comment = x\n"
                         "   \t\r\n"
                         "  rdisp/TRACE = 2  \t\n"
                         "a b = c d \n"
                         "rdisp/wp_no_enq\n"
                         "x/after = next\n"
                         "GRx = skipped\n"
                         "Gx = g\n"
                         "x/crlf = v\r\n"
                         "x/empty =\n"
                         "x/eq = a=b\n"
                         "x/last = end");
  Argv({"pf=" + pf});
  const ReaderCase cases[] = {
      {"rdisp/TRACE", "2"},   {"a b", "c d"},        {"rdisp/wp_no_enq", "0"},
      {"x/after", "next"},    {"GRx", "<null>"},     {"Gx", "g"},
      {"x/crlf", "v"},        {"x/empty", ""},       {"x/eq", "a=b"},
      {"x/last", "end"},      {"# comment", "<null>"},
  };
  for (const ReaderCase& c : cases) EXPECT_EQ(V(c.name), c.expected) << c.name;
  EXPECT_EQ(V("ORVPROFILE_IN_EFFECT"), pf);
  // Nine entries are stored, one for each name whose expected value above is not "<null>", and the
  // count is written as five zero-padded digits.
  EXPECT_EQ(V("__ORVPROFILE_n_PF_FILE"), "00009");
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam(6): " + pf + ": missing '=' in line 5\n"), std::string::npos);
}

TEST_F(ParamTest, IllegalBytesAreReportedWhereTheyStand) {
  std::string pf = Write("inst.pfl",
                         "\xFF" "first = 1\n"
                         "x/n\xFEme = 2\n"
                         "x/val = a\xC3(b\n"
                         "x/ok = \xC3\xA4\n"
                         "x/pair = \xF0\x9F\x98\x80!\n"
                         "x/long = a\xE0\x80\xA4" "b\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("first"), "<null>");
  EXPECT_EQ(V("x/n#me"), "2");
  EXPECT_EQ(V("x/val"), "a#(b");
  EXPECT_EQ(V("x/ok"), "\xC3\xA4");
  EXPECT_EQ(V("x/pair"), "\xF0\x9F\x98\x80!") << "a four-byte character is kept as a pair";
  EXPECT_EQ(V("x/long"), "a###b") << "an over-long form is three illegal bytes";
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam(18): " + pf + ": line 1 starts with illegal byte sequence\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam(17): " + pf + ": line 2 illegal byte sequence in name\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam(16): " + pf + ": line 3 illegal byte sequence in value\n"), std::string::npos);
  EXPECT_EQ(err.find("canceld"), std::string::npos);
}

TEST_F(ParamTest, ReadingStopsAfterMoreThanHundredIllegalBytes) {
  // 101 illegal bytes on one line pass the limit of 100. The line before is stored; the line after
  // the cancel is not.
  std::string text = "x/before = 1\nx/bad = " + std::string(101, '\xFF') + "\nx/after = 2\n";
  std::string pf = Write("inst.pfl", text);
  Argv({"pf=" + pf});
  EXPECT_EQ(V("x/before"), "1");
  EXPECT_EQ(V("x/after"), "<null>");
  EXPECT_NE(Err().find("prog=>orvparam(18): " + pf + ": reading canceld after 101 illegal bytes\n"),
            std::string::npos);
}

TEST_F(ParamTest, HundredIllegalBytesAreStillRead) {
  // Exactly 100 illegal bytes are still accepted: each becomes '#' and the next line is read.
  std::string pf = Write("inst.pfl", "x/bad = " + std::string(100, '\xFF') + "\nx/after = 2\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("x/bad"), std::string(100, '#'));
  EXPECT_EQ(V("x/after"), "2");
}

TEST_F(ParamTest, OverlongLineIsReportedAndSkipped) {
  // A 9000-character value does not fit, so the line is dropped with code 7 and reading goes on
  // with the next line.
  std::string pf = Write("inst.pfl", "x/long = " + std::string(9000, 'v') + "\nx/after = 2\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("x/long"), "<null>");
  EXPECT_EQ(V("x/after"), "2");
  EXPECT_NE(Err().find("prog=>orvparam(7): " + pf + ": line 1 is too long\n"), std::string::npos);
}

TEST_F(ParamTest, LongestLineFitsOneChunk) {
  // 8192 units hold name, value and both terminators.
  std::string value(8192 - 2 - 3, 'v');
  // Trace: the name "x/l" is 3 units, the value 8187, plus 2 terminators gives exactly 8192, so
  // the value is stored whole.
  std::string pf = Write("inst.pfl", "x/l = " + value + "\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("x/l"), value);
}

TEST_F(ParamTest, MissingInstanceProfileIsReported) {
  std::string missing = dir_ + "/none.pfl";
  Argv({"pf=" + missing});
  EXPECT_EQ(V("ORVPROFILE_IN_EFFECT"), "");
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam(2): fopenU(\"" + missing + "\",\"r\"): "), std::string::npos);
  EXPECT_NE(err.find("prog=>No Profile used.\n"), std::string::npos);
}

// Only a regular file is read as a profile: a device that never ends, a FIFO
// without a writer and a directory are refused like a missing file.
TEST_F(ParamTest, ProfileThatIsNoRegularFileIsRefused) {
  std::string fifo = dir_ + "/fifo.pfl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A character device, a FIFO and the test's directory are each tried against a freshly reset
  // reader.
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir_}) {
    SCOPED_TRACE(path);
    orvparam::reset_for_test();
    // The seams are set again after the reset, so each path is read with the same fake functions.
    orvparam::g_seams = {fake_host_name, fake_transport_fail, fake_mem, fake_cpus};
    Argv({"pf=" + path});
    EXPECT_EQ(V("ORVPROFILE_IN_EFFECT"), "");
    std::string err = Err();
    EXPECT_NE(err.find("prog=>orvparam(2): fopenU(\"" + path + "\",\"r\"): "), std::string::npos) << err;
    EXPECT_NE(err.find("prog=>No Profile used.\n"), std::string::npos) << err;
  }
}

TEST_F(ParamTest, SystemNameChecksAcrossLayers) {
  std::string pf = Write("inst.pfl", "ORVSYSTEMNAME = PRF\n");
  // The command line wins over the profile. The mismatch is reported with the profile's value
  // first, and since the name is present no "neither" line appears.
  Argv({"pf=" + pf, "name=CMD"});
  EXPECT_EQ(V("ORVSYSTEMNAME"), "CMD");
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam: \"ORVSYSTEMNAME\": \"PRF\" <--> \"CMD\"\n"), std::string::npos);
  EXPECT_EQ(err.find("neither in Profile"), std::string::npos);
}

TEST_F(ParamTest, SystemNameMissingEverywhereIsReported) {
  Argv({});
  // The result is not checked; the read only drives loading and the system-name checks.
  V("rdisp/TRACE");
  std::string err = Err();
  EXPECT_NE(err.find("prog=>orvparam: ORVSYSTEMNAME neither in Profile nor in Commandline\n"), std::string::npos);
  EXPECT_NE(err.find("prog=>orvparam: parameter \"ORVSYSTEMNAME\" empty.\n"), std::string::npos);
}

// The third argument picks the separator: '/' for ORVonUNIX and a backslash for ORVonNT. An empty
// directory yields the bare file name.
TEST_F(ParamTest, PathJoinOfThePlatforms) {
  ORV_UTF16 out[64];
  EXPECT_EQ(GetDsSpec(u"/d", u"f", u"ORVonUNIX", out, 64), 0);
  EXPECT_EQ(U8(out), "/d/f");
  EXPECT_EQ(GetDsSpec(u"d", u"f", u"ORVonNT", out, 64), 0);
  EXPECT_EQ(U8(out), "d\\f");
  EXPECT_EQ(GetDsSpec(u"", u"f", u"ORVonOS400", out, 64), 0);
  EXPECT_EQ(U8(out), "f");
  EXPECT_EQ(GetDsSpec(u"d", u"f", u"ORVonVMS", out, 64), -1);
  // "dir/file" needs 8 units plus a terminator, 9 > 5, so the join fails with -1. An unknown
  // platform or null arguments fail the same way.
  EXPECT_EQ(GetDsSpec(u"dir", u"file", u"ORVonUNIX", out, 5), -1);
  EXPECT_EQ(GetDsSpec(nullptr, u"f", nullptr, out, 64), -1);
}

TEST_F(ParamTest, UnknownPlatformGivesTheMessageAsPath) {
  // With an unknown platform, the path value of enque/backup_file takes the error text itself, and
  // that text is also printed.
  std::string pf = Write("inst.pfl", "GetDsCtrl = ORVonVMS\n");
  Argv({"pf=" + pf});
  EXPECT_EQ(V("enque/backup_file"), "orvparam: target not implemented in Function GetDsSpec");
  EXPECT_NE(Err().find("prog=>orvparam: target not implemented in Function GetDsSpec\n"), std::string::npos);
}

}  // namespace
}  // namespace paramtest
