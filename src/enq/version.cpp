// Version information reader and the library's own version records.
//
// The records sit in the section "orv_version" of the library's file, where
// the reader of an ELF file's version resource finds them; a file without that
// section is scanned in blocks of 8192 bytes for the records' marker, a record
// may straddle two blocks.
#include "enq/version.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "enq/lkversion.h"

// The library's own records, kept in the file by the linker (the shared
// library's link names this symbol, so the object is always taken).
extern "C" {
extern const char EnqVersionRecords[];
__attribute__((section(ENQ_VERSION_SECTION), used, retain))
const char EnqVersionRecords[] = ENQ_VERSION_MARKER "FileVersion: " LK_FILE_VERSION "\0"  //
    ENQ_VERSION_MARKER "ProductVersion: " LK_PRODUCT_VERSION "\0"                         //
    ENQ_VERSION_MARKER "Platform: " LK_PLATFORM "\0"                                      //
    ENQ_VERSION_MARKER "SpecialBuild: " LK_SPECIAL_BUILD;
}

namespace {

constexpr size_t kMarkerLn = sizeof(ENQ_VERSION_MARKER) - 1;
constexpr size_t kBlock = 8192;
constexpr uint64_t kSectionMax = 1 << 20;  // a larger section is not ours

const char* const kKeys[4] = {"FileVersion: ", "ProductVersion: ", "Platform: ", "SpecialBuild: "};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The four values being collected.
struct Values {
  char* v[4] = {};
  ~Values() { clear(); }
  void clear() {
    for (char*& s : v) {
      free(s);
      s = nullptr;
    }
  }
  bool complete() const { return v[0] && v[1] && v[2] && v[3]; }
  // One record after its marker (n bytes, no NUL): a known key sets its value.
  void take(const char* rec, size_t n) {
    for (int k = 0; k < 4; ++k) {
      size_t kl = strlen(kKeys[k]);
      if (n < kl || memcmp(rec, kKeys[k], kl) != 0) continue;
      char* s = static_cast<char*>(malloc(n - kl + 1));
      if (s == nullptr) return;
      memcpy(s, rec + kl, n - kl);
      s[n - kl] = 0;
      free(v[k]);
      v[k] = s;
      return;
    }
  }
  // Hands the values out: 1, or 0 with the outs null when one is missing.
  int handOut(char** out[4]) {
    bool ok = complete();
    for (int k = 0; k < 4; ++k) {
      if (out[k] != nullptr) *out[k] = ok ? v[k] : nullptr;
      if (ok && out[k] != nullptr) v[k] = nullptr;
    }
    return ok ? 1 : 0;
  }
};

void clearOuts(char** out[4]) {
  for (int k = 0; k < 4; ++k)
    if (out[k] != nullptr) *out[k] = nullptr;
}

bool readAt(FILE* f, uint64_t off, void* buf, size_t n) {
  return fseeko(f, off_t(off), SEEK_SET) == 0 && fread(buf, 1, n, f) == n;
}

// The records of a block of bytes (a section): every marker and what follows
// it up to a NUL, at most 127 bytes.
void takeRecords(const char* p, size_t n, Values* vals) {
  for (size_t i = 0; i + kMarkerLn <= n; ++i) {
    if (memcmp(p + i, ENQ_VERSION_MARKER, kMarkerLn) != 0) continue;
    size_t s = i + kMarkerLn, e = s;
    while (e < n && e - s < ENQ_VERSION_RECORD_MAX && p[e] != 0) ++e;
    vals->take(p + s, e - s);
    i = e > i ? e - 1 : i;
  }
}

// The contents of the named section of a 64-bit little-endian ELF file.
bool readSection(FILE* f, const char* name, std::unique_ptr<char[]>* data, size_t* size) {
  Elf64_Ehdr eh;
  if (!readAt(f, 0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return false;
  Elf64_Shdr strHdr;
  if (!readAt(f, eh.e_shoff + uint64_t(eh.e_shstrndx) * sizeof(Elf64_Shdr), &strHdr, sizeof strHdr) ||
      strHdr.sh_size > kSectionMax)
    return false;
  std::unique_ptr<char[]> names(new char[strHdr.sh_size + 1]);
  if (!readAt(f, strHdr.sh_offset, names.get(), strHdr.sh_size)) return false;
  names[strHdr.sh_size] = 0;
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!readAt(f, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &sh, sizeof sh)) return false;
    if (sh.sh_name >= strHdr.sh_size || strcmp(names.get() + sh.sh_name, name) != 0) continue;
    if (sh.sh_type == SHT_NOBITS || sh.sh_size > kSectionMax) return false;
    data->reset(new char[sh.sh_size + 1]);
    if (!readAt(f, sh.sh_offset, data->get(), sh.sh_size)) return false;
    *size = size_t(sh.sh_size);
    return true;
  }
  return false;
}

// Scans the whole file for records, block by block; the marker comparison
// starts afresh at the first marker byte after a mismatch, and a record
// goes on into the next block.
bool scanFile(FILE* f, Values* vals) {
  char block[kBlock];
  char rec[ENQ_VERSION_RECORD_MAX];
  size_t matched = 0;  // marker bytes matched so far
  bool inRecord = false;
  size_t recLn = 0;
  size_t n;
  rewind(f);
  while ((n = fread(block, 1, kBlock, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      const char c = block[i];
      if (inRecord) {
        if (c != 0) rec[recLn++] = c;
        if (c == 0 || recLn == ENQ_VERSION_RECORD_MAX) {
          vals->take(rec, recLn);
          inRecord = false;
          if (vals->complete()) return true;
        }
        continue;
      }
      if (c == ENQ_VERSION_MARKER[matched]) {
        if (++matched == kMarkerLn) {
          matched = 0;
          inRecord = true;
          recLn = 0;
        }
      } else {
        matched = c == ENQ_VERSION_MARKER[0] ? 1 : 0;
      }
    }
  }
  if (inRecord) vals->take(rec, recLn);
  return vals->complete();
}

int fromSection(const char* path, char** out[4]) {
  clearOuts(out);
  if (path == nullptr) return 0;
  File f(fopen(path, "rbe"));
  if (!f) return 0;
  std::unique_ptr<char[]> data;
  size_t size = 0;
  if (!readSection(f.get(), ENQ_VERSION_SECTION, &data, &size)) return 0;
  Values vals;
  takeRecords(data.get(), size, &vals);
  return vals.handOut(out);
}

// The build's values, when the library's file can't be read.
int builtIn(char** out[4]) {
  Values vals;
  takeRecords(EnqVersionRecords, sizeof EnqVersionRecords, &vals);
  return vals.handOut(out);
}

}  // namespace

int EnqGetVersionResource(const char* path, char** fileVersion, char** productVersion, char** platform,
                          char** specialBuild) {
  char** out[4] = {fileVersion, productVersion, platform, specialBuild};
  return fromSection(path, out);
}

int EnqGetVersionInfo(const char* path, char** fileVersion, char** productVersion, char** platform,
                      char** specialBuild) {
  char** out[4] = {fileVersion, productVersion, platform, specialBuild};
  clearOuts(out);
  if (path == nullptr) {
    Dl_info info;
    if (dladdr(EnqVersionRecords, &info) != 0 && info.dli_fname != nullptr && fromSection(info.dli_fname, out) == 1)
      return 1;
    return builtIn(out);
  }
  if (fromSection(path, out) == 1) return 1;
  File f(fopen(path, "rbe"));
  if (!f) return 0;
  Values vals;
  scanFile(f.get(), &vals);
  return vals.handOut(out);
}
