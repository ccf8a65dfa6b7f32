// Runs a scenario of the text tests in a fresh process: the test binary is
// started again as a helper in the scenario's role (support/helper.h), so the
// process-wide state that a first character-class call fixes (ICU loaded or
// not) starts clean, and a scenario may end the process.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/helper.h"

namespace texttest {

struct ChildResult {
  int status = -1;   // exit code, or 128 + signal
  int pid = 0;
  std::string out;   // standard output
  std::string err;   // standard error
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts the scenario with the environment additions (a value of "\x01"
// unsets the variable) in the working directory cwd (empty: unchanged),
// handing it the arguments ("<name>=<value>", read with lktest::ArgValue).
ChildResult RunScenario(const std::string& name, const Env& env, const std::string& cwd = "",
                        const lktest::HelperArgs& args = {});

// key=value lines of a scenario's standard output.
std::map<std::string, std::string> ParseLines(const std::string& out);

std::string ReadFile(const std::string& path);

}  // namespace texttest

// A scenario: a helper role whose body (given its arguments as
// `scenarioArgs`) returns the exit code of the child.
#define TEXT_SCENARIO(name)                                                          \
  static int scenario_##name(const lktest::HelperArgs& scenarioArgs);                \
  static bool registered_##name = lktest::RegisterHelper(#name, scenario_##name);  \
  static int scenario_##name([[maybe_unused]] const lktest::HelperArgs& scenarioArgs)
