// The listing native through the fake JNI function table: the strings of
// each line are released after its "add", a missing "add" is traced and never
// called, a Java exception stops the listing; the lines of a local table come
// to Java as the table holds them; and the listing owner key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "jni/bridge.h"
#include "jni/listing.h"
#include "os/osseam.h"
#include "fake_jni.h"
#include "support/heap_table.h"
#include "support/text16.h"
#include "support/trace_capture.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring, jstring,
                                                                               jstring, jstring);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(JNIEnv*, jobject, jchar, jint, jint,
                                                                             jstring, jstring, jchar, jstring,
                                                                             jstring, jstring, jstring, jobjectArray);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetStamp(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableSetTrace(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(JNIEnv*, jobject, jint, jstring);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableNativeInfo(JNIEnv*, jobject, jint);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastEnq(JNIEnv*, jobject);
}

namespace {

using jnitest::vm;

class ListingNative : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = jnitest::FakeVm{};
    saved_ = EqBridge.diagLevel;
    EqBridge.diagLevel = 1;  // the four test lines: no table is read
    TrcLevel = 0;
  }
  void TearDown() override { EqBridge.diagLevel = saved_; }
  int List(uintptr_t obj) {
    return Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&e_.env, reinterpret_cast<jobject>(obj),
                                                                      nullptr, nullptr, nullptr, nullptr);
  }
  jnitest::FakeEnv e_;
  int32_t saved_ = 0;
};

TEST_F(ListingNative, EachLinesStringsAreReleasedAfterItsAdd) {
  EXPECT_EQ(List(0x501), 0);
  EXPECT_EQ(vm.Calls("add"), 4);
  EXPECT_EQ(vm.liveStrings, 0);
  EXPECT_EQ(vm.maxLiveStrings, 10);  // one line's ten strings at most
}

TEST_F(ListingNative, MissingAddIsNeverCalled) {
  vm.missing = {"add"};
  EXPECT_EQ(List(0x601), 0);
  EXPECT_EQ(vm.Calls("add"), 0);
  EXPECT_FALSE(vm.pending) << "the lookup's exception is cleared";
}

TEST_F(ListingNative, AnExceptionInAddStopsTheListing) {
  vm.throwAfter = "add";
  EXPECT_EQ(List(0x701), 0);
  EXPECT_EQ(vm.Calls("add"), 1);
  EXPECT_TRUE(vm.pending) << "Java sees the exception on return";
  EXPECT_EQ(vm.liveStrings, 0);
  // The next listing works again.
  vm.throwAfter.clear();
  vm.pending = false;
  EXPECT_EQ(List(0x701), 0);
  EXPECT_EQ(vm.Calls("add"), 5);
}

// A listing of a table in process memory: the lines are held while the
// selection runs and go to "add" afterwards.
class LocalListing : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = jnitest::FakeVm{};
    savedDiag_ = EqBridge.diagLevel;
    savedLoc_ = ProcessLocation;
    EqBridge.diagLevel = 0;
    TrcLevel = 0;
    EnqId_SuppressIpc();
    EnqParamsOnce();  // before the location is set: the parameters would set it again
    ProcessLocation = ENQ_COM_LOCAL;
    table_ = std::make_unique<lktest::HeapTable>(2 * 1024 * 1024);
    ASSERT_TRUE(table_->ok());
  }
  void TearDown() override {
    table_.reset();
    ProcessLocation = savedLoc_;
    EqBridge.diagLevel = savedDiag_;
  }
  // A lock on name + arg (each blank-filled unless it fills its width) of
  // owner `user` with its client, user name and transaction code.
  void Lock(const std::u16string& name, const std::u16string& arg, const std::u16string& user, ORV_UTF16 mode = u'E') {
    uint32_t e = lktest::SetLock(lktest::FieldText(name, ENQ_NAME_LN) + lktest::FieldText(arg, ENQ_ARG_LN),
                                 lktest::FieldText(user, ENQ_KEY_LN), u"", mode);
    ASSERT_NE(e, 0u);
    EnqEntry* ent = EnqEntryAt(e);
    lktest::FieldText(u"OBJ", ENQ_OBJ_LN).copy(ent->Obj, ENQ_OBJ_LN);
    EnqUserRec* u = EnqUserAt(ent->UserIdx);
    lktest::FieldText(u"100", ENQ_CLIENT_LN).copy(u->Client, ENQ_CLIENT_LN);
    lktest::FieldText(u"MILLER", ENQ_UNAME_LN).copy(u->Uname, ENQ_UNAME_LN);
    lktest::FieldText(u"TX01", ENQ_TCODE_LN).copy(u->Tcode, ENQ_TCODE_LN);
  }
  // The lines "add" received (the ten strings of each), sorted.
  // With a name, the lines of that lock name only.
  std::vector<std::vector<std::u16string>> List(const std::u16string& name = u"") {
    vm.strings.clear();
    jnitest::FakeEnv e;
    Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&e.env, jnitest::Object(0x801), nullptr, nullptr,
                                                             name.empty() ? nullptr : jnitest::JString(name), nullptr);
    std::vector<std::vector<std::u16string>> lines;
    for (size_t i = 0; i + 10 <= vm.strings.size(); i += 10)
      lines.emplace_back(vm.strings.begin() + long(i), vm.strings.begin() + long(i + 10));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::unique_ptr<lktest::HeapTable> table_;
  int32_t savedDiag_ = 0, savedLoc_ = 0;
};

TEST_F(LocalListing, FieldsArriveAtTheirWidthWithTheirTrailingBlanks) {
  const std::u16string user = u"OWNER-ONE";
  const std::u16string nameFull = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 units, no blank
  const std::u16string argFull(ENQ_ARG_LN, u'Z');
  const std::u16string nameWide(ENQ_NAME_LN, u'\u4e2d');
  const std::u16string argWide = std::u16string(ENQ_ARG_LN - 2, u'\u20ac') + u"\U0001F512";
  const std::u16string wild =
      std::u16string(u"W") + char16_t(0xFFFF) + u"X" + char16_t(0x7F7F) + char16_t(0x7FFF) + u" " + char16_t(0xFFFF);
  const std::u16string cut = std::u16string(u"AB") + char16_t(0) + u"CD";
  std::u16string lateCut(ENQ_ARG_LN, u'Y');
  lateCut[147] = 0;
  const struct {
    std::u16string name, arg;
    ORV_UTF16 mode;
    std::u16string wantName, wantArg;  // as "add" receives them
  } cases[] = {
      {u"T1", u"K1", u'E', lktest::FieldText(u"T1", ENQ_NAME_LN), lktest::FieldText(u"K1", ENQ_ARG_LN)},
      {nameFull, argFull, u'X', nameFull, argFull},                               // nothing to cut
      // Wider than UTF-8 buffers of 70 and 310 bytes (90 and 448 bytes): whole, a
      // pair in the last two units.
      {nameWide, argWide, u'E', nameWide, argWide},
      {u"T2", u"", u'S', lktest::FieldText(u"T2", ENQ_NAME_LN), lktest::FieldText(u"", ENQ_ARG_LN)},   // all blanks
      {u"T3", u"A B  C", u'E', lktest::FieldText(u"T3", ENQ_NAME_LN), lktest::FieldText(u"A B  C", ENQ_ARG_LN)},  // inner blanks stay
      {u"T4", wild, u'E', lktest::FieldText(u"T4", ENQ_NAME_LN), lktest::FieldText(u"W@X@@ @", ENQ_ARG_LN)},  // stored wildcards
      {u"T5", cut, u'E', lktest::FieldText(u"T5", ENQ_NAME_LN), u"AB"},                       // cut at a NUL
      {u"T6", lateCut, u'E', lktest::FieldText(u"T6", ENQ_NAME_LN), lateCut.substr(0, 147)},  // NUL near the end
      {u"T7", u"ABCDEFGHI", u'E', lktest::FieldText(u"T7", ENQ_NAME_LN), lktest::FieldText(u"ABCDEFGHI", ENQ_ARG_LN)},
      {u"T8", u"ABCDEF", u'E', lktest::FieldText(u"T8", ENQ_NAME_LN), lktest::FieldText(u"ABCDEF", ENQ_ARG_LN)},
      // Kept lengths of 1, 3 and 4 units, and of whole blocks of eight (8 and 16 units).
      {u"T9", u"A", u'E', lktest::FieldText(u"T9", ENQ_NAME_LN), lktest::FieldText(u"A", ENQ_ARG_LN)},
      {u"TA", u"ABC", u'E', lktest::FieldText(u"TA", ENQ_NAME_LN), lktest::FieldText(u"ABC", ENQ_ARG_LN)},
      {u"TB", u"ABCD", u'E', lktest::FieldText(u"TB", ENQ_NAME_LN), lktest::FieldText(u"ABCD", ENQ_ARG_LN)},
      {u"TABLE008", u"ABCDEFGHIJKLMNOP", u'E', lktest::FieldText(u"TABLE008", ENQ_NAME_LN),
       lktest::FieldText(u"ABCDEFGHIJKLMNOP", ENQ_ARG_LN)},
  };
  std::vector<std::vector<std::u16string>> want;
  for (const auto& c : cases) {
    Lock(c.name, c.arg, user, c.mode);
    want.push_back({c.wantName, std::u16string(1, c.mode), c.wantArg, lktest::FieldText(user, ENQ_KEY_LN), u"",
                    lktest::FieldText(u"OBJ", ENQ_OBJ_LN), u"100", lktest::FieldText(u"MILLER", ENQ_UNAME_LN),
                    lktest::FieldText(u"TX01", ENQ_TCODE_LN), u""});  // no backup type: an empty string
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(), want);
  EXPECT_EQ(vm.Calls("add"), int(std::size(cases)));
  EXPECT_EQ(vm.liveStrings, 0);
  // With the line trace the lines go one at a time, each traced first.
  TrcLevel = 2;
  EXPECT_EQ(List(), want);
  TrcLevel = 0;
  EXPECT_EQ(vm.liveStrings, 0);
}

TEST_F(LocalListing, AnExceptionInAddStopsTheLinesAfterIt) {
  // An exception at the first line, at the last one or at any line between
  // ends the listing there.
  const int n = 100;
  for (int i = 0; i < n; ++i)
    Lock(u"TABLE", u"K" + lktest::U16(std::to_string(i)), u"OWNER-" + std::u16string(1, char16_t(u'A' + i % 7)));
  for (int at : {1, 31, 32, 33, 40, 64, 100}) {
    vm = jnitest::FakeVm{};
    vm.throwAfter = "add";
    vm.throwFrom = at;
    List();
    EXPECT_EQ(vm.Calls("add"), at) << at;
    EXPECT_TRUE(vm.pending) << at;
    EXPECT_EQ(vm.liveStrings, 0) << at;
  }
  vm = jnitest::FakeVm{};
  EXPECT_EQ(List().size(), size_t(n)) << "the next listing brings every line";
  EXPECT_LE(EqBridge.upcallTime, EqBridge.lastCallTime);
}

TEST_F(LocalListing, ManyFullLinesComeWholeInEveryListing) {
  // Lines without blanks take the most room: they fill several of the
  // blocks that hold them, and the second listing reuses what the first left.
  const int n = 700;
  std::vector<std::u16string> args;
  for (int i = 0; i < n; ++i) {
    std::string digits = std::to_string(100000 + i);
    std::u16string a = std::u16string(digits.begin(), digits.end()) + std::u16string(ENQ_ARG_LN - digits.size(), u'#');
    args.push_back(a);
    Lock(u"TABLE", a, u"OWNER-" + std::u16string(1, char16_t(u'A' + i % 26)));
  }
  std::sort(args.begin(), args.end());
  for (int round = 0; round < 2; ++round) {
    auto lines = List();
    ASSERT_EQ(lines.size(), size_t(n)) << "round " << round;
    std::vector<std::u16string> got;
    for (const auto& l : lines) got.push_back(l[2]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, args) << "round " << round;
  }
  // The blocks of the long listings stay; a short listing after them brings
  // its own lines and nothing the long ones left there, and a long one after
  // it brings every line again.
  Lock(u"SHORT", u"ONE", u"OWNER-S");
  auto shortLines = List(u"SHORT");
  ASSERT_EQ(shortLines.size(), 1u);
  EXPECT_EQ(shortLines[0][2], lktest::FieldText(u"ONE", ENQ_ARG_LN));
  EXPECT_EQ(List().size(), size_t(n + 1));
}

TEST_F(LocalListing, ALineSinkMayStartAListingOfItsOwn) {
  // Java's lock is re-entrant: "add" may list again on the same thread. On a
  // local table the inner listing runs with lines and buffers of its own;
  // while the request of a listing runs (a remote table's lines arrive
  // during it) an inner listing is refused with 4. Either way the outer
  // listing brings every one of its lines, and only its own.
  const int n = 100;  // several batches, the inner listing inside the first
  std::vector<std::u16string> outerArgs;
  for (int i = 0; i < n; ++i) {
    outerArgs.push_back(lktest::FieldText(u"K" + lktest::U16(std::to_string(i)), ENQ_ARG_LN));
    Lock(u"OUTER", outerArgs.back(), u"OWNER-" + std::u16string(1, char16_t(u'A' + i % 7)));
  }
  std::sort(outerArgs.begin(), outerArgs.end());
  for (int i = 0; i < 40; ++i)
    Lock(u"INNER", u"J" + lktest::U16(std::to_string(i)), u"INNER-OWNER-" + lktest::U16(std::to_string(i)));
  const struct {
    int32_t location;
    int innerRc, innerLines;
  } cases[] = {{ENQ_COM_LOCAL, 0, 40}, {ENQ_COM_SHORTCUT_FOR_TEST, ENQ_INVALID_REQUEST, 0}};
  const std::u16string outerName = u"OUTER", innerName = u"INNER";
  for (const auto& c : cases) {
    ProcessLocation = c.location;
    for (int round = 0; round < 2; ++round) {  // the second listing reuses what the first kept
      vm = jnitest::FakeVm{};
      jnitest::FakeEnv e;
      int innerRc = -1;
      size_t innerFrom = 0, innerTo = 0;
      vm.inCall = [&](const std::string& name) {
        if (name != "add" || vm.Calls("add") != 1) return;
        innerFrom = vm.strings.size();
        innerRc = Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(
            &e.env, jnitest::Object(0x801), nullptr, nullptr, jnitest::JString(innerName), nullptr);
        innerTo = vm.strings.size();
      };
      EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(
                    &e.env, jnitest::Object(0x801), nullptr, nullptr, jnitest::JString(outerName), nullptr),
                0);
      EXPECT_EQ(innerRc, c.innerRc) << c.location;
      EXPECT_EQ(int(innerTo - innerFrom), 10 * c.innerLines) << c.location;
      std::vector<std::u16string> args;
      int foreign = 0;  // lines of one listing in the other's place
      for (size_t i = 0; i + 10 <= vm.strings.size(); i += 10) {
        const bool inner = i >= innerFrom && i < innerTo;
        if (vm.strings[i] != lktest::FieldText(inner ? innerName : outerName, ENQ_NAME_LN)) ++foreign;
        if (!inner) args.push_back(vm.strings[i + 2]);
      }
      EXPECT_EQ(foreign, 0) << c.location << " round " << round;
      std::sort(args.begin(), args.end());
      EXPECT_EQ(args, outerArgs) << c.location << " round " << round;
      EXPECT_EQ(vm.liveStrings, 0);
      EXPECT_FALSE(vm.pending);
    }
  }
}

TEST_F(LocalListing, AListingOfAnotherThreadWhileOneRunsIsRefused) {
  // A line sink that waits on the class's lock lets another thread in while
  // its listing is suspended. That thread's listing is refused with 4 and a
  // trace line (the listings' state is one chain on the first thread's
  // stack); the suspended listing brings all its lines, and listings of
  // either thread work afterwards.
  const int n = 30;
  for (int i = 0; i < n; ++i) Lock(u"OUTER", u"K" + lktest::U16(std::to_string(i)), u"OWNER-A");
  const jobject self = jnitest::Object(0x801);
  for (int32_t location : {ENQ_COM_LOCAL, ENQ_COM_SHORTCUT_FOR_TEST}) {
    ProcessLocation = location;
    vm = jnitest::FakeVm{};
    jnitest::FakeEnv first, second;  // two threads: an env each
    lktest::TraceCapture trc(1);
    int otherRc = -1;
    vm.inCall = [&](const std::string& name) {
      if (name != "add" || vm.Calls("add") != 1) return;
      otherRc = Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&second.env, self, nullptr, nullptr,
                                                                         nullptr, nullptr);
    };
    EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&first.env, self, nullptr, nullptr, nullptr,
                                                                       nullptr),
              0);
    EXPECT_EQ(otherRc, ENQ_INVALID_REQUEST) << location;
    EXPECT_EQ(vm.Calls("add"), n) << location;
    EXPECT_NE(trc.Text().find("called while a listing of another thread runs, refused"), std::string::npos)
        << location << trc.Text();
    vm.inCall = nullptr;
    ProcessLocation = ENQ_COM_LOCAL;
    EXPECT_EQ(List().size(), size_t(n)) << location;  // a thread of its own
    EXPECT_EQ(vm.liveStrings, 0);
    EXPECT_FALSE(vm.pending);
  }
}

TEST_F(LocalListing, ALineSinkMayCallOnlyTheNativesThatLeaveTheClientAlone) {
  // From the first line of a listing, each native in turn. While the
  // listing's request runs (the in-process server hands its lines over during
  // it, as a remote server does) every native that would send a request
  // through the client is refused with 4 and a trace line, and sends
  // nothing; the others work. On a local table the lines go to Java after
  // the request, so every native works. Either way the outer listing brings
  // all its lines with their owners' fields as the table held them, although
  // a lock from the sink refilled the request record with other ones.
  using lktest::FieldText;
  const int n = 100;
  const std::u16string outerName = u"OUTER", sinkName = u"SINK";
  std::vector<std::u16string> outerArgs;
  for (int i = 0; i < n; ++i) {
    outerArgs.push_back(FieldText(u"K" + lktest::U16(std::to_string(i)), ENQ_ARG_LN));
    Lock(outerName, outerArgs.back(), u"OWNER-A");
  }
  std::sort(outerArgs.begin(), outerArgs.end());
  jnitest::FakeEnv e;
  const jobject self = jnitest::Object(0x801);
  const std::u16string other = u"SINKOWNER" + std::u16string(49, u'1'), otherVb = u"SINKOWNER" + std::u16string(49, u'2');
  const std::u16string cli = u"300", uname = u"SINKUSER", tcode = u"SINKTX", obj = u"SINKOBJ", mode = u"E";
  std::u16string key;  // a fresh argument per call: a lock that went through shows in the table
  jnitest::FakeGranule g{mode, sinkName, u""};
  jnitest::FakeGranuleArray ga{&g, 1};
  auto op = [&](jchar opcode) {
    g.arg = key;
    return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(
        &e.env, self, opcode, 0, 1, jnitest::JString(other), jnitest::JString(otherVb), u'3', jnitest::JString(cli),
        jnitest::JString(uname), jnitest::JString(tcode), jnitest::JString(obj), jnitest::JArray(ga)));
  };
  ORV_UTF16 keyBefore[ENQ_KEY_LN];
  const struct {
    const char* native;
    std::function<long()> call;
    bool sendsRequest;
    long rc;               // its answer when it works
    const char* upcall;    // the method it calls back, also when refused
  } natives[] = {
      {"lock", [&] { return op(OPCODE_ENQUE); }, true, 0, nullptr},
      {"verify", [&] { return op(OPCODE_VERIFY); }, true, 0, nullptr},
      {"stamp", [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetStamp(&e.env, self)); },
       true, 0, "sendStamp"},
      {"owner ids renewed",
       [&] {
         GetENKey(keyBefore);
         return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&e.env, self, 3));
       },
       false, 0, "sendOwnerIDs"},
      {"trace level", [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableSetTrace(&e.env, self, 1)); },
       false, 0, nullptr},
      {"properties", [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&e.env, self)); },
       false, 0, "sendProperties"},
      {"config",
       [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(&e.env, self, 0, nullptr)); },
       false, 0, "sendTypeAndStringPair"},
      {"native info",
       [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableNativeInfo(&e.env, self, 0)); }, false,
       5, nullptr},
      {"clock", [&] { return long(Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(&e.env, self) > 0); },
       false, 1, nullptr},
  };
  int round = 0;
  for (int32_t location : {ENQ_COM_LOCAL, ENQ_COM_SHORTCUT_FOR_TEST}) {
    for (const auto& c : natives) {
      const std::string what = std::string(c.native) + (location == ENQ_COM_LOCAL ? " LOCAL" : " SHORTCUT");
      const bool refused = c.sendsRequest && location != ENQ_COM_LOCAL;
      key = u"KEY" + lktest::U16(std::to_string(++round));
      ProcessLocation = location;
      lktest::TraceCapture trc(1);
      vm = jnitest::FakeVm{};
      vm.strings.clear();
      long rc = -1;
      size_t sinkFrom = 0, sinkTo = 0;  // what the native's upcalls made
      vm.inCall = [&](const std::string& name) {
        if (name != "add" || vm.Calls("add") != 1) return;
        sinkFrom = vm.strings.size();
        rc = c.call();
        sinkTo = vm.strings.size();
      };
      EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&e.env, self, nullptr, nullptr,
                                                                         jnitest::JString(outerName), nullptr),
                0)
          << what;
      vm.inCall = nullptr;
      EXPECT_EQ(rc, refused ? long(ENQ_INVALID_REQUEST) : c.rc) << what;
      // The listing and the native from its sink each held the class's lock
      // while they ran (every upcall under it) and left it on return.
      EXPECT_EQ(vm.monitorEnters, 2) << what;
      EXPECT_EQ(vm.monitorDepth, 0) << what;
      EXPECT_EQ(vm.upcallsOutsideLock, 0) << what;
      if (c.upcall != nullptr) {
        EXPECT_GE(vm.Calls(c.upcall), 1) << what;
      }
      EXPECT_EQ(trc.Text().find("called from the line sink of a listing whose request runs, refused") !=
                    std::string::npos,
                refused)
          << what << "\n" << trc.Text();
      std::vector<std::u16string> args;
      int wrong = 0;  // lines not of the outer listing, or with other owner fields
      for (size_t i = 0; i + 10 <= vm.strings.size(); i += 10) {
        if (i >= sinkFrom && i < sinkTo) i = sinkTo;
        if (i + 10 > vm.strings.size()) break;
        auto l = [&](size_t k) -> const std::u16string& { return vm.strings[i + k]; };
        if (l(0) != FieldText(outerName, ENQ_NAME_LN) || l(3) != FieldText(u"OWNER-A", ENQ_KEY_LN) ||
            l(6) != u"100" || l(7) != FieldText(u"MILLER", ENQ_UNAME_LN) || l(8) != FieldText(u"TX01", ENQ_TCODE_LN))
          ++wrong;
        args.push_back(l(2));
      }
      EXPECT_EQ(wrong, 0) << what;
      std::sort(args.begin(), args.end());
      EXPECT_EQ(args, outerArgs) << what;
      EXPECT_EQ(vm.liveStrings, 0) << what;
      EXPECT_FALSE(vm.pending) << what;
      // Whether the lock went through: its argument in the table.
      if (c.native == std::string("lock")) {
        ProcessLocation = ENQ_COM_LOCAL;
        vm = jnitest::FakeVm{};
        const auto sink = List(sinkName);
        size_t found = 0;
        for (const auto& l : sink) found += l[2] == FieldText(key, ENQ_ARG_LN) && l[3] == other;
        EXPECT_EQ(found, refused ? 0u : 1u) << what;
      }
      if (c.native == std::string("owner ids renewed")) {
        ORV_UTF16 keyAfter[ENQ_KEY_LN];
        GetENKey(keyAfter);
        EXPECT_NE(std::u16string(keyBefore, keyBefore + ENQ_KEY_LN), std::u16string(keyAfter, keyAfter + ENQ_KEY_LN))
            << what;
      }
    }
  }
}

TEST_F(LocalListing, EachLineNamesItsOwnersFieldsAsTheyAreNow) {
  // Owners whose lines alternate, then two lines of one owner one after the
  // other; one owner with an update owner and one without, and lines of one
  // owner with two update owners in turn. Between two listings one owner's
  // user name and transaction code change.
  using lktest::FieldText;
  struct Owner {
    std::u16string key, client, uname;
    std::u16string tcode;  // as stored (20 units)
  };
  Owner a{u"OWNER-A", u"100", u"MILLER", FieldText(u"TX01", ENQ_TCODE_LN)};
  Owner b{u"OWNER-B", u"200", u"SMITH", FieldText(u"TX02", ENQ_TCODE_LN)};
  const struct {
    const char16_t* arg;
    Owner* owner;
    std::u16string usvb;
  } locks[] = {{u"K1", &a, u"UPDATE-A"}, {u"K4", &b, u""},         {u"K2", &a, u"UPDATE-A"},
               {u"K5", &b, u""},         {u"K3", &a, u"UPDATE-A"}, {u"K6", &a, u"UPDATE-A"},
               {u"K7", &a, u"UPDATE-C"}, {u"K8", &a, u"UPDATE-A"}, {u"K9", &a, u"UPDATE-C"}};
  auto setFields = [](uint32_t slot, const Owner& o) {
    EnqUserRec* u = EnqUserAt(slot);
    FieldText(o.client, ENQ_CLIENT_LN).copy(u->Client, ENQ_CLIENT_LN);
    FieldText(o.uname, ENQ_UNAME_LN).copy(u->Uname, ENQ_UNAME_LN);
    o.tcode.copy(u->Tcode, ENQ_TCODE_LN);
  };
  std::vector<uint32_t> ownerOf;
  for (const auto& l : locks) {
    uint32_t e = lktest::SetLock(FieldText(u"T", ENQ_NAME_LN) + FieldText(l.arg, ENQ_ARG_LN),
                                 FieldText(l.owner->key, ENQ_KEY_LN),
                                 l.usvb.empty() ? u"" : FieldText(l.usvb, ENQ_KEY_LN));
    ASSERT_NE(e, 0u);
    lktest::FieldText(u"OBJ", ENQ_OBJ_LN).copy(EnqEntryAt(e)->Obj, ENQ_OBJ_LN);
    ownerOf.push_back(EnqEntryAt(e)->UserIdx);
    setFields(ownerOf.back(), *l.owner);
  }
  auto want = [&]() {
    std::vector<std::vector<std::u16string>> lines;
    for (const auto& l : locks) {
      const Owner& o = *l.owner;
      const size_t tcodeLen = std::min(o.tcode.find(u'\0'), size_t(ENQ_TCODE_LN));
      lines.push_back({FieldText(u"T", ENQ_NAME_LN), u"E", FieldText(l.arg, ENQ_ARG_LN), FieldText(o.key, ENQ_KEY_LN),
                       l.usvb.empty() ? u"" : FieldText(l.usvb, ENQ_KEY_LN), FieldText(u"OBJ", ENQ_OBJ_LN), o.client,
                       FieldText(o.uname, ENQ_UNAME_LN), o.tcode.substr(0, tcodeLen), u""});
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(List(), want());
  a.uname = u"JONES";
  a.tcode = FieldText(std::u16string(u"T") + char16_t(0) + u"X", ENQ_TCODE_LN);  // cut at its NUL
  setFields(ownerOf[0], a);
  EXPECT_EQ(List(), want());
  a.tcode = FieldText(u"TRANSACTION-CODE-X", ENQ_TCODE_LN);
  a.tcode[17] = 0;  // cut near its end
  setFields(ownerOf[0], a);
  EXPECT_EQ(List(), want());
  EXPECT_EQ(vm.liveStrings, 0);
}

TEST(ListingOwnerKey, SixDigitProcessIdAndNoTerminator) {
  ORV_UTF16 a[60], b[60];
  for (ORV_UTF16& u : a) u = 0x7777;
  EqMakeOwnerKey(a);
  EqMakeOwnerKey(b);
  EXPECT_EQ(a[58], 0x7777) << "the key is exactly 58 units";
  for (int i = 0; i < 58; i++) EXPECT_TRUE(a[i] >= 0x20 && a[i] < 0x7F) << i;
  char pid[8];
  snprintf(pid, sizeof pid, "%06ld", long(getpid()) % 1000000);
  EXPECT_EQ(std::u16string(a + 50, a + 56), std::u16string(pid, pid + 6));
  EXPECT_EQ(std::u16string(a + 22, a + 24), u"99");
  for (int i = 0; i < 20; i++) EXPECT_TRUE(a[i] >= u'0' && a[i] <= u'9') << i;
  // The stamp is the local time of the call: the second before or after it.
  auto local = [](time_t t) {
    struct tm lt {};
    localtime_r(&t, &lt);
    char s[16];
    strftime(s, sizeof s, "%Y%m%d%H%M%S", &lt);
    return std::u16string(s, s + 14);
  };
  // time() reads the coarse clock, which may still show the second before
  // the one the key's precise clock read: read the precise one here, too.
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  time_t before = now();
  ORV_UTF16 c[60];
  EqMakeOwnerKey(c);
  time_t after = now();
  std::u16string stamp(c, c + 14);
  EXPECT_TRUE(stamp == local(before) || stamp == local(after)) << std::string(stamp.begin(), stamp.end());
  // A key of the microsecond of the key before it counts on from that one
  // (which may itself follow keys an earlier test made in that microsecond);
  // a key of a new microsecond restarts at 00.
  if (std::u16string(a, a + 20) == std::u16string(b, b + 20)) {
    const int next = ((a[20] - u'0') * 10 + (a[21] - u'0') + 1) % 100;
    const std::u16string want = {char16_t(u'0' + next / 10), char16_t(u'0' + next % 10)};
    EXPECT_EQ(std::u16string(b + 20, b + 22), want);
  } else {
    EXPECT_EQ(std::u16string(b + 20, b + 22), u"00");
  }
}

// The wall clock of the stamp test: g_clockSec and g_clockUsec.
int64_t g_clockSec = 0;
int32_t g_clockUsec = 0;
int stampClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_REALTIME) return OsSysReal()->clockGettime(clock, ts);
  ts->tv_sec = static_cast<time_t>(g_clockSec);
  ts->tv_nsec = g_clockUsec * 1000L;
  return 0;
}

TEST(ListingOwnerKey, StampShowsTheSecondAndMicrosecondOfEachKey) {
  // Keys of one second, of the next, of another day and of a second before
  // them: each stamp is its own clock read's local time (the wall clock
  // counts whole milliseconds).
  const char* tz = getenv("TZ");
  const std::string savedTz = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  {
    OsSysOverride sys("listing-stamp-clock");
    sys->clockGettime = stampClock;
    const struct {
      int64_t sec;
      int32_t usec;
      const char16_t* stamp;
    } cases[] = {
        {1700000000, 123456, u"20231114221320123000"}, {1700000000, 7000, u"20231114221320007000"},
        {1700000001, 999999, u"20231114221321999000"}, {1700086400, 0, u"20231115221320000000"},
        {1699999999, 500000, u"20231114221319500000"}, {1700000000, 1000, u"20231114221320001000"},
    };
    for (const auto& c : cases) {
      g_clockSec = c.sec;
      g_clockUsec = c.usec;
      ORV_UTF16 k[60];
      EqMakeOwnerKey(k);
      EXPECT_EQ(std::u16string(k, k + 20), c.stamp) << c.sec << "." << c.usec;
    }
  }
  if (tz != nullptr) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(ListingOwnerKey, ChildAfterForkNamesItsOwnProcess) {
  // The parent's key first, so that the process id is known before the fork.
  auto pidUnits = [](long pid) {
    char d[8];
    snprintf(d, sizeof d, "%06ld", pid % 1000000);
    return std::u16string(d, d + 6);
  };
  ORV_UTF16 k[60];
  EqMakeOwnerKey(k);
  ASSERT_EQ(std::u16string(k + 50, k + 56), pidUnits(long(getpid())));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EqMakeOwnerKey(k);
    _exit(std::u16string(k + 50, k + 56) == pidUnits(long(getpid())) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's key names the parent";
}

TEST(ListingOwnerKey, SecondKeyOfAPairFollowsTheFirst) {
  ORV_UTF16 a[60], b[60], c[60];
  for (ORV_UTF16& u : b) u = 0x7777;
  EqMakeOwnerKey(a, b);
  EXPECT_EQ(b[58], 0x7777) << "the second key is exactly 58 units too";
  const int seq = (a[20] - u'0') * 10 + (a[21] - u'0');
  const int next = (seq + 1) % 100;
  EXPECT_EQ(std::u16string(b, b + 20), std::u16string(a, a + 20)) << "one time stamp";
  EXPECT_EQ(std::u16string(b + 20, b + 22), (std::u16string{char16_t(u'0' + next / 10), char16_t(u'0' + next % 10)}));
  EXPECT_EQ(std::u16string(b + 22, b + 58), std::u16string(a + 22, a + 58));
  // A key after the pair in the same microsecond counts on from the second.
  EqMakeOwnerKey(c);
  if (std::u16string(c, c + 20) == std::u16string(b, b + 20)) {
    const int after = (next + 1) % 100;
    EXPECT_EQ(std::u16string(c + 20, c + 22),
              (std::u16string{char16_t(u'0' + after / 10), char16_t(u'0' + after % 10)}));
  }
}

}  // namespace
