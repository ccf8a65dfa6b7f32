// Commands of the profile run through the command processor: the start of
// `/bin/sh -c` in a process group of its own, the wait for its end (bounded
// for the restore's command, which runs under the table semaphore), the
// collection of children nobody waits for, and EnqCallExternalProgram, which
// runs the lock table's shutdown command and traces its output.
//
// A command value is the operator's own configuration, as a line of a shell
// script would be: redirections, pipes and quotes work as there.
#include "admin/extprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "os/osseam.h"
#include "text/u16.h"
#include "text/u16utf.h"

extern char** environ;

namespace {

int waitLimitMs = 300000;

// Never destroyed, as every global a call may reach: a thread may still be
// in a call while exit() on another runs the static destructors.
std::vector<pid_t>& keptChildren() {
  static std::vector<pid_t>& kept = *new std::vector<pid_t>;
  return kept;
}

// The command buffer of EnqCallExternalProgram (grows, never shrinks).
ORV_UTF16* cmdBuffer = nullptr;
size_t cmdBufferUnits = 0;

// The command as UTF-8; false for text that has no UTF-8 form.
bool commandText(const ORV_UTF16* cmd, std::string* out) {
  size_t len = strlenU16(cmd);
  out->assign(len * 3 + 1, '\0');
  size_t n = Utf16ToUtf8N(out->data(), out->size(), cmd, len + 1);
  if (n == 0 || n == U16_CONV_FAIL) return false;
  out->resize(strlen(out->c_str()));
  return true;
}

// One line of the command's output (UTF-8) in the trace.
void traceInput(const ORV_UTF16* name, const std::string& line) {
  if (TrcLevel < 2) return;
  // A byte that is no UTF-8 becomes one replacement unit: a unit per byte at most.
  std::vector<ORV_UTF16> text(line.size() + 1);
  size_t replaced = 0;
  size_t n = Utf8NToUtf16Repl(text.data(), text.size(), line.c_str(), line.size() + 1, &replaced, 0xFFFD);
  if (n == 0 || n == U16_CONV_FAIL) text[0] = 0;
  DPTRC(TrcFileEnq, 2, cU("%s: input: %s\n"), name, text.data());
}

// The 16-bit units of the character that starts with this UTF-8 byte (0 for
// a continuation byte).
int unitsOfLead(unsigned char b) { return (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1; }

// The command's output as trace lines, at most 260 units a line (a longer
// line goes on in the next; no character is cut).
class OutputLines {
 public:
  explicit OutputLines(const ORV_UTF16* name) : name_(name) {}
  void take(const char* buf, size_t n) {
    for (size_t i = 0; i < n; i++) {
      unsigned char b = static_cast<unsigned char>(buf[i]);
      if (b == '\n') {
        flush();
        continue;
      }
      int u = unitsOfLead(b);
      if (units_ + u > kMaxUnits) flush();
      line_ += char(b);
      units_ += u;
    }
  }
  // The last line, also without its newline.
  void finish() {
    if (!line_.empty()) flush();
  }

 private:
  static constexpr int kMaxUnits = 260;
  void flush() {
    traceInput(name_, line_);
    line_.clear();
    units_ = 0;
  }
  const ORV_UTF16* name_;
  std::string line_;
  int units_ = 0;
};

// Takes what the pipe (non-blocking) holds now; false at its end (every
// writer gone) or on a read error.
bool takeAvailable(int fd, OutputLines* lines) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      lines->take(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Waits for the shell's end while its output goes to the trace (a command
// that writes more than the pipe holds must not stop), then takes what the
// pipe still holds without waiting: a child left running in the background
// may keep the pipe open as long as it likes. Wakes on the shell's end
// through a process descriptor (close-on-exec by the kernel); where the
// kernel has none, every 10 ms. The result as EnqWaitCommand's without a
// limit.
int waitTracingOutput(pid_t pid, int fd, OutputLines* lines, int* status) {
#ifdef SYS_pidfd_open
  int pidFd = int(syscall(SYS_pidfd_open, pid, 0));
#else
  int pidFd = -1;
#endif
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool open = true;
  int rc = 0;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      rc = -1;
      break;
    }
    if (!open && pidFd < 0) {
      rc = EnqWaitCommand(pid, -1, status);
      break;
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    if (open) fds[n++] = {fd, POLLIN, 0};
    if (pidFd >= 0) fds[n++] = {pidFd, POLLIN, 0};
    int ready = OsSys()->poll(fds, n, pidFd >= 0 ? -1 : 10);
    if (ready < 0 && errno != EINTR) {
      // The wait itself failed: the pipe is still read, every 10 ms, so a
      // command that writes more than it holds is not stopped for good.
      if (open) open = takeAvailable(fd, lines);
      struct timespec ts = {0, 10 * 1000000};
      OsSys()->nanosleep(&ts, nullptr);
      continue;
    }
    if (ready > 0 && open && fds[0].revents != 0) open = takeAvailable(fd, lines);
  }
  int waitErr = errno;
  if (open) takeAvailable(fd, lines);
  lines->finish();
  if (pidFd >= 0) close(pidFd);
  errno = waitErr;
  return rc;
}

// A shell's exit status 127: it found no such command (its own message went
// to the standard error output).
void reportNotFound(const char* who, int status, const char* cmd) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    DPTRC_ERRA(TrcFileEnq, "%s: the command processor found no command to run: %s", who, cmd);
}

}  // namespace

int EnqStartCommand(const ORV_UTF16* command, int output, pid_t* pid, int* outFd) {
  std::string text;
  if (command == nullptr || !commandText(command, &text)) return EILSEQ;
  const bool inputNull = (output & ENQ_CMD_IN_NULL) != 0;
  output &= ~ENQ_CMD_IN_NULL;
  if (output == ENQ_CMD_OUT_PIPE && outFd == nullptr) return EINVAL;
  char sh[] = "sh", dashC[] = "-c";
  char* args[] = {sh, dashC, text.data(), nullptr};
  int pipeFd[2] = {-1, -1};
  if (output == ENQ_CMD_OUT_PIPE && pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ENQ_CMD_OUT_PIPE) posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  if (output == ENQ_CMD_OUT_NULL) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (inputNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own, so that a command ended at a limit takes its children
  // along; the caller's blocked or caught signals are not the command's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (output == ENQ_CMD_OUT_PIPE) {
    close(pipeFd[1]);
    if (rc != 0) close(pipeFd[0]);
    else *outFd = pipeFd[0];
  }
  return rc;
}

int EnqWaitCommand(pid_t pid, int limitMs, int* status) {
  if (limitMs < 0) {
    for (;;) {
      pid_t r = waitpid(pid, status, 0);
      if (r == pid) return 0;
      if (r < 0 && errno != EINTR) return -1;
    }
  }
  int64_t deadline = OsMonotonicMs() + limitMs;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (OsMonotonicMs() >= deadline) break;
    struct timespec ts = {0, 5 * 1000000};
    OsSys()->nanosleep(&ts, nullptr);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return 1;
}

int EnqRunCommandBounded(const char* who, const ORV_UTF16* command, int* status) {
  pid_t pid = -1;
  int err = EnqStartCommand(command, ENQ_CMD_OUT_CALLER | ENQ_CMD_IN_NULL, &pid, nullptr);
  if (err != 0) return err;
  int rc = EnqWaitCommand(pid, waitLimitMs, status);
  if (rc == 1) {
    DPTRC_ERRA(TrcFileEnq, "%s: still runs after %d ms: its process group is ended", who, waitLimitMs);
  } else if (rc < 0) {
    // Collected by someone else (SIGCHLD ignored): its status is gone.
    *status = 0;
    return errno == ECHILD ? 0 : errno;
  } else {
    std::string text;
    commandText(command, &text);
    reportNotFound(who, *status, text.c_str());
  }
  return rc;
}

void EnqKeepCommand(pid_t pid) { keptChildren().push_back(pid); }

int EnqReapCommands() {
  for (size_t i = 0; i < keptChildren().size();) {
    int status = 0;
    pid_t r = waitpid(keptChildren()[i], &status, WNOHANG);
    if (r == 0) {
      i++;
      continue;
    }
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

  pid_t pid = -1;
  int out = -1;
  int err = EnqStartCommand(cmdBuffer, async ? ENQ_CMD_OUT_NULL : ENQ_CMD_OUT_PIPE, &pid, &out);
  if (err != 0) {
    DPTRC_ERRA(TrcFileEnq, "%s: popen failed (%d, %s)", nameA, err, strerror(err));
    return ENQ_ERROR;
  }
  if (async) {
    // Its output goes nowhere, as into a pipe nobody reads; its end is not
    // waited for (it is collected later), or the flag would mean nothing.
    DPTRC(TrcFileEnq, 1, cU("%s: don't wait for return\n"), name);
    EnqKeepCommand(pid);
    return 0;
  }
  // The shutdown action waits for its command as long as it runs: it holds
  // no table semaphore (the table is gone by then). What the command leaves
  // running in the background is not waited for.
  DPTRC(TrcFileEnq, 1, cU("%s: wait for return ...\n"), name);
  int status = 0;
  OutputLines lines(name);
  int rc = waitTracingOutput(pid, out, &lines, &status);
  close(out);
  if (rc < 0) {
    if (errno == ECHILD) return 0;  // collected by someone else: its status is gone
    err = errno;
  } else if (status == 0) {
    return 0;
  } else {
    err = 0;
  }
  std::string text;
  commandText(cmdBuffer, &text);
  DPTRC_ERRA(TrcFileEnq, "%s: pclose failed (%d, %s)", nameA, err, strerror(err));
  DPTRC_ERRA(TrcFileEnq, "%s failed, ret=%d, errno=%d", text.c_str(), err != 0 ? -1 : status, err);
  reportNotFound(nameA, status, text.c_str());
  return ENQ_ERROR;
}
