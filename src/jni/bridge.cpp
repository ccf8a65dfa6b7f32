// The JNI bridge of the lock-table library: the load entry, the bridge state
// with the common frame of the natives, and the conversions between Java
// strings and the 16-bit fields of the request record.
//
// Strings cross the boundary as UTF-16 (GetStringRegion, NewString), so a
// supplementary character arrives as its surrogate pair; fixed fields are cut
// at their width (never between the two units of a pair) and blank-padded.
#include "jni/bridge.h"

#include <atomic>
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

// The monitor the natives run under, as a global reference, looked up by the
// first native that runs (the class is initialised then: its initialiser
// loads the library) and kept for the life of the process: the object in the
// class's static field LOCK when it has one of type Object, else an object
// the library makes for itself. The library is bound to an application's own
// class of the name as well, which declares the natives and their call-backs
// and nothing else; no native is refused for want of a field. The class
// object would not do for such a class: application code enters it too
// (static synchronized methods, synchronized (EnquLocktable.class)), and a
// line sink's helper that enters it, or a virtual thread that sleeps inside
// it while another waits for it in a native on the only carrier, would never
// get on. The library's own object is held by no one else. A LOCK that is
// still null (a native called from the class's initialiser before the field
// is set) is looked up again next time, the library's object serving
// meanwhile. Threads that come first at once wait for one lookup.
std::atomic<jobject> classLock{nullptr};
std::atomic<bool> classLockIsField{false};

// The library's own monitor: one java.lang.Object, made on first need.
jobject ownMonitor(JNIEnv* env, jobject* own) {
  if (*own != nullptr) return *own;
  jclass objCls = env->FindClass("java/lang/Object");
  jobject obj = objCls != nullptr ? env->AllocObject(objCls) : nullptr;
  if (obj != nullptr) *own = env->NewGlobalRef(obj);
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (obj != nullptr) env->DeleteLocalRef(obj);
  if (objCls != nullptr) env->DeleteLocalRef(objCls);
  if (*own == nullptr) DPTRC_ERR(TrcFileEnq, u"%s: no monitor object of the library's own", u"EqClassLock");
  return *own;
}

jobject classLockObject(JNIEnv* env) {
  static std::mutex lookup;
  static jobject classObject = nullptr;  // global reference, once found
  static jobject own = nullptr;          // global reference, once made
  jobject l = classLock.load(std::memory_order_acquire);
  if (l != nullptr) return l;
  std::lock_guard<std::mutex> g(lookup);
  l = classLock.load(std::memory_order_relaxed);
  if (l != nullptr) return l;
  if (classObject == nullptr) {
    jclass cls = env->FindClass("com/orv/kx/krn/enqu/EnquLocktable");
    if (cls == nullptr) {
      env->ExceptionClear();
      DPTRC_ERR(TrcFileEnq, u"%s: class com.orv.kx.krn.enqu.EnquLocktable not found", u"EqClassLock");
      return nullptr;
    }
    classObject = env->NewGlobalRef(cls);
    env->DeleteLocalRef(cls);
    if (classObject == nullptr) return nullptr;
  }
  jclass cls = static_cast<jclass>(classObject);
  jfieldID fid = env->GetStaticFieldID(cls, "LOCK", "Ljava/lang/Object;");
  if (fid == nullptr) env->ExceptionClear();  // no such field: the library's own object serves
  jobject field = fid != nullptr ? env->GetStaticObjectField(cls, fid) : nullptr;
  if (fid != nullptr && field == nullptr) return ownMonitor(env, &own);  // LOCK not set yet: this call only
  l = field != nullptr ? env->NewGlobalRef(field) : ownMonitor(env, &own);
  if (field != nullptr) env->DeleteLocalRef(field);
  if (l == nullptr) return nullptr;
  classLockIsField.store(field != nullptr, std::memory_order_relaxed);
  classLock.store(l, std::memory_order_release);
  EqClassLockTrace();
  return l;
}

}  // namespace

void EqClassLockTrace() {
  if (classLock.load(std::memory_order_acquire) == nullptr) return;
  if (classLockIsField.load(std::memory_order_relaxed))
    DPTRC(TrcFileEnq, 1, u"%s: the natives run under EnquLocktable.LOCK\n", u"EqClassLock");
  else
    DPTRC(TrcFileEnq, 1, u"%s: the natives run under a monitor of the library's own (no static Object field LOCK)\n",
          u"EqClassLock");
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

bool EqGetGranuleIds(JNIEnv* env, const EqGranuleIds** ids) {
  static EqGranuleIds cache{};
  if (cache.cls == nullptr) {
    jclass local = env->FindClass("com/orv/kx/krn/enqu/EnquLocktableGranule");
    jfieldID name = local != nullptr ? env->GetFieldID(local, "name", "Ljava/lang/String;") : nullptr;
    jfieldID mode = name != nullptr ? env->GetFieldID(local, "mode", "Ljava/lang/String;") : nullptr;
    jfieldID arg = mode != nullptr ? env->GetFieldID(local, "arg", "Ljava/lang/String;") : nullptr;
    if (arg == nullptr) {
      env->ExceptionClear();
      if (local != nullptr) env->DeleteLocalRef(local);
      DPTRC_ERR(TrcFileEnq, u"%s: granule class or its fields not found", u"jEnquILocktableOp");
      return false;
    }
    cache.name = name;
    cache.mode = mode;
    cache.arg = arg;
    cache.cls = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
  }
  *ids = &cache;
  return true;
}

