// Selection of lock entries for listings: the scan-string language as a table
// of patterns, the selection over a fixed table, the index method and the full
// scan against a brute-force matcher over random tables, the sink's refusal
// and the special information request.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "locktab/scanstr.h"
#include "enqdef/headfuncs.h"
#include "enqdef/query.h"
#include "lktest.h"

namespace {

using lktest::FieldText;
using lttest::U16;

// ---- scan strings ---------------------------------------------------------------

struct ScanCase {
  const char* what;
  std::u16string field;  // padded to the width below
  int width;
  // Expected outputs of MakeScanString: len is the count of literal units left at the start of the
  // buffer, and any is 1 when that literal may match at any offset of a value rather than only at
  // offset 0.
  int len, any;
  std::u16string literal;
};

TEST(ScanString, PatternLanguage) {
  const ScanCase cases[] = {
      {"blanks only", u"", 30, 0, 1, u""},
      {"no wildcard: the whole field, padding included", u"ABC", 30, 30, 0, FieldText("ABC", 30)},
      {"trailing wildcard: prefix, anchored", u"ABC*", 30, 3, 0, u"ABC"},
      {"percent is a wildcard too", u"AB%", 30, 2, 0, u"AB"},
      {"zero unit is a wildcard", std::u16string(u"AB\0CD", 5), 30, 2, 0, u"AB"},
      {"everything after the first wildcard is ignored", u"AB*CD", 30, 2, 0, u"AB"},
      {"two wildcards: the middle, anywhere", u"*ABC*", 30, 3, 1, u"ABC"},
      {"units after the second wildcard are ignored", u"*AB*C*D", 30, 2, 1, u"AB"},
      {"one leading wildcard: the rest with its blanks", u"*ABC", 30, 29, 1, FieldText("ABC", 29)},
      {"a lone star does not restrict", u"*", 30, 0, 1, u""},
      {"two wildcards side by side", u"**ABC", 30, 0, 1, u""},
      {"the question mark stays in the literal", u"A?C*", 30, 3, 0, u"A?C"},
      {"a full field without wildcard", u"XYZ", 3, 3, 0, u"XYZ"},
      {"a full field with the wildcard last", u"XY*", 3, 2, 0, u"XY"},
  };
  for (const ScanCase& c : cases) {
    std::u16string f = c.field;
    // Each pattern is padded with blanks to its full width before the call, as Run and naiveMatch
    // do, so a pattern without a wildcard keeps its blanks as literal: "ABC" in width 30 gives len
    // 30.
    f.resize(size_t(c.width), u' ');
    std::vector<ORV_UTF16> buf(f.begin(), f.end());
    buf.push_back(0);
    int32_t len = -1, any = -1;
    EXPECT_EQ(MakeScanString(buf.data(), &len, &any, c.width, u'*'), 0);
    EXPECT_EQ(len, c.len) << c.what;
    EXPECT_EQ(any, c.any) << c.what;
    // MakeScanString rewrites the buffer in place, so the literal is read back from its first len
    // units: "AB*CD" leaves "AB" with len 2.
    EXPECT_EQ(std::u16string(buf.data(), size_t(len)), c.literal) << c.what;
    // An empty literal must also leave a zero in the first unit, so the buffer then reads as an
    // empty string.
    if (len == 0) {
      EXPECT_EQ(buf[0], 0) << c.what;
    }
  }
}

// The value is always five units wide, the fourth argument; "?" and "@" in the literal match any
// unit, and an empty literal matches any value.
TEST(ScanString, Match) {
  struct M {
    const char16_t* lit;
    const char16_t* value;
    int any;
    bool want;
  } const cases[] = {
      {u"ABC", u"ABCDE", 0, true},  {u"ABC", u"XABCD", 0, false}, {u"ABC", u"XABCD", 1, true},
      {u"ABC", u"XXABC", 1, true},  {u"ABC", u"XXXAB", 1, false}, {u"A?C", u"AZCDE", 0, true},
      {u"A@C", u"AZCDE", 0, true},  {u"A?C", u"AZDDE", 0, false}, {u"", u"QQQQQ", 0, true},
  };
  for (const M& m : cases) {
    int32_t len = int32_t(std::char_traits<char16_t>::length(m.lit));
    EXPECT_EQ(EnqMatchScanString(m.lit, m.value, len, 5, m.any), m.want)
        << std::string(m.lit, m.lit + len) << " in " << std::string(m.value, m.value + 5);
  }
  // A literal longer than the value never matches.
  EXPECT_FALSE(EnqMatchScanString(u"ABCDEF", u"ABCDE", 6, 5, 1));
}

// ---- the selection ----------------------------------------------------------------

// Lines the sink received, as "name|arg|client|uname" with trailing blanks cut.
std::vector<std::string> got;
// Number of lines after which collect answers 1 to refuse further lines; 0 never refuses.
int stopAfter = 0;

// Cuts trailing blanks from an n-unit field and turns every non-ASCII unit into '#', so lines
// compare as plain strings; an all-blank field gives "".
std::string cut(const ORV_UTF16* s, int n) {
  while (n > 0 && s[n - 1] == u' ') --n;
  std::string r;
  for (int i = 0; i < n; i++) r.push_back(s[i] < 0x80 ? char(s[i]) : '#');
  return r;
}

// The sink given to EnqSetFpToStoreInfo: one line per selected entry, in the order name, arg,
// client, uname, mode, owner, update owner, with the unnamed parameters ignored. It answers 1 once
// stopAfter lines have arrived, which ends the selection.
int collect(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
            const ORV_UTF16* usvb, const ORV_UTF16*, const ORV_UTF16* client, const ORV_UTF16* uname,
            const ORV_UTF16*, int32_t, int32_t, ORV_UTF16) {
  got.push_back(cut(name, 30) + "|" + cut(arg, 150) + "|" + cut(client, 3) + "|" + cut(uname, 12) + "|" +
                cut(mode, 1) + "|" + cut(user, 58) + "|" + cut(usvb, 58));
  return stopAfter != 0 && int(got.size()) >= stopAfter ? 1 : 0;
}

// Each test gets a fresh table of 2000000 bytes in process memory, the collect sink and no forced
// full scan; TearDown unregisters the sink before the table goes.
class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<lttest::HeapTable>(2000000);
    ASSERT_TRUE(table_->ok());
    EnqQueryMode = ENQ_QUERY_DELIVER;
    EnqSetFpToStoreInfo(collect);
    EnqSelectForceFullScan(0);
    got.clear();
    stopAfter = 0;
  }
  void TearDown() override {
    EnqSetFpToStoreInfo(nullptr);
    EnqSelectForceFullScan(0);
    table_.reset();
  }

  // A lock of name/arg held by owner (client, user name) and/or update owner.
  uint32_t Lock(const std::string& name, const std::string& arg, const std::string& owner,
                const std::string& client, const std::string& uname, const std::string& usvb = "",
                ORV_UTF16 mode = u'E') {
    // The key is the blank-padded name of 30 units followed by the blank-padded argument of 150
    // units.
    std::u16string key = FieldText(name, 30) + FieldText(arg, 150);
    uint32_t e = lttest::SetLock(key, owner.empty() ? u"" : FieldText(owner, 58), usvb.empty() ? u"" : FieldText(usvb, 58),
                                 mode);
    EXPECT_NE(e, 0u);
    // Client and user name go on the owner's record, or else on the update owner's; an entry with
    // neither gets none, which is how the ownerless NOONE entry is built.
    uint32_t o = EnqEntryAt(e)->UserIdx != 0 ? EnqEntryAt(e)->UserIdx : EnqEntryAt(e)->UsVBIdx;
    if (o != 0) {
      std::u16string c = FieldText(client, 3), u = FieldText(uname, 12);
      std::copy(c.begin(), c.end(), EnqUserAt(o)->Client);
      std::copy(u.begin(), u.end(), EnqUserAt(o)->Uname);
    }
    return e;
  }

  // Runs a selection; answers the lock names selected, sorted.
  std::vector<std::string> Run(const std::string& name, const std::string& arg, const std::string& client,
                               const std::string& uname, int* rc = nullptr) {
    got.clear();
    std::u16string n = FieldText(name, 30), a = FieldText(arg, 150), c = FieldText(client, 3), u = FieldText(uname, 12);
    int r = EnqInfoMem(n.c_str(), a.c_str(), c.c_str(), u.c_str());
    if (rc != nullptr) *rc = r;
    std::vector<std::string> names;
    // Each line is cut down to its name and the first two argument units: "XXABC|ZK1|..." gives
    // "XXABC:ZK", enough to tell the keys apart; sorting makes the result independent of scan
    // order.
    for (auto& l : got) names.push_back(l.substr(0, l.find('|')) + ":" + l.substr(l.find('|') + 1, 2));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<lttest::HeapTable> table_;
};

TEST_F(Select, PatternsOverAFixedTable) {
  Lock("ABC", "K1", "O1", "001", "MILLER");
  Lock("XABC", "K1", "O2", "002", "SMITH");
  Lock("XXABC", "ZK1", "O1", "001", "MILLER");
  Lock("ABCDEF", "K2", "O3", "001", "SMITHERS");
  Lock("AXC", "K3", "O2", "002", "SMITH");
  uint32_t abd = Lock("ABD", "K1", "", "", "", "V1");  // update owner only: tested on its record
  Lock("DEF", "XK1X", "O3", "001", "SMITHERS");
  // A record whose only entry has neither owner.
  uint32_t bare = Lock("NOONE", "K9", "", "", "");
  // Both owner slots are zero, so this entry has no record for the client or user name filters to
  // test.
  ASSERT_EQ(EnqEntryAt(bare)->UserIdx + EnqEntryAt(bare)->UsVBIdx, 0u);
  // Only the client goes on the update owner's record of ABD, so the "client 001" case can reach
  // ABD only through that record.
  std::u16string v = FieldText("001", 3);
  uint32_t vb = EnqEntryAt(abd)->UsVBIdx;
  std::copy(v.begin(), v.end(), EnqUserAt(vb)->Client);

  struct Case {
    const char* what;
    std::string name, arg, client, uname;
    // In these cases the index is chosen whenever the name or the argument pattern is anchored at
    // its start, as in "ABC*" or "K*", and the full scan otherwise.
    int method;
    std::vector<std::string> want;
  } const cases[] = {
      {"all blank", "", "", "", "", ENQ_SELECT_FSCAN,
       {"ABC:K1", "ABCDEF:K2", "ABD:K1", "AXC:K3", "DEF:XK", "NOONE:K9", "XABC:K1", "XXABC:ZK"}},
      {"ABC*", "ABC*", "", "", "", ENQ_SELECT_INDEX, {"ABC:K1", "ABCDEF:K2"}},
      {"*ABC*", "*ABC*", "", "", "", ENQ_SELECT_FSCAN, {"ABC:K1", "ABCDEF:K2", "XABC:K1", "XXABC:ZK"}},
      {"*ABC padded: offset 0 or 1 only", "*ABC", "", "", "", ENQ_SELECT_FSCAN, {"ABC:K1", "XABC:K1"}},
      {"A?C*", "A?C*", "", "", "", ENQ_SELECT_INDEX, {"ABC:K1", "ABCDEF:K2", "AXC:K3"}},
      {"exact name with its blanks", "ABC", "", "", "", ENQ_SELECT_INDEX, {"ABC:K1"}},
      {"ABC* with argument *K1*", "ABC*", "*K1*", "", "", ENQ_SELECT_INDEX, {"ABC:K1"}},
      {"argument prefix K", "", "K*", "", "", ENQ_SELECT_INDEX,
       {"ABC:K1", "ABCDEF:K2", "ABD:K1", "AXC:K3", "NOONE:K9", "XABC:K1"}},
      {"client 002", "", "", "002", "", ENQ_SELECT_FSCAN, {"AXC:K3", "NOONE:K9", "XABC:K1"}},
      {"client 001 reaches the update owner's record", "ABD*", "", "001", "", ENQ_SELECT_INDEX, {"ABD:K1"}},
      {"user name SMITH*", "", "", "", "SMITH*", ENQ_SELECT_FSCAN,
       {"ABCDEF:K2", "AXC:K3", "DEF:XK", "NOONE:K9", "XABC:K1"}},
      {"user name SMITH exactly", "", "", "", "SMITH", ENQ_SELECT_FSCAN, {"AXC:K3", "NOONE:K9", "XABC:K1"}},
      {"client and user name together", "", "", "001", "MILL*", ENQ_SELECT_FSCAN,
       {"ABC:K1", "NOONE:K9", "XXABC:ZK"}},
      {"nothing matches but the ownerless entry", "", "", "999", "", ENQ_SELECT_FSCAN, {"NOONE:K9"}},
      {"an index prefix without any record", "QQ*", "", "", "", ENQ_SELECT_INDEX, {}},
  };
  // Ownerless entries pass every client and user name filter, hence NOONE:K9 in each owner case.
  // "*ABC" padded is a 29-unit literal in a 30-unit name, so it fits only at offset 0 or 1 and
  // XXABC is left out.
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(Run(c.name, c.arg, c.client, c.uname, &rc), c.want) << c.what;
    EXPECT_EQ(rc, 0) << c.what;
    // EnqSelectLast reports the method and count of the latest selection; Selected must equal the
    // number of lines the sink received.
    EXPECT_EQ(EnqSelectLast()->Method, c.method) << c.what;
    EXPECT_EQ(EnqSelectLast()->Selected, int(c.want.size())) << c.what;
  }
}

TEST_F(Select, LineFieldsComeFromEntryAndOwnerRecords) {
  uint32_t e = Lock("TAB", "ARG", "OWNER", "001", "MILLER", "UPDATE", u'X');
  EnqEntryAt(e)->Use = 3;
  Lock("TAB", "ARG2", "", "", "", "UPDONLY");
  Run("TAB*", "", "", "");
  ASSERT_EQ(got.size(), 2u);
  // After sorting, the ARG2 line comes first, because '2' sorts before '|' at the eighth
  // character.
  std::sort(got.begin(), got.end());
  // Without an owner the update owner's record stands in for the owner.
  EXPECT_EQ(got[0], "TAB|ARG2|||E|UPDONLY|UPDONLY");
  // Client and user name come from the owner's record, the mode X from the entry, and the owner
  // and the update owner from their own records.
  EXPECT_EQ(got[1], "TAB|ARG|001|MILLER|X|OWNER|UPDATE");
}

TEST_F(Select, SinkRefusalStopsWithResultZero) {
  for (int i = 0; i < 10; i++) Lock("T" + std::to_string(i), "K", "O", "001", "U");
  // CntInfoRec counts delivered lines and CntInfo counts requests: a refusal after four lines adds
  // 4 and 1, and the result stays 0.
  uint32_t before = table_->adm()->CntInfoRec;
  uint32_t requests = table_->adm()->CntInfo;
  stopAfter = 4;
  int rc = -1;
  Run("", "", "", "", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(table_->adm()->CntInfoRec, before + 4);
  EXPECT_EQ(table_->adm()->CntInfo, requests + 1);
}

// The selection reaches the line sink through the table the client head
// registers when it is loaded; without it a listing answers 0 and hands
// nothing on, and the other calls through the table answer as the head with
// nothing to serve.
TEST_F(Select, LinesReachTheSinkThroughTheHeadsTableAndNoTableListsNothing) {
  const EnqHeadFuncs* head = EnqHeadFuncsInUse();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->sendEntry, &EnqSendEntry);
  for (int i = 0; i < 3; i++) Lock("H" + std::to_string(i), "K", "O", "001", "U");
  int rc = -1;
  EXPECT_EQ(Run("H*", "", "", "", &rc).size(), 3u);
  EXPECT_EQ(rc, 0);

  // Without a head table, the saved table is put back at the end so that later tests still reach
  // the sink.
  EnqSetHeadFuncs(nullptr);
  rc = -1;
  EXPECT_TRUE(Run("H*", "", "", "", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(EnqHeadFreeAllSnapshots(), 0);
  EnqSetHeadFuncs(head);
}

TEST_F(Select, SpecialInformationSkipsTheScan) {
  // Every field starts with "#01"; only all four fields together make the special request, as the
  // second run shows.
  Lock("#01_001", "#01", "O", "#01", "#01");
  uint32_t requests = table_->adm()->CntInfo;
  // The administration answers the special request (8 until its top lists exist).
  int rc = -1;
  Run("#01_001", "#01", "#01", "#01", &rc);
  // Result 8 with no lines: the scan is skipped, yet CntInfo still counts the request.
  EXPECT_EQ(rc, 8);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(table_->adm()->CntInfo, requests + 1);
  // Three of the four fields are not enough: an ordinary selection.
  Run("#01_001", "#01", "#01", "", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got.size(), 1u);
}

// ---- index method, full scan and brute force over random tables --------------------

bool naiveMatch(const std::u16string& field, const std::u16string& value) {
  // Reference matcher: it builds the scan string the same way, then tries offsets by hand, only
  // offset 0 when any is 0 and every offset up to value.size() - len when any is 1. A literal "AB"
  // with any 1 in a five-unit value tries offsets 0 to 3.
  std::vector<ORV_UTF16> f(field.begin(), field.end());
  f.push_back(0);
  int32_t len = 0, any = 0;
  MakeScanString(f.data(), &len, &any, int32_t(field.size()), u'*');
  if (len == 0) return true;
  size_t last = any ? value.size() - size_t(len) : 0;
  // When the literal is longer than the value, the bound k + len <= value.size() ends the loop
  // before any comparison, and the match fails.
  for (size_t k = 0; k <= last && k + size_t(len) <= value.size(); k++) {
    bool ok = true;
    for (int32_t i = 0; i < len && ok; i++) ok = f[i] == u'?' || f[i] == u'@' || f[i] == value[k + i];
    if (ok) return true;
  }
  return false;
}

std::string randomText(std::mt19937& rng, const char* alphabet, int maxLen) {
  std::string s;
  // The length is drawn from 0 to maxLen, so empty texts occur and give all-blank patterns.
  int n = int(rng() % (maxLen + 1));
  size_t k = strlen(alphabet);
  for (int i = 0; i < n; i++) s.push_back(alphabet[rng() % k]);
  return s;
}

TEST_F(Select, IndexAndFullScanAgreeWithBruteForce) {
  std::mt19937 rng(4711);
  struct Row {
    std::u16string name, arg, client, uname;
    std::string line;
  };
  for (int round = 0; round < 6; round++) {
    table_.reset();  // the old table's end forgets the process's table
    table_ = std::make_unique<lttest::HeapTable>(2000000);
    ASSERT_TRUE(table_->ok());
    for (int i = 0; i < 150; i++) {
      std::string name = randomText(rng, "ABC", 4), arg = randomText(rng, "AB1", 5);
      std::string owner = "O" + std::to_string(rng() % 12);
      std::string client = rng() % 2 ? "001" : "002", uname = rng() % 2 ? "MILLER" : "SMITH";
      std::u16string key = FieldText(name, 30) + FieldText(arg, 150);
      // Now and then a stored wildcard position in the argument.
      if (rng() % 10 == 0) key[30 + rng() % 3] = ENQ_WILDCARD_UNIT;
      // Kind 0 (one in six) gets neither owner, kinds 1 to 3 only an owner, and kinds 4 and 5 both
      // an owner and an update owner.
      int kind = int(rng() % 6);
      std::u16string o = kind == 0 ? u"" : FieldText(owner, 58), v = kind >= 4 ? FieldText("V" + owner, 58) : u"";
      uint32_t e = lttest::SetLock(key, o, v, rng() % 2 ? u'E' : u'X');
      ASSERT_NE(e, 0u);
      uint32_t rec = EnqEntryAt(e)->UserIdx != 0 ? EnqEntryAt(e)->UserIdx : EnqEntryAt(e)->UsVBIdx;
      if (rec != 0) {
        std::u16string c = FieldText(client, 3), u = FieldText(uname, 12);
        std::copy(c.begin(), c.end(), EnqUserAt(rec)->Client);
        std::copy(u.begin(), u.end(), EnqUserAt(rec)->Uname);
      }
    }
    // The name alphabet mixes the wildcards '*' and '%', the single-unit matches '?' and '@', and
    // a blank among the letters.
    const char* nameAlpha = "ABC*?%@ ";
    for (int q = 0; q < 60; q++) {
      std::u16string pn = FieldText(randomText(rng, nameAlpha, 5), 30), pa = FieldText(randomText(rng, "AB1*?", 4), 150);
      // The client and user name patterns stay blank two times in three.
      std::u16string pc = FieldText(rng() % 3 ? "" : (rng() % 2 ? "001" : "00*"), 3);
      std::u16string pu = FieldText(rng() % 3 ? "" : (rng() % 2 ? "MIL*" : "*IT*"), 12);
      // Brute force: every entry of the used list, every pattern by the naive matcher.
      std::multiset<std::string> want;
      // Walks the used entries from EntryFirstUsed along NextUsed, so every lock in the table is
      // checked.
      for (uint32_t e = table_->adm()->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
        const EnqEntry* ent = EnqEntryAt(e);
        const EnqArgRec* a = EnqArgAt(ent->ArgIdx);
        if (!naiveMatch(pn, std::u16string(a->Name, 30)) || !naiveMatch(pa, std::u16string(a->Arg, 150))) continue;
        uint32_t o = ent->UserIdx != 0 ? ent->UserIdx : ent->UsVBIdx;
        // Entries without any owner skip the client and user name tests, as the selection does.
        if (o != 0 && (!naiveMatch(pc, std::u16string(EnqUserAt(o)->Client, 3)) ||
                       !naiveMatch(pu, std::u16string(EnqUserAt(o)->Uname, 12))))
          continue;
        // Built field for field as collect builds its line, so both multisets compare directly.
        want.insert(cut(a->Name, 30) + "|" + cut(a->Arg, 150) + "|" + cut(EnqUserAt(o)->Client, 3) + "|" +
                    cut(EnqUserAt(o)->Uname, 12) + "|" + cut(&ent->Mode, 1) + "|" + cut(EnqUserAt(o)->Owner, 58) +
                    "|" + cut(EnqUserAt(ent->UsVBIdx)->Owner, 58));
      }
      // Each query runs twice, once with the method left free to choose and once forced to a full
      // scan, and both runs must give the brute-force result.
      for (int force = 0; force < 2; force++) {
        EnqSelectForceFullScan(force);
        got.clear();
        ASSERT_EQ(EnqInfoMem(pn.c_str(), pa.c_str(), pc.c_str(), pu.c_str()), 0);
        std::multiset<std::string> have(got.begin(), got.end());
        EXPECT_EQ(have, want) << "round " << round << " query " << q << " force " << force << " name ["
                              << cut(pn.c_str(), 30) << "] arg [" << cut(pa.c_str(), 150) << "]";
      }
      // The force is reset so that the next query starts unforced.
      EnqSelectForceFullScan(0);
    }
  }
}

}  // namespace
