// stand-in: the real replication hands the table's changes to a replication
// library loaded at run time, attaches processes to it and restores a table
// from the replica or the backup file. Until it is built nothing is
// replicated; the restore at start takes the locks from the backup file and
// rewrites it, as it does when no replication is configured; the
// aborted-transaction report is complete.
#include "admin/enqadm.h"
#include "admin/enqbackup.h"
#include "diag/trace.h"

int EnqRepCheckAbortedTrans() {
  DPTRC_ERR(TrcFileEnq, cU("An aborted transaction has been detected\n"));
  DPTRC_ERR(TrcFileEnq, cU("Enqueue tables may be inconsistent\n"));
  return -1;
}

void EnqRepReplicate() {}
void EnqRepInsertList() {}
void EnqRepAttach() {}
void EnqRepRestoreFromReplica() {}
void LstRestore() {
  LstRestoreFromFile();
  LstResetFile();
}
