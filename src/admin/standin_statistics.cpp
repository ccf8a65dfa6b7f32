// stand-in: the real statistics write the report to enque/statistics_file,
// copy the header's counters into the caller's statistics record, trace the
// phase times, report fill levels and keep the top-list history. Until they
// are built only the statistics-report count is set back, the header's
// counters, sizes and time sums are copied into the statistics record.
#include "admin/enqadm.h"
#include "enq/extform.h"
#include "locktab/locktab.h"

int EnqStatistics(int) {
  EnqClearRequestCounter();
  return 0;
}

void EnqTracePhaseTimes(EnqGlobalStatistics* stat, int) {
  if (stat == nullptr || EnqAdm == nullptr) return;
  const EnqAdmin* a = EnqAdm;
  stat->CntEnq = a->CntEnq;
  stat->CntEnqFail = a->CntEnqFail;
  stat->CntEnqError = a->CntEnqError;
  stat->CntDeq = a->CntDeq;
  stat->CntDeqError = a->CntDeqError;
  stat->CntDeqAll = a->CntDeqAll;
  stat->CntClnUp = a->CntClnUp;
  stat->CntPerm = a->CntPerm;
  stat->CntInfo = a->CntInfo;
  stat->CntComp = a->CntComp;
  stat->CntVefy = a->CntVefy;
  stat->CntWrite = a->CntWrite;
  stat->CntBckWr = a->CntBckWr;
  stat->MaxUsers = a->MaxUsers;
  stat->PeakUser = a->PeakUser;
  stat->ActUser = a->ActUser;
  stat->MaxArgs = a->MaxArgs;
  stat->PeakArg = a->PeakArg;
  stat->ActArg = a->ActArg;
  stat->MaxEntries = a->MaxEntries;
  stat->PeakEntry = a->PeakEntry;
  stat->ActEntry = a->ActEntry;
  stat->PeakUsVB = a->PeakUsVB;
  stat->ActUsVB = a->ActUsVB;
  stat->T_Lock_Sum = a->T_Lock_Sum;
  stat->T_Lock_Sum_1000s = a->T_Lock_Sum_1000s;
  stat->T_WaitLock_Sum = a->T_WaitLock_Sum;
  stat->T_WaitLock_Sum_1000s = a->T_WaitLock_Sum_1000s;
  stat->T_Total_Sum = a->T_Total_Sum;
  stat->T_Total_Sum_1000s = a->T_Total_Sum_1000s;
}

void EnqReportFillLevel(int) {}

void EnqStoreTopHist() {}
