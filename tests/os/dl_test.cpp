// The library loader against a small test library, and the run-time binding
// of OS functions.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "os/dl.h"
#include "os/ntaddr.h"
#include "os/ntbind.h"
#include "os/osseam.h"
#include "support/support.h"
#include "support/text16.h"

namespace {

using lktest::U16;

// The test library under a short path of its own (the loader takes at most 99
// characters), removed after the test.
class DlTest : public ::testing::Test {
 protected:
  // Points a short path inside a fresh temporary directory at the built test library, so that the
  // names used below stay under the loader's length limit. A failed symlink ends the set-up, and
  // the test body does not run.
  void SetUp() override {
    dir_ = lktest::MakeTempDir("dl");
    lib_ = dir_ + "/liblkdltest.so";
    ASSERT_EQ(symlink(LK_DLTEST_LIB, lib_.c_str()), 0);
  }
  // Unloads each handle that load() recorded. It copies each handle first, because DlUnloadLib
  // writes -1 through its pointer. A test that unloads a handle itself clears handles_, so the
  // handle is not released a second time here.
  void TearDown() override {
    for (DL_HDL h : handles_) DlUnloadLib(&h);
    lktest::RemoveTree(dir_);
  }
  // Starts the handle at -7 so a loader that never writes it is caught. The handle is recorded
  // even when the load fails; it is -1 then, and the later unload only answers DL_ERR_INVALID.
  DL_HDL load(const std::string& path) {
    DL_HDL h = -7;
    EXPECT_EQ(DlLoadLib(U16(path).c_str(), &h), DL_OK) << path;
    handles_.push_back(h);
    return h;
  }
  std::string dir_, lib_;
  std::vector<DL_HDL> handles_;
};

TEST_F(DlTest, LoadFindAndUnload) {
  DL_HDL h = load(lib_);
  ASSERT_GE(h, 0);
  DL_FUNC f = nullptr;
  // The entry name is UTF-16. The call writes the function's address only on success.
  ASSERT_EQ(DlLoadFunc(h, u"LkDlTestAdd", nullptr, &f), DL_OK);
  // The entry is cast to its real signature; LkDlTestAdd(2, 3) returns 5.
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(f)(2, 3), 5);
  DL_FUNC kept = f;
  EXPECT_EQ(DlLoadFunc(h, u"NoSuchEntry", nullptr, &f), DL_ERR_SYSTEM);
  EXPECT_EQ(f, kept);  // left unchanged
  // Keeps a copy of the handle so the test can show that the old value is refused once its slot is
  // freed.
  DL_HDL copy = h;
  EXPECT_EQ(DlUnloadLib(&h), DL_OK);
  EXPECT_EQ(h, -1);
  // Cleared because h is already unloaded, so TearDown must not unload it again.
  handles_.clear();
  EXPECT_EQ(DlUnloadLib(&copy), DL_ERR_INVALID);  // a freed slot's old index
  EXPECT_EQ(DlLoadFunc(copy, u"LkDlTestAdd", nullptr, &f), DL_ERR_INVALID);
}

TEST_F(DlTest, InvalidHandlesPathsAndModes) {
  // Values outside the table (and -1, the value a failed call leaves) are refused before any
  // system call.
  for (DL_HDL bad : {-1, 32, -2}) {
    DL_HDL h = bad;
    EXPECT_EQ(DlUnloadLib(&h), DL_ERR_INVALID) << bad;
  }
  DL_HDL h = 5;
  // An empty path fails in the system loader, and the handle is still reset to -1 although it held
  // 5.
  EXPECT_EQ(DlLoadLib(u"", &h), DL_ERR_SYSTEM);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(DlLoadLib(U16(dir_ + "/libmissing.so").c_str(), &h), DL_ERR_SYSTEM);

  // Exactly 99 characters load; 100 do not.
  std::string base = dir_ + "/l";
  // The filler makes the total exactly 99 characters. For example, a 13-character base gets 83 'x'
  // characters, and 13 + 83 + ".so" = 99.
  std::string name99 = base + std::string(99 - base.size() - 3, 'x') + ".so";
  ASSERT_EQ(name99.size(), 99u);
  ASSERT_EQ(symlink(LK_DLTEST_LIB, name99.c_str()), 0);
  // Accepted at the limit; load() records it for TearDown.
  load(name99);
  std::string name100 = base + std::string(100 - base.size() - 3, 'x') + ".so";
  // No link is made for this name. A missing file would give DL_ERR_SYSTEM (see above), so
  // DL_ERR_INVALID shows that the length check comes before the system loader is asked.
  EXPECT_EQ(DlLoadLib(U16(name100).c_str(), &h), DL_ERR_INVALID);
  EXPECT_EQ(h, -1);

  // Only a first argument of 0 is accepted.
  EXPECT_EQ(DlSetErrorMode(1, 0), DL_ERR_MODE);
  EXPECT_EQ(DlSetErrorMode(0, 0), DL_OK);
}

TEST_F(DlTest, The33rdLoadFindsNoHandle) {
  // The same path is loaded repeatedly. Each load takes a slot of its own, so the table fills.
  for (int i = 0; i < DL_MAX_HDLS; ++i) load(lib_);
  // Starts at 3 to show that the failing load writes -1.
  DL_HDL h = 3;
  EXPECT_EQ(DlLoadLib(U16(lib_).c_str(), &h), DL_ERR_NO_HANDLE);
  EXPECT_EQ(h, -1);
}

TEST_F(DlTest, MissingEntryGivesTheLoadersText) {
  DL_HDL h = load(lib_);
  // The trace level and default trace handle are global. They are saved here and put back right
  // after the capture, so later tests see the old settings.
  int32_t oldLevel = TrcLevel;
  TrcHandle oldHdl = TrcFileDefault;
  TrcLevel = 3;
  TrcFileDefault = nullptr;  // standard error
  ::testing::internal::CaptureStderr();
  DL_FUNC f = nullptr;
  EXPECT_EQ(DlLoadFunc(h, u"NoSuchEntry", nullptr, &f), DL_ERR_SYSTEM);
  // The capture is read before the settings are restored, so only this call's output is checked.
  std::string err = ::testing::internal::GetCapturedStderr();
  TrcLevel = oldLevel;
  TrcFileDefault = oldHdl;
  // The expected output has three parts: a heading naming the entry, an indented line repeating
  // the code, and the system loader's own message ending in "undefined symbol".
  EXPECT_NE(err.find("DlLoadFunc: GetProcAddress(NoSuchEntry) Error 127\n"), std::string::npos) << err;
  EXPECT_NE(err.find("        Error 127 = \""), std::string::npos) << err;
  EXPECT_NE(err.find("undefined symbol: NoSuchEntry\"\n"), std::string::npos) << err;
}

int gDlopenCalls = 0;
// Stands in for dlopen in the call table; it counts each call and passes it to the real dlopen.
void* countingDlopen(const char* file, int mode) {
  ++gDlopenCalls;
  return dlopen(file, mode);
}

TEST_F(DlTest, SharedFormLoadsOnceAndUnloadsOnTheLastRelease) {
  // The override holds only for this scope, so the counting dlopen is gone after the test.
  OsSysOverride calls("dl-count");
  calls->dlopen = countingDlopen;
  gDlopenCalls = 0;
  std::u16string path = U16(lib_);
  // Matches the record layout that LkDlTestInterface returns from the library.
  struct Rec {
    uint32_t magic;
    int32_t calls;
  };
  Rec* r1 = static_cast<Rec*>(DlLoadLibShared(u"LkDlTestInterface", path.c_str()));
  // A second shared load of the same path and interface gives the same record. The interface
  // function runs again, but dlopen is not called again.
  Rec* r2 = static_cast<Rec*>(DlLoadLibShared(u"LkDlTestInterface", path.c_str()));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(r1->magic, 0x4C4B444Cu);
  EXPECT_EQ(r1->calls, 2);  // the interface function ran twice
  EXPECT_EQ(gDlopenCalls, 1);
  EXPECT_EQ(DlSharedCount(path.c_str()), 2);
  // The first release drops the count from 2 to 1, so the library must stay mapped.
  EXPECT_EQ(DlUnloadLibShared(path.c_str()), DL_OK);
  // RTLD_NOLOAD returns a handle only for a library already in memory. That handle takes a
  // reference, so dlclose drops it before the next release is measured.
  void* probe = dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD);  // counts a reference when found
  EXPECT_NE(probe, nullptr) << "still loaded";
  if (probe) dlclose(probe);
  EXPECT_EQ(DlUnloadLibShared(path.c_str()), DL_OK);
  EXPECT_EQ(dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
  // With no shared entry left for the path, a further release reports DL_ERR_UNLOAD.
  EXPECT_EQ(DlUnloadLibShared(path.c_str()), DL_ERR_UNLOAD);
}

TEST_F(DlTest, SharedFormReleasesALibraryThatAnswersNull) {
  std::u16string path = U16(lib_);
  // An interface function that returns null leaves no shared entry behind.
  EXPECT_EQ(DlLoadLibShared(u"LkDlTestNull", path.c_str()), nullptr);
  EXPECT_EQ(DlSharedCount(path.c_str()), 0);
  EXPECT_EQ(DlLoadLibShared(u"NoSuchEntry", path.c_str()), nullptr);
  // After the null answer and the missing entry, the library is no longer in memory, so neither
  // failure kept it loaded.
  EXPECT_EQ(dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // A null interface name or a null path gives null without loading anything.
  EXPECT_EQ(DlLoadLibShared(nullptr, path.c_str()), nullptr);
  EXPECT_EQ(DlLoadLibShared(u"LkDlTestInterface", nullptr), nullptr);
}

TEST(DlPlatformName, BareNamesGetThePlatformForm) {
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"orvevents.dll", "liborvevents.so"}, {u"OrvAdrReb.DLL", "libOrvAdrReb.so"},
      {u"libhpsom.dll", "libhpsom.so"},       {u"pdh", "libpdh.so"},
      {u"libc.so.6", "libc.so.6"},           {u"/opt/x/repl.dll", "/opt/x/repl.dll"},
      {u"./rel/libx.so", "./rel/libx.so"},
  };
  // In these cases a ".dll" ending in any letter case becomes ".so", "lib" is prefixed unless the
  // name already starts with it, and a bare name gets both. Names with ".so." or a directory part
  // pass through unchanged; for example "OrvAdrReb.DLL" becomes "libOrvAdrReb.so".
  for (const Case& c : cases) {
    char out[64];
    ASSERT_EQ(DlPlatformName(c.in, out, sizeof out), 0);
    EXPECT_STREQ(out, c.out);
  }
  char small[4];
  // A buffer of 4 cannot hold the result, so the call answers -1.
  EXPECT_EQ(DlPlatformName(u"orvevents.dll", small, sizeof small), -1);
}

// --- run-time binding -------------------------------------------------------------

TEST(NTBoundFunctions, FirstCallPutsTheRealFunctionIntoTheSlot) {
  // The slot starts out holding a stub. The first call through it binds the C library's function
  // and writes that function into the slot.
  auto stub = NTBoundFunctions.sched_getaffinity;
  cpu_set_t set;
  EXPECT_EQ(NTBoundFunctions.sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_NE(NTBoundFunctions.sched_getaffinity, stub);
  // RTLD_NOLOAD finds the C library already in the process without loading it again; its dlsym
  // result must equal the bound slot.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(NTBoundFunctions.sched_getaffinity), dlsym(libc, "sched_getaffinity"));
  dlclose(libc);
}

int gMissingOpens = 0;
// Fails every library load and counts the attempts.
void* missingDlopen(const char*, int) {
  ++gMissingOpens;
  return nullptr;
}

// A missing library is asked once per slot; then the stub answers alone: the
// failure value, or for address information the built-in form.
TEST(NTBoundFunctions, MissingLibraryIsAskedOnceThenTheStubAnswers) {
  // Binding state is process-wide. Running the body in a child keeps the failing loader's stubs
  // out of this process; with the threadsafe style the child starts the test binary afresh, so its
  // slots are unbound.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = []() {
    OsSysOverride calls("dl-missing");
    calls->dlopen = missingDlopen;
    struct addrinfo* res = nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = 4;  // numeric host: the built-in form's own code for a bad one
    // Only the first of these two calls tries to load the library. "10.1.2" is not a full dotted
    // address, so the built-in form answers 11001 both times and leaves res null.
    int a = NTBoundFunctions.getaddrinfo("10.1.2", nullptr, &hints, &res);
    int b = NTBoundFunctions.getaddrinfo("10.1.2", nullptr, &hints, &res);
    cpu_set_t set;
    errno = 0;
    // A different slot makes its own single attempt. That gives a total of 2 opens, and this slot
    // answers -1 with ENOSYS.
    int c = NTBoundFunctions.sched_setaffinity(0, sizeof set, &set);
    bool ok = a == 11001 && b == 11001 && res == nullptr && c == -1 && errno == ENOSYS &&
              gMissingOpens == 2;
    // Expectations inside the child would not reach the parent, so the outcome travels in the exit
    // code.
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

int gCloses = 0;
// Counts each library release before passing it to the real dlclose.
int countingDlclose(void* h) {
  ++gCloses;
  return dlclose(h);
}

TEST(NTBindFunction, MissingFunctionReleasesTheLibrary) {
  OsSysOverride calls("dl-close-count");
  calls->dlclose = countingDlclose;
  // The slot starts at a recognisable address, so the test can see that a failed bind leaves it
  // unchanged.
  void* slot = reinterpret_cast<void*>(&gCloses);
  gCloses = 0;
  // The entry is missing from libc, so the call answers 0, keeps the slot, and releases the
  // library exactly once.
  EXPECT_EQ(NTBindFunction("NoSuchFunction", u"libc.so.6", &slot), 0);
  EXPECT_EQ(slot, reinterpret_cast<void*>(&gCloses));
  EXPECT_EQ(gCloses, 1);
  // A found entry answers 1 and writes libc's own getpid into the slot.
  EXPECT_EQ(NTBindFunction("getpid", u"libc.so.6", &slot), 1);
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(slot, dlsym(libc, "getpid"));
  dlclose(libc);
  // A library that cannot be loaded also answers 0.
  EXPECT_EQ(NTBindFunction("getpid", u"nosuchlib.dll", &slot), 0);
}

// --- first calls from several threads at once ----------------------------------------

std::atomic<int> gSlowOpens{0};
std::atomic<int> gSlowDelayMs{0};
std::atomic<bool> gSlowFails{false};
// Counts each load, waits the set number of milliseconds, then fails or loads through
// OsSysReal()'s dlopen rather than the override that points back here.
void* slowDlopen(const char* file, int mode) {
  ++gSlowOpens;
  usleep(static_cast<useconds_t>(gSlowDelayMs.load()) * 1000);
  return gSlowFails ? nullptr : OsSysReal()->dlopen(file, mode);
}

// One first call through a slot: whether its answer is the bound function's
// (bound true) or the slot's answer without the C library (bound false).
struct SlotCase {
  // Used in the failure messages.
  const char* name;
  int opens;  // libraries the binding loads
  // Receives true when the slot is expected to be bound, and returns whether the answer matched
  // that outcome.
  bool (*call)(bool bound);
};

// The argument is ignored, because the bound and built-in forms give the same answer for a numeric
// loopback address.
bool callGetaddrinfo(bool) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  // The built-in form answers a numeric address too.
  if (NTBoundFunctions.getaddrinfo("127.0.0.1", nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = res->ai_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  // Released through the same slot table that produced it.
  NTBoundFunctions.freeaddrinfo(res);
  return ok;
}
bool callFreeaddrinfo(bool) {
  // The only check is that freeing null returns, in either outcome.
  NTBoundFunctions.freeaddrinfo(nullptr);
  return true;
}
bool callGetnameinfo(bool) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[64] = "", serv[16] = "";
  int rc = NTBoundFunctions.getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, serv,
                                        sizeof serv, NT_NI_NUMERICHOST | NT_NI_NUMERICSERV);
  return rc == 0 && strcmp(host, "127.0.0.1") == 0 && strcmp(serv, "80") == 0;
}
bool callGaiStrerror(bool) {
  // Any non-empty text passes, because the bound and built-in texts differ.
  const char* t = NTBoundFunctions.gai_strerror(NT_EAI_MEMORY);
  return t != nullptr && t[0] != 0;
}
bool callGetaffinity(bool bound) {
  cpu_set_t set;
  CPU_ZERO(&set);
  errno = 0;
  int rc = NTBoundFunctions.sched_getaffinity(0, sizeof set, &set);
  // When bound, the call must succeed with at least one CPU set; when unbound, it must give -1
  // with ENOSYS.
  return bound ? rc == 0 && CPU_COUNT(&set) > 0 : rc == -1 && errno == ENOSYS;
}
bool callSetaffinity(bool bound) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Reads the current mask directly, not through the slot, so setting it back changes nothing for
  // the test process.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  errno = 0;
  int rc = NTBoundFunctions.sched_setaffinity(0, sizeof set, &set);
  return bound ? rc == 0 : rc == -1 && errno == ENOSYS;
}
#if !defined(__SANITIZE_ADDRESS__)
bool callMallinfo2(bool bound) {
  struct mallinfo2 m = NTBoundFunctions.mallinfo2();
  // Bound, the arena is non-zero; unbound, the stub's answer has zero arena and zero in-use bytes.
  return bound ? m.arena > 0 : m.arena == 0 && m.uordblks == 0;
}
#endif

// Threads making the first call through a slot at once, with the loader
// slowed down: the binding runs once, no caller calls the stub again (which
// recursed without end), and each gets the bound function's answer; with no
// library to load, each gets the slot's failure answer.
TEST(NTBoundFunctions, FirstCallsFromThreadsAtOnce) {
  // The opens column is the number of dlopen calls one successful binding makes. getaddrinfo and
  // freeaddrinfo take 2, the others 1.
  const SlotCase slots[] = {
      {"getaddrinfo", 2, callGetaddrinfo},    {"freeaddrinfo", 2, callFreeaddrinfo},
      {"getnameinfo", 1, callGetnameinfo},    {"gai_strerror", 1, callGaiStrerror},
      {"sched_getaffinity", 1, callGetaffinity}, {"sched_setaffinity", 1, callSetaffinity},
#if !defined(__SANITIZE_ADDRESS__)
      // Under the sanitizers the C library's heap is not the one in use: its
      // figures called from threads upset its own bookkeeping.
      {"mallinfo2", 1, callMallinfo2},
#endif
  };
  // The slow loader stays in place for every round of the loops below.
  OsSysOverride calls("slow loader");
  calls->dlopen = slowDlopen;
  for (const SlotCase& slot : slots) {
    for (bool fails : {false, true}) {
      for (int threads : {2, 4, 8}) {
        for (int delayMs : {0, 20, 200}) {
          // The failing loader is tried only with the 20 ms delay; the successful one is tried
          // with all three delays.
          if (fails && delayMs != 20) continue;
          const std::string name = std::string(slot.name) + (fails ? " (no library)" : "") + ", " +
                                   std::to_string(threads) + " threads, loader " + std::to_string(delayMs) + " ms";
          // Returns every slot to its stub, so each round starts with a true first call.
          NTBindTestReset();
          gSlowOpens = 0;
          gSlowDelayMs = delayMs;
          gSlowFails = fails;
          // Each thread raises ready and spins until all have arrived, so the first calls overlap
          // as closely as possible.
          std::atomic<int> ready{0}, right{0};
          std::vector<std::thread> ts;
          for (int i = 0; i < threads; ++i)
            ts.emplace_back([&] {
              ++ready;
              while (ready.load() < threads) {
              }
              if (slot.call(!fails)) ++right;
            });
          for (auto& t : ts) t.join();
          EXPECT_EQ(right.load(), threads) << name;
          // A failed load is tried once even for two-library slots. For example, 8 threads through
          // getaddrinfo give 2 opens when loading succeeds and 1 when it fails.
          EXPECT_EQ(gSlowOpens.load(), fails ? 1 : slot.opens) << name << ": libraries loaded";
        }
      }
    }
  }
  // Leaves a working loader and unbound slots for later tests.
  gSlowFails = false;
  NTBindTestReset();
}

}  // namespace
