// The scenario runner of the text tests (see text_child.h).
#include "text/text_child.h"

#include <fstream>
#include <sstream>

#include "support/support.h"

namespace texttest {

// Reads the whole file in binary mode; a file that cannot be opened yields no characters, so the
// result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c"; lines without '='
// are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseLines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

ChildResult RunScenario(const std::string& name, const Env& env, const std::string& cwd,
                        const lktest::HelperArgs& args) {
  ChildResult r;
  std::string dir = lktest::MakeTempDir("textchild");
  lktest::HelperOptions opt;
  opt.readLines = false;
  opt.outFile = dir + "/out";
  opt.errFile = dir + "/err";
  opt.cwd = cwd;
  opt.args = args;
  // A scenario that ends through exit must end with its own status.
  std::string asan = lktest::Env("ASAN_OPTIONS");
  // Keeps any inherited ASAN_OPTIONS and appends to it: "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0", and an empty value gives just "detect_leaks=0".
  opt.env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "detect_leaks=0");
  for (const auto& [k, v] : env) opt.env.push_back(v == "\x01" ? k : k + "=" + v);
  lktest::HelperProc h = lktest::StartHelper(name, opt);
  r.pid = h.pid;
  // A pid of zero or less means the helper did not start, so there is nothing to wait for; both
  // output files are still read and come back empty.
  r.status = h.pid > 0 ? h.Wait() : -1;
  r.out = ReadFile(opt.outFile);
  r.err = ReadFile(opt.errFile);
  // Runs only after both files have been read, because they live inside the directory.
  lktest::RemoveTree(dir);
  return r;
}

}  // namespace texttest
