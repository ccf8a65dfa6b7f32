// stand-in: the real enqueue log file (enque/log_file) receives a header line,
// one line per request and the error lines of refused requests, takes the
// "++" substitution of the name, reports an open failure (GEJ) and reopens
// itself when another process truncated it. Until it is built the log is the
// file that enque/log_file names (none when unset, empty or not openable):
// opened, headed, and written line by line by its callers; requests and
// errors are not written.
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "locktab/locktab.h"
#include "text/u16.h"
#include "text/u16utf.h"

namespace {
FILE* logFile = nullptr;
}  // namespace

void EnqLogFileOpen(int truncate) {
  if (logFile != nullptr) fclose(logFile);
  logFile = nullptr;
  const ORV_UTF16* name = EnqParam(cU("enque/log_file"));
  if (name == nullptr || name[0] == 0) return;
  char path[1024];
  size_t n = Utf16ToUtf8N(path, sizeof path, name, strlenU16(name) + 1);
  if (n == 0 || n == U16_CONV_FAIL) return;
  logFile = fopen(path, truncate ? "we" : "ae");
  if (logFile == nullptr) return;
  if (EnqAdm != nullptr && EnqAdm->Logging != 0) {
    fprintfU16(logFile, cU("%s **** Enqueue Log File %s, %s. Process-Id = %lu ****\n"), EnqLogTimeStr(), name,
               truncate ? cU("truncate") : cU("append"), uint32_t(getpid()));
    fflush(logFile);
  }
}

bool EnqLogFileIsOpen() { return logFile != nullptr; }

void EnqLogFileWrite(const ORV_UTF16* fmt, ...) {
  if (logFile == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintfU16(logFile, fmt, ap);
  va_end(ap);
  fflush(logFile);
}

void EnqLogRequest() {}
void EnqLogError(const ORV_UTF16*) {}
