// The JNI bridge of the lock-table library: the load entry, the bridge state
// with the common frame of the natives, and the conversions between Java
// strings and the 16-bit fields of the request record.
//
// Strings cross the boundary as UTF-16 (GetStringRegion, NewString), so a
// supplementary character arrives as its surrogate pair; fixed fields are cut
// at their width (never between the two units of a pair) and blank-padded.
#include "jni/bridge.h"

#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diag/param.h"
#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/request.h"
#include "os/clock.h"
#include "text/codepage.h"
#include "text/u16.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_8; }

namespace {

// The monitor the natives run under, as a global reference, fixed for the
// life of the process by the first native that finds the class initialised:
// the object in the class's static field LOCK when it has one of type Object
// and it is set then, else an object the library makes for itself. The
// library is bound to an application's own class of the name as well, which
// declares the natives and their call-backs and nothing else; no native is
// refused for want of a field. The class object would not do for such a
// class: application code enters it too (static synchronized methods,
// synchronized (EnquLocktable.class)), and a line sink's helper that enters
// it, or a virtual thread that sleeps inside it while another waits for it in
// a native on the only carrier, would never get on. The library's own object
// is held by no one else.
//
// One monitor for good: a LOCK still null at that first native (an own class
// whose application sets it later) is not taken later either, as a native
// still running under the library's object would then have another enter
// beside it under LOCK. While the class's initialiser runs, only its thread
// gets into the natives (any other waits in the lookup until it has ended, as
// a caller of a static method does), under the library's object, and nothing
// is fixed yet: the initialiser may set LOCK after its first native.
//
// The lookup holds no lock of the library's while it may wait for the class
// (FindClass and GetStaticFieldID wait for its initialisation on any thread
// but the initialiser's): an initialiser that starts a thread which calls a
// native, and then calls one itself, gets on. Threads that come first at once
// each look up; one fixes the monitor and the others take that one.
std::atomic<jobject> classLock{nullptr};
// How it was found: the field LOCK, no such field, the field still null, or
// a class whose initialisation failed (its fields cannot be read).
enum class LockFound : int { Field, NoField, FieldNull, InitFailed };
std::atomic<LockFound> classLockFound{LockFound::NoField};
// The object taken from LOCK by its identity hash: LOCK may hold another
// object by the time the trace is written. Written once, before classLock
// is published.
char classLockName[64] = "";
std::atomic<jobject> classObject{nullptr};  // global reference, once found
std::atomic<jobject> ownObject{nullptr};    // global reference, once made
// The class's call-backs, looked up by the native that fixed the monitor
// (null: no such method, or the class's initialisation failed). Written once,
// before classLock is published.
jmethodID classCallbacks[EqCbCount] = {};

// Publishes the global reference `made` in `slot` unless another thread was
// first (its reference is then dropped): the reference the slot holds.
jobject publishRef(JNIEnv* env, std::atomic<jobject>* slot, jobject made) {
  jobject first = nullptr;
  if (made == nullptr || slot->compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
  env->DeleteGlobalRef(made);
  return first;
}

// The identity hash of `obj` in hex, as Object.toString() ends by default
// ("identity hash 1b6d3586"; "an object" where the JVM does not say).
void nameObject(JNIEnv* env, jobject obj, char* out, size_t len) {
  snprintf(out, len, "an object");
  jclass sys = env->FindClass("java/lang/System");
  jmethodID hash = sys != nullptr ? env->GetStaticMethodID(sys, "identityHashCode", "(Ljava/lang/Object;)I") : nullptr;
  if (hash != nullptr) {
    const jint h = env->CallStaticIntMethod(sys, hash, obj);
    if (!env->ExceptionCheck()) snprintf(out, len, "identity hash %x", unsigned(h));
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (sys != nullptr) env->DeleteLocalRef(sys);
}

// After GetStaticFieldID found no LOCK: whether the class lacks the field
// (NoSuchFieldError) rather than its initialisation having failed (the JVM
// answers NoClassDefFoundError or the initialiser's error); the exception
// is cleared.
bool lacksField(JNIEnv* env) {
  jthrowable ex = env->ExceptionOccurred();
  env->ExceptionClear();
  if (ex == nullptr) return true;
  jclass noField = env->FindClass("java/lang/NoSuchFieldError");
  const bool lacks = noField == nullptr || env->IsInstanceOf(ex, noField);
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (noField != nullptr) env->DeleteLocalRef(noField);
  env->DeleteLocalRef(ex);
  return lacks;
}

// The library's own monitor: one java.lang.Object, made on first need.
jobject ownMonitor(JNIEnv* env) {
  jobject own = ownObject.load(std::memory_order_acquire);
  if (own != nullptr) return own;
  jclass objCls = env->FindClass("java/lang/Object");
  jobject obj = objCls != nullptr ? env->AllocObject(objCls) : nullptr;
  jobject made = obj != nullptr ? env->NewGlobalRef(obj) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (obj != nullptr) env->DeleteLocalRef(obj);
  if (objCls != nullptr) env->DeleteLocalRef(objCls);
  own = made != nullptr ? publishRef(env, &ownObject, made) : nullptr;
  if (own == nullptr) DPTRC_ERR(TrcFileEnq, u"%s: no monitor object of the library's own", u"EqClassLock");
  return own;
}

// The JVM's tool interface, made by the first native that asks it (only
// while LOCK is null) and kept for the life of the process: making one costs
// far more than a native, and on JDK 21 and later the first one made switches
// on the JVM's reports of virtual threads for good, so it is made once.
std::atomic<jvmtiEnv*> toolEnv{nullptr};

jvmtiEnv* toolInterface(JNIEnv* env) {
  jvmtiEnv* ti = toolEnv.load(std::memory_order_acquire);
  if (ti != nullptr) return ti;
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr ||
      vm->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_0) != JNI_OK || ti == nullptr)
    return nullptr;
  jvmtiEnv* first = nullptr;
  if (toolEnv.compare_exchange_strong(first, ti, std::memory_order_acq_rel)) return ti;
  ti->DisposeEnvironment();  // another thread's came first
  return first;
}

// Whether the class's initialisation has ended, as the JVM's tool interface
// says; a JVM that cannot say counts as ended (the monitor is then fixed at
// the first native, as the class's status would be then on any thread but
// the initialiser's).
bool classInitialised(JNIEnv* env, jclass cls) {
  jvmtiEnv* ti = toolInterface(env);
  if (ti == nullptr) return true;
  jint status = 0;
  const bool known = ti->GetClassStatus(cls, &status) == JVMTI_ERROR_NONE;
  // A class whose initialiser failed is done with it too.
  return !known || (status & (JVMTI_CLASS_STATUS_INITIALIZED | JVMTI_CLASS_STATUS_ERROR)) != 0;
}

// The ids of the class's call-backs, looked up where the monitor is fixed,
// before it is entered: on the initialiser's own thread (a LOCK set, or no
// field LOCK, at its native) or once the class is initialised, so the lookup
// never waits for the initialisation. A native of another thread started by
// the initialiser then calls back without a lookup that would wait for the
// initialisation inside the monitor, where the initialiser could never get in
// again to end it.
void lookUpCallbacks(JNIEnv* env, jclass cls, jmethodID* ids) {
  for (int k = 0; k < EqCbCount; ++k) {
    ids[k] = env->GetMethodID(cls, EqCallbacks[k].name, EqCallbacks[k].signature);
    if (ids[k] == nullptr) env->ExceptionClear();  // no such method, or a class whose initialisation failed
  }
}

// The class cannot be had and no native has found it: its initialiser failed
// before any native ran. Traced, and, as no trace is open before the
// start-up native, said once on standard error.
void classNotFound() {
  DPTRC_ERR(TrcFileEnq, u"%s: class com.orv.kx.krn.enqu.EnquLocktable not found", u"EqClassLock");
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    fprintf(stderr,
            "lktabnat: the class com.orv.kx.krn.enqu.EnquLocktable cannot be had (its initialiser failed "
            "before any native ran): every native is refused (jEnquLocktableNativeInfo answers -1, the "
            "natives that return a long 0, the others 8)\n");
    fflush(stderr);
  }
}

jobject classLockObject(JNIEnv* env) {
  static std::mutex fixing;  // held only to fix the monitor, never across a call into the JVM
  jobject l = classLock.load(std::memory_order_acquire);
  if (l != nullptr) return l;
  jobject cls = classObject.load(std::memory_order_acquire);
  if (cls == nullptr) {
    jclass local = env->FindClass("com/orv/kx/krn/enqu/EnquLocktable");
    if (local == nullptr) {
      env->ExceptionClear();
      // A thread that waited here while the initialiser ran, which then
      // failed, carries on with the class a native of the initialiser's own
      // found and kept meanwhile (its natives run under LOCK's object where
      // a native of the initialiser's own found LOCK set and fixed it, else
      // under the library's object).
      cls = classObject.load(std::memory_order_acquire);
      if (cls == nullptr) {
        classNotFound();
        return nullptr;
      }
    } else {
      cls = publishRef(env, &classObject, env->NewGlobalRef(local));
      env->DeleteLocalRef(local);
      if (cls == nullptr) return nullptr;
    }
  }
  jfieldID fid = env->GetStaticFieldID(static_cast<jclass>(cls), "LOCK", "Ljava/lang/Object;");
  // No such field, or a class whose initialiser failed: the library's own object serves.
  const bool initFailed = fid == nullptr && !lacksField(env);
  jobject field = fid != nullptr ? env->GetStaticObjectField(static_cast<jclass>(cls), fid) : nullptr;
  // Only a LOCK still null may yet be set by the initialiser: a set LOCK or
  // none at all is fixed at once, and the JVM's tool interface is asked
  // nothing then.
  if (fid != nullptr && field == nullptr && !classInitialised(env, static_cast<jclass>(cls))) {
    // The initialiser's thread, alone in the natives: this call only.
    return ownMonitor(env);
  }
  const LockFound found = field != nullptr ? LockFound::Field
                          : fid != nullptr  ? LockFound::FieldNull
                          : initFailed      ? LockFound::InitFailed
                                            : LockFound::NoField;
  char name[sizeof classLockName] = "";
  if (field != nullptr) nameObject(env, field, name, sizeof name);
  jobject made = field != nullptr ? env->NewGlobalRef(field) : ownMonitor(env);
  if (field != nullptr) env->DeleteLocalRef(field);
  if (made == nullptr) return nullptr;
  jmethodID callbacks[EqCbCount];
  lookUpCallbacks(env, static_cast<jclass>(cls), callbacks);
  bool fixed = false;
  {
    std::lock_guard<std::mutex> g(fixing);
    l = classLock.load(std::memory_order_relaxed);
    if (l == nullptr) {
      classLockFound.store(found, std::memory_order_relaxed);
      memcpy(classLockName, name, sizeof name);
      memcpy(classCallbacks, callbacks, sizeof callbacks);
      classLock.store(made, std::memory_order_release);
      l = made;
      fixed = true;
    }
  }
  if (!fixed && found == LockFound::Field) env->DeleteGlobalRef(made);  // another thread fixed it first
  if (fixed) EqClassLockTrace();
  return l;
}

}  // namespace

void EqClassLockTrace() {
  if (classLock.load(std::memory_order_acquire) == nullptr) return;
  switch (classLockFound.load(std::memory_order_relaxed)) {
    case LockFound::Field: {
      ORV_UTF16 name[sizeof classLockName];
      RscpA7ToU16Cut(name, sizeof classLockName, classLockName);
      DPTRC(TrcFileEnq, 1,
            u"%s: the natives run under EnquLocktable.LOCK as it was at the native that fixed their monitor (the "
            u"first that found LOCK set or the class initialised), the object of %s (another object put into "
            u"LOCK later is not taken)\n",
            u"EqClassLock", name);
      break;
    }
    case LockFound::NoField:
      DPTRC(TrcFileEnq, 1, u"%s: the natives run under a monitor of the library's own (no static Object field LOCK)\n",
            u"EqClassLock");
      break;
    case LockFound::FieldNull:
      DPTRC(TrcFileEnq, 1,
            u"%s: the natives run under a monitor of the library's own (EnquLocktable.LOCK was null at the first "
            u"native after the class's initialisation; a LOCK set later is not taken)\n",
            u"EqClassLock");
      break;
    case LockFound::InitFailed:
      DPTRC(TrcFileEnq, 1,
            u"%s: the natives run under a monitor of the library's own (the class's initialisation failed: its "
            u"LOCK cannot be read)\n",
            u"EqClassLock");
      break;
  }
}

const EqCallbackMethod EqCallbacks[EqCbCount] = {
    {"sendOwnerIDs", "(Ljava/lang/String;Ljava/lang/String;)V"},
    {"sendOwnerIDsStruct", "(IIIIIIII)V"},
    {"sendStamp", "(III)V"},
    {"sendProperties", "(IIIIIIII)V"},
    {"sendTypeAndStringPair", "(ILjava/lang/String;Ljava/lang/String;)V"},
    {"add",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IILjava/lang/String;)V"},
};

jmethodID EqClassCallback(JNIEnv* env, jclass cls, EqCallback which) {
  if (classLock.load(std::memory_order_acquire) == nullptr) return nullptr;
  const jmethodID id = classCallbacks[which];
  jobject fixedFor = classObject.load(std::memory_order_acquire);
  return id != nullptr && fixedFor != nullptr && env->IsSameObject(fixedFor, cls) ? id : nullptr;
}

EqClassLock::EqClassLock(JNIEnv* env) : env_(env), lock_(classLockObject(env)) {
  if (lock_ != nullptr && env->MonitorEnter(lock_) != JNI_OK) lock_ = nullptr;
}

EqBridgeState EqBridge;

uint32_t EqElapsedTo(uint32_t start, uint32_t now) {
  return now >= start ? now - start : now + (PfClockMax - start) + 1;
}

uint32_t EqElapsed(uint32_t start) { return EqElapsedTo(start, PfClock()); }

void EqFrameEnter() {
  EqBridge.callStart = PfClock();
  EqBridge.upcallTime = 0;
  EqBridge.lastEnqTime = 0;
}

void EqFrameExit() { EqFrameExitAt(PfClock()); }

void EqFrameExitAt(uint32_t now) { EqBridge.lastCallTime = static_cast<int32_t>(EqElapsedTo(EqBridge.callStart, now)); }

void EqUpcallBegin() { EqBridge.upcallStart = PfClock(); }

void EqUpcallEnd() { EqBridge.upcallTime += static_cast<int32_t>(EqElapsed(EqBridge.upcallStart)); }

ORV_UTF16 EqCvtCharToU16(jchar c) { return c < 0x80 ? static_cast<ORV_UTF16>(c) : static_cast<ORV_UTF16>(0xFFFD); }

int EqCvtStrToUtf8(const ORV_UTF16* in, int inLen, char* out, int maxOut) {
  DPTRC(TrcFileEnq, 3, u"%s: %p InLen=%d -> %p MaxOutLen=%d : %.*s\n", u"EqCvtStrToUtf8",
        static_cast<const void*>(in), inLen, static_cast<void*>(out), maxOut, inLen, in);
  if (maxOut < 1) return 0;
  int len = 0;
  RscpU16NToUtf8Buf(out, maxOut - 1, &len, in, inLen);
  out[len] = 0;
  DPTRC(TrcFileEnq, 3, u"%s: effective OutLen=%d\n", u"EqCvtStrToUtf8", len);
  return len;
}

void EqCvtUtf8ToField(const char* in, int inLen, ORV_UTF16* field, int width) {
  ORV_UTF16* d = field;
  const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(in);
  RscpUtf8ToU16Pad(&d, field + width, &s, s + inLen);
  field[width] = 0;
}

jstring EqNewJString(JNIEnv* env, const ORV_UTF16* text, int len) {
  return env->NewString(reinterpret_cast<const jchar*>(text), len);
}

namespace {
// The granule class's ids, published once: a lock operation may look them up
// before it enters the natives' monitor, so two threads may do so at once;
// the first published serves, the other's reference is dropped.
EqGranuleIds granuleIds{};
std::atomic<const EqGranuleIds*> granuleIdsFound{nullptr};
}  // namespace

bool EqGranuleIdsFound() { return granuleIdsFound.load(std::memory_order_acquire) != nullptr; }

bool EqGetGranuleIds(JNIEnv* env, const EqGranuleIds** ids, bool quiet) {
  const EqGranuleIds* found = granuleIdsFound.load(std::memory_order_acquire);
  if (found == nullptr) {
    jclass local = env->FindClass("com/orv/kx/krn/enqu/EnquLocktableGranule");
    jfieldID name = local != nullptr ? env->GetFieldID(local, "name", "Ljava/lang/String;") : nullptr;
    jfieldID mode = name != nullptr ? env->GetFieldID(local, "mode", "Ljava/lang/String;") : nullptr;
    jfieldID arg = mode != nullptr ? env->GetFieldID(local, "arg", "Ljava/lang/String;") : nullptr;
    jclass cls = arg != nullptr ? static_cast<jclass>(env->NewGlobalRef(local)) : nullptr;
    if (local != nullptr) env->DeleteLocalRef(local);
    if (cls == nullptr) {
      env->ExceptionClear();
      if (!quiet) DPTRC_ERR(TrcFileEnq, u"%s: granule class or its fields not found", u"jEnquILocktableOp");
      return false;
    }
    static std::mutex publishing;  // never held across a call into the JVM
    {
      std::lock_guard<std::mutex> g(publishing);
      found = granuleIdsFound.load(std::memory_order_relaxed);
      if (found == nullptr) {
        granuleIds = EqGranuleIds{cls, name, mode, arg};
        found = &granuleIds;
        granuleIdsFound.store(found, std::memory_order_release);
        cls = nullptr;
      }
    }
    if (cls != nullptr) env->DeleteGlobalRef(cls);  // another thread's came first
  }
  *ids = found;
  return true;
}
