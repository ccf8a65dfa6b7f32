// The system's registry operations over the store, the service operations
// (no service control manager here) and the user and system environments.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/osint.h"
#include "os/security.h"
#include "text/u16.h"

// The process environment array: envValue and NTResetEnvironment walk it entry by entry, each
// entry a "NAME=value" string.
extern char** environ;

using osint::FromUtf8;
using osint::ToUtf8;

namespace {

// Closes the key when the scope ends.
struct KeyRef {
  // Null until NtRegOpenKey fills it. The destructor calls NtRegCloseKey even then, which deletes
  // the handle, and deleting null does nothing, so a failed open needs no extra step.
  NtRegKey* key = nullptr;
  ~KeyRef() { NtRegCloseKey(key); }
};

// A null name counts as empty. Example: orvKey(u"Sys", u"\\Environment") gives
// Software\ORV\Sys\Environment.
std::u16string orvKey(const ORV_UTF16* name, const char16_t* below = u"") {
  return u"Software\\ORV\\" + std::u16string(name ? name : u"") + below;
}

// A string value as text (without its terminator); false when missing or
// not a string.
bool stringValue(NtRegKey* key, const ORV_UTF16* name, size_t maxBytes, std::u16string* out) {
  // The first query passes no buffer and only learns the type and the stored size in bytes, so a
  // value above maxBytes is refused before anything is copied.
  uint32_t type = 0, size = 0;
  if (NtRegQueryValue(key, name, &type, nullptr, &size) != 0 || size > maxBytes) return false;
  if (type != NT_REG_SZ && type != NT_REG_EXPAND_SZ) return false;
  // One unit more than the data needs leaves a zero after it even when the stored text has none.
  // The resize then cuts at the first zero, so 8 stored bytes holding "abc" and a zero give "abc".
  std::u16string buf(size / 2 + 1, u'\0');
  if (NtRegQueryValue(key, name, &type, buf.data(), &size) != 0) return false;
  buf.resize(strlenU16(buf.c_str()));
  *out = buf;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry operations
// ---------------------------------------------------------------------------

int NTRegGetString(uint32_t root, const ORV_UTF16* subkey, const ORV_UTF16* name, ORV_UTF16* data,
                   uint32_t sizeBytes) {
  KeyRef k;
  if (NtRegOpenKey(root, subkey, &k.key) != 0) return 0;
  // sizeBytes is the room the query may fill, and on return size holds the stored length. A value
  // longer than the room makes the query fail and this call answer 0.
  uint32_t type = 0, size = sizeBytes;
  if (NtRegQueryValue(k.key, name, &type, data, &size) != 0) return 0;
  // The stored text need not end in a zero unit: the last one is made zero.
  if (size >= 2) data[size / 2 - 1] = 0;
  else if (sizeBytes >= 2) data[0] = 0;
  return 1;
}

int NTRegSetValue(uint32_t root, const ORV_UTF16* subkey, const ORV_UTF16* name, const void* data,
                  uint32_t type, uint32_t sizeBytes) {
  KeyRef k;
  if (NtRegOpenKey(root, subkey, &k.key) != 0) return 0;
  // Only an existing key is opened, so no key is ever created here. 1 means stored, 0 that the
  // open or the write failed.
  return NtRegSetValueData(k.key, name, type, data, sizeBytes) == 0 ? 1 : 0;
}

ORV_UTF16** NTRegEnumSubkeys(uint32_t root, const ORV_UTF16* subkey) {
  KeyRef k;
  if (NtRegOpenKey(root, subkey, &k.key) != 0) return nullptr;
  // Enumeration ends at the first nonzero answer: either the end of the subkeys or a name that
  // does not fit 2048 units.
  std::vector<ORV_UTF16*> names;
  ORV_UTF16 name[2048];
  for (uint32_t i = 0; NtRegEnumKey(k.key, i, name, 2048) == 0; i++) names.push_back(strdupU16(name));
  // calloc leaves the slot after the last name null, which marks the end for NTFreeStringList. A
  // key without subkeys yields a list holding only that null.
  auto** list = static_cast<ORV_UTF16**>(calloc(names.size() + 1, sizeof(ORV_UTF16*)));
  if (!list) {
    for (ORV_UTF16* n : names) free(n);
    return nullptr;
  }
  for (size_t i = 0; i < names.size(); i++) list[i] = names[i];
  return list;
}

void NTFreeStringList(ORV_UTF16** list) {
  if (!list) return;
  for (ORV_UTF16** p = list; *p; p++) free(*p);
  free(list);
}

// One buffer shared by every call of NTGetAdmUser: each successful call overwrites the text an
// earlier caller was given.
static ORV_UTF16 g_admUser[256];

const ORV_UTF16* NTGetAdmUser(const ORV_UTF16* name) {
  KeyRef k;
  std::u16string path = orvKey(name);
  std::u16string user;
  // The value may take at most 512 bytes. A name of 256 units or more is refused, so the copy
  // below always has room for its zero.
  if (NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, path.c_str(), &k.key) != 0 ||
      !stringValue(k.key, u"AdmUser", sizeof g_admUser, &user) || user.size() >= 256)
    return nullptr;
  memcpy(g_admUser, user.c_str(), (user.size() + 1) * sizeof(ORV_UTF16));
  return g_admUser;
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

static uint32_t notSupported() {
  // The code is also stored as the last error, so NtGetLastError reports the same answer.
  NtSetLastError(NT_ERROR_NOT_SUPPORTED);
  return NT_ERROR_NOT_SUPPORTED;
}

// Every service call answers NT_ERROR_NOT_SUPPORTED and touches no store.
uint32_t NTServiceCreate(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
                         const ORV_UTF16*) {
  return notSupported();
}
uint32_t NTServiceDelete(const ORV_UTF16*) { return notSupported(); }
uint32_t NTServiceStart(const ORV_UTF16*) { return notSupported(); }
uint32_t NTServiceStop(const ORV_UTF16*) { return notSupported(); }
uint32_t NTServiceQueryConfig(const ORV_UTF16*, void*, uint32_t) { return notSupported(); }
uint32_t NTServiceChangeConfig(const ORV_UTF16*, const void*) { return notSupported(); }
uint32_t NTServiceQueryState(const ORV_UTF16*, uint32_t*, const ORV_UTF16*) { return notSupported(); }

// ---------------------------------------------------------------------------
// Environments
// ---------------------------------------------------------------------------

// The value of an environment variable: exact name first, then without case.
static const char* envValue(const std::string& name) {
  // The scan matches only when the text before "=" has the same length and equal letters without
  // case. So "path" finds "PATH=/bin" but not "PATHX=/bin", and the answer points just past the
  // "=".
  if (const char* v = getenv(name.c_str())) return v;
  for (char** e = environ; e && *e; e++) {
    const char* eq = strchr(*e, '=');
    if (eq && static_cast<size_t>(eq - *e) == name.size() && strncasecmp(*e, name.c_str(), name.size()) == 0)
      return eq + 1;
  }
  return nullptr;
}

size_t NTExpandEnvironment(const ORV_UTF16* text, ORV_UTF16* out, size_t units) {
  std::u16string in = text ? text : u"";
  std::u16string res;
  for (size_t i = 0; i < in.size();) {
    size_t end = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    // end > i + 1 refuses "%%". An unset variable or a lone "%" is kept unit by unit, so "%NOPE%"
    // stays as written, while "%HOME%/x" with HOME=/h becomes "/h/x".
    if (end != std::u16string::npos && end > i + 1) {
      const char* v = envValue(ToUtf8(in.substr(i + 1, end - i - 1).c_str()));
      if (v) {
        res += FromUtf8(v);
        i = end + 1;
        continue;
      }
    }
    res += in[i++];
  }
  // When out is too small, nothing is written and the answer is the room needed, zero included. On
  // success the answer is the length without the zero. So "/h/x" with units 4 returns 5, and with
  // units 5 returns 4; callers test answer < units.
  if (res.size() + 1 > units) return res.size() + 1;
  memcpy(out, res.c_str(), (res.size() + 1) * sizeof(ORV_UTF16));
  return res.size();
}

// The SID text of a local account: S-1-22-1-<uid>.
static bool accountSidText(const ORV_UTF16* user, std::u16string* text) {
  std::string name = ToUtf8(user);
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // An empty name, a lookup error or an unknown user all give false.
  if (name.empty() || getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return false;
  uint8_t sid[12] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
  uint8_t full[16];
  memcpy(full, sid, 12);
  // The user id is appended in the machine's byte order after the twelve fixed bytes.
  uint32_t uid = found->pw_uid;
  memcpy(full + 12, &uid, 4);
  ORV_UTF16 out[128];
  uint32_t size = sizeof out;
  if (!NTSidToText(full, out, &size)) return false;
  *text = out;
  return true;
}

int NTGetUserEnvironment(const ORV_UTF16* user, NtRegKey* dest, ORV_UTF16** block) {
  // At least one of the two outputs must be asked for.
  if (!dest && !block) return 0;
  std::u16string sid;
  if (!accountSidText(user, &sid)) return 0;
  KeyRef env;
  // Without a loaded profile there is nothing to read: the profile hives of
  // the original do not exist on this platform.
  if (NtRegOpenKey(NT_HKEY_USERS, (sid + u"\\Environment").c_str(), &env.key) != 0) return 0;
  if (dest) {
    ORV_UTF16 name[129];
    uint32_t type;
    for (uint32_t i = 0; NtRegEnumValue(dest, i, name, 129, &type, nullptr, nullptr) == 0;) {
      // Only string values are removed. After a delete the index stays put, because each
      // enumeration rereads the store and the next value now sits at the same index.
      if (type == NT_REG_SZ || type == NT_REG_EXPAND_SZ) NtRegDeleteValue(dest, name);
      else i++;
    }
  }
  std::u16string out;
  ORV_UTF16 name[129];
  std::vector<char> data(8192);
  // size is reset each round because the enumeration overwrites it with the value's length. A
  // value above 8192 bytes or a name above 128 units ends the loop early.
  uint32_t type = 0, size = static_cast<uint32_t>(data.size());
  for (uint32_t i = 0; NtRegEnumValue(env.key, i, name, 129, &type, data.data(), &size) == 0;
       i++, size = static_cast<uint32_t>(data.size())) {
    // Values of every type go to dest, each write unchecked; only string types go into the block.
    if (dest) NtRegSetValueData(dest, name, type, data.data(), size);
    if (block && (type == NT_REG_SZ || type == NT_REG_EXPAND_SZ)) {
      std::u16string value(reinterpret_cast<const char16_t*>(data.data()), size / 2);
      value.resize(strnlenU16(value.c_str(), value.size()));
      out += std::u16string(name) + u"=" + value + u'\0';
    }
  }
  if (block) {
    // A second zero ends the block. For example, A=1 and B=2 give "A=1\0B=2\0\0", and no values
    // give a single zero. The caller frees the block.
    out += u'\0';
    *block = static_cast<ORV_UTF16*>(malloc(out.size() * sizeof(ORV_UTF16)));
    if (!*block) return 0;
    memcpy(*block, out.data(), out.size() * sizeof(ORV_UTF16));
  }
  return 1;
}

// Names the reset keeps: besides those the system keeps, the variables that
// configure the registry and event-log stand-ins themselves.
static bool keptByReset(const std::string& entry) {
  // The name is the text before the first "=". Entries starting with "=" are always kept, and the
  // listed names are compared with case.
  std::string name = entry.substr(0, entry.find('='));
  return entry[0] == '=' || name == "SystemDrive" || name == "SystemRoot" || name == NT_REGISTRY_FILE_ENV ||
         name == NT_EVENTLOG_FILE_ENV;
}

int NTResetEnvironment(void) {
  KeyRef k;
  if (NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                   &k.key) != 0)
    return 0;
  // The values are read before the environment goes.
  std::vector<std::pair<std::u16string, std::u16string>> values;
  std::vector<bool> expand;
  ORV_UTF16 name[129];
  std::vector<char> data(8192);
  uint32_t type = 0, size = static_cast<uint32_t>(data.size());
  for (uint32_t i = 0; NtRegEnumValue(k.key, i, name, 129, &type, data.data(), &size) == 0;
       i++, size = static_cast<uint32_t>(data.size())) {
    // As in NTGetUserEnvironment, a value above 8192 bytes or a name above 128 units ends the loop
    // early.
    if (type != NT_REG_SZ && type != NT_REG_EXPAND_SZ) continue;
    std::u16string value(reinterpret_cast<const char16_t*>(data.data()), size / 2);
    value.resize(strnlenU16(value.c_str(), value.size()));
    values.push_back({name, value});
    expand.push_back(type == NT_REG_EXPAND_SZ);
  }
  // One variable is removed per round and the scan starts over, since unsetenv changes the array
  // being walked. The loop ends when only kept entries remain or a removal fails.
  for (;;) {
    std::string victim;
    for (char** e = environ; e && *e && victim.empty(); e++)
      if (!keptByReset(*e)) victim = std::string(*e).substr(0, std::string(*e).find('='));
    if (victim.empty() || unsetenv(victim.c_str()) != 0) break;
  }
  // Values are set in stored order, so an expandable value sees the kept variables and those set
  // before it. If an expansion needs more than 4096 units, the raw text is set instead.
  std::vector<ORV_UTF16> expanded(4096);
  for (size_t i = 0; i < values.size(); i++) {
    std::u16string value = values[i].second;
    if (expand[i] && NTExpandEnvironment(value.c_str(), expanded.data(), expanded.size()) < expanded.size())
      value = expanded.data();
    setenv(ToUtf8(values[i].first.c_str()).c_str(), ToUtf8(value.c_str()).c_str(), 1);
  }
  return 1;
}

int NTApplyAdmUserEnvironment(const ORV_UTF16* systemName, int toRegistry) {
  const ORV_UTF16* adm = NTGetAdmUser(systemName);
  if (!adm) return -1;
  KeyRef dest;
  // With toRegistry, the values are also copied into the existing key
  // Software\ORV\<system>\Environment; otherwise dest.key stays null and only the block is built.
  if (toRegistry &&
      NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, orvKey(systemName, u"\\Environment").c_str(), &dest.key) != 0)
    return -1;
  ORV_UTF16* block = nullptr;
  if (!NTGetUserEnvironment(adm, dest.key, &block)) return -1;
  int rc = 0;
  std::vector<ORV_UTF16> expanded(4096);
  // Each entry splits at its first "=". Names that are empty or longer than 256 units are skipped.
  for (const ORV_UTF16* e = block; *e; e += strlenU16(e) + 1) {
    const ORV_UTF16* eq = e;
    while (*eq && *eq != u'=') eq++;
    std::u16string name(e, static_cast<size_t>(eq - e));
    if (name.empty() || name.size() > 256) continue;
    std::u16string value = *eq ? eq + 1 : u"";
    // The administrator's Path extends the process's search path.
    if (osint::U16EqualNoCase(name.c_str(), u"Path")) {
      name = u"PATH";
      // Example: an administrator Path of /opt/bin with PATH=/usr/bin gives PATH=/usr/bin:/opt/bin
      // after expansion.
      value = u"%PATH%:" + value;
    }
    // An expansion needing more than 4096 units stops the walk with -1; variables set before it
    // stay set.
    if (NTExpandEnvironment(value.c_str(), expanded.data(), expanded.size()) >= expanded.size()) {
      rc = -1;
      break;
    }
    setenv(ToUtf8(name.c_str()).c_str(), ToUtf8(expanded.data()).c_str(), 1);
  }
  free(block);
  return rc;
}
