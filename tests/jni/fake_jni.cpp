// The fake JNI function table of the JNI tests (see fake_jni.h).
#include "fake_jni.h"

#include <jvmti.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace jnitest {

// The one state every fake function of the table shares: tests set its switches (missing,
// throwAfter, holdFindClassMs, lockNull, toolInterface) and read its counters afterwards,
// whichever FakeEnv made the calls.
FakeVm vm;

// Counts the recorded upcalls of exactly that name; callVoidMethodV uses it to decide when
// throwAfter fires.
int FakeVm::Calls(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

namespace {

// A jstring of this fake is the address of a std::u16string, so length and regions are read
// straight from it.
const std::u16string& str(jstring s) { return *reinterpret_cast<const std::u16string*>(s); }

// Method ids point at names kept here.
std::set<std::string> names;

jsize JNICALL getStringLength(JNIEnv*, jstring s) { return static_cast<jsize>(str(s).size()); }
// ASSERT_LE returns from this function on failure, so the copy is skipped rather than reading past
// the string.
void JNICALL getStringRegion(JNIEnv*, jstring s, jsize start, jsize len, jchar* buf) {
  // A region beyond the string would throw in a JVM: the natives must not ask for one.
  ASSERT_LE(static_cast<size_t>(start + len), str(s).size());
  std::memcpy(buf, str(s).data() + start, static_cast<size_t>(len) * sizeof(jchar));
}
// Each made string is kept in vm.strings and its handle is that element's address; liveStrings
// rises here and falls only in deleteLocalRef, and maxLiveStrings keeps the peak so tests can see
// whether natives free their local refs.
jstring JNICALL newString(JNIEnv*, const jchar* units, jsize len) {
  vm.newStrings++;
  vm.liveStrings++;
  vm.maxLiveStrings = std::max(vm.maxLiveStrings, vm.liveStrings);
  vm.strings.emplace_back(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(len));
  return JString(vm.strings.back());
}
// Only strings made by newString count: deleting a local ref to an input string or a granule's
// field leaves liveStrings alone.
bool isMadeString(jobject o) {
  auto same = [o](const std::u16string& s) { return JString(s) == reinterpret_cast<jstring>(o); };
  return std::any_of(vm.strings.begin(), vm.strings.end(), same);
}
jsize JNICALL getArrayLength(JNIEnv*, jarray a) { return reinterpret_cast<FakeGranuleArray*>(a)->n; }
// Element i is the address of granule i itself; there is no bounds check.
jobject JNICALL getObjectArrayElement(JNIEnv*, jobjectArray a, jsize i) {
  return reinterpret_cast<jobject>(&reinterpret_cast<FakeGranuleArray*>(a)->granules[i]);
}
jobject JNICALL getObjectField(JNIEnv*, jobject o, jfieldID f) {
  FakeGranule* g = reinterpret_cast<FakeGranule*>(o);
  // The field id picks the string: name, mode, and any other id reads arg.
  const std::u16string& s = f == FieldId(kFieldName) ? g->name : f == FieldId(kFieldMode) ? g->mode : g->arg;
  return JString(s);
}
jint JNICALL ensureLocalCapacity(JNIEnv*, jint) { return 0; }
// The lock of what several threads may count at once, and the wait of
// FindClass's first caller for a second.
std::mutex shared;
std::condition_variable entered;
// The classes the natives look up by name (the granule's, the table's): one class.
jclass JNICALL findClass(JNIEnv*, const char* name) {
  if (vm.keepTrail) vm.trail.push_back(std::string("find ") + name);
  std::unique_lock<std::mutex> hold(shared);
  // The first caller, when holdFindClassMs is positive, waits up to that long for a second caller;
  // wait_for with a predicate returns the predicate's value, so findClassRaced is true only if a
  // second call arrived. Any later caller wakes it.
  if (++vm.findClassCallers == 1 && vm.holdFindClassMs > 0) {
    vm.findClassRaced = entered.wait_for(hold, std::chrono::milliseconds(vm.holdFindClassMs),
                                         [] { return vm.findClassCallers >= 2; });
  } else {
    entered.notify_all();
  }
  // Every class name yields this same handle; getMethodID compares against it to tell class
  // lookups from others.
  return reinterpret_cast<jclass>(Object(0x900));
}
jfieldID JNICALL getFieldID(JNIEnv*, jclass, const char* name, const char*) {
  // Chosen by the first letter only: 'n' gives name, 'm' mode, anything else arg.
  return FieldId(name[0] == 'n' ? kFieldName : name[0] == 'm' ? kFieldMode : kFieldArg);
}
jclass JNICALL getObjectClass(JNIEnv*, jobject o) {
  // The class is the object's address with its low eight bits cleared, e.g. 0x9A3 gives 0x900.
  return reinterpret_cast<jclass>(reinterpret_cast<uintptr_t>(o) & ~uintptr_t(0xFF));
}
jfieldID JNICALL getStaticFieldID(JNIEnv*, jclass, const char*, const char*) { return FieldId(9); }
jobject JNICALL getStaticObjectField(JNIEnv*, jclass, jfieldID) { return vm.lockNull ? nullptr : ClassLock(); }
jobject JNICALL allocObject(JNIEnv*, jclass) { return OwnObject(); }
// Depth rises here and falls in monitorExit; callVoidMethodV reads it to count upcalls made with
// no monitor held.
jint JNICALL monitorEnter(JNIEnv*, jobject o) {
  EXPECT_TRUE(o == ClassLock() || o == OwnObject());
  vm.monitorEnters++;
  vm.monitorDepth++;
  if (vm.keepTrail) vm.trail.push_back("enter");
  return JNI_OK;
}
jint JNICALL monitorExit(JNIEnv*, jobject o) {
  EXPECT_TRUE(o == ClassLock() || o == OwnObject());
  EXPECT_GT(vm.monitorDepth, 0) << "a lock left that was not entered";
  vm.monitorDepth--;
  if (vm.keepTrail) vm.trail.push_back("exit");
  return JNI_OK;
}
// The tool interface, when the VM has one.
jvmtiError JNICALL getClassStatus(jvmtiEnv*, jclass, jint* status) {
  *status = vm.classStatus;
  return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL disposeEnvironment(jvmtiEnv*) {
  vm.toolEnvsDisposed++;
  return JVMTI_ERROR_NONE;
}
// Value-initialised, so every entry but the two set stays null.
jvmtiInterface_1_ toolFns = [] {
  jvmtiInterface_1_ t{};
  t.GetClassStatus = getClassStatus;
  t.DisposeEnvironment = disposeEnvironment;
  return t;
}();
_jvmtiEnv toolEnv{&toolFns};
jint JNICALL getEnv(JavaVM*, void** env, jint version) {
  // JVMTI version constants carry the 0x30000000 bits while JNI versions do not; each granted
  // request counts in toolEnvs, to be weighed against toolEnvsDisposed.
  if ((version & 0x30000000) == 0) return JNI_EVERSION;  // only the tool interface is asked of it
  vm.toolEnvs++;
  *env = &toolEnv;
  return JNI_OK;
}
JNIInvokeInterface_ invokeFns = [] {
  JNIInvokeInterface_ t{};
  t.GetEnv = getEnv;
  return t;
}();
JavaVM javaVm{&invokeFns};
// Without a tool interface the class counts as initialised.
jint JNICALL getJavaVM(JNIEnv*, JavaVM** out) {
  *out = vm.toolInterface ? &javaVm : nullptr;
  return vm.toolInterface ? JNI_OK : JNI_ERR;
}
// System.identityHashCode, which the natives ask of the object they lock.
jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass, const char* name, const char*) {
  // Ids are addresses of elements of a std::set, which stay put across later inserts, and one name
  // always gives the same id.
  return reinterpret_cast<jmethodID>(const_cast<std::string*>(&*names.insert(name).first));
}
jint JNICALL callStaticIntMethodV(JNIEnv*, jclass, jmethodID, va_list) { return 0x1b6d3586; }
jboolean JNICALL isSameObject(JNIEnv*, jobject a, jobject b) { return a == b; }
// The reference is the object itself; the counts are taken under the mutex because several threads
// may make and drop global refs at once.
jobject JNICALL newGlobalRef(JNIEnv*, jobject o) {
  std::lock_guard<std::mutex> counting(shared);
  vm.globalRefsMade++;
  vm.globalRefsLive++;
  return o;
}
void JNICALL deleteGlobalRef(JNIEnv*, jobject) {
  std::lock_guard<std::mutex> counting(shared);
  vm.globalRefsLive--;
}
void JNICALL deleteLocalRef(JNIEnv*, jobject o) {
  if (isMadeString(o)) vm.liveStrings--;
}
void JNICALL exceptionClear(JNIEnv*) { vm.pending = false; }
jboolean JNICALL exceptionCheck(JNIEnv*) { return vm.pending; }
// Names listed in vm.missing leave a pending exception and a null id, as a JVM would.
jmethodID JNICALL getMethodID(JNIEnv*, jclass cls, const char* name, const char*) {
  (cls == reinterpret_cast<jclass>(Object(0x900)) ? vm.classLookups : vm.lookups).push_back(name);
  if (vm.keepTrail) vm.trail.push_back(std::string("method ") + name);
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
  // Counts upcalls made while no monitor of this fake is held.
  if (vm.monitorDepth == 0) vm.upcallsOutsideLock++;
  vm.calls.push_back(name);
  if (vm.inCall) vm.inCall(name);
  // The call is recorded before the check, so with throwFrom 2 the second call of throwAfter's
  // name leaves an exception pending, and the next upcall then fails the assertion above.
  if (name == vm.throwAfter && vm.Calls(name) >= vm.throwFrom) vm.pending = true;
}

}  // namespace

FakeEnv::FakeEnv() {
  fns.GetStringLength = getStringLength;
  fns.GetStringRegion = getStringRegion;
  fns.GetArrayLength = getArrayLength;
  fns.GetObjectArrayElement = getObjectArrayElement;
  fns.GetObjectField = getObjectField;
  fns.EnsureLocalCapacity = ensureLocalCapacity;
  fns.FindClass = findClass;
  fns.GetFieldID = getFieldID;
  fns.NewString = newString;
  fns.GetObjectClass = getObjectClass;
  fns.GetStaticFieldID = getStaticFieldID;
  fns.GetStaticObjectField = getStaticObjectField;
  fns.AllocObject = allocObject;
  fns.MonitorEnter = monitorEnter;
  fns.MonitorExit = monitorExit;
  fns.GetJavaVM = getJavaVM;
  fns.GetStaticMethodID = getStaticMethodID;
  fns.CallStaticIntMethodV = callStaticIntMethodV;
  fns.IsSameObject = isSameObject;
  fns.NewGlobalRef = newGlobalRef;
  fns.DeleteGlobalRef = deleteGlobalRef;
  fns.DeleteLocalRef = deleteLocalRef;
  fns.ExceptionClear = exceptionClear;
  fns.ExceptionCheck = exceptionCheck;
  fns.GetMethodID = getMethodID;
  fns.CallVoidMethodV = callVoidMethodV;
  // The env points at this object's own table, so it is usable only while the FakeEnv lives.
  env.functions = &fns;
}

}  // namespace jnitest
