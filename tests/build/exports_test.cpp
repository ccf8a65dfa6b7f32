// The shared library exports only the JNI entry points.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The lines of `nm <options> <the shared library>`, without their trailing
// blanks and newlines; each with its symbol (the last word) in *syms.
void nmLines(const char* options, std::vector<std::string>* lines, std::vector<std::string>* syms) {
  std::string cmd = std::string("nm ") + options + " " + LK_SHARED_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    syms->push_back(s.substr(s.rfind(' ') + 1));
    lines->push_back(s);
  }
  EXPECT_EQ(pclose(p), 0);
}

}  // namespace

TEST(Exports, OnlyJniEntryPoints) {
  std::vector<std::string> lines, syms;
  ASSERT_NO_FATAL_FAILURE(nmLines("-D --defined-only", &lines, &syms));
  for (size_t i = 0; i < syms.size(); ++i) {
    const std::string& sym = syms[i];
    bool ok = sym.rfind("Java_com_orv_kx_krn_enqu_EnquLocktable_", 0) == 0 || sym == "JNI_OnLoad";
    EXPECT_TRUE(ok) << "unexpected export: " << lines[i];
  }
  EXPECT_GT(syms.size(), 0u);
}

// The file that registers the administration's table with the lock table
// (src/admin/admfuncs.cpp) is linked in, although the library's own code calls
// nothing in it by name: its anchor is defined in the library's symbol table.
TEST(Exports, AdministrationTableLinked) {
  std::vector<std::string> lines, syms;
  ASSERT_NO_FATAL_FAILURE(nmLines("--defined-only", &lines, &syms));
  bool found = false;
  for (const std::string& sym : syms)
    if (sym == "EnqAdmFuncsAnchor") found = true;
  EXPECT_TRUE(found);
}
