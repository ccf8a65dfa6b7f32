// The upcalls of the readout natives through a JNI function table of our own:
// a method that cannot be found is traced and never called, method ids are
// looked up again only for another env or class, and a Java exception ends a
// native's upcalls.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "diag/param.h"
#include "diag/trace.h"
#include "jni/bridge.h"
#include "support/support.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(JNIEnv*, jobject, jint, jstring);
}

namespace {

// The fake VM: objects are small integers cast to pointers; an object's class
// is its value's high part (object 0x101 is of class 0x100).
struct Vm {
  std::set<std::string> missing;  // method names GetMethodID does not find
  std::vector<std::string> calls; // methods called, in order
  std::vector<std::string> lookups;
  std::string throwAfter;         // a method that throws when called
  bool pending = false;
  int newStrings = 0;
};
Vm vm;

// Method ids point at strings kept here (names).
std::set<std::string> names;

jclass JNICALL getObjectClass(JNIEnv*, jobject o) {
  return reinterpret_cast<jclass>(reinterpret_cast<uintptr_t>(o) & ~uintptr_t(0xFF));
}
jboolean JNICALL isSameObject(JNIEnv*, jobject a, jobject b) { return a == b; }
jobject JNICALL newGlobalRef(JNIEnv*, jobject o) { return o; }
void JNICALL deleteRef(JNIEnv*, jobject) {}
void JNICALL exceptionClear(JNIEnv*) { vm.pending = false; }
jboolean JNICALL exceptionCheck(JNIEnv*) { return vm.pending; }
jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char* name, const char*) {
  vm.lookups.push_back(name);
  if (vm.missing.count(name)) {
    vm.pending = true;  // NoSuchMethodError
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(const_cast<std::string*>(&*names.insert(name).first));
}
void JNICALL callVoidMethodV(JNIEnv*, jobject, jmethodID mid, va_list) {
  // Calling Java with a pending exception or a missing id is a fault of the native.
  ASSERT_FALSE(vm.pending) << "upcall with a pending exception";
  ASSERT_NE(mid, nullptr) << "upcall with a missing method id";
  const std::string& name = *reinterpret_cast<std::string*>(mid);
  vm.calls.push_back(name);
  if (name == vm.throwAfter) vm.pending = true;
}
jstring JNICALL newString(JNIEnv*, const jchar*, jsize) {
  vm.newStrings++;
  return reinterpret_cast<jstring>(uintptr_t(0x9000));
}

struct FakeEnv {
  JNINativeInterface_ fns{};
  JNIEnv env{};
  FakeEnv() {
    fns.GetObjectClass = getObjectClass;
    fns.IsSameObject = isSameObject;
    fns.NewGlobalRef = newGlobalRef;
    fns.DeleteGlobalRef = deleteRef;
    fns.DeleteLocalRef = deleteRef;
    fns.ExceptionClear = exceptionClear;
    fns.ExceptionCheck = exceptionCheck;
    fns.GetMethodID = getMethodID;
    fns.CallVoidMethodV = callVoidMethodV;
    fns.NewString = newString;
    env.functions = &fns;
  }
};

jobject object(uintptr_t v) { return reinterpret_cast<jobject>(v); }

class Upcalls : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = Vm{};
    dir_ = lktest::MakeTempDir("readouts");
    f_ = fopen((dir_ + "/trc").c_str(), "w");
    setvbuf(f_, nullptr, _IONBF, 0);
    TrcFileEnq = TrcFileDefault = f_;
    TrcLevel = 1;
  }
  void TearDown() override {
    TrcFileEnq = TrcFileDefault = nullptr;
    TrcLevel = 0;
    fclose(f_);
    lktest::RemoveTree(dir_);
  }
  std::string trace() const {
    std::string s;
    FILE* f = fopen((dir_ + "/trc").c_str(), "r");
    for (int c; (c = fgetc(f)) != EOF;) s += char(c);
    fclose(f);
    return s;
  }
  FakeEnv e_;
  std::string dir_;
  FILE* f_ = nullptr;
};

TEST_F(Upcalls, MissingMethodIsTracedAndNotCalled) {
  vm.missing = {"sendOwnerIDs"};
  EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&e_.env, object(0x101), 0), 0);
  // The layout still goes to Java; the keys do not.
  EXPECT_EQ(vm.calls, std::vector<std::string>{"sendOwnerIDsStruct"});
  EXPECT_FALSE(vm.pending) << "the lookup's exception is cleared";
  EXPECT_NE(trace().find("jEnquLocktableGetOwnerId: calculate mid: env="), std::string::npos) << trace();

  vm = Vm{};
  vm.missing = {"sendProperties"};
  EXPECT_EQ(Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(&e_.env, object(0x201)), 0);
  EXPECT_TRUE(vm.calls.empty());
  EXPECT_NE(trace().find("jEnquLocktableProperties: calculate mid: env="), std::string::npos) << trace();
}

TEST_F(Upcalls, MethodIdsAreLookedUpAgainOnlyForAnotherEnvOrClass) {
  FakeEnv other;
  auto props = [](JNIEnv* env, uintptr_t obj) {
    Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(env, object(obj));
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
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(&e_.env, object(0x501), 0);
  EXPECT_EQ(vm.calls, std::vector<std::string>{"sendOwnerIDs"});

  orvparam_quiet();
  vm = Vm{};
  vm.throwAfter = "sendTypeAndStringPair";
  Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(&e_.env, object(0x601), 0, nullptr);
  EXPECT_EQ(vm.calls.size(), 1u) << "the first pair threw: no more pairs";
  EXPECT_TRUE(vm.pending) << "the exception stays for Java to see";
}

}  // namespace
