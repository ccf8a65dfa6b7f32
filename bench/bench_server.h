// The standalone server as the benchmarks start it: the program in a folder
// of its own with a profile of the given lines, on a port the kernel picks
// (read from the server's first line), on the benchmarks' system number; and
// its stop by its pid, with the folder removed; a REMOTESA client of it in
// the calling process, and the server's CPU time.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enc/enc.h"
#include "enq/enq.h"
#include "enq/param.h"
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

// The CPU time of another process so far, in microseconds (-1 unknown).
inline double CpuMicros(pid_t pid) {
  clockid_t id;
  timespec t{};
  if (pid <= 0 || clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return -1;
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Makes this process a REMOTESA client of the server on `port` (the
// benchmarks' system number, trace off): whether it is connected.
inline bool ClientReady(int port) {
  static std::vector<std::u16string> texts;
  static std::vector<ProfilePair> pairs;
  auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  texts = {u"enque/process_location", u"REMOTESA", u"enque/encni/hostname", u"127.0.0.1",
           u"enque/encni/port",       u16(std::to_string(port)), u"ORVSYSTEM",
           u16(std::to_string(lktest::BenchSystemNumber())), u"ORVSYSTEMNAME", u"BEN", u"rdisp/TRACE", u"0"};
  pairs.clear();
  for (size_t i = 0; i < texts.size(); i += 2) pairs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  pairs.push_back({nullptr, nullptr});
  orvparam_quiet();
  orvparam_set_extra(pairs.data(), 0);
  EnqParamsForget();  // read anew: a benchmark before may have read them for a table in this process
  TrcFileEnq = TrcFileDefault = TrcFileIpc = fopen("/dev/null", "w");
  TrcLevel = 0;
  EnqId_SuppressIpc();
  EnqParamsOnce();
  return ProcessLocation == ENQ_COM_REMOTESA && EnsaConnected();
}

}  // namespace benchsrv
