// Commands to other processes of the system over their command pipe: a
// sequenced-packet socket per process, named from its process number in the
// abstract namespace. One request out, at most one reply back; the socket is
// closed before every return. The socket calls go through the system-call
// table.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/ntport.h"
#include "os/ntposix.h"
#include "os/osint.h"

namespace {

// Closes the descriptor when the exchange ends, whichever way.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) OsSys()->close(fd);
  }
};

// Connects to the pipe of `pid`; -1 when nobody listens there or the
// listener is not that process.
int connectPipe(int pid) {
  const OsSysCalls* sys = OsSys();
  int fd = sys->socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  socklen_t len = NtPipeAddress(pid, &addr);
  struct ucred cred;
  socklen_t credLen = sizeof cred;
  if (sys->connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 ||
      sys->getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.pid != pid) {
    sys->close(fd);
    return -1;
  }
  return fd;
}

ssize_t sendAll(int fd, const void* data, size_t n) {
  ssize_t rc;
  do rc = OsSys()->send(fd, data, n, MSG_NOSIGNAL);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// One reply message; its real length (a longer message is cut, and its
// length tells so).
ssize_t recvOne(int fd, char* buf, size_t n) {
  ssize_t rc;
  do rc = OsSys()->recv(fd, buf, n, MSG_TRUNC);
  while (rc < 0 && errno == EINTR);
  return rc;
}

bool isShortReplyCmd(int32_t c) { return c == 0 || c == 18 || c == 24; }
bool isLongReplyCmd(int32_t c) { return c == 19 || c == 23 || c == 25; }

// Sends `cmd` to `pid` and reads its reply into `reply` (its text, always
// terminated within `room`). 0 or -1.
int exchange(int pid, int32_t cmd, char* reply, size_t room) {
  Fd pipe{connectPipe(pid)};
  if (pipe.fd < 0) return -1;
  unsigned char req[NT_PIPE_REQUEST_LEN] = {};
  uint32_t u = static_cast<uint32_t>(cmd);
  for (int i = 0; i < 4; i++) req[i] = static_cast<unsigned char>(u >> (8 * i));
  if (sendAll(pipe.fd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) return -1;
  size_t want, textAt;
  if (isShortReplyCmd(cmd)) {
    want = NT_PIPE_SHORT_REPLY_LEN;
    textAt = 4;
  } else if (isLongReplyCmd(cmd)) {
    want = NT_PIPE_LONG_REPLY_LEN;
    textAt = 0;
  } else {
    return 0;
  }
  char msg[NT_PIPE_LONG_REPLY_LEN];
  if (recvOne(pipe.fd, msg, want) != static_cast<ssize_t>(want)) return -1;
  if (reply && room) {
    // The peer's text need not end inside the message: stop at its end.
    size_t n = strnlen(msg + textAt, want - textAt);
    if (n >= room) n = room - 1;
    memcpy(reply, msg + textAt, n);
    reply[n] = 0;
  }
  return 0;
}

}  // namespace

socklen_t NtPipeAddress(int pid, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Abstract name: a leading zero byte, then "ORV<pid>" (no file to remove).
  int n = snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "ORV%d", pid);
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

int NtKill(int pid, int32_t cmd, char* reply) {
  if (cmd == 9) return kill(pid, SIGKILL) == 0 ? 0 : -1;
  size_t room = isLongReplyCmd(cmd) ? NT_PIPE_LONG_REPLY_LEN : NT_PIPE_SHORT_TEXT_LEN;
  return exchange(pid, cmd, reply, room);
}

int NtGetProcessType(int pid, ORV_UTF16* rest, ORV_UTF16* name, ORV_UTF16* type) {
  static const struct {
    long value;
    const char* text;
  } kTypes[] = {{1, "DP"}, {2, "WP"}, {4, "RT"}, {8, "DM"}, {16, "GW"}, {32, "AT"}, {64, "AG"}, {128, "MS"}};
  char text[NT_PIPE_SHORT_TEXT_LEN + 1];
  // Never asks itself: nobody would answer while this thread waits.
  if (pid != getpid() && exchange(pid, 18, text, sizeof text) == 0 && strncmp(text, "ptype", 5) == 0) {
    const char* eq = strchr(text, '=');
    char* end = nullptr;
    long n = eq ? strtol(eq + 1, &end, 10) : 0;
    const char* blank2 = (end && end != eq + 1 && *end == ' ') ? strchr(end + 1, ' ') : nullptr;
    if (blank2) {
      const char* t = "**";
      for (auto& k : kTypes)
        if (k.value == n) t = k.text;
      char word[NT_PIPE_SHORT_TEXT_LEN + 1];
      size_t wn = static_cast<size_t>(blank2 - (end + 1));
      memcpy(word, end + 1, wn);
      word[wn] = 0;
      NtMbstowcsZ(type, t, 64);
      NtMbstowcsZ(name, word, 64);
      NtMbstowcsZ(rest, blank2 + 1, 64);
      return 0;
    }
  }
  NtMbstowcsZ(rest, "***", 64);
  NtMbstowcsZ(name, "**", 64);
  NtMbstowcsZ(type, "**", 64);
  return 1;
}
