// stand-in: the real dump writes the raw segment and the readable files
// "ENQDUMP", "ENQENTRIES" and "ENQADMIN". Until it is built the dump writes
// nothing and says so.
#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "locktab/locktab.h"

int EnqDumpTables() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqDumpTables"));
  if (EnqMemInitOnce() != 0) return 8;
  DPTRC(TrcFileEnq, 1, cU("EnqDumpTables: no dump files are written yet\n"));
  return 0;
}
