// Developer trace: process-global state, the statement counter, the source
// location, the three core writers (ordinary, error/warning, system error),
// the public writer family, ***LOG lines, the system-log hand-off, output
// patterns and the file-size watch.
//
// Every writer formats into the one shared line buffer (TrcLineBuffer) and
// writes the line with one write and a flush, so the file is complete when
// the process stops. Nothing here allocates except the pattern registration.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "diag/trc_int.h"
#include "os/osseam.h"

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

int32_t TrcLevel = 0;
int32_t TrcEntryLevel = 2;
ORV_UTF16 TrcLocation[32];
TrcHandle TrcFileEnq = nullptr;
TrcHandle TrcFileDefault = nullptr;
TrcHandle TrcFileIpc = nullptr;
FILE* TrcDefaultFile = nullptr;
int32_t TrcLogSwitch = 3;
int32_t TrcTimeResolution = 1;

ORV_UTF16 TrcLineBuffer[TRC_LINE_SIZE];
char TrcLineBufferA[TRC_LINE_SIZE];
bool TrcAtLineStart = true;
ORV_UTF16 TrcLastCompLetter = 0;
int64_t TrcLastSizeCheck = 0;

static std::atomic<int32_t> TrcLockCount{0};

namespace {

struct TrcPattern {
  ORV_UTF16* text;  // owned copy; null: free slot
  TrcPatternFn callback;
};
constexpr int kMaxPatterns = 32;
TrcPattern TrcPatterns[kMaxPatterns];

int32_t TrcMaxFileSize = -1;
TrcSizeFn TrcSizeCallback = nullptr;

TrcSysLogNotifyFn SysLogNotify = nullptr;
TrcSysLogWriteFn SysLogWrite = nullptr;
TrcSysLogCopyFn SysLogCopy = nullptr;

// Room of the line buffer as the writers count it (8191 with the terminator).
constexpr size_t kLineRoom = TRC_LINE_SIZE - 1;
// Longest error format taken as it is; longer ones are cut to this.
constexpr size_t kMaxErrFmt = 1024;

const ORV_UTF16 kWarnPrefix[] = u"*** WARNING => ";
const ORV_UTF16 kErrPrefix[] = u"*** ERROR => ";

}  // namespace

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

void DpTrcLock(void) { TrcLockCount.fetch_add(1, std::memory_order_relaxed); }
void DpTrcUnlock(void) { TrcLockCount.fetch_sub(1, std::memory_order_relaxed); }
int DpTrcLockCount(void) { return TrcLockCount.load(std::memory_order_relaxed); }

void DpTrcSetLocation(const ORV_UTF16* file, int line) {
  const ORV_UTF16* name = file ? file : u"";
  // Only the file name counts. The original separator is the backslash; the
  // slash of this platform's paths is treated the same.
  for (const ORV_UTF16* p = name; *p; p++)
    if (*p == u'\\' || *p == u'/') name = p + 1;
  int k = 0;
  for (; k < 12 && name[k]; k++) TrcLocation[k] = name[k];
  for (; k < 12; k++) TrcLocation[k] = u' ';
  char digits[16];
  int n = 0;
  unsigned u = line < 0 ? 0u - (unsigned)line : (unsigned)line;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (line < 0) digits[n++] = '-';
  while (n > 0 && k < 31) TrcLocation[k++] = (ORV_UTF16)digits[--n];
  TrcLocation[k] = 0;
}

void DpTrcSetSysLogHooks(TrcSysLogNotifyFn notify, TrcSysLogWriteFn write, TrcSysLogCopyFn copy) {
  SysLogNotify = notify;
  SysLogWrite = write;
  SysLogCopy = copy;
}

int DpSysLogNotify(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return SysLogNotify ? SysLogNotify(a, b, c, d) : 0;
}

void trcNow(int64_t* sec, int32_t* usec) {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_REALTIME, &ts);
  *sec = ts.tv_sec;
  *usec = (int32_t)(ts.tv_nsec / 1000);
}

// ---------------------------------------------------------------------------
// Core helpers
// ---------------------------------------------------------------------------

namespace {

// Formats the format after `off` units of the line buffer with `room` units
// (text at most room - 1). Sets *len to the text length; returns false when
// the text was cut (a formatting error counts as cut).
bool formatInto(size_t off, size_t room, int encoding, const void* fmt, va_list args, size_t* len) {
  ORV_UTF16* dst = TrcLineBuffer + off;
  bool fits;
  if (encoding == 2) {
    int n = vsnprintfU16(dst, room, static_cast<const ORV_UTF16*>(fmt), args);
    fits = n >= 0 && (size_t)n < room;
    *len = fits ? (size_t)n : strlenU16(dst);
  } else {
    int n = vsnprintf(TrcLineBufferA, room, static_cast<const char*>(fmt), args);
    TrcLineBufferA[TRC_LINE_SIZE - 1] = 0;
    fits = n >= 0 && (size_t)n < room;
    RscpA7ToU16Copy(dst, TrcLineBufferA);
    *len = strlen(TrcLineBufferA);
  }
  TrcLineBuffer[TRC_LINE_SIZE - 1] = 0;
  return fits;
}

void writeIllegalEncoding(FILE* f, int encoding, int line) {
  fprintfU16(f, u"*** ERROR => Illegal encoding(%d) for Trace [%s %d]\n", encoding, u"dptrace", line);
  fflush(f);
}

void writeFormatReject(FILE* f, int encoding, int line16, int line8) {
  if (encoding == 2)
    fprintfU16(f, u"*** ERROR => vsnprintfU err, errno=%d [%s %d]\n", errno, u"dptrace", line16);
  else
    fprintfU16(f, u"*** ERROR => vsnprintf err, errno=%d [%s %d]\n", errno, u"dptrace", line8);
  fflush(f);
}

void writeTruncationNote(FILE* f) { fprintfU16(f, u"\n%sdata was truncated\n", kWarnPrefix); }

void checkPatterns(TrcHandle hdl, FILE* f) {
  for (int i = 0; i < kMaxPatterns && TrcPatterns[i].text; i++) {
    if (DpTrcPatternMatches(TrcPatterns[i].text, TrcLineBuffer)) {
      fprintfU16(f, u"\nDpTrc: found match for pattern >%s< in output\n", TrcPatterns[i].text);
      if (TrcPatterns[i].callback) TrcPatterns[i].callback(hdl, TrcPatterns[i].text);
    }
  }
}

void checkSize(TrcHandle hdl, FILE* f, DpTrcComp* comp) {
  if (TrcMaxFileSize <= 0) return;
  int64_t now;
  int32_t usec;
  trcNow(&now, &usec);
  DpTrcThrAdm* adm = comp ? trcAdmOf(comp) : nullptr;
  int64_t* last = (adm && adm->lastSizeCheck != -1) ? &adm->lastSizeCheck : &TrcLastSizeCheck;
  if (now <= *last + 10) return;
  *last = now;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return;
  if (st.st_size > TrcMaxFileSize) {
    fprintfU16(f, u"\nDpTrc: maximum file size reached: %d\n", (int)st.st_size);
    fflush(f);
    if (TrcSizeCallback) TrcSizeCallback(hdl, (int)st.st_size);
  }
}

// Component lines: nothing when the component's level (or the per-thread
// level) is below the level of the line.
bool compSilent(DpTrcComp* comp, int needed) {
  if (comp->level < needed) return true;
  if (TrcThrLevelActive && trcAdmOf(comp)->level < needed) return true;
  return false;
}

// Puts the prefix of an ordinary component line into the line buffer;
// returns its length. *prefix/*prefixLen receive the prefix repeated after
// every inner line end.
size_t compLinePrefix(DpTrcComp* comp, ORV_UTF16* prefix, size_t* prefixLen) {
  size_t n = 0;
  prefix[n++] = comp->letter;
  prefix[n++] = u' ';
  prefix[n++] = u' ';
  int ind = comp->depth * 2;
  if (ind > 31) ind = 31;
  for (int i = 0; i < ind; i++) prefix[n++] = u' ';
  *prefixLen = n;
  size_t off = 0;
  if (comp->letter != TrcLastCompLetter && !TrcAtLineStart) {
    TrcLineBuffer[off++] = u'\n';
    TrcAtLineStart = true;
  }
  if (TrcAtLineStart) {
    memcpy(TrcLineBuffer + off, prefix, n * sizeof(ORV_UTF16));
    off += n;
  }
  return off;
}

// Repeats the prefix after every line end inside text [start, start+len) of
// the line buffer that is not the last unit (nor followed only by a CR).
size_t compRepeatPrefix(size_t start, size_t len, const ORV_UTF16* prefix, size_t plen) {
  static ORV_UTF16 tmp[TRC_LINE_SIZE];
  size_t k = 0;
  const ORV_UTF16* src = TrcLineBuffer + start;
  size_t limit = kLineRoom - 1 - start;
  for (size_t i = 0; i < len && k < limit; i++) {
    tmp[k++] = src[i];
    bool inner = src[i] == u'\n' && i + 1 < len && !(i + 2 == len && src[i + 1] == u'\r');
    if (inner)
      for (size_t j = 0; j < plen && k < limit; j++) tmp[k++] = prefix[j];
  }
  memcpy(TrcLineBuffer + start, tmp, k * sizeof(ORV_UTF16));
  TrcLineBuffer[start + k] = 0;
  return k;
}

bool endsWithLineEnd(const ORV_UTF16* s, size_t len) {
  if (len >= 1 && s[len - 1] == u'\n') return true;
  return len >= 2 && s[len - 1] == u'\r' && s[len - 2] == u'\n';
}

// Puts "[%-12.12s %.5s]" of the location (with the given lead) into dst.
int locationSuffix(ORV_UTF16* dst, size_t room, const ORV_UTF16* lead) {
  return snprintfU16Prnt(dst, room, u"%s[%-12.12s %.5s]\n", lead, TrcLocation, TrcLocation + 12);
}

// Copies an error format and cuts it to 1024 characters; a final line end
// is dropped. Returns whether it was cut.
template <class C>
bool copyErrFormat(C* dst, const C* src) {
  size_t n = 0;
  while (src[n] && n <= kMaxErrFmt) n++;
  bool cut = n > kMaxErrFmt;
  if (cut) n = kMaxErrFmt;
  memcpy(dst, src, n * sizeof(C));
  if (n > 0 && dst[n - 1] == (C)'\n') n--;
  dst[n] = 0;
  return cut;
}

ORV_UTF16 ErrFmt16[kMaxErrFmt + 1];
char ErrFmt8[kMaxErrFmt + 1];

}  // namespace

// ---------------------------------------------------------------------------
// The gate of lines
// ---------------------------------------------------------------------------

namespace {

// The gates in force: the clients' bucket, and the bucket of the lines no
// client causes. Set by the serving thread; read by every writer.
std::atomic<DpTrcGate*> gateClients{nullptr};
std::atomic<DpTrcGate*> gateOwn{nullptr};
// Counts the settings of the gates: a verdict is kept with the setting it was
// given under, so that a new gate never inherits an old refusal.
std::atomic<uint32_t> gateSetting{1};
// Guards the counters of every gate (threads trace at once); taken only on a
// line that a gate in force is asked about.
std::mutex gateMutex;
// The setting under which the gate left out the statement this thread is
// continuing (0: it let it pass). Per thread: one thread's continuation goes
// as its own statement went, whatever another thread's got.
thread_local uint32_t t_refusedUnder = 0;
// The depth of this thread's scopes of lines no client causes.
thread_local int t_ownLines = 0;
// The depth of this thread's scopes of lines past every gate.
thread_local int t_pastGates = 0;

int64_t monotonicSecond() {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Counts one line against the gate, under the gate's lock; returns whether it
// passes, and in *note the count of lines left out that its note must say.
bool countLine(DpTrcGate* g, int64_t* note) {
  std::lock_guard<std::mutex> hold(gateMutex);
  int64_t now = monotonicSecond();
  if (now != g->second) {
    g->second = now;
    g->passed = 0;
  }
  *note = 0;
  if (g->passed >= g->perSecond) {
    ++g->leftOut;
    return false;
  }
  ++g->passed;
  *note = g->leftOut;
  g->leftOut = 0;
  return true;
}

// Takes the count of lines g left out, for a note written now.
int64_t takeLeftOut(DpTrcGate* g) {
  std::lock_guard<std::mutex> hold(gateMutex);
  const int64_t count = g->leftOut;
  g->leftOut = 0;
  return count;
}

// Writes the note of `count` lines left out; outside the gate's lock, since
// resolving the handle may itself write a line.
void writeLeftOut(int64_t count, TrcHandle hdl) {
  if (count <= 0) return;
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  ORV_UTF16 note[80];
  int n = snprintfU16Prnt(note, 80, u"... (%ld similar lines left out)\n", static_cast<long>(count));
  if (n > 0) fwriteU16Simple(note, 1, size_t(n < 80 ? n : 79), f);
  fflush(f);
}

// Whether the line about to be written at `level` is left out by the gates in
// force: lines of level 1 only, counted in the bucket of their kind; a
// continuation goes as its statement went.
bool gateRefuses(TrcHandle hdl, int level, int flags) {
  DpTrcGate* g = gateClients.load(std::memory_order_acquire);
  if (g == nullptr || level > 1) return false;
  const uint32_t setting = gateSetting.load(std::memory_order_acquire);
  if ((flags & 2) == 0) return t_refusedUnder == setting;
  if (t_ownLines > 0) {
    DpTrcGate* own = gateOwn.load(std::memory_order_acquire);
    if (own != nullptr) g = own;
  }
  if (t_pastGates > 0) {
    writeLeftOut(takeLeftOut(g), hdl);
    t_refusedUnder = 0;
    return false;
  }
  const bool passes = DpTrcGatePass(g, hdl);
  t_refusedUnder = passes ? 0 : setting;
  return !passes;
}

}  // namespace

bool DpTrcGatePass(DpTrcGate* g, TrcHandle hdl) {
  int64_t note = 0;
  const bool passes = countLine(g, &note);
  writeLeftOut(note, hdl);
  return passes;
}

void DpTrcGateNote(DpTrcGate* g, TrcHandle hdl) {
  int64_t note = 0;
  {
    std::lock_guard<std::mutex> hold(gateMutex);
    if (g->leftOut > 0 && monotonicSecond() != g->second) {
      note = g->leftOut;
      g->leftOut = 0;
    }
  }
  writeLeftOut(note, hdl);
}

void DpTrcSetGate(DpTrcGate* clients, DpTrcGate* own) {
  gateOwn.store(own, std::memory_order_release);
  gateClients.store(clients, std::memory_order_release);
  // 0 stands for "passed": never a setting.
  if (gateSetting.fetch_add(1, std::memory_order_acq_rel) + 1 == 0) gateSetting.fetch_add(1, std::memory_order_acq_rel);
}

void DpTrcOwnLinesBegin(void) { ++t_ownLines; }
void DpTrcOwnLinesEnd(void) {
  if (t_ownLines > 0) --t_ownLines;
}

void DpTrcPastGatesBegin(void) { ++t_pastGates; }
void DpTrcPastGatesEnd(void) {
  if (t_pastGates > 0) --t_pastGates;
}

// ---------------------------------------------------------------------------
// Core writers
// ---------------------------------------------------------------------------

void DpTrcWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args) {
  if (gateRefuses(hdl, TrcEntryLevel, flags)) return;
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  ORV_UTF16 prefix[40];
  size_t plen = 0, off = 0;
  bool withPrefix = comp && comp->letter != 0;
  if (comp) {
    if (compSilent(comp, TrcEntryLevel)) return;
    if (withPrefix) off = compLinePrefix(comp, prefix, &plen);
  }
  if (flags & 1) DpTrcTimeLine(hdl, flags);
  if (encoding != 1 && encoding != 2) {
    writeIllegalEncoding(f, encoding, 2648);
    return;
  }
  if (!fmt) return;
  size_t len;
  bool fits = formatInto(off, kLineRoom - off, encoding, fmt, args, &len);
  if (withPrefix) {
    len = compRepeatPrefix(off, len, prefix, plen);
    TrcAtLineStart = endsWithLineEnd(TrcLineBuffer + off, len);
    TrcLastCompLetter = comp->letter;
  }
  fwriteU16Simple(TrcLineBuffer, 1, off + len, f);
  if (!fits) writeTruncationNote(f);
  fflush(f);
  checkPatterns(hdl, f);
  checkSize(hdl, f, comp);
}

// The shared part of error and system-error lines: component prefix, time
// line, line prefix and the format. Returns the text length after formatting
// or -1 when the line is dropped.
static long errLineStart(TrcHandle hdl, FILE* f, DpTrcComp* comp, int encoding, int flags,
                         const ORV_UTF16* linePrefix, bool sysErr, const void* fmt, va_list args,
                         bool* fits, int lineIllegal, int line16, int line8) {
  size_t off = 0;
  if (comp && comp->letter != 0) {
    TrcLineBuffer[off++] = comp->letter;
    TrcLineBuffer[off++] = u' ';
    TrcLineBuffer[off++] = u' ';
    for (int i = 0; i < comp->depth * 2 && off < kLineRoom; i++) TrcLineBuffer[off++] = u' ';
  }
  if (flags & 1) DpTrcTimeLine(hdl, flags);
  if (encoding != 1 && encoding != 2) {
    writeIllegalEncoding(f, encoding, lineIllegal);
    return -1;
  }
  if (!fmt) return -1;
  size_t pl = strlenU16(linePrefix);
  if (off + pl + 1 >= kLineRoom) {
    writeFormatReject(f, encoding, line16, line8);
    return -1;
  }
  memcpy(TrcLineBuffer + off, linePrefix, pl * sizeof(ORV_UTF16));
  off += pl;
  bool cut;
  const void* copy;
  if (encoding == 2) {
    cut = copyErrFormat(ErrFmt16, static_cast<const ORV_UTF16*>(fmt));
    copy = ErrFmt16;
  } else {
    cut = copyErrFormat(ErrFmt8, static_cast<const char*>(fmt));
    copy = ErrFmt8;
  }
  if (cut && !sysErr) {
    fputsU16(u"*** ERROR => Dptrc fmt string truncated\n", f);
  }
  size_t len;
  *fits = formatInto(off, kLineRoom - off, encoding, copy, args, &len);
  return (long)(off + len);
}

void DpTrcErrWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args) {
  if (gateRefuses(hdl, 1, flags)) return;
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (comp && compSilent(comp, 1)) return;
  bool fits = true;
  long end = errLineStart(hdl, f, comp, encoding, flags, (flags & 4) ? kWarnPrefix : kErrPrefix,
                          false, fmt, args, &fits, 3037, 2977, 3017);
  if (end < 0) return;
  if (fits) {
    int n = locationSuffix(TrcLineBuffer + end, kLineRoom - (size_t)end, u" ");
    end += n < 0 ? (long)strlenU16(TrcLineBuffer + end)
                 : (n < (int)(kLineRoom - (size_t)end) ? n : (long)(kLineRoom - 1 - (size_t)end));
  }
  fwriteU16Simple(TrcLineBuffer, 1, (size_t)end, f);
  if (!fits) writeTruncationNote(f);
  checkPatterns(hdl, f);
  fflush(f);
}

void DpTrcSysErrWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args) {
  int err = errno;
  if (gateRefuses(hdl, 1, flags)) {
    errno = err;
    return;
  }
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (comp && comp->level < 1) return;
  bool fits = true;
  long end = errLineStart(hdl, f, comp, encoding, flags, kErrPrefix, true, fmt, args, &fits, 3292,
                          3241, 3273);
  if (end < 0) {
    errno = err;
    return;
  }
  if (fits) {
    char ebuf[512];
    const char* t = strerror_r(err, ebuf, sizeof ebuf);
    ORV_UTF16 text[256];
    if (!t || !*t) {
      snprintfU16Prnt(text, 256, u"illegal errno");
    } else if (strlen(t) >= 256) {
      snprintfU16Prnt(text, 256, u"error text too long");
    } else {
      RscpA7ToU16Z(text, t);
    }
    size_t room = kLineRoom - (size_t)end;
    int n = snprintfU16Prnt(TrcLineBuffer + end, room, u" (%d: %s) [%-12.12s %.5s]\n", err, text,
                        TrcLocation, TrcLocation + 12);
    end += n < 0 ? (long)strlenU16(TrcLineBuffer + end) : (n < (int)room ? n : (long)room - 1);
  }
  fwriteU16Simple(TrcLineBuffer, 1, (size_t)end, f);
  if (!fits) writeTruncationNote(f);
  fflush(f);
  errno = err;
}

// ---------------------------------------------------------------------------
// Public writers
// ---------------------------------------------------------------------------

#define TRC_VARARGS_(core, enc, flags, hdl, fmt) \
  va_list ap;                                    \
  va_start(ap, fmt);                             \
  core(hdl, enc, flags, fmt, ap);                \
  va_end(ap)

void DpTrc(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcWrite, 2, 3, h, f); }
void DpTrcCont(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcWrite, 2, 1, h, f); }
void DpTrcV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcWrite(h, 2, 3, f, a); }
void DpTrcContV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcWrite(h, 2, 1, f, a); }
void DpTrcA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcWrite, 1, 3, h, f); }
void DpTrcContA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcWrite, 1, 1, h, f); }
void DpTrcVA(TrcHandle h, const char* f, va_list a) { DpTrcWrite(h, 1, 3, f, a); }
void DpTrcContVA(TrcHandle h, const char* f, va_list a) { DpTrcWrite(h, 1, 1, f, a); }
void DpTrcNoTime(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcWrite, 2, 2, h, f); }
void DpTrcContNoTime(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcWrite, 2, 0, h, f); }
void DpTrcNoTimeV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcWrite(h, 2, 2, f, a); }
void DpTrcContNoTimeV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcWrite(h, 2, 0, f, a); }
void DpTrcNoTimeA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcWrite, 1, 2, h, f); }
void DpTrcContNoTimeA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcWrite, 1, 0, h, f); }
void DpTrcNoTimeVA(TrcHandle h, const char* f, va_list a) { DpTrcWrite(h, 1, 2, f, a); }
void DpTrcContNoTimeVA(TrcHandle h, const char* f, va_list a) { DpTrcWrite(h, 1, 0, f, a); }

void DpTrcErr(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 2, 3, h, f); }
void DpTrcErrV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcErrWrite(h, 2, 3, f, a); }
void DpTrcErrCont(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 2, 1, h, f); }
void DpTrcErrA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 1, 3, h, f); }
void DpTrcErrContA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 1, 1, h, f); }
void DpTrcWarn(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 2, 7, h, f); }
void DpTrcWarnCont(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 2, 5, h, f); }
void DpTrcWarnV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcErrWrite(h, 2, 7, f, a); }
void DpTrcWarnContV(TrcHandle h, const ORV_UTF16* f, va_list a) { DpTrcErrWrite(h, 2, 5, f, a); }
void DpTrcWarnA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 1, 7, h, f); }
void DpTrcWarnContA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcErrWrite, 1, 5, h, f); }
void DpTrcSysErr(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcSysErrWrite, 2, 3, h, f); }
void DpTrcSysErrCont(TrcHandle h, const ORV_UTF16* f, ...) { TRC_VARARGS_(DpTrcSysErrWrite, 2, 1, h, f); }
void DpTrcSysErrA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcSysErrWrite, 1, 3, h, f); }
void DpTrcSysErrContA(TrcHandle h, const char* f, ...) { TRC_VARARGS_(DpTrcSysErrWrite, 1, 1, h, f); }

// ---------------------------------------------------------------------------
// ***LOG lines
// ---------------------------------------------------------------------------

void DpTrcCompactBlanks(ORV_UTF16* text, int len) {
  int k = 0;
  for (int i = 0; i < len; i++) {
    if (text[i] == u' ' && k > 0 && text[k - 1] == u' ') continue;
    text[k++] = text[i];
  }
  for (int i = k; i < len; i++) text[i] = 0;
}

namespace {

// Formats a log message into a 100-unit blank-filled field (at most 99 units).
void logField(ORV_UTF16* field, const ORV_UTF16* fmt, va_list args) {
  for (int i = 0; i < 100; i++) field[i] = u' ';
  if (vsnprintfU16(field, 100, fmt, args) < 0) field[0] = 0;
  field[99] = 0;
}

// Prefix of ***LOG lines for a component handle; false when it is silent.
bool logPrefix(FILE* f, DpTrcComp* comp) {
  if (!comp) return true;
  if (comp->level < 1) return false;
  if (comp->letter != 0) {
    fprintfU16(f, u"%c  ", comp->letter);
    for (int i = 0; i < comp->depth; i++) fputsU16(u"  ", f);
  }
  return true;
}

void logLine(const ORV_UTF16* id, const ORV_UTF16* t1, const ORV_UTF16* t2, const ORV_UTF16* fmt,
             va_list args) {
  int err = errno;
  TrcHandle hdl = TrcFileDefault;
  if (gateRefuses(hdl, 1, 3)) {
    errno = err;
    return;
  }
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (comp && comp->level < 1) return;
  DpTrcTimeLine(hdl, 1);
  ORV_UTF16 field[100];
  logField(field, fmt, args);
  DpTrcCompactBlanks(field, (int)strlenU16(field));
  logPrefix(f, comp);
  if (t1)
    fprintfU16(f, u"***LOG %3.3s=> %s, %s (%s) [%-12.12s %.5s]\n", id, t1, t2 ? t2 : u"", field,
               TrcLocation, TrcLocation + 12);
  else
    fprintfU16(f, u"***LOG %3.3s=> %s [%-12.12s %.5s]\n", id, field, TrcLocation, TrcLocation + 12);
  fflush(f);
  errno = err;
}

}  // namespace

void DpTrcLog(const ORV_UTF16* id, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logLine(id, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

void DpTrcLogEx(const ORV_UTF16* id, const ORV_UTF16* text1, const ORV_UTF16* text2,
                const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logLine(id, text1 ? text1 : u"", text2, fmt, ap);
  va_end(ap);
}

void DpTrcLogTo(TrcHandle hdl, const ORV_UTF16* id, const ORV_UTF16* fmt, ...) {
  if (gateRefuses(hdl, 1, 2)) return;
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (!logPrefix(f, comp)) return;
  fprintfU16(f, u"***LOG %3.3s=> ", id);
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintfU16(nullptr, 0, fmt, ap);
  if (n > 0) {
    ORV_UTF16* text = new ORV_UTF16[(size_t)n + 1];
    vsnprintfU16(text, (size_t)n + 1, fmt, ap2);
    fwriteU16Simple(text, 1, (size_t)n, f);
    delete[] text;
  }
  va_end(ap2);
  va_end(ap);
  fprintfU16(f, u" [%-12.12s %.5s]\n", TrcLocation, TrcLocation + 12);
  fflush(f);
}

// ---------------------------------------------------------------------------
// System-log hand-off
// ---------------------------------------------------------------------------

namespace {

void sysLogV(const ORV_UTF16* id, const ORV_UTF16* fmt, va_list args) {
  if (!SysLogWrite || !SysLogCopy) return;
  ORV_UTF16 field[100];
  logField(field, fmt, args);
  int err = errno;
  ORV_UTF16 var[65];
  for (int i = 0; i < 65; i++) var[i] = 0;
  size_t n = strlenU16(field);
  // The system log gets the message blank-padded, not NUL-terminated.
  if (n < 99) field[n] = u' ';
  if (n <= 52) {
    SysLogCopy(var, field, 52);
    for (int i = 0; i < 8; i++) var[52 + i] = TrcLocation[i];
    for (int i = 0; i < 4; i++) var[60 + i] = TrcLocation[12 + i];
    SysLogWrite(u'l', id, var);
  } else {
    SysLogCopy(var, field, 64);
    SysLogWrite(u' ', id, var);
  }
  errno = err;
}

void sysLog(const ORV_UTF16* id, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sysLogV(id, fmt, ap);
  va_end(ap);
}

}  // namespace

void DpSysLogMsg(const ORV_UTF16* id, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sysLogV(id, fmt, ap);
  va_end(ap);
}

void DpSysLogMsgEx(const ORV_UTF16* id, const ORV_UTF16* text1, const ORV_UTF16* text2,
                   const ORV_UTF16* fmt, ...) {
  if (!SysLogWrite || !SysLogCopy) return;
  ORV_UTF16 field[100];
  va_list ap;
  va_start(ap, fmt);
  logField(field, fmt, ap);
  va_end(ap);
  size_t n = strlenU16(field);
  if (n < 39) {
    field[n] = u' ';
    int err = errno;
    ORV_UTF16 var[65];
    for (int i = 0; i < 65; i++) var[i] = 0;
    SysLogCopy(var, field, 38);
    SysLogCopy(var + 38, text1 ? text1 : u"", 7);
    SysLogCopy(var + 45, text2 ? text2 : u"", 7);
    for (int i = 0; i < 8; i++) var[52 + i] = TrcLocation[i];
    for (int i = 0; i < 4; i++) var[60 + i] = TrcLocation[12 + i];
    SysLogWrite(u'm', id, var);
    errno = err;
  } else {
    sysLog(id, u"%s", field);
  }
}

void DpSysLogMsgTo(TrcHandle hdl, const ORV_UTF16* id, const ORV_UTF16* fmt, ...) {
  if (!SysLogWrite) return;
  DpTrcComp* comp = trcComp(hdl);
  if (comp && comp->level < 1) return;
  ORV_UTF16 field[100];
  va_list ap;
  va_start(ap, fmt);
  logField(field, fmt, ap);
  va_end(ap);
  size_t n = strlenU16(field);
  for (size_t i = 0; n + i < 99 && TrcLocation[i]; i++) field[n + i] = TrcLocation[i];
  field[99] = 0;
  SysLogWrite(u' ', id, field);
}

// ---------------------------------------------------------------------------
// Output patterns and size watch
// ---------------------------------------------------------------------------

int DpTrcAddPattern(const ORV_UTF16* pattern, TrcPatternFn callback) {
  DpTrcLock();
  int rc = -1;
  for (int i = 0; i < kMaxPatterns; i++) {
    if (!TrcPatterns[i].text) {
      size_t n = strlenU16(pattern);
      TrcPatterns[i].text = new ORV_UTF16[n + 1];
      memcpy(TrcPatterns[i].text, pattern, (n + 1) * sizeof(ORV_UTF16));
      TrcPatterns[i].callback = callback;
      rc = 0;
      break;
    }
  }
  DpTrcUnlock();
  return rc;
}

int DpTrcListPatterns(const ORV_UTF16** array, int capacity) {
  DpTrcLock();
  int n = 0;
  for (; n < kMaxPatterns && TrcPatterns[n].text; n++)
    if (n < capacity) array[n] = TrcPatterns[n].text;
  DpTrcUnlock();
  return n;
}

static bool sameText(const ORV_UTF16* a, const ORV_UTF16* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

int DpTrcRemovePattern(const ORV_UTF16* pattern) {
  DpTrcLock();
  int k = 0;
  for (int i = 0; i < kMaxPatterns && TrcPatterns[i].text; i++) {
    if (sameText(TrcPatterns[i].text, pattern)) {
      delete[] TrcPatterns[i].text;
    } else {
      TrcPatterns[k++] = TrcPatterns[i];
    }
  }
  for (int i = k; i < kMaxPatterns; i++) TrcPatterns[i] = TrcPattern{nullptr, nullptr};
  DpTrcUnlock();
  return 0;
}

int DpTrcClearPatterns(void) {
  DpTrcLock();
  for (int i = 0; i < kMaxPatterns; i++) {
    delete[] TrcPatterns[i].text;
    TrcPatterns[i] = TrcPattern{nullptr, nullptr};
  }
  DpTrcUnlock();
  return 0;
}

// Matches the pattern against the text from its start; the text after the
// pattern's end is free.
static bool matchHere(const ORV_UTF16* p, const ORV_UTF16* t) {
  for (;;) {
    if (*p == 0) return true;
    if (*p == u'*') {
      p++;
      if (*p == 0) return true;
      for (; *t; t++)
        if (matchHere(p, t)) return true;
      return matchHere(p, t);
    }
    if (*t == 0) return false;
    if (*p == u'?') {
      p++, t++;
      continue;
    }
    if (*p == u'\\' && p[1]) p++;
    if (*p != *t) return false;
    p++, t++;
  }
}

bool DpTrcPatternMatches(const ORV_UTF16* pattern, const ORV_UTF16* text) {
  if (!pattern[0]) return true;
  if (pattern[0] == u'*' || pattern[0] == u'?') return matchHere(pattern, text);
  ORV_UTF16 first = pattern[0] == u'\\' && pattern[1] ? pattern[1] : pattern[0];
  size_t plen = 0;
  for (const ORV_UTF16* p = pattern; *p; p++)
    if (*p != u'*') plen++;
  size_t tlen = strlenU16(text);
  for (size_t i = 0; i < tlen && tlen - i >= plen; i++)
    if (text[i] == first && matchHere(pattern, text + i)) return true;
  return false;
}

void DpTrcSetMaxFileSize(int size, TrcSizeFn callback) {
  DpTrcLock();
  TrcMaxFileSize = size < 0 ? 0 : size;
  TrcSizeCallback = callback;
  DpTrcUnlock();
}

int DpTrcGetMaxFileSize(void) {
  DpTrcLock();
  int v = TrcMaxFileSize;
  DpTrcUnlock();
  return v;
}

void DpTrcResetMaxFileSize(void) {
  DpTrcLock();
  TrcMaxFileSize = -1;
  TrcSizeCallback = nullptr;
  DpTrcUnlock();
}

void DpTrcPrintErrno(TrcHandle hdl) {
  int err = errno;
  FILE* f = CTrcHandleFile(hdl);
  char ebuf[512];
  const char* t = strerror_r(err, ebuf, sizeof ebuf);
  if (!t || !*t) {
    fprintfU16(f, u" (%d) - illegal errno", err);
  } else if (strlen(t) >= 256) {
    fprintfU16(f, u" (%d) - error text too long", err);
  } else {
    ORV_UTF16 text[256];
    RscpA7ToU16Z(text, t);
    fprintfU16(f, u" (%d: %s)", err, text);
  }
  errno = err;
}

void trcResetWritersForTest(void) {
  TrcLevel = 0;
  TrcEntryLevel = 2;
  memset(TrcLocation, 0, sizeof TrcLocation);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = nullptr;
  TrcDefaultFile = nullptr;
  TrcLogSwitch = 3;
  TrcTimeResolution = 1;
  TrcAtLineStart = true;
  TrcLastCompLetter = 0;
  TrcLastSizeCheck = 0;
  DpTrcClearPatterns();
  DpTrcResetMaxFileSize();
  SysLogNotify = nullptr;
  SysLogWrite = nullptr;
  SysLogCopy = nullptr;
  TrcLockCount.store(0);
  DpTrcSetGate(nullptr, nullptr);
  t_ownLines = 0;
  t_pastGates = 0;
}
