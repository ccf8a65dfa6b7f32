// The entries of the backup file on a table in process memory: records
// written at their slot and blanked on release, the restore at start, the
// suppression of backup writing, and failed writes and removals that stay due
// until a later flush repairs them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bcktest.h"
#include "support/trace_capture.h"
#include "support/frame_steps.h"

namespace {

using bcktest::BackupTable;
using bcktest::Records;
using bcktest::Text;

const char* const kForms[] = {"", "memory"};

std::string formName(const char* type) { return *type ? "sized" : "descriptor"; }

TEST(BackupEntries, PermanentLockStandsAtItsSlotUntilReleased) {
  for (const char* type : kForms) {
    SCOPED_TRACE(formName(type));
    BackupTable t(type);
    ASSERT_TRUE(t.ok());
    t.Lock("FILLER", "OTHER");
    uint32_t e = t.Lock("K1", "UPD", "DLG");
    ASSERT_EQ(e, 2u);
    uint32_t writes = t.adm()->CntWrite, backups = t.adm()->CntBckWr, changes = EnqBackupState()->ChangeCount;
    ASSERT_EQ(t.Perm("UPD"), 0);
    EXPECT_EQ(t.adm()->CntWrite, writes + 1);
    EXPECT_EQ(t.adm()->CntBckWr, backups + 1);
    EXPECT_EQ(EnqBackupState()->ChangeCount, changes + 1);
    EXPECT_EQ(EnqEntryAt(e)->BackupType, u'B');
    EXPECT_EQ(EnqEntryAt(e)->BackupRec, e);

    EnqBackupRecord r;
    ASSERT_TRUE(bcktest::RecordOf(t.Image(), e, &r));
    EXPECT_EQ(r.Kind, u'B');
    EXPECT_EQ(Text(r.Name, ENQ_NAME_LN), "TAB");
    EXPECT_EQ(r.Mode, u'E');
    EXPECT_EQ(Text(r.Arg, ENQ_ARG_LN), "K1");
    EXPECT_EQ(Text(r.UsVB, ENQ_KEY_LN), "UPD");  // only the update owner is stored
    EXPECT_EQ(Text(r.Obj, ENQ_OBJ_LN), "OBJ-K1");
    EXPECT_EQ(Text(r.Client, ENQ_CLIENT_LN), "001");
    EXPECT_EQ(Text(r.Uname, ENQ_UNAME_LN), "USR");
    EXPECT_EQ(Text(r.Tcode, ENQ_TCODE_LN), "TX");
    EXPECT_EQ(Records(t.Image()), "2:K1:UPD");

    t.Release(e);
    ASSERT_TRUE(bcktest::RecordOf(t.Image(), e, &r));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r), sizeof r), std::string(sizeof r, '\0'));
  }
}

// Writes a file of the old table's records for a restore: the given image
// with extra records appended.
void appendRecord(const std::string& path, uint32_t n, const EnqBackupRecord& r) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(ENQ_BCK_HEADER_SIZE + size_t(n) * ENQ_BCK_RECORD_SIZE));
  f.write(reinterpret_cast<const char*>(&r), sizeof r);
}

EnqBackupRecord recordOf(ORV_UTF16 kind, const std::string& arg, const std::string& usvb, ORV_UTF16 mode = u'X') {
  EnqBackupRecord r{};
  r.Kind = kind;
  std::u16string n = lktest::FieldText("TAB", ENQ_NAME_LN), a = lktest::FieldText(arg, ENQ_ARG_LN);
  memcpy(r.Name, n.data(), sizeof r.Name);
  memcpy(r.Arg, a.data(), sizeof r.Arg);
  r.Mode = mode;
  if (!usvb.empty()) {
    std::u16string v = lktest::FieldText(usvb, ENQ_KEY_LN);
    memcpy(r.UsVB, v.data(), sizeof r.UsVB);
  }
  return r;
}

TEST(BackupEntries, RestoreSetsTheLocksAndRewritesThemAtTheirNewSlots) {
  for (const char* type : kForms) {
    SCOPED_TRACE(formName(type));
    std::string dir = lktest::MakeTempDir("bckrestore");
    uint32_t max = 0;
    {
      BackupTable old(type, dir);
      ASSERT_TRUE(old.ok());
      max = old.adm()->MaxEntries;
      uint32_t gone = old.Lock("GONE", "UPD1");
      old.Lock("K1", "UPD1");
      old.Lock("K2", "UPD2", "DLG2");
      old.Lock("K3", "TEMP");  // never permanent
      ASSERT_EQ(old.Perm("UPD1"), 0);
      ASSERT_EQ(old.Perm("UPD2"), 0);
      old.Release(gone);
      EXPECT_EQ(Records(old.Image()), "2:K1:UPD1 3:K2:UPD2");
    }
    std::string path = dir + "/ENQBCK";
    // Records the restore passes over: a 'B' record without owner key, a
    // record of another kind, and records beyond the table's slots.
    appendRecord(path, 5, recordOf(u'B', "NOOWNER", ""));
    appendRecord(path, 6, recordOf(u'Q', "OTHERKIND", "UPD9"));
    // (A sized file reaches no further than the table's slots.)
    if (*type == 0) appendRecord(path, max + 3, recordOf(u'Q', "BEYOND", "UPD9"));
    {
      BackupTable fresh(type, dir);
      ASSERT_TRUE(fresh.ok());
      LstRestore();
      // Back in the order of the file, at the first free slots.
      EXPECT_EQ(Text(EnqArgAt(EnqEntryAt(1)->ArgIdx)->Arg, ENQ_ARG_LN), "K1");
      EXPECT_EQ(Text(EnqArgAt(EnqEntryAt(2)->ArgIdx)->Arg, ENQ_ARG_LN), "K2");
      EXPECT_EQ(fresh.adm()->ActEntry, 2u);
      for (uint32_t e : {1u, 2u}) {
        EXPECT_EQ(EnqEntryAt(e)->BackupType, u'B');
        EXPECT_EQ(EnqEntryAt(e)->BackupRec, e);
        EXPECT_EQ(EnqEntryAt(e)->UserIdx, 0u);  // the update owner alone
        EXPECT_EQ(EnqEntryAt(e)->Mode, u'E');
      }
      std::string img = fresh.Image();
      EXPECT_EQ(Records(img), "1:K1:UPD1 2:K2:UPD2");
      // Everything else is blank, also the records beyond the table's slots.
      EnqBackupRecord r;
      for (uint32_t n = 0; bcktest::RecordOf(img, n, &r); n++) {
        if (n == 1 || n == 2) continue;
        ASSERT_EQ(r.Kind, 0) << n;
      }
      lttest::ExpectConsistent("after restore");
    }
    lktest::RemoveTree(dir);
  }
}

TEST(BackupEntries, DuplicateRecordOfACutRewriteIsSetOnce) {
  std::string dir = lktest::MakeTempDir("bckdup");
  {
    BackupTable old("", dir);
    ASSERT_TRUE(old.ok());
    old.Lock("K1", "UPD1");
    ASSERT_EQ(old.Perm("UPD1"), 0);
  }
  appendRecord(dir + "/ENQBCK", 4, recordOf(u'B', "K1", "UPD1"));
  BackupTable fresh("", dir);
  ASSERT_TRUE(fresh.ok());
  // The copy at 4 has mode X, the first one E: two locks. The same lock twice is one.
  appendRecord(dir + "/ENQBCK", 5, recordOf(u'B', "K1", "UPD1"));
  LstRestore();
  EXPECT_EQ(fresh.adm()->ActEntry, 2u);
  EXPECT_EQ(Records(fresh.Image()), "1:K1:UPD1 2:K1:UPD1");
  lttest::ExpectConsistent("after restore");
  lktest::RemoveTree(dir);
}

// "ARG MODE UPDATEOWNER" of every lock of the table, sorted, ';'-joined.
std::string tableLocks() {
  std::vector<std::string> rows;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    rows.push_back(Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " +
                   (x->UsVBIdx != 0 ? Text(EnqUserAt(x->UsVBIdx)->Owner, ENQ_KEY_LN) : "-"));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& r : rows) out += (out.empty() ? "" : ";") + r;
  return out;
}

// Records of the file whose locks collide (a damaged file, an edit by hand):
// the record first in the file keeps the granule, the later one is dropped
// with an error line naming both, and the rewrite blanks its record, so that
// it does not come back at the next start either. Locks that do not collide
// (shared ones, one owner's) all stay.
TEST(BackupEntries, RestoreLeavesNoTwoOwnersOfAGranuleWhoseModesCollide) {
  struct Rec {
    uint32_t slot;
    const char* arg;
    const char* owner;
    ORV_UTF16 mode;
  };
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    const char* locks;    // the table after the restore
    const char* file;     // the file after its rewrite
    const char* dropped;  // the error line's text, "" for none
  } cases[] = {
      {"two exclusive owners", {{1, "K1", "UPD1", u'E'}, {2, "K1", "UPD2", u'E'}}, "K1 E UPD1", "1:K1:UPD1",
       "LstRestoreFromFile: lock TAB K1 E of UPD2 dropped: it collides with lock TAB K1 E of UPD1, which stays"},
      {"exclusive after shared, the later slot first in the table",
       {{4, "K1", "UPD1", u'S'}, {7, "K1", "UPD2", u'X'}, {9, "K2", "UPD2", u'E'}}, "K1 S UPD1;K2 E UPD2",
       "1:K1:UPD1 2:K2:UPD2",
       "LstRestoreFromFile: lock TAB K1 X of UPD2 dropped: it collides with lock TAB K1 S of UPD1, which stays"},
      {"optimistic after exclusive", {{1, "K1", "UPD1", u'E'}, {2, "K1", "UPD2", u'O'}}, "K1 E UPD1", "1:K1:UPD1",
       "lock TAB K1 O of UPD2 dropped"},
      {"shared beside shared and optimistic",
       {{1, "K1", "UPD1", u'S'}, {2, "K1", "UPD2", u'S'}, {3, "K1", "UPD3", u'O'}}, "K1 O UPD3;K1 S UPD1;K1 S UPD2",
       "1:K1:UPD1 2:K1:UPD2 3:K1:UPD3", ""},
      {"one owner's exclusive and shared", {{1, "K1", "UPD1", u'E'}, {2, "K1", "UPD1", u'S'}}, "K1 E UPD1;K1 S UPD1",
       "1:K1:UPD1 2:K1:UPD1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = lktest::MakeTempDir("bckcoll");
    { ASSERT_TRUE(BackupTable("", dir).ok()); }
    for (const Rec& r : c.recs) appendRecord(dir + "/ENQBCK", r.slot, recordOf(u'B', r.arg, r.owner, r.mode));
    for (int start = 0; start < 2; start++) {
      SCOPED_TRACE(start == 0 ? "first start" : "next start");
      BackupTable fresh("", dir);
      ASSERT_TRUE(fresh.ok());
      lktest::TraceCapture trace;
      LstRestore();
      EXPECT_EQ(tableLocks(), c.locks);
      EXPECT_EQ(Records(fresh.Image()), c.file);
      if (start == 0 && *c.dropped != 0) {
        EXPECT_NE(trace.Text().find(c.dropped), std::string::npos) << trace.Text();
      } else {
        EXPECT_EQ(trace.Text().find("dropped"), std::string::npos) << trace.Text();
      }
      lttest::ExpectConsistent("after restore");
    }
    lktest::RemoveTree(dir);
  }
}

TEST(BackupEntries, SuppressionRemovesWrittenRecordsAndMarksThemDue) {
  BackupTable t;
  ASSERT_TRUE(t.ok());
  uint32_t e = t.Lock("K1", "UPD");
  ASSERT_EQ(t.Perm("UPD"), 0);
  ASSERT_EQ(Records(t.Image()), "1:K1:UPD");
  t.adm()->BackupDisabled = 1;
  EnqMemSuppressBackupFileWriting();
  EXPECT_EQ(Records(t.Image()), "");
  EXPECT_EQ(EnqEntryAt(e)->BackupType, u'N');
  // While disabled, a new permanent lock is only marked.
  uint32_t f = t.Lock("K2", "UPD2");
  ASSERT_EQ(t.Perm("UPD2"), 0);
  EXPECT_EQ(EnqEntryAt(f)->BackupType, u'N');
  EXPECT_EQ(Records(t.Image()), "");
}

// A write that fails leaves the lock set and due; the retry of the same
// operation writes it when the failure was passing, a lasting failure keeps
// it due until a later operation's flush succeeds, and 'P' answers 8 then.
TEST(BackupEntries, FailedWriteIsReportedAndWrittenByALaterFlush) {
  bcktest::FaultScope faults;
  BackupTable t;
  ASSERT_TRUE(t.ok());
  lktest::TraceCapture trace;
  uint32_t e = t.Lock("K1", "UPD");
  faults.FailWrites(-1);
  ASSERT_EQ(t.Perm("UPD"), ENQ_ERROR);  // the lock stays set
  EXPECT_NE(trace.Text().find("GEM"), std::string::npos);
  EXPECT_EQ(EnqEntryAt(e)->BackupType, u'N');
  EXPECT_EQ(EnqBackupState()->WritesDue, 1u);
  EXPECT_EQ(Records(t.Image()), "");
  faults.FailWrites(0);
  ASSERT_EQ(lktest::FrameBegin(), 0);
  ASSERT_EQ(lktest::FrameEnd(), 0);
  EXPECT_EQ(EnqEntryAt(e)->BackupType, u'B');
  EXPECT_EQ(EnqBackupState()->WritesDue, 0u);
  EXPECT_EQ(EnqBackupState()->RemovalsDue, 0u);
  EXPECT_EQ(Records(t.Image()), "1:K1:UPD");

  // One failing write only: repaired before the operation returns.
  uint32_t f = t.Lock("K2", "UPD2");
  faults.FailWrites(1);
  ASSERT_EQ(t.Perm("UPD2"), 0);
  EXPECT_EQ(EnqEntryAt(f)->BackupType, u'B');
  EXPECT_EQ(Records(t.Image()), "1:K1:UPD 2:K2:UPD2");
}

// A table without a journal (this one in process memory) cannot take a
// release back: its removal stays due. A table of processes takes a release
// whose record cannot be blanked back instead (BackupProc rows).
TEST(BackupEntries, FailedRemovalStaysDueSoTheReleasedLockNeverComesBack) {
  std::string dir = lktest::MakeTempDir("bckrm");
  {
    bcktest::FaultScope faults;
    BackupTable t("", dir);
    ASSERT_TRUE(t.ok());
    uint32_t keep = t.Lock("KEEP", "UPD0");
    uint32_t e = t.Lock("K1", "UPD");
    ASSERT_EQ(t.Perm("UPD0"), 0);
    ASSERT_EQ(t.Perm("UPD"), 0);
    faults.FailWrites(-1);
    t.Release(e);
    EXPECT_EQ(Records(t.Image()), "1:KEEP:UPD0 2:K1:UPD");  // still in the file
    EXPECT_EQ(EnqBackupState()->RemovalsDue, 1u);
    // The slot taken by a new lock that is written keeps its record.
    faults.FailWrites(0);
    uint32_t again = t.Lock("K2", "UPD2");
    ASSERT_EQ(again, e);
    ASSERT_EQ(lktest::FrameBegin(), 0);
    ASSERT_EQ(lktest::FrameEnd(), 0);
    EXPECT_EQ(Records(t.Image()), "1:KEEP:UPD0");
    EXPECT_EQ(EnqBackupState()->RemovalsDue, 0u);
    ASSERT_EQ(t.Perm("UPD2"), 0);
    EXPECT_EQ(Records(t.Image()), "1:KEEP:UPD0 2:K2:UPD2");
    (void)keep;
  }
  {
    BackupTable fresh("", dir);
    ASSERT_TRUE(fresh.ok());
    LstRestore();
    EXPECT_EQ(Records(fresh.Image()), "1:KEEP:UPD0 2:K2:UPD2");
  }
  lktest::RemoveTree(dir);
}

TEST(BackupEntries, MoreFailedRemovalsThanTheHeaderNamesCheckEveryRecord) {
  bcktest::FaultScope faults;
  BackupTable t;
  ASSERT_TRUE(t.ok());
  const uint32_t n = ENQ_BCK_DUE_ROOM + 5;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < n; i++) {
    std::string id = std::to_string(i);
    slots.push_back(t.Lock("K" + id, "UPD" + id));
    ASSERT_EQ(t.Perm("UPD" + id), 0);
  }
  uint32_t last = t.Lock("LAST", "UPDL");
  ASSERT_EQ(t.Perm("UPDL"), 0);
  faults.FailWrites(-1);
  for (uint32_t e : slots) t.Release(e);
  EXPECT_EQ(EnqBackupState()->RemovalOverflow, 1u);
  faults.FailWrites(0);
  ASSERT_EQ(lktest::FrameBegin(), 0);
  ASSERT_EQ(lktest::FrameEnd(), 0);
  EXPECT_EQ(EnqBackupState()->RemovalOverflow, 0u);
  EXPECT_EQ(Records(t.Image()), std::to_string(last) + ":LAST:UPDL");
}

// An undo file as an operation of number `gen` on the file at `path` leaves
// it: its head (magic, count, number, the file's device, inode and birth
// time) and the images.
struct UndoFile {
  uint32_t magic = ENQ_BCK_UNDO_MAGIC, count = 0, gen = 7;
  uint64_t dev = 0, ino = 0;
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
  uint32_t word = 0;  // the file's word
  std::string images;
  static std::string Image(uint32_t slot, const EnqBackupRecord* r, uint32_t gen = 7) {
    EnqBackupUndoImage im{};
    im.Slot = slot;
    im.Gen = gen;
    if (r != nullptr) memcpy(im.Record, r, sizeof im.Record);
    im.Sum = EnqBackupUndoSum(&im);
    return std::string(reinterpret_cast<const char*>(&im), sizeof im);
  }
  // Names the file at path (as it stands now).
  UndoFile& Of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
    }
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
      birthSec = sx.stx_btime.tv_sec;
      birthNsec = sx.stx_btime.tv_nsec;
    }
    EnqBackupFileOwner o{};
    std::ifstream in(path, std::ios::binary);
    if (in.seekg(ENQ_BCK_OWNER_OFFSET) && in.read(reinterpret_cast<char*>(&o), sizeof o))
      word = o.Flags & ENQ_BCK_WORD_MASK;
    return *this;
  }
  void Put(const std::string& undoPath) const {
    EnqBackupUndoHeader h{};
    h.Magic = magic;
    h.Count = count;
    h.Gen = gen;
    h.Dev = dev;
    h.Ino = ino;
    h.BirthSec = birthSec;
    h.BirthNsec = birthNsec;
    h.Word = word;
    std::ofstream(undoPath, std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(&h), sizeof h) + images;
  }
};

uint32_t undoCount(const std::string& undoPath) {
  const std::string after = lttest::ReadFile(undoPath);
  uint32_t count = 0;
  if (after.size() >= 8) memcpy(&count, after.data() + 4, 4);
  return count;
}

// The undo file that an operation cut short left beside the backup file: the
// installation that creates the table puts back the images its count covers,
// only whole ones of the operation the head names, each naming a record of
// the table or the file, the first image of a record last, and nothing from
// a file without the undo's magic or an undo saved from another file (also
// one that got the inode number of the file the undo was saved from: an
// operator's "rm ENQBCK; cp old ENQBCK"); the count is 0 afterwards. A
// folder mounted again (another device number, the same inode, birth time
// and word) is the file the undo was saved from.
TEST(BackupEntries, UndoPutsBackTheWholeImagesItsCountCovers) {
  BackupTable t;
  ASSERT_TRUE(t.ok());
  const uint32_t e1 = t.Lock("K1", "U1"), e2 = t.Lock("K2", "U2"), e3 = t.Lock("K3", "U3");
  for (const char* u : {"U1", "U2", "U3"}) ASSERT_EQ(t.Perm(u), 0);
  const std::string file = t.Image();
  const std::string all = Records(file);
  EnqBackupRecord rec2, rec3;
  ASSERT_TRUE(bcktest::RecordOf(file, e2, &rec2));
  ASSERT_TRUE(bcktest::RecordOf(file, e3, &rec3));
  const std::string blank1 = UndoFile::Image(e1, nullptr), blank2 = UndoFile::Image(e2, nullptr),
                    k2at1 = UndoFile::Image(e1, &rec2);
  // Images left behind by an earlier operation (the file is never truncated).
  const std::string earlier = UndoFile::Image(e3, nullptr, 6);
  // A slot word beyond every record, its checksum made to match: put back,
  // it would write about 2 GB.
  const std::string far = UndoFile::Image(INT32_MAX / ENQ_BCK_RECORD_SIZE - 1, &rec3);
  std::string damaged = blank2;
  damaged[1] ^= 0x10;  // the slot word, checksum left as it was
  struct Case {
    const char* name;
    uint32_t magic, count;
    std::string images;
    std::string expect;
    enum { SAME, OTHER_INODE, OTHER_BIRTH, COPIED_IN, BIRTH_UNREADABLE, REMOUNTED, OTHER_DEVICE_AND_WORD } file = SAME;
  };
  const std::string only3 = std::to_string(e3) + ":K3:U3";
  const std::string two3 = std::to_string(e2) + ":K2:U2 " + only3;
  const Case cases[] = {
      {"two records", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, only3},
      {"count beyond the whole images", ENQ_BCK_UNDO_MAGIC, 5, blank1 + blank2.substr(0, 300), two3},
      {"a record saved twice", ENQ_BCK_UNDO_MAGIC, 2, blank1 + k2at1, two3},
      {"count 0", ENQ_BCK_UNDO_MAGIC, 0, blank1 + blank2, all},
      {"no undo magic", 0x12345678u, 2, blank1 + blank2, all},
      {"count over an earlier operation's images", ENQ_BCK_UNDO_MAGIC, 3, blank1 + blank2 + earlier, only3},
      {"slot beyond the records", ENQ_BCK_UNDO_MAGIC, 2, blank1 + far, two3},
      {"damaged slot word", ENQ_BCK_UNDO_MAGIC, 2, blank1 + damaged, two3},
      {"saved from another backup file", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, all, Case::OTHER_INODE},
      {"the inode number reused by a file born later", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, all, Case::OTHER_BIRTH},
      {"the file removed and a copy put in its place", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, all, Case::COPIED_IN},
      // The start runs where statx gives no birth time (a mount or sandbox
      // that refuses it): the device and inode name the file.
      {"the birth time cannot be read now", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, only3, Case::BIRTH_UNREADABLE},
      // The folder mounted again: another device number, the same inode,
      // birth time and word (where the file system keeps no birth time it
      // is not told from another file: dropped).
      {"the folder mounted again", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, only3, Case::REMOUNTED},
      {"another device and another word", ENQ_BCK_UNDO_MAGIC, 2, blank1 + blank2, all, Case::OTHER_DEVICE_AND_WORD},
  };
  const std::string undo = t.Path() + ".undo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lktest::TraceCapture trace;
    std::ofstream(t.Path(), std::ios::binary | std::ios::trunc) << file;
    UndoFile u;
    u.Of(t.Path());
    u.magic = c.magic;
    u.count = c.count;
    u.images = c.images;
    if (c.file == Case::OTHER_INODE) u.ino += 1;
    if (c.file == Case::OTHER_BIRTH) u.birthNsec = u.birthNsec == 0 ? 1 : u.birthNsec - 1;
    if (c.file == Case::REMOUNTED || c.file == Case::OTHER_DEVICE_AND_WORD) u.dev ^= 0x5a5;
    if (c.file == Case::OTHER_DEVICE_AND_WORD) u.word ^= 0x8;
    const bool remountTold = c.file == Case::REMOUNTED && (u.birthSec != 0 || u.birthNsec != 0) && u.word != 0;
    if (c.file == Case::COPIED_IN) {
      // Every process gone, the copy often gets the removed file's inode
      // number (ext4 reuses it).
      EnqFileClose(EnqBackupHdl, nullptr);
      unlink(t.Path().c_str());
      std::ofstream(t.Path(), std::ios::binary | std::ios::trunc) << file;
    }
    u.Put(undo);
    std::optional<OsSysOverride> noBirth;
    if (c.file == Case::BIRTH_UNREADABLE) {
      noBirth.emplace("no-statx");
      (*noBirth)->statx = [](int, const char*, int, unsigned, struct statx*) {
        errno = ENOSYS;
        return -1;
      };
    }
    EnqBackupFileInit();  // opened as a start opens a file that holds records
    EnqBackupUndoApply();
    noBirth.reset();
    const std::string now = t.Image();
    EXPECT_EQ(Records(now), c.file == Case::REMOUNTED && !remountTold ? all : c.expect);
    EXPECT_EQ(now.size(), file.size());
    EXPECT_EQ(undoCount(undo), c.magic == ENQ_BCK_UNDO_MAGIC ? 0u : c.count);
    if (c.file != Case::SAME && c.file != Case::BIRTH_UNREADABLE && !remountTold) {
      EXPECT_NE(trace.Text().find("Backup file: undo of 2 records dropped: they were saved from another backup file"),
                std::string::npos)
          << trace.Text();
    }
    if (c.file == Case::BIRTH_UNREADABLE) {
      EXPECT_NE(trace.Text().find("its birth time cannot be read: the undo is taken by device and inode"),
                std::string::npos)
          << trace.Text();
    }
  }
}

// An operator removed the backup file after every process died inside an
// operation: the file created anew gets nothing of the undo (also where its
// inode is the old file's), and the undo ends.
TEST(BackupEntries, UndoIsNotPutIntoAFileCreatedAnew) {
  std::string dir = lktest::MakeTempDir("bckundonew");
  const std::string path = dir + "/ENQBCK", undo = path + ".undo";
  EnqBackupRecord k1 = recordOf(u'B', "K1", "U1");
  {
    BackupTable fresh("", dir);  // the file is created here
    ASSERT_TRUE(fresh.ok());
    UndoFile u;
    u.Of(path);
    u.count = 1;
    u.images = UndoFile::Image(1, &k1);
    u.Put(undo);
    lktest::TraceCapture trace;
    EnqBackupUndoApply();
    EXPECT_EQ(Records(fresh.Image()), "");
    EXPECT_EQ(undoCount(undo), 0u);
    EXPECT_NE(trace.Text().find("Backup file: undo of 1 records dropped: the backup file was created anew"),
              std::string::npos)
        << trace.Text();
  }
  lktest::RemoveTree(dir);
}

// With enque/backup_disabled the restore at start writes the restored locks
// back all the same: it emptied their records, and no later operation
// writes them.
TEST(BackupEntries, RestoreWritesTheLocksBackWhileBackupIsDisabled) {
  std::string dir = lktest::MakeTempDir("bckdisabled");
  {
    BackupTable old("", dir);
    ASSERT_TRUE(old.ok());
    old.Lock("K1", "UPD1");
    ASSERT_EQ(old.Perm("UPD1"), 0);
  }
  {
    BackupTable fresh("", dir);
    ASSERT_TRUE(fresh.ok());
    fresh.adm()->BackupDisabled = 1;
    LstRestore();
    EXPECT_EQ(Records(fresh.Image()), "1:K1:UPD1");
    EXPECT_EQ(EnqEntryAt(1)->BackupType, u'B');
  }
  lktest::RemoveTree(dir);
}

}  // namespace
