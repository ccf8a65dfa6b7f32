// A JNI function table of our own, so the natives run without a JVM. The fake
// VM's objects are small integers cast to pointers, an object's class its
// value's high part (object 0x101 is of class 0x100); a jstring is a pointer
// to a std::u16string (JString makes one of a test's string, NewString keeps
// the strings it makes in the VM); method ids stand for method names.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "jni/bridge.h"

namespace jnitest {

struct FakeVm {
  std::set<std::string> missing;   // method names GetMethodID does not find
  std::vector<std::string> lookups;  // names GetMethodID was asked for, in order
  std::vector<std::string> classLookups;  // and those asked of the class FindClass finds
  std::vector<std::string> calls;  // methods called, in order
  std::string throwAfter;          // a method that throws whenever it is called
  int throwFrom = 1;               // from its this many-th call on
  bool pending = false;            // a Java exception is pending
  int newStrings = 0;              // strings made
  int liveStrings = 0;             // strings made and not yet released
  int maxLiveStrings = 0;
  int monitorEnters = 0;           // MonitorEnter calls (the class's lock)
  int monitorDepth = 0;            // entries not yet left
  int upcallsOutsideLock = 0;      // methods called while the lock was not held
  // The JVM's tool interface: GetJavaVM gives a VM that has one (else none:
  // the class counts as initialised), which says `classStatus` of the class.
  bool toolInterface = false;
  int classStatus = 0;
  int toolEnvs = 0;                // tool-interface environments made (GetEnv)
  int toolEnvsDisposed = 0;        // and disposed of
  bool lockNull = false;           // the class's LOCK field is still null
  // With keepTrail, what the natives asked of the VM, in order: "find <class
  // name>" (FindClass), "method <name>" (GetMethodID), "enter" and "exit"
  // (the class's lock).
  bool keepTrail = false;
  std::vector<std::string> trail;
  std::deque<std::u16string> strings;  // what NewString made
  // Runs inside each call of a method (after it was counted), as Java code
  // that calls back into the natives would.
  std::function<void(const std::string& name)> inCall;
  // With holdFindClassMs > 0, FindClass holds its first caller until a
  // second caller has entered it (findClassRaced then) or that many ms have
  // passed, so that two threads' look-ups overlap for certain. These counts
  // and the global references' are kept under a lock of the fake: callable
  // from several threads.
  int holdFindClassMs = 0;
  int findClassCallers = 0;        // FindClass calls
  bool findClassRaced = false;     // a second caller entered while the first was held
  int globalRefsMade = 0;          // NewGlobalRef calls
  int globalRefsLive = 0;          // and those not deleted

  // How often the method was called.
  int Calls(const std::string& name) const;
};
// The VM every FakeEnv works on; a test starts it afresh with `vm = FakeVm{}`.
extern FakeVm vm;

struct FakeEnv {
  JNINativeInterface_ fns{};
  JNIEnv env{};
  FakeEnv();
};

inline jobject Object(uintptr_t v) { return reinterpret_cast<jobject>(v); }
inline jstring JString(const std::u16string& s) { return reinterpret_cast<jstring>(const_cast<std::u16string*>(&s)); }

// The class's lock: FindClass finds a class (the same for any name),
// GetStaticFieldID a field, GetStaticObjectField this object in it.
inline jobject ClassLock() { return Object(0xA01); }
// The object AllocObject makes (the library's own monitor).
inline jobject OwnObject() { return Object(0xB01); }

// A granule object as jEnquLocktableOp reads it: FindClass finds its class,
// GetFieldID its three string fields, GetObjectField gives a field's string.
struct FakeGranule {
  std::u16string mode, name, arg;  // the order of the Java constructor
};
// An object array of granules (GetArrayLength, GetObjectArrayElement).
struct FakeGranuleArray {
  FakeGranule* granules;
  jsize n;
};
inline jobjectArray JArray(FakeGranuleArray& a) { return reinterpret_cast<jobjectArray>(&a); }
// The field ids GetFieldID gives for "name", "mode" and "arg".
inline jfieldID FieldId(int k) { return reinterpret_cast<jfieldID>(static_cast<intptr_t>(k)); }
constexpr int kFieldName = 1, kFieldMode = 2, kFieldArg = 3;

}  // namespace jnitest
