// The table verification: a sound table gives no finding; each corrupted
// fixture (one per kind of check) gives exactly its lines; the verification
// reads only (the table is byte for byte the same afterwards, apart from its
// own request counter).
#include <cstdarg>
#include <functional>
#include <vector>

#include "adm_fixture.h"

namespace {

using admtest::AdmTable;

// Formats printf-style into a 256-byte buffer, cutting longer texts. One trailing newline is
// dropped so the result matches trace lines as they are returned.
std::string Fmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class Verify : public AdmTable {
 protected:
  void SetUp() override {
    AdmTable::SetUp();
    // Two entries on one argument (one owner each), a third owner with two
    // arguments, and an update owner.
    e1 = Lock("TAB", "SHARED", "OWNER-A", "", u'S');
    e2 = Lock("TAB", "SHARED", "OWNER-B", "", u'S');
    e3 = Lock("TAB", "ONE", "OWNER-C");
    e4 = Lock("TAB", "TWO", "OWNER-C");
    e5 = Lock("TAB", "THREE", "", "UPDATE-D");
    TraceLines();
  }

  // Runs the verification; its findings, and whether it left the table as it was.
  std::vector<std::string> Run(bool* unchanged) {
    // Copies the whole table before the run, so any byte the verification writes, other than its
    // counter, shows up.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(adm()), reinterpret_cast<uint8_t*>(adm()) + table_.size());
    uint32_t vefy = adm()->CntVefy;
    EXPECT_EQ(EnqVerify(), 0);
    // The verification raises CntVefy by exactly one. Writing the old value back lets the byte
    // comparison cover everything else.
    EXPECT_EQ(adm()->CntVefy, vefy + 1);
    adm()->CntVefy = vefy;
    *unchanged = memcmp(before.data(), adm(), before.size()) == 0;
    // Only the finding lines, those beginning with "VER:", are returned.
    return TraceWith("VER:");
  }


 public:
  // Public so the case lambdas, which receive a Verify&, can read the entry indices.
  uint32_t e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0;
};

TEST_F(Verify, SoundTableHasNoFinding) {
  // Also after locks came and went: freed slots are clean.
  uint32_t gone = Lock("TAB", "GONE", "OWNER-E");
  // The removed entry's slot goes back to the free list, and the verification must accept it.
  LstRemove(gone);
  bool unchanged = false;
  EXPECT_EQ(Run(&unchanged), std::vector<std::string>{});
  EXPECT_TRUE(unchanged);
}

TEST_F(Verify, EachCorruptionGivesItsLines) {
  // Each case pairs one corruption with the finding lines it must produce, in their order.
  struct Case {
    const char* what;
    std::function<void(Verify&)> corrupt;
    std::function<std::vector<std::string>(Verify&)> lines;
  };
  // The chains are newest first: e2 heads the argument chain of "SHARED", e4
  // the owner chain of OWNER-C.
  const Case cases[] = {
      {"broken argument chain: the head lost its next link",
       [](Verify& v) { EnqEntryAt(v.e2)->NextArg = 0; },
       [](Verify& v) { return std::vector<std::string>{Fmt("VER: EntryTable[%4d].PrevArg: %4d, %4d", v.e1, v.e2, 0)}; }},
      {"broken owner chain: the second entry's previous link points at itself",
       [](Verify& v) { EnqEntryAt(v.e3)->PrevUser = v.e3; },
       [](Verify& v) {
         // A self-link gives two findings: e3's own PrevUser, and e4's NextUser, which still
         // points at e3.
         return std::vector<std::string>{Fmt("VER: EntryTable[%4d].PrevUser: %4d, %4d", v.e3, v.e3, 0),
                                         Fmt("VER: EntryTable[%4d].NextUser: %4d, %4d", v.e4, v.e3, v.e3)};
       }},
      {"wrong use count of an owner",
       [](Verify& v) { EnqEntryAt(v.e1)->Use = 0; },
       [](Verify& v) {
         // The owner index is read from the entry; the corruption touches only Use.
         uint32_t u = EnqEntryAt(v.e1)->UserIdx;
         // A Use of 0 is reported twice: once at the owner record and once at the entry.
         return std::vector<std::string>{Fmt("VER: UserTable[%4d].Head: %4d, User: %4d, UsVB %4d", u, v.e1, u, 0),
                                         Fmt("VER: EntryTable[%4d].UserIdx: %4d, Use: %4d == 0", v.e1, u, 0)};
       }},
      {"wrong use count of an update owner",
       [](Verify& v) { EnqEntryAt(v.e5)->UseVB = 0; },
       [](Verify& v) {
         uint32_t u = EnqEntryAt(v.e5)->UsVBIdx;
         // For an update owner the index appears in the UsVB column, and the User column shows 0.
         return std::vector<std::string>{Fmt("VER: UserTable[%4d].Head: %4d, User: %4d, UsVB %4d", u, v.e5, 0, u),
                                         Fmt("VER: EntryTable[%4d].UsVBIdx: %4d, UseVB: %4d == 0", v.e5, u, 0)};
       }},
      {"argument head pointing outside the entry table",
       [](Verify& v) { EnqArgAt(EnqEntryAt(v.e3)->ArgIdx)->Head = v.adm()->MaxEntries + 7; },
       [](Verify& v) {
         // A head past MaxEntries is shown as -1 in the argument finding.
         uint32_t a = EnqEntryAt(v.e3)->ArgIdx, h = v.adm()->MaxEntries + 7;
         return std::vector<std::string>{Fmt("VER: ArgTable[%4d].Head: %4d, %4d", a, h, -1),
                                         Fmt("VER: EntryTable[%4d].ArgIdx: %4d, %4d", v.e3, a, h)};
       }},
      {"owner head pointing at another owner's entry",
       [](Verify& v) { EnqUserAt(EnqEntryAt(v.e1)->UserIdx)->Head = v.e3; },
       [](Verify& v) {
         uint32_t u = EnqEntryAt(v.e1)->UserIdx, c = EnqEntryAt(v.e3)->UserIdx;
         // The owner record is reported together with the index of the other owner, whose entry
         // its head now names.
         return std::vector<std::string>{Fmt("VER: UserTable[%4d].Head: %4d, User: %4d, UsVB %4d", u, v.e3, c, 0),
                                         Fmt("VER: EntryTable[%4d].UserIdx: %4d, %4d", v.e1, u, v.e3)};
       }},
      {"used list of the arguments broken",
       [](Verify& v) {
         uint32_t a = EnqEntryAt(v.e3)->ArgIdx;
         // The next argument on the used list loses its back link. The finding is reported at a,
         // whose NextUsed no longer leads back.
         EnqArgAt(EnqArgAt(a)->NextUsed)->PrevUsed = 0;
       },
       [](Verify& v) {
         uint32_t a = EnqEntryAt(v.e3)->ArgIdx;
         return std::vector<std::string>{Fmt("VER: ArgTable[%4d].NextUsed: %4d, %4d", a, EnqArgAt(a)->NextUsed, 0)};
       }},
      {"loop in the argument free list",
       [](Verify& v) {
         uint32_t h = v.adm()->ArgNextFree;
         // Makes the second free argument point back to the first: a cycle of two.
         EnqArgAt(EnqArgAt(h)->NextFree)->NextFree = h;
       },
       [](Verify&) { return std::vector<std::string>{"VER: ArgTable chain cycle"}; }},
      {"loop in the owner free list",
       [](Verify& v) { EnqUserAt(v.adm()->UserNextFree)->NextFree = v.adm()->UserNextFree; },
       [](Verify&) { return std::vector<std::string>{"VER: UserTable chain cycle"}; }},
      {"loop in the entry free list",
       [](Verify& v) {
         uint32_t h = v.adm()->EntryNextFree;
         // Builds a cycle of three through the entry free list.
         EnqEntryAt(EnqEntryAt(EnqEntryAt(h)->NextFree)->NextFree)->NextFree = h;
       },
       [](Verify&) { return std::vector<std::string>{"VER: EntryTable chain cycle"}; }},
      {"a free entry with a use count left",
       [](Verify& v) { EnqEntryAt(v.adm()->EntryNextFree)->Use = 1; },
       [](Verify& v) {
         uint32_t f = v.adm()->EntryNextFree;
         // A free entry with a use count gives the count finding and a dump of the free slot's
         // fields.
         return std::vector<std::string>{
             Fmt("VER: EntryTable[%4d].Use: %4d != 0", f, 1),
             Fmt("VER: free EntryTable[%4d].ArgIdx:%4d NextUser:%4d PrevUsed:%4d UsedIdx:%4d UsVBIdx:%4d Use:%4d "
                 "UseVB:%4d",
                 f, 0, 0, 0, 0, 0, 1, 0)};
       }},
      {"a free argument still on the used list",
       [](Verify& v) { EnqArgAt(v.adm()->ArgNextFree)->PrevUsed = 3; },
       [](Verify& v) {
         uint32_t f = v.adm()->ArgNextFree;
         return std::vector<std::string>{Fmt("VER: ArgTable[%4d].PrevUsed: %4d != 0", f, 3),
                                         Fmt("VER: free ArgTable[%4d].Head:%4d NextUsed:%4d PrevUsed:%4d", f, 0, 0, 3)};
       }},
      {"empty entry free list (a full entry table)",
       [](Verify& v) { v.adm()->EntryNextFree = 0; },
       [](Verify&) { return std::vector<std::string>{"VER: EntryTable[0].NextFree:    0 == 0"}; }},
      {"empty owner and argument free lists",
       [](Verify& v) { v.adm()->ArgNextFree = v.adm()->UserNextFree = 0; },
       [](Verify&) {
         return std::vector<std::string>{"VER: ArgTable[0].NextFree:    0 == 0", "VER: UserTable[0].NextFree:    0 == 0"};
       }},
  };
  // The sound table is taken once. Each case restores it first, so corruptions don't add up, and
  // it is restored again after the last case.
  std::vector<uint8_t> sound(reinterpret_cast<uint8_t*>(adm()), reinterpret_cast<uint8_t*>(adm()) + table_.size());
  for (const Case& c : cases) {
    memcpy(adm(), sound.data(), sound.size());
    // The expected lines are computed before the corruption, so they read the sound links.
    std::vector<std::string> want = c.lines(*this);
    c.corrupt(*this);
    bool unchanged = false;
    EXPECT_EQ(Run(&unchanged), want) << c.what;
    // Even on a corrupted table the verification writes nothing.
    EXPECT_TRUE(unchanged) << c.what;
  }
  memcpy(adm(), sound.data(), sound.size());
}

TEST_F(Verify, FindingsAreLevelOneAndTheBannerLevelTwo) {
  EnqEntryAt(e1)->Use = 0;
  // At trace level 0 the verification writes no findings.
  TrcLevel = 0;
  bool unchanged = false;
  EXPECT_TRUE(Run(&unchanged).empty());
  TrcLevel = 2;
  EnqVerify();
  std::vector<std::string> lines = TraceLines();
  int banner = 0, ver = 0;
  for (const std::string& l : lines) {
    banner += l.find("*************** EnqVerify ***************") != std::string::npos;
    ver += l.rfind("VER:", 0) == 0;
  }
  EXPECT_EQ(banner, 1);
  // The Use of 0 gives the same two findings as in the case table, and the banner appears once.
  EXPECT_EQ(ver, 2);
}

TEST_F(Verify, ListingShowsChainsAndLimits) {
  TrcLevel = 2;
  EXPECT_EQ(EnqList(), 0);
  std::string all;
  for (const std::string& l : TraceLines()) all += l + "\n";
  // Arguments and owners count their anchor slot out of the maximum, entries do not.
  EXPECT_NE(all.find(Fmt("Arguments: Now=%4d Peak=%4d Max=%4d", 4, 4, adm()->MaxArgs - 1)), std::string::npos);
  // The table holds four arguments (SHARED, ONE, TWO, THREE), four owners (A, B, C, UPDATE-D) and
  // five entries. Nothing was released, so each peak equals its current count.
  EXPECT_NE(all.find(Fmt("Users:     Now=%4d Peak=%4d Max=%4d", 4, 4, adm()->MaxUsers - 1)), std::string::npos);
  EXPECT_NE(all.find(Fmt("Entries:   Now=%4d Peak=%4d Max=%4d", 5, 5, adm()->MaxEntries)), std::string::npos);
  // The shared argument lists its chain newest first; OWNER-C its two entries.
  EXPECT_NE(all.find(Fmt("%3d %3d ", e2, e1)), std::string::npos) << all;
  // OWNER-C's chain lists e4 before e3, newest first.
  EXPECT_NE(all.find(Fmt("User %4d User %4d ", e4, e3)), std::string::npos) << all;
  // The update owner's entry is listed under UsVB.
  EXPECT_NE(all.find(Fmt("UsVB %4d ", e5)), std::string::npos) << all;
}

}  // namespace
