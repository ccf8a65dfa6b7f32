// Version information: the records the build put into the library read back
// from the built library's file, and the scan of a file without the section
// (records across the 8192-byte block boundary, a marker that restarts, a
// record cut at 127 bytes, a missing record).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "enq/lkversion.h"
#include "enq/version.h"
#include "support/support.h"

namespace {

// Owns the four strings a version call returns and frees them with free; at() shows an unset slot
// as "<null>".
struct Outs {
  char* v[4] = {};
  ~Outs() {
    for (char* s : v) free(s);
  }
  std::string at(int k) const { return v[k] != nullptr ? v[k] : "<null>"; }
  bool allNull() const { return !v[0] && !v[1] && !v[2] && !v[3]; }
};

// The slots are in the order the tests compare: file version, product version, platform, special
// build.
int info(const char* path, Outs* o) { return EnqGetVersionInfo(path, &o->v[0], &o->v[1], &o->v[2], &o->v[3]); }

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lktest::MakeTempDir("version"); }
  void TearDown() override { lktest::RemoveTree(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// A record is this marker, the key, ": ", the value and a NUL.
const std::string kRec = "#[%]ORV";

std::string record(const std::string& key, const std::string& value) {
  return kRec + key + ": " + value + std::string(1, '\0');
}

}  // namespace

// The version resource, the file scan and the scan of the running library (null path) give the
// same four values as the build macros.
TEST_F(VersionTest, TheBuiltLibraryCarriesTheBuildsVersion) {
  const char* want[4] = {LK_FILE_VERSION, LK_PRODUCT_VERSION, LK_PLATFORM, LK_SPECIAL_BUILD};
  Outs res, inf, own;
  ASSERT_EQ(EnqGetVersionResource(LK_ENQ_SHARED_LIB, &res.v[0], &res.v[1], &res.v[2], &res.v[3]), 1);
  ASSERT_EQ(info(LK_ENQ_SHARED_LIB, &inf), 1);
  ASSERT_EQ(info(nullptr, &own), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(res.at(k), want[k]) << k;
    EXPECT_EQ(inf.at(k), want[k]) << k;
    EXPECT_EQ(own.at(k), want[k]) << k;
  }
  EXPECT_EQ(std::string(LK_FILE_VERSION).empty(), false);
}

TEST_F(VersionTest, ScanFindsRecordsAcrossBlocks) {
  // The ProductVersion record straddles byte 8192, the Platform key
  // straddles byte 16384; "#[%#[%]ORV" restarts the comparison.
  std::string bytes(8190, 'x');
  // 8190 filler bytes put this record's start two bytes before 8192, so it continues into the next
  // block.
  bytes += record("ProductVersion", "7.1");
  bytes += std::string(16370 - bytes.size(), 'y');
  // The record starts at 16370, so "Platform" begins at 16377 and runs past 16384.
  bytes += record("Platform", "Linux x86_64 straddling");
  // "#[%" breaks off a match, and the scan must restart at the second "#[%" to find FileVersion.
  bytes += "#[%#[%]ORVFileVersion: 7.1.0.3" + std::string(1, '\0');
  // A marker cut short before "V" is not a record; the scan goes on to SpecialBuild, whose empty
  // value yields "".
  bytes += "#[%]OR" + std::string(100, 'z');
  bytes += record("SpecialBuild", "");
  ASSERT_LT(bytes.find("Platform"), 16384u);
  ASSERT_GT(bytes.find("Platform") + 30, 16384u);
  Outs o;
  ASSERT_EQ(info(write("scan.bin", bytes).c_str(), &o), 1);
  EXPECT_EQ(o.at(0), "7.1.0.3");
  EXPECT_EQ(o.at(1), "7.1");
  EXPECT_EQ(o.at(2), "Linux x86_64 straddling");
  EXPECT_EQ(o.at(3), "");
  // Such a file has no version resource.
  Outs r;
  // Records alone give no version resource: the call answers 0 and leaves every slot null.
  EXPECT_EQ(EnqGetVersionResource(write("scan2.bin", bytes).c_str(), &r.v[0], &r.v[1], &r.v[2], &r.v[3]), 0);
  EXPECT_TRUE(r.allNull());
}

TEST_F(VersionTest, IncompleteOrMissingFilesGiveNothing) {
  std::string three = record("FileVersion", "1") + record("ProductVersion", "2") + record("Platform", "3");
  Outs a;
  // With three of the four records present the call answers 0 and keeps none of them; a missing
  // file answers the same.
  EXPECT_EQ(info(write("three.bin", three).c_str(), &a), 0);
  EXPECT_TRUE(a.allNull());
  Outs b;
  EXPECT_EQ(info((dir_ + "/missing").c_str(), &b), 0);
  EXPECT_TRUE(b.allNull());
}

TEST_F(VersionTest, LongRecordIsCutAt127Bytes) {
  std::string longValue(200, 'v');
  std::string bytes = record("FileVersion", longValue) + record("ProductVersion", "2") + record("Platform", "3") +
                      record("SpecialBuild", "4");
  Outs o;
  ASSERT_EQ(info(write("long.bin", bytes).c_str(), &o), 1);
  // The 127-byte cut includes "FileVersion: ", so 127 - 13 = 114 'v's remain.
  EXPECT_EQ(o.at(0), std::string(127 - std::string("FileVersion: ").size(), 'v'));
  EXPECT_EQ(o.at(3), "4");
}
