// Commands of the profile run as programs: the splitting of a command value
// into an argument vector, the start through posix_spawn, the bounded wait,
// the collection of children nobody waits for, and EnqCallExternalProgram,
// which runs the lock table's shutdown command and traces its output.
//
// A command value never reaches a shell: what looks like a second command
// (";", "&&", "|", "$(...)") is handed to the program as plain arguments.
#include "admin/extprog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "os/osseam.h"
#include "text/u16.h"
#include "text/u16utf.h"

extern char** environ;

namespace {

int waitLimitMs = 300000;

struct KeptChild {
  pid_t pid;
  bool failedCmd;
};
// Never destroyed, as every global a call may reach: a thread may still be
// in a call while exit() on another runs the static destructors.
std::vector<KeptChild>& keptChildren() {
  static std::vector<KeptChild>& kept = *new std::vector<KeptChild>;
  return kept;
}

// The command buffer of EnqCallExternalProgram (grows, never shrinks).
ORV_UTF16* cmdBuffer = nullptr;
size_t cmdBufferUnits = 0;

void traceInput(const char* name, const char* line) {
  if (TrcLevel < 2) return;
  DpTrcLock();
  DpTrcA(TrcFileEnq, "%s: input: %s\n", name, line);
  DpTrcUnlock();
}

// Reads the child's output until its end or the deadline and traces it line
// by line (at most 260 characters a line). False when the deadline passed.
bool traceOutput(const char* name, int fd, int64_t deadline) {
  char line[261];
  size_t used = 0;
  char buf[512];
  for (;;) {
    int64_t left = deadline - OsMonotonicMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = OsSys()->poll(&p, 1, int(left > 1000 ? 1000 : left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n' || used == sizeof line - 1) {
        line[used] = 0;
        traceInput(name, line);
        used = 0;
        if (buf[i] == '\n') continue;
      }
      line[used++] = buf[i];
    }
  }
  if (used > 0) {
    line[used] = 0;
    traceInput(name, line);
  }
  return true;
}

}  // namespace

int EnqSplitCommand(const ORV_UTF16* cmd, std::vector<std::string>* argv) {
  argv->clear();
  if (cmd == nullptr) return ENQ_ERROR;
  size_t len = strlenU16(cmd);
  std::string text(len * 3 + 1, '\0');
  size_t n = Utf16ToUtf8N(text.data(), text.size(), cmd, len + 1);
  if (n == 0 || n == U16_CONV_FAIL) return ENQ_ERROR;
  text.resize(strlen(text.c_str()));
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) argv->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) {
    argv->clear();
    return ENQ_ERROR;
  }
  if (inWord) argv->push_back(word);
  if (!argv->empty() && !(*argv)[0].empty()) return 0;
  argv->clear();
  return ENQ_ERROR;
}

int EnqSpawnCommand(const ORV_UTF16* who, const std::vector<std::string>& argv, pid_t* pid, int* outFd) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (TrcLevel >= 2) {
    DpTrcLock();
    for (size_t i = 0; i < argv.size(); i++) {
      char whoA[64];
      Utf16ToUtf8N(whoA, sizeof whoA, who, strlenU16(who) + 1);
      DpTrcA(TrcFileEnq, "%s: argv[%d] = <%s>\n", whoA, int(i), argv[i].c_str());
    }
    DpTrcUnlock();
  }
  int pipeFd[2] = {-1, -1};
  if (outFd != nullptr && pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ)
               : posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (outFd != nullptr) {
    close(pipeFd[1]);
    if (rc != 0) close(pipeFd[0]);
    else *outFd = pipeFd[0];
  }
  return rc;
}

int EnqWaitCommand(pid_t pid, int limitMs, int* status) {
  int64_t deadline = OsMonotonicMs() + limitMs;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (OsMonotonicMs() >= deadline) return 1;
    struct timespec ts = {0, 5 * 1000000};
    OsSys()->nanosleep(&ts, nullptr);
  }
}

void EnqKeepCommand(pid_t pid, bool reportAsFailedCmd) { keptChildren().push_back({pid, reportAsFailedCmd}); }

int EnqReapCommands() {
  for (size_t i = 0; i < keptChildren().size();) {
    int status = 0;
    pid_t r = waitpid(keptChildren()[i].pid, &status, WNOHANG);
    if (r == 0) {
      i++;
      continue;
    }
    if (r == keptChildren()[i].pid && keptChildren()[i].failedCmd && status != 0)
      DPTRC_ERR(TrcFileEnq, cU("system(replication_failed_cmd) returns %08X (%d)\n"), status, status);
    keptChildren().erase(keptChildren().begin() + ptrdiff_t(i));
  }
  return int(keptChildren().size());
}

int EnqSetCommandWaitLimit(int ms) {
  int old = waitLimitMs;
  waitLimitMs = ms;
  return old;
}

int EnqCallExternalProgram(const ORV_UTF16* command, int async) {
  const ORV_UTF16* name = cU("EnqCallExternalProgram");
  const char* nameA = "EnqCallExternalProgram";
  if (command == nullptr) return ENQ_ERROR;
  EnqReapCommands();
  DPTRC(TrcFileEnq, 2, cU("%s: Asyn: %d, Cmd: %s\n"), name, async, command);
  size_t len = strlenU16(command);
  if (cmdBufferUnits < len + 1) {
    size_t units = 2 * (len + 1);
    ORV_UTF16* grown = mallocU16(units);
    if (grown == nullptr) {
      DPTRC_ERR(TrcFileEnq, cU("%s: mallocU( %lu ) failed\n"), name, (unsigned long)(units * sizeof(ORV_UTF16)));
      return ENQ_ERROR;
    }
    free(cmdBuffer);
    cmdBuffer = grown;
    cmdBufferUnits = units;
    DPTRC(TrcFileEnq, 2, cU("%s: local buffer resized to %lu\n"), name, (unsigned long)units);
  }
  memcpyU16(cmdBuffer, command, len + 1);
  while (len > 0 && cmdBuffer[len - 1] == u' ') cmdBuffer[--len] = 0;
  DPTRC(TrcFileEnq, 2, cU("%s: call Cmd: %s\n"), name, cmdBuffer);

  std::vector<std::string> argv;
  if (EnqSplitCommand(cmdBuffer, &argv) != 0) {
    DPTRC_ERR(TrcFileEnq, cU("%s: cannot split command <%s>\n"), name, cmdBuffer);
    return ENQ_ERROR;
  }
  pid_t pid = -1;
  int out = -1;
  int err = EnqSpawnCommand(name, argv, &pid, async ? nullptr : &out);
  if (err != 0) {
    DPTRC_ERRA(TrcFileEnq, "%s: popen failed (%d, %s)", nameA, err, strerror(err));
    return ENQ_ERROR;
  }
  if (async) {
    DPTRC(TrcFileEnq, 1, cU("%s: don't wait for return\n"), name);
    EnqKeepCommand(pid, false);
    return 0;
  }
  DPTRC(TrcFileEnq, 1, cU("%s: wait for return ...\n"), name);
  int64_t deadline = OsMonotonicMs() + waitLimitMs;
  bool inTime = traceOutput(nameA, out, deadline);
  close(out);
  int status = 0;
  int left = int(deadline - OsMonotonicMs());
  int rc = inTime ? EnqWaitCommand(pid, left > 0 ? left : 0, &status) : 1;
  if (rc == 1) {
    DPTRC_ERRA(TrcFileEnq, "%s: %s still runs after %d ms; not waiting any longer", nameA, argv[0].c_str(),
               waitLimitMs);
    EnqKeepCommand(pid, false);
    return ENQ_ERROR;
  }
  if (rc < 0) {
    if (errno == ECHILD) return 0;  // collected by someone else: its status is gone
    err = errno;
  } else if (status == 0) {
    return 0;
  } else {
    err = 0;
  }
  DPTRC_ERRA(TrcFileEnq, "%s: pclose failed (%d, %s)", nameA, err, strerror(err));
  DPTRC_ERRA(TrcFileEnq, "%s failed, ret=%d, errno=%d", argv[0].c_str(), rc < 0 ? -1 : status, err);
  return ENQ_ERROR;
}
