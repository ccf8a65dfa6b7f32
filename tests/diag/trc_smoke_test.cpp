// First checks of the developer trace and the error information.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diag/diag.h"
#include "diag/trc_int.h"
#include "support/support.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TrcSmoke, ErrorLineReachesTheFile) {
  DpTrcResetForTest();
  std::string dir = lktest::MakeTempDir("trc");
  // The path is widened unit by unit, which holds only for a 7-bit path.
  std::u16string name(dir.begin(), dir.end());
  name += u"/dev_smoke";
  FILE* f = DpTrcOpenFile(name.c_str(), 1, 1);
  // The test takes stderr as the result of an open that gave no file.
  ASSERT_NE(f, stderr);
  TrcFileDefault = f;
  DPTRC_ERR(TrcFileDefault, u"%s: invalid hdl %d", u"NiCheck", 7);
  // The file is at level 1, so this level 2 line stays out.
  DPTRC(TrcFileDefault, 2, u"not written\n");
  std::string text = ReadFile(std::string(dir) + "/dev_smoke");
  EXPECT_NE(text.find("*** ERROR => NiCheck: invalid hdl 7 [trc_smoke_te "), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  // Closes the handle before the reset so the reset does not leave it open.
  fclose(f);
  DpTrcResetForTest();
  lktest::RemoveTree(dir);
}

TEST(ErrSmoke, SetAndReadFields) {
  errResetForTest();
  // The fields in order: component text, number, file, line, error text, return code, then a
  // detail format and its arguments.
  ErrSet(u"NI (network interface)", 38, u"nixxi.cpp", 812, u"NIECONN_REFUSED", -10,
         u"%s: connect to %s refused", u"NiPConnect", u"host1");
  ASSERT_TRUE(ErrIsSet());
  // The return code reads back as text, and the detail comes back formatted.
  EXPECT_EQ(std::u16string(ErrGetFld(ERR_FLD_RC)), u"-10");
  EXPECT_EQ(std::u16string(ErrGetFld(ERR_FLD_DETAIL)), u"NiPConnect: connect to host1 refused");
  EXPECT_EQ(std::u16string(ErrGetText()), u"NIECONN_REFUSED");
  ErrClear();
  EXPECT_FALSE(ErrIsSet());
}

}  // namespace
