// The listing native through the fake JNI function table: the strings of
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
#include "fake_jni.h"

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring,
                                                                                          jstring, jstring, jstring);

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
