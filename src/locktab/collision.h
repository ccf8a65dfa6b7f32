// The collision check: decides for every granule of a cluster whether it is
// free, cumulates onto a lock its owner already holds, collides with a lock of
// the same owner or with one of another owner, and collects the optimistic
// locks that an 'R' granule deletes or converts.
//
// Runs inside the operation frame (table semaphore held). It reads the table
// and writes only the internal request and the two lists below.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Outcomes of one granule, from weak to strong.
enum EnqCheckResult : int {
  NO_COLLISION = 0,
  KUMULATION = 1,
  OWN_COLLISION = 2,
  COLLISION = 4,
};

// An 'R' granule that found a usable own optimistic lock: the own 'O' entry,
// the own 'E' entry on the same argument (0 if none) and the granule.
struct EnqOptExcl {
  uint32_t OptEntry;
  uint32_t ExclEntry;
  uint32_t Granule;
};
static_assert(sizeof(EnqOptExcl) == 12);

// Conversions of the current cluster (at most one per granule).
ORV_API extern EnqOptExcl OptExclList[];
ORV_API extern int32_t OptExclCount;

// Empties both lists (EntryMarkedForDel of table.h and OptExclList).
ORV_API void EqClearOptLists();

// Checks granule g of the internal request against the table. Returns the
// granule's return code: 0 (free or cumulation), 1 (ENQ_FAIL_OWN), 2
// (ENQ_FAIL), 8 (ENQ_ERROR: the list of locks to delete would overflow).
// Writes CollEntry[g] and, on cumulation, EntryIdx[g].
ORV_API int EqCheck1(int g);

// Checks granules first..last (AND groups included). Returns 0, 1, 2, 8 or 64
// (own collisions in part of the cluster); sets OwnCollisions and LastCollGra
// and adds the time to the check phase.
ORV_API int EqCheckCluster(int first, int last);
// The same; *end receives the time clock's reading that ended the check, for a
// phase that follows at once to start with (one reading per phase boundary).
ORV_API int EqCheckClusterTimed(int first, int last, uint32_t* end);
