// The administration's files opened by a fixed or configured name in a folder
// other processes can write: whatever lies at the name (a link to another
// file, a FIFO, a folder, a second hard link, for the table's own files a file
// of a user outside the process's group or one others may write) is refused
// without blocking and without touching what it leads to, with a line naming
// it, the backup file and its undo alike (whose refusal standard error says
// too); a file of another user of the group is the table's and written; a
// name that does not fit is refused, never cut; the dump and the
// enqueue log stop growing at their bounds; the log numbers the lines of a
// second for all processes without a duplicate and keeps its blank after the
// time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

#include "adm_fixture.h"
#include "admclient.h"
#include "bcktest.h"
#include "capture.h"
#include "admin/enqlog.h"
#include "admin/listings.h"
#include "admin/namedfile.h"
#include "locktab/intreq.h"
#include "support/helper.h"
#include "support/ipc_system.h"

namespace {

using admtest::AdmTable;
using admtest::Lines;
using admtest::ReadFile;

// What a test places at a file's name; the victim is a file of the test
// that a followed link or a written second link would change.
// OutsideGroup: a file of a user outside the process's group at the name,
// whose text the victim's is; OthersWrite: the same text in a file of the
// process's user that others may write; GroupUser: the same in a file of
// another user of the process's group, mode 0660 (the table's: used);
// EmptyLink: a second name of an empty file of the test ("<name>.marker").
enum class Plant { SymbolicLink, HardLink, Fifo, Folder, OutsideGroup, OthersWrite, GroupUser, EmptyLink };

// The user (and group) of the other users' files (the tests run as root where
// they make one): never the process's group.
constexpr uid_t kSpareUid = 65534;
gid_t spareGid() { return getegid() != 65534 ? 65534 : 65533; }

const char* plantName(Plant p) {
  switch (p) {
    case Plant::SymbolicLink: return "a symbolic link";
    case Plant::HardLink: return "a file with more than one link";
    case Plant::Fifo: return "a FIFO";
    case Plant::Folder: return "a directory";
    case Plant::OutsideGroup: return "a file of a user outside the process's group";
    case Plant::OthersWrite: return "a file others may write";
    case Plant::GroupUser: return "";
    case Plant::EmptyLink: return "an empty file with more than one link";
  }
  return "";
}

void plant(Plant p, const std::string& name, const std::string& victim) {
  switch (p) {
    case Plant::SymbolicLink: ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); break;
    case Plant::HardLink: ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); break;
    case Plant::Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); break;
    case Plant::Folder: ASSERT_EQ(mkdir(name.c_str(), 0700), 0); break;
    case Plant::EmptyLink:
      { std::ofstream(name + ".marker"); }
      ASSERT_EQ(link((name + ".marker").c_str(), name.c_str()), 0);
      break;
    case Plant::OutsideGroup:
    case Plant::OthersWrite:
    case Plant::GroupUser:
      { std::ofstream(name) << ReadFile(victim); }
      if (p == Plant::OutsideGroup) {
        ASSERT_EQ(chown(name.c_str(), kSpareUid, spareGid()), 0);
      } else if (p == Plant::GroupUser) {
        ASSERT_EQ(chown(name.c_str(), kSpareUid, getegid()), 0);
      }
      ASSERT_EQ(chmod(name.c_str(), p == Plant::OthersWrite ? 0666 : 0660), 0);
      break;
  }
}

// What lies at the name is as planted, and what it leads to unchanged.
void expectUntouched(Plant p, const std::string& name, const std::string& victim) {
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  if (p == Plant::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  } else if (p == Plant::Folder) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  } else if (p == Plant::EmptyLink) {
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 2u);
  }
  if (p == Plant::OutsideGroup || p == Plant::OthersWrite) {
    EXPECT_EQ(ReadFile(name), "precious");
    EXPECT_EQ(st.st_uid, p == Plant::OutsideGroup ? kSpareUid : geteuid());
  }
}

bool mayPlant(Plant p) { return (p != Plant::OutsideGroup && p != Plant::GroupUser) || geteuid() == 0; }

// One writer of a named file: the file's name in the test's folder, and the
// operation that writes it (run with the folder as working directory).
struct Writer {
  const char* file;
  std::function<void()> write;
  const char* says;  // the text of the line that names the refusal ("" none)
  bool onStderr;     // the line goes to standard error, not to the trace
};

const Writer kWriters[] = {
    {"ENQDUMP", [] { EnqDumpTables(); }, "EnqDumpTables fopen( ENQDUMP, a ): ", false},
    {"ENQHISOVR", [] { EnqStoreTopHist(); }, "EnqStoreTopHist fopen( ENQHISOVR, a ): ", false},
    {"ENQENTRIES", [] { EnqStoreEntriesToFile(); }, "EnqStoreEntriesToFile fopen( ENQENTRIES, w ): ", false},
    {"ENQADMIN", [] { EnqStoreAdminToFile(); }, "EnqStoreAdminToFile fopen( ENQADMIN, w ): ", false},
    {"ENQSTAT", [] { EnqStatistics(nullptr); }, "The statistics file ", true},
    {"enq.log", [] { EnqLogFileOpen(1); }, "The enqueue log file ", true},
};

class NamedFiles : public AdmTable, public ::testing::WithParamInterface<std::tuple<int, Plant>> {
 protected:
  void SetUp() override {
    AdmTable::SetUp();
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    lttest::SetParams({{"enque/statistics_file", dir_ + "/ENQSTAT"}, {"enque/log_file", dir_ + "/enq.log"}});
    EnqStatisticsForget();
  }
  void TearDown() override {
    lttest::SetParams({{"enque/log_file", ""}});
    EnqLogFileOpen(0);
    EXPECT_EQ(chdir(cwd_), 0);
    AdmTable::TearDown();
  }
  char cwd_[4096];
};

TEST_P(NamedFiles, WhatLiesAtTheNameIsRefusedAndNamed) {
  const Writer& w = kWriters[std::get<0>(GetParam())];
  const Plant p = std::get<1>(GetParam());
  if (!mayPlant(p)) GTEST_SKIP() << "another user's file needs root";
  const std::string name = dir_ + "/" + w.file, victim = dir_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  plant(p, name, victim);
  TraceLines();
  testing::internal::CaptureStderr();
  w.write();  // a FIFO opened for writing would wait here for a reader
  const std::string err = testing::internal::GetCapturedStderr();
  expectUntouched(p, name, victim);
  const std::string said = std::string(w.says) + (w.onStderr ? name + " cannot be written: " : "") + plantName(p);
  if (w.onStderr) {
    EXPECT_NE(err.find(said), std::string::npos) << err;
  } else {
    std::vector<std::string> lines = TraceWith(said);
    EXPECT_EQ(lines.size(), 1u) << trc_.Text();
  }
}

std::string writerCase(const ::testing::TestParamInfo<std::tuple<int, Plant>>& info) {
  std::string n =
      std::string(kWriters[std::get<0>(info.param)].file) + "_" + std::to_string(int(std::get<1>(info.param)));
  for (char& c : n)
    if (c == '.') c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(EveryWriterAndPlant, NamedFiles,
                         ::testing::Combine(::testing::Range(0, int(std::size(kWriters))),
                                            ::testing::Values(Plant::SymbolicLink, Plant::HardLink, Plant::Fifo,
                                                              Plant::Folder)),
                         writerCase);

// The files of the table's contents, the overflow history, the statistics
// report written in place and the enqueue log, which hold keys and owners:
// only a file of this process's user or group that others may not write.
INSTANTIATE_TEST_SUITE_P(OwnUsersWritersAndAnotherUsersFile, NamedFiles,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4, 5),
                                            ::testing::Values(Plant::OutsideGroup, Plant::OthersWrite)),
                         writerCase);

// A file of another user of the process's group (0660, as the table makes its
// files) is the table's: written, and no line says otherwise.
class GroupFiles : public NamedFiles {};

TEST_P(GroupFiles, AFileOfAnotherUserOfTheGroupIsWritten) {
  const Writer& w = kWriters[std::get<0>(GetParam())];
  if (!mayPlant(Plant::GroupUser)) GTEST_SKIP() << "another user's file needs root";
  const std::string name = dir_ + "/" + w.file, victim = dir_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  plant(Plant::GroupUser, name, victim);
  TraceLines();
  testing::internal::CaptureStderr();
  w.write();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(ReadFile(name), "precious");
  EXPECT_EQ(err.find(std::string(w.says)), std::string::npos) << err;
  EXPECT_TRUE(TraceWith(w.says).empty()) << trc_.Text();
}

INSTANTIATE_TEST_SUITE_P(OwnUsersWriters, GroupFiles,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4, 5), ::testing::Values(Plant::GroupUser)),
                         writerCase);

// ---- the backup file and its undo -------------------------------------------------

// One opener of the backup file "ENQBCK" (or its undo) of a table whose file
// lies in the test's folder, run with something planted at the file's name.
struct BackupOpener {
  const char* name;  // the case
  const char* type;  // enque/backup_type
  const char* file;  // the name planted at
  // Runs the opener on the table (made after the plant, except for the
  // undo, whose backup file must open): whether it refused the name.
  std::function<bool(bcktest::BackupTable&)> refused;
  const char* says;  // the line naming the refusal, after the file's path
};

const BackupOpener kBackupOpeners[] = {
    {"stream", "", "ENQBCK", [](bcktest::BackupTable& t) { return !t.ok(); }, ""},
    {"sized", "memory", "ENQBCK", [](bcktest::BackupTable& t) { return !t.ok(); }, ""},
    // The diagnosis open of a dump: a FIFO opened for reading would wait for
    // a writer here, under the table semaphore.
    {"dump", "", "ENQBCK",
     [](bcktest::BackupTable&) {
       FILE* f = tmpfile();
       const int rc = EnqDumpBackupFile(f);
       fclose(f);
       return rc == ENQ_ERROR;
     },
     ""},
    // The repair of a removal that failed saves the record it blanks into
    // the undo first (writes fail on demand in this case): refused, the
    // record stays written and due.
    {"undo", "", "ENQBCK.undo",
     [](bcktest::BackupTable& t) {
       const uint32_t e = t.Lock("K1", "UPD");
       if (t.Perm("UPD") != 0) return false;
       bcktest::FaultCalls::failWrites = -1;
       t.Release(e);
       bcktest::FaultCalls::failWrites = 0;
       if (lktest::FrameBegin() != 0) return false;
       lktest::FrameEnd();
       return EnqBackupState()->RemovalsDue == 1 && bcktest::Records(t.Image()).find(":K1:UPD") != std::string::npos;
     },
     ".undo cannot be the undo file: "},
};

class BackupNamed : public ::testing::TestWithParam<std::tuple<int, Plant>> {
 protected:
  void SetUp() override { dir_ = lktest::MakeTempDir("bcknamed"); }
  void TearDown() override { lktest::RemoveTree(dir_); }
  lktest::TraceCapture trc_{1};
  std::string dir_;
};

// What lies at the name is refused without a wait and left as it is; the
// trace names it, and standard error says once what is refused and how it is
// handed over. A second name of a file that is no backup file (no header)
// or no undo of it is refused as such; one of an empty file says nothing of
// whose it is and is refused at the backup file's name; at the undo's it
// holds no image: the undo's name is made anew, the other name's file left
// empty.
TEST_P(BackupNamed, WhatLiesAtTheNameIsRefusedAndNamed) {
  const BackupOpener& o = kBackupOpeners[std::get<0>(GetParam())];
  const Plant p = std::get<1>(GetParam());
  if (!mayPlant(p)) GTEST_SKIP() << "another user's file needs root";
  const std::string path = dir_ + "/ENQBCK", name = dir_ + "/" + o.file, victim = dir_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  const bool undo = std::string(o.file) != "ENQBCK";
  if (!undo) plant(p, name, victim);
  std::optional<bcktest::FaultScope> faults;
  if (undo) faults.emplace();  // before the table: no mapping takes the writes
  testing::internal::CaptureStderr();
  bool refused = false;
  {
    bcktest::BackupTable t(o.type, dir_);
    if (undo) {
      EXPECT_TRUE(t.ok());
      plant(p, name, victim);
    }
    refused = o.refused(t);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (undo && p == Plant::EmptyLink) {
    EXPECT_FALSE(refused);
    struct stat other {}, at {};
    ASSERT_EQ(lstat((name + ".marker").c_str(), &other), 0);
    EXPECT_EQ(other.st_size, 0);
    EXPECT_EQ(other.st_nlink, 1u);
    ASSERT_EQ(lstat(name.c_str(), &at), 0);
    EXPECT_NE(at.st_ino, other.st_ino);
    EXPECT_EQ(captest::Count(err, "is refused"), 0) << err;
    EXPECT_NE(trc_.Text().find(".undo: an empty file with a second name, its name removed: the undo is made anew"),
              std::string::npos)
        << trc_.Text();
    return;
  }
  EXPECT_TRUE(refused);
  expectUntouched(p, name, victim);
  const std::string what = p != Plant::HardLink ? plantName(p)
                           : undo                ? "a second name of a file that is no undo of the backup file"
                                                 : "a second name of a file that is no backup file";
  // The open's own line: what lies at the backup file's name, or the undo's.
  const std::string said = (undo ? path + o.says : "EnqPrivFileOpen open( " + path + " ): ") + what;
  EXPECT_NE(trc_.Text().find(said), std::string::npos) << said << "\n" << trc_.Text();
  const std::string told = (undo ? "The backup file's undo " : "The backup file ") + name + " is refused (" + what + ")";
  EXPECT_EQ(captest::Count(err, told), 1) << err;
  EXPECT_EQ(captest::Count(err, "is refused"), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(EveryOpenerAndPlant, BackupNamed,
                         ::testing::Combine(::testing::Range(0, int(std::size(kBackupOpeners))),
                                            ::testing::Values(Plant::SymbolicLink, Plant::HardLink, Plant::Fifo,
                                                              Plant::Folder, Plant::OutsideGroup, Plant::OthersWrite,
                                                              Plant::EmptyLink)),
                         [](const auto& info) {
                           return std::string(kBackupOpeners[std::get<0>(info.param)].name) + "_" +
                                  std::to_string(int(std::get<1>(info.param)));
                         });

// A file that cannot be written is said on standard error only when it was
// asked for: a statistics request, the log switched on (also after its open
// failed), a name the profile gives; a file of a built-in default that nobody
// asked for is said in the trace alone.
TEST_F(NamedFiles, OnlyAFileAskedForIsSaidOnStandardError) {
  auto report = [](ORV_UTF16 op) {
    return [op] {
      EnqInternalReq.OpCode = op;
      EnqStatistics(nullptr);
    };
  };
  auto logOpen = [this](uint8_t logging, bool switchOnAfter) {
    return [this, logging, switchOnAfter] {
      adm()->Logging = logging;
      EnqLogFileOpen(0);
      if (!switchOnAfter) return;
      adm()->Logging = 1;
      EnqLogRequest();
    };
  };
  struct Row {
    const char* what;
    const char* param;
    bool builtIn;  // the name stands as the built-in default
    std::function<void()> run;
    const char* says;
    bool traced, onStderr;
  } rows[] = {
      {"automatic report", "enque/statistics_file", true, report(u'1'), "The statistics file ", true, false},
      {"statistics request", "enque/statistics_file", true, report(u'0'), "The statistics file ", false, true},
      {"report into a named file", "enque/statistics_file", false, report(u'1'), "The statistics file ", false,
       true},
      {"log off", "enque/log_file", true, logOpen(0, false), "The enqueue log file ", true, false},
      {"log on", "enque/log_file", true, logOpen(1, false), "The enqueue log file ", false, true},
      {"log switched on after", "enque/log_file", true, logOpen(0, true), "The enqueue log file ", true, true},
      {"log off, named", "enque/log_file", false, logOpen(0, false), "The enqueue log file ", false, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string path = dir_ + "/no-such-folder-" + std::to_string(n++) + "/file";
    lttest::SetParams({});
    if (r.builtIn) {
      lktest::TestProfile::SetBuiltIn(r.param, path);
    } else {
      lktest::TestProfile::Set(r.param, path);
    }
    EnqStatisticsForget();
    TraceLines();
    testing::internal::CaptureStderr();
    r.run();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string said = std::string(r.says) + path + " cannot be written: " + strerror(ENOENT);
    EXPECT_EQ(err.find(said) != std::string::npos, r.onStderr) << r.what << ": " << err;
    EXPECT_EQ(TraceWith(said).size(), r.traced ? 1u : 0u) << r.what << ": " << trc_.Text();
  }
}

// ---- names that do not fit ----------------------------------------------------------

// A path of exactly `length` bytes below `dir` whose folders exist (each of
// at most 200 bytes), ending in a file name of at least 8 bytes.
std::string deepPath(const std::string& dir, size_t length) {
  std::string p = dir;
  while (length - p.size() > 200 + 1 + 8) {
    p += "/" + std::string(200, 'd');
    mkdir(p.c_str(), 0700);
  }
  p += "/";
  return p + std::string(length - p.size(), 'f');
}

bool somethingAt(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A configured name longer than its buffer: cut, it named another file, which
// was created and written. Refused now, with a line naming the whole name.
TEST_F(NamedFiles, ANameTooLongIsRefusedNeverCut) {
  {  // the enqueue log: 1023 units
    const std::string cut = deepPath(dir_, 1023), name = cut + "-and-more";
    lttest::SetParams({{"enque/log_file", name}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(EnqLogFileOpen(1), ENQ_ERROR);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(somethingAt(cut));
    EXPECT_NE(err.find("The enqueue log file " + name + " cannot be written: the name is longer than 1023 units"),
              std::string::npos)
        << err;
  }
  {  // the statistics report: a path of PATH_MAX bytes
    const std::string fits = deepPath(dir_, 1100), name = deepPath(dir_, 4200);
    for (const std::string& n : {fits, name}) {
      lttest::SetParams({{"enque/statistics_file", n}});
      EnqStatisticsForget();
      testing::internal::CaptureStderr();
      EnqStatistics(nullptr);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(somethingAt(n), n == fits);
      EXPECT_FALSE(somethingAt(dir_ + "/ENQSTAT"));
      if (n == name) {
        EXPECT_NE(err.find("The statistics file " + name + " cannot be written: the name is no path"),
                  std::string::npos)
            << err.substr(0, 200);
      }
    }
  }
}

TEST(BackupFileName, ANameTooLongIsRefusedNeverCut) {
  const std::string dir = lktest::MakeTempDir("bcklong");
  const std::string cut = deepPath(dir, 256), name = cut + "-and-more";
  lktest::TraceCapture trc(1);
  lttest::SetParams({{"enque/backup_file", name}});
  EnqBackupTestReset();
  {
    lttest::HeapTable table(600000);
    ASSERT_TRUE(table.ok());
    EnqBackupFileInit();
    EXPECT_EQ(EnqBackupHdl, 0);
  }
  EnqBackupTestReset();
  lttest::ClearParams();
  EXPECT_FALSE(somethingAt(cut));
  EXPECT_FALSE(somethingAt(cut + ".undo"));
  EXPECT_NE(trc.Text().find("enque/backup_file = " + name + ": longer than 256 units, refused"), std::string::npos)
      << trc.Text();
  lktest::RemoveTree(dir);
}

}  // namespace

// ---- bounds -----------------------------------------------------------------------

class Bounds : public NamedFiles {
 protected:
  void TearDown() override {
    EnqDumpFileBound = savedDump_;
    EnqLogFileBound = savedLog_;
    NamedFiles::TearDown();
  }
  int64_t savedDump_ = EnqDumpFileBound, savedLog_ = EnqLogFileBound;
};

TEST_F(Bounds, ADumpFileAtItsBoundGetsNoMoreDumps) {
  EnqDumpFileBound = 1;
  EnqDumpTables();  // an empty file takes one dump, however large
  EnqDumpTables();
  const std::string text = ReadFile(dir_ + "/ENQDUMP");
  EXPECT_EQ(captest::Count(text, "Start of Enqueue Table Dump at "), 1);
  EXPECT_EQ(TraceWith("ENQDUMP holds 0 MB or more: no dump appended").size(), 1u);
}

TEST_F(Bounds, ALogAtItsBoundGetsNoMoreLinesUntilTruncated) {
  adm()->Logging = 1;
  ASSERT_EQ(EnqLogFileOpen(1), 0);
  EnqLogFileBound = 1;
  for (int i = 0; i < 600; i++) EnqLogFileWrite(cU("line %d\n"), i);
  std::vector<std::string> lines = Lines(ReadFile(dir_ + "/enq.log"));
  ASSERT_FALSE(lines.empty());
  // The size is read every 256 lines of a process: the file passes the bound
  // by less than that.
  EXPECT_LT(lines.size(), 260u);
  EXPECT_NE(lines.back().find("writes no more lines"), std::string::npos) << lines.back();
  ASSERT_EQ(EnqLogFileOpen(1), 0);  // a truncation starts the file afresh
  EnqLogFileWrite(cU("after\n"));
  lines = Lines(ReadFile(dir_ + "/enq.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
}

// ---- line numbers within a second --------------------------------------------------

TEST_F(NamedFiles, TheLineNumberKeepsItsBlankPastFourDigits) {
  // Calls until a second has had more than 10,000 lines.
  std::string t;
  for (long i = 0; i < 100000000; i++) {
    t = lktest::A(std::u16string_view(EnqLogTimeStr()));
    ASSERT_EQ(t[14], ' ') << t;
    if (t.size() > 19) break;
  }
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_GE(std::stoi(t.substr(14)), 10000) << t;
}

// Logs `LK_LINES` request lines into the log of the test's table.
int logManyRole() {
  lttest::RoadSetUp({{"enque/log_file", lktest::Env("LK_LOG_FILE")}, {"enque/logging", "TRUE"}});
  if (EnqMemInitOnce() != 0) return 1;
  const int n = std::stoi(lktest::Env("LK_LINES"));
  lktest::Say("ready");
  // All start together, once the parent made the file LK_GO.
  while (access(lktest::Env("LK_GO").c_str(), F_OK) != 0) usleep(1000);
  for (int i = 0; i < n; i++) admtest::ClientOp(u'3', lktest::Env("LK_LOG_USER"));
  return 0;
}
const bool logManyRegistered = lktest::RegisterHelper("log-many", logManyRole);

class LogProcs : public lttest::ProcTest {
 protected:
  LogProcs() : ProcTest("lognum") {}
};

TEST_F(LogProcs, ProcessesNeverShareALineNumber) {
  ASSERT_TRUE(logManyRegistered);
  const std::string log = dir_ + "/enq.log";
  std::vector<lktest::HelperProc*> w;
  // The first creates the table and opens the log afresh before the others come.
  const std::string go = dir_ + "/go";
  for (const char* user : {"ALPHA", "BRAVO", "CHARLIE"}) {
    w.push_back(&StartWith("log-many", {"LK_LOG_FILE=" + log, "LK_GO=" + go, "LK_LINES=4000",
                                        std::string("LK_LOG_USER=") + user}));
    ASSERT_EQ(w.back()->ReadLine(), "ready");
  }
  { std::ofstream(go) << "go"; }
  for (auto* p : w) EXPECT_EQ(p->Wait(), 0);
  std::set<std::string> stamps;
  int requests = 0;
  for (const std::string& l : Lines(ReadFile(log))) {
    if (l.find(" DeqAll 3 ") == std::string::npos) {
      continue;
    }
    requests++;
    EXPECT_TRUE(stamps.insert(l.substr(0, 14) + std::to_string(std::stoi(l.substr(14)))).second) << "twice: " << l;
  }
  EXPECT_EQ(requests, 12000);
}

// A process of the folder LK_D_DIR that opens the table's trace "dev_eq" as
// the first table operation does, writes a line and ends.
int traceOpenRole() {
  if (chdir(lktest::Env("LK_D_DIR").c_str()) != 0) return 9;
  lttest::RoadSetUp({{"rdisp/TRACE", "1"}});
  TrcFileEnq = TrcFileDefault = nullptr;
  if (EnqMemInitOnce() != 0) return 1;
  DPTRC(TrcFileEnq, 1, cU("line of %s\n"), lktest::U16(lktest::Env("LK_NAME")).c_str());
  return 0;
}
const bool traceOpenRegistered = lktest::RegisterHelper("trace-open", traceOpenRole);

TEST_F(LogProcs, ProcessesOfOneFolderKeepEachOthersTrace) {
  ASSERT_TRUE(traceOpenRegistered);
  for (const char* name : {"FIRST", "SECOND"})
    EXPECT_EQ(StartWith("trace-open", {"LK_D_DIR=" + dir_, std::string("LK_NAME=") + name}).Wait(), 0);
  const std::string text = ReadFile(dir_ + "/dev_eq");
  EXPECT_EQ(captest::Count(text, "trc file: \"dev_eq\""), 2) << text;
  EXPECT_EQ(captest::Count(text, "line of FIRST"), 1) << text;
  EXPECT_EQ(captest::Count(text, "line of SECOND"), 1) << text;
}
