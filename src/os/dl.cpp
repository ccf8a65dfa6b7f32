// Library loader: 32 handle slots for libraries named at run time, and a
// table of 32 entries that counts loads of the same path (the shared form).
// Every step is traced to TrcFileDefault; a failure of the dynamic loader is
// explained with its own text (dlerror, reset before and copied after each
// call).
#include "os/dl.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

#include "os/ntport.h"
#include "os/osint.h"

namespace {

// One handle: the handle number is the slot index.
struct DlSlot {
  // Zero until the first DlLoadLib marks every slot free, so until then validHandle rejects every
  // handle.
  uint8_t state;              // 1 free, 2 in use
  ORV_UTF16 path[DL_MAX_PATH];
  void* module;
};

// One path loaded through DlLoadLibShared; hdl is its slot in gSlots.
struct DlSharedEntry {
  int32_t refCount;           // 0: entry free
  DL_HDL hdl;
  ORV_UTF16 path[DL_MAX_PATH];
};

const uint8_t kSlotFree = 1;
const uint8_t kSlotUsed = 2;

DlSlot gSlots[DL_MAX_HDLS];
bool gSlotsUnset = true;
// Set only by DlSetErrorMode.
int gErrorMode = 0;
DlSharedEntry gShared[DL_MAX_HDLS];

// The loader's last error text (copied at once: the next call overwrites it).
// Never destroyed: a thread may still load while exit() on another runs the
// static destructors.
std::string& lastError() {
  static std::string& text = *new std::string;
  return text;
}

// dlerror clears the pending text, so the text read after the next call belongs to that call.
void clearLoaderError() { OsSys()->dlerror(); }

void takeLoaderError() {
  const char* e = OsSys()->dlerror();
  lastError() = e ? e : "";
}

// "        Error %lu = "%s"" with the loader's text, carriage returns and line
// feeds removed.
void traceSystemText(int level, uint32_t code, const std::string& text) {
  // Below the requested level, nothing is built or written.
  if (osint::TrcCurrentLevel() < level) return;
  std::string t;
  for (char c : text)
    if (c != '\r' && c != '\n') t += c;
  osint::TrcLine(osint::TRC_DEFAULT, 1, "        Error %lu = \"%s\"\n", static_cast<unsigned long>(code),
                 t.c_str());
}

// Rejects negative numbers, numbers of 32 or more, and free slots.
bool validHandle(DL_HDL hdl) {
  return hdl >= 0 && hdl < DL_MAX_HDLS && gSlots[hdl].state == kSlotUsed;
}

// A null source gives an empty path; a longer one is cut to 99 units plus the terminator.
void copyPath(ORV_UTF16* dst, const ORV_UTF16* src) {
  size_t i = 0;
  for (; src && src[i] && i < DL_MAX_PATH - 1; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// The path of the loaded object, as the dynamic loader knows it.
std::string modulePath(void* module) {
  struct link_map* map = nullptr;
  // An empty string when the loader has no link map or no name for the object.
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
  return map->l_name;
}

// Only s is lowered, so the suffix must be given in lower case; "X.DLL" matches ".dll".
bool endsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

}  // namespace

// Examples: "orvevents.dll" loses ".dll" and becomes "liborvevents.so"; "libfoo.so.1" and
// "libbar.so" stay as they are; "bar" becomes "libbar.so"; a name with '/' passes unchanged.
int DlPlatformName(const ORV_UTF16* path, char* out, size_t size) {
  if (!out || size == 0) return -1;
  std::string name = osint::ToUtf8(path);
  if (!name.empty() && name.find('/') == std::string::npos) {
    // A bare library name: <name>.dll -> lib<name>.so.
    if (endsWithNoCase(name, ".dll")) name.resize(name.size() - 4);
    bool hasSo = endsWithNoCase(name, ".so") || name.find(".so.") != std::string::npos;
    if (!hasSo) {
      if (name.compare(0, 3, "lib") != 0) name = "lib" + name;
      name += ".so";
    }
  }
  // The name and its terminator must fit; otherwise out is emptied.
  if (name.size() + 1 > size) {
    out[0] = 0;
    return -1;
  }
  memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}

int DlLoadLib(const ORV_UTF16* path, DL_HDL* hdl) {
  if (hdl) *hdl = -1;
  // The first call marks all slots free.
  if (gSlotsUnset) {
    for (auto& s : gSlots) s.state = kSlotFree;
    gSlotsUnset = false;
  }
  int slot = -1;
  for (int i = 0; i < DL_MAX_HDLS; ++i)
    if (gSlots[i].state == kSlotFree) {
      slot = i;
      break;
    }
  if (slot < 0) {
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadLib: no free handle (max %d)", DL_MAX_HDLS);
    return DL_ERR_NO_HANDLE;
  }
  std::string shown = osint::ToUtf8(path);
  // Checked after a slot is found, so a full table is reported first.
  if (path && strlenU16(path) > DL_MAX_PATH - 1) {
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadLib: path too long (max %d)", DL_MAX_PATH);
    return DL_ERR_INVALID;
  }
  // Room for 99 units at up to 4 UTF-8 bytes each plus the added "lib" and ".so". A name that
  // still does not fit leaves file empty, and the empty-name check below refuses it.
  char file[4 * DL_MAX_PATH + 16];
  DlPlatformName(path, file, sizeof file);
  clearLoaderError();
  // An empty name would give the program itself: it is refused as not found.
  void* module = file[0] ? OsSys()->dlopen(file, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!module) {
    takeLoaderError();
    if (lastError().empty()) lastError() = "cannot open shared object file: empty name";
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadLib: LoadLibrary(%s) Error %d", shown.c_str(),
               NT_ERROR_MOD_NOT_FOUND);
    traceSystemText(1, NT_ERROR_MOD_NOT_FOUND, lastError());
    return DL_ERR_SYSTEM;
  }
  // The slot is filled only after a successful load; on failure it stays free.
  gSlots[slot].module = module;
  gSlots[slot].state = kSlotUsed;
  copyPath(gSlots[slot].path, path);
  if (hdl) *hdl = slot;
  osint::TrcLine(osint::TRC_DEFAULT, 2, "load shared library (%s), hdl %d\n", shown.c_str(), slot);
  std::string used = modulePath(module);
  // Only paths under 255 characters are traced.
  if (!used.empty() && used.size() < 255)
    osint::TrcLine(osint::TRC_DEFAULT, 2, "    using \"%s\"\n", used.c_str());
  return DL_OK;
}

int DlUnloadLib(DL_HDL* hdl) {
  // A null hdl is treated as the invalid handle -1.
  DL_HDL h = hdl ? *hdl : -1;
  if (!validHandle(h)) {
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlUnloadLib: invalid handle (%d)\n", h);
    return DL_ERR_INVALID;
  }
  DlSlot& s = gSlots[h];
  std::string shown = osint::ToUtf8(s.path);
  clearLoaderError();
  // If unloading fails, the slot, its path and *hdl are left unchanged.
  if (OsSys()->dlclose(s.module) != 0) {
    takeLoaderError();
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlUnloadLib: FreeLibrary(%s) Error %d", shown.c_str(),
               NT_ERROR_INVALID_PARAMETER);
    traceSystemText(1, NT_ERROR_INVALID_PARAMETER, lastError());
    return DL_ERR_UNLOAD;
  }
  osint::TrcLine(osint::TRC_DEFAULT, 2, "unload shared library (%s), hdl %d\n", shown.c_str(), h);
  s.module = nullptr;
  s.state = kSlotFree;
  s.path[0] = 0;
  *hdl = -1;
  return DL_OK;
}

int DlLoadFunc(DL_HDL hdl, const ORV_UTF16* name, void* /*unused*/, DL_FUNC* func) {
  if (!validHandle(hdl)) {
    OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadFunc: invalid handle (%d)", hdl);
    return DL_ERR_INVALID;
  }
  std::string entry = osint::ToUtf8(name);
  clearLoaderError();
  // An empty name is not looked up and is reported as a missing entry.
  void* addr = entry.empty() ? nullptr : OsSys()->dlsym(gSlots[hdl].module, entry.c_str());
  if (!addr) {
    takeLoaderError();
    if (lastError().empty()) lastError() = "undefined symbol: " + entry;
    // A missing entry is traced at level 3, not as an error.
    osint::TrcLine(osint::TRC_DEFAULT, 3, "DlLoadFunc: GetProcAddress(%s) Error %d\n", entry.c_str(),
                   NT_ERROR_PROC_NOT_FOUND);
    traceSystemText(3, NT_ERROR_PROC_NOT_FOUND, lastError());
    return DL_ERR_SYSTEM;
  }
  if (func) *func = reinterpret_cast<DL_FUNC>(addr);
  osint::TrcLine(osint::TRC_DEFAULT, 3, "load shared func (%s) from %s\n", entry.c_str(),
                 osint::ToUtf8(gSlots[hdl].path).c_str());
  return DL_OK;
}

int DlSetErrorMode(int selector, int mode) {
  if (selector != 0) return DL_ERR_MODE;
  // Maps mode 0 to 1, -1 to 0 and any other value to 2.
  gErrorMode = (mode == 0) ? 1 : (mode == -1 ? 0 : 2);
  return DL_OK;
}

void DlErrorText(int level, uint32_t code) {
  if (osint::TrcCurrentLevel() < level) return;
  traceSystemText(level, code, osint::ToUtf8(NTErrorText(code)));
}

namespace {

// Only entries with a nonzero count are searched; free entries never match.
DlSharedEntry* findShared(const ORV_UTF16* path) {
  for (auto& e : gShared)
    if (e.refCount != 0 && osint::U16Equal(e.path, path)) return &e;
  return nullptr;
}

// Used when a fresh entry fails after its load: the count stays 0, so the entry is free again.
void releaseShared(DlSharedEntry* e) {
  DlUnloadLib(&e->hdl);
  e->hdl = 0;
  e->path[0] = 0;
}

}  // namespace

// Example: two calls for one path load it once and leave the count at 2; the first
// DlUnloadLibShared leaves 1, the second unloads it.
void* DlLoadLibShared(const ORV_UTF16* funcName, const ORV_UTF16* path) {
  if (!funcName || !path) return nullptr;
  DlSharedEntry* e = findShared(path);
  if (!e) {
    for (auto& cand : gShared)
      if (cand.refCount == 0) {
        e = &cand;
        break;
      }
    if (!e) {
      OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadLib: no free handle (max %d)", DL_MAX_HDLS);
      return nullptr;
    }
    if (path && strlenU16(path) > DL_MAX_PATH - 1) {
      OS_TRC_ERR(osint::TRC_DEFAULT, "DlLoadLib: path too long (max %d)", DL_MAX_PATH);
      return nullptr;
    }
    // Writes the new slot into e->hdl; the path is recorded only after a successful load.
    if (DlLoadLib(path, &e->hdl) != DL_OK) return nullptr;
    copyPath(e->path, path);
  }
  DL_FUNC f = nullptr;
  if (DlLoadFunc(e->hdl, funcName, nullptr, &f) != DL_OK) {
    // Only a fresh entry (count 0) is unloaded; a library that already holds references stays
    // loaded.
    if (e->refCount == 0) releaseShared(e);
    return nullptr;
  }
  // The entry is called as a function with no arguments that returns a pointer.
  void* r = reinterpret_cast<void* (*)(void)>(f)();
  // A null result from a fresh load unloads it; on an entry already in use, a null result still
  // adds a reference.
  if (!r && e->refCount == 0) {
    releaseShared(e);
    return nullptr;
  }
  ++e->refCount;
  return r;
}

int DlUnloadLibShared(const ORV_UTF16* path) {
  DlSharedEntry* e = path ? findShared(path) : nullptr;
  if (!e) return DL_ERR_UNLOAD;
  // At zero, the entry is freed whether or not DlUnloadLib succeeds; its code is returned.
  if (--e->refCount > 0) return DL_OK;
  int rc = DlUnloadLib(&e->hdl);
  e->hdl = 0;
  e->path[0] = 0;
  return rc;
}

int DlSharedCount(const ORV_UTF16* path) {
  DlSharedEntry* e = path ? findShared(path) : nullptr;
  return e ? e->refCount : 0;
}
