// Memory figures and reports of the process and the machine: the memory
// status, the memory limit, heap sums, the memory diagnostic (system,
// current process, all processes), the heap, address-space and
// heap-exhausted reports, and the naming of addresses in them. Figures come
// from /proc and the C library's heap figures; one that cannot be had is
// printed as "*". The physical memory and the memory parameter defaults are
// in os/sysinfo.h.
//
// The heap statistics are process-wide and unguarded: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// The memory status (40 bytes).
struct NtMemStatus {
  uint32_t length;           // 40
  uint32_t memoryLoad;       // physical memory in use, percent
  uint32_t totalPhysKB;
  uint32_t availPhysKB;
  uint32_t totalPageFileKB;  // commit limit
  uint32_t availPageFileKB;  // commit limit less what is committed
  uint64_t totalVirtual;     // bytes of the process's address space
  uint64_t availVirtual;     // of it not mapped
};
static_assert(sizeof(NtMemStatus) == 40, "memory status record");

// Fills the record; 0, or the Win32 error of the failed read (record zeroed).
ORV_API uint32_t NTMemStatusKB(NtMemStatus* status);
// The smaller of the physical memory and half the commit limit, in MB.
ORV_API long NtMemLimitMB(void);
// Heap sums of the process in bytes (cut to 32 bits): total from the system,
// mapped regions, free (uncommitted) memory, allocated, moveable (0), DDE
// shared (0). 1, or 0 when the heap figures cannot be had (all zero).
ORV_API int NTHeapTotals(uint32_t* total, uint32_t* regions, uint32_t* uncommitted, uint32_t* allocated,
                         uint32_t* moveable, uint32_t* ddeShared);

// Address naming: 1 and the description (cut to `size` units) when the
// address lies in the process heap ("HEAP[ SEG:%d,REG:%d ]"), a system
// region ("SYSTEM[ %s ]": stack, vdso and the like) or a mapped file
// ("IMAGE[ %s ]" with its base name); else 0.
ORV_API int NTHeapRegionDescribe(const void* address, ORV_UTF16* text, size_t size);
ORV_API int NTSystemRegionDescribe(const void* address, ORV_UTF16* text, size_t size);
ORV_API int NTImageDescribe(const void* address, ORV_UTF16* text, size_t size);

// The texts of the address-space table for a mapping's permissions
// ("rwxp"): protection ("N/A", "R", "R/W", "W/C", "E", "E/R", "E/R/W",
// "E/W/C", else "**").
ORV_API const char* NTProtectionText(const char* perms);

// Reports to `stream`.
ORV_API void NtMemDiagnostic(FILE* stream);
ORV_API void NTHeapReport(FILE* stream);
ORV_API void NTAddressSpaceReport(FILE* stream);
ORV_API void NTAddressRangeReport(FILE* stream, const void* from, const void* to);
// Collects the heap sums with the time (the "old" figures of the report).
ORV_API void NTHeapStatistics(void);
// The heap-exhausted report: the collected figures against the current ones.
ORV_API void NTHeapExhausted(FILE* stream);
