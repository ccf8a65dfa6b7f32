// Memory blocks of the process: the registry of attached shared-memory
// blocks, guarded areas and guarded views (data pages between two no-access
// pages), the free-range search and page rounding.
//
// A guarded area is one anonymous reservation with no access; the data pages
// in its middle are opened read-only or read-write. A guarded view reserves
// the same way and maps the named object over the middle pages, so a write
// one byte past either end of the data faults (SIGSEGV).
#include "os/ntmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os/ntport.h"
#include "os/osint.h"

namespace {

// One registry entry per registered block. Entries are allocated with malloc and linked in
// ascending order of start, with no two entries sharing a start; NTMemBlockRemove and
// NTMemBlockClear free them.
struct MemBlock {
  uintptr_t start;
  uint64_t size;
  int32_t kind;
  int32_t id;
  MemBlock* next;
};

// Head of the sorted list, null when nothing is registered. No lock guards it.
MemBlock* gBlocks = nullptr;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The page size is read from sysconf on the first call only and kept in a function-local static.
size_t pageSize() {
  static size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Rounds up to whole pages. With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives
// 8192. 0 gives 0, so callers pass at least 1.
size_t roundPages(size_t n) {
  size_t ps = pageSize();
  return ((n + ps - 1) / ps) * ps;
}

}  // namespace

size_t NTPageSize(void) { return pageSize(); }

// --- registry -------------------------------------------------------------------

int NTMemBlockAdd(const void* start, uint64_t size, int32_t kind, int32_t id) {
  // Walks the links to the first entry whose start is not below the new one. Linking in there
  // keeps the list sorted.
  MemBlock** at = &gBlocks;
  while (*at && (*at)->start < addr(start)) at = &(*at)->next;
  // A start that is already registered is refused. A failed malloc below returns the same code.
  if (*at && (*at)->start == addr(start)) return NT_MEMBLOCK_DUPLICATE;
  MemBlock* b = static_cast<MemBlock*>(malloc(sizeof(MemBlock)));
  if (!b) return NT_MEMBLOCK_DUPLICATE;
  *b = MemBlock{addr(start), size, kind, id, *at};
  *at = b;
  return NT_MEMBLOCK_OK;
}

int NTMemBlockRemove(const void* start) {
  if (!gBlocks) return NT_MEMBLOCK_NOT_FOUND;
  // Going through the address of each link lets the head and any later entry be unlinked the same
  // way.
  for (MemBlock** at = &gBlocks; *at; at = &(*at)->next) {
    if ((*at)->start == addr(start)) {
      MemBlock* b = *at;
      *at = b->next;
      free(b);
      return NT_MEMBLOCK_OK;
    }
  }
  return NT_MEMBLOCK_NOT_FOUND;
}

int NTMemBlockFind(const void* start, uint64_t* size, int32_t* kind, int32_t* id) {
  // Only Find tells an empty registry (EMPTY) from an unknown start (NOT_FOUND). Remove returns
  // NOT_FOUND for both.
  if (!gBlocks) return NT_MEMBLOCK_EMPTY;
  for (MemBlock* b = gBlocks; b; b = b->next) {
    if (b->start == addr(start)) {
      if (size) *size = b->size;
      if (kind) *kind = b->kind;
      if (id) *id = b->id;
      return NT_MEMBLOCK_OK;
    }
  }
  return NT_MEMBLOCK_NOT_FOUND;
}

int NTMemBlockDescribe(const void* address, ORV_UTF16* text, size_t size) {
  uintptr_t a = addr(address);
  for (MemBlock* b = gBlocks; b; b = b->next) {
    // The test checks start <= a first, then compares a - start with the size, so start + size is
    // never computed. For start 0x1000 and size 0x2000, 0x2FFF matches and 0x3000 does not. The
    // first match in address order wins.
    if (b->start <= a && a - b->start < b->size) {
      // 32 bytes hold "SHM[ %d ]" for any int32 id.
      char buf[32];
      if (b->kind == NT_MEMBLOCK_SHM) snprintf(buf, sizeof buf, "SHM[ %d ]", b->id);
      else if (b->kind == NT_MEMBLOCK_EM) snprintf(buf, sizeof buf, "EM");
      else snprintf(buf, sizeof buf, "Unknown");
      osint::CopyToU16(text, size, buf);
      return 1;
    }
  }
  return 0;
}

int NTMemBlockDump(FILE* stream) {
  if (!gBlocks) return NT_MEMBLOCK_EMPTY;
  int count = 0;
  // The blocks are counted in a separate pass because the count is printed before the rows.
  for (MemBlock* b = gBlocks; b; b = b->next) ++count;
  static const char kDashes[] = "--------------------------------------------------";
  fprintf(stream, "\nORV memory blocks\n");
  fprintf(stream, "-----------------------------\n");
  fprintf(stream, "Count : %d\n", count);
  fprintf(stream, "-----------------------------\n\n");
  fprintf(stream, "|%-16.16s|%-18.18s|%-5.5s|%-5.5s|\n", "Address", "Size", "Typ", "Key");
  // The precisions cut the 50-dash string to each column's width.
  fprintf(stream, "|%-16.16s|%-18.18s|%-5.5s|%-5.5s|\n", kDashes, kDashes, kDashes, kDashes);
  // Sizes are printed in whole KiB, truncated, so 6000 bytes shows as 5 K.
  for (MemBlock* b = gBlocks; b; b = b->next)
    fprintf(stream, "|%016llX|%16lld K|%5d|%5d|\n", static_cast<unsigned long long>(b->start),
            static_cast<long long>(b->size / 1024), b->kind, b->id);
  fprintf(stream, "|%-16.16s|%-18.18s|%-5.5s|%-5.5s|\n\n", kDashes, kDashes, kDashes, kDashes);
  fflush(stream);
  return NT_MEMBLOCK_OK;
}

// Only frees the registry entries. The blocks themselves stay mapped.
void NTMemBlockClear(void) {
  while (gBlocks) {
    MemBlock* b = gBlocks;
    gBlocks = b->next;
    free(b);
  }
}

// --- guarded areas --------------------------------------------------------------

namespace {

// Any mode other than NT_GUARD_READONLY gives read-write.
int protOf(int mode) { return mode == NT_GUARD_READONLY ? PROT_READ : PROT_READ | PROT_WRITE; }

}  // namespace

// The area is zeroed first, so on failure it holds no pointers. With 4096-byte pages and size
// 5000: data is 8192, the reservation is 16384, data starts at base+4096 and the trailing guard is
// at base+12288. Size 0 gives one page.
void* NTGuardMemAlloc(NTGuardMem* area, size_t size, int mode, int noGuard) {
  if (!area) return nullptr;
  memset(area, 0, sizeof *area);
  size_t ps = pageSize();
  size_t data = roundPages(size ? size : 1);
  size_t reserved = data + (noGuard ? 0 : 2 * ps);
  // The whole range is reserved with no access, and only the middle is opened, so the guard pages
  // stay inaccessible.
  void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  char* dataStart = static_cast<char*>(base) + (noGuard ? 0 : ps);
  if (mprotect(dataStart, data, protOf(mode)) != 0) {
    munmap(base, reserved);
    return nullptr;
  }
  area->base = base;
  area->trailGuard = noGuard ? nullptr : dataStart + data;
  area->data = dataStart;
  area->reserved = reserved;
  area->dataSize = data;
  area->requested = size;
  area->mode = mode == NT_GUARD_READONLY ? NT_GUARD_READONLY : NT_GUARD_READWRITE;
  area->noGuard = noGuard;
  return dataStart;
}

// Unmaps the guards together with the data. The zeroed area makes a second free do nothing.
void NTGuardMemFree(NTGuardMem* area) {
  if (!area) return;
  if (area->base) munmap(area->base, area->reserved);
  memset(area, 0, sizeof *area);
}

// The new area is made read-write so the old bytes can be copied in. The old area is freed only
// after that succeeds, so a failure leaves it as it was. The area must be zeroed or allocated,
// because its data field is read. For 100 requested bytes and a new size of 40, 40 bytes are
// copied.
void* NTGuardMemRealloc(NTGuardMem* area, size_t size, int mode, int noGuard) {
  if (!area) return nullptr;
  NTGuardMem fresh;
  if (!NTGuardMemAlloc(&fresh, size, NT_GUARD_READWRITE, noGuard)) return nullptr;
  if (area->data) {
    // The old data may be read-only; reading it is always allowed.
    memcpy(fresh.data, area->data, area->requested < size ? area->requested : size);
    NTGuardMemFree(area);
  }
  *area = fresh;
  // Read-only protection is applied only after the copy.
  if (mode == NT_GUARD_READONLY) NTGuardMemProtect(area, NT_GUARD_READONLY);
  return area->data;
}

int NTGuardMemProtect(NTGuardMem* area, int mode) {
  // Returns 1 without a call for a null or empty area, an unknown mode, or a mode already set.
  if (!area || !area->data || (mode != 0 && mode != 1) || area->mode == mode) return 1;
  if (mprotect(area->data, area->dataSize, protOf(mode)) != 0) return 0;
  area->mode = mode;
  return 1;
}

// --- guarded views --------------------------------------------------------------

namespace {

// Maps `fd` guarded into `map`; the object holds `data` bytes.
int mapGuarded(NTGuardMap* map, int fd, size_t data, int noGuard) {
  // Uses the same layout as a guarded area. The object is mapped with MAP_FIXED over the middle of
  // a no-access reservation and replaces those pages.
  size_t ps = pageSize();
  size_t total = data + (noGuard ? 0 : 2 * ps);
  const OsSysCalls* sys = OsSys();
  void* view = sys->mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (view == MAP_FAILED) return NT_GUARDMAP_NO_RANGE;
  char* dataStart = static_cast<char*>(view) + (noGuard ? 0 : ps);
  // The data is mapped shared and read-write. NTGuardMapProtect sets the final mode afterwards.
  if (sys->mmap(dataStart, data, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    sys->munmap(view, total);
    return NT_GUARDMAP_NO_ADDRESS;
  }
  map->view = view;
  map->trailGuard = noGuard ? nullptr : dataStart + data;
  map->data = dataStart;
  map->mapped = total;
  map->dataSize = data;
  map->noGuard = noGuard;
  // 0xFFFF never equals 0 or 1, so the first NTGuardMapProtect call always issues mprotect.
  map->mode = 0xFFFF;
  return NT_GUARDMAP_OK;
}

int openOrCreate(NTGuardMap* map, const ORV_UTF16* name, size_t size, int mode,
                 const NTGuardMapOptions* options, bool create) {
  if (!map) return NT_GUARDMAP_FAILED;
  memset(map, 0, sizeof *map);
  map->fd = -1;
  osint::CopyToU16(map->name, 264, osint::ToUtf8(name));
  int noGuard = options ? options->noGuard : 0;
  size_t data = roundPages(size ? size : 1);
  // A descriptor given by the caller is used as it is. Only a descriptor opened here (own) is ever
  // closed by this code.
  int fd = options && options->fd >= 0 ? options->fd : -1;
  bool own = fd < 0;
  const OsSysCalls* sys = OsSys();
  if (own) {
    char posix[256];
    if (NTPosixObjName(NTGlobalObjName(name), posix, sizeof posix) != 0) return NT_GUARDMAP_FAILED;
    mode_t perms = options && options->perms ? options->perms : 0660;
    // O_EXCL makes a create of an existing object fail with EEXIST. An open without O_CREAT fails
    // with ENOENT when the object is missing.
    fd = sys->shm_open(posix, create ? (O_RDWR | O_CREAT | O_EXCL) : O_RDWR, perms);
    if (fd < 0) {
      if (create && errno == EEXIST) return NT_GUARDMAP_EXISTS;
      if (!create && errno == ENOENT) return NT_GUARDMAP_NOT_FOUND;
      return NT_GUARDMAP_FAILED;
    }
    sys->fcntlInt(fd, F_SETFD, FD_CLOEXEC);
    if (create) {
      fchmod(fd, perms);  // not narrowed by the umask
      // The object is sized to the rounded data, not to the requested bytes. On failure the name
      // is unlinked again.
      if (sys->ftruncate(fd, static_cast<off_t>(data)) != 0) {
        sys->close(fd);
        sys->shm_unlink(posix);
        return NT_GUARDMAP_FAILED;
      }
    } else {
      // An object still being made by its creator is not ready yet.
      struct stat st;
      // The object must already hold the rounded size, so a request for 5000 bytes needs 8192.
      if (sys->fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < data) {
        sys->close(fd);
        return NT_GUARDMAP_FAILED;
      }
    }
  } else if (create) {
    // The caller's file is sized to the data. On failure it is not closed here.
    if (sys->ftruncate(fd, static_cast<off_t>(data)) != 0) return NT_GUARDMAP_FAILED;
  }
  int rc = mapGuarded(map, fd, data, noGuard);
  if (rc != NT_GUARDMAP_OK) {
    if (own) sys->close(fd);
    // An object that this call made and could not map dies with it, as a
    // mapping dies with its last handle: the next creator starts fresh.
    if (own && create) NTGuardMapRemove(name);
    return rc;
  }
  map->fd = fd;
  map->ownFd = own ? 1 : 0;
  map->requested = size;
  // The map's result code does not depend on this protection change.
  NTGuardMapProtect(map, mode);
  return NT_GUARDMAP_OK;
}

}  // namespace

int NTGuardMapCreate(NTGuardMap* map, const ORV_UTF16* name, size_t size, int mode,
                     const NTGuardMapOptions* options) {
  return openOrCreate(map, name, size, mode, options, true);
}

int NTGuardMapOpen(NTGuardMap* map, const ORV_UTF16* name, size_t size, int mode,
                   const NTGuardMapOptions* options) {
  return openOrCreate(map, name, size, mode, options, false);
}

// When munmap fails the map is left untouched and its descriptor stays open. After a successful
// close, a second close returns NT_GUARDMAP_OK.
int NTGuardMapClose(NTGuardMap* map) {
  if (!map) return NT_GUARDMAP_UNMAP;
  if (map->view && OsSys()->munmap(map->view, map->mapped) != 0) return NT_GUARDMAP_UNMAP;
  if (map->ownFd && map->fd >= 0) OsSys()->close(map->fd);
  memset(map, 0, sizeof *map);
  map->fd = -1;
  return NT_GUARDMAP_OK;
}

int NTGuardMapProtect(NTGuardMap* map, int mode) {
  if (!map || !map->data || (mode != 0 && mode != 1) || map->mode == mode) return 1;
  if (mprotect(map->data, map->dataSize, protOf(mode)) != 0) return 0;
  map->mode = mode;
  return 1;
}

int NTGuardMapRemove(const ORV_UTF16* name) {
  char posix[256];
  if (NTPosixObjName(NTGlobalObjName(name), posix, sizeof posix) != 0) return -1;
  return OsSys()->shm_unlink(posix) == 0 ? 0 : -1;
}

// --- address space ----------------------------------------------------------------

void* NTFindFreeRange(const void* from, size_t size, int how) {
  // Any how other than 0 or 1 gives null.
  if (how != 0 && how != 1) return nullptr;
  const uintptr_t gran = pageSize();
  const uintptr_t lowest = 0x10000;
  const uintptr_t highest = UINT64_C(0x7FFFFFFFF000);
  // For example, with 4096-byte granules a size of 5000 needs 8192, and a size of 0 needs one
  // granule.
  uintptr_t need = ((size + gran - 1) / gran) * gran;
  if (need == 0) need = gran;
  uintptr_t limitLow = lowest, limitHigh = highest;
  if (how == 0) {
    // For first fit, the lower limit is from rounded up to a granule, but never below lowest.
    uintptr_t f = ((addr(from) + gran - 1) / gran) * gran;
    limitLow = f > lowest ? f : lowest;
  } else if (from) {
    // For highest fit, a non-null from caps the search. A null from keeps highest.
    limitHigh = addr(from);
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t prevEnd = lowest;
  uintptr_t best = 0;
  // Clips a gap to the limits and aligns its start upward. First fit returns true to stop the
  // scan. Highest fit records the top of the gap and goes on, so the last gap that fits wins. For
  // the gap [0x20000, 0x30000) and a need of 0x2000, how 0 gives 0x20000 and how 1 gives 0x2E000.
  auto consider = [&](uintptr_t freeStart, uintptr_t freeEnd) {
    if (freeStart < limitLow) freeStart = limitLow;
    if (freeEnd > limitHigh) freeEnd = limitHigh;
    freeStart = ((freeStart + gran - 1) / gran) * gran;
    if (freeEnd <= freeStart || freeEnd - freeStart < need) return false;
    if (how == 0) {
      best = freeStart;
      return true;
    }
    best = ((freeEnd - need) / gran) * gran;  // highest fit: top of the region
    return false;
  };
  while (std::getline(maps, line)) {
    uintptr_t s = 0, e = 0;
    // Lines that do not start with a range are skipped.
    if (sscanf(line.c_str(), "%lx-%lx", &s, &e) != 2) continue;
    if (s > prevEnd && consider(prevEnd, s)) return reinterpret_cast<void*>(best);
    // prevEnd only grows, so overlapping or nested entries never reopen a gap.
    if (e > prevEnd) prevEnd = e;
  }
  // The space after the last mapping, up to highest, is the final gap.
  if (prevEnd < highest) consider(prevEnd, highest);
  // best is still 0 when no gap fits.
  return reinterpret_cast<void*>(best);
}

void* NTPageRound(const void* address, int up) {
  uintptr_t ps = pageSize();
  uintptr_t a = addr(address);
  uintptr_t down = a - (a % ps);
  // Any up other than 1 rounds down. With up 1, 0x2000 gives 0x3000 and 0x2001 also gives 0x3000.
  return reinterpret_cast<void*>(up == 1 ? down + ps : down);
}
