// stand-in: the real statistics reset clears the request counters, sets the
// peaks to the current fill and clears the microsecond words of the time
// sums; the real verification walks every table slot by slot and reports each
// finding; the real dump writes the raw segment and the readable files
// "ENQDUMP", "ENQENTRIES" and "ENQADMIN". Until they are built the reset is
// complete, the verification runs the lock table's consistency check and
// traces its first finding, and the dump writes nothing and says so.
#include <atomic>
#include <cstddef>

#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "locktab/locktab.h"

int EnqResetStatistics() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqResetStatistics"));
  if (EnqMemInitOnce() != 0) return 8;
  DPTRC(TrcFileEnq, 2, cU("Reset Enqueue Statistics\n"));
  if (EnqAdm == nullptr) return 0;
  EnqAdmin* a = EnqAdm;
  uint32_t bckRd = a->CntBckRd;
  for (uint32_t* c = &a->CntEnq; c <= &a->CntStamp; c++) *c = 0;
  a->CntBckRd = bckRd;
  a->PeakUser = a->ActUser;
  a->PeakArg = a->ActArg;
  a->PeakEntry = a->ActEntry;
  a->PeakUsVB = a->ActUsVB;
  a->T_Lock_Sum = a->T_WaitLock_Sum = a->T_Total_Sum = 0;
  return 0;
}

int EnqVerify() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqVerify"));
  if (EnqMemInitOnce() != 0) return 8;
  if (EnqAdm == nullptr) return 0;
  std::atomic_ref<uint32_t>(EnqAdm->CntVefy).fetch_add(1);
  EnqCountRequest();
  char msg[256];
  if (EnqCheckTables(msg, sizeof msg) != 0) DPTRC_ERRA(TrcFileEnq, "EnqVerify: %s", msg);
  EnqReportFillLevelNow();
  return 0;
}

int EnqDumpTables() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqDumpTables"));
  if (EnqMemInitOnce() != 0) return 8;
  DPTRC(TrcFileEnq, 1, cU("EnqDumpTables: no dump files are written yet\n"));
  return 0;
}
