// The I18N initialisation trace: the initialisation runs before the system's
// own trace and profile are usable, and possibly with standard error closed,
// so it has a trace of its own. A message goes to standard error with the
// emitting source position and the pid; with standard error closed it goes to
// "nlsui_init_trc_file_<pid>.trc" in the current directory, and an error
// (level 1) also raises an operator notice and an error event.
//
// Where Windows shows a message box and writes the event log, this library
// writes a line to the event-log sink file (ORV_EVENTLOG_FILE, the same sink
// the OS layer's event log uses) and an entry to syslog under the source
// "ORV-UNICODE". The text layer calls only the C library, so both are written
// here directly. Both names can be placed ahead by another process (the
// trace's name is the pid, the sink is shared): each is opened as every file
// of a fixed or configured name is (NamedFileOpen: no link followed, no FIFO
// or device opened, only a regular file with one link; the trace, which is
// cut, only one of this process's user).
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/namedfile.h"
#include "text/nlsui.h"

int NlsuiInitTraceLevel = NLSUI_TRC_LOW;

namespace {

bool gLevelRead = false;
bool gTrcFileTried = false;
FILE* gTrcFile = nullptr;
unsigned gErrorMode = 0;

// The variable naming the event-log sink file (shared with the OS layer's
// event log).
constexpr const char* kEventSinkEnv = "ORV_EVENTLOG_FILE";
constexpr const char* kEventSource = "ORV-UNICODE";
constexpr const char* kNoticeCaption = "I18N Initialization";
constexpr int kMsgMax = 1024;

// Standard error is usable when its descriptor is open.
bool stderrUsable() {
  int fd = fileno(stderr);
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// Blanks up to column 79 and the position suffix, at medium level and above.
void writeSuffix(FILE* f, size_t length, const char* file, int line) {
  if (NlsuiInitTraceLevel >= NLSUI_TRC_MEDIUM && length < 79)
    fprintf(f, "%*s", (int)(79 - length), "");
  fprintf(f, " [%s %d] pid = %d\n", file, line, (int)getpid());
}

// Opens the trace file away from descriptors 0..2: with standard error closed
// the file would otherwise become descriptor 2 and pass for a console.
FILE* openTrcFile() {
  char name[64];
  snprintf(name, sizeof name, "nlsui_init_trc_file_%u.trc", (unsigned)getpid());
  int fd = NamedFileOpen(name, O_WRONLY | O_CREAT | O_TRUNC, 0660, NAMED_FILE_ONE_LINK | NAMED_FILE_OWN_USER);
  if (fd < 0) return nullptr;
  if (fd <= 2) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (high < 0) return nullptr;
    fd = high;
  }
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

// One line in the event-log sink, when its variable names one; a line never
// spans two lines of the file.
void writeSinkLine(const char* type, const char* text) {
  const char* sink = getenv(kEventSinkEnv);
  if (!sink || !sink[0]) return;
  int fd = NamedFileOpen(sink, O_WRONLY | O_APPEND | O_CREAT, 0640, NAMED_FILE_ONE_LINK);
  if (fd < 0) return;
  char line[kMsgMax + 128];
  int n = snprintf(line, sizeof line - 1, "%s %s 0 %s", kEventSource, type, text);
  if (n < 0) n = 0;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  for (int i = 0; i < n; i++)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  line[n++] = '\n';
  ssize_t ignored = write(fd, line, (size_t)n);
  (void)ignored;
  close(fd);
}

// The operator notice: returns as if confirmed.
void raiseNotice(const char* text) {
  char line[kMsgMax + 64];
  snprintf(line, sizeof line, "%s: %s", kNoticeCaption, text);
  writeSinkLine("INFORMATION", line);
}

void reportErrorEvent(const char* text) {
  openlog(kEventSource, LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", text);
  closelog();
  writeSinkLine("ERROR", text);
}

bool noticesSwitchedOff(unsigned mode) {
  const unsigned all = NLSUI_SEM_FAILCRITICALERRORS | NLSUI_SEM_NOGPFAULTERRORBOX |
                       NLSUI_SEM_NOOPENFILEERRORBOX;
  return (mode & all) == all;
}

}  // namespace

unsigned nlsui_setErrorMode(unsigned mode) {
  unsigned old = gErrorMode;
  gErrorMode = mode;
  return old;
}

void nlsui_readTraceLevel() {
  if (gLevelRead) return;
  const char* v = getenv("NLSUI_INIT_TRACE_LEVEL");
  if (v) {
    if (strcmp(v, "none") == 0) {
      NlsuiInitTraceLevel = NLSUI_TRC_NONE;
    } else if (strcmp(v, "low") == 0) {
      NlsuiInitTraceLevel = NLSUI_TRC_LOW;
    } else if (strcmp(v, "medium") == 0) {
      NlsuiInitTraceLevel = NLSUI_TRC_MEDIUM;
    } else if (strcmp(v, "high") == 0) {
      NlsuiInitTraceLevel = NLSUI_TRC_HIGH;
      nlsui_emptyLine(NLSUI_TRC_HIGH);
      NLSUI_TRC(NLSUI_TRC_HIGH, "NLSUI_INIT_TRACE_LEVEL set to 'high'");
    }
  }
  gLevelRead = true;
}

void nlsui_emptyLine(int level) {
  if (NlsuiInitTraceLevel < level || !stderrUsable()) return;
  fputc('\n', stderr);
  fflush(stderr);
}

void nlsui_trace(int level, const char* file, int line, const char* format, ...) {
  if (NlsuiInitTraceLevel < level) return;
  va_list args;
  va_start(args, format);
  if (stderrUsable()) {
    int n = vfprintf(stderr, format, args);
    writeSuffix(stderr, n < 0 ? 0 : (size_t)n, file, line);
    fflush(stderr);
  } else {
    nlsui_vinitTrcFile(level, format, args);
  }
  va_end(args);
}

void nlsui_initTrcFile(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nlsui_vinitTrcFile(level, format, args);
  va_end(args);
}

void nlsui_vinitTrcFile(int level, const char* format, va_list args) {
  if (!gTrcFileTried) {
    gTrcFileTried = true;
    gTrcFile = openTrcFile();
  }
  char msg[kMsgMax + 1];
  vsnprintf(msg, sizeof msg, format, args);
  if (gTrcFile) {
    fprintf(gTrcFile, "%s", msg);
    writeSuffix(gTrcFile, strlen(msg), __FILE_NAME__, __LINE__);
    fflush(gTrcFile);
  }
  if (level != NLSUI_TRC_LOW) return;
  // Reading the mode sets it to 0 and back at once, as the platform's call does.
  unsigned mode = nlsui_setErrorMode(0);
  nlsui_setErrorMode(mode);
  if (!noticesSwitchedOff(mode) && nlsui_isServiceChild() == 0) raiseNotice(msg);
  reportErrorEvent(msg);
}

// The service manager gives every process of a service (and their children,
// which inherit the environment) an INVOCATION_ID.
int nlsui_isServiceChild() {
  const char* id = getenv("INVOCATION_ID");
  return (id && id[0]) ? 1 : 0;
}
