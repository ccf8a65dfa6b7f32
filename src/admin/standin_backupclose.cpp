// stand-in: the real backup file keeps a handle of the file layer, closes it
// through the selected implementation (stream or mapped file) and removes the
// records of suppressed entries from the file. Until it is built there is no
// backup file handle, closing handle 0 closes nothing, and suppressing marks
// the entries through the backup stand-in's record removal.
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "locktab/locktab.h"

int EnqBackupHdl = 0;

void EnqMemSuppressBackupFileWriting() {
  if (EnqAdm == nullptr) return;
  for (uint32_t e = 0; e < EnqAdm->MaxEntries; e++) {
    EnqEntry* ent = EnqEntryAt(e);
    if (ent->ArgIdx == 0 || ent->BackupType != u'B') continue;
    LstRmBackup(e);
    ent->BackupType = u'N';
  }
  EnqBackupFileFlush();
}

int EnqFileClose(int handle, int* status) {
  if (status != nullptr) *status = 0;
  return handle == 0 ? 0 : 8;
}
