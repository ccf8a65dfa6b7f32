// Setting the locks of a checked cluster: each granule cumulates onto the
// entry its owner already holds or gets a new entry (with new argument and
// owner records where the table has none). A cluster that runs out of room is
// taken back whole. The optimistic locks that the cluster's 'R' granules found
// are converted (own) and deleted (other owners) only once the cluster is set.
//
// Only under the table semaphore; the records taken by the last call of
// EqSet1 are process-global until the cluster is set or taken back.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Records the last call of EqSet1 took from the free lists (0 = none).
ORV_API extern uint32_t NewUser, NewUsVB, NewArg, NewEntry;

// Sets granule g of the internal request. stamp: three words for the entry, or
// null for the table's current stamp. 0, or 16 (ENQ_OVERFLOW: no free record
// or an index insertion failed; the records taken stay in New*).
ORV_API int EqSet1(int g, const uint32_t* stamp);
// Sets granules first..last ('R' and '+' granules are not set) and then carries
// out what EqDelOptCluster decided for the optimistic locks. 0, or 16 after the
// cluster was taken back (the table as before, optimistic locks untouched).
ORV_API int EqSetCluster(int first, int last);
// The same, its time counted from `start`, a time clock reading that ended the
// phase before (the check).
ORV_API int EqSetClusterFrom(int first, int last, uint32_t start);
// Decides, before the set, how the own optimistic locks of OptExclList are
// converted (the granules whose uses move to an exclusive lock become 'E'
// granules of the request) and checks the entries of EntryMarkedForDel. The
// table changes only in EqSetCluster. 0, or 8 when a list names an impossible
// entry (nothing changed).
ORV_API int EqDelOptCluster();
