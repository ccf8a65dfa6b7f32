// Consistency check of the attached lock table.
#pragma once

#include <cstddef>

#include "text/orvtypes.h"

// Checks the free and used lists of the three tables (no slot on two lists or
// on none, used lists doubly linked, in-use counts and peaks), the entry chains
// (doubly linked, each entry in its argument chain and in the chains of its
// owner and update owner exactly once, every used argument and owner with a
// non-empty chain), clear free records, the update-queue count, and that each
// used argument and owner is indexed under its own key and nothing else is.
// 0 when consistent; 8 with the first fault described in msg.
ORV_API int EnqCheckTables(char* msg, size_t msgSize);
// The indexes alone: each argument and owner on its used list is indexed
// under its own key at the leaf it names, and nothing else is. Reads only.
// 0, or 8 with the fault described in msg (which may be null).
ORV_API int EnqCheckIndexes(char* msg, size_t msgSize);
