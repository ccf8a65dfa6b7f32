// stand-in: the real statistics write the report to enque/statistics_file,
// copy the header's counters into the caller's statistics record, trace the
// phase times, report fill levels and keep the top-list history. Until they
// are built only the statistics-report count is set back and the server time
// is added up.
#include "admin/enqadm.h"
#include "locktab/locktab.h"

int EnqStatistics(int) {
  EnqClearRequestCounter();
  return 0;
}

void EnqTracePhaseTimes(EnqGlobalStatistics*, int) {}

void EnqReportFillLevel(int) {}

void EnqStoreTopHist() {}

int EnqAddServerTime(uint32_t usec) {
  if (EnqAdm == nullptr) return 0;
  uint64_t v = uint64_t(EnqAdm->T_Total_Sum) + usec;
  EnqAdm->T_Total_Sum_1000s += uint32_t(v / 1000000000u);
  EnqAdm->T_Total_Sum = uint32_t(v % 1000000000u);
  return 0;
}
