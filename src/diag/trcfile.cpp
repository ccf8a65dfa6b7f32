// Trace files: opening with a level, the header block, the time lines, the
// level setter, closing and emptying, the header-information block and the
// text form of a trace-logging setting.
//
// The first DpTrcOpenFile fixes TrcLevel and TrcDefaultFile; later opens add
// files but change neither. Trace files are close-on-exec, so child
// processes never hold them.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "diag/trc_int.h"
#include "os/ntport.h"
#include "os/osfile.h"
#include "text/codepage.h"
#include "text/u16wrap.h"

bool TrcInitialised = false;

namespace {

constexpr int64_t kNoTime = INT64_MIN;
int64_t TrcLastTimeSec = kNoTime;   // second of the last time line
int32_t TrcLastTimeSecs = -1;       // seconds of the last fine time line
int32_t TrcLastTimeUsecs = -1;      // microseconds of the last fine time line

const ORV_UTF16 kDashes[] = u"---------------------------------------------------";

}  // namespace

void trcClearTimeMemory(void) {
  TrcLastTimeSec = kNoTime;
  TrcLastTimeSecs = -1;
  TrcLastTimeUsecs = -1;
}

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------

// Opens by a name another process may place (a trace lies in a shared work
// folder): never through a link, never blocking on a FIFO, only a regular
// file with one link of the process's user or groups that others may not
// write (a trace holds the keys and owners of the locks it traces), created
// readable by the user and the group alone;
// close-on-exec from the open on, so no child started in between inherits
// the descriptor. `why` says what refused the name.
static FILE* openNamed(const ORV_UTF16* name, const ORV_UTF16* mode, char* why, size_t whyLen) {
  char path[PATH_MAX];
  char m[4] = {};
  for (size_t i = 0, k = 0; mode[i] && k < 3; i++)
    if (mode[i] < 0x80) m[k++] = char(mode[i]);
  if (U16ToUtf8Arg(path, sizeof path, name, "CTrcOpen", "name", "PATH_MAX") != 0) {
    snprintf(why, whyLen, "%s", strerror(errno));
    return nullptr;
  }
  return OsFopenNamed(path, m, 0660, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, whyLen);
}

FILE* CTrcOpen(const ORV_UTF16* name, const ORV_UTF16* mode) {
  trcClearTimeMemory();
  if (!name) return stderr;
  char why[128] = "";
  FILE* f = openNamed(name, mode, why, sizeof why);
  if (!f) {
    ORV_UTF16 why16[128];
    RscpA7ToU16Cut(why16, 128, why);
    fprintfU16(stderr, u"*** ERROR => CTrcOpen: fopen %s (%s)\n", name, why16);
    f = stderr;
  }
  fprintfU16(f, u"\n%s\n", kDashes);
  fprintfU16(f, u"trc file: \"%s\", trc level: %d, release: \"%s\"\n", name, TrcLevel, u"700");
  fprintfU16(f, u"%s\n", kDashes);
  fflush(f);
  return f;
}

FILE* DpTrcOpenFile(const ORV_UTF16* name, int mode, int level) {
  TrcInitialised = true;
  if (!TrcDefaultFile) TrcLevel = level;
  FILE* f = CTrcOpen(name, mode == 1 ? u"w" : u"a");
  TrcDefaultAdm.file = f;
  if (!TrcDefaultFile) TrcDefaultFile = f;
  return f;
}

// The size watch's callback: the file is emptied (every process appends, so
// the others go on at its new end) and starts with a line saying why.
static void emptyWhenFull(TrcHandle hdl, int size) {
  if (DpTrcTruncate(hdl) != 0) return;
  FILE* f = trcResolve(hdl, nullptr);
  fprintfU16(f, u"DpTrc: file emptied at %d bytes, its bound %d\n", size, DpTrcGetMaxFileSize());
  fflush(f);
}

void DpTrcKeepBounded(int size) {
  if (DpTrcGetMaxFileSize() < 1) DpTrcSetMaxFileSize(size, emptyWhenFull);
}

// ---------------------------------------------------------------------------
// Level and handles
// ---------------------------------------------------------------------------

void DpTrcSetLevel(int level) { TrcLevel = level; }
int DpTrcGetLevel(void) { return TrcLevel; }
TrcHandle DpTrcGetDefaultHandle(void) { return TrcFileDefault; }

void DpTrcSetDefaultHandle(TrcHandle hdl) {
  DpTrcLock();
  TrcFileDefault = hdl;
  DpTrcUnlock();
}

FILE* DpTrcSetFile(FILE* file, int level) {
  TrcLevel = level;
  TrcDefaultAdm.file = file;
  TrcInitialised = true;
  if (!TrcDefaultFile) TrcDefaultFile = file;
  return file;
}

int DpTrcClose(TrcHandle hdl) {
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (f == TrcDefaultFile) {
    TrcDefaultFile = nullptr;
    TrcNextFreeComp = 1;
    TrcCompsClosed = false;
  }
  if (comp && comp->adm) {
    CTrcIFreeThrAdm(comp->adm);
    comp->adm = nullptr;
  }
  if (TrcDefaultAdm.file == f) TrcDefaultAdm.file = nullptr;
  if (f != stderr) fclose(f);
  return 0;
}

int DpTrcTruncate(TrcHandle hdl) {
  FILE* f = trcResolve(hdl, nullptr);
  if (f == stderr) return 0;
  fflush(f);
  if (fseek(f, 0, SEEK_SET) != 0) return -1;
  return ftruncate(fileno(f), 0) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Time lines
// ---------------------------------------------------------------------------

void DpTrcTimeLine(TrcHandle hdl, int flags) {
  (void)flags;  // bit 1 is accepted and has no effect
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (comp && comp->level < 1) return;
  int err = errno;
  if (TrcTimeResolution <= 0) return;
  DpTrcThrAdm* adm = comp ? trcAdmOf(comp) : nullptr;
  int64_t sec;
  int32_t usec;
  trcNow(&sec, &usec);
  int ms = -1;
  if (TrcTimeResolution == 1) {
    int64_t* last = (adm && adm->lastSec != -1) ? &adm->lastSec : &TrcLastTimeSec;
    if (sec == *last) return;
    *last = sec;
  } else {
    int32_t step = 1000000 / TrcTimeResolution;
    if (step < 100000) step = 100000;
    bool own = adm && adm->lastSecs != -1 && adm->lastUsecs != -1;
    int32_t* ls = own ? &adm->lastSecs : &TrcLastTimeSecs;
    int32_t* lu = own ? &adm->lastUsecs : &TrcLastTimeUsecs;
    if ((int32_t)sec == *ls && usec - *lu < step) return;
    *ls = (int32_t)sec;
    *lu = usec;
    ms = usec / 1000;
  }
  time_t t = (time_t)sec;
  struct tm* lt = NtLocaltime(&t);
  if (!lt) {
    errno = err;
    return;
  }
  ORV_UTF16 line[160];
  size_t n = 0;
  if (comp && comp->letter != 0) {
    if (TrcLevel == 1) {
      line[n++] = comp->letter;
      line[n++] = u' ';
      line[n++] = u' ';
      line[n++] = u'\n';
    }
    line[n++] = comp->letter;
    line[n++] = u' ';
  } else if (TrcLevel == 1) {
    line[n++] = u'\n';
  }
  // asctime's text, or with the milliseconds after the seconds and the year
  // behind them.
  const size_t room = sizeof line / sizeof line[0];
  size_t day = TimeTextU16(line + n, room - n, ms < 0 ? "%a %b %e %T %Y\n" : "%a %b %e %T", lt);
  if (day == 0) {
    errno = err;
    return;
  }
  n += day;
  if (ms >= 0) {
    int tail = snprintfU16(line + n, room - n, u":%d %4.4d\n", ms, lt->tm_year + 1900);
    if (tail > 0) n += size_t(tail);
  }
  if (n > 0) {
    fwriteU16Simple(line, 1, n, f);
    fflush(f);
  }
  errno = err;
}

// ---------------------------------------------------------------------------
// Header information
// ---------------------------------------------------------------------------

int DpTrcHeaderInfo(TrcHandle hdl, int relno, int patchlevel, int patchno, int intno,
                    const ORV_UTF16* sysno, const ORV_UTF16* sid) {
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  ORV_UTF16 pre[3] = {0, 0, 0};
  if (comp) {
    if (comp->level < TrcEntryLevel) return -1;
    if (comp->letter != 0) {
      pre[0] = comp->letter;
      pre[1] = u' ';
    }
  }
  if (sysno) fprintfU16(f, u"%ssysno      %s\n", pre, sysno);
  if (sid) fprintfU16(f, u"%ssid        %s\n", pre, sid);
  fprintfU16(f, u"%ssystemid   %d (%s)\n", pre, 562, u"PC with Windows NT");
  fprintfU16(f, u"%srelno      %d\n", pre, relno);
  fprintfU16(f, u"%spatchlevel %d\n", pre, patchlevel);
  fprintfU16(f, u"%spatchno    %d\n", pre, patchno);
  fprintfU16(f, u"%sintno      %d\n", pre, intno);
  fprintfU16(f, u"%smake:      %s, %s%s, %s\n", pre, u"multithreaded", u"Unicode", u", 64 bit",
             u"optimized");
  fprintfU16(f, u"%spid        %d\n", pre, (int)getpid());
  fprintfU16(f, u"%s\n", pre);
  fflush(f);
  return 0;
}

int DpTrcHeaderInfoShort(TrcHandle hdl, int relno, int patchlevel, int patchno, int intno) {
  return DpTrcHeaderInfo(hdl, relno, patchlevel, patchno, intno, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Trace-logging setting
// ---------------------------------------------------------------------------

static bool isSep(ORV_UTF16 c) { return c == u',' || c == u' '; }

int DpTrcParseLogging(const ORV_UTF16* text, DpTrcLogging* result) {
  if (!text) return -1;
  ORV_UTF16 s[129];
  size_t n = 0;
  for (; text[n] && n < 128; n++) {
    ORV_UTF16 c = text[n];
    s[n] = (c >= u'a' && c <= u'z') ? (ORV_UTF16)(c - 32) : c;
  }
  s[n] = 0;
  size_t i = 0;
  auto skipSep = [&] { while (s[i] && isSep(s[i])) i++; };
  auto tokenIs = [&](const char* w) {
    size_t k = 0;
    for (; w[k]; k++)
      if (s[i + k] != (ORV_UTF16)w[k]) return false;
    return s[i + k] == 0 || isSep(s[i + k]);
  };
  skipSep();
  if (tokenIs("OFF")) {
    if (result) *result = DpTrcLogging{0, 0, 0};
    return 0;
  }
  if (!tokenIs("ON")) return -1;
  i += 2;
  skipSep();
  if (!(s[i] >= u'0' && s[i] <= u'9')) return -1;
  int64_t num = 0;
  while (s[i] >= u'0' && s[i] <= u'9') num = num * 10 + (s[i++] - u'0');
  ORV_UTF16 unit = 0;
  if (s[i] >= u'A' && s[i] <= u'Z') {
    unit = s[i++];
    while (s[i] && !isSep(s[i])) i++;
  } else {
    skipSep();
    if (s[i]) {
      unit = s[i];
      while (s[i] && !isSep(s[i])) i++;
    }
  }
  if (unit == u'K') num *= 1024;
  else if (unit == u'M') num *= 1048576;
  else return -1;
  int global = 0;
  for (;;) {
    skipSep();
    if (!s[i]) break;
    if (tokenIs("GLOBAL=ON")) global = 1;
    while (s[i] && !isSep(s[i])) i++;
  }
  if (result) *result = DpTrcLogging{1, num, global};
  return 0;
}

void trcResetFilesForTest(void) {
  TrcInitialised = false;
  trcClearTimeMemory();
}
