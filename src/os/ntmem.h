// Memory blocks of the process: the registry of attached shared-memory
// blocks (to name addresses in dumps), guarded areas and guarded mapped
// views with inaccessible guard pages around the data, the search for a
// free address range, and page rounding.
//
// The registry is process-wide and unguarded: registrations come from the
// thread that attaches or detaches a segment, one at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// Registry results.
#define NT_MEMBLOCK_OK 0
#define NT_MEMBLOCK_NOT_FOUND 10
#define NT_MEMBLOCK_EMPTY 11
#define NT_MEMBLOCK_DUPLICATE 12  // start registered already, or no memory

// Block kinds.
#define NT_MEMBLOCK_SHM 1
#define NT_MEMBLOCK_EM 2

// The shared clock registers its segment under this identifier.
#define NT_MEMBLOCK_ID_HRCLOCK 10000

ORV_API int NTMemBlockAdd(const void* start, uint64_t size, int32_t kind, int32_t id);
ORV_API int NTMemBlockRemove(const void* start);
ORV_API int NTMemBlockFind(const void* start, uint64_t* size, int32_t* kind, int32_t* id);
// 1 and "SHM[ <id> ]", "EM" or "Unknown" (cut to `size` units) when a block
// holds the address; 0 when none does.
ORV_API int NTMemBlockDescribe(const void* address, ORV_UTF16* text, size_t size);
ORV_API int NTMemBlockDump(FILE* stream);
ORV_API void NTMemBlockClear(void);

// Protection modes.
#define NT_GUARD_READWRITE 0
#define NT_GUARD_READONLY 1

// A guarded area: no-access pages before and after the data (unless
// noGuard), so that a write past either end faults.
struct NTGuardMem {
  void* base;         // reservation base
  void* trailGuard;   // trailing guard page, or null
  void* data;         // data start
  size_t reserved;    // bytes reserved
  size_t dataSize;    // data bytes (whole pages)
  size_t requested;   // bytes asked for
  int32_t mode;       // NT_GUARD_READONLY or NT_GUARD_READWRITE
  int32_t noGuard;
};

ORV_API void* NTGuardMemAlloc(NTGuardMem* area, size_t size, int mode, int noGuard);
ORV_API void NTGuardMemFree(NTGuardMem* area);
ORV_API void* NTGuardMemRealloc(NTGuardMem* area, size_t size, int mode, int noGuard);
// 1 when nothing had to change (or the mode is unknown), else 1/0 for
// success/failure of the protection change.
ORV_API int NTGuardMemProtect(NTGuardMem* area, int mode);

// Options of a guarded view.
struct NTGuardMapOptions {
  int32_t noGuard;
  int32_t fd;      // -1: a named shared-memory object; else a file to map
  uint32_t perms;  // permission bits of a new object (0: 0660)
};

// A guarded view of a named mapping.
struct NTGuardMap {
  int32_t fd;           // descriptor of the object (or the given file)
  int32_t ownFd;        // the view opened the descriptor itself
  ORV_UTF16 name[264];  // object name as passed in
  void* view;           // view start (the leading guard page)
  void* trailGuard;     // trailing guard page, or null
  void* data;           // data start
  size_t mapped;        // bytes mapped
  size_t dataSize;      // data bytes (whole pages)
  size_t requested;     // bytes asked for
  int32_t mode;         // 0xFFFF until first set, then 0 or 1
  int32_t noGuard;
};

// Results of NTGuardMapCreate / NTGuardMapOpen / NTGuardMapClose.
#define NT_GUARDMAP_OK 0
#define NT_GUARDMAP_FAILED 1
#define NT_GUARDMAP_EXISTS 2
#define NT_GUARDMAP_NOT_FOUND 3
#define NT_GUARDMAP_NO_RANGE 4
#define NT_GUARDMAP_NO_ADDRESS 5
#define NT_GUARDMAP_UNMAP 6

// Creates the named object (NTGlobalObjName, then NTPosixObjName) of `size`
// data bytes and maps it guarded; NT_GUARDMAP_EXISTS when it exists already.
ORV_API int NTGuardMapCreate(NTGuardMap* map, const ORV_UTF16* name, size_t size, int mode,
                             const NTGuardMapOptions* options);
// Opens an existing one; NT_GUARDMAP_NOT_FOUND when there is none.
ORV_API int NTGuardMapOpen(NTGuardMap* map, const ORV_UTF16* name, size_t size, int mode,
                           const NTGuardMapOptions* options);
ORV_API int NTGuardMapClose(NTGuardMap* map);
ORV_API int NTGuardMapProtect(NTGuardMap* map, int mode);
// Removes the named object (the mapping itself lives on while mapped).
ORV_API int NTGuardMapRemove(const ORV_UTF16* name);

// A free address range of `size` bytes (rounded up to the allocation
// granularity): how 0 first fit upward from `from`, how 1 highest fit below
// `from` (0: the top). 0 when none; other `how` values 0.
ORV_API void* NTFindFreeRange(const void* from, size_t size, int how);
// Rounded down to a page, or with up = 1 to the next page boundary (one page
// further when aligned).
ORV_API void* NTPageRound(const void* address, int up);
ORV_API size_t NTPageSize(void);
