// POSIX-style services with 16-bit text: error print, uname, directory
// streams, PPID, temporary files, option parsing, path splitting, thread CPU
// times and reading a word without echo. The command pipe to other processes
// is in ntpipe.cpp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/ntport.h"
#include "os/ntposix.h"
#include "os/osint.h"
#include "text/u16.h"
#include "text/u16stdio.h"
#include "text/u16wrap.h"

using osint::CopyToU16;
using osint::FromUtf8;
using osint::ToUtf8;

// ---------------------------------------------------------------------------
// Error print and uname
// ---------------------------------------------------------------------------

void NtPerror(const ORV_UTF16* text) {
  // Saved first, because the writes that follow may change errno before the message text is looked
  // up.
  int err = errno;
  fputsU16(text, stderr);
  fputs(": ", stderr);
  fputsU16(strerrorU16(err), stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

int NtUname(NtUtsname* u) {
  // Zeroing first leaves every field that is not filled in below as an empty string; a failing
  // uname still returns 0, with placeholder system and node names.
  memset(u, 0, sizeof *u);
  struct utsname un;
  if (uname(&un) != 0) {
    CopyToU16(u->sysname, NT_UTSNAME_LEN, "?");
    CopyToU16(u->nodename, NT_UTSNAME_LEN, "unknown");
    return 0;
  }
  CopyToU16(u->sysname, NT_UTSNAME_LEN, un.sysname);
  // An empty node name is reported as "unknown", the same as when uname fails.
  CopyToU16(u->nodename, NT_UTSNAME_LEN, un.nodename[0] ? un.nodename : "unknown");
  CopyToU16(u->release, NT_UTSNAME_LEN, un.release);
  CopyToU16(u->version, NT_UTSNAME_LEN, un.version);
  CopyToU16(u->machine, NT_UTSNAME_LEN, un.machine);
  return 0;
}

// ---------------------------------------------------------------------------
// Directory streams
// ---------------------------------------------------------------------------

struct NtDir {
  // Each read converts its name into this one entry, so the pointer a read returns is overwritten
  // by the next read on the same stream.
  DIR* dir;
  NtDirent entry;
};

NtDir* NtOpendir(const ORV_UTF16* path) {
  if (!path) {
    errno = EFAULT;
    return nullptr;
  }
  auto* d = static_cast<NtDir*>(calloc(1, sizeof(NtDir)));
  if (!d) {
    errno = ENOMEM;
    return nullptr;
  }
  // The 16-bit path is converted to UTF-8 before the system call.
  d->dir = opendir(ToUtf8(path).c_str());
  if (!d->dir) {
    int err = errno;
    free(d);
    // A missing path reads as "not a directory", as callers expect.
    errno = (err == ENOENT || err == ENOTDIR) ? ENOTDIR : (err == ENFILE ? EMFILE : err);
    return nullptr;
  }
  return d;
}

NtDirent* NtReaddir(NtDir* d) {
  if (!d) {
    errno = EFAULT;
    return nullptr;
  }
  // Cleared so that the end of the stream (errno still 0) can be told apart from a failure, which
  // is then reported as ENOENT.
  errno = 0;
  struct dirent* e = readdir(d->dir);
  if (!e) {
    if (errno != 0) errno = ENOENT;
    return nullptr;
  }
  size_t n = FromUtf8(d->entry.d_name, NT_DIRENT_NAME_LEN, e->d_name);
  // When the conversion reports failure, the length is taken from whatever it left in the buffer.
  if (n == static_cast<size_t>(-1)) n = strlenU16(d->entry.d_name);
  d->entry.d_namlen = static_cast<uint16_t>(n);
  errno = 0;
  return &d->entry;
}

int NtClosedir(NtDir* d) {
  if (!d) {
    errno = EFAULT;
    return -1;
  }
  // The wrapper is freed even when closedir fails, so the stream must not be used again in either
  // case.
  int rc = closedir(d->dir);
  free(d);
  if (rc != 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// PPID and temporary files
// ---------------------------------------------------------------------------

long NtGetppid(void) {
  // The parent number comes from the environment, not from the system: 0 when PPID is unset, out
  // of range or has no leading digits, and "123abc" gives 123.
  const char* v = getenv("PPID");
  if (!v) return 0;
  errno = 0;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (errno == ERANGE || end == v) return 0;
  return n;
}

int osproc::Pid = 0;

int osproc::ReadPid(void) {
  // The static initializer registers the handler once per process; in a forked child it resets the
  // cached number to 0, so the child does not keep its parent's value.
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { __atomic_store_n(&osproc::Pid, 0, __ATOMIC_RELAXED); });
  (void)registered;
  const int pid = static_cast<int>(getpid());
  __atomic_store_n(&Pid, pid, __ATOMIC_RELAXED);
  return pid;
}

static uint64_t g_tmpCounter = 0;

int NtMktemp(ORV_UTF16* tmpl, int suffixLen) {
  if (!tmpl) return -1;
  size_t len = strlenU16(tmpl);
  // Six X's must sit right before the suffix: for "tmpXXXXXX.log" with suffixLen 4, len is 13 and
  // x starts at 13 - 4 - 6 = 3.
  if (suffixLen < 0 || len < static_cast<size_t>(suffixLen) + 6) {
    errno = EINVAL;
    return -1;
  }
  ORV_UTF16* x = tmpl + len - suffixLen - 6;
  for (int i = 0; i < 6; i++)
    if (x[i] != u'X') {
      errno = EINVAL;
      return -1;
    }
  NtTimeval tv;
  NtGettimeofday(&tv, nullptr);
  // The counter is seeded from the process number and the time, and keeps its value across calls,
  // so the names a process tries do not repeat.
  g_tmpCounter += static_cast<uint64_t>(getpid() ^ tv.tv_sec ^ (static_cast<int64_t>(tv.tv_usec) << 16));
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int missing = 0, denied = 0, other = 0;
  for (int attempt = 0; attempt < 32767; attempt++, g_tmpCounter++) {
    uint64_t v = g_tmpCounter;
    // Each X becomes one base-36 digit, least significant first, giving 36^6 possible names.
    for (int i = 0; i < 6; i++, v /= 36) x[i] = static_cast<ORV_UTF16>(kDigits[v % 36]);
    // O_EXCL makes an existing name fail with EEXIST instead of opening someone else's file.
    int fd = openU16(tmpl, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    int err = errno;
    bool giveUp = false;
    // The limits count failures since the last EEXIST, not in a row: 5 ENOENT, 10 EACCES or 15
    // other errors end the search with that errno, and a name collision resets all three counts.
    if (err == ENOENT) giveUp = ++missing >= 5;
    else if (err == EACCES) giveUp = ++denied >= 10;
    else if (err == EEXIST) missing = denied = other = 0;
    else giveUp = ++other >= 15;
    if (giveUp) {
      errno = err;
      return -1;
    }
  }
  // After 32767 tries the template is emptied and EEXIST is reported.
  tmpl[0] = 0;
  errno = EEXIST;
  return -1;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

int NtOptInd = 1;
// Set only for an option that takes an argument; cleared on every call.
char* NtOptArg = nullptr;
// Position within argv[NtOptInd]; 0 means the next call starts a new argument.
int NtOptPos = 0;

// Moves past the character at the position: to the next character of the
// argument, or to the next argument after its last one.
static void stepOn(char* const* argv) {
  if (argv[NtOptInd][NtOptPos + 1] == 0) {
    NtOptInd++;
    NtOptPos = 0;
  } else {
    NtOptPos++;
  }
}

int NtGetopt(int argc, char* const* argv, const char* opts) {
  NtOptArg = nullptr;
  if (NtOptPos == 0) {
    // Scanning stops at the first non-option: a missing argument, a word without a leading dash,
    // or a lone "-".
    if (NtOptInd >= argc || !argv[NtOptInd] || argv[NtOptInd][0] != '-' || argv[NtOptInd][1] == 0)
      return -1;
    if (strcmp(argv[NtOptInd], "--") == 0) {
      NtOptInd++;
      return -1;
    }
    NtOptPos = 1;
  }
  const char* arg = argv[NtOptInd];
  char c = arg[NtOptPos];
  // ':' is never an option letter, because in opts it marks options that take an argument.
  const char* spec = c == ':' ? nullptr : strchr(opts, c);
  if (!spec) {
    // An unknown letter still advances, so the next call goes on with the following letter.
    stepOn(argv);
    return '?';
  }
  if (spec[1] != ':') {
    stepOn(argv);
    return c;
  }
  // The option takes an argument: the rest of this one, or the next.
  if (arg[NtOptPos + 1] != 0) {
    NtOptArg = const_cast<char*>(arg + NtOptPos + 1);
    NtOptInd++;
  } else if (NtOptInd + 1 < argc) {
    NtOptArg = argv[NtOptInd + 1];
    NtOptInd += 2;
  } else {
    NtOptInd++;
    NtOptPos = 0;
    // When the argument is missing, a leading ':' in opts selects ':' as the result, so the caller
    // can tell this case from an unknown letter.
    return opts[0] == ':' ? ':' : '?';
  }
  NtOptPos = 0;
  return c;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

static bool isSep(ORV_UTF16 c) { return c == u'\\' || c == u'/'; }

const ORV_UTF16* NtBasename(const ORV_UTF16* path) {
  // The result points into path: after the last separator, or else after the first colon ("C:f"
  // gives "f"), or else the whole path.
  const ORV_UTF16* last = nullptr;
  const ORV_UTF16* colon = nullptr;
  for (const ORV_UTF16* p = path; *p; p++) {
    if (isSep(*p)) last = p;
    else if (*p == u':' && !colon) colon = p;
  }
  if (last) return last + 1;
  if (colon) return colon + 1;
  return path;
}

// One shared buffer for every call: each call overwrites the last result.
static ORV_UTF16 g_dirname[260];

ORV_UTF16* NtDirname(const ORV_UTF16* path) {
  size_t len = strlenU16(path);
  // Drive ("C:") and directory up to and including the last separator.
  size_t drive = (len >= 2 && path[1] == u':') ? 2 : 0;
  size_t end = drive;
  for (size_t i = drive; i < len; i++)
    if (isSep(path[i])) end = i + 1;
  // A path with no drive and no separator gives ".", while "C:f" gives "C:".
  if (end == 0) {
    g_dirname[0] = u'.';
    g_dirname[1] = 0;
    return g_dirname;
  }
  // Paths longer than the buffer are cut to 259 units.
  if (end > 259) end = 259;
  memcpyU16(g_dirname, path, end);
  g_dirname[end] = 0;
  // A trailing separator goes, except for a root ("/" or "C:\").
  bool driveRoot = end == 3 && drive == 2;
  // For "C:\d\f", end is 6, so "C:\d\" becomes "C:\d"; for "C:\f" and "/f" the root is kept as
  // "C:\" and "/".
  if (end > 1 && isSep(g_dirname[end - 1]) && !driveRoot) g_dirname[end - 1] = 0;
  return g_dirname;
}

// ---------------------------------------------------------------------------
// Thread times and passwords
// ---------------------------------------------------------------------------

int NtThreadTimes(int64_t* kernelUs, int64_t* userUs) {
  struct rusage ru;
  // The times cover only the calling thread, in microseconds; both are set to 0 when they cannot
  // be read.
  if (getrusage(RUSAGE_THREAD, &ru) != 0) {
    *kernelUs = *userUs = 0;
    return -1;
  }
  *kernelUs = static_cast<int64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
  *userUs = static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
  return 0;
}

// Shared buffer: each call overwrites the previous word.
static ORV_UTF16 g_pass[260];

static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

ORV_UTF16* NtGetpass(const ORV_UTF16* prompt) {
  printfU16(u"%s", prompt ? prompt : u"");
  fflush(stdout);
  int fd = fileno(stdin);
  struct termios saved;
  // Echo is turned off only when stdin is a terminal whose settings can be read, so only then are
  // the settings restored at the end.
  bool tty = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (tty) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  size_t n = 0;
  int c;
  // Leading blanks, including empty lines, are skipped.
  while ((c = fgetcU16(stdin)) != -1 && isBlank(c)) {
  }
  // The word, cut to the buffer; what it leaves of the line is discarded.
  for (; c != -1 && !isBlank(c); c = fgetcU16(stdin))
    if (n < sizeof g_pass / sizeof g_pass[0] - 1) g_pass[n++] = static_cast<ORV_UTF16>(c);
  while (c != -1 && c != '\n') c = fgetcU16(stdin);
  g_pass[n] = 0;
  // Restored after the rest of the line has been read, so that input is consumed without echo.
  if (tty) tcsetattr(fd, TCSAFLUSH, &saved);
  return g_pass;
}
