// Win32 error texts, the event log and its message module, object names,
// bounded copies, the quality-of-service buffer and the small process helpers.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "diag/param.h"
#include "os/ntaddr.h"
#include "os/ntbind.h"
#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/osint.h"
#include "os/security.h"
#include "osfake.h"
#include "support/call_tables.h"
#include "support/support.h"

namespace {

// Turns a NUL-terminated UTF-16 string into narrow text for comparisons with ASCII literals. Each
// unit below 0x80 is kept and every other unit becomes '?'. A null pointer gives an empty string,
// so a failed call that answers null compares as "".
std::string u8(const ORV_UTF16* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
  return out;
}

// Codes 0 and 0xFFFFFFFF, a gap such as 35, and anything above the highest entry 0xC0090002 all
// give empty text. A found entry reads "NAME: text " with one trailing blank. Codes that are also
// C-runtime errno numbers read "ENAME*: ... OR: ...  " and end in two blanks.
TEST(NTErrorText, TableGivesNameAndText) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {0xFFFFFFFFu, ""},
      {5, "ERROR_ACCESS_DENIED: Access is denied. "},
      {2, "ENOENT*: No such file or directory OR: The system cannot find the file specified.  "},
      {22, "EINVAL*: Invalid argument OR: The device does not recognize the command.  "},
      {0x80004005u, "E_FAIL: Unspecified error "},
      {0x80070057u, "E_INVALIDARG: One or more arguments are invalid "},
      {0xC0090002u, "ERROR_ALL_SIDS_FILTERED: The SID filtering operation removed all SIDs. "},
      {50, "ERROR_NOT_SUPPORTED: The request is not supported. "},
      {183, "ERROR_ALREADY_EXISTS: Cannot create a file when that file already exists. "},
      {258, "WAIT_TIMEOUT: The wait operation timed out. "},
      {35, ""},           // a gap in the table
      {0xC0090003u, ""},  // above the highest code
  };
  // The code is streamed after the expectation so that a failing row names its own code.
  for (const Case& c : cases) EXPECT_EQ(u8(NTErrorText(c.code)), c.text) << c.code;
}

// names[i] and codes[i] are parallel arrays: each Win32 number in codes is also the errno number
// that carries the name beside it.
TEST(NTErrorText, ErrnoCodesCarryBothMeanings) {
  const char* names[] = {"E2BIG", "ENOEXEC", "EBADF", "ECHILD", "EAGAIN", "ENOMEM", "EACCES",
                         "EEXIST", "EXDEV", "EMFILE", "ENOSPC", "EDOM", "EDEADLOCK"};
  const uint32_t codes[] = {7, 8, 9, 10, 11, 12, 13, 17, 18, 24, 28, 33, 36};
  // The count comes from codes, so names must hold at least as many entries (13 here).
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    std::string t = u8(NTErrorText(codes[i]));
    // rfind(prefix, 0) == 0 is a starts-with test: the text has to begin with the errno name
    // followed by "*: ".
    EXPECT_EQ(t.rfind(std::string(names[i]) + "*: ", 0), 0u) << t;
    EXPECT_NE(t.find(" OR: "), std::string::npos) << t;
    // The last two characters must both be blanks, which sets these dual entries apart from the
    // single-blank ending of plain ones.
    EXPECT_EQ(t.substr(t.size() - 2), "  ") << t;
  }
}

TEST(NTErrorText, CodesCompareUnsignedAndErrnoMapsIntoTheTable) {
  // The comparison is unsigned. As an int, 0x80000000 would be negative and 1 would sort after it;
  // here 1 sorts first and the result is -1.
  EXPECT_EQ(NTErrorCodeCompare(1, 0x80000000u), -1);
  EXPECT_EQ(NTErrorCodeCompare(0xC0090002u, 5), 1);
  EXPECT_EQ(NTErrorCodeCompare(7, 7), 0);
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {ENOMEM, 8}, {EINVAL, 87},
               {EEXIST, 183}, {ENOSPC, 112}, {ENOSYS, 50}, {ETIMEDOUT, 1460}, {EIO, 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(NTWin32ErrorOfErrno(c.err), c.code) << c.err;
    // Each mapped code must also be found in the table, or NTErrorText would give "" for it.
    EXPECT_STRNE(u8(NTErrorText(c.code)).c_str(), "") << c.code;
  }
  EXPECT_STREQ(NTErrorName(5), "ERROR_ACCESS_DENIED");
  // A code the table lacks has no name, and NTErrorName answers nullptr rather than an empty
  // string.
  EXPECT_EQ(NTErrorName(35), nullptr);
}

// Every code that the port functions answer or leave as the last error, and
// every code an errno value maps to, has its name and text in the table.
TEST(NTErrorText, EveryCodeTheLibraryAnswersHasNameAndText) {
  // Both codes get an exact check because each has a single meaning and ends in one blank.
  EXPECT_EQ(u8(NTErrorText(NT_ERROR_MORE_DATA)), "ERROR_MORE_DATA: More data is available. ");
  EXPECT_EQ(u8(NTErrorText(NT_EAI_FAIL)),
            "WSANO_RECOVERY: A non-recoverable error occurred during a database lookup. ");
  std::vector<uint32_t> codes = {
      NT_WAIT_TIMEOUT, NT_ERROR_FILE_NOT_FOUND, NT_ERROR_ACCESS_DENIED, NT_ERROR_NOT_ENOUGH_MEMORY,
      NT_ERROR_NOT_SUPPORTED, NT_ERROR_INVALID_PARAMETER, NT_ERROR_MOD_NOT_FOUND, NT_ERROR_PROC_NOT_FOUND,
      NT_ERROR_ALREADY_EXISTS, NT_NERR_NET_NAME_NOT_FOUND, NT_ERROR_MORE_DATA, NT_ERROR_NO_MORE_ITEMS,
      NT_ERROR_INSUFFICIENT_BUFFER, NT_ERROR_INVALID_DATA, NT_ERROR_BAD_PATHNAME, NT_E_INVALIDARG,
      NT_EAI_MEMORY, NT_EAI_BADFLAGS, NT_EAI_SOCKTYPE, NT_EAI_FAMILY, NT_EAI_SERVICE, NT_EAI_NONAME,
      NT_EAI_AGAIN, NT_EAI_FAIL, NT_EAI_NODATA};
  // Every errno value from 1 to 255 is mapped and checked, so whatever code an unmapped errno
  // falls back to must also be in the table.
  for (int err = 1; err < 256; ++err) codes.push_back(NTWin32ErrorOfErrno(err));
  for (uint32_t code : codes) {
    const char* name = NTErrorName(code);
    // ASSERT stops at the first missing name, before the std::string built from name below could
    // be made from a null pointer.
    ASSERT_NE(name, nullptr) << code;
    std::string t = u8(NTErrorText(code));
    // The codes that are C-runtime errno numbers too start with the errno name.
    EXPECT_TRUE(t.rfind(std::string(name) + ": ", 0) == 0 || t.find(" OR: ") != std::string::npos)
        << code << " " << t;
  }
}

// Events go to the file sink named by the environment; system name and number
// come from the profile.
class EventLog : public ::testing::Test {
 protected:
  // The environment variable points the event sink at a per-test file before any event is
  // reported. The system name C11 and number 00 set here are what the source name "ORVC11_00" is
  // built from.
  void SetUp() override {
    dir_ = lktest::MakeTempDir("evt");
    sink_ = dir_ + "/events.log";
    setenv(NT_EVENTLOG_FILE_ENV, sink_.c_str(), 1);
    orvparam_quiet();
    orvparam_set(orvparam_entry(u"ORVSYSTEMNAME"), u"C11", 34);
    orvparam_set(orvparam_entry(u"ORVSYSTEM"), u"00", 34);
  }
  void TearDown() override {
    // Unsetting the variable keeps later tests from writing events into the directory that the
    // next line removes.
    unsetenv(NT_EVENTLOG_FILE_ENV);
    lktest::RemoveTree(dir_);
  }
  // Reads the whole sink file. If no event created the file, the result is empty.
  std::string sinkText() {
    std::ifstream in(sink_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, sink_;
};

// Each event becomes one line: source name, type word, message id (0 for plain reports) and the
// text. The newline inside the second text comes out as a blank, so one event never spans two
// lines.
TEST_F(EventLog, EventsAppearUnderTheSystemsSourceName) {
  ORV_UTF16 src[32];
  NTEventSourceName(src, 32);
  EXPECT_EQ(u8(src), "ORVC11_00");
  NTReportEvent(u"SemRq: semop failed ERROR_ACCESS_DENIED: Access is denied. ", NT_EVENTLOG_ERROR_TYPE);
  NTReportEvent(u"second\nline", NT_EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(sinkText(),
            "ORVC11_00 ERROR 0 SemRq: semop failed ERROR_ACCESS_DENIED: Access is denied. \n"
            "ORVC11_00 ERROR 0 second line\n");
}

// The sink's name comes from the environment and may lie in a shared
// folder: an event neither follows a link there nor waits on a FIFO.
TEST_F(EventLog, TheSinkIsNeverReachedThroughALinkOrAFifo) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  // The sink path becomes a symbolic link to a file outside the log. After the report, that file
  // must still hold only "precious".
  ASSERT_EQ(symlink(victim.c_str(), sink_.c_str()), 0);
  NTReportEvent(u"through a link", NT_EVENTLOG_ERROR_TYPE);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  ASSERT_EQ(unlink(sink_.c_str()), 0);
  ASSERT_EQ(mkfifo(sink_.c_str(), 0600), 0);
  // If the sink were opened for writing in blocking mode, the open would wait for a FIFO reader
  // and the test would hang at this call; finishing the test is the check.
  NTReportEvent(u"into a FIFO", NT_EVENTLOG_ERROR_TYPE);  // would wait here for a reader
}

TEST_F(EventLog, MessageModuleFillsInsertionStringsAndSettingsHoldOnce) {
  // The expected ids read the three characters as base-37 digits plus 100: digits 0–9 count as
  // 0–9, A–Z as 10–35 and blank as 36. For example E0A gives 100 + 14·1369 + 0·37 + 10 = 19276.
  // Lower-case letters in any position give -1.
  EXPECT_EQ(NTEventMsgId(u"E0A"), 19276);
  EXPECT_EQ(NTEventMsgId(u"Q0I"), 100 + 26 * 1369 + 18);
  EXPECT_EQ(NTEventMsgId(u"e0A"), -1);
  EXPECT_EQ(NTEventMsgId(u"E0a"), -1);
  EXPECT_EQ(NTEventMsgId(u"A  "), 100 + 10 * 1369 + 36 * 37 + 36);

  ORV_UTF16 out[128];
  // '&' separates the insertion strings. The return value is the number of units written: 27 for
  // "ShmCreate failed: no memory".
  EXPECT_EQ(NTFormatEventMsg(u"Q0L", u"ShmCreate&no memory", 128, nullptr, out), 27);
  EXPECT_EQ(u8(out), "ShmCreate failed: no memory");
  // Settings a..z are insertion strings 65..90, for the next message only.
  EXPECT_EQ(NTFormatEventMsg(u"E0A", u"kKEY&xignored", 128, nullptr, out), 0);
  EXPECT_EQ(u8(out), "");
  // The first Q0M after the setting shows KEY in brackets. The repeat at the next call shows empty
  // brackets, because the setting was used up by one message.
  EXPECT_EQ(NTFormatEventMsg(u"Q0M", u"x", 128, nullptr, out), 7);
  EXPECT_EQ(u8(out), "x [KEY]");
  EXPECT_EQ(NTFormatEventMsg(u"Q0M", u"x", 128, nullptr, out), 4);
  EXPECT_EQ(u8(out), "x []");
  EXPECT_EQ(NTFormatEventMsg(u"Q0J", u"x", 128, nullptr, out), 10);
  EXPECT_EQ(u8(out), "Warning: x");
  // Unknown message numbers have no text.
  EXPECT_EQ(NTFormatEventMsg(u"ZZZ", u"x", 128, nullptr, out), 0);
  // Cut to the room given.
  EXPECT_EQ(NTFormatEventMsg(u"Q0I", u"0123456789", 10, nullptr, out), 9);

  // The id written is NTEventMsgId("Q0I") = 100 + 26·1369 + 18 = 35712. Only the first insertion
  // string appears in this message's text.
  NTReportEventMsg(u"Q0I", u"semop&22", NT_EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(sinkText(), "ORVC11_00 ERROR 35712 Operating system call failed: semop\n");
}

TEST_F(EventLog, NoticeWritesToTheSinkAndCountsAsConfirmed) {
  // NtNotice writes an INFORMATION event as "title: text" and answers 1. The program-group call is
  // not supported and answers NT_ERROR_NOT_SUPPORTED.
  EXPECT_EQ(NtNotice(u"ICU not found", u"Error"), 1);
  EXPECT_EQ(sinkText(), "ORVC11_00 INFORMATION 0 Error: ICU not found\n");
  EXPECT_EQ(NTProgmanAddItem(u"g", u"c", u"a", u"t"), NT_ERROR_NOT_SUPPORTED);
}

// NTGlobalObjName adds the "Global\\" prefix in one static buffer, so every call overwrites the
// previous result. NTPosixObjName turns the result into a POSIX name with a leading slash and a
// dot in place of the backslash.
TEST(NTGlobalObjName, GlobalRuleAndPosixForm) {
  EXPECT_EQ(u8(NTGlobalObjName(u"ORV_SYSTEM_SEM_0_26")), "Global\\ORV_SYSTEM_SEM_0_26");
  ORV_UTF16* first = NTGlobalObjName(u"X");
  NTGlobalObjName(u"Y");
  EXPECT_EQ(u8(first), "Global\\Y");  // the next call overwrites the result
  char px[64];
  ASSERT_EQ(NTPosixObjName(NTGlobalObjName(u"ORV_HIGH_RES_TIME_C11_00"), px, sizeof px), 0);
  EXPECT_STREQ(px, "/Global.ORV_HIGH_RES_TIME_C11_00");
  // Both "a/b" and a 4-byte buffer are in play here, and the call answers -1 without the test
  // telling which one caused it.
  EXPECT_EQ(NTPosixObjName(u"a/b", px, 4), -1);
  std::u16string longName(300, u'n');
  // A 300-unit name is cut to 256 units after the 7-unit prefix, for 263 units in all.
  EXPECT_EQ(u8(NTGlobalObjName(longName.c_str())).size(), 7u + 256u);
}

// NtWcsncpyZ with size 0 writes nothing at all, not even a terminator. With size 4 it copies 3
// units and puts the terminator in the last slot.
TEST(NtCopies, AlwaysTerminatedAndSizeZeroWritesNothing) {
  ORV_UTF16 buf[8];
  for (auto& c : buf) c = u'#';
  NtWcsncpyZ(buf + 1, u"abc", 0);
  EXPECT_EQ(buf[0], u'#');  // nothing written before the buffer
  EXPECT_EQ(buf[1], u'#');
  NtWcsncpyZ(buf, u"abcdefghij", 4);
  EXPECT_EQ(u8(buf), "abc");
  NtWcsncpyZ(buf, u"ab", 8);
  EXPECT_EQ(u8(buf), "ab");

  char mb[8];
  memset(mb, '#', sizeof mb);
  // With size 0 the conversion answers 0 and leaves the byte before the buffer untouched. With
  // size 4, 'ä' takes two UTF-8 bytes, 'b' one, and the terminator the fourth, so 'c' is dropped.
  EXPECT_EQ(NtWcstombsZ(mb + 1, u"xyz", 0), 0u);
  EXPECT_EQ(mb[0], '#');
  NtWcstombsZ(mb, u"\u00e4bcdefgh", 4);
  EXPECT_STREQ(mb, "\xc3\xa4" "b");
  ORV_UTF16 w[8];
  w[0] = u'#';
  EXPECT_EQ(NtMbstowcsZ(w, "abc", 0), 0u);
  EXPECT_EQ(w[0], u'#');
  // Size 3 leaves room for two characters and the terminator.
  NtMbstowcsZ(w, "abcdef", 3);
  EXPECT_EQ(u8(w), "ab");
}

// UTF-8 from the C library: each invalid byte becomes U+FFFD by itself and the
// bytes behind a bad lead byte are read again, so a broken sequence never
// swallows the character after it; the bounded form refuses invalid text.
TEST(NtCopies, InvalidUtf8NeverSwallowsTheNextCharacter) {
  // In the over-long and surrogate cases every byte gets its own U+FFFD. In "lead before a plain
  // byte" the 'A' after the broken lead is kept, not swallowed. A four-byte character becomes a
  // surrogate pair.
  struct Case {
    const char* name;
    const char* src;
    std::u16string want;
  } cases[] = {
      {"plain and two-byte", "a\xC3\xA4", u"a\u00E4"},
      {"four-byte as a pair", "\xF0\x9F\x98\x80!", u"\xD83D\xDE00!"},
      {"lead before a plain byte", "a\xC3" "Ab", u"a\xFFFD" u"Ab"},
      {"over-long form", "\xC0\x80x", u"\xFFFD\xFFFDx"},
      {"encoded surrogate", "\xED\xA0\x80y", u"\xFFFD\xFFFD\xFFFDy"},
      {"lead at the end", "z\xE2\x82", u"z\xFFFD\xFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osint::FromUtf8(c.src), c.want);
  }
  ORV_UTF16 w[8];
  // The bounded form answers the number of units written: 3, because the pair counts as two.
  EXPECT_EQ(osint::FromUtf8(w, 8, "\xF0\x9F\x98\x80!"), 3u);
  EXPECT_EQ(std::u16string(w), u"\xD83D\xDE00!");
  // Unlike the string form, which replaces bad bytes, the bounded form answers (size_t)-1 for
  // invalid input.
  EXPECT_EQ(osint::FromUtf8(w, 8, "a\xC3" "A"), static_cast<size_t>(-1));
}

TEST(NtQos, NoProviderAndThePolicyBufferLayout) {
  // No QoS provider exists: setup answers 0, still counts as initialised, and has no TCP provider
  // to offer. A null application name gives no buffer.
  EXPECT_EQ(NtSetQos(), 0);
  EXPECT_EQ(NtQosInitialised(), 1);
  EXPECT_EQ(NtQosTcpProvider(), nullptr);
  EXPECT_EQ(NTBuildQosPolicy(nullptr, "x"), nullptr);
  uint8_t* p = NTBuildQosPolicy("app", "LOC");  // attributes of 8+4 -> 12 and 4+4 -> 8... padded
  ASSERT_NE(p, nullptr);
  // The values are copied out with memcpy because the offsets need not be aligned for a direct
  // uint32_t read.
  auto u32 = [p](size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
  };
  auto u16 = [p](size_t off) {
    uint16_t v;
    memcpy(&v, p + off, 2);
    return v;
  };
  // Locator "LOC": 4 + 3 + 1 = 8 (A = 8); application "app": 8 (B = 8).
  EXPECT_EQ(u32(0), 1001u);
  // The total size at offset 4 is the 40-byte head, a 16-byte attribute header, and the two 8-byte
  // padded strings, 72 in all. The count at offset 8 is 2.
  EXPECT_EQ(u32(4), 40u + 16u + 8u + 8u);
  EXPECT_EQ(u32(8), 2u);
  EXPECT_EQ(u32(40), 1003u);
  EXPECT_EQ(u32(44), 32u);
  EXPECT_EQ(u32(48), 1u);
  EXPECT_EQ(u16(52), 20u);
  EXPECT_EQ(u16(54), 3u);
  EXPECT_EQ(p[56], 0);
  // Every other field is read in host order, but this 16-bit length is big-endian: high byte 0,
  // low byte 8.
  EXPECT_EQ(p[57], 8);  // length in network byte order
  EXPECT_EQ(p[58], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(p + 60), "LOC");
  EXPECT_EQ(p[64 + 2], 2);
  EXPECT_STREQ(reinterpret_cast<char*>(p + 68), "app");
  uint64_t policy;
  memcpy(&policy, p + 16, 8);
  // The pointer stored at offset 16 points into the same buffer, at the object starting at offset
  // 40. The buffer is one block that the caller releases with free().
  EXPECT_EQ(policy, reinterpret_cast<uintptr_t>(p + 40));
  free(p);
}

// The affinity call goes through the bound-function slot, which the test
// replaces to see the mask.
cpu_set_t gSeenMask;
// Counts the calls so the test can prove that empty lists never reach the affinity call.
int gAffinityCalls = 0;
// Records the mask passed in and reports success, so no real affinity is set.
int fakeSetAffinity(pid_t, size_t, const cpu_set_t* mask) {
  gSeenMask = *mask;
  ++gAffinityCalls;
  return 0;
}

TEST(NTSetProcessCpu, ListBecomesMask) {
  lktest::BoundFunctionsOverride bound;
  bound.Set(&NTBoundFunctionTable::sched_setaffinity, fakeSetAffinity);
  // CPU numbers in the list are one-based, so 1 and 3 select CPUs 0 and 2. The number 65 sets no
  // bit, and the call still answers 1.
  EXPECT_EQ(NTSetProcessCpu(getpid(), u"1,3,65"), 1);
  EXPECT_EQ(CPU_COUNT(&gSeenMask), 2);
  EXPECT_TRUE(CPU_ISSET(0, &gSeenMask));
  EXPECT_TRUE(CPU_ISSET(2, &gSeenMask));
  // 64 is the highest number that counts (CPU 63), and a trailing comma is accepted.
  EXPECT_EQ(NTSetProcessCpu(getpid(), u"64,"), 1);
  EXPECT_TRUE(CPU_ISSET(63, &gSeenMask));
  EXPECT_EQ(CPU_COUNT(&gSeenMask), 1);
  int calls = gAffinityCalls;
  // An empty or null list answers 1 without calling the affinity function.
  EXPECT_EQ(NTSetProcessCpu(getpid(), u""), 1);
  EXPECT_EQ(NTSetProcessCpu(getpid(), nullptr), 1);
  EXPECT_EQ(gAffinityCalls, calls);  // no change
}

// The local host name's addresses as the resolver gives them: three IPv4
// addresses and an IPv6 one in between (not a node address of this kind).
const char* gLocalNameAsked = nullptr;
// Copies the asked node name into a static string so that the pointer stored in gLocalNameAsked
// stays valid after the call. Families other than AF_INET and AF_UNSPEC are refused with
// NT_EAI_FAMILY.
int fakeLocalAddrs(const char* node, const char*, const struct addrinfo* hints, struct addrinfo** res) {
  static std::string asked;
  asked = node ? node : "";
  gLocalNameAsked = asked.c_str();
  if (hints && hints->ai_family != AF_INET && hints->ai_family != AF_UNSPEC) return NT_EAI_FAMILY;
  static const uint8_t v4[3][4] = {{10, 1, 2, 3}, {192, 168, 7, 9}, {172, 16, 0, 1}};
  struct addrinfo* head = nullptr;
  struct addrinfo** tail = &head;
  for (int i = 0; i < 4; ++i) {
    // The address lives in the same calloc block, right after the addrinfo, so one free per entry
    // in fakeFreeLocalAddrs releases both.
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo) + sizeof(sockaddr_in6)));
    auto* sa = reinterpret_cast<sockaddr_storage*>(ai + 1);
    if (i == 1) {
      ai->ai_family = AF_INET6;
      reinterpret_cast<sockaddr_in6*>(sa)->sin6_family = AF_INET6;
      ai->ai_addrlen = sizeof(sockaddr_in6);
    } else {
      ai->ai_family = AF_INET;
      auto* in = reinterpret_cast<sockaddr_in*>(sa);
      in->sin_family = AF_INET;
      memcpy(&in->sin_addr, v4[i == 0 ? 0 : i - 1], 4);
      ai->ai_addrlen = sizeof(sockaddr_in);
    }
    ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
    *tail = ai;
    tail = &ai->ai_next;
  }
  *res = head;
  return 0;
}
void fakeFreeLocalAddrs(struct addrinfo* res) {
  while (res) {
    struct addrinfo* next = res->ai_next;
    free(res);
    res = next;
  }
}
// Resolution fails: the result list is null and the answer is NT_EAI_NONAME.
int fakeNoLocalAddrs(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  *res = nullptr;
  return NT_EAI_NONAME;
}

// NTGetLocalNodeAddrs: the IPv4 addresses of the local host name, in the
// resolver's order, each in the IPv4-mapped IPv6 form; at most `max`; -1
// with no address when the name does not resolve.
TEST(NTGetLocalNodeAddrs, MappedAddressesOfTheHostName) {
  lktest::BoundFunctionsOverride bound;
  bound.Set(&NTBoundFunctionTable::getaddrinfo, fakeLocalAddrs);
  bound.Set(&NTBoundFunctionTable::freeaddrinfo, fakeFreeLocalAddrs);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const uint8_t want[3][16] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 172, 16, 0, 1}};
  // For max values 8, 3, 2 and 1 the count is min(max, 3). The 0xAA fill in row n shows that
  // nothing was written past the last address; with max 8 that row is row 3 of 9.
  for (int max : {8, 3, 2, 1}) {
    uint8_t addrs[9][16];
    memset(addrs, 0xAA, sizeof addrs);
    int count = -1;
    gLocalNameAsked = nullptr;
    ASSERT_EQ(NTGetLocalNodeAddrs(addrs, max, &count), 0) << max;
    ASSERT_NE(gLocalNameAsked, nullptr);
    // The name asked must be the host's own name as gethostname gives it.
    EXPECT_STREQ(gLocalNameAsked, host);
    const int n = max < 3 ? max : 3;
    EXPECT_EQ(count, n) << max;
    for (int i = 0; i < n; ++i) EXPECT_EQ(memcmp(addrs[i], want[i], 16), 0) << max << ": address " << i;
    EXPECT_EQ(addrs[n][0], 0xAA) << max << ": written beyond the addresses";
  }
  bound.Set(&NTBoundFunctionTable::getaddrinfo, fakeNoLocalAddrs);
  uint8_t addrs[2][16];
  int count = -1;
  // On a failed lookup the call answers -1 and sets the count to 0.
  EXPECT_EQ(NTGetLocalNodeAddrs(addrs, 2, &count), -1);
  EXPECT_EQ(count, 0);
}

TEST(NTSetProcessPrio, LevelsByName) {
  // A null or empty level name answers 0.
  EXPECT_EQ(NTSetProcessPrio(getpid(), nullptr), 0);
  EXPECT_EQ(NTSetProcessPrio(getpid(), u""), 0);
  // Lowering the priority sticks to the process: done in a child.
  EXPECT_EXIT(
      {
        int ok = NTSetProcessPrio(getpid(), u"low") && getpriority(PRIO_PROCESS, 0) == 19;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NTGetDbmsKind, AnswersTheSameOnEveryCall) {
  // The threadsafe style starts each child afresh, so the first NTGetDbmsKind call in each child
  // reads DBMS_TYPE itself rather than an answer cached by an earlier case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    int kind;
  } cases[] = {{"DB6", 1}, {"ora", 2}, {"MSS", 2}, {"ada", 2}, {"qxtabs", 0}, {nullptr, 0}};
  // DB6 gives 1, ora, MSS and ada give 2, and an unknown or unset value gives 0. The second call
  // after DBMS_TYPE is changed must repeat the first answer.
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value) setenv("DBMS_TYPE", c.value, 1);
          else unsetenv("DBMS_TYPE");
          int first = NTGetDbmsKind();
          setenv("DBMS_TYPE", "db6", 1);
          int second = NTGetDbmsKind();
          _exit(first == c.kind && second == c.kind ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

TEST(NtProcess, SmallQuestions) {
  EXPECT_EQ(NTIsWin2000OrLater(), 1);
  EXPECT_GE(NTProcessCpuTime(getpid()), 0.0);
  EXPECT_GE(NTProcessCpuTime(getppid()), 0.0);
  // A process id that cannot exist gives -1.0.
  EXPECT_EQ(NTProcessCpuTime(-5), -1.0);
  EXPECT_EQ(NTIsLocalHost(u"localhost"), 1);
  EXPECT_EQ(NTIsLocalHost(u"127.0.0.1"), 1);
  EXPECT_EQ(NTIsLocalHost(u"192.0.2.1"), 0);  // documentation address, never ours
  int argc = 0;
  ORV_UTF16** argv = NTGetArgvW(&argc);
  ASSERT_NE(argv, nullptr);
  EXPECT_GE(argc, 1);
  int again = 0;
  // The second call answers the same array pointer. NTFreeArgvW then releases it.
  EXPECT_EQ(NTGetArgvW(&again), argv);  // cached
  NTFreeArgvW();
  ORV_UTF16 a[16], b[16];
  NTTmpnam(a);
  NTTmpnam(b);
  // Two temporary names must differ, and a name must not start with '/'.
  EXPECT_NE(u8(a), u8(b));
  EXPECT_NE(a[0], u'/');
  setenv("tovu/NTfmode", "b", 1);
  // The mode pointer holds 0x8000 when the variable is "b" and 0x4000 once the variable is unset.
  EXPECT_EQ(*NTSetFmode(), 0x8000);
  unsetenv("tovu/NTfmode");
  EXPECT_EQ(*NTSetFmode(), 0x4000);
}

TEST(NtPaths, ProbeAndSlashes) {
  std::string dir = lktest::MakeTempDir("probe");
  // The path is widened byte by byte, which is only right for an ASCII temporary path.
  std::u16string wdir(dir.begin(), dir.end());
  ORV_UTF16 out[512];
  // NTProbePath answers 0 for a directory, 1 for a file and 2 for a missing path. For the
  // directory it writes the path into out.
  EXPECT_EQ(NTProbePath(wdir.c_str(), out), 0);
  EXPECT_EQ(u8(out), dir);
  std::ofstream(dir + "/f") << "x";
  std::u16string wfile = wdir + u"/f";
  EXPECT_EQ(NTProbePath(wfile.c_str(), nullptr), 1);
  std::u16string missing = wdir + u"/none";
  EXPECT_EQ(NTProbePath(missing.c_str(), nullptr), 2);
  double kb = -1;
  // Free space is reported in kilobytes with an answer of 1, or 0 for a missing path.
  EXPECT_EQ(NTDiskFreeKB(wdir.c_str(), &kb), 1);
  EXPECT_GE(kb, 0.0);
  EXPECT_EQ(NTDiskFreeKB(missing.c_str(), &kb), 0);
  ORV_UTF16 p[] = u"a/b/c";
  NTSlashToBackslash(p);
  EXPECT_EQ(u8(p), "a\\b\\c");
  lktest::RemoveTree(dir);
}

TEST(NtSleepAlertable, WakeUpsResumeAndTheLimitHolds) {
  osfake::Scope fake;
  int64_t start = osfake::state().monoNs;
  // The fake clock wakes the sleeper at 300 ms and at 700 ms. Each wake-up resumes the sleep only
  // for what is left, so the whole sleep takes exactly 1000 ms, with two wake-ups counted and an
  // answer of 0.
  osfake::state().wakeAtMonoNs = {start + 300000000, start + 700000000};
  EXPECT_EQ(NTSleepAlertable(1000), 0u);
  EXPECT_EQ(osfake::state().monoNs - start, INT64_C(1000000000));
  EXPECT_EQ(osfake::state().wakeups, 2);

}

TEST(NTWaitAlertable, ReadableDescriptorAndTimeout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a 0 ms limit an empty pipe answers NT_WAIT_TIMEOUT. After one byte is written, an
  // unlimited wait answers NT_WAIT_OBJECT_0.
  EXPECT_EQ(NTWaitAlertable(fds[0], 0), NT_WAIT_TIMEOUT);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(NTWaitAlertable(fds[0], NT_INFINITE), static_cast<uint32_t>(NT_WAIT_OBJECT_0));
  close(fds[0]);
  close(fds[1]);
}

// The descriptor wait polls through the system-call table: each wake-up
// resumes the poll with what is left of the time on the monotonic clock, a
// wake-up after the limit ends it with the time-out, any other failure ends
// it at once.
namespace pollfake {
// One scripted poll call: how far it moves the fake clock and what it answers.
struct Step {
  int64_t takesMs;
  int rc;  // 1 readable, 0 time over, -1 woken (EINTR), -2 failed (EBADF)
};
std::deque<Step> script;
std::vector<int> timeouts;
// Records each limit it is given, moves the fake clock by the step's time, then answers as
// scripted. A readable step sets POLLIN on the first descriptor.
int poll(struct pollfd* fds, nfds_t, int timeoutMs) {
  timeouts.push_back(timeoutMs);
  Step s = script.front();
  script.pop_front();
  osfake::advance(s.takesMs * 1000000);
  if (s.rc == 1) fds[0].revents = POLLIN;
  if (s.rc >= 0) return s.rc;
  errno = s.rc == -1 ? EINTR : EBADF;
  return -1;
}
}  // namespace pollfake

TEST(NTWaitAlertable, WakeUpsResumeWithTheRestOfTheTime) {
  struct Case {
    const char* what;
    uint32_t limitMs;
    std::deque<pollfake::Step> script;
    uint32_t rc;
    std::vector<int> timeouts;
  } cases[] = {
      {"woken twice, then readable", 1000, {{300, -1}, {400, -1}, {10, 1}}, NT_WAIT_OBJECT_0, {1000, 700, 300}},
      {"woken once, then the time runs out", 1000, {{400, -1}, {600, 0}}, NT_WAIT_TIMEOUT, {1000, 600}},
      {"woken after the limit", 1000, {{1200, -1}}, NT_WAIT_TIMEOUT, {1000}},
      {"no limit: woken, then readable", NT_INFINITE, {{5000, -1}, {10, 1}}, NT_WAIT_OBJECT_0, {-1, -1}},
      {"poll fails", 1000, {{0, -2}}, NT_WAIT_FAILED, {1000}},
  };
  // Limits passed in the cases: 1000, then 700 after 300 ms, then 300 after 700 ms. A wake-up at
  // 1200 ms ends the wait with no second poll. An unlimited wait passes -1 each time. A failed
  // poll answers NT_WAIT_FAILED after one call.
  for (const Case& c : cases) {
    osfake::Scope fake;
    OsSysOverride sys("poll fake");
    sys->poll = pollfake::poll;
    pollfake::script = c.script;
    pollfake::timeouts.clear();
    // Descriptor 7 is never really polled, since the fake answers for it.
    EXPECT_EQ(NTWaitAlertable(7, c.limitMs), c.rc) << c.what;
    EXPECT_EQ(pollfake::timeouts, c.timeouts) << c.what;
    // An empty script shows the wait made exactly as many poll calls as scripted.
    EXPECT_TRUE(pollfake::script.empty()) << c.what;
  }
}

}  // namespace
