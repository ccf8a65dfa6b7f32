// Security of named objects: the Everyone mode and the program's mode, cached
// once per process.
#include "os/security.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/semsys.h"
#include "text/byteorder.h"
#include "text/u16.h"

// Mode 0666 with uid and gid 0; NtEveryoneSecurity hands out this constant's address and never
// builds anything.
static const NT_SECURITY_DESC kEveryone = {0666, 0, 0};

// Guards g_built, g_object and the program path, so a rebuild never overlaps a read or a change of
// path.
static std::mutex g_mu;
static bool g_built = false;
static NT_SECURITY_DESC g_object;
// The program whose owner the permissions follow (empty: /proc/self/exe).
// Never destroyed: a thread may still create objects while exit() on
// another runs the static destructors.
static std::string& program() {
  static std::string& path = *new std::string;
  return path;
}

const NT_SECURITY_DESC* NtEveryoneSecurity(void) { return &kEveryone; }

// Built on the first call from stat() of the program's file: its owner and group with mode 0660.
// Later calls return the cache until NTObjectSecuritySetProgram clears g_built. Callers always get
// &g_object, so a rebuild changes what earlier callers see through their pointer.
const NT_SECURITY_DESC* NTObjectSecurity(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_built) return &g_object;
  struct stat st;
  const char* path = program().empty() ? "/proc/self/exe" : program().c_str();
  if (stat(path, &st) == 0) {
    g_object = {0660, st.st_uid, st.st_gid};
  } else {
    // Fail closed: nobody but the creator may use what we create.
    g_object = {0600, 0, 0};
    SEMTRC_ERR(u"NTObjectSecurity: owner of the program unknown, objects only for their creator (mode 0600)");
  }
  g_built = true;
  return &g_object;
}

void NTObjectSecuritySetProgram(const char* path) {
  std::lock_guard<std::mutex> lock(g_mu);
  program() = path ? path : "";
  g_built = false;
}

int NTSidToText(const void* sid, ORV_UTF16* text, uint32_t* size) {
  const auto* b = static_cast<const uint8_t*>(sid);
  if (!b || !size || b[0] != NT_SID_REVISION || b[1] > NT_SID_MAX_SUB_AUTHORITIES) {
    NtSetLastError(NT_E_INVALIDARG);
    return 0;
  }
  unsigned count = b[1];
  // For example, count 1 needs 56 + 24 = 80.
  uint32_t need = 56 + 24 * count;
  if (*size < need || !text) {
    *size = need;
    NtSetLastError(NT_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char out[256];
  int n;
  // When the top two authority bytes are zero, the authority fits 32 bits and is printed in
  // decimal from bytes 4..7, big-endian; otherwise all six bytes are printed in hex.
  if (b[2] == 0 && b[3] == 0)
    n = snprintf(out, sizeof out, "S-%u-%lu", NT_SID_REVISION,
                 static_cast<unsigned long>(OrvGetBe32(b + 4)));
  else
    n = snprintf(out, sizeof out, "S-%u-0x%02x%02x%02x%02x%02x%02x", NT_SID_REVISION, b[2], b[3], b[4], b[5],
                 b[6], b[7]);
  for (unsigned i = 0; i < count; i++) {
    uint32_t sub;
    // Copied rather than cast, because a sub-authority at b + 8 + 4i need not be aligned.
    memcpy(&sub, b + 8 + 4 * i, 4);
    n += snprintf(out + n, sizeof out - static_cast<size_t>(n), "-%lu", static_cast<unsigned long>(sub));
  }
  // i <= n also copies snprintf's terminating NUL; each ASCII byte is widened to one UTF-16 unit.
  for (int i = 0; i <= n; i++) text[i] = static_cast<ORV_UTF16>(out[i]);
  return 1;
}

void* NTEveryoneSid(void) {
  static const uint8_t kEveryoneSid[12] = {NT_SID_REVISION, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  void* sid = malloc(sizeof kEveryoneSid);
  if (sid) memcpy(sid, kEveryoneSid, sizeof kEveryoneSid);
  return sid;
}

int ORVAddAce(uint32_t mask) {
  const uint32_t kGrantedToAll = 0x00100000u | 0x0400u;  // SYNCHRONIZE | PROCESS_QUERY_INFORMATION
  // For example, 0x100000 gives 1, while 0x100401 gives 0 because bit 0 lies outside the granted
  // bits.
  if (mask != 0 && (mask & ~kGrantedToAll) == 0) return 1;
  NtSetLastError(NT_ERROR_NOT_SUPPORTED);
  return 0;
}

int NTSetPrivilege(const ORV_UTF16*, int) {
  NtSetLastError(NT_ERROR_NOT_SUPPORTED);
  return 0;
}
