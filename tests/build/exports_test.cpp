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
