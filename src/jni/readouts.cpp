// The readout natives of com.orv.kx.krn.enqu.EnquLocktable: interface
// constants (jEnquLocktableNativeInfo), the owner keys and their layout, the
// lock table's stamp, the granule capacity, a fixed list of configuration
// values, the trace level, and the microsecond clock with the bridge's own
// timings (the eight jPerfTimes natives).
//
// Results go back as the return value or through upcalls into the calling
// object. Each upcall keeps its method id cached per env and class; a method
// that cannot be found is traced and not called. After every upcall the
// pending Java exception ends the native's upcalls (Java sees it on return).
#include <jni.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "diag/param.h"
#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/ownerkey.h"
#include "enq/wrappers.h"
#include "enqdef/opcodes.h"
#include "jni/bridge.h"
#include "jni/listing.h"
#include "os/clock.h"
#include "os/ntport.h"
#include "text/u16.h"
#include "text/u16utf.h"

namespace {

// ---- upcalls ---------------------------------------------------------------------------

// One cached upcall method: valid for the env and the class it was looked up
// with. The class is held by a global reference, so comparing it with the
// calling object's class is always safe.
struct EqUpcall {
  EqCallback which;
  JNIEnv* env;
  jclass cls;  // global reference, null until looked up
  jmethodID mid;
};

EqUpcall upOwnerIds{EqCbOwnerIds, nullptr, nullptr, nullptr};
EqUpcall upOwnerStruct{EqCbOwnerStruct, nullptr, nullptr, nullptr};
EqUpcall upStamp{EqCbStamp, nullptr, nullptr, nullptr};
EqUpcall upProperties{EqCbProperties, nullptr, nullptr, nullptr};
EqUpcall upPair{EqCbPair, nullptr, nullptr, nullptr};

// The method id of an upcall for this object: for an object of the class the
// natives' monitor was fixed for, the id looked up then (EqClassCallback);
// for another class (a subclass), looked up again when the env or the
// object's class changed (the time counts as upcall time). Null when the
// method cannot be found: the error is traced with `label` ("mid", "mid2").
jmethodID methodOf(JNIEnv* env, jobject obj, EqUpcall& up, const char16_t* native, const char16_t* label) {
  jclass cls = env->GetObjectClass(obj);
  jmethodID fixed = EqClassCallback(env, cls, up.which);
  if (fixed == nullptr && up.env == env && up.cls != nullptr && up.mid != nullptr && env->IsSameObject(up.cls, cls))
    fixed = up.mid;
  if (fixed != nullptr) {
    env->DeleteLocalRef(cls);
    return fixed;
  }
  EqUpcallBegin();
  jmethodID mid = env->GetMethodID(cls, EqCallbacks[up.which].name, EqCallbacks[up.which].signature);
  EqUpcallEnd();
  if (mid == nullptr) {
    env->ExceptionClear();
    DPTRC_ERR(TrcFileEnq, u"%s: calculate %s: env=%p, cls=%lu %s=%lu\n", native, label, static_cast<void*>(env),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cls)), label, 0u);
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  if (up.cls != nullptr) env->DeleteGlobalRef(up.cls);
  up.env = env;
  up.cls = static_cast<jclass>(env->NewGlobalRef(cls));
  up.mid = mid;
  env->DeleteLocalRef(cls);
  return mid;
}

// Calls a void upcall, timed as upcall time. False when Java threw.
template <typename... A>
bool callVoid(JNIEnv* env, jobject obj, jmethodID mid, A... args) {
  EqUpcallBegin();
  env->CallVoidMethod(obj, mid, args...);
  EqUpcallEnd();
  return !env->ExceptionCheck();
}

// ---- strings for Java ----------------------------------------------------------------

// A Java string of the whole text: a text goes to Java as its 16-bit units,
// never cut at a byte count of its UTF-8 form, so no character is halved and
// no text lost (the listing's lines go the same way).
jstring wholeJString(JNIEnv* env, const ORV_UTF16* text) {
  return EqNewJString(env, text, static_cast<int>(strlenU16(text)));
}

// ---- configuration -------------------------------------------------------------------

const char16_t* const kConfigNames[15] = {
    u"ORVSYSTEM",   u"ORVSYSTEMNAME",          u"ORVPROFILE",           u"ORVPROFILE_IN_EFFECT",
    u"ORVLOCALHOST", u"ORVLOCALHOSTFULL",      u"ORVLOCALHOST",         u"DIR_HOME",
    u"DIR_PROFILE", u"rdisp/TRACE",            u"enque/process_location", u"enque/delay_max",
    u"enque/deque_wait_answer", u"enque/serverhost", u"enque/serverinst"};

// Sends one name/value pair; false when Java threw.
bool sendPair(JNIEnv* env, jobject obj, jmethodID mid, const ORV_UTF16* name, const ORV_UTF16* value) {
  jstring n = wholeJString(env, name);
  jstring v = n != nullptr ? wholeJString(env, value) : nullptr;
  bool ok = v != nullptr && callVoid(env, obj, mid, jint{0}, n, v);
  if (n != nullptr) env->DeleteLocalRef(n);
  if (v != nullptr) env->DeleteLocalRef(v);
  return ok;
}

// The working directory as 16-bit text of at most 1000 units; false when it
// cannot be read.
bool workingDirectory(ORV_UTF16* out, size_t units) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return false;
  size_t replaced = 0;
  size_t n = Utf8NToUtf16Repl(out, units, buf, strlen(buf) + 1, &replaced, 0xFFFD);
  return n != 0 && n != U16_CONV_FAIL;
}

const char16_t kOwnerIdName[] = u"jEnquLocktableGetOwnerId";
const char16_t kStampName[] = u"jEnquLocktableGetStamp";
const char16_t kSetTraceName[] = u"jEnquLocktableSetTrace";

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableNativeInfo(JNIEnv* env, jobject,
                                                                                      jint index) {
  EqClassLock held(env);
  if (!held.held()) return -1;
  EqFrameEnter();
  if (EqBridge.firstCallTime == 0) EqBridge.firstCallTime = time(nullptr);
  switch (index) {
    case 0: return 5;
    case 1: return 562;
    case 2: return 64;
    case 3: return 1;
    case 4: return 20021125;
    case 5: return 7000;
    case 6: return 1;
    case 7: return static_cast<jint>(static_cast<uint32_t>(EqBridge.firstCallTime));
    case 8: return EqBridge.systemNumber;
  }
  return -1;
}

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableSetTrace(JNIEnv* env, jobject, jint level) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  DPTRC(TrcFileEnq, 3, u"%s: entering\n", kSetTraceName);
  DPTRC(TrcFileEnq, 2, u"New Trace Level: %d\n", static_cast<int>(level));
  DpTrcSetLevel(level);
  DPTRC(TrcFileEnq, 2, u"%s: return\n", kSetTraceName);
  EqFrameExit();
  return 0;
}

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv* env, jobject obj,
                                                                                     jint flags) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  const char16_t* n = kOwnerIdName;
  DPTRC(TrcFileEnq, 2, u"%s: entering\n", n);
  DPTRC(TrcFileEnq, 2, u"%s: p1, env=%p, UsTp = %d \n", n, static_cast<void*>(env), static_cast<int>(flags));
  if (flags & 1) {
    DPTRC(TrcFileEnq, 2, u"%s: call RstENKey()\n", n);
    RstENKey();
  }
  if (flags & 2) {
    DPTRC(TrcFileEnq, 2, u"%s: call RstENKVB()\n", n);
    RstENKVB();
  }
  ORV_UTF16 user[ENQ_KEY_LN + 1] = {}, usvb[ENQ_KEY_LN + 1] = {};
  GetENKey(user);
  GetENKVB(usvb);
  user[ENQ_KEY_LN] = usvb[ENQ_KEY_LN] = 0;
  DPTRC(TrcFileEnq, 2, u"%s: User = %s\n", n, user);
  DPTRC(TrcFileEnq, 2, u"%s: UsVB = %s\n", n, usvb);

  jmethodID mid = methodOf(env, obj, upOwnerIds, n, u"mid");
  jmethodID mid2 = methodOf(env, obj, upOwnerStruct, n, u"mid2");
  bool ok = true;
  if (mid != nullptr) {
    jstring u = wholeJString(env, user);
    jstring v = u != nullptr ? wholeJString(env, usvb) : nullptr;
    ok = v != nullptr && callVoid(env, obj, mid, u, v);
    if (u != nullptr) env->DeleteLocalRef(u);
    if (v != nullptr) env->DeleteLocalRef(v);
  }
  // The layout of the key: stamp with sequence, work process, system, host.
  if (ok && mid2 != nullptr)
    callVoid(env, obj, mid2, jint{0}, jint{22}, jint{22}, jint{2}, jint{24}, jint{2}, jint{26}, jint{32});
  DPTRC(TrcFileEnq, 2, u"%s:  java upcall done\n", n);
  DPTRC(TrcFileEnq, 2, u"%s: return 0\n", n);
  EqFrameExit();
  return 0;
}

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetStamp(JNIEnv* env, jobject obj) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  const char16_t* n = kStampName;
  DPTRC(TrcFileEnq, 2, u"%s: entering\n", n);
  DPTRC(TrcFileEnq, 2, u"%s: p1, env=%p \n", n, static_cast<void*>(env));

  ORV_UTF16 user[ENQ_KEY_LN + 1], usvb[ENQ_KEY_LN + 1], client[ENQ_CLIENT_LN + 1], uname[ENQ_UNAME_LN + 1],
      tcode[ENQ_TCODE_LN + 1], objname[ENQ_OBJ_LN + 1];
  EnqBlankField(user, ENQ_KEY_LN);
  EnqBlankField(usvb, ENQ_KEY_LN);
  EnqBlankField(client, ENQ_CLIENT_LN);
  EnqBlankField(uname, ENQ_UNAME_LN);
  EnqBlankField(tcode, ENQ_TCODE_LN);
  EnqBlankField(objname, ENQ_OBJ_LN);
  EnqOwnerBlock owner{user, usvb, u'2', client, uname, tcode, objname, u' ', nullptr, nullptr};
  const struct {
    const char16_t* label;
    const ORV_UTF16* field;
    int width;
  } shown[] = {{u"user", user, ENQ_KEY_LN},        {u"userVb", usvb, ENQ_KEY_LN},
               {u"client", client, ENQ_CLIENT_LN}, {u"uname", uname, ENQ_UNAME_LN},
               {u"tcode", tcode, ENQ_TCODE_LN},    {u"objname", objname, ENQ_OBJ_LN}};
  for (const auto& s : shown) DPTRC(TrcFileEnq, 3, u"%s: %s[%d]=[%s]\n", n, s.label, s.width, s.field);
  DPTRC(TrcFileEnq, 3, u"%s: opcode=%c/%d syn=%d\n", n, ORV_UTF16(OPCODE_STAMP), 0, 1);
  DPTRC(TrcFileEnq, 3, u"%s: userType=%c\n", n, owner.UsTp);

  // From the line sink of a listing whose request runs, the stamp request
  // would refill the client's request record and the buffers that listing
  // still reads: refused with 4 and the stamp 0, 0, 0. A failed request
  // answers 0 with that stamp, so only the code tells the caller that no
  // request was made and that asking again after the listing may succeed.
  const bool refused = EqListingRequestRuns(n);
  int rc = ENQ_INVALID_REQUEST;
  if (!refused) {
    EqBridge.enqStart = PfClock();
    rc = EnCcEnque3(OPCODE_STAMP, 0, 1, &owner, 0, nullptr);
  }
  uint32_t stamp[3] = {0, 0, 0};
  if (rc == 0) {
    DPTRC(TrcFileEnq, 3, u"%s: EnqGetStamp(%p)\n", n, static_cast<void*>(stamp));
    EnqGetStamp(stamp);
    DPTRC(TrcFileEnq, 3, u"%s: Stamp = %5d:%9d:%9d\n", n, stamp[0], stamp[1], stamp[2]);
  }
  if (!refused) EqBridge.lastEnqTime = static_cast<int32_t>(EqElapsed(EqBridge.enqStart));
  DPTRC(TrcFileEnq, 2, u"%s: Stamp = %5d:%9d:%9d\n", n, stamp[0], stamp[1], stamp[2]);

  jmethodID mid = methodOf(env, obj, upStamp, n, u"mid");
  if (mid != nullptr)
    callVoid(env, obj, mid, static_cast<jint>(stamp[0]), static_cast<jint>(stamp[1]), static_cast<jint>(stamp[2]));
  EqFrameExit();
  return refused ? ENQ_INVALID_REQUEST : 0;
}

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv* env, jobject obj) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  jmethodID mid = methodOf(env, obj, upProperties, u"jEnquLocktableProperties", u"mid");
  // The granule capacity of a request; the other values are 0.
  if (mid != nullptr)
    callVoid(env, obj, mid, jint{ENQ_MAX_GRANULES}, jint{0}, jint{0}, jint{0}, jint{0}, jint{0}, jint{0}, jint{0});
  EqFrameExit();
  return 0;
}

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(JNIEnv* env, jobject obj, jint,
                                                                                    jstring) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  jmethodID mid = methodOf(env, obj, upPair, u"jEnquLocktableGetConfig", u"mid");
  if (mid != nullptr) {
    bool ok = true;
    for (const char16_t* name : kConfigNames) {
      const ORV_UTF16* v = orvparam_value(name);
      if (!(ok = sendPair(env, obj, mid, name, v != nullptr ? v : u""))) break;
    }
    ORV_UTF16 cwd[1001];
    if (ok && workingDirectory(cwd, 1001)) sendPair(env, obj, mid, u"current_working_directory", cwd);
  }
  EqFrameExit();
  return 0;
}

// ---- the clock natives (no common frame) ------------------------------------------------

JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesinit(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  PfClock();
  return 0;
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(PfClock());
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetDeltaUs(JNIEnv* env, jobject, jlong stamp) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(PfClockDiff(static_cast<uint32_t>(stamp), PfClock()));
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetDelta2Us(JNIEnv* env, jobject, jlong a,
                                                                                   jlong b) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(PfClockDiff(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  NtTimeval tv{};
  NtGettimeofday(&tv, nullptr);
  // In 64 bits: seconds times a million overflows 32 bits.
  return static_cast<jlong>(tv.tv_sec) * 1000000 + static_cast<jlong>(tv.tv_usec);
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastCall(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(EqBridge.lastCallTime);
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastEnq(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(EqBridge.lastEnqTime);
}

JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastUpCall(JNIEnv* env, jobject) {
  EqClassLock held(env);
  if (!held.held()) return 0;
  return static_cast<jlong>(EqBridge.upcallTime);
}

}  // extern "C"
