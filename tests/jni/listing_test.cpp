// The listing native through a JNI function table of our own: the strings of
// each line are released after its "add", a missing "add" is traced and never
// called, a Java exception stops the listing; and the listing owner key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "jni/bridge.h"
#include "jni/listing.h"

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring,
                                                                                          jstring, jstring, jstring);

namespace {

struct ListVm {
  bool missingAdd = false;
  bool throwOnAdd = false;
  bool pending = false;
  int adds = 0;
  int liveStrings = 0;     // strings made and not yet released
  int maxLiveStrings = 0;
  uintptr_t nextString = 0x9000;
};
ListVm lvm;

jclass JNICALL lGetObjectClass(JNIEnv*, jobject o) {
  return reinterpret_cast<jclass>(reinterpret_cast<uintptr_t>(o) & ~uintptr_t(0xFF));
}
jboolean JNICALL lIsSameObject(JNIEnv*, jobject a, jobject b) { return a == b; }
jobject JNICALL lNewGlobalRef(JNIEnv*, jobject o) { return o; }
void JNICALL lDeleteGlobalRef(JNIEnv*, jobject) {}
void JNICALL lDeleteLocalRef(JNIEnv*, jobject o) {
  if (reinterpret_cast<uintptr_t>(o) >= 0x9000) lvm.liveStrings--;
}
void JNICALL lExceptionClear(JNIEnv*) { lvm.pending = false; }
jboolean JNICALL lExceptionCheck(JNIEnv*) { return lvm.pending; }
jmethodID JNICALL lGetMethodID(JNIEnv*, jclass, const char* name, const char*) {
  if (lvm.missingAdd && std::string(name) == "add") {
    lvm.pending = true;
    return nullptr;
  }
  static int id;
  return reinterpret_cast<jmethodID>(&id);
}
void JNICALL lCallVoidMethodV(JNIEnv*, jobject, jmethodID mid, va_list) {
  ASSERT_FALSE(lvm.pending) << "upcall with a pending exception";
  ASSERT_NE(mid, nullptr);
  lvm.adds++;
  if (lvm.throwOnAdd) lvm.pending = true;
}
jstring JNICALL lNewString(JNIEnv*, const jchar*, jsize) {
  lvm.liveStrings++;
  lvm.maxLiveStrings = std::max(lvm.maxLiveStrings, lvm.liveStrings);
  return reinterpret_cast<jstring>(lvm.nextString++);
}

struct ListEnv {
  JNINativeInterface_ fns{};
  JNIEnv env{};
  ListEnv() {
    fns.GetObjectClass = lGetObjectClass;
    fns.IsSameObject = lIsSameObject;
    fns.NewGlobalRef = lNewGlobalRef;
    fns.DeleteGlobalRef = lDeleteGlobalRef;
    fns.DeleteLocalRef = lDeleteLocalRef;
    fns.ExceptionClear = lExceptionClear;
    fns.ExceptionCheck = lExceptionCheck;
    fns.GetMethodID = lGetMethodID;
    fns.CallVoidMethodV = lCallVoidMethodV;
    fns.NewString = lNewString;
    env.functions = &fns;
  }
};

class ListingNative : public ::testing::Test {
 protected:
  void SetUp() override {
    lvm = ListVm{};
    saved_ = EqBridge.diagLevel;
    EqBridge.diagLevel = 1;  // the four test lines: no table is read
    TrcLevel = 0;
  }
  void TearDown() override { EqBridge.diagLevel = saved_; }
  int List(uintptr_t obj) {
    return Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(&e_.env, reinterpret_cast<jobject>(obj),
                                                                      nullptr, nullptr, nullptr, nullptr);
  }
  ListEnv e_;
  int32_t saved_ = 0;
};

TEST_F(ListingNative, EachLinesStringsAreReleasedAfterItsAdd) {
  EXPECT_EQ(List(0x501), 0);
  EXPECT_EQ(lvm.adds, 4);
  EXPECT_EQ(lvm.liveStrings, 0);
  EXPECT_EQ(lvm.maxLiveStrings, 10);  // one line's ten strings at most
}

TEST_F(ListingNative, MissingAddIsNeverCalled) {
  lvm.missingAdd = true;
  EXPECT_EQ(List(0x601), 0);
  EXPECT_EQ(lvm.adds, 0);
  EXPECT_FALSE(lvm.pending) << "the lookup's exception is cleared";
}

TEST_F(ListingNative, AnExceptionInAddStopsTheListing) {
  lvm.throwOnAdd = true;
  EXPECT_EQ(List(0x701), 0);
  EXPECT_EQ(lvm.adds, 1);
  EXPECT_TRUE(lvm.pending) << "Java sees the exception on return";
  EXPECT_EQ(lvm.liveStrings, 0);
  // The next listing works again.
  lvm.throwOnAdd = false;
  lvm.pending = false;
  EXPECT_EQ(List(0x701), 0);
  EXPECT_EQ(lvm.adds, 5);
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
  for (int i = 0; i < 14; i++) EXPECT_TRUE(a[i] >= u'0' && a[i] <= u'9') << i;
  // Two keys of one microsecond count on; otherwise both restart at 00.
  if (std::u16string(a, a + 20) == std::u16string(b, b + 20)) {
    EXPECT_EQ(std::u16string(b + 20, b + 22), u"01");
  } else {
    EXPECT_EQ(std::u16string(b + 20, b + 22), u"00");
  }
}

}  // namespace
