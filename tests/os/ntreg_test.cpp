// The registry store across processes, the system's registry operations,
// services, SIDs, share paths and environments.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/osint.h"
#include "os/security.h"
#include "os/sysinfo.h"
#include "support/support.h"
#include "support/text16.h"
#include "text/u16.h"

namespace {

using lktest::A;

// Each test gets a fresh temporary directory and points NT_REGISTRY_FILE_ENV at a file inside it,
// so tests never share a store; forked children inherit the variable and reach the same file.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lktest::MakeTempDir("ntreg");
    file_ = dir_ + "/registry";
    setenv(NT_REGISTRY_FILE_ENV, file_.c_str(), 1);
  }
  void TearDown() override {
    // The variable is cleared before the directory goes, so later tests that do not use this
    // fixture find no store through it.
    unsetenv(NT_REGISTRY_FILE_ENV);
    lktest::RemoveTree(dir_);
  }
  // Creates the key and sets string values on it (16-bit, with terminator).
  static void put(uint32_t root, const char16_t* key, std::vector<std::pair<std::u16string, std::u16string>> values,
                  uint32_t type = NT_REG_SZ) {
    // An ASSERT failing here returns only from this helper, not from the calling test. With an
    // empty value list the helper only creates the key. Each size counts the terminator: u"c11adm"
    // is 6 units, so 7 units or 14 bytes are stored.
    NtRegKey* k = nullptr;
    ASSERT_EQ(NtRegCreateKey(root, key, &k), 0u);
    for (auto& [name, value] : values)
      ASSERT_EQ(NtRegSetValueData(k, name.c_str(), type, value.c_str(),
                                  static_cast<uint32_t>((value.size() + 1) * 2)), 0u);
    NtRegCloseKey(k);
  }
  std::string dir_, file_;
};

struct TypedValue {
  const char16_t* name;
  uint32_t type;
  std::string data;
};

// Returns the string's raw 16-bit units in host byte order plus the terminator, so u"abc" gives 8
// bytes.
std::string u16bytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}

// Built once and shared, so the writing child and the reading parent compare the same bytes.
// Besides one value of each type, it covers a 3-byte string that is not whole units, an unpaired
// surrogate and the empty name.
const std::vector<TypedValue>& typedValues() {
  static const std::vector<TypedValue> v = {
      {u"Text", NT_REG_SZ, u16bytes(u"gr\u00fc\u00df\t\\ \"tab\"\nline")},
      {u"Expand", NT_REG_EXPAND_SZ, u16bytes(u"%HOME%\\bin")},
      {u"List", NT_REG_MULTI_SZ, u16bytes(std::u16string(u"path=/srv/a\0comment=x\0", 22))},
      {u"Number", NT_REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {u"Blob", NT_REG_BINARY, std::string("\x00\xff\x0a\x09\x5c", 5)},
      {u"Odd", NT_REG_SZ, std::string("abc", 3)},                       // not whole units
      {u"Lone", NT_REG_SZ, std::string("\x00\xd8\x41\x00\x00\x00", 6)},  // unpaired surrogate
      {u"", NT_REG_SZ, u16bytes(u"default value")},
  };
  return v;
}

// Each value goes through three queries: a null buffer to learn type and size, a buffer one byte
// short that must fail with NT_ERROR_MORE_DATA, and a full read that must match byte for byte.
void expectTypedValues(NtRegKey* k) {
  for (const TypedValue& t : typedValues()) {
    SCOPED_TRACE(A(t.name));
    uint32_t type = 0, size = 0;
    ASSERT_EQ(NtRegQueryValue(k, t.name, &type, nullptr, &size), 0u);
    EXPECT_EQ(type, t.type);
    ASSERT_EQ(size, t.data.size());
    std::string data(size, '\0');
    // One byte under the need, so the 3-byte "Odd" value offers 2.
    uint32_t small = size - 1;
    // The short read is skipped when nothing is stored, because size - 1 would wrap around.
    if (size > 0) {
      EXPECT_EQ(NtRegQueryValue(k, t.name, &type, data.data(), &small), NT_ERROR_MORE_DATA);
    }
    // The failed call must still write the full need back into the size, not leave the smaller
    // offer.
    EXPECT_EQ(small, size);
    EXPECT_EQ(NtRegQueryValue(k, t.name, &type, data.data(), &size), 0u);
    EXPECT_EQ(data, t.data);
  }
}

// The writer is a separate process, so the values can only reach the parent through the store
// file. The child ends with _exit so that gtest's exit handlers and static destructors do not run
// twice.
TEST_F(Registry, OneProcessSetsAnotherReadsEveryType) {
  pid_t child = fork();
  if (child == 0) {
    NtRegKey* k = nullptr;
    // Sizes are passed as raw byte counts rather than through put, so odd-length and unterminated
    // data reach the store unchanged.
    if (NtRegCreateKey(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", &k) != 0) _exit(1);
    for (const TypedValue& t : typedValues())
      if (NtRegSetValueData(k, t.name, t.type, t.data.data(), static_cast<uint32_t>(t.data.size())) != 0) _exit(1);
    NtRegCloseKey(k);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A raw wait status of 0 means a normal exit with code 0; any failed call in the child made it
  // 1.
  ASSERT_EQ(status, 0);
  NtRegKey* k = nullptr;
  // names compare without case, "/" reads as "\"
  ASSERT_EQ(NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"software/orv\\c11\\", &k), 0u);
  expectTypedValues(k);
  // replacing keeps one value of the name, with the new type
  uint32_t v = 7;
  // The write uses "TEXT" for the stored "Text" and changes its type to DWORD.
  ASSERT_EQ(NtRegSetValueData(k, u"TEXT", NT_REG_DWORD, &v, 4), 0u);
  uint32_t type = 0, got = 0, size = 4;
  EXPECT_EQ(NtRegQueryValue(k, u"text", &type, &got, &size), 0u);
  EXPECT_EQ(type, static_cast<uint32_t>(NT_REG_DWORD));
  EXPECT_EQ(got, 7u);
  ORV_UTF16 name[64];
  int count = 0;
  while (NtRegEnumValue(k, static_cast<uint32_t>(count), name, 64, nullptr, nullptr, nullptr) == 0) count++;
  // The count must still be 8. A case-sensitive name match would have added a ninth value instead
  // of replacing one.
  EXPECT_EQ(count, static_cast<int>(typedValues().size()));
  EXPECT_EQ(NtRegDeleteValue(k, u"Blob"), 0u);
  EXPECT_EQ(NtRegQueryValue(k, u"Blob", &type, nullptr, &size), NT_ERROR_FILE_NOT_FOUND);
  NtRegCloseKey(k);
  // the file is for people too: strings are readable text
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind at position 0 returns 0 only if the file begins with the header line.
  EXPECT_EQ(text.rfind("ORV registry 1\n", 0), 0u);
  // The file doubles each backslash and writes each zero unit of a list as backslash-zero. The C++
  // escapes here halve what is searched for.
  EXPECT_NE(text.find("s:%HOME%\\\\bin"), std::string::npos);
  EXPECT_NE(text.find("s:path=/srv/a\\0comment=x\\0\\0"), std::string::npos);
}

// Four writers each add 12 values of 402 bytes while a reader reopens the key 60 times. A torn
// store would show up as a failed open (exit 2), a value of another size (exit 3), or fewer than
// 48 names at the end.
TEST_F(Registry, ConcurrentWritersLoseNothingAndReadersNeverSeeATornStore) {
  // The key exists before any fork, so every child's open can succeed.
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\Load", {});
  const int kWriters = 4, kValues = 12;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; w++) {
    pid_t p = fork();
    if (p == 0) {
      NtRegKey* k = nullptr;
      if (NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Load", &k) != 0) _exit(1);
      for (int i = 0; i < kValues; i++) {
        std::u16string name = osint::FromUtf8(("w" + std::to_string(w) + "_" + std::to_string(i)).c_str());
        std::u16string value(200, static_cast<char16_t>(u'a' + w));
        // 402 bytes is 200 units plus the terminator, times 2.
        if (NtRegSetValueData(k, name.c_str(), NT_REG_SZ, value.c_str(), 402) != 0) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(p);
  }
  pid_t reader = fork();
  if (reader == 0) {
    for (int i = 0; i < 60; i++) {
      NtRegKey* k = nullptr;
      uint32_t rc = NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Load", &k);
      if (rc != 0) _exit(2);
      ORV_UTF16 name[64];
      uint32_t type, size = 0;
      for (uint32_t j = 0; NtRegEnumValue(k, j, name, 64, &type, nullptr, &size) == 0; j++)
        if (size != 402) _exit(3);
      NtRegCloseKey(k);
    }
    _exit(0);
  }
  kids.push_back(reader);
  for (pid_t p : kids) {
    int status = -1;
    // Exit codes tell the failures apart: 1 is a writer, 2 and 3 the reader.
    waitpid(p, &status, 0);
    EXPECT_EQ(status, 0) << "process " << p;
  }
  NtRegKey* k = nullptr;
  ASSERT_EQ(NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Load", &k), 0u);
  std::set<std::string> names;
  ORV_UTF16 name[64];
  for (uint32_t j = 0; NtRegEnumValue(k, j, name, 64, nullptr, nullptr, nullptr) == 0; j++) names.insert(A(name));
  // Using a set means a name counted twice cannot make up for one that was lost; 4 × 12 = 48.
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters * kValues));
  NtRegCloseKey(k);
  // no temporary file is left behind
  EXPECT_NE(access((file_ + ".lock").c_str(), F_OK), -1);
  EXPECT_EQ(access((file_ + ".tmp." + std::to_string(getpid())).c_str(), F_OK), -1);
}

TEST_F(Registry, MissingKeysAndNoRegistry) {
  // The handle starts non-null so the test can show that a failed open resets it to null.
  NtRegKey* k = reinterpret_cast<NtRegKey*>(1);
  EXPECT_EQ(NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Nothing", &k), NT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(NtGetLastError(), NT_ERROR_FILE_NOT_FOUND);
  // NTRegSetValue reports success as 1 (see the C11 test), so 0 here shows it does not create a
  // missing key.
  EXPECT_EQ(NTRegSetValue(NT_HKEY_LOCAL_MACHINE, u"Software\\Nothing", u"x", u"y", NT_REG_SZ, 4), 0);
  EXPECT_EQ(NtRegOpenKey(12345, u"x", &k), NT_ERROR_INVALID_PARAMETER);
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\Some", {{u"v", u"1"}});
  // The store file still exists, but without the variable it cannot be found: both open and create
  // fail.
  unsetenv(NT_REGISTRY_FILE_ENV);
  EXPECT_EQ(NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Some", &k), NT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(NtRegCreateKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Some", &k), NT_ERROR_FILE_NOT_FOUND);
  // a file that is not a registry is not taken for an empty one
  setenv(NT_REGISTRY_FILE_ENV, (dir_ + "/garbage").c_str(), 1);
  std::ofstream(dir_ + "/garbage") << "something else\n";
  // The create must fail with NT_ERROR_INVALID_DATA, and the check that follows confirms the
  // file's bytes are untouched rather than replaced by a new store.
  EXPECT_EQ(NtRegCreateKey(NT_HKEY_LOCAL_MACHINE, u"Software\\Some", &k), NT_ERROR_INVALID_DATA);
  std::ifstream in(dir_ + "/garbage");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "something else\n");
}

// The store, and the new store written beside it before it takes the
// store's name, are named where others may place a file: a link there is
// not followed (what it leads to stays whole) and a FIFO never holds the
// call; the call fails instead.
TEST_F(Registry, WhatLiesAtTheStoresNamesIsRefused) {
  // The temporary name is the store's name plus ".tmp." and this process's id, the one the code
  // under test writes before it renames.
  const std::string victim = dir_ + "/victim", tmp = file_ + ".tmp." + std::to_string(getpid());
  struct Case {
    const char* what;
    std::string name;
    bool fifo;
  } cases[] = {
      {"store behind a link", file_, false},
      {"store as a FIFO", file_, true},
      {"new store behind a link", tmp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no store and a freshly written victim, so nothing from the previous
    // case is left at the name.
    unlink(file_.c_str());
    { std::ofstream(victim) << "precious"; }
    // Only one thing is planted per case, at the name in question: a FIFO, or a link to the
    // victim.
    ASSERT_EQ(c.fifo ? mkfifo(c.name.c_str(), 0600) : symlink(victim.c_str(), c.name.c_str()), 0);
    NtRegKey* k = nullptr;
    uint32_t rc = NtRegCreateKey(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", &k);
    // Refusal may come when the key is created or when a value is written. Either way the victim
    // must still read "precious", and a blocking open of the FIFO would hang the test here.
    if (rc == 0) {
      EXPECT_NE(NtRegSetValueData(k, u"AdmUser", NT_REG_SZ, u"c11adm", 14), 0u);
      NtRegCloseKey(k);
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    unlink(c.name.c_str());
  }
}

TEST_F(Registry, GetStringSetValueAndSubkeys) {
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", {{u"AdmUser", u"c11adm"}});
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\D22", {});
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", {});
  put(NT_HKEY_USERS, u"Software\\ORV\\Other", {});
  // The 6 bytes hold "abc" with no terminator, and NTRegSetValue reports success as 1.
  ASSERT_EQ(NTRegSetValue(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", u"Raw", u"abc", NT_REG_SZ, 6), 1);
  ORV_UTF16 data[16];
  // the last unit of what was stored is made the terminator
  ASSERT_EQ(NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", u"Raw", data, sizeof data), 1);
  // The buffer size is given in bytes (32). Because the last stored unit became the terminator,
  // only "ab" remains.
  EXPECT_EQ(A(data), "ab");
  ASSERT_EQ(NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", u"AdmUser", data, sizeof data), 1);
  EXPECT_EQ(A(data), "c11adm");
  // 6 bytes hold 3 units, too few for "c11adm" and its terminator (14 bytes), so the call returns
  // 0.
  EXPECT_EQ(NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", u"AdmUser", data, 6), 0);
  EXPECT_EQ(NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", u"Missing", data, sizeof data), 0);
  // D22 exists but has no AdmUser value and X99 does not exist; both give null.
  EXPECT_EQ(A(NTGetAdmUser(u"C11")), "c11adm");
  EXPECT_EQ(NTGetAdmUser(u"D22"), nullptr);
  EXPECT_EQ(NTGetAdmUser(u"X99"), nullptr);

  // Only direct children are listed, in the order expected here. The HKEY_USERS key and the
  // grandchild Environment do not appear under Software\ORV.
  struct Case {
    const char16_t* key;
    std::vector<std::string> subkeys;  // empty with `missing`: null list
    bool missing;
  } cases[] = {
      {u"Software\\ORV", {"C11", "D22"}, false},
      {u"Software\\ORV\\D22", {}, false},
      {u"Software\\ORV\\C11", {"Environment"}, false},
      {u"Software\\None", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(A(c.key));
    ORV_UTF16** list = NTRegEnumSubkeys(NT_HKEY_LOCAL_MACHINE, c.key);
    if (c.missing) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (ORV_UTF16** p = list; *p; p++) got.push_back(A(*p));
    EXPECT_EQ(got, c.subkeys);
    // The list is null-terminated and released as a whole with NTFreeStringList.
    NTFreeStringList(list);
  }
}

TEST(NTService, NotSupportedAndNothingTouched) {
  uint32_t state = 99;
  char buf[64];
  EXPECT_EQ(NTServiceCreate(u"ORVC11", u"/bin/true", u"", nullptr, nullptr), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceDelete(u"ORVC11"), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceStart(u"ORVC11"), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceStop(u"ORVC11"), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceQueryConfig(u"ORVC11", buf, sizeof buf), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceChangeConfig(u"ORVC11", buf), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NTServiceQueryState(u"ORVC11", &state, nullptr), NT_ERROR_NOT_SUPPORTED);
  // The call fails without writing its out-parameter, and the last error is set to the same code.
  EXPECT_EQ(state, 99u);
  EXPECT_EQ(NtGetLastError(), NT_ERROR_NOT_SUPPORTED);
}

// --- SIDs and the process's access ---------------------------------------------------

TEST(NTSidToText, TextsAndRoom) {
  // The SID comes back in a heap buffer that the test releases with free.
  void* everyone = NTEveryoneSid();
  ASSERT_NE(everyone, nullptr);
  ORV_UTF16 text[128];
  uint32_t size = sizeof text;
  ASSERT_EQ(NTSidToText(everyone, text, &size), 1);
  EXPECT_EQ(A(text), "S-1-1-0");
  // Sizes are in bytes. The need reported is 80 even though "S-1-1-0" is shorter, and exactly 80
  // is accepted.
  size = 79;
  EXPECT_EQ(NTSidToText(everyone, text, &size), 0);
  EXPECT_EQ(NtGetLastError(), NT_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 80u);
  size = 80;
  EXPECT_EQ(NTSidToText(everyone, text, &size), 1);
  free(everyone);

  // Each case pairs a binary SID with its text. The third shows a large authority written in
  // hexadecimal; the fourth has no subauthorities.
  struct Case {
    std::vector<uint8_t> sid;
    const char* text;
  } cases[] = {
      {{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}, "S-1-5-32-544"},
      {{1, 1, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 0, 0, 0}, "S-1-305419896-1"},
      {{1, 1, 0, 1, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff}, "S-1-0x000100000002-4294967295"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "S-1-0"},
  };
  for (const Case& c : cases) {
    size = sizeof text;
    ASSERT_EQ(NTSidToText(c.sid.data(), text, &size), 1) << c.text;
    EXPECT_EQ(A(text), c.text);
  }
  // Its leading byte differs from that of every accepted case, and the call rejects it with
  // NT_E_INVALIDARG.
  uint8_t bad[8] = {2, 0, 0, 0, 0, 0, 0, 1};
  size = sizeof text;
  EXPECT_EQ(NTSidToText(bad, text, &size), 0);
  EXPECT_EQ(NtGetLastError(), NT_E_INVALIDARG);
}

TEST(ORVAddAce, WaitAndQueryAreGrantedOtherMasksCannotBeExpressed) {
  EXPECT_EQ(ORVAddAce(0x100400), 1);
  EXPECT_EQ(ORVAddAce(0x100000), 1);
  // The error is cleared first, so NT_ERROR_NOT_SUPPORTED afterwards can only have come from the
  // call with mask 0.
  NtSetLastError(0);
  EXPECT_EQ(ORVAddAce(0), 0);
  EXPECT_EQ(NtGetLastError(), NT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ORVAddAce(0x1F0FFF), 0);
  // Privilege changes are refused, returning 0.
  EXPECT_EQ(NTSetPrivilege(u"SeRestorePrivilege", 1), 0);
}

// --- share paths ----------------------------------------------------------------------

TEST(NTPathAppend, JoinsWithinItsRoom) {
  // The room is counted in units and includes the terminator. "/srv" + "/x" needs 7, so a room of
  // 6 fails and leaves the buffer as it was. Only one separator is kept where path and tail both
  // supply one, and the path's own separator style is kept.
  struct Case {
    const char16_t* path;
    const char16_t* tail;
    size_t room;
    int rc;
    const char16_t* want;
  } cases[] = {
      {u"", u"\\x", 8, 0, u"\\x"},
      {u"/srv/", u"/x", 16, 0, u"/srv/x"},
      {u"C:\\srv\\", u"\\x", 16, 0, u"C:\\srv\\x"},
      {u"/srv", u"/x", 16, 0, u"/srv/x"},
      {u"/srv", u"/x", 6, -1, u"/srv"},
      {u"/srv", u"/x", 7, 0, u"/srv/x"},
  };
  for (const Case& c : cases) {
    ORV_UTF16 buf[32];
    // The copy includes the terminator: (length + 1) × 2 bytes.
    memcpy(buf, c.path, (strlenU16(c.path) + 1) * 2);
    EXPECT_EQ(NTPathAppend(buf, c.room, c.tail), c.rc) << A(c.path);
    EXPECT_EQ(A(buf), A(c.want));
  }
}

// The share table is a key of multi-string values of name=value entries, matched without case. A
// UNC path naming this host ("." or localhost or the host name) and a known share is rewritten in
// place to the share's local path. The rewrite happens only if the result is shorter than the
// input by more than one unit: "\\.\s\x" (7) → "/abc/x" (6) stays, "\\.\t\x" (7) → "/ab/x" (5) is
// rewritten.
TEST_F(Registry, UncPathsOfThisHostBecomeLocal) {
  auto multi = [](const std::u16string& s) { return s; };
  NtRegKey* k = nullptr;
  ASSERT_EQ(NtRegCreateKey(NT_HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\LanmanServer\\Shares", &k), 0u);
  // The explicit length keeps the embedded zeros. Its 52 units are the 104 bytes stored below.
  std::u16string orvmnt(u"CSCFlags=0\0MaxUses=4294967295\0Path=/srv/sm\0Type=0\0\0", 52);
  std::u16string longShare = u"path=/very/long/local/directory/of/the/share";
  // Only this one zero is stored, because size() × 2 leaves out the string's own terminator.
  longShare += u'\0';
  std::u16string noPath(u"Type=0\0\0", 8);
  ASSERT_EQ(NtRegSetValueData(k, u"orvmnt", NT_REG_MULTI_SZ, multi(orvmnt).data(), 104), 0u);
  ASSERT_EQ(NtRegSetValueData(k, u"long", NT_REG_MULTI_SZ, longShare.data(),
                              static_cast<uint32_t>(longShare.size() * 2)), 0u);
  ASSERT_EQ(NtRegSetValueData(k, u"nopath", NT_REG_MULTI_SZ, noPath.data(), 16), 0u);
  ASSERT_EQ(NtRegSetValueData(k, u"plain", NT_REG_SZ, u"path=/srv/plain", 32), 0u);
  // 9 units plus the terminator make 20 bytes; "path=/ab" makes 18.
  ASSERT_EQ(NtRegSetValueData(k, u"s", NT_REG_MULTI_SZ, u"path=/abc", 20), 0u);
  ASSERT_EQ(NtRegSetValueData(k, u"t", NT_REG_MULTI_SZ, u"path=/ab", 18), 0u);
  NtRegCloseKey(k);
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::u16string own = osint::FromUtf8(host);
  // The host name is upper-cased so a match cannot depend on the case gethostname returns.
  for (char16_t& c : own)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"\\\\.\\orvmnt\\C11\\profile\\DEFAULT.PFL", u"/srv/sm/C11/profile/DEFAULT.PFL"},
      {u"//localhost/ORVMNT/C11/exe", u"/srv/sm/C11/exe"},
      {u"\\\\" + own + u"\\orvmnt\\C11\\global", u"/srv/sm/C11/global"},
      {u"\\\\otherhost.invalid\\orvmnt\\C11\\global", u"\\\\otherhost.invalid\\orvmnt\\C11\\global"},
      {u"\\\\.\\unknown\\C11\\global", u"\\\\.\\unknown\\C11\\global"},
      {u"\\\\.\\long\\x", u"\\\\.\\long\\x"},  // not shorter: unchanged
      // the result must be shorter than the path by more than its terminator
      {u"\\\\.\\s\\x", u"\\\\.\\s\\x"},
      {u"\\\\.\\t\\x", u"/ab/x"},
      {u"\\\\.\\nopath\\C11\\global", u"\\\\.\\nopath\\C11\\global"},
      {u"\\\\.\\plain\\C11\\global", u"\\\\.\\plain\\C11\\global"},  // not a list
      {u"\\\\.\\orvmnt", u"\\\\.\\orvmnt"},                          // no separator after the share
      {u"/srv/orvmnt/C11", u"/srv/orvmnt/C11"},
      {u"", u""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(A(c.in.c_str()));
    std::u16string buf = c.in;
    NtUncToLocalPath(buf.data());
    EXPECT_EQ(A(buf.c_str()), A(c.out.c_str()));
  }
  // without a share table every path stays
  unsetenv(NT_REGISTRY_FILE_ENV);
  // Without the variable the share table cannot be read, so the path is kept unchanged.
  std::u16string buf = u"\\\\.\\orvmnt\\C11\\profile";
  NtUncToLocalPath(buf.data());
  EXPECT_EQ(A(buf.c_str()), "\\\\.\\orvmnt\\C11\\profile");
}

// --- environments -----------------------------------------------------------------------

TEST(NTExpandEnvironment, ReplacesKnownNames) {
  // The variable is set in lower case and looked up in upper case, showing that names match
  // without case.
  setenv("ORV_T_ONE", "1", 1);
  setenv("orv_t_mixed", "m", 1);
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"a%ORV_T_ONE%b", "a1b"},
      {u"%ORV_T_MIXED%", "m"},
      {u"%ORV_T_NONE%x", "%ORV_T_NONE%x"},
      {u"100%", "100%"},
      {u"%%ORV_T_ONE%", "%1"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    ORV_UTF16 out[64];
    // On success the result is the length of the expanded text in units, without the terminator.
    // Unknown names and a lone "%" are copied as they are.
    EXPECT_EQ(NTExpandEnvironment(c.in, out, 64), strlen(c.out));
    EXPECT_EQ(A(out), c.out);
  }
  ORV_UTF16 small[3];
  // "a1b" needs 3 units plus the terminator; with room for only 3, the call returns the 4 units it
  // needs.
  EXPECT_EQ(NTExpandEnvironment(u"a%ORV_T_ONE%b", small, 3), 4u);
  unsetenv("ORV_T_ONE");
  unsetenv("orv_t_mixed");
}

// The SID text of the account running the tests.
std::u16string ownSidKey() { return osint::FromUtf8(("S-1-22-1-" + std::to_string(getuid()) + "\\Environment").c_str()); }
// Gives an empty string when the uid has no passwd entry, and the environment test then skips.
std::u16string ownUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? osint::FromUtf8(pw->pw_name) : u"";
}

TEST_F(Registry, AdministratorEnvironmentJoinsTheProcess) {
  // The body changes the process environment, so it runs in a child through EXPECT_EXIT. The
  // threadsafe style re-executes the binary for that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (ownUser().empty()) GTEST_SKIP() << "the test account has no name";
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11", {{u"AdmUser", ownUser()}});
  put(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", {{u"Stale", u"old"}});
  NtRegKey* k = nullptr;
  ASSERT_EQ(NtRegOpenKey(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", &k), 0u);
  uint32_t keep = 5;
  ASSERT_EQ(NtRegSetValueData(k, u"Kept", NT_REG_DWORD, &keep, 4), 0u);
  NtRegCloseKey(k);
  put(NT_HKEY_USERS, ownSidKey().c_str(), {{u"pATH", u"/opt/adm/bin"}, {u"ORV_T_PLAIN", u"plain"}});
  put(NT_HKEY_USERS, ownSidKey().c_str(), {{u"ORV_T_EXP", u"%ORV_T_PLAIN%-x"}}, NT_REG_EXPAND_SZ);

  // The administrator is the running account. That account's environment key holds a PATH written
  // in odd case, a plain value, and an expandable value that refers to the plain one.
  auto body = [&]() {
    setenv("PATH", "/usr/bin", 1);
    unsetenv("ORV_T_PLAIN");
    int rc = NTApplyAdmUserEnvironment(u"C11", 1);
    const char* path = getenv("PATH");
    const char* plain = getenv("ORV_T_PLAIN");
    const char* exp = getenv("ORV_T_EXP");
    // PATH is appended after the existing value with ":", and ORV_T_EXP is expanded using
    // ORV_T_PLAIN, which the same call has just set.
    bool ok = rc == 0 && path && std::string(path) == "/usr/bin:/opt/adm/bin" && plain &&
              std::string(plain) == "plain" && exp && std::string(exp) == "plain-x";
    // the administrator's values replaced the strings of the system's key
    ORV_UTF16 v[64];
    // In the system's C11 key the administrator's strings replace the old ones: Stale is gone
    // while the DWORD Kept remains.
    ok = ok && NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", u"ORV_T_PLAIN", v, sizeof v) &&
         A(v) == "plain" &&
         !NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", u"Stale", v, sizeof v) &&
         NTRegGetString(NT_HKEY_LOCAL_MACHINE, u"Software\\ORV\\C11\\Environment", u"Kept", v, sizeof v);
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  // X99 has no AdmUser, so -1.
  EXPECT_EQ(NTApplyAdmUserEnvironment(u"X99", 0), -1);
  ORV_UTF16* block = nullptr;
  // An unknown user gives 0, and so does a null out-pointer for a known user.
  EXPECT_EQ(NTGetUserEnvironment(u"no-such-user-here", nullptr, &block), 0);
  EXPECT_EQ(NTGetUserEnvironment(ownUser().c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(NTGetUserEnvironment(ownUser().c_str(), nullptr, &block), 1);
  std::vector<std::string> entries;
  // Each step skips an entry and its terminator; an empty entry ends the block.
  for (ORV_UTF16* e = block; *e; e += strlenU16(e) + 1) entries.push_back(A(e));
  // The block keeps stored case and order and leaves expandable values unexpanded.
  EXPECT_EQ(entries, (std::vector<std::string>{"pATH=/opt/adm/bin", "ORV_T_PLAIN=plain", "ORV_T_EXP=%ORV_T_PLAIN%-x"}));
  free(block);
}

TEST_F(Registry, ResetEnvironmentTakesTheSystemsValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no key the call returns 0 and changes nothing, so it can run in the test process itself.
  EXPECT_EQ(NTResetEnvironment(), 0);  // no key: nothing changes
  put(NT_HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
      {{u"ORV_T_B", u"2"}});
  put(NT_HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
      {{u"ORV_T_C", u"%ORV_T_B%-x"}}, NT_REG_EXPAND_SZ);
  auto body = [&]() {
    setenv("ORV_T_A", "1", 1);
    setenv("SystemRoot", "/keep", 1);
    int rc = NTResetEnvironment();
    const char* c = getenv("ORV_T_C");
    // After a reset, variables absent from the key (ORV_T_A, HOME) are gone and SystemRoot keeps
    // its value. ORV_T_C expands using ORV_T_B, which was set from the same key.
    bool ok = rc == 1 && !getenv("ORV_T_A") && !getenv("HOME") && getenv("SystemRoot") &&
              std::string(getenv("SystemRoot")) == "/keep" && getenv("ORV_T_B") && c && std::string(c) == "2-x";
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
