// The file layer of the backup file: what the two forms find and leave in the
// header (new files, a wrong mark, files larger and smaller than the table),
// reads at the end, the flush, handles, and writes that cannot tear.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bcktest.h"
#include "support/text16.h"
#include "support/trace_capture.h"

namespace {

constexpr uint32_t kRecords = 10;
constexpr uint32_t kData = kRecords * ENQ_BCK_RECORD_SIZE;
constexpr uint32_t kTotal = ENQ_BCK_HEADER_SIZE + kData;

using lktest::U16;

// A file image: a header with the given mark and size field, then `records`
// records whose first bytes say their number.
std::string imageOf(int32_t mark, int32_t sizeField, uint32_t records) {
  EnqBackupFileHeader h{};
  const char* n = "ENQBCK";
  for (int i = 0; n[i]; i++) h.Name[i] = ORV_UTF16(n[i]);
  h.Mark = mark;
  h.Size = sizeField;
  std::string img(reinterpret_cast<const char*>(&h), sizeof h);
  for (uint32_t r = 0; r < records; r++) {
    std::string rec(ENQ_BCK_RECORD_SIZE, '\0');
    rec[0] = 'B';
    rec[2] = char('0' + r % 10);
    img += rec;
  }
  return img;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

int32_t sizeField(const std::string& img) {
  int32_t v = 0;
  if (img.size() >= 32) memcpy(&v, img.data() + 28, 4);
  return v;
}
int32_t markOf(const std::string& img) {
  int32_t v = 0;
  if (img.size() >= 32) memcpy(&v, img.data() + 24, 4);
  return v;
}

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    EnqBackupTestReset();
    dir_ = lktest::MakeTempDir("bckfile");
    path_ = dir_ + "/ENQBCK";
    name_ = U16(path_);
  }
  void TearDown() override {
    EnqBackupTestReset();
    lktest::RemoveTree(dir_);
  }
  std::string dir_, path_;
  std::u16string name_;
};

TEST_F(FileLayer, HeaderCasesOfBothForms) {
  struct Case {
    const char* what;
    const EnqFileOps* ops;
    bool exists;
    std::string before;   // the file's content when it exists
    int err;              // 0: opens
    int32_t field;        // size field afterwards
    size_t size;          // file size afterwards
    bool created;         // the file held no record of an earlier run
  };
  const std::string smaller = imageOf(ENQ_BCK_MARK, int32_t(ENQ_BCK_HEADER_SIZE + 2 * ENQ_BCK_RECORD_SIZE), 2);
  const std::string larger = imageOf(ENQ_BCK_MARK, int32_t(kTotal + ENQ_BCK_RECORD_SIZE), kRecords + 1);
  const std::string longStream = imageOf(ENQ_BCK_MARK, 32, kRecords + 5);
  const std::string shortStream = imageOf(ENQ_BCK_MARK, 32, 3);
  const std::string wrongMark = imageOf(1234, 32, 3);
  const Case cases[] = {
      // The descriptor form extends the file by the table's blank records.
      {"new descriptor file", &EnqStdFileOps, false, "", 0, 32, kTotal, true},
      {"new sized file", &EnqSizedFileOps, false, "", 0, int32_t(kTotal), kTotal, true},
      {"empty descriptor file", &EnqStdFileOps, true, "", 0, 32, kTotal, true},
      {"empty sized file", &EnqSizedFileOps, true, "", 0, int32_t(kTotal), kTotal, true},
      {"descriptor, wrong mark", &EnqStdFileOps, true, wrongMark, EINVAL, 32, wrongMark.size(), false},
      {"sized, wrong mark", &EnqSizedFileOps, true, wrongMark, EINVAL, 32, wrongMark.size(), false},
      {"descriptor, larger file", &EnqStdFileOps, true, longStream, 0, 32, longStream.size(), false},
      {"descriptor, smaller file", &EnqStdFileOps, true, shortStream, 0, 32, kTotal, false},
      {"sized, larger size field", &EnqSizedFileOps, true, larger, EFBIG, sizeField(larger), larger.size(), false},
      {"sized, smaller size field", &EnqSizedFileOps, true, smaller, 0, int32_t(kTotal), kTotal, false},
      {"descriptor, header only", &EnqStdFileOps, true, imageOf(ENQ_BCK_MARK, 32, 0), 0, 32, kTotal, true},
      {"sized, header only", &EnqSizedFileOps, true, imageOf(ENQ_BCK_MARK, 32, 0), 0, int32_t(kTotal), kTotal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    if (c.exists) writeFile(path_, c.before);
    int hdl = -1, err = -1;
    int rc = c.ops->open(name_.c_str(), ENQ_FILE_READWRITE, kData, &hdl, &err);
    std::string after = lttest::ReadFile(path_);
    if (c.err != 0) {
      EXPECT_EQ(rc, 8);
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(hdl, 0);
      EXPECT_EQ(after, c.before);  // nothing written into a file that is not ours
      continue;
    }
    ASSERT_EQ(rc, 0) << "err " << err;
    EXPECT_GT(hdl, 0);
    EXPECT_EQ(EnqPrivFileWasCreated(hdl), c.created);
    EXPECT_EQ(markOf(after), int32_t(ENQ_BCK_MARK));
    EXPECT_EQ(sizeField(after), c.field);
    EXPECT_EQ(after.size(), c.size);
    EXPECT_EQ(after.substr(0, 12), std::string("E\0N\0Q\0B\0C\0K\0", 12));
    // Records already in the file are kept.
    if (c.before.size() > 32) {
      EXPECT_EQ(after.substr(32, c.before.size() - 32), c.before.substr(32));
    }
    EXPECT_EQ(c.ops->close(hdl, &err), 0);
  }
}

TEST_F(FileLayer, ReadPastTheEndAndFlushWithoutWrite) {
  for (int kind : {ENQ_FILE_STREAM, ENQ_FILE_SIZED}) {
    SCOPED_TRACE(kind);
    bcktest::BackupTable t(kind == ENQ_FILE_SIZED ? "memory" : "");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(EnqPrivFileOps(), kind == ENQ_FILE_SIZED ? &EnqSizedFileOps : &EnqStdFileOps);
    std::string before = t.Image();
    // Nothing pending: the flush does not touch the file.
    EXPECT_EQ(EnqBackupFileFlush(), 0);
    EXPECT_EQ(t.Image(), before);

    lktest::TraceCapture trace;
    uint32_t count = t.adm()->MaxEntries;  // both forms hold the table's records
    EnqBackupRecord rec;
    uint32_t reads = t.adm()->CntBckRd;
    EXPECT_EQ(EnqBackupFileSeek(int32_t(count)), 0);
    EXPECT_EQ(EnqBackupFileRead(&rec), 8);  // at the end of the data
    EXPECT_EQ(t.adm()->CntBckRd, reads + 1);
    std::string text = trace.Text();
    EXPECT_EQ(text.find("GEL"), std::string::npos) << text;
  }
}

TEST_F(FileLayer, HandlesAreReusedFromTheTop) {
  ASSERT_EQ(EnqPrivFileInit(ENQ_FILE_STREAM), 0);
  EXPECT_EQ(EnqPrivFileInit(ENQ_FILE_SIZED), 8);  // the first selection holds
  EXPECT_EQ(EnqPrivFileOps(), &EnqStdFileOps);
  std::vector<int> h(12);
  int err = 0;
  for (size_t i = 0; i < h.size(); i++) ASSERT_EQ(EnqPrivFileOpen(name_.c_str(), ENQ_FILE_READWRITE, kData, &h[i], &err), 0);
  // 1, then the highest free record below the table's size, then growth.
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1], 9);
  EXPECT_EQ(h[8], 2);
  EXPECT_EQ(h[9], 10);
  EXPECT_EQ(h[10], 19);
  EXPECT_EQ(EnqPrivFileClose(h[1], &err), 0);
  EXPECT_NE(EnqPrivFileClose(h[1], &err), 0);
  EXPECT_EQ(err, EINVAL);
  int again = 0;
  ASSERT_EQ(EnqPrivFileOpen(name_.c_str(), ENQ_FILE_READWRITE, kData, &again, &err), 0);
  EXPECT_EQ(again, 17);
  for (int x : h)
    if (x != h[1]) EnqPrivFileClose(x, &err);
  EnqPrivFileClose(again, &err);
}

TEST_F(FileLayer, OpenBeforeSelectionAndTexts) {
  int hdl = 7, err = 0;
  EXPECT_EQ(EnqPrivFileOpen(name_.c_str(), ENQ_FILE_READWRITE, kData, &hdl, &err), 8);
  EXPECT_EQ(hdl, 0);
  EXPECT_EQ(err, EINVAL);
  const ORV_UTF16* text = nullptr;
  EXPECT_EQ(EnqFileErrorText(ENOENT, &text), 0);
  EXPECT_EQ(bcktest::Text(text, 100), "No such file or directory");
  EXPECT_EQ(EnqFileErrorText(99999, &text), 8);
  EXPECT_EQ(bcktest::Text(text, 100), "unknown UNIX error = 99999");
}

// A marked record that spans a page boundary is written body first and mark
// last; a write cut after the body leaves an unmarked record behind.
TEST_F(FileLayer, MarkedRecordSpanningAPageGoesMarkLast) {
  ASSERT_EQ(EnqPrivFileInit(ENQ_FILE_STREAM), 0);
  // Only the first write goes (the body); the second (the mark) fails. No
  // mapping: the records go by pwrite.
  struct Once {
    static ssize_t pwrite(int fd, const void* b, size_t n, off_t o) {
      static int calls = 0;
      if (++calls == 2) {
        errno = EIO;
        return -1;
      }
      return OsSysReal()->pwrite(fd, b, n, o);
    }
    static void* mmap(void*, size_t, int, int, int, off_t) {
      errno = ENODEV;
      return reinterpret_cast<void*>(-1);
    }
  };
  int hdl = 0, err = 0;
  {
    OsSysOverride open("no-map");
    open->mmap = Once::mmap;
    ASSERT_EQ(EnqPrivFileOpen(name_.c_str(), ENQ_FILE_READWRITE, kData, &hdl, &err), 0);
  }
  EnqBackupRecord rec{};
  rec.Kind = u'B';
  rec.Mode = u'E';
  // Record 6 covers file offsets 3608..4203: across the first page boundary.
  uint32_t put = 0;
  ASSERT_EQ(EnqPrivFileSeek(hdl, 6 * int32_t(ENQ_BCK_RECORD_SIZE), 0, &err), 0);
  {
    OsSysOverride calls("write-once");
    calls->pwrite = Once::pwrite;
    calls->mmap = Once::mmap;
    EXPECT_EQ(EnqPrivFileWrite(hdl, &rec, ENQ_BCK_RECORD_SIZE, &put, &err), 8);
  }
  EXPECT_EQ(err, EIO);
  EnqBackupRecord back{};
  ASSERT_TRUE(bcktest::RecordOf(lttest::ReadFile(path_), 6, &back));
  EXPECT_EQ(back.Kind, 0);      // no mark without its body
  EXPECT_EQ(back.Mode, u'E');   // the body is there
  EnqPrivFileClose(hdl, &err);
}

}  // namespace
