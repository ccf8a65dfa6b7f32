// The backup file's owner words and the marks of the table's outside copies
// (the header's name field past "ENQBCK", enqbackup.h).
//
// A backup file belongs to one table: the first table that opens it for
// writing writes its system number and host into the header, and a table of
// another number or host is refused the file. The table's copies outside
// the segment (the replication library's replica, an enqueue server's
// replication table) are sent after each operation; when a copy may miss a
// change (a process that cannot send it, a failed send, a start without
// replication), its mark is set in the file before the operation is
// answered, and only a send of the whole table clears it. The file outlives
// the segment, so the next start knows whether the copy may be restored.
//
// Under the table semaphore of the calling operation or installation.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"
#include "os/shm.h"

namespace {

const ORV_UTF16* copyName(uint16_t which) {
  return which == ENQ_BCK_SERVER_STALE ? u"the enqueue server's replication table" : u"the replica";
}

bool readOwner(EnqBackupFileOwner* o) {
  *o = EnqBackupFileOwner{};
  // A process that attached before it saw the table's size opens the file here.
  if (EnqBackupHdl == 0) EnqBackupFileSeek(0);
  return EnqBackupHdl != 0 && EnqPrivFileReadOwner(EnqBackupHdl, o);
}

}  // namespace

uint32_t EnqBackupHostHash(const char* host) {
  uint32_t h = 2166136261u;
  for (; host != nullptr && *host != 0; host++) h = (h ^ uint8_t(*host)) * 16777619u;
  return h;
}

EnqBackupFileOwner EnqBackupThisOwner() {
  EnqBackupFileOwner o{};
  o.Flags = ENQ_BCK_OWNED;
  o.SysNr = EnqShmKey == SHM_ENQ_TABLE_KEY_GLOBAL ? 99 : int32_t(orvparam_number(u"ORVSYSTEM", 0));
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  host[sizeof host - 1] = 0;
  o.Host = EnqBackupHostHash(host);
  return o;
}

namespace {
char claimRefusal[96];  // whose the file is when the last claim refused it, "" else
}  // namespace

const char* EnqBackupClaimRefusal() { return claimRefusal; }

int EnqBackupClaim(int hdl) {
  claimRefusal[0] = 0;
  EnqBackupFileOwner found{};
  if (!EnqPrivFileReadOwner(hdl, &found)) return 0;  // the writes will tell
  const EnqBackupFileOwner mine = EnqBackupThisOwner();
  if ((found.Flags & ENQ_BCK_OWNED) != 0) {
    if (found.SysNr == mine.SysNr && found.Host == mine.Host) return 0;
    DPTRC_ERR(TrcFileEnq, u"Backup file %s belongs to the table of system %d on host %08x (this table: system %d on host "
              u"%08x): not used",
              EnqBackupFileName(), int(found.SysNr), found.Host, int(mine.SysNr), mine.Host);
    snprintf(claimRefusal, sizeof claimRefusal, "it belongs to the table of system %d on %s", int(found.SysNr),
             found.Host == mine.Host ? "this host" : "another host");
    return ENQ_ERROR;
  }
  EnqBackupFileOwner claim = mine;
  if (!EnqPrivFileWasCreated(hdl)) {
    // Written before the owner words were kept: nobody marked a copy that
    // missed changes, so neither copy is believed at the next start.
    claim.Flags |= ENQ_BCK_REPLICA_STALE | ENQ_BCK_SERVER_STALE;
    DPTRC(TrcFileEnq, 1, u"Backup file %s had no owner: taken by system %d, its copies counted as stale\n",
          EnqBackupFileName(), int(mine.SysNr));
  }
  if (!EnqPrivFileWriteOwner(hdl, &claim))
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: its owner could not be written", EnqBackupFileName());
  return 0;
}

bool EnqBackupCopyStale(uint16_t which) {
  EnqBackupFileOwner o;
  return readOwner(&o) && (o.Flags & which) != 0;
}

void EnqBackupMarkCopyStale(uint16_t which, bool stale) {
  EnqBackupFileOwner o;
  if (!readOwner(&o) || ((o.Flags & which) != 0) == stale) return;
  o.Flags = uint16_t(stale ? o.Flags | which : o.Flags & ~which);
  if (!EnqPrivFileWriteOwner(EnqBackupHdl, &o)) {
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: the mark of %s could not be written", EnqBackupFileName(), copyName(which));
    return;
  }
  if (stale) DPTRC(TrcFileEnq, 1, u"Backup file: %s misses changes: marked stale\n", copyName(which));
  else DPTRC(TrcFileEnq, 1, u"Backup file: %s is whole again: mark cleared\n", copyName(which));
}
