// The upcalls of the readout natives through the fake JNI function table:
// a method that cannot be found is traced and never called, method ids are
// looked up again only for another env or class, and a Java exception ends a
// native's upcalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "diag/param.h"
#include "diag/trace.h"
#include "jni/bridge.h"
#include "support/profile.h"
#include "support/support.h"
#include "support/trace_capture.h"
#include "fake_jni.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(JNIEnv*, jobject, jint, jstring);
}

namespace {

using jnitest::FakeEnv;
using jnitest::vm;
using jnitest::Object;

class Upcalls : public ::testing::Test {
 protected:
  void SetUp() override { vm = jnitest::FakeVm{}; }
  std::string trace() const { return trc_.Text(); }
  lktest::TraceCapture trc_{1};
  FakeEnv e_;
};

TEST_F(Upcalls, MissingMethodIsTracedAndNotCalled) {
  vm.missing = {"sendOwnerIDs"};
  EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&e_.env, Object(0x101), 0), 0);
  // The layout still goes to Java; the keys do not.
  EXPECT_EQ(vm.calls, std::vector<std::string>{"sendOwnerIDsStruct"});
  EXPECT_FALSE(vm.pending) << "the lookup's exception is cleared";
  EXPECT_NE(trace().find("jEnquLocktableGetOwnerId: calculate mid: env="), std::string::npos) << trace();

  vm = jnitest::FakeVm{};
  vm.missing = {"sendProperties"};
  EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&e_.env, Object(0x201)), 0);
  EXPECT_TRUE(vm.calls.empty());
  EXPECT_NE(trace().find("jEnquLocktableProperties: calculate mid: env="), std::string::npos) << trace();
}

TEST_F(Upcalls, MethodIdsAreLookedUpAgainOnlyForAnotherEnvOrClass) {
  FakeEnv other;
  auto props = [](JNIEnv* env, uintptr_t obj) {
    Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(env, Object(obj));
  };
  props(&e_.env, 0x301);
  props(&e_.env, 0x302);  // another object of the same class
  EXPECT_EQ(vm.lookups.size(), 1u);
  props(&e_.env, 0x401);  // another class (a subclass may override the method)
  EXPECT_EQ(vm.lookups.size(), 2u);
  props(&other.env, 0x401);  // another env
  EXPECT_EQ(vm.lookups.size(), 3u);
  EXPECT_EQ(vm.calls.size(), 4u);
}

TEST_F(Upcalls, JavaExceptionEndsTheUpcalls) {
  vm.throwAfter = "sendOwnerIDs";
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&e_.env, Object(0x501), 0);
  EXPECT_EQ(vm.calls, std::vector<std::string>{"sendOwnerIDs"});

  orvparam_quiet();
  vm = jnitest::FakeVm{};
  vm.throwAfter = "sendTypeAndStringPair";
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(&e_.env, Object(0x601), 0, nullptr);
  EXPECT_EQ(vm.calls.size(), 1u) << "the first pair threw: no more pairs";
  EXPECT_TRUE(vm.pending) << "the exception stays for Java to see";
}

// A text goes to Java whole, never cut at a byte count of its UTF-8 form: a
// configuration value of 1000 units of two-, three- and four-byte characters
// (more than the 1997 bytes a UTF-8 buffer of the value would hold) arrives
// unit for unit, and so does a pair at its very end.
TEST_F(Upcalls, ConfigurationValuesReachJavaWhole) {
  std::u16string value;
  while (value.size() < 998) value += value.size() % 3 == 0 ? u"\u00e9" : u"\u20ac";
  value += u"\U0001F512";
  ASSERT_EQ(value.size(), 1000u);
  lktest::TestProfile::Values()[u"enque/serverhost"] = value;
  lktest::TestProfile::Use();
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(&e_.env, Object(0x701), 0, nullptr);
  lktest::TestProfile::Clear();
  auto name = std::find(vm.strings.begin(), vm.strings.end(), u"enque/serverhost");
  ASSERT_NE(name, vm.strings.end());
  ASSERT_NE(name + 1, vm.strings.end());
  EXPECT_EQ(name[1], value);
}

}  // namespace
