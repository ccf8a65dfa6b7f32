// The performance display: samples thirteen operation counters of the table
// header at a fixed interval and shows rates, ids, stamp, lock time and the
// log switch on standard output, with a fill table, two performance tables and
// one bar graph per operation in files of the working directory. It reads the
// shared header without the semaphore, so a screen may mix values of
// neighbouring moments.
//
// Process state (unguarded, one display at a time): the histories and their
// rings, the graphs' sample counts and units, the saved time sums and the
// output streams, which stay open after a call until the next call or the end
// of the process.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/namedfile.h"
#include "os/osfile.h"
#include "admin/enqadm.h"
#include "admin/listings.h"
#include "admin/statistics.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "text/text.h"

namespace {

// One sampled operation: its header counter and its texts.
struct PerfOp {
  uint32_t EnqAdmin::*counter;
  const ORV_UTF16* row;       // row label of the rate box
  const ORV_UTF16* graph;     // title of its bar graph
  const char* file;           // bar-graph file
  const ORV_UTF16* typeName;  // operation type in the graph file's first line
};

const PerfOp kOps[] = {
    {&EnqAdmin::CntEnq, cU("Enqueue     "), cU("-- Enqueue --      "), "ENQHISE", cU("Enqueue")},
    {&EnqAdmin::CntEnqFail, cU("Rejects     "), cU("-- Rejects --      "), "ENQHISF", cU("Rejects")},
    {&EnqAdmin::CntEnqFailOwn, cU("RejectsOwn  "), cU("-- RejectsOwn --   "), "ENQHISO", cU("RejectsOwn")},
    {&EnqAdmin::CntDelOpt, cU("DeleteOpt   "), cU("-- DeleteOpt --    "), "ENQHISL", cU("DeleteForeignOpt")},
    {&EnqAdmin::CntConvOpt, cU("CvtOptToExcl"), cU("-- CvtOptToExcl -- "), "ENQHISC", cU("ConvertOptToExcl")},
    {&EnqAdmin::CntDeq, cU("Dequeue     "), cU("-- Dequeue --      "), "ENQHISD", cU("Dequeue")},
    {&EnqAdmin::CntDeqAll, cU("Dequeue-All "), cU("-- Dequeue-All --  "), "ENQHISA", cU("Dequeue-All")},
    {&EnqAdmin::CntPerm, cU("VB_Commit   "), cU("-- VB-Commit --    "), "ENQHISS", cU("VB-Commit")},
    {&EnqAdmin::CntVBDone, cU("VB_Done     "), cU("-- VB-Done --      "), "ENQHISU", cU("VB-Done")},
    {&EnqAdmin::CntBckWr, cU("VB_Backups  "), cU("-- Backup-Writes --"), "ENQHISB", cU("Backup-Writes")},
    {&EnqAdmin::CntInfo, cU("Read        "), cU("-- Read --         "), "ENQHISI", cU("Read")},
    {&EnqAdmin::CntInfoRec, cU("Read_Rec    "), cU("-- Read-Records  --"), "ENQHISR", cU("Read-Records")},
    {&EnqAdmin::CntStamp, cU("GetStamp    "), cU("-- GetStamp ---    "), "ENQHISN", cU("GetStamp")},
};
constexpr int kOpCount = int(sizeof kOps / sizeof kOps[0]);
// Positions in kOps of the counters the two performance tables show.
enum { OP_ENQ = 0, OP_REJ = 1, OP_DEQ = 5, OP_DEQALL = 6, OP_PERM = 7, OP_VBDONE = 8, OP_BCKWR = 9, OP_INFO = 10,
       OP_INFOREC = 11 };

struct Graph {
  EnqPerfHist hist{};
  int32_t samples = 0;  // bars drawn, kept from call to call
  int32_t unit = 0;     // calibration unit, kept from call to call
  FILE* file = nullptr;
};
Graph graphs[kOpCount];
int32_t ringInterval = 0;  // the interval the rings were sized for
FILE* hisFile = nullptr;    // "ENQHIS"
FILE* hisRtFile = nullptr;  // "ENQHISRT"
FILE* hisStFile = nullptr;  // "ENQHISST"
// The lock, wait and total time sums at the previous sample (microseconds,
// thousand-second units).
uint32_t prevLock[2], prevWait[2], prevTotal[2];

uint32_t counterOf(int i) { return EnqStatValue(kOps[i].counter); }

// Opens a file afresh; this process's stream of an earlier call is closed first.
FILE* reopen(FILE* old, const char* name) {
  if (old != nullptr) fclose(old);
  return EnqOpenNamedFile(cU("EnqShowPerformance"), name, "w", OS_NAMED_ONE_LINK);
}

void prepare() {
  // Rings sized for another interval are too short for this one.
  if (ringInterval != EnqPerfInterval) {
    for (Graph& g : graphs) {
      free(g.hist.Slots);
      g.hist.Slots = nullptr;
    }
    ringInterval = EnqPerfInterval;
  }
  for (Graph& g : graphs) EnqPerfSlotReset(&g.hist);
  hisFile = reopen(hisFile, "ENQHIS");
  hisRtFile = reopen(hisRtFile, "ENQHISRT");
  hisStFile = reopen(hisStFile, "ENQHISST");
  for (int i = 0; i < kOpCount; i++) {
    Graph& g = graphs[i];
    g.file = reopen(g.file, kOps[i].file);
    if (g.file == nullptr) continue;
    fprintfU16(g.file, cU("%s %s %s\n"), cU("-- Enqueue Performance -- Operation Type: "), kOps[i].typeName,
               cU(" --------------------------------"));
    fflush(g.file);
  }
}

// Local time t (the OS layer's) in the strftime format into out (units, NUL
// included); empty when it cannot be converted.
void localText(ORV_UTF16* out, size_t units, const char* fmt, time_t t) {
  struct tm lt;
  TimeTextU16(out, units, fmt, NtLocaltimeR(&t, &lt));
}

// "EnqId:    " or "ReqOrd:   " with the time of its first word and both words.
void idLine(const ORV_UTF16* title, int32_t sec, int32_t nr, bool set) {
  ORV_UTF16 text[25] = {0};
  if (set) localText(text, 25, "%d.%m.%Y %H:%M:%S", time_t(sec));
  printfU16(cU("%s"), title);
  printfU16(cU("%s  %d / %d\n"), text, sec, nr);
}

void timeLine(const ORV_UTF16* fmt, uint32_t us, uint32_t s1000, uint32_t* prev) {
  int32_t pct = EnqLockTimePercent(us, s1000, &prev[0], &prev[1], EnqPerfInterval);
  printfU16(fmt, s1000 * 1000u + us / 1000000u, us % 1000000u, pct);
}

void rateBox() {
  const ORV_UTF16* border = cU("+--------------------------------------------------------+\n");
  printfU16(cU("%s%s%s%s%s"), border, cU("| --- Enqueue Performance -- Average Rate Ops/min ------ |\n"), border,
            cU("| Operation    Count  actual 10 sec  1 min  5 min 15 min |\n"), border);
  for (int i = 0; i < kOpCount; i++) EnqPerfPrintRates(&graphs[i].hist, kOps[i].row, int32_t(counterOf(i)), stdout);
  printfU16(cU("\n"));
}

void headerLines(int detail) {
  const EnqAdmin* a = EnqAdm;
  bool idSet = a->TabEnqId.EnqTabCreaTime != ENQID_API_INITIAL_VALUE;
  idLine(cU("EnqId:    "), a->TabEnqId.EnqTabCreaTime, a->TabEnqId.RandomNumber, idSet);
  idLine(cU("ReqOrd:   "), a->TabReqOrd.TimeInSecs, a->TabReqOrd.ReqNumberThisSec, idSet);
  printfU16(cU("%s  %d / %9d / %9d\n"), cU("EnqStamp: "), int32_t(a->EnqStamp[0]), int32_t(a->EnqStamp[1]),
            int32_t(a->EnqStamp[2]));
  printfU16(cU("\n"));
  EnqStatFigures fig;
  EnqStatRead(&fig);
  auto sum = [&fig](int t, uint32_t* prev, const ORV_UTF16* format) { timeLine(format, fig.Us[t], fig.S1000[t], prev); };
  sum(ENQ_STAT_T_LOCK, prevLock, cU("Lock Time:  %u.%06us total,  %d%%\n"));
  int n = 0;
  while (n < int(ENQ_UNAME_LN) && a->LogUname[n] != 0) n++;
  printfU16(cU("Log: Enabled=%d, Level=%d, Username=%.*s\n"), int(a->Logging), int32_t(a->LogMode), n, a->LogUname);
  if (detail > 1) {
    sum(ENQ_STAT_T_WAITLOCK, prevWait, cU("Lock Wait:  %u.%06us total,  %d%%\n"));
    sum(ENQ_STAT_T_TOTAL, prevTotal, cU("Total Time: %u.%06us total,  %d%%\n"));
  }
  printfU16(cU("\n"));
  if (detail > 0) {
    EnqStatistics(stdout);
    printfU16(cU("\n"));
  }
  fflush(stdout);
}

// The two performance tables read the interval and the increases from here.
void perfTables() {
  EnqPerfSample& d = EnqPerfDiff;
  d.Interval = EnqPerfInterval;
  d.CntEnq = graphs[OP_ENQ].hist.LastDiff;
  d.CntEnqFail = graphs[OP_REJ].hist.LastDiff;
  d.CntDeq = graphs[OP_DEQ].hist.LastDiff;
  d.CntDeqAll = graphs[OP_DEQALL].hist.LastDiff;
  d.CntPerm = graphs[OP_PERM].hist.LastDiff;
  d.CntVBDone = graphs[OP_VBDONE].hist.LastDiff;
  d.CntBckWr = graphs[OP_BCKWR].hist.LastDiff;
  d.CntInfo = graphs[OP_INFO].hist.LastDiff;
  d.CntInfoRec = graphs[OP_INFOREC].hist.LastDiff;
  // A table whose file did not open is left out (without a stream the
  // per-minute printer would write to standard output).
  if (hisFile != nullptr) EnqPrintPerfAbsolute(hisFile);
  if (hisRtFile != nullptr) EnqPrintPerfPerMinute(hisRtFile);
}

void sample(int detail) {
  localText(EnqStatTimeText, 80, "%H:%M:%S", OsSys()->time(nullptr));
  for (int i = 0; i < kOpCount; i++) EnqPerfSlotAdd(&graphs[i].hist, int32_t(counterOf(i)));
  EnqGetTermType();
  rateBox();
  headerLines(detail);
  perfTables();
  EnqPrintFillTable(hisStFile != nullptr ? hisStFile : stdout);
  for (int i = 0; i < kOpCount; i++) {
    Graph& g = graphs[i];
    if (g.file != nullptr)
      EnqPrintCalibBar(g.hist.LastDiff, g.hist.Sum900, g.file, &g.unit, &g.samples, kOps[i].graph);
  }
}

int initOnce() {
  if (EnqMemInitOnce() != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Initialization failed."));
    return ENQ_ERROR;
  }
  return 0;
}

}  // namespace

int EnqShowPerformance(int interval, int samples, int detail) {
  if (initOnce() != 0) return ENQ_ERROR;
  EnqPerfInterval = interval > 0 ? interval : 5;
  prepare();
  for (int s = 0; s < samples; s++) {
    if (EnqAdm == nullptr) return ENQ_ERROR;
    sample(detail);
    NtSleep(uint32_t(EnqPerfInterval));
  }
  return 0;
}

int EnqAddTestCounts(int pause, int times, int count) {
  if (initOnce() != 0) return ENQ_ERROR;
  for (int t = 0; t < times; t++) {
    if (EnqAdm == nullptr) return ENQ_ERROR;
    // Raised without the semaphore while operations raise the same counters
    // under it: one of the two raises may be lost, which a test load accepts.
    for (const PerfOp& op : kOps)
      std::atomic_ref<uint32_t>(EnqAdm->*op.counter).fetch_add(uint32_t(count), std::memory_order_relaxed);
    NtSleep(uint32_t(pause));
  }
  return 0;
}

void EnqShowPerformanceForget() {
  for (Graph& g : graphs) {
    g.samples = g.unit = 0;
    if (g.file != nullptr) fclose(g.file);
    g.file = nullptr;
  }
  for (FILE** f : {&hisFile, &hisRtFile, &hisStFile}) {
    if (*f != nullptr) fclose(*f);
    *f = nullptr;
  }
  EnqFillTableForget();
  memset(prevLock, 0, sizeof prevLock);
  memset(prevWait, 0, sizeof prevWait);
  memset(prevTotal, 0, sizeof prevTotal);
}
