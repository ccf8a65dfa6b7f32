// The Java bridge's own state and helpers: the common frame of the natives
// (clock accounting), conversion of Java strings into blank-padded 16-bit fields
// and back, and the cached field ids of the granule class.
//
// The natives run on the calling Java thread, one thread at a time: each holds
// the class's one lock (EqClassLock) while it runs, so the bridge state is
// plain process globals.
#pragma once
#include <jni.h>

#include <cstdint>

#include "enq/client.h"
#include "text/orvtypes.h"
#include "text/u16.h"

// The class's one lock, held by a native from its entry to its return:
// com.orv.kx.krn.enqu.EnquLocktable.LOCK, or, for a class of that name
// without a static Object field LOCK (an application's own, which declares
// only the natives and their call-backs, or whose LOCK is still null when the
// first native finds the class initialised), an object the library makes for
// itself, which no application code can enter; the one found then serves for
// good. The project's
// class takes LOCK in Java around each of its calls (synchronized, after its
// turn), so here it is only entered again; a caller that holds LOCK (a line
// sink, a block around several calls) enters it again as well; a caller that
// reaches a native another way (reflection, a method handle) waits for it
// here instead of running beside another thread's native on the process
// globals. A line sink that waits on LOCK releases it whole, this entry
// included, as before. held() is false only when the monitor cannot be had
// at all (the class not found, no memory for the reference or the monitor):
// the native then does not run and answers its failure.
class EqClassLock {
 public:
  explicit EqClassLock(JNIEnv* env);
  ~EqClassLock() {
    if (lock_ != nullptr) env_->MonitorExit(lock_);
  }
  EqClassLock(const EqClassLock&) = delete;
  EqClassLock& operator=(const EqClassLock&) = delete;
  bool held() const { return lock_ != nullptr; }

 private:
  JNIEnv* env_;
  jobject lock_;  // global reference; null when not entered
};
// Writes which monitor the natives run under (level 1) once it is known;
// the start-up native calls it again once it has opened the trace.
void EqClassLockTrace();

// The methods the natives call back, by name and signature.
enum EqCallback : int { EqCbOwnerIds, EqCbOwnerStruct, EqCbStamp, EqCbProperties, EqCbPair, EqCbAdd, EqCbCount };
struct EqCallbackMethod {
  const char* name;
  const char* signature;
};
extern const EqCallbackMethod EqCallbacks[EqCbCount];
// The id of a call-back for an object of class `cls`, when that is the class
// the natives' monitor was fixed for and the class has the method: looked up
// by the native that fixed the monitor, before it entered it, and valid on
// every thread. Null otherwise: the caller looks the method up itself.
jmethodID EqClassCallback(JNIEnv* env, jclass cls, EqCallback which);

// Process-global bridge state.
struct EqBridgeState {
  int32_t startupDone;     // 1 once jEnquLocktableOrvargv has run
  int64_t firstCallTime;   // time() of the first start-up or native-info call; 0 until then
  int32_t systemNumber;    // ORVSYSTEM as a decimal number
  int32_t diagLevel;       // enqu/java_diag_level as a decimal number; 0 until set
  uint32_t callStart;      // clock value at the entry of the running native
  int32_t lastCallTime;    // duration of the last completed native, in clock units
  int32_t lastEnqTime;     // duration of the client call made by the last native (0: none)
  int32_t upcallTime;      // clock units spent in calls into Java during the running or last native
  uint32_t upcallStart;    // clock value before the current call into Java
  uint32_t enqStart;       // clock value before the current client call
};
extern EqBridgeState EqBridge;

// Clock units from a start value to now, across the clock's wrap.
uint32_t EqElapsed(uint32_t start);
// Clock units from a start value to a later reading, across the wrap.
uint32_t EqElapsedTo(uint32_t start, uint32_t now);
// Common frame: entry (call start, upcall time and lock-request time reset) and
// exit (last call time). Around each call into Java: EqUpcallBegin/End.
void EqFrameEnter();
void EqFrameExit();
// Exit with a reading the native took already (the end of its last phase).
void EqFrameExitAt(uint32_t now);
void EqUpcallBegin();
void EqUpcallEnd();

// A Java string into a field of `width` units: the string's UTF-16 units, cut
// at the width without splitting a surrogate pair, blanks up to the width and a
// NUL after it. Answers the units taken, or -1 for a null string (the field is
// then empty: NUL in its first unit). A U+0000 among the units taken stays in
// the field, where the client's length checks find it.
// Inline: a Java lock pair converts 18 strings, and the calls with their
// register saves cost about 430 of its 11,900 instructions (callgrind,
// bench_lockroad --callgrind-jpair).
inline int EqJStringToField(JNIEnv* env, jstring s, ORV_UTF16* field, int width) {
  if (s == nullptr) {
    field[0] = 0;
    return -1;
  }
  const jsize len = env->GetStringLength(s);
  // One unit beyond the width shows whether the cut falls inside a pair.
  const jsize take = len < width + 1 ? len : width + 1;
  env->GetStringRegion(s, 0, take, reinterpret_cast<jchar*>(field));
  int n = take < width ? take : width;
  if (n == width && take > width && field[n - 1] >= 0xD800 && field[n - 1] <= 0xDBFF && field[n] >= 0xDC00 &&
      field[n] <= 0xDFFF)
    --n;
  memsetU16(field + n, u' ', static_cast<size_t>(width - n));
  field[width] = 0;
  return n;
}

// One Java char as the one unit of an opcode or owner type: ASCII as is,
// anything above 0x7F the replacement U+FFFD, which no opcode or type matches.
ORV_UTF16 EqCvtCharToU16(jchar c);
// UTF-16 text of inLen units into a NUL-terminated UTF-8 buffer of maxOut
// bytes; answers the bytes written before the NUL.
int EqCvtStrToUtf8(const ORV_UTF16* in, int inLen, char* out, int maxOut);
// UTF-8 bytes into a blank-filled field of `width` units with a NUL after it.
void EqCvtUtf8ToField(const char* in, int inLen, ORV_UTF16* field, int width);
// A Java string from `len` units of 16-bit text (trailing blanks kept).
jstring EqNewJString(JNIEnv* env, const ORV_UTF16* text, int len);

// Field ids of com/orv/kx/krn/enqu/EnquLocktableGranule ("name", "mode",
// "arg"), resolved once and kept with a global reference to the class. Answers
// false (with the Java exception cleared and, unless `quiet`, an error trace)
// when the class or a field cannot be had. Callable by several threads at
// once: a lock operation looks them up before it enters the natives' monitor.
struct EqGranuleIds {
  jclass cls;  // global reference
  jfieldID name, mode, arg;
};
bool EqGetGranuleIds(JNIEnv* env, const EqGranuleIds** ids, bool quiet = false);
// Whether the ids have been found (then EqGetGranuleIds only reads them).
bool EqGranuleIdsFound();
