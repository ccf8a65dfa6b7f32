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
