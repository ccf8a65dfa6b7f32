// The client call: validation into the request record, refusals with their
// trace and log lines, and what the record holds after each opcode.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "support/text16.h"
#include "text/codepage.h"

namespace {

using lktest::FieldText;

std::u16string field(const ORV_UTF16* f, size_t n) { return std::u16string(f, n); }

// The owner texts and granules of one request, kept alive for the call.
struct Request {
  std::u16string user = FieldText(u"USER-KEY", 58), usvb = FieldText(u"UPD-KEY", 58);
  std::u16string client = u"100", uname = FieldText(u"MILLER", 12), tcode = FieldText(u"TX01", 20),
                 obj = FieldText(u"EOBJ", 16);
  bool noUser = false, noUsvb = false, noClient = false, noUname = false, noTcode = false, noObj = false;
  ORV_UTF16 usTp = 0;
  std::vector<EnqGranule> granules;
  ORV_UTF16 mode = u'E';
  const ORV_UTF16* name = nullptr;
  ORV_UTF16* arg = nullptr;

  void addGranule(ORV_UTF16 m, const std::u16string& n, const std::u16string& a) {
    EnqGranule g{};
    g.Mode[0] = m;
    std::memcpy(g.Name, n.data(), std::min<size_t>(n.size(), 30) * 2);
    std::memcpy(g.Arg, a.data(), std::min<size_t>(a.size(), 150) * 2);
    granules.push_back(g);
  }
  void addGranule(ORV_UTF16 m, const char16_t* n, const char16_t* a) {
    addGranule(m, FieldText(n, 30), FieldText(a, 150));
  }

  EnqOwnerBlock block() {
    EnqOwnerBlock b{};
    b.User = noUser ? nullptr : user.c_str();
    b.UsVB = noUsvb ? nullptr : usvb.c_str();
    b.UsTp = usTp;
    b.Client = noClient ? nullptr : client.c_str();
    b.Uname = noUname ? nullptr : uname.c_str();
    b.Tcode = noTcode ? nullptr : tcode.c_str();
    b.Obj = noObj ? nullptr : obj.c_str();
    b.Mode = mode;
    b.Name = name;
    b.Arg = arg;
    return b;
  }
  int send(ORV_UTF16 opcode, int count = -2, uint32_t sync = 0) {
    EnqOwnerBlock b = block();
    if (count == -2) count = static_cast<int>(granules.size());
    const EnqGranule* g = granules.empty() ? nullptr : granules.data();
    return EnCcEnque3(opcode, 7, sync, &b, count, g);
  }
};

// Routes the trace and the ***LOG lines into a temporary file.
class ClientTest : public ::testing::Test {
 protected:
  // As on the Java road: the enqueue-id object lives in process memory, so
  // these tests make no inter-process objects.
  static void SetUpTestSuite() {
    EnqId_SuppressIpc();
    EnqParamsOnce();
  }
  void SetUp() override {
    trace_ = std::tmpfile();
    ASSERT_NE(trace_, nullptr);
    TrcFileEnq = TrcFileDefault = trace_;
    TrcLevel = 1;
    TrcTimeResolution = 0;
    ProcessLocation = ENQ_COM_DUMMY;
  }
  void TearDown() override {
    TrcFileEnq = TrcFileDefault = nullptr;
    TrcLevel = 0;
    std::fclose(trace_);
  }
  // Everything written to the trace since the last call.
  std::string traced() {
    std::fflush(trace_);
    long end = std::ftell(trace_);
    std::string s(static_cast<size_t>(end - seen_), '\0');
    std::fseek(trace_, seen_, SEEK_SET);
    size_t got = std::fread(s.data(), 1, s.size(), trace_);
    s.resize(got);
    seen_ = end;
    std::fseek(trace_, 0, SEEK_END);
    return s;
  }
  void runRefusals();
  FILE* trace_ = nullptr;
  long seen_ = 0;
};

std::string rcName(int rc) { return std::string(EnqRcName(rc)) + " (" + std::to_string(rc) + ")"; }

}  // namespace

namespace {

// The refusals of the client call: what is changed in a valid lock request
// of one granule, the code and the trace line.
struct RefusalCase {
  const char* what;
  ORV_UTF16 opcode;
  void (*change)(Request&);
  int count;  // -2: the granules added
  int rc;
  const char* line;
};

const std::vector<RefusalCase>& refusalCases() {
  static const std::vector<RefusalCase> cases = {
      {"57-unit owner key", u'1', [](Request& r) { r.user.pop_back(); }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: User = USER-KEY"},
      {"59-unit update key", u'1', [](Request& r) { r.usvb += u"X"; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: UserVB = UPD-KEY"},
      {"missing owner", u'1', [](Request& r) { r.noUser = true; }, -2, ENQ_INVALID_REQUEST,
       "***LOG GE1=> 1 USER [enxxhead"},
      {"missing update owner", u'2', [](Request& r) { r.noUsvb = true; }, -2, ENQ_INVALID_REQUEST,
       "***LOG GE1=> 2 USVB [enxxhead"},
      {"missing update owner on release-all", u'3', [](Request& r) { r.noUsvb = true; }, -2, ENQ_INVALID_REQUEST,
       "***LOG GE1=> 3 USVB [enxxhead"},
      {"missing owner on clean-up", u'4', [](Request& r) { r.noUser = true; }, -2, ENQ_INVALID_REQUEST,
       "***LOG GE1=> 4 USER [enxxhead"},
      {"bad granule mode", u'1', [](Request& r) { r.granules[0].Mode[0] = u'Q'; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter value: Gra[0].Mode = Q"},
      {"bad mode of the second granule", u'2', [](Request& r) { r.addGranule(u'x', u"T2", u"A2"); }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter value: Gra[1].Mode = x"},
      {"unknown opcode", u'K', [](Request&) {}, -2, ENQ_INVALID_REQUEST, "***LOG GE6=> K"},
      {"lock without transaction code", u'1', [](Request& r) { r.noTcode = true; }, -2, ENQ_ERROR,
       "*** ERROR => Missing parameter: Tcode"},
      {"lock without client", u'1', [](Request& r) { r.noClient = true; }, -2, ENQ_ERROR,
       "*** ERROR => Missing parameter: Client"},
      {"lock with a 2-unit client", u'1', [](Request& r) { r.client = u"10"; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Client = 10"},
      {"lock without user name", u'1', [](Request& r) { r.noUname = true; }, -2, ENQ_ERROR,
       "*** ERROR => Missing parameter: Uname"},
      {"lock with a short user name", u'1', [](Request& r) { r.uname = u"MILLER"; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Uname = MILLER"},
      {"lock with a short transaction code", u'1', [](Request& r) { r.tcode = u"TX"; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Tcode = TX"},
      {"lock without object", u'1', [](Request& r) { r.noObj = true; }, -2, ENQ_ERROR,
       "*** ERROR => Missing parameter: Objname"},
      {"release with a short object", u'2', [](Request& r) { r.obj = u"EOBJ"; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Objname = EOBJ"},
      {"bad owner type", u'1', [](Request& r) { r.usTp = u'4'; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter value: UserType = 4"},
      {"short granule name", u'1', [](Request& r) { r.granules[0].Name[29] = 0; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Name = TAB1"},
      {"short granule argument", u'R', [](Request& r) { r.granules[0].Arg[10] = 0; }, -2, ENQ_ERROR,
       "*** ERROR => Invalid parameter length: Arg = KEY1"},
      {"granule without name", u'1', [](Request& r) { r.granules[0].Name[0] = 0; }, -2, ENQ_ERROR,
       "*** ERROR => Missing parameter: Name"},
      {"count without array", u'1', [](Request& r) { r.granules.clear(); }, 2, ENQ_ERROR,
       "*** ERROR => Invalid parameter values: GraArrayLength = 2, GraArray ="},
      {"single granule without name", u'1', [](Request& r) { r.granules.clear(); }, 0, ENQ_ERROR,
       "*** ERROR => Missing parameter: Name"},
      {"count above the record's 40", u'1', [](Request&) {}, 41, ENQ_ERROR,
       "*** ERROR => Invalid parameter values: GraArrayLength = 41"},
      {"negative count", u'3', [](Request&) {}, -1, ENQ_ERROR,
       "*** ERROR => Invalid parameter values: GraArrayLength = -1"},
  };
  return cases;
}

}  // namespace

// Each refusal case through EnCcEnque3.
void ClientTest::runRefusals() {
  for (const RefusalCase& c : refusalCases()) {
    Request r;
    r.addGranule(u'E', u"TAB1", u"KEY1");
    c.change(r);
    traced();
    int rc = r.send(c.opcode, c.count);
    std::string t = traced();
    EXPECT_EQ(rcName(rc), rcName(c.rc)) << c.what;
    EXPECT_NE(t.find(c.line), std::string::npos) << c.what << "\n" << t;
  }
}

TEST_F(ClientTest, RefusalsWithTheirCodeAndLine) { runRefusals(); }

TEST_F(ClientTest, RefusalsAtLevelZeroAreSilentButTheLogStays) {
  TrcLevel = 0;
  Request r;
  r.addGranule(u'E', u"TAB1", u"KEY1");
  r.user.pop_back();
  EXPECT_EQ(r.send(u'1'), ENQ_ERROR);
  EXPECT_EQ(traced(), "");
}

TEST_F(ClientTest, LockRequestFillsTheRecord) {
  Request r;
  r.usTp = u'3';
  r.addGranule(u'X', u"TAB1", u"KEY1");
  r.addGranule(u'S', u"TAB2", u"KEY@");
  EXPECT_EQ(r.send(u'1'), ORV_O_K);
  const EnqGlobalRequest& q = EnqGlobalReq;
  EXPECT_EQ(q.OpCode[0], u'1');
  EXPECT_EQ(q.Operand, 7u);
  EXPECT_EQ(q.OpMode[0], u'1');
  EXPECT_EQ(q.WildcardChar[0], u'@');
  EXPECT_EQ(q.EnqId.EnqTabCreaTime, ENQID_API_INITIAL_VALUE);
  EXPECT_EQ(field(q.User, 59), r.user + u'\0');
  EXPECT_EQ(field(q.UsVB, 59), r.usvb + u'\0');
  EXPECT_EQ(q.UsTp[0], u'3');
  EXPECT_EQ(field(q.Client, 4), std::u16string(u"100") + u'\0');
  EXPECT_EQ(field(q.Uname, 13), r.uname + u'\0');
  EXPECT_EQ(field(q.Tcode, 21), r.tcode + u'\0');
  EXPECT_EQ(field(q.Obj, 17), r.obj + u'\0');
  ASSERT_EQ(q.ActGranules, 2);
  EXPECT_EQ(q.Granule[1].Mode[0], u'S');
  EXPECT_EQ(field(q.Granule[1].Name, 31), FieldText(u"TAB2", 30) + u'\0');
  EXPECT_EQ(field(q.Granule[1].Arg, 151), FieldText(u"KEY@", 150) + u'\0');
}

// A page that can be read followed by one that cannot: put() copies a text so
// that its NUL is the last readable unit, and a look past the NUL ends the test.
class PageEnd {
 public:
  PageEnd() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* a = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    area_ = a == MAP_FAILED ? nullptr : static_cast<char*>(a);
    ok_ = area_ != nullptr && mprotect(area_ + page_, page_, PROT_NONE) == 0;
  }
  ~PageEnd() {
    if (area_ != nullptr) munmap(area_, 2 * page_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  bool ok() const { return ok_; }
  const ORV_UTF16* put(const std::u16string& t) {
    ORV_UTF16* at = reinterpret_cast<ORV_UTF16*>(area_ + page_) - (t.size() + 1);
    std::memcpy(at, t.c_str(), (t.size() + 1) * sizeof(ORV_UTF16));
    return at;
  }

 private:
  size_t page_;
  char* area_ = nullptr;
  bool ok_ = false;
};

// Each owner text placed so that its NUL is the last unit before a page that
// cannot be read: the exact width is taken and one unit less is refused, and
// no check reads past the NUL (a read there would end the test).
TEST_F(ClientTest, OwnerTextsEndingBeforeAnUnreadablePage) {
  PageEnd pageEnd;
  ASSERT_TRUE(pageEnd.ok());
  auto atPageEnd = [&](const std::u16string& t) { return pageEnd.put(t); };
  struct Case {
    const char* what;
    const ORV_UTF16* EnqOwnerBlock::*text;
    std::u16string Request::*value;
    ORV_UTF16* (*stored)();
  };
  const Case cases[] = {
      {"User", &EnqOwnerBlock::User, &Request::user, [] { return EnqGlobalReq.User; }},
      {"UserVB", &EnqOwnerBlock::UsVB, &Request::usvb, [] { return EnqGlobalReq.UsVB; }},
      {"Client", &EnqOwnerBlock::Client, &Request::client, [] { return EnqGlobalReq.Client; }},
      {"Uname", &EnqOwnerBlock::Uname, &Request::uname, [] { return EnqGlobalReq.Uname; }},
      {"Tcode", &EnqOwnerBlock::Tcode, &Request::tcode, [] { return EnqGlobalReq.Tcode; }},
      {"Objname", &EnqOwnerBlock::Obj, &Request::obj, [] { return EnqGlobalReq.Obj; }},
  };
  for (const Case& c : cases) {
    Request r;
    r.addGranule(u'E', u"TAB1", u"KEY1");
    const std::u16string full = r.*c.value;
    EnqOwnerBlock b = r.block();
    b.*c.text = atPageEnd(full);
    EXPECT_EQ(EnCcEnque3(u'1', 0, 0, &b, 1, r.granules.data()), ORV_O_K) << c.what;
    EXPECT_EQ(field(c.stored(), full.size() + 1), full + u'\0') << c.what;
    b.*c.text = atPageEnd(full.substr(0, full.size() - 1));
    traced();
    EXPECT_EQ(EnCcEnque3(u'1', 0, 0, &b, 1, r.granules.data()), ENQ_ERROR) << c.what;
    EXPECT_NE(traced().find("Invalid parameter length: " + std::string(c.what)), std::string::npos) << c.what;
  }
}

// Every length from one unit to three past the width, for each owner text and
// the owner block's own granule: only the width is taken, and the text ends
// before a page that cannot be read, so a look past its NUL ends the test.
// The first units of the page's text are distinct letters: the field holds them.
TEST_F(ClientTest, OwnerTextsOfEveryLengthAroundTheWidth) {
  PageEnd pageEnd;
  ASSERT_TRUE(pageEnd.ok());
  auto atPageEnd = [&](const std::u16string& t) { return pageEnd.put(t); };
  struct Case {
    const char* what;
    void (*put)(EnqOwnerBlock&, const ORV_UTF16*);
    size_t width;
    ORV_UTF16* (*stored)();
  };
  const Case cases[] = {
      {"User", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.User = p; }, 58, [] { return EnqGlobalReq.User; }},
      {"UserVB", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.UsVB = p; }, 58, [] { return EnqGlobalReq.UsVB; }},
      {"Client", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Client = p; }, 3, [] { return EnqGlobalReq.Client; }},
      {"Uname", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Uname = p; }, 12, [] { return EnqGlobalReq.Uname; }},
      {"Tcode", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Tcode = p; }, 20, [] { return EnqGlobalReq.Tcode; }},
      {"Objname", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Obj = p; }, 16, [] { return EnqGlobalReq.Obj; }},
      {"Name", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Name = p; }, 30, [] { return EnqGlobalReq.Granule[0].Name; }},
      {"Arg", [](EnqOwnerBlock& b, const ORV_UTF16* p) { b.Arg = const_cast<ORV_UTF16*>(p); }, 150, [] { return EnqGlobalReq.Granule[0].Arg; }},
  };
  for (const Case& c : cases) {
    for (size_t len = 1; len <= c.width + 3; ++len) {
      std::u16string t;
      for (size_t i = 0; i < len; ++i) t += static_cast<char16_t>(u'A' + i % 26);
      Request r;
      std::u16string name = FieldText(u"TAB1", 30), arg = FieldText(u"KEY1", 150);
      r.name = name.c_str();
      r.arg = arg.data();
      EnqOwnerBlock b = r.block();
      c.put(b, atPageEnd(t));
      traced();
      const int rc = EnCcEnque3(u'1', 0, 0, &b, 0, nullptr);
      if (len == c.width) {
        EXPECT_EQ(rc, ORV_O_K) << c.what;
        EXPECT_EQ(field(c.stored(), len + 1), t + u'\0') << c.what;
      } else {
        EXPECT_EQ(rc, ENQ_ERROR) << c.what << " length " << len;
        EXPECT_NE(traced().find("Invalid parameter length: " + std::string(c.what)), std::string::npos)
            << c.what << " length " << len;
      }
    }
  }
}

TEST_F(ClientTest, OpcodesThatReadNoGranulesLeaveThePreviousOnes) {
  Request r;
  r.addGranule(u'E', u"TAB1", u"KEY1");
  ASSERT_EQ(r.send(u'1'), ORV_O_K);
  Request other;
  other.obj = FieldText(u"OTHER", 16);
  other.usTp = u'1';
  other.client = u"200";
  other.uname = FieldText(u"SMITH", 12);
  EXPECT_EQ(other.send(u'3', 0, 1), ORV_O_K);
  EXPECT_EQ(field(EnqGlobalReq.Obj, 16), r.obj);
  EXPECT_EQ(EnqGlobalReq.UsTp[0], u'2');
  EXPECT_EQ(EnqGlobalReq.ActGranules, 1);
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'1');  // sync 1 waits

  // A release keeps client, user name and transaction code of the last lock.
  other.addGranule(u'E', u"TAB1", u"KEY1");
  EXPECT_EQ(other.send(u'2', -2, 0), ORV_O_K);
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'0');
  EXPECT_EQ(field(EnqGlobalReq.Client, 3), u"100");
  EXPECT_EQ(field(EnqGlobalReq.Uname, 12), r.uname);
}

TEST_F(ClientTest, AnImpossibleCountCopiesNothing) {
  Request first;
  first.addGranule(u'E', u"TAB1", u"KEY1");
  ASSERT_EQ(first.send(u'1'), ORV_O_K);
  EnqGlobalRequest before = EnqGlobalReq;
  Request big;
  for (int i = 0; i < 41; ++i) big.addGranule(u'E', u"TABX", u"KEYX");
  EXPECT_EQ(big.send(u'1'), ENQ_ERROR);
  EXPECT_EQ(std::memcmp(&before, &EnqGlobalReq, sizeof before), 0);

  // 40 granules fill the record exactly.
  big.granules.pop_back();
  EXPECT_EQ(big.send(u'1'), ORV_O_K);
  EXPECT_EQ(EnqGlobalReq.ActGranules, 40);
}

TEST_F(ClientTest, ListingSelectsWithBlanksAndDefaultMode) {
  Request r;
  r.noObj = true;
  r.mode = u' ';
  r.client = u"1";
  r.uname = u"VERYLONGUSERNAME";
  EXPECT_EQ(r.send(u'Q', 0), ORV_O_K);
  const EnqGlobalRequest& q = EnqGlobalReq;
  EXPECT_EQ(q.ActGranules, 1);
  EXPECT_EQ(q.Granule[0].Mode[0], u'E');
  EXPECT_EQ(field(q.Granule[0].Name, 31), FieldText(u"", 30) + u'\0');
  EXPECT_EQ(field(q.Granule[0].Arg, 151), FieldText(u"", 150) + u'\0');
  EXPECT_EQ(field(q.Obj, 16), FieldText(u"", 16));
  EXPECT_EQ(field(q.Client, 4), std::u16string(u"1  ") + u'\0');
  EXPECT_EQ(field(q.Uname, 13), std::u16string(u"VERYLONGUSER") + u'\0');

  // A listing with two granules is logged and refused with 4.
  Request two;
  two.addGranule(u'E', u"TAB1", u"KEY1");
  two.addGranule(u'E', u"TAB2", u"KEY2");
  traced();
  EXPECT_EQ(two.send(u'Q'), ENQ_INVALID_REQUEST);
  EXPECT_NE(traced().find("***LOG GE1=>"), std::string::npos);
}

TEST_F(ClientTest, LocationsOtherThanDummyAreRefusedUntilTheirRoadExists) {
  Request r;
  r.addGranule(u'E', u"TAB1", u"KEY1");
  // The external-form road refuses the remote and unresolved locations with
  // its own lines (LOCAL runs on the table now).
  for (int loc : {ENQ_COM_REMOTESA, ENQ_COM_INVALID}) {
    ProcessLocation = loc;
    traced();
    EXPECT_EQ(r.send(u'1'), ENQ_ERROR) << EnqLocationName(loc);
  }
  // A listing on an unresolved location answers 4.
  ProcessLocation = ENQ_COM_OPTIMIZE;
  EXPECT_EQ(r.send(u'Q'), ENQ_INVALID_REQUEST);
}

TEST_F(ClientTest, StampAndEnqueueIdRequests) {
  Request r;
  EnqGlobalReq.Stamp[0] = 1;
  EnqGlobalReq.Stamp[1] = 22;
  EnqGlobalReq.Stamp[2] = 333;
  EXPECT_EQ(r.send(u'N', 0), ORV_O_K);
  EXPECT_EQ(EnqLastStamp[2], 333u);
  EXPECT_EQ(lktest::A(EnqFullStamp), "00001000000022000000333");

  // 'G' without an area runs the operation and answers 8; with one it gets 16 bytes.
  EXPECT_EQ(r.send(u'G', 0), ENQ_ERROR);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'G');
  int32_t area[4] = {1, 2, 3, 4};
  r.arg = reinterpret_cast<ORV_UTF16*>(area);
  EXPECT_EQ(r.send(u'J', 0), ORV_O_K);
  for (int32_t w : area) EXPECT_EQ(w, ENQID_API_INITIAL_VALUE);
}

TEST_F(ClientTest, AdministrativeLettersPassAndTheRestAreLogged) {
  Request r;
  for (char16_t op : std::u16string(u"-ABCDEOVXYZxyz09P")) {
    EXPECT_EQ(r.send(op, 0), ORV_O_K) << static_cast<char>(op);
  }
  for (char16_t op : std::u16string(u"78FSTq")) {
    traced();
    EXPECT_EQ(r.send(op, 0), ENQ_INVALID_REQUEST) << static_cast<char>(op);
    EXPECT_NE(traced().find(std::string("***LOG GE6=> ") + static_cast<char>(op)), std::string::npos);
  }
}

TEST_F(ClientTest, NullOwnerBlockIsRefused) {
  EXPECT_EQ(EnCcEnque3(u'1', 0, 0, nullptr, 0, nullptr), ENQ_ERROR);
}

// A caller may hand the record's own fields as its texts: each is checked
// and taken like a text from anywhere else, with the same trace.
TEST_F(ClientTest, RecordsOwnFieldsAreTakenLikeAnyText) {
  Request want;
  want.usTp = u'3';
  want.addGranule(u'X', u"TAB1", u"KEY1");
  EnqGlobalRequest& q = EnqGlobalReq;
  auto put = [](ORV_UTF16* f, const std::u16string& t) {
    std::memcpy(f, t.data(), t.size() * sizeof(ORV_UTF16));
    f[t.size()] = 0;
  };
  auto convert = [&] {
    put(q.User, want.user);
    put(q.UsVB, want.usvb);
    put(q.Client, want.client);
    put(q.Uname, want.uname);
    put(q.Tcode, want.tcode);
    put(q.Obj, want.obj);
    q.Granule[0] = want.granules[0];
  };
  EnqOwnerBlock b{};
  b.User = q.User;
  b.UsVB = q.UsVB;
  b.Client = q.Client;
  b.Uname = q.Uname;
  b.Tcode = q.Tcode;
  b.Obj = q.Obj;
  b.UsTp = u'3';
  convert();
  ASSERT_EQ(rcName(EnCcEnque3(u'1', 7, 1, &b, 1, q.Granule)), rcName(ORV_O_K));  // first-request lines
  TrcLevel = 3;
  convert();
  traced();
  ASSERT_EQ(rcName(EnCcEnque3(u'1', 7, 1, &b, 1, q.Granule)), rcName(ORV_O_K));
  // The traces name the granule array's address: not part of the comparison.
  auto withoutAddress = [](const std::string& t) {
    return std::regex_replace(t, std::regex("GraArray=0x[0-9a-f]+"), "GraArray=@");
  };
  const std::string viaRecord = withoutAddress(traced());
  EXPECT_NE(viaRecord.find("...Granule 0: TAB1"), std::string::npos) << viaRecord;
  EXPECT_EQ(field(q.User, 59), want.user + u'\0');
  EXPECT_EQ(field(q.Tcode, 21), want.tcode + u'\0');
  EXPECT_EQ(q.UsTp[0], u'3');
  ASSERT_EQ(q.ActGranules, 1);
  EXPECT_EQ(field(q.Granule[0].Arg, 151), FieldText(u"KEY1", 150) + u'\0');
  // The same texts from the caller's own memory write the same trace.
  ASSERT_EQ(rcName(want.send(u'1', 1, 1)), rcName(ORV_O_K));
  EXPECT_EQ(withoutAddress(traced()), viaRecord);
  TrcLevel = 1;

  // A record field with NUL first is not given, as for every caller.
  convert();
  q.Granule[0].Name[0] = 0;
  EXPECT_EQ(rcName(EnCcEnque3(u'1', 7, 1, &b, 1, q.Granule)), rcName(ENQ_ERROR));
  EXPECT_NE(traced().find("*** ERROR => Missing parameter: Name"), std::string::npos);
  // A record field cut short by a NUL is measured and refused; the refused
  // object name is shown before its field is blanked.
  convert();
  q.Obj[5] = 0;
  EXPECT_EQ(rcName(EnCcEnque3(u'1', 7, 1, &b, 1, q.Granule)), rcName(ENQ_ERROR));
  EXPECT_NE(traced().find("*** ERROR => Invalid parameter length: Objname = " +
                          std::string(want.obj.begin(), want.obj.begin() + 5)),
            std::string::npos);
  EXPECT_EQ(field(q.Obj, ENQ_OBJ_LN + 1), std::u16string(ENQ_OBJ_LN, u' ') + u'\0');
  convert();
  q.User[57] = 0;
  EXPECT_EQ(rcName(EnCcEnque3(u'1', 7, 1, &b, 1, q.Granule)), rcName(ENQ_ERROR));
  EXPECT_NE(traced().find("*** ERROR => Invalid parameter length: User = USER-KEY"), std::string::npos);
}
