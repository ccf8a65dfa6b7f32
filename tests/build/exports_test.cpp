// The shared library exports only the JNI entry points.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Exports, OnlyJniEntryPoints) {
  std::string cmd = "nm -D --defined-only ";
  cmd += LK_SHARED_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  int n = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::string sym = s.substr(s.rfind(' ') + 1);
    bool ok = sym.rfind("Java_com_orv_kx_krn_enqu_EnquLocktable_", 0) == 0 || sym == "JNI_OnLoad";
    EXPECT_TRUE(ok) << "unexpected export: " << s;
    ++n;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_GT(n, 0);
}

// The file that registers the administration's table with the lock table
// (src/admin/admfuncs.cpp) is linked in, although the library's own code calls
// nothing in it by name: its anchor is defined in the library's symbol table.
TEST(Exports, AdministrationTableLinked) {
  std::string cmd = "nm --defined-only ";
  cmd += LK_SHARED_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  bool found = false;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (s.substr(s.rfind(' ') + 1) == "EnqAdmFuncsAnchor") found = true;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_TRUE(found);
}
