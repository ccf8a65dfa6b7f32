// The monitor the natives run under while the class's initialiser runs (its
// LOCK still null, the class not yet initialised): the JVM's tool interface
// says when the initialisation has ended, through one environment made at the
// first such native and kept, however many natives the initialiser calls.
// A process of its own: the monitor and the environment are fixed once per
// process.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <string>

#include "fake_jni.h"
#include "support/helper.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastCall(JNIEnv*, jobject);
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

// The methods looked up so far, of every class, in order.
std::string lookedUp() {
  std::string all;
  for (const auto* names : {&vm.classLookups, &vm.lookups})
    for (const std::string& n : *names) all += (all.empty() ? "" : " ") + n;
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
  jnitest::FakeEnv first, other;
  jobject ofTheClass = jnitest::Object(0x901);  // of the class FindClass finds
  Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(&first.env, ofTheClass);
  lktest::Say("fixed: " + lookedUp());
  vm.lookups.clear();
  vm.classLookups.clear();
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&other.env, ofTheClass);
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&other.env, ofTheClass, 0);
  lktest::Say("other thread: " + lookedUp() + ", called " + std::to_string(vm.calls.size()));
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&other.env, jnitest::Object(0x301));
  lktest::Say("a subclass: " + lookedUp() + ", called " + std::to_string(vm.calls.size()) + ", left " +
              std::to_string(vm.monitorDepth));
  return 0;
}
bool callbacksRegistered = lktest::RegisterHelper("jni-callbacks", callbacksRole);

TEST(JniMonitor, CallBacksOfTheClassAreLookedUpWhereTheMonitorIsFixed) {
  lktest::HelperProc p = lktest::StartHelper("jni-callbacks");
  EXPECT_EQ(p.ReadLine(), "fixed: sendOwnerIDs sendOwnerIDsStruct sendStamp sendProperties sendTypeAndStringPair add");
  EXPECT_EQ(p.ReadLine(), "other thread: none, called 3");
  EXPECT_EQ(p.ReadLine(), "a subclass: sendProperties, called 4, left 0");
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
