// The monitor the natives run under while the class's initialiser runs (its
// LOCK still null, the class not yet initialised): the JVM's tool interface
// says when the initialisation has ended, through one environment made at the
// first such native and kept, however many natives the initialiser calls.
// A process of its own: the monitor and the environment are fixed once per
// process.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <string>
#include <thread>

#include "fake_jni.h"
#include "support/helper.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastCall(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(JNIEnv*, jobject, jchar, jint, jint,
                                                                             jstring, jstring, jchar, jstring,
                                                                             jstring, jstring, jstring, jobjectArray);
}

namespace {

using jnitest::vm;

// The natives an initialiser calls, `n` times each.
void callNatives(JNIEnv* env, int n) {
  for (int i = 0; i < n; ++i) {
    Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(env, nullptr);
    Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(env, nullptr);
    Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastCall(env, nullptr);
  }
}

// Says what the natives made of the tool interface during the initialiser
// and after it.
int initialiserRole() {
  vm = jnitest::FakeVm{};
  vm.toolInterface = true;
  vm.lockNull = true;
  vm.classStatus = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED;
  jnitest::FakeEnv e;
  callNatives(&e.env, 100);
  lktest::Say("during: natives " + std::to_string(vm.monitorEnters) + ", environments " +
              std::to_string(vm.toolEnvs) + ", disposed of " + std::to_string(vm.toolEnvsDisposed));
  vm.classStatus |= JVMTI_CLASS_STATUS_INITIALIZED;
  callNatives(&e.env, 10);
  lktest::Say("after: natives " + std::to_string(vm.monitorEnters) + ", environments " +
              std::to_string(vm.toolEnvs) + ", disposed of " + std::to_string(vm.toolEnvsDisposed) +
              ", left " + std::to_string(vm.monitorDepth));
  return 0;
}
bool registered = lktest::RegisterHelper("jni-initialiser", initialiserRole);

TEST(JniMonitor, NativesInsideTheInitialiserMakeOneToolEnvironment) {
  lktest::HelperProc p = lktest::StartHelper("jni-initialiser");
  EXPECT_EQ(p.ReadLine(), "during: natives 300, environments 1, disposed of 0");
  EXPECT_EQ(p.ReadLine(), "after: natives 330, environments 1, disposed of 0, left 0");
  EXPECT_EQ(p.Wait(), 0);
}

// What the natives asked of the VM so far, in order: the methods looked up,
// the granule class looked up ("granule class") and the lock's entries and
// exits; the trail is then started afresh.
std::string trail() {
  std::string all;
  for (const std::string& t : vm.trail) {
    std::string said = t == "enter" || t == "exit"                        ? t
                       : t.rfind("method ", 0) == 0                       ? t.substr(7)
                       : t == "find com/orv/kx/krn/enqu/EnquLocktableGranule" ? "granule class"
                                                                          : "";
    if (!said.empty()) all += (all.empty() ? "" : " ") + said;
  }
  vm.trail.clear();
  return all.empty() ? "none" : all;
}

// A native with a call-back of another thread (another env) on an object of
// the class the natives were found under: the class's call-backs are looked
// up where the monitor is fixed, before it is entered, so the call-back is
// made without a lookup inside the monitor (where a JVM waits for a class
// still being initialised). An object of another class has its own looked
// up at its native.
int callbacksRole() {
  vm = jnitest::FakeVm{};
  vm.keepTrail = true;
  jnitest::FakeEnv first, other;
  jobject ofTheClass = jnitest::Object(0x901);  // of the class FindClass finds
  Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(&first.env, ofTheClass);
  lktest::Say("fixed: " + trail());
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&other.env, ofTheClass);
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&other.env, ofTheClass, 0);
  lktest::Say("other thread: " + trail() + ", called " + std::to_string(vm.calls.size()));
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&other.env, jnitest::Object(0x301));
  lktest::Say("a subclass: " + trail() + ", called " + std::to_string(vm.calls.size()) + ", left " +
              std::to_string(vm.monitorDepth));
  return 0;
}
bool callbacksRegistered = lktest::RegisterHelper("jni-callbacks", callbacksRole);

// The order is what matters: a lookup inside the monitor would wait there
// for a class still being initialised, holding every other native out.
TEST(JniMonitor, CallBacksOfTheClassAreLookedUpWhereTheMonitorIsFixed) {
  lktest::HelperProc p = lktest::StartHelper("jni-callbacks");
  EXPECT_EQ(p.ReadLine(),
            "fixed: sendOwnerIDs sendOwnerIDsStruct sendStamp sendProperties sendTypeAndStringPair add enter exit");
  EXPECT_EQ(p.ReadLine(), "other thread: enter exit enter exit, called 3");
  EXPECT_EQ(p.ReadLine(), "a subclass: enter sendProperties exit, called 4, left 0");
  EXPECT_EQ(p.Wait(), 0);
}

// A lock operation looks the granule class up before it enters the monitor,
// where its array holds a granule, and once per process: the lookup waits
// while another thread initialises the class (a granule class whose
// initialiser started the calling thread), and inside the monitor it would
// keep the initialiser's own natives out for good. The opcode is one the
// client refuses, so no table is needed.
int granuleRole() {
  vm = jnitest::FakeVm{};
  vm.keepTrail = true;
  jnitest::FakeEnv e;
  const std::u16string key = u"GRANULEOWNER" + std::u16string(46, u'1'), text = u"GRA";
  jnitest::FakeGranule g{u"E", u"GRANULETAB", u"K1"};
  jnitest::FakeGranuleArray one{&g, 1}, none{&g, 0};
  auto op = [&](jobjectArray granules) {
    return Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(
        &e.env, jnitest::Object(0x901), 0xFF, 0, 1, jnitest::JString(key), jnitest::JString(key), u'3',
        jnitest::JString(text), jnitest::JString(text), jnitest::JString(text), jnitest::JString(text), granules);
  };
  Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(&e.env, jnitest::Object(0x901));
  trail();  // the monitor fixed, the call-backs looked up
  op(nullptr);
  op(jnitest::JArray(none));
  lktest::Say("no granule: " + trail());
  op(jnitest::JArray(one));
  lktest::Say("a granule: " + trail());
  op(jnitest::JArray(one));
  lktest::Say("again: " + trail() + ", left " + std::to_string(vm.monitorDepth));
  return 0;
}
bool granuleRegistered = lktest::RegisterHelper("jni-granule", granuleRole);

TEST(JniMonitor, TheGranuleClassIsLookedUpBeforeTheMonitorIsEntered) {
  lktest::HelperProc p = lktest::StartHelper("jni-granule");
  EXPECT_EQ(p.ReadLine(), "no granule: enter exit enter exit");
  EXPECT_EQ(p.ReadLine(), "a granule: granule class enter exit");
  EXPECT_EQ(p.ReadLine(), "again: enter exit, left 0");
  EXPECT_EQ(p.Wait(), 0);
}

// Looked up before the monitor, the granule class's ids may be looked up by
// two threads at once: each makes a global reference of the class, and one
// is published for every thread while the other's is deleted. A plain
// static in place of the published pointer keeps both (a leak) and lets one
// thread read ids another is still writing. FindClass holds the first
// caller until the second has entered, so the two look-ups overlap.
int granuleRaceRole() {
  vm = jnitest::FakeVm{};
  vm.holdFindClassMs = 10000;
  const EqGranuleIds* ids[2] = {nullptr, nullptr};
  bool found[2] = {false, false};
  auto lookUp = [&](int k) {
    jnitest::FakeEnv e;
    found[k] = EqGetGranuleIds(&e.env, &ids[k], true);
  };
  std::thread other(lookUp, 1);
  lookUp(0);
  other.join();
  if (!vm.findClassRaced) {
    lktest::Say("not raced: the second thread did not reach FindClass within 10 s");
    return 0;
  }
  auto whole = [](const EqGranuleIds* g) {
    return g != nullptr && g->cls != nullptr && g->name == jnitest::FieldId(jnitest::kFieldName) &&
           g->mode == jnitest::FieldId(jnitest::kFieldMode) && g->arg == jnitest::FieldId(jnitest::kFieldArg);
  };
  lktest::Say(std::string("raced: ") + (found[0] && found[1] ? "both found" : "not found") +
              (ids[0] == ids[1] ? ", the same ids" : ", different ids") +
              (whole(ids[0]) && whole(ids[1]) ? ", whole" : ", not whole") + ", global references kept " +
              std::to_string(vm.globalRefsLive));
  const EqGranuleIds* again = nullptr;
  jnitest::FakeEnv e;
  const bool foundAgain = EqGetGranuleIds(&e.env, &again, true);
  lktest::Say(std::string("again: ") + (foundAgain && again == ids[0] ? "the same ids" : "other ids") +
              ", look-ups " + std::to_string(vm.findClassCallers) + ", global references kept " +
              std::to_string(vm.globalRefsLive));
  return 0;
}
bool granuleRaceRegistered = lktest::RegisterHelper("jni-granule-race", granuleRaceRole);

TEST(JniMonitor, TwoThreadsLookingUpTheGranuleClassAtOnceKeepOneGlobalReference) {
  lktest::HelperProc p = lktest::StartHelper("jni-granule-race");
  const std::string raced = p.ReadLine();
  if (raced.rfind("not raced", 0) == 0) {
    EXPECT_EQ(p.Wait(), 0);
    GTEST_SKIP() << raced << " (the host gave it no processor): no overlap to judge";
  }
  EXPECT_EQ(raced, "raced: both found, the same ids, whole, global references kept 1");
  EXPECT_EQ(p.ReadLine(), "again: the same ids, look-ups 2, global references kept 1");
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
