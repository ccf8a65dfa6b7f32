// POSIX-style services: options, paths, temporary files, directory streams,
// PPID, uname, error print, thread times, the word read without echo, and
// the command pipe against a fake responder process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/ntposix.h"
#include "fdcount.h"
#include "os/osint.h"
#include "support/support.h"
#include "support/text16.h"
#include "text/u16.h"

namespace {

using lktest::A;
using lktest::U16;

// --- options ---------------------------------------------------------------------

struct OptStep {
  // What NtGetopt must answer at this step.
  int result;
  const char* arg;  // expected NtOptArg (null: none)
};

// Builds a mutable argv ending in a null pointer, as getopt-style parsers expect. NtOptInd and
// NtOptPos carry state from one call to the next, so they are reset to 1 and 0 before each
// sequence.
void runGetopt(std::vector<const char*> args, const char* opts, std::vector<OptStep> steps, int indAfter) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  NtOptInd = 1;
  NtOptPos = 0;
  for (const OptStep& s : steps) {
    EXPECT_EQ(NtGetopt(static_cast<int>(args.size()), argv.data(), opts), s.result);
    if (s.arg) EXPECT_STREQ(NtOptArg, s.arg);
    else EXPECT_EQ(NtOptArg, nullptr);
  }
  EXPECT_EQ(NtOptInd, indAfter);
}

TEST(NtGetopt, Sequences) {
  struct Case {
    std::vector<const char*> args;
    const char* opts;
    std::vector<OptStep> steps;
    int indAfter;
  } cases[] = {
      {{"prog", "-ab", "x"}, "ab:", {{'a', nullptr}, {'b', "x"}, {-1, nullptr}}, 3},
      {{"prog", "-bvalue", "rest"}, "ab:", {{'b', "value"}, {-1, nullptr}}, 2},
      {{"prog", "-b"}, "ab:", {{'?', nullptr}, {-1, nullptr}}, 2},
      {{"prog", "-b"}, ":ab:", {{':', nullptr}, {-1, nullptr}}, 2},
      {{"prog", "--", "-a"}, "ab:", {{-1, nullptr}}, 2},
      {{"prog", "-x", "-a"}, "ab:", {{'?', nullptr}, {'a', nullptr}, {-1, nullptr}}, 3},
      {{"prog", "-a:"}, ":a", {{'a', nullptr}, {'?', nullptr}, {-1, nullptr}}, 2},
      {{"prog", "-", "-a"}, "a", {{-1, nullptr}}, 1},
      {{"prog", "file", "-a"}, "a", {{-1, nullptr}}, 1},
      {{"prog", "-aa", "-a"}, "a", {{'a', nullptr}, {'a', nullptr}, {'a', nullptr}, {-1, nullptr}}, 3},
  };
  // The cases cover grouped flags, an argument attached to its flag, a missing argument (':'
  // instead of '?' when the option string starts with ':'), "--" being skipped, scanning going on
  // after an unknown flag, and stopping at "-" or at the first non-option without moving it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.opts) + " " + c.args[1]);
    runGetopt(c.args, c.opts, c.steps, c.indAfter);
  }
}

// --- paths -----------------------------------------------------------------------

TEST(NtPaths, BasenameAndDirname) {
  struct Case {
    const char16_t* path;
    const char16_t* base;
    const char16_t* dir;
  } cases[] = {
      {u"file.txt", u"file.txt", u"."},
      {u"/usr/orv/C11/trace.log", u"trace.log", u"/usr/orv/C11"},
      {u"C:\\usr\\orv\\file", u"file", u"C:\\usr\\orv"},
      {u"C:\\file", u"file", u"C:\\"},
      {u"C:file", u"file", u"C:"},
      {u"/file", u"file", u"/"},
      {u"dir/sub/", u"", u"dir/sub"},
      {u"a\\b/c", u"c", u"a\\b"},
      {u"", u"", u"."},
  };
  // Both separators count, and a drive prefix stays with the directory. A trailing separator gives
  // an empty base name, and an empty path gives "." as its directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(A(c.path));
    EXPECT_EQ(A(NtBasename(c.path)), A(c.base));
    EXPECT_EQ(A(NtDirname(c.path)), A(c.dir));
  }
  // a long directory is cut to the static buffer, never past it
  std::u16string longPath(600, u'a');
  longPath += u"/f";
  // From a 602-unit path the directory comes back cut to 259 units.
  EXPECT_EQ(strlenU16(NtDirname(longPath.c_str())), 259u);
}

// --- temporary files -------------------------------------------------------------

class ScratchDir : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory, removed afterwards.
  void SetUp() override { dir_ = lktest::MakeTempDir("ntposix"); }
  void TearDown() override { lktest::RemoveTree(dir_); }
  std::string dir_;
};

using NtMktempTest = ScratchDir;

TEST_F(NtMktempTest, ReplacesTheSixXBeforeTheSuffix) {
  std::u16string t = U16(dir_ + "/") + u"abXXXXXX.tmp";
  std::u16string tmpl = t;
  // The second argument is the suffix length: 4 for ".tmp". The answer is an open descriptor to
  // the newly created file.
  int fd = NtMktemp(tmpl.data(), 4);
  ASSERT_GE(fd, 0);
  // After the directory and '/', "ab" must stay at offset 0, the six replaced units sit at offset
  // 2, and ".tmp" starts at offset 8.
  EXPECT_EQ(A(tmpl.c_str()).substr(dir_.size() + 1, 2), "ab");
  EXPECT_EQ(A(tmpl.c_str()).substr(dir_.size() + 9), ".tmp");
  std::string six = A(tmpl.c_str()).substr(dir_.size() + 3, 6);
  EXPECT_NE(six, "XXXXXX");
  EXPECT_EQ(six.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(access(A(tmpl.c_str()).c_str(), F_OK), 0);
  close(fd);
  // a second file gets another name
  std::u16string second = t;
  // The same template opened again must give a different name.
  int fd2 = NtMktemp(second.data(), 4);
  ASSERT_GE(fd2, 0);
  EXPECT_NE(second, tmpl);
  close(fd2);
}

TEST_F(NtMktempTest, BadTemplatesAndMissingDirectories) {
  struct Case {
    std::u16string tmpl;
    int suffix;
    int err;
  } cases[] = {
      {u"abXXXXXX.tmp", 3, EINVAL},  // the six units before the suffix are not all X
      {u"abXXXXX.tmp", 4, EINVAL},
      {u"XXXXX", 0, EINVAL},
      {U16(dir_) + u"/missing/abXXXXXX", 0, ENOENT},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(A(c.tmpl.c_str()));
    errno = 0;
    // With suffix 3 the six units before "tmp" are "XXXXX.", which is invalid. Five X or a bare
    // "XXXXX" give EINVAL too. A missing directory gives ENOENT.
    EXPECT_EQ(NtMktemp(c.tmpl.data(), c.suffix), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(NtMktemp(nullptr), -1);
}

// --- directory streams -----------------------------------------------------------

using NtDirTest = ScratchDir;

TEST_F(NtDirTest, ListsEveryEntryThenEndsWithErrnoZero) {
  for (const char* f : {"alpha", "beta", "gr\xc3\xbc\xc3\x9f"}) std::ofstream(dir_ + "/" + f) << "x";
  NtDir* d = NtOpendir(U16(dir_).c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  // The stored length must match the actual name length. The UTF-8 name must come back unchanged.
  while (NtDirent* e = NtReaddir(d)) {
    EXPECT_EQ(e->d_namlen, strlenU16(e->d_name));
    names.insert(A(e->d_name));
  }
  // The test does not clear errno before the loop. A zero here marks a normal end, which the
  // caller can tell apart from a read error.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "alpha", "beta", "gr\xc3\xbc\xc3\x9f"}));
  EXPECT_EQ(NtReaddir(d), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(NtClosedir(d), 0);
}

TEST_F(NtDirTest, Failures) {
  std::ofstream(dir_ + "/plain") << "x";
  struct Case {
    std::u16string path;
    int err;
  } cases[] = {{U16(dir_) + u"/missing", ENOTDIR}, {U16(dir_) + u"/plain", ENOTDIR}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(NtOpendir(c.path.c_str()), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  errno = 0;
  // A null argument to any of the three calls sets EFAULT.
  EXPECT_EQ(NtOpendir(nullptr), nullptr);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(NtReaddir(nullptr), nullptr);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(NtClosedir(nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

// --- PPID, uname, error print, thread times --------------------------------------

TEST(NtGetppid, ReadsTheVariable) {
  struct Case {
    const char* value;
    long want;
  } cases[] = {{nullptr, 0}, {"1234", 1234}, {"abc", 0}, {"99999999999999999999999", 0}, {"42 ", 42}};
  // An unset, non-numeric or overflowing PPID gives 0. Trailing blanks after the digits are
  // accepted.
  for (const Case& c : cases) {
    if (c.value) setenv("PPID", c.value, 1);
    else unsetenv("PPID");
    EXPECT_EQ(NtGetppid(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PPID");
}

// The cached id is the caller's, and a child after fork reads its own, not
// its parent's.
TEST(OsProcessId, TheCallersOwnBeforeAndAfterFork) {
  const int parent = OsProcessId();
  EXPECT_EQ(parent, int(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child exits 0 only if its cached id matches its own getpid and differs from the parent's.
  if (child == 0) _exit(OsProcessId() == int(getpid()) && OsProcessId() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's cached id is unchanged after the fork.
  EXPECT_EQ(OsProcessId(), parent);
}

TEST(NtUname, ReportsThePlatformsUname) {
  NtUtsname u;
  ASSERT_EQ(NtUname(&u), 0);
  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  // Each field equals uname's field cut to its first 63 characters.
  EXPECT_EQ(A(u.sysname), std::string(un.sysname).substr(0, 63));
  EXPECT_EQ(A(u.nodename), std::string(un.nodename).substr(0, 63));
  EXPECT_EQ(A(u.release), std::string(un.release).substr(0, 63));
  EXPECT_EQ(A(u.version), std::string(un.version).substr(0, 63));
  EXPECT_EQ(A(u.machine), std::string(un.machine).substr(0, 63));
}

TEST(NtPerror, WritesTextAndTheErrnoOfEntry) {
  std::string dir = lktest::MakeTempDir("perror");
  std::string file = dir + "/err";
  // Flushing first keeps earlier buffered stderr output out of the file. The saved descriptor
  // later puts stderr back.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  // errno is set right before the call, and the printed text must be this value's strerror text.
  errno = ENOENT;
  NtPerror(u"open \u00e4.txt");
  dup2(saved, 2);
  close(saved);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string("open \xc3\xa4.txt: ") + strerror(ENOENT) + "\n");
  lktest::RemoveTree(dir);
}

TEST(NtThreadTimes, TheCallingThreadsTimes) {
  int64_t k0, u0, k1, u1;
  ASSERT_EQ(NtThreadTimes(&k0, &u0), 0);
  volatile uint64_t x = 0;
  // The counter is volatile so that the busy loop is not optimised away and user time really
  // grows.
  for (int i = 0; i < 20000000; i++) x = x + static_cast<uint64_t>(i);
  ASSERT_EQ(NtThreadTimes(&k1, &u1), 0);
  EXPECT_GE(k0, 0);
  EXPECT_GE(k1, k0);
  EXPECT_GT(u1, u0);
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  // getrusage is read after the last call and converted to microseconds, so it bounds the user
  // time that was reported.
  EXPECT_LE(u1, static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec);
}

// --- the word read without echo ----------------------------------------------------

// Runs NtGetpass in a child whose standard input holds `input`; the child
// exits 0 when the first call gives `first` and a second call `second`.
void expectGetpass(const std::string& input, const std::u16string& first, const std::u16string& second) {
  // Runs in the death-test child. The input is written before stdin is replaced, and the write end
  // is closed so reading hits end of file after it. Prompts go to /dev/null. Exit code 2 marks a
  // setup failure.
  auto body = [&]() {
    int p[2];
    if (pipe(p) != 0) _exit(2);
    if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(2);
    close(p[1]);
    dup2(p[0], 0);
    if (!freopen("/dev/null", "w", stdout)) _exit(2);
    std::u16string a = NtGetpass(u"Password: ");
    std::u16string b = NtGetpass(u"Again: ");
    _exit(a == first && b == second ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(NtGetpass, ReadsOneWordAndDiscardsTheRestOfTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Leading blanks are skipped and the rest of the line is thrown away. Empty lines give no word.
  // A 300-character word is cut to 259 units. Empty input gives empty text on both calls.
  expectGetpass("  secret more words\nnext\n", u"secret", u"next");
  expectGetpass("p\xc3\xa4ss\n\nsecond line", u"p\u00e4ss", u"second");
  // a word longer than the buffer is cut, and its tail is not read as the next word
  std::string longWord(300, 'w');
  expectGetpass(longWord + "\nshort\n", std::u16string(259, u'w'), u"short");
  expectGetpass("", u"", u"");
}

// --- the command pipe ----------------------------------------------------------------

// A process that listens on the command pipe of `listenPid` (its own when 0)
// and answers each command with the scripted message; every request it gets
// is passed back through a report pipe.
class Responder {
 public:
  // The ready pipe makes the constructor wait until the child is bound and listening, so no
  // command can reach an unbound name. listenPid lets the child take another process's pipe name.
  explicit Responder(std::map<int32_t, std::string> script, int listenPid = 0) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(report_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(report_[0]);
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      struct sockaddr_un addr;
      socklen_t len = NtPipeAddress(listenPid ? listenPid : getpid(), &addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(2);
      for (;;) {
        // Serves forever. SEQPACKET delivers each request as one record of at most 128 bytes,
        // whose first four bytes are the command in host order. A command that is not in the
        // script is closed with no reply.
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) _exit(2);
        char req[128];
        ssize_t n = recv(c, req, sizeof req, 0);
        if (n > 0 && write(report_[1], req, static_cast<size_t>(n)) != n) _exit(2);
        int32_t cmd = 0;
        if (n >= 4) memcpy(&cmd, req, 4);
        auto it = script.find(cmd);
        if (it != script.end()) send(c, it->second.data(), it->second.size(), 0);
        close(c);
      }
    }
    close(ready[1]);
    close(report_[1]);
    char r;
    EXPECT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
  }
  // SIGKILL ends the serving loop. waitpid reaps the child so that no zombie is left behind.
  ~Responder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_[0]);
  }
  int pid() const { return pid_; }
  // The next request the responder got.
  std::string request() {
    // Reads at most 64 bytes, the size of one request, so pending requests are taken one at a
    // time.
    char buf[64];
    ssize_t n = read(report_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
};

// A 64-byte message with the text starting at byte 4 and the first four bytes zero.
std::string shortReply(const std::string& text) {
  std::string m(64, '\0');
  m.replace(4, text.size(), text);
  return m;
}
// A 512-byte message with the text from byte 0, zero-filled after it.
std::string longReply(const std::string& text) {
  std::string m(512, '\0');
  m.replace(0, text.size(), text);
  return m;
}

TEST(NtKill, CommandsAndReplies) {
  Responder r({{0, shortReply("alive")},
               {19, longReply(std::string(300, 'L') + " end")},
               {24, std::string(32, 'x')},          // a short reply of the wrong size
               {25, shortReply("too short")},       // a long command answered short
               {23, longReply(std::string(512, 'F'))}});  // text without its end
  char reply[NT_PIPE_LONG_REPLY_LEN] = "";
  EXPECT_EQ(NtKill(r.pid(), 0, reply), 0);
  EXPECT_STREQ(reply, "alive");
  // Command 0 is sent as 64 zero bytes.
  std::string req = r.request();
  ASSERT_EQ(req.size(), 64u);
  EXPECT_EQ(req, std::string(64, '\0'));
  EXPECT_EQ(NtKill(r.pid(), 19, reply), 0);
  EXPECT_EQ(std::string(reply), std::string(300, 'L') + " end");
  EXPECT_EQ(r.request().substr(0, 4), std::string("\x13\0\0\0", 4));
  EXPECT_EQ(NtKill(r.pid(), 23, reply), 0);
  // A long reply with no terminator is cut to 511 bytes plus the terminator.
  EXPECT_EQ(std::string(reply), std::string(511, 'F'));
  // The report is drained so that each request() call matches its own command.
  r.request();
  // A 32-byte reply, or a short reply to a long command, answers -1.
  EXPECT_EQ(NtKill(r.pid(), 24, reply), -1);
  r.request();
  EXPECT_EQ(NtKill(r.pid(), 25, reply), -1);
  r.request();
  // a command without a reply, and a reply nobody asked to copy
  EXPECT_EQ(NtKill(r.pid(), 0x01020304), 0);
  // The command goes out in little-endian byte order in a 64-byte request. With no reply buffer
  // the call still answers 0.
  EXPECT_EQ(r.request(), std::string("\x04\x03\x02\x01", 4) + std::string(60, '\0'));
  EXPECT_EQ(NtKill(r.pid(), 0), 0);
}

TEST(NtKill, NobodyListeningOrAnotherProcessListening) {
  pid_t victim = fork();
  if (victim == 0) {
    pause();
    _exit(0);
  }
  // With no listener the call answers -1, and the type query answers 1.
  EXPECT_EQ(NtKill(victim, 0), -1);
  ORV_UTF16 rest[64], name[64], type[64];
  EXPECT_EQ(NtGetProcessType(victim, rest, name, type), 1);
  // an impostor on the victim's pipe name is not talked to
  Responder impostor({{0, shortReply("alive")}, {18, shortReply("ptype=1 FAKE name")}}, victim);
  // Even with an impostor listening on the victim's name, the call answers -1 and the type stays
  // "**".
  EXPECT_EQ(NtKill(victim, 0), -1);
  EXPECT_EQ(NtGetProcessType(victim, rest, name, type), 1);
  EXPECT_EQ(A(type), "**");
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
}

TEST(NtKill, NineEndsTheProcess) {
  Responder r({});
  // Command 9 ends the process with SIGKILL.
  EXPECT_EQ(NtKill(r.pid(), 9), 0);
  int status = 0;
  ASSERT_EQ(waitpid(r.pid(), &status, 0), r.pid());
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The pipe's socket calls go through the system-call table: a send or a
// receive cut short by a signal is made again; any other failure ends the
// exchange with -1; the socket is closed whichever way it ends.
namespace pipefault {
enum Call { NONE, SOCKET, CONNECT, SEND, RECV };
Call failing = NONE;
int failErrno = 0, failsLeft = 0;
// Fails only the selected call, and only failsLeft times, setting the chosen errno.
bool fails(Call c) {
  if (failing != c || failsLeft == 0) return false;
  failsLeft--;
  errno = failErrno;
  return true;
}
int openSocket(int domain, int type, int protocol) {
  // The descriptor is counted as opened so that it can later be checked against the close count.
  return fails(SOCKET) ? -1 : fdcount::Opened(OsSysReal()->socket(domain, type, protocol));
}
int connectTo(int fd, const struct sockaddr* addr, socklen_t len) {
  return fails(CONNECT) ? -1 : OsSysReal()->connect(fd, addr, len);
}
ssize_t sendTo(int fd, const void* buf, size_t len, int flags) {
  return fails(SEND) ? -1 : OsSysReal()->send(fd, buf, len, flags);
}
ssize_t recvFrom(int fd, void* buf, size_t len, int flags) {
  return fails(RECV) ? -1 : OsSysReal()->recv(fd, buf, len, flags);
}
}  // namespace pipefault

TEST(NtKill, InterruptedCallsResumeFailedOnesEndAndTheSocketCloses) {
  using namespace pipefault;
  Responder r({{0, shortReply("alive")}});
  struct Case {
    const char* what;
    Call failing;
    int err, times, rc;
  } cases[] = {
      {"send interrupted twice", SEND, EINTR, 2, 0},
      {"receive interrupted once", RECV, EINTR, 1, 0},
      {"no socket", SOCKET, EMFILE, 1, -1},
      {"connect refused", CONNECT, ECONNREFUSED, 1, -1},
      {"send fails", SEND, EPIPE, 1, -1},
      {"receive fails", RECV, ECONNRESET, 1, -1},
  };
  for (const Case& c : cases) {
    failing = c.failing;
    failErrno = c.err;
    failsLeft = c.times;
    char reply[NT_PIPE_LONG_REPLY_LEN] = "";
    {
      OsSysOverride sys("pipe faults");
      sys->socket = openSocket;
      fdcount::Count(sys);
      sys->connect = connectTo;
      sys->send = sendTo;
      sys->recv = recvFrom;
      // The overrides end with this block, so the checks below run against the real table again.
      // failsLeft at 0 shows that every injected failure was hit, and the equal counts show the
      // socket was closed.
      EXPECT_EQ(NtKill(r.pid(), 0, reply), c.rc) << c.what;
    }
    EXPECT_EQ(failsLeft, 0) << c.what;
    EXPECT_EQ(fdcount::closed, fdcount::opened) << c.what;
    EXPECT_STREQ(reply, c.rc == 0 ? "alive" : "") << c.what;
  }
}

TEST(NtGetProcessType, ParsesThePtypeReply) {
  struct Case {
    const char* text;
    int rc;
    const char* type;
    const char* name;
    const char* rest;
  } cases[] = {
      {"ptype=2 C11_00 dialog work process", 0, "WP", "C11_00", "dialog work process"},
      {"ptype=128 MS x", 0, "MS", "MS", "x"},
      {"ptype=3 word more text", 0, "**", "word", "more text"},
      {"ptype=2 noSecondBlank", 1, "**", "**", "***"},
      {"ptype=x C11 rest", 1, "**", "**", "***"},
      {"ptype2 C11 rest", 1, "**", "**", "***"},
      {"ptypo=2 C11 rest", 1, "**", "**", "***"},
      {"ptype=2", 1, "**", "**", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Responder r({{18, shortReply(c.text)}});
    ORV_UTF16 rest[64], name[64], type[64];
    // "ptype=2" gives WP. "ptype=128" gives MS, with the word as the name. Other numbers give
    // "**". Any malformed reply answers 1 with "**", "**" and "***".
    EXPECT_EQ(NtGetProcessType(r.pid(), rest, name, type), c.rc);
    EXPECT_EQ(A(type), c.type);
    EXPECT_EQ(A(name), c.name);
    EXPECT_EQ(A(rest), c.rest);
    // The type query is command 18.
    EXPECT_EQ(r.request().substr(0, 4), std::string("\x12\0\0\0", 4));
  }
}

TEST(NtGetProcessType, NeverAsksItself) {
  // A listener on our own name would answer; it must not be asked.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr;
  socklen_t len = NtPipeAddress(getpid(), &addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ORV_UTF16 rest[64], name[64], type[64];
  EXPECT_EQ(NtGetProcessType(getpid(), rest, name, type), 1);
  EXPECT_EQ(A(rest), "***");
  // A non-blocking accept failing with EAGAIN shows that no connection reached the listener.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
}

}  // namespace
