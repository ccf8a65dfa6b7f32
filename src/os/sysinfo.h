// Host figures and local share paths that the profile needs at start-up:
// physical memory, processor count, memory parameter defaults and the
// conversion of a share path of this host to a local path.
#pragma once
#include "text/orvtypes.h"

// Rewrites a share path (\\host\share\rest or //host/share/rest) of this host
// into the share's local directory from the share table of the registry
// (os/ntreg.h), in place, when the result is shorter; the rest joins with '/'.
// Other paths, and shares the table does not name, stay as they are.
ORV_API void NtUncToLocalPath(ORV_UTF16* path);
// Physical memory of the host in MB; 0 when it cannot be read.
ORV_API long NtPhysMemMB();
// Number of processors online; at least 1.
ORV_API int NtCpuCount();
// The memory-size rule: writes the platform default of em/initial_size_MB,
// em/global_area_MB, rdisp/ROLL_SHM, rdisp/ROLL_MAXFS, rdisp/PG_SHM or
// rdisp/PG_MAXFS (name matched ignoring case) as "%d" into out (at least 12
// units), computed from the physical memory and phys_memsize (null, a number
// of MB or a percentage such as "50%"). Returns 1, or 0 for any other name
// (out untouched).
ORV_API int NtMemParamDefault(const ORV_UTF16* phys_memsize, const ORV_UTF16* name, ORV_UTF16* out);
// The same rule for a given physical memory size in MB.
ORV_API int NtMemParamRule(long phys_mb, const ORV_UTF16* phys_memsize, const ORV_UTF16* name,
                           ORV_UTF16* out);
