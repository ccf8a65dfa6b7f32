// How a trace tells one change under the backup file: the table's and the
// standalone server's rows read it alike.
#pragma once

#include <sstream>
#include <string>

namespace lktest {

// What is wrong with the trace's lines of one change under the backup file
// ("" when nothing): the change's line once, at most one failure line after
// it (a write that failed, records still due), then the rewrite's line, and
// no failure line after that. A line of the episode is one of those three;
// the others are not read.
inline std::string BackupChangeEpisode(const std::string& trace) {
  std::istringstream in(trace);
  std::string kinds, lines;
  for (std::string l; std::getline(in, l);) {
    char kind = 0;
    if (l.find("is not the file the table wrote") != std::string::npos) kind = 'C';
    else if (l.find("backup write failed") != std::string::npos || l.find("backup records still due") != std::string::npos)
      kind = 'F';
    else if (l.find("rewritten from the table") != std::string::npos) kind = 'R';
    if (kind == 0) continue;
    kinds += kind;
    if (lines.size() < 1500) lines += l + "\n";
  }
  if (kinds == "CR" || kinds == "CFR") return "";
  return "the episode's lines (C change, F failure, R rewrite): " + (kinds.size() > 40 ? kinds.substr(0, 40) + "..." : kinds) +
         " (" + std::to_string(kinds.size()) + ")\n" + lines;
}

}  // namespace lktest
