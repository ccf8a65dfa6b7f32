// Memory figures and reports from /proc and the C library's heap figures:
// the memory status, heap sums, the memory diagnostic, the heap, address-
// space and heap-exhausted reports, and the naming of addresses in them.
//
// Every report is a column table; its separator lines are 50 "-" cut to each
// column's width. A figure that cannot be read is printed as "*".
#include <dirent.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/ntbind.h"
#include "os/ntmem.h"
#include "os/ntmemrep.h"
#include "os/ntport.h"
#include "os/ntposix.h"
#include "os/osint.h"
#include "os/sysinfo.h"

namespace {

// separator prints a column's width of these 50 dashes through "%.*s", so a column wider than 50
// still gets only 50.
const char kDashes[] = "--------------------------------------------------";

// The user address space of a process on this platform (47 bits).
constexpr uint64_t kUserSpace = 0x800000000000ull;
// The lowest address the reports cover; the total virtual space is kUserSpace minus this.
constexpr uint64_t kLowestAddress = 0x10000;

// "Name: value kB" lines of a /proc file, values in KB (or plain numbers).
std::map<std::string, uint64_t> readKbFile(const std::string& path) {
  // strtoull skips the spaces after the colon and stops at " kB", so "MemTotal:  16318480 kB"
  // stores 16318480. A text value such as "Name:\tbash" stores 0 but still adds the key. A later
  // duplicate key overwrites the earlier one, and an unreadable file gives an empty map.
  std::map<std::string, uint64_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

// Tests presence only, because a present key may hold 0.
bool has(const std::map<std::string, uint64_t>& m, const char* key) { return m.find(key) != m.end(); }

// Figures above 32 bits print as 4294967295 rather than wrapping.
uint32_t cut32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// A "%-25.25s : " label.
void label(FILE* s, const char* text) { fprintf(s, "%-25.25s : ", text); }

// A KB figure of a /proc map, or "*".
void kbLine(FILE* s, const char* text, const std::map<std::string, uint64_t>& m, const char* key) {
  label(s, text);
  if (has(m, key)) fprintf(s, "%llu K\n", static_cast<unsigned long long>(m.at(key)));
  else fprintf(s, "*\n");
}

// A separator row of a table with the given column widths.
void separator(FILE* s, std::initializer_list<int> widths) {
  // Widths {4, 16} print "|----|----------------|".
  for (int w : widths) fprintf(s, "|%.*s", w, kDashes);
  fprintf(s, "|\n");
}

// --- mappings -------------------------------------------------------------------

struct Mapping {
  // start is inclusive and end exclusive.
  uint64_t start, end;
  std::string perms;
  uint64_t inode;
  std::string path;
};

std::vector<Mapping> readMaps() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    Mapping m;
    char perms[8] = "";
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char dev[16] = "";
    int used = 0;
    // %n records the offset after the blanks that follow the inode, so the pathname is whatever
    // remains. Lines with fewer than six conversions are skipped, because the return value does
    // not count %n.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset, dev, &inode,
               &used) < 6)
      continue;
    m.start = start;
    m.end = end;
    m.perms = perms;
    m.inode = inode;
    // used stays 0 when %n is not reached, and an anonymous mapping has nothing after the inode,
    // so both give an empty path.
    m.path = used > 0 && static_cast<size_t>(used) <= line.size() ? line.substr(static_cast<size_t>(used)) : "";
    out.push_back(m);
  }
  return out;
}

// Returns the first mapping with start <= address < end, or null when the address falls in a gap.
const Mapping* mappingOf(const std::vector<Mapping>& maps, const void* address) {
  uint64_t a = reinterpret_cast<uintptr_t>(address);
  for (const Mapping& m : maps)
    if (m.start <= a && a < m.end) return &m;
  return nullptr;
}

// Bracketed pseudo-paths such as "[stack]" or "[vdso]" count, but not "[heap]"; the length test
// rejects a bare "[]".
bool isSystemRegion(const Mapping& m) { return m.path.size() > 2 && m.path[0] == '[' && m.path != "[heap]"; }
// A file-backed mapping: a nonzero inode and an absolute path.
bool isImage(const Mapping& m) { return m.inode != 0 && !m.path.empty() && m.path[0] == '/'; }

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Answers 1 unconditionally, so a describer can return its result as "found".
int describe(const std::string& text, ORV_UTF16* out, size_t size) {
  osint::CopyToU16(out, size, text);
  return 1;
}

// The description column of the address-space table.
std::string describeRegion(const Mapping& m) {
  ORV_UTF16 text[128];
  const void* a = reinterpret_cast<const void*>(m.start);
  // The describers are tried in this order, and the first that answers nonzero supplies the text,
  // cut to 128 units.
  if (NTMemBlockDescribe(a, text, 128) || NTHeapRegionDescribe(a, text, 128) ||
      NTSystemRegionDescribe(a, text, 128) || NTImageDescribe(a, text, 128))
    return osint::ToUtf8(text);
  return "";
}

// A shared mapping ('s' as the fourth permission character) is "Mapped" whether or not it is
// file-backed. A private file-backed mapping is "Image", and any other mapping is "Private".
const char* typeText(const Mapping& m) {
  if (isImage(m)) return m.perms.size() > 3 && m.perms[3] == 's' ? "Mapped" : "Image";
  return m.perms.size() > 3 && m.perms[3] == 's' ? "Mapped" : "Private";
}

void regionRow(FILE* s, uint64_t start, uint64_t size, const char* state, const char* type, const char* prot,
               const std::string& desc) {
  // The size is shown in whole KB, truncated.
  fprintf(s, "|%016llx|%16llu K|%-10.10s|%-10.10s|%-10.10s|%s\n", static_cast<unsigned long long>(start),
          static_cast<unsigned long long>(size / 1024), state, type, prot, desc.c_str());
}

struct RegionSums {
  // Byte sums of the rows written, by state.
  uint64_t free = 0, commit = 0, reserve = 0;
};

// The table of regions from `from` to `to`: mappings and the free gaps
// between them.
RegionSums regionTable(FILE* s, uint64_t from, uint64_t to) {
  fprintf(s, "|%-16.16s|%-18.18s|%-10.10s|%-10.10s|%-10.10s|%s\n", "Address", "Size", "State", "Typ", "Protection",
          "Description");
  separator(s, {16, 18, 10, 10, 10, 11});
  RegionSums sums;
  // at is the end of the last row written. A mapping starting beyond it gets a Free row for the
  // gap first: with from at 0x10000 and the first mapping at 0x400000, the gap row is 0x3f0000
  // bytes.
  uint64_t at = from;
  for (const Mapping& m : readMaps()) {
    if (m.end <= from || m.start >= to) continue;
    // Mappings that cross from or to are clipped, so every row lies inside the range.
    uint64_t start = m.start < from ? from : m.start;
    uint64_t end = m.end > to ? to : m.end;
    if (start > at) {
      regionRow(s, at, start - at, "Free", "**", "**", "");
      sums.free += start - at;
    }
    // An inaccessible private mapping is address space kept, not memory.
    bool reserved = m.perms.compare(0, 3, "---") == 0;
    regionRow(s, start, end - start, reserved ? "Reserved" : "Committed", typeText(m),
              NTProtectionText(m.perms.c_str()), describeRegion(m));
    (reserved ? sums.reserve : sums.commit) += end - start;
    at = end;
  }
  // The gap after the last mapping up to `to` is free.
  if (to > at) {
    regionRow(s, at, to - at, "Free", "**", "**", "");
    sums.free += to - at;
  }
  return sums;
}

// --- processes --------------------------------------------------------------------

std::vector<int> processIds(bool* ok) {
  std::vector<int> pids;
  // ok is false only when /proc cannot be opened; an empty list is otherwise a real answer.
  DIR* d = opendir("/proc");
  *ok = d != nullptr;
  if (!d) return pids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only names that are wholly a positive number are process ids; "self" leaves end at 's' and
    // is skipped. At most 2000 ids are kept.
    if (*end == 0 && pid > 0 && pids.size() < 2000) pids.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return pids;
}

// Minor and major page faults of a process, or false.
bool pageFaults(int pid, uint64_t* faults) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so fields are taken after the
  // last ')' and the following blank.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  uint64_t minflt = 0, majflt = 0;
  // Fields after the name: state(3) ppid pgrp session tty tpgid flags minflt(10) cminflt majflt(12).
  for (int i = 3; i <= 12 && rest >> field; i++) {
    if (i == 10) minflt = strtoull(field.c_str(), nullptr, 10);
    if (i == 12) majflt = strtoull(field.c_str(), nullptr, 10);
  }
  *faults = minflt + majflt;
  return true;
}

// "%8u K" is ten characters wide, the same width as the right-aligned "*".
void kbCell(FILE* s, const std::map<std::string, uint64_t>& m, const char* key) {
  if (has(m, key)) fprintf(s, "|%8u K", cut32(m.at(key)));
  else fprintf(s, "|%10s", "*");
}

void allProcessesReport(FILE* s) {
  fprintf(s, "\nMemory usage of all processes\n");
  bool ok = false;
  std::vector<int> pids = processIds(&ok);
  if (!ok) {
    fprintf(s, "ORVEnumProcesses fails\n");
    return;
  }
  fprintf(s, "|%4.4s|%-20.20s|%-11.11s|%10.10s|%10.10s|%10.10s|%10.10s|%8.8s|\n", "PID", "Image", "Instance",
          "Work.Set", "WS Peak", "Priv.Pages", "PP Peak", "Pg Fault");
  separator(s, {4, 20, 11, 10, 10, 10, 10, 8});
  uint64_t sumWs = 0, sumPriv = 0;
  for (int pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid);
    auto st = readKbFile(dir + "/status");
    // Gone, not ours to read, or a kernel thread without memory of its own.
    if (!has(st, "Name") || !has(st, "VmSize")) continue;
    std::ifstream nameIn(dir + "/comm");
    std::string image;
    std::getline(nameIn, image);
    std::string instance;
    ORV_UTF16 rest[64], name[64], type[64];
    // The own process is not asked. For others the instance reads "[type] name_rest" when
    // NtGetProcessType answers 0, and stays empty otherwise.
    if (pid != getpid() && NtGetProcessType(pid, rest, name, type) == 0)
      instance.append("[").append(osint::ToUtf8(type)).append("] ").append(osint::ToUtf8(name))
          .append("_").append(osint::ToUtf8(rest));
    fprintf(s, "|%4d|%-20.20s|%-11.11s", pid, image.c_str(), instance.c_str());
    kbCell(s, st, "VmRSS");
    kbCell(s, st, "VmHWM");
    // The private pages of a process: its anonymous resident and swapped memory.
    if (has(st, "RssAnon")) {
      uint64_t priv = st["RssAnon"] + (has(st, "VmSwap") ? st["VmSwap"] : 0);
      fprintf(s, "|%8u K", cut32(priv));
      sumPriv += priv;
    } else {
      fprintf(s, "|%10s", "*");
    }
    fprintf(s, "|%10s", "*");  // no peak of private pages is kept
    uint64_t faults = 0;
    // Faults are shown divided by 1024: 5000 faults print as 4.
    if (pageFaults(pid, &faults)) fprintf(s, "|%8u|\n", cut32(faults / 1024));
    else fprintf(s, "|%8s|\n", "*");
    // Only processes with a VmRSS figure add to the working-set sum, and only those with RssAnon
    // add to the private sum.
    if (has(st, "VmRSS")) sumWs += st["VmRSS"];
  }
  separator(s, {4, 20, 11, 10, 10, 10, 10, 8});
  fprintf(s, "|%4.4s|%-20.20s|%-11.11s|%8u K|%10s|%8u K|%10s|%8s|\n", "Sum", "", "", cut32(sumWs), "",
          cut32(sumPriv), "", "");
}

// The system part of the memory diagnostic, written to s under its fixed
// labels: processor type and count and the system's name, release and version
// (uname); the swap files of /proc/swaps as the page-file table (minimum,
// maximum and current size are each the file's size); the counts of open
// files, threads and processes; the commit, memory, file-cache and kernel
// figures of /proc/meminfo in KB. A figure that cannot be read is "*".
void systemReport(FILE* s) {
  fprintf(s, "Systeminformation\n");
  struct utsname un;
  bool haveUname = uname(&un) == 0;
  label(s, "Processor-Typ");
  fprintf(s, "%s\n", haveUname ? un.machine : "unknown");
  label(s, "Processor-Count");
  fprintf(s, "%d\n", NtCpuCount());
  if (haveUname) {
    label(s, "Operating System");
    fprintf(s, "%s %s\n", un.sysname, un.release);
    label(s, "Service Pack");
    fprintf(s, "%s\n", un.version);
  } else {
    fprintf(s, "ERROR: Can't retrieve OS informations\n");
  }
  auto mem = readKbFile("/proc/meminfo");
  std::ifstream swaps("/proc/swaps");
  if (swaps) {
    std::string line;
    // The first line of /proc/swaps holds column titles, not a swap file.
    std::getline(swaps, line);  // the heading
    struct Swap {
      std::string file;
      uint64_t size, used;
    };
    std::vector<Swap> files;
    uint64_t total = 0, avail = 0;
    while (std::getline(swaps, line)) {
      std::istringstream f(line);
      Swap w;
      std::string type;
      // Size and Used are read in KB; Priority and the rest of the line are not read.
      if (f >> w.file >> type >> w.size >> w.used) {
        files.push_back(w);
        total += w.size;
        // Used is capped at size, so an entry whose used exceeds its size adds 0 to the available
        // total.
        avail += w.size - (w.used < w.size ? w.used : w.size);
      }
    }
    // The page-file section is written only when /proc/swaps can be opened.
    fprintf(s, "\nNT Pagefile Informations\n");
    label(s, "Config. minimum size");
    fprintf(s, "%llu K\n", static_cast<unsigned long long>(total));
    label(s, "Config. maximum size");
    fprintf(s, "%llu K\n", static_cast<unsigned long long>(total));
    label(s, "Avail.  maximum size");
    fprintf(s, "%llu K\n", static_cast<unsigned long long>(avail));
    fprintf(s, "|%4.4s|%-30.30s|%10.10s|%10.10s|%10.10s|%10.10s|\n", "Num", "Pagefile", "Min.Size", "Max.Size",
            "Avail.Max", "Curr.Size");
    separator(s, {4, 30, 10, 10, 10, 10});
    for (size_t i = 0; i < files.size(); i++)
      fprintf(s, "|%4zu|%-30.30s|%8u K|%8u K|%8u K|%8u K|\n", i + 1, files[i].file.c_str(), cut32(files[i].size),
              cut32(files[i].size), cut32(files[i].size - files[i].used), cut32(files[i].size));
  }
  fprintf(s, "\nNT Task Manager Informations\n");
  std::ifstream fileNr("/proc/sys/fs/file-nr");
  unsigned long long handles = 0;
  label(s, "Total Handles");
  // The first number in file-nr is the count of allocated file handles.
  if (fileNr >> handles) fprintf(s, "%llu\n", handles);
  else fprintf(s, "*\n");
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c, threads;
  label(s, "Total Threads");
  // The fourth field of loadavg is "running/total", so "2/1234" prints 1234.
  if (loadavg >> a >> b >> c >> threads && threads.find('/') != std::string::npos)
    fprintf(s, "%s\n", threads.substr(threads.find('/') + 1).c_str());
  else
    fprintf(s, "*\n");
  bool ok = false;
  // The count comes from processIds and so stops at 2000.
  size_t processes = processIds(&ok).size();
  label(s, "Total Processes");
  if (ok) fprintf(s, "%zu\n", processes);
  else fprintf(s, "*\n");
  kbLine(s, "Commit Charge Total", mem, "Committed_AS");
  kbLine(s, "Commit Charge Limit", mem, "CommitLimit");
  label(s, "Commit Charge Peak");
  fprintf(s, "*\n");
  kbLine(s, "Phys.Memory Total", mem, "MemTotal");
  kbLine(s, "Phys.Memory Available", mem, "MemAvailable");
  kbLine(s, "File Cache", mem, "Cached");
  kbLine(s, "Kernel Memory Total", mem, "Slab");
  kbLine(s, "Kernel Memory Paged", mem, "SReclaimable");
  kbLine(s, "Kernel Memory Nonpaged", mem, "SUnreclaim");
}

void heapSums(FILE* s, const uint32_t v[6]) {
  static const char* const kNames[6] = {"Total heap size",         "Virtual memory regions",
                                        "Uncommitted heap memory", "Allocated heap memory",
                                        "Moveable heap memory",    "DDE shared heap memory"};
  for (int i = 0; i < 6; i++) {
    label(s, kNames[i]);
    fprintf(s, "%u\n", v[i]);
  }
}

// True only when NTHeapTotals answers 1; otherwise v is all zeros.
bool currentHeapSums(uint32_t v[6]) { return NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 1; }

void currentProcessReport(FILE* s) {
  fprintf(s, "\nMemory usage of current process\n");
  NtMemStatus st;
  NTMemStatusKB(&st);
  // The virtual figures are in bytes and are printed as KB.
  fprintf(s, "%-25.25s : %016lld K\n", "Total virt.address space", static_cast<long long>(st.totalVirtual / 1024));
  fprintf(s, "%-25.25s : %016lld K\n", "Avail.virt.address space", static_cast<long long>(st.availVirtual / 1024));
  auto own = readKbFile("/proc/self/status");
  label(s, "Private Pages");
  if (has(own, "RssAnon"))
    fprintf(s, "%llu K\n", static_cast<unsigned long long>(own["RssAnon"] + (has(own, "VmSwap") ? own["VmSwap"] : 0)));
  else
    fprintf(s, "*\n");
  uint32_t v[6];
  if (currentHeapSums(v)) heapSums(s, v);
  else fprintf(s, "ERROR: Can't retrieve heap usage of this process\n");
}

// Heap statistics collected by NTHeapStatistics.
uint32_t gStats[6];
bool gHaveStats = false;
time_t gStatsTime = 0;

// Callers print the text at the end of a line without adding a newline, so a failed conversion
// still yields "\n" to end it.
std::string timeText(time_t t) {
  ORV_UTF16 buf[26];
  return NtCtimeR(&t, buf) ? osint::ToUtf8(buf) : std::string("\n");
}

}  // namespace

// The status is zeroed first, so a failure leaves zeros. A missing or zero MemTotal fails before
// the percentage below can divide by it.
uint32_t NTMemStatusKB(NtMemStatus* status) {
  memset(status, 0, sizeof *status);
  auto mem = readKbFile("/proc/meminfo");
  if (!has(mem, "MemTotal") || mem["MemTotal"] == 0) return NT_ERROR_FILE_NOT_FOUND;
  auto own = readKbFile("/proc/self/status");
  uint64_t total = mem["MemTotal"];
  // MemFree is used only when MemAvailable is missing.
  uint64_t avail = has(mem, "MemAvailable") ? mem["MemAvailable"] : mem["MemFree"];
  status->length = sizeof *status;
  // Used memory as a percentage, with avail capped at total: a total of 16000000 and avail of
  // 4000000 give 75.
  status->memoryLoad = static_cast<uint32_t>((total - (avail < total ? avail : total)) * 100 / total);
  status->totalPhysKB = cut32(total);
  status->availPhysKB = cut32(avail);
  // A missing key reads as 0 through operator[]. Available page file is the commit limit minus
  // committed memory, and 0 when committed memory exceeds the limit.
  uint64_t limit = mem["CommitLimit"], committed = mem["Committed_AS"];
  status->totalPageFileKB = cut32(limit);
  status->availPageFileKB = cut32(limit > committed ? limit - committed : 0);
  // VmSize is in KB; the virtual figures are kept in bytes.
  uint64_t used = own["VmSize"] * 1024;
  status->totalVirtual = kUserSpace - kLowestAddress;
  status->availVirtual = status->totalVirtual > used ? status->totalVirtual - used : 0;
  return 0;
}

// The smaller of physical memory and half the commit limit, in MB: a CommitLimit of 16777216 KB
// gives 8192.
long NtMemLimitMB(void) {
  long phys = NtPhysMemMB();
  auto mem = readKbFile("/proc/meminfo");
  if (!has(mem, "CommitLimit")) return phys;
  long half = static_cast<long>(mem["CommitLimit"] / 1024 / 2);
  return half < phys ? half : phys;
}

// All six outputs are zeroed first; moveable and ddeShared stay 0. It answers 0 when malloc
// reports neither arena nor mmapped bytes.
int NTHeapTotals(uint32_t* total, uint32_t* regions, uint32_t* uncommitted, uint32_t* allocated,
                 uint32_t* moveable, uint32_t* ddeShared) {
  *total = *regions = *uncommitted = *allocated = *moveable = *ddeShared = 0;
  struct mallinfo2 mi = NTBoundFunctions.mallinfo2();
  if (mi.arena == 0 && mi.hblkhd == 0) return 0;
  *total = cut32(mi.arena + mi.hblkhd);
  *regions = cut32(mi.hblkhd);
  *uncommitted = cut32(mi.fordblks);
  *allocated = cut32(mi.uordblks + mi.hblkhd);
  return 1;
}

int NTHeapRegionDescribe(const void* address, ORV_UTF16* text, size_t size) {
  const Mapping* m = nullptr;
  auto maps = readMaps();
  // /proc/self/maps is read again on each call; only the "[heap]" mapping gets the fixed text.
  if (!(m = mappingOf(maps, address)) || m->path != "[heap]") return 0;
  return describe("HEAP[ SEG:0,REG:0 ]", text, size);
}

int NTSystemRegionDescribe(const void* address, ORV_UTF16* text, size_t size) {
  auto maps = readMaps();
  const Mapping* m = mappingOf(maps, address);
  if (!m || !isSystemRegion(*m)) return 0;
  // The brackets are stripped: "[stack]" gives "SYSTEM[ stack ]".
  return describe("SYSTEM[ " + m->path.substr(1, m->path.size() - 2) + " ]", text, size);
}

int NTImageDescribe(const void* address, ORV_UTF16* text, size_t size) {
  auto maps = readMaps();
  const Mapping* m = mappingOf(maps, address);
  if (!m || !isImage(*m)) return 0;
  // Only the file's base name is shown: "/usr/lib/libc.so.6" gives "IMAGE[ libc.so.6 ]".
  return describe("IMAGE[ " + baseName(m->path) + " ]", text, size);
}

// "rwxp" gives "E/W/C", "rw-s" gives "R/W", "---p" gives "N/A", and "-w-p" gives "**". Fewer than
// four characters also give "**".
const char* NTProtectionText(const char* perms) {
  if (!perms || strlen(perms) < 4) return "**";
  bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x', priv = perms[3] == 'p';
  if (!r && !w && !x) return "N/A";
  if (x) {
    if (r && w) return priv ? "E/W/C" : "E/R/W";
    if (r) return "E/R";
    if (!w) return "E";
    return "**";
  }
  if (r && w) return priv ? "W/C" : "R/W";
  if (r) return "R";
  return "**";
}

void NtMemDiagnostic(FILE* s) {
  fprintf(s, "*****************************************************\n");
  fprintf(s, "* Memory diagnostic                                 *\n");
  fprintf(s, "*****************************************************\n");
  // The sections are written in this order, and the stream is flushed only at the end.
  systemReport(s);
  currentProcessReport(s);
  allProcessesReport(s);
  fflush(s);
}

void NTHeapReport(FILE* s) {
  fprintf(s, "Heap - Information\n");
  std::vector<Mapping> heaps;
  for (const Mapping& m : readMaps())
    if (m.path == "[heap]") heaps.push_back(m);
  uint32_t v[6];
  // "No Heap Segments available" only when there is no "[heap]" mapping and no heap sums either.
  // Each "[heap]" mapping is listed as heap 0.
  if (heaps.empty() && !currentHeapSums(v)) {
    fprintf(s, "No Heap Segments available\n");
    return;
  }
  fprintf(s, "|%4.4s|%-16.16s|%10.10s|%-10.10s|\n", "Heap", "Address", "Size", "Status");
  separator(s, {4, 16, 10, 10});
  for (const Mapping& m : heaps)
    fprintf(s, "|%4d|%016llx|%10llu|%-10.10s|\n", 0, static_cast<unsigned long long>(m.start),
            static_cast<unsigned long long>(m.end - m.start), "Region");
  // The sums are read again here, so they are current when printed.
  if (currentHeapSums(v)) heapSums(s, v);
  fflush(s);
}

// Covers [from, to) with the same table as the full report; the sums are not printed.
void NTAddressRangeReport(FILE* s, const void* from, const void* to) {
  fprintf(s, "Virtual Address Space from 0x%016llx to 0x%016llx\n\n",
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(from)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(to)));
  regionTable(s, reinterpret_cast<uintptr_t>(from), reinterpret_cast<uintptr_t>(to));
  fflush(s);
}

void NTAddressSpaceReport(FILE* s) {
  auto begin = std::chrono::steady_clock::now();
  fprintf(s, "\nAll virtual address regions\n");
  fprintf(s, "Created: %s", timeText(time(nullptr)).c_str());
  fprintf(s, "Begin  : %016llx\n", static_cast<unsigned long long>(kLowestAddress));
  fprintf(s, "End    : %016llx\n", static_cast<unsigned long long>(kUserSpace - 1));
  // The regions are named from the mappings as the table is written: no
  // tables to build beforehand.
  fprintf(s, "System : %.3f\nHeap   : %.3f\nDll    : %.3f\n", 0.0, 0.0, 0.0);
  // Unless mappings overlap, the three sums together span exactly kUserSpace minus kLowestAddress.
  RegionSums sums = regionTable(s, kLowestAddress, kUserSpace);
  // The elapsed time includes writing the table.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  fprintf(s, "%-25.25s : %016llx\n", "Address", static_cast<unsigned long long>(kUserSpace));
  fprintf(s, "%-25.25s : %.3f sec\n", "Elapsed Time", secs);
  fprintf(s, "%-25.25s : %16llu K\n", "Virtual total",
          static_cast<unsigned long long>((sums.free + sums.commit + sums.reserve) / 1024));
  fprintf(s, "%-25.25s : %16llu K\n", "Virtual free", static_cast<unsigned long long>(sums.free / 1024));
  fprintf(s, "%-25.25s : %16llu K\n", "Virtual commit", static_cast<unsigned long long>(sums.commit / 1024));
  fprintf(s, "%-25.25s : %16llu K\n", "Virtual reserve", static_cast<unsigned long long>(sums.reserve / 1024));
  fflush(s);
}

// Records a snapshot for NTHeapExhausted; the time is stored even when the heap sums cannot be
// read.
void NTHeapStatistics(void) {
  gHaveStats = currentHeapSums(gStats);
  gStatsTime = time(nullptr);
}

void NTHeapExhausted(FILE* s) {
  uint32_t now[6] = {};
  bool haveNow = currentHeapSums(now);
  time_t t = time(nullptr);
  fprintf(s, "*****************************************************\n");
  fprintf(s, "HEAP exhausted\n");
  fprintf(s, "*****************************************************\n");
  // Without a snapshot the old size is 0 and "*" stands in place of its time.
  uint32_t old = gHaveStats ? gStats[0] : 0;
  fprintf(s, "Old Heap Size   : %10u Bytes %s", old, gHaveStats ? timeText(gStatsTime).c_str() : "*\n");
  fprintf(s, "New Heap Size   : %10u Bytes %s", now[0], haveNow ? timeText(t).c_str() : "*\n");
  // The difference is the unsigned subtraction taken as int: an old size of 3000 and a new one of
  // 1000 print -2000.
  fprintf(s, "Max. Difference : %10d Bytes\n\n", static_cast<int>(now[0] - old));
  fflush(s);
}
