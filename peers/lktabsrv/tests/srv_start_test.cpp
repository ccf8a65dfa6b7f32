// Settings and the start: every wrong setting refused by name, `--help`,
// starts that cannot listen, the command line over the profile, the faults
// of the command line, and a server on IPv6 loopback.
#include <pwd.h>
#include <sys/mount.h>

#include "srv_fixture.h"

namespace srvtest {

const char* const kSrvExe = LK_SERVER_EXE;

namespace {


// Runs `make` in a child as user `uid` (only system calls in it): true when
// it returned true.
bool AsUser(uid_t uid, const std::function<bool()>& make) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid_t(uid)) != 0 || setuid(uid) != 0) _exit(2);
    _exit(make() ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A copy of the program in `dir` that user `uid` can run, `dir` opened to
// all: the build folder may lie in a folder closed to other users (a clone
// in a home of mode 0700, or under `mktemp -d`). "" when that user cannot
// reach even `dir` (a folder above it closed too); *why then says so.
std::string ServerCopyFor(uid_t uid, const std::string& dir, std::string* why) {
  const std::string exe = dir + "/lktabsrv";
  std::error_code ec;
  std::filesystem::copy_file(kSrvExe, exe, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || chmod(exe.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) {
    *why = "no copy of the program in " + dir + " (" + (ec ? ec.message() : strerror(errno)) + ")";
    return "";
  }
  const char* path = exe.c_str();
  if (AsUser(uid, [path] { return access(path, X_OK) == 0; })) return exe;
  *why = "user " + std::to_string(uid) + " cannot reach " + dir + ": a folder above it is closed to other users";
  return "";
}

// In a forked child: a mount namespace of its own whose /dev/shm is an empty
// file system of mode 0755, closed to every user but root (a hardened host).
bool MountClosedShm() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=0755") == 0;
}

// How a start runs the program: as another user (>= 0, the test run as
// root) from a copy that user can reach (ServerCopyFor), and with a
// /dev/shm closed to other users (MountClosedShm).
struct RunAs {
  int user = -1;
  std::string exe = kSrvExe;
  bool closedShm = false;
  const char* orvsystem = nullptr;  // the environment's ORVSYSTEM, when set
};

// One start of the program in `dir` with `args` (argv[0] added), its
// standard error in <dir>/start.err. When it takes connections, `whileUp`
// runs with its port and the server is stopped by SIGTERM. A start that
// neither listens nor ends within 30 s is killed (exit 128 + SIGKILL): a
// start that hangs fails its test rather than hanging it. `as` says how it
// runs.
struct StartOutcome {
  bool listened = false;
  int exit = -1;    // its exit code, 128 + signal when killed
  std::string err;  // its standard error
};
StartOutcome StartOnce(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void(uint16_t)>& whileUp, const RunAs& as = RunAs{}) {
  StartOutcome out;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return out;
  std::vector<std::string> argv = {"lktabsrv"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string errFile = dir + "/start.err";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e >= 0) dup2(e, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (as.closedShm && !MountClosedShm()) _exit(124);
    if (as.user >= 0 && (setgid(gid_t(as.user)) != 0 || setuid(uid_t(as.user)) != 0)) _exit(125);
    setenv("NODNSZEVURUROZOZE", "1", 1);
    if (as.orvsystem != nullptr) setenv("ORVSYSTEM", as.orvsystem, 1);
    ExecServer(argv, as.exe.c_str());
  }
  close(p[1]);
  std::string line;
  bool ended = false;
  for (char c; !out.listened;) {
    pollfd q{p[0], POLLIN, 0};
    if (poll(&q, 1, 30000) != 1) break;
    if (read(p[0], &c, 1) != 1) {
      ended = true;
      break;
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    unsigned port = 0;
    if (sscanf(line.c_str(), "lktabsrv: listening on port %u", &port) == 1) {
      out.listened = true;
      whileUp(uint16_t(port));
    }
    line.clear();
  }
  if (out.listened) kill(pid, SIGTERM);
  else if (!ended) kill(pid, SIGKILL);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  out.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(errFile);
  out.err.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// Every setting the server reads, given wrong on the command line, stops the
// start with 2 and a line naming it and what it takes; given wrong in the
// profile, with 1; nothing of the system is made. A setting in a form of its
// usual kind is taken; a second server of a system number that one serves
// is refused by name and leaves the first serving. No start writes the
// profile's complaints about a system name it does not use.
TEST_F(LkTabSrv, WrongSettingsAreRefusedByName) {
  const std::string nr = "NR=" + std::to_string(sysnr_), other = lktest::MakeTempDir("lktabsrv2");
  std::ofstream(dir_ + "/srv.pfl") << kProfile;
  std::ofstream(other + "/srv.pfl") << kProfile;
  const std::string pf = "pf=" + dir_ + "/srv.pfl";
  int profiles = 0;
  auto profileWith = [&](const std::string& lines) {
    const std::string file = other + "/bad" + std::to_string(++profiles) + ".pfl";
    std::ofstream(file) << kProfile << lines;
    return "pf=" + file;
  };
  constexpr int kListens = -1;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;           // kListens: the start takes connections
    std::string named;  // what standard error must say
    bool besideServer = false;  // a server of the number is up
    std::string unsaid = "";    // what standard error must not say
    const char* orvsystem = nullptr;  // the environment's ORVSYSTEM
  } const cases[] = {
      {"a time-out that is no number", {pf, nr, "enque/encni/negotiation_timeout=abc"}, 2,
       "enque/encni/negotiation_timeout = abc refused: milliseconds from 1"},
      {"a negative time-out", {pf, nr, "enque/encni/request_timeout=-5"}, 2,
       "enque/encni/request_timeout = -5 refused: milliseconds from 1"},
      {"a time-out of 0", {pf, nr, "enque/encni/send_timeout=0"}, 2,
       "enque/encni/send_timeout = 0 refused: milliseconds from 1"},
      {"a byte bound that is no number", {pf, nr, "enque/encni/max_queued_bytes=abc"}, 2,
       "enque/encni/max_queued_bytes = abc refused: bytes from 65536 to 1073741824"},
      {"a byte bound below its least", {pf, nr, "enque/encni/max_queued_bytes=1000"}, 2,
       "enque/encni/max_queued_bytes = 1000 refused"},
      {"a total byte bound that is no number", {pf, nr, "enque/encni/max_queued_total=64M"}, 2,
       "enque/encni/max_queued_total = 64M refused: bytes from 65536 to 68719476736"},
      {"a system number with a letter", {pf, "NR=4x"}, 2,
       "ORVSYSTEM (NR) = 4x refused: a system number from 0 to 99"},
      {"a system number past 32 bits", {pf, "NR=99999999999"}, 2, "ORVSYSTEM (NR) = 99999999999 refused"},
      {"a system number of three digits", {pf, "NR=100"}, 2, "ORVSYSTEM (NR) = 100 refused"},
      {"a trace level that is no number", {pf, nr, "TR=abc"}, 2,
       "rdisp/TRACE (TR) = abc refused: a trace level from 0 to 3"},
      {"a handle table that holds no connection", {pf, nr, "enque/encni/max_handles=1"}, 2,
       "enque/encni/max_handles = 1 refused: a number of handles from 32"},
      {"a switch of neither 0 nor 1", {pf, nr, "enque/encni/ring_wait=2"}, 2, "enque/encni/ring_wait = 2 refused: 0 or 1"},
      {"a negative peer bound", {pf, nr, "enque/encni/max_peer_connections=-1"}, 2,
       "enque/encni/max_peer_connections = -1 refused"},
      {"a port past 65535", {pf, nr, "enque/encni/port=70000"}, 2,
       "enque/encni/port = 70000 refused: a port number from 0 to 65535"},
      {"a table size that is no number", {pf, nr, "enque/table_size=abc"}, 2,
       "enque/table_size = abc refused: kilobytes"},
      {"a table below the least size", {pf, nr, "enque/table_size=400"}, 1,
       "start failed: no lock table of enque/table_size = 400 (KB): at least 500 (KB) (rc=8)"},
      {"a package size below a row's room", {pf, nr, "enque/snapshot_pck_size=100"}, 2,
       "enque/snapshot_pck_size = 100 refused"},
      {"no packages", {pf, nr, "enque/snapshot_pck_ids=0"}, 2, "enque/snapshot_pck_ids = 0 refused"},
      {"a snapshot time of 1 s", {pf, nr, "enque/snapshot_timeout=1"}, 2, "enque/snapshot_timeout = 1 refused"},
      {"a wrong time-out in the profile", {profileWith("enque/encni/send_timeout = 0\n"), nr}, 1,
       "start failed: enque/encni/send_timeout = 0 in the profile refused: milliseconds from 1"},
      {"a wrong system number in the profile", {profileWith("ORVSYSTEM = 4x\n")}, 1,
       "start failed: ORVSYSTEM (NR) = 4x in the profile refused"},
      {"one digit in the environment", {pf}, 1,
       "start failed: ORVSYSTEM = 7 in the environment refused: two digits, 00 to 99 (07 for system 7)", false, "",
       "7"},
      {"a wrong one in the profile, right on the command line",
       {profileWith("enque/encni/send_timeout = 0\n"), nr, "enque/encni/send_timeout=500"}, kListens, ""},
      {"an IPv6 address in brackets", {pf, nr, "enque/encni/listen_address=[::1]"}, kListens, ""},
      {"the snapshot store's settings", {pf, nr, "enque/snapshot_pck_ids=1000", "enque/snapshot_pck_size=60000",
       "enque/snapshot_timeout=5"}, kListens, "", false, "not read"},
      {"a missing profile", {"pf=" + other + "/nosuch.pfl", nr}, 1,
       "start failed: the profile " + other + "/nosuch.pfl cannot be read (No such file or directory)", false,
       "names no port"},
      {"a total byte bound below one connection's", {pf, nr, "enque/encni/max_queued_total=100000"}, 2,
       "enque/encni/max_queued_total = 100000 refused: at least enque/encni/max_queued_bytes (4194304)"},
      {"a total byte bound below one connection's in the profile",
       {profileWith("enque/encni/max_queued_total = 1000000\nenque/encni/max_queued_bytes = 2000000\n"), nr}, 1,
       "start failed: enque/encni/max_queued_total = 1000000 refused: at least enque/encni/max_queued_bytes "
       "(2000000) in the profile"},
      {"a connection's byte bound above the built-in total", {pf, nr, "enque/encni/max_queued_bytes=134217728"},
       kListens, "enque/encni/max_queued_total (built-in 67108864) raised to 134217728"},
      {"a second server of the number", {"pf=" + other + "/srv.pfl", nr}, 1,
       "start failed: system " + std::to_string(sysnr_) + " is served by another lktabsrv (pid ", true},
  };
  for (const Case& k : cases) {
    if (k.besideServer) {
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    bool served = false;
    RunAs as;
    as.orvsystem = k.orvsystem;
    StartOutcome o = StartOnce(other, k.args, [&](uint16_t port) {
      bool v6 = k.args.back().find("[::1]") != std::string::npos;
      RawConn a(port, 0, v6);
      served = a.Negotiate() && Lock(a, u'1', u"OWNER-SET", {{u'E', u"SETTAB", u"K"}}).rc == 0;
    }, as);
    if (!k.unsaid.empty()) {
      EXPECT_EQ(o.err.find(k.unsaid), std::string::npos) << k.what << "\n" << o.err;
    }
    if (k.exit == kListens) {
      EXPECT_TRUE(o.listened && served) << k.what << "\n" << o.err;
      EXPECT_EQ(o.exit, 0) << k.what;
      if (!k.named.empty()) {
        EXPECT_NE(o.err.find("lktabsrv: " + k.named), std::string::npos) << k.what << "\n" << o.err;
      }
    } else {
      EXPECT_FALSE(o.listened) << k.what;
      EXPECT_EQ(o.exit, k.exit) << k.what << "\n" << o.err;
      EXPECT_NE(o.err.find("lktabsrv: " + k.named), std::string::npos) << k.what << "\n" << o.err;
    }
    EXPECT_EQ(o.err.find("ORVSYSTEMNAME"), std::string::npos) << k.what << "\n" << o.err;
    // An accepted connection's socket is set up without an error line.
    std::ifstream trace(other + "/dev_lktabsrv");
    std::string t(std::istreambuf_iterator<char>(trace), {});
    EXPECT_EQ(t.find("IPV6_V6ONLY"), std::string::npos) << k.what << "\n" << t.substr(0, 4000);
    if (k.besideServer) {
      // The first one serves on, and its table is untouched.
      EXPECT_NE(o.err.find("(pid " + std::to_string(server_->pid()) + ")"), std::string::npos) << o.err;
      EXPECT_EQ(Probe("BESIDETAB"), "") << ServerTrace();
      // A killed server holds no lock: the next start of the number serves.
      EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
      StartOutcome again = StartOnce(other, {"pf=" + other + "/srv.pfl", nr}, [](uint16_t) {});
      EXPECT_TRUE(again.listened) << again.err;
      EXPECT_EQ(again.exit, 0) << again.err;
      server_.reset();
    } else if (k.exit != kListens) {
      EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what;
    }
  }
  lktest::RemoveTree(other);
}

// The lock file of the system number lies in a folder every user may write
// to: a link planted under its name is never followed (the server would
// truncate the file it names and write its pid into it), and the start is
// refused by the file's name rather than run without the lock.
TEST_F(LkTabSrv, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string other = lktest::MakeTempDir("lktabsrv3"), target = other + "/victim";
  std::ofstream(other + "/srv.pfl") << kProfile;
  std::ofstream(target) << "keep\n";
  const std::string link = LockFilePath(sysnr_);
  RemoveStaleLockFiles(sysnr_);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  StartOutcome o = StartOnce(other, {"pf=" + other + "/srv.pfl", "NR=" + std::to_string(sysnr_)}, [](uint16_t) {});
  EXPECT_FALSE(o.listened) << o.err;
  EXPECT_NE(o.err.find("the lock file " + link + " is a symbolic link"), std::string::npos) << o.err;
  std::ifstream in(target);
  std::string content(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(content, "keep\n");
  unlink(link.c_str());
  lktest::RemoveTree(other);
}

// What another program put at the name of the lock file, and what must hold
// of it after a start was refused.
struct LockFileCase {
  const char* what;
  std::function<bool(const std::string& path)> plant;  // false: it could not be made
  std::string said;                                    // standard error, after "the lock file <path> is "
  std::function<std::string(const std::string& path)> after = nullptr;  // "" when all is as it should be
  int serverUser = -1;                                                  // the server run as that user
};

// The contents of a file ("" when there is none).
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case planted at the lock file's name of the test's number: the start
// ends at once with 1 and a line naming the path and what lies there, makes
// nothing of the system, says nothing of another server, and leaves what it
// found as it was. A start that hangs is killed after 30 s and fails. A case
// whose server runs as another user runs a copy of the program that user
// can reach; where none can be made, the case is left out and the answer
// says why (else "").
std::string ExpectLockFilesRefused(LkTabSrv& t, const std::vector<LockFileCase>& cases) {
  const std::string other = lktest::MakeTempDir("lktabsrv4"), path = LockFilePath(t.sysnr_);
  std::ofstream(other + "/srv.pfl") << LkTabSrv::kProfile;
  chmod(other.c_str(), 0755);
  chmod((other + "/srv.pfl").c_str(), 0644);
  std::string leftOut;
  for (const LockFileCase& k : cases) {
    RunAs as;
    if (k.serverUser >= 0) {
      std::string why;
      as.user = k.serverUser;
      as.exe = ServerCopyFor(uid_t(k.serverUser), other, &why);
      if (as.exe.empty()) {
        leftOut += std::string(k.what) + " left out: " + why + "\n";
        continue;
      }
    }
    RemoveStaleLockFiles(t.sysnr_);
    if (!k.plant(path)) {
      ADD_FAILURE() << k.what << ": " << strerror(errno);
      continue;
    }
    if (k.serverUser >= 0) {
      EXPECT_EQ(chown(other.c_str(), uid_t(k.serverUser), gid_t(-1)), 0) << k.what;
    }
    StartOutcome o = StartOnce(other, {"pf=" + other + "/srv.pfl", "NR=" + std::to_string(t.sysnr_)}, [](uint16_t) {}, as);
    EXPECT_FALSE(o.listened) << k.what << "\n" << o.err;
    EXPECT_EQ(o.exit, 1) << k.what << "\n" << o.err;
    EXPECT_NE(o.err.find("lktabsrv: start failed: system " + std::to_string(t.sysnr_) + ": the lock file " + path +
                         " is " + k.said),
              std::string::npos)
        << k.what << "\n" << o.err;
    EXPECT_EQ(o.err.find("served by another"), std::string::npos) << k.what << "\n" << o.err;
    EXPECT_EQ(ShmSemSystemState(t.sysnr_), SHM_SYSTEM_FREE) << k.what;
    if (k.after) {
      EXPECT_EQ(k.after(path), "") << k.what;
    }
    if (k.serverUser >= 0) {
      EXPECT_EQ(chown(other.c_str(), 0, gid_t(-1)), 0) << k.what;
    }
  }
  RemoveStaleLockFiles(t.sysnr_);
  lktest::RemoveTree(other);
  return leftOut;
}

// Whatever else lies at the lock file's name is refused by name, and the
// start never hangs on it nor runs without the lock: a FIFO (one the user
// may not write to, which a read-only open would wait on), a file of the
// server's own user with a second link (which the pid would overwrite),
// links to a file and dangling ones at both folders' names (with which two
// servers once ran on one number), a folder.
TEST_F(LkTabSrv, HostileLockFilesAreRefusedByName) {
  const std::string second = LockFilePath(sysnr_) + ".second", tmpName = "/tmp/lktabsrv_" + std::to_string(sysnr_) + ".lock";
  auto unchanged = [](const std::string& file, const std::string& text) {
    return [=](const std::string&) { return FileText(file) == text ? "" : file + " now holds " + FileText(file); };
  };
  const std::vector<LockFileCase> cases = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0444) == 0; }, "a FIFO"},
      {"a file of the own user with two links",
       [&](const std::string& p) {
         std::ofstream(second) << "keep\n";
         return link(second.c_str(), p.c_str()) == 0;
       },
       "a file with 2 links", unchanged(second, "keep\n")},
      {"a link to a file",
       [&](const std::string& p) {
         std::ofstream(second) << "keep\n";
         return symlink(second.c_str(), p.c_str()) == 0;
       },
       "a symbolic link", unchanged(second, "keep\n")},
      {"dangling links at both names",
       [&](const std::string& p) {
         unlink(tmpName.c_str());
         return symlink("/nonexistent/lk", p.c_str()) == 0 &&
                (p == tmpName || symlink("/nonexistent/lk", tmpName.c_str()) == 0);
       },
       "a symbolic link"},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, "a directory"},
  };
  EXPECT_EQ(ExpectLockFilesRefused(*this, cases), "");
  unlink(second.c_str());
  RemoveStaleLockFiles(sysnr_);
}

// Another local user's things at the name, made as `nobody`: their file,
// locked and holding a pid of their choice, is refused as theirs (not taken
// for another server's); their file is neither written nor removed by a
// root server; their FIFO does not hang a server of another user, which
// cannot write to it. Needs root to act as two users.
TEST_F(LkTabSrv, LockFilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "runs only as root: it makes files as user nobody";
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobody = pw->pw_uid;
  const std::string uid = std::to_string(nobody);
  auto nobodysFile = [nobody](const std::string& p) {
    const char* path = p.c_str();
    return AsUser(nobody, [path] {
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      return fd >= 0 && write(fd, "1\n", 2) == 2 && close(fd) == 0;
    });
  };
  auto keptWhole = [](const std::string& p) { return FileText(p) == "1\n" ? "" : p + " holds " + FileText(p); };
  int held = -1;
  const std::vector<LockFileCase> cases = {
      {"their file, locked, holding pid 1",
       [&](const std::string& p) {
         if (!nobodysFile(p)) return false;
         held = open(p.c_str(), O_RDONLY | O_CLOEXEC);
         return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
       },
       "a file of another user (uid " + uid + ")",
       [&](const std::string& p) {
         close(held);  // their lock ends with the case
         held = -1;
         return keptWhole(p);
       }},
      {"their file", nobodysFile, "a file of another user (uid " + uid + ")", keptWhole},
      {"the test's FIFO, the server as nobody", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; },
       "a FIFO", nullptr, int(nobody)},
  };
  const std::string leftOut = ExpectLockFilesRefused(*this, cases);
  if (held >= 0) close(held);
  if (!leftOut.empty()) GTEST_SKIP() << leftOut;
}

// Where /dev/shm is closed to every user but root (a hardened host, a
// container), a server of another user cannot make its table's named
// semaphores there, and its lock file cannot lie there either: the start
// ends at once with 1, naming the folder its user must be able to write to,
// and makes nothing. Needs root to mount a /dev/shm of its own and to run
// the server as `nobody`.
TEST_F(LkTabSrv, AServerWhoseUserMayNotWriteToDevShmSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "runs only as root: it mounts a /dev/shm of its own and runs as user nobody";
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  pid_t probe = fork();
  if (probe == 0) _exit(MountClosedShm() ? 0 : 1);
  int st = 0;
  waitpid(probe, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "no mount namespace of its own may be made here";
  const std::string other = lktest::MakeTempDir("lktabsrv5");
  std::string why;
  RunAs as{int(pw->pw_uid), ServerCopyFor(pw->pw_uid, other, &why), true};
  if (as.exe.empty()) GTEST_SKIP() << why;
  std::ofstream(other + "/srv.pfl") << kProfile;
  chmod((other + "/srv.pfl").c_str(), 0644);
  ASSERT_EQ(chown(other.c_str(), pw->pw_uid, gid_t(-1)), 0);
  RemoveStaleLockFiles(sysnr_);
  StartOutcome o = StartOnce(other, {"pf=" + other + "/srv.pfl", "NR=" + std::to_string(sysnr_)}, [](uint16_t) {}, as);
  EXPECT_FALSE(o.listened) << o.err;
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_NE(o.err.find("start failed: system " + std::to_string(sysnr_) + ": the lock file /dev/shm/lktabsrv_" +
                       std::to_string(sysnr_) + ".lock cannot be opened (Permission denied); the server's user must "
                       "be able to make files in /dev/shm, where the system's named semaphores lie too"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE);
  lktest::RemoveTree(other);
}

// Runs the program in `dir` with `args` (and `env` added to the
// environment) and waits: its exit code and its standard output (and its
// standard error with `withErr`).
std::pair<int, std::string> RunServerProgram(const std::string& dir, const std::vector<std::string>& args,
                                             bool withErr = false, const std::vector<std::string>& env = {}) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<std::string> argv = {"lktabsrv"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    if (withErr) dup2(p[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    ExecServer(argv);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(k));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

// A listening socket of the test's own on loopback: the port is busy.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(LkTabSrv, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    auto [rc, out] = RunServerProgram(dir_, {flag});
    EXPECT_EQ(rc, 0) << flag;
    EXPECT_EQ(out.rfind("usage: lktabsrv pf=<profile> NR=<system number>", 0), 0u) << out;
    EXPECT_NE(out.find("enque/encni/port"), std::string::npos) << out;
    EXPECT_NE(out.find("no authentication"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::ifstream(dir_ + "/dev_lktabsrv").good());
  EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE);
}

// A start that cannot listen stops before it makes its table: no object of
// its system number is left, and it says why.
TEST_F(LkTabSrv, StartsThatCannotListenLeaveNoObject) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::string p = std::to_string(busy.port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"a busy port", {"enque/encni/port=" + p}},
      {"a port that names no service", {"enque/encni/port=no-such-service-here"}},
      {"an address that names no host", {"enque/encni/listen_address=no-such-host.invalid"}},
  };
  for (const Case& k : cases) {
    ServerProc srv;
    EXPECT_FALSE(srv.Start(dir_, sysnr_, kProfile, {}, k.args)) << k.what;
    EXPECT_EQ(srv.Stop(), 1) << k.what;
    EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what << "\n" << ServerTrace();
    std::ifstream err(dir_ + "/srv.err");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(err), {}).find("lktabsrv: start failed"), std::string::npos)
        << k.what;
  }
}

// Profile parameters on the command line win over the profile: the port of
// the profile is busy, the one of the command line is not.
TEST_F(LkTabSrv, CommandLineSettingsWinOverTheProfile) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  ASSERT_NO_FATAL_FAILURE(Start("enque/encni/port = " + std::to_string(busy.port()) + "\n", {},
                                {"enque/encni/port=0", "enque/encni/negotiation_timeout=1000"}));
  EXPECT_NE(server_->port(), busy.port());
  EXPECT_EQ(Probe("CMDTAB"), "") << ServerTrace();
  EXPECT_NE(ServerTrace().find("negotiation within 1000 ms"), std::string::npos) << ServerTrace();
  // The start line names the listener's one address, and no bound per peer.
  EXPECT_NE(ServerTrace().find(", no bound per peer, IPv4 on 127.0.0.1, "), std::string::npos) << ServerTrace();
  // A connection that does not negotiate is closed after that time.
  RawConn silent(server_->port());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(server_->Stop(), 0);
}

// Every fault of the command line is said on standard error with what is at
// fault, and the start stops before it makes anything.
TEST_F(LkTabSrv, CommandLineFaultsAreNamed) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  std::ofstream(dir_ + "/srv.pfl") << kProfile;
  const std::string pf = "pf=srv.pfl", nr = "NR=" + std::to_string(sysnr_), p = std::to_string(busy.port());
  const std::string onBusy = "enque/encni/port=" + p;
  std::ofstream(dir_ + "/typo.pfl") << kProfile << "enque/encni/servce = 3999\nORVSYSTEMNAME = TYP\n";
  char two[8];
  snprintf(two, sizeof two, "%02d", sysnr_);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> said;
    std::vector<std::string> env = {};
    std::string unsaid = "";
  } const cases[] = {
      {"an option with a value", {pf, nr, "--port=3999"}, 2, {"unknown option --port=3999", "usage: lktabsrv"}},
      {"a short option", {"-p", pf, nr}, 2, {"unknown option -p", "usage: lktabsrv"}},
      {"another short option", {pf, "-x", nr}, 2, {"unknown option -x"}},
      {"a word", {pf, nr, "start"}, 2, {"unknown option start"}},
      {"a busy port", {pf, nr, onBusy}, 1, {"start failed: port " + p + " of 127.0.0.1 is in use"}},
      {"a parameter no one reads", {pf, nr, "enque/encni/servce=3999", onBusy}, 1,
       {"enque/encni/servce=3999 not read", "port " + p + " of 127.0.0.1 is in use"}},
      {"a table size that makes no table", {pf, nr, "enque/table_size=100"}, 1,
       {"start failed: no lock table of enque/table_size = 100"}},
      {"a port that names none", {pf, nr, "enque/encni/port=no-such-service-here"}, 1,
       {"enque/encni/port = no-such-service-here names no port"}},
      {"no system number", {pf, onBusy}, 1, {"no NR=<number> given: the table is the one of system "}},
      {"a system number from the environment", {pf, onBusy}, 1,
       {"no NR=<number> given: the table is the one of system " + std::to_string(sysnr_) +
        ", from the environment (ORVSYSTEM=" + two + ")"},
       {std::string("ORVSYSTEM=") + two}, "built-in"},
      {"a misspelt parameter in the profile", {"pf=typo.pfl", nr, onBusy}, 1,
       {"lktabsrv: enque/encni/servce = 3999 in the profile not read: no parameter of that name"}, {},
       "ORVSYSTEMNAME"},
  };
  for (const Case& k : cases) {
    auto [rc, out] = RunServerProgram(dir_, k.args, true, k.env);
    if (!k.unsaid.empty()) {
      EXPECT_EQ(out.find(k.unsaid), std::string::npos) << k.what << "\n" << out;
    }
    EXPECT_EQ(rc, k.exit) << k.what << "\n" << out;
    for (const std::string& line : k.said) EXPECT_NE(out.find(line), std::string::npos) << k.what << ": " << line << "\n" << out;
    EXPECT_EQ(out.find("listening on port"), std::string::npos) << k.what;
    EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << k.what;
  }
  // A parameter the profile layer knows is read by someone: not named.
  auto [rc, out] = RunServerProgram(dir_, {pf, nr, "rdisp/TRACE=1", onBusy}, true);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.find("not read"), std::string::npos) << out;
}

// The listening TCP sockets of process pid, as "tcp <address>" or "tcp6
// <address>" (only loopback addresses are named; others read "other"): its
// descriptors' socket inodes looked up in /proc/net/tcp and tcp6.
std::vector<std::string> ListeningAddresses(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      std::string addr = local.substr(0, local.find(':'));
      const char* name = addr == "0100007F"                           ? "127.0.0.1"
                         : addr == "00000000000000000000000001000000" ? "::1"
                                                                       : "other";
      out.push_back(std::string(table) + " " + name);
    }
  }
  return out;
}

// Over IPv6: a server on ::1 serves a client that comes over IPv6, and its
// start line says so. Its profile names no enqueue log, and the trace says
// nothing about one; nor does it name a statistics file: the report goes to
// "ENQSTAT" of the working folder, and standard error names no file.
TEST_F(LkTabSrv, ListensOnIPv6LoopbackAndWritesNoLogUnasked) {
  server_ = std::make_unique<ServerProc>();
  ASSERT_TRUE(server_->Start(dir_, sysnr_,
                             "enque/encni/port = 0\nenque/encni/listen_address = ::1\nenque/table_size = 8192\n"
                             "enque/backup_file = ENQBCK\n"))
      << ServerTrace();
  RawConn a(server_->port(), 0, true), b(server_->port(), 0, true);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Negotiate() && b.Negotiate());
  const std::vector<Gra> k = {{u'E', u"V6TAB", u"K"}};
  EXPECT_EQ(Lock(a, u'1', u"OWNER-6A", k).rc, 0);
  LockResult r = Lock(b, u'1', u"OWNER-6B", k);
  EXPECT_EQ(r.rc, ENQ_FAIL);
  EXPECT_EQ(r.collider, u"OWNER-6A");
  // Not on IPv4: the server's one listening socket is bound to ::1 alone. Its
  // own sockets are asked, not the port: another program on this host may
  // listen on 127.0.0.1 with the same number.
  EXPECT_EQ(ListeningAddresses(server_->pid()), std::vector<std::string>{"tcp6 ::1"});
  std::string trace = ServerTrace();
  // The start line names what the listener serves, not what a listener on
  // every address would.
  EXPECT_NE(trace.find(", IPv6 on ::1, "), std::string::npos) << trace;
  EXPECT_EQ(trace.find("IPv4"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("No such file"), std::string::npos) << trace;
  EXPECT_FALSE(std::ifstream(dir_ + "/ENQLOG").good());
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_TRUE(std::ifstream(dir_ + "/ENQSTAT").good());
  std::stringstream err;
  err << std::ifstream(dir_ + "/srv.err").rdbuf();
  EXPECT_EQ(err.str().find("cannot be written"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace srvtest
