// Security of named objects: the Everyone mode and the program's mode, cached
// once per process.
#include "os/security.h"

#include <mutex>
#include <string>
#include <sys/stat.h>

#include "os/semsys.h"

static const NT_SECURITY_DESC kEveryone = {0666, 0, 0};

static std::mutex g_mu;
static bool g_built = false;
static NT_SECURITY_DESC g_object;
static std::string g_program;  // empty: /proc/self/exe

const NT_SECURITY_DESC* NtEveryoneSecurity(void) { return &kEveryone; }

const NT_SECURITY_DESC* NTObjectSecurity(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_built) return &g_object;
  struct stat st;
  const char* path = g_program.empty() ? "/proc/self/exe" : g_program.c_str();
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
  g_program = path ? path : "";
  g_built = false;
}
