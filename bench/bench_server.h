// The standalone server as the benchmarks start it: the program in a folder
// of its own with a profile of the given lines, on a port the kernel picks
// (read from the server's first line), on the benchmarks' system number; and
// its stop by its pid, with the folder removed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/ipc_system.h"

namespace benchsrv {

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;  // the server's own folder, removed at its stop
};

// Starts `path` in a new folder below /tmp named from `prefix`, with the
// profile `profile` (lines of "name = value"); a server whose port line does
// not come within 20 s has port 0.
inline Server Start(const char* path, const char* prefix, const std::string& profile) {
  Server s;
  std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return s;
  s.dir = tmpl;
  std::string pf = s.dir + "/SRV.PFL";
  FILE* f = fopen(pf.c_str(), "w");
  if (f == nullptr) return s;
  fputs(profile.c_str(), f);
  fclose(f);
  std::string a2 = "NR=" + std::to_string(lktest::BenchSystemNumber());
  int out[2];
  if (pipe(out) != 0) return s;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(s.dir.c_str()) != 0) _exit(127);
    std::string a1 = "pf=" + pf;
    setenv("NODNSZEVURUROZOZE", "1", 1);
    execl(path, path, a1.c_str(), a2.c_str(), "TR=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  s.pid = pid;
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  size_t at = line.find("listening on port ");
  if (at != std::string::npos) s.port = atoi(line.c_str() + at + 18);
  return s;
}

inline void Stop(Server& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  s = Server{};
}

}  // namespace benchsrv
