// Opening a file by a name another process may place: a link, a FIFO, a
// folder, a socket or a second hard link at the name is refused without
// blocking and without touching what it leads to; where the caller asks for
// the process's own files, one of a user outside the process's group or one
// others may write is refused on the descriptor, one of another user of the
// group (the effective or a supplementary one) taken; where the contents say
// whose a file is, an empty one with a second name is refused.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "os/osfile.h"
#include "os/osseam.h"
#include "support/support.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct NamedCase {
  const char* what;                                 // what lies at the name
  std::function<void(const std::string&, const std::string&)> plant;  // (name, victim)
  int err;
  const char* why;
};

TEST(OsOpenNamed, RefusesWhatIsNoRegularFileAndLeavesItsTargetWhole) {
  const NamedCase cases[] = {
      {"symbolic link", [](auto& n, auto& v) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); }, ELOOP,
       "a symbolic link"},
      {"hard link", [](auto& n, auto& v) { ASSERT_EQ(link(v.c_str(), n.c_str()), 0); }, EMLINK,
       "a file with more than one link"},
      {"FIFO", [](auto& n, auto&) { ASSERT_EQ(mkfifo(n.c_str(), 0600), 0); }, EINVAL, "a FIFO"},
      {"folder", [](auto& n, auto&) { ASSERT_EQ(mkdir(n.c_str(), 0700), 0); }, EISDIR, "a directory"},
      {"socket",
       [](auto& n, auto&) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", n.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(s);
       },
       EINVAL, "a socket"},
  };
  const std::string dir = lktest::MakeTempDir("osnamed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string victim = dir + "/victim", name = dir + "/named";
    { std::ofstream(victim) << "precious"; }
    c.plant(name, victim);
    for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_APPEND, O_RDONLY}) {
      char why[128] = {};
      errno = 0;
      EXPECT_EQ(OsOpenNamed(name.c_str(), flags, 0640, OS_NAMED_ONE_LINK, why, sizeof why), -1);
      EXPECT_EQ(errno, c.err) << strerror(errno);
      EXPECT_STREQ(why, c.why);
    }
    EXPECT_EQ(readAll(victim), "precious");
    unlink(victim.c_str());
    if (remove(name.c_str()) != 0) rmdir(name.c_str());
  }
  rmdir(dir.c_str());
}

TEST(OsOpenNamed, OpensARegularFileBlockingWithItsFlags) {
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file";
  { std::ofstream(path) << "old contents"; }
  int fd = OsOpenNamed(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640, OS_NAMED_ONE_LINK, nullptr, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(readAll(path), "new");
  fd = OsOpenNamed(path.c_str(), O_WRONLY | O_APPEND, 0, 0, nullptr, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
  ASSERT_EQ(write(fd, "+", 1), 1);
  close(fd);
  EXPECT_EQ(readAll(path), "new+");
  // A second link is taken where the caller does not ask for one link.
  const std::string second = dir + "/second";
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  fd = OsOpenNamed(second.c_str(), O_RDONLY, 0, 0, nullptr, 0);
  EXPECT_GE(fd, 0);
  close(fd);
  unlink(second.c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// Where the open itself fails (here EACCES, as for a file the process may
// not open), what it would have refused on the descriptor (a second link,
// another user) is no reason: the open's own errno and text stand.
TEST(OsOpenNamed, AFailedOpenKeepsItsOwnErrno) {
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file", second = dir + "/second", other = dir + "/other";
  { std::ofstream(path) << "x"; }
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  { std::ofstream(other) << "x"; }
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  }
  OsSysOverride calls("refused");
  calls->open = [](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  for (const std::string& name : {second, other}) {
    if (name == other && !root) continue;
    SCOPED_TRACE(name);
    char why[128] = {};
    errno = 0;
    EXPECT_EQ(OsOpenNamed(name.c_str(), O_RDWR, 0, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, sizeof why), -1);
    EXPECT_EQ(errno, EACCES) << strerror(errno);
    EXPECT_STREQ(why, strerror(EACCES));
  }
  lktest::RemoveTree(dir);
}

// The stream form: each fopen mode opens, cuts or appends as fopen would,
// and a refusal passes through with its reason.
TEST(OsFopenNamed, ModesActAsFopenAndRefusalsPassThrough) {
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file";
  struct Case {
    const char* mode;
    const char* write;  // nullptr: read the file instead
    const char* after;
  };
  const Case cases[] = {
      {"w", "new", "new"}, {"a", "+", "new+"}, {"ab", "!", "new+!"}, {"r", nullptr, "new+!"}, {"r+", "N", "New+!"},
      {"w+", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FILE* f = OsFopenNamed(path.c_str(), c.mode, 0600, OS_NAMED_ONE_LINK, nullptr, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    if (c.write != nullptr) {
      fputs(c.write, f);
    } else {
      char buf[16] = {};
      EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), strlen(c.after));
    }
    fclose(f);
    EXPECT_EQ(readAll(path), c.after);
  }
  ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
  char why[64] = {};
  EXPECT_EQ(OsFopenNamed((dir + "/link").c_str(), "w", 0600, 0, why, sizeof why), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_STREQ(why, "a symbolic link");
  errno = 0;
  EXPECT_EQ(OsFopenNamed(path.c_str(), "x", 0600, 0, why, sizeof why), nullptr);
  EXPECT_EQ(errno, EINVAL);
  lktest::RemoveTree(dir);
}

// The owner and mode as the descriptor gives them (the system-call table's
// fstat, here reporting the owner a row names, so that the rows judge the
// same whoever runs them, root too): a file of the process's user or of its
// group is taken, one of a user outside the group or one others may write
// is refused with EPERM, and nothing is cut before the judgement.
struct FakeOwner {
  static inline uid_t uid;
  static inline gid_t gid;
  static inline mode_t mode;
  static int fstat(int fd, struct stat* st) {
    const int rc = OsSysReal()->fstat(fd, st);
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_mode = (st->st_mode & ~mode_t(07777)) | mode;
    return rc;
  }
};

TEST(OsOpenNamed, TakesAFileOfTheProcesssUserOrGroupOnly) {
  const uid_t me = geteuid(), other = me + 1000;
  const gid_t group = getegid(), outside = group + 1000;
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* why;  // nullptr: taken
  } cases[] = {
      {"own file", me, outside, 0640, nullptr},
      {"another user of the group, 0660", other, group, 0660, nullptr},
      {"a user outside the group", other, outside, 0660, "a file of a user outside the process's group"},
      {"own file others may write", me, group, 0666, "a file others may write"},
      {"the group's file others may write", other, group, 0662, "a file others may write"},
  };
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file";
  OsSysOverride calls("owner");
  calls->fstat = FakeOwner::fstat;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(path) << "kept"; }
    FakeOwner::uid = c.uid, FakeOwner::gid = c.gid, FakeOwner::mode = c.mode;
    char why[128] = {};
    errno = 0;
    const int fd = OsOpenNamed(path.c_str(), O_WRONLY | O_TRUNC, 0, OS_NAMED_OWN_USER, why, sizeof why);
    if (c.why == nullptr) {
      EXPECT_GE(fd, 0) << why;
      EXPECT_EQ(readAll(path), "");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EPERM) << strerror(errno);
      EXPECT_STREQ(why, c.why);
      EXPECT_EQ(readAll(path), "kept");
    }
    if (fd >= 0) close(fd);
    // Without the rule asked for, every regular file is taken.
    const int any = OsOpenNamed(path.c_str(), O_RDONLY, 0, 0, nullptr, 0);
    EXPECT_GE(any, 0);
    if (any >= 0) close(any);
  }
  lktest::RemoveTree(dir);
}

// The supplementary groups are the process's groups too: a file of another
// user of one of them is taken, one of a group the process is not in
// refused. Run in a child that takes a supplementary group (root only).
TEST(OsOpenNamed, TakesAFileOfASupplementaryGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "takes a supplementary group: runs as root";
  const gid_t group = getegid(), supplementary = group + 1000, outside = group + 2000;
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file";
  { std::ofstream(path) << "kept"; }
  const pid_t child = fork();
  if (child == 0) {
    OsSysOverride calls("owner");
    calls->fstat = FakeOwner::fstat;
    FakeOwner::uid = geteuid() + 1000, FakeOwner::mode = 0660;
    int failed = setgroups(1, &supplementary) != 0 ? 1 : 0;
    for (gid_t gid : {supplementary, outside}) {
      FakeOwner::gid = gid;
      const int fd = OsOpenNamed(path.c_str(), O_RDONLY, 0, OS_NAMED_OWN_USER, nullptr, 0);
      if ((fd >= 0) != (gid == supplementary)) failed |= gid == supplementary ? 2 : 4;
      if (fd >= 0) close(fd);
    }
    _exit(failed);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1 no group taken, 2 the supplementary group's file refused, 4 another taken";
  lktest::RemoveTree(dir);
}

// A file whose contents say whose it is may have a second name where it is
// written; an empty one with a second name is refused, one of one name taken.
TEST(OsOpenNamed, RefusesAnEmptyFileWithASecondName) {
  struct Case {
    const char* what;
    const char* text;
    bool linked;
    const char* why;  // nullptr: taken
  } cases[] = {
      {"empty, two names", "", true, "an empty file with more than one link"},
      {"written, two names", "head", true, nullptr},
      {"empty, one name", "", false, nullptr},
  };
  const std::string dir = lktest::MakeTempDir("osnamed");
  const std::string path = dir + "/file", other = dir + "/other";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(other) << c.text; }
    if (c.linked) {
      ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    }
    char why[128] = {};
    errno = 0;
    const int fd = OsOpenNamed(path.c_str(), O_RDWR | O_CREAT, 0640, OS_NAMED_NO_EMPTY_LINK, why, sizeof why);
    if (c.why == nullptr) {
      EXPECT_GE(fd, 0) << why;
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EMLINK) << strerror(errno);
      EXPECT_STREQ(why, c.why);
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    unlink(other.c_str());
  }
  lktest::RemoveTree(dir);
}

}  // namespace
