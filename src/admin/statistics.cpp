// The statistics of the lock table: the report "ENQSTAT" (OPCODE_STATISTICS, the
// performance display, and automatically after a growing number of counted
// events), its reset (OPCODE_RESET_STAT), the phase times and sizes of the
// request's statistics record (its counters and time sums are summed when it
// is read: EnqStatRecordFill), the fill levels for the table event hook, and
// the lines of the two performance tables.
//
// The report is made in two steps. Its figures are copied from the header
// under the table semaphore (taken briefly when the caller does not hold it);
// the file is written when no semaphore is held, so that a slow disk never
// stalls the other processes: a report prepared inside a table frame waits
// until the frame has released the semaphore (EnqStatisticsAfterFrame).
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/namedfile.h"
#include "admin/statistics.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/extform.h"
#include "enqdef/opcodes.h"
#include "enqdef/ownerkey.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "os/sem.h"
#include "text/u16.h"
#include "text/u16utf.h"

ORV_UTF16 EnqStatTimeText[80];
ORV_UTF16 EnqStatDateText[80];
EnqPerfSample EnqPerfDiff;

namespace {

// The header's figures as the report prints them: those the statistics
// record carries too, and the counters only the report shows.
#define ENQ_STAT_WORD(f) uint32_t f;
struct StatFigures {
  ENQ_STAT_TABLE_FIGURES(ENQ_STAT_WORD)
  uint32_t CntEnqFailOwn, CntDelOpt, CntConvOpt, CntInfoRec, CntStamp;
};
#undef ENQ_STAT_WORD

struct ReportLine {
  const ORV_UTF16* label;
  uint32_t StatFigures::*value;
};

constexpr ReportLine kReportLines[] = {
    {cU("Enqueue Requests.....: "), &StatFigures::CntEnq},
    {cU("   Rejects...........: "), &StatFigures::CntEnqFail},
    {cU("   RejectsOwn........: "), &StatFigures::CntEnqFailOwn},
    {cU("   DeleteForeignOpt..: "), &StatFigures::CntDelOpt},
    {cU("   ConvertOptToExcl..: "), &StatFigures::CntConvOpt},
    {cU("   Errors............: "), &StatFigures::CntEnqError},
    {cU("Dequeue Requests.....: "), &StatFigures::CntDeq},
    {cU("   Errors............: "), &StatFigures::CntDeqError},
    {cU("DequeueAll Requests..: "), &StatFigures::CntDeqAll},
    {cU("CleanUp Requests.....: "), &StatFigures::CntClnUp},
    {cU("Backup Requests......: "), &StatFigures::CntPerm},
    {cU("Reporting Requests...: "), &StatFigures::CntInfo},
    {cU("   Selected Records..: "), &StatFigures::CntInfoRec},
    {cU("Compress Requests....: "), &StatFigures::CntComp},
    {cU("Verify Requests......: "), &StatFigures::CntVefy},
    {cU("Writes to File.......: "), &StatFigures::CntWrite},
    {cU("   Backup............: "), &StatFigures::CntBckWr},
    {cU("Get Stamp............: "), &StatFigures::CntStamp},
    {cU("Owner Names..........: "), &StatFigures::MaxUsers},
    {cU("   Peak Util.........: "), &StatFigures::PeakUser},
    {cU("   Actual Util.......: "), &StatFigures::ActUser},
    {cU("Granule Arguments....: "), &StatFigures::MaxArgs},
    {cU("   Peak Util.........: "), &StatFigures::PeakArg},
    {cU("   Actual Util.......: "), &StatFigures::ActArg},
    {cU("Granule Entries......: "), &StatFigures::MaxEntries},
    {cU("   Peak Util.........: "), &StatFigures::PeakEntry},
    {cU("   Actual Util.......: "), &StatFigures::ActEntry},
    {cU("Update Queue Peak....: "), &StatFigures::PeakUsVB},
    {cU("   Actual ...........: "), &StatFigures::ActUsVB},
};

// Header fields and their copies, one table for the report's snapshot.
struct FigureField {
  uint32_t EnqAdmin::*from;
  uint32_t StatFigures::*to;
};
#define FIG(f) {&EnqAdmin::f, &StatFigures::f},
constexpr FigureField kFigureFields[] = {
    ENQ_STAT_TABLE_FIGURES(FIG)
    FIG(CntEnqFailOwn) FIG(CntDelOpt) FIG(CntConvOpt) FIG(CntInfoRec) FIG(CntStamp)
};
#undef FIG

struct Prepared {
  StatFigures fig;
  ORV_UTF16 time[80];
  ORV_UTF16 date[80];
  bool asked;  // a statistics request asked for the report (not the automatic one)
};

bool fileNameCached = false;
char fileName[PATH_MAX];  // "" when the configured name cannot be a path
bool reportWaiting = false;
Prepared waiting;

// Counters change outside the semaphore (atomically, into the processes'
// shares): the figures are their sums.
void copyFigures(StatFigures* f) {
  EnqStatFigures fig;
  EnqStatRead(&fig);
  for (const FigureField& ff : kFigureFields) f->*ff.to = EnqStatWord(fig, ff.from);
}

// The figures in one consistent state: under the table semaphore. A caller
// inside the frame holds it already; a table without semaphore has none.
void takeFigures(StatFigures* f) {
  bool take = !EnqFrameHeld() && EnqAdm->NoSemaphore == 0;
  if (take && SemRq(EnqSemKey, 1, SEM_INFINITE) != 0) take = false;  // the figures as they are
  copyFigures(f);
  if (take) SemRel(EnqSemKey, 1);
}

void timeTexts(ORV_UTF16* timeText, ORV_UTF16* dateText) {
  LocalTimeTextU16(timeText, 80, "%H:%M:%S", time(nullptr));
  LocalTimeTextU16(dateText, 80, "%Y/%m/%d", time(nullptr));
}

// The report is formatted into one buffer and written with one call: the
// report runs inside table operations, every 10000 events of a process.
struct ReportText {
  ORV_UTF16 u[4096];
  size_t n = 0;
  void add(const ORV_UTF16* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintfU16(u + n, sizeof u / sizeof u[0] - n, fmt, ap);
    va_end(ap);
    if (k > 0) n += size_t(k);
    if (n >= sizeof u / sizeof u[0]) n = sizeof u / sizeof u[0] - 1;
  }
  // Seconds and remaining microseconds of a time pair (the whole seconds wrap
  // with the 32-bit word, as the report always printed them).
  void time(const ORV_UTF16* label, uint32_t us, uint32_t s1000) {
    add(label, uint32_t(s1000 * 1000u + us / 1000000u), uint32_t(us % 1000000u));
  }
};

void writeReport(FILE* f, const Prepared& p) {
  ReportText t;
  t.add(cU("Enqueue Statistics at %s %s\n\n"), p.date, p.time);
  for (const ReportLine& l : kReportLines) t.add(cU("%s%d\n"), l.label, int32_t(p.fig.*l.value));
  t.add(cU("\n"));
  t.time(cU("Total Lock Time......: %u.%06us total\n"), p.fig.T_Lock_Sum, p.fig.T_Lock_Sum_1000s);
  t.time(cU("Total Lock Wait Time.: %u.%06us total\n"), p.fig.T_WaitLock_Sum, p.fig.T_WaitLock_Sum_1000s);
  t.time(cU("Total Server Time....: %u.%06us total\n"), p.fig.T_Total_Sum, p.fig.T_Total_Sum_1000s);
  t.add(cU("\n"));
  char utf8[4096 * 3];
  size_t bytes = Utf16NToUtf8(utf8, t.u, t.n);
  if (bytes != U16_CONV_FAIL) fwrite(utf8, 1, bytes, f);
}

const ORV_UTF16* configuredName() {
  const ORV_UTF16* v = orvparam_value(cU("enque/statistics_file"));
  return v != nullptr ? v : cU("ENQSTAT");
}

// The file's path, or null when the configured name has no UTF-8 form that
// fits a path: such a name is refused, never cut or replaced, since either
// would name another file.
const char* statisticsFile() {
  if (!fileNameCached) {
    const ORV_UTF16* v = configuredName();
    size_t n = Utf16ToUtf8N(fileName, sizeof fileName, v, strlenU16(v) + 1);
    if (n == 0 || n == U16_CONV_FAIL) fileName[0] = 0;
    fileNameCached = true;
  }
  return fileName[0] != 0 ? fileName : nullptr;
}

// A file that cannot be opened or written is skipped and named once: on
// standard error when the report was asked for or a profile names the file,
// else in the trace (the automatic report into the built-in default). The
// report is written over the file's former text, which is then
// cut behind it: opening the file to truncate it makes the file system write
// the former text back first, and the open waits for that (milliseconds each
// time, while the report comes after every 10000 counted events of a busy
// process). Written in place, the file must be a regular file with one link
// reached without a link, of this process's user or group and not one others
// may write, as the dumps are: anything else at the name is refused. A file
// of a user outside the group would keep its owner and mode, so that user
// would read and change every report.
void writeReportFile(const Prepared& p) {
  static EnqUnwritable said;
  char why[128];
  const char* path = statisticsFile();
  const bool asked = p.asked || orvparam_named_by_profile(cU("enque/statistics_file"));
  if (path == nullptr) {
    const ORV_UTF16* v = configuredName();
    const std::string name = EnqNameUtf8(v);
    if (v[0] == 0) snprintf(why, sizeof why, "the name is empty");
    else snprintf(why, sizeof why, "the name is no path of at most %zu bytes", sizeof fileName - 1);
    return EnqSayUnwritable(&said, "The statistics file", name.c_str(), why, asked);
  }
  int fd = OsOpenNamed(path, O_WRONLY | O_CREAT, 0660, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, sizeof why);
  if (fd < 0) return EnqSayUnwritable(&said, "The statistics file", path, why, asked);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    EnqSayUnwritable(&said, "The statistics file", path, strerror(errno), asked);
    close(fd);
    return;
  }
  writeReport(f, p);
  long end = fflush(f) == 0 && ferror(f) == 0 ? ftell(f) : -1;
  if (end < 0) {
    EnqSayUnwritable(&said, "The statistics file", path, strerror(errno), asked);
  } else {
    EnqFileWritable(&said);
    if (ftruncate(fd, off_t(end)) != 0) {
      // A file that cannot be cut keeps the tail of its former text; the
      // report itself is complete.
    }
  }
  fclose(f);
}

}  // namespace

int EnqStatistics(FILE* stream) {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqStatistics"));
  EnqClearRequestCounter();
  if (EnqAdm == nullptr) return 0;
  Prepared p;
  p.asked = EnqInternalReq.OpCode == OPCODE_STATISTICS;
  takeFigures(&p.fig);
  timeTexts(p.time, p.date);
  memcpyU16(EnqStatTimeText, p.time, 80);
  memcpyU16(EnqStatDateText, p.date, 80);
  if (stream != nullptr) {
    writeReport(stream, p);
  } else if (EnqFrameHeld()) {
    waiting = p;
    reportWaiting = true;
  } else {
    writeReportFile(p);
  }
  EnqReportFillLevelNow();
  return 0;
}

void EnqStatisticsAfterFrame() {
  if (!reportWaiting || EnqFrameHeld()) return;
  reportWaiting = false;
  writeReportFile(waiting);
}

void EnqStatisticsForget() {
  fileNameCached = false;
  reportWaiting = false;
}

int EnqResetStatistics() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqResetStatistics"));
  DPTRC(TrcFileEnq, 1, cU("Reset Enqueue Statistics\n"));
  if (EnqAdm == nullptr) return 0;
  EnqAdmin* a = EnqAdm;
  // The header's words take the processes' shares first: then they alone are reset.
  EnqStatFoldIntoHeader();
  uint32_t bckRd = a->CntBckRd;
  for (uint32_t* c = &a->CntEnq; c <= &a->CntStamp; c++) *c = 0;
  a->CntBckRd = bckRd;
  a->PeakUser = a->ActUser;
  a->PeakArg = a->ActArg;
  a->PeakEntry = a->ActEntry;
  a->PeakUsVB = a->ActUsVB;
  // The 1000-second words stay: only the part below them starts again.
  a->T_Lock_Sum = a->T_WaitLock_Sum = a->T_Total_Sum = 0;
  return 0;
}

void EnqTracePhaseTimes(EnqGlobalStatistics* stat, int) {
  EnqStatisticsAfterFrame();
  if (stat == nullptr) return;
  const EnqPhaseCounters& ph = EnqPhase;
  stat->T_Convert += ph.T_Convert;
  stat->T_Check += ph.T_Check;
  stat->T_CheckScan += ph.T_CheckScan;
  stat->T_Set += ph.T_Set;
  stat->T_Remove += ph.T_Remove;
  stat->T_Backup += ph.T_Backup;
  stat->T_Insert += ph.T_Insert;
  if (TrcLevel >= 3) {
    const struct {
      const ORV_UTF16* name;
      uint32_t value;
      bool always;
    } lines[] = {
        {cU("FetchRec"), stat->FetchRec, true},   {cU("InsertRec"), stat->InsertRec, true},
        {cU("UpdateRec"), stat->UpdateRec, true}, {cU("DeleteRec"), stat->DeleteRec, true},
        {cU("T_Convert"), ph.T_Convert, false},   {cU("T_Check"), ph.T_Check, false},
        {cU("T_CheckScan"), ph.T_CheckScan, false}, {cU("T_Set"), ph.T_Set, false},
        {cU("T_Remove"), ph.T_Remove, false},     {cU("T_Backup"), ph.T_Backup, false},
        {cU("T_Insert"), ph.T_Insert, false},
    };
    for (const auto& l : lines)
      if (l.always || l.value != 0) DPTRC(TrcFileEnq, 3, cU("%s = %d\n"), l.name, int32_t(l.value));
  }
  // The counters and time sums are summed over the processes' shares only
  // when the record is read; the sizes are the header's own words.
  EnqStatRecordDue(stat);
  const EnqAdmin* a = EnqAdm;
  auto v = [a](uint32_t EnqAdmin::*f) { return a != nullptr ? a->*f : 0u; };
  stat->MaxUsers = v(&EnqAdmin::MaxUsers);
  stat->PeakUser = v(&EnqAdmin::PeakUser);
  stat->ActUser = v(&EnqAdmin::ActUser);
  stat->MaxArgs = v(&EnqAdmin::MaxArgs);
  stat->PeakArg = v(&EnqAdmin::PeakArg);
  stat->ActArg = v(&EnqAdmin::ActArg);
  stat->MaxEntries = v(&EnqAdmin::MaxEntries);
  stat->PeakEntry = v(&EnqAdmin::PeakEntry);
  stat->ActEntry = v(&EnqAdmin::ActEntry);
  stat->PeakUsVB = v(&EnqAdmin::PeakUsVB);
  stat->ActUsVB = v(&EnqAdmin::ActUsVB);
}

void EnqReportFillLevel(int flag) {
  EnqStatisticsAfterFrame();
  if (EnqAdm == nullptr) {
    if (flag != 0) EnqTableEventHook(1, 1, 0, 0, 0);
    return;
  }
  if (flag == 0) {
    EnqReportFillLevelNow();
    return;
  }
  auto pct = [](uint32_t used, uint32_t max) { return max != 0 ? int(int32_t(used) * 100 / int32_t(max)) : 0; };
  EnqTableEventHook(3, 1, pct(EnqAdm->ActUser, EnqAdm->MaxUsers), pct(EnqAdm->ActArg, EnqAdm->MaxArgs),
                    pct(EnqAdm->ActEntry, EnqAdm->MaxEntries));
}

// ---- performance table lines -------------------------------------------------------

namespace {

struct PerfTable {
  int32_t lines = 0;
  uint32_t prevUs = 0, prev1000s = 0;
};
PerfTable absoluteTable, perMinuteTable;

int32_t rate(int32_t increase) { return EnqPerfDiff.Interval != 0 ? increase * 60 / EnqPerfDiff.Interval : 0; }

void dashes(FILE* f, int n) {
  ORV_UTF16 line[200];
  memsetU16(line, u'-', size_t(n));
  line[n] = 0;
  fprintfU16(f, cU("%s\n"), line);
}

// The lock-time column: total seconds, milliseconds and the share of the interval.
void lockTimeColumn(FILE* f, PerfTable& t, const ORV_UTF16* format) {
  EnqStatFigures fig;
  EnqStatRead(&fig);
  uint32_t us = fig.Us[ENQ_STAT_T_LOCK], s1000 = fig.S1000[ENQ_STAT_T_LOCK];
  int32_t pct = EnqLockTimePercent(us, s1000, &t.prevUs, &t.prev1000s, EnqPerfDiff.Interval);
  fprintfU16(f, format, uint32_t(s1000 * 1000u + us / 1000000u), uint32_t((us % 1000000u) / 1000u), pct);
  fflush(f);
}

}  // namespace

int32_t EnqLockTimePercent(uint32_t us, uint32_t s1000, uint32_t* prevUs, uint32_t* prev1000s, int32_t interval) {
  int32_t pct = 0;
  if (interval != 0 && (*prevUs != 0 || *prev1000s != 0)) {
    uint32_t units = s1000 - *prev1000s;
    uint32_t d = us - *prevUs;
    if (us < *prevUs) {
      d = us + 1000000000u - *prevUs;
      units -= 1;
    }
    uint32_t ms = (units * 1000u + d / 1000000u) * 1000u + (d % 1000000u) / 1000u;
    pct = int32_t(ms * 100u / (uint32_t(interval) * 1000u));
  }
  *prevUs = us;
  *prev1000s = s1000;
  return pct;
}

void EnqPrintPerfAbsolute(FILE* f) {
  if (f == nullptr || EnqAdm == nullptr) return;
  PerfTable& t = absoluteTable;
  if (t.lines == 0) {
    fprintfU16(f, cU("\n"));
    fprintfU16(f, cU("  System Enqueue Performance: Absolute Operation Count / Operations per Minute,  "
                     "Implementation: 4.xx\n"));
    dashes(f, 179);
    fprintfU16(f, cU("  Time         Enqueue         Rejects         Dequeue       DequeueAll       VB-Commit        "
                     "VB-Done     VB-Que Backup-Writes   Read-Requests   Read-Records    Lock-Time(s/%%)\n"));
    dashes(f, 179);
  }
  t.lines = (t.lines + 1) % 60;
  EnqStatFigures fig;
  EnqStatRead(&fig);
  auto v = [&fig](uint32_t EnqAdmin::*c) { return int32_t(EnqStatWord(fig, c)); };
  const EnqPerfSample& d = EnqPerfDiff;
  fprintfU16(f, cU("%8s %8d/%6d %8d/%6d %8d/%6d %8d/%6d %8d/%6d %8d/%6d %6d %8d/%6d %8d/%6d %8d/%6d"),
             EnqStatTimeText, v(&EnqAdmin::CntEnq), rate(d.CntEnq), v(&EnqAdmin::CntEnqFail), rate(d.CntEnqFail),
             v(&EnqAdmin::CntDeq), rate(d.CntDeq), v(&EnqAdmin::CntDeqAll), rate(d.CntDeqAll), v(&EnqAdmin::CntPerm),
             rate(d.CntPerm), v(&EnqAdmin::CntVBDone), rate(d.CntVBDone), int32_t(EnqAdm->ActUsVB),
             v(&EnqAdmin::CntBckWr), rate(d.CntBckWr), v(&EnqAdmin::CntInfo), rate(d.CntInfo),
             v(&EnqAdmin::CntInfoRec), rate(d.CntInfoRec));
  lockTimeColumn(f, t, cU(" %8u.%03us/%3d%%\n"));
}

void EnqPrintPerfPerMinute(FILE* f) {
  if (f == nullptr) f = stdout;
  if (EnqAdm == nullptr) return;
  PerfTable& t = perMinuteTable;
  if (t.lines == 0) {
    fprintfU16(f, cU("\n"));
    fprintfU16(f, cU("  System Enqueue Performance: Operations per Minute\n"));
    dashes(f, 107);
    fprintfU16(f, cU("  Time     Enque   Reject  Deque   DeqAll VB-Comm VB-Done  Bck_Wr   Read  ReadRec  VB-Que "
                     "Lock-Time(s/%%)\n"));
    dashes(f, 107);
  }
  t.lines = (t.lines + 1) % 60;
  const EnqPerfSample& d = EnqPerfDiff;
  fprintfU16(f, cU("%8s  %6d  %6d  %6d  %6d  %6d  %6d  %6d  %6d  %6d  %6d"), EnqStatTimeText, rate(d.CntEnq),
             rate(d.CntEnqFail), rate(d.CntDeq), rate(d.CntDeqAll), rate(d.CntPerm), rate(d.CntVBDone),
             rate(d.CntBckWr), rate(d.CntInfo), rate(d.CntInfoRec), int32_t(EnqAdm->ActUsVB));
  lockTimeColumn(f, t, cU("%8u.%03us/%3d%%\n"));
}

void EnqPerfTablesReset() { absoluteTable = perMinuteTable = PerfTable{}; }
