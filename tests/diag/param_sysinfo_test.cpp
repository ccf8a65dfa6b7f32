// Host figures for the profile: the memory-size rule and the share paths.
#include <gtest/gtest.h>

#include <string>

#include "os/sysinfo.h"

namespace {

// The buffer starts as "untouched". A zero return gets the "<0>" prefix, so a declined name shows
// the buffer left as it was.
std::u16string Rule(long phys_mb, const char16_t* memsize, const char16_t* name) {
  ORV_UTF16 out[16] = u"untouched";
  int rc = NtMemParamRule(phys_mb, memsize, name, out);
  return rc ? std::u16string(out) : u"<0>" + std::u16string(out);
}

// Traces: 50% of 4096 is 2048, and 999% is held to 200%, giving 8192. Without memsize the initial
// size equals the physical 2048. A name in mixed case still gets a value, while a name the rule
// does not know returns 0 and leaves the buffer alone.
TEST(ParamSysinfo, MemoryParameterDefaults) {
  struct Case {
    long phys;
    const char16_t* memsize;
    const char16_t* name;
    const char16_t* expected;
  } cases[] = {
      {2048, nullptr, u"em/initial_size_MB", u"2048"},
      {2048, nullptr, u"rdisp/ROLL_SHM", u"32768"},
      {2048, nullptr, u"RDISP/roll_maxfs", u"32768"},
      {2048, nullptr, u"rdisp/PG_SHM", u"16000"},
      {2048, nullptr, u"rdisp/PG_MAXFS", u"32768"},
      {2048, nullptr, u"em/global_area_MB", u"143"},
      {4096, u"50%", u"em/initial_size_MB", u"2048"},
      {4096, u"1%", u"em/initial_size_MB", u"204"},
      {4096, u"10", u"em/initial_size_MB", u"30"},
      {4096, u"999%", u"em/initial_size_MB", u"8192"},   // percentage at most 200
      {1000, u"5000", u"em/initial_size_MB", u"2000"},   // at most twice the memory
      {4096, u"10", u"rdisp/ROLL_SHM", u"1024"},         // F at least 5, then the floor
      {4096, u"10", u"em/global_area_MB", u"96"},
      {2048, nullptr, u"em/other", u"<0>untouched"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rule(c.phys, c.memsize, c.name), c.expected)
        << c.phys << " " << (c.memsize ? "set" : "null");
  }
}

TEST(ParamSysinfo, HostFiguresAreSane) {
  EXPECT_GT(NtPhysMemMB(), 0);
  EXPECT_GE(NtCpuCount(), 1);
  ORV_UTF16 out[16];
  // With a null memsize, PG_MAXFS gets the same 32768 the rule gives, and the call returns 1.
  EXPECT_EQ(NtMemParamDefault(nullptr, u"rdisp/PG_MAXFS", out), 1);
  EXPECT_EQ(std::u16string(out), u"32768");
}

TEST(ParamSysinfo, SharePathsMapToThemselves) {
  // Every form comes back unchanged in place: a share path with forward slashes or backslashes, a
  // local path, or an empty string.
  for (const char16_t* p : {u"//h1/orvloc/x", u"\\\\h1\\orvloc\\x", u"/local/path", u""}) {
    std::u16string s = p;
    NtUncToLocalPath(s.data());
    EXPECT_EQ(s, p);
  }
}

}  // namespace
