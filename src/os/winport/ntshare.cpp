// Share paths of this host: a UNC path naming a share of this machine is
// turned into the share's local directory, read from the share table in the
// registry, so that the system's files are opened locally.
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/osint.h"
#include "os/sysinfo.h"
#include "text/u16.h"

namespace {

bool isSep(ORV_UTF16 c) { return c == u'\\' || c == u'/'; }

// True for ".", for a name that has the same length as gethostname's result and matches it
// ignoring case, or else when NTIsLocalHost answers nonzero.
bool isThisHost(const std::u16string& host) {
  if (host == u".") return true;
  char name[256];
  if (gethostname(name, sizeof name) == 0) {
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    name[sizeof name - 1] = 0;
    std::u16string own = osint::FromUtf8(name);
    if (own.size() == host.size() && osint::U16EqualNoCase(own.c_str(), host.c_str())) return true;
  }
  return NTIsLocalHost(host.c_str()) != 0;
}

// Writes nothing and answers false when out is null or the n units plus the terminator exceed
// units; for example n 5 needs at least 6 units.
bool copyOut(const ORV_UTF16* from, size_t n, ORV_UTF16* out, size_t units) {
  if (!out || n + 1 > units) return false;
  memcpy(out, from, n * sizeof(ORV_UTF16));
  out[n] = 0;
  return true;
}

}  // namespace

int NTSplitUncPath(const ORV_UTF16* path, ORV_UTF16* share, size_t shareUnits, ORV_UTF16* rest,
                   size_t restUnits) {
  if (!path || !isSep(path[0]) || !isSep(path[1])) return 0;
  const ORV_UTF16* host = path + 2;
  const ORV_UTF16* hostEnd = host;
  while (*hostEnd && !isSep(*hostEnd)) hostEnd++;
  // A host with no separator after it, or an empty host, is not a UNC path; "\\host" alone answers
  // 0.
  if (!*hostEnd || hostEnd == host) return 0;
  const ORV_UTF16* shareStart = hostEnd + 1;
  const ORV_UTF16* shareEnd = shareStart;
  while (*shareEnd && !isSep(*shareEnd)) shareEnd++;
  // The share must be followed by a separator, so "\\host\docs" answers 0 while "\\host\docs\a"
  // gives share "docs" and rest "\a", the rest keeping its leading separator.
  if (!*shareEnd || shareEnd == shareStart) return 0;
  if (!isThisHost(std::u16string(host, static_cast<size_t>(hostEnd - host)))) return 0;
  return copyOut(shareStart, static_cast<size_t>(shareEnd - shareStart), share, shareUnits) &&
                 copyOut(shareEnd, strlenU16(shareEnd), rest, restUnits)
             ? 1
             : 0;
}

int NTShareLocalPath(const ORV_UTF16* share, ORV_UTF16* out, size_t units) {
  NtRegKey* key = nullptr;
  if (NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\LanmanServer\\Shares",
                   &key) != 0)
    return -1;
  uint32_t type = 0;
  char data[1024];
  uint32_t size = sizeof data;
  // The key is closed before the result is checked, so every path after the open closes it once.
  uint32_t rc = NtRegQueryValue(key, share, &type, data, &size);
  NtRegCloseKey(key);
  if (rc != 0 || type != NT_REG_MULTI_SZ || size < 2) return -1;
  // The byte count is halved, so an odd trailing byte is dropped.
  std::u16string units16(reinterpret_cast<const char16_t*>(data), size / 2);
  // Strings of the list, each ended by a zero unit (the last may lack it).
  for (size_t at = 0; at < units16.size();) {
    size_t end = units16.find(u'\0', at);
    if (end == std::u16string::npos) end = units16.size();
    std::u16string s = units16.substr(at, end - at);
    if (s.size() >= 5 && osint::U16EqualNoCase(s.substr(0, 5).c_str(), u"path="))
      return copyOut(s.c_str() + 5, s.size() - 5, out, units) ? 0 : -1;
    at = end + 1;
  }
  return -1;
}

int NTPathAppend(ORV_UTF16* path, size_t units, const ORV_UTF16* tail) {
  size_t n = strlenU16(path);
  size_t t = strlenU16(tail);
  // A trailing separator of path is overwritten by the tail, so "C:\d\" plus "/a" gives "C:\d/a".
  // On -1 path is left unchanged.
  size_t at = (n > 0 && isSep(path[n - 1])) ? n - 1 : n;
  if (at + t + 1 > units) return -1;
  memcpy(path + at, tail, (t + 1) * sizeof(ORV_UTF16));
  return 0;
}

void NtUncToLocalPath(ORV_UTF16* path) {
  if (!path) return;
  size_t len = strlenU16(path);
  // Share and rest each get len+1 units, so any split of the path fits.
  std::u16string share(len + 1, u'\0'), rest(len + 1, u'\0');
  if (!NTSplitUncPath(path, share.data(), share.size(), rest.data(), rest.size())) return;
  ORV_UTF16 local[256];
  if (NTShareLocalPath(share.c_str(), local, 256) != 0) return;
  size_t restLen = strlenU16(rest.c_str());
  // The path is rewritten in place: only a shorter result fits.
  if (strlenU16(local) + restLen + 1 >= len) return;
  // Paths join with '/' here.
  for (size_t i = 0; i < restLen; i++)
    if (rest[i] == u'\\') rest[i] = u'/';
  memcpy(path, local, (strlenU16(local) + 1) * sizeof(ORV_UTF16));
  // The path held len units and its terminator, which gives the len+1 room passed here.
  NTPathAppend(path, len + 1, rest.c_str());
}
