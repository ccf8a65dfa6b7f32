// I18N initialisation and the ICU binding.
//
// Map:
//   state ............ slots, flags, handles, the library record
//   C-library forms .. what the stubs answer without ICU
//   stubs ............ first call runs loadIcu(0)
//   loader helpers ... nlsui_dlopen / dlsym / dlclose, PATH, joins, copies
//   binding .......... the entry-point groups and their binders
//   initialisation ... load the common and i18n libraries, data check,
//                      version report, emergency mode, loadIcu
//
// ICU entry points carry the version of the library in their names
// ("u_toupper_72"); the suffix is taken from the file name of the common
// library that was loaded, so a library of another version binds by its own
// names or not at all. Of all bound entry points only the nine character
// functions and the three version functions are called; the other groups
// are bound to decide the outcome of the initialisation, and are kept as
// untyped entry words.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>

#include "text/nlsui.h"

#ifndef NLSUI_FIXED_ICU_DIR
// Build-time default for the fixed ICU directory; a definition given to the compiler replaces it,
// and NlsuiIcuWhere.fixedDir starts out pointing at it.
#define NLSUI_FIXED_ICU_DIR "/opt/orv/icu"
#endif

// ---- state ------------------------------------------------------------------------

NlsuiCtypeSlotTable NlsuiCtypeSlots = {
    isalnumU16Stub, isalphaU16Stub, iscntrlU16Stub, islowerU16Stub, isprintU16Stub,
    isspaceU16Stub, isupperU16Stub, tolowerU16Stub, toupperU16Stub,
};

namespace {

// Default library record: the common and i18n lists try the versioned file name first and then the
// unversioned one, and the data list has a single name.
const IcuLibraryRecord kIcuRecord = {
    "72",
    "72",
    "libicuuc.so.72:libicuuc.so",
    "libicudata.so.72",
    "libicui18n.so.72:libicui18n.so",
};
const char* const kCompatibleVersions[] = {"72", nullptr};

// Set once by finish at the end of the first initialisation; from then on usesCLibrary is true, so
// any stub still in a slot answers through the C library instead of loading again.
std::atomic<bool> gIcuDone{false};
// Set by nlsui_wctypeOn and cleared by nlsui_wctypeOff and finish; while it is set, the stubs
// answer through the C library even before any load.
std::atomic<bool> gWctypeMode{false};
// Stays -1 unless an initialisation succeeded; initCommon returns it on every later call, so a
// repeated loadIcu reports 1 after an earlier failure and 0 after an earlier success.
int gInitResult = -1;
// Guards the i18n step so that loadIcu and nlsui_initI18n run it at most once between them.
bool gI18nRan = false;
int gI18nResult = -1;

// gCommonLib is null after a failed search or after the emergency mode closed it, and runI18nStep
// reads that as no ICU.
void* gCommonLib = nullptr;
void* gI18nLib = nullptr;
// Version suffix of the entry-point names ("_72"), taken from the common
// library's file name.
char gSuffix[16] = "";
// Copies of the record's i18n list and sub-directory, made once the common library has loaded;
// loadI18nLib searches with them.
char gI18nNames[512] = "";
char gSubDir[512] = "";

// Recursive because loadIcu locks it again when it is entered from initFromStub on the same
// thread.
std::recursive_mutex gInitMutex;

}  // namespace

NlsuiIcuLocation NlsuiIcuWhere = {&kIcuRecord, NLSUI_FIXED_ICU_DIR};

const char* const* nlsui_getCompatibleVersions() { return kCompatibleVersions; }
const IcuLibraryRecord* nlsui_getIcuRecord() { return NlsuiIcuWhere.record; }

// ---- C-library forms ------------------------------------------------------------------
// Each slot's class bits (upper 0x1, lower 0x2, digit 0x4, space 0x8, punct
// 0x10, control 0x20, blank 0x40, alpha 0x100) map to the C library's
// classification functions; the answers follow the process locale.

namespace {

// True when c is in any class whose bit is set in mask; the tests short-circuit, so mask 0x103
// with 'a' stops at iswlower.
bool inClasses(int32_t c, unsigned mask) {
  wint_t w = (wint_t)c;
  return ((mask & 0x001) && iswupper(w)) || ((mask & 0x002) && iswlower(w)) ||
         ((mask & 0x004) && iswdigit(w)) || ((mask & 0x008) && iswspace(w)) ||
         ((mask & 0x010) && iswpunct(w)) || ((mask & 0x020) && iswcntrl(w)) ||
         ((mask & 0x040) && iswblank(w)) || ((mask & 0x100) && iswalpha(w));
}

// The acquire load pairs with the release store in finish, so a thread that sees the
// initialisation done also sees the slots it wrote.
bool usesCLibrary() { return gIcuDone.load(std::memory_order_acquire) || gWctypeMode.load(); }

// Called from a stub after an unlocked check; the check repeats under the lock, so concurrent
// first calls run loadIcu once and the later callers find it done.
void initFromStub() {
  std::lock_guard<std::recursive_mutex> lock(gInitMutex);
  if (!usesCLibrary()) loadIcu(0);
}

}  // namespace

// ---- stubs ---------------------------------------------------------------------------

namespace {

// A class stub answers from the slot the first load installs, or, once the C
// library classifies, from the C library by the slot's class bits.
uint8_t classStub(int32_t c, NlsuiClassFn NlsuiCtypeSlotTable::*slot, unsigned mask) {
  // After loadIcu the slot holds either an ICU function or this same stub; in the second case the
  // repeated call takes the C-library branch, because the initialisation is now done.
  if (!usesCLibrary()) {
    initFromStub();
    return (NlsuiCtypeSlots.*slot)(c);
  }
  return inClasses(c, mask) ? 1 : 0;
}

}  // namespace

// Masks: isalnum 0x107 is upper, lower, digit and alpha; isalpha 0x103 is upper, lower and alpha;
// isprint 0x157 adds punct and blank to the alphanumeric bits, so a blank counts as printable.
uint8_t isalnumU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::isalnum, 0x107); }
uint8_t isalphaU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::isalpha, 0x103); }
uint8_t iscntrlU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::iscntrl, 0x020); }
uint8_t islowerU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::islower, 0x002); }
uint8_t isprintU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::isprint, 0x157); }
uint8_t isspaceU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::isspace, 0x008); }
uint8_t isupperU16Stub(int32_t c) { return classStub(c, &NlsuiCtypeSlotTable::isupper, 0x001); }

int32_t tolowerU16Stub(int32_t c) {
  if (!usesCLibrary()) {
    initFromStub();
    return NlsuiCtypeSlots.tolower(c);
  }
  // Only the low 16 bits are kept, to match the ORV_UTF16 that tolowerU16 and toupperU16 return.
  return (int32_t)(towlower((wint_t)c) & 0xFFFF);
}

int32_t toupperU16Stub(int32_t c) {
  if (!usesCLibrary()) {
    initFromStub();
    return NlsuiCtypeSlots.toupper(c);
  }
  return (int32_t)(towupper((wint_t)c) & 0xFFFF);
}

// Calls the isprint slot directly, so it triggers the first load like any other slot call; only
// 0x20 is excluded, not other blanks.
uint8_t isgraphU16(int32_t c) { return (NlsuiCtypeSlots.isprint(c) && c != 0x20) ? 1 : 0; }

// With the C-library forms, a blank other than 0x20 is printable and not alphanumeric, so it
// counts as punctuation here.
uint8_t ispunctU16(int32_t c) {
  return (NlsuiCtypeSlots.isprint(c) && !NlsuiCtypeSlots.isalnum(c) && c != 0x20) ? 1 : 0;
}

// Plain ASCII ranges: no slot, so no load and no dependence on the locale.
uint8_t isxdigitU16(int32_t c) {
  return ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) ? 1 : 0;
}

// ---- loader helpers ----------------------------------------------------------------------

void* nlsui_dlopen(const char* name, const char* kind) {
  // The name plus its terminator must fit in NLSUI_MAX_PATH_LN bytes, so a 1024-character name is
  // refused without calling dlopen.
  if (strlen(name) + 1 > NLSUI_MAX_PATH_LN) {
    NLSUI_TRC(NLSUI_TRC_LOW, "Length of libname %s exceeds MAX_PATH_LN %d. nlsui_dlopen failed.",
              name, NLSUI_MAX_PATH_LN);
    return nullptr;
  }
  // Cleared so that the error number traced on failure comes from this call; RTLD_NOW makes a
  // library with unresolved references fail here rather than at its first use.
  errno = 0;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Library handle for %s: %p", name, handle);
    return handle;
  }
  int err = errno;
  const char* why = dlerror();
  NLSUI_TRC(NLSUI_TRC_HIGH, "Could not open %s shared library %s", kind, name);
  NLSUI_TRC(NLSUI_TRC_HIGH, "Error number: %d", err);
  NLSUI_TRC(NLSUI_TRC_HIGH, "%s", why ? why : "");
  return nullptr;
}

void* nlsui_dlsym(void* handle, const char* name, void* fallback) {
  dlerror();
  void* p = dlsym(handle, name);
  if (p) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Function pointer for %s: %p", name, p);
    return p;
  }
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "dlsym %s failed with error: %d", name, errno);
  // bindGroup passes null as the fallback, so a missing name leaves a null entry and fails the
  // group.
  return fallback;
}

int nlsui_dlclose(void* handle) {
  int rc = dlclose(handle);
  if (rc != 0) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Could not close shared library handle %p", handle);
    const char* why = dlerror();
    NLSUI_TRC(NLSUI_TRC_HIGH, "Error number: %d", errno);
    NLSUI_TRC(NLSUI_TRC_HIGH, "%s", why ? why : "");
  }
  return rc;
}

namespace {

// False from nlsui_setPath until nlsui_resetPath; a second set in that span is refused, so the
// saved value is never overwritten by the changed one.
bool gPathUnchanged = true;
// "PATH=" and the value before the change; never destroyed: a thread may
// still be in a call while exit() on another runs the static destructors.
std::string& gSavedPath = *new std::string;
bool gPathWasSet = false;

}  // namespace

// The list separator of PATH is ':' here.
void nlsui_setPath(const char* dir) {
  if (!gPathUnchanged) {
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Unnecessary call of nlsui_setPath(), PATH will not be changed.");
    return;
  }
  const char* old = getenv("PATH");
  gPathWasSet = old != nullptr;
  // Saved with its "PATH=" prefix for the trace; nlsui_resetPath skips those five characters when
  // it restores the value.
  gSavedPath = std::string("PATH=") + (old ? old : "");
  // dir goes first: dir "/opt/orv/icu/72" and PATH "/usr/bin" give "/opt/orv/icu/72:/usr/bin";
  // without a PATH the new value is dir alone.
  std::string value = std::string(dir) + (old ? std::string(":") + old : std::string());
  setenv("PATH", value.c_str(), 1);
  nlsui_emptyLine(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_HIGH, "Environment variable set:  PATH=%s", value.c_str());
  gPathUnchanged = false;
}

void nlsui_resetPath() {
  if (gPathUnchanged) return;
  // A PATH that was unset before the change comes back as an empty value.
  setenv("PATH", gSavedPath.c_str() + 5, 1);
  nlsui_emptyLine(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_HIGH, "Environment variable reset:  %s", gSavedPath.c_str());
  gPathUnchanged = true;
}

void nlsui_pathJoin(const char* dir, const char* name, char* out) {
  char copy[NLSUI_MAX_PATH_LN];
  // out is cleared before dir is read, so an aliased dir is copied first (truncated to 1023
  // bytes).
  if (out == dir) {
    strncpy(copy, dir, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    dir = copy;
  }
  out[0] = 0;
  size_t dl = strlen(dir);
  // Two extra bytes for the '/' and the terminator: a 1000-byte dir and a 22-byte name need
  // exactly 1024 bytes and fit; one byte more leaves out empty.
  if (dl + strlen(name) + 2 > NLSUI_MAX_PATH_LN) {
    NLSUI_TRC(NLSUI_TRC_LOW, "Path %s/%s exceeds MAX_PATH_LN", dir, name);
    return;
  }
  memcpy(out, dir, dl + 1);
  // No '/' is added after an empty dir or one that already ends in '/': "" and "lib" give "lib",
  // and "/a/" and "lib" give "/a/lib".
  if (dl > 0 && dir[dl - 1] != '/') strcat(out, "/");
  strcat(out, name);
}

void nlsui_strcpy(char* dst, const char* src, int size) {
  size_t n = strlen(src);
  // Truncates to size-1 bytes plus the terminator, so size 4 and "abcdef" give "abc"; a size of 0
  // or less writes nothing.
  if ((long)n + 1 > size) {
    NLSUI_TRC(NLSUI_TRC_LOW, "strcpy error: Source array %s has length %d. It exceeds the ... ",
              src, (int)n + 1);
    NLSUI_TRC(NLSUI_TRC_LOW, "... destination array %.*s (length %d) and will be truncated.",
              (int)strnlen(dst, (size_t)size), dst, size);
    if (size <= 0) return;
    memcpy(dst, src, (size_t)size - 1);
    dst[size - 1] = 0;
    return;
  }
  memcpy(dst, src, n + 1);
}

void nlsui_strcat(char* dst, const char* src, int size) {
  // strnlen bounds the scan to size, so a dst with no terminator in its first size bytes gives
  // have == size and is left unchanged below.
  size_t have = strnlen(dst, (size_t)size);
  size_t n = strlen(src);
  if ((long)(have + n + 1) > size) {
    NLSUI_TRC(NLSUI_TRC_LOW,
              "strcat error: Source array %s has length %d. After concatenation ... ", src,
              (int)n + 1);
    NLSUI_TRC(NLSUI_TRC_LOW,
              "... it would exceed the destination array %.*s (length %d). It will be truncated.",
              (int)have, dst, size);
    if (size <= 0 || have >= (size_t)size) return;
    // Room left before the final terminator: size 8, dst "abc" and src "defgh" need 9 bytes, so
    // room is 4 and dst becomes "abcdefg".
    size_t room = (size_t)size - 1 - have;
    memcpy(dst + have, src, room);
    dst[size - 1] = 0;
    return;
  }
  memcpy(dst + have, src, n + 1);
}

void nlsui_abort() { abort(); }

// ---- binding ------------------------------------------------------------------------------

namespace {

enum class IcuLib { common, i18n };

struct IcuGroup {
  const char* const* names;
  int count;
  IcuLib lib;
  void** fns;      // one entry word per name, null until bound
  // Set only by a complete bind; a failed bind leaves it unchanged, and noCollation clears it for
  // the collation group.
  int available;   // 1 once every entry is bound
};

const char* const kCommonNames[] = {
    "u_errorName", "u_getVersion", "u_versionToString", "u_getUnicodeVersion",
    "u_charType", "u_getIntPropertyValue", "u_charDirection", "u_getPropertyEnum",
    "u_getPropertyValueName", "u_setMemoryFunctions", "u_init", "u_cleanup",
    "uenum_unext", "uenum_count"};
// Positions of the three version functions in kCommonNames and gCommonFns; they must follow the
// order of the names above.
enum { kGetVersion = 1, kVersionToString = 2, kGetUnicodeVersion = 3 };
// The character group in binding order; see installCtype for the slots.
const char* const kCtypeNames[] = {"u_toupper", "u_tolower", "u_isalnum",
                                   "u_isalpha", "u_iscntrl", "u_islower",
                                   "u_isprint", "u_isspace", "u_isupper"};
const char* const kBidiNames[] = {
    "ubidi_open", "ubidi_close", "ubidi_setInverse", "ubidi_setPara", "ubidi_writeReordered",
    "ubidi_getLogicalMap", "ubidi_getVisualMap", "ubidi_getLevelAt", "u_charMirror"};
const char* const kShapingNames[] = {"u_shapeArabic"};
const char* const kNormNames[] = {
    "unorm_normalize", "unorm_quickCheck", "unorm_quickCheckWithOptions",
    "unorm_isNormalized", "unorm_isNormalizedWithOptions", "unorm_next",
    "unorm_previous", "unorm_concatenate", "unorm_compare"};
const char* const kBreakNames[] = {
    "ubrk_open", "ubrk_openRules", "ubrk_safeClone", "ubrk_close", "ubrk_setText",
    "ubrk_current", "ubrk_next", "ubrk_previous", "ubrk_first", "ubrk_last",
    "ubrk_preceding", "ubrk_following", "ubrk_getAvailable", "ubrk_countAvailable",
    "ubrk_isBoundary", "ubrk_getRuleStatus", "ubrk_getLocaleByType", "uloc_getDefault"};
const char* const kIdnaNames[] = {"uidna_toASCII", "uidna_toUnicode", "uidna_IDNToASCII",
                                  "uidna_IDNToUnicode", "uidna_compare"};
const char* const kCollNames[] = {"ucol_open", "ucol_close", "ucol_setStrength",
                                  "ucol_getSortKey", "ucol_strcoll", "ucol_getLocaleByType"};
const char* const kTransNames[] = {
    "utrans_openU", "utrans_openInverse", "utrans_close", "utrans_getUnicodeID",
    "utrans_setFilter", "utrans_countAvailableIDs", "utrans_openIDs", "utrans_transUChars"};

template <size_t N>
constexpr int countOf(const char* const (&)[N]) { return (int)N; }

void* gCommonFns[countOf(kCommonNames)];
void* gCtypeFns[countOf(kCtypeNames)];
void* gBidiFns[countOf(kBidiNames)];
void* gShapingFns[countOf(kShapingNames)];
void* gNormFns[countOf(kNormNames)];
void* gBreakFns[countOf(kBreakNames)];
void* gIdnaFns[countOf(kIdnaNames)];
void* gCollFns[countOf(kCollNames)];
void* gTransFns[countOf(kTransNames)];

#define NLSUI_GROUP(names, fns, lib) {names, countOf(names), lib, fns, 0}
IcuGroup gCommon = NLSUI_GROUP(kCommonNames, gCommonFns, IcuLib::common);
IcuGroup gCtype = NLSUI_GROUP(kCtypeNames, gCtypeFns, IcuLib::common);
IcuGroup gBidi = NLSUI_GROUP(kBidiNames, gBidiFns, IcuLib::common);
IcuGroup gShaping = NLSUI_GROUP(kShapingNames, gShapingFns, IcuLib::common);
IcuGroup gNorm = NLSUI_GROUP(kNormNames, gNormFns, IcuLib::common);
IcuGroup gBreak = NLSUI_GROUP(kBreakNames, gBreakFns, IcuLib::common);
IcuGroup gIdna = NLSUI_GROUP(kIdnaNames, gIdnaFns, IcuLib::common);
IcuGroup gColl = NLSUI_GROUP(kCollNames, gCollFns, IcuLib::i18n);
IcuGroup gTrans = NLSUI_GROUP(kTransNames, gTransFns, IcuLib::i18n);
#undef NLSUI_GROUP
// initCommon and runI18nStep both ask for the common group; once it is bound, later calls return 0
// without looking the names up again.
bool gCommonBoundOnce = false;

// Binds the group's entries in order; the first missing one fails the group.
int bindGroup(IcuGroup& g) {
  // Collation and transliteration are looked up in the i18n library and all other groups in the
  // common one; a null handle fails the group at its first name.
  void* lib = g.lib == IcuLib::common ? gCommonLib : gI18nLib;
  for (int i = 0; i < g.count; i++) {
    char name[128];
    // "u_toupper" with suffix "_72" gives "u_toupper_72"; with an empty suffix the plain name is
    // looked up.
    snprintf(name, sizeof name, "%s%s", g.names[i], gSuffix);
    g.fns[i] = lib ? nlsui_dlsym(lib, name, nullptr) : nullptr;
    if (!g.fns[i]) {
      NLSUI_TRC(NLSUI_TRC_LOW, "symbol load \"%s\" failed", name);
      NLSUI_TRC(NLSUI_TRC_LOW, "Last error number: %d ", errno);
      return -1;
    }
  }
  g.available = 1;
  return 0;
}

int bindCommon() {
  if (gCommonBoundOnce) return 0;
  if (bindGroup(gCommon) != 0) return -1;
  gCommonBoundOnce = true;
  return 0;
}

template <typename Fn>
Fn entry(void* p) { return reinterpret_cast<Fn>(p); }

// The character group goes into the slots only when it is complete, so a
// failed rebinding never leaves a null slot behind.
int bindCtype() {
  if (bindGroup(gCtype) != 0) return -1;
  // Built in a local copy and assigned whole, so the slots change only after all nine entries
  // bound; the indices follow kCtypeNames.
  NlsuiCtypeSlotTable t = NlsuiCtypeSlots;
  t.toupper = entry<NlsuiCaseFn>(gCtypeFns[0]);
  t.tolower = entry<NlsuiCaseFn>(gCtypeFns[1]);
  t.isalnum = entry<NlsuiClassFn>(gCtypeFns[2]);
  t.isalpha = entry<NlsuiClassFn>(gCtypeFns[3]);
  t.iscntrl = entry<NlsuiClassFn>(gCtypeFns[4]);
  t.islower = entry<NlsuiClassFn>(gCtypeFns[5]);
  t.isprint = entry<NlsuiClassFn>(gCtypeFns[6]);
  t.isspace = entry<NlsuiClassFn>(gCtypeFns[7]);
  t.isupper = entry<NlsuiClassFn>(gCtypeFns[8]);
  NlsuiCtypeSlots = t;
  return 0;
}

// false is used by nlsui_wctypeOn, so the case slots keep their ICU functions; the emergency mode
// passes true and replaces all nine.
void installStubs(bool caseSlotsToo) {
  NlsuiCtypeSlots.isalnum = isalnumU16Stub;
  NlsuiCtypeSlots.isalpha = isalphaU16Stub;
  NlsuiCtypeSlots.iscntrl = iscntrlU16Stub;
  NlsuiCtypeSlots.islower = islowerU16Stub;
  NlsuiCtypeSlots.isprint = isprintU16Stub;
  NlsuiCtypeSlots.isspace = isspaceU16Stub;
  NlsuiCtypeSlots.isupper = isupperU16Stub;
  if (caseSlotsToo) {
    NlsuiCtypeSlots.tolower = tolowerU16Stub;
    NlsuiCtypeSlots.toupper = toupperU16Stub;
  }
}

// ---- initialisation ------------------------------------------------------------------------

// First name of a ':'-separated list.
std::string firstName(const char* names) {
  // "libicuuc.so.72:libicuuc.so" gives "libicuuc.so.72"; a list without ':' is returned whole.
  const char* colon = strchr(names, ':');
  return colon ? std::string(names, (size_t)(colon - names)) : std::string(names);
}

// The version suffix from the loaded file's name: "libicuuc.so.72.1" -> "_72";
// a library without a version in its name exports unsuffixed names.
void takeSuffix(void* handle) {
  gSuffix[0] = 0;
  struct link_map* map = nullptr;
  // Any failure here leaves the suffix empty, and the entry points are then looked up by their
  // plain names.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return;
  char real[PATH_MAX];
  // realpath follows links, so a library opened as "libicuuc.so" that links to "libicuuc.so.72.1"
  // still yields "_72".
  const char* file = realpath(map->l_name, real) ? real : map->l_name;
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  const char* so = strstr(base, ".so.");
  if (!so) return;
  const char* v = so + 4;
  size_t n = strspn(v, "0123456789");
  // The 16 bytes must hold the '_', the digits and a terminator, so more than 14 digits leave the
  // suffix empty.
  if (n == 0 || n > sizeof gSuffix - 2) return;
  gSuffix[0] = '_';
  memcpy(gSuffix + 1, v, n);
  gSuffix[n + 1] = 0;
}

void traceSearchPath(const char* what) {
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Search for %s in environment path LD_LIBRARY_PATH", what);
  const char* p = getenv("LD_LIBRARY_PATH");
  NLSUI_TRC(NLSUI_TRC_HIGH, "LD_LIBRARY_PATH is set to %s ", p ? p : "<not set>");
}

// Tries each name of a ':'-separated list, bare (dir null) or in dir.
void* openFirstOf(const char* names, const char* dir, const char* loadedFormat) {
  char copy[NLSUI_MAX_PATH_LN];
  // strtok_r writes into its argument, so the list is copied first; empty names between separators
  // are skipped.
  snprintf(copy, sizeof copy, "%s", names);
  char* save = nullptr;
  for (char* n = strtok_r(copy, ":", &save); n; n = strtok_r(nullptr, ":", &save)) {
    char path[NLSUI_MAX_PATH_LN];
    if (dir) {
      nlsui_pathJoin(dir, n, path);
      if (!path[0]) continue;
    } else {
      snprintf(path, sizeof path, "%s", n);
    }
    void* h = nlsui_dlopen(path, "ICU");
    if (h) {
      // loadedFormat is the format string and the path its only argument, so it must contain a
      // single %s.
      NLSUI_TRC(NLSUI_TRC_MEDIUM, loadedFormat, path);
      return h;
    }
  }
  return nullptr;
}

bool fixedDirExists() {
  struct stat st;
  return NlsuiIcuWhere.fixedDir && stat(NlsuiIcuWhere.fixedDir, &st) == 0;
}

// Tries the bare names first, which the dynamic loader resolves through its own search, then the
// record's sub-directory of the fixed directory unless NO_ORV_ICU_PATH is set; callers test
// gCommonLib rather than the returned record.
const IcuLibraryRecord* loadCommonLib() {
  const IcuLibraryRecord* rec = NlsuiIcuWhere.record;
  NLSUI_TRC(NLSUI_TRC_HIGH, "Program is compiled with ICU version %s", rec->version);
  for (const char* const* v = kCompatibleVersions; *v; v++)
    NLSUI_TRC(NLSUI_TRC_HIGH, "Found compatible version: %s %s %s %s", *v, rec->commonLibs,
              rec->dataLibs, rec->i18nLibs);
  nlsui_emptyLine(NLSUI_TRC_HIGH);
  traceSearchPath("libicuuc");
  for (const char* const* v = kCompatibleVersions; *v; v++) {
    gCommonLib = openFirstOf(rec->commonLibs, nullptr, "Loaded ICU common lib: %s");
    if (gCommonLib) return rec;
  }
  if (fixedDirExists() && !getenv("NO_ORV_ICU_PATH")) {
    nlsui_emptyLine(NLSUI_TRC_HIGH);
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Search for libicuuc in %s", NlsuiIcuWhere.fixedDir);
    for (const char* const* v = kCompatibleVersions; *v; v++) {
      char dir[NLSUI_MAX_PATH_LN];
      nlsui_pathJoin(NlsuiIcuWhere.fixedDir, rec->subDirectory, dir);
      // PATH is prefixed only around the two loads and restored before the result is checked.
      nlsui_setPath(dir);
      // The common library names its data library without a path; loaded
      // from here first, the data library of this directory satisfies it.
      void* data = openFirstOf(rec->dataLibs, dir, "Loaded ICU data lib: %s");
      gCommonLib = openFirstOf(rec->commonLibs, dir, "Loaded ICU common lib: %s");
      nlsui_resetPath();
      if (gCommonLib) return rec;
      if (data) nlsui_dlclose(data);
    }
  }
  // With the default record the message lists "libicuuc.so.72, libicudata.so.72,
  // libicui18n.so.72".
  std::string list = firstName(rec->commonLibs) + ", " + firstName(rec->dataLibs) + ", " +
                     firstName(rec->i18nLibs);
  NLSUI_TRC(NLSUI_TRC_LOW,
            "Could not open the ICU common library.\n"
            "   The following files must be in the path described by\n"
            "   the environment variable \"LD_LIBRARY_PATH\":\n   %s",
            list.c_str());
  return nullptr;
}

void* loadI18nLib() {
  nlsui_emptyLine(NLSUI_TRC_HIGH);
  traceSearchPath("libicui18n");
  void* h = openFirstOf(gI18nNames, nullptr, "Loaded ICU i18n lib: %s from environment path");
  if (h) return h;
  if (fixedDirExists()) {
    nlsui_emptyLine(NLSUI_TRC_HIGH);
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Search for libicui18n in %s", NlsuiIcuWhere.fixedDir);
    char dir[NLSUI_MAX_PATH_LN];
    nlsui_pathJoin(NlsuiIcuWhere.fixedDir, gSubDir, dir);
    if (dir[0]) h = openFirstOf(gI18nNames, dir, "Loaded ICU i18n lib: %s");
    if (h) return h;
  }
  NLSUI_TRC(NLSUI_TRC_LOW, "Could not open the ICU i18n library");
  return nullptr;
}

int checkIcuData() {
  // Runs through the case slot that bindCtype has just filled: a working ICU maps U+0101 to its
  // capital U+0100, so an unchanged result fails the check.
  if (NlsuiCtypeSlots.toupper(0x101) != 0x101) return 0;
  NLSUI_TRC(NLSUI_TRC_LOW, "ICU data shared lib does not behave correctly.");
  return -1;
}

void reportIcuVersions() {
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Compiled with ICU version %s", NlsuiIcuWhere.record->version);
  uint8_t version[4] = {0, 0, 0, 0};
  char text[32] = "";
  // These were bound by bindCommon before this runs; each version is written into four bytes and
  // rendered into the 32-byte buffer.
  auto getVersion = entry<void (*)(uint8_t*)>(gCommonFns[kGetVersion]);
  auto toString = entry<void (*)(const uint8_t*, char*)>(gCommonFns[kVersionToString]);
  auto unicodeVersion = entry<void (*)(uint8_t*)>(gCommonFns[kGetUnicodeVersion]);
  getVersion(version);
  toString(version, text);
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Running with ICU version %s", text);
  unicodeVersion(version);
  toString(version, text);
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "ICU uses Unicode version %s", text);
}

void sevenBitFallback(int force) {
  // Without force or the variable the process ends; an exit status of -1 reaches a waiting parent
  // as 255.
  if (!force && !getenv("NLSUI_7BIT_FALLBACK")) {
    NLSUI_TRC(NLSUI_TRC_HIGH,
              "Terminating.\n"
              "   You may set the environment variable NLSUI_7BIT_FALLBACK to run the program\n"
              "   without the ICU libraries in an emergency mode.");
    exit(-1);
  }
  // All nine stubs go in before the common library is closed, so no slot points into unloaded
  // code; after finish they answer through the C library.
  installStubs(true);
  NLSUI_TRC(NLSUI_TRC_LOW, "Unicode ctype functions are replaced with wctype functions");
  const char* locale = setlocale(LC_ALL, nullptr);
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Locale is currently set to: %s", locale ? locale : "");
  // With gCommonLib null, runI18nStep takes its no-ICU branch and disables collation.
  if (gCommonLib) {
    nlsui_dlclose(gCommonLib);
    gCommonLib = nullptr;
  }
}

void noCollation() {
  nlsui_emptyLine(NLSUI_TRC_LOW);
  NLSUI_TRC(NLSUI_TRC_LOW, "ICU collation will not be used");
  gColl.available = 0;
}

void closeI18nLib() {
  NLSUI_TRC(NLSUI_TRC_LOW, "%s is closed again", firstName(NlsuiIcuWhere.record->i18nLibs).c_str());
  if (gI18nLib) {
    nlsui_dlclose(gI18nLib);
    gI18nLib = nullptr;
  }
}

// Ends the initialisation with its outcome.
int finish(int result) {
  // A failure leaves gInitResult at -1, which later calls of initCommon return.
  if (result == 0) gInitResult = 0;
  // Once gIcuDone is set, usesCLibrary is true regardless of this flag.
  gWctypeMode = false;
  gIcuDone.store(true, std::memory_order_release);
  return result;
}

int initCommon(int force) {
  // Any earlier run, including one ended by finish(1), stops the load from repeating.
  if (usesCLibrary()) return gInitResult;
  loadCommonLib();
  if (!gCommonLib) {
    sevenBitFallback(force);
    return finish(1);
  }
  takeSuffix(gCommonLib);
  nlsui_strcpy(gI18nNames, NlsuiIcuWhere.record->i18nLibs, (int)sizeof gI18nNames);
  nlsui_strcpy(gSubDir, NlsuiIcuWhere.record->subDirectory, (int)sizeof gSubDir);
  // Without the common group the stubs stay and answer through the C library.
  if (bindCommon() != 0) return finish(1);
  // A partial character group leaves the stubs in the slots, and a failed data check leaves ICU
  // functions there; the emergency mode then replaces either with stubs or ends the process.
  if (bindCtype() != 0 || checkIcuData() != 0) {
    sevenBitFallback(force);
    return finish(1);
  }
  // A missing entry in any of these groups makes the result 1 while ICU's character functions stay
  // in the slots; the version report runs only when all of them bound.
  for (IcuGroup* g : {&gBidi, &gShaping, &gNorm, &gBreak, &gIdna})
    if (bindGroup(*g) != 0) return finish(1);
  reportIcuVersions();
  return finish(0);
}

void runI18nStep() {
  // Each failure branch leaves gI18nResult at -1; only the branch that binds both i18n groups sets
  // it to 0.
  if (!gCommonLib) {
    gI18nLib = nullptr;
    noCollation();
  } else if (!(gI18nLib = loadI18nLib())) {
    closeI18nLib();
    noCollation();
  } else if (bindCommon() != 0) {
    closeI18nLib();
  } else if (bindGroup(gColl) != 0) {
    closeI18nLib();
    noCollation();
  } else if (bindGroup(gTrans) != 0) {
    closeI18nLib();
  } else {
    gI18nResult = 0;
  }
  gI18nRan = true;
}

}  // namespace

// Holds the lock for the whole initialisation, so stubs on other threads wait in initFromStub
// until the slots are final; 1 and -1 from initCommon both become 1.
int loadIcu(int force) {
  std::lock_guard<std::recursive_mutex> lock(gInitMutex);
  nlsui_readTraceLevel();
  int r = initCommon(force);
  // The i18n step runs after the common part and depends on gCommonLib, so a missing or closed
  // common library disables collation.
  if (!gI18nRan) runI18nStep();
  nlsui_emptyLine(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_HIGH, "loadIcu() was called");
  return r != 0 ? 1 : 0;
}

int nlsui_initI18n() {
  std::lock_guard<std::recursive_mutex> lock(gInitMutex);
  // A repeated call returns the stored -1 or 0, while the first call reports a failure as 1.
  if (gI18nRan) return gI18nResult;
  runI18nStep();
  return gI18nResult == 0 ? 0 : 1;
}

// The flag is raised before the stubs go in, so a stub reached during the switch answers through
// the C library; if this runs before the first load, the stubs never load ICU while it holds.
int nlsui_wctypeOn() {
  gWctypeMode = true;
  installStubs(false);
  return 0;
}

int nlsui_wctypeOff() {
  gWctypeMode = false;
  // Binds the character names again from the open common library; if that fails, the stubs stay in
  // the slots. Without a common library nothing is rebound, and before the first load the stubs
  // will load ICU on their next call.
  if (gCommonLib) bindCtype();
  return 0;
}
