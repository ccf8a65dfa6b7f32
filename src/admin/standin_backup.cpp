// stand-in: the real backup file keeps the permanent locks in "ENQBCK" (a
// 32-byte header and fixed-size lock records), writes and removes records and
// flushes pending writes. Until it is built the records are only marked.
#include "admin/enqadm.h"
#include "locktab/locktab.h"

void EnqBackupFileInit() {}

int EnqBackupFileFlush() { return 0; }

void LstBackup(uint32_t entrySlot) {
  EnqEntry* e = EnqEntryAt(entrySlot);
  e->BackupRec = entrySlot;
  e->BackupType = u'B';
}

void LstRmBackup(uint32_t entrySlot) {
  EnqEntry* e = EnqEntryAt(entrySlot);
  e->BackupRec = 0;
}
