// First checks of the profile table: built-in defaults through orvparam_value.
#include <gtest/gtest.h>

#include <string>

#include "diag/diag.h"
#include "diag/param_int.h"

namespace {

// A null answer becomes "<null>" so an absent value and an empty one compare apart.
std::u16string V(const char16_t* name) {
  const ORV_UTF16* v = orvparam_value(name);
  return v ? std::u16string(v) : std::u16string(u"<null>");
}

// Without orvargv the first read warns, yet built-in rows still answer. An empty default gives "",
// while a name with no built-in value and a null name give null.
TEST(ParamDefaults, BuiltInRowsAnswerWithoutCommandLine) {
  orvparam::reset_for_test();
  orvparam_quiet();
  testing::internal::CaptureStderr();
  EXPECT_EQ(V(u"rdisp/TRACE"), u"1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orvparam: orvargv( argc, argv) has not been called.\n"), std::string::npos);
  EXPECT_EQ(V(u"enque/process_location"), u"OPTIMIZE");
  EXPECT_EQ(V(u"rdisp/enqname"), u"");
  EXPECT_EQ(V(u"enque/async_req_max"), u"<null>");
  EXPECT_EQ(orvparam_value(nullptr), nullptr);
  orvparam::reset_for_test();
}

}  // namespace
