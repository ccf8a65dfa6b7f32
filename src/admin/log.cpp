// The enqueue log file: every process of a table appends the requests it runs
// to one text file (UTF-8), one line per administrative request and one per
// granule of a lock request, plus framing lines when the log is opened,
// switched or truncated. Whether lines are written is the header's logging
// switch, shared by all processes; each process keeps its own stream.
//
// Request lines are written outside the table semaphore, the administrative
// lines inside it. Lines of different processes never mix within a line all
// the same: each line goes out in one write to a file opened for appending.
// The line numbers within a second are counted in one word of the header,
// changed atomically (EnqLogTimeStr). The file is opened by a name other
// processes may place: never through a link, never blocking, only a regular
// file with one link of the process's user or group that others may not
// write (it holds every key and owner logged, as the statistics report and
// the dumps hold the table's); it gets no lines once it holds
// EnqLogFileBound bytes, and a file that cannot be opened or written is named
// once: on standard error when the log was asked for (switched on, or its
// file named by a profile), else in the trace, and on standard error when
// the log is switched on later.
// Process-global state: the stream, its name, the truncation time this
// process saw last, the three time texts and what standard error was told.
#include "admin/enqlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/namedfile.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/ownerkey.h"
#include "enqdef/opcodes.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "text/codepage.h"
#include "text/u16.h"
#include "text/u16stdio.h"
#include "text/u16utf.h"

int64_t EnqLogTruncTimeSeen = 0;
int64_t EnqLogFileBound = int64_t(1) << 30;

namespace {

FILE* logFile = nullptr;
ORV_UTF16 logName[1024];
char logPath[3 * sizeof logName / sizeof logName[0]];
EnqUnwritable logSaid;
char openWhy[128];  // why the stream's last open failed, "" when it did not
// Lines written by this process since the file's size was last read.
uint32_t linesSinceSizeCheck = 0;
bool logFull = false;  // the file reached the bound: no more lines
constexpr uint32_t kLinesPerSizeCheck = 256;

// Requests logged with one line per granule, and with one line (the opcode table's log column).
bool isGranuleCode(ORV_UTF16 c) { return EnqOpcode(c).Log == EnqLogLine::PerGranule; }
bool isAdminCode(ORV_UTF16 c) { return EnqOpcode(c).Log == EnqLogLine::Admin; }

bool writing() { return logFile != nullptr && EnqAdm != nullptr && EnqAdm->Logging != 0; }

// Whether anyone asked for the log: switched on, or its file named by a profile.
bool asked() { return (EnqAdm != nullptr && EnqAdm->Logging != 0) || orvparam_named_by_profile(cU("enque/log_file")); }

// Whether the file has room for another line. Any client may switch the
// log on, so the file is bounded: past EnqLogFileBound this process writes
// no more lines (one says why) until the log is truncated or opened anew.
// The size is read every kLinesPerSizeCheck lines, so the file may pass the
// bound by that many lines of each process.
bool hasRoom() {
  if (logFull) return false;
  if (linesSinceSizeCheck++ % kLinesPerSizeCheck != 0) return true;
  if (!EnqFileReached(logFile, EnqLogFileBound)) return true;
  logFull = true;
  fprintfU16(logFile, cU("%s **** Enqueue Log File holds %d MB or more: Process-Id = %lu writes no more lines ****\n"),
             EnqLogTimeStr(), int(EnqLogFileBound >> 20), uint32_t(getpid()));
  fflush(logFile);
  DPTRC_ERR(TrcFileEnq, cU("enque/log_file %s holds %d MB or more: no more lines"), logName,
            int(EnqLogFileBound >> 20));
  return false;
}

void writeStream(const ORV_UTF16* fmt, va_list ap) {
  if (!hasRoom()) return;
  vfprintfU16(logFile, fmt, ap);
  if (fflush(logFile) != 0 || ferror(logFile) != 0) {
    EnqSayUnwritable(&logSaid, "The enqueue log file", logPath, strerror(errno), asked());
    clearerr(logFile);
  } else {
    EnqFileWritable(&logSaid);
  }
}

void writeLine(const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  writeStream(fmt, ap);
  va_end(ap);
}

// A log that cannot be opened: said on standard error with its path (once
// until it is written again) and in the GEJ lines with the error text; 8.
int refuseLog(const char* path, const char* why) {
  EnqSayUnwritable(&logSaid, "The enqueue log file", path, why, asked());
  // The texts are ASCII.
  ORV_UTF16 text16[128];
  RscpA7ToU16Cut(text16, 128, why);
  DPTRC_LOG(cU("GEJ"), cU(""));
  DPTRC_LOG(cU("GZZ"), cU("%32.32s"), logName);
  DPTRC_LOG(cU("GZZ"), cU("%32.32s"), text16);
  return ENQ_ERROR;
}

// A name longer than the buffer is no name of a file this process may
// write: cut, it would name another file, which would be cut and written.
// Refused with the whole name; nothing is opened.
int refuseLongName(const ORV_UTF16* value) {
  const std::string path = EnqNameUtf8(value);
  char why[96];
  snprintf(why, sizeof why, "the name is longer than %zu units", std::size(logName) - 1);
  const int rc = refuseLog(path.c_str(), why);
  logName[0] = 0;
  return rc;
}

// Opens the stream on the remembered name: 0, or 8 after the GEJ lines.
int openStream(bool truncate) {
  size_t n = Utf16ToUtf8N(logPath, sizeof logPath, logName, strlenU16(logName) + 1);
  if (n == 0 || n == U16_CONV_FAIL) logPath[0] = 0;
  char why[128];
  snprintf(why, sizeof why, "%s", strerror(EINVAL));
  openWhy[0] = 0;
  linesSinceSizeCheck = 0;
  logFull = false;
  // Always appending, also after a truncation: every process of the table
  // writes into this file, and a stream that wrote at its own position would
  // overwrite the other processes' lines. Opened under the table semaphore
  // (switch, truncation): the open never blocks.
  int fd = -1;
  if (logPath[0] != 0)
    fd = OsOpenNamed(logPath, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0660,
                     OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, sizeof why);
  if (fd >= 0) {
    logFile = fdopen(fd, "a");
    if (logFile != nullptr) return 0;
    snprintf(why, sizeof why, "%s", strerror(errno));
    close(fd);
  }
  snprintf(openWhy, sizeof openWhy, "%s", why);
  return refuseLog(logPath[0] != 0 ? logPath : "(no UTF-8 form)", why);
}

// The argument of granule g with the index wildcard shown as the request's
// wildcard character.
void printableArg(int g, ORV_UTF16* out) {
  const EnqInternalRequest& r = EnqInternalReq;
  ORV_UTF16 wc = r.WildcardChar != 0 ? r.WildcardChar : u'*';
  for (int i = 0; i < ENQ_ARG_LN; i++) out[i] = r.Arg(g)[i] == ENQ_WILDCARD_UNIT ? wc : r.Arg(g)[i];
}

void writeGranuleLine(const ORV_UTF16* t, int g) {
  const EnqInternalRequest& r = EnqInternalReq;
  ORV_UTF16 arg[ENQ_ARG_LN];
  printableArg(g, arg);
  writeLine(cU("%s %s %c %.*s %.*s %.*s %.*s %2d/%02d %.*s %.*s %.*s %.*s\n"), t, EnqOpName(r.OpCode), r.OpCode, 1,
            &r.UsTp, EnqLogTrimLen(r.User(), ENQ_KEY_LN, 40, u'.', u' '), r.User(),
            EnqLogTrimLen(r.UsVB(), ENQ_KEY_LN, 40, u'.', u' '), r.UsVB(), int(ENQ_OBJ_LN), r.Obj(), g,
            int(r.ActGranules), int(ENQ_UNAME_LN), r.Uname(), EnqLogTrimLen(r.Name(g), ENQ_NAME_LN, 16, u' ', u' '),
            r.Name(g), 1, r.OrigMode(g), EnqLogTrimLen(arg, ENQ_ARG_LN, 10, u' ', u' '), arg);
}

// Another process truncated the log: this stream starts afresh too.
void followTruncation() {
  if (logFile == nullptr || EnqAdm == nullptr || EnqAdm->LogTruncTime == EnqLogTruncTimeSeen) return;
  fclose(logFile);
  logFile = nullptr;
  EnqLogTruncTimeSeen = EnqAdm->LogTruncTime;
  if (openStream(true) != 0) return;
  writeLine(cU("%s **** Enqueue Log Truncated at %s %s ****\n"), EnqLogTimeStr(), EnqTimeStr(), EnqDateStr());
}

}  // namespace

const ORV_UTF16* EnqOpName(ORV_UTF16 code) {
  const ORV_UTF16* name = EnqOpcode(code).LogName;
  return name != nullptr ? name : u"??????";
}

int EnqLogTrimLen(const ORV_UTF16* text, int n, int m, ORV_UTF16 c1, ORV_UTF16 c2) {
  int len = n;
  while (len > m + 1 && (text[len - 1] == c1 || text[len - 1] == c2)) len--;
  return len < n ? len : n;
}

bool EnqLogFileName(const ORV_UTF16* value, int wpNo, ORV_UTF16* out, size_t units) {
  size_t i = 0, o = 0;
  bool replaced = false, whole = true;
  while (value[i] != 0 && o + 1 < units) {
    if (!replaced && wpNo >= 0 && wpNo < 100 && value[i] == u'+' && value[i + 1] == u'+') {
      out[o++] = ORV_UTF16(u'0' + wpNo / 10);
      if (o + 1 < units) out[o++] = ORV_UTF16(u'0' + wpNo % 10);
      else whole = false;
      i += 2;
      replaced = true;
      continue;
    }
    out[o++] = value[i++];
  }
  out[o] = 0;
  return whole && value[i] == 0;
}

int EnqLogFileOpen(int truncate) {
  if (logFile != nullptr) fclose(logFile);
  logFile = nullptr;
  // Read at every open: a table installed anew in this process may name
  // another file.
  const ORV_UTF16* value = orvparam_value(cU("enque/log_file"));
  logName[0] = 0;
  if (value != nullptr && !EnqLogFileName(value, ENQ_WP_NUMBER, logName, std::size(logName)))
    return refuseLongName(value);
  if (logName[0] == 0) {
    DPTRC(TrcFileEnq, 2, cU("enque/log_file not supported.\n"));
    return 0;
  }
  // A stream opened now has seen every truncation so far.
  if (EnqAdm != nullptr) EnqLogTruncTimeSeen = EnqAdm->LogTruncTime;
  if (openStream(truncate != 0) != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("enque/log_file = %s opened \n"), logName);
  if (writing())
    writeLine(cU("%s **** Enqueue Log File %s, %s. Process-Id = %lu ****\n"), EnqLogTimeStr(), logName,
              truncate ? cU("truncate") : cU("append"), uint32_t(getpid()));
  return 0;
}

bool EnqLogFileIsOpen() { return logFile != nullptr; }

void EnqLogFileWrite(const ORV_UTF16* fmt, ...) {
  if (logFile == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  writeStream(fmt, ap);
  va_end(ap);
}

void EnqLogRequest() {
  if (logFile == nullptr && openWhy[0] != 0 && EnqAdm != nullptr && EnqAdm->Logging != 0)
    EnqSayUnwritable(&logSaid, "The enqueue log file", logPath[0] != 0 ? logPath : "(no UTF-8 form)", openWhy);
  if (logFile == nullptr || EnqAdm == nullptr) return;
  followTruncation();
  const EnqInternalRequest& r = EnqInternalReq;
  ORV_UTF16 c = r.OpCode;
  if (isGranuleCode(c) && EnqAdm->LogMode == 2 && memcmpU16(r.Uname(), EnqAdm->LogUname, ENQ_UNAME_LN) != 0) return;
  if (!writing()) return;
  if (isAdminCode(c)) {
    writeLine(cU("%s %s %c %.*s %.*s %.*s %.*s\n"), EnqLogTimeStr(), EnqOpName(c), c, 1, &r.UsTp, 40, r.User(), 40,
              r.UsVB(), int(ENQ_UNAME_LN), r.Uname());
  } else if (isGranuleCode(c)) {
    for (int g = 0; g < r.ActGranules && g < ENQ_MAX_GRANULES && logFile != nullptr; g++)
      writeGranuleLine(EnqLogTimeStr(), g);
  }
}

void EnqLogError(const ORV_UTF16* text) {
  if (!writing()) return;
  const EnqInternalRequest& r = EnqInternalReq;
  writeLine(cU("%s %s %c %.*s %.*s %.*s %s %s\n"), EnqLogTimeStr(), EnqOpName(r.OpCode), r.OpCode, 1, &r.UsTp, 40,
            r.User(), 40, r.UsVB(), cU("** ERROR **"), text);
}

const ORV_UTF16* EnqTimeStr() {
  static ORV_UTF16 text[16];
  LocalTimeTextU16(text, 16, "%H:%M:%S", time(nullptr));
  return text;
}

const ORV_UTF16* EnqDateStr() {
  static ORV_UTF16 text[16];
  LocalTimeTextU16(text, 16, "%Y/%m/%d", time(nullptr));
  return text;
}

namespace {

// The header's LogTimeSeq holds the second's low 15 bits above the line
// count of that second (17 bits), so that one compare-and-swap numbers a
// line for every process: request lines are written outside the table
// semaphore. A process whose clock read is older than the second already
// counted takes that second for its line (set into *t), so no two lines
// carry one second and number (up to 131071 lines a second).
constexpr uint32_t kCountBits = 17;
constexpr uint32_t kCountMask = (1u << kCountBits) - 1;
constexpr uint32_t kSecondMask = (1u << (32 - kCountBits)) - 1;
constexpr uint32_t kLastNumber = kCountMask;

int32_t nextLineNumber(time_t* t) {
  uint32_t* word = &EnqAdm->LogTimeSeq;
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    uint32_t sec = uint32_t(*t) & kSecondMask;
    const uint32_t counted = old >> kCountBits;
    const uint32_t ahead = (counted - sec) & kSecondMask;  // how far the counted second is ahead
    if (ahead != 0 && ahead <= 60) sec = counted;
    const uint32_t count = old & kCountMask;
    const uint32_t next = sec != counted ? sec << kCountBits : (sec << kCountBits) | (count < kLastNumber ? count + 1 : count);
    if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      *t += time_t(ahead != 0 && ahead <= 60 ? ahead : 0);
      __atomic_store_n(&EnqAdm->LogTimeSec, uint32_t(*t), __ATOMIC_RELAXED);
      return int32_t(next & kCountMask);
    }
  }
}

}  // namespace

const ORV_UTF16* EnqLogTimeStr() {
  static ORV_UTF16 text[32];
  time_t t = time(nullptr);
  if (EnqAdm == nullptr) {
    size_t n = LocalTimeTextU16(text, 20, "%m/%d %H:%M:%S", t);
    for (int i = 0; i < 5; i++) text[n + i] = u' ';
    text[n + 5] = 0;
    return text;
  }
  // All processes number the lines of one second together.
  const int32_t number = nextLineNumber(&t);
  size_t n = LocalTimeTextU16(text, 20, "%m/%d %H:%M:%S", t);
  // Five wide, and from the 10,000th line of a second one blank and the
  // digits: the number never runs into the time.
  snprintfU16(text + n, 32 - n, number <= 9999 ? cU("%5d") : cU(" %d"), number);
  return text;
}
