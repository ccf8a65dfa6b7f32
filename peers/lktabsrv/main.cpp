// lktabsrv: the standalone enqueue server. It keeps a lock table of its own
// in shared memory (its system number, process location LOCAL) and serves
// the requests and listings of REMOTESA clients over NI: ENC fragments with
// the client header and the object stream.
//
//   lktabsrv pf=<profile> [NR=<system number>] [TR=<trace level>] [<parameter>=<value> ...]
//
// The profile names the port (enque/encni/port; 0 lets the kernel choose) and
// the table (enque/table_size, ...); a profile parameter given on the command
// line wins over the profile. The server opens its listener before it makes
// its table, so that a start that cannot listen leaves nothing behind. Every
// setting it reads is checked before anything is made, and one server at a
// time serves a system number on the host (a lock of the number). It
// writes "lktabsrv: listening on port <n>" to standard output once it takes
// connections, traces to "dev_lktabsrv" (opened only once it holds its number
// and its port, the previous file kept as "dev_lktabsrv.old"), and stops on
// SIGTERM, SIGINT or SIGHUP: it closes the connections and the listener, and
// removes the objects of its system number when it made them (the number had
// none when it started) and no other process uses them; what it leaves it
// names on standard error with the command that removes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "diag/diag.h"
#include "enq/param.h"
#include "enqdef/services.h"
#include "locktab/table.h"
#include "ni/nipub.h"
#include "os/osfile.h"
#include "os/shm.h"
#include "srvnet.h"
#include "srvreq.h"
#include "text/codepage.h"
#include "text/u16.h"
#include "text/u16utf.h"
#include "text/u16wrap.h"

namespace {

const ORV_UTF16 kWho[] = u"lktabsrv";
volatile sig_atomic_t gStop = 0;

void onStop(int) { gStop = 1; }

// A hang-up (the terminal that started the server with `&` closed) stops
// it as SIGTERM does: its objects are removed, not left to the next start.
void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) fails like a full disk
  // instead of ending the server with its objects left behind.
  signal(SIGXFSZ, SIG_IGN);
}

std::u16string fromUtf8(const std::string& text) {
  const size_t n = text.size();
  std::u16string w(n + 1, u'\0');
  const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(text.data());
  ORV_UTF16* d = w.data();
  RscpUtf8ToU16Repl(&d, w.data() + n, &s, s + n);
  w.resize(size_t(d - w.data()));
  return w;
}

// The argument vector in UTF-16 for the profile's command-line layer.
std::vector<std::u16string> widenArgs(int argc, char** argv) {
  std::vector<std::u16string> out;
  for (int i = 0; i < argc; ++i) out.push_back(fromUtf8(argv[i]));
  return out;
}

const char kUsage[] =
    "usage: lktabsrv pf=<profile> NR=<system number> [TR=<trace level>] [<parameter>=<value> ...]\n"
    "       lktabsrv --help\n"
    "\n"
    "The standalone enqueue server: a lock table of its own, served over TCP to\n"
    "REMOTESA clients. Every setting is a profile parameter, read from the profile\n"
    "and, given as <parameter>=<value> (a name with a '/'), from the command line,\n"
    "which wins over the profile:\n"
    "  enque/encni/port                  port (number or service name; 0: a free one)\n"
    "  enque/encni/listen_address        address to listen on (default: all)\n"
    "  enque/encni/max_handles           NI handle table size (default 2048)\n"
    "  enque/encni/negotiation_timeout   ms a new connection has to negotiate (default 5000)\n"
    "  enque/encni/max_peer_connections  connections from one address (default 0: no bound)\n"
    "  enque/encni/request_timeout       ms a started request has to arrive whole (default 5000)\n"
    "  enque/encni/max_queued_bytes      answer bytes a connection may leave untaken (default 4 MB)\n"
    "  enque/encni/max_queued_total      ... all connections together (default 64 MB)\n"
    "  enque/encni/send_timeout          ms a connection with answers queued may take nothing\n"
    "                                    (default 10000)\n"
    "  enque/encni/ring_wait             1 (default): wait and answer through io_uring where\n"
    "                                    the system offers it; 0: epoll_wait and a send each\n"
    "  enque/table_size                  lock table size in KB\n"
    "  enque/snapshot_pck_ids, enque/snapshot_pck_size   the listing snapshot store\n"
    "The protocol has no authentication: keep the port on a trusted network or\n"
    "listen on one address. SIGTERM, SIGINT or SIGHUP stops the server.\n";

bool isHelp(const char* a) {
  return strcmp(a, "--help") == 0 || strcmp(a, "-help") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0;
}

// Process-global: whether the start made the system's objects (the number
// had none), so that a failed start or the stop removes them; a start that
// fails before it makes its table has made none.
bool gOwnSystem = false;
bool gTableMade = false;
int gSysnr = -1;
// Whether "dev_lktabsrv" is open: the lines written before go nowhere.
bool gTraceOpen = false;

void removeOrNameObjects();
void releaseSystemLock();

// A text of the profile for a line on standard error.
std::string u8(const ORV_UTF16* s) {
  if (s == nullptr) return "";
  std::string out(Utf16NToUtf8Len(s, strlenU16(s)), '\0');
  Utf16NToUtf8(out.data(), s, strlenU16(s));
  return out;
}

// A failed start: standard error says what (`why`, when given, names the
// setting or the port at fault), and so does the trace once it is open.
int fail(const ORV_UTF16* what, int rc, const std::string& why = "") {
  DPTRC_ERR(TrcFileEnq, u"%s: %s (rc=%d); stopped\n", kWho, what, rc);
  const char* see = gTraceOpen ? ", see dev_lktabsrv" : "";
  if (why.empty())
    fprintf(stderr, "lktabsrv: start failed (rc=%d)%s\n", rc, see);
  else
    fprintf(stderr, "lktabsrv: start failed: %s (rc=%d)%s\n", why.c_str(), rc, see);
  if (gTableMade) removeOrNameObjects();
  releaseSystemLock();
  return 1;
}

bool isSetting(const std::u16string& name);

// The parameters that the parts of the library the server runs read, and
// the profile's built-in table lacks: the enqueue parameters of the table
// and its listings, the enqueue-id check, the backup file, the semaphores
// and segments (as a start reads them; it reads no mutex parameter). With
// the settings the server checks (below) and the built-in table, these are
// what a command line may name and have read.
constexpr const ORV_UTF16* kLibraryParams[] = {
    u"enque/TRACE",           u"enque/async_req_max",     u"enque/backup_type",       u"enque/com_buffer_size",
    u"enque/delay_jitter",    u"enque/delay_log_level",   u"enque/delay_log_time",    u"enque/delay_max_refine",
    u"enque/query_condense",  u"enque/save_key_always",   u"enque/snapshot_dump",     u"enque/use_pfclock2",
    u"rdisp/enxxid_no_ipc",   u"ipc/sem_internal_statistic", u"ipc/sem_mon_off",  u"ipc/sem_spin_time",
    u"ipc/sem_used_api",      u"ipc/shm_guard_protection", u"ipc/shm_protect_disabled",
};

bool readByAnyone(const std::u16string& name) {
  if (isSetting(name) || name == u"enque/encni/listen_address") return true;
  for (const ORV_UTF16* read : kLibraryParams)
    if (name == read) return true;
  const ORV_UTF16* builtIn = orvparam_default_value(name.c_str());
  return builtIn != nullptr && !(std::u16string(builtIn) == u"(not_in_orvparam)");
}

// The profile parameters given on the command line (name=value, a name with
// a '/'): handed to the profile as settings that win over the profile files.
// The rest of the argument vector goes to the command-line layer.
struct CommandLine {
  std::vector<std::u16string> names, values;
  std::vector<ProfilePair> pairs;
  std::vector<ORV_UTF16*> argv;
};
void splitSettings(std::vector<std::u16string>& args, CommandLine* cl) {
  for (size_t i = 0; i < args.size(); ++i) {
    size_t eq = args[i].find(u'=');
    if (i == 0 || eq == std::u16string::npos || args[i].find(u'/') >= eq) {
      cl->argv.push_back(args[i].data());
      continue;
    }
    cl->names.push_back(args[i].substr(0, eq));
    cl->values.push_back(args[i].substr(eq + 1));
  }
  for (size_t i = 0; i < cl->names.size(); ++i) cl->pairs.push_back({cl->names[i].c_str(), cl->values[i].c_str()});
  cl->pairs.push_back({nullptr, nullptr});
  cl->argv.push_back(nullptr);
}

// ---- the settings: every one the server reads is checked before the start -----------

// What a setting takes: a whole number from `least` to `most` (digits only),
// or with `port` a port number or else a service name, which the listener
// looks up.
struct Setting {
  const ORV_UTF16* name;
  const char* alias;  // the command line's short form, for the message
  const char* takes;  // what the value must be, for the message
  int64_t least, most;
  bool port = false;
};
constexpr int64_t kMostInt32 = 2147483647;
const Setting kSettings[] = {
    {u"ORVSYSTEM", "NR", "a system number from 0 to 99", 0, 99},
    {u"rdisp/TRACE", "TR", "a trace level from 0 to 3", 0, 3},
    {u"enque/encni/port", nullptr, "a port number from 0 to 65535 or a service name", 0, 65535, true},
    {u"enque/encni/max_handles", nullptr, "a number of handles from 32 to 32768", 32, NI_MAX_HDLS},
    {u"enque/encni/negotiation_timeout", nullptr, "milliseconds from 1 to 2147483647", 1, kMostInt32},
    {u"enque/encni/max_peer_connections", nullptr, "a number of connections from 0 (no bound) to 2147483647", 0,
     kMostInt32},
    {u"enque/encni/request_timeout", nullptr, "milliseconds from 1 to 2147483647", 1, kMostInt32},
    {u"enque/encni/max_queued_bytes", nullptr, "bytes from 65536 to 1073741824", 65536, int64_t(1) << 30},
    {u"enque/encni/max_queued_total", nullptr, "bytes from 65536 to 68719476736", 65536, int64_t(1) << 36},
    {u"enque/encni/send_timeout", nullptr, "milliseconds from 1 to 2147483647", 1, kMostInt32},
    {u"enque/encni/ring_wait", nullptr, "0 or 1", 0, 1},
    {u"enque/table_size", nullptr, "kilobytes from 1 to 2097151", 1, 2097151},
    {u"enque/snapshot_pck_size", nullptr, "bytes from 51200 to 1048576", ENQ_SNAP_PCK_SIZE_MIN, 1048576},
    {u"enque/snapshot_pck_ids", nullptr, "a number of packages from 2 to 1000000", 2, 1000000},
    {u"enque/snapshot_timeout", nullptr, "seconds from 2 to 2147483647", ENQ_SNAP_TIMEOUT_MIN, kMostInt32},
};

const Setting* settingOf(const ORV_UTF16* name) {
  for (const Setting& s : kSettings)
    if (std::u16string(name) == s.name) return &s;
  return nullptr;
}

bool isSetting(const std::u16string& name) { return settingOf(name.c_str()) != nullptr; }

// The value as a whole number of digits alone, -1 when it is none or passes
// `most` (read without overflow).
int64_t wholeNumber(const std::u16string& v, int64_t most) {
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
    if (n > most) return -1;
  }
  return n;
}

bool takes(const Setting& s, const std::u16string& v) {
  // A port begins with a digit or a sign; anything else names a service.
  if (s.port && v[0] != u'-' && v[0] != u'+' && (v[0] < u'0' || v[0] > u'9')) return true;
  int64_t n = wholeNumber(v, s.most);
  return n >= s.least && n <= s.most;
}

// Whether the command line gives the parameter: as <parameter>=<value> or
// through an alias of the command-line layer (NR=, TR=).
bool fromCommandLine(const Setting& s, const std::vector<std::u16string>& names) {
  for (const std::u16string& n : names)
    if (n == s.name) return true;
  ProfileEntry* e = orvparam_entry(s.name);
  return e != nullptr && e->c32 != e->c31;
}

// Checks every setting a profile or the command line gives: 0 when all are
// taken; else each wrong one is named on standard error with what it takes,
// and the exit code: 2 when one of them is on the command line (a wrong
// argument, as an unknown option), else 1 (a start that failed on its
// profile). An empty value leaves the built-in default, as it always did.
int checkSettings(const std::vector<std::u16string>& cmdNames) {
  int exit = 0;
  for (const Setting& s : kSettings) {
    if (!orvparam_named_by_profile(s.name)) continue;
    const ORV_UTF16* raw = orvparam_value(s.name);
    std::u16string v = raw != nullptr ? raw : u"";
    if (v.empty() || takes(s, v)) continue;
    std::string name = u8(s.name) + (s.alias != nullptr ? std::string(" (") + s.alias + ")" : "");
    if (fromCommandLine(s, cmdNames)) {
      fprintf(stderr, "lktabsrv: %s = %s refused: %s\n", name.c_str(), u8(v.c_str()).c_str(), s.takes);
      exit = 2;
    } else {
      fprintf(stderr, "lktabsrv: start failed: %s = %s in the profile refused: %s\n", name.c_str(),
              u8(v.c_str()).c_str(), s.takes);
      if (exit == 0) exit = 1;
    }
  }
  return exit;
}

// The queues of all connections together hold at least one connection's: a
// total that a profile or the command line gives below
// enque/encni/max_queued_bytes is refused as a wrong value is (2 when
// either is on the command line, else 1). The built-in total below a larger
// max_queued_bytes is raised to it at the start, which says so.
int checkQueueBounds(const std::vector<std::u16string>& cmdNames) {
  const ORV_UTF16 *bytesName = u"enque/encni/max_queued_bytes", *totalName = u"enque/encni/max_queued_total";
  if (!orvparam_named_by_profile(totalName)) return 0;
  const EnqSrvLimits defaults;
  const int64_t bytes = orvparam_number(bytesName, defaults.maxQueued, ORVPARAM_IF_EMPTY);
  const int64_t total = orvparam_number(totalName, defaults.maxQueuedTotal, ORVPARAM_IF_EMPTY);
  if (total >= bytes) return 0;
  const std::string why = "enque/encni/max_queued_total = " + std::to_string(total) +
                          " refused: at least enque/encni/max_queued_bytes (" + std::to_string(bytes) + ")";
  if (fromCommandLine(*settingOf(totalName), cmdNames) || fromCommandLine(*settingOf(bytesName), cmdNames)) {
    fprintf(stderr, "lktabsrv: %s\n", why.c_str());
    return 2;
  }
  fprintf(stderr, "lktabsrv: start failed: %s in the profile\n", why.c_str());
  return 1;
}

// A profile that the command line names (pf=) and that could not be read
// ends the start (1), named by its path: without it every setting is the
// built-in default, and the first default that fails would be blamed.
int checkProfile() {
  const ORV_UTF16* named = orvparam_value(u"ORVPROFILE");
  const ORV_UTF16* read = orvparam_value(u"ORVPROFILE_IN_EFFECT");
  if (named == nullptr || *named == 0 || (read != nullptr && *read != 0)) return 0;
  const std::string path = u8(named);
  std::string what = "cannot be read";
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0)
    what += std::string(" (") + strerror(errno) + ")";
  else if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
    what = S_ISDIR(st.st_mode) ? "is a directory" : "is no regular file";
  if (fd >= 0) close(fd);
  fprintf(stderr, "lktabsrv: start failed: the profile %s %s\n", path.c_str(), what.c_str());
  return 1;
}

// ---- one server a system number --------------------------------------------------------

// The lock of the system number, held while the server lives: an exclusive
// flock on "lktabsrv_<n>.lock" in /dev/shm, beside the system's named
// semaphores (in /tmp where the host has no /dev/shm). The kernel drops it
// when the process ends, however it ends, so a killed server never blocks
// the next start; the file holds the holder's pid for the message of a
// second start. The folder is everyone's: only a regular file of the
// server's own user with one link is taken, so that no other user chose
// what the file says or where it leads, and the server starts only while it
// holds the lock.
struct SystemLock {
  int fd = -1;
  std::string path;
  dev_t dev = 0;  // the file held, which alone the stop removes
  ino_t ino = 0;
};
SystemLock gLock;

// The folder of the lock files: chosen by the host alone, never by what lies
// at the name nor by whether this user may write there, so that every
// server of a number asks the same file. A server needs /dev/shm anyway: its
// table's named semaphores lie there.
std::string lockFolder() {
  struct stat st {};
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

// What makes `st` no lock file of this server ("" when it is one).
std::string lockFileFault(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if (st.st_uid != geteuid()) return "a file of another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  return "";
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char kOnlyOwnFile[] = " (only a regular file of the server's own user with one link is taken)";

// Opens the lock file at `path` never blocking (a FIFO), never through a
// link, and changes nothing before the file is known to be the server's
// own: the descriptor and *held the file, or -1 and *why.
int openLockFile(const std::string& path, struct stat* held, std::string* why) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    struct stat named {};
    const std::string fault = lstat(path.c_str(), &named) == 0 ? lockFileFault(named) : "";
    *why = "the lock file " + path +
           (fault.empty() ? std::string(" cannot be opened (") + strerror(err) + ")" : " is " + fault + kOnlyOwnFile);
    // A folder this user may not write to (a hardened host, a container):
    // the table's named semaphores could not be made there either.
    if (fault.empty() && (err == EACCES || err == EROFS))
      *why += "; the server's user must be able to make files in " + lockFolder() +
              ", where the system's named semaphores lie too";
    return -1;
  }
  if (fstat(fd, held) != 0) {
    *why = "the lock file " + path + " cannot be read (" + strerror(errno) + ")";
  } else if (std::string fault = lockFileFault(*held); !fault.empty()) {
    *why = "the lock file " + path + " is " + fault + kOnlyOwnFile;
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// 0: held; 1: another server of this user holds it (*holder its pid, 0
// unknown); -1: refused, *why says the path and what is wrong with it.
int takeSystemLock(int sysnr, long* holder, std::string* why) {
  const std::string path = lockFolder() + "/lktabsrv_" + std::to_string(sysnr) + ".lock";
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat held {};
    int fd = openLockFile(path, &held, why);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        *why = "the lock file " + path + " cannot be locked (" + strerror(errno) + ")";
        close(fd);
        return -1;
      }
      char pid[32] = {};
      *holder = pread(fd, pid, sizeof pid - 1, 0) > 0 ? strtol(pid, nullptr, 10) : 0;
      if (*holder < 0) *holder = 0;
      close(fd);
      return 1;
    }
    // A server that stopped meanwhile removes its file: the lock must be
    // on the file the name still names.
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
      std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        fprintf(stderr, "lktabsrv: the pid not written into %s\n", path.c_str());
      gLock = {fd, path, held.st_dev, held.st_ino};
      return 0;
    }
    close(fd);
  }
  *why = "the lock file " + path + " was replaced three times while the server took it";
  return -1;
}

// Removes the file only while the name still names the one held.
void releaseSystemLock() {
  if (gLock.fd < 0) return;
  struct stat named {};
  if (lstat(gLock.path.c_str(), &named) == 0 && named.st_dev == gLock.dev && named.st_ino == gLock.ino)
    unlink(gLock.path.c_str());
  close(gLock.fd);
  gLock = SystemLock{};
}

// Room for every handle: the soft descriptor limit raised towards the hard
// one. The connections that fit both limits, with room for the listener,
// the table, the trace and the files of the administration.
int32_t connectionRoom(int32_t maxHandles) {
  constexpr int32_t kReserve = 32;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    rlim_t want = rlim_t(maxHandles) + rlim_t(kReserve);
    if (lim.rlim_cur < want) {
      lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      getrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  int64_t room = maxHandles - kReserve / 2;
  if (lim.rlim_cur != RLIM_INFINITY && int64_t(lim.rlim_cur) - kReserve < room) room = int64_t(lim.rlim_cur) - kReserve;
  return room < 1 ? 1 : int32_t(room);
}

// What a stop leaves of a system number: the objects' names and the
// command that removes them.
struct LeftObjects {
  std::string names, ipcrm, files;
};

void noteLeftObject(void* ctx, int kind, long key, const char* file) {
  LeftObjects* left = static_cast<LeftObjects*>(ctx);
  if (kind == SHM_OBJ_NAMEDSEM) {
    left->names += std::string(" named semaphore ") + file + ",";
    left->files += std::string(" ") + file;
    return;
  }
  char hex[24];
  snprintf(hex, sizeof hex, "0x%08lx", key);
  left->names += std::string(kind == SHM_OBJ_SEGMENT ? " segment " : " semaphore set ") + hex + ",";
  left->ipcrm += std::string(kind == SHM_OBJ_SEGMENT ? " -M " : " -S ") + hex;
}

// Names on standard error and in the trace every object of the system number
// still on the host, `why` it stays, and the command that removes them once
// no program of the number runs.
void nameLeftObjects(int sysnr, const char* why) {
  LeftObjects left;
  ShmSemListSystem(sysnr, noteLeftObject, &left);
  if (left.names.empty()) return;
  left.names.pop_back();
  std::string remove = left.ipcrm.empty() ? "" : "ipcrm" + left.ipcrm;
  if (!left.files.empty()) remove += (remove.empty() ? "rm -f" : " && rm -f") + left.files;
  fprintf(stderr, "lktabsrv: the objects of system %d are left (%s):%s\n", sysnr, why, left.names.c_str());
  fprintf(stderr, "lktabsrv: once no program of system %d runs, remove them with: %s\n", sysnr, remove.c_str());
  DPTRC(TrcFileEnq, 1, u"%s: the objects of system %d are left (%s):%s\n", kWho, sysnr, fromUtf8(why).c_str(),
        fromUtf8(left.names).c_str());
  DPTRC(TrcFileEnq, 1, u"%s: once no program of system %d runs, remove them with: %s\n", kWho, sysnr,
        fromUtf8(remove).c_str());
}

// When the start found no object of the system number (all are the server's
// own), detaches every segment of this process and removes the objects; the
// removal refuses (and leaves everything) while another process uses one.
// A number that had objects keeps them all: whose they are the server cannot
// tell. What is left is named with the command that removes it.
void removeOrNameObjects() {
  if (!gOwnSystem) return nameLeftObjects(gSysnr, "they were there when this server started");
  for (int key = 0;;) {
    int found = 0;
    if (ShmInfo(key, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || found == 0)
      break;
    ShmDelete(found);
    key = found + 1;
  }
  if (ShmSemRemoveSystem(gSysnr, 0) != 0) return nameLeftObjects(gSysnr, "another process uses them");
  DPTRC(TrcFileEnq, 1, u"%s: objects of system %d removed\n", kWho, gSysnr);
}

// Unless a profile or the command line names the backup file, the server
// keeps its permanent locks in "ENQBCK" in its working directory, beside its
// trace: the built-in default lies in the instance's log folder, which the
// working folder of a server rarely has.
void backupFileBesideTrace() {
  if (!orvparam_named_by_profile(u"enque/backup_file"))
    orvparam_set(orvparam_entry(u"enque/backup_file"), u"ENQBCK", 34);
}

// Unless a profile or the command line names it, the statistics report goes
// to "ENQSTAT" in the working directory, beside "ENQBCK": the built-in default
// lies in the instance's data folder.
void statisticsFileBesideBackup() {
  if (!orvparam_named_by_profile(u"enque/statistics_file"))
    orvparam_set(orvparam_entry(u"enque/statistics_file"), u"ENQSTAT", 34);
}

// The enqueue log is written only when a profile or the command line names
// its file: the built-in default lies in the instance's folder, which a
// server's host rarely has, and every start would say so in the trace.
void noLogUnlessNamed() {
  if (!orvparam_named_by_profile(u"enque/log_file")) orvparam_set(orvparam_entry(u"enque/log_file"), u"", 34);
}

// Opens the network layer and the listener, IPv6 and IPv4 on one socket
// where the host has IPv6, else IPv4 only (*overIPv6 then says why the
// socket over IPv6 failed). 0, or the failed start's exit code. The trace is
// not open yet: a failure is said on standard error alone.
int listen(int32_t maxHandles, const EnqSrvLimits& limits, uint16_t* port, NI_RC* overIPv6) {
  const ORV_UTF16* service = orvparam_value(u"enque/encni/port");
  const ORV_UTF16* named = orvparam_value(u"enque/encni/listen_address");
  std::u16string given = named != nullptr ? named : u"";
  // An IPv6 address in brackets ("[::1]", as in a URL) is the address.
  if (given.size() > 2 && given.front() == u'[' && given.back() == u']') given = given.substr(1, given.size() - 2);
  const ORV_UTF16* address = given.c_str();
  bool oneAddress = !given.empty();
  std::string where = oneAddress ? " of " + u8(address) : "";
  *overIPv6 = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool ipv6 = attempt == 0;
    if (NI_RC rc = NiInit3(uint32_t(maxHandles), ipv6 ? 1 : 0); rc != 0)
      return fail(u"NiInit failed (enque/encni/max_handles)", rc,
                  "no network layer of enque/encni/max_handles = " + std::to_string(maxHandles) + " handles");
    *port = 0;
    if (service == nullptr || NiServToNo(service, port) != 0)
      return fail(u"no port", 8, "enque/encni/port = " + u8(service) + " names no port");
    uint16_t asked = *port;
    NI_NODEADDR at{};
    if (oneAddress && NiHostToAddr(address, &at) != 0) {
      if (*overIPv6 != 0)
        return fail(u"no listener", *overIPv6,
                    "no listener on port " + std::to_string(asked) + where + " (" + u8(NiErrName(*overIPv6)) + ")");
      return fail(u"no listening address", 8, "enque/encni/listen_address = " + u8(address) + " names no address");
    }
    int rc = EnqSrvListen(oneAddress ? &at : nullptr, port, limits);
    if (rc == 0) return 0;
    EnqSrvClose();
    if (rc == NIESERV_USED) return fail(u"port in use", rc, "port " + std::to_string(asked) + where + " is in use");
    if (ipv6) {
      // A host without IPv6 refuses the socket itself: IPv4 alone then.
      *overIPv6 = rc;
      NiExit();
      continue;
    }
    return fail(u"no listener", rc,
                "no listener on port " + std::to_string(asked) + where + " (" + u8(NiErrName(rc)) + ")");
  }
  return 1;
}

// What the listener serves, for the start line, as the kernel has its
// socket: "IPv6 and IPv4 on every address", "IPv4 on 127.0.0.1", "IPv6 on
// ::1", ...
std::string listenerServes() {
  const NITAB_ENTRY* rec = NiIRecord(EnqSrvListener());
  const int fd = rec != nullptr ? rec->lis.mIPSocket.socketNo : -1;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "an address not known";
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const in_addr& in = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    if (in.s_addr == htonl(INADDR_ANY)) return "IPv4 on every address";
    return std::string("IPv4 on ") + inet_ntop(AF_INET, &in, text, sizeof text);
  }
  const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string("IPv4 on ") + inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
  int v6only = 1;
  socklen_t optLen = sizeof v6only;
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLen);
  // Only the wildcard address of a socket that is not IPv6-only takes IPv4.
  if (IN6_IS_ADDR_UNSPECIFIED(&in6)) return v6only ? "IPv6 on every address" : "IPv6 and IPv4 on every address";
  return std::string("IPv6 on ") + inet_ntop(AF_INET6, &in6, text, sizeof text);
}

// Says in the server's log where its permanent locks are kept, and clearly
// when they are not (also on standard error).
void reportBackupFile() {
  EnqBackupFileFlush();  // opens the file of a table this process attached to
  if (EnqBackupHdl != 0) {
    DPTRC(TrcFileEnq, 1, u"%s: permanent locks kept in the backup file %s\n", kWho, EnqBackupFileName());
    return;
  }
  // A configured name too long to be taken leaves the table no name: the
  // profile's is the one to fix.
  const ORV_UTF16* name = *EnqBackupFileName() != 0 ? EnqBackupFileName() : orvparam_value(u"enque/backup_file");
  DPTRC(TrcFileEnq, 1, u"%s: the backup file %s cannot be opened: permanent locks are refused (8) and lost at a restart\n",
        kWho, name != nullptr ? name : u"");
  const char* whose = EnqBackupClaimRefusal();
  fprintf(stderr, "lktabsrv: the backup file cannot be opened (enque/backup_file)%s%s, see dev_lktabsrv\n",
          *whose != 0 ? ": " : "", whose);
}

// ---- the steps of the start and the stop ----------------------------------------------

// The command line: the usage when asked for, then the profile read with the
// command line's settings over it, and every argument checked. -1 when the
// start goes on, else the exit code.
int readCommandLine(int argc, char** argv, CommandLine* cl) {
  for (int i = 1; i < argc; ++i)
    if (isHelp(argv[i])) {
      fputs(kUsage, stdout);
      return 0;
    }
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The server's objects hang on its system number alone: the profile's
  // complaints about a missing system name are no concern of it.
  orvparam_no_sysname();
  std::vector<std::u16string> args = widenArgs(argc, argv);
  splitSettings(args, cl);
  if (cl->pairs.size() > 1) orvparam_set_extra(cl->pairs.data(), 0);
  orvargv(int(cl->argv.size() - 1), cl->argv.data());
  // What the command-line layer kept is no setting of it: an option or a
  // word this program does not take.
  int kept = 0;
  ORV_UTF16** keptArgv = nullptr;
  orvparam_args(&kept, &keptArgv);
  if (kept > 1) {
    for (int i = 1; i < kept; ++i) fprintf(stderr, "lktabsrv: unknown option %s\n", u8(keptArgv[i]).c_str());
    fputs(kUsage, stderr);
    return 2;
  }
  return -1;
}

// Names on standard error each parameter that the command line or a profile
// file gives and no part of the server reads (a misspelt name, as
// "enque/encni/servce"); the start goes on.
void nameUnreadParameters(const CommandLine& cl) {
  for (size_t i = 0; i < cl.names.size(); ++i)
    if (!readByAnyone(cl.names[i]))
      fprintf(stderr, "lktabsrv: %s=%s not read: no parameter of that name\n", u8(cl.names[i].c_str()).c_str(),
              u8(cl.values[i].c_str()).c_str());
  for (int i = 0; i < orvparam_count(); ++i) {
    const ProfileEntry* e = orvparam_at(i);
    if (e == nullptr || readByAnyone(e->name)) continue;
    const bool fromFile = e->c31 != e->c21 || e->c21 != e->c11;
    const bool onCommandLine = std::find(cl.names.begin(), cl.names.end(), e->name) != cl.names.end();
    if (fromFile && !onCommandLine)
      fprintf(stderr, "lktabsrv: %s = %s in the profile not read: no parameter of that name\n", u8(e->name).c_str(),
              u8(e->c31 != e->c21 ? e->c31 : e->c21).c_str());
  }
}

// The environment's ORVSYSTEM, when neither NR= nor the profile gives the
// number: the profile layer takes only two digits from there and runs on
// system 0 after any other form ("7" for 07), which would serve another
// system's table. Refused by name as a wrong NR= is (1, a start that failed
// on its settings); 0 when it is absent or two digits.
int checkEnvironmentSystem() {
  if (orvparam_named_by_profile(u"ORVSYSTEM")) return 0;
  const char* env = getenv("ORVSYSTEM");
  auto digit = [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; };
  if (env == nullptr || (strlen(env) == 2 && digit(env[0]) && digit(env[1]))) return 0;
  fprintf(stderr,
          "lktabsrv: start failed: ORVSYSTEM = %s in the environment refused: two digits, 00 to 99 (07 for "
          "system 7); or give NR=<number>\n",
          env);
  return 1;
}

// Every setting checked: 0, or the exit code of the first kind of fault
// (a wrong setting wins over a profile that could not be read).
int checkEverySetting(const CommandLine& cl) {
  int settingsRc = checkSettings(cl.names);
  if (settingsRc == 0) settingsRc = checkQueueBounds(cl.names);
  if (settingsRc == 0) settingsRc = checkEnvironmentSystem();
  if (int profileRc = checkProfile(); settingsRc == 0 && profileRc != 0) return profileRc;
  return settingsRc;
}

// Says on standard error where the system number came from when no NR=
// (nor the profile) gives one: the environment's ORVSYSTEM (two digits), or
// else the built-in default.
void sayWhereTheNumberCameFrom() {
  if (orvparam_named_by_profile(u"ORVSYSTEM")) return;
  const char* env = getenv("ORVSYSTEM");
  if (env != nullptr && strlen(env) == 2 && atoi(env) == gSysnr)
    fprintf(stderr, "lktabsrv: no NR=<number> given: the table is the one of system %d, from the environment "
            "(ORVSYSTEM=%s)\n", gSysnr, env);
  else
    fprintf(stderr, "lktabsrv: no NR=<number> given: the table is the one of system %d, the built-in default\n",
            gSysnr);
}

// The system number and its lock: 0, or the exit code. A second server of
// the number stops here, before it touches anything of the first.
int holdSystemNumber() {
  if (const ORV_UTF16* v = orvparam_value(u"ORVSYSTEM"); v != nullptr && *v >= u'0' && *v <= u'9')
    gSysnr = int(orvparam_parse_number(v));
  if (gSysnr < 0) return fail(u"no system number (NR=<number>)", 8, "no system number, give NR=<number>");
  long holder = 0;
  std::string why;
  int rc = takeSystemLock(gSysnr, &holder, &why);
  if (rc == 1)
    fprintf(stderr, "lktabsrv: start failed: system %d is served by another lktabsrv (pid %ld)\n", gSysnr, holder);
  else if (rc != 0)
    fprintf(stderr, "lktabsrv: start failed: system %d: %s\n", gSysnr, why.c_str());
  if (rc != 0) return 1;
  sayWhereTheNumberCameFrom();
  // Objects the server makes are its own only when the number had none.
  gOwnSystem = ShmSemSystemState(gSysnr) == SHM_SYSTEM_FREE;
  return 0;
}

// The limits on the connections, as the settings give them; a built-in
// total below a larger max_queued_bytes is raised to it, which standard
// error says (*raised: the total was raised).
EnqSrvLimits readLimits(int32_t maxHandles, bool* raised) {
  EnqSrvLimits limits;
  limits.maxConnections = connectionRoom(maxHandles);
  limits.negotiationMs = int32_t(orvparam_number(u"enque/encni/negotiation_timeout", 5000, ORVPARAM_IF_EMPTY));
  limits.requestMs = int32_t(orvparam_number(u"enque/encni/request_timeout", 5000, ORVPARAM_IF_EMPTY));
  limits.sendMs = int32_t(orvparam_number(u"enque/encni/send_timeout", 10000, ORVPARAM_IF_EMPTY));
  limits.maxQueued = orvparam_number(u"enque/encni/max_queued_bytes", limits.maxQueued, ORVPARAM_IF_EMPTY);
  limits.maxQueuedTotal =
      orvparam_number(u"enque/encni/max_queued_total", limits.maxQueuedTotal, ORVPARAM_IF_EMPTY);
  *raised = limits.maxQueuedTotal < limits.maxQueued;
  if (*raised) {
    // Only the built-in total is below (checkQueueBounds refused a given one).
    fprintf(stderr,
            "lktabsrv: enque/encni/max_queued_total (built-in %lld) raised to %lld, the enque/encni/max_queued_bytes "
            "given\n",
            (long long)limits.maxQueuedTotal, (long long)limits.maxQueued);
    limits.maxQueuedTotal = limits.maxQueued;
  }
  limits.perPeer = int32_t(orvparam_number(u"enque/encni/max_peer_connections", 0, ORVPARAM_IF_EMPTY));
  limits.ringWait = orvparam_number(u"enque/encni/ring_wait", 1, ORVPARAM_IF_EMPTY) != 0;
  return limits;
}

const char kTraceName[] = "dev_lktabsrv";
const char kTraceKept[] = "dev_lktabsrv.old";

// Opens the trace "dev_lktabsrv" in the working folder at the level of
// rdisp/TRACE. Called once the start holds its system number and its port:
// a start that fails before leaves the file of a server running in the same
// folder as it is. The previous file is kept as "dev_lktabsrv.old" (after a
// crash, the record of why the last server ended). Another process may
// place the name: a link, a FIFO or a file of a user outside the server's
// group there is refused and the trace goes to standard error, which says
// so; such a file is not put aside either, so that it never replaces the
// kept trace. A file that cannot be put aside is written on, never cut.
void openTrace() {
  const int level = int(orvparam_number(u"rdisp/TRACE", 1, ORVPARAM_IF_EMPTY));
  constexpr unsigned kTraceFile = OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER;
  if (int previous = OsOpenNamed(kTraceName, O_RDONLY, 0, kTraceFile, nullptr, 0); previous >= 0) {
    rename(kTraceName, kTraceKept);
    close(previous);
  }
  char why[160] = "";
  int fd = OsOpenNamed(kTraceName, O_WRONLY | O_CREAT | O_APPEND, 0660, kTraceFile, why, sizeof why);
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "lktabsrv: the trace %s cannot be opened (%s): tracing to standard error\n", kTraceName, why);
    f = stderr;
  }
  DpTrcSetFile(f, level);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = f;
  fprintfU16(f, u"\n---------------------------------------------------\ntrc file: \"%s\", trc level: %d\n"
                u"---------------------------------------------------\n",
             fromUtf8(kTraceName).c_str(), level);
  fflush(f);
  gTraceOpen = true;
}

// The trace's start lines: the system number, the limits in force and what
// the listener serves.
void traceStart(const EnqSrvLimits& limits, int32_t maxHandles, bool raised, NI_RC overIPv6) {
  DPTRC(TrcFileEnq, 1, u"%s: system %d (%s), pid %d\n", kWho, gSysnr,
        gOwnSystem ? u"no objects yet" : u"objects present", int(getpid()));
  if (raised)
    DPTRC(TrcFileEnq, 1, u"%s: enque/encni/max_queued_total raised to %d, the enque/encni/max_queued_bytes given\n",
          kWho, int(limits.maxQueued));
  if (overIPv6 != 0) DPTRC(TrcFileEnq, 1, u"%s: no listener over IPv6 (%s): IPv4 only\n", kWho, NiErrName(overIPv6));
  const std::u16string perPeer = limits.perPeer == 0 ? u"no bound" : fromUtf8(std::to_string(limits.perPeer));
  DPTRC(TrcFileEnq, 1,
        u"%s: %d connections at most, %d handles, negotiation within %d ms, requests within %d ms, "
        u"%d answer bytes queued at most (%d KB all together), taken within %d ms, %s per peer, %s, %s\n",
        kWho, int(limits.maxConnections), int(maxHandles), int(limits.negotiationMs), int(limits.requestMs),
        int(EnqSrvQueueBound()), int(EnqSrvTotalBound() >> 10), int(limits.sendMs), perPeer.c_str(),
        fromUtf8(listenerServes()).c_str(), EnqSrvRingWaits() ? u"waits through io_uring" : u"waits with epoll_wait");
}

// The lock table, its backup file and the request buffers: 0, or the exit
// code of a failed start (what was made is removed again).
int makeTable() {
  EnqSetEnserver();  // the process location is LOCAL whatever the profile says
  EnqParamsOnce();
  backupFileBesideTrace();
  statisticsFileBesideBackup();
  noLogUnlessNamed();
  gTableMade = true;
  if (int rc = EnqMemInitOnce(); rc != 0) {
    const int64_t kb = orvparam_number(u"enque/table_size", 0, ORVPARAM_IF_EMPTY);
    const bool small = kb < (ENQ_MIN_TABLE_SIZE >> 10) && !orvparam_switch(u"enque/table_size_min_ignore", "TRUE",
                                                                             ORVPARAM_UPPER_OR_LOWER);
    return fail(u"lock table not installed", rc,
                "no lock table of enque/table_size = " + u8(orvparam_value(u"enque/table_size")) + " (KB)" +
                    (small ? ": at least " + std::to_string(ENQ_MIN_TABLE_SIZE >> 10) + " (KB)" : ""));
  }
  reportBackupFile();
  if (int rc = EnqSrvReqInit(); rc != 0) return fail(u"no request buffers", rc);
  return 0;
}

// The stop: the connections and the listener closed, the system's objects
// removed when they are the server's own (else named), the lock let go.
void stopServing() {
  DPTRC(TrcFileEnq, 1, u"%s: stopping (%d connections)\n", kWho, EnqSrvConnections());
  EnqSrvClose();
  EnqSrvReqExit();
  // The server leaves its table as any process leaves one, before its
  // objects go: a backup file changed under the table (a copy put over it)
  // is rewritten from the table once it stands still (waited for at most
  // three seconds), and records still due are written. A file that still
  // changes after the wait is left as it is, which standard error says: the
  // next start restores what it holds.
  if (!EnqMemLeave()) {
    const ORV_UTF16* file = EnqBackupFileName();
    fprintf(stderr,
            "lktabsrv: the backup file %s still changed or could not be written at the stop: the table's permanent "
            "locks are not all in it, and the next start restores what it holds\n",
            u8(file).c_str());
    DPTRC_ERR(TrcFileEnq, u"%s: the backup file %s still changed or could not be written at the stop", kWho, file);
  }
  removeOrNameObjects();
  releaseSystemLock();
  DPTRC(TrcFileEnq, 1, u"%s: stopped\n", kWho);
  printf("lktabsrv: stopped\n");
  fflush(stdout);
}

}  // namespace

// The server's start, service and stop, in that order: the command line and
// the profile (every setting checked before anything is made), the lock of
// the system number, the listener, the trace, then the lock table, its
// backup file and the request buffers; it serves until SIGTERM, SIGINT or
// SIGHUP, then closes the connections and removes its system number's
// objects if it made them. Exit codes: 0 after a stop (or when the usage was
// asked for); 2 for a wrong command line (an unknown option or a wrong
// setting given there); 1 when another server holds the number, a profile
// setting is wrong or the start fails (what it made is removed again).
int main(int argc, char** argv) {
  // A stop during the start lets the start finish and then cleans up.
  catchSignals();
  CommandLine cl;
  if (int rc = readCommandLine(argc, argv, &cl); rc >= 0) return rc;
  nameUnreadParameters(cl);
  if (int rc = checkEverySetting(cl); rc != 0) return rc;
  if (int rc = holdSystemNumber(); rc != 0) return rc;
  // The listener first: a start that cannot listen makes no table and
  // leaves the trace alone.
  const int32_t maxHandles = int32_t(orvparam_number(u"enque/encni/max_handles", 2048, ORVPARAM_IF_EMPTY));
  bool raised = false;
  const EnqSrvLimits limits = readLimits(maxHandles, &raised);
  uint16_t port = 0;
  NI_RC overIPv6 = 0;
  if (int rc = listen(maxHandles, limits, &port, &overIPv6); rc != 0) return rc;
  openTrace();
  traceStart(limits, maxHandles, raised, overIPv6);
  if (int rc = makeTable(); rc != 0) return rc;
  DPTRC(TrcFileEnq, 1, u"%s: listening on port %d\n", kWho, int(port));
  printf("lktabsrv: listening on port %u\n", unsigned(port));
  fflush(stdout);
  EnqSrvServe(&gStop);
  stopServing();
  return 0;
}
