// Memory figures and reports: the status against /proc, heap sums over a
// substituted heap-figure slot, the diagnostic with its sections and a
// process that answers its type, and the address-space tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "os/ntbind.h"
#include "os/ntmem.h"
#include "os/ntmemrep.h"
#include "os/ntposix.h"
#include "os/sysinfo.h"
#include "support/call_tables.h"
#include "support/in_order.h"

namespace {

// Runs a report into a temporary file and returns its text.
template <typename Fn>
std::string report(Fn fn) {
  // The report writes through f; fflush and rewind are needed before the text can be read back
  // from the start.
  FILE* f = tmpfile();
  fn(f);
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Returns the number after "Key:" in /proc/meminfo (kB), or 0 if the key is missing. rfind(..., 0)
// == 0 is a starts-with test, and the colon keeps one key from matching a longer key that begins
// with it.
uint64_t meminfo(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(key) + ":", 0) == 0) return strtoull(line.c_str() + strlen(key) + 1, nullptr, 10);
  return 0;
}

TEST(NTMemStatusKB, FiguresOfTheMachineAndProcess) {
  NtMemStatus st;
  // Filling with 0xAB makes any field the call leaves unset show up as a mismatch. The call
  // returns 0 on success and sets length to 40.
  memset(&st, 0xAB, sizeof st);
  ASSERT_EQ(NTMemStatusKB(&st), 0u);
  EXPECT_EQ(st.length, 40u);
  EXPECT_EQ(st.totalPhysKB, meminfo("MemTotal"));
  EXPECT_LE(st.availPhysKB, st.totalPhysKB);
  EXPECT_LE(st.memoryLoad, 100u);
  EXPECT_EQ(st.totalPageFileKB, meminfo("CommitLimit"));
  EXPECT_LT(st.availVirtual, st.totalVirtual);
  EXPECT_GT(NtMemLimitMB(), 0);
  EXPECT_LE(NtMemLimitMB(), NtPhysMemMB());
}

// Once bound into the function table, fakeMallinfo2 hands NTHeapTotals these figures instead of
// the allocator's.
struct mallinfo2 gFakeInfo;
struct mallinfo2 fakeMallinfo2(void) { return gFakeInfo; }

TEST(NTHeapTotals, SumsOfTheHeapFigures) {
  lktest::BoundFunctionsOverride bound;
  bound.Set(&NTBoundFunctionTable::mallinfo2, fakeMallinfo2);
  memset(&gFakeInfo, 0, sizeof gFakeInfo);
  gFakeInfo.arena = 1000;
  // arena + hblkhd is 5000001000, which needs more than 32 bits, so v[0], v[1] and v[3] saturate
  // at 0xFFFFFFFF instead of wrapping.
  gFakeInfo.hblkhd = 5000000000ull;  // beyond 32 bits: cut
  gFakeInfo.uordblks = 600;
  gFakeInfo.fordblks = 400;
  uint32_t v[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
  EXPECT_EQ(v[0], 0xFFFFFFFFu);
  EXPECT_EQ(v[1], 0xFFFFFFFFu);
  EXPECT_EQ(v[2], 400u);
  EXPECT_EQ(v[3], 0xFFFFFFFFu);
  EXPECT_EQ(v[4], 0u);
  EXPECT_EQ(v[5], 0u);
  // With hblkhd at 2000, the sums fit: v[0] = arena + hblkhd = 3000 and v[3] = uordblks + hblkhd =
  // 2600.
  gFakeInfo.hblkhd = 2000;
  EXPECT_EQ(NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
  EXPECT_EQ(v[0], 3000u);
  EXPECT_EQ(v[3], 2600u);
  // no figures: no heap to list, and the report says so
  memset(&gFakeInfo, 0, sizeof gFakeInfo);
  EXPECT_EQ(NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  EXPECT_EQ(v[0], 0u);
  std::string text = report(NtMemDiagnostic);
  EXPECT_NE(text.find("ERROR: Can't retrieve heap usage of this process\n"), std::string::npos);
}

// A process of the system that answers the question for its type.
class TypedProcess {
 public:
  // The child listens on a SOCK_SEQPACKET socket at NtPipeAddress of its own pid. It answers a
  // 64-byte request whose first byte is 18 with a 64-byte reply carrying text at offset 4, and
  // loops until killed. The parent blocks on the pipe until the child writes, so the diagnostic
  // cannot run before the socket listens.
  TypedProcess() {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      struct sockaddr_un addr;
      socklen_t len = NtPipeAddress(getpid(), &addr);
      // _exit keeps the forked child from running the parent's exit handlers.
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(2);
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        char req[64];
        if (recv(c, req, sizeof req, 0) == 64 && req[0] == 18) {
          char reply[64] = {};
          strcpy(reply + 4, "ptype=2 C11 00");
          send(c, reply, sizeof reply, 0);
        }
        close(c);
      }
    }
    char r;
    EXPECT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    close(ready[1]);
  }
  // SIGKILL ends the child's endless accept loop, and waitpid reaps it so no zombie is left.
  ~TypedProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(NtMemDiagnostic, SectionsFromProc) {
  TypedProcess wp;
  std::string text = report(NtMemDiagnostic);
  const char* sections[] = {
      "*****************************************************\n* Memory diagnostic                                 *\n",
      "Systeminformation\n",
      "Processor-Count           : ",
      "NT Pagefile Informations\n",
      "| Num|Pagefile                      |  Min.Size|  Max.Size| Avail.Max| Curr.Size|\n",
      "NT Task Manager Informations\n",
      "Phys.Memory Total         : ",
      "\nMemory usage of current process\n",
      "Total virt.address space  : ",
      "\nMemory usage of all processes\n",
      "| PID|Image               |Instance   |  Work.Set|   WS Peak|Priv.Pages|   PP Peak|Pg Fault|\n",
      "|----|--------------------|-----------|----------|----------|----------|----------|--------|\n",
      "| Sum|",
  };
  // InOrder checks that each section header appears after the one before it.
  ASSERT_TRUE(lktest::InOrder(text, sections));
  EXPECT_NE(text.find("Phys.Memory Total         : " + std::to_string(meminfo("MemTotal")) + " K\n"),
            std::string::npos);
  // heap sums, or the notice that the heap figures cannot be had (as under a
  // sanitizer's allocator)
  uint32_t v[6];
  // The diagnostic prints heap sums only when NTHeapTotals can get figures; otherwise it prints
  // the error line.
  bool sums = NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 1;
  EXPECT_NE(text.find(sums ? "Allocated heap memory     : " : "ERROR: Can't retrieve heap usage of this process\n"),
            std::string::npos);
  char own[16], typed[32];
  snprintf(own, sizeof own, "|%4d|", getpid());
  EXPECT_NE(text.find(own), std::string::npos);
  snprintf(typed, sizeof typed, "|%4d|", wp.pid());
  size_t row = text.find(typed);
  ASSERT_NE(row, std::string::npos);
  // In a process row, after "|pid|" come the 20-wide Image column and its bar (21 characters),
  // then the 11-wide Instance column and its bar (12 characters), which holds the text taken from
  // the child's reply.
  EXPECT_EQ(text.substr(row + strlen(typed) + 21, 12), "[WP] C11_00|");
}

TEST(NTProtectionText, PermissionsNameTheProtection) {
  struct Case {
    const char* perms;
    const char* text;
  } cases[] = {{"---p", "N/A"}, {"r--p", "R"},    {"rw-s", "R/W"},   {"rw-p", "W/C"}, {"--xp", "E"},
               {"r-xp", "E/R"}, {"rwxs", "E/R/W"}, {"rwxp", "E/W/C"}, {"-w-p", "**"},  {"-wxp", "**"},
               {"", "**"}};
  // Permission strings follow the /proc maps form. A writable private mapping reads W/C and a
  // writable shared one R/W. Write without read, and an empty string, give "**".
  for (const Case& c : cases) EXPECT_STREQ(NTProtectionText(c.perms), c.text) << c.perms;
}

TEST(NTAddressReports, RegionsAreNamedAndSummed) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Inaccessible pages on both sides keep the kernel from merging the area
  // with a neighbouring mapping of the same protection.
  char* whole = static_cast<char*>(mmap(nullptr, 5 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(whole, MAP_FAILED);
  char* area = whole + page;
  ASSERT_EQ(mprotect(area, 3 * page, PROT_READ | PROT_WRITE), 0);
  // Making the middle page inaccessible splits the area into three regions, so the report lists a
  // reserved page between two committed pages.
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  // Registering the whole area makes every row inside it name the block as "SHM[ 7 ]".
  ASSERT_EQ(NTMemBlockAdd(area, 3 * page, NT_MEMBLOCK_SHM, 7), NT_MEMBLOCK_OK);
  std::string range = report([&](FILE* f) { NTAddressRangeReport(f, area, area + 3 * page); });
  char head[128];
  snprintf(head, sizeof head, "Virtual Address Space from 0x%016llx to 0x%016llx\n\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(area)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(area + 3 * page)));
  EXPECT_EQ(range.rfind(head, 0), 0u) << range;
  char rows[3][160];
  const char* fmt = "|%016llx|%16llu K|%-10.10s|%-10.10s|%-10.10s|%s\n";
  // This lambda shadows the file-level at and gives the address of page i of the area as a printf
  // argument.
  auto at = [&](size_t i) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(area + i * page)); };
  snprintf(rows[0], sizeof rows[0], fmt, at(0), static_cast<unsigned long long>(page / 1024), "Committed", "Private",
           "W/C", "SHM[ 7 ]");
  snprintf(rows[1], sizeof rows[1], fmt, at(1), static_cast<unsigned long long>(page / 1024), "Reserved", "Private",
           "N/A", "SHM[ 7 ]");
  snprintf(rows[2], sizeof rows[2], fmt, at(2), static_cast<unsigned long long>(page / 1024), "Committed", "Private",
           "W/C", "SHM[ 7 ]");
  for (auto& r : rows) EXPECT_NE(range.find(r), std::string::npos) << r << range;
  NTMemBlockRemove(area);

  std::string all = report(NTAddressSpaceReport);
  EXPECT_NE(all.find("\nAll virtual address regions\nCreated: "), std::string::npos);
  EXPECT_NE(all.find("IMAGE[ test_os ]"), std::string::npos);
  EXPECT_NE(all.find("SYSTEM[ stack ]"), std::string::npos);
  EXPECT_NE(all.find("|Free      |"), std::string::npos);
  unsigned long long total = 0, freeKb = 0, commit = 0, reserve = 0;
  auto figure = [&](const char* name) {
    size_t p = all.find(std::string(name));
    // The number sits 28 characters after the start of its label in the fixed-width layout; a
    // missing label counts as 0.
    return p == std::string::npos ? 0ull : strtoull(all.c_str() + p + 28, nullptr, 10);
  };
  total = figure("Virtual total");
  freeKb = figure("Virtual free");
  commit = figure("Virtual commit");
  reserve = figure("Virtual reserve");
  EXPECT_GT(commit, 0u);
  EXPECT_GT(freeKb, commit);
  // total should equal free + commit + reserve, allowing 3 K for rounding of the three figures.
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(freeKb + commit + reserve), 3.0);
  munmap(whole, 5 * page);

  ORV_UTF16 text[64];
  int local = 0;
  // A stack address lies in no loaded image but in a system region, while a function's address
  // lies in an image.
  EXPECT_EQ(NTImageDescribe(&local, text, 64), 0);  // the stack is no image
  EXPECT_EQ(NTSystemRegionDescribe(&local, text, 64), 1);
  EXPECT_EQ(NTImageDescribe(reinterpret_cast<void*>(&NtMemDiagnostic), text, 64), 1);
}

TEST(NTHeapReports, HeapAndExhaustedReports) {
  std::string heap = report(NTHeapReport);
  EXPECT_EQ(heap.rfind("Heap - Information\n", 0), 0u);
  uint32_t v[6];
  if (NTHeapTotals(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 1) {
    EXPECT_NE(heap.find("Total heap size           : "), std::string::npos);
  }
  // the exhausted report compares the collected sums with the current ones
  std::string ex;
  {
    lktest::BoundFunctionsOverride bound;
    bound.Set(&NTBoundFunctionTable::mallinfo2, fakeMallinfo2);
    memset(&gFakeInfo, 0, sizeof gFakeInfo);
    gFakeInfo.arena = 1000;
    // The statistics record arena 1000 as the old size. Raising arena to 5000 before
    // NTHeapExhausted gives a new size of 5000 and a difference of 4000.
    NTHeapStatistics();
    gFakeInfo.arena = 5000;
    ex = report(NTHeapExhausted);
  }
  EXPECT_NE(ex.find("HEAP exhausted\n"), std::string::npos);
  EXPECT_NE(ex.find("Old Heap Size   :       1000 Bytes "), std::string::npos) << ex;
  EXPECT_NE(ex.find("New Heap Size   :       5000 Bytes "), std::string::npos) << ex;
  EXPECT_NE(ex.find("Max. Difference :       4000 Bytes\n\n"), std::string::npos) << ex;
}

}  // namespace
