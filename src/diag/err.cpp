// Error information: the process-global area of the last error, its
// recording (ErrSet, ErrSetSys), field access and replacement, the copy to
// and from callers and peers (network form), translated texts from the
// message file, the text form and the framed block in the trace.
//
// The area: 21 NUL-terminated 16-bit texts, at most ERR_MAX_AREA units in
// all, between two "*ERR*" eyecatchers. Length 0 means no error information.
// Process-global and unguarded: the library is entered by one thread at a
// time.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "diag/err.h"
#include "diag/trc_int.h"
#include "os/ntport.h"
#include "os/osfile.h"

namespace {

// The C library's text of an errno value, cut to size - 1 units. The
// numbers recorded here are this platform's errno values, so their texts come
// from the C library and not from the table of Win32 codes.
void cErrnoText(int errnum, ORV_UTF16* dst, int size) {
  // The returned pointer, which the C library may set to its own text rather than buf, is what
  // gets converted. A null result becomes an empty text.
  char buf[256];
  const char* t = strerror_r(errnum, buf, sizeof buf);
  // A size of zero or less is clamped to 0, so a negative int never turns into a huge size_t.
  RscpA7ToU16Cut(dst, size > 0 ? size_t(size) : 0, t != nullptr ? t : "");
}

}  // namespace

namespace {

// Size of E.text as written by ErrGetAsText; Lines::printf stops one unit before it, so a longer
// text form is cut there.
const int kTextSize = 683;         // units of the text form
// Bounds each formatted ERROR and DETAIL text and each argument list. Longer results are cut by
// vsnprintfU16 into kFmtSize-unit buffers.
const int kFmtSize = 500;          // units of one formatted text
// Stored as the first and the last of the 21 texts; ErrIGet and hasEyecatchers check both ends
// against it.
const ORV_UTF16 kEye[] = u"*ERR*";
const ORV_UTF16 kEmpty[] = u"";
// Separates single arguments inside a VARGS field; ErrMergeTxt splits at it.
const ORV_UTF16 kVargSep[] = u";;;;";
// Joins the description part and the detail part into one format, so both are formatted from one
// argument list; splitParts cuts at its first occurrence.
const ORV_UTF16 kPartSep[] = u"::::";

// Label of each field by field number, for the text form and the trace. Indexes 0, 1 and 20 are
// unlabelled and are never printed by name.
const ORV_UTF16* const kLabels[ERR_FLD_COUNT] = {
    u"",          u"",          u"ERROR",    u"RC",         u"COMPONENT",    u"RELEASE",
    u"VERSION",   u"MODULE",    u"LINE",     u"DETAIL",     u"TIME",         u"SYSTEM CALL",
    u"ERRNO",     u"ERRNO TEXT", u"COUNTER", u"LOCATION",   u"DESCR MSG NO", u"DESCR VARGS",
    u"DETAIL MSG NO", u"DETAIL VARGS", u""};

// All state of the module lives in the single instance E. area and text are allocated together by
// ensureArea and are kept afterwards. location, lastError and lastDetail are heap texts owned by E
// and freed when replaced.
struct ErrInfo {
  ORV_UTF16* area = nullptr;  // ERR_MAX_AREA units
  ORV_UTF16* text = nullptr;  // text form, kTextSize units
  int length = 0;             // units including every terminator; 0: none
  // Grows with each ErrISetSys that gets past allocation and with each ErrCpTo, and is written
  // into COUNTER. Only errResetForTest sets it back.
  int counter = 0;
  // Set by ErrSetLocation and copied into the LOCATION field by each later ErrISetSys.
  ORV_UTF16* location = nullptr;
  // Units of the number that takeMsgNo expects between the parentheses, 0 to 10. With 0, a leading
  // "()" is stripped and the number stays empty.
  int msgNoLen = 0;
  ORV_UTF16* msgFile = nullptr;
  // Opened by the first ErrGetTxt and kept open; later lookups rewind it.
  FILE* msgStream = nullptr;
  // Used by translate; set to null through ErrSetTxtFunc, every translation fails and the recorded
  // texts are handed out.
  ErrTxtFn txtFn = ErrGetTxt;
  ORV_UTF16* lastError = nullptr;   // last translated ERROR handed out
  ORV_UTF16* lastDetail = nullptr;  // last translated DETAIL handed out
};
ErrInfo E;

// Allocates area and text together: after true both exist, after false neither, so callers that
// got true may also use E.text.
bool ensureArea() {
  if (E.area) return true;
  E.area = static_cast<ORV_UTF16*>(calloc(ERR_MAX_AREA, sizeof(ORV_UTF16)));
  if (!E.area) return false;
  E.text = static_cast<ORV_UTF16*>(calloc(kTextSize, sizeof(ORV_UTF16)));
  if (!E.text) {
    free(E.area);
    E.area = nullptr;
    return false;
  }
  return true;
}

// A null text counts as length 0, which lets storeArea take null entries as empty texts.
size_t ulen(const ORV_UTF16* s) { return s ? strlenU16(s) : 0; }

// Plain equality of two NUL-terminated texts; neither may be null.
bool ueq(const ORV_UTF16* a, const ORV_UTF16* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Finds the first occurrence of `what` in s, or null.
const ORV_UTF16* ufind(const ORV_UTF16* s, const ORV_UTF16* what) { return strstrU16(s, what); }

// Splits `area` (len units) into its texts; returns how many terminators
// lie within len (at most ERR_FLD_COUNT are stored).
int splitArea(const ORV_UTF16* area, int len, const ORV_UTF16* fld[ERR_FLD_COUNT]) {
  int n = 0;
  int start = 0;
  for (int i = 0; i < len; i++) {
    if (area[i] == 0) {
      // Terminators beyond ERR_FLD_COUNT are still counted in n. Units after the last terminator
      // within len belong to no field.
      if (n < ERR_FLD_COUNT) fld[n] = area + start;
      n++;
      start = i + 1;
    }
  }
  // Missing fields read as empty, so callers may index all 21 entries. For example, len 0 gives n
  // 0 and 21 empty texts.
  for (int k = n; k < ERR_FLD_COUNT; k++) fld[k] = kEmpty;
  return n;
}

// Stores 21 texts into the area; -1 (area unchanged) when they do not fit.
int storeArea(const ORV_UTF16* const fld[ERR_FLD_COUNT]) {
  // Each text counts with its terminator, so 21 empty texts need 21 units.
  int total = 0;
  for (int i = 0; i < ERR_FLD_COUNT; i++) total += (int)ulen(fld[i]) + 1;
  if (total > ERR_MAX_AREA) return -1;
  // The layout is built locally and copied at the end, so E.area changes only once every text is
  // placed.
  ORV_UTF16 tmp[ERR_MAX_AREA];
  int k = 0;
  for (int i = 0; i < ERR_FLD_COUNT; i++) {
    size_t n = ulen(fld[i]);
    if (n) memcpy(tmp + k, fld[i], n * sizeof(ORV_UTF16));
    k += (int)n;
    tmp[k++] = 0;
  }
  memcpy(E.area, tmp, (size_t)k * sizeof(ORV_UTF16));
  E.length = k;
  return 0;
}

// Zero becomes an empty text, not "0", so an unset number leaves its field empty and fieldIf skips
// it. For example, rc 0 gives an empty RC.
void numText(ORV_UTF16* dst, int v) {
  if (v == 0) dst[0] = 0;
  else snprintfU16Prnt(dst, 16, u"%d", v);
}

// The local time as asctime writes it, without the line end (24 units).
void timeText(ORV_UTF16* dst) {
  time_t now = time(nullptr);
  // 25 units hold the 24 of the time text plus the terminator.
  if (TimeTextU16(dst, 25, "%a %b %e %H:%M:%S %Y", NtLocaltime(&now)) == 0)
    snprintfU16Prnt(dst, 32, u"error in localtime");
}

// Error trace line of this module at level 1.
#define ERR_TRC_ERR(...) DPTRC_ERR(TrcFileDefault, __VA_ARGS__)

// Strips a leading "(n...n)" message number of the set length.
const ORV_UTF16* takeMsgNo(const ORV_UTF16* text, ORV_UTF16* msgNo) {
  // msgNo needs msgNoLen + 1 units. With msgNoLen 4, "(1234)Disk full" gives msgNo "1234" and
  // returns "Disk full". Without ')' at index msgNoLen + 1, the text is returned whole and msgNo
  // stays empty.
  msgNo[0] = 0;
  int n = E.msgNoLen;
  if (!text || text[0] != u'(') return text;
  size_t len = ulen(text);
  if (len < (size_t)n + 2 || text[n + 1] != u')') return text;
  memcpy(msgNo, text + 1, (size_t)n * sizeof(ORV_UTF16));
  msgNo[n] = 0;
  return text + n + 2;
}

// Letters that end one specification in appendSpecs. Flags, widths and modifiers before them are
// copied unit by unit until one of these comes.
bool isConvLetter(ORV_UTF16 c) {
  switch (c) {
    case u'd': case u'i': case u'o': case u'u': case u'x': case u'X':
    case u'e': case u'E': case u'f': case u'g': case u'n': case u's':
      return true;
    default:
      return false;
  }
}

// Appends the conversion specifications of fmt, joined by ";;;;", to out.
void appendSpecs(ORV_UTF16* out, size_t size, size_t* pos, const ORV_UTF16* fmt) {
  bool first = true;
  // Writes only while a unit for the terminator is left, so *pos stays below size.
  auto put = [&](ORV_UTF16 c) {
    if (*pos + 1 < size) out[(*pos)++] = c;
  };
  for (const ORV_UTF16* p = fmt; p && *p;) {
    if (*p != u'%') {
      p++;
      continue;
    }
    // "%%" is a literal percent and takes no argument, so it yields no specification.
    if (p[1] == u'%') {
      p += 2;
      continue;
    }
    // For "open %s failed rc=%d" the result is "%s;;;;%d". Formatted with the same arguments, this
    // yields the argument values separated by ";;;;".
    if (!first)
      for (const ORV_UTF16* s = kVargSep; *s; s++) put(*s);
    first = false;
    put(*p++);
    while (*p) {
      ORV_UTF16 c = *p++;
      put(c);
      if (isConvLetter(c)) break;
    }
  }
  // The terminator is written even when nothing was appended, so out is always a text.
  out[*pos] = 0;
}

// Splits "a::::b" at its first "::::" into a and b (cut to kFmtSize).
void splitParts(const ORV_UTF16* both, ORV_UTF16* a, ORV_UTF16* b) {
  // Only the first separator counts. A "::::" produced by an argument in the detail part stays in
  // b.
  const ORV_UTF16* sep = ufind(both, kPartSep);
  size_t na = sep ? (size_t)(sep - both) : ulen(both);
  memcpy(a, both, na * sizeof(ORV_UTF16));
  a[na] = 0;
  // b stays empty when no separator is found, for example when formatting cut the text before it.
  b[0] = 0;
  if (sep) {
    size_t nb = ulen(sep + 4);
    memcpy(b, sep + 4, nb * sizeof(ORV_UTF16));
    b[nb] = 0;
  }
}

// Formats "<t>::::<f>" with the arguments into at most kFmtSize units.
void formatBoth(const ORV_UTF16* t, const ORV_UTF16* f, va_list args, ORV_UTF16* a, ORV_UTF16* b) {
  // Static, like the other buffers here, under the one-thread-at-a-time rule of the area.
  static ORV_UTF16 fmt[2 * kFmtSize + 8];
  size_t nt = ulen(t), nf = ulen(f);
  // Each part is cut to kFmtSize units, so fmt (2 * kFmtSize + 8) holds both parts, the four-unit
  // separator and the terminator.
  if (nt > kFmtSize) nt = kFmtSize;
  if (nf > kFmtSize) nf = kFmtSize;
  size_t k = 0;
  if (nt) memcpy(fmt, t, nt * sizeof(ORV_UTF16));
  k = nt;
  memcpy(fmt + k, kPartSep, 4 * sizeof(ORV_UTF16));
  k += 4;
  if (nf) memcpy(fmt + k, f, nf * sizeof(ORV_UTF16));
  k += nf;
  fmt[k] = 0;
  ORV_UTF16 out[kFmtSize];
  // One formatting pass over the joined format consumes the text's arguments first, then the
  // detail's. Example: "cannot open %s" and "rc %d" with ("a.txt", 2) give "cannot open
  // a.txt::::rc 2", split into "cannot open a.txt" and "rc 2". A failure gives two empty parts.
  if (vsnprintfU16(out, kFmtSize, fmt, args) < 0) out[0] = 0;
  splitParts(out, a, b);
}

// The argument lists of text and format, each joined by ";;;;".
void formatVargs(const ORV_UTF16* t, const ORV_UTF16* f, va_list args, ORV_UTF16* a, ORV_UTF16* b) {
  // The collected specifications are then used as a format themselves, so the output holds only
  // the argument values, joined by ";;;;", with "::::" between the two parts.
  static ORV_UTF16 specs[2 * kFmtSize + 8];
  size_t pos = 0;
  appendSpecs(specs, kFmtSize, &pos, t);
  for (const ORV_UTF16* s = kPartSep; *s && pos + 1 < sizeof specs / sizeof specs[0]; s++)
    specs[pos++] = *s;
  specs[pos] = 0;
  appendSpecs(specs, 2 * kFmtSize, &pos, f);
  ORV_UTF16 out[kFmtSize];
  if (vsnprintfU16(out, kFmtSize, specs, args) < 0) out[0] = 0;
  splitParts(out, a, b);
}

// Shared by ErrSet, ErrSetV and ErrSetSys. It strips the message numbers, formats the texts and
// the argument lists from the same arguments, and records everything through ErrISetSys.
int setV(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
         unsigned char logFlag, const ORV_UTF16* text, int rc, const ORV_UTF16* fmt,
         const ORV_UTF16* syscall, int errnum, bool keepVargs, va_list args) {
  ORV_UTF16 descrNo[16], detailNo[16];
  const ORV_UTF16* t = takeMsgNo(text ? text : kEmpty, descrNo);
  const ORV_UTF16* f = takeMsgNo(fmt ? fmt : kEmpty, detailNo);
  static ORV_UTF16 descrVargs[kFmtSize], detailVargs[kFmtSize], error[kFmtSize], detail[kFmtSize];
  va_list a1, a2;
  // Each formatting pass consumes a va_list, so each gets its own copy of args.
  va_copy(a1, args);
  va_copy(a2, args);
  formatVargs(t, f, a1, descrVargs, detailVargs);
  formatBoth(t, f, a2, error, detail);
  va_end(a2);
  va_end(a1);
  // Unless keepVargs is set, an argument list is kept only for a part with a message number,
  // because only translation merges it. ErrSetSys keeps both lists.
  if (!keepVargs) {
    if (!descrNo[0]) descrVargs[0] = 0;
    if (!detailNo[0]) detailVargs[0] = 0;
  }
  return ErrISetSys(component, version, module, line, logFlag, error, rc, detail, syscall, errnum,
                    descrNo, descrVargs, detailNo, detailVargs);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------

int ErrISetSys(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
               unsigned char logFlag, const ORV_UTF16* errText, int rc, const ORV_UTF16* detail,
               const ORV_UTF16* syscall, int errnum, const ORV_UTF16* descrMsgNo,
               const ORV_UTF16* descrVargs, const ORV_UTF16* detailMsgNo,
               const ORV_UTF16* detailVargs) {
  // Saved so that the formatting, time and trace calls below leave the caller's errno as it was on
  // return.
  int saved = errno;
  if (!ensureArea()) return -5;
  // The counter grows even when this recording is then refused as too large.
  E.counter++;
  ORV_UTF16 counter[16], ver[16], rcT[16], lineT[16], errnoT[16], time[32], errnoText[128];
  numText(ver, version);
  numText(rcT, rc);
  numText(lineT, line);
  numText(errnoT, errnum);
  snprintfU16Prnt(counter, 16, u"%d", E.counter);
  timeText(time);
  errnoText[0] = 0;
  if (errnum != 0) cErrnoText(errnum, errnoText, 128);
  // Area layout by field number: 0 and 20 are the eyecatchers, 1 is a fixed "1", 5 is the release
  // "700", and the rest follow the order of kLabels.
  const ORV_UTF16* fld[ERR_FLD_COUNT] = {
      kEye,  u"1",       errText,   rcT,         component,  u"700",     ver,
      module, lineT,     detail,    time,        syscall,    errnoT,     errnoText,
      counter, E.location, descrMsgNo, descrVargs, detailMsgNo, detailVargs, kEye};
  // Null texts become empty so every entry can be measured and copied alike.
  for (auto& p : fld)
    if (!p) p = kEmpty;
  int total = 0;
  for (auto* p : fld) total += (int)ulen(p) + 1;
  // When the texts are too large, the previous information is dropped (length 0). At trace level 1
  // or more, the labelled fields go to the trace instead.
  if (total > ERR_MAX_AREA) {
    if (TrcLevel >= 1) {
      DpTrcLock();
      DpTrcSetLocation(DPTRC_FILE_U16, __LINE__);
      DpTrcErr(TrcFileDefault, u"ErrISetSys: error info too large");
      DpTrc(TrcFileDefault, u"%s\n", time);
      // Trace order: location, error and time first, then release, component and the rest, with
      // the counter last.
      static const int order[] = {15, 2, 10, 5, 4, 6, 3, 7, 8, 9, 11, 12, 13, 16, 17, 18, 19, 14};
      for (int i : order) DpTrc(TrcFileDefault, u"%-12.12s%s\n", kLabels[i], fld[i]);
      DpTrcUnlock();
    }
    E.length = 0;
    errno = saved;
    return -1;
  }
  // With logFlag and the log switch on, the detail also goes to the system log under "Q0I". At
  // trace level 1 it also goes to the trace, with errno and module/line.
  if (logFlag && TrcLogSwitch >= 1) {
    const ORV_UTF16* mod = module ? module : kEmpty;
    const ORV_UTF16* sc = syscall ? syscall : kEmpty;
    if (TrcLevel >= 1) {
      DpTrcLock();
      TrcEntryLevel = 1;
      DpTrc(TrcFileDefault, u"***LOG Q0I=> %s: %s ", fld[ERR_FLD_DETAIL], sc);
      if (errnum != 0) DpTrcCont(TrcFileDefault, u"(%d: %s) ", errnum, errnoText);
      DpTrcCont(TrcFileDefault, u"[%s %d]\n", mod, line);
      TrcEntryLevel = 2;
      DpTrcUnlock();
    }
    DpTrcSetLocation(mod, line);
    DpSysLogMsgEx(u"Q0I", fld[ERR_FLD_DETAIL], sc, u"%14.14s%3d", sc, errnum);
  }
  // This cannot fail, since the total was checked above. It replaces the previous information
  // completely.
  storeArea(fld);
  errno = saved;
  return 0;
}

int ErrSetV(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
            const ORV_UTF16* text, int rc, const ORV_UTF16* fmt, va_list args) {
  // No log and no system call; an argument list is kept only where a message number was given.
  return setV(component, version, module, line, 0, text, rc, fmt, nullptr, 0, false, args);
}

int ErrSet(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
           const ORV_UTF16* text, int rc, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = setV(component, version, module, line, 0, text, rc, fmt, nullptr, 0, false, ap);
  va_end(ap);
  return r;
}

// Records a failed system call. errnum fills ERRNO and ERRNO TEXT, logFlag may send the record to
// the system log, and both argument lists are always kept.
int ErrSetSys(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
              unsigned char logFlag, const ORV_UTF16* text, int rc, const ORV_UTF16* fmt,
              const ORV_UTF16* syscall, int errnum, ...) {
  va_list ap;
  va_start(ap, errnum);
  int r = setV(component, version, module, line, logFlag, text, rc, fmt, syscall, errnum, true, ap);
  va_end(ap);
  return r;
}

// The location reaches the area only at the next ErrISetSys, not in the information already
// recorded.
int ErrSetLocation(const ORV_UTF16* fmt, ...) {
  ORV_UTF16 buf[ERR_MAX_AREA];
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintfU16(buf, ERR_MAX_AREA, fmt, ap) < 0) buf[0] = 0;
  va_end(ap);
  size_t n = ulen(buf);
  ORV_UTF16* copy = static_cast<ORV_UTF16*>(malloc((n + 1) * sizeof(ORV_UTF16)));
  if (!copy) return -5;
  memcpy(copy, buf, (n + 1) * sizeof(ORV_UTF16));
  // The old text is freed only after the new copy exists, so a failed malloc leaves it in place.
  free(E.location);
  E.location = copy;
  return 0;
}

// Never null; empty while no location is set.
const ORV_UTF16* ErrGetLocation(void) { return E.location ? E.location : kEmpty; }

// ---------------------------------------------------------------------------
// Replacing fields
// ---------------------------------------------------------------------------

namespace {

// Rebuilds the area with one field changed. Callers check first that information exists. The area
// is copied because fld points into it while storeArea writes E.area.
int replaceField(int field, const ORV_UTF16* value, const ORV_UTF16* msgNo, const ORV_UTF16* vargs) {
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  ORV_UTF16 old[ERR_MAX_AREA];
  memcpy(old, E.area, (size_t)E.length * sizeof(ORV_UTF16));
  splitArea(old, E.length, fld);
  // A null value ends up as an empty text, since ulen counts null as 0.
  fld[field] = value;
  // ERROR and DETAIL carry their own message number and argument list, so these are replaced with
  // them.
  if (field == ERR_FLD_ERROR) {
    fld[ERR_FLD_DESCR_MSG_NO] = msgNo;
    fld[ERR_FLD_DESCR_VARGS] = vargs;
  } else if (field == ERR_FLD_DETAIL) {
    fld[ERR_FLD_DETAIL_MSG_NO] = msgNo;
    fld[ERR_FLD_DETAIL_VARGS] = vargs;
  }
  if (storeArea(fld) != 0) {
    ERR_TRC_ERR(u"ErrReplace: error info too large");
    return -1;
  }
  return 0;
}

// Returns true, with a level 2 trace line, when nothing is recorded.
bool noInfoForReplace() {
  if (E.length > 0) return false;
  DPTRC(TrcFileDefault, 2, u"ErrReplace: no error info available\n");
  return true;
}

}  // namespace

// The eyecatchers, field 1 and TIME give -3, number fields give -4, and no recorded information
// gives -2. ERROR and DETAIL are formatted with the arguments after value and take value's message
// number.
int ErrReplace(int field, const ORV_UTF16* value, ...) {
  if (field < 0 || field >= ERR_FLD_COUNT || field == ERR_FLD_TIME || field <= 1 ||
      field == ERR_FLD_EYE2)
    return -3;
  if (noInfoForReplace()) return -2;
  static ORV_UTF16 buf[ERR_MAX_AREA], vargs[kFmtSize], dummy[kFmtSize];
  ORV_UTF16 msgNo[16];
  va_list ap;
  va_start(ap, value);
  int rc;
  switch (field) {
    case ERR_FLD_ERROR:
    case ERR_FLD_DETAIL: {
      // As in setV, the argument list is kept only when value carries a message number.
      const ORV_UTF16* f = takeMsgNo(value ? value : kEmpty, msgNo);
      va_list a1;
      va_copy(a1, ap);
      // An empty detail makes vargs hold only value's arguments; dummy takes the empty second
      // part.
      formatVargs(f, kEmpty, a1, vargs, dummy);
      va_end(a1);
      // Cut at kFmtSize units, as when recording.
      if (vsnprintfU16(buf, kFmtSize, f, ap) < 0) buf[0] = 0;
      if (!msgNo[0]) vargs[0] = 0;
      rc = replaceField(field, buf, msgNo, vargs);
      break;
    }
    case ERR_FLD_LOCATION:
    case ERR_FLD_DESCR_MSG_NO:
    case ERR_FLD_DETAIL_MSG_NO:
      // LOCATION and the message number fields are plain formatted texts. Replacing a message
      // number leaves its argument list unchanged.
      if (vsnprintfU16(buf, ERR_MAX_AREA, value ? value : kEmpty, ap) < 0) buf[0] = 0;
      rc = replaceField(field, buf, nullptr, nullptr);
      break;
    case ERR_FLD_RC:
    case ERR_FLD_ERRNO:
    case ERR_FLD_COUNTER:
      rc = -4;  // these take a number
      break;
    default:
      // Other text fields take value as it stands; arguments after it are ignored.
      rc = replaceField(field, value ? value : kEmpty, nullptr, nullptr);
      break;
  }
  va_end(ap);
  return rc;
}

// Only RC, ERRNO and COUNTER take a number, and 0 is stored as an empty text. Replacing ERRNO also
// refreshes ERRNO TEXT from the C library, which is empty for 0.
int ErrReplace(int field, int value) {
  if (field < 0 || field >= ERR_FLD_COUNT) return -3;
  if (field != ERR_FLD_RC && field != ERR_FLD_ERRNO && field != ERR_FLD_COUNTER) {
    if (field == ERR_FLD_TIME || field <= 1 || field == ERR_FLD_EYE2) return -3;
    return -4;  // a text field
  }
  if (noInfoForReplace()) return -2;
  ORV_UTF16 num[16];
  numText(num, value);
  if (field != ERR_FLD_ERRNO) return replaceField(field, num, nullptr, nullptr);
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  ORV_UTF16 old[ERR_MAX_AREA], text[128];
  memcpy(old, E.area, (size_t)E.length * sizeof(ORV_UTF16));
  splitArea(old, E.length, fld);
  text[0] = 0;
  if (value != 0) cErrnoText(value, text, 128);
  fld[ERR_FLD_ERRNO] = num;
  fld[ERR_FLD_ERRNO_TEXT] = text;
  if (storeArea(fld) != 0) {
    ERR_TRC_ERR(u"ErrReplace: error info too large");
    return -1;
  }
  return 0;
}

// Sets the length without looking at the content. A length that cuts through a text drops that
// text when read, so ErrIGet reports the area as incomplete or broken.
int ErrSetLength(unsigned length) {
  if (length > ERR_MAX_AREA) {
    ERR_TRC_ERR(u"ErrSetLength: bad parameter len (%u)", length);
    return -4;
  }
  E.length = (int)length;
  return 0;
}

// Zeroes the area but keeps it allocated; counter and location stay as they are.
int ErrClear(void) {
  if (E.area) memset(E.area, 0, ERR_MAX_AREA * sizeof(ORV_UTF16));
  E.length = 0;
  return 0;
}

bool ErrIsSet(void) { return E.length > 0; }

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

const ORV_UTF16* ErrGetFld(int field) {
  // Points into E.area, so the text changes with the next recording or replacement. Empty when
  // nothing is recorded or the field number is out of range.
  if (E.length <= 0) {
    DPTRC(TrcFileDefault, 2, u"ErrGetFld: no error info available\n");
    return kEmpty;
  }
  if (field < 0 || field >= ERR_FLD_COUNT) return kEmpty;
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  splitArea(E.area, E.length, fld);
  return fld[field];
}

// The untranslated ERROR text, pointing into the area.
const ORV_UTF16* ErrGetText(void) {
  if (E.length <= 0) return kEmpty;
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  splitArea(E.area, E.length, fld);
  return fld[ERR_FLD_ERROR];
}

namespace {

// Translated text of msgNo with its arguments merged, into *slot (replacing
// the text handed out before); null when none is found.
const ORV_UTF16* translate(const ORV_UTF16* msgNo, ORV_UTF16 lang, const ORV_UTF16* vargs,
                           ORV_UTF16** slot) {
  // The lookup fills at most 256 units.
  ORV_UTF16 text[256];
  if (!E.txtFn || !E.txtFn(msgNo, lang, text, 256)) {
    DPTRC(TrcFileDefault, 2, u"ErrIGet: no text found (msg %s lang %c)\n", msgNo, lang);
    return nullptr;
  }
  // Each argument can at most stand once per placeholder unit.
  size_t size = ulen(text) * (ulen(vargs) + 1) + 1;
  // Example: text "File & not found" (16 units) with vargs "a.txt" (5 units) gives size 16 * 6 + 1
  // = 97.
  ORV_UTF16* out = static_cast<ORV_UTF16*>(malloc(size * sizeof(ORV_UTF16)));
  if (!out) return nullptr;
  ErrMergeTxt(out, (int)size, text, vargs);
  // The text handed out before for this part is freed here. A pointer from an earlier translated
  // ErrIGet becomes invalid at the next translation of the same part.
  free(*slot);
  *slot = out;
  return out;
}

}  // namespace

int ErrIGet(ORV_UTF16 lang, const ORV_UTF16** component, const ORV_UTF16** version,
            const ORV_UTF16** module, const ORV_UTF16** line, const ORV_UTF16** error,
            const ORV_UTF16** rc, const ORV_UTF16** detail, const ORV_UTF16** syscall,
            const ORV_UTF16** errnum, const ORV_UTF16** location, const ORV_UTF16** time,
            const ORV_UTF16** release, const ORV_UTF16** errnoText, const ORV_UTF16** counter,
            const ORV_UTF16** descrMsgNo, const ORV_UTF16** descrVargs,
            const ORV_UTF16** detailMsgNo, const ORV_UTF16** detailVargs) {
  // outs and fields run in parallel: each output receives the field whose number stands at the
  // same position. For example, component gets field 4 and error gets field 2.
  const ORV_UTF16** outs[] = {component, version, module,   line,       error,   rc,
                              detail,    syscall, errnum,   location,   time,    release,
                              errnoText, counter, descrMsgNo, descrVargs, detailMsgNo, detailVargs};
  const int fields[] = {4, 6, 7, 8, 2, 3, 9, 11, 12, 15, 10, 5, 13, 14, 16, 17, 18, 19};
  // Every given output is set to empty first, so callers see empty texts on each failure return.
  for (auto* o : outs)
    if (o) *o = kEmpty;
  if (E.length <= 0) {
    DPTRC(TrcFileDefault, 2, u"ErrIGet: no ORV error info available\n");
    return -2;
  }
  if (E.length > ERR_MAX_AREA) {
    ERR_TRC_ERR(u"ErrIGet: bad length (%d)\n", E.length);
    return -4;
  }
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  int n = splitArea(E.area, E.length, fld);
  // The last text is the one that ends at the length.
  const ORV_UTF16* lastText = E.area + E.length - 1;
  while (lastText > E.area && lastText[-1] != 0) lastText--;
  // Checks the first text, the final terminator and the last text against the eyecatcher. A broken
  // area is dumped in bytes, two per unit, and reported as -6.
  if (!ueq(E.area, kEye) || E.area[E.length - 1] != 0 || !ueq(lastText, kEye)) {
    ERR_TRC_ERR(u"ErrIGet: eyecatcher destroyed");
    if (TrcLevel >= 2) {
      int saved = TrcLevel;
      TrcLevel = 2;
      DpTrcMemDump(TrcFileDefault, u"bad err info", E.area, E.length * 2, 0);
      TrcLevel = saved;
    }
    return -6;
  }
  // Fewer than 21 texts give -7 and the outputs stay empty.
  if (n < ERR_FLD_COUNT) {
    ERR_TRC_ERR(u"ErrIGet: error info incomplete (%d fields only)", n);
    return -7;
  }
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++)
    if (outs[i]) *outs[i] = fld[fields[i]];
  // A blank language means untranslated. Otherwise ERROR and DETAIL are replaced by their
  // translated text when they carry a message number and a text is found; they stay as recorded
  // when not.
  if (lang != u' ') {
    if (error && fld[ERR_FLD_DESCR_MSG_NO][0]) {
      const ORV_UTF16* t =
          translate(fld[ERR_FLD_DESCR_MSG_NO], lang, fld[ERR_FLD_DESCR_VARGS], &E.lastError);
      if (t) *error = t;
    }
    if (detail && fld[ERR_FLD_DETAIL_MSG_NO][0]) {
      const ORV_UTF16* t =
          translate(fld[ERR_FLD_DETAIL_MSG_NO], lang, fld[ERR_FLD_DETAIL_VARGS], &E.lastDetail);
      if (t) *detail = t;
    }
  }
  return 0;
}

// Untranslated view, without the message number and argument list fields.
int ErrGet(const ORV_UTF16** component, const ORV_UTF16** version, const ORV_UTF16** module,
           const ORV_UTF16** line, const ORV_UTF16** error, const ORV_UTF16** rc,
           const ORV_UTF16** detail, const ORV_UTF16** syscall, const ORV_UTF16** errnum,
           const ORV_UTF16** location, const ORV_UTF16** time, const ORV_UTF16** release,
           const ORV_UTF16** errnoText, const ORV_UTF16** counter) {
  return ErrIGet(u' ', component, version, module, line, error, rc, detail, syscall, errnum,
                 location, time, release, errnoText, counter, nullptr, nullptr, nullptr, nullptr);
}

int ErrGetAll(const ORV_UTF16** component, const ORV_UTF16** version, const ORV_UTF16** module,
              const ORV_UTF16** line, const ORV_UTF16** error, const ORV_UTF16** rc,
              const ORV_UTF16** detail, const ORV_UTF16** syscall, const ORV_UTF16** errnum,
              const ORV_UTF16** location, const ORV_UTF16** time, const ORV_UTF16** release,
              const ORV_UTF16** errnoText, const ORV_UTF16** counter,
              const ORV_UTF16** descrMsgNo, const ORV_UTF16** descrVargs,
              const ORV_UTF16** detailMsgNo, const ORV_UTF16** detailVargs) {
  // Untranslated view of all 18 fields.
  return ErrIGet(u' ', component, version, module, line, error, rc, detail, syscall, errnum,
                 location, time, release, errnoText, counter, descrMsgNo, descrVargs,
                 detailMsgNo, detailVargs);
}

int ErrGetLang(ORV_UTF16 lang, const ORV_UTF16** component, const ORV_UTF16** version,
               const ORV_UTF16** module, const ORV_UTF16** line, const ORV_UTF16** error,
               const ORV_UTF16** rc, const ORV_UTF16** detail, const ORV_UTF16** syscall,
               const ORV_UTF16** errnum, const ORV_UTF16** location, const ORV_UTF16** time,
               const ORV_UTF16** release, const ORV_UTF16** errnoText,
               const ORV_UTF16** counter) {
  // As ErrGet, with ERROR and DETAIL translated to lang where a text is found.
  return ErrIGet(lang, component, version, module, line, error, rc, detail, syscall, errnum,
                 location, time, release, errnoText, counter, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// All 18 fields as ErrIGet gives them, indexed by field number.
int getAll(ORV_UTF16 lang, const ORV_UTF16* f[ERR_FLD_COUNT]) {
  // Entries 0, 1 and 20 stay empty, so f can be indexed by field number like kLabels.
  for (int i = 0; i < ERR_FLD_COUNT; i++) f[i] = kEmpty;
  return ErrIGet(lang, &f[4], &f[6], &f[7], &f[8], &f[2], &f[3], &f[9], &f[11], &f[12], &f[15],
                 &f[10], &f[5], &f[13], &f[14], &f[16], &f[17], &f[18], &f[19]);
}

}  // namespace

const ORV_UTF16* ErrGetFldLang(int field, ORV_UTF16 lang) {
  // Only fields 2 to 15 are served. Message numbers, argument lists and the eyecatchers give an
  // empty text.
  if (field < 2 || field > 15) return kEmpty;
  const ORV_UTF16* f[ERR_FLD_COUNT];
  if (getAll(lang, f) != 0) return kEmpty;
  return f[field];
}

// Hands out the area itself, not a copy; -2 when nothing is recorded.
int ErrGetArea(const ORV_UTF16** area, int* length) {
  if (E.length <= 0) return -2;
  if (area) *area = E.area;
  if (length) *length = E.length;
  return 0;
}

int ErrCpFrom(ORV_UTF16* dest, int size) {
  // size is compared with the length in units. With nothing recorded, nothing is copied and 0 is
  // returned.
  if (size < E.length) {
    ERR_TRC_ERR(u"ErrCpFrom: user error area too small (%d bytes)", size);
    return -1;
  }
  if (E.length > 0) memcpy(dest, E.area, (size_t)E.length * sizeof(ORV_UTF16));
  return 0;
}

// Does area[0..len) begin and end with an "*ERR*" text?
static bool hasEyecatchers(const ORV_UTF16* area, int len) {
  // The six units are the five letters of kEye and its terminator, so the first text must be
  // exactly the eyecatcher. The last text is found by walking back from the final terminator.
  if (len < 6 || area[len - 1] != 0) return false;
  for (int i = 0; i < 6; i++)
    if (area[i] != kEye[i]) return false;
  const ORV_UTF16* last = area + len - 1;
  while (last > area && last[-1] != 0) last--;
  return ueq(last, kEye);
}

// Counts the copy of an area taken from elsewhere and writes the counter.
static void countTakenArea() {
  // A taken area counts as a new error: the local counter is incremented and replaces the COUNTER
  // text. An area with fewer than 21 texts keeps its own.
  E.counter++;
  const ORV_UTF16* fld[ERR_FLD_COUNT];
  ORV_UTF16 old[ERR_MAX_AREA], num[16];
  memcpy(old, E.area, (size_t)E.length * sizeof(ORV_UTF16));
  if (splitArea(old, E.length, fld) < ERR_FLD_COUNT) return;
  snprintfU16Prnt(num, 16, u"%d", E.counter);
  fld[ERR_FLD_COUNTER] = num;
  storeArea(fld);
}

// length is in units. Size and eyecatchers are checked before the area is touched, so a rejected
// source leaves the current information unchanged.
int ErrCpTo(const ORV_UTF16* source, int length) {
  if (length > ERR_MAX_AREA) {
    ERR_TRC_ERR(u"ErrCpTo: error info too large (%d bytes)", length);
    return -1;
  }
  if (!source || !hasEyecatchers(source, length)) {
    ERR_TRC_ERR(u"ErrCpTo: bad err info (eyecatcher destroyed)");
    if (source && length > 0) DpTrcMemDump(TrcFileDefault, u"bad err info", source, length * 2, 0);
    return -6;
  }
  if (!ensureArea()) return -5;
  memcpy(E.area, source, (size_t)length * sizeof(ORV_UTF16));
  E.length = length;
  countTakenArea();
  return 0;
}

// ---------------------------------------------------------------------------
// Text form and the trace block
// ---------------------------------------------------------------------------

namespace {

// A sink for the wrapped field lines: the trace or the text buffer.
struct Lines {
  TrcHandle hdl;
  ORV_UTF16* buf;  // text form when not null
  size_t size, pos;
  void printf(const ORV_UTF16* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (buf) {
      // pos moves by the units written, at most to size - 1, so once the buffer is full later
      // calls add nothing.
      if (pos + 1 < size) {
        int n = vsnprintfU16(buf + pos, size - pos, fmt, ap);
        if (n > 0) pos = (size_t)n < size - pos ? pos + (size_t)n : size - 1;
      }
    } else {
      DpTrcV(hdl, fmt, ap);
    }
    va_end(ap);
  }
};

// A field as label and value lines, long values wrapped at 62 units.
void wrapField(Lines& out, const ORV_UTF16* prefix, const ORV_UTF16* label, const ORV_UTF16* value) {
  // Each line of value (split at '\n') follows a 12-unit label column. A line over 62 units breaks
  // at its last blank within the first 62, or hard at 62 when there is none. Example: 70 units
  // with a blank at 50 print 50 units, drop the blank, then the remaining 19.
  const int kWidth = 62;
  bool first = true;
  const ORV_UTF16* p = value;
  for (;;) {
    const ORV_UTF16* nl = p;
    while (*nl && *nl != u'\n') nl++;
    int len = (int)(nl - p);
    if (len <= kWidth) {
      // Only the first printed line carries the label; later lines get an empty label column.
      out.printf(u"%s%-12.12s%.*s\n", prefix, first ? label : u"", len, p);
      first = false;
    } else {
      while (len > kWidth) {
        int cut = kWidth;
        for (int i = kWidth - 1; i >= 0; i--)
          if (p[i] == u' ') {
            cut = i;
            break;
          }
        out.printf(u"%s%-12.12s%.*s\n", prefix, first ? label : u"", cut, p);
        first = false;
        bool blank = cut < len && p[cut] == u' ';
        p += cut + (blank ? 1 : 0);
        len -= cut + (blank ? 1 : 0);
      }
      // The rest left after wrapping is indented by twelve blanks in place of the label.
      out.printf(u"%s            %.*s\n", prefix, len, p);
    }
    if (!*nl) break;
    p = nl + 1;
  }
}

void fieldIf(Lines& out, const ORV_UTF16* prefix, const ORV_UTF16* f[], int i) {
  // Empty fields are skipped entirely, label included.
  if (f[i][0]) wrapField(out, prefix, kLabels[i], f[i]);
}

}  // namespace

// Builds the text form into E.text, which is overwritten at each call. Order: location, error,
// time, then release, component, version, rc, module, line, detail, system call, errno and errno
// text, with the counter last.
const ORV_UTF16* ErrGetAsText(ORV_UTF16 lang) {
  if (!E.text || E.length <= 0) return kEmpty;
  const ORV_UTF16* f[ERR_FLD_COUNT];
  E.text[0] = 0;
  // A failed read leaves the text form empty.
  if (getAll(lang, f) != 0) return E.text;
  Lines out{nullptr, E.text, (size_t)kTextSize, 0};
  const ORV_UTF16* pre = kEmpty;
  fieldIf(out, pre, f, ERR_FLD_LOCATION);
  fieldIf(out, pre, f, ERR_FLD_ERROR);
  // Time and counter are set off by an empty line and are not wrapped.
  if (f[ERR_FLD_TIME][0]) out.printf(u"\n%-12.12s%s\n", kLabels[ERR_FLD_TIME], f[ERR_FLD_TIME]);
  for (int i : {5, 4, 6, 3, 7, 8, 9, 11, 12, 13}) fieldIf(out, pre, f, i);
  if (f[ERR_FLD_COUNTER][0])
    out.printf(u"\n%-12.12s%s\n", kLabels[ERR_FLD_COUNTER], f[ERR_FLD_COUNTER]);
  return E.text;
}

int ErrTrace(TrcHandle hdl) {
  if (TrcLevel == 0 && hdl == TrcFileDefault) return 0;
  if (E.length <= 0) {
    ERR_TRC_ERR(u"ErrTrace: no error info available\n");
    return -2;
  }
  const ORV_UTF16* f[ERR_FLD_COUNT];
  // If getAll fails, every field stays empty and the block holds only its frame.
  getAll(u' ', f);
  if (TrcLevel < 1) return 0;
  static const ORV_UTF16 stars[] =
      u"*****************************************************************************";
  DpTrcLock();
  Lines out{hdl, nullptr, 0, 0};
  const ORV_UTF16* pre = u"*  ";
  out.printf(u"\n%s\n*\n", stars);
  fieldIf(out, pre, f, ERR_FLD_LOCATION);
  fieldIf(out, pre, f, ERR_FLD_ERROR);
  out.printf(u"*\n");
  // Unlike the text form, time sits in the list and the counter is wrapped like the other fields.
  for (int i : {10, 5, 4, 6, 3, 7, 8, 9, 11, 12, 13, 14}) fieldIf(out, pre, f, i);
  out.printf(u"%s\n\n", stars);
  DpTrcUnlock();
  return 0;
}

ORV_UTF16* ErrErrnoText(int errnum, ORV_UTF16* dest, int size) {
  if (!dest || size < 1) return nullptr;
  // Cut to size - 1 units; null when there is no buffer.
  cErrnoText(errnum, dest, size);
  return dest;
}

void ErrGetRelease(ORV_UTF16* dest, int size) {
  if (dest && size > 0) snprintfU16Prnt(dest, (size_t)size, u"%s", u"700");
}

int ErrGetVersion(void) { return 2; }

// ---------------------------------------------------------------------------
// Network form
// ---------------------------------------------------------------------------

int ErrCpIntToNet(void* dest, int* length, int size) {
  // Converts the area to UTF-8 into dest of size bytes. *length gets the bytes written, 0 when
  // nothing is recorded. A failed conversion gives -8 with *length untouched.
  if (!ensureArea()) return -5;
  int out = 0;
  if (E.length > 0 &&
      RscpU16NToUtf8Buf(static_cast<char*>(dest), size, &out, E.area, E.length) != 0)
    return -8;
  if (length) *length = out;
  return 0;
}

// length is in bytes. Input beginning with the six bytes of ebcdicEye is converted as EBCDIC, one
// unit per byte; other input is converted as UTF-8 into at most ERR_MAX_AREA units.
int ErrCpNetToInt2(const void* buffer, int length) {
  if (length > ERR_MAX_AREA) {
    ERR_TRC_ERR(u"ErrCpNetToInt2: internal area too small (%d<%d)", ERR_MAX_AREA, length);
    return -1;
  }
  if (!ensureArea()) return -5;
  const unsigned char* b = static_cast<const unsigned char*>(buffer);
  static const unsigned char ebcdicEye[6] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C, 0x00};
  int n = 0;
  // Six bytes are compared, so a buffer must hold six to be taken for EBCDIC.
  if (length >= 6 && memcmp(b, ebcdicEye, 6) == 0) {
    RscpEbcdicToU16N(E.area, b, length);
    n = length;
  } else if (length > 0 && RscpUtf8NToU16Buf(E.area, ERR_MAX_AREA, &n,
                                              reinterpret_cast<const char*>(b), length) != 0) {
    // A failed UTF-8 conversion also drops any information recorded before.
    E.length = 0;
    return -8;
  }
  E.length = n;
  if (!hasEyecatchers(E.area, n)) {
    ERR_TRC_ERR(u"ErrCpNetToInt: bad err info (eyecatcher destroyed)");
    if (length > 0) DpTrcMemDump(TrcFileDefault, u"bad err info", buffer, length, 0);
    return -6;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Message file and translated texts
// ---------------------------------------------------------------------------

int ErrSetMsgFile(const ORV_UTF16* name) {
  // Only the first name is kept; later calls and a null name return 0 without effect. The name
  // counts only until the first ErrGetTxt opens the stream.
  if (E.msgFile || !name) return 0;
  size_t n = ulen(name);
  E.msgFile = static_cast<ORV_UTF16*>(malloc((n + 1) * sizeof(ORV_UTF16)));
  if (!E.msgFile) return -5;
  memcpy(E.msgFile, name, (n + 1) * sizeof(ORV_UTF16));
  return 0;
}

// A null function makes translate fail for every message number.
void ErrSetTxtFunc(ErrTxtFn fn) { E.txtFn = fn; }

int ErrSetMsgNoLen(int n) {
  // 0 to 10 units fit the 16-unit number buffers that takeMsgNo fills.
  if (n > 10 || n < 0) return -4;
  E.msgNoLen = n;
  return 0;
}

// A line matches when its first unit is lang and msgNo follows directly. The rest of the line, cut
// to size - 1 and without its line end, is the text. Example: lang 'E' and "0042" match "E0042Disk
// full", giving "Disk full".
bool ErrGetTxt(const ORV_UTF16* msgNo, ORV_UTF16 lang, ORV_UTF16* text, int size) {
  if (!msgNo || !text || size < 1) return false;
  if (!E.msgStream) {
    ORV_UTF16 nameBuf[1024];
    const ORV_UTF16* name = E.msgFile;
    if (!name) {
      const char* env = getenv("ERR_MSG_FILE");
      const char* n8 = env ? env : "errmsg";
      // Without a set name, ERR_MSG_FILE from the environment names the file, and "errmsg" when it
      // is unset. A failed conversion leaves the name empty.
      if (RscpUtf8ToU16Z(nameBuf, 1024, nullptr, n8) != 0) nameBuf[0] = 0;
      name = nameBuf;
    }
    char path[4096];
    // A fixed name in the working directory, which others may place: no
    // link followed, and a FIFO never waits for a writer.
    if (trcToUtf8(path, sizeof path, name)) E.msgStream = OsFopenNamed(path, "r", 0, 0, nullptr, 0);
    // msgStream stays null after a failed open, so the next call tries again.
    if (!E.msgStream) {
      int err = errno;
      ORV_UTF16 et[128];
      cErrnoText(err, et, 128);
      DPTRC(TrcFileDefault, 2, u"ErrGetTxt: can't open file %s (%d %s)\n", name, err, et);
      return false;
    }
  } else {
    rewind(E.msgStream);
  }
  size_t nlen = ulen(msgNo);
  ORV_UTF16 line[256];
  while (fgetsU16(line, 256, E.msgStream)) {
    if (line[0] != lang) continue;
    size_t ll = ulen(line);
    if (ll < 1 + nlen || memcmp(line + 1, msgNo, nlen * sizeof(ORV_UTF16)) != 0) continue;
    const ORV_UTF16* t = line + 1 + nlen;
    size_t n = ulen(t);
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(text, t, n * sizeof(ORV_UTF16));
    if (n > 0 && text[n - 1] == u'\n') n--;
    text[n] = 0;
    return true;
  }
  return false;
}

// Fills the placeholders in text from the ";;;;"-separated arguments. "&1" to "&9" pick arguments
// 1 to 9 and "&0" picks the first. A plain '&' takes the next argument in order. Example: "File &
// on &2" with "a;;;;b" gives "File a on b".
int ErrMergeTxt(ORV_UTF16* out, int size, const ORV_UTF16* text, const ORV_UTF16* vargs) {
  // Split the arguments at ";;;;".
  const ORV_UTF16* args[64];
  size_t lens[64];
  int count = 0;
  if (vargs && vargs[0]) {
    const ORV_UTF16* p = vargs;
    // At most 64 arguments are taken; later ones are ignored.
    while (count < 64) {
      const ORV_UTF16* sep = ufind(p, kVargSep);
      args[count] = p;
      lens[count] = sep ? (size_t)(sep - p) : ulen(p);
      count++;
      if (!sep) break;
      p = sep + 4;
    }
  }
  int k = 0;
  auto put = [&](const ORV_UTF16* s, size_t n) {
    for (size_t i = 0; i < n && k < size - 1; i++) out[k++] = s[i];
  };
  int cursor = 0;
  for (const ORV_UTF16* p = text; *p;) {
    if (*p != u'&') {
      put(p, 1);
      p++;
      continue;
    }
    ORV_UTF16 c = p[1];
    if (c >= u'0' && c <= u'9') {
      // "&0" and "&1" both select the first argument.
      int d = c == u'0' ? 0 : c - u'1';
      if (d < count) put(args[d], lens[d]);
      else DPTRC(TrcFileDefault, 2, u"ErrMergeTxt: no vargs for &%c\n", c);
      p += 2;
    } else {
      // A plain '&' with no argument left is dropped from the output.
      if (count == 0) DPTRC(TrcFileDefault, 2, u"ErrMergeTxt: no vargs\n");
      else if (cursor < count) {
        put(args[cursor], lens[cursor]);
        cursor++;
      }
      p++;
    }
  }
  // out holds at most size - 1 units plus the terminator.
  if (size > 0) out[k] = 0;
  return 0;
}

// Returns the module to its starting state: area contents, counter, location, number length,
// message file name and stream, and the lookup function. The area and text buffers and the last
// translated texts stay allocated.
void errResetForTest(void) {
  ErrClear();
  E.counter = 0;
  free(E.location);
  E.location = nullptr;
  E.msgNoLen = 0;
  free(E.msgFile);
  E.msgFile = nullptr;
  if (E.msgStream) fclose(E.msgStream);
  E.msgStream = nullptr;
  E.txtFn = ErrGetTxt;
}
