// Chains and free lists of the three record tables. Every table has a free
// list (singly linked through NextFree, kept in ascending order as far as a
// walk of 50 links allows) and a used list (doubly linked, newest first).
// Every argument, owner and update owner has the chain of its entries (doubly
// linked, newest first). A record whose chain empties leaves its index and
// returns to its free list; an entry without owner and update owner leaves the
// table.
//
// All operations run under the table semaphore (the operation frame) on the
// table this process has attached.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Empties the three tables, links their free lists, zeroes the counters that
// restart with the table and reports the fill levels.
ORV_API void LstReset();

// Links entry e into every chain it is not in yet: argument a, owner u and
// update owner v (0 = none).
ORV_API void LstInsert(uint32_t a, uint32_t u, uint32_t v, uint32_t e);

// Takes a slot from the free list onto the used list; 0 when the table is full.
ORV_API uint32_t GetFreeEntry();
ORV_API uint32_t GetFreeArg();
ORV_API uint32_t GetFreeUser();

// Clears a record and gives its slot back.
ORV_API void FreeEntry(uint32_t e);
ORV_API void FreeArg(uint32_t a);
ORV_API void FreeUser(uint32_t u);

// Takes entry e out of one chain; a record left with an empty chain is freed
// with its index key. Losing the owner or update owner removes an entry that
// nothing else holds.
ORV_API void LstUnlinkArg(uint32_t e);
ORV_API void LstUnlinkUser(uint32_t e);
ORV_API void LstUnlinkUsVB(uint32_t e);

// Removes entry e from the table (backup record, chains, slot).
ORV_API void LstRemove(uint32_t e);
