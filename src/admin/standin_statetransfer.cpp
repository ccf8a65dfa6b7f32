// stand-in: the real state transfer selects the used entries (and, for a
// complete transfer, the free ones) changed since a stamp, sorts and compacts
// them and hands them to the replication hook of an enqueue server. Until it
// is built the used entries changed since the stamp are selected into the
// changed-entry list, and with no replication hook there is nothing to send.
#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "locktab/locktab.h"

namespace {
bool notOlder(const uint32_t* s, const uint32_t* from) {
  for (int i = 0; i < 3; i++)
    if (s[i] != from[i]) return s[i] > from[i];
  return true;
}
}  // namespace

void PrepareEntriesForStatetransfer(const uint32_t* stamp) {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("PrepareEntriesForStatetransfer"));
  if (EnqAdm == nullptr || EntryStampIdx == nullptr) {
    DPTRC_ERR(TrcFileEnq, cU("%s not yet initialized"), cU("PrepareEntriesForStatetransfer"));
    return;
  }
  NoEntryStampIdx = 0;
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0 && steps < EnqAdm->MaxEntries; steps++) {
    const EnqEntry* ent = EnqEntryAt(e);
    if (notOlder(ent->Stamp, stamp) && NoEntryStampIdx < int32_t(EnqAdm->MaxEntries))
      EntryStampIdx[NoEntryStampIdx++] = e;
    e = ent->NextUsed;
  }
}

int EnqRepStateTransfer() { return 0; }
