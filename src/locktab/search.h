// Hashing and search of argument and owner records through the two indexes
// of the table's FI area: Arg (180-unit keys: lock name and argument, stored
// wildcard positions 0xFFFF) and Owner (58-unit owner keys). The key of an
// indexed record is the record itself; each record keeps its leaf so that it
// leaves the index without a search. A leaf's value is the record's offset
// from its table's start, so slot = value / record size.
//
// Only under the table semaphore. The generic results are process-global:
// a walk must not be interleaved with another generic search of the same index.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Insert and remove the record's key: 0, or 8 (traced). Nothing happens while
// the index is not ready.
ORV_API int InsertNameArgHash(uint32_t argSlot);
ORV_API int RemoveNameArgHash(uint32_t argSlot);
ORV_API int InsertUserHash(uint32_t userSlot);
ORV_API int RemoveUserHash(uint32_t userSlot);

// Exact find: 0 and the slot; 8 with slot 0 when not found; 8 with the slot
// untouched on an index error.
ORV_API int FindNameArgHash(const ORV_UTF16* key, uint32_t* slot);
ORV_API int FindUserHash(const ORV_UTF16* key, uint32_t* slot);

// Generic find: fills the process's result list of the index with every
// matching slot: 0, or 8.
ORV_API int FindGenNameArgHash(const ORV_UTF16* key);
ORV_API int FindGenUserHash(const ORV_UTF16* key);

// Whether the index area can take `keys` new keys: as many free leaves and
// free nodes (a new key takes one leaf and at most one node). True without an
// index area.
ORV_API bool EnqIndexRoom(uint32_t keys);

// The slot of a key, or 0.
ORV_API uint32_t SearchArg(const ORV_UTF16* key);
ORV_API uint32_t SearchUser(const ORV_UTF16* key);

// Generic walks: first = 1 starts a new search and answers the first match;
// first = 0 answers the next one; 0 at the end.
ORV_API uint32_t SearchGenArg(const ORV_UTF16* key, int first);
ORV_API uint32_t SearchGenUser(const ORV_UTF16* key, int first);

// The argument walk's results and cursor (the collision check reads them).
ORV_API extern uint32_t* EnqGenArgSlots;
ORV_API extern int32_t EnqGenArgCount;
ORV_API extern int32_t EnqGenArgCursor;
