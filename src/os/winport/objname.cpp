// Names of kernel objects: every semaphore, mutex and shared-memory name of
// the system passes through NTGlobalObjName right before its create or open
// call, and NTPosixObjName turns that name into the POSIX name used here.
#include "os/ntport.h"
#include "os/osint.h"

namespace {

// "Global\" (7 units), up to 256 units of name, the terminator.
ORV_UTF16 gObjName[264];

}  // namespace

ORV_UTF16* NTGlobalObjName(const ORV_UTF16* name) {
  static const ORV_UTF16 kPrefix[] = u"Global\\";
  size_t n = 0;
  for (; kPrefix[n]; ++n) gObjName[n] = kPrefix[n];
  if (name) {
    for (size_t i = 0; name[i] && n < sizeof gObjName / sizeof gObjName[0] - 1; ++i) gObjName[n++] = name[i];
  }
  gObjName[n] = 0;
  return gObjName;
}

int NTPosixObjName(const ORV_UTF16* objName, char* out, size_t size) {
  if (!out || size == 0) return -1;
  std::string name = std::string("/").append(osint::ToUtf8(objName));
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] == '\\' || name[i] == '/') name[i] = '.';
  if (name.size() + 1 > size || name.size() > 255) {
    out[0] = 0;
    return -1;
  }
  name.copy(out, name.size());
  out[name.size()] = 0;
  return 0;
}
