// Trace components: named sub-traces with a letter, a level, an indentation
// depth, an optional level hook and optionally a file of their own. A
// component handle points into the component table; every other non-null
// handle is a FILE. Slot 0 is reserved, so at most 1999 components exist.
//
// In this system no component is registered; the handle lookups
// (CTrcHandleFile, CTrcHandleLevel) answer for file handles.
#include <cstring>
#include <new>

#include "diag/trc_int.h"

// Slots 1 up to TrcNextFreeComp - 1 are in use; slot 0 is never handed out, so a handle equal to
// the table base is not taken as a component.
DpTrcComp TrcComps[TRC_MAX_COMPS];
// Starts at 1 because slot 0 is reserved; only the test reset lowers it again.
int TrcNextFreeComp = 1;
// Set by CTrcNewComp when it is called with a nonzero last; CTrcNewComp refuses new components
// after that, while CTrcNewCompFile does not check it.
bool TrcCompsClosed = false;
// Stays false until the first CTrcThrSetLevel; until then CTrcThrGetLevel answers 2147483647 for
// every component.
bool TrcThrLevelActive = false;
// Template copied into each new admin record, and the record used by components whose adm is null.
DpTrcThrAdm TrcDefaultAdm;

namespace {
// The component list handed out by DpTrcSetComps.
ORV_UTF16 TrcCompListBuf[2010];
}  // namespace

// ---------------------------------------------------------------------------
// Handle lookup
// ---------------------------------------------------------------------------

DpTrcComp* trcComp(TrcHandle hdl) {
  // A null handle is neither a component nor reported.
  if (!hdl) return nullptr;
  uintptr_t h = reinterpret_cast<uintptr_t>(hdl);
  uintptr_t base = reinterpret_cast<uintptr_t>(&TrcComps[0]);
  uintptr_t end = reinterpret_cast<uintptr_t>(&TrcComps[TRC_MAX_COMPS]);
  if (h < base || h >= end) return nullptr;
  uintptr_t used = reinterpret_cast<uintptr_t>(&TrcComps[TrcNextFreeComp]);
  // A component handle must lie strictly above slot 0, below the first free slot and on a slot
  // boundary; with TrcNextFreeComp 3 only &TrcComps[1] and &TrcComps[2] pass.
  if (h > base && h < used && (h - base) % sizeof(DpTrcComp) == 0)
    return reinterpret_cast<DpTrcComp*>(hdl);
  // Only pointers into the unused tail are reported; slot 0 or a misaligned pointer into used
  // slots is silently taken as a file.
  if (h >= used) {
    FILE* f = TrcDefaultFile ? TrcDefaultFile : stderr;
    fprintfU16(f,
               u"ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n"
               u"         hdl                      =%p\n"
               u"         ctrcadm                  =%p\n"
               u"         next_free_comp           =%d\n"
               u"         ctrcadm + next_free_comp =%p\n",
               hdl, (void*)TrcComps, TrcNextFreeComp, (void*)&TrcComps[TrcNextFreeComp]);
  }
  // Null tells callers to treat the handle as a FILE.
  return nullptr;
}

// comp must not be null.
DpTrcThrAdm* trcAdmOf(DpTrcComp* comp) {
  return comp->adm ? comp->adm : &TrcDefaultAdm;
}

FILE* trcResolve(TrcHandle hdl, DpTrcComp** compOut) {
  DpTrcComp* comp = trcComp(hdl);
  // The component is stored before the null check, so a null handle also yields a null component.
  if (compOut) *compOut = comp;
  if (!hdl) return stderr;
  if (!comp) return static_cast<FILE*>(hdl);
  DpTrcThrAdm* adm = trcAdmOf(comp);
  // Fallback order: the component's admin file, then the default admin's file, then stderr.
  if (adm->file) return adm->file;
  return TrcDefaultAdm.file ? TrcDefaultAdm.file : stderr;
}

FILE* CTrcHandleFile(TrcHandle hdl) { return trcResolve(hdl, nullptr); }

int CTrcHandleLevel(TrcHandle hdl) {
  DpTrcComp* comp = trcComp(hdl);
  // Files, null handles and components with their own file (letter 0) all report level 3.
  if (!comp || comp->letter == 0) return 3;
  return comp->level;
}

void CTrcHandleInfo(TrcHandle hdl, FILE** file, DpTrcThrAdm** adm) {
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (file) *file = f;
  // The raw adm is returned, so a component without its own record gives null here rather than the
  // default record.
  if (adm) *adm = comp ? comp->adm : nullptr;
}

void CTrcHandleComp(TrcHandle hdl, FILE** file, ORV_UTF16* letter, int* level) {
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (file) *file = f;
  if (letter) *letter = comp ? comp->letter : 0;
  if (level) *level = comp ? comp->level : 0;
}

void CTrcHandleCompInfo(TrcHandle hdl, FILE** file, DpTrcCompInfo* info, DpTrcThrAdm** adm) {
  DpTrcComp* comp;
  FILE* f = trcResolve(hdl, &comp);
  if (file) *file = f;
  if (info) *info = comp ? DpTrcCompInfo{comp->letter, comp->level, comp->depth} : DpTrcCompInfo{0, 0, 0};
  if (adm) *adm = comp ? comp->adm : nullptr;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

DpTrcThrAdm* CTrcIGetThrAdm(int kind) {
  // Any kind other than 2 shares the default record; kind 2 gets a private copy.
  if (kind != 2) return &TrcDefaultAdm;
  DpTrcThrAdm* adm = new (std::nothrow) DpTrcThrAdm;
  if (!adm) {
    fprintfU16(TrcDefaultFile ? TrcDefaultFile : stderr, u"CTrcIGetThrAdm: malloc failed\n");
    return &TrcDefaultAdm;
  }
  *adm = TrcDefaultAdm;
  // The copy keeps the default's other fields, but its time-line and size-check memory start at -1
  // instead of the default's values.
  adm->lastSec = -1;
  adm->lastSecs = -1;
  adm->lastUsecs = -1;
  adm->lastSizeCheck = -1;
  return adm;
}

void CTrcIFreeThrAdm(DpTrcThrAdm* adm) {
  // The default record is static and must never be deleted.
  if (adm && adm != &TrcDefaultAdm) delete adm;
}

// Only ASCII letters change case; every other unit passes through unchanged.
static ORV_UTF16 upper(ORV_UTF16 c) { return (c >= u'a' && c <= u'z') ? (ORV_UTF16)(c - 32) : c; }
static ORV_UTF16 lower(ORV_UTF16 c) { return (c >= u'A' && c <= u'Z') ? (ORV_UTF16)(c + 32) : c; }

int CTrcNewComp(ORV_UTF16 letter, TrcHandle* hdl, CTrcHookFn hook, int last) {
  if (TrcCompsClosed) {
    if (TrcLevel >= 1) {
      DpTrcSetLocation(u"dptrace", 562);
      DpTrcErr(TrcDefaultFile, u"CTrcNewComp called after CTrcLastComp");
    }
    *hdl = nullptr;
    return -1;
  }
  // Closing happens before the initialisation check, so a failing call with last set still closes
  // registration.
  TrcCompsClosed = last != 0;
  if (!TrcDefaultFile || !TrcInitialised) {
    fputsU16(u"*** ERROR => CTrcNewComp: not initialized\n", stderr);
    *hdl = stderr;
    return -1;
  }
  if (TrcNextFreeComp >= TRC_MAX_COMPS) {
    fputsU16(u"*** ERROR => CTrcNewComp: too many comps\n", stderr);
    *hdl = stderr;
    return -1;
  }
  DpTrcComp* c = &TrcComps[TrcNextFreeComp];
  c->letter = upper(letter);
  c->adm = CTrcIGetThrAdm(2);
  // Component M starts at level 3, every other one at 1.
  c->level = c->letter == u'M' ? 3 : 1;
  c->depth = 0;
  c->hook = hook;
  *hdl = c;
  TrcNextFreeComp++;
  // The new hook learns its effective level at once.
  CTrcCallHooks(c);
  return 0;
}

TrcHandle CTrcNewCompFile(const ORV_UTF16* name, int mode, int level) {
  // Marks the trace initialised without checking TrcDefaultFile, and ignores TrcCompsClosed.
  TrcInitialised = true;
  if (TrcNextFreeComp >= TRC_MAX_COMPS) {
    fputsU16(u"*** ERROR => CTrcNewComp: too many comps\n", stderr);
    return nullptr;
  }
  DpTrcComp* c = &TrcComps[TrcNextFreeComp++];
  // Mode 1 truncates the file; any other mode appends.
  FILE* f = CTrcOpen(name, mode == 1 ? u"w" : u"a");
  DpTrcThrAdm* adm = new DpTrcThrAdm;
  *adm = DpTrcThrAdm{f, 2147483647, 0, 0, 0, 0};
  *c = DpTrcComp{0, level, 0, nullptr, adm};
  return c;
}

// ---------------------------------------------------------------------------
// Depth
// ---------------------------------------------------------------------------

int CTrcAddDepth(TrcHandle hdl, int delta) {
  DpTrcLock();
  // Depth is clamped at 0: depth 2 with delta -5 becomes 0. Unknown handles are ignored, and the
  // call still returns 0.
  if (DpTrcComp* c = trcComp(hdl)) c->depth = c->depth + delta < 0 ? 0 : c->depth + delta;
  DpTrcUnlock();
  return 0;
}

int CTrcSetDepth(TrcHandle hdl, int depth) {
  DpTrcLock();
  if (DpTrcComp* c = trcComp(hdl)) c->depth = depth < 0 ? 0 : depth;
  DpTrcUnlock();
  return 0;
}

int CTrcAddDepthAll(int delta) {
  DpTrcLock();
  // Slot 0 is skipped; it never holds a component.
  for (int i = 1; i < TrcNextFreeComp; i++)
    TrcComps[i].depth = TrcComps[i].depth + delta < 0 ? 0 : TrcComps[i].depth + delta;
  DpTrcUnlock();
  return 0;
}

int CTrcSetDepthAll(int depth) {
  DpTrcLock();
  for (int i = 1; i < TrcNextFreeComp; i++) TrcComps[i].depth = depth < 0 ? 0 : depth;
  DpTrcUnlock();
  return 0;
}

// ---------------------------------------------------------------------------
// Hooks and levels
// ---------------------------------------------------------------------------

static void callHook(DpTrcComp* c) {
  if (!c->hook) return;
  if (TrcLevel >= 2) DpTrc(TrcFileDefault, u"Calling hook function for component '%c'\n", c->letter);
  // The hook receives the smaller of the component and global levels: component 3 with TrcLevel 1
  // passes 1.
  c->hook(c->level < TrcLevel ? c->level : TrcLevel);
}

void CTrcCallHooks(TrcHandle hdl) {
  // A non-null handle that is not a component calls no hook at all; only null reaches every
  // component.
  if (hdl) {
    if (DpTrcComp* c = trcComp(hdl)) callHook(c);
    return;
  }
  for (int i = 1; i < TrcNextFreeComp; i++) callHook(&TrcComps[i]);
}

// Writes one complaint line at level 1.
static void complain(const ORV_UTF16* text) {
  if (TrcLevel < 1) return;
  // The entry level is lowered to 1 for this one line, then restored to 2.
  TrcEntryLevel = 1;
  DpTrc(TrcFileDefault, u"%s", text);
  TrcEntryLevel = 2;
}

int CTrcThrSetLevel(TrcHandle hdl, int level) {
  DpTrcComp* c = trcComp(hdl);
  if (!c) {
    complain(u"CTrcThrClose: wrong handle\n");
    return -1;
  }
  // A component without its own record changes the default record's level, which every such
  // component shares.
  trcAdmOf(c)->level = level;
  TrcThrLevelActive = true;
  return 0;
}

int CTrcThrGetLevel(TrcHandle hdl) {
  DpTrcComp* c = trcComp(hdl);
  if (!c) {
    complain(u"CTrcThrClose: wrong handle\n");
    return -1;
  }
  // Before any level has been set, every component reports 2147483647.
  if (!TrcThrLevelActive) return 2147483647;
  if (!c->adm) {
    complain(u"CTrcThrClose: illegal handle\n");
    return -1;
  }
  return c->adm->level;
}

int CTrcThrClose(TrcHandle hdl) {
  DpTrcComp* c = trcComp(hdl);
  if (!c) {
    complain(u"CTrcThrClose: wrong handle\n");
    return -1;
  }
  if (!c->adm || !c->adm->file) {
    complain(u"CTrcThrClose: illegal handle\n");
    return -1;
  }
  // stderr is not closed; the record then falls back to the default file with its time memory
  // reset.
  if (c->adm->file != stderr) fclose(c->adm->file);
  c->adm->file = TrcDefaultFile;
  c->adm->lastSec = -1;
  c->adm->lastSecs = -1;
  c->adm->lastUsecs = -1;
  c->adm->lastSizeCheck = -1;
  return 0;
}

int CTrcGetParam(TrcHandle hdl, int param, void* out) {
  TrcInitialised = true;
  DpTrcComp* c = trcComp(hdl);
  // Level and file queries need a default file; the hook query does not.
  bool haveFile = TrcDefaultFile != nullptr;
  switch (param) {
    case CTP_LEVEL:
      if (!haveFile) return -1;
      *static_cast<int*>(out) = c ? (c->level < TrcLevel ? c->level : TrcLevel) : TrcLevel;
      return 0;
    case CTP_FILE:
      if (!haveFile) return -1;
      *static_cast<FILE**>(out) = c ? trcResolve(hdl, nullptr) : TrcDefaultAdm.file;
      return 0;
    case CTP_HOOKFUNC:
      if (c) {
        *static_cast<CTrcHookFn*>(out) = c->hook;
        return 0;
      }
      if (TrcLevel >= 1) {
        DpTrcSetLocation(u"dptrace", 900);
        DpTrcErr(hdl, u"CTrcGetParam: Wrong handle for CTP_HOOKFUNC\n");
      }
      return -1;
    default:
      return -1;
  }
}

int CTrcSetParam(TrcHandle hdl, int param, intptr_t value) {
  TrcInitialised = true;
  DpTrcComp* c = trcComp(hdl);
  // Only components and the default file handle pass; null and other files are rejected silently.
  if (!c && (hdl == nullptr || hdl != static_cast<TrcHandle>(TrcDefaultFile))) return -1;
  switch (param) {
    case CTP_LEVEL:
      if (TrcLevel >= 1) {
        TrcEntryLevel = 1;
        DpTrc(hdl, u"*\n");
        DpTrc(hdl, u"* SWITCH TRC-LEVEL to %d\n", (int)value);
        DpTrc(hdl, u"*\n");
        TrcEntryLevel = 2;
      }
      if (c) {
        c->level = (int32_t)value;
        CTrcCallHooks(c);
      } else {
        TrcLevel = (int32_t)value;
        CTrcCallHooks(nullptr);
      }
      return 0;
    case CTP_FILE:
      complain(u"CTrcSetParam: cannot set the filepointer.\n");
      return -1;
    case CTP_HOOKFUNC:
      if (c) {
        c->hook = reinterpret_cast<CTrcHookFn>(value);
        CTrcCallHooks(c);
        return 0;
      }
      // The default file handle has no hook, so it is reported as wrong.
      DpTrcSetLocation(u"dptrace", 972);
      DpTrcErr(hdl, u"CTrcSetParam: Wrong handle\n");
      return -1;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------
// Component texts
// ---------------------------------------------------------------------------

const ORV_UTF16* DpTrcCompList(ORV_UTF16* buffer, int capacity) {
  // Below 2001 units a fixed message is returned and the buffer is left untouched.
  if (capacity < 2001) return u"illegal parameter";
  int low = 0, high = 0, off = 0;
  for (int i = 1; i < TrcNextFreeComp; i++) {
    // Components with their own file are left out; levels 1, above 1 and 0 or below count as low,
    // high and off.
    if (TrcComps[i].letter == 0) continue;
    if (TrcComps[i].level == 1) low++;
    else if (TrcComps[i].level > 1) high++;
    else off++;
  }
  int k = 0;
  auto put = [&](const char16_t* s) {
    while (*s) buffer[k++] = *s++;
  };
  // With nothing off: all at 1 gives "all", all above 1 gives "All", three at 1 and D at 3 give
  // "all, D", and two at 1 plus two above give "All, " with the lower-case letters of the level-1
  // ones.
  if (off == 0 && (low > 0 || high > 0)) {
    if (high == 0) {
      put(u"all");
    } else if (low == 0) {
      put(u"All");
    } else if (low > high) {
      put(u"all, ");
      for (int i = 1; i < TrcNextFreeComp; i++)
        if (TrcComps[i].letter != 0 && TrcComps[i].level > 1) buffer[k++] = upper(TrcComps[i].letter);
    } else {
      put(u"All, ");
      for (int i = 1; i < TrcNextFreeComp; i++)
        if (TrcComps[i].letter != 0 && TrcComps[i].level == 1) buffer[k++] = lower(TrcComps[i].letter);
    }
  } else {
    // Otherwise each active letter is listed, lower case at level 1 and upper case above; if no
    // lettered component exists the result is empty.
    for (int i = 1; i < TrcNextFreeComp; i++) {
      const DpTrcComp& c = TrcComps[i];
      if (c.letter == 0 || c.level < 1) continue;
      buffer[k++] = c.level == 1 ? lower(c.letter) : upper(c.letter);
    }
  }
  buffer[k] = 0;
  return buffer;
}

static void writeActive(void) {
  // The list goes into the shared buffer that DpTrcSetComps also hands out.
  DpTrcCompList(TrcCompListBuf, 2010);
  fprintfU16(TrcDefaultFile, u"*\n*  ACTIVE TRACE LEVEL           %d\n", TrcLevel);
  fprintfU16(TrcDefaultFile, u"*  ACTIVE TRACE COMPONENTS      %s\n*\n", TrcCompListBuf);
  fflush(TrcDefaultFile);
}

static bool startsWith(const ORV_UTF16* s, const char16_t* w) {
  // The scan stops at the first mismatch, so s must be NUL-terminated.
  for (; *w; s++, w++)
    if (*s != *w) return false;
  return true;
}

static bool contains(const ORV_UTF16* s, ORV_UTF16 c) {
  for (; *s; s++)
    if (*s == c) return true;
  return false;
}

int DpTrcSetComps(const ORV_UTF16* comps, int mode, int level, const ORV_UTF16** list, int* levelOut) {
  if (!TrcDefaultFile) return -1;
  // The list and level reported describe the state before this call's changes, and the list buffer
  // is overwritten by later calls.
  if (list) *list = DpTrcCompList(TrcCompListBuf, 2010);
  if (levelOut) *levelOut = TrcLevel;
  if (comps) {
    const ORV_UTF16* p = comps;
    // The prefixes are accepted only in mode 3. They set every used slot, including letter-0 ones,
    // to 3 or 1, then switch to mode 1 so unlisted letters keep that level.
    if (startsWith(p, u"All")) {
      if (mode != 3) return -1;
      for (int i = 1; i < TrcNextFreeComp; i++) TrcComps[i].level = 3;
      mode = 1;
      p += 3;
    }
    if (startsWith(p, u"all")) {
      if (mode != 3) return -1;
      for (int i = 1; i < TrcNextFreeComp; i++) TrcComps[i].level = 1;
      mode = 1;
      p += 3;
    }
    for (int i = 1; i < TrcNextFreeComp; i++) {
      DpTrcComp& c = TrcComps[i];
      if (c.letter == 0) continue;
      // Mode 2 turns a lower-case letter off and an upper-case one to 1; other modes give 1 and 3.
      // Lower case is tested first. Mode 3 "aB" sets A to 1, B to 3 and the rest to 0.
      if (contains(p, lower(c.letter))) c.level = mode == 2 ? 0 : 1;
      else if (contains(p, upper(c.letter))) c.level = mode == 2 ? 1 : 3;
      else if (mode == 3) c.level = 0;
    }
  }
  // A negative level leaves TrcLevel as it is.
  if (level >= 0) TrcLevel = level;
  if ((comps || level >= 0) && TrcDefaultFile) writeActive();
  // Hooks run on every successful call, even when nothing changed.
  CTrcCallHooks(nullptr);
  return 0;
}

int DpTrcShowActive(void) {
  if (!TrcDefaultFile) return -1;
  writeActive();
  return 0;
}

void trcResetCompsForTest(void) {
  for (int i = 1; i < TrcNextFreeComp; i++) {
    // The default record is shared and static, so it is not deleted.
    if (TrcComps[i].adm && TrcComps[i].adm != &TrcDefaultAdm) delete TrcComps[i].adm;
    TrcComps[i] = DpTrcComp{};
  }
  TrcNextFreeComp = 1;
  TrcCompsClosed = false;
  TrcThrLevelActive = false;
  // Restores the default record to its value-initialised state.
  TrcDefaultAdm = DpTrcThrAdm{};
}
