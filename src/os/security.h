// The security of the system's named objects on this host: a file mode
// instead of a Windows security descriptor.
//   NtEveryoneSecurity: open to every account (0666), for the global keys.
//   NTObjectSecurity:   the owner and group of the program (0660): objects
//                       belong to the creating process's user and group, as
//                       every process of one system runs under them; when the
//                       program's owner cannot be read (its file cannot be
//                       examined) the objects are made for their creator only
//                       (0600, fail closed) and this is reported once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

struct NT_SECURITY_DESC {
  int mode;        // permission bits of created objects
  uid_t uid;       // owner of the program's file (information)
  gid_t gid;       // group of the program's file (information)
};

// Both are built once per process and never fail (a failed build falls back
// to 0600 as described above).
const NT_SECURITY_DESC* NtEveryoneSecurity(void);
const NT_SECURITY_DESC* NTObjectSecurity(void);
// Tests: the path whose owner counts as the program's (null: /proc/self/exe);
// forgets the cached descriptor.
void NTObjectSecuritySetProgram(const char* path);

// ---------------------------------------------------------------------------
// SIDs (byte layout: revision, sub-authority count, 6-byte big-endian
// identifier authority, 32-bit sub-authorities in machine order)
// ---------------------------------------------------------------------------

#define NT_SID_REVISION 1
#define NT_SID_MAX_SUB_AUTHORITIES 15
#define NT_E_INVALIDARG 0x80070057u

// Bytes of a SID with `count` sub-authorities.
constexpr size_t NtSidLength(unsigned count) { return 8 + 4 * static_cast<size_t>(count); }
// "S-1-<authority>-<sub>..." into `text`; *size is the room in bytes and needs
// 56 + 24 bytes per sub-authority (16-bit units). 1, or 0 with the last error
// NT_ERROR_INSUFFICIENT_BUFFER (122; *size then holds the room needed) or
// NT_E_INVALIDARG for an invalid SID.
ORV_API int NTSidToText(const void* sid, ORV_UTF16* text, uint32_t* size);
// A copy of the Everyone SID (S-1-1-0), malloc'ed (free with free); null when
// no memory.
ORV_API void* NTEveryoneSid(void);
// Gives Everyone `mask` on the process. Every process may already wait for
// and query any other here, which is all the system asks for
// (SYNCHRONIZE | PROCESS_QUERY_INFORMATION, 0x100400): such a mask gives 1.
// Other masks, among them 0 (taking Everyone's access away), cannot be
// expressed: 0 with the last error NT_ERROR_NOT_SUPPORTED.
ORV_API int ORVAddAce(uint32_t mask);
// Privileges do not exist here: 0 with the last error NT_ERROR_NOT_SUPPORTED.
ORV_API int NTSetPrivilege(const ORV_UTF16* name, int enable);
