// The buffered-file package: modes, slices, seeks, reads and writes across
// slices, and the bytes a write-only slice must leave alone.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diag/rstrb.h"
#include "support/support.h"

namespace {

// Reads the whole file in binary mode, so the bytes come back exactly as the package wrote them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Rstrb : public ::testing::Test {
 protected:
  // Each test gets its own scratch folder; the ASSERT stops the test before any file is opened if
  // the folder could not be made.
  void SetUp() override {
    dir_ = lktest::MakeTempDir("rstrb");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/f";
  }
  // Removes the folder with every file the test left in it.
  void TearDown() override { lktest::RemoveTree(dir_); }
  std::string dir_, path_;
};

// The table shows how modes are read: a plus adds read to write or write to read, b changes no
// bit, and a single unknown letter anywhere, as in xr or r+x, rejects the whole mode, as does an
// empty one.
TEST_F(Rstrb, ModesParse) {
  struct Case {
    const char* mode;
    bool valid;
    int flags;  // of RSTRB_READ | RSTRB_WRITE | RSTRB_INTERNAL | RSTRB_DIRECT
  } cases[] = {
      {"w", true, RSTRB_WRITE},
      {"r", true, RSTRB_READ},
      {"r+", true, RSTRB_READ | RSTRB_WRITE},
      {"rb+", true, RSTRB_READ | RSTRB_WRITE},
      {"w+b", true, RSTRB_READ | RSTRB_WRITE},
      {"isua", true, RSTRB_WRITE | RSTRB_INTERNAL},
      {"iisrsna", true, RSTRB_WRITE | RSTRB_INTERNAL},
      {"syr", true, RSTRB_READ | RSTRB_DIRECT},
      {"xr", false, 0},
      {"sq", false, 0},
      {"sqr", false, 0},
      {"r+x", false, 0},
      {"", false, 0},
  };
  { std::ofstream(path_) << "x"; }
  // Every mode opens the same one-byte file, which exists beforehand so the read modes find it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // errno is cleared so that the EINVAL check proves the failed open set it.
    errno = 0;
    RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 64, c.mode);
    if (!c.valid) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    ASSERT_NE(f, nullptr);
    // Only the four mode bits are compared; other bits such as RSTRB_OWN_CB are masked out.
    EXPECT_EQ(f->flags & (RSTRB_READ | RSTRB_WRITE | RSTRB_INTERNAL | RSTRB_DIRECT), c.flags);
    EXPECT_TRUE(rstrbclose(f));
  }
}

// With slices of 360 bytes, offset 1000 falls in the third slice: 1000 = 2 * 360 + 280, so the
// slice starts at 720 and the position inside the buffer is 280.
TEST_F(Rstrb, SeekMovesToTheSliceOfTheOffset) {
  RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 360, "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rstrbseek(f, 1000, 0), 1000);
  EXPECT_EQ(f->offset, 720);
  EXPECT_EQ(f->next - f->buf, 280);
  EXPECT_EQ(rstrbtell(f), 1000);
  // Whence 1 counts from the current position, 1000 - 100 = 900; an unknown whence or a negative
  // absolute offset fails with -1.
  EXPECT_EQ(rstrbseek(f, -100, 1), 900);
  EXPECT_EQ(rstrbseek(f, 0, 7), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rstrbseek(f, -5, 0), -1);
  EXPECT_TRUE(rstrbclose(f));
}

// 500 bytes against 360-byte slices: the write fills the first slice, writes it out when it
// crosses into the second, and keeps bytes 360 to 499 in the buffer until close.
TEST_F(Rstrb, WriteCrossesSlicesAndReadsBack) {
  std::string data;
  for (int i = 0; i < 500; i++) data.push_back(char('a' + i % 26));
  RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 360, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rstrbwrite(f, data.data(), 500), 500);
  // The first slice went out on the way; the second waits in the buffer.
  EXPECT_EQ(ReadAll(path_), data.substr(0, 360));
  EXPECT_EQ(f->offset, 360);
  EXPECT_TRUE(rstrbclose(f));
  EXPECT_EQ(ReadAll(path_), data);

  // Read back with 64-byte slices, a request for 600 bytes stops at the 500 the file holds, after
  // eight slices, and leaves the end-of-file state set.
  f = rstrbopen(path_.c_str(), nullptr, nullptr, 64, "r");
  ASSERT_NE(f, nullptr);
  std::string back(600, '\0');
  EXPECT_EQ(rstrbread(f, back.data(), 600), 500);
  back.resize(500);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(rstrbeof(f));
  EXPECT_EQ(rstrbwrite(f, "x", 1), -1);  // read only
  EXPECT_TRUE(rstrbclose(f));
}

// Appending into a partly written slice must not overwrite the file's bytes
// before the position with the buffer's unread contents.
TEST_F(Rstrb, AppendKeepsTheBytesBeforeThePosition) {
  { std::ofstream(path_, std::ios::binary) << "HEADER-0123456789"; }
  // HEADER- and the ten digits make 17 bytes, so append mode starts at 17, inside the first slice,
  // which begins at offset 0.
  RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 360, "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rstrbtell(f), 17);
  EXPECT_EQ(rstrbwrite(f, "+tail", 5), 5);
  EXPECT_TRUE(rstrbclose(f));
  EXPECT_EQ(ReadAll(path_), "HEADER-0123456789+tail");
}

// The slice size equals the record size, so each seek to rec * 8 lands on a fresh slice whose
// buffer offers exactly 8 bytes from next to end.
TEST_F(Rstrb, RecordThroughTheBufferPointers) {
  RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 8, "w");
  ASSERT_NE(f, nullptr);
  for (int rec = 0; rec < 3; rec++) {
    ASSERT_EQ(rstrbseek(f, rec * 8, 0), rec * 8);
    uint8_t *next = nullptr, *end = nullptr;
    ASSERT_TRUE(rstrbfl(f, nullptr, &next, nullptr, &end, "w"));
    ASSERT_EQ(end - next, 8);
    memcpy(next, "rec-", 4);
    next[4] = uint8_t('0' + rec);
    memcpy(next + 5, "...", 3);
    // The record is filled through the raw pointers, so the package learns of the change only from
    // rstrbmodified, and rstrbadvance moves the position past it.
    rstrbmodified(f);
    rstrbadvance(f, 8);
    ASSERT_EQ(rstrbfl_flush(f), 0);
  }
  // The file still ends up with all 24 bytes, so the result 1 and RSTRB_ERR_FINAL_FLUSH from the
  // last flush do not mean lost records.
  EXPECT_EQ(rstrbfl_flushlast(f), 1);
  EXPECT_EQ(rstrberror(f), RSTRB_ERR_FINAL_FLUSH);
  EXPECT_TRUE(rstrbclose(f));
  EXPECT_EQ(ReadAll(path_), "rec-0...rec-1...rec-2...");
  // Reading an empty slice reports no data.
  f = rstrbopen(path_.c_str(), nullptr, nullptr, 8, "r");
  ASSERT_NE(f, nullptr);
  // Offset 24 is exactly the end of the three records, so the slice there holds nothing; rstrbfl
  // also accepts null for every pointer it could return.
  ASSERT_EQ(rstrbseek(f, 24, 0), 24);
  EXPECT_FALSE(rstrbfl(f, nullptr, nullptr, nullptr, nullptr, "r"));
  EXPECT_EQ(rstrberror(f), RSTRB_ERR_NO_DATA);
  EXPECT_TRUE(rstrbclose(f));
}

// The caller's control block and buffer start at misaligned addresses; both are rounded up to the
// next 16-byte boundary, so cb + 3 becomes cb + 16 and buf + 5 becomes buf + 16. The extra 32
// bytes leave room for that shift.
TEST_F(Rstrb, CallerBlocksAreAligned) {
  alignas(16) static uint8_t cb[RSTRB_CB_SIZE + 32];
  alignas(16) static uint8_t buf[64 + 32];
  RstrbFile* f = rstrbopen(path_.c_str(), cb + 3, buf + 5, 64, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(f), cb + 16);
  EXPECT_EQ(f->buf, buf + 16);
  // The control block came from the caller, so the ownership bit stays clear.
  EXPECT_EQ(f->flags & RSTRB_OWN_CB, 0);
  EXPECT_EQ(rstrbwrite(f, "abc", 3), 3);
  EXPECT_TRUE(rstrbclose(f));
  EXPECT_EQ(ReadAll(path_), "abc");
}

// The block holds JUNK followed by zeros instead of the magic; the seek refuses it with EBADF and
// dumps its first eight bytes to standard error in hex and as characters, with zeros shown as
// dots.
TEST_F(Rstrb, WrongMagicIsRefused) {
  alignas(16) uint8_t junk[RSTRB_CB_SIZE] = {'J', 'U', 'N', 'K'};
  RstrbFile* f = reinterpret_cast<RstrbFile*>(junk);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(rstrbseek(f, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rstr bin. dump : Error detected in file info block \n"), std::string::npos);
  EXPECT_NE(err.find("fi_magic != RSTRBMAGIC (addr.: "), std::string::npos);
  EXPECT_NE(err.find("000000|4a554e4b00000000|JUNK....|"), std::string::npos);
}

TEST_F(Rstrb, MissingFileForReading) {
  // errno is cleared so that ENOENT can only come from the failed open.
  errno = 0;
  EXPECT_EQ(rstrbopen((dir_ + "/none").c_str(), nullptr, nullptr, 0, "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The system log and the kernel trace lie in shared folders: a file created
// keeps the process's umask (which the open never changes), and what another
// process placed at the name is refused without touching what it leads to.
TEST_F(Rstrb, NamedFileKeepsTheUmaskAndRefusesWhatLiesThere) {
  // The second umask call returns the mask that was in force during the open; 077 shows the open
  // left it alone, and the file's bits, 0600, carry no group or other permission.
  const mode_t old = umask(077);
  RstrbFile* f = rstrbopen(path_.c_str(), nullptr, nullptr, 360, "isua");
  const mode_t during = umask(old);
  ASSERT_NE(f, nullptr);
  rstrbclose(f);
  EXPECT_EQ(during, 077u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string victim = dir_ + "/victim", name = dir_ + "/slog";
  struct Case {
    const char* what;
    int (*plant)(const char* name, const char* victim);
  };
  // Each case puts something at the name: a symbolic link or a hard link to the victim, or a FIFO.
  // Both modes must then fail to open, and the victim must still read precious.
  const Case cases[] = {
      {"symbolic link", [](const char* n, const char* v) { return symlink(v, n); }},
      {"hard link", [](const char* n, const char* v) { return link(v, n); }},
      {"FIFO", [](const char* n, const char*) { return mkfifo(n, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(c.plant(name.c_str(), victim.c_str()), 0);
    for (const char* mode : {"isua", "w"}) EXPECT_EQ(rstrbopen(name.c_str(), nullptr, nullptr, 360, mode), nullptr);
    EXPECT_EQ(ReadAll(victim), "precious");
    // Both names are removed so the next case starts with nothing at either name.
    unlink(name.c_str());
    unlink(victim.c_str());
  }
}

}  // namespace
